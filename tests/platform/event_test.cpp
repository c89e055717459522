// Events and waits: notification and synchronisation semantics, waits that run the scheduler, time-outs, deadlocks.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/event.h"
#include "platform/irql.h"

namespace event_test {

using platform_test::MachineTest;

// Kernel waits read a negative time as relative, in 100 ns units, so each millisecond is 10,000
// units: relative_ms(10) gives -100,000, a 10 ms deadline.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER value;
    value.QuadPart = -ms * 10'000;
    return value;
}

TEST_F(MachineTest, NotificationEventStaysSetAndSynchronisationEventReleasesOneWait) {
    KEVENT notification;
    KEVENT synchronisation;
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    KeInitializeEvent(&synchronisation, SynchronizationEvent, TRUE);
    // A zero time-out makes each wait a poll, returning STATUS_TIMEOUT at once instead of blocking
    // when the event is clear.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronisation, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronisation, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // Both calls return the previous state: 0 because the earlier successful wait consumed the
    // signal, then 1 because KeSetEvent had just set it again.
    EXPECT_EQ(KeSetEvent(&synchronisation, 0, FALSE), 0);
    EXPECT_EQ(KeResetEvent(&synchronisation), 1);
    EXPECT_EQ(KeReadStateEvent(&synchronisation), 0);
}

TEST_F(MachineTest, PassiveWaitRunsScheduledWorkUntilTheEventIsSet) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    bool later_ran = false;
    machine.schedule_after(5 * host::kNsPerMs, DISPATCH_LEVEL, 1, "completion", [&] { KeSetEvent(&done, 0, FALSE); });
    machine.schedule_after(9 * host::kNsPerMs, DISPATCH_LEVEL, 0, "later", [&] { later_ran = true; });

    // A null time-out means no limit. The wait runs scheduled items in time order and stops once
    // the event is set, so the clock stops at 5 ms and the 9 ms item stays queued.
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine.now_ns(), 5 * host::kNsPerMs);
    EXPECT_FALSE(later_ran);
    EXPECT_EQ(machine.pending_events(), 1u);
}

TEST_F(MachineTest, TimedWaitsStopAtTheirDeadlineAndLeaveLaterWorkQueued) {
    KEVENT kernel_event;
    KeInitializeEvent(&kernel_event, SynchronizationEvent, FALSE);
    NDIS_EVENT ndis_event;
    NdisInitializeEvent(&ndis_event);
    machine.schedule_after(50 * host::kNsPerMs, DISPATCH_LEVEL, 0, "too late", [&] {
        KeSetEvent(&kernel_event, 0, FALSE);
        NdisSetEvent(&ndis_event);
    });

    // Deadlines count from the clock. The first wait ends at 10 ms and the next at 10 + 30 = 40 ms
    // with the event clear. The third, from 40 ms, ends early at 50 ms when the scheduled item
    // sets both events.
    LARGE_INTEGER timeout = relative_ms(10);
    EXPECT_EQ(KeWaitForSingleObject(&kernel_event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(machine.now_ns(), 10 * host::kNsPerMs);
    EXPECT_FALSE(NdisWaitEvent(&ndis_event, 30));
    EXPECT_EQ(machine.now_ns(), 40 * host::kNsPerMs);
    EXPECT_TRUE(NdisWaitEvent(&ndis_event, 30));
    EXPECT_EQ(machine.now_ns(), 50 * host::kNsPerMs);
    EXPECT_TRUE(NdisWaitEvent(&ndis_event, 0));  // NDIS events are notification events: still set
}

TEST_F(MachineTest, WaitWithoutLimitThatNothingCanSatisfyIsADeadlock) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    machine.schedule_after(host::kNsPerMs, DISPATCH_LEVEL, 0, "unrelated", [] {});
    // With no limit, once the unrelated item has run nothing can set the event, so the wait
    // reports a deadlock and returns STATUS_TIMEOUT rather than hanging.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
    expect_violation("KeWaitForSingleObject", "deadlock");

    NDIS_EVENT ndis_never;
    NdisInitializeEvent(&ndis_never);
    // A zero limit means no limit for NdisWaitEvent, so the same deadlock rule applies.
    EXPECT_FALSE(NdisWaitEvent(&ndis_never, 0));
    expect_violation("NdisWaitEvent", "deadlock");
}

TEST_F(MachineTest, WaitAtDispatchIsCaughtButAPollIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NDIS_EVENT ndis_event;
    NdisInitializeEvent(&ndis_event);
    bool ran = false;
    // Due at once, so it would run if any wait below drove the scheduler; ran staying false shows
    // none did.
    machine.schedule_after(0, DISPATCH_LEVEL, 0, "must not run inside the wait", [&] { ran = true; });
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        LARGE_INTEGER poll{};
        // A poll at DISPATCH_LEVEL is permitted and leaves no violation; the unlimited and timed
        // waits that follow are each reported and return without waiting.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        expect_clean();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
        expect_violation("KeWaitForSingleObject", "wait at DISPATCH");
        EXPECT_FALSE(NdisWaitEvent(&ndis_event, 5));
        expect_violation("NdisWaitEvent", "wait at DISPATCH");
    });
    EXPECT_FALSE(ran);
}

TEST_F(MachineTest, UninitialisedEventIsCaught) {
    // Zero-filled and never passed to KeInitializeEvent, so setting it is reported and returns 0.
    KEVENT event{};
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    expect_violation("KeSetEvent", "never initialised");
}

}  // namespace event_test
