// The day-count date-time type: encoding, decoding with rounding, weekdays and Qt conversions.

#include "DateTime.h"

#include <QDateTime>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <vector>

#include <limits>

using veltra::DateTimeParts;
using veltra::TDateTime;

namespace veltra {

// Has to be in the namespace of DateTimeParts: QCOMPARE is a template and finds the operator
// through the type of its arguments. The same goes for toString.
bool operator==(const DateTimeParts& a, const DateTimeParts& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.msec == b.msec;
}

// Readable parts in failure messages.
char* toString(const DateTimeParts& p) {
    // Qt Test frees the returned text with delete[], so it must be a heap copy; the temporary byte
    // array would be gone after this statement.
    return qstrdup(QString::asprintf("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", p.year, p.month, p.day, p.hour,
                                     p.minute, p.second, p.msec)
                       .toLatin1()
                       .constData());
}

} // namespace veltra

Q_DECLARE_METATYPE(veltra::DateTimeParts)

namespace {

// The time fields default to zero, so rows about dates alone stay short. Nothing is checked here,
// which lets invalidParts build impossible values.
DateTimeParts parts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return DateTimeParts{y, mo, d, h, mi, s, ms};
}

// One millisecond as a fraction of a day, the unit in which the rounding rows state their offsets.
constexpr double kMs = 1.0 / veltra::kMsecsPerDay;

} // namespace

// The slots go from plain encoding through rounding and refusal to the conversions that depend on
// Qt and the zone. Several share a name with a veltra function and hide it, hence the written-out
// namespace in the calls.
class TestDateTime : public QObject {
    Q_OBJECT

private slots:
    void encodeDecode_data();
    void encodeDecode();
    void decodeRounds_data();
    void decodeRounds();
    void invalidParts_data();
    void invalidParts();
    void dayOfWeek_data();
    void dayOfWeek();
    void qtConversions();
    void nowLocalReadsTheWallClock();
    void localTimeAcrossZoneChanges_data();
    void localTimeAcrossZoneChanges();
};

void TestDateTime::encodeDecode_data() {
    QTest::addColumn<DateTimeParts>("parts");
    QTest::addColumn<TDateTime>("value");

    QTest::newRow("day 0") << parts(1899, 12, 30) << 0.0;
    QTest::newRow("1900-01-01") << parts(1900, 1, 1) << 2.0;
    // 1900-01-01 is day 2, and 31 + 28 days later is 61. Counting 1900 as a leap year would give
    // 62.
    QTest::newRow("1900-03-01, 1900 not leap") << parts(1900, 3, 1) << 61.0;
    QTest::newRow("2024-03-05") << parts(2024, 3, 5) << 45356.0;
    QTest::newRow("noon") << parts(2024, 3, 5, 12) << 45356.5;
    QTest::newRow("06:00") << parts(2000, 1, 1, 6) << 36526.25;
    // The whole part counts days and the fraction is added as time of day regardless of sign: -1.5
    // is day -1, 1899-12-29, plus half a day. On a plain number line it would be noon of the day
    // before.
    QTest::newRow("before day 0: fraction is the time of day") << parts(1899, 12, 29, 12) << -1.5;
    QTest::newRow("before day 0, 06:00") << parts(1899, 12, 28, 6) << -2.25;
    QTest::newRow("first day") << parts(1, 1, 1) << -693593.0;
    QTest::newRow("last day") << parts(9999, 12, 31) << 2958465.0;
    QTest::newRow("leap day 2000") << parts(2000, 2, 29) << 36585.0;
}

void TestDateTime::encodeDecode() {
    QFETCH(DateTimeParts, parts);
    QFETCH(TDateTime, value);
    // An unlikely start value, so that the comparison with 0.0 in the day 0 row cannot pass unless
    // `out` was written.
    TDateTime out = 12345;
    QVERIFY(veltra::tryEncodeDateTime(parts, out));
    QCOMPARE(out, value);
    QCOMPARE(veltra::encodeDateTime(parts.year, parts.month, parts.day, parts.hour, parts.minute,
                                    parts.second, parts.msec),
             value);
    QCOMPARE(veltra::decodeDateTime(value), parts);
}

void TestDateTime::decodeRounds_data() {
    QTest::addColumn<TDateTime>("value");
    QTest::addColumn<DateTimeParts>("parts");

    // The rows add fractions of a millisecond to this day, so that the expected carry can be read
    // off the offset.
    const TDateTime day = 45356; // 2024-03-05
    // 45 ms is no exact binary fraction of a day; cutting off instead of rounding could yield 44.
    QTest::newRow("45 ms") << veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 45)
                           << parts(2024, 3, 5, 14, 7, 9, 45);
    QTest::newRow("just below a ms") << day + 0.6 * kMs << parts(2024, 3, 5, 0, 0, 0, 1);
    QTest::newRow("just above a ms") << day + 1.4 * kMs << parts(2024, 3, 5, 0, 0, 0, 1);
    // 999.7 ms rounds to 1000, which is not a valid millisecond field and must become one second.
    // The rows after it push the same carry through minutes, hours, day, month and year.
    QTest::newRow("carry into seconds") << day + 999.7 * kMs << parts(2024, 3, 5, 0, 0, 1, 0);
    QTest::newRow("carry into minutes") << day + 59999.6 * kMs << parts(2024, 3, 5, 0, 1, 0, 0);
    QTest::newRow("carry into hours") << day + 3599999.6 * kMs << parts(2024, 3, 5, 1, 0, 0, 0);
    QTest::newRow("carry into the next day") << day + 1 - 0.3 * kMs << parts(2024, 3, 6);
    QTest::newRow("carry into the next month") << 45352 - 0.3 * kMs << parts(2024, 3, 1); // from Feb 29
    QTest::newRow("carry into the next year") << 45292 - 0.3 * kMs << parts(2024, 1, 1);
    // Day -1 with a fraction just short of 1 rounds up to midnight, and the carry goes forward to
    // day 0. Stepping the number itself away from zero would land on day -2.
    QTest::newRow("negative carries to the later day") << -1.9999999999 << parts(1899, 12, 30);
    // Values that are no number have no date; they decode to the default parts instead of failing.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << DateTimeParts{};
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << DateTimeParts{};
}

void TestDateTime::decodeRounds() {
    QFETCH(TDateTime, value);
    QFETCH(DateTimeParts, parts);
    QCOMPARE(veltra::decodeDateTime(value), parts);
}

void TestDateTime::invalidParts_data() {
    QTest::addColumn<DateTimeParts>("parts");

    QTest::newRow("year 0") << parts(0, 1, 1);
    QTest::newRow("year 10000") << parts(10000, 1, 1);
    QTest::newRow("month 0") << parts(2024, 0, 1);
    QTest::newRow("month 13") << parts(2024, 13, 1);
    QTest::newRow("day 0") << parts(2024, 1, 0);
    QTest::newRow("April 31") << parts(2024, 4, 31);
    // 1900 is divisible by 100 but not by 400, so it has no February 29, unlike 2000 in the
    // encoding table.
    QTest::newRow("1900-02-29") << parts(1900, 2, 29);
    QTest::newRow("2023-02-29") << parts(2023, 2, 29);
    QTest::newRow("hour 24") << parts(2024, 1, 1, 24);
    QTest::newRow("minute 60") << parts(2024, 1, 1, 0, 60);
    QTest::newRow("second 60") << parts(2024, 1, 1, 0, 0, 60);
    QTest::newRow("ms 1000") << parts(2024, 1, 1, 0, 0, 0, 1000);
    QTest::newRow("negative hour") << parts(2024, 1, 1, -1);
}

void TestDateTime::invalidParts() {
    QFETCH(DateTimeParts, parts);
    QVERIFY(!veltra::isValidDateTime(parts));
    TDateTime out = 12345;
    QVERIFY(!veltra::tryEncodeDateTime(parts, out));
    // A refused encoding must leave the caller's value as it was.
    QCOMPARE(out, 12345.0);
}

void TestDateTime::dayOfWeek_data() {
    QTest::addColumn<TDateTime>("value");
    QTest::addColumn<int>("isoDay");

    QTest::newRow("day 0, Saturday") << 0.0 << 6;
    QTest::newRow("Tuesday afternoon") << 45356.6 << 2;
    QTest::newRow("Sunday") << 45361.0 << 7;
    QTest::newRow("Monday") << 45362.99 << 1;
    // The day is -1, a Friday. Rounding down to -2 would wrongly give Thursday, so the fraction
    // has to be cut off towards zero.
    QTest::newRow("Friday before day 0") << -1.5 << 5;
    QTest::newRow("first day, Monday") << -693593.0 << 1;
}

void TestDateTime::dayOfWeek() {
    QFETCH(TDateTime, value);
    QFETCH(int, isoDay);
    QCOMPARE(veltra::dayOfWeek(value), isoDay);
    // Cross-check with Qt's calendar.
    QCOMPARE(veltra::toQDateTime(value).date().dayOfWeek(), isoDay);
}

void TestDateTime::qtConversions() {
    const TDateTime value = veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    const QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9, 45), Qt::LocalTime);
    QCOMPARE(veltra::fromQDateTime(local), value);
    QCOMPARE(veltra::toQDateTime(value), local);
    // The fields are read as they stand; no zone conversion.
    const QDateTime utc(QDate(2024, 3, 5), QTime(14, 7, 9, 45), Qt::UTC);
    QCOMPARE(veltra::fromQDateTime(utc), value);
    // An invalid date-time becomes 0.0, which is also the value of 1899-12-30, so the result alone
    // does not tell the two apart.
    QCOMPARE(veltra::fromQDateTime(QDateTime()), 0.0);
    QCOMPARE(veltra::toQDateTime(0).date(), QDate(1899, 12, 30));
}

void TestDateTime::nowLocalReadsTheWallClock() {
    // Two readings through Qt enclose the one under test. This relies on the wall clock not being
    // set back in between.
    const TDateTime before = veltra::fromQDateTime(QDateTime::currentDateTime());
    const TDateTime now = veltra::nowLocal();
    const TDateTime after = veltra::fromQDateTime(QDateTime::currentDateTime());
    QVERIFY(before <= now);
    QVERIFY(now <= after);
}

void TestDateTime::localTimeAcrossZoneChanges_data() {
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("first"); // UTC
    // Readings a little before and after a change of the zone's offset, as a clock gives them.
    QTest::newRow("spring forward") << QByteArray("Europe/Berlin")
                                    << QDateTime(QDate(2026, 3, 29), QTime(0, 58), Qt::UTC);
    QTest::newRow("fall back") << QByteArray("Europe/Berlin")
                               << QDateTime(QDate(2026, 10, 25), QTime(0, 58), Qt::UTC);
    QTest::newRow("half-hour zone") << QByteArray("Australia/Lord_Howe")
                                    << QDateTime(QDate(2026, 4, 4), QTime(14, 58), Qt::UTC);
    QTest::newRow("no change") << QByteArray("UTC") << QDateTime(QDate(2026, 12, 31), QTime(23, 58), Qt::UTC);
    // Shortly before midnight the value is about -1.9986 and then jumps to 0, so adding elapsed
    // time to an earlier value would fail here.
    QTest::newRow("into day zero") << QByteArray("UTC")
                                   << QDateTime(QDate(1899, 12, 29), QTime(23, 58), Qt::UTC);
    QTest::newRow("out of year 9999")
        << QByteArray("UTC") << QDateTime(QDate(9999, 12, 31), QTime(23, 58), Qt::UTC);
}

void TestDateTime::localTimeAcrossZoneChanges() {
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, first);
    const QByteArray oldZone = qgetenv("TZ");
    // Asked separately because an unset variable and an empty one both read as an empty array but
    // must be restored differently.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    tzset();
    // Created after tzset, so that it works in the zone of this row.
    veltra::LocalTimeFromUtc local;
    int offsetsSeen = 0;
    int lastOffset = first.toLocalTime().offsetFromUtc();
    // Four minutes in steps that land on and next to each minute's edges, then back once.
    const qint64 start = first.toMSecsSinceEpoch();
    std::vector<qint64> readings;
    // 7919 ms does not divide a minute, so these readings fall at a different place in each
    // minute.
    for (qint64 ms = start; ms < start + 4 * 60000; ms += 7919)
        readings.push_back(ms);
    for (qint64 edge = start; edge <= start + 4 * 60000; edge += 60000)
        for (qint64 d : {-1, 0, 1})
            readings.push_back(edge + d);
    // Time must run forward here. The reading added afterwards then jumps back to before the
    // change, which a remembered offset has to survive.
    std::sort(readings.begin(), readings.end());
    readings.push_back(start + 30000);
    for (const qint64 ms : readings) {
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
        if (expected.offsetFromUtc() != lastOffset) {
            ++offsetsSeen;
            lastOffset = expected.offsetFromUtc();
        }
        // The hour is compared first because a wrong offset shows there most plainly; the whole
        // value follows.
        QCOMPARE(veltra::decodeDateTime(local(ms)).hour, expected.time().hour());
        QCOMPARE(local(ms), veltra::fromQDateTime(expected));
    }
    if (hadZone)
        qputenv("TZ", oldZone);
    else
        qunsetenv("TZ");
    tzset();
    // The table's changes must really fall inside the readings, or the case shows nothing.
    QCOMPARE(offsetsSeen > 0, zone != "UTC");
}

QTEST_APPLESS_MAIN(TestDateTime)
#include "test_datetime.moc"
