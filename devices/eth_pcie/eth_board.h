// A board of the simulated Ethernet controller: which chip, which identifiers, which interrupt capabilities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "devices/eth_pcie/eth_chip.h"
#include "sarv_ids.h"

namespace devices {

struct EthBoard {
    std::uint16_t device_id = 0x4700;
    std::uint16_t subsystem_vendor_id = sarv_ids::kVendorId;
    std::uint16_t subsystem_id = 0x4700;
    std::uint32_t chip_rev_id = sarv_ids::chip_rev(sarv_ids::kFamilyVelka, 0x001);
    std::uint8_t pci_revision = 0x01;
    bool management_bar = false;       // BAR 2: the management processor's 64 KB space
    unsigned msi_messages = 1;         // messages the MSI capability offers (1, 2, 4, 8, 16 or 32); 0: no MSI
    unsigned msix_messages = 0;        // MSI-X table size; 0: no MSI-X capability
    std::array<std::uint8_t, 6> mac_address{0x02, 0x1F, 0x3C, 0x00, 0x00, 0x01};
    // Straps, boot-code block, PHY, NVRAM/OTP and management firmware behind the register file.
    EthChipSetup chip{};

    std::uint32_t family() const { return chip_rev_id >> 12; }
};

// The board for a device identifier of the table with a revision (low 12 bits of chip_rev_id); nullopt when the
// identifier is not in the table. Newer families get MSI-X and, for the management-processor families, BAR 2.
std::optional<EthBoard> board_for(std::uint16_t device_id, std::uint32_t revision = 0x001);

}  // namespace devices
