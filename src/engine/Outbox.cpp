/*
 * Keeps one outbox as rows of a SQLite table in a folder, a named file or memory, or passes each
 * row call on to a store shared by many receivers. open() goes through lock file, connection,
 * shape check, write-ahead logging, indexes and prepared statements in that order (memory skips
 * the lock and the logging), and a failure on the way takes down what was set up. Rows enter
 * through append(), leave in rowid order through unsentAfter(), and are then stamped sent,
 * received and acknowledged. Qt ties a connection to the thread that created it, so open, use and
 * close an unshared outbox on one thread.
 */
#include "Outbox.h"
#include "OutboxLock.h"

#include "OutboxFields.h"
#include "OutboxSql.h"
#include "OutboxTable.h"
#include "SharedOutbox.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

using namespace Qt::StringLiterals;

namespace veltra {

const QString Outbox::kFileName = u"aesinternal.db"_s;
// This name goes into the SQL text without quotes, so it has to stay a plain identifier. The index
// names aestable_unsent and aestable_trid are spelled out separately and do not follow a change
// made here.
const QString Outbox::kTableName = u"aestable"_s;

namespace {

using outboxfields::forEachField;
using outboxtable::Column;
using outboxtable::columnList;
using outboxtable::columns;
using outboxtable::cutText;
using outboxtable::unsentCondition;

// Rows read per step of the send scan. The statement is reset between steps, so the visitor
// may update the rows it is given while the scan goes on.
constexpr int kScanBatch = 64;

// How long a statement waits for a lock held by another connection (a reader such as the
// sqlite3 command, or a second program on the file) before it fails.
constexpr int kBusyTimeoutMs = Outbox::kLockWaitMs;

// An absent field becomes an invalid QVariant, which is bound as NULL. Texts are cut to the
// column's size and a bool is stored as the integer 1 or 0; other types go in as they are.
// fromVariant() is the way back, so a type added here needs its branch there.
template <typename T> QVariant toVariant(const std::optional<T>& field, int size) {
    if (!field)
        return QVariant();
    if constexpr (std::is_same_v<T, QString>)
        return QVariant(cutText(*field, size));
    else if constexpr (std::is_same_v<T, bool>)
        return QVariant(qint32(*field ? 1 : 0));
    else
        return QVariant::fromValue(*field);
}

// Turns NULL back into an absent field, so "no value" and 0 stay distinct after a round trip. A
// bool is true for any integer but 0. The last branch takes the remaining types, reading 64 bits
// and casting to the field's own type.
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
    else if constexpr (std::is_same_v<T, qint64>)
        field = v.toLongLong();
    else
        field = static_cast<T>(v.toLongLong());
}

// The store's own words for a failure, then what we were doing.
QString storeMessage(const QSqlError& error, const QString& doing) {
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.text().trimmed();
    if (text.isEmpty())
        text = u"unknown error"_s;
    return text % u" ("_s % doing % u')';
}

QString connectionName() {
    // Connection names are global to the process, and adding a connection under a name in use
    // replaces the earlier one. The atomic counter keeps the names distinct even when outboxes are
    // built on several threads.
    static std::atomic<quint64> counter{0};
    return u"veltra-outbox-"_s % QString::number(++counter);
}

QString nativePath(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Who a lock file names as its holder: "process 1234 on host name", as far as it says.
QString holderOf(const QString& lockPath) {
    qint64 pid = 0;
    QString host;
    QString app;
    if (!QLockFile(lockPath).getLockInfo(&pid, &host, &app) || pid <= 0)
        return u"an unknown process (the lock file is empty or unreadable)"_s;
    QString text = u"process "_s % QString::number(pid);
    if (!app.isEmpty())
        text += u" ("_s % app % u')';
    return text % u" on host "_s % (host.isEmpty() ? u"(not named)"_s : host);
}

// What became of a lock file that QLockFile would not take.
enum class LeftLock { Held, Removed, Gone, Stuck, Unknown };

// A program that holds an outbox's lock keeps the lock file open with an flock on it for as long
// as it runs, whatever the file says. A file that no one holds that way is left behind (its
// process ended, or it is empty or garbage) and is removed here, while we hold its flock, and
// only if the path still names that same file; so a lock taken by someone else meanwhile is never
// removed. `why` gets the reason when a lock left behind cannot be removed.
LeftLock removeLeftLock(const QString& lockPath, QString* why) {
    const QByteArray native = QFile::encodeName(lockPath);
    // The lock taken below belongs to the open file, which a child process would inherit with the
    // descriptor and so keep locked. O_CLOEXEC closes it when another program is started.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The file vanished between the failed tryLock() and this call, so its holder let go of
        // it. The caller simply tries again.
        if (errno == ENOENT)
            return LeftLock::Gone;
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return LeftLock::Stuck;
    }
    LeftLock result = LeftLock::Removed;
    // Device and inode together identify a file. If `opened` and `named` differ, the path was
    // given to a new file after our open(), and unlinking it would remove someone else's lock.
    struct stat opened = {};
    struct stat named = {};
    // LOCK_NB makes the call return at once. EWOULDBLOCK means another open file has the lock, so
    // the holder is alive; other errors, such as a file system without flock, leave the question
    // open and the lock file is left in place.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? LeftLock::Held : LeftLock::Unknown;
        *why = QString::fromLocal8Bit(std::strerror(errno));
    } else if (::fstat(fd, &opened) != 0 || ::stat(native.constData(), &named) != 0 ||
               opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        result = LeftLock::Gone; // replaced meanwhile: try again
    } else if (::unlink(native.constData()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        result = LeftLock::Stuck;
    }
    ::close(fd);
    return result;
}

// Takes the lock file of the outbox `name`; refuses while another program holds it.
std::unique_ptr<QLockFile> takeLock(const QString& lockPath, const QString& name) {
    // Returns a held lock or throws; it does not return null. The lock file goes away when the
    // returned object is unlocked or destroyed.
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0); // age says nothing: only a lock no running program holds is taken over
    const QString inUse = u"the outbox "_s % name % u" is in use by another instance: the lock file "_s %
                          nativePath(lockPath) % u" is held by "_s;
    // Removing a left lock does not give us the lock: another program may create the file first,
    // so the loop goes back to tryLock(). Three rounds keep programs that race for the file from
    // looping without end; after that the outbox is reported as in use.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (lock->tryLock(0))
            return lock;
        const QLockFile::LockError err = lock->error();
        // LockFailedError means that the lock file exists. Other errors mean that it could not be
        // created, and there is then no holder to look for.
        if (err != QLockFile::LockFailedError)
            throw EOutboxError(u"the outbox "_s % name % u" cannot be locked: the lock file "_s %
                               nativePath(lockPath) %
                               (err == QLockFile::PermissionError ? u" cannot be created (no permission)"_s
                                                                  : u" cannot be created"_s));
        // Read before removeLeftLock(), which may delete the file that names the holder.
        const QString holder = holderOf(lockPath);
        QString why;
        switch (removeLeftLock(lockPath, &why)) {
        case LeftLock::Held:
            throw EOutboxError(inUse % holder);
        case LeftLock::Stuck:
            throw EOutboxError(u"the outbox "_s % name % u" cannot be locked: the lock file "_s %
                               nativePath(lockPath) % u" was left by "_s % holder %
                               u", which no longer runs, and cannot be removed ("_s % why %
                               u"); nothing was changed"_s);
        case LeftLock::Unknown:
            throw EOutboxError(u"the outbox "_s % name % u" cannot be locked: whether the lock file "_s %
                               nativePath(lockPath) % u" of "_s % holder %
                               u" is still held cannot be told ("_s % why % u"); nothing was changed"_s);
        case LeftLock::Removed:
        case LeftLock::Gone:
            break;
        }
    }
    throw EOutboxError(inUse % holderOf(lockPath));
}

// Objects of the file that belong to no outbox: anything but the table aestable, its indexes and
// triggers, and SQLite's own tables.
bool isForeign(const QString& name, const QString& table) {
    // SQLite reserves the prefix "sqlite_" for its own objects. For an index or trigger `table` is
    // the table it belongs to, so ("aestable_trid", "aestable") is ours, while a table ("orders",
    // "orders") is foreign. A view called aestable passes here and is refused later by its type.
    if (name.startsWith(u"sqlite_"_s, Qt::CaseInsensitive))
        return false;
    return name.compare(Outbox::kTableName, Qt::CaseInsensitive) != 0 &&
           table.compare(Outbox::kTableName, Qt::CaseInsensitive) != 0;
}

// An outbox in memory is often one of many (a load run keeps one per simulated receiver), so
// its connection is kept lean: no lookaside buffers of its own (SQLite takes tens of kilobytes
// per connection for them) and small pages, which is all an in-memory database consists of.
void makeLean(QSqlDatabase& db) {
    // The driver hands out its native handle inside a QVariant. The type name is compared first
    // because the cast below is valid for a variant that holds a sqlite3* and for no other. SQLite
    // refuses to change the lookaside buffers while some are in use, so this runs right after the
    // connection opens.
    const QVariant handle = db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        if (sqlite3* h = *static_cast<sqlite3* const*>(handle.constData()))
            sqlite3_db_config(h, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    }
    QSqlQuery q(db);
    q.exec(u"PRAGMA page_size=1024"_s); // before the first table; only a hint, never a failure
}

} // namespace

namespace outboxsql {

// Builds one question mark per field. The marks are filled by position in append(), so
// kFieldCount, columnList() and the order of forEachField() have to agree.
QString insert() {
    QStringList marks;
    for (int i = 0; i < outboxfields::kFieldCount; ++i)
        marks << u"?"_s;
    return u"INSERT INTO "_s % Outbox::kTableName % u" ("_s % columnList() % u") VALUES ("_s %
           marks.join(u", "_s) % u')';
}

QString scanUnsent() {
    // The expression ifnull(SentoNSL, 0) is the key of the partial index on unsent rows: all its
    // entries hold 0, so the index hands out the unsent rows in rowid order.
    return u"SELECT rowid, "_s % columnList() % u" FROM "_s % Outbox::kTableName % u" WHERE "_s %
           unsentCondition() % u" AND ifnull(SentoNSL, 0) = 0 AND rowid > ? ORDER BY rowid LIMIT "_s %
           QString::number(kScanBatch);
}

QString markSent() {
    // The parameters are the stamp and then the rowid. scanUnsent() takes a SentoNSL of 0 for
    // empty, so a stamp of 0 would still pass that test of the scan.
    return u"UPDATE "_s % Outbox::kTableName % u" SET SentoNSL = ?, IStatus = 7 WHERE rowid = ?"_s;
}

// Picks the lowest rowid when a transport id occurs more than once: with TRID 5 in rows 3 and 9,
// row 3 is updated and row 9 stays as it is. rowByTrid() uses the same order, so it returns the
// row that the receipt and the acknowledgement change.
static QString firstByTrid() {
    return u"rowid = (SELECT rowid FROM "_s % Outbox::kTableName %
           u" WHERE TRID = ? ORDER BY rowid LIMIT 1)"_s;
}

QString receipt() {
    return u"UPDATE "_s % Outbox::kTableName % u" SET AnkunftNSL = ? WHERE "_s % firstByTrid();
}

QString acknowledgement() {
    return u"UPDATE "_s % Outbox::kTableName % u" SET QuitbyNSL = ?, QuitSentNSL = ? WHERE "_s %
           firstByTrid();
}

QString rowByTrid() {
    return u"SELECT rowid, "_s % columnList() % u" FROM "_s % Outbox::kTableName %
           u" WHERE TRID = ? ORDER BY rowid LIMIT 1"_s;
}

// Takes sent and unsent rows alike, strictly after the given rowid. SQLite reads a negative LIMIT
// as no limit.
QString rowsAfter() {
    return u"SELECT rowid, "_s % columnList() % u" FROM "_s % Outbox::kTableName %
           u" WHERE rowid > ? ORDER BY rowid LIMIT ?"_s;
}

// SQLite uses a partial index when the query's WHERE implies the index's own, and an index on an
// expression when the query spells that expression the same way. Both must therefore match
// scanUnsent(). With IF NOT EXISTS a file that has an index of this name keeps its old definition,
// so a changed expression does not reach existing files.
QString unsentIndex() {
    return u"CREATE INDEX IF NOT EXISTS aestable_unsent ON "_s % Outbox::kTableName %
           u"(ifnull(SentoNSL, 0)) WHERE "_s % unsentCondition();
}

QString tridIndex() {
    return u"CREATE INDEX IF NOT EXISTS aestable_trid ON "_s % Outbox::kTableName % u"(TRID)"_s;
}

} // namespace outboxsql

// Holds the state behind Outbox. With `shared` set, the connection, the lock and the statements
// stay unused and `open` is a mere flag; the row calls go to the store together with `receiver`.
struct Outbox::Impl {
    enum class Kind { Folder, File, Memory };
    Kind kind = Kind::Folder;
    QString where;    // the folder or the file as given
    QString name;     // the outbox's name in messages
    QString lockPath; // set while open
    QString connection;
    QSqlDatabase db;
    std::unique_ptr<QLockFile> lock;
    // Set as the last step of Outbox::open(), so it is not true for a half-built connection.
    bool open = false;
    SharedOutbox* shared = nullptr; // set: one receiver's rows in a store shared by many
    qint64 receiver = 0;

    // The first five statements are prepared by Outbox::open(), the last three by the method that
    // first needs them. They refer to `db`, so release() has to destroy them before the
    // connection; a statement added here needs its reset there.
    std::optional<QSqlQuery> insert;
    std::optional<QSqlQuery> scan;
    std::optional<QSqlQuery> markSent;
    std::optional<QSqlQuery> receipt;
    std::optional<QSqlQuery> acknowledgement;
    std::optional<QSqlQuery> byTrid;
    std::optional<QSqlQuery> slice;
    std::optional<QSqlQuery> count;

    QString path() const {
        switch (kind) {
        case Kind::Folder:
            return QDir(where).absoluteFilePath(kFileName);
        case Kind::File:
            return QFileInfo(where).absoluteFilePath();
        case Kind::Memory:
            break;
        }
        return u":memory:"_s;
    }

    QString realPath() const { return outboxtable::realFile(path(), name); }

    [[noreturn]] void fail(const QSqlError& error, const QString& doing) const {
        throw EOutboxError(storeMessage(error, doing));
    }

    // The row methods call this first, for a shared outbox too. It also guards the optional
    // statements, which hold no value while the outbox is closed.
    void requireOpen() const {
        if (!open)
            throw EOutboxError(u"the outbox "_s % name % u" is not open"_s);
    }

    void exec(const QString& sql, const QString& doing) {
        QSqlQuery q(db);
        if (!q.exec(sql))
            fail(q.lastError(), doing);
    }

    QSqlQuery prepare(const QString& sql) {
        QSqlQuery q(db);
        // Forward-only results are not cached by Qt, which saves memory because rows are read
        // once, in order.
        q.setForwardOnly(true);
        if (!q.prepare(sql))
            fail(q.lastError(), u"preparing a statement on "_s % kTableName);
        return q;
    }

    // Runs a prepared UPDATE with `values` bound in order; returns the number of rows changed.
    // `doing` names the work for the failure's message.
    template <typename Doing>
    int update(QSqlQuery& q, std::initializer_list<QVariant> values, Doing&& doing) const {
        int pos = 0;
        for (const QVariant& v : values)
            q.bindValue(pos++, v);
        const bool ok = q.exec();
        // finish() clears the query's error and makes numRowsAffected() return -1, so both are
        // read before it. finish() then resets the statement, so that it holds no lock and can be
        // bound again.
        const QSqlError error = q.lastError();
        const int changed = ok ? q.numRowsAffected() : 0;
        q.finish();
        // `doing` is called on failure alone, so a successful update does not pay for building the
        // message.
        if (!ok)
            fail(error, doing());
        return changed;
    }

    void checkShapeOrCreate();
    void release();
};

// Reads the table's columns; creates the table when it is missing, reports another shape. A file
// that holds other things is somebody else's database: it is refused before anything is written.
void Outbox::Impl::checkShapeOrCreate() {
    {
        // The query lives in a block of its own so that it is gone, and no longer reads the file,
        // before CREATE TABLE below.
        QSqlQuery all(db);
        all.setForwardOnly(true);
        if (!all.exec(u"SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid"_s))
            fail(all.lastError(), u"reading the outbox "_s % name);
        QStringList foreign;
        int count = 0;
        while (all.next()) {
            const QString type = all.value(0).toString();
            const QString object = all.value(1).toString();
            if (!isForeign(object, all.value(2).toString()))
                continue;
            // All foreign objects are counted but three are named: with five of them the message
            // lists three "and 2 more".
            if (++count <= 3)
                foreign << type % u" \""_s % object % u'"';
        }
        // next() returns false at the end and on an error alike. Without this check a read that
        // broke off would pass for a file with nothing foreign in it.
        if (all.lastError().isValid())
            fail(all.lastError(), u"reading the outbox "_s % name);
        if (count > 0) {
            if (count > 3)
                foreign << u"and "_s % QString::number(count - 3) % u" more"_s;
            throw EOutboxError(u"the file "_s % nativePath(path()) % u" is not an outbox: besides "_s %
                               kTableName % u" it holds "_s % foreign.join(u", "_s) %
                               u"; it is left unchanged"_s);
        }
    }
    QSqlQuery master(db);
    master.setForwardOnly(true);
    if (!master.prepare(u"SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE"_s))
        fail(master.lastError(), u"reading the outbox "_s % name);
    master.addBindValue(kTableName);
    if (!master.exec())
        fail(master.lastError(), u"reading the outbox "_s % name);
    if (!master.next()) {
        if (master.lastError().isValid())
            fail(master.lastError(), u"reading the outbox "_s % name);
        QStringList defs;
        for (const Column& c : columns())
            defs << c.name % u' ' % c.type;
        exec(u"CREATE TABLE "_s % kTableName % u" ("_s % defs.join(u", "_s) % u')',
             u"creating the table "_s % kTableName);
        // The new table was built from columns() itself, so there is nothing to compare.
        return;
    }
    const QString type = master.value(0).toString();
    master.finish();

    const QString prefix = u"the table "_s % kTableName % u" in "_s % name % u" has another shape: "_s;
    const QString suffix = u"; it is left unchanged"_s;
    if (type != u"table"_s)
        throw EOutboxError(prefix % u"it is a "_s % type % u", not a table"_s % suffix);

    QSqlQuery info(db);
    info.setForwardOnly(true);
    if (!info.exec(u"PRAGMA table_info("_s % kTableName % u')'))
        fail(info.lastError(), u"reading the columns of "_s % kTableName);
    const std::vector<Column>& want = columns();
    std::size_t i = 0;
    while (info.next()) {
        const QString name = info.value(1).toString();
        const QString declared = info.value(2).toString();
        const bool notNull = info.value(3).toInt() != 0;
        const bool primaryKey = info.value(5).toInt() != 0;
        if (i >= want.size())
            throw EOutboxError(prefix % u"it has more than "_s % QString::number(want.size()) %
                               u" columns (column "_s % QString::number(i + 1) % u" is \""_s % name %
                               u"\")"_s % suffix);
        // Position matters as well as name. Names are compared exactly, while the declared type
        // may differ in case.
        const Column& w = want[i];
        if (name != w.name || declared.compare(w.type, Qt::CaseInsensitive) != 0)
            throw EOutboxError(prefix % u"column "_s % QString::number(i + 1) % u" is \""_s % name %
                               u"\" "_s % (declared.isEmpty() ? u"without a type"_s : declared) %
                               u", expected \""_s % w.name % u"\" "_s % w.type % suffix);
        // Absent fields are stored as NULL, which a NOT NULL column would reject. A primary key is
        // refused too; one of type INTEGER would be the rowid itself instead of a field of its
        // own.
        if (notNull || primaryKey)
            throw EOutboxError(prefix % u"column \""_s % name % u"\" is declared "_s %
                               (primaryKey ? u"PRIMARY KEY"_s : u"NOT NULL"_s) %
                               u", but it must accept empty values"_s % suffix);
        ++i;
    }
    // Extra columns have thrown inside the loop, so here i is smaller than want.size() and want[i]
    // is the first missing column. With 2 columns found and 3 expected, i is 2 and the third name
    // is reported.
    if (i != want.size())
        throw EOutboxError(prefix % u"it has "_s % QString::number(i) % u" columns, expected "_s %
                           QString::number(want.size()) % u" (\""_s % want[i].name % u"\" is missing)"_s %
                           suffix);
    // LIMIT 0 reads no row, but SQLite still has to resolve the name rowid, on which the scans and
    // markSent() rely.
    QSqlQuery rowid(db);
    if (!rowid.exec(u"SELECT rowid FROM "_s % kTableName % u" LIMIT 0"_s))
        throw EOutboxError(prefix % u"it has no rowid"_s % suffix);
}

// Works from any state, including a failed open() and a second call. Statements go first, then the
// connection: removeDatabase() requires that no query and no QSqlDatabase copy still uses it,
// hence the assignment of an empty one. The lock goes last, so another program cannot take the
// outbox while our connection is open.
void Outbox::Impl::release() {
    insert.reset();
    scan.reset();
    markSent.reset();
    receipt.reset();
    acknowledgement.reset();
    byTrid.reset();
    slice.reset();
    count.reset();
    if (db.isValid()) {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }
    if (lock) {
        lock->unlock();
        lock.reset();
    }
    lockPath.clear();
    open = false;
}

Outbox::Outbox(const QString& directory) : d(std::make_unique<Impl>()) {
    d->where = directory;
    d->name = kFileName;
    d->connection = connectionName();
}

Outbox::Outbox(InFile file) : d(std::make_unique<Impl>()) {
    d->kind = Impl::Kind::File;
    d->where = file.path;
    d->name = QFileInfo(file.path).fileName();
    d->connection = connectionName();
}

Outbox::Outbox(InMemory) : d(std::make_unique<Impl>()) {
    d->kind = Impl::Kind::Memory;
    d->name = u":memory:"_s;
    d->connection = connectionName();
}

// The store is kept as a plain pointer and not owned, so it has to exist for as long as this
// outbox is used. No connection name is drawn, because this kind opens no connection.
Outbox::Outbox(Shared shared) : d(std::make_unique<Impl>()) {
    d->kind = Impl::Kind::Memory;
    d->shared = shared.store;
    d->receiver = shared.receiver;
    d->name = u"of receiver "_s % QString::number(shared.receiver);
}

Outbox::~Outbox() {
    d->release();
}

QString Outbox::filePath() const {
    if (d->shared)
        return d->shared->filePath();
    return d->path();
}

// Empty while an outbox with its own file is closed, and for one in memory, which takes no lock.
QString Outbox::lockFilePath() const {
    if (d->shared)
        return d->shared->lockFilePath();
    return d->lockPath;
}

bool Outbox::isOpen() const {
    return d->open;
}

// Calling it on an open outbox does nothing. After a failure the outbox is closed and open() may
// be tried again.
void Outbox::open() {
    if (d->open)
        return;
    if (d->shared) {
        if (!d->shared->isOpen())
            throw EOutboxError(u"the outbox "_s % d->name % u" is not open: its store is closed"_s);
        d->open = true;
        return;
    }
    const bool inMemory = d->kind == Impl::Kind::Memory;
    if (d->kind == Impl::Kind::Folder && !QDir(d->where).exists())
        throw EOutboxError(u"the folder "_s % nativePath(QDir(d->where).absolutePath()) %
                           u" of the outbox "_s % kFileName % u" does not exist"_s);
    const QString file = inMemory ? d->path() : d->realPath();

    // One program per outbox file: a second one would empty the first one's rows. The lock lies
    // beside the real file, so a link from another folder meets the same lock.
    if (!inMemory) {
        d->lockPath = file % u".lock"_s;
        try {
            d->lock = takeLock(d->lockPath, d->name);
        } catch (...) {
            // The try block below, whose handler calls release(), has not begun, so the path is
            // cleared here; otherwise lockFilePath() would name a lock we do not hold.
            d->lockPath.clear();
            throw;
        }
    }

    try {
        d->db = QSqlDatabase::addDatabase(u"QSQLITE"_s, d->connection);
        if (!d->db.isValid())
            throw EOutboxError(u"the SQLite driver of Qt is not available for the outbox "_s % d->name);
        d->db.setDatabaseName(file);
        d->db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT="_s % QString::number(kBusyTimeoutMs));
        if (!d->db.open())
            d->fail(d->db.lastError(), u"opening the outbox "_s % (inMemory ? d->name : nativePath(file)));
        if (inMemory)
            makeLean(d->db);

        // Comes before the switch to write-ahead logging and the indexes, since both write to the
        // file and a refused file must stay as it was. For an outbox in memory it follows
        // makeLean(), whose page size has to be set before the first table.
        d->checkShapeOrCreate();

        if (!inMemory) {
            QSqlQuery mode(d->db);
            if (!mode.exec(u"PRAGMA journal_mode=WAL"_s) || !mode.next())
                d->fail(mode.lastError(),
                        u"switching the outbox "_s % d->name % u" to write-ahead logging"_s);
            const QString journal = mode.value(0).toString();
            mode.finish();
            if (journal.compare(u"wal"_s, Qt::CaseInsensitive) != 0)
                throw EOutboxError(u"the outbox "_s % d->name %
                                   u" cannot use write-ahead logging (journal mode \""_s % journal %
                                   u"\"); is the file or its folder read-only?"_s);
            // With write-ahead logging this setting skips the disk sync at most commits. A power
            // cut may lose the latest commits but does not damage the database.
            d->exec(u"PRAGMA synchronous=NORMAL"_s, u"setting the outbox's synchronous mode"_s);
        }

        d->exec(outboxsql::tridIndex(), u"creating the index on TRID"_s);
        d->exec(outboxsql::unsentIndex(), u"creating the index on unsent rows"_s);

        // Preparing compiles a statement against the schema, so the table has to exist by now.
        d->insert = d->prepare(outboxsql::insert());
        d->scan = d->prepare(outboxsql::scanUnsent());
        d->markSent = d->prepare(outboxsql::markSent());
        d->receipt = d->prepare(outboxsql::receipt());
        d->acknowledgement = d->prepare(outboxsql::acknowledgement());
        // The lookups that only tests and tools use are prepared when first asked for: a
        // statement over every column costs several kilobytes per outbox.
    } catch (...) {
        d->release();
        throw;
    }
    d->open = true;
}

// Deletes unsent rows as well as sent ones. The table has no AUTOINCREMENT, so rowids start again
// at 1 and a position remembered for unsentAfter() or rowsAfter() from before no longer fits.
void Outbox::empty() {
    d->requireOpen();
    if (d->shared)
        return d->shared->empty(d->receiver);
    d->exec(u"DELETE FROM "_s % kTableName, u"emptying the outbox "_s % d->name);
}

void Outbox::close() {
    d->release();
}

// For an outbox with its own table this is a plain append() of the row as given; a shared store
// gets it as a separate call.
void Outbox::appendRestamped(const OutboxRow& row) {
    d->requireOpen();
    if (d->shared)
        return d->shared->appendRestamped(d->receiver, row);
    append(row);
}

void Outbox::append(const OutboxRow& row) {
    d->requireOpen();
    if (d->shared)
        return d->shared->append(d->receiver, row);
    QSqlQuery& q = *d->insert;
    int pos = 0;
    forEachField(
        row, [&](const char*, const auto& field, int size) { q.bindValue(pos++, toVariant(field, size)); });
    const bool ok = q.exec();
    const QSqlError error = q.lastError();
    q.finish();
    if (!ok)
        d->fail(error, u"appending a row to "_s % kTableName);
}

namespace {

OutboxRow readRow(const QSqlQuery& q) {
    OutboxRow row;
    // Column 0 is the rowid and the fields follow from 1, so a SELECT read through here has to
    // start with "rowid, " and then columnList().
    row.rowid = q.value(0).toLongLong();
    int pos = 1;
    forEachField(row, [&](const char*, auto& field, int) { fromVariant(q.value(pos++), field); });
    return row;
}

} // namespace

// forEachUnsent() takes a batch shorter than kScanBatch for the last one, and kUnsentBatch gives
// callers of unsentAfter() the same measure. Both must equal the LIMIT in the statement.
static_assert(Outbox::kUnsentBatch == kScanBatch);

// Returns up to 64 unsent rows with a rowid above `afterRowid`, lowest first; 0 starts at the
// beginning. The rows are copies and the statement is reset before returning, so the caller may
// update rows at once. An empty result means that no unsent row follows.
std::vector<OutboxRow> Outbox::unsentAfter(qint64 afterRowid) {
    d->requireOpen();
    if (d->shared)
        return d->shared->unsentAfter(d->receiver, afterRowid);
    QSqlQuery& q = *d->scan;
    std::vector<OutboxRow> batch;
    batch.reserve(kScanBatch);
    q.bindValue(0, afterRowid);
    if (!q.exec())
        d->fail(q.lastError(), u"reading the unsent rows of "_s % kTableName);
    while (q.next())
        batch.push_back(readRow(q));
    const QSqlError error = q.lastError();
    q.finish();
    if (error.isValid())
        d->fail(error, u"reading the unsent rows of "_s % kTableName);
    return batch;
}

// With 130 unsent rows the batches hold 64, 64 and 2; with 128 a third, empty one ends the scan.
// The position moves on even if the visitor leaves a row unsent, so no row comes twice. A batch is
// read before its first visit: changes the visitor makes to later rows of it are not seen, nor are
// rows appended during the last batch.
void Outbox::forEachUnsent(const std::function<void(const OutboxRow&)>& visit) {
    qint64 after = 0;
    for (;;) {
        const std::vector<OutboxRow> batch = unsentAfter(after);
        for (const OutboxRow& row : batch)
            visit(row);
        if (batch.size() < static_cast<std::size_t>(kScanBatch))
            return;
        after = batch.back().rowid;
    }
}

// Stamps all rows or none, in one transaction, which also spares a commit per row. If one row is
// gone, markSent() throws and the stamps before it are rolled back.
void Outbox::markSentAll(const std::vector<std::pair<qint64, TDateTime>>& stamps) {
    d->requireOpen();
    if (d->shared)
        return d->shared->markSentAll(d->receiver, stamps);
    if (stamps.empty())
        return;
    if (!d->db.transaction())
        d->fail(d->db.lastError(), u"starting to stamp rows of "_s % kTableName % u" sent"_s);
    try {
        for (const auto& [rowid, sentoNSL] : stamps)
            markSent(rowid, sentoNSL);
    } catch (...) {
        d->db.rollback();
        throw;
    }
    // A commit that fails, for instance on a lock, can leave the transaction open, and the next
    // one could not start; hence the rollback. The error is copied first because a failing
    // rollback would replace it.
    if (!d->db.commit()) {
        const QSqlError error = d->db.lastError();
        d->db.rollback();
        d->fail(error, u"stamping rows of "_s % kTableName % u" sent"_s);
    }
}

void Outbox::markSent(qint64 rowid, TDateTime sentoNSL) {
    d->requireOpen();
    if (d->shared)
        return d->shared->markSent(d->receiver, rowid, sentoNSL);
    const int changed = d->update(*d->markSent, {sentoNSL, rowid}, [&]() -> QString {
        return u"stamping row "_s % QString::number(rowid) % u" of "_s % kTableName % u" sent"_s;
    });
    // A rowid matches one row at most, so anything but 1 means that the row was deleted after it
    // was read. That is an error here, whereas setReceipt() and setAcknowledgement() report an
    // unknown transport id by returning false.
    if (changed != 1)
        throw EOutboxError(u"row "_s % QString::number(rowid) % u" of "_s % kTableName %
                           u" is gone and cannot be stamped sent"_s);
}

// Returns false when no row has this transport id. SQLite counts matched rows even if the value
// stays the same, so a repeated receipt overwrites the first and returns true again.
bool Outbox::setReceipt(qint32 trid, TDateTime ankunftNSL) {
    d->requireOpen();
    if (d->shared)
        return d->shared->setReceipt(d->receiver, trid, ankunftNSL);
    return d->update(*d->receipt, {ankunftNSL, trid}, [&]() -> QString {
        return u"recording the receipt of transport id "_s % QString::number(trid);
    }) > 0;
}

bool Outbox::setAcknowledgement(qint32 trid, TDateTime quitbyNSL, TDateTime quitSentNSL) {
    d->requireOpen();
    if (d->shared)
        return d->shared->setAcknowledgement(d->receiver, trid, quitbyNSL, quitSentNSL);
    return d->update(*d->acknowledgement, {quitbyNSL, quitSentNSL, trid}, [&]() -> QString {
        return u"recording the acknowledgement of transport id "_s % QString::number(trid);
    }) > 0;
}

// Lasts until the outbox is closed, as open() sets kBusyTimeoutMs anew; on a closed outbox the
// call has no effect. A value of 0 or less makes a statement fail at once when it meets a lock.
void Outbox::setLockWait(int ms) {
    // A shared store keeps its own waits: it serves many receivers at once.
    if (!d->open || d->shared)
        return;
    const QVariant handle = d->db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        if (sqlite3* h = *static_cast<sqlite3* const*>(handle.constData()))
            sqlite3_busy_timeout(h, ms);
    }
}

// Empty when no row has this transport id. The statement is prepared on the first call and kept
// until release().
std::optional<OutboxRow> Outbox::rowByTrid(qint32 trid) const {
    d->requireOpen();
    if (d->shared)
        return d->shared->rowByTrid(d->receiver, trid);
    if (!d->byTrid)
        d->byTrid = d->prepare(outboxsql::rowByTrid());
    QSqlQuery& q = *d->byTrid;
    q.bindValue(0, trid);
    if (!q.exec())
        d->fail(q.lastError(), u"looking up transport id "_s % QString::number(trid));
    std::optional<OutboxRow> row;
    if (q.next())
        row = readRow(q);
    const QSqlError error = q.lastError();
    q.finish();
    if (error.isValid())
        d->fail(error, u"looking up transport id "_s % QString::number(trid));
    return row;
}

std::vector<OutboxRow> Outbox::rowsAfter(qint64 afterRowid, int limit) const {
    d->requireOpen();
    if (d->shared)
        return d->shared->rowsAfter(d->receiver, afterRowid, limit);
    if (!d->slice)
        d->slice = d->prepare(outboxsql::rowsAfter());
    QSqlQuery& q = *d->slice;
    q.bindValue(0, afterRowid);
    q.bindValue(1, limit);
    if (!q.exec())
        d->fail(q.lastError(), u"reading the rows of "_s % kTableName);
    std::vector<OutboxRow> rows;
    // A negative limit means no limit to SQLite, but cast to size_t it would ask for an enormous
    // reservation, hence the lower bound of 0.
    rows.reserve(static_cast<std::size_t>(std::max(limit, 0)));
    while (q.next())
        rows.push_back(readRow(q));
    const QSqlError error = q.lastError();
    q.finish();
    if (error.isValid())
        d->fail(error, u"reading the rows of "_s % kTableName);
    return rows;
}

qint64 Outbox::rowCount() const {
    d->requireOpen();
    if (d->shared)
        return d->shared->rowCount(d->receiver);
    if (!d->count)
        d->count = d->prepare(u"SELECT count(*) FROM "_s % kTableName);
    QSqlQuery& q = *d->count;
    // count(*) yields one row even for an empty table, so a failing next() is an error and not a
    // count of 0.
    if (!q.exec() || !q.next())
        d->fail(q.lastError(), u"counting the rows of "_s % kTableName);
    const qint64 n = q.value(0).toLongLong();
    q.finish();
    return n;
}

// Makes the file-local takeLock() available to other code, with the same handling of left locks.
// It throws EOutboxError when the lock cannot be had, and the caller holds the lock for as long as
// it keeps the returned object.
std::unique_ptr<QLockFile> takeOutboxLock(const QString& lockPath, const QString& name) {
    return takeLock(lockPath, name);
}

} // namespace veltra
