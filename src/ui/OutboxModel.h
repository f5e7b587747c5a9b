#pragma once

#include "DateTime.h"
#include "OutboxRow.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QIODevice>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

namespace veltra {

class LinkEngine;
class Outbox;

// The outbox as a table, one row per outbox row, following the engine's events: a row stored,
// sent, its receipt, its acknowledgement. Events wait and are applied in batches (at most one
// batch per kBatchIntervalMs, each batch bounded by kBudgetUs of work; what is left waits for
// the next turn), so that a burst of rows never holds up the event loop. Only rows new to the
// model are read from the outbox (sends, receipts and acknowledgements carry the times the
// engine wrote, so they cost no read), kReadRows at a time; the table is never read whole, but
// for the single fill when the model starts on an outbox that already has rows, which goes in
// slices of kSliceRows, as many slices per turn of the loop as the budget takes.
//
// A batch costs the same however many rows the model holds: the rows are kept in chunks that
// never move, the index by transport id in pages, and the batch stops before a read of the
// outbox that its budget would not cover (the cost of a read is measured as the model goes).
// Only the list of open rows below grows with the rows not yet acknowledged.
//
// "nur offene" (openOnly) is the model's own filter: it keeps the list of open rows and updates
// it with the batches, whether it is on or not, so that neither switching it nor following the
// outbox costs a pass over all rows.
//
// The latencies ("Latenz Empfang", "Latenz Quittung") are the milliseconds from sending to the
// receipt and to the acknowledgement.
class OutboxModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColTrid,
        ColKind,
        ColId,
        ColEvent,
        ColComposed,
        ColSent,
        ColReceipt,
        ColAck,
        ColReceiptLatency,
        ColAckLatency,
        ColQuittime,
        ColState,
        ColumnCount
    };
    enum class State { Waiting, Sent, Received, Acknowledged };

    struct Entry {
        qint32 trid = 0;
        int kind = -1; // a MessageKind, -1 when the row does not tell
        QString id;
        QString event;
        TDateTime composed = 0; // 0: not set
        TDateTime sent = 0;
        TDateTime receipt = 0;
        TDateTime ack = 0;
        TDateTime quittime = 0;

        State state() const;
        // Milliseconds from sent to receipt or acknowledgement; -1 while either is missing.
        qint64 receiptLatencyMs() const;
        qint64 ackLatencyMs() const;
    };

    static constexpr int kBatchIntervalMs = 50;
    // Leaves room in a turn of the loop for the table's paint that follows a batch.
    static constexpr int kBudgetUs = 1500;
    // A batch that starts this soon after a paint ended runs in the paint's turn of the loop.
    static constexpr qint64 kSameTurnNs = 2000000;
    static constexpr int kSliceRows = 100;
    // Rows per read of the outbox. A read's rows arrive in one temporary block of memory; at
    // 100 rows that block is large enough to come from the top of the heap, which the
    // allocator hands back to the system after each read, so every read faulted its pages in
    // anew (each fault costs microseconds, sometimes far more). A small block reuses freed
    // memory, and a small read also lets the budget stop a batch closer to its end.
    static constexpr int kReadRows = 16;

    explicit OutboxModel(LinkEngine& engine, QObject* parent = nullptr);
    ~OutboxModel() override;

    // Starts the fill from the outbox (when the engine has one); events that arrive meanwhile
    // are applied after it.
    void startFill();
    bool filling() const { return filling_; }
    // Applies everything that waits now, the fill included (tests, export, the screenshot).
    void flush();
    qsizetype pendingEvents() const { return pending_.size(); }
    // The view calls this when it has painted, with the paint's duration: the next batch, if it
    // falls due within a batch interval of the paint (mostly in the same turn of the loop), waits
    // for the next turn, so that a paint and a batch do not hold up one turn together. A paint
    // holds back one batch at most once, and no batch waits longer than kBatchIntervalMs for a
    // turn without a paint; one that runs right after a paint after all (the loop turning slower
    // than the view paints) gets what the paint left of the budget, at least a quarter of it.
    void viewPainted(qint64 durationNs) {
        paintedAt_.start();
        paintNs_ = durationNs;
    }

    void setOpenOnly(bool on);
    bool openOnly() const { return openOnly_; }

    // All rows, shown or not.
    int entryCount() const { return int(entries_.size()); }
    // The entry behind a shown row.
    const Entry& entryAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The shown rows as CSV (RFC 4180: commas, CRLF, quoted where needed; UTF-8; times in
    // ISO 8601 to the millisecond). False when the device refused a write.
    bool writeCsv(QIODevice& out) const;

    static QString stateText(State state);
    static QString kindText(int kind);
    static Entry entryOf(const OutboxRow& row);

private:
    enum class EventKind { Stored, Sent, Receipt, Ack };
    struct Event {
        EventKind kind;
        qint32 trid;
        TDateTime at;       // sent, receipt (AnkunftNSL) or acknowledgement (QuitbyNSL) time
        TDateTime quittime; // QuitSentNSL, with an acknowledgement
    };

    void enqueue(EventKind kind, qint32 trid, TDateTime at = 0, TDateTime quittime = 0);
    void schedule(int delayMs);
    void runBatch();
    // Applies up to the budget (or everything when `budgetUs` < 0); true when all is done.
    bool applyPending(qint64 budgetUs);
    bool fillSlice();
    // Reads up to kReadRows rows after the last one read and stages them; the count read, -1
    // when the outbox could not be read.
    int readNewRows();
    // What the next read of the outbox is likely to cost, from the reads so far.
    qint64 readEstimateNs() const { return readCostNs_; }
    void stage(Entry entry);
    Entry* entryByTrid(qint32 trid);

    // Entry indices by transport id. The engine counts transport ids up from 1, so they are kept
    // in pages of a flat table: a page, once allocated, never moves, and growing copies nothing
    // (a hash table copies and rehashes everything each time it doubles, which at 100,000 rows
    // holds the loop for milliseconds). Ids outside the table's range go to a hash.
    class TridIndex {
    public:
        int value(qint32 trid) const; // -1 when unknown
        bool contains(qint32 trid) const { return value(trid) >= 0; }
        void insert(qint32 trid, int index);

    private:
        static constexpr int kPageBits = 12;
        static constexpr qint32 kPagedLimit = 1 << 24;
        std::vector<std::unique_ptr<int[]>> pages_;
        QHash<qint32, int> others_;
    };

    // The rows in chunks of a fixed capacity, allocated as needed: adding rows never moves the
    // ones there (a vector's growth copies all 100,000 at once, a deque's reallocates its map
    // of blocks, a fresh block of memory whose pages all fault in at once), and a chunk's
    // pages fault in one by one as rows fill it.
    class EntryChunks {
    public:
        std::size_t size() const { return size_; }
        Entry& operator[](std::size_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
        const Entry& operator[](std::size_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
        void push_back(Entry&& entry);

    private:
        static constexpr int kChunkBits = 9; // 512 rows, 48 KiB
        static constexpr std::size_t kChunkMask = (std::size_t(1) << kChunkBits) - 1;
        std::vector<std::vector<Entry>> chunks_; // each reserved to its capacity once
        std::size_t size_ = 0;
    };

    LinkEngine& engine_;
    EntryChunks entries_;
    std::vector<int> open_; // indices of the entries not acknowledged, ascending
    TridIndex byTrid_;
    std::deque<Event> pending_;
    QTimer timer_;
    bool openOnly_ = false;
    bool filling_ = false;
    QElapsedTimer paintedAt_;    // the view's last paint that has not held back a batch yet
    qint64 paintNs_ = 0;         // how long that paint took
    QElapsedTimer waitingSince_; // the batch due waits for a turn without a paint
    qint64 readAfter_ = 0;       // rowid of the last outbox row read
    qint64 readCostNs_ = 300000; // running mean of a read's time, rows staged included

    // Staging of one batch.
    std::vector<Entry> staged_;
    std::vector<int> leftOpen_; // entries acknowledged in this batch, to leave open_
    int changedFirst_ = -1;
    int changedLast_ = -1;
};

} // namespace veltra
