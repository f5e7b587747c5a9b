#pragma once

#include <QString>
#include <exception>
#include <string>

namespace veltra {

// The cipher's exception: a numeric code and an "error : ..." message.
class ECryptoPack : public std::exception {
public:
    explicit ECryptoPack(int code);               // message from the error table
    explicit ECryptoPack(const QString& message); // the given message, code 0

    int Code() const noexcept { return code_; }
    QString message() const { return QString::fromUtf8(utf8_.c_str()); }
    const char* what() const noexcept override { return utf8_.c_str(); }

    // The table's message for a code: "error : " + text, the shared texts for remainders
    // -1/-2/-3, "unknown error!" for any other code.
    static QString messageFor(int code);

private:
    int code_ = 0;
    std::string utf8_;
};

} // namespace veltra
