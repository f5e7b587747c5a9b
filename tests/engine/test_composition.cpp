// Composition of outbox rows from the operator's entries, checked against what the outbox file
// really holds, and the cmd 102 message built from a row.

#include "Composition.h"
#include "ManualClock.h"
#include "Outbox.h"
#include "RawDb.h"

#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

// Lets an OutboxRow travel in a QVariant, which the test data table needs for its "row" column.
Q_DECLARE_METATYPE(veltra::OutboxRow)

using namespace Qt::StringLiterals;
using veltra::cmd102FromRow;
using veltra::composeRow;
using veltra::MessageEntries;
using veltra::Outbox;
using veltra::OutboxRow;
using veltra::TDateTime;
using veltra::test::RawDb;

namespace {

// A clock that moves on by one millisecond at every reading, so that separate readings differ.
class SteppingClock final : public veltra::Clock {
public:
    // The counter goes up before the time is formed, so the first reading is start plus 1 ms and
    // the third start plus 3 ms. A TDateTime counts in days, hence the division.
    TDateTime now() const override {
        ++readings;
        return start + readings / veltra::kMsecsPerDay;
    }
    // Does not advance the counter, so only calls of now() are counted as readings.
    qint64 monotonicMs() const override { return readings; }
    TDateTime start = veltra::encodeDateTime(2024, 5, 6, 12, 0, 0);
    mutable int readings = 0;
};

// A fresh outbox in a temporary folder with one connection beside it for reading.
struct Store {
    // The folder has to be declared before the outbox: the outbox takes its path on construction
    // and is destroyed first, while the folder still exists.
    QTemporaryDir dir;
    Outbox box{dir.path()};
    Store() {
        box.open();
        box.empty();
    }
    // The stored row of `trid` as a record of variants: NULL stays NULL.
    QSqlRecord stored(qint32 trid) {
        // Reads through a connection of its own and not through the Outbox, whose conversions
        // could hide a NULL. The query is declared after the connection object and so is destroyed
        // before the connection is removed, as Qt requires.
        RawDb raw(box.filePath());
        QSqlQuery q(raw.db());
        q.prepare(u"SELECT * FROM aestable WHERE TRID = ?"_s);
        q.addBindValue(trid);
        // A failed query and a missing row both give an empty record; a caller can tell by
        // isEmpty().
        if (!q.exec() || !q.next())
            return QSqlRecord();
        return q.record();
    }
};

// A null QVariant, used in the table for a column that must hold NULL, as distinct from 0 or empty
// text.
const QVariant kNull;

} // namespace

// Entries become a row through composeRow, the row goes into the outbox file, and cmd102FromRow
// turns a row into the message. The tests check this path at different points: the row as
// composed, the columns as stored, the row as read back, and the message text. messageFromRow
// leaves the file out and feeds rows straight to the last step.
class CompositionTest : public QObject {
    Q_OBJECT

private slots:
    void kindTable_data();
    void kindTable();
    void commonFields();
    void numbersReadAsTheOperatorTypedThem_data();
    void numbersReadAsTheOperatorTypedThem();
    void firstRowWithTheInitialEntriesGoesOutAsInTheExample();
    void longIdIsStoredAndSentCut();
    void messageFromRow_data();
    void messageFromRow();
};

// Each kind appears with both items of the status choice. Kinds 0 to 3 keep the original message
// and the receiver type, while kinds 4 and 5 leave both NULL although the entries are filled.
void CompositionTest::kindTable_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("command");
    QTest::addColumn<QVariant>("statusField"); // NULL: not written
    QTest::addColumn<QVariant>("orig");
    QTest::addColumn<QVariant>("receivertype");
    QTest::addColumn<int>("ste"); // what the message carries for Status

    const QVariant dummy = u"dummy"_s;
    const QVariant eight = 8;
    QTest::newRow("0 Routine, item 0") << 0 << 0 << 6 << kNull << dummy << eight << 0;
    QTest::newRow("0 Routine, item 1") << 0 << 1 << 6 << kNull << dummy << eight << 0;
    // For this kind the item selects the command: item 0 gives 3 and item 1 gives 2. For the other
    // kinds the command does not depend on the item.
    QTest::newRow("1 Verbindungsmeldung, item 0") << 1 << 0 << 3 << kNull << dummy << eight << 0;
    QTest::newRow("1 Verbindungsmeldung, item 1") << 1 << 1 << 2 << kNull << dummy << eight << 0;
    // The item is turned round when it becomes the status: item 0 is stored as 1 and item 1 as 0.
    // Kind 4 does the same; the other kinds leave Status NULL.
    QTest::newRow("2 Zustandsaenderung, item 0") << 2 << 0 << 0 << QVariant(1) << dummy << eight << 1;
    QTest::newRow("2 Zustandsaenderung, item 1") << 2 << 1 << 0 << QVariant(0) << dummy << eight << 0;
    QTest::newRow("3 Ereignismeldung, item 0") << 3 << 0 << 0 << kNull << dummy << eight << 0;
    QTest::newRow("3 Ereignismeldung, item 1") << 3 << 1 << 0 << kNull << dummy << eight << 0;
    QTest::newRow("4 Erzeuge Zustandsaenderung, item 0")
        << 4 << 0 << 20 << QVariant(1) << kNull << kNull << 1;
    QTest::newRow("4 Erzeuge Zustandsaenderung, item 1")
        << 4 << 1 << 20 << QVariant(0) << kNull << kNull << 0;
    QTest::newRow("5 Erzeuge Ereignismeldung, item 0") << 5 << 0 << 30 << kNull << kNull << kNull << 0;
    QTest::newRow("5 Erzeuge Ereignismeldung, item 1") << 5 << 1 << 30 << kNull << kNull << kNull << 0;
}

void CompositionTest::kindTable() {
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(int, command);
    QFETCH(QVariant, statusField);
    QFETCH(QVariant, orig);
    QFETCH(QVariant, receivertype);
    QFETCH(int, ste);

    // Entries in every field, also those the window would empty: the kind alone decides.
    MessageEntries e;
    e.messageType = static_cast<veltra::MessageKind>(kind);
    e.status = status;
    e.originalmeldung = u"dummy"_s;
    e.recType = u"8"_s;

    Store store;
    veltra::test::ManualClock clock;
    store.box.append(composeRow(e, 1, clock));
    // Made once from the entries and stamped for the new row (a load run's way): the same row.
    OutboxRow twoSteps = veltra::rowFromEntries(e);
    veltra::stampNewRow(twoSteps, 1, clock);
    QCOMPARE(toString(twoSteps), toString(composeRow(e, 1, clock)));
    const QSqlRecord rec = store.stored(1);
    QVERIFY(!rec.isEmpty());

    QCOMPARE(rec.value(u"Command"_s), QVariant(qlonglong(command)));
    auto same = [](const QVariant& stored, const QVariant& expected) {
        if (expected.isNull())
            return stored.isNull();
        return !stored.isNull() && stored.toString() == expected.toString();
    };
    QVERIFY2(same(rec.value(u"Status"_s), statusField), qPrintable(rec.value(u"Status"_s).toString()));
    QVERIFY2(same(rec.value(u"Orig"_s), orig), qPrintable(rec.value(u"Orig"_s).toString()));
    QVERIFY2(same(rec.value(u"Receivertype"_s), receivertype),
             qPrintable(rec.value(u"Receivertype"_s).toString()));

    // A field that the kind leaves NULL goes out as 0 or empty text.
    const std::optional<OutboxRow> back = store.box.rowByTrid(1);
    QVERIFY(back);
    const veltra::Tminijson json = cmd102FromRow(*back);
    QCOMPARE(json.getinteger(u"aes"_s), command);
    QCOMPARE(json.getinteger(u"ste"_s), ste);
    QCOMPARE(json.getstring(u"orig"_s), orig.toString());
    QCOMPARE(json.getinteger(u"rec"_s), receivertype.toInt());
}

void CompositionTest::commonFields() {
    MessageEntries e;
    e.messageType = veltra::MessageKind::MakeEvent;
    e.id = u" 5078 "_s; // texts are taken whole, blanks and all
    e.event = u" Einbruch "_s;
    e.origEvent = u"Original-Ereignis"_s;
    e.weg = u"3"_s;
    e.line = u"4"_s;
    e.pid = u"1001"_s;
    e.eid = u"1002"_s;
    e.epid = u"1003"_s;
    e.mid = u"1004"_s;

    Store store;
    SteppingClock clock;
    store.box.append(composeRow(e, 42, clock));
    QCOMPARE(clock.readings, 3);
    // In two steps (a load run's way): the same row, the same three readings.
    SteppingClock again;
    OutboxRow twoSteps = veltra::rowFromEntries(e);
    veltra::stampNewRow(twoSteps, 42, again);
    QCOMPARE(again.readings, 3);
    QCOMPARE(toString(twoSteps), toString(composeRow(e, 42, SteppingClock{})));

    const std::optional<OutboxRow> row = store.box.rowByTrid(42);
    QVERIFY(row);
    OutboxRow expected;
    expected.rowid = 1;
    expected.Command = 30;
    expected.TRID = 42;
    expected.Enstehungszeit = clock.start + 1 / veltra::kMsecsPerDay;
    expected.AnkunftAES = clock.start + 2 / veltra::kMsecsPerDay;
    expected.Created = clock.start + 3 / veltra::kMsecsPerDay;
    expected.OID = 4711;
    expected.Custom = u" 5078 "_s;
    expected.Event = u" Einbruch "_s;
    expected.OriginalEvent = u"Original-Ereignis"_s;
    expected.Wegnum = 3;
    expected.Modul = 0;
    expected.Grund = 4;
    expected.PID = 1001;
    expected.EID = 1002;
    expected.EPID = 1003;
    expected.MID = 1004;
    QCOMPARE(toString(*row), toString(expected));
}

// Text that cannot be read as a number, or that does not fit, becomes 0 and not an error. `line`
// is read as a 32-bit number and `pid` as a 64-bit one, so each column has its own limits.
void CompositionTest::numbersReadAsTheOperatorTypedThem_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<int>("grund");
    QTest::addColumn<qint64>("pidValue");

    QTest::newRow("defaults") << u"2"_s << u"6755403736086333"_s << 2 << qint64(6755403736086333);
    QTest::newRow("empty") << u""_s << u""_s << 0 << qint64(0);
    // Blanks, tabs and line ends around a number are ignored, but a blank inside it, as in "1 2"
    // in the next row, makes it unreadable.
    QTest::newRow("blanks around") << u" 12 "_s << u"\t7\n"_s << 12 << qint64(7);
    QTest::newRow("unreadable") << u"12a"_s << u"1 2"_s << 0 << qint64(0);
    // Both prefixes mean base 16, so "$10" and "0x10" each give 16.
    QTest::newRow("hexadecimal") << u"$10"_s << u"0x10"_s << 16 << qint64(16);
    QTest::newRow("largest") << u"2147483647"_s << u"9223372036854775807"_s << 2147483647
                             << (std::numeric_limits<qint64>::max)();
    // Each value is one above the largest of its type. The result is 0, neither wrapped round to a
    // negative number nor held at the limit.
    QTest::newRow("out of range") << u"2147483648"_s << u"9223372036854775808"_s << 0 << qint64(0);
    QTest::newRow("negative") << u"-1"_s << u"-1"_s << -1 << qint64(-1);
}

void CompositionTest::numbersReadAsTheOperatorTypedThem() {
    QFETCH(QString, line);
    QFETCH(QString, pid);
    QFETCH(int, grund);
    QFETCH(qint64, pidValue);

    MessageEntries e;
    e.line = line;
    e.pid = pid;
    veltra::test::ManualClock clock;
    const OutboxRow row = composeRow(e, 1, clock);
    // The expected value is wrapped in an optional, so a field left NULL fails even where 0 is
    // expected.
    QCOMPARE(row.Grund, std::optional<qint32>(grund));
    QCOMPARE(row.PID, std::optional<qint64>(pidValue));
}

void CompositionTest::firstRowWithTheInitialEntriesGoesOutAsInTheExample() {
    // The window opens on "Erzeuge Zustandsänderung" with "Status" item 0 and empties
    // "Originalmeldung" and "Empfängertyp" for that kind: the defaults of MessageEntries.
    Store store;
    veltra::test::ManualClock clock;
    store.box.append(composeRow(MessageEntries{}, 1, clock));

    QList<QString> sent;
    // The row has just been appended and not marked as sent, so it must be visited. The list
    // comparison also fails if a second row turns up.
    store.box.forEachUnsent([&](const OutboxRow& row) { sent << cmd102FromRow(row).tostring(); });
    // Item 0 of the status gives "ste":1, and the kind gives "aes":20. The kind leaves Orig and
    // Receivertype NULL, which go out as "" and 0.
    QCOMPARE(sent,
             QList<QString>{
                 u"{\"cmd\":102,\"trid\":1,\"aes\":20,\"rec\":0,\"cust\":\"5078\",\"wnum\":1,\"wname\":\"\","
                 u"\"med\":0,\"orig\":\"\",\"rtx\":false,\"txt\":\"\",\"evx\":\"Einbruch\",\"evo\":\"\","
                 u"\"dev\":0,\"lne\":2,\"ste\":1,\"pid\":6755403736086333,\"epid\":6755403736085352,"
                 u"\"eid\":6755403736079287,\"mid\":6755403736141676,\"add\":\"\"}"_s});
}

// Each text is one that exceeds its column: 25 characters are cut to 20, 50 to 40 and 130 to 120.
// The cut keeps the beginning and raises no error.
void CompositionTest::longIdIsStoredAndSentCut() {
    MessageEntries e;
    e.id = u"1234567890abcdefghijKLMNO"_s; // 25 characters
    e.event = QString(50, u'E');
    e.origEvent = QString(130, u'O');
    Store store;
    veltra::test::ManualClock clock;
    store.box.append(composeRow(e, 1, clock));

    const QSqlRecord rec = store.stored(1);
    QCOMPARE(rec.value(u"Custom"_s).toString(), u"1234567890abcdefghij"_s);
    QCOMPARE(rec.value(u"Event"_s).toString(), QString(40, u'E'));
    QCOMPARE(rec.value(u"OriginalEvent"_s).toString(), QString(120, u'O'));
    // The message is built from the row as read back from the file, so it carries the same cut
    // texts as the stored record.
    const veltra::Tminijson json = cmd102FromRow(*store.box.rowByTrid(1));
    QCOMPARE(json.getstring(u"cust"_s), u"1234567890abcdefghij"_s);
    QCOMPARE(json.getstring(u"evx"_s), QString(40, u'E'));
}

void CompositionTest::messageFromRow_data() {
    QTest::addColumn<OutboxRow>("row");
    QTest::addColumn<QString>("json");

    QTest::newRow("every field NULL")
        << OutboxRow{}
        << u"{\"cmd\":102,\"trid\":0,\"aes\":0,\"rec\":0,\"cust\":\"\",\"wnum\":0,\"wname\":\"\",\"med\":0,"
           u"\"orig\":\"\",\"rtx\":false,\"txt\":\"\",\"evx\":\"\",\"evo\":\"\",\"dev\":0,\"lne\":0,\"ste\":"
           u"0,"
           u"\"pid\":0,\"epid\":0,\"eid\":0,\"mid\":0,\"add\":\"\"}"_s;

    // Each member from its own field: distinct values show any mix-up.
    OutboxRow r;
    r.TRID = 1;
    r.Command = 2;
    r.Receivertype = 3;
    r.Custom = u"cust"_s;
    r.Wegnum = 4;
    r.Wegname = u"wname"_s;
    r.Medium = 5;
    r.Orig = u"orig"_s;
    r.Retransmit = true;
    r.Meldungstext = u"txt"_s;
    r.Event = u"evx"_s;
    r.OriginalEvent = u"evo"_s;
    r.Modul = 6;
    r.Grund = 7;
    r.Status = 8;
    r.PID = 9000000000;
    r.EPID = 10000000000;
    r.EID = 11000000000;
    r.MID = -12000000000;
    r.Zusatzdaten = u"add"_s;
    r.OID = 4711; // fields outside the catalogue stay out of the message
    r.SentoNSL = 45000.5;
    r.Prozess = u"Prozess"_s;
    QTest::newRow("every member set")
        << r
        << u"{\"cmd\":102,\"trid\":1,\"aes\":2,\"rec\":3,\"cust\":\"cust\",\"wnum\":4,\"wname\":\"wname\","
           u"\"med\":5,"
           u"\"orig\":\"orig\",\"rtx\":true,\"txt\":\"txt\",\"evx\":\"evx\",\"evo\":\"evo\",\"dev\":6,"
           u"\"lne\":7,"
           u"\"ste\":8,\"pid\":9000000000,\"epid\":10000000000,\"eid\":11000000000,\"mid\":-12000000000,"
           u"\"add\":\"add\"}"_s;

    // Quotes in a text are masked as in any record, other characters go as they are, and the
    // numbers reach the ends of their ranges.
    OutboxRow edges;
    edges.TRID = std::numeric_limits<qint32>::max();
    edges.Command = std::numeric_limits<qint32>::min();
    edges.Custom = u"a\"b\"\"c"_s;
    edges.Meldungstext = u"Grüße, € {x:1}"_s;
    edges.Wegname = QString();
    edges.Retransmit = false;
    edges.PID = std::numeric_limits<qint64>::max();
    edges.MID = std::numeric_limits<qint64>::min();
    QTest::newRow("quotes, other characters, ends of the ranges")
        << edges
        << u"{\"cmd\":102,\"trid\":2147483647,\"aes\":-2147483648,\"rec\":0,\"cust\":"
           u"\"a\u007fb\u007f\u007fc\","
           u"\"wnum\":0,\"wname\":\"\",\"med\":0,\"orig\":\"\",\"rtx\":false,\"txt\":\"Grüße, € {x:1}\","
           u"\"evx\":\"\",\"evo\":\"\",\"dev\":0,\"lne\":0,\"ste\":0,\"pid\":9223372036854775807,\"epid\":0,"
           u"\"eid\":0,\"mid\":-9223372036854775808,\"add\":\"\"}"_s;
}

void CompositionTest::messageFromRow() {
    QFETCH(OutboxRow, row);
    QFETCH(QString, json);
    // The whole text is compared, so the order of the members and the way numbers and booleans are
    // written count as well as the values.
    QCOMPARE(cmd102FromRow(row).tostring(), json);
}

QTEST_GUILESS_MAIN(CompositionTest)
#include "test_composition.moc"
