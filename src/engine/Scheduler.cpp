#include "Scheduler.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <bit>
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
    Slot(SharedScheduler* owner, quint32 id) : owner_(owner), id_(id) {}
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
    quint32 id_;
};

SharedScheduler::SharedScheduler(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), wheel_(std::size_t(kWheelMs)), filled_(std::size_t(kWheelMs / 64)),
      cursor_(clock.monotonicMs()) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        runDue();
        rearmTimer();
    });
}

SharedScheduler::~SharedScheduler() = default;

std::unique_ptr<WakeSlot> SharedScheduler::slot(std::function<void()> handler) {
    quint32 id;
    if (!freeIds_.empty()) {
        id = freeIds_.back();
        freeIds_.pop_back();
    } else {
        id = quint32(states_.size());
        states_.emplace_back();
    }
    State& s = states_[id];
    s.handler = std::move(handler);
    s.live = true;
    ++s.owners;
    s.armed = false;
    s.late = 0;
    return std::make_unique<Slot>(this, id);
}

void SharedScheduler::arm(quint32 id, qint64 due) {
    State& s = *state(id);
    if (s.armed && s.due == due)
        return;
    if (!s.armed)
        ++armed_;
    s.armed = true;
    s.due = due;
    // A link moves its wake-up to a tick when a text comes and back to its poll time after:
    // the entry still waiting for that time serves again.
    if (!s.queued || s.queuedDue != due) {
        ++s.generation;
        s.queued = true;
        s.queuedDue = due;
        place(id, s.generation, due);
    }
    // The timer is restarted only for a wake-up earlier than the one it waits for: most arms are
    // for later times, and each restart of the timer costs the event loop a timer re-registration.
    if (!timer_.isActive() || due < timerDue_)
        startTimerFor(due);
}

void SharedScheduler::disarm(quint32 id) {
    State& s = *state(id);
    if (s.armed)
        --armed_;
    s.armed = false; // its entry stays, no longer live, until its time or a re-arm for it
    // The timer may fire for nothing; it then waits for the next wake-up there is.
    if (armed_ == 0)
        timer_.stop();
}

void SharedScheduler::drop(quint32 id) {
    State* s = state(id);
    if (s == nullptr)
        return;
    if (s->armed)
        --armed_;
    s->armed = false;
    s->live = false;
    s->queued = false;
    ++s->generation; // its entries go stale, also for the next slot with this id
    s->handler = nullptr;
    freeIds_.push_back(id);
    if (armed_ == 0)
        timer_.stop();
}

void SharedScheduler::place(quint32 id, quint64 generation, qint64 due) {
    if (due < cursor_) {
        past_.push_back({generation, id});
    } else if (due - cursor_ < kWheelMs) {
        std::vector<Entry>& b = bucket(due);
        if (b.empty())
            markBucket(due, true);
        b.push_back({generation, id});
    } else {
        far_.push_back({due, generation, id});
        std::push_heap(far_.begin(), far_.end(), std::greater<>());
        // Far times re-armed again and again leave stale entries: dropped when they outnumber
        // the slots.
        if (far_.size() > 2 * states_.size() + 64) {
            std::erase_if(far_, [this](const FarEntry& f) { return !liveEntry({f.generation, f.id}); });
            std::make_heap(far_.begin(), far_.end(), std::greater<>());
        }
    }
}

bool SharedScheduler::liveEntry(const Entry& e) {
    State& s = states_[e.id];
    if (e.generation != s.generation)
        return false;
    if (s.live && s.armed)
        return true;
    s.queued = false;
    return false;
}

bool SharedScheduler::takeIfLive(const Entry& e, std::vector<Due>& due, qint64 now) {
    State& s = states_[e.id];
    if (e.generation != s.generation)
        return false;
    s.queued = false;
    if (!s.live || !s.armed)
        return false;
    s.armed = false;
    s.late = qint32(std::clamp<qint64>(now - s.due, 0, std::numeric_limits<qint32>::max()));
    --armed_;
    due.push_back({s.due, e.id, s.owners});
    return true;
}

void SharedScheduler::markBucket(qint64 ms, bool filled) {
    const auto bit = std::size_t(ms & (kWheelMs - 1));
    const quint64 mask = quint64(1) << (bit % 64);
    if (filled)
        filled_[bit / 64] |= mask;
    else
        filled_[bit / 64] &= ~mask;
}

qint64 SharedScheduler::nextFilledBucket(qint64 from, qint64 count) const {
    while (count > 0) {
        const auto bit = std::size_t(from & (kWheelMs - 1));
        const quint64 word = filled_[bit / 64] >> (bit % 64);
        const qint64 inWord = 64 - qint64(bit % 64);
        if (word != 0) {
            const qint64 at = std::countr_zero(word);
            return at < count ? from + at : -1;
        }
        const qint64 step = std::min(inWord, count);
        from += step;
        count -= step;
    }
    return -1;
}

qint64 SharedScheduler::nextDueMs() {
    // Times already past come before every bucket.
    std::erase_if(past_, [this](const Entry& e) { return !liveEntry(e); });
    if (!past_.empty()) {
        qint64 earliest = std::numeric_limits<qint64>::max();
        for (const Entry& e : past_)
            earliest = std::min(earliest, states_[e.id].due);
        return earliest;
    }
    const qint64 end = cursor_ + kWheelMs;
    for (qint64 ms = nextFilledBucket(cursor_, kWheelMs); ms >= 0;
         ms = nextFilledBucket(ms + 1, end - ms - 1)) {
        std::vector<Entry>& b = bucket(ms);
        // Stale entries ahead of the first live one are let go on the way.
        const auto live = std::find_if(b.begin(), b.end(), [this](const Entry& e) { return liveEntry(e); });
        b.erase(b.begin(), live);
        if (!b.empty())
            return ms;
        markBucket(ms, false);
    }
    while (!far_.empty() && !liveEntry({far_.front().generation, far_.front().id})) {
        std::pop_heap(far_.begin(), far_.end(), std::greater<>());
        far_.pop_back();
    }
    return far_.empty() ? -1 : far_.front().due;
}

int SharedScheduler::runDue() {
    const qint64 now = clock_.monotonicMs();
    int woken = 0;
    // Only what was due when the round began: a slot that re-arms itself for now runs next round.
    // The list keeps its room from round to round; a round run from inside a handler (a nested
    // event loop) finds the spare taken and makes its own.
    std::vector<Due> due;
    due.swap(dueSpare_);
    due.clear();
    if (!past_.empty()) {
        for (const Entry& e : past_)
            takeIfLive(e, due, now);
        past_.clear();
    }
    if (now >= cursor_) {
        const qint64 span = std::min(now - cursor_ + 1, kWheelMs);
        const qint64 end = cursor_ + span;
        for (qint64 ms = nextFilledBucket(cursor_, span); ms >= 0;
             ms = nextFilledBucket(ms + 1, end - ms - 1)) {
            std::vector<Entry>& b = bucket(ms);
            for (const Entry& e : b)
                takeIfLive(e, due, now);
            b.clear();
            markBucket(ms, false);
        }
        cursor_ = now + 1;
        // The heap feeds the wheel's new span; what a jump of the clock passed is due now.
        while (!far_.empty() && far_.front().due - cursor_ < kWheelMs) {
            const FarEntry f = far_.front();
            std::pop_heap(far_.begin(), far_.end(), std::greater<>());
            far_.pop_back();
            if (f.due <= now)
                takeIfLive({f.generation, f.id}, due, now);
            else if (f.generation == states_[f.id].generation)
                place(f.id, f.generation, f.due);
        }
    }
    // In order of due time; a bucket keeps the order its slots were armed in.
    const auto byDue = [](const Due& a, const Due& b) { return a.due < b.due; };
    if (!std::is_sorted(due.begin(), due.end(), byDue))
        std::stable_sort(due.begin(), due.end(), byDue);
    const QPointer<SharedScheduler> self(this);
    for (const Due& d : due) {
        // A slot destroyed by an earlier handler of this round (its id perhaps taken by a new
        // slot since) is not woken.
        const State* s = state(d.id);
        if (s == nullptr || s->owners != d.owner)
            continue;
        // A copy: the handler may destroy its slot, or make new ones that move the states.
        const std::function<void()> handler = s->handler;
        handler();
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
