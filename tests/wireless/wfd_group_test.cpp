// Wi-Fi Direct groups over the driver and the simulated adapter: the group owner's start and stop as the firmware
// receives them, its peers joining and leaving with their indications, and the client's join of a peer's group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "frame/pavo_timer.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_wfd.h"
#include "station_connect.h"
#include "status_reader.h"
#include "wlan_supplicant.h"
#include "wireless_fixture.h"

namespace wfd_group_test {

using adapter_test::AdapterTest;
using Bytes = std::vector<UCHAR>;
using wlan_fw::MacAddress;

constexpr NDIS_PORT_NUMBER kGoPort = 4;
constexpr NDIS_PORT_NUMBER kClientPort = 5;
constexpr ULONG kGoIndex = 3;      // the first role interface (firmware interface 1)
constexpr ULONG kClientIndex = 4;  // the second (firmware interface 2)
constexpr std::uint8_t kGoNum = 1;
constexpr NDIS_OID kStartGo = 0x0E060102;
constexpr NDIS_OID kJoinGroup = 0x0E060104;
constexpr NDIS_OID kDisassociate = 0x0E030105;
constexpr NDIS_OID kPeerInfo = 0x0E030108;
constexpr NDIS_OID kNicPowerState = 0x0D010311;
constexpr NDIS_STATUS kStarted = 0x4003000D;
constexpr NDIS_STATUS kRequestReceived = 0x4003000E;
constexpr NDIS_STATUS kCompletion = 0x4003000F;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kLinkState = 0x40010017;
constexpr ULONG kFailure = 0xC0000001;

// Firmware command codes.
constexpr std::uint16_t kBssMode = 0x00f7;
constexpr std::uint16_t kUapConfigure = 0x00b0;
constexpr std::uint16_t kUapStart = 0x00b1;
constexpr std::uint16_t kUapStop = 0x00b2;
constexpr std::uint16_t kUapReset = 0x00af;
constexpr std::uint16_t kWfdParams = 0x00ea;
constexpr std::uint16_t kWfdMode = 0x00eb;
constexpr std::uint16_t kDecisionCmd = 0x0105;

const MacAddress kPeerA = {0x02, 0xAA, 0x50, 0x45, 0x45, 0x01};
const MacAddress kPeerB = {0x02, 0xBB, 0x50, 0x45, 0x45, 0x02};
const std::string kGroupSsid = "DIRECT-tv-Group";
// An association request from its frame control on: capability, listen interval, SSID, rates, then an RSN element
// (WPA2-PSK, CCMP).
[[maybe_unused]] Bytes request_with(bool rsn) {
    Bytes r = {0x00, 0x00, 0x31, 0x04, 0x0A, 0x00, 0x00, static_cast<UCHAR>(kGroupSsid.size())};
    for (char ch : kGroupSsid) r.push_back(static_cast<UCHAR>(ch));
    for (UCHAR b : {0x01, 0x04, 0x8C, 0x12, 0x98, 0x24}) r.push_back(b);
    if (rsn) {
        for (UCHAR b : {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00,
                        0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00})
            r.push_back(b);
    }
    return r;
}

struct Command {
    std::uint16_t code;
    std::uint8_t bss_num;
    Bytes body;  // after the 8-byte header
};

class WfdGroupTest : public AdapterTest {
protected:
    WfdGroupTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
        bind(kGoIndex, kGoPort, OPERATION_MODE_WFD_GROUP_OWNER);
        bind(kClientIndex, kClientPort, OPERATION_MODE_WFD_CLIENT);
        // The group NDIS asks for: WPA2-PSK with CCMP on channel 6, WPS on.
        set_security(kGoPort, 6, 5);
        ULONG channel = 6;
        EXPECT_EQ(MIB::set_dot11_current_channel(ppavo, channel, kGoPort), CORA_STATUS_SUCCESS);
        EXPECT_EQ(MIB::set_dot11_wps_enabled(ppavo, 1, kGoPort), CORA_STATUS_SUCCESS);
        set_group_id(kGoPort, kGroupSsid);
        fw().clear_commands();
        (void)wireless_test::take_trace_lines();
    }
    ~WfdGroupTest() override {
        device.set_status_observer(nullptr);
        // The ports were bound by hand: NDIS never allocated them.
        for (ULONG index : {kGoIndex, kClientIndex}) {
            pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, index);
            pavo_wfd_remove_port(ppavo, pavo_port_of(ppriv));
            pavo_set_port_of(ppriv, 0);
        }
        device.halt();
    }

    void bind(ULONG index, NDIS_PORT_NUMBER port, ULONG mode) {
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, index);
        ASSERT_NE(ppriv, nullptr);
        pavo_set_port_of(ppriv, port);
        ppriv->operation_mode = mode;
        ASSERT_EQ(pavo_wfd_add_port(ppavo, port), CORA_STATUS_SUCCESS);
        ASSERT_EQ(pavo_mib_set_defaults(ppavo, port, 1), CORA_STATUS_SUCCESS);
    }
    void set_security(NDIS_PORT_NUMBER port, ULONG auth, ULONG cipher) {
        pavo_mib_auth_algo_list auths{};
        auths.count = 1;
        auths.algorithms[0] = auth;
        EXPECT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auths, port), CORA_STATUS_SUCCESS);
        pavo_mib_cipher_algo_list ciphers{};
        ciphers.count = 1;
        ciphers.algorithms[0] = cipher;
        EXPECT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, port), CORA_STATUS_SUCCESS);
    }
    void set_group_id(NDIS_PORT_NUMBER port, const std::string& ssid) {
        pavo_mib_group_id group{};
        const UCHAR address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(group.bytes, address, 6);
        group.bytes[8] = static_cast<UCHAR>(ssid.size());
        std::memcpy(group.bytes + 12, ssid.data(), ssid.size());
        EXPECT_EQ(MIB::set_dot11_wfd_desired_group_id(ppavo, group, port), CORA_STATUS_SUCCESS);
    }

    wlan_fw::FirmwareSim& fw() { return *device_of().firmware(); }
    // The commands sent since the last look, in order.
    std::vector<Command> sent() {
        std::vector<Command> out;
        for (const auto& c : fw().commands())
            out.push_back({c.code, wlan_fw::sequence_bss_num(c.sequence), Bytes(c.bytes.begin() + 8, c.bytes.end())});
        fw().clear_commands();
        return out;
    }
    static std::vector<std::uint16_t> codes(const std::vector<Command>& commands) {
        std::vector<std::uint16_t> out;
        for (const Command& c : commands) out.push_back(c.code);
        return out;
    }
    static const Command* find(const std::vector<Command>& commands, std::uint16_t code) {
        for (const Command& c : commands)
            if (c.code == code) return &c;
        return nullptr;
    }
    // The TLVs of a command body from `from` on: type -> value.
    static std::vector<std::pair<std::uint16_t, Bytes>> tlvs(const Bytes& body, std::size_t from) {
        std::vector<std::pair<std::uint16_t, Bytes>> out;
        while (from + 4 <= body.size()) {
            const std::uint16_t type = static_cast<std::uint16_t>(body[from] | body[from + 1] << 8);
            const std::size_t len = static_cast<std::size_t>(body[from + 2] | body[from + 3] << 8);
            if (from + 4 + len > body.size()) break;
            out.emplace_back(type, Bytes(body.begin() + static_cast<long>(from + 4),
                                         body.begin() + static_cast<long>(from + 4 + len)));
            from += 4 + len;
        }
        return out;
    }
    static Bytes tlv(const std::vector<std::pair<std::uint16_t, Bytes>>& all, std::uint16_t type) {
        for (const auto& [t, v] : all)
            if (t == type) return v;
        return {};
    }
    // Runs fn(ppavo) in a main-process pass, where the group owner's completions write its state, and answers its
    // status.
    template <typename Fn>
    cora_status in_main_pass(Fn fn) {
        struct Call {
            Fn* fn;
            cora_status status;
        } call{&fn, CORA_STATUS_FAILURE};
        machine.run_on(0, PASSIVE_LEVEL, [&] {
            (void)pavo_main_call(
                ppavo,
                [](pavo_adapter* p, NDIS_PORT_NUMBER, PVOID context) {
                    auto* c = static_cast<Call*>(context);
                    c->status = (*c->fn)(p);
                    return CORA_STATUS_SUCCESS;
                },
                0, &call);
        });
        return call.status;
    }
    ULONG go_state() {
        ULONG state = 99;
        EXPECT_EQ(in_main_pass([&](pavo_adapter* p) { return pavo_wfd_get_go_state(p, kGoPort, &state); }),
                  CORA_STATUS_SUCCESS);
        return state;
    }
    std::vector<host::StatusRecord> told(NDIS_STATUS code) { return status_reader::of_code(device, code); }
    wlan_fw::InterfaceState& fw_go() {
        for (auto& i : fw().state().interfaces)
            if (i.bss_type == 2 && i.bss_num == kGoNum) return i;
        throw std::logic_error("no group-owner interface");
    }
    // The client's firmware interface (Wi-Fi Direct interface 2).
    wlan_fw::InterfaceState* fw_client() {
        for (auto& i : fw().state().interfaces)
            if (i.bss_type == 2 && i.bss_num == 2) return &i;
        return nullptr;
    }
    // NDIS disconnects the client from its group: the link ends on both sides.
    void leave_group(const wlan_fw::InterfaceState& client) {
        const host::OidResult left = device.set(0x0E060105, {}, kClientPort);
        machine.advance(100'000'000);
        EXPECT_EQ(left.status, NDIS_STATUS_SUCCESS);
        EXPECT_FALSE(pavo_wfd_is_client_connected(ppavo, kClientPort));
        EXPECT_FALSE(client.link.connected());
    }
    host::OidResult start_go() {
        host::OidResult r = device.set(kStartGo, {}, kGoPort);
        machine.advance(50'000'000);
        return r;
    }

    // The host answers each incoming request at once: accept, or refuse with `reason`.
    void decide_at_once(bool accept, USHORT reason = 0) {
        adapter_test::decide_incoming_at_once(device, kGoPort, accept, reason);
    }
    bool join(const MacAddress& peer, const Bytes& request, std::uint16_t sequence) {
        const bool asked = fw().wfd_station_request(kGoNum, peer, request, sequence);
        machine.advance(50'000'000);
        return asked;
    }
    // The peer list as NDIS reads it.
    std::vector<Bytes> peer_list() {
        const host::OidResult result = device.query(kPeerInfo, 16 + 352 * 8, kGoPort);
        std::vector<Bytes> peers;
        if (result.status != NDIS_STATUS_SUCCESS) return peers;
        const std::uint32_t count = status_reader::le32(result.data, 4);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 16 + 352 * i;
            peers.emplace_back(result.data.begin() + static_cast<long>(at),
                               result.data.begin() + static_cast<long>(at + 6));
        }
        return peers;
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
};

[[maybe_unused]] Bytes mac_bytes(const MacAddress& m) { return Bytes(m.begin(), m.end()); }

// The group owner is reported running only after every step of its start: the access-point role, the BSS
// configuration with the group owner's values, the Wi-Fi Direct parameters, modes 10 and 2, the BSS start. An
// interface that has the access-point role already skips the role request and nothing else.
TEST_F(WfdGroupTest, GroupOwnerStartsWithItsBssConfiguredBeforeItIsReportedRunning) {
    for (bool had_ap_role : {false, true}) {
        SCOPED_TRACE(had_ap_role);
        if (had_ap_role) {
            // Back to no group, keeping the access-point role the last start gave the interface.
            pavo_wfd_set_go_state(ppavo, kGoPort, 0);
            fw_go().uap.started = false;
            fw().clear_commands();
        }
        const std::size_t links_before = told(kLinkState).size();
        const host::OidResult r = start_go();
        EXPECT_TRUE(r.pended);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(go_state(), 7u);
        const std::vector<Command> commands = sent();
        std::vector<std::uint16_t> steps;
        for (const Command& c : commands)
            if (c.code == kBssMode || (c.code == kUapConfigure && c.body[0] == 1) || c.code == kWfdParams ||
                c.code == kWfdMode || c.code == kUapStart)
                steps.push_back(c.code);
        if (had_ap_role) {
            EXPECT_EQ(steps, (std::vector<std::uint16_t>{kUapConfigure, kWfdParams, kWfdMode, kWfdMode, kUapStart}));
        } else {
            EXPECT_EQ(steps, (std::vector<std::uint16_t>{kBssMode, kUapConfigure, kWfdParams, kWfdMode, kWfdMode,
                                                         kUapStart}));
            EXPECT_EQ(find(commands, kBssMode)->body, (Bytes{0x02}));
        }
        for (const Command& c : commands) EXPECT_EQ(c.bss_num, kGoNum);
        std::vector<Bytes> modes;
        for (const Command& c : commands)
            if (c.code == kWfdMode) modes.push_back(c.body);
        EXPECT_EQ(modes, (std::vector<Bytes>{{0x01, 0x00, 0x0A, 0x00}, {0x01, 0x00, 0x02, 0x00}}));
        // The configuration: OFDM rates only, the group owner's settings, WPA2-PSK with CCMP, no BSSID, no SSID.
        const Command* config = nullptr;
        for (const Command& c : commands)
            if (c.code == kUapConfigure && c.body[0] == 1) config = &c;
        ASSERT_NE(config, nullptr);
        const auto all = tlvs(config->body, 2);
        struct Want {
            std::uint16_t type;
            Bytes value;
        };
        for (const Want& w : {Want{0x0001, {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}}, Want{0x0130, {0x01}},
                              Want{0x012f, {0x14}}, Want{0x0155, {0x04, 0x00}}, Want{0x0133, {0x2B, 0x09}},
                              Want{0x015d, {0x0E}}, Want{0x012a, {0x00, 0x06}}, Want{0x0140, {0x20, 0x00}},
                              Want{0x0141, {0x02, 0x00}}, Want{0x0191, {0x20, 0x00, 0x08, 0x00}},
                              Want{0x0192, {0x08, 0x00}}, Want{0x0164, {0x01}}}) {
            SCOPED_TRACE(w.type);
            EXPECT_EQ(tlv(all, w.type), w.value);
        }
        for (std::uint16_t absent : {0x0000, 0x012b, 0x0146})
            EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](const auto& t) { return t.first == absent; }));
        // Only now is its link connected, at 54 Mb/s both ways.
        const auto links = told(kLinkState);
        ASSERT_EQ(links.size(), links_before + 1);
        EXPECT_EQ(links.back().port, kGoPort);
        EXPECT_TRUE(fw_go().uap.started);
    }
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// Each step of the start that the firmware refuses ends the start once: the access-point role back to station when
// the role had been taken, the group owner idle, the request failed. A start on a running group owner sends nothing.
TEST_F(WfdGroupTest, AStartStepThatFailsEndsTheStartOnceWithTheGroupOwnerIdle) {
    struct Case {
        const char* name;
        std::uint16_t code;
        std::uint64_t nth;
        bool role_back;
        ULONG status;
    };
    // The role request completes with the version read (0x0097) that follows the mode command; the role change
    // also reads the configuration (a get of 0x00b0) before the configuration is set.
    // A refused role ends the start with the refusal's own status (the core's "not permitted", NDIS_STATUS_NOT_ACCEPTED);
    // a later step ends it once the station role is back, with NDIS_STATUS_FAILURE.
    for (const Case& c : {Case{"role", 0x0097, 1, false, 0x00010003}, Case{"configuration", kUapConfigure, 2, true, kFailure},
                          Case{"parameters", kWfdParams, 1, true, kFailure}, Case{"mode 10", kWfdMode, 1, true, kFailure},
                          Case{"mode 2", kWfdMode, 2, true, kFailure}, Case{"BSS start", kUapStart, 1, true, kFailure}}) {
        SCOPED_TRACE(c.name);
        wlan_fw::CommandFault fault;
        fault.code = c.code;
        fault.nth = c.nth;
        fault.kind = wlan_fw::FaultKind::error_result;
        fw().add_fault(fault);
        const std::size_t links_before = told(kLinkState).size();
        const host::OidResult r = start_go();
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(static_cast<ULONG>(r.status), c.status);
        EXPECT_EQ(go_state(), 0u);
        EXPECT_EQ(told(kLinkState).size(), links_before);
        const std::vector<Command> commands = sent();
        std::vector<Bytes> roles;
        for (const Command& c2 : commands)
            if (c2.code == kBssMode) roles.push_back(c2.body);
        if (c.role_back) EXPECT_EQ(roles, (std::vector<Bytes>{{0x02}, {0x00}}));
        else EXPECT_EQ(roles, (std::vector<Bytes>{{0x02}}));
        EXPECT_FALSE(fw_go().uap.started);
        fw().clear_faults();
    }
    EXPECT_TRUE(fw().protocol_errors().empty());
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    (void)sent();
    const host::OidResult again = start_go();
    EXPECT_EQ(static_cast<ULONG>(again.status), 0xC0000184u);  // NDIS_STATUS_INVALID_STATE
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(go_state(), 7u);
}

// With the role held already, the start and the join run their first steps inside the request. Each allocation of
// either failing in turn (the driver's own records and the core's commands, which the core then refuses at once):
// the request pends and completes once, the port is left idle or running (startable), and a clean start or join
// afterwards succeeds.
TEST_F(WfdGroupTest, AStepRefusedAtOnceEndsTheStartOrTheJoinWithOneCompletion) {
    pavo_priv* go = pavo_get_priv_by_bss_index(ppavo, kGoIndex);
    ASSERT_NE(go, nullptr);
    // Back to no group with the access-point role kept: the next start begins inside the request.
    const auto hold_ap_role = [&] {
        if (go->bss_role != 1) {
            fw().clear_faults();
            ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
        }
        ASSERT_EQ(go->bss_role, 1);
        pavo_wfd_set_go_state(ppavo, kGoPort, 0);
        fw_go().uap.started = false;
    };
    hold_ap_role();
    std::uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("start, allocation " + std::to_string(n));
        faults().fail_nth_allocation(n);
        const host::OidResult r = start_go();
        const bool reached = !faults().allocation_rule_pending();
        faults().clear();
        machine.advance(100'000'000);
        EXPECT_TRUE(r.pended);
        EXPECT_TRUE(r.completed);
        const ULONG state = go_state();
        EXPECT_TRUE(state == 0u || state == 7u) << state;
        EXPECT_EQ(state == 7u, r.status == NDIS_STATUS_SUCCESS);
        // A start that failed gave the access-point role back, as one refused in a completion does.
        EXPECT_EQ(go->bss_role, state == 7u ? 1 : 0);
        expect_no_violations();
        if (!reached || n == 200) break;
        hold_ap_role();
    }
    EXPECT_GT(n, 3u);
    EXPECT_LT(n, 200u);
    hold_ap_role();
    EXPECT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(go_state(), 7u);

    // The client is a station already: its join begins inside the request too.
    wlan_fw::WfdPeer peer;
    std::copy(kPeerA.begin(), kPeerA.end(), peer.device_address.begin());
    peer.name = "Peer-One";
    fw().state().radio.networks.push_back(wlan_fw::wfd_peer_group(peer, kGroupSsid, 6));
    station_connect::Profile open;
    ASSERT_TRUE(station_connect::set_profile(device, open));
    pavo_mib_auth_algo_list auths{};
    pavo_mib_cipher_algo_list ciphers{};
    ASSERT_EQ(MIB::get_dot11_auth_algo_list(ppavo, &auths, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auths, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    set_group_id(kClientPort, kGroupSsid);
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kClientPort), CORA_STATUS_SUCCESS);
    const auto leave = [&] {
        if (!pavo_wfd_is_client_connected(ppavo, kClientPort)) return;
        EXPECT_EQ(device.set(0x0E060105, {}, kClientPort).status, NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
    };
    // The join's own steps, up to the connection's first scan, make the allocations of a clean join until the client
    // is connecting; what the connection does later is the connection's own.
    const std::uint64_t before = faults().allocations_seen();
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = kJoinGroup;
    args.port = kClientPort;
    const std::uint64_t clean = device.issue(args);
    ASSERT_TRUE(machine.run_until([&] {
        ULONG state = 0;
        return pavo_wfd_get_client_state(ppavo, kClientPort, &state) == CORA_STATUS_SUCCESS && state == 4;
    }));
    const std::uint64_t steps = faults().allocations_seen() - before;
    ASSERT_TRUE(device.wait_oid(clean));
    EXPECT_EQ(device.oid(clean).status, NDIS_STATUS_SUCCESS);
    machine.advance(100'000'000);
    leave();
    EXPECT_GT(steps, 3u);
    for (n = 1; n <= steps; ++n) {
        SCOPED_TRACE("join, allocation " + std::to_string(n));
        faults().fail_nth_allocation(n);
        const host::OidResult r = device.set(kJoinGroup, {}, kClientPort);
        faults().clear();
        machine.advance(200'000'000);
        EXPECT_TRUE(r.pended);
        EXPECT_TRUE(r.completed);
        expect_no_violations();
        leave();
        ULONG state = 99;
        EXPECT_EQ(pavo_wfd_get_client_state(ppavo, kClientPort, &state), CORA_STATUS_SUCCESS);
        EXPECT_EQ(state, 0u);
    }
    const host::OidResult joined = device.set(kJoinGroup, {}, kClientPort);
    machine.advance(200'000'000);
    EXPECT_EQ(joined.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(pavo_wfd_is_client_connected(ppavo, kClientPort));
    leave();
    expect_no_violations();
}

// The start's channel comes from the MIB: 0 and 166 on become 11; 149 is sent with operating class 125.
TEST_F(WfdGroupTest, TheProfileChannelPicksTheGroupOwnersChannelAndClass) {
    struct Case {
        ULONG mib_channel;
        UCHAR channel;
        UCHAR op_class;
    };
    for (const Case& c : {Case{0, 11, 81}, Case{170, 11, 81}, Case{165, 165, 125}, Case{149, 149, 125},
                          Case{1, 1, 81}}) {
        SCOPED_TRACE(c.mib_channel);
        ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, c.mib_channel, kGoPort), CORA_STATUS_SUCCESS);
        // The firmware's start is not the point here: it is refused, which ends the chain at once.
        wlan_fw::CommandFault fault;
        fault.code = kUapStart;
        fault.kind = wlan_fw::FaultKind::error_result;
        fw().add_fault(fault);
        start_go();
        const std::vector<Command> commands = sent();
        const Command* config = nullptr;
        for (const Command& command : commands)
            if (command.code == kUapConfigure && command.body[0] == 1) config = &command;
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(tlv(tlvs(config->body, 2), 0x012a), (Bytes{0x00, c.channel}));
        const Command* params = find(commands, kWfdParams);
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(tlv(tlvs(params->body, 2), 0x0187), (Bytes{'U', 'S', ' ', c.op_class, c.channel}));
        fw().clear_faults();
    }
}

// A MIB read that fails stops the start and the join before anything is sent: no group starts or joins without
// its security.
TEST_F(WfdGroupTest, AProfileThatCannotBeBuiltStopsTheStartAndTheJoin) {
    struct Case {
        const char* name;
        bool no_auth;
        bool no_cipher;
        ULONG cipher;
    };
    for (const Case& c : {Case{"no authentication", true, false, 5}, Case{"no cipher", false, true, 5},
                          Case{"unknown cipher", false, false, 7}}) {
        SCOPED_TRACE(c.name);
        for (NDIS_PORT_NUMBER port : {kGoPort, kClientPort}) {
            set_security(port, 6, c.cipher);
            if (c.no_auth) {
                EXPECT_EQ(MIB::set_dot11_auth_algo_list(ppavo, pavo_mib_auth_algo_list{}, port), CORA_STATUS_SUCCESS);
            }
            if (c.no_cipher) {
                EXPECT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{}, port),
                          CORA_STATUS_SUCCESS);
            }
            const host::OidResult r = device.set(port == kGoPort ? kStartGo : kJoinGroup, {}, port);
            EXPECT_FALSE(r.pended);
            EXPECT_NE(r.status, NDIS_STATUS_SUCCESS);
            machine.advance(20'000'000);
            EXPECT_TRUE(sent().empty());
        }
        EXPECT_EQ(go_state(), 0u);
    }
}

// A core event of the group owner's interface, built by hand for the paths the firmware does not take on its own.
struct GroupEvent {
    explicit GroupEvent(ULONG id, const Bytes& body) : bytes(12 + std::max<std::size_t>(body.size(), 4), 0) {
        auto* e = reinterpret_cast<cora_event*>(bytes.data());
        e->bss_index = kGoIndex;
        e->event_id = id;
        e->event_len = static_cast<ULONG>(body.size());
        std::copy(body.begin(), body.end(), bytes.begin() + 12);
    }
    cora_event* event() { return reinterpret_cast<cora_event*>(bytes.data()); }
    Bytes bytes;
};
// A management-frame event body: the 2-byte field, frame control, addresses 1 to 3, sequence control, address 4, body.
Bytes mgmt_body(UCHAR fc, const MacAddress& a1, const MacAddress& a2, USHORT sequence, const Bytes& body) {
    Bytes b(32, 0);
    b[2] = fc;
    std::copy(a1.begin(), a1.end(), b.begin() + 6);
    std::copy(a2.begin(), a2.end(), b.begin() + 12);
    b[24] = static_cast<UCHAR>(sequence << 4), b[25] = static_cast<UCHAR>(sequence >> 4);
    for (UCHAR byte : body) b.push_back(byte);
    return b;
}

// Peers that the host accepts join with the three indications, show in the peer list and leave with their
// disassociation; a peer is asked for WPS or an RSN element; a repeated request is dropped.
TEST_F(WfdGroupTest, PeersAssociateAndLeaveWithTheirIndications) {
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    (void)sent();
    const Bytes request = request_with(true);
    ASSERT_TRUE(join(kPeerA, request, 5));
    ASSERT_EQ(told(kStarted).size(), 1u);
    const auto asked = told(kRequestReceived);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Bytes(asked[0].buffer.begin() + 4, asked[0].buffer.begin() + 10), mac_bytes(kPeerA));
    EXPECT_EQ(asked[0].port, kGoPort);
    // The decision the firmware got: accepted, for that peer.
    const std::vector<Command> commands = sent();
    const Command* decision = find(commands, kDecisionCmd);
    ASSERT_NE(decision, nullptr);
    EXPECT_EQ(Bytes(decision->body.begin(), decision->body.begin() + 8),
              (Bytes{0x00, 0x00, 0x02, 0xAA, 0x50, 0x45, 0x45, 0x01}));
    EXPECT_EQ(told(kCompletion).size(), 1u);
    EXPECT_EQ(fw_go().uap.stations, (std::vector<MacAddress>{kPeerA}));
    EXPECT_EQ(peer_list(), (std::vector<Bytes>{mac_bytes(kPeerA)}));
    // The same request again (same sequence number) is dropped; a new one is indicated.
    ASSERT_TRUE(join(kPeerA, request, 5));
    EXPECT_EQ(told(kRequestReceived).size(), 1u);
    ASSERT_TRUE(join(kPeerA, request, 6));
    EXPECT_EQ(told(kRequestReceived).size(), 2u);
    EXPECT_EQ(peer_list().size(), 1u);

    // Without WPS a request that carries no RSN element is refused with status 42 though the host accepted it.
    ASSERT_EQ(MIB::set_dot11_wps_enabled(ppavo, 0, kGoPort), CORA_STATUS_SUCCESS);
    pavo_wfd_set_go_state(ppavo, kGoPort, 0);
    fw_go().uap.started = false;
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(join(kPeerB, request_with(false), 1));
    ASSERT_FALSE(fw().state().interfaces.empty());
    EXPECT_EQ(fw_go().uap.refused, (std::vector<std::pair<MacAddress, std::uint16_t>>{{kPeerB, 42}}));

    // The peer leaves: one disassociation (peer disassociated, with its reason), and the list forgets it.
    const std::size_t gone_before = told(kDisassociation).size();
    ASSERT_TRUE(fw().wfd_station_leaves(kGoNum, kPeerA, 8));
    machine.advance(20'000'000);
    // Its leaving emptied the BSS, which went idle: the refused peer still listed goes too.
    const auto gone = told(kDisassociation);
    std::vector<std::pair<Bytes, std::uint32_t>> reasons;
    for (std::size_t i = gone_before; i < gone.size(); ++i)
        reasons.emplace_back(Bytes(gone[i].buffer.begin() + 4, gone[i].buffer.begin() + 10),
                             status_reader::le32(gone[i].buffer, 12));
    EXPECT_EQ(reasons, (std::vector<std::pair<Bytes, std::uint32_t>>{{mac_bytes(kPeerA), 0x20008u},
                                                                      {mac_bytes(kPeerB), 0x10000u}}));
    const std::vector<Bytes> left = peer_list();
    EXPECT_TRUE(std::find(left.begin(), left.end(), mac_bytes(kPeerA)) == left.end());
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// The disassociate request: one peer is sent away; the broadcast address with no peers succeeds at once, and with
// peers restarts the BSS and completes from the restart.
TEST_F(WfdGroupTest, DisassociatingPeersSendsThemAwayAndTheBroadcastRestartsTheBss) {
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    const auto disassociate = [this](const MacAddress& peer, USHORT reason) {
        Bytes r(12, 0);
        r[0] = 0x80, r[1] = 1, r[2] = 12;
        std::copy(peer.begin(), peer.end(), r.begin() + 4);
        r[10] = static_cast<UCHAR>(reason);
        host::OidResult result = device.set(kDisassociate, r, kGoPort);
        machine.advance(50'000'000);
        return result;
    };
    const MacAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    (void)sent();
    host::OidResult r = disassociate(broadcast, 3);
    EXPECT_FALSE(r.pended);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(sent().empty());

    decide_at_once(true);
    ASSERT_TRUE(join(kPeerA, request_with(true), 1));
    ASSERT_TRUE(join(kPeerB, request_with(true), 1));
    ASSERT_EQ(peer_list().size(), 2u);
    (void)sent();
    const std::size_t gone_before = told(kDisassociation).size();
    r = disassociate(kPeerA, 3);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    const std::vector<Command> commands = sent();
    const Command* deauth = find(commands, 0x00b5);
    ASSERT_NE(deauth, nullptr);
    EXPECT_EQ(Bytes(deauth->body.begin(), deauth->body.begin() + 6), mac_bytes(kPeerA));
    auto gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), gone_before + 1);
    EXPECT_EQ(status_reader::le32(gone.back().buffer, 12), 7u);  // by the operating system
    EXPECT_EQ(fw_go().uap.stations, (std::vector<MacAddress>{kPeerB}));

    r = disassociate(broadcast, 3);
    EXPECT_TRUE(r.pended);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(codes(sent()), (std::vector<std::uint16_t>{kUapStop, kUapStart}));
    gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), gone_before + 2);
    EXPECT_EQ(status_reader::le32(gone.back().buffer, 12), 0x10000u);  // peer deauthenticated
    EXPECT_TRUE(peer_list().empty());
    EXPECT_TRUE(fw_go().uap.started);
    EXPECT_EQ(go_state(), 7u);
}

// A peer's record goes on every path: sent away for a port that has no interface, it is freed all the same (the
// machine's ledger would name the leak at halt).
TEST_F(WfdGroupTest, APeerRecordIsFreedOnEveryPath) {
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    ASSERT_TRUE(join(kPeerA, request_with(true), 1));
    ASSERT_TRUE(join(kPeerB, request_with(true), 1));
    const std::size_t gone_before = told(kDisassociation).size();
    EXPECT_EQ(pavo_wfd_remove_peer(ppavo, 99, kPeerA.data(), 3, 1), CORA_STATUS_FAILURE);
    EXPECT_EQ(told(kDisassociation).size(), gone_before);
    EXPECT_EQ(peer_list(), (std::vector<Bytes>{mac_bytes(kPeerB)}));
    // The BSS goes idle with a peer: it is told and freed too.
    fw().clear_commands();
    pavo_wfd_set_go_state(ppavo, kGoPort, 7);
    GroupEvent idle(CORA_EVENT_ID_UAP_FW_BSS_IDLE, {});
    EXPECT_EQ(pavo_wfd_event(ppavo, idle.event()), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(peer_list().empty());
}

// A peer that leaves before its completion was told is told from its own record, unlinked first: a disassociate
// request that the host sends from inside that indication finds nothing left to free.
TEST_F(WfdGroupTest, APeerLeavingIsNeverReadAfterADisassociateRequestFreesIt) {
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    decide_at_once(true);
    // The firmware never answers the decision: no response, no beacon, the completion is not told.
    wlan_fw::CommandFault fault;
    fault.code = kDecisionCmd;
    fault.kind = wlan_fw::FaultKind::silent;
    fw().add_fault(fault);
    ASSERT_TRUE(join(kPeerA, request_with(true), 1));
    ASSERT_EQ(told(kCompletion).size(), 0u);
    std::vector<host::OidResult> during;
    device.set_status_observer([this](const host::StatusRecord& record) {
        if (record.code != kCompletion) return;
        Bytes r(12, 0);
        r[0] = 0x80, r[1] = 1, r[2] = 12;
        std::copy(kPeerA.begin(), kPeerA.end(), r.begin() + 4);
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = kDisassociate;
        args.input = r;
        args.port = kGoPort;
        device.issue(args);
    });
    const std::size_t gone_before = told(kDisassociation).size();
    GroupEvent left(CORA_EVENT_ID_UAP_FW_STA_DISCONNECT,
                    Bytes{0x08, 0x00, kPeerA[0], kPeerA[1], kPeerA[2], kPeerA[3], kPeerA[4], kPeerA[5]});
    EXPECT_EQ(pavo_wfd_event(ppavo, left.event()), CORA_STATUS_SUCCESS);
    machine.advance(20'000'000);
    const auto completions = told(kCompletion);
    ASSERT_EQ(completions.size(), 1u);
    // Told once, as the peer's own leaving with its reason, and the request found nothing.
    const auto gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), gone_before + 1);
    EXPECT_EQ(status_reader::le32(gone.back().buffer, 12), 0x20008u);
    EXPECT_TRUE(peer_list().empty());
    std::vector<NDIS_STATUS> requests;
    for (const host::OidResult& o : device.oid_results())
        if (o.args.oid == kDisassociate) requests.push_back(o.status);
    EXPECT_EQ(requests, (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
}

// Events cut short of what they are read for change nothing; a response for a station not in the list is not kept;
// a BSS that goes idle tells a peer without a response its completion (without one), then its deauthentication.
TEST_F(WfdGroupTest, ShortEventsAndPeersWithoutResponsesAreHandledAsTheirBoundsSay) {
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    // The firmware never answers a decision here.
    wlan_fw::CommandFault fault;
    fault.code = kDecisionCmd;
    fault.kind = wlan_fw::FaultKind::silent;
    fault.count = 0;
    fw().add_fault(fault);
    const Bytes whole = request_with(false);
    const Bytes frame(whole.begin() + 2, whole.end());
    struct Cut {
        ULONG id;
        Bytes body;
    };
    const Bytes request = mgmt_body(0x00, {}, kPeerA, 1, frame);
    for (const Cut& c : {Cut{CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ, Bytes(request.begin(), request.begin() + 31)},
                         Cut{CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP, Bytes(31, 0)},
                         Cut{CORA_EVENT_ID_UAP_FW_BEACON, Bytes(31, 0)},
                         Cut{CORA_EVENT_ID_UAP_FW_STA_DISCONNECT, Bytes{0x08, 0x00, 0x02, 0xAA, 0x50, 0x45, 0x45}}}) {
        SCOPED_TRACE(c.id);
        GroupEvent e(c.id, c.body);
        EXPECT_EQ(pavo_wfd_event(ppavo, e.event()), CORA_STATUS_INVAL);
    }
    EXPECT_TRUE(told(kStarted).empty());
    // A response for a station the group owner never heard from.
    GroupEvent response(CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP,
                        mgmt_body(0x10, kPeerB, {}, 1, Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0xC0}));
    EXPECT_EQ(pavo_wfd_event(ppavo, response.event()), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(peer_list().empty());
    // A request the host does not decide on: refused with status 1 by the driver, no response comes.
    GroupEvent asked(CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ, request);
    (void)sent();
    EXPECT_EQ(pavo_wfd_event(ppavo, asked.event()), CORA_STATUS_SUCCESS);
    machine.advance(10'000'000);
    const std::vector<Command> commands = sent();
    const Command* decision = find(commands, kDecisionCmd);
    ASSERT_NE(decision, nullptr);
    EXPECT_EQ(Bytes(decision->body.begin(), decision->body.begin() + 2), (Bytes{0x01, 0x00}));
    EXPECT_EQ(peer_list(), (std::vector<Bytes>{mac_bytes(kPeerA)}));
    const std::size_t gone_before = told(kDisassociation).size();
    GroupEvent idle(CORA_EVENT_ID_UAP_FW_BSS_IDLE, {});
    EXPECT_EQ(pavo_wfd_event(ppavo, idle.event()), CORA_STATUS_SUCCESS);
    ASSERT_EQ(told(kCompletion).size(), 1u);
    const auto gone = told(kDisassociation);
    ASSERT_EQ(gone.size(), gone_before + 1);
    EXPECT_EQ(status_reader::le32(gone.back().buffer, 12), 0x10000u);
    EXPECT_TRUE(peer_list().empty());
}

// The group owner's stop resets the BSS, goes back to device mode and to the station role, then tells the one party
// that waits: a pending radio-off request switches the radio and completes; otherwise the power module hears that
// the group owner stopped.
TEST_F(WfdGroupTest, TheGroupOwnersStopEndsInTheRadioSwitchOrThePowerModulesEvent) {
    for (bool radio_off : {true, false}) {
        SCOPED_TRACE(radio_off);
        if (!radio_off) {
            ASSERT_EQ(device.set(kNicPowerState, {1}, 0).status, NDIS_STATUS_SUCCESS);
            machine.advance(50'000'000);
        }
        ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
        (void)sent();
        start_tracing(0xFFFFFFFF);
        (void)wireless_test::take_trace_lines();
        if (radio_off) {
            const host::OidResult r = device.set(kNicPowerState, {0}, 0);
            EXPECT_TRUE(r.pended);
            EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        } else {
            // In a pass, as the radio-off request stops the group owners.
            EXPECT_EQ(in_main_pass([](pavo_adapter* p) { return pavo_wfd_stop_go_ports(p); }), CORA_STATUS_PENDING);
        }
        machine.advance(50'000'000);
        const std::vector<Command> commands = sent();
        std::vector<std::pair<std::uint16_t, Bytes>> group;
        for (const Command& c : commands)
            if (c.bss_num == kGoNum && (c.code == kUapReset || c.code == kWfdMode || c.code == kBssMode))
                group.emplace_back(c.code, c.body);
        EXPECT_EQ(group, (std::vector<std::pair<std::uint16_t, Bytes>>{
                             {kUapReset, {}}, {kWfdMode, {0x01, 0x00, 0x01, 0x00}}, {kBssMode, {0x00}}}));
        EXPECT_EQ(go_state(), 0u);
        EXPECT_FALSE(fw_go().uap.started);
        const bool radio_switched = find(commands, 0x001c) != nullptr;
        EXPECT_EQ(radio_switched, radio_off);
        const auto lines = wireless_test::take_trace_lines();
        const bool power_told = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("CORA_EVENT_ID_DRV_GO_STOP_COMPLETE") != std::string::npos;
        });
        EXPECT_EQ(power_told, !radio_off);
    }
}

// An 802.11 reset of the group owner's port waits for the group owner's stop. Each allocation of that stop failing in
// turn (a step that cannot be issued, or a command the core refuses at once): the reset still hears the stop's end
// and completes long before its own give-up bound (30 s), and the port can start a group again.
TEST_F(WfdGroupTest, AResetHearsTheEndOfAGroupOwnerStopThatCouldNotIssueAStep) {
    host::OidRequestArgs reset;
    reset.type = NdisRequestMethod;
    reset.oid = 0x0D010310;  // OID_DOT11_RESET_REQUEST: a MAC reset, default MIB
    reset.input = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    reset.output_length = 12;
    reset.port = kGoPort;
    // The allocations of a clean reset up to the group owner's stop ending.
    ASSERT_EQ(start_go().status, NDIS_STATUS_SUCCESS);
    const std::uint64_t before = faults().allocations_seen();
    const std::uint64_t clean = device.issue(reset);
    ASSERT_TRUE(machine.run_until([&] { return !pavo_wfd_is_go_active(ppavo, kGoPort); }));
    const std::uint64_t steps = faults().allocations_seen() - before;
    ASSERT_TRUE(device.wait_oid(clean));
    EXPECT_EQ(device.oid(clean).status, NDIS_STATUS_SUCCESS);
    ASSERT_GT(steps, 3u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        set_security(kGoPort, 6, 5);
        set_group_id(kGoPort, kGroupSsid);
        ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kGoPort), CORA_STATUS_SUCCESS);
        const host::OidResult started = start_go();
        ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(go_state(), 7u);
        faults().fail_nth_allocation(n);
        const std::uint64_t issued_at = machine.now_ns();
        const std::uint64_t id = device.issue(reset);
        for (int i = 0; i < 100 && !device.oid(id).completed; ++i) machine.advance(100'000'000);
        faults().clear();
        ASSERT_TRUE(device.oid(id).completed);
        EXPECT_LT(device.oid(id).completed_at_ns - issued_at, 10'000'000'000u);
        machine.advance(100'000'000);
        // A BSS whose reset could not be asked for still runs; the port's next stop or start is its own.
        const ULONG state = go_state();
        EXPECT_TRUE(state == 0u || state == 7u) << state;
        if (state == 7u) {
            pavo_wfd_set_go_state(ppavo, kGoPort, 0);
            fw_go().uap.started = false;
        }
        expect_no_violations();
    }
}

// The client joins the group a peer runs: the station role it has already, its Wi-Fi Direct parameters, client
// mode, then the connection to the group's SSID on the group's channel; connected, it tells the group's channel.
// Leaving the group disconnects it.
TEST_F(WfdGroupTest, TheClientJoinsAPeersGroupAndLeavesIt) {
    wlan_fw::WfdPeer peer;
    std::copy(kPeerA.begin(), kPeerA.end(), peer.device_address.begin());
    peer.name = "Peer-One";
    fw().state().wfd.peers.push_back(peer);
    fw().state().radio.networks.push_back(wlan_fw::wfd_peer_group(peer, kGroupSsid, 6));
    // Open system without a cipher, as NDIS sets it (through the station port's requests, copied to the client's).
    station_connect::Profile open;
    ASSERT_TRUE(station_connect::set_profile(device, open));
    pavo_mib_auth_algo_list auths{};
    pavo_mib_cipher_algo_list ciphers{};
    ASSERT_EQ(MIB::get_dot11_auth_algo_list(ppavo, &auths, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auths, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    set_group_id(kClientPort, kGroupSsid);
    fw().clear_commands();
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kClientPort), CORA_STATUS_SUCCESS);
    const host::OidResult r = device.set(kJoinGroup, {}, kClientPort);
    machine.advance(200'000'000);
    EXPECT_TRUE(r.pended);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(pavo_wfd_is_client_connected(ppavo, kClientPort));
    const std::vector<Command> commands = sent();
    std::vector<std::uint16_t> steps;
    for (const Command& c : commands)
        if (c.bss_num == 2 && (c.code == kBssMode || c.code == kWfdParams || c.code == kWfdMode)) steps.push_back(c.code);
    EXPECT_EQ(steps, (std::vector<std::uint16_t>{kWfdParams, kWfdMode}));
    const Command* mode = nullptr;
    for (const Command& c : commands)
        if (c.code == kWfdMode && c.bss_num == 2) mode = &c;
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->body, (Bytes{0x01, 0x00, 0x03, 0x00}));
    const Command* params = nullptr;
    for (const Command& c : commands)
        if (c.code == kWfdParams && c.bss_num == 2) params = &c;
    ASSERT_NE(params, nullptr);
    Bytes group = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (char ch : kGroupSsid) group.push_back(static_cast<UCHAR>(ch));
    EXPECT_EQ(tlv(tlvs(params->body, 2), 0x01a0), group);
    const auto channels = told(0x40030022);
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(channels.back().port, kClientPort);
    wlan_fw::InterfaceState* client = fw_client();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->link.connected());

    leave_group(*client);
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// The module stop at halt lets go of every connected interface: the group owner's interface before the client's has
// no connection record (it never connected as a station), and must not end the walk there.
TEST_F(WfdGroupTest, TheModuleStopDisconnectsAClientBehindAGroupOwnerInterface) {
    wlan_fw::WfdPeer peer;
    std::copy(kPeerA.begin(), kPeerA.end(), peer.device_address.begin());
    peer.name = "Peer-One";
    fw().state().wfd.peers.push_back(peer);
    fw().state().radio.networks.push_back(wlan_fw::wfd_peer_group(peer, kGroupSsid, 6));
    station_connect::Profile open;
    ASSERT_TRUE(station_connect::set_profile(device, open));
    pavo_mib_auth_algo_list auths{};
    pavo_mib_cipher_algo_list ciphers{};
    ASSERT_EQ(MIB::get_dot11_auth_algo_list(ppavo, &auths, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auths, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    set_group_id(kClientPort, kGroupSsid);
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(device.set(kJoinGroup, {}, kClientPort).status, NDIS_STATUS_SUCCESS);
    machine.advance(200'000'000);
    wlan_fw::InterfaceState* client = fw_client();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->link.connected());
    ASSERT_TRUE(pavo_wfd_is_client_connected(ppavo, kClientPort));

    cora_status stopped = CORA_STATUS_FAILURE;
    machine.run_on(0, PASSIVE_LEVEL, [&] { stopped = pavo_connect_stop(ppavo); });
    machine.advance(100'000'000);
    EXPECT_EQ(stopped, CORA_STATUS_SUCCESS);
    EXPECT_FALSE(client->link.connected());
    ULONG state = 99;
    EXPECT_EQ(pavo_connect_get_state(ppavo, kClientPort, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0u);  // disconnected
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// A join whose group is not heard yet scans again from a timer. When that scan cannot be asked for (its allocation
// fails) the join still ends, once, in the main process: nothing while another processor holds a pass; after it,
// failed, the port disconnected, the request completed.
TEST_F(WfdGroupTest, AJoinWhoseRetryScanCannotBeAskedForEndsOnce) {
    station_connect::Profile open;
    ASSERT_TRUE(station_connect::set_profile(device, open));
    pavo_mib_auth_algo_list auths{};
    pavo_mib_cipher_algo_list ciphers{};
    ASSERT_EQ(MIB::get_dot11_auth_algo_list(ppavo, &auths, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auths, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, kClientPort), CORA_STATUS_SUCCESS);
    set_group_id(kClientPort, kGroupSsid);
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kClientPort), CORA_STATUS_SUCCESS);
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = kJoinGroup;
    args.port = kClientPort;
    const std::uint64_t id = device.issue(args);
    ASSERT_TRUE(machine.run_until([&] { return ppavo->scan_retry_port == kClientPort; }));
    EXPECT_FALSE(device.oid(id).completed);
    // The expiry is played by hand, so that the failed allocation is the retry's own.
    machine.run_on(0, PASSIVE_LEVEL, [&] { pavo_timer_stop(ppavo->tm_scan_retry); });
    ASSERT_TRUE(machine.run_until([&] { return InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) == 0; }));
    // The retry's scan is the next allocation: the timer's own makes none, the pass's first one is the scan.
    faults().fail_nth_allocation(1);
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_connect_scan_retry_timer_cb(ppavo); });
    machine.advance(20'000'000);
    EXPECT_TRUE(faults().allocation_rule_pending());
    ULONG held_state = 99;
    EXPECT_EQ(pavo_connect_get_state(ppavo, kClientPort, &held_state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(held_state, 1u);  // still connecting
    EXPECT_FALSE(device.oid(id).completed);
    InterlockedExchange(&ppavo->main_pass_running, 0);
    machine.run_on(0, DISPATCH_LEVEL, [&] { (void)pavo_kick_main_process(ppavo); });
    machine.advance(500'000'000);
    EXPECT_FALSE(faults().allocation_rule_pending());
    EXPECT_TRUE(device.oid(id).completed);
    EXPECT_EQ(device.oid(id).status, NDIS_STATUS_SUCCESS);
    ULONG state = 99;
    EXPECT_EQ(pavo_connect_get_state(ppavo, kClientPort, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0u);  // disconnected
    EXPECT_FALSE(pavo_wfd_is_client_connected(ppavo, kClientPort));
}

// The client keyed on a peer's WPA2 group by the operating system's supplicant on the client's port: with the
// group's passphrase both sides hold the keys; with another the group owner never answers message 2, gives the
// client up on its own interface, and the client's port hears the link end. Each case leaves the group at the end.
TEST_F(WfdGroupTest, TheClientOfAWpa2GroupIsKeyedOrGivenUpByTheGroupOwner) {
    struct Case {
        const char* passphrase;
        bool keyed;
    };
    const std::string group_passphrase = "group-owner-pass";
    for (const Case c : {Case{"group-owner-pass", true}, Case{"not-the-group-pass", false}}) {
        SCOPED_TRACE(c.passphrase);
        wlan_fw::WfdPeer peer;
        std::copy(kPeerA.begin(), kPeerA.end(), peer.device_address.begin());
        peer.name = "Peer-One";
        fw().state().radio.networks = {wlan_fw::wfd_peer_group(peer, kGroupSsid, 6, group_passphrase)};
        set_security(kClientPort, 6, 5);  // RSNA-PSK, CCMP
        set_group_id(kClientPort, kGroupSsid);
        ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 6, kClientPort), CORA_STATUS_SUCCESS);
        const std::size_t disassociations = told(kDisassociation).size();
        const host::OidResult joined = device.set(kJoinGroup, {}, kClientPort);
        machine.advance(200'000'000);
        ASSERT_EQ(joined.status, NDIS_STATUS_SUCCESS);
        wlan_fw::InterfaceState* client = fw_client();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->link.connected());

        auto core = tools::SupplicantCore::make(c.passphrase, Bytes(kGroupSsid.begin(), kGroupSsid.end()), client->mac);
        ASSERT_TRUE(core.has_value());
        tools::WlanSupplicant supplicant(machine, device, std::move(*core), kClientPort);
        ASSERT_TRUE(supplicant.associated());
        EXPECT_EQ(supplicant.run_handshake(5'000'000'000), c.keyed);
        machine.advance(100'000'000);
        EXPECT_EQ(client->ap.pairwise.has_value(), c.keyed);
        EXPECT_EQ(client->keys.size(), c.keyed ? 2u : 0u);  // pairwise and group
        const auto ended = told(kDisassociation);
        ASSERT_EQ(ended.size() - disassociations, c.keyed ? 0u : 1u);
        if (!c.keyed) {
            EXPECT_EQ(ended.back().port, kClientPort);
        }
        leave_group(*client);
    }
    EXPECT_TRUE(fw().protocol_errors().empty());
}

}  // namespace wfd_group_test
