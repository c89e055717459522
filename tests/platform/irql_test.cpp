// IRQL changes and processor queries.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/irql.h"

namespace irql_test {

using platform_test::MachineTest;

TEST_F(MachineTest, RaiseAndLowerMoveOnlyInTheirDirection) {
    // 99 is none of the levels used here, so reading PASSIVE_LEVEL afterwards shows that
    // KeRaiseIrql wrote the previous level.
    KIRQL old = 99;
    KeRaiseIrql(DEVICE_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL ignored;
    // Raising to a lower level is reported, and the level stays at DEVICE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    expect_violation("KeRaiseIrql", "from the higher DEVICE");
    EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
    KeLowerIrql(HIGH_LEVEL);
    expect_violation("KeLowerIrql", "from the lower DEVICE");
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Returns the previous level, PASSIVE_LEVEL, and leaves the processor at DISPATCH_LEVEL.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), PASSIVE_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(MachineTest, EachProcessorKeepsItsOwnLevel) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Processor 1 runs at its own PASSIVE_LEVEL while processor 0 stays at DISPATCH_LEVEL.
    machine.run_on(1, PASSIVE_LEVEL, [] {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        PROCESSOR_NUMBER number{};
        EXPECT_EQ(KeGetCurrentProcessorNumberEx(&number), 1u);
        EXPECT_EQ(number.Number, 1);
        EXPECT_EQ(number.Group, 0);
    });
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST(ProcessorCount, FollowsTheMachinesConfiguration) {
    host::MachineConfig config;
    config.processors = 4;
    host::Machine machine(config);
    KAFFINITY affinity = 0;
    EXPECT_EQ(KeQueryActiveProcessorCount(&affinity), 4u);
    // Four processors set affinity bits 0 to 3, giving 0xF. All are in group 0, so group 1 counts
    // none.
    EXPECT_EQ(affinity, 0xFu);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(0), 4u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 0u);
    EXPECT_EQ(KeQueryActiveGroupCount(), 1);
}

}  // namespace irql_test
