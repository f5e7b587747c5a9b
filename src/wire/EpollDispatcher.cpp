#include "EpollDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <sys/eventfd.h>
#include <unistd.h>

namespace veltra {

namespace {

constexpr int kReadyPerPass = 256; // events taken from the kernel per pass; the rest come next pass

// The events the kernel watches for each kind of notifier.
constexpr quint32 kWanted[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

// Which notifiers a ready descriptor wakes, as poll() would: a hang-up or an error wakes the
// reader and the writer, so that both find out.
constexpr quint32 kWakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP, EPOLLOUT | EPOLLHUP | EPOLLERR,
                               EPOLLPRI};

int slotOf(QSocketNotifier::Type type) {
    switch (type) {
    case QSocketNotifier::Read:
        return 0;
    case QSocketNotifier::Write:
        return 1;
    case QSocketNotifier::Exception:
        return 2;
    }
    return 0;
}

quint64 tag(int fd, quint32 epoch) {
    return (quint64(epoch) << 32) | quint32(fd);
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wakeFd_ < 0)
        qFatal("EpollDispatcher: cannot create the epoll set or its wake-up descriptor (errno %d)", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(wakeFd_, 0);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
    ready_.resize(kReadyPerPass);
}

EpollDispatcher::~EpollDispatcher() {
    if (gridSet_ >= 0)
        ::close(gridSet_);
    ::close(wakeFd_);
    ::close(epoll_);
}

qint64 EpollDispatcher::nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ----- socket notifiers: the kernel's watch set is brought up to date just before each wait, so
// that a notifier switched on and off within one pass (a socket's writer after a write that went
// out at once) costs no system call.

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    Watch& w = watchOf(fd);
    renewIfUnused(fd, w);
    const int slot = slotOf(notifier->type());
    if (w.notifiers[slot] != nullptr && w.notifiers[slot] != notifier)
        qWarning("EpollDispatcher: a second notifier of the same type on socket %d replaces the first", fd);
    w.notifiers[slot] = notifier;
    markDirty(fd, w);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    Watch* found = findWatch(fd);
    if (found == nullptr)
        return;
    Watch& w = *found;
    const int slot = slotOf(notifier->type());
    if (w.notifiers[slot] != notifier)
        return;
    w.notifiers[slot] = nullptr;
    markDirty(fd, w);
}

EpollDispatcher::Watch& EpollDispatcher::watchOf(int fd) {
    if (std::size_t(fd) >= watches_.size())
        watches_.resize(std::max<std::size_t>(std::size_t(fd) + 1, watches_.size() * 2));
    return watches_[std::size_t(fd)];
}

bool EpollDispatcher::unused(const Watch& w) {
    return w.reader == nullptr &&
           std::none_of(std::begin(w.notifiers), std::end(w.notifiers), [](auto* n) { return n != nullptr; });
}

// A watch without notifiers and reader is new, even when the old one on this number has not left
// the kernel's set yet: what the kernel reported for the old socket must not reach the new one.
void EpollDispatcher::renewIfUnused(int fd, Watch& w) {
    if (!unused(w))
        return;
    if (nextEpoch_ == 0)
        ++nextEpoch_; // 0 is the wake-up descriptor's tag
    w.epoch = nextEpoch_++;
    if (w.inKernel != 0)
        markDirty(fd, w); // the kernel gets the new tag
}

void EpollDispatcher::setReader(int fd, ReadyReader reader, void* context) {
    if (fd < 0 || reader == nullptr)
        return;
    Watch& w = watchOf(fd);
    renewIfUnused(fd, w);
    w.reader = reader;
    w.readerContext = context;
    markDirty(fd, w);
}

void EpollDispatcher::clearReader(int fd, void* context) {
    Watch* w = findWatch(fd);
    if (w == nullptr || w->reader == nullptr || w->readerContext != context)
        return;
    w->reader = nullptr;
    w->readerContext = nullptr;
    markDirty(fd, *w);
}

void EpollDispatcher::markDirty(int fd, Watch& w) {
    if (!w.dirty) {
        w.dirty = true;
        dirty_.push_back(fd);
    }
}

// Brings one watch set up to date for one descriptor (`held` 0 when the kernel refused).
void EpollDispatcher::applyTo(int set, int fd, const Watch& w, quint32 wanted, quint32& held,
                              quint32& heldEpoch) {
    if (wanted == held && (wanted == 0 || heldEpoch == w.epoch))
        return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = tag(fd, w.epoch);
    if (wanted == 0) {
        // A descriptor closed already has left the set by itself (EBADF, ENOENT).
        ::epoll_ctl(set, EPOLL_CTL_DEL, fd, &ev);
        held = 0;
        return;
    }
    int rc = 0;
    if (held == 0) {
        rc = ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == EEXIST) // a number closed and opened again under a stale entry
            rc = ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
    } else {
        rc = ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
        if (rc != 0 && errno == ENOENT) // closed and opened again: the kernel forgot the old one
            rc = ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc != 0) {
        qWarning("EpollDispatcher: cannot watch descriptor %d (errno %d)", fd, errno);
        held = 0;
        return;
    }
    held = wanted;
    heldEpoch = w.epoch;
}

void EpollDispatcher::applyWatchChanges() {
    for (const int fd : dirty_) {
        Watch* found = findWatch(fd);
        if (found == nullptr)
            continue;
        Watch& w = *found;
        w.dirty = false;
        // On the grid a reader's descriptor is in the grid's set, not in the one waited on, and
        // its read notifier (which gets no events while the reader is set) is left out there too.
        const bool gridReader = w.reader != nullptr && gridNs_ > 0;
        quint32 wanted = w.reader != nullptr && !gridReader ? kWanted[0] : 0;
        for (int slot = 0; slot < 3; ++slot) {
            if (w.notifiers[slot] != nullptr && !(slot == 0 && gridReader))
                wanted |= kWanted[slot];
        }
        const bool wasWatched = w.inKernel != 0;
        applyTo(epoll_, fd, w, wanted, w.inKernel, w.kernelEpoch);
        watched_ = watched_ + (w.inKernel != 0) - wasWatched;
        if (gridSet_ >= 0) {
            const bool wasOnGrid = w.inGridSet != 0;
            applyTo(gridSet_, fd, w, gridReader ? kWanted[0] : 0, w.inGridSet, w.gridEpoch);
            gridWatched_ = gridWatched_ + (w.inGridSet != 0) - wasOnGrid;
        }
        if (wanted == 0 && w.inKernel == 0 && w.inGridSet == 0 && unused(w))
            w = Watch{}; // its epoch 0 is no watch's: what the kernel still reports under it is dropped
    }
    dirty_.clear();
}

void EpollDispatcher::setReaderGrid(qint64 gridMs) {
    const qint64 ns = std::max<qint64>(gridMs, 0) * kNsPerMs;
    if (ns == gridNs_)
        return;
    gridNs_ = ns;
    if (ns > 0 && gridSet_ < 0) {
        gridSet_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (gridSet_ < 0) {
            qWarning("EpollDispatcher: cannot create the readers' grid set (errno %d); reads as they come",
                     errno);
            gridNs_ = 0;
            return;
        }
    }
    // Every reader moves to the other set at the next pass.
    for (std::size_t fd = 0; fd < watches_.size(); ++fd) {
        Watch& w = watches_[fd];
        if (w.reader != nullptr || w.inGridSet != 0)
            markDirty(int(fd), w);
    }
    if (ns == 0) {
        applyWatchChanges();
        ::close(gridSet_);
        gridSet_ = -1;
        gridWatched_ = 0;
        return;
    }
    nextSweepNs_ = (nowNs() / ns + 1) * ns;
}

int EpollDispatcher::activateSockets(int ready) {
    int sent = 0;
    for (int i = 0; i < ready; ++i) {
        const epoll_event& ev = ready_[std::size_t(i)];
        const int fd = int(quint32(ev.data.u64));
        const quint32 epoch = quint32(ev.data.u64 >> 32);
        if (epoch == 0)
            continue; // the wake-up descriptor
        for (int slot = 0; slot < 3; ++slot) {
            if ((ev.events & kWakes[slot]) == 0)
                continue;
            // Looked up again for each: an earlier handler may have dropped or replaced the watch
            // (a socket closed, its number reused by the next one).
            const Watch* w = findWatch(fd);
            if (w == nullptr || w->epoch != epoch)
                break;
            if (slot == 0 && w->reader != nullptr) {
                sent += callReader(fd, epoch);
                continue;
            }
            QSocketNotifier* n = w->notifiers[slot];
            if (n == nullptr)
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(n, &event);
            ++sent;
        }
    }
    counts_.socketEvents += quint64(sent);
    return sent;
}

// Calls the reader of the watch with this epoch, if it still has one. Nothing of the watch is
// touched after the call: the reader may end it.
int EpollDispatcher::callReader(int fd, quint32 epoch) {
    const Watch* w = findWatch(fd);
    if (w == nullptr || w->epoch != epoch || w->reader == nullptr)
        return 0;
    w->reader(w->readerContext);
    return 1;
}

bool EpollDispatcher::sweepDue(qint64 now) const {
    return gridNs_ > 0 && gridWatched_ > 0 && now >= nextSweepNs_;
}

// The pass of a grid point: the readers of every descriptor readable now, each once, in one
// look at the grid's set. A reader that leaves data unread is called again at the next point.
int EpollDispatcher::sweepReaders() {
    const qint64 now = nowNs();
    nextSweepNs_ = (now / gridNs_ + 1) * gridNs_;
    swept_.resize(std::max<std::size_t>(gridWatched_, 1));
    int ready;
    do
        ready = ::epoll_wait(gridSet_, swept_.data(), int(swept_.size()), 0);
    while (ready < 0 && errno == EINTR);
    int sent = 0;
    sweepPointMs_ = now / gridNs_ * gridNs_ / kNsPerMs;
    for (int i = 0; i < ready; ++i) {
        const epoll_event& ev = swept_[std::size_t(i)];
        sent += callReader(int(quint32(ev.data.u64)), quint32(ev.data.u64 >> 32));
    }
    sweepPointMs_ = -1;
    counts_.socketEvents += quint64(sent);
    return sent;
}

// ----- timers

// Timers by id in a vector (Qt hands out small ids and reuses them) and their due times in a
// min-heap: starting and stopping a timer, which the programs do on every pass, allocates nothing.
// A stopped or restarted timer leaves its heap entry behind, stale by its generation.

EpollDispatcher::Timer* EpollDispatcher::findTimer(int timerId) {
    if (timerId <= 0 || std::size_t(timerId) >= timers_.size() || !timers_[std::size_t(timerId)].live)
        return nullptr;
    return &timers_[std::size_t(timerId)];
}

const EpollDispatcher::Timer* EpollDispatcher::findTimer(int timerId) const {
    return const_cast<EpollDispatcher*>(this)->findTimer(timerId);
}

bool EpollDispatcher::current(const Due& d) const {
    const Timer* t = findTimer(d.id);
    return t != nullptr && t->generation == d.generation;
}

void EpollDispatcher::schedule(int timerId, Timer& t) {
    ++t.generation;
    queue_.push_back({t.dueNs, timerId, t.generation});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    // Stale entries are dropped as they reach the top; rebuilt when they outnumber the live ones.
    if (queue_.size() > 2 * liveTimers_ + 64) {
        queue_.clear();
        for (std::size_t id = 0; id < timers_.size(); ++id) {
            if (timers_[id].live)
                queue_.push_back({timers_[id].dueNs, int(id), timers_[id].generation});
        }
        std::make_heap(queue_.begin(), queue_.end(), std::greater<>());
    }
}

void EpollDispatcher::dropStale() {
    while (!queue_.empty() && !current(queue_.front())) {
        std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
        queue_.pop_back();
    }
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
    if (timerId <= 0 || object == nullptr)
        return;
    qint64 ms = std::max<qint64>(interval, 0);
    if (timerType == Qt::VeryCoarseTimer)
        ms = ms == 0 ? 0 : std::max<qint64>(1000, (ms + 500) / 1000 * 1000);
    unregisterTimer(timerId);
    if (std::size_t(timerId) >= timers_.size())
        timers_.resize(std::max<std::size_t>(std::size_t(timerId) + 1, timers_.size() * 2));
    Timer& t = timers_[std::size_t(timerId)];
    t.object = object;
    t.intervalNs = ms * kNsPerMs;
    // On a whole millisecond of the monotonic clock (never before the interval has passed): the
    // timers of a program that counts in milliseconds, started at any fraction of one, then come
    // when their millisecond begins, not at a fraction of it that differs from start to start.
    t.dueNs = nowNs() + t.intervalNs;
    if (ms > 0)
        t.dueNs = (t.dueNs + kNsPerMs - 1) / kNsPerMs * kNsPerMs;
    t.type = timerType;
    t.firing = false;
    t.live = true;
    ++liveTimers_;
    schedule(timerId, t);
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    Timer* t = findTimer(timerId);
    if (t == nullptr)
        return false;
    t->live = false;
    t->firing = false;
    ++t->generation; // its heap entry goes stale
    --liveTimers_;
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    bool any = false;
    for (std::size_t id = 0; id < timers_.size(); ++id) {
        if (timers_[id].live && timers_[id].object == object)
            any = unregisterTimer(int(id)) || any;
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (std::size_t id = 0; id < timers_.size(); ++id) {
        const Timer& t = timers_[id];
        if (t.live && t.object == object)
            list.emplace_back(int(id), int(t.intervalNs / kNsPerMs), t.type);
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId) {
    const Timer* t = findTimer(timerId);
    if (t == nullptr)
        return -1;
    // Never more than the interval, though the due time was put on a whole millisecond after it.
    const qint64 left = std::max<qint64>(0, t->dueNs - nowNs());
    return int(std::min<qint64>(
        {(left + kNsPerMs - 1) / kNsPerMs, t->intervalNs / kNsPerMs, std::numeric_limits<int>::max()}));
}

// The due time of the earliest timer that is not being delivered now; -1 without one.
qint64 EpollDispatcher::earliestTimerNs() {
    dropStale();
    if (queue_.empty())
        return -1;
    if (!findTimer(queue_.front().id)->firing)
        return queue_.front().dueNs;
    // Only inside a nested loop, where a timer's handler runs further up the stack.
    qint64 earliest = -1;
    for (const Due& d : queue_) {
        if (current(d) && !findTimer(d.id)->firing && (earliest < 0 || d.dueNs < earliest))
            earliest = d.dueNs;
    }
    return earliest;
}

// When the pass of the next grid point starts: at the point, or with the last timer due at most a
// millisecond after it. A timer started at a fraction of a millisecond for a point is due at the
// point's millisecond or the next one: they and the point's reads then take one wake-up. (A
// program that reads on a grid has few timers: a look at each is cheap.)
qint64 EpollDispatcher::sweepWakeNs() const {
    qint64 at = nextSweepNs_;
    for (const Due& d : queue_) {
        if (d.dueNs >= nextSweepNs_ && d.dueNs <= nextSweepNs_ + kNsPerMs && d.dueNs > at && current(d) &&
            !findTimer(d.id)->firing)
            at = d.dueNs;
    }
    return at;
}

// Rounded up: the wait never ends before that time.
int EpollDispatcher::waitUntil(qint64 dueNs) {
    const qint64 left = dueNs - nowNs();
    if (left <= 0)
        return 0;
    return int(std::min<qint64>((left + kNsPerMs - 1) / kNsPerMs, std::numeric_limits<int>::max()));
}

// Sends the events of the timers due when the pass began, earliest first, each once; a timer
// started by one of them waits for the next pass.
int EpollDispatcher::activateTimers() {
    const qint64 now = nowNs();
    dueNow_.clear();
    for (dropStale(); !queue_.empty() && queue_.front().dueNs <= now; dropStale()) {
        std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
        dueNow_.push_back(queue_.back());
        queue_.pop_back();
    }
    int sent = 0;
    for (const Due& d : dueNow_) {
        Timer* t = findTimer(d.id);
        if (t == nullptr || t->generation != d.generation)
            continue; // stopped or started anew by an earlier one
        if (t->firing) {
            // In its handler further up the stack: it keeps its time.
            queue_.push_back(d);
            std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
            continue;
        }
        // The next time: a whole interval after this one, or after now when the loop fell behind.
        t->dueNs += t->intervalNs;
        if (t->dueNs <= now)
            t->dueNs = now + t->intervalNs;
        schedule(d.id, *t);
        t->firing = true;
        QObject* object = t->object;
        QTimerEvent event(d.id);
        QCoreApplication::sendEvent(object, &event);
        ++sent;
        if (Timer* after = findTimer(d.id)) // the handler may have stopped or restarted it
            after->firing = false;
    }
    counts_.timerEvents += quint64(sent);
    return sent;
}

// ----- the loop

// Waits for the kernel's events until `wakeNs` (or without end when it is -1, or not at all when
// `timeoutMs` is 0): to the microsecond where the kernel can (epoll_pwait2), so that a wake-up
// comes when it is due rather than in the next whole millisecond; otherwise by the milliseconds.
int EpollDispatcher::wait(int timeoutMs, qint64 wakeNs) {
    if (timeoutMs != 0 && wakeNs >= 0 && precise_) {
        const qint64 left = std::max<qint64>(0, wakeNs - nowNs());
        const timespec ts{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
        const int ready = ::epoll_pwait2(epoll_, ready_.data(), int(ready_.size()), &ts, nullptr);
        if (ready >= 0 || errno != ENOSYS)
            return ready;
        precise_ = false; // an older kernel
    }
    return ::epoll_wait(epoll_, ready_.data(), int(ready_.size()), timeoutMs);
}

void EpollDispatcher::wakeUp() {
    if (wakePending_.exchange(true))
        return;
    const quint64 one = 1;
    ssize_t rc;
    do
        rc = ::write(wakeFd_, &one, sizeof one);
    while (rc < 0 && errno == EINTR);
}

void EpollDispatcher::interrupt() {
    interrupted_.store(true);
    wakeUp();
}

void EpollDispatcher::drainWakeUps() {
    quint64 count = 0;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    wakePending_.store(false);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    interrupted_.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool withSockets = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !interrupted_.load();
    if (canWait)
        emit aboutToBlock();
    if (interrupted_.load())
        return false;

    applyWatchChanges();
    int timeout = 0;
    qint64 wakeNs = -1;
    if (canWait) {
        wakeNs = withTimers ? earliestTimerNs() : -1;
        if (withSockets && gridNs_ > 0 && gridWatched_ > 0 && (wakeNs < 0 || wakeNs >= nextSweepNs_))
            wakeNs = sweepWakeNs();
        timeout = wakeNs < 0 ? -1 : waitUntil(wakeNs);
    }
    int ready;
    do
        ready = wait(timeout, wakeNs);
    while (ready < 0 && errno == EINTR && !interrupted_.load());
    ready = std::max(ready, 0);
    if (timeout != 0)
        emit awake();
    ++counts_.wakeUps;

    int handled = 0;
    for (int i = 0; i < ready; ++i) {
        if (quint32(ready_[std::size_t(i)].data.u64 >> 32) == 0) {
            drainWakeUps();
            ++handled;
        }
    }
    if (withSockets) {
        handled += activateSockets(ready);
        // Before the timers, so that the ticks of this point find what came before it.
        if (sweepDue(nowNs()))
            handled += sweepReaders();
    }
    if (withTimers)
        handled += activateTimers();
    return handled > 0;
}

} // namespace veltra
