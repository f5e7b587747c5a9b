/*
 * Renders a row as one line of text by walking the shared field list, so a field added there
 * appears here too.
 */
#include "OutboxRow.h"

#include "OutboxFields.h"

#include <QStringList>

#include <type_traits>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

template <typename T> QString valueText(const std::optional<T>& field) {
    if (!field)
        return u"NULL"_s;
    if constexpr (std::is_same_v<T, QString>) {
        QString quoted = *field;
        // Backslashes are doubled first; in the other order the one put before a quote would be
        // doubled as well.
        quoted.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s);
        return u'"' % quoted % u'"';
    } else if constexpr (std::is_same_v<T, bool>) {
        return *field ? u"true"_s : u"false"_s;
    } else if constexpr (std::is_same_v<T, TDateTime>) {
        // 17 significant digits tell any two different doubles apart.
        return QString::number(*field, 'g', 17);
    } else {
        return QString::number(*field);
    }
}

} // namespace

QString toString(const OutboxRow& row) {
    QStringList parts;
    parts << u"rowid="_s % QString::number(row.rowid);
    outboxfields::forEachField(row, [&](const char* name, const auto& field, int) {
        parts << QLatin1String(name) % u'=' % valueText(field);
    });
    return u"OutboxRow{"_s % parts.join(u", "_s) % u'}';
}

} // namespace veltra
