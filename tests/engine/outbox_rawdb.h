#pragma once
// A second connection to an outbox file, beside the Outbox under test: it reads what is really
// stored (NULL stays NULL), prepares the file in shapes the outbox must refuse, and holds locks.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVariant>

namespace veltra::testing {

class RawDb {
public:
    explicit RawDb(const QString& path) : name_(QStringLiteral("raw-") + QString::number(++counter())) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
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

} // namespace veltra::testing
