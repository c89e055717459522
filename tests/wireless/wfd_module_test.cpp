// The Wi-Fi Direct module over the driver and the simulated adapter: its start-up elements, ports and role states,
// addresses, received and sent action frames with their indications, discovery and the invitation memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_ndis.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace {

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
        std::memcpy(storage.data() + offsetof(cora_event, body), body.data(), body.size());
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

}  // namespace
