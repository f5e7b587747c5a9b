// The link's code page: every byte round-trips, characters outside it become "?".

#include "CodePage.h"

#include <QTest>

#include <tuple>

using namespace Qt::StringLiterals;
namespace cp = veltra::cp1252;

namespace {

// The characters of the bytes 0x80..0x9F, in byte order, the five undefined bytes as themselves.
const char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

// Checks the code page conversions in both directions: decode turns bytes into text, encode turns
// text into bytes, and toAnsi reduces text to what survives that trip. Two tests run over all 256
// byte values, one for the round trip and one against the expected characters in kHigh. The third
// is data-driven: Qt Test runs encode_data first, then calls encode once per row of text, expected
// bytes and expected surviving text.
class TestCodePage : public QObject {
    Q_OBJECT

private slots:
    void everyByteRoundTrips();
    void decodeTable();
    void encode_data();
    void encode();
};

void TestCodePage::everyByteRoundTrips() {
    QByteArray all(256, Qt::Uninitialized);
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    const QString text = cp::decode(all);
    QCOMPARE(text.size(), 256);
    QCOMPARE(cp::encode(text), all);
    // Whatever decode produces has a byte of its own, so toAnsi must leave it unchanged.
    QCOMPARE(cp::toAnsi(text), text);
}

void TestCodePage::decodeTable() {
    QByteArray all(256, Qt::Uninitialized);
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    const QString text = cp::decode(all);
    for (int b = 0; b < 256; ++b) {
        // Only 0x80..0x9F needs the table; elsewhere the byte's value is the character's. For
        // example, 0x85 reads kHigh[5], U+2026, while 0xE4 stays U+00E4.
        const char16_t expected = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
        QVERIFY2(text.at(b).unicode() == expected, qPrintable(QString::asprintf("byte 0x%02X", b)));
    }
    // The 27 characters, written as a reader of the code page knows them.
    QCOMPARE(cp::encode(u"€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ"_s),
             QByteArray::fromHex("8082838485868788898a8b8c8e9192939495969798999a9b9c9e9f"));
}

void TestCodePage::encode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("ansi");

    QTest::newRow("empty") << QString() << QByteArray() << QString();
    QTest::newRow("ascii") << uR"({"cmd":100})"_s << QByteArrayLiteral("{\"cmd\":100}")
                           << uR"({"cmd":100})"_s;
    // The explicit length 3 keeps the trailing zero byte, which the constructor would otherwise
    // take as the terminator.
    QTest::newRow("control bytes") << u"\x03\x7f\x00"_s << QByteArray("\x03\x7f\x00", 3) << u"\x03\x7f\x00"_s;
    QTest::newRow("umlauts") << u"Zustandsänderung ß"_s << QByteArray("Zustands\xe4nderung \xdf")
                             << u"Zustandsänderung ß"_s;
    QTest::newRow("euro") << u"5 €"_s << QByteArray("5 \x80") << u"5 €"_s;
    QTest::newRow("undefined byte's character")
        << u"\u0081\u009d"_s << QByteArray("\x81\x9d") << u"\u0081\u009d"_s;
    // Bytes 0x80 and 0x9F stand for U+20AC and U+0178, so U+0080 and U+009F have no byte left and
    // must not pass through by value.
    QTest::newRow("C1 character outside") << u"a\u0080b\u009fc"_s << QByteArray("a?b?c") << u"a?b?c"_s;
    QTest::newRow("beyond Latin-1") << u"\u0100\u4e2d\u20ad"_s << QByteArray("???") << u"???"_s;
    QTest::newRow("surrogate pair is one character") << u"a\U0001F600b"_s << QByteArray("a?b") << u"a?b"_s;
    QTest::newRow("two pairs") << u"\U0001F600\U0001F601"_s << QByteArray("??") << u"??"_s;
    QTest::newRow("lone high surrogate")
        << (u"a"_s + QChar(0xD83D) + u"b"_s) << QByteArray("a?b") << u"a?b"_s;
    QTest::newRow("lone high surrogate last") << (u"a"_s + QChar(0xD83D)) << QByteArray("a?") << u"a?"_s;
    QTest::newRow("lone low surrogate") << (u"a"_s + QChar(0xDE00) + u"b"_s) << QByteArray("a?b") << u"a?b"_s;
    QTest::newRow("question mark itself") << u"?"_s << QByteArray("?") << u"?"_s;

    // Long texts go sixteen characters at a time while they are ASCII: a character outside
    // ASCII at and around the edges of such a run, and a surrogate pair across one.
    const QString ascii = u"{\"cmd\":102,\"trid\":4711,\"cust\":\"5078\",\"evx\":\"Einbruch\"}"_s;
    const QByteArray asciiBytes = ascii.toLatin1();
    // The text has 54 characters: three runs of sixteen and a tail of six, so the last position,
    // 53, falls in the tail.
    for (const qsizetype at :
         {qsizetype(0), qsizetype(1), qsizetype(14), qsizetype(15), qsizetype(16), qsizetype(17),
          qsizetype(31), qsizetype(32), qsizetype(33), ascii.size() - 1}) {
        for (const auto& [name, character, byte] :
             {std::tuple{"ä", u"ä"_s, QByteArray("\xe4")}, std::tuple{"€", u"€"_s, QByteArray("\x80")},
              std::tuple{"ſ", u"\u017f"_s, QByteArray("?")}}) {
            QString text = ascii;
            text.replace(at, 1, character);
            QByteArray bytes = asciiBytes;
            bytes.replace(at, 1, byte);
            QString ansi = ascii;
            // Decoding the expected byte gives the surviving character: "ä" and "€" return as
            // themselves, "ſ" as "?".
            ansi.replace(at, 1, cp::decode(byte));
            QTest::addRow("long, %s at %lld", name, qint64(at)) << text << bytes << ansi;
        }
    }
    QString pair = ascii;
    // The high surrogate lands at index 15 and the low one at 16, on either side of the first
    // run's end. Two units become one "?", so the expected bytes are one shorter than the text.
    pair.replace(15, 2, u"\U0001F600"_s);
    QByteArray pairBytes = asciiBytes;
    pairBytes.replace(15, 2, "?");
    QTest::newRow("long, pair across a run's end") << pair << pairBytes << QString::fromLatin1(pairBytes);
}

void TestCodePage::encode() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, ansi);
    QCOMPARE(cp::encode(text), bytes);
    QCOMPARE(cp::toAnsi(text), ansi);
    // Decoding is compared with ansi, not text, since a character replaced by "?" cannot be
    // recovered.
    QCOMPARE(cp::decode(bytes), ansi);
}

QTEST_APPLESS_MAIN(TestCodePage)
#include "test_codepage.moc"
