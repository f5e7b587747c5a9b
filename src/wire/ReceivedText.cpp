#include "ReceivedText.h"

#include "TAESEncryption.h"

#include <algorithm>

namespace veltra {

QString decryptReceived(TAESEncryption& crypt, const QByteArray& piece) {
    // The cut is made on the bytes, so that the text is made once, already cut.
    const QByteArrayView plain = crypt.decryptView(piece);
    const qsizetype brace = plain.indexOf('}');
    if (brace < 0)
        return QString::fromLatin1(plain);
    const qsizetype kept = brace + 1;
    const qsizetype resume = std::min(plain.size(), kept + 10);
    QString text;
    text.reserve(kept + plain.size() - resume);
    text.append(QLatin1StringView(plain.constData(), kept));
    text.append(QLatin1StringView(plain.constData() + resume, plain.size() - resume));
    return text;
}

QString dropAfterFirstBrace(QString text) {
    const qsizetype brace = text.indexOf(u'}');
    if (brace >= 0)
        text.remove(brace + 1, 10);
    return text;
}

} // namespace veltra
