// The controller's data path: send descriptors to frames on the wire, frames from the wire to return descriptors.
#include "devices/eth_pcie/eth_datapath.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "devices/eth_pcie/eth_controller.h"
#include "sarv_ids.h"
#include "host/machine.h"

namespace devices {
namespace {

// Without multiple send rings each host send mailbox is 8 bytes apart from 0x304; with them every
// 4-byte step from 0x300 to 0x380 is a mailbox.
constexpr std::uint32_t kSendMailboxFirst = 0x2fc;   // multi-ring odd rings start at 0x2fc + 4
constexpr std::uint32_t kSendMailboxLast = 0x380;
constexpr std::uint32_t kSendMailbox = 0x304;
constexpr std::uint32_t kNicSendMailbox = 0x384;
constexpr std::uint32_t kReturnConsumerMailbox = 0x284;
constexpr std::uint32_t kSendMailbox0c = 0x5904;
constexpr std::uint32_t kNicSendMailbox0c = 0x5984;
constexpr std::uint32_t kReturnConsumerMailbox0c = 0x5884;
constexpr std::uint32_t kRegSendInitiatorMode = 0x1800;
constexpr std::uint32_t kSendInitiatorMultiRing = 0x20;
constexpr std::uint32_t kSendInitiatorEnable = 0x2;
constexpr std::uint32_t kNicSendRcbs = 0x100;
constexpr std::uint32_t kNicReturnRcbs = 0x200;
constexpr std::uint32_t kSendRingEntries = 512;
constexpr std::uint32_t kRegMacMode = 0x400;
// This bit of the MAC mode register is read at each emitted frame, so it can be changed between
// frames.
constexpr std::uint32_t kMacModeInternalLoopback = 0x10;  // transmitted frames go back into receive, not the wire
constexpr std::uint32_t kStatusReturnProducer = 0x10;
constexpr std::uint32_t kStatusSendConsumer = 0x12;
// Where each of the four return rings' producer index sits in a status block of the newer layout,
// indexed by return ring.
constexpr std::uint32_t kNewerReturnProducer[4] = {0x10, 0x08, 0x0e, 0x0c};

// Send descriptor flags.
constexpr std::uint16_t kTxL4Checksum = 0x0001;
constexpr std::uint16_t kTxIpChecksum = 0x0002;
constexpr std::uint16_t kTxLast = 0x0004;
constexpr std::uint16_t kTxVlan = 0x0040;
constexpr std::uint16_t kTxLargeSend = 0x0300;

// Return descriptor flags.
constexpr std::uint16_t kRxRssValid = 0x0008;
constexpr std::uint16_t kRxVlan = 0x0040;
constexpr std::uint16_t kRxIpsec = 0x0200;
constexpr std::uint16_t kRxIpsecProcessed = 0x0400;
constexpr std::uint16_t kRxIpChecksum = 0x1000;
constexpr std::uint16_t kRxL4Checksum = 0x2000;
constexpr std::uint16_t kRxTcp = 0x4000;
constexpr std::uint16_t kRxIpv6 = 0x8000;

// All header fields on the wire are big-endian, while descriptors written to the host below are
// little-endian.
std::uint16_t be16(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}
void put_be16(std::span<std::uint8_t> f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::span<std::uint8_t> f, std::size_t at, std::uint32_t v) {
    put_be16(f, at, v >> 16);
    put_be16(f, at + 2, v);
}
void put_le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// The ones' complement sum of big-endian 16-bit words (a last odd byte is the high byte of a word). Summed as the
// host's own 64-bit words (each carry out added back in) and swapped once at the end: that sum depends neither on
// the byte order nor on the width.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        wide += word;
        // End-around carry: after a wrap the new sum is smaller than the word just added, so the
        // lost 2^64 comes back as 1.
        wide += wide < word;
    }
    wide = (wide & 0xffffffffu) + (wide >> 32);  // below 2^33: the narrower words below cannot overflow it
    for (; i + 4 <= n; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, p + i, 4);
        wide += word;
    }
    for (; i + 2 <= n; i += 2) {
        std::uint16_t word;
        std::memcpy(&word, p + i, 2);
        wide += word;
    }
    // A lone last byte becomes the high byte of a word. For example, bytes 12 34 56 on a
    // little-endian host sum 0x3412 + 0x0056 = 0x3468, which the swap below turns into 0x1234 +
    // 0x5600 = 0x6834.
    if (i < n) {
        const std::uint8_t last[2] = {p[i], 0};
        std::uint16_t word;
        std::memcpy(&word, last, 2);
        wide += word;
    }
    while (wide >> 16) wide = (wide & 0xffff) + (wide >> 16);
    auto folded = static_cast<std::uint16_t>(wide);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
    // The caller's running sum (a pseudo-header sum, for instance) is added unfolded; fold()
    // brings the total back to 16 bits.
    return sum + folded;
}
// Adds the carries back until 16 bits remain; for example 0x1fffe becomes 0xfffe + 1 = 0xffff.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// A kept buffer lent out for one use and put back after; a nested use (a peer that sends back at once) finds the
// place empty and makes its own.
struct BufferLoan {
    // The member order matters: home is bound before buffer takes home's contents.
    explicit BufferLoan(std::vector<std::uint8_t>& home) : home(home), buffer(std::move(home)) {}
    // With nested loans the inner one is destroyed first and the outer one then overwrites home,
    // so only the outer buffer is kept.
    ~BufferLoan() { home = std::move(buffer); }
    BufferLoan(const BufferLoan&) = delete;
    BufferLoan& operator=(const BufferLoan&) = delete;
    std::vector<std::uint8_t>& home;
    std::vector<std::uint8_t> buffer;
};

// Where the network header starts: 22 after an LLC/SNAP header, else 14.
std::size_t l2_length(std::span<const std::uint8_t> f) {
    // A type/length field below 0x600 is a length, and AA AA 03 opens an LLC/SNAP header. parse
    // then reads the EtherType at l2 - 2, which is bytes 12-13 for 14 and bytes 20-21 for 22.
    if (f.size() >= 22 && be16(f, 12) < 0x600 && f[14] == 0xAA && f[15] == 0xAA && f[16] == 0x03) return 22;
    return 14;
}

// The layout of a frame's IP and transport headers, as far as the frame holds them.
struct Headers {
    std::size_t l2 = 14, l3 = 0, l4 = 0;  // l3: IP header length; l4: transport header length (TCP)
    bool ipv4 = false, ipv6 = false;
    std::uint8_t protocol = 0;
    std::size_t l4_bytes = 0;             // transport header and payload
};

// Returns nothing unless the frame holds a whole IPv4 datagram or IPv6 packet. Bytes after the
// datagram, such as padding, are left out of l4_bytes.
std::optional<Headers> parse(std::span<const std::uint8_t> f) {
    Headers h;
    h.l2 = l2_length(f);
    // Enough for a minimal IPv4 header. IPv6 checks its own 40 bytes below.
    if (f.size() < h.l2 + 20) return std::nullopt;
    const std::uint16_t type = be16(f, h.l2 - 2);
    if (type == 0x0800 && (f[h.l2] >> 4) == 4) {
        h.ipv4 = true;
        // The header length is counted in 32-bit words: version/IHL byte 0x45 gives 20 bytes.
        h.l3 = (f[h.l2] & 0xf) * 4u;
        h.protocol = f[h.l2 + 9];
        const std::size_t total = be16(f, h.l2 + 2);
        if (h.l3 < 20 || total < h.l3 || h.l2 + total > f.size()) return std::nullopt;
        h.l4_bytes = total - h.l3;
    } else if (type == 0x86DD && f.size() >= h.l2 + 40 && (f[h.l2] >> 4) == 6) {
        h.ipv6 = true;
        h.l3 = 40;
        h.protocol = f[h.l2 + 6];
        // IPv6 extension headers are not walked: protocol is the fixed header's next-header byte,
        // and l4_bytes is the whole payload length.
        h.l4_bytes = be16(f, h.l2 + 4);
        if (h.l2 + 40 + h.l4_bytes > f.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The TCP data offset nibble times 4: byte 0x50 gives 20. For other protocols l4 stays 0,
    // which large send rejects.
    if (h.protocol == 6 && h.l4_bytes >= 20) h.l4 = (f[h.l2 + h.l3 + 12] >> 4) * 4u;
    return h;
}

std::uint32_t pseudo_sum(std::span<const std::uint8_t> f, const Headers& h) {
    const std::uint8_t* ip = f.data() + h.l2;
    // IPv4 sums its 8 address bytes at offset 12, IPv6 its 32 at offset 8. Protocol and length are
    // added as plain numbers, and fold() takes the carries later.
    std::uint32_t sum = h.ipv4 ? sum16(ip + 12, 8) : sum16(ip + 8, 32);
    return sum + h.protocol + static_cast<std::uint32_t>(h.l4_bytes);
}

void fill_ip_checksum(std::span<std::uint8_t> f, const Headers& h) {
    if (!h.ipv4) return;
    // The field is zeroed first so the old value does not enter the sum.
    put_be16(f, h.l2 + 10, 0);
    put_be16(f, h.l2 + 10, static_cast<std::uint16_t>(~fold(sum16(f.data() + h.l2, h.l3))));
}

void fill_l4_checksum(std::span<std::uint8_t> f, const Headers& h) {
    std::size_t field;
    if (h.protocol == 6 && h.l4_bytes >= 20) {
        // The TCP checksum is at byte 16 of its header and the UDP checksum at byte 6. A transport
        // too short to hold that header is left untouched.
        field = 16;
    } else if (h.protocol == 17 && h.l4_bytes >= 8) {
        field = 6;
    } else {
        return;
    }
    const std::size_t at = h.l2 + h.l3;
    put_be16(f, at + field, 0);
    std::uint16_t sum = static_cast<std::uint16_t>(~fold(sum16(f.data() + at, h.l4_bytes, pseudo_sum(f, h))));
    // A UDP checksum of zero means none was sent, so a computed zero goes out as 0xffff.
    if (h.protocol == 17 && sum == 0) sum = 0xffff;
    put_be16(f, at + field, sum);
}

bool family_in_group(std::uint32_t family, std::initializer_list<std::uint32_t> set) {
    for (std::uint32_t f : set) {
        if (f == family) return true;
    }
    return false;
}

}  // namespace

// The family is the chip revision ID shifted right by 12; an ID of 0xc000, for example, gives
// family 0xc.
EthDataPath::EthDataPath(EthController& owner, std::uint32_t chip_rev_id)
    : owner_(owner), family_(chip_rev_id >> 12) {}

void EthDataPath::reset() {
    // Sixteen send rings and four return rings. Indices go back to zero so the next producer write
    // is read from the start of the ring.
    for (unsigned t = 0; t < 16; ++t) consumer_[t] = producer_[t] = 0;
    for (unsigned r = 0; r < 4; ++r) return_producer_[r] = return_consumer_[r] = 0;
}

void EthDataPath::report(const std::string& message) const {
    // With no current machine the message is dropped.
    if (host::Machine* machine = host::Machine::current_or_null()) machine->violation(owner_.name(), message);
}

// References are captured, so each path must outlive the other's connection. Whatever one emits is
// passed straight to the other's receive with the default metadata.
void EthDataPath::connect_pair(EthDataPath& a, EthDataPath& b) {
    a.connect([&b](std::span<const std::uint8_t> f) { b.receive(f); });
    b.connect([&a](std::span<const std::uint8_t> f) { a.receive(f); });
}

bool EthDataPath::multiple_send_rings() const {
    return (owner_.register_value(kRegSendInitiatorMode) & kSendInitiatorMultiRing) != 0;
}

bool EthDataPath::watches(std::uint32_t offset) const {
    // Family 0xc keeps all three mailbox groups 8 bytes apart: 16 host send producers, 16 NIC send
    // producers and 4 return consumers.
    if (family_ == 0xc) {
        return (offset >= kSendMailbox0c && offset < kSendMailbox0c + 8 * 16 && (offset - kSendMailbox0c) % 8 == 0) ||
               (offset >= kNicSendMailbox0c && offset < kNicSendMailbox0c + 8 * 16 &&
                (offset - kNicSendMailbox0c) % 8 == 0) ||
               (offset >= kReturnConsumerMailbox0c && offset < kReturnConsumerMailbox0c + 8 * 4 &&
                (offset - kReturnConsumerMailbox0c) % 8 == 0);
    }
    // Other families accept every 4-byte host send mailbox in 0x300-0x380. register_written sorts
    // out which of them belong to a ring.
    return (offset > kSendMailboxFirst && offset <= kSendMailboxLast && offset % 4 == 0) ||
           (offset >= kNicSendMailbox && offset < kNicSendMailbox + 8 * 16 && (offset - kNicSendMailbox) % 8 == 0) ||
           (offset >= kReturnConsumerMailbox && offset < kReturnConsumerMailbox + 8 * 4 &&
            (offset - kReturnConsumerMailbox) % 8 == 0);
}

// Handles exactly the three mailbox groups that watches() accepts: return consumers, NIC send
// producers and host send producers.
void EthDataPath::register_written(std::uint32_t offset, std::uint32_t value) {
    const bool c = family_ == 0xc;
    const std::uint32_t return_base = c ? kReturnConsumerMailbox0c : kReturnConsumerMailbox;
    // Return consumer writes only move the consumer that receive() compares against to decide
    // whether a return ring is full.
    if (offset >= return_base && offset < return_base + 8 * 4) {
        const unsigned r = (offset - return_base) / 8;
        return_consumer_[r] = value;
        if (on_return_consumer) on_return_consumer(r, value);
        return;
    }
    unsigned ring;
    const std::uint32_t nic_base = c ? kNicSendMailbox0c : kNicSendMailbox;
    const std::uint32_t host_base = c ? kSendMailbox0c : kSendMailbox;
    if (offset >= nic_base) {
        ring = (offset - nic_base) / 8;
    } else if (!c && multiple_send_rings()) {
        // Unsigned subtraction makes 0x300 - 0x304 wrap, so 0x300 takes the second branch. 0x304
        // maps to ring 0, 0x300 to 1, 0x30c to 2 and 0x308 to 3; 0x380 works out to 33 and is
        // dropped below.
        ring = (offset - kSendMailbox) % 8 == 0 ? (offset - kSendMailbox) / 4 : (offset - kSendMailboxFirst) / 4;
    } else if ((offset - host_base) % 8 == 0) {
        ring = (offset - host_base) / 8;
    } else if ((owner_.register_value(kRegSendInitiatorMode) & kSendInitiatorEnable) == 0) {
        return;  // the rings are cleared before the engine is told how many there are
    } else {
        report("send producer written to an odd mailbox 0x" + std::to_string(offset) + " with one send ring");
        return;
    }
    // Ring numbers beyond the sixteen kept counters are ignored without a report.
    if (ring >= 16) return;
    // The index must lie within the 512-entry ring. The stored producer stays as it was.
    if (value >= kSendRingEntries) {
        report("send producer index " + std::to_string(value) + " beyond a ring of 512");
        return;
    }
    producer_[ring] = value;
    transmit(ring);
}

// Frames whose producer was written while held are sent when the hold ends, because every ring is
// tried again.
void EthDataPath::hold_transmit(bool hold) {
    held_ = hold;
    if (!hold) {
        for (unsigned ring = 0; ring < 16; ++ring) transmit(ring);
    }
}

std::uint32_t EthDataPath::mss_of(std::uint16_t mss_word) const {
    using namespace sarv_ids;
    // The MSS field's width depends on the family. For a word of 0x25dc, these families see 0x5dc
    // (1500), the next group sees 0x25dc, and the rest see 0x25dc too.
    if (family_in_group(family_, {0xa, 0xb, 0xc, kFamilyCasko, kFamilyTrombi, kFamilyHoska, kFamilyTovak})) {
        return mss_word & 0x7ff;
    }
    if (family_in_group(family_, {kFamilyVelka, kFamilyPirel, kFamilyDunmo, kFamilyLeffa, kFamilyRuvik,
                                  kFamilyVorsk})) {
        return mss_word & 0x3fff;
    }
    return mss_word & 0x7fff;
}

void EthDataPath::transmit(unsigned ring) {
    // Also called on hold release for every ring; a ring with nothing new, or any ring while held,
    // does nothing.
    if (held_ || consumer_[ring] == producer_[ring]) return;
    // Each send ring control block is 16 bytes at NIC memory 0x100 + 16 × ring. Words 0-1 hold the
    // high and low host ring address, and word 3 the NIC-memory ring address.
    const std::uint32_t rcb = kNicSendRcbs + 16 * ring;
    const std::uint64_t host = (std::uint64_t{owner_.nic_memory(rcb)} << 32) | owner_.nic_memory(rcb + 4);
    const std::uint32_t nic = owner_.nic_memory(rcb + 12);
    if (host == 0 && nic == 0) {
        report("send producer written for ring " + std::to_string(ring) + " without a ring control block");
        return;
    }
    // Host rings are read by DMA, 16 bytes per descriptor, and copied in the host's byte order.
    // When the host address is zero the descriptor is read from NIC memory.
    auto descriptor = [&](std::uint32_t index, std::array<std::uint32_t, 4>& d) {
        if (host != 0) {
            std::array<std::byte, 16> raw{};
            if (!owner_.dma_read(host + 16ull * index, raw)) return false;
            std::memcpy(d.data(), raw.data(), 16);
        } else {
            for (unsigned w = 0; w < 4; ++w) d[w] = owner_.nic_memory(nic + 16 * index + 4 * w);
        }
        return true;
    };
    bool moved = false;
    // A loop-back or a peer that sends straight back reaches transmit again while this frame is
    // still in use; the loan gives that nested call its own buffer.
    BufferLoan loan(tx_frame_);
    std::vector<std::uint8_t>& data = loan.buffer;
    while (consumer_[ring] != producer_[ring]) {
        // One frame: its descriptors up to the one marked last; a frame not yet complete waits. The pieces are read
        // straight into the frame buffer, which is used again for the next frame (it only grows: the bytes it
        // already holds are overwritten, not cleared first).
        std::size_t used = 0;
        std::uint32_t index = consumer_[ring];
        std::uint16_t first_flags = 0, vlan = 0, mss = 0;
        bool complete = false;
        // Index wraps at 512, so a frame may run across the end of the ring.
        for (unsigned n = 0; index != producer_[ring]; ++n) {
            std::array<std::uint32_t, 4> d{};
            // A failed descriptor read returns at once, leaving this frame's consumer where it
            // was.
            if (!descriptor(index, d)) return;
            // Word 2 holds the flags in its low half and the byte count in its high half. Word 0
            // is the high half of the buffer address.
            const std::uint16_t flags = static_cast<std::uint16_t>(d[2]);
            const std::uint32_t length = d[2] >> 16;
            if (n == 0) {
                first_flags = flags;
                vlan = static_cast<std::uint16_t>(d[3]);  // bytes 12-13, then the MSS word in 14-15
                mss = static_cast<std::uint16_t>(d[3] >> 16);
            }
            const std::uint64_t address = (std::uint64_t{d[0]} << 32) | d[1];
            if (length == 0) report("send descriptor " + std::to_string(index) + " of length 0");
            if (data.size() < used + length) data.resize(used + length);
            if (length != 0 &&
                !owner_.dma_read(address, std::as_writable_bytes(std::span(data).subspan(used, length))))
                return;
            used += length;
            index = (index + 1) % kSendRingEntries;
            if (flags & kTxLast) {
                complete = true;
                break;
            }
        }
        // When the producer is reached before a last descriptor, the frame is left for a later
        // producer write.
        if (!complete) break;
        data.resize(used);
        // The flip happens before finish_frame, so any offloaded checksum is computed over the
        // corrupted byte.
        if (corrupt_byte && *corrupt_byte < data.size()) data[*corrupt_byte] ^= 0xFF;
        // The consumer advances before the frame is handed on, so a nested receive or transmit
        // already sees this ring past it.
        consumer_[ring] = index;
        moved = true;
        finish_frame(data, first_flags, vlan);
        put_on_wire(data, first_flags, mss);
    }
    if (!moved) return;
    EthRings& rings = owner_.chip().rings();
    // Only rings that sent at least one frame have their consumer published.
    if (rings.multi_vector() && multiple_send_rings()) {
        // Several send rings under several vectors: ring t's consumer is reported in vector t + 1's block.
        rings.set_vector_field(ring + 1, kStatusSendConsumer, static_cast<std::uint16_t>(consumer_[ring]));
        rings.publish_vector(ring + 1);
        return;
    }
    // In the single status block, ring t's consumer sits at 0x12 + 4t, as a 16-bit value.
    rings.set_status_field(kStatusSendConsumer + 4 * ring, static_cast<std::uint16_t>(consumer_[ring]));
    rings.publish();
}

void EthDataPath::finish_frame(std::vector<std::uint8_t>& frame, std::uint16_t flags, std::uint16_t vlan) {
    // Large sends get their checksums per segment in put_on_wire. If either large-send bit is set,
    // no checksum is filled here.
    if ((flags & kTxLargeSend) == 0) {
        if (auto h = parse(frame)) {
            if (flags & kTxIpChecksum) fill_ip_checksum(frame, *h);
            if (flags & kTxL4Checksum) fill_l4_checksum(frame, *h);
        }
    }
    // The tag goes after the two MAC addresses: type 0x8100, then the descriptor's tag word,
    // making the frame 4 bytes longer.
    if ((flags & kTxVlan) && frame.size() >= 12) {
        const std::uint8_t tag[4] = {0x81, 0x00, static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
}

void EthDataPath::put_on_wire(std::span<const std::uint8_t> frame, std::uint16_t flags, std::uint16_t mss_word) {
    const bool tagged = (flags & kTxVlan) != 0;
    // Segmentation needs both large-send bits. A frame with only one set goes out as it is,
    // without checksums.
    if ((flags & kTxLargeSend) != kTxLargeSend) {
        emit(frame);
        return;
    }
    std::vector<std::vector<std::uint8_t>> out;
    {
        // Segment the untagged frame, then tag every segment.
        std::vector<std::uint8_t> plain(frame.begin(), frame.end());
        // The tag is removed so parse finds the EtherType at byte 12.
        if (tagged) plain.erase(plain.begin() + 12, plain.begin() + 16);
        auto h = parse(plain);
        const std::uint32_t mss = mss_of(mss_word);
        // Without a TCP header or a nonzero MSS, the frame is sent unchanged after the report.
        if (!h || h->protocol != 6 || h->l4 < 20 || mss == 0) {
            report("large send of a frame without a TCP header or an MSS");
            out.emplace_back(frame.begin(), frame.end());
        } else {
            // For example IPv4 and TCP without options gives 14 + 20 + 20 = 54 header bytes,
            // copied in front of every segment.
            const std::size_t headers = h->l2 + h->l3 + h->l4;
            // This equals l4_bytes - l4, the TCP payload. Any bytes after the IP datagram are not
            // sent.
            const std::size_t payload = h->l2 + h->l3 + h->l4_bytes - headers;
            const std::uint32_t seq = (std::uint32_t{be16(plain, h->l2 + h->l3 + 4)} << 16) |
                                      be16(plain, h->l2 + h->l3 + 6);
            const std::uint16_t id = h->ipv4 ? be16(plain, h->l2 + 4) : 0;
            const std::uint8_t tcp_flags = plain[h->l2 + h->l3 + 13];
            std::size_t done = 0;
            // n == 0 makes a frame with no payload still produce one segment, and the break below
            // ends the loop after it. A payload of 3000 with an MSS of 1448 gives chunks of 1448,
            // 1448 and 104.
            for (unsigned n = 0; done < payload || n == 0; ++n) {
                const std::size_t chunk = std::min<std::size_t>(mss, payload - done);
                std::vector<std::uint8_t> seg(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(headers));
                seg.insert(seg.end(), plain.begin() + static_cast<std::ptrdiff_t>(headers + done),
                           plain.begin() + static_cast<std::ptrdiff_t>(headers + done + chunk));
                Headers sh = *h;
                sh.l4_bytes = h->l4 + chunk;
                if (h->ipv4) {
                    // IPv4 total length is the header plus TCP header plus chunk. The IP ID counts
                    // up by one per segment from the original.
                    put_be16(seg, h->l2 + 2, h->l3 + sh.l4_bytes);
                    put_be16(seg, h->l2 + 4, static_cast<std::uint16_t>(id + n));
                } else {
                    // The IPv6 payload length is the TCP header plus the chunk.
                    put_be16(seg, h->l2 + 4, sh.l4_bytes);
                }
                // Each segment's sequence number is the original plus the payload bytes already
                // sent: in the example, +0, +1448 and +2896.
                put_be32(seg, h->l2 + h->l3 + 4, seq + static_cast<std::uint32_t>(done));
                std::uint8_t f = tcp_flags;
                // 0x09 is FIN and PSH, which are cleared on every segment but the last.
                if (done + chunk < payload) f &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last
                if (n != 0) f &= static_cast<std::uint8_t>(~0x80);                  // CWR only on the first
                seg[h->l2 + h->l3 + 13] = f;
                // sh carries this segment's transport length, so the pseudo-header sum matches the
                // shortened segment.
                fill_ip_checksum(seg, sh);
                fill_l4_checksum(seg, sh);
                // The original four tag bytes go back into each segment at byte 12.
                if (tagged) seg.insert(seg.begin() + 12, frame.begin() + 12, frame.begin() + 16);
                done += chunk;
                out.push_back(std::move(seg));
                if (payload == 0) break;
            }
        }
    }
    for (const auto& f : out) emit(f);
}

void EthDataPath::emit(std::span<const std::uint8_t> frame) {
    // A looped frame goes into this path's own receive with default metadata. It is neither
    // counted as sent nor given to the peer.
    if ((owner_.register_value(kRegMacMode) & kMacModeInternalLoopback) != 0) {
        ++frames_looped_;
        receive(frame);
        return;
    }
    ++frames_sent_;
    owner_.chip().filters().count_sent(frame);
    if (peer_) peer_(frame);
}

bool EthDataPath::receive(std::span<const std::uint8_t> wire, const EthRxMeta& meta) {
    // A frame taken by the wake logic and a frame the filters reject both return false before any
    // counter here changes.
    if (owner_.chip().wake().frame_from_wire(wire)) return false;  // asleep: the wake logic takes it
    EthRings& rings = owner_.chip().rings();
    if (!owner_.chip().filters().accepts(wire)) return false;
    // The frame as it goes to the host, tag taken out, in one buffer used again for the next frame; the check
    // sequence's four bytes follow it.
    BufferLoan loan(rx_frame_);
    std::vector<std::uint8_t>& bytes = loan.buffer;
    std::uint16_t flags = 0, vlan = 0;
    // The tag is stripped only from frames of at least 18 bytes, and its word goes into the return
    // descriptor with the VLAN flag.
    if (wire.size() >= 18 && be16(wire, 12) == 0x8100) {
        vlan = be16(wire, 14);
        flags |= kRxVlan;
        bytes.assign(wire.begin(), wire.begin() + 12);
        bytes.insert(bytes.end(), wire.begin() + 16, wire.end());
    } else {
        bytes.assign(wire.begin(), wire.end());
    }
    // The appended check sequence bytes are zeros. They are DMA'd to the host but left out of f,
    // which the checksums and parse use.
    bytes.resize(bytes.size() + 4, 0);
    const std::span<const std::uint8_t> f(bytes.data(), bytes.size() - 4);
    // Metadata naming a ring outside 0-3 uses ring 0.
    const unsigned r = meta.ring < 4 ? meta.ring : 0;
    // Return ring control blocks are 16 bytes at NIC memory 0x200 + 16r. Words 0-1 hold the host
    // address and the high half of word 2 holds the entry count.
    const std::uint32_t rcb = kNicReturnRcbs + 16 * r;
    const std::uint64_t return_base = (std::uint64_t{owner_.nic_memory(rcb)} << 32) | owner_.nic_memory(rcb + 4);
    const std::uint32_t return_size = owner_.nic_memory(rcb + 8) >> 16;
    const std::uint32_t with_fcs = static_cast<std::uint32_t>(f.size()) + 4;
    // A frame a queue's filter lanes name goes to that queue's buffers, return ring and status block.
    EthQueues& queues = owner_.chip().queues();
    // A nonzero queue takes its buffers and return slots from the queue block; queue 0 uses the
    // standard and jumbo rings.
    const unsigned queue = queues.steer(wire);
    std::optional<std::uint64_t> queue_slot;
    std::optional<EthPostedBuffer> buffer;
    if (queue != 0) {
        queue_slot = queues.next_return_slot(queue);
        if (queue_slot) buffer = queues.take_buffer(queue, with_fcs);
    } else {
        // The standard ring is tried first. The jumbo ring is used only when the standard ring's
        // next buffer is missing or shorter than frame plus 4; a 1518-byte total needs a buffer of
        // at least 1518.
        for (EthRings::Ring ring : {EthRings::kStandard, EthRings::kJumbo}) {
            const EthPostedBuffer* next = rings.next_posted(ring);
            if (next == nullptr || next->length < with_fcs) continue;
            buffer = rings.take_posted(ring);
            break;
        }
    }
    if (queue != 0 && (!queue_slot || !buffer)) {
        ++receive_drops_;
        owner_.chip().filters().count_received(wire);
        owner_.chip().filters().count_receive_discard();
        return false;
    }
    // One slot is always left empty: with 4 entries, producer 3 and consumer 0, (3 + 1) % 4 == 0,
    // so the ring counts as full.
    if (queue == 0 && (return_base == 0 || return_size == 0 ||
                       (return_producer_[r] + 1) % return_size == return_consumer_[r] || !buffer)) {
        ++receive_drops_;
        owner_.chip().filters().count_received(wire);  // received, then discarded for want of a buffer
        owner_.chip().filters().count_receive_discard();
        return false;
    }
    // Counted as received before the DMA, so a failed write below still counts the frame.
    owner_.chip().filters().count_received(wire);
    const auto out = std::as_bytes(std::span(bytes));
    // For example, a split of 64 on a 1518-byte frame sends 64 bytes to the lookahead area and
    // 1454 to the data part.
    const std::uint32_t split = queue != 0 && buffer->lookahead_address != 0 ? queues.lookahead_split() : 0;
    if (split != 0) {
        // The first bytes go to the buffer's lookahead area, the rest to the start of its data part.
        const std::size_t head = std::min<std::size_t>(split, out.size());
        if (!owner_.dma_write(buffer->lookahead_address, out.first(head))) return false;
        if (!owner_.dma_write(buffer->address, out.subspan(head))) return false;
    } else if (!owner_.dma_write(buffer->address, out)) {
        return false;
    }

    // The results are folded sums, not complements; a correct IPv4 header, or a correct TCP/UDP
    // segment with its pseudo-header, folds to 0xffff.
    std::uint16_t ip_result = 0, l4_result = 0;
    if (auto h = parse(f)) {
        if (h->ipv4) {
            flags |= kRxIpChecksum;
            ip_result = fold(sum16(f.data() + h->l2, h->l3));
        } else {
            flags |= kRxIpv6;
        }
        // 0x3fff covers the more-fragments bit and the fragment offset. A fragment gets no
        // transport check. IPv6 frames are never treated as fragments here.
        const bool fragment = h->ipv4 && (be16(f, h->l2 + 6) & 0x3fff) != 0;
        if (!fragment && (h->protocol == 6 || h->protocol == 17)) {
            flags |= kRxL4Checksum;
            if (h->protocol == 6) flags |= kRxTcp;
            l4_result = fold(sum16(f.data() + h->l2 + h->l3, h->l4_bytes, pseudo_sum(f, *h)));
        }
    }
    // The two low bits of the RSS type go into flag bits 7-8, next to the valid bit.
    if (meta.rss_hash) flags |= static_cast<std::uint16_t>(kRxRssValid | ((meta.rss_type & 3) << 7));
    if (meta.ipsec) flags |= kRxIpsec;
    if (meta.ipsec_processed) flags |= kRxIpsecProcessed;

    // The 32-byte return descriptor, little-endian: buffer address, length with check sequence,
    // buffer index, flags, transport and IP sums, tag word, error bits, hash and cookie.
    std::array<std::uint8_t, 32> d{};
    put_le32(&d[0], static_cast<std::uint32_t>(buffer->address >> 32));
    put_le32(&d[4], static_cast<std::uint32_t>(buffer->address));
    std::uint32_t length = with_fcs;
    std::uint32_t cookie = buffer->cookie;
    // These modes change only the length or cookie the descriptor reports. The frame bytes already
    // written stay as they were.
    switch (hostile) {
        case EthHostile::zero_length: length = 0; break;
        case EthHostile::runt: length = 17; break;  // below a header and the check sequence
        case EthHostile::longer_than_buffer: length = buffer->length + 100; break;
        case EthHostile::unknown_cookie: cookie += 64; break;
        case EthHostile::cookie_out_of_range: cookie = 0xFFFFFF00; break;
        default: break;
    }
    put_le16(&d[8], length);
    put_le16(&d[10], buffer->index);
    put_le16(&d[12], flags);
    put_le16(&d[16], l4_result);
    put_le16(&d[18], ip_result);
    put_le16(&d[20], vlan);
    put_le16(&d[22], meta.error_bits);
    put_le32(&d[24], meta.rss_hash.value_or(0));
    put_le32(&d[28], cookie);
    // Queue returns go to the slot the queue chose. Publishing is left to queues.returned, and the
    // return ring producers are not touched.
    if (queue != 0) {
        if (!owner_.dma_write(*queue_slot, std::as_bytes(std::span(d)))) return false;
        ++frames_received_;
        queues.returned(queue);
        return true;
    }
    // Entry at base + 32 × producer. The producer moves only after this write succeeds.
    if (!owner_.dma_write(return_base + 32ull * return_producer_[r], std::as_bytes(std::span(d)))) return false;
    return_producer_[r] = (return_producer_[r] + 1) % return_size;
    ++frames_received_;
    const bool newer = family_ == 0xa || sarv_ids::is_newer_family(family_);
    // The newer layout takes the table's place for ring r; the older one uses 0x10 + 4r.
    const std::uint32_t position = newer ? kNewerReturnProducer[r] : kStatusReturnProducer + 4 * r;
    std::uint32_t published = return_producer_[r];
    // The published index is pushed past the ring size while the kept producer stays in range.
    if (hostile == EthHostile::index_out_of_range) published += return_size;
    // With one vector per ring, the table position is used whatever the family.
    if (rings.multi_vector() && !queues.queue_mode()) {
        // One vector per return ring: ring r's producer is reported in vector r + 1's block, at ring r's place.
        rings.set_vector_field(r + 1, kNewerReturnProducer[r], static_cast<std::uint16_t>(published));
        rings.publish_vector(r + 1);
        return true;
    }
    rings.set_status_field(position, static_cast<std::uint16_t>(published));
    rings.publish();
    return true;
}

}  // namespace devices
