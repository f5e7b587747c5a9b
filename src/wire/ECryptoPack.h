#pragma once

#include "Error.h"

#include <QString>

namespace veltra {

// The cipher's exception: a numeric code and an "error : ..." message.
class ECryptoPack : public Error {
public:
    explicit ECryptoPack(int code);               // message from the error table
    explicit ECryptoPack(const QString& message); // the given message, code 0

    int Code() const noexcept { return code_; }

    // The table's message for a code: "error : " + text, the shared texts for remainders
    // -1/-2/-3, "unknown error!" for any other code.
    static QString messageFor(int code);

private:
    int code_ = 0;
};

} // namespace veltra
