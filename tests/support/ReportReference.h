/*
 * Builds three reports in memory: the JSON of one run, the JSON of several merged runs, and the
 * JUnit XML. jsonReport and junitXml read a RunInfo and a MessageTracker, whereas mergedJson works
 * from finished JSON reports and recomputes what cannot be added up. The small value helpers
 * decide when a time or latency is null, and the same summary layout serves single and merged
 * reports. QJsonObject orders its keys itself, so the order of assignments does not shape the
 * JSON, but the order of array elements does.
 */
#pragma once

// The reports as they were built before they were streamed: the whole document in memory, then
// Qt's writers. The streamed reports must keep these bytes exactly (the byte-identity tests), and
// the report benchmark times them as the plain Qt way. They stay independent of the writers they
// check: nothing here calls the streaming code.

#include "MessageSpec.h"
#include "MessageTracker.h"
#include "ReportMerge.h"
#include "Reports.h"
#include "Statistics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringBuilder>
#include <QStringList>
#include <QXmlStreamWriter>

#include <algorithm>
#include <vector>

namespace veltra::test::reference {

using namespace Qt::StringLiterals;
using namespace veltra::runner;

// Open leaves the switch for the shared return, so a value outside the enumeration also reads as
// "open".
inline const char* outcomeName(Outcome o) {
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

inline QJsonValue timeValue(const MessageTracker& t, quint32 offset) {
    // kNoTime marks an event that never happened. It has to be caught before the arithmetic, or it
    // would turn into a plausible date.
    if (offset == MessageRecord::kNoTime)
        return QJsonValue::Null;
    // The offset is in milliseconds and the start in days, so the offset is divided by the
    // milliseconds of a day before it is added.
    return isoLocal(t.startWall() + double(offset) / veltra::kMsecsPerDay);
}

inline QJsonValue msValue(quint32 offset) {
    return offset == MessageRecord::kNoTime ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(offset));
}

inline QJsonValue latencyValue(const MessageRecord& r, quint32 at) {
    // The offsets are unsigned, so an answer earlier than the sending would wrap to a huge number;
    // it gives null instead. Sent at 1500 and answered at 1740 gives 240, and equal times give 0.
    if (!r.isSent() || at == MessageRecord::kNoTime || at < r.sent)
        return QJsonValue::Null;
    return qint64(at - r.sent);
}

inline QJsonObject summaryObject(const LatencySummary& s) {
    return QJsonObject{{u"count"_s, s.count}, {u"min"_s, s.min}, {u"p50"_s, s.p50},
                       {u"p95"_s, s.p95},     {u"p99"_s, s.p99}, {u"max"_s, s.max}};
}

inline QByteArray jsonReport(const RunInfo& run, const MessageTracker& tracker) {
    QJsonObject root;
    root[u"format"_s] = u"veltra-aes-run report 1"_s;
    root[u"scenario"_s] = run.scenario;
    root[u"nsl"_s] = run.nsl;
    root[u"mode"_s] = run.load ? u"load"_s : u"steps"_s;
    root[u"start"_s] = isoLocal(run.start);
    root[u"end"_s] = isoLocal(run.end);
    root[u"exitCode"_s] = toInt(run.exitCode);
    root[u"passed"_s] = run.exitCode == ExitCode::Ok;
    // The key is present only when there is an error text; it is not written as an empty string.
    if (!run.error.isEmpty())
        root[u"error"_s] = run.error;

    // Built once and handed to failureText for each message, which avoids collecting the findings
    // again per record.
    const QMultiHash<quint64, quint32> byMessage = tracker.findingsByMessage();
    QJsonArray messages;
    const auto& records = tracker.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessageRecord& r = records[i];
        const MessageTemplate& tp = tracker.templ(r.templ);
        // A copy, because the template is shared by many messages and must keep its placeholder.
        // With a first receiver of 10, index 2 turns {receiver} into 12, the same number as in the
        // "receiver" field.
        QString id = tp.id;
        id.replace(u"{receiver}"_s, QString::number(run.firstReceiver + r.receiver));
        const QString failure = tracker.failureText(i, byMessage);
        messages.append(QJsonObject{
            {u"receiver"_s, run.firstReceiver + r.receiver},
            {u"trid"_s, r.trid},
            {u"kind"_s, veltra::runner::kindKey(tp.kind)},
            {u"id"_s, id},
            {u"name"_s, tracker.messageName(r, run.firstReceiver)},
            {u"stored"_s, timeValue(tracker, r.stored)},
            {u"sent"_s, timeValue(tracker, r.sent)},
            {u"receipt"_s, timeValue(tracker, r.receipt)},
            {u"ack"_s, timeValue(tracker, r.ack)},
            {u"storedMs"_s, msValue(r.stored)},
            {u"sentMs"_s, msValue(r.sent)},
            {u"receiptMs"_s, msValue(r.receipt)},
            {u"ackMs"_s, msValue(r.ack)},
            {u"receiptLatencyMs"_s, latencyValue(r, r.receipt)},
            {u"ackLatencyMs"_s, latencyValue(r, r.ack)},
            {u"receiptDeadlineMs"_s, tp.deadlines.receiptMs},
            {u"ackDeadlineMs"_s, tp.deadlines.ackMs},
            {u"receiptResult"_s, QLatin1StringView(outcomeName(tracker.receiptOutcome(r))).toString()},
            {u"ackResult"_s, QLatin1StringView(outcomeName(tracker.ackOutcome(r))).toString()},
            {u"receipts"_s, int(r.receipts)},
            {u"acks"_s, int(r.acks)},
            {u"quittime"_s,
             r.quittime == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(isoLocal(r.quittime))},
            {u"failed"_s, !failure.isEmpty()},
            {u"failure"_s, failure},
        });
    }
    root[u"messages"_s] = messages;

    QJsonArray findings;
    // Finding times are offsets like those of messages, written both as milliseconds and as
    // wall-clock time. A trid of 0 means that the finding belongs to no message and becomes null.
    for (const FindingRecord& f : tracker.findings())
        findings.append(QJsonObject{
            {u"name"_s, findingName(f.finding)},
            {u"allowed"_s, f.allowed},
            {u"receiver"_s, run.firstReceiver + f.receiver},
            {u"trid"_s, f.trid == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(f.trid)},
            {u"atMs"_s, qint64(f.at)},
            {u"at"_s, timeValue(tracker, f.at)},
            {u"text"_s, f.text},
        });
    root[u"findings"_s] = findings;
    QJsonObject counts;
    // Walks the whole enumeration, so findings that never occurred appear with 0. This needs the
    // Finding values to run from 0 to kFindingCount - 1.
    for (int i = 0; i < kFindingCount; ++i)
        counts[findingName(Finding(i))] = tracker.findingCount(Finding(i));
    root[u"findingCounts"_s] = counts;

    QJsonArray expectations;
    for (const ExpectationResult& e : tracker.expectations())
        expectations.append(QJsonObject{{u"step"_s, e.step},
                                        {u"line"_s, e.pos.line},
                                        {u"column"_s, e.pos.column},
                                        {u"what"_s, e.what},
                                        {u"passed"_s, e.passed},
                                        {u"message"_s, e.message},
                                        {u"tookMs"_s, e.tookMs}});
    root[u"expectations"_s] = expectations;

    qint64 pollsSent = 0;
    qint64 pollsAnswered = 0;
    QJsonArray receivers;
    const auto& rs = tracker.receivers();
    // The misses of all receivers counted in one pass over the records.
    std::vector<qint64> missed(rs.size());
    for (const MessageRecord& r : records)
        missed[r.receiver] += tracker.failed(r) ? 1 : 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const ReceiverStats& s = rs[i];
        // The totals for "polls" are gathered along the way, which is why that object is filled
        // after this loop.
        pollsSent += s.pollsSent;
        pollsAnswered += s.pollsAnswered;
        // The first connect is not a reconnect: 3 connects give 2, and 0 connects stay 0 instead
        // of becoming -1.
        receivers.append(QJsonObject{{u"receiver"_s, run.firstReceiver + qint64(i)},
                                     {u"messages"_s, qint64(s.messages)},
                                     {u"missedDeadlines"_s, missed[i]},
                                     {u"receiverFailures"_s, qint64(s.receiverFailures)},
                                     {u"unexpectedReceiverFailures"_s, qint64(s.unexpectedFailures)},
                                     {u"reconnects"_s, qint64(s.connects > 0 ? s.connects - 1 : 0)},
                                     {u"pollsSent"_s, qint64(s.pollsSent)},
                                     {u"pollsAnswered"_s, qint64(s.pollsAnswered)}});
    }
    QJsonArray rtts;
    for (const quint32 v : tracker.pollRoundTrips())
        rtts.append(qint64(v));
    root[u"polls"_s] =
        QJsonObject{{u"sent"_s, pollsSent}, {u"answered"_s, pollsAnswered}, {u"roundTripsMs"_s, rtts}};
    root[u"statistics"_s] = QJsonObject{{u"receipt"_s, summaryObject(tracker.receiptLatency())},
                                        {u"ack"_s, summaryObject(tracker.ackLatency())},
                                        {u"poll"_s, summaryObject(tracker.pollLatency())}};
    root[u"receivers"_s] = receivers;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// XML 1.0's characters kept, the others written visibly.
inline QString xmlSafe(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A character beyond 16 bits is a pair of surrogates and is valid only as a whole. Both
        // halves are copied and the index skips the second one. A half without its partner falls
        // through and is written as an escape such as \xd800.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text[i];
            out += text[++i];
            continue;
        }
        // Tab, line feed and carriage return are the only control characters below 0x20 that XML
        // 1.0 allows. Code 0xB becomes \x0b, padded to two digits, while 0xFFFE keeps its four:
        // \xfffe.
        if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) || (c > 0xDFFF && c < 0xFFFE))
            out += QChar(c);
        else
            out += u"\\x"_s % QString::number(c, 16).rightJustified(2, u'0');
    }
    return out;
}

inline QByteArray junitXml(const RunInfo& run, const MessageTracker& tracker) {
    const std::vector<JUnitCase> cases = junitCases(run, tracker);
    // Milliseconds become seconds with three decimals, so 1234 gives 1.234 and 5 gives 0.005.
    const auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(u"testsuites"_s);
    qint64 failures = 0;
    // Counted in a pass of its own, because the attributes of the suite must be written before its
    // first test case.
    for (const JUnitCase& c : cases)
        failures += c.failure.isEmpty() ? 0 : 1;
    w.writeStartElement(u"testsuite"_s);
    w.writeAttribute(u"name"_s, xmlSafe(run.scenario));
    w.writeAttribute(u"tests"_s, QString::number(cases.size()));
    w.writeAttribute(u"failures"_s, QString::number(failures));
    w.writeAttribute(u"errors"_s, u"0"_s);
    w.writeAttribute(u"skipped"_s, u"0"_s);
    // Keeps 19 characters, the length of 2024-05-06T12:00:00, and drops what follows the seconds.
    w.writeAttribute(u"timestamp"_s, isoLocal(run.start).left(19));
    // The difference of two times is in days; it is scaled to milliseconds and cut to a whole
    // number before it is formatted.
    w.writeAttribute(u"time"_s, seconds(qint64((run.end - run.start) * veltra::kMsecsPerDay)));
    for (const JUnitCase& c : cases) {
        w.writeStartElement(u"testcase"_s);
        w.writeAttribute(u"name"_s, xmlSafe(c.name));
        w.writeAttribute(u"classname"_s, xmlSafe(c.classname));
        w.writeAttribute(u"time"_s, seconds(c.ms));
        if (!c.failure.isEmpty()) {
            w.writeStartElement(u"failure"_s);
            w.writeAttribute(u"type"_s, c.failureType);
            // The attribute takes only the first line of the failure and the element body the full
            // text. Attributes have to come before writeCharacters, which closes the start tag.
            w.writeAttribute(u"message"_s, xmlSafe(c.failure.section(u'\n', 0, 0)));
            w.writeCharacters(xmlSafe(c.failure));
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    // Closes the suite and then the outer element.
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

inline void collect(const QJsonValue& v, std::vector<quint32>& into) {
    // Null marks a latency that was never measured. Leaving it out, and not counting it as 0,
    // keeps the minimum, the percentiles and the count right.
    if (v.isDouble() && v.toDouble() >= 0)
        into.push_back(quint32(v.toDouble()));
}

// The JSON report of `merge` for inputs that can be merged.
inline QByteArray mergedJson(const std::vector<ReportInput>& inputs) {
    std::vector<QJsonObject> reports;
    // Keeps the order of the inputs, so that index i below pairs a report with its source. JSON
    // that does not parse gives an empty object, which adds no messages or counts.
    for (const ReportInput& in : inputs)
        reports.push_back(QJsonDocument::fromJson(in.json).object());
    QJsonArray messages, findings, expectations, receivers, rtts, sources;
    QJsonObject findingCounts;
    std::vector<quint32> receipt, ack, poll;
    QString start, end, error;
    QStringList scenarios, nsls;
    qint64 pollsSent = 0, pollsAnswered = 0;
    int worst = 0;
    bool load = false;
    // Copies element by element, as appending a whole QJsonArray would nest it as a single
    // element.
    const auto append = [](QJsonArray& to, const QJsonArray& from) {
        for (const QJsonValue& v : from)
            to.append(v);
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const QJsonObject& r = reports[i];
        sources.append(inputs[i].source);
        // Names are listed once, in the order first seen: runs of a, b and a are joined as "a, b".
        if (!scenarios.contains(r[u"scenario"_s].toString()))
            scenarios << r[u"scenario"_s].toString();
        if (!nsls.contains(r[u"nsl"_s].toString()))
            nsls << r[u"nsl"_s].toString();
        // One load run is enough to make the merged mode "load".
        load = load || r[u"mode"_s].toString() == u"load"_s;
        const QString s = r[u"start"_s].toString();
        const QString e = r[u"end"_s].toString();
        // Times are compared as text, which matches their order in time as long as they share one
        // ISO layout. The earliest start wins, so 11:30 replaces 12:00 on the same day. An empty
        // start never replaces a known one, and an empty end is never greater.
        if (start.isEmpty() || (!s.isEmpty() && s < start))
            start = s;
        if (e > end)
            end = e;
        // The highest exit code stands for the merge: 0, 2 and 1 give 2. Starting from 0, a
        // negative code cannot win.
        worst = std::max(worst, r[u"exitCode"_s].toInt());
        // Each error is prefixed with its source, and several are joined, as in "a: lost; b:
        // refused".
        if (const QString why = r[u"error"_s].toString(); !why.isEmpty())
            error += (error.isEmpty() ? QString() : u"; "_s) % inputs[i].source % u": "_s % why;
        const QJsonArray ms = r[u"messages"_s].toArray();
        for (const QJsonValue& v : ms) {
            const QJsonObject m = v.toObject();
            // Percentiles of a merge cannot be derived from the percentiles of its parts, so the
            // single latencies are gathered and summarized again at the end.
            collect(m[u"receiptLatencyMs"_s], receipt);
            collect(m[u"ackLatencyMs"_s], ack);
        }
        append(messages, ms);
        append(findings, r[u"findings"_s].toArray());
        append(expectations, r[u"expectations"_s].toArray());
        // Entries are carried over unchanged, so a receiver number that occurs in two inputs
        // appears twice.
        append(receivers, r[u"receivers"_s].toArray());
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        // Adds the counts by name. A name not met before reads as 0, so 2 in one report and 3 in
        // the next give 5.
        for (auto it = counts.begin(); it != counts.end(); ++it)
            findingCounts[it.key()] = findingCounts[it.key()].toInteger() + it.value().toInteger();
        const QJsonObject polls = r[u"polls"_s].toObject();
        pollsSent += polls[u"sent"_s].toInteger();
        pollsAnswered += polls[u"answered"_s].toInteger();
        // The list keeps each round trip as it was, while collect passes only non-negative numbers
        // on to the summary.
        for (const QJsonValue& v : polls[u"roundTripsMs"_s].toArray()) {
            collect(v, poll);
            rtts.append(v);
        }
    }
    // Brings the code into the range 0 to 3 before the cast, so that a report carrying 7 ends as
    // 3.
    const ExitCode code = ExitCode(std::clamp(worst, 0, 3));
    QJsonObject root;
    root[u"format"_s] = u"veltra-aes-run report 1"_s;
    root[u"scenario"_s] = scenarios.join(u", "_s);
    root[u"nsl"_s] = nsls.join(u", "_s);
    root[u"mode"_s] = load ? u"load"_s : u"steps"_s;
    root[u"start"_s] = start;
    root[u"end"_s] = end;
    root[u"exitCode"_s] = toInt(code);
    root[u"passed"_s] = code == ExitCode::Ok;
    if (!error.isEmpty())
        root[u"error"_s] = error;
    // This key sets a merged report apart from that of a single run, which does not write it.
    root[u"mergedFrom"_s] = sources;
    root[u"messages"_s] = messages;
    root[u"findings"_s] = findings;
    root[u"findingCounts"_s] = findingCounts;
    root[u"expectations"_s] = expectations;
    root[u"polls"_s] =
        QJsonObject{{u"sent"_s, pollsSent}, {u"answered"_s, pollsAnswered}, {u"roundTripsMs"_s, rtts}};
    // The collected latencies are moved into summarize, as they are not needed afterwards;
    // `receipt`, `ack` and `poll` must not be read below this point.
    root[u"statistics"_s] = QJsonObject{{u"receipt"_s, summaryObject(summarize(std::move(receipt)))},
                                        {u"ack"_s, summaryObject(summarize(std::move(ack)))},
                                        {u"poll"_s, summaryObject(summarize(std::move(poll)))}};
    root[u"receivers"_s] = receivers;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace veltra::test::reference
