// The cipher of the receive path with a fixed key: any piece of wire text taken by the keyed
// receive procedure (decrypt, then cut ten characters after the first right brace) fails only
// with ECryptoPack, and a plaintext encrypted as the NSL would comes back unchanged after the
// cut. No engine: fuzz_receive takes small inputs through the whole engine.
//
// Input (the layout of fuzz_receive, so its corpus seeds this target): byte 0 chooses the mode,
// bytes 1 and 2 are unused here, the rest is the payload.
//   mode even: the payload is wire text, split at ETX into pieces (the first eight are taken).
//   mode odd:  the payload is a plaintext; it is encrypted here and must come back.

#include "Base64.h"
#include "ECryptoPack.h"
#include "FuzzSupport.h"
#include "ReceivedText.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QList>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

constexpr int kMaxPieces = 8;

// The processing tick's reading of a queued text.
void read(const QString& text) {
    const Tminijson rec(text);
    if (rec.getinteger(QStringLiteral("cmd")) == 104) {
        try {
            (void)rec.getdatetime(QStringLiteral("quittime"));
        } catch (const EConvertError&) {
        }
    }
    (void)rec.getint64(QStringLiteral("trid"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const QByteArray payload = bytes(data + 3, size - 3);

    if (data[0] % 2 == 0) {
        // At most kMaxPieces pieces: a piece that does not decrypt costs a throw, which the
        // address sanitizer makes dear, and the next piece tells no more than the first.
        qsizetype from = 0;
        for (int n = 0; n < kMaxPieces && from <= payload.size(); ++n) {
            qsizetype etx = payload.indexOf('\x03', from);
            if (etx < 0)
                etx = payload.size();
            const QByteArray piece = payload.mid(from, etx - from);
            from = etx + 1;
            if (piece.isEmpty())
                continue;
            try {
                const QString text = decryptReceived(linkCipher(), piece);
                check(text == cutAfterFirstBrace(QString::fromLatin1(linkCipher().decryptBytes(piece))),
                      "the received text is the decrypted piece after the cut");
                read(text);
            } catch (const ECryptoPack&) {
            }
        }
        return 0;
    }

    const QString plain = QString::fromLatin1(payload);
    const QByteArray cipherText = linkCipher().encryptBytes(payload);
    check(linkCipher().Decrypt(linkCipher().Encrypt(plain)) == plain, "Decrypt gives back what Encrypt took");
    check(base64::decodeLenient(cipherText).size() == 16 * (payload.size() / 16 + 2),
          "the cipher text has the IV and the padded blocks");
    check(linkCipher().decryptBytes(cipherText) == payload, "decryptBytes gives back the plaintext");
    check(!cipherText.contains('\x03'), "a cipher text never holds ETX");
    const QString text = decryptReceived(linkCipher(), cipherText);
    check(text == cutAfterFirstBrace(plain), "the received text is the plaintext after the cut");
    read(text);
    return 0;
}
