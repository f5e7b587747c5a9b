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
// Both pairs write the same bytes (checked once before timing); the raw builders are the
// reference the report tests hold the streamed reports to (tests/support/ReportReference.h).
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
#include "ReportReference.h"
#include "Reports.h"
#include "TAESEncryption.h"
#include "Tminijson.h"
#include "TrackerFeed.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::runner;
namespace reference = veltra::test::reference;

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
        return writeWhole(path, kind == Report::Json ? reference::jsonReport(run.info, run.tracker)
                                                     : reference::junitXml(run.info, run.tracker));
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
