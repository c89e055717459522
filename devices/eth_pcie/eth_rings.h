// The receive-descriptor fetch and the status-block write: what the chip reads of the producer rings the driver
// posts and what it writes back to the host when host coalescing is told to update now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devices {

class EthController;

// Bytes of the status block the chip writes: status word, tag, consumer and producer indices of every ring.
constexpr std::uint32_t kStatusImageBytes = 0x58;

// One receive buffer as the chip fetched its descriptor from the host ring.
struct EthPostedBuffer {
    std::uint32_t slot = 0;
    std::uint64_t address = 0;
    std::uint32_t length = 0;
    std::uint16_t index = 0;   // the slot index the driver wrote into the descriptor
    std::uint16_t flags = 0;
    std::uint32_t cookie = 0;  // the driver's opaque word at +0x1c
    std::uint64_t lookahead_address = 0;  // queue descriptors with lookahead split: bytes 14-15, 18-19, 24-27
};

// Reads the receive descriptor the driver posted in slot of a ring (0 standard, 1 jumbo) and adds to `faults` a
// flags word wrong for the ring, an index other than the slot, or a length of 0 or above the largest buffer (the
// caller reports them with the place, which is only written out then). True when the length is sound.
bool eth_read_posted(const std::array<std::byte, 32>& d, std::uint32_t slot, unsigned ring, EthPostedBuffer& out,
                     std::vector<std::string>& faults);

class EthRings {
public:
    enum Ring { kStandard = 0, kJumbo = 1 };

    EthRings(EthController& owner, std::uint32_t chip_rev_id);

    // The registers the rings watch: producer mailboxes, the receive initiator's mode, host coalescing's mode.
    static bool watches(std::uint32_t offset);
    // A watched register was written (the register file holds the value already).
    void register_written(std::uint32_t offset, std::uint32_t value);
    // A stopped receive initiator or a core reset forgets what was fetched; a core reset also the status image.
    void reset();
    void clear_status();

    // The buffers the chip holds now, by ring slot, and how many descriptors it fetched in all.
    const std::map<std::uint32_t, EthPostedBuffer>& posted(Ring ring) const { return posted_[ring]; }
    std::uint32_t fetched(Ring ring) const { return fetched_[ring]; }
    std::uint32_t status_updates() const { return status_updates_; }

    // The oldest buffer the chip holds on a ring, taken for a frame (its consumer index moves on); none when empty.
    std::optional<EthPostedBuffer> take_posted(Ring ring);
    const EthPostedBuffer* next_posted(Ring ring) const;

    // The status block the chip writes: 16-bit fields at their offsets, then one write of the whole image with
    // the updated bit and a new tag, and the interrupt of vector 0 unless it is masked.
    void set_status_field(std::uint32_t offset, std::uint16_t value);
    void set_link_changed() { link_changed_ = true; }
    void publish();
    std::uint8_t status_tag() const { return tag_; }
    // The driver wrote vector v's interrupt mailbox: 1 masks; a tag older than the chip's (or, without tagged
    // status, an updated bit still set) raises the interrupt again.
    void vector_written(unsigned vector, std::uint32_t value);
    std::uint64_t stale_reraises() const { return stale_reraises_; }

    // Multi-vector mode (message table on and bit 0x80 of register 0x6000): vector v (1-16) has a status block of
    // its own at the address in registers 0x3d00 + 8 (v - 1), with its own tag and its own interrupt.
    static constexpr unsigned kVectors = 17;
    bool multi_vector() const;
    void set_vector_field(unsigned vector, std::uint32_t offset, std::uint16_t value);
    void publish_vector(unsigned vector);
    std::uint8_t vector_tag(unsigned vector) const { return vector < kVectors ? vector_tag_[vector] : 0; }
    std::uint64_t vector_updates(unsigned vector) const { return vector < kVectors ? vector_updates_[vector] : 0; }

private:
    bool tagged_status() const;
    void signal(unsigned vector);
    void fetch(Ring ring, std::uint32_t producer);
    void vector_acknowledged(unsigned vector, std::uint32_t value);
    std::uint64_t vector_block_address(unsigned vector) const;
    std::uint32_t entries(Ring ring) const;
    void report(const std::string& message) const;

    EthController& owner_;
    std::uint32_t family_;
    bool extended_;  // 64-byte jumbo entries and ring sizes in the control blocks
    std::uint32_t next_[2]{};
    std::uint32_t fetched_[2]{};
    std::map<std::uint32_t, EthPostedBuffer> posted_[2];
    // Entries of taken buffers, used again for the next fetched ones (a received frame then allocates nothing).
    std::vector<std::map<std::uint32_t, EthPostedBuffer>::node_type> spare_posted_;
    std::uint32_t status_updates_ = 0;
    std::uint8_t tag_ = 0;
    std::array<std::uint8_t, kStatusImageBytes> status_{};
    bool link_changed_ = false;
    std::uint32_t taken_[2]{};
    std::uint64_t stale_reraises_ = 0;
    std::array<std::array<std::uint8_t, kStatusImageBytes>, kVectors> vector_status_{};
    std::array<std::uint8_t, kVectors> vector_tag_{};
    std::array<std::uint64_t, kVectors> vector_updates_{};
};

}  // namespace devices
