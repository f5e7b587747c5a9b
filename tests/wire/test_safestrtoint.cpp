// Numbers the operator types: trimmed, strict, never failing.

#include "SafeStrToInt.h"

#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

// Checks two string-to-integer conversions, 32-bit and 64-bit, against one shared table of texts.
// Each row carries a text and the result expected from either width, so a text that fits only 64
// bits shows 0 in one column and its value in the other. Qt Test pairs the slots by the `_data`
// suffix: it fills the table first, then runs the test slot once per row. Rejected text yields 0,
// the same result as a genuine zero.
class TestSafeStrToInt : public QObject {
    Q_OBJECT

private slots:
    void convert_data();
    void convert();
};

void TestSafeStrToInt::convert_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint32>("v32");
    QTest::addColumn<qint64>("v64");

    // The limits come from numeric_limits because the 64-bit minimum has no direct literal:
    // 9223372036854775808 overflows qint64 before the minus applies.
    const qint32 min32 = std::numeric_limits<qint32>::min();
    const qint64 min64 = std::numeric_limits<qint64>::min();
    const qint64 max64 = std::numeric_limits<qint64>::max();

    // Streamed values must have exactly the column's type, hence the qint64 casts; a bare 0 is an
    // int and suits only v32.
    QTest::newRow("empty") << QString() << 0 << qint64(0);
    QTest::newRow("blanks only") << u"  \t "_s << 0 << qint64(0);
    QTest::newRow("plain") << u"12"_s << 12 << qint64(12);
    QTest::newRow("blank before and after") << u" 12 "_s << 12 << qint64(12);
    // U+0001 is not whitespace, so trimming that removes only whitespace would fail this row.
    QTest::newRow("control characters trimmed") << u"\t\r\n 7 \n\x01"_s << 7 << qint64(7);
    QTest::newRow("decimal comma") << u"1,5"_s << 0 << qint64(0);
    QTest::newRow("decimal point") << u"1.5"_s << 0 << qint64(0);
    QTest::newRow("trailing letter") << u"12a"_s << 0 << qint64(0);
    QTest::newRow("blank inside") << u"1 2"_s << 0 << qint64(0);
    QTest::newRow("blank after sign") << u"- 1"_s << 0 << qint64(0);
    QTest::newRow("exponent") << u"1e3"_s << 0 << qint64(0);
    // These are Unicode digits, which QChar::isDigit accepts; only ASCII digits may count here.
    QTest::newRow("full-width digits") << u"\uff11\uff12"_s << 0 << qint64(0);
    QTest::newRow("sign alone") << u"+"_s << 0 << qint64(0);
    QTest::newRow("two signs") << u"--1"_s << 0 << qint64(0);
    QTest::newRow("minus one") << u"-1"_s << -1 << qint64(-1);
    QTest::newRow("plus") << u"+42"_s << 42 << qint64(42);
    QTest::newRow("leading zeros") << u"007"_s << 7 << qint64(7);
    QTest::newRow("$10") << u"$10"_s << 16 << qint64(16);
    QTest::newRow("0x10") << u"0x10"_s << 16 << qint64(16);
    QTest::newRow("0X10") << u"0X10"_s << 16 << qint64(16);
    QTest::newRow("x10") << u"x10"_s << 16 << qint64(16);
    QTest::newRow("X lower digits") << u"Xff"_s << 255 << qint64(255);
    QTest::newRow("signed hex") << u"-$1"_s << -1 << qint64(-1);
    QTest::newRow("plus hex") << u"+0x10"_s << 16 << qint64(16);
    QTest::newRow("prefix alone") << u"$"_s << 0 << qint64(0);
    QTest::newRow("0x alone") << u"0x"_s << 0 << qint64(0);
    QTest::newRow("sign after prefix") << u"x-1"_s << 0 << qint64(0);
    QTest::newRow("not a hex digit") << u"$1G"_s << 0 << qint64(0);
    QTest::newRow("32-bit max") << u"2147483647"_s << 2147483647 << qint64(2147483647);
    // Out of range gives 0, neither clamped to the maximum nor wrapped to a negative.
    QTest::newRow("32-bit max + 1") << u"2147483648"_s << 0 << qint64(2147483648);
    QTest::newRow("32-bit min") << u"-2147483648"_s << min32 << qint64(min32);
    QTest::newRow("32-bit min - 1") << u"-2147483649"_s << 0 << qint64(-2147483649);
    // Hex is read as a bit pattern at 32 bits, giving -1, while 64 bits has room for 4294967295.
    QTest::newRow("$FFFFFFFF") << u"$FFFFFFFF"_s << -1 << qint64(0xFFFFFFFF);
    QTest::newRow("$80000000") << u"$80000000"_s << min32 << qint64(0x80000000);
    // The pattern is already the 32-bit minimum, and negating it wraps back to itself.
    QTest::newRow("-$80000000") << u"-$80000000"_s << min32 << qint64(-0x80000000LL);
    // Seventeen digits pass because leading zeros don't count towards the width; "17 hex digits"
    // below has as many, but starts with 1 and gives 0.
    QTest::newRow("hex leading zeros") << u"$000000000FFFFFFFF"_s << -1 << qint64(0xFFFFFFFF);
    QTest::newRow("9 hex digits") << u"$100000000"_s << 0 << qint64(0x100000000);
    QTest::newRow("PID default") << u"6755403736086333"_s << 0 << qint64(6755403736086333);
    QTest::newRow("64-bit max") << u"9223372036854775807"_s << 0 << max64;
    QTest::newRow("64-bit max + 1") << u"9223372036854775808"_s << 0 << qint64(0);
    QTest::newRow("64-bit min") << u"-9223372036854775808"_s << 0 << min64;
    QTest::newRow("64-bit min - 1") << u"-9223372036854775809"_s << 0 << qint64(0);
    QTest::newRow("far too long") << u"123456789012345678901234567890"_s << 0 << qint64(0);
    QTest::newRow("64-bit pattern") << u"$FFFFFFFFFFFFFFFF"_s << 0 << qint64(-1);
    QTest::newRow("64-bit sign bit") << u"0x8000000000000000"_s << 0 << min64;
    QTest::newRow("17 hex digits") << u"$10000000000000000"_s << 0 << qint64(0);
}

void TestSafeStrToInt::convert() {
    QFETCH(QString, text);
    QFETCH(qint32, v32);
    QFETCH(qint64, v64);
    // A failed QCOMPARE leaves the function, so the 64-bit check is skipped for that row.
    QCOMPARE(veltra::SafeStrToInt(text), v32);
    QCOMPARE(veltra::SafeStrToInt64(text), v64);
}

// No application object is created, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestSafeStrToInt)
#include "test_safestrtoint.moc"
