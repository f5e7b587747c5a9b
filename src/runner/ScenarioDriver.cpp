/*
 * Plays a scenario's steps one after another on a single link engine, as a state machine on the Qt
 * event loop. next() takes the following step, and runStep() starts it and sets waiting_ to the
 * event that will end it. The timer and engine handlers move the run on only when waiting_
 * matches, then clear it and come back to next(). step_ is advanced before a step runs, so the
 * step in progress is steps[step_ - 1]. After the last step the run stays open until the tracker
 * reports its messages settled; stop() ends it earlier.
 */
#include "ScenarioDriver.h"

#include "Duration.h"
#include "Reports.h"
#include "TrackerFeed.h"

using namespace Qt::StringLiterals;

namespace veltra::runner {

// The scenario and the clock are held by reference, like the key, the tracker and the engine, so
// they too must outlive the driver.
ScenarioDriver::ScenarioDriver(const Scenario& scenario, const SecretText& key, Clock& clock,
                               MessageTracker& tracker, LinkEngine& engine, QObject* parent)
    : QObject(parent), scenario_(scenario), key_(key), clock_(clock), tracker_(tracker), engine_(engine) {
    timer_.setSingleShot(true);
    timeout_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        switch (waiting_) {
        case Waiting::Timer:
            waiting_ = Waiting::Nothing;
            // Two steps share this state: a send that still owes repeats has remaining_ above 0,
            // while a wait step has set it to 0 and simply moves on.
            if (remaining_ > 0)
                sendOne();
            else
                next();
            break;
        case Waiting::Settled:
        case Waiting::End:
            checkSettled();
            break;
        case Waiting::ReceiverFailure:
            finishExpect(false, u"no receiver failure within "_s %
                                    durationText(scenario_.steps[step_ - 1].expectMs));
            break;
        case Waiting::Quiet:
            finishExpect(true, QString());
            break;
        default:
            break;
        }
    });
    connect(&timeout_, &QTimer::timeout, this, [this] {
        const Step& st = scenario_.steps[step_ - 1];
        if (waiting_ == Waiting::Link) {
            const QString why = u"no link to "_s % scenario_.nsl.text() % u" with its first poll within "_s %
                                durationText(st.connectTimeoutMs);
            // Only a run that never had a link ends as ConnectFailed; once a link was up, a later
            // connect that times out counts as a failed expectation.
            stop(everConnected_ ? ExitCode::ExpectationFailed : ExitCode::ConnectFailed, why);
        } else if (waiting_ == Waiting::Closed) {
            stop(ExitCode::ExpectationFailed, u"the link did not close within 5s"_s);
        }
    });
    wire();
}

void ScenarioDriver::wire() {
    // Qt calls the slots of a signal in the order they were connected, so what feedTracker()
    // connects runs before the handlers below and checkSettled() sees the updated records.
    feedTracker(engine_, tracker_, 0, clock_, this);
    LinkEngine* e = &engine_;
    connect(e, &LinkEngine::receiptHandled, this, [this] { checkSettled(); });
    connect(e, &LinkEngine::acknowledgementHandled, this, [this] { checkSettled(); });
    connect(e, &LinkEngine::connected, this, [this] {
        everConnected_ = true;
        if (waiting_ == Waiting::Link) { // the engine reports the link after its first poll went out
            timeout_.stop();
            waiting_ = Waiting::Nothing;
            next();
        }
    });
    connect(e, &LinkEngine::connectFailed, this, [this](const QString& reason) {
        if (waiting_ == Waiting::Link)
            stop(everConnected_ ? ExitCode::ExpectationFailed : ExitCode::ConnectFailed,
                 u"connecting to "_s % scenario_.nsl.text() % u" failed: "_s % reason);
    });
    connect(e, &LinkEngine::closed, this, [this] {
        // A close matters here only as the awaited end of a disconnect step or as a break of the
        // quiet period; in the other states this handler does nothing.
        if (waiting_ == Waiting::Closed) {
            timeout_.stop();
            waiting_ = Waiting::Nothing;
            next();
        } else if (waiting_ == Waiting::Quiet) {
            finishExpect(false, u"the link closed"_s);
        }
    });
    connect(e, &LinkEngine::receiverFailure, this, [this] {
        if (waiting_ == Waiting::ReceiverFailure)
            finishExpect(true, QString());
        else if (waiting_ == Waiting::Quiet)
            finishExpect(false,
                         u"receiver failure after "_s % QString::number(now() - expectStart_) % u" ms"_s);
    });
}

void ScenarioDriver::start() {
    next();
}

void ScenarioDriver::next() {
    if (done_)
        return;
    if (step_ >= scenario_.steps.size()) {
        endRun();
        return;
    }
    runStep(scenario_.steps[step_++]);
}

void ScenarioDriver::runStep(const Step& st) {
    switch (st.type) {
    case StepType::Connect:
        // The state and the timeout are set before the engine is called, so a signal raised during
        // the call already finds the wait it belongs to.
        waiting_ = Waiting::Link;
        timeout_.start(int(st.connectTimeoutMs));
        engine_.connectTo(key_.reveal(), scenario_.nsl.host, scenario_.nsl.port);
        break;
    case StepType::Disconnect:
        // A link that is already closed has no close left to wait for, so the step is complete at
        // once.
        if (engine_.linkState() == LinkState::Closed) {
            next();
            break;
        }
        waiting_ = Waiting::Closed;
        timeout_.start(5000);
        engine_.disconnectFromNsl();
        break;
    case StepType::Send: {
        entries_ = scenario_.entriesOf(st);
        template_ = tracker_.addTemplate(entriesKind(entries_), entries_.id, st.deadlines);
        remaining_ = st.repeat;
        sendOne();
        break;
    }
    case StepType::Wait:
        waiting_ = Waiting::Timer;
        remaining_ = 0;
        timer_.start(int(st.waitMs));
        break;
    case StepType::Expect:
        expectStart_ = now();
        switch (st.expect) {
        case ExpectType::AllAcknowledged:
            // The count is taken when the step starts, which limits the expectation to the
            // messages recorded up to now.
            settleCount_ = qint64(tracker_.records().size());
            waiting_ = Waiting::Settled;
            checkSettled();
            break;
        case ExpectType::NoReceiverFailure:
            // A failure here fails this step; it is not counted a second time as a finding.
            tracker_.setReceiverFailureExpected(0, true);
            waiting_ = Waiting::Quiet;
            timer_.start(int(st.expectMs));
            break;
        case ExpectType::ReceiverFailure:
            tracker_.setReceiverFailureExpected(0, true);
            waiting_ = Waiting::ReceiverFailure;
            timer_.start(int(st.expectMs));
            break;
        }
        break;
    }
}

void ScenarioDriver::sendOne() {
    const Step& st = scenario_.steps[step_ - 1];
    const qint32 trid = engine_.compose(entries_);
    if (trid > 0)
        tracker_.stored(0, trid, template_, now());
    else
        tracker_.storeFailed(0, template_, now());
    // With repeat 3 and every 500ms, messages go out at about 0, 500 and 1000 ms; no gap follows
    // the last one. A gap of 0 still returns to the event loop between messages.
    if (--remaining_ > 0) {
        waiting_ = Waiting::Timer;
        timer_.start(int(st.everyMs));
        return;
    }
    waiting_ = Waiting::Nothing;
    next();
}

void ScenarioDriver::armAt(qint64 monotonicMs) {
    if (monotonicMs < 0)
        return; // nothing has a deadline: the next answer wakes the check
    // With now at 11990, a deadline at 12000 gives 10 ms; one that has already passed gives 1 ms,
    // so the interval is never negative.
    timer_.start(int(std::max<qint64>(1, monotonicMs - now())));
}

void ScenarioDriver::interrupt(const QString& why) {
    if (!done_)
        stop(ExitCode::ExpectationFailed, why);
}

void ScenarioDriver::checkSettled() {
    if (waiting_ != Waiting::Settled && waiting_ != Waiting::End)
        return;
    const qint64 count = waiting_ == Waiting::Settled ? settleCount_ : -1;
    if (!tracker_.allSettled(now(), count)) {
        armAt(tracker_.nextDeadline());
        return;
    }
    timer_.stop();
    if (waiting_ == Waiting::End) {
        waiting_ = Waiting::Nothing;
        // The tracker is closed first because resultExitCode() derives the exit code from its
        // records.
        tracker_.finish(now());
        done_ = true;
        emit finished(resultExitCode(tracker_));
        return;
    }
    qint64 missed = 0;
    const auto& records = tracker_.records();
    for (qint64 i = 0; i < count && i < qint64(records.size()); ++i)
        missed += tracker_.failed(records[std::size_t(i)]) ? 1 : 0;
    finishExpect(missed == 0, QString::number(missed) % u" of "_s % QString::number(count) %
                                  u" messages missed a deadline"_s);
}

void ScenarioDriver::finishExpect(bool passed, const QString& message) {
    timer_.stop();
    const Step& st = scenario_.steps[step_ - 1];
    QString what = st.expect == ExpectType::AllAcknowledged ? u"all-acknowledged"_s
                   : st.expect == ExpectType::ReceiverFailure
                       ? u"receiver-failure "_s % durationText(st.expectMs)
                       : u"no-receiver-failure "_s % durationText(st.expectMs);
    // step_ is already one past the index, so it serves as the 1-based step number: for the third
    // step it is 3 and the step is steps[2].
    tracker_.addExpectation(
        {int(step_), st.pos, what, passed, passed ? QString() : message, now() - expectStart_});
    tracker_.setReceiverFailureExpected(0, false);
    waiting_ = Waiting::Nothing;
    next();
}

void ScenarioDriver::stop(ExitCode code, const QString& error) {
    if (done_)
        return;
    timer_.stop();
    timeout_.stop();
    error_ = error;
    waiting_ = Waiting::Nothing;
    tracker_.finish(now());
    // Set before the signal goes out, so a slot that calls interrupt() from finished() cannot end
    // the run a second time.
    done_ = true;
    emit finished(code);
}

void ScenarioDriver::endRun() {
    // The last messages get their deadlines before the run ends.
    waiting_ = Waiting::End;
    // Ends the run at once when nothing is open; otherwise the timer is armed for the next
    // deadline and the check repeats then or on the next answer.
    checkSettled();
}

} // namespace veltra::runner
