// --record-from: the rows of a window session's outbox become a scenario that composes the
// same rows again; files that are no outbox are refused, and the outbox is only read.

#include "Composition.h"
#include "KindDefaults.h"
#include "ManualClock.h"
#include "Outbox.h"
#include "OutboxRecorder.h"
#include "ScenarioReader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::composeRow;
using veltra::MessageEntries;
using veltra::Outbox;
using veltra::OutboxRow;

namespace {

// The fields composition writes, without the transport id and the times; a NULL text reads as
// empty text, as it goes out.
QString composedFields(const OutboxRow& r) {
    // Maps a missing text to an empty one, so that a row with NULL and a row with an empty text
    // compare as equal.
    const auto text = [](const std::optional<QString>& t) {
        return t ? t : std::optional<QString>(QString());
    };
    // The fields are copied one by one into a fresh row. What is not copied, such as TRID and the
    // times, keeps its default on both sides and cannot make two rows differ.
    OutboxRow c;
    c.Command = r.Command;
    c.Status = r.Status;
    c.Orig = text(r.Orig);
    c.Receivertype = r.Receivertype;
    c.OID = r.OID;
    c.Custom = text(r.Custom);
    c.Event = text(r.Event);
    c.OriginalEvent = text(r.OriginalEvent);
    c.Wegnum = r.Wegnum;
    c.Modul = r.Modul;
    c.Grund = r.Grund;
    c.PID = r.PID;
    c.EID = r.EID;
    c.EPID = r.EPID;
    c.MID = r.MID;
    return veltra::toString(c);
}

MessageEntries entries(int kind, int status) {
    // Starts from the defaults of the kind, so a test names just the entries that matter to it.
    // The kind must be a value of MessageKind, as the cast does not check it; the callers pass 0
    // to 5.
    MessageEntries e = veltra::defaultEntries(static_cast<veltra::MessageKind>(kind));
    e.status = status;
    return e;
}

QByteArray fileHash(const QString& path) {
    QFile f(path);
    // A missing file and a folder cannot be opened and give an empty hash. Two empty hashes are
    // equal, so a caller who must notice a newly made file has to check for its existence as well.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

} // namespace

// Each test works in a temporary directory of its own, so none depends on files of another or on
// their order.
class RecorderTest : public QObject {
    Q_OBJECT

private slots:
    void replaysAWindowSession();
    void leavesOutRowsThatAreNoMessageOfTheWindow();
    void refusesFilesThatAreNoOutbox_data();
    void refusesFilesThatAreNoOutbox();
    void readsWithoutChangingTheFile();
};

void RecorderTest::replaysAWindowSession() {
    // Every kind with both status items, then entries the operator typed by hand.
    std::vector<MessageEntries> session;
    // Six kinds with two status values give 12 messages; the two below make it 14.
    for (int kind = 0; kind < 6; ++kind)
        for (int status = 0; status < 2; ++status)
            session.push_back(entries(kind, status));
    MessageEntries typed = entries(3, 0);
    typed.id = u" 50 78 "_s;
    // Quotes, a backslash, line breaks, a tab and a control character all have to survive being
    // written as YAML and read back.
    typed.event = u"Feuer \"Halle 2\" \\ Tür\n2. Stock\t\x01"_s;
    typed.origEvent = QString();
    // Without quoting, YAML would take this text for a comment.
    typed.originalmeldung = u"# not a comment: {a: b}, [c]"_s;
    typed.recType = u"$1F"_s;
    typed.weg = u"-7"_s;
    typed.line = u"1,5"_s; // the window reads 0
    typed.pid = QString();
    // The largest 64-bit integer here and the smallest one in mid: a detour through a double would
    // change the first.
    typed.eid = u"9223372036854775807"_s;
    typed.epid = u"0x10"_s;
    typed.mid = u"-9223372036854775808"_s;
    session.push_back(typed);
    MessageEntries routine = entries(0, 1);
    routine.event = u"typed into a disabled field"_s;
    routine.id = u"an id longer than twenty characters"_s;
    session.push_back(routine);

    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.empty();
    veltra::test::ManualClock clock;
    // Used in a cycle, twice over the 14 messages. The zeros stand for messages composed in the
    // same millisecond, and 1 is the smallest gap that must still be kept.
    const qint64 gaps[] = {0, 1500, 250, 60000, 1, 0, 3000};
    std::vector<qint64> expectedWaits;
    for (std::size_t i = 0; i < session.size(); ++i) {
        const qint64 gap = gaps[i % std::size(gaps)];
        // The clock moves before the row is composed, so the gap lies between this row's times and
        // those of the row before.
        clock.advance(gap);
        // A wait is expected between two messages that are apart in time; the first message has
        // none before it and a gap of 0 gives no step. That leaves 5 waits per cycle, 10 in all.
        if (i > 0 && gap > 0)
            expectedWaits.push_back(gap);
        box.append(composeRow(session[i], qint32(i + 1), clock));
    }

    const std::vector<OutboxRow> rows = readOutboxFile(box.filePath());
    QCOMPARE(rows.size(), session.size());
    QStringList skipped;
    const QString yaml = scenarioFromRows(rows, box.filePath(), &skipped);
    QVERIFY(skipped.isEmpty());

    Scenario replay;
    try {
        replay = readScenarioText(yaml.toUtf8(), u"recorded.yaml"_s, dir.path());
    } catch (const ScenarioError& e) {
        // The generated YAML is printed along with the error, since the position in the error
        // refers to that text.
        QFAIL(qPrintable(e.toString() % u"\n"_s % yaml));
    }
    // These pointers lead into replay.steps, so replay must neither change nor go away before the
    // rows are composed again below.
    std::vector<const Step*> sends;
    std::vector<qint64> waits;
    for (const Step& s : replay.steps) {
        if (s.type == StepType::Send)
            sends.push_back(&s);
        if (s.type == StepType::Wait)
            waits.push_back(s.waitMs);
    }
    QCOMPARE(sends.size(), rows.size());
    // Compares the order and the number too, so a wait of 0 written between two messages would
    // fail here.
    QCOMPARE(waits, expectedWaits);
    QVERIFY(replay.steps.front().type == StepType::Connect);
    // The next to last step is looked at: after the sends the scenario waits for every
    // acknowledgement before its final step.
    QVERIFY(replay.steps[replay.steps.size() - 2].type == StepType::Expect);
    QVERIFY(replay.steps[replay.steps.size() - 2].expect == ExpectType::AllAcknowledged);
    QCOMPARE(replay.deadlines, Deadlines{});

    // The replay stored in an outbox of its own holds the same rows.
    QTemporaryDir replayDir;
    Outbox replayBox(replayDir.path());
    replayBox.open();
    replayBox.empty();
    for (std::size_t i = 0; i < sends.size(); ++i)
        replayBox.append(composeRow(replay.entriesOf(*sends[i]), qint32(i + 1), clock));
    const std::vector<OutboxRow> replayed = readOutboxFile(replayBox.filePath());
    QCOMPARE(replayed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OutboxRow& composed = replayed[i];
        QVERIFY2(composedFields(composed) == composedFields(rows[i]),
                 qPrintable(u"row "_s % QString::number(i) % u"\nreplay:   "_s % composedFields(composed) %
                            u"\nrecorded: "_s % composedFields(rows[i]) % u"\n"_s % yaml));
    }

    // A message with the window's defaults needs no field: only its kind and status.
    QVERIFY2(yaml.contains(u"  - send: {kind: routine}\n"_s), qPrintable(yaml));
    QVERIFY2(yaml.contains(u"  - send: {kind: make-state, status: restore}\n"_s), qPrintable(yaml));
}

void RecorderTest::leavesOutRowsThatAreNoMessageOfTheWindow() {
    QTemporaryDir dir;
    Outbox box(dir.path());
    box.open();
    box.empty();
    veltra::test::ManualClock clock;
    box.append(composeRow(entries(5, 0), 1, clock));
    // Three rows in this order: a proper message, one with an unknown Command and one with no
    // Command at all. The skipped texts must come in the order of the rows.
    OutboxRow foreign;
    foreign.TRID = 2;
    foreign.Command = 99;
    box.append(foreign);
    OutboxRow bare;
    bare.TRID = 3;
    box.append(bare);

    QStringList skipped;
    // The rows are already in memory, so the name x.db is just a label here; no such file exists
    // in the directory.
    const QString yaml = scenarioFromRows(readOutboxFile(box.filePath()), u"x.db"_s, &skipped);
    QCOMPARE(skipped.size(), 2);
    QVERIFY2(skipped[0].contains(u"(TRID 2): Command 99 is no message kind of the window"_s),
             qPrintable(skipped[0]));
    QVERIFY2(skipped[1].contains(u"(TRID 3): it has no Command"_s), qPrintable(skipped[1]));
    // The row that was left out is still mentioned in the scenario as a YAML comment, which the
    // reader below passes over, so one send step remains.
    QVERIFY(yaml.contains(u"  # left out: row 2 (TRID 2)"_s));
    const Scenario s = readScenarioText(yaml.toUtf8(), u"r.yaml"_s, dir.path());
    QCOMPARE(std::count_if(s.steps.begin(), s.steps.end(),
                           [](const Step& st) { return st.type == StepType::Send; }),
             1);
}

void RecorderTest::refusesFilesThatAreNoOutbox_data() {
    // Either one of the words none, folder and text, or an SQL statement that is run on a new
    // database.
    QTest::addColumn<QString>("setup"); // how the file is made
    QTest::addColumn<QString>("fragment");
    QTest::newRow("missing") << u"none"_s << u"does not exist"_s;
    QTest::newRow("a folder") << u"folder"_s << u"is not a file"_s;
    QTest::newRow("a text file") << u"text"_s
                                 << u"is not an outbox of the simulator: file is not a database"_s;
    QTest::newRow("another database") << u"CREATE TABLE other (a INTEGER)"_s << u"it has no table aestable"_s;
    QTest::newRow("a column missing") << u"CREATE TABLE aestable (TRID INTEGER, Command INTEGER)"_s
                                      << u"the table aestable has no column PRID"_s;
}

void RecorderTest::refusesFilesThatAreNoOutbox() {
    QFETCH(QString, setup);
    QFETCH(QString, fragment);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"file.db"_s);
    if (setup == u"folder"_s) {
        QVERIFY(QDir(dir.path()).mkdir(u"file.db"_s));
    } else if (setup == u"text"_s) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    } else if (setup != u"none"_s) {
        {
            // The database handle and the query live in this inner block because Qt wants them
            // gone before removeDatabase; otherwise it warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"setup"_s);
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(setup));
            db.close();
        }
        QSqlDatabase::removeDatabase(u"setup"_s);
    }
    const QByteArray before = fileHash(path);
    try {
        readOutboxFile(path);
        // Reached when nothing was thrown, so a file that is wrongly accepted fails the test.
        QFAIL("the file was read as an outbox");
    } catch (const RecordError& e) {
        QVERIFY2(e.message().contains(fragment), qPrintable(e.message()));
        QVERIFY2(e.message().contains(path), qPrintable(e.message()));
    }
    QCOMPARE(fileHash(path), before);
    // For the missing file both hashes are empty, so this line is what shows that the attempt to
    // read did not create it. SQLite does that by default when it opens a path that does not
    // exist.
    QCOMPARE(QFile::exists(path), setup != u"none"_s);
}

void RecorderTest::readsWithoutChangingTheFile() {
    QTemporaryDir dir;
    veltra::test::ManualClock clock;
    QString path;
    {
        Outbox box(dir.path());
        box.open();
        box.empty();
        box.append(composeRow(entries(3, 0), 1, clock));
        // While the window still holds its outbox open, the file can be read.
        QCOMPARE(readOutboxFile(box.filePath()).size(), std::size_t(1));
        // Kept outside the block: the Outbox is gone when the hash is taken, so whatever it writes
        // on closing does not count as a change made by the reader.
        path = box.filePath();
    }
    const QByteArray before = fileHash(path);
    // With the write permission taken away the reader has to manage with read access alone.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    const std::vector<OutboxRow> rows = readOutboxFile(path);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows.front().Command, std::optional<qint32>(0));
    QCOMPARE(fileHash(path), before);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
}

QTEST_GUILESS_MAIN(RecorderTest)
#include "test_recorder.moc"
