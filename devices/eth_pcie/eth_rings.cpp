// The receive-descriptor fetch and the status-block write of the controller.
#include "devices/eth_pcie/eth_rings.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "devices/eth_pcie/eth_controller.h"
#include "devices/eth_pcie/eth_fields.h"
#include "sarv_ids.h"
#include "host/machine.h"

namespace devices {
namespace {

// On extended families the word at +8 of this block carries the ring size in its upper 16 bits,
// which entries() reads; the jumbo block at 0x2440 has the same layout.
constexpr std::uint32_t kRegStdRcb = 0x2450;         // high, low, length/flags, NIC address
constexpr std::uint32_t kRegJumboRcb = 0x2440;
constexpr std::uint32_t kRegStdProducer = 0x26c;
// register_written uses this mailbox only when the family (chip_rev_id >> 12) is 0xc, and
// kRegStdProducer on every other family; watches() accepts both, so a write to the mailbox the
// family does not use is ignored.
constexpr std::uint32_t kRegStdProducer0c = 0x586c;  // legacy family 0xc
constexpr std::uint32_t kRegJumboProducer = 0x274;
constexpr std::uint32_t kRegReceiveInitiator = 0x2c00;
constexpr std::uint32_t kRegHostCoalescing = 0x3c00;
constexpr std::uint32_t kRegStatusBlockHigh = 0x3c38;
constexpr std::uint32_t kRegStatusBlockLow = 0x3c3c;
constexpr std::uint32_t kEnable = 0x2;
// A host coalescing write publishes the status block only when it carries both kEnable and this
// bit; the bit is then cleared in the register file.
constexpr std::uint32_t kUpdateNow = 0x8;
// Indexed by ring (0 standard, 1 jumbo); a descriptor whose flags differ is reported but still
// accepted.
constexpr std::uint16_t kFlags[2] = {0x0004, 0x0024};
// Descriptor lengths from 1 to this value are usable; 0 or anything larger makes eth_read_posted
// return false.
constexpr std::uint32_t kLargestBuffer = 10240;
constexpr std::uint32_t kStatusStdConsumer = 0x0a;
constexpr std::uint32_t kStatusJumboConsumer = 0x08;
// On extended families the jumbo consumer index sits at this offset of the status image instead of
// 0x08.
constexpr std::uint32_t kStatusJumboConsumerExtended = 0x14;
constexpr std::uint32_t kCfgMiscHostControlReg = 0x68;
// When this bit is set in config dword 0x68, an acknowledgement is checked against the tag in its
// top byte; otherwise the host's copy of the block is read back.
constexpr std::uint32_t kTaggedStatus = 0x200;
constexpr std::uint32_t kRegMsiMode = 0x6000;
constexpr std::uint32_t kMsiModeMultiVector = 0x80;
// Vector v's address is split across two registers, e.g. vector 3 uses 0x3d10 (high) and 0x3d14
// (low).
constexpr std::uint32_t kRegVectorStatusBlock = 0x3d00;  // high, low of vector 1; + 8 per vector

using devices::eth_fields::le16;
using devices::eth_fields::le32;

bool extended_family(std::uint32_t family) {
    return family == sarv_ids::kFamilyVelka || family == sarv_ids::kFamilyPirel || family == sarv_ids::kFamilyDunmo ||
           family == sarv_ids::kFamilyLeffa || family == sarv_ids::kFamilyRuvik || family == sarv_ids::kFamilyVorsk;
}

}  // namespace

// The family is the chip id shifted right by 12 bits; it picks the standard producer mailbox and
// whether the extended ring layout applies.
EthRings::EthRings(EthController& owner, std::uint32_t chip_rev_id)
    : owner_(owner), family_(chip_rev_id >> 12), extended_(extended_family(chip_rev_id >> 12)) {}

// Only the fetch and consume positions and the held buffers are dropped; fetched_ totals, the
// status image and the spare node pool stay as they are.
void EthRings::reset() {
    for (int ring = 0; ring < 2; ++ring) {
        next_[ring] = 0;
        taken_[ring] = 0;
        posted_[ring].clear();
    }
}

// tag_ is not cleared here, so the main block's tag keeps counting across a reset while the
// per-vector tags start from 0 again.
void EthRings::clear_status() {
    status_ = {};
    link_changed_ = false;
    vector_status_ = {};
    vector_tag_ = {};  // the vectors' blocks start counting again, as the driver clears them after a reset
}

// Layout read: address high word at 0 and low word at 4, length at 8, index at 10, flags at 12,
// cookie at 0x1c. Wrong flags or a wrong index only add faults; the return value depends on the
// length alone.
bool eth_read_posted(const std::array<std::byte, 32>& d, std::uint32_t slot, unsigned ring, EthPostedBuffer& out,
                     std::vector<std::string>& faults) {
    out.slot = slot;
    out.address = (std::uint64_t{le32(&d[0])} << 32) | le32(&d[4]);
    out.length = le16(&d[8]);
    out.index = le16(&d[10]);
    out.flags = le16(&d[12]);
    out.cookie = le32(&d[0x1c]);
    if (out.flags != kFlags[ring]) faults.push_back(": descriptor flags " + std::to_string(out.flags));
    if (out.index != slot) faults.push_back(": descriptor index " + std::to_string(out.index));
    if (out.length != 0 && out.length <= kLargestBuffer) return true;
    faults.push_back(": buffer length " + std::to_string(out.length));
    return false;
}

void EthRings::report(const std::string& message) const {
    // Without a current machine the message is dropped.
    if (host::Machine* machine = host::Machine::current_or_null()) machine->violation(owner_.name(), message);
}

std::uint32_t EthRings::entries(Ring ring) const {
    if (extended_) {
        // The ring size is the upper 16 bits of the control block's third word; a size of 0 falls
        // back to the fixed sizes below.
        const std::uint32_t size = owner_.register_value((ring == kStandard ? kRegStdRcb : kRegJumboRcb) + 8) >> 16;
        if (size != 0) return size;
    }
    return ring == kStandard ? 512 : 256;
}

bool EthRings::watches(std::uint32_t offset) {
    return offset == kRegStdProducer || offset == kRegStdProducer0c || offset == kRegJumboProducer ||
           offset == kRegReceiveInitiator || offset == kRegHostCoalescing;
}

void EthRings::register_written(std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t std_producer = family_ == 0xc ? kRegStdProducer0c : kRegStdProducer;
    if (offset == std_producer) {
        fetch(kStandard, value);
    } else if (offset == kRegJumboProducer) {
        fetch(kJumbo, value);
    } else if (offset == kRegReceiveInitiator && (value & kEnable) == 0) {
        reset();  // the initiator stopped: what it held is the driver's again
    } else if (offset == kRegHostCoalescing && (value & (kEnable | kUpdateNow)) == (kEnable | kUpdateNow)) {
        owner_.set_register(kRegHostCoalescing, value & ~kUpdateNow);  // the update bit clears itself
        publish();
    }
}

// Peeks at the slot the next take would use without removing it; nullptr when that slot has not
// been fetched.
const EthPostedBuffer* EthRings::next_posted(Ring ring) const {
    auto it = posted_[ring].find(taken_[ring]);
    return it == posted_[ring].end() ? nullptr : &it->second;
}

std::optional<EthPostedBuffer> EthRings::take_posted(Ring ring) {
    // Buffers are consumed strictly in ring order: if the slot at taken_ was never fetched,
    // nothing is returned, even when later slots are held.
    auto it = posted_[ring].find(taken_[ring]);
    if (it == posted_[ring].end()) return std::nullopt;
    EthPostedBuffer buffer = it->second;
    // Up to 512 removed nodes are kept so fetch() can reuse them; beyond that they are freed.
    constexpr std::size_t kSpareEntries = 512;
    if (spare_posted_.size() < kSpareEntries)
        spare_posted_.push_back(posted_[ring].extract(it));
    else
        posted_[ring].erase(it);
    // Wraps with the ring size, e.g. taken 511 on a 512-entry ring becomes 0.
    taken_[ring] = (taken_[ring] + 1) % entries(ring);
    if (ring == kStandard) {
        // The new consumer index only reaches the host with the next publish().
        set_status_field(kStatusStdConsumer, static_cast<std::uint16_t>(taken_[ring]));
    } else {
        set_status_field(extended_ ? kStatusJumboConsumerExtended : kStatusJumboConsumer,
                         static_cast<std::uint16_t>(taken_[ring]));
    }
    return buffer;
}

// A field that would run past the image is ignored; the value is copied in the host's byte order.
void EthRings::set_status_field(std::uint32_t offset, std::uint16_t value) {
    if (offset + 2 > status_.size()) return;
    std::memcpy(&status_[offset], &value, 2);
}

void EthRings::publish() {
    // Nothing is written while host coalescing is disabled or while the block has no address.
    if ((owner_.register_value(kRegHostCoalescing) & kEnable) == 0) return;
    const std::uint64_t address = (std::uint64_t{owner_.register_value(kRegStatusBlockHigh)} << 32) |
                                  owner_.register_value(kRegStatusBlockLow);
    if (address == 0) return;
    // The tag and the link-changed flag are advanced before the DMA write, so a failed write still
    // consumes them but counts no update and raises no interrupt. The 8-bit tag wraps from 255 to
    // 0.
    ++tag_;
    const std::uint32_t word0 = 1u | (link_changed_ ? 2u : 0u);  // updated; link changed
    link_changed_ = false;
    std::memcpy(&status_[0], &word0, 4);
    const std::uint32_t word1 = tag_;
    std::memcpy(&status_[4], &word1, 4);
    if (!owner_.dma_write(address, std::as_bytes(std::span(status_)))) return;
    ++status_updates_;
    signal(0);
}

bool EthRings::tagged_status() const { return (owner_.config_dword(kCfgMiscHostControlReg) & kTaggedStatus) != 0; }

void EthRings::signal(unsigned vector) {
    if ((owner_.register_value(kRegHostCoalescing) & kEnable) == 0) return;
    // The interrupt is suppressed when host coalescing is off or the chip masks the vector.
    if (owner_.chip().vector_masked(vector)) return;
    owner_.raise_interrupt(vector);
}

void EthRings::vector_written(unsigned vector, std::uint32_t value) {
    // A write to vector 0's mailbox always lowers the interrupt line first.
    if (vector == 0) owner_.lower_interrupt();
    if (vector != 0 && multi_vector()) {
        vector_acknowledged(vector, value);
        return;
    }
    // A masking write (1), a non-zero vector outside multi-vector mode, or any write before the
    // first publish never re-raises. With tagged status, an acknowledgement of tag 5 while tag_ is
    // 6 counts as pending.
    if (value == 1 || vector != 0 || status_updates_ == 0) return;
    bool pending = false;
    if (tagged_status()) {
        pending = ((value >> 24) & 0xff) != tag_;
    } else {
        const std::uint64_t address = (std::uint64_t{owner_.register_value(kRegStatusBlockHigh)} << 32) |
                                      owner_.register_value(kRegStatusBlockLow);
        // Without tagged status, bit 0 of the block's first word still set in host memory means
        // the driver has not consumed the update.
        pending = address != 0 && (owner_.dma_read32(address) & 1) != 0;
    }
    if (!pending) return;
    ++stale_reraises_;
    signal(vector);
}

bool EthRings::multi_vector() const {
    return owner_.msix_enabled() && (owner_.register_value(kRegMsiMode) & kMsiModeMultiVector) != 0;
}

std::uint64_t EthRings::vector_block_address(unsigned vector) const {
    // Address 0 is also returned for vector 0 and for out-of-range vectors, and callers treat it
    // as no block.
    if (vector == 0 || vector >= kVectors) return 0;
    const std::uint32_t high = kRegVectorStatusBlock + 8 * (vector - 1);
    return (std::uint64_t{owner_.register_value(high)} << 32) | owner_.register_value(high + 4);
}

void EthRings::set_vector_field(unsigned vector, std::uint32_t offset, std::uint16_t value) {
    if (vector == 0 || vector >= kVectors || offset + 2 > kStatusImageBytes) return;
    std::memcpy(&vector_status_[vector][offset], &value, 2);
}

// One vector's block written with the updated bit and its next tag, then that vector's interrupt unless masked.
void EthRings::publish_vector(unsigned vector) {
    if (vector == 0 || vector >= kVectors) return;
    if ((owner_.register_value(kRegHostCoalescing) & kEnable) == 0) return;
    const std::uint64_t address = vector_block_address(vector);
    if (address == 0) {
        report("vector " + std::to_string(vector) + " updated while its status block has no address");
        return;
    }
    auto& image = vector_status_[vector];
    // Vector blocks carry only the updated bit; the link-changed bit appears only in vector 0's
    // block.
    const std::uint32_t word0 = 1u;
    // Pre-incremented, so a vector's first publish after clear_status() writes tag 1; the 8-bit
    // tag wraps after 255.
    const std::uint32_t word1 = ++vector_tag_[vector];
    std::memcpy(&image[0], &word0, 4);
    std::memcpy(&image[4], &word1, 4);
    if (!owner_.dma_write(address, std::as_bytes(std::span(image)))) return;
    ++vector_updates_[vector];
    signal(vector);
}

// An acknowledgement of an older tag (or, without tagged status, a block still marked updated) interrupts again.
void EthRings::vector_acknowledged(unsigned vector, std::uint32_t value) {
    // Only vectors 1-16 reach here from vector_written; nothing is re-raised before the vector's
    // first published update.
    if (value == 1 || vector >= kVectors || vector_updates_[vector] == 0) return;
    bool pending = false;
    if (tagged_status()) {
        pending = ((value >> 24) & 0xff) != vector_tag_[vector];
    } else {
        const std::uint64_t address = vector_block_address(vector);
        pending = address != 0 && (owner_.dma_read32(address) & 1) != 0;
    }
    if (!pending) return;
    ++stale_reraises_;
    signal(vector);
}

// Reads every slot from next_ up to, but not including, producer, wrapping at the ring size: with
// 512 entries, next 510 and producer 2 the slots read are 510, 511, 0 and 1.
void EthRings::fetch(Ring ring, std::uint32_t producer) {
    if ((owner_.register_value(kRegReceiveInitiator) & kEnable) == 0) return;  // nobody fetches yet
    const std::uint32_t rcb = ring == kStandard ? kRegStdRcb : kRegJumboRcb;
    const std::uint64_t base = (std::uint64_t{owner_.register_value(rcb)} << 32) | owner_.register_value(rcb + 4);
    const std::uint32_t size = entries(ring);
    if (base == 0) {
        report("receive producer written while its ring control block holds no address");
        return;
    }
    // A producer index at or beyond the ring size is reported and fetches nothing.
    if (producer >= size) {
        report("receive producer index " + std::to_string(producer) + " beyond a ring of " + std::to_string(size));
        return;
    }
    const bool wide = ring == kJumbo && extended_;
    while (next_[ring] != producer) {
        const std::uint32_t slot = next_[ring];
        // Extended jumbo entries are 64 bytes and the descriptor is their second half: jumbo slot
        // 3 is read at base + 224, standard slot 3 at base + 96.
        const std::uint64_t at = base + (wide ? 64ull * slot + 32 : 32ull * slot);
        std::array<std::byte, 32> d{};
        // A failed read stops the loop with next_ still on that slot, so the next producer write
        // retries from there.
        if (!owner_.dma_read(at, d)) return;
        EthPostedBuffer buffer;
        std::vector<std::string> faults;
        // Even an unusable descriptor is stored and passed over, so its slot stays held like any
        // other.
        const bool usable = eth_read_posted(d, slot, ring, buffer, faults);
        for (const std::string& fault : faults)
            report(std::string(ring == kStandard ? "standard" : "jumbo") + " slot " + std::to_string(slot) + fault);
        if (usable) {
            // The chip will write the whole buffer: both ends must lie in host memory mapped for it.
            std::array<std::byte, 1> probe{};
            // The probe byte is discarded; only the two reads at the first and last byte of the
            // buffer matter.
            owner_.dma_read(buffer.address, probe);
            owner_.dma_read(buffer.address + buffer.length - 1, probe);
        }
        if (spare_posted_.empty()) {
            posted_[ring][slot] = buffer;
        } else {
            auto entry = std::move(spare_posted_.back());
            spare_posted_.pop_back();
            entry.key() = slot;
            entry.mapped() = buffer;
            // Slots that are already held get their buffer overwritten; the unused node is then
            // freed with entry.
            if (auto placed = posted_[ring].insert(std::move(entry)); !placed.inserted) placed.position->second = buffer;
        }
        // A running total that reset() does not clear.
        ++fetched_[ring];
        next_[ring] = (slot + 1) % size;
    }
}

}  // namespace devices
