// veltra-aes-run as a user runs it: scenario files against the real NSL peer program, judged by
// the exit code, the printed summary and the JUnit and JSON reports.
#include "LinkEngine.h"
#include "MessageEntries.h"
#include "Outbox.h"
#include "PeerProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::test;

namespace {

// Both paths come from macros defined outside this source; initTestCase checks that they name
// existing files before a test starts either program.
const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);
const QString kRun = QStringLiteral(VELTRA_AES_RUN);
// The same 32 hexadecimal digits as in kKeyFileText: the peer gets this form on its command line,
// the run reads the other from a file. The secrecy check in the clean run searches for pieces of
// it, so all three places have to change together.
const QString kKeyText = u"8F3A0B1C2D3E4F5061728394A5B6C7D8"_s;
// The key as written in the key file: groups with blanks between them.
const QByteArray kKeyFileText = "8F3A0B1C 2D3E4F50 61728394 A5B6C7D8\n";

// What a run left behind. The tests expect exit code 0 for a pass, 1 for a failed or interrupted
// run, 2 for a rejected scenario and 3 for a refused first connect; -1 stands for a run that
// crashed, timed out or did not start, and so matches none of them.
struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QByteArray text() const { return out + err; }
};

// A started run; finish() waits for its end.
class Run {
public:
    // Returns without waiting for the start, so two runs can go side by side. A program that
    // cannot be started shows up in finish() as -1.
    explicit Run(const QStringList& args) {
        process_.setProgram(kRun);
        process_.setArguments(args);
        process_.start();
    }
    // A failed QVERIFY or QCOMPARE returns from the test at once, possibly before finish(). The
    // program is killed and waited for here, so that it does not outlive its test.
    ~Run() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // Call it once for each run: waitForFinished returns false for a process already known to have
    // ended, and the result would then be -1 with no output.
    RunResult finish(int timeoutMs = 30000) {
        RunResult r;
        if (!process_.waitForFinished(timeoutMs)) {
            // After a timeout the output is dropped and the default result returned, so the
            // caller's exit code check fails.
            process_.kill();
            process_.waitForFinished();
            return r;
        }
        // exitCode() means nothing after a crash. On Unix a process killed by an unhandled signal
        // counts as crashed, so the signal test gets its 1 only if the program catches the signal
        // and exits by itself.
        r.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        r.out = process_.readAllStandardOutput();
        r.err = process_.readAllStandardError();
        return r;
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
};

// Blocks without turning the event loop. The peer is a process of its own and goes on answering
// meanwhile. The temporary Run lives until finish() has returned its result.
RunResult run(const QStringList& args) {
    return Run(args).finish();
}

// Gives the absolute path, or an empty string when the file cannot be opened or takes fewer bytes
// than given. The file is closed on return, so its text is on disk before a program is started on
// it.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text) {
    const QString path = QDir(dir.path()).absoluteFilePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return {};
    return path;
}

// A report that was not written reads as empty bytes, which neither the XML nor the JSON parser
// accepts.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct TestCase {
    QString name;
    QString failure; // empty: passed
};

// The testcases of a JUnit report; `ok` false when it does not parse.
QList<TestCase> junitCases(const QByteArray& xml, bool* ok) {
    QList<TestCase> cases;
    QXmlStreamReader r(xml);
    // The loop also ends at the first parse error. The cases read up to there are still returned,
    // so callers have to check `ok` as well.
    while (!r.atEnd()) {
        r.readNext();
        // A failure element stands inside its testcase, so it belongs to the case appended last.
        // Its message and text are joined by a blank, which keeps `failure` from being empty even
        // when both are.
        if (r.isStartElement() && r.name() == u"testcase")
            cases.append({r.attributes().value(u"name"_s).toString(), {}});
        else if (r.isStartElement() && r.name() == u"failure" && !cases.isEmpty())
            cases.last().failure = r.attributes().value(u"message"_s).toString() % u' ' % r.readElementText();
    }
    *ok = !r.hasError();
    return cases;
}

// Picks the cases that stand for sent messages, named like "trid 1 event 4711", in report order.
// Cases of other kinds then do not disturb the message counts.
QList<TestCase> messageCases(const QList<TestCase>& cases) {
    QList<TestCase> out;
    for (const TestCase& c : cases)
        if (c.name.startsWith(u"trid "_s))
            out << c;
    return out;
}

// The opening line of a scenario. The port is the one the peer listens on, so the tests call this
// after peer.start().
QByteArray nslLine(const PeerProcess& peer) {
    return "nsl: 127.0.0.1:" + peer.portText().toUtf8() + '\n';
}

} // namespace

// Qt Test runs the private slots in the order declared and feeds each test the rows of the slot
// with the same name plus "_data". Apart from initTestCase, each test makes its own folder and
// processes, so they share no state.
class TestE2eRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanRunPassesWithReportsAndKeepsTheKeySecret_data();
    void cleanRunPassesWithReportsAndKeepsTheKeySecret();
    void missingAcknowledgementsFailEachMessage();
    void silentPeerPassesOnlyWhenTheFailureIsExpected();
    void refusedFirstConnectGivesExitThree();
    void badScenarioNamesLineAndColumn_data();
    void badScenarioNamesLineAndColumn();
    void endSignalWritesTheReports_data();
    void endSignalWritesTheReports();
    void recordedWindowSessionReplays();
};

// When this fails, Qt Test runs none of the tests, so a missing program is reported once by its
// path instead of as a series of timeouts.
void TestE2eRun::initTestCase() {
    QVERIFY2(QFile::exists(kPeer), qPrintable(kPeer));
    QVERIFY2(QFile::exists(kRun), qPrintable(kRun));
}

void TestE2eRun::cleanRunPassesWithReportsAndKeepsTheKeySecret_data() {
    QTest::addColumn<bool>("keyed");
    QTest::newRow("plain") << false;
    QTest::newRow("keyed") << true;
}

// The closing search compares in upper case, so a key written in small letters is found too. It
// looks for the first, third and last group of eight digits; finding one of them in the output or
// a report fails the row.
void TestE2eRun::cleanRunPassesWithReportsAndKeepsTheKeySecret() {
    QFETCH(bool, keyed);
    PeerProcess peer(kPeer);
    QStringList peerArgs{u"--ack-delay"_s, u"50"_s};
    if (keyed)
        peerArgs << u"--key"_s << kKeyText;
    QVERIFY2(peer.start(peerArgs), qPrintable(peer.error()));
    QTemporaryDir dir;
    QByteArray yaml = nslLine(peer);
    if (keyed) {
        QVERIFY(!writeFile(dir, u"nsl.key"_s, kKeyFileText).isEmpty());
        // The name is relative and the run keeps the test's working directory, so the keyed row
        // passes only if the name is resolved against the scenario's folder.
        yaml += "key-file: nsl.key\n";
    }
    // One event and two make-state messages give the three messages counted below. The deadlines
    // leave ample room for the peer's short acknowledgement delay.
    yaml += "deadlines: {receipt: 1500ms, ack: 2500ms}\n"
            "defaults: {id: \"5078\"}\n"
            "steps:\n"
            "  - connect\n"
            "  - send: {kind: event, id: \"4711\", event: Einbruch, line: 2}\n"
            "  - send: {kind: make-state, status: pending, repeat: 2, every: 100ms}\n"
            "  - expect: all-acknowledged\n"
            "  - disconnect\n";
    const QString scenario = writeFile(dir, u"clean.yaml"_s, yaml);
    const QString junit = dir.filePath(u"junit.xml"_s);
    const QString json = dir.filePath(u"report.json"_s);
    const RunResult r = run({u"--junit"_s, junit, u"--json"_s, json, scenario});
    QVERIFY2(r.exitCode == 0, r.text());

    bool parsed = false;
    const QList<TestCase> cases = junitCases(readAll(junit), &parsed);
    QVERIFY(parsed);
    const QList<TestCase> messages = messageCases(cases);
    // Compared before messages[0] is read: a wrong count ends the test here instead of indexing an
    // empty list.
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages[0].name, u"trid 1 event 4711"_s);
    for (const TestCase& c : cases)
        QVERIFY2(c.failure.isEmpty(), qPrintable(c.name % u": "_s % c.failure));

    QJsonParseError error;
    const QJsonObject report = QJsonDocument::fromJson(readAll(json), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(report[u"exitCode"_s].toInt(), 0);
    const QJsonArray records = report[u"messages"_s].toArray();
    QCOMPARE(records.size(), 3);
    for (const QJsonValue& m : records) {
        QCOMPARE(m[u"ackResult"_s].toString(), u"met"_s);
        QVERIFY(m[u"receiptLatencyMs"_s].toDouble() >= 0);
    }
    // The statistics reach the summary.
    QVERIFY2(r.out.contains("receipt"), r.out);

    // The key's digits appear nowhere the run wrote, in any grouping.
    for (const QByteArray& text : {r.out, r.err, readAll(junit), readAll(json)})
        for (const QByteArray& part :
             {QByteArray("8F3A0B1C"), QByteArray("A5B6C7D8"), QByteArray("61728394")})
            QVERIFY2(!text.toUpper().contains(part), text);
}

// The peer still sends receipts but no acknowledgements, so the acknowledgement deadline can be
// short. Each failure has to name the acknowledgement and must not mention the receipt, which
// shows that the two deadlines are judged apart.
void TestE2eRun::missingAcknowledgementsFailEachMessage() {
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--no-ack"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenario = writeFile(dir, u"noack.yaml"_s,
                                       nslLine(peer) + "deadlines: {receipt: 1500ms, ack: 500ms}\n"
                                                       "steps:\n"
                                                       "  - connect\n"
                                                       "  - send: {kind: event, repeat: 2}\n"
                                                       "  - expect: all-acknowledged\n");
    const QString junit = dir.filePath(u"junit.xml"_s);
    const RunResult r = run({u"-q"_s, u"--junit"_s, junit, scenario});
    QVERIFY2(r.exitCode == 1, r.text());
    bool parsed = false;
    const QList<TestCase> messages = messageCases(junitCases(readAll(junit), &parsed));
    QVERIFY(parsed);
    QCOMPARE(messages.size(), 2);
    for (const TestCase& c : messages) {
        QVERIFY2(c.failure.contains(u"acknowledgement"_s), qPrintable(c.failure));
        QVERIFY2(!c.failure.contains(u"receipt"_s), qPrintable(c.failure));
    }
}

void TestE2eRun::silentPeerPassesOnlyWhenTheFailureIsExpected() {
    // The engine reports the silent NSL after 7 s of its own; both runs wait for it side by side.
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--silent"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    // Nine seconds leave two to spare after the engine's report at seven.
    const QString expected = writeFile(dir, u"expected.yaml"_s,
                                       nslLine(peer) + "steps:\n"
                                                       "  - connect\n"
                                                       "  - expect: {receiver-failure: 9s}\n");
    // The wait has to outlast those seven seconds: with 5s, say, the run would end before there
    // was a failure to report.
    const QString unexpected = writeFile(dir, u"unexpected.yaml"_s,
                                         nslLine(peer) + "steps:\n"
                                                         "  - connect\n"
                                                         "  - wait: 8s\n");
    // Both are started before the first finish(), so the test takes as long as the longer run, not
    // the sum of the two.
    Run withExpectation({u"-q"_s, expected});
    Run without({u"-q"_s, unexpected});
    const RunResult a = withExpectation.finish();
    const RunResult b = without.finish();
    QVERIFY2(a.exitCode == 0, a.text());
    QVERIFY2(b.exitCode == 1, b.text());
}

void TestE2eRun::refusedFirstConnectGivesExitThree() {
    QTcpServer server; // a port that was free a moment ago and is closed now
    // Listening without a port number lets the system choose a free one. Once the server is
    // closed, nothing answers there and the connect is refused.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    QTemporaryDir dir;
    const QString scenario = writeFile(dir, u"refused.yaml"_s,
                                       "nsl: 127.0.0.1:" + QByteArray::number(port) +
                                           "\nsteps:\n  - connect\n  - send: {kind: event}\n");
    const QString json = dir.filePath(u"report.json"_s);
    const RunResult r = run({u"--json"_s, json, scenario});
    QVERIFY2(r.exitCode == 3, r.text());
    QVERIFY2(r.err.contains(QByteArray::number(port)), r.err);
    // The JSON report is written even when no link came up, and carries the same code as the
    // process.
    QCOMPARE(QJsonDocument::fromJson(readAll(json)).object()[u"exitCode"_s].toInt(), 3);
}

// `where` is the text expected right after the file name in the error output. ":4:" fixes only the
// line, and a lone ":" only that a position follows.
void TestE2eRun::badScenarioNamesLineAndColumn_data() {
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QByteArray>("where"); // ":line:column:"
    const QByteArray head = "nsl: 127.0.0.1:16002\nsteps:\n  - connect\n";
    QTest::newRow("unknown top key") << QByteArray("nsl: 127.0.0.1:16002\ncolour: red\nsteps: [connect]\n")
                                     << QByteArray(":2:1:");
    QTest::newRow("unknown kind") << head + "  - send: {kind: alarm}\n" << QByteArray(":4:");
    QTest::newRow("unknown field") << head + "  - send: {kind: event, colour: red}\n" << QByteArray(":4:");
    QTest::newRow("bad duration") << head + "  - wait: 3 parsecs\n" << QByteArray(":4:");
    QTest::newRow("unknown step") << head + "  - dance\n" << QByteArray(":4:5:");
    QTest::newRow("not yaml") << head + "  - send: {kind: event\n" << QByteArray(":");
}

void TestE2eRun::badScenarioNamesLineAndColumn() {
    QFETCH(QByteArray, yaml);
    QFETCH(QByteArray, where);
    QTemporaryDir dir;
    const QString scenario = writeFile(dir, u"bad.yaml"_s, yaml);
    // A real run and a mere check must reject the file with the same code and position.
    for (const QStringList& args : {QStringList{scenario}, QStringList{u"--check"_s, scenario}}) {
        const RunResult r = run(args);
        QVERIFY2(r.exitCode == 2, r.text());
        QVERIFY2(r.err.contains(QByteArray("bad.yaml" + where)), r.err);
    }
}

void TestE2eRun::endSignalWritesTheReports_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << int(SIGINT) << u"SIGINT"_s;
    QTest::newRow("SIGTERM") << int(SIGTERM) << u"SIGTERM"_s;
}

// The 60s wait keeps the run busy until the signal comes. The report must still hold the one
// message sent, and its error text must name the signal.
void TestE2eRun::endSignalWritesTheReports() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--no-ack"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenario = writeFile(
        dir, u"long.yaml"_s, nslLine(peer) + "steps:\n  - connect\n  - send: {kind: event}\n  - wait: 60s\n");
    const QString json = dir.filePath(u"report.json"_s);
    // A Run object instead of run(), because the process id is needed while the program is still
    // going.
    Run r({u"-q"_s, u"--json"_s, json, scenario});
    // Once the link is up and the message went out, the peer has seen it.
    QVERIFY(QTest::qWaitFor([&] { return !peer.frames(u"received"_s, 102).isEmpty(); }, 10000));
    ::kill(pid_t(r.process().processId()), signal);
    // Ten seconds is far less than the scenario's wait, so the run passes only if the signal cuts
    // that wait short.
    const RunResult done = r.finish(10000);
    QVERIFY2(done.exitCode == 1, done.text());
    const QJsonObject report = QJsonDocument::fromJson(readAll(json)).object();
    QCOMPARE(report[u"messages"_s].toArray().size(), 1);
    QVERIFY2(report[u"error"_s].toString().contains(name), qPrintable(report[u"error"_s].toString()));
}

void TestE2eRun::recordedWindowSessionReplays() {
    QTemporaryDir dir;
    const QString db = dir.filePath(u"aesinternal.db"_s);
    {
        // A window session: the engine composes rows into its outbox file.
        LinkEngine engine;
        // The engine is never connected, so the rows are only stored. It is handed the outbox and
        // goes out of scope with the block, before another program opens the same file.
        engine.startWith(std::make_unique<Outbox>(Outbox::InFile{db}));
        MessageEntries event;
        event.messageType = MessageKind::Event;
        event.id = u"4711"_s;
        QVERIFY(engine.compose(event) > 0);
        QVERIFY(engine.compose(MessageEntries{}) > 0);
    }
    const RunResult recorded = run({u"--record-from"_s, db});
    QVERIFY2(recorded.exitCode == 0, recorded.err);
    // Standard output alone becomes the scenario, which is why RunResult keeps the two streams
    // apart: a message on standard error would spoil the YAML.
    const QString scenario = writeFile(dir, u"replay.yaml"_s, recorded.out);

    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--ack-delay"_s, u"50"_s}), qPrintable(peer.error()));
    const QString junit = dir.filePath(u"junit.xml"_s);
    // The session was recorded without a link and the peer's port is known only now, so the
    // address is given on the command line.
    const RunResult r =
        run({u"-q"_s, u"--nsl"_s, u"127.0.0.1:"_s % peer.portText(), u"--junit"_s, junit, scenario});
    QVERIFY2(r.exitCode == 0, QByteArray(recorded.out + r.text()));
    bool parsed = false;
    const QList<TestCase> messages = messageCases(junitCases(readAll(junit), &parsed));
    // The two composed rows come back as two messages in their old order, with the event first as
    // trid 1.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].name, u"trid 1 event 4711"_s);
}

// Provides a QCoreApplication, whose event loop QTest::qWaitFor turns, and needs no display.
QTEST_GUILESS_MAIN(TestE2eRun)
#include "test_e2e_run.moc"
