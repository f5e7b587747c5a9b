// The shared scheduler under a manual clock, and the engine's wake-ups through it: an idle link
// sleeps until the next poll or the silence limit, and a stalled engine does not blame the NSL.
#include "EngineRig.h"
#include "Scheduler.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace veltra {

class TestScheduler : public QObject {
    Q_OBJECT
private slots:
    void wakesInOrderOfDueTime();
    void slotsChangeInsideHandlers();
    void pastNearAndFarTimesKeepTheirOrder();
    void timerFollowsTheEarliestWakeUp();
    void idleLinkSleepsUntilPollOrSilence();
    void textWaitsForTheNextTickOnly();
    void scanPhaseKeepsAFixedGrid();
    void sharedGridTicksOnTheClock();
    void stallIsNotSilence_data();
    void stallIsNotSilence();
};

void TestScheduler::wakesInOrderOfDueTime() {
    test::ManualClock clock;
    SharedScheduler sched(clock);
    const qint64 t0 = clock.monotonicMs();
    QStringList woken;
    auto a = sched.slot([&] { woken << u"a"_s; });
    auto b = sched.slot([&] { woken << u"b"_s; });
    auto c = sched.slot([&] { woken << u"c"_s; });
    a->wakeAt(t0 + 300);
    b->wakeAt(t0 + 100);
    c->wakeAt(t0 + 200);
    a->wakeAt(t0 + 150); // re-armed: the earlier time replaces the later
    c->cancel();
    QCOMPARE(sched.armedCount(), 2);
    QCOMPARE(sched.nextDueMs(), t0 + 100);

    QCOMPARE(sched.runDue(), 0);
    clock.advance(149);
    QCOMPARE(sched.runDue(), 1);
    clock.advance(1000);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(woken, (QStringList{u"b"_s, u"a"_s}));
    QVERIFY(!a->isArmed());
    QCOMPARE(sched.nextDueMs(), qint64(-1));

    // Many re-arms of one slot leave one wake-up.
    for (int i = 0; i < 1000; ++i)
        a->wakeAt(clock.monotonicMs() + 1000 - i);
    clock.advance(1000);
    QCOMPARE(sched.runDue(), 1);
}

void TestScheduler::slotsChangeInsideHandlers() {
    test::ManualClock clock;
    SharedScheduler sched(clock);
    std::unique_ptr<WakeSlot> victim;
    std::unique_ptr<WakeSlot> self;
    int victimRuns = 0;
    int selfRuns = 0;
    const qint64 t0 = clock.monotonicMs();
    std::unique_ptr<WakeSlot> successor;
    int successorRuns = 0;
    self = sched.slot([&] {
        ++selfRuns;
        victim.reset(); // another slot due in the same round goes away
        // A slot made in its place is not woken by what was due for the one that went.
        successor = sched.slot([&] { ++successorRuns; });
        self->wakeAt(clock.monotonicMs()); // and it re-arms itself for now: next round
    });
    victim = sched.slot([&] { ++victimRuns; });
    self->wakeAt(t0 + 10);
    victim->wakeAt(t0 + 10);
    clock.advance(10);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(selfRuns, 1);
    QCOMPARE(victimRuns, 0);
    QCOMPARE(successorRuns, 0);
    QVERIFY(!successor->isArmed());
    QCOMPARE(sched.armedCount(), 1);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(selfRuns, 2);
    self.reset();
    QCOMPARE(sched.armedCount(), 0);

    // A round run from inside a handler (a nested event loop) wakes only what is due then; the
    // outer round's other slots are each woken once, in order, and the next rounds still work.
    QStringList order;
    std::unique_ptr<WakeSlot> second;
    std::unique_ptr<WakeSlot> third;
    std::unique_ptr<WakeSlot> nested = sched.slot([&] { order << u"nested"_s; });
    std::unique_ptr<WakeSlot> nested2 = sched.slot([&] { order << u"nested2"_s; });
    std::unique_ptr<WakeSlot> first = sched.slot([&] {
        order << u"first"_s;
        nested->wakeAt(clock.monotonicMs());
        nested2->wakeAt(clock.monotonicMs());
        QCOMPARE(sched.runDue(), 2);
    });
    second = sched.slot([&] { order << u"second"_s; });
    third = sched.slot([&] { order << u"third"_s; });
    for (int round = 0; round < 2; ++round) {
        const qint64 t = clock.monotonicMs();
        first->wakeAt(t + 1);
        second->wakeAt(t + 2);
        third->wakeAt(t + 3);
        clock.advance(3);
        QCOMPARE(sched.runDue(), 3);
    }
    const QStringList oneRound{u"first"_s, u"nested"_s, u"nested2"_s, u"second"_s, u"third"_s};
    QCOMPARE(order, oneRound + oneRound);
    QCOMPARE(sched.armedCount(), 0);
}

// Times already past, within the next seconds and far ahead are kept apart; a jump of the clock
// over all of them wakes each once, in order of due time, and a slot moved back and forth
// between two times wakes only at the last.
void TestScheduler::pastNearAndFarTimesKeepTheirOrder() {
    test::ManualClock clock;
    SharedScheduler sched(clock);
    const qint64 t0 = clock.monotonicMs();
    QStringList woken;
    std::vector<std::unique_ptr<WakeSlot>> owned;
    const auto make = [&](const QString& name) {
        owned.push_back(sched.slot([&woken, name] { woken << name; }));
        return owned.back().get();
    };
    WakeSlot* later = make(u"far"_s);
    WakeSlot* soon = make(u"near"_s);
    WakeSlot* past = make(u"past"_s);
    WakeSlot* edge = make(u"edge"_s);
    WakeSlot* beyond = make(u"beyond"_s);
    WakeSlot* moved = make(u"moved"_s);
    later->wakeAt(t0 + 10000);
    beyond->wakeAt(t0 + 4096);
    edge->wakeAt(t0 + 4095);
    soon->wakeAt(t0 + 5);
    past->wakeAt(t0 - 5);
    WakeSlot* earlier = make(u"earlier"_s);
    earlier->wakeAt(t0 - 10);
    QCOMPARE(sched.nextDueMs(), t0 - 10);
    QCOMPARE(sched.runDue(), 2);
    QCOMPARE(woken, (QStringList{u"earlier"_s, u"past"_s}));
    QCOMPARE(past->lateMs(), qint64(5));

    // The earliest cancelled: the next one is found past its stale place.
    soon->cancel();
    QCOMPARE(sched.nextDueMs(), t0 + 4095);
    soon->wakeAt(t0 + 5);
    QCOMPARE(sched.nextDueMs(), t0 + 5);
    for (int i = 0; i < 100; ++i) { // a tick, then back to the poll time
        moved->wakeAt(t0 + 10);
        moved->wakeAt(t0 + 3000);
    }
    moved->cancel();
    moved->wakeAt(t0 + 3000);
    QCOMPARE(sched.armedCount(), 5);

    clock.advance(20000);
    QCOMPARE(sched.runDue(), 5);
    QCOMPARE(woken,
             (QStringList{u"earlier"_s, u"past"_s, u"near"_s, u"moved"_s, u"edge"_s, u"beyond"_s, u"far"_s}));
    QCOMPARE(later->lateMs(), qint64(10000));
    QCOMPARE(sched.armedCount(), 0);
    QCOMPARE(sched.nextDueMs(), qint64(-1));
    QCOMPARE(sched.runDue(), 0);
    // Armed again for the time it just woke for: due at once.
    moved->wakeAt(t0 + 3000);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(woken.last(), u"moved"_s);

    // After the jump the wheel counts from the new time.
    const qint64 t1 = clock.monotonicMs();
    later->wakeAt(t1 + 9000);
    soon->wakeAt(t1 + 1);
    QCOMPARE(sched.nextDueMs(), t1 + 1);
    clock.advance(1);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(sched.nextDueMs(), t1 + 9000);
    clock.advance(8998);
    QCOMPARE(sched.runDue(), 0);
    clock.advance(1);
    QCOMPARE(sched.runDue(), 1);
    QCOMPARE(woken.last(), u"far"_s);
}

// On the real timer: a wake-up armed after a later one, or left when the earliest is cancelled,
// still comes on its time and in order.
void TestScheduler::timerFollowsTheEarliestWakeUp() {
    Clock& clock = SystemClock::instance();
    SharedScheduler sched(clock);
    QStringList woken;
    qint64 wokenAt = 0;
    auto a = sched.slot([&] { woken << u"a"_s; });
    auto b = sched.slot([&] {
        woken << u"b"_s;
        wokenAt = clock.monotonicMs();
    });
    auto c = sched.slot([&] { woken << u"c"_s; });
    const qint64 t0 = clock.monotonicMs();
    a->wakeAt(t0 + 5000);
    c->wakeAt(t0 + 20); // earlier than the timer's wake-up, then cancelled
    b->wakeAt(t0 + 40); // earlier than a: the timer must not wait for a
    c->cancel();
    QVERIFY(QTest::qWaitFor([&] { return !woken.isEmpty(); }, 3000));
    QCOMPARE(woken, QStringList{u"b"_s});
    QVERIFY(wokenAt >= t0 + 40);  // never before its time
    QVERIFY(wokenAt < t0 + 2500); // and not held until a's
    QVERIFY(a->isArmed());
    QCOMPARE(sched.armedCount(), 1);
    // Re-armed sooner, a comes long before its first time too.
    a->wakeAt(clock.monotonicMs() + 10);
    QVERIFY(QTest::qWaitFor([&] { return woken.size() == 2; }, 3000));
    QCOMPARE(woken.last(), u"a"_s);
    QCOMPARE(sched.armedCount(), 0);
}

namespace {

// An engine on a shared scheduler with the rig's manual clock and fake NSL.
struct SharedRig {
    test::ManualClock clock;
    SharedScheduler sched{clock};
    test::EngineRig rig{test::EngineRig::Store::None};
    std::unique_ptr<LinkEngine> engine = std::make_unique<LinkEngine>(clock, sched);
    test::EngineRecorder rec{*engine};

    bool connect() {
        engine->start(rig.dir.path());
        engine->connectTo(QString(), u"127.0.0.1"_s, rig.nsl.portText());
        return QTest::qWaitFor([this] { return engine->isconnected(); }) && rig.nsl.waitForCmd(100, 1);
    }
    int polls() const { return int(rec.startingWith(u"> alive >"_s).size()); }
    // Moves the clock and runs what is due, as the timer would when the time comes.
    void pass(qint64 ms) {
        clock.advance(ms);
        sched.runDue();
    }
};

} // namespace

void TestScheduler::idleLinkSleepsUntilPollOrSilence() {
    SharedRig s;
    QVERIFY(s.connect());
    const qint64 up = s.clock.monotonicMs();
    // Nothing waits: the next wake-up is the first scan, then the poll; no 10 ms ticks.
    QCOMPARE(s.engine->nextWakeMs(), up + 1000);
    s.pass(1000);
    QCOMPARE(s.engine->nextWakeMs(), up + 2000);
    s.pass(1000);
    s.pass(999);
    QCOMPARE(s.polls(), 1);
    s.pass(1);
    QCOMPARE(s.polls(), 2);

    // The NSL answers: the answer is taken within a tick and the silence limit moves on.
    s.rig.nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return !s.engine->receivequeue().isEmpty(); }));
    QVERIFY(s.engine->nextWakeMs() <= s.clock.monotonicMs() + 10);
    s.pass(10);
    QCOMPARE(s.rec.startingWith(u"< quit <"_s).size(), 1);
    const qint64 answered = s.clock.monotonicMs();

    // Silent from here: polls every 3 s, the failure exactly 7 s after the answer.
    for (int i = 0; i < 7; ++i)
        s.pass(1000);
    QCOMPARE(s.rec.count(u"Receiverausfall"_s), 1);
    QCOMPARE(s.clock.monotonicMs() - answered, qint64(7000));
    QCOMPARE(s.polls(), 4);
    QCOMPARE(s.engine->nextWakeMs(), qint64(-1));
    QCOMPARE(s.sched.armedCount(), 0);
}

void TestScheduler::textWaitsForTheNextTickOnly() {
    SharedRig s;
    QVERIFY(s.connect());
    const qint64 up = s.clock.monotonicMs();
    s.pass(1000);       // the first scan
    s.clock.advance(3); // between two ticks of the processing timer
    s.rig.nsl.sendPollAnswer();
    s.rig.nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return s.engine->receivequeue().size() == 2; }));
    // The timer runs all along: its next tick comes 7 ms later, not a whole period after arrival.
    QCOMPARE(s.engine->nextWakeMs(), up + 1010);
    s.pass(7);
    QCOMPARE(s.rec.startingWith(u"< quit <"_s).size(), 1);
    // One text per tick: the second waits a whole period.
    QCOMPARE(s.engine->nextWakeMs(), up + 1020);
    s.pass(9);
    QCOMPARE(s.rec.startingWith(u"< quit <"_s).size(), 1);
    s.pass(1);
    QCOMPARE(s.rec.startingWith(u"< quit <"_s).size(), 2);
}

// With a scan phase the rows go out between two polls and just before a processing tick, on a
// fixed grid that a late scan does not shift; the receipt is taken at the tick right after it.
void TestScheduler::scanPhaseKeepsAFixedGrid() {
    SharedRig s;
    s.engine->setScanPhase(497);
    QVERIFY(s.connect());
    const qint64 up = s.clock.monotonicMs();
    QCOMPARE(s.engine->nextWakeMs(), up + 497);
    s.engine->compose(MessageEntries{});
    s.pass(497);
    QVERIFY(s.rig.nsl.waitForCmd(102, 1));
    s.pass(1);
    s.rig.nsl.sendReceipt(1);
    QVERIFY(QTest::qWaitFor([&] { return s.engine->receivequeue().size() == 1; }));
    QCOMPARE(s.engine->nextWakeMs(), up + 500);
    QCOMPARE(s.rec.startingWith(u"<{"_s).size(), 0);
    s.pass(2);
    QCOMPARE(s.rec.startingWith(u"<{"_s).size(), 1);
    QCOMPARE(s.engine->nextWakeMs(), up + 1497);

    // A scan that runs late keeps the grid: the next one is still on it.
    s.pass(1000);
    QCOMPARE(s.engine->nextWakeMs(), up + 2497);
    // A stall past several grid points runs one scan and skips ahead to the next point.
    s.pass(2600);
    QCOMPARE(s.engine->nextWakeMs(), up + 4497);
    QCOMPARE(s.polls(), 2); // the poll at 3 s went out on its own time
}

// On the shared grid the ticks of a link that came up between two grid points fall on the
// multiples of 10 ms of the monotonic clock, a late tick does not move them, the scans count from
// the grid point before the link came up, and the poll waits for the tick at or after its time.
void TestScheduler::sharedGridTicksOnTheClock() {
    SharedRig s;
    s.engine->setScanPhase(497);
    s.engine->setSharedTickGrid(true);
    s.clock.advance(4);
    QVERIFY(s.connect());
    const qint64 grid = s.clock.monotonicMs() - 4;
    QCOMPARE(grid % 10, qint64(0));
    QCOMPARE(s.engine->nextWakeMs(), grid + 497);
    s.engine->compose(MessageEntries{});
    s.pass(493);
    QVERIFY(s.rig.nsl.waitForCmd(102, 1));
    s.pass(1);
    s.rig.nsl.sendReceipt(1);
    QVERIFY(QTest::qWaitFor([&] { return s.engine->receivequeue().size() == 1; }));
    QCOMPARE(s.engine->nextWakeMs(), grid + 500);
    s.pass(4); // the tick comes 2 ms late
    QCOMPARE(s.rec.startingWith(u"<{"_s).size(), 1);
    s.rig.nsl.sendPollAnswer();
    QVERIFY(QTest::qWaitFor([&] { return s.engine->receivequeue().size() == 1; }));
    QCOMPARE(s.engine->nextWakeMs(), grid + 510); // still on the grid
    s.pass(8);
    QCOMPARE(s.rec.startingWith(u"< quit <"_s).size(), 1);

    QCOMPARE(s.engine->nextWakeMs(), grid + 1497);
    s.pass(987);
    s.pass(1000);
    // The poll is due 3 s after the link came up, at grid + 3004: it goes at the tick after.
    QCOMPARE(s.engine->nextWakeMs(), grid + 3010);
    s.pass(512);
    QCOMPARE(s.polls(), 1);
    s.pass(1);
    QCOMPARE(s.polls(), 2);
}

void TestScheduler::stallIsNotSilence_data() {
    QTest::addColumn<bool>("nslAnswered"); // the NSL answered while the engine could not run
    QTest::newRow("NSL answered meanwhile") << true;
    QTest::newRow("NSL silent meanwhile") << false;
}

// The event loop was held for 20 s: the engine wakes far behind its time. It does not declare
// the NSL dead for a silence it could not observe; it polls and gives the NSL its full time.
void TestScheduler::stallIsNotSilence() {
    QFETCH(bool, nslAnswered);
    SharedRig s;
    QVERIFY(s.connect());
    if (nslAnswered)
        s.rig.nsl.sendPollAnswer();
    s.pass(20000);
    QCOMPARE(s.rec.count(u"Receiverausfall"_s), 0);
    QCOMPARE(s.polls(), 2);
    if (nslAnswered) {
        QVERIFY(QTest::qWaitFor([&] {
            s.pass(10);
            return s.rec.startingWith(u"< quit <"_s).size() == 1;
        }));
    }
    // On time from here: a silent NSL fails after its 7 s.
    const qint64 from = s.clock.monotonicMs();
    while (s.rec.count(u"Receiverausfall"_s) == 0 && s.clock.monotonicMs() - from < 9000)
        s.pass(100);
    QCOMPARE(s.rec.count(u"Receiverausfall"_s), 1);
    QVERIFY2(s.clock.monotonicMs() - from >= 6900, qPrintable(QString::number(s.clock.monotonicMs() - from)));
}

} // namespace veltra

QTEST_GUILESS_MAIN(veltra::TestScheduler)
#include "test_scheduler.moc"
