// WPA and WPA2 personal through the whole driver: the connect request, the host's supplicant on the driver's data
// path and key OIDs against the simulated access point, protected data both ways, a wrong passphrase and the keys a
// disconnect takes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "adapter_fixture.h"
#include "devices/wlan_usb/fw_air_crypto.h"
#include "devices/wlan_usb/fw_radio.h"
#include "station_connect.h"
#include "status_reader.h"
#include "wlan_supplicant.h"

namespace wpa_connect_test {

namespace nb = wlan_fw::neighbourhood;
using Bytes = std::vector<UCHAR>;

constexpr std::uint64_t kHandshakeTimeoutNs = 5'000'000'000;
constexpr tools::Mac kStation{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
constexpr tools::Mac kWiredHost{0x02, 0x57, 0x49, 0x52, 0x45, 0x44};

// One network of each personal kind, as NDIS describes it before connecting.
struct Network {
    const char* name;
    const char* ssid;
    std::string_view passphrase;
    ULONG auth;    // RSNA-PSK 7, WPA-PSK 4
    ULONG cipher;  // CCMP 4, TKIP 2
    std::array<std::uint8_t, 6> bssid;
    std::size_t key_size;  // the pairwise key the firmware holds
    const char* installed;
    std::vector<UCHAR> element;  // the RSN or WPA element of the association request
};

const Network kNetworks[] = {
    {"wpa2_ccmp", "TV-WPA2", nb::kWpa2Passphrase, 7, 4, nb::kWpa2, 16, "pairwise CCMP, group 1 CCMP",
     {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x28, 0x00}},
    {"wpa_tkip", "TV-WPA", nb::kWpaPassphrase, 4, 2, nb::kWpaTkip, 32, "pairwise TKIP, group 1 TKIP",
     {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2}},
};

Bytes msdu(std::size_t size, UCHAR seed) {
    Bytes body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
    for (UCHAR i = seed; body.size() < size; ++i) body.push_back(i);
    return body;
}

Bytes body_of(std::span<const std::uint8_t> frame) {
    const std::size_t header = wlan_fw::dot11_header_length(frame);
    return header == 0 ? Bytes{} : Bytes(frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
}

class WpaConnectTest : public adapter_test::AdapterTest, public ::testing::WithParamInterface<Network> {
protected:
    host::Adapter& running() {
        firmware_config.neighbourhood = wlan_fw::connect_neighbourhood();
        host::KeywordStore keywords;
        keywords.set_string("NetworkAddress", "02A0C6000001");
        host::Adapter& device = add_device(keywords);
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        return device;
    }
    // The profile and the connect request, as the OS issues them; true when the station is associated.
    bool connect(host::Adapter& device, const Network& network) {
        return station_connect::request_connect(device, {network.ssid, 1, network.auth, network.cipher});
    }
    tools::WlanSupplicant supplicant(host::Adapter& device, const Network& network, std::string_view passphrase) {
        const std::string ssid = network.ssid;
        auto core = tools::SupplicantCore::make(passphrase, Bytes(ssid.begin(), ssid.end()), kStation);
        EXPECT_TRUE(core.has_value());
        return tools::WlanSupplicant(machine, device, std::move(*core));
    }
    wlan_fw::FirmwareSim& firmware() { return *device_of().firmware(); }
    const wlan_fw::InterfaceState& station() { return firmware().state().interfaces.at(0); }
    std::string installed(const tools::WlanSupplicant& s) {
        std::string text;
        for (const std::string& key : s.installed()) text += (text.empty() ? "" : ", ") + key;
        return text;
    }
};

TEST_P(WpaConnectTest, HandshakeKeysTheLinkAndDataCrossItProtectedBothWays) {
    const Network& network = GetParam();
    host::Adapter& device = running();
    ASSERT_TRUE(connect(device, network));
    // The association request NDIS is shown carries the network's element as the profile asks for it.
    EXPECT_TRUE(station_connect::contains(station_connect::association_request(device), network.element));
    tools::WlanSupplicant sta = supplicant(device, network, network.passphrase);
    ASSERT_TRUE(sta.associated());
    ASSERT_TRUE(sta.run_handshake(kHandshakeTimeoutNs)) << sta.core().failure();
    EXPECT_EQ(installed(sta), network.installed);
    EXPECT_EQ(sta.install_statuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}));

    // The firmware holds the key the access point derived, MIC keys in the order 802.11 gives them.
    const wlan_fw::InstalledKey* pairwise = nullptr;
    std::size_t group_keys = 0;
    for (const wlan_fw::InstalledKey& key : station().keys) {
        if (key.pairwise()) pairwise = &key;
        else ++group_keys;
    }
    ASSERT_NE(pairwise, nullptr);
    EXPECT_EQ(pairwise->peer, network.bssid);
    EXPECT_EQ(pairwise->key.size(), network.key_size);
    ASSERT_TRUE(station().ap.pairwise.has_value());
    EXPECT_EQ(pairwise->key, station().ap.pairwise->key);
    EXPECT_EQ(group_keys, 1u);

    // NDIS to the wired host: protected on the air, opened by the access point byte for byte.
    const Bytes up = msdu(300, 0x30);
    Bytes frame(24 + up.size(), 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::copy(network.bssid.begin(), network.bssid.end(), frame.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), frame.begin() + 10);
    std::copy(kWiredHost.begin(), kWiredHost.end(), frame.begin() + 16);
    std::copy(up.begin(), up.end(), frame.begin() + 24);
    const std::size_t opened_before = station().ap.received.size();
    firmware().clear_air_log();
    const auto ids = device.send({frame});
    machine.run_until([&] { return device.send_record(ids.at(0))->completed; });
    machine.advance(10'000'000);
    ASSERT_EQ(station().ap.received.size(), opened_before + 1);
    EXPECT_EQ(body_of(station().ap.received.back()), up);
    std::size_t protected_from_station = 0;
    for (const wlan_fw::AirRecord& record : firmware().air_log())
        if (record.from_station && (record.frame[1] & 0x40) != 0) ++protected_from_station;
    EXPECT_EQ(protected_from_station, 1u);

    // The wired host to NDIS: protected on the air, indicated in the clear.
    const Bytes down = msdu(500, 0x50);
    const std::size_t receives = device.receives().size();
    ASSERT_TRUE(firmware().network_send(0, kStation, kWiredHost, down));
    machine.run_until([&] { return device.receives().size() > receives; });
    ASSERT_EQ(device.receives().size(), receives + 1);
    EXPECT_EQ(body_of(device.receives().back().frames.at(0)), down);
    device.return_receives();

    // A crash dump taken while the link is keyed holds none of its keys.
    std::vector<Bytes> keys;
    for (const wlan_fw::InstalledKey& key : station().keys) keys.push_back(key.key);
    EXPECT_EQ(station_connect::keys_in_crash_dump(keys), 0u);

    // The disconnect takes every key out of the firmware.
    EXPECT_TRUE(station_connect::disconnect(device));
    machine.advance(10'000'000);
    EXPECT_TRUE(station().keys.empty());
    device.halt();
    expect_no_violations();
}

// A station with the wrong passphrase: the access point never answers message 2, gives the station up, and no key
// reaches the firmware, so nothing leaves the station protected with a key of its own making.
TEST_P(WpaConnectTest, AWrongPassphraseInstallsNoKeyAndProtectsNothing) {
    const Network& network = GetParam();
    host::Adapter& device = running();
    ASSERT_TRUE(connect(device, network));
    firmware().clear_air_log();
    tools::WlanSupplicant sta = supplicant(device, network, "not the network's passphrase");
    ASSERT_TRUE(sta.associated());
    EXPECT_FALSE(sta.run_handshake(kHandshakeTimeoutNs));
    EXPECT_EQ(sta.core().state(), tools::SupplicantState::Failed);
    EXPECT_TRUE(sta.install_statuses().empty());
    EXPECT_TRUE(sta.installed().empty());
    EXPECT_GE(sta.frames_sent(), 1u);  // message 2, answered to each message 1
    EXPECT_TRUE(station().keys.empty());
    for (const wlan_fw::AirRecord& record : firmware().air_log())
        EXPECT_FALSE(record.from_station && (record.frame[0] & 0x0C) == 0x08 && (record.frame[1] & 0x40) != 0);
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Personal, WpaConnectTest, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.name); });

// An 802.1X network of two access points (the first offers pre-authentication). Connected to it, the station's
// BSS list raises the PMKID candidate list; the OS answers with the PMKIDs of the PMK it holds, which read back
// from the driver and go into the next association request's RSN element.
class PmkidTest : public WpaConnectTest {};

TEST_F(PmkidTest, CandidatesReachTheOsAndItsPmkidListReadsBackAndGoesIntoTheNextAssociation) {
    constexpr NDIS_OID kEnumBssList = 0x0E010179;
    constexpr NDIS_OID kPmkidList = 0x0E010280;
    constexpr NDIS_STATUS kCandidateList = 0x4003000A;
    constexpr NDIS_STATUS kAssociationCompletion = 0x40030003;
    const std::array<std::uint8_t, 6> corp_a{0x02, 0x4E, 0x42, 0x00, 0x00, 0x31};
    const std::array<std::uint8_t, 6> corp_b{0x02, 0x4E, 0x42, 0x00, 0x00, 0x32};
    // The PMKIDs of the PMK the OS holds for the station with each access point.
    const Bytes pmkid_a = {0xFA, 0x6B, 0xB4, 0x2F, 0x6D, 0x94, 0x71, 0x4A,
                           0x99, 0x54, 0x35, 0x20, 0x52, 0xC1, 0x3C, 0x0F};
    const Bytes pmkid_b = {0xCB, 0x3C, 0xC6, 0xFC, 0x8A, 0x7F, 0x9E, 0x72,
                           0xE7, 0x87, 0xD5, 0x52, 0x1A, 0x4A, 0x77, 0xE4};
    const std::uint8_t ccmp[] = {4};
    const std::uint8_t ieee8021x[] = {1};
    firmware_config.neighbourhood = wlan_fw::connect_neighbourhood();
    for (const auto& [bssid, channel, capabilities] :
         {std::tuple{corp_a, std::uint8_t{1}, std::uint16_t{0x0001}},
          std::tuple{corp_b, std::uint8_t{6}, std::uint16_t{0}}}) {
        // No passphrase: the access point leaves the keys to an 802.1X exchange this test does not run.
        wlan_fw::RadioNetwork corp =
            wlan_fw::make_secured_network(bssid, "TV-Corp", channel, wlan_fw::NetworkSecurity::wpa2_ccmp);
        corp.elements = {wlan_fw::rsn_element(4, ccmp, ieee8021x, capabilities)};
        firmware_config.neighbourhood.push_back(corp);
    }
    host::KeywordStore keywords;
    keywords.set_string("NetworkAddress", "02A0C6000001");
    host::Adapter& device = add_device(keywords);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    const station_connect::Profile corp{"TV-Corp", 1, 6, 4};  // RSNA (802.1X), CCMP
    ASSERT_TRUE(station_connect::connect(device, corp));

    const std::string ssid = "TV-Corp";
    auto core = tools::SupplicantCore::make("corporate cached pmk", Bytes(ssid.begin(), ssid.end()), kStation);
    ASSERT_TRUE(core.has_value());
    tools::WlanSupplicant os(machine, device, std::move(*core));
    EXPECT_EQ(device.method(kEnumBssList, {}, 16384).status, NDIS_STATUS_SUCCESS);
    const auto lists = status_reader::of_code(device, kCandidateList);
    ASSERT_EQ(lists.size(), 1u);
    // Candidates in the scan table's order: header, count 2, offset 12, then BSSID (padded to 8) and flags.
    const Bytes entry_a = {0x02, 0x4E, 0x42, 0x00, 0x00, 0x31, 0, 0, 1, 0, 0, 0};
    const Bytes entry_b = {0x02, 0x4E, 0x42, 0x00, 0x00, 0x32, 0, 0, 0, 0, 0, 0};
    const bool a_first = lists[0].buffer.size() > 17 && lists[0].buffer[17] == 0x31;
    Bytes expected = {0x80, 1, 12, 0, 2, 0, 0, 0, 12, 0, 0, 0};
    for (const Bytes* entry : a_first ? std::array{&entry_a, &entry_b} : std::array{&entry_b, &entry_a})
        expected.insert(expected.end(), entry->begin(), entry->end());
    EXPECT_EQ(lists[0].buffer, expected);

    ASSERT_EQ(os.answer_pmkid_candidates(), NDIS_STATUS_SUCCESS);
    const host::OidResult read = device.query(kPmkidList, 12 + 2 * 28);
    ASSERT_EQ(read.status, NDIS_STATUS_SUCCESS);
    Bytes list = {0x80, 1, 40, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    for (bool a : {a_first, !a_first}) {
        const auto& bssid = a ? corp_a : corp_b;
        list.insert(list.end(), bssid.begin(), bssid.end());
        list.insert(list.end(), (a ? pmkid_a : pmkid_b).begin(), (a ? pmkid_a : pmkid_b).end());
        list.insert(list.end(), 6, 0);
    }
    EXPECT_EQ(read.data, list);

    // The next association names the PMK of the access point it joins: RSN body 38 with PMKID count 1, in the
    // request NDIS is shown and in the one the firmware put on the air.
    ASSERT_TRUE(station_connect::disconnect(device));
    firmware().clear_air_log();
    ASSERT_TRUE(station_connect::connect(device, corp));
    const auto completions = status_reader::of_code(device, kAssociationCompletion);
    ASSERT_EQ(completions.size(), 2u);
    ASSERT_GE(completions[1].buffer.size(), 10u);
    const bool joined_a = completions[1].buffer[9] == 0x31;
    Bytes rsn = {48,   38,   1,    0,    0x00, 0x0F, 0xAC, 4,    1,    0,    0x00, 0x0F,
                 0xAC, 4,    1,    0,    0x00, 0x0F, 0xAC, 1,    0x28, 0x00, 1,    0};
    rsn.insert(rsn.end(), (joined_a ? pmkid_a : pmkid_b).begin(), (joined_a ? pmkid_a : pmkid_b).end());
    EXPECT_TRUE(station_connect::contains(station_connect::association_request(device, 1), rsn));
    std::size_t on_air = 0;
    for (const wlan_fw::AirRecord& record : firmware().air_log())
        if (record.from_station && !record.frame.empty() && record.frame[0] == 0x00 &&
            station_connect::contains(record.frame, rsn))
            ++on_air;
    EXPECT_EQ(on_air, 1u);
    device.halt();
    expect_no_violations();
}

}  // namespace wpa_connect_test
