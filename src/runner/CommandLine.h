#pragma once

#include "ExitCode.h"
#include "Scenario.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace veltra::runner {

enum class Action {
    Run,     // run the scenario
    Check,   // --check: read and validate the scenario only
    Record,  // --record-from DB: print a scenario that replays an outbox
    Merge,   // merge A.json B.json ...: one report from several runs
    Help,    // -h, --help
    Version, // --version
};

struct Options {
    Action action = Action::Run;
    QString scenario;                    // SCENARIO.yaml
    QString nsl;                         // --nsl HOST:PORT (checked), empty: the scenario's
    QString keyFile;                     // --key-file FILE, empty: the scenario's
    QString junit;                       // --junit FILE
    QString json;                        // --json FILE
    QString outbox;                      // --outbox FILE, empty: in memory
    QString recordFrom;                  // --record-from DB
    bool quiet = false;                  // -q, --quiet
    std::optional<qint64> receivers;     // --receivers N
    std::optional<double> rate;          // --rate R (messages per second)
    std::optional<qint64> durationMs;    // --duration D
    std::optional<qint64> firstReceiver; // --first-receiver K
    QStringList mergeInputs;             // merge: the JSON reports to merge
};

struct UsageError {
    QString message; // one line, without the program's name
};

// Reads the command line (arguments without the program's name). Pure: no file is touched.
// Returns the options, or what is wrong with the command line (exit code 2).
std::variant<Options, UsageError> parseCommandLine(const QStringList& args);

// Lays the command line's overrides over a scenario that was read: --nsl, --key-file (relative
// to the working folder), and the load overrides. Returns what is wrong (exit code 2): no NSL at
// all, or a load override for a scenario with steps.
std::optional<QString> applyOptions(Scenario& scenario, const Options& options);

// The complete --help text.
QString helpText();

// "veltra-aes-run <version>"
QString versionText();

} // namespace veltra::runner
