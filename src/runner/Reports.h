#pragma once

#include "ExitCode.h"
#include "JUnitWriter.h"
#include "MessageTracker.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

namespace veltra::runner {

class JsonStreamWriter;

// What the reports say about the run besides the tracker's records.
struct RunInfo {
    QString scenario; // the scenario file as given
    QString nsl;      // HOST:PORT
    bool load = false;
    qint64 firstReceiver = 0; // the number of receiver index 0
    TDateTime start = 0;
    TDateTime end = 0;
    ExitCode exitCode = ExitCode::Ok;
    QString error; // why the run stopped early (first connect failed, outbox failure), else empty
};

// The exit code the results call for: ExpectationFailed when anything failed, else Ok.
ExitCode resultExitCode(const MessageTracker& tracker);

// Local date-time with milliseconds, "2024-05-06T12:00:00.123"; "" for 0 (not set).
QString isoLocal(TDateTime t);

// JUnit XML: one <testsuite> (the scenario); one <testcase> per message, named
// "trid N <kind> <id>", failing with its missed deadlines and findings; one per expect step;
// one "nsl answers" testcase for findings that belong to no message of the run; in a load run
// one per receiver. Texts are escaped, characters that XML 1.0 cannot carry are written as \xNN.
QByteArray junitXml(const RunInfo& run, const MessageTracker& tracker);
// The testcases of junitXml() in their order.
std::vector<JUnitCase> junitCases(const RunInfo& run, const MessageTracker& tracker);
// The same, written straight to `out` testcase by testcase. False when a write failed.
bool writeJUnitReport(QIODevice& out, const RunInfo& run, const MessageTracker& tracker);

// The JSON report. Member names are part of the interface (CI scripts and `merge` read them);
// add members, never rename or remove one:
//   format        "veltra-aes-run report 1"
//   scenario      the scenario file as given
//   nsl           HOST:PORT
//   mode          "steps" or "load"
//   start, end    local times "YYYY-MM-DDTHH:MM:SS.mmm"
//   exitCode      0..3
//   passed        true when exitCode is 0
//   error         why the run stopped early (only when it did)
//   messages[]    receiver, trid, kind, id, name, stored, sent, receipt, ack (local times or
//                 null), storedMs, sentMs, receiptMs, ackMs (ms since start, or null),
//                 receiptLatencyMs, ackLatencyMs (or null), receiptDeadlineMs, ackDeadlineMs,
//                 receiptResult, ackResult ("met", "missed", "open"), receipts, acks (counts),
//                 quittime (local time or null), failed, failure (text, "" when passed)
//   findings[]    name, allowed, receiver, trid (or null), atMs, at, text
//   findingCounts { name: count } for every finding name (also beyond the stored details)
//   expectations[] step, line, column, what, passed, message, tookMs
//   polls         sent, answered, roundTripsMs[]
//   statistics    receipt, ack, poll: {count, min, p50, p95, p99, max} in ms (nearest rank)
//   receivers[]   receiver, messages, missedDeadlines, receiverFailures, unexpectedReceiverFailures,
//                 reconnects, pollsSent, pollsAnswered
QByteArray jsonReport(const RunInfo& run, const MessageTracker& tracker);
// The same bytes, written straight to `out` record by record (only a small buffer is held).
// False when a write failed.
bool writeJsonReport(QIODevice& out, const RunInfo& run, const MessageTracker& tracker);
// What `write` writes, collected in memory (the in-memory forms of the streamed reports).
QByteArray writtenBytes(const std::function<bool(QIODevice&)>& write);
// Writes the member "statistics" of a JSON report (a run's or a merged one): each summary's
// members sorted by name, as Qt's writer put them.
void writeStatistics(JsonStreamWriter& w, const LatencySummary& receipt, const LatencySummary& ack,
                     const LatencySummary& poll);

// The summary printed at the end: counts, missed deadlines, findings, latency statistics.
QString summaryText(const RunInfo& run, const MessageTracker& tracker);

// The live progress line: messages sent / receipted / acknowledged and the elapsed time.
QString progressLine(const MessageTracker& tracker, qint64 nowMs);

} // namespace veltra::runner
