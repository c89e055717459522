// The main module: main-process kicks, ports and look-ups, operation mode, custom IE slots, rates, radio state.
#include <gtest/gtest.h>

#include <vector>

#include "adapter_fixture.h"
#include "frame/pavo_main.h"
#include "frame/pavo_timer.h"

namespace {

using adapter_test::AdapterTest;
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
    EXPECT_EQ(passes, 1);
    ASSERT_EQ(irqls.size(), 1u);
    EXPECT_EQ(irqls[0], DISPATCH_LEVEL);

    // A later kick gives a later pass.
    kick_on(1);
    settle();
    EXPECT_EQ(passes, 2);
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
    EXPECT_EQ(max_running, 1);
    EXPECT_EQ(passes, 2);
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

// --- Interfaces and ports ------------------------------------------------------------------------------------------

class PortsTest : public WirelessTest {
protected:
    PortsTest() : ndis(machine), host_adapter(ndis.add_adapter()) {
        adapter.ndis_adapter_handle = host_adapter.handle();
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
    EXPECT_EQ(pavo_seam_count("pavo_set_netmon_cfg"), 0u);

    ULONG got = 0;
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_AP, 9), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_operation_mode(&adapter, &got, 9), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_operation_mode(&adapter, nullptr, 0), CORA_STATUS_INVAL);
}

TEST_F(PortsTest, TheMonitorIsForTheStationPortAndLeavingItTurnsTheFirmwareMonitorOff) {
    GTEST_SKIP() << "scripts the request API and the MIB through stand-ins that are gone; to be rewritten against fake_core::FakeCore";

    ASSERT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 1), CORA_STATUS_FAILURE);
    EXPECT_EQ(adapter.priv[1]->operation_mode, OPERATION_MODE_STA);
    EXPECT_EQ(pavo_seam_count("pavo_connect_disconnect"), 0u);

    // Entering disconnects the station first.
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.priv[0]->operation_mode, OPERATION_MODE_NETMON);
    ASSERT_EQ(pavo_seam_count("pavo_connect_disconnect"), 1u);
    EXPECT_EQ(pavo_seam_last("pavo_connect_disconnect")->args[1], 0u);
    EXPECT_EQ(pavo_seam_count("pavo_set_netmon_cfg"), 0u);

    // Leaving returns the monitor-off request's pending status; its answer completes the OID.
    pavo_seam_set_answer("pavo_set_netmon_cfg", CORA_STATUS_PENDING);
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_STA, 0), CORA_STATUS_PENDING);
    const pavo_seam_call* off = pavo_seam_last("pavo_set_netmon_cfg");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->args[0], reinterpret_cast<ULONG_PTR>(adapter.priv[0]));
    EXPECT_EQ(off->args[1], 0u);
    EXPECT_EQ(off->args[2], 0u);
    EXPECT_EQ(off->args[3], 0u);
    ASSERT_EQ(pavo_seam_count("pavo_ndis_complete_pending_oid"), 1u);
    EXPECT_EQ(pavo_seam_last("pavo_ndis_complete_pending_oid")->args[1], static_cast<ULONG>(NDIS_STATUS_SUCCESS));

    // A refused monitor-off is reported to the caller; the mode has changed all the same.
    ASSERT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    pavo_seam_set_answer("pavo_set_netmon_cfg", CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_set_operation_mode(&adapter, OPERATION_MODE_AP, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(adapter.priv[0]->operation_mode, OPERATION_MODE_AP);
}

// --- Radio on/off by OID -------------------------------------------------------------------------------------------

class RadioByOidTest : public PortsTest {
protected:
    // The radio reports `radio`; the port's MIB asks for `requested`.
    void states(ULONG radio, ULONG requested) {
        pavo_seam_set_values("pavo_get_radio", {radio});
        pavo_seam_set_values("MIB::get_dot11_sw_phy_state", {requested});
    }
    ULONG_PTR last(const char* name, int arg) {
        const pavo_seam_call* call = pavo_seam_last(name);
        return call != nullptr ? call->args[arg] : ~ULONG_PTR{0};
    }
};

TEST_F(RadioByOidTest, TheRadioIsAskedOnlyWhenThePhyStateDiffers) {
    GTEST_SKIP() << "scripts the request API and the MIB through stand-ins that are gone; to be rewritten against fake_core::FakeCore";

    states(1, 1);
    EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_seam_count("pavo_set_radio"), 0u);
    EXPECT_EQ(last("pavo_ndis_indicate_all_phy_states", 1), 1u);

    // Asked and answered later: the completion indicates, stores the setting and completes the OID.
    states(1, 0);
    adapter.reg.radio_enabled = 1;
    pavo_seam_set_answer("pavo_set_radio", CORA_STATUS_PENDING);
    EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), CORA_STATUS_PENDING);
    EXPECT_EQ(last("pavo_set_radio", 1), 0u);
    EXPECT_EQ(adapter.reg.radio_enabled, 0u);
    EXPECT_EQ(last("pavo_ndis_indicate_all_phy_states", 1), 0u);
    EXPECT_EQ(last("pavo_ndis_complete_pending_oid", 1), static_cast<ULONG>(NDIS_STATUS_SUCCESS));

    // Answered at once: no completion comes, so the setting is kept on the spot.
    states(0, 1);
    pavo_seam_set_answer("pavo_set_radio", CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.reg.radio_enabled, 1u);

    // Refused by the core: nothing is indicated.
    const ULONG indications = pavo_seam_count("pavo_ndis_indicate_all_phy_states");
    states(1, 0);
    pavo_seam_set_answer("pavo_set_radio", CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_seam_count("pavo_ndis_indicate_all_phy_states"), indications);
    EXPECT_EQ(adapter.reg.radio_enabled, 1u);
}

TEST_F(RadioByOidTest, ReadFailuresStopBeforeTheRadioIsAsked) {
    GTEST_SKIP() << "scripts the request API and the MIB through stand-ins that are gone; to be rewritten against fake_core::FakeCore";

    struct Case {
        const char* seam;
        cora_status expected;
    };
    const Case cases[] = {
        {"MIB::get_dot11_sw_phy_state", CORA_STATUS_NOMEM},
        {"get_dot11_supported_phy_count", CORA_STATUS_NOMEM},
        {"get_active_phy_count", CORA_STATUS_NOMEM},
        {"pavo_get_radio", CORA_STATUS_NOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seam);
        pavo_seam_reset();
        states(1, 0);
        pavo_seam_set_answer(c.seam, CORA_STATUS_NOMEM);
        EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), c.expected);
        EXPECT_EQ(pavo_seam_count("pavo_set_radio"), 0u);
        EXPECT_EQ(pavo_seam_count("pavo_ndis_indicate_all_phy_states"), 0u);
    }
    UCHAR trigger = 0;
    UCHAR radio = 0;
    EXPECT_EQ(pavo_get_radio_state_trigger(&adapter, nullptr, &radio, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_radio_state_trigger(&adapter, &trigger, nullptr, 1, 0), CORA_STATUS_INVAL);
    pavo_remove_interface(&adapter, 0);
    EXPECT_EQ(pavo_toggle_radio_state(&adapter, 0), CORA_STATUS_FAILURE);
}

TEST_F(RadioByOidTest, AFailedAnswerPutsThePhysBackAndStillCompletesTheOid) {
    GTEST_SKIP() << "scripts the request API and the MIB through stand-ins that are gone; to be rewritten against fake_core::FakeCore";

    ASSERT_EQ(pavo_assign_port(&adapter, PAVO_BSS_TYPE_UAP, 1), CORA_STATUS_SUCCESS);
    adapter.pending_oid.oid = 0x0D010204;
    adapter.pending_oid.port = 1;
    adapter.reg.radio_enabled = 1;
    states(1, 0);
    EXPECT_EQ(toggle_radio_state_by_oid_complete_handler(&adapter, 0, CORA_STATUS_FAILURE, nullptr, 0, nullptr),
              CORA_STATUS_SUCCESS);
    // The PHYs of the OID's port go back to on; the setting stays.
    EXPECT_EQ(last("set_common_phy_sw_state", 1), 1u);
    EXPECT_EQ(last("set_common_phy_sw_state", 2), 1u);
    EXPECT_EQ(last("pavo_ndis_indicate_all_phy_states", 1), 1u);
    EXPECT_EQ(last("pavo_ndis_indicate_all_phy_states", 2), 1u);
    EXPECT_EQ(last("pavo_ndis_complete_pending_oid", 1), static_cast<ULONG>(NDIS_STATUS_FAILURE));
    EXPECT_EQ(adapter.reg.radio_enabled, 1u);

    // Whatever fails on the way, the OID is completed: an unknown interface, an unreadable MIB.
    for (ULONG bss_index : {9u, 0u}) {
        SCOPED_TRACE(bss_index);
        pavo_seam_reset();
        pavo_seam_set_answer("MIB::get_dot11_sw_phy_state", CORA_STATUS_FAILURE);
        toggle_radio_state_by_oid_complete_handler(&adapter, bss_index, CORA_STATUS_SUCCESS, nullptr, 0, nullptr);
        EXPECT_EQ(pavo_seam_count("pavo_ndis_complete_pending_oid"), 1u);
        EXPECT_EQ(pavo_seam_count("pavo_ndis_indicate_all_phy_states"), 0u);
    }
    // Without a pending OID the radio state is still kept and the empty completion handed back.
    pavo_seam_reset();
    adapter.pending_oid = {};
    states(1, 0);
    pavo_seam_set_answer("pavo_ndis_complete_pending_oid", CORA_STATUS_EMPTY);
    EXPECT_EQ(toggle_radio_state_by_oid_complete_handler(&adapter, 0, CORA_STATUS_SUCCESS, nullptr, 0, nullptr),
              CORA_STATUS_EMPTY);
    EXPECT_EQ(adapter.reg.radio_enabled, 0u);
    EXPECT_EQ(last("pavo_ndis_indicate_all_phy_states", 2), 0u);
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
    GTEST_SKIP() << "scripts the request API and the MIB through stand-ins that are gone; to be rewritten against fake_core::FakeCore";

    open(1);
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(toggle_radio_state_complete_handler(ppavo, 0, CORA_STATUS_FAILURE, nullptr, 0, nullptr),
                  CORA_STATUS_SUCCESS);
    });
    EXPECT_EQ(ppavo->reg.radio_enabled, 0u);
    const pavo_seam_call* phy = pavo_seam_last("set_common_phy_sw_state");
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->args[1], 0u);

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

}  // namespace
