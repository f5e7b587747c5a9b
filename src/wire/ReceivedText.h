#pragma once

#include <QByteArray>
#include <QString>

namespace veltra {

class TAESEncryption;

// The text of a received frame once a key is held: the piece's bytes decrypted, one character
// per plaintext byte, without the ten characters that follow the first "}" (all that follow,
// when fewer remain). Raises ECryptoPack when the piece is no valid cipher text.
// Simulator and peer read keyed frames the same way.
QString decryptReceived(TAESEncryption& crypt, const QByteArray& piece);

// The cut alone: the ten characters after the first "}" go; a text without "}" stays whole.
QString dropAfterFirstBrace(QString text);

} // namespace veltra
