// Receive filtering, MAC statistics, the IPsec engine and the management transmit-filter table of the controller.
#include "devices/eth_pcie/eth_filters.h"

#include <cstring>

#include "devices/eth_pcie/eth_controller.h"

namespace devices {
namespace {

constexpr std::uint32_t kRegRxMode = 0x468;
constexpr std::uint32_t kRxModePromiscuous = 0x100;
constexpr std::uint32_t kRxModeRejectBroadcast = 0x800;  // family code 0xc
constexpr std::uint32_t kMacSlot0 = 0x410;
constexpr std::uint32_t kMacExtraSlot0 = 0x530;
constexpr std::uint32_t kHash0 = 0x470;
constexpr std::uint32_t kRule0 = 0x480;
constexpr std::uint32_t kRuleEnable = 0x80000000;
constexpr std::uint32_t kRuleAndNext = 0x40000000;
constexpr std::uint32_t kRuleSixteenBit = 0x04000000;
constexpr std::uint32_t kRegStatsHigh = 0x3c30;
constexpr std::uint32_t kRegStatsLow = 0x3c34;
constexpr std::uint32_t kRegIpsecCommand = 0x4A00;
constexpr std::uint32_t kRegIpsecLow = 0x4A04;
constexpr std::uint32_t kRegIpsecHigh = 0x4A08;
constexpr std::uint32_t kIpsecGo = 0x8000000;
constexpr std::uint32_t kIpsecDone = 0x800000;
constexpr std::uint32_t kIpsecError = 0x100000;
constexpr std::uint32_t kFamilyCasko = 0x13;
// Statistics block offsets (the counter's high word; low word at + 4).
constexpr std::uint32_t kRxOctets = 0x100, kRxUnicast = 0x118, kRxMulticast = 0x120, kRxBroadcast = 0x128;
constexpr std::uint32_t kTxOctets = 0x300, kTxUnicast = 0x3d8, kTxMulticast = 0x3e0, kTxBroadcast = 0x3e8;
constexpr std::uint32_t kRxDiscards = 0x5a0;
// MAC statistics registers of the later chips (clear on read).
constexpr std::uint32_t kMacStatsFirst = 0x800, kMacStatsEnd = 0x8C0;
constexpr std::uint32_t kMacTxOctets = 0x800, kMacTxUnicast = 0x86C, kMacTxMulticast = 0x870, kMacTxBroadcast = 0x874;
constexpr std::uint32_t kMacRxOctets = 0x880, kMacRxUnicast = 0x88C, kMacRxMulticast = 0x890, kMacRxBroadcast = 0x894;
// Management shared memory.
constexpr std::uint32_t kMgmtSignature = 0x4000, kMgmtRevision = 0x4004, kMgmtCheck = 0x40D4, kMgmtTable = 0x40D8,
                        kMgmtActive = 0x40DC, kMgmtCounting = 0x40E0, kMgmtTableOffset = 0x200;

// Tests the six destination bytes for all 0xFF. The caller guarantees at least six bytes: accepts
// rejects frames under 14 and count rejects frames under 6.
bool broadcast(std::span<const std::uint8_t> f) {
    for (unsigned i = 0; i < 6; ++i)
        if (f[i] != 0xFF) return false;
    return true;
}

// Standard reflected CRC-32 (polynomial 0xEDB88320, all-ones start, least significant bit first)
// over the six destination bytes, without the final inversion. accepts uses only its low seven
// bits.
std::uint32_t crc_of(const std::uint8_t* address) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned i = 0; i < 6; ++i) {
        std::uint32_t byte = address[i];
        for (unsigned bit = 0; bit < 8; ++bit, byte >>= 1) {
            const std::uint32_t feedback = (crc ^ byte) & 1;
            crc >>= 1;
            if (feedback) crc ^= 0xEDB88320;
        }
    }
    return crc;
}

}  // namespace

// The family is the revision id without its low 12 bits, so 0x13001 gives family 0x13.
EthFilters::EthFilters(EthController& owner, std::uint32_t chip_rev_id) : owner_(owner), family_(chip_rev_id >> 12) {}

// The rules occupy 16 slots of 8 bytes each, control word then value word. A chain still open
// after slot 15 (its last rule has "and next" set) never drops the frame.
bool EthFilters::rule_drops(std::span<const std::uint8_t> f) const {
    // A rule compares a 32-bit word (or a masked 16-bit word: value's high half is the mask) at its offset in the
    // frame; enabled rules chained with "and next" must all match; a matching chain discards the frame.
    bool chain = true;
    for (unsigned r = 0; r < 16; ++r) {
        const std::uint32_t control = owner_.register_value(kRule0 + 8 * r);
        const std::uint32_t value = owner_.register_value(kRule0 + 8 * r + 4);
        // A disabled rule ends any open chain without dropping, and the next enabled rule starts a
        // fresh chain.
        if ((control & kRuleEnable) == 0) {
            chain = true;
            continue;
        }
        // The offset is the low byte of the control word, so a rule can look at most 255 bytes
        // into the frame.
        const unsigned at = control & 0xFF;
        bool match = false;
        if (control & kRuleSixteenBit) {
            // A field running past the frame end counts as a mismatch and so fails the whole
            // chain.
            if (at + 2 <= f.size()) {
                const std::uint32_t field = (std::uint32_t{f[at]} << 8) | f[at + 1];
                // Example: value 0xFFF00800 masks the big-endian field with 0xFFF0 and compares it
                // with 0x0800, so both 0x0800 and 0x0806 match.
                match = (field & (value >> 16)) == (value & 0xFFFF);
            }
        } else if (at + 4 <= f.size()) {
            const std::uint32_t field = (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) |
                                        (std::uint32_t{f[at + 2]} << 8) | f[at + 3];
            match = field == value;
        }
        chain = chain && match;
        if ((control & kRuleAndNext) == 0) {
            if (chain) return true;
            chain = true;
        }
    }
    return false;
}

// With enforcement off, every frame is taken and neither counter moves. Otherwise the first case
// that applies decides, in this order: short frame, promiscuous mode, broadcast, multicast (group
// bit), unicast. In this code the rule chains are consulted only for broadcast frames.
bool EthFilters::accepts(std::span<const std::uint8_t> f) {
    if (!enforce_) return true;
    bool take = false;
    const std::uint32_t mode = owner_.register_value(kRegRxMode);
    if (f.size() < 14) {
        take = false;
    } else if (mode & kRxModePromiscuous) {
        take = true;
    } else if (broadcast(f)) {
        take = !(family_ == 0xc && (mode & kRxModeRejectBroadcast)) && !rule_drops(f);
    } else if (f[0] & 1) {
        const std::uint32_t crc = crc_of(f.data());
        // Bits 5-6 of the CRC pick one of the four hash registers and bits 0-4 pick the bit within
        // it. Example: low byte 0x6B gives register 3 (offset 0x47C), bit 11.
        take = (owner_.register_value(kHash0 + 4 * ((crc >> 5) & 3)) >> (crc & 0x1F)) & 1;
    } else {
        // Split the destination the way the address slots hold it: the first two bytes in the high
        // word, the other four in the low word.
        const std::uint32_t high = (std::uint32_t{f[0]} << 8) | f[1];
        const std::uint32_t low = (std::uint32_t{f[2]} << 24) | (std::uint32_t{f[3]} << 16) |
                                  (std::uint32_t{f[4]} << 8) | f[5];
        auto slot_matches = [&](std::uint32_t base, unsigned slots) {
            for (unsigned n = 0; n < slots; ++n)
                if (owner_.register_value(base + 8 * n) == high && owner_.register_value(base + 8 * n + 4) == low)
                    return true;
            return false;
        };
        // Four primary slots. Families 1 and 2 add 12 extra slots. As a last resort, any nonzero
        // result from the chip's queue steering also takes the frame.
        take = slot_matches(kMacSlot0, 4) || ((family_ == 1 || family_ == 2) && slot_matches(kMacExtraSlot0, 12)) ||
               owner_.chip().queues().steer(f) != 0;
    }
    (take ? taken_ : filtered_) += 1;
    return take;
}

// The block's octet counter and the register counter count the frame with its FCS; the kind is by its destination.
void EthFilters::count(std::span<const std::uint8_t> f, const CounterSet& block, const CounterSet& registers) {
    // Frames too short to carry a destination address are not counted at all.
    if (f.size() < 6) return;
    // Index 0 of a CounterSet is the octet counter; 1, 2 and 3 are unicast, multicast and
    // broadcast.
    const unsigned kind = broadcast(f) ? 3 : (f[0] & 1) ? 2 : 1;
    // stats_ is indexed by block offset / 8 because each counter is 8 bytes. A 60-byte frame adds
    // 64 octets once the FCS is included.
    stats_[block[0] / 8] += f.size() + 4;
    stats_[block[kind] / 8] += 1;
    add_register(registers[0], static_cast<std::uint32_t>(f.size() + 4));
    add_register(registers[kind], 1);
    // The whole block is rewritten to host memory after every counted frame.
    publish_statistics();
}

void EthFilters::count_received(std::span<const std::uint8_t> f) {
    count(f, {kRxOctets, kRxUnicast, kRxMulticast, kRxBroadcast},
          {kMacRxOctets, kMacRxUnicast, kMacRxMulticast, kMacRxBroadcast});
}

void EthFilters::count_sent(std::span<const std::uint8_t> f) {
    count(f, {kTxOctets, kTxUnicast, kTxMulticast, kTxBroadcast},
          {kMacTxOctets, kMacTxUnicast, kMacTxMulticast, kMacTxBroadcast});
}

// Read-modify-write of a 32-bit register, so the count wraps at 2^32.
void EthFilters::add_register(std::uint32_t offset, std::uint32_t amount) {
    owner_.set_register(offset, owner_.register_value(offset) + amount);
}

bool EthFilters::read_register(std::uint32_t offset, std::uint32_t& value) {
    // Returns false, leaving the read to the caller, outside 0x800-0x8BF or for families 0-2 and
    // 7. Otherwise it returns the value and zeroes the register.
    if (offset < kMacStatsFirst || offset >= kMacStatsEnd || (family_ <= 2 || family_ == 7)) return false;
    value = owner_.register_value(offset);
    owner_.set_register(offset, 0);
    return true;
}

// A discard is counted only in the block; there is no register counterpart.
void EthFilters::count_receive_discard() {
    stats_[kRxDiscards / 8] += 1;
    publish_statistics();
}

void EthFilters::publish_statistics() {
    const std::uint64_t base = (std::uint64_t{owner_.register_value(kRegStatsHigh)} << 32) |
                               owner_.register_value(kRegStatsLow);
    // A zero block address turns publishing off.
    if (base == 0) return;
    // Each of the nine counters goes out high word first, then the low word at offset + 4.
    for (std::uint32_t at : {kRxOctets, kRxUnicast, kRxMulticast, kRxBroadcast, kTxOctets, kTxUnicast, kTxMulticast,
                             kTxBroadcast, kRxDiscards}) {
        const std::uint64_t v = stats_[at / 8];
        owner_.dma_write32(base + at, static_cast<std::uint32_t>(v >> 32));
        owner_.dma_write32(base + at + 4, static_cast<std::uint32_t>(v));
    }
}

bool EthFilters::write_register(std::uint32_t offset, std::uint32_t value) {
    // Only writes to the command register that set the go bit are consumed, and only on family
    // 0x13. True tells the caller the write was handled here.
    if (offset != kRegIpsecCommand || family_ != kFamilyCasko || (value & kIpsecGo) == 0) return false;
    ++ipsec_commands_;
    // In silent mode the command is counted but stored with go still set and no done bit, so it
    // never completes.
    if (ipsec_silent) {
        owner_.set_register(offset, value);
        return true;
    }
    const unsigned index = value & 0xFFFF;
    // Command 0 loads a 160-byte record from the address in the low/high registers, command 1
    // clears the slot, and any other command fails. The ipsec_error flag fails every command.
    const unsigned command = (value >> 24) & 7;
    bool ok = index < sa_.size() && !ipsec_error;
    if (ok && command == 0) {
        const std::uint64_t address = (std::uint64_t{owner_.register_value(kRegIpsecHigh)} << 32) |
                                      owner_.register_value(kRegIpsecLow);
        std::array<std::uint8_t, 160> record{};
        ok = owner_.dma_read(address, std::as_writable_bytes(std::span(record)));
        // A failed DMA read leaves the slot's previous contents in place.
        if (ok) sa_[index] = record;
    } else if (ok && command == 1) {
        sa_[index].reset();
    } else {
        ok = false;
    }
    // Go is cleared, done is set, error is set on failure, and every other written bit is kept.
    // Example: 0x08000003 (load into slot 3) reads back 0x00800003 on success.
    owner_.set_register(offset, (value & ~kIpsecGo) | kIpsecDone | (ok ? 0 : kIpsecError));
    return true;
}

const std::optional<std::array<std::uint8_t, 160>>& EthFilters::security_association(unsigned index) const {
    // The static empty optional lets an out-of-range index still return a reference.
    static const std::optional<std::array<std::uint8_t, 160>> none;
    return index < sa_.size() ? sa_[index] : none;
}

// Writes the header words, then 16 rule pairs at 0x4200, 16 filter words at +0x80 and 16 counters
// at +0xC0. Rules or filters beyond 16 are ignored, and unused entries are written as zero.
void EthFilters::publish_tx_filter(const std::vector<EthTxFilterRule>& rules, const std::vector<std::uint32_t>& filters,
                                   std::uint32_t counting_mask, std::uint32_t revision) {
    owner_.set_management_word(kMgmtSignature, 0x41504521);
    owner_.set_management_word(kMgmtRevision, revision);
    owner_.set_management_word(kMgmtCheck, 0x10u << 16);
    owner_.set_management_word(kMgmtTable, kMgmtTableOffset);
    owner_.set_management_word(kMgmtActive, 1);
    owner_.set_management_word(kMgmtCounting, counting_mask);
    const std::uint32_t table = 0x4000 + kMgmtTableOffset;
    for (unsigned r = 0; r < 16; ++r) {
        std::uint32_t w0 = 0, w1 = 0;
        if (r < rules.size()) {
            const EthTxFilterRule& rule = rules[r];
            // The offset goes in the low bits. Byte 1 is the enable bit plus the layer shifted
            // left by 5, truncated to 8 bits. The comparison goes from bit 16 up, and a
            // sixteen-bit rule sets bit 26, the same bit as kRuleSixteenBit.
            w0 = rule.offset | (std::uint32_t{static_cast<std::uint8_t>(1 | (rule.layer << 5))} << 8) |
                 (std::uint32_t{rule.comparison} << 16) | (std::uint32_t{rule.sixteen_bit ? 4u : 0u} << 24);
            // A sixteen-bit rule swaps the value's halves, putting the mask in the high half.
            // Example: 0xFFF00800 becomes 0x0800FFF0.
            w1 = rule.sixteen_bit ? (((rule.value >> 16) & 0xFFFF) | ((rule.value & 0xFFFF) << 16)) : rule.value;
        }
        owner_.set_management_word(table + 8 * r, w0);
        owner_.set_management_word(table + 8 * r + 4, w1);
    }
    for (unsigned i = 0; i < 16; ++i) {
        owner_.set_management_word(table + 0x80 + 4 * i, i < filters.size() ? filters[i] : 0);
        // Every publish resets all 16 filter counters to zero.
        owner_.set_management_word(table + 0xC0 + 4 * i, 0);
    }
}

std::uint32_t EthFilters::tx_filter_counter(unsigned filter) const {
    // Reads a counter back from the same table; a filter index of 16 or more reads as 0.
    return filter < 16 ? owner_.management_word(0x4000 + kMgmtTableOffset + 0xC0 + 4 * filter) : 0;
}

}  // namespace devices
