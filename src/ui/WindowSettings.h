#pragma once

#include <QPoint>
#include <QString>
#include <optional>

namespace veltra {

// What the window keeps between runs in the user's settings (organisation "Veltra",
// application "AES Simulator"): the target address and port, the chosen message kind, the
// window's position and the number of lines the log pane keeps. A stored value that does not
// make sense is ignored and the default used. The key is none of these and is never written.
struct WindowSettings {
    static constexpr int kMinimumLogLines = 100;
    static constexpr int kMaximumLogLines = 1000000;

    QString address;                // "Ziel-IP"; empty: the design's
    QString port;                   // "Ziel-Port"; empty: the design's
    int messageKind = -1;           // "Meldungsart" 0..5; -1: the design's
    std::optional<QPoint> position; // the window's top-left corner on the screen
    int logLines = 0;               // 0: the pane's default

    static WindowSettings load();
    // Writes the address, the port, the kind and the position (the line count is only read).
    void save() const;

    static bool isAddress(const QString& text);
    static bool isPort(const QString& text);
};

} // namespace veltra
