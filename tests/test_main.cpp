// Test entry: platform rule violations become GoogleTest failures of the test that caused them. Stress mode runs the
// chosen tests once per seed with the processors interleaved: --stress-seeds=N [--first-seed=S]
// [--stress-seconds=T]; --interleave-seed=S replays one seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/machine.h"

namespace {

// Each iteration of --gtest_repeat runs under the next seed; past the time budget the run ends with what it found.
class SeedPerIteration : public ::testing::EmptyTestEventListener {
public:
    SeedPerIteration(std::uint64_t first, double seconds)
        : first_(first), seconds_(seconds), start_(std::chrono::steady_clock::now()) {}

    void OnTestIterationStart(const ::testing::UnitTest&, int iteration) override {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
        if (seconds_ > 0 && spent.count() > seconds_) {
            std::printf("stress: time budget of %.0f s reached after %d seed(s)%s\n", seconds_, iteration,
                        failed_ ? "; some failed" : "; all clean");
            std::fflush(stdout);
            // A normal exit: the sanitizers' end-of-run steps set the exit status for what they reported.
            std::exit(failed_ ? 1 : 0);
        }
        seed_ = first_ + static_cast<std::uint64_t>(iteration);
        host::Machine::set_default_interleave_seed(seed_);
    }

    void OnTestIterationEnd(const ::testing::UnitTest& unit, int) override {
        if (unit.Passed()) return;
        failed_ = true;
        std::printf("stress: seed %llu failed (replay with --interleave-seed=%llu)\n",
                    static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    }

private:
    std::uint64_t first_;
    double seconds_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t seed_ = 0;
    bool failed_ = false;
};

bool take_number(std::string_view argument, std::string_view name, double* value) {
    if (argument.substr(0, name.size()) != name) return false;
    *value = std::strtod(std::string(argument.substr(name.size())).c_str(), nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    double seeds = 0;
    double first = 1;
    double seconds = 0;
    double replay = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (take_number(argument, "--stress-seeds=", &seeds) || take_number(argument, "--first-seed=", &first) ||
            take_number(argument, "--stress-seconds=", &seconds) ||
            take_number(argument, "--interleave-seed=", &replay))
            continue;
        std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
        return 2;
    }
    host::Machine::set_failure_reporter([](const std::string& message) { ADD_FAILURE() << message; });
    if (replay > 0) host::Machine::set_default_interleave_seed(static_cast<std::uint64_t>(replay));
    if (seeds > 0) {
        GTEST_FLAG_SET(repeat, static_cast<int>(seeds));
        ::testing::UnitTest::GetInstance()->listeners().Append(
            new SeedPerIteration(static_cast<std::uint64_t>(first), seconds));
    }
    return RUN_ALL_TESTS();
}
