#pragma once

#include "Clock.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <queue>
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

// One timer for any number of slots: a min-heap of due times, the timer armed for the earliest.
// runDue() wakes every slot whose time has come by the clock (also called by tests that move a
// manual clock). Slots may be armed, cancelled or destroyed from inside a handler.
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
    struct Entry {
        qint64 due;
        quint64 id;
        quint64 generation;
        bool operator>(const Entry& o) const { return due != o.due ? due > o.due : id > o.id; }
    };
    struct State {
        // Shared, so that a wake-up holds it while the slot may be destroyed, without a copy.
        std::shared_ptr<const std::function<void()>> handler;
        quint64 generation = 0; // counts every arm, cancel and drop: older heap entries are stale
        bool live = false;      // a slot holds this id
        quint64 owners = 0;     // slots that have held this id, this one included
        bool armed = false;
        qint64 due = 0;
        qint64 late = 0;
    };
    // The state of a live slot's id, null when the id is free.
    State* state(quint64 id) {
        return id < states_.size() && states_[std::size_t(id)].live ? &states_[std::size_t(id)] : nullptr;
    }

    void arm(quint64 id, qint64 due);
    void disarm(quint64 id);
    void drop(quint64 id);
    void rearmTimer();
    void startTimerFor(qint64 due);
    void popStale();
    void compact();

    Clock& clock_;
    QTimer timer_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    // By id: a slot's id indexes its state, and the ids of dropped slots are used again, so a
    // wake-up finds its slot without a lookup.
    std::vector<State> states_;
    std::vector<quint64> freeIds_;
    std::vector<std::pair<quint64, quint64>> dueSpare_; // runDue's list, kept for the next round
    int armed_ = 0;
    qint64 timerDue_ = -1; // the wake-up the running timer was started for
};

} // namespace veltra
