#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <sys/epoll.h>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace veltra {

// An event dispatcher for a program that holds thousands of sockets open at once (the runner's
// load mode, the NSL peer): the kernel keeps the set of watched descriptors (epoll), so a wake-up costs what
// became ready, not a walk over every socket as with poll() or the GLib main loop. It handles socket
// notifiers (level-triggered, like poll), timers (all kinds kept to the millisecond, each due at
// the start of a whole millisecond of the monotonic clock and waited for to the microsecond where
// the kernel can; very coarse ones rounded to whole seconds), posted events, wakeUp() from any
// thread and interrupt().
// Made for the main thread of the programs without a window: install it with
// QCoreApplication::setEventDispatcher() before the application object is made.
class EpollDispatcher final : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

    // Read readiness of a descriptor as a plain call, in place of its read notifier's event: a
    // socket that reads the descriptor itself skips the notifier event, the socket class's
    // handling of it and its signal, on every message. While a reader is set, the descriptor's
    // read notifier (if any) gets no events; the other notifiers keep theirs. `reader` is called
    // with `context` while the descriptor is readable, has hung up or failed (level-triggered);
    // it may clear itself, close the descriptor or destroy its owner inside the call. Clear it
    // before the descriptor is closed, so that a new socket on the same number is not taken for
    // this one. One reader per descriptor; setting another replaces it.
    using ReadyReader = void (*)(void* context);
    void setReader(int fd, ReadyReader reader, void* context);
    // Only when `context` is still the one set for `fd`.
    void clearReader(int fd, void* context);

    // Reads on a grid, for a program whose readers only queue what they read for ticks that fall
    // on the points of the same grid (the multiples of `gridMs` of the monotonic clock): the
    // readers' descriptors are then not watched between the points. The first pass at or after
    // each point calls the reader of every descriptor readable then, before the timers due in that
    // pass, so what came since the last point is read in one wake-up and is there for the ticks of
    // this point. A socket's data then never wakes the loop by itself; a loop with readers wakes
    // at every point. Read notifiers, writers and the other descriptors keep their events as they
    // come. 0 (the default) calls readers as their descriptors become readable.
    void setReaderGrid(qint64 gridMs);
    qint64 readerGridMs() const { return gridNs_ / kNsPerMs; }
    // While the readers of a grid point are being called: that point (monotonic ms, the clock of
    // std::chrono::steady_clock); -1 at any other time. What a reader reads then came before it.
    qint64 sweepPointMs() const { return sweepPointMs_; }

    // What it did so far, for benchmarks: passes that returned from the kernel's wait, timer
    // events sent, socket notifier activations and reader calls.
    struct Counts {
        quint64 wakeUps = 0;
        quint64 timerEvents = 0;
        quint64 socketEvents = 0;
    };
    Counts counts() const { return counts_; }
    // Descriptors in the kernel's watch set now.
    int watchedDescriptors() const { return int(watched_); }

private:
    struct Timer {
        QObject* object = nullptr;
        qint64 intervalNs = 0;
        qint64 dueNs = 0;
        quint64 generation = 0; // counts each start and stop: older heap entries are stale
        Qt::TimerType type = Qt::CoarseTimer;
        bool firing = false; // its event is being delivered (a nested loop must not send it again)
        bool live = false;   // a timer has this id
    };
    struct Due {
        qint64 dueNs;
        int id;
        quint64 generation;
        bool operator>(const Due& o) const { return dueNs != o.dueNs ? dueNs > o.dueNs : id > o.id; }
    };
    struct Watch {
        QSocketNotifier* notifiers[3] = {}; // read, write, exception
        ReadyReader reader = nullptr;       // takes the read side instead of notifiers[0]
        void* readerContext = nullptr;
        quint32 epoch = 0;       // tells this watch from an earlier one on the same number
        quint32 inKernel = 0;    // the events the kernel's watch set holds for it
        quint32 kernelEpoch = 0; // and the tag it holds
        quint32 inGridSet = 0;   // the same in the set of readers on the grid
        quint32 gridEpoch = 0;
        bool dirty = false; // the kernel's watch set needs an update
    };

    static constexpr qint64 kNsPerMs = 1'000'000;
    static qint64 nowNs();
    static bool unused(const Watch& w);
    Watch& watchOf(int fd); // made when there is none
    Watch* findWatch(int fd) {
        return fd >= 0 && std::size_t(fd) < watches_.size() ? &watches_[std::size_t(fd)] : nullptr;
    }
    void applyTo(int set, int fd, const Watch& w, quint32 wanted, quint32& held, quint32& heldEpoch);
    void renewIfUnused(int fd, Watch& w);
    void markDirty(int fd, Watch& w);
    void applyWatchChanges();
    qint64 earliestTimerNs();
    Timer* findTimer(int timerId);
    const Timer* findTimer(int timerId) const;
    bool current(const Due& d) const;
    void schedule(int timerId, Timer& t);
    void dropStale();
    qint64 sweepWakeNs() const;
    static int waitUntil(qint64 dueNs);
    int wait(int timeoutMs, qint64 wakeNs);
    bool precise_ = true; // epoll_pwait2 is there
    int activateTimers();
    int activateSockets(int ready);
    int callReader(int fd, quint32 epoch);
    bool sweepDue(qint64 now) const;
    int sweepReaders();
    void drainWakeUps();

    int epoll_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> interrupted_{false};
    std::vector<Watch> watches_; // by descriptor; a default one (epoch 0) is none
    std::vector<int> dirty_;
    quint32 nextEpoch_ = 1;
    std::size_t watched_ = 0;
    int gridSet_ = -1; // the readers' descriptors while reads keep to the grid
    std::size_t gridWatched_ = 0;
    qint64 gridNs_ = 0;      // 0: readers are called as their descriptors become readable
    qint64 nextSweepNs_ = 0; // the grid point whose pass sweeps next
    qint64 sweepPointMs_ = -1;
    std::vector<epoll_event> swept_;
    std::vector<Timer> timers_; // by timer id
    std::vector<Due> queue_;    // a min-heap of due times
    std::size_t liveTimers_ = 0;
    std::vector<epoll_event> ready_;
    std::vector<Due> dueNow_;
    Counts counts_;
};

} // namespace veltra
