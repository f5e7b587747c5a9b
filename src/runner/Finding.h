#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace veltra::runner {

// The checks of the NSL's answers, and the receiver failure that no step expected. Each found
// case fails the run unless the scenario's allow list names it. The names are the scenario's and
// the reports' words and stay stable.
enum class Finding : quint8 {
    UnknownTrid,        // "unknown-trid": a receipt or acknowledgement for a transport id never sent
    DuplicateReceipt,   // "duplicate-receipt"
    DuplicateAck,       // "duplicate-ack"
    AckBeforeReceipt,   // "ack-before-receipt"
    QuittimeMissing,    // "quittime-missing": no "quittime", or an empty one
    QuittimeUnreadable, // "quittime-unreadable": a "quittime" that is no valid date and time
    QuittimeSkew,       // "quittime-skew": more than 5 minutes off the local clock
    UndecodableFrame,   // "undecodable-frame": a frame that could not be decrypted or read
    ReceiverFailure,    // "receiver-failure": the NSL went silent while no step expected it
};
constexpr int kFindingCount = 9;

QString findingName(Finding f);
std::optional<Finding> findingFromName(QStringView name);

// A set of findings, as the allow list holds them.
class FindingSet {
public:
    void add(Finding f) { bits_ |= bit(f); }
    bool contains(Finding f) const { return (bits_ & bit(f)) != 0; }
    bool operator==(const FindingSet&) const = default;

private:
    static quint32 bit(Finding f) { return quint32(1) << quint32(f); }
    quint32 bits_ = 0;
};

} // namespace veltra::runner
