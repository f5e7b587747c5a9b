#include "CodePage.h"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace veltra::cp1252 {

namespace {

// Characters of the bytes 0x80..0x9F; the five undefined bytes stand for themselves.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98..9F
};

constexpr std::array<char16_t, 256> makeDecodeTable() {
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
    return t;
}

constexpr std::array<char16_t, 256> kDecode = makeDecodeTable();

constexpr char kUnmapped = '?';

// The byte of a character outside 0x00..0x7F and 0xA0..0xFF, or -1 when it has none.
// The 32 candidates are few enough for a linear scan of a table that fits one cache line.
int highByte(char16_t c) {
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] == c)
            return 0x80 + i;
    }
    return -1;
}

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The byte of the character at `p`, and `p` moved past it; a surrogate pair is one character.
char encodeOne(const char16_t*& p, const char16_t* end) {
    const char16_t c = *p++;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    if (isHighSurrogate(c) && p < end && isLowSurrogate(*p))
        ++p; // one character outside the code page: one "?"
    const int b = highByte(c);
    return b < 0 ? kUnmapped : char(b);
}

// Calls sink(byte) once per character of `text`.
template <typename Sink> void encodeInto(QStringView text, Sink&& sink) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    while (p < end)
        sink(encodeOne(p, end));
}

// Copies the ASCII characters at the start of `p` (n in all) to `dst` as bytes and returns how
// many it copied. Messages are mostly ASCII: sixteen characters at a time where the processor
// can.
qsizetype copyAscii(const char16_t* p, qsizetype n, char* dst) {
    qsizetype i = 0;
#ifdef __SSE2__
    const __m128i nonAscii = _mm_set1_epi16(short(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8));
        const __m128i high = _mm_and_si128(_mm_or_si128(a, b), nonAscii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n && p[i] < 0x80; ++i)
        dst[i] = char(p[i]);
    return i;
}

// The bytes of `text` from `dst` on; returns the end of what was written (at most one byte per
// 16-bit unit).
char* encodeTo(QStringView text, char* dst) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    while (p < end) {
        const qsizetype run = copyAscii(p, end - p, dst);
        p += run;
        dst += run;
        if (p == end)
            break;
        *dst++ = encodeOne(p, end);
    }
    return dst;
}

} // namespace

QByteArray encode(const QString& text) {
    QByteArray out(text.size(), Qt::Uninitialized);
    out.truncate(encodeTo(text, out.data()) - out.constData());
    return out;
}

void encodeAppend(QStringView text, QByteArray& out) {
    const qsizetype at = out.size();
    out.resize(at + text.size());
    out.truncate(encodeTo(text, out.data() + at) - out.constData());
}

QString decode(const QByteArray& bytes) {
    QString out(bytes.size(), Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    const uchar* src = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i)
        dst[i] = kDecode[src[i]];
    return out;
}

QString toAnsi(const QString& text) {
    QString out(text.size(), Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    char16_t* const begin = dst;
    encodeInto(text, [&dst](char b) { *dst++ = kDecode[uchar(b)]; });
    out.truncate(dst - begin);
    return out;
}

} // namespace veltra::cp1252
