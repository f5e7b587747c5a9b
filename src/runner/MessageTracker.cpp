/*
 * Follows each message from storing to receipt and acknowledgement and decides whether its
 * deadlines were met. A message refers to a template, which holds its deadlines, and later events
 * find its record by receiver and transport id. Every event time becomes a millisecond offset from
 * the tracker's construction, so callers must pass times of the same monotonic clock. Outcomes
 * start open and become met or missed through events, sweep or finish, while irregularities are
 * collected separately as findings. The final verdict in passed combines findings, messages and
 * expectations, so finish belongs before it.
 */
#include "MessageTracker.h"

#include "Duration.h"
#include "MessageSpec.h"
#include "Tminijson.h"

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// Transport ids from 1 to this limit index a vector per receiver, which grows to the largest id
// seen. The limit of 16777216 keeps one huge id from allocating a huge vector; ids outside the
// range go to a hash.
constexpr qint32 kDenseTrids = 1 << 24;

QString cut(const QString& text) {
    if (text.size() <= MessageTracker::kMaxFindingText)
        return text;
    return text.left(MessageTracker::kMaxFindingText) % u"…"_s;
}

// What is wrong with the "quittime" of an acknowledgement whose time read as 0.
Finding quittimeProblem(const QString& text) {
    // A key that is absent or holds an empty string counts as missing. Any other value, such as
    // "abc", was present but gave no time, so it counts as unreadable.
    const Tminijson json(text);
    if (!json.members().contains(u"\"quittime\":"_s) || json.members().contains(u"\"quittime\":\"\""_s))
        return Finding::QuittimeMissing;
    return Finding::QuittimeUnreadable;
}

} // namespace

MessageTracker::MessageTracker(const Clock& clock, FindingSet allow, quint32 receivers)
    : clock_(clock), allow_(allow), startMono_(clock.monotonicMs()), startWall_(clock.now()) {
    // At least one slot exists even for zero receivers. state_ and receivers_ must stay the same
    // length, since one receiver number indexes both.
    state_.resize(std::max<quint32>(receivers, 1));
    receivers_.resize(state_.size());
}

// Times before the start become 0, and late ones stop just below kNoTime, so a real event can
// never be mistaken for one that has not happened.
quint32 MessageTracker::offset(qint64 t) const {
    const qint64 d = t - startMono_;
    if (d <= 0)
        return 0;
    return quint32(std::min<qint64>(d, MessageRecord::kNoTime - 1));
}

// The result is the `templ` number that stored and storeFailed expect. Templates are only
// appended, so numbers handed out earlier stay valid.
quint32 MessageTracker::addTemplate(int kind, const QString& id, Deadlines deadlines) {
    templates_.push_back({kind, id, deadlines});
    return quint32(templates_.size() - 1);
}

// An unknown receiver number enlarges both vectors. That can move their elements, so a reference
// obtained earlier must not be kept across a call with a new receiver.
MessageTracker::Receiver& MessageTracker::receiverState(quint32 receiver) {
    if (receiver >= state_.size()) {
        state_.resize(std::size_t(receiver) + 1);
        receivers_.resize(state_.size());
    }
    return state_[receiver];
}

ReceiverStats& MessageTracker::stats(quint32 receiver) {
    // Called for its growth alone: it makes sure that the slot read next exists.
    receiverState(receiver);
    return receivers_[receiver];
}

void MessageTracker::index(quint32 receiver, qint32 trid, quint32 record) {
    Receiver& r = receiverState(receiver);
    if (trid >= 1 && trid <= kDenseTrids) {
        // Slots hold the record number plus one, because 0 marks an empty slot. Record 0 with
        // transport id 5 is kept as 1 in slot 4, and recordIndex subtracts the one again.
        const std::size_t i = std::size_t(trid - 1);
        if (r.recordOfTrid.size() <= i)
            r.recordOfTrid.resize(i + 1, 0);
        if (r.recordOfTrid[i] == 0) // the first message of a transport id keeps it
            r.recordOfTrid[i] = record + 1;
        return;
    }
    farTrids_.insert(messageKey(receiver, trid), record);
}

qint64 MessageTracker::recordIndex(quint32 receiver, qint32 trid) const {
    if (receiver >= state_.size())
        return -1;
    if (trid >= 1 && trid <= kDenseTrids) {
        const std::vector<quint32>& v = state_[receiver].recordOfTrid;
        const std::size_t i = std::size_t(trid - 1);
        // An empty slot holds 0 and so yields -1, the same answer as an id beyond the end.
        return i < v.size() ? qint64(v[i]) - 1 : -1;
    }
    const auto it = farTrids_.constFind(messageKey(receiver, trid));
    return it == farTrids_.constEnd() ? -1 : qint64(*it);
}

MessageRecord* MessageTracker::find(quint32 receiver, qint32 trid) {
    const qint64 i = recordIndex(receiver, trid);
    return i < 0 ? nullptr : &records_[std::size_t(i)];
}

void MessageTracker::stored(quint32 receiver, qint32 trid, quint32 templ, qint64 t) {
    MessageRecord r;
    r.trid = trid;
    r.receiver = receiver;
    r.templ = templ;
    r.stored = offset(t);
    records_.push_back(r);
    ++stats(receiver).messages;
    // Indexing must follow the push_back, since the new record's number is taken from the size of
    // records_.
    index(receiver, trid, quint32(records_.size() - 1));
}

void MessageTracker::storeFailed(quint32 receiver, quint32 templ, qint64 t) {
    MessageRecord r;
    r.receiver = receiver;
    r.templ = templ;
    r.stored = offset(t);
    // A refused message has no transport id and is not indexed, so no later event can reach it.
    // Setting both missed flags at once keeps it from staying open and holding up allSettled.
    r.flags = StoreFailed | ReceiptMissed | AckMissed;
    records_.push_back(r);
    ++stats(receiver).messages;
}

void MessageTracker::sent(quint32 receiver, qint32 trid, qint64 t) {
    MessageRecord* r = find(receiver, trid);
    // Only the first transmission counts; a repeat leaves the sent time alone, so latencies
    // include the time spent on retries.
    if (!r || r->isSent())
        return;
    r->sent = offset(t);
    ++sentTotal_;
}

void MessageTracker::addFinding(Finding f, quint32 receiver, qint32 trid, qint64 t, const QString& text) {
    // The count rises even when the list is full. Verdicts use the counts, so the cap limits only
    // the details that can be shown.
    ++findingCounts_[std::size_t(f)];
    if (findings_.size() >= kMaxStoredFindings)
        return;
    findings_.push_back({f, allow_.contains(f), receiver, trid, offset(t), cut(text)});
}

// Marks deadlines that have passed but never marks one as met; that is left to receipt and ack. An
// outcome already decided is not touched, and a base of kNoTime means no deadline is running. The
// comparison is strict: with base 1000 and a deadline of 500 ms, 1500 is still in time and 1501 is
// missed. The 64-bit sums keep a late base plus a long deadline from wrapping.
void MessageTracker::settle(MessageRecord& r, quint32 now) {
    const MessageTemplate& tp = templates_[r.templ];
    const quint64 base = deadlineBase(r);
    if (!(r.flags & (ReceiptMet | ReceiptMissed)) && base != MessageRecord::kNoTime &&
        quint64(now) > base + quint64(tp.deadlines.receiptMs))
        r.flags |= ReceiptMissed;
    if (!(r.flags & (AckMet | AckMissed)) && base != MessageRecord::kNoTime &&
        quint64(now) > base + quint64(tp.deadlines.ackMs))
        r.flags |= AckMissed;
}

void MessageTracker::receipt(quint32 receiver, qint32 trid, qint64 t, const QString& text) {
    MessageRecord* r = find(receiver, trid);
    // A receipt for a message that was stored but not yet sent is treated like one for an unknown
    // id, and it leaves the record unchanged.
    if (!r || !r->isSent()) {
        addFinding(Finding::UnknownTrid, receiver, trid, t, text);
        return;
    }
    // Stopping at 255 keeps the count from wrapping to 0, after which a further duplicate would
    // pass for the first receipt.
    if (r->receipts < 255)
        ++r->receipts;
    if (r->receipts > 1) {
        addFinding(Finding::DuplicateReceipt, receiver, trid, t, text);
        return;
    }
    ++receiptTotal_;
    const quint32 now = offset(t);
    r->receipt = now;
    settle(*r, now); // a deadline that passed before this call stays missed
    if (!(r->flags & ReceiptMissed))
        r->flags |= ReceiptMet;
}

void MessageTracker::ack(quint32 receiver, qint32 trid, qint64 t, TDateTime quittime, const QString& text,
                         std::optional<TDateTime> wallNow) {
    // The time is checked before the message is looked up, so one acknowledgement can produce two
    // findings, for example a skewed time and an unknown id.
    if (quittime == 0) {
        addFinding(text.isEmpty() ? Finding::QuittimeMissing : quittimeProblem(text), receiver, trid, t,
                   text);
    } else {
        // TDateTime counts days, so a difference of 0.5 becomes 43200000 ms and is reported as
        // 43200 s. The sign is dropped: a clock ahead and a clock behind are treated alike.
        const double skewMs = std::abs(quittime - (wallNow ? *wallNow : clock_.now())) * kMsecsPerDay;
        if (skewMs > double(kQuittimeSkewMs))
            addFinding(Finding::QuittimeSkew, receiver, trid, t,
                       text % u" (off the local clock by "_s % QString::number(qRound64(skewMs / 1000)) %
                           u" s)"_s);
    }
    MessageRecord* r = find(receiver, trid);
    if (!r || !r->isSent()) {
        addFinding(Finding::UnknownTrid, receiver, trid, t, text);
        return;
    }
    if (r->acks < 255)
        ++r->acks;
    if (r->acks > 1) {
        addFinding(Finding::DuplicateAck, receiver, trid, t, text);
        return;
    }
    // The wrong order is only noted as a finding; the acknowledgement is still judged against its
    // own deadline below.
    if (r->receipts == 0)
        addFinding(Finding::AckBeforeReceipt, receiver, trid, t, text);
    ++ackTotal_;
    const quint32 now = offset(t);
    r->ack = now;
    r->quittime = quittime;
    settle(*r, now);
    if (!(r->flags & AckMissed))
        r->flags |= AckMet;
}

void MessageTracker::undecodable(quint32 receiver, qint64 t, const QString& message) {
    // Transport id 0 stands for no particular message, which keeps this finding out of
    // findingsByMessage.
    addFinding(Finding::UndecodableFrame, receiver, 0, t, message);
}

void MessageTracker::pollSent(quint32 receiver, qint64 t) {
    Q_UNUSED(t);
    ++stats(receiver).pollsSent;
}

void MessageTracker::pollAnswered(quint32 receiver, qint64 t, qint64 roundTripMs) {
    Q_UNUSED(t);
    ++stats(receiver).pollsAnswered;
    // Clamping turns a negative round trip into 0 instead of a huge unsigned number.
    pollRtts_.push_back(quint32(std::clamp<qint64>(roundTripMs, 0, MessageRecord::kNoTime - 1)));
}

void MessageTracker::linkUp(quint32 receiver, qint64 t) {
    Q_UNUSED(t);
    ++stats(receiver).connects;
}

void MessageTracker::receiverFailure(quint32 receiver, qint64 t) {
    // This call also creates the receiver's entry in state_, which the next check reads without a
    // bounds test.
    ReceiverStats& s = stats(receiver);
    ++s.receiverFailures;
    // An expected failure still counts in receiverFailures but raises no finding, so it cannot
    // fail the run.
    if (state_[receiver].failureExpected)
        return;
    ++s.unexpectedFailures;
    addFinding(Finding::ReceiverFailure, receiver, 0, t,
               u"no text from the NSL for 7 s (receiver "_s % QString::number(receiver) % u')');
}

void MessageTracker::setReceiverFailureExpected(quint32 receiver, bool expected) {
    receiverState(receiver).failureExpected = expected;
}

void MessageTracker::sweep(qint64 t) {
    const quint32 now = offset(t);
    for (std::size_t i = firstOpen_; i < records_.size(); ++i)
        settle(records_[i], now);
    // firstOpen_ skips only the unbroken run of settled records at the front. If 0, 1 and 3 are
    // settled and 2 is open, it stops at 2. Outcomes never reopen, so the skipped records need no
    // further visit and repeated sweeps stay short.
    while (firstOpen_ < records_.size() && receiptOutcome(records_[firstOpen_]) != Outcome::Open &&
           ackOutcome(records_[firstOpen_]) != Outcome::Open)
        ++firstOpen_;
}

// A negative `count` covers all records, otherwise only the first `count` in storing order. With
// no records in range the answer is true.
bool MessageTracker::allSettled(qint64 t, qint64 count) {
    sweep(t);
    const std::size_t end = count < 0 ? records_.size() : std::min(records_.size(), std::size_t(count));
    for (std::size_t i = firstOpen_; i < end; ++i)
        if (receiptOutcome(records_[i]) == Outcome::Open || ackOutcome(records_[i]) == Outcome::Open)
            return false;
    return true;
}

qint64 MessageTracker::nextDeadline() const {
    qint64 next = -1;
    for (std::size_t i = firstOpen_; i < records_.size(); ++i) {
        const MessageRecord& r = records_[i];
        const qint64 base = deadlineBase(r);
        const Deadlines& d = templates_[r.templ].deadlines;
        for (const auto& [open, ms] : {std::pair{receiptOutcome(r) == Outcome::Open, d.receiptMs},
                                       std::pair{ackOutcome(r) == Outcome::Open, d.ackMs}}) {
            if (!open)
                continue;
            // The extra millisecond matches the strict comparison in settle: for base 1000 and 500
            // ms, a sweep at offset 1500 would find nothing, one at 1501 does.
            const qint64 due = startMono_ + base + ms + 1; // missed once strictly past
            if (next < 0 || due < next)
                next = due;
        }
    }
    return next;
}

void MessageTracker::finish(qint64 t) {
    // Sweeping first separates deadlines that really passed from those merely interrupted; only
    // what is still open afterwards gets CutShort.
    sweep(t);
    for (std::size_t i = firstOpen_; i < records_.size(); ++i) {
        MessageRecord& r = records_[i];
        if (receiptOutcome(r) == Outcome::Open)
            r.flags |= ReceiptMissed | CutShort;
        if (ackOutcome(r) == Outcome::Open)
            r.flags |= AckMissed | CutShort;
    }
    firstOpen_ = records_.size();
}

Outcome MessageTracker::receiptOutcome(const MessageRecord& r) const {
    if (r.flags & ReceiptMissed)
        return Outcome::Missed;
    return (r.flags & ReceiptMet) ? Outcome::Met : Outcome::Open;
}

Outcome MessageTracker::ackOutcome(const MessageRecord& r) const {
    if (r.flags & AckMissed)
        return Outcome::Missed;
    return (r.flags & AckMet) ? Outcome::Met : Outcome::Open;
}

QMultiHash<quint64, quint32> MessageTracker::findingsByMessage() const {
    QMultiHash<quint64, quint32> out;
    // Findings without a transport id, or with one that matched no sent message, belong to no
    // record and are left out. The values are positions in findings_.
    for (std::size_t i = 0; i < findings_.size(); ++i)
        if (findings_[i].trid != 0 && findings_[i].finding != Finding::UnknownTrid)
            out.insert(messageKey(findings_[i].receiver, findings_[i].trid), quint32(i));
    return out;
}

QString MessageTracker::failureText(std::size_t at, const QMultiHash<quint64, quint32>& byMessage) const {
    const MessageRecord& r = records_[at];
    const Deadlines& d = templates_[r.templ].deadlines;
    QStringList parts;
    if (r.flags & StoreFailed) {
        parts << u"the outbox refused the message (Bereitstellungsfehler)"_s;
    } else {
        // Here `at` is the arrival offset, not the record number of the outer function. A message
        // sent at 1000 and answered at 1700 reads "arrived after 700 ms".
        const auto missed = [&](const char16_t* what, quint32 at, qint64 deadline) {
            QString s = what % u" deadline "_s % durationText(deadline) % u" missed: "_s;
            if (!r.isSent())
                s += u"the message was never sent"_s;
            else if (at != MessageRecord::kNoTime)
                s += u"arrived after "_s % QString::number(qint64(at) - r.sent) % u" ms"_s;
            else if (r.flags & CutShort)
                s += u"the run ended before it arrived"_s;
            else
                s += u"none arrived"_s;
            return s;
        };
        if (r.flags & ReceiptMissed)
            parts << missed(u"receipt", r.receipt, d.receiptMs);
        if (r.flags & AckMissed)
            parts << missed(u"acknowledgement", r.ack, d.ackMs);
    }
    // When a transport id was used twice, only the record the index points to lists the findings,
    // so they are not repeated for the other message.
    if (r.trid != 0 && qint64(at) == recordIndex(r.receiver, r.trid)) {
        QList<quint32> mine = byMessage.values(messageKey(r.receiver, r.trid));
        // The hash returns its values in no useful order; sorting the positions restores the order
        // in which the findings were made.
        std::sort(mine.begin(), mine.end());
        for (const quint32 i : mine) {
            const FindingRecord& f = findings_[i];
            if (!f.allowed)
                parts << findingName(f.finding) % u": "_s % f.text;
        }
    }
    return parts.join(u"; "_s);
}

qint64 MessageTracker::unallowedFindingCount() const {
    // Summing the counts rather than findings_ includes findings that no longer fitted into the
    // list.
    qint64 n = 0;
    for (int i = 0; i < kFindingCount; ++i)
        if (!allow_.contains(Finding(i)))
            n += findingCounts_[std::size_t(i)];
    return n;
}

qint64 MessageTracker::missedCount() const {
    // Each call scans every record, so the cost grows with the length of the run.
    return std::count_if(records_.begin(), records_.end(),
                         [this](const MessageRecord& r) { return failed(r); });
}

qint64 MessageTracker::missedCount(quint32 receiver) const {
    return std::count_if(records_.begin(), records_.end(),
                         [&](const MessageRecord& r) { return r.receiver == receiver && failed(r); });
}

QString MessageTracker::messageName(const MessageRecord& r, qint64 firstReceiver) const {
    const MessageTemplate& tp = templates_[r.templ];
    QString id = tp.id;
    if (id.contains(u'{'))
        id.replace(u"{receiver}"_s, QString::number(firstReceiver + r.receiver));
    return u"trid "_s % QString::number(r.trid) % u' ' % kindKey(tp.kind) % u' ' % id;
}

LatencySummary MessageTracker::receiptLatency() const {
    std::vector<quint32> v;
    v.reserve(records_.size());
    // Late receipts are included although they missed their deadline, while messages without a
    // receipt are left out. The last condition prevents the unsigned subtraction from wrapping.
    for (const MessageRecord& r : records_)
        if (r.isSent() && r.receipt != MessageRecord::kNoTime && r.receipt >= r.sent)
            v.push_back(r.receipt - r.sent);
    return summarize(std::move(v));
}

LatencySummary MessageTracker::ackLatency() const {
    std::vector<quint32> v;
    v.reserve(records_.size());
    // Measured from sending, not from the receipt, so this latency contains the receipt's share
    // too.
    for (const MessageRecord& r : records_)
        if (r.isSent() && r.ack != MessageRecord::kNoTime && r.ack >= r.sent)
            v.push_back(r.ack - r.sent);
    return summarize(std::move(v));
}

bool MessageTracker::passed() const {
    // A single finding that is not allowed fails the run even if every message met its deadlines.
    if (unallowedFindingCount() > 0)
        return false;
    for (const MessageRecord& r : records_)
        if (failed(r))
            return false;
    // Without any expectations this loop has no say, and the findings and messages alone decide.
    for (const ExpectationResult& e : expectations_)
        if (!e.passed)
            return false;
    return true;
}

} // namespace veltra::runner
