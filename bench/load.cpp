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
//   against the same rows the best raw way (each receiver's rows packed in one buffer, their
//   offsets beside it; and, for reference, bare SQLite with one table, indexes and page size as
//   the store in a file has them); and one private in-memory outbox per receiver (the window's
//   kind) against a bare SQLite database per receiver with the outbox's settings;
// - for reference, without a ratio, the engine's own path per message: the runner's steps done
//   with the engine's own pieces (the row made once and stamped, compose, scan, encrypt, frame
//   into kept buffers, write to a loopback socket, stamp; read, decrypt, parse and store the
//   receipt and the acknowledgement, each with a read of its own as they come a second apart)
//   on one link without an event loop, its rows in a plain vector, and the same for one poll;
//   measured right before and right after each load run, its waits for the answers left out of
//   its CPU. It is no baseline: it uses our code, and one link alone pays a system call per
//   answer and a wake-up of the NSL per frame that the load run shares among all links at a grid
//   point, so the runner takes less than it per message. The raw load run is the baseline;
// - the raw load run: the load run's whole work the best raw way, right before and right after
//   each load run (the ratio is to the mean of the two: the machine is shared, and the CPU the
//   same work takes moves with its load), each against a fresh peer started the same way: the same links over
//   the same ramp, polls every 3 s, messages at the same rate round robin, each composed (the runner's text
//   byte for byte), encrypted, framed, sent, its receipt and acknowledgement read and stored, on one thread
//   with non-blocking sockets, one level-triggered epoll and one schedule (a min-heap of the polls, the
//   ramp's and the rate's next times), OpenSSL's EVP directly with the key set once, plain vectors of rows,
//   nothing allocated per message (see RawLoadRun), woken only at the points of a 10 ms grid as the runner
//   is, its sockets read there (cheaper than waking at each due time or for each answer as it comes, as the
//   runner's own reads keep to its grid); its CPU per message over the span ours is measured over (the first
//   connect to the last acknowledgement), the ratio ours/raw, its p99 receipt latency, and the receipts and
//   acks it got (a run that lost any says so loudly);
// - per load run: missed deadlines, receiver failures, the runner's CPU in % of one core, the p99
//   receipt latency, KB per receiver above the base, the runner's CPU per message beside the
//   engine's own path (the message and its share of the polls), the part of the CPU the ramp took
//   (connects, first polls), and the event loop's wake-ups;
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
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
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

// The same rows the best raw way to hold them compactly: per receiver one byte buffer with each
// row packed (a mask of the fields set, then numbers as varints, times as their 8 bytes and texts
// as UTF-8 behind a varint of their length) and the rows' offsets in it; a row's rowid is its place.
void putVarint(std::string& out, quint64 v) {
    while (v >= 0x80) {
        out.push_back(char(v | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

void packRaw(const OutboxRow& row, std::string& out) {
    const std::size_t maskAt = out.size();
    quint64 mask = 0;
    out.append(sizeof mask, '\0');
    int bit = 0;
    outboxfields::forEachField(row, [&](const char*, const auto& field, int) {
        using T = typename std::decay_t<decltype(field)>::value_type;
        const quint64 flag = quint64(1) << bit++;
        if (!field)
            return;
        mask |= flag;
        if constexpr (std::is_same_v<T, QString>) {
            const QByteArray utf8 = field->toUtf8();
            putVarint(out, quint64(utf8.size()));
            out.append(utf8.constData(), std::size_t(utf8.size()));
        } else if constexpr (std::is_same_v<T, TDateTime>) {
            out.append(reinterpret_cast<const char*>(&*field), sizeof(TDateTime));
        } else {
            const auto v = qint64(*field);
            putVarint(out, (quint64(v) << 1) ^ quint64(v >> 63));
        }
    });
    std::memcpy(out.data() + maskAt, &mask, sizeof mask);
}

double packedPerReceiver(int count, int rows) {
    struct Packed {
        std::string bytes;
        std::vector<quint32> at;
    };
    const qint64 before = heapBytes();
    std::vector<Packed> all(static_cast<std::size_t>(count));
    for (int k = 0; k < rows; ++k)
        for (Packed& mine : all) {
            mine.at.push_back(quint32(mine.bytes.size()));
            packRaw(composedRow(k + 1), mine.bytes);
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

    // Blocks until the NSL's next answer is there to read. That wait is a sleep and a wake-up
    // per answer, which the load run shares among all links at a grid point; the path's CPU is
    // counted around it (see CpuSpans), so that it holds only the link's own work.
    void waitForAnswer() const {
        if (buffer_.indexOf(protocol::kEtx, taken_) >= 0)
            return;
        pollfd p{client_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

    // The next frame, without its ETX, read into a buffer whose room is kept (the view holds
    // until the next call). The NSL sends each answer in a write of its own, so one read nearly
    // always brings exactly one.
    QByteArrayView readFrame() {
        if (taken_ > 0) {
            buffer_.remove(0, taken_);
            taken_ = 0;
        }
        qsizetype end;
        while ((end = buffer_.indexOf(protocol::kEtx)) < 0) {
            char chunk[4096];
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            reads_.fetch_add(1, std::memory_order_release);
            buffer_.append(chunk, n);
        }
        taken_ = end + 1;
        return QByteArrayView(buffer_.constData(), end);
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
    qsizetype taken_ = 0; // the bytes of the frame readFrame() gave last
    std::thread peer_;
};

// This thread's CPU time over the spans of work it is told of, leaving out the waits between them.
class CpuSpans {
public:
    void begin() { mark_ = now(); }
    void end() { totalNs_ += now() - mark_; }
    double microsecondsEach(int count) const { return double(totalNs_) / 1000.0 / count; }

private:
    static qint64 now() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    qint64 mark_ = 0;
    qint64 totalNs_ = 0;
};

// A received frame as the engine reads it: decrypted when keyed, parsed.
Tminijson readText(TAESEncryption& crypt, QByteArrayView piece) {
    const QByteArray bytes = QByteArray::fromRawData(piece.data(), piece.size());
    return Tminijson(crypt.hasKey() ? decryptReceived(crypt, bytes) : cp1252::decode(bytes));
}

// A message framed as the engine frames it, into buffers whose room is kept: its text in the
// code page (encrypted when keyed), then ETX.
void frameInto(const Tminijson& json, TAESEncryption& crypt, QByteArray& plain, QByteArray& frame) {
    frame.resize(0);
    plain.resize(0);
    QByteArray& text = crypt.hasKey() ? plain : frame;
    text.append('{');
    cp1252::encodeAppend(json.membersView(), text);
    text.append('}');
    if (crypt.hasKey())
        crypt.encryptAppend(plain, frame);
    frame.append(protocol::kEtx);
}

// What the runner does for one message, with the engine's own pieces, on one link without an
// event loop: the receiver's row made once and stamped for each message (rowFromEntries,
// stampNewRow), kept in a vector of rows and found by the scan (the rows after the last one
// sent), its cmd 102 written into a record kept from message to message (writeCmd102), framed
// and encrypted into kept buffers, written to the socket, the row stamped sent; the receipt and
// the acknowledgement read, decrypted, parsed and written to the row, found by its TRID (one
// more than its place: the link counts them from 1). CPU microseconds of this thread per
// message (system calls included; the waits for the answers and the NSL's side are not counted).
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
    OutboxRow prepared = rowFromEntries(entriesFor(planned, {}));
    Tminijson record;
    QByteArray plain;
    QByteArray frame;
    Clock& clock = SystemClock::instance();
    CpuSpans cpu;
    for (qint32 trid = 1; trid <= count; ++trid) {
        cpu.begin();
        stampNewRow(prepared, trid, clock);
        rows.push_back(prepared);
        rows.back().rowid = qint64(rows.size());
        for (; sent < rows.size(); ++sent) {
            OutboxRow& row = rows[sent];
            writeCmd102(row, record);
            frameInto(record, crypt, plain, frame);
            if (::write(link.fd(), frame.constData(), std::size_t(frame.size())) != frame.size())
                return 0;
            row.SentoNSL = clock.now();
            row.IStatus = 7;
        }
        cpu.end();
        // The receipt, then the acknowledgement: each read and handled on its own, as they come.
        for (int answer = 0; answer < 2; ++answer) {
            link.waitForAnswer();
            cpu.begin();
            const Tminijson json = readText(crypt, link.readFrame());
            // Each answer is for the message just sent: anything else means the frame was not
            // read as sent, and the figure would mean nothing.
            const qint32 answered = json.getinteger(u"trid"_s);
            if (answered != trid)
                return 0;
            OutboxRow& row = rows[std::size_t(answered) - 1];
            if (protocol::isCmd(json, Cmd::Receipt)) {
                row.AnkunftNSL = clock.now();
            } else {
                row.QuitbyNSL = clock.now();
                row.QuitSentNSL = json.getdatetime(u"quittime"_s);
            }
            cpu.end();
        }
    }
    return cpu.microsecondsEach(count);
}

// One keep-alive poll the same way: the poll made once, framed into kept buffers, written, its
// answer read, decrypted and parsed.
double rawPollUs(bool keyed, int count) {
    RawLink link(keyed);
    TAESEncryption crypt;
    protocol::setUpLinkCipher(crypt, keyed ? HexToBytes(kKey.toLatin1()) : QByteArray());
    const Tminijson poll = protocol::message(Cmd::Poll);
    QByteArray plain;
    QByteArray frame;
    CpuSpans cpu;
    for (int i = 0; i < count; ++i) {
        cpu.begin();
        frameInto(poll, crypt, plain, frame);
        if (::write(link.fd(), frame.constData(), std::size_t(frame.size())) != frame.size())
            return 0;
        cpu.end();
        link.waitForAnswer();
        cpu.begin();
        if (!protocol::isCmd(readText(crypt, link.readFrame()), Cmd::PollAnswer))
            return 0;
        cpu.end();
    }
    return cpu.microsecondsEach(count);
}

// The engine's own path beside a load run: per message its own steps plus its share of the polls
// (every receiver polls every 3 s over the whole run).
struct RawPath {
    double messageUs = 0;
    double pollUs = 0;
    double perMessage(const LoadFigures& f) const {
        const double polls =
            f.messages > 0 ? double(f.receivers) * double(f.wallMs) / 3000.0 / double(f.messages) : 0;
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

// The scenario file of a load run against the peer on `port`.
QString writeLoadScenario(const QTemporaryDir& dir, const QString& port, int receivers, double rate,
                          int seconds, int ramp) {
    const QString path = dir.filePath(u"load.yaml"_s);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write((u"nsl: 127.0.0.1:"_s % port % u"\ndeadlines: {receipt: 2s, ack: 10s}\nload:\n  receivers: "_s %
             QString::number(receivers) % u"\n  rate: "_s % QString::number(rate) % u"/s\n  duration: "_s %
             QString::number(seconds) % u"s\n  ramp: "_s % QString::number(ramp) %
             u"s\n  message: {kind: event, id: \"R{receiver}\", event: Einbruch}\n"_s)
                .toUtf8());
    return path;
}

// The peer as a load run has it: answers a second late, keyed when the run is.
bool startPeer(test::PeerProcess& peer, bool keyed) {
    QStringList peerArgs{u"--ack-delay"_s, u"1000"_s};
    if (keyed)
        peerArgs << u"--key"_s << kKey;
    if (!peer.start(peerArgs)) {
        std::fprintf(stderr, "bench_load: the peer did not start: %s\n", qPrintable(peer.error()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The load run's whole work the best raw way: what a programmer would write by hand for this
// job in C++ on Linux, with none of our layers. One thread, no event loop library, no Qt
// sockets: N non-blocking TCP sockets with TCP_NODELAY (the one option our links set), one
// level-triggered epoll instance (a receipt or an ack is one small frame: one recv() per report
// takes it, where edge-triggered would need a second recv() to see EAGAIN every time), and one
// schedule for everything timed: the ramp's next connect, the rate's next message and a min-heap
// of the links' next polls. It sleeps (clock_nanosleep) until the grid's next point, then takes
// what every socket got since the last one with one epoll_wait that does not wait, and does what
// fell due meanwhile, all in one wake-up, as the runner's wake-ups and reads keep to its 10 ms
// grid. Waking at each due time cost 18-75 % more CPU a message, and waking for each answer as it
// comes about twice as much, in the runs measured. Per link a poll every
// 3 s (the first at the connect, as our links do) and its answer read and parsed; the messages
// round robin over the links at the rate, each composed as its JSON text (byte for byte the text
// our runner sends, its TRID counted per link from 1 and the receiver's number in it), stamped with
// the clock, encrypted when keyed (OpenSSL EVP AES-128-CBC, the key set once into one context
// per direction, a random IV per frame taken from a batch of RAND_bytes as our cipher does,
// Base64 by EVP_EncodeBlock), framed with ETX and written with one send(); the answers recv()'d
// into the link's buffer, cut at ETX, decrypted, their "cmd" and "trid" picked out of the text and
// their times set on the row (a plain vector per link, reserved up front, the row's place its
// TRID less one). Nothing is allocated per message.
struct RawLoad {
    qint64 links = 0;
    qint64 connected = 0;
    qint64 messages = 0;
    qint64 sent = 0;
    qint64 receipts = 0;
    qint64 acks = 0;
    qint64 polls = 0;
    qint64 pollAnswers = 0;
    qint64 failures = 0; // links that failed to connect, dropped, or sent what did not read
    qint64 cpuUs = 0;    // this process's CPU from the first connect to the last acknowledgement
    qint64 wallMs = 0;
    double receiptP99Ms = 0;
    qint64 wakeUps = 0;   // epoll_wait returns
    qint64 rampCpuUs = 0; // of cpuUs, until the first message (connects, first polls)
    qint64 socketEvents = 0;
    bool ran = false;
    QString error;
};

qint64 monoNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 wallNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 processCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (qint64(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

// The integer after `"name":` in a JSON text, or 0.
qint32 intMember(std::string_view text, std::string_view name) {
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos)
        return 0;
    qint32 v = 0;
    for (std::size_t i = at + name.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

char* writeInt(char* out, qint64 v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

class RawLoadRun {
public:
    RawLoadRun(bool keyed, int receivers, double rate, int seconds, int ramp)
        : keyed_(keyed), links_(std::size_t(std::max(receivers, 0))), rate_(rate),
          durationNs_(qint64(seconds) * 1000000000), rampNs_(qint64(ramp) * 1000000000) {
        total_ = qint64(std::llround(rate * seconds));
        gapNs_ = rate > 0 ? 1e9 / rate : 0;
        if (keyed_) {
            const QByteArray key = HexToBytes(kKey.toLatin1());
            enc_ = EVP_CIPHER_CTX_new();
            dec_ = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(enc_, EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.constData()), nullptr);
            EVP_DecryptInit_ex(dec_, EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.constData()), nullptr);
        }
    }
    ~RawLoadRun() {
        for (Link& l : links_)
            if (l.fd >= 0)
                ::close(l.fd);
        if (epoll_ >= 0)
            ::close(epoll_);
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        OPENSSL_cleanse(ivs_, sizeof ivs_);
    }

    // The message text around its two varying parts (the TRID, the receiver's id), taken from
    // the runner's own composition for receiver 0; every link's text is checked against it.
    bool prepare(const MessageEntries& base) {
        const auto reference = [&](std::size_t i, qint32 trid) {
            return protocol::encodeText(
                cmd102FromRow(composeRow(withReceiver(base, qint64(i)), trid, SystemClock::instance()))
                    .tostring());
        };
        const QByteArray first = reference(0, 1);
        const qsizetype trid = first.indexOf("\"trid\":1,");
        const qsizetype cust = first.indexOf("\"cust\":\"");
        if (trid < 0 || cust < trid) {
            error_ = u"the message text has no \"trid\" before \"cust\": "_s + QString::fromLatin1(first);
            return false;
        }
        head_ = first.left(trid + 7).toStdString();
        const qsizetype custAt = cust + 8;
        mid_ = first.mid(trid + 8, custAt - trid - 8).toStdString();
        const qsizetype custEnd = first.indexOf('"', custAt);
        tail_ = first.mid(custEnd).toStdString();
        const qint64 perLink = links_.empty() ? 0 : total_ / qint64(links_.size()) + 1;
        for (std::size_t i = 0; i < links_.size(); ++i) {
            Link& l = links_[i];
            const QByteArray ref = reference(i, 98765);
            const qsizetype at = ref.indexOf("\"cust\":\"") + 8;
            l.id = ref.mid(at, ref.indexOf('"', at) - at).toStdString();
            char text[1024];
            const std::size_t n = composeText(l, 98765, text);
            if (QByteArray(text, qsizetype(n)) != ref) {
                error_ = u"the hand-built text differs from the runner's: "_s +
                         QString::fromLatin1(text, qsizetype(n)) + u" against "_s + QString::fromLatin1(ref);
                return false;
            }
            l.rows.reserve(std::size_t(perLink));
        }
        pollText_ = protocol::encodeText(protocol::message(Cmd::Poll).tostring()).toStdString();
        heap_.reserve(links_.size() + 1);
        return true;
    }

    RawLoad run(quint16 port) {
        RawLoad out;
        out.links = qint64(links_.size());
        out.messages = total_;
        if (!error_.isEmpty()) {
            out.error = error_;
            return out;
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        peer_.sin_family = AF_INET;
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer_.sin_port = htons(port);
        std::vector<epoll_event> events(std::max<std::size_t>(links_.size(), 1));
        const qint64 cpu0 = processCpuUs();
        start_ = monoNs();
        const qint64 sendStart = start_ + rampNs_;
        const qint64 ackDeadline = 10000000000LL; // the scenario's ack deadline
        std::size_t nextConnect = 0;
        qint64 cpuEnd = 0;
        for (;;) {
            const qint64 now = monoNs();
            // The ramp: link i connects at i/N of it.
            const std::size_t n = links_.size();
            qint64 due = std::numeric_limits<qint64>::max();
            while (nextConnect < n) {
                const qint64 at = start_ + (n > 1 ? rampNs_ * qint64(nextConnect) / qint64(n) : 0);
                if (at > now) {
                    due = at;
                    break;
                }
                connectLink(nextConnect++, now);
            }
            // The messages due by now, round robin.
            while (sent_ < total_) {
                const qint64 at = sendStart + qint64(std::ceil(double(sent_) * gapNs_));
                if (at > now) {
                    due = std::min(due, at);
                    break;
                }
                if (sent_ == 0)
                    rampCpuUs_ = processCpuUs() - cpu0;
                sendMessage(std::size_t(sent_ % qint64(n)));
                ++sent_;
            }
            // The polls due by now.
            while (!heap_.empty() && heap_.front().first <= now) {
                std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
                const std::size_t i = heap_.back().second;
                heap_.pop_back();
                if (links_[i].up && sendFrame(links_[i], pollText_.data(), pollText_.size())) {
                    ++polls_;
                    schedulePoll(i, now);
                }
            }
            if (!heap_.empty())
                due = std::min(due, heap_.front().first);
            // Over when every message was sent and answered twice, or the last ack deadline passed.
            if (sent_ == total_ && nextConnect == n) {
                if (acks_ >= total_ && receipts_ >= total_) {
                    cpuEnd = processCpuUs();
                    break;
                }
                const qint64 lastDeadline =
                    sendStart + qint64(std::ceil(double(total_ - 1) * gapNs_)) + ackDeadline;
                if (now > lastDeadline) {
                    cpuEnd = processCpuUs();
                    break;
                }
                due = std::min(due, lastDeadline + 1);
            }
            // The wake-up is put off to the grid's next point: what fell due meanwhile is done
            // together, and what the sockets got since the last point is read in one look at the
            // set, as the runner reads and takes its texts at its 10 ms grid's points.
            qint64 wake = start_ + ((now - start_) / kGridNs + 1) * kGridNs;
            if (nextConnect == 0 && due != std::numeric_limits<qint64>::max())
                wake = start_ + (due - start_ + kGridNs - 1) / kGridNs * kGridNs;
            const timespec at{time_t(wake / 1000000000), long(wake % 1000000000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const int ready = ::epoll_wait(epoll_, events.data(), int(events.size()), 0);
            ++wakeUps_;
            if (ready <= 0)
                continue;
            socketEvents_ += ready;
            const qint64 t = monoNs();
            for (int k = 0; k < ready; ++k) {
                const std::size_t i = events[std::size_t(k)].data.u32;
                const quint32 what = events[std::size_t(k)].events;
                Link& l = links_[i];
                if (!l.up) {
                    connected(i, t);
                    continue;
                }
                if (what & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    readLink(l, t);
            }
        }
        out.cpuUs = cpuEnd - cpu0;
        out.wallMs = (monoNs() - start_) / 1000000;
        out.ran = true;
        out.connected = connectedCount_;
        out.sent = sent_;
        out.receipts = receipts_;
        out.acks = acks_;
        out.polls = polls_;
        out.pollAnswers = pollAnswers_;
        out.failures = failures_;
        out.wakeUps = wakeUps_;
        out.rampCpuUs = rampCpuUs_;
        out.socketEvents = socketEvents_;
        std::vector<qint64> latencies;
        latencies.reserve(std::size_t(total_));
        for (const Link& l : links_)
            for (const Row& r : l.rows)
                if (r.receipt > 0)
                    latencies.push_back(r.receipt - r.sentMono);
        if (!latencies.empty()) {
            const std::size_t at = std::min(latencies.size() - 1, (latencies.size() * 99 + 99) / 100 - 1);
            std::nth_element(latencies.begin(), latencies.begin() + qsizetype(at), latencies.end());
            out.receiptP99Ms = double(latencies[at]) / 1e6;
        }
        return out;
    }

private:
    struct Row {
        qint64 created = 0;  // wall clock, ns
        qint64 sentAt = 0;   // wall clock, ns
        qint64 sentMono = 0; // for the latency
        qint64 receipt = 0;  // monotonic, ns
        qint64 ack = 0;      // monotonic, ns
    };
    struct Link {
        int fd = -1;
        bool up = false;
        qint32 trid = 0; // the last one used
        std::string id;  // the receiver's id in its messages
        std::vector<Row> rows;
        std::size_t used = 0; // bytes in `in`
        char in[4096];
    };

    std::size_t composeText(const Link& l, qint32 trid, char* out) const {
        char* p = out;
        p = std::copy(head_.begin(), head_.end(), p);
        p = writeInt(p, trid);
        p = std::copy(mid_.begin(), mid_.end(), p);
        p = std::copy(l.id.begin(), l.id.end(), p);
        p = std::copy(tail_.begin(), tail_.end(), p);
        return std::size_t(p - out);
    }

    void fail(Link& l) {
        ++failures_;
        if (l.fd >= 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, l.fd, nullptr);
            ::close(l.fd);
        }
        l.fd = -1;
        l.up = false;
    }

    void connectLink(std::size_t i, qint64 now) {
        Link& l = links_[i];
        l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0) {
            ++failures_;
            return;
        }
        const int one = 1;
        ::setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.data.u32 = quint32(i);
        if (::connect(l.fd, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) == 0) {
            ev.events = EPOLLIN;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, l.fd, &ev);
            up(i, now);
        } else if (errno == EINPROGRESS) {
            ev.events = EPOLLOUT;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, l.fd, &ev);
        } else {
            fail(l);
        }
    }

    // A connect that was in progress has ended.
    void connected(std::size_t i, qint64 now) {
        Link& l = links_[i];
        int err = 0;
        socklen_t len = sizeof err;
        if (l.fd < 0 || ::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            fail(l);
            return;
        }
        epoll_event ev{};
        ev.data.u32 = quint32(i);
        ev.events = EPOLLIN;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &ev);
        up(i, now);
    }

    void up(std::size_t i, qint64 now) {
        Link& l = links_[i];
        l.up = true;
        ++connectedCount_;
        if (sendFrame(l, pollText_.data(), pollText_.size())) {
            ++polls_;
            schedulePoll(i, now);
        }
    }

    void schedulePoll(std::size_t i, qint64 now) {
        heap_.emplace_back(now + 3000000000LL, i);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }

    void sendMessage(std::size_t i) {
        Link& l = links_[i];
        if (!l.up)
            return; // counted as unanswered at the end
        const qint32 trid = ++l.trid;
        Row& row = l.rows.emplace_back();
        row.created = wallNs();
        char text[1024];
        const std::size_t n = composeText(l, trid, text);
        if (sendFrame(l, text, n)) {
            row.sentAt = wallNs();
            row.sentMono = monoNs();
        }
    }

    // Encrypts when keyed, frames and writes with one send().
    bool sendFrame(Link& l, const char* text, std::size_t n) {
        char frame[2048];
        std::size_t size = n;
        if (keyed_) {
            unsigned char cipher[1024 + 32];
            if (nextIv_ == kIvBatch) {
                RAND_bytes(ivs_, sizeof ivs_);
                nextIv_ = 0;
            }
            unsigned char* iv = ivs_ + nextIv_++ * 16;
            std::memcpy(cipher, iv, 16);
            OPENSSL_cleanse(iv, 16);
            int outLen = 0;
            int finLen = 0;
            EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, cipher);
            EVP_EncryptUpdate(enc_, cipher + 16, &outLen, reinterpret_cast<const unsigned char*>(text),
                              int(n));
            EVP_EncryptFinal_ex(enc_, cipher + 16 + outLen, &finLen);
            size = std::size_t(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(frame), cipher, 16 + outLen + finLen));
        } else {
            std::memcpy(frame, text, n);
        }
        frame[size++] = protocol::kEtx;
        if (::send(l.fd, frame, size, MSG_NOSIGNAL) != ssize_t(size)) {
            fail(l);
            return false;
        }
        return true;
    }

    void readLink(Link& l, qint64 t) {
        const ssize_t got = ::recv(l.fd, l.in + l.used, sizeof l.in - l.used, 0);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            fail(l);
            return;
        }
        l.used += std::size_t(got);
        std::size_t from = 0;
        while (const void* etx = std::memchr(l.in + from, protocol::kEtx, l.used - from)) {
            const std::size_t end = std::size_t(static_cast<const char*>(etx) - l.in);
            handleFrame(l, l.in + from, end - from, t);
            from = end + 1;
        }
        if (from > 0) {
            std::memmove(l.in, l.in + from, l.used - from);
            l.used -= from;
        } else if (l.used == sizeof l.in) {
            fail(l); // a frame longer than any answer
        }
    }

    void handleFrame(Link& l, const char* piece, std::size_t n, qint64 t) {
        std::string_view text(piece, n);
        unsigned char plain[2048];
        if (keyed_) {
            unsigned char cipher[1536];
            if (n == 0 || n > 2000 || n % 4 != 0) {
                ++failures_;
                return;
            }
            int len = EVP_DecodeBlock(cipher, reinterpret_cast<const unsigned char*>(piece), int(n));
            len -= int(piece[n - 1] == '=') + int(piece[n - 2] == '=');
            int outLen = 0;
            int finLen = 0;
            if (len < 32 || len % 16 != 0 ||
                EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, cipher) != 1 ||
                EVP_DecryptUpdate(dec_, plain, &outLen, cipher + 16, len - 16) != 1 ||
                EVP_DecryptFinal_ex(dec_, plain + outLen, &finLen) != 1) {
                ++failures_;
                return;
            }
            text = std::string_view(reinterpret_cast<const char*>(plain), std::size_t(outLen + finLen));
        }
        const qint32 cmd = intMember(text, "\"cmd\":");
        switch (cmd) {
        case 101:
            ++pollAnswers_;
            return;
        case 103:
        case 104: {
            const qint32 trid = intMember(text, "\"trid\":");
            if (trid < 1 || std::size_t(trid) > l.rows.size()) {
                ++failures_;
                return;
            }
            Row& row = l.rows[std::size_t(trid) - 1];
            if (cmd == 103) {
                if (row.receipt == 0)
                    ++receipts_;
                row.receipt = t;
            } else {
                if (row.ack == 0)
                    ++acks_;
                row.ack = t;
            }
            return;
        }
        default:
            ++failures_;
        }
    }

    static constexpr int kIvBatch = 64;
    static constexpr qint64 kGridNs = 10'000'000;
    bool keyed_;
    std::vector<Link> links_;
    double rate_;
    qint64 durationNs_;
    qint64 rampNs_;
    qint64 total_ = 0;
    double gapNs_ = 0;
    qint64 start_ = 0;
    qint64 sent_ = 0;
    qint64 receipts_ = 0;
    qint64 acks_ = 0;
    qint64 polls_ = 0;
    qint64 pollAnswers_ = 0;
    qint64 failures_ = 0;
    qint64 connectedCount_ = 0;
    qint64 wakeUps_ = 0;
    qint64 rampCpuUs_ = 0;
    qint64 socketEvents_ = 0;
    int epoll_ = -1;
    sockaddr_in peer_{};
    std::vector<std::pair<qint64, std::size_t>> heap_; // the links' next polls, earliest first
    std::string head_, mid_, tail_, pollText_;
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    unsigned char ivs_[kIvBatch * 16];
    int nextIv_ = kIvBatch;
    QString error_;
};

// The raw load run against a fresh peer started as the load run starts it.
RawLoad rawLoadRun(const Args& a, int receivers, double rate, int seconds, int ramp, bool keyed) {
    QTemporaryDir dir;
    test::PeerProcess peer(a.peer, dir.filePath(u"peer.log"_s));
    if (!startPeer(peer, keyed))
        return {};
    // The message as the runner takes it from the same scenario.
    Scenario scenario =
        readScenarioFile(writeLoadScenario(dir, peer.portText(), receivers, rate, seconds, ramp));
    const auto parsed = parseCommandLine({dir.filePath(u"load.yaml"_s)});
    applyOptions(scenario, std::get<Options>(parsed));
    RawLoadRun run(keyed, receivers, rate, seconds, ramp);
    run.prepare(entriesFor(scenario.load->message, scenario.defaults));
    const RawLoad out = run.run(peer.port());
    peer.stop();
    return out;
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
    if (!startPeer(peer, keyed))
        return out;
    const QString path = writeLoadScenario(dir, peer.portText(), receivers, rate, seconds, ramp);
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
    // The engine's own path is no baseline (see the header): beside ours for reference, no ratio.
    std::printf("  CPU per message %.1f us (all work: links, polls, receipts, acks)   the engine's own path, "
                "one link at a time, %.1f us (message and its share of polls, for reference)\n",
                usPerMsg, rawUs);
    if (f.messages > 0) {
        const double afterRampUs = 1000.0 * double(f.cpuMs - f.rampCpuMs) / double(f.messages);
        std::printf("  of it the ramp (connects, first polls): %.2f s of CPU in %.1f s, %.1f us a message; "
                    "without it %.1f us\n",
                    double(f.rampCpuMs) / 1000.0, double(f.rampWallMs) / 1000.0, usPerMsg - afterRampUs,
                    afterRampUs);
    }
    if (r.counts.wakeUps > 0)
        std::printf("  event loop: %.0f wake-ups/s, %.0f timer events/s, %.0f socket events/s\n",
                    double(r.counts.wakeUps) / seconds, double(r.counts.timerEvents) / seconds,
                    double(r.counts.socketEvents) / seconds);
    std::fflush(stdout);
}

// The raw load run beside ours: its CPU per message over the same span (the first connect to the
// last acknowledgement), and what it got; a raw run that lost anything says so loudly, since its
// figure would then be too small.
void printRawLoad(const Run& r, const RawLoad& before, const RawLoad& after) {
    for (const RawLoad* raw : {&before, &after}) {
        if (!raw->ran) {
            std::printf("  raw load: DID NOT RUN%s%s\n", raw->error.isEmpty() ? "" : ": ",
                        qPrintable(raw->error));
            return;
        }
    }
    const LoadFigures& f = r.f;
    const auto perMessage = [](const RawLoad& raw, qint64 cpuUs) {
        return raw.messages > 0 ? double(cpuUs) / double(raw.messages) : 0;
    };
    const auto cpuPct = [](const RawLoad& raw) {
        return raw.wallMs > 0 ? 100.0 * double(raw.cpuUs) / 1000.0 / double(raw.wallMs) : 0;
    };
    const double ours = f.messages > 0 ? 1000.0 * double(f.cpuMs) / double(f.messages) : 0;
    const double usBefore = perMessage(before, before.cpuUs);
    const double usAfter = perMessage(after, after.cpuUs);
    const double us = (usBefore + usAfter) / 2;
    std::printf("  raw load (%lld links, epoll, same rate and ramp, woken and read on a 10 ms grid as ours), "
                "right before and right after ours: %.1f and %.1f us per message (CPU %.1f and %.1f %% of "
                "one core over %.1f s), ratio ours/raw %.2f (to their mean); receipt p99 %.1f and %.1f ms\n",
                (long long)before.links, usBefore, usAfter, cpuPct(before), cpuPct(after),
                double(before.wallMs) / 1000.0, us > 0 ? ours / us : 0, before.receiptP99Ms,
                after.receiptP99Ms);
    if (f.messages > 0) {
        const double oursAfterRamp = 1000.0 * double(f.cpuMs - f.rampCpuMs) / double(f.messages);
        const double rawBefore = perMessage(before, before.cpuUs - before.rampCpuUs);
        const double rawAfter = perMessage(after, after.cpuUs - after.rampCpuUs);
        const double rawMean = (rawBefore + rawAfter) / 2;
        std::printf(
            "    without the ramp: ours %.1f us, raw load %.1f and %.1f us per message, ratio %.2f (the "
            "raw ramps %.2f and %.2f s of CPU)\n",
            oursAfterRamp, rawBefore, rawAfter, rawMean > 0 ? oursAfterRamp / rawMean : 0,
            double(before.rampCpuUs) / 1e6, double(after.rampCpuUs) / 1e6);
    }
    for (const RawLoad* raw : {&before, &after}) {
        std::printf(
            "    raw load %s got: links up %lld of %lld, messages sent %lld of %lld, receipts %lld, acks "
            "%lld, polls %lld answered %lld, failures %lld; %.0f wake-ups/s, %.0f socket events/s\n",
            raw == &before ? "before" : "after", (long long)raw->connected, (long long)raw->links,
            (long long)raw->sent, (long long)raw->messages, (long long)raw->receipts, (long long)raw->acks,
            (long long)raw->polls, (long long)raw->pollAnswers, (long long)raw->failures,
            double(raw->wakeUps) * 1000.0 / double(std::max<qint64>(raw->wallMs, 1)),
            double(raw->socketEvents) * 1000.0 / double(std::max<qint64>(raw->wallMs, 1)));
        if (raw->connected < raw->links || raw->sent < raw->messages || raw->receipts < raw->messages ||
            raw->acks < raw->messages || raw->failures > 0)
            std::printf(
                "    !!! RAW LOAD RUN LOST WORK: %lld links down, %lld receipts and %lld acks missing, "
                "%lld failures: its figure is not comparable !!!\n",
                (long long)(raw->links - raw->connected), (long long)(raw->messages - raw->receipts),
                (long long)(raw->messages - raw->acks), (long long)raw->failures);
    }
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
    // So is the multi-link raw load run, each time against a fresh peer started the same way, with
    // the same receivers, rate, duration and ramp.
    const auto bracketed = [&](const char* name, bool keyed, int receivers, double rate, int seconds,
                               int ramp) {
        const RawPath before = measureRaw(keyed);
        const RawLoad rawBefore = rawLoadRun(a, receivers, rate, seconds, ramp, keyed);
        const Run r = loadRun(a, receivers, rate, seconds, ramp, keyed);
        const RawLoad rawAfter = rawLoadRun(a, receivers, rate, seconds, ramp, keyed);
        const RawPath after = measureRaw(keyed);
        const RawPath raw = mean(before, after);
        std::printf(
            "the engine's own path before and after (%s; one link, its waits for the answers left out): "
            "per message (compose, scan, encrypt, frame, write, stamp; "
            "read, decrypt, parse and store the receipt, then the ack) %.1f and %.1f us, per poll "
            "%.1f and %.1f us\n",
            keyed ? "keyed" : "plain", before.messageUs, after.messageUs, before.pollUs, after.pollUs);
        printRun(name, r, raw);
        printRawLoad(r, rawBefore, rawAfter);
    };
    char title[160];
    std::snprintf(title, sizeof title, "%d receivers, %.0f msg/s, %d s after a %d s ramp, plain", a.receivers,
                  a.rate, a.seconds, a.ramp);
    bracketed(title, false, a.receivers, a.rate, a.seconds, a.ramp);
    std::snprintf(title, sizeof title, "%d receivers, %.0f msg/s, %d s after a %d s ramp, keyed", a.receivers,
                  a.rate, a.seconds, a.ramp);
    bracketed(title, true, a.receivers, a.rate, a.seconds, a.ramp);
    if (a.many > 0) {
        const int manyRamp = 20;
        std::snprintf(title, sizeof title, "%d receivers, 0.2 msg/s each, %d s after a %d s ramp, plain",
                      a.many, a.manySeconds, manyRamp);
        bracketed(title, false, a.many, a.many * 0.2, a.manySeconds, manyRamp);
    }
    // Last, so that what these leave in the heap does not count in the load runs' base.
    for (const int rows : {0, 20, 60}) {
        const double shared = sharedPerReceiver(1000, rows);
        const double packed = packedPerReceiver(1000, rows);
        const double rawShared = rawSharedPerReceiver(1000, rows);
        std::printf("outbox per receiver, 1000 receivers with %d rows each: shared store in memory ours %.2f "
                    "KB, raw (each receiver's rows packed in one buffer) %.2f KB, ratio %.2f (bare SQLite, "
                    "one table with the file's indexes and page size: %.2f KB)\n",
                    rows, shared / 1024, packed / 1024, packed > 0 ? shared / packed : 0, rawShared / 1024);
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
