// The payload cipher against OpenSSL doing the same work directly in its best way: the key set
// once on a reused context and only the IV changed per message, a random IV, AES-128-CBC, and
// OpenSSL's own Base64 block coder.
#include "RatioMain.h"

#include "HexToBytes.h"
#include "TAESEncryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace veltra;

namespace {

const QByteArray kKeyHex = QByteArrayLiteral("2b7e151628aed2a6abf7158809cf4f3c");

// Builds an ASCII message of exactly n characters. The opening part has 27: for n = 300 the loop
// fills up to 298 and the ending makes 300, while for n = 11 the loop adds nothing and left() cuts
// the text to its first 11 characters, which are no longer complete JSON.
QString message(int n) {
    QString s = QStringLiteral("{\"cmd\":102,\"trid\":1,\"txt\":\"");
    while (s.size() < n - 2)
        s.append(QLatin1Char('a' + s.size() % 26));
    s.append(QStringLiteral("\"}"));
    return s.left(n);
}

TAESEncryption& cipher() {
    static TAESEncryption c;
    // The lambda runs on the first call only, so the key and the modes are set once and later
    // calls reuse the configured object.
    static bool init = [] {
        c.setOutputFormat(TConvertType::base64);
        c.setUnicode(TUnicode::noUni);
        c.Setkey(HexToBytes(kKeyHex));
        return true;
    }();
    (void)init;
    return c;
}

// Keeps one context per direction, each with its key already set, and a scratch buffer that every
// call overwrites. Results are therefore returned as strings of their own, and one object must not
// be used by two threads at once.
struct Raw {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();  // encrypting
    EVP_CIPHER_CTX* dctx = EVP_CIPHER_CTX_new(); // decrypting, padding check done here
    QByteArray key = HexToBytes(kKeyHex);
    // Holds the IV followed by the ciphertext: a 300-byte message is padded to 304 and takes 320
    // bytes here. A larger benchmark size must still fit.
    std::vector<unsigned char> buf = std::vector<unsigned char>(4096);
    Raw() {
        // The key schedule is made once; each message then sets only its IV.
        const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
        if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, nullptr) != 1 ||
            EVP_DecryptInit_ex(dctx, EVP_aes_128_cbc(), nullptr, k, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(dctx, 0) != 1)
            throw std::runtime_error("key");
    }
    ~Raw() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_CTX_free(dctx);
    }

    // Returns Base64 of the random 16-byte IV followed by the ciphertext, the layout decrypt()
    // expects.
    std::string encrypt(const std::string& plain) {
        const int len = static_cast<int>(plain.size());
        unsigned char* b = buf.data();
        if (RAND_bytes(b, 16) != 1)
            throw std::runtime_error("rand");
        int outl = 0, finl = 0;
        // Null cipher and key keep those already in the context; only the IV is replaced, and the
        // context is ready for a new message after the previous Final.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, b) != 1 ||
            EVP_EncryptUpdate(ctx, b + 16, &outl, reinterpret_cast<const unsigned char*>(plain.data()),
                              len) != 1 ||
            EVP_EncryptFinal_ex(ctx, b + 16 + outl, &finl) != 1)
            throw std::runtime_error("encrypt");
        const int total = 16 + outl + finl;
        // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
        // appends. 11 bytes of text give total = 32, so 45 are reserved and the resize leaves 44.
        std::string out(static_cast<size_t>((total + 2) / 3 * 4 + 1), '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b, total);
        out.resize(static_cast<size_t>(n));
        return out;
    }

    std::string decrypt(const std::string& text) {
        unsigned char* b = buf.data();
        int n = EVP_DecodeBlock(b, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n < 0)
            throw std::runtime_error("base64");
        // EVP_DecodeBlock counts the padding characters as decoded bytes: 44 characters yield 33,
        // and the single '=' brings n back to 32.
        for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
            --n;
        // What remains must be the IV and whole cipher blocks.
        if (n % 16 != 0 || n < 16)
            throw std::runtime_error("length");
        std::string out(static_cast<size_t>(n - 16), '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        int outl = 0, finl = 0;
        if (EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, b) != 1 ||
            EVP_DecryptUpdate(dctx, o, &outl, b + 16, n - 16) != 1 ||
            EVP_DecryptFinal_ex(dctx, o + outl, &finl) != 1)
            throw std::runtime_error("decrypt");
        // With padding turned off in dctx, the pad bytes arrive in out and the last one tells how
        // many to drop: 11 bytes of text come back as 16 ending in 5. Since a non-empty out has at
        // least 16 bytes, the limit of 16 keeps the subtraction below from wrapping.
        const unsigned p = out.empty() ? 0 : o[out.size() - 1];
        if (p > 16)
            throw std::runtime_error("padding");
        out.resize(out.size() - p);
        return out;
    }
};

// Shared by encryptRaw and decryptRaw, so the key setup is not repeated for each benchmark.
Raw& raw() {
    static Raw r;
    return r;
}

void encryptOurs(benchmark::State& state) {
    const QString text = message(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher().Encrypt(text));
}

void decryptOurs(benchmark::State& state) {
    // Encrypted once before the loop, so that only decryption is timed.
    const QString enc = cipher().Encrypt(message(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher().Decrypt(enc));
}

void encryptBytesOurs(benchmark::State& state) {
    const QByteArray text = message(static_cast<int>(state.range(0))).toLatin1();
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher().encryptBytes(text));
}

void decryptBytesOurs(benchmark::State& state) {
    const QByteArray enc = cipher().encryptBytes(message(static_cast<int>(state.range(0))).toLatin1());
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher().decryptBytes(enc));
}

void encryptRaw(benchmark::State& state) {
    const std::string text = message(static_cast<int>(state.range(0))).toStdString();
    // The second round trip shows that the reused contexts also work for a following message.
    // After SkipWithError the loop does not run, and the reporter leaves the failed run out of the
    // ratios.
    if (raw().decrypt(raw().encrypt(text)) != text || raw().decrypt(raw().encrypt(text)) != text)
        state.SkipWithError("raw round trip failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(raw().encrypt(text));
}

void decryptRaw(benchmark::State& state) {
    const std::string text = message(static_cast<int>(state.range(0))).toStdString();
    const std::string enc = raw().encrypt(text);
    if (raw().decrypt(enc) != text)
        state.SkipWithError("raw round trip failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(raw().decrypt(enc));
}

} // namespace

// The number in the name is only a label; Arg sets the message length, so the two must be kept in
// step.
BENCHMARK(encryptOurs)->Name("encrypt11/ours")->Arg(11);
BENCHMARK(encryptRaw)->Name("encrypt11/raw")->Arg(11);
BENCHMARK(encryptOurs)->Name("encrypt300/ours")->Arg(300);
BENCHMARK(encryptRaw)->Name("encrypt300/raw")->Arg(300);
BENCHMARK(decryptOurs)->Name("decrypt11/ours")->Arg(11);
BENCHMARK(decryptRaw)->Name("decrypt11/raw")->Arg(11);
BENCHMARK(decryptOurs)->Name("decrypt300/ours")->Arg(300);
BENCHMARK(decryptRaw)->Name("decrypt300/raw")->Arg(300);
// The byte forms the link uses, against the same raw work.
BENCHMARK(encryptBytesOurs)->Name("encryptBytes11/ours")->Arg(11);
// The same raw function is registered again under this name because the reporter finds a twin by
// name alone.
BENCHMARK(encryptRaw)->Name("encryptBytes11/raw")->Arg(11);
BENCHMARK(encryptBytesOurs)->Name("encryptBytes300/ours")->Arg(300);
BENCHMARK(encryptRaw)->Name("encryptBytes300/raw")->Arg(300);
BENCHMARK(decryptBytesOurs)->Name("decryptBytes11/ours")->Arg(11);
BENCHMARK(decryptRaw)->Name("decryptBytes11/raw")->Arg(11);
BENCHMARK(decryptBytesOurs)->Name("decryptBytes300/ours")->Arg(300);
BENCHMARK(decryptRaw)->Name("decryptBytes300/raw")->Arg(300);

VELTRA_BENCH_RATIO_MAIN()
