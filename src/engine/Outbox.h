#pragma once

#include "DateTime.h"
#include "Error.h"
#include "OutboxRow.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace veltra {

class EOutboxError : public Error {
public:
    using Error::Error;
};

// The outbox: table `aestable` in the SQLite file aesinternal.db of a folder (the working
// directory in the program). Created when missing, emptied by empty(). An existing table of
// another shape is reported, never altered. A second instance on the same folder is refused
// ("the outbox aesinternal.db is in use by another instance"); readers such as the sqlite3
// command can still look at the file while the program runs. Every failure raises
// EOutboxError with the store's message; nothing already stored is lost.
class Outbox {
public:
    static const QString kFileName;  // "aesinternal.db"
    static const QString kTableName; // "aestable"

    explicit Outbox(const QString& directory);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void open();  // creates the file and table when missing, checks the shape, takes the lock
    void empty(); // every row of earlier runs is gone
    void close();
    bool isOpen() const;
    QString filePath() const;

    // Appends a row with the set fields (others stay NULL), string fields cut to their sizes.
    // Either the whole row is stored or nothing is.
    void append(const OutboxRow& row);

    // Visits every row whose SentoNSL reads 0 (NULL or 0), in the order of appending.
    void forEachUnsent(const std::function<void(const OutboxRow&)>& visit);
    // Stamps the row sent: SentoNSL and IStatus 7.
    void markSent(qint64 rowid, TDateTime sentoNSL);
    // Receipt: AnkunftNSL of the first row with this TRID; false when no row has it.
    bool setReceipt(qint32 trid, TDateTime ankunftNSL);
    // Acknowledgement: QuitbyNSL and QuitSentNSL of the first row with this TRID; false when none.
    bool setAcknowledgement(qint32 trid, TDateTime quitbyNSL, TDateTime quitSentNSL);

    std::optional<OutboxRow> rowByTrid(qint32 trid) const;
    qint64 rowCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace veltra
