// The ETX line buffer fed as a socket would feed it: in any split, with the pending bound, both
// with arrays it may share and from a read buffer that the socket reuses after each call.

#include "LineBuffer.h"

#include <QTest>

#include <algorithm>
#include <vector>

using veltra::LineBuffer;
using Chunks = QList<QByteArray>;

namespace {

// The most bytes that may stay pending without an ETX. The terminator is not counted, so this many
// bytes followed by an ETX still make a line.
constexpr qsizetype kLimit = LineBuffer::kLineLimit;

// Shared hands over the QByteArray itself, which the buffer may keep a reference to.
// FromReadBuffer passes a bare pointer and length, whose bytes the buffer has to copy if it keeps
// them.
enum class Feed { Shared, FromReadBuffer };

// Returns the lines of all chunks in order and leaves the unfinished rest in `buffer`, where the
// caller checks it with pending() and takeTail().
QList<QByteArray> feedAll(LineBuffer& buffer, const Chunks& chunks, Feed how = Feed::Shared) {
    QList<QByteArray> lines;
    // Lives outside the loop so that successive chunks reuse the same storage, as successive reads
    // of a socket do.
    std::vector<char> readBuffer;
    for (const QByteArray& c : chunks) {
        if (how == Feed::Shared) {
            lines += buffer.feed(c);
            continue;
        }
        // An empty chunk gives size 0, and data() may then be null, so the rows with empty chunks
        // try that call as well.
        readBuffer.assign(c.begin(), c.end());
        buffer.feedInto(readBuffer.data(), qsizetype(readBuffer.size()), lines);
        // The next read overwrites the buffer: no line or pending byte may still point into it.
        std::fill(readBuffer.begin(), readBuffer.end(), LineBuffer::kEtx);
    }
    return lines;
}

// The finest split possible. The count-and-character constructor keeps a zero byte, which a plain
// C string would end at.
Chunks byteByByte(const QByteArray& stream) {
    Chunks chunks;
    for (const char c : stream)
        chunks.append(QByteArray(1, c));
    return chunks;
}

} // namespace

// Qt Test runs a slot ending in _data first and then the slot of the same name once per row, so
// both names of a pair must change together.
class TestLineBuffer : public QObject {
    Q_OBJECT

private slots:
    void feed_data();
    void feed();
    void everySplitGivesTheSameLines();
    void pendingBound_data();
    void pendingBound();
    void takeTailAndClear();
    void smallerLimitBoundsAlike();
};

// `lines` holds complete lines with their ETX still on, and `tail` holds what follows the last
// ETX.
void TestLineBuffer::feed_data() {
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("tail");

    const QByteArray poll = QByteArrayLiteral("{\"cmd\":101}\x03");
    QTest::newRow("one frame") << Chunks{poll} << QList<QByteArray>{poll} << QByteArray();
    QTest::newRow("byte by byte") << byteByByte(poll + "ab") << QList<QByteArray>{poll} << QByteArray("ab");
    // The literals are split after \x03 because a hex escape swallows all hex digits that follow:
    // "\x03bc" would be one escape, not an ETX and two letters.
    QTest::newRow("several frames in one feed")
        << Chunks{"a\x03"
                  "bc\x03"
                  "def\x03"
                  "gh"}
        << QList<QByteArray>{"a\x03", "bc\x03", "def\x03"} << QByteArray("gh");
    // Three chunks make one line: "ab" and "c" stay pending until "d" and the ETX complete "abcd",
    // and "e" starts the next.
    QTest::newRow("frame across feeds") << Chunks{"ab", "c",
                                                  "d\x03"
                                                  "e"}
                                        << QList<QByteArray>{"abcd\x03"} << QByteArray("e");
    // An ETX with nothing before it is a line of one byte, not skipped.
    QTest::newRow("lone ETX") << Chunks{"\x03"} << QList<QByteArray>{"\x03"} << QByteArray();
    QTest::newRow("adjacent ETX") << Chunks{"x\x03\x03"} << QList<QByteArray>{"x\x03", "\x03"}
                                  << QByteArray();
    QTest::newRow("no ETX") << Chunks{"abc", "def"} << QList<QByteArray>{} << QByteArray("abcdef");
    QTest::newRow("empty feeds") << Chunks{"", "a", "", "\x03", ""} << QList<QByteArray>{"a\x03"}
                                 << QByteArray();
    // The length 4 is given because the constructor would otherwise stop at the zero byte and keep
    // just "a".
    QTest::newRow("zero bytes pass") << Chunks{QByteArray("a\0b\x03", 4)}
                                     << QList<QByteArray>{QByteArray("a\0b\x03", 4)} << QByteArray();
}

// pending() is compared before takeTail(), which empties the buffer.
void TestLineBuffer::feed() {
    QFETCH(Chunks, chunks);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, tail);
    for (const Feed how : {Feed::Shared, Feed::FromReadBuffer}) {
        LineBuffer buffer;
        QCOMPARE(feedAll(buffer, chunks, how), lines);
        QCOMPARE(buffer.pending(), tail.size());
        QCOMPARE(buffer.takeTail(), tail);
    }
}

// Cuts the 38-byte stream at i and j with i <= j, which gives 780 splits per feeding mode,
// including empty first, middle and last chunks. The two adjacent ETX bytes must survive a cut
// between them.
void TestLineBuffer::everySplitGivesTheSameLines() {
    const QByteArray stream = QByteArrayLiteral("{\"cmd\":103,\"trid\":1}\x03\x03{\"cmd\":104}\x03rest");
    const QList<QByteArray> expected{"{\"cmd\":103,\"trid\":1}\x03", "\x03", "{\"cmd\":104}\x03"};
    for (const Feed how : {Feed::Shared, Feed::FromReadBuffer}) {
        for (qsizetype i = 0; i <= stream.size(); ++i) {
            for (qsizetype j = i; j <= stream.size(); ++j) {
                LineBuffer buffer;
                const auto lines =
                    feedAll(buffer, {stream.left(i), stream.mid(i, j - i), stream.mid(j)}, how);
                QVERIFY2(lines == expected, qPrintable(QStringLiteral("split at %1 and %2").arg(i).arg(j)));
                QCOMPARE(buffer.takeTail(), QByteArray("rest"));
            }
        }
    }
}

void TestLineBuffer::pendingBound_data() {
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<qsizetype>("pending");

    const QByteArray limit(kLimit, 'x');
    const QByteArray over(kLimit + 1, 'x');
    QTest::newRow("limit kept, then ended")
        << Chunks{limit, "\x03"} << QList<QByteArray>{limit + '\x03'} << qsizetype(0);
    QTest::newRow("limit kept") << Chunks{limit} << QList<QByteArray>{} << kLimit;
    // The 100001 bytes go as a whole, so "abc" starts from an empty buffer.
    QTest::newRow("over the limit discarded, then a frame")
        << Chunks{over, "abc\x03"} << QList<QByteArray>{"abc\x03"} << qsizetype(0);
    // The byte that passes the limit is dropped with the rest. Were it kept, the next line would
    // read "xyz" instead of "yz".
    QTest::newRow("over the limit byte by byte, collection afresh")
        << (byteByByte(over) + Chunks{"yz\x03"}) << QList<QByteArray>{"yz\x03"} << qsizetype(0);
    QTest::newRow("lines taken before the bound")
        << Chunks{"a\x03" + over} << QList<QByteArray>{"a\x03"} << qsizetype(0);
    // The second chunk part fits although the feed is twice the limit long: 99999 bytes and an ETX
    // leave as a line, and exactly the limit remains.
    QTest::newRow("bound counts only what is left")
        << Chunks{limit.left(kLimit - 1) + "\x03" + limit}
        << QList<QByteArray>{limit.left(kLimit - 1) + "\x03"} << kLimit;
    // The bound applies to what is left pending, so a line that arrives complete may be longer.
    QTest::newRow("long frame in one feed passes")
        << Chunks{over + "\x03"} << QList<QByteArray>{over + "\x03"} << qsizetype(0);
}

void TestLineBuffer::pendingBound() {
    QFETCH(Chunks, chunks);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(qsizetype, pending);
    for (const Feed how : {Feed::Shared, Feed::FromReadBuffer}) {
        LineBuffer buffer;
        const QList<QByteArray> got = feedAll(buffer, chunks, how);
        QCOMPARE(got.size(), lines.size());
        QVERIFY(got == lines); // lines of 100000 bytes: compare without printing them
        QCOMPARE(buffer.pending(), pending);
    }
}

// A buffer given a smaller limit drops past it exactly as the link's buffer drops past 100000.
void TestLineBuffer::smallerLimitBoundsAlike() {
    LineBuffer buffer(8);
    QCOMPARE(buffer.lineLimit(), qsizetype(8));
    QCOMPARE(LineBuffer().lineLimit(), kLimit);
    QVERIFY(buffer.feed("12345678").isEmpty());
    QCOMPARE(buffer.pending(), qsizetype(8));
    // The ninth byte discards the eight already held, too.
    QVERIFY(buffer.feed("9").isEmpty());
    QCOMPARE(buffer.pending(), qsizetype(0));
    // The line is taken first; the nine bytes after it exceed eight and are dropped.
    QCOMPARE(buffer.feed("ab\x03" + QByteArray(9, 'x')), QList<QByteArray>{"ab\x03"});
    QCOMPARE(buffer.pending(), qsizetype(0));
    QCOMPARE(buffer.feed("0123456789\x03"), QList<QByteArray>{"0123456789\x03"}); // a whole line passes
}

void TestLineBuffer::takeTailAndClear() {
    LineBuffer buffer;
    QCOMPARE(buffer.takeTail(), QByteArray());
    QCOMPARE(buffer.feed("ab\x03"
                         "cd"),
             QList<QByteArray>{"ab\x03"});
    QCOMPARE(buffer.takeTail(), QByteArray("cd"));
    QCOMPARE(buffer.pending(), 0);
    // After the tail is taken, a new connection starts clean.
    QCOMPARE(buffer.feed("e\x03"), QList<QByteArray>{"e\x03"});

    // If clear() left anything behind, the next line would come out as "halfx" and its ETX.
    buffer.feed("half");
    buffer.clear();
    QCOMPARE(buffer.pending(), 0);
    QCOMPARE(buffer.feed("x\x03"), QList<QByteArray>{"x\x03"});
}

QTEST_APPLESS_MAIN(TestLineBuffer)
#include "test_linebuffer.moc"
