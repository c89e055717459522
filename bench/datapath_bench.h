// Shared pieces of the data-path benchmarks: batch size, the per-frame counter, the copy floor and the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace datapath_bench {

// Frames moved per benchmark iteration.
constexpr int kBatch = 8;

// Reports each iteration as kBatch frames, with nanoseconds per frame as a counter.
inline void per_frame(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: a plain copy of kBatch frames of state.range(0) bytes each.
inline void copy_floor(benchmark::State& state, std::span<const std::uint8_t> frame) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> out(size * kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) std::memcpy(out.data() + i * size, frame.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_frame(state);
}

// Collects each run's nanoseconds per frame and prints the driver's share for the small and the large size.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(const char* large_size) : large_size_(large_size) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("ns_per_frame");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred) {
                ns_[run.benchmark_name()] = it->second.value * 1e9;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void summary() const {
        std::printf("\n%-8s %6s %14s %12s %14s %10s %8s\n", "path", "bytes", "driver+device", "device", "driver share",
                    "copy", "ratio");
        for (const char* path : {"Send", "Receive"}) {
            for (const char* size : {"64", large_size_}) {
                const double both = get(std::string("BM_") + path + "Driver/" + size);
                const double device = get(std::string("BM_") + path + "Device/" + size);
                const double floor = get(std::string("BM_CopyFloor/") + size);
                if (both <= 0 || device <= 0 || floor <= 0) continue;
                const double share = both - device;
                std::printf("%-8s %6s %11.0f ns %9.0f ns %11.0f ns %7.1f ns %8.1f\n", path, size, both, device, share,
                            floor, share / floor);
            }
        }
    }

private:
    double get(const std::string& name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }
    const char* large_size_;
    std::map<std::string, double> ns_;
};

// Runs the registered benchmarks, then the summary table followed by the caller's notes.
template <typename Notes>
int run_with_summary(int argc, char** argv, const char* large_size, Notes notes) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter(large_size);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    notes();
    benchmark::Shutdown();
    return 0;
}

}  // namespace datapath_bench
