// Wake logic of the controller: pattern-match memory, magic packet, link change, the saved wake packet and PME,
// and the management firmware answering ARP and neighbour solicitations and sending keep-alive frames.
#include "devices/eth_pcie/eth_wake.h"

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "sarv_ids.h"

namespace devices {

namespace {
constexpr std::uint32_t kRegMacMode = 0x400;
constexpr std::uint32_t kRegMacStatus = 0x404;
constexpr std::uint32_t kRegPatternConfig = 0x434;
constexpr std::uint32_t kRegRxMode = 0x468;
constexpr std::uint32_t kMacModeMagic = 0x40000;
constexpr std::uint32_t kMacModePattern = 0x80000;
constexpr std::uint32_t kWakeOnLink = 0x18;
constexpr std::uint32_t kRxModeLowPower = 0x102;
constexpr std::uint32_t kNicWakePacket = 0xd6c;
constexpr std::uint32_t kNicPatternIndex = 0xd80;
constexpr std::uint32_t kNicOffloadPresence = 0xd84;
constexpr std::uint32_t kNicOffloadStation = 0xd88;
constexpr std::uint32_t kNicOffloadArp = 0xd8c;
constexpr std::uint32_t kNicProxyB = 0xd70;
constexpr std::uint32_t kNicNsTargets = 0xdb4;
constexpr std::uint32_t kNicKeepAlive = 0x9008;
constexpr std::uint32_t kMsp0 = 0x4d535030;
constexpr std::uint32_t kPmcsr = kCapPowerManagement + 4;
constexpr std::uint32_t kPmeEnable = 0x100;
constexpr std::uint32_t kPmeStatus = 0x8000;
constexpr std::uint32_t kMaxSavedLength = 0xfff;
}  // namespace

EthWake::EthWake(EthController& owner) : owner_(owner) {}

// Low power is an exact comparison with the receive-mode value the power-down sequence leaves, so
// any other bits set in that register count as awake.
bool EthWake::low_power() const { return owner_.register_value(kRegRxMode) == kRxModeLowPower; }
bool EthWake::magic_armed() const { return (owner_.register_value(kRegMacMode) & kMacModeMagic) != 0; }
// Both the MAC-mode pattern bit and this exact pattern-configuration value are needed; while this
// is false, frame_from_wire falls back to the management firmware's patterns.
bool EthWake::pattern_armed() const {
    return (owner_.register_value(kRegMacMode) & kMacModePattern) != 0 &&
           owner_.register_value(kRegPatternConfig) == 0xc0;
}
// Both bits of the mask must be set; either bit alone does not arm link wake.
bool EthWake::link_armed() const { return (owner_.register_value(kRegMacStatus) & kWakeOnLink) == kWakeOnLink; }

bool EthWake::pme_asserted() const {
    // PME counts as asserted only when the status bit set by wake() and the enable bit in the same
    // register are both set.
    const std::uint32_t pmcsr = owner_.config_dword(kPmcsr);
    return (pmcsr & kPmeStatus) != 0 && (pmcsr & kPmeEnable) != 0;
}

void EthWake::core_reset() {
    // Clearing woken_ lets the next low-power period wake again, and zeroed deadlines make
    // on_clock schedule each keep-alive afresh instead of firing at once on a stale time.
    woken_ = false;
    next_keep_alive_ns_[0] = next_keep_alive_ns_[1] = 0;
}

std::uint32_t EthWake::pattern_base() const {
    const std::uint32_t family = owner_.board().family();
    if (family == sarv_ids::kFamilyVelka || family == sarv_ids::kFamilyPirel || family == sarv_ids::kFamilyDunmo) {
        return 0x20000;
    }
    if (family == 3 || family == 4 || family == 6 || family == 8 || family == 9) return 0x4000;
    if ((family >= 0xa && family <= 0xc) || sarv_ids::is_newer_family(family)) return 0x8000;
    // A zero base disables the pattern-match memory for this family; match_pattern returns -1 at
    // once.
    return 0;
}

std::uint32_t EthWake::mgmt_pattern_base() const {
    const std::uint32_t family = owner_.board().family();
    if (family == sarv_ids::kFamilyVelka || family == sarv_ids::kFamilyPirel || family == sarv_ids::kFamilyDunmo) {
        return 0x24000;
    }
    if ((family >= 0xa && family <= 0xc) || sarv_ids::is_newer_family(family)) return 0x6000;
    return 0x4000;
}

int EthWake::match_mgmt_pattern(std::span<const std::uint8_t> frame) const {
    const std::uint32_t base = mgmt_pattern_base();
    auto byte_at = [this](std::uint32_t address, std::uint32_t k) {
        // The memory holds bytes in little-endian words: byte k is in the word at k rounded down
        // to 4, shifted by 8 times k mod 4, so k = 6 is bits 23-16 of the word at +4.
        return static_cast<std::uint8_t>(owner_.nic_memory(address + (k & ~3u)) >> (8 * (k & 3)));
    };
    // Unlike match_mgmt_patterns, this reads no wake mailbox. Bit entry of bitmap byte k selects
    // byte k, and image n sits at base + 0x80 (n + 1), so entry 2 compares against base + 0x180.
    for (int entry = 0; entry < 8; ++entry) {
        bool selected = false;
        bool same = true;
        const std::uint32_t image = base + 0x80 * static_cast<std::uint32_t>(entry + 1);
        for (std::uint32_t k = 0; k < 128 && same; ++k) {
            if ((byte_at(base, k) & (1u << entry)) == 0) continue;
            selected = true;
            same = k < frame.size() && frame[k] == byte_at(image, k);
        }
        // An entry with no selected bytes never matches, and a selected byte past the end of the
        // frame fails the entry, so a short frame cannot match a longer pattern.
        if (selected && same) return entry;
    }
    return -1;
}

// Each entry walks its records pair by pair: compared bytes must match, and its end bit ends the pattern.
int EthWake::match_pattern(std::span<const std::uint8_t> frame) const {
    const std::uint32_t base = pattern_base();
    if (base == 0) return -1;
    for (int entry = 0; entry < 9; ++entry) {
        // The nine entries form three groups of three slots. Each pair record is 8 bytes at base +
        // 8 (3 pair + group), so entry 4 (group 1, slot 1) reads pair 0 at base + 8 and pair 1 at
        // base + 32.
        const std::uint32_t group = static_cast<std::uint32_t>(entry) / 3;
        const std::uint32_t slot = static_cast<std::uint32_t>(entry) % 3;
        bool matched = false;
        for (std::uint32_t pair = 0; pair < 64; ++pair) {
            const std::uint32_t address = base + 8 * (3 * pair + group);
            const std::uint32_t word0 = owner_.nic_memory(address);
            const std::uint32_t word1 = owner_.nic_memory(address + 4);
            // For entry 4 the compare bits are word0 bits 27-26, its data is the high half of
            // word1, and its end bit is word0 bit 17.
            const std::uint32_t compare = (word0 >> (28 - 2 * slot)) & 3;  // bit 1: byte 2P, bit 0: byte 2P+1
            const std::uint32_t data = slot == 0 ? (word0 & 0xffff) : slot == 1 ? (word1 >> 16) : (word1 & 0xffff);
            bool pair_ok = true;
            for (std::uint32_t i = 0; i < 2; ++i) {
                // A pair with no compare bits always passes, so a pattern may skip frame bytes
                // until its end bit.
                if ((compare & (2u >> i)) == 0) continue;
                const std::size_t at = 2 * pair + i;
                const std::uint8_t want = static_cast<std::uint8_t>(i == 0 ? data >> 8 : data);
                if (at >= frame.size() || frame[at] != want) pair_ok = false;
            }
            // The first failing pair rejects the entry. If no end bit appears in 64 pairs (128
            // frame bytes), the entry does not match either.
            if (!pair_ok) break;
            if ((word0 & (1u << (18 - slot))) != 0) {
                matched = true;
                break;
            }
        }
        if (matched) return entry;
    }
    return -1;
}

bool EthWake::is_magic_packet(std::span<const std::uint8_t> frame) const {
    const auto& mac = owner_.board().mac_address;
    // The sync run and the 16 copies of the board's MAC address take 102 bytes, and they may start
    // at any offset. The station address handed to the firmware is not used here.
    for (std::size_t start = 0; start + 102 <= frame.size(); ++start) {
        bool sync = true;
        for (std::size_t i = 0; i < 6 && sync; ++i) sync = frame[start + i] == 0xff;
        if (!sync) continue;
        bool repeats = true;
        for (std::size_t r = 0; r < 16 && repeats; ++r) {
            for (std::size_t i = 0; i < 6 && repeats; ++i) repeats = frame[start + 6 + 6 * r + i] == mac[i];
        }
        if (repeats) return true;
    }
    return false;
}

void EthWake::save_packet(std::span<const std::uint8_t> frame, int pattern) {
    // Capping the length at 0xfff - 4 keeps length plus the 4-byte check sequence within the
    // descriptor's 12-bit field.
    const std::size_t length = std::min<std::size_t>(frame.size(), kMaxSavedLength - 4);
    std::uint32_t block = kWakePacketBlocks;
    for (std::size_t offset = 0; offset < length;) {
        // Each 128-byte block holds only 30 words. A 130-byte frame fills 30 words at 0xa000 and 3
        // words at 0xa080, and the last two bytes of the final word are zero. Its descriptor is
        // (0xa000 << 12) | 134.
        for (std::uint32_t w = 0; w < 30 && offset < length; ++w, offset += 4) {
            std::uint32_t word = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                const std::uint8_t byte = offset + i < length ? frame[offset + i] : 0;
                word |= static_cast<std::uint32_t>(byte) << (24 - 8 * i);
            }
            owner_.set_nic_memory(block + 4 * w, word);
        }
        block += 128;
    }
    owner_.set_nic_memory(kNicWakePacket, (kWakePacketBlocks << 12) | static_cast<std::uint32_t>(length + 4));
    // Writing the pattern index here replaces the value the ARP and neighbour offloads check, so
    // after a pattern wake they stop answering.
    owner_.set_nic_memory(kNicPatternIndex, static_cast<std::uint32_t>(pattern));
}

void EthWake::wake(EthWakeEvent event) {
    woken_ = true;
    // The descriptor is read back from NIC memory, so callers must write 0xd6c (save_packet or a
    // no-packet code) before calling wake.
    event.descriptor = owner_.nic_memory(kNicWakePacket);
    last_ = event;
    // The status bit is ORed into the existing register value, so the enable bit and other fields
    // are kept.
    owner_.set_config_dword(kPmcsr, owner_.config_dword(kPmcsr) | kPmeStatus);
    // The callback runs after woken_, last_ and PME status are set, so it sees the finished wake.
    if (on_wake) on_wake(event);
}

std::array<std::uint8_t, 6> EthWake::station() const {
    const std::uint32_t high = owner_.nic_memory(kNicOffloadPresence);
    const std::uint32_t low = owner_.nic_memory(kNicOffloadStation);
    // The first two address bytes are the low half of the presence word; its upper half is the
    // offload presence bitmap.
    return {static_cast<std::uint8_t>(high >> 8), static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low >> 24),
            static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low)};
}

// A neighbour solicitation (IPv6 next header 58, ICMPv6 type 135) for a target address handed over is answered
// with a solicited advertisement carrying the station address.
bool EthWake::answer_neighbour_solicitation(std::span<const std::uint8_t> frame) {
    // Offsets assume no IPv6 extension headers: next header is at 14 + 6, the ICMPv6 type at 14 +
    // 40, and the target address at 62 after the 8-byte ICMPv6 header.
    if (frame.size() < 14 + 40 + 24 || frame[12] != 0x86 || frame[13] != 0xdd || frame[20] != 58 ||
        frame[54] != 135) {
        return false;
    }
    if (owner_.nic_memory(kNicPatternIndex) != kMsp0) return false;
    const std::uint32_t presence = owner_.nic_memory(kNicOffloadPresence) >> 16;
    const std::span<const std::uint8_t> target = frame.subspan(62, 16);
    for (std::uint32_t k = 0; k < 4; ++k) {
        // Presence bits 6-9 enable the four 16-byte target slots at 0xdb4 + 16 k. Their words hold
        // bytes big-endian, first byte in bits 31-24.
        if ((presence & (1u << (6 + k))) == 0) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < 16 && same; ++i) {
            const std::uint32_t word = owner_.nic_memory(kNicNsTargets + 16 * k + (i & ~3u));
            same = static_cast<std::uint8_t>(word >> (24 - 8 * (i & 3))) == target[i];
        }
        if (!same) continue;
        const auto mac = station();
        std::vector<std::uint8_t> reply(14 + 40 + 32, 0);
        for (std::size_t b = 0; b < 6; ++b) {
            reply[b] = frame[6 + b];
            reply[6 + b] = mac[b];
        }
        reply[12] = 0x86, reply[13] = 0xdd, reply[14] = 0x60;
        // Payload length is 32 (24 bytes of advertisement plus the 8-byte option), and the hop
        // limit is 255.
        reply[18] = 0, reply[19] = 32, reply[20] = 58, reply[21] = 255;
        for (std::size_t b = 0; b < 16; ++b) {
            reply[22 + b] = target[b];      // from the target address
            reply[38 + b] = frame[22 + b];  // to the solicitor
            reply[62 + b] = target[b];
        }
        reply[54] = 136;
        reply[58] = 0x60;  // solicited, override
        reply[78] = 2, reply[79] = 1;  // target link-layer address option
        for (std::size_t b = 0; b < 6; ++b) reply[80 + b] = mac[b];
        // The ICMPv6 checksum over the pseudo-header (addresses, length 32, next header 58) and the message.
        std::uint32_t sum = 32 + 58;
        for (std::size_t at = 22; at < 54; at += 2) sum += (std::uint32_t{reply[at]} << 8) | reply[at + 1];
        // The checksum field at 56-57 is still zero from the vector's construction while it is
        // summed, as the checksum requires. The fold below adds carries back until the sum fits in
        // 16 bits.
        for (std::size_t at = 54; at < 86; at += 2) sum += (std::uint32_t{reply[at]} << 8) | reply[at + 1];
        while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
        const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
        reply[56] = static_cast<std::uint8_t>(checksum >> 8), reply[57] = static_cast<std::uint8_t>(checksum);
        owner_.chip().datapath().to_wire(reply);
        ++advertisements_;
        return true;
    }
    return false;
}

bool EthWake::answer_arp(std::span<const std::uint8_t> frame) {
    // An ARP request (EtherType 0x0806, operation 1) for an IPv4 address the driver handed over.
    if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x06 || frame[20] != 0 || frame[21] != 1) return false;
    // The driver's hand-over value must be in the pattern-index word before either offload
    // answers.
    if (owner_.nic_memory(kNicPatternIndex) != kMsp0) return false;
    // Presence bits 0 and 1 enable the two IPv4 addresses at 0xd8c and 0xd90, which are compared
    // as big-endian integers.
    const std::uint32_t presence = owner_.nic_memory(kNicOffloadPresence) >> 16;
    const std::uint32_t target = (std::uint32_t{frame[38]} << 24) | (std::uint32_t{frame[39]} << 16) |
                                 (std::uint32_t{frame[40]} << 8) | frame[41];
    for (std::uint32_t i = 0; i < 2; ++i) {
        if ((presence & (1u << i)) == 0 || owner_.nic_memory(kNicOffloadArp + 4 * i) != target) continue;
        const auto mac = station();
        std::vector<std::uint8_t> reply(42, 0);
        for (int b = 0; b < 6; ++b) {
            reply[static_cast<std::size_t>(b)] = frame[6 + static_cast<std::size_t>(b)];
            reply[6 + static_cast<std::size_t>(b)] = mac[static_cast<std::size_t>(b)];
            reply[22 + static_cast<std::size_t>(b)] = mac[static_cast<std::size_t>(b)];
            // The reply goes to the requester's hardware address from its sender field. The
            // station address is both the Ethernet source and the ARP sender.
            reply[32 + static_cast<std::size_t>(b)] = frame[22 + static_cast<std::size_t>(b)];
        }
        reply[12] = 0x08, reply[13] = 0x06, reply[14] = 0x00, reply[15] = 0x01, reply[16] = 0x08, reply[17] = 0x00;
        reply[18] = 6, reply[19] = 4, reply[20] = 0, reply[21] = 2;
        for (int b = 0; b < 4; ++b) {
            reply[28 + static_cast<std::size_t>(b)] = frame[38 + static_cast<std::size_t>(b)];
            // The sender and target protocol addresses swap: we claim the requested address and
            // answer the requester's.
            reply[38 + static_cast<std::size_t>(b)] = frame[28 + static_cast<std::size_t>(b)];
        }
        owner_.chip().datapath().to_wire(reply);
        ++arp_replies_;
        return true;
    }
    return false;
}

bool EthWake::frame_from_wire(std::span<const std::uint8_t> frame) {
    if (!low_power()) return false;
    // The offloads are served before the woken_ check, so ARP and neighbour answers continue while
    // the host is waking.
    if (answer_arp(frame) || answer_neighbour_solicitation(frame)) return true;
    if (woken_) return true;  // the host is waking: nothing more is matched until it takes the chip back
    if (pattern_armed()) {
        const int entry = match_pattern(frame);
        if (entry >= 0) {
            save_packet(frame, entry);
            wake(EthWakeEvent{EthWakeReason::pattern, entry, 0});
            return true;
        }
    }
    // Management patterns are tried only when the driver's own pattern memory is not armed, and
    // magic packets only when no pattern matched.
    if (!pattern_armed()) {
        // Patterns the management firmware took (the management processor's, or the ASF firmware on the chip's own
        // processor where there is none): it wakes the host itself. An empty bitmap matches nothing.
        const int entry = match_mgmt_pattern(frame);
        if (entry >= 0) {
            save_packet(frame, entry);
            wake(EthWakeEvent{EthWakeReason::pattern, entry, 0});
            return true;
        }
    }
    if (magic_armed() && is_magic_packet(frame)) {
        // A magic wake keeps no packet; the descriptor word gets the magic code and the pattern
        // index is left as it was.
        owner_.set_nic_memory(kNicWakePacket, kNoPacketMagic);
        wake(EthWakeEvent{EthWakeReason::magic_packet, -1, 0});
    }
    // While low power holds, every frame is consumed, whether or not it matched.
    return true;  // a sleeping controller passes nothing to the host
}

void EthWake::link_changed() {
    // woken_ limits this to one link wake per low-power period, until core_reset.
    if (!low_power() || woken_ || !link_armed()) return;
    owner_.set_nic_memory(kNicWakePacket, kNoPacketLink);
    wake(EthWakeEvent{EthWakeReason::link_change, -1, 0});
}

void EthWake::on_clock(std::uint64_t now_ns) {
    if (!low_power()) return;
    const std::uint32_t handed = owner_.nic_memory(kNicProxyB);
    for (std::uint32_t n = 0; n < 2; ++n) {
        // Bits 26 and 27 of this word enable keep-alive slots 0 and 1 at 0x9008 and 0x9088. Each
        // slot holds an interval in milliseconds, a length from 1 to 80, then big-endian data
        // words.
        if ((handed & (1u << (26 + n))) == 0) continue;
        const std::uint32_t slot = kNicKeepAlive + 128 * n;
        const std::uint32_t interval_ms = owner_.nic_memory(slot);
        const std::uint32_t length = owner_.nic_memory(slot + 4);
        if (interval_ms == 0 || length == 0 || length > 80) continue;
        // The first call only schedules: with a 1000 ms interval seen at 5 s, the first frame goes
        // at 6 s.
        if (next_keep_alive_ns_[n] == 0) next_keep_alive_ns_[n] = now_ns + std::uint64_t{interval_ms} * 1'000'000;
        if (now_ns < next_keep_alive_ns_[n]) continue;
        // The next deadline counts from this call's time, not the missed deadline, so a late clock
        // delays later frames instead of sending a burst.
        next_keep_alive_ns_[n] = now_ns + std::uint64_t{interval_ms} * 1'000'000;
        std::vector<std::uint8_t> frame(length);
        for (std::uint32_t i = 0; i < length; ++i) {
            frame[i] = static_cast<std::uint8_t>(owner_.nic_memory(slot + 8 + (i & ~3u)) >> (24 - 8 * (i & 3)));
        }
        owner_.chip().datapath().to_wire(frame);
        ++keep_alives_;
    }
}

}  // namespace devices
