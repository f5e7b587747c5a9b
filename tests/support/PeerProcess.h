#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace veltra::test {

// The real veltra-nsl-peer program, started on 127.0.0.1 with a port of the system's choosing
// and JSON output, for tests and benchmarks that drive the simulator against it.
class PeerProcess {
public:
    // `program`: the peer's path. `outputFile`: where its output goes; empty: a pipe read here.
    explicit PeerProcess(QString program, QString outputFile = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the peer with `--listen 127.0.0.1:0 --json` and `args`, and waits (running the event
    // loop) until it reports its port. False, with error() telling why, when it does not.
    bool start(const QStringList& args = {}, int timeoutMs = 10000);
    quint16 port() const { return port_; }
    QString portText() const { return QString::number(port_); }
    QString error() const { return error_; }

    // The events printed so far, one JSON object per line.
    QList<QJsonObject> events();
    QList<QJsonObject> eventsOf(const QString& name);
    // Events "received" or "sent" with this "cmd".
    QList<QJsonObject> frames(const QString& event, int cmd);

    // Sends `signal` (SIGTERM by default) and waits for the end; returns the exit code, or -1
    // when the peer did not end normally in time (it is then killed).
    int stop(int signal = 15, int timeoutMs = 10000);
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    QByteArray standardError();

private:
    void readOutput();

    QString program_;
    QString outputFile_;
    QProcess process_;
    QByteArray output_;
    qsizetype parsedUpTo_ = 0;
    QList<QJsonObject> events_;
    quint16 port_ = 0;
    QString error_;
};

} // namespace veltra::test
