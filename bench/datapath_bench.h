// Shared pieces of the data-path benchmarks: batch size, the per-frame counter, the copy floor and the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace datapath_bench {

// Frames moved per benchmark iteration.
constexpr int kBatch = 8;
// Batches each driver benchmark moves before its counted ones, outside the function callgrind counts: the adapter's
// start-up finishes and its pools fill there, so that every counted batch does the same work.
constexpr int kWarmUpBatches = 32;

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
                // Without the iterations a fixed batch count adds to the name.
                ns_[run.run_name.function_name + "/" + run.run_name.args] = it->second.value * 1e9;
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

// One benchmark and the two frame sizes it runs at.
struct Entry {
    const char* name;
    void (*function)(benchmark::State&);
};

// Registers the benchmarks at 64 bytes and the large size. --batches=N (taken out of argv) fixes each run at N
// batches, so that what callgrind counts depends on nothing but N; without it Google Benchmark times the runs.
inline void register_all(int* argc, char** argv, std::span<const Entry> entries, int large_size) {
    long batches = 0;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--batches=", 0) == 0) {
            batches = std::strtol(argument.c_str() + 10, nullptr, 10);
            continue;
        }
        argv[kept++] = argv[i];
    }
    *argc = kept;
    for (const Entry& entry : entries) {
        auto* registered = benchmark::RegisterBenchmark(entry.name, entry.function)->Arg(64)->Arg(large_size);
        if (batches > 0) registered->Iterations(batches);
    }
}

// Runs the registered benchmarks, then the summary table followed by the caller's notes.
template <typename Notes>
int run_with_summary(int argc, char** argv, std::span<const Entry> entries, const char* large_size, Notes notes) {
    register_all(&argc, argv, entries, std::atoi(large_size));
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
