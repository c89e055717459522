// The miniport handlers against the simulated adapter: life cycle with the run state, sends, OIDs, PnP, idle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect.h"
#include "station_connect.h"
#include "status_reader.h"
#include "wlan_supplicant.h"

namespace miniport_handlers_test {

using adapter_test::AdapterTest;

// An 802.11 data frame (To DS) whose LLC/SNAP header carries the EtherType, then a few payload bytes.
host::Frame data_frame(USHORT ether_type, bool qos = false) {
    host::Frame frame(24 + (qos ? 2 : 0), 0);
    frame[0] = qos ? 0x88 : 0x08;
    frame[1] = 0x01;
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}) frame.push_back(b);
    frame.push_back(static_cast<UCHAR>(ether_type >> 8));
    frame.push_back(static_cast<UCHAR>(ether_type));
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<UCHAR>(i));
    return frame;
}

class MiniportHandlersTest : public AdapterTest {
protected:
    host::Adapter& running() {
        host::Adapter& device = add_device();
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        EXPECT_NE(ppavo, nullptr);
        return device;
    }
    // Running and connected to the open access point of the air peer.
    host::Adapter& connected() {
        firmware_config.neighbourhood = station_connect::peer_neighbourhood();
        host::Adapter& device = running();
        EXPECT_TRUE(station_connect::connect(device));
        return device;
    }

    pavo_adapter_context* context() {
        PVOID pcontext = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_ADAPTER, &pcontext), CORA_STATUS_SUCCESS);
        return static_cast<pavo_adapter_context*>(pcontext);
    }

    pavo_adapter* ppavo = nullptr;
};

TEST_F(MiniportHandlersTest, TheRunStateFollowsInitialiseRestartPauseRestartAndHaltLeavesNothing) {
    host::Adapter& device = add_device();
    const std::size_t before = live_blocks();
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    ppavo = pavo_global_adapter;
    ASSERT_NE(ppavo, nullptr);
    EXPECT_EQ(ppavo->run_state, 2u);  // paused until NDIS restarts it
    EXPECT_FALSE(pavo_adapter_is_operational(ppavo));
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, 0u);
    // A restart of a running adapter changes nothing.
    EXPECT_EQ(pavo_ndis::restart_handler(ppavo, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, 0u);
    ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, 2u);
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, 0u);
    device.halt();
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_EQ(live_blocks(), before);
    expect_no_violations();
}

// A whole chain refused by the adapter's state: every list completed at once with the status, flags as received.
struct Refusal {
    const char* name;
    void (*arrange)(pavo_adapter* ppavo, pavo_adapter_context* pcontext);
    NDIS_STATUS expected;
    bool connected = true;
};

const Refusal kRefusals[] = {
    {"surprise_removed", [](pavo_adapter* p, pavo_adapter_context*) { p->surprise_removed = 1; },
     NDIS_STATUS_CLOSING},
    {"paused", [](pavo_adapter* p, pavo_adapter_context*) { p->run_state = 2; }, NDIS_STATUS_PAUSED},
    {"pausing", [](pavo_adapter* p, pavo_adapter_context*) { p->run_state = 1; }, NDIS_STATUS_PAUSED},
    // The reset check comes before the connection check.
    {"reset_and_disconnected", [](pavo_adapter*, pavo_adapter_context* c) { c->reset_state = 1; },
     NDIS_STATUS_RESET_IN_PROGRESS},
    {"set_power_to_d3", [](pavo_adapter* p, pavo_adapter_context*) { p->power_transition = 4; },
     NDIS_STATUS_DOT11_POWER_STATE_INVALID},
    {"not_connected", [](pavo_adapter*, pavo_adapter_context*) {}, NDIS_STATUS_MEDIA_DISCONNECTED, false},
};

class SendRefusalTest : public MiniportHandlersTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SendRefusalTest, CompletesEveryListAtOnceWithTheStatus) {
    // Connected unless the row says otherwise, so that only the state of the row refuses.
    host::Adapter& device = GetParam().connected ? connected() : running();
    pavo_adapter_context* pcontext = context();
    GetParam().arrange(ppavo, pcontext);
    host::SendOptions options;
    options.flags = 0x4;
    const auto ids = device.send({data_frame(0x0800), data_frame(0x0800), data_frame(0x0800)}, options);
    ASSERT_EQ(ids.size(), 3u);
    for (auto id : ids) {
        const host::SendRecord* record = device.send_record(id);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->completed);
        EXPECT_EQ(record->status, GetParam().expected);
        EXPECT_EQ(record->complete_flags & 0x4u, 0x4u);
    }
    // Nothing reached the device's data endpoint.
    EXPECT_EQ(ppavo->tx_ok_count + ppavo->tx_failure_count, 0u);
    pcontext->reset_state = 0;
    ppavo->surprise_removed = 0;
    ppavo->power_transition = 0;
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Handlers, SendRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiniportHandlersTest, AQueueingFailureRefusesThatListAndTheRestInOrder) {
    host::Adapter& device = connected();
    // The third list has no NET_BUFFER: the transmit module refuses it with CORA_STATUS_INVAL.
    const auto ids = device.send_lists({{data_frame(0x0800)}, {data_frame(0x0800)}, {}, {data_frame(0x0800)},
                                        {data_frame(0x0800)}});
    ASSERT_EQ(ids.size(), 5u);
    // The first two were queued and sent: each completed once, with success.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(device.send_record(ids[i])->completed) << i;
        EXPECT_EQ(device.send_record(ids[i])->status, NDIS_STATUS_SUCCESS) << i;
    }
    for (int i = 2; i < 5; ++i) {
        EXPECT_TRUE(device.send_record(ids[i])->completed) << i;
        EXPECT_EQ(device.send_record(ids[i])->status, NDIS_STATUS_INVALID_PARAMETER) << i;
    }
    // Each queued list carries its NET_BUFFER count; its first NET_BUFFER the list and the port.
    NET_BUFFER_LIST* first = device.send_record(ids[0])->nbl;
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_MINIPORT_RESERVED(first)[0]), 1u);
    EXPECT_EQ(NET_BUFFER_MINIPORT_RESERVED(NET_BUFFER_LIST_FIRST_NB(first))[2], first);
    device.halt();
    expect_no_violations();
}

// Only EAPOL frames of a port whose key is still absent go out exempt; other frames keep NDIS's exemption.
TEST_F(MiniportHandlersTest, WhileTheKeyIsAbsentOnlyEapolFramesAreMarkedExempt) {
    constexpr tools::Mac kStation{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
    firmware_config.neighbourhood = wlan_fw::connect_neighbourhood();
    host::KeywordStore keywords;
    keywords.set_string("NetworkAddress", "02A0C6000001");
    host::Adapter& device = add_device(keywords);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    ppavo = pavo_global_adapter;
    // An RSNA-PSK station, associated before its handshake: the key is absent.
    ASSERT_TRUE(station_connect::connect(device, {"TV-WPA2", 1, 7, 4}));
    struct Case {
        const char* name;
        host::Frame frame;
        USHORT expected;
    };
    auto exemption_of = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        DOT11_EXTSTA_SEND_CONTEXT send_context{};
        send_context.usExemptionActionType = 0;
        host::SendOptions options;
        options.prepare = [&](NET_BUFFER_LIST* nbl) {
            NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &send_context;
        };
        const auto ids = device.send({c.frame}, options);
        EXPECT_EQ(ids.size(), 1u);
        if (ids.empty()) return;
        EXPECT_EQ(send_context.usExemptionActionType, c.expected);
        // The driver completed it while the send context was still there.
        EXPECT_TRUE(device.send_record(ids[0])->completed);
        NET_BUFFER_LIST_INFO(device.send_record(ids[0])->nbl, MediaSpecificInformation) = nullptr;
    };
    const Case absent[] = {
        {"eapol_key_pending", data_frame(0x888E), 1},
        {"eapol_qos_key_pending", data_frame(0x888E, true), 1},
        {"ipv4_key_pending", data_frame(0x0800), 0},
        {"short_frame_key_pending", host::Frame{0x08, 0x01, 0x00}, 0},
    };
    for (const Case& c : absent) exemption_of(c);

    // The handshake installs the keys: EAPOL frames keep NDIS's exemption from then on.
    const std::string ssid = "TV-WPA2";
    auto core = tools::SupplicantCore::make(wlan_fw::neighbourhood::kWpa2Passphrase,
                                            station_connect::Bytes(ssid.begin(), ssid.end()), kStation);
    ASSERT_TRUE(core.has_value());
    tools::WlanSupplicant supplicant(machine, device, std::move(*core));
    ASSERT_TRUE(supplicant.associated());
    ASSERT_TRUE(supplicant.run_handshake(5'000'000'000)) << supplicant.core().failure();
    exemption_of({"eapol_key_present", data_frame(0x888E), 0});
    device.halt();
    expect_no_violations();
}

TEST_F(MiniportHandlersTest, APendedOidStaysRecordedAndCompletesOnce) {
    host::Adapter& device = running();
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PNP_SET_POWER;  // the power module finishes it
    args.input = {4, 0, 0, 0};
    const std::uint64_t id = device.issue(args);
    ASSERT_TRUE(device.oid(id).pended);
    EXPECT_EQ(ppavo->pending_oid.oid, OID_PNP_SET_POWER);
    EXPECT_EQ(pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(device.oid(id).completed);
    EXPECT_EQ(device.oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    EXPECT_EQ(pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_SUCCESS), CORA_STATUS_EMPTY);
    // An unknown request type is refused and nothing is recorded.
    NDIS_OID_REQUEST request{};
    request.RequestType = static_cast<NDIS_REQUEST_TYPE>(99);
    EXPECT_EQ(pavo_ndis::oid_request_handler(ppavo, &request), NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    device.halt();
    expect_no_violations();
}

// The direct path never uses the pending record: queries and methods are not served, and a set only for OIDs whose
// handlers answer at once (a set that would pend is refused).
TEST_F(MiniportHandlersTest, DirectRequestsNeverTouchThePendingRecord) {
    host::Adapter& device = running();
    EXPECT_EQ(device.direct_query(0x00010101, 1024).status, NDIS_STATUS_NOT_SUPPORTED);
    const ULONG threshold = 1000;
    std::vector<UCHAR> value(4);
    std::memcpy(value.data(), &threshold, 4);
    EXPECT_EQ(device.direct_set(0x0D01031F, value).status, NDIS_STATUS_SUCCESS);  // OID_DOT11_RTS_THRESHOLD
    const host::OidResult read = device.query(0x0D01031F, 4);
    ASSERT_EQ(read.status, NDIS_STATUS_SUCCESS);
    ULONG stored = 0;
    std::memcpy(&stored, read.data.data(), 4);
    EXPECT_EQ(stored, 1000u);
    const host::OidResult power = device.direct_set(OID_PNP_SET_POWER, {4, 0, 0, 0});  // would pend: refused
    EXPECT_EQ(power.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    device.halt();
    expect_no_violations();
}

// The end of a reset completes the pending reset request with the chain's status, once. A station roaming (its
// access point gone) makes the reset's disconnect wait: the roam's next step cancels it and reports the end.
TEST_F(MiniportHandlersTest, TheEndOfAResetCompletesAPendingResetRequest) {
    host::Adapter& device = connected();
    wlan_fw::FirmwareSim& firmware = *device_of().firmware();
    firmware.state().radio.networks.at(0).on_air = false;
    ASSERT_TRUE(firmware.network_leave(0, 3));
    ASSERT_TRUE(machine.run_until([] { return station_connect::station_state() == PAVO_CONNECT_STATE_ROAMING; }));
    host::OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = OID_DOT11_RESET_REQUEST;
    args.input = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // MAC reset, default MIB
    args.output_length = 12;
    const std::uint64_t id = device.issue(args);
    ASSERT_TRUE(machine.run_until([&] { return device.oid(id).completed; }));
    EXPECT_TRUE(device.oid(id).pended);
    EXPECT_EQ(device.oid(id).status, NDIS_STATUS_SUCCESS);
    machine.advance(50'000'000);
    EXPECT_EQ(station_connect::station_state(), PAVO_CONNECT_STATE_DISCONNECTED);
    device.halt();
    expect_no_violations();
}

TEST_F(MiniportHandlersTest, SurpriseRemovalResetsTheStationAndRefusesWhatFollows) {
    host::Adapter& device = connected();
    device.pnp_event(NdisDevicePnPEventPowerProfileChanged);
    EXPECT_EQ(ppavo->surprise_removed, 0);
    device.pnp_event(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(ppavo->surprise_removed, 1);
    // The station was torn down and its disassociation indicated once.
    EXPECT_EQ(station_connect::station_state(), PAVO_CONNECT_STATE_DISCONNECTED);
    EXPECT_EQ(status_reader::of_code(device, 0x40030008).size(), 1u);
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
    const auto ids = device.send({data_frame(0x0800)});
    EXPECT_EQ(device.send_record(ids[0])->status, NDIS_STATUS_CLOSING);
    EXPECT_EQ(device.query(0x00010102, 4).status, NDIS_STATUS_FAILURE);  // OID_GEN_HARDWARE_STATUS
    device.shutdown(NdisShutdownPowerOff);
    device.halt();
    expect_no_violations();
}

struct IdleCase {
    const char* name;
    bool force;
    bool secondary_connected;  // the micro-AP port holds a started BSS
    bool hub_refuses;          // the hub answers the idle request at once with a failure
    NDIS_STATUS expected;
};

const IdleCase kIdleCases[] = {
    {"secondary_port_connected", false, true, false, NDIS_STATUS_BUSY},
    {"forced_while_connected", true, true, false, NDIS_STATUS_PENDING},
    {"forced_hub_refuses", true, false, true, NDIS_STATUS_BUSY},
};

class IdleNotificationTest : public MiniportHandlersTest, public ::testing::WithParamInterface<IdleCase> {};

// A vetoed or refused request leaves nothing pending and tells NDIS nothing more; a pending one is confirmed in D2
// when the hub suspends, and completes once when NDIS cancels it.
TEST_P(IdleNotificationTest, VetoesOrSubmitsAsTheRulesSay) {
    const IdleCase& c = GetParam();
    host::Adapter& device = running();
    host::UsbBus& bus = *buses.back();
    if (c.secondary_connected) {
        ppavo->priv[1]->ndis_port = 3;
        adapter_test::ap_state_of(ppavo) = 2;
    }
    if (c.hub_refuses) bus.set_idle_answer(host::UsbBus::IdleAnswer::complete_at_once, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.idle_notification(c.force), c.expected);
    EXPECT_EQ(bus.idle_request_pending(), c.expected == NDIS_STATUS_PENDING);
    EXPECT_EQ(ppavo->power_transition, 0u);
    if (c.expected == NDIS_STATUS_PENDING) {
        ASSERT_TRUE(bus.suspend());
        EXPECT_EQ(device.idle_confirmations(), (std::vector<NDIS_DEVICE_POWER_STATE>{NdisDeviceStateD2}));
        EXPECT_TRUE(pavo_ndis_is_ss_in_progress(ppavo));
        device.cancel_idle_notification();
        machine.run_until([&] { return !bus.idle_request_pending(); });
        ppavo->power_transition = 0;
    }
    EXPECT_FALSE(bus.idle_request_pending());
    adapter_test::ap_state_of(ppavo) = 0;
    ppavo->priv[1]->ndis_port = 0;
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Handlers, IdleNotificationTest, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace miniport_handlers_test
