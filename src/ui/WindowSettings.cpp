/*
 * Reads and writes the window's remembered values through QSettings. Loading starts from the
 * struct's defaults and replaces a field only when its stored value has the expected type and
 * passes its check, so one bad entry costs only that field. Saving repeats the address, port and
 * kind checks, so a field that fails leaves the earlier stored value in place.
 */
#include "WindowSettings.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

const QString kAddress = u"Window/TargetAddress"_s;
const QString kPort = u"Window/TargetPort"_s;
const QString kMessageKind = u"Window/MessageKind"_s;
const QString kPosition = u"Window/Position"_s;
const QString kLogLines = u"Window/LogLines"_s;

// Kinds run from 0 to 5; load() and save() both take their upper limit from here.
constexpr int kMessageKinds = 6;

// A value that is a string, as every value of the settings file reads.
std::optional<QString> textOf(const QVariant& value) {
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// A missing value or text that is no number fails the conversion. A number outside the limits is
// dropped, not clamped: 50 stored log lines give the default, not 100.
std::optional<int> integerOf(const QVariant& value, int lowest, int highest) {
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok || n < lowest || n > highest)
        return std::nullopt;
    return n;
}

// A position at which some of the window's caption lies on a screen.
bool onAScreen(const QPoint& p) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.cbegin(), screens.cend(), [&p](const QScreen* s) {
        // Any overlap is enough: on a single screen starting at x = 0, x = -119 still passes by
        // one pixel column and -120 does not.
        return s->availableGeometry().intersects(QRect(p, QSize(120, 20)));
    });
}

} // namespace

bool WindowSettings::isAddress(const QString& text) {
    // A host name or an address: no blanks, no control characters, at most a host name's length.
    if (text.isEmpty() || text.size() > 255)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint() && !c.isSpace(); });
}

bool WindowSettings::isPort(const QString& text) {
    // A port number, or a service name.
    if (text.isEmpty() || text.size() > 32)
        return false;
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        // Text of digits alone is never taken as a service name, so "70000" is refused here.
        // Digits too many for an int make toInt() return 0, which is refused too.
        const int port = text.toInt();
        return port >= 1 && port <= 65535;
    }
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'-' || c == u'_' || c == u'.';
    });
}

WindowSettings WindowSettings::load() {
    const QSettings settings(u"Veltra"_s, u"AES Simulator"_s);
    WindowSettings s;
    if (const auto address = textOf(settings.value(kAddress)); address && isAddress(*address))
        s.address = *address;
    if (const auto port = textOf(settings.value(kPort)); port && isPort(*port))
        s.port = *port;
    if (const auto kind = integerOf(settings.value(kMessageKind), 0, kMessageKinds - 1))
        s.messageKind = *kind;
    const QVariant position = settings.value(kPosition);
    if (position.typeId() == QMetaType::QPoint && onAScreen(position.toPoint()))
        s.position = position.toPoint();
    if (const auto lines = integerOf(settings.value(kLogLines), kMinimumLogLines, kMaximumLogLines))
        s.logLines = *lines;
    return s;
}

void WindowSettings::save() const {
    QSettings settings(u"Veltra"_s, u"AES Simulator"_s);
    if (isAddress(address))
        settings.setValue(kAddress, address);
    if (isPort(port))
        settings.setValue(kPort, port);
    if (messageKind >= 0 && messageKind < kMessageKinds)
        settings.setValue(kMessageKind, messageKind);
    // Stored without a screen test; load() makes that test against the screens present at the next
    // start.
    if (position)
        settings.setValue(kPosition, *position);
}

} // namespace veltra
