/*
 * Turns the arguments into an Options value or one error text, and later lays those options over a
 * scenario that has been read. parseCommandLine walks the arguments once, checking values as it
 * meets them and collecting options and bare words. Only after that walk does it choose the
 * action, because merge, --record-from and a plain run accept different combinations. applyOptions
 * expects the Options of a successful parse and changes the scenario in place. Nothing is kept
 * between calls.
 */
#include "CommandLine.h"

#include "Duration.h"
#include "IntegerText.h"
#include "Scenario.h"
#include "Version.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// Inclusive limit for --receivers; the error text prints the same constant, so the check and the
// message stay in step.
constexpr qint64 kMaxReceivers = 100'000;

// Accepts decimal digits only and returns the number when it lies within min and max, both
// included. The loop refuses signs, blanks and points, so "+5" and "1e3" fail before the parser is
// called. An empty text passes the loop and is therefore tested separately.
std::optional<qint64> wholeNumber(const QString& text, qint64 min, qint64 max) {
    qint64 v = 0;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    if (text.isEmpty() || !detail::parseStrictInteger(text, 64, v) || v < min || v > max)
        return std::nullopt;
    return v;
}

} // namespace

QString versionText() {
    return u"veltra-aes-run "_s % veltra::build::kVersion;
}

// The raw string ends at the first closing parenthesis followed by a double quote, so that pair
// must not occur inside the text. The list is written by hand: an option added to parseCommandLine
// has to be added here as well.
QString helpText() {
    return uR"(Usage: veltra-aes-run [options] SCENARIO.yaml
       veltra-aes-run --record-from DB
       veltra-aes-run merge A.json B.json ... [--json OUT] [--junit OUT]

Runs a scenario against an NSL without the window: the same link, cipher, composition
and outbox as the window, checking every message's receipt and acknowledgement deadlines
and the NSL's answers, and says the result in its exit code and reports.

Options:
  --nsl HOST:PORT       the NSL to connect to; overrides the scenario's nsl
  --key-file FILE       the link key (32 hex digits, blanks between groups allowed);
                        overrides the scenario's key-file. The key is never printed.
  --junit FILE          write a JUnit XML report to FILE
  --json FILE           write a JSON report to FILE
  --outbox FILE         keep the outbox in FILE (default: an in-memory database); for a
                        load scenario every receiver's rows, in table loadoutbox
  --check               read and validate the scenario only, then exit
  --record-from DB      print a scenario that replays the messages of an outbox file
                        (a window session) and exit
  -q, --quiet           no progress line
  -h, --help            show this text and exit
  --version             show the version and exit

Load (scenarios with a load: block):
  --receivers N         number of simulated receivers; overrides load.receivers
  --rate R              messages per second across all receivers, e.g. 1000/s or 30/min
                        (a bare number means per second); overrides load.rate
  --duration D          sending time, e.g. 60s or 2min; overrides load.duration
  --first-receiver K    number the receivers from K (default 0), so that several runner
                        processes can load one NSL without overlapping

Merging the JSON reports of several load runs:
  merge A.json B.json ... [--json OUT] [--junit OUT]
                        one report from the per-message records of all inputs, with
                        the statistics computed again

Durations carry their unit: ms, s or min (250ms, 2s, 1.5s, 2min).

SIGINT (Ctrl-C) or SIGTERM stops a run: the reports are written with what was seen so far,
and the exit code is 1.

Exit codes:
  0  every expectation met
  1  at least one expectation failed (a deadline missed, an unexpected receiver
     failure, an NSL answer check failed)
  2  bad usage or a bad scenario (the message names the file, line and column)
  3  the first connect failed (refused, unreachable, unresolvable)
)"_s;
}

// The first bad argument ends the parse, so "--help --bogus" reports the unknown option instead of
// asking for the help text. Checks that depend on several options together wait until the loop is
// done, which makes the order of the options irrelevant.
std::variant<Options, UsageError> parseCommandLine(const QStringList& args) {
    Options o;
    QStringList positional;
    bool merge = false;
    bool check = false;
    bool help = false;
    bool version = false;
    bool onlyPositional = false;
    qsizetype start = 0;
    // The word merge selects merging only as the very first argument; after an option, as in "-q
    // merge", it is taken as a scenario name.
    if (!args.isEmpty() && args.front() == u"merge"_s) {
        merge = true;
        start = 1;
    }
    // Option names without their values. Besides finding repeats, the list lets the merge and
    // record branches refuse options that do not belong to them.
    QStringList seen;
    for (qsizetype i = start; i < args.size(); ++i) {
        const QString& arg = args[i];
        // A lone "-" is a bare word, and so is everything after "--", which lets a scenario name
        // begin with a dash: "-- -x.yaml".
        if (onlyPositional || !arg.startsWith(u'-') || arg == u"-"_s) {
            positional << arg;
            continue;
        }
        if (arg == u"--"_s) {
            onlyPositional = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> inlineValue;
        if (arg.startsWith(u"--"_s)) {
            // Splits at the first equals sign, so "--json=a=b" gives the name --json and the value
            // "a=b". Short options are not split: "-q=x" stays whole and ends as an unknown
            // option.
            const qsizetype eq = arg.indexOf(u'=');
            if (eq > 0) {
                name = arg.first(eq);
                inlineValue = arg.sliced(eq + 1);
            }
        }
        const auto flag = [&](bool& target) -> std::optional<UsageError> {
            if (inlineValue)
                return UsageError{u"the option "_s % name % u" takes no value"_s};
            target = true;
            return std::nullopt;
        };
        QString value;
        // Takes the text after the equals sign, or else the next argument, and moves i past it so
        // that the loop does not read it again. The next argument is taken even if it begins with
        // a dash. An empty value is refused, so an empty string in Options can mean "not given".
        const auto takeValue = [&]() -> std::optional<UsageError> {
            if (inlineValue) {
                value = *inlineValue;
            } else {
                if (i + 1 >= args.size())
                    return UsageError{u"the option "_s % name % u" needs a value"_s};
                value = args[++i];
            }
            if (value.isEmpty())
                return UsageError{u"the option "_s % name % u" needs a value"_s};
            return std::nullopt;
        };
        // Quiet and help may be repeated and are left out of the seen list, which is also why
        // merge and --record-from accept -q without a special case.
        if (name != u"-q"_s && name != u"--quiet"_s && name != u"-h"_s && name != u"--help"_s) {
            if (seen.contains(name))
                return UsageError{u"the option "_s % name % u" is given twice"_s};
            seen << name;
        }

        std::optional<UsageError> error;
        if (name == u"-h"_s || name == u"--help"_s) {
            error = flag(help);
        } else if (name == u"--version"_s) {
            error = flag(version);
        } else if (name == u"-q"_s || name == u"--quiet"_s) {
            error = flag(o.quiet);
        } else if (name == u"--check"_s) {
            error = flag(check);
        } else if (name == u"--nsl"_s) {
            // The assignment inside the condition keeps the error of takeValue; the value is
            // looked at only when there was none.
            if (!(error = takeValue())) {
                if (!parseNslAddress(value))
                    error = UsageError{u"--nsl expects HOST:PORT (port 1 to 65535), not \""_s % value % u'"'};
                // Kept as text; applyOptions parses it again when it sets the scenario's address.
                o.nsl = value;
            }
        } else if (name == u"--key-file"_s) {
            if (!(error = takeValue()))
                o.keyFile = value;
        } else if (name == u"--junit"_s) {
            if (!(error = takeValue()))
                o.junit = value;
        } else if (name == u"--json"_s) {
            if (!(error = takeValue()))
                o.json = value;
        } else if (name == u"--outbox"_s) {
            if (!(error = takeValue()))
                o.outbox = value;
        } else if (name == u"--record-from"_s) {
            if (!(error = takeValue()))
                o.recordFrom = value;
        } else if (name == u"--receivers"_s) {
            if (!(error = takeValue())) {
                o.receivers = wholeNumber(value, 1, kMaxReceivers);
                if (!o.receivers)
                    error = UsageError{u"--receivers expects a whole number from 1 to "_s %
                                       QString::number(kMaxReceivers) % u", not \""_s % value % u'"'};
            }
        } else if (name == u"--rate"_s) {
            if (!(error = takeValue())) {
                // A bare number gets "/s" appended, so "50" is read as 50 per second, while
                // "30/min" goes through unchanged and gives 0.5.
                o.rate = parseRatePerSecond(value.contains(u'/') ? value : value % u"/s"_s);
                if (!o.rate)
                    error = UsageError{
                        u"--rate expects messages per second such as 1000/s, 0.5/s or 30/min, not \""_s %
                        value % u'"'};
            }
        } else if (name == u"--duration"_s) {
            if (!(error = takeValue())) {
                // parseDurationMs accepts zero ("0s" gives 0), so the test for a duration above 0
                // has to be made here.
                o.durationMs = parseDurationMs(value);
                if (!o.durationMs || *o.durationMs <= 0)
                    error = UsageError{
                        u"--duration expects a duration above 0 with its unit (ms, s or min), not \""_s %
                        value % u'"'};
            }
        } else if (name == u"--first-receiver"_s) {
            if (!(error = takeValue())) {
                o.firstReceiver = wholeNumber(value, 0, 1'000'000'000);
                if (!o.firstReceiver)
                    error = UsageError{u"--first-receiver expects a whole number from 0, not \""_s % value %
                                       u'"'};
            }
        } else {
            error = UsageError{u"unknown option "_s % name % u" (see --help)"_s};
        }
        if (error)
            return *error;
    }

    // Help comes before version, and both come before the checks on combinations, so "merge
    // --help" works without input files.
    if (help) {
        o.action = Action::Help;
        return o;
    }
    if (version) {
        o.action = Action::Version;
        return o;
    }

    if (merge) {
        // Options that a merge refuses. A new option that concerns only runs must be added here,
        // or merge would accept it silently.
        const QStringList runOnly{u"--nsl"_s,   u"--key-file"_s,    u"--outbox"_s,
                                  u"--check"_s, u"--record-from"_s, u"--receivers"_s,
                                  u"--rate"_s,  u"--duration"_s,    u"--first-receiver"_s};
        for (const QString& n : runOnly)
            if (seen.contains(n))
                return UsageError{u"merge takes only JSON reports, --json and --junit; not "_s % n};
        if (positional.size() < 1)
            return UsageError{u"merge needs at least one JSON report to read"_s};
        if (o.json.isEmpty() && o.junit.isEmpty())
            return UsageError{u"merge needs --json OUT or --junit OUT to write"_s};
        o.action = Action::Merge;
        o.mergeInputs = positional;
        return o;
    }
    // A non-empty text proves that the option was given, since takeValue refuses empty values.
    if (!o.recordFrom.isEmpty()) {
        if (!positional.isEmpty())
            return UsageError{u"--record-from reads an outbox and takes no scenario"_s};
        for (const QString& n : seen)
            if (n != u"--record-from"_s)
                return UsageError{u"--record-from takes no other option than -q; not "_s % n};
        o.action = Action::Record;
        return o;
    }
    if (positional.isEmpty())
        return UsageError{u"no scenario given (veltra-aes-run [options] SCENARIO.yaml; see --help)"_s};
    if (positional.size() > 1)
        return UsageError{u"one scenario per run; found \""_s % positional[1] % u"\" after \""_s %
                          positional[0] % u'"'};
    o.scenario = positional.front();
    // --check changes only the action; the scenario and the other options are filled in exactly as
    // for a run.
    o.action = check ? Action::Check : Action::Run;
    return o;
}

} // namespace veltra::runner

namespace veltra::runner {

// The steps run in order and stop at the first problem, so after an error the scenario may already
// hold the new address or key file.
std::optional<QString> applyOptions(Scenario& scenario, const Options& options) {
    if (!options.nsl.isEmpty()) {
        const std::optional<NslAddress> a = parseNslAddress(options.nsl);
        if (!a)
            return u"--nsl expects HOST:PORT, not \""_s % options.nsl % u'"';
        scenario.nsl = *a;
    }
    // Tested after the override, so that --nsl can supply an address the scenario lacks.
    if (!scenario.nsl.isSet())
        return scenario.file % u": no NSL to connect to: set nsl: HOST:PORT in the scenario or give --nsl"_s;
    if (!options.keyFile.isEmpty())
        scenario.keyFile = QFileInfo(options.keyFile).absoluteFilePath();
    // Tests whether the options are present, not their values: "--first-receiver 0" counts as
    // given and is refused for a scenario with steps.
    const bool loadOption = options.receivers || options.rate || options.durationMs || options.firstReceiver;
    if (loadOption && !scenario.isLoad())
        return scenario.file %
               u": --receivers, --rate, --duration and --first-receiver apply to a scenario with load:, "
               u"this one has steps"_s;
    // Only the values given replace the scenario's own. firstReceiver is not copied; it stays in
    // Options for the caller to read from there.
    if (scenario.load) {
        if (options.receivers)
            scenario.load->receivers = *options.receivers;
        if (options.rate)
            scenario.load->ratePerSecond = *options.rate;
        if (options.durationMs)
            scenario.load->durationMs = *options.durationMs;
    }
    return std::nullopt;
}

} // namespace veltra::runner
