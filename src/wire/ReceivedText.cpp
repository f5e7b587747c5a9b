#include "ReceivedText.h"

#include "TAESEncryption.h"

namespace veltra {

QString decryptReceived(TAESEncryption& crypt, const QByteArray& piece) {
    return dropAfterFirstBrace(QString::fromLatin1(crypt.decryptBytes(piece)));
}

QString dropAfterFirstBrace(QString text) {
    const qsizetype brace = text.indexOf(u'}');
    if (brace >= 0)
        text.remove(brace + 1, 10);
    return text;
}

} // namespace veltra
