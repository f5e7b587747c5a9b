// The JSON record: writers, construction from received text, readers and the two text forms.

#include "Tminijson.h"

#include <QLocale>
#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

using namespace Qt::StringLiterals;
using veltra::TDateTime;
using veltra::Tminijson;

using Build = std::function<void(Tminijson&)>;
// Lets Qt Test carry the function objects as a data column, from addColumn to QFETCH.
Q_DECLARE_METATYPE(Build)

namespace {

// Written in place of a double quote inside a string value and turned back into one by getstring,
// so that a quote in the text does not end the value early.
const QChar kDel(127);

QString repeated(QChar c, qsizetype n) {
    return QString(n, c);
}

// Names the reader that a data row uses, so that one table can cover all of them. readAsText maps
// it to the call.
enum class Reader { Integer, Int64, Float, String, Json, Boolean };

} // namespace

// Stands outside the unnamed namespace because the macro specializes a global Qt template. It must
// also come before the first use of Reader as a column.
Q_DECLARE_METATYPE(Reader)

class TestMinijson : public QObject {
    Q_OBJECT

private slots:
    void writers_data();
    void writers();
    void nameCleaning_data();
    void nameCleaning();
    void floatText_data();
    void floatText();
    void floatTextIgnoresLocale();
    void floatRoundTrip_data();
    void floatRoundTrip();
    void dateTimeText_data();
    void dateTimeText();
    void construct_data();
    void construct();
    void constructKeepsAtMostTheLimit();
    void readers_data();
    void readers();
    void integerConversion_data();
    void integerConversion();
    void getdatetime_data();
    void getdatetime();
    void datetimeRoundTripDropsMilliseconds();
    void writtenValuesReadBack();
};

// --- writers ---------------------------------------------------------------------------------

void TestMinijson::writers_data() {
    // A row carries a function that fills an empty record, and the complete text expected from it,
    // outer braces included.
    QTest::addColumn<Build>("build");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty record") << Build([](Tminijson&) {}) << u"{}"_s;
    QTest::newRow("one integer") << Build([](Tminijson& j) { j.addinteger(u"cmd"_s, 100); })
                                 << uR"({"cmd":100})"_s;
    // Commas go between members but not before the first or after the last. The 45 milliseconds
    // come out as ".45", without a leading zero.
    QTest::newRow("mixed members") << Build([](Tminijson& j) {
        j.addinteger(u"cmd"_s, 102);
        j.addinteger(u"trid"_s, 7);
        j.addstring(u"txt"_s, u"Einbruch"_s);
        j.addboolean(u"rtx"_s, false);
        j.addint64(u"pid"_s, 6755403736086333);
        j.adddatetime(u"ts"_s, veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 45));
    }) << uR"({"cmd":102,"trid":7,"txt":"Einbruch","rtx":false,"pid":6755403736086333,"ts":"2024-03-05T14:07:09.45Z"})"_s;
    QTest::newRow("integer extremes") << Build([](Tminijson& j) {
        j.addinteger(u"a"_s, std::numeric_limits<qint32>::min());
        j.addinteger(u"b"_s, std::numeric_limits<qint32>::max());
        j.addint64(u"c"_s, std::numeric_limits<qint64>::min());
        j.addint64(u"d"_s, 0);
    }) << uR"({"a":-2147483648,"b":2147483647,"c":-9223372036854775808,"d":0})"_s;
    QTest::newRow("booleans and float") << Build([](Tminijson& j) {
        j.addboolean(u"t"_s, true);
        j.addfloat(u"f"_s, -1.5);
    }) << uR"({"t":true,"f":-1.5})"_s;
    QTest::newRow("quote in a string is masked")
        << Build([](Tminijson& j) { j.addstring(u"txt"_s, u"a\"b"_s); })
        << (uR"({"txt":"a)"_s + kDel + uR"(b"})"_s);
    // The double quote is the one character replaced in strings. Line breaks and backslashes go
    // out unescaped, and the readers take a backslash as an ordinary character.
    QTest::newRow("line break and backslash unchanged")
        << Build([](Tminijson& j) { j.addstring(u"s"_s, u"a\r\nb\\n\\"_s); }) << u"{\"s\":\"a\r\nb\\n\\\"}"_s;
    QTest::newRow("empty string") << Build([](Tminijson& j) { j.addstring(u"wname"_s, QString()); })
                                  << uR"({"wname":""})"_s;
    // addjson copies its value without checking or masking it, so the caller answers for its form.
    // The quote in "bad" stays a quote, unlike in addstring.
    QTest::newRow("json written unchanged, even when not json") << Build([](Tminijson& j) {
        j.addjson(u"o"_s, uR"({"x":[1,2]})"_s);
        j.addjson(u"bad"_s, u"not \"json"_s);
    }) << uR"({"o":{"x":[1,2]},"bad":not "json})"_s;
    QTest::newRow("empty json value")
        << Build([](Tminijson& j) { j.addjson(u"o"_s, QString()); }) << uR"({"o":})"_s;
    // The date-time value 0 is written as a real date, 1899-12-30 at midnight, and not left out or
    // written as null.
    QTest::newRow("not-set date-time")
        << Build([](Tminijson& j) { j.adddatetime(u"ts"_s, 0); }) << uR"({"ts":"1899-12-30T00:00:00.0Z"})"_s;
    // Adding a name again appends a second member and does not replace the first. The integer
    // reader then returns the first, as a row in readers_data shows.
    QTest::newRow("same name twice") << Build([](Tminijson& j) {
        j.addinteger(u"n"_s, 1);
        j.addinteger(u"n"_s, 2);
    }) << uR"({"n":1,"n":2})"_s;
}

// members() is the record without its outer braces, hence the cut of one character at both ends.
// The second tostring() call shows that the first left the record as it was.
void TestMinijson::writers() {
    QFETCH(Build, build);
    QFETCH(QString, expected);
    Tminijson j;
    build(j);
    QCOMPARE(j.tostring(), expected);
    QCOMPARE(j.members(), expected.mid(1, expected.size() - 2));
    QCOMPARE(j.tostring(), expected); // tostring changes nothing
}

// --- names -----------------------------------------------------------------------------------

void TestMinijson::nameCleaning_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");

    QTest::newRow("plain") << u"trid"_s << u"trid"_s;
    // A separator becomes a blank, so "a:b" and "a b" end up as the same member name.
    QTest::newRow("colon") << u"a:b"_s << u"a b"_s;
    // The replacement is one blank for one character, so nine separators give nine blanks and the
    // length stays the same.
    QTest::newRow("all nine separators") << u"\",/:[\\]{}"_s << repeated(u' ', 9);
    QTest::newRow("other characters stay") << u"ä€-_.'x\u4e2d"_s << u"ä€-_.'x\u4e2d"_s;
    // An empty name is not refused: the member is written as "":1 and found again by the empty
    // name.
    QTest::newRow("empty") << QString() << QString();
}

void TestMinijson::nameCleaning() {
    QFETCH(QString, name);
    QFETCH(QString, written);
    QCOMPARE(veltra::cleanname(name), written);

    // Writers and readers use the same cleaned form, so the member is found by its raw name.
    Tminijson j;
    // Another member goes first, so a reader that ignored the name and took the first value would
    // return 9 instead of 1.
    j.addinteger(u"first"_s, 9);
    j.addinteger(name, 1);
    QCOMPARE(j.members(), u"\"first\":9,\""_s + written + u"\":1"_s);
    QCOMPARE(j.getinteger(name), 1);
}

// --- number text -----------------------------------------------------------------------------

void TestMinijson::floatText_data() {
    // Numbers are rounded to 15 significant digits. From 0.0001 up to below 1E15 they are written
    // in fixed form, outside that range with an E, and with no plus sign or padding in the
    // exponent.
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("one and a half") << 1.5 << u"1.5"_s;
    QTest::newRow("one ten-thousandth, last fixed") << 0.0001 << u"0.0001"_s;
    QTest::newRow("five hundred-thousandths") << 5e-5 << u"5E-5"_s;
    QTest::newRow("ten to the 15th") << 1e15 << u"1E15"_s;
    // The 16 digits 1234567890123456 round to 123456789012346, followed by an exponent because the
    // value is not below 1E15.
    QTest::newRow("16 digits rounded to 15") << 1234567890123456.0 << u"1.23456789012346E15"_s;
    QTest::newRow("largest fixed") << 999999999999999.0 << u"999999999999999"_s;
    // The form is chosen after rounding: the value is below 1E15, but its 15 digits round up to
    // 1E15, so it is written with an exponent.
    QTest::newRow("rounds up into scientific") << 999999999999999.9 << u"1E15"_s;
    QTest::newRow("zero") << 0.0 << u"0"_s;
    // The sign of a negative zero is lost, so both zeros have the same text.
    QTest::newRow("negative zero") << -0.0 << u"0"_s;
    QTest::newRow("integral") << 100.0 << u"100"_s;
    QTest::newRow("negative fraction") << -0.1 << u"-0.1"_s;
    QTest::newRow("third") << 1.0 / 3 << u"0.333333333333333"_s;
    // The sum is 0.30000000000000004 as a double; the excess lies beyond the 15th digit and
    // disappears.
    QTest::newRow("binary noise rounded away") << 0.1 + 0.2 << u"0.3"_s;
    QTest::newRow("small fixed") << 0.00012345 << u"0.00012345"_s;
    QTest::newRow("negative scientific") << -1.5e20 << u"-1.5E20"_s;
    QTest::newRow("tiny") << 2.5e-300 << u"2.5E-300"_s;
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << u"1.79769313486232E308"_s;
    // These three words are not JSON numbers, but getfloat reads them back.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << u"NAN"_s;
    QTest::newRow("infinity") << inf << u"INF"_s;
    QTest::newRow("negative infinity") << -inf << u"-INF"_s;
}

void TestMinijson::floatText() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(Tminijson::floatText(value), text);
}

// German writes a decimal comma, which would end the number early when read: "1234,5" would give
// 1234. Both the writing and the reading therefore run under that locale.
void TestMinijson::floatTextIgnoresLocale() {
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Tminijson j;
    j.addfloat(u"f"_s, 1234.5);
    const double back = Tminijson(j.tostring()).getfloat(u"f"_s);
    // The default is restored before the comparisons because a failed QCOMPARE returns at once and
    // would leave the German locale set for the tests that follow.
    QLocale::setDefault(saved);
    QCOMPARE(j.tostring(), uR"({"f":1234.5})"_s);
    QCOMPARE(back, 1234.5);
}

void TestMinijson::floatRoundTrip_data() {
    QTest::addColumn<double>("value");
    // The values lie on both sides of the switches between fixed and scientific form, for example
    // 1e-4 and 1e-4 * 0.99, and at the ends of the double range.
    for (const double v : {1.5, 0.0001, 5e-5, 1e15, 1234567890123456.0, -0.1, 1.0 / 3, 6.02214076e23,
                           -2.5e-300, 123456.789, 1e-4 * 0.99, 42.0,
                           // 15 digits of the largest values round beyond the type's range
                           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min()})
        QTest::addRow("%s", qPrintable(Tminijson::floatText(v))) << v;
}

void TestMinijson::floatRoundTrip() {
    QFETCH(double, value);
    Tminijson w;
    w.addfloat(u"f"_s, value);
    w.addinteger(u"z"_s, 1);
    w.addfloat(u"last"_s, value); // runs to the end of the stored text
    const Tminijson r(w.tostring());
    // Equal within 15 significant digits: both read back to the same text.
    QCOMPARE(Tminijson::floatText(r.getfloat(u"f"_s)), Tminijson::floatText(value));
    // The largest double is about 1.7976931348623157E308, but its text is 1.79769313486232E308,
    // slightly more than a double can hold. getfloat has to accept it all the same: INF or 0 would
    // give a different text here.
    QCOMPARE(Tminijson::floatText(r.getfloat(u"last"_s)), Tminijson::floatText(value));
}

// --- date-time text --------------------------------------------------------------------------

void TestMinijson::dateTimeText_data() {
    // The milliseconds are written as a plain number, not as a decimal fraction: 5 ms gives ".5"
    // and 45 ms gives ".45". A reader that took ".5" for half a second would be wrong.
    QTest::addColumn<TDateTime>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("not set") << 0.0 << u"1899-12-30T00:00:00.0Z"_s;
    QTest::newRow("45 ms") << veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 45)
                           << u"2024-03-05T14:07:09.45Z"_s;
    QTest::newRow("5 ms") << veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 5) << u"2024-03-05T14:07:09.5Z"_s;
    QTest::newRow("999 ms") << veltra::encodeDateTime(2024, 12, 31, 23, 59, 59, 999)
                            << u"2024-12-31T23:59:59.999Z"_s;
    // The year is padded to four digits, which keeps the later fields at the positions where
    // getdatetime expects them.
    QTest::newRow("year with leading zeros")
        << veltra::encodeDateTime(1, 1, 1) << u"0001-01-01T00:00:00.0Z"_s;
    // Half a millisecond below midnight rounds into the next day.
    QTest::newRow("rounds into next day")
        << veltra::encodeDateTime(2024, 2, 29, 23, 59, 59, 999) + 0.6 / veltra::kMsecsPerDay
        << u"2024-03-01T00:00:00.0Z"_s;
}

void TestMinijson::dateTimeText() {
    QFETCH(TDateTime, value);
    QFETCH(QString, text);
    QCOMPARE(Tminijson::dateTimeText(value), text);
}

// --- construction ----------------------------------------------------------------------------

void TestMinijson::construct_data() {
    // Construction drops the first character, cuts the text at its last right brace and also
    // removes the braces directly before that one. What remains is stored as the members, without
    // a check of its form.
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("members");

    QTest::newRow("acknowledgement") << uR"({"cmd":104,"trid":7,"quittime":"2024-03-05T14:07:12.5Z"})"_s
                                     << uR"("cmd":104,"trid":7,"quittime":"2024-03-05T14:07:12.5Z")"_s;
    QTest::newRow("nested object in the middle")
        << uR"({"a":1,"b":{"c":2},"d":3})"_s << uR"("a":1,"b":{"c":2},"d":3)"_s;
    // Both closing braces stand together at the end, so the inner one goes with the outer. With
    // another member after it, as in the row above, the nested object stays whole.
    QTest::newRow("nested object last loses its brace")
        << uR"({"a":1,"b":{"c":2}})"_s << uR"("a":1,"b":{"c":2)"_s;
    // The character dropped here is the blank, so the left brace stays in the members.
    QTest::newRow("blank before the brace") << uR"( {"cmd":5})"_s << uR"({"cmd":5)"_s;
    QTest::newRow("first character dropped whatever it is") << uR"(X"cmd":5})"_s << uR"("cmd":5)"_s;
    QTest::newRow("text after the last brace") << u"{\"a\":1}\r\n  x"_s << uR"("a":1)"_s;
    QTest::newRow("several trailing braces") << uR"({"a":1}}})"_s << uR"("a":1)"_s;
    // Without a right brace there is no place to cut, and nothing is kept, although a complete
    // member was there.
    QTest::newRow("no right brace") << uR"({"a":1)"_s << QString();
    QTest::newRow("empty text") << QString() << QString();
    QTest::newRow("one character") << u"{"_s << QString();
    QTest::newRow("empty object") << u"{}"_s << QString();
}

// tostring() puts one pair of braces around whatever was kept. A record that ended in a nested
// object therefore does not return to its received text: it is one brace short.
void TestMinijson::construct() {
    QFETCH(QString, received);
    QFETCH(QString, members);
    const Tminijson j(received);
    QCOMPARE(j.members(), members);
    QCOMPARE(j.tostring(), u'{' + members + u'}');
}

void TestMinijson::constructKeepsAtMostTheLimit() {
    const qsizetype limit = Tminijson::kMaxReceivedLength;
    // Holds a nested object near the start, whose brace is the one left to cut at once the closing
    // brace falls beyond the limit.
    const QString head = uR"({"a":{"b":1},"s":")"_s;

    // 1 + limit characters: all kept, only the closing brace goes.
    const QString fits = head + repeated(u'x', limit - head.size() - 1) + u"\"}"_s;
    // With the first character dropped, exactly `limit` characters remain, the closing brace being
    // the last of them. Taking it off leaves limit - 1 members characters.
    QCOMPARE(fits.size(), limit + 1);
    const Tminijson whole(fits);
    QCOMPARE(whole.members().size(), limit - 1);
    QCOMPARE(whole.getjson(u"a"_s), uR"({"b":1})"_s);

    // One more character pushes the closing brace beyond the limit: the text is cut back to
    // the last right curly brace within it, and that one goes too.
    const QString over = head + repeated(u'x', limit - head.size()) + u"\"}"_s;
    const Tminijson cut(over);
    QCOMPARE(cut.members(), uR"("a":{"b":1)"_s);
    // Members before the cut stay readable: the text now ends in "b":1, with no brace left to
    // spoil the number. "s" came after the cut and reads as absent.
    QCOMPARE(cut.getinteger(u"b"_s), 1);
    QCOMPARE(cut.getstring(u"s"_s), QString());
}

// --- readers ---------------------------------------------------------------------------------

namespace {

// Turns the results of all readers into text so that the rows need one `expected` column. Floats
// go through floatText and are thus compared to 15 digits.
QString readAsText(const Tminijson& j, Reader reader, const QString& name) {
    switch (reader) {
    case Reader::Integer:
        return QString::number(j.getinteger(name));
    case Reader::Int64:
        return QString::number(j.getint64(name));
    case Reader::Float:
        return Tminijson::floatText(j.getfloat(name));
    case Reader::String:
        return j.getstring(name);
    case Reader::Json:
        return j.getjson(name);
    case Reader::Boolean:
        return j.getboolean(name) ? u"true"_s : u"false"_s;
    }
    // Reached just for a value outside the enumerators, as the cases above all return.
    return {};
}

} // namespace

void TestMinijson::readers_data() {
    // The readers search the stored text for the quoted name and its colon; they do not parse the
    // nesting. Many rows below fix results that follow from this and that a full JSON parser would
    // not give.
    QTest::addColumn<QString>("received");
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    const QString ack = uR"({"cmd":104,"trid":7,"quittime":"2024-03-05T14:07:12.5Z"})"_s;
    QTest::newRow("ack cmd") << ack << Reader::Integer << u"cmd"_s << u"104"_s;
    QTest::newRow("ack trid") << ack << Reader::Integer << u"trid"_s << u"7"_s;
    QTest::newRow("ack time as string")
        << ack << Reader::String << u"quittime"_s << u"2024-03-05T14:07:12.5Z"_s;
    // An absent member is no error: the readers return 0, an empty text or false, which the caller
    // cannot tell from a stored value of that kind.
    QTest::newRow("absent integer") << ack << Reader::Integer << u"nope"_s << u"0"_s;
    QTest::newRow("absent string") << ack << Reader::String << u"nope"_s << QString();
    QTest::newRow("absent json") << ack << Reader::Json << u"nope"_s << QString();
    QTest::newRow("absent boolean") << ack << Reader::Boolean << u"nope"_s << u"false"_s;
    QTest::newRow("absent float") << ack << Reader::Float << u"nope"_s << u"0"_s;

    const QString nested = uR"({"a":1,"b":{"c":2},"d":3})"_s;
    // The value of a nested object runs from its left brace to the first right brace.
    QTest::newRow("nested json") << nested << Reader::Json << u"b"_s << uR"({"c":2})"_s;
    QTest::newRow("after nested") << nested << Reader::Integer << u"d"_s << u"3"_s;
    // A number runs to the next comma, so the text taken for "c" is "2}", which does not convert
    // and gives 0.
    QTest::newRow("inside nested reads 2}") << nested << Reader::Integer << u"c"_s << u"0"_s;
    QTest::newRow("nested json without its brace")
        << uR"({"a":1,"b":{"c":2}})"_s << Reader::Json << u"b"_s << uR"({"c":2)"_s;
    // The first right brace is that of the inner object, so the value ends there and lacks its
    // own.
    QTest::newRow("json without regard to nesting")
        << uR"({"o":{"p":{"q":1}},"z":0})"_s << Reader::Json << u"o"_s << uR"({"p":{"q":1})"_s;
    // The value has to begin with a left brace. The object of "b" further on is not taken for it.
    QTest::newRow("json of a number") << nested << Reader::Json << u"a"_s << QString();
    // The nested "n" stands first in the text and wins over the outer one. The member "m" behind
    // it matters: without it the text would be "5}" and the result 0.
    QTest::newRow("first occurrence wins, also nested")
        << uR"({"x":{"n":5,"m":0},"n":2})"_s << Reader::Integer << u"n"_s << u"5"_s;
    QTest::newRow("first of two members") << uR"({"n":1,"n":2})"_s << Reader::Integer << u"n"_s << u"1"_s;

    // Blanks before an integer are skipped, but one after it makes the conversion fail, and one
    // between name and colon keeps the name from being found.
    QTest::newRow("blank after the colon") << uR"({"cmd": 100})"_s << Reader::Integer << u"cmd"_s << u"100"_s;
    QTest::newRow("blank before the colon") << uR"({"cmd" :100})"_s << Reader::Integer << u"cmd"_s << u"0"_s;
    QTest::newRow("trailing blank") << uR"({"cmd":100 ,"x":1})"_s << Reader::Integer << u"cmd"_s << u"0"_s;
    QTest::newRow("quoted number") << uR"({"trid":"7"})"_s << Reader::Integer << u"trid"_s << u"0"_s;
    QTest::newRow("hex integer") << uR"({"n":$1F})"_s << Reader::Integer << u"n"_s << u"31"_s;
    // One more than the largest 32-bit value gives 0, not a wrapped or clamped number. getint64
    // reads the same text in full.
    QTest::newRow("32-bit overflow") << uR"({"n":2147483648})"_s << Reader::Integer << u"n"_s << u"0"_s;
    QTest::newRow("64-bit reads it") << uR"({"n":2147483648})"_s << Reader::Int64 << u"n"_s
                                     << u"2147483648"_s;
    QTest::newRow("64-bit overflow") << uR"({"n":9223372036854775808})"_s << Reader::Int64 << u"n"_s
                                     << u"0"_s;
    // Construction leaves "a": as the whole text, so the colon is its last character and the
    // readers must not look beyond it.
    QTest::newRow("colon last: empty value") << uR"({"a":})"_s << Reader::Integer << u"a"_s << u"0"_s;
    QTest::newRow("colon last: no string") << uR"({"a":})"_s << Reader::String << u"a"_s << QString();
    QTest::newRow("colon last: no json") << uR"({"a":})"_s << Reader::Json << u"a"_s << QString();
    QTest::newRow("colon last: no float") << uR"({"a":})"_s << Reader::Float << u"a"_s << u"0"_s;
    QTest::newRow("looked up by cleaned name") << uR"({"a b":4})"_s << Reader::Integer << u"a:b"_s << u"4"_s;

    // The value must be exactly "true" up to the comma or the end of the text. A blank, a brace, a
    // capital or quotes around it give false.
    QTest::newRow("true") << uR"({"b":true,"x":0})"_s << Reader::Boolean << u"b"_s << u"true"_s;
    QTest::newRow("true last") << uR"({"b":true})"_s << Reader::Boolean << u"b"_s << u"true"_s;
    QTest::newRow("blank before true") << uR"({"b": true})"_s << Reader::Boolean << u"b"_s << u"false"_s;
    QTest::newRow("true} nested") << uR"({"o":{"b":true},"z":1})"_s << Reader::Boolean << u"b"_s
                                  << u"false"_s;
    QTest::newRow("True") << uR"({"b":True})"_s << Reader::Boolean << u"b"_s << u"false"_s;
    QTest::newRow("quoted true") << uR"({"b":"true"})"_s << Reader::Boolean << u"b"_s << u"false"_s;

    QTest::newRow("masked quote unmasked")
        << (uR"({"s":"a)"_s + kDel + uR"(b"})"_s) << Reader::String << u"s"_s << u"a\"b"_s;
    // The string ends at the quote after the backslash, so the value is "a" and a backslash, and
    // the rest is ignored.
    QTest::newRow("backslash quote still ends")
        << uR"({"s":"a\"b"})"_s << Reader::String << u"s"_s << u"a\\"_s;
    // Without a closing quote the string runs to the end of the stored text, from which
    // construction has already removed the brace.
    QTest::newRow("no closing quote: to the end")
        << uR"({"a":1,"s":"abc})"_s << Reader::String << u"s"_s << u"abc"_s;
    QTest::newRow("string of a number") << uR"({"s":12})"_s << Reader::String << u"s"_s << QString();

    QTest::newRow("float") << uR"({"f":1.5,"g":2})"_s << Reader::Float << u"f"_s << u"1.5"_s;
    QTest::newRow("float last") << uR"({"g":2,"f":-0.25})"_s << Reader::Float << u"f"_s << u"-0.25"_s;
    // A comma ends the number, so "1,5" reads as 1 and the 5 is left over.
    QTest::newRow("float comma ends it") << uR"({"f":1,5})"_s << Reader::Float << u"f"_s << u"1"_s;
    QTest::newRow("float lower-case exponent")
        << uR"({"f":2.5e-3})"_s << Reader::Float << u"f"_s << u"0.0025"_s;
    QTest::newRow("float scientific")
        << uR"({"f":1.23456789012346E15})"_s << Reader::Float << u"f"_s << u"1.23456789012346E15"_s;
    // Floats may have blanks on both sides, whereas integers may have them in front but not
    // behind.
    QTest::newRow("float blanks around") << uR"({"f": 7.5 })"_s << Reader::Float << u"f"_s << u"7.5"_s;
    QTest::newRow("float NAN") << uR"({"f":NAN})"_s << Reader::Float << u"f"_s << u"NAN"_s;
    // One step above the 15-digit text of the largest double, 1.79769313486232E308, is out of
    // range and gives 0, not INF.
    QTest::newRow("float beyond the largest 15 digits")
        << uR"({"f":1.79769313486233E308})"_s << Reader::Float << u"f"_s << u"0"_s;
    QTest::newRow("float INF") << uR"({"f":INF})"_s << Reader::Float << u"f"_s << u"INF"_s;
    QTest::newRow("float -INF") << uR"({"f":-INF})"_s << Reader::Float << u"f"_s << u"-INF"_s;
    QTest::newRow("float garbage") << uR"({"f":1.5x})"_s << Reader::Float << u"f"_s << u"0"_s;
    QTest::newRow("float quoted") << uR"({"f":"1.5"})"_s << Reader::Float << u"f"_s << u"0"_s;
    QTest::newRow("float double sign") << uR"({"f":+-1})"_s << Reader::Float << u"f"_s << u"0"_s;
    QTest::newRow("float out of range") << uR"({"f":1e999})"_s << Reader::Float << u"f"_s << u"0"_s;
}

void TestMinijson::readers() {
    QFETCH(QString, received);
    QFETCH(Reader, reader);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const Tminijson j(received);
    // Kept to show that reading leaves the record's text as it was.
    const QString before = j.members();
    QCOMPARE(readAsText(j, reader, name), expected);
    QCOMPARE(j.members(), before);
}

// --- integer rules ---------------------------------------------------------------------------

void TestMinijson::integerConversion_data() {
    // The same text goes to both conversions. Where a conversion is expected to fail, its value
    // column is a filler that integerConversion does not compare.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok32");
    QTest::addColumn<qint32>("v32");
    QTest::addColumn<bool>("ok64");
    QTest::addColumn<qint64>("v64");

    const qint64 min32 = std::numeric_limits<qint32>::min();
    QTest::newRow("decimal") << u"100"_s << true << 100 << true << qint64(100);
    QTest::newRow("leading blanks") << u"   100"_s << true << 100 << true << qint64(100);
    // Of the white space, just the blank is skipped in front; a tab fails the conversion.
    QTest::newRow("leading tab") << u"\t100"_s << false << 0 << false << qint64(0);
    QTest::newRow("trailing blank") << u"100 "_s << false << 0 << false << qint64(0);
    QTest::newRow("trailing brace") << u"2}"_s << false << 0 << false << qint64(0);
    QTest::newRow("empty") << QString() << false << 0 << false << qint64(0);
    QTest::newRow("blanks only") << u"   "_s << false << 0 << false << qint64(0);
    QTest::newRow("plus sign") << u"+5"_s << true << 5 << true << qint64(5);
    QTest::newRow("minus sign") << u"-5"_s << true << -5 << true << qint64(-5);
    QTest::newRow("sign alone") << u"-"_s << false << 0 << false << qint64(0);
    QTest::newRow("dollar hex") << u"$ff"_s << true << 255 << true << qint64(255);
    QTest::newRow("x hex") << u"x10"_s << true << 16 << true << qint64(16);
    QTest::newRow("X hex") << u"X10"_s << true << 16 << true << qint64(16);
    QTest::newRow("0x hex") << u"0x10"_s << true << 16 << true << qint64(16);
    QTest::newRow("0X hex") << u"0X1a"_s << true << 26 << true << qint64(26);
    // The sign comes before the hex prefix, so this is minus 16.
    QTest::newRow("negative hex") << u"-$10"_s << true << -16 << true << qint64(-16);
    QTest::newRow("prefix alone") << u"0x"_s << false << 0 << false << qint64(0);
    // Hex digits that fill 32 bits are taken as a bit pattern and give -1 in 32 bits, while the
    // 64-bit conversion gives 4294967295. The decimal 2147483648 below has no such reading and
    // fails in 32 bits.
    QTest::newRow("32-bit pattern") << u"$FFFFFFFF"_s << true << -1 << true << qint64(0xFFFFFFFF);
    QTest::newRow("33-bit hex") << u"$100000000"_s << false << 0 << true << qint64(0x100000000);
    QTest::newRow("max") << u"2147483647"_s << true << 2147483647 << true << qint64(2147483647);
    // min32 is a 64-bit value, and a row's values must have the exact type of their column, so it
    // is cast for v32.
    QTest::newRow("min") << u"-2147483648"_s << true << qint32(min32) << true << min32;
    QTest::newRow("above max") << u"2147483648"_s << false << 0 << true << qint64(2147483648);
    QTest::newRow("decimal point") << u"1.5"_s << false << 0 << false << qint64(0);
}

void TestMinijson::integerConversion() {
    QFETCH(QString, text);
    QFETCH(bool, ok32);
    QFETCH(qint32, v32);
    QFETCH(bool, ok64);
    QFETCH(qint64, v64);
    // A starting value that no row expects, so a result set to 0 on failure would be noticed.
    qint32 r32 = 12345;
    qint64 r64 = 12345;
    QCOMPARE(veltra::tryStrToInt(text, r32), ok32);
    QCOMPARE(r32, ok32 ? v32 : 12345); // untouched on failure
    QCOMPARE(veltra::tryStrToInt64(text, r64), ok64);
    QCOMPARE(r64, ok64 ? v64 : 12345);
}

// --- date-time reader ------------------------------------------------------------------------

void TestMinijson::getdatetime_data() {
    // Three outcomes are told apart: a date, 0 for a missing string or numbers that make no date,
    // and an EConvertError for a string that is too short or has a field that is not a number.
    QTest::addColumn<QString>("received");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<TDateTime>("expected");

    const auto at = [](const char* value) -> QString {
        return u"{\"t\":\""_s + QLatin1String(value) + u"\"}"_s;
    };
    const TDateTime ack = veltra::encodeDateTime(2024, 3, 5, 14, 7, 12);
    QTest::newRow("valid, fraction ignored") << at("2024-03-05T14:07:12.5Z") << false << ack;
    // The fields are taken from fixed positions, so the characters between them may be anything.
    QTest::newRow("separators not looked at") << at("2024/03/05 14h07m12") << false << ack;
    // 18 characters are the shortest text accepted. The seconds field then has one digit, and "1"
    // is read as 1 second.
    QTest::newRow("exactly 18 characters")
        << at("2024-03-05T14:07:1") << false << veltra::encodeDateTime(2024, 3, 5, 14, 7, 1);
    QTest::newRow("blank-led field") << at("2024- 3-05T14:07:12") << false << ack;
    QTest::newRow("leap day") << at("2024-02-29T00:00:00") << false << veltra::encodeDateTime(2024, 2, 29);
    // The fields are numbers but no valid date, which gives 0 without an exception. The rows down
    // to the negative month follow the same rule.
    QTest::newRow("month 13") << at("2024-13-05T14:07:12.5Z") << false << 0.0;
    QTest::newRow("no leap day") << at("2023-02-29T00:00:00") << false << 0.0;
    QTest::newRow("hour 24") << at("2024-03-05T24:00:00") << false << 0.0;
    QTest::newRow("second 60") << at("2024-03-05T23:59:60") << false << 0.0;
    QTest::newRow("year 0") << at("0000-03-05T14:07:12") << false << 0.0;
    QTest::newRow("negative month") << at("2024--1-05T14:07:12") << false << 0.0;
    QTest::newRow("absent") << uR"({"x":"2024-03-05T14:07:12"})"_s << false << 0.0;
    QTest::newRow("number value") << uR"({"t":45356})"_s << false << 0.0;
    // Unlike getstring, which would return the text up to the end, getdatetime does not accept a
    // string without its closing quote and gives 0.
    QTest::newRow("no closing quote") << uR"({"t":"2024-03-05T14:07:12})"_s << false << 0.0;
    // A string that is present but empty throws, while an absent member gives 0.
    QTest::newRow("empty string") << at("") << true << 0.0;
    QTest::newRow("too short") << at("2024-03-05T14:07") << true << 0.0;
    // The month field "0a" is no number, so this throws, whereas month 13 above gives 0.
    QTest::newRow("letter in a field") << at("2024-0a-05T14:07:12") << true << 0.0;
    QTest::newRow("not a date at all") << at("gestern abend, sp\u00e4t") << true << 0.0;
}

void TestMinijson::getdatetime() {
    QFETCH(QString, received);
    QFETCH(bool, throws);
    QFETCH(TDateTime, expected);
    const Tminijson j(received);
    bool raised = false;
    // Starts at a value that no row expects, so a result that was not assigned cannot pass for 0.
    TDateTime got = -1;
    try {
        got = j.getdatetime(u"t"_s);
    } catch (const veltra::EConvertError& e) {
        raised = true;
        QVERIFY(!e.message().isEmpty());
    }
    QCOMPARE(raised, throws);
    if (!throws) {
        // Compared as text first, so that a failure shows readable dates and not two day numbers.
        QCOMPARE(Tminijson::dateTimeText(got), Tminijson::dateTimeText(expected));
        QCOMPARE(got, expected);
    }
}

// The writer puts 5 ms down as ".5" and the reader ignores the fraction, so a round trip returns
// the whole second, 14:07:09.
void TestMinijson::datetimeRoundTripDropsMilliseconds() {
    Tminijson w;
    w.adddatetime(u"ts"_s, veltra::encodeDateTime(2024, 3, 5, 14, 7, 9, 5));
    QCOMPARE(w.getstring(u"ts"_s), u"2024-03-05T14:07:09.5Z"_s);
    QCOMPARE(Tminijson(w.tostring()).getdatetime(u"ts"_s), veltra::encodeDateTime(2024, 3, 5, 14, 7, 9));
}

// Every writer's output read back by its reader, through a received copy of the text.
void TestMinijson::writtenValuesReadBack() {
    // Holds a quote, a backslash, a line break, characters beyond ASCII and the separators of the
    // record. Its quote is masked when written, so the separators behind it stay inside the
    // string.
    const QString awkward = u"a\"b\\c\r\n\u00e4\u20ac{}:,"_s;
    Tminijson w;
    w.addinteger(u"i"_s, -42);
    w.addint64(u"l"_s, 6755403736086333);
    w.addstring(u"s"_s, awkward);
    w.addboolean(u"b"_s, true);
    // Members follow the nested object on purpose: as the last one it would lose its right brace
    // when `r` is constructed.
    w.addjson(u"o"_s, uR"({"k":1})"_s);
    w.addfloat(u"f"_s, 0.125);
    w.addinteger(u"end"_s, 0);
    const Tminijson r(w.tostring());
    QCOMPARE(r.getinteger(u"i"_s), -42);
    QCOMPARE(r.getint64(u"l"_s), 6755403736086333);
    QCOMPARE(r.getstring(u"s"_s), awkward);
    QCOMPARE(r.getboolean(u"b"_s), true);
    QCOMPARE(r.getjson(u"o"_s), uR"({"k":1})"_s);
    QCOMPARE(r.getfloat(u"f"_s), 0.125);
}

// Runs the tests without an application object, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestMinijson)
#include "test_minijson.moc"
