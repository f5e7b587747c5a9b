#pragma once

#include "Clock.h"
#include "DateTime.h"
#include "Finding.h"
#include "Scenario.h"
#include "Statistics.h"

#include <QHash>
#include <QMultiHash>
#include <QString>
#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace veltra::runner {

// What the run knows about one message. Kept small: a load run tracks tens of thousands.
// Times are milliseconds since the tracker started (kNoTime: not happened).
struct MessageRecord {
    static constexpr quint32 kNoTime = std::numeric_limits<quint32>::max();

    qint32 trid = 0;      // 0: the outbox refused the message, it has no transport id
    quint32 receiver = 0; // index of the simulated receiver (0 for a single link)
    quint32 templ = 0;    // the message template: kind, id, deadlines
    quint32 stored = kNoTime;
    quint32 sent = kNoTime;
    quint32 receipt = kNoTime; // the first receipt
    quint32 ack = kNoTime;     // the first acknowledgement
    TDateTime quittime = 0;    // of the first acknowledgement; 0 when none could be read
    quint8 receipts = 0;       // how many arrived (saturating at 255)
    quint8 acks = 0;
    quint8 flags = 0; // see MessageTracker::Flag

    bool isSent() const { return sent != kNoTime; }
};

enum class Outcome : quint8 { Open, Met, Missed };

struct MessageTemplate {
    int kind = 0;
    QString id; // may hold "{receiver}"
    Deadlines deadlines;
};

struct FindingRecord {
    Finding finding = Finding::UnknownTrid;
    bool allowed = false;
    quint32 receiver = 0;
    qint32 trid = 0; // 0 where no transport id belongs to it
    quint32 at = 0;  // ms since the start
    QString text;    // the offending text (cut to kMaxFindingText characters)
};

struct ReceiverStats {
    quint32 messages = 0;
    quint32 connects = 0;
    quint32 receiverFailures = 0;   // all of them
    quint32 unexpectedFailures = 0; // those no step expected
    quint32 pollsSent = 0;
    quint32 pollsAnswered = 0;
};

// The result of one expect step.
struct ExpectationResult {
    int step = 0; // 1-based step number
    SourcePos pos;
    QString what; // "all-acknowledged", "no-receiver-failure 10s", "receiver-failure 10s"
    bool passed = false;
    QString message; // why it failed
    qint64 tookMs = 0;
};

// Follows every message of a run by transport id and checks the NSL's answers. It is fed plain
// calls by whoever owns the links; each call carries the time `t` in milliseconds of the
// monotonic clock (Clock::monotonicMs). The wall clock of the injected clock is read for the
// quittime check and the reports' times.
//
// Deadlines: a message's receipt and acknowledgement deadlines count from the moment it went
// out; while it has not gone out, from its composition. An outcome is settled (met or missed)
// when the answer arrives or the deadline passes, and stays settled.
class MessageTracker {
public:
    static constexpr qint64 kQuittimeSkewMs = 5 * 60 * 1000;
    static constexpr int kMaxFindingText = 300;
    static constexpr std::size_t kMaxStoredFindings = 10000; // beyond that only counted

    enum Flag : quint8 {
        ReceiptMet = 1,
        ReceiptMissed = 2,
        AckMet = 4,
        AckMissed = 8,
        StoreFailed = 16, // the outbox refused it
        CutShort = 32,    // the run ended before a deadline settled
    };

    explicit MessageTracker(const Clock& clock, FindingSet allow = {}, quint32 receivers = 1);

    const Clock& clock() const { return clock_; }
    qint64 startMs() const { return startMono_; }
    TDateTime startWall() const { return startWall_; }
    // Milliseconds since the start of a monotonic reading.
    quint32 offset(qint64 t) const;

    quint32 addTemplate(int kind, const QString& id, Deadlines deadlines);
    const MessageTemplate& templ(quint32 index) const { return templates_[index]; }

    // --- fed by the link owner ---
    void stored(quint32 receiver, qint32 trid, quint32 templ, qint64 t);
    void storeFailed(quint32 receiver, quint32 templ, qint64 t);
    void sent(quint32 receiver, qint32 trid, qint64 t);
    // A receipt or acknowledgement with the answer's text, as the link engine's events carry it.
    void receipt(quint32 receiver, qint32 trid, qint64 t, const QString& text);
    // `wallNow`, when the caller has read the wall clock for this acknowledgement already (the
    // link engine's time of it), is the time its quittime is checked against; otherwise the
    // clock is read.
    void ack(quint32 receiver, qint32 trid, qint64 t, TDateTime quittime, const QString& text,
             std::optional<TDateTime> wallNow = std::nullopt);
    void undecodable(quint32 receiver, qint64 t, const QString& message);
    void pollSent(quint32 receiver, qint64 t);
    void pollAnswered(quint32 receiver, qint64 t, qint64 roundTripMs);
    void linkUp(quint32 receiver, qint64 t);
    void receiverFailure(quint32 receiver, qint64 t);
    void setReceiverFailureExpected(quint32 receiver, bool expected);

    // --- deadlines ---
    // Settles every deadline that has passed at `t`.
    void sweep(qint64 t);
    // True when every message of the first `count` (all when -1) is settled at `t`.
    bool allSettled(qint64 t, qint64 count = -1);
    // The earliest deadline still open, as a monotonic time; -1 when none is.
    qint64 nextDeadline() const;
    // The run ends at `t`: what is still open is settled as missed.
    void finish(qint64 t);

    Outcome receiptOutcome(const MessageRecord& r) const;
    Outcome ackOutcome(const MessageRecord& r) const;
    bool failed(const MessageRecord& r) const { return r.flags & (ReceiptMissed | AckMissed | StoreFailed); }
    // Why a message failed ("" when it did not): the missed deadlines and the findings about it
    // that are not allowed. `byMessage` is findingsByMessage(), built once for many calls.
    QString failureText(std::size_t at, const QMultiHash<quint64, quint32>& byMessage) const;
    QString failureText(std::size_t at) const { return failureText(at, findingsByMessage()); }
    // The indexes into findings() of the findings about a message, keyed by messageKey().
    QMultiHash<quint64, quint32> findingsByMessage() const;
    static quint64 messageKey(quint32 receiver, qint32 trid) {
        return (quint64(receiver) << 32) | quint32(trid);
    }

    void addExpectation(ExpectationResult result) { expectations_.push_back(std::move(result)); }
    // Room for this many messages, taken at once: a run that knows its count does not copy the
    // records each time they outgrow their room.
    void reserve(std::size_t messages) { records_.reserve(messages); }

    // --- results ---
    const std::vector<MessageRecord>& records() const { return records_; }
    const std::vector<FindingRecord>& findings() const { return findings_; }
    qint64 findingCount(Finding f) const { return findingCounts_[std::size_t(f)]; }
    qint64 unallowedFindingCount() const;
    const std::vector<ExpectationResult>& expectations() const { return expectations_; }
    const std::vector<ReceiverStats>& receivers() const { return receivers_; }
    qint64 missedCount() const;
    qint64 missedCount(quint32 receiver) const;
    qint64 receiptCount() const { return receiptTotal_; }
    qint64 ackCount() const { return ackTotal_; }
    qint64 sentCount() const { return sentTotal_; }
    const FindingSet& allow() const { return allow_; }
    const std::vector<quint32>& pollRoundTrips() const { return pollRtts_; }
    // Index of the record of a transport id of a receiver; -1 when unknown.
    qint64 recordIndex(quint32 receiver, qint32 trid) const;
    // The message's name in reports: "trid N <kind> <id>" with "{receiver}" filled in.
    QString messageName(const MessageRecord& r, qint64 firstReceiver = 0) const;

    LatencySummary receiptLatency() const;
    LatencySummary ackLatency() const;
    LatencySummary pollLatency() const { return summarize(pollRtts_); }

    // True when nothing failed: no missed deadline, no finding outside the allow list, every
    // expectation met.
    bool passed() const;

private:
    struct Receiver {
        std::vector<quint32> recordOfTrid; // trid - 1 -> record index + 1 (0: none)
        bool failureExpected = false;
    };

    Receiver& receiverState(quint32 receiver);
    ReceiverStats& stats(quint32 receiver);
    MessageRecord* find(quint32 receiver, qint32 trid);
    void index(quint32 receiver, qint32 trid, quint32 record);
    void addFinding(Finding f, quint32 receiver, qint32 trid, qint64 t, const QString& text);
    quint32 deadlineBase(const MessageRecord& r) const { return r.isSent() ? r.sent : r.stored; }
    void settle(MessageRecord& r, quint32 now);

    const Clock& clock_;
    FindingSet allow_;
    qint64 startMono_;
    TDateTime startWall_;
    std::vector<MessageTemplate> templates_;
    std::vector<MessageRecord> records_;
    std::vector<Receiver> state_;
    std::vector<ReceiverStats> receivers_;
    QHash<quint64, quint32> farTrids_; // transport ids outside the dense range
    std::size_t firstOpen_ = 0;        // records before it are all settled
    std::vector<FindingRecord> findings_;
    std::array<qint64, kFindingCount> findingCounts_{};
    std::vector<ExpectationResult> expectations_;
    std::vector<quint32> pollRtts_;
    qint64 sentTotal_ = 0;
    qint64 receiptTotal_ = 0;
    qint64 ackTotal_ = 0;
};

} // namespace veltra::runner
