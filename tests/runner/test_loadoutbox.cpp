// A load run keeps its receivers' outboxes in memory (the default) or in a file (--outbox FILE):
// a small run against the real NSL peer gets every message answered either way, and the file then
// holds every receiver's rows under its number, sent, receipted and acknowledged; a file that is a
// window's outbox or another database is refused before the run, every byte as it was.
#include "CommandLine.h"
#include "LoadDriver.h"
#include "PeerProcess.h"
#include "RawDb.h"
#include "ScenarioReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::PeerProcess;
using veltra::test::RawDb;
using veltra::test::snapshot;

namespace {

// Runs the load driver inside the test process and judges it by its exit code, its error text, its
// figures and what it leaves on disk. writeScenario makes the scenario file, and runWith takes it
// through command line parsing, scenario reading and runLoad into an Outcome. The first test needs
// a started PeerProcess, because its port goes into the scenario. The refusal test needs no peer
// and compares the directory before and after the run.
const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);

QString writeScenario(const QTemporaryDir& dir, quint16 port) {
    const QString path = dir.filePath(u"load.yaml"_s);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // The rate and the duration fix the totals the tests expect: 20/s for 1s gives 20 messages, so
    // 4 for each of the 5 receivers. The text R{receiver} is written literally, as a placeholder
    // and not as part of the C++ formatting.
    f.write((u"nsl: 127.0.0.1:"_s % QString::number(port) %
             u"\ndeadlines: {receipt: 2s, ack: 3s}\n"
             u"load:\n  receivers: 5\n  rate: 20/s\n  duration: 1s\n  ramp: 500ms\n"
             u"  message: {kind: event, id: \"R{receiver}\", event: Einbruch}\n"_s)
                .toUtf8());
    return path;
}

struct Outcome {
    // Starts at a value that neither test accepts, so an Outcome that was not filled in cannot
    // pass for a finished run.
    int code = -1;
    QString err; // what the run wrote for a person: its warnings and errors
    LoadFigures figures;
};

Outcome runWith(const QString& scenarioPath, const QStringList& extra) {
    Outcome out;
    const auto parsed = parseCommandLine(QStringList{scenarioPath} + extra);
    // std::get throws if the parser returned something other than Options, so a wrong argument
    // list ends the test here and not in the run. The options are then laid over the scenario that
    // was read.
    const Options& o = std::get<Options>(parsed);
    Scenario scenario = readScenarioFile(o.scenario);
    applyOptions(scenario, o);
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream collects the error text in a buffer it allocates itself. The pointer and the
    // size are reliable after a flush or a close, which is why err is closed before text is read,
    // and the caller has to free the buffer.
    FILE* err = open_memstream(&text, &size);
    FILE* devnull = std::fopen("/dev/null", "w");
    out.code = toInt(runLoad(scenario, o, SecretText(), veltra::SystemClock::instance(),
                             {devnull, err, false, &out.figures}));
    std::fclose(devnull);
    std::fclose(err);
    out.err = QString::fromUtf8(text, qsizetype(size));
    std::free(text);
    return out;
}

} // namespace

class TestLoadOutbox : public QObject {
    Q_OBJECT
private slots:
    void everyMessageIsAnswered_data();
    void everyMessageIsAnswered();
    void otherFilesAreRefusedUntouched_data();
    void otherFilesAreRefusedUntouched();
};

void TestLoadOutbox::everyMessageIsAnswered_data() {
    QTest::addColumn<bool>("inFile");
    QTest::newRow("in memory") << false;
    QTest::newRow("in a file") << true;
}

// 5 receivers numbered from 100 send 20 messages; a second run into the same file starts it
// afresh.
void TestLoadOutbox::everyMessageIsAnswered() {
    QFETCH(bool, inFile);
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--ack-delay"_s, u"50"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenario = writeScenario(dir, peer.port());
    const QString file = dir.filePath(u"load.db"_s);
    // Both runs share the directory and the file name. If the second run added to the first one's
    // rows, the count per receiver below would be 8 and not 4.
    for (int run = 0; run < 2; ++run) {
        QStringList options{u"--first-receiver"_s, u"100"_s};
        if (inFile)
            options << u"--outbox"_s << file;
        const Outcome o = runWith(scenario, options);
        QVERIFY2(o.code == 0, qPrintable(o.err));
        QCOMPARE(o.figures.messages, qint64(20));
        QCOMPARE(o.figures.missed, qint64(0));
        QCOMPARE(o.figures.receiverFailures, qint64(0));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).contains(u"load.db"_s),
                 inFile);
        if (!inFile)
            continue;
        // A finished run leaves no lock file behind, so the database can be opened here and the
        // next run can start on it.
        QVERIFY(!QFile::exists(file + u".lock"_s));

        RawDb raw(file);
        QVERIFY(raw.isOpen());
        QSqlQuery q(raw.db());
        // count(column) skips NULL, so a count of 4 for the three time columns means that all 4
        // rows of a receiver have them set. min and max of IStatus being equal shows that every
        // row has the same status.
        QVERIFY(q.exec(u"SELECT Receiver, count(*), count(SentoNSL), count(AnkunftNSL), count(QuitbyNSL), "
                       u"min(IStatus), max(IStatus), count(DISTINCT TRID), min(Event) "
                       u"FROM loadoutbox GROUP BY Receiver ORDER BY Receiver"_s));
        QList<qint64> receivers;
        while (q.next()) {
            receivers << q.value(0).toLongLong();
            QCOMPARE(q.value(1).toInt(), 4); // 20 messages over 5 receivers
            QCOMPARE(q.value(2).toInt(), 4);
            QCOMPARE(q.value(3).toInt(), 4);
            QCOMPARE(q.value(4).toInt(), 4);
            QCOMPARE(q.value(5).toInt(), 7);
            QCOMPARE(q.value(6).toInt(), 7);
            QCOMPARE(q.value(7).toInt(), 4); // each receiver its own transport ids
            QCOMPARE(q.value(8).toString(), u"Einbruch"_s);
        }
        // The loop above would also pass on an empty result; this comparison demands that all five
        // receivers were there, numbered from 100.
        QCOMPARE(receivers, QList<qint64>({100, 101, 102, 103, 104}));
    }
}

void TestLoadOutbox::otherFilesAreRefusedUntouched_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a window's outbox") << u"window"_s << u"it holds table \"aestable\""_s;
    QTest::newRow("another database") << u"foreign"_s << u"it holds table \"customers\""_s;
}

void TestLoadOutbox::otherFilesAreRefusedUntouched() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString file = dir.filePath(u"aesinternal.db"_s);
    if (kind == u"window"_s) {
        veltra::OutboxRow row;
        row.TRID = 1;
        veltra::test::makeWindowOutbox(file, row);
    } else {
        // The helper returns an error text, and an empty one means that the database was made.
        QCOMPARE(veltra::test::makeForeignDb(file), QString());
    }
    // The scenario lies in a directory of its own, so the snapshot of dir covers the database and
    // whatever a run might put beside it.
    QTemporaryDir scenarioDir;
    const QString scenario = writeScenario(scenarioDir, 9); // never reached: refused before
    const QMap<QString, QByteArray> before = snapshot(dir.path());
    const Outcome o = runWith(scenario, {u"--outbox"_s, file});
    // Code 2 tells a refused run from one that ran and missed deadlines, which gives 1.
    QCOMPARE(o.code, 2);
    QVERIFY2(o.err.startsWith(u"veltra-aes-run: --outbox "_s % file % u": the file "_s), qPrintable(o.err));
    QVERIFY2(o.err.contains(u"is not an outbox of a load run: "_s % reason), qPrintable(o.err));
    QVERIFY2(o.err.contains(u"; it is left unchanged"_s), qPrintable(o.err));
    QCOMPARE(snapshot(dir.path()), before);
}

QTEST_GUILESS_MAIN(TestLoadOutbox)
#include "test_loadoutbox.moc"
