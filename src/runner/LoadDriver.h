#pragma once

#include "Clock.h"
#include "CommandLine.h"
#include "ExitCode.h"
#include "KeyFile.h"
#include "Scenario.h"

#include <QString>
#include <cstdio>

namespace veltra::runner {

// What a load run measured of itself, for benchmarks and the README's figures.
struct LoadFigures {
    qint64 receivers = 0;
    qint64 everUp = 0;    // receivers whose link came up at least once
    qint64 lastUpMs = -1; // since the start, when the last of them first came up
    qint64 withoutDescriptor = 0;
    qint64 messages = 0;
    qint64 missed = 0; // messages that missed a deadline
    qint64 receiverFailures = 0;
    qint64 receiptP99Ms = 0;
    qint64 receiptMaxMs = 0;
    qint64 cpuMs = 0; // this process's CPU time from the start to the last deadline
    qint64 wallMs = 0;
    qint64 rampCpuMs = 0;  // of it, until the first message was composed (connects, first polls)
    qint64 rampWallMs = 0; // and the time that took
    qint64 rssKb = 0;      // resident memory when the last message was composed
    qint64 heapKb = 0;     // heap in use then
};

// Where a load run writes what a person reads. The reports go to the files the options name.
struct LoadOutput {
    FILE* out = stdout;             // the summary at the end
    FILE* err = stderr;             // warnings, the progress line
    bool progress = false;          // the live progress line (a terminal and no --quiet)
    LoadFigures* figures = nullptr; // filled in at the end when set
};

// Runs the `load` block of `scenario` (the options already laid over it): creates the simulated
// receivers, each its own link engine with its own TCP link, poll cycle, transport ids and
// outbox (its rows under its number in one store for all: in memory, or the file --outbox names;
// a file of another kind is refused with exit code BadUsage); connects them evenly over the ramp; then sends
// the messages at the rate, spread evenly over the receivers in turn; waits for the last deadlines; writes
// the reports the options ask for and the summary. Runs the event loop of the QCoreApplication that must
// exist until the run is over, and returns the exit code. `key` is the link key (empty: plain links).
ExitCode runLoad(const Scenario& scenario, const Options& options, const SecretText& key,
                 Clock& clock = SystemClock::instance(), const LoadOutput& output = {});

// Ends the load run under way (from a signal handler's event, e.g. SIGINT): the run stops at
// once, settles what is open as missed, writes its reports with what was seen and returns
// ExpectationFailed. Does nothing when no run is under way.
void stopLoad(const QString& why);

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
qint64 raiseOpenFileLimit();

} // namespace veltra::runner
