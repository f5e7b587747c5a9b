#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace veltra::runner {

// A span written with its unit: "250ms", "2s", "1.5s", "2min". The number is decimal, without
// sign or exponent; the span must come out as whole milliseconds (so "1.5ms" is refused) and
// stay below about 24 days. Blanks around the text and between number and unit are allowed.
std::optional<qint64> parseDurationMs(QStringView text);

// The shortest exact form of `ms` in the same notation: 120000 -> "2min", 1500 -> "1500ms",
// 3000 -> "3s", 0 -> "0ms".
QString durationText(qint64 ms);

// A rate written as "<number>/s" or "<number>/min" ("1000/s", "0.2/s", "30/min"), in messages
// per second; the number must be positive.
std::optional<double> parseRatePerSecond(QStringView text);

} // namespace veltra::runner
