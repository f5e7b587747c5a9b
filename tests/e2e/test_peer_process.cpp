// The veltra-nsl-peer program as a user runs it: help, argument errors, output, signals.
#include "PeerProcess.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace Qt::StringLiterals;
using veltra::test::PeerProcess;

namespace {

const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);

// The result of one finished run. An exit code of -1 stands for a run that did not end normally,
// and no test expects that value.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// For argument sets with which the program should end by itself. If it has not finished after 10
// seconds it is killed and a default Run comes back, so the caller's exit code comparison fails
// instead of the test hanging.
Run runToEnd(const QStringList& args) {
    QProcess p;
    p.start(kPeer, args);
    Run r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        p.waitForFinished();
        return r;
    }
    // The exit code means nothing after a crash, so the exit status is asked first.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

} // namespace

// The program is driven in three ways. Runs that should end at once go through runToEnd, the text
// output is read from a plain QProcess, and the signal test uses PeerProcess, which gives the
// output as events. The tests that connect clients use a port the system picks, so they do not
// depend on a fixed port being free.
class TestPeerProcess : public QObject {
    Q_OBJECT
private slots:
    void helpDocumentsEveryOption();
    void badArgumentsExitWithCode2_data();
    void badArgumentsExitWithCode2();
    void addressInUseExitsWithCode1();
    void textOutputShowsEveryFrameWithATimestamp();
    void signalsStopItCleanly_data();
    void signalsStopItCleanly();
    void outOfDescriptorsIsReportedAndConnectionsWait();
};

void TestPeerProcess::helpDocumentsEveryOption() {
    const Run r = runToEnd({u"--help"_s});
    QCOMPARE(r.exitCode, 0);
    for (const QString& option : {u"--listen"_s, u"--key"_s, u"--key-file"_s, u"--ack-delay"_s, u"--silent"_s,
                                  u"--no-receipt"_s, u"--no-ack"_s, u"--close-after"_s, u"--json"_s})
        QVERIFY2(r.out.contains(option), qPrintable(option));
    QVERIFY(r.out.contains(u"127.0.0.1:16002"_s));
    QVERIFY(r.out.contains(u"Receiverausfall"_s));
}

void TestPeerProcess::badArgumentsExitWithCode2_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");
    // The key has 16 digits, half of the 32 that the message asks for.
    QTest::newRow("short key") << QStringList{u"--key"_s, u"0123456789ABCDEF"_s}
                               << u"32 hexadecimal digits"_s;
    QTest::newRow("bad listen") << QStringList{u"--listen"_s, u"nowhere"_s} << u"ADDR:PORT"_s;
    QTest::newRow("unknown option") << QStringList{u"--verbose"_s} << u"verbose"_s;
    // The value must be a bare number: a unit suffix such as the "s" in "1s" is refused, not
    // ignored.
    QTest::newRow("bad ack delay") << QStringList{u"--ack-delay"_s, u"1s"_s} << u"--ack-delay"_s;
}

// Every refused command line has to give the same picture: exit code 2, a message on standard
// error that names the problem and points to --help, and nothing on standard output.
void TestPeerProcess::badArgumentsExitWithCode2() {
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    const Run r = runToEnd(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(mentions), qPrintable(r.err));
    QVERIFY(r.err.contains(u"--help"_s));
    QVERIFY(r.out.isEmpty());
}

void TestPeerProcess::addressInUseExitsWithCode1() {
    QTcpServer taken;
    // Port 0 lets the system choose a free port. The server keeps it until the end of the test, so
    // it is still occupied while the program tries to listen on it.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const Run r = runToEnd({u"--listen"_s, u"127.0.0.1:"_s + QString::number(taken.serverPort())});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(u"cannot listen on 127.0.0.1:"_s), qPrintable(r.err));
}

void TestPeerProcess::textOutputShowsEveryFrameWithATimestamp() {
    QProcess p;
    p.start(kPeer, {u"--listen"_s, u"127.0.0.1:0"_s, u"--ack-delay"_s, u"0"_s});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    QRegularExpressionMatch listening;
    const QRegularExpression listeningLine(u"listening on 127\\.0\\.0\\.1:(\\d+)"_s);
    // The whole comma expression runs again at every try. Output is appended to `out` because the
    // line may arrive in pieces, and the match that succeeds also yields the port for the client.
    QTRY_VERIFY((out += p.readAllStandardOutput(), listening = listeningLine.match(QString::fromUtf8(out)),
                 listening.hasMatch()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listening.captured(1).toUShort());
    QVERIFY(client.waitForConnected());
    // Two frames in a single write, each ended by the byte 0x03, so the peer has to split them
    // itself. The brace after \x03 is no hexadecimal digit and therefore ends the escape.
    client.write("{\"cmd\":100}\x03{\"cmd\":102,\"trid\":4}\x03");
    QByteArray answers;
    // Three answers are due: 101 for the first frame, then 103 and 104 for the second. Counting
    // end bytes in the collected data works however the answers are split over reads.
    QTRY_COMPARE((answers += client.readAll(), answers.count('\x03')), 3);
    client.disconnectFromHost();

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    // What the peer wrote last, including its "stopped" line, can only be collected completely
    // after it has ended.
    out += p.readAllStandardOutput();

    const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
    // Date, time with milliseconds and one blank, as in "2024-05-06 12:00:00.000 ". Every
    // non-empty output line must begin this way, not just those that show frames.
    const QRegularExpression stamped(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "_s);
    for (const QString& line : lines)
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
    const auto has = [&lines](const QString& tail) {
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&tail](const QString& l) { return l.endsWith(tail); });
    };
    QVERIFY(has(u"#1 < {\"cmd\":100}"_s));
    QVERIFY(has(u"#1 > {\"cmd\":101}"_s));
    QVERIFY(has(u"#1 < {\"cmd\":102,\"trid\":4}"_s));
    QVERIFY(has(u"#1 > {\"cmd\":103,\"trid\":4}"_s));
    // The value of quittime depends on the moment of the run, so this line is compared only up to
    // the opening quote of that value.
    QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString& l) {
        return l.contains(u"#1 > {\"cmd\":104,\"trid\":4,\"quittime\":\""_s);
    }));
    QVERIFY(has(u"stopped: SIGTERM"_s));
}

void TestPeerProcess::signalsStopItCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << u"SIGTERM"_s;
    QTest::newRow("SIGINT") << int(SIGINT) << u"SIGINT"_s;
}

void TestPeerProcess::signalsStopItCleanly() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    PeerProcess peer(kPeer);
    QVERIFY2(peer.start(), qPrintable(peer.error()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(client.waitForConnected());
    // The kernel can complete a connection before the program accepts it. Without this wait the
    // signal could come first, and there would be no connection for the peer to report as closed.
    QTRY_COMPARE(peer.eventsOf(u"connected"_s).size(), 1);

    QCOMPARE(peer.stop(signal), 0);
    const QList<QJsonObject> stopped = peer.eventsOf(u"stopped"_s);
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.constFirst().value(u"reason"_s).toString(), name);
    // The client has not left by itself, so this event shows that the peer closed the open
    // connection while stopping.
    QCOMPARE(peer.eventsOf(u"closed"_s).size(), 1);
    // The client sees its connection end.
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
}

void TestPeerProcess::outOfDescriptorsIsReportedAndConnectionsWait() {
    // A peer whose hard limit of open files is 40 cannot take 50 clients at once: it says so,
    // and the clients beyond its descriptors wait in the listen queue until others leave.
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime probes memory through a pipe of its own before it reports; with every
    // descriptor taken it cannot, and reports a sound virtual call as a fault.
    QSKIP("needs free descriptors for the sanitizer runtime");
#endif
    constexpr int kClients = 50;
    QProcess p;
    // Runs in the child between fork and exec, so the limit applies to the peer and not to the
    // test, which needs 50 sockets of its own. Soft and hard limit are both 40, so an unprivileged
    // peer cannot raise it again.
    p.setChildProcessModifier([] {
        const rlimit low{40, 40};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    p.start(kPeer, {u"--listen"_s, u"127.0.0.1:0"_s});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    QRegularExpressionMatch listening;
    const QRegularExpression listeningLine(u"listening on 127\\.0\\.0\\.1:(\\d+)"_s);
    QTRY_VERIFY((out += p.readAllStandardOutput(), listening = listeningLine.match(QString::fromUtf8(out)),
                 listening.hasMatch()));

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<bool> answered(kClients, false);
    int answers = 0;
    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = c.get();
        // Each client counts once, at its first cmd 101, so `answers` is the number of clients
        // served and can be compared with kClients. The index is captured by value because the
        // loop variable moves on.
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, i, &answered, &answers] {
            if (raw->readAll().contains("{\"cmd\":101}") && !answered[static_cast<size_t>(i)]) {
                answered[static_cast<size_t>(i)] = true;
                ++answers;
            }
        });
        c->connectToHost(QHostAddress::LocalHost, listening.captured(1).toUShort());
        QVERIFY(c->waitForConnected(5000)); // queued by the kernel, accepted or not
        c->write("{\"cmd\":100}\x03");
        clients.push_back(std::move(c));
    }
    const QString tooMany = u"cannot accept a connection: out of file descriptors (open-file limit 40"_s;
    // On failure the message shows the last 300 bytes of output, the error output and the process
    // state, which tells a missing report from a peer that has died.
    QTRY_VERIFY2(
        (out += p.readAllStandardOutput(), QString::fromUtf8(out).contains(tooMany)),
        QByteArray(out.right(300) + p.readAllStandardError() + QByteArray::number(p.state())).constData());
    QTRY_VERIFY(answers > 0);
    QTest::qWait(300); // a retry or more: the limit still holds them back
    QVERIFY2(answers < kClients, qPrintable(QString::number(answers)));
    // Reported once while it lasts, not at every retry.
    out += p.readAllStandardOutput();
    // `out` holds everything since the start, so this counts the reports of the whole run so far.
    QCOMPARE(QString::fromUtf8(out).count(tooMany), 1);

    // The clients that were served leave; the others are taken from the queue and answered.
    const int served = answers;
    // No events are handled inside this loop, so the flags cannot change under it and only clients
    // served before the first abort are dropped. Each abort lets the peer free a descriptor for a
    // waiting client.
    for (int i = 0; i < kClients; ++i) {
        if (answered[static_cast<size_t>(i)])
            clients[static_cast<size_t>(i)]->abort();
    }
    // The count goes on from the clients already served, so reaching 50 means that every waiting
    // client was answered too.
    QTRY_COMPARE(answers, kClients);
    QVERIFY(served < kClients);

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestPeerProcess)
#include "test_peer_process.moc"
