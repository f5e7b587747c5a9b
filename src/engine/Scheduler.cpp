#include "Scheduler.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <limits>

namespace veltra {

namespace {

// QTimer takes an int of milliseconds; a wake-up further away is re-armed when it comes.
int delayUntil(qint64 due, qint64 now) {
    return static_cast<int>(std::clamp<qint64>(due - now, 0, std::numeric_limits<int>::max() / 2));
}

class TimerSlot final : public WakeSlot {
public:
    TimerSlot(Clock& clock, std::function<void()> handler) : clock_(clock) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this, h = std::move(handler)] {
            armed_ = false;
            late_ = std::max<qint64>(0, armedAt_.elapsed() - delay_);
            h();
        });
    }
    void wakeAt(qint64 monotonicMs) override {
        due_ = monotonicMs;
        armed_ = true;
        delay_ = delayUntil(monotonicMs, clock_.monotonicMs());
        armedAt_.start();
        timer_.start(delay_);
    }
    void cancel() override {
        armed_ = false;
        timer_.stop();
    }
    bool isArmed() const override { return armed_; }
    qint64 dueMs() const override { return due_; }
    qint64 lateMs() const override { return late_; }

private:
    Clock& clock_;
    QTimer timer_;
    QElapsedTimer armedAt_;
    qint64 due_ = 0;
    qint64 delay_ = 0;
    qint64 late_ = 0;
    bool armed_ = false;
};

} // namespace

std::unique_ptr<WakeSlot> TimerScheduler::slot(std::function<void()> handler) {
    return std::make_unique<TimerSlot>(clock_, std::move(handler));
}

class SharedScheduler::Slot final : public WakeSlot {
public:
    Slot(SharedScheduler* owner, quint64 id) : owner_(owner), id_(id) {}
    ~Slot() override {
        if (owner_)
            owner_->drop(id_);
    }
    void wakeAt(qint64 monotonicMs) override {
        if (owner_)
            owner_->arm(id_, monotonicMs);
    }
    void cancel() override {
        if (owner_)
            owner_->disarm(id_);
    }
    bool isArmed() const override {
        const State* s = owner_ ? owner_->state(id_) : nullptr;
        return s != nullptr && s->armed;
    }
    qint64 dueMs() const override {
        const State* s = owner_ ? owner_->state(id_) : nullptr;
        return s != nullptr ? s->due : 0;
    }
    qint64 lateMs() const override {
        const State* s = owner_ ? owner_->state(id_) : nullptr;
        return s != nullptr ? s->late : 0;
    }

private:
    QPointer<SharedScheduler> owner_;
    quint64 id_;
};

SharedScheduler::SharedScheduler(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        runDue();
        rearmTimer();
    });
}

SharedScheduler::~SharedScheduler() = default;

std::unique_ptr<WakeSlot> SharedScheduler::slot(std::function<void()> handler) {
    quint64 id;
    if (!freeIds_.empty()) {
        id = freeIds_.back();
        freeIds_.pop_back();
    } else {
        id = states_.size();
        states_.emplace_back();
    }
    State& s = states_[std::size_t(id)];
    s.handler = std::make_shared<const std::function<void()>>(std::move(handler));
    s.live = true;
    ++s.owners;
    s.armed = false;
    s.late = 0;
    return std::make_unique<Slot>(this, id);
}

void SharedScheduler::arm(quint64 id, qint64 due) {
    State& s = *state(id);
    if (s.armed && s.due == due)
        return;
    if (!s.armed)
        ++armed_;
    s.armed = true;
    s.due = due;
    ++s.generation;
    heap_.push({due, id, s.generation});
    // Re-armed slots leave stale entries behind; rebuilt when they outnumber the live ones.
    if (heap_.size() > 2 * static_cast<std::size_t>(armed_) + 64)
        compact();
    // The timer is restarted only for a wake-up earlier than the one it waits for: most arms are
    // for later times, and each restart of the timer costs the event loop a timer re-registration.
    if (!timer_.isActive() || due < timerDue_)
        startTimerFor(due);
}

void SharedScheduler::disarm(quint64 id) {
    State& s = *state(id);
    if (s.armed)
        --armed_;
    s.armed = false;
    ++s.generation; // its heap entry goes stale
    // The timer may fire for nothing; it then waits for the next wake-up there is.
    if (armed_ == 0)
        timer_.stop();
}

void SharedScheduler::drop(quint64 id) {
    State* s = state(id);
    if (s == nullptr)
        return;
    if (s->armed)
        --armed_;
    s->armed = false;
    s->live = false;
    ++s->generation; // its heap entry goes stale, also for the next slot with this id
    s->handler = nullptr;
    freeIds_.push_back(id);
    if (armed_ == 0)
        timer_.stop();
}

// Entries of slots re-armed, cancelled or gone stay in the heap until they reach its top.
void SharedScheduler::popStale() {
    while (!heap_.empty()) {
        const Entry& top = heap_.top();
        const State* s = state(top.id);
        if (s != nullptr && s->armed && s->generation == top.generation)
            return;
        heap_.pop();
    }
}

void SharedScheduler::compact() {
    std::vector<Entry> live;
    live.reserve(static_cast<std::size_t>(armed_));
    for (std::size_t id = 0; id < states_.size(); ++id) {
        const State& s = states_[id];
        if (s.live && s.armed)
            live.push_back({s.due, id, s.generation});
    }
    heap_ = decltype(heap_)(std::greater<>(), std::move(live));
}

qint64 SharedScheduler::nextDueMs() {
    popStale();
    return heap_.empty() ? -1 : heap_.top().due;
}

int SharedScheduler::runDue() {
    const qint64 now = clock_.monotonicMs();
    int woken = 0;
    // Only what was due when the round began: a slot that re-arms itself for now runs next round.
    // The list keeps its room from round to round; a round run from inside a handler (a nested
    // event loop) finds the spare taken and makes its own.
    std::vector<std::pair<quint64, quint64>> due; // id, and the slot that held it
    due.swap(dueSpare_);
    due.clear();
    for (popStale(); !heap_.empty() && heap_.top().due <= now; popStale()) {
        const Entry e = heap_.top();
        heap_.pop();
        State& s = *state(e.id);
        s.armed = false;
        s.late = now - e.due;
        --armed_;
        due.push_back({e.id, s.owners});
    }
    const QPointer<SharedScheduler> self(this);
    for (const auto& [id, owner] : due) {
        // A slot destroyed by an earlier handler of this round (its id perhaps taken by a new
        // slot since) is not woken.
        const State* s = state(id);
        if (s == nullptr || s->owners != owner)
            continue;
        const std::shared_ptr<const std::function<void()>> handler = s->handler;
        (*handler)();
        ++woken;
        if (!self)
            return woken;
    }
    if (dueSpare_.capacity() < due.capacity())
        dueSpare_.swap(due);
    return woken;
}

void SharedScheduler::rearmTimer() {
    const qint64 next = nextDueMs();
    if (next < 0) {
        timer_.stop();
        return;
    }
    if (!timer_.isActive() || timerDue_ != next)
        startTimerFor(next);
}

void SharedScheduler::startTimerFor(qint64 due) {
    timerDue_ = due;
    timer_.start(delayUntil(due, clock_.monotonicMs()));
}

} // namespace veltra
