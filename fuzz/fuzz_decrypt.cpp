// The cipher of the receive path with a fixed key: any piece of wire text taken by the keyed
// receive procedure (decrypt, then cut ten characters after the first right brace) fails only
// with ECryptoPack, and a plaintext encrypted as the NSL would comes back unchanged after the
// cut. No engine: fuzz_receive takes small inputs through the whole engine.
//
// Input (the layout of fuzz_receive, so its corpus seeds this target): byte 0 chooses the mode,
// bytes 1 and 2 are unused here, the rest is the payload.
//   mode even: the payload is a piece of wire text (an arrival split at ETX).
//   mode odd:  the payload is a plaintext; it is encrypted here and must come back.

#include "Base64.h"
#include "ECryptoPack.h"
#include "FuzzSupport.h"
#include "HexToBytes.h"
#include "ReceivedText.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QList>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

const QByteArray kKey = HexToBytes(QByteArrayLiteral("00112233445566778899AABBCCDDEEFF"));

TAESEncryption& cipher() {
    static TAESEncryption* c = [] {
        auto* t = new TAESEncryption;
        t->setOutputFormat(TConvertType::base64);
        t->setUnicode(TUnicode::noUni);
        t->Setkey(kKey);
        // a counter instead of the system's generator keeps runs reproducible
        t->setIvSourceForTesting([](unsigned char* out, int n) {
            static unsigned char next = 0;
            for (int i = 0; i < n; ++i)
                out[i] = next++;
            return true;
        });
        return t;
    }();
    return *c;
}

QString cut(QString text) {
    const qsizetype brace = text.indexOf(u'}');
    if (brace >= 0)
        text.remove(brace + 1, 10);
    return text;
}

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
        for (const QByteArray& piece : payload.split('\x03')) {
            if (piece.isEmpty())
                continue;
            try {
                const QString text = decryptReceived(cipher(), piece);
                check(text == cut(QString::fromLatin1(cipher().decryptBytes(piece))),
                      "the received text is the decrypted piece after the cut");
                read(text);
            } catch (const ECryptoPack&) {
            }
        }
        return 0;
    }

    const QString plain = QString::fromLatin1(payload);
    const QByteArray cipherText = cipher().encryptBytes(payload);
    check(cipher().Decrypt(cipher().Encrypt(plain)) == plain, "Decrypt gives back what Encrypt took");
    check(base64::decodeLenient(cipherText).size() == 16 * (payload.size() / 16 + 2),
          "the cipher text has the IV and the padded blocks");
    check(cipher().decryptBytes(cipherText) == payload, "decryptBytes gives back the plaintext");
    check(!cipherText.contains('\x03'), "a cipher text never holds ETX");
    const QString text = decryptReceived(cipher(), cipherText);
    check(text == cut(plain), "the received text is the plaintext after the cut");
    read(text);
    return 0;
}
