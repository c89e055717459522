// The main module: main-process kicks, ports and look-ups, operation mode, custom IE slots, rates, radio state.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "connect_records.h"
#include "fake_core.h"
#include "status_reader.h"
#include "control/pavo_oid.h"
#include "frame/pavo_main.h"
#include "frame/pavo_timer.h"

namespace main_test {

using adapter_test::AdapterTest;
using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::read_le32;
using fake_core::Script;
using wireless_test::any_line_contains;
using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

// An adapter opened through the driver, with its main timer's callback observed: how many passes ran and whether
// two ever overlapped.
class MainKickTest : public AdapterTest {
protected:
    // Manufacturing mode sends the firmware no start-up commands: the only passes are the test's own.
    void open() {
        host::KeywordStore keywords;
        keywords.set_int("MfgMode", 1);
        device = &add_device(keywords);
        ASSERT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        ASSERT_NE(ppavo, nullptr);
        ASSERT_NE(ppavo->main_timer, nullptr);
        self = this;
        ppavo->main_timer->callback = observed_pass;
    }
    void TearDown() override {
        if (device != nullptr) device->halt();
        self = nullptr;
    }

    static void observed_pass(PVOID context) {
        ++self->running;
        if (self->running > self->max_running) self->max_running = self->running;
        ++self->passes;
        self->irqls.push_back(KeGetCurrentIrql());
        if (self->during_pass) {
            auto work = self->during_pass;
            self->during_pass = nullptr;
            work();
        }
        pavo_main_process_callback(context);
        --self->running;
    }

    // A registered core keeps periodic timers: the clock moves on a little instead of running dry.
    void settle() { machine.advance(1'000'000); }

    void kick_on(unsigned processor, cora_status expected = CORA_STATUS_SUCCESS) {
        machine.run_on(processor, DISPATCH_LEVEL, [&] { EXPECT_EQ(pavo_kick_main_process(ppavo), expected); });
    }

public:
    static inline MainKickTest* self = nullptr;
    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
    int running = 0;
    int max_running = 0;
    int passes = 0;
    std::vector<KIRQL> irqls;
    void (*during_pass)() = nullptr;
};

TEST_F(MainKickTest, KicksBeforeTheTimerFiresCollapseIntoOnePassAtDispatch) {
    open();
    kick_on(0);
    kick_on(1);
    kick_on(0);
    settle();
    // In one order the three kicks find the timer not yet fired; with processors interleaving it may fire between
    // two of them, each kick then giving at most one pass.
    if (machine.interleaving()) {
        EXPECT_GE(passes, 1);
        EXPECT_LE(passes, 3);
    } else {
        EXPECT_EQ(passes, 1);
    }
    for (const KIRQL irql : irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);

    // A later kick gives a later pass.
    const int before = passes;
    kick_on(1);
    settle();
    EXPECT_EQ(passes, before + 1);
    expect_no_violations();
}

TEST_F(MainKickTest, KicksDuringAPassRunTheNextPassAfterItNeverInsideIt) {
    open();
    during_pass = [] {
        // Kicks that arrive while the pass runs.
        EXPECT_EQ(pavo_kick_main_process(self->ppavo), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_kick_main_process(self->ppavo), CORA_STATUS_SUCCESS);
    };
    kick_on(0);
    settle();
    // A timer set again from its own callback may fire on another processor while the callback still runs (the
    // core keeps its passes apart); in one order the kicks give one pass after this one.
    if (machine.interleaving()) {
        EXPECT_GE(passes, 2);
        EXPECT_LE(passes, 3);
    } else {
        EXPECT_EQ(max_running, 1);
        EXPECT_EQ(passes, 2);
    }
    expect_no_violations();
}

TEST_F(MainKickTest, KicksAreRefusedWhileTheHardwareShutsDown) {
    open();
    for (const ULONG status : {PAVO_HW_STATUS_SHUTTING_DOWN, PAVO_HW_STATUS_SHUT_DOWN}) {
        SCOPED_TRACE(status);
        ppavo->hardware_status = status;
        kick_on(0, CORA_STATUS_FAILURE);
        settle();
        EXPECT_EQ(passes, 0);
        EXPECT_EQ(ppavo->main_timer->state, PAVO_TIMER_STATE_CREATED);
    }
    ppavo->hardware_status = PAVO_HW_STATUS_READY;
    kick_on(0);
    settle();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(pavo_kick_main_process(nullptr), CORA_STATUS_FAILURE);
    expect_no_violations();
}

// Work handed to the main process: what it ran, and whether a pass was under way when it ran.
struct HandedOver {
    NDIS_PORT_NUMBER port;
    ULONG value;
    bool in_pass;
};
std::vector<HandedOver> g_handed_over;
void note_handed_over(pavo_adapter*, NDIS_PORT_NUMBER port, ULONG value) {
    g_handed_over.push_back({port, value, MainKickTest::self != nullptr && MainKickTest::self->running != 0});
}
void other_handed_over(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG value) {
    note_handed_over(ppavo, port, value + 100);
}

// Handed-over work runs in a pass, in the order handed over, each once: the same work still waiting is not queued
// again. With no pass to follow (the hardware shuts down) it runs at once in the caller's context; work handed over
// just before the halt still runs, once.
TEST_F(MainKickTest, HandedOverWorkRunsOnceInTheNextPassInOrder) {
    open();
    g_handed_over.clear();
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        pavo_main_hand_over(ppavo, note_handed_over, 1, 7);
        pavo_main_hand_over(ppavo, other_handed_over, 2, 8);
        pavo_main_hand_over(ppavo, note_handed_over, 1, 7);
        pavo_main_hand_over(ppavo, note_handed_over, 3, 9);
    });
    settle();
    std::vector<ULONG> values;
    for (const HandedOver& h : g_handed_over) {
        values.push_back(h.value);
        EXPECT_TRUE(h.in_pass);
    }
    // In one order the pass comes after the four hand-overs and the repeated one is still waiting; with processors
    // interleaving a pass may run between them, and the repeat, no longer waiting, runs again.
    if (machine.interleaving() && values.size() == 4) {
        EXPECT_EQ(values, (std::vector<ULONG>{7, 108, 7, 9}));
    } else {
        EXPECT_EQ(values, (std::vector<ULONG>{7, 108, 9}));
    }
    g_handed_over.clear();
    ppavo->hardware_status = PAVO_HW_STATUS_SHUTTING_DOWN;
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_main_hand_over(ppavo, note_handed_over, 4, 10); });
    ASSERT_EQ(g_handed_over.size(), 1u);
    EXPECT_FALSE(g_handed_over[0].in_pass);
    settle();
    EXPECT_EQ(g_handed_over.size(), 1u);
    ppavo->hardware_status = PAVO_HW_STATUS_READY;

    g_handed_over.clear();
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_main_hand_over(ppavo, note_handed_over, 5, 11); });
    device->halt();
    device = nullptr;
    ASSERT_EQ(g_handed_over.size(), 1u);
    EXPECT_EQ(g_handed_over[0].port, 5u);
    expect_no_violations();
}

cora_status note_call(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID context) {
    note_handed_over(ppavo, port, *static_cast<const ULONG*>(context));
    return CORA_STATUS_PENDING;  // an answer the caller must get back unchanged
}

// A call made at PASSIVE runs in a pass and its caller gets the call's answer; above PASSIVE, where no wait is
// allowed, and with no pass to follow, it runs at once in the caller's context.
TEST_F(MainKickTest, ACallFromPassiveRunsInAPassAndAnswersItsCaller) {
    open();
    struct Case {
        KIRQL irql;
        ULONG hardware_status;
        bool in_pass;
    };
    const Case cases[] = {{PASSIVE_LEVEL, PAVO_HW_STATUS_READY, true},
                          {DISPATCH_LEVEL, PAVO_HW_STATUS_READY, false},
                          {PASSIVE_LEVEL, PAVO_HW_STATUS_SHUTTING_DOWN, false}};
    ULONG value = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(value);
        g_handed_over.clear();
        ppavo->hardware_status = c.hardware_status;
        cora_status answer = CORA_STATUS_SUCCESS;
        machine.run_on(0, c.irql, [&] { answer = pavo_main_call(ppavo, note_call, 1, &value); });
        settle();
        EXPECT_EQ(answer, CORA_STATUS_PENDING);
        ASSERT_EQ(g_handed_over.size(), 1u);
        EXPECT_EQ(g_handed_over[0].value, value);
        EXPECT_EQ(g_handed_over[0].in_pass, c.in_pass);
        ++value;
    }
    ppavo->hardware_status = PAVO_HW_STATUS_READY;
    expect_no_violations();
}

// --- Interfaces and ports ------------------------------------------------------------------------------------------

class PortsTest : public WirelessTest {
protected:
    PortsTest() : ndis(machine), host_adapter(ndis.add_adapter()) {
        adapter.ndis_adapter_handle = host_adapter.handle();
        KeInitializeSpinLock(&adapter.pending_oid_lock.lock);
        // The multi-role layout: station, micro-AP, three Wi-Fi Direct interfaces.
        const ULONG types[] = {PAVO_BSS_TYPE_STA, PAVO_BSS_TYPE_UAP, PAVO_BSS_TYPE_WFD, PAVO_BSS_TYPE_WFD,
                               PAVO_BSS_TYPE_WFD};
        for (ULONG i = 0; i < 5; ++i) {
            pavo_priv* ppriv = nullptr;
            EXPECT_EQ(pavo_add_interface(&adapter, i, types[i], &ppriv), CORA_STATUS_SUCCESS);
        }
    }
    ~PortsTest() override {
        for (ULONG i = 0; i < PAVO_MAX_PRIV; ++i) pavo_remove_interface(&adapter, i);
    }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    pavo_adapter adapter{};
};

TEST_F(PortsTest, PortsGoToTheFirstFreeInterfaceOfTheTypeNeverToTheStation) {
    // A second station interface beyond the first slots: only it can take a station port.
    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_STA, 7), CORA_STATUS_FAILURE);
    EXPECT_EQ(adapter.priv[0]->ndis_port, 0u);

    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_WFD, 3), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_WFD, 4), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.priv[2]->ndis_port, 3u);
    EXPECT_EQ(adapter.priv[3]->ndis_port, 4u);
    EXPECT_EQ(adapter.priv[1]->ndis_port, 5u);
    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 6), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_assign_port(&adapter, 4, 6), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_assign_port(nullptr, PAVO_BSS_TYPE_WFD, 6), CORA_STATUS_FAILURE);

    EXPECT_EQ(pavo_get_priv_by_port(&adapter, 4), adapter.priv[3]);
    EXPECT_EQ(pavo_get_priv_by_port(&adapter, 0), adapter.priv[0]);
    EXPECT_EQ(pavo_get_priv_by_port(&adapter, 9), nullptr);
    EXPECT_EQ(pavo_get_priv_by_port(nullptr, 0), nullptr);

    NDIS_PORT_NUMBER port = 99;
    EXPECT_EQ(pavo_get_port_by_bss_index(&adapter, 3, &port), CORA_STATUS_SUCCESS);
    EXPECT_EQ(port, 4u);
    EXPECT_EQ(pavo_get_port_by_bss_index(&adapter, 9, &port), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_port_by_bss_index(&adapter, CORA_MAX_BSS_NUM, &port), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_port_by_bss_index(nullptr, 0, &port), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_port_by_bss_type(&adapter, PAVO_BSS_TYPE_UAP, &port), CORA_STATUS_SUCCESS);
    EXPECT_EQ(port, 5u);

    // Releasing frees the port for the next allocation of the type.
    EXPECT_EQ(pavo_release_port(&adapter, 3), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.priv[2]->ndis_port, 0u);
    EXPECT_EQ(pavo_release_port(&adapter, 3), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_WFD, 8), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.priv[2]->ndis_port, 8u);
}

TEST_F(PortsTest, GetPrivReachesOnlyTheFirstFourSlots) {
    EXPECT_EQ(pavo_get_priv(&adapter, 3), adapter.priv[3]);
    ASSERT_NE(adapter.priv[4], nullptr);
    EXPECT_EQ(pavo_get_priv(&adapter, 4), nullptr);
    EXPECT_EQ(pavo_get_priv_by_bss_index(&adapter, 4), adapter.priv[4]);
    EXPECT_EQ(pavo_get_priv_by_bss_index(&adapter, CORA_MAX_BSS_NUM), nullptr);
}

// --- Operation mode ------------------------------------------------------------------------------------------------

TEST_F(PortsTest, EveryModeIsTakenOnceAndUnknownOnesChangeNothing) {
    ASSERT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 1), CORA_STATUS_SUCCESS);
    for (ULONG mode : {OPERATION_MODE_AP, OPERATION_MODE_WFD_DEVICE, OPERATION_MODE_WFD_GROUP_OWNER,
                       OPERATION_MODE_WFD_CLIENT, OPERATION_MODE_STA}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(pavo_set_operation_mode(&adapter, mode, 1), CORA_STATUS_SUCCESS);
        ULONG got = 99;
        EXPECT_EQ(pavo_get_operation_mode(&adapter, &got, 1), CORA_STATUS_SUCCESS);
        EXPECT_EQ(got, mode);
    }

    EXPECT_EQ(pavo_set_operation_mode(&adapter, 6, 1), CORA_STATUS_INVAL);
    EXPECT_EQ(adapter.priv[1]->operation_mode, OPERATION_MODE_STA);
    // The mode it already has: nothing is sent.
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_STA, 1), CORA_STATUS_SUCCESS);

    ULONG got = 0;
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_AP, 9), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_operation_mode(&adapter, &got, 9), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_operation_mode(&adapter, nullptr, 0), CORA_STATUS_INVAL);
}

TEST_F(PortsTest, TheMonitorIsForTheStationPortAndLeavingItTurnsTheFirmwareMonitorOff) {
    FakeCore core(&adapter, 5);
    ASSERT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 1), CORA_STATUS_FAILURE);
    EXPECT_EQ(adapter.priv[1]->operation_mode, OPERATION_MODE_STA);
    // A station roaming: its disconnect only marks the roam cancelled, so the mark shows the disconnect came.
    connect_records::StationRecord station(&adapter, PAVO_CONNECT_STATE_ROAMING);
    EXPECT_EQ(station.record().connect_state, PAVO_CONNECT_STATE_ROAMING);

    // Entering disconnects the station first.
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.priv[0]->operation_mode, OPERATION_MODE_NETMON);
    EXPECT_EQ(station.record().connect_state, PAVO_CONNECT_STATE_CANCELLING_ROAM);
    EXPECT_TRUE(core.seen().empty());

    // Leaving returns the monitor-off request's pending status; its answer goes on to the OID completion.
    start_tracing();
    core.script(0x00200000, 0x00200018, CORA_ACT_SET, Script{Answer::pend});
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_STA, 0), CORA_STATUS_PENDING);
    ASSERT_EQ(core.seen().size(), 1u);
    const fake_core::Seen& off = core.seen().back();
    EXPECT_EQ(off.bss_index, 0u);  // the station interface
    ASSERT_GE(off.payload.size(), 24u);
    EXPECT_EQ(read_le32(off.payload, 8), 0u);   // enable
    EXPECT_EQ(read_le32(off.payload, 12), 0u);  // filter
    EXPECT_EQ(read_le32(off.payload, 16), 0u);  // band
    EXPECT_EQ(read_le32(off.payload, 20), 0u);  // channel
    EXPECT_FALSE(any_line_contains(take_trace_lines(), "no OID is pending"));
    core.complete_next(0);
    EXPECT_EQ(core.pending(), 0u);
    // This fixture has no OID pending: the answer reaches the OID completion, which finds none.
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "Call to complete a PENDING request but no OID is pending!"));

    // A refused monitor-off is reported to the caller; the mode has changed all the same.
    ASSERT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    core.script(0x00200000, 0x00200018, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_FAILURE, 1});
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_AP, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(adapter.priv[0]->operation_mode, OPERATION_MODE_AP);
    EXPECT_EQ(core.seen().size(), 2u);
}

// --- Radio on/off by OID -------------------------------------------------------------------------------------------

// A station on port 0 and a micro-AP on port 1 over a dual-band 802.11n MIB, behind the scriptable core.
class RadioByOidTest : public WirelessTest {
protected:
    RadioByOidTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(2), core(adapter.get()) {
        fake_core::script_dual_band_device(core);
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();
        ppavo->reg.radio_enabled = 1;
        ppavo->reg.rts_thresh = 2347;
        ppavo->reg.frag_thresh = 2346;
        adapter.priv(1)->bss_type = PAVO_BSS_TYPE_UAP;
        EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    }
    ~RadioByOidTest() override { pavo_mib_close(ppavo); }

    // The radio reports `radio`; the station port's MIB asks for `requested`.
    void states(ULONG radio, USHORT requested) {
        core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, fake_core::le32(radio)});
        ASSERT_EQ(set_common_phy_sw_state(ppavo, requested, 0), CORA_STATUS_SUCCESS);
    }
    void radio_set_answers(Script s) { core.script(0x30000, 0x30001, CORA_ACT_SET, std::move(s)); }
    // The radio-on/off requests the core saw.
    std::vector<fake_core::Seen> radio_sets() const {
        std::vector<fake_core::Seen> sets;
        for (const auto& seen : core.seen()) {
            if (seen.req_id == 0x30000 && seen.sub_command == 0x30001 && seen.action == CORA_ACT_SET) sets.push_back(seen);
        }
        return sets;
    }
    // The PHY-state indications NDIS received: one for every PHY at once, with the states it carries.
    std::vector<status_reader::PhyState> phy_states() const { return status_reader::phy_states(host_adapter); }
    status_reader::PhyState last_phy_state() const {
        const auto states = phy_states();
        return states.empty() ? status_reader::PhyState{~NDIS_PORT_NUMBER{0}, 0, 0xEE, 0xEE} : states.back();
    }
    // A set OID pending on `port`, as the OID entry leaves it.
    void pend_oid(NDIS_PORT_NUMBER port) {
        ppavo->pending_oid = {};
        ppavo->pending_oid.oid = 0x0D010204;
        ppavo->pending_oid.oid_type = 2;
        ppavo->pending_oid.port = port;
    }
    // The OID completions the driver logged; NDIS never handed this fixture a request, so the host call itself is
    // refused.
    std::vector<std::string> completions() {
        std::vector<std::string> found;
        for (const auto& line : take_trace_lines()) {
            if (line.find("Completing PENDING") != std::string::npos) found.push_back(line);
        }
        machine.take_violations();
        return found;
    }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    FakeCore core;
    pavo_adapter* ppavo = nullptr;
};

TEST_F(RadioByOidTest, TheRadioIsAskedOnlyWhenThePhyStateDiffers) {
    start_tracing();
    states(1, 1);
    EXPECT_EQ(pavo_toggle_radio_state(ppavo, 0), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(radio_sets().empty());
    EXPECT_EQ(last_phy_state().sw, 1u);
    EXPECT_EQ(last_phy_state().phy_id, 0xFFFFFFFFu);

    // Asked and answered later: the completion indicates, stores the setting and completes the OID.
    states(1, 0);
    ppavo->reg.radio_enabled = 1;
    pend_oid(0);
    radio_set_answers(Script{Answer::pend});
    EXPECT_EQ(pavo_toggle_radio_state(ppavo, 0), CORA_STATUS_PENDING);
    ASSERT_EQ(radio_sets().size(), 1u);
    EXPECT_EQ(read_le32(radio_sets().back().payload, 4), 0u);
    completions();
    core.complete_next(0);
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    EXPECT_EQ(last_phy_state().sw, 0u);
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("with nstatus= NDIS_STATUS_SUCCESS"), std::string::npos) << done[0];

    // Answered at once: no completion comes, so the setting is kept on the spot.
    states(0, 1);
    radio_set_answers(Script{});
    EXPECT_EQ(pavo_toggle_radio_state(ppavo, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(radio_sets().size(), 2u);
    EXPECT_EQ(read_le32(radio_sets().back().payload, 4), 1u);
    EXPECT_EQ(ppavo->reg.radio_enabled, 1u);

    // Refused by the core: nothing is indicated.
    const std::size_t indications = phy_states().size();
    states(1, 0);
    radio_set_answers(Script{Answer::now, CORA_STATUS_FAILURE, 1});
    EXPECT_EQ(pavo_toggle_radio_state(ppavo, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(phy_states().size(), indications);
    EXPECT_EQ(ppavo->reg.radio_enabled, 1u);
    EXPECT_EQ(core.pending(), 0u);
}

TEST_F(RadioByOidTest, ReadFailuresStopBeforeTheRadioIsAsked) {
    // Each read fails for real: a port with no MIB block, the core refusing the radio read, and the radio read's
    // request allocation failing.
    struct Case {
        const char* what;
        NDIS_PORT_NUMBER port;
        std::function<void()> arrange;
        bool any_failure;      // the MIB's own refusal of a port it does not hold
        cora_status expected;  // otherwise
    };
    const Case cases[] = {
        {"no MIB block for the port", 9, [] {}, true, CORA_STATUS_SUCCESS},
        {"the core refuses the radio read", 0,
         [this] { core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B}); },
         false, CORA_STATUS_FAILURE},
        {"no memory for the radio read", 0, [this] { machine.faults().fail_nth_allocation(1); }, false,
         CORA_STATUS_NOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        states(1, 0);
        const size_t sets_before = radio_sets().size();
        const std::size_t indications = phy_states().size();
        c.arrange();
        const cora_status status = pavo_toggle_radio_state(ppavo, c.port);
        machine.faults().clear();
        if (c.any_failure) {
            EXPECT_NE(status, CORA_STATUS_SUCCESS);
            EXPECT_NE(status, CORA_STATUS_PENDING);
        } else {
            EXPECT_EQ(status, c.expected);
        }
        EXPECT_EQ(radio_sets().size(), sets_before);
        EXPECT_EQ(phy_states().size(), indications);
    }
    UCHAR trigger = 0;
    UCHAR radio = 0;
    EXPECT_EQ(pavo_get_radio_state_trigger(ppavo, nullptr, &radio, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_radio_state_trigger(ppavo, &trigger, nullptr, 1, 0), CORA_STATUS_INVAL);
    pavo_remove_interface(ppavo, 0);
    EXPECT_EQ(pavo_toggle_radio_state(ppavo, 0), CORA_STATUS_FAILURE);
}

TEST_F(RadioByOidTest, AFailedAnswerPutsThePhysBackAndStillCompletesTheOid) {
    start_tracing();
    pend_oid(1);
    ppavo->reg.radio_enabled = 1;
    states(1, 0);
    ASSERT_EQ(set_common_phy_sw_state(ppavo, 0, 1), CORA_STATUS_SUCCESS);
    completions();
    EXPECT_EQ(toggle_radio_state_by_oid_complete_handler(ppavo, 0, CORA_STATUS_FAILURE, nullptr, 0, nullptr),
              CORA_STATUS_SUCCESS);
    // The PHYs of the OID's port go back to on; the setting stays.
    ULONG supported = 0;
    ULONG active = 0;
    ASSERT_EQ(get_dot11_supported_phy_count(ppavo, &supported, 1), CORA_STATUS_SUCCESS);
    ASSERT_GT(supported, 0u);
    ASSERT_EQ(get_active_phy_count(ppavo, &active, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(active, supported);
    EXPECT_EQ(last_phy_state().sw, 1u);
    EXPECT_EQ(last_phy_state().port, 1u);
    auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("with nstatus= NDIS_STATUS_FAILURE"), std::string::npos) << done[0];
    EXPECT_FALSE(pavo_is_oid_pending(ppavo));
    EXPECT_EQ(ppavo->reg.radio_enabled, 1u);

    // Whatever fails on the way, the OID is completed: an unknown interface, an unreadable MIB.
    pavo_mib_close(ppavo);
    for (ULONG bss_index : {9u, 0u}) {
        SCOPED_TRACE(bss_index);
        pend_oid(1);
        const std::size_t indications = phy_states().size();
        toggle_radio_state_by_oid_complete_handler(ppavo, bss_index, CORA_STATUS_SUCCESS, nullptr, 0, nullptr);
        EXPECT_EQ(completions().size(), 1u);
        EXPECT_FALSE(pavo_is_oid_pending(ppavo));
        EXPECT_EQ(phy_states().size(), indications);
    }
    // Without a pending OID the radio state is still kept and the empty completion handed back.
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    states(1, 0);
    EXPECT_EQ(toggle_radio_state_by_oid_complete_handler(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 0, nullptr),
              CORA_STATUS_EMPTY);
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    EXPECT_EQ(last_phy_state().port, 0u);
}

// --- Custom IEs ----------------------------------------------------------------------------------------------------

class CustomIeTest : public WirelessTest {
protected:
    pavo_adapter adapter{};
};

TEST_F(CustomIeTest, SlotsAreSharedReplacedAndExhausted) {
    const UCHAR wps_a[] = {221, 6, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A};
    const UCHAR wps_b[] = {221, 6, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4B};
    const UCHAR vendor[] = {221, 4, 0x00, 0x50, 0xF2, 0x02};
    ULONG index = 99;

    ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 0x3, sizeof(wps_a), wps_a, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    // The same IE again keeps its slot; a new WPS IE of the same owner replaces the old one.
    ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 0x3, sizeof(wps_a), wps_a, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 0x3, sizeof(wps_b), wps_b, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(adapter.custom_ie[0].ie[7], 0x4B);
    // A different owner gets its own slot.
    ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, 2, 0x3, sizeof(wps_a), wps_a, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 1u);

    for (ULONG owner = 10; owner < 20; ++owner) {
        ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, owner, 0x1, sizeof(vendor), vendor, &index),
                  CORA_STATUS_SUCCESS);
    }
    EXPECT_EQ(index, 11u);
    EXPECT_EQ(pavo_alloc_custom_ie_index(&adapter, 30, 0x1, sizeof(vendor), vendor, &index), CORA_STATUS_FAILURE);

    // Freeing zeroes the slot, which is then taken again.
    EXPECT_EQ(free_custom_ie_index(&adapter, 1, 0x3, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(adapter.custom_ie[0].length, 0u);
    EXPECT_EQ(adapter.custom_ie[0].ie[0], 0u);
    EXPECT_EQ(free_custom_ie_index(&adapter, 1, 0x3, &index), CORA_STATUS_EMPTY);
    ASSERT_EQ(pavo_alloc_custom_ie_index(&adapter, 30, 0x1, sizeof(vendor), vendor, &index), CORA_STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
}

TEST_F(CustomIeTest, OversizedOrMissingBuffersAreRefused) {
    UCHAR big[PAVO_CUSTOM_IE_MAX_LEN + 1] = {};
    ULONG index = 0;
    EXPECT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 1, sizeof(big), big, &index), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 1, 4, nullptr, &index), CORA_STATUS_INVAL);
    EXPECT_EQ(adapter.custom_ie[0].mask, 0u);
    EXPECT_EQ(pavo_alloc_custom_ie_index(&adapter, 1, 1, PAVO_CUSTOM_IE_MAX_LEN, big, &index), CORA_STATUS_SUCCESS);

    const UCHAR not_wps[] = {221, 4, 0x00, 0x50, 0xF2, 0x05};
    EXPECT_FALSE(pavo_is_wps_ie(not_wps));
    EXPECT_FALSE(pavo_is_wps_ie(nullptr));
}

// --- Rates ---------------------------------------------------------------------------------------------------------

TEST(MainRateTest, IndexBandwidthAndGuardIntervalPickTheRate) {
    struct Case {
        ULONG index, bw, gi;
        cora_status status;
        ULONG rate;
    };
    const Case cases[] = {
        {0, 0, 0, CORA_STATUS_SUCCESS, 10},    {11, 1, 1, CORA_STATUS_SUCCESS, 540},
        {12, 0, 0, CORA_STATUS_SUCCESS, 65},   {12, 1, 1, CORA_STATUS_SUCCESS, 150},
        {19, 0, 1, CORA_STATUS_SUCCESS, 722},  {19, 1, 0, CORA_STATUS_SUCCESS, 1350},
        {27, 0, 1, CORA_STATUS_SUCCESS, 1444}, {43, 1, 1, CORA_STATUS_SUCCESS, 6000},
        {43, 0, 1, CORA_STATUS_SUCCESS, 2889}, {44, 0, 0, CORA_STATUS_SUCCESS, 0},
        {44, 1, 0, CORA_STATUS_SUCCESS, 60},   {44, 1, 1, CORA_STATUS_SUCCESS, 67},
        {45, 0, 0, CORA_STATUS_INVAL, 0},      {12, 2, 0, CORA_STATUS_INVAL, 0},
        {12, 0, 2, CORA_STATUS_INVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << "/" << c.bw << "/" << c.gi);
        ULONG rate = 12345;
        EXPECT_EQ(pavo_rate_from_index(c.index, c.bw, c.gi, &rate), c.status);
        if (c.status == CORA_STATUS_SUCCESS) {
            EXPECT_EQ(rate, c.rate);
        }
    }
}

// --- Radio state ---------------------------------------------------------------------------------------------------

class MainRadioTest : public AdapterTest {
protected:
    void open(ULONG radio) {
        host::KeywordStore keywords;
        keywords.set_int("RadioEnabled", radio);
        device = &add_device(keywords);
        ASSERT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        ASSERT_NE(ppavo, nullptr);
    }
    void TearDown() override {
        if (device != nullptr) device->halt();
    }
    std::optional<ULONG> stored() const { return device->keywords().get_int("RadioEnabled"); }

    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
};

TEST_F(MainRadioTest, AStoredRadioStateReachesTheRegistryFromTheWorkItem) {
    open(1);
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_store_radio_state(ppavo, 0); });
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    EXPECT_EQ(stored(), 1u);  // nothing written at DISPATCH
    machine.advance(1'000'000);  // the core's periodic timers never let the machine idle
    EXPECT_EQ(stored(), 0u);

    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_store_radio_state(ppavo, 1); });
    machine.advance(1'000'000);  // the core's periodic timers never let the machine idle
    EXPECT_EQ(stored(), 1u);
    expect_no_violations();
}

TEST_F(MainRadioTest, TheWriteRefusesABadStateAndReportsRegistryFailures) {
    open(1);
    ppavo->reg.radio_enabled = 2;
    EXPECT_EQ(pavo_save_radio_state(ppavo), CORA_STATUS_INVAL);
    EXPECT_EQ(stored(), 1u);

    ppavo->reg.radio_enabled = 0;
    machine.faults().fail_call("NdisWriteConfiguration");
    EXPECT_EQ(pavo_save_radio_state(ppavo), CORA_STATUS_FAILURE);
    EXPECT_EQ(stored(), 1u);
    machine.faults().fail_call("NdisOpenConfigurationEx");
    EXPECT_EQ(pavo_save_radio_state(ppavo), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_save_radio_state(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(pavo_save_radio_state(nullptr), CORA_STATUS_INVAL);
    expect_no_violations();
}

TEST_F(MainRadioTest, AFailedOpenRadioRequestTurnsTheSettingAround) {
    open(1);
    // Every PHY of the station port is on before the failed answer, and off after it.
    ULONG supported = 0;
    ULONG active = 0;
    ASSERT_EQ(get_dot11_supported_phy_count(ppavo, &supported, 0), CORA_STATUS_SUCCESS);
    ASSERT_GT(supported, 0u);
    ASSERT_EQ(get_active_phy_count(ppavo, &active, 0), CORA_STATUS_SUCCESS);
    EXPECT_GT(active, 0u);
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(toggle_radio_state_complete_handler(ppavo, 0, CORA_STATUS_FAILURE, nullptr, 0, nullptr),
                  CORA_STATUS_SUCCESS);
    });
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    ASSERT_EQ(get_active_phy_count(ppavo, &active, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(active, 0u);
    USHORT phy_state = 9;
    ASSERT_EQ(MIB::get_dot11_sw_phy_state(ppavo, &phy_state, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(phy_state, 0u);
    const auto states = status_reader::phy_states(*device);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().sw, 0u);

    // Success leaves the setting as it is.
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(toggle_radio_state_complete_handler(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 0, nullptr),
                  CORA_STATUS_SUCCESS);
    });
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    // No interface for the index: the failure is reported and nothing changes.
    EXPECT_EQ(toggle_radio_state_complete_handler(ppavo, 9, CORA_STATUS_FAILURE, nullptr, 0, nullptr),
              CORA_STATUS_FAILURE);
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    expect_no_violations();
}

}  // namespace main_test
