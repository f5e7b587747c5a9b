/*
 * Translates findings to their stable words and back through one table indexed by the enum's
 * value.
 */
#include "Finding.h"

namespace veltra::runner {

namespace {

// In the enum's order: a name in the wrong place would silently relabel another finding.
constexpr std::array<const char*, kFindingCount> kNames{
    "unknown-trid",        "duplicate-receipt", "duplicate-ack",     "ack-before-receipt", "quittime-missing",
    "quittime-unreadable", "quittime-skew",     "undecodable-frame", "receiver-failure",
};

} // namespace

QString findingName(Finding f) {
    return QLatin1StringView(kNames[std::size_t(f)]).toString();
}

std::optional<Finding> findingFromName(QStringView name) {
    for (int i = 0; i < kFindingCount; ++i)
        if (name == QLatin1StringView(kNames[std::size_t(i)]))
            return Finding(i);
    return std::nullopt;
}

} // namespace veltra::runner
