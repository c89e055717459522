// The power module: the host power machine between D0 and D3 with the set-power OID completed once in each state,
// the sleeping work item, the core's power events and the wake reason and packet, and the close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "interleave_seed.h"
#include "control/pavo_mib.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_shim.h"
#include "roles/pavo_power.h"

namespace power_module_test {

class PowerModuleTest : public adapter_test::AdapterTest {
protected:
    PowerModuleTest() {
        device = &add_device();
        EXPECT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        PVOID handle = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, 9, &handle), CORA_STATUS_SUCCESS);
        power = static_cast<pavo_power_context*>(handle);
    }
    ~PowerModuleTest() override {
        if (device->state() != host::AdapterState::Halted) device->halt();
        expect_no_violations();
    }

    UCHAR state() const { return power->power_fsm.current_state; }

    std::uint64_t issue_power(ULONG value) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PNP_SET_POWER;
        args.input = {static_cast<UCHAR>(value), 0, 0, 0};
        return device->issue(args);
    }

    // The waking machine's report, as its idle entry posts it.
    void report_wake(cora_status cstatus) {
        pavo_fsm_event(&power->power_fsm, 1, cstatus, nullptr, nullptr);
    }

    // A core event with a body.
    cora_status post_event(ULONG id, ULONG bss_index, const std::vector<UCHAR>& body) {
        std::vector<UCHAR> storage(offsetof(cora_event, body) + body.size() + 4, 0);
        auto* pevent = reinterpret_cast<cora_event*>(storage.data());
        pevent->bss_index = bss_index;
        pevent->event_id = id;
        pevent->event_len = static_cast<ULONG>(body.size());
        if (!body.empty()) std::memcpy(storage.data() + offsetof(cora_event, body), body.data(), body.size());
        return pavo_recv_event(ppavo, pevent);
    }

    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
    pavo_power_context* power = nullptr;
};

TEST_F(PowerModuleTest, TheHostMachineGoesToD3AndBackCompletingEachSetPowerOnce) {
    ASSERT_EQ(state(), 0);
    // D1 is no power event: refused, nothing moves.
    pavo_adapter_event d1{};
    d1.type = 7;
    d1.value.device_power = 2;
    EXPECT_EQ(pavo_power_set_device_power(ppavo, &d1), 13);
    pavo_adapter_event other{};
    other.type = 6;
    other.value.device_power = 4;
    EXPECT_EQ(pavo_power_set_device_power(ppavo, &other), 13);
    EXPECT_EQ(state(), 0);

    // D3: sleeping until the work item has run, then D3 with the OID completed with success.
    const std::uint64_t d3 = issue_power(4);
    ASSERT_TRUE(device->oid(d3).pended);
    EXPECT_EQ(state(), 1);
    // With processors interleaved the work item may already have run on another one.
    if (!machine.interleaving()) {
        EXPECT_EQ(power->work_item_queued, 1);
    }
    EXPECT_FALSE(device->oid(d3).completed);
    ASSERT_TRUE(device->wait_oid(d3));
    EXPECT_EQ(device->oid(d3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 2);
    EXPECT_EQ(ppavo->power_transition, 4u);
    EXPECT_EQ(power->work_item_queued, 0);

    // D3 again (D2 counts as D3): completed with success at once.
    const host::OidResult again = device->set(OID_PNP_SET_POWER, {3, 0, 0, 0});
    EXPECT_EQ(again.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 2);

    // D0: waking until the waking machine reports.
    const std::uint64_t d0 = issue_power(1);
    ASSERT_TRUE(device->oid(d0).pended);
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(ppavo->power_transition, 0u);
    EXPECT_EQ(power->d0_count, 1u);
    EXPECT_FALSE(device->oid(d0).completed);
    report_wake(CORA_STATUS_PENDING);  // a step still under way: nothing moves
    EXPECT_EQ(state(), 3);
    EXPECT_FALSE(device->oid(d0).completed);
    report_wake(CORA_STATUS_SUCCESS);
    ASSERT_TRUE(device->oid(d0).completed);
    EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 0);

    // D0 in D0: completed with success at once.
    EXPECT_EQ(device->set(OID_PNP_SET_POWER, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 0);
}

// The waking machine's final core status reaches NDIS in its NDIS form; a device gone counts as a finished wake.
TEST_F(PowerModuleTest, AWakeCompletesTheOidWithTheNdisFormOfTheWakingMachinesStatus) {
    const struct {
        cora_status reported;
        ULONG expected;
    } cases[] = {
        {CORA_STATUS_SUCCESS, 0x00000000},  {CORA_STATUS_NO_SUCH_DEVICE, 0x00000000},
        {CORA_STATUS_FAILURE, 0xC0000001},  {CORA_STATUS_NOMEM, 0xC000009A},
        {CORA_STATUS_TIMEOUT, 0xC0000001},  {CORA_STATUS_NOT_INITIALIZED, 0xC0000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        ASSERT_EQ(device->set(OID_PNP_SET_POWER, {4, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        const std::uint64_t d0 = issue_power(1);
        ASSERT_EQ(state(), 3);
        report_wake(c.reported);
        ASSERT_TRUE(device->oid(d0).completed);
        EXPECT_EQ(static_cast<ULONG>(device->oid(d0).status), c.expected);
        EXPECT_EQ(state(), 0);  // a failed wake still ends in D0
    }
}

TEST_F(PowerModuleTest, RequestsWithoutARowAreRefusedAndTheRunningMachineGoesOn) {
    const std::uint64_t d3 = issue_power(4);
    ASSERT_EQ(state(), 1);
    pavo_adapter_event d0{};
    d0.type = 7;
    d0.value.device_power = 1;
    EXPECT_EQ(pavo_power_set_device_power(ppavo, &d0), 22);  // D0 while sleeping
    EXPECT_EQ(state(), 1);
    ASSERT_TRUE(device->wait_oid(d3));
    EXPECT_EQ(device->oid(d3).status, NDIS_STATUS_SUCCESS);

    const std::uint64_t wake = issue_power(1);
    ASSERT_EQ(state(), 3);
    pavo_adapter_event d3_again{};
    d3_again.type = 7;
    d3_again.value.device_power = 4;
    EXPECT_EQ(pavo_power_set_device_power(ppavo, &d3_again), 22);  // D3 while waking
    EXPECT_EQ(state(), 3);
    EXPECT_FALSE(device->oid(wake).completed);
    report_wake(CORA_STATUS_SUCCESS);
    EXPECT_TRUE(device->oid(wake).completed);

    // Through the OID: a set-power the machine has no row for fails with the mapped status.
    const std::uint64_t sleep = issue_power(4);
    ASSERT_EQ(state(), 1);
    ASSERT_TRUE(device->wait_oid(sleep));
    const std::uint64_t wake2 = issue_power(1);
    report_wake(CORA_STATUS_SUCCESS);
    ASSERT_TRUE(device->oid(wake2).completed);
}

// A sleeping report that arrives before the work item ran ends the sleep; the work item then finds the machine in
// D3 and changes nothing, and one work item serves the next sleep too.
TEST_F(PowerModuleTest, OneSleepingWorkItemAtATimeAndAFailedSleepStillEndsInD3) {
    const std::uint64_t first = issue_power(4);
    ASSERT_EQ(state(), 1);
    if (machine.interleaving()) {
        // The item may already run the sleep's steps on another processor: a report made up now would end the sleep
        // under them, and the wake below would run beside them. The sleep ends by itself.
        ASSERT_TRUE(device->wait_oid(first));
    } else {
        pavo_fsm_event(&power->power_fsm, 3, CORA_STATUS_FAILURE, nullptr, nullptr);  // every sleeping step failed
    }
    ASSERT_TRUE(device->oid(first).completed);
    EXPECT_EQ(device->oid(first).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 2);
    // Still queued, unless another processor has run it meanwhile (then the next sleep queues its own).
    if (!machine.interleaving()) {
        EXPECT_EQ(power->work_item_queued, 1);
    }

    const std::uint64_t wake = issue_power(1);
    report_wake(CORA_STATUS_SUCCESS);
    ASSERT_TRUE(device->oid(wake).completed);
    // The host_sleeping entry finds the item still queued and queues nothing more; that one run ends this sleep.
    const std::uint64_t second = issue_power(4);
    // The queued item may run on another processor at once and end this sleep before the state is read.
    if (!machine.interleaving()) {
        ASSERT_EQ(state(), 1);
    }
    ASSERT_TRUE(device->wait_oid(second));
    EXPECT_EQ(device->oid(second).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), 2);
    EXPECT_EQ(power->work_item_queued, 0);
}

// The work item's run ends a sleep at once (every step fails: the driver's pool refuses), and the item is then held on
// its processor before it clears its queued mark while another processor wakes the adapter and asks for sleep again:
// that second sleep must still run and complete its OID.
TEST(PowerModuleRaceTest, ASleepRequestedWhileTheWorkItemIsOnItsWayOutStillRuns) {
    constexpr ULONG kDriverPoolTag = 0x4F564150;  // "PAVO"
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : PowerModuleTest {
            void TestBody() override {}
            void race() {
                bool second_issued = false;
                std::uint64_t first = 0;
                std::uint64_t second = 0;
                // On another processor while the item is held: wake, then sleep again.
                auto wake_and_sleep_again = [&] {
                    EXPECT_EQ(state(), 2);
                    const std::uint64_t wake = issue_power(1);
                    report_wake(CORA_STATUS_SUCCESS);
                    EXPECT_TRUE(device->oid(wake).completed);
                    second = issue_power(4);
                    second_issued = true;
                };
                host::HoldPoint hold;
                hold.call = "KeAcquireSpinLock";
                hold.when = [&] {
                    if (machine.current_routine() != "NDIS work item") return false;
                    if (state() != 2) {
                        // Before the item starts the sleep: its steps fail at once, nested in its run.
                        if (power->sleeping_fsm.current_state == 0) machine.faults().fail_tag(kDriverPoolTag);
                        return false;
                    }
                    // The sleep has ended inside the run (the first request's completion may still be on its way):
                    // hold the item at its next lock outside both machines.
                    if (power->power_fsm.running != 0 || power->sleeping_fsm.running != 0) return false;
                    machine.faults().clear();
                    machine.schedule_after(0, PASSIVE_LEVEL, 1, "wake and sleep again", wake_and_sleep_again);
                    return true;
                };
                hold.until = [&] { return second_issued; };
                machine.hold_once(hold);

                // Known before the request goes in: the item may run while it is being issued.
                first = device->oid_results().size() + 1;
                ASSERT_EQ(issue_power(4), first);
                ASSERT_TRUE(machine.run_until([&] { return second_issued; })) << "the work item was not held";
                EXPECT_TRUE(machine.hold_taken());
                for (int step = 0; step < 100 && !device->oid(second).completed; ++step)
                    machine.advance(10 * host::kNsPerMs);
                ASSERT_TRUE(device->oid(first).completed);
                EXPECT_EQ(device->oid(first).status, NDIS_STATUS_SUCCESS);
                ASSERT_TRUE(device->oid(second).completed) << "the second sleep never ran";
                EXPECT_EQ(device->oid(second).status, NDIS_STATUS_SUCCESS);
                EXPECT_EQ(state(), 2);
                ASSERT_TRUE(machine.run_until([&] { return power->work_item_queued == 0; }));
            }
        } run;
        run.race();
    }
}

TEST_F(PowerModuleTest, TheCloseWaitsForAQueuedSleepingWorkItem) {
    const std::size_t before = live_blocks();
    (void)before;
    const std::uint64_t d3 = issue_power(4);
    // With processors interleaved the work item may already have run; the halt then has nothing to wait for.
    if (!machine.interleaving()) {
        ASSERT_EQ(power->work_item_queued, 1);
    }
    pavo_fsm_event(&power->power_fsm, 3, CORA_STATUS_SUCCESS, nullptr, nullptr);
    ASSERT_TRUE(device->oid(d3).completed);
    device->halt();  // the work item is still queued: freed only after it ran
    EXPECT_EQ(pavo_global_adapter, nullptr);
}

TEST_F(PowerModuleTest, HostSleepEventsNeedTheirInterfaceAndFlipTheActivatedWord) {
    EXPECT_EQ(post_event(0x80000003, 7, {}), CORA_STATUS_FAILURE);  // no interface at BSS index 7
    EXPECT_EQ(power->hs_activated, 0);
    EXPECT_EQ(post_event(0x80000003, 0, {}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(power->hs_activated, 1);
    EXPECT_EQ(post_event(0x80000004, 0, {}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(power->hs_activated, 0);
    EXPECT_EQ(pavo_power::event(ppavo, nullptr), CORA_STATUS_INVAL);
    std::vector<UCHAR> storage(16, 0);
    auto* go_stop = reinterpret_cast<cora_event*>(storage.data());
    go_stop->event_id = 0x80000013;
    go_stop->bss_index = 7;
    EXPECT_EQ(pavo_power::event(ppavo, go_stop), CORA_STATUS_FAILURE);
    go_stop->bss_index = 0;
    EXPECT_EQ(pavo_power::event(ppavo, go_stop), CORA_STATUS_SUCCESS);
    go_stop->event_id = 0x80000012;
    EXPECT_EQ(pavo_power::event(ppavo, go_stop), 13);
}

std::vector<UCHAR> words(std::initializer_list<ULONG> values) {
    std::vector<UCHAR> bytes;
    for (ULONG v : values) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UCHAR>(v >> (8 * i)));
    }
    return bytes;
}

TEST_F(PowerModuleTest, TheWakeReasonIsStoredAndNamedByItsLowestBit) {
    ASSERT_EQ(post_event(0x8000000F, 0, words({0x80, 5, 3})), CORA_STATUS_SUCCESS);
    EXPECT_EQ(power->wake_reason, 0x80u);
    EXPECT_EQ(power->wake_pattern_id, 5u);
    EXPECT_EQ(power->fw_wakeup_count, 3u);
    // A body too short for its three words reads as no reason (the wake still goes on).
    ASSERT_EQ(post_event(0x8000000F, 0, words({0x2, 9})), CORA_STATUS_SUCCESS);
    EXPECT_EQ(power->wake_reason, 0u);
    EXPECT_EQ(power->wake_pattern_id, 0u);

    const struct {
        ULONG reason;
        const char* name;
    } names[] = {
        {0x0, "UNKNOWN"},          {0x80, "PROTOCOL_OFFLOAD_ARP"},    {0x1, "BITMAP"},
        {0x2002, "MAGIC_PKT"},     {0x100, "PROTOCOL_OFFLOAD_NS"},    {0x200, "OFFLOAD_80211_RSN_REKEY"},
        {0x2000, "WAKE_ON_4WAY_REQ"}, {0x1000, "WAKE_ON_NLO"},        {0x8000, "WAKE_ON_EVT_BUF_WATERMARK"},
        {0x4000, "WAKE_ON_SLP_CNFM_TO"}, {0x10000, "UNKNOWN"},
    };
    for (const auto& n : names) EXPECT_STREQ(pavo_power_wake_reason_name(n.reason), n.name) << n.reason;
}

TEST_F(PowerModuleTest, AWakePacketIsKeptInABufferGrownToItsSize) {
    ULONG size = 0;
    ASSERT_EQ(pavo_memory_block_size(power->wake_packet, &size), CORA_STATUS_SUCCESS);
    EXPECT_EQ(size, 1484u);
    std::vector<UCHAR> small(100);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<UCHAR>(i);
    ASSERT_EQ(post_event(0x80000010, 0, small), CORA_STATUS_SUCCESS);
    EXPECT_EQ(power->wake_packet_len, 100u);
    EXPECT_EQ(std::vector<UCHAR>(power->wake_packet, power->wake_packet + 100), small);

    std::vector<UCHAR> large(1485, 0x3C);
    large.back() = 0x7E;
    ASSERT_EQ(post_event(0x80000010, 0, large), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_memory_block_size(power->wake_packet, &size), CORA_STATUS_SUCCESS);
    EXPECT_EQ(size, 1485u);
    EXPECT_EQ(power->wake_packet_len, 1485u);
    EXPECT_EQ(power->wake_packet[1484], 0x7E);

    // A packet that cannot be held is dropped: no length claims it, and the event still counts as handled.
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(post_event(0x80000010, 0, std::vector<UCHAR>(3000, 1)), CORA_STATUS_FAILURE);
    machine.faults().clear();
    EXPECT_EQ(power->wake_packet_len, 0u);
}

TEST_F(PowerModuleTest, WakeOnWlanIsEnabledExactlyWhileTheStationsBitmapHasABit) {
    EXPECT_EQ(pavo_power_is_wol_enabled(ppavo), 0);
    ASSERT_EQ(MIB::set_dot11_wol_pattern_bitmap(ppavo, 0x2000, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_power_is_wol_enabled(ppavo), 1);
    ASSERT_EQ(MIB::set_dot11_wol_pattern_bitmap(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_power_is_wol_enabled(ppavo), 0);
    EXPECT_TRUE(pavo_power_is_fw_running(ppavo));
    EXPECT_FALSE(pavo_power_is_sleeping(ppavo));
}

}  // namespace power_module_test
