/*
 * Turns the rows of an SQLite outbox into a YAML scenario that sends the same messages again.
 * readOutboxFile checks the file and loads its rows, specFromRow works back from one row to the
 * message that composes it, and scenarioFromRows writes the steps. The step back relies on
 * composing: a default message of the same kind is composed and compared column by column, and the
 * differing fields are kept. Reading reports trouble by throwing RecordError, while a row that
 * fits no message kind is left out with a reason and the rest go on.
 */
#include "OutboxRecorder.h"

#include "Composition.h"
#include "Duration.h"
#include "KindDefaults.h"
#include "OutboxFields.h"

#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <cmath>
#include <type_traits>

using namespace Qt::StringLiterals;

namespace veltra::runner {

// toStdString encodes as UTF-8, which message() relies on when it decodes what().
RecordError::RecordError(const QString& message) : std::runtime_error(message.toStdString()) {}

namespace {

const QString kTable = u"aestable"_s;

// A NULL column becomes an empty optional, not 0 or "", because specFromRow tells a NULL Status
// from a stored one.
template <typename T> void fromVariant(const QVariant& v, std::optional<T>& field) {
    if (v.isNull()) {
        field.reset();
        return;
    }
    if constexpr (std::is_same_v<T, QString>)
        field = v.toString();
    else if constexpr (std::is_same_v<T, TDateTime>)
        field = v.toDouble();
    else if constexpr (std::is_same_v<T, bool>)
        field = v.toLongLong() != 0;
    else
        field = static_cast<T>(v.toLongLong());
}

// Owns one named connection. Qt keeps connections in a registry by name, so a counter gives each
// object its own name and two reads cannot replace each other's connection.
class ReadOnlyDb {
public:
    explicit ReadOnlyDb(const QString& path) {
        static std::atomic<quint64> counter{0};
        name_ = u"veltra-record-"_s % QString::number(++counter);
        db_ = QSqlDatabase::addDatabase(u"QSQLITE"_s, name_);
        db_.setDatabaseName(path);
        // Read-only mode also keeps SQLite from creating a missing file. While another process
        // holds a lock, a statement waits up to 1000 ms before it fails.
        db_.setConnectOptions(u"QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"_s);
    }
    ~ReadOnlyDb() {
        db_.close();
        // The member handle must be dropped before removeDatabase, which warns about a connection
        // still in use if a copy is alive. Queries must be gone by then too, so callers declare
        // them after this object.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    QSqlDatabase& db() { return db_; }

private:
    QString name_;
    QSqlDatabase db_;
};

QString storeText(const QSqlError& e) {
    QString t = e.databaseText().trimmed();
    return t.isEmpty() ? e.text().trimmed() : t;
}

// Texts compare by content: a NULL text and an empty one go out alike.
template <typename T> bool same(const std::optional<T>& a, const std::optional<T>& b) {
    // Only texts treat NULL as empty; for numbers a NULL and a stored 0 count as different.
    if constexpr (std::is_same_v<T, QString>)
        return a.value_or(QString()) == b.value_or(QString());
    else
        return a == b;
}

bool sameColumn(Field f, const OutboxRow& a, const OutboxRow& b) {
    switch (f) {
    case Field::Id:
        return same(a.Custom, b.Custom);
    case Field::Event:
        return same(a.Event, b.Event);
    case Field::OriginalEvent:
        return same(a.OriginalEvent, b.OriginalEvent);
    case Field::OriginalMessage:
        return same(a.Orig, b.Orig);
    case Field::ReceiverType:
        return same(a.Receivertype, b.Receivertype);
    case Field::Path:
        return same(a.Wegnum, b.Wegnum);
    case Field::Line:
        return same(a.Grund, b.Grund);
    case Field::Pid:
        return same(a.PID, b.PID);
    case Field::Eid:
        return same(a.EID, b.EID);
    case Field::Epid:
        return same(a.EPID, b.EPID);
    case Field::Mid:
        return same(a.MID, b.MID);
    }
    return false;
}

// The text that composes the row's value of `f` again.
QString columnText(Field f, const OutboxRow& r) {
    switch (f) {
    case Field::Id:
        return r.Custom.value_or(QString());
    case Field::Event:
        return r.Event.value_or(QString());
    case Field::OriginalEvent:
        return r.OriginalEvent.value_or(QString());
    case Field::OriginalMessage:
        return r.Orig.value_or(QString());
    case Field::ReceiverType:
        return QString::number(r.Receivertype.value_or(0));
    case Field::Path:
        return QString::number(r.Wegnum.value_or(0));
    case Field::Line:
        return QString::number(r.Grund.value_or(0));
    case Field::Pid:
        return QString::number(r.PID.value_or(0));
    case Field::Eid:
        return QString::number(r.EID.value_or(0));
    case Field::Epid:
        return QString::number(r.EPID.value_or(0));
    case Field::Mid:
        return QString::number(r.MID.value_or(0));
    }
    return QString();
}

// A clock for composing rows only to compare their fields; the times are never compared.
class FixedClock final : public Clock {
public:
    TDateTime now() const override { return 1; }
    qint64 monotonicMs() const override { return 0; }
};

} // namespace

std::vector<OutboxRow> readOutboxFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        throw RecordError(u"the outbox file "_s % path % u" does not exist"_s);
    if (!info.isFile())
        throw RecordError(u"the outbox file "_s % path % u" is not a file"_s);

    ReadOnlyDb conn(path);
    QSqlDatabase& db = conn.db();
    if (!db.isValid())
        throw RecordError(u"the SQLite driver of Qt is not available to read "_s % path);
    if (!db.open())
        throw RecordError(u"cannot open "_s % path % u" as an outbox: "_s % storeText(db.lastError()));

    const QString notOutbox = path % u" is not an outbox of the simulator: "_s;
    QStringList present;
    {
        // SQLite reads the file's content only with the first statement, so a file in another
        // format can pass open() and fail here; hence the "not an outbox" wording. The block ends
        // this query before the next one starts.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(u"SELECT name FROM pragma_table_info(?)"_s))
            throw RecordError(notOutbox % storeText(q.lastError()));
        q.addBindValue(kTable);
        if (!q.exec())
            throw RecordError(notOutbox % storeText(q.lastError()));
        while (q.next())
            present << q.value(0).toString();
    }
    if (present.isEmpty())
        throw RecordError(notOutbox % u"it has no table "_s % kTable);
    QStringList columns;
    OutboxRow probe;
    // The probe row only supplies the names. The same walk fills the rows below, so the SELECT
    // order and the reading order agree.
    outboxfields::forEachField(probe,
                               [&](const char* name, auto&, int) { columns << QLatin1StringView(name); });
    const QSet<QString> have(present.begin(), present.end());
    for (const QString& c : columns)
        if (!have.contains(c))
            throw RecordError(notOutbox % u"the table "_s % kTable % u" has no column "_s % c);

    // The column names are our own fixed list, checked against the file above; no value of
    // the file goes into the statement.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(u"SELECT rowid, "_s % columns.join(u", "_s) % u" FROM "_s % kTable %
                   u" ORDER BY rowid"_s) ||
        !q.exec())
        throw RecordError(u"cannot read the rows of "_s % path % u": "_s % storeText(q.lastError()));
    std::vector<OutboxRow> rows;
    while (q.next()) {
        OutboxRow row;
        row.rowid = q.value(0).toLongLong();
        // Position 0 holds the rowid, so the first field is read from 1.
        int pos = 1;
        outboxfields::forEachField(
            row, [&](const char*, auto& field, int) { fromVariant(q.value(pos++), field); });
        rows.push_back(std::move(row));
    }
    // next() returns false at the end and on an error alike; without this check a read that broke
    // off would pass as a complete list.
    if (q.lastError().isValid())
        throw RecordError(u"cannot read the rows of "_s % path % u": "_s % storeText(q.lastError()));
    return rows;
}

std::optional<MessageSpec> specFromRow(const OutboxRow& row, QString* why) {
    MessageSpec planned;
    const std::optional<qint32> status = row.Status;
    // A NULL Command becomes -1 and so reaches the default branch, which words its reason
    // differently for NULL and for an unknown number.
    switch (row.Command.value_or(-1)) {
    case 6:
        planned.kind = 0;
        break;
    case 3:
    case 2:
        planned.kind = 1;
        planned.status = *row.Command == 3 ? 0 : 1;
        break;
    case 0:
        // Command 0 covers two kinds, told apart by Status: NULL gives kind 3, a value gives kind
        // 2 with status 0 for a stored 1 and status 1 for anything else.
        planned.kind = status ? 2 : 3;
        if (status)
            planned.status = *status == 1 ? 0 : 1;
        break;
    case 20:
        planned.kind = 4;
        planned.status = status.value_or(1) == 1 ? 0 : 1;
        break;
    case 30:
        planned.kind = 5;
        break;
    default:
        if (why)
            *why = row.Command ? u"Command "_s % QString::number(*row.Command) %
                                     u" is no message kind of the window"_s
                               : u"it has no Command"_s;
        return std::nullopt;
    }
    const FixedClock clock;
    MessageEntries defaults = defaultEntries(static_cast<MessageKind>(planned.kind));
    // A negative status means that none is set; composing then uses 0.
    defaults.status = planned.status < 0 ? 0 : planned.status;
    const OutboxRow composed = composeRow(defaults, row.TRID.value_or(0), clock);
    // Fields that match stay unset, which keeps the scenario short. If the defaults compose Wegnum
    // 5 and the row holds 7, Path is set to "7".
    for (const FieldInfo& f : fieldTable())
        if (!sameColumn(f.field, composed, row))
            planned[f.field] = columnText(f.field, row);
    return planned;
}

// Line breaks are escaped because YAML folds a raw one inside double quotes into a space.
QString yamlQuoted(const QString& text) {
    QString out = u"\""_s;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        switch (c) {
        case u'"':
            out += u"\\\""_s;
            break;
        case u'\\':
            out += u"\\\\"_s;
            break;
        case u'\n':
            out += u"\\n"_s;
            break;
        case u'\t':
            out += u"\\t"_s;
            break;
        case u'\r':
            out += u"\\r"_s;
            break;
        default:
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
                c == 0xFEFF || c >= 0xFFFE ||
                (QChar::isSurrogate(c) &&
                 !(QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) &&
                 !(QChar::isLowSurrogate(c) && i > 0 && text[i - 1].isHighSurrogate())))
                out += u"\\u"_s % QString::number(c, 16).rightJustified(4, u'0');
            else
                out += QChar(c);
        }
    }
    return out % u'"';
}

QString scenarioFromRows(const std::vector<OutboxRow>& rows, const QString& source, QStringList* skipped) {
    QStringList lines;
    lines << u"# Sends the messages of the outbox "_s % source % u" again, with the gaps between"_s
          << u"# their composition times, and expects them all acknowledged (default deadlines)."_s
          << u"nsl: 127.0.0.1:16002   # the window's default target: change it or give --nsl"_s << u"steps:"_s
          << u"  - connect"_s;
    std::optional<TDateTime> previous;
    for (const OutboxRow& row : rows) {
        QString why;
        const std::optional<MessageSpec> planned = specFromRow(row, &why);
        const QString which = u"row "_s % QString::number(row.rowid) % u" (TRID "_s %
                              (row.TRID ? QString::number(*row.TRID) : u"none"_s) % u')';
        // A row left out does not touch `previous`, so the next wait spans it: rows at 0 s, 4 s
        // (left out) and 10 s give one wait of 10 s.
        if (!planned) {
            lines << u"  # left out: "_s % which % u": "_s % why;
            if (skipped)
                *skipped << which % u": "_s % why;
            continue;
        }
        // A row without a composition time is still sent, but with no wait before it, and the next
        // gap counts from the last row that had one.
        if (row.Enstehungszeit && *row.Enstehungszeit != 0) {
            if (previous) {
                // Times are fractions of a day, so the difference is rounded to whole milliseconds
                // to remove floating-point noise.
                const qint64 gap = qint64(std::llround((*row.Enstehungszeit - *previous) * kMsecsPerDay));
                // Equal or backward times give no wait, yet `previous` still moves: 10 s, 8 s, 11
                // s yields a single wait of 3 s.
                if (gap > 0)
                    lines << u"  - wait: "_s % durationText(gap);
            }
            previous = row.Enstehungszeit;
        }
        QStringList members{u"kind: "_s % kindKey(planned->kind)};
        if (planned->status >= 0)
            members << u"status: "_s % statusKey(planned->status);
        // Fields with bits 0 are quoted, since a comma or brace in a bare text would break the
        // {...} mapping; the others are written as they are.
        for (const FieldInfo& f : fieldTable())
            if (const std::optional<QString>& v = (*planned)[f.field])
                members << QLatin1StringView(f.key) % u": "_s % (f.bits == 0 ? yamlQuoted(*v) : *v);
        lines << u"  - send: {"_s % members.join(u", "_s) % u'}';
    }
    lines << u"  - expect: all-acknowledged"_s << u"  - disconnect"_s;
    return lines.join(u'\n') % u'\n';
}

} // namespace veltra::runner
