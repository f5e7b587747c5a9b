// The outbox against SQLite's own C interface doing the same work on the same file layout:
// composing and appending rows, a send scan that stamps every row, a scan that finds nothing
// among many sent rows, and a receipt lookup in a large outbox.

#include "RatioMain.h"

#include "Clock.h"
#include "Composition.h"
#include "MessageEntries.h"
#include "Outbox.h"
#include "OutboxSql.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using veltra::Outbox;
using veltra::OutboxRow;

namespace {

// The SQLite driver of Qt is a plugin, and plugins need an application object.
void ensureApp() {
    static int argc = 1;
    static char name[] = "bench_outbox";
    static char* argv[] = {name, nullptr};
    // Built on the first call and kept until the process ends, so later calls cost nothing and
    // never make a second application object. QCoreApplication keeps references to argc and argv,
    // which is why those are static as well.
    static QCoreApplication app(argc, argv);
}

// Hands out one constant time, so every composed row carries the same 45000.5 that the raw insert
// binds for its three time columns, and no system clock is read in the measured loop.
class FixedClock final : public veltra::Clock {
public:
    veltra::TDateTime now() const override { return 45000.5; }
    qint64 monotonicMs() const override { return 0; }
};

// A fresh outbox in its own folder, open and empty.
struct Fresh {
    // Declared before box and so destroyed after it: the outbox lets go of its file before the
    // folder is deleted. Swapping the two members would turn that order round.
    QTemporaryDir dir;
    std::unique_ptr<Outbox> box;
    Fresh() {
        ensureApp();
        box = std::make_unique<Outbox>(dir.path());
        box->open();
        box->empty();
    }
    QByteArray path() const { return QFile::encodeName(box->filePath()); }
};

// A second connection through SQLite's C interface, with the outbox's settings.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const QByteArray& path) {
        // Without SQLITE_OPEN_CREATE the file must exist already, so a Fresh has to have opened
        // its outbox on this path first. A wrong path gives an error and not a new, empty
        // database.
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // Waits up to 250 ms for a lock held by another connection. This matters where a Raw works
        // on the file while the outbox still has it open, as in BM_ScanMarkAll and bulkFill.
        sqlite3_busy_timeout(db, 250);
        // The synchronous setting belongs to the connection and is not stored in the file, so each
        // Raw has to set it for itself.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    // sqlite3_close refuses to close while prepared statements remain, so whoever calls prepare()
    // must finalize the statement before the Raw goes out of scope.
    ~Raw() { sqlite3_close(db); }
    sqlite3_stmt* prepare(const QString& sql) const {
        sqlite3_stmt* stmt = nullptr;
        const QByteArray text = sql.toUtf8();
        // SQLite keeps its own copy of the SQL, so text may die on return. If the SQL does not
        // compile, stmt stays null. The caller owns the result.
        sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr);
        return stmt;
    }
    void exec(const char* sql) const { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// Builds a row from default entries and the fixed clock, so rows differ by their TRID alone.
OutboxRow composed(qint32 trid) {
    static const FixedClock clock;
    return veltra::composeRow(veltra::MessageEntries{}, trid, clock);
}

// Appends TRIDs 1 to rows, one append per row; with rows = 0 the outbox is left as it was.
void fill(Outbox& box, int rows) {
    for (int i = 1; i <= rows; ++i)
        box.append(composed(i));
}

// --- compose and append -----------------------------------------------------------------------

void BM_ComposeAppend(benchmark::State& state) {
    const int n = int(state.range(0));
    for (auto _ : state) {
        // Creating the folder, the file and the tables is kept out of the measured time; only
        // composing and appending count.
        state.PauseTiming();
        Fresh f;
        state.ResumeTiming();
        fill(*f.box, n);
        state.PauseTiming();
        // Closes the outbox while the clock stands still, so the cost of closing is not charged to
        // the appends.
        f.box.reset();
        state.ResumeTiming();
    }
    // Counts rows, not passes: 3 iterations of 10000 give 30000 items, from which the library
    // derives rows per second.
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ComposeAppendRaw(benchmark::State& state) {
    const int n = int(state.range(0));
    const veltra::MessageEntries e;
    for (auto _ : state) {
        state.PauseTiming();
        Fresh f;
        const QByteArray path = f.path();
        f.box.reset(); // the raw connection alone on the file, as the outbox would be
        Raw raw(path);
        // Prepared once per pass and outside the measured time; the loop below only binds, steps
        // and resets it.
        sqlite3_stmt* insert = raw.prepare(veltra::outboxsql::insert());
        state.ResumeTiming();
        for (int i = 1; i <= n; ++i) {
            // The same values as the composition of the initial entries: kind 4, status 0.
            const QByteArray cust = e.id.toUtf8();
            const QByteArray event = e.event.toUtf8();
            const QByteArray origEvent = e.origEvent.toUtf8();
            // The numbers are parameter positions and follow the column order of the table in
            // BM_MemoryOutboxesRaw: 16 is Event, 23 is Custom. Positions left unbound, such as 8
            // for SentoNSL, are stored as NULL. No BEGIN is issued, so each step commits its own
            // row.
            sqlite3_bind_int(insert, 1, i);                     // TRID
            sqlite3_bind_int(insert, 2, 20);                    // Command
            sqlite3_bind_double(insert, 5, 45000.5);            // Enstehungszeit
            sqlite3_bind_double(insert, 6, 45000.5);            // AnkunftAES
            sqlite3_bind_double(insert, 7, 45000.5);            // Created
            sqlite3_bind_int(insert, 12, 4711);                 // OID
            sqlite3_bind_int64(insert, 13, e.pid.toLongLong()); // PID
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the
            // QByteArray, which dies at the end of this pass of the loop.
            sqlite3_bind_text(insert, 16, event.constData(), int(event.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 18, e.weg.toInt()); // Wegnum
            sqlite3_bind_text(insert, 23, cust.constData(), int(cust.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 30, 0);              // Modul
            sqlite3_bind_int(insert, 31, e.line.toInt()); // Grund
            sqlite3_bind_int(insert, 32, 1);              // Status
            sqlite3_bind_text(insert, 34, origEvent.constData(), int(origEvent.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 35, e.eid.toLongLong());
            sqlite3_bind_int64(insert, 36, e.epid.toLongLong());
            sqlite3_bind_int64(insert, 37, e.mid.toLongLong());
            sqlite3_step(insert);
            // A statement must be reset before it can be bound again. The reset keeps the old
            // bindings, so they are cleared separately and no value can carry over into the next
            // row.
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
        }
        state.PauseTiming();
        sqlite3_finalize(insert);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// --- a scan that stamps every row sent ----------------------------------------------------------

struct Filled {
    // Filled through the outbox's own append, one row at a time, unlike AllSent and Large, which
    // use bulkFill.
    Fresh f;
    explicit Filled(int rows) { fill(*f.box, rows); }
};

void BM_ScanMarkAll(benchmark::State& state) {
    const int n = int(state.range(0));
    Filled data(n);
    // A second connection beside the open outbox, used only to take the stamps back between
    // passes.
    Raw reset(data.f.path());
    for (auto _ : state) {
        state.PauseTiming();
        // Every pass stamps all rows, so without this the second pass would find nothing left to
        // visit. It runs with the clock stopped.
        reset.exec("UPDATE aestable SET SentoNSL = NULL, IStatus = NULL");
        state.ResumeTiming();
        // Stamps each row from within the visit, so reading and writing interleave on the same
        // outbox.
        data.f.box->forEachUnsent([&](const OutboxRow& row) { data.f.box->markSent(row.rowid, 45001.0); });
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The same work as the outbox: read the unsent rows in batches with every column, and stamp
// each one sent as it is visited, one statement per row.
void BM_ScanMarkAllRaw(benchmark::State& state) {
    const int n = int(state.range(0));
    Filled data(n);
    const QByteArray path = data.f.path();
    // Closes the outbox but keeps data alive, since its temporary folder holds the file that the
    // raw connection opens next.
    data.f.box->close();
    Raw raw(path);
    sqlite3_stmt* scan = raw.prepare(veltra::outboxsql::scanUnsent());
    sqlite3_stmt* mark = raw.prepare(veltra::outboxsql::markSent());
    const int columns = sqlite3_column_count(scan);
    // Copy of one column. The type SQLite reports decides which of i, d and s is filled; null
    // tells a missing value from a genuine 0 or empty text.
    struct Value {
        qint64 i = 0;
        double d = 0;
        std::string s;
        bool null = true;
    };
    std::vector<std::vector<Value>> batch;
    for (auto _ : state) {
        state.PauseTiming();
        raw.exec("UPDATE aestable SET SentoNSL = NULL, IStatus = NULL");
        state.ResumeTiming();
        // Each batch starts after the last rowid of the one before. Zero lies below the first
        // rowid SQLite assigns in an empty table, which is 1, so the first batch starts at the
        // beginning.
        qint64 after = 0;
        int visited = 0;
        for (;;) {
            batch.clear();
            sqlite3_bind_int64(scan, 1, after);
            while (sqlite3_step(scan) == SQLITE_ROW) {
                std::vector<Value>& row = batch.emplace_back(std::size_t(columns));
                for (int c = 0; c < columns; ++c) {
                    Value& v = row[std::size_t(c)];
                    switch (sqlite3_column_type(scan, c)) {
                    case SQLITE_NULL:
                        break;
                    case SQLITE_INTEGER:
                        v.i = sqlite3_column_int64(scan, c);
                        v.null = false;
                        break;
                    case SQLITE_FLOAT:
                        v.d = sqlite3_column_double(scan, c);
                        v.null = false;
                        break;
                    default:
                        // The pointer from sqlite3_column_text is valid only until the next step,
                        // so the bytes are copied. The length comes from SQLite and not from a
                        // search for a terminator.
                        v.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(scan, c)),
                                   std::size_t(sqlite3_column_bytes(scan, c)));
                        v.null = false;
                    }
                }
            }
            // Ends the read before the first update and makes the statement ready for the next
            // bind. The stamping below works on the copies in batch alone.
            sqlite3_reset(scan);
            for (const std::vector<Value>& row : batch) {
                sqlite3_bind_double(mark, 1, 45001.0);
                // Column 0 of the scan is taken as the rowid, both here and for the start of the
                // next batch.
                sqlite3_bind_int64(mark, 2, row[0].i);
                sqlite3_step(mark);
                sqlite3_reset(mark);
                ++visited;
            }
            // With 10000 rows, 39 full batches cover 9984 and the 40th holds 16, which ends the
            // loop. If the count is a multiple of 256, one more, empty batch ends it, so
            // batch.back() below is never called on an empty vector. The number must match the
            // LIMIT in the scan's SQL.
            if (batch.size() < 256) // the LIMIT of the scan: a short batch is the last
                break;
            // Relies on rows arriving in rising rowid order; otherwise the next batch could skip
            // some.
            after = batch.back()[0].i;
        }
        // Catches a scan or a reset that missed rows, which would otherwise look like a fast run.
        // SkipWithError does not leave a range-based loop, hence the break.
        if (visited != n) {
            state.SkipWithError("rows were not all visited");
            break;
        }
    }
    sqlite3_finalize(scan);
    sqlite3_finalize(mark);
    state.SetItemsProcessed(state.iterations() * n);
}

// --- a scan among sent rows that finds nothing ---------------------------------------------------

// Many rows at once in one transaction, as a long run would have left them.
void bulkFill(const Fresh& f, int rows, bool sent) {
    // Uses its own short-lived connection while the outbox in f stays open; the connection closes
    // on return.
    Raw raw(f.path());
    // The recursive part counts i upwards: rows = 3 gives TRIDs 1, 2 and 3. The first SELECT has
    // no condition, so even rows = 0 inserts one row. The first arg() fills %1, the second fills
    // %2 and %3 with 45001.0 and 7 for sent rows or NULL for unsent ones. Being one statement, it
    // commits once.
    const QString sql =
        u"INSERT INTO aestable (TRID, Command, Enstehungszeit, AnkunftAES, Created, OID, PID, Event, Wegnum, "
        u"Custom, Modul, Grund, Status, OriginalEvent, EID, EPID, MID, SentoNSL, IStatus) "
        u"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %1) "
        u"SELECT i, 20, 45000.5, 45000.5, 45000.5, 4711, 6755403736086333, 'Einbruch', 1, '5078', 0, 2, 1, "
        u"'', "
        u"6755403736079287, 6755403736085352, 6755403736141676, %2, %3 FROM c"_s.arg(rows)
            .arg(sent ? u"45001.0"_s : u"NULL"_s, sent ? u"7"_s : u"NULL"_s);
    raw.exec(sql.toUtf8().constData());
}

struct AllSent {
    Fresh f;
    explicit AllSent(int rows) { bulkFill(f, rows, true); }
};

void BM_ScanNothing(benchmark::State& state) {
    AllSent data(int(state.range(0)));
    // Summed over all passes and checked after the loop, so the check adds nothing to the measured
    // time.
    int visits = 0;
    for (auto _ : state)
        data.f.box->forEachUnsent([&](const OutboxRow&) { ++visits; });
    if (visits != 0)
        state.SkipWithError("rows were visited");
}

void BM_ScanNothingRaw(benchmark::State& state) {
    AllSent data(int(state.range(0)));
    Raw raw(data.f.path());
    sqlite3_stmt* scan = raw.prepare(veltra::outboxsql::scanUnsent());
    int visits = 0;
    for (auto _ : state) {
        // Starts from rowid 0, as the first batch of a full scan does. One batch is enough, since
        // no row is expected.
        sqlite3_bind_int64(scan, 1, 0);
        while (sqlite3_step(scan) == SQLITE_ROW)
            ++visits;
        sqlite3_reset(scan);
    }
    sqlite3_finalize(scan);
    if (visits != 0)
        state.SkipWithError("rows were visited");
}

// --- a receipt lookup in a large outbox ----------------------------------------------------------

struct Large {
    // Unsent rows with TRIDs 1 to rows without gaps, so any number drawn from that range has a
    // row.
    Fresh f;
    explicit Large(int rows) { bulkFill(f, rows, false); }
};

void BM_Receipt(benchmark::State& state) {
    const int n = int(state.range(0));
    Large data(n);
    // The fixed seed makes this benchmark and its raw counterpart look up the same sequence of
    // TRIDs. Both bounds of the distribution are inclusive, which matches the TRIDs 1 to n.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(1, n);
    for (auto _ : state) {
        if (!data.f.box->setReceipt(pick(rng), 45002.0))
            state.SkipWithError("no row found");
    }
}

void BM_ReceiptRaw(benchmark::State& state) {
    const int n = int(state.range(0));
    Large data(n);
    const QByteArray path = data.f.path();
    data.f.box->close();
    Raw raw(path);
    sqlite3_stmt* receipt = raw.prepare(veltra::outboxsql::receipt());
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(1, n);
    for (auto _ : state) {
        sqlite3_bind_double(receipt, 1, 45002.0);
        // The time is the first parameter and the TRID the second. A TRID may be drawn more than
        // once, and its row is then simply written again.
        sqlite3_bind_int(receipt, 2, pick(rng));
        sqlite3_step(receipt);
        // SQLite counts the rows an UPDATE matched, even if the new value equals the old one, so a
        // repeated TRID still gives 1.
        if (sqlite3_changes(raw.db) != 1)
            state.SkipWithError("no row found");
        sqlite3_reset(receipt);
    }
    sqlite3_finalize(receipt);
}

// --- many outboxes in memory side by side --------------------------------------------------------

// Resident memory of the process in KB.
double residentKb() {
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10240
    // KB. If the file cannot be read or has too few fields, the result is 0.
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / 1024.0 : 0;
}

// Shared by both memory benchmarks, so their outboxes hold the same number of rows.
constexpr int kRowsPerMemoryOutbox = 20;

// The driver plugin and SQLite itself loaded, so that the figures show the outboxes alone.
void warmUp() {
    ensureApp();
    // The probe is gone when the function returns, but what it caused to be loaded stays in the
    // process and so falls into the baseline taken later.
    Outbox probe(Outbox::InMemory{});
    probe.open();
    fill(probe, kRowsPerMemoryOutbox);
}

// Opens state.range(0) outboxes in memory, each with a few rows, and reports what one costs:
// the growth of resident memory and of SQLite's own heap, per outbox.
void BM_MemoryOutboxes(benchmark::State& state) {
    warmUp();
    const int n = int(state.range(0));
    // Declared outside the loop because the counters are set after it; with several iterations the
    // last one would be reported.
    double rss = 0;
    double heap = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Outbox>> boxes;
        // Reserved before the baselines are read, so the array of pointers is not counted as part
        // of the outboxes.
        boxes.reserve(std::size_t(n));
        const double rss0 = residentKb();
        const double heap0 = double(sqlite3_memory_used()) / 1024.0;
        for (int i = 0; i < n; ++i) {
            boxes.push_back(std::make_unique<Outbox>(Outbox::InMemory{}));
            boxes.back()->open();
            fill(*boxes.back(), kRowsPerMemoryOutbox);
        }
        // Read while all n outboxes are still alive. A growth of 50000 KB over 1000 outboxes would
        // be reported as 50 KB each.
        rss = (residentKb() - rss0) / n;
        heap = (double(sqlite3_memory_used()) / 1024.0 - heap0) / n;
        state.PauseTiming();
        // Freeing the outboxes is kept out of the measured time and must come after both readings.
        boxes.clear();
        state.ResumeTiming();
    }
    state.counters["KB_per_outbox"] = rss;
    state.counters["sqlite_KB_per_outbox"] = heap;
}

// The same through SQLite's C interface: a connection to its own database in memory, the table
// and its indexes, the outbox's prepared statements, and the same rows. Only SQLite's heap is
// comparable here: resident memory does not shrink after the outboxes of the run before are
// freed, so the process has it at hand already.
void BM_MemoryOutboxesRaw(benchmark::State& state) {
    const int n = int(state.range(0));
    warmUp();
    double heap = 0;
    // The statements the outbox prepares when it opens.
    const QList<QString> statements = {veltra::outboxsql::insert(), veltra::outboxsql::scanUnsent(),
                                       veltra::outboxsql::markSent(), veltra::outboxsql::receipt(),
                                       veltra::outboxsql::acknowledgement()};
    // The order of the columns matches the parameter numbers used with the insert: Event is the
    // 16th, Custom the 23rd.
    QStringList columns;
    for (const QString& c :
         {u"TRID INTEGER"_s,        u"Command INTEGER"_s,      u"PRID INTEGER"_s,   u"Prozess TEXT"_s,
          u"Enstehungszeit REAL"_s, u"AnkunftAES REAL"_s,      u"Created REAL"_s,   u"SentoNSL REAL"_s,
          u"AnkunftNSL REAL"_s,     u"QuitbyNSL REAL"_s,       u"Quitby TEXT"_s,    u"OID INTEGER"_s,
          u"PID INTEGER"_s,         u"Ablage INTEGER"_s,       u"Orig TEXT"_s,      u"Event TEXT"_s,
          u"Massnahme TEXT"_s,      u"Wegnum INTEGER"_s,       u"Wegname TEXT"_s,   u"NL INTEGER"_s,
          u"IStatus INTEGER"_s,     u"Receivertype INTEGER"_s, u"Custom TEXT"_s,    u"Medium INTEGER"_s,
          u"Retransmit INTEGER"_s,  u"QuitSentNSL REAL"_s,     u"BeginnAES REAL"_s, u"ENKlasse INTEGER"_s,
          u"Meldungstext TEXT"_s,   u"Modul INTEGER"_s,        u"Grund INTEGER"_s,  u"Status INTEGER"_s,
          u"Zusatzdaten TEXT"_s,    u"OriginalEvent TEXT"_s,   u"EID INTEGER"_s,    u"EPID INTEGER"_s,
          u"MID INTEGER"_s})
        columns << c;
    const QByteArray table = (u"CREATE TABLE aestable ("_s + columns.join(u", "_s) + u')').toUtf8();
    const QByteArray trid = veltra::outboxsql::tridIndex().toUtf8();
    const QByteArray unsent = veltra::outboxsql::unsentIndex().toUtf8();
    for (auto _ : state) {
        std::vector<sqlite3*> dbs;
        std::vector<sqlite3_stmt*> stmts;
        const double heap0 = double(sqlite3_memory_used()) / 1024.0;
        for (int i = 0; i < n; ++i) {
            sqlite3* db = nullptr;
            // Each open of ":memory:" creates a separate, private database, so the n connections
            // share no tables.
            sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            // The table has to come first: neither the indexes nor the statements below can be
            // compiled without it.
            sqlite3_exec(db, table.constData(), nullptr, nullptr, nullptr);
            sqlite3_exec(db, trid.constData(), nullptr, nullptr, nullptr);
            sqlite3_exec(db, unsent.constData(), nullptr, nullptr, nullptr);
            dbs.push_back(db);
            sqlite3_stmt* insert = nullptr;
            for (const QString& sql : statements) {
                sqlite3_stmt* st = nullptr;
                const QByteArray text = sql.toUtf8();
                sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr);
                // Kept prepared until the heap has been read, because the memory of the statements
                // is part of what an outbox costs.
                stmts.push_back(st);
                // The insert is recognised by being the first entry in statements; reordering that
                // list would bind the rows to the wrong statement.
                if (!insert)
                    insert = st;
            }
            for (int r = 1; r <= kRowsPerMemoryOutbox; ++r) {
                sqlite3_bind_int(insert, 1, r);
                sqlite3_bind_int(insert, 2, 20);
                // The literals live as long as the program, so SQLITE_STATIC spares a copy; -1
                // lets SQLite find the end by the terminator.
                sqlite3_bind_text(insert, 16, "Einbruch", -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 23, "5078", -1, SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
        }
        // Taken before anything is finalized or closed, so tables, indexes, rows and statements
        // all count.
        heap = (double(sqlite3_memory_used()) / 1024.0 - heap0) / n;
        state.PauseTiming();
        // Statements go before their connections; a connection with statements left would refuse
        // to close and keep its memory.
        for (sqlite3_stmt* st : stmts)
            sqlite3_finalize(st);
        for (sqlite3* db : dbs)
            sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["sqlite_KB_per_outbox"] = heap;
}

} // namespace

// Each pair of registrations shares its argument, unit and iteration settings, so the ours and raw
// times can be set side by side. Change both together.
BENCHMARK(BM_ComposeAppend)
    ->Name("compose_append/ours")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ComposeAppendRaw)
    ->Name("compose_append/raw")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ScanMarkAll)
    ->Name("scan_mark_all/ours")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ScanMarkAllRaw)
    ->Name("scan_mark_all/raw")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// No iteration count is fixed from here to the receipt lookups: one pass is short, and the library
// repeats it until the timing is steady enough.
BENCHMARK(BM_ScanNothing)->Name("scan_all_sent/ours")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanNothingRaw)->Name("scan_all_sent/raw")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receipt)->Name("receipt_lookup/ours")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptRaw)->Name("receipt_lookup/raw")->Arg(100000)->Unit(benchmark::kMicrosecond);

// One iteration is enough, since the result is the memory counters and not the time. Registered
// ahead of the raw variant, so it runs first, before freed outboxes can distort its resident
// figure.
BENCHMARK(BM_MemoryOutboxes)
    ->Name("memory_outboxes1000/ours")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_MemoryOutboxesRaw)
    ->Name("memory_outboxes1000/raw")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

VELTRA_BENCH_RATIO_MAIN()
