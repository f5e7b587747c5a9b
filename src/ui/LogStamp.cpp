#include "LogStamp.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace veltra {

LogStamp::LogStamp(const QLocale& locale)
    : locale_(locale), dateFormat_(locale.dateFormat(QLocale::ShortFormat)),
      timeFormat_(withoutTimeZone(locale.timeFormat(QLocale::LongFormat))) {}

QString LogStamp::format(const QDateTime& localTime) const {
    const QString date = locale_.toString(localTime.date(), dateFormat_);
    if (localTime.time() == QTime(0, 0))
        return date;
    return date % u' ' % locale_.toString(localTime.time(), timeFormat_);
}

namespace {

bool isBlank(QChar c) {
    return c.isSpace();
}

QChar closingOf(QChar open) {
    if (open == u'(')
        return u')';
    if (open == u'[')
        return u']';
    return QChar();
}

} // namespace

QString LogStamp::withoutTimeZone(const QString& timeFormat) {
    QString out;
    out.reserve(timeFormat.size());
    qsizetype protectedLength = 0; // out[0, protectedLength) holds quoted text: never trimmed
    bool inQuote = false;
    qsizetype i = 0;
    const qsizetype n = timeFormat.size();
    while (i < n) {
        const QChar c = timeFormat.at(i);
        if (c == u'\'') {
            out.append(c);
            inQuote = !inQuote;
            ++i;
            protectedLength = out.size();
            continue;
        }
        if (inQuote || c != u't') {
            out.append(c);
            ++i;
            if (inQuote)
                protectedLength = out.size();
            continue;
        }
        // An unquoted run of 't': the time-zone field.
        while (i < n && timeFormat.at(i) == u't')
            ++i;
        // A bracket that held nothing but the field goes with it.
        if (out.size() > protectedLength && i < n && timeFormat.at(i) == closingOf(out.back())) {
            out.chop(1);
            ++i;
        }
        // Drop the blanks that separated the field from what came before it; at the start, or
        // right after another field, drop the blanks that follow it instead.
        const qsizetype before = out.size();
        while (out.size() > protectedLength && isBlank(out.back()))
            out.chop(1);
        if (out.size() == before) {
            while (i < n && isBlank(timeFormat.at(i)))
                ++i;
        }
    }
    return out;
}

} // namespace veltra
