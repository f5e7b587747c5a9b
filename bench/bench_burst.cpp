// A burst of queued outbox rows through the engine with its store on disk, against an NSL that
// reads in a thread of its own (so that the figures of the event loop are the simulator's
// alone), and the receive flood.
//
// burstN/ours: N rows waiting in aestable (SentoNSL 0) while linked; one scan is started and
//   the event loop runs until the NSL has the last frame. Every log line goes to a log file, as
//   in the window. Counters: wire_ms (first to last frame at the NSL), max_turn_ms and
//   max_turn_cpu_ms (the longest gap between turns of the event loop seen by a 1 ms probe
//   timer, in real time and in the loop thread's processor time: the longest handler run; the
//   real time also holds what the machine's other programs took), max_poll_gap_ms, loop_cpu_ms
//   (processor time of the loop's thread, without the NSL's and the log writer's threads).
// burstN/raw: the same rows read in batches of 256 with one prepared SELECT of the columns the
//   message needs, each made the same frame byte for byte (checked), its two log lines (">",
//   ">>") written to a log file of the same kind, put on the socket, and the batch stamped sent
//   in one transaction; no slicing, no polls.
// receipted100k/ours|raw: 100,000 rows sent and receipted by the NSL, each receipt written to
//   the store and logged; rss_before_mb and rss_after_mb of the process (run each alone with
//   --benchmark_filter for figures of its own). The engine takes one received text per
//   processing tick; here the ticks are called one after the other instead of every 10 ms, so
//   that 100,000 receipts do not take 17 minutes.
// flood1M/ours: 1,000,000 small frames arriving at the engine's socket; counters: rss_mb at
//   the end, dropped (counted in the one drop line), polls sent meanwhile, max_turn_ms.
#include "RatioMain.h"

#include "Clock.h"
#include "CodePage.h"
#include "LinkEngine.h"
#include "LogFile.h"
#include "Outbox.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <time.h>

using namespace veltra;
using namespace Qt::StringLiterals;

namespace {

void ensureApp() {
    static int argc = 1;
    static char name[] = "bench_burst";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

double rssMb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The NSL side, living in its own thread: answers polls, receipts cmd 102 when asked to, counts
// the other frames and folds their bytes into a hash, so that two runs can be compared byte
// for byte.
class Nsl : public QObject {
public:
    explicit Nsl(bool receipting) : receipting_(receipting) {}

    std::atomic<qint64> frames{0};
    std::atomic<qint64> firstNs{-1};
    std::atomic<qint64> lastNs{-1};
    std::atomic<quint64> hash{0};
    std::atomic<bool> hasClient{false};

    quint16 listen() {
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            client_ = server_->nextPendingConnection();
            client_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(client_, &QTcpSocket::readyRead, this, [this] { read(); });
            hasClient = true;
        });
        return server_->serverPort();
    }
    void send(const QByteArray& bytes) {
        if (client_)
            client_->write(bytes);
    }

private:
    void read() {
        const QByteArray bytes = client_->readAll();
        QByteArray replies;
        qsizetype start = 0;
        for (;;) {
            const qsizetype etx = bytes.indexOf('\x03', start);
            if (etx < 0) {
                partial_ += QByteArrayView(bytes).sliced(start);
                break;
            }
            if (partial_.isEmpty()) {
                frame(QByteArrayView(bytes).sliced(start, etx - start), replies);
            } else {
                partial_ += QByteArrayView(bytes).sliced(start, etx - start);
                frame(partial_, replies);
                partial_.clear();
            }
            start = etx + 1;
        }
        if (!replies.isEmpty())
            client_->write(replies);
    }
    void frame(QByteArrayView f, QByteArray& replies) {
        if (f == "{\"cmd\":100}") {
            replies += "{\"cmd\":101}\x03";
            return;
        }
        quint64 h = hash.load(std::memory_order_relaxed);
        for (const char c : f)
            h = (h ^ static_cast<uchar>(c)) * 1099511628211ULL;
        hash.store(h ^ 0x03, std::memory_order_relaxed);
        const qint64 now = steadyNs();
        if (firstNs.load(std::memory_order_relaxed) < 0)
            firstNs.store(now, std::memory_order_relaxed);
        lastNs.store(now, std::memory_order_relaxed);
        constexpr QByteArrayView kHead("{\"cmd\":102,\"trid\":");
        if (receipting_ && f.startsWith(kHead)) {
            qsizetype i = kHead.size();
            qint64 trid = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                trid = trid * 10 + (f[i++] - '0');
            replies += "{\"cmd\":103,\"trid\":" + QByteArray::number(trid) + "}\x03";
        }
        frames.fetch_add(1, std::memory_order_release);
    }

    bool receipting_;
    QTcpServer* server_ = nullptr;
    QTcpSocket* client_ = nullptr;
    QByteArray partial_;
};

class NslThread {
public:
    explicit NslThread(bool receipting = false) : nsl_(new Nsl(receipting)) {
        nsl_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            nsl_, [this] { port_ = nsl_->listen(); }, Qt::BlockingQueuedConnection);
    }
    ~NslThread() {
        QMetaObject::invokeMethod(
            nsl_, [this] { delete nsl_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    NslThread(const NslThread&) = delete;
    NslThread& operator=(const NslThread&) = delete;

    Nsl& operator*() { return *nsl_; }
    Nsl* operator->() { return nsl_; }
    QString port() const { return QString::number(port_); }
    quint16 portNumber() const { return port_; }
    void send(QByteArray bytes) {
        QMetaObject::invokeMethod(nsl_, [n = nsl_, b = std::move(bytes)] { n->send(b); });
    }
    double wireMs() const { return double(nsl_->lastNs.load() - nsl_->firstNs.load()) / 1e6; }

private:
    QThread thread_;
    Nsl* nsl_;
    quint16 port_ = 0;
};

void insertRows(const QString& path, int n) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"fill"_s);
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(
            u"INSERT INTO aestable (TRID, Command, OID, Event, Meldungstext) VALUES (?, 102, ?, ?, ?)"_s);
        for (int i = 1; i <= n; ++i) {
            q.bindValue(0, i);
            q.bindValue(1, 4711);
            q.bindValue(2, u"Einbruch"_s);
            q.bindValue(3, u"Meldergruppe 12"_s);
            q.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(u"fill"_s);
}

// The longest gap between turns of the event loop while it runs, in real time and in the
// processor time of the loop's thread.
struct TurnProbe {
    QTimer timer;
    qint64 wallNs = steadyNs();
    qint64 cpuNs = threadCpuNs();
    qint64 maxWallNs = 0;
    qint64 maxCpuNs = 0;
    TurnProbe() {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 w = steadyNs();
            const qint64 c = threadCpuNs();
            maxWallNs = std::max(maxWallNs, w - wallNs);
            maxCpuNs = std::max(maxCpuNs, c - cpuNs);
            wallNs = w;
            cpuNs = c;
        });
        timer.start();
    }
    void report(benchmark::State& state) const {
        state.counters["max_turn_ms"] = double(maxWallNs) / 1e6;
        state.counters["max_turn_cpu_ms"] = double(maxCpuNs) / 1e6;
    }
};

template <typename Done> void runUntil(Done done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// The frames each run put on the wire, by row count, to compare the raw run with ours.
std::map<int, quint64>& frameHashes() {
    static std::map<int, quint64> hashes;
    return hashes;
}

// One engine with its outbox in `dir`, linked to the NSL, every log line into a log file.
struct OursRig {
    LogFile logFile;
    LinkEngine engine;
    explicit OursRig(const QString& dir, int rows, NslThread& nsl) {
        logFile.open(dir);
        QObject::connect(&engine, &LinkEngine::logLine, [this](const QString& text, LogLineKind) {
            logFile.write(engine.clock().now(), text);
        });
        engine.start(dir);
        insertRows(engine.outbox()->filePath(), rows);
        engine.connectTo(QString(), u"127.0.0.1"_s, nsl.port());
        runUntil([&] { return engine.isconnected() && nsl->hasClient.load(); });
    }
};

void BM_BurstOurs(benchmark::State& state) {
    ensureApp();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        NslThread nsl;
        OursRig rig(dir.path(), n, nsl);
        LinkEngine& engine = rig.engine;
        qint64 lastPoll = steadyNs();
        qint64 maxPollGap = 0;
        QObject::connect(&engine, &LinkEngine::pollSent, [&] {
            maxPollGap = std::max(maxPollGap, steadyNs() - lastPoll);
            lastPoll = steadyNs();
        });
        state.ResumeTiming();
        const qint64 cpu0 = threadCpuNs();
        TurnProbe probe;
        engine.scanOutbox();
        runUntil([&] { return nsl->frames.load(std::memory_order_acquire) >= n; });
        state.PauseTiming();
        state.counters["loop_cpu_ms"] = double(threadCpuNs() - cpu0) / 1e6;
        maxPollGap = std::max(maxPollGap, steadyNs() - lastPoll);
        state.counters["wire_ms"] = nsl.wireMs();
        probe.report(state);
        state.counters["max_poll_gap_ms"] = double(maxPollGap) / 1e6;
        frameHashes()[n] = nsl->hash.load();
        if (engine.linkState() != LinkState::Up)
            state.SkipWithError("the link went down");
        state.ResumeTiming();
    }
}

// Raw: the best plain way to the same frames, log lines and stamps.
struct RawSender {
    QSqlDatabase db;
    QSqlQuery select;
    QSqlQuery stamp;
    LogFile& logFile;
    QTcpSocket& socket;
    qint64 after = 0;

    RawSender(const QString& path, LogFile& log, QTcpSocket& s) : logFile(log), socket(s) {
        db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"raw"_s);
        db.setDatabaseName(path);
        db.open();
        QSqlQuery(u"PRAGMA synchronous=NORMAL"_s, db);
        select = QSqlQuery(db);
        select.setForwardOnly(true);
        select.prepare(u"SELECT rowid, TRID, Command, Receivertype, Custom, Wegnum, Wegname, Medium, "
                       u"Orig, Retransmit, Meldungstext, Event, OriginalEvent, Modul, Grund, Status, PID, "
                       u"EPID, EID, MID, Zusatzdaten FROM aestable WHERE ifnull(SentoNSL, 0) = 0 AND "
                       u"rowid > ? ORDER BY rowid LIMIT 256"_s);
        stamp = QSqlQuery(db);
        stamp.prepare(u"UPDATE aestable SET SentoNSL = ?, IStatus = 7 WHERE rowid = ?"_s);
    }
    ~RawSender() {
        select = QSqlQuery();
        stamp = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"raw"_s);
    }

    static void text(QByteArray& f, const QVariant& v) {
        const QString s = v.toString();
        f += '"';
        bool ascii = true;
        for (const QChar c : s)
            ascii = ascii && c.unicode() < 0x80;
        QByteArray bytes = ascii ? s.toLatin1() : cp1252::encode(s);
        bytes.replace('"', '\x7f');
        f += bytes;
        f += '"';
    }
    static void number(QByteArray& f, const QVariant& v) { f += QByteArray::number(v.toLongLong()); }

    // Sends one batch and stamps it; false when there was nothing left.
    bool batch() {
        select.bindValue(0, after);
        select.exec();
        std::vector<std::pair<qint64, double>> sent;
        sent.reserve(256);
        QByteArray f;
        while (select.next()) {
            f.clear();
            f += "{\"cmd\":102,\"trid\":";
            number(f, select.value(1));
            f += ",\"aes\":";
            number(f, select.value(2));
            f += ",\"rec\":";
            number(f, select.value(3));
            f += ",\"cust\":";
            text(f, select.value(4));
            f += ",\"wnum\":";
            number(f, select.value(5));
            f += ",\"wname\":";
            text(f, select.value(6));
            f += ",\"med\":";
            number(f, select.value(7));
            f += ",\"orig\":";
            text(f, select.value(8));
            f += select.value(9).toLongLong() != 0 ? ",\"rtx\":true" : ",\"rtx\":false";
            f += ",\"txt\":";
            text(f, select.value(10));
            f += ",\"evx\":";
            text(f, select.value(11));
            f += ",\"evo\":";
            text(f, select.value(12));
            f += ",\"dev\":";
            number(f, select.value(13));
            f += ",\"lne\":";
            number(f, select.value(14));
            f += ",\"ste\":";
            number(f, select.value(15));
            f += ",\"pid\":";
            number(f, select.value(16));
            f += ",\"epid\":";
            number(f, select.value(17));
            f += ",\"eid\":";
            number(f, select.value(18));
            f += ",\"mid\":";
            number(f, select.value(19));
            f += ",\"add\":";
            text(f, select.value(20));
            f += '}';
            const QString line = QString::fromLatin1(f);
            logFile.write(SystemClock::instance().now(), u'>' + line);
            logFile.write(SystemClock::instance().now(), u">>"_s + line);
            f += '\x03';
            socket.write(f);
            socket.flush();
            after = select.value(0).toLongLong();
            sent.emplace_back(after, SystemClock::instance().now());
        }
        select.finish();
        if (sent.empty())
            return false;
        db.transaction();
        for (const auto& [rowid, at] : sent) {
            stamp.bindValue(0, at);
            stamp.bindValue(1, rowid);
            stamp.exec();
        }
        db.commit();
        return true;
    }
};

// The raw side's outbox: the same file with the same rows, made by the engine and closed.
QString rawOutbox(const QString& dir, int n) {
    LinkEngine engine;
    engine.start(dir);
    const QString path = engine.outbox()->filePath();
    insertRows(path, n);
    engine.outbox()->close();
    return path;
}

// The raw side's counterpart of OursRig: the outbox rawOutbox() makes, a log file of the same kind
// and a socket linked to the NSL.
struct RawRig {
    const QString path;
    LogFile logFile;
    QTcpSocket socket;
    explicit RawRig(const QString& dir, int rows, NslThread& nsl) : path(rawOutbox(dir, rows)) {
        logFile.open(dir);
        socket.connectToHost(QHostAddress::LocalHost, nsl.portNumber());
        socket.waitForConnected();
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
};

void BM_BurstRaw(benchmark::State& state) {
    ensureApp();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        NslThread nsl;
        RawRig rig(dir.path(), n, nsl);
        {
            RawSender raw(rig.path, rig.logFile, rig.socket);
            state.ResumeTiming();
            const qint64 cpu0 = threadCpuNs();
            while (raw.batch()) {
            }
            runUntil([&] { return nsl->frames.load(std::memory_order_acquire) >= n; });
            state.PauseTiming();
            state.counters["loop_cpu_ms"] = double(threadCpuNs() - cpu0) / 1e6;
        }
        state.counters["wire_ms"] = nsl.wireMs();
        const auto ours = frameHashes().find(n);
        if (ours != frameHashes().end() && ours->second != nsl->hash.load())
            state.SkipWithError("the frames differ from ours");
        state.ResumeTiming();
    }
}

// One run of receipted/ours or receipted/raw, made with the timing paused: n rows, an NSL in
// its own thread that receipts each of them, the receipts counted.
struct ReceiptedRun {
    const int n;
    QTemporaryDir dir;
    NslThread nsl{true};
    int receipts = 0;
    explicit ReceiptedRun(int rows) : n(rows) {}
};

// Each run builds the side's Rig; `measure(run, rig)` takes the memory before (rss_before_mb)
// with its store open, times the work and takes the memory after (rss_after_mb) with its store
// still open, and returns with the timing paused.
template <typename Rig, typename Measure> void runReceipted(benchmark::State& state, Measure measure) {
    ensureApp();
    for (auto _ : state) {
        state.PauseTiming();
        ReceiptedRun run(static_cast<int>(state.range(0)));
        Rig rig(run.dir.path(), run.n, run.nsl);
        measure(run, rig);
        if (run.receipts != run.n)
            state.SkipWithError("not every row was receipted");
        state.ResumeTiming();
    }
}

void BM_ReceiptedOurs(benchmark::State& state) {
    runReceipted<OursRig>(state, [&](ReceiptedRun& run, OursRig& rig) {
        LinkEngine& engine = rig.engine;
        QObject::connect(&engine, &LinkEngine::receiptHandled, [&] { ++run.receipts; });
        state.counters["rss_before_mb"] = rssMb();
        state.ResumeTiming();
        engine.scanOutbox();
        while (run.receipts < run.n && engine.linkState() == LinkState::Up) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            for (int i = 0; i < 500 && !engine.receivequeue().isEmpty(); ++i)
                engine.processTick();
            if (engine.receivequeue().isEmpty())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
        state.PauseTiming();
        state.counters["rss_after_mb"] = rssMb();
    });
}

void BM_ReceiptedRaw(benchmark::State& state) {
    runReceipted<RawRig>(state, [&](ReceiptedRun& run, RawRig& rig) {
        QTcpSocket& socket = rig.socket;
        LogFile& logFile = rig.logFile;
        int& receipts = run.receipts;
        RawSender raw(rig.path, logFile, socket);
        QSqlQuery receipt(raw.db);
        receipt.prepare(u"UPDATE aestable SET AnkunftNSL = ? WHERE rowid = (SELECT rowid FROM aestable "
                        u"WHERE TRID = ? ORDER BY rowid LIMIT 1)"_s);
        state.counters["rss_before_mb"] = rssMb();
        state.ResumeTiming();
        while (raw.batch()) {
        }
        QByteArray partial;
        while (receipts < run.n) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(1000))
                break;
            partial += socket.readAll();
            qsizetype start = 0;
            for (qsizetype etx = partial.indexOf('\x03'); etx >= 0; etx = partial.indexOf('\x03', start)) {
                const QString text = QString::fromLatin1(QByteArrayView(partial).sliced(start, etx - start));
                start = etx + 1;
                logFile.write(SystemClock::instance().now(), u"<<"_s + text);
                logFile.write(SystemClock::instance().now(), u'<' + text);
                const qsizetype at = text.indexOf(u"\"trid\":"_s);
                const qint32 trid = QStringView(text).sliced(at + 7).chopped(1).toInt();
                receipt.bindValue(0, SystemClock::instance().now());
                receipt.bindValue(1, trid);
                receipt.exec();
                logFile.write(SystemClock::instance().now(),
                              u"Empfangsquittung "_s + QString::number(trid) + u" wurde von NSL empfangen"_s);
                ++receipts;
            }
            partial.remove(0, start);
        }
        state.PauseTiming();
        state.counters["rss_after_mb"] = rssMb();
    });
}

void BM_Flood(benchmark::State& state) {
    ensureApp();
    for (auto _ : state) {
        state.PauseTiming();
        NslThread nsl;
        LinkEngine engine;
        engine.start(QString());
        qint64 dropped = 0;
        int polls = 0;
        QObject::connect(&engine, &LinkEngine::logLine, [&](const QString& line) {
            if (line.startsWith(u"Empfangspuffer voll: "_s))
                dropped = line.section(u' ', 2, 2).toLongLong();
        });
        QObject::connect(&engine, &LinkEngine::pollSent, [&] { ++polls; });
        engine.connectTo(QString(), u"127.0.0.1"_s, nsl.port());
        runUntil([&] { return engine.isconnected() && nsl->hasClient.load(); });
        QByteArray flood;
        for (int i = 0; i < 1'000'000; ++i)
            flood += "{\"cmd\":7}\x03";
        state.ResumeTiming();
        TurnProbe probe;
        nsl.send(std::move(flood));
        runUntil([&] { return dropped > 0; });
        state.PauseTiming();
        state.counters["rss_mb"] = rssMb();
        state.counters["dropped"] = double(dropped);
        probe.report(state);
        state.counters["polls"] = polls;
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_BurstOurs)
    ->Name("burst/ours")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BurstRaw)
    ->Name("burst/raw")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiptedOurs)
    ->Name("receipted/ours")
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiptedRaw)
    ->Name("receipted/raw")
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Flood)->Name("flood1M/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

VELTRA_BENCH_RATIO_MAIN()
