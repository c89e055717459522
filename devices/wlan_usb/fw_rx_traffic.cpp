// The air peer's frames towards the host and the firmware's receive filters: multicast list, MAC control word,
// network monitor, coalescing rules, memory-efficient filter programs and wake patterns.
#include "devices/wlan_usb/fw_rx_traffic.h"

#include <algorithm>
#include <string>

#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/fw_coalesce.h"

namespace wlan_fw {

namespace {

// Offsets into a request are counted from kBody, the first byte after the host command header.
constexpr std::size_t kBody = kHostCmdHeaderSize;
constexpr std::size_t kMulticastSize = 204;
// A count above this is rejected before any address is read, so the loop never reads past the
// fixed address area.
constexpr std::size_t kMulticastMax = 32;
constexpr std::size_t kWowlanSize = 26;
constexpr std::uint16_t kActDelete = 4;
// The host's wake filter records: command id, the fixed part before the expression, the expression kinds and
// the pattern block (expected bytes from frame offset 20, then their masks).
constexpr std::uint16_t kMefCommandId = 413;
// A filter record's expression starts at this byte, and its length is read from bytes 18 and 19.
constexpr std::size_t kMefHeaderSize = 20;
constexpr std::uint8_t kMefKindWake = 3;
constexpr std::uint8_t kMefKindNs = 64;
constexpr std::uint32_t kWakeBitBitmap = 0x1;
// Holds 128 expected bytes followed by 128 mask bytes, so byte i is compared with frame byte 20 +
// i.
constexpr std::size_t kMefBlockSize = 256;
constexpr std::size_t kMefBlockFrameOffset = 20;
// Every coalescing rule TLV must carry this type, or the whole command is rejected.
constexpr std::uint16_t kTlvCoalesceRule = 0x019a;
// Follows every data header and every A-MSDU subframe header, and its eight bytes count in each
// length field written below.
constexpr std::uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A QoS data header, From DS: address 1 the receiver, 2 the BSSID, 3 the source.
std::vector<std::uint8_t> qos_header(const MacAddress& da, const MacAddress& bssid, const MacAddress& sa,
                                     std::uint16_t seq, std::uint8_t tid, bool amsdu) {
    // Twenty-six bytes: frame control, duration, three addresses, sequence control at 22 and the
    // QoS control field at 24.
    std::vector<std::uint8_t> h(26, 0);
    h[0] = 0x88;
    h[1] = 0x02;
    put_bytes(h, 4, da);
    put_bytes(h, 10, bssid);
    put_bytes(h, 16, sa);
    // The sequence number sits in the upper 12 bits and the fragment number stays zero; seq 0x1234
    // is masked to 0x234 and stored as 0x2340.
    put_u16(h, 22, static_cast<std::uint16_t>((seq & 0xFFF) << 4));
    // The TID goes in the low four bits, and bit 7 marks an A-MSDU.
    h[24] = static_cast<std::uint8_t>((tid & 0x0F) | (amsdu ? 0x80 : 0));
    return h;
}

}  // namespace

// --- receive-filter commands -------------------------------------------------------------------------------------

// MAC_MULTICAST_ADR: always 204 bytes; at most 32 addresses.
FirmwareSim::Reply FirmwareSim::cmd_multicast_adr(const Request& request) {
    // A command of any other length is echoed back with kResultMalformed, and the stored list is
    // left unchanged.
    if (!expect_size(request, kMulticastSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // The count is the body's second word, after the action word; the addresses start at kBody +
    // 4, six bytes each.
    const std::size_t count = in.u16(kBody + 2);
    if (count > kMulticastMax) return malformed(request, std::to_string(count) + " multicast addresses");
    std::vector<MacAddress> list(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto mac = in.bytes(kBody + 4 + 6 * i, 6);
        std::copy(mac.begin(), mac.end(), list[i].begin());
        // An address whose first octet lacks the group bit rejects the whole command, and the
        // earlier list is kept.
        if ((list[i][0] & 0x01) == 0) return malformed(request, "address " + std::to_string(i) + " is not multicast");
    }
    // The list is replaced only after every address has passed, so a count of zero clears it.
    state_.rx_filter.multicast = std::move(list);
    return echo(request);
}

// MEF_CFG: set only, the program from the first body byte on.
FirmwareSim::Reply FirmwareSim::cmd_mef_cfg(const Request& request) {
    // Nothing in the body is parsed; the stored program is replaced wholesale.
    const auto body = request.command.subspan(kBody);
    state_.rx_filter.mef_program.assign(body.begin(), body.end());
    return echo(request);
}

// MEF_CFG_ENH: set (1) keeps the program behind the action, delete (4) drops it, get (0) is the action alone.
FirmwareSim::Reply FirmwareSim::cmd_mef_cfg_enh(const Request& request) {
    if (request.command.size() < kBody + 2) return malformed(request, "no action word");
    const std::uint16_t action = ByteReader(request.command).u16(kBody);
    const auto program = request.command.subspan(kBody + 2);
    if (action == kActSet) {
        if (program.empty()) return malformed(request, "set without a program");
        state_.rx_filter.mef_enh_program.assign(program.begin(), program.end());
        // A set also tries to hold the program as a wake filter; a program that is not a filter
        // record stays only in mef_enh_program.
        hold_wake_filter(program);
    } else if (action == kActDelete) {
        state_.rx_filter.mef_enh_program.clear();
        // Delete always clears the stored program; held wake filters are removed only when the
        // trailing bytes begin a filter record that carries a pattern id.
        const ByteReader record(program);
        if (record.u16(0) == kMefCommandId && record.has(4, 4)) {
            const std::uint32_t id = record.u32(4);
            auto& filters = state_.rx_filter.wake_filters;
            filters.erase(std::remove_if(filters.begin(), filters.end(),
                                         [id](const RxFilterState::WakeFilter& f) { return f.pattern_id == id; }),
                          filters.end());
        }
    } else if (action != kActGet || !program.empty()) {
        // Reached for any action other than set, delete or get, and for a get that carries
        // trailing bytes.
        return malformed(request, "action " + std::to_string(action) + " with " + std::to_string(program.size()) +
                                      " program bytes");
    }
    return echo(request);
}

// COALESCEING_CFG: one TLV per rule, each at most four parameters of at most four operand bytes.
FirmwareSim::Reply FirmwareSim::cmd_coalesce_cfg(const Request& request) {
    const ByteReader in(request.command);
    const std::size_t rules = in.u16(kBody + 2);
    // ByteReader appears to record an out-of-range read, so ok() tells whether the count word was
    // present.
    if (!in.ok()) return malformed(request, "no rule count");
    std::vector<std::vector<std::uint8_t>> stored;
    // Rules follow the action word and the count.
    std::size_t at = kBody + 4;
    for (std::size_t i = 0; i < rules; ++i) {
        const std::uint16_t type = in.u16(at);
        const std::size_t len = in.u16(at + 2);
        const std::size_t params = in.u8(at + 4);
        // Each rule is type, length, then the value, and the value begins with the parameter
        // count.
        if (!in.ok() || type != kTlvCoalesceRule) return malformed(request, "rule " + std::to_string(i) + " is no rule TLV");
        // The length must be exactly 4 + 8 per parameter: two parameters give 20, so that rule
        // occupies 24 bytes in total.
        if (params > kCoalesceMaxParams || len != 4 + 8 * params || !in.has(at + 4, len))
            return malformed(request, "rule " + std::to_string(i) + " of length " + std::to_string(len));
        for (std::size_t k = 0; k < params; ++k)
            if (in.u8(at + 9 + 8 * k) > kCoalesceMaxOperand) return malformed(request, "operand longer than 4 bytes");
        // Only the TLV value, from the parameter count on, is kept; coalesce_rule_matches reads
        // rules in that form.
        const auto value = in.bytes(at + 4, len);
        stored.emplace_back(value.begin(), value.end());
        at += 4 + len;
    }
    // Trailing bytes reject the command; a count of 0 with nothing after it clears the rules.
    if (at != request.command.size()) return malformed(request, "bytes after the last rule");
    state_.rx_filter.coalesce_rules = std::move(stored);
    return echo(request);
}

// A filter record {command id 413, length, pattern id, wake bit, kind, flag, expression kind, expression length,
// expression} is held by its pattern id (a new one replaces the old); anything else stays opaque only.
void FirmwareSim::hold_wake_filter(std::span<const std::uint8_t> program) {
    const ByteReader record(program);
    // A program that lacks the command id, or is shorter than the 20-byte fixed part, is silently
    // not held.
    if (record.u16(0) != kMefCommandId || !record.has(0, kMefHeaderSize)) return;
    const std::size_t length = record.u16(18);
    // An overrunning expression is reported and not held, although the caller has already stored
    // the program.
    if (!record.has(kMefHeaderSize, length)) {
        report(kCommandOutEndpoint, static_cast<std::uint16_t>(Cmd::mef_cfg_enh),
               "filter expression of " + std::to_string(length) + " bytes runs past the command");
        return;
    }
    RxFilterState::WakeFilter filter;
    // The pattern id is at 4, the pattern type at 8 and the expression kind at 17.
    filter.pattern_id = record.u32(4);
    filter.pattern_type = record.u32(8);
    filter.expression_kind = record.u8(17);
    const auto expression = record.bytes(kMefHeaderSize, length);
    filter.expression.assign(expression.begin(), expression.end());
    auto& filters = state_.rx_filter.wake_filters;
    // Any older filter with the same pattern id is removed first, so each id is held at most once.
    filters.erase(std::remove_if(filters.begin(), filters.end(),
                                 [&](const RxFilterState::WakeFilter& f) { return f.pattern_id == filter.pattern_id; }),
                  filters.end());
    filters.push_back(std::move(filter));
}

namespace {

// The 256-byte block: expected bytes from the ethertype on, then one mask byte each.
bool block_matches(std::span<const std::uint8_t> block, std::span<const std::uint8_t> frame) {
    // A block of any other size never matches.
    if (block.size() != kMefBlockSize) return false;
    for (std::size_t i = 0; i < kMefBlockSize / 2; ++i) {
        const std::uint8_t mask = block[kMefBlockSize / 2 + i];
        // A zero mask skips its byte, so only masked positions must lie inside the frame; a mask
        // of 0xFF at i = 2 compares frame[22] with block[2].
        if (mask == 0) continue;
        const std::size_t at = kMefBlockFrameOffset + i;
        if (at >= frame.size() || (frame[at] & mask) != (block[i] & mask)) return false;
    }
    return true;
}

// Reverse-Polish items: byte sequences (0x41) and numbers (0x42, read little-endian from the frame), joined by
// 0x44 (both hold). A malformed expression matches nothing.
bool items_match(std::span<const std::uint8_t> e, std::span<const std::uint8_t> frame) {
    const ByteReader in(e);
    // Each item pushes one boolean, and the 0x44 joiner folds the top two into one.
    std::vector<bool> stack;
    std::size_t p = 0;
    while (p < e.size()) {
        if (e[p] == 0x44) {
            // A joiner with fewer than two results below it makes the whole expression fail.
            if (stack.size() < 2) return false;
            const bool b = stack.back();
            stack.pop_back();
            stack.back() = stack.back() && b;
            ++p;
            continue;
        }
        // A number item is 16 bytes: the value, 1, the offset, 1, the width, 1, then 0x42, each of
        // the three fields being a u32.
        if (in.has(p, 16) && e[p + 4] == 1 && e[p + 9] == 1 && e[p + 14] == 1 && e[p + 15] == 0x42) {
            const std::uint32_t value = in.u32(p);
            const std::size_t offset = in.u32(p + 5);
            const std::size_t width = in.u32(p + 10);
            // Widths outside 1 to 4, or a field that would run past the frame, push false rather
            // than failing the expression.
            bool match = width >= 1 && width <= 4 && offset + width <= frame.size();
            if (match) {
                std::uint32_t read = 0;
                // Bytes are read least significant first: a width of 2 over frame bytes 0x34 0x12
                // reads 0x1234.
                for (std::size_t i = 0; i < width; ++i) read |= static_cast<std::uint32_t>(frame[offset + i]) << (8 * i);
                match = read == value;
            }
            stack.push_back(match);
            p += 16;
            continue;
        }
        bool parsed = false;
        // A sequence item has no length prefix, so n is tried upward from 1 until the markers fit:
        // n bytes at p + 5, then n, 2, a u32 offset, 1 and 0x41, which makes 13 + n bytes.
        for (std::size_t n = 1; !parsed && in.has(p, 13 + n); ++n) {
            const std::size_t q = p + 5 + n;
            if (e[p + 4] != 1 || e[q] != n || e[q + 1] != 2 || e[q + 6] != 1 || e[q + 7] != 0x41) continue;
            const std::size_t offset = in.u32(q + 2);
            const bool match = offset + n <= frame.size() &&
                               std::equal(e.begin() + static_cast<long>(p + 5), e.begin() + static_cast<long>(q),
                                          frame.begin() + static_cast<long>(offset));
            stack.push_back(match);
            p += 13 + n;
            parsed = true;
        }
        // Bytes that fit neither item shape make the expression match nothing.
        if (!parsed) return false;
    }
    // The expression matches only when exactly one result is left and it is true, so an empty
    // expression fails.
    return stack.size() == 1 && stack.back();
}

}  // namespace

bool wake_filter_matches(const RxFilterState::WakeFilter& filter, std::span<const std::uint8_t> frame) {
    // The 256-byte block form applies to the NS kind, and to the wake kind when the pattern type
    // is the bitmap bit; every other filter is read as items.
    const bool block = filter.expression_kind == kMefKindNs ||
                       (filter.expression_kind == kMefKindWake && filter.pattern_type == kWakeBitBitmap);
    return block ? block_matches(filter.expression, frame) : items_match(filter.expression, frame);
}

// WOWLAN_PATTERN_ENABLE: set the enabled patterns; get answers the wake reason, pattern id and third value.
FirmwareSim::Reply FirmwareSim::cmd_wowlan_pattern(const Request& request) {
    // A request that fixed_action cannot accept is echoed back as malformed.
    const auto action = fixed_action(request, kWowlanSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // A set stores the enabled-pattern mask, the u32 after the action word.
    if (*action == kActSet) state_.rx_filter.wake_patterns = in.u32(kBody + 2);
    Reply reply = echo(request);
    if (*action == kActGet) {
        // Only a get fills these three words into the echoed reply; a set is echoed unchanged.
        put_u32(reply.response, kBody + 6, state_.rx_filter.wake_reason);
        put_u32(reply.response, kBody + 10, state_.rx_filter.wake_pattern_id);
        put_u32(reply.response, kBody + 14, state_.rx_filter.wake_third);
    }
    return reply;
}

// --- the peer ----------------------------------------------------------------------------------------------------

AirPeerTraffic::AirPeerTraffic(FirmwareSim& firmware, MacAddress peer, MacAddress bssid, std::uint8_t bss_type, std::uint8_t bss_num)
    : firmware_(firmware), peer_(peer), bssid_(bssid), bss_type_(bss_type), bss_num_(bss_num) {}

// A frame built without dot11 gets a 14-byte 802.3 header whose big-endian length is the SNAP
// bytes plus the payload: a 100-byte payload gives 108.
PeerFrame AirPeerTraffic::data(const MacAddress& da, std::uint16_t seq, std::uint8_t tid,
                        std::span<const std::uint8_t> payload, bool dot11) const {
    PeerFrame f;
    f.da = da;
    f.dot11 = dot11;
    f.frame.seq_num = seq;
    f.frame.priority = tid;
    std::vector<std::uint8_t>& out = f.frame.payload;
    if (dot11) {
        out = qos_header(da, bssid_, peer_, seq, tid, false);
    } else {  // 802.3 with LLC/SNAP: the host turns it into Ethernet II
        out.assign(14, 0);
        put_bytes(out, 0, da);
        put_bytes(out, 6, peer_);
        const auto length = static_cast<std::uint16_t>(sizeof kSnap + payload.size());
        out[12] = static_cast<std::uint8_t>(length >> 8);
        out[13] = static_cast<std::uint8_t>(length);
    }
    // The SNAP bytes and the payload follow either header.
    append(out, kSnap);
    append(out, payload);
    return f;
}

PeerFrame AirPeerTraffic::amsdu(const MacAddress& da, std::uint16_t seq, std::uint8_t tid,
                         const std::vector<std::vector<std::uint8_t>>& payloads, bool dot11) const {
    PeerFrame f;
    f.da = da;
    f.dot11 = dot11;
    // Without dot11, the payload holds the subframes alone, with no 802.11 header.
    f.frame.pkt_type = kRxPktTypeAmsdu;
    f.frame.seq_num = seq;
    f.frame.priority = tid;
    std::vector<std::uint8_t>& out = f.frame.payload;
    if (dot11) out = qos_header(da, bssid_, peer_, seq, tid, true);
    const std::size_t body_start = out.size();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::size_t start = out.size();
        out.resize(start + 14, 0);
        put_bytes(out, start, da);
        put_bytes(out, start + 6, peer_);
        const auto length = static_cast<std::uint16_t>(sizeof kSnap + payloads[i].size());
        out[start + 12] = static_cast<std::uint8_t>(length >> 8);
        out[start + 13] = static_cast<std::uint8_t>(length);
        append(out, kSnap);
        append(out, payloads[i]);
        // Padding is counted from body_start, not from the buffer start, and is not added after
        // the last subframe: a subframe with 11 payload bytes is 33 bytes long and is padded to
        // 36.
        if (i + 1 < payloads.size())
            while ((out.size() - body_start) % 4 != 0) out.push_back(0);
    }
    return f;
}

PeerFrame AirPeerTraffic::bar(const MacAddress& ra, std::uint8_t tid, std::uint16_t ssn) const {
    PeerFrame f;
    f.da = ra;
    f.frame.pkt_type = kRxPktTypeBar;
    f.frame.seq_num = ssn;
    f.frame.priority = tid;
    std::vector<std::uint8_t>& out = f.frame.payload;
    // Twenty bytes: frame control, duration, receiver address at 4, the peer at 10, the BAR
    // control word at 16 and the SSN at 18.
    out.assign(20, 0);
    out[0] = 0x84;
    put_bytes(out, 4, ra);
    put_bytes(out, 10, peer_);
    // The TID sits in the top four bits of the BAR control word.
    put_u16(out, 16, static_cast<std::uint16_t>(tid << 12));
    put_u16(out, 18, static_cast<std::uint16_t>((ssn & 0xFFF) << 4));
    return f;
}

PeerFrame AirPeerTraffic::management(std::uint8_t subtype, const MacAddress& da, std::span<const std::uint8_t> body) const {
    PeerFrame f;
    f.da = da;
    f.management = true;
    f.frame.pkt_type = kRxPktTypeMgmt;
    std::vector<std::uint8_t> padded(body.begin(), body.end());
    // The leading length word is the padded body size minus 6: a 10-byte body gives 4, and a
    // 3-byte body, padded to 6, gives 0.
    if (padded.size() < 6) padded.resize(6, 0);  // the length field counts from 30 bytes on
    std::vector<std::uint8_t>& out = f.frame.payload;
    out.assign(2 + 24, 0);
    put_u16(out, 0, static_cast<std::uint16_t>(padded.size() - 6));
    // The subtype goes in the high nibble of the first header byte; the addresses are da, the peer
    // and the BSSID.
    out[2] = static_cast<std::uint8_t>(subtype << 4);
    put_bytes(out, 2 + 4, da);
    put_bytes(out, 2 + 10, peer_);
    put_bytes(out, 2 + 16, bssid_);
    append(out, padded);
    return f;
}

// Checks run in order: interface, monitor mode, the receive bit, wake gating while the host
// sleeps, address class, then coalescing; the flags may be set even when the frame is refused
// later.
bool AirPeerTraffic::admits(PeerFrame& f) const {
    const FirmwareState& state = firmware_.state();
    const InterfaceState* iface = nullptr;
    for (const InterfaceState& i : state.interfaces)
        if (i.bss_type == bss_type_ && i.bss_num == bss_num_) iface = &i;
    if (iface == nullptr) return false;
    if (state.net_monitor.enable == 1)
        return (state.net_monitor.filter & (f.management ? kMonitorMgmt : kMonitorData)) != 0;
    // An interface without a control word behaves as receive-on with no class bits set.
    const std::uint16_t word = iface->mac_control.value_or(kMacCtlRx);
    if ((word & kMacCtlRx) == 0) return false;
    // Wake filters are given this view minus its first kRxPdSize bytes.
    const std::vector<std::uint8_t> view = firmware_view(f.frame.payload, f.dot11);
    if (state.host_sleep.activated) {
        // Asleep, the host hears only what an enabled wake pattern lets wake it; held filters name which frames.
        if (state.rx_filter.wake_patterns == 0) return false;
        if (!state.rx_filter.wake_filters.empty()) {
            const RxFilterState::WakeFilter* woke = nullptr;
            for (const RxFilterState::WakeFilter& filter : state.rx_filter.wake_filters) {
                // A filter counts only if its pattern type shares a bit with the enabled mask, and
                // the first match in held order is the one recorded by note_wake.
                if ((filter.pattern_type & state.rx_filter.wake_patterns) == 0) continue;
                if (wake_filter_matches(filter, std::span<const std::uint8_t>(view).subspan(kRxPdSize))) {
                    woke = &filter;
                    break;
                }
            }
            if (woke == nullptr) return false;
            firmware_.note_wake(woke->pattern_type, woke->pattern_id);
        }
        // With no filters held, any frame passes the sleep gate once some pattern is enabled.
        f.frame.flags |= kRxFlagWakeup;
    }
    bool pass = false;
    // With no class bit set, broadcast frames and listed multicast frames pass by default.
    const bool classes = (word & (kMacCtlDirected | kMacCtlMulticast | kMacCtlBroadcast)) != 0;
    if (f.management || f.da == iface->mac || (word & kMacCtlPromiscuous) != 0) {
        pass = true;
    } else if (f.da == kBroadcast) {
        pass = !classes || (word & (kMacCtlBroadcast | kMacCtlAllBroadcast)) != 0;
    } else if ((f.da[0] & 0x01) != 0) {
        const auto& list = state.rx_filter.multicast;
        const bool listed = std::find(list.begin(), list.end(), f.da) != list.end();
        // All-multicast admits any group address; otherwise the address must be listed and either
        // no class bit is set or the multicast bit is. Unicast to another address falls through
        // and is refused.
        pass = (word & kMacCtlAllMulticast) != 0 || (listed && (!classes || (word & kMacCtlMulticast) != 0));
    }
    if (!pass) return false;
    // Coalescing rules look at plain data frames only.
    if (!f.management && f.frame.pkt_type == 0) {
        for (const std::vector<std::uint8_t>& rule : state.rx_filter.coalesce_rules) {
            if (coalesce_rule_matches(rule, view)) f.frame.flags |= kRxFlagCoalesceMatch;
        }
    }
    return true;
}

// Refused frames are only counted; the admitted ones get the peer's BSS type and number and go to
// the firmware in one inject_rx call, and the return value is how many were admitted.
std::size_t AirPeerTraffic::send(std::vector<PeerFrame> frames, std::uint64_t delay_ns) {
    std::vector<RxFrame> out;
    for (PeerFrame& f : frames) {
        if (!admits(f)) {
            ++filtered_;
            continue;
        }
        ++admitted_;
        f.frame.bss_type = bss_type_;
        f.frame.bss_num = bss_num_;
        out.push_back(std::move(f.frame));
    }
    if (!out.empty()) firmware_.inject_rx(out, delay_ns);
    return out.size();
}

// The descriptor carries the caller's offset, length and type whatever the actual byte count, and
// the buffer goes straight to the data-in endpoint without passing through admits.
void AirPeerTraffic::send_hostile(std::uint16_t offset, std::uint16_t length, std::size_t actual_bytes, std::uint16_t pkt_type) {
    // The buffer is filled with 0x5A and is never shorter than a descriptor, so put_record has
    // room to write one.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(actual_bytes, kRxPdSize), 0x5A);
    RxPD descriptor{};
    descriptor.bss_type = bss_type_;
    descriptor.bss_num = bss_num_;
    descriptor.rx_pkt_length = length;
    descriptor.rx_pkt_offset = offset;
    descriptor.rx_pkt_type = pkt_type;
    put_record(bytes, 0, descriptor);
    bytes.resize(actual_bytes < kRxPdSize ? kRxPdSize : actual_bytes);
    firmware_.queue_raw_in(kDataInEndpoint, std::move(bytes));
}

}  // namespace wlan_fw
