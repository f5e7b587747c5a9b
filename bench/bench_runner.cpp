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
#include "RatioMain.h"

#include "Clock.h"
#include "DateTime.h"
#include "HexToBytes.h"
#include "LinkEngine.h"
#include "MessageEntries.h"
#include "MessageTracker.h"
#include "Outbox.h"
#include "Protocol.h"
#include "TAESEncryption.h"
#include "Tminijson.h"
#include "TrackerFeed.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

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

} // namespace

BENCHMARK(BM_MessageOurs)->Name("message/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRaw)->Name("message/raw")->Unit(benchmark::kMicrosecond);

VELTRA_BENCH_RATIO_MAIN()
