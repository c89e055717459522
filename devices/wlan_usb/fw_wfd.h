// The firmware's Wi-Fi Direct engine: P2P parameters and modes per interface, the public action frames it puts on
// the air, and the peer devices that answer them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"

namespace wlan_fw {

// How a peer device answers the adapter's public action frames. A frame to an address no peer has is never
// acknowledged: its transmit status fails after the frame's send time-out.
enum class WfdPeerAnswer {
    answers,    // with status 0 (success)
    refuses,    // with refusal_status
    silent,     // never answers
    malformed,  // with attributes whose lengths run past their element
};

struct WfdPeer {
    std::array<std::uint8_t, 6> device_address{};
    std::string name;
    std::uint8_t listen_channel = 6;
    std::uint8_t go_intent = 7;  // intent value (the tie-breaker bit is added)
    std::uint16_t config_methods = 0x0188;
    WfdPeerAnswer answer = WfdPeerAnswer::answers;
    std::uint8_t refusal_status = 1;  // P2P status: information currently unavailable
};

// The 802.11 management subtypes of the Wi-Fi Direct frames on the air.
constexpr std::uint8_t kMgmtProbeRequest = 4;
constexpr std::uint8_t kMgmtProbeResponse = 5;
constexpr std::uint8_t kMgmtAction = 13;

// One Wi-Fi Direct frame on the air, either way: the whole 802.11 frame. `subtype` and `dialog_token` are the P2P
// public action fields of an action frame.
struct WfdAirFrame {
    std::uint64_t time_ns = 0;
    bool from_adapter = true;
    std::uint8_t subtype = 0;
    std::uint8_t dialog_token = 0;
    std::array<std::uint8_t, 6> peer{};
    std::vector<std::uint8_t> frame;
    std::uint8_t management_subtype = kMgmtAction;
};

// One multi-channel setting as an interface set it: how long the radio stays on the interface's channel.
struct MultiChanSetting {
    std::uint8_t bss_type = 0;
    std::uint8_t bss_num = 0;
    std::uint32_t channel_time = 0;
    std::uint8_t buffer_weight = 0;
};

// A peer device as a scan hears it in its listen state: its device address as BSSID, a "DIRECT-" name, on its
// listen channel, with its P2P element (capability and device info) and a WPS element.
RadioNetwork wfd_peer_network(const WfdPeer& peer);
// The group a peer device owns, as a station hears it: the peer's interface address (its device address with bit 1
// of the last byte flipped) as BSSID, the group's SSID, its P2P element with the group-owner bit set, and the
// security of the group (WPA2-PSK with the passphrase, or open without one).
RadioNetwork wfd_peer_group(const WfdPeer& peer, const std::string& ssid, std::uint8_t channel,
                            const std::string& passphrase = {});

struct WfdState {
    std::vector<std::uint16_t> modes_set;                        // every mode set, in order
    std::map<std::uint16_t, std::vector<std::uint8_t>> params;   // the last value of each parameter TLV
    std::vector<WfdPeer> peers;
    std::vector<WfdAirFrame> air;
    std::vector<MultiChanSetting> multi_chan;  // every multi-channel setting, in the order set
    std::uint64_t tx_status_delay_ns = 1'000'000;
    std::uint64_t answer_delay_ns = 5'000'000;
};

}  // namespace wlan_fw
