/*
 * Reads and builds the link's command messages and turns JSON text into frames for the socket.
 * encodeFrame chains encodeText and sealFrame, so encryption works on code-page bytes. A cipher
 * configured and keyed by setUpLinkCipher makes sealFrame encrypt.
 */
#include "Protocol.h"

#include "CodePage.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

using namespace Qt::StringLiterals;

namespace veltra::protocol {

qint32 cmdOf(const Tminijson& json) {
    return json.getinteger(u"cmd"_s);
}

bool isCmd(const Tminijson& json, Cmd cmd) {
    return cmdOf(json) == number(cmd);
}

Tminijson message(Cmd cmd) {
    Tminijson json;
    json.addinteger(u"cmd"_s, number(cmd));
    return json;
}

Tminijson message(Cmd cmd, qint32 trid) {
    Tminijson json = message(cmd);
    json.addinteger(u"trid"_s, trid);
    return json;
}

QByteArray encodeText(const QString& jsonText) {
    return cp1252::encode(jsonText);
}

OutgoingFrame sealFrame(QByteArray plain, TAESEncryption* crypt) {
    OutgoingFrame frame;
    frame.encrypted = crypt != nullptr && crypt->hasKey();
    frame.payload = frame.encrypted ? crypt->encryptBytes(plain) : plain;
    // Moved only after the payload is made from it; earlier, the payload would be built from an
    // empty array.
    frame.plain = std::move(plain);
    frame.bytes.reserve(frame.payload.size() + 1);
    frame.bytes.append(frame.payload);
    frame.bytes.append(kEtx);
    return frame;
}

OutgoingFrame encodeFrame(const QString& jsonText, TAESEncryption* crypt) {
    return sealFrame(encodeText(jsonText), crypt);
}

void setUpLinkCipher(TAESEncryption& crypt, QByteArray&& key) {
    // The length comes before Setkey, which checks the key against it. Output format and Unicode
    // mode must be set because checkSettings refuses their creation values.
    crypt.SetkeyLength(TAESKeyLength::kl128);
    crypt.setType(TAESType::atCBC);
    crypt.setPaddingMode(TPaddingMode::PKCS7);
    crypt.setOutputFormat(TConvertType::base64);
    crypt.setUnicode(TUnicode::noUni);
    crypt.Setkey(std::move(key));
}

} // namespace veltra::protocol
