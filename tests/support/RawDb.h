#pragma once
// A second connection to an outbox file, beside the Outbox under test: the test's hand on the disk.
// It reads what is really stored (NULL stays NULL), prepares the file in shapes the outbox must
// refuse, holds locks, and installs triggers that make the store refuse writes, as a full or
// failing disk would, while the engine's own connection stays open. Beside it, the files a store
// must refuse untouched (a window's outbox, another program's database) and the bytes of a
// folder, to show that they were.

#include "Outbox.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVariant>

namespace veltra::test {

class RawDb {
public:
    // `failWhenBusy`: a locked file fails a statement at once instead of after SQLite's wait.
    explicit RawDb(const QString& path, bool failWhenBusy = true)
        : name_(QStringLiteral("raw-") + QString::number(++counter())) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        if (failWhenBusy)
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        ok_ = db.open();
    }
    ~RawDb() {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    bool isOpen() const { return ok_; }
    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // Runs a statement; returns the error text, empty on success.
    QString exec(const QString& sql) {
        QSqlQuery q(db());
        if (!q.exec(sql))
            return q.lastError().text().isEmpty() ? QStringLiteral("error") : q.lastError().text();
        return QString();
    }

    // Refuses `what` ("INSERT", "UPDATE OF SentoNSL", ...) with the message of a full disk;
    // returns the error text, empty on success.
    QString refuse(const QString& what) {
        return exec(
            QStringLiteral("CREATE TRIGGER refuse BEFORE ") + what +
            QStringLiteral(" ON aestable BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    }
    QString allow() { return exec(QStringLiteral("DROP TRIGGER IF EXISTS refuse")); }

    // The first column of every row of a query, as variants; `error` gets the error text.
    QVariantList column(const QString& sql, QString* error = nullptr) {
        QVariantList out;
        QSqlQuery q(db());
        if (!q.exec(sql)) {
            if (error)
                *error = q.lastError().text();
            return out;
        }
        while (q.next())
            out << q.value(0);
        return out;
    }

    QVariant scalar(const QString& sql) {
        const QVariantList v = column(sql);
        return v.isEmpty() ? QVariant() : v.first();
    }

    // The schema as SQLite keeps it: every object's type, name and SQL text.
    QStringList schema() {
        QStringList out;
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
        while (q.next())
            out << q.value(0).toString() + QLatin1Char('|') + q.value(1).toString() + QLatin1Char('|') +
                       q.value(2).toString();
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    QString name_;
    bool ok_ = false;
};

// Every file of a folder (hidden ones too, such as a lock file) with its bytes.
inline QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        out.insert(QFileInfo(path).fileName(), f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    return out;
}

// A window's outbox at `path`: the table aestable with its indexes, holding `row`.
inline void makeWindowOutbox(const QString& path, const OutboxRow& row) {
    Outbox window(Outbox::InFile{path});
    window.open();
    window.append(row);
}

// Another program's database at `path`: a table "customers" with one row. Returns the error text,
// empty on success.
inline QString makeForeignDb(const QString& path) {
    RawDb raw(path);
    QString error = raw.exec(QStringLiteral("CREATE TABLE customers (name TEXT)"));
    if (error.isEmpty())
        error = raw.exec(QStringLiteral("INSERT INTO customers VALUES ('x')"));
    return error;
}

} // namespace veltra::test
