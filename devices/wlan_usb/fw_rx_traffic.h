// The simulated air peer's traffic towards the host: data frames, A-MSDUs, block-ack requests, management frames and
// hostile descriptors, passed through the firmware's receive filters into transfers on the data endpoint.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "devices/wlan_usb/firmware.h"

namespace wlan_fw {

constexpr std::uint16_t kRxPktTypePadded = 0xE2;
constexpr std::uint16_t kRxPktTypeMgmt = 0xE5;
constexpr std::uint16_t kRxPktTypeAmsdu = 0xE6;
constexpr std::uint16_t kRxPktTypeBar = 0xE7;
constexpr std::uint8_t kRxFlagCoalesceMatch = 0x04;
constexpr std::uint8_t kRxFlagWakeup = 0x08;

// MAC control (packet filter) bits the firmware filters by.
constexpr std::uint16_t kMacCtlRx = 0x0001;
constexpr std::uint16_t kMacCtlDirected = 0x0002;
constexpr std::uint16_t kMacCtlMulticast = 0x0020;
constexpr std::uint16_t kMacCtlBroadcast = 0x0040;
constexpr std::uint16_t kMacCtlPromiscuous = 0x0080;
constexpr std::uint16_t kMacCtlAllMulticast = 0x0100;
constexpr std::uint16_t kMacCtlAllBroadcast = 0x0800;
constexpr std::uint16_t kMacCtlDot11Frames = 0x1000;  // the host takes native 802.11 frames
constexpr std::uint16_t kMacCtlAllManagement = 0x4000;

// Network-monitor filter bits: data, management, control.
constexpr std::uint16_t kMonitorData = 0x4;
constexpr std::uint16_t kMonitorMgmt = 0x1;

// One frame of the peer with what the firmware's filters look at.
struct PeerFrame {
    RxFrame frame;
    MacAddress da{};
    bool management = false;
    bool dot11 = false;  // the payload is a native 802.11 frame, not its 802.3 form
};

// The peer's sending side (its receiving side is AirPeer): its address and BSS; it sends to one interface.
class AirPeerTraffic {
public:
    AirPeerTraffic(FirmwareSim& firmware, MacAddress peer, MacAddress bssid, std::uint8_t bss_type = kBssTypeStation,
            std::uint8_t bss_num = 0);

    // An 802.11 QoS data frame from the peer (From DS) to da, or the same as Ethernet II when the host takes that form.
    PeerFrame data(const MacAddress& da, std::uint16_t seq, std::uint8_t tid, std::span<const std::uint8_t> payload,
                   bool dot11) const;
    // An A-MSDU of these (da, payload) subframes, each behind LLC/SNAP with EtherType 0x0800.
    PeerFrame amsdu(const MacAddress& da, std::uint16_t seq, std::uint8_t tid,
                    const std::vector<std::vector<std::uint8_t>>& payloads, bool dot11) const;
    // A block-ack request for tid starting at ssn.
    PeerFrame bar(const MacAddress& ra, std::uint8_t tid, std::uint16_t ssn) const;
    // A management frame of this subtype from the peer's BSS (address 3 the BSSID) with the given body.
    PeerFrame management(std::uint8_t subtype, const MacAddress& da, std::span<const std::uint8_t> body) const;

    // Sends the frames the filters admit in one aggregated transfer (nothing when none passes); the count sent.
    std::size_t send(std::vector<PeerFrame> frames, std::uint64_t delay_ns = 0);
    // A transfer whose descriptor claims offset and length whatever the bytes that follow (hostile firmware).
    void send_hostile(std::uint16_t offset, std::uint16_t length, std::size_t actual_bytes, std::uint16_t pkt_type = 0);

    // Whether the filters let the frame through to the host, and the descriptor flags they add.
    bool admits(PeerFrame& frame) const;
    std::uint64_t admitted() const { return admitted_; }
    std::uint64_t filtered() const { return filtered_; }

private:
    FirmwareSim& firmware_;
    MacAddress peer_;
    MacAddress bssid_;
    std::uint8_t bss_type_;
    std::uint8_t bss_num_;
    std::uint64_t admitted_ = 0;
    std::uint64_t filtered_ = 0;
};

}  // namespace wlan_fw
