/*
 * Turns typed text into a 32-bit or 64-bit integer, giving 0 for text that does not parse, so a
 * caller cannot tell a typed 0 from a refusal. Both entry points trim the ends first, then hand
 * the rest to one strict parser that takes the result's width in bits. The parser writes its
 * result only just before returning true.
 */
#include "SafeStrToInt.h"

#include "IntegerText.h"

namespace veltra {

namespace detail {

namespace {

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

bool parseStrictInteger(QStringView text, int bits, qint64& out) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n)
        return false; // no digit at all

    // A shift by 64 would be undefined for a 64-bit value, so the full width has its own case.
    const quint64 widthMask = bits >= 64 ? ~quint64(0) : (quint64(1) << bits) - 1;
    if (hex) {
        quint64 pattern = 0;
        int significant = 0;
        for (; i < n; ++i) {
            const int v = hexValue(text[i].unicode());
            if (v < 0)
                return false;
            if (significant > 0 || v != 0)
                ++significant;
            // Leading zeros are not counted: for 32 bits "$00FFFFFFFF" has 8 significant digits
            // and passes, a ninth would make 36 bits.
            if (significant * 4 > bits)
                return false;
            pattern = (pattern << 4) | quint64(v);
        }
        // The mask drops the borrow above the width: for 32 bits "-$FFFFFFFF" becomes 1 and "-$1"
        // becomes -1.
        if (negative)
            pattern = (quint64(0) - pattern) & widthMask;
        // Reinterpret the pattern of the result's width as a signed number.
        if (bits >= 64)
            out = qint64(pattern);
        else
            out = qint64(qint32(quint32(pattern)));
        return true;
    }

    quint64 magnitude = 0;
    // Up to 9 digits for 32 bits, 18 for 64, cannot leave the range: no test per digit.
    const qsizetype safeDigits = bits == 64 ? 18 : bits == 32 ? 9 : 0;
    if (n - i <= safeDigits) {
        for (; i < n; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return false;
            magnitude = magnitude * 10 + (c - u'0');
        }
        out = negative ? qint64(quint64(0) - magnitude) : qint64(magnitude);
        return true;
    }
    const quint64 limit = negative ? (quint64(1) << (bits - 1)) : (quint64(1) << (bits - 1)) - 1;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const quint64 digit = c - u'0';
        // Tested before multiplying, so magnitude never wraps. With limit 2147483647 and magnitude
        // 214748364, a digit 7 passes and an 8 is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negated while unsigned, because the magnitude of the lowest 64-bit value, 2^63, does not fit
    // in qint64.
    out = negative ? qint64(quint64(0) - magnitude) : qint64(magnitude);
    return true;
}

} // namespace detail

namespace {

// Text of nothing but such characters gives an empty view, which the parser refuses.
QStringView trimControls(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 32)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 32)
        --end;
    return text.sliced(begin, end - begin);
}

} // namespace

qint32 SafeStrToInt(const QString& text) {
    qint64 v = 0;
    if (!detail::parseStrictInteger(trimControls(text), 32, v))
        return 0;
    return qint32(v);
}

qint64 SafeStrToInt64(const QString& text) {
    qint64 v = 0;
    if (!detail::parseStrictInteger(trimControls(text), 64, v))
        return 0;
    return v;
}

} // namespace veltra
