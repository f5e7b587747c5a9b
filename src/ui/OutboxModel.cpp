/*
 * Turns the engine's row events into table rows in batches, so that the views hear of many changes
 * at once. A signal only queues an event; the timer later runs a batch that reads new rows, stages
 * them, applies the queued times and then notifies the views. Rows already in the outbox are first
 * read in slices, and events wait in the queue until that is over. An entry's index counts through
 * entries_ and on into staged_, so it stays the same when staged entries move over. open_ holds
 * the indexes of the entries not yet acknowledged, in rising order, and is what the table shows
 * while openOnly_ is on.
 */
#include "OutboxModel.h"

#include "Error.h"
#include "LinkEngine.h"
#include "MessageKind.h"
#include "Outbox.h"

#include <QBrush>
#include <QColor>
#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

// Shown is the day-first form of the table cells; Iso, year first with a T before the time, goes
// into the CSV.
enum class TimeForm { Shown, Iso };

// The stored local time to the millisecond, formatted from its parts: a conversion through a
// local QDateTime would ask the time zone for every cell painted.
QString timeText(TDateTime t, TimeForm form) {
    // Zero stands for a time not set, so the cell stays empty instead of showing the zero date.
    if (t == 0)
        return {};
    const DateTimeParts p = decodeDateTime(t);
    // Both forms take 23 characters with a four-digit year, plus the terminating zero.
    char text[40];
    if (form == TimeForm::Iso)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour,
                      p.minute, p.second, p.msec);
    else
        std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d.%03d", p.day, p.month, p.year, p.hour,
                      p.minute, p.second, p.msec);
    return QString::fromLatin1(text);
}

// Times count in days, so the difference is scaled to milliseconds: 0.00001 days are 864 ms. The
// result is -1 when either time is not set.
qint64 spanMs(TDateTime from, TDateTime to) {
    if (from == 0 || to == 0)
        return -1;
    // Rounded, not truncated: a millisecond has no exact value as a fraction of a day, and
    // truncating could show 863 for 864.
    return std::llround((to - from) * kMsecsPerDay);
}

// Blank for the -1 of a missing time, and equally for an end that lies before its start.
QString latencyText(qint64 ms) {
    return ms < 0 ? QString() : QString::number(ms);
}

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break.
QString csvField(const QString& text) {
    const bool quote =
        text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r');
    if (!quote)
        return text;
    QString quoted = text;
    // The inner quotes are doubled before the outer ones are added, or those would be doubled too:
    // a"b becomes "a""b".
    quoted.replace(u"\""_s, u"\"\""_s);
    return u'"' + quoted + u'"';
}

} // namespace

// The state is worked out from the times, so there is no second value to keep in step. The last
// stage is asked first: an entry with an acknowledgement but no receipt counts as acknowledged.
OutboxModel::State OutboxModel::Entry::state() const {
    if (ack != 0)
        return State::Acknowledged;
    if (receipt != 0)
        return State::Received;
    if (sent != 0)
        return State::Sent;
    return State::Waiting;
}

qint64 OutboxModel::Entry::receiptLatencyMs() const {
    return spanMs(sent, receipt);
}

// Counted from the sending, not from the receipt: sent at 0 ms, received at 200 and acknowledged
// at 500 gives 500.
qint64 OutboxModel::Entry::ackLatencyMs() const {
    return spanMs(sent, ack);
}

QString OutboxModel::stateText(State state) {
    switch (state) {
    case State::Waiting:
        return u"wartend"_s;
    case State::Sent:
        return u"gesendet"_s;
    case State::Received:
        return u"empfangen"_s;
    case State::Acknowledged:
        return u"quittiert"_s;
    }
    return {};
}

// The texts stand in the order of the MessageKind values, since entryOf() stores those as numbers;
// a new kind needs its text at the same place. A number outside the list gives an empty text.
QString OutboxModel::kindText(int kind) {
    static const QStringList kinds{
        u"Routine"_s,         u"Verbindungsmeldung"_s,       u"Zustandsänderung"_s,
        u"Ereignismeldung"_s, u"Erzeuge Zustandsänderung"_s, u"Erzeuge Ereignismeldung"_s};
    return kinds.value(kind);
}

// A column without a value becomes 0 or an empty text, which the rest of the model reads as not
// set. A missing command becomes -1 and, like an unknown one, leaves the kind as Entry sets it up.
OutboxModel::Entry OutboxModel::entryOf(const OutboxRow& row) {
    Entry e;
    e.trid = row.TRID.value_or(0);
    // The kind as the composition wrote it: the command, and for command 0 whether a status is set.
    switch (row.Command.value_or(-1)) {
    case 6:
        e.kind = int(MessageKind::Routine);
        break;
    case 2:
    case 3:
        e.kind = int(MessageKind::Connection);
        break;
    case 0:
        e.kind = int(row.Status ? MessageKind::State : MessageKind::Event);
        break;
    case 20:
        e.kind = int(MessageKind::MakeState);
        break;
    case 30:
        e.kind = int(MessageKind::MakeEvent);
        break;
    default:
        break;
    }
    e.id = row.Custom.value_or(QString());
    e.event = row.Event.value_or(QString());
    e.composed = row.Created.value_or(0);
    e.sent = row.SentoNSL.value_or(0);
    e.receipt = row.AnkunftNSL.value_or(0);
    e.ack = row.QuitbyNSL.value_or(0);
    e.quittime = row.QuitSentNSL.value_or(0);
    return e;
}

// The slots only queue, so storing or sending a row does not wait for a read or a repaint here.
// Receipts and acknowledgements that found no row are dropped, as there is no entry to change.
OutboxModel::OutboxModel(LinkEngine& engine, QObject* parent) : QAbstractTableModel(parent), engine_(engine) {
    // Single shot: runBatch() starts it again itself while work is left, so an idle model has no
    // timer running.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &OutboxModel::runBatch);
    connect(&engine, &LinkEngine::rowStored, this, [this](qint32 trid) { enqueue(EventKind::Stored, trid); });
    connect(&engine, &LinkEngine::rowSent, this,
            [this](qint32 trid, TDateTime sentAt) { enqueue(EventKind::Sent, trid, sentAt); });
    connect(&engine, &LinkEngine::receiptHandled, this,
            [this](qint32 trid, bool found, TDateTime receivedAt) {
                if (found)
                    enqueue(EventKind::Receipt, trid, receivedAt);
            });
    connect(&engine, &LinkEngine::acknowledgementHandled, this,
            [this](qint32 trid, TDateTime quittime, bool found, TDateTime acknowledgedAt) {
                if (found)
                    enqueue(EventKind::Ack, trid, acknowledgedAt, quittime);
            });
}

OutboxModel::~OutboxModel() = default;

// Without an open outbox there is nothing to fill, and events are then applied as they come.
// Otherwise they stay in pending_ until the last slice is read.
void OutboxModel::startFill() {
    Outbox* outbox = engine_.outbox();
    filling_ = outbox && outbox->isOpen();
    if (filling_)
        schedule(0);
}

// The order of arrival matters: a sent, receipt or acknowledgement event is dropped if its row has
// not come in by then.
void OutboxModel::enqueue(EventKind kind, qint32 trid, TDateTime at, TDateTime quittime) {
    pending_.push_back({kind, trid, at, quittime});
    schedule(kBatchIntervalMs);
}

// A running timer keeps its deadline. Restarting it would let a steady stream of events push the
// batch back again and again.
void OutboxModel::schedule(int delayMs) {
    if (!timer_.isActive())
        timer_.start(delayMs);
}

// One turn of work: a slice or more of the fill, or queued events, within a time budget. What is
// left goes to a later turn, so that the event loop can handle input and painting in between.
void OutboxModel::runBatch() {
    qint64 budgetUs = kBudgetUs;
    // A recent time in paintedAt_ puts the batch off by one turn. It is cleared once used, so the
    // same paint counts only once, but a newer one can put the batch off again.
    if (paintedAt_.isValid() && paintedAt_.elapsed() < kBatchIntervalMs) {
        const qint64 sincePaintNs = paintedAt_.nsecsElapsed();
        paintedAt_.invalidate();
        if (!waitingSince_.isValid())
            waitingSince_.start();
        // Limits the putting off: once the batch has waited kBatchIntervalMs in all, it goes ahead
        // even right after a paint.
        if (waitingSince_.elapsed() < kBatchIntervalMs) {
            timer_.start(0); // a timer started now fires in the next turn, not in this one
            return;
        }
        // A paint in this same turn has used part of the time already, so it is taken off, down to
        // a quarter at least. With a budget of 4000 us, a paint of 1.5 ms leaves 2500 and one of
        // 3.5 ms leaves 1000.
        if (sincePaintNs < kSameTurnNs)
            budgetUs = std::max<qint64>(kBudgetUs - paintNs_ / 1000, kBudgetUs / 4);
    }
    waitingSince_.invalidate();
    bool done;
    if (filling_) {
        // At least one slice per turn; another only when its reads fit in the budget.
        const qint64 sliceReads = (kSliceRows + kReadRows - 1) / kReadRows;
        QElapsedTimer clock;
        clock.start();
        // The reads of a slice are rounded up for the estimate: 250 rows at 100 a read would count
        // as three.
        do {
            fillSlice();
        } while (filling_ && clock.nsecsElapsed() + sliceReads * readEstimateNs() < budgetUs * 1000);
        done = false; // the events wait for a turn of their own
    } else {
        done = applyPending(budgetUs);
    }
    if (!done || filling_ || !pending_.empty())
        timer_.start(0); // the rest after the loop has had its turn
}

// Brings the model up to date before it returns, with no budget. The fill has to end first, since
// applyPending() takes no events while it runs.
void OutboxModel::flush() {
    timer_.stop();
    while (filling_)
        fillSlice();
    applyPending(-1);
}

// Looks up the index of an entry, -1 when unknown. The upper bits of the trid choose a page and
// the lower ones the place in it: with 12 page bits, 5000 is place 904 of page 1. Negative trids
// and those from kPagedLimit up are kept in others_ instead.
int OutboxModel::TridIndex::value(qint32 trid) const {
    if (trid < 0 || trid >= kPagedLimit)
        return others_.value(trid, -1);
    const auto page = std::size_t(trid >> kPageBits);
    if (page >= pages_.size() || !pages_[page])
        return -1;
    return pages_[page][std::size_t(trid & ((1 << kPageBits) - 1))];
}

void OutboxModel::TridIndex::insert(qint32 trid, int index) {
    if (trid < 0 || trid >= kPagedLimit) {
        others_.insert(trid, index);
        return;
    }
    const auto page = std::size_t(trid >> kPageBits);
    // Growing adds only empty page pointers; a page gets its memory with its first trid, so gaps
    // between trids cost little.
    if (page >= pages_.size())
        pages_.resize(page + 1);
    if (!pages_[page]) {
        pages_[page] = std::make_unique<int[]>(std::size_t(1) << kPageBits);
        // Filled with -1, because 0 is the index of the first entry and would make unused places
        // look taken.
        std::fill_n(pages_[page].get(), std::size_t(1) << kPageBits, -1);
    }
    pages_[page][std::size_t(trid & ((1 << kPageBits) - 1))] = index;
}

void OutboxModel::EntryChunks::push_back(Entry&& entry) {
    const std::size_t chunk = size_ >> kChunkBits;
    // The last chunk is full, or there is none yet. A new one reserves its whole room at once, so
    // that adding entries does not move the earlier ones.
    if (chunk == chunks_.size()) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunkMask + 1);
    }
    chunks_[chunk].push_back(std::move(entry));
    ++size_;
}

// Finds shown and staged entries alike: with 100 in entries_, index 103 is staged_[3]. The pointer
// holds only until the next entry is staged or the staged ones move over.
OutboxModel::Entry* OutboxModel::entryByTrid(qint32 trid) {
    const int index = byTrid_.value(trid);
    if (index < 0)
        return nullptr;
    const auto committed = int(entries_.size());
    return index < committed ? &entries_[std::size_t(index)] : &staged_[std::size_t(index - committed)];
}

void OutboxModel::stage(Entry entry) {
    // The index is taken before the entry is added, so it is the place the entry is about to get.
    // If the trid is known already, the index stays with the first entry, and later events change
    // that one.
    if (!byTrid_.contains(entry.trid))
        byTrid_.insert(entry.trid, int(entries_.size() + staged_.size()));
    staged_.push_back(std::move(entry));
}

// Stages up to kReadRows rows and returns their number, or -1 if the read failed. The mean cost
// moves by an eighth of the difference: from 800 us, a full read of 1600 gives 900, while one of
// 8000 counts as 3200 and gives 1100.
int OutboxModel::readNewRows() {
    QElapsedTimer clock;
    clock.start();
    std::vector<OutboxRow> rows;
    Outbox* outbox = engine_.outbox();
    const bool read =
        outbox && outbox->isOpen() &&
        guarded([&] { rows = outbox->rowsAfter(readAfter_, kReadRows); },
                [](const QString& message) { qWarning("outbox view: %s", qPrintable(message)); });
    if (!read)
        return -1;
    for (const OutboxRow& row : rows)
        stage(entryOf(row));
    // The next read goes on from here, which relies on the rows coming in rising order of their
    // rowid.
    if (!rows.empty())
        readAfter_ = rows.back().rowid;
    // A full read is the one to expect; one held up by the machine counts at most four times
    // the mean, so that a single outlier does not stop the batches short for long.
    if (rows.size() == std::size_t(kReadRows))
        readCostNs_ += (std::min(clock.nsecsElapsed(), 4 * readCostNs_) - readCostNs_) / 8;
    return int(rows.size());
}

// Reads one slice and shows it at once, so the table grows while the fill goes on. Returns true
// when the fill is over.
bool OutboxModel::fillSlice() {
    for (int read = 0; read < kSliceRows;) {
        const int rows = readNewRows();
        // Fewer rows than asked for means the end of the table. The -1 of a failed read ends the
        // fill as well, or flush() would loop forever on an outbox it cannot read.
        if (rows < kReadRows) {
            filling_ = false;
            break;
        }
        read += rows;
    }
    // The batch below takes only what was staged.
    applyPending(0);
    return !filling_;
}

// Applies queued events, then tells the views. A negative budget means no limit, 0 takes no event
// and only shows what is staged, and a positive one is in microseconds. Returns true when no event
// is left.
bool OutboxModel::applyPending(qint64 budgetUs) {
    QElapsedTimer clock;
    clock.start();
    Outbox* outbox = engine_.outbox();
    auto readRow = [&](qint32 trid) {
        std::optional<OutboxRow> row;
        if (outbox && outbox->isOpen())
            guarded([&] { row = outbox->rowByTrid(trid); },
                    [](const QString& message) { qWarning("outbox view: %s", qPrintable(message)); });
        return row;
    };

    // A read of the outbox takes far longer than anything else here: before an event that
    // needs one, the budget must cover the read's expected cost too. The first event of a
    // batch always goes, so that a batch never ends without progress.
    bool first = true;
    // During the fill, an event may be about a row not read yet and would be lost, so the queue is
    // left alone.
    while (!pending_.empty() && !filling_) {
        if (budgetUs >= 0) {
            const Event& next = pending_.front();
            // Only a stored event with an unknown trid needs a read. When its read brings in the
            // rows of the next events too, those cost nothing extra.
            const qint64 ahead =
                next.kind == EventKind::Stored && !byTrid_.contains(next.trid) ? readEstimateNs() : 0;
            if (budgetUs == 0 || (!first && clock.nsecsElapsed() + ahead >= budgetUs * 1000))
                break;
        }
        first = false;
        // A copy, since pop_front() destroys the queued event.
        const Event ev = pending_.front();
        pending_.pop_front();

        if (ev.kind == EventKind::Stored) {
            if (byTrid_.contains(ev.trid))
                continue; // already read with the rows before it
            // The rows stored since the last one read come in with one query, this one among
            // them (rows are appended in the order their events come).
            readNewRows();
            if (byTrid_.contains(ev.trid))
                continue;
            // Not after the last row read: the table was emptied and refilled meanwhile.
            const std::optional<OutboxRow> row = readRow(ev.trid);
            // If the row cannot be read, an entry with only its trid takes its place, so that the
            // later events for it still find something to change.
            Entry e = row ? entryOf(*row) : Entry{};
            e.trid = ev.trid;
            // Moves the reading position to the refilled table; from the old, higher rowid the
            // next reads would miss its rows.
            if (row)
                readAfter_ = row->rowid;
            stage(std::move(e));
            continue;
        }

        const int index = byTrid_.value(ev.trid);
        Entry* e = entryByTrid(ev.trid);
        if (!e)
            continue;
        // Asked before the new time is set: only the step from open to acknowledged takes an entry
        // out of open_, not a repeated acknowledgement.
        const bool wasOpen = e->state() != State::Acknowledged;
        // The event carries the times the engine wrote to the row: no read needed.
        if (ev.kind == EventKind::Sent) {
            e->sent = ev.at;
        } else if (ev.kind == EventKind::Receipt) {
            e->receipt = ev.at;
        } else {
            e->ack = ev.at;
            e->quittime = ev.quittime;
        }
        if (index < int(entries_.size())) { // a row already shown; staged rows go in below
            // One range covers all changes, with -1 for none: changes at 5 and 90 are reported as
            // 5 to 90, which repaints some unchanged rows but needs a single signal.
            changedFirst_ = changedFirst_ < 0 ? index : std::min(changedFirst_, index);
            changedLast_ = std::max(changedLast_, index);
            if (wasOpen && e->state() == State::Acknowledged)
                leftOpen_.push_back(index);
        }
    }

    // The batch goes to the views in a few notifications: rows that left "nur offene" (runs of
    // neighbours at once), one range of changed rows, one insertion at the end. The list of open
    // rows is kept also while all rows are shown (then silently, in one pass), so that
    // switching to "nur offene" costs no pass over all rows.
    if (!leftOpen_.empty()) {
        // Sorting makes the row numbers below come out rising, which both ways of removing them
        // rely on.
        std::sort(leftOpen_.begin(), leftOpen_.end());
        std::vector<int> rows;
        rows.reserve(leftOpen_.size());
        for (int index : leftOpen_) {
            // The place of an index in open_ is its row under "nur offene": with open_ 2, 5, 7, 9
            // and 5 and 7 leaving, rows becomes 1, 2.
            const auto it = std::lower_bound(open_.begin(), open_.end(), index);
            const int row = int(it - open_.begin());
            if (it != open_.end() && *it == index && (rows.empty() || rows.back() != row))
                rows.push_back(row);
        }
        if (openOnly_) {
            // From the end backwards, so that a removal does not shift the rows still to go: of 1,
            // 2, 5, row 5 goes first, then 1 to 2 together.
            for (auto end = rows.size(); end > 0;) {
                auto begin = end - 1;
                while (begin > 0 && rows[begin - 1] == rows[begin] - 1)
                    --begin;
                // Qt wants the announcement before the data changes, with the row numbers the
                // views still hold.
                beginRemoveRows({}, rows[begin], rows[end - 1]);
                open_.erase(open_.begin() + rows[begin], open_.begin() + rows[end - 1] + 1);
                endRemoveRows();
                end = begin;
            }
        } else {
            std::size_t next = 0; // the next row to drop
            std::size_t kept = 0;
            // Moves the kept indexes forward in place; kept never gets ahead of i, so nothing
            // unread is overwritten. Dropping rows 1 and 2 from 2, 5, 7, 9 leaves 2, 9.
            for (std::size_t i = 0; i < open_.size(); ++i) {
                if (next < rows.size() && std::size_t(rows[next]) == i)
                    ++next;
                else
                    open_[kept++] = open_[i];
            }
            open_.resize(kept);
        }
        leftOpen_.clear();
    }
    if (changedFirst_ >= 0) {
        int first = changedFirst_;
        int last = changedLast_;
        // Turns entry indexes into rows of open_, after the removals so that they match what the
        // views hold. If no open entry lies in the range, last ends up below first and no signal
        // goes out: open_ 2, 9 with changes 5 to 7 gives first 1, last 0.
        if (openOnly_) {
            first = int(std::lower_bound(open_.begin(), open_.end(), changedFirst_) - open_.begin());
            last = int(std::upper_bound(open_.begin(), open_.end(), changedLast_) - open_.begin()) - 1;
        }
        if (first <= last)
            emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
        changedFirst_ = changedLast_ = -1;
    }
    if (!staged_.empty()) {
        const auto base = int(entries_.size());
        std::vector<int> open;
        for (std::size_t i = 0; i < staged_.size(); ++i) {
            // Asked after the events were applied, so an entry acknowledged while still staged
            // does not enter open_.
            if (staged_[i].state() != State::Acknowledged)
                open.push_back(base + int(i));
        }
        // Here the row count follows open_, so entries_ may grow unannounced; only the open
        // entries are reported as new rows.
        if (openOnly_) {
            for (Entry& e : staged_)
                entries_.push_back(std::move(e));
            if (!open.empty()) {
                beginInsertRows({}, int(open_.size()), int(open_.size() + open.size()) - 1);
                open_.insert(open_.end(), open.begin(), open.end());
                endInsertRows();
            }
        } else {
            // entries_ is what the views count here, so it must grow between the begin and end
            // calls. The last row is inclusive: 3 new entries after 100 are rows 100 to 102.
            beginInsertRows({}, base, base + int(staged_.size()) - 1);
            for (Entry& e : staged_)
                entries_.push_back(std::move(e));
            open_.insert(open_.end(), open.begin(), open.end());
            endInsertRows();
        }
        // Must be empty before the next stage(), which counts staged_ on top of entries_ to number
        // its entry.
        staged_.clear();
    }
    return pending_.empty();
}

void OutboxModel::setOpenOnly(bool on) {
    if (on == openOnly_)
        return;
    // A reset, because nearly any row number may now mean another entry. Views lose their
    // selection with it, so a call that changes nothing returns before this.
    beginResetModel();
    openOnly_ = on;
    endResetModel();
}

// Does not check the row: callers must stay below rowCount().
const OutboxModel::Entry& OutboxModel::entryAt(int row) const {
    return entries_[std::size_t(openOnly_ ? open_[std::size_t(row)] : row)];
}

int OutboxModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and the cells of a flat table have no children.
    if (parent.isValid())
        return 0;
    return int(openOnly_ ? open_.size() : entries_.size());
}

int OutboxModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant OutboxModel::data(const QModelIndex& index, int role) const {
    // A view may ask with an index from before a removal, and entryAt() would then read past the
    // end.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Entry& e = entryAt(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case ColTrid:
            return e.trid;
        case ColKind:
            return kindText(e.kind);
        case ColId:
            return e.id;
        case ColEvent:
            return e.event;
        case ColComposed:
            return timeText(e.composed, TimeForm::Shown);
        case ColSent:
            return timeText(e.sent, TimeForm::Shown);
        case ColReceipt:
            return timeText(e.receipt, TimeForm::Shown);
        case ColAck:
            return timeText(e.ack, TimeForm::Shown);
        case ColReceiptLatency:
            return latencyText(e.receiptLatencyMs());
        case ColAckLatency:
            return latencyText(e.ackLatencyMs());
        case ColQuittime:
            return timeText(e.quittime, TimeForm::Shown);
        case ColState:
            return stateText(e.state());
        default:
            return {};
        }
    }
    if (role == Qt::BackgroundRole && index.column() == ColState) {
        switch (e.state()) {
        case State::Waiting:
            return QBrush(QColor(0xe4, 0xe4, 0xe4));
        case State::Sent:
            return QBrush(QColor(0xff, 0xf0, 0xb3));
        case State::Received:
            return QBrush(QColor(0xcc, 0xe0, 0xff));
        case State::Acknowledged:
            return QBrush(QColor(0xc8, 0xf0, 0xc8));
        }
    }
    if (role == Qt::TextAlignmentRole) {
        const int c = index.column();
        if (c == ColTrid || c == ColReceiptLatency || c == ColAckLatency)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

QVariant OutboxModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // In the order of the Col values, since the section number picks the text.
    static const QStringList headers{u"TransportID"_s,
                                     u"Meldungsart"_s,
                                     u"ID-Nummer"_s,
                                     u"Ereignis"_s,
                                     u"Erstellt"_s,
                                     u"Gesendet"_s,
                                     u"Empfangsquittung"_s,
                                     u"Quittung"_s,
                                     u"Latenz Empfang (ms)"_s,
                                     u"Latenz Quittung (ms)"_s,
                                     u"Quittungszeit NSL"_s,
                                     u"Zustand"_s};
    return headers.value(section);
}

// Writes the rows as the table shows them, so only the open ones under "nur offene"; events still
// queued are not in it. Returns false at the first failed write, when part of the text may already
// be out.
bool OutboxModel::writeCsv(QIODevice& out) const {
    QStringList fields;
    for (int c = 0; c < ColumnCount; ++c)
        fields << csvField(headerData(c, Qt::Horizontal).toString());
    QString chunk = fields.join(u',') + u"\r\n"_s;
    const int rows = rowCount();
    for (int r = 0; r < rows; ++r) {
        const Entry& e = entryAt(r);
        // The order must follow the column numbers, by which the header line was built. Fields
        // without csvField() hold only digits, time marks or fixed words, which need no quoting.
        fields = {QString::number(e.trid),
                  csvField(kindText(e.kind)),
                  csvField(e.id),
                  csvField(e.event),
                  timeText(e.composed, TimeForm::Iso),
                  timeText(e.sent, TimeForm::Iso),
                  timeText(e.receipt, TimeForm::Iso),
                  timeText(e.ack, TimeForm::Iso),
                  latencyText(e.receiptLatencyMs()),
                  latencyText(e.ackLatencyMs()),
                  timeText(e.quittime, TimeForm::Iso),
                  stateText(e.state())};
        chunk += fields.join(u',') + u"\r\n"_s;
        // Written in pieces of about 65536 characters, so a long table is neither held whole in
        // memory nor written line by line. The last row sends the rest.
        if (chunk.size() >= 1 << 16 || r == rows - 1) {
            if (out.write(chunk.toUtf8()) < 0)
                return false;
            chunk.clear();
        }
    }
    // Without rows the loop does not run, and the header line is still waiting here.
    if (!chunk.isEmpty() && out.write(chunk.toUtf8()) < 0)
        return false;
    return true;
}

} // namespace veltra
