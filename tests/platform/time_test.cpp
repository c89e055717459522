// Clocks over the virtual clock: units and origin of each, and stall (no events) against sleep (events run).
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/event.h"
#include "platform/irql.h"
#include "platform/time.h"

namespace time_test {

using platform_test::MachineTest;

// 2026-01-01 00:00:00 UTC in 100-ns units since 1601-01-01, worked out by hand.
constexpr LONGLONG kStartOf2026 = 134'116'992'000'000'000;

TEST_F(MachineTest, EachClockCountsInItsOwnUnits) {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    EXPECT_EQ(time.QuadPart, kStartOf2026);

    machine.stall(1'000'000'000);  // one second
    KeQuerySystemTime(&time);
    EXPECT_EQ(time.QuadPart, kStartOf2026 + 10'000'000);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(KeQueryTimeIncrement(), 156'250u);
    EXPECT_EQ(ticks.QuadPart, 64);  // 15.625 ms per tick
    LARGE_INTEGER frequency;
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 10'000'000);
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(KeQueryInterruptTime(), 10'000'000u);
}

TEST_F(MachineTest, StallMovesTheClockWithoutRunningWorkAndSleepRunsIt) {
    int ran = 0;
    machine.schedule_after(500 * host::kNsPerUs, DISPATCH_LEVEL, 0, "timer", [&] { ++ran; });
    KeStallExecutionProcessor(1000);
    NdisStallExecution(1000);
    EXPECT_LE(ran, machine.interleaving() ? 1 : 0);  // another processor may run it meanwhile
    EXPECT_EQ(machine.now_ns(), 2000 * host::kNsPerUs);

    NdisMSleep(1);
    EXPECT_EQ(ran, 1);
    machine.schedule_after(10 * host::kNsPerMs, DISPATCH_LEVEL, 0, "timer", [&] { ++ran; });
    LARGE_INTEGER interval;
    interval.QuadPart = -100'000;  // 10 ms
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(ran, 2);
}

TEST_F(MachineTest, SleepAboveDispatchIsCaughtAndOnlyStalls) {
    bool ran = false;
    machine.schedule_after(0, DISPATCH_LEVEL, 0, "timer", [&] { ran = true; });
    machine.run_on(0, DISPATCH_LEVEL, [] { NdisMSleep(100); });
    expect_violation("NdisMSleep", "PASSIVE only");
    if (!machine.interleaving()) {  // only another processor may have run it
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(machine.now_ns(), 100 * host::kNsPerUs);
}

}  // namespace time_test
