#pragma once

#include <QLocale>
#include <QString>

class QDateTime;

namespace veltra {

// The stamp in front of every log line: the user's regional short date, one blank and the long
// time (without a time-zone field, since the readings are local wall-clock times); the time is
// left out when the value falls exactly on midnight. The formats are read once, when the stamp
// is made, so a change of the regional settings during a run does not change the log.
class LogStamp {
public:
    explicit LogStamp(const QLocale& locale = QLocale::system());

    QString format(const QDateTime& localTime) const;

    QString dateFormat() const { return dateFormat_; }
    QString timeFormat() const { return timeFormat_; }

    // A time format without its time-zone field ("t", "tt", ...): quoted literals are kept, and
    // the blanks or separators that only stood next to the dropped field go with it.
    static QString withoutTimeZone(const QString& timeFormat);

private:
    QLocale locale_;
    QString dateFormat_;
    QString timeFormat_;
};

} // namespace veltra
