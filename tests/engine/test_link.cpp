// The link engine against the fake NSL over real sockets on 127.0.0.1: session, keep-alive,
// receiver failure, framing of the receive side, the send procedure and the interval test.
// The engine's clock is a ManualClock: spans of seconds pass by advance(), never by waiting.

#include "DispatcherMain.h"
#include "ECryptoPack.h"
#include "EngineRig.h"
#include "Outbox.h"
#include "Scheduler.h"
#include "WSocket.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::test;

namespace {

// Each case brings up a link between a LinkEngine and a FakeNsl, makes one thing happen and then
// compares what both ends saw: log lines and events on the engine's side, frames and connection
// counts on the fake's. In the manual-clock cases time moves by advance() and is judged at the
// next tick(), so an exact millisecond decides whether a poll or a failure is due. Socket traffic
// still needs the event loop, hence the QTRY and waitFor calls before a result is compared. Cases
// that inspect the receive queue stop the engine's timers first, and clear the recorder so that
// only later lines count.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// The same 16 bytes as kKey, as the 32 hex digits the key field takes. The engine gets this text
// and the fake gets the bytes, so a keyed link works only if the engine turns the text into
// exactly those bytes.
const QString kKeyText = u"000102030405060708090A0B0C0D0E0F"_s;
const QString kPoll = uR"({"cmd":100})"_s;

// Looks at the queue without taking anything from it, so a case can compare the same contents
// twice.
QStringList queueOf(const LinkEngine& engine) {
    return engine.receivequeue().texts();
}

} // namespace

// Qt Test calls the private slots as test functions. A slot ending in _data fills the table for
// its namesake, which then runs once per row and reads the row by QFETCH. The class has no fields;
// each case builds its own objects, so none depends on what another left behind.
class TestLink : public QObject {
    Q_OBJECT

private slots:
    void receiveQueueKeepsItsOrder();
    void connectLogsAndPollsAtOnce_data();
    void connectLogsAndPollsAtOnce();
    void keyedLinkEncryptsOnTheWire();
    void keyOutlivesItsLink();
    void pollsEveryPeriod();
    void receiverFailureAfterSilence();
    void talkingNslNeverFails_data();
    void talkingNslNeverFails();
    void wallClockChangeDoesNotStopPolls_data();
    void wallClockChangeDoesNotStopPolls();
    void closingLogsDisconnectedOnce_data();
    void closingLogsDisconnectedOnce();
    void queueDrainedAfterCloseWithoutPolls();
    void failedAttemptLogsOnlyTry_data();
    void failedAttemptLogsOnlyTry();
    void secondConnectWhileConnectingDoesNothing();
    void framing_data();
    void framing();
    void keyedReceiveCutsTenAfterBrace_data();
    void keyedReceiveCutsTenAfterBrace();
    void undecryptablePieceKeepsLinkUp_data();
    void undecryptablePieceKeepsLinkUp();
    void dosendjsonOnClosedLink();
    void sendConvertsToCodePage_data();
    void sendConvertsToCodePage();
    void fullSendBufferHoldsPollsBack();
    void trennenAgainClosesAPeerThatTakesNothing();
    void handlerAbortsOrDestroysDuringDelivery_data();
    void handlerAbortsOrDestroysDuringDelivery();
    void withoutOutbox();
    void linkEvents_data();
    void linkEvents();
    void pollEvents();
    void listenersConnectedLater();
    void unreadableFrameEvent();
    void periodelapsed_data();
    void periodelapsed();
    void textReadOnTheGridTakenAtItsPoint();
};

// The receive queue's first texts sit in the queue itself, the rest in blocks behind them: taken
// and added in turns across that boundary, the texts keep their order.
void TestLink::receiveQueueKeepsItsOrder() {
    TextQueue q;
    QStringList expected;
    int next = 0;
    // The texts are consecutive numbers and next keeps counting across calls, so a lost, doubled
    // or swapped text shows up as a wrong number.
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            q.enqueue(QString::number(next));
            expected << QString::number(next++);
        }
    };
    // head() is compared before dequeue() to show that looking does not remove. A failed QCOMPARE
    // in here returns from the lambda only, but the test is still marked as failed.
    const auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            QCOMPARE(q.head(), expected.first());
            QCOMPARE(q.dequeue(), expected.takeFirst());
        }
    };
    // After adding, the queue holds 3, 7, 7, 11, 6 and 8 texts; after taking, 1, 6, 2, 2, 6 and 0.
    // It is thus refilled while texts are still waiting, and the last round drains it completely.
    for (const auto& [added, taken] : {std::pair{3, 2}, {6, 1}, {1, 5}, {9, 9}, {4, 0}, {2, 8}}) {
        add(added);
        QCOMPARE(q.texts(), expected);
        take(taken);
        QCOMPARE(q.size(), expected.size());
        QCOMPARE(q.isEmpty(), expected.isEmpty());
    }
    QVERIFY(q.isEmpty());
    // A queue that was drained and filled again must also be emptied by clear(), with size(),
    // isEmpty() and texts() agreeing on it.
    add(7);
    q.clear();
    QVERIFY(q.isEmpty());
    QCOMPARE(q.size(), 0);
    QCOMPARE(q.texts(), QStringList());
}

void TestLink::connectLogsAndPollsAtOnce_data() {
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("portPadding");
    QTest::addColumn<QString>("leadingZeros"); // in front of the port number, kept in the log
    QTest::newRow("plain") << u"127.0.0.1"_s << QString() << QString();
    // The blanks must be gone from the log line as well as from the address used, since the
    // expected text is built without them.
    QTest::newRow("blanks around address and port") << u"  127.0.0.1 "_s << u" "_s << QString();
    QTest::newRow("port with leading zeros") << u"127.0.0.1"_s << QString() << u"00"_s;
}

void TestLink::connectLogsAndPollsAtOnce() {
    QFETCH(QString, addr);
    QFETCH(QString, portPadding);
    QFETCH(QString, leadingZeros);
    EngineRig l{EngineRig::Store::None};
    const QString where = u"127.0.0.1:"_s + leadingZeros + l.nsl.portText();

    l.engine->connectTo(QString(), addr, portPadding + leadingZeros + l.nsl.portText() + portPadding);
    // Compared before the event loop runs again: connectTo() only starts the attempt, and the line
    // about it is already written when the call returns.
    QCOMPARE(l.rec.lines, QStringList{u"Try to connect to "_s + where});
    QVERIFY(!l.engine->isconnected());
    QVERIFY(QTest::qWaitFor([&] { return l.engine->isconnected(); }));

    // The poll goes out inside the connected event, before any tick.
    QCOMPARE(l.rec.lines, (QStringList{u"Try to connect to "_s + where, u"Connected to NSL at "_s + where,
                                       u"> alive >"_s + kPoll, u">>"_s + kPoll}));
    // The log shows only that the poll was handed to the socket. The frame at the fake shows that
    // it crossed the wire.
    QVERIFY(l.nsl.waitForFrames(1));
    QCOMPARE(l.nsl.frames().first().bytes, kPoll.toLatin1()); // 11 bytes and the ETX
    QCOMPARE(l.engine->linkState(), LinkState::Up);
    QVERIFY(l.engine->processtimerActive());
    QVERIFY(l.engine->sendtimerActive());
    QVERIFY(l.rec.failures.isEmpty());
}

// The engine's log and the fake's frames are compared with each other: the fake must be able to
// decrypt what arrived, and the cipher text logged must be the very bytes it received.
void TestLink::keyedLinkEncryptsOnTheWire() {
    EngineRig l{EngineRig::Store::None};
    l.nsl.setKey(kKey);
    QVERIFY(l.connectUp(kKeyText));
    const test::NslFrame poll = l.nsl.frames().first();
    QCOMPARE(poll.error, QString());
    QCOMPARE(poll.text, kPoll);
    // The 11 bytes of the poll are padded to one block of 16. With the 16 bytes of IV that makes
    // 32, which Base64 writes as 44 characters.
    QCOMPARE(poll.bytes.size(), 44); // IV and one block in Base64
    QCOMPARE(l.rec.startingWith(u"> alive >"_s), QStringList{u"> alive >"_s + kPoll});
    // The two lines of one send differ on a keyed link: "> alive >" shows the readable text, ">>"
    // shows what goes onto the wire.
    QCOMPARE(l.rec.startingWith(u">>"_s), QStringList{u">>"_s + QString::fromLatin1(poll.bytes)});

    // Two polls never carry the same cipher text: every message has a fresh IV.
    l.clock.advance(3000);
    l.tick();
    QVERIFY(l.nsl.waitForCmd(100, 2));
    QVERIFY(l.nsl.frames().at(0).bytes != l.nsl.frames().at(1).bytes);

    // And the answers come back decrypted.
    l.nsl.sendPollAnswer();
    QTRY_COMPARE(l.rec.count(u"< quit <"_s + uR"({"cmd":101})"_s), 1);
}

// The key is replaced only by a connect with a full key field: an empty field (after "Clear")
// and a refused key leave the last one in force, so the next link is encrypted under it.
void TestLink::keyOutlivesItsLink() {
    EngineRig l{EngineRig::Store::None};
    l.nsl.setKey(kKey);
    QVERIFY(l.connectUp(kKeyText));
    l.engine->disconnectFromNsl();
    // Both ends must have finished with the first link. The engine accepts a new attempt only on a
    // closed socket, and the fake has to see the next client as its second connection.
    QTRY_VERIFY(l.engine->ws().isClosed());
    QVERIFY(l.nsl.waitForClientGone());
    l.rec.clear();

    // Too short a key: no attempt and no trace in the log.
    l.engine->connectTo(kKeyText.left(30), u"127.0.0.1"_s, l.nsl.portText());
    // Thirty hex digits are only 15 bytes. The refusal falls inside connectTo(), so the socket is
    // still closed right after the call, with no waiting.
    QVERIFY(l.engine->ws().isClosed());
    QCOMPARE(l.rec.lines, QStringList{});

    // An empty key field.
    l.engine->connectTo(QString(), u"127.0.0.1"_s, l.nsl.portText());
    // The fake counts over all its connections: the first link's poll is number one, so number two
    // can only come from the new link.
    QVERIFY(l.nsl.waitForCmd(100, 2));
    const test::NslFrame poll = l.nsl.frames().last();
    QCOMPARE(poll.connection, 2);
    QCOMPARE(poll.error, QString());
    QCOMPARE(poll.text, kPoll);
    QCOMPARE(poll.bytes.size(), 44);
    QCOMPARE(l.rec.startingWith(u">>"_s), QStringList{u">>"_s + QString::fromLatin1(poll.bytes)});
}

// The fake answers the polls because the loop covers 9000 ms, more than the 7000 ms of silence
// that count as a receiver failure. Without answers the timers would stop before the fourth poll.
void TestLink::pollsEveryPeriod() {
    EngineRig l{EngineRig::Store::None};
    l.nsl.setAnswerPolls(true);
    QVERIFY(l.connectUp());
    QTRY_COMPARE(l.rec.startingWith(u"< quit <"_s).size(), 1);

    for (int period = 2; period <= 4; ++period) {
        // At 2999 ms the tick must leave the count alone; one millisecond later the period is full
        // and the poll is due. The next round measures from this poll.
        l.clock.advance(2999);
        l.tick();
        QCOMPARE(l.polls(), period - 1);
        l.clock.advance(1); // exactly one period after the last poll
        l.tick();
        QCOMPARE(l.polls(), period);
        QVERIFY(l.nsl.waitForCmd(100, period));
        // The answer has to be handled before the clock moves on, otherwise the next advance would
        // count as silence although an answer was on its way.
        QTRY_COMPARE(l.rec.startingWith(u"< quit <"_s).size(), period);
    }
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 0);
}

// The fake stays silent, so silence runs from the connect. The second poll goes out at 4000 ms. At
// 6999 ms neither limit is reached: 2999 since that poll, 6999 of silence. At 7000 ms both are, in
// one and the same tick.
void TestLink::receiverFailureAfterSilence() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.clock.advance(4000);
    l.tick();
    l.clock.advance(2999);
    l.tick();
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 0);
    QCOMPARE(l.polls(), 2);

    l.clock.advance(1);
    l.tick();
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 1);
    QCOMPARE(l.polls(), 3); // the poll that was due this tick went out before the test
    QVERIFY(!l.engine->processtimerActive());
    QVERIFY(!l.engine->sendtimerActive());
    // The link stays open and the buttons keep their connected states.
    QVERIFY(l.engine->isconnected());
    QCOMPARE(l.engine->linkState(), LinkState::Up);

    // Time goes on, nothing more is sent and no second failure is reported.
    QVERIFY(l.nsl.waitForCmd(100, 3));
    l.clock.advance(60000);
    QTest::qWait(50);
    QCOMPARE(l.polls(), 3);
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 1);
    // The peer must not notice the failure: its client is still there and it received no poll
    // beyond the third.
    QVERIFY(l.nsl.hasClient());
    QCOMPARE(l.nsl.count(100), 3);
}

void TestLink::talkingNslNeverFails_data() {
    QTest::addColumn<QString>("sign"); // what the NSL sends every five seconds; empty: poll answers
    // An empty sign makes the fake answer the polls itself; the other rows send their text by hand
    // in every round.
    QTest::newRow("poll answers") << QString();
    QTest::newRow("another cmd") << uR"({"cmd":555})"_s;
    QTest::newRow("not JSON at all") << u"hello"_s;
}

// Whatever arrives counts as a sign of life, whether or not the engine can make sense of it. Each
// round of 5000 ms stays below the 7000 ms limit, while the eight rounds together, 40000 ms, are
// far above it.
void TestLink::talkingNslNeverFails() {
    QFETCH(QString, sign);
    EngineRig l{EngineRig::Store::None};
    l.nsl.setAnswerPolls(sign.isEmpty());
    QVERIFY(l.connectUp());
    // Lines of texts taken from the queue.
    const QString taken =
        sign.isEmpty() ? u"< quit <"_s + uR"({"cmd":101})"_s : u"<"_s + Tminijson(sign).tostring();
    const auto handled = [&] { return l.rec.count(taken); };
    for (int round = 1; round <= 8; ++round) {
        l.clock.advance(5000);
        l.tick(); // polls, since more than a period has passed
        if (!sign.isEmpty())
            l.nsl.sendFrame(sign);
        // Poll answers are one ahead because the poll sent at the connect was answered too: two
        // after round 1, nine after round 8. Waiting here also keeps two rounds, 10000 ms, from
        // passing without a text.
        QTRY_COMPARE(handled(), sign.isEmpty() ? round + 1 : round);
    }
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 0);
    QVERIFY(l.engine->processtimerActive());
}

void TestLink::wallClockChangeDoesNotStopPolls_data() {
    QTest::addColumn<double>("shiftHours");
    QTest::newRow("set back one hour") << -1.0;
    QTest::newRow("set forward one hour") << 1.0;
    QTest::newRow("set back a day") << -24.0;
}

// setNow() moves the time of day while advance() lets time pass. Polls and silence must depend on
// time passed alone, so a jump by itself may neither trigger nor delay anything.
void TestLink::wallClockChangeDoesNotStopPolls() {
    QFETCH(double, shiftHours);
    EngineRig l{EngineRig::Store::None};
    l.nsl.setAnswerPolls(true);
    QVERIFY(l.connectUp());
    QTRY_COMPARE(l.rec.startingWith(u"< quit <"_s).size(), 1);

    // Times are counted in days, so an hour is 1/24 and the row of -24 hours moves the clock back
    // by exactly 1.0.
    l.clock.setNow(l.clock.now() + shiftHours / 24.0);
    l.tick();
    QCOMPARE(l.polls(), 1);
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 0);

    l.clock.advance(3000);
    l.tick();
    QCOMPARE(l.polls(), 2);
    QVERIFY(l.nsl.waitForCmd(100, 2));
    // The second answer is the last sign of life. The silence measured below starts from it, so it
    // must be handled before the fake is told to stop answering.
    QTRY_COMPARE(l.rec.startingWith(u"< quit <"_s).size(), 2);

    // Silence is measured the same way: seven seconds, not an hour more or less.
    l.nsl.setAnswerPolls(false);
    // The poll due at this tick gets no answer, so the silence goes on: 6999 ms are still allowed,
    // the next millisecond makes 7000.
    l.clock.advance(6999);
    l.tick();
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 0);
    l.clock.advance(1);
    l.tick();
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 1);
}

void TestLink::closingLogsDisconnectedOnce_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Trennen") << u"trennen"_s;
    QTest::newRow("Trennen twice") << u"trennen twice"_s;
    QTest::newRow("NSL closes") << u"nsl closes"_s;
    QTest::newRow("NSL resets") << u"nsl aborts"_s;
}

// However the link ends, the result must be the same: one "Disconnected", a closed socket, the
// state Closed and an engine that can connect again.
void TestLink::closingLogsDisconnectedOnce() {
    QFETCH(QString, how);
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.rec.clear();

    // Covers both Trennen rows; the second row calls again before the event loop had a chance to
    // finish the first close.
    if (how.startsWith(u"trennen"_s)) {
        l.engine->disconnectFromNsl();
        if (how == u"trennen twice"_s)
            l.engine->disconnectFromNsl();
        QVERIFY(l.engine->isconnected()); // closed after the current event, not inside the click
    } else if (how == u"nsl closes"_s) {
        l.nsl.closeClient();
    } else {
        l.nsl.abortClient();
    }
    QTRY_VERIFY(!l.engine->isconnected());
    QVERIFY(l.engine->ws().isClosed());
    // The whole log is compared, not a count, so an error line beside "Disconnected" would fail
    // the case too. A reset by the peer is logged like an orderly close.
    QCOMPARE(l.rec.lines, QStringList{u"Disconnected"_s});
    QCOMPARE(l.engine->linkState(), LinkState::Closed);
    QVERIFY(l.nsl.waitForClientGone());

    // Trennen on a closed link does nothing; the timers go on, idle.
    l.engine->disconnectFromNsl();
    QTest::qWait(20);
    QCOMPARE(l.rec.count(u"Disconnected"_s), 1);
    QVERIFY(l.engine->processtimerActive());

    // The window is ready for the next link.
    QVERIFY(l.connectUp());
    QCOMPARE(l.nsl.connectionCount(), 2);
}

// Texts that arrived before the close are still handled after it, while polling and the silence
// test rest as long as there is no link.
void TestLink::queueDrainedAfterCloseWithoutPolls() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    // With the timers running, the engine could take the texts before the size of three is seen.
    // Stopping them leaves the taking to the ticks called by hand.
    l.stopTimers();
    l.nsl.sendRaw(QByteArrayLiteral("{\"cmd\":7}\x03{\"cmd\":8}\x03{\"cmd\":9}\x03"));
    QTRY_COMPARE(l.engine->receivequeue().size(), 3);
    l.nsl.closeClient();
    QTRY_VERIFY(!l.engine->isconnected());
    const int pollsBefore = l.polls();

    // Ten seconds are past both the poll period and the silence limit, so on an open link the
    // first tick would poll and report a failure.
    l.clock.advance(10000);
    for (int i = 0; i < 4; ++i)
        l.tick();
    QCOMPARE(l.rec.startingWith(u"<{"_s).size(), 3);
    QCOMPARE(l.polls(), pollsBefore);
    QCOMPARE(l.rec.count(u"Receiverausfall"_s), 1); // the one that stopped the timers
}

void TestLink::failedAttemptLogsOnlyTry_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("port"); // "closed": a port nobody listens on
    QTest::addColumn<bool>("logsTry");

    QTest::newRow("refused") << QString() << u"127.0.0.1"_s << u"closed"_s << true;
    // The top-level name "invalid" is reserved for names that do not resolve, so the row does not
    // depend on the network the test runs in.
    QTest::newRow("unresolvable host") << QString() << u"no-such-host.invalid"_s << u"closed"_s << true;
    QTest::newRow("unknown service name") << QString() << u"127.0.0.1"_s << u"no-such-service"_s << true;
    QTest::newRow("port 0") << QString() << u"127.0.0.1"_s << u"0"_s << true;
    // One above the largest TCP port, 65535. Cut to 16 bits it would become 0, so the range has to
    // be checked on the full number.
    QTest::newRow("port above 65535") << QString() << u"127.0.0.1"_s << u"65536"_s << true;
    QTest::newRow("no address") << QString() << u"  "_s << u"closed"_s << true;
    // The key is examined before the attempt is announced, so this is the one row without a "Try
    // to connect to" line.
    QTest::newRow("key of the wrong length") << u"ABCD"_s << u"127.0.0.1"_s << u"closed"_s << false;
}

void TestLink::failedAttemptLogsOnlyTry() {
    QFETCH(QString, key);
    QFETCH(QString, addr);
    QFETCH(QString, port);
    QFETCH(bool, logsTry);
    // The data table holds a placeholder because a port that nobody listens on can only be picked
    // at run time, just before it is used.
    if (port == u"closed"_s)
        port = QString::number(FakeNsl::closedPort());
    EngineRig l{EngineRig::Store::None};

    l.engine->connectTo(key, addr, port);
    // A refusal or a failed name lookup arrives through the event loop, whereas a bad port may be
    // turned down inside connectTo(). The wait covers both.
    QTRY_VERIFY(l.engine->ws().isClosed());
    QTest::qWait(20); // nothing more may follow
    const QStringList expected =
        logsTry ? QStringList{u"Try to connect to "_s + addr.trimmed() + u':' + port} : QStringList{};
    QCOMPARE(l.rec.lines, expected);
    QVERIFY(!l.engine->isconnected());
    // The process timer starts with the first link that comes up; an attempt that fails must not
    // start it.
    QVERIFY(!l.engine->processtimerActive());
    QCOMPARE(l.engine->linkState(), LinkState::Closed);
    QVERIFY(l.rec.failures.isEmpty());

    // Ready for another attempt.
    QVERIFY(l.connectUp());
}

void TestLink::secondConnectWhileConnectingDoesNothing() {
    EngineRig l{EngineRig::Store::None};
    l.engine->connectTo(QString(), u"127.0.0.1"_s, l.nsl.portText());
    // The first attempt is still pending here, since no event has been handled since the call. The
    // second call therefore meets a socket that is connecting, the third one that is connected.
    QVERIFY(!l.engine->ws().isClosed());
    l.engine->connectTo(QString(), u"127.0.0.1"_s, l.nsl.portText());
    QVERIFY(QTest::qWaitFor([&] { return l.engine->isconnected(); }));
    l.engine->connectTo(QString(), u"127.0.0.1"_s, l.nsl.portText()); // and while connected
    QVERIFY(l.nsl.waitForCmd(100, 1));
    // Time for a surplus connection to arrive, so that the count of one below means something.
    QTest::qWait(50);
    QCOMPARE(l.rec.startingWith(u"Try to connect to "_s).size(), 1);
    QCOMPARE(l.rec.startingWith(u"Connected to NSL at "_s).size(), 1);
    QCOMPARE(l.nsl.connectionCount(), 1);
}

void TestLink::framing_data() {
    QTest::addColumn<QList<QByteArray>>("parts"); // sent one after the other
    QTest::addColumn<QString>("end");             // what the NSL does after the last part
    QTest::addColumn<QStringList>("queued");

    const QByteArray a = QByteArrayLiteral("{\"cmd\":101}");
    const QByteArray b = QByteArrayLiteral("{\"cmd\":103,\"trid\":5}");
    // Twelve parts of one byte each: the 11 bytes of the text and the ETX that ends it.
    QList<QByteArray> bytewise;
    for (const char c : QByteArray(a + '\x03'))
        bytewise.append(QByteArray(1, c));

    QTest::newRow("two frames in one segment") << QList<QByteArray>{a + '\x03' + b + '\x03'} << QString()
                                               << QStringList{QString::fromLatin1(a), QString::fromLatin1(b)};
    QTest::newRow("one frame byte by byte") << bytewise << QString() << QStringList{QString::fromLatin1(a)};
    // An ETX with nothing before it ends an empty text, which is not queued.
    QTest::newRow("lone ETX between frames")
        << QList<QByteArray>{a + '\x03', QByteArrayLiteral("\x03"), b + '\x03'} << QString()
        << QStringList{QString::fromLatin1(a), QString::fromLatin1(b)};
    // One byte over the limit throws away what has piled up, but not the link. What follows is
    // read as a new text, so "damaged}" is queued without the run of A before it, and the frame
    // after it is whole.
    QTest::newRow("100001 bytes without ETX are dropped")
        << QList<QByteArray>{QByteArray(100001, 'A'), "damaged}\x03" + a + '\x03'} << QString()
        << QStringList{u"damaged}"_s, QString::fromLatin1(a)};
    // Exactly at the limit the bytes are kept. The finished text is 100001 characters long, so the
    // limit applies to what waits without an ETX and not to the length of a completed text.
    QTest::newRow("100000 bytes without ETX are kept")
        << QList<QByteArray>{QByteArray(100000, 'A'), "}\x03"} << QString()
        << QStringList{QString(100000, u'A') + u'}'};
    // Bytes still without an ETX when the link ends are queued as they are, here an object that
    // lacks its closing brace. A reset counts as an end just like an orderly close.
    QTest::newRow("tail delivered at close") << QList<QByteArray>{a + '\x03' + "{\"cmd\":104"} << u"close"_s
                                             << QStringList{QString::fromLatin1(a), u"{\"cmd\":104"_s};
    QTest::newRow("tail delivered at reset") << QList<QByteArray>{a + '\x03' + "{\"cmd\":104"} << u"reset"_s
                                             << QStringList{QString::fromLatin1(a), u"{\"cmd\":104"_s};
    // The first four bytes of the text arrive singly and are then delivered as one tail, not as
    // four texts.
    QTest::newRow("tail byte by byte, then close")
        << (QList<QByteArray>{a + '\x03'} + bytewise.mid(0, 4)) << u"close"_s
        << QStringList{QString::fromLatin1(a), QString::fromLatin1(a.left(4))};
    // The counterpart of keyedReceiveCutsTenAfterBrace(): the cut after a brace belongs to
    // decrypted texts only.
    QTest::newRow("text after the brace kept whole without a key")
        << QList<QByteArray>{a + "0123456789abcdef\x03"} << QString()
        << QStringList{QString::fromLatin1(a) + u"0123456789abcdef"_s};
    // Byte 0x80 becomes the Euro sign and 0xE9 the e-acute, as in Windows-1252. On a keyed link
    // the same bytes are read differently, see the last row of
    // keyedReceiveCutsTenAfterBrace_data().
    QTest::newRow("code page on the way in") << QList<QByteArray>{"{\"t\":\"\x80\xe9\"}\x03"} << QString()
                                             << QStringList{u"{\"t\":\"\u20ac\u00e9\"}"_s};
}

// The timers are stopped so that the queue keeps everything the socket delivers. The log is then
// checked against the queue, which also shows that dropped bytes and empty texts leave no "<<"
// line.
void TestLink::framing() {
    QFETCH(QList<QByteArray>, parts);
    QFETCH(QString, end);
    QFETCH(QStringList, queued);
    const bool nslCloses = !end.isEmpty();
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.stopTimers();
    l.rec.clear();

    l.sendParts(parts);
    if (nslCloses) {
        if (end == u"reset"_s)
            l.nsl.abortClient();
        else
            l.nsl.closeClient();
        QTRY_VERIFY(!l.engine->isconnected());
    }
    QTRY_COMPARE(queueOf(*l.engine), queued);
    QTest::qWait(20);
    // Compared a second time after a pause: the first comparison succeeds as soon as the list
    // matches, and a surplus text could still follow.
    QCOMPARE(queueOf(*l.engine), queued);

    // Each queued text was logged once behind "<<" as it came off the wire, and nothing else.
    QStringList received;
    for (const QString& t : queued)
        received.append(u"<<"_s + t);
    QCOMPARE(l.rec.startingWith(u"<<"_s), received);
    if (nslCloses)
        QCOMPARE(l.rec.lines.last(), u"Disconnected"_s); // after the tail
}

// The rows pin down one rule for decrypted texts: keep everything up to and including the first
// closing brace, remove the next ten characters, or as many as there are, and keep the rest.
void TestLink::keyedReceiveCutsTenAfterBrace_data() {
    QTest::addColumn<QByteArray>("plain"); // what the NSL encrypts
    QTest::addColumn<QString>("queued");

    QTest::newRow("flat object") << QByteArrayLiteral("{\"cmd\":101}") << uR"({"cmd":101})"_s;
    // After the brace come 0123456789AB; the ten digits go and AB stays.
    QTest::newRow("twelve after the brace")
        << QByteArrayLiteral("{\"cmd\":101}0123456789AB") << uR"({"cmd":101}AB)"_s;
    QTest::newRow("fewer than ten after the brace")
        << QByteArrayLiteral("{\"cmd\":101}0123") << uR"({"cmd":101})"_s;
    // The first brace closes the inner object. The ten characters after it are exactly ,"cmd":101
    // and so the last brace remains and the result is still a valid object, but without its cmd.
    QTest::newRow("nested object") << QByteArrayLiteral("{\"a\":{\"b\":1},\"cmd\":101}")
                                   << uR"({"a":{"b":1}})"_s;
    QTest::newRow("no brace") << QByteArrayLiteral("hello") << u"hello"_s;
    // Decrypted bytes become the characters of the same number, so 0x80 ends up as U+0080 and not
    // as the Euro sign it stands for on a link without a key.
    QTest::newRow("one character per byte")
        << QByteArrayLiteral("{\"t\":\"\x80\xe9\"}") << u"{\"t\":\"\u0080\u00e9\"}"_s;
}

void TestLink::keyedReceiveCutsTenAfterBrace() {
    QFETCH(QByteArray, plain);
    QFETCH(QString, queued);
    EngineRig l{EngineRig::Store::None};
    l.nsl.setKey(kKey);
    QVERIFY(l.connectUp(kKeyText));
    l.stopTimers();
    l.rec.clear();

    const QByteArray cipher = FakeNsl::encrypt(kKey, plain);
    l.nsl.sendRaw(cipher + '\x03');
    QTRY_COMPARE(queueOf(*l.engine), QStringList{queued});
    // The log holds the cipher text as received; neither the decrypted text nor the cut leaves a
    // line of its own.
    QCOMPARE(l.rec.lines, QStringList{u"<<"_s + QString::fromLatin1(cipher)});
}

void TestLink::undecryptablePieceKeepsLinkUp_data() {
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<int>("code");

    // Braces, quotes and colons are outside the Base64 alphabet. The next row is valid Base64, but
    // QUJD decodes to the three bytes ABC, too few for a 16-byte block. The codes serve to fetch
    // the expected message.
    QTest::newRow("plain JSON") << QByteArrayLiteral("{\"cmd\":101}") << -18;
    QTest::newRow("Base64 of no whole block") << QByteArrayLiteral("QUJD") << -207;
}

void TestLink::undecryptablePieceKeepsLinkUp() {
    QFETCH(QByteArray, piece);
    QFETCH(int, code);
    EngineRig l{EngineRig::Store::None};
    l.nsl.setKey(kKey);
    QVERIFY(l.connectUp(kKeyText));
    l.stopTimers();
    l.rec.clear();

    // Two bad pieces in one segment: each is reported, neither is queued.
    l.nsl.sendRaw(piece + '\x03' + piece + '\x03');
    const QString failure = u"Dataavail exception: "_s + ECryptoPack::messageFor(code);
    const QString logged = u"<<"_s + QString::fromLatin1(piece);
    // The order shows that each piece is logged, then decrypted, before the next one is touched,
    // and that the first failure does not keep the second piece from being tried.
    QTRY_COMPARE(l.rec.lines, (QStringList{logged, failure, logged, failure}));
    QVERIFY(l.engine->receivequeue().isEmpty());

    // The link is still up and the next good frame arrives.
    QVERIFY(l.engine->isconnected());
    l.nsl.sendPollAnswer();
    QTRY_COMPARE(queueOf(*l.engine), QStringList{uR"({"cmd":101})"_s});
}

// The message is logged in both forms before the socket is asked, so a failed send leaves the two
// usual lines and then the reason. The caller learns of the failure by the return value.
void TestLink::dosendjsonOnClosedLink() {
    EngineRig l{EngineRig::Store::None};
    Tminijson json;
    json.addinteger(u"cmd"_s, 102);
    json.addinteger(u"trid"_s, 1);
    QVERIFY(!l.engine->sendMessage(json));
    QCOMPARE(l.rec.lines.size(), 3);
    QCOMPARE(l.rec.lines.at(0), u">"_s + json.tostring());
    QCOMPARE(l.rec.lines.at(1), u">>"_s + json.tostring());
    QVERIFY(l.rec.lines.at(2).startsWith(u"Dosendjson exception: "_s));
    // The prefix "Dosendjson exception: " is 22 characters long, so anything longer carries a
    // reason.
    QVERIFY(l.rec.lines.at(2).size() > 22); // the socket says why

    // Once the link was up and has closed again, likewise.
    QVERIFY(l.connectUp());
    l.nsl.closeClient();
    QTRY_VERIFY(!l.engine->isconnected());
    l.rec.clear();
    QVERIFY(!l.engine->sendMessage(json));
    QVERIFY(l.rec.lines.last().startsWith(u"Dosendjson exception: "_s));
}

void TestLink::sendConvertsToCodePage_data() {
    QTest::addColumn<bool>("keyed");
    QTest::newRow("plain") << false;
    QTest::newRow("keyed") << true;
}

// The conversion happens before the encryption, so the keyed row must yield the same bytes after
// decryption as the plain row shows on the wire.
void TestLink::sendConvertsToCodePage() {
    QFETCH(bool, keyed);
    EngineRig l{EngineRig::Store::None};
    if (keyed)
        l.nsl.setKey(kKey);
    QVERIFY(l.connectUp(keyed ? kKeyText : QString()));
    l.rec.clear();

    Tminijson json;
    json.addinteger(u"cmd"_s, 102);
    json.addstring(u"t"_s, u"\u20ac\u0141\u00e9"_s); // the Euro sign, a letter outside the page, e-acute
    QVERIFY(l.engine->sendMessage(json));
    // The letter outside the page has become a question mark in the log already: the line shows
    // what is sent, not what was put into the message.
    const QString shown = uR"({"cmd":102,"t":")"_s + u"\u20ac?\u00e9\"}"_s;
    QCOMPARE(l.rec.lines.first(), u">"_s + shown);
    QVERIFY(l.nsl.waitForCmd(102, 1));
    const test::NslFrame frame = l.nsl.framesWithCmd(102).first();
    QCOMPARE(frame.text, shown);
    if (!keyed)
        QCOMPARE(frame.bytes, QByteArrayLiteral("{\"cmd\":102,\"t\":\"\x80?\xe9\"}"));
    else
        QCOMPARE(FakeNsl::decrypt(kKey, frame.bytes, nullptr),
                 QByteArrayLiteral("{\"cmd\":102,\"t\":\"\x80?\xe9\"}"));
}

// A poll that falls due while earlier bytes still wait in the socket is put off, not dropped and
// not piled up behind them.
void TestLink::fullSendBufferHoldsPollsBack() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    QVERIFY(l.fillSendBuffer());
    l.rec.clear();

    l.clock.advance(3000);
    l.tick();
    // polls() counts in the recorder, which was just cleared, so the poll of the connect is not
    // included. The fake's own count still includes it and therefore reaches 2 at the end.
    QCOMPARE(l.polls(), 0);

    l.nsl.resumeReading();
    QTRY_VERIFY_WITH_TIMEOUT(l.engine->ws().bAllSent(), 10000);
    // The clock has not moved since the tick that held the poll back. The poll was still due and
    // goes out at the first tick after the buffer has emptied.
    l.tick();
    QCOMPARE(l.polls(), 1);
    QVERIFY(l.nsl.waitForCmd(100, 2, 10000));
}

// The first Trennen is patient and could wait without end on a peer that does not read. The second
// gives up the unsent rest and closes, still with a single "Disconnected".
void TestLink::trennenAgainClosesAPeerThatTakesNothing() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    QVERIFY(l.fillSendBuffer());
    l.rec.clear();

    // The orderly close waits for the peer to take the rest.
    l.engine->disconnectFromNsl();
    // Long enough for an ordinary close to come through, so a link still open afterwards is really
    // waiting for the peer.
    QTest::qWait(50);
    QVERIFY(l.engine->isconnected());
    QVERIFY(l.rec.lines.isEmpty());

    l.engine->disconnectFromNsl();
    QTRY_VERIFY(!l.engine->isconnected());
    QCOMPARE(l.rec.lines, QStringList{u"Disconnected"_s});
    QVERIFY(l.engine->ws().isClosed());
    QVERIFY(l.connectUp());
}

void TestLink::handlerAbortsOrDestroysDuringDelivery_data() {
    QTest::addColumn<bool>("destroy");
    QTest::newRow("handler aborts the socket") << false;
    QTest::newRow("handler destroys the engine") << true;
}

// A slot on dataAvailable may end the socket, or the whole engine, while the socket is still
// working through a segment. Delivery must stop at once: no further texts, no tail and no access
// to what is gone.
void TestLink::handlerAbortsOrDestroysDuringDelivery() {
    QFETCH(bool, destroy);
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.stopTimers();
    l.rec.clear();

    int events = 0;
    LinkEngine* engine = l.engine.get();
    // The recorder is the context object because it outlives the engine in the row that destroys
    // it.
    QObject::connect(&engine->ws(), &WSocket::dataAvailable, &l.rec, [&] {
        ++events;
        if (destroy)
            l.engine.reset();
        else
            engine->ws().abort();
    });
    // Three frames and an unfinished tail in one write, so there is still work pending when the
    // handler runs for the first text.
    l.nsl.sendRaw(QByteArrayLiteral("{\"cmd\":1}\x03{\"cmd\":2}\x03{\"cmd\":3}\x03tail"));
    QTRY_COMPARE(events, 1);
    QTest::qWait(50);
    QCOMPARE(events, 1);
    QCOMPARE(l.rec.startingWith(u"<<"_s), QStringList{uR"(<<{"cmd":1})"_s});
    // In the other row l.engine is null by now, so nothing may be asked of it.
    if (!destroy) {
        QVERIFY(!l.engine->isconnected());
        QCOMPARE(l.rec.count(u"Disconnected"_s), 1);
        // The text whose delivery was cut short by the abort stays in the queue; only the ones
        // behind it are lost.
        QCOMPARE(queueOf(*l.engine), QStringList{uR"({"cmd":1})"_s});
    }
    // Holds for both rows: destroying the engine must also close the connection, or the peer would
    // keep a dead client.
    QVERIFY(l.nsl.waitForClientGone());
    if (!destroy)
        QVERIFY(l.connectUp());
}

void TestLink::withoutOutbox() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.rec.clear();

    // "Senden" without an outbox is a store failure, before the transport id moves.
    l.engine->compose(MessageEntries{});
    // The failure is the only line: nothing is logged as sent, and with trid() still at 0 no
    // number is used up by a message that was not stored.
    QCOMPARE(l.rec.lines.size(), 1);
    QVERIFY(l.rec.lines.first().startsWith(u"Bereitstellungsfehler "_s));
    QCOMPARE(l.engine->trid(), 0);

    // Receipts and acknowledgements are only logged; the scan sends nothing.
    l.engine->scanOutbox();
    l.nsl.sendReceipt(1);
    l.nsl.sendAcknowledgement(1, u"2024-05-06T07:08:09.123Z"_s);
    // Both answers must have been handled before the zero counts below prove anything.
    QTRY_COMPARE(l.rec.startingWith(u"<{"_s).size(), 2);
    QCOMPARE(l.rec.startingWith(u"TransportID"_s).size(), 0);
    QCOMPARE(l.rec.startingWith(u"Empfangsquittung"_s).size(), 0);
    QCOMPARE(l.nsl.count(102), 0);
    QVERIFY(l.rec.failures.isEmpty());
}

void TestLink::linkEvents_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QList<LinkState>>("states");
    QTest::addColumn<QStringList>("lines"); // the log lines after the attempt or the close

    const QList<LinkState> up{LinkState::Connecting, LinkState::Up};
    // pollSent comes before connected because the first poll goes out while the engine is still
    // handling the new connection.
    QTest::newRow("up") << u"up"_s << QStringList{u"pollSent"_s, u"connected"_s} << up
                        << QStringList{u"Connected to NSL at 127.0.0.1:"_s, u"> alive >"_s + kPoll,
                                       u">>"_s + kPoll};
    QTest::newRow("refused") << u"refused"_s << QStringList{u"connectFailed"_s, u"closed"_s}
                             << QList<LinkState>{LinkState::Connecting, LinkState::Closed} << QStringList{};
    // A bad key or port is turned down before the state leaves Closed. There is no change to
    // report and no closed event, unlike a refused connection, which passes through Connecting.
    QTest::newRow("bad key") << u"bad key"_s << QStringList{u"connectFailed"_s} << QList<LinkState>{}
                             << QStringList{};
    QTest::newRow("bad port") << u"bad port"_s << QStringList{u"connectFailed"_s} << QList<LinkState>{}
                              << QStringList{};
    QTest::newRow("disconnect") << u"disconnect"_s << QStringList{u"closed"_s}
                                << QList<LinkState>{LinkState::Closed} << QStringList{u"Disconnected"_s};
    QTest::newRow("NSL closes") << u"NSL closes"_s << QStringList{u"closed"_s}
                                << QList<LinkState>{LinkState::Closed} << QStringList{u"Disconnected"_s};
}

void TestLink::linkEvents() {
    QFETCH(QString, scenario);
    QFETCH(QStringList, events);
    QFETCH(QList<LinkState>, states);
    QFETCH(QStringList, lines);

    EngineRig l{EngineRig::Store::None};
    const QString addr = u"127.0.0.1"_s;
    if (scenario == u"up"_s) {
        l.engine->connectTo(QString(), addr, l.nsl.portText());
        QVERIFY(l.nsl.waitForCmd(100, 1));
        // The table is written without the port, which the fake gets only at run time, so the
        // first expected line is completed here.
        lines[0] += l.nsl.portText();
    } else if (scenario == u"refused"_s) {
        l.engine->connectTo(QString(), addr, QString::number(FakeNsl::closedPort()));
        QTRY_VERIFY(l.engine->ws().isClosed());
    } else if (scenario == u"bad key"_s) {
        l.engine->connectTo(u"0102"_s, addr, l.nsl.portText());
    } else if (scenario == u"bad port"_s) {
        l.engine->connectTo(QString(), addr, u"0"_s);
    } else {
        QVERIFY(l.connectUp());
        // Drops the events and states of the connect, so that these rows list only what the close
        // produces.
        l.rec.clear();
        if (scenario == u"disconnect"_s)
            l.engine->disconnectFromNsl();
        else
            l.nsl.closeClient();
        QTRY_VERIFY(l.engine->ws().isClosed());
    }
    QTest::qWait(20); // nothing more may follow
    QCOMPARE(l.rec.events, events);
    QCOMPARE(l.rec.states, states);
    // Without any change of state the link must still be in the Closed it started with.
    QCOMPARE(l.engine->linkState(), states.isEmpty() ? LinkState::Closed : states.last());
    // A failed attempt gives its reason by the event and adds no line to the log.
    const QStringList after = l.rec.lines.filter(QRegularExpression(u"^(?!Try to connect to )"_s));
    // The line announcing the attempt is filtered out above, so the rows compare only what came
    // after it.
    QCOMPARE(after, lines);
    QCOMPARE(l.rec.connectFailures.size(), int(events.count(u"connectFailed"_s)));
    for (const QString& reason : l.rec.connectFailures)
        QVERIFY(!reason.isEmpty());
}

void TestLink::pollEvents() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp());
    l.rec.clear();

    // A poll goes out, its answer comes back 250 ms later by the engine's monotonic clock.
    l.clock.advance(3000);
    l.tick();
    QCOMPARE(l.rec.events, QStringList{u"pollSent"_s});
    QVERIFY(l.nsl.waitForCmd(100, 2));
    // The clock moves before the answer is sent, so exactly 250 ms lie between poll and answer,
    // however long the sockets really take.
    l.clock.advance(250);
    l.nsl.sendPollAnswer();
    QTRY_VERIFY(!l.engine->receivequeue().isEmpty());
    l.tick();
    // The text is reported first, then what it meant: pollAnswered follows once the text is
    // recognised as the answer.
    QCOMPARE(l.rec.events, (QStringList{u"pollSent"_s, u"textReceived"_s, u"pollAnswered"_s}));
    QCOMPARE(l.rec.roundTrips, QList<qint64>{250});
    QCOMPARE(l.rec.texts, QStringList{uR"({"cmd":101})"_s});

    // Silence past the timeout: the receiver failure is reported once.
    l.rec.clear();
    l.clock.advance(7000);
    l.tick();
    // In a tick where both are due the poll goes out before the silence is judged, so the failure
    // comes second.
    QCOMPARE(l.rec.events, (QStringList{u"pollSent"_s, u"receiverFailure"_s}));
    QVERIFY(!l.engine->processtimerActive());
    QCOMPARE(l.engine->linkState(), LinkState::Up); // the link itself stays
}

// An engine that worked without anyone listening to its log and events (a load run's) makes
// them for what follows once listeners come: the lines of what it sends, receives and handles,
// the texts received, the rows stored.
void TestLink::listenersConnectedLater() {
    // Built without an EngineRig, whose recorder hears the engine from the first connect. Here
    // nobody may listen until the engine has polled, received and handled an answer.
    ManualClock clock;
    FakeNsl nsl;
    LinkEngine engine(clock);
    engine.startWith(std::make_unique<Outbox>(Outbox::InMemory{}));
    engine.connectTo(QString(), u"127.0.0.1"_s, nsl.portText());
    QVERIFY(QTest::qWaitFor([&] { return engine.isconnected(); }));
    QVERIFY(nsl.waitForCmd(100, 1));
    nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return !engine.receivequeue().isEmpty(); }));
    engine.processTick();

    QStringList lines;
    QStringList events;
    // Owns the connections made below. Declared after the two lists, it is destroyed before them,
    // so the slots are disconnected before the lists they write to disappear.
    QObject context;
    QObject::connect(&engine, &LinkEngine::logLine, &context,
                     [&lines](const QString& text) { lines.append(text); });
    QObject::connect(&engine, &LinkEngine::textReceived, &context,
                     [&events](const QString& text) { events.append(u"text "_s + text); });
    QObject::connect(&engine, &LinkEngine::rowStored, &context,
                     [&events](qint32 trid) { events.append(u"stored "_s + QString::number(trid)); });
    clock.advance(3000);
    engine.processTick();
    QVERIFY(nsl.waitForCmd(100, 2));
    nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return !engine.receivequeue().isEmpty(); }));
    engine.processTick();
    // The first poll and its answer are missing: nothing from before the listeners came is made up
    // later.
    QCOMPARE(lines, (QStringList{uR"(> alive >{"cmd":100})"_s, uR"(>>{"cmd":100})"_s, uR"(<<{"cmd":101})"_s,
                                 uR"(< quit <{"cmd":101})"_s}));
    // The outbox in memory starts empty, so the first message gets transport id 1, and rowStored
    // reports the same number.
    QCOMPARE(engine.compose(MessageEntries{}), 1);
    QCOMPARE(events, (QStringList{uR"(text {"cmd":101})"_s, u"stored 1"_s}));

    // Gone again: the engine goes on without making the lines.
    QObject::disconnect(&engine, &LinkEngine::logLine, nullptr, nullptr);
    // Taken only now, because compose() may have logged as well. The poll below would add two
    // lines if anyone were still connected.
    const qsizetype made = lines.size();
    clock.advance(3000);
    engine.processTick();
    QVERIFY(nsl.waitForCmd(100, 3));
    QCOMPARE(lines.size(), made);
}

void TestLink::unreadableFrameEvent() {
    EngineRig l{EngineRig::Store::None};
    QVERIFY(l.connectUp(kKeyText, kKey));
    l.stopTimers();
    l.rec.clear();

    l.nsl.sendRaw(QByteArrayLiteral("not a cipher text\x03"));
    QTRY_COMPARE(l.rec.eventsNamed(u"receiveFailed"_s).size(), 1);
    // "Dataavail exception: " has 21 characters, so mid(21) below leaves the bare message to
    // compare with the event.
    const QStringList failed = l.rec.startingWith(u"Dataavail exception: "_s);
    QCOMPARE(failed.size(), 1);
    // The event carries the message of the log line.
    QCOMPARE(l.rec.eventsNamed(u"receiveFailed"_s).first(), u"receiveFailed "_s + failed.first().mid(21));
    QVERIFY(l.engine->receivequeue().isEmpty());
    QVERIFY(l.engine->isconnected());
}

// The hour rows vary one base case: a span of 60 minutes seen on Sunday 27 October 2024 at 02:30,
// which does not count as elapsed. Summer time ended in the EU that night, when a difference of
// clock times can be an hour off. The other rows change the hour, the day, the month or the length
// of the span.
void TestLink::periodelapsed_data() {
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("periodSeconds");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("elapsed");

    const auto at = [](int y, int mo, int d, int h, int mi) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi));
    };
    const qint64 minute = 60000;
    QTest::newRow("hour, Sun 27 Oct 2024 02:30") << 60 * minute << 3 << at(2024, 10, 27, 2, 30) << false;
    QTest::newRow("hour, Sun 24 Mar 2024 03:00") << 60 * minute << 3 << at(2024, 3, 24, 3, 0) << false;
    QTest::newRow("hour, Sun 27 Oct 2024 01:00") << 60 * minute << 3 << at(2024, 10, 27, 1, 0) << false;
    // The window of the day runs from 01:00 up to but not including 05:00: 01:00 and 04:59 hold
    // the span back, 00:30 and 05:00 let it count.
    QTest::newRow("hour, Sun 27 Oct 2024 04:59") << 60 * minute << 3 << at(2024, 10, 27, 4, 59) << false;
    QTest::newRow("hour, Sun 27 Oct 2024 05:00") << 60 * minute << 3 << at(2024, 10, 27, 5, 0) << true;
    QTest::newRow("hour, Sun 27 Oct 2024 00:30") << 60 * minute << 3 << at(2024, 10, 27, 0, 30) << true;
    QTest::newRow("hour, Sun 20 Oct 2024 02:30") << 60 * minute << 3 << at(2024, 10, 20, 2, 30) << true;
    QTest::newRow("hour, Sat 26 Oct 2024 02:30") << 60 * minute << 3 << at(2024, 10, 26, 2, 30) << true;
    QTest::newRow("hour, Sun 23 Jun 2024 02:30") << 60 * minute << 3 << at(2024, 6, 23, 2, 30) << true;
    // Around one hour the band is inclusive at both ends: 50 and 70 minutes are held back, 49 and
    // 71 count as elapsed.
    QTest::newRow("71 min, Sun 27 Oct 2024 02:30") << 71 * minute << 3 << at(2024, 10, 27, 2, 30) << true;
    QTest::newRow("49 min, Sun 27 Oct 2024 02:30") << 49 * minute << 3 << at(2024, 10, 27, 2, 30) << true;
    QTest::newRow("50 min, Sun 27 Oct 2024 02:30") << 50 * minute << 3 << at(2024, 10, 27, 2, 30) << false;
    QTest::newRow("70 min, Sun 27 Oct 2024 02:30") << 70 * minute << 3 << at(2024, 10, 27, 2, 30) << false;
    // Outside that window the plain rule holds: a span as long as the period has elapsed, 3000 ms
    // for 3 seconds, and 2999 ms has not.
    QTest::newRow("span equal to the period") << qint64(3000) << 3 << at(2024, 5, 6, 12, 0) << true;
    QTest::newRow("span a millisecond short") << qint64(2999) << 3 << at(2024, 5, 6, 12, 0) << false;
    QTest::newRow("seven seconds of silence") << qint64(7000) << 7 << at(2024, 5, 6, 12, 0) << true;
    // A span below zero is shorter than any period, so it has not elapsed, even on an ordinary
    // day.
    QTest::newRow("negative span") << -60 * minute << 3 << at(2024, 5, 6, 12, 0) << false;
}

void TestLink::periodelapsed() {
    QFETCH(qint64, elapsedMs);
    QFETCH(int, periodSeconds);
    QFETCH(QDateTime, now);
    QFETCH(bool, elapsed);
    // The function takes the span in days: 3000 ms are about 0.0000347. The rows exactly at the
    // limit therefore also depend on the comparison coping with floating-point rounding.
    const TDateTime span = static_cast<double>(elapsedMs) / kMsecsPerDay;
    QCOMPARE(LinkEngine::periodelapsed(span, periodSeconds * kSecond, fromQDateTime(now)), elapsed);
}

// With the dispatcher's reads on the 10 ms grid, as a load run reads: a text read in the sweep of
// a grid point came before that point, so the engine on the shared grid takes it at that point's
// tick, not at the one after.
void TestLink::textReadOnTheGridTakenAtItsPoint() {
    auto* epoll = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
    // The cast gives null under any other dispatcher, which has no reader grid to set.
    if (epoll == nullptr)
        QSKIP("reads on a grid are the epoll dispatcher's");
    FakeNsl nsl;
    // Runs on the system clock, because the dispatcher's sweeps happen in real time and their grid
    // points are compared with the engine's own wake-up times.
    SharedScheduler scheduler(SystemClock::instance());
    LinkEngine engine(SystemClock::instance(), scheduler);
    engine.setSharedTickGrid(true);
    engine.startWith(nullptr);
    epoll->setReaderGrid(10);
    // The dispatcher belongs to the whole test program. The guard turns the grid off on every way
    // out, including a QVERIFY that returns early.
    const auto gridOff = qScopeGuard([epoll] { epoll->setReaderGrid(0); });
    engine.connectTo({}, u"127.0.0.1"_s, QString::number(nsl.port()));
    QVERIFY(nsl.waitForCmd(100, 1));
    QVERIFY(QTest::qWaitFor([&] { return engine.isconnected(); }));
    // Both values are noted inside the dataAvailable event, since the engine's next wake-up moves
    // on as soon as the tick has run.
    struct Seen {
        qint64 point; // the sweep's grid point
        qint64 wake;  // the engine's wake-up once it has the text
    };
    QList<Seen> seen;
    connect(&engine.ws(), &WSocket::dataAvailable, this, [&] {
        seen << Seen{engine.ws().sweepPointMs(), engine.nextWakeMs()};
    });
    int answered = 0;
    connect(&engine, &LinkEngine::pollAnswered, this, [&] { ++answered; });
    nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return answered == 1; }));
    QCOMPARE(seen.size(), 1);
    // A negative point would mean that the text was not read in a grid sweep at all, and the
    // comparison below would say nothing.
    QVERIFY2(seen[0].point >= 0 && seen[0].point % 10 == 0, qPrintable(QString::number(seen[0].point)));
    // A text read in the sweep of point 1230 must wake the engine at 1230. With 1240 every answer
    // would be handled one grid step late.
    QCOMPARE(seen[0].wake, seen[0].point);
}

// Also built to run on the EpollDispatcher, where the link's socket reads its descriptor itself.
VELTRA_TEST_MAIN_ON_DISPATCHER(TestLink)
#include "test_link.moc"
