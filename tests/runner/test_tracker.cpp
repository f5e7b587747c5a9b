// The message tracker: per-message deadlines met and missed, the checks of the NSL's answers
// with the allow list, receiver failures, poll round trips and the latency statistics.

#include "ManualClock.h"
#include "MessageTracker.h"
#include "Tminijson.h"

#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::TDateTime;
using veltra::test::ManualClock;

// Outcome travels through test data columns, which use Qt's metatype system; the macro has to
// stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(veltra::runner::Outcome)

namespace {

// The receipt deadline is 2000 ms and the acknowledgement deadline 10000 ms, both counted from
// sending. The times and the "2s" and "10s" texts in the tables below depend on these two values.
constexpr Deadlines kDeadlines{2000, 10000};

// A tracker on a manual clock with one template; times in the calls are ms after the start.
struct Run {
    // The order of these members matters: the tracker is constructed on the clock, and templ comes
    // from a call on the tracker.
    ManualClock clock;
    MessageTracker tracker;
    quint32 templ;
    explicit Run(FindingSet allow = {})
        : tracker(clock, allow), templ(tracker.addTemplate(3, u"4711"_s, kDeadlines)) {}
    // The tracker takes absolute monotonic times, so each offset is turned into one here before it
    // is passed on.
    qint64 at(qint64 ms) const { return tracker.startMs() + ms; }
    // advance() takes a span, so the clock's present position is subtracted: standing at 100 ms,
    // moveTo(300) advances by 200. Times within one test must therefore not go backwards.
    void moveTo(qint64 ms) { clock.advance(at(ms) - clock.monotonicMs()); }

    // Storing and sending happen at the same instant, so the deadlines count from `ms` here. Tests
    // that need a gap between the two call the tracker directly.
    void send(qint32 trid, qint64 ms = 0) {
        moveTo(ms);
        tracker.stored(0, trid, templ, at(ms));
        tracker.sent(0, trid, at(ms));
    }
    // The raw text goes along with the trid because findings quote it.
    void receipt(qint32 trid, qint64 ms) {
        moveTo(ms);
        const QString text = u"{\"cmd\":103,\"trid\":"_s % QString::number(trid) % u'}';
        tracker.receipt(0, trid, at(ms), text);
    }
    // `quittime` is the member's text as the NSL sends it; a null text leaves the member out.
    void ack(qint32 trid, qint64 ms, const QString& quittime, std::optional<TDateTime> wallNow = {}) {
        // A run.now() given as `quittime` was read before this move, so it may lag the arrival by
        // the span moved. The tests keep that lag small enough not to count as skew.
        moveTo(ms);
        QString text = u"{\"cmd\":104,\"trid\":"_s % QString::number(trid);
        // Testing for null and not for empty keeps a missing member apart from one that is present
        // but empty.
        if (!quittime.isNull())
            text += u",\"quittime\":\""_s % quittime % u'"';
        text += u'}';
        // When getdatetime throws, `read` stays 0 and the exception ends here; the tracker still
        // gets the raw text to judge what was wrong.
        TDateTime read = 0; // as the engine reads it
        try {
            read = veltra::Tminijson(text).getdatetime(u"quittime"_s);
        } catch (const std::exception&) {
        }
        tracker.ack(0, trid, at(ms), read, text, wallNow);
    }
    QString now() const { return veltra::Tminijson::dateTimeText(clock.now()); }
};

} // namespace

// Qt Test pairs each slot with the slot of the same name plus _data and runs it once per row, so
// the names must stay in step. Each row builds its own tracker and nothing carries over.
class TrackerTest : public QObject {
    Q_OBJECT

private slots:
    void deadlines_data();
    void deadlines();
    void settlingAndNextDeadline();
    void findings_data();
    void findings();
    void receiverFailuresAndPolls();
    void percentiles_data();
    void percentiles();
    void latencyStatistics();
    void recordStaysSmall();
};

// Each row is a timeline with the outcomes it must lead to. The rows sit close to the limits: an
// arrival exactly at a deadline is met, one millisecond later it is missed.
void TrackerTest::deadlines_data() {
    QTest::addColumn<qint64>("sentAt");    // -1: never sent
    QTest::addColumn<qint64>("receiptAt"); // -1: none
    QTest::addColumn<qint64>("ackAt");     // -1: none
    QTest::addColumn<qint64>("sweepAt");   // -1: no sweep
    QTest::addColumn<bool>("finish");      // the run ends after the sweep
    QTest::addColumn<Outcome>("receipt");
    QTest::addColumn<Outcome>("ack");
    QTest::addColumn<QString>("failure"); // fragment; empty: passes

    const auto met = Outcome::Met;
    const auto missed = Outcome::Missed;
    const auto open = Outcome::Open;
    QTest::newRow("both in time") << 0LL << 30LL << 900LL << -1LL << false << met << met << QString();
    QTest::newRow("receipt exactly at the deadline")
        << 0LL << 2000LL << 10000LL << -1LL << false << met << met << QString();
    QTest::newRow("receipt late") << 0LL << 2001LL << 3000LL << -1LL << false << missed << met
                                  << u"receipt deadline 2s missed: arrived after 2001 ms"_s;
    QTest::newRow("ack late") << 0LL << 10LL << 10001LL << -1LL << false << met << missed
                              << u"acknowledgement deadline 10s missed: arrived after 10001 ms"_s;
    // Sent at 1500, the receipt is due by 3500 and the acknowledgement by 11500. Counted from
    // storing at 0, both answers would be late.
    QTest::newRow("deadlines count from sending")
        << 1500LL << 3400LL << 11400LL << -1LL << false << met << met << QString();
    // A sweep at exactly 2000 decides nothing yet; the receipt is first missed at 2001, as the
    // next row shows.
    QTest::newRow("no answer yet, deadline not passed")
        << 0LL << -1LL << -1LL << 2000LL << false << open << open << QString();
    QTest::newRow("no receipt past the deadline") << 0LL << -1LL << 500LL << 2001LL << false << missed << met
                                                  << u"receipt deadline 2s missed: none arrived"_s;
    // Without a sending time the deadlines run from storing, so at 10001 both have passed.
    QTest::newRow("never sent") << -1LL << -1LL << -1LL << 10001LL << false << missed << missed
                                << u"the message was never sent"_s;
    // The sweep at 2500 finds the unsent message past 2000 and marks its receipt missed. Sending
    // at 2600 does not reopen that, although the receipt comes only 100 ms later; the
    // acknowledgement can still be met.
    QTest::newRow("sent after its receipt deadline passed unsent")
        << 2600LL << 2700LL << 2800LL << 2500LL << false << missed << met << u"receipt deadline 2s missed"_s;
    // Finishing at 5000 turns the open acknowledgement into a missed one, well before its own
    // deadline at 10000.
    QTest::newRow("run ends first") << 0LL << 100LL << -1LL << 5000LL << true << met << missed
                                    << u"the run ended before it arrived"_s;
}

void TrackerTest::deadlines() {
    QFETCH(qint64, sentAt);
    QFETCH(qint64, receiptAt);
    QFETCH(qint64, ackAt);
    QFETCH(qint64, sweepAt);
    QFETCH(bool, finish);
    QFETCH(Outcome, receipt);
    QFETCH(Outcome, ack);
    QFETCH(QString, failure);

    Run run;
    // Storing happens in each row, even when the message is never sent, so that there is a record
    // to look at below.
    run.tracker.stored(0, 1, run.templ, run.at(0));
    // The events in the order of their times.
    std::vector<std::pair<qint64, int>> events;
    if (sweepAt >= 0)
        events.push_back({sweepAt, 0});
    if (sentAt >= 0)
        events.push_back({sentAt, 1});
    if (receiptAt >= 0)
        events.push_back({receiptAt, 2});
    if (ackAt >= 0)
        events.push_back({ackAt, 3});
    // Pairs compare by time first and then by event number, so events at the same millisecond
    // would run as sweep, sent, receipt, acknowledgement.
    std::stable_sort(events.begin(), events.end());
    for (const auto& [t, what] : events) {
        switch (what) {
        case 0:
            run.moveTo(t);
            run.tracker.sweep(run.at(t));
            break;
        case 1:
            run.moveTo(t);
            // Run::send would store trid 1 a second time, so only the sending is reported here.
            run.tracker.sent(0, 1, run.at(t));
            break;
        case 2:
            run.receipt(1, t);
            break;
        case 3:
            // A current quittime keeps skew findings out of a test that is about deadlines.
            run.ack(1, t, run.now());
            break;
        }
    }
    // The end time is taken from sweepAt, so a row that sets `finish` must also give a sweep time.
    if (finish)
        run.tracker.finish(run.at(sweepAt));
    const MessageRecord& r = run.tracker.records().front();
    QCOMPARE(run.tracker.receiptOutcome(r), receipt);
    QCOMPARE(run.tracker.ackOutcome(r), ack);
    const QString text = run.tracker.failureText(0);
    if (failure.isEmpty())
        QVERIFY2(text.isEmpty(), qPrintable(text));
    else
        QVERIFY2(text.contains(failure), qPrintable(text));
    // A message fails exactly when a deadline was missed; the run passes otherwise.
    QCOMPARE(run.tracker.failed(r), receipt == Outcome::Missed || ack == Outcome::Missed);
    // The run's verdict is compared only once both outcomes are decided.
    if (receipt != Outcome::Open && ack != Outcome::Open)
        QCOMPARE(run.tracker.passed(), failure.isEmpty());
}

// Follows two overlapping messages to the point where neither waits any more. The clock is not
// moved to the later times: the tracker decides by the time passed to each call.
void TrackerTest::settlingAndNextDeadline() {
    Run run;
    run.send(1, 0);
    run.send(2, 100);
    // Message 1 was sent at 0 and its receipt is still in time at 2000, so the next moment at
    // which something can be missed is 2001. Message 2 would follow at 2101.
    QCOMPARE(run.tracker.nextDeadline(), run.at(2001));
    QVERIFY(!run.tracker.allSettled(run.at(100)));
    run.receipt(1, 200);
    run.receipt(2, 300);
    run.ack(1, 400, run.now());
    QCOMPARE(run.tracker.nextDeadline(), run.at(10101)); // message 2's acknowledgement
    QVERIFY(run.tracker.allSettled(run.at(400), 1));     // the first message alone
    // Message 2 was sent at 100, so its acknowledgement is in time up to 10100 and missed at
    // 10101. No sweep is called in this test; asking with the later time is enough.
    QVERIFY(!run.tracker.allSettled(run.at(10100)));
    QVERIFY(run.tracker.allSettled(run.at(10101)));
    // -1 means that no message is waiting for an answer.
    QCOMPARE(run.tracker.nextDeadline(), qint64(-1));
    QCOMPARE(run.tracker.missedCount(), qint64(1));

    // A message the outbox refused fails at once and never waits.
    run.tracker.storeFailed(0, run.templ, run.at(10200));
    QVERIFY(run.tracker.allSettled(run.at(10200)));
    // The refused message has no trid but still gets a record, the third one, hence index 2.
    QVERIFY(run.tracker.failureText(2).contains(u"the outbox refused the message"_s));
    QCOMPARE(run.tracker.missedCount(), qint64(2));
}

// A script line is a verb, a trid and, for an ack, a word for the kind of quittime. `expected`
// lists findings whether allowed or not, since allowing one changes the verdict and not the
// record.
void TrackerTest::findings_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<QStringList>("expected"); // finding names in order
    QTest::addColumn<QString>("text");         // fragment of the last finding's text
    QTest::addColumn<bool>("passed");

    const QStringList none;
    QTest::newRow("clean") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1"_s} << none << none
                           << QString() << true;
    QTest::newRow("unknown trid in a receipt")
        << QStringList{u"send 1"_s, u"receipt 7"_s} << none << QStringList{u"unknown-trid"_s}
        << u"{\"cmd\":103,\"trid\":7}"_s << false;
    QTest::newRow("unknown trid in an ack")
        << QStringList{u"ack 9"_s} << none << QStringList{u"unknown-trid"_s} << u"\"trid\":9"_s << false;
    // A trid that is stored but not yet sent counts as unknown, because the NSL cannot have an
    // answer to it.
    QTest::newRow("receipt for a stored, unsent message")
        << QStringList{u"store 1"_s, u"receipt 1"_s} << none << QStringList{u"unknown-trid"_s} << QString()
        << false;
    QTest::newRow("duplicate receipt")
        << QStringList{u"send 1"_s, u"receipt 1"_s, u"receipt 1"_s, u"ack 1"_s} << none
        << QStringList{u"duplicate-receipt"_s} << u"\"trid\":1"_s << false;
    QTest::newRow("duplicate ack") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1"_s, u"ack 1"_s} << none
                                   << QStringList{u"duplicate-ack"_s} << u"\"cmd\":104"_s << false;
    QTest::newRow("ack before receipt") << QStringList{u"send 1"_s, u"ack 1"_s, u"receipt 1"_s} << none
                                        << QStringList{u"ack-before-receipt"_s} << QString() << false;
    QTest::newRow("ack before receipt allowed")
        << QStringList{u"send 1"_s, u"ack 1"_s, u"receipt 1"_s} << QStringList{u"ack-before-receipt"_s}
        << QStringList{u"ack-before-receipt"_s} << QString() << true;
    QTest::newRow("quittime missing")
        << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 missing"_s} << none
        << QStringList{u"quittime-missing"_s} << u"{\"cmd\":104,\"trid\":1}"_s << false;
    QTest::newRow("quittime empty") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 empty"_s} << none
                                    << QStringList{u"quittime-missing"_s} << QString() << false;
    QTest::newRow("quittime unreadable") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 bad"_s} << none
                                         << QStringList{u"quittime-unreadable"_s} << u"yesterday"_s << false;
    // The text has the shape of a date and time but month 13 and day 45 do not exist, so it is
    // treated like unreadable text.
    QTest::newRow("quittime no date") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 invalid"_s} << none
                                      << QStringList{u"quittime-unreadable"_s} << u"2024-13-45"_s << false;
    // 301 s off is a finding while 240 s off, in a row below, is not; the tolerance lies between
    // the two.
    QTest::newRow("quittime skew") << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 skew"_s} << none
                                   << QStringList{u"quittime-skew"_s} << u"off the local clock by 301 s"_s
                                   << false;
    // A load run passes the engine's reading of the clock for the acknowledgement: the check
    // goes by that one, not by another reading.
    QTest::newRow("quittime skew from the caller's time")
        << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 given-later"_s} << none
        << QStringList{u"quittime-skew"_s} << u"off the local clock by 301 s"_s << false;
    // Against the clock this quittime is 301 s off, but the caller's time is shifted by the same
    // amount, so the difference that counts is 0.
    QTest::newRow("quittime near the caller's time")
        << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 given-with-skew"_s} << none << none << QString()
        << true;
    QTest::newRow("quittime 4 minutes off")
        << QStringList{u"send 1"_s, u"receipt 1"_s, u"ack 1 near"_s} << none << none << QString() << true;
    QTest::newRow("undecodable frame") << QStringList{u"undecodable"_s} << none
                                       << QStringList{u"undecodable-frame"_s} << u"bad padding"_s << false;
    // Both findings are kept, the quittime's first. Allowing one of them does not excuse the
    // other, so the run still fails.
    QTest::newRow("two findings on one answer")
        << QStringList{u"send 1"_s, u"ack 1 missing"_s} << QStringList{u"ack-before-receipt"_s}
        << QStringList{u"quittime-missing"_s, u"ack-before-receipt"_s} << QString() << false;
}

void TrackerTest::findings() {
    QFETCH(QStringList, script);
    QFETCH(QStringList, allow);
    QFETCH(QStringList, expected);
    QFETCH(QString, text);
    QFETCH(bool, passed);

    // The names in the table must be ones findingFromName knows, since its result is dereferenced
    // without a check.
    FindingSet allowed;
    for (const QString& name : allow)
        allowed.add(*findingFromName(name));
    Run run(allowed);
    qint64 t = 0;
    for (const QString& line : script) {
        const QStringList w = line.split(u' ');
        // Steps are 10 ms apart, which keeps the answers of these short scripts far inside both
        // deadlines.
        t += 10;
        const qint32 trid = w.size() > 1 ? w[1].toInt() : 0;
        if (w[0] == u"send"_s) {
            run.send(trid, t);
        } else if (w[0] == u"store"_s) {
            run.tracker.stored(0, trid, run.templ, run.at(t));
        } else if (w[0] == u"receipt"_s) {
            run.receipt(trid, t);
        } else if (w[0] == u"ack"_s) {
            // value() returns an empty string when there is no third word, so a plain "ack 1"
            // falls through to the current time below.
            const QString how = w.value(2);
            // The clock moves before it is read, so that the offsets below count from the moment
            // of the acknowledgement; the move inside Run::ack then has nothing left to do.
            run.moveTo(t);
            const TDateTime now = run.clock.now();
            const QString quittime =
                how == u"missing"_s   ? QString()
                : how == u"empty"_s   ? u""_s
                : how == u"bad"_s     ? u"yesterday"_s
                : how == u"invalid"_s ? u"2024-13-45T10:00:00.000Z"_s
                : how == u"skew"_s    ? veltra::Tminijson::dateTimeText(now + 301 * veltra::kSecond)
                : how == u"near"_s    ? veltra::Tminijson::dateTimeText(now - 240 * veltra::kSecond)
                                      : run.now();
            // given-later: the caller's time is 301 s after the clock; given-with-skew: the
            // quittime is, and so is the caller's time.
            std::optional<TDateTime> given;
            if (how.startsWith(u"given-"_s))
                given = now + 301 * veltra::kSecond;
            run.ack(trid, t, how == u"given-with-skew"_s ? veltra::Tminijson::dateTimeText(*given) : quittime,
                    given);
        } else if (w[0] == u"undecodable"_s) {
            run.tracker.undecodable(0, run.at(t), u"the frame cannot be decrypted: bad padding"_s);
        }
    }
    QStringList got;
    for (const FindingRecord& f : run.tracker.findings()) {
        got << findingName(f.finding);
        QCOMPARE(f.allowed, allow.contains(findingName(f.finding)));
    }
    QCOMPARE(got, expected);
    // back() needs at least one finding, so a row without findings must leave `text` empty.
    if (!text.isEmpty())
        QVERIFY2(run.tracker.findings().back().text.contains(text),
                 qPrintable(run.tracker.findings().back().text));
    // 20 s after the last step both deadlines are over for each message of the script.
    run.tracker.finish(run.at(t + 20000));
    // Only the findings decide here; the deadlines of these scripts are all met or missed alike.
    QCOMPARE(run.tracker.unallowedFindingCount() == 0, passed);
    for (const QString& name : expected)
        QVERIFY(run.tracker.findingCount(*findingFromName(name)) >= 1);
}

void TrackerTest::receiverFailuresAndPolls() {
    ManualClock clock;
    // The third argument sets up three receivers, indexed 0 to 2; receiver 1 stays idle.
    MessageTracker tracker(clock, {}, 3);
    const qint64 t0 = tracker.startMs();
    tracker.linkUp(0, t0);
    tracker.linkUp(0, t0 + 100);
    tracker.linkUp(2, t0);
    tracker.pollSent(0, t0);
    tracker.pollAnswered(0, t0 + 12, 12);
    // This second poll gets no answer, which is why receiver 0 ends with two polls sent and one
    // answered.
    tracker.pollSent(0, t0 + 3000);
    tracker.pollSent(2, t0);
    tracker.pollAnswered(2, t0 + 4, 4);

    // The expectation has to be set before the failure is reported. Receiver 2's failure is then
    // counted on the receiver but makes no finding and leaves the run passing.
    tracker.setReceiverFailureExpected(2, true);
    tracker.receiverFailure(2, t0 + 7000);
    QVERIFY(tracker.passed());
    tracker.receiverFailure(0, t0 + 7000);
    QVERIFY(!tracker.passed());
    QCOMPARE(tracker.findingCount(Finding::ReceiverFailure), qint64(1));

    const auto& r = tracker.receivers();
    QCOMPARE(r.size(), std::size_t(3));
    QCOMPARE(r[0].connects, 2u);
    QCOMPARE(r[0].pollsSent, 2u);
    QCOMPARE(r[0].pollsAnswered, 1u);
    QCOMPARE(r[0].unexpectedFailures, 1u);
    QCOMPARE(r[2].receiverFailures, 1u);
    QCOMPARE(r[2].unexpectedFailures, 0u);
    // The round trips of both receivers, 12 and 4, go into one summary: count 2, minimum and
    // median 4, the upper percentiles and the maximum 12.
    QCOMPARE(tracker.pollLatency(), (LatencySummary{2, 4, 4, 12, 12, 12}));

    // Allowed, a receiver failure no step expected does not fail the run.
    FindingSet allow;
    allow.add(Finding::ReceiverFailure);
    MessageTracker tolerant(clock, allow);
    tolerant.receiverFailure(0, clock.monotonicMs());
    QVERIFY(tolerant.passed());
}

// The summary holds count, minimum, 50th, 95th and 99th percentile and maximum. A percentile is
// the value at rank ceil(p*n) of the sorted values, so it is always a value that occurred.
void TrackerTest::percentiles_data() {
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<LatencySummary>("expected");
    QTest::newRow("none") << QList<int>{} << LatencySummary{};
    QTest::newRow("one") << QList<int>{7} << LatencySummary{1, 7, 7, 7, 7, 7};
    // For n = 2 the median has rank ceil(0.5*2) = 1, giving 1, and the 95th percentile rank
    // ceil(0.95*2) = 2, giving 9.
    QTest::newRow("two") << QList<int>{9, 1} << LatencySummary{2, 1, 1, 9, 9, 9};
    QList<int> hundred;
    // Filled in falling order, so the result is right only if summarize does not rely on sorted
    // input.
    for (int i = 100; i >= 1; --i)
        hundred << i;
    QTest::newRow("1..100") << hundred << LatencySummary{100, 1, 50, 95, 99, 100};
    QList<int> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty << i * 10;
    // ranks ceil(0.5*20)=10, ceil(0.95*20)=19, ceil(0.99*20)=20
    QTest::newRow("20 values") << twenty << LatencySummary{20, 10, 100, 190, 200, 200};
    QList<int> thousand;
    // 999 values are 3 and one is 5000. The 99th percentile has rank 990 and stays 3, so only the
    // maximum shows the outlier.
    for (int i = 1; i <= 1000; ++i)
        thousand << (i == 1000 ? 5000 : 3);
    QTest::newRow("one outlier in 1000") << thousand << LatencySummary{1000, 3, 3, 3, 3, 5000};
}

void TrackerTest::percentiles() {
    QFETCH(QList<int>, values);
    QFETCH(LatencySummary, expected);
    std::vector<quint32> v;
    for (const int x : values)
        v.push_back(quint32(x));
    QCOMPARE(summarize(v), expected);
}

// Message 3 gets no answer and message 2 no acknowledgement; they count as sent but add nothing to
// the latencies they lack.
void TrackerTest::latencyStatistics() {
    Run run;
    run.send(1, 0);
    run.send(2, 0);
    run.send(3, 0);
    run.receipt(1, 5);
    run.receipt(2, 20);
    run.receipt(2, 30); // a duplicate does not count twice
    run.ack(1, 1000, run.now());
    QCOMPARE(run.tracker.receiptLatency(), (LatencySummary{2, 5, 5, 20, 20, 20}));
    QCOMPARE(run.tracker.ackLatency(), (LatencySummary{1, 1000, 1000, 1000, 1000, 1000}));
    QCOMPARE(run.tracker.sentCount(), qint64(3));
    QCOMPARE(run.tracker.receiptCount(), qint64(2));
    QCOMPARE(run.tracker.ackCount(), qint64(1));
}

void TrackerTest::recordStaysSmall() {
    // A load run keeps tens of thousands of these.
    QVERIFY(sizeof(MessageRecord) <= 48);
}

// Supplies a main() without a GUI application. The moc file is included after it because a class
// with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TrackerTest)
#include "test_tracker.moc"
