#pragma once

#include <QString>

namespace veltra {

// Numbers that the operator types: characters of code 32 or less are trimmed at both ends,
// then the rest must be, in full, an optional sign and decimal digits or a hexadecimal form
// ("$", "x", "X", "0x", "0X" and hex digits, taken as a two's-complement pattern of the
// result's width). Anything else, or a decimal number out of range, gives 0. Never fails.
qint32 SafeStrToInt(const QString& text);
qint64 SafeStrToInt64(const QString& text);

} // namespace veltra
