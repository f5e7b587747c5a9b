/*
 * Derives the columns from the shared field list, once, and settles which file a path means before
 * SQLite opens it.
 */
#include "OutboxTable.h"

#include "Outbox.h"
#include "OutboxFields.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <type_traits>

using namespace Qt::StringLiterals;

namespace veltra::outboxtable {

namespace {

template <typename T> constexpr const char* sqlType() {
    if constexpr (std::is_same_v<T, QString>)
        return "TEXT";
    else if constexpr (std::is_same_v<T, TDateTime>)
        return "REAL";
    else
        return "INTEGER"; // qint32, qint64 and bool (0/1)
}

} // namespace

const std::vector<Column>& columns() {
    static const std::vector<Column> cols = [] {
        std::vector<Column> out;
        // Only lends its field types; the values are not read.
        OutboxRow dummy;
        outboxfields::forEachField(dummy, [&](const char* name, auto& field, int) {
            using T = typename std::decay_t<decltype(field)>::value_type;
            out.push_back({QLatin1String(name), QLatin1String(sqlType<T>())});
        });
        return out;
    }();
    return cols;
}

QString columnList() {
    QStringList names;
    for (const Column& c : columns())
        names << c.name;
    return names.join(u", "_s);
}

QString unsentCondition() {
    // The brackets keep the OR whole when an AND is added.
    return u"(SentoNSL IS NULL OR SentoNSL = 0)"_s;
}

QString cutText(const QString& text, int size) {
    if (size <= 0 || text.size() <= size)
        return text;
    qsizetype n = size;
    // With size 20 and a pair at indexes 19 and 20, the cut moves back to 19 characters.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

QString realFile(const QString& path, const QString& name) {
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    // exists() follows links, so a link that gets here has no target; the folder check below would
    // let it pass.
    if (info.isSymLink())
        throw EOutboxError(u"the outbox "_s % name % u" is a link to "_s %
                           QDir::toNativeSeparators(info.symLinkTarget()) % u", which does not exist"_s);
    // A file not yet created has no canonical path, so its folder is resolved instead; the result
    // is empty when the folder is missing.
    const QString folder = info.absoluteDir().canonicalPath();
    if (folder.isEmpty())
        throw EOutboxError(u"the folder "_s % QDir::toNativeSeparators(info.absolutePath()) %
                           u" of the outbox "_s % name % u" does not exist"_s);
    return QDir(folder).absoluteFilePath(info.fileName());
}

} // namespace veltra::outboxtable
