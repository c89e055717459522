// The controller's receive queues for virtual machines: per-queue producer rings, return rings and status blocks,
// and the MAC-address slots and VLAN rules whose steering lanes send a frame to a queue.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "devices/eth_pcie/eth_rings.h"

namespace devices {

class EthController;

class EthQueues {
public:
    static constexpr unsigned kQueues = 17;  // ids 1-16

    explicit EthQueues(EthController& owner);

    // Queue mode: mode control 0x6800 bit 0x100 (set by the driver with virtual machine queues).
    bool queue_mode() const;
    bool watches(std::uint32_t offset) const;
    void register_written(std::uint32_t offset, std::uint32_t value);
    void reset();

    // The queue (1-16) whose enabled filter lanes match the frame, or 0 (the default queue).
    unsigned steer(std::span<const std::uint8_t> frame) const;
    // The oldest buffer queue q holds that takes `length` bytes (its consumer index moves on).
    std::optional<EthPostedBuffer> take_buffer(unsigned q, std::uint32_t length);
    // The next return slot of queue q, when its ring has room.
    std::optional<std::uint64_t> next_return_slot(unsigned q);
    // A return entry was written: the queue's block reports it and its vector interrupts.
    void returned(unsigned q);

    const std::map<std::uint32_t, EthPostedBuffer>& posted(unsigned q, EthRings::Ring ring) const {
        return state_[q < kQueues ? q : 0].posted[ring];
    }
    std::uint64_t frames(unsigned q) const { return q < kQueues ? state_[q].frames : 0; }
    // Lookahead split (register 0x2400): the bytes of a frame placed in a buffer's lookahead area, 0 when off.
    std::uint32_t lookahead_split() const;
    // Per-queue coalescing registers as the driver wrote them (receive ticks, frames, frames during interrupt).
    std::array<std::uint32_t, 3> receive_coalescing(unsigned q) const;

private:
    struct Queue {
        std::map<std::uint32_t, EthPostedBuffer> posted[2];
        std::uint32_t next[2]{};
        std::uint32_t taken[2]{};
        std::uint32_t return_producer = 0;
        std::uint64_t frames = 0;
    };
    bool ring_on(unsigned q, EthRings::Ring ring) const;
    std::uint32_t entries(unsigned q, EthRings::Ring ring) const;
    void fetch(unsigned q, EthRings::Ring ring, std::uint32_t producer);
    void forget(unsigned q);
    bool slot_matches(unsigned k, std::span<const std::uint8_t> frame) const;
    void report(const std::string& message) const;

    EthController& owner_;
    std::array<Queue, kQueues> state_{};
};

}  // namespace devices
