/*
 * Converts durations and rates between text and numbers. Both parsers read the number with
 * readDecimal as an integer and a count of decimals, then apply the unit. Durations stay in
 * integer arithmetic and must come out as whole milliseconds, while rates become a double.
 */
#include "Duration.h"

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// The longest span accepted: well inside what a timer and the tracker's 32-bit offsets hold.
constexpr qint64 kMaxDurationMs = qint64(std::numeric_limits<qint32>::max()) - 1;

// Reads "<digits>[.<digits>]" at the start of `text` as an exact fraction: whole and
// fraction digits, scaled by 10^fractionDigits. Returns the number of characters read.
struct Decimal {
    qint64 scaled = 0; // the number times 10^decimals
    int decimals = 0;
};

// Adds to `out`, which must start at zero. "1.50" gives scaled 150, decimals 2 and returns 4.
// Returns -1 without digits, for a point with no digit after it, or when the number is too large;
// ".5" is accepted.
qsizetype readDecimal(QStringView text, Decimal& out) {
    qsizetype i = 0;
    bool digits = false;
    bool point = false;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            // Leaves room for one more digit up to 9, so the next line cannot overflow.
            if (out.scaled > (std::numeric_limits<qint64>::max() - 9) / 10)
                return -1;
            out.scaled = out.scaled * 10 + (c - u'0');
            if (point)
                ++out.decimals;
            digits = true;
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            break;
        }
        ++i;
    }
    // Nine decimals at most keep kMaxDurationMs * divisor in parseDurationMs within 64 bits.
    if (!digits || (point && out.decimals == 0) || out.decimals > 9)
        return -1;
    return i;
}

qint64 pow10(int n) {
    qint64 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

} // namespace

std::optional<qint64> parseDurationMs(QStringView text) {
    text = text.trimmed();
    Decimal number;
    const qsizetype n = readDecimal(text, number);
    if (n <= 0)
        return std::nullopt;
    const QStringView unit = text.sliced(n).trimmed();
    qint64 factor = 0;
    if (unit == u"ms")
        factor = 1;
    else if (unit == u"s")
        factor = 1000;
    else if (unit == u"min")
        factor = 60000;
    else
        return std::nullopt;
    const qint64 divisor = pow10(number.decimals);
    // A rough bound that keeps the multiplication below from overflowing. The extra divisor makes
    // up for the division rounding down; the exact limit is tested at the end.
    if (number.scaled > kMaxDurationMs * divisor / factor + divisor)
        return std::nullopt;
    // "1.5s" gives 15 * 1000 / 10 = 1500 ms; "0.0005s" gives 5000 / 10000, which leaves a
    // remainder and is refused.
    const qint64 product = number.scaled * factor;
    if (product % divisor != 0)
        return std::nullopt; // not whole milliseconds
    const qint64 ms = product / divisor;
    if (ms > kMaxDurationMs)
        return std::nullopt;
    return ms;
}

// Uses the largest unit that divides evenly: 120000 gives "2min", 90000 "90s", 1500 "1500ms". Zero
// would divide by every unit, so it is kept apart and gives "0ms".
QString durationText(qint64 ms) {
    if (ms != 0 && ms % 60000 == 0)
        return QString::number(ms / 60000) % u"min"_s;
    if (ms != 0 && ms % 1000 == 0)
        return QString::number(ms / 1000) % u"s"_s;
    return QString::number(ms) % u"ms"_s;
}

std::optional<double> parseRatePerSecond(QStringView text) {
    text = text.trimmed();
    const qsizetype slash = text.indexOf(u'/');
    if (slash < 0)
        return std::nullopt;
    const QStringView number = text.first(slash).trimmed();
    const QStringView unit = text.sliced(slash + 1).trimmed();
    Decimal d;
    // The number must fill the whole text before the slash; -1 never equals a size, so failures
    // end here too.
    if (readDecimal(number, d) != number.size())
        return std::nullopt;
    double value = double(d.scaled) / double(pow10(d.decimals));
    if (unit == u"min")
        value /= 60.0;
    else if (unit != u"s")
        return std::nullopt;
    // The limits apply to the rate per second, after a rate per minute has been divided by 60.
    if (!(value > 0) || !std::isfinite(value) || value > 1e9)
        return std::nullopt;
    return value;
}

} // namespace veltra::runner
