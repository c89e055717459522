// The firmware's receive coalescing rules run over a received data frame.
#include "devices/wlan_usb/fw_coalesce.h"

#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/fw_protocol.h"

namespace wlan_fw {

namespace {

// Parameters begin four bytes into a rule, after the count, the packet type and the delay. Each
// parameter takes eight bytes: operation, operand length, a 16-bit offset into the view, and up to
// four operand bytes.
constexpr std::size_t kRuleHeader = 4;
constexpr std::size_t kParameterSize = 8;
// An 802.11 data header is 24 bytes, and 26 with its 2-byte QoS control. The 802.3 header is
// destination, source and a 2-byte length.
constexpr std::size_t kDot11Header = 24;
constexpr std::size_t kDot11QosHeader = 26;
constexpr std::size_t kDot3Header = 14;

std::uint8_t packet_class(std::span<const std::uint8_t> view) {
    const auto da = view.subspan(kRxPdSize, 6);
    bool broadcast = true;
    for (std::uint8_t b : da) broadcast = broadcast && b == 0xFF;
    if (broadcast) return kCoalescePacketBroadcast;
    return (da[0] & 0x01) != 0 ? kCoalescePacketMulticast : kCoalescePacketUnicast;
}

// Both tests run in one pass and the operation picks one; the operand must be at least as long as
// the field. Field 0x0F with operand 0x05 passes the masked test but fails plain equality. A
// zero-length field passes equal and masked, and fails not-equal.
bool field_passes(std::uint8_t operation, std::span<const std::uint8_t> field, std::span<const std::uint8_t> operand) {
    bool equal = true;
    bool masked = true;
    for (std::size_t i = 0; i < field.size(); ++i) {
        equal = equal && field[i] == operand[i];
        masked = masked && (field[i] & operand[i]) == operand[i];
    }
    switch (operation) {
    case kCoalesceOpEqual: return equal;
    case kCoalesceOpMaskedEqual: return masked;
    case kCoalesceOpNotEqual: return !equal;
    default: return false;
    }
}

}  // namespace

// The descriptor stays all zeros, and an 802.3 payload follows it unchanged.
std::vector<std::uint8_t> firmware_view(std::span<const std::uint8_t> payload, bool dot11) {
    std::vector<std::uint8_t> view(kRxPdSize, 0);
    if (!dot11) {
        view.insert(view.end(), payload.begin(), payload.end());
        return view;
    }
    // From DS: address 1 the destination, address 3 the source; the body (SNAP on) follows the header.
    const std::size_t header = !payload.empty() && (payload[0] & 0x80) != 0 ? kDot11QosHeader : kDot11Header;
    // A frame shorter than its header yields the bare descriptor, which coalesce_rule_matches then
    // refuses as too short.
    if (payload.size() < header) return view;
    const auto body = payload.subspan(header);
    view.resize(kRxPdSize + kDot3Header, 0);
    std::copy(payload.begin() + 4, payload.begin() + 10, view.begin() + kRxPdSize);
    std::copy(payload.begin() + 16, payload.begin() + 22, view.begin() + kRxPdSize + 6);
    // The length is the body size, big-endian: a 54-byte QoS frame has a 28-byte body, written 00
    // 1C.
    view[kRxPdSize + 12] = static_cast<std::uint8_t>(body.size() >> 8);
    view[kRxPdSize + 13] = static_cast<std::uint8_t>(body.size());
    view.insert(view.end(), body.begin(), body.end());
    return view;
}

// Offsets count from the start of the view, descriptor included. With the SNAP ether type at 38, a
// parameter of operation 128, length 2, offset 38 and operand 08 00 passes only frames carrying
// those two type bytes. Packet type 0 skips the destination test.
bool coalesce_rule_matches(std::span<const std::uint8_t> rule, std::span<const std::uint8_t> view) {
    const ByteReader r(rule);
    const std::size_t parameters = r.u8(0);
    const std::uint8_t packet_type = r.u8(1);
    if (!r.ok() || parameters == 0 || !r.has(kRuleHeader, parameters * kParameterSize)) return false;
    if (view.size() < kRxPdSize + kDot3Header) return false;
    if (packet_type != 0 && packet_type != packet_class(view)) return false;
    for (std::size_t k = 0; k < parameters; ++k) {
        const std::size_t p = kRuleHeader + kParameterSize * k;
        const std::size_t length = r.u8(p + 1);
        const std::size_t offset = r.u16(p + 2);
        // One failing parameter fails the whole rule. The operand is read from the rule at p + 4,
        // which the size check above keeps inside the rule since length is at most four.
        if (length > kCoalesceMaxOperand || offset < kRxPdSize || offset + length > view.size()) return false;
        if (!field_passes(r.u8(p), view.subspan(offset, length), rule.subspan(p + 4, length))) return false;
    }
    return true;
}

}  // namespace wlan_fw
