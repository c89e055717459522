// A connected station follows its link against simulated access points: deauthentication, link loss, a low beacon
// signal, MIC failures, a disconnect during a roam, the link quality and the 20/40 coexistence report, with the
// indications NDIS receives and the commands the firmware receives byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "frame/pavo_main.h"
#include "frame/pavo_timer.h"
#include "devices/wlan_usb/fw_radio.h"
#include "roles/pavo_connect.h"
#include "status_reader.h"

namespace roam_test {

using Bytes = std::vector<UCHAR>;
using status_reader::le32;

constexpr NDIS_OID kConnect = 0x0E010181;
constexpr NDIS_OID kDisconnect = 0x0E01018E;
constexpr NDIS_STATUS kAssociationStart = 0x40030002;
constexpr NDIS_STATUS kAssociationCompletion = 0x40030003;
constexpr NDIS_STATUS kRoamingStart = 0x40030006;
constexpr NDIS_STATUS kRoamingCompletion = 0x40030007;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kMicFailure = 0x40030009;
constexpr NDIS_STATUS kLinkQuality = 0x4003000C;

constexpr std::array<std::uint8_t, 6> kFirst{0x02, 0x52, 0x4D, 0x00, 0x00, 0x01};
constexpr std::array<std::uint8_t, 6> kSecond{0x02, 0x52, 0x4D, 0x00, 0x00, 0x02};

Bytes mac_of(const std::array<std::uint8_t, 6>& a) { return Bytes(a.begin(), a.end()); }
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + at + n) : Bytes{};
}

class RoamTest : public adapter_test::AdapterTest {
protected:
    // Two access points of "TV-Roam": the first strong on channel 1, the second weaker on channel 11.
    host::Adapter& running(std::uint8_t first_signal = 40, std::uint8_t second_signal = 60,
                           std::vector<wlan_fw::RadioNetwork> others = {}, const host::KeywordStore& keywords = {}) {
        wlan_fw::RadioNetwork first = wlan_fw::make_secured_network(kFirst, "TV-Roam", 1, wlan_fw::NetworkSecurity::open);
        first.signal = first_signal;
        wlan_fw::RadioNetwork second =
            wlan_fw::make_secured_network(kSecond, "TV-Roam", 11, wlan_fw::NetworkSecurity::open);
        second.signal = second_signal;
        firmware_config.neighbourhood = {first, second};
        for (wlan_fw::RadioNetwork& other : others) firmware_config.neighbourhood.push_back(std::move(other));
        host::Adapter& device = add_device(keywords);
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        start_tracing(PAVO_DBG_ERROR);
        return device;
    }
    void TearDown() override {
        std::vector<std::string> found;
        for (const std::string& line : wireless_test::take_trace_lines()) {
            if (line.find("PASSERT") != std::string::npos) found.push_back(line);
        }
        EXPECT_EQ(found, std::vector<std::string>{});
    }
    wlan_fw::FirmwareSim& firmware() { return *devices.back()->firmware(); }
    void connect(host::Adapter& device) {
        set_profile();
        ASSERT_EQ(request(device, kConnect).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
        ASSERT_EQ(firmware().state().interfaces.at(0).link.bssid, kFirst);
        indications_before = device.status_indications().size();
    }
    // The open profile of "TV-Roam" in the MIB, as NDIS sets it before a connect.
    void set_profile() {
        pavo_mib_ssid_list list{};
        list.count = 1;
        list.ssid.length = 7;
        std::memcpy(list.ssid.ssid, "TV-Roam", 7);
        ASSERT_EQ(MIB::set_dot11_desired_ssid_list(ppavo, list, 0), CORA_STATUS_SUCCESS);
        pavo_mib_auth_algo_list auth{};
        auth.count = 1;
        ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, auth, 0), CORA_STATUS_SUCCESS);
        pavo_mib_cipher_algo_list ciphers{};
        ciphers.count = 1;
        ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, ciphers, 0), CORA_STATUS_SUCCESS);
        ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, ciphers, 0), CORA_STATUS_SUCCESS);
    }
    host::OidResult request(host::Adapter& device, NDIS_OID oid) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = oid;
        const std::uint64_t id = device.issue(args);
        EXPECT_TRUE(machine.run_until([&] { return device.oid(id).completed; }));
        return device.oid(id);
    }
    // The connection, roaming, MIC and link-quality indications since the connection, in order.
    std::vector<NDIS_STATUS> codes_since_connect(const host::Adapter& device) {
        std::vector<NDIS_STATUS> codes;
        const auto& all = device.status_indications();
        for (std::size_t i = indications_before; i < all.size(); ++i) {
            const NDIS_STATUS code = all[i].code;
            if ((code >= kAssociationStart && code <= kMicFailure) || code == kLinkQuality) codes.push_back(code);
        }
        return codes;
    }
    Bytes last_of(const host::Adapter& device, NDIS_STATUS code) {
        const auto found = status_reader::of_code(device, code);
        return found.empty() ? Bytes{} : Bytes(found.back().buffer);
    }
    ULONG state() {
        ULONG value = 99;
        EXPECT_EQ(pavo_connect_get_state(ppavo, 0, &value), CORA_STATUS_SUCCESS);
        return value;
    }
    void settle() { machine.advance(50'000'000); }
    // Takes the main process as another processor's pass would (once any pass under way has ended): no pass runs
    // until the test lets go of it.
    void hold_main_pass() {
        ASSERT_TRUE(machine.run_until(
            [&] { return InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) == 0; }));
    }
    // A core event for the station with the body given (valid during the call only, as the core's are).
    cora_status event(ULONG id, const Bytes& body, ULONG length) {
        std::vector<UCHAR> raw(sizeof(cora_event) + 64, 0xEE);
        auto* pevent = reinterpret_cast<cora_event*>(raw.data());
        pevent->bss_index = 0;
        pevent->event_id = id;
        pevent->event_len = length;
        if (!body.empty()) {
            std::memcpy(const_cast<void*>(static_cast<const void*>(cora_event_body(pevent))), body.data(), body.size());
        }
        return pavo_connect_event(ppavo, pevent);
    }

    pavo_adapter* ppavo = nullptr;
    std::size_t indications_before = 0;
};

// A deauthentication: the disassociation at once (peer deauthenticated, with its code), one roaming start, the
// attempt on the network still heard and one roaming completion with success.
TEST_F(RoamTest, ADeauthenticationRoamsToTheOtherAccessPointWithOneStartAndOneCompletion) {
    host::Adapter& device = running();
    connect(device);
    firmware().state().radio.networks.at(0).on_air = false;
    ASSERT_TRUE(firmware().network_leave(0, 3));
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    std::vector<NDIS_STATUS> codes;
    for (NDIS_STATUS code : codes_since_connect(device)) {
        if (code != kLinkQuality) codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<NDIS_STATUS>{kDisassociation, kRoamingStart, kAssociationStart,
                                               kAssociationCompletion, kRoamingCompletion}));
    const Bytes gone = last_of(device, kDisassociation);
    ASSERT_EQ(gone.size(), 24u);
    EXPECT_EQ(slice(gone, 0, 4), (Bytes{0x80, 1, 24, 0}));
    EXPECT_EQ(slice(gone, 4, 6), mac_of(kFirst));
    EXPECT_EQ(le32(gone, 12), 0x00010003u);  // peer deauthenticated, reason code 3
    const Bytes start = last_of(device, kRoamingStart);
    ASSERT_EQ(start.size(), 52u);
    EXPECT_EQ(slice(start, 0, 4), (Bytes{0x80, 1, 52, 0}));
    EXPECT_EQ(le32(start, 4), 12u);  // roaming: association lost
    EXPECT_EQ(slice(start, 8, 44), Bytes(44, 0));
    EXPECT_EQ(last_of(device, kRoamingCompletion), (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(last_of(device, kAssociationCompletion), 4, 6), mac_of(kSecond));
    device.halt();
    expect_no_violations();
}

// A link loss with nothing left on the air: one search, one retry, then the tear-down with one roaming completion
// (failure); the disassociation is not indicated a second time.
TEST_F(RoamTest, ALinkLossWithNoNetworkLeftRetriesOnceThenDisconnects) {
    host::Adapter& device = running();
    connect(device);
    for (auto& network : firmware().state().radio.networks) network.on_air = false;
    ASSERT_TRUE(firmware().network_lost(0));
    ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_DISCONNECTED; }));
    settle();
    std::vector<NDIS_STATUS> codes;
    for (NDIS_STATUS code : codes_since_connect(device)) {
        if (code != kLinkQuality) codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<NDIS_STATUS>{kDisassociation, kRoamingStart, kRoamingCompletion}));
    EXPECT_EQ(le32(last_of(device, kDisassociation), 12), 2u);  // unreachable
    EXPECT_EQ(last_of(device, kRoamingCompletion), (Bytes{0x80, 1, 8, 0, 1, 0, 0, 0}));
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    EXPECT_EQ(record->roaming_start_indicated, 0);
    EXPECT_EQ(record->roam_reason, 0u);
    device.halt();
    expect_no_violations();
}

// The low-beacon-RSSI subscription carries threshold 80 and a one-shot report while the signal is good; a fading
// signal raises the event, the scan finds the other access point (stronger than -77 dBm) and the station roams.
TEST_F(RoamTest, AFadingSignalRoamsToTheStrongerAccessPointOnTheSameNetwork) {
    host::Adapter& device = running();
    connect(device);
    settle();
    EXPECT_EQ(firmware().state().subscribed_events & 1, 1);
    EXPECT_EQ(firmware().state().low_rssi_threshold, 80);
    EXPECT_EQ(firmware().state().low_rssi_frequency, 0);
    ASSERT_TRUE(firmware().set_network_signal(kFirst, 85));
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    EXPECT_EQ(last_of(device, kRoamingCompletion), (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    device.halt();
    expect_no_violations();
}

// Each allocation of a roam on a fading signal failing alone (the re-association among them, built while the scan
// table is held): the station stays connected to one of the two access points, a roaming start ends in one
// completion, and no lock is taken twice.
TEST_F(RoamTest, EachAllocationOfAFadingSignalRoamFailingAloneLeavesTheStationConnected) {
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        host::Adapter& device = running();
        connect(device);
        settle();
        const std::uint64_t seen = machine.faults().allocations_seen();
        machine.faults().fail_nth_allocation(n);
        ASSERT_TRUE(firmware().set_network_signal(kFirst, 85));
        // A failure before the search leaves no roam at all: the wait is bounded.
        const std::uint64_t until = machine.now_ns() + 2'000'000'000;
        ASSERT_TRUE(machine.run_until([&] {
            return status_reader::of_code(device, kRoamingCompletion).size() == 1 || machine.now_ns() >= until;
        }));
        settle();
        const bool failed = machine.faults().allocations_seen() - seen >= n;
        machine.faults().clear();
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
        const auto now = firmware().state().interfaces.at(0).link.bssid;
        EXPECT_TRUE(now == kFirst || now == kSecond);
        EXPECT_EQ(status_reader::of_code(device, kRoamingCompletion).size(),
                  status_reader::of_code(device, kRoamingStart).size());
        device.halt();
        expect_no_violations();
        // The encryption mode's request failing is the one failure the attempt only asserts on and carries past.
        for (const std::string& line : wireless_test::take_trace_lines()) {
            if (line.find("PASSERT") != std::string::npos) {
                EXPECT_NE(line.find("( set_encrypt_mode )"), std::string::npos) << line;
            }
        }
        if (!failed || HasFailure()) break;
        ASSERT_LT(n, 200u);
    }
}

// A roam leaves the old network's pairwise key behind: on a handshake network the new access point's handshake
// runs with no key again, so its EAPOL frames are exempted as after the first connect.
TEST_F(RoamTest, ARoamOnAHandshakeNetworkWaitsForANewKeyAgain) {
    host::Adapter& device = running();
    connect(device);
    pavo_connection_context* precord = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &precord), CORA_STATUS_SUCCESS);
    precord->auth_algo = 6;  // RSNA-PSK, as the first network's profile
    ASSERT_EQ(pavo_connect_set_key_state(ppavo, 0, 1), CORA_STATUS_SUCCESS);  // its handshake installed the key
    EXPECT_FALSE(pavo_connect_is_key_pending(ppavo, 0));
    settle();
    ASSERT_TRUE(firmware().set_network_signal(kFirst, 85));
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    ASSERT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    UCHAR key_state = 0xEE;
    ASSERT_EQ(pavo_connect_get_key_state(ppavo, 0, &key_state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(key_state, 0);
    EXPECT_TRUE(pavo_connect_is_key_pending(ppavo, 0));
    device.halt();
    expect_no_violations();
}

// What NDIS asked of the receive path before the connect holds on the new access point: with unencrypted frames
// excluded, a plain data frame is dropped and counted after the roam as before it, never indicated.
TEST_F(RoamTest, UnencryptedFramesStayExcludedAcrossARoam) {
    host::Adapter& device = running();
    const host::OidResult exclude = device.set(0x0E010182, {1});  // OID_DOT11_EXCLUDE_UNENCRYPTED
    ASSERT_TRUE(machine.run_until([&] { return device.oid(exclude.id).completed; }));
    ASSERT_EQ(device.oid(exclude.id).status, NDIS_STATUS_SUCCESS);
    connect(device);
    const std::vector<std::uint8_t> msdu = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 0x01, 0x02, 0x03, 0x04};
    const wlan_fw::MacAddress station = firmware().state().interfaces.at(0).mac;
    const wlan_fw::MacAddress far{0x02, 0x57, 0x49, 0x52, 0x45, 0x44};
    const std::size_t receives = device.receives().size();
    ASSERT_TRUE(firmware().network_send(0, station, far, msdu));
    settle();
    EXPECT_EQ(device.receives().size(), receives);
    EXPECT_EQ(ppavo->rx_excluded_unencrypted_count, 1u);
    ASSERT_TRUE(firmware().set_network_signal(kFirst, 85));
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    ASSERT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    ASSERT_TRUE(firmware().network_send(0, station, far, msdu));
    settle();
    EXPECT_EQ(device.receives().size(), receives);
    EXPECT_EQ(ppavo->rx_excluded_unencrypted_count, 2u);
    device.halt();
    expect_no_violations();
}

// A fading signal with no candidate stronger than -77 dBm roams nowhere: no roaming indication, still connected,
// and the subscription asks again, now for a report after 250 beacons (the signal is weaker than -75 dBm).
TEST_F(RoamTest, AFadingSignalWithOnlyWeakCandidatesStaysAndSubscribesAgain) {
    host::Adapter& device = running(40, 78);
    connect(device);
    settle();
    ASSERT_TRUE(firmware().set_network_signal(kFirst, 82));
    settle();
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kFirst);
    EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 0u);
    EXPECT_EQ(firmware().state().subscribed_events & 1, 1);
    EXPECT_EQ(firmware().state().low_rssi_threshold, 80);
    EXPECT_EQ(firmware().state().low_rssi_frequency, 250);
    device.halt();
    expect_no_violations();
}

// The signal edge of the subscription: down to -75 dBm one report, from -76 dBm a report after 250 beacons; the
// threshold stays -80 dBm. The signal drops below -80 dBm and comes back to the edge before the driver looks: the
// signal-drop scan finds only a weak candidate, and the subscription that follows reads the edge value.
TEST_F(RoamTest, TheSubscriptionAsksForOneReportDownToMinus75DbmAndAfter250BeaconsBelow) {
    struct Case {
        const char* name;
        std::uint8_t signal;
        std::uint8_t frequency;
    };
    for (const Case& c : {Case{"minus_75", 75, 0}, Case{"minus_76", 76, 250}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running(40, 79);
        connect(device);
        settle();
        ASSERT_TRUE(firmware().set_network_signal(kFirst, 85));
        ASSERT_TRUE(firmware().set_network_signal(kFirst, c.signal));
        settle();
        settle();
        EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 0u);
        EXPECT_EQ(firmware().state().subscribed_events & 1, 1);
        EXPECT_EQ(firmware().state().low_rssi_threshold, 80);
        EXPECT_EQ(firmware().state().low_rssi_frequency, c.frequency);
        device.halt();
        expect_no_violations();
    }
}

// The registry's fixed rate after each association: an MCS ("Dot11nDataRate" 0-15) wins as index MCS + 12, else a
// legacy rate ("DataRate" 0-11), else automatic. The firmware receives the index as its rate bitmaps.
TEST_F(RoamTest, TheRegistrysFixedRateReachesTheFirmwareAfterTheAssociation) {
    using Bitmaps = std::array<std::uint16_t, 10>;
    struct Case {
        const char* name;
        ULONG data_rate;
        ULONG dot11n_data_rate;
        Bitmaps bitmaps;
    };
    const Case cases[] = {
        {"mcs_7_over_legacy_3_is_index_19", 3, 7, {0, 0, 0x0080, 0, 0, 0, 0, 0, 0, 0}},
        {"mcs_0_is_index_12", 0, 0, {0, 0, 0x0001, 0, 0, 0, 0, 0, 0, 0}},
        {"mcs_15_is_index_27", 11, 15, {0, 0, 0x8000, 0, 0, 0, 0, 0, 0, 0}},
        {"mcs_16_is_none_so_legacy_11", 11, 16, {0, 0x0080, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"legacy_0", 0, 255, {0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"legacy_12_is_none_so_automatic", 12, 255,
         {0x000F, 0x00FF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x3FFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::KeywordStore keywords;
        keywords.set_int("DataRate", c.data_rate);
        keywords.set_int("Dot11nDataRate", c.dot11n_data_rate);
        host::Adapter& device = running(40, 60, {}, keywords);
        connect(device);
        settle();
        EXPECT_EQ(firmware().state().rate_bitmaps, c.bitmaps);
        device.halt();
        expect_no_violations();
    }
}

// MIC failures: unicast with key 0 and the default-key flag clear, group with the MIB's default key id and the flag
// set, each naming the access point.
TEST_F(RoamTest, MicFailuresAreIndicatedWithTheirKeyAndTheAccessPoint) {
    host::Adapter& device = running();
    connect(device);
    ASSERT_EQ(MIB::set_dot11_cipher_default_key_id(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(firmware().network_mic_failure(0, false));
    settle();
    ASSERT_TRUE(firmware().network_mic_failure(0, true));
    settle();
    const auto found = status_reader::of_code(device, kMicFailure);
    ASSERT_EQ(found.size(), 2u);
    const Bytes a = mac_of(kFirst);
    Bytes unicast{0x80, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unicast.insert(unicast.end(), a.begin(), a.end());
    unicast.insert(unicast.end(), {0, 0});
    Bytes group{0x80, 1, 20, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    group.insert(group.end(), a.begin(), a.end());
    group.insert(group.end(), {0, 0});
    EXPECT_EQ(Bytes(found[0].buffer), unicast);
    EXPECT_EQ(Bytes(found[1].buffer), group);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    device.halt();
    expect_no_violations();
}

// A disconnect request during a roam pends and only marks the cancel; the roam's next step ends it: DISCONNECTED,
// the disconnect OID completed once, and a roaming completion "cancelled" only when a roaming start was indicated.
TEST_F(RoamTest, ADisconnectDuringARoamCancelsItAndCompletesTheRequestOnce) {
    struct Case {
        const char* name;
        bool after_start;  // the request comes once the roaming start was indicated (the attempt under way)
        std::size_t completions;
    };
    for (const Case& c : {Case{"during_the_scan", false, 0}, Case{"during_the_attempt", true, 1}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running();
        connect(device);
        firmware().state().radio.networks.at(0).on_air = false;
        ASSERT_TRUE(firmware().network_leave(0, 3));
        ASSERT_TRUE(machine.run_until([&] {
            return c.after_start ? status_reader::of_code(device, kRoamingStart).size() == 1
                                 : state() == PAVO_CONNECT_STATE_ROAMING;
        }));
        const host::OidResult result = request(device, kDisconnect);
        EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
        settle();
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
        const auto ends = status_reader::of_code(device, kRoamingCompletion);
        ASSERT_EQ(ends.size(), c.completions);
        if (c.completions != 0) {
            EXPECT_EQ(Bytes(ends[0].buffer), (Bytes{0x80, 1, 8, 0, 5, 0, 0, 0}));
        }
        device.halt();
        expect_no_violations();
    }
}

// The rate timer (every 10 s) indicates the link quality only when a received frame changed the signal: -60 dBm is
// quality 68; the same signal again indicates nothing.
TEST_F(RoamTest, TheRateTimerIndicatesTheLinkQualityOnlyWhenTheSignalChanged) {
    host::Adapter& device = running();
    connect(device);
    settle();
    const std::size_t before = status_reader::of_code(device, kLinkQuality).size();
    ASSERT_EQ(pavo_connect_set_rx_signal(ppavo, 0, -60), CORA_STATUS_SUCCESS);
    machine.advance(10'100'000'000);
    const auto after_change = status_reader::of_code(device, kLinkQuality);
    ASSERT_EQ(after_change.size(), before + 1);
    EXPECT_EQ(Bytes(after_change.back().buffer),
              (Bytes{0x80, 1, 12, 0, 1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 68, 0}));
    ASSERT_EQ(pavo_connect_set_rx_signal(ppavo, 0, -60), CORA_STATUS_SUCCESS);
    machine.advance(10'000'000'000);
    EXPECT_EQ(status_reader::of_code(device, kLinkQuality).size(), before + 1);
    device.halt();
    expect_no_violations();
}

// The OBSS scan of a 2.4 GHz 40 MHz link reports the channels of the networks without HT, each once; the HT
// networks that tolerate 40 MHz add none. The firmware receives one report per operating class: channels 1-7 in
// class 32, 5-11 in class 33 (the channels its region allows).
TEST_F(RoamTest, TheCoexistenceReportNamesTheChannelsOfTheTwentyMegahertzNetworks) {
    std::vector<wlan_fw::RadioNetwork> legacy;
    for (std::uint8_t channel = 1; channel <= 14; ++channel) {
        legacy.push_back(wlan_fw::make_secured_network({0x02, 0x4C, 0x47, 0, 0, channel}, "TV-Legacy", channel,
                                                       wlan_fw::NetworkSecurity::open));
    }
    // A station that may use 40 MHz on 2.4 GHz.
    firmware_config.ht_capability |= 1u << 17;
    host::KeywordStore keywords;
    keywords.set_int("2.4GhzAutoUse40MHz", 1);
    host::Adapter& device = running(40, 60, legacy, keywords);
    for (auto& network : firmware().state().radio.networks) {
        if (network.ssid == "TV-Roam") network.elements.push_back(wlan_fw::ht_capabilities_element(0x0002));
    }
    ASSERT_EQ(device.set(0xFFFF0008, {1}).status, NDIS_STATUS_SUCCESS);
    connect(device);
    settle();
    ASSERT_TRUE(firmware().state().radio.coex_reports.empty());
    machine.advance(301'000'000'000);
    using Report = std::vector<std::uint8_t>;
    EXPECT_EQ(firmware().state().radio.coex_reports,
              (std::vector<Report>{Report{72, 1, 0, 73, 8, 32, 1, 2, 3, 4, 5, 6, 7},
                                   Report{72, 1, 0, 73, 8, 33, 5, 6, 7, 8, 9, 10, 11}}));
    device.halt();
    expect_no_violations();
}

// In a region with channels 1-14 a scan can hear 20 MHz networks on fourteen channels: the report names thirteen and
// leaves the last one heard out, with a warning (the core has no operating classes for that region, so no report
// reaches the firmware).
TEST_F(RoamTest, TheCoexistenceReportNamesAtMostThirteenChannels) {
    std::vector<wlan_fw::RadioNetwork> legacy;
    for (std::uint8_t channel = 1; channel <= 14; ++channel) {
        legacy.push_back(wlan_fw::make_secured_network({0x02, 0x4C, 0x47, 0, 0, channel}, "TV-Legacy", channel,
                                                       wlan_fw::NetworkSecurity::open));
    }
    firmware_config.ht_capability |= 1u << 17;
    firmware_config.region_code = 0xFF;
    host::KeywordStore keywords;
    keywords.set_int("2.4GhzAutoUse40MHz", 1);
    host::Adapter& device = running(40, 60, legacy, keywords);
    for (auto& network : firmware().state().radio.networks) {
        if (network.ssid == "TV-Roam") network.elements.push_back(wlan_fw::ht_capabilities_element(0x0002));
    }
    ASSERT_EQ(device.set(0xFFFF0008, {1}).status, NDIS_STATUS_SUCCESS);
    connect(device);
    settle();
    start_tracing(PAVO_DBG_ERROR | PAVO_DBG_WARN);
    machine.advance(301'000'000'000);
    std::vector<std::string> left_out;
    for (const std::string& line : wireless_test::take_trace_lines()) {
        EXPECT_EQ(line.find("PASSERT"), std::string::npos) << line;
        if (line.find("left out") != std::string::npos) left_out.push_back(line);
    }
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_NE(left_out[0].find("channel 14 left out"), std::string::npos) << left_out[0];
    device.halt();
    expect_no_violations();
}

// Event bodies shorter than their fixed fields and a WMM order that is not each queue once are refused with no
// change: the channel switch (8 bytes), the OBSS parameters (14), the queue order (4, each of 0-3 once).
TEST_F(RoamTest, ShortOrInvalidEventBodiesAreRefusedWithoutAChange) {
    host::Adapter& device = running();
    connect(device);
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    pavo_mib_obss_scan_params params_before{};
    ASSERT_EQ(MIB::get_dot11_obss_scan_params(ppavo, &params_before, 0), CORA_STATUS_SUCCESS);
    const Bytes order_before(record->wmm_priority, record->wmm_priority + 4);
    struct Refused {
        const char* name;
        ULONG id;
        Bytes body;
        ULONG length;
    };
    const Refused cases[] = {
        {"switch_short", CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN, Bytes(8, 1), 7},
        {"obss_short", CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM, Bytes(14, 9), 13},
        {"order_repeats_a_queue", CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE, Bytes{0, 0, 1, 2}, 4},
        {"order_past_the_queues", CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE, Bytes{4, 3, 2, 1}, 4},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(event(c.id, c.body, c.length), CORA_STATUS_INVAL);
    }
    EXPECT_EQ(record->csa_seen, 0);
    pavo_mib_obss_scan_params params_after{};
    ASSERT_EQ(MIB::get_dot11_obss_scan_params(ppavo, &params_after, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&params_before, &params_after, sizeof(params_after)), 0);
    EXPECT_EQ(Bytes(record->wmm_priority, record->wmm_priority + 4), order_before);
    EXPECT_EQ(event(CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE, Bytes{0, 1, 2, 3}, 4), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(record->wmm_priority, record->wmm_priority + 4), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(event(CORA_EVENT_ID_DRV_ASSOC_REQ_MSG, Bytes(8, 0), 8), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    device.halt();
    expect_no_violations();
}

// After a channel switch announcement a deauthentication roams only when the announced switch time has passed.
TEST_F(RoamTest, ADeauthenticationAfterAChannelSwitchRoamsAfterTheSwitchTime) {
    host::Adapter& device = running();
    connect(device);
    // The switch time is the body's second word: 300 ms.
    ASSERT_EQ(event(CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN, Bytes{0, 0, 0, 0, 0x2C, 0x01, 0, 0}, 8), CORA_STATUS_SUCCESS);
    firmware().state().radio.networks.at(0).on_air = false;
    ASSERT_TRUE(firmware().network_leave(0, 3));
    machine.advance(200'000'000);
    EXPECT_EQ(status_reader::of_code(device, kDisassociation).size(), 1u);
    EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 0u);
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    device.halt();
    expect_no_violations();
}

// The roam after a channel switch runs in the main process even when the timer's signal request cannot be made (its
// allocation fails): while another processor holds a pass, the timer changes nothing; the roam follows that pass.
TEST_F(RoamTest, TheRoamAfterAChannelSwitchWaitsForTheMainProcessWhenTheSignalRequestFails) {
    host::Adapter& device = running();
    connect(device);
    ASSERT_EQ(event(CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN, Bytes{0, 0, 0, 0, 0x2C, 0x01, 0, 0}, 8), CORA_STATUS_SUCCESS);
    firmware().state().radio.networks.at(0).on_air = false;
    ASSERT_TRUE(firmware().network_leave(0, 3));
    machine.advance(100'000'000);
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    ASSERT_EQ(record->csa_seen, 1);
    // The expiry is played by hand, so that the failed allocation is the timer's own.
    machine.run_on(0, PASSIVE_LEVEL, [&] { pavo_timer_stop(record->tm_roam_trigger_after_csa); });
    hold_main_pass();
    faults().fail_nth_allocation(1);
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_connect_csa_roam_timer_cb(ppavo); });
    machine.advance(20'000'000);
    EXPECT_FALSE(faults().allocation_rule_pending());
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 0u);
    InterlockedExchange(&ppavo->main_pass_running, 0);
    machine.run_on(0, DISPATCH_LEVEL, [&] { (void)pavo_kick_main_process(ppavo); });
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 1u);
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kSecond);
    device.halt();
    expect_no_violations();
}

// The excluded list disconnects a connected port when it names the connected network or the broadcast address,
// and leaves it connected otherwise.
TEST_F(RoamTest, TheExcludedListDisconnectsOnlyWhenItNamesTheNetwork) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 6> address;
        ULONG state;
    };
    for (const Case& c : {Case{"other", kSecond, PAVO_CONNECT_STATE_CONNECTED},
                          Case{"connected", kFirst, PAVO_CONNECT_STATE_DISCONNECTED},
                          Case{"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, PAVO_CONNECT_STATE_DISCONNECTED}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running();
        connect(device);
        pavo_mib_mac_list list{};
        list.count = 1;
        std::memcpy(list.addresses[0], c.address.data(), 6);
        ASSERT_EQ(MIB::set_dot11_excluded_mac_list(ppavo, list, 0), CORA_STATUS_SUCCESS);
        pavo_adapter_event notice{};
        notice.type = PAVO_ADAPTER_EVENT_CONNECT_MODULE;
        notice.ndis_port = 0;
        notice.value.connect_event[0] = 1;
        EXPECT_EQ(pavo_adapter_notify(ppavo, &notice), CORA_STATUS_SUCCESS);
        settle();
        EXPECT_EQ(state(), c.state);
        device.halt();
        expect_no_violations();
    }
}

// A disconnect request is answered by its own work in the main process. A tear-down that something else started
// (the excluded list's BSS stop, a roam's own cancel) ends while the request's work still waits for the main pass
// another processor holds; it must not complete that request, whose work would then answer the next one (a
// connect or a second disconnect, here) in its place.
TEST_F(RoamTest, ATearDownStartedElsewhereLeavesADisconnectRequestToItsOwnWork) {
    enum class Trigger { ExcludedListStop, RoamCancel };
    struct Case {
        const char* name;
        Trigger trigger;
        NDIS_OID next;  // a connect, or (with the roam's scan still out) another disconnect
        NDIS_STATUS next_status;
        ULONG end_state;
    };
    for (const Case& c : {Case{"excluded_list_stop", Trigger::ExcludedListStop, kConnect, NDIS_STATUS_SUCCESS,
                               PAVO_CONNECT_STATE_CONNECTED},
                          Case{"roam_cancel", Trigger::RoamCancel, kDisconnect, static_cast<NDIS_STATUS>(0xC0000184),
                               PAVO_CONNECT_STATE_DISCONNECTED}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running();
        connect(device);
        if (c.trigger == Trigger::ExcludedListStop) {
            pavo_mib_mac_list list{};
            list.count = 1;
            std::memcpy(list.addresses[0], kFirst.data(), 6);
            ASSERT_EQ(MIB::set_dot11_excluded_mac_list(ppavo, list, 0), CORA_STATUS_SUCCESS);
            pavo_adapter_event notice{};
            notice.type = PAVO_ADAPTER_EVENT_CONNECT_MODULE;
            notice.ndis_port = 0;
            notice.value.connect_event[0] = 1;
            ASSERT_EQ(pavo_adapter_notify(ppavo, &notice), CORA_STATUS_SUCCESS);
            ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_DISCONNECTING; }));
        } else {
            for (auto& network : firmware().state().radio.networks) network.on_air = false;
            ASSERT_TRUE(firmware().network_leave(0, 3));
            ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_ROAMING; }));
        }
        hold_main_pass();
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = kDisconnect;
        const std::uint64_t disconnect = device.issue(args);
        args.oid = c.next;
        const std::uint64_t next = device.issue(args);
        machine.advance(20'000'000);
        // The held pass's core part, by hand: the stop's answer, or the roam's cancel.
        if (c.trigger == Trigger::ExcludedListStop) {
            for (int i = 0; i < 20 && state() != PAVO_CONNECT_STATE_DISCONNECTED; ++i) {
                machine.run_on(0, DISPATCH_LEVEL, [&] { cora_main_process(static_cast<cora_adapter*>(ppavo->pcora)); });
                machine.advance(1'000'000);
            }
        } else {
            machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_cancel_roam(ppavo, 0, FALSE); });
        }
        EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
        EXPECT_FALSE(device.oid(disconnect).completed);
        // The next connect may join the first network again.
        for (auto& network : firmware().state().radio.networks) network.on_air = true;
        ASSERT_EQ(MIB::set_dot11_excluded_mac_list(ppavo, pavo_mib_mac_list{}, 0), CORA_STATUS_SUCCESS);
        InterlockedExchange(&ppavo->main_pass_running, 0);
        machine.run_on(0, DISPATCH_LEVEL, [&] { (void)pavo_kick_main_process(ppavo); });
        ASSERT_TRUE(machine.run_until([&] { return device.oid(next).completed; }));
        settle();
        EXPECT_EQ(device.oid(disconnect).status, static_cast<NDIS_STATUS>(0xC0000184));  // invalid state
        EXPECT_EQ(device.oid(next).status, c.next_status);
        EXPECT_EQ(state(), c.end_state);
        device.halt();
        expect_no_violations();
    }
}

// The cancel of the test below, in the main process where a roam's steps run: with the pending record as the
// radio-off request leaves it while it waits for the port's disconnection, the cancel must leave it alone.
std::atomic<cora_status> g_cancel_result{CORA_STATUS_FAILURE};
std::atomic<NDIS_OID> g_oid_after_cancel{0};
std::atomic<bool> g_cancel_ran{false};
void cancel_roam_with_another_oid_pending(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG) {
    ppavo->pending_oid.oid = 0x0D010311;  // OID_DOT11_NIC_POWER_STATE
    g_cancel_result = pavo_cancel_roam(ppavo, port, FALSE);
    g_oid_after_cancel = ppavo->pending_oid.oid;
    ppavo->pending_oid.oid = 0;
    g_cancel_ran = true;
}

// A cancelled roam completes only a disconnect request: another pending OID is its own handler's to complete. No
// network is left on the air, so the roam cannot end connected before the cancel.
TEST_F(RoamTest, ACancelledRoamLeavesAnotherPendingOidAlone) {
    host::Adapter& device = running();
    connect(device);
    for (auto& network : firmware().state().radio.networks) network.on_air = false;
    ASSERT_TRUE(firmware().network_leave(0, 3));
    ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_ROAMING; }));
    g_cancel_result = CORA_STATUS_FAILURE;
    g_oid_after_cancel = 0;
    g_cancel_ran = false;
    pavo_main_hand_over(ppavo, cancel_roam_with_another_oid_pending, 0, 0);
    ASSERT_TRUE(machine.run_until([&] { return g_cancel_ran.load(); }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    EXPECT_EQ(g_cancel_result.load(), CORA_STATUS_SUCCESS);
    EXPECT_EQ(g_oid_after_cancel.load(), 0x0D010311u);
    device.halt();
    expect_no_violations();
}

// What the roam of the refused-at-once test starts from, set in the main process where the roam's own steps run:
// two candidates of a network that no scan heard, under the reason the test gives.
ULONG g_refused_reason = 0;
void start_roam_on_unheard_candidates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG) {
    pavo_connection_context* record = nullptr;
    if (pavo_connect_get_context(ppavo, port, &record) != CORA_STATUS_SUCCESS) return;
    pavo_bss_candidate_list& list = record->candidate_list_roam;
    list.count = 2;
    for (UCHAR i = 0; i < 2; ++i) {
        list.entries[i] = {};
        list.entries[i].ssid.length = 7;
        std::memcpy(list.entries[i].ssid.ssid, "TV-Roam", 7);
        const UCHAR bssid[6] = {0x02, 0x4E, 0x57, 0, 0, static_cast<UCHAR>(i + 1)};
        std::memcpy(list.entries[i].bssid, bssid, 6);
        list.entries[i].index = 200 + i;
    }
    record->roam_reason = g_refused_reason;
    if (g_refused_reason == PAVO_ROAM_ON_SIGNAL_DROP) {
        pavo_connect_roam(ppavo, port);
        return;
    }
    // A link-loss roam reaches its attempts from its scan's completion: roaming, the start indicated, index 0.
    record->disconnect_reason = PAVO_DISCONNECT_REASON_LINK_LOSS;
    record->roam_index = 0;
    record->roaming_start_indicated = 1;
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_ROAMING);
    pavo_attempt_roaming_with_candidates(pavo_get_priv_by_port(ppavo, port), record);
}

// A roam attempt the core refuses at once (its network is no longer in the scan table) is that attempt's one end:
// each candidate is tried once, and the roam ends once. A signal-drop roam ends on the old network with "exhausted";
// a link-loss roam indicates "exhausted", searches once more and joins the network the search hears.
TEST_F(RoamTest, AttemptsRefusedAtOnceTryEachCandidateOnceAndEndTheRoamOnce) {
    struct Case {
        const char* name;
        ULONG reason;
        ULONG state;
        std::vector<NDIS_STATUS> codes;
        std::vector<Bytes> completions;
    };
    const Case cases[] = {
        {"signal_drop", PAVO_ROAM_ON_SIGNAL_DROP, PAVO_CONNECT_STATE_CONNECTED,
         {kRoamingStart, kAssociationStart, kAssociationStart, kRoamingCompletion},
         {Bytes{0x80, 1, 8, 0, 6, 0, 0, 0}}},
        {"link_loss", PAVO_ROAM_ON_LINK_LOSS, PAVO_CONNECT_STATE_CONNECTED,
         {kAssociationStart, kAssociationStart, kRoamingCompletion, kRoamingStart, kAssociationStart,
          kRoamingCompletion},
         {Bytes{0x80, 1, 8, 0, 6, 0, 0, 0}, Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = running();
        connect(device);
        settle();
        g_refused_reason = c.reason;
        pavo_main_hand_over(ppavo, start_roam_on_unheard_candidates, 0, 0);
        ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() ==
                                                   c.completions.size(); }));
        settle();
        EXPECT_EQ(state(), c.state);
        std::vector<NDIS_STATUS> codes;
        for (NDIS_STATUS code : codes_since_connect(device)) {
            if (code == kRoamingStart || code == kAssociationStart || code == kRoamingCompletion) codes.push_back(code);
        }
        EXPECT_EQ(codes, c.codes);
        std::vector<Bytes> completions;
        for (const auto& found : status_reader::of_code(device, kRoamingCompletion)) completions.push_back(found.buffer);
        EXPECT_EQ(completions, c.completions);
        if (c.reason == PAVO_ROAM_ON_SIGNAL_DROP) {
            pavo_connection_context* record = nullptr;
            ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
            EXPECT_EQ(record->roam_reason, 0u);
            EXPECT_EQ(record->roam_index, 0);
            EXPECT_EQ(std::memcmp(record->ssid_bssid.bssid, kFirst.data(), 6), 0);
        }
        device.halt();
        expect_no_violations();
    }
}

// A link loss during a selective-suspend transition defers the roam: the disassociation (unreachable), DISCONNECTED
// with the standby reason kept; back in D0 the deferred roam scans the last network's channel and reconnects.
TEST_F(RoamTest, ARoamDeferredForSelectiveSuspendResumesOnTheReturnToD0) {
    host::Adapter& device = running();
    connect(device);
    settle();
    ppavo->power_transition = PAVO_POWER_TRANSITION_SS;
    ASSERT_TRUE(firmware().network_lost(0));
    ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_DISCONNECTED; }));
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    EXPECT_EQ(record->disconnect_reason, PAVO_DISCONNECT_REASON_STANDBY);
    EXPECT_EQ(le32(last_of(device, kDisassociation), 12), 2u);
    EXPECT_EQ(status_reader::of_code(device, kRoamingStart).size(), 0u);
    ppavo->power_transition = PAVO_POWER_TRANSITION_NONE;
    EXPECT_EQ(pavo_connect_resume_deferred_roam(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kFirst);
    EXPECT_EQ(last_of(device, kRoamingCompletion), (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    device.halt();
    expect_no_violations();
}

// A wake-up roam that finds nothing on the last network's channel, with no offload list kept for a scan at resume,
// roams again over all channels as after a link loss: here the network moved from channel 1 to channel 6 while the
// device was suspended, and the second search finds it there.
TEST_F(RoamTest, AWakeUpRoamThatFindsNothingOnTheLastChannelSearchesAllChannels) {
    host::Adapter& device = running();
    connect(device);
    settle();
    ppavo->power_transition = PAVO_POWER_TRANSITION_SS;
    ASSERT_TRUE(firmware().network_lost(0));
    ASSERT_TRUE(machine.run_until([&] { return state() == PAVO_CONNECT_STATE_DISCONNECTED; }));
    ppavo->power_transition = PAVO_POWER_TRANSITION_NONE;
    firmware().state().radio.networks.at(0).channel = 6;
    firmware().state().radio.networks.at(1).on_air = false;
    const std::size_t scans_before = firmware().state().radio.scans.size();
    EXPECT_EQ(pavo_connect_resume_deferred_roam(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(machine.run_until([&] { return status_reader::of_code(device, kRoamingCompletion).size() == 1; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    EXPECT_EQ(firmware().state().interfaces.at(0).link.bssid, kFirst);
    EXPECT_EQ(last_of(device, kRoamingCompletion), (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    // The first search: channel 1 only, 20 ms; the next one names no single channel.
    const auto& scans = firmware().state().radio.scans;
    ASSERT_GE(scans.size(), scans_before + 2);
    const wlan_fw::ScanAsk& first = scans[scans_before].ask;
    ASSERT_EQ(first.channels.size(), 1u);
    EXPECT_EQ(first.channels[0].channel, 1);
    EXPECT_EQ(first.channels[0].max_time, 20);
    EXPECT_NE(scans[scans_before + 1].ask.channels.size(), 1u);
    device.halt();
    expect_no_violations();
}

// The network-list-offload status event is indicated with status 0 (header revision 1, size 8); the next connect
// request takes the flag it set.
TEST_F(RoamTest, TheOffloadStatusIsIndicatedWithItsBytesAndMarksTheWake) {
    host::Adapter& device = running();
    ASSERT_EQ(event(CORA_EVENT_ID_DRV_NLO_STATE_CHANGED, Bytes{}, 0), CORA_STATUS_SUCCESS);
    const auto found = status_reader::of_code(device, 0x40030023);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Bytes(found[0].buffer), (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ppavo->nlo_indicated, 1);
    connect(device);
    EXPECT_EQ(ppavo->nlo_indicated, 0);
    device.halt();
    expect_no_violations();
}

// An ad hoc peer that joins is kept and indicated as an association start and completion with its address; when it
// leaves, its disassociation (unreachable, reason code 0) follows and it leaves the peer list.
TEST_F(RoamTest, AnAdHocPeerJoiningAndLeavingIsIndicatedAndListed) {
    host::Adapter& device = running();
    connect(device);
    const Bytes peer{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    ASSERT_EQ(event(CORA_EVENT_ID_FW_IBSS_CONNECT, peer, 6), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &count, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(slice(last_of(device, kAssociationStart), 4, 6), peer);
    const Bytes done = last_of(device, kAssociationCompletion);
    EXPECT_EQ(slice(done, 4, 6), peer);
    EXPECT_EQ(le32(done, 12), 0u);
    ASSERT_EQ(event(CORA_EVENT_ID_FW_IBSS_DISCONNECT, peer, 6), CORA_STATUS_SUCCESS);
    Bytes left{0x80, 1, 24, 0};
    left.insert(left.end(), peer.begin(), peer.end());
    left.insert(left.end(), {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(last_of(device, kDisassociation), left);
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &count, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    device.halt();
    expect_no_violations();
}

// ---- Concurrency ----

// An 802.11 data frame to the access point (To-DS) of `size` bytes, numbered from `seed`.
host::Frame frame_to(const std::array<std::uint8_t, 6>& bssid, std::size_t size, UCHAR seed) {
    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::memcpy(&frame[4], bssid.data(), 6);
    std::memcpy(&frame[16], bssid.data(), 6);
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) frame.push_back(b);
    for (UCHAR i = seed; frame.size() < size; ++i) frame.push_back(i);
    return frame;
}

// Connect, a roam after a deauthentication, a disconnect that lands before, during or after the roam, and a new
// connect, each with sends on processor 1 at DISPATCH and frames from the access point arriving meanwhile. Whatever
// the interleaving, the disconnect leaves the port disconnected, and at the end every request and every list has
// been completed exactly once; the stress run repeats it per seed.
TEST_F(RoamTest, ConcurrencyScenarioConnectRoamDisconnectAndTraffic) {
    host::Adapter& device = running();
    auto traffic = [&](int round, const std::array<std::uint8_t, 6>& bssid) {
        host::SendOptions at_dispatch;
        at_dispatch.irql = DISPATCH_LEVEL;
        machine.schedule_after(1000, DISPATCH_LEVEL, 1, "send on processor 1", [&device, round, bssid, at_dispatch] {
            device.send({frame_to(bssid, 100 + round, UCHAR(round)), frame_to(bssid, 700, UCHAR(round + 1))},
                        at_dispatch);
        });
        std::vector<wlan_fw::RxFrame> incoming;
        for (int i = 0; i < 3; ++i) {
            wlan_fw::RxFrame rx;
            rx.payload = frame_to(bssid, 64 + 100 * i, UCHAR(0x40 + round * 4 + i));
            rx.payload[1] = 0x02;  // From-DS
            rx.seq_num = static_cast<std::uint16_t>(round * 4 + i);
            incoming.push_back(rx);
        }
        firmware().inject_rx(incoming);
    };
    auto issue = [&](NDIS_OID oid) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = oid;
        return device.issue(args);
    };

    set_profile();
    const std::uint64_t first = issue(kConnect);
    traffic(0, kFirst);
    ASSERT_TRUE(machine.run_until([&] { return device.oid(first).completed; }));
    EXPECT_EQ(device.oid(first).status, NDIS_STATUS_SUCCESS);
    machine.advance(2'000'000);
    device.return_receives();

    firmware().state().radio.networks.at(0).on_air = false;
    ASSERT_TRUE(firmware().network_leave(0, 3));
    traffic(1, kFirst);
    machine.advance(1'000'000);
    const std::uint64_t bye = issue(kDisconnect);
    traffic(2, kSecond);
    ASSERT_TRUE(machine.run_until([&] { return device.oid(bye).completed; }));
    EXPECT_EQ(device.oid(bye).status, NDIS_STATUS_SUCCESS);
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_DISCONNECTED);
    device.return_receives();

    const std::uint64_t again = issue(kConnect);
    traffic(3, kSecond);
    ASSERT_TRUE(machine.run_until([&] { return device.oid(again).completed; }));
    settle();
    EXPECT_EQ(state(), PAVO_CONNECT_STATE_CONNECTED);
    device.return_receives();
    device.halt();

    EXPECT_EQ(device.sends().size(), 8u);  // four rounds of two lists
    for (const auto& sent : device.sends()) EXPECT_TRUE(sent.completed) << "send " << sent.id;
    EXPECT_EQ(device.outstanding_sends(), 0u);
    EXPECT_EQ(device.held_receives(), 0u);
    for (const auto& o : device.oid_results()) EXPECT_TRUE(o.completed) << "OID " << o.id;
    expect_no_violations();
}

}  // namespace roam_test
