#pragma once

#include "Finding.h"
#include "MessageSpec.h"

#include <QString>
#include <optional>
#include <vector>

namespace veltra::runner {

// A place in the scenario file, 1-based; 0 where unknown.
struct SourcePos {
    int line = 0;
    int column = 0;
    bool operator==(const SourcePos&) const = default;
};

// How long the NSL may take, counted from the moment the message went out (or, for a message
// that never went out, from its composition).
struct Deadlines {
    qint64 receiptMs = 2000;
    qint64 ackMs = 10000;
    bool operator==(const Deadlines&) const = default;
};

enum class StepType { Connect, Send, Wait, Expect, Disconnect };

enum class ExpectType {
    AllAcknowledged,   // every message sent so far acknowledged or past its deadline; fails on any miss
    NoReceiverFailure, // the link stays up without a receiver failure for `ms`
    ReceiverFailure,   // a receiver failure is reported within `ms`
};

struct Step {
    StepType type = StepType::Connect;
    SourcePos pos;

    // connect: how long to wait for the link and its first poll
    qint64 connectTimeoutMs = 5000;

    // send
    MessageSpec message;
    Deadlines deadlines; // the scenario's, or the step's own
    int repeat = 1;
    qint64 everyMs = 0; // gap between repeats

    // wait
    qint64 waitMs = 0;

    // expect
    ExpectType expect = ExpectType::AllAcknowledged;
    qint64 expectMs = 0; // for the two receiver-failure expectations
};

// Many simulated receivers against one NSL.
struct LoadSpec {
    SourcePos pos;
    qint64 receivers = 1;
    double ratePerSecond = 1; // across all receivers
    qint64 durationMs = 0;    // sending time
    qint64 rampMs = 0;        // receivers connect evenly over this time
    MessageSpec message;      // texts may hold "{receiver}"
    bool operator==(const LoadSpec&) const = default;
};

struct NslAddress {
    QString host;
    QString port; // the digits as written, 1..65535
    bool isSet() const { return !host.isEmpty(); }
    QString text() const;
    bool operator==(const NslAddress&) const = default;
};

// Reads "HOST:PORT" ("[v6]:PORT" for an IPv6 address). Returns nullopt for any other form.
std::optional<NslAddress> parseNslAddress(QStringView text);

struct Scenario {
    QString file; // as given, for messages and reports
    NslAddress nsl;
    SourcePos nslPos;
    QString keyFile; // absolute, resolved against the scenario's folder; empty: plain link
    Deadlines deadlines;
    MessageSpec defaults;
    std::vector<Step> steps; // a scenario has steps or a load, never both
    std::optional<LoadSpec> load;
    FindingSet allow;

    bool isLoad() const { return load.has_value(); }
    // The entries a send step composes.
    MessageEntries entriesOf(const Step& send) const { return entriesFor(send.message, defaults); }
};

} // namespace veltra::runner
