// What veltra-aes-run adds per message to the window engine's own work.
//
// message/raw: the window's path for one message on a keyed link that is up (loopback to a
//   server that reads and discards): compose the row into the outbox (in memory), the scan that
//   encrypts, frames, sends and stamps it, then the NSL's receipt and acknowledgement (encrypted
//   frames handed to the socket as if they had arrived) taken by two processing ticks that
//   decrypt, log and record them in the outbox.
// message/ours: the same, with the runner's bookkeeping on top: the tracker fed from the
//   engine's events exactly as the scenario driver feeds it (stored, sent, every received text,
//   receipt, acknowledgement with its quittime checks).
// Both run batches of 100 messages; the answers of a batch are encrypted outside the timing.
//
// report_json/ours: the JSON report of a load run of 1,000 receivers with 60 messages each
//   (60,000 records) streamed to a file as the runner writes it.
// report_json/raw: the same document built the plain Qt way, as QJsonObjects in a QJsonArray,
//   then QJsonDocument::toJson(Indented) into one buffer written to the file at once.
// report_junit/ours and /raw: the JUnit report of the same run, streamed testcase by testcase,
//   and collected into a list of testcases first, then one QXmlStreamWriter into one buffer.
// Both pairs write the same bytes (checked once before timing).
#include "RatioMain.h"

#include "Clock.h"
#include "DateTime.h"
#include "HexToBytes.h"
#include "JsonStreamWriter.h"
#include "LinkEngine.h"
#include "MessageEntries.h"
#include "MessageSpec.h"
#include "MessageTracker.h"
#include "Outbox.h"
#include "Protocol.h"
#include "Reports.h"
#include "TAESEncryption.h"
#include "Tminijson.h"
#include "TrackerFeed.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::runner;

namespace {

constexpr int kBatch = 100;
const QString kKeyHex = u"2b7e151628aed2a6abf7158809cf4f3c"_s;

void ensureApp() {
    static int argc = 1;
    static char name[] = "bench_runner";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// A server that takes one connection and throws away whatever arrives.
class Sink : public QObject {
public:
    Sink() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        });
    }
    QString port() const { return QString::number(server_.serverPort()); }

private:
    QTcpServer server_;
};

bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Receipt and acknowledgement frames for trids first..first+kBatch-1, encrypted with the key.
QByteArray answers(qint32 first) {
    TAESEncryption crypt;
    protocol::setUpLinkCipher(crypt, keyFromText(kKeyHex));
    QByteArray stream;
    for (qint32 trid = first; trid < first + kBatch; ++trid) {
        Tminijson receipt;
        receipt.addinteger(u"cmd"_s, 103);
        receipt.addinteger(u"trid"_s, trid);
        stream += protocol::encodeFrame(receipt.tostring(), &crypt).bytes;
        Tminijson ack;
        ack.addinteger(u"cmd"_s, 104);
        ack.addinteger(u"trid"_s, trid);
        ack.adddatetime(u"quittime"_s, nowLocal());
        stream += protocol::encodeFrame(ack.tostring(), &crypt).bytes;
    }
    return stream;
}

void runMessages(benchmark::State& state, bool withTracker) {
    ensureApp();
    Sink sink;
    Clock& clock = SystemClock::instance();
    LinkEngine engine(clock);
    engine.startWith(std::make_unique<Outbox>(Outbox::InMemory{}));
    QObject context;
    MessageTracker tracker(clock);
    quint32 templ = 0;
    if (withTracker) {
        feedTracker(engine, tracker, 0, clock, &context);
        templ = tracker.addTemplate(int(MessageKind::Event), u"4711"_s, Deadlines{});
    }
    bool up = false;
    QObject::connect(&engine, &LinkEngine::connected, &context, [&up] { up = true; });
    bool sent = false;
    QObject::connect(&engine, &LinkEngine::rowSent, &context, [&sent] { sent = true; });
    qint32 acked = 0;
    QObject::connect(&engine, &LinkEngine::acknowledgementHandled, &context,
                     [&acked](qint32, TDateTime, bool found) { acked += found ? 1 : 0; });
    engine.connectTo(kKeyHex, u"127.0.0.1"_s, sink.port());
    if (!waitFor([&] { return up; })) {
        state.SkipWithError("the link did not come up");
        return;
    }
    MessageEntries entries;
    entries.messageType = MessageKind::Event;
    entries.id = u"4711"_s;
    qint32 first = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray stream = answers(first);
        acked = 0;
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            const qint32 trid = engine.compose(entries);
            if (withTracker)
                tracker.stored(0, trid, templ, clock.monotonicMs());
            sent = false;
            engine.scanOutbox();
            // The socket writes the frame out before the next row may go.
            while (!engine.ws().bAllSent())
                QCoreApplication::processEvents();
            if (!sent) {
                state.SkipWithError("a row was not sent");
                return;
            }
        }
        engine.ws().feedForTesting(stream);
        for (int i = 0; i < 2 * kBatch; ++i)
            engine.processTick();
        if (acked != kBatch) {
            state.SkipWithError("the acknowledgements were not all recorded");
            return;
        }
        first += kBatch;
    }
    if (withTracker && tracker.missedCount() != 0)
        state.SkipWithError("the tracker missed a deadline");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MessageOurs(benchmark::State& state) {
    runMessages(state, true);
}

void BM_MessageRaw(benchmark::State& state) {
    runMessages(state, false);
}

// --- reports ---

// A finished load run: 1,000 receivers, 60 messages each, all receipted and acknowledged.
struct LoadRun {
    MessageTracker tracker{SystemClock::instance(), {}, 1000};
    RunInfo info;
    LoadRun() {
        const Clock& clock = SystemClock::instance();
        const quint32 templ = tracker.addTemplate(int(MessageKind::Event), u"R{receiver}"_s, Deadlines{});
        const qint64 t0 = clock.monotonicMs();
        for (quint32 r = 0; r < 1000; ++r)
            tracker.linkUp(r, t0);
        for (qint32 trid = 1; trid <= 60; ++trid) {
            for (quint32 r = 0; r < 1000; ++r) {
                const qint64 t = t0 + trid * 1000 + r;
                tracker.stored(r, trid, templ, t);
                tracker.sent(r, trid, t + 1);
                tracker.receipt(r, trid, t + 4, QString());
                tracker.ack(r, trid, t + 1004, clock.now(), QString());
            }
        }
        tracker.finish(t0 + 75000);
        info.scenario = u"load.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.load = true;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
    }
};

const LoadRun& loadRun() {
    static const LoadRun run;
    return run;
}

const char* outcomeName(Outcome o) {
    return o == Outcome::Met ? "met" : o == Outcome::Missed ? "missed" : "open";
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

// The JSON report built as one document in memory.
QByteArray jsonDocument(const RunInfo& run, const MessageTracker& tracker) {
    QJsonObject root;
    root[u"format"_s] = u"veltra-aes-run report 1"_s;
    root[u"scenario"_s] = run.scenario;
    root[u"nsl"_s] = run.nsl;
    root[u"mode"_s] = run.load ? u"load"_s : u"steps"_s;
    root[u"start"_s] = isoLocal(run.start);
    root[u"end"_s] = isoLocal(run.end);
    root[u"exitCode"_s] = toInt(run.exitCode);
    root[u"passed"_s] = run.exitCode == ExitCode::Ok;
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
    root[u"expectations"_s] = QJsonArray();
    qint64 pollsSent = 0;
    qint64 pollsAnswered = 0;
    QJsonArray receivers;
    const auto& rs = tracker.receivers();
    std::vector<qint64> missed(rs.size());
    for (const MessageRecord& r : records)
        missed[r.receiver] += tracker.failed(r) ? 1 : 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const ReceiverStats& s = rs[i];
        pollsSent += s.pollsSent;
        pollsAnswered += s.pollsAnswered;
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

// XML 1.0's characters kept, the others written visibly (as the runner must).
QString xmlSafe(const QString& text) {
    QString out;
    out.reserve(text.size());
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

// The JUnit report collected first, then written by one QXmlStreamWriter into one buffer.
QByteArray junitDocumentOfCases(const RunInfo& run, const MessageTracker& tracker) {
    JUnitSuite suite;
    suite.name = run.scenario;
    suite.timestamp = isoLocal(run.start).left(19);
    suite.ms = qint64((run.end - run.start) * kMsecsPerDay);
    suite.cases = junitCases(run, tracker);
    const auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(u"testsuites"_s);
    qint64 failures = 0;
    for (const JUnitCase& c : suite.cases)
        failures += c.failure.isEmpty() ? 0 : 1;
    w.writeStartElement(u"testsuite"_s);
    w.writeAttribute(u"name"_s, xmlSafe(suite.name));
    w.writeAttribute(u"tests"_s, QString::number(suite.cases.size()));
    w.writeAttribute(u"failures"_s, QString::number(failures));
    w.writeAttribute(u"errors"_s, u"0"_s);
    w.writeAttribute(u"skipped"_s, u"0"_s);
    w.writeAttribute(u"timestamp"_s, suite.timestamp);
    w.writeAttribute(u"time"_s, seconds(suite.ms));
    for (const JUnitCase& c : suite.cases) {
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

bool writeWhole(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

enum class Report { Json, JUnit };

void runReport(benchmark::State& state, Report kind, bool streamed) {
    const LoadRun& run = loadRun();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"report"_s);
    const auto stream = [&] {
        return writeReportFile(path,
                               [&](QIODevice& out) {
                                   return kind == Report::Json ? writeJsonReport(out, run.info, run.tracker)
                                                               : writeJUnitReport(out, run.info, run.tracker);
                               })
            .isEmpty();
    };
    const auto whole = [&] {
        return writeWhole(path, kind == Report::Json ? jsonDocument(run.info, run.tracker)
                                                     : junitDocumentOfCases(run.info, run.tracker));
    };
    // The two ways must write the same file for the ratio to mean anything.
    if (!stream()) {
        state.SkipWithError("the streamed report was not written");
        return;
    }
    const QByteArray streamedBytes = fileBytes(path);
    if (!whole() || fileBytes(path) != streamedBytes) {
        state.SkipWithError("the two ways wrote different reports");
        return;
    }
    for (auto _ : state) {
        if (!(streamed ? stream() : whole())) {
            state.SkipWithError("the report was not written");
            return;
        }
    }
    state.counters["MB"] = double(streamedBytes.size()) / 1e6;
    state.SetItemsProcessed(state.iterations() * qint64(run.tracker.records().size()));
}

void BM_ReportJsonOurs(benchmark::State& state) {
    runReport(state, Report::Json, true);
}
void BM_ReportJsonRaw(benchmark::State& state) {
    runReport(state, Report::Json, false);
}
void BM_ReportJUnitOurs(benchmark::State& state) {
    runReport(state, Report::JUnit, true);
}
void BM_ReportJUnitRaw(benchmark::State& state) {
    runReport(state, Report::JUnit, false);
}

} // namespace

BENCHMARK(BM_MessageOurs)->Name("message/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRaw)->Name("message/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportJsonOurs)
    ->Name("report_json/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ReportJsonRaw)->Name("report_json/raw")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReportJUnitOurs)
    ->Name("report_junit/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ReportJUnitRaw)
    ->Name("report_junit/raw")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

VELTRA_BENCH_RATIO_MAIN()
