#pragma once

#include "Clock.h"
#include "ExitCode.h"
#include "KeyFile.h"
#include "LinkEngine.h"
#include "MessageTracker.h"
#include "Scenario.h"

#include <QObject>
#include <QTimer>

namespace veltra::runner {

// Runs the steps of a scenario on one link engine and feeds the tracker. One step at a time;
// every wait is a timer on the event loop, nothing blocks. finished() carries the exit code and
// is emitted once. The caller owns the engine (started, with its outbox), the tracker and the
// key, and keeps them alive while the driver runs; the key is handed to the engine with each
// connect step and never kept anywhere else.
class ScenarioDriver : public QObject {
    Q_OBJECT
public:
    ScenarioDriver(const Scenario& scenario, const SecretText& key, Clock& clock, MessageTracker& tracker,
                   LinkEngine& engine, QObject* parent = nullptr);

    void start();
    // Ends the run now (a signal asked the program to end): what is open is settled as missed
    // and finished() reports a failed run with `why` as its error.
    void interrupt(const QString& why);
    bool isDone() const { return done_; }
    // Set when the run stopped early (first connect failed, a later connect failed).
    const QString& error() const { return error_; }

signals:
    void finished(veltra::runner::ExitCode code);

private:
    enum class Waiting { Nothing, Link, Closed, Timer, Settled, ReceiverFailure, Quiet, End };

    void wire();
    void next();
    void runStep(const Step& step);
    void sendOne();
    void checkSettled();
    void finishExpect(bool passed, const QString& message);
    void stop(ExitCode code, const QString& error);
    void endRun();
    qint64 now() const { return clock_.monotonicMs(); }
    void armAt(qint64 monotonicMs);

    const Scenario& scenario_;
    const SecretText& key_;
    Clock& clock_;
    MessageTracker& tracker_;
    LinkEngine& engine_;
    QTimer timer_;   // the one timer of the current wait
    QTimer timeout_; // connect and disconnect timeouts
    std::size_t step_ = 0;
    Waiting waiting_ = Waiting::Nothing;
    bool everConnected_ = false;
    bool done_ = false;
    QString error_;

    // send step in progress
    quint32 template_ = 0;
    MessageEntries entries_;
    int remaining_ = 0;

    // expect step in progress
    qint64 expectStart_ = 0;
    qint64 settleCount_ = 0;
};

} // namespace veltra::runner
