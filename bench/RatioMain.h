/*
 * Collects the time of each successful run by name while the normal console output is printed,
 * then divides paired times once all runs are done. The main made by the macro hands one
 * RatioReporter to the library, which calls ReportRuns as results come in and Finalize at the end;
 * times_ carries the figures from one to the other. Times are stored in the unit of their own
 * benchmark, so both twins must be registered with the same Unit.
 */
#pragma once
// A benchmark main that, after the normal console output, prints the ratio of every
// benchmark named ".../ours..." to its twin named ".../raw..." (same name otherwise), so each
// program shows how far our code is from the raw library doing the same work.
//
//   BENCHMARK(BM_Encrypt)->Name("encrypt11/ours");
//   BENCHMARK(BM_EncryptRaw)->Name("encrypt11/raw");
//   VELTRA_BENCH_RATIO_MAIN()

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace veltra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Aggregates such as the mean are left out. With repetitions under one name, the last
            // run overwrites the earlier ones.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const auto& [name, t] : times_) {
            const auto pos = name.find("/ours");
            if (pos == std::string::npos)
                continue;
            std::string raw = name;
            // Arguments after the marker stay, so "encrypt11/ours/11" looks up "encrypt11/raw/11";
            // twins need equal arguments.
            raw.replace(pos, 5, "/raw");
            const auto it = times_.find(raw);
            // Without a twin, or with a time that can't serve as divisor, the name gets no row.
            if (it == times_.end() || it->second <= 0)
                continue;
            if (!header) {
                std::printf("\n%-48s %10s\n", "ratio ours / raw", "x");
                header = true;
            }
            std::printf("%-48s %10.2f\n", name.c_str(), t / it->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> times_;
};

} // namespace veltra::bench

#define VELTRA_BENCH_RATIO_MAIN()                                                                            \
    int main(int argc, char** argv) {                                                                        \
        benchmark::Initialize(&argc, argv);                                                                  \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                              \
            return 1;                                                                                        \
        veltra::bench::RatioReporter reporter;                                                               \
        benchmark::RunSpecifiedBenchmarks(&reporter);                                                        \
        benchmark::Shutdown();                                                                               \
        return 0;                                                                                            \
    }
