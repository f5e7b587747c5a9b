#include "Reports.h"

#include "Duration.h"
#include "JUnitWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

QJsonValue timeValue(const MessageTracker& t, quint32 offset) {
    if (offset == MessageRecord::kNoTime)
        return QJsonValue::Null;
    return isoLocal(t.startWall() + double(offset) / kMsecsPerDay);
}

QJsonValue msValue(quint32 offset) {
    return offset == MessageRecord::kNoTime ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(offset));
}

QJsonValue latencyValue(const MessageRecord& r, quint32 at) {
    if (!r.isSent() || at == MessageRecord::kNoTime || at < r.sent)
        return QJsonValue::Null;
    return qint64(at - r.sent);
}

QJsonObject summaryObject(const LatencySummary& s) {
    return QJsonObject{{u"count"_s, s.count}, {u"min"_s, s.min}, {u"p50"_s, s.p50},
                       {u"p95"_s, s.p95},     {u"p99"_s, s.p99}, {u"max"_s, s.max}};
}

QString summaryLine(const char16_t* what, const LatencySummary& s) {
    return QString::fromUtf16(what).leftJustified(16) % u"count "_s % QString::number(s.count) % u"  min "_s %
           QString::number(s.min) % u"  p50 "_s % QString::number(s.p50) % u"  p95 "_s %
           QString::number(s.p95) % u"  p99 "_s % QString::number(s.p99) % u"  max "_s %
           QString::number(s.max) % u" ms"_s;
}

} // namespace

ExitCode resultExitCode(const MessageTracker& tracker) {
    return tracker.passed() ? ExitCode::Ok : ExitCode::ExpectationFailed;
}

QString isoLocal(TDateTime t) {
    if (t == 0)
        return QString();
    const DateTimeParts p = decodeDateTime(t);
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                             p.second, p.msec);
}

QByteArray junitXml(const RunInfo& run, const MessageTracker& tracker) {
    using Case = JUnitCase;
    std::vector<Case> cases;
    const QString suite = run.scenario;
    const QMultiHash<quint64, quint32> byMessage = tracker.findingsByMessage();

    const auto& records = tracker.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessageRecord& r = records[i];
        Case c;
        c.name = tracker.messageName(r, run.firstReceiver);
        c.classname =
            run.load ? suite % u".receiver "_s % QString::number(run.firstReceiver + r.receiver) : suite;
        if (r.isSent() && r.ack != MessageRecord::kNoTime && r.ack >= r.sent)
            c.ms = r.ack - r.sent;
        c.failure = tracker.failureText(i, byMessage);
        c.failureType = u"deadline"_s;
        cases.push_back(std::move(c));
    }
    for (const ExpectationResult& e : tracker.expectations()) {
        Case c;
        c.name = u"step "_s % QString::number(e.step) % u" expect "_s % e.what % u" (line "_s %
                 QString::number(e.pos.line) % u')';
        c.classname = suite;
        c.ms = e.tookMs;
        c.failure = e.passed ? QString() : (e.message.isEmpty() ? u"expectation not met"_s : e.message);
        c.failureType = u"expectation"_s;
        cases.push_back(std::move(c));
    }
    // Findings that no message of the run carries: unknown transport ids, undecodable frames,
    // receiver failures no step expected.
    {
        Case c;
        c.name = u"nsl answers"_s;
        c.classname = suite;
        QStringList lines;
        for (const FindingRecord& f : tracker.findings()) {
            const bool ofMessage = f.trid != 0 && f.finding != Finding::UnknownTrid &&
                                   tracker.recordIndex(f.receiver, f.trid) >= 0;
            if (!f.allowed && !ofMessage)
                lines << findingName(f.finding) % u": "_s % f.text;
        }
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
        cases.push_back(std::move(c));
    }
    if (run.load) {
        const auto& receivers = tracker.receivers();
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            const ReceiverStats& s = receivers[i];
            Case c;
            c.name = u"receiver "_s % QString::number(run.firstReceiver + qint64(i));
            c.classname = suite;
            QStringList why;
            if (const qint64 missed = tracker.missedCount(quint32(i)))
                why << QString::number(missed) % u" of "_s % QString::number(s.messages) %
                           u" messages missed a deadline"_s;
            if (s.unexpectedFailures)
                why << QString::number(s.unexpectedFailures) % u" receiver failures"_s;
            c.failure = why.join(u"; "_s);
            c.failureType = u"receiver"_s;
            cases.push_back(std::move(c));
        }
    }
    if (!run.error.isEmpty()) {
        Case c;
        c.name = u"run"_s;
        c.classname = suite;
        c.failure = run.error;
        c.failureType = u"run"_s;
        cases.push_back(std::move(c));
    }

    JUnitSuite suite_;
    suite_.name = suite;
    suite_.timestamp = isoLocal(run.start).left(19);
    suite_.ms = qint64((run.end - run.start) * kMsecsPerDay);
    suite_.cases = std::move(cases);
    return junitDocument({suite_});
}

QByteArray jsonReport(const RunInfo& run, const MessageTracker& tracker) {
    QJsonObject root;
    root[u"format"_s] = u"veltra-aes-run report 1"_s;
    root[u"scenario"_s] = run.scenario;
    root[u"nsl"_s] = run.nsl;
    root[u"mode"_s] = run.load ? u"load"_s : u"steps"_s;
    root[u"start"_s] = isoLocal(run.start);
    root[u"end"_s] = isoLocal(run.end);
    root[u"exitCode"_s] = toInt(run.exitCode);
    root[u"passed"_s] = run.exitCode == ExitCode::Ok;
    if (!run.error.isEmpty())
        root[u"error"_s] = run.error;

    const QMultiHash<quint64, quint32> byMessage = tracker.findingsByMessage();
    QJsonArray messages;
    const auto& records = tracker.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessageRecord& r = records[i];
        const MessageTemplate& tp = tracker.templ(r.templ);
        QString id = tp.id;
        id.replace(u"{receiver}"_s, QString::number(run.firstReceiver + r.receiver));
        const QString failure = tracker.failureText(i, byMessage);
        messages.append(QJsonObject{
            {u"receiver"_s, run.firstReceiver + r.receiver},
            {u"trid"_s, r.trid},
            {u"kind"_s, kindKey(tp.kind)},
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
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const ReceiverStats& s = rs[i];
        pollsSent += s.pollsSent;
        pollsAnswered += s.pollsAnswered;
        receivers.append(QJsonObject{{u"receiver"_s, run.firstReceiver + qint64(i)},
                                     {u"messages"_s, qint64(s.messages)},
                                     {u"missedDeadlines"_s, tracker.missedCount(quint32(i))},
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
    const qint64 elapsed = std::max<qint64>(0, nowMs - tracker.startMs());
    return u"sent "_s % QString::number(tracker.sentCount()) % u" / receipted "_s %
           QString::number(tracker.receiptCount()) % u" / acknowledged "_s %
           QString::number(tracker.ackCount()) % u"  "_s % QString::number(elapsed / 1000) % u'.' %
           QString::number((elapsed % 1000) / 100) % u" s"_s;
}

} // namespace veltra::runner
