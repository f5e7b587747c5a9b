#pragma once

#include "DateTime.h"
#include "OutboxRow.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veltra {

// The outboxes of many simulated receivers in one store, each receiver's rows under its number.
// Each receiver reaches it through an Outbox bound to its number (Outbox::Shared), which sees and
// changes its own rows only, by the same rules as an outbox of its own: the rows come back as
// SQLite gives them back (texts cut to their fields, a NaN time as NULL, -0 as 0, a text that is
// not clean UTF-16 as SQLite converts it).
//
// In memory (the default), plain containers and no database: per receiver its rows in the order
// of appending, packed, with the fields a stamp, an answer or a lookup by TRID touches at hand, so
// that a receiver costs little more than its rows. Gone when closed.
//
// In a file, one SQLite table `loadoutbox` with a column `Receiver` (the receiver's number) before
// the outbox's own 37 columns, an index on (Receiver, TRID) and a partial index on the unsent rows
// of each receiver; one connection and one set of prepared statements serve every receiver. The
// file holds nothing else: a file with other tables (the window's aesinternal.db, any other
// database) is refused untouched, as is a table loadoutbox of another shape; the lock file beside
// it refuses a second program, as for the outbox file.
// Every failure raises EOutboxError with the store's message.
class SharedOutbox {
public:
    static const QString kTableName;      // "loadoutbox"
    static const QString kReceiverColumn; // "Receiver"

    struct InMemory {};
    struct InFile {
        QString path;
    };

    explicit SharedOutbox(InMemory);
    explicit SharedOutbox(InFile file);
    ~SharedOutbox();
    SharedOutbox(const SharedOutbox&) = delete;
    SharedOutbox& operator=(const SharedOutbox&) = delete;

    // SQLite counts every allocation of the process under a lock, for its memory statistics
    // (sqlite3_memory_used()); a program that reads none of them, such as a load run, leaves
    // the counting out. Takes effect only before SQLite's first use in the process; returns
    // whether it did.
    static bool leaveOutMemoryStatistics();

    void open(); // creates the file and table when missing, checks the shape, takes the lock
    // Commits a batch under way (see setBatched), then closes; a failed commit is raised after
    // the store is closed.
    void close();

    // Batched writes, for a file (in memory every write is done at once, and batching only sets
    // isBatched()). Off (the default), every write is a transaction of its own. On, the first
    // write opens a transaction that holds the later writes until the event loop of this thread is
    // about to wait for events (or until commitBatch()): a program that writes thousands of times a
    // second commits once per turn of its loop instead of once per statement. Reads see the
    // batch's writes at once; other connections to a file see them after the commit, and a crash of
    // the program loses what was not committed.
    // A write that fails raises as always and takes back only its own change. When SQLite has
    // dropped the whole transaction instead (it may, on a full disk or an I/O error), the writes of
    // the batch before it are lost: the end of the batch reports that, naming how many. A failure at
    // the end of a batch that the loop ended goes to `onFailure` (the store's message); the store
    // then goes on with a new batch. Turning batching off commits the batch under way.
    // With `commitAfterMs` > 0 the loop commits a batch only once it is that old, so that a loop
    // that turns hundreds of times a second does not commit at every turn.
    void setBatched(bool on, std::function<void(const QString&)> onFailure = {}, int commitAfterMs = 0);
    bool isBatched() const;
    // Ends the batch under way: commits its writes, or raises EOutboxError with the store's
    // message when they could not be committed or were lost.
    void commitBatch();
    bool isOpen() const;
    QString filePath() const;     // as given, ":memory:" in memory
    QString lockFilePath() const; // beside the real file once open; empty in memory
    void emptyAll();              // every receiver's rows are gone
    qint64 rowCount() const;      // of all receivers

    // One receiver's outbox; see Outbox for what each does.
    void empty(qint64 receiver);
    void append(qint64 receiver, const OutboxRow& row);
    void appendRestamped(qint64 receiver, const OutboxRow& row);
    std::vector<OutboxRow> unsentAfter(qint64 receiver, qint64 afterRowid);
    void markSent(qint64 receiver, qint64 rowid, TDateTime sentoNSL);
    void markSentAll(qint64 receiver, const std::vector<std::pair<qint64, TDateTime>>& stamps);
    bool setReceipt(qint64 receiver, qint32 trid, TDateTime ankunftNSL);
    bool setAcknowledgement(qint64 receiver, qint32 trid, TDateTime quitbyNSL, TDateTime quitSentNSL);
    std::optional<OutboxRow> rowByTrid(qint64 receiver, qint32 trid);
    std::vector<OutboxRow> rowsAfter(qint64 receiver, qint64 afterRowid, int limit);
    qint64 rowCount(qint64 receiver);

    // The statements of the file, for checking their query plans: receiver and the other values bound in the
    // order of the question marks.
    static QByteArray scanUnsentSql(); // Receiver, rowid after which to go on
    static QByteArray receiptSql();    // AnkunftNSL, Receiver, TRID
    static QByteArray rowsAfterSql();  // Receiver, rowid after which to read, number of rows
    static QByteArray markSentSql();   // SentoNSL, rowid, Receiver

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace veltra
