/*
 * Builds and searches the text of one JSON object directly, with no parse tree. The add methods
 * open space at the end through beginMember and grow, fill it, then set xjsonlength to the new
 * size; MemberWriter does this for a run of members and settles the length in its destructor. The
 * get methods ask findvalue for the position behind the name's colon and cut the value out from
 * there. Both sides clean names by the same rule, and addstring stores inner quotes as DEL, so a
 * quote can serve as the end mark of a text.
 */
#include "Tminijson.h"

#include "IntegerText.h"

#include <QVarLengthArray>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

// Stands in for a double quote inside a text value; getstring turns it back.
constexpr char16_t kDel = 127;

bool isNameSeparator(char16_t c) {
    switch (c) {
    case u'"':
    case u',':
    case u'/':
    case u':':
    case u'[':
    case u'\\':
    case u']':
    case u'{':
    case u'}':
        return true;
    default:
        return false;
    }
}

// Replaces one for one, so callers can size a buffer from the raw name. A name given as a:b is
// stored as "a b" and found under either spelling.
void cleanRange(char16_t* p, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i) {
        if (isNameSeparator(p[i]))
            p[i] = u' ';
    }
}

void maskRange(char16_t* p, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] == u'"')
            p[i] = kDel;
    }
}

// Leading blanks skipped, then the strict integer form.
bool readInteger(QStringView text, int bits, qint64& out) {
    qsizetype i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    return detail::parseStrictInteger(text.sliced(i), bits, out);
}

// The part of `text` from `from` on, at most `len` characters; empty when `from` lies past the end.
QStringView cut(QStringView text, qsizetype from, qsizetype len) {
    // sliced needs a start within the text, so a field past the end is answered here.
    if (from >= text.size())
        return {};
    return text.sliced(from, std::min(len, text.size() - from));
}

} // namespace

QString cleanname(const QString& text) {
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (isNameSeparator(out.at(i).unicode())) {
            // Detach only when something changes.
            cleanRange(reinterpret_cast<char16_t*>(out.data()) + i, out.size() - i);
            break;
        }
    }
    return out;
}

QString maskquotes(const QString& text) {
    QString out = text;
    // indexOf only reads, while data() detaches: a text without quotes goes back still sharing its
    // characters.
    const qsizetype first = out.indexOf(u'"');
    if (first >= 0)
        maskRange(reinterpret_cast<char16_t*>(out.data()) + first, out.size() - first);
    return out;
}

bool tryStrToInt(const QString& text, qint32& out) {
    qint64 v = 0;
    if (!readInteger(text, 32, v))
        return false;
    // Written only on success, so the caller's earlier value survives a failed conversion.
    out = qint32(v);
    return true;
}

bool tryStrToInt64(const QString& text, qint64& out) {
    return readInteger(text, 64, out);
}

// ---------------------------------------------------------------------------------------------

Tminijson::Tminijson(const QString& ajson) {
    // Too short to hold anything behind an opening brace: the record stays empty. For longer texts
    // the first character is dropped whatever it is.
    if (ajson.size() <= 1)
        return;
    // The members are read where they are: the text is shared, not copied.
    const QStringView text =
        QStringView(ajson).sliced(1, std::min<qsizetype>(ajson.size() - 1, kMaxReceivedLength));
    // Everything after the last right curly brace goes, then every trailing right curly brace.
    qsizetype end = text.lastIndexOf(u'}');
    while (end >= 0 && text.at(end) == u'}')
        --end;
    xjson = ajson;
    xjsonfrom = 1;
    xjsonlength = end + 1;
}

QString Tminijson::tostring() const {
    QString out;
    out.reserve(xjsonlength + 2);
    out.append(u'{');
    out.append(membersView());
    out.append(u'}');
    return out;
}

QString Tminijson::members() const {
    if (ownsText())
        return xjson;
    return membersView().toString();
}

void Tminijson::ownText() {
    if (ownsText())
        return;
    // The copy is taken through the old start and length, so these two may change only afterwards.
    xjson = membersView().toString();
    xjsonfrom = 0;
    xjsonlength = xjson.size();
}

void Tminijson::reserve(qsizetype n) {
    // Must come first: room reserved on a shared text would be lost when ownText replaces it.
    ownText();
    xjson.reserve(n);
}

void Tminijson::clear() {
    if (ownsText())
        xjson.resize(0);
    else
        xjson = QString();
    xjsonfrom = 0;
    xjsonlength = 0;
}

// From here until the caller sets xjsonlength, the size and the length disagree and ownsText() is
// false. The caller must fill the new characters and set the length before another write, or
// ownText would cut them off again. The pointer holds only until the text is next resized.
char16_t* Tminijson::grow(qsizetype n) {
    ownText();
    const qsizetype at = xjson.size();
    xjson.resize(at + n); // grows the capacity geometrically
    return reinterpret_cast<char16_t*>(xjson.data()) + at;
}

char16_t* Tminijson::beginMember(const QString& aname, qsizetype extra) {
    const bool comma = xjsonlength > 0;
    const qsizetype n = aname.size();
    // Three is for two quotes and the colon. A second member ab with the value 17 takes 1 + 2 + 3
    // + 2 = 8 characters.
    char16_t* p = grow((comma ? 1 : 0) + n + 3 + extra);
    if (comma)
        *p++ = u',';
    *p++ = u'"';
    std::copy_n(reinterpret_cast<const char16_t*>(aname.constData()), n, p);
    cleanRange(p, n);
    p += n;
    *p++ = u'"';
    *p++ = u':';
    return p;
}

// Stretches the text by the whole room at once and keeps raw pointers into it. While the writer
// lives, the record must not be written in another way, and its readers still see the old length.
Tminijson::MemberWriter::MemberWriter(Tminijson& json, qsizetype room) : json_(json) {
    json.ownText();
    const qsizetype at = json.xjson.size();
    json.xjson.resize(at + room);
    begin_ = reinterpret_cast<char16_t*>(json.xjson.data());
    p_ = begin_ + at;
    end_ = p_ + room;
}

Tminijson::MemberWriter::~MemberWriter() {
    // Cuts off the unused room; taking the length from the new size makes the record own its text
    // again.
    json_.xjson.resize(p_ - begin_);
    json_.xjsonlength = json_.xjson.size();
}

void Tminijson::MemberWriter::name(QStringView name) {
    // The 4 covers a comma, two quotes and the colon. Release builds usually drop these
    // assertions, so keeping within the room is the caller's duty.
    Q_ASSERT(end_ - p_ >= name.size() + 4);
    if (p_ != begin_)
        *p_++ = u',';
    *p_++ = u'"';
    p_ = std::copy_n(reinterpret_cast<const char16_t*>(name.data()), name.size(), p_);
    *p_++ = u'"';
    *p_++ = u':';
}

void Tminijson::MemberWriter::integer(qint64 value) {
    // The longest value, -9223372036854775808, has 20 characters.
    Q_ASSERT(end_ - p_ >= 20);
    // Most members of a message are a single digit, many of them 0.
    if (value >= 0 && value < 10) {
        *p_++ = char16_t(u'0' + value);
        return;
    }
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    for (const char* c = buf; c != res.ptr; ++c)
        *p_++ = char16_t(uchar(*c));
}

void Tminijson::MemberWriter::text(QStringView value) {
    Q_ASSERT(end_ - p_ >= value.size() + 2);
    *p_++ = u'"';
    std::copy_n(reinterpret_cast<const char16_t*>(value.data()), value.size(), p_);
    // Masks the copy, not the caller's text, and keeps its length, so p_ can move on by
    // value.size().
    maskRange(p_, value.size());
    p_ += value.size();
    *p_++ = u'"';
}

void Tminijson::MemberWriter::boolean(bool value) {
    Q_ASSERT(end_ - p_ >= 5);
    for (const char* c = value ? "true" : "false"; *c != 0; ++c)
        *p_++ = char16_t(*c);
}

void Tminijson::addAsciiMember(const QString& aname, const char* value, qsizetype n) {
    char16_t* p = beginMember(aname, n);
    for (qsizetype i = 0; i < n; ++i)
        p[i] = char16_t(uchar(value[i]));
    xjsonlength = xjson.size();
}

void Tminijson::addstring(const QString& aname, const QString& avalue) {
    const qsizetype n = avalue.size();
    char16_t* p = beginMember(aname, n + 2);
    *p++ = u'"';
    std::copy_n(reinterpret_cast<const char16_t*>(avalue.constData()), n, p);
    maskRange(p, n);
    p[n] = u'"';
    xjsonlength = xjson.size();
}

// The value goes in as given, unquoted and unmasked, so it must already be valid JSON text.
void Tminijson::addjson(const QString& aname, const QString& avalue) {
    char16_t* p = beginMember(aname, avalue.size());
    std::copy_n(reinterpret_cast<const char16_t*>(avalue.constData()), avalue.size(), p);
    xjsonlength = xjson.size();
}

void Tminijson::addinteger(const QString& aname, qint32 avalue) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, avalue);
    addAsciiMember(aname, buf, res.ptr - buf);
}

void Tminijson::addint64(const QString& aname, qint64 avalue) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, avalue);
    addAsciiMember(aname, buf, res.ptr - buf);
}

void Tminijson::addfloat(const QString& aname, double avalue) {
    const QString text = floatText(avalue);
    char16_t* p = beginMember(aname, text.size());
    std::copy_n(reinterpret_cast<const char16_t*>(text.constData()), text.size(), p);
    xjsonlength = xjson.size();
}

void Tminijson::adddatetime(const QString& aname, TDateTime avalue) {
    // Holds no quotes, so unlike addstring this needs no masking.
    const QString text = dateTimeText(avalue);
    char16_t* p = beginMember(aname, text.size() + 2);
    *p++ = u'"';
    std::copy_n(reinterpret_cast<const char16_t*>(text.constData()), text.size(), p);
    p[text.size()] = u'"';
    xjsonlength = xjson.size();
}

void Tminijson::addboolean(const QString& aname, bool avalue) {
    if (avalue)
        addAsciiMember(aname, "true", 4);
    else
        addAsciiMember(aname, "false", 5);
}

QString Tminijson::floatText(double value) {
    if (std::isnan(value))
        return u"NAN"_s;
    if (std::isinf(value))
        return value < 0 ? u"-INF"_s : u"INF"_s;
    // Also catches minus zero, which is therefore written without a sign.
    if (value == 0)
        return u"0"_s;

    // d.dddddddddddddde[+-]x: the value rounded to 15 significant digits, in any locale.
    char sci[32];
    // One digit before the point and 14 behind it make 15; with sign and exponent they fit easily
    // in the buffer.
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    char digits[15];
    int count = 0;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9' && count < 15)
            digits[count++] = *p;
    }
    int exp10 = 0;
    // from_chars accepts a minus but not a plus, so the plus is stepped over: e+03 is read from
    // the 0, e-05 from the minus.
    std::from_chars(p + (*(p + 1) == '+' ? 2 : 1), res.ptr, exp10);
    while (count > 1 && digits[count - 1] == '0')
        --count;

    // With the value written as 0.d1d2... times ten to the power e:
    const int e = exp10 + 1;
    std::string out;
    out.reserve(40);
    if (negative)
        out += '-';
    // Plain notation runs from 0.0001 (e is -3) up to 15 digits before the point. Beyond that the
    // exponent form takes over: 0.00001 gives 1E-5 and ten to the 15th gives 1E15.
    if (e >= -3 && e <= 15) {
        if (e <= 0) {
            out += "0.";
            out.append(std::size_t(-e), '0');
            out.append(digits, std::size_t(count));
        } else {
            // 1200 has the digits 12 and e 4, so two zeros are added; 1234.5 has five digits, so
            // the last goes behind the point.
            const int intDigits = std::min(e, count);
            out.append(digits, std::size_t(intDigits));
            if (count < e)
                out.append(std::size_t(e - count), '0');
            if (count > e) {
                out += '.';
                out.append(digits + e, std::size_t(count - e));
            }
        }
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, std::size_t(count - 1));
        }
        out += 'E';
        out += std::to_string(e - 1);
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

QString Tminijson::dateTimeText(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    // Milliseconds are not padded, so 7 ends the text in .7Z; the fields before them keep fixed
    // places for years of four digits.
    return QString::asprintf("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%dZ", p.year, p.month, p.day, p.hour, p.minute,
                             p.second, p.msec);
}

// ---------------------------------------------------------------------------------------------

qsizetype Tminijson::findvalue(const QString& aname) const {
    // The pattern "name": with the cleaned name; short names stay on the stack.
    QVarLengthArray<char16_t, 64> pattern;
    pattern.resize(aname.size() + 3);
    pattern[0] = u'"';
    std::copy_n(reinterpret_cast<const char16_t*>(aname.constData()), aname.size(), pattern.data() + 1);
    // The same cleaning as in beginMember, without which a name with a separator would never
    // match.
    cleanRange(pattern.data() + 1, aname.size());
    pattern[aname.size() + 1] = u'"';
    pattern[aname.size() + 2] = u':';
    // The first place of the pattern. A plain search: the texts are short and every candidate
    // starts at a quote, which a general substring search would not know.
    const QStringView all = membersView();
    const char16_t* text = reinterpret_cast<const char16_t*>(all.data());
    const qsizetype n = all.size();
    const qsizetype m = pattern.size();
    // The first match wins, even one inside a nested object. The result counts from the start of
    // the members: in "a":1,"b":2 the name b matches at 6 and gives 10. It can equal the size when
    // nothing follows the colon, so callers check for that.
    for (qsizetype at = 0; at + m <= n; ++at) {
        if (text[at] == u'"' && std::equal(pattern.data() + 1, pattern.data() + m, text + at + 1))
            return at + m;
    }
    return -1;
}

QStringView Tminijson::plainvalue(qsizetype pos) const {
    const QStringView all = membersView();
    if (pos >= all.size())
        return {};
    // Suits numbers and booleans only, as a text value may itself contain commas.
    qsizetype end = all.indexOf(u',', pos);
    if (end < 0)
        end = all.size();
    return all.sliced(pos, end - pos);
}

QString Tminijson::getstring(const QString& aname) const {
    const QStringView all = membersView();
    const qsizetype pos = findvalue(aname);
    // A missing member and one that is not a text both give an empty string.
    if (pos < 0 || pos >= all.size() || all.at(pos) != u'"')
        return {};
    qsizetype end = all.indexOf(u'"', pos + 1);
    // Without a closing quote the rest of the members is taken.
    if (end < 0)
        end = all.size();
    QString value = all.sliced(pos + 1, end - pos - 1).toString();
    value.replace(QChar(kDel), QChar(u'"'));
    return value;
}

QString Tminijson::getjson(const QString& aname) const {
    const QStringView all = membersView();
    const qsizetype pos = findvalue(aname);
    if (pos < 0 || pos >= all.size() || all.at(pos) != u'{')
        return {};
    // Braces are not counted: the first right brace ends the value, so it is meant for flat
    // objects.
    const qsizetype close = all.indexOf(u'}', pos);
    const qsizetype end = close < 0 ? all.size() : close + 1;
    return all.sliced(pos, end - pos).toString();
}

qint32 Tminijson::getinteger(const QString& aname) const {
    const qsizetype pos = findvalue(aname);
    if (pos < 0)
        return 0;
    qint64 v = 0;
    // Missing, malformed and out-of-range values all read as 0, just like a real 0.
    return readInteger(plainvalue(pos), 32, v) ? qint32(v) : 0;
}

qint64 Tminijson::getint64(const QString& aname) const {
    const qsizetype pos = findvalue(aname);
    if (pos < 0)
        return 0;
    qint64 v = 0;
    return readInteger(plainvalue(pos), 64, v) ? v : 0;
}

double Tminijson::getfloat(const QString& aname) const {
    const qsizetype pos = findvalue(aname);
    if (pos < 0)
        return 0;
    QStringView text = plainvalue(pos).trimmed();
    // The limit keeps the copy below within buf.
    if (text.isEmpty() || text.size() > 400)
        return 0;
    // Only ASCII can form a number; from_chars reads "." whatever the locale.
    char buf[402];
    qsizetype n = 0;
    for (const QChar c : text) {
        if (c.unicode() > 127)
            return 0;
        buf[n++] = char(c.unicode());
    }
    const char* first = buf;
    const char* const last = buf + n;
    bool negative = false;
    // from_chars refuses a leading plus, so the sign is taken off here. The next check then stops
    // a second one: --5 would otherwise read as 5.
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
    }
    if (first == last || *first == '+' || *first == '-')
        return 0;
    double value = 0;
    const auto res = std::from_chars(first, last, value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range && res.ptr == last) {
        // The largest values round up to 15 digits beyond the type's maximum (addfloat writes
        // the maximum as 1.79769313486232E308): those read back as the maximum.
        long double wide = 0;
        const auto w = std::from_chars(first, last, wide, std::chars_format::general);
        // Out of range also covers values too small for a double; wide > 1 keeps those from
        // turning into the maximum. 1.8E308 lies above the upper limit and gives 0.
        if (w.ec == std::errc() && wide > 1 && wide <= 1.79769313486232e308L)
            return negative ? -DBL_MAX : DBL_MAX;
        return 0;
    }
    // The whole text must be used up, so 1.5x gives 0 and not 1.5.
    if (res.ec != std::errc() || res.ptr != last)
        return 0;
    return negative ? -value : value;
}

TDateTime Tminijson::getdatetime(const QString& aname) const {
    const QStringView all = membersView();
    const qsizetype pos = findvalue(aname);
    if (pos < 0 || pos >= all.size() || all.at(pos) != u'"')
        return 0;
    const qsizetype close = all.indexOf(u'"', pos + 1);
    if (close < 0)
        return 0;
    const QStringView text = all.sliced(pos + 1, close - pos - 1);

    // Start and length of year, month, day, hour, minute and second. The characters between them
    // are not checked, and the milliseconds are not read.
    static constexpr qsizetype kFields[6][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    int values[6] = {};
    for (int i = 0; i < 6; ++i) {
        // A short text can leave a field empty. all_of is true for no characters, so the emptiness
        // test keeps such a field from passing as 0.
        const QStringView field = cut(text, kFields[i][0], kFields[i][1]);
        // Plain digits, as a time stamp has them, read at once; anything else the strict way.
        if (!field.isEmpty() &&
            std::all_of(field.begin(), field.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
            int v = 0;
            for (const QChar c : field)
                v = v * 10 + (c.unicode() - u'0');
            values[i] = v;
            continue;
        }
        qint64 v = 0;
        if (!readInteger(field, 32, v))
            throw EConvertError(u'\'' + field.toString() + u"' is not a valid integer value"_s);
        values[i] = int(v);
    }
    TDateTime out = 0;
    // Fields that convert but form no valid date and time give 0 instead of an exception.
    if (!tryEncodeDateTime({values[0], values[1], values[2], values[3], values[4], values[5], 0}, out))
        return 0;
    return out;
}

bool Tminijson::getboolean(const QString& aname) const {
    const qsizetype pos = findvalue(aname);
    if (pos < 0)
        return false;
    // An exact match: True, or true with a blank beside it, reads as false.
    return plainvalue(pos) == u"true";
}

} // namespace veltra
