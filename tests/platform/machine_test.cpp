// The machine itself: scheduler order, clock movement, processors and IRQL, live loops and the end-of-machine report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/pool.h"
#include "platform/spinlock.h"

namespace machine_test {

using platform_test::CapturedFailures;
using platform_test::MachineTest;

// Cancelling the event due at 200 succeeds once and then returns false, so run_until_idle counts
// only the three events that ran. The two events due at 100 sit on processors 0 and 1 and still
// run in the order they were scheduled. The clock ends at 300, the due time of the last event.
TEST_F(MachineTest, EventsRunInDueOrderAndTiesInScheduleOrder) {
    std::vector<std::string> order;
    machine.schedule_after(300, DISPATCH_LEVEL, 0, "late", [&] { order.push_back("late"); });
    machine.schedule_after(100, DISPATCH_LEVEL, 0, "first", [&] { order.push_back("first"); });
    machine.schedule_after(100, DISPATCH_LEVEL, 1, "second", [&] { order.push_back("second"); });
    const auto cancelled = machine.schedule_after(200, DISPATCH_LEVEL, 0, "cancelled", [&] { order.push_back("x"); });
    EXPECT_TRUE(machine.cancel(cancelled));
    EXPECT_FALSE(machine.cancel(cancelled));

    EXPECT_EQ(machine.run_until_idle(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
    EXPECT_EQ(machine.now_ns(), 300u);
}

TEST_F(MachineTest, AdvanceRunsDueEventsButStallOnlyMovesTheClock) {
    int ran = 0;
    machine.schedule_after(50, DISPATCH_LEVEL, 0, "tick", [&] { ++ran; });
    // The clock moves from 0 to 100, past the tick due at 50, but stall itself does not run it.
    machine.stall(100);
    // Interleaved processors may run the event on another processor while this one stalls.
    EXPECT_LE(ran, machine.interleaving() ? 1 : 0);
    EXPECT_EQ(machine.now_ns(), 100u);
    // advance(0) moves no time but runs what is already due, so the overdue tick runs now.
    machine.advance(0);
    EXPECT_EQ(ran, 1);

    // schedule_after counts from the current clock, so this event is due at 100 + 500 = 600.
    // advance(499) stops at 599, one short, and advance(1) reaches 600 and runs it.
    machine.schedule_after(500, DISPATCH_LEVEL, 0, "later", [&] { ++ran; });
    machine.advance(499);
    EXPECT_EQ(ran, 1);
    machine.advance(1);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(machine.now_ns(), 600u);
}

TEST_F(MachineTest, EventRunsOnItsProcessorAtItsLevelAndTheCallerIsRestored) {
    unsigned seen_processor = 99;
    KIRQL seen_irql = 99;
    // The event is scheduled for processor 1 at DISPATCH_LEVEL, so both values are captured while
    // it runs.
    machine.schedule_after(10, DISPATCH_LEVEL, 1, "dpc", [&] {
        seen_processor = machine.current_processor();
        seen_irql = machine.irql();
    });
    machine.run_until_idle();
    EXPECT_EQ(seen_processor, 1u);
    EXPECT_EQ(seen_irql, DISPATCH_LEVEL);
    // Once the run is over, the test's own context is back on processor 0 at PASSIVE_LEVEL.
    EXPECT_EQ(machine.current_processor(), 0u);
    EXPECT_EQ(machine.irql(), PASSIVE_LEVEL);
}

TEST_F(MachineTest, EventThatReturnsHoldingASpinLockIsCaught) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The DPC takes the lock and returns without releasing it, and the machine reports this under
    // the event's name.
    machine.schedule_after(0, DISPATCH_LEVEL, 0, "forgetful dpc", [&] { KeAcquireSpinLockAtDpcLevel(&lock); });
    machine.run_until_idle();
    expect_violation("forgetful dpc", "holding a spin lock");
}

TEST(MachineEnd, LiveLoopStopsRunUntilIdle) {
    host::MachineConfig config;
    // With a cap of 1000 events per run, run_until_idle gives up instead of spinning forever.
    config.max_events_per_run = 1000;
    host::Machine machine(config);
    std::function<void()> again;
    // The lambda captures its own std::function by reference, so each run schedules another copy 1
    // ns later and the queue never empties.
    again = [&] { machine.schedule_after(1, DISPATCH_LEVEL, 0, "again", again); };
    machine.schedule_after(0, DISPATCH_LEVEL, 0, "again", again);
    machine.run_until_idle();
    platform_test::expect_one_violation(machine, "run_until_idle", "live loop");
}

TEST(MachineEnd, LeaksAndUntakenViolationsAreReportedWhenTheMachineEnds) {
    // CapturedFailures collects what the machine reports as it is destroyed at the closing brace:
    // first the 24-byte allocation that was never freed, then the violation that no expectation
    // took.
    CapturedFailures captured;
    {
        host::Machine machine;
        ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 24, make_tag("Leak")), nullptr);
        machine.violation("SomeCall", "something wrong");
    }
    ASSERT_EQ(captured.messages.size(), 2u);
    EXPECT_EQ(captured.messages[0], "leak: tag 'Leak' size 24 (pool)");
    EXPECT_EQ(captured.messages[1], "violation in SomeCall: something wrong");
}

TEST(MachineEnd, ListenersSeeEveryClockMove) {
    struct Recorder : host::ClockListener {
        std::vector<std::uint64_t> seen;
        void on_clock(std::uint64_t now_ns) override { seen.push_back(now_ns); }
    } recorder;
    host::Machine machine;
    machine.add_listener(&recorder);
    // The listener sees 5 after the stall. The event is then due at 5 + 10 = 15, and advance(20)
    // carries the clock from 5 to 25 through 15, giving two more reports. The stall to 26 comes
    // after removal and is not seen.
    machine.stall(5);
    machine.schedule_after(10, DISPATCH_LEVEL, 0, "event", [] {});
    machine.advance(20);
    machine.remove_listener(&recorder);
    machine.stall(1);
    EXPECT_EQ(recorder.seen, (std::vector<std::uint64_t>{5, 15, 25}));
}


TEST(MachineDeathTest, PlatformCallWithoutAMachineStopsTheProgram) {
    // Platform calls need a live machine, so this one ends the process.
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPool, 8, make_tag("None")), "no machine");
}

TEST(MachineDeathTest, SecondMachineStopsTheProgram) {
    EXPECT_DEATH(
        {
            host::Machine first;
            host::Machine second;
        },
        "only one may exist");
}

TEST(MachineRun, RunDueTakesOnlyWhatIsDueAndRunUntilStopsAtItsCondition) {
    host::Machine machine;
    int ran = 0;
    machine.schedule_after(0, DISPATCH_LEVEL, 0, "now", [&] { ++ran; });
    machine.schedule_after(10, DISPATCH_LEVEL, 0, "soon", [&] { ++ran; });
    machine.schedule_after(20, DISPATCH_LEVEL, 0, "later", [&] { ++ran; });
    // run_due runs only the event due at 0 and leaves the clock there, so the next due time is
    // still 10.
    EXPECT_EQ(machine.run_due(), 1u);
    EXPECT_EQ(machine.now_ns(), 0u);
    EXPECT_EQ(machine.next_due(), 10u);
    // run_until moves the clock to 10 and stops once the condition holds after the second event
    // has run.
    EXPECT_TRUE(machine.run_until([&] { return ran == 2; }));
    EXPECT_EQ(machine.now_ns(), 10u);
    // The condition never holds, so run_until drains the last event (ran becomes 3) and returns
    // false with nothing left queued.
    EXPECT_FALSE(machine.run_until([&] { return ran == 5; }));
    EXPECT_EQ(ran, 3);
    EXPECT_FALSE(machine.next_due().has_value());
}

}  // namespace machine_test
