// Outbox rows on their way to the NSL and back: the engine composes rows into a real outbox file,
// scans them out over a real socket to the fake NSL, and records the NSL's receipts and
// acknowledgements. The clock is a ManualClock; waits happen only at the socket boundary.

#include "Base64.h"
#include "CodePage.h"
#include "Composition.h"
#include "EngineRig.h"
#include "RawDb.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::test;

namespace {

// The same 16 bytes twice: raw for the fake NSL, as hex text for the engine. Change both together,
// or the encrypted cases can no longer match.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QString kKeyText = u"000102030405060708090A0B0C0D0E0F"_s;

// The first row after a start with the window's initial entries, as it goes out.
const QString kFirstRowJson =
    u"{\"cmd\":102,\"trid\":1,\"aes\":20,\"rec\":0,\"cust\":\"5078\",\"wnum\":1,\"wname\":\"\",\"med\":0,"
    u"\"orig\":\"\",\"rtx\":false,\"txt\":\"\",\"evx\":\"Einbruch\",\"evo\":\"\",\"dev\":0,\"lne\":2,\"ste\":"
    u"1,"
    u"\"pid\":6755403736086333,\"epid\":6755403736085352,\"eid\":6755403736079287,\"mid\":6755403736141676,"
    u"\"add\":\"\"}"_s;

// The id gives a row a recognisable value: it goes out as "cust" in the JSON and is stored in the
// column Custom, which the trigger in refusedRowLogsBereitstellungsfehlerAndLeavesATridGap tests.
MessageEntries entriesWithId(const QString& id) {
    MessageEntries e;
    e.id = id;
    return e;
}

} // namespace

class TransmissionTest : public QObject {
    Q_OBJECT

private slots:
    void rowsComposedOfflineGoOutInOrderWithTheFirstScan();
    void rowComposedWhileUpGoesWithTheNextScan_data();
    void rowComposedWhileUpGoesWithTheNextScan();
    void failedSendIsRetriedByTheNextScan();
    void framesOfDifferentLengthsBackToBack_data();
    void framesOfDifferentLengthsBackToBack();
    void rowEventsFromComposeToSent();
    void observerHearsBeforeTheSignals();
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

// Covers rows that wait in the outbox before there is a link. Unlike most tests here it leaves the
// engine's timers running, because the first scan after connecting is part of what it checks.
void TransmissionTest::rowsComposedOfflineGoOutInOrderWithTheFirstScan() {
    EngineRig r;
    for (const QString& id : {u"A"_s, u"B"_s, u"C"_s})
        r.engine->compose(entriesWithId(id));
    r.scan(); // no link: nothing goes
    QVERIFY(r.sentRows().isEmpty());
    QVERIFY(r.connectUp());

    // The engine's own send timer runs the first scan.
    QVERIFY(r.nsl.waitForCmd(102, 3));
    QCOMPARE(r.tridsAtNsl(), (QList<qint32>{1, 2, 3}));
    // The ids alone would not show two rows with swapped contents, so the order is checked on a
    // field that came from the caller as well.
    QStringList custs;
    for (const test::NslFrame& f : r.nsl.framesWithCmd(102))
        custs << Tminijson(f.text).getstring(u"cust"_s);
    QCOMPARE(custs, (QStringList{u"A"_s, u"B"_s, u"C"_s}));
    for (qint32 trid : {1, 2, 3}) {
        const OutboxRow row = r.row(trid);
        // The timer scan runs at an unknown real moment, but this test does not advance the clock,
        // so the stamp can be compared exactly.
        QCOMPARE(row.SentoNSL, std::optional<TDateTime>(r.clock.now()));
        QCOMPARE(row.IStatus, std::optional<qint32>(7));
    }
    QVERIFY(!r.engine->sending());

    // Stamped rows are never sent again.
    const int before = int(r.sentRows().size());
    r.scan();
    QCOMPARE(int(r.sentRows().size()), before);
    QVERIFY(r.rec.failures.isEmpty());
}

// An empty key text selects the unencrypted link; the test sets the key on the fake NSL only when
// there is one.
void TransmissionTest::rowComposedWhileUpGoesWithTheNextScan_data() {
    QTest::addColumn<QString>("keyText");
    QTest::newRow("plain") << QString();
    QTest::newRow("encrypted") << kKeyText;
}

void TransmissionTest::rowComposedWhileUpGoesWithTheNextScan() {
    QFETCH(QString, keyText);
    EngineRig r;
    // Both ends need the key before the first row goes out: the fake NSL takes the bytes here, the
    // engine takes the text through connectUp.
    if (!keyText.isEmpty())
        r.nsl.setKey(kKey);
    QVERIFY(r.connectUp(keyText));
    // With the timers stopped, only the explicit scan below can send. Otherwise a timer scan could
    // slip in before the check that composing sends nothing.
    r.stopTimers();

    r.engine->compose(MessageEntries{});
    QVERIFY(r.sentRows().isEmpty()); // composing sends nothing
    QVERIFY(!r.row(1).SentoNSL);

    r.scan();
    // The row is compared at both ends: first the text listed as sent, then the text the fake NSL
    // read from the frame. A fault in encoding or encryption would show only in the second.
    QCOMPARE(r.sentRows(), QStringList{kFirstRowJson});
    QVERIFY(r.nsl.waitForCmd(102, 1));
    const test::NslFrame frame = r.nsl.framesWithCmd(102).first();
    QCOMPARE(frame.error, QString());
    QCOMPARE(frame.text, kFirstRowJson);
    QCOMPARE(r.row(1).IStatus, std::optional<qint32>(7));
}

void TransmissionTest::framesOfDifferentLengthsBackToBack_data() {
    QTest::addColumn<QString>("keyText");
    QTest::newRow("plain") << QString();
    QTest::newRow("encrypted") << kKeyText;
}

// The engine makes each frame where it made the previous one: a short message after a long one
// must carry nothing of it, and a long one after a short one all of itself.
void TransmissionTest::framesOfDifferentLengthsBackToBack() {
    QFETCH(QString, keyText);
    EngineRig r;
    if (!keyText.isEmpty())
        r.nsl.setKey(kKey);
    QVERIFY(r.connectUp(keyText));
    r.stopTimers();

    // Event messages: their original message is a text of any length.
    const QStringList texts{QString(300, u'L') + u"ende"_s,
                            u"7"_s,
                            u"Zustandsänderung €"_s,
                            QString(),
                            QString(5000, u'X'),
                            u"kurz"_s,
                            QString(90, u'M')};
    // The expected text is kFirstRowJson with the fields an event row changes. The second text,
    // for example, gives "trid":2, "aes":0, "orig":"7" and "ste":0. The texts are inserted as they
    // stand, so a new one must need no JSON escaping and must be representable in code page 1252.
    // If kFirstRowJson is changed so that a search string no longer occurs, replace() silently
    // leaves the text alone and the comparison fails.
    QStringList expected;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        MessageEntries entries;
        entries.messageType = MessageKind::Event;
        entries.originalmeldung = texts[i];
        const qint32 trid = r.engine->compose(entries);
        QCOMPARE(trid, qint32(i + 1));
        QString json = kFirstRowJson;
        json.replace(u"\"trid\":1,\"aes\":20,"_s, u"\"trid\":"_s + QString::number(trid) + u",\"aes\":0,"_s);
        json.replace(u"\"orig\":\"\""_s, u"\"orig\":\""_s + texts[i] + u'"');
        json.replace(u"\"ste\":1,"_s, u"\"ste\":0,"_s);
        expected << json;
        r.scan(); // each row on its own
        // Waiting for the frame before composing the next row keeps one row per scan and per
        // frame, so a long and a short message really follow each other.
        QVERIFY(r.nsl.waitForCmd(102, int(i + 1)));
    }
    QCOMPARE(r.sentRows(), expected);
    const QList<test::NslFrame> frames = r.nsl.framesWithCmd(102);
    QCOMPARE(frames.size(), expected.size());
    for (qsizetype i = 0; i < frames.size(); ++i) {
        QCOMPARE(frames[i].error, QString());
        QCOMPARE(frames[i].text, expected[i]);
        // Lengths are counted in code page 1252 bytes, not UTF-8: the euro sign is one byte here,
        // not three.
        const QByteArray plain = cp1252::encode(expected[i]);
        // The plain frame must match byte for byte. The encrypted one is checked by length, next
        // to its decrypted text above. The padding adds 1 to 16 bytes, so a length that is already
        // a multiple of 16 gets a whole extra block: 300 bytes give (300 / 16 + 1) * 16 = 304, and
        // with the 16 bytes of the IV 320 before Base64. Leftovers of a longer frame would make it
        // too long.
        if (keyText.isEmpty())
            QCOMPARE(frames[i].bytes, plain);
        else // the IV and the padded blocks, nothing more
            QCOMPARE(frames[i].bytes.size(), base64::encodedSize(16 + (plain.size() / 16 + 1) * 16));
    }
    QCOMPARE(r.exceptions(), 0);
}

// A row whose send fails must stay unsent in the store, so that a scan on a later link picks it
// up. The test loses the link between two rows and looks at what each of them does afterwards.
void TransmissionTest::failedSendIsRetriedByTheNextScan() {
    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();

    // The NSL resets the connection while the engine has not noticed yet: what the engine
    // sends next fails on the socket.
    r.nsl.pauseReading();
    r.engine->compose(entriesWithId(u"first"_s));
    r.scan();
    // The first row counts as sent once the socket has taken it, although the paused NSL has not
    // read it. That is why it does not come again on the second link.
    QCOMPARE(r.sentRows().size(), 1);
    r.nsl.abortClient();
    r.engine->compose(entriesWithId(u"second"_s));
    // Put no wait between the abort and this scan. Once the event loop runs, the engine may notice
    // the lost link, and the scan would then find no link instead of failing on the socket.
    r.scan();

    QVERIFY2(!r.row(2).SentoNSL, qPrintable(r.rec.lines.join(u'\n')));
    QVERIFY(!r.row(2).IStatus);
    QVERIFY(!r.engine->sending());
    // The engine has to see the loss before the next connectUp, which would otherwise meet a link
    // that still counts as up.
    QVERIFY(QTest::qWaitFor([&] { return !r.engine->isconnected(); }));

    // The next link's first scan sends it.
    QVERIFY(r.connectUp());
    r.stopTimers();
    r.scan();
    QVERIFY(r.nsl.waitForCmd(102, 1));
    const QList<test::NslFrame> frames = r.nsl.framesWithCmd(102);
    // Only row 2 arrives, and on the second connection: row 1 was lost unread with the first one
    // and is not repeated.
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().connection, 2);
    QCOMPARE(frames.first().trid, qint64(2));
    QVERIFY(r.row(2).SentoNSL);
}

void TransmissionTest::rowEventsFromComposeToSent() {
    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    // Drops what was recorded while connecting, so the event lists below can be compared whole.
    r.rec.clear();

    // Composing returns the new transport id and reports the stored row.
    QCOMPARE(r.engine->compose(MessageEntries{}), 1);
    QCOMPARE(r.engine->compose(MessageEntries{}), 2);
    QCOMPARE(r.rec.events, (QStringList{u"rowStored 1"_s, u"rowStored 2"_s}));

    // The scan reports each row it sent, with the time stamped on it.
    r.clock.advance(1000);
    const TDateTime sentAt = r.clock.now();
    r.scan();
    QCOMPARE(r.rec.events, (QStringList{u"rowStored 1"_s, u"rowStored 2"_s, u"rowSent 1"_s, u"rowSent 2"_s}));
    QCOMPARE(r.rec.sentTimes, (QList<TDateTime>{sentAt, sentAt}));
    QCOMPARE(r.row(1).SentoNSL, std::optional<TDateTime>(sentAt));

    // A row the store refuses gives 0 and no event, only the log line.
    EngineRig noStore{EngineRig::Store::None};
    QCOMPARE(noStore.engine->compose(MessageEntries{}), 0);
    QVERIFY(noStore.rec.events.isEmpty());
    QCOMPARE(noStore.rec.startingWith(u"Bereitstellungsfehler "_s).size(), 1);
}

namespace {

// Writes what it hears into the rig's list of events, beside what the signals bring.
struct ListObserver final : LinkEngine::MessageObserver {
    QStringList* events = nullptr;
    std::unique_ptr<LinkEngine>* destroyAtSent = nullptr; // the engine, destroyed in rowSent
    void rowSent(qint32 trid, TDateTime) override {
        events->append(u"observer rowSent "_s + QString::number(trid));
        if (destroyAtSent != nullptr)
            destroyAtSent->reset();
    }
    void receiptHandled(qint32 trid, bool found, TDateTime, const QString& text) override {
        events->append(u"observer receiptHandled %1 %2 %3"_s.arg(trid).arg(found).arg(text));
    }
    void acknowledgementHandled(qint32 trid, TDateTime, bool found, TDateTime, const QString& text) override {
        events->append(u"observer acknowledgementHandled %1 %2 %3"_s.arg(trid).arg(found).arg(text));
    }
    void pollSent() override { events->append(u"observer pollSent"_s); }
    void pollAnswered(qint64 roundTripMs) override {
        events->append(u"observer pollAnswered "_s + QString::number(roundTripMs));
    }
};

} // namespace

// The message observer (a load run's way to hear its engines) hears each event of a message just
// before the signal of it, with the same values; one that destroys the engine in its call ends
// the event there, its signal included.
void TransmissionTest::observerHearsBeforeTheSignals() {
    EngineRig r;
    ListObserver observer;
    observer.events = &r.rec.events;
    r.engine->setMessageObserver(&observer);
    QVERIFY(r.connectUp());
    QCOMPARE(r.rec.events.mid(0, 2), (QStringList{u"observer pollSent"_s, u"pollSent"_s}));
    r.rec.clear();
    r.clock.advance(250);
    r.nsl.sendPollAnswer();
    QVERIFY(r.handleNext());
    QCOMPARE(r.engine->compose(MessageEntries{}), 1);
    r.scan();
    QVERIFY(r.nsl.waitForCmd(102, 1));
    r.nsl.sendFrame(u"{\"cmd\":103,\"trid\":1}"_s);
    QVERIFY(r.handleNext());
    r.nsl.sendFrame(u"{\"cmd\":104,\"trid\":2}"_s);
    QVERIFY(r.handleNext());
    QCOMPARE(
        r.rec.events,
        (QStringList{u"textReceived"_s, u"observer pollAnswered 250"_s, u"pollAnswered"_s, u"rowStored 1"_s,
                     u"observer rowSent 1"_s, u"rowSent 1"_s, u"textReceived"_s,
                     u"observer receiptHandled 1 1 {\"cmd\":103,\"trid\":1}"_s, u"receiptHandled 1 found"_s,
                     u"textReceived"_s, u"observer acknowledgementHandled 2 0 {\"cmd\":104,\"trid\":2}"_s,
                     u"acknowledgementHandled 2 missing"_s}));

    // Destroyed by the observer as it hears the row sent: no signal, nothing touched after.
    r.rec.clear();
    observer.destroyAtSent = &r.engine;
    QCOMPARE(r.engine->compose(MessageEntries{}), 2);
    r.scan();
    QVERIFY(!r.engine);
    QCOMPARE(r.rec.events, (QStringList{u"rowStored 2"_s, u"observer rowSent 2"_s}));
}

// Each case gives the frame, the log line, whether row 1 is changed, and the event. A missing id
// is handled as 0, and so is a quoted one: "1" as a JSON string is not taken as the number 1, so
// row 1 stays untouched although it exists.
void TransmissionTest::receipt_data() {
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("event");

    QTest::newRow("present") << u"{\"cmd\":103,\"trid\":1}"_s
                             << u"Empfangsquittung 1 wurde von NSL empfangen"_s << true
                             << u"receiptHandled 1 found"_s;
    QTest::newRow("absent") << u"{\"cmd\":103,\"trid\":99}"_s << u"TransportID 99 nicht gefunden"_s << false
                            << u"receiptHandled 99 missing"_s;
    QTest::newRow("no trid") << u"{\"cmd\":103}"_s << u"TransportID 0 nicht gefunden"_s << false
                             << u"receiptHandled 0 missing"_s;
    QTest::newRow("quoted trid") << u"{\"cmd\":103,\"trid\":\"1\"}"_s << u"TransportID 0 nicht gefunden"_s
                                 << false << u"receiptHandled 0 missing"_s;
}

// Row 1 is composed and sent first, so it exists in each case, and the cases differ only in the
// frame the NSL sends back.
void TransmissionTest::receipt() {
    QFETCH(QString, frame);
    QFETCH(QString, line);
    QFETCH(bool, recorded);
    QFETCH(QString, event);

    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    r.engine->compose(MessageEntries{});
    r.scan();
    // The arrival must differ from the time of sending, or a receipt recorded with the wrong time
    // would go unnoticed.
    r.clock.advance(500);
    const TDateTime arrival = r.clock.now();
    const OutboxRow before = r.row(1);
    r.rec.clear();
    // The recorder's event strings hold only the id and the result; the spy is there for the
    // signal's fourth argument, the frame text.
    QSignalSpy handled(r.engine.get(), &LinkEngine::receiptHandled);

    r.nsl.sendFrame(frame);
    QVERIFY(r.handleNext());
    QCOMPARE(r.rec.count(line), 1);
    // The typed events: the text as received, then its handling, which carries the text too.
    QCOMPARE(r.rec.events, (QStringList{u"textReceived"_s, event}));
    QCOMPARE(r.rec.texts, QStringList{frame});
    QCOMPARE(r.rec.noteTimes, QList<TDateTime>{arrival});
    QCOMPARE(handled.size(), 1);
    QCOMPARE(handled.at(0).at(3).toString(), frame);

    // The expectation is the row as it was plus the one change, so a receipt that alters another
    // column shown in the row's text fails too. For an unknown id nothing may change.
    OutboxRow expected = before;
    if (recorded)
        expected.AnkunftNSL = arrival;
    QCOMPARE(toString(r.row(1)), toString(expected));
    QVERIFY(r.rec.failures.isEmpty());
}

void TransmissionTest::acknowledgement_data() {
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("recorded");
    // Two times are kept apart: quitSent is what the row must hold, quitRead what the event
    // carries. They differ only for the absent id, where the event still reports the time it read
    // but there is no row to take it.
    QTest::addColumn<TDateTime>("quitSent");
    QTest::addColumn<QString>("event");
    QTest::addColumn<TDateTime>("quitRead"); // the time the event carries

    const QString found = u"Asnychrone Quittung 1 von der NSL empfangen"_s;
    const QString foundEvent = u"acknowledgementHandled 1 found"_s;
    // The fraction .123 is dropped and the hour stays 7: the time is kept as written, without
    // conversion to local time.
    const TDateTime valid = encodeDateTime(2024, 5, 6, 7, 8, 9);
    QTest::newRow("valid time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"2024-05-06T07:08:09.123Z\"}"_s
                                << found << true << valid << foundEvent << valid;
    QTest::newRow("empty time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"\"}"_s << found << true << 0.0
                                << foundEvent << 0.0;
    QTest::newRow("no time") << u"{\"cmd\":104,\"trid\":1}"_s << found << true << 0.0 << foundEvent << 0.0;
    // A time that cannot be read does not spoil the acknowledgement. It is recorded with 0.0 as
    // the NSL's time, just as when the field is empty or missing.
    QTest::newRow("month 13") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"2024-13-06T07:08:09.123Z\"}"_s
                              << found << true << 0.0 << foundEvent << 0.0;
    QTest::newRow("malformed time") << u"{\"cmd\":104,\"trid\":1,\"quittime\":\"gestern abend\"}"_s << found
                                    << true << 0.0 << foundEvent << 0.0;
    QTest::newRow("absent trid") << u"{\"cmd\":104,\"trid\":99,\"quittime\":\"2024-05-06T07:08:09.123Z\"}"_s
                                 << u"TransportID 99 nicht gefunden"_s << false << 0.0
                                 << u"acknowledgementHandled 99 missing"_s << valid;
}

// Follows the same steps as receipt(), but an acknowledgement brings two times: its arrival by the
// engine's clock and the time the NSL put into the frame.
void TransmissionTest::acknowledgement() {
    QFETCH(QString, frame);
    QFETCH(QString, line);
    QFETCH(bool, recorded);
    QFETCH(TDateTime, quitSent);
    QFETCH(QString, event);
    QFETCH(TDateTime, quitRead);

    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    r.engine->compose(MessageEntries{});
    r.scan();
    r.clock.advance(500);
    const TDateTime arrival = r.clock.now();
    const OutboxRow before = r.row(1);
    r.rec.clear();
    QSignalSpy handled(r.engine.get(), &LinkEngine::acknowledgementHandled);

    r.nsl.sendFrame(frame);
    QVERIFY(r.handleNext());
    QCOMPARE(r.rec.count(line), 1);
    QCOMPARE(r.rec.events, (QStringList{u"textReceived"_s, event}));
    QCOMPARE(r.rec.quittimes, QList<TDateTime>{quitRead});
    QCOMPARE(r.rec.noteTimes, QList<TDateTime>{arrival});
    QCOMPARE(handled.size(), 1);
    QCOMPARE(handled.at(0).at(4).toString(), frame);

    // Without a receipt before it, AnkunftNSL stays as it was.
    OutboxRow expected = before;
    // QuitbyNSL takes the local arrival time, QuitSentNSL the time from the frame. With an
    // unreadable time the second becomes 0.0 while the first is still set.
    if (recorded) {
        expected.QuitbyNSL = arrival;
        expected.QuitSentNSL = quitSent;
    }
    QCOMPARE(toString(r.row(1)), toString(expected));
    QVERIFY(r.rec.failures.isEmpty());
}

// Recording goes by transport id alone and does not ask whether the row was sent or already has a
// receipt. A later receipt replaces the time of the earlier one.
void TransmissionTest::receiptBeforeSendingAndAgainOverwrites() {
    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    r.engine->compose(MessageEntries{});

    r.nsl.sendReceipt(1);
    QVERIFY(r.handleNext());
    const TDateTime first = r.clock.now();
    QCOMPARE(r.row(1).AnkunftNSL, std::optional<TDateTime>(first));
    QVERIFY(!r.row(1).SentoNSL); // recorded although not sent yet

    // Without this step both receipts would carry the same time and the overwriting could not be
    // seen.
    r.clock.advance(1000);
    const TDateTime second = r.clock.now();
    r.nsl.sendReceipt(1);
    QVERIFY(r.handleNext());
    QCOMPARE(r.row(1).AnkunftNSL, std::optional<TDateTime>(second));
    QCOMPARE(r.rec.count(u"Empfangsquittung 1 wurde von NSL empfangen"_s), 2);

    // The acknowledgement and the sending keep the receipt's time.
    r.clock.advance(1000);
    r.nsl.sendAcknowledgement(1, u"2024-05-06T07:08:09.000Z"_s);
    QVERIFY(r.handleNext());
    r.scan();
    const OutboxRow row = r.row(1);
    QCOMPARE(row.AnkunftNSL, std::optional<TDateTime>(second));
    // The acknowledgement and the scan ran without a clock step between them, so both columns
    // equal the present time, while AnkunftNSL stays one step behind.
    QCOMPARE(row.QuitbyNSL, std::optional<TDateTime>(r.clock.now()));
    QCOMPARE(row.SentoNSL, std::optional<TDateTime>(r.clock.now()));
    QCOMPARE(row.IStatus, std::optional<qint32>(7));
}

// A refused insert must cost only its own row. Its transport id is used up and not given to the
// next row.
void TransmissionTest::refusedRowLogsBereitstellungsfehlerAndLeavesATridGap() {
    EngineRig r;
    RawDb raw(r.outbox().filePath());
    // A trigger belongs to the database file, so one created through this second connection also
    // acts on the engine's inserts. It has to be created after the engine's start, which empties
    // the outbox. ABORT undoes the one insert, and its message turns up in the log line below.
    // exec() yields an empty string on success.
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE INSERT ON aestable WHEN NEW.Custom = 'bad' "
                      u"BEGIN SELECT RAISE(ABORT, 'value refused'); END"_s),
             QString());

    r.engine->compose(entriesWithId(u"good"_s));
    r.engine->compose(entriesWithId(u"bad"_s));
    r.engine->compose(entriesWithId(u"good"_s));

    const QStringList errors = r.rec.startingWith(u"Bereitstellungsfehler "_s);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(u"Bereitstellungsfehler value refused"_s), qPrintable(errors.first()));
    QCOMPARE(r.rec.lines, errors); // a successful composition logs nothing
    // The three rows took 1, 2 and 3; the store holds only 1 and 3, as 2 went to the refused row.
    QCOMPARE(r.engine->trid(), 3);
    QCOMPARE(raw.column(u"SELECT TRID FROM aestable ORDER BY rowid"_s), (QVariantList{1, 3}));
    QVERIFY(r.rec.failures.isEmpty());
}

// Walks through a store that can be read but not updated: rows go out, a receipt comes in, and
// neither can be written down. The engine has to keep both in memory and write them later without
// sending a row again.
void TransmissionTest::storeFailureInATickLosesNothing() {
    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    r.engine->compose(entriesWithId(u"first"_s));
    r.engine->compose(entriesWithId(u"second"_s));

    RawDb raw(r.outbox().filePath());
    // Blocks updates only. The two rows are already inserted and can still be read, so the scan
    // finds and sends them and fails only at the stamping.
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE UPDATE ON aestable "
                      u"BEGIN SELECT RAISE(ABORT, 'disk full'); END"_s),
             QString());

    // Stamping fails: the scan reports it once, `sending` is back to false, both rows went out
    // and read unsent in the store, held as sent by the engine until their stamps land.
    r.scanToEnd();
    QCOMPARE(r.rec.failures.size(), 1);
    QVERIFY(!r.engine->sending());
    QVERIFY(r.nsl.waitForCmd(102, 2));
    QVERIFY(!r.row(1).SentoNSL);
    QCOMPARE(r.engine->stampsPending(), 2);

    // A receipt whose recording fails is kept for a retry; the row is unchanged.
    r.nsl.sendReceipt(1);
    // The timers are stopped, so the receipt stays in the queue until processTick() below takes
    // it. Calling that before the frame has arrived would handle nothing.
    QVERIFY(QTest::qWaitFor([&] { return !r.engine->receivequeue().isEmpty(); }));
    r.engine->processTick();
    QVERIFY(!r.row(1).AnkunftNSL);
    QCOMPARE(r.engine->notesPending(), 1);
    // Still one: the failed receipt adds no second report while the store keeps refusing.
    QCOMPARE(r.rec.failures.size(), 1);

    // Once the store takes values again, the retry writes everything; nothing is sent twice.
    QCOMPARE(raw.exec(u"DROP TRIGGER refuse"_s), QString());
    r.clock.advance(1000);
    r.engine->processTick();
    QCOMPARE(r.engine->stampsPending(), 0);
    QCOMPARE(r.engine->notesPending(), 0);
    r.scanToEnd();
    // Gives a row sent twice the time to reach the fake NSL; without the wait the list below could
    // be read too early and miss it.
    QTest::qWait(20);
    QCOMPARE(r.tridsAtNsl(), (QList<qint32>{1, 2}));
    QVERIFY(r.row(1).SentoNSL);
    QVERIFY(r.row(2).SentoNSL);
    QVERIFY(r.row(1).AnkunftNSL);
    QCOMPARE(r.outbox().rowCount(), qint64(2));
}

// Starting an engine empties its outbox, so a second one on the same directory must be turned away
// before it touches the rows of the first.
void TransmissionTest::secondInstanceIsRefusedAtStart() {
    EngineRig first;
    first.engine->compose(MessageEntries{});
    first.engine->compose(MessageEntries{});

    ManualClock clock;
    LinkEngine second(clock);
    // QFAIL is reached only if start() does not throw; another exception type would not be caught
    // here and fails the test as well.
    try {
        second.start(first.dir.path());
        QFAIL("a second engine on the same outbox must be refused");
    } catch (const EOutboxError& e) {
        // Both engines live in this process, so the holder named is the test's own process id.
        // Only the beginning is compared; what follows the id is left open.
        QVERIFY2(e.message().startsWith(
                     u"the outbox aesinternal.db is in use by another instance: the lock file "_s +
                     first.outbox().lockFilePath() + u" is held by process "_s +
                     QString::number(QCoreApplication::applicationPid()) + u' '),
                 qPrintable(e.message()));
    }
    // The refused start has removed nothing, and the first engine can still write.
    QCOMPARE(first.outbox().rowCount(), qint64(2));
    first.engine->compose(MessageEntries{});
    QCOMPARE(first.outbox().rowCount(), qint64(3));
}

void TransmissionTest::restartEmptiesTheOutboxAndTridStartsAtOne() {
    // The directory is made here and not by an EngineRig because it has to outlive the first
    // engine.
    QTemporaryDir dir;
    ManualClock clock;
    {
        // The inner scope destroys this engine before the next one starts. If it were still alive,
        // the second start would be refused, as in secondInstanceIsRefusedAtStart.
        LinkEngine engine(clock);
        engine.start(dir.path());
        engine.compose(MessageEntries{});
        engine.compose(MessageEntries{});
        QCOMPARE(engine.outbox()->rowCount(), qint64(2));
    }
    LinkEngine engine(clock);
    engine.start(dir.path());
    QCOMPARE(engine.outbox()->rowCount(), qint64(0));
    // trid() is the last id given out, so 0 means none yet and the next row gets 1.
    QCOMPARE(engine.trid(), 0);
    engine.compose(MessageEntries{});
    const std::optional<OutboxRow> row = engine.outbox()->rowByTrid(1);
    QVERIFY(row);
    // The row id starts again too, so nothing of the two earlier rows is left in the numbering.
    QCOMPARE(row->rowid, qint64(1));
    QCOMPARE(engine.outbox()->rowCount(), qint64(1));
}

QTEST_GUILESS_MAIN(TransmissionTest)
#include "test_transmission.moc"
