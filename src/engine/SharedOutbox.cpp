#include "SharedOutbox.h"

#include "Outbox.h"
#include "OutboxFields.h"
#include "OutboxLock.h"
#include "OutboxTable.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace veltra {

const QString SharedOutbox::kTableName = u"loadoutbox"_s;
const QString SharedOutbox::kReceiverColumn = u"Receiver"_s;

namespace {

using outboxfields::forEachField;

constexpr int kBusyTimeoutMs = 250; // as for the outbox file: a reader may hold a lock briefly

QByteArray table() {
    return SharedOutbox::kTableName.toLatin1();
}

// The pieces every outbox table shares, as the bytes these statements are made of.
QByteArray columnList() {
    return outboxtable::columnList().toLatin1();
}

QByteArray unsentCondition() {
    return outboxtable::unsentCondition().toLatin1();
}

QByteArray selectRows() {
    return "SELECT rowid, " + columnList() + " FROM " + table();
}

QByteArray firstByTrid() {
    return "rowid = (SELECT rowid FROM " + table() +
           " WHERE Receiver = ? AND TRID = ? ORDER BY rowid LIMIT 1)";
}

QString nativePath(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

namespace {

// What the store keeps per receiver. The receivers of a run are numbered in a row from some first
// number: those near the first one seen find theirs by index, a look into one vector, where a hash
// table would chase a bucket and a node (cache misses, several times a message over thousands of
// receivers). Numbers far from it go to a table.
template <typename T> class ByReceiver {
public:
    T* find(qint64 receiver) {
        if (const std::size_t i = index(receiver); i < slots_.size())
            return slots_[i].used ? &slots_[i].value : nullptr;
        const auto it = others_.find(receiver);
        return it == others_.end() ? nullptr : &it->second;
    }
    // The receiver's, made empty when it has none yet.
    T& at(qint64 receiver) {
        if (T* value = find(receiver))
            return *value;
        set(receiver, T{});
        return *find(receiver);
    }
    void set(qint64 receiver, T value) {
        if (base_ < 0 && receiver >= 0)
            base_ = receiver;
        if (const std::size_t i = index(receiver); i < kMaxSlots) {
            if (i >= slots_.size())
                slots_.resize(i + 1);
            slots_[i] = {true, std::move(value)};
            return;
        }
        others_.insert_or_assign(receiver, std::move(value));
    }
    void erase(qint64 receiver) {
        if (const std::size_t i = index(receiver); i < slots_.size()) {
            slots_[i] = {};
            return;
        }
        others_.erase(receiver);
    }
    void clear() {
        for (Slot& s : slots_)
            s = {};
        others_.clear();
    }

private:
    static constexpr std::size_t kMaxSlots = 1 << 17;
    struct Slot {
        bool used = false;
        T value;
    };
    // The slot of a receiver, or a number past every slot.
    std::size_t index(qint64 receiver) const {
        return base_ >= 0 && receiver >= base_ ? std::size_t(receiver - base_) : std::size_t(-1);
    }

    qint64 base_ = -1;
    std::vector<Slot> slots_;
    std::unordered_map<qint64, T> others_;
};

// A text as this store's SQLite gives it back. Clean UTF-16 goes in as UTF-8 and comes back as
// it was, but for two noncharacters: SQLite reads U+FFFE and U+FFFF from its UTF-8 as U+FFFD.
bool sameWhenStored(const QString& text) {
    return text.isValidUtf16() && !text.contains(QChar(0xFFFE)) && !text.contains(QChar(0xFFFF));
}

// Other UTF-16 goes in as it is, and SQLite converts it: a byte-order mark at its start is
// dropped (U+FFFE, a mark of the other byte order, swaps the bytes of every unit after it); a
// surrogate is joined with whatever unit follows it into one character of the planes above (the
// conversion does not look at the second unit); a surrogate at the very end becomes U+FFFD.
QString asStored(const QString& text) {
    if (sameWhenStored(text))
        return text;
    if (text.isValidUtf16()) {
        QString out = text;
        return out.replace(QChar(0xFFFE), QChar(0xFFFD)).replace(QChar(0xFFFF), QChar(0xFFFD));
    }
    QString units = text;
    const bool swapped = units.front() == QChar(0xFFFE);
    if (swapped || units.front() == QChar(0xFEFF))
        units.remove(0, 1);
    if (swapped) {
        for (QChar& unit : units)
            unit = QChar(char16_t((unit.unicode() << 8) | (unit.unicode() >> 8)));
    }
    QString out;
    out.reserve(units.size() + 1);
    for (qsizetype i = 0; i < units.size(); ++i) {
        const char32_t unit = units.at(i).unicode();
        if (unit == 0xFFFE || unit == 0xFFFF) {
            out += QChar(0xFFFD);
        } else if (unit < 0xD800 || unit >= 0xE000) {
            out += QChar(unit);
        } else if (i + 1 == units.size()) {
            out += QChar(0xFFFD);
        } else {
            const char32_t next = units.at(++i).unicode();
            const char32_t c = (next & 0x3FF) + ((unit & 0x3F) << 10) + (((unit & 0x3C0) + 0x40) << 10);
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        }
    }
    return out;
}

// A time as SQLite stores it: a NaN is NULL, -0 is 0.
std::optional<TDateTime> asStored(std::optional<TDateTime> time) {
    if (time && std::isnan(*time))
        return std::nullopt;
    if (time && *time == 0)
        return 0.0;
    return time;
}

// The store in memory: per receiver its rows in the order of appending (rowids rise), each with
// the fields that change after the append or find a row (TRID, the stamp and the answers) at
// hand, and the others packed in one buffer per receiver, as the store gives them back.
class MemoryRows {
public:
    void append(qint64 receiver, const OutboxRow& row) { append(receivers_.at(receiver), row, nullptr); }

    // The row the receiver's last restamped one was but for its TRID and creation times: its
    // packed fields are copied from that row's and the times written over theirs, so that only
    // the fields that changed are read. Anything else is packed as usual and becomes the model.
    void appendRestamped(qint64 receiver, const OutboxRow& row) {
        Receiver& r = receivers_.at(receiver);
        Restamp& model = r.restamp;
        const auto times = creationTimes(row);
        const bool timesStored =
            std::all_of(times.begin(), times.end(), [](const auto* t) { return asStored(*t).has_value(); });
        if (model.source != &row || !timesStored || std::size_t(model.at) + model.size > r.packed.size()) {
            model = {};
            append(r, row, &model);
            if (model.timesFound == int(times.size()) && timesStored) {
                model.source = &row;
                model.atHand = r.rows.back();
            } else {
                model = {};
            }
            return;
        }
        Row kept = model.atHand;
        kept.rowid = ++lastRowid_;
        kept.trid = row.TRID;
        kept.at = quint32(r.packed.size());
        r.packed.resize(r.packed.size() + model.size);
        char* record = r.packed.data() + kept.at;
        std::memcpy(record, r.packed.data() + model.at, model.size);
        for (std::size_t i = 0; i < times.size(); ++i) {
            const TDateTime time = *asStored(*times[i]);
            std::memcpy(record + model.timesAt[i], &time, sizeof time);
        }
        keepRow(r, kept);
    }

    std::vector<OutboxRow> unsentAfter(qint64 receiver, qint64 afterRowid) {
        std::vector<OutboxRow> batch;
        Receiver* r = receivers_.find(receiver);
        if (r == nullptr)
            return batch;
        for (std::size_t i = r->firstUnsentAfter(afterRowid);
             i < r->rows.size() && batch.size() < std::size_t(Outbox::kUnsentBatch); ++i) {
            if (!r->rows[i].sent())
                batch.push_back(r->row(i));
        }
        return batch;
    }

    void markSent(qint64 receiver, qint64 rowid, TDateTime sentoNSL) {
        Receiver& r = owner(receiver, rowid);
        r.stamp(r.byRowid(rowid), sentoNSL);
        r.skipSent();
    }

    // All of them or, when one of the rows is not the receiver's, none.
    void markSentAll(qint64 receiver, const std::vector<std::pair<qint64, TDateTime>>& stamps) {
        for (const auto& [rowid, sentoNSL] : stamps)
            owner(receiver, rowid);
        for (const auto& [rowid, sentoNSL] : stamps) {
            Receiver& r = owner(receiver, rowid);
            r.stamp(r.byRowid(rowid), sentoNSL);
            r.skipSent();
        }
    }

    bool setReceipt(qint64 receiver, qint32 trid, TDateTime ankunftNSL) {
        Row* row = firstWith(receiver, trid);
        if (row != nullptr)
            row->ankunft = keep(ankunftNSL);
        return row != nullptr;
    }

    bool setAcknowledgement(qint64 receiver, qint32 trid, TDateTime quitbyNSL, TDateTime quitSentNSL) {
        Row* row = firstWith(receiver, trid);
        if (row != nullptr) {
            row->quitby = keep(quitbyNSL);
            row->quitSent = keep(quitSentNSL);
        }
        return row != nullptr;
    }

    std::optional<OutboxRow> rowByTrid(qint64 receiver, qint32 trid) {
        Receiver* r = receivers_.find(receiver);
        const std::size_t i = r != nullptr ? r->byTrid(trid) : 0;
        return r != nullptr && i < r->rows.size() ? std::optional(r->row(i)) : std::nullopt;
    }

    // A negative limit means no limit, as in SQL.
    std::vector<OutboxRow> rowsAfter(qint64 receiver, qint64 afterRowid, int limit) {
        std::vector<OutboxRow> rows;
        Receiver* r = receivers_.find(receiver);
        if (r == nullptr)
            return rows;
        const std::size_t end =
            limit < 0 ? r->rows.size() : std::min(r->rows.size(), r->after(afterRowid) + std::size_t(limit));
        for (std::size_t i = r->after(afterRowid); i < end; ++i)
            rows.push_back(r->row(i));
        return rows;
    }

    qint64 rowCount(qint64 receiver) {
        const Receiver* r = receivers_.find(receiver);
        return r != nullptr ? qint64(r->rows.size()) : 0;
    }
    qint64 rowCount() const { return total_; }

    void empty(qint64 receiver) {
        if (Receiver* r = receivers_.find(receiver)) {
            total_ -= qint64(r->rows.size());
            *r = {};
        }
    }
    void emptyAll() {
        receivers_.clear();
        total_ = 0;
    }

private:
    // A time kept at hand: NaN for NULL, a value no stored time has.
    static constexpr TDateTime kNoTime = std::numeric_limits<TDateTime>::quiet_NaN();
    static TDateTime keep(const std::optional<TDateTime>& time) { return asStored(time).value_or(kNoTime); }
    static std::optional<TDateTime> given(TDateTime time) {
        return std::isnan(time) ? std::nullopt : std::optional(time);
    }

    struct Row {
        qint64 rowid = 0;
        TDateTime sento = kNoTime;
        TDateTime ankunft = kNoTime;
        TDateTime quitby = kNoTime;
        TDateTime quitSent = kNoTime;
        std::optional<qint32> trid;
        std::optional<qint32> istatus;
        quint32 at = 0; // where its other fields begin in the receiver's packed buffer

        bool sent() const { return !std::isnan(sento) && sento != 0; }
    };

    // The model of a receiver's restamped rows: the row it was packed from, that row's packed
    // fields (`size` bytes at `at`) with the places of its three creation times in them, and
    // the fields kept at hand.
    struct Restamp {
        const OutboxRow* source = nullptr;
        quint32 at = 0;
        quint32 size = 0;
        std::array<quint32, 3> timesAt{}; // in the order of creationTimes()
        int timesFound = 0;
        Row atHand;
    };

    struct Receiver {
        std::vector<Row> rows;
        std::vector<char> packed;
        // Texts of its rows, each kept once as the store gives it back: rows that repeat a text
        // (a load run's receiver sends the same message again and again) pack only its place.
        std::vector<QString> texts;
        std::size_t firstUnsent = 0; // every row before it is sent
        bool tridsRise = true;       // every row has a TRID above the one before: found by halving
        Restamp restamp;

        // The first row after `rowid`.
        std::size_t after(qint64 rowid) const {
            return newestFirst([rowid](const Row& row) { return row.rowid <= rowid; });
        }
        // Where a scan for the unsent rows after `rowid` begins.
        std::size_t firstUnsentAfter(qint64 rowid) const {
            // Every row before the first unsent one is sent: a scan from its start begins there.
            if (firstUnsent >= rows.size() || rows[firstUnsent].rowid > rowid)
                return firstUnsent;
            return after(rowid);
        }
        // The row with `rowid`, or the number of rows.
        std::size_t byRowid(qint64 rowid) const {
            const std::size_t i = newestFirst([rowid](const Row& row) { return row.rowid < rowid; });
            return i < rows.size() && rows[i].rowid == rowid ? i : rows.size();
        }
        // The first row with `trid`, or the number of rows.
        std::size_t byTrid(qint32 trid) const {
            if (tridsRise) {
                const std::size_t i = newestFirst([trid](const Row& row) { return *row.trid < trid; });
                return i < rows.size() && *rows[i].trid == trid ? i : rows.size();
            }
            const auto it = std::find_if(rows.begin(), rows.end(),
                                         [trid](const Row& row) { return row.trid && *row.trid == trid; });
            return std::size_t(it - rows.begin());
        }
        // The first row for which `before` is false (it holds for a leading run of the rows),
        // found among the newest rows first: a receipt, an acknowledgement or a stamp is nearly
        // always for one of the last few, and the older rows are cold in the cache.
        template <typename Before> std::size_t newestFirst(Before before) const {
            constexpr std::size_t kNewest = 4;
            std::size_t i = rows.size();
            const std::size_t stop = i > kNewest ? i - kNewest : 0;
            while (i > stop && !before(rows[i - 1]))
                --i;
            if (i > stop || i == 0)
                return i;
            return std::size_t(std::partition_point(rows.begin(), rows.begin() + std::ptrdiff_t(i), before) -
                               rows.begin());
        }
        void stamp(std::size_t i, TDateTime sentoNSL) {
            rows[i].sento = keep(sentoNSL);
            rows[i].istatus = 7;
        }
        void skipSent() {
            while (firstUnsent < rows.size() && rows[firstUnsent].sent())
                ++firstUnsent;
        }
        // The kept text that shares its characters with `text`, or -1.
        qsizetype sameTextAt(const QString& text) const {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i].constData() == text.constData() && texts[i].size() == text.size())
                    return qsizetype(i);
            }
            return -1;
        }
        // The place of a text among `texts`, -1 when it is not there.
        qsizetype textAt(const QString& text) const {
            if (const qsizetype same = sameTextAt(text); same >= 0)
                return same;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i] == text)
                    return qsizetype(i);
            }
            return -1;
        }
        OutboxRow row(std::size_t i) const {
            const Row& kept = rows[i];
            OutboxRow out = unpack(packed.data() + kept.at, texts);
            out.rowid = kept.rowid;
            out.TRID = kept.trid;
            out.IStatus = kept.istatus;
            out.SentoNSL = given(kept.sento);
            out.AnkunftNSL = given(kept.ankunft);
            out.QuitbyNSL = given(kept.quitby);
            out.QuitSentNSL = given(kept.quitSent);
            return out;
        }
    };

    void append(Receiver& r, const OutboxRow& row, Restamp* model) {
        Row kept;
        kept.rowid = ++lastRowid_;
        kept.trid = row.TRID;
        kept.istatus = row.IStatus;
        kept.sento = keep(row.SentoNSL);
        kept.ankunft = keep(row.AnkunftNSL);
        kept.quitby = keep(row.QuitbyNSL);
        kept.quitSent = keep(row.QuitSentNSL);
        kept.at = quint32(r.packed.size());
        pack(row, r, model);
        if (model != nullptr) {
            model->at = kept.at;
            model->size = quint32(r.packed.size() - kept.at);
        }
        keepRow(r, kept);
    }
    void keepRow(Receiver& r, const Row& kept) {
        if (!kept.trid || (!r.rows.empty() && (!r.rows.back().trid || *r.rows.back().trid >= *kept.trid)))
            r.tridsRise = false;
        r.rows.push_back(kept);
        r.skipSent();
        ++total_;
    }

    // The times a new row gets (stampNewRow), in the model's order.
    static std::array<const std::optional<TDateTime>*, 3> creationTimes(const OutboxRow& row) {
        return {&row.Enstehungszeit, &row.AnkunftAES, &row.Created};
    }

    // Whether a field is kept at hand in Row rather than packed.
    static bool atHand(const OutboxRow& row, const void* field) {
        return field == &row.TRID || field == &row.IStatus || field == &row.SentoNSL ||
               field == &row.AnkunftNSL || field == &row.QuitbyNSL || field == &row.QuitSentNSL;
    }

    // The packed fields: a mask of those set (one bit per field in the table's order), then their
    // values in that order: a time as its 8 bytes, a number as a varint (7 bits a byte, the sign
    // folded into the lowest bit), a text as a varint of its length times 4 (plus 1 when its units
    // are 2 bytes each) and its units, a byte each when they all fit in one; or, for one of the
    // receiver's kept texts, a varint of its place times 4 plus 2.
    static constexpr std::size_t kKeptTexts = 16; // texts kept per receiver
    static void putBytes(std::vector<char>& out, const void* bytes, std::size_t size) {
        const std::size_t at = out.size();
        out.resize(at + size);
        std::memcpy(out.data() + at, bytes, size);
    }
    static void putNumber(std::vector<char>& out, qint64 number) {
        quint64 folded = (quint64(number) << 1) ^ quint64(number >> 63);
        while (folded >= 0x80) {
            out.push_back(char(folded | 0x80));
            folded >>= 7;
        }
        out.push_back(char(folded));
    }
    static qint64 takeNumber(const char*& in) {
        quint64 folded = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = quint8(*in++);
            folded |= quint64(byte & 0x7F) << shift;
            if (byte < 0x80)
                break;
        }
        return qint64(folded >> 1) ^ -qint64(folded & 1);
    }

    // With a model, the places of the creation times in the record go there.
    static void pack(const OutboxRow& row, Receiver& r, Restamp* model) {
        std::vector<char>& out = r.packed;
        const std::size_t maskAt = out.size();
        quint64 mask = 0;
        putBytes(out, &mask, sizeof mask);
        int bit = 0;
        forEachField(row, [&](const char*, const auto& field, int size) {
            using T = typename std::decay_t<decltype(field)>::value_type;
            const quint64 flag = quint64(1) << bit++;
            if (!field || atHand(row, &field))
                return;
            if constexpr (std::is_same_v<T, QString>) {
                // The very text kept before (a load run's receiver repeats its message) and short
                // enough for this field: it is in its stored form already.
                if (const qsizetype same = size <= 0 || field->size() <= size ? r.sameTextAt(*field) : -1;
                    same >= 0) {
                    putNumber(out, same * 4 + 2);
                    mask |= flag;
                    return;
                }
                const QString text = asStored(outboxtable::cutText(*field, size));
                qsizetype kept = r.textAt(text);
                if (kept < 0 && r.texts.size() < kKeptTexts) {
                    kept = qsizetype(r.texts.size());
                    r.texts.push_back(text);
                }
                if (kept >= 0) {
                    putNumber(out, kept * 4 + 2);
                    mask |= flag;
                    return;
                }
                const bool wide =
                    std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0xFF; });
                putNumber(out, text.size() * 4 + (wide ? 1 : 0));
                if (wide) {
                    putBytes(out, text.utf16(), std::size_t(text.size()) * sizeof(char16_t));
                } else {
                    for (const QChar c : text)
                        out.push_back(char(c.unicode()));
                }
            } else if constexpr (std::is_same_v<T, TDateTime>) {
                const std::optional<TDateTime> time = asStored(field);
                if (!time)
                    return;
                if (model != nullptr) {
                    const auto times = creationTimes(row);
                    for (std::size_t i = 0; i < times.size(); ++i) {
                        if (times[i] == &field) {
                            model->timesAt[i] = quint32(out.size() - maskAt);
                            ++model->timesFound;
                        }
                    }
                }
                putBytes(out, &*time, sizeof *time);
            } else {
                putNumber(out, qint64(*field));
            }
            mask |= flag;
        });
        std::memcpy(out.data() + maskAt, &mask, sizeof mask);
    }

    static OutboxRow unpack(const char* in, const std::vector<QString>& texts) {
        OutboxRow row;
        quint64 mask;
        std::memcpy(&mask, in, sizeof mask);
        in += sizeof mask;
        int bit = 0;
        forEachField(row, [&](const char*, auto& field, int) {
            using T = typename std::decay_t<decltype(field)>::value_type;
            if ((mask & (quint64(1) << bit++)) == 0)
                return;
            if constexpr (std::is_same_v<T, QString>) {
                const qint64 length = takeNumber(in);
                const auto size = qsizetype(length / 4);
                if (length % 4 == 2) {
                    field = texts[std::size_t(size)];
                } else if (length % 4 == 0) {
                    field = QString::fromLatin1(in, size);
                    in += size;
                } else {
                    QString text(size, Qt::Uninitialized);
                    std::memcpy(text.data(), in, std::size_t(size) * sizeof(char16_t));
                    field = std::move(text);
                    in += std::size_t(size) * sizeof(char16_t);
                }
            } else if constexpr (std::is_same_v<T, TDateTime>) {
                TDateTime time;
                std::memcpy(&time, in, sizeof time);
                in += sizeof time;
                field = time;
            } else {
                field = T(takeNumber(in));
            }
        });
        return row;
    }

    // The receiver that has the row `rowid`; raises when it has none such.
    Receiver& owner(qint64 receiver, qint64 rowid) {
        Receiver* r = receivers_.find(receiver);
        if (r == nullptr || r->byRowid(rowid) == r->rows.size())
            throw EOutboxError(u"row "_s % QString::number(rowid) % u" of "_s % SharedOutbox::kTableName %
                               u" is gone and cannot be stamped sent"_s);
        return *r;
    }

    Row* firstWith(qint64 receiver, qint32 trid) {
        Receiver* r = receivers_.find(receiver);
        const std::size_t i = r != nullptr ? r->byTrid(trid) : 0;
        return r != nullptr && i < r->rows.size() ? &r->rows[i] : nullptr;
    }

    ByReceiver<Receiver> receivers_;
    qint64 lastRowid_ = 0; // rowids rise across receivers and are never used twice
    qint64 total_ = 0;
};

} // namespace

struct SharedOutbox::Impl {
    bool inMemory = true;
    QString where; // the path as given
    QString name;  // for messages: the file's name, or ":memory:"
    QString lockPath;
    std::unique_ptr<QLockFile> lock;
    sqlite3* db = nullptr;              // of a file
    std::unique_ptr<MemoryRows> memory; // in memory, while open

    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* scan = nullptr;
    sqlite3_stmt* markSent = nullptr;
    sqlite3_stmt* receipt = nullptr;
    sqlite3_stmt* acknowledgement = nullptr;
    sqlite3_stmt* byTrid = nullptr;
    sqlite3_stmt* slice = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* countAll = nullptr;
    sqlite3_stmt* empty = nullptr;
    sqlite3_stmt* begin = nullptr;  // of a batch
    sqlite3_stmt* commit = nullptr; // of a batch

    // Receivers whose unsent rows are all known here, exactly as the store holds them: a scan
    // from their first row read them all, and every later write to them went through here. Only
    // this program writes the store (a file under its lock), so their scans need not
    // ask SQLite, and a row just appended is not read back to be sent. A receiver not in here
    // (after a failure, a rollback, too many unsent rows, a row the store would not give back
    // unchanged) is scanned in the store.
    ByReceiver<std::vector<OutboxRow>> knownUnsent;
    // Text fields of the row being appended, in UTF-8 (the store's encoding), alive until its
    // insert has run.
    std::vector<QByteArray> texts;

    // The receiver's unsent rows, when known.
    std::vector<OutboxRow>* known(qint64 receiver) { return knownUnsent.find(receiver); }
    void forget(qint64 receiver) { knownUnsent.erase(receiver); }
    // A row was stamped sent: it is no longer among its receiver's unsent rows.
    void stamped(qint64 receiver, qint64 rowid) {
        if (std::vector<OutboxRow>* rows = known(receiver)) {
            const auto it = std::find_if(rows->begin(), rows->end(),
                                         [rowid](const OutboxRow& r) { return r.rowid == rowid; });
            if (it != rows->end())
                rows->erase(it);
        }
    }
    // A receipt or an acknowledgement changed the first row with `trid`: when that may be one of
    // the receiver's known unsent rows, they are read from the store again.
    void answered(qint64 receiver, qint32 trid) {
        if (const std::vector<OutboxRow>* rows = known(receiver)) {
            if (std::any_of(rows->begin(), rows->end(),
                            [trid](const OutboxRow& r) { return r.TRID.value_or(0) == trid; }))
                forget(receiver);
        }
    }

    // Batched writes (see SharedOutbox::setBatched).
    bool batched = false;
    bool inBatch = false; // this store opened a transaction that is still open
    int batchWrites = 0;  // writes that went into it
    QString lostBatch;    // the store's message when SQLite dropped a batch; raised at its end
    int lostWrites = 0;
    std::unique_ptr<QObject> loopHook; // commits before the event loop waits
    int commitAfterMs = 0;             // a batch younger than this waits for a later turn
    std::chrono::steady_clock::time_point batchStart;
    std::function<void(const QString&)> onBatchFailure;

    // Before a write: opens the batch's transaction when batched and none is open.
    // `doing` names the work for a failure's message; it is made only then.
    template <typename Doing> void beginWrite(Doing&& doing) {
        if (!batched || inBatch)
            return;
        const int rc = sqlite3_step(begin);
        sqlite3_reset(begin);
        if (rc != SQLITE_DONE)
            fail(doing());
        inBatch = true;
        batchWrites = 0;
        if (commitAfterMs > 0)
            batchStart = std::chrono::steady_clock::now();
    }
    // After a write, whether it succeeded or not: counts it, and notices a transaction that
    // SQLite ended by itself (a failure that rolled back the whole batch).
    void afterWrite(bool ok) {
        if (!inBatch)
            return;
        if (ok)
            ++batchWrites;
        if (sqlite3_get_autocommit(db) == 0)
            return;
        inBatch = false;
        if (batchWrites > 0 && lostBatch.isEmpty()) {
            lostBatch = QString::fromUtf8(sqlite3_errmsg(db)).trimmed();
            lostWrites = batchWrites;
        }
        batchWrites = 0;
        knownUnsent.clear(); // rows that were stamped sent may be unsent again
    }

    QString path() const { return inMemory ? u":memory:"_s : QFileInfo(where).absoluteFilePath(); }

    QString realPath() const { return outboxtable::realFile(path(), name); }

    [[noreturn]] void fail(const QString& doing) const {
        QString text = db != nullptr ? QString::fromUtf8(sqlite3_errmsg(db)).trimmed() : QString();
        if (text.isEmpty())
            text = u"unknown error"_s;
        throw EOutboxError(text % u" ("_s % doing % u')');
    }

    void requireOpen() const {
        if (db == nullptr && !memory)
            throw EOutboxError(u"the outbox "_s % name % u" is not open"_s);
    }

    void exec(const QByteArray& sql, const QString& doing) {
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(doing);
    }
    // The same with the work's name made only on a failure.
    template <typename Doing> void execNamed(const char* sql, Doing&& doing) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(doing());
    }

    sqlite3_stmt* prepare(const QByteArray& sql,
                          const QString& doing = u"preparing a statement on "_s % kTableName) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                               nullptr) != SQLITE_OK)
            fail(doing);
        return st;
    }

    // A value for a statement's parameter: a time (REAL) or a number (INTEGER).
    struct Value {
        Value(double time) : real(time), isReal(true) {}
        Value(qint64 number) : integer(number) {}
        Value(qint32 number) : integer(number) {}
        double real = 0;
        qint64 integer = 0;
        bool isReal = false;
    };

    // Runs a prepared UPDATE or DELETE with `values` bound in order; returns the number of rows
    // changed. `doing` names the work for the failure's message.
    template <typename Doing>
    int update(sqlite3_stmt* st, std::initializer_list<Value> values, Doing&& doing);

    void checkShapeOrCreate();
    void release();
};

namespace {

// Resets a statement when it goes out of use, whatever happened, so that no read stays open.
struct Use {
    sqlite3_stmt* st;
    explicit Use(sqlite3_stmt* s) : st(s) {}
    ~Use() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
};

// `texts` keeps the UTF-8 of the text fields until the statement has run.
template <typename T>
void bindField(sqlite3_stmt* st, int pos, const std::optional<T>& field, int size,
               std::vector<QByteArray>& texts) {
    if (!field) {
        sqlite3_bind_null(st, pos);
    } else if constexpr (std::is_same_v<T, QString>) {
        const QString text = outboxtable::cutText(*field, size);
        if (text.isEmpty()) {
            // A pointer is needed even for an empty text: a null one would store NULL.
            sqlite3_bind_text(st, pos, "", 0, SQLITE_STATIC);
        } else if (text.isValidUtf16()) {
            // In the store's own encoding, converted once here rather than by SQLite.
            texts.push_back(text.toUtf8());
            sqlite3_bind_text(st, pos, texts.back().constData(), int(texts.back().size()), SQLITE_STATIC);
        } else {
            // A stray surrogate is stored as SQLite converts it, as always.
            sqlite3_bind_text16(st, pos, text.utf16(), int(text.size() * 2), SQLITE_TRANSIENT);
        }
    } else if constexpr (std::is_same_v<T, TDateTime>) {
        sqlite3_bind_double(st, pos, *field);
    } else if constexpr (std::is_same_v<T, bool>) {
        sqlite3_bind_int(st, pos, *field ? 1 : 0);
    } else {
        sqlite3_bind_int64(st, pos, *field);
    }
}

template <typename T> void readField(sqlite3_stmt* st, int pos, std::optional<T>& field) {
    if (sqlite3_column_type(st, pos) == SQLITE_NULL) {
        field.reset();
    } else if constexpr (std::is_same_v<T, QString>) {
        const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(st, pos));
        field = QString::fromUtf16(text, sqlite3_column_bytes16(st, pos) / 2);
    } else if constexpr (std::is_same_v<T, TDateTime>) {
        field = sqlite3_column_double(st, pos);
    } else if constexpr (std::is_same_v<T, bool>) {
        field = sqlite3_column_int64(st, pos) != 0;
    } else {
        field = static_cast<T>(sqlite3_column_int64(st, pos));
    }
}

// Whether the store gives a field back as it was given: a NaN comes back NULL, -0 as 0, and a
// text with a stray surrogate or a noncharacter U+FFFE or U+FFFF altered.
template <typename T> bool readsBackSame(const std::optional<T>& field) {
    if (!field)
        return true;
    if constexpr (std::is_same_v<T, QString>)
        return sameWhenStored(*field);
    else if constexpr (std::is_floating_point_v<T>)
        return !std::isnan(*field) && !(*field == 0 && std::signbit(*field));
    else
        return true;
}

OutboxRow readRow(sqlite3_stmt* st) {
    OutboxRow row;
    row.rowid = sqlite3_column_int64(st, 0);
    int pos = 1;
    forEachField(row, [&](const char*, auto& field, int) { readField(st, pos++, field); });
    return row;
}

} // namespace

template <typename Doing>
int SharedOutbox::Impl::update(sqlite3_stmt* st, std::initializer_list<Value> values, Doing&& doing) {
    if (batched && !inBatch)
        beginWrite(doing);
    Use use(st);
    int pos = 0;
    for (const Value& v : values) {
        if (v.isReal)
            sqlite3_bind_double(st, ++pos, v.real);
        else
            sqlite3_bind_int64(st, ++pos, v.integer);
    }
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    if (!ok) {
        const QString text = doing();
        // The message first: ending the statement may replace it.
        const QString message = QString::fromUtf8(sqlite3_errmsg(db)).trimmed();
        sqlite3_reset(st);
        afterWrite(false);
        throw EOutboxError((message.isEmpty() ? u"unknown error"_s : message) % u" ("_s % text % u')');
    }
    afterWrite(true);
    return sqlite3_changes(db);
}

// A file that holds anything besides the table loadoutbox, its indexes and SQLite's own tables
// is somebody else's database (the window's outbox among them) and is refused before anything
// is written; a table loadoutbox of another shape is reported, never altered.
void SharedOutbox::Impl::checkShapeOrCreate() {
    sqlite3_stmt* all = prepare("SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid",
                                u"reading the outbox "_s % name);
    QStringList foreign;
    int objects = 0;
    bool haveTable = false;
    int rc;
    while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
        const QString type = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(all, 0)));
        const QString object = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(all, 1)));
        const QString owner = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(all, 2)));
        if (object.startsWith(u"sqlite_"_s, Qt::CaseInsensitive))
            continue;
        if (object.compare(kTableName, Qt::CaseInsensitive) == 0 && type == u"table"_s) {
            haveTable = true;
            continue;
        }
        if (object.compare(kTableName, Qt::CaseInsensitive) != 0 &&
            owner.compare(kTableName, Qt::CaseInsensitive) == 0)
            continue;
        if (++objects <= 3)
            foreign << type % u" \""_s % object % u'"';
    }
    sqlite3_finalize(all);
    if (rc != SQLITE_DONE)
        fail(u"reading the outbox "_s % name);
    if (objects > 0) {
        if (objects > 3)
            foreign << u"and "_s % QString::number(objects - 3) % u" more"_s;
        throw EOutboxError(u"the file "_s % nativePath(path()) %
                           u" is not an outbox of a load run: it holds "_s % foreign.join(u", "_s) %
                           u"; it is left unchanged"_s);
    }
    if (!haveTable) {
        QByteArrayList defs{kReceiverColumn.toLatin1() + " INTEGER NOT NULL"};
        for (const outboxtable::Column& c : outboxtable::columns())
            defs << (c.name % u' ' % c.type).toLatin1();
        // Small pages: a commit writes the pages it changed (the row's and two indexes'), and a
        // row is about a hundred bytes. Only a hint, taken by a new file.
        exec("PRAGMA page_size=1024", u"setting the page size of "_s % name);
        exec("CREATE TABLE " + table() + " (" + defs.join(", ") + ')', u"creating the table "_s % kTableName);
        return;
    }

    const QString prefix = u"the table "_s % kTableName % u" in "_s % name % u" has another shape: "_s;
    const QString suffix = u"; it is left unchanged"_s;
    std::vector<outboxtable::Column> want{{kReceiverColumn, u"INTEGER"_s}};
    want.insert(want.end(), outboxtable::columns().begin(), outboxtable::columns().end());
    sqlite3_stmt* info =
        prepare("PRAGMA table_info(" + table() + ')', u"reading the columns of "_s % kTableName);
    std::size_t i = 0;
    QString wrong;
    while ((rc = sqlite3_step(info)) == SQLITE_ROW && wrong.isEmpty()) {
        const QString column = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
        const QString declared =
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 2)));
        if (i >= want.size())
            wrong = u"it has more than "_s % QString::number(want.size()) % u" columns"_s;
        else if (column != want[i].name || declared.compare(want[i].type, Qt::CaseInsensitive) != 0)
            wrong = u"column "_s % QString::number(i + 1) % u" is \""_s % column % u"\" "_s % declared %
                    u", expected \""_s % want[i].name % u"\" "_s % want[i].type;
        ++i;
    }
    sqlite3_finalize(info);
    if (wrong.isEmpty() && rc != SQLITE_DONE)
        fail(u"reading the columns of "_s % kTableName);
    if (wrong.isEmpty() && i != want.size())
        wrong = u"it has "_s % QString::number(i) % u" columns, expected "_s % QString::number(want.size());
    if (!wrong.isEmpty())
        throw EOutboxError(prefix % wrong % suffix);
}

void SharedOutbox::Impl::release() {
    memory.reset();
    knownUnsent.clear();
    // A batch left open is committed as far as the store still can: closing would roll it back.
    if (inBatch && db != nullptr)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    inBatch = false;
    batchWrites = 0;
    lostBatch.clear();
    lostWrites = 0;
    for (sqlite3_stmt** st : {&insert, &scan, &markSent, &receipt, &acknowledgement, &byTrid, &slice, &count,
                              &countAll, &empty, &begin, &commit}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    if (db != nullptr) {
        sqlite3_close(db);
        db = nullptr;
    }
    if (lock) {
        lock->unlock();
        lock.reset();
    }
    lockPath.clear();
}

SharedOutbox::SharedOutbox(InMemory) : d(std::make_unique<Impl>()) {
    d->name = u":memory:"_s;
}

SharedOutbox::SharedOutbox(InFile file) : d(std::make_unique<Impl>()) {
    d->inMemory = false;
    d->where = file.path;
    d->name = QFileInfo(file.path).fileName();
}

SharedOutbox::~SharedOutbox() {
    d->release();
}

bool SharedOutbox::leaveOutMemoryStatistics() {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

bool SharedOutbox::isOpen() const {
    return d->db != nullptr || d->memory;
}

QString SharedOutbox::filePath() const {
    return d->path();
}

QString SharedOutbox::lockFilePath() const {
    return d->lockPath;
}

QByteArray SharedOutbox::scanUnsentSql() {
    return selectRows() + " WHERE Receiver = ? AND " + unsentCondition() +
           " AND rowid > ? ORDER BY rowid LIMIT " + QByteArray::number(Outbox::kUnsentBatch);
}

QByteArray SharedOutbox::receiptSql() {
    return "UPDATE " + table() + " SET AnkunftNSL = ? WHERE " + firstByTrid();
}

QByteArray SharedOutbox::rowsAfterSql() {
    return selectRows() + " WHERE Receiver = ? AND rowid > ? ORDER BY rowid LIMIT ?";
}

QByteArray SharedOutbox::markSentSql() {
    return "UPDATE " + table() + " SET SentoNSL = ?, IStatus = 7 WHERE rowid = ? AND Receiver = ?";
}

void SharedOutbox::open() {
    if (isOpen())
        return;
    if (d->inMemory) {
        d->memory = std::make_unique<MemoryRows>();
        return;
    }
    const QString file = d->realPath();
    d->lockPath = file % u".lock"_s;
    try {
        d->lock = takeOutboxLock(d->lockPath, d->name);
    } catch (...) {
        d->lockPath.clear();
        throw;
    }
    try {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(file.toUtf8().constData(), &d->db, flags, nullptr) != SQLITE_OK)
            d->fail(u"opening the outbox "_s % nativePath(file));
        sqlite3_busy_timeout(d->db, kBusyTimeoutMs);
        d->checkShapeOrCreate();
        {
            sqlite3_stmt* mode = d->prepare("PRAGMA journal_mode=WAL");
            const bool ok = sqlite3_step(mode) == SQLITE_ROW;
            const QByteArray journal =
                ok ? QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) : QByteArray();
            sqlite3_finalize(mode);
            if (!ok)
                d->fail(u"switching the outbox "_s % d->name % u" to write-ahead logging"_s);
            if (journal.compare("wal", Qt::CaseInsensitive) != 0)
                throw EOutboxError(
                    u"the outbox "_s % d->name % u" cannot use write-ahead logging (journal mode \""_s %
                    QString::fromUtf8(journal) % u"\"); is the file or its folder read-only?"_s);
            // A load run commits thousands of times a second from the loop that drives every
            // link; the checkpoints' waits for the disk would hold up every receiver at once. The
            // file survives the program's end, however it ends; a crash of the machine itself may
            // lose the last rows.
            d->exec("PRAGMA synchronous=OFF", u"setting the outbox's synchronous mode"_s);
        }
        d->exec("CREATE INDEX IF NOT EXISTS loadoutbox_trid ON " + table() + "(Receiver, TRID)",
                u"creating the index on TRID"_s);
        d->exec("CREATE INDEX IF NOT EXISTS loadoutbox_unsent ON " + table() + "(Receiver) WHERE " +
                    unsentCondition(),
                u"creating the index on unsent rows"_s);

        QByteArray marks = "?";
        for (int i = 0; i < outboxfields::kFieldCount; ++i)
            marks += ", ?";
        d->insert =
            d->prepare("INSERT INTO " + table() + " (Receiver, " + columnList() + ") VALUES (" + marks + ')');
        d->scan = d->prepare(scanUnsentSql());
        d->markSent = d->prepare(markSentSql());
        d->receipt = d->prepare(receiptSql());
        d->acknowledgement =
            d->prepare("UPDATE " + table() + " SET QuitbyNSL = ?, QuitSentNSL = ? WHERE " + firstByTrid());
        d->byTrid = d->prepare(selectRows() + " WHERE Receiver = ? AND TRID = ? ORDER BY rowid LIMIT 1");
        d->slice = d->prepare(rowsAfterSql());
        d->count = d->prepare("SELECT count(*) FROM " + table() + " WHERE Receiver = ?");
        d->countAll = d->prepare("SELECT count(*) FROM " + table());
        d->empty = d->prepare("DELETE FROM " + table() + " WHERE Receiver = ?");
        d->begin = d->prepare("BEGIN");
        d->commit = d->prepare("COMMIT");
    } catch (...) {
        d->release();
        throw;
    }
}

void SharedOutbox::close() {
    if (!isOpen())
        return;
    try {
        commitBatch();
    } catch (...) {
        d->release();
        throw;
    }
    d->release();
}

void SharedOutbox::setBatched(bool on, std::function<void(const QString&)> onFailure, int commitAfterMs) {
    d->loopHook.reset();
    if (d->inMemory) {
        d->batched = on;
        return;
    }
    d->onBatchFailure = std::move(onFailure);
    d->commitAfterMs = on ? std::max(commitAfterMs, 0) : 0;
    if (!on && d->batched && d->db != nullptr) {
        d->batched = false;
        commitBatch();
    }
    d->batched = on;
    if (!on)
        return;
    // Before the loop waits: the turn's writes are committed.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr)
        return;
    d->loopHook = std::make_unique<QObject>();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, d->loopHook.get(), [this] {
        if (!d->inBatch && d->lostBatch.isEmpty())
            return;
        if (d->commitAfterMs > 0 && d->lostBatch.isEmpty() &&
            std::chrono::steady_clock::now() - d->batchStart < std::chrono::milliseconds(d->commitAfterMs))
            return;
        try {
            commitBatch();
        } catch (const EOutboxError& e) {
            if (d->onBatchFailure)
                d->onBatchFailure(e.message());
        }
    });
}

bool SharedOutbox::isBatched() const {
    return d->batched;
}

void SharedOutbox::commitBatch() {
    if (d->inBatch) {
        const bool committed = sqlite3_step(d->commit) == SQLITE_DONE;
        const QString message = committed ? QString() : QString::fromUtf8(sqlite3_errmsg(d->db)).trimmed();
        sqlite3_reset(d->commit);
        if (!committed) {
            const int writes = d->batchWrites;
            // Still open (the store was busy): its writes wait for the next commit. Ended: lost.
            if (sqlite3_get_autocommit(d->db) != 0) {
                d->inBatch = false;
                d->batchWrites = 0;
                d->knownUnsent.clear();
                throw EOutboxError(message % u" (committing "_s % QString::number(writes) % u" writes to "_s %
                                   kTableName % u"; they are lost)"_s);
            }
            throw EOutboxError(message % u" (committing "_s % QString::number(writes) % u" writes to "_s %
                               kTableName % u"; they wait for the next commit)"_s);
        }
        d->inBatch = false;
        d->batchWrites = 0;
    }
    if (!d->lostBatch.isEmpty()) {
        const QString message = d->lostBatch;
        const int writes = d->lostWrites;
        d->lostBatch.clear();
        d->lostWrites = 0;
        throw EOutboxError(message % u" (the store rolled back "_s % QString::number(writes) %
                           u" writes to "_s % kTableName % u" that had not been committed; they are lost)"_s);
    }
}

void SharedOutbox::emptyAll() {
    d->requireOpen();
    if (d->memory)
        return d->memory->emptyAll();
    d->knownUnsent.clear();
    d->beginWrite([&]() -> QString { return u"emptying the outbox "_s % d->name; });
    const QByteArray sql = "DELETE FROM " + table();
    const bool ok = sqlite3_exec(d->db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(d->db)).trimmed();
        d->afterWrite(false);
        throw EOutboxError(message % u" (emptying the outbox "_s % d->name % u')');
    }
    d->afterWrite(true);
}

qint64 SharedOutbox::rowCount() const {
    d->requireOpen();
    if (d->memory)
        return d->memory->rowCount();
    Use use(d->countAll);
    if (sqlite3_step(d->countAll) != SQLITE_ROW)
        d->fail(u"counting the rows of "_s % kTableName);
    return sqlite3_column_int64(d->countAll, 0);
}

void SharedOutbox::empty(qint64 receiver) {
    d->requireOpen();
    if (d->memory)
        return d->memory->empty(receiver);
    d->forget(receiver);
    d->update(d->empty, {receiver},
              [&]() -> QString { return u"emptying the outbox of receiver "_s % QString::number(receiver); });
}

void SharedOutbox::appendRestamped(qint64 receiver, const OutboxRow& row) {
    d->requireOpen();
    if (d->memory)
        return d->memory->appendRestamped(receiver, row);
    append(receiver, row);
}

void SharedOutbox::append(qint64 receiver, const OutboxRow& row) {
    d->requireOpen();
    if (d->memory)
        return d->memory->append(receiver, row);
    d->beginWrite([]() -> QString { return u"appending a row to "_s % kTableName; });
    sqlite3_stmt* st = d->insert;
    Use use(st);
    // The row as the store will hold it (texts cut to their sizes), kept with the receiver's
    // known unsent rows; a receiver with a batch of them already is scanned in the store again.
    // (A row appended already stamped sent is none of them; a NaN stamp would be stored NULL.)
    const bool unsent = !row.SentoNSL || *row.SentoNSL == 0 || std::isnan(*row.SentoNSL);
    const std::vector<OutboxRow>* known = unsent ? d->known(receiver) : nullptr;
    const bool keep = known != nullptr && known->size() + 1 < std::size_t(Outbox::kUnsentBatch);
    std::optional<OutboxRow> stored;
    if (keep) {
        stored = row;
        bool same = true;
        forEachField(*stored, [&](const char*, auto& field, int size) {
            if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::value_type, QString>) {
                if (field)
                    *field = outboxtable::cutText(*field, size);
            }
            same = same && readsBackSame(field);
        });
        if (!same)
            stored.reset();
    }
    // Before the insert: a failed step may still have left the row.
    if (unsent && !stored)
        d->forget(receiver);
    d->texts.clear();
    sqlite3_bind_int64(st, 1, receiver);
    int pos = 2;
    forEachField(stored ? *stored : row, [&](const char*, const auto& field, int size) {
        bindField(st, pos++, field, size, d->texts);
    });
    if (sqlite3_step(st) != SQLITE_DONE) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(d->db)).trimmed();
        sqlite3_reset(st);
        d->texts.clear();
        d->forget(receiver);
        d->afterWrite(false);
        throw EOutboxError((message.isEmpty() ? u"unknown error"_s : message) % u" (appending a row to "_s %
                           kTableName % u')');
    }
    d->texts.clear();
    d->afterWrite(true);
    if (stored) {
        // Looked up again: a batch that SQLite dropped forgets every receiver.
        if (std::vector<OutboxRow>* rows = d->known(receiver)) {
            stored->rowid = sqlite3_last_insert_rowid(d->db);
            rows->push_back(std::move(*stored));
        }
    }
}

std::vector<OutboxRow> SharedOutbox::unsentAfter(qint64 receiver, qint64 afterRowid) {
    d->requireOpen();
    if (d->memory)
        return d->memory->unsentAfter(receiver, afterRowid);
    if (const std::vector<OutboxRow>* known = d->known(receiver)) {
        std::vector<OutboxRow> batch;
        for (const OutboxRow& r : *known) {
            if (r.rowid > afterRowid)
                batch.push_back(r);
        }
        return batch;
    }
    sqlite3_stmt* st = d->scan;
    Use use(st);
    sqlite3_bind_int64(st, 1, receiver);
    sqlite3_bind_int64(st, 2, afterRowid);
    std::vector<OutboxRow> batch;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        batch.push_back(readRow(st));
    if (rc != SQLITE_DONE)
        d->fail(u"reading the unsent rows of "_s % kTableName);
    // Read from the first row and shorter than a batch: every unsent row of the receiver.
    if (afterRowid <= 0 && batch.size() < std::size_t(Outbox::kUnsentBatch))
        d->knownUnsent.set(receiver, batch);
    return batch;
}

void SharedOutbox::markSent(qint64 receiver, qint64 rowid, TDateTime sentoNSL) {
    d->requireOpen();
    if (d->memory)
        return d->memory->markSent(receiver, rowid, sentoNSL);
    const int changed = d->update(d->markSent, {sentoNSL, rowid, receiver}, [&]() -> QString {
        return u"stamping row "_s % QString::number(rowid) % u" of "_s % kTableName % u" sent"_s;
    });
    if (changed != 1) {
        d->forget(receiver);
        throw EOutboxError(u"row "_s % QString::number(rowid) % u" of "_s % kTableName %
                           u" is gone and cannot be stamped sent"_s);
    }
    d->stamped(receiver, rowid);
}

void SharedOutbox::markSentAll(qint64 receiver, const std::vector<std::pair<qint64, TDateTime>>& stamps) {
    d->requireOpen();
    if (d->memory)
        return d->memory->markSentAll(receiver, stamps);
    if (stamps.empty())
        return;
    // All stamps or none: a transaction of their own, or within a batch a savepoint that a
    // failure rolls back without the batch's other writes.
    const bool inBatch = d->batched;
    const auto starting = []() -> QString {
        return u"starting to stamp rows of "_s % kTableName % u" sent"_s;
    };
    const auto stamping = []() -> QString { return u"stamping rows of "_s % kTableName % u" sent"_s; };
    if (inBatch) {
        d->beginWrite(starting);
        d->execNamed("SAVEPOINT stamps", starting);
    } else {
        d->execNamed("BEGIN", starting);
    }
    try {
        for (const auto& [rowid, sentoNSL] : stamps)
            markSent(receiver, rowid, sentoNSL);
        d->execNamed(inBatch ? "RELEASE stamps" : "COMMIT", stamping);
    } catch (...) {
        if (!inBatch) {
            sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        } else if (d->inBatch) {
            sqlite3_exec(d->db, "ROLLBACK TO stamps", nullptr, nullptr, nullptr);
            sqlite3_exec(d->db, "RELEASE stamps", nullptr, nullptr, nullptr);
            d->afterWrite(false);
        }
        d->forget(receiver); // the rolled-back stamps leave their rows unsent
        throw;
    }
}

bool SharedOutbox::setReceipt(qint64 receiver, qint32 trid, TDateTime ankunftNSL) {
    d->requireOpen();
    if (d->memory)
        return d->memory->setReceipt(receiver, trid, ankunftNSL);
    const bool found = d->update(d->receipt, {ankunftNSL, receiver, trid}, [&]() -> QString {
        return u"recording the receipt of transport id "_s % QString::number(trid);
    }) > 0;
    if (found)
        d->answered(receiver, trid);
    return found;
}

bool SharedOutbox::setAcknowledgement(qint64 receiver, qint32 trid, TDateTime quitbyNSL,
                                      TDateTime quitSentNSL) {
    d->requireOpen();
    if (d->memory)
        return d->memory->setAcknowledgement(receiver, trid, quitbyNSL, quitSentNSL);
    const bool found =
        d->update(d->acknowledgement, {quitbyNSL, quitSentNSL, receiver, trid}, [&]() -> QString {
            return u"recording the acknowledgement of transport id "_s % QString::number(trid);
        }) > 0;
    if (found)
        d->answered(receiver, trid);
    return found;
}

std::optional<OutboxRow> SharedOutbox::rowByTrid(qint64 receiver, qint32 trid) {
    d->requireOpen();
    if (d->memory)
        return d->memory->rowByTrid(receiver, trid);
    sqlite3_stmt* st = d->byTrid;
    Use use(st);
    sqlite3_bind_int64(st, 1, receiver);
    sqlite3_bind_int(st, 2, trid);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        return readRow(st);
    if (rc != SQLITE_DONE)
        d->fail(u"looking up transport id "_s % QString::number(trid));
    return std::nullopt;
}

std::vector<OutboxRow> SharedOutbox::rowsAfter(qint64 receiver, qint64 afterRowid, int limit) {
    d->requireOpen();
    if (d->memory)
        return d->memory->rowsAfter(receiver, afterRowid, limit);
    sqlite3_stmt* st = d->slice;
    Use use(st);
    sqlite3_bind_int64(st, 1, receiver);
    sqlite3_bind_int64(st, 2, afterRowid);
    sqlite3_bind_int(st, 3, limit);
    std::vector<OutboxRow> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        rows.push_back(readRow(st));
    if (rc != SQLITE_DONE)
        d->fail(u"reading the rows of "_s % kTableName);
    return rows;
}

qint64 SharedOutbox::rowCount(qint64 receiver) {
    d->requireOpen();
    if (d->memory)
        return d->memory->rowCount(receiver);
    Use use(d->count);
    sqlite3_bind_int64(d->count, 1, receiver);
    if (sqlite3_step(d->count) != SQLITE_ROW)
        d->fail(u"counting the rows of "_s % kTableName);
    return sqlite3_column_int64(d->count, 0);
}

} // namespace veltra
