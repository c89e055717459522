// The soft access point over the driver and the simulated micro-AP: start and stop with the configuration the
// firmware takes, stations the host accepts or refuses, the peer list, disassociation, malformed events, and every
// peer record freed whichever way it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "roles/pavo_ap.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace soft_ap_test {

using adapter_test::AdapterTest;
using Bytes = std::vector<UCHAR>;
using wlan_fw::MacAddress;

constexpr NDIS_PORT_NUMBER kApPort = 1;  // the first port NDIS hands out
constexpr NDIS_OID kStartAp = 0x0E030102;
constexpr NDIS_OID kDisassociate = 0x0E030105;
constexpr NDIS_OID kPeerInfo = 0x0E030108;
constexpr NDIS_OID kAdditionalIe = 0x0E030107;
constexpr NDIS_OID kOperationMode = 0x0D010308;
constexpr NDIS_STATUS kStarted = 0x4003000D;
constexpr NDIS_STATUS kRequestReceived = 0x4003000E;
constexpr NDIS_STATUS kCompletion = 0x4003000F;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kLinkState = 0x40010017;
constexpr NDIS_STATUS kCanSustainAp = 0x40030012;

const MacAddress kA = {0x02, 0xAA, 0, 0, 0, 0x01};
const MacAddress kB = {0x02, 0xBB, 0, 0, 0, 0x02};
// An association request as a station sends it: frame control, capability, listen interval, SSID and rates.
const Bytes kRequest = {0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x05, 't', 'e', 'v', 'a', 'p',
                        0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};

class SoftApTest : public AdapterTest {
protected:
    SoftApTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
        // The access point's MAC: created on the micro-AP interface, in access-point mode, active once its work
        // item ran.
        const host::OidResult created = device.method(0x0E040101, {}, 16);
        EXPECT_EQ(created.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(status_reader::le32(created.data, 4), kApPort);
        machine.advance(10'000'000);
        EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, kApPort);
        EXPECT_EQ(pavo_get_priv(ppavo, 1)->operation_mode, ULONG{OPERATION_MODE_AP});
        pavo_mib_ssid_list ssids{};
        ssids.count = 1;
        ssids.ssid.length = 5;
        std::memcpy(ssids.ssid.ssid, "tevap", 5);
        EXPECT_EQ(MIB::set_dot11_desired_ssid_list(ppavo, ssids, kApPort), CORA_STATUS_SUCCESS);
    }
    ~SoftApTest() override {
        device.set_status_observer(nullptr);
        if (!halted) device.halt();
    }

    wlan_fw::FirmwareSim& fw() { return *device_of().firmware(); }
    wlan_fw::InterfaceState& fw_ap() {
        for (auto& i : fw().state().interfaces)
            if (i.bss_type == 1) return i;
        throw std::logic_error("no micro-AP interface");
    }
    ULONG ap_state() {
        ULONG state = 99;
        EXPECT_EQ(pavo_ap_get_state(ppavo, kApPort, &state), CORA_STATUS_SUCCESS);
        return state;
    }
    host::OidResult start() { return device.set(kStartAp, {}, kApPort); }
    std::vector<host::StatusRecord> told(NDIS_STATUS code) { return status_reader::of_code(device, code); }

    // The host answers each incoming request at once: accept, or refuse with `reason`.
    void decide_at_once(bool accept, USHORT reason = 0) {
        adapter_test::decide_incoming_at_once(device, kApPort, accept, reason, &decisions);
    }
    bool join(const MacAddress& station, const Bytes& request = kRequest) {
        const bool asked = fw().uap_station_request(0, station, request);
        machine.advance(50'000'000);
        return asked;
    }
    // The peer list as NDIS reads it: the addresses and association states of its entries.
    std::vector<std::pair<Bytes, std::uint32_t>> peer_list(host::OidResult* presult = nullptr, ULONG length = 16 + 352 * 12) {
        host::OidResult result = device.query(kPeerInfo, length, kApPort);
        if (presult != nullptr) *presult = result;
        std::vector<std::pair<Bytes, std::uint32_t>> peers;
        if (result.status != NDIS_STATUS_SUCCESS) return peers;
        const std::uint32_t count = status_reader::le32(result.data, 4);
        EXPECT_EQ(status_reader::le32(result.data, 8), count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 16 + 352 * i;
            peers.emplace_back(Bytes(result.data.begin() + at, result.data.begin() + at + 6),
                               status_reader::le32(result.data, at + 284));
        }
        return peers;
    }

    // A native 802.11 data frame NDIS sends from the access point to a station: from the DS, the station, the
    // BSSID, the source; LLC/SNAP with the EtherType, then `body` bytes counted up from `first`.
    Bytes to_station(const MacAddress& station, std::size_t body, UCHAR first) {
        Bytes frame(24, 0);
        frame[0] = 0x08;
        frame[1] = 0x02;
        std::copy(station.begin(), station.end(), frame.begin() + 4);
        std::copy(ppavo->current_mac, ppavo->current_mac + 6, frame.begin() + 10);
        std::copy(ppavo->current_mac, ppavo->current_mac + 6, frame.begin() + 16);
        frame.reserve(24 + 8 + body);
        for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5}) frame.push_back(b);
        for (std::size_t i = 0; i < body; ++i) frame.push_back(static_cast<UCHAR>(first + i));
        return frame;
    }
    std::vector<std::uint64_t> send_to(const std::vector<Bytes>& frames) {
        host::SendOptions options;
        options.port = kApPort;
        std::vector<std::uint64_t> ids;
        for (const Bytes& f : frames)
            for (std::uint64_t id : device.send({f}, options)) ids.push_back(id);
        return ids;
    }
    std::size_t completed(const std::vector<std::uint64_t>& ids, NDIS_STATUS status = NDIS_STATUS_SUCCESS) {
        std::size_t n = 0;
        for (std::uint64_t id : ids) {
            const host::SendRecord* r = device.send_record(id);
            n += r != nullptr && r->completed && r->status == status;
        }
        return n;
    }
    std::vector<Bytes> delivered_to(const MacAddress& station) {
        std::vector<Bytes> frames;
        for (const auto& [to, frame] : fw_ap().uap.delivered)
            if (to == station) frames.push_back(frame);
        return frames;
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
    std::vector<std::uint64_t> decisions;
    bool halted = false;
};

Bytes mac_bytes(const MacAddress& m) { return Bytes(m.begin(), m.end()); }

TEST_F(SoftApTest, StartConfiguresTheBssFromTheMibAndReportsTheLinkUp) {
    EXPECT_EQ(MIB::set_dot11_current_channel(ppavo, 15, kApPort), CORA_STATUS_SUCCESS);
    const host::OidResult result = start();
    EXPECT_TRUE(result.pended);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(ap_state(), 2u);
    wlan_fw::InterfaceState& ap = fw_ap();
    EXPECT_TRUE(ap.uap.started);
    EXPECT_EQ(ap.uap.config.at(0x0000u << 16), (Bytes{'t', 'e', 'v', 'a', 'p'}));
    // Channel 15 is no 2.4 GHz channel: the BSS runs on 11.
    EXPECT_EQ(ap.uap.config.at(0x012Au << 16).at(1), 11);
    EXPECT_EQ(ap.uap.config.at(0x0155u << 16), (Bytes{10, 0}));
    const auto links = told(kLinkState);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].port, kApPort);
    EXPECT_EQ(status_reader::le32(links[0].buffer, 4), 1u);                     // connected
    EXPECT_EQ(status_reader::le32(links[0].buffer, 16), 54'000'000u);           // transmit
    EXPECT_EQ(status_reader::le32(links[0].buffer, 24), 54'000'000u);           // receive
    // The firmware's BSS-start channel reaches the MIB and NDIS.
    ULONG channel = 0;
    EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &channel, kApPort), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 11u);
    ASSERT_EQ(told(0x40030011).size(), 1u);
    EXPECT_EQ(status_reader::le32(told(0x40030011)[0].buffer, 8), 11u);

    EXPECT_EQ(start().status, NDIS_STATUS_INVALID_STATE);
    expect_no_violations();
}

TEST_F(SoftApTest, RadioOffRefusesTheStartWithoutTouchingTheAccessPoint) {
    EXPECT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 0, kApPort), CORA_STATUS_SUCCESS);
    EXPECT_EQ(start().status, NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    EXPECT_EQ(ap_state(), 0u);
    EXPECT_FALSE(fw_ap().uap.started);
}

// A configuration or a start the firmware refuses fails the start OID and leaves the access point startable.
TEST_F(SoftApTest, AFailedConfigurationOrStartLeavesTheAccessPointStartable) {
    for (std::uint16_t command : {std::uint16_t{0x00b0}, std::uint16_t{0x00b1}}) {
        SCOPED_TRACE(command);
        fw().add_fault({.code = command, .kind = wlan_fw::FaultKind::error_result});
        const host::OidResult failed = start();
        EXPECT_NE(failed.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ap_state(), 0u);
        EXPECT_TRUE(told(kLinkState).empty());
        fw().clear_faults();
    }
    EXPECT_EQ(start().status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(ap_state(), 2u);
}

TEST_F(SoftApTest, AStationTheHostAcceptsJoinsAndIsListed) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true, 5);  // accept with a reason: the reason is not passed on
    ASSERT_TRUE(join(kA));
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(device.oid(decisions[0]).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(fw_ap().uap.stations, (std::vector<MacAddress>{kA}));

    const auto started = told(kStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(Bytes(started[0].buffer.begin() + 4, started[0].buffer.begin() + 10), mac_bytes(kA));
    // The request's frame body (capability on) behind the 20-byte parameters.
    const auto requests = told(kRequestReceived);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].port, kApPort);
    EXPECT_EQ(requests[0].buffer[10], 0);  // no reassociation
    EXPECT_EQ(status_reader::le32(requests[0].buffer, 12), 20u);
    EXPECT_EQ(status_reader::le32(requests[0].buffer, 16), kRequest.size() - 2);
    EXPECT_EQ(Bytes(requests[0].buffer.begin() + 20, requests[0].buffer.end()), Bytes(kRequest.begin() + 2, kRequest.end()));
    // The completion after the firmware's response and beacon: status 0, the response with its id cleared.
    const auto completions = told(kCompletion);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(status_reader::le32(completions[0].buffer, 12), 0u);
    const std::uint32_t rsp_at = status_reader::le32(completions[0].buffer, 28);
    ASSERT_EQ(status_reader::le32(completions[0].buffer, 32), 16u);
    EXPECT_EQ(Bytes(completions[0].buffer.begin() + rsp_at, completions[0].buffer.begin() + rsp_at + 6),
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_NE(status_reader::le32(completions[0].buffer, 60), 0u);  // the beacon

    EXPECT_EQ(peer_list(), (std::vector<std::pair<Bytes, std::uint32_t>>{{mac_bytes(kA), 3u}}));
    expect_no_violations();
}

// A request the host does not answer during its indication is refused with status 1; one it refuses gets its
// reason. Neither joins, and neither stays in the peer list.
TEST_F(SoftApTest, UnansweredAndRefusedStationsGetTheirStatusCodeAndLeaveNoRecord) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    const std::size_t before = live_blocks();
    ASSERT_TRUE(join(kA));
    decide_at_once(false, 17);
    ASSERT_TRUE(join(kB));
    using Refusal = std::pair<MacAddress, std::uint16_t>;
    EXPECT_EQ(fw_ap().uap.refused, (std::vector<Refusal>{{kA, 1}, {kB, 17}}));
    EXPECT_TRUE(fw_ap().uap.stations.empty());
    const auto completions = told(kCompletion);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(status_reader::le32(completions[0].buffer, 12), 1u);
    EXPECT_EQ(status_reader::le32(completions[1].buffer, 12), 17u);
    EXPECT_TRUE(peer_list().empty());
    EXPECT_EQ(live_blocks(), before + 1);  // only the kept beacon the completions carry

    // A refused station may ask again and be taken.
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    EXPECT_EQ(fw_ap().uap.stations, (std::vector<MacAddress>{kA}));
}

TEST_F(SoftApTest, AFullBssRefusesTheNextStationWithoutTheHostHearingOfIt) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    for (UCHAR i = 0; i < 10; ++i) ASSERT_TRUE(join({0x02, 0x10, 0, 0, 0, i}));
    EXPECT_EQ(fw_ap().uap.stations.size(), 10u);
    EXPECT_FALSE(join({0x02, 0x10, 0, 0, 0, 10}));
    EXPECT_EQ(told(kRequestReceived).size(), 10u);
    EXPECT_EQ(peer_list().size(), 10u);
    // The list holds 16 + 352 x 10 bytes; one short is refused with what it needs.
    host::OidResult result;
    EXPECT_TRUE(peer_list(&result, 368).empty());
    EXPECT_EQ(result.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(result.bytes_needed, 16u + 352u * 10u);
}

// Disassociation by NDIS deauthenticates the station (reason kind 7); the broadcast address removes every peer
// (kind 13, 0x10000 with code 0) with one broadcast deauthentication. The firmware's own leave events that follow
// find no peer and tell NDIS nothing more.
TEST_F(SoftApTest, DisassociationByOneAddressOrByBroadcast) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    const MacAddress kC = {0x02, 0xCC, 0, 0, 0, 0x03};
    for (const MacAddress& m : {kA, kB, kC}) ASSERT_TRUE(join(m));
    const std::size_t base = told(kDisassociation).size();
    ASSERT_EQ(peer_list().size(), 3u);

    Bytes request(12, 0);
    request[0] = 0x80, request[1] = 1, request[2] = 12;
    std::memcpy(request.data() + 4, kA.data(), 6);
    request[10] = 3;
    EXPECT_EQ(device.set(kDisassociate, request, kApPort).status, NDIS_STATUS_SUCCESS);
    machine.advance(50'000'000);
    auto gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), base + 1);
    EXPECT_EQ(Bytes(gone.back().buffer.begin() + 4, gone.back().buffer.begin() + 10), mac_bytes(kA));
    EXPECT_EQ(status_reader::le32(gone.back().buffer, 12), 7u);
    EXPECT_EQ(fw_ap().uap.stations, (std::vector<MacAddress>{kB, kC}));

    std::memset(request.data() + 4, 0xFF, 6);
    const std::size_t deauths_before = fw().commands().size();
    EXPECT_EQ(device.set(kDisassociate, request, kApPort).status, NDIS_STATUS_SUCCESS);
    machine.advance(50'000'000);
    gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), base + 3);
    for (std::size_t i = base + 1; i < gone.size(); ++i) EXPECT_EQ(status_reader::le32(gone[i].buffer, 12), 0x10000u);
    std::size_t broadcast_deauths = 0;
    for (std::size_t i = deauths_before; i < fw().commands().size(); ++i) {
        const auto& c = fw().commands()[i];
        if (c.code == 0x00b5 && Bytes(c.bytes.begin() + 8, c.bytes.begin() + 14) == Bytes(6, 0xFF)) ++broadcast_deauths;
    }
    EXPECT_EQ(broadcast_deauths, 1u);
    EXPECT_TRUE(peer_list().empty());
}

// A stop removes every peer (kind 13), releases the BSS, tells NDIS the access point can run again, runs the
// caller's completion once, and the access point starts again.
TEST_F(SoftApTest, StopRemovesEveryPeerCompletesOnceAndAllowsARestart) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    ASSERT_TRUE(join(kB));
    int calls = 0;
    const auto done = [](pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID context) {
        ++*static_cast<int*>(context);
        return CORA_STATUS_SUCCESS;
    };
    EXPECT_EQ(pavo_ap_stop_bss(ppavo, done, &calls), CORA_STATUS_PENDING);
    EXPECT_TRUE(peer_list().empty());
    machine.advance(50'000'000);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ap_state(), 0u);
    EXPECT_FALSE(fw_ap().uap.started);
    EXPECT_EQ(told(kDisassociation).size(), 2u);
    ASSERT_EQ(told(kCanSustainAp).size(), 1u);
    EXPECT_EQ(pavo_ap_stop_bss(ppavo, done, &calls), CORA_STATUS_SUCCESS);  // already stopped: nothing to wait for
    EXPECT_EQ(calls, 1);

    EXPECT_EQ(start().status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(fw_ap().uap.started);
    EXPECT_EQ(pavo_ap_enum_peer_macs(ppavo, nullptr, nullptr), CORA_STATUS_INVAL);
    expect_no_violations();
}

// NDIS sets a port's mode after resetting it; a port set back to station mode while its access point runs keeps
// it running until that reset, which stops it by the interface's kind: peers told, the BSS stopped, startable again.
TEST_F(SoftApTest, AModeChangeLeavesTheAccessPointToTheResetThatStopsIt) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    Bytes mode(8, 0);
    mode[4] = 0x04;  // station
    ASSERT_EQ(device.set(kOperationMode, mode, kApPort).status, NDIS_STATUS_SUCCESS);
    machine.advance(20'000'000);
    EXPECT_TRUE(fw_ap().uap.started);
    EXPECT_EQ(ap_state(), 3u);
    EXPECT_TRUE(told(kDisassociation).empty());

    host::OidRequestArgs reset;
    reset.type = NdisRequestMethod;
    reset.oid = 0x0D010310;  // OID_DOT11_RESET_REQUEST: a MAC reset
    reset.input = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    reset.output_length = 12;
    reset.port = kApPort;
    const std::uint64_t id = device.issue(reset);
    machine.run_until([&] { return device.oid(id).completed; });
    machine.advance(20'000'000);
    EXPECT_EQ(device.oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(fw_ap().uap.started);
    EXPECT_EQ(ap_state(), 0u);
    EXPECT_EQ(told(kDisassociation).size(), 1u);
    expect_no_violations();
}

// A halt with stations still joined frees every record: nothing the module allocated outlives the adapter.
TEST_F(SoftApTest, AHaltWithPeersLeavesNothingBehind) {
    const std::size_t before_start = live_blocks();
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    ASSERT_TRUE(join(kB));
    EXPECT_GT(live_blocks(), before_start);
    device.set_status_observer(nullptr);
    device.halt();
    halted = true;
    EXPECT_EQ(pavo_global_adapter, nullptr);
    expect_no_violations();
}

// Stations whose association requests are malformed: each is indicated with exactly the bytes it sent after the
// frame control (nothing read or copied past them), decided by the host, and joins without harm to the others.
TEST_F(SoftApTest, MalformedAssociationRequestsAreIndicatedAsSentAndNothingReadsPastThem) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    struct Case {
        const char* name;
        Bytes request;
    };
    const Case cases[] = {
        {"frame control only", {0x00, 0x00}},
        {"fixed fields cut short", {0x00, 0x00, 0x01}},
        {"element longer than the frame", {0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x20, 't', 'e', 'v'}},
        {"HT capabilities cut short", {0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x2D, 0x1A, 0x6E, 0x10}},
        {"reassociation without its current AP", {0x20, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x02, 0x57}},
    };
    UCHAR last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MacAddress station = {0x02, 0x4D, 0, 0, 0, ++last};
        const std::size_t before = told(kRequestReceived).size();
        ASSERT_TRUE(join(station, c.request));
        const auto requests = told(kRequestReceived);
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        ASSERT_GE(r.buffer.size(), 20u);
        EXPECT_EQ(Bytes(r.buffer.begin() + 4, r.buffer.begin() + 10), mac_bytes(station));
        EXPECT_EQ(status_reader::le32(r.buffer, 16), c.request.size() - 2);
        EXPECT_EQ(Bytes(r.buffer.begin() + 20, r.buffer.end()), Bytes(c.request.begin() + 2, c.request.end()));
        EXPECT_EQ(device.oid(decisions.back()).status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(fw_ap().uap.stations.size(), std::size(cases));
    EXPECT_EQ(peer_list().size(), std::size(cases));
    expect_no_violations();
}

// The keys the host's authenticator hands over for the access point's stations reach the micro-AP interface: the
// station's pairwise key with its address, the group key with its index; removing the pairwise key leaves the group's.
TEST_F(SoftApTest, KeysForAStationAreHeldByTheMicroApInterface) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    const auto le32 = [](ULONG v) {
        return Bytes{static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
                     static_cast<UCHAR>(v >> 24)};
    };
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes pairwise(16), group(16);
    for (UCHAR i = 0; i < 16; ++i) pairwise[i] = static_cast<UCHAR>(0xA0 + i), group[i] = static_cast<UCHAR>(0xC0 + i);
    // CCMP key data: the receive counter, then the key length and the key.
    const auto ccmp = [&](const Bytes& key) { return cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0}, le32(16), key}); };
    const auto mapping = [&](bool remove, const Bytes& data, UCHAR length) {
        return cat({Bytes{0x80, 0x01, 16, 0}, le32(0), le32(0), mac_bytes(kA), Bytes{0, 0}, le32(4), le32(0),
                    Bytes{static_cast<UCHAR>(remove ? 1 : 0), 0, length, 0}, data});
    };
    constexpr NDIS_OID kDefaultKey = 0x0E01018B;
    constexpr NDIS_OID kKeyMappingKey = 0x0E01018C;
    EXPECT_EQ(device.set(kKeyMappingKey, mapping(false, ccmp(pairwise), 28), kApPort).status, NDIS_STATUS_SUCCESS);
    const Bytes group_key = cat({Bytes{0x80, 0x01, 24, 0}, le32(1), le32(4), Bytes(6, 0), Bytes{0, 0, 28, 0}, ccmp(group)});
    EXPECT_EQ(device.set(kDefaultKey, group_key, kApPort).status, NDIS_STATUS_SUCCESS);
    const auto held = [&](bool pairwise_key) -> const wlan_fw::InstalledKey* {
        for (const wlan_fw::InstalledKey& k : fw_ap().keys)
            if (k.pairwise() == pairwise_key) return &k;
        return nullptr;
    };
    const wlan_fw::InstalledKey* station_key = held(true);
    ASSERT_NE(station_key, nullptr);
    EXPECT_EQ(station_key->type, 2);  // AES-CCMP
    EXPECT_EQ(station_key->key, pairwise);
    EXPECT_EQ(station_key->peer, kA);
    const wlan_fw::InstalledKey* group_held = held(false);
    ASSERT_NE(group_held, nullptr);
    EXPECT_EQ(group_held->key, group);
    EXPECT_EQ(group_held->index, 1);
    EXPECT_TRUE(fw().state().interfaces.at(0).keys.empty());  // nothing went to the station interface

    EXPECT_EQ(device.set(kKeyMappingKey, mapping(true, {}, 0), kApPort).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(held(true), nullptr);
    EXPECT_NE(held(false), nullptr);
    expect_no_violations();
}

// A station in power save: what NDIS sends it completes at once (the firmware holds it), reaches it in order when
// it wakes, and is lost without a second completion when it leaves dozing; the other station is served throughout.
TEST_F(SoftApTest, FramesForADozingStationWaitInTheFirmwareAndTheirSendsCompleteOnce) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    ASSERT_TRUE(join(kB));
    ASSERT_TRUE(fw().uap_station_power_save(0, kB, true));
    const std::vector<Bytes> for_b = {to_station(kB, 40, 0x10), to_station(kB, 60, 0x20), to_station(kB, 20, 0x30)};
    const Bytes for_a = to_station(kA, 50, 0x40);
    const auto b_sends = send_to(for_b);
    const auto a_sends = send_to({for_a});
    machine.advance(20'000'000);
    EXPECT_EQ(completed(b_sends), 3u);
    EXPECT_EQ(completed(a_sends), 1u);
    EXPECT_EQ(delivered_to(kA), std::vector<Bytes>{for_a});
    EXPECT_TRUE(delivered_to(kB).empty());
    EXPECT_EQ(fw_ap().uap.buffered.size(), 3u);

    ASSERT_TRUE(fw().uap_station_power_save(0, kB, false));
    EXPECT_EQ(delivered_to(kB), for_b);  // byte for byte, in the order sent
    EXPECT_TRUE(fw_ap().uap.buffered.empty());

    // Dozing again, B is disassociated by NDIS: what was held for it is lost with it, its send completed once.
    ASSERT_TRUE(fw().uap_station_power_save(0, kB, true));
    const auto lost = send_to({to_station(kB, 30, 0x50)});
    machine.advance(20'000'000);
    Bytes request(12, 0);
    request[0] = 0x80, request[1] = 1, request[2] = 12;
    std::copy(kB.begin(), kB.end(), request.begin() + 4);
    request[10] = 3;
    ASSERT_EQ(device.set(kDisassociate, request, kApPort).status, NDIS_STATUS_SUCCESS);
    machine.advance(20'000'000);
    EXPECT_EQ(completed(lost), 1u);
    EXPECT_EQ(delivered_to(kB).size(), 3u);
    EXPECT_EQ(fw_ap().uap.dropped_for_leavers, 1u);
    EXPECT_FALSE(fw().uap_station_power_save(0, kB, false));  // no longer in the BSS
    EXPECT_EQ(device.outstanding_sends(), 0u);
    expect_no_violations();
}

// Sends to the stations still on their way when the access point stops, its port changes mode, or the adapter
// pauses, halts or is removed complete once each, and none is left outstanding.
enum class Stopper { ap_stop, mode_change, pause, halt, removal };

class SoftApStopTest : public SoftApTest, public ::testing::WithParamInterface<Stopper> {};

TEST_P(SoftApStopTest, EverySendInFlightCompletesOnce) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kA));
    ASSERT_TRUE(join(kB));
    ASSERT_TRUE(fw().uap_station_power_save(0, kB, true));  // B's frames wait in the firmware
    // The driver hands a send back once it has copied it; with each data transfer taking 5 ms on the bus, more
    // sends than it has copies for are still NDIS's when the stop comes.
    device_of().faults().delay_transfer(0x02, 5'000'000, 1, 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < 320; ++i) frames.push_back(to_station(i % 2 == 0 ? kA : kB, 40 + i % 64, static_cast<UCHAR>(i)));
    const auto ids = send_to(frames);
    ASSERT_GT(device.outstanding_sends(), 0u);
    switch (GetParam()) {
    case Stopper::ap_stop: EXPECT_EQ(pavo_ap_stop_bss(ppavo, nullptr, nullptr), CORA_STATUS_PENDING); break;
    case Stopper::mode_change: {
        Bytes mode(8, 0);
        mode[4] = 1;  // station
        device.set(kOperationMode, mode, kApPort);
        break;
    }
    case Stopper::pause: device.pause(); break;
    case Stopper::halt:
        device.set_status_observer(nullptr);
        device.halt();
        halted = true;
        break;
    case Stopper::removal:
        device.set_status_observer(nullptr);
        ndis.remove_adapter(device);
        halted = true;
        break;
    }
    machine.advance(3'000'000'000);
    std::size_t done = 0;
    for (std::uint64_t id : ids) {
        const host::SendRecord* r = device.send_record(id);
        done += r != nullptr && r->completed;
    }
    EXPECT_EQ(done, ids.size());
    EXPECT_EQ(device.outstanding_sends(), 0u);
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Stoppers, SoftApStopTest,
                         ::testing::Values(Stopper::ap_stop, Stopper::mode_change, Stopper::pause, Stopper::halt,
                                           Stopper::removal));

// A management-frame event as the core raises it: the station, the frame control, then the frame body.
struct FrameEvent {
    std::vector<UCHAR> storage;
    cora_event* event() { return reinterpret_cast<cora_event*>(storage.data()); }
    FrameEvent(ULONG id, ULONG bss_index, const Bytes& body, std::size_t slack = 8)
        : storage(offsetof(cora_event, body) + body.size() + slack, 0xEE) {
        event()->bss_index = bss_index;
        event()->event_id = id;
        event()->event_len = static_cast<ULONG>(body.size());
        if (!body.empty()) std::memcpy(storage.data() + offsetof(cora_event, body), body.data(), body.size());
    }
};

Bytes frame(const MacAddress& station, UCHAR frame_control, const Bytes& body) {
    Bytes b(station.begin(), station.end());
    b.push_back(frame_control);
    b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Row by row: events too short for what their handler reads are refused before any field is read, and a response
// shorter than capability, status and id has nothing written into it.
TEST_F(SoftApTest, ShortEventsAreRefusedBeforeAnyFieldIsRead) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    const ULONG bss = pavo_get_priv(ppavo, 1)->bss_index;
    struct Case {
        const char* name;
        ULONG id;
        Bytes body;
    };
    const Case cases[] = {
        {"BSS start without its channel", 0x20, {}},
        {"request shorter than station and frame control", 0x24, Bytes(7, 0)},
        {"response shorter than station and frame control", 0x25, Bytes(7, 0)},
        {"beacon shorter than station and frame control", 0x26, Bytes(7, 0)},
        {"disconnect without the whole station address", 0x28, Bytes(7, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameEvent e(c.id, bss, c.body);
        EXPECT_EQ(pavo_ap_event(ppavo, e.event()), CORA_STATUS_INVAL);
        EXPECT_TRUE(std::all_of(e.storage.begin() + offsetof(cora_event, body) + c.body.size(), e.storage.end(),
                                [](UCHAR b) { return b == 0xEE; }));
    }
    EXPECT_TRUE(told(kStarted).empty());
    EXPECT_TRUE(told(kDisassociation).empty());

    // A 5-byte response: stored as it is, its bytes 4 and 5 (beyond it) untouched.
    FrameEvent shortest(0x25, bss, frame(kA, 0x10, {1, 0, 0, 0, 9}));
    EXPECT_EQ(pavo_ap_event(ppavo, shortest.event()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(shortest.storage[offsetof(cora_event, body) + 8 + 4], 9);
    EXPECT_EQ(shortest.storage[offsetof(cora_event, body) + 8 + 5], 0xEE);

    cora_event unknown{};
    unknown.bss_index = bss;
    unknown.event_id = 0x23;
    EXPECT_EQ(pavo_ap_event(ppavo, &unknown), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_ap_event(ppavo, nullptr), CORA_STATUS_INVAL);
    unknown.bss_index = 9;
    EXPECT_EQ(pavo_ap_event(ppavo, &unknown), CORA_STATUS_FAILURE);
}

// The same request again while the host's decision on it is under way is dropped; a disconnect of a station
// whose completion was never told tells it first, then the disassociation (kind 14 with the station's reason).
TEST_F(SoftApTest, ARepeatedRequestIsDroppedAndAnUntoldLeaverIsCompletedFirst) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    const ULONG bss = pavo_get_priv(ppavo, 1)->bss_index;
    FrameEvent request(0x24, bss, frame(kA, 0x20, Bytes(kRequest.begin() + 2, kRequest.end())));
    int inner = 0;
    device.set_status_observer([&](const host::StatusRecord& record) {
        if (record.code != kRequestReceived || inner++ != 0) return;
        FrameEvent again(0x24, bss, frame(kA, 0x20, Bytes(kRequest.begin() + 2, kRequest.end())));
        EXPECT_EQ(pavo_ap_event(ppavo, again.event()), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_ap_incoming_decision(ppavo, kA.data(), 0), CORA_STATUS_PENDING);
    });
    EXPECT_EQ(pavo_ap_event(ppavo, request.event()), CORA_STATUS_SUCCESS);
    const auto requests = told(kRequestReceived);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].buffer[10], 1);  // subtype 0x20: a reassociation
    device.set_status_observer(nullptr);

    const Bytes leave = {3, 0, kA[0], kA[1], kA[2], kA[3], kA[4], kA[5]};
    FrameEvent disconnect(0x28, bss, leave);
    EXPECT_EQ(pavo_ap_event(ppavo, disconnect.event()), CORA_STATUS_SUCCESS);
    ASSERT_EQ(told(kCompletion).size(), 1u);
    EXPECT_EQ(status_reader::le32(told(kCompletion)[0].buffer, 12), 1u);  // no response was seen
    const auto gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(status_reader::le32(gone[0].buffer, 12), 0x20003u);
    EXPECT_GT(gone[0].at_ns, told(kCompletion)[0].at_ns - 1);
    EXPECT_TRUE(peer_list().empty());
}

// The core's association-request event carries the station, the frame control and the frame body, no sequence
// control: a repeat is recognised by its bytes while the station's association is not complete. Step by step, the
// number of requests NDIS has been told of.
TEST_F(SoftApTest, ARepeatIsTheSameBytesFromAStationWhoseAssociationIsNotComplete) {
    ASSERT_EQ(start().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    const ULONG bss = pavo_get_priv(ppavo, 1)->bss_index;
    const Bytes body(kRequest.begin() + 2, kRequest.end());
    Bytes other_interval = body;
    other_interval[2] = 0x14;  // listen interval 20
    struct Step {
        const char* name;
        ULONG id;
        Bytes event;
        std::size_t requests;  // told so far
    };
    const Step steps[] = {
        {"first request", 0x24, frame(kA, 0x00, body), 1},
        {"the same bytes again", 0x24, frame(kA, 0x00, body), 1},
        {"the same bytes from another station", 0x24, frame(kB, 0x00, body), 2},
        {"another listen interval", 0x24, frame(kA, 0x00, other_interval), 3},
        {"a reassociation of the same body", 0x24, frame(kA, 0x20, other_interval), 4},
        {"the first request's bytes once more", 0x24, frame(kA, 0x20, other_interval), 4},
        // The firmware's response to A, then the beacon that completes A's association: its next request starts a
        // new one.
        {"response to A", 0x25, frame(kA, 0x10, {0x01, 0x00, 0x00, 0x00, 0x01, 0xC0}), 4},
        {"beacon", 0x26, frame(kA, 0x80, Bytes(12, 0)), 4},
        {"the same bytes after the completion", 0x24, frame(kA, 0x20, other_interval), 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        FrameEvent e(step.id, bss, step.event);
        EXPECT_EQ(pavo_ap_event(ppavo, e.event()), CORA_STATUS_SUCCESS);
        EXPECT_EQ(told(kRequestReceived).size(), step.requests);
    }
    // Each told request carries its station and its own frame body.
    const auto requests = told(kRequestReceived);
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(Bytes(requests[1].buffer.begin() + 4, requests[1].buffer.begin() + 10), mac_bytes(kB));
    expect_no_violations();
}

TEST_F(SoftApTest, AdditionalElementsAreStoredAndAnsweredWithTheirLengths) {
    // 30 bytes of beacon elements; a 24-byte query buffer is told it needs 50 (below 20 bytes the dispatcher answers
    // for the row's fixed part).
    Bytes set(20 + 30, 0);
    set[0] = 0x80, set[1] = 1, set[2] = 20;
    set[4] = 20, set[8] = 30;
    for (UCHAR i = 0; i < 30; ++i) set[20 + i] = i;
    EXPECT_EQ(device.set(kAdditionalIe, set, kApPort).status, NDIS_STATUS_SUCCESS);
    host::OidResult result = device.query(kAdditionalIe, 24, kApPort);
    EXPECT_EQ(result.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(result.bytes_needed, 50u);
    result = device.query(kAdditionalIe, 64, kApPort);
    ASSERT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(status_reader::le32(result.data, 4), 20u);
    EXPECT_EQ(status_reader::le32(result.data, 8), 30u);
    EXPECT_EQ(status_reader::le32(result.data, 12), 0u);
    EXPECT_EQ(status_reader::le32(result.data, 16), 0u);
    EXPECT_EQ(Bytes(result.data.begin() + 20, result.data.begin() + 50), Bytes(set.begin() + 20, set.end()));

    // Elements whose end lies past the buffer, or past what 32 bits count, are refused and change nothing.
    for (ULONG offset : {21u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(offset);
        Bytes bad = set;
        std::memcpy(bad.data() + 4, &offset, 4);
        EXPECT_NE(device.set(kAdditionalIe, bad, kApPort).status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(device.query(kAdditionalIe, 64, kApPort).bytes_written, 50u);

    // None at all clears both.
    Bytes none(20, 0);
    none[0] = 0x80, none[1] = 1, none[2] = 20;
    EXPECT_EQ(device.set(kAdditionalIe, none, kApPort).status, NDIS_STATUS_SUCCESS);
    result = device.query(kAdditionalIe, 64, kApPort);
    EXPECT_EQ(status_reader::le32(result.data, 8), 0u);
    expect_no_violations();
}

}  // namespace soft_ap_test
