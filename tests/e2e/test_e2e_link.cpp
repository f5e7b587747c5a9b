// The simulator's link engine against the real veltra-nsl-peer program: a message's whole road,
// the receiver failure, a dropped link and the reconnect. The engine's clock is a ManualClock,
// so spans of seconds pass at once; waits happen only at the socket boundary.
#include "EngineRig.h"
#include "MessageEntries.h"
#include "PeerProcess.h"
#include "Tminijson.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::test;

namespace {

const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);
const QString kKeyText = u"8F3A0B1C2D3E4F5061728394A5B6C7D8"_s;

QStringList peerArgs(bool encrypted, QStringList args) {
    if (encrypted)
        args << u"--key"_s << kKeyText;
    return args;
}

} // namespace

class TestE2eLink : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void wholeRoadOfAMessage_data();
    void wholeRoadOfAMessage();
    void receiverFailureOnlyAgainstASilentPeer_data();
    void receiverFailureOnlyAgainstASilentPeer();
    void droppedLinkAndReconnectSendTheRowsComposedMeanwhile();
};

void TestE2eLink::initTestCase() {
    QVERIFY2(QFile::exists(kPeer), qPrintable(kPeer));
}

void TestE2eLink::wholeRoadOfAMessage_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void TestE2eLink::wholeRoadOfAMessage() {
    QFETCH(bool, encrypted);
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start(peerArgs(encrypted, {u"--ack-delay"_s, u"50"_s})), qPrintable(peer.error()));
    EngineRig sim;
    QVERIFY(sim.connectToPort(peer.portText(), encrypted ? kKeyText : QString()));
    // The poll that opens the link is answered.
    QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"< quit <{\"cmd\":101}"_s) == 1; }));

    // Compose, then let the scan find the row a second later.
    sim.engine->compose(MessageEntries{});
    QVERIFY(!sim.rowHas(1, &OutboxRow::SentoNSL));
    sim.clock.advance(1000);
    const TDateTime sentAt = sim.clock.now();
    sim.engine->scanOutbox();
    QCOMPARE(sim.row(1).SentoNSL, sentAt);
    QCOMPARE(sim.row(1).IStatus, 7);

    // Receipt and acknowledgement come back and are recorded against the row.
    const TDateTime before = nowLocal();
    QVERIFY(QTest::qWaitFor([&] { return sim.rowHas(1, &OutboxRow::QuitbyNSL); }));
    const TDateTime after = nowLocal();
    const OutboxRow row = sim.row(1);
    QCOMPARE(row.AnkunftNSL, sentAt);
    QCOMPARE(row.QuitbyNSL, sentAt);
    QCOMPARE(sim.lines(u"Empfangsquittung 1 wurde von NSL empfangen"_s), 1);
    QCOMPARE(sim.lines(u"Asnychrone Quittung 1 von der NSL empfangen"_s), 1);
    QVERIFY(sim.rec.failures.isEmpty());

    // The peer saw exactly the message the simulator logged, and the simulator kept the
    // acknowledgement time the peer sent: its local clock, to the second.
    const QStringList sentJson = sim.rec.sentJson();
    const QList<QJsonObject> got102 = peer.frames(u"received"_s, 102);
    QCOMPARE(got102.size(), 1);
    QCOMPARE(got102.constFirst().value(u"text"_s).toString(), sentJson.constLast());
    QCOMPARE(got102.constFirst().value(u"trid"_s).toInt(), 1);
    const QList<QJsonObject> acks = peer.frames(u"sent"_s, 104);
    QCOMPARE(acks.size(), 1);
    const TDateTime quittime =
        Tminijson(acks.constFirst().value(u"text"_s).toString()).getdatetime(u"quittime"_s);
    QCOMPARE(row.QuitSentNSL, quittime);
    QVERIFY(quittime >= before - 2 * kSecond && quittime <= after + kSecond);
    QCOMPARE(decodeDateTime(quittime).msec, 0);

    // On an encrypted link the wire carries cipher text in both directions: what the simulator
    // logged behind ">>" is what the peer received, and what the peer sent arrived behind "<<".
    const QStringList wireOut = sim.rec.startingWith(u">>"_s);
    const QStringList wireIn = sim.rec.startingWith(u"<<"_s);
    QCOMPARE(got102.constFirst().contains(u"payload"_s), encrypted);
    if (encrypted) {
        QCOMPARE(u">>"_s + got102.constFirst().value(u"payload"_s).toString(), wireOut.constLast());
        QVERIFY(wireIn.contains(u"<<"_s + acks.constFirst().value(u"payload"_s).toString()));
        QVERIFY(!wireOut.constLast().contains(u'{'));
    } else {
        QCOMPARE(wireOut.constLast(), u">>"_s + sentJson.constLast());
        QVERIFY(wireIn.contains(u"<<"_s + acks.constFirst().value(u"text"_s).toString()));
    }
    QVERIFY(peer.eventsOf(u"error"_s).isEmpty());
}

void TestE2eLink::receiverFailureOnlyAgainstASilentPeer_data() {
    QTest::addColumn<bool>("silent");
    QTest::newRow("silent peer") << true;
    QTest::newRow("answering peer") << false;
}

void TestE2eLink::receiverFailureOnlyAgainstASilentPeer() {
    QFETCH(bool, silent);
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start(silent ? QStringList{u"--silent"_s} : QStringList{}), qPrintable(peer.error()));
    EngineRig sim;
    QVERIFY(sim.connectToPort(peer.portText()));

    // Three poll periods of three seconds, each poll reaching the peer (and its answer, if any,
    // handled) before the clock moves on.
    for (int period = 0; period <= 3; ++period) {
        if (period > 0)
            sim.clock.advance(3000);
        QVERIFY(QTest::qWaitFor([&] { return peer.frames(u"received"_s, 100).size() == period + 1; }));
        if (!silent)
            QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"< quit <{\"cmd\":101}"_s) == period + 1; }));
        if (period == 2)
            QCOMPARE(sim.lines(u"Receiverausfall"_s), 0); // six seconds of silence are not enough
    }

    if (silent) {
        // Nine seconds without a word: reported once, timers stopped, the link itself kept.
        QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"Receiverausfall"_s) == 1; }));
        QVERIFY(!sim.engine->processtimerActive());
        QVERIFY(!sim.engine->sendtimerActive());
        QVERIFY(sim.engine->isconnected());
        QCOMPARE(sim.engine->linkState(), LinkState::Up);
        QVERIFY(peer.eventsOf(u"sent"_s).isEmpty());
    } else {
        QCOMPARE(sim.lines(u"Receiverausfall"_s), 0);
        QVERIFY(sim.engine->processtimerActive());
        QVERIFY(sim.engine->sendtimerActive());
    }
}

void TestE2eLink::droppedLinkAndReconnectSendTheRowsComposedMeanwhile() {
    // Each connection is dropped by the peer after its third message: the poll and two rows.
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--close-after"_s, u"3"_s, u"--no-ack"_s}), qPrintable(peer.error()));
    EngineRig sim;
    QVERIFY(sim.connectToPort(peer.portText()));
    QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"< quit <{\"cmd\":101}"_s) == 1; }));

    sim.engine->compose(MessageEntries{});
    sim.engine->compose(MessageEntries{});
    sim.engine->scanOutbox();
    // A scan sends in slices of a few milliseconds: a slow build may send the second row on the
    // next turn of the loop.
    QVERIFY(QTest::qWaitFor(
        [&] { return sim.rowHas(1, &OutboxRow::SentoNSL) && sim.rowHas(2, &OutboxRow::SentoNSL); }));
    QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"Disconnected"_s) == 1; }));
    QVERIFY(!sim.engine->isconnected());
    // The receipts sent before the drop are still handled after it.
    QVERIFY(QTest::qWaitFor(
        [&] { return sim.rowHas(1, &OutboxRow::AnkunftNSL) && sim.rowHas(2, &OutboxRow::AnkunftNSL); }));

    // Composed while the link is down: kept, not sent.
    sim.engine->compose(MessageEntries{});
    sim.engine->compose(MessageEntries{});
    sim.engine->scanOutbox();
    QVERIFY(!sim.rowHas(3, &OutboxRow::SentoNSL));
    QVERIFY(!sim.rowHas(4, &OutboxRow::SentoNSL));

    // The next link sends them by itself, with its own once-a-second scan.
    QVERIFY(sim.connectToPort(peer.portText()));
    QVERIFY(QTest::qWaitFor(
        [&] { return sim.rowHas(3, &OutboxRow::AnkunftNSL) && sim.rowHas(4, &OutboxRow::AnkunftNSL); },
        10000));
    QVERIFY(QTest::qWaitFor([&] { return sim.lines(u"Disconnected"_s) == 2; }));

    // Every row went out exactly once, in order; nothing was sent twice.
    QList<int> trids;
    for (const QJsonObject& e : peer.frames(u"received"_s, 102))
        trids.append(e.value(u"trid"_s).toInt());
    QCOMPARE(trids, (QList<int>{1, 2, 3, 4}));
    QCOMPARE(peer.eventsOf(u"connected"_s).size(), 2);
    QCOMPARE(sim.lines(u"Empfangsquittung 3 wurde von NSL empfangen"_s), 1);
    QCOMPARE(sim.lines(u"Empfangsquittung 4 wurde von NSL empfangen"_s), 1);
    QVERIFY(sim.rec.failures.isEmpty());
}

QTEST_GUILESS_MAIN(TestE2eLink)
#include "test_e2e_link.moc"
