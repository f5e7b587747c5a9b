// The stamp of the log lines: regional short date, long time without a time zone, midnight.
#include "LogStamp.h"

#include <QDateTime>
#include <QtTest>

using namespace Qt::StringLiterals;
using veltra::LogStamp;

// Checks the log line stamp in two table-driven tests, where Qt Test runs each slot once per row
// of the _data slot of the same name. One test feeds format strings to the static withoutTimeZone;
// the other builds a LogStamp per locale and compares whole stamps, so no row depends on the
// machine's own locale.
class TestLogStamp : public QObject {
    Q_OBJECT
private slots:
    void dropsTheTimeZoneField_data();
    void dropsTheTimeZoneField();
    void formatsInTheRegionalForm_data();
    void formatsInTheRegionalForm();
};

void TestLogStamp::dropsTheTimeZoneField_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zone at the end") << u"HH:mm:ss t"_s << u"HH:mm:ss"_s;
    QTest::newRow("zone after AM/PM") << u"h:mm:ss AP t"_s << u"h:mm:ss AP"_s;
    QTest::newRow("zone at the start") << u"t HH:mm:ss"_s << u"HH:mm:ss"_s;
    QTest::newRow("long zone name") << u"HH:mm:ss tttt"_s << u"HH:mm:ss"_s;
    QTest::newRow("zone in brackets") << u"HH:mm:ss (t)"_s << u"HH:mm:ss"_s;
    // The blanks on both sides of the zone collapse into one, so the fields around it stay
    // separated.
    QTest::newRow("zone inside") << u"HH:mm t ss"_s << u"HH:mm ss"_s;
    QTest::newRow("no zone") << u"HH:mm:ss"_s << u"HH:mm:ss"_s;
    QTest::newRow("t in a quoted literal") << u"HH 'at' mm"_s << u"HH 'at' mm"_s;
    QTest::newRow("quoted blank before zone") << u"HH:mm 'Uhr' t"_s << u"HH:mm 'Uhr'"_s;
    // Two quotes in a row are a literal quote and open no quoted text, so the t after them still
    // counts as a zone.
    QTest::newRow("escaped quote") << u"HH'' t"_s << u"HH''"_s;
    QTest::newRow("only a zone") << u"t"_s << QString();
}

void TestLogStamp::dropsTheTimeZoneField() {
    QFETCH(QString, format);
    QFETCH(QString, expected);
    QCOMPARE(LogStamp::withoutTimeZone(format), expected);
}

void TestLogStamp::formatsInTheRegionalForm_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");
    const QDate day(2024, 5, 6);
    QTest::newRow("de afternoon") << u"de_DE"_s << QDateTime(day, QTime(14, 7, 9)) << u"06.05.24 14:07:09"_s;
    QTest::newRow("de midnight: date only") << u"de_DE"_s << QDateTime(day, QTime(0, 0)) << u"06.05.24"_s;
    // One millisecond past midnight brings the time back, though it reads 00:00:00: only exact
    // midnight drops it.
    QTest::newRow("de just after midnight")
        << u"de_DE"_s << QDateTime(day, QTime(0, 0, 0, 1)) << u"06.05.24 00:00:00"_s;
    QTest::newRow("de last second") << u"de_DE"_s << QDateTime(day, QTime(23, 59, 59))
                                    << u"06.05.24 23:59:59"_s;
    QTest::newRow("us afternoon") << u"en_US"_s << QDateTime(day, QTime(14, 7, 9)) << u"5/6/24 2:07:09 PM"_s;
    QTest::newRow("us midnight: date only") << u"en_US"_s << QDateTime(day, QTime(0, 0)) << u"5/6/24"_s;
}

void TestLogStamp::formatsInTheRegionalForm() {
    QFETCH(QString, locale);
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    const LogStamp stamp{QLocale(locale)};
    QCOMPARE(stamp.format(time), expected);
    // This search also matches a t inside quoted text, so a locale whose time format has such a
    // literal would fail here.
    QVERIFY2(!stamp.timeFormat().contains(u't'), qPrintable(stamp.timeFormat()));
}

QTEST_GUILESS_MAIN(TestLogStamp)
#include "test_logstamp.moc"
