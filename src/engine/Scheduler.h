#pragma once

#include "Clock.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace veltra {

// One client's wake-up: armed for a time of the clock's monotonic milliseconds, it calls its
// handler once that time has come, on the event loop's thread. Arming again replaces the time;
// a time already past wakes on the next turn of the loop.
class WakeSlot {
public:
    virtual ~WakeSlot() = default;
    virtual void wakeAt(qint64 monotonicMs) = 0;
    virtual void cancel() = 0;
    virtual bool isArmed() const = 0;
    virtual qint64 dueMs() const = 0; // meaningful while armed
    // How far behind its time the last wake-up came, in the scheduler's own time: a timer
    // measures it in real time, so that a clock moved by hand is not taken for a stall.
    virtual qint64 lateMs() const = 0;
};

// Hands out wake slots. The engine asks for one and sleeps between its wake-ups instead of
// ticking; a program driving many engines shares one scheduler among them.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual std::unique_ptr<WakeSlot> slot(std::function<void()> handler) = 0;
    virtual Clock& clock() const = 0;
};

// One single-shot timer per slot; the delay is taken from the clock when armed.
class TimerScheduler final : public Scheduler {
public:
    explicit TimerScheduler(Clock& clock) : clock_(clock) {}
    std::unique_ptr<WakeSlot> slot(std::function<void()> handler) override;
    Clock& clock() const override { return clock_; }

private:
    Clock& clock_;
};

// One timer for any number of slots. Due times within a few seconds sit in a wheel of
// one-millisecond buckets (a bit per bucket tells which hold anything), later ones in a min-heap
// that feeds the wheel as its time comes near, and times already past in a list of their own;
// the timer is armed for the earliest. runDue() wakes every slot whose time has come by the clock
// (also called by tests that move a manual clock), in order of due time. Slots may be armed,
// cancelled or destroyed from inside a handler.
class SharedScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    explicit SharedScheduler(Clock& clock, QObject* parent = nullptr);
    ~SharedScheduler() override;
    std::unique_ptr<WakeSlot> slot(std::function<void()> handler) override;
    Clock& clock() const override { return clock_; }

    // Wakes the slots that are due; returns how many were woken.
    int runDue();
    // Slots armed now, and the earliest time among them (-1 when none).
    int armedCount() const { return armed_; }
    qint64 nextDueMs();

private:
    class Slot;
    static constexpr int kWheelBits = 12;
    static constexpr qint64 kWheelMs = qint64(1) << kWheelBits; // a bucket a millisecond
    static constexpr quint64 kNothingQueued = ~quint64(0);

    // A slot's place in a bucket or a list: live while its state is armed with this generation.
    struct Entry {
        quint64 generation;
        quint32 id;
    };
    struct FarEntry {
        qint64 due;
        quint64 generation;
        quint32 id;
        bool operator>(const FarEntry& o) const { return due > o.due; }
    };
    // One cache line a slot: a wake-up reads its state and calls its handler from it.
    struct alignas(64) State {
        std::function<void()> handler;
        qint64 due = 0;
        // Counts the entries made for this id: an entry with an older one is stale. A slot
        // re-armed for the time its newest entry still waits for uses that entry again.
        quint64 generation = 0;
        qint64 queuedDue = 0; // the due time of the newest entry while it waits
        quint32 owners = 0;   // slots that have held this id, this one included
        qint32 late = 0;
        bool live = false; // a slot holds this id
        bool armed = false;
        bool queued = false; // the newest entry waits in the wheel, the heap or the past list
    };
    struct Due {
        qint64 due;
        quint32 id;
        quint32 owner;
    };
    // The state of a live slot's id, null when the id is free.
    State* state(quint32 id) { return id < states_.size() && states_[id].live ? &states_[id] : nullptr; }

    void arm(quint32 id, qint64 due);
    void disarm(quint32 id);
    void drop(quint32 id);
    void place(quint32 id, quint64 generation, qint64 due);
    // Whether an entry is its slot's armed wake-up; an entry found stale is let go.
    bool takeIfLive(const Entry& e, std::vector<Due>& due, qint64 now);
    bool liveEntry(const Entry& e);
    void rearmTimer();
    void startTimerFor(qint64 due);
    std::vector<Entry>& bucket(qint64 ms) { return wheel_[std::size_t(ms & (kWheelMs - 1))]; }
    void markBucket(qint64 ms, bool filled);
    // The first filled bucket in [from, from + count), or -1.
    qint64 nextFilledBucket(qint64 from, qint64 count) const;

    Clock& clock_;
    QTimer timer_;
    std::vector<std::vector<Entry>> wheel_;
    std::vector<quint64> filled_; // a bit per bucket of the wheel
    qint64 cursor_;               // the first millisecond whose bucket has not been run
    std::vector<Entry> past_;     // armed for before the cursor: due at once
    std::vector<FarEntry> far_;   // a min-heap: due at the wheel's span or later
    // By id: a slot's id indexes its state, and the ids of dropped slots are used again, so a
    // wake-up finds its slot without a lookup.
    std::vector<State> states_;
    std::vector<quint32> freeIds_;
    std::vector<Due> dueSpare_; // runDue's list, kept for the next round
    int armed_ = 0;
    qint64 timerDue_ = -1; // the wake-up the running timer was started for
};

} // namespace veltra
