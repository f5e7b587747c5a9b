// Volume and a busy store: bursts of rows go out in slices, exactly once; a store locked by
// another connection delays stamps, receipts and acknowledgements but loses none; a flood of
// frames is bounded and reported; rows left without a receipt are named when the link ends.
#include "EngineRig.h"
#include "LineBuffer.h"
#include "RawDb.h"
#include "WSocket.h"

#include <QSet>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace veltra {

using test::EngineRig;
using test::RawDb;

class TestVolume : public QObject {
    Q_OBJECT
private slots:
    void burstGoesOutInSlicesExactlyOnce();
    void lockedStoreLosesNothing_data();
    void lockedStoreLosesNothing();
    void floodIsBoundedAndLogged();
    void unterminatedFramesAreDropped();
    void unreceiptedRowsNamedAtLinkEnd_data();
    void unreceiptedRowsNamedAtLinkEnd();
};

namespace {

void composeRows(EngineRig& rig, int n) {
    for (int i = 0; i < n; ++i)
        QVERIFY(rig.engine->compose(MessageEntries{}) != 0);
}

// Each transport id 1..n exactly once at the NSL, in order.
bool eachOnceInOrder(const EngineRig& rig, int n) {
    const QList<qint32> trids = rig.tridsAtNsl();
    if (trids.size() != n)
        return false;
    for (int i = 0; i < n; ++i) {
        if (trids[i] != i + 1)
            return false;
    }
    return true;
}

} // namespace

void TestVolume::burstGoesOutInSlicesExactlyOnce() {
    EngineRig rig;
    constexpr int kRows = 3000;
    composeRows(rig, kRows);
    QVERIFY(rig.connectUp());

    rig.scan();
    // One call sent a slice, not the burst; the rest follows on later turns of the loop.
    QVERIFY(rig.engine->scanInProgress());
    const qsizetype firstSlice = rig.rec.eventsNamed(u"rowSent"_s).size();
    QVERIFY2(firstSlice < kRows, qPrintable(QString::number(firstSlice)));
    // Generous: a sanitizer build on a busy machine sends the burst many times slower.
    QVERIFY(rig.nsl.waitForCmd(102, kRows, 180000));
    QTRY_VERIFY(!rig.engine->scanInProgress());
    QVERIFY(eachOnceInOrder(rig, kRows));
    QCOMPARE(rig.rec.eventsNamed(u"rowSent"_s).size(), qsizetype(kRows));
    for (const double stamp : rig.sentStamps())
        QVERIFY(stamp != 0);
    // Scanning again sends nothing more.
    rig.scan();
    QTest::qWait(50);
    QCOMPARE(rig.nsl.count(102), kRows);
    QVERIFY(rig.rec.failures.isEmpty());
}

void TestVolume::lockedStoreLosesNothing_data() {
    QTest::addColumn<QString>("during");
    QTest::newRow("burst") << u"burst"_s;
    QTest::newRow("receipt") << u"receipt"_s;
    QTest::newRow("acknowledgement") << u"acknowledgement"_s;
}

// Another connection holds the outbox's write lock until the link has met it, then lets go.
void TestVolume::lockedStoreLosesNothing() {
    QFETCH(QString, during);
    EngineRig rig;
    constexpr int kRows = 200;
    composeRows(rig, kRows);
    QVERIFY(rig.connectUp());
    RawDb other(rig.engine->outbox()->filePath(), false);

    if (during != u"burst"_s) {
        rig.scan();
        QVERIFY(rig.nsl.waitForCmd(102, kRows));
        QTRY_COMPARE(rig.engine->stampsPending(), 0);
    }
    // Released by the test once the checks below have run, not after a fixed time: a slow build on
    // a busy machine must not see the lock go before the link has met it.
    QCOMPARE(other.exec(u"BEGIN IMMEDIATE"_s), QString());

    if (during == u"burst"_s) {
        rig.scan();
        QVERIFY(rig.nsl.waitForCmd(102, kRows));
        QTRY_VERIFY(!rig.rec.failures.isEmpty());
        // Scans while the stamps wait send nothing again.
        rig.scan();
        QVERIFY(rig.engine->stampsPending() > 0);
    } else if (during == u"receipt"_s) {
        rig.nsl.sendReceipt(7);
        QTRY_VERIFY(!rig.rec.failures.isEmpty());
        QCOMPARE(rig.rec.count(u"Empfangsquittung 7 wurde von NSL empfangen"_s), 0);
    } else {
        rig.nsl.sendAcknowledgement(7, u"2024-05-06T07:08:09.123Z"_s);
        QTRY_VERIFY(!rig.rec.failures.isEmpty());
    }
    QVERIFY(rig.engine->processtimerActive());
    QVERIFY(rig.engine->sendtimerActive());
    QVERIFY(rig.engine->nextWakeMs() >= 0);
    // The link keeps trying while the lock is held: nothing of the episode is done yet.
    QTest::qWait(300);
    QVERIFY(rig.engine->stampsPending() > 0 || rig.engine->notesPending() > 0);

    QCOMPARE(other.exec(u"COMMIT"_s), QString());
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->stampsPending() == 0 && rig.engine->notesPending() == 0, 5000);
    QCOMPARE(rig.rec.failures.size(), 1); // once for the whole episode
    QVERIFY2(rig.rec.failures.first().contains(u"locked"_s), qPrintable(rig.rec.failures.first()));
    rig.scan();
    QTest::qWait(50);
    QVERIFY(eachOnceInOrder(rig, kRows));
    for (const double stamp : rig.sentStamps())
        QVERIFY(stamp != 0);
    if (during == u"receipt"_s) {
        QCOMPARE(rig.rec.count(u"Empfangsquittung 7 wurde von NSL empfangen"_s), 1);
        QVERIFY(rig.row(7).AnkunftNSL);
    } else if (during == u"acknowledgement"_s) {
        QCOMPARE(rig.rec.count(u"Asnychrone Quittung 7 von der NSL empfangen"_s), 1);
        QVERIFY(rig.row(7).QuitbyNSL);
    }
}

// A million small frames in one go: the queue stops at its bound, the rest is dropped and
// counted in one line, and the link goes on polling.
void TestVolume::floodIsBoundedAndLogged() {
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp());
    constexpr int kFrames = 1'000'000;
    QByteArray flood;
    const QByteArray frame = QByteArrayLiteral("{\"cmd\":7}\x03");
    flood.reserve(frame.size() * kFrames);
    for (int i = 0; i < kFrames; ++i)
        flood += frame;
    rig.nsl.sendRaw(flood);
    flood.clear();

    const QString prefix = u"Empfangspuffer voll: "_s;
    QVERIFY(QTest::qWaitFor([&] { return !rig.rec.startingWith(prefix).isEmpty(); }, 60000));
    QVERIFY(rig.engine->receivequeue().size() <= LinkEngine::kReceiveQueueTexts);
    const QStringList drops = rig.rec.startingWith(prefix);
    QCOMPARE(drops.size(), 1);
    const QString line = drops.first();
    QVERIFY2(line.endsWith(u" Telegramme verworfen"_s), qPrintable(line));
    // Every frame was either queued (and logged) or counted as dropped.
    const qsizetype taken = rig.rec.startingWith(u"<<"_s).size();
    QVERIFY(taken >= LinkEngine::kReceiveQueueTexts);
    QCOMPARE(line.mid(prefix.size()).section(u' ', 0, 0).toLongLong() + taken, qint64(kFrames));

    // Polls go on, and the texts taken keep the NSL alive.
    const int polls = rig.polls();
    rig.clock.advance(3000);
    rig.tick();
    QCOMPARE(rig.polls(), polls + 1);
    QVERIFY(rig.nsl.waitForCmd(100, polls + 1));
    rig.clock.advance(4000);
    rig.tick();
    QCOMPARE(rig.lines(u"Receiverausfall"_s), 0);
}

// Frames of 100,001 bytes without ETX, several in a row: what has no line end is dropped at
// the line limit, so the held bytes stay bounded and no text is made of them; the frame that
// follows still arrives, and the link goes on polling.
void TestVolume::unterminatedFramesAreDropped() {
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp());
    rig.rec.clear();
    constexpr int kFrames = 6;
    constexpr qsizetype kFrameBytes = 100'001;
    qsizetype mostHeld = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { mostHeld = std::max(mostHeld, rig.engine->ws().unterminatedBytes()); });
    sampler.start(1);
    const QByteArray unterminated(kFrameBytes, 'x');
    for (int i = 0; i < kFrames; ++i) {
        rig.nsl.sendRaw(unterminated);
        QTest::qWait(5);
        // Nothing of it is a line: no text, no failure, the link stays.
        QVERIFY(rig.engine->receivequeue().isEmpty());
        QVERIFY(rig.engine->isconnected());
    }
    rig.nsl.sendRaw(QByteArrayLiteral("{\"cmd\":101}\x03"));
    QTRY_COMPARE(rig.engine->receivequeue().size(), 1);
    sampler.stop();
    QVERIFY2(mostHeld <= LineBuffer::kLineLimit, qPrintable(QString::number(mostHeld)));
    QCOMPARE(rig.engine->ws().unterminatedBytes(), 0);
    // The one text is the last frame behind what was left of the bytes before it: far less
    // than all that came.
    const QString text = rig.engine->receivequeue().head();
    QVERIFY(text.endsWith(u"{\"cmd\":101}"_s));
    QVERIFY2(text.size() < 2 * LineBuffer::kLineLimit, qPrintable(QString::number(text.size())));
    QCOMPARE(rig.rec.startingWith(u"<<"_s).size(), 1);
    QCOMPARE(rig.exceptions(), 0);
    QVERIFY(rig.rec.failures.isEmpty());

    // The text counts as the NSL's sign of life, and the polls go on.
    rig.tick();
    QVERIFY(rig.engine->receivequeue().isEmpty());
    rig.clock.advance(3000);
    rig.tick();
    QCOMPARE(rig.polls(), 1);
    QVERIFY(rig.nsl.waitForCmd(100, 2));
    rig.clock.advance(3000);
    rig.tick();
    QCOMPARE(rig.lines(u"Receiverausfall"_s), 0);
    QVERIFY(rig.engine->isconnected());
}

void TestVolume::unreceiptedRowsNamedAtLinkEnd_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("receipted");
    QTest::addColumn<QString>("line"); // empty: no such line
    QTest::newRow("all receipted") << 2 << QList<int>{1, 2} << QString();
    QTest::newRow("two of three open")
        << 3 << QList<int>{1} << u"Ohne Empfangsquittung: 2 gesendete Meldungen (TransportID 2, 3)"_s;
    QTest::newRow("more than named")
        << 13 << QList<int>{}
        << u"Ohne Empfangsquittung: 13 gesendete Meldungen (TransportID 1, 2, 3, 4, "
           u"5, 6, 7, 8, 9, 10 und 3 weitere)"_s;
}

void TestVolume::unreceiptedRowsNamedAtLinkEnd() {
    QFETCH(int, rows);
    QFETCH(QList<int>, receipted);
    QFETCH(QString, line);
    EngineRig rig;
    composeRows(rig, rows);
    QVERIFY(rig.connectUp());
    rig.scan();
    QVERIFY(rig.nsl.waitForCmd(102, rows));
    for (const int trid : receipted)
        rig.nsl.sendReceipt(trid);
    QTRY_COMPARE(rig.engine->receivequeue().size(), receipted.size());
    for (qsizetype i = 0; i < receipted.size(); ++i)
        rig.tick();
    rig.nsl.abortClient();
    QTRY_VERIFY(!rig.engine->isconnected());
    const QStringList lines = rig.rec.startingWith(u"Ohne Empfangsquittung"_s);
    QCOMPARE(lines, line.isEmpty() ? QStringList{} : QStringList{line});
    if (!line.isEmpty())
        QCOMPARE(rig.rec.lines.last(), line); // after "Disconnected"
}

} // namespace veltra

QTEST_GUILESS_MAIN(veltra::TestVolume)
#include "test_volume.moc"
