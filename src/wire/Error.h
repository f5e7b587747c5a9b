#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

namespace veltra {

// The base of the program's own exceptions (EOutboxError, ECryptoPack, EConvertError,
// ESocketError, ...): a message text, readable as UTF-8 through what() and as text.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Runs `fn` at a handler boundary: nothing may be thrown through Qt's event dispatch. A failure
// that escapes `fn` is handed to `report` as its message (`unknownText` for an exception that
// carries none); returns false then, true when `fn` ran through.
template <typename Fn, typename Report>
bool guarded(Fn&& fn, Report&& report, const QString& unknownText = QStringLiteral("unknown error")) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(unknownText);
    }
    return false;
}

} // namespace veltra
