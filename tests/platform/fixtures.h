// Shared helpers for platform tests: a fresh machine per test and checks on the violations a test expects.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/machine.h"

namespace platform_test {

// Takes the machine's violations and checks there is exactly one, caught by call, whose message contains text.
inline void expect_one_violation(host::Machine& machine, std::string_view call, std::string_view text) {
    const auto violations = machine.take_violations();
    ASSERT_EQ(violations.size(), 1u) << [&] {
        std::string all;
        for (const auto& v : violations) all += "\n  " + v.call + ": " + v.message;
        return "expected one violation from " + std::string(call) + ", got:" + all;
    }();
    EXPECT_EQ(violations[0].call, call);
    EXPECT_NE(violations[0].message.find(text), std::string::npos) << violations[0].message;
}

class MachineTest : public ::testing::Test {
protected:
    void expect_violation(std::string_view call, std::string_view text) { expect_one_violation(machine, call, text); }
    void expect_clean() {
        const auto violations = machine.take_violations();
        for (const auto& v : violations) ADD_FAILURE() << "unexpected violation in " << v.call << ": " << v.message;
    }

    host::Machine machine;
};

// Collects what a machine reports at its end instead of failing the test (for tests of the end checks).
class CapturedFailures {
public:
    CapturedFailures()
        : previous_(host::Machine::set_failure_reporter([this](const std::string& m) { messages.push_back(m); })) {}
    ~CapturedFailures() { host::Machine::set_failure_reporter(previous_); }
    CapturedFailures(const CapturedFailures&) = delete;
    CapturedFailures& operator=(const CapturedFailures&) = delete;

    std::vector<std::string> messages;

private:
    host::Machine::FailureReporter previous_;
};

}  // namespace platform_test
