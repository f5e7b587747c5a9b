// The load mode measured: one runner process driving many simulated receivers against the real
// veltra-nsl-peer over loopback. A plain program, bounded in time:
//
//   bench_load [--receivers N] [--rate R] [--seconds S] [--ramp S] [--many N] [--many-seconds S]
//              [--peer PROGRAM] [--dispatcher epoll|qt]
//
// defaults: 1000 receivers at 1000 msg/s for 60 s after a 10 s ramp (plain, then keyed), and
// 5000 receivers at 0.2 msg/s each for 20 s after a 20 s ramp, on the epoll event dispatcher
// veltra-aes-run uses (`--dispatcher qt`: Qt's own). It prints, side by side:
// - the memory of the receivers' outboxes: the shared store in memory (a view per receiver)
//   against a plain vector of rows per receiver holding the same rows (and, for reference, bare
//   SQLite with one table, indexes and page size as the store in a file has them); and one private
//   in-memory outbox per receiver (the window's kind) against a bare SQLite database per receiver
//   with the outbox's settings;
// - the raw path per message: the same steps as the runner's (compose, scan, encrypt, frame,
//   write to a loopback socket, stamp; read, decrypt, parse and store the receipt and the
//   acknowledgement, each with a read of its own as they come a second apart) on one link without
//   an event loop, its rows in a plain vector (a row's place is its rowid, and its TRID one more
//   than its place), and the same for one poll; measured right before and right after each load
//   run, so that a machine that got busier meanwhile moves both sides of the ratio;
// - per load run: missed deadlines, receiver failures, the runner's CPU in % of one core, the p99
//   receipt latency, KB per receiver above the base, the runner's CPU per message as a ratio to
//   the raw path (the message and its share of the polls), the part of the CPU the ramp took
//   (connects, first polls) and the ratio without it, and the event loop's wake-ups;
// and the machine's load average before and after, since the machine is shared.
#include "CodePage.h"
#include "CommandLine.h"
#include "Composition.h"
#include "EpollDispatcher.h"
#include "HexToBytes.h"
#include "LinkEngine.h"
#include "LoadDriver.h"
#include "MessageSpec.h"
#include "Outbox.h"
#include "OutboxFields.h"
#include "OutboxSql.h"
#include "PeerProcess.h"
#include "Protocol.h"
#include "ReceivedText.h"
#include "ScenarioReader.h"
#include "SharedOutbox.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::runner;

namespace {

const QString kKey = u"2b7e151628aed2a6abf7158809cf4f3c"_s;

struct Args {
    int receivers = 1000;
    double rate = 1000;
    int seconds = 60;
    int ramp = 10;
    int many = 5000;
    int manySeconds = 20;
    QString peer = QStringLiteral(VELTRA_NSL_PEER);
};

qint64 heapBytes() {
    return qint64(mallinfo2().uordblks);
}

qint64 rssKb() {
    QFile f(u"/proc/self/statm"_s);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().split(' ').value(1).toLongLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

QString loadAverage() {
    QFile f(u"/proc/loadavg"_s);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(u' ', 0, 2) : u"?"_s;
}

// Bytes of heap per outbox: `count` of them open at once.
double oursPerOutbox(int count) {
    std::vector<std::unique_ptr<Outbox>> all;
    const qint64 before = heapBytes();
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_unique<Outbox>(Outbox::InMemory{}));
        all.back()->open();
        all.back()->empty();
    }
    return double(heapBytes() - before) / count;
}

// Bytes of heap per link engine, not connected, without an outbox or with a view on a shared
// store (the store's own heap included).
double perEngine(int count, bool withOutbox) {
    SharedOutbox store{SharedOutbox::InMemory{}};
    std::vector<std::unique_ptr<LinkEngine>> all;
    const qint64 before = heapBytes();
    if (withOutbox)
        store.open();
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_unique<LinkEngine>());
        if (withOutbox)
            all.back()->startWith(std::make_unique<Outbox>(Outbox::Shared{&store, i}));
    }
    return double(heapBytes() - before) / count;
}

// Bytes of heap per connected QTcpSocket of `count`, connected to bare sockets on loopback: just
// connected, then after one line each way (what a link does every poll). The far ends are plain
// descriptors, so only our side's heap counts.
std::pair<double, double> socketPerLink(int count) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const quint16 port = ntohs(addr.sin_port);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<int> far;
    const qint64 before = heapBytes();
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        sockets.back()->waitForConnected(5000);
        far.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    const qint64 connected = heapBytes();
    const QByteArray line(120, 'x');
    for (int i = 0; i < count; ++i) {
        [[maybe_unused]] const ssize_t n =
            ::write(far[std::size_t(i)], line.constData(), std::size_t(line.size()));
        QTcpSocket& s = *sockets[std::size_t(i)];
        s.waitForReadyRead(5000);
        s.readAll();
        s.write(line);
        s.flush();
        char sink[256];
        [[maybe_unused]] const ssize_t m = ::read(far[std::size_t(i)], sink, sizeof sink);
    }
    const qint64 used = heapBytes();
    sockets.clear();
    for (int fd : far)
        ::close(fd);
    ::close(listener);
    return {double(connected - before) / count, double(used - before) / count};
}

// A row as the load run composes it (an event with its texts and times).
OutboxRow composedRow(qint32 trid) {
    OutboxRow r;
    r.TRID = trid;
    r.Command = 102;
    r.PRID = 3;
    r.Enstehungszeit = r.AnkunftAES = r.Created = 46000.5 + trid;
    r.Event = u"Einbruch"_s;
    r.Orig = u"R123"_s;
    r.IStatus = 0;
    r.Retransmit = false;
    return r;
}

// Bytes of heap per receiver for the shared store: `count` receivers, `rows` rows each.
double sharedPerReceiver(int count, int rows) {
    const qint64 before = heapBytes();
    SharedOutbox store{SharedOutbox::InMemory{}};
    store.open();
    std::vector<std::unique_ptr<Outbox>> views;
    for (int i = 0; i < count; ++i) {
        views.push_back(std::make_unique<Outbox>(Outbox::Shared{&store, i}));
        views.back()->open();
        views.back()->empty();
    }
    for (int k = 0; k < rows; ++k)
        for (auto& v : views)
            v->append(composedRow(k + 1));
    return double(heapBytes() - before) / count;
}

// The same rows the plainest way: a vector of rows per receiver.
double plainPerReceiver(int count, int rows) {
    const qint64 before = heapBytes();
    std::vector<std::vector<OutboxRow>> all(static_cast<std::size_t>(count));
    qint64 rowid = 0;
    for (int k = 0; k < rows; ++k)
        for (std::vector<OutboxRow>& mine : all) {
            mine.push_back(composedRow(k + 1));
            mine.back().rowid = ++rowid;
        }
    return double(heapBytes() - before) / count;
}

// The same with bare SQLite: one in-memory database with the settings (1 KB pages) and table (a
// receiver column and the 37 columns) of the store in a file, its two indexes and statements, the
// same rows bound field by field.
double rawSharedPerReceiver(int count, int rows) {
    const QStringList names = outboxsql::insert().section(u'(', 1, 1).section(u')', 0, 0).split(u", "_s);
    const qint64 before = heapBytes();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
    sqlite3_exec(
        db,
        QByteArray("CREATE TABLE t (Receiver INTEGER NOT NULL, " + names.join(u", "_s).toUtf8() + ")")
            .constData(),
        nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX t_trid ON t(Receiver, TRID)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX t_unsent ON t(Receiver) WHERE (SentoNSL IS NULL OR SentoNSL = 0)", nullptr,
                 nullptr, nullptr);
    QByteArray marks = "?";
    for (int i = 0; i < outboxfields::kFieldCount; ++i)
        marks += ", ?";
    std::vector<sqlite3_stmt*> statements;
    for (const QByteArray& sql :
         {QByteArray("INSERT INTO t (Receiver, " + names.join(u", "_s).toUtf8() + ") VALUES (" + marks + ")"),
          "SELECT rowid, * FROM t WHERE Receiver = ? AND (SentoNSL IS NULL OR SentoNSL = 0) AND rowid > ? "
          "ORDER "
          "BY rowid LIMIT 256"_ba,
          "UPDATE t SET SentoNSL = ?, IStatus = 7 WHERE rowid = ? AND Receiver = ?"_ba,
          "UPDATE t SET AnkunftNSL = ? WHERE rowid = (SELECT rowid FROM t WHERE Receiver = ? AND TRID = ? "
          "ORDER "
          "BY rowid LIMIT 1)"_ba,
          "UPDATE t SET QuitbyNSL = ?, QuitSentNSL = ? WHERE rowid = (SELECT rowid FROM t WHERE Receiver = ? "
          "AND "
          "TRID = ? ORDER BY rowid LIMIT 1)"_ba}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        statements.push_back(st);
    }
    sqlite3_stmt* insert = statements.front();
    for (int k = 0; k < rows; ++k)
        for (int i = 0; i < count; ++i) {
            const OutboxRow row = composedRow(k + 1);
            sqlite3_bind_int64(insert, 1, i);
            int pos = 2;
            outboxfields::forEachField(row, [&](const char*, const auto& field, int) {
                using T = typename std::decay_t<decltype(field)>::value_type;
                if (!field)
                    sqlite3_bind_null(insert, pos);
                else if constexpr (std::is_same_v<T, QString>)
                    sqlite3_bind_text16(insert, pos, field->utf16(), int(field->size() * 2),
                                        SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, double>)
                    sqlite3_bind_double(insert, pos, *field);
                else
                    sqlite3_bind_int64(insert, pos, qint64(*field));
                ++pos;
            });
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    const double per = double(heapBytes() - before) / count;
    for (sqlite3_stmt* st : statements)
        sqlite3_finalize(st);
    sqlite3_close(db);
    return per;
}

// Bare SQLite: a private in-memory database with the same table and indexes, the same settings
// as the outbox's own (no lookaside buffers, 1 KB pages), the same five statements prepared.
double rawPerOutbox(int count) {
    std::vector<sqlite3*> dbs;
    std::vector<sqlite3_stmt*> statements;
    const QStringList names = outboxsql::insert().section(u'(', 1, 1).section(u')', 0, 0).split(u", "_s);
    const QByteArray create = (u"CREATE TABLE aestable ("_s % names.join(u", "_s) % u')').toUtf8();
    const qint64 before = heapBytes();
    for (int i = 0; i < count; ++i) {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
        sqlite3_exec(db, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
        // The outbox's 37 columns (their declared types do not change the size of an empty table).
        sqlite3_exec(db, create.constData(), nullptr, nullptr, nullptr);
        sqlite3_exec(db, outboxsql::tridIndex().toUtf8().constData(), nullptr, nullptr, nullptr);
        sqlite3_exec(db, outboxsql::unsentIndex().toUtf8().constData(), nullptr, nullptr, nullptr);
        for (const QString& s : {outboxsql::insert(), outboxsql::scanUnsent(), outboxsql::markSent(),
                                 outboxsql::receipt(), outboxsql::acknowledgement()}) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, s.toUtf8().constData(), -1, &st, nullptr);
            statements.push_back(st);
        }
        dbs.push_back(db);
    }
    const double per = double(heapBytes() - before) / count;
    for (sqlite3_stmt* st : statements)
        sqlite3_finalize(st);
    for (sqlite3* db : dbs)
        sqlite3_close(db);
    return per;
}

// A TCP link over loopback, both ends in this process: the client end is ours, the other end
// is served by a thread that plays the NSL (its CPU is not counted, as the peer's is not).
class RawLink {
public:
    explicit RawLink(bool keyed) : keyed_(keyed) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer_ = std::thread([this] { serve(); });
    }
    ~RawLink() {
        closing_.store(true);
        ::shutdown(client_, SHUT_RDWR);
        peer_.join();
        ::close(client_);
        ::close(server_);
    }
    int fd() const { return client_; }

    // Reads whole frames (without their ETX) until `count` have come.
    std::vector<QByteArray> readFrames(int count) {
        std::vector<QByteArray> frames;
        while (int(frames.size()) < count) {
            qsizetype end;
            while ((end = buffer_.indexOf(protocol::kEtx)) >= 0 && int(frames.size()) < count) {
                frames.push_back(buffer_.left(end));
                buffer_.remove(0, end + 1);
            }
            if (int(frames.size()) == count)
                break;
            char chunk[4096];
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            reads_.fetch_add(1, std::memory_order_release);
            buffer_.append(chunk, n);
        }
        return frames;
    }

private:
    // The NSL's side: a poll is answered, a message gets its receipt and its acknowledgement.
    // The acknowledgement goes in a write of its own once the client has read the receipt: the
    // peer of a load run sends it a second later (--ack-delay 1000), so the runner takes each
    // answer with a read of its own, and so does the client here. The wait is this thread's
    // (its CPU is not counted) and ends as soon as the client's read has returned.
    void serve() {
        TAESEncryption crypt;
        protocol::setUpLinkCipher(crypt, keyed_ ? HexToBytes(kKey.toLatin1()) : QByteArray());
        QByteArray in;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(server_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            in.append(chunk, n);
            qsizetype end;
            while ((end = in.indexOf(protocol::kEtx)) >= 0) {
                const QByteArray piece = in.left(end);
                in.remove(0, end + 1);
                const Tminijson json(keyed_ ? decryptReceived(crypt, piece) : QString::fromLatin1(piece));
                if (protocol::isCmd(json, Cmd::Poll)) {
                    if (!send(protocol::encodeFrame(protocol::message(Cmd::PollAnswer).tostring(), &crypt)
                                  .bytes))
                        return;
                    continue;
                }
                const qint32 trid = json.getinteger(u"trid"_s);
                Tminijson ack = protocol::message(Cmd::Ack, trid);
                ack.adddatetime(u"quittime"_s, 46000.5);
                const QByteArray ackFrame = protocol::encodeFrame(ack.tostring(), &crypt).bytes;
                const int readsBefore = reads_.load(std::memory_order_acquire);
                if (!send(protocol::encodeFrame(protocol::message(Cmd::Receipt, trid).tostring(), &crypt)
                              .bytes))
                    return;
                for (int spins = 0; reads_.load(std::memory_order_acquire) == readsBefore; ++spins) {
                    if (closing_.load())
                        return;
                    if (spins > 64)
                        std::this_thread::yield();
                }
                if (!send(ackFrame))
                    return;
            }
        }
    }

    bool send(const QByteArray& out) const {
        return ::write(server_, out.constData(), std::size_t(out.size())) == out.size();
    }

    bool keyed_;
    std::atomic<int> reads_{0}; // the client's reads that returned bytes
    std::atomic<bool> closing_{false};
    int client_ = -1;
    int server_ = -1;
    QByteArray buffer_;
    std::thread peer_;
};

qint64 threadCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return (qint64(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

// A received frame read the plainest way: decrypted when keyed, parsed.
Tminijson readText(TAESEncryption& crypt, const QByteArray& piece) {
    return Tminijson(crypt.hasKey() ? decryptReceived(crypt, piece) : cp1252::decode(piece));
}

// What the runner does for one message, done the plainest way, on one link without an event
// loop: the row composed into a vector of rows and found by the scan (the rows after the last
// one sent), the cmd 102 encrypted, framed and written to the socket, the row stamped sent; the
// receipt and the acknowledgement read, decrypted, parsed and written to the row, found by its
// TRID (one more than its place: the link counts them from 1). CPU microseconds of this thread
// per message (system calls included; the NSL's side is not counted).
double rawMessageUs(bool keyed, int count) {
    RawLink link(keyed);
    TAESEncryption crypt;
    protocol::setUpLinkCipher(crypt, keyed ? HexToBytes(kKey.toLatin1()) : QByteArray());
    std::vector<OutboxRow> rows;
    rows.reserve(std::size_t(count));
    std::size_t sent = 0; // the rows before this one are sent
    MessageSpec planned;
    planned.kind = 3;
    planned[Field::Id] = u"R1"_s;
    planned[Field::Event] = u"Einbruch"_s;
    const MessageEntries entries = entriesFor(planned, {});
    Clock& clock = SystemClock::instance();
    const qint64 start = threadCpuUs();
    for (qint32 trid = 1; trid <= count; ++trid) {
        rows.push_back(composeRow(entries, trid, clock));
        rows.back().rowid = qint64(rows.size());
        for (; sent < rows.size(); ++sent) {
            OutboxRow& row = rows[sent];
            const QByteArray frame = protocol::encodeFrame(cmd102FromRow(row).tostring(), &crypt).bytes;
            if (::write(link.fd(), frame.constData(), std::size_t(frame.size())) != frame.size())
                return 0;
            row.SentoNSL = clock.now();
            row.IStatus = 7;
        }
        // The receipt, then the acknowledgement: each read and handled on its own, as they come.
        for (int answer = 0; answer < 2; ++answer) {
            for (const QByteArray& piece : link.readFrames(1)) {
                const Tminijson json = readText(crypt, piece);
                const qint32 answered = json.getinteger(u"trid"_s);
                if (answered < 1 || std::size_t(answered) > rows.size())
                    continue;
                OutboxRow& row = rows[std::size_t(answered) - 1];
                if (protocol::isCmd(json, Cmd::Receipt)) {
                    row.AnkunftNSL = clock.now();
                } else {
                    row.QuitbyNSL = clock.now();
                    row.QuitSentNSL = json.getdatetime(u"quittime"_s);
                }
            }
        }
    }
    return double(threadCpuUs() - start) / count;
}

// One keep-alive poll the same way: framed, written, its answer read, decrypted and parsed.
double rawPollUs(bool keyed, int count) {
    RawLink link(keyed);
    TAESEncryption crypt;
    protocol::setUpLinkCipher(crypt, keyed ? HexToBytes(kKey.toLatin1()) : QByteArray());
    const qint64 start = threadCpuUs();
    for (int i = 0; i < count; ++i) {
        const QByteArray frame = protocol::encodeFrame(protocol::message(Cmd::Poll).tostring(), &crypt).bytes;
        if (::write(link.fd(), frame.constData(), std::size_t(frame.size())) != frame.size())
            return 0;
        for (const QByteArray& piece : link.readFrames(1))
            (void)protocol::isCmd(readText(crypt, piece), Cmd::PollAnswer);
    }
    return double(threadCpuUs() - start) / count;
}

// The raw path a load run is compared with: per message its own steps plus its share of the
// polls (every receiver polls every 3 s over the whole run, or over `wallMs` of it).
struct RawPath {
    double messageUs = 0;
    double pollUs = 0;
    double perMessage(const LoadFigures& f, qint64 wallMs = -1) const {
        const double ms = double(wallMs < 0 ? f.wallMs : wallMs);
        const double polls = f.messages > 0 ? double(f.receivers) * ms / 3000.0 / double(f.messages) : 0;
        return messageUs + polls * pollUs;
    }
};

// The raw figures are short runs: each is the median of five, so one disturbed run does not
// make every ratio of the benchmark.
template <typename F> double median5(F run) {
    std::array<double, 5> us{};
    for (double& u : us)
        u = run();
    std::sort(us.begin(), us.end());
    return us[2];
}

RawPath measureRaw(bool keyed) {
    return {median5([keyed] { return rawMessageUs(keyed, 5000); }),
            median5([keyed] { return rawPollUs(keyed, 5000); })};
}

RawPath mean(const RawPath& a, const RawPath& b) {
    return {(a.messageUs + b.messageUs) / 2, (a.pollUs + b.pollUs) / 2};
}

struct Run {
    LoadFigures f;
    EpollDispatcher::Counts counts; // of the run, when it ran on the epoll dispatcher
    qint64 baseKb = 0;
    qint64 baseHeapKb = 0;
    int code = -1;
};

Run loadRun(const Args& a, int receivers, double rate, int seconds, int ramp, bool keyed) {
    Run out;
    QTemporaryDir dir;
    test::PeerProcess peer(a.peer, dir.filePath(u"peer.log"_s));
    QStringList peerArgs{u"--ack-delay"_s, u"1000"_s};
    if (keyed)
        peerArgs << u"--key"_s << kKey;
    if (!peer.start(peerArgs)) {
        std::fprintf(stderr, "bench_load: the peer did not start: %s\n", qPrintable(peer.error()));
        return out;
    }
    const QString path = dir.filePath(u"load.yaml"_s);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write((u"nsl: 127.0.0.1:"_s % peer.portText() %
             u"\ndeadlines: {receipt: 2s, ack: 10s}\nload:\n  receivers: "_s % QString::number(receivers) %
             u"\n  rate: "_s % QString::number(rate) % u"/s\n  duration: "_s % QString::number(seconds) %
             u"s\n  ramp: "_s % QString::number(ramp) %
             u"s\n  message: {kind: event, id: \"R{receiver}\", event: Einbruch}\n"_s)
                .toUtf8());
    f.close();
    const auto parsed = parseCommandLine({path});
    const Options& o = std::get<Options>(parsed);
    Scenario scenario = readScenarioFile(path);
    applyOptions(scenario, o);
    SecretText key(keyed ? kKey : QString());
    FILE* devnull = std::fopen("/dev/null", "w");
    out.baseKb = rssKb();
    out.baseHeapKb = heapBytes() / 1024;
    auto* epoll = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
    const EpollDispatcher::Counts before = epoll ? epoll->counts() : EpollDispatcher::Counts{};
    out.code = toInt(runLoad(scenario, o, key, SystemClock::instance(), {devnull, stderr, false, &out.f}));
    std::fclose(devnull);
    if (epoll) {
        const EpollDispatcher::Counts after = epoll->counts();
        out.counts = {after.wakeUps - before.wakeUps, after.timerEvents - before.timerEvents,
                      after.socketEvents - before.socketEvents};
    }
    peer.stop();
    return out;
}

void printRun(const char* name, const Run& r, const RawPath& raw) {
    const LoadFigures& f = r.f;
    const double cpuPct = f.wallMs > 0 ? 100.0 * double(f.cpuMs) / double(f.wallMs) : 0;
    const double kbPer = f.receivers > 0 ? double(f.rssKb - r.baseKb) / double(f.receivers) : 0;
    const double heapPer = f.receivers > 0 ? double(f.heapKb - r.baseHeapKb) / double(f.receivers) : 0;
    const double usPerMsg = f.messages > 0 ? 1000.0 * double(f.cpuMs) / double(f.messages) : 0;
    const double rawUs = raw.perMessage(f);
    const double seconds = double(std::max<qint64>(f.wallMs, 1)) / 1000.0;
    std::printf(
        "%s: exit %d, receivers %lld (up %lld, last up at %.1f s, without descriptor %lld), messages %lld\n",
        name, r.code, (long long)f.receivers, (long long)f.everUp, double(f.lastUpMs) / 1000.0,
        (long long)f.withoutDescriptor, (long long)f.messages);
    std::printf("  missed deadlines %lld   receiver failures %lld   p99 receipt %lld ms (max %lld)\n",
                (long long)f.missed, (long long)f.receiverFailures, (long long)f.receiptP99Ms,
                (long long)f.receiptMaxMs);
    std::printf("  runner CPU %.1f %% of one core over %.1f s   per receiver above the base: heap %.1f KB, "
                "resident %.1f KB\n",
                cpuPct, seconds, heapPer, kbPer);
    std::printf(
        "  CPU per message %.1f us (all work: links, polls, receipts, acks)   raw path %.1f us (message "
        "and its share of polls)   ratio %.2f\n",
        usPerMsg, rawUs, rawUs > 0 ? usPerMsg / rawUs : 0);
    if (f.messages > 0) {
        const double afterRampUs = 1000.0 * double(f.cpuMs - f.rampCpuMs) / double(f.messages);
        const double rawAfterRampUs = raw.perMessage(f, f.wallMs - f.rampWallMs);
        std::printf("  of it the ramp (connects, first polls): %.2f s of CPU in %.1f s, %.1f us a message; "
                    "without it %.1f us against raw %.1f us, ratio %.2f\n",
                    double(f.rampCpuMs) / 1000.0, double(f.rampWallMs) / 1000.0, usPerMsg - afterRampUs,
                    afterRampUs, rawAfterRampUs, rawAfterRampUs > 0 ? afterRampUs / rawAfterRampUs : 0);
    }
    if (r.counts.wakeUps > 0)
        std::printf("  event loop: %.0f wake-ups/s, %.0f timer events/s, %.0f socket events/s\n",
                    double(r.counts.wakeUps) / seconds, double(r.counts.timerEvents) / seconds,
                    double(r.counts.socketEvents) / seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // The event loop veltra-aes-run uses; `--dispatcher qt` measures Qt's own instead.
    bool qtDispatcher = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--dispatcher") == 0)
            qtDispatcher = qstrcmp(argv[i + 1], "qt") == 0;
    }
    if (!qtDispatcher)
        QCoreApplication::setEventDispatcher(new EpollDispatcher);
    // As veltra-aes-run does: the local time zone read once, not looked up at every stamp.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    // As veltra-aes-run does before SQLite's first use (here the raw path's), for both sides.
    SharedOutbox::leaveOutMemoryStatistics();
    Args a;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& n = args[i];
        const QString& v = args[i + 1];
        if (n == u"--receivers"_s)
            a.receivers = v.toInt();
        else if (n == u"--rate"_s)
            a.rate = v.toDouble();
        else if (n == u"--seconds"_s)
            a.seconds = v.toInt();
        else if (n == u"--ramp"_s)
            a.ramp = v.toInt();
        else if (n == u"--many"_s)
            a.many = v.toInt();
        else if (n == u"--many-seconds"_s)
            a.manySeconds = v.toInt();
        else if (n == u"--peer"_s)
            a.peer = v;
        else if (n == u"--dispatcher"_s)
            continue; // taken above
        else {
            std::fprintf(stderr, "bench_load: unknown option %s\n", qPrintable(n));
            return 2;
        }
    }
    std::printf("machine: %ld cores, load average %s, open-file limit %lld\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), qPrintable(loadAverage()), (long long)raiseOpenFileLimit());

    std::printf("event dispatcher: %s\n",
                qPrintable(qtDispatcher ? QString::fromLatin1(
                                              QAbstractEventDispatcher::instance()->metaObject()->className())
                                        : u"epoll"_s));
    // The raw path measured right before and right after each load run, its figure the mean of
    // the two: the machine is shared, and the CPU a piece of work takes moves with its load.
    const auto bracketed = [&](const char* name, bool keyed, auto run) {
        const RawPath before = measureRaw(keyed);
        Run r = run();
        const RawPath after = measureRaw(keyed);
        const RawPath raw = mean(before, after);
        std::printf(
            "raw path before and after (%s): per message (compose, scan, encrypt, frame, write, stamp; "
            "read, decrypt, parse and store the receipt, then the ack) %.1f and %.1f us, per poll "
            "%.1f and %.1f us\n",
            keyed ? "keyed" : "plain", before.messageUs, after.messageUs, before.pollUs, after.pollUs);
        printRun(name, r, raw);
    };
    char title[160];
    std::snprintf(title, sizeof title, "%d receivers, %.0f msg/s, %d s after a %d s ramp, plain", a.receivers,
                  a.rate, a.seconds, a.ramp);
    bracketed(title, false, [&] { return loadRun(a, a.receivers, a.rate, a.seconds, a.ramp, false); });
    std::snprintf(title, sizeof title, "%d receivers, %.0f msg/s, %d s after a %d s ramp, keyed", a.receivers,
                  a.rate, a.seconds, a.ramp);
    bracketed(title, true, [&] { return loadRun(a, a.receivers, a.rate, a.seconds, a.ramp, true); });
    if (a.many > 0) {
        const int manyRamp = 20;
        std::snprintf(title, sizeof title, "%d receivers, 0.2 msg/s each, %d s after a %d s ramp, plain",
                      a.many, a.manySeconds, manyRamp);
        bracketed(title, false,
                  [&] { return loadRun(a, a.many, a.many * 0.2, a.manySeconds, manyRamp, false); });
    }
    // Last, so that what these leave in the heap does not count in the load runs' base.
    for (const int rows : {0, 20, 60}) {
        const double shared = sharedPerReceiver(1000, rows);
        const double plain = plainPerReceiver(1000, rows);
        const double rawShared = rawSharedPerReceiver(1000, rows);
        std::printf("outbox per receiver, 1000 receivers with %d rows each: shared store in memory ours %.2f "
                    "KB, a plain vector of rows %.2f KB, ratio %.2f (bare SQLite, one table with the file's "
                    "indexes and page size: %.2f KB)\n",
                    rows, shared / 1024, plain / 1024, plain > 0 ? shared / plain : 0, rawShared / 1024);
    }
    const double ours = oursPerOutbox(1000);
    const double raw = rawPerOutbox(1000);
    std::printf(
        "private in-memory outbox (the window's kind), empty: ours %.1f KB, bare SQLite (same settings: no "
        "lookaside, 1 KB pages) %.1f KB, ratio %.2f\n",
        ours / 1024, raw / 1024, ours / raw);
    const auto [connected, used] = socketPerLink(500);
    std::printf("plain QTcpSocket on loopback (readAll, write, flush): %.1f KB connected, %.1f KB after one "
                "line each way (Qt keeps its read "
                "and write buffer chunks)\n",
                connected / 1024, used / 1024);
    std::printf(
        "link engine, not connected: %.1f KB without an outbox, %.1f KB with its shared-store outbox\n",
        perEngine(1000, false) / 1024, perEngine(1000, true) / 1024);
    std::printf("load average after: %s\n", qPrintable(loadAverage()));
    return 0;
}
