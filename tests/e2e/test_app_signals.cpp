// The window program, started as a user would in a folder of their own (offscreen): SIGTERM,
// SIGINT and SIGHUP end it cleanly, the outbox is closed and its lock file removed, and the rows
// stay in the file.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

class TestAppSignals : public QObject {
    Q_OBJECT
private slots:
    void endSignalClosesTheOutbox_data();
    void endSignalClosesTheOutbox();
};

void TestAppSignals::endSignalClosesTheOutbox_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestAppSignals::endSignalClosesTheOutbox() {
    QFETCH(int, signal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = QDir(dir.path()).absoluteFilePath(u"aesinternal.db"_s);
    const QString lock = db + u".lock"_s;

    QProcess app;
    app.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"HOME"_s, dir.path()); // the user's own settings stay out of the test
    env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(VELTRA_APP), {});
    QVERIFY2(app.waitForStarted(10000), qPrintable(app.errorString()));

    // The program has opened the outbox once its lock file names it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock) && QFile::exists(db), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile f(lock);
            return f.open(QIODevice::ReadOnly) &&
                   f.readLine().trimmed() == QByteArray::number(app.processId());
        }(),
        5000);
    QCOMPARE(app.state(), QProcess::Running);

    QVERIFY(::kill(pid_t(app.processId()), signal) == 0);
    QVERIFY(app.waitForFinished(20000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QVERIFY2(!QFile::exists(lock), "the lock file is removed");
    QVERIFY(QFile::exists(db));
}

QTEST_GUILESS_MAIN(TestAppSignals)
#include "test_app_signals.moc"
