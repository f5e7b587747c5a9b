// The reports: JUnit XML that parses back with one testcase per message and per expect step,
// escaped texts, and the JSON report with its stable member names; both streamed to their files
// in the very bytes the whole-document builders gave.

#include "Duration.h"
#include "JsonStreamWriter.h"
#include "ManualClock.h"
#include "MessageSpec.h"
#include "ReportMerge.h"
#include "Reports.h"
#include "Statistics.h"
#include "Tminijson.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::ManualClock;

namespace {

struct TestCase {
    QString name;
    QString classname;
    QString failure; // the failure's text, empty when it passed
    QString failureMessage;
};

struct Suite {
    QMap<QString, QString> attributes;
    std::vector<TestCase> cases;
    int suites = 0;
};

Suite parseJUnit(const QByteArray& xml) {
    Suite s;
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        r.readNext();
        if (!r.isStartElement())
            continue;
        if (r.name() == u"testsuite"_s) {
            ++s.suites;
            for (const QXmlStreamAttribute& a : r.attributes())
                s.attributes.insert(a.name().toString(), a.value().toString());
        } else if (r.name() == u"testcase"_s) {
            s.cases.push_back({r.attributes().value(u"name"_s).toString(),
                               r.attributes().value(u"classname"_s).toString(), QString(), QString()});
        } else if (r.name() == u"failure"_s) {
            s.cases.back().failureMessage = r.attributes().value(u"message"_s).toString();
            s.cases.back().failure = r.readElementText();
        }
    }
    if (r.hasError())
        qWarning("%s", qPrintable(r.errorString()));
    return r.hasError() ? Suite{} : s;
}

// A run of three messages: 1 answered in time, 2 never acknowledged, 3 acknowledged twice; an
// acknowledgement for a transport id never sent; two expect steps, one failed.
struct SampleRun {
    ManualClock clock;
    MessageTracker tracker{clock};
    RunInfo info;

    SampleRun() {
        const qint64 t0 = tracker.startMs();
        const quint32 event = tracker.addTemplate(3, u"4711"_s, {2000, 10000});
        const quint32 odd = tracker.addTemplate(5, u"<&\"\x01>"_s, {2000, 10000});
        const QString quittime = veltra::Tminijson::dateTimeText(clock.now());
        for (qint32 trid = 1; trid <= 3; ++trid) {
            tracker.stored(0, trid, trid == 3 ? odd : event, t0);
            tracker.sent(0, trid, t0 + 5);
            tracker.receipt(0, trid, t0 + 20, u"{\"cmd\":103,\"trid\":"_s % QString::number(trid) % u'}');
        }
        const auto ack = [&](qint32 trid, qint64 t) {
            tracker.ack(0, trid, t, clock.now(),
                        u"{\"cmd\":104,\"trid\":"_s % QString::number(trid) % u",\"quittime\":\""_s %
                            quittime % u"\"}"_s);
        };
        ack(1, t0 + 900);
        ack(3, t0 + 950);
        ack(3, t0 + 960);
        ack(99, t0 + 970);
        tracker.pollSent(0, t0);
        tracker.pollAnswered(0, t0 + 3, 3);
        tracker.addExpectation(
            {5, {11, 5}, u"all-acknowledged"_s, false, u"1 message missed its deadline"_s, 10000});
        tracker.addExpectation({7, {13, 5}, u"no-receiver-failure 10s"_s, true, QString(), 10000});
        clock.advance(20000);
        tracker.finish(clock.monotonicMs());

        info.scenario = u"nightly.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
    }
};

// The reports as they were built before they were streamed: the whole document in memory, then
// Qt's writers. The streamed reports must keep these bytes exactly.
namespace reference {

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
    return isoLocal(t.startWall() + double(offset) / veltra::kMsecsPerDay);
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

QString xmlSafe(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text[i];
            out += text[++i];
            continue;
        }
        if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) || (c > 0xDFFF && c < 0xFFFE))
            out += QChar(c);
        else
            out += u"\\x"_s % QString::number(c, 16).rightJustified(2, u'0');
    }
    return out;
}

QByteArray junitXml(const RunInfo& run, const MessageTracker& tracker) {
    const std::vector<JUnitCase> cases = junitCases(run, tracker);
    const auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(u"testsuites"_s);
    qint64 failures = 0;
    for (const JUnitCase& c : cases)
        failures += c.failure.isEmpty() ? 0 : 1;
    w.writeStartElement(u"testsuite"_s);
    w.writeAttribute(u"name"_s, xmlSafe(run.scenario));
    w.writeAttribute(u"tests"_s, QString::number(cases.size()));
    w.writeAttribute(u"failures"_s, QString::number(failures));
    w.writeAttribute(u"errors"_s, u"0"_s);
    w.writeAttribute(u"skipped"_s, u"0"_s);
    w.writeAttribute(u"timestamp"_s, isoLocal(run.start).left(19));
    w.writeAttribute(u"time"_s, seconds(qint64((run.end - run.start) * veltra::kMsecsPerDay)));
    for (const JUnitCase& c : cases) {
        w.writeStartElement(u"testcase"_s);
        w.writeAttribute(u"name"_s, xmlSafe(c.name));
        w.writeAttribute(u"classname"_s, xmlSafe(c.classname));
        w.writeAttribute(u"time"_s, seconds(c.ms));
        if (!c.failure.isEmpty()) {
            w.writeStartElement(u"failure"_s);
            w.writeAttribute(u"type"_s, c.failureType);
            w.writeAttribute(u"message"_s, xmlSafe(c.failure.section(u'\n', 0, 0)));
            w.writeCharacters(xmlSafe(c.failure));
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

void collect(const QJsonValue& v, std::vector<quint32>& into) {
    if (v.isDouble() && v.toDouble() >= 0)
        into.push_back(quint32(v.toDouble()));
}

// The JSON report of `merge` for inputs that can be merged.
QByteArray mergedJson(const std::vector<ReportInput>& inputs) {
    std::vector<QJsonObject> reports;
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
    const auto append = [](QJsonArray& to, const QJsonArray& from) {
        for (const QJsonValue& v : from)
            to.append(v);
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const QJsonObject& r = reports[i];
        sources.append(inputs[i].source);
        if (!scenarios.contains(r[u"scenario"_s].toString()))
            scenarios << r[u"scenario"_s].toString();
        if (!nsls.contains(r[u"nsl"_s].toString()))
            nsls << r[u"nsl"_s].toString();
        load = load || r[u"mode"_s].toString() == u"load"_s;
        const QString s = r[u"start"_s].toString();
        const QString e = r[u"end"_s].toString();
        if (start.isEmpty() || (!s.isEmpty() && s < start))
            start = s;
        if (e > end)
            end = e;
        worst = std::max(worst, r[u"exitCode"_s].toInt());
        if (const QString why = r[u"error"_s].toString(); !why.isEmpty())
            error += (error.isEmpty() ? QString() : u"; "_s) % inputs[i].source % u": "_s % why;
        const QJsonArray ms = r[u"messages"_s].toArray();
        for (const QJsonValue& v : ms) {
            const QJsonObject m = v.toObject();
            collect(m[u"receiptLatencyMs"_s], receipt);
            collect(m[u"ackLatencyMs"_s], ack);
        }
        append(messages, ms);
        append(findings, r[u"findings"_s].toArray());
        append(expectations, r[u"expectations"_s].toArray());
        append(receivers, r[u"receivers"_s].toArray());
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            findingCounts[it.key()] = findingCounts[it.key()].toInteger() + it.value().toInteger();
        const QJsonObject polls = r[u"polls"_s].toObject();
        pollsSent += polls[u"sent"_s].toInteger();
        pollsAnswered += polls[u"answered"_s].toInteger();
        for (const QJsonValue& v : polls[u"roundTripsMs"_s].toArray()) {
            collect(v, poll);
            rtts.append(v);
        }
    }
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
    root[u"mergedFrom"_s] = sources;
    root[u"messages"_s] = messages;
    root[u"findings"_s] = findings;
    root[u"findingCounts"_s] = findingCounts;
    root[u"expectations"_s] = expectations;
    root[u"polls"_s] =
        QJsonObject{{u"sent"_s, pollsSent}, {u"answered"_s, pollsAnswered}, {u"roundTripsMs"_s, rtts}};
    root[u"statistics"_s] = QJsonObject{{u"receipt"_s, summaryObject(summarize(std::move(receipt)))},
                                        {u"ack"_s, summaryObject(summarize(std::move(ack)))},
                                        {u"poll"_s, summaryObject(summarize(std::move(poll)))}};
    root[u"receivers"_s] = receivers;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace reference

// A load run with every kind of value the reports carry: texts that need escapes (quotes,
// backslashes, control characters, DEL), non-ASCII text with and without surrogate pairs and a
// lone surrogate, a message never sent (nulls), missed deadlines, findings with and without a
// transport id, a receiver failure, an error, receiver numbers and deadlines beyond 32 bits.
struct OddLoadRun {
    ManualClock clock;
    MessageTracker tracker{clock, {}, 3};
    RunInfo info;

    OddLoadRun() {
        const qint64 t0 = tracker.startMs();
        const QString odd = u"R{receiver} \"q\" \\ / \x01\x1f\x7f T\u00fcr \u20ac \U0001F600 \t\r\n"_s;
        const quint32 a = tracker.addTemplate(3, odd, {5'000'000'000'000, 9'000'000'000'000});
        QString lone = u"lone x"_s;
        lone[4] = QChar(char16_t(0xD800));
        const quint32 b = tracker.addTemplate(5, lone, {2000, 10000});
        for (quint32 rec = 0; rec < 3; ++rec)
            tracker.linkUp(rec, t0);
        tracker.stored(0, 1, a, t0);
        tracker.sent(0, 1, t0 + 3);
        tracker.receipt(0, 1, t0 + 40, QString());
        tracker.ack(0, 1, t0 + 70, clock.now(), QString());
        tracker.stored(1, 1, b, t0 + 1);
        tracker.sent(1, 1, t0 + 2);
        tracker.stored(2, 7, a, t0 + 5); // never sent
        tracker.undecodable(2, t0 + 9, u"bad \x02 frame \u00e4"_s);
        tracker.receiverFailure(1, t0 + 7000);
        tracker.pollSent(0, t0);
        tracker.pollAnswered(0, t0 + 4, 4);
        tracker.pollSent(2, t0);
        tracker.pollAnswered(2, t0 + 9, 9);
        clock.advance(30000);
        tracker.finish(clock.monotonicMs());
        info.scenario = u"load \"odd\" \u00fc.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.load = true;
        info.firstReceiver = 9'000'000'000;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
        info.error = u"outbox \"full\"\n\x01"_s;
    }
};

} // namespace

class ReportsTest : public QObject {
    Q_OBJECT

private slots:
    void junitHasOneTestcasePerMessageAndStep();
    void junitEscapesEveryText();
    void junitOfALoadRunHasOneTestcasePerReceiver();
    void jsonParsesBackWithItsMembers();
    void summaryAndProgress();
    void streamedReportsKeepTheirBytes_data();
    void streamedReportsKeepTheirBytes();
    void writerWritesQtsBytesForAnyValue_data();
    void writerWritesQtsBytesForAnyValue();
    void reportFileIsReplacedOnlyWhenComplete();
    void mergedReportKeepsItsBytes();
};

void ReportsTest::junitHasOneTestcasePerMessageAndStep() {
    SampleRun run;
    QCOMPARE(run.info.exitCode, ExitCode::ExpectationFailed);
    const Suite s = parseJUnit(junitXml(run.info, run.tracker));
    QCOMPARE(s.suites, 1);
    QCOMPARE(s.attributes.value(u"name"_s), u"nightly.yaml"_s);

    QStringList names;
    QStringList failing;
    for (const TestCase& c : s.cases) {
        names << c.name;
        if (!c.failure.isEmpty())
            failing << c.name;
    }
    const QStringList expected{u"trid 1 event 4711"_s,
                               u"trid 2 event 4711"_s,
                               u"trid 3 make-event <&\"\x01>"_s.replace(QChar(1), u"\\x01"_s),
                               u"step 5 expect all-acknowledged (line 11)"_s,
                               u"step 7 expect no-receiver-failure 10s (line 13)"_s,
                               u"nsl answers"_s};
    QCOMPARE(names, expected);
    QCOMPARE(failing, (QStringList{expected[1], expected[2], expected[3], expected[5]}));
    QCOMPARE(s.attributes.value(u"tests"_s), u"6"_s);
    QCOMPARE(s.attributes.value(u"failures"_s), u"4"_s);

    QVERIFY2(s.cases[1].failure.contains(u"acknowledgement deadline 10s missed"_s),
             qPrintable(s.cases[1].failure));
    QVERIFY2(s.cases[2].failure.startsWith(u"duplicate-ack: {\"cmd\":104,\"trid\":3"_s),
             qPrintable(s.cases[2].failure));
    QCOMPARE(s.cases[3].failure, u"1 message missed its deadline"_s);
    QVERIFY2(s.cases[5].failure.startsWith(u"unknown-trid: {\"cmd\":104,\"trid\":99"_s),
             qPrintable(s.cases[5].failure));
    QCOMPARE(s.cases[5].failureMessage, s.cases[5].failure.section(u'\n', 0, 0));
}

void ReportsTest::junitEscapesEveryText() {
    ManualClock clock;
    MessageTracker tracker(clock);
    const QString nasty = u"a<b>&\"c'\x02\x1f\xfffe\n]]>"_s;
    tracker.undecodable(0, tracker.startMs(), nasty);
    tracker.addExpectation({1, {2, 3}, u"all-acknowledged"_s, false, nasty, 0});
    RunInfo info;
    info.scenario = u"<scenario & \"quotes\">.yaml"_s;
    info.error = nasty;
    const QByteArray xml = junitXml(info, tracker);
    const Suite s = parseJUnit(xml);
    QCOMPARE(s.suites, 1); // parsed without error
    QCOMPARE(s.attributes.value(u"name"_s), info.scenario);
    const QString visible = u"a<b>&\"c'\\x02\\x1f\\xfffe\n]]>"_s;
    QCOMPARE(s.cases[0].failure, visible);
    QVERIFY(s.cases[1].failure.contains(u"undecodable-frame: "_s % visible));
    QCOMPARE(s.cases[2].name, u"run"_s);
    QCOMPARE(s.cases[2].failure, visible);
}

void ReportsTest::junitOfALoadRunHasOneTestcasePerReceiver() {
    ManualClock clock;
    MessageTracker tracker(clock, {}, 2);
    const quint32 templ = tracker.addTemplate(3, u"R{receiver}"_s, {2000, 10000});
    const qint64 t0 = tracker.startMs();
    tracker.stored(0, 1, templ, t0);
    tracker.stored(1, 1, templ, t0);
    tracker.sent(0, 1, t0);
    tracker.sent(1, 1, t0);
    tracker.receipt(0, 1, t0 + 10, QString());
    tracker.ack(0, 1, t0 + 20, clock.now(), QString());
    tracker.finish(t0 + 20000);
    RunInfo info;
    info.scenario = u"load.yaml"_s;
    info.load = true;
    info.firstReceiver = 500;
    const Suite s = parseJUnit(junitXml(info, tracker));
    QStringList names;
    for (const TestCase& c : s.cases)
        names << c.name;
    QCOMPARE(names, (QStringList{u"trid 1 event R500"_s, u"trid 1 event R501"_s, u"nsl answers"_s,
                                 u"receiver 500"_s, u"receiver 501"_s}));
    QVERIFY(s.cases[3].failure.isEmpty());
    QCOMPARE(s.cases[4].failure, u"1 of 1 messages missed a deadline"_s);
    QCOMPARE(s.cases[1].classname, u"load.yaml.receiver 501"_s);
}

void ReportsTest::jsonParsesBackWithItsMembers() {
    SampleRun run;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(jsonReport(run.info, run.tracker), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject root = doc.object();
    const QStringList members{u"format"_s,   u"scenario"_s,   u"nsl"_s,           u"mode"_s,
                              u"start"_s,    u"end"_s,        u"exitCode"_s,      u"passed"_s,
                              u"messages"_s, u"findings"_s,   u"findingCounts"_s, u"expectations"_s,
                              u"polls"_s,    u"statistics"_s, u"receivers"_s};
    for (const QString& m : members)
        QVERIFY2(root.contains(m), qPrintable(m));
    QCOMPARE(root[u"format"_s].toString(), u"veltra-aes-run report 1"_s);
    QCOMPARE(root[u"exitCode"_s].toInt(), 1);
    QCOMPARE(root[u"passed"_s].toBool(), false);
    QCOMPARE(root[u"mode"_s].toString(), u"steps"_s);
    QVERIFY(root[u"start"_s].toString().startsWith(u"2024-05-06T12:00:00"_s));

    const QJsonArray messages = root[u"messages"_s].toArray();
    QCOMPARE(messages.size(), 3);
    const QJsonObject first = messages[0].toObject();
    QCOMPARE(first[u"trid"_s].toInt(), 1);
    QCOMPARE(first[u"kind"_s].toString(), u"event"_s);
    QCOMPARE(first[u"id"_s].toString(), u"4711"_s);
    QCOMPARE(first[u"name"_s].toString(), u"trid 1 event 4711"_s);
    QCOMPARE(first[u"sentMs"_s].toInt(), 5);
    QCOMPARE(first[u"receiptLatencyMs"_s].toInt(), 15);
    QCOMPARE(first[u"ackLatencyMs"_s].toInt(), 895);
    QCOMPARE(first[u"receiptResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"ackResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"failed"_s].toBool(), false);
    QVERIFY(first[u"quittime"_s].isString());
    const QJsonObject second = messages[1].toObject();
    QVERIFY(second[u"ack"_s].isNull());
    QVERIFY(second[u"ackLatencyMs"_s].isNull());
    QCOMPARE(second[u"ackResult"_s].toString(), u"missed"_s);
    QCOMPARE(second[u"failed"_s].toBool(), true);
    QCOMPARE(messages[2].toObject()[u"acks"_s].toInt(), 2);

    const QJsonArray findings = root[u"findings"_s].toArray();
    QCOMPARE(findings.size(), 2);
    QCOMPARE(findings[0].toObject()[u"name"_s].toString(), u"duplicate-ack"_s);
    QCOMPARE(findings[1].toObject()[u"name"_s].toString(), u"unknown-trid"_s);
    QCOMPARE(findings[1].toObject()[u"trid"_s].toInt(), 99);
    QCOMPARE(root[u"findingCounts"_s].toObject()[u"duplicate-ack"_s].toInt(), 1);
    QCOMPARE(root[u"findingCounts"_s].toObject().size(), kFindingCount);

    const QJsonObject receipt = root[u"statistics"_s].toObject()[u"receipt"_s].toObject();
    QCOMPARE(receipt[u"count"_s].toInt(), 3);
    QCOMPARE(receipt[u"min"_s].toInt(), 15);
    QCOMPARE(receipt[u"p99"_s].toInt(), 15);
    QCOMPARE(root[u"statistics"_s].toObject()[u"ack"_s].toObject()[u"max"_s].toInt(), 945);
    QCOMPARE(root[u"polls"_s].toObject()[u"roundTripsMs"_s].toArray(), QJsonArray{3});
    QCOMPARE(root[u"expectations"_s].toArray()[0].toObject()[u"line"_s].toInt(), 11);
    QCOMPARE(root[u"receivers"_s].toArray()[0].toObject()[u"missedDeadlines"_s].toInt(), 1);
}

void ReportsTest::summaryAndProgress() {
    SampleRun run;
    const QString summary = summaryText(run.info, run.tracker);
    QVERIFY2(summary.startsWith(u"nightly.yaml: FAILED (exit code 1)"_s), qPrintable(summary));
    QVERIFY(summary.contains(u"3 composed, 3 sent, 3 receipted, 2 acknowledged, 1 missed a deadline"_s));
    QVERIFY(summary.contains(u"finding duplicate-ack: 1"_s));
    QVERIFY(summary.contains(u"receipt latency count 3  min 15  p50 15  p95 15  p99 15  max 15 ms"_s));
    QCOMPARE(progressLine(run.tracker, run.tracker.startMs() + 1234),
             u"sent 3 / receipted 3 / acknowledged 2  1.2 s"_s);
}

void ReportsTest::streamedReportsKeepTheirBytes_data() {
    QTest::addColumn<int>("run");
    QTest::newRow("steps run") << 0;
    QTest::newRow("load run with odd texts, nulls and failures") << 1;
    QTest::newRow("run without anything: empty arrays") << 2;
}

void ReportsTest::streamedReportsKeepTheirBytes() {
    QFETCH(int, run);
    SampleRun steps;
    OddLoadRun load;
    ManualClock clock;
    MessageTracker empty(clock, {}, 0);
    RunInfo emptyInfo;
    const MessageTracker& tracker = run == 0 ? steps.tracker : run == 1 ? load.tracker : empty;
    const RunInfo& info = run == 0 ? steps.info : run == 1 ? load.info : emptyInfo;

    const QByteArray json = jsonReport(info, tracker);
    QCOMPARE(json, reference::jsonReport(info, tracker));
    const QByteArray xml = junitXml(info, tracker);
    QCOMPARE(xml, reference::junitXml(info, tracker));

    // Through a small buffer and a file the bytes are the same.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"report.json"_s);
    QCOMPARE(writeReportFile(path, [&](QIODevice& out) { return writeJsonReport(out, info, tracker); }),
             QString());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), json);
    QByteArray small;
    QBuffer buffer(&small);
    buffer.open(QIODevice::WriteOnly);
    {
        JsonStreamWriter w(&buffer, 64);
        w.value(QJsonDocument::fromJson(json).object());
    }
    QCOMPARE(small, json);
}

void ReportsTest::writerWritesQtsBytesForAnyValue_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("numbers as read") << QByteArray(
        R"({"a": [1000000, 1e6, 1.5, -0.25, 1e-7, 12345678901234567890, -9223372036854775808,)"
        R"( 9007199254740993, 0, -0, 1.7976931348623157e308]})");
    QTest::newRow("nested and empty") << QByteArray(
        R"({"z": {}, "a": [[], {}, [[{}]], {"b": {"c": []}}], "": null, "t": true, "f": false})");
    QTest::newRow("texts") << QByteArray(
        R"({"k\"\\\u0001\u00e4\ud83d\ude00": "\u0000\u0008\u000c\n\r\t\u001f\u007f/\u20ac\ud83d\ude00 \ud800 x\udc00",)"
        R"( "\ud800": ["\ud800\ud800", "\udfff"], "plain \u0001\u00e4": "\u0000\b\f\n\r\t\u001f\u007f\"\\/\u00e4\u07ff\u0800\uffff"})");
}

void ReportsTest::writerWritesQtsBytesForAnyValue() {
    QFETCH(QByteArray, json);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QByteArray ours;
    QBuffer buffer(&ours);
    buffer.open(QIODevice::WriteOnly);
    {
        JsonStreamWriter w(&buffer, 16);
        w.value(QJsonValue(doc.object()));
    }
    QCOMPARE(ours, doc.toJson(QJsonDocument::Indented));

    // Doubles written as such, as Qt writes a double put into an object.
    for (const double d : {1e6, 1.5, 0.1, -2.5e-8, 1e300, 9.3e18, -9.3e18, 4503599627370497.0, qQNaN(),
                           qInf(), -qInf(), -0.0}) {
        QByteArray bytes;
        QBuffer b(&bytes);
        b.open(QIODevice::WriteOnly);
        {
            JsonStreamWriter w(&b);
            w.beginObject();
            w.member("d"_L1, d);
            w.endObject();
        }
        QCOMPARE(bytes, QJsonDocument(QJsonObject{{u"d"_s, d}}).toJson(QJsonDocument::Indented));
    }
}

void ReportsTest::reportFileIsReplacedOnlyWhenComplete() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"out.json"_s);
    const auto writeText = [](const QByteArray& text) {
        return [text](QIODevice& out) { return out.write(text) == text.size(); };
    };
    QCOMPARE(writeReportFile(path, writeText("first\n")), QString());

    // A write that fails half way keeps the earlier report and leaves no temporary file.
    const QString why = writeReportFile(path, [](QIODevice& out) {
        out.write("half");
        return false;
    });
    QVERIFY(!why.isNull());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("first\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{u"out.json"_s});

    // Paths that cannot be written say why, as a plain file would.
    QCOMPARE(writeReportFile(dir.filePath(u"missing/out.json"_s), writeText("x")),
             u"No such file or directory"_s);
    QCOMPARE(writeReportFile(dir.path(), writeText("x")), u"Is a directory"_s);

    // A device that refuses writes fails the writer.
    QByteArray none;
    QBuffer readOnly(&none);
    readOnly.open(QIODevice::ReadOnly);
    JsonStreamWriter w(&readOnly, 64);
    w.beginArray();
    for (int i = 0; i < 100; ++i)
        w.value(i);
    w.endArray();
    QVERIFY(!w.flush());

    // A pipe is written in place, not replaced by a file.
    const QString fifo = dir.filePath(u"fifo"_s);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    QCOMPARE(writeReportFile(fifo, writeText("through\n")), QString());
    char got[16] = {};
    QCOMPARE(::read(reader, got, sizeof got), qsizetype(8));
    ::close(reader);
    QCOMPARE(QByteArray(got), QByteArray("through\n"));
    QVERIFY(!QFileInfo(fifo).isFile());
}

void ReportsTest::mergedReportKeepsItsBytes() {
    SampleRun steps;
    OddLoadRun load;
    // Written by hand: doubles, numbers beyond 32 bits, an unknown finding name, no statistics.
    const QByteArray odd = R"({"format": "veltra-aes-run report 1", "exitCode": 2, "error": "c\u00e4\u0001",
        "start": "2024-05-06T11:00:00.000", "mode": "steps", "scenario": "x.yaml",
        "messages": [{"receiver": 77, "receiptLatencyMs": 1.5, "ackLatencyMs": 1e6, "x": [1e6, 2.5, 1e-9]}],
        "polls": {"roundTripsMs": [1e6, 2.5, 7], "sent": 12345678901234, "answered": 3},
        "findingCounts": {"zzz": 2, "duplicate-ack": 1, "Aa": 0}, "receivers": [{"receiver": 78}],
        "expectations": [{}], "findings": []})";
    const std::vector<ReportInput> inputs{{u"a.json"_s, jsonReport(steps.info, steps.tracker)},
                                          {u"b \"2\".json"_s, jsonReport(load.info, load.tracker)},
                                          {u"c.json"_s, odd}};
    const MergedReports merged = mergeReports(inputs);
    QVERIFY2(merged.error.isEmpty(), qPrintable(merged.error));
    QCOMPARE(merged.json, reference::mergedJson(inputs));
}

QTEST_GUILESS_MAIN(ReportsTest)
#include "test_reports.moc"
