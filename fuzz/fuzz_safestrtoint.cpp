// The operator's number reader on any text, checked against a plain decimal reading.

#include "FuzzSupport.h"
#include "SafeStrToInt.h"
#include "Tminijson.h"

#include <QRegularExpression>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

// Only codes 0 to 32 are cut, control characters included. QString::trimmed would also take a
// no-break space (160); here it stays, and the text then fails the decimal pattern.
QString trimmed32(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s.at(b).unicode() <= 32)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 32)
        --e;
    return s.mid(b, e - b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = bytes(data, size);
    // Anchored at both ends, so a sign alone, an empty text or "0x1F" does not match and meets
    // only the read-back checks below.
    static const QRegularExpression decimal(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    for (const QString& s : {QString::fromLatin1(in), text(in)}) {
        const qint32 v32 = SafeStrToInt(s);
        const qint64 v64 = SafeStrToInt64(s);
        const QString t = trimmed32(s);
        if (decimal.match(t).hasMatch()) {
            bool ok32 = false, ok64 = false;
            const qint32 e32 = t.toInt(&ok32);
            const qint64 e64 = t.toLongLong(&ok64);
            // A decimal out of range must give 0: for "2147483648" toInt fails, so 0 is expected
            // here, while the 64-bit check still expects 2147483648.
            check(v32 == (ok32 ? e32 : 0), "SafeStrToInt reads a decimal as Qt does", s);
            check(v64 == (ok64 ? e64 : 0), "SafeStrToInt64 reads a decimal as Qt does", s);
        }
        // Applies to text that is no decimal too: whatever nonzero number came out must survive
        // being written and read again.
        if (v32 != 0)
            check(SafeStrToInt(QString::number(v32)) == v32, "SafeStrToInt reads its own number back");
        if (v64 != 0)
            check(SafeStrToInt64(QString::number(v64)) == v64, "SafeStrToInt64 reads its own number back");
        qint32 r32 = 0;
        qint64 r64 = 0;
        (void)tryStrToInt(s, r32);
        (void)tryStrToInt64(s, r64);
    }
    return 0;
}
