#pragma once

#include <QtGlobal>
#include <vector>

namespace veltra::runner {

// Count, minimum, percentiles and maximum of a set of latencies in milliseconds.
//
// Percentiles are by the nearest-rank definition: of n values sorted ascending, the p-th
// percentile is the value at 1-based rank ceil(p / 100 * n). It is always one of the measured
// values (never interpolated), p100 is the maximum, and for n = 1 every percentile is that value.
// An empty set gives count 0 and zeros elsewhere.
struct LatencySummary {
    qint64 count = 0;
    qint64 min = 0;
    qint64 p50 = 0;
    qint64 p95 = 0;
    qint64 p99 = 0;
    qint64 max = 0;
    bool operator==(const LatencySummary&) const = default;
};

// `values` is taken by value and sorted.
LatencySummary summarize(std::vector<quint32> values);

// The nearest-rank percentile of values sorted ascending; 0 for none. 0 < p <= 100.
qint64 nearestRank(const std::vector<quint32>& sorted, double p);

} // namespace veltra::runner
