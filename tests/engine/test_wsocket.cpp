// The link's line-mode socket on its receive side, against the fake NSL on 127.0.0.1: lines cut
// across reads and several in one read, the tail and the code of a close or a reset by the peer,
// a handler that destroys the socket while lines wait, a new socket on the number of one just
// closed, and a flood that leaves the loop its turns. Built twice: on Qt's own event dispatcher
// (the window's program), where QTcpSocket reads, and on the EpollDispatcher (the runner and the
// peer), where the socket reads its descriptor itself; the cases and the expectations are the
// same for both.
#include "DispatcherMain.h"
#include "EpollDispatcher.h"
#include "FakeNsl.h"
#include "WSocket.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using veltra::WSocket;
using veltra::test::FakeNsl;

namespace {

constexpr char kEtx = '\x03';

template <typename Done> bool spinUntil(Done done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// What one socket delivered.
struct Received {
    QList<QByteArray> lines;
    QList<int> closes; // sessionClosed codes
};

std::unique_ptr<WSocket> connectTo(FakeNsl& nsl, Received& got) {
    auto ws = std::make_unique<WSocket>();
    ws->setAddr(u"127.0.0.1"_s);
    ws->setPort(nsl.portText());
    QObject::connect(ws.get(), &WSocket::dataAvailable, ws.get(),
                     [&got](const QByteArray& line) { got.lines.append(line); });
    QObject::connect(ws.get(), &WSocket::sessionClosed, ws.get(),
                     [&got](quint16 code) { got.closes.append(code); });
    QSignalSpy up(ws.get(), &WSocket::sessionConnected);
    ws->Connect();
    if (!spinUntil([&] { return !up.isEmpty() && nsl.hasClient(); }) || up.first().first().toInt() != 0)
        return nullptr;
    return ws;
}

// The lowest descriptor number free now: the next socket gets it.
int lowestFreeDescriptor() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(fd);
    return fd;
}

// The local port of the socket on `fd`, 0 when it is none.
quint16 peerPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

} // namespace

class TestWSocket : public QObject {
    Q_OBJECT
private slots:
    void runsOnTheIntendedDispatcher();
    void linesFromTheWire_data();
    void linesFromTheWire();
    void destroyedByAHandlerWhileLinesWait();
    void lineSinkComesBeforeTheSignal();
    void sinkAloneTakesLinesFromTheRead();
    void newSocketOnAClosedOnesNumber_data();
    void newSocketOnAClosedOnesNumber();
    void floodLeavesTheLoopItsTurns();
};

void TestWSocket::runsOnTheIntendedDispatcher() {
    const bool epoll =
        qobject_cast<veltra::EpollDispatcher*>(QAbstractEventDispatcher::instance()) != nullptr;
#ifdef VELTRA_TEST_EPOLL
    QVERIFY(epoll);
#else
    QVERIFY(!epoll);
#endif
}

// The peer's bytes in pieces, each sent once the socket has taken the one before; then the peer
// closes, resets or keeps the link.
void TestWSocket::linesFromTheWire_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("end"); // "", "close", "reset"
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("code"); // sessionClosed's code, -1 when the link stays up

    const QByteArray etx(1, kEtx);
    QTest::newRow("line cut across three reads")
        << QList<QByteArray>{"ab", "c" + etx + "de", "f" + etx} << QString()
        << QList<QByteArray>{"abc" + etx, "def" + etx} << -1;
    QTest::newRow("several lines in one read")
        << QList<QByteArray>{"a" + etx + "bb" + etx + etx + "ccc" + etx} << QString()
        << QList<QByteArray>{"a" + etx, "bb" + etx, etx, "ccc" + etx} << -1;
    QTest::newRow("peer closes after a tail") << QList<QByteArray>{"a" + etx + "tail"} << u"close"_s
                                              << QList<QByteArray>{"a" + etx, "tail"} << 10053;
    QTest::newRow("peer closes on a line end")
        << QList<QByteArray>{"a" + etx} << u"close"_s << QList<QByteArray>{"a" + etx} << 10053;
    QTest::newRow("peer resets after a tail") << QList<QByteArray>{"a" + etx + "tail"} << u"reset"_s
                                              << QList<QByteArray>{"a" + etx, "tail"} << 10053;
}

void TestWSocket::linesFromTheWire() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, end);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, code);
    FakeNsl nsl;
    Received got;
    const auto ws = connectTo(nsl, got);
    QVERIFY(ws);
    qsizetype taken = 0;
    for (const QByteArray& piece : pieces) {
        nsl.sendRaw(piece);
        taken += piece.size();
        // Taken in full: as whole lines, or as the unterminated rest.
        QVERIFY(spinUntil([&] {
            qsizetype n = ws->unterminatedBytes();
            for (const QByteArray& l : got.lines)
                n += l.size();
            return n == taken;
        }));
    }
    if (end == u"close")
        nsl.closeClient();
    else if (end == u"reset")
        nsl.abortClient();
    if (code >= 0)
        QVERIFY(spinUntil([&] { return !got.closes.isEmpty(); }));
    else
        QTest::qWait(20); // nothing more may come
    QCOMPARE(got.lines, lines);
    QCOMPARE(got.closes, code >= 0 ? QList<int>{code} : QList<int>{});
    QCOMPARE(ws->isClosed(), code >= 0);
    if (code >= 0)
        QCOMPARE(ws->unterminatedBytes(), 0);
}

// The handler of the first of several lines read at once destroys the socket (an engine torn down
// by its owner): no further line, no close event, and the next socket works.
void TestWSocket::destroyedByAHandlerWhileLinesWait() {
    FakeNsl nsl;
    Received got;
    auto ws = connectTo(nsl, got);
    QVERIFY(ws);
    QPointer<WSocket> watch(ws.get());
    QObject::connect(ws.get(), &WSocket::dataAvailable, ws.get(), [&] { ws.reset(); });
    nsl.sendRaw("one\x03two\x03three\x03"_ba);
    QVERIFY(spinUntil([&] { return watch.isNull(); }));
    QTest::qWait(20);
    QCOMPARE(got.lines, QList<QByteArray>{"one\x03"_ba});
    QVERIFY(got.closes.isEmpty());

    Received next;
    const auto again = connectTo(nsl, next);
    QVERIFY(again);
    nsl.sendRaw("four\x03"_ba);
    QVERIFY(spinUntil([&] { return !next.lines.isEmpty(); }));
    QCOMPARE(next.lines, QList<QByteArray>{"four\x03"_ba});
}

// A line sink gets each line as a plain call, before the signal (still sent, since something is
// connected to it); a sink that destroys the socket ends the delivery there, that line's signal
// included.
void TestWSocket::lineSinkComesBeforeTheSignal() {
    FakeNsl nsl;
    Received got;
    auto ws = connectTo(nsl, got);
    QVERIFY(ws);
    struct Sink {
        std::unique_ptr<WSocket>* ws;
        Received* got;
        QList<QByteArray> lines; // each with the number of lines the signal had delivered then
    } sink{&ws, &got, {}};
    ws->setLineSink(
        [](void* context, const QByteArray& line) {
            auto* s = static_cast<Sink*>(context);
            s->lines << line + '/' + QByteArray::number(s->got->lines.size());
            if (line.startsWith("two"))
                s->ws->reset();
        },
        &sink);
    QPointer<WSocket> watch(ws.get());
    nsl.sendRaw("one\x03two\x03three\x03"_ba);
    QVERIFY(spinUntil([&] { return watch.isNull(); }));
    QTest::qWait(20);
    QCOMPARE(sink.lines, (QList<QByteArray>{"one\x03/0"_ba, "two\x03/1"_ba}));
    QCOMPARE(got.lines, QList<QByteArray>{"one\x03"_ba});
}

// With a sink and nothing connected to the signal, the lines of a read go to the sink from the
// read buffer: several in one read, one cut over two reads; a sink that makes another socket read
// meanwhile leaves the lines still to come of this read as they were; once something connects to
// the signal, it gets the lines as bytes of its own.
void TestWSocket::sinkAloneTakesLinesFromTheRead() {
    struct Sink {
        QList<QByteArray> lines;
        std::function<void(const QByteArray&)> also;
    };
    const auto sinkOnly = [](FakeNsl& nsl, Sink& sink) {
        auto ws = std::make_unique<WSocket>();
        ws->setAddr(u"127.0.0.1"_s);
        ws->setPort(nsl.portText());
        ws->setLineSink(
            [](void* context, const QByteArray& line) {
                auto* s = static_cast<Sink*>(context);
                s->lines << QByteArray(line.constData(), line.size());
                if (s->also)
                    s->also(line);
            },
            &sink);
        QSignalSpy up(ws.get(), &WSocket::sessionConnected);
        ws->Connect();
        return spinUntil([&] { return !up.isEmpty() && nsl.hasClient(); }) ? std::move(ws) : nullptr;
    };
    FakeNsl nslA;
    FakeNsl nslB;
    Sink a;
    Sink b;
    const auto wsA = sinkOnly(nslA, a);
    const auto wsB = sinkOnly(nslB, b);
    QVERIFY(wsA && wsB);

    a.also = [&](const QByteArray& line) {
        if (line == "a2\x03") {
            nslB.sendRaw("b1 reaches past the bytes taken from a's read\x03"
                         "b2\x03"_ba);
            QVERIFY(spinUntil([&] {
                wsB->readPending();
                return b.lines.size() == 2;
            }));
        }
    };
    nslA.sendRaw("a1\x03"
                 "a2\x03"
                 "a3 with more bytes than the other read\x03"_ba);
    QVERIFY(spinUntil([&] { return a.lines.size() == 3; }));
    QCOMPARE(a.lines,
             (QList<QByteArray>{"a1\x03"_ba, "a2\x03"_ba, "a3 with more bytes than the other read\x03"_ba}));
    QCOMPARE(b.lines,
             (QList<QByteArray>{"b1 reaches past the bytes taken from a's read\x03"_ba, "b2\x03"_ba}));

    a.also = nullptr;
    nslA.sendRaw("a4 cut"_ba);
    QTest::qWait(50);
    QCOMPARE(a.lines.size(), 3);
    nslA.sendRaw(" in two\x03"_ba);
    QVERIFY(spinUntil([&] { return a.lines.size() == 4; }));
    QCOMPARE(a.lines.last(), "a4 cut in two\x03"_ba);

    QList<QByteArray> signalled;
    a.also = [&](const QByteArray& line) {
        if (line == "a5\x03")
            QObject::connect(wsA.get(), &WSocket::dataAvailable, wsA.get(),
                             [&signalled](const QByteArray& l) { signalled << l; });
    };
    nslA.sendRaw("a5\x03"
                 "a6\x03"_ba);
    QVERIFY(spinUntil([&] { return a.lines.size() == 6 && signalled.size() == 2; }));
    // Kept past the read: the bytes are the signal's own, not the read buffer's.
    nslB.sendRaw("b3 overwrites a read buffer\x03"_ba);
    QVERIFY(spinUntil([&] { return b.lines.size() == 3; }));
    QCOMPARE(signalled, (QList<QByteArray>{"a5\x03"_ba, "a6\x03"_ba}));
    QCOMPARE(a.lines.mid(4), signalled);
}

// A link ends and a new one gets its descriptor number, in the same turn of the loop (connected
// from the close event) or a later one: the new link gets its own bytes, and nothing of the old.
void TestWSocket::newSocketOnAClosedOnesNumber_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("fromCloseEvent");
    QTest::newRow("peer closed, new link later") << u"peer"_s << false;
    QTest::newRow("peer closed, new link from the close event") << u"peer"_s << true;
    QTest::newRow("own abort, new link at once") << u"abort"_s << false;
    QTest::newRow("own orderly close, new link from the close event") << u"close"_s << true;
}

void TestWSocket::newSocketOnAClosedOnesNumber() {
    QFETCH(QString, how);
    QFETCH(bool, fromCloseEvent);
    FakeNsl nsl;
    Received first;
    const auto ws = connectTo(nsl, first);
    QVERIFY(ws);
    nsl.sendRaw("old\x03"_ba);
    QVERIFY(spinUntil([&] { return first.lines.size() == 1; }));

    Received second;
    auto next = std::make_unique<WSocket>();
    next->setAddr(u"127.0.0.1"_s);
    next->setPort(nsl.portText());
    QObject::connect(next.get(), &WSocket::dataAvailable, next.get(),
                     [&second](const QByteArray& line) { second.lines.append(line); });
    QSignalSpy up(next.get(), &WSocket::sessionConnected);
    int freeNumber = -1;
    const int before = nsl.connectionCount();
    if (fromCloseEvent) {
        QObject::connect(ws.get(), &WSocket::sessionClosed, ws.get(), [&] {
            freeNumber = lowestFreeDescriptor();
            next->Connect();
        });
    }
    // The old link's last bytes wait unread when it ends: they must not reach the new one.
    if (how == u"peer") {
        nsl.sendRaw("stale"_ba);
        nsl.closeClient();
    } else if (how == u"abort") {
        nsl.sendRaw("stale\x03"_ba);
        ws->abort();
    } else {
        ws->CloseDelayed();
    }
    QVERIFY(spinUntil([&] { return ws->isClosed(); }));
    if (!fromCloseEvent) {
        freeNumber = lowestFreeDescriptor();
        next->Connect();
    }
    QVERIFY(spinUntil([&] { return !up.isEmpty() && nsl.connectionCount() > before && nsl.hasClient(); }));
    QCOMPARE(up.first().first().toInt(), 0);
    // The new link has the old one's number (the test means nothing otherwise).
    QCOMPARE(peerPortOf(freeNumber), nsl.port());
    nsl.sendRaw("new\x03"_ba);
    QVERIFY(spinUntil([&] { return !second.lines.isEmpty(); }));
    QTest::qWait(10);
    QCOMPARE(second.lines, QList<QByteArray>{"new\x03"_ba});
}

// 2 MB of short lines at once: they come in slices, and a timer started at the first line fires
// while most still wait.
void TestWSocket::floodLeavesTheLoopItsTurns() {
    FakeNsl nsl;
    Received got;
    const auto ws = connectTo(nsl, got);
    QVERIFY(ws);
    const QByteArray line = "0123456789012345678\x03"_ba;
    constexpr int kLines = 100'000;
    int atTimer = -1;
    QObject::connect(ws.get(), &WSocket::dataAvailable, ws.get(), [&] {
        if (got.lines.size() == 1)
            QTimer::singleShot(0, [&] { atTimer = int(got.lines.size()); });
    });
    nsl.sendRaw(line.repeated(kLines));
    QVERIFY(spinUntil([&] { return got.lines.size() == kLines; }, 20000));
    QVERIFY2(atTimer >= 0 && atTimer < kLines / 2, qPrintable(QString::number(atTimer)));
    QVERIFY(std::all_of(got.lines.begin(), got.lines.end(), [&](const QByteArray& l) { return l == line; }));
}

VELTRA_TEST_MAIN_ON_DISPATCHER(TestWSocket)

#include "test_wsocket.moc"
