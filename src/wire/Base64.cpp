/*
 * Converts bytes to Base64 text and back. The raw-buffer functions do the work and trust the
 * caller to supply encodedSize() or maxDecodedSize() bytes of room; the QByteArray functions
 * allocate that room and turn a decoding failure into an exception.
 */
#include "Base64.h"

#include "ECryptoPack.h"

#include <array>

namespace veltra::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Alphabet values stay within 0..63, so this bit survives being ORed with them. "=" carries it
// too, which is why the decoder handles padding apart from the table.
constexpr unsigned char kBad = 0x80; // marks a byte outside the alphabet

constexpr std::array<unsigned char, 256> makeDecodeTable() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = kBad;
    for (unsigned char i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}

constexpr std::array<unsigned char, 256> kDecode = makeDecodeTable();

} // namespace

void encodeInto(const unsigned char* in, qsizetype n, char* out) noexcept {
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One or two bytes left over still fill four characters. The single byte 0x4D becomes
    // 0x4D0000, whose top two six-bit parts are 19 and 16: "TQ==".
    const qsizetype rest = n - i;
    if (rest == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

QByteArray encode(const QByteArray& bytes) {
    QByteArray out(encodedSize(bytes.size()), Qt::Uninitialized);
    encodeInto(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), out.data());
    return out;
}

qsizetype decodeLenientInto(const char* text, qsizetype n, unsigned char* out) noexcept {
    if (n <= 0)
        return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // The n - 1 holds back the last group even when it is complete, since only that group may
    // contain "=": 8 characters give one full group and a rest of 4, and 6 give one and a rest of
    // 2.
    const qsizetype full = (n - 1) / 4; // groups before the last one
    // Collects the marks of all groups for a single test at the end, so after a failure the output
    // buffer may already hold meaningless bytes.
    unsigned bad = 0;
    for (qsizetype g = 0; g < full; ++g, in += 4, out += 3) {
        const unsigned a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        bad |= a | b | c | d;
        const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }

    // The last group, completed with "=" up to four characters. "=" may stand only in its last
    // position or in its last two; anywhere else it is a character outside the alphabet.
    const qsizetype rest = n - full * 4; // 1..4
    unsigned char c[4];
    for (qsizetype i = 0; i < 4; ++i)
        c[i] = i < rest ? in[i] : static_cast<unsigned char>('=');
    // "TQ=A" counts as no padding, so its "=" goes through the table and fails. A lone leftover
    // character also fails, because the filled-in "=" lands in the second position.
    const int eq = c[3] == '=' ? (c[2] == '=' ? 2 : 1) : 0;
    const unsigned a = kDecode[c[0]], b = kDecode[c[1]];
    const unsigned d2 = eq == 2 ? 0u : kDecode[c[2]];
    const unsigned d3 = eq >= 1 ? 0u : kDecode[c[3]];
    bad |= a | b | d2 | d3;
    if (bad & kBad)
        return -18;
    const unsigned v = (a << 18) | (b << 12) | (d2 << 6) | d3;
    out[0] = static_cast<unsigned char>(v >> 16);
    // Only 3 - eq bytes are written. "TQ" gives the one byte 0x4D; unused low bits are ignored, so
    // "TR" gives the same.
    if (eq < 2)
        out[1] = static_cast<unsigned char>(v >> 8);
    if (eq < 1)
        out[2] = static_cast<unsigned char>(v);
    return full * 3 + 3 - eq;
}

QByteArray decodeLenient(const QByteArray& text) {
    QByteArray out(maxDecodedSize(text.size()), Qt::Uninitialized);
    const qsizetype len =
        decodeLenientInto(text.constData(), text.size(), reinterpret_cast<unsigned char*>(out.data()));
    if (len < 0)
        throw ECryptoPack(static_cast<int>(len));
    out.truncate(len);
    return out;
}

} // namespace veltra::base64
