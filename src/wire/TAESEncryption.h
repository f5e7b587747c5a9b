#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

struct evp_cipher_ctx_st; // OpenSSL's EVP_CIPHER_CTX

namespace veltra {

enum class TAESKeyLength { kl128, kl192, kl256 };
enum class TAESType { atECB, atCBC, atOFB, atCTR };
enum class TIVMode { rand, userdefined };
enum class TPaddingMode { PKCS7, nopadding };
enum class TConvertType { base64, hexa, base64url, base32, raw };
enum class TUnicode { noUni, yesUni };

// The payload cipher: AES-128-CBC, a fresh random IV in front of the blocks, PKCS#7 padding,
// Base64 text. The program uses one configuration (kl128, atCBC, rand, PKCS7, base64, noUni);
// of the settings it never selects, kl192, kl256 and nopadding work; the other modes (-209),
// the other text forms and yesUni raise ECryptoPack instead of working.
// The key never leaves this object: it is not logged, not put in messages, and its bytes are
// wiped when replaced and when the object is destroyed.
class TAESEncryption {
public:
    TAESEncryption(); // the creation values: kl128, atCBC, rand, PKCS7, hexa, yesUni
    ~TAESEncryption();
    TAESEncryption(const TAESEncryption&) = delete;
    TAESEncryption& operator=(const TAESEncryption&) = delete;

    // An empty key has no effect; a key of the wrong length raises
    // ECryptoPack("Keylength incorrect, must be 16") and leaves the key as it was.
    void Setkey(const QByteArray& key);
    // The same for a key handed over (e.g. Setkey(keyFromText(text))): the given bytes are
    // wiped afterwards, also when the key is refused.
    void Setkey(QByteArray&& key);
    void SetkeyLength(TAESKeyLength length);
    void SetIV(const QString& iv); // empty: no effect; else 16 characters or ECryptoPack
    void setOutputFormat(TConvertType format);
    void setUnicode(TUnicode uni);
    void setType(TAESType type);
    void setPaddingMode(TPaddingMode mode);

    bool hasKey() const { return !key_.isEmpty(); }

    // Text forms: a character below 256 is one byte of its value (noUni). Encrypt returns the
    // Base64 text; Decrypt returns one character per plaintext byte (U+0000..U+00FF).
    QString Encrypt(const QString& s);
    QString Decrypt(const QString& s);         // raises ECryptoPack with the code on failure
    int Decrypt(const QString& s, QString& o); // code of steps 2..5 (0 = ok); Base64 failure raises

    // The same on bytes, for the link's hot path: plaintext bytes in, Base64 bytes out, and back.
    QByteArray encryptBytes(const QByteArray& plain);
    QByteArray decryptBytes(const QByteArray& base64Text); // raises ECryptoPack
    // Appends the Base64 cipher text of `plain` to `out`, whose room a caller reuses from one
    // message to the next.
    void encryptAppend(QByteArrayView plain, QByteArray& out);
    // The plaintext in a buffer of this object, valid until its next call; raises ECryptoPack.
    QByteArrayView decryptView(const QByteArray& base64Text);

    // Test seam: replaces the random generator (fills n bytes, returns false on failure).
    using IvSource = std::function<bool(unsigned char* out, int n)>;
    void setIvSourceForTesting(IvSource source);

private:
    int keyBytes() const;
    void checkSettings() const; // raises ECryptoPack for settings this component does not do
    void wipeKey();
    void prepareContexts(); // keys the two contexts once per key; later calls set the IV only
    // Into plain_: the code (0 = ok) and the plaintext's length in `size`.
    int decryptRaw(const unsigned char* cipher, qsizetype n, qsizetype& size);
    qsizetype decodeBase64(const QByteArray& text); // into scratch_; the decoded length or ECryptoPack

    TAESKeyLength keyLength_ = TAESKeyLength::kl128;
    QByteArray key_;
    TAESType type_ = TAESType::atCBC;
    TUnicode uni_ = TUnicode::yesUni;
    QByteArray iv_;
    TPaddingMode padding_ = TPaddingMode::PKCS7;
    TConvertType outputFormat_ = TConvertType::hexa;
    IvSource ivSource_;

    // One context per direction, reused for every message: keyed once after the key or a
    // setting changes, then only re-initialised with the IV of each message.
    evp_cipher_ctx_st* encCtx_ = nullptr;
    evp_cipher_ctx_st* decCtx_ = nullptr;
    bool contextsReady_ = false;
    std::vector<unsigned char> scratch_; // cipher bytes (IV and blocks) of the current call
    std::vector<unsigned char> plain_;   // the plaintext of the last decryption
};

} // namespace veltra
