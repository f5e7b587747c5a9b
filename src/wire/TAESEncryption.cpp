/*
 * Encrypts and decrypts link payloads with AES-CBC through OpenSSL; the wire form is Base64 of a
 * 16-byte IV followed by the cipher blocks. The text and byte methods meet in two routines,
 * encryptAppend and decryptRaw, which use contexts keyed once by prepareContexts and the reused
 * buffers scratch_ and plain_. Because calls share these, one object can serve only one call at a
 * time. The key length has to be chosen before Setkey, while the other settings are checked when a
 * message is processed.
 */
#include "TAESEncryption.h"

#include "Base64.h"
#include "CodePage.h"
#include "ECryptoPack.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <utility>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

constexpr int kBlock = 16;

const EVP_CIPHER* cipherFor(int keyBytes) {
    switch (keyBytes) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        throw ECryptoPack(-206);
    }
}

[[noreturn]] void cipherLibraryFailed() {
    throw ECryptoPack(u"error : the AES cipher of the crypto library failed"_s);
}

// The noUni rule: a character below 256 is one byte of its value; any other character is the
// byte that the link's code page gives it.
QByteArray textToBytes(const QString& s) {
    if (QtPrivate::isLatin1(QStringView(s)))
        return s.toLatin1();
    // One byte for each UTF-16 unit, so the size is known beforehand. The euro sign U+20AC, for
    // example, becomes 0x80, its place in Windows-1252.
    QByteArray out(s.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        if (c < 256) {
            out[i] = static_cast<char>(c);
        } else {
            const QByteArray b = cp1252::encode(QString(s.at(i)));
            out[i] = b.isEmpty() ? '?' : b.at(0);
        }
    }
    return out;
}

// A fresh random IV for one message. The generator is asked for a batch of IVs at a time: a
// call per message cost as much as the cipher itself, its fixed cost being the generator's own
// update and locking. Each IV of the batch is handed out once and wiped from the batch when taken.
bool takeRandomIv(unsigned char* out) {
    constexpr int kBatch = 64;
    struct Batch {
        unsigned char bytes[kBatch * kBlock];
        int next = kBatch; // IVs before it are used up
        ~Batch() { OPENSSL_cleanse(bytes, sizeof bytes); }
    };
    thread_local Batch batch;
    // The batch starts as used up, so a thread's first call fills it. When the generator fails,
    // next stays at kBatch and the following call asks again instead of handing out bytes that
    // were not generated.
    if (batch.next == kBatch) {
        if (RAND_bytes(batch.bytes, static_cast<int>(sizeof batch.bytes)) != 1)
            return false;
        batch.next = 0;
    }
    unsigned char* iv = batch.bytes + batch.next * kBlock;
    std::memcpy(out, iv, kBlock);
    OPENSSL_cleanse(iv, kBlock);
    ++batch.next;
    return true;
}

} // namespace

TAESEncryption::TAESEncryption() = default;

TAESEncryption::~TAESEncryption() {
    wipeKey();
    EVP_CIPHER_CTX_free(encCtx_);
    EVP_CIPHER_CTX_free(decCtx_);
}

int TAESEncryption::keyBytes() const {
    switch (keyLength_) {
    case TAESKeyLength::kl128:
        return 16;
    case TAESKeyLength::kl192:
        return 24;
    case TAESKeyLength::kl256:
        return 32;
    }
    return 0;
}

void TAESEncryption::wipeKey() {
    // data() detaches a shared array, and the cleansing would then reach only a copy; the deep
    // copy made in Setkey keeps key_ unshared.
    if (!key_.isEmpty())
        OPENSSL_cleanse(key_.data(), static_cast<size_t>(key_.size()));
    key_.clear();
    // The contexts hold the expanded key: reset wipes it.
    if (encCtx_)
        EVP_CIPHER_CTX_reset(encCtx_);
    if (decCtx_)
        EVP_CIPHER_CTX_reset(decCtx_);
    // Makes the next message key the contexts again; without this they would be used after the
    // reset, with no cipher set.
    contextsReady_ = false;
}

void TAESEncryption::Setkey(const QByteArray& key) {
    if (key.isEmpty())
        return;
    const int need = keyBytes();
    if (key.size() != need)
        throw ECryptoPack(u"Keylength incorrect, must be "_s + QString::number(need));
    wipeKey();
    key_ = QByteArray(key.constData(), key.size()); // our own copy, so that wiping reaches it
}

void TAESEncryption::Setkey(QByteArray&& key) {
    const auto wipe = [&key] {
        if (!key.isEmpty())
            OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
    };
    try {
        Setkey(std::as_const(key));
    } catch (...) {
        wipe();
        throw;
    }
    wipe();
}

void TAESEncryption::SetkeyLength(TAESKeyLength length) {
    // A key already held is kept even if it no longer fits the new length; checkSettings then
    // refuses it at the next use.
    keyLength_ = length;
    contextsReady_ = false;
}

void TAESEncryption::SetIV(const QString& iv) {
    if (iv.isEmpty())
        return;
    if (iv.size() != kBlock)
        throw ECryptoPack(u"IV length incorrect, must be "_s + QString::number(kBlock));
    iv_ = textToBytes(iv);
}

void TAESEncryption::setOutputFormat(TConvertType format) {
    outputFormat_ = format;
}

void TAESEncryption::setUnicode(TUnicode uni) {
    uni_ = uni;
}

void TAESEncryption::setType(TAESType type) {
    type_ = type;
    contextsReady_ = false;
}

void TAESEncryption::setPaddingMode(TPaddingMode mode) {
    padding_ = mode;
    contextsReady_ = false;
}

void TAESEncryption::setIvSourceForTesting(IvSource source) {
    ivSource_ = std::move(source);
}

// Runs at the start of each encryption and decryption, since the setters for type, format and
// Unicode mode take any value. A new object fails at the output format, its creation value being
// hexa.
void TAESEncryption::checkSettings() const {
    if (type_ != TAESType::atCBC)
        throw ECryptoPack(-209);
    if (outputFormat_ != TConvertType::base64)
        throw ECryptoPack(u"Output format not supported, must be base64"_s);
    if (uni_ != TUnicode::noUni)
        throw ECryptoPack(u"Unicode setting not supported, must be noUni"_s);
    if (key_.isEmpty())
        throw ECryptoPack(u"No key set"_s);
    if (key_.size() != keyBytes())
        throw ECryptoPack(u"Keylength incorrect, must be "_s + QString::number(keyBytes()));
}

void TAESEncryption::prepareContexts() {
    if (contextsReady_)
        return;
    if (!encCtx_)
        encCtx_ = EVP_CIPHER_CTX_new();
    if (!decCtx_)
        decCtx_ = EVP_CIPHER_CTX_new();
    if (!encCtx_ || !decCtx_)
        throw ECryptoPack(-2);
    const EVP_CIPHER* cipher = cipherFor(keyBytes());
    const auto* k = reinterpret_cast<const unsigned char*>(key_.constData());
    EVP_CIPHER_CTX_reset(encCtx_);
    EVP_CIPHER_CTX_reset(decCtx_);
    // Sets cipher and key only. The IV comes with each message, whose own init call passes null
    // for cipher and key and so keeps the ones set here.
    if (EVP_EncryptInit_ex(encCtx_, cipher, nullptr, k, nullptr) != 1 ||
        EVP_DecryptInit_ex(decCtx_, cipher, nullptr, k, nullptr) != 1)
        cipherLibraryFailed();
    // Decryption removes the padding itself: it is more lenient than OpenSSL's check.
    EVP_CIPHER_CTX_set_padding(encCtx_, padding_ == TPaddingMode::PKCS7 ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(decCtx_, 0);
    // Set last, so a failure above leaves the flag false and the next call starts over.
    contextsReady_ = true;
}

QByteArray TAESEncryption::encryptBytes(const QByteArray& plain) {
    QByteArray out;
    encryptAppend(plain, out);
    return out;
}

void TAESEncryption::encryptAppend(QByteArrayView plain, QByteArray& out) {
    checkSettings();
    const qsizetype len = plain.size();
    // OpenSSL takes the length as an int; the margin leaves room for the IV and the padding block.
    if (len > INT_MAX - 4 * kBlock)
        throw ECryptoPack(u"error : the text is too long to encrypt"_s);
    const bool pad = padding_ == TPaddingMode::PKCS7;
    if (!pad && len % kBlock != 0)
        throw ECryptoPack(-211);
    prepareContexts();

    // PKCS#7 adds a block even when the text fills its last one: 20 bytes give 16 + 32 = 48, and
    // 32 bytes give 16 + 48 = 64. Without padding, 32 bytes give 48.
    const qsizetype total = kBlock + (pad ? (len / kBlock + 1) * kBlock : len);
    if (scratch_.size() < static_cast<size_t>(total))
        scratch_.resize(static_cast<size_t>(total));
    unsigned char* buf = scratch_.data();

    // The IV is written straight to the front of the buffer, where decryptRaw expects it, and the
    // blocks follow it.
    const bool gotIv = ivSource_ ? ivSource_(buf, kBlock) : takeRandomIv(buf);
    if (!gotIv)
        throw ECryptoPack(-12);

    int outLen = 0;
    int finLen = 0;
    if (EVP_EncryptInit_ex(encCtx_, nullptr, nullptr, nullptr, buf) != 1 ||
        EVP_EncryptUpdate(encCtx_, buf + kBlock, &outLen,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(encCtx_, buf + kBlock + outLen, &finLen) != 1 ||
        kBlock + outLen + finLen != total)
        cipherLibraryFailed();

    // The caller's array grows only once the cipher has succeeded, so an encryption error leaves
    // it as it was.
    const qsizetype at = out.size();
    out.resize(at + base64::encodedSize(total));
    base64::encodeInto(buf, total, out.data() + at);
}

// Bad input gives a code instead of an exception, so that Decrypt with an output argument can
// return it while decryptView raises it. plain_ is never shrunk here and may hold older bytes;
// only the first `size` bytes belong to this message.
int TAESEncryption::decryptRaw(const unsigned char* cipher, qsizetype n, qsizetype& size) {
    size = 0;
    // Fewer than 16 bytes hold not even the IV.
    if (n % kBlock != 0 || n < kBlock)
        return -207;
    // An IV without blocks is an empty plaintext, not an error.
    if (n == kBlock)
        return 0;
    if (n > INT_MAX)
        return -207;
    prepareContexts();
    const qsizetype m = n - kBlock;
    if (plain_.size() < static_cast<size_t>(m))
        plain_.resize(static_cast<size_t>(m));
    unsigned char* o = plain_.data();
    int outLen = 0;
    int finLen = 0;
    // With OpenSSL's padding switched off, each block comes out whole, so the two lengths must add
    // up to m.
    if (EVP_DecryptInit_ex(decCtx_, nullptr, nullptr, nullptr, cipher) != 1 ||
        EVP_DecryptUpdate(decCtx_, o, &outLen, cipher + kBlock, static_cast<int>(m)) != 1 ||
        EVP_DecryptFinal_ex(decCtx_, o + outLen, &finLen) != 1 || outLen + finLen != m)
        cipherLibraryFailed();
    size = m;
    if (padding_ == TPaddingMode::PKCS7) {
        // Only the last byte is looked at; 0 drops nothing.
        const unsigned p = o[m - 1];
        if (p > kBlock) {
            size = 0;
            return -208;
        }
        // p is at most 16 and m at least 16, so the size cannot go negative: 32 bytes ending in 5
        // leave 27, and ending in 16 leave 16.
        size = m - p;
    }
    return 0;
}

qsizetype TAESEncryption::decodeBase64(const QByteArray& text) {
    const auto need = static_cast<size_t>(base64::maxDecodedSize(text.size()));
    if (scratch_.size() < need)
        scratch_.resize(need);
    const qsizetype n = base64::decodeLenientInto(text.constData(), text.size(), scratch_.data());
    // A negative count is the decoder's error code and becomes the code of the exception.
    if (n < 0)
        throw ECryptoPack(static_cast<int>(n));
    return n;
}

QByteArrayView TAESEncryption::decryptView(const QByteArray& base64Text) {
    checkSettings();
    const qsizetype n = decodeBase64(base64Text);
    qsizetype size = 0;
    if (const int code = decryptRaw(scratch_.data(), n, size); code != 0)
        throw ECryptoPack(code);
    return QByteArrayView(reinterpret_cast<const char*>(plain_.data()), size);
}

QByteArray TAESEncryption::decryptBytes(const QByteArray& base64Text) {
    // Copies out of plain_, so the result outlives the next decryption.
    return decryptView(base64Text).toByteArray();
}

QString TAESEncryption::Encrypt(const QString& s) {
    return QString::fromLatin1(encryptBytes(textToBytes(s)));
}

int TAESEncryption::Decrypt(const QString& s, QString& o) {
    checkSettings();
    // A character beyond U+00FF is outside the alphabet whatever its low byte is.
    if (!QtPrivate::isLatin1(QStringView(s)))
        throw ECryptoPack(-18);
    const qsizetype n = decodeBase64(s.toLatin1());
    qsizetype size = 0;
    const int code = decryptRaw(scratch_.data(), n, size);
    // The output is written only on success, so a returned code leaves the caller's text alone.
    // Errors in the settings or the Base64 text have been raised before this point.
    if (code == 0)
        o = QString::fromLatin1(reinterpret_cast<const char*>(plain_.data()), size);
    return code;
}

QString TAESEncryption::Decrypt(const QString& s) {
    QString o;
    if (const int code = Decrypt(s, o); code != 0)
        throw ECryptoPack(code);
    return o;
}

} // namespace veltra
