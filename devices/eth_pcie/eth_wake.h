// The controller asleep: wake on a magic packet, a stored pattern or a link change, the wake packet kept in NIC
// memory with the wake reason, and the management firmware's service while the host sleeps (ARP, keep-alive).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devices {

class EthController;

enum class EthWakeReason { magic_packet, pattern, link_change };

struct EthWakeEvent {
    EthWakeReason reason;
    int pattern = -1;              // the matching entry (0-8) of the pattern-match memory
    std::uint32_t descriptor = 0;  // what NIC memory 0xd6c was given
};

// NIC memory words of the wake protocol (the driver reads them after the wake):
//   0xd6c: bits 31-12 the first 128-byte block of the saved packet, bits 11-0 its length with the 4-byte frame
//          check sequence; 0xace00001 for a magic-packet wake (no packet kept), 0xace00002 for a link change.
//   0xd80: the index of the matching pattern (written only on a pattern wake).
//   blocks: 30 words of packet data per 128-byte block, the first packet byte of each word in bits 31-24.
class EthWake {
public:
    static constexpr std::uint32_t kWakePacketBlocks = 0xa000;  // NIC address of the saved packet's first block
    static constexpr std::uint32_t kNoPacketMagic = 0xace00001;
    static constexpr std::uint32_t kNoPacketLink = 0xace00002;

    explicit EthWake(EthController& owner);

    // The chip's low-power state: the receive mode the power-down sequence leaves (0x102) since the last reset.
    bool low_power() const;
    bool magic_armed() const;
    bool pattern_armed() const;
    bool link_armed() const;

    // A frame from the wire (without its frame check sequence) while the controller is in its low-power state:
    // true when it was taken here (woke the host or was answered by the management firmware).
    bool frame_from_wire(std::span<const std::uint8_t> frame);
    // The link partner came or went.
    void link_changed();
    // The management firmware's keep-alive frames while the host sleeps.
    void on_clock(std::uint64_t now_ns);
    void core_reset();

    const std::optional<EthWakeEvent>& last_wake() const { return last_; }
    bool pme_asserted() const;
    std::size_t arp_replies() const { return arp_replies_; }
    std::size_t neighbour_advertisements() const { return advertisements_; }
    std::size_t keep_alives_sent() const { return keep_alives_; }
    // Runs when the controller asserts PME (the host may bring it back to D0 from here).
    std::function<void(const EthWakeEvent&)> on_wake;

    // The entry of the pattern-match memory that matches frame, or -1 (exposed for tests of the memory layout).
    int match_pattern(std::span<const std::uint8_t> frame) const;
    bool is_magic_packet(std::span<const std::uint8_t> frame) const;
    // The management firmware's own match (chips with a management processor) over the bitmap and images the
    // driver handed it: the first of entries 0-7 with a selected byte whose selected bytes all match, or -1.
    int match_mgmt_pattern(std::span<const std::uint8_t> frame) const;

private:
    std::uint32_t pattern_base() const;
    std::uint32_t mgmt_pattern_base() const;
    void wake(EthWakeEvent event);
    void save_packet(std::span<const std::uint8_t> frame, int pattern);
    bool answer_arp(std::span<const std::uint8_t> frame);
    bool answer_neighbour_solicitation(std::span<const std::uint8_t> frame);
    std::array<std::uint8_t, 6> station() const;

    EthController& owner_;
    std::optional<EthWakeEvent> last_;
    bool woken_ = false;
    std::size_t arp_replies_ = 0;
    std::size_t advertisements_ = 0;
    std::size_t keep_alives_ = 0;
    std::uint64_t next_keep_alive_ns_[2] = {0, 0};
};

}  // namespace devices
