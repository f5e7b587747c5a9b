#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <csignal>
#include <initializer_list>
#include <memory>

namespace veltra {

// Turns the signals that ask a program to end (SIGINT and SIGTERM by default) into a Qt signal
// on the event loop's thread, so the program can close its files and write what it has before it
// quits. The handler only writes the signal number to a socket pair (a self-pipe); the event loop
// wakes on it. One instance per process; its destruction restores the default actions.
class EndSignals : public QObject {
    Q_OBJECT
public:
    explicit EndSignals(std::initializer_list<int> which = {SIGINT, SIGTERM}, QObject* parent = nullptr);
    ~EndSignals() override;
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    // False when the pipe could not be made: the default actions then stay (the program ends at once).
    bool isActive() const { return notifier_ != nullptr; }

    // "SIGINT", "SIGTERM", "SIGHUP", otherwise "signal N".
    static QString name(int signo);

signals:
    void received(int signo, const QString& name);

private:
    void onActivated();
    std::unique_ptr<QSocketNotifier> notifier_;
    int handled_[8] = {};
    int handledCount_ = 0;
};

} // namespace veltra
