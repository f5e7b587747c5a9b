#pragma once

#include <QByteArray>

namespace veltra::base64 {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
QByteArray encode(const QByteArray& bytes);

// The cipher's lenient reader: missing "=" padding is accepted (appended up to a multiple of
// four). Any character outside the alphabet (besides trailing "=") fails with ECryptoPack(-18);
// that includes "|", "}", "~" and DEL, so a piece of plain JSON text always fails.
QByteArray decodeLenient(const QByteArray& text);

// The same on raw buffers, for callers that reuse their buffers.
// encodedSize(n) = 4 * ceil(n / 3); maxDecodedSize(n) = 3 * ceil(n / 4).
// decodeLenientInto returns the decoded length, or -18 when the text is no Base64 text.
constexpr qsizetype encodedSize(qsizetype n) {
    return (n + 2) / 3 * 4;
}
constexpr qsizetype maxDecodedSize(qsizetype n) {
    return (n + 3) / 4 * 3;
}
void encodeInto(const unsigned char* bytes, qsizetype n, char* out) noexcept;
qsizetype decodeLenientInto(const char* text, qsizetype n, unsigned char* out) noexcept;

} // namespace veltra::base64
