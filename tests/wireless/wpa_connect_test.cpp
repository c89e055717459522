// WPA and WPA2 personal through the whole driver: the connect request, the host's supplicant on the driver's data
// path and key OIDs against the simulated access point, protected data both ways, a wrong passphrase and the keys a
// disconnect takes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "devices/wlan_usb/fw_air_crypto.h"
#include "devices/wlan_usb/fw_radio.h"
#include "station_connect.h"
#include "wlan_supplicant.h"

namespace {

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
};

const Network kNetworks[] = {
    {"wpa2_ccmp", "TV-WPA2", nb::kWpa2Passphrase, 7, 4, nb::kWpa2, 16, "pairwise CCMP, group 1 CCMP"},
    {"wpa_tkip", "TV-WPA", nb::kWpaPassphrase, 4, 2, nb::kWpaTkip, 32, "pairwise TKIP, group 1 TKIP"},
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

}  // namespace
