// Outbox rows on their way to the NSL and back: the engine composes rows into a real outbox file,
// scans them out over a real socket to the fake NSL, and records the NSL's receipts and
// acknowledgements. The clock is a ManualClock; waits happen only at the socket boundary.

#include "Composition.h"
#include "EngineRecorder.h"
#include "FakeNsl.h"
#include "LinkEngine.h"
#include "ManualClock.h"
#include "Outbox.h"
#include "WaitFor.h"
#include "outbox_rawdb.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using veltra::test::EngineRecorder;
using veltra::test::FakeNsl;
using veltra::test::ManualClock;
using veltra::testing::RawDb;

namespace {

// The same 16 bytes as kKeyText below. The fake NSL takes them raw through setKey, the engine
// takes them as hex text, so a change to one needs the same change to the other or the encrypted
// case no longer matches.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QString kKeyText = u"000102030405060708090A0B0C0D0E0F"_s;

// The first row after a start with the window's initial entries, as it goes out.
const QString kFirstRowJson =
    u"{\"cmd\":102,\"trid\":1,\"aes\":20,\"rec\":0,\"cust\":\"5078\",\"wnum\":1,\"wname\":\"\",\"med\":0,"
    u"\"orig\":\"\",\"rtx\":false,\"txt\":\"\",\"evx\":\"Einbruch\",\"evo\":\"\",\"dev\":0,\"lne\":2,\"ste\":"
    u"1,"
    u"\"pid\":6755403736086333,\"epid\":6755403736085352,\"eid\":6755403736079287,\"mid\":6755403736141676,"
    u"\"add\":\"\"}"_s;

// The id comes back as "cust" in the row's JSON and as column Custom in aestable, so a test can
// tell its rows apart at the NSL and aim a trigger at one of them. The other entries keep their
// defaults.
MessageEntries entriesWithId(const QString& id) {
    MessageEntries e;
    e.id = id;
    return e;
}

// An engine with its outbox in a temporary folder, its clock and recorder, and the NSL.
struct Rig {
    // Declaration order matters: members are destroyed in reverse, so the recorder goes before the
    // engine it refers to, and the engine before the NSL, the clock it was given and the folder
    // that holds its outbox.
    QTemporaryDir dir;
    ManualClock clock;
    FakeNsl nsl;
    std::unique_ptr<LinkEngine> engine = std::make_unique<LinkEngine>(clock);
    EngineRecorder rec{*engine};

    Rig() { engine->FormCreate(dir.path()); }

    // Usable once FormCreate has run, which the constructor sees to.
    Outbox& outbox() { return *engine->outbox(); }

    // An empty key gives the plain link. True means the engine reports the link and the NSL has
    // seen a cmd 100 text; the second wait is skipped when the first one times out.
    bool connectUp(const QString& key = QString()) {
        engine->btnConnectClick(key, u"127.0.0.1"_s, nsl.portText());
        return test::waitFor([this] { return engine->isconnected(); }) && nsl.waitForCmd(100, 1);
    }

    // Stops the engine's own timers while the link stays up (the NSL stays silent past the
    // timeout), so that from here on the test alone decides when a scan or a tick runs.
    void holdTimers() {
        // The clock has to move before the tick, because the tick measures the NSL's silence
        // against it. Stamps made afterwards carry the advanced time, so tests read clock.now()
        // again instead of keeping an earlier value.
        clock.advance(7000);
        engine->processtimerTimer();
    }

    // Runs the timer's handler as a plain call: its effects are there when it returns, and an
    // exception from the store reaches the caller, which storeFailureInATickLosesNothing relies
    // on.
    void scan() { engine->sendtimerTimer(); }

    // Waits for the next text from the NSL and hands it to one processing tick.
    bool handleNext() {
        if (!test::waitFor([this] { return !engine->receivequeue().isEmpty(); }))
            return false;
        // Reached only with a text in the queue, so a false result means that nothing arrived in
        // time and no tick was run.
        engine->processtimerTimer();
        return true;
    }

    // The cmd 102 texts the engine put on the link, in order.
    QStringList sentRows() const {
        // Taken from the engine's own record, so the text is plain JSON on an encrypted link too,
        // and a row listed here need not have reached the NSL. Use tridsAtNsl for arrival.
        QStringList out;
        for (const QString& json : rec.sentJson()) {
            // The comma closes the number, so a command such as 1020 would not match.
            if (json.startsWith(u"{\"cmd\":102,"_s))
                out << json;
        }
        return out;
    }

    // Repeats are kept, in the order of arrival: a row sent twice shows up twice.
    QList<qint32> tridsAtNsl() const {
        QList<qint32> out;
        for (const test::NslFrame& f : nsl.framesWithCmd(102))
            out << qint32(f.trid);
        return out;
    }

    // A missing row comes back as a default OutboxRow with its stamps unset, so a check that a
    // stamp is absent does not by itself prove that the row exists.
    OutboxRow row(qint32 trid) { return outbox().rowByTrid(trid).value_or(OutboxRow{}); }
};

} // namespace

class TransmissionTest : public QObject {
    Q_OBJECT

private slots:
    void rowsComposedOfflineGoOutInOrderWithTheFirstScan();
    void rowComposedWhileUpGoesWithTheNextScan_data();
    void rowComposedWhileUpGoesWithTheNextScan();
    void failedSendIsRetriedByTheNextScan();
    void receipt_data();
    void receipt();
    void acknowledgement_data();
    void acknowledgement();
    void receiptBeforeSendingAndAgainOverwrites();
    void refusedRowLogsBereitstellungsfehlerAndLeavesATridGap();
    void storeFailureInATickLosesNothing();
    void secondInstanceIsRefusedAtStart();
    void restartEmptiesTheOutboxAndTridStartsAtOne();
};

void TransmissionTest::rowsComposedOfflineGoOutInOrderWithTheFirstScan() {
    Rig r;
    for (const QString& id : {u"A"_s, u"B"_s, u"C"_s})
        r.engine->btnSendClick(entriesWithId(id));
    r.scan(); // no link: nothing goes
    QVERIFY(r.sentRows().isEmpty());
    QVERIFY(r.connectUp());

    // The engine's own send timer runs the first scan.
    QVERIFY(r.nsl.waitForCmd(102, 3));
    // Transport ids follow the order of composing: A got 1, B got 2 and C got 3, and the scan
    // keeps that order.
    QCOMPARE(r.tridsAtNsl(), (QList<qint32>{1, 2, 3}));
    QStringList custs;
    for (const test::NslFrame& f : r.nsl.framesWithCmd(102))
        custs << Tminijson(f.text).getstring(u"cust"_s);
    QCOMPARE(custs, (QStringList{u"A"_s, u"B"_s, u"C"_s}));
    for (qint32 trid : {1, 2, 3}) {
        const OutboxRow row = r.row(trid);
        // Exact equality works because the manual clock stands still unless a test advances it,
        // and nothing has advanced it here.
        QCOMPARE(row.SentoNSL, std::optional<TDateTime>(r.clock.now()));
        QCOMPARE(row.IStatus, std::optional<qint32>(7));
    }
    QVERIFY(!r.engine->sending());

    // Stamped rows are never sent again.
    const int before = int(r.sentRows().size());
    // The engine records a row as it sends it, so comparing the count right after the scan is
    // enough and no wait on the socket is needed.
    r.scan();
    QCOMPARE(int(r.sentRows().size()), before);
    QVERIFY(r.rec.failures.isEmpty());
}

void TransmissionTest::rowComposedWhileUpGoesWithTheNextScan_data() {
    QTest::addColumn<QString>("keyText");
    QTest::newRow("plain") << QString();
    QTest::newRow("encrypted") << kKeyText;
}

void TransmissionTest::rowComposedWhileUpGoesWithTheNextScan() {
    QFETCH(QString, keyText);
    Rig r;
    // The NSL needs its key before the link comes up, since connectUp already waits for a text it
    // has to recognise as cmd 100.
    if (!keyText.isEmpty())
        r.nsl.setKey(kKey);
    QVERIFY(r.connectUp(keyText));
    // Without this the engine's own send timer could send the new row before the checks that
    // composing alone sends nothing.
    r.holdTimers();

    r.engine->btnSendClick(MessageEntries{});
    QVERIFY(r.sentRows().isEmpty()); // composing sends nothing
    QVERIFY(!r.row(1).SentoNSL);

    r.scan();
    QCOMPARE(r.sentRows(), QStringList{kFirstRowJson});
    QVERIFY(r.nsl.waitForCmd(102, 1));
    const test::NslFrame frame = r.nsl.framesWithCmd(102).first();
    QCOMPARE(frame.error, QString());
    // The NSL's view of the row equals the engine's plain JSON in both cases, so the encrypted
    // case proves the way through encryption and back.
    QCOMPARE(frame.text, kFirstRowJson);
    QCOMPARE(r.row(1).IStatus, std::optional<qint32>(7));
}

void TransmissionTest::failedSendIsRetriedByTheNextScan() {
    Rig r;
    QVERIFY(r.connectUp());
    r.holdTimers();

    // The NSL resets the connection while the engine has not noticed yet: what the engine
    // sends next fails on the socket.
    r.nsl.pauseReading();
    // This row is handed to the socket and counts as sent for the engine, although the NSL has
    // stopped reading.
    r.engine->btnSendClick(entriesWithId(u"first"_s));
    r.scan();
    QCOMPARE(r.sentRows().size(), 1);
    r.nsl.abortClient();
    // No wait may come between the abort and this scan: a turn of the event loop would let the
    // engine notice the reset, and the scan would then find no link instead of a failing send.
    r.engine->btnSendClick(entriesWithId(u"second"_s));
    r.scan();

    QVERIFY2(!r.row(2).SentoNSL, qPrintable(r.rec.lines.join(u'\n')));
    QVERIFY(!r.row(2).IStatus);
    QVERIFY(!r.engine->sending());
    // Waiting runs the event loop, and with it the engine learns of the reset.
    QVERIFY(test::waitFor([&] { return !r.engine->isconnected(); }));

    // The next link's first scan sends it.
    QVERIFY(r.connectUp());
    r.holdTimers();
    r.scan();
    QVERIFY(r.nsl.waitForCmd(102, 1));
    const QList<test::NslFrame> frames = r.nsl.framesWithCmd(102);
    // One frame over both links: row 1 was stamped on the first link and lost in the reset, so it
    // is not sent again, while the unstamped row 2 arrives on connection 2.
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().connection, 2);
    QCOMPARE(frames.first().trid, qint64(2));
    QVERIFY(r.row(2).SentoNSL);
}

void TransmissionTest::receipt_data() {
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("recorded");

    QTest::newRow("present") << u"{\"cmd\":103,\"trid\":1}"_s
                             << u"Empfangsquittung 1 wurde von NSL empfangen"_s << true;
    QTest::newRow("absent") << u"{\"cmd\":103,\"trid\":99}"_s << u"TransportID 99 nicht gefunden"_s << false;
    // A trid that is missing, or quoted as in the next case, reads as 0. Ids start at 1, so 0
    // matches no row and the log line names 0.
    QTest::newRow("no trid") << u"{\"cmd\":103}"_s << u"TransportID 0 nicht gefunden"_s << false;
    QTest::newRow("quoted trid") << u"{\"cmd\":103,\"trid\":\"1\"}"_s << u"TransportID 0 nicht gefunden"_s
                                 << false;
}

void TransmissionTest::receipt() {
    QFETCH(QString, frame);
    QFETCH(QString, line);
    QFETCH(bool, recorded);

    Rig r;
    QVERIFY(r.connectUp());
    r.holdTimers();
    r.engine->btnSendClick(MessageEntries{});
    r.scan();
    // Half a second sets the arrival apart from the send stamp, so a receipt written with the
    // wrong time would show.
    r.clock.advance(500);
    const TDateTime arrival = r.clock.now();
    const OutboxRow before = r.row(1);

    r.nsl.sendFrame(frame);
    QVERIFY(r.handleNext());
    QCOMPARE(r.rec.count(line), 1);

    OutboxRow expected = before;
    if (recorded)
        expected.AnkunftNSL = arrival;
    // Compares the row as text against the snapshot with just AnkunftNSL replaced, so a receipt
    // that also touched another printed column fails here, and so does an unknown trid that
    // changed row 1.
    QCOMPARE(toString(r.row(1)), toString(expected));
    QVERIFY(r.rec.failures.isEmpty());
}

void TransmissionTest::acknowledgement_data() {
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<TDateTime>("quitSent");

    const QString found = u"Asnychrone Quittung 1 von der NSL empfangen"_s;
    // The expected time is built to the whole second, without the .123 that the frame carries.
    QTest::newRow("valid time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"2024-05-06T07:08:09.123Z\"}"_s
                                << found << true << encodeDateTime(2024, 5, 6, 7, 8, 9);
    // A time that is empty, missing or unreadable does not stop the acknowledgement: QuitbyNSL is
    // still set, and QuitSentNSL is stored as 0.0 rather than left unset.
    QTest::newRow("empty time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"\"}"_s << found << true << 0.0;
    QTest::newRow("no time") << u"{\"cmd\":104,\"trid\":1}"_s << found << true << 0.0;
    QTest::newRow("month 13") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"2024-13-06T07:08:09.123Z\"}"_s
                              << found << true << 0.0;
    QTest::newRow("malformed time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"gestern abend\"}"_s << found
                                    << true << 0.0;
    QTest::newRow("absent trid") << u"{\"cmd\":104,\"trid\":99,\"quittime\":\"2024-05-06T07:08:09.123Z\"}"_s
                                 << u"TransportID 99 nicht gefunden"_s << false << 0.0;
}

void TransmissionTest::acknowledgement() {
    QFETCH(QString, frame);
    QFETCH(QString, line);
    QFETCH(bool, recorded);
    QFETCH(TDateTime, quitSent);

    Rig r;
    QVERIFY(r.connectUp());
    r.holdTimers();
    r.engine->btnSendClick(MessageEntries{});
    r.scan();
    r.clock.advance(500);
    const TDateTime arrival = r.clock.now();
    const OutboxRow before = r.row(1);

    r.nsl.sendFrame(frame);
    QVERIFY(r.handleNext());
    QCOMPARE(r.rec.count(line), 1);

    // Without a receipt before it, AnkunftNSL stays as it was.
    OutboxRow expected = before;
    if (recorded) {
        // Two different times: QuitbyNSL is the engine's clock when the text was handled,
        // QuitSentNSL is what the NSL wrote into quittime.
        expected.QuitbyNSL = arrival;
        expected.QuitSentNSL = quitSent;
    }
    QCOMPARE(toString(r.row(1)), toString(expected));
    QVERIFY(r.rec.failures.isEmpty());
}

void TransmissionTest::receiptBeforeSendingAndAgainOverwrites() {
    Rig r;
    QVERIFY(r.connectUp());
    r.holdTimers();
    // Composed but not scanned, so the receipt meets a row that is in the outbox and still unsent.
    r.engine->btnSendClick(MessageEntries{});

    r.nsl.sendReceipt(1);
    QVERIFY(r.handleNext());
    const TDateTime first = r.clock.now();
    QCOMPARE(r.row(1).AnkunftNSL, std::optional<TDateTime>(first));
    QVERIFY(!r.row(1).SentoNSL); // recorded although not sent yet

    r.clock.advance(1000);
    const TDateTime second = r.clock.now();
    r.nsl.sendReceipt(1);
    QVERIFY(r.handleNext());
    // The later receipt wins: AnkunftNSL moves from the first time to the one 1000 ms after it.
    QCOMPARE(r.row(1).AnkunftNSL, std::optional<TDateTime>(second));
    QCOMPARE(r.rec.count(u"Empfangsquittung 1 wurde von NSL empfangen"_s), 2);

    // The acknowledgement and the sending keep the receipt's time.
    r.clock.advance(1000);
    r.nsl.sendAcknowledgement(1, u"2024-05-06T07:08:09.000Z"_s);
    QVERIFY(r.handleNext());
    r.scan();
    const OutboxRow row = r.row(1);
    QCOMPARE(row.AnkunftNSL, std::optional<TDateTime>(second));
    // The acknowledgement and the scan ran without a clock step between them, so both stamps equal
    // the present time, 1000 ms after the receipt's.
    QCOMPARE(row.QuitbyNSL, std::optional<TDateTime>(r.clock.now()));
    QCOMPARE(row.SentoNSL, std::optional<TDateTime>(r.clock.now()));
    QCOMPARE(row.IStatus, std::optional<qint32>(7));
}

void TransmissionTest::refusedRowLogsBereitstellungsfehlerAndLeavesATridGap() {
    Rig r;
    RawDb raw(r.outbox().filePath());
    // The trigger makes SQLite itself refuse one chosen value, through a second connection to the
    // same file. RAISE(ABORT) undoes the insert, and an empty string from exec means success.
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE INSERT ON aestable WHEN NEW.Custom = 'bad' "
                      u"BEGIN SELECT RAISE(ABORT, 'value refused'); END"_s),
             QString());

    r.engine->btnSendClick(entriesWithId(u"good"_s));
    r.engine->btnSendClick(entriesWithId(u"bad"_s));
    r.engine->btnSendClick(entriesWithId(u"good"_s));

    const QStringList errors = r.rec.startingWith(u"Bereitstellungsfehler "_s);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(u"Bereitstellungsfehler value refused"_s), qPrintable(errors.first()));
    QCOMPARE(r.rec.lines, errors); // a successful composition logs nothing
    // The counter moves on for the refused row too: the three compositions take 1, 2 and 3, and 2
    // stays unused in the table.
    QCOMPARE(r.engine->trid(), 3);
    QCOMPARE(raw.column(u"SELECT TRID FROM aestable ORDER BY rowid"_s), (QVariantList{1, 3}));
    // A refused value is reported as a log line, not as a failure.
    QVERIFY(r.rec.failures.isEmpty());
}

void TransmissionTest::storeFailureInATickLosesNothing() {
    Rig r;
    QVERIFY(r.connectUp());
    r.holdTimers();
    r.engine->btnSendClick(entriesWithId(u"first"_s));
    r.engine->btnSendClick(entriesWithId(u"second"_s));

    RawDb raw(r.outbox().filePath());
    // Installed after both rows are composed. It blocks updates alone, which covers the send stamp
    // as well as the receipt's time.
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE UPDATE ON aestable "
                      u"BEGIN SELECT RAISE(ABORT, 'disk full'); END"_s),
             QString());

    // Stamping fails: the scan ends with the error, `sending` is back to false, and the row
    // keeps reading unsent.
    QVERIFY_THROWS_EXCEPTION(EOutboxError, r.scan());
    QVERIFY(!r.engine->sending());
    // The row goes out before it is stamped, and the error ends the scan there, so the second row
    // has not been tried.
    QCOMPARE(r.sentRows().size(), 1);
    QVERIFY(!r.row(1).SentoNSL);

    // A receipt whose recording fails ends the tick with the error; the row is unchanged.
    r.nsl.sendReceipt(1);
    // The parts of handleNext are spelled out here because the tick itself has to stand inside the
    // macro that expects the exception.
    QVERIFY(test::waitFor([&] { return !r.engine->receivequeue().isEmpty(); }));
    QVERIFY_THROWS_EXCEPTION(EOutboxError, r.engine->processtimerTimer());
    QVERIFY(!r.row(1).AnkunftNSL);

    // Once the store takes values again, the next scan sends both rows.
    QCOMPARE(raw.exec(u"DROP TRIGGER refuse"_s), QString());
    r.scan();
    QVERIFY(r.nsl.waitForCmd(102, 3));
    // Row 1 arrives twice: once from the scan whose stamp failed, and once from this scan, which
    // still reads it as unsent. Row 2 follows for the first time.
    QCOMPARE(r.tridsAtNsl(), (QList<qint32>{1, 1, 2}));
    QVERIFY(r.row(1).SentoNSL);
    QVERIFY(r.row(2).SentoNSL);
    QCOMPARE(r.outbox().rowCount(), qint64(2));
}

void TransmissionTest::secondInstanceIsRefusedAtStart() {
    Rig first;
    first.engine->btnSendClick(MessageEntries{});
    first.engine->btnSendClick(MessageEntries{});

    ManualClock clock;
    LinkEngine second(clock);
    try {
        second.FormCreate(first.dir.path());
        // Reached only if FormCreate did not throw.
        QFAIL("a second engine on the same outbox must be refused");
    } catch (const EOutboxError& e) {
        // The holder is this very process, so the lock also keeps apart two engines within one
        // program. The space after the process id makes the prefix match the whole number and not
        // just its first digits.
        QVERIFY2(e.message().startsWith(
                     u"the outbox aesinternal.db is in use by another instance: the lock file "_s +
                     first.outbox().lockFilePath() + u" is held by process "_s +
                     QString::number(QCoreApplication::applicationPid()) + u' '),
                 qPrintable(e.message()));
    }
    // A start empties the outbox, so the refusal has to come before that step: the first engine's
    // two rows are still there, and it can go on composing.
    QCOMPARE(first.outbox().rowCount(), qint64(2));
    first.engine->btnSendClick(MessageEntries{});
    QCOMPARE(first.outbox().rowCount(), qint64(3));
}

void TransmissionTest::restartEmptiesTheOutboxAndTridStartsAtOne() {
    QTemporaryDir dir;
    ManualClock clock;
    {
        // The inner block destroys this engine before the next one starts. Were it still alive,
        // the second FormCreate on the same folder would be refused.
        LinkEngine engine(clock);
        engine.FormCreate(dir.path());
        engine.btnSendClick(MessageEntries{});
        engine.btnSendClick(MessageEntries{});
        QCOMPARE(engine.outbox()->rowCount(), qint64(2));
    }
    LinkEngine engine(clock);
    engine.FormCreate(dir.path());
    QCOMPARE(engine.outbox()->rowCount(), qint64(0));
    // The counter holds the last id given out, so 0 here means that the next row gets 1.
    QCOMPARE(engine.trid(), 0);
    engine.btnSendClick(MessageEntries{});
    const std::optional<OutboxRow> row = engine.outbox()->rowByTrid(1);
    QVERIFY(row);
    // SQLite's own row number starts again at 1 as well, although two rows were in the table
    // before the restart.
    QCOMPARE(row->rowid, qint64(1));
    QCOMPARE(engine.outbox()->rowCount(), qint64(1));
}

QTEST_GUILESS_MAIN(TransmissionTest)
#include "transmission_test.moc"
