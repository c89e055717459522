// The controller's virtual machine queues: ring fetch per queue, steering by MAC slot and VLAN rule, return rings
// and status blocks per queue, queue stop, release and reset.
#include "devices/eth_pcie/eth_queues.h"

#include <array>
#include <cstring>

#include "devices/eth_pcie/eth_controller.h"
#include "devices/eth_pcie/eth_fields.h"
#include "host/machine.h"

namespace devices {
namespace {

constexpr std::uint32_t kRegModeControl = 0x6800;
// Queue handling applies only while this mode-control bit is set.
constexpr std::uint32_t kModeQueues = 0x100;
constexpr std::uint32_t kRegQueueEnable = 0x560;
// Each queue has a 32-byte ring block: base high at +0, low at +4, control at +8, with the entry
// count in bits 31-16.
constexpr std::uint32_t kRegStdHigh = 0x24f0;  // + 32 q: high, low, control
constexpr std::uint32_t kRegJumboHigh = 0x24e0;
// A control word of exactly 2 marks the ring disabled.
constexpr std::uint32_t kRingDisabled = 2;
constexpr std::uint32_t kRegQueueRingReset = 0x2410;
constexpr std::uint32_t kRingResetBusy = 0x100;
constexpr std::uint32_t kRegQueueRelease = 0x3c28;
constexpr std::uint32_t kRegHostCoalescing = 0x3c00;
// Queue q's update bit is kQueueUpdate << (q - 1).
constexpr std::uint32_t kQueueUpdate = 0x2000;
// Per queue, at a stride of 8, one byte for each of four rules: slot bytes at +0, enable bytes at
// +4.
constexpr std::uint32_t kRegSteerSlots = 0x5600;  // + 8 q
constexpr std::uint32_t kRegSteerEnables = 0x5604;
// A slot's high word holds address bytes 0-1 and the word at +4 holds bytes 2-5.
constexpr std::uint32_t kRegMacSlot = 0x410;      // + 8 k, slots 0-3
// The 8 k stride includes k itself, so slot 4 is at 0x5690.
constexpr std::uint32_t kRegMacSlotExtra = 0x5670;  // + 8 k, slots 4-23
constexpr std::uint32_t kRegVlanControl = 0x5400;   // + 4 s
constexpr std::uint32_t kRegVlanMatch = 0x5480;
// A VLAN rule counts only when its control word equals this value exactly.
constexpr std::uint32_t kVlanRuleOn = 0x8000e000;
constexpr std::uint32_t kRegCoalescing = 0x3d68;  // + 24 q
// Return ring control blocks live in NIC memory, 16 bytes per queue.
constexpr std::uint32_t kNicReturnRcbs = 0x200;   // + 16 q
constexpr std::uint32_t kRegLookaheadSplit = 0x2400;
// The split size sits in bits 12-6 of the same register.
constexpr std::uint32_t kLookaheadSplitOn = 0x20;
// Byte offsets of fields within a queue's status block.
constexpr std::uint32_t kStatusStdConsumer = 0x0a;
constexpr std::uint32_t kStatusReturnProducer = 0x10;
constexpr std::uint32_t kStatusJumboConsumer = 0x14;

// Odd and even queues interleave: q=1 is 0x350, q=2 is 0x35c.
std::uint32_t std_producer_mailbox(unsigned q) { return q % 2 != 0 ? 0x34c + 4 * q : 0x354 + 4 * q; }
std::uint32_t jumbo_producer_mailbox(unsigned q) {
    if (q < 12) return q % 2 != 0 ? 0x2cc + 4 * q : 0x2d4 + 4 * q;
    // From queue 12 a second bank is used: q=12 is 0x344, q=13 is 0x340.
    return q % 2 != 0 ? 0x30c + 4 * q : 0x314 + 4 * q;
}
std::uint32_t return_consumer_mailbox(unsigned q) {
    // Queues 1-3 use a stride of 8 (0x28c, 0x294, 0x29c); beyond that odd and even interleave: q=4
    // is 0x2a4, q=5 is 0x2a0.
    if (q < 4) return 0x284 + 8 * q;
    return q % 2 != 0 ? 0x28c + 4 * q : 0x294 + 4 * q;
}

using devices::eth_fields::le16;
using devices::eth_fields::le32;

}  // namespace

// The owner is held by reference and must outlive this object.
EthQueues::EthQueues(EthController& owner) : owner_(owner) {}

void EthQueues::report(const std::string& message) const {
    // Without a current machine the violation is not reported.
    if (host::Machine* machine = host::Machine::current_or_null()) machine->violation(owner_.name(), message);
}

bool EthQueues::queue_mode() const { return (owner_.register_value(kRegModeControl) & kModeQueues) != 0; }

// Claims queue registers only in queue mode. Mailboxes and ring blocks of queue 0 are never
// claimed.
bool EthQueues::watches(std::uint32_t offset) const {
    if (!queue_mode()) return false;
    if (offset == kRegQueueRingReset || offset == kRegQueueRelease || offset == kRegHostCoalescing) return true;
    for (unsigned q = 1; q < kQueues; ++q) {
        if (offset == std_producer_mailbox(q) || offset == jumbo_producer_mailbox(q) ||
            offset == kRegStdHigh + 32 * q + 8 || offset == kRegJumboHigh + 32 * q + 8) {
            return true;
        }
    }
    return false;
}

// Returns every queue from 1 up to its start; frame counts are kept.
void EthQueues::reset() {
    for (unsigned q = 1; q < kQueues; ++q) forget(q);
}

// Drops posted buffers and rewinds the fetch, take and return positions; the frame count is kept.
void EthQueues::forget(unsigned q) {
    Queue& queue = state_[q];
    for (int ring = 0; ring < 2; ++ring) {
        queue.posted[ring].clear();
        queue.next[ring] = queue.taken[ring] = 0;
    }
    queue.return_producer = 0;
}

void EthQueues::register_written(std::uint32_t offset, std::uint32_t value) {
    if (offset == kRegQueueRingReset) {
        // Bits 15 + q clear name the queues whose rings go back to their start; the reset finishes at once.
        for (unsigned q = 1; q < kQueues; ++q) {
            // A clear bit resets the queue. Writing 0x00020000 (bit 17) spares queue 2 and resets
            // all others. The stored value drops the busy bit so a poll sees completion.
            if ((value & (1u << (15 + q))) == 0) forget(q);
        }
        owner_.set_register(offset, value & ~kRingResetBusy);
        return;
    }
    if (offset == kRegQueueRelease) {
        for (unsigned q = 1; q < kQueues; ++q) {
            if ((value & (1u << q)) != 0) forget(q);
        }
        return;
    }
    if (offset == kRegHostCoalescing) {
        // Queue q's block is written now (a fresh tag, its vector interrupts); the update bits clear themselves.
        constexpr std::uint32_t kAllQueueUpdates = 0xffffu * kQueueUpdate;
        owner_.set_register(offset, owner_.register_value(offset) & ~kAllQueueUpdates);
        for (unsigned q = 1; q < kQueues; ++q) {
            // Writing 0x4000 publishes queue 2's status block.
            if ((value & (kQueueUpdate << (q - 1))) != 0) owner_.chip().rings().publish_vector(q);
        }
        return;
    }
    for (unsigned q = 1; q < kQueues; ++q) {
        // Disabling a ring drops its posted buffers but keeps the fetch and take positions.
        if (offset == kRegStdHigh + 32 * q + 8 && value == kRingDisabled) {
            state_[q].posted[EthRings::kStandard].clear();
        } else if (offset == kRegJumboHigh + 32 * q + 8 && value == kRingDisabled) {
            state_[q].posted[EthRings::kJumbo].clear();
        } else if (offset == std_producer_mailbox(q)) {
            fetch(q, EthRings::kStandard, value);
        } else if (offset == jumbo_producer_mailbox(q)) {
            fetch(q, EthRings::kJumbo, value);
        }
    }
}

// A ring counts as running unless its control word is exactly 2 or its entry count is zero.
bool EthQueues::ring_on(unsigned q, EthRings::Ring ring) const {
    const std::uint32_t base = (ring == EthRings::kStandard ? kRegStdHigh : kRegJumboHigh) + 32 * q;
    const std::uint32_t control = owner_.register_value(base + 8);
    return control != kRingDisabled && (control >> 16) != 0;
}

std::uint32_t EthQueues::entries(unsigned q, EthRings::Ring ring) const {
    const std::uint32_t base = (ring == EthRings::kStandard ? kRegStdHigh : kRegJumboHigh) + 32 * q;
    return owner_.register_value(base + 8) >> 16;
}

// Walks descriptors from the last fetched slot up to the new producer index. On a stopped ring a
// producer of 0 is accepted silently. A producer at or beyond the ring size fetches nothing. Since
// ring_on passed, size is nonzero.
void EthQueues::fetch(unsigned q, EthRings::Ring ring, std::uint32_t producer) {
    if (!ring_on(q, ring)) {
        if (producer != 0) report("queue " + std::to_string(q) + " producer written while its ring is stopped");
        return;
    }
    const std::uint32_t base_reg = (ring == EthRings::kStandard ? kRegStdHigh : kRegJumboHigh) + 32 * q;
    const std::uint64_t base = (std::uint64_t{owner_.register_value(base_reg)} << 32) |
                               owner_.register_value(base_reg + 4);
    const std::uint32_t size = entries(q, ring);
    if (producer >= size) {
        report("queue " + std::to_string(q) + " producer " + std::to_string(producer) + " beyond its ring");
        return;
    }
    Queue& queue = state_[q];
    const bool wide = ring == EthRings::kJumbo;
    while (queue.next[ring] != producer) {
        const std::uint32_t slot = queue.next[ring];
        std::array<std::byte, 32> d{};
        // Standard entries are 32 bytes. Jumbo entries are 64 bytes and only their second half is
        // read, so jumbo slot 3 reads base + 224. A failed DMA leaves next on that slot for the
        // next producer write.
        if (!owner_.dma_read(base + (wide ? 64ull * slot + 32 : 32ull * slot), d)) return;
        EthPostedBuffer buffer;
        const auto where = [&] { return "queue " + std::to_string(q) + " slot " + std::to_string(slot); };
        std::vector<std::string> faults;
        (void)eth_read_posted(d, slot, ring, buffer, faults);
        for (const std::string& fault : faults) report(where() + fault);
        // The lookahead address is assembled from bytes 24-27 (bits 63-32), 18-19 (bits 31-16) and
        // 14-15 (bits 15-0).
        buffer.lookahead_address = (std::uint64_t{le32(&d[24])} << 32) | (std::uint32_t{le16(&d[18])} << 16) |
                                   le16(&d[14]);
        // A slot still held is reported, then overwritten by the new buffer.
        if (queue.posted[ring].count(slot) != 0) report(where() + ": posted again while the chip holds it");
        queue.posted[ring][slot] = buffer;
        queue.next[ring] = (slot + 1) % size;
    }
}

// Compares the frame's destination address with slot k. Address 02:00:00:00:00:01 must appear as
// high 0x0200 and low 0x00000001.
bool EthQueues::slot_matches(unsigned k, std::span<const std::uint8_t> f) const {
    const std::uint32_t reg = k < 4 ? kRegMacSlot + 8 * k : kRegMacSlotExtra + 8 * k;
    const std::uint32_t high = (std::uint32_t{f[0]} << 8) | f[1];
    const std::uint32_t low =
        (std::uint32_t{f[2]} << 24) | (std::uint32_t{f[3]} << 16) | (std::uint32_t{f[4]} << 8) | f[5];
    return owner_.register_value(reg) == high && owner_.register_value(reg + 4) == low;
}

unsigned EthQueues::steer(std::span<const std::uint8_t> f) const {
    if (!queue_mode() || f.size() < 14) return 0;
    // A frame is tagged only if it has at least 18 bytes and type 0x8100 at bytes 12-13. Untagged
    // frames get a VLAN of 0xffffffff, which no 12-bit rule value equals.
    const bool tagged = f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00;
    const std::uint32_t vlan = tagged ? (((std::uint32_t{f[14]} << 8) | f[15]) & 0xfff) : 0xffffffff;
    const std::uint32_t enabled = owner_.register_value(kRegQueueEnable);
    for (unsigned q = 1; q < kQueues; ++q) {
        // Queues are tried in number order, so the lowest enabled queue with a running standard
        // ring and a matching rule wins. 0 means no queue matched.
        if ((enabled & (1u << q)) == 0 || !ring_on(q, EthRings::kStandard)) continue;
        const std::uint32_t slots = owner_.register_value(kRegSteerSlots + 8 * q);
        const std::uint32_t enables = owner_.register_value(kRegSteerEnables + 8 * q);
        for (unsigned g = 0; g < 4; ++g) {
            const std::uint32_t slot = (slots >> (8 * g)) & 0xff;
            const std::uint32_t enable = (enables >> (8 * g)) & 0xff;
            // Rule bit 7 turns it on. Slot bit 5 demands a MAC match at slot bits 4-0. Enable bit
            // 5 demands a VLAN match at rule enable bits 4-0. A rule demanding neither is skipped.
            if ((enable & 0x80) == 0) continue;
            const bool has_mac = (slot & 0x20) != 0;
            const bool has_vlan = (enable & 0x20) != 0;
            if (!has_mac && !has_vlan) continue;
            if (has_mac && !slot_matches(slot & 0x1f, f)) continue;
            if (has_vlan) {
                const std::uint32_t s = enable & 0x1f;
                if (owner_.register_value(kRegVlanControl + 4 * s) != kVlanRuleOn ||
                    ((owner_.register_value(kRegVlanMatch + 4 * s) >> 16) & 0xfff) != vlan) {
                    continue;
                }
            }
            return q;
        }
    }
    return 0;
}

std::optional<EthPostedBuffer> EthQueues::take_buffer(unsigned q, std::uint32_t length) {
    if (q == 0 || q >= kQueues) return std::nullopt;
    Queue& queue = state_[q];
    // The standard ring is tried before the jumbo ring. Only the buffer at each ring's take
    // position is considered, so buffers are taken strictly in order. If it is absent or shorter
    // than the frame, the other ring is tried.
    for (EthRings::Ring ring : {EthRings::kStandard, EthRings::kJumbo}) {
        if (!ring_on(q, ring)) continue;
        auto it = queue.posted[ring].find(queue.taken[ring]);
        if (it == queue.posted[ring].end() || it->second.length < length) continue;
        EthPostedBuffer buffer = it->second;
        queue.posted[ring].erase(it);
        queue.taken[ring] = (queue.taken[ring] + 1) % entries(q, ring);
        // The new consumer index goes into the queue's status block.
        owner_.chip().rings().set_vector_field(q, ring == EthRings::kStandard ? kStatusStdConsumer
                                                                              : kStatusJumboConsumer,
                                               static_cast<std::uint16_t>(queue.taken[ring]));
        return buffer;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> EthQueues::next_return_slot(unsigned q) {
    if (q == 0 || q >= kQueues) return std::nullopt;
    const std::uint32_t rcb = kNicReturnRcbs + 16 * q;
    const std::uint64_t base = (std::uint64_t{owner_.nic_memory(rcb)} << 32) | owner_.nic_memory(rcb + 4);
    const std::uint32_t control = owner_.nic_memory(rcb + 8);
    const std::uint32_t size = control == kRingDisabled ? 0 : control >> 16;
    Queue& queue = state_[q];
    // No return ring is set up when its base or size is zero.
    if (base == 0 || size == 0) return std::nullopt;
    const std::uint32_t consumer = owner_.register_value(return_consumer_mailbox(q)) % size;
    // The ring is full when the next producer would equal the consumer, so one slot is always left
    // unused. With size 4, producer 3 and consumer 0, nothing is returned.
    if ((queue.return_producer + 1) % size == consumer) return std::nullopt;
    return base + 32ull * queue.return_producer;
}

void EthQueues::returned(unsigned q) {
    Queue& queue = state_[q];
    const std::uint32_t size = owner_.nic_memory(kNicReturnRcbs + 16 * q + 8) >> 16;
    // A zero size falls back to a modulo of 1, keeping the producer at 0 instead of dividing by
    // zero.
    queue.return_producer = (queue.return_producer + 1) % (size != 0 ? size : 1);
    ++queue.frames;
    EthRings& rings = owner_.chip().rings();
    rings.set_vector_field(q, kStatusReturnProducer, static_cast<std::uint16_t>(queue.return_producer));
    rings.publish_vector(q);
}

std::uint32_t EthQueues::lookahead_split() const {
    const std::uint32_t value = owner_.register_value(kRegLookaheadSplit);
    if ((value & kLookaheadSplitOn) == 0) return 0;
    const std::uint32_t size = (value >> 6) & 0x7f;
    // A zero size field means 128. A value of 0x20 | (64 << 6) gives 64.
    return size != 0 ? size : 128;
}

std::array<std::uint32_t, 3> EthQueues::receive_coalescing(unsigned q) const {
    const std::uint32_t base = kRegCoalescing + 24 * q;
    // A queue's 24-byte coalescing block supplies its three words at +0, +8 and +0x10.
    return {owner_.register_value(base), owner_.register_value(base + 8), owner_.register_value(base + 0x10)};
}

}  // namespace devices
