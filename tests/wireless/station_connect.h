// The OS's side of a station connect in the adapter tests: the profile OIDs, OID_DOT11_CONNECT_REQUEST and
// OID_DOT11_DISCONNECT_REQUEST, against the simulated neighbourhood.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"
#include "frame/pavo_adapter.h"
#include "host/bugcheck_host.h"
#include "host/ndis_host.h"
#include "roles/pavo_connect.h"
#include "status_reader.h"

namespace station_connect {

using Bytes = std::vector<UCHAR>;

constexpr NDIS_OID kDesiredBssType = 0x0E01017F;
constexpr NDIS_OID kDesiredSsidList = 0x0E01017C;
constexpr NDIS_OID kAuthAlgorithm = 0x0E010185;
constexpr NDIS_OID kUnicastCipher = 0x0E010187;
constexpr NDIS_OID kMulticastCipher = 0x0E010189;
constexpr NDIS_OID kConnect = 0x0E010181;
constexpr NDIS_OID kDisconnect = 0x0E01018E;

// The address the data-path tests send to: the simulated air peer's, here an open access point's.
constexpr std::array<std::uint8_t, 6> kPeerBssid{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
constexpr const char* kPeerSsid = "TV-Peer";

// A one-entry algorithm list: header 0x80/1/16, one entry of one.
inline Bytes algorithm_list(ULONG value) {
    return {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16),
            UCHAR(value >> 24)};
}

// A one-entry SSID list: header 0x80/1/48, the SSID's length at 12 and its bytes from 16.
inline Bytes ssid_list(const std::string& ssid) {
    Bytes list(48, 0);
    const std::size_t length = ssid.size() < 32 ? ssid.size() : 32;
    list[0] = 0x80;
    list[1] = 1;
    list[2] = 48;
    list[4] = 1;  // entries
    list[8] = 1;  // total entries
    list[12] = UCHAR(length);
    for (std::size_t i = 0; i < length; ++i) list[16 + i] = UCHAR(ssid[i]);
    return list;
}

// What NDIS sets before a connect: open system without a cipher unless the network asks for more.
struct Profile {
    std::string ssid = kPeerSsid;
    ULONG bss_type = 1;  // infrastructure 1, independent 2
    ULONG auth = 1;      // open 1, shared key 2, WPA-PSK 4, RSNA-PSK 7
    ULONG cipher = 0;    // none 0, WEP-40 1, TKIP 2, CCMP 4
};

// The neighbourhood of the data-path tests: one open access point at the air peer's address.
inline std::vector<wlan_fw::RadioNetwork> peer_neighbourhood() {
    return {wlan_fw::make_secured_network(kPeerBssid, kPeerSsid, 1, wlan_fw::NetworkSecurity::open)};
}

inline ULONG station_state(NDIS_PORT_NUMBER port = 0) {
    ULONG state = 99;
    if (pavo_global_adapter == nullptr) return 99;
    if (pavo_connect_get_state(pavo_global_adapter, port, &state) != CORA_STATUS_SUCCESS) return 99;
    return state;
}

// Sets the profile as the OS does before a connect; true when every request succeeded.
inline bool set_profile(host::Adapter& device, const Profile& profile) {
    bool ok = device.set(kDesiredBssType, {UCHAR(profile.bss_type), 0, 0, 0}).status == NDIS_STATUS_SUCCESS;
    ok = ok && device.set(kDesiredSsidList, ssid_list(profile.ssid)).status == NDIS_STATUS_SUCCESS;
    ok = ok && device.set(kAuthAlgorithm, algorithm_list(profile.auth)).status == NDIS_STATUS_SUCCESS;
    ok = ok && device.set(kUnicastCipher, algorithm_list(profile.cipher)).status == NDIS_STATUS_SUCCESS;
    return ok && device.set(kMulticastCipher, algorithm_list(profile.cipher)).status == NDIS_STATUS_SUCCESS;
}

// Sets the profile and issues the connect request without running the machine; the request's id, 0 when refused.
inline std::uint64_t issue_connect(host::Adapter& device, const Profile& profile = {}) {
    if (!set_profile(device, profile)) return 0;
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = kConnect;
    return device.issue(args);
}

// The profile and the connect request, run until the request completes; true when it succeeded. The connection
// itself may still have failed: the request completes with success either way.
inline bool request_connect(host::Adapter& device, const Profile& profile) {
    const std::uint64_t id = issue_connect(device, profile);
    return id != 0 && device.wait_oid(id) && device.oid(id).status == NDIS_STATUS_SUCCESS;
}

// Connects and checks the station ended connected.
inline bool connect(host::Adapter& device, const Profile& profile = {}) {
    const bool requested = request_connect(device, profile);
    EXPECT_TRUE(requested);
    EXPECT_EQ(station_state(), PAVO_CONNECT_STATE_CONNECTED);
    return requested && station_state() == PAVO_CONNECT_STATE_CONNECTED;
}

// OID_DOT11_DISCONNECT_REQUEST, run until it completes; true when the station is then disconnected.
inline bool disconnect(host::Adapter& device) {
    return device.set(kDisconnect, {}).status == NDIS_STATUS_SUCCESS &&
           station_state() == PAVO_CONNECT_STATE_DISCONNECTED;
}

// The association request the index-th association completion hands NDIS (offset at 20, size at 24); empty when
// there is no such completion or the request does not lie inside it.
inline Bytes association_request(const host::Adapter& device, std::size_t index = 0) {
    std::size_t seen = 0;
    for (const host::StatusRecord& record : device.status_indications()) {
        if (record.code != 0x40030003 || seen++ != index) continue;
        const Bytes& done = record.buffer;
        if (done.size() < 28) return {};
        const std::uint32_t at = status_reader::le32(done, 20);
        const std::uint32_t size = status_reader::le32(done, 24);
        if (at > done.size() || size > done.size() - at) return {};
        return Bytes(done.begin() + at, done.begin() + at + size);
    }
    return {};
}

inline bool contains(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// A simulated crash's dump data, and how many of `keys` appear in it. At least one record must be there, so a
// dump that lost its data cannot pass for one without keys.
inline std::size_t keys_in_crash_dump(const std::vector<Bytes>& keys) {
    const std::vector<host::DumpRecord> records = host::simulate_bugcheck(0x100000);
    EXPECT_FALSE(records.empty());
    std::size_t found = 0;
    for (const host::DumpRecord& record : records)
        for (const Bytes& key : keys)
            if (!key.empty() && std::search(record.bytes.begin(), record.bytes.end(), key.begin(), key.end()) !=
                                    record.bytes.end())
                ++found;
    return found;
}

}  // namespace station_connect
