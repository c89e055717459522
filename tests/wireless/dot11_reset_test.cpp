// The 802.11 reset chain of one port, driven directly: steps in order, a pending disconnect, steps that pend.
#include <gtest/gtest.h>

#include <memory>

#include "connect_records.h"
#include "fake_core.h"
#include "host/ndis_host.h"
#include "status_reader.h"
#include "frame/pavo_adapter.h"
#include "roles/pavo_ap.h"
#include "status_reader.h"
#include "platform/event.h"
#include "wireless_fixture.h"

namespace dot11_reset_test {

constexpr ULONG kMiscClass = 0x200000;
constexpr ULONG kFlushPackets = 0x200017;
constexpr ULONG kSet = 1;
constexpr ULONG kBssClass = 0x20000;
constexpr ULONG kBssStop = 0x20002;

class Dot11ResetTest : public wireless_test::WirelessTest {
protected:
    Dot11ResetTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(2), core(adapter.get(), 2) {
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();
        adapter.priv(1)->bss_type = PAVO_BSS_TYPE_UAP;
        context = std::make_unique<pavo_adapter_context>();
        KeInitializeSpinLock(&context->reset_lock.lock);
        NdisInitializeEvent(&ppavo->reset_event);
        ppavo->module_handles[PAVO_MODULE_ID_ADAPTER] = context.get();
        core.script(kMiscClass, kFlushPackets, kSet, fake_core::Script{});
    }

    // The chain's step calls, in order: the station's BSS stop request to the core.
    std::vector<std::string> steps() {
        // The flushes, key steps and receive reset are real code; the data-path tests see their effect on queued
        // frames.
        std::vector<std::string> names;
        for (const fake_core::Seen& seen : core.seen()) {
            if (seen.req_id == kBssClass && seen.sub_command == kBssStop) names.emplace_back("bss_stop");
        }
        return names;
    }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    fake_core::FakeCore core;
    pavo_adapter* ppavo = nullptr;
    std::unique_ptr<pavo_adapter_context> context;
};

// A connected station's reset, its BSS stop and disassociation, runs through the whole driver in the connect tests.
TEST_F(Dot11ResetTest, AChainWithoutAConnectionEndsInsideTheCall) {
    core.script(kBssClass, kBssStop, kSet, fake_core::Script{});
    ppavo->last_pmkid_candidates[0] = 0x5A;
    EXPECT_EQ(pavo_dot11_reset(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context->reset_state, 0u);
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
    EXPECT_EQ(steps(), (std::vector<std::string>{}));
    EXPECT_TRUE(status_reader::of_code(host_adapter, 0x40030008).empty());
    // The MIB step failed here (no MIB module): the candidate record is cleared only after a clean step.
    EXPECT_EQ(ppavo->last_pmkid_candidates[0], 0x5A);
    EXPECT_TRUE(NdisWaitEvent(&ppavo->reset_event, 1));
}

// A running access point's port waits for its BSS stop (the core's micro-AP reset, 0x2000E) and goes on when the
// stop completes; a stopped one goes straight on.
TEST_F(Dot11ResetTest, TheAccessPointPortWaitsForItsBssStop) {
    ASSERT_EQ(pavo_ap_open(ppavo), CORA_STATUS_SUCCESS);
    core.script(0x20000, 0x2000E, kSet, fake_core::Script{fake_core::Answer::pend});
    EXPECT_EQ(pavo_dot11_reset(ppavo, 2, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.pending(), 0u);

    static_cast<pavo_ap_context*>(ppavo->module_handles[PAVO_MODULE_ID_AP])->ap_state = 2;
    EXPECT_EQ(pavo_dot11_reset(ppavo, 2, 1), CORA_STATUS_PENDING);
    EXPECT_TRUE(pavo_reset_pending_disconnect(ppavo));
    ASSERT_EQ(core.pending(), 1u);
    EXPECT_TRUE(status_reader::of_code(host_adapter, 0x40030012).empty());
    core.complete_next(0);
    EXPECT_EQ(context->reset_state, 0u);
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
    // The access point can run again: "can sustain AP", header 0x80/1/8, reason 0.
    const auto sustain = status_reader::of_code(host_adapter, 0x40030012);
    ASSERT_EQ(sustain.size(), 1u);
    EXPECT_EQ(sustain[0].buffer, (std::vector<UCHAR>{0x80, 1, 8, 0, 0, 0, 0, 0}));
    ULONG state = 9;
    EXPECT_EQ(pavo_ap_get_state(ppavo, 1, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(pavo_ap_close(ppavo), CORA_STATUS_SUCCESS);
}

TEST_F(Dot11ResetTest, APortWithoutAnInterfaceCompletesWithoutTouchingMibOrKeys) {
    EXPECT_EQ(pavo_dot11_reset(ppavo, 2, 7), CORA_STATUS_SUCCESS);
    EXPECT_EQ(steps(), (std::vector<std::string>{}));
    EXPECT_TRUE(core.seen().empty());
    EXPECT_EQ(context->reset_state, 0u);
}

TEST_F(Dot11ResetTest, APendingDisconnectWaitsForItsEventAndIgnoresOthers) {
    connect_records::StationRecord station(ppavo, PAVO_CONNECT_STATE_ROAMING);
    EXPECT_EQ(pavo_dot11_reset(ppavo, 2, 0), CORA_STATUS_PENDING);
    EXPECT_EQ(context->reset_state, 1u);
    EXPECT_TRUE(pavo_reset_in_progress(ppavo));
    EXPECT_TRUE(pavo_reset_pending_disconnect(ppavo));
    EXPECT_EQ(pavo_dot11_reset_fsm_event(ppavo, 2, 0), CORA_STATUS_SUCCESS);  // not the step under way
    EXPECT_EQ(context->reset_state, 1u);
    EXPECT_TRUE(pavo_reset_in_progress(ppavo));
    EXPECT_EQ(pavo_dot11_reset_fsm_event(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context->reset_state, 0u);
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
    // The same event again finds no reset under way.
    EXPECT_EQ(pavo_dot11_reset_fsm_event(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context->reset_state, 0u);
    // A roam under way only takes the mark that ends it.
    EXPECT_EQ(station.record().connect_state, PAVO_CONNECT_STATE_CANCELLING_ROAM);
}

// A pending answer of the flushes or the MIB step cannot leave the chain waiting for an event no path delivers.
TEST_F(Dot11ResetTest, APendingFlushOfHeldPacketsStillEndsTheChainInsideTheCall) {
    core.script(kMiscClass, kFlushPackets, kSet, fake_core::Script{fake_core::Answer::pend});
    EXPECT_EQ(pavo_dot11_reset(ppavo, 5, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context->reset_state, 0u);
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
    if (core.pending() != 0) core.complete_next(0);
}

// A waited reset whose disconnect never answers gives up after its bound and leaves the state idle, so the late
// answer changes nothing.
TEST_F(Dot11ResetTest, AWaitedResetWhoseDisconnectNeverAnswersGivesUp) {
    connect_records::StationRecord station(ppavo, PAVO_CONNECT_STATE_ROAMING);
    EXPECT_EQ(pavo_dot11_reset(ppavo, 5, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(context->reset_state, 0u);
    EXPECT_EQ(pavo_dot11_reset_fsm_event(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context->reset_state, 0u);
}

// With the fault plan failing each allocation of the chain once (its request to the core), the reset still ends and
// nothing stays behind.
TEST_F(Dot11ResetTest, EachAllocationOfTheChainFailingOnceStillEndsItAndLeavesNothing) {
    const std::size_t before = machine.ledger().count();
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const std::uint64_t seen = machine.faults().allocations_seen();
        machine.faults().fail_nth_allocation(n);
        EXPECT_EQ(pavo_dot11_reset(ppavo, 5, 0), CORA_STATUS_SUCCESS);
        const bool failed = machine.faults().allocations_seen() - seen >= n;
        machine.faults().clear();
        EXPECT_EQ(context->reset_state, 0u);
        EXPECT_EQ(machine.ledger().count(), before);
        if (!failed) break;
        ASSERT_LT(n, 20u);
    }
}

TEST_F(Dot11ResetTest, NextStateRule) {
    struct Case {
        ULONG state;
        ULONG event;
        ULONG next;
    };
    const Case cases[] = {{0, 0, 1}, {3, 3, 4}, {4, 4, 5}, {5, 5, 5}, {1, 3, 3}, {2, 0, 0}};
    for (const Case& c : cases) {
        context->reset_state = c.state;
        ULONG next = 99;
        ASSERT_EQ(pavo_get_reset_fsm_next_state(ppavo, c.event, &next), CORA_STATUS_SUCCESS);
        EXPECT_EQ(next, c.next) << c.state << "/" << c.event;
    }
    context->reset_state = 0;
}

TEST_F(Dot11ResetTest, TheOperationalStateFollowsConnectAndFallsBackOnReset) {
    ASSERT_EQ(pavo_open_op_state_fsm(ppavo, context.get()), CORA_STATUS_SUCCESS);
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_CONNECT;
    pavo_adapter::event(ppavo, &event);
    pavo_adapter::event(ppavo, &event);
    EXPECT_TRUE(pavo_adapter_is_operational(ppavo));
    event.type = PAVO_ADAPTER_EVENT_RESET;
    pavo_adapter::event(ppavo, &event);
    EXPECT_FALSE(pavo_adapter_is_operational(ppavo));
    pavo_fsm_close(&context->op_state_fsm);
}

}  // namespace dot11_reset_test
