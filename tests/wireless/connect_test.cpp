// The station's connect and disconnect requests through the whole driver against the simulated neighbourhood: the
// indications NDIS receives, byte for byte, and each request completed once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "devices/wlan_usb/fw_radio.h"
#include "roles/pavo_connect.h"
#include "station_connect.h"
#include "status_reader.h"

namespace connect_test {

using Bytes = std::vector<UCHAR>;
using status_reader::le32;

constexpr NDIS_OID kConnect = 0x0E010181;
constexpr NDIS_OID kDisconnect = 0x0E01018E;
constexpr NDIS_STATUS kConnectionStart = 0x40030004;
constexpr NDIS_STATUS kConnectionCompletion = 0x40030005;
constexpr NDIS_STATUS kAssociationStart = 0x40030002;
constexpr NDIS_STATUS kAssociationCompletion = 0x40030003;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kLinkState = 0x40010017;

constexpr std::array<std::uint8_t, 6> kCutBssid{0x02, 0x4E, 0x42, 0x00, 0x00, 0x20};

Bytes mac_of(const std::array<std::uint8_t, 6>& a) { return Bytes(a.begin(), a.end()); }
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + at + n) : Bytes{};
}

class ConnectTest : public adapter_test::AdapterTest {
protected:
    host::Adapter& running() {
        firmware_config.neighbourhood = wlan_fw::connect_neighbourhood();
        // An access point whose association response stops inside its fixed fields.
        wlan_fw::RadioNetwork cut = wlan_fw::make_secured_network(kCutBssid, "TV-Cut", 6, wlan_fw::NetworkSecurity::open);
        cut.answer.malformed = wlan_fw::JoinAnswer::Malformed::fixed_fields_cut;
        firmware_config.neighbourhood.push_back(cut);
        host::Adapter& device = add_device();
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        device_ = &device;
        start_tracing(PAVO_DBG_ERROR);
        return device;
    }
    // The assertion lines the trace holds; each test names those it expects.
    std::vector<std::string> assertions() {
        std::vector<std::string> found;
        for (const std::string& line : wireless_test::take_trace_lines()) {
            if (line.find("PASSERT") != std::string::npos) found.push_back(line);
        }
        return found;
    }
    void TearDown() override { EXPECT_EQ(assertions(), expected_assertions); }

    std::vector<std::string> expected_assertions;
    // The profile through its OIDs: open system, the cipher given (none, or 1 WEP-40) and the network type.
    void desire(const std::string& ssid, ULONG cipher = 0, ULONG bss_type = 1) {
        ASSERT_NE(device_, nullptr);
        ASSERT_TRUE(station_connect::set_profile(*device_, {ssid, bss_type, 1, cipher}));
    }
    // Issues a set (or a method with an output room) and runs the machine until NDIS has its answer.
    host::OidResult request(host::Adapter& device, NDIS_OID oid, Bytes input = {}, ULONG method_output = 0) {
        host::OidRequestArgs args;
        args.type = method_output != 0 ? NdisRequestMethod : NdisRequestSetInformation;
        args.oid = oid;
        args.input = std::move(input);
        args.output_length = method_output;
        const std::uint64_t id = device.issue(args);
        EXPECT_TRUE(machine.run_until([&] { return device.oid(id).completed; }));
        return device.oid(id);
    }
    // The connection and association statuses NDIS received, in order.
    std::vector<NDIS_STATUS> connection_codes(const host::Adapter& device) {
        std::vector<NDIS_STATUS> codes;
        for (const auto& record : device.status_indications()) {
            if ((record.code >= kAssociationStart && record.code <= kDisassociation) || record.code == kLinkState) {
                codes.push_back(record.code);
            }
        }
        return codes;
    }
    ULONG state() {
        ULONG value = 99;
        EXPECT_EQ(pavo_connect_get_state(ppavo, 0, &value), CORA_STATUS_SUCCESS);
        return value;
    }

    pavo_adapter* ppavo = nullptr;
    host::Adapter* device_ = nullptr;
};

TEST_F(ConnectTest, AnOpenNetworkIsScannedJoinedAndIndicatedInOrder) {
    host::Adapter& device = running();
    desire("TV-Open");
    const host::OidResult connect = request(device, kConnect);
    EXPECT_TRUE(connect.pended);  // the scan for the network came first
    EXPECT_EQ(connect.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    const std::vector<NDIS_STATUS> codes = connection_codes(device);
    const std::vector<NDIS_STATUS> expected = {kConnectionStart, kAssociationStart, kAssociationCompletion,
                                               kConnectionCompletion};
    std::vector<NDIS_STATUS> without_link;
    for (NDIS_STATUS code : codes) {
        if (code != kLinkState) without_link.push_back(code);
    }
    EXPECT_EQ(without_link, expected);

    const Bytes bssid = mac_of(wlan_fw::neighbourhood::kOpen);
    const Bytes start = status_reader::of_code(device, kConnectionStart).at(0).buffer;
    EXPECT_EQ(slice(start, 0, 8), (Bytes{0x80, 1, 52, 0, 1, 0, 0, 0}));  // infrastructure, no ad hoc fields
    EXPECT_EQ(slice(start, 8, 44), Bytes(44, 0));

    const Bytes assoc_start = status_reader::of_code(device, kAssociationStart).at(0).buffer;
    ASSERT_EQ(assoc_start.size(), 56u);
    EXPECT_EQ(slice(assoc_start, 0, 4), (Bytes{0x80, 1, 56, 0}));
    EXPECT_EQ(slice(assoc_start, 4, 6), bssid);
    EXPECT_EQ(le32(assoc_start, 12), 7u);
    EXPECT_EQ(slice(assoc_start, 16, 7), (Bytes{'T', 'V', '-', 'O', 'p', 'e', 'n'}));

    const Bytes done = status_reader::of_code(device, kAssociationCompletion).at(0).buffer;
    ASSERT_GE(done.size(), 100u);
    EXPECT_EQ(slice(done, 0, 4), (Bytes{0x80, 2, 96, 0}));
    EXPECT_EQ(slice(done, 4, 6), bssid);
    EXPECT_EQ(le32(done, 12), 0u);   // status
    EXPECT_EQ(le32(done, 52), 1u);   // open system
    EXPECT_EQ(le32(done, 56), 0u);   // no unicast cipher
    EXPECT_EQ(le32(done, 64), 96u);  // the active PHY list behind the fixed part
    EXPECT_EQ(le32(done, 68), 4u);
    EXPECT_EQ(le32(done, 76), 2u);  // DS information unknown
    // Request, response and beacon follow from byte 100 without gaps, each inside the block.
    const ULONG req_at = le32(done, 20), req_len = le32(done, 24);
    const ULONG rsp_at = le32(done, 28), rsp_len = le32(done, 32);
    const ULONG bcn_at = le32(done, 36), bcn_len = le32(done, 40);
    EXPECT_EQ(req_at, 100u);
    EXPECT_NE(req_len, 0u);
    EXPECT_EQ(rsp_at, req_at + req_len);
    EXPECT_GE(rsp_len, 6u);
    EXPECT_EQ(le32(done, 28) + rsp_len, bcn_at);
    EXPECT_NE(bcn_len, 0u);
    EXPECT_EQ(bcn_at + bcn_len, done.size());
    EXPECT_EQ(slice(done, rsp_at + 2, 2), (Bytes{0, 0}));  // the response's own status: success

    const Bytes complete = status_reader::of_code(device, kConnectionCompletion).at(0).buffer;
    EXPECT_EQ(complete, (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    device.halt();
    expect_no_violations();
}

// Each way an attempt can fail ends in one failed association completion, one connection completion with
// 0xC0000001, the port disconnected and the OID completed once with success.
struct FailedJoin {
    const char* name;
    const char* ssid;
};

class FailedJoinTest : public ConnectTest, public ::testing::WithParamInterface<FailedJoin> {};

TEST_P(FailedJoinTest, EndsInOneFailedCompletionAndTheOidOnce) {
    host::Adapter& device = running();
    desire(GetParam().ssid);
    const host::OidResult connect = request(device, kConnect);
    EXPECT_EQ(connect.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    EXPECT_EQ(connection_codes(device),
              (std::vector<NDIS_STATUS>{kConnectionStart, kAssociationStart, kAssociationCompletion,
                                        kConnectionCompletion}));
    const Bytes done = status_reader::of_code(device, kAssociationCompletion).at(0).buffer;
    EXPECT_NE(le32(done, 12), 0u);
    const Bytes complete = status_reader::of_code(device, kConnectionCompletion).at(0).buffer;
    EXPECT_EQ(complete, (Bytes{0x80, 1, 8, 0, 0x01, 0x00, 0x00, 0xC0}));
    // Nothing more arrives later.
    machine.advance(5'000'000'000);
    EXPECT_EQ(connection_codes(device).size(), 4u);
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Join, FailedJoinTest,
                         ::testing::Values(FailedJoin{"refused", "TV-Refuse"}, FailedJoin{"silent", "TV-Silent"},
                                           FailedJoin{"response_cut_in_its_fixed_fields", "TV-Cut"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A response whose last element claims more bytes than follow still carries a success status: the station joins,
// and the completion hands NDIS the response as received, read no further than its length.
TEST_F(ConnectTest, AResponseWithAnOverlongElementIsIndicatedAsReceived) {
    host::Adapter& device = running();
    desire("TV-Malformed");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    const Bytes done = status_reader::of_code(device, kAssociationCompletion).at(0).buffer;
    ASSERT_GE(done.size(), 100u);
    EXPECT_EQ(le32(done, 12), 0u);
    const ULONG rsp_at = le32(done, 28), rsp_len = le32(done, 32);
    ASSERT_LE(static_cast<std::size_t>(rsp_at) + rsp_len, done.size());
    // The last element's length byte points past the response's end.
    const Bytes rsp = slice(done, rsp_at, rsp_len);
    std::size_t at = 6;
    while (at + 2 <= rsp.size() && at + 2 + rsp[at + 1] <= rsp.size()) at += 2 + rsp[at + 1];
    EXPECT_LT(at, rsp.size());
    EXPECT_GT(at + 2 + (at + 1 < rsp.size() ? rsp[at + 1] : 0), rsp.size());
    device.halt();
    expect_no_violations();
}

TEST_F(ConnectTest, ANetworkNobodyAnswersForEndsWithoutAnAttempt) {
    host::Adapter& device = running();
    desire("TV-Nowhere");
    const host::OidResult connect = request(device, kConnect);
    EXPECT_EQ(connect.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    EXPECT_EQ(connection_codes(device), (std::vector<NDIS_STATUS>{kConnectionStart, kConnectionCompletion}));
    EXPECT_EQ(status_reader::of_code(device, kConnectionCompletion).at(0).buffer,
              (Bytes{0x80, 1, 8, 0, 0x01, 0x00, 0x00, 0xC0}));
    device.halt();
    expect_no_violations();
}

// An excluded BSSID ends the request at once, inside the OID call: one completion all the same.
TEST_F(ConnectTest, AnExcludedNetworkEndsTheRequestWithOneCompletion) {
    host::Adapter& device = running();
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);  // the scan fills the table
    ASSERT_EQ(request(device, kDisconnect).status, NDIS_STATUS_SUCCESS);
    Bytes excluded_list = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST
    excluded_list.insert(excluded_list.end(), wlan_fw::neighbourhood::kOpen.begin(), wlan_fw::neighbourhood::kOpen.end());
    ASSERT_EQ(request(device, 0x0E01017D, excluded_list).status, NDIS_STATUS_SUCCESS);
    const std::size_t before = status_reader::of_code(device, kConnectionCompletion).size();
    const host::OidResult connect = request(device, kConnect);
    // Completed inside its own call: reported pended, so that completion is the one answer NDIS gets.
    EXPECT_TRUE(connect.pended);
    EXPECT_EQ(connect.status, NDIS_STATUS_SUCCESS);
    const auto completions = status_reader::of_code(device, kConnectionCompletion);
    ASSERT_EQ(completions.size(), before + 1);
    EXPECT_EQ(le32(completions.back().buffer, 4), 0xC0000001u);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    // A count past the four addresses the list holds reads only those four: another network there, so the
    // connection goes ahead. The OID refuses such a list, so only the stored list can carry it.
    pavo_mib_mac_list excluded{};
    std::memcpy(excluded.addresses[0], wlan_fw::neighbourhood::kOpen.data(), 6);
    excluded.count = 9;
    excluded.addresses[0][5] = 0x7E;
    ASSERT_EQ(MIB::set_dot11_excluded_mac_list(ppavo, excluded, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    device.halt();
    expect_no_violations();
}

TEST_F(ConnectTest, ADisconnectTearsTheConnectionDownOnceAndIsRefusedWhenNotConnected) {
    host::Adapter& device = running();
    const host::OidResult idle = request(device, kDisconnect);
    EXPECT_EQ(idle.status, static_cast<NDIS_STATUS>(0xC0000184));  // invalid state
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);

    const host::OidResult disconnect = request(device, kDisconnect);
    EXPECT_EQ(disconnect.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    const auto disassociations = status_reader::of_code(device, kDisassociation);
    ASSERT_EQ(disassociations.size(), 1u);
    const Bytes& d = disassociations[0].buffer;
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(slice(d, 0, 4), (Bytes{0x80, 1, 24, 0}));
    EXPECT_EQ(slice(d, 4, 6), mac_of(wlan_fw::neighbourhood::kOpen));
    EXPECT_EQ(le32(d, 12), 7u);  // disassociated by the operating system
    // The firmware was told to leave.
    EXPECT_EQ(device_of().firmware()->state().deauthentications.size(), 1u);
    machine.advance(2'000'000'000);
    EXPECT_EQ(status_reader::of_code(device, kDisassociation).size(), 1u);
    device.halt();
    expect_no_violations();
}

// A connect request while connected is refused through its completion and leaves the port disconnected.
TEST_F(ConnectTest, AConnectWhileConnectedCompletesWithFailure) {
    host::Adapter& device = running();
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    // The request is taken in the main process and answered there, once.
    const host::OidResult again = request(device, kConnect);
    EXPECT_TRUE(again.pended);
    EXPECT_EQ(again.status, NDIS_STATUS_SUCCESS);
    const auto completions = status_reader::of_code(device, kConnectionCompletion);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(le32(completions.back().buffer, 4), 0xC0000001u);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    // The request asserts on the way in, as the record was not idle.
    const std::vector<std::string> found = assertions();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("( connect while not disconnected )"), std::string::npos) << found[0];
    device.halt();
    expect_no_violations();
}

// Ad hoc: a cell on the air is joined, one that is not is created; the connection start comes with the completion
// and names the cell.
TEST_F(ConnectTest, AnAdHocCellIsJoinedOrCreatedAndIndicatedWithItsCompletion) {
    host::Adapter& device = running();
    struct Cell {
        const char* ssid;
        bool on_air;
    };
    for (const Cell& cell : {Cell{"TV-AdHoc", true}, Cell{"TV-NewCell", false}}) {
        SCOPED_TRACE(cell.ssid);
        desire(cell.ssid, 0, 2);
        const std::size_t before = device.status_indications().size();
        const host::OidResult connect = request(device, kConnect);
        EXPECT_EQ(connect.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_CONNECTED; }));
        std::vector<host::StatusRecord> seen(device.status_indications().begin() + static_cast<long>(before),
                                            device.status_indications().end());
        std::vector<NDIS_STATUS> codes;
        for (const auto& r : seen) {
            if (r.code == kConnectionStart || r.code == kConnectionCompletion || r.code == kAssociationStart) {
                codes.push_back(r.code);
            }
        }
        // No association start for an ad hoc attempt: start and completion together at the end.
        EXPECT_EQ(codes, (std::vector<NDIS_STATUS>{kConnectionStart, kConnectionCompletion}));
        const std::string name = cell.ssid;
        for (const auto& r : seen) {
            if (r.code == kConnectionStart) {
                EXPECT_EQ(le32(r.buffer, 4), 2u);  // independent
                EXPECT_EQ(le32(r.buffer, 16), name.size());
                EXPECT_EQ(slice(r.buffer, 20, name.size()), Bytes(name.begin(), name.end()));
                if (cell.on_air) {
                    EXPECT_EQ(slice(r.buffer, 8, 6), mac_of(wlan_fw::neighbourhood::kAdHoc));
                }
            } else if (r.code == kConnectionCompletion) {
                EXPECT_EQ(le32(r.buffer, 4), 0u);
            }
        }
        ASSERT_EQ(request(device, kDisconnect).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    }
    device.halt();
    expect_no_violations();
}

// Events whose fixed bodies are shorter than what they hold are refused and change nothing.
TEST_F(ConnectTest, ShortEventBodiesAreRefusedWithoutAChange) {
    host::Adapter& device = running();
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    const Bytes wmm_before(record->wmm_priority, record->wmm_priority + 4);
    const ULONG beacon_before = record->beacon_frame_len;
    struct Short {
        const char* name;
        ULONG id;
        ULONG length;  // one byte short of the body (the beacon: its header without an element byte)
    };
    const Short cases[] = {
        {"disconnected", CORA_EVENT_ID_FW_DISCONNECTED, 3}, {"peer_joined", CORA_EVENT_ID_FW_IBSS_CONNECT, 5},
        {"peer_left", CORA_EVENT_ID_FW_IBSS_DISCONNECT, 5}, {"connected", CORA_EVENT_ID_DRV_CONNECTED, 5},
        {"wmm_order", CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE, 3}, {"beacon", CORA_EVENT_ID_DRV_BEACON_MSG, 30},
    };
    for (const Short& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> raw(sizeof(cora_event) + 64, 0xEE);
        auto* event = reinterpret_cast<cora_event*>(raw.data());
        event->bss_index = 0;
        event->event_id = c.id;
        event->event_len = c.length;
        EXPECT_EQ(pavo_connect_event(ppavo, event), CORA_STATUS_INVAL);
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    }
    EXPECT_EQ(Bytes(record->wmm_priority, record->wmm_priority + 4), wmm_before);
    EXPECT_EQ(record->beacon_frame_len, beacon_before);
    ULONG peers = 0;
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &peers, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(peers, 0u);
    EXPECT_EQ(status_reader::of_code(device, kDisassociation).size(), 0u);
    device.halt();
    expect_no_violations();
}

// Station parameters: the beacon period only for an ad hoc network the station may start, within 20 to 1000; the
// power-save status always active.
TEST_F(ConnectTest, StationParametersFollowTheDesiredNetworkType) {
    host::Adapter& device = running();
    auto set_u32 = [&](NDIS_OID oid, ULONG value) {
        return request(device, oid, {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), 0, 0}).status;
    };
    constexpr NDIS_OID kBeaconPeriod = 0x0D01031B;
    EXPECT_EQ(set_u32(kBeaconPeriod, 100), static_cast<NDIS_STATUS>(0xC000000D));  // infrastructure
    ASSERT_EQ(set_u32(station_connect::kDesiredBssType, 2), NDIS_STATUS_SUCCESS);  // independent
    EXPECT_EQ(set_u32(kBeaconPeriod, 10), static_cast<NDIS_STATUS>(0xC000000D));
    EXPECT_EQ(set_u32(kBeaconPeriod, 1001), static_cast<NDIS_STATUS>(0xC000000D));
    EXPECT_EQ(set_u32(kBeaconPeriod, 20), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_u32(kBeaconPeriod, 1000), NDIS_STATUS_SUCCESS);

    host::OidRequestArgs status;
    status.oid = 0x0E070102;  // OID_DOT11_POWER_MGMT_MODE_STATUS
    status.buffer_length = 16;
    const std::uint64_t id = device.issue(status);
    ASSERT_TRUE(machine.run_until([&] { return device.oid(id).completed; }));
    EXPECT_EQ(device.oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.oid(id).data, (Bytes{0x80, 1, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    device.halt();
    expect_no_violations();
}

// The association information of an infrastructure connection: one entry, the network as peer, associated.
TEST_F(ConnectTest, AssociationInformationNamesTheConnectedNetwork) {
    host::Adapter& device = running();
    auto query = [&] {
        host::OidRequestArgs args;
        args.oid = 0x0E01018D;  // OID_DOT11_ENUM_ASSOCIATION_INFO
        args.buffer_length = 344;
        const std::uint64_t id = device.issue(args);
        EXPECT_TRUE(machine.run_until([&] { return device.oid(id).completed; }));
        return device.oid(id);
    };
    EXPECT_EQ(query().status, static_cast<NDIS_STATUS>(0xC0000184));  // not connected
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    const host::OidResult info = query();
    ASSERT_EQ(info.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(info.data.size(), 344u);
    EXPECT_EQ(slice(info.data, 0, 12), (Bytes{0x80, 1, 0x58, 1, 1, 0, 0, 0, 1, 0, 0, 0}));
    const Bytes bssid = mac_of(wlan_fw::neighbourhood::kOpen);
    EXPECT_EQ(slice(info.data, 16, 6), bssid);       // peer
    EXPECT_EQ(slice(info.data, 22, 6), bssid);       // BSSID
    EXPECT_EQ(le32(info.data, 16 + 276), 3u);        // associated
    EXPECT_EQ(le32(info.data, 16 + 280), 1u);        // active
    for (std::size_t r = 0; r < 32; ++r) EXPECT_EQ(info.data[16 + 16 + r] & 0x80, 0) << r;
    device.halt();
    expect_no_violations();
}

// A WEP network: its key set through the default-key OID first, then joined; the completion names WEP-40.
TEST_F(ConnectTest, AWepNetworkIsJoinedWithItsDefaultKey) {
    host::Adapter& device = running();
    desire("TV-WEP40", 1);  // the MIB's WEP-40
    const auto& key = wlan_fw::neighbourhood::kWep40Key;
    Bytes set_key = {0x80, 0x01, 24, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0};
    set_key.insert(set_key.end(), key.begin(), key.end());
    ASSERT_EQ(request(device, 0x0E01018B, set_key).status, NDIS_STATUS_SUCCESS);  // OID_DOT11_CIPHER_DEFAULT_KEY
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    const Bytes done = status_reader::of_code(device, kAssociationCompletion).at(0).buffer;
    ASSERT_GE(done.size(), 100u);
    EXPECT_EQ(le32(done, 12), 0u);
    EXPECT_EQ(le32(done, 52), 1u);  // open system
    EXPECT_EQ(le32(done, 56), 1u);  // WEP-40
    EXPECT_EQ(station_connect::keys_in_crash_dump({Bytes(key.begin(), key.end())}), 0u);
    device.halt();
    expect_no_violations();
}

constexpr NDIS_OID kNicPowerState = 0x0D010311;
constexpr NDIS_OID kResetRequest = 0x0D010310;

// Switching the radio off lets go of the connection first; while it is off a connect is refused.
TEST_F(ConnectTest, TheRadioOffDisconnectsAndRefusesTheNextConnect) {
    host::Adapter& device = running();
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(request(device, kNicPowerState, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_DISCONNECTED; }));
    const auto disassociations = status_reader::of_code(device, kDisassociation);
    ASSERT_EQ(disassociations.size(), 1u);
    EXPECT_EQ(le32(disassociations[0].buffer, 12), 7u);
    USHORT sw_state = 1;
    ASSERT_EQ(MIB::get_dot11_sw_phy_state(ppavo, &sw_state, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sw_state, 0u);
    // The same state again changes nothing.
    EXPECT_EQ(request(device, kNicPowerState, {0}).status, NDIS_STATUS_SUCCESS);

    const std::size_t before = connection_codes(device).size();
    EXPECT_EQ(request(device, kConnect).status, static_cast<NDIS_STATUS>(0xC0232002));  // power state invalid
    EXPECT_EQ(connection_codes(device).size(), before);
    EXPECT_EQ(request(device, kNicPowerState, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    device.halt();
    expect_no_violations();
}

// A reset request is checked for its sizes and type; an accepted one pends, disconnects the station and is
// completed once by the end of the reset.
TEST_F(ConnectTest, AResetRequestIsCheckedThenDisconnectsAndCompletesOnce) {
    host::Adapter& device = running();
    const Bytes mac_reset = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    struct Refusal {
        const char* name;
        Bytes input;
        ULONG output;
        NDIS_STATUS status;
        ULONG needed;
    };
    const Refusal refusals[] = {
        {"input_of_7", Bytes(mac_reset.begin(), mac_reset.begin() + 7), 12, NDIS_STATUS_BUFFER_OVERFLOW, 12},
        {"input_of_11", Bytes(mac_reset.begin(), mac_reset.begin() + 11), 12, static_cast<NDIS_STATUS>(0xC0010014), 12},
        {"output_of_7", mac_reset, 7, static_cast<NDIS_STATUS>(0xC0010014), 12},
        {"type_0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 12, static_cast<NDIS_STATUS>(0xC0010015), 0},
        {"type_4", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 12, static_cast<NDIS_STATUS>(0xC0010015), 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const host::OidResult result = request(device, kResetRequest, r.input, r.output);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.bytes_needed, r.needed);
        EXPECT_EQ(result.bytes_written, 0u);
    }
    desire("TV-Open");
    ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    ppavo->last_pmkid_candidates[0] = 0x5A;
    const host::OidResult reset = request(device, kResetRequest, mac_reset, 12);
    EXPECT_TRUE(reset.pended);
    EXPECT_EQ(reset.bytes_read, 12u);
    EXPECT_EQ(reset.bytes_written, 8u);
    EXPECT_EQ(reset.data, (Bytes{4, 0, 0, 0, 0x01, 0x00, 0x00, 0xC0}));
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    // Disassociated by the OS (7), once; the firmware has left the network; the clean MIB step cleared the
    // candidate record.
    const auto disassociations = status_reader::of_code(device, kDisassociation);
    ASSERT_EQ(disassociations.size(), 1u);
    EXPECT_EQ(le32(disassociations[0].buffer, 12), 7u);
    EXPECT_FALSE(device_of().firmware()->state().interfaces.at(0).link.connected());
    EXPECT_EQ(ppavo->last_pmkid_candidates[0], 0);
    device.halt();
    expect_no_violations();
}

// Tear-downs asked for outside the main process (the radio-off request, the switch to the network monitor, the
// reset request, the connection module's stop at halt) disconnect in a main-process pass, never beside one: while
// another processor holds a pass the port stays connected; once it ends, the tear-down runs and the caller goes on.
TEST_F(ConnectTest, TearDownsAskedForOutsideTheMainProcessWaitForItsPass) {
    enum class Action { RadioOff, NetworkMonitor, Reset, ModuleStop };
    struct Case {
        const char* name;
        Action action;
    };
    for (const Case& c : {Case{"radio_off", Action::RadioOff}, Case{"network_monitor", Action::NetworkMonitor},
                          Case{"reset", Action::Reset}, Case{"module_stop", Action::ModuleStop}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running();
        desire("TV-Open");
        ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
        machine.advance(100'000'000);
        const wlan_fw::InterfaceState& station = devices.back()->firmware()->state().interfaces.at(0);
        // Another processor's pass, taken once any pass under way has ended and let go of 2 ms later.
        ASSERT_TRUE(machine.run_until(
            [&] { return InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) == 0; }));
        ULONG state_while_held = 99;
        bool linked_while_held = false;
        bool released = false;
        machine.schedule_after(2'000'000, DISPATCH_LEVEL, 1, "the held pass ends", [&] {
            state_while_held = state();
            linked_while_held = station.link.connected();
            InterlockedExchange(&ppavo->main_pass_running, 0);
            (void)pavo_kick_main_process(ppavo);
            released = true;
        });
        switch (c.action) {
            case Action::RadioOff:
                EXPECT_EQ(request(device, kNicPowerState, {0}).status, NDIS_STATUS_SUCCESS);
                break;
            case Action::NetworkMonitor:
                EXPECT_EQ(request(device, 0x0D010308, {0, 0, 0, 0, 0, 0, 0, 0x80}).status, NDIS_STATUS_SUCCESS);
                break;
            case Action::Reset:
                EXPECT_EQ(request(device, kResetRequest, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 12).status,
                          NDIS_STATUS_SUCCESS);
                break;
            case Action::ModuleStop:
                // As the halt calls it, once the firmware has left deep sleep.
                machine.run_on(0, PASSIVE_LEVEL, [&] { EXPECT_EQ(pavo_connect_stop(ppavo), CORA_STATUS_SUCCESS); });
                break;
        }
        ASSERT_TRUE(machine.run_until([&] { return released; }));
        machine.advance(100'000'000);
        EXPECT_EQ(state_while_held, PAVO_CONNECT_STATE_CONNECTED);
        EXPECT_TRUE(linked_while_held);
        EXPECT_FALSE(station.link.connected());
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
        device.halt();
        expect_no_violations();
    }
}

}  // namespace connect_test
