// pavo_timer on the virtual clock: states, one-shot and periodic expiries, stop and destroy while armed or running.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "frame/pavo_timer.h"
#include "host/ndis_host.h"
#include "interleave_seed.h"
#include "wireless_fixture.h"

namespace timer_test {

using wireless_test::any_line_contains;
using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

// The virtual clock counts nanoseconds while the timer API takes milliseconds, so every advance is
// scaled by this value.
constexpr std::uint64_t kMs = host::kNsPerMs;

// Owns one simulated NDIS host with a single adapter that the timers are created on. The
// destructor destroys any timer a test left non-null, including one left by an early ASSERT
// return.
class TimerTest : public WirelessTest {
protected:
    // The adapter is a reference into ndis, so ndis must be declared, and therefore built, first.
    TimerTest() : ndis(machine), adapter(ndis.add_adapter()) {}
    ~TimerTest() override {
        if (timer != nullptr) pavo_timer_destroy(timer);
    }

    // Records the timer's state and the IRQL at each expiry, so the length of seen_states is the
    // fire count. It counts expiries seen after a destroy returned, then runs the test's hook.
    static void on_expiry(PVOID context) {
        auto* self = static_cast<TimerTest*>(context);
        self->seen_states.push_back(static_cast<LONG>(self->timer->state));
        self->seen_irql.push_back(KeGetCurrentIrql());
        if (self->destroy_returned) ++self->fired_after_destroy;
        if (self->during_callback) self->during_callback();
    }

    // Because ASSERT sits in a void helper, a failure returns only from create, and the test body
    // continues with timer still null.
    void create() { ASSERT_EQ(pavo_timer_create(adapter.handle(), &timer, on_expiry, this), CORA_STATUS_SUCCESS); }
    std::size_t fired() const { return seen_states.size(); }

    host::NdisHost ndis;
    host::Adapter& adapter;
    pavo_timer* timer = nullptr;
    std::vector<LONG> seen_states;
    std::vector<KIRQL> seen_irql;
    std::function<void()> during_callback;
    bool destroy_returned = false;  // the caller may free what the callback uses from here on
    // The race tests require this to stay 0. Any non-zero value means the callback ran after its
    // destroy returned.
    int fired_after_destroy = 0;
};

// After creation the record is CREATED with the given context, and the NDIS timer exists, carries
// the timer tag and is unarmed. Destroying it leaves no NDIS timer and no ledger entry.
TEST_F(TimerTest, CreateMakesAnNdisTimerTaggedPtmrAndTheRecordCreated) {
    create();
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_CREATED);
    EXPECT_EQ(timer->context, this);
    const auto info = ndis.timer(timer->ndis_timer);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->tag, PAVO_TIMER_TAG);
    EXPECT_FALSE(info->armed);
    EXPECT_EQ(pavo_timer_destroy(timer), CORA_STATUS_SUCCESS);
    timer = nullptr;
    EXPECT_TRUE(ndis.timers().empty());
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(TimerTest, AOneShotFiresOnceAtItsDueTimeAtDispatchAndReadsStartedAgain) {
    create();
    ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STARTED);
    EXPECT_EQ(timer->due_ms, 10u);
    // A due time of 10 ms is armed as now plus 10 × kMs nanoseconds.
    EXPECT_EQ(ndis.timer(timer->ndis_timer)->due_ns, machine.now_ns() + 10 * kMs);

    machine.advance(9 * kMs);
    EXPECT_EQ(fired(), 0u);
    machine.advance(1 * kMs);
    ASSERT_EQ(fired(), 1u);
    // During the callback the state reads CALLBACK_RUNNING. Once the callback returns, a one-shot
    // goes back to STARTED rather than STOPPED.
    EXPECT_EQ(seen_states[0], PAVO_TIMER_STATE_CALLBACK_RUNNING);
    EXPECT_EQ(seen_irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STARTED);
    machine.advance(100 * kMs);
    EXPECT_EQ(fired(), 1u);

    // Stopping a timer that already fired reports it was not running.
    start_tracing();
    // Stopping a one-shot that has already fired returns INVALID_STATE, yet still leaves the state
    // STOPPED.
    EXPECT_EQ(pavo_timer_stop(timer), CORA_STATUS_INVALID_STATE);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STOPPED);
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "that isn't started OR already fired"));
}

TEST_F(TimerTest, APeriodicTimerRepeatsUntilStopped) {
    create();
    // A first expiry at 5 ms, then every 5 ms, gives fires at 5, 10, 15 and 20 ms: four within the
    // 20 ms advance.
    ASSERT_EQ(pavo_timer_start(timer, 5, 5), CORA_STATUS_SUCCESS);
    machine.advance(20 * kMs);
    EXPECT_EQ(fired(), 4u);
    EXPECT_EQ(pavo_timer_stop(timer), CORA_STATUS_SUCCESS);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STOPPED);
    machine.advance(50 * kMs);
    EXPECT_EQ(fired(), 4u);

    // A stopped timer may be started again.
    ASSERT_EQ(pavo_timer_start(timer, 1, 0), CORA_STATUS_SUCCESS);
    machine.advance(1 * kMs);
    EXPECT_EQ(fired(), 5u);
}

// The first start is due at t=10. A second start at t=5 moves the due time to t=25. So nothing
// fires by t=15, when the old due time has passed, and one expiry fires at t=25.
TEST_F(TimerTest, StartingAnArmedTimerReArmsItWithTheNewDueTime) {
    create();
    ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
    machine.advance(5 * kMs);
    ASSERT_EQ(pavo_timer_start(timer, 20, 0), CORA_STATUS_SUCCESS);
    machine.advance(10 * kMs);
    EXPECT_EQ(fired(), 0u);
    machine.advance(10 * kMs);
    EXPECT_EQ(fired(), 1u);
}

TEST_F(TimerTest, StopWhileArmedCancelsAndAnExpiryAlreadyOnItsWayCallsNothing) {
    create();
    ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_timer_stop(timer), CORA_STATUS_SUCCESS);
    machine.advance(20 * kMs);
    EXPECT_EQ(fired(), 0u);

    // The trampoline reached after the stop (an expiry already dispatched) finds the state and does nothing.
    start_tracing();
    // Calls the trampoline by hand, as an expiry dispatched before the stop would. The second
    // argument is the record, and finding it stopped, the trampoline skips the callback and
    // traces.
    pavo_timer_callback(nullptr, timer, nullptr, nullptr);
    EXPECT_EQ(fired(), 0u);
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "Invalid timer state or callback"));
    pavo_timer_callback(nullptr, nullptr, nullptr, nullptr);  // no record: reported only
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "Invalid timer object"));
}

// Whatever the callback does to its own timer must survive the trampoline's return. A stop leaves
// the timer STOPPED after one fire. A restart arms a new expiry 3 ms later. A destroy is refused
// with BUSY, and the fixture destructor frees the timer later.
TEST_F(TimerTest, WhatTheCallbackDoesToItsOwnTimerStands) {
    create();
    // Stop from inside the callback: the state stays stopped.
    during_callback = [&] { pavo_timer_stop(timer); };
    ASSERT_EQ(pavo_timer_start(timer, 1, 1), CORA_STATUS_SUCCESS);
    machine.advance(10 * kMs);
    EXPECT_EQ(fired(), 1u);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STOPPED);

    // Restart from inside a one-shot callback: it fires again.
    int restarts = 0;
    during_callback = [&] {
        // Restarts only on the first call, so the second expiry, at t+3 ms, does not re-arm. The
        // count ends at 3.
        if (restarts++ == 0) pavo_timer_start(timer, 3, 0);
    };
    ASSERT_EQ(pavo_timer_start(timer, 1, 0), CORA_STATUS_SUCCESS);
    machine.advance(1 * kMs);
    EXPECT_EQ(fired(), 2u);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STARTED);
    machine.advance(3 * kMs);
    EXPECT_EQ(fired(), 3u);

    // Destroying the timer from its own callback would free the record under it: refused, the timer lives on.
    cora_status destroy_status = CORA_STATUS_SUCCESS;
    during_callback = [&] { destroy_status = pavo_timer_destroy(timer); };
    ASSERT_EQ(pavo_timer_start(timer, 1, 0), CORA_STATUS_SUCCESS);
    machine.advance(1 * kMs);
    EXPECT_EQ(destroy_status, CORA_STATUS_BUSY);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_STARTED);
    expect_no_violations();
}

// A 10 ms periodic has fired once at t=10 by t=15. Destroying it then cancels the t=20 expiry and
// every later one, and frees all its resources.
TEST_F(TimerTest, DestroyWhileArmedFreesEverythingAndNothingFires) {
    create();
    ASSERT_EQ(pavo_timer_start(timer, 10, 10), CORA_STATUS_SUCCESS);
    machine.advance(15 * kMs);
    EXPECT_EQ(fired(), 1u);
    EXPECT_EQ(pavo_timer_destroy(timer), CORA_STATUS_SUCCESS);
    timer = nullptr;
    machine.advance(100 * kMs);
    EXPECT_EQ(fired(), 1u);
    EXPECT_TRUE(ndis.timers().empty());
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_no_violations();
}

// Null pointers and records in the NONE or DESTROYED state are refused with INVAL, and the
// record's state is left unchanged.
TEST_F(TimerTest, RefusesNullNeverCreatedAndDestroyedTimers) {
    EXPECT_EQ(pavo_timer_start(nullptr, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_timer_stop(nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_timer_destroy(nullptr), CORA_STATUS_INVAL);

    pavo_timer record{};
    record.state = PAVO_TIMER_STATE_NONE;
    EXPECT_EQ(pavo_timer_start(&record, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(record.state, PAVO_TIMER_STATE_NONE);
    record.state = PAVO_TIMER_STATE_DESTROYED;
    EXPECT_EQ(pavo_timer_start(&record, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(record.state, PAVO_TIMER_STATE_DESTROYED);
    expect_no_violations();
}

// Argument errors leave the caller's out pointer untouched, as the 0x10 sentinel shows. Each
// allocation or NDIS failure instead writes nullptr and frees whatever was already allocated.
TEST_F(TimerTest, CreateRefusesBadArgumentsAndUndoesAFailedCreation) {
    pavo_timer* untouched = reinterpret_cast<pavo_timer*>(0x10);
    EXPECT_EQ(pavo_timer_create(nullptr, &untouched, on_expiry, this), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_timer_create(adapter.handle(), &untouched, nullptr, this), CORA_STATUS_INVAL);
    EXPECT_EQ(untouched, reinterpret_cast<pavo_timer*>(0x10));
    EXPECT_EQ(pavo_timer_create(adapter.handle(), nullptr, on_expiry, this), CORA_STATUS_INVAL);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        cora_status expected;
    };
    const Case cases[] = {
        {"record allocation", [&] { machine.faults().fail_nth_allocation(1); }, CORA_STATUS_NOMEM},
        {"NDIS timer object allocation", [&] { machine.faults().fail_tag(PAVO_TIMER_TAG); }, CORA_STATUS_RESOURCE},
        {"NDIS refuses the timer", [&] { machine.faults().fail_call("NdisAllocateTimerObject"); },
         CORA_STATUS_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        pavo_timer* result = reinterpret_cast<pavo_timer*>(0x10);
        EXPECT_EQ(pavo_timer_create(adapter.handle(), &result, on_expiry, this), c.expected);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(machine.ledger().count(), 0u);
        EXPECT_TRUE(ndis.timers().empty());
        // Clears the injected fault so it cannot affect the next row.
        machine.faults().clear();
    }
    expect_no_violations();
}

// A destroy at PASSIVE while the expiry is due: the callback may start on another processor at any point of the
// destroy. Seeds 7, 10, 18 and 19 had the destroy find no callback marked running yet and free the record the
// callback then used.
TEST(TimerRace, DestroyWaitsForACallbackThatStartedOnAnotherProcessor) {
    // Each seed gives a different interleaving of the destroy and the expiry. A local fixture
    // subclass builds a fresh machine per seed, and its TestBody is empty because race is called
    // directly.
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : TimerTest {
            void TestBody() override {}
            void race() {
                create();
                ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
                // Moves the clock to the due time without running the expiry, so the expiry and
                // the destroy contend.
                machine.stall(10 * kMs);  // due, not yet run
                machine.run_on(0, PASSIVE_LEVEL, [&] {
                    EXPECT_EQ(pavo_timer_destroy(timer), CORA_STATUS_SUCCESS);
                    // Set right after destroy returns, so any callback from here on counts in
                    // fired_after_destroy.
                    destroy_returned = true;
                });
                // Nulled so the fixture destructor does not destroy the record a second time.
                timer = nullptr;
                machine.run_until_idle();
                // The expiry may run once, before the destroy completes, or not at all.
                EXPECT_LE(fired(), 1u);
                EXPECT_EQ(fired_after_destroy, 0);
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// The same at DISPATCH, where the core's main process destroys its timers: no flush is possible there, so the
// record outlives the destroy until a PASSIVE work item has seen every expiry out; the adapter's close waits for
// that.
TEST(TimerRace, DestroyAtDispatchReleasesTheRecordOnlyAfterAnyStartedCallback) {
    // The same race as above, but with the destroy at DISPATCH_LEVEL. Here the record's release
    // must wait for a PASSIVE work item.
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : TimerTest {
            void TestBody() override {}
            void race() {
                create();
                ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
                machine.stall(10 * kMs);  // due, not yet run
                machine.run_on(0, DISPATCH_LEVEL, [&] {
                    EXPECT_EQ(pavo_timer_destroy(timer), CORA_STATUS_SUCCESS);
                    destroy_returned = true;
                });
                timer = nullptr;
                machine.run_until_idle();
                EXPECT_LE(fired(), 1u);
                EXPECT_EQ(fired_after_destroy, 0);
                // A zero count after the machine goes idle shows the deferred release has run.
                EXPECT_EQ(pavo_timer_deferred_frees, 0);
                EXPECT_TRUE(ndis.timers().empty());
                EXPECT_EQ(machine.ledger().count(), 0u);
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// At DISPATCH the destroy stops the timer at once but defers the free. The test can still read
// timer->state only because the release has not run yet. Once the machine goes idle, the free is
// complete and nothing ever fired.
TEST_F(TimerTest, ADestroyAtDispatchKeepsTheRecordUntilItsPassiveRelease) {
    create();
    ASSERT_EQ(pavo_timer_start(timer, 10, 0), CORA_STATUS_SUCCESS);
    machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(pavo_timer_destroy(timer), CORA_STATUS_SUCCESS); });
    // Nothing is released yet at DISPATCH; the timer is already stopped.
    EXPECT_EQ(pavo_timer_deferred_frees, 1);
    EXPECT_EQ(timer->state, PAVO_TIMER_STATE_DESTROYED);
    timer = nullptr;
    machine.advance(20 * kMs);
    machine.run_until_idle();
    EXPECT_EQ(fired(), 0u);
    EXPECT_EQ(pavo_timer_deferred_frees, 0);
    EXPECT_TRUE(ndis.timers().empty());
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_no_violations();
}

}  // namespace timer_test
