// The firmware's receive coalescing rules run over a received data frame: which frames a rule holds back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace wlan_fw {

// A rule holds at most four parameters, each with at most four operand bytes.
constexpr std::size_t kCoalesceMaxParams = 4;
constexpr std::size_t kCoalesceMaxOperand = 4;

// Operations of a rule's parameters.
constexpr std::uint8_t kCoalesceOpEqual = 128;
constexpr std::uint8_t kCoalesceOpMaskedEqual = 129;  // every operand bit set in the frame's field
constexpr std::uint8_t kCoalesceOpNotEqual = 130;

// A rule's packet type: 0 any, else the class of the frame's destination.
constexpr std::uint8_t kCoalescePacketUnicast = 1;
constexpr std::uint8_t kCoalescePacketMulticast = 2;
constexpr std::uint8_t kCoalescePacketBroadcast = 3;

// A data frame as the firmware's filters see it: the 18-byte receive descriptor, then the frame in its 802.3 form
// with SNAP (ether type at 38). `payload` is the frame as the host takes it, native 802.11 when `dot11`.
std::vector<std::uint8_t> firmware_view(std::span<const std::uint8_t> payload, bool dot11);

// Whether a rule (its TLV value as the host sent it: parameter count, packet type, delay, then the 8-byte
// parameters) holds the frame back. A field past the frame's end, inside the descriptor or with an unknown
// operation fails its test; a rule without parameters matches nothing.
bool coalesce_rule_matches(std::span<const std::uint8_t> rule, std::span<const std::uint8_t> view);

}  // namespace wlan_fw
