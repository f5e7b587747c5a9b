#pragma once

#include "DateTime.h"
#include "Error.h"
#include "OutboxRow.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veltra {

class SharedOutbox;

class EOutboxError : public Error {
public:
    using Error::Error;
};

// The outbox: table `aestable` in an SQLite file, by default aesinternal.db of a folder (the
// working directory in the program). Created when missing, emptied by empty(). An existing
// table of another shape is reported, never altered; a file that holds other tables is not an
// outbox and is refused untouched. One program per file: the lock file beside the real file
// (symbolic links resolved) refuses a second instance ("the outbox aesinternal.db is in use by
// another instance: ..."), whichever path it took; a lock left by a process that has ended, or
// one that is empty or unreadable, is taken over. Readers such as the sqlite3 command can still
// look at the file while the program runs. Every failure raises EOutboxError with the store's
// message; nothing already stored is lost.
class Outbox {
public:
    static const QString kFileName;  // "aesinternal.db"
    static const QString kTableName; // "aestable"

    // An explicit database file; its folder must exist.
    struct InFile {
        QString path;
    };
    // A private database in memory: no file, no lock, gone when closed. Each outbox has its own,
    // so many can live side by side in one process.
    struct InMemory {};
    // One receiver's rows in a store many receivers share (a load run): this outbox sees and
    // changes the rows of `receiver` only. The store must be open and outlive the outbox;
    // filePath() and lockFilePath() are the store's.
    struct Shared {
        SharedOutbox* store;
        qint64 receiver;
    };

    explicit Outbox(const QString& directory); // aesinternal.db in this folder
    explicit Outbox(InFile file);
    explicit Outbox(InMemory);
    explicit Outbox(Shared shared);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void open();  // creates the file and table when missing, checks the shape, takes the lock
    void empty(); // every row of earlier runs is gone
    void close();
    bool isOpen() const;
    QString filePath() const;     // as given, ":memory:" for an outbox in memory
    QString lockFilePath() const; // beside the real file once open; empty in memory

    // Appends a row with the set fields (others stay NULL), string fields cut to their sizes.
    // Either the whole row is stored or nothing is.
    void append(const OutboxRow& row);
    // The same for the very row given here last, unchanged since but for its TRID and its three
    // creation times (Enstehungszeit, AnkunftAES, Created), as stampNewRow() sets them: a store
    // may take the rest from the row it made of it last time instead of reading it again.
    void appendRestamped(const OutboxRow& row);

    // Visits every row whose SentoNSL reads 0 (NULL or 0), in the order of appending.
    void forEachUnsent(const std::function<void(const OutboxRow&)>& visit);
    // Up to one batch of unsent rows after `afterRowid`, in the order of appending; a batch
    // shorter than kUnsentBatch is the last.
    static constexpr int kUnsentBatch = 64;
    std::vector<OutboxRow> unsentAfter(qint64 afterRowid);
    // Stamps the row sent: SentoNSL and IStatus 7.
    void markSent(qint64 rowid, TDateTime sentoNSL);
    // Stamps the rows sent in one transaction: all of them or, on a failure, none.
    void markSentAll(const std::vector<std::pair<qint64, TDateTime>>& stamps);
    // Receipt: AnkunftNSL of the first row with this TRID; false when no row has it.
    bool setReceipt(qint32 trid, TDateTime ankunftNSL);
    // Acknowledgement: QuitbyNSL and QuitSentNSL of the first row with this TRID; false when none.
    bool setAcknowledgement(qint32 trid, TDateTime quitbyNSL, TDateTime quitSentNSL);

    // How long a statement waits for a lock another connection holds before it fails: the
    // usual wait, or a shorter one for a caller that tries again later by itself.
    static constexpr int kLockWaitMs = 250;
    void setLockWait(int ms);

    std::optional<OutboxRow> rowByTrid(qint32 trid) const;
    // Up to `limit` rows after `afterRowid` in the order of appending; reads only. A reader that
    // goes through the table in such slices leaves the loop free between them.
    std::vector<OutboxRow> rowsAfter(qint64 afterRowid, int limit) const;
    qint64 rowCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace veltra
