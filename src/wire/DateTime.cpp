#include "DateTime.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>

namespace veltra {

namespace {

constexpr qint64 kMsPerDay = 86400000;
// Julian day number of 1899-12-30, the day 0 of the day count.
constexpr qint64 kJulianDayOfDayZero = 2415019;
// Values beyond these day counts lie outside years 1..9999 by a wide margin; decoding them
// gives the parts of 0 instead of overflowing.
constexpr double kDecodeLimit = 1.0e9;

QDate dateOfDay(qint64 day) {
    return QDate::fromJulianDay(day + kJulianDayOfDayZero);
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

// Milliseconds since 1970-01-01 00:00 of the local wall clock as a value: the same arithmetic as
// tryEncodeDateTime() on the parts of that reading, without splitting it into parts first. Only
// for readings from day 0 to the end of year 9999; others go through the parts.
constexpr qint64 kDayOfEpoch = 25569;                // 1970-01-01 in the day count
constexpr qint64 kEndOfYear9999Ms = 253402300800000; // 10000-01-01 00:00 since the epoch
TDateTime fromLocalMs(qint64 localMs) {
    if (localMs < -kDayOfEpoch * kMsPerDay || localMs >= kEndOfYear9999Ms)
        return fromQDateTime(QDateTime::fromMSecsSinceEpoch(localMs, Qt::UTC));
    const qint64 sinceEpoch = localMs >= 0 ? localMs / kMsPerDay : -((-localMs + kMsPerDay - 1) / kMsPerDay);
    const double date = double(sinceEpoch + kDayOfEpoch);
    const double time = double(localMs - sinceEpoch * kMsPerDay) / kMsecsPerDay;
    return date + time;
}

} // namespace

bool isValidDateTime(const DateTimeParts& p) {
    return p.year >= 1 && p.year <= 9999 && QDate::isValid(p.year, p.month, p.day) && p.hour >= 0 &&
           p.hour <= 23 && p.minute >= 0 && p.minute <= 59 && p.second >= 0 && p.second <= 59 &&
           p.msec >= 0 && p.msec <= 999;
}

bool tryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
    if (!isValidDateTime(p))
        return false;
    const double date = double(QDate(p.year, p.month, p.day).toJulianDay() - kJulianDayOfDayZero);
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
    const QDate date = dateOfDay(day);
    // Qt's calendar has no year 0 (1 BC is -1); ours counts on through 0, as the proleptic
    // Gregorian years of ISO 8601 do. Only values before year 1 are affected.
    p.year = date.year() < 0 ? date.year() + 1 : date.year();
    p.month = date.month();
    p.day = date.day();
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
    return dateOfDay(day).dayOfWeek();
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

TDateTime LocalTimeFromUtc::operator()(qint64 utcMs) {
    if (utcMs < minuteStart_ || utcMs >= minuteEnd_) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
        offsetMs_ = qint64(local.offsetFromUtc()) * 1000;
        const qint64 intoMinute = ((utcMs % 60000) + 60000) % 60000;
        minuteStart_ = utcMs - intoMinute;
        minuteEnd_ = minuteStart_ + 60000;
        return fromQDateTime(local);
    }
    return fromLocalMs(utcMs + offsetMs_);
}

TDateTime nowLocal() {
    thread_local LocalTimeFromUtc local;
    return local(QDateTime::currentMSecsSinceEpoch());
}

} // namespace veltra
