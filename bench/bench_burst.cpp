// A burst of queued outbox rows through the engine with its store on disk, against a local
// reader that counts frames, and the receive flood.
//
// burstN/ours: N rows waiting in aestable (SentoNSL 0) while linked; one scan is started and
//   the event loop runs until the reader has the last frame. Counters: wire_ms (first to last
//   frame at the reader), max_turn_ms (longest gap between turns of the event loop seen by a
//   1 ms probe timer: the longest handler run), max_poll_gap_ms (longest gap between polls).
// burstN/raw: the same rows read with one prepared SELECT, each put on the socket as a JSON
//   text with ETX, and stamped sent in one transaction per 256 rows; no log, no slicing.
// flood/ours: 1,000,000 small frames arriving at the engine's socket; counters: rss_mb at the
//   end, dropped (counted in the one drop line), polls sent meanwhile.
#include "RatioMain.h"

#include "LinkEngine.h"
#include "Outbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariant>

#include <fstream>
#include <string>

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

// Accepts one client and counts the frames (ETX) it sends; remembers when the first and the
// n-th arrived.
struct Reader {
    QTcpServer server;
    QTcpSocket* client = nullptr;
    qint64 frames = 0;
    qint64 polls = 0;
    QElapsedTimer clock;
    qint64 firstMs = -1;
    qint64 lastMs = -1;
    Reader() {
        server.listen(QHostAddress::LocalHost, 0);
        clock.start();
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            client = server.nextPendingConnection();
            QObject::connect(client, &QTcpSocket::readyRead, [this] {
                const QByteArray bytes = client->readAll();
                const qint64 n = bytes.count('\x03');
                if (n > 0 && firstMs < 0)
                    firstMs = clock.elapsed();
                frames += n;
                if (n > 0)
                    lastMs = clock.elapsed();
            });
        });
    }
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

// The longest gap between turns of the event loop while it runs.
struct TurnProbe {
    QTimer timer;
    QElapsedTimer since;
    qint64 maxGapMs = 0;
    TurnProbe() {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout,
                         [this] { maxGapMs = std::max(maxGapMs, since.restart()); });
        since.start();
        timer.start();
    }
};

void BM_BurstOurs(benchmark::State& state) {
    ensureApp();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        Reader reader;
        LinkEngine engine;
        engine.start(dir.path());
        insertRows(engine.outbox()->filePath(), n);
        QElapsedTimer pollClock;
        pollClock.start();
        qint64 lastPoll = 0;
        qint64 maxPollGap = 0;
        QObject::connect(&engine, &LinkEngine::pollSent, [&] {
            maxPollGap = std::max(maxPollGap, pollClock.elapsed() - lastPoll);
            lastPoll = pollClock.elapsed();
        });
        engine.connectTo(QString(), u"127.0.0.1"_s, QString::number(reader.server.serverPort()));
        while (!engine.isconnected() || reader.frames < 1)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        reader.firstMs = -1;
        reader.frames = 0;
        state.ResumeTiming();
        TurnProbe probe;
        engine.scanOutbox();
        while (reader.frames < n)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        state.PauseTiming();
        maxPollGap = std::max(maxPollGap, pollClock.elapsed() - lastPoll);
        state.counters["wire_ms"] = double(reader.lastMs - reader.firstMs);
        state.counters["max_turn_ms"] = double(probe.maxGapMs);
        state.counters["max_poll_gap_ms"] = double(maxPollGap);
        state.ResumeTiming();
    }
}

void BM_BurstRaw(benchmark::State& state) {
    ensureApp();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        Reader reader;
        QString path;
        {
            LinkEngine engine;
            engine.start(dir.path());
            path = engine.outbox()->filePath();
            insertRows(path, n);
            engine.outbox()->close();
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, reader.server.serverPort());
        socket.waitForConnected();
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"raw"_s);
        db.setDatabaseName(path);
        db.open();
        QSqlQuery select(db);
        select.setForwardOnly(true);
        select.prepare(u"SELECT rowid, TRID, OID, Event, Meldungstext FROM aestable WHERE "
                       u"ifnull(SentoNSL, 0) = 0 ORDER BY rowid"_s);
        QSqlQuery stamp(db);
        stamp.prepare(u"UPDATE aestable SET SentoNSL = ?, IStatus = 7 WHERE rowid = ?"_s);
        state.ResumeTiming();
        select.exec();
        QList<qint64> rowids;
        while (select.next()) {
            const QByteArray text = "{\"cmd\":102,\"trid\":" + select.value(1).toByteArray() +
                                    ",\"idnummer\":\"" + select.value(2).toByteArray() + "\",\"event\":\"" +
                                    select.value(3).toByteArray() + "\",\"text\":\"" +
                                    select.value(4).toByteArray() + "\"}\x03";
            socket.write(text);
            socket.flush();
            rowids << select.value(0).toLongLong();
            if (rowids.size() == 256) {
                db.transaction();
                for (const qint64 id : rowids) {
                    stamp.bindValue(0, 45000.5);
                    stamp.bindValue(1, id);
                    stamp.exec();
                }
                db.commit();
                rowids.clear();
            }
        }
        db.transaction();
        for (const qint64 id : rowids) {
            stamp.bindValue(0, 45000.5);
            stamp.bindValue(1, id);
            stamp.exec();
        }
        db.commit();
        while (reader.frames < n)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        state.PauseTiming();
        state.counters["wire_ms"] = double(reader.lastMs - reader.firstMs);
        select = QSqlQuery();
        stamp = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"raw"_s);
        state.ResumeTiming();
    }
}

void BM_Flood(benchmark::State& state) {
    ensureApp();
    for (auto _ : state) {
        state.PauseTiming();
        Reader reader;
        LinkEngine engine;
        engine.start(QString());
        qint64 dropped = 0;
        int polls = 0;
        QObject::connect(&engine, &LinkEngine::logLine, [&](const QString& line) {
            if (line.startsWith(u"Empfangspuffer voll: "_s))
                dropped = line.section(u' ', 2, 2).toLongLong();
        });
        QObject::connect(&engine, &LinkEngine::pollSent, [&] { ++polls; });
        engine.connectTo(QString(), u"127.0.0.1"_s, QString::number(reader.server.serverPort()));
        while (!engine.isconnected() || !reader.client)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        QByteArray flood;
        for (int i = 0; i < 1'000'000; ++i)
            flood += "{\"cmd\":7}\x03";
        state.ResumeTiming();
        TurnProbe probe;
        reader.client->write(flood);
        flood.clear();
        while (dropped == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        state.PauseTiming();
        state.counters["rss_mb"] = rssMb();
        state.counters["dropped"] = double(dropped);
        state.counters["max_turn_ms"] = double(probe.maxGapMs);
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
BENCHMARK(BM_Flood)->Name("flood1M/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

VELTRA_BENCH_RATIO_MAIN()
