#pragma once

#include <QByteArray>

namespace veltra::base64 {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
QByteArray encode(const QByteArray& bytes);

// The cipher's lenient reader: missing "=" padding is accepted (appended up to a multiple of
// four). Any character outside the alphabet (besides trailing "=") fails with ECryptoPack(-18);
// that includes "|", "}", "~" and DEL, so a piece of plain JSON text always fails.
QByteArray decodeLenient(const QByteArray& text);

} // namespace veltra::base64
