// One store for many receivers' outboxes, in memory or in a file: each receiver's view behaves as
// an outbox of its own (checked operation for operation against private in-memory outboxes), never
// sees or changes another receiver's rows; in memory it uses no database at all, and in a file it
// keeps to its own table, refusing any other database.

#include "Outbox.h"
#include "RawDb.h"
#include "SharedOutbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <array>
#include <limits>
#include <memory>

using namespace Qt::StringLiterals;
using veltra::EOutboxError;
using veltra::Outbox;
using veltra::OutboxRow;
using veltra::SharedOutbox;
using veltra::test::RawDb;
using veltra::test::snapshot;

namespace {

template <typename F> QString outboxError(F&& f) {
    try {
        f();
    } catch (const EOutboxError& e) {
        return e.message().isNull() ? u""_s : e.message();
    }
    return QString();
}

// A row whose texts are longer than their fields; the Event's cut falls inside a pair of
// surrogates.
OutboxRow rowWithTrid(qint32 trid) {
    OutboxRow r;
    r.TRID = trid;
    r.Command = 20;
    r.Custom = u"5078"_s;
    r.Event = QString(39, u'E') + QString::fromUtf16(u"\U0001F6A8") + u"tail"_s;
    r.Meldungstext = QString(130, u'm');
    r.Zusatzdaten = QString(300, u'z'); // a memo: never cut
    r.Retransmit = true;
    r.Created = 46000.25;
    // Values the store does not give back as they were given, and rows appended stamped.
    if (trid == 13) {
        r.Orig = QString(QChar(0xD800)) + u"x"_s; // a stray surrogate
        r.Wegname = u""_s;
    } else if (trid == 14) {
        r.Created = std::numeric_limits<double>::quiet_NaN(); // stored NULL
        r.AnkunftAES = -0.0;
    } else if (trid == 15) {
        r.SentoNSL = 46000.75;
    } else if (trid == 16) {
        r.SentoNSL = 0.0;
    } else if (trid == 18) {
        // One text in a field without a limit and in a short one: cut there, kept whole here.
        static const QString both(30, u'b');
        r.Orig = both;
        r.Custom = both;
    } else if (trid == 17) {
        // Noncharacters, a low surrogate before a letter, a high one at the very end, and texts
        // with a stray surrogate that begin with a byte-order mark of either order.
        r.Orig = u"a"_s % QChar(0xFFFF) % u"b"_s % QChar(0xDC00) % u"c"_s;
        r.Quitby = u"x"_s % QChar(0xFFFE);
        r.Wegname = u"end"_s % QChar(0xD800);
        r.Massnahme = QChar(0xFEFF) % u"m"_s % QChar(0xD800);
        r.Prozess = QChar(0xFFFE) % u"ab"_s % QChar(0xDC00);
        // Numbers at their ends, texts in Latin-1 beyond ASCII.
        r.PID = std::numeric_limits<qint64>::min();
        r.MID = std::numeric_limits<qint64>::max();
        r.OID = -1;
        r.Wegnum = std::numeric_limits<qint32>::min();
        r.Custom = u"Z\u00FCrich\u00FF"_s;
    } else if (trid >= 100) {
        // A text of its own in every row, and one of two in turn (the store keeps a receiver's
        // texts once, as long as there are few of them).
        r.Custom = u"C"_s + QString::number(trid);
        r.Orig = trid % 2 == 0 ? u"even \u00E9"_s : u"odd \u20AC"_s;
    }
    return r;
}

// The two kinds of store: "memory", or "file" (load.db in `dir`).
std::unique_ptr<SharedOutbox> makeStore(const QString& kind, const QTemporaryDir& dir) {
    if (kind == u"file"_s)
        return std::make_unique<SharedOutbox>(SharedOutbox::InFile{dir.filePath(u"load.db"_s)});
    return std::make_unique<SharedOutbox>(SharedOutbox::InMemory{});
}

void addKinds() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("in memory") << u"memory"_s;
    QTest::newRow("in a file") << u"file"_s;
}

// Rows without their rowids, which differ between a private table and the shared one.
std::vector<OutboxRow> withoutRowids(std::vector<OutboxRow> rows) {
    for (OutboxRow& r : rows)
        r.rowid = 0;
    return rows;
}

// Readable rows for a failure's message.
QString describe(const std::vector<OutboxRow>& rows) {
    QStringList out;
    for (const OutboxRow& r : rows)
        out << veltra::toString(r);
    return u"["_s % out.join(u", "_s) % u"]"_s;
}

// One turn of the event loop, up to the point where it would wait for events.
void turnTheLoop() {
    QObject context;
    QTimer::singleShot(0, &context, [] {});
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A file outbox, open and batched, that keeps the failures it reports at the end of a turn.
struct BatchedFile {
    QTemporaryDir dir;
    QString path = dir.filePath(u"load.db"_s);
    SharedOutbox store{SharedOutbox::InFile{path}};
    QStringList failures;

    explicit BatchedFile(int commitAfterMs = 0) {
        store.open();
        store.setBatched(
            true, [this](const QString& message) { failures << message; }, commitAfterMs);
    }
};

} // namespace

class TestSharedOutbox : public QObject {
    Q_OBJECT
private slots:
    void behavesAsPrivateOutboxes_data();
    void behavesAsPrivateOutboxes();
    void aReceiverCannotStampAnothersRows_data();
    void aReceiverCannotStampAnothersRows();
    void memoryUsesNoDatabase();
    void queriesUseTheIndexes_data();
    void queriesUseTheIndexes();
    void fileKeepsEveryReceiversRows();
    void reopenedFileIsScannedAgain();
    void refusesOtherFilesUntouched_data();
    void refusesOtherFilesUntouched();
    void secondProgramIsRefused();
    void batchCommitsBeforeTheLoopWaits();
    void batchWaitsForItsAge();
    void droppedBatchIsReported();
};

// Operations over receivers 0 and 1, separated by spaces:
//   aR:T   append a row with TRID T          rR:T  receipt for TRID T (result compared)
//   kR:T   acknowledgement for TRID T        sR:I  stamp the I-th row appended to R sent
//   SR:I,J stamp those rows sent at once (an index past the rows names a row that is not there)
//   xR     empty R                            uR    compare the unsent rows of R
//   pR:T   append R's kept row again, stamped anew with TRID T and times made of T (T 14 gives a
//          time that is NaN, T 16 one that is -0); PR:T the same with R's other kept row
// After the last one every receiver's rows, count and lookups by TRID are compared.
void TestSharedOutbox::behavesAsPrivateOutboxes_data() {
    QTest::addColumn<QString>("operations");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");
    QTest::addColumn<QString>("kind");
    // Each case in memory and in a file, with the two receivers numbered next to each other, the
    // second below the first, one negative, and far apart (a million): the store keeps what it
    // knows of a receiver by its number in different ways.
    const auto addRows = [](const char* name, const QString& operations) {
        for (const QString& kind : {u"memory"_s, u"file"_s})
            for (const auto& [first, second] :
                 {std::pair<qint64, qint64>{0, 1}, {7, 3}, {-2, 5}, {4, 1'000'000}})
                QTest::addRow("%s (receivers %lld, %lld, %s)", name, (long long)first, (long long)second,
                              qPrintable(kind))
                    << operations << first << second << kind;
    };
    addRows("interleaved appends keep each receiver's order", u"a0:1 a1:1 a0:2 a1:2 a0:3 u0 u1"_s);
    addRows("receipt and acknowledgement reach the first row with the TRID, of that receiver only",
            u"a0:7 a1:7 a0:7 r1:7 r0:7 r0:9 k0:7 k1:8 k1:7 r1:7"_s);
    addRows("a TRID only the other receiver has is not found", u"a1:5 r0:5 k0:5 u1"_s);
    addRows("TRIDs that rise, then fall back", u"a0:1 a0:3 a0:2 r0:2 k0:3 r0:4 a0:3 k0:3 u0"_s);
    addRows("stamps: one at a time, then a batch", u"a0:1 a0:2 a0:3 a1:1 s0:1 u0 S0:0,2 u0 u1"_s);
    addRows("a batch with a row that is gone stamps none of them", u"a0:1 a0:2 a1:1 S0:0,5 u0 u1"_s);
    addRows("emptying one receiver leaves the other", u"a0:1 a1:1 a1:2 x0 u0 u1 a0:2 r0:1 r0:2 u0"_s);
    addRows("an empty outbox", u"u0 r0:1 x1"_s);
    // A scan that finds nothing lets the next ones skip the store, until a row comes in.
    addRows("a row appended after a clean scan is found",
            u"u0 u1 a0:1 u0 u1 s0:0 u0 u0 a0:2 u0 a1:1 u1 u0"_s);
    addRows("rows whose batch stamp failed stay unsent",
            u"a0:1 a0:2 u0 s0:0 u0 S0:1,5 u0 u0 s0:1 u0 a0:3 u0"_s);
    addRows("emptying after a clean scan, then appending", u"u0 x0 u0 a0:1 u0 x0 u0"_s);
    // Rows appended after a clean scan are sent as the store holds them, not read back.
    addRows("an answer to a row not yet sent is in the next scan",
            u"u0 a0:1 a0:2 r0:2 u0 k0:1 u0 s0:0 u0 r0:2 u0"_s);
    addRows("texts and times the store changes, rows appended stamped",
            u"u0 a0:13 u0 a0:14 u0 a0:15 u0 a0:16 u0 s0:3 u0 a0:1 u0 a0:17 u0"_s);
    addRows("one text in fields of different lengths, again and again", u"a0:18 a0:18 u0 a0:18 u0"_s);
    QString distinct = u"u0"_s;
    for (int trid = 100; trid < 140; ++trid)
        distinct += u" a0:"_s % QString::number(trid) % u" a1:"_s % QString::number(trid);
    addRows("more texts than a receiver keeps once, some in turn",
            distinct % u" u0 u1 r0:120 k1:139 u0 u1"_s);
    QString many = u"u0"_s;
    for (int trid = 1; trid <= Outbox::kUnsentBatch + 6; ++trid)
        many += u" a0:"_s % QString::number(trid) % (trid % 20 == 0 ? u" u0"_s : QString());
    addRows("more unsent rows than a batch", many % u" u0 S0:0,1,2,3,4,5,6,7 u0 s0:69 u0"_s);
    // A row given again with new stamps only, as a load run gives each receiver's message.
    addRows("a kept row appended again and again, restamped",
            u"p0:1 p0:2 a0:3 p0:4 u0 P0:5 p0:6 P0:7 u0 s0:1 r0:4 k0:6 p1:1 p1:2 u1 x0 p0:8 p0:9 u0 u1 "
            u"x0 P0:1 x0 a0:3 P0:4 u0"_s);
    addRows("restamped rows with times the store changes",
            u"p0:1 p0:14 p0:15 p0:16 p0:17 p0:14 u0 P1:16 P1:2 u1"_s);
}

void TestSharedOutbox::behavesAsPrivateOutboxes() {
    QFETCH(QString, operations);
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const std::unique_ptr<SharedOutbox> made = makeStore(kind, dir);
    SharedOutbox& store = *made;
    store.open();
    std::array<Outbox, 2> shared{Outbox(Outbox::Shared{&store, first}),
                                 Outbox(Outbox::Shared{&store, second})};
    std::array<Outbox, 2> own{Outbox(Outbox::InMemory{}), Outbox(Outbox::InMemory{})};
    std::array<std::vector<std::pair<qint64, qint64>>, 2> appended; // rowids: shared, own
    std::array<QSet<qint32>, 2> trids;
    std::array<std::array<OutboxRow, 2>, 2> kept{
        {{rowWithTrid(1), rowWithTrid(17)}, {rowWithTrid(100), rowWithTrid(18)}}};
    for (int r = 0; r < 2; ++r) {
        shared[r].open();
        own[r].open();
    }
    const auto rowids = [&](int r, const QString& indexes) {
        std::pair<std::vector<std::pair<qint64, double>>, std::vector<std::pair<qint64, double>>> out;
        for (const QString& i : indexes.split(u',')) {
            const std::size_t n = i.toUInt();
            const bool there = n < appended[r].size();
            out.first.push_back({there ? appended[r][n].first : 99999, 46001.5});
            out.second.push_back({there ? appended[r][n].second : 99999, 46001.5});
        }
        return out;
    };
    for (const QString& op : operations.split(u' ')) {
        const QChar what = op.at(0);
        const int r = op.mid(1, 1).toInt();
        const QString arg = op.mid(3);
        const QString context = u"after "_s % op % u" of: "_s % operations;
        Outbox& s = shared[r];
        Outbox& o = own[r];
        if (what == u'a') {
            trids[r].insert(arg.toInt());
            s.append(rowWithTrid(arg.toInt()));
            o.append(rowWithTrid(arg.toInt()));
            appended[r].push_back({s.rowsAfter(0, 1000).back().rowid, o.rowsAfter(0, 1000).back().rowid});
        } else if (what == u'p' || what == u'P') {
            OutboxRow& row = kept[std::size_t(r)][what == u'P' ? 1 : 0];
            const qint32 trid = arg.toInt();
            trids[r].insert(trid);
            row.TRID = trid;
            row.Enstehungszeit = 46000 + trid / 1024.0;
            row.AnkunftAES = 46000 + trid / 512.0;
            row.Created = trid == 14   ? std::numeric_limits<double>::quiet_NaN()
                          : trid == 16 ? -0.0
                                       : 46000 + trid / 256.0;
            s.appendRestamped(row);
            o.appendRestamped(row);
            appended[r].push_back({s.rowsAfter(0, 1000).back().rowid, o.rowsAfter(0, 1000).back().rowid});
        } else if (what == u'r') {
            QVERIFY2(s.setReceipt(arg.toInt(), 46001.0) == o.setReceipt(arg.toInt(), 46001.0),
                     qPrintable(context));
        } else if (what == u'k') {
            QVERIFY2(s.setAcknowledgement(arg.toInt(), 46002.0, 46002.5) ==
                         o.setAcknowledgement(arg.toInt(), 46002.0, 46002.5),
                     qPrintable(context));
        } else if (what == u's') {
            const auto [sr, orow] = appended[r].at(arg.toUInt());
            s.markSent(sr, 46001.25);
            o.markSent(orow, 46001.25);
        } else if (what == u'S') {
            const auto [ss, os] = rowids(r, arg);
            const QString sharedError = outboxError([&] { s.markSentAll(ss); });
            const QString ownError = outboxError([&] { o.markSentAll(os); });
            QCOMPARE(sharedError.isEmpty(), ownError.isEmpty());
        } else if (what == u'x') {
            s.empty();
            o.empty();
            appended[r].clear();
        } else if (what == u'u') {
            const std::vector<OutboxRow> unsent = s.unsentAfter(0);
            const std::vector<OutboxRow> ownUnsent = o.unsentAfter(0);
            QVERIFY2(
                withoutRowids(unsent) == withoutRowids(ownUnsent),
                qPrintable(context % u": "_s % describe(unsent) % u" differs from "_s % describe(ownUnsent)));
            // Field by field, rowids included, what the store itself holds.
            std::vector<OutboxRow> stored;
            for (const OutboxRow& row : s.rowsAfter(0, 1000)) {
                if ((!row.SentoNSL || *row.SentoNSL == 0) &&
                    stored.size() < std::size_t(Outbox::kUnsentBatch))
                    stored.push_back(row);
            }
            QVERIFY2(unsent == stored, qPrintable(context));
        } else {
            QFAIL(qPrintable(u"unknown operation "_s % op));
        }
    }
    for (int r = 0; r < 2; ++r) {
        const std::vector<OutboxRow> rows = shared[r].rowsAfter(0, 1000);
        QVERIFY(withoutRowids(rows) == withoutRowids(own[r].rowsAfter(0, 1000)));
        QVERIFY(withoutRowids(shared[r].rowsAfter(0, -1)) == withoutRowids(own[r].rowsAfter(0, -1)));
        if (!rows.empty())
            QVERIFY(withoutRowids(shared[r].rowsAfter(rows.front().rowid, 2)) ==
                    withoutRowids(own[r].rowsAfter(own[r].rowsAfter(0, 1).front().rowid, 2)));
        QCOMPARE(shared[r].rowCount(), own[r].rowCount());
        QVERIFY(std::is_sorted(rows.begin(), rows.end(),
                               [](const OutboxRow& a, const OutboxRow& b) { return a.rowid < b.rowid; }));
        for (qint32 trid : trids[r]) {
            std::optional<OutboxRow> a = shared[r].rowByTrid(trid);
            std::optional<OutboxRow> b = own[r].rowByTrid(trid);
            QCOMPARE(a.has_value(), b.has_value());
            if (a) {
                a->rowid = b->rowid = 0;
                QVERIFY2(*a == *b,
                         qPrintable(veltra::toString(*a) % u" differs from "_s % veltra::toString(*b)));
            }
        }
    }
    QCOMPARE(store.rowCount(), shared[0].rowCount() + shared[1].rowCount());
    // The cut texts as stored: 39 characters and no half of the pair of surrogates.
    if (!shared[0].rowsAfter(0, 1).empty()) {
        const OutboxRow first = shared[0].rowsAfter(0, 1).front();
        QCOMPARE(*first.Event, QString(39, u'E'));
        QCOMPARE(first.Meldungstext->size(), 120);
        QCOMPARE(first.Zusatzdaten->size(), 300);
    }
}

void TestSharedOutbox::aReceiverCannotStampAnothersRows_data() {
    addKinds();
}

// A rowid of another receiver's row is, for this receiver, a row that is not there.
void TestSharedOutbox::aReceiverCannotStampAnothersRows() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const std::unique_ptr<SharedOutbox> made = makeStore(kind, dir);
    SharedOutbox& store = *made;
    store.open();
    Outbox first(Outbox::Shared{&store, 10});
    Outbox second(Outbox::Shared{&store, 11});
    first.open();
    second.open();
    first.append(rowWithTrid(1));
    second.append(rowWithTrid(1));
    const qint64 mine = first.rowsAfter(0, 10).at(0).rowid;
    const qint64 theirs = second.rowsAfter(0, 10).at(0).rowid;
    QVERIFY(first.rowsAfter(0, 10).size() == 1 && first.rowByTrid(1)->rowid == mine);

    QCOMPARE(outboxError([&] { first.markSent(theirs, 46001.0); }),
             u"row "_s % QString::number(theirs) % u" of loadoutbox is gone and cannot be stamped sent"_s);
    QVERIFY(!outboxError([&] { first.markSentAll({{mine, 46001.0}, {theirs, 46001.0}}); }).isEmpty());
    QCOMPARE(first.unsentAfter(0).size(), std::size_t(1));  // the batch left its own row unstamped too
    QCOMPARE(second.unsentAfter(0).size(), std::size_t(1)); // and the other's row untouched
    QVERIFY(first.unsentAfter(mine).empty());
    QCOMPARE(second.unsentAfter(0).at(0).rowid, theirs);

    first.empty();
    QCOMPARE(first.rowCount(), qint64(0));
    QCOMPARE(second.rowCount(), qint64(1));

    // A view on a closed store is refused, not opened on nothing.
    SharedOutbox closed{SharedOutbox::InMemory{}};
    Outbox view(Outbox::Shared{&closed, 1});
    QCOMPARE(outboxError([&] { view.open(); }),
             u"the outbox of receiver 1 is not open: its store is closed"_s);
    QVERIFY(!view.isOpen());
}

// In memory: no SQLite at all (not a byte of its heap), no file, no lock; batching changes
// nothing (every write is done at once, and nothing is reported at the end of a turn); closing
// drops the rows, as closing a database in memory would.
void TestSharedOutbox::memoryUsesNoDatabase() {
    // The probe first: a database in memory moves SQLite's count of its heap.
    const sqlite3_int64 idle = sqlite3_memory_used();
    sqlite3* probe = nullptr;
    QCOMPARE(sqlite3_open(":memory:", &probe), SQLITE_OK);
    QVERIFY(sqlite3_memory_used() > idle);
    sqlite3_close(probe);
    QCOMPARE(sqlite3_memory_used(), idle);

    SharedOutbox store{SharedOutbox::InMemory{}};
    QStringList failures;
    store.open();
    store.setBatched(
        true, [&](const QString& message) { failures << message; }, 50);
    QVERIFY(store.isBatched());
    QCOMPARE(store.filePath(), u":memory:"_s);
    QCOMPARE(store.lockFilePath(), QString());
    store.append(1, rowWithTrid(1));
    store.append(2, rowWithTrid(1));
    const qint64 rowid = store.unsentAfter(1, 0).at(0).rowid;
    store.markSentAll(1, {{rowid, 46001.0}});
    QVERIFY(store.setReceipt(1, 1, 46001.5));
    QVERIFY(store.setAcknowledgement(1, 1, 46002.0, 46002.5));
    turnTheLoop();
    store.commitBatch();
    QCOMPARE(sqlite3_memory_used(), idle);
    QVERIFY(failures.isEmpty());
    QCOMPARE(store.rowByTrid(1, 1)->AnkunftNSL, std::optional<double>(46001.5));
    QCOMPARE(store.rowCount(), qint64(2));
    store.setBatched(false);
    QVERIFY(!store.isBatched());

    store.close();
    QVERIFY(!store.isOpen());
    QCOMPARE(outboxError([&] { store.rowCount(); }), u"the outbox :memory: is not open"_s);
    store.open();
    QCOMPARE(store.rowCount(), qint64(0));
    QVERIFY(store.unsentAfter(1, 0).empty());
    QCOMPARE(sqlite3_memory_used(), idle);
}

// Each receiver's scan, receipt and stamp finds its rows through an index, not a pass over
// every receiver's rows.
void TestSharedOutbox::queriesUseTheIndexes_data() {
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QString>("plan");
    QTest::newRow("unsent rows") << SharedOutbox::scanUnsentSql() << u"USING INDEX loadoutbox_unsent"_s;
    QTest::newRow("receipt by TRID") << SharedOutbox::receiptSql()
                                     << u"USING COVERING INDEX loadoutbox_trid"_s;
    QTest::newRow("stamp by rowid") << SharedOutbox::markSentSql() << u"USING INTEGER PRIMARY KEY"_s;
}

void TestSharedOutbox::queriesUseTheIndexes() {
    QFETCH(QByteArray, sql);
    QFETCH(QString, plan);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"load.db"_s);
    {
        SharedOutbox store{SharedOutbox::InFile{path}};
        store.open();
    }
    RawDb raw(path);
    QVERIFY(raw.isOpen());
    QSqlQuery q(raw.db()); // the plan's text is in its fourth column
    // The values as literals: Qt's driver runs no statement with unbound parameters.
    QVERIFY2(q.exec(u"EXPLAIN QUERY PLAN "_s % QString::fromLatin1(sql).replace(u'?', u'1')),
             qPrintable(q.lastError().text()));
    QStringList details;
    while (q.next())
        details << q.value(3).toString();
    QVERIFY2(details.join(u"; "_s).contains(plan), qPrintable(details.join(u"; "_s)));
    QVERIFY2(!details.join(u"; "_s).contains(u"SCAN loadoutbox"_s), qPrintable(details.join(u"; "_s)));
}

// In a file: its own table with the receiver's number first, the rows kept after closing, the
// lock file beside it while open, and every receiver's rows gone after emptyAll().
// What one opening knew about a receiver's unsent rows does not outlive it: the file may have
// been written in between.
void TestSharedOutbox::reopenedFileIsScannedAgain() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"load.db"_s);
    SharedOutbox first{SharedOutbox::InFile{path}};
    first.open();
    QVERIFY(first.unsentAfter(5, 0).empty());
    first.close();
    {
        SharedOutbox other{SharedOutbox::InFile{path}};
        other.open();
        other.append(5, rowWithTrid(42));
    }
    first.open();
    const std::vector<OutboxRow> unsent = first.unsentAfter(5, 0);
    QCOMPARE(unsent.size(), std::size_t(1));
    QCOMPARE(unsent.front().TRID, std::optional<qint32>(42));
}

void TestSharedOutbox::fileKeepsEveryReceiversRows() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"load.db"_s);
    {
        SharedOutbox store{SharedOutbox::InFile{path}};
        store.open();
        QCOMPARE(store.lockFilePath(), QFileInfo(path).canonicalFilePath() + u".lock"_s);
        QVERIFY(QFile::exists(store.lockFilePath()));
        Outbox a(Outbox::Shared{&store, 100});
        Outbox b(Outbox::Shared{&store, 101});
        a.open();
        b.open();
        QCOMPARE(a.filePath(), QFileInfo(path).absoluteFilePath());
        a.append(rowWithTrid(1));
        b.append(rowWithTrid(1));
        b.append(rowWithTrid(2));
        QVERIFY(a.setReceipt(1, 46001.0));
    }
    QVERIFY(!QFile::exists(path + u".lock"_s));
    {
        RawDb raw(path);
        QSqlQuery q(raw.db());
        QVERIFY(q.exec(u"PRAGMA table_info(loadoutbox)"_s));
        QStringList cols;
        while (q.next())
            cols << q.value(1).toString() % u' ' % q.value(2).toString();
        QCOMPARE(cols.size(), 38);
        QCOMPARE(cols.first(), u"Receiver INTEGER"_s);
        QCOMPARE(cols.at(1), u"TRID INTEGER"_s);
        QCOMPARE(cols.last(), u"MID INTEGER"_s);
        QCOMPARE(raw.column(u"SELECT Receiver FROM loadoutbox ORDER BY rowid"_s),
                 QVariantList({100, 101, 101}));
        QCOMPARE(raw.column(u"SELECT count(*) FROM loadoutbox WHERE Receiver = 100 AND AnkunftNSL > 0"_s),
                 QVariantList({1}));
    }
    SharedOutbox again{SharedOutbox::InFile{path}};
    again.open();
    QCOMPARE(again.rowCount(), qint64(3));
    QCOMPARE(again.rowCount(101), qint64(2));
    again.emptyAll();
    QCOMPARE(again.rowCount(), qint64(0));
}

// A window's outbox, any other database, a table loadoutbox of another shape and a file that is
// not SQLite at all: refused with the reason, every byte as it was, no lock file left.
void TestSharedOutbox::refusesOtherFilesUntouched_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("the window's outbox")
        << u"window"_s
        << u"the file <path> is not an outbox of a load run: it holds table \"aestable\", index "
           u"\"aestable_trid\", index \"aestable_unsent\"; it is left unchanged"_s;
    QTest::newRow("another database with a table loadoutbox too")
        << u"foreign"_s
        << u"the file <path> is not an outbox of a load run: it holds table \"customers\"; it is left unchanged"_s;
    QTest::newRow("loadoutbox of another shape")
        << u"shape"_s
        << u"the table loadoutbox in load.db has another shape: column 1 is \"TRID\" INTEGER, expected "
           u"\"Receiver\" INTEGER; it is left unchanged"_s;
    QTest::newRow("not SQLite") << u"junk"_s << u"file is not a database (reading the outbox load.db)"_s;
}

void TestSharedOutbox::refusesOtherFilesUntouched() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"load.db"_s);
    if (kind == u"window"_s) {
        veltra::test::makeWindowOutbox(path, rowWithTrid(3));
    } else if (kind == u"junk"_s) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    } else if (kind == u"foreign"_s) {
        QCOMPARE(veltra::test::makeForeignDb(path), QString());
        RawDb raw(path);
        QVERIFY(raw.isOpen());
        QCOMPARE(raw.exec(u"CREATE TABLE loadoutbox (Receiver INTEGER NOT NULL)"_s), QString());
    } else {
        RawDb raw(path);
        QVERIFY(raw.isOpen());
        QCOMPARE(raw.exec(u"CREATE TABLE loadoutbox (TRID INTEGER)"_s), QString());
    }
    const QMap<QString, QByteArray> before = snapshot(dir.path());
    SharedOutbox store{SharedOutbox::InFile{path}};
    QCOMPARE(outboxError([&] { store.open(); }), QString(message).replace(u"<path>"_s, path));
    QVERIFY(!store.isOpen());
    QCOMPARE(snapshot(dir.path()), before);
}

void TestSharedOutbox::secondProgramIsRefused() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"load.db"_s);
    SharedOutbox first{SharedOutbox::InFile{path}};
    first.open();
    SharedOutbox second{SharedOutbox::InFile{path}};
    const QString error = outboxError([&] { second.open(); });
    QVERIFY2(error.startsWith(u"the outbox load.db is in use by another instance: the lock file "_s),
             qPrintable(error));
    QVERIFY(!second.isOpen());
    QVERIFY(first.isOpen());
    first.close();
    second.open(); // free again once the first has closed
    QVERIFY(second.isOpen());
}

// Batched, the writes of one turn of the event loop are one transaction: the store reads them at
// once, another connection sees them once the loop has turned, and a set of stamps that fails takes
// back only its own stamps.
void TestSharedOutbox::batchCommitsBeforeTheLoopWaits() {
    BatchedFile file;
    SharedOutbox& store = file.store;
    const QStringList& failures = file.failures;
    RawDb raw(file.path);
    const auto committed = [&](const QString& where) {
        return raw.scalar(u"SELECT count(*) FROM loadoutbox WHERE "_s % where).toInt();
    };
    store.append(1, rowWithTrid(1));
    store.append(2, rowWithTrid(1));
    const qint64 mine = store.unsentAfter(1, 0).at(0).rowid;
    const qint64 theirs = store.unsentAfter(2, 0).at(0).rowid;
    store.markSentAll(1, {{mine, 46001.0}});
    QVERIFY(store.setReceipt(1, 1, 46001.5));
    QVERIFY(store.unsentAfter(1, 0).empty());
    QVERIFY(!outboxError([&] { store.markSentAll(2, {{theirs, 46001.0}, {mine, 46001.0}}); }).isEmpty());
    QCOMPARE(store.unsentAfter(2, 0).size(), std::size_t(1));
    QCOMPARE(committed(u"1"_s), 0);

    turnTheLoop();
    QCOMPARE(committed(u"1"_s), 2);
    QCOMPARE(committed(u"Receiver = 1 AND SentoNSL > 0 AND AnkunftNSL > 0"_s), 1);
    QCOMPARE(committed(u"Receiver = 2 AND SentoNSL IS NULL"_s), 1);
    QVERIFY(failures.isEmpty());

    // Off again: each write is committed at once.
    store.append(3, rowWithTrid(1));
    store.setBatched(false);
    QCOMPARE(committed(u"1"_s), 3);
    store.append(4, rowWithTrid(1));
    QCOMPARE(committed(u"1"_s), 4);
}

// With a least age, the loop leaves a younger batch open; it is committed at a later turn once
// old enough, and by commitBatch() at any time.
void TestSharedOutbox::batchWaitsForItsAge() {
    BatchedFile file(300);
    RawDb raw(file.path);
    const auto committed = [&] { return raw.scalar(u"SELECT count(*) FROM loadoutbox"_s).toInt(); };
    file.store.append(1, rowWithTrid(1));
    turnTheLoop();
    QCOMPARE(committed(), 0);
    QTRY_COMPARE_WITH_TIMEOUT((turnTheLoop(), committed()), 1, 2000);
    file.store.append(1, rowWithTrid(2));
    turnTheLoop();
    QCOMPARE(committed(), 1);
    file.store.commitBatch();
    QCOMPARE(committed(), 2);
    QVERIFY(file.failures.isEmpty());
}

// SQLite drops a whole batch (a trigger's RAISE(ROLLBACK) does what a full disk may do): the write
// that failed raises at once, and the end of the turn reports the earlier writes that were lost
// with it. The store then goes on.
void TestSharedOutbox::droppedBatchIsReported() {
    BatchedFile file;
    SharedOutbox& store = file.store;
    const QStringList& failures = file.failures;
    RawDb raw(file.path);
    store.append(1, rowWithTrid(1));
    turnTheLoop();
    QCOMPARE(raw.exec(u"CREATE TRIGGER refuse BEFORE UPDATE OF AnkunftNSL ON loadoutbox BEGIN "
                      u"SELECT RAISE(ROLLBACK, 'database or disk is full'); END"_s),
             QString());

    store.append(1, rowWithTrid(2));
    store.append(2, rowWithTrid(1));
    QCOMPARE(outboxError([&] { store.setReceipt(1, 1, 46001.5); }),
             u"database or disk is full (recording the receipt of transport id 1)"_s);
    QCOMPARE(store.rowCount(), qint64(1));
    QVERIFY(failures.isEmpty());
    turnTheLoop();
    QCOMPARE(failures, QStringList{u"database or disk is full (the store rolled back 2 writes to loadoutbox "
                                   u"that had not been committed; they are lost)"_s});
    QCOMPARE(store.unsentAfter(1, 0).size(), std::size_t(1)); // the committed row is still there

    QCOMPARE(raw.exec(u"DROP TRIGGER refuse"_s), QString());
    store.append(3, rowWithTrid(1));
    QVERIFY(store.setReceipt(1, 1, 46001.5));
    turnTheLoop();
    QCOMPARE(raw.scalar(u"SELECT count(*) FROM loadoutbox WHERE AnkunftNSL > 0 OR Receiver = 3"_s).toInt(),
             2);
    QCOMPARE(failures.size(), 1);
}

QTEST_GUILESS_MAIN(TestSharedOutbox)
#include "test_sharedoutbox.moc"
