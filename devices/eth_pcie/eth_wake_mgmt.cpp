// The management firmware's pattern match: bit n of bitmap byte k selects byte k of pattern image n.
#include "devices/eth_pcie/eth_wake_mgmt.h"

#include "devices/eth_pcie/eth_controller.h"
#include "sarv_ids.h"

namespace devices {

namespace {

constexpr std::uint32_t kNicWakeMailbox = 0xd30;
constexpr std::uint32_t kMailboxPatternWake = 0x8;
constexpr std::uint32_t kPatternBytes = 128;
constexpr int kHandedPatterns = 8;

// Where the driver writes the bitmap (its images follow at + 0x80 (n + 1)).
std::uint32_t mgmt_pattern_base(std::uint32_t family) {
    if (family == sarv_ids::kFamilyVelka || family == sarv_ids::kFamilyPirel || family == sarv_ids::kFamilyDunmo) {
        return 0x24000;
    }
    if ((family >= 0xa && family <= 0xc) || sarv_ids::is_newer_family(family)) return 0x6000;
    return 0x4000;
}

// Byte at of the 128 bytes stored from address as little-endian words.
std::uint8_t byte_at(const EthController& controller, std::uint32_t address, std::uint32_t at) {
    return static_cast<std::uint8_t>(controller.nic_memory(address + (at & ~3u)) >> (8 * (at & 3)));
}

}  // namespace

int match_mgmt_patterns(const EthController& controller, std::span<const std::uint8_t> frame) {
    const std::uint32_t mailbox = controller.nic_memory(kNicWakeMailbox);
    if ((mailbox >> 16) != sarv_ids::kWakeMailboxSignature || (mailbox & kMailboxPatternWake) == 0) return -1;
    const std::uint32_t base = mgmt_pattern_base(controller.board().family());
    for (int entry = 0; entry < kHandedPatterns; ++entry) {
        const std::uint32_t image = base + 0x80 * static_cast<std::uint32_t>(entry + 1);
        bool selected = false;
        bool matched = true;
        for (std::uint32_t k = 0; k < kPatternBytes && matched; ++k) {
            if ((byte_at(controller, base, k) & (1u << entry)) == 0) continue;
            selected = true;
            matched = k < frame.size() && frame[k] == byte_at(controller, image, k);
        }
        if (selected && matched) return entry;
    }
    return -1;
}

}  // namespace devices
