/*
 * Decodes hexadecimal text into bytes through a lookup table built at compile time, and derives
 * cipher keys from typed text that way.
 */
#include "HexToBytes.h"

#include "CodePage.h"

#include <openssl/crypto.h>

#include <array>

namespace veltra {

namespace {

constexpr std::array<unsigned char, 256> makeHexTable() {
    std::array<unsigned char, 256> t{}; // every other byte counts 0
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) {
        t['A' + i] = static_cast<unsigned char>(10 + i);
        t['a' + i] = static_cast<unsigned char>(10 + i);
    }
    return t;
}

constexpr std::array<unsigned char, 256> kHex = makeHexTable();

} // namespace

QByteArray HexToBytes(const QByteArray& s) {
    // Rounds down: five input bytes give two output bytes.
    const qsizetype n = s.size() / 2;
    QByteArray out(n, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(s.constData());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // "4F" gives 4 << 4 | 15 = 0x4F, and "G1" gives 0x01.
    for (qsizetype i = 0; i < n; ++i)
        o[i] = static_cast<unsigned char>((kHex[in[2 * i]] << 4) | kHex[in[2 * i + 1]]);
    return out;
}

// Separators are not skipped but take a digit's place: "4F 2" becomes 0x4F, 0x02. The key's length
// follows from the text and is not checked here.
QByteArray keyFromText(const QString& keyText) {
    QByteArray text = cp1252::encode(keyText);
    QByteArray key = HexToBytes(text);
    // The digits are the key as well: do not leave them behind in freed memory.
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
    return key;
}

} // namespace veltra
