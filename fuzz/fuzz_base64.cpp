// The cipher's lenient Base64 reader on any text, and the writer read back.

#include "Base64.h"
#include "ECryptoPack.h"
#include "FuzzSupport.h"

using namespace veltra;
using namespace veltra::fuzz;

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = bytes(data, size);

    // Any text: a clean error or bytes, never more than three bytes per four characters.
    QByteArray decoded;
    bool ok = true;
    try {
        decoded = base64::decodeLenient(in);
    } catch (const ECryptoPack& e) {
        ok = false;
        check(e.Code() == -18 || e.Code() == -2, "the reader fails with its Base64 codes",
              QString::number(e.Code()));
        check(e.message().startsWith(QLatin1String("error : ")), "the reader's message has its prefix");
    }
    if (ok)
        check(decoded.size() <= (in.size() + 3) / 4 * 3, "decoded length is bounded by the text");

    // A text of the alphabet alone, with or without its padding, reads as Qt reads it.
    bool alphabet = !in.isEmpty();
    for (char c : in)
        alphabet = alphabet && inAlphabet(c);
    if (alphabet && in.size() % 4 != 1) {
        const auto qt = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
        check(ok, "a text of the alphabet decodes");
        if (qt)
            check(decoded == *qt, "the reader agrees with Qt on a text of the alphabet");
    }

    // The writer's text reads back, also without its "=" padding.
    const QByteArray text = base64::encode(in);
    check(text == in.toBase64(), "the writer agrees with Qt");
    check(base64::decodeLenient(text) == in, "the writer's text reads back");
    QByteArray bare = text;
    while (bare.endsWith('='))
        bare.chop(1);
    check(base64::decodeLenient(bare) == in, "the writer's text reads back without its padding");
    return 0;
}
