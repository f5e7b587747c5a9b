// The scenario driver on a real link engine against the fake NSL, with the engine's clock in the
// test's hand: deadlines and the receiver failure are judged on that clock, so seconds pass at
// once; only the socket's round trips are waited for.
#include "FakeNsl.h"
#include "LinkEngine.h"
#include "ManualClock.h"
#include "MessageTracker.h"
#include "Outbox.h"
#include "ScenarioDriver.h"
#include "Tminijson.h"

#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::runner;
using namespace veltra::test;

namespace {

// Runs short step lists through a ScenarioDriver and checks the exit code, the recorded
// expectations and the error or failure text. Small helpers build the steps, and Rig wires clock,
// outbox, engine, tracker and driver together and starts the driver at once. From then on a test
// alternates between two kinds of time: it waits in the event loop until the socket traffic has
// reached a known point, then advances the manual clock. That order matters, because moving the
// clock too early would make an answer still on its way count as late.
Step step(StepType type) {
    Step s;
    s.type = type;
    return s;
}

Step expect(ExpectType type, qint64 ms = 0) {
    Step s = step(StepType::Expect);
    s.expect = type;
    s.expectMs = ms;
    return s;
}

Step send(Deadlines deadlines) {
    Step s = step(StepType::Send);
    s.message.kind = int(MessageKind::Event);
    s.deadlines = deadlines;
    return s;
}

// One run: the engine (outbox in memory), the tracker and the driver on a manual clock.
struct Rig {
    // Declaration order counts: the clock exists before the engine that is built on it, and
    // destruction runs in reverse, so the driver goes before the tracker, the engine, the key and
    // the scenario it was constructed with.
    ManualClock clock;
    Scenario scenario;
    SecretText key;
    LinkEngine engine{clock};
    std::unique_ptr<MessageTracker> tracker;
    std::unique_ptr<ScenarioDriver> driver;
    // Empty until the driver reports its end, so a test can tell a run still going from one that
    // ended with any code.
    std::optional<ExitCode> result;

    Rig(const QString& port, std::vector<Step> steps) {
        scenario.nsl = {u"127.0.0.1"_s, port};
        scenario.steps = std::move(steps);
        engine.startWith(std::make_unique<Outbox>(Outbox::InMemory{}));
        tracker = std::make_unique<MessageTracker>(clock);
        driver = std::make_unique<ScenarioDriver>(scenario, key, clock, *tracker, engine);
        // Connected before start(), so that an end reported during start() is caught as well. The
        // lambda keeps this, so a Rig has to stay where it was built.
        QObject::connect(driver.get(), &ScenarioDriver::finished, driver.get(),
                         [this](ExitCode code) { result = code; });
        driver->start();
    }
    bool finished() {
        // Waits in real time with the event loop running and gives false when Qt's default timeout
        // passes; it does not move the manual clock.
        return QTest::qWaitFor([this] { return result.has_value(); });
    }
};

} // namespace

class TestDriver : public QObject {
    Q_OBJECT
private slots:
    void acknowledgementDeadlineOnTheEngineClock_data();
    void acknowledgementDeadlineOnTheEngineClock();
    void receiverFailureExpectations_data();
    void receiverFailureExpectations();
    void onlyTheFirstConnectFailingIsExitThree();
};

void TestDriver::acknowledgementDeadlineOnTheEngineClock_data() {
    QTest::addColumn<qint64>("ackAfterMs");
    QTest::addColumn<int>("codeValue");
    // The send step allows 2000 ms for the acknowledgement: 1500 is inside it, 2500 is 500 ms
    // over.
    QTest::newRow("in time") << qint64(1500) << toInt(ExitCode::Ok);
    QTest::newRow("late") << qint64(2500) << toInt(ExitCode::ExpectationFailed);
}

void TestDriver::acknowledgementDeadlineOnTheEngineClock() {
    QFETCH(qint64, ackAfterMs);
    QFETCH(int, codeValue);
    const auto code = ExitCode(codeValue);
    FakeNsl nsl;
    nsl.setAnswerPolls(true);
    nsl.setSendReceipts(true);
    Rig rig(nsl.portText(), {step(StepType::Connect), send({1000, 2000}), expect(ExpectType::AllAcknowledged),
                             step(StepType::Disconnect)});
    // The link is up and the message composed; the scan that sends it runs now.
    QVERIFY(QTest::qWaitFor([&] { return rig.tracker->records().size() == 1; }));
    rig.engine.scanOutbox();
    // The receipt has to be in while the clock still stands at the start. If the clock moved
    // first, a receipt at 1500 would miss its own limit of 1000 ms and the run would fail for the
    // wrong reason.
    QVERIFY(QTest::qWaitFor([&] { return rig.tracker->records()[0].receipts == 1; }));
    // A receipt alone must not end the run; the expect step is still waiting for the
    // acknowledgement.
    QVERIFY(!rig.result);

    // Advanced before the acknowledgement is sent, so it arrives at 1500 or 2500 ms and carries
    // that same time.
    rig.clock.advance(ackAfterMs);
    nsl.sendAcknowledgement(1, Tminijson::dateTimeText(rig.clock.now()));
    QVERIFY(rig.finished());
    QCOMPARE(*rig.result, code);
    const QString why = rig.tracker->failureText(0);
    // The failure text names the acknowledgement exactly when the run should fail, and the check
    // after it rules out the receipt as a cause.
    QCOMPARE(why.contains(u"acknowledgement"_s), code != ExitCode::Ok);
    QVERIFY2(!why.contains(u"receipt"_s), qPrintable(why));
    QCOMPARE(rig.tracker->expectations().size(), std::size_t(1));
    QCOMPARE(rig.tracker->expectations()[0].passed, code == ExitCode::Ok);
}

void TestDriver::receiverFailureExpectations_data() {
    QTest::addColumn<int>("typeValue");
    QTest::addColumn<int>("codeValue");
    QTest::newRow("expected") << int(ExpectType::ReceiverFailure) << toInt(ExitCode::Ok);
    QTest::newRow("not expected") << int(ExpectType::NoReceiverFailure) << toInt(ExitCode::ExpectationFailed);
}

void TestDriver::receiverFailureExpectations() {
    QFETCH(int, typeValue);
    QFETCH(int, codeValue);
    const auto type = ExpectType(typeValue);
    const auto code = ExitCode(codeValue);
    FakeNsl nsl; // never answers a poll
    // The expectation covers 60000 ms, but the clock moves only 7001, so the verdict in both rows
    // comes from the failure itself and not from the period running out.
    Rig rig(nsl.portText(), {step(StepType::Connect), expect(type, 60000)});
    // The link has to be up first, so that the jump of the clock counts as silence on an open
    // connection.
    QVERIFY(QTest::qWaitFor([&] { return rig.engine.isconnected(); }));
    rig.clock.advance(7001); // the engine's silence limit
    QVERIFY(rig.finished());
    QCOMPARE(*rig.result, code);
    QCOMPARE(rig.tracker->expectations().size(), std::size_t(1));
    QCOMPARE(rig.tracker->expectations()[0].passed, code == ExitCode::Ok);
}

void TestDriver::onlyTheFirstConnectFailingIsExitThree() {
    {
        Rig rig(QString::number(FakeNsl::closedPort()), {step(StepType::Connect), send({})});
        QVERIFY(rig.finished());
        QCOMPARE(*rig.result, ExitCode::ConnectFailed);
        QVERIFY(!rig.driver->error().isEmpty());
    }
    // Held by pointer so that it can be destroyed in the middle of the run.
    auto nsl = std::make_unique<FakeNsl>();
    nsl->setAnswerPolls(true);
    Step pause = step(StepType::Wait);
    // The pause keeps the second connect back while the test notices the disconnect and takes the
    // NSL away.
    pause.waitMs = 500;
    Rig rig(nsl->portText(),
            {step(StepType::Connect), step(StepType::Disconnect), pause, step(StepType::Connect), send({})});
    // The count shows that the first connect reached the NSL; with the link closed as well, the
    // disconnect step is through and the pause or the second connect is next.
    QVERIFY(QTest::qWaitFor(
        [&] { return nsl->connectionCount() == 1 && rig.engine.linkState() == LinkState::Closed; }));
    nsl.reset(); // the NSL is gone before the second connect
    QVERIFY(rig.finished());
    // An earlier connect succeeded, so this failure counts as a failed run and not as
    // ConnectFailed.
    QCOMPARE(*rig.result, ExitCode::ExpectationFailed);
    QVERIFY(rig.driver->error().contains(u"failed"_s));
}

QTEST_GUILESS_MAIN(TestDriver)
#include "test_driver.moc"
