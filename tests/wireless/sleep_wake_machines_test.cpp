// The sleeping and waking machines through the whole driver against the simulated firmware: the commands each road
// sends from each combination of running roles, a failed step ending the set-power OID once, and the wake reason
// and packet NDIS is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "core/cora_records.h"
#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/fw_rx_traffic.h"
#include "frame/pavo_shim.h"
#include "frame/pavo_usb.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "platform/interlocked.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"

namespace sleep_wake_machines_test {

using Bytes = std::vector<UCHAR>;
using status_reader::le32;
constexpr NDIS_OID kConnect = 0x0E010181;
constexpr NDIS_OID kCreateMac = 0x0E040101;
constexpr NDIS_PORT_NUMBER kApPort = 1;
constexpr NDIS_OID kStartAp = 0x0E030102;
constexpr NDIS_OID kStartGo = 0x0E060102;
constexpr NDIS_OID kOperationMode = 0x0D010308;
constexpr NDIS_STATUS kLinkState = 0x40010017;
constexpr NDIS_STATUS kRoamingStart = 0x40030006;
constexpr NDIS_STATUS kRoamingCompletion = 0x40030007;
constexpr NDIS_STATUS kWakeReason = 0x40030055;

// Commands of the two roads.
constexpr std::uint16_t kScan = 0x0006;
constexpr std::uint16_t kAssociate = 0x0012;
constexpr std::uint16_t kDeauthenticate = 0x0024;
constexpr std::uint16_t kMacControl = 0x0028;
constexpr std::uint16_t kMacAddress = 0x004d;
constexpr std::uint16_t kTxRateQuery = 0x007f;
constexpr std::uint16_t kInit = 0x00a9;
constexpr std::uint16_t kShutdown = 0x00aa;
constexpr std::uint16_t kUapBssStop = 0x00af;
constexpr std::uint16_t kPsModeEnh = 0x00e4;
constexpr std::uint16_t kHsCfg = 0x00e5;
constexpr std::uint16_t kWfdMode = 0x00eb;
constexpr std::uint16_t kBssMode = 0x00f7;
constexpr std::uint16_t kCustomIe = 0x00f2;
constexpr std::uint16_t kWowlanPattern = 0x010b;

// Host sleep armed with conditions 0 and the core's GPIO and gap 0xff, then cancelled (conditions all ones); both
// carry the wake-parameter TLV 0x01b5 (DTIM interval 500, inactivity 10).
const Bytes kHsArm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xb5, 0x01,
                      0x08, 0x00, 0xf4, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00};
const Bytes kHsCancel = {0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xb5, 0x01,
                         0x08, 0x00, 0xf4, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00};
// Deep sleep off: PS_MODE_ENH action 0x00fe (disable automatic deep sleep), bitmap 1.
const Bytes kDeepSleepOff = {0xfe, 0x00, 0x01, 0x00};
// The open network the station joins, on channel 1.
const Bytes kOpenBssid = {0x02, 0x4e, 0x42, 0x00, 0x00, 0x01};
const Bytes kOpenSsidText = {'T', 'V', '-', 'O', 'p', 'e', 'n'};
// A channel list of that channel alone: TLV 0x0101 with one entry, band 0, channel 1, mode 0, 20 ms both ways.
const Bytes kLastChannelOnly = {0x01, 0x01, 0x07, 0x00, 0x00, 0x01, 0x00, 0x14, 0x00, 0x14, 0x00};
// Its BSSID and the reason "leaving" (3).
const Bytes kLeaveOpenNetwork = {0x02, 0x4e, 0x42, 0x00, 0x00, 0x01, 0x03, 0x00};

enum Roles : unsigned { kNone = 0, kStation = 1, kAccessPoint = 2, kScanning = 4, kGroupOwner = 8 };

class SleepWakeTest : public adapter_test::AdapterTest {
protected:
    SleepWakeTest() {
        firmware_config.neighbourhood = wlan_fw::connect_neighbourhood();
        device = &add_device();
        EXPECT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
        PVOID handle = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_POWER, &handle), CORA_STATUS_SUCCESS);
        power = static_cast<pavo_power_context*>(handle);
        start_tracing(PAVO_DBG_ERROR);
    }
    ~SleepWakeTest() override {
        if (device->state() != host::AdapterState::Halted) device->halt();
        expect_no_violations();
    }
    void TearDown() override {
        std::vector<std::string> asserted;
        for (const std::string& line : wireless_test::take_trace_lines()) {
            if (line.find("PASSERT") != std::string::npos) asserted.push_back(line);
        }
        EXPECT_EQ(asserted, std::vector<std::string>{});
    }

    wlan_fw::FirmwareSim& fw() { return *device_of().firmware(); }

    void connect_station() {
        pavo_mib_ssid_list list{};
        list.count = 1;
        list.ssid.length = 7;
        std::memcpy(list.ssid.ssid, "TV-Open", 7);
        ASSERT_EQ(MIB::set_dot11_desired_ssid_list(ppavo, list, 0), CORA_STATUS_SUCCESS);
        pavo_mib_auth_algo_list auth{};
        auth.count = 1;
        ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auth, 0), CORA_STATUS_SUCCESS);
        pavo_mib_cipher_algo_list ciphers{};
        ciphers.count = 1;
        ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, 0), CORA_STATUS_SUCCESS);
        ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, 0), CORA_STATUS_SUCCESS);
        const std::size_t mark = fw().commands().size();
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = kConnect;
        const std::uint64_t id = device->issue(args);
        ASSERT_TRUE(machine.run_until([&] { return device->oid(id).completed; }));
        ASSERT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(connect_state(), PAVO_CONNECT_STATE_CONNECTED);
        // The connection's last commands go out before any sleep: the fixed rate (0x00d6), the signal request
        // (0x00a4) and, on its answer, the low-signal subscription (0x0075).
        machine.advance(100'000'000);
        const std::vector<std::uint16_t> tail = codes(since(mark));
        for (const std::uint16_t code : {0x00d6, 0x00a4, 0x0075}) {
            EXPECT_TRUE(has(tail, code)) << std::hex << code;
        }
    }
    void start_access_point() {
        ASSERT_EQ(device->method(kCreateMac, {}, 16).status, NDIS_STATUS_SUCCESS);
        machine.advance(10'000'000);
        pavo_mib_ssid_list ssids{};
        ssids.count = 1;
        ssids.ssid.length = 5;
        std::memcpy(ssids.ssid.ssid, "tevap", 5);
        ASSERT_EQ(MIB::set_dot11_desired_ssid_list(ppavo, ssids, kApPort), CORA_STATUS_SUCCESS);
        ASSERT_EQ(device->set(kStartAp, {}, kApPort).status, NDIS_STATUS_SUCCESS);
    }
    // A Wi-Fi Direct group owner on a created MAC: WPA2-PSK with CCMP, its group named by the desired group id.
    void start_group_owner() {
        const host::OidResult created = device->method(kCreateMac, {0x80, 1, 8, 0, 0x20, 0, 0, 0}, 16);
        ASSERT_EQ(created.status, NDIS_STATUS_SUCCESS);
        machine.advance(10'000'000);
        go_port = le32(created.data, 4);
        ASSERT_EQ(device->set(kOperationMode, {0, 0, 0, 0, 0x20, 0, 0, 0}, go_port).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, pavo_mib_auth_algo_list{1, {6}}, go_port), CORA_STATUS_SUCCESS);
        ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{1, {5}}, go_port),
                  CORA_STATUS_SUCCESS);
        pavo_mib_group_id group{};
        group.bytes[8] = 5;
        std::memcpy(group.bytes + 12, "tevgo", 5);
        ASSERT_EQ(MIB::set_dot11_wfd_desired_group_id(ppavo, group, go_port), CORA_STATUS_SUCCESS);
        ASSERT_EQ(device->set(kStartGo, {}, go_port).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(pavo_wfd_is_go_active(ppavo, go_port));
    }
    // A scan whose answer waits for the channels' dwell: still under way when the sleep begins.
    void start_scan() {
        fw().state().radio.scan_takes_dwell_time = true;
        ASSERT_EQ(pavo_request_scan(pavo_get_priv(ppavo, 0), nullptr, 0, nullptr, 0, nullptr, 1, 0, nullptr, nullptr),
                  CORA_STATUS_PENDING);
    }
    // The Wi-Fi Direct device's listen mode in the MIB: 1 automatic, 2 high availability.
    void listen(ULONG mode) {
        ASSERT_EQ(MIB::set_dot11_wfd_listen_mode(ppavo, mode, pavo_get_priv(ppavo, 2)->ndis_port), CORA_STATUS_SUCCESS);
    }
    void arm_wake_on_wlan() { ASSERT_EQ(MIB::set_dot11_wol_pattern_bitmap(ppavo, 0x2, 0), CORA_STATUS_SUCCESS); }
    void run(unsigned roles) {
        if ((roles & kStation) != 0) connect_station();
        if ((roles & kAccessPoint) != 0) start_access_point();
        if ((roles & kGroupOwner) != 0) start_group_owner();
        if ((roles & kScanning) != 0) start_scan();
    }

    ULONG connect_state() {
        ULONG state = 99;
        EXPECT_EQ(pavo_connect_get_state(ppavo, 0, &state), CORA_STATUS_SUCCESS);
        return state;
    }
    // Issues a set-power request (1: D0, 4: D3); its id.
    std::uint64_t issue_power(ULONG state) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PNP_SET_POWER;
        args.input = {static_cast<UCHAR>(state), 0, 0, 0};
        return device->issue(args);
    }
    // Issues a set-power request and runs until NDIS has its answer.
    const host::OidResult& set_power(ULONG state) {
        const std::uint64_t id = issue_power(state);
        EXPECT_TRUE(machine.run_until([&] { return device->oid(id).completed; }));
        return device->oid(id);
    }
    // The commands the firmware received from `mark` on.
    std::vector<wlan_fw::ReceivedCommand> since(std::size_t mark) {
        const auto& all = fw().commands();
        return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
    }
    // Their codes, without the scan's and the rate query's.
    static std::vector<std::uint16_t> codes(const std::vector<wlan_fw::ReceivedCommand>& commands) {
        std::vector<std::uint16_t> out;
        for (const auto& c : commands) {
            if (c.code != kScan && c.code != kTxRateQuery) out.push_back(c.code);
        }
        return out;
    }
    // The body (behind the 8-byte header) of the first command of `code`; empty when none.
    static Bytes body(const std::vector<wlan_fw::ReceivedCommand>& commands, std::uint16_t code) {
        for (const auto& c : commands) {
            if (c.code == code) return Bytes(c.bytes.begin() + 8, c.bytes.end());
        }
        return {};
    }
    static bool has(const std::vector<std::uint16_t>& list, std::uint16_t code) {
        return std::find(list.begin(), list.end(), code) != list.end();
    }
    static bool contains(const Bytes& bytes, const Bytes& part) {
        return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
    }
    // A scan body with nothing to roam back to: any BSSID, no SSID, and more than the one channel.
    static void expect_plain_scan(const Bytes& scan) {
        ASSERT_GT(scan.size(), 7u);
        EXPECT_EQ(Bytes(scan.begin() + 1, scan.begin() + 7), Bytes(6, 0));
        EXPECT_FALSE(contains(scan, kOpenSsidText));
        EXPECT_FALSE(contains(scan, kLastChannelOnly));
    }

    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
    pavo_power_context* power = nullptr;
    NDIS_PORT_NUMBER go_port = 0;
};

// ---- Each road from each combination of running roles ----

struct RoadCase {
    const char* name;
    unsigned roles;
    bool wake_on_wlan;
    std::vector<std::uint16_t> sleep;  // the sleep's commands in order (scan and rate query left out)
};

class SleepWakeRoadTest : public SleepWakeTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(SleepWakeRoadTest, EveryRoleStopsThenHostSleepIsArmedOrTheFirmwareShutDownAndTheWakeRestores) {
    const RoadCase& c = GetParam();
    run(c.roles);
    if (c.wake_on_wlan) arm_wake_on_wlan();
    const std::size_t links_before = status_reader::of_code(*device, kLinkState).size();

    std::size_t mark = fw().commands().size();
    const host::OidResult& d3 = set_power(4);
    EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
    const auto slept = since(mark);
    EXPECT_EQ(codes(slept), c.sleep);
    EXPECT_EQ(power->sleeping_fsm.current_state, PAVO_SLEEPING_STATE_IDLE);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D3);
    // A scan under way ends before the sleep's last step: nothing of it follows.
    const std::uint16_t last = c.wake_on_wlan ? kHsCfg : kShutdown;
    bool after_last = false;
    for (const auto& command : slept) {
        if (after_last) {
            EXPECT_NE(command.code, kScan);
        }
        after_last = after_last || command.code == last;
    }
    if ((c.roles & kAccessPoint) != 0) {
        EXPECT_EQ(body(slept, kUapBssStop), Bytes{});  // no body: the BSS stops
    }
    if ((c.roles & kGroupOwner) != 0) {
        EXPECT_EQ(body(slept, kWfdMode), (Bytes{0x01, 0x00, 0x01, 0x00}));
        EXPECT_EQ(body(slept, kBssMode), (Bytes{0x00}));
        EXPECT_FALSE(pavo_wfd_is_go_active(ppavo, go_port));
    }
    if (c.wake_on_wlan) {
        EXPECT_EQ(body(slept, kHsCfg), kHsArm);
        EXPECT_EQ(power->hs_activated, 1);
        EXPECT_EQ(connect_state(), (c.roles & kStation) != 0 ? PAVO_CONNECT_STATE_CONNECTED : 0u);
    } else {
        EXPECT_EQ(body(slept, kPsModeEnh), kDeepSleepOff);
        EXPECT_EQ(body(slept, kShutdown), Bytes{});
        if ((c.roles & kStation) != 0) {
            EXPECT_EQ(body(slept, kDeauthenticate), kLeaveOpenNetwork);
            pavo_connection_context* precord = nullptr;
            ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &precord), CORA_STATUS_SUCCESS);
            EXPECT_EQ(precord->disconnect_reason, 4);  // standby: the wake roams back
        }
        EXPECT_EQ(connect_state(), 0u);
    }

    mark = fw().commands().size();
    const host::OidResult& d0 = set_power(1);
    EXPECT_EQ(d0.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D0);
    const auto woke = since(mark);
    const std::vector<std::uint16_t> wake_codes = codes(woke);
    const auto links = status_reader::of_code(*device, kLinkState);
    if (c.wake_on_wlan) {
        EXPECT_EQ(wake_codes, (std::vector<std::uint16_t>{kHsCfg, kWowlanPattern}));
        EXPECT_EQ(body(woke, kHsCfg), kHsCancel);
        EXPECT_EQ(body(woke, kWowlanPattern), Bytes(18, 0));  // get
        // The link as the connection manager has it: connected (1) or disconnected (2).
        ASSERT_GT(links.size(), links_before);
        EXPECT_EQ(le32(links.back().buffer, 4), (c.roles & kStation) != 0 ? 1u : 2u);
    } else {
        // The firmware starts again; the packet filter and the Wi-Fi Direct interfaces come back, the MAC address
        // (unchanged) is not set, and the station roams back.
        ASSERT_FALSE(wake_codes.empty());
        EXPECT_EQ(wake_codes.front(), kInit);
        EXPECT_TRUE(has(wake_codes, kMacControl));
        EXPECT_TRUE(has(wake_codes, kCustomIe));
        EXPECT_TRUE(has(wake_codes, kWfdMode));
        for (const auto& command : woke) {
            if (command.code == kMacAddress) {
                EXPECT_EQ(command.action, 0) << "a MAC address was set";
            }
        }
        machine.advance(1'000'000'000);
        const auto later = since(mark);
        const Bytes scan = body(later, kScan);
        ASSERT_GT(scan.size(), 7u) << "no scan followed the wake";
        if ((c.roles & kStation) != 0) {
            // The station left for the standby roams back to that network: a scan of its channel alone with its
            // BSSID and SSID, then the association to it, one roam as NDIS sees it.
            EXPECT_EQ(Bytes(scan.begin() + 1, scan.begin() + 7), kOpenBssid);
            EXPECT_TRUE(contains(scan, kOpenSsidText));
            EXPECT_TRUE(contains(scan, kLastChannelOnly));
            const Bytes association = body(later, kAssociate);
            ASSERT_GE(association.size(), 6u);
            EXPECT_EQ(Bytes(association.begin(), association.begin() + 6), kOpenBssid);
            EXPECT_EQ(connect_state(), PAVO_CONNECT_STATE_CONNECTED);
            EXPECT_EQ(status_reader::of_code(*device, kRoamingStart).size(), 1u);
            const auto roamed = status_reader::of_code(*device, kRoamingCompletion);
            ASSERT_EQ(roamed.size(), 1u);
            EXPECT_EQ(le32(roamed.back().buffer, 4), 0u);  // success
        } else {
            expect_plain_scan(scan);
            EXPECT_FALSE(has(codes(later), kAssociate));
        }
    }
    EXPECT_EQ(status_reader::of_code(*device, kWakeReason).size(), 0u);  // the firmware reported no reason
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SleepWakeRoadTest,
    ::testing::Values(RoadCase{"WakeOnWlanNoRole", kNone, true, {kHsCfg}},
                      RoadCase{"WakeOnWlanStation", kStation, true, {kHsCfg}},
                      RoadCase{"WakeOnWlanAccessPoint", kAccessPoint, true, {kUapBssStop, kHsCfg}},
                      RoadCase{"WakeOnWlanScan", kScanning, true, {kHsCfg}},
                      RoadCase{"WakeOnWlanAllRoles", kStation | kAccessPoint | kScanning, true, {kUapBssStop, kHsCfg}},
                      RoadCase{"ShutdownNoRole", kNone, false, {kPsModeEnh, kShutdown}},
                      RoadCase{"ShutdownStation", kStation, false, {kPsModeEnh, kDeauthenticate, kShutdown}},
                      RoadCase{"ShutdownAccessPoint", kAccessPoint, false, {kUapBssStop, kPsModeEnh, kShutdown}},
                      RoadCase{"ShutdownScan", kScanning, false, {kPsModeEnh, kShutdown}},
                      RoadCase{"ShutdownAllRoles", kStation | kAccessPoint | kScanning, false,
                               {kUapBssStop, kPsModeEnh, kDeauthenticate, kShutdown}},
                      // The group owner's stop: BSS reset, WFD mode 1, the station role (BSS mode 0) and the
                      // station role's set-up that the core sends with it.
                      RoadCase{"WakeOnWlanGroupOwner", kGroupOwner, true,
                               {kUapBssStop, kWfdMode, kBssMode, 0x00d6, 0x001e, 0x0083, 0x00df, 0x0028, 0x0119,
                                0x004d, 0x0097, kHsCfg}},
                      RoadCase{"ShutdownGroupOwner", kGroupOwner, false,
                               {kUapBssStop, kWfdMode, kBssMode, 0x00d6, 0x001e, 0x0083, 0x00df, 0x0028, 0x0119,
                                0x004d, 0x0097, kPsModeEnh, kShutdown}}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

// ---- A failed step ends the set-power request once ----

struct FailureCase {
    const char* name;
    bool wake_on_wlan;
    bool in_wake;          // the fault hits the wake (else the sleep)
    std::uint16_t refused;  // the command the firmware refuses
    ULONG status;          // what the set-power request ends with
    std::uint16_t absent;   // a later step's command that is not sent (0: no later step sends one)
};

class SleepWakeFailureTest : public SleepWakeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SleepWakeFailureTest, TheMachineEndsInIdleAndTheRequestCompletesOnceWithTheMappedStatus) {
    const FailureCase& c = GetParam();
    if (c.wake_on_wlan) arm_wake_on_wlan();
    if (c.refused == kWfdMode) listen(1);
    wlan_fw::CommandFault fault;
    fault.code = c.refused;
    fault.kind = wlan_fw::FaultKind::error_result;
    // After a shutdown the Wi-Fi Direct interfaces are set up again first: the listen mode is the fourth mode set.
    fault.nth = c.refused == kWfdMode && !c.wake_on_wlan ? 4 : 1;
    if (!c.in_wake) fw().add_fault(fault);
    std::size_t mark = fw().commands().size();
    const host::OidResult& d3 = set_power(4);
    EXPECT_EQ(power->sleeping_fsm.current_state, PAVO_SLEEPING_STATE_IDLE);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D3);
    if (!c.in_wake) {
        // A sleep always ends in D3: the request succeeds.
        EXPECT_EQ(static_cast<ULONG>(d3.status), c.status);
        EXPECT_FALSE(has(codes(since(mark)), c.absent));
        EXPECT_EQ(power->hs_activated, 0);
        return;
    }
    ASSERT_EQ(d3.status, NDIS_STATUS_SUCCESS);
    fw().add_fault(fault);
    mark = fw().commands().size();
    const host::OidResult& d0 = set_power(1);
    EXPECT_EQ(static_cast<ULONG>(d0.status), c.status);
    EXPECT_FALSE(has(codes(since(mark)), c.absent));
    EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D0);
    // One completion each: nothing is left to complete a second time.
    machine.advance(1'000'000'000);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SleepWakeFailureTest,
    ::testing::Values(FailureCase{"ArmingHostSleep", true, false, kHsCfg, NDIS_STATUS_SUCCESS, kShutdown},
                      FailureCase{"DeepSleepOff", false, false, kPsModeEnh, NDIS_STATUS_SUCCESS, kShutdown},
                      FailureCase{"Shutdown", false, false, kShutdown, NDIS_STATUS_SUCCESS, kHsCfg},
                      // Refused, the reason query raises no reason event: its failure ends the wake.
                      FailureCase{"ReasonQuery", true, true, kWowlanPattern, 0xC0000001, 0},
                      FailureCase{"FirmwareInit", false, true, kInit, 0xC0000001, kCustomIe},
                      // With Wi-Fi Direct listen on: the wake's listen step is the one refused.
                      FailureCase{"ListenStartWithWakeOnWlan", true, true, kWfdMode, 0xC0000001, 0},
                      FailureCase{"ListenStartAfterShutdown", false, true, kWfdMode, 0xC0000001, 0},
                      FailureCase{"PacketFilter", false, true, kMacControl, 0xC0000001, kCustomIe}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- A group owner whose stop fails ----

// One adapter per case: a sleep that failed leaves it in D3.
struct GroupOwnerSleep : SleepWakeTest {
    using SleepWakeTest::codes;
    using SleepWakeTest::device;
    using SleepWakeTest::expect_no_violations;
    using SleepWakeTest::fw;
    using SleepWakeTest::go_port;
    using SleepWakeTest::has;
    using SleepWakeTest::machine;
    using SleepWakeTest::power;
    using SleepWakeTest::ppavo;
    using SleepWakeTest::since;
    using SleepWakeTest::TearDown;
    void TestBody() override {}
    // Starts the group owner, arms wake-on-WLAN and clears the command record.
    void prepare() {
        start_group_owner();
        arm_wake_on_wlan();
        fw().clear_commands();
    }
    // Issues D3 and runs until it completes or 60 s of machine time have gone by.
    const host::OidResult& sleep() {
        const std::uint64_t id = issue_power(4);
        for (int i = 0; i < 600 && !device->oid(id).completed; ++i) machine.advance(100'000'000);
        return device->oid(id);
    }
    // Host sleep is never armed while the group owner still runs.
    void expect_no_host_sleep_beside_a_running_group_owner() {
        if (!pavo_wfd_is_go_active(ppavo, go_port)) return;
        EXPECT_EQ(power->hs_activated, 0);
        EXPECT_FALSE(has(codes(since(0)), kHsCfg));
    }
};

// The firmware refusing or never answering a command of the group owner's stop ends the sleep there: D3 completes
// as every failed sleep does, but host sleep is not armed and nothing after the stop is sent; the wake after it
// completes. A BSS that was not reset still runs, so the group owner stays running and a later stop tries again.
TEST(SleepWakeGroupOwnerStop, AStopTheFirmwareFailsEndsTheSleepWithoutArmingHostSleep) {
    struct Case {
        const char* name;
        std::uint16_t code;
        wlan_fw::FaultKind kind;
        bool go_runs;
    };
    for (const Case& c : {Case{"BSS reset refused", kUapBssStop, wlan_fw::FaultKind::error_result, true},
                          Case{"BSS reset never answered", kUapBssStop, wlan_fw::FaultKind::silent, true},
                          Case{"device mode refused", kWfdMode, wlan_fw::FaultKind::error_result, false},
                          // The role request completes with the version read that ends the role change.
                          Case{"station role refused", 0x0097, wlan_fw::FaultKind::error_result, false}}) {
        SCOPED_TRACE(c.name);
        GroupOwnerSleep run;
        run.prepare();
        wlan_fw::CommandFault fault;
        fault.code = c.code;
        fault.kind = c.kind;
        run.fw().add_fault(fault);
        const host::OidResult& d3 = run.sleep();
        ASSERT_TRUE(d3.completed);
        EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(run.power->sleeping_fsm.current_state, PAVO_SLEEPING_STATE_IDLE);
        EXPECT_EQ(run.power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D3);
        EXPECT_EQ(run.power->hs_activated, 0);
        const std::vector<std::uint16_t> sent = GroupOwnerSleep::codes(run.since(0));
        EXPECT_TRUE(GroupOwnerSleep::has(sent, c.code));
        EXPECT_FALSE(GroupOwnerSleep::has(sent, kHsCfg));
        EXPECT_EQ(pavo_wfd_is_go_active(run.ppavo, run.go_port), c.go_runs ? TRUE : FALSE);
        ULONG state = 99;
        EXPECT_EQ(pavo_wfd_get_go_state(run.ppavo, run.go_port, &state), CORA_STATUS_SUCCESS);
        EXPECT_EQ(state, c.go_runs ? 7u : 0u);
        // The wake that follows completes as after any failed sleep.
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PNP_SET_POWER;
        args.input = {1, 0, 0, 0};
        const std::uint64_t id = run.device->issue(args);
        for (int i = 0; i < 600 && !run.device->oid(id).completed; ++i) run.machine.advance(100'000'000);
        EXPECT_TRUE(run.device->oid(id).completed);
        EXPECT_EQ(run.device->oid(id).status, NDIS_STATUS_SUCCESS);
        run.expect_no_violations();
        run.TearDown();
    }
}

// Each allocation of the group owner's stop failing in turn (a step that cannot be issued, or a command the core
// refuses at once): the sleep still ends and D3 completes once, and host sleep is never armed beside a group owner
// that still runs.
TEST(SleepWakeGroupOwnerStop, AStopStepThatCannotBeIssuedStillEndsTheSleep) {
    // The allocations of a clean sleep up to the group owner's stop ending.
    std::uint64_t steps = 0;
    {
        GroupOwnerSleep run;
        run.prepare();
        const std::uint64_t before = run.faults().allocations_seen();
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PNP_SET_POWER;
        args.input = {4, 0, 0, 0};
        const std::uint64_t id = run.device->issue(args);
        ASSERT_TRUE(run.machine.run_until([&] { return !pavo_wfd_is_go_active(run.ppavo, run.go_port); }));
        steps = run.faults().allocations_seen() - before;
        ASSERT_TRUE(run.device->wait_oid(id));
        EXPECT_EQ(run.power->hs_activated, 1);
        run.TearDown();
    }
    ASSERT_GT(steps, 3u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        GroupOwnerSleep run;
        run.prepare();
        run.faults().fail_nth_allocation(n);
        const host::OidResult& d3 = run.sleep();
        run.faults().clear();
        ASSERT_TRUE(d3.completed);
        EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(run.power->sleeping_fsm.current_state, PAVO_SLEEPING_STATE_IDLE);
        EXPECT_EQ(run.power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D3);
        run.expect_no_host_sleep_beside_a_running_group_owner();
        run.expect_no_violations();
        run.TearDown();
    }
}

// ---- The wake reason and packet NDIS is told ----

void put32(Bytes& b, std::size_t at, ULONG v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    std::memcpy(b.data() + at, &v, 4);
}

class SleepWakeReasonTest : public SleepWakeTest {
protected:
    // Host sleep armed by the sleeping machine with a magic-packet pattern (id 12) set through the OIDs.
    void sleep_with_magic_packet() {
        Bytes magic(196, 0);
        magic[0] = 0x80, magic[1] = 1, magic[2] = 196;
        put32(magic, 12, 2);
        put32(magic, 148, 12);
        ASSERT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, magic).status, NDIS_STATUS_SUCCESS);
        Bytes parameters = {0x80, 2, 20, 0};
        put32(parameters, 4, 0x2);
        put32(parameters, 16, 0);
        ASSERT_EQ(device->set(OID_PM_PARAMETERS, parameters).status, NDIS_STATUS_SUCCESS);
        const std::size_t mark = fw().commands().size();
        ASSERT_EQ(set_power(4).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(body(since(mark), kHsCfg), kHsArm);
        // Armed and with the host gone quiet, the firmware holds it asleep.
        fw().state().host_sleep.activated = true;
    }
    // The firmware's answer to the next reason query.
    void firmware_reason(ULONG reason, ULONG pattern_id) {
        fw().state().rx_filter.wake_reason = reason;
        fw().state().rx_filter.wake_pattern_id = pattern_id;
    }
    std::vector<host::StatusRecord> reasons() { return status_reader::of_code(*device, kWakeReason); }
    // A wake-up packet event as the core raises it.
    cora_status post_packet(const Bytes& packet) {
        std::vector<UCHAR> storage(offsetof(cora_event, body) + packet.size() + 4, 0);
        auto* pevent = reinterpret_cast<cora_event*>(storage.data());
        pevent->event_id = CORA_EVENT_HOST_WAKEUP_PACKET;
        pevent->event_len = static_cast<ULONG>(packet.size());
        std::memcpy(storage.data() + offsetof(cora_event, body), packet.data(), packet.size());
        return pavo_recv_event(ppavo, pevent);
    }
};

TEST_F(SleepWakeReasonTest, AMatchingFrameWakesTheHostAndNdisIsToldThePacketReasonWithThePacket) {
    ASSERT_EQ(device->pause(), NDIS_STATUS_SUCCESS);  // as NDIS does before D3
    sleep_with_magic_packet();
    wlan_fw::AirPeerTraffic peer{fw(), {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
    const wlan_fw::MacAddress own = fw().state().interfaces[0].mac;
    wlan_fw::PeerFrame wake = peer.data(own, 2, 0, Bytes(30, 0x5C), false);
    wake.frame.payload[20] = 0x08;
    wake.frame.payload[21] = 0x42;
    ASSERT_EQ(peer.send({wake}), 1u);
    EXPECT_EQ(fw().state().host_sleep.host_wakeups, 1u);
    // The core holds what arrives in host-sleep standby until the wake cancels host sleep.
    machine.advance(100'000'000);
    EXPECT_EQ(power->wake_packet_len, 0u);
    EXPECT_EQ(device->receives().size(), 0u);
    firmware_reason(0x2, 12);

    EXPECT_EQ(set_power(1).status, NDIS_STATUS_SUCCESS);
    const auto told = reasons();
    ASSERT_EQ(told.size(), 1u);
    const Bytes& b = told[0].buffer;
    ASSERT_GE(b.size(), 184u);
    const ULONG packet_len = static_cast<ULONG>(b.size() - 184);
    // The reason record (20 bytes), then at 24 the packet record (156 bytes), the packet at its offset 160.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x80, 1, 20, 0}));
    EXPECT_EQ(le32(b, 8), 1u);  // packet
    EXPECT_EQ(le32(b, 12), 24u);
    EXPECT_EQ(le32(b, 16), 160u + packet_len);
    EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 28), (Bytes{0x80, 1, 156, 0}));
    EXPECT_EQ(le32(b, 24 + 8), 12u);  // the magic packet's pattern id
    EXPECT_EQ(le32(b, 24 + 144), packet_len);
    EXPECT_EQ(le32(b, 24 + 148), packet_len);
    EXPECT_EQ(le32(b, 24 + 152), 160u);
    // The packet in the 802.3 form the core hands up: the station's address, the peer's, the length (38), then
    // LLC/SNAP with the magic-packet ether type.
    EXPECT_EQ(Bytes(b.begin() + 184, b.begin() + 190), Bytes(own.begin(), own.end()));
    EXPECT_EQ(Bytes(b.begin() + 190, b.begin() + 196), (Bytes{0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
    EXPECT_EQ(Bytes(b.begin() + 196, b.begin() + 206), (Bytes{0x00, 0x26, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x42}));
    EXPECT_EQ(packet_len, 14u + 38u);
    // NDIS restarts the adapter itself: the wake leaves it paused.
    EXPECT_EQ(ppavo->run_state, PAVO_RUN_STATE_PAUSED);
    EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
    // Told once; the next wake starts from nothing.
    EXPECT_EQ(power->wake_reason, 0u);
    EXPECT_EQ(power->wake_packet_len, 0u);
    EXPECT_EQ(power->wake_pattern_id, 0u);
}

// A wake whose host-sleep cancel cannot be asked for fails, and host sleep stays where the firmware left it: still
// armed (the firmware took no command but the cancel) or ended by the firmware's own wake on a packet, with the
// core's standby behind it. Either way the next sleep ends (armed again or found armed) and the wake after it
// cancels host sleep and completes.
TEST_F(SleepWakeReasonTest, TheSleepAfterAWakeThatCouldNotCancelHostSleepEndsAndTheNextWakeCompletes) {
    for (const bool woken_by_packet : {false, true}) {
        SCOPED_TRACE(woken_by_packet ? "woken by a packet" : "still asleep");
        ASSERT_EQ(device->pause(), NDIS_STATUS_SUCCESS);
        sleep_with_magic_packet();
        if (woken_by_packet) {
            wlan_fw::AirPeerTraffic peer{fw(), {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
            wlan_fw::PeerFrame wake = peer.data(fw().state().interfaces[0].mac, 2, 0, Bytes(30, 0x5C), false);
            wake.frame.payload[20] = 0x08;
            wake.frame.payload[21] = 0x42;
            ASSERT_EQ(peer.send({wake}), 1u);
            machine.advance(100'000'000);
        }
        EXPECT_EQ(power->hs_activated, woken_by_packet ? 0 : 1);
        machine.faults().fail_nth_allocation(1);
        ASSERT_EQ(set_power(1).status, NDIS_STATUS_RESOURCES);
        machine.faults().clear();

        const std::uint64_t sleep_id = issue_power(4);
        const std::uint64_t until = machine.now_ns() + 60'000'000'000;
        ASSERT_TRUE(machine.run_until([&] { return device->oid(sleep_id).completed || machine.now_ns() >= until; }));
        ASSERT_TRUE(device->oid(sleep_id).completed);
        EXPECT_EQ(device->oid(sleep_id).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(power->sleeping_fsm.current_state, PAVO_SLEEPING_STATE_IDLE);
        EXPECT_EQ(power->hs_activated, 1);

        const std::size_t mark = fw().commands().size();
        ASSERT_EQ(set_power(1).status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(has(codes(since(mark)), kHsCfg));
        EXPECT_EQ(power->hs_activated, 0);
        EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
        EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D0);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
    }
}

TEST_F(SleepWakeReasonTest, AWakeWithoutAPacketOrWhosePacketCannotBeKeptStillFinishes) {
    const struct {
        const char* name;
        ULONG firmware_reason;
        bool unstorable_packet;  // a packet is awaited and the one that comes cannot be kept
        ULONG told;              // the NDIS reason, or 0xFFFFFFFF for no indication
    } cases[] = {
        {"a 4-way handshake request: no packet awaited", 0x2000, false, 0x1003},
        {"AP association lost", 0x400, false, 0x1001},
        {"the device did not wake the host", 0x0, false, 0xFFFFFFFF},
        {"a bitmap match whose packet cannot be kept", 0x1, true, 1},
    };
    sleep_with_magic_packet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (power->power_fsm.current_state == PAVO_POWER_STATE_HOST_D0) {
            ASSERT_EQ(set_power(4).status, NDIS_STATUS_SUCCESS);
        }
        firmware_reason(c.firmware_reason, 7);
        const std::size_t before = reasons().size();
        const std::uint64_t d0 = issue_power(1);
        if (c.unstorable_packet) {
            ASSERT_TRUE(machine.run_until([&] { return power->waking_fsm.current_state == PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT; }));
            machine.advance(100'000'000);
            EXPECT_FALSE(device->oid(d0).completed);  // waits for the packet
            machine.faults().fail_nth_allocation(1);
            EXPECT_EQ(post_packet(Bytes(3000, 0x42)), CORA_STATUS_FAILURE);
            machine.faults().clear();
        }
        ASSERT_TRUE(machine.run_until([&] { return device->oid(d0).completed; }));
        EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_SUCCESS);
        const auto told = reasons();
        if (c.told == 0xFFFFFFFF) {
            EXPECT_EQ(told.size(), before);
            continue;
        }
        ASSERT_EQ(told.size(), before + 1);
        // The reason record alone: no packet behind it.
        const Bytes& b = told.back().buffer;
        ASSERT_EQ(b.size(), 20u);
        EXPECT_EQ(le32(b, 8), c.told);
        EXPECT_EQ(le32(b, 12), 0u);
        EXPECT_EQ(le32(b, 16), 0u);
    }
}

// ---- A set-power request handed down from the previous one's completion ----

// NDIS hands the queued D0 down from inside the D3 completion, which the firmware shut-down's answer brings in a
// pass of the main process: the wake's firmware start-up must not wait there for that same pass.
class HandedDownWakeTest : public SleepWakeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HandedDownWakeTest, AWakeHandedDownFromTheSleepsCompletionFinishesAndTrafficPassesAfter) {
    const bool wake_on_wlan = GetParam();
    // A wait at DISPATCH for the pass it runs in never ends: the run stops at the first such sleep.
    struct NoSleepAtDispatch : host::ClockListener {
        host::Machine& m;
        explicit NoSleepAtDispatch(host::Machine& machine) : m(machine) {}
        void on_clock(std::uint64_t) override {
            if (!m.has_violation("NdisMSleep")) return;
            std::fprintf(stderr, "a sleep at DISPATCH: the main pass waits for itself\n");
            std::abort();
        }
    } guard{machine};
    machine.add_listener(&guard);
    connect_station();
    if (wake_on_wlan) arm_wake_on_wlan();
    const std::uint64_t d3 = issue_power(4);
    const std::uint64_t d0 = issue_power(1);
    const std::size_t mark = fw().commands().size();
    ASSERT_TRUE(machine.run_until([&] { return device->oid(d0).completed; }));
    EXPECT_EQ(device->oid(d3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D0);
    EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
    const auto commands = since(mark);
    const std::vector<std::uint16_t> sent = codes(commands);
    if (wake_on_wlan) {
        // Host sleep armed, then cancelled and the reason asked for.
        std::vector<Bytes> host_sleep;
        for (const auto& c : commands) {
            if (c.code == kHsCfg) host_sleep.emplace_back(c.bytes.begin() + 8, c.bytes.end());
        }
        EXPECT_EQ(host_sleep, (std::vector<Bytes>{kHsArm, kHsCancel}));
        EXPECT_TRUE(has(sent, kWowlanPattern));
    } else {
        // The firmware was shut down, then started again.
        const auto shutdown = std::find(sent.begin(), sent.end(), kShutdown);
        ASSERT_NE(shutdown, sent.end());
        EXPECT_NE(std::find(shutdown, sent.end(), kInit), sent.end());
    }

    // The station roams back and a frame sent after the wake reaches the peer.
    machine.advance(1'000'000'000);
    ASSERT_EQ(connect_state(), PAVO_CONNECT_STATE_CONNECTED);
    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::memcpy(&frame[4], kOpenBssid.data(), 6);
    std::memcpy(&frame[16], kOpenBssid.data(), 6);
    for (const UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x11, 0x22}) frame.push_back(b);
    const std::size_t on_air = fw().air_peer().received().size();
    const std::vector<std::uint64_t> ids = device->send({frame});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(machine.run_until([&] { return fw().air_peer().received().size() > on_air; }));
    EXPECT_EQ(fw().air_peer().received().back().frame, frame);
    const host::SendRecord* record = device->send_record(ids[0]);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->completed);
    EXPECT_EQ(record->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    machine.remove_listener(&guard);
}

INSTANTIATE_TEST_SUITE_P(Roads, HandedDownWakeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WakeOnWlan" : "Shutdown");
                         });

// The firmware start-up handed to the work item fails at once (its first allocation): no completion will come, so
// the step's failure ends the wake and D0 completes instead of waiting for good.
TEST_F(SleepWakeTest, AHandedDownFirmwareStartUpThatFailsAtOnceStillCompletesTheWake) {
    // The fault is aimed between the sleep's completion and the work item's run: one order only.
    if (machine.interleaving()) GTEST_SKIP() << "the fault's aim needs the single order";
    connect_station();
    const std::uint64_t d3 = issue_power(4);
    const std::uint64_t d0 = issue_power(1);
    ASSERT_TRUE(machine.run_until([&] { return device->oid(d3).completed; }));
    EXPECT_EQ(device->oid(d3).status, NDIS_STATUS_SUCCESS);
    // The start-up waits for the work item.
    ASSERT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_INIT_FW);
    ASSERT_EQ(power->fw_init_requested, 1);
    machine.faults().fail_nth_allocation(1);
    ASSERT_TRUE(machine.run_until([&] { return device->oid(d0).completed; }));
    EXPECT_FALSE(machine.faults().allocation_rule_pending());
    machine.faults().clear();
    EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
    EXPECT_EQ(power->fw_init_requested, 0);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    EXPECT_EQ(ppavo->init_complete_callback, nullptr);
    machine.advance(1'000'000'000);
    device->halt();
    EXPECT_EQ(device->state(), host::AdapterState::Halted);
    EXPECT_EQ(device->outstanding_sends(), 0u);
    expect_no_violations();
}

// The wake's restart of the reads (processor 1) runs while reads on processor 0 complete with frames and post their
// own again: whatever the interleaving, no more reads are posted than the set holds (one command read, six data
// reads); the stress run repeats it per seed.
TEST_F(SleepWakeTest, ConcurrencyScenarioTheReadRestartRunsWhileCompletionsPostTheirOwn) {
    connect_station();
    const wlan_fw::MacAddress own = fw().state().interfaces[0].mac;
    const std::uint64_t indicated_before = device->receives_indicated();
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        wlan_fw::RxFrame rx;
        rx.payload.assign(24, 0);
        rx.payload[0] = 0x08;
        rx.payload[1] = 0x02;  // From-DS
        std::memcpy(&rx.payload[4], own.data(), 6);
        std::memcpy(&rx.payload[10], kOpenBssid.data(), 6);
        std::memcpy(&rx.payload[16], kOpenBssid.data(), 6);
        for (const UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) rx.payload.push_back(b);
        rx.payload.resize(100, static_cast<UCHAR>(i));
        rx.seq_num = static_cast<std::uint16_t>(100 + i);
        fw().inject_rx(std::span<const wlan_fw::RxFrame>(&rx, 1), 10'000 + 50 * static_cast<std::uint64_t>(i));
    }
    // Each time the clock moves (a read completing among the events due then), a restart is due on processor 1 at
    // once: the interleaving may run it inside the completion.
    // Each restart ends with an interlocked count the test reads after them: what they did happens before the
    // test's own reads and the halt.
    struct RestartWhenTheClockMoves : host::ClockListener {
        host::Machine& m;
        pavo_adapter* ppavo;
        volatile LONG done = 0;
        RestartWhenTheClockMoves(host::Machine& machine, pavo_adapter* adapter) : m(machine), ppavo(adapter) {}
        void on_clock(std::uint64_t) override {
            m.schedule_after(0, PASSIVE_LEVEL, 1, "read restart", [this] {
                pavo_hid::start(ppavo);
                InterlockedIncrement(&done);
            });
        }
    } restarts{machine, ppavo};
    machine.add_listener(&restarts);
    machine.advance(10'000'000);
    machine.remove_listener(&restarts);
    machine.advance(1'000'000);
    EXPECT_GT(InterlockedCompareExchange(&restarts.done, 0, 0), 0);
    EXPECT_EQ(device->receives_indicated() - indicated_before, 40u);  // every frame reached NDIS once
    device->return_receives();
    machine.advance(10'000'000);
    const usbdev* pusbdev = pavo_usb_get_dev(ppavo, "test");
    ASSERT_NE(pusbdev, nullptr);
    EXPECT_EQ(pusbdev->rx_cmd_urb_pending, 1);
    EXPECT_EQ(pusbdev->rx_data_urb_pending, 6);
}

// ---- Waits for the firmware end at the command time-out ----

// Each wait of the wake for a firmware event meets an event that never comes: the core never raises it, drops it
// when it cannot allocate it, or the firmware sends no packet after a magic-packet reason. The wake waits the
// command time-out (10 s), then goes on as without that event and completes the request once.
TEST_F(SleepWakeReasonTest, EachWaitForAnEventThatNeverComesEndsAtTheCommandTimeOutAndTheWakeCompletes) {
    enum class Silence { hs_deactivated, reason_dropped, no_packet };
    const struct {
        const char* name;
        Silence silence;
        ULONG firmware_reason;
        ULONG told;  // the NDIS reason, or 0xFFFFFFFF for no indication
        UCHAR waits_in;
    } cases[] = {
        {"host sleep deactivated never reported", Silence::hs_deactivated, 0x2000, 0x1003, 3},
        {"the reason event dropped by the core", Silence::reason_dropped, 0x2000, 0xFFFFFFFF, 11},
        {"no packet follows a magic-packet reason", Silence::no_packet, 0x2, 1, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (power->power_fsm.current_state == PAVO_POWER_STATE_HOST_D0) {
            sleep_with_magic_packet();
        }
        firmware_reason(c.firmware_reason, 7);
        if (c.silence == Silence::hs_deactivated) {
            // The core never saw host sleep activated: the cancel's answer brings no deactivated event.
            __atomic_store_n(&static_cast<cora_adapter*>(ppavo->pcora)->hs_activated, UCHAR{0}, __ATOMIC_RELEASE);
        }
        const ULONG count_before = power->fw_wakeup_count;
        fw().state().rx_filter.wake_third = count_before + 5;
        const std::size_t before = reasons().size();
        const std::uint64_t d0 = issue_power(1);
        if (c.silence == Silence::reason_dropped) {
            // The first allocation after the query reached the firmware is the core's reason event.
            ASSERT_TRUE(machine.run_until(
                [&] { return !fw().commands().empty() && fw().commands().back().code == kWowlanPattern; }));
            machine.faults().fail_nth_allocation(1);
        }
        machine.advance(9'000'000'000);
        EXPECT_FALSE(machine.faults().allocation_rule_pending());
        machine.faults().clear();
        if (c.silence == Silence::reason_dropped) {
            EXPECT_EQ(power->fw_wakeup_count, count_before);  // no reason event reached the driver
        }
        EXPECT_EQ(power->waking_fsm.current_state, c.waits_in);
        ASSERT_FALSE(device->oid(d0).completed);
        machine.advance(2'000'000'000);
        ASSERT_TRUE(device->oid(d0).completed);
        EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
        EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D0);
        EXPECT_EQ(power->hs_activated, 0);
        const auto told = reasons();
        if (c.told == 0xFFFFFFFF) {
            EXPECT_EQ(told.size(), before);
            continue;
        }
        ASSERT_EQ(told.size(), before + 1);
        const Bytes& b = told.back().buffer;
        ASSERT_EQ(b.size(), 20u);  // the reason alone: no packet behind it
        EXPECT_EQ(le32(b, 8), c.told);
        EXPECT_EQ(le32(b, 12), 0u);
        EXPECT_EQ(le32(b, 16), 0u);
    }
}

// Two wakes in a row: a packet event that came late to the first wake (after its packet step) is not reported on
// the second, which waits for and reports its own.
// The packet the next main-process pass raises as the core's wake-up packet event: in the pass, where the core
// raises it, and ordered with the passes before it by the pass's own hand-over.
std::vector<UCHAR> g_main_pass_packet;

void raise_main_pass_packet(pavo_adapter* ppavo, NDIS_PORT_NUMBER, ULONG) {
    std::vector<UCHAR> storage(offsetof(cora_event, body) + g_main_pass_packet.size() + 4, 0);
    auto* pevent = reinterpret_cast<cora_event*>(storage.data());
    pevent->event_id = CORA_EVENT_HOST_WAKEUP_PACKET;
    pevent->event_len = static_cast<ULONG>(g_main_pass_packet.size());
    std::memcpy(storage.data() + offsetof(cora_event, body), g_main_pass_packet.data(), g_main_pass_packet.size());
    pavo_recv_event(ppavo, pevent);
}

TEST_F(SleepWakeReasonTest, AWakePacketBelongsToTheWakeThatDeliveredIt) {
    const auto raise_packet = [&](const Bytes& packet) {
        g_main_pass_packet = packet;
        pavo_main_hand_over(ppavo, raise_main_pass_packet, 0, 0);
        machine.advance(1'000'000);
    };
    sleep_with_magic_packet();
    firmware_reason(0x2000, 7);  // a 4-way handshake request: no packet awaited
    ASSERT_EQ(set_power(1).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(reasons().size(), 1u);
    raise_packet(Bytes(60, 0xA1));  // late: the first wake is over

    sleep_with_magic_packet();
    firmware_reason(0x2, 12);
    const std::uint64_t d0 = issue_power(1);
    ASSERT_TRUE(machine.run_until([&] {
        return device->oid(d0).completed || power->waking_fsm.current_state == PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT;
    }));
    EXPECT_FALSE(device->oid(d0).completed);  // waits for this wake's packet
    raise_packet(Bytes(52, 0xB2));
    ASSERT_TRUE(machine.run_until([&] { return device->oid(d0).completed; }));
    EXPECT_EQ(device->oid(d0).status, NDIS_STATUS_SUCCESS);
    const auto told = reasons();
    ASSERT_EQ(told.size(), 2u);
    const Bytes& b = told[1].buffer;
    ASSERT_EQ(b.size(), 184u + 52u);
    EXPECT_EQ(le32(b, 8), 1u);  // packet
    EXPECT_EQ(le32(b, 24 + 8), 12u);
    EXPECT_EQ(le32(b, 24 + 144), 52u);
    EXPECT_EQ(Bytes(b.begin() + 184, b.end()), Bytes(52, 0xB2));
}

// ---- Listen, and the scan of a station with nothing to roam back to ----

// The sleep's disconnect of the station runs in the main process, where the connection's completions and events
// run. With automatic deep sleep already off (the private deep-sleep request), the deep-sleep step answers at once
// and the sleeping work item reaches the disconnect itself: while another processor holds a pass the station stays
// connected; the disconnect follows that pass, and D3 completes.
TEST_F(SleepWakeTest, TheSleepsDisconnectWaitsForAHeldMainPassWhenDeepSleepIsAlreadyOff) {
    connect_station();
    ASSERT_EQ(device->set(0xFFFF0002, {0, 0, 0, 0, 0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    machine.advance(10'000'000);
    ASSERT_TRUE(machine.run_until([&] { return InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) == 0; }));
    ULONG state_while_held = 99;
    bool released = false;
    machine.schedule_after(2'000'000, DISPATCH_LEVEL, 1, "the held pass ends", [&] {
        state_while_held = connect_state();
        InterlockedExchange(&ppavo->main_pass_running, 0);
        (void)pavo_kick_main_process(ppavo);
        released = true;
    });
    const std::size_t mark = fw().commands().size();
    const host::OidResult& d3 = set_power(4);
    EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(released);
    EXPECT_EQ(state_while_held, PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(codes(since(mark)), (std::vector<std::uint16_t>{kDeauthenticate, kShutdown}));
    EXPECT_EQ(connect_state(), 0u);
    EXPECT_EQ(power->power_fsm.current_state, PAVO_POWER_STATE_HOST_D3);
}

TEST_F(SleepWakeTest, ListenIsLeftForTheSleepAndStartedAgainInItsModeOnTheWake) {
    const struct {
        ULONG listen_mode;
        bool wake_on_wlan;
        Bytes wake_mode;  // the Wi-Fi Direct mode the wake sets last: 13 automatic, 29 high availability
    } cases[] = {
        {1, true, {0x01, 0x00, 0x0d, 0x00}},
        {2, true, {0x01, 0x00, 0x1d, 0x00}},
        {2, false, {0x01, 0x00, 0x1d, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen_mode * 10 + c.wake_on_wlan);
        listen(c.listen_mode);
        ASSERT_EQ(MIB::set_dot11_wol_pattern_bitmap(ppavo, c.wake_on_wlan ? 0x2 : 0, 0), CORA_STATUS_SUCCESS);
        std::size_t mark = fw().commands().size();
        ASSERT_EQ(set_power(4).status, NDIS_STATUS_SUCCESS);
        const auto slept = since(mark);
        // Listen off (14) before anything else reaches the firmware.
        ASSERT_FALSE(slept.empty());
        EXPECT_EQ(slept.front().code, kWfdMode);
        EXPECT_EQ(body(slept, kWfdMode), (Bytes{0x01, 0x00, 0x0e, 0x00}));
        mark = fw().commands().size();
        ASSERT_EQ(set_power(1).status, NDIS_STATUS_SUCCESS);
        Bytes last_mode;
        for (const auto& command : since(mark)) {
            if (command.code == kWfdMode) last_mode.assign(command.bytes.begin() + 8, command.bytes.end());
        }
        EXPECT_EQ(last_mode, c.wake_mode);
    }
}

// A station neither connected nor roaming scans on the wake instead of roaming back.
TEST_F(SleepWakeTest, AStationWithNothingToRoamBackToScansOnTheWake) {
    ASSERT_EQ(set_power(4).status, NDIS_STATUS_SUCCESS);
    const std::size_t mark = fw().commands().size();
    ASSERT_EQ(set_power(1).status, NDIS_STATUS_SUCCESS);
    machine.advance(1'000'000'000);
    expect_plain_scan(body(since(mark), kScan));
    EXPECT_EQ(status_reader::of_code(*device, kRoamingStart).size(), 0u);
    EXPECT_EQ(power->waking_fsm.current_state, PAVO_WAKING_STATE_IDLE);
}

}  // namespace sleep_wake_machines_test
