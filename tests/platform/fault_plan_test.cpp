// The fault plan: named calls failing once or always, and random allocation failures that repeat with their seed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/pool.h"

namespace fault_plan_test {

using platform_test::MachineTest;

TEST_F(MachineTest, NamedCallFailsOnItsNthUseOrAlways) {
    auto& faults = machine.faults();
    // Counting is per name. SomeCall's first and second uses pass and OtherCall does not count.
    // The third fails with the given status and the fourth passes again, so the rule fires once
    // while calls_seen counts all four.
    faults.fail_call("SomeCall", 3, STATUS_DEVICE_REMOVED);
    EXPECT_FALSE(faults.should_fail_call("SomeCall"));
    EXPECT_FALSE(faults.should_fail_call("OtherCall"));
    EXPECT_FALSE(faults.should_fail_call("SomeCall"));
    EXPECT_EQ(faults.should_fail_call("SomeCall"), STATUS_DEVICE_REMOVED);
    EXPECT_FALSE(faults.should_fail_call("SomeCall"));
    EXPECT_EQ(faults.calls_seen("SomeCall"), 4u);

    // With no status given, the call fails with STATUS_UNSUCCESSFUL on every use until clear()
    // drops all rules.
    faults.fail_call_always("SomeCall");
    EXPECT_EQ(faults.should_fail_call("SomeCall"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(faults.should_fail_call("SomeCall"), STATUS_UNSUCCESSFUL);
    faults.clear();
    EXPECT_FALSE(faults.should_fail_call("SomeCall"));
}

TEST_F(MachineTest, ARuleIsPendingUntilItFiresAndTheCallsAskedAreNamed) {
    auto& faults = machine.faults();
    faults.fail_call("SomeCall", 2);
    faults.fail_nth_allocation(2);
    // A rule stays pending until it fires; asking about a name with no rule reports false.
    EXPECT_TRUE(faults.call_rule_pending("SomeCall"));
    EXPECT_FALSE(faults.call_rule_pending("OtherCall"));
    EXPECT_FALSE(faults.should_fail_call("SomeCall"));
    EXPECT_TRUE(faults.call_rule_pending("SomeCall"));
    EXPECT_TRUE(faults.should_fail_call("SomeCall"));
    EXPECT_FALSE(faults.call_rule_pending("SomeCall"));
    EXPECT_FALSE(faults.should_fail_call("OtherCall"));
    // calls_asked lists each name once, here in alphabetical order although SomeCall was asked
    // first.
    EXPECT_EQ(faults.calls_asked(), (std::vector<std::string>{"OtherCall", "SomeCall"}));

    EXPECT_TRUE(faults.allocation_rule_pending());
    EXPECT_FALSE(faults.should_fail_allocation(0x41414141));
    EXPECT_TRUE(faults.allocation_rule_pending());
    // The second allocation check fails whatever its tag, after which no allocation rule is
    // pending.
    EXPECT_TRUE(faults.should_fail_allocation(0x41414141));
    EXPECT_FALSE(faults.allocation_rule_pending());
}

TEST_F(MachineTest, AllocatorCallCanBeFailedByName) {
    machine.faults().fail_call("NdisAllocateMemoryWithTagPriority");
    const auto handle = reinterpret_cast<NDIS_HANDLE>(1);
    // Without a count the first use fails, so only this allocation returns null and the next one
    // succeeds.
    EXPECT_EQ(NdisAllocateMemoryWithTagPriority(handle, 8, make_tag("Name"), NormalPoolPriority), nullptr);
    void* block = NdisAllocateMemoryWithTagPriority(handle, 8, make_tag("Name"), NormalPoolPriority);
    ASSERT_NE(block, nullptr);
    NdisFreeMemory(block, 8, 0);
}

std::vector<bool> failure_pattern(host::FaultPlan& faults, double p, std::uint64_t seed) {
    // Setting the probability with a seed restarts the random sequence, so the same seed yields
    // the same 200 decisions.
    faults.fail_probability(p, seed);
    std::vector<bool> pattern;
    for (int i = 0; i < 200; ++i) pattern.push_back(faults.should_fail_allocation(make_tag("Rand")));
    return pattern;
}

TEST_F(MachineTest, RandomFailuresRepeatWithTheirSeed) {
    auto& faults = machine.faults();
    const auto first = failure_pattern(faults, 0.25, 42);
    const auto again = failure_pattern(faults, 0.25, 42);
    const auto other = failure_pattern(faults, 0.25, 43);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    const auto failures = std::count(first.begin(), first.end(), true);
    // At p = 0.25, 200 draws average 50 failures; 20 to 80 leaves a wide margin around that.
    EXPECT_GT(failures, 20);
    EXPECT_LT(failures, 80);
}

}  // namespace fault_plan_test
