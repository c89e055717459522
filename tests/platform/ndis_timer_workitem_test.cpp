// NDIS timers and I/O work items on the machine's scheduler: due times, re-arming, cancelling, periods and levels.
#include <gtest/gtest.h>

#include <vector>

#include "host/clock_host.h"
#include "ndis_fixture.h"
#include "platform/irql.h"
#include "platform/ndis_timer.h"
#include "platform/ndis_workitem.h"
#include "platform/time.h"

namespace ndis_timer_workitem_test {

using platform_test::NdisTest;

// Tag given to the fixture's timer; ndis.timer() must report it back, and fail_tag uses it to make
// allocation fail.
constexpr ULONG kTag = 0x726d6954;  // "Timr"

// One timer expiry: machine time, IRQL and the context the routine was given.
struct Firing {
    std::uint64_t at_ns;
    KIRQL irql;
    PVOID context;
};

// The context is the vector that records the expiry, and it is also stored, so a test can tell
// which context a firing received.
void record_firing(PVOID, PVOID context, PVOID, PVOID) {
    auto* firings = static_cast<std::vector<Firing>*>(context);
    firings->push_back({host::Machine::current().now_ns(), KeGetCurrentIrql(), context});
}

// NDIS due times count 100-ns units, and a negative value means relative to now; 50 ms becomes
// -500000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10'000;
    return due;
}

// Each test gets an adapter and one timer allocated on it that records into `firings`. Members are
// built in declaration order, so `adapter` exists before the constructor allocates the timer.
class TimerTest : public NdisTest {
protected:
    TimerTest() {
        NDIS_TIMER_CHARACTERISTICS ch{{NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 16}, kTag, record_firing, &firings};
        EXPECT_EQ(NdisAllocateTimerObject(adapter.handle(), &ch, &timer), NDIS_STATUS_SUCCESS);
    }
    // Frees the timer unless a test already freed it and set it to null.
    ~TimerTest() override {
        if (timer != nullptr) NdisFreeTimerObject(timer);
    }

    host::Adapter& adapter = ndis.add_adapter();
    std::vector<Firing> firings;
    NDIS_HANDLE timer = nullptr;
};

// Arming an unarmed timer returns false. It fires exactly at its due time at DISPATCH_LEVEL and is
// disarmed afterwards.
TEST_F(TimerTest, FiresOnceAtItsDueTimeAtDispatchLevel) {
    EXPECT_FALSE(NdisSetTimerObject(timer, relative_ms(50), 0, nullptr));
    const auto info = ndis.timer(timer);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->armed);
    EXPECT_EQ(info->due_ns, 50 * host::kNsPerMs);
    EXPECT_EQ(info->tag, kTag);
    EXPECT_EQ(info->adapter, &adapter);
    // Stops 1 ms short of the 50 ms due time, so nothing has fired yet; run_until_idle then
    // reaches the expiry.
    machine.advance(49 * host::kNsPerMs);
    EXPECT_TRUE(firings.empty());
    machine.run_until_idle();
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_EQ(firings[0].at_ns, 50 * host::kNsPerMs);
    EXPECT_EQ(firings[0].irql, DISPATCH_LEVEL);
    EXPECT_FALSE(ndis.timer(timer)->armed);
    expect_clean();
}

// Each set on a timer that is still pending replaces its expiry and returns true. With no other
// processor firing in between, three sets give one firing at 10 ms.
TEST_F(TimerTest, RearmingReplacesTheDueTimeSoThreeKicksGiveOnePass) {
    EXPECT_FALSE(NdisSetTimerObject(timer, relative_ms(0), 0, nullptr));
    const BOOLEAN second = NdisSetTimerObject(timer, relative_ms(0), 0, nullptr);
    const BOOLEAN third = NdisSetTimerObject(timer, relative_ms(10), 0, nullptr);
    machine.run_until_idle();
    if (!machine.interleaving()) {
        EXPECT_TRUE(second);
        EXPECT_TRUE(third);
        ASSERT_EQ(firings.size(), 1u);
    }
    // Another processor may fire a due expiry between two sets; the last set always gives the last firing.
    ASSERT_GE(firings.size(), 1u);
    // Every true return means an earlier expiry was removed before it fired. For example, second
    // and third both true gives 3 - 1 - 1 = 1 firing.
    EXPECT_EQ(firings.size(), 3u - (second ? 1u : 0u) - (third ? 1u : 0u));
    EXPECT_EQ(firings.back().at_ns, 10 * host::kNsPerMs);
    // Any extra firings came from the two zero-delay sets that fired before being replaced.
    for (std::size_t i = 0; i + 1 < firings.size(); ++i) EXPECT_EQ(firings[i].at_ns, 0u);
}

// Cancel returns true only when it removes a pending expiry; it returns false when the timer was
// never armed or has already fired.
TEST_F(TimerTest, CancelTellsWhetherAnExpiryWasRemoved) {
    EXPECT_FALSE(NdisCancelTimerObject(timer));
    NdisSetTimerObject(timer, relative_ms(5), 0, nullptr);
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    machine.run_until_idle();
    EXPECT_TRUE(firings.empty());
    NdisSetTimerObject(timer, relative_ms(5), 0, nullptr);
    machine.run_until_idle();
    EXPECT_FALSE(NdisCancelTimerObject(timer));
    EXPECT_EQ(firings.size(), 1u);
}

// Due 10 ms with a 20 ms period fires at 10, 30 and 50 ms before 55 ms. The context passed to
// NdisSetTimerObject replaces the one from allocation, so `firings` stays empty.
TEST_F(TimerTest, PeriodicTimerRepeatsUntilCancelledAndTakesTheCallersContext) {
    std::vector<Firing> other;
    NdisSetTimerObject(timer, relative_ms(10), 20, &other);
    machine.advance(55 * host::kNsPerMs);
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(other[1].at_ns, 30 * host::kNsPerMs);
    EXPECT_EQ(other[2].at_ns, 50 * host::kNsPerMs);
    EXPECT_TRUE(firings.empty());
    // True because the next expiry, at 70 ms, is still pending; after the cancel, another 100 ms
    // adds nothing.
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    machine.advance(100 * host::kNsPerMs);
    EXPECT_EQ(other.size(), 3u);
}

// A positive due time is absolute system time: now plus 300000 units of 100 ns, which is 30 ms
// later.
TEST_F(TimerTest, AbsoluteDueTimeIsSystemTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + 30 * 10'000;
    NdisSetTimerObject(timer, due, 0, nullptr);
    machine.run_until_idle();
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_EQ(firings[0].at_ns, 30 * host::kNsPerMs);
}

// Freeing an armed timer removes its expiry, so nothing fires and the host lists no timers.
TEST_F(TimerTest, FreeingAnArmedTimerCancelsIt) {
    NdisSetTimerObject(timer, relative_ms(5), 0, nullptr);
    NdisFreeTimerObject(timer);
    // Nulled so the fixture destructor does not free it again.
    timer = nullptr;
    machine.run_until_idle();
    EXPECT_TRUE(firings.empty());
    EXPECT_TRUE(ndis.timers().empty());
    expect_clean();
}

// Allocation fails with an injected fault on the call or on the tag. A wrong header type or a
// handle that is neither an adapter nor a driver is refused with NDIS_STATUS_INVALID_PARAMETER and
// reported.
TEST_F(NdisTest, TimerAllocationFailsOnRequestAndRefusesBadCharacteristics) {
    host::Adapter& adapter = ndis.add_adapter();
    NDIS_HANDLE timer = nullptr;
    NDIS_TIMER_CHARACTERISTICS ch{{NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 16}, kTag, record_firing, nullptr};
    machine.faults().fail_call("NdisAllocateTimerObject", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisAllocateTimerObject(adapter.handle(), &ch, &timer), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(timer, nullptr);
    // Clears the call fault before arming the tag fault, so each failure has one cause.
    machine.faults().clear();
    machine.faults().fail_tag(kTag);
    EXPECT_EQ(NdisAllocateTimerObject(adapter.handle(), &ch, &timer), NDIS_STATUS_RESOURCES);
    machine.faults().clear();
    ch.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    EXPECT_EQ(NdisAllocateTimerObject(adapter.handle(), &ch, &timer), NDIS_STATUS_INVALID_PARAMETER);
    // The violation quotes the rejected header as its type, revision and size.
    expect_violation("NdisAllocateTimerObject", "0x97/1/16");
    ch.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    EXPECT_EQ(NdisAllocateTimerObject(reinterpret_cast<NDIS_HANDLE>(0x10), &ch, &timer), NDIS_STATUS_INVALID_PARAMETER);
    expect_violation("NdisAllocateTimerObject", "not an adapter or driver handle");
}

struct WorkRun {
    KIRQL irql;
    std::uint64_t at_ns;
};

// Records the IRQL and machine time when the work item runs; the context is the vector of runs.
void record_work(PVOID context, NDIS_HANDLE) {
    static_cast<std::vector<WorkRun>*>(context)->push_back({KeGetCurrentIrql(), host::Machine::current().now_ns()});
}

// Counts its run, then frees the item from inside its own routine.
void free_self(PVOID context, NDIS_HANDLE item) {
    ++*static_cast<int*>(context);
    NdisFreeIoWorkItem(item);
}

// A work item queued at DISPATCH_LEVEL runs later at PASSIVE_LEVEL, and the same item can be
// queued again after it has run. An item may free itself, and a failed allocation returns null.
TEST_F(NdisTest, WorkItemRunsLaterAtPassiveAndCanBeQueuedAgain) {
    host::Adapter& adapter = ndis.add_adapter();
    std::vector<WorkRun> runs;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(adapter.handle());
    ASSERT_NE(item, nullptr);
    KIRQL old_irql;
    // Queued from DISPATCH_LEVEL, yet the run below is recorded at PASSIVE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    NdisQueueIoWorkItem(item, record_work, &runs);
    KeLowerIrql(old_irql);
    if (!machine.interleaving()) {  // else another processor may have run it already
        EXPECT_TRUE(runs.empty());
    }
    machine.run_until_idle();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].irql, PASSIVE_LEVEL);
    // The item has finished its first run, so it can be queued again.
    NdisQueueIoWorkItem(item, record_work, &runs);
    machine.run_until_idle();
    EXPECT_EQ(runs.size(), 2u);
    NdisFreeIoWorkItem(item);

    // An item may free itself from its own routine.
    int self_runs = 0;
    NDIS_HANDLE self = NdisAllocateIoWorkItem(adapter.handle());
    NdisQueueIoWorkItem(self, free_self, &self_runs);
    machine.run_until_idle();
    EXPECT_EQ(self_runs, 1);

    machine.faults().fail_call("NdisAllocateIoWorkItem");
    EXPECT_EQ(NdisAllocateIoWorkItem(adapter.handle()), nullptr);
    // Both items were freed and the failed allocation added nothing, so the ledger holds no
    // entries.
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

}  // namespace ndis_timer_workitem_test
