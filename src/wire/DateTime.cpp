#include "DateTime.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>

namespace veltra {

namespace {

constexpr qint64 kMsPerDay = 86400000;
// Days from 1899-12-30, the day 0 of the day count, to 1970-01-01.
constexpr qint64 kEpochShift = 25569;
// Values beyond these day counts lie outside years 1..9999 by a wide margin; decoding them
// gives the parts of 0 instead of overflowing.
constexpr double kDecodeLimit = 1.0e9;

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && isLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 z, DateTimeParts& p) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    p.year = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
    p.month = m;
    p.day = d;
}

// The calendar day (as a day count) and the millisecond of that day, rounded to the nearest
// millisecond. Negative values carry the time of day as the absolute fraction.
bool splitValue(TDateTime value, qint64& day, qint64& msOfDay) {
    if (!std::isfinite(value) || std::fabs(value) > kDecodeLimit)
        return false;
    const double whole = std::trunc(value);
    day = qint64(whole);
    msOfDay = std::llround(std::fabs(value - whole) * kMsecsPerDay);
    if (msOfDay >= kMsPerDay) {
        // 23:59:59.9995 and later round up to midnight of the next calendar day.
        msOfDay -= kMsPerDay;
        day += 1;
    }
    return true;
}

} // namespace

bool isValidDateTime(const DateTimeParts& p) {
    return p.year >= 1 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 &&
           p.day <= daysInMonth(p.year, p.month) && p.hour >= 0 && p.hour <= 23 && p.minute >= 0 &&
           p.minute <= 59 && p.second >= 0 && p.second <= 59 && p.msec >= 0 && p.msec <= 999;
}

bool tryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
    if (!isValidDateTime(p))
        return false;
    const double date = double(daysFromCivil(p.year, p.month, p.day) + kEpochShift);
    const double time = double(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.msec) / kMsecsPerDay;
    out = date >= 0 ? date + time : date - time;
    return true;
}

TDateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    const DateTimeParts p{year, month, day, hour, minute, second, msec};
    TDateTime out = 0;
    const bool ok = tryEncodeDateTime(p, out);
    Q_ASSERT_X(ok, "encodeDateTime", "invalid date or time");
    Q_UNUSED(ok);
    return out;
}

DateTimeParts decodeDateTime(TDateTime value) {
    DateTimeParts p;
    qint64 day = 0;
    qint64 ms = 0;
    if (!splitValue(value, day, ms))
        return p;
    civilFromDays(day - kEpochShift, p);
    p.msec = int(ms % 1000);
    ms /= 1000;
    p.second = int(ms % 60);
    ms /= 60;
    p.minute = int(ms % 60);
    p.hour = int(ms / 60);
    return p;
}

int dayOfWeek(TDateTime value) {
    qint64 day = 0;
    qint64 ms = 0;
    if (!splitValue(value, day, ms))
        day = 0;
    // Day 0, 1899-12-30, was a Saturday (ISO 6).
    return int(((day % 7) + 7 + 5) % 7) + 1;
}

TDateTime fromQDateTime(const QDateTime& dt) {
    if (!dt.isValid())
        return 0;
    const QDate d = dt.date();
    const QTime t = dt.time();
    TDateTime out = 0;
    tryEncodeDateTime({d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec()}, out);
    return out;
}

QDateTime toQDateTime(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second, p.msec), Qt::LocalTime);
}

TDateTime nowLocal() {
    return fromQDateTime(QDateTime::currentDateTime());
}

} // namespace veltra
