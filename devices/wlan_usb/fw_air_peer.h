// The simulated station on the air at the other end of the link: what it received from the adapter and how it
// answers block-ack requests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace wlan_fw {

// One data frame as it went on the air: the sending interface, the descriptor's fields and the frame bytes.
struct AirFrame {
    std::uint64_t time_ns = 0;
    std::uint8_t bss_type = 0;
    std::uint8_t bss_num = 0;
    std::uint8_t priority = 0;
    std::uint32_t tx_control = 0;
    std::uint8_t is_80211_frame = 0;
    std::uint8_t tx_option = 0;
    std::vector<std::uint8_t> frame;  // byte for byte, without descriptor and padding
    // What went on the air for it: the same bytes, or (joined to a network) as a QoS data frame and protected.
    std::vector<std::uint8_t> air;
};

// One 802.11 frame on the air, in either direction, as a monitor hears it.
struct AirRecord {
    std::uint64_t time_ns = 0;
    bool from_station = false;  // sent by the adapter (else by the network it is joined to)
    std::vector<std::uint8_t> frame;
};

// How the peer answers the adapter's block-ack requests (the firmware relays the answer).
struct AirPeerBlockAck {
    std::uint16_t addba_status = 0;  // 802.11 status of the peer's ADDBA answer: 0 accepted
    std::uint8_t addba_result = 0;   // the firmware's result byte of the ADDBA answer (2: try again later)
    std::uint8_t delba_result = 0;   // the firmware's result byte of the DELBA answer
};

class AirPeer {
public:
    std::array<std::uint8_t, 6> address{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    AirPeerBlockAck block_ack;

    // A frame the firmware put on the air; NULL packets carry no frame and never reach the peer.
    void take(AirFrame frame) { received_.push_back(std::move(frame)); }
    const std::vector<AirFrame>& received() const { return received_; }
    void clear_received() { received_.clear(); }

    // Block-ack agreements the peer accepted, by (address, TID) as the ADDBA request named them.
    struct Agreement {
        std::array<std::uint8_t, 6> address{};
        std::uint8_t tid = 0;
        std::uint16_t window = 0;
    };
    void agree(const Agreement& agreement);
    void tear_down(const std::array<std::uint8_t, 6>& address, std::uint8_t tid);
    const std::vector<Agreement>& agreements() const { return agreements_; }

private:
    std::vector<AirFrame> received_;
    std::vector<Agreement> agreements_;
};

}  // namespace wlan_fw
