#pragma once

#include <QByteArray>
#include <QString>

namespace veltra {

// Decodes bytes in pairs, the first of each pair giving the high four bits. Bytes that are no
// hexadecimal digit count as 0; an odd last byte is ignored. Never fails.
QByteArray HexToBytes(const QByteArray& s);

// The key field's text as the cipher key: the text in the link's code page, then HexToBytes.
QByteArray keyFromText(const QString& keyText);

} // namespace veltra
