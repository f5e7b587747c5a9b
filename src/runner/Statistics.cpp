/*
 * Sorts its own copy of the latencies once, then reads the extremes and the percentiles from that
 * ascending order.
 */
#include "Statistics.h"

#include <algorithm>
#include <cmath>

namespace veltra::runner {

qint64 nearestRank(const std::vector<quint32>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const double n = double(sorted.size());
    // The small allowance keeps 0.95 * 100 from rounding up to rank 96 through binary fractions.
    std::size_t rank = std::size_t(std::ceil(p / 100.0 * n - 1e-9));
    // A tiny p gives rank 0, which would wrap in rank - 1; the clamp lifts it to 1. Three values
    // at p = 50: ceil(1.5) = 2, the middle one.
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

LatencySummary summarize(std::vector<quint32> values) {
    LatencySummary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.count = qint64(values.size());
    s.min = values.front();
    s.max = values.back();
    s.p50 = nearestRank(values, 50);
    s.p95 = nearestRank(values, 95);
    s.p99 = nearestRank(values, 99);
    return s;
}

} // namespace veltra::runner
