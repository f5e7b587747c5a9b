// The link engine under faults of the NSL and of the outbox, over real sockets on 127.0.0.1
// with the shared fake NSL: a reset in the middle of a frame, an NSL that stops reading,
// floods of bytes and of frames, NUL and high bytes, and a store that refuses writes during
// a run. Spans of seconds pass on a ManualClock; real waits happen only at the socket.

#include "CodePage.h"
#include "DispatcherMain.h"
#include "EngineRig.h"
#include "MessageEntries.h"
#include "RawDb.h"
#include "WSocket.h"

#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::test;

namespace {

const QByteArray kKey = QByteArray::fromHex("8899aabbccddeeff0011223344556677");
const QString kKeyText = u"8899AABBCCDDEEFF0011223344556677"_s;

MessageEntries entriesWithOriginal(const QString& original) {
    MessageEntries e;
    e.messageType = MessageKind::Routine; // carries the original message text
    e.originalmeldung = original;
    return e;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void resetMidFrameLeavesNoTraceOnTheNextLink_data();
    void resetMidFrameLeavesNoTraceOnTheNextLink();
    void nslThatStopsReadingHoldsBackPollsAndRows();
    void floodWithoutEtxStaysWithinTheLineLimit_data();
    void floodWithoutEtxStaysWithinTheLineLimit();
    void floodOfFramesDrainsOnePerTick_data();
    void floodOfFramesDrainsOnePerTick();
    void nulAndHighBytesPassUnchanged_data();
    void nulAndHighBytesPassUnchanged();

    void refusedStampIsReportedRetriedAndNeverSentTwice();
    void refusedReceiptIsReportedAndTimersGoOn();
    void refusedCompositionIsLoggedAndLosesNothing();
    void lockedStoreDuringARunLosesNothing();
};

// The NSL resets the link with half a frame sent. The link is reported closed once, what
// arrived whole is queued, and the half frame reaches neither the queue nor the next link's
// first frame.
void TestFaults::resetMidFrameLeavesNoTraceOnTheNextLink_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("plain") << QString();
    QTest::newRow("keyed") << kKeyText;
}

void TestFaults::resetMidFrameLeavesNoTraceOnTheNextLink() {
    QFETCH(QString, key);
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp(key, key.isEmpty() ? QByteArray() : kKey));
    const auto wire = [&](const QString& text) {
        return key.isEmpty() ? cp1252::encode(text) : FakeNsl::encrypt(kKey, cp1252::encode(text));
    };

    rig.nsl.sendFrame(uR"({"cmd":101})"_s);
    QVERIFY(QTest::qWaitFor([&] { return rig.rec.count(uR"(< quit <{"cmd":101})"_s) == 1; }));
    // Half of a receipt (plain text or half of its cipher text), then the reset.
    const QString receipt = uR"({"cmd":103,"trid":1})"_s;
    const QByteArray whole = wire(receipt);
    const QString half = QString::fromLatin1(whole.left(whole.size() / 2));
    rig.nsl.sendRaw(whole.left(whole.size() / 2));
    QTest::qWait(20);
    rig.nsl.abortClient();
    QVERIFY(QTest::qWaitFor([&] { return !rig.engine->isconnected(); }));
    QTest::qWait(20);
    QCOMPARE(rig.rec.count(u"Disconnected"_s), 1);
    // A half frame that Qt had read before the reset may come as the last line; it must be the
    // bytes that were sent, never anything else.
    const QStringList received = rig.rec.startingWith(u"<<"_s);
    QVERIFY(received.size() == 1 || received.size() == 2);
    if (received.size() == 2)
        QVERIFY2(half.startsWith(received[1].mid(2)), qPrintable(received[1]));

    // The next link starts afresh: its first frame arrives whole.
    rig.rec.clear();
    QVERIFY(rig.connectUp(key, key.isEmpty() ? QByteArray() : kKey));
    rig.nsl.sendFrame(receipt);
    QVERIFY(QTest::qWaitFor([&] { return rig.rec.count(u"<"_s + receipt) == 1; }));
    QCOMPARE(rig.rec.startingWith(u"<<"_s).size(), 1);
    if (key.isEmpty())
        QCOMPARE(rig.rec.startingWith(u"<<"_s).first(), u"<<"_s + receipt);
    QCOMPARE(rig.exceptions(), 0);
    QVERIFY(rig.engine->isconnected());
}

// The NSL keeps talking but stops reading. The kernel's buffers fill, the socket keeps the
// rest, and from then on neither polls nor rows are handed over: nothing piles up in the
// program, and no row is stamped sent that the socket did not take. Once the NSL reads again,
// every stamped row arrives exactly once and the rest follow.
void TestFaults::nslThatStopsReadingHoldsBackPollsAndRows() {
    EngineRig rig;
    QVERIFY(rig.connectUp());
    rig.nsl.pauseReading();

    // Rows of 256 KiB each, sent scan by scan, until the socket holds bytes back.
    const QString big(256 * 1024, u'x');
    int composed = 0;
    while (rig.engine->ws().bAllSent() && composed < 200) {
        rig.engine->compose(entriesWithOriginal(big));
        ++composed;
        rig.engine->scanOutbox();
        QTest::qWait(2);
    }
    QVERIFY2(!rig.engine->ws().bAllSent(), "the link never backed up");
    const int sentBefore = int(rig.sentRows().size());
    const int pollsBefore = rig.polls();
    QVERIFY(sentBefore >= 1);

    // More rows, scans and poll periods: nothing more is handed over. The NSL's answers
    // keep the link alive meanwhile.
    for (int i = 0; i < 5; ++i) {
        rig.engine->compose(entriesWithOriginal(big));
        ++composed;
        rig.clock.advance(3100);
        const qsizetype answered = rig.rec.startingWith(u"< quit <"_s).size();
        rig.nsl.sendPollAnswer();
        QVERIFY(QTest::qWaitFor([&] { return rig.rec.startingWith(u"< quit <"_s).size() > answered; }));
        rig.tick();
        rig.engine->scanOutbox();
        QVERIFY(!rig.engine->ws().bAllSent());
    }
    QCOMPARE(int(rig.sentRows().size()), sentBefore);
    QCOMPARE(rig.polls(), pollsBefore);
    QVERIFY(rig.engine->processtimerActive());
    const QList<double> stamps = rig.sentStamps();
    QCOMPARE(stamps.size(), composed);
    for (int i = 0; i < composed; ++i)
        QCOMPARE(stamps[i] != 0, i < sentBefore);

    // The NSL reads again: every stamped row arrives once and whole, then the rest are sent.
    rig.nsl.resumeReading();
    QVERIFY(rig.nsl.waitForCmd(102, sentBefore, 20000));
    QVERIFY(QTest::qWaitFor([&] { return rig.engine->ws().bAllSent(); }, 20000));
    while (rig.nsl.count(102) < composed) {
        const int got = rig.nsl.count(102);
        rig.engine->scanOutbox();
        QVERIFY(rig.nsl.waitForCmd(102, got + 1, 20000));
        QVERIFY(QTest::qWaitFor([&] { return rig.engine->ws().bAllSent(); }, 20000));
    }
    const QList<test::NslFrame> frames = rig.nsl.framesWithCmd(102);
    QCOMPARE(frames.size(), composed);
    for (int i = 0; i < composed; ++i) {
        QCOMPARE(frames[i].trid, qint64(i + 1));
        QCOMPARE(frames[i].bytes.size(), rig.rec.startingWith(uR"(>{"cmd":102)"_s)[i].size() - 1);
    }
    for (double s : rig.sentStamps())
        QVERIFY(s != 0);
    QCOMPARE(rig.exceptions(), 0);
}

// Bytes without an ETX beyond the line limit are dropped as they come: the program never
// holds more than the limit of them, the damaged rest of that frame is one piece, and the
// frames after it arrive whole.
void TestFaults::floodWithoutEtxStaysWithinTheLineLimit_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("floodBytes");
    QTest::newRow("plain, just over the limit") << QString() << 100001;
    QTest::newRow("plain, 2 MB") << QString() << 2'000'000;
    QTest::newRow("keyed, 2 MB") << kKeyText << 2'000'000;
}

void TestFaults::floodWithoutEtxStaysWithinTheLineLimit() {
    QFETCH(QString, key);
    QFETCH(int, floodBytes);
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp(key, key.isEmpty() ? QByteArray() : kKey));
    rig.stopTimers();

    const QByteArray flood(floodBytes, 'A');
    for (qsizetype at = 0; at < flood.size(); at += 65536) {
        rig.nsl.sendRaw(flood.mid(at, 65536));
        QTest::qWait(1);
    }
    rig.nsl.sendRaw(QByteArrayLiteral("\x03"));
    const QStringList frames = {uR"({"cmd":103,"trid":5})"_s, uR"({"cmd":101})"_s};
    for (const QString& f : frames)
        rig.nsl.sendFrame(f);
    QVERIFY(QTest::qWaitFor(
        [&] { return rig.queue().size() >= 2 && rig.queue().mid(rig.queue().size() - 2) == frames; }, 20000));

    // Before them at most one damaged piece: the flood's last bytes, never the whole flood
    // once it passed the limit in more than one read.
    const QStringList received = rig.rec.startingWith(u"<<"_s);
    QVERIFY(received.size() == 3 || received.size() == 2);
    if (received.size() == 3) {
        const QString damaged = received.first().mid(2);
        QCOMPARE(damaged, QString(damaged.size(), u'A'));
        if (floodBytes > 1'000'000)
            QVERIFY(damaged.size() < floodBytes);
    }
    if (key.isEmpty()) {
        QCOMPARE(rig.queue().size(), received.size());
        QCOMPARE(rig.exceptions(), 0);
    } else {
        // The damaged piece is no cipher text: reported, and nothing of it is queued.
        QCOMPARE(rig.queue(), frames);
        QCOMPARE(rig.exceptions(), int(received.size()) - 2);
    }
    QVERIFY(rig.engine->isconnected());
}

// Thousands of frames in one go, many times what the socket reads ahead, are queued whole and in
// order and handled one per tick; an NSL that closes right behind them loses none of them.
void TestFaults::floodOfFramesDrainsOnePerTick_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("padding"); // characters added to each frame
    QTest::addColumn<bool>("nslCloses");
    QTest::newRow("1000 short frames") << 1000 << 0 << false;
    QTest::newRow("3000 frames of 300 bytes") << 3000 << 270 << false;
    QTest::newRow("300 frames of 300 bytes, then the NSL closes") << 300 << 270 << true;
}

void TestFaults::floodOfFramesDrainsOnePerTick() {
    QFETCH(int, frames);
    QFETCH(int, padding);
    QFETCH(bool, nslCloses);
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp());
    const int n = frames;
    rig.stopTimers();
    const QString pad = padding > 0 ? QString(uR"(,"p":")"_s + QString(padding, u'p') + u'"') : QString();
    const auto text = [&](int i) -> QString {
        return uR"({"cmd":101,"n":)"_s + QString::number(i) + pad + u'}';
    };
    QByteArray burst;
    QStringList sent;
    for (int i = 0; i < n; ++i) {
        sent.append(u"<<"_s + text(i));
        burst += cp1252::encode(text(i)) + '\x03';
    }
    rig.nsl.sendRaw(burst);
    if (nslCloses)
        rig.nsl.closeClient();
    QVERIFY(QTest::qWaitFor([&] { return rig.queue().size() >= n; }, 20000));
    QCOMPARE(rig.queue().size(), n);
    QVERIFY(rig.rec.startingWith(u"<<"_s) == sent); // 3000 lines: compared without printing them
    if (nslCloses) {
        QVERIFY(QTest::qWaitFor([&] { return !rig.engine->isconnected(); }));
        QCOMPARE(rig.rec.lines.last(), u"Disconnected"_s);
        QCOMPARE(rig.rec.count(u"Disconnected"_s), 1);
        QCOMPARE(rig.queue().size(), n);
        return;
    }

    rig.rec.clear();
    for (int i = 0; i < n; ++i) {
        rig.tick();
        QCOMPARE(rig.queue().size(), n - i - 1);
    }
    const QStringList handled = rig.rec.startingWith(u"< quit <"_s);
    QCOMPARE(handled.size(), n);
    for (int i = 0; i < n; i += 111)
        QCOMPARE(handled[i], u"< quit <"_s + text(i));
    rig.tick();
    QCOMPARE(rig.rec.startingWith(u"<"_s).size(), n);
}

// NUL and the bytes 0x80..0xFF travel as they are: the plain link reads them in its code page,
// the keyed link gives the decrypted bytes one character each.
void TestFaults::nulAndHighBytesPassUnchanged_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("payload");
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        if (b != 0x03 && b != '}' && b != '"')
            all += char(b);
    }
    const QByteArray nuls = QByteArray("{\"cmd\":101,\"x\":\"") + QByteArray(5, '\0') + "\"}";
    const QByteArray high = "{\"cmd\":103,\"trid\":2,\"x\":\"" + all + "\"}";
    QTest::newRow("plain NUL") << QString() << nuls;
    QTest::newRow("plain all bytes") << QString() << high;
    QTest::newRow("plain only NUL") << QString() << QByteArray(7, '\0');
    QTest::newRow("keyed NUL") << kKeyText << nuls;
    QTest::newRow("keyed all bytes") << kKeyText << high;
    QTest::newRow("keyed only NUL") << kKeyText << QByteArray(7, '\0');
}

void TestFaults::nulAndHighBytesPassUnchanged() {
    QFETCH(QString, key);
    QFETCH(QByteArray, payload);
    EngineRig rig{EngineRig::Store::None};
    QVERIFY(rig.connectUp(key, key.isEmpty() ? QByteArray() : kKey));
    rig.stopTimers();
    rig.nsl.sendRaw((key.isEmpty() ? payload : FakeNsl::encrypt(kKey, payload)) + '\x03');
    QVERIFY(QTest::qWaitFor([&] { return !rig.queue().isEmpty(); }));
    const QString expected = key.isEmpty() ? cp1252::decode(payload) : QString::fromLatin1(payload);
    QCOMPARE(rig.queue(), QStringList{expected});
    QCOMPARE(rig.exceptions(), 0);
    rig.tick();
    QCOMPARE(rig.queue().size(), 0);
    QVERIFY(rig.engine->isconnected());
}

// The disk refuses the stamp of a row that went out: the failure reaches the failure report
// once from the running send timer, the timers go on, the row is held as sent (never sent
// again) and its stamp lands once the disk takes writes again; no other row changes.
void TestFaults::refusedStampIsReportedRetriedAndNeverSentTwice() {
    EngineRig rig;
    rig.engine->compose(MessageEntries{});
    RawDb disk(rig.engine->outbox()->filePath(), false);
    QCOMPARE(disk.refuse(u"UPDATE OF SentoNSL"_s), QString());

    QVERIFY(rig.connectUp());
    // The real send timer takes the row (about a second after the link came up).
    QVERIFY(rig.nsl.waitForCmd(102, 1, 5000));
    QVERIFY(QTest::qWaitFor([&] { return !rig.rec.failures.isEmpty(); }));
    QVERIFY2(rig.rec.failures.first().contains(u"database or disk is full"_s),
             qPrintable(rig.rec.failures.first()));
    QVERIFY(rig.engine->sendtimerActive());
    QVERIFY(rig.engine->processtimerActive());
    QCOMPARE(rig.sentStamps(), QList<double>{0.0});
    QCOMPARE(rig.engine->outbox()->rowByTrid(1)->IStatus, std::nullopt);
    QVERIFY(!rig.engine->sending());

    // Scans meanwhile do not send it again.
    rig.engine->scanOutbox();
    QCOMPARE(rig.engine->stampsPending(), 1);

    // The disk takes writes again: the retry stamps the row, and it is never sent again.
    QCOMPARE(disk.allow(), QString());
    QVERIFY(QTest::qWaitFor([&] { return rig.sentStamps().first() != 0; }));
    QCOMPARE(rig.engine->outbox()->rowByTrid(1)->IStatus, 7);
    rig.engine->scanOutbox();
    QTest::qWait(20);
    QCOMPARE(rig.nsl.count(102), 1);
    QCOMPARE(rig.rec.failures.size(), 1);
}

// The disk refuses to record a receipt: the running processing tick reports it, keeps
// running, and the row keeps every value it had; an acknowledgement after it is recorded.
void TestFaults::refusedReceiptIsReportedAndTimersGoOn() {
    EngineRig rig;
    rig.engine->compose(MessageEntries{});
    QVERIFY(rig.connectUp());
    rig.engine->scanOutbox();
    QVERIFY(rig.nsl.waitForCmd(102, 1));
    const OutboxRow sent = *rig.engine->outbox()->rowByTrid(1);
    QVERIFY(sent.SentoNSL);

    RawDb disk(rig.engine->outbox()->filePath(), false);
    QCOMPARE(disk.refuse(u"UPDATE OF AnkunftNSL"_s), QString());
    rig.nsl.sendReceipt(1);
    QVERIFY(QTest::qWaitFor([&] { return !rig.rec.failures.isEmpty(); }));
    QVERIFY2(rig.rec.failures.first().contains(u"database or disk is full"_s),
             qPrintable(rig.rec.failures.first()));
    QVERIFY(rig.engine->processtimerActive());
    QVERIFY(rig.engine->sendtimerActive());
    const OutboxRow after = *rig.engine->outbox()->rowByTrid(1);
    QVERIFY2(after == sent, qPrintable(toString(after)));

    rig.nsl.sendAcknowledgement(1, u"2024-05-06T07:08:09.123Z"_s);
    QVERIFY(QTest::qWaitFor(
        [&] { return rig.rec.count(u"Asnychrone Quittung 1 von der NSL empfangen"_s) == 1; }));
    const OutboxRow acked = *rig.engine->outbox()->rowByTrid(1);
    QVERIFY(acked.QuitbyNSL);
    QCOMPARE(acked.SentoNSL, sent.SentoNSL);
    QCOMPARE(acked.AnkunftNSL, std::nullopt);
    QCOMPARE(rig.rec.failures.size(), 1);
}

// The disk refuses a new row: composition logs it, the rows stored before are untouched, and
// the next composition after the disk recovers is stored and sent.
void TestFaults::refusedCompositionIsLoggedAndLosesNothing() {
    EngineRig rig;
    rig.engine->compose(MessageEntries{});
    QVERIFY(rig.connectUp());
    rig.engine->scanOutbox();
    QVERIFY(rig.nsl.waitForCmd(102, 1));

    RawDb disk(rig.engine->outbox()->filePath(), false);
    QCOMPARE(disk.refuse(u"INSERT"_s), QString());
    rig.engine->compose(MessageEntries{});
    const QStringList refused = rig.rec.startingWith(u"Bereitstellungsfehler "_s);
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().contains(u"database or disk is full"_s), qPrintable(refused.first()));
    QCOMPARE(rig.engine->outbox()->rowCount(), qint64(1));
    rig.engine->scanOutbox();
    QTest::qWait(20);
    QCOMPARE(rig.nsl.count(102), 1);

    QCOMPARE(disk.allow(), QString());
    rig.engine->compose(MessageEntries{});
    QCOMPARE(rig.engine->outbox()->rowCount(), qint64(2));
    rig.engine->scanOutbox();
    QVERIFY(rig.nsl.waitForCmd(102, 2));
    // The refused composition used up its transport id, as a failed composition does.
    QCOMPARE(rig.nsl.framesWithCmd(102).last().trid, qint64(3));
    QVERIFY(rig.rec.failures.isEmpty());
}

// Another program holds the outbox's write lock during a run: every write the engine tries
// fails after a short wait, is reported once and retried; nothing stored is lost, sent twice
// or stamped wrongly, and the run goes on normally once the lock is gone.
void TestFaults::lockedStoreDuringARunLosesNothing() {
    EngineRig rig;
    rig.engine->compose(MessageEntries{});
    QVERIFY(rig.connectUp());

    RawDb disk(rig.engine->outbox()->filePath(), false);
    QCOMPARE(disk.exec(u"BEGIN IMMEDIATE"_s), QString());
    rig.engine->compose(MessageEntries{});
    QCOMPARE(rig.rec.startingWith(u"Bereitstellungsfehler "_s).size(), 1);
    // The scan reads the row and sends it, but cannot stamp it yet.
    rig.engine->scanOutbox();
    QVERIFY(!rig.engine->sending());
    QVERIFY(rig.nsl.waitForCmd(102, 1));
    QCOMPARE(rig.rec.failures.size(), 1);
    QCOMPARE(rig.sentStamps(), (QList<double>{0.0, -1.0}));
    QCOMPARE(disk.exec(u"COMMIT"_s), QString());

    QVERIFY(QTest::qWaitFor([&] { return rig.sentStamps().first() != 0; }));
    rig.engine->scanOutbox();
    QTest::qWait(20);
    QCOMPARE(rig.nsl.count(102), 1);
    rig.engine->compose(MessageEntries{});
    QCOMPARE(rig.engine->outbox()->rowCount(), qint64(2));
}

// Also built to run on the EpollDispatcher, where the link's socket reads its descriptor itself.
VELTRA_TEST_MAIN_ON_DISPATCHER(TestFaults)
#include "test_faults.moc"
