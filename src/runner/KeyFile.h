#pragma once

#include <QString>
#include <optional>

namespace veltra::runner {

// A secret held as text (the link key's 32 hexadecimal digits). Its characters are overwritten
// when it is destroyed or moved from; it is never copied, printed or logged.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(QString text) : text_(std::move(text)) {}
    ~SecretText() { wipe(); }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const QString& reveal() const { return text_; } // only to hand it to the engine
    bool isEmpty() const { return text_.isEmpty(); }
    void wipe();

private:
    QString text_;
};

// The link key from a key file: 32 hexadecimal digits, blanks and line breaks between groups
// allowed, nothing else. The file's bytes are wiped from memory once read. The error names the
// file and what is wrong, never any of its content.
struct KeyFileResult {
    SecretText key; // the 32 digits without blanks; empty on error
    QString error;  // empty on success
};
KeyFileResult readKeyFile(const QString& path);

} // namespace veltra::runner
