/*
 * Runs the peer program and turns its output lines into JSON events. Output arrives through a pipe
 * or a file, collects in output_ and is parsed line by line into events_; each query reads anew
 * before it filters. start() has to succeed before the port is usable, and it waits on the same
 * event path for the "listening" event.
 */
#include "PeerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <csignal>

using namespace Qt::StringLiterals;

namespace veltra::test {

namespace {

// Runs the event loop until `done` holds or the deadline passes.
template <typename Condition> bool spinUntil(Condition done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Asks once more at the deadline, since the condition may have come true during the last
        // sleep.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Yields the processor, as processEvents returns at once when nothing is waiting.
        QThread::msleep(2);
    }
    return true;
}

} // namespace

PeerProcess::PeerProcess(QString program, QString outputFile)
    : program_(std::move(program)), outputFile_(std::move(outputFile)) {
    if (outputFile_.isEmpty())
        process_.setReadChannel(QProcess::StandardOutput);
    else
        process_.setStandardOutputFile(outputFile_, QIODevice::Truncate);
}

PeerProcess::~PeerProcess() {
    if (isRunning())
        stop(SIGTERM, 3000);
}

bool PeerProcess::start(const QStringList& args, int timeoutMs) {
    process_.start(program_, QStringList{u"--listen"_s, u"127.0.0.1:0"_s, u"--json"_s} + args);
    if (!process_.waitForStarted(timeoutMs)) {
        error_ = u"cannot start "_s + program_ + u": "_s + process_.errorString();
        return false;
    }
    const bool listening = spinUntil(
        [this] {
            if (!eventsOf(u"listening"_s).isEmpty())
                return true;
            // A peer that has ended will never report a port, so the wait stops early. That is why
            // a true result does not yet prove that the event came, and the list is checked too.
            return !isRunning();
        },
        timeoutMs);
    const QList<QJsonObject> l = eventsOf(u"listening"_s);
    if (!listening || l.isEmpty()) {
        error_ = u"the peer did not report its port: "_s + QString::fromLocal8Bit(standardError());
        return false;
    }
    port_ = static_cast<quint16>(l.constFirst().value(u"port"_s).toInt());
    return port_ != 0;
}

void PeerProcess::readOutput() {
    if (outputFile_.isEmpty()) {
        output_ += process_.readAllStandardOutput();
    } else {
        QFile f(outputFile_);
        if (f.open(QIODevice::ReadOnly)) {
            // Everything read so far is kept in output_, so its size is also the file offset at
            // which new output begins.
            f.seek(output_.size());
            output_ += f.readAll();
        }
    }
    qsizetype nl;
    // Takes complete lines only. With {"a":1}, a newline and {"b" in the buffer, the newline is at
    // 7, parsing moves on to 8, and the half line waits for the next read.
    while ((nl = output_.indexOf('\n', parsedUpTo_)) >= 0) {
        const QByteArray line = output_.sliced(parsedUpTo_, nl - parsedUpTo_);
        parsedUpTo_ = nl + 1;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        QJsonObject o = doc.object();
        if (!doc.isObject())
            o.insert(u"unparsed"_s, QString::fromUtf8(line)); // kept, so a test can see it
        events_.append(o);
    }
}

QList<QJsonObject> PeerProcess::events() {
    readOutput();
    return events_;
}

QList<QJsonObject> PeerProcess::eventsOf(const QString& name) {
    QList<QJsonObject> out;
    for (const QJsonObject& e : events()) {
        if (e.value(u"event"_s).toString() == name)
            out.append(e);
    }
    return out;
}

QList<QJsonObject> PeerProcess::frames(const QString& event, int cmd) {
    QList<QJsonObject> out;
    for (const QJsonObject& e : eventsOf(event)) {
        // A missing "cmd" reads as 0, so asking for 0 also finds events that have none.
        if (e.value(u"cmd"_s).toInt() == cmd)
            out.append(e);
    }
    return out;
}

int PeerProcess::stop(int signal, int timeoutMs) {
    if (!isRunning())
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    if (!process_.waitForFinished(timeoutMs)) {
        process_.kill();
        process_.waitForFinished(3000);
        return -1;
    }
    // Fetches the lines printed while shutting down, so that events() includes them.
    readOutput();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

QByteArray PeerProcess::standardError() {
    // Empties the buffer: a second call returns only newer text, and after a failed wait for the
    // port the text is in error().
    return process_.readAllStandardError();
}

} // namespace veltra::test
