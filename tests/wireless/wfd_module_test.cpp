// The Wi-Fi Direct module over the driver and the simulated adapter: its start-up elements, ports and role states,
// addresses, received and sent action frames with their indications, discovery and the invitation memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_ndis.h"
#include "platform/dot11_wfd.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace wfd_module_test {

using adapter_test::AdapterTest;
using Bytes = std::vector<UCHAR>;

class WfdModuleTest : public AdapterTest {
protected:
    WfdModuleTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
    }
    ~WfdModuleTest() override { device.halt(); }

    wlan_fw::FirmwareSim& fw() { return *device_of().firmware(); }
    const wlan_fw::InterfaceState* fw_iface(std::uint8_t type, std::uint8_t num) {
        for (const auto& i : fw().state().interfaces)
            if (i.bss_type == type && i.bss_num == num) return &i;
        return nullptr;
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
};

// A management-frame event as the core raises it: 2 bytes, the four-address header, then the body from 32.
struct MgmtEvent {
    std::vector<UCHAR> storage;
    cora_event* event() { return reinterpret_cast<cora_event*>(storage.data()); }
    MgmtEvent(ULONG id, ULONG bss_index, const Bytes& body) : storage(offsetof(cora_event, body) + body.size() + 4, 0) {
        event()->bss_index = bss_index;
        event()->event_id = id;
        event()->event_len = static_cast<ULONG>(body.size());
        if (!body.empty()) std::memcpy(storage.data() + offsetof(cora_event, body), body.data(), body.size());
    }
};

const Bytes kPeer = {0x02, 0x77, 0x66, 0x55, 0x44, 0x33};
const Bytes kPeerBssid = {0x02, 0x77, 0x66, 0x55, 0x44, 0x34};

// A received P2P public action frame body of this subtype with the given elements.
Bytes action_frame(UCHAR subtype, UCHAR token, const Bytes& ies) {
    Bytes b(32, 0);
    b[2] = 0xD0;
    std::copy(kPeer.begin(), kPeer.end(), b.begin() + 12);
    std::copy(kPeerBssid.begin(), kPeerBssid.end(), b.begin() + 18);
    const Bytes head = {4, 9, 0x50, 0x6F, 0x9A, 0x09, subtype, token};
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), ies.begin(), ies.end());
    return b;
}

TEST_F(WfdModuleTest, StartPutsTheP2pElementOnEachWfdInterfaceAndSetsDeviceMode) {
    // Current address 02-1E-5A-10-00-01; the device address flips bit 0 of byte 5.
    const Bytes mac = {0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01};
    ASSERT_EQ(Bytes(ppavo->current_mac, ppavo->current_mac + 6), mac);
    const Bytes expected = {
        0xdd, 0xae, 0x50, 0x6f, 0x9a, 0x09,
        0x02, 0x02, 0x00, 0x24, 0x04,                                      // concurrent op, invitation; group limit
        0x03, 0x06, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01,              // device ID
        0x04, 0x01, 0x00, 0x05,                                            // GO intent 2, tie-breaker
        0x05, 0x02, 0x00, 0x96, 0x64,                                      // configuration time-outs 150, 100
        0x06, 0x05, 0x00, 'U', 'S', ' ', 81, 11,                           // listen channel
        0x07, 0x06, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01,              // group BSSID
        0x08, 0x04, 0x00, 0xe8, 0x03, 0xdc, 0x05,                          // extended listen 1000, 1500 ms
        0x09, 0x06, 0x00, 0, 0, 0, 0, 0, 0,                                // intended interface address
        0x0a, 0x01, 0x00, 0x00,                                            // manageability
        0x0b, 0x1d, 0x00, 'U', 'S', ' ', 81, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
        115, 4, 36, 40, 44, 48, 125, 5, 149, 153, 157, 161, 165,           // 52 to 144 are not taken
        0x0d, 0x1e, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x00, 0x01, 0x00,  // device info: address, methods
        0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01, 0x00,              // primary type, no secondary
        0x10, 0x11, 0x00, 0x09, 'M', 'y', '-', 'W', 'F', 'D', '-', 'P', 'C',
        0x0f, 0x12, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01, 'D', 'i', 'r', 'e', 'c', 't', '-', '1', '1', 'W', 'F', 'D',
        0x10, 0x0d, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01, 0x01, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01,
        0x11, 0x05, 0x00, 'U', 'S', ' ', 81, 11,                           // operating channel
    };
    for (std::uint8_t num = 0; num < 3; ++num) {
        SCOPED_TRACE(static_cast<int>(num));
        const auto* iface = fw_iface(2, num);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->wfd_mode, 1);
        ASSERT_EQ(iface->custom_ies.size(), 1u);
        EXPECT_EQ(iface->custom_ies.begin()->second.mask, 0xFFFF);
        EXPECT_EQ(iface->custom_ies.begin()->second.ie, expected);
    }
    EXPECT_EQ(fw().state().wfd.modes_set, (std::vector<std::uint16_t>{1, 1, 1}));
    EXPECT_TRUE(fw().protocol_errors().empty());
}

TEST_F(WfdModuleTest, AddressesFollowTheCurrentAddress) {
    const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(ppavo->current_mac, mac, 6);
    struct Case {
        ULONG bss_index;
        Bytes address;
    };
    for (const Case& c : {Case{2, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54}}, Case{3, {0x02, 0x11, 0x22, 0x33, 0x45, 0x54}},
                          Case{4, {0x02, 0x11, 0x22, 0x33, 0x46, 0x54}}}) {
        UCHAR out[6] = {};
        ASSERT_EQ(pavo_wfd_get_interface_address(pavo_get_priv_by_bss_index(ppavo, c.bss_index), out),
                  CORA_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(out, out + 6), c.address) << c.bss_index;
    }
    UCHAR out[6] = {};
    EXPECT_EQ(pavo_wfd_get_interface_address(pavo_get_priv(ppavo, 0), out), CORA_STATUS_PERM);
    EXPECT_EQ(pavo_wfd_get_device_address(ppavo, out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x54}));
    UCHAR list[3 * 6] = {};
    std::memset(list, 0xEE, sizeof list);
    EXPECT_EQ(pavo_wfd_get_interface_address_list(ppavo, 2, list), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(list, list + 12),
              (Bytes{0x02, 0x11, 0x22, 0x33, 0x45, 0x54, 0x02, 0x11, 0x22, 0x33, 0x46, 0x54}));
    EXPECT_EQ(list[12], 0xEE);  // two asked, two written
}

TEST_F(WfdModuleTest, PortTableAndRoleStates) {
    pavo_priv* go = pavo_get_priv_by_bss_index(ppavo, 3);
    pavo_priv* client = pavo_get_priv_by_bss_index(ppavo, 4);
    go->ndis_port = 5;
    go->operation_mode = OPERATION_MODE_WFD_GROUP_OWNER;
    client->ndis_port = 6;
    client->operation_mode = OPERATION_MODE_WFD_CLIENT;
    ULONG state = 99;
    // Not in the table yet: get is an invalid state, set finds no connection.
    EXPECT_EQ(pavo_wfd_get_go_state(ppavo, 5, &state), CORA_STATUS_INVALID_STATE);
    EXPECT_EQ(pavo_wfd_set_go_state(ppavo, 5, 7), CORA_STATUS_NO_CONNECTION);
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 5), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 6), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 7), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_wfd_add_port(ppavo, 8), CORA_STATUS_FAILURE);  // three entries at most
    EXPECT_EQ(pavo_wfd_set_go_state(ppavo, 5, 7), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(pavo_wfd_is_go_active(ppavo, 5));
    // The client accessors refuse a group-owner port and the other way round.
    EXPECT_EQ(pavo_wfd_get_client_state(ppavo, 5, &state), CORA_STATUS_PERM);
    EXPECT_EQ(pavo_wfd_get_go_state(ppavo, 6, &state), CORA_STATUS_PERM);
    EXPECT_EQ(pavo_wfd_set_client_state(ppavo, 6, 4), CORA_STATUS_SUCCESS);
    EXPECT_FALSE(pavo_wfd_is_client_connected(ppavo, 6));
    EXPECT_EQ(pavo_wfd_set_client_state(ppavo, 6, 5), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(pavo_wfd_is_client_connected(ppavo, 6));
    EXPECT_EQ(pavo_wfd_get_go_state(ppavo, 9, &state), CORA_STATUS_FAILURE);  // no interface holds port 9
    // A removed port keeps its state in the freed entry; the next add zeroes it.
    ASSERT_EQ(pavo_wfd_remove_port(ppavo, 5), CORA_STATUS_SUCCESS);
    EXPECT_FALSE(pavo_wfd_is_go_active(ppavo, 5));
    PVOID pcontext = nullptr;
    ASSERT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext), CORA_STATUS_SUCCESS);
    const auto* wfd = static_cast<pavo_wfd_context*>(pcontext);
    EXPECT_EQ(wfd->port_table[0].ndis_port, 0u);
    EXPECT_EQ(wfd->port_table[0].role_state, 7u);
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(wfd->port_table[0].role_state, 0u);
    EXPECT_EQ(pavo_wfd_remove_port(ppavo, 42), CORA_STATUS_SUCCESS);
    go->ndis_port = 0;
    client->ndis_port = 0;
}

TEST(WfdOperatingClass, ChannelsToClasses) {
    struct Case {
        UCHAR band;
        UCHAR channel;
        UCHAR op_class;
    };
    const Case cases[] = {{1, 1, 81}, {1, 13, 81}, {1, 14, 82}, {1, 15, 0}, {1, 0, 0},   {4, 8, 112}, {4, 34, 112},
                          {4, 35, 0}, {4, 36, 115}, {4, 48, 115}, {4, 52, 0}, {4, 100, 0}, {4, 149, 125},
                          {4, 165, 125}, {4, 169, 125}, {4, 170, 0}, {5, 36, 115}, {3, 36, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(pavo_wfd_get_operating_class(c.band, c.channel), c.op_class)
            << int(c.band) << "/" << int(c.channel);
    }
}

TEST_F(WfdModuleTest, ActionFramesAreCheckedBeforeTheyAreRead) {
    UCHAR transmitter[6];
    UCHAR bssid[6];
    UCHAR subtype = 0;
    UCHAR token = 0;
    const UCHAR* pies = nullptr;
    ULONG ie_length = 0;
    const auto check = [&](const Bytes& body) {
        MgmtEvent e(CORA_EVENT_ID_WFD_RX_RECEIVED, 2, body);
        return pavo_wfd_validate_action_frame(e.event(), transmitter, bssid, &subtype, &token, &pies, &ie_length);
    };
    // Exactly 40 bytes: valid, no elements.
    ASSERT_TRUE(check(action_frame(1, 0x42, {})));
    EXPECT_EQ(Bytes(transmitter, transmitter + 6), kPeer);
    EXPECT_EQ(Bytes(bssid, bssid + 6), kPeerBssid);
    EXPECT_EQ(subtype, 1);
    EXPECT_EQ(token, 0x42);
    EXPECT_EQ(ie_length, 0u);
    struct Bad {
        const char* name;
        Bytes body;
        const char* line;
    };
    Bytes not_action = action_frame(1, 1, {});
    not_action[2] = 0x40;
    Bytes category = action_frame(1, 1, {});
    category[32] = 3;
    Bytes action = action_frame(1, 1, {});
    action[33] = 8;
    Bytes short_body = action_frame(1, 1, {});
    short_body.pop_back();
    Bytes oui_type = action_frame(1, 1, {});
    oui_type[37] = 0x0A;
    const Bad bad[] = {
        {"31 bytes", Bytes(31, 0), "The event buffer size is lesser than length of 802.11 header"},
        {"39 bytes", short_body, "invalid action frmae length"},
        {"a probe request", not_action, "Frame SubType is not action"},
        {"category 3", category, "Action Category not valid"},
        {"action 8", action, "Action Field not valid"},
        {"OUI type 10", oui_type, "Invalid OUI & OUI Type field"},
    };
    start_tracing(0xFFFFFFFF);
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        (void)wireless_test::take_trace_lines();
        EXPECT_FALSE(check(b.body));
        EXPECT_TRUE(wireless_test::any_line_contains(wireless_test::take_trace_lines(), b.line));
    }
}

// The Wi-Fi Direct device interface with a port, so its indications carry one.
class WfdDeviceTest : public WfdModuleTest {
protected:
    WfdDeviceTest() {
        device_priv = pavo_get_priv(ppavo, 2);
        device_priv->ndis_port = 3;
        device_priv->operation_mode = OPERATION_MODE_WFD_DEVICE;
        (void)wireless_test::take_trace_lines();
    }
    ~WfdDeviceTest() override { device_priv->ndis_port = 0; }
    pavo_wfd_context* context() {
        PVOID pcontext = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext), CORA_STATUS_SUCCESS);
        return static_cast<pavo_wfd_context*>(pcontext);
    }
    std::vector<host::StatusRecord> of(NDIS_STATUS code) { return status_reader::of_code(device, code); }
    pavo_priv* device_priv = nullptr;
};

TEST_F(WfdDeviceTest, TransmitStatusesBecomeSendCompletesWithTheirElementsBounded) {
    context()->dialog_token = 0x21;
    struct Case {
        const char* name;
        USHORT subtype;
        USHORT status;
        USHORT length_field;
        ULONG body_length;
        NDIS_STATUS code;
        ULONG size;               // of the structure; the elements follow
        ULONG ie_offset_at;       // where uIEsOffset sits
        ULONG ies_expected;
        ULONG status_at;
        NDIS_STATUS status_value;
    };
    const Case cases[] = {
        {"request sent, with elements", 18, 0, 20, 20, 0x40030014, 24, 16, 8, 12, 0},
        {"request failed", 18, 1, 12, 12, 0x40030014, 24, 16, 0, 12, static_cast<NDIS_STATUS>(0xC0000001)},
        {"length field 13 carries one byte", 9, 0, 13, 20, 0x40030016, 24, 16, 1, 12, 0},
        {"length field past the body is cut to it", 10, 0, 0x0400, 20, 0x40030018, 24, 16, 8, 12, 0},
        {"invitation request: the peer twice", 19, 0, 12, 12, 0x4003001A, 32, 24, 0, 20, 0},
        {"invitation response", 20, 0, 12, 12, 0x4003001C, 24, 16, 0, 12, 0},
        {"provision discovery request", 21, 0, 12, 12, 0x4003001E, 32, 24, 0, 20, 0},
        {"provision discovery response", 22, 0, 12, 12, 0x40030020, 24, 16, 0, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body(c.body_length, 0xE1);
        body[0] = static_cast<UCHAR>(c.length_field);
        body[1] = static_cast<UCHAR>(c.length_field >> 8);
        body[2] = static_cast<UCHAR>(c.subtype);
        body[3] = 0;
        body[4] = static_cast<UCHAR>(c.status);
        body[5] = 0;
        std::copy(kPeer.begin(), kPeer.end(), body.begin() + 6);
        const std::size_t before = of(c.code).size();
        MgmtEvent e(CORA_EVENT_ID_WFD_TX_SENT, 2, body);
        EXPECT_EQ(pavo_wfd_event(ppavo, e.event()), CORA_STATUS_SUCCESS);
        const auto records = of(c.code);
        ASSERT_EQ(records.size(), before + 1);
        const Bytes& b = records.back().buffer;
        EXPECT_EQ(records.back().port, 3u);
        ASSERT_EQ(b.size(), c.size + c.ies_expected);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x80, 1, static_cast<UCHAR>(c.size), 0}));
        EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 10), kPeer);
        if (c.size == 32) {
            EXPECT_EQ(Bytes(b.begin() + 10, b.begin() + 16), kPeer);
        }
        EXPECT_EQ(b[c.size == 32 ? 16 : 10], 0x21);  // the dialog token of the last frame sent
        EXPECT_EQ(status_reader::le32(b, c.status_at), static_cast<std::uint32_t>(c.status_value));
        EXPECT_EQ(status_reader::le32(b, c.ie_offset_at), c.ies_expected != 0 ? c.size : 0u);
        EXPECT_EQ(status_reader::le32(b, c.ie_offset_at + 4), c.ies_expected);
        if (c.ies_expected != 0) {
            EXPECT_EQ(b.back(), 0xE1);
        }
    }
    // A status too short for its fixed fields indicates nothing.
    const std::size_t before = device.status_indications().size();
    MgmtEvent short_status(CORA_EVENT_ID_WFD_TX_SENT, 2, Bytes(11, 0));
    EXPECT_EQ(pavo_wfd_event(ppavo, short_status.event()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(device.status_indications().size(), before);
}

TEST_F(WfdDeviceTest, ReceivedFramesAreIndicatedByTheirSubtype) {
    const Bytes ies = {0xdd, 0x06, 0x50, 0x6F, 0x9A, 0x09, 0x12, 0x34};
    struct Case {
        UCHAR subtype;
        NDIS_STATUS code;
        ULONG size;
        bool bssid;
        ULONG ie_offset_at;
    };
    // The records that carry a context pointer take the host's layout; the fields in front of it do not move.
    constexpr ULONG kRequestSize = sizeof(DOT11_RECEIVED_GO_NEGOTIATION_REQUEST_PARAMETERS);
    constexpr ULONG kRequestIes = offsetof(DOT11_RECEIVED_GO_NEGOTIATION_REQUEST_PARAMETERS, uIEsOffset);
    constexpr ULONG kInviteSize = sizeof(DOT11_RECEIVED_INVITATION_REQUEST_PARAMETERS);
    constexpr ULONG kInviteIes = offsetof(DOT11_RECEIVED_INVITATION_REQUEST_PARAMETERS, uIEsOffset);
    const Case cases[] = {{0, 0x40030015, kRequestSize, false, kRequestIes},
                          {1, 0x40030017, kRequestSize, false, kRequestIes},
                          {2, 0x40030019, 20, false, 12},
                          {3, 0x4003001B, kInviteSize, true, kInviteIes},
                          {4, 0x4003001D, 28, true, 20},
                          {7, 0x4003001F, kInviteSize, true, kInviteIes},
                          {8, 0x40030021, 28, true, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.subtype));
        MgmtEvent e(CORA_EVENT_ID_WFD_RX_RECEIVED, 2, action_frame(c.subtype, 0x5A, ies));
        EXPECT_EQ(pavo_wfd_event(ppavo, e.event()), CORA_STATUS_SUCCESS);
        const auto records = of(c.code);
        ASSERT_EQ(records.size(), 1u);
        const Bytes& b = records.back().buffer;
        ASSERT_EQ(b.size(), c.size + ies.size());
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x80, 1, static_cast<UCHAR>(c.size), 0}));
        EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 10), kPeer);
        if (c.bssid) {
            EXPECT_EQ(Bytes(b.begin() + 10, b.begin() + 16), kPeerBssid);
        }
        EXPECT_EQ(b[c.bssid ? 16 : 10], 0x5A);
        EXPECT_EQ(status_reader::le32(b, c.ie_offset_at), c.size);
        EXPECT_EQ(status_reader::le32(b, c.ie_offset_at + 4), ies.size());
        EXPECT_EQ(Bytes(b.end() - static_cast<long>(ies.size()), b.end()), ies);
    }
    // Subtypes 5 and 6 and a frame that is not a P2P public action frame are dropped.
    const std::size_t before = device.status_indications().size();
    MgmtEvent odd(CORA_EVENT_ID_WFD_RX_RECEIVED, 2, action_frame(5, 1, {}));
    pavo_wfd_event(ppavo, odd.event());
    Bytes not_p2p = action_frame(0, 1, {});
    not_p2p[34] = 0x00;
    MgmtEvent other(CORA_EVENT_ID_WFD_RX_RECEIVED, 2, not_p2p);
    pavo_wfd_event(ppavo, other.event());
    EXPECT_EQ(device.status_indications().size(), before);
}

// An invitation request's P2P element: device info (address), group BSSID and operating channel.
Bytes invitation_element(UCHAR channel) {
    return {0xdd, 4 + 3 + 17 + 3 + 6 + 3 + 5, 0x50, 0x6F, 0x9A, 0x09,
            0x0d, 17, 0x00, 0x02, 0x77, 0x66, 0x55, 0x44, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0x07, 0x06, 0x00, 0x02, 0x77, 0x66, 0x55, 0x44, 0x34,
            0x11, 0x05, 0x00, 'U', 'S', 0x04, 115, channel};
}

TEST_F(WfdDeviceTest, TheInvitationMemoryKeepsTheGroupChannelUntilItIsAskedOnce) {
    UCHAR channel = 0;
    // A received invitation request fills the memory (after an unrelated element).
    Bytes ies = {0x30, 0x02, 0x01, 0x00};
    const Bytes element = invitation_element(36);
    ies.insert(ies.end(), element.begin(), element.end());
    MgmtEvent e(CORA_EVENT_ID_WFD_RX_RECEIVED, 2, action_frame(3, 9, ies));
    EXPECT_EQ(pavo_wfd_event(ppavo, e.event()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(of(0x4003001B).size(), 1u);
    EXPECT_EQ(Bytes(context()->invite_group_bssid, context()->invite_group_bssid + 6), kPeerBssid);
    // An invitation without a P2P element, or one whose elements run past the frame, leaves it as it was.
    EXPECT_EQ(pavo_wfd_save_invitation_params(ppavo, Bytes{0x30, 0x04, 1, 0, 0, 0}.data(), 6), CORA_STATUS_FAILURE);
    Bytes cut = invitation_element(11);
    cut[1] = 0xF0;  // claims more than the frame carries
    EXPECT_EQ(pavo_wfd_save_invitation_params(ppavo, cut.data(), static_cast<ULONG>(cut.size())), CORA_STATUS_FAILURE);
    Bytes short_vendor = {0xdd, 0x02, 0x50, 0x6F, 0x30, 0x00};  // a vendor element too short for an OUI
    EXPECT_EQ(pavo_wfd_save_invitation_params(ppavo, short_vendor.data(), 6), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_wfd_save_invitation_params(ppavo, short_vendor.data(), 0), CORA_STATUS_FAILURE);
    // Another device's query finds nothing and still clears the memory.
    const Bytes other = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(pavo_wfd_get_go_op_channel_for_device(ppavo, kPeer.data(), &channel), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 36);
    channel = 0;
    EXPECT_EQ(pavo_wfd_get_go_op_channel_for_device(ppavo, kPeer.data(), &channel), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 0);
    EXPECT_EQ(pavo_wfd_save_invitation_params(ppavo, element.data(), static_cast<ULONG>(element.size())),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_wfd_get_go_op_channel_for_device(ppavo, other.data(), &channel), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 0);
    EXPECT_EQ(pavo_wfd_get_go_op_channel_for_device(ppavo, kPeer.data(), &channel), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 0);
}

TEST_F(WfdDeviceTest, EveryDiscoveryEndLeavesAStationScanAcceptedAgain) {
    // A scan discovery arms the timer; its time-out indicates discover complete with the device list.
    ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_SCAN, 2000, 1, 0, 0, nullptr, 0, nullptr),
              CORA_STATUS_PENDING);
    EXPECT_TRUE(pavo_wfd_is_discover_pending(ppavo));
    EXPECT_EQ(context()->discover_timeout_ms, 2000u);
    machine.advance(1'990'000'000);
    EXPECT_TRUE(pavo_wfd_is_discover_pending(ppavo));
    EXPECT_TRUE(of(0x40030013).empty());
    machine.advance(20'000'000);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    auto complete = of(0x40030013);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete.back().port, 3u);
    EXPECT_EQ(Bytes(complete.back().buffer.begin(), complete.back().buffer.begin() + 8),
              (Bytes{0x80, 1, 24, 0, 0, 0, 0, 0}));

    // Time-outs of 0 and beyond 6000 ms become 6000; 5999 stays.
    for (const auto& [given, used] : {std::pair<ULONG, ULONG>{0, 6000}, {6001, 6000}, {5999, 5999}}) {
        machine.advance(500'000'000);  // the firmware's scan of the last round is over
        ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_SOCIAL, given, 1, 0, 0, nullptr, 0, nullptr),
                  CORA_STATUS_PENDING);
        EXPECT_EQ(context()->discover_timeout_ms, used) << given;
        // Cancel ends it at once.
        EXPECT_EQ(pavo_wfd_cancel_discover(device_priv), CORA_STATUS_SUCCESS);
        EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    }
    EXPECT_EQ(of(0x40030013).size(), 4u);
    // Cancel without a discovery: the timer was not running, nothing is indicated.
    EXPECT_EQ(pavo_wfd_cancel_discover(device_priv), CORA_STATUS_INVALID_STATE);
    EXPECT_EQ(of(0x40030013).size(), 4u);
    EXPECT_EQ(pavo_wfd_discover(device_priv, 9, 100, 1, 0, 0, nullptr, 0, nullptr), CORA_STATUS_INVAL);

    // A find phase whose background scan the firmware refuses leaves no pending discovery behind.
    machine.advance(100'000'000);
    wlan_fw::CommandFault refuse;
    refuse.code = 0x006b;
    refuse.kind = wlan_fw::FaultKind::error_result;
    fw().add_fault(refuse);
    ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_FIND, 500, 1, 0, 0, nullptr, 0, nullptr),
              CORA_STATUS_PENDING);
    EXPECT_TRUE(pavo_wfd_is_discover_pending(ppavo));
    machine.advance(100'000'000);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));

    // A find phase that runs: background scan, then find mode 4; its time-out stops it with mode 5.
    fw().clear_faults();
    ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_FIND, 500, 1, 0, 0, nullptr, 0, nullptr),
              CORA_STATUS_PENDING);
    machine.advance(100'000'000);
    EXPECT_TRUE(pavo_wfd_is_discover_pending(ppavo));
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 4);
    machine.advance(600'000'000);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 5);
    EXPECT_EQ(of(0x40030013).size(), 5u);
    // Find-phase elements beyond the record's room are refused.
    const Bytes long_ies(257, 0xdd);
    EXPECT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_FIND, 500, 1, 0, 0, nullptr, 257, long_ies.data()),
              CORA_STATUS_INVALID_LENGTH);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
}

TEST_F(WfdDeviceTest, ScanDiscoveriesLookForTheirGroupAndEndInTheListenModeTheMibHolds) {
    // Listening, the scan turns listen off first (14) and its time-out returns to listen, auto (13) or high (29)
    // availability, before discover complete; not listening, the time-out indicates at once.
    struct Case {
        const char* name;
        ULONG listen_mode;
        std::vector<std::uint16_t> modes;
    };
    const Case cases[] = {{"not listening", 0, {}}, {"auto availability", 1, {14, 13}}, {"high availability", 2, {14, 29}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MIB::set_dot11_wfd_listen_mode(ppavo, c.listen_mode, 3), CORA_STATUS_SUCCESS);
        machine.advance(500'000'000);  // the last round's scan is over
        const size_t modes_before = fw().state().wfd.modes_set.size();
        const size_t completes = of(0x40030013).size();
        ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_SCAN, 200, 1, 0, 0, nullptr, 0, nullptr),
                  CORA_STATUS_PENDING);
        machine.advance(300'000'000);
        const auto& set = fw().state().wfd.modes_set;
        EXPECT_EQ(std::vector<std::uint16_t>(set.begin() + static_cast<long>(modes_before), set.end()), c.modes);
        EXPECT_EQ(of(0x40030013).size(), completes + 1);
        EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    }

    // A combined scan with a group-owner filter looks for that group; with a device filter for any "DIRECT-".
    struct Filter {
        UCHAR type;
        const char* scanned;
    };
    for (const Filter& f : {Filter{2, "DIRECT-xy"}, Filter{1, "DIRECT-"}}) {
        SCOPED_TRACE(f.scanned);
        machine.advance(500'000'000);
        pavo_wfd_device_filter filter{};
        filter.type = f.type;
        filter.ssid_length = 9;
        std::memcpy(filter.ssid, "DIRECT-xy", 9);
        const size_t scans = fw().state().radio.scans.size();
        ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_COMBO, 200, 1, 0, 1, &filter, 0, nullptr),
                  CORA_STATUS_PENDING);
        machine.advance(300'000'000);
        ASSERT_GT(fw().state().radio.scans.size(), scans);
        // Passive channels probe for nothing; every active slice names the one SSID.
        std::set<std::string> named;
        for (size_t i = scans; i < fw().state().radio.scans.size(); ++i)
            for (const auto& ssid : fw().state().radio.scans[i].ask.ssids) named.insert(ssid.ssid);
        EXPECT_EQ(named, std::set<std::string>{f.scanned});
    }

    // A filter match ends a pending discovery at once; with none pending it changes nothing.
    machine.advance(500'000'000);
    ASSERT_EQ(pavo_wfd_discover(device_priv, PAVO_WFD_DISCOVER_SCAN, 5000, 1, 0, 0, nullptr, 0, nullptr),
              CORA_STATUS_PENDING);
    const size_t completes = of(0x40030013).size();
    MgmtEvent matched(CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY, 2, {});
    EXPECT_EQ(pavo_wfd_event(ppavo, matched.event()), CORA_STATUS_SUCCESS);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    machine.advance(50'000'000);  // still listening (high availability): complete once mode 29 is set
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 29);
    EXPECT_EQ(of(0x40030013).size(), completes + 1);
    EXPECT_EQ(pavo_wfd_event(ppavo, matched.event()), CORA_STATUS_SUCCESS);
    machine.advance(6'000'000'000);
    EXPECT_EQ(of(0x40030013).size(), completes + 1);
}

TEST_F(WfdDeviceTest, StartedAndJoinedGroupsIndicateTheirOperatingChannel) {
    pavo_priv* go = pavo_get_priv_by_bss_index(ppavo, 3);
    pavo_priv* client = pavo_get_priv_by_bss_index(ppavo, 4);
    ASSERT_NE(go, nullptr);
    ASSERT_NE(client, nullptr);
    go->ndis_port = 4;
    go->operation_mode = OPERATION_MODE_WFD_GROUP_OWNER;
    client->ndis_port = 5;
    client->operation_mode = OPERATION_MODE_WFD_CLIENT;
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 4), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 5), CORA_STATUS_SUCCESS);

    // The group owner's BSS started on channel 36 (5 GHz): the MIB's channel and the operating channel, class 115.
    MgmtEvent started(CORA_EVENT_ID_UAP_FW_BSS_START, go->bss_index, {36, 4, 'U', 'S', 0x04});
    EXPECT_EQ(pavo_wfd_event(ppavo, started.event()), CORA_STATUS_SUCCESS);
    ULONG channel = 0;
    EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &channel, 4), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 36u);
    auto indicated = of(0x40030022);
    ASSERT_EQ(indicated.size(), 1u);
    EXPECT_EQ(indicated[0].port, 4u);
    EXPECT_EQ(indicated[0].buffer, (Bytes{'U', 'S', 0x04, 115, 36}));
    // Cut short of its country string it changes nothing.
    MgmtEvent cut(CORA_EVENT_ID_UAP_FW_BSS_START, go->bss_index, {6, 1, 'U', 'S'});
    EXPECT_EQ(pavo_wfd_event(ppavo, cut.event()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &channel, 4), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 36u);
    EXPECT_EQ(of(0x40030022).size(), 1u);

    // The client's connection manager connected and disconnected the port: its client state follows.
    pavo_adapter_event connected{};
    connected.type = PAVO_ADAPTER_EVENT_CONNECT;
    connected.ndis_port = 5;
    pavo_wfd_on_notification(ppavo, &connected);
    EXPECT_TRUE(pavo_wfd_is_client_connected(ppavo, 5));
    indicated = of(0x40030022);
    ASSERT_EQ(indicated.size(), 2u);
    EXPECT_EQ(indicated[1].port, 5u);
    pavo_adapter_event disconnected{};
    disconnected.type = PAVO_ADAPTER_EVENT_DISCONNECT;
    disconnected.ndis_port = 5;
    pavo_wfd_on_notification(ppavo, &disconnected);
    EXPECT_FALSE(pavo_wfd_is_client_connected(ppavo, 5));
    // A station port's notifications are not the module's.
    connected.ndis_port = 0;
    pavo_wfd_on_notification(ppavo, &connected);
    EXPECT_EQ(of(0x40030022).size(), 2u);

    pavo_wfd_remove_port(ppavo, 4);
    pavo_wfd_remove_port(ppavo, 5);
    go->ndis_port = 0;
    client->ndis_port = 0;
}

// The adapter's module stop hands each Wi-Fi Direct interface that holds a port to the port stop, once: the device
// port goes back to device mode (WFD mode 1) and a running group owner resets its BSS.
TEST_F(WfdDeviceTest, StopAllStopsEachWfdInterfaceThatHoldsAPort) {
    // The (code, interface) of every command sent since the last look.
    const auto sent = [this] {
        std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
        for (const auto& c : fw().commands()) out.emplace_back(c.code, wlan_fw::sequence_bss_num(c.sequence));
        fw().clear_commands();
        return out;
    };
    pavo_priv* go = pavo_get_priv_by_bss_index(ppavo, 4);
    ASSERT_NE(go, nullptr);
    fw().clear_commands();
    EXPECT_EQ(pavo_wfd_stop_all_go(ppavo), CORA_STATUS_SUCCESS);
    machine.advance(20'000'000);
    // The device port alone (the role interfaces hold none): mode 1 on interface 0.
    using Sent = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
    EXPECT_EQ(sent(), (Sent{{0x00eb, 0}}));
    go->ndis_port = 5;
    go->operation_mode = OPERATION_MODE_WFD_GROUP_OWNER;
    ASSERT_EQ(pavo_wfd_add_port(ppavo, 5), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_set_go_state(ppavo, 5, 7), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_wfd_stop_all_go(ppavo), CORA_STATUS_SUCCESS);
    // The group owner's stop ran and the core refused its BSS reset at once (the interface never took the
    // access-point role): a BSS that was not reset still runs, so the group owner stays running (7), not stuck in
    // its stop.
    ULONG state = 0;
    EXPECT_EQ(pavo_wfd_get_go_state(ppavo, 5, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 7u);
    machine.advance(20'000'000);
    const Sent both = sent();
    EXPECT_EQ(std::count(both.begin(), both.end(), std::pair<std::uint16_t, std::uint8_t>{0x00eb, 0}), 1);
    pavo_wfd_remove_port(ppavo, 5);
    go->ndis_port = 0;
}

TEST_F(WfdDeviceTest, AGoNegotiationRequestGoesToThePeerAndItsAnswerComesBack) {
    wlan_fw::WfdPeer peer;
    std::copy(kPeer.begin(), kPeer.end(), peer.device_address.begin());
    peer.name = "Peer-One";
    fw().state().wfd.peers.push_back(peer);
    DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS request{};
    std::memcpy(request.PeerDeviceAddress, kPeer.data(), 6);
    request.DialogToken = 0x33;
    request.uSendTimeout = 0x10200;  // the low 16 bits go to the firmware
    request.GroupOwnerIntent = 0x0F;
    request.MinimumConfigTimeout = {100, 50};
    request.GroupCapability = 0x08;
    ASSERT_EQ(pavo_wfd_send_go_neg_request(ppavo, &request, sizeof request, 3), CORA_STATUS_PENDING);
    machine.advance(50'000'000);
    const auto& air = fw().state().wfd.air;
    ASSERT_EQ(air.size(), 2u);
    // The frame's P2P element: capability, GO intent, time-outs, intended address.
    const Bytes sent(air[0].frame.begin() + 24, air[0].frame.end());
    EXPECT_EQ(sent, (Bytes{4, 9, 0x50, 0x6F, 0x9A, 0x09, 0, 0x33, 0xdd, 4 + 5 + 4 + 5 + 9, 0x50, 0x6F, 0x9A, 0x09,
                           0x02, 0x02, 0x00, 0x00, 0x08, 0x04, 0x01, 0x00, 0x0F, 0x05, 0x02, 0x00, 100, 50,
                           0x09, 0x06, 0x00, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fw().commands().back().bytes.size() >= 22u, true);
    const auto sent_complete = of(0x40030014);
    ASSERT_EQ(sent_complete.size(), 1u);
    EXPECT_EQ(status_reader::le32(sent_complete[0].buffer, 12), 0u);
    EXPECT_EQ(sent_complete[0].buffer[10], 0x33);
    const auto answer = of(0x40030017);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(Bytes(answer[0].buffer.begin() + 4, answer[0].buffer.begin() + 10), kPeer);
    EXPECT_EQ(answer[0].buffer[10], 0x33);

    // Elements beyond the request, or beyond the record's room, are refused before anything is sent.
    request.uIEsOffset = sizeof request;
    request.uIEsLength = 4;
    EXPECT_EQ(pavo_wfd_send_go_neg_request(ppavo, &request, sizeof request, 3), CORA_STATUS_INVALID_LENGTH);
    request.uIEsOffset = 0xFFFFFFFF;
    request.uIEsLength = 2;
    EXPECT_EQ(pavo_wfd_send_go_neg_request(ppavo, &request, sizeof request, 3), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(fw().state().wfd.air.size(), 2u);
}

TEST_F(WfdDeviceTest, ManagementAndWpsElementsReachTheDevicePortsSlots) {
    const auto slots = [&](USHORT mask) {
        std::vector<Bytes> found;
        for (const auto& [slot, ie] : fw_iface(2, 0)->custom_ies)
            if (ie.mask == mask) found.push_back(ie.ie);
        return found;
    };
    // Beacon and probe-request elements the OS stored for the port.
    Bytes beacon = {0xdd, 0x03, 0x00, 0x11, 0x22};
    Bytes request = {0xdd, 0x02, 0x33, 0x44};
    pavo_mib_ies ies{beacon.data(), static_cast<ULONG>(beacon.size())};
    ASSERT_EQ(MIB::set_dot11_wfd_beacon_ies(ppavo, &ies, 3), CORA_STATUS_SUCCESS);
    ies = {request.data(), static_cast<ULONG>(request.size())};
    ASSERT_EQ(MIB::set_dot11_wfd_probe_request_ies(ppavo, &ies, 3), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_set_mgmt_ie(ppavo, 3, nullptr), CORA_STATUS_PENDING);
    machine.advance(50'000'000);
    EXPECT_EQ(slots(0x0100), std::vector<Bytes>{beacon});
    EXPECT_EQ(slots(0x0010), std::vector<Bytes>{request});
    EXPECT_TRUE(slots(0x0020).empty());
    // Emptied stores send entries of length 0 for the masks that held a slot.
    ies = {nullptr, 0};
    ASSERT_EQ(MIB::set_dot11_wfd_beacon_ies(ppavo, &ies, 3), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_set_mgmt_ie(ppavo, 3, nullptr), CORA_STATUS_PENDING);
    machine.advance(50'000'000);
    EXPECT_EQ(slots(0x0100), std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(slots(0x0010), std::vector<Bytes>{request});
    // A port that is not Wi-Fi Direct's, and no port at all.
    EXPECT_EQ(pavo_wfd_set_mgmt_ie(ppavo, 0, nullptr), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_wfd_set_mgmt_ie(ppavo, 42, nullptr), CORA_STATUS_INVAL);

    // WPS on with the OS's probe response missing: the unconfigured WPS element fills that slot only.
    ASSERT_EQ(MIB::set_dot11_wfd_beacon_ies(ppavo, &(ies = {beacon.data(), 5}), 3), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_wfd_set_wps_ie(device_priv, 1), CORA_STATUS_PENDING);
    machine.advance(50'000'000);
    const Bytes wps = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x01};
    EXPECT_EQ(slots(0x0020), std::vector<Bytes>{wps});
    EXPECT_EQ(context()->profile.wps_enabled, 1);
    // Both lists given, or WPS off: nothing is sent.
    const std::size_t commands = fw().commands().size();
    ASSERT_EQ(MIB::set_dot11_wfd_probe_response_ies(ppavo, &(ies = {request.data(), 4}), 3), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_wfd_set_wps_ie(device_priv, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_wfd_set_wps_ie(device_priv, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(context()->profile.wps_enabled, 0);
    machine.advance(50'000'000);
    EXPECT_EQ(fw().commands().size(), commands);
    EXPECT_TRUE(fw().protocol_errors().empty());
}

TEST_F(WfdDeviceTest, CapabilitiesGoToTheFirmwareWithTheDeviceInfo) {
    pavo_wfd_device_info& info = context()->device_info;
    const UCHAR address[6] = {0x02, 0x1e, 0x5a, 0x10, 0x00, 0x00};
    std::memcpy(info.device_address, address, 6);
    info.config_methods = 0x0188;
    info.primary_category = 1;
    info.primary_sub_category = 1;
    const UCHAR oui[4] = {0x00, 0x50, 0xF2, 0x04};
    std::memcpy(info.primary_oui, oui, 4);
    info.name_length = 2;
    std::memcpy(info.name, "PC", 2);
    ASSERT_EQ(MIB::set_dot11_wfd_concurrent_oper_supported(ppavo, 1, 3), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_wfd_persistent_group_enabled(ppavo, 1, 3), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_wfd_max_group_limit(ppavo, 2, 3), CORA_STATUS_SUCCESS);
    fw().clear_commands();
    ASSERT_EQ(pavo_wfd_config_capabilities(device_priv, nullptr, nullptr), CORA_STATUS_PENDING);
    machine.advance(50'000'000);
    const wlan_fw::ReceivedCommand* sent = nullptr;
    for (const auto& c : fw().commands())
        if (c.code == 0x00ea) sent = &c;
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 8, sent->bytes.end()),
              (Bytes{0x01, 0x00,                                                      // set
                     0xa1, 0x01, 0x06, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x00,      // device address
                     0xa4, 0x01, 23, 0x00, 0x02, 0x1e, 0x5a, 0x10, 0x00, 0x00, 0x01, 0x88, 0x00, 0x01, 0x00, 0x50,
                     0xF2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x02, 'P', 'C',  // device info
                     0x82, 0x01, 0x02, 0x00, 0x04, 0x02}));                           // concurrent op; persistent
}

}  // namespace wfd_module_test
