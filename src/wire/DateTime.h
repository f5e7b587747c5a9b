#pragma once

#include <QtGlobal>

class QDateTime;

namespace veltra {

// The date-time type of the whole program: days since 1899-12-30 as the integral part,
// the time of day as the fraction. 0 stands for "not set". Values are local wall-clock
// readings; nothing is ever converted between time zones. A span is the difference of two
// values in the same unit, so 3 seconds is 3.0 / 86400.
using TDateTime = double;

constexpr double kMsecsPerDay = 86400000.0;
constexpr TDateTime kSecond = 1.0 / 86400.0;

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int msec = 0;
};

// True when the parts form a valid date (year 1..9999) and time (0..23, 0..59, 0..59, 0..999).
bool isValidDateTime(const DateTimeParts& p);

// Encodes valid parts; returns false and leaves `out` alone for invalid parts.
bool tryEncodeDateTime(const DateTimeParts& p, TDateTime& out);

// Encodes parts that the caller knows to be valid (asserts in debug builds, gives 0 otherwise).
TDateTime encodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int msec = 0);

// Splits a value into its parts, rounded to the nearest millisecond (23:59:59.9995 carries
// into the next day). A value that is not finite, or lies beyond a billion days, gives the
// parts of 0.
DateTimeParts decodeDateTime(TDateTime value);

// ISO day of the week of a value: 1 = Monday ... 7 = Sunday.
int dayOfWeek(TDateTime value);

// Conversions to and from Qt's type, reading and writing the local wall-clock fields as they stand.
TDateTime fromQDateTime(const QDateTime& dt);
QDateTime toQDateTime(TDateTime value);

// The current local wall-clock time.
TDateTime nowLocal();

// Local wall-clock time from readings of UTC. Asking the C library for the local time checks the
// zone's file on every call, which a program stamping thousands of texts a second feels; a time
// zone changes its offset only at whole minutes, so the offset found for one reading holds for the
// rest of its minute of UTC and is looked up again only in the next. (A zone changed on the
// system while the program runs is picked up within a minute.)
class LocalTimeFromUtc {
public:
    TDateTime operator()(qint64 utcMs);

private:
    qint64 minuteStart_ = 0;
    qint64 minuteEnd_ = 0; // empty: nothing looked up yet
    qint64 offsetMs_ = 0;
};

} // namespace veltra
