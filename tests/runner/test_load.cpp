// The load mode against the real NSL peer over loopback: a small load run in this process, and
// the same run in a child process whose open-file limit is too low for all its receivers.
#include "CommandLine.h"
#include "EpollDispatcher.h"
#include "LoadDriver.h"
#include "PeerProcess.h"
#include "ScenarioReader.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::PeerProcess;

namespace {

const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);

QString writeScenario(const QTemporaryDir& dir, quint16 port, int receivers, const QString& rate,
                      const QString& duration) {
    const QString path = dir.filePath(u"load.yaml"_s);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write((u"nsl: 127.0.0.1:"_s % QString::number(port) %
             u"\ndeadlines: {receipt: 2s, ack: 3s}\n"
             u"load:\n"
             u"  receivers: "_s %
             QString::number(receivers) % u"\n  rate: "_s % rate % u"\n  duration: "_s % duration %
             u"\n  ramp: 1s\n"
             u"  message: {kind: event, id: \"R{receiver}\", event: Einbruch}\n"_s)
                .toUtf8());
    return path;
}

QJsonObject readJson(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The child: one load run as the program would do it, with the arguments of the command line.
int childMain(int argc, char** argv) {
    QCoreApplication::setEventDispatcher(new veltra::EpollDispatcher);
    QCoreApplication app(argc, argv);
    const auto parsed = parseCommandLine(app.arguments().mid(2));
    const Options& o = std::get<Options>(parsed);
    Scenario scenario = readScenarioFile(o.scenario);
    applyOptions(scenario, o);
    LoadOutput out;
    return toInt(runLoad(scenario, o, SecretText(), veltra::SystemClock::instance(), out));
}

} // namespace

class TestLoad : public QObject {
    Q_OBJECT
private slots:
    void smallLoadIsAnsweredInFull();
    void descriptorShortageIsReportedAndCounted();
    void stopEndsTheRunWithItsReport();
};

// 50 receivers numbered from 100 send 200 messages against the peer: every message is
// receipted and acknowledged in time, each receiver has its line in the JSON and its testcase.
void TestLoad::smallLoadIsAnsweredInFull() {
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--ack-delay"_s, u"100"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenarioPath = writeScenario(dir, peer.port(), 50, u"50/s"_s, u"4s"_s);
    const auto parsed = parseCommandLine({scenarioPath, u"--first-receiver"_s, u"100"_s, u"--json"_s,
                                          dir.filePath(u"r.json"_s), u"--junit"_s, dir.filePath(u"r.xml"_s)});
    const Options& o = std::get<Options>(parsed);
    Scenario scenario = readScenarioFile(o.scenario);
    QVERIFY(!applyOptions(scenario, o));
    QFile summary(dir.filePath(u"summary.txt"_s));
    QVERIFY(summary.open(QIODevice::WriteOnly));
    FILE* out = fdopen(dup(summary.handle()), "w");
    const ExitCode code =
        runLoad(scenario, o, SecretText(), veltra::SystemClock::instance(), {out, out, false});
    fclose(out);
    QCOMPARE(toInt(code), 0);

    const QJsonObject report = readJson(dir.filePath(u"r.json"_s));
    QCOMPARE(report[u"mode"_s].toString(), u"load"_s);
    QCOMPARE(report[u"exitCode"_s].toInt(), 0);
    const QJsonArray messages = report[u"messages"_s].toArray();
    QCOMPARE(messages.size(), 200);
    QSet<QString> ids;
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        QCOMPARE(m[u"receiptResult"_s].toString(), u"met"_s);
        QCOMPARE(m[u"ackResult"_s].toString(), u"met"_s);
        QCOMPARE(m[u"id"_s].toString(), u"R"_s % QString::number(m[u"receiver"_s].toInt()));
        ids.insert(m[u"id"_s].toString());
    }
    QCOMPARE(ids.size(), 50); // every receiver sent, numbered 100..149
    QVERIFY(ids.contains(u"R100"_s) && ids.contains(u"R149"_s));
    const QJsonArray receivers = report[u"receivers"_s].toArray();
    QCOMPARE(receivers.size(), 50);
    for (const QJsonValue& v : receivers) {
        const QJsonObject r = v.toObject();
        QCOMPARE(r[u"messages"_s].toInt(), 4);
        QCOMPARE(r[u"missedDeadlines"_s].toInt(), 0);
        QCOMPARE(r[u"receiverFailures"_s].toInt(), 0);
        QCOMPARE(r[u"reconnects"_s].toInt(), 0);
        QVERIFY(r[u"pollsSent"_s].toInt() >= 1);
    }
    QCOMPARE(report[u"statistics"_s][u"receipt"_s][u"count"_s].toInt(), 200);

    QFile junit(dir.filePath(u"r.xml"_s));
    QVERIFY(junit.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&junit);
    int receiverCases = 0;
    int failures = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testcase"_s)
            receiverCases += xml.attributes().value(u"name"_s).startsWith(u"receiver "_s) ? 1 : 0;
        failures += xml.name() == u"failure"_s ? 1 : 0;
    }
    QVERIFY(!xml.hasError());
    QCOMPARE(receiverCases, 50);
    QCOMPARE(failures, 0);

    // The peer saw every message once, on 50 links.
    QTRY_COMPARE(peer.frames(u"received"_s, 102).size(), 200);
}

// With 60 receivers and 40 descriptors the child says that descriptors ran out, counts the
// receivers that could not connect, still writes its report, and fails.
void TestLoad::descriptorShortageIsReportedAndCounted() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime takes descriptors of its own, so with 40 in all the child's share
    // is not what the program counts on.
    QSKIP("needs the open-file limit to itself, which the sanitizer runtime shares");
#endif
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--ack-delay"_s, u"50"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenarioPath = writeScenario(dir, peer.port(), 60, u"20/s"_s, u"1s"_s);
    const QString json = dir.filePath(u"r.json"_s);
    QProcess child;
    child.setChildProcessModifier([] {
        const rlimit low{40, 40};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    child.start(QCoreApplication::applicationFilePath(),
                {u"--load-child"_s, scenarioPath, u"--json"_s, json});
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(child.exitCode(), 1);

    static const QRegularExpression said(
        u"(\\d+) of 60 receivers could not connect: this process ran out of file "
        u"descriptors \\(open-file limit 40;"_s);
    const QRegularExpressionMatch m = said.match(err);
    QVERIFY2(m.hasMatch(), qPrintable(err));
    const int without = m.captured(1).toInt();
    QVERIFY(without > 0 && without < 60);

    const QJsonObject report = readJson(json);
    QVERIFY(report[u"error"_s].toString().contains(u"ran out of file descriptors"_s));
    int connected = 0;
    for (const QJsonValue& v : report[u"receivers"_s].toArray())
        connected += v.toObject()[u"pollsSent"_s].toInt() > 0 ? 1 : 0;
    QCOMPARE(connected + without, 60);
}

// A stop (as on SIGINT) mid-run ends it at once: exit 1, the report holds what was seen, with
// the reason.
void TestLoad::stopEndsTheRunWithItsReport() {
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start({u"--ack-delay"_s, u"50"_s}), qPrintable(peer.error()));
    QTemporaryDir dir;
    const QString scenarioPath = writeScenario(dir, peer.port(), 10, u"10/s"_s, u"60s"_s);
    const auto parsed = parseCommandLine({scenarioPath, u"--json"_s, dir.filePath(u"r.json"_s)});
    const Options& o = std::get<Options>(parsed);
    Scenario scenario = readScenarioFile(o.scenario);
    QVERIFY(!applyOptions(scenario, o));
    QTimer::singleShot(1500, [] { stopLoad(u"stopped by SIGINT"_s); });
    FILE* out = std::fopen("/dev/null", "w");
    const ExitCode code =
        runLoad(scenario, o, SecretText(), veltra::SystemClock::instance(), {out, out, false});
    std::fclose(out);
    QCOMPARE(toInt(code), 1);
    const QJsonObject report = readJson(dir.filePath(u"r.json"_s));
    QCOMPARE(report[u"error"_s].toString(), u"stopped by SIGINT"_s);
    const qsizetype sent = report[u"messages"_s].toArray().size();
    QVERIFY2(sent > 0 && sent < 100, qPrintable(QString::number(sent))); // of 600 planned
}

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--load-child") == 0)
        return childMain(argc, argv);
    // The event dispatcher veltra-aes-run runs its load on.
    QCoreApplication::setEventDispatcher(new veltra::EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestLoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_load.moc"
