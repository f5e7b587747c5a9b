/*
 * Turns a run, held in RunInfo and MessageTracker, into a JUnit report, a JSON report and plain
 * text. The writers stream to a QIODevice, and writtenBytes wraps them for callers that want
 * bytes. JUnit output comes from forEachCase, which builds the cases one by one for counting,
 * writing or collecting; JSON output walks the tracker directly. Receivers are indexed from 0 in
 * the tracker, and the reports add run.firstReceiver to name them. run.exitCode has to be set
 * before the JSON or the summary is made, as both take their verdict from it.
 */
#include "Reports.h"

#include "Duration.h"
#include "JUnitWriter.h"

#include "JsonStreamWriter.h"

#include <QBuffer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

const char* outcomeName(Outcome o) {
    switch (o) {
    case Outcome::Met:
        return "met";
    case Outcome::Missed:
        return "missed";
    case Outcome::Open:
        break;
    }
    return "open";
}

// Pads the label to 16 columns so that the numbers of the lines start alike: "ack latency" has 11
// characters and gets 5 spaces. A label of more than 16 is not cut and would shift its line.
QString summaryLine(const char16_t* what, const LatencySummary& s) {
    return QString::fromUtf16(what).leftJustified(16) % u"count "_s % QString::number(s.count) % u"  min "_s %
           QString::number(s.min) % u"  p50 "_s % QString::number(s.p50) % u"  p95 "_s %
           QString::number(s.p95) % u"  p99 "_s % QString::number(s.p99) % u"  max "_s %
           QString::number(s.max) % u" ms"_s;
}

} // namespace

// Judges by the tracker alone; an error text in RunInfo plays no part here.
ExitCode resultExitCode(const MessageTracker& tracker) {
    return tracker.passed() ? ExitCode::Ok : ExitCode::ExpectationFailed;
}

// 0 stands for a time that is not set and gives an empty text. Otherwise the text has a fixed
// width, with milliseconds and no UTC offset. The 19 characters up to the seconds serve as JUnit
// timestamp, and the merge compares whole texts to find the earliest start.
QString isoLocal(TDateTime t) {
    if (t == 0)
        return QString();
    const DateTimeParts p = decodeDateTime(t);
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                             p.second, p.msec);
}

namespace {

// Messages that missed a deadline, per receiver: one pass over the records for all receivers.
std::vector<qint64> missedPerReceiver(const MessageTracker& tracker) {
    std::vector<qint64> missed(tracker.receivers().size());
    // The range check keeps a record with an index beyond the receivers from writing outside the
    // vector.
    for (const MessageRecord& r : tracker.records())
        if (tracker.failed(r) && r.receiver < missed.size())
            ++missed[r.receiver];
    return missed;
}

// The testcases of a run in their order, one by one. Without `named` the messages' cases carry no
// name and class name (enough for counting them and their failures).
template <typename Emit>
void forEachCase(const RunInfo& run, const MessageTracker& tracker, Emit&& onCase, bool named = true) {
    using Case = JUnitCase;
    const QString suite = run.scenario;
    const QMultiHash<quint64, quint32> byMessage = tracker.findingsByMessage();

    const auto& records = tracker.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessageRecord& r = records[i];
        Case c;
        if (named) {
            c.name = tracker.messageName(r, run.firstReceiver);
            c.classname =
                run.load ? suite % u".receiver "_s % QString::number(run.firstReceiver + r.receiver) : suite;
        }
        // Without this check a message never sent or acknowledged, or one acknowledged before its
        // sending time, would get a meaningless duration; c.ms then keeps its default.
        if (r.isSent() && r.ack != MessageRecord::kNoTime && r.ack >= r.sent)
            c.ms = r.ack - r.sent;
        c.failure = tracker.failureText(i, byMessage);
        c.failureType = u"deadline"_s;
        onCase(c);
    }
    for (const ExpectationResult& e : tracker.expectations()) {
        Case c;
        c.name = u"step "_s % QString::number(e.step) % u" expect "_s % e.what % u" (line "_s %
                 QString::number(e.pos.line) % u')';
        c.classname = suite;
        c.ms = e.tookMs;
        c.failure = e.passed ? QString() : (e.message.isEmpty() ? u"expectation not met"_s : e.message);
        c.failureType = u"expectation"_s;
        onCase(c);
    }
    // Findings that no message of the run carries: unknown transport ids, undecodable frames,
    // receiver failures no step expected.
    {
        Case c;
        c.name = u"nsl answers"_s;
        c.classname = suite;
        QStringList lines;
        for (const FindingRecord& f : tracker.findings()) {
            // A trid of 0 means that the finding names no message. One whose receiver and trid
            // lead to a record is left to that message's case; unknown trids are reported here
            // whatever recordIndex says.
            const bool ofMessage = f.trid != 0 && f.finding != Finding::UnknownTrid &&
                                   tracker.recordIndex(f.receiver, f.trid) >= 0;
            if (!f.allowed && !ofMessage)
                lines << findingName(f.finding) % u": "_s % f.text;
        }
        // The tracker's count of a kind can be higher than the number of its records. With a count
        // of 120 and 100 records, the line says 20 more. Records of allowed findings are included
        // in listed, as findingCount is compared with all of one kind; an allowed kind gets no
        // line.
        for (int i = 0; i < kFindingCount; ++i) {
            const Finding f = Finding(i);
            const qint64 listed = std::count_if(tracker.findings().begin(), tracker.findings().end(),
                                                [f](const FindingRecord& r) { return r.finding == f; });
            if (!tracker.allow().contains(f) && tracker.findingCount(f) > listed)
                lines << findingName(f) % u": "_s % QString::number(tracker.findingCount(f) - listed) %
                             u" more not listed"_s;
        }
        c.failure = lines.join(u'\n');
        c.failureType = u"finding"_s;
        onCase(c);
    }
    if (run.load) {
        const std::vector<qint64> missedOf = missedPerReceiver(tracker);
        const auto& receivers = tracker.receivers();
        // missedOf has one entry per receiver in the same order, so i serves both vectors and,
        // with firstReceiver added, the name.
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            const ReceiverStats& s = receivers[i];
            Case c;
            c.name = u"receiver "_s % QString::number(run.firstReceiver + qint64(i));
            c.classname = suite;
            QStringList why;
            if (const qint64 missed = missedOf[i])
                why << QString::number(missed) % u" of "_s % QString::number(s.messages) %
                           u" messages missed a deadline"_s;
            if (s.unexpectedFailures)
                why << QString::number(s.unexpectedFailures) % u" receiver failures"_s;
            c.failure = why.join(u"; "_s);
            c.failureType = u"receiver"_s;
            onCase(c);
        }
    }
    if (!run.error.isEmpty()) {
        Case c;
        c.name = u"run"_s;
        c.classname = suite;
        c.failure = run.error;
        c.failureType = u"run"_s;
        onCase(c);
    }
}

} // namespace

bool writeJUnitReport(QIODevice& out, const RunInfo& run, const MessageTracker& tracker) {
    // The suite's start tag carries the counts: one pass to count, one to write.
    qint64 tests = 0;
    qint64 failures = 0;
    // Leaving out the messages' names saves building texts that nobody reads in this pass. The
    // number of cases and of failures must come out the same in both passes, or the start tag
    // would contradict what follows, so named may not affect either.
    forEachCase(
        run, tracker,
        [&](const JUnitCase& c) {
            ++tests;
            failures += c.failure.isEmpty() ? 0 : 1;
        },
        false);
    JUnitSuite suite;
    suite.name = run.scenario;
    suite.timestamp = isoLocal(run.start).left(19);
    // TDateTime counts in days, so the difference is scaled to milliseconds; a run of 0.001 days
    // gives about 86400.
    suite.ms = qint64((run.end - run.start) * kMsecsPerDay);
    JUnitStreamWriter w(&out);
    w.beginSuite(suite, tests, failures);
    forEachCase(run, tracker, [&](const JUnitCase& c) { w.writeCase(c); });
    w.endSuite();
    return w.finish();
}

QByteArray writtenBytes(const std::function<bool(QIODevice&)>& write) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    write(buffer);
    return bytes;
}

std::vector<JUnitCase> junitCases(const RunInfo& run, const MessageTracker& tracker) {
    std::vector<JUnitCase> cases;
    forEachCase(run, tracker, [&](const JUnitCase& c) { cases.push_back(c); });
    return cases;
}

QByteArray junitXml(const RunInfo& run, const MessageTracker& tracker) {
    return writtenBytes([&](QIODevice& out) { return writeJUnitReport(out, run, tracker); });
}

bool writeJsonReport(QIODevice& out, const RunInfo& run, const MessageTracker& tracker) {
    JsonStreamWriter w(&out);
    // Offsets count milliseconds from the tracker's start, so one is divided by the milliseconds
    // of a day before it is added to the wall clock time: 43200000 adds half a day. An offset that
    // was never set becomes null.
    const auto time = [&](QLatin1StringView name, quint32 offset) {
        if (offset == MessageRecord::kNoTime)
            w.nullMember(name);
        else
            w.member(name, isoLocal(tracker.startWall() + double(offset) / kMsecsPerDay));
    };
    const auto ms = [&](QLatin1StringView name, quint32 offset) {
        if (offset == MessageRecord::kNoTime)
            w.nullMember(name);
        else
            w.member(name, qint64(offset));
    };
    // Null unless the message was sent and at is not before the sending: sent at 200 and
    // acknowledged at 350 gives 150. at is unsigned, so an earlier time has to be caught ahead of
    // the subtraction. The merge skips the nulls when it collects its samples.
    const auto latency = [&](QLatin1StringView name, const MessageRecord& r, quint32 at) {
        if (!r.isSent() || at == MessageRecord::kNoTime || at < r.sent)
            w.nullMember(name);
        else
            w.member(name, qint64(at - r.sent));
    };

    // Members in the order Qt's JSON writer has always put them: sorted by name.
    w.beginObject();
    // Members come out in the order of these calls, so a new one has to go to its sorted place, in
    // the nested objects too. Capital letters sort before small ones, which is why ackResult comes
    // before acks.
    w.member("end"_L1, isoLocal(run.end));
    if (!run.error.isEmpty())
        w.member("error"_L1, run.error);
    w.member("exitCode"_L1, toInt(run.exitCode));

    w.key("expectations"_L1);
    w.beginArray();
    for (const ExpectationResult& e : tracker.expectations()) {
        w.beginObject();
        w.member("column"_L1, e.pos.column);
        w.member("line"_L1, e.pos.line);
        w.member("message"_L1, e.message);
        w.member("passed"_L1, e.passed);
        w.member("step"_L1, e.step);
        w.member("tookMs"_L1, e.tookMs);
        w.member("what"_L1, e.what);
        w.endObject();
    }
    w.endArray();

    // The enum's order need not be that of the names, so the pairs are sorted before writing.
    // Kinds with a count of 0 are written as well.
    std::vector<std::pair<QString, qint64>> counts;
    for (int i = 0; i < kFindingCount; ++i)
        counts.emplace_back(findingName(Finding(i)), tracker.findingCount(Finding(i)));
    std::sort(counts.begin(), counts.end());
    w.key("findingCounts"_L1);
    w.beginObject();
    for (const auto& [name, count] : counts)
        w.member(name, count);
    w.endObject();

    w.key("findings"_L1);
    w.beginArray();
    for (const FindingRecord& f : tracker.findings()) {
        w.beginObject();
        w.member("allowed"_L1, f.allowed);
        time("at"_L1, f.at);
        w.member("atMs"_L1, qint64(f.at));
        w.member("name"_L1, findingName(f.finding));
        w.member("receiver"_L1, run.firstReceiver + f.receiver);
        w.member("text"_L1, f.text);
        // suiteOf tells by this null that a finding belongs to no message; a 0 would be looked up
        // there as a transport id.
        if (f.trid == 0)
            w.nullMember("trid"_L1);
        else
            w.member("trid"_L1, f.trid);
        w.endObject();
    }
    w.endArray();
    // Must stay equal to kFormat in ReportMerge.cpp, or merging would refuse the reports written
    // here.
    w.member("format"_L1, "veltra-aes-run report 1"_L1);

    const QMultiHash<quint64, quint32> byMessage = tracker.findingsByMessage();
    w.key("messages"_L1);
    w.beginArray();
    const auto& records = tracker.records();
    QString id;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessageRecord& r = records[i];
        const MessageTemplate& tp = tracker.templ(r.templ);
        // Worked out once, as failed and failure both come from it: a message counts as failed
        // exactly when its text is not empty.
        const QString failure = tracker.failureText(i, byMessage);
        w.beginObject();
        time("ack"_L1, r.ack);
        w.member("ackDeadlineMs"_L1, tp.deadlines.ackMs);
        latency("ackLatencyMs"_L1, r, r.ack);
        ms("ackMs"_L1, r.ack);
        w.member("ackResult"_L1, QLatin1StringView(outcomeName(tracker.ackOutcome(r))));
        w.member("acks"_L1, int(r.acks));
        w.member("failed"_L1, !failure.isEmpty());
        w.member("failure"_L1, failure);
        // The placeholder is filled in a copy, so the template stays as it is for other messages:
        // with firstReceiver 100 and receiver 2, {receiver} becomes 102.
        id = tp.id;
        id.replace(u"{receiver}"_s, QString::number(run.firstReceiver + r.receiver));
        w.member("id"_L1, id);
        w.member("kind"_L1, kindKey(tp.kind));
        w.member("name"_L1, tracker.messageName(r, run.firstReceiver));
        if (r.quittime == 0)
            w.nullMember("quittime"_L1);
        else
            w.member("quittime"_L1, isoLocal(r.quittime));
        time("receipt"_L1, r.receipt);
        w.member("receiptDeadlineMs"_L1, tp.deadlines.receiptMs);
        latency("receiptLatencyMs"_L1, r, r.receipt);
        ms("receiptMs"_L1, r.receipt);
        w.member("receiptResult"_L1, QLatin1StringView(outcomeName(tracker.receiptOutcome(r))));
        w.member("receipts"_L1, int(r.receipts));
        w.member("receiver"_L1, run.firstReceiver + r.receiver);
        time("sent"_L1, r.sent);
        ms("sentMs"_L1, r.sent);
        time("stored"_L1, r.stored);
        ms("storedMs"_L1, r.stored);
        w.member("trid"_L1, r.trid);
        w.endObject();
    }
    w.endArray();
    w.member("mode"_L1, run.load ? "load"_L1 : "steps"_L1);
    w.member("nsl"_L1, run.nsl);
    // Goes by the run's exit code, so a code other than Ok gives false even if the tracker itself
    // has passed.
    w.member("passed"_L1, run.exitCode == ExitCode::Ok);

    const auto& rs = tracker.receivers();
    qint64 pollsSent = 0;
    qint64 pollsAnswered = 0;
    for (const ReceiverStats& s : rs) {
        pollsSent += s.pollsSent;
        pollsAnswered += s.pollsAnswered;
    }
    w.key("polls"_L1);
    w.beginObject();
    w.member("answered"_L1, pollsAnswered);
    w.key("roundTripsMs"_L1);
    w.beginArray();
    // With the single round trips in the report, a merge can compute percentiles over several
    // runs.
    for (const quint32 v : tracker.pollRoundTrips())
        w.value(qint64(v));
    w.endArray();
    w.member("sent"_L1, pollsSent);
    w.endObject();

    const std::vector<qint64> missedOf = missedPerReceiver(tracker);
    w.key("receivers"_L1);
    w.beginArray();
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const ReceiverStats& s = rs[i];
        w.beginObject();
        w.member("messages"_L1, qint64(s.messages));
        w.member("missedDeadlines"_L1, missedOf[i]);
        w.member("pollsAnswered"_L1, qint64(s.pollsAnswered));
        w.member("pollsSent"_L1, qint64(s.pollsSent));
        w.member("receiver"_L1, run.firstReceiver + qint64(i));
        w.member("receiverFailures"_L1, qint64(s.receiverFailures));
        // The first connect is no reconnect: 3 connects give 2, and the check keeps 0 connects
        // from giving less than 0.
        w.member("reconnects"_L1, qint64(s.connects > 0 ? s.connects - 1 : 0));
        w.member("unexpectedReceiverFailures"_L1, qint64(s.unexpectedFailures));
        w.endObject();
    }
    w.endArray();
    w.member("scenario"_L1, run.scenario);
    w.member("start"_L1, isoLocal(run.start));
    writeStatistics(w, tracker.receiptLatency(), tracker.ackLatency(), tracker.pollLatency());
    w.endObject();
    return w.flush();
}

QByteArray jsonReport(const RunInfo& run, const MessageTracker& tracker) {
    return writtenBytes([&](QIODevice& out) { return writeJsonReport(out, run, tracker); });
}

// Writes one member into an object that the caller has open. Callers put it last, as "statistics"
// sorts after "start". The parameters come as receipt, ack, poll but are written in the order of
// their names; since they share a type, swapped arguments would still compile.
void writeStatistics(JsonStreamWriter& w, const LatencySummary& receipt, const LatencySummary& ack,
                     const LatencySummary& poll) {
    const auto summary = [&](QLatin1StringView name, const LatencySummary& s) {
        w.key(name);
        w.beginObject();
        w.member("count"_L1, s.count);
        w.member("max"_L1, s.max);
        w.member("min"_L1, s.min);
        w.member("p50"_L1, s.p50);
        w.member("p95"_L1, s.p95);
        w.member("p99"_L1, s.p99);
        w.endObject();
    };
    w.key("statistics"_L1);
    w.beginObject();
    summary("ack"_L1, ack);
    summary("poll"_L1, poll);
    summary("receipt"_L1, receipt);
    w.endObject();
}

QString summaryText(const RunInfo& run, const MessageTracker& tracker) {
    QStringList lines;
    lines << run.scenario % u": "_s % (run.exitCode == ExitCode::Ok ? u"passed"_s : u"FAILED"_s) %
                 u" (exit code "_s % QString::number(toInt(run.exitCode)) % u')';
    if (!run.error.isEmpty())
        lines << u"  "_s % run.error;
    lines << u"messages: "_s % QString::number(tracker.records().size()) % u" composed, "_s %
                 QString::number(tracker.sentCount()) % u" sent, "_s %
                 QString::number(tracker.receiptCount()) % u" receipted, "_s %
                 QString::number(tracker.ackCount()) % u" acknowledged, "_s %
                 QString::number(tracker.missedCount()) % u" missed a deadline"_s;
    // Kinds with no findings get no line; allowed ones are listed with a mark.
    for (int i = 0; i < kFindingCount; ++i) {
        const Finding f = Finding(i);
        if (tracker.findingCount(f) > 0)
            lines << u"finding "_s % findingName(f) % u": "_s % QString::number(tracker.findingCount(f)) %
                         (tracker.allow().contains(f) ? u" (allowed)"_s : QString());
    }
    for (const ExpectationResult& e : tracker.expectations())
        if (!e.passed)
            lines << u"step "_s % QString::number(e.step) % u" (line "_s % QString::number(e.pos.line) %
                         u") expect "_s % e.what % u": "_s % e.message;
    qint64 pollsSent = 0;
    qint64 pollsAnswered = 0;
    for (const ReceiverStats& s : tracker.receivers()) {
        pollsSent += s.pollsSent;
        pollsAnswered += s.pollsAnswered;
    }
    lines << u"polls: "_s % QString::number(pollsSent) % u" sent, "_s % QString::number(pollsAnswered) %
                 u" answered"_s;
    lines << summaryLine(u"receipt latency", tracker.receiptLatency());
    lines << summaryLine(u"ack latency", tracker.ackLatency());
    lines << summaryLine(u"poll round trip", tracker.pollLatency());
    return lines.join(u'\n') % u'\n';
}

QString progressLine(const MessageTracker& tracker, qint64 nowMs) {
    // Not below 0, even if nowMs lies before the tracker's start. The digits are cut, not rounded:
    // 12345 ms shows as 12.3 s and 1999 ms as 1.9 s.
    const qint64 elapsed = std::max<qint64>(0, nowMs - tracker.startMs());
    return u"sent "_s % QString::number(tracker.sentCount()) % u" / receipted "_s %
           QString::number(tracker.receiptCount()) % u" / acknowledged "_s %
           QString::number(tracker.ackCount()) % u"  "_s % QString::number(elapsed / 1000) % u'.' %
           QString::number((elapsed % 1000) / 100) % u" s"_s;
}

} // namespace veltra::runner
