#pragma once

#include <QByteArray>
#include <QString>

namespace veltra::cp1252 {

// The single-byte code page of the link: Windows-1252, the same table in both directions.
// Characters U+0000..U+007F and U+00A0..U+00FF map to the byte of the same value; the 27
// characters of 0x80..0x9F map to their bytes; the five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to and from U+0081 etc., so every byte
// round-trips. Any other character becomes "?"; a surrogate pair is one character and gives
// one "?", as does a lone surrogate, so the bytes may be fewer than the 16-bit units.
QByteArray encode(const QString& text);
// Appends the bytes of `text` to `out` (a buffer the caller reuses).
void encodeAppend(QStringView text, QByteArray& out);
QString decode(const QByteArray& bytes);

// Text as it reads after a trip through the code page (what goes on the wire, as text).
QString toAnsi(const QString& text);

} // namespace veltra::cp1252
