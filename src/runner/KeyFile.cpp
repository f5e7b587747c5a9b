/*
 * Reads a link key from a small file and keeps it in a holder that overwrites its characters when
 * done. readKeyFile() reads raw bytes into a stack buffer, filters 32 digits out of them and moves
 * these into the SecretText; each way out after the read overwrites the temporary copies it made.
 * Errors give positions and counts but not the characters found.
 */
#include "KeyFile.h"

#include <QFile>

#include <openssl/crypto.h>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

constexpr int kDigits = 32;
// A key file is a line or two; anything much longer is not one, and is not read whole.
constexpr qint64 kMaxKeyFileBytes = 4096;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        // The old secret is overwritten first; a plain move would release its memory with the
        // characters still in it.
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() {
    // Only this object's own copy: a shared copy elsewhere is not reached through it.
    if (!text_.isEmpty() && !text_.isDetached())
        text_ = QString();
    // Unlike memset, this call is not optimised away for memory about to be freed.
    if (!text_.isEmpty())
        OPENSSL_cleanse(text_.data(), std::size_t(text_.size()) * sizeof(QChar));
    text_ = QString();
}

KeyFileResult readKeyFile(const QString& path) {
    KeyFileResult result;
    QFile file(path);
    // Unbuffered, so that no copy of the content stays in a buffer of QFile.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.error = u"cannot read the key file "_s % path % u": "_s % file.errorString();
        return result;
    }
    // One byte more than allowed, so that a file of 4097 bytes or more can be told from one of
    // exactly 4096.
    char bytes[kMaxKeyFileBytes + 1];
    const qint64 n = file.read(bytes, sizeof bytes);
    file.close();
    if (n < 0) {
        result.error = u"cannot read the key file "_s % path;
        OPENSSL_cleanse(bytes, sizeof bytes);
        return result;
    }
    if (n > kMaxKeyFileBytes) {
        result.error = u"the key file "_s % path % u" is not a key file (larger than 4096 bytes)"_s;
        OPENSSL_cleanse(bytes, sizeof bytes);
        return result;
    }

    // Full size from the start: growing it would leave digits behind in released memory.
    QString digits(kDigits, Qt::Uninitialized);
    int count = 0;
    QString problem;
    for (qint64 i = 0; i < n && problem.isEmpty(); ++i) {
        const char c = bytes[i];
        if (isBlank(c))
            continue;
        if (!isHexDigit(c))
            problem = u"it holds a character that is not a hexadecimal digit or a blank (byte "_s %
                      QString::number(i + 1) % u')';
        else if (count < kDigits)
            digits[count++] = QLatin1Char(c);
        else
            problem = u"it holds more than 32 hexadecimal digits"_s;
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    // An earlier problem wins; an empty file arrives here with a count of 0.
    if (problem.isEmpty() && count != kDigits)
        problem = u"it holds "_s % QString::number(count) % u" hexadecimal digits, not 32"_s;
    if (!problem.isEmpty()) {
        OPENSSL_cleanse(digits.data(), std::size_t(digits.size()) * sizeof(QChar));
        result.error = u"the key file "_s % path % u" does not hold a key: "_s % problem;
        return result;
    }
    result.key = SecretText(std::move(digits));
    return result;
}

} // namespace veltra::runner
