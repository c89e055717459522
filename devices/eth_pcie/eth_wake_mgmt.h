// The management firmware matching the wake patterns the driver handed it (its bitmap and pattern images in NIC
// memory) while the host sleeps.
#pragma once

#include <cstdint>
#include <span>

namespace devices {

class EthController;

// The first of the eight handed-over patterns that matches frame, or -1. Patterns count as handed over while the
// driver's wake mailbox (NIC memory 0xd30) carries its signature with pattern wake (bit 3).
int match_mgmt_patterns(const EthController& controller, std::span<const std::uint8_t> frame);

}  // namespace devices
