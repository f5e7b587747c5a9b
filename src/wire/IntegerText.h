#pragma once

#include <QStringView>

namespace veltra::detail {

// Reads the whole of `text` as an optional sign ("+" or "-") followed by decimal digits or by
// a hexadecimal prefix ("$", "x", "X", "0x", "0X") and hexadecimal digits. A decimal number
// must lie in the signed range of `bits` (32 or 64); a hexadecimal one must fit in `bits` after
// its leading zeros and is taken as a two's-complement pattern, the sign applied afterwards.
// Nothing may precede or follow. Returns false and leaves `out` alone on any other text.
bool parseStrictInteger(QStringView text, int bits, qint64& out);

} // namespace veltra::detail
