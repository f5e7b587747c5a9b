// The epoll event dispatcher of veltra-aes-run, installed as this program's main-thread
// dispatcher: timers, socket notifiers, posted events from this and other threads, interrupt and
// exit, nested loops, and Qt's own TCP sockets on top of it.
#include "EpollDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using veltra::EpollDispatcher;

namespace {

EpollDispatcher* dispatcher() {
    return qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
}

// A pair of connected local sockets, closed at the end.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
};

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs the loop until `done` holds or `ms` have passed; true when it held.
template <typename Done> bool spinUntil(Done done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace

class TestDispatcher : public QObject {
    Q_OBJECT
private slots:
    void isInstalled();
    void timersFireInOrderAndNotEarly();
    void repeatingTimerKeepsItsPaceAndStops();
    void timerStoppedByAnotherDoesNotFire();
    void restartedTimersFireOnceAtTheirLastTime();
    void timersStartedInOneMillisecondComeTogether();
    void nestedLoopDoesNotReenterARunningTimer();
    void socketNotifiersFireWhileDataWaits();
    void notifierOnAReusedNumberGetsNoStaleEvent();
    void readerTakesTheReadSide();
    void readerEndingItsSocketInTheCall_data();
    void readerEndingItsSocketInTheCall();
    void readersKeepToTheGrid();
    void sweepWaitsForATimerJustAfterItsPoint();
    void postedEventsAreDelivered();
    void wakeUpFromAnotherThreadEndsTheWait();
    void interruptAndExitEndTheLoop();
    void tcpSocketsWorkOnIt();
};

void TestDispatcher::isInstalled() {
    QVERIFY(dispatcher() != nullptr);
}

// Three single-shot timers started out of order fire in the order of their times, none before it.
void TestDispatcher::timersFireInOrderAndNotEarly() {
    QElapsedTimer clock;
    clock.start();
    QList<int> order;
    QList<qint64> at;
    for (int ms : {60, 20, 40}) {
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [&, ms] {
            order << ms;
            at << clock.elapsed();
        });
    }
    QVERIFY(spinUntil([&] { return order.size() == 3; }));
    QCOMPARE(order, (QList<int>{20, 40, 60}));
    for (int i = 0; i < 3; ++i)
        QVERIFY2(at[i] >= order[i], qPrintable(u"fired at %1 ms, due at %2"_s.arg(at[i]).arg(order[i])));
}

// A 10 ms timer fires about every 10 ms (no drift: the next time counts from the last due time),
// reports its remaining time, and is silent once stopped.
void TestDispatcher::repeatingTimerKeepsItsPaceAndStops() {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    int fired = 0;
    connect(&timer, &QTimer::timeout, this, [&] { ++fired; });
    QElapsedTimer clock;
    clock.start();
    timer.start(10);
    const int left = timer.remainingTime();
    QVERIFY2(left >= 0 && left <= 10, qPrintable(QString::number(left)));
    QVERIFY(spinUntil([&] { return fired >= 20; }));
    // 20 ticks take at least 200 ms; on a loaded machine a late tick does not add up to drift.
    QVERIFY2(clock.elapsed() >= 200, qPrintable(QString::number(clock.elapsed())));
    timer.stop();
    QCOMPARE(timer.remainingTime(), -1);
    const int stoppedAt = fired;
    QTest::qWait(50);
    QCOMPARE(fired, stoppedAt);
}

void TestDispatcher::timerStoppedByAnotherDoesNotFire() {
    QTimer second;
    second.setSingleShot(true);
    bool secondFired = false;
    connect(&second, &QTimer::timeout, this, [&] { secondFired = true; });
    QTimer first;
    first.setSingleShot(true);
    bool firstFired = false;
    connect(&first, &QTimer::timeout, this, [&] {
        firstFired = true;
        second.stop();
    });
    // Both due in the same pass: the first one's handler runs first and stops the second.
    first.start(5);
    second.start(6);
    QTest::qWait(100);
    QVERIFY(firstFired);
    QVERIFY(!secondFired);
}

// A handler that runs a nested loop: its own repeating timer is not sent again from inside,
// other timers go on, and the nested loop does not spin on the held one.
// Timers started again and again, as the programs do on every pass, leave stale entries in the
// queue: each still fires once, at its last time and in the order of the last times, and one
// stopped meanwhile does not fire.
void TestDispatcher::restartedTimersFireOnceAtTheirLastTime() {
    QTimer early;
    QTimer late;
    QTimer stopped;
    QList<QString> fired;
    QElapsedTimer clock;
    qint64 earlyAt = -1;
    for (QTimer* t : {&early, &late, &stopped}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    connect(&early, &QTimer::timeout, this, [&] {
        fired << u"early"_s;
        earlyAt = clock.elapsed();
    });
    connect(&late, &QTimer::timeout, this, [&] { fired << u"late"_s; });
    connect(&stopped, &QTimer::timeout, this, [&] { fired << u"stopped"_s; });
    clock.start();
    for (int i = 0; i < 5000; ++i) {
        early.start(1000 + i % 7);
        late.start(40 + i % 3);
        stopped.start(5 + i % 5);
    }
    stopped.stop();
    early.start(20);
    QVERIFY(spinUntil([&] { return fired.size() >= 2; }));
    QTest::qWait(30);
    QCOMPARE(fired, (QList<QString>{u"early"_s, u"late"_s}));
    QVERIFY2(earlyAt >= 20, qPrintable(QString::number(earlyAt)));
}

// Timers of the same interval started at different fractions of one millisecond are due at the
// start of the same later millisecond: one wake-up delivers them, and neither comes early.
void TestDispatcher::timersStartedInOneMillisecondComeTogether() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Both started in the second half of a millisecond, 0.3 ms apart at most.
        const qint64 ms = steadyNs() / 1'000'000 + 2;
        const auto sleepUntil = [](qint64 ns) {
            const timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        };
        QTimer first;
        QTimer second;
        quint64 wakeUps[2] = {0, 0};
        qint64 firedAt[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            QTimer* t = i == 0 ? &first : &second;
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
            connect(t, &QTimer::timeout, this, [&, i] {
                wakeUps[i] = dispatcher()->counts().wakeUps;
                firedAt[i] = steadyNs();
            });
        }
        sleepUntil(ms * 1'000'000 + 500'000);
        const qint64 firstAt = steadyNs();
        first.start(5);
        sleepUntil(ms * 1'000'000 + 800'000);
        const qint64 secondAt = steadyNs();
        second.start(5);
        const bool oneMillisecond = firstAt / 1'000'000 == ms && secondAt / 1'000'000 == ms;
        for (int passes = 0; (firedAt[0] == 0 || firedAt[1] == 0) && passes < 100; ++passes)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QVERIFY(firedAt[0] >= firstAt + 5'000'000 && firedAt[1] >= secondAt + 5'000'000);
        if (!oneMillisecond)
            continue;
        QCOMPARE(wakeUps[0], wakeUps[1]);
        return;
    }
    QSKIP("the machine was too busy to start both timers within one millisecond");
}

void TestDispatcher::nestedLoopDoesNotReenterARunningTimer() {
    QTimer outer;
    outer.setTimerType(Qt::PreciseTimer);
    int depth = 0;
    int maxDepth = 0;
    int outerFired = 0;
    quint64 wakeUpsInside = 0;
    connect(&outer, &QTimer::timeout, this, [&] {
        ++outerFired;
        if (outerFired > 1)
            return;
        maxDepth = std::max(maxDepth, ++depth);
        QEventLoop nested;
        int ticks = 0;
        QTimer inner;
        connect(&inner, &QTimer::timeout, &nested, [&] {
            if (++ticks == 10)
                nested.quit();
        });
        const quint64 before = dispatcher()->counts().wakeUps;
        inner.start(10); // 100 ms inside, while the outer timer comes due ten times
        nested.exec();
        wakeUpsInside = dispatcher()->counts().wakeUps - before;
        --depth;
    });
    outer.start(5);
    QVERIFY(spinUntil([&] { return outerFired >= 2; }));
    outer.stop();
    QCOMPARE(maxDepth, 1);
    // Ten inner ticks need about ten wake-ups; a loop spinning on the held timer would need
    // thousands.
    QVERIFY2(wakeUpsInside < 200, qPrintable(QString::number(wakeUpsInside)));
}

// Level-triggered like poll(): the reader fires while data waits, and again next pass if it
// was not read; the writer fires while there is room; a disabled notifier stays silent.
void TestDispatcher::socketNotifiersFireWhileDataWaits() {
    SocketPair pair;
    QVERIFY(pair.fd[0] >= 0);
    QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fd[0], QSocketNotifier::Write);
    int reads = 0;
    int writes = 0;
    QByteArray got;
    connect(&reader, &QSocketNotifier::activated, this, [&] {
        if (++reads < 3)
            return; // left unread twice: it must come again
        char buf[64];
        const ssize_t n = ::read(pair.fd[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
    });
    connect(&writer, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writer.setEnabled(false);
    });
    QVERIFY(spinUntil([&] { return writes == 1; }));
    QCOMPARE(reads, 0);
    QCOMPARE(::write(pair.fd[1], "abc", 3), ssize_t(3));
    QVERIFY(spinUntil([&] { return got == "abc"; }));
    QCOMPARE(reads, 3);
    QTest::qWait(30);
    QCOMPARE(reads, 3); // nothing waits now
    QCOMPARE(writes, 1);
    reader.setEnabled(false);
    QCOMPARE(::write(pair.fd[1], "d", 1), ssize_t(1));
    QTest::qWait(30);
    QCOMPARE(reads, 3);
    reader.setEnabled(true);
    QVERIFY(spinUntil([&] { return reads == 4; }));
}

// Two sockets ready in the same pass; the first one's handler closes the other and a new socket
// takes its number: what the kernel said about the closed socket is not delivered to the new one.
void TestDispatcher::notifierOnAReusedNumberGetsNoStaleEvent() {
    SocketPair p;
    SocketPair q;
    std::unique_ptr<QSocketNotifier> readers[2] = {
        std::make_unique<QSocketNotifier>(p.fd[0], QSocketNotifier::Read),
        std::make_unique<QSocketNotifier>(q.fd[0], QSocketNotifier::Read)};
    SocketPair* pairs[2] = {&p, &q};
    std::unique_ptr<QSocketNotifier> newReader;
    int newHits = 0;
    int firstFired = -1;
    bool reused = false;
    for (int i = 0; i < 2; ++i) {
        connect(readers[i].get(), &QSocketNotifier::activated, this, [&, i] {
            readers[i]->setEnabled(false);
            if (firstFired >= 0)
                return;
            firstFired = i;
            SocketPair& victim = *pairs[1 - i];
            const int number = victim.fd[0];
            readers[1 - i].reset();
            ::close(victim.fd[0]);
            int fresh[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fresh) != 0)
                return;
            ::close(victim.fd[1]);
            victim.fd[0] = fresh[0];
            victim.fd[1] = fresh[1];
            reused = fresh[0] == number;
            newReader = std::make_unique<QSocketNotifier>(fresh[0], QSocketNotifier::Read);
            connect(newReader.get(), &QSocketNotifier::activated, this, [&] {
                ++newHits;
                char c;
                while (::read(newReader->socket(), &c, 1) > 0) {
                }
            });
        });
    }
    // Both readable before the loop runs: one wait reports both.
    QCOMPARE(::write(p.fd[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(q.fd[1], "x", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return firstFired >= 0; }));
    QTest::qWait(30);
    if (!reused)
        QSKIP("the descriptor number was not reused");
    QCOMPARE(newHits, 0);
    // The new notifier is live: data on its socket wakes it.
    QCOMPARE(::write(pairs[1 - firstFired]->fd[1], "y", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return newHits == 1; }));
}

// A reader set on a descriptor gets its read readiness in place of the read notifier (which stays
// silent), also with that notifier off; the writer keeps its events; cleared, the notifier has
// them again. A reader is level-triggered too.
void TestDispatcher::readerTakesTheReadSide() {
    SocketPair pair;
    QVERIFY(pair.fd[0] >= 0);
    const int fd = pair.fd[0];
    QSocketNotifier reader(fd, QSocketNotifier::Read);
    int notified = 0;
    connect(&reader, &QSocketNotifier::activated, this, [&] {
        ++notified;
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    struct Calls {
        int fd = -1;
        int count = 0;
        QByteArray got;
    } calls{fd, 0, {}};
    const auto readSome = [](void* context) {
        auto* c = static_cast<Calls*>(context);
        if (++c->count < 3)
            return; // left unread twice: it must come again
        char buf[64];
        const ssize_t n = ::read(c->fd, buf, sizeof buf);
        if (n > 0)
            c->got.append(buf, n);
    };
    dispatcher()->setReader(fd, readSome, &calls);
    QCOMPARE(::write(pair.fd[1], "abc", 3), ssize_t(3));
    QVERIFY(spinUntil([&] { return calls.got == "abc"; }));
    QCOMPARE(calls.count, 3);
    QCOMPARE(notified, 0);

    // Another context does not clear it.
    int other = 0;
    dispatcher()->clearReader(fd, &other);
    reader.setEnabled(false); // the reader does not need the notifier
    QCOMPARE(::write(pair.fd[1], "de", 2), ssize_t(2));
    QVERIFY(spinUntil([&] { return calls.got == "abcde"; }));
    QCOMPARE(notified, 0);

    // A writer on the same descriptor keeps its events.
    QSocketNotifier writer(fd, QSocketNotifier::Write);
    int writes = 0;
    connect(&writer, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writer.setEnabled(false);
    });
    QVERIFY(spinUntil([&] { return writes == 1; }));

    dispatcher()->clearReader(fd, &calls);
    reader.setEnabled(true);
    const int before = calls.count;
    QCOMPARE(::write(pair.fd[1], "f", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return notified == 1; }));
    QCOMPARE(calls.count, before);
}

void TestDispatcher::readerEndingItsSocketInTheCall_data() {
    QTest::addColumn<int>("gridMs");
    QTest::newRow("read as data comes") << 0;
    QTest::newRow("read on a 10 ms grid") << 10;
}

// Two sockets ready in the same pass, each with a reader. The first called ends the other's
// socket from inside the call (clears its reader, closes it) and a new socket with a read
// notifier takes its number: the reader is not called again, and what the kernel said about the
// closed socket does not reach the new one.
void TestDispatcher::readerEndingItsSocketInTheCall() {
    QFETCH(int, gridMs);
    dispatcher()->setReaderGrid(gridMs);
    const auto gridOff = qScopeGuard([] { dispatcher()->setReaderGrid(0); });
    SocketPair pairs[2];
    struct Link {
        Link* all = nullptr;
        SocketPair* pairs = nullptr;
        int index = 0;
        int calls = 0;
        int* first = nullptr;
        std::unique_ptr<QSocketNotifier>* fresh = nullptr;
        bool* reused = nullptr;
    };
    int first = -1;
    bool reused = false;
    int freshHits = 0;
    std::unique_ptr<QSocketNotifier> fresh;
    Link links[2];
    const auto onReadable = [](void* context) {
        auto* l = static_cast<Link*>(context);
        ++l->calls;
        char c;
        while (::read(l->pairs[l->index].fd[0], &c, 1) > 0) {
        }
        if (*l->first >= 0)
            return;
        *l->first = l->index;
        SocketPair& victim = l->pairs[1 - l->index];
        const int number = victim.fd[0];
        dispatcher()->clearReader(number, &l->all[1 - l->index]);
        ::close(victim.fd[0]);
        ::close(victim.fd[1]);
        int made[2];
        victim.fd[0] = victim.fd[1] = -1;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, made) != 0)
            return;
        victim.fd[0] = made[0];
        victim.fd[1] = made[1];
        *l->reused = made[0] == number;
        *l->fresh = std::make_unique<QSocketNotifier>(made[0], QSocketNotifier::Read);
    };
    for (int i = 0; i < 2; ++i) {
        links[i] = Link{links, pairs, i, 0, &first, &fresh, &reused};
        dispatcher()->setReader(pairs[i].fd[0], onReadable, &links[i]);
    }
    QCOMPARE(::write(pairs[0].fd[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(pairs[1].fd[1], "x", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return first >= 0; }));
    QVERIFY(fresh);
    connect(fresh.get(), &QSocketNotifier::activated, this, [&] {
        ++freshHits;
        char c;
        while (::read(int(fresh->socket()), &c, 1) > 0) {
        }
    });
    QTest::qWait(30);
    QCOMPARE(links[1 - first].calls, 0);
    if (!reused)
        QSKIP("the descriptor number was not reused");
    QCOMPARE(freshHits, 0);
    QCOMPARE(::write(pairs[1 - first].fd[1], "y", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return freshHits == 1; }));
    QCOMPARE(links[1 - first].calls, 0);
    dispatcher()->clearReader(pairs[first].fd[0], &links[first]);
}

// Reads on a 10 ms grid: a reader is called only in the sweep of a grid point (sweepPointMs() is
// that point, a multiple of 10 ms of the steady clock at or before the call, and -1 at any other
// time), at most once per point however often its data comes, and before the timers of the same
// pass; a read notifier on another descriptor still fires as its data comes, and the reader's own
// descriptor's read notifier stays silent. Off again, the reader is called as data comes.
void TestDispatcher::readersKeepToTheGrid() {
    SocketPair pair;
    SocketPair other;
    QVERIFY(pair.fd[0] >= 0 && other.fd[0] >= 0);
    const int fd = pair.fd[0];
    QSocketNotifier ownNotifier(fd, QSocketNotifier::Read);
    int ownNotified = 0;
    connect(&ownNotifier, &QSocketNotifier::activated, this, [&] { ++ownNotified; });
    QSocketNotifier otherNotifier(other.fd[0], QSocketNotifier::Read);
    QByteArray otherGot;
    QList<qint64> otherPoints;
    connect(&otherNotifier, &QSocketNotifier::activated, this, [&] {
        otherPoints << dispatcher()->sweepPointMs();
        char buf[256];
        ssize_t n;
        while ((n = ::read(other.fd[0], buf, sizeof buf)) > 0)
            otherGot.append(buf, n);
    });
    struct Calls {
        int fd = -1;
        QList<qint64> points; // sweepPointMs() in each call
        QList<qint64> atMs;   // the steady clock's ms at each call
        QByteArray got;
    } calls;
    calls.fd = fd;
    const auto readAll = [](void* context) {
        auto* c = static_cast<Calls*>(context);
        c->points << dispatcher()->sweepPointMs();
        c->atMs << steadyNs() / 1'000'000;
        char buf[256];
        ssize_t n;
        while ((n = ::read(c->fd, buf, sizeof buf)) > 0)
            c->got.append(buf, n);
    };
    dispatcher()->setReaderGrid(10);
    const auto gridOff = qScopeGuard([fd, &calls] {
        dispatcher()->clearReader(fd, &calls);
        dispatcher()->setReaderGrid(0);
    });
    QCOMPARE(dispatcher()->readerGridMs(), qint64(10));
    dispatcher()->setReader(fd, readAll, &calls);

    // A byte a millisecond on both sockets for 100 ms.
    QElapsedTimer span;
    span.start();
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            (void)::write(pair.fd[1], "x", 1);
            (void)::write(other.fd[1], "y", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool all = spinUntil([&] { return calls.got.size() == 100 && otherGot.size() == 100; });
    writer.join();
    const qint64 elapsed = span.elapsed();
    QVERIFY2(all, qPrintable(u"read %1 and %2 of 100 bytes"_s.arg(calls.got.size()).arg(otherGot.size())));
    QVERIFY2(calls.points.size() <= elapsed / 10 + 2,
             qPrintable(u"%1 reader calls in %2 ms"_s.arg(calls.points.size()).arg(elapsed)));
    for (qsizetype i = 0; i < calls.points.size(); ++i) {
        const qint64 point = calls.points[i];
        QVERIFY2(point >= 0 && point % 10 == 0 && point <= calls.atMs[i],
                 qPrintable(u"call at %1 ms in the sweep of %2"_s.arg(calls.atMs[i]).arg(point)));
        if (i > 0)
            QVERIFY(point > calls.points[i - 1]);
    }
    QVERIFY(!otherPoints.isEmpty());
    QVERIFY(std::all_of(otherPoints.begin(), otherPoints.end(), [](qint64 p) { return p == -1; }));
    QCOMPARE(dispatcher()->sweepPointMs(), qint64(-1));
    QCOMPARE(ownNotified, 0);

    // The sweep comes before the timers of its pass: data waiting, a timer due at once, and the
    // loop first run past the next grid point.
    calls.got.clear();
    QCOMPARE(::write(pair.fd[1], "z", 1), ssize_t(1));
    QByteArray readBeforeTimer;
    bool fired = false;
    QTimer timer; // a timer of the dispatcher's (singleShot(0) would be a posted call)
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [&] {
        fired = true;
        readBeforeTimer = calls.got;
    });
    timer.start(0);
    const qint64 nextPoint = (steadyNs() / 10'000'000 + 1) * 10'000'000;
    std::this_thread::sleep_for(std::chrono::nanoseconds(nextPoint - steadyNs() + 1'000'000));
    QVERIFY(spinUntil([&] { return fired; }));
    QCOMPARE(readBeforeTimer, "z"_ba);

    // Off the grid: called as data comes, outside any sweep.
    dispatcher()->setReaderGrid(0);
    calls.points.clear();
    QCOMPARE(::write(pair.fd[1], "w", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return calls.got == "zw"; }));
    QCOMPARE(calls.points, (QList<qint64>{-1}));
    QCOMPARE(ownNotified, 0);
}

// A timer's time is whole milliseconds from when it was started, so the timers of a grid point's
// ticks come a little after the point: a timer due less than a millisecond after the point gets
// the same wake-up as the point's reads, even when the wait begins at a time from which the point
// is a fraction of a millisecond nearer than the timer.
void TestDispatcher::sweepWaitsForATimerJustAfterItsPoint() {
    SocketPair pair;
    QVERIFY(pair.fd[0] >= 0);
    struct Seen {
        int fd = -1;
        quint64 readAtWakeUp = 0;
    } seen;
    seen.fd = pair.fd[0];
    const auto readAll = [](void* context) {
        auto* s = static_cast<Seen*>(context);
        s->readAtWakeUp = dispatcher()->counts().wakeUps;
        char buf[64];
        while (::read(s->fd, buf, sizeof buf) > 0) {
        }
    };
    dispatcher()->setReaderGrid(10);
    const auto gridOff = qScopeGuard([&seen] {
        dispatcher()->clearReader(seen.fd, &seen);
        dispatcher()->setReaderGrid(0);
    });
    dispatcher()->setReader(seen.fd, readAll, &seen);
    const auto sleepUntil = [](qint64 ns) {
        const timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    };
    // A busy machine can start the timer too late for the case: then it is tried again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The point 10 to 20 ms ahead. Just before the timer is started (so that it is due 0.6 ms
        // after the point), a pass that does not wait takes the sweep of the point before, if it
        // has not been taken yet.
        const qint64 point = (steadyNs() / 10'000'000 + 2) * 10'000'000;
        sleepUntil(point + 600'000 - 4'000'000);
        QCoreApplication::processEvents();
        quint64 timerAtWakeUp = 0;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [&] { timerAtWakeUp = dispatcher()->counts().wakeUps; });
        const qint64 startedFrom = steadyNs();
        timer.start(4);
        const qint64 startedBy = steadyNs();
        seen.readAtWakeUp = 0;
        QCOMPARE(::write(pair.fd[1], "x", 1), ssize_t(1));
        // The wait begins 2.9 ms before the point: rounded up, the point alone would end it 0.1 ms
        // after the point, half a millisecond before the timer.
        sleepUntil(point - 2'900'000);
        // Passes that wait (spinUntil's do not).
        for (int passes = 0; timerAtWakeUp == 0 && passes < 100; ++passes)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const bool timed = startedFrom + 4'000'000 >= point && startedBy + 4'000'000 < point + 900'000;
        if (!timed)
            continue;
        QVERIFY(seen.readAtWakeUp != 0);
        QCOMPARE(seen.readAtWakeUp, timerAtWakeUp);
        return;
    }
    QSKIP("the machine was too busy to start the timer within the millisecond after the point");
}

// Posted events in their order, one posted by another on a later pass, and a deferred delete,
// delivered by a running loop.
void TestDispatcher::postedEventsAreDelivered() {
    QEventLoop loop;
    QStringList seen;
    QPointer<QObject> doomed = new QObject;
    QTimer check;
    connect(&check, &QTimer::timeout, &loop, [&] {
        if (seen.size() == 3 && doomed.isNull())
            loop.exit(0);
    });
    QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
    QMetaObject::invokeMethod(
        &loop, [&] { seen << u"a"_s; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        &loop,
        [&] {
            seen << u"b"_s;
            QMetaObject::invokeMethod(
                &loop, [&] { seen << u"c"_s; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    doomed->deleteLater();
    check.start(5);
    QCOMPARE(loop.exec(), 0);
    QCOMPARE(seen, (QStringList{u"a"_s, u"b"_s, u"c"_s}));
}

// A loop blocked without any timer wakes for an event posted from another thread.
void TestDispatcher::wakeUpFromAnotherThreadEndsTheWait() {
    QEventLoop loop;
    bool delivered = false;
    QTimer guard; // ends a hung test, far later than the post
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(1); });
    guard.start(10000);
    std::thread poster([&] {
        QThread::msleep(30);
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                delivered = true;
                loop.exit(0);
            },
            Qt::QueuedConnection);
    });
    QElapsedTimer t;
    t.start();
    const int code = loop.exec();
    poster.join();
    QCOMPARE(code, 0);
    QVERIFY(delivered);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
}

// interrupt() from another thread ends a wait that nothing else would end; exit() from a timer
// ends exec() with its code.
void TestDispatcher::interruptAndExitEndTheLoop() {
    EpollDispatcher* main = dispatcher();
    std::thread interrupter([main] {
        QThread::msleep(30);
        main->interrupt();
    });
    QElapsedTimer t;
    t.start();
    // Blocks: no timer, no socket, no posted event.
    main->processEvents(QEventLoop::WaitForMoreEvents);
    interrupter.join();
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));

    QEventLoop loop;
    QTimer::singleShot(10, &loop, [&] { loop.exit(7); });
    QCOMPARE(loop.exec(), 7);
}

// Qt's TCP sockets on this dispatcher: connect, a round trip both ways, the peer's close seen.
void TestDispatcher::tcpSocketsWorkOnIt() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* accepted = nullptr;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        accepted = server.nextPendingConnection();
        connect(accepted, &QTcpSocket::readyRead, accepted,
                [accepted] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    bool disconnected = false;
    connect(&client, &QTcpSocket::disconnected, this, [&] { disconnected = true; });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState && accepted; }));
    const QByteArray big(200'000, 'z'); // more than one write: the writer notifier does the rest
    client.write(big);
    QByteArray echoed;
    connect(&client, &QTcpSocket::readyRead, this, [&] { echoed += client.readAll(); });
    QVERIFY(spinUntil([&] { return echoed.size() >= big.size(); }));
    QCOMPARE(echoed, big);
    accepted->close();
    QVERIFY(spinUntil([&] { return disconnected; }));
}

int main(int argc, char** argv) {
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dispatcher.moc"
