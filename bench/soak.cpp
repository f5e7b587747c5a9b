// Soak run: the simulator's link engine against the real veltra-nsl-peer program, with real
// timers and a real outbox file. Messages are composed in bursts, sent by the once-a-second
// scan, and each one is receipted and acknowledged by the peer. Reports messages per second end
// to end and the peak memory of both processes, and checks that every row was acknowledged.
//
//   bench_soak [COUNT] [--burst N] [--encrypted]      COUNT defaults to 10000
//
// The engine handles one received text per 10 ms tick, and every message brings two (receipt
// and acknowledgement), so the link carries at most about 50 messages a second: 10000 messages
// take a little over 200 seconds. `bench_soak 1000` is a quick run of about 20 seconds.
#include "Clock.h"
#include "LinkEngine.h"
#include "MessageEntries.h"
#include "Outbox.h"
#include "PeerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace veltra;

namespace {

const QString kKeyText = u"8F3A0B1C2D3E4F5061728394A5B6C7D8"_s;

struct Settings {
    int count = 10000;
    int burst = 250; // rows composed at once, one burst a second
    bool encrypted = false;
};

bool parse(const QStringList& args, Settings& s) {
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        bool ok = true;
        if (a.startsWith(u"--benchmark_"_s))
            continue; // the options that `make bench` gives every benchmark program
        if (a == u"--encrypted")
            s.encrypted = true;
        else if (a == u"--burst" && i + 1 < args.size())
            s.burst = args[++i].toInt(&ok);
        else
            s.count = a.toInt(&ok);
        if (!ok || s.count < 1 || s.burst < 1) {
            std::fprintf(stderr, "usage: bench_soak [COUNT] [--burst N] [--encrypted]\n");
            return false;
        }
    }
    return true;
}

double maxRssMiB(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

template <typename Condition> bool spinUntil(Condition done, qint64 timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    if (!parse(QCoreApplication::arguments(), s))
        return 2;

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_soak: no temporary folder\n");
        return 1;
    }
    test::PeerProcess peer(QStringLiteral(VELTRA_NSL_PEER), dir.filePath(u"nslpeer.log"_s));
    QStringList peerArgs{u"--ack-delay"_s, u"50"_s};
    if (s.encrypted)
        peerArgs << u"--key"_s << kKeyText;
    if (!peer.start(peerArgs)) {
        std::fprintf(stderr, "bench_soak: %s\n", qPrintable(peer.error()));
        return 1;
    }

    LinkEngine engine;
    int acknowledged = 0;
    int notFound = 0;
    int receiverFailures = 0;
    QStringList failures;
    QObject::connect(&engine, &LinkEngine::logLine, &engine, [&](const QString& line) {
        if (line.startsWith(u"Asnychrone Quittung "_s))
            ++acknowledged;
        else if (line.startsWith(u"TransportID "_s))
            ++notFound;
        else if (line == u"Receiverausfall")
            ++receiverFailures;
    });
    QObject::connect(&engine, &LinkEngine::failure, &engine, [&](const QString& m) { failures << m; });
    try {
        engine.start(dir.path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_soak: %s\n", e.what());
        return 1;
    }
    engine.connectTo(s.encrypted ? kKeyText : QString(), u"127.0.0.1"_s, peer.portText());
    if (!spinUntil([&] { return engine.isconnected(); }, 10000)) {
        std::fprintf(stderr, "bench_soak: the simulator did not connect to the peer\n");
        return 1;
    }

    std::printf("soak: %d messages in bursts of %d a second, %s link, peer acknowledging after 50 ms\n",
                s.count, s.burst, s.encrypted ? "encrypted" : "plain");
    std::fflush(stdout);

    // One burst at once, then one a second, in step with the outbox scan.
    int composed = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer composer;
    composer.setInterval(1000);
    const auto composeBurst = [&] {
        for (int i = 0; i < s.burst && composed < s.count; ++i, ++composed)
            engine.compose(MessageEntries{});
        if (composed >= s.count)
            composer.stop();
    };
    QObject::connect(&composer, &QTimer::timeout, &engine, composeBurst);
    composeBurst();
    composer.start();

    // About 20 ms a message at the tick's pace; allow three times that and a minute.
    const qint64 budgetMs = 60000 + static_cast<qint64>(s.count) * 60;
    int reported = 0;
    const bool done = spinUntil(
        [&] {
            if (acknowledged / 1000 > reported) {
                reported = acknowledged / 1000;
                std::printf("  %6d acknowledged after %6.1f s\n", acknowledged, clock.elapsed() / 1000.0);
                std::fflush(stdout);
            }
            return acknowledged >= s.count || receiverFailures > 0 || !engine.isconnected();
        },
        budgetMs);
    const double seconds = clock.elapsed() / 1000.0;
    const double simulatorPeak = maxRssMiB(RUSAGE_SELF);

    // Nothing lost: every row sent, receipted and acknowledged, with the peer's time.
    int lost = 0;
    for (qint32 trid = 1; trid <= composed; ++trid) {
        const std::optional<OutboxRow> row = engine.outbox()->rowByTrid(trid);
        const bool complete = row && row->SentoNSL.value_or(0) != 0 && row->AnkunftNSL.value_or(0) != 0 &&
                              row->QuitbyNSL.value_or(0) != 0 && row->QuitSentNSL.value_or(0) != 0;
        if (!complete)
            ++lost;
    }
    engine.disconnectFromNsl();
    spinUntil([&] { return !engine.isconnected(); }, 5000);
    const int peerExit = peer.stop();
    const double peerPeak = maxRssMiB(RUSAGE_CHILDREN);

    std::printf("soak: %d of %d messages acknowledged in %.1f s: %.1f messages/s end to end\n", acknowledged,
                s.count, seconds, acknowledged / seconds);
    std::printf(
        "soak: the tick's bound is 100 received texts/s = 50 messages/s (receipt + acknowledgement)\n");
    std::printf("soak: peak memory (ru_maxrss): simulator %.1f MiB, peer %.1f MiB\n", simulatorPeak,
                peerPeak);
    std::printf("soak: rows not acknowledged: %d; unknown transport ids: %d; receiver failures: %d; "
                "escaped failures: %lld; peer exit code: %d\n",
                lost, notFound, receiverFailures, static_cast<long long>(failures.size()), peerExit);
    for (const QString& f : std::as_const(failures).mid(0, 5))
        std::printf("  failure: %s\n", qPrintable(f));
    std::fflush(stdout);
    const bool ok = done && lost == 0 && composed == s.count && notFound == 0 && receiverFailures == 0 &&
                    failures.isEmpty() && peerExit == 0;
    if (!ok)
        std::fprintf(stderr, "soak: FAILED\n");
    return ok ? 0 : 1;
}
