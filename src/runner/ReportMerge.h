#pragma once

#include "CommandLine.h"
#include "ExitCode.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <vector>

namespace veltra::runner {

// One JSON report to merge: where it came from (for messages) and its bytes.
struct ReportInput {
    QString source;
    QByteArray json;
};

struct MergedReports {
    QString error;    // why the inputs cannot be merged (then nothing else is set)
    QByteArray json;  // the merged JSON report, in the format of a single run's
    QByteArray junit; // one <testsuite> per input
    ExitCode exitCode = ExitCode::Ok;
};

// Merges the JSON reports of several runs (e.g. load runs on several machines, numbered apart
// with --first-receiver) into one. The statistics are computed again from the per-message
// records and the poll round trips; counts are added up; the exit code is the worst of the
// inputs'. Refuses reports that are not the runner's, and two reports with the same receiver
// number (their messages could not be told apart).
MergedReports mergeReports(const std::vector<ReportInput>& inputs);

// The merge subcommand: reads options.mergeInputs, writes --json and --junit. Returns the merged
// exit code, or BadUsage when an input cannot be read or merged or an output cannot be written.
ExitCode runMerge(const Options& options, FILE* err = stderr);

} // namespace veltra::runner
