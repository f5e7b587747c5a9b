// The outbox on a real SQLite file: the table's shape, NULLs, cutting of texts, the send scan,
// receipts and acknowledgements, failures of the store, and the guard against a second program.

#include "Outbox.h"
#include "OutboxSql.h"
#include "RawDb.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/fsuid.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using veltra::EOutboxError;
using veltra::Outbox;
using veltra::OutboxRow;
using veltra::test::RawDb;

namespace {

// The columns of aestable in their order with their SQLite types.
const QStringList kColumns = {
    u"TRID INTEGER"_s,        u"Command INTEGER"_s,      u"PRID INTEGER"_s,   u"Prozess TEXT"_s,
    u"Enstehungszeit REAL"_s, u"AnkunftAES REAL"_s,      u"Created REAL"_s,   u"SentoNSL REAL"_s,
    u"AnkunftNSL REAL"_s,     u"QuitbyNSL REAL"_s,       u"Quitby TEXT"_s,    u"OID INTEGER"_s,
    u"PID INTEGER"_s,         u"Ablage INTEGER"_s,       u"Orig TEXT"_s,      u"Event TEXT"_s,
    u"Massnahme TEXT"_s,      u"Wegnum INTEGER"_s,       u"Wegname TEXT"_s,   u"NL INTEGER"_s,
    u"IStatus INTEGER"_s,     u"Receivertype INTEGER"_s, u"Custom TEXT"_s,    u"Medium INTEGER"_s,
    u"Retransmit INTEGER"_s,  u"QuitSentNSL REAL"_s,     u"BeginnAES REAL"_s, u"ENKlasse INTEGER"_s,
    u"Meldungstext TEXT"_s,   u"Modul INTEGER"_s,        u"Grund INTEGER"_s,  u"Status INTEGER"_s,
    u"Zusatzdaten TEXT"_s,    u"OriginalEvent TEXT"_s,   u"EID INTEGER"_s,    u"EPID INTEGER"_s,
    u"MID INTEGER"_s,
};

// The tests that need another shape pass a changed copy of kColumns, so that each differs from the
// real table in one point.
QString tableSql(const QStringList& cols) {
    return u"CREATE TABLE aestable ("_s + cols.join(u", "_s) + u')';
}

// Only three fields are set and the others stay NULL. Several tests rely on the Custom of 5078,
// such as the one that reads the table with the sqlite3 command.
OutboxRow rowWithTrid(qint32 trid) {
    OutboxRow r;
    r.TRID = trid;
    r.Command = 20;
    r.Custom = u"5078"_s;
    return r;
}

// Every field set, with values that tell the fields apart.
OutboxRow fullRow() {
    OutboxRow r;
    r.TRID = 7;
    // The smallest 32-bit value is written as a subtraction because the literal 2147483648 does
    // not fit an int before the minus is applied.
    r.Command = -2147483647 - 1;
    r.PRID = 2147483647;
    r.Prozess = u"Prozess"_s;
    // The fractions of the times are multiples of 1/8, which a double holds exactly, so the values
    // read back can be compared without a tolerance.
    r.Enstehungszeit = 45000.25;
    r.AnkunftAES = 45000.5;
    r.Created = 45000.75;
    r.SentoNSL = 45001.125;
    r.AnkunftNSL = 45001.25;
    r.QuitbyNSL = 45001.375;
    r.Quitby = u"Quitby"_s;
    r.OID = 4711;
    // This id needs more than 32 bits, so a column or variable that is too narrow would change it.
    r.PID = 6755403736086333;
    r.Ablage = 3;
    r.Orig = u"Orig \"quoted\" and 'single'"_s;
    r.Event = u"Einbruch"_s;
    r.Massnahme = u"Massnahme"_s;
    r.Wegnum = 1;
    r.Wegname = u"Weg"_s;
    r.NL = 4;
    r.IStatus = 7;
    r.Receivertype = 8;
    // The spaces at both ends must come back too, as texts are not trimmed.
    r.Custom = u" 5078 "_s;
    r.Medium = 5;
    r.Retransmit = true;
    r.QuitSentNSL = 45001.5;
    r.BeginnAES = 45001.625;
    r.ENKlasse = 6;
    r.Meldungstext = u"Meldungstext \u00e4\u00f6\u00fc\u00df"_s;
    // A zero that is set has to be told apart from an unset field, which is stored as NULL.
    r.Modul = 0;
    r.Grund = -1;
    r.Status = 1;
    r.Zusatzdaten = u"Zusatzdaten"_s;
    r.OriginalEvent = u"Original"_s;
    // The two limits of 64 bits cannot pass through a double unharmed in the case of the largest
    // value. The parentheses around min and max keep macros of these names from expanding.
    r.EID = (std::numeric_limits<qint64>::min)();
    r.EPID = (std::numeric_limits<qint64>::max)();
    r.MID = 6755403736141676;
    return r;
}

// Runs `f` and returns the message of the EOutboxError it raises; a null text when none.
template <typename F> QString outboxError(F&& f) {
    try {
        f();
    } catch (const EOutboxError& e) {
        // A null text means that nothing was raised, so an error without a message is turned into
        // an empty text that is not null. Exceptions of other types pass through to the caller.
        return e.message().isNull() ? u""_s : e.message();
    }
    return QString();
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE leave a function by a plain return, so a helper that uses them has to
// return void.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Every file of a folder and its bytes, to show that a refused open changed nothing.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    // The map is sorted by file name, so two snapshots compare equal whatever order the folder is
    // read in.
    QMap<QString, QByteArray> out;
    // Hidden files count as well, and subfolders are not entered. The files SQLite keeps beside
    // the database and the lock file are therefore part of the comparison.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QFileInfo(path).fileName(), readAll(path));
    }
    return out;
}

// The id of a process that has ended.
qint64 endedProcessId() {
    QProcess gone;
    gone.start(u"true"_s, {});
    if (!gone.waitForStarted(5000))
        return -1;
    // The id has to be taken before the wait, since QProcess gives 0 once the process has
    // finished.
    const qint64 pid = gone.processId();
    // Waiting also collects the ended child; until then its id would still belong to an entry in
    // the process table.
    gone.waitForFinished(5000);
    return pid;
}

// A lock file as this program writes one, but naming process `pid`.
QByteArray lockContentsOf(qint64 pid) {
    // QLockFile writes the file itself, so the lines after the id have the form and the host name
    // a real lock has. The lock and its folder are gone again when the function returns.
    QTemporaryDir tmp;
    const QString path = tmp.filePath(u"x.lock"_s);
    QLockFile mine(path);
    if (!mine.tryLock(0))
        return {};
    const QByteArray contents = readAll(path);
    // Everything from the first newline on is kept and only the id before it is exchanged:
    // "100\nname\nhost\n" becomes "200\nname\nhost\n" for a pid of 200.
    return QByteArray::number(pid) + contents.mid(contents.indexOf('\n'));
}

// Takes away the superuser's exemption from file permissions for this thread, so that a
// read-only folder binds the test as it binds a user; a normal user needs nothing.
class AsPlainUser {
public:
    AsPlainUser() {
        // On Linux a file system id other than 0 takes the superuser's rights over files away from
        // the thread, while the effective id stays 0. That is why the destructor can make the same
        // test and go back.
        if (::geteuid() == 0) {
            ::setfsuid(65534);
            ::setfsgid(65534);
            // setfsuid reports no error and returns the id that was in force before the call. A
            // call with -1 changes nothing, so its result tells whether the first call took
            // effect.
            dropped_ = ::setfsuid(uid_t(-1)) == 65534;
        } else {
            // A normal user is bound by the permissions already, so there is nothing to change or
            // to restore.
            dropped_ = true;
        }
    }
    // The rights have to come back before a test resets permissions or its temporary folder is
    // removed, so the object lives in a block of its own or in an optional.
    ~AsPlainUser() {
        if (::geteuid() == 0) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
    bool bound() const { return dropped_; }

private:
    bool dropped_ = false;
};

} // namespace

// Each slot works in a temporary folder of its own, so no slot needs another to have run before
// it. Where a second view of the file is needed, RawDb or a plain QFile looks at what the outbox
// has really stored.
class OutboxTest : public QObject {
    Q_OBJECT

private slots:
    void createsTheTableInItsShape();
    void storesSetFieldsAndLeavesTheOthersNull();
    void cutsTextsToTheirSizes_data();
    void cutsTextsToTheirSizes();
    void scanVisitsUnsentRowsInAppendOrder();
    void scanSurvivesMarkingRowsWhileItRuns();
    void statementsUseTheIndexes_data();
    void statementsUseTheIndexes();
    void receiptAndAcknowledgementFindTheFirstRowWithTheTrid();
    void markSentOfAMissingRowIsAnError();
    void refusedRowIsNotStored_data();
    void refusedRowIsNotStored();
    void refusedStampLosesNothing();
    void otherShapeIsReportedAndLeftUnchanged_data();
    void otherShapeIsReportedAndLeftUnchanged();
    void notADatabaseIsReportedAndLeftUnchanged();
    void missingFolderIsReported();
    void emptyRemovesTheRowsOfEarlierRuns();
    void secondInstanceIsRefusedAndLosesNothing();
    void staleLockOfAGoneProcessIsTakenOver();
    void lockedFileAtStartIsReported();
    void lockedFileWhileEmptyingIsReportedAndLosesNothing();
    void readOnlyFileIsReported();
    void readersCanLookWhileTheOutboxIsOpen();
    void refusedOpenChangesNothing_data();
    void refusedOpenChangesNothing();
    void lockLeftBehindIsTakenOver_data();
    void lockLeftBehindIsTakenOver();
    void explicitFileIsLockedBesideTheRealFile();
    void inMemoryOutboxesAreSeparateAndLeaveNoFile();
    void operationsOnAClosedOutboxAreErrors();
};

void OutboxTest::createsTheTableInItsShape() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    QCOMPARE(box.filePath(), QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s));
    box.open();
    QVERIFY(box.isOpen());
    QVERIFY(QFile::exists(box.filePath()));

    // This is a second connection to the same file, so it shows what the outbox has put on disk
    // and not what the outbox says of itself.
    RawDb raw(box.filePath());
    QSqlQuery info(raw.db());
    QVERIFY(info.exec(u"PRAGMA table_info(aestable)"_s));
    QStringList cols;
    // In the result of table_info, column 1 is the name and column 2 the declared type, which
    // joined give the form of kColumns, such as "TRID INTEGER".
    while (info.next())
        cols << info.value(1).toString() + u' ' + info.value(2).toString();
    QCOMPARE(cols, kColumns);
    // WAL mode is recorded in the database file, so another connection sees it too.
    QCOMPARE(raw.scalar(u"PRAGMA journal_mode"_s).toString(), u"wal"_s);
    const QVariantList indexes = raw.column(
        u"SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'aestable' ORDER BY name"_s);
    QCOMPARE(indexes, (QVariantList{u"aestable_trid"_s, u"aestable_unsent"_s}));

    // Opening again keeps the table as it is.
    box.close();
    QVERIFY(!box.isOpen());
    // The schema is taken between closing and opening, so that an open() which created or altered
    // anything would make the two lists differ.
    const QStringList before = raw.schema();
    box.open();
    QCOMPARE(raw.schema(), before);
}

void OutboxTest::storesSetFieldsAndLeavesTheOthersNull() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();

    const OutboxRow full = fullRow();
    box.append(full);
    OutboxRow sparse;
    sparse.TRID = 8;
    // False and 0.0 are values that were set, so they must be stored as 0 and not fall together
    // with the unset fields.
    sparse.Retransmit = false;
    sparse.SentoNSL = 0.0;
    box.append(sparse);
    QCOMPARE(box.rowCount(), qint64(2));

    std::optional<OutboxRow> back = box.rowByTrid(7);
    QVERIFY(back);
    OutboxRow expected = full;
    // The caller's row has no rowid; the store gives 1 to the first row of the new table, and the
    // row read back carries it.
    expected.rowid = 1;
    // The rows are compared as text, so a failure prints both of them with their fields.
    QCOMPARE(toString(*back), toString(expected));

    back = box.rowByTrid(8);
    QVERIFY(back);
    expected = sparse;
    expected.rowid = 2;
    QCOMPARE(toString(*back), toString(expected));
    // An id that no row has gives an empty optional and not an error.
    QVERIFY(!box.rowByTrid(9));

    // In the file itself: the unset fields are NULL, the boolean is 0/1, 64-bit ids are whole.
    RawDb raw(box.filePath());
    QSqlQuery q(raw.db());
    QVERIFY(q.exec(u"SELECT * FROM aestable WHERE TRID = 8"_s));
    QVERIFY(q.next());
    const QSqlRecord rec = q.record();
    // The loop goes over the columns the table really has, so each one outside the three set
    // fields is checked for NULL, and a failure names the column.
    for (int i = 0; i < rec.count(); ++i) {
        const QString name = rec.fieldName(i);
        if (name == u"TRID"_s || name == u"Retransmit"_s || name == u"SentoNSL"_s)
            QVERIFY2(!q.value(i).isNull(), qPrintable(name));
        else
            QVERIFY2(q.value(i).isNull(), qPrintable(name));
    }
    // The storage class is asked for along with the value, because SQLite would also keep a text
    // "0" or a real 0.0, which read back much the same.
    QCOMPARE(raw.scalar(u"SELECT typeof(Retransmit) || ':' || Retransmit FROM aestable WHERE TRID = 8"_s)
                 .toString(),
             u"integer:0"_s);
    QCOMPARE(raw.scalar(u"SELECT Retransmit FROM aestable WHERE TRID = 7"_s).toInt(), 1);
    // A double would round this value up to 2 to the power of 63, so the exact match shows that
    // the id stayed an integer on its way.
    QCOMPARE(raw.scalar(u"SELECT EPID FROM aestable WHERE TRID = 7"_s).toLongLong(),
             (std::numeric_limits<qint64>::max)());
    QCOMPARE(raw.scalar(u"SELECT typeof(Created) FROM aestable WHERE TRID = 7"_s).toString(), u"real"_s);
}

void OutboxTest::cutsTextsToTheirSizes_data() {
    QTest::addColumn<QString>("field");
    // The sizes count characters. A text of exactly that size must stay whole and one that is
    // longer loses its end.
    QTest::addColumn<int>("size"); // 0: no limit

    QTest::newRow("Prozess") << u"Prozess"_s << 20;
    QTest::newRow("Quitby") << u"Quitby"_s << 40;
    QTest::newRow("Event") << u"Event"_s << 40;
    QTest::newRow("Massnahme") << u"Massnahme"_s << 40;
    QTest::newRow("Wegname") << u"Wegname"_s << 40;
    QTest::newRow("Custom") << u"Custom"_s << 20;
    QTest::newRow("Meldungstext") << u"Meldungstext"_s << 120;
    QTest::newRow("OriginalEvent") << u"OriginalEvent"_s << 120;
    QTest::newRow("Orig (memo)") << u"Orig"_s << 0;
    QTest::newRow("Zusatzdaten (memo)") << u"Zusatzdaten"_s << 0;
}

void OutboxTest::cutsTextsToTheirSizes() {
    QFETCH(QString, field);
    QFETCH(int, size);

    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();

    // Characters that are not ASCII count as one each; texts are cut, never trimmed.
    const QString pattern = u" \u00c4bcdefghij"_s;
    QString longText;
    // The text is at least 7 characters over the limit. For a size of 20 the loop stops at 33
    // characters, of which the first 20 are expected; with no limit it stops at 5005 and all are
    // expected.
    while (longText.size() < (size ? size + 7 : 5000))
        longText += pattern;
    const QString exact = size ? longText.left(size) : longText;

    OutboxRow r;
    r.TRID = 1;
    // The table of fields is built anew in each call, since its pointers lead into the row that
    // was passed in.
    auto set = [&](OutboxRow& row, const QString& text) {
        const QHash<QString, std::optional<QString>*> fields = {
            {u"Prozess"_s, &row.Prozess},
            {u"Quitby"_s, &row.Quitby},
            {u"Event"_s, &row.Event},
            {u"Massnahme"_s, &row.Massnahme},
            {u"Wegname"_s, &row.Wegname},
            {u"Custom"_s, &row.Custom},
            {u"Meldungstext"_s, &row.Meldungstext},
            {u"OriginalEvent"_s, &row.OriginalEvent},
            {u"Orig"_s, &row.Orig},
            {u"Zusatzdaten"_s, &row.Zusatzdaten},
        };
        *fields.value(field) = text;
    };
    set(r, longText);
    box.append(r);
    // The second row has a text of exactly the allowed size, which guards against a cut that takes
    // one character too many.
    OutboxRow fits;
    fits.TRID = 2;
    set(fits, exact);
    box.append(fits);

    RawDb raw(box.filePath());
    // A column name cannot be bound as a parameter, so it is joined into the statement; it comes
    // from the rows of test data above.
    const QVariantList stored = raw.column(u"SELECT "_s + field + u" FROM aestable ORDER BY rowid"_s);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).toString(), exact);
    QCOMPARE(stored.at(1).toString(), exact);
}

void OutboxTest::scanVisitsUnsentRowsInAppendOrder() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();

    // The order is that of appending, not of the transport ids.
    for (qint32 trid : {5, 3, 9, 4, 6})
        box.append(rowWithTrid(trid));
    // markSent takes the rowid and not the transport id: the second row appended is the one with
    // TRID 3.
    box.markSent(2, 45000.5); // TRID 3
    box.markSent(4, 0.0);     // TRID 4: a SentoNSL of 0 still reads as unsent

    QList<qint32> seen;
    QList<qint64> rowids;
    box.forEachUnsent([&](const OutboxRow& row) {
        seen << row.TRID.value_or(-1);
        rowids << row.rowid;
    });
    // Of 5, 3, 9, 4, 6 only TRID 3 is left out. TRID 4 is still visited although markSent was
    // called for it, because its stamp is 0.
    QCOMPARE(seen, (QList<qint32>{5, 9, 4, 6}));
    QCOMPARE(rowids, (QList<qint64>{1, 3, 4, 5}));

    const std::optional<OutboxRow> sent = box.rowByTrid(3);
    QVERIFY(sent);
    QCOMPARE(sent->SentoNSL, std::optional<double>(45000.5));
    // markSent sets IStatus to 7 together with the stamp.
    QCOMPARE(sent->IStatus, std::optional<qint32>(7));

    // A row stamped sent is never visited again.
    box.forEachUnsent([&](const OutboxRow& row) { box.markSent(row.rowid, 45001.0 + row.rowid); });
    // The pass before this one stamped each row it visited, so a new scan has to find none.
    int visits = 0;
    box.forEachUnsent([&](const OutboxRow&) { ++visits; });
    QCOMPARE(visits, 0);
    // TRID 3 keeps its first stamp; had the last pass visited it, rowid 2 would have given it
    // 45003.0.
    QCOMPARE(box.rowByTrid(3)->SentoNSL, std::optional<double>(45000.5));
}

void OutboxTest::scanSurvivesMarkingRowsWhileItRuns() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();

    // More rows than one read of the scan takes; every other row is stamped while visited.
    const int n = 1000;
    for (int i = 1; i <= n; ++i)
        box.append(rowWithTrid(i));
    QList<qint32> seen;
    box.forEachUnsent([&](const OutboxRow& row) {
        seen << *row.TRID;
        if (*row.TRID % 2 == 0)
            box.markSent(row.rowid, 45000.0);
    });
    // Half of the rows leave the set of unsent rows while the scan is under way. A scan that went
    // on by counting unsent rows would skip some of them, and one that began again would repeat
    // the odd ones.
    QCOMPARE(seen.size(), n);
    for (int i = 0; i < n; ++i)
        QCOMPARE(seen.at(i), i + 1);

    seen.clear();
    box.forEachUnsent([&](const OutboxRow& row) { seen << *row.TRID; });
    // The 500 rows with odd ids are left, from 1 to 999.
    QCOMPARE(seen.size(), n / 2);
    QCOMPARE(seen.first(), 1);
    QCOMPARE(seen.last(), n - 1);
}

void OutboxTest::statementsUseTheIndexes_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("plan"); // a part of the plan that shows the index at work

    // The unsent rows have to be found through their own index, so that a scan need not pass over
    // all rows already sent.
    QTest::newRow("scan") << veltra::outboxsql::scanUnsent() << u"USING INDEX aestable_unsent"_s;
    QTest::newRow("by trid") << veltra::outboxsql::rowByTrid() << u"USING INDEX aestable_trid"_s;
    // A covering index answers the search for the first row with a TRID from the index alone; the
    // table is then needed just for the row to be updated.
    QTest::newRow("receipt") << veltra::outboxsql::receipt() << u"USING COVERING INDEX aestable_trid"_s;
    QTest::newRow("acknowledgement") << veltra::outboxsql::acknowledgement()
                                     << u"USING COVERING INDEX aestable_trid"_s;
    QTest::newRow("mark sent") << veltra::outboxsql::markSent() << u"USING INTEGER PRIMARY KEY"_s;
}

void OutboxTest::statementsUseTheIndexes() {
    QFETCH(QString, sql);
    QFETCH(QString, plan);

    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    // Of the 200 rows, those with rowids 1 to 149 are stamped, so 51 remain unsent and the table
    // holds both kinds.
    for (int i = 1; i <= 200; ++i)
        box.append(rowWithTrid(i));
    box.forEachUnsent([&](const OutboxRow& row) {
        if (row.rowid < 150)
            box.markSent(row.rowid, 45000.0);
    });

    RawDb raw(box.filePath());
    QSqlQuery q(raw.db());
    // EXPLAIN QUERY PLAN makes SQLite describe how it would run the statement without running it,
    // so the updates among them change no row.
    QVERIFY(q.prepare(u"EXPLAIN QUERY PLAN "_s + sql));
    // The statements differ in their number of parameters, so the question marks are counted and
    // each is given the value 1.
    const int params = int(sql.count(u'?'));
    for (int i = 0; i < params; ++i)
        q.bindValue(i, 1);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QStringList lines;
    // Column 3 of a plan's row holds the readable description, such as the use of an index.
    while (q.next())
        lines << q.value(3).toString();
    const QString text = lines.join(u" | "_s);
    QVERIFY2(text.contains(plan), qPrintable(text));
    // Naming the right index is not enough: a statement could still walk the whole table in
    // another step.
    QVERIFY2(!text.contains(u"SCAN aestable"_s), qPrintable(text));
    // A temporary B-tree would mean that SQLite sorts the rows itself, so the order has to come
    // from the index or the rowid.
    QVERIFY2(!text.contains(u"TEMP B-TREE"_s), qPrintable(text));
}

void OutboxTest::receiptAndAcknowledgementFindTheFirstRowWithTheTrid() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.append(rowWithTrid(1));
    box.append(rowWithTrid(2));
    box.append(rowWithTrid(2)); // a second row with the same id is never touched

    // The result tells whether a row was found. An unknown id, such as 99 or 0 below, gives false
    // and changes nothing.
    QVERIFY(box.setReceipt(2, 45000.25));
    // The first time goes to QuitbyNSL and the second to QuitSentNSL.
    QVERIFY(box.setAcknowledgement(2, 45000.5, 45000.125));
    QVERIFY(box.setReceipt(2, 45000.75)); // overwrites the first receipt
    QVERIFY(!box.setReceipt(99, 45001.0));
    QVERIFY(!box.setAcknowledgement(0, 45001.0, 45001.0));
    // The 0.0 is stored as 0 and not as NULL, so row 1 shows 0.000 for QuitSentNSL in the list
    // below.
    QVERIFY(box.setAcknowledgement(1, 45002.0, 0.0)); // no readable time given by the NSL

    RawDb raw(box.filePath());
    QSqlQuery q(raw.db());
    QVERIFY(
        q.exec(u"SELECT TRID, AnkunftNSL, QuitbyNSL, QuitSentNSL, SentoNSL FROM aestable ORDER BY rowid"_s));
    QStringList rows;
    // NULL is written out as a word, so that it cannot be taken for a stored 0.
    auto text = [](const QVariant& v) {
        return v.isNull() ? u"NULL"_s : QString::number(v.toDouble(), 'f', 3);
    };
    while (q.next())
        rows << q.value(0).toString() + u' ' + text(q.value(1)) + u' ' + text(q.value(2)) + u' ' +
                    text(q.value(3)) + u' ' + text(q.value(4));
    // The first row with TRID 2 has the later receipt, 45000.750, beside the times of the
    // acknowledgement, which the second receipt left alone. The other row with TRID 2 is still
    // empty, and SentoNSL is NULL throughout, as neither call marks a row as sent.
    QCOMPARE(rows, (QStringList{
                       u"1 NULL 45002.000 0.000 NULL"_s,
                       u"2 45000.750 45000.500 45000.125 NULL"_s,
                       u"2 NULL NULL NULL NULL"_s,
                   }));
}

void OutboxTest::markSentOfAMissingRowIsAnError() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.append(rowWithTrid(1));
    // Unlike a receipt for an unknown TRID, which returns false, a stamp for a rowid that is not
    // there raises an error that names the row.
    const QString message = outboxError([&] { box.markSent(42, 45000.0); });
    QVERIFY2(message.contains(u"row 42"_s), qPrintable(message));
    QVERIFY(!box.rowByTrid(1)->SentoNSL);
}

void OutboxTest::refusedRowIsNotStored_data() {
    QTest::addColumn<QString>("trigger");
    // The trigger stops the insert either before the row is written or after it; in the second
    // case SQLite has to take a written row back.
    QTest::newRow("refused before storing") << u"BEFORE INSERT"_s;
    QTest::newRow("refused after storing") << u"AFTER INSERT"_s;
}

void OutboxTest::refusedRowIsNotStored() {
    QFETCH(QString, trigger);

    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.append(rowWithTrid(1));

    RawDb raw(box.filePath());
    // The trigger is created through the second connection and stops only rows whose Custom is
    // 'bad', so the rows before and after pass.
    QCOMPARE(
        raw.exec(u"CREATE TRIGGER refuse "_s + trigger +
                 u" ON aestable WHEN NEW.Custom = 'bad' BEGIN SELECT RAISE(ABORT, 'value refused'); END"_s),
        QString());

    OutboxRow bad = rowWithTrid(2);
    bad.Custom = u"bad"_s;
    const QString message = outboxError([&] { box.append(bad); });
    // The text given to RAISE must stand at the start of the error, so that a user sees the cause
    // the store gave.
    QVERIFY2(message.startsWith(u"value refused"_s), qPrintable(message));

    // Nothing of the refused row is stored, and the outbox goes on working.
    box.append(rowWithTrid(3));
    // The second connection sees rows 1 and 3, which shows that append() has committed them and
    // left no transaction open.
    QCOMPARE(raw.column(u"SELECT TRID FROM aestable ORDER BY rowid"_s), (QVariantList{1, 3}));
    QVERIFY(!box.rowByTrid(2));
}

void OutboxTest::refusedStampLosesNothing() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.append(rowWithTrid(1));
    box.append(rowWithTrid(2));

    RawDb raw(box.filePath());
    // Every update of the row with TRID 2 is refused, while the row before it in the scan can be
    // stamped.
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE UPDATE ON aestable WHEN OLD.TRID = 2 "
                      u"BEGIN SELECT RAISE(ABORT, 'disk says no'); END"_s),
             QString());

    QList<qint32> sent;
    const QString message = outboxError([&] {
        box.forEachUnsent([&](const OutboxRow& row) {
            box.markSent(row.rowid, 45000.0);
            // The id is noted after markSent, so a row whose stamp is refused does not appear in
            // the list.
            sent << *row.TRID;
        });
    });
    // The error raised inside the visitor comes out through forEachUnsent and ends the scan.
    QVERIFY2(message.startsWith(u"disk says no"_s), qPrintable(message));
    QCOMPARE(sent, QList<qint32>{1});
    QCOMPARE(box.rowCount(), qint64(2));
    // The stamp of row 1 was made before the error and stays, so the next scan does not visit that
    // row again.
    QVERIFY(box.rowByTrid(1)->SentoNSL);
    QVERIFY(!box.rowByTrid(2)->SentoNSL);
    // The stamp and the status are refused together; a row with just one of them set would be half
    // sent.
    QVERIFY(!box.rowByTrid(2)->IStatus);

    // Once the store takes it again, the next scan sends the row that is left.
    QCOMPARE(raw.exec(u"DROP TRIGGER refuse"_s), QString());
    sent.clear();
    box.forEachUnsent([&](const OutboxRow& row) {
        box.markSent(row.rowid, 45000.0);
        sent << *row.TRID;
    });
    // Row 1 is not visited a second time: the scan takes up exactly where the refused stamp
    // stopped it.
    QCOMPARE(sent, QList<qint32>{2});
}

void OutboxTest::otherShapeIsReportedAndLeftUnchanged_data() {
    QTest::addColumn<QString>("createSql");
    QTest::addColumn<QString>("expected"); // part of the message

    // Each list starts as a copy of the right columns and gets a single fault. The indexes count
    // from 0 and the messages from 1, so the change at index 4 is reported as column 5.
    QStringList missing = kColumns;
    missing.removeLast();
    QStringList extra = kColumns;
    extra << u"Extra TEXT"_s;
    QStringList swapped = kColumns;
    swapped.swapItemsAt(1, 2);
    QStringList retyped = kColumns;
    retyped[4] = u"Enstehungszeit TEXT"_s;
    QStringList notNull = kColumns;
    notNull[15] = u"Event TEXT NOT NULL"_s;
    // INTEGER PRIMARY KEY would make TRID another name for the rowid, and two rows could then no
    // longer share a TRID.
    QStringList key = kColumns;
    key[0] = u"TRID INTEGER PRIMARY KEY"_s;

    QTest::newRow("column missing") << tableSql(missing) << u"\"MID\" is missing"_s;
    QTest::newRow("column added") << tableSql(extra) << u"more than 37 columns (column 38 is \"Extra\")"_s;
    QTest::newRow("columns swapped") << tableSql(swapped)
                                     << u"column 2 is \"PRID\" INTEGER, expected \"Command\" INTEGER"_s;
    QTest::newRow("other type") << tableSql(retyped)
                                << u"column 5 is \"Enstehungszeit\" TEXT, expected \"Enstehungszeit\" REAL"_s;
    QTest::newRow("not null") << tableSql(notNull) << u"\"Event\" is declared NOT NULL"_s;
    QTest::newRow("primary key") << tableSql(key) << u"\"TRID\" is declared PRIMARY KEY"_s;
    QTest::newRow("a view") << u"CREATE VIEW aestable AS SELECT 1 AS TRID"_s
                            << u"it is a view, not a table"_s;
    // SQLite demands a primary key for a table without rowid, so this case is reported by its key.
    QTest::newRow("without rowid") << tableSql(key) + u" WITHOUT ROWID"_s
                                   << u"\"TRID\" is declared PRIMARY KEY"_s;
}

void OutboxTest::otherShapeIsReportedAndLeftUnchanged() {
    QFETCH(QString, createSql);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    const QString path = QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s);
    QStringList schemaBefore;
    {
        // The connection is closed at the end of this block, so the bytes read afterwards are
        // those of a database at rest.
        RawDb raw(path);
        QVERIFY(raw.isOpen());
        QCOMPARE(raw.exec(createSql), QString());
        schemaBefore = raw.schema();
    }
    const QByteArray bytesBefore = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    Outbox box(dir.path());
    const QString message = outboxError([&] { box.open(); });
    // The message is checked at its start, for the difference in its middle and for the promise at
    // its end, as the parts between may vary.
    QVERIFY2(message.startsWith(u"the table aestable in aesinternal.db has another shape: "_s),
             qPrintable(message));
    QVERIFY2(message.contains(expected), qPrintable(message));
    QVERIFY2(message.endsWith(u"it is left unchanged"_s), qPrintable(message));
    QVERIFY(!box.isOpen());

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Equal bytes show more than an equal schema: the refused open() wrote nothing at all into the
    // file.
    QCOMPARE(f.readAll(), bytesBefore);
    RawDb raw(path);
    QCOMPARE(raw.schema(), schemaBefore);
    // The journal mode is still SQLite's default, so the shape has to be checked before the file
    // is switched to WAL.
    QCOMPARE(raw.scalar(u"PRAGMA journal_mode"_s).toString(), u"delete"_s);

    // The lock is given back.
    QVERIFY(!QFile::exists(path + u".lock"_s));
}

void OutboxTest::notADatabaseIsReportedAndLeftUnchanged() {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s);
    // The text makes 32 x 200 = 6400 bytes. It must not be empty, since SQLite takes an empty file
    // for a new database and would fill it.
    const QByteArray junk = QByteArray("not a database, just some bytes\n").repeated(200);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    Outbox box(dir.path());
    const QString message = outboxError([&] { box.open(); });
    QVERIFY2(message.contains(u"not a database"_s), qPrintable(message));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), junk);
}

void OutboxTest::missingFolderIsReported() {
    QTemporaryDir dir;
    Outbox box(dir.filePath(u"gone"_s));
    const QString message = outboxError([&] { box.open(); });
    QVERIFY2(message.contains(u"does not exist"_s), qPrintable(message));
    // The folder is reported and not created.
    QVERIFY(!QDir(dir.filePath(u"gone"_s)).exists());
}

void OutboxTest::emptyRemovesTheRowsOfEarlierRuns() {
    QTemporaryDir dir;
    {
        Outbox box(dir.path());
        box.open();
        // Emptying a new table that has no rows must work too.
        box.empty();
        box.append(rowWithTrid(1));
        box.append(rowWithTrid(2));
    }
    Outbox box(dir.path());
    box.open();
    QCOMPARE(box.rowCount(), qint64(2)); // opening alone keeps the rows
    box.empty();
    // The rows go when empty() is called and not at opening, so a caller that wants to keep
    // earlier rows can leave the call out.
    QCOMPARE(box.rowCount(), qint64(0));
    box.append(rowWithTrid(1));
    const std::optional<OutboxRow> row = box.rowByTrid(1);
    QVERIFY(row);
    // In the emptied table the rowids begin at 1 again, so they are unique within a run but not
    // across runs.
    QCOMPARE(row->rowid, qint64(1));
}

void OutboxTest::secondInstanceIsRefusedAndLosesNothing() {
    QTemporaryDir dir;
    Outbox first(dir.path());
    first.open();
    first.empty();
    first.append(rowWithTrid(1));
    first.append(rowWithTrid(2));

    // Both outboxes live in the same process, so the lock must hold between objects and cannot
    // rest on the process id alone.
    Outbox second(dir.path());
    // The lock file stands beside the resolved path of the database. The temporary folder may
    // itself be reached through a link, hence the canonical path in the comparison.
    QCOMPARE(first.lockFilePath(), QFileInfo(first.filePath()).canonicalFilePath() + u".lock"_s);
    // The whole message is compared, with the lock file, process, program and host that a user
    // needs to find the other instance.
    QCOMPARE(outboxError([&] { second.open(); }),
             u"the outbox aesinternal.db is in use by another instance: the lock file "_s +
                 first.lockFilePath() + u" is held by process "_s +
                 QString::number(QCoreApplication::applicationPid()) + u" ("_s +
                 QCoreApplication::applicationName() + u") on host "_s + QSysInfo::machineHostName());
    QVERIFY(!second.isOpen());
    QCOMPARE(first.rowCount(), qint64(2));
    // The refused open() must not have taken the lock or the table from the first outbox, which
    // goes on appending.
    first.append(rowWithTrid(3));
    QCOMPARE(first.rowCount(), qint64(3));

    // Once the first one has closed, the second one may take over.
    first.close();
    second.open();
    // The second outbox finds the three rows of the first, since it was opened without a call of
    // empty().
    QCOMPARE(second.rowCount(), qint64(3));
}

void OutboxTest::staleLockOfAGoneProcessIsTakenOver() {
    QTemporaryDir dir;
    const QString lockPath = QDir(dir.path()).absoluteFilePath(u"aesinternal.db.lock"_s);

    // A lock file as a program writes it, but of a process that has ended.
    QByteArray contents;
    {
        QLockFile mine(lockPath);
        QVERIFY(mine.tryLock(0));
        QFile f(lockPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        contents = f.readAll();
        // unlock() removes the lock file, so the stale one written further down is a new file that
        // nobody holds.
        mine.unlock();
    }
    QProcess gone;
    gone.start(u"true"_s, {});
    QVERIFY(gone.waitForStarted(5000));
    // The id is read while QProcess still knows it; after the end of the process it would be 0.
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(5000));
    QVERIFY(deadPid > 0);
    // Only the first line, the process id, is exchanged. The lines after it still name this
    // program and this host, so the check for a running process applies here.
    const QByteArray stale = QByteArray::number(deadPid) + contents.mid(contents.indexOf('\n'));
    {
        QFile f(lockPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(stale);
    }
    QVERIFY(QFile::exists(lockPath));

    Outbox box(dir.path());
    box.open();
    QVERIFY(box.isOpen());
    QFile f(lockPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The first line now names this process, so the old lock was replaced and not just ignored.
    QVERIFY(
        f.readAll().startsWith(QByteArray(QByteArray::number(QCoreApplication::applicationPid()) + '\n')));
}

void OutboxTest::lockedFileAtStartIsReported() {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s);
    RawDb other(path);
    QCOMPARE(other.exec(tableSql(kColumns)), QString());
    QCOMPARE(other.exec(u"INSERT INTO aestable (TRID) VALUES (1)"_s), QString());
    // The file is not in WAL mode yet, so an exclusive transaction keeps readers out as well, and
    // open() cannot even look at the table.
    QCOMPARE(other.exec(u"BEGIN EXCLUSIVE"_s), QString());

    Outbox box(dir.path());
    const QString message = outboxError([&] { box.open(); });
    QVERIFY2(message.contains(u"database is locked"_s), qPrintable(message));
    QVERIFY(!box.isOpen());

    QCOMPARE(other.exec(u"COMMIT"_s), QString());
    // The same object is opened again, so the failed attempt must have left it closed, with no
    // lock of its own in the way.
    box.open();
    // The row put in by the other connection is still there, as a table of the right shape is
    // taken over with its rows.
    QCOMPARE(box.rowCount(), qint64(1));
}

void OutboxTest::lockedFileWhileEmptyingIsReportedAndLosesNothing() {
    QTemporaryDir dir;
    {
        // The earlier outbox leaves the file in WAL mode, where one writer and several readers can
        // work at the same time.
        Outbox earlier(dir.path());
        earlier.open();
        earlier.append(rowWithTrid(1));
    }
    RawDb other(QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s));
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until COMMIT, so the outbox can
    // read but cannot delete.
    QCOMPARE(other.exec(u"BEGIN IMMEDIATE"_s), QString());
    QCOMPARE(other.exec(u"INSERT INTO aestable (TRID) VALUES (2)"_s), QString());

    Outbox box(dir.path());
    box.open(); // reading is not blocked by the other writer
    const QString message = outboxError([&] { box.empty(); });
    QVERIFY2(message.contains(u"database is locked"_s), qPrintable(message));
    QCOMPARE(other.exec(u"COMMIT"_s), QString());
    // Both rows count: the one of the earlier run, which empty() failed to remove, and the one the
    // other writer has committed by now.
    QCOMPARE(box.rowCount(), qint64(2));
}

void OutboxTest::readOnlyFileIsReported() {
    QTemporaryDir dir;
    {
        Outbox earlier(dir.path());
        earlier.open();
        earlier.append(rowWithTrid(1));
    }
    const QString path = QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s);
    // With these two files out of the way the database stands alone, so the outbox has to deal
    // with the read-only file itself.
    QFile::remove(path + u"-wal"_s);
    QFile::remove(path + u"-shm"_s);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // The folder stays writable for everyone (the lock file goes there); only the file is read-only.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    Outbox box(dir.path());
    QString message;
    {
        // The object ends with this block, so the permissions below are reset with the full rights
        // of the process.
        AsPlainUser plain;
        if (!plain.bound())
            QSKIP("file permissions cannot be made to bind this test");
        // Either call may be the one that fails: the test asks only that a read-only file is
        // reported by the time the rows should be removed.
        message = outboxError([&] {
            box.open();
            box.empty();
        });
    }
    // SQLite writes "readonly" and system messages write "read-only", so both spellings are
    // accepted.
    QVERIFY2(message.contains(u"readonly"_s) || message.contains(u"read-only"_s), qPrintable(message));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    // The outbox may have opened before the error came, so it is closed before another connection
    // counts the rows.
    box.close();
    RawDb raw(path);
    QCOMPARE(raw.scalar(u"SELECT count(*) FROM aestable"_s).toInt(), 1);
}

void OutboxTest::readersCanLookWhileTheOutboxIsOpen() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.empty();
    box.append(rowWithTrid(1));
    box.append(rowWithTrid(2));

    QProcess sqlite;
    sqlite.setWorkingDirectory(dir.path());
    // The reader is a separate process, like a person who looks into the file while the program
    // runs, and it shares no connection with the outbox.
    sqlite.start(u"sqlite3"_s, {u"aesinternal.db"_s, u"select TRID, Custom from aestable"_s});
    if (!sqlite.waitForStarted(5000))
        QSKIP("the sqlite3 command is not installed");
    QVERIFY(sqlite.waitForFinished(5000));
    QCOMPARE(sqlite.exitCode(), 0);
    // The command prints one row a line with "|" between the columns; 5078 is the Custom that
    // rowWithTrid sets.
    QCOMPARE(sqlite.readAllStandardOutput(), QByteArray("1|5078\n2|5078\n"));

    // And the outbox goes on writing after the reader has gone.
    box.append(rowWithTrid(3));
    QCOMPARE(box.rowCount(), qint64(3));
}

void OutboxTest::operationsOnAClosedOutboxAreErrors() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    const QString notOpen = u"the outbox aesinternal.db is not open"_s;
    // The same message is expected before the first open() and after a close(), so a closed outbox
    // behaves like one that was never opened.
    QCOMPARE(outboxError([&] { box.append(rowWithTrid(1)); }), notOpen);
    QCOMPARE(outboxError([&] { box.forEachUnsent([](const OutboxRow&) {}); }), notOpen);
    QCOMPARE(outboxError([&] { box.setReceipt(1, 1.0); }), notOpen);
    QCOMPARE(outboxError([&] { box.empty(); }), notOpen);
    box.open();
    box.close();
    QCOMPARE(outboxError([&] { box.rowCount(); }), notOpen);
}

void OutboxTest::refusedOpenChangesNothing_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected"); // the message; <real> is the real folder, <pid> ours

    // The words in angle brackets are filled in by the test, as folders, process ids and the host
    // are known only at run time.
    const QString inUse =
        u"the outbox aesinternal.db is in use by another instance: the lock file "
        u"<real>/aesinternal.db.lock is held by process <pid> (test_outbox) on host <host>"_s;
    QTest::newRow("file linked from another folder") << u"link file"_s << inUse;
    QTest::newRow("folder linked") << u"link folder"_s << inUse;
    // Here the running instance goes through the link and the newcomer uses the real path, the
    // reverse of the first two cases. Both must arrive at the same lock file.
    QTest::newRow("running file opened by its link") << u"link back"_s << inUse;
    QTest::newRow("foreign database")
        << u"foreign"_s
        << u"the file <open>/aesinternal.db is not an outbox: besides aestable it holds table \"customers\", "
           u"index \"customers_name\", view \"names\"; it is left unchanged"_s;
    // The right table alone does not make the file an outbox: one more table is enough for a
    // refusal.
    QTest::newRow("foreign database holding aestable too")
        << u"foreign with outbox"_s
        << u"the file <open>/aesinternal.db is not an outbox: besides aestable it holds table "
           u"\"orders\"; it is left unchanged"_s;
    QTest::newRow("stale lock in a read-only folder")
        << u"stale read-only"_s
        << u"the outbox aesinternal.db cannot be locked: the lock file <real>/aesinternal.db.lock was left "
           u"by process <dead> (test_outbox) on host <host>, which no longer runs, and cannot be removed "
           u"(Permission denied); nothing was changed"_s;
}

// An outbox that is refused at opening leaves every file as it was, and a running instance
// goes on with its rows.
void OutboxTest::refusedOpenChangesNothing() {
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    QTemporaryDir realDir;
    QTemporaryDir otherDir;
    // The messages name resolved paths, so the folder is resolved here too, in case the temporary
    // folder is reached through a link.
    const QString real = QFileInfo(realDir.path()).canonicalFilePath();
    const QString realDb = real + u"/aesinternal.db"_s;
    QString openDir = otherDir.path();
    std::unique_ptr<Outbox> running;
    qint64 dead = 0;

    // In these cases an outbox is already running with two rows, and the one under test reaches
    // the same file by another path.
    if (setup.startsWith(u"link"_s)) {
        running = std::make_unique<Outbox>(real);
        running->open();
        running->empty();
        running->append(rowWithTrid(1));
        running->append(rowWithTrid(2));
        if (setup == u"link file"_s) {
            QVERIFY(QFile::link(realDb, otherDir.filePath(u"aesinternal.db"_s)));
        } else if (setup == u"link folder"_s) {
            openDir = otherDir.filePath(u"linked"_s);
            QVERIFY(QFile::link(real, openDir));
        } else {
            // The instance that runs came in through the link; the file's own folder is refused.
            running.reset();
            // The first instance had to be closed before this, so that no connection or lock still
            // refers to the place the file is moved from. The file then goes to the other folder,
            // and a link stands in its old place.
            QVERIFY(QFile::rename(realDb, otherDir.filePath(u"aesinternal.db"_s)));
            QFile::remove(realDb + u"-wal"_s);
            QFile::remove(realDb + u"-shm"_s);
            QVERIFY(QFile::link(otherDir.filePath(u"aesinternal.db"_s), realDb));
            running = std::make_unique<Outbox>(real);
            // The lock now belongs beside the real file in the other folder, although the outbox
            // was opened through the folder that holds the link.
            running->open();
            openDir = otherDir.path();
            // This replacement comes first, so the general one further down finds no <real> left
            // to fill with the wrong folder.
            expected.replace(u"<real>"_s, QFileInfo(otherDir.path()).canonicalFilePath());
        }
    } else if (setup.startsWith(u"foreign"_s)) {
        // The connection is closed at the end of this branch, before the snapshot, so the bytes
        // compared later are those of a file at rest.
        RawDb raw(realDb);
        QVERIFY(raw.isOpen());
        if (setup == u"foreign"_s) {
            QCOMPARE(raw.exec(u"CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)"_s), QString());
            QCOMPARE(raw.exec(u"CREATE INDEX customers_name ON customers(name)"_s), QString());
            QCOMPARE(raw.exec(u"CREATE VIEW names AS SELECT name FROM customers"_s), QString());
            QCOMPARE(raw.exec(u"INSERT INTO customers (name) VALUES ('a'), ('b')"_s), QString());
        } else {
            QCOMPARE(raw.exec(tableSql(kColumns)), QString());
            QCOMPARE(raw.exec(u"INSERT INTO aestable (TRID) VALUES (1)"_s), QString());
            QCOMPARE(raw.exec(u"CREATE TABLE orders (id INTEGER)"_s), QString());
        }
        openDir = real;
    } else {
        {
            Outbox earlier(real);
            earlier.open();
            earlier.append(rowWithTrid(1));
        }
        dead = endedProcessId();
        QVERIFY(dead > 0);
        writeFile(realDb + u".lock"_s, lockContentsOf(dead));
        // Removing a file needs write permission on its folder and not on the file, so the stale
        // lock can be read here but not taken away.
        QVERIFY(QFile::setPermissions(real, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        openDir = real;
    }
    expected.replace(u"<real>"_s, real)
        .replace(u"<open>"_s, QFileInfo(openDir).absoluteFilePath())
        .replace(u"<pid>"_s, QString::number(QCoreApplication::applicationPid()))
        .replace(u"<dead>"_s, QString::number(dead))
        .replace(u"<host>"_s, QSysInfo::machineHostName());

    // The snapshots are taken once the setup is complete and right before the outbox is opened, so
    // any difference found later comes from the refused open().
    const QMap<QString, QByteArray> realBefore = snapshot(real);
    const QMap<QString, QByteArray> otherBefore = snapshot(otherDir.path());
    QString message;
    {
        Outbox box(openDir);
        // The rights are dropped for one case only, hence the optional. It is declared after the
        // outbox and so destroyed before it, which gives the rights back first.
        std::optional<AsPlainUser> plain;
        if (setup == u"stale read-only"_s) {
            plain.emplace();
            if (!plain->bound())
                QSKIP("file permissions cannot be made to bind this test");
        }
        message = outboxError([&] { box.open(); });
        QVERIFY(!box.isOpen());
    }
    // The folder becomes writable again before the comparisons, so that it can be removed even
    // when one of them fails and ends the test.
    QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(message, expected);
    // The snapshots include the lock file, so a stale lock that could not be replaced and a lock
    // that is in use must both be unchanged.
    QCOMPARE(snapshot(real), realBefore);
    QCOMPARE(snapshot(otherDir.path()), otherBefore);

    // The running outbox must not notice the attempt: its two rows are there, and a third can be
    // stored and found.
    if (running) {
        QCOMPARE(running->rowCount(), qint64(2));
        running->append(rowWithTrid(3));
        QVERIFY(running->rowByTrid(3));
    }
}

void OutboxTest::lockLeftBehindIsTakenOver_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("empty") << QByteArray();
    // The length has to be given because the first byte is 0; taken as a C string, the contents
    // would end there and be empty.
    QTest::newRow("garbage") << QByteArray("\x00\xff not a lock \n\n\n", 17);
    // The first line, where the process id belongs, is empty, while the lines for program and host
    // are filled.
    QTest::newRow("no process id") << QByteArray("\nveltra\nsomehost\n");
    // This is a placeholder: the id of an ended process has to be found when the test runs.
    QTest::newRow("ended process") << QByteArray("<dead>");
}

// A lock file that no running program holds is taken over, whatever it says.
void OutboxTest::lockLeftBehindIsTakenOver() {
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    const QString lockPath = QDir(dir.path()).absoluteFilePath(u"aesinternal.db.lock"_s);
    {
        Outbox earlier(dir.path());
        earlier.open();
        earlier.append(rowWithTrid(1));
    }
    if (contents == "<dead>")
        contents = lockContentsOf(endedProcessId());
    // The lock file is written after the earlier outbox has closed and given its own lock back, so
    // nobody holds it.
    writeFile(lockPath, contents);

    Outbox box(dir.path());
    box.open();
    QCOMPARE(box.rowCount(), qint64(1));
    // The file must start with the id of this process followed by a newline, so that 12 is not
    // taken for the start of 123.
    QVERIFY(readAll(lockPath).startsWith(
        QByteArray(QByteArray::number(QCoreApplication::applicationPid()) + '\n')));
    // and it is held: a second instance is refused
    Outbox second(dir.path());
    // This time the file names a process that runs, so the second outbox has to respect it.
    QVERIFY(outboxError([&] { second.open(); }).contains(u"is in use by another instance"_s));
    box.close();
    QVERIFY(!QFile::exists(lockPath));
}

void OutboxTest::explicitFileIsLockedBesideTheRealFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"run-7.sqlite"_s);
    // InFile takes the path of the database itself, whereas the plain constructor takes a folder
    // and adds aesinternal.db.
    Outbox box(Outbox::InFile{path});
    QCOMPARE(box.filePath(), path);
    box.open();
    box.empty();
    box.append(rowWithTrid(1));
    // The lock follows the name of the database, so run-7.sqlite is locked by run-7.sqlite.lock
    // and other outboxes in the same folder do not get in its way.
    QCOMPARE(box.lockFilePath(), QFileInfo(path).canonicalFilePath() + u".lock"_s);
    QVERIFY(QFile::exists(box.lockFilePath()));
    {
        RawDb raw(path);
        QCOMPARE(raw.scalar(u"SELECT count(*) FROM aestable"_s).toInt(), 1);
    }

    // The same file by its own path, and by a link named as the window's outbox: both refused.
    Outbox again(Outbox::InFile{path});
    QVERIFY(outboxError([&] {
                again.open();
            }).startsWith(u"the outbox run-7.sqlite is in use by another instance"_s));
    QTemporaryDir other;
    QVERIFY(QFile::link(path, other.filePath(u"aesinternal.db"_s)));
    // The link has another name in another folder, yet it leads to the same file. The lock is
    // therefore found through the target, while the message uses the name that was opened.
    Outbox linked(other.path());
    QVERIFY(outboxError([&] {
                linked.open();
            }).startsWith(u"the outbox aesinternal.db is in use by another instance"_s));
    QCOMPARE(box.rowCount(), qint64(1));

    // A file in a folder that does not exist, and a link that leads nowhere, are refused.
    Outbox missing(Outbox::InFile{dir.filePath(u"gone/x.db"_s)});
    QVERIFY(outboxError([&] { missing.open(); }).contains(u"does not exist"_s));
    // Opening a link without a target would normally let SQLite create the target, so the outbox
    // has to look for it first; the check further down shows that none was made.
    QVERIFY(QFile::link(dir.filePath(u"nowhere.db"_s), dir.filePath(u"dangling.db"_s)));
    Outbox dangling(Outbox::InFile{dir.filePath(u"dangling.db"_s)});
    QVERIFY(outboxError([&] { dangling.open(); }).contains(u"which does not exist"_s));
    QVERIFY(!QFile::exists(dir.filePath(u"nowhere.db"_s)));

    box.close();
    QVERIFY(!QFile::exists(path + u".lock"_s));
}

void OutboxTest::inMemoryOutboxesAreSeparateAndLeaveNoFile() {
    QTemporaryDir dir;
    const QString cwd = QDir::currentPath();
    // A file made with a relative name would land in the current folder, so that is set to an
    // empty temporary one which can be checked afterwards.
    QVERIFY(QDir::setCurrent(dir.path()));
    std::vector<std::unique_ptr<Outbox>> boxes;
    for (int i = 0; i < 50; ++i) {
        boxes.push_back(std::make_unique<Outbox>(Outbox::InMemory{}));
        boxes.back()->open();
        // Box i gets i % 5 rows, from none to four. Neighbours differ in their counts, so boxes
        // that shared a database would be noticed.
        for (int t = 1; t <= i % 5; ++t)
            boxes.back()->append(rowWithTrid(t));
    }
    for (int i = 0; i < 50; ++i) {
        Outbox& box = *boxes[std::size_t(i)];
        QCOMPARE(box.rowCount(), qint64(i % 5));
        // Nothing outside the process can reach the data, so there is no lock file and the path is
        // empty.
        QCOMPARE(box.lockFilePath(), QString());
        int unsent = 0;
        box.forEachUnsent([&](const OutboxRow& row) {
            box.markSent(row.rowid, 45000.0);
            ++unsent;
        });
        QCOMPARE(unsent, i % 5);
        // TRID 1 exists in each box that has at least one row; in the empty ones, such as box 0 or
        // 5, the receipt finds nothing and returns false.
        QCOMPARE(box.setReceipt(1, 45000.5), i % 5 >= 1);
    }
    QCOMPARE(boxes[3]->rowByTrid(3)->IStatus, std::optional<qint32>(7));
    QVERIFY(boxes[3]->rowByTrid(1)->AnkunftNSL);
    // Hidden files are listed too, so no database, lock or journal may have been left behind by
    // the fifty boxes.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    // Closed, its rows are gone; opened again, it starts empty.
    boxes[4]->close();
    boxes[4]->open();
    // Box 4 held four rows. They lived only as long as its connection, so the new database begins
    // without them.
    QCOMPARE(boxes[4]->rowCount(), qint64(0));
    // Box 9 also had 9 % 5 = 4 rows and keeps them while another box is closed and opened.
    QCOMPARE(boxes[9]->rowCount(), qint64(4));
    boxes.clear();
    // The old folder is restored before the temporary one is removed, as later tests would
    // otherwise run in a folder that is gone.
    QVERIFY(QDir::setCurrent(cwd));
}

// This main creates the QCoreApplication that supplies the process id and program name in the lock
// messages. The name comes from the executable, so the expected texts hold while that is called
// test_outbox.
QTEST_GUILESS_MAIN(OutboxTest)
#include "test_outbox.moc"
