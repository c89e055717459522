// Key OIDs through the whole driver to the simulated firmware: the keys it holds after each OID, their removal, and
// no key byte in the driver's trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "devices/wlan_usb/firmware.h"
#include "roles/pavo_connect.h"

namespace key_oids_firmware_test {

using Bytes = std::vector<UCHAR>;

constexpr NDIS_OID kDefaultKey = 0x0E01018B;
constexpr NDIS_OID kKeyMappingKey = 0x0E01018C;

Bytes le32(ULONG v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16), static_cast<UCHAR>(v >> 24)};
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes counting(UCHAR first, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<UCHAR>(first + i);
    return out;
}

const Bytes kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kPairwise = counting(0xA0, 16);
const Bytes kGroup = counting(0xC0, 16);
const Bytes kWep = counting(0x61, 13);

Bytes ccmp_data(const Bytes& key) { return Bytes{1, 0, 0, 0, 0, 0, 0, 0} + le32(16) + key; }
Bytes default_key(ULONG index, ULONG cipher, bool remove, const Bytes& data, USHORT length) {
    return Bytes{0x80, 0x01, 24, 0} + le32(index) + le32(cipher) + Bytes(6, 0) +
           Bytes{static_cast<UCHAR>(remove ? 1 : 0), 0, static_cast<UCHAR>(length), 0} + data;
}
Bytes mapping_key(ULONG cipher, bool remove, const Bytes& data, USHORT length) {
    return Bytes{0x80, 0x01, 16, 0} + le32(0) + le32(0) + kPeer + Bytes{0, 0} + le32(cipher) + le32(0) +
           Bytes{static_cast<UCHAR>(remove ? 1 : 0), 0, static_cast<UCHAR>(length), 0} + data;
}

// The key bytes as a trace line could show them: hex pairs with or without separators.
std::vector<std::string> spellings(const Bytes& key) {
    std::vector<std::string> out;
    for (const char* sep : {"", " ", "-", ":"}) {
        std::string text;
        for (size_t i = 0; i < 4; ++i) {
            char part[4];
            std::snprintf(part, sizeof part, "%02x", key[i]);
            text += (i == 0 ? "" : sep) + std::string(part);
        }
        out.push_back(text);
    }
    return out;
}

class KeyOidsFirmwareTest : public adapter_test::AdapterTest {
protected:
    host::Adapter& running() {
        host::Adapter& device = add_device();
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        return device;
    }
    const std::vector<wlan_fw::InstalledKey>& keys() { return device_of().firmware()->state().interfaces.at(0).keys; }
    const wlan_fw::InstalledKey* find(bool pairwise, std::uint8_t index = 0) {
        for (const wlan_fw::InstalledKey& k : keys())
            if (k.pairwise() == pairwise && (pairwise || k.index == index)) return &k;
        return nullptr;
    }
};

TEST_F(KeyOidsFirmwareTest, KeysSetThroughTheirOidsAreHeldByTheFirmwareUntilRemoved) {
    host::Adapter& device = running();
    start_tracing(0xFFFFFFFF);

    host::OidResult pairwise = device.set(kKeyMappingKey, mapping_key(4, false, ccmp_data(kPairwise), 28));
    EXPECT_TRUE(pairwise.pended);
    EXPECT_EQ(pairwise.status, NDIS_STATUS_SUCCESS);
    const wlan_fw::InstalledKey* held = find(true);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->type, 2);  // AES-CCMP
    EXPECT_EQ(held->key, kPairwise);
    EXPECT_EQ(Bytes(held->peer.begin(), held->peer.end()), kPeer);

    host::OidResult group = device.set(kDefaultKey, default_key(1, 4, false, ccmp_data(kGroup), 28));
    EXPECT_EQ(group.status, NDIS_STATUS_SUCCESS);
    held = find(false, 1);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->type, 2);
    EXPECT_EQ(held->info, 0x4005);  // enabled group key, index 1 in bits 14-15
    EXPECT_EQ(held->key, kGroup);

    host::OidResult wep = device.set(kDefaultKey, default_key(0, 5, false, kWep, 13));
    EXPECT_EQ(wep.status, NDIS_STATUS_SUCCESS);
    held = find(false, 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->type, 0);
    EXPECT_EQ(held->key, kWep);
    // WEP on in the MAC control word.
    const auto& iface = device_of().firmware()->state().interfaces.at(0);
    ASSERT_TRUE(iface.mac_control.has_value());
    EXPECT_EQ(*iface.mac_control & 0x0008, 0x0008);

    host::OidResult removed = device.set(kKeyMappingKey, mapping_key(4, true, {}, 0));
    EXPECT_EQ(removed.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(find(true), nullptr);
    EXPECT_NE(find(false, 1), nullptr);
    UCHAR state = 1;
    ASSERT_EQ(pavo_connect_get_key_state(pavo_global_adapter, 0, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0);

    // No key byte reached the trace.
    const std::vector<std::string> lines = wireless_test::take_trace_lines();
    EXPECT_FALSE(lines.empty());
    for (const Bytes* key : {&kPairwise, &kGroup, &kWep}) {
        for (const std::string& spelled : spellings(*key)) {
            for (const std::string& line : lines) {
                std::string lower = line;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                EXPECT_EQ(lower.find(spelled), std::string::npos) << line;
            }
        }
    }
    device.halt();
    expect_no_violations();
}

// A management-frame protection (BIP) key of key id 4 goes to the firmware as the key command's BIP form: key type 4,
// key info 0, its 6-byte IPN ahead of the 16 key bytes, then the MAC address TLV with the group address. Other
// ciphers keep to the four default key ids, and a BIP key to its own two.
TEST_F(KeyOidsFirmwareTest, ABipDefaultKeyReachesTheFirmwareInTheBipForm) {
    host::Adapter& device = running();
    wlan_fw::FirmwareSim& firmware = *device_of().firmware();
    firmware.clear_commands();
    const Bytes ipn = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const Bytes igtk = counting(0xE0, 16);
    const Bytes data = ipn + Bytes{0, 0} + le32(16) + igtk;
    EXPECT_EQ(device.set(kDefaultKey, default_key(4, 6, false, data, 28)).status, NDIS_STATUS_SUCCESS);
    const wlan_fw::ReceivedCommand* sent = nullptr;
    for (const wlan_fw::ReceivedCommand& command : firmware.commands())
        if (command.code == 0x005e) sent = &command;
    ASSERT_NE(sent, nullptr);
    ASSERT_GE(sent->bytes.size(), 8u);
    const Bytes expected = Bytes{0x01, 0x00, 0x00, 0x01, 28, 0, 4, 0, 0, 0, 22, 0} + ipn + igtk +
                           Bytes{0x20, 0x01, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes body(sent->bytes.begin() + 8, sent->bytes.end());
    EXPECT_EQ(body, expected);

    // Key ids outside each cipher's range are invalid data and send nothing.
    struct Refused {
        ULONG index;
        ULONG cipher;
        Bytes data;
    };
    const Refused refused[] = {{3, 6, data}, {6, 6, data}, {4, 4, ccmp_data(kGroup)}};
    firmware.clear_commands();
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(device.set(kDefaultKey, default_key(r.index, r.cipher, false, r.data, 28)).status,
                  NDIS_STATUS_INVALID_DATA);
    }
    EXPECT_TRUE(firmware.commands().empty());
    device.halt();
    expect_no_violations();
}

}  // namespace key_oids_firmware_test
