/*
 * Turns the cipher's numeric error codes into exception text. The constructor taking a code runs
 * it through the table before the base class is built, so the message is fixed from then on; the
 * one taking a text skips the table.
 */
#include "ECryptoPack.h"

using namespace Qt::StringLiterals;

namespace veltra {

ECryptoPack::ECryptoPack(int code) : Error(messageFor(code)), code_(code) {}

ECryptoPack::ECryptoPack(const QString& message) : Error(message), code_(0) {}

QString ECryptoPack::messageFor(int code) {
    QString text;
    // The remainder picks the shared texts first, so -1, -101 and -201 all report the NULL
    // pointer.
    switch (code % 100) { // C++ truncates toward zero: -201 % 100 == -1
    case -1:
        text = u"a pointer is NULL!"_s;
        break;
    case -2:
        text = u"a malloc FAILS!"_s;
        break;
    case -3:
        text = u"a file fails to open!"_s;
        break;
    default:
        // Here the whole code must match: -208 leaves remainder -8 and finds its padding text,
        // while -8 or -108 ends as unknown.
        switch (code) {
        case -12:
            text = u"the generation of random int fails!"_s;
            break;
        case -18:
            text = u"the string is not a base64 string"_s;
            break;
        case -206:
            text = u"AES uses key size 128, 192 or 256 bits!"_s;
            break;
        case -207:
            text = u"in AES, the cipher text must have a length multiple of 128 bits!"_s;
            break;
        case -208:
            text = u"in AES, the cipher text cannot be decrypted because the padding is not correct!"_s;
            break;
        case -209:
            text = u"in AES, the mode must be ECB, CBC, OFB CTR, MAC or GCM!"_s;
            break;
        case -211:
            text = u"in AES with no padding, the length of the clear text must be a multiple of 16 bytes!"_s;
            break;
        default:
            // Returns at once, so this text goes without the "error : " prefix.
            return u"unknown error!"_s;
        }
    }
    return u"error : "_s + text;
}

} // namespace veltra
