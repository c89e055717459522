// The simulated Ethernet controller: configuration space with capabilities, register file, windows, NIC memory.
#include "devices/eth_pcie/eth_controller.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "host/machine.h"

namespace devices {

namespace {

using sarv_ids::kFamilyCasko;
using sarv_ids::kFamilyDunmo;
using sarv_ids::kFamilyLeffa;
using sarv_ids::kFamilyPirel;
using sarv_ids::kFamilyRuvik;
using sarv_ids::kFamilyVelka;
using sarv_ids::kFamilyVorsk;

// Only these five families get a management BAR in board_for; the flag is also handed to the chip
// blocks in the constructor.
bool family_has_management(std::uint32_t family) {
    return family == kFamilyVelka || family == kFamilyPirel || family == kFamilyDunmo || family == kFamilyCasko ||
           family == kFamilyLeffa;
}

// Families listed here get 17 MSI-X vectors in board_for; every other family gets no MSI-X
// capability.
bool family_has_many_vectors(std::uint32_t family) {
    return family == kFamilyVelka || family == kFamilyPirel || family == kFamilyDunmo || family == kFamilyLeffa ||
           family == kFamilyVorsk || family == kFamilyRuvik;
}

// Families on PCI Express (family 5 boards strap themselves as family 6); the others sit on a conventional PCI
// (or PCI-X) bus.
bool family_on_pcie(std::uint32_t family) {
    // Decides whether the config space gets a PCI Express capability and which power-on PCI state
    // is used. For example, family 7 is not listed and is not newer, so it gets no PCI Express
    // capability and its PCI state starts at 0x6.
    return (family >= 4 && family <= 6) || (family >= 0xA && family <= 0xC) || sarv_ids::is_newer_family(family);
}

// MSI comes from the whole chip_rev_id, not only its family.
bool family_has_msi(std::uint32_t chip_rev_id) {
    const std::uint32_t family = chip_rev_id >> 12;
    // The first test matches only on the bits above the low byte. So 0x4201 gets MSI, while 0x4301
    // (also family 4) does not, since 0x4300 is not 0x4200.
    return (chip_rev_id & 0xFFFFFF00u) == 0x4200 || family == 6 || (family >= 8 && family <= 0xC) ||
           sarv_ids::is_newer_family(family);
}

// One family also reaches its management space through the register window, from 0x10000 on.
bool in_management_window(const EthBoard& board, std::uint32_t address) {
    // A window address in [0x10000, 0x20000) reaches management offset address - 0x10000. For
    // example, 0x10040 reaches management offset 0x40.
    return board.family() == kFamilyVelka && board.management_bar && address >= 0x10000 && address < 0x20000;
}

}  // namespace

// Takes the first row of kDevices whose device id matches, and keeps only the low 12 bits of the
// revision. Returns nullopt when no row matches. The subsystem id copies the device id.
std::optional<EthBoard> board_for(std::uint16_t device_id, std::uint32_t revision) {
    for (const auto& row : sarv_ids::kDevices) {
        if (row.device_id != device_id) continue;
        EthBoard board;
        board.device_id = device_id;
        board.subsystem_id = device_id;
        // Only the low 12 bits of the revision reach sarv_ids::chip_rev.
        board.chip_rev_id = sarv_ids::chip_rev(row.family, revision & 0xFFF);
        board.management_bar = family_has_management(row.family);
        board.msi_messages = family_has_msi(board.chip_rev_id) ? 1 : 0;
        board.msix_messages = family_has_many_vectors(row.family) ? 17 : 0;
        // The last two MAC bytes are the device id, high byte first. For example, device 0x1677
        // gives 02:1F:3C:00:16:77.
        board.mac_address = {0x02, 0x1F, 0x3C, 0x00, static_cast<std::uint8_t>(device_id >> 8),
                             static_cast<std::uint8_t>(device_id)};
        // The PHY the board carries: a Hoska gigabit PHY on Hoska, the SerDes on the fibre-only devices, else the
        // boot default copper PHY.
        board.chip.serdes = sarv_ids::listed(sarv_ids::kSerdesDevices, device_id);
        // The family test comes first, so a Hoska board gets the Hoska PHY even if its device is
        // also on the SerDes list.
        const std::uint32_t phy = row.family == sarv_ids::kFamilyHoska ? sarv_ids::kPhyHoskaGigA
                                  : board.chip.serdes                  ? sarv_ids::kPhySerdes
                                                                       : sarv_ids::kPhyDefault;
        board.chip.phy.id2 = sarv_ids::phy_mii2_of(phy);
        board.chip.phy.id3 = sarv_ids::phy_mii3_of(phy);
        return board;
    }
    return std::nullopt;
}

// Config space is built before the chip blocks exist. The boot code runs before the controller
// attaches to the bus. With no management BAR, management_ is empty, so management_word answers
// 0xFFFFFFFF there.
EthController::EthController(EthBoard board, host::PciSlotSettings settings)
    : board_(board),
      registers_(kRegisterSpaceSize / 4, 0),
      nic_memory_(kNicMemorySize / 4, 0),
      management_(board.management_bar ? kManagementSpaceSize / 4 : 0, 0) {
    build_config_space();
    chip_ = std::make_unique<EthChipBlocks>(*this, board_.chip, board_.chip_rev_id, board_.management_bar);
    chip_->run_boot_code();
    slot_ = &host::PciBus::current().attach(*this, settings);
    // Firmware set-up through the slot is not the driver's doing.
    clear_traces();
}

EthController::~EthController() {
    // Detaches only when it was attached and a machine still exists to detach from.
    if (slot_ != nullptr && host::Machine::current_or_null() != nullptr) host::PciBus::current().detach(*this);
}

std::string EthController::name() const {
    char text[40];
    // The name holds the vendor and device id as four hex digits each; it labels bus-mastering
    // violations.
    std::snprintf(text, sizeof(text), "eth_pcie %04x:%04x", sarv_ids::kVendorId, board_.device_id);
    return text;
}

void EthController::build_config_space() {
    // Each config byte has three parts: its value, a writable mask and a write-one-to-clear mask,
    // all used by write_config_bytes. set16 and set32 split their arguments little-endian into
    // these bytes.
    auto set8 = [&](std::uint32_t offset, std::uint8_t value, std::uint8_t writable = 0, std::uint8_t w1c = 0) {
        config_[offset] = value;
        config_writable_[offset] = writable;
        config_clear_on_one_[offset] = w1c;
    };
    auto set16 = [&](std::uint32_t offset, std::uint16_t value, std::uint16_t writable = 0, std::uint16_t w1c = 0) {
        set8(offset, value & 0xFF, writable & 0xFF, w1c & 0xFF);
        set8(offset + 1, value >> 8, writable >> 8, w1c >> 8);
    };
    auto set32 = [&](std::uint32_t offset, std::uint32_t value, std::uint32_t writable = 0, std::uint32_t w1c = 0) {
        set16(offset, value & 0xFFFF, writable & 0xFFFF, w1c & 0xFFFF);
        set16(offset + 2, value >> 16, writable >> 16, w1c >> 16);
    };
    const std::uint32_t family = board_.family();
    const bool newer = sarv_ids::is_newer_family(family);

    set16(0x00, sarv_ids::kVendorId);
    set16(0x02, board_.device_id);
    // Only the command bits in 0x0547 are writable; this includes memory decode, bus master and
    // interrupt disable.
    set16(0x04, 0x0000, 0x0547);
    set16(0x06, 0x0010, 0x0000, 0xF900);  // capability list present; error bits clear on write of one
    // Class code 0x02, subclass 0x00 is a network controller of the Ethernet kind; the low byte is
    // the revision.
    set32(0x08, 0x02000000u | board_.pci_revision);
    set32(0x0C, 0x00000000, 0x0000FFFF);
    // Only bits above size-1 are writable. A sizing write of all ones therefore reads back
    // ~(size-1) | 4, and the 4 marks a 64-bit memory BAR. The next dword is its fully writable
    // upper half.
    set32(0x10, 0x00000004, ~(kRegisterSpaceSize - 1));  // 64-bit memory BAR, 64 KB
    set32(0x14, 0, 0xFFFFFFFF);
    if (board_.management_bar) {
        set32(0x18, 0x00000004, ~(kManagementSpaceSize - 1));
        set32(0x1C, 0, 0xFFFFFFFF);
    }
    set16(0x2C, board_.subsystem_vendor_id);
    set16(0x2E, board_.subsystem_id);
    set8(0x34, static_cast<std::uint8_t>(kCapPowerManagement));
    // The interrupt line byte starts at 0x0B and is fully writable; the pin byte is fixed.
    set8(0x3C, 0x0B, 0xFF);
    set8(0x3D, 0x01);  // INTA

    // Capability list: power management -> MSI -> MSI-X -> PCI Express.
    const bool has_msi = board_.msi_messages > 0;
    const bool has_msix = board_.msix_messages > 0;
    const bool pcie = family_on_pcie(family);
    // The chain is built from its tail backward, so absent capabilities are skipped. For example,
    // MSI-X without MSI on PCI Express gives PM -> MSI-X -> PCIe. With none of them, PM's next
    // pointer is 0 and the list ends there.
    const std::uint32_t after_msix = pcie ? kCapPciExpress : 0;
    const std::uint32_t after_msi = has_msix ? kCapMsix : after_msix;
    const std::uint32_t after_pm = has_msi ? kCapMsi : after_msi;
    set8(kCapPowerManagement, 0x01);
    set8(kCapPowerManagement + 1, static_cast<std::uint8_t>(after_pm));
    set16(kCapPowerManagement + 2, 0xC803);                   // version 3, PME from D0, D3hot and D3cold
    // Power state bits 0-1 and PME enable bit 8 are writable; PME status bit 15 clears when
    // written with one.
    set16(kCapPowerManagement + 4, 0x0000, 0x0103, 0x8000);   // power state, PME enable; PME status clears on one
    if (has_msi) {
        // With one message, bit_width(1) - 1 = 0, so Multiple Message Capable is 0.
        const unsigned log2 = static_cast<unsigned>(std::bit_width(board_.msi_messages) - 1);
        set8(kCapMsi, 0x05);
        set8(kCapMsi + 1, static_cast<std::uint8_t>(after_msi));
        // 0x0080 advertises 64-bit addresses. Writable bits are the enable (bit 0) and Multiple
        // Message Enable (bits 4-6), which raise_interrupt reads.
        set16(kCapMsi + 2, static_cast<std::uint16_t>(0x0080 | (log2 << 1)), 0x0071);  // 64-bit capable
        // The low address bits 0-1 stay zero, which keeps message addresses dword-aligned.
        set32(kCapMsi + 4, 0, 0xFFFFFFFC);
        set32(kCapMsi + 8, 0, 0xFFFFFFFF);
        set16(kCapMsi + 12, 0, 0xFFFF);
    }
    if (has_msix) {
        set8(kCapMsix, 0x11);
        set8(kCapMsix + 1, static_cast<std::uint8_t>(after_msix));
        // The table size field holds count - 1, so 17 vectors read 16. Only enable (bit 15) and
        // function mask (bit 14) are writable.
        set16(kCapMsix + 2, static_cast<std::uint16_t>(board_.msix_messages - 1), 0xC000);
        set32(kCapMsix + 4, 0x00000A00);  // table in BAR 0
        set32(kCapMsix + 8, 0x00000B00);  // pending bits in BAR 0
    }
    if (pcie) {
        set8(kCapPciExpress, 0x10);
        set8(kCapPciExpress + 1, 0x00);
        set16(kCapPciExpress + 2, 0x0002);                        // version 2, endpoint
        set32(kCapPciExpress + 4, 0x00000001);                    // 256-byte payloads
        // Device control (the low half) is writable, and status bits 16-19 clear when written with
        // one.
        set32(kCapPciExpress + 8, 0x00002810, 0x0000FFFF, 0x000F0000);
        set32(kCapPciExpress + 12, 0x00000411);                   // 2.5 GT/s, x1, L0s and L1
        set32(kCapPciExpress + 16, 0x00110000, 0x000001FF);       // link at 2.5 GT/s, x1
        set32(kCapPciExpress + 20, 0);
        set32(kCapPciExpress + 24, 0);
        set32(kCapPciExpress + 28, 0);
        set32(kCapPciExpress + 32, 0);
    }

    // The chip's own configuration registers.
    const std::uint32_t revision_field = newer ? sarv_ids::kProductIdMarker : (board_.chip_rev_id & 0xFFFF);
    // Newer families show a marker in the upper half instead of their revision; the lower half is
    // driver-writable.
    set32(kCfgMiscHostControl, revision_field << 16, 0x0000FFFF);
    set32(0x6C, 0, 0xFFFFFFFF);
    // Bit 2: a conventional PCI bus; bit 1 follows the interrupt line (set while it is not asserted).
    set32(kCfgPciState, pci_state_at_power_on(), 0xFFFFFFF9);
    set32(0x74, 0, 0xFFFFFFFF);
    set32(kCfgRegisterWindowAddress, 0, 0xFFFFFFFF);
    set32(kCfgMemoryWindowAddress, 0, 0xFFFFFFFF);
    set32(kCfgRegisterWindowData, 0, 0xFFFFFFFF);
    set32(kCfgMemoryWindowData, 0, 0xFFFFFFFF);
    set32(0xB8, 0);
    // Product identifiers: grouped devices show their exact revision in 0xf4 or 0xfc and only the family in 0xbc.
    const bool in_f4 = newer && sarv_ids::listed(sarv_ids::kProductIdF4Devices, board_.device_id);
    const bool in_fc = newer && sarv_ids::listed(sarv_ids::kProductIdFCDevices, board_.device_id);
    const std::uint32_t family_only = board_.chip_rev_id & ~0xFFFu;
    // On newer chips 0xBC is read-only. Listed devices there show only the family part
    // (chip_rev_id & ~0xFFF), and unlisted ones show the full id. Older chips give a zeroed, fully
    // writable 0xBC.
    set32(0xBC, newer ? (in_f4 || in_fc ? family_only : board_.chip_rev_id) : 0, newer ? 0 : 0xFFFFFFFF);
    set32(0xC0, 0, 0xFFFFFFFF);
    set32(0xC4, 0, 0xFFFFFFFF);
    // Only a device on the matching list gets its exact id here; every other device reads zero.
    set32(0xF4, in_f4 ? board_.chip_rev_id : 0);
    set32(0xFC, in_fc ? board_.chip_rev_id : 0);
}

std::uint32_t EthController::pci_state_at_power_on() const {
    // Conventional-bus families also set bit 2. Both kinds start with bit 1 set, meaning the line
    // is not asserted.
    return family_on_pcie(board_.family()) ? 0x00000002 : 0x00000006;
}

// BAR 0 is the register file, and BAR 2 (config 0x18/0x1C) is the management space when present. A
// size of 0 means there is no such BAR.
std::uint64_t EthController::bar_size(unsigned bar) const {
    if (bar == 0) return kRegisterSpaceSize;
    if (bar == 2 && board_.management_bar) return kManagementSpaceSize;
    return 0;
}

unsigned EthController::message_capacity() const {
    // When both exist, the MSI-X count is reported rather than the MSI count.
    return board_.msix_messages > 0 ? board_.msix_messages : board_.msi_messages;
}

std::uint32_t EthController::config_dword(std::uint32_t offset) const {
    std::uint32_t value;
    // Masking with 0xFC keeps any offset within the 256-byte header and aligns it, so 0x107 reads
    // the dword at 0x04.
    std::memcpy(&value, config_.data() + (offset & 0xFC), 4);
    return value;
}

void EthController::set_config_dword(std::uint32_t offset, std::uint32_t value) {
    std::memcpy(config_.data() + (offset & 0xFC), &value, 4);
}

// A removed device reads all ones. Otherwise the chip blocks may answer first; only then come the
// live PCI state and the window data registers, which act on each read.
std::uint32_t EthController::read_config_dword(std::uint32_t offset) {
    offset &= 0xFC;
    if (removed_) return 0xFFFFFFFF;
    if (auto answered = chip_->read_config(offset)) return *answered;
    switch (offset) {
        case kCfgPciState: {
            const bool asserted = slot_ != nullptr && slot_->line_asserted();
            // Bit 1 is recomputed from the slot each time. While the line is asserted it reads 0,
            // whatever was stored.
            return (config_dword(offset) & ~0x2u) | (asserted ? 0u : 0x2u);
        }
        case kCfgRegisterWindowData:
            return window_read(config_dword(kCfgRegisterWindowAddress));
        case kCfgMemoryWindowData:
            return nic_memory(config_dword(kCfgMemoryWindowAddress));
        default:
            return config_dword(offset);
    }
}

// Each dword touched is read once and its bytes are sliced out. For example, offset 0x06 with
// length 2 reads dword 0x04 and returns its bytes 2 and 3. This means a partial read of a window
// data register still performs a full window read.
void EthController::config_read(std::uint32_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size();) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
        const std::uint32_t dword = read_config_dword(at);
        for (std::uint32_t byte = at & 3; byte < 4 && i < out.size(); ++byte, ++i) {
            out[i] = static_cast<std::uint8_t>(dword >> (8 * byte));
        }
    }
}

// A removed device ignores writes. Ordinary bytes are merged one by one through their masks, and
// the window data dwords are collected whole before they act.
void EthController::write_config_bytes(std::uint32_t offset, std::span<const std::uint8_t> in) {
    if (removed_) return;
    for (std::size_t i = 0; i < in.size();) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
        const std::uint32_t dword_offset = at & 0xFC;
        // The window data registers act on the whole dword, after the bytes written are merged in.
        if (dword_offset == kCfgRegisterWindowData || dword_offset == kCfgMemoryWindowData) {
            std::uint32_t value = config_dword(dword_offset);
            for (std::uint32_t byte = at & 3; byte < 4 && i < in.size(); ++byte, ++i) {
                // Bytes not written keep the dword's stored value, so a 1-byte write still
                // forwards a full 32-bit value through the window.
                value = (value & ~(0xFFu << (8 * byte))) | (static_cast<std::uint32_t>(in[i]) << (8 * byte));
            }
            set_config_dword(dword_offset, value);
            if (dword_offset == kCfgRegisterWindowData) {
                window_write(config_dword(kCfgRegisterWindowAddress), value);
            } else {
                set_nic_memory(config_dword(kCfgMemoryWindowAddress), value);
                // The chip blocks hear of the word only after it is stored, so anything they read
                // back already sees the new value.
                chip_->nic_memory_written(config_dword(kCfgMemoryWindowAddress), value);
            }
            continue;
        }
        const std::uint8_t old = config_[at];
        const std::uint8_t writable = config_writable_[at];
        const std::uint8_t clear = config_clear_on_one_[at] & in[i];
        // Writable bits take the new value, and write-one-to-clear bits written as 1 drop. For
        // example, status byte 0x07 at 0x80 with mask 0xF9, written with 0x80, becomes 0x00.
        config_[at] = static_cast<std::uint8_t>((old & ~writable & ~clear) | (in[i] & writable));
        ++i;
    }
}

void EthController::config_write(std::uint32_t offset, std::span<const std::uint8_t> in) {
    if (removed_) return;
    // The raw bytes are recorded before the masks apply, so the trace shows what was written
    // rather than what stuck.
    config_writes_.push_back(ConfigWrite{offset, std::vector<std::uint8_t>(in.begin(), in.end())});
    write_config_bytes(offset, in);
}

// Clears the whole register store, the low half of the command register (bus mastering included,
// so DMA is refused until it is set again), 0x0C, and the driver half of misc host control. The
// PCI state returns to its power-on value.
void EthController::reset_register_file() {
    std::fill(registers_.begin(), registers_.end(), 0u);
    set_config_dword(0x04, config_dword(0x04) & 0xFFFF0000u);
    set_config_dword(0x0C, 0);
    set_config_dword(kCfgMiscHostControl, config_dword(kCfgMiscHostControl) & 0xFFFF0000u);
    set_config_dword(kCfgPciState, pci_state_at_power_on());
    // Only legacy families 8 and 9 lose their MSI enable in a core reset (the driver writes it back on those).
    const std::uint32_t family = board_.chip_rev_id >> 12;
    if (board_.msi_messages > 0 && (family == 8 || family == 9)) {
        // Clears only the MSI enable bit, bit 0 of message control.
        config_[kCapMsi + 2] &= static_cast<std::uint8_t>(~0x01u);
    }
    window_only_.clear();  // the internal processors' memory, patches included
}

std::uint32_t EthController::window_word(std::uint32_t address) const {
    auto it = window_only_.find(address & ~3u);
    // A window address that was never written reads 0.
    return it == window_only_.end() ? 0 : it->second;
}

// Gives a raw view with no side effects: nothing is counted, no fault or chip hook applies, and
// window data is not triggered. Offsets past the register space read 0 here, but 0xFFFFFFFF
// through read_register.
std::uint32_t EthController::register_value(std::uint32_t offset) const {
    offset &= ~3u;
    if (offset < kConfigMirrorEnd) return config_dword(offset);
    if (offset >= kNicMemoryView && offset < kRegisterSpaceSize) return nic_memory(offset - kNicMemoryView);
    return offset < kRegisterSpaceSize ? registers_[offset / 4] : 0;
}

// Stores directly, bypassing the config byte masks, the chip hooks and the write trace.
void EthController::set_register(std::uint32_t offset, std::uint32_t value) {
    offset &= ~3u;
    if (offset < kConfigMirrorEnd) {
        set_config_dword(offset, value);
    } else if (offset >= kNicMemoryView && offset < kRegisterSpaceSize) {
        set_nic_memory(offset - kNicMemoryView, value);
    } else if (offset < kRegisterSpaceSize) {
        registers_[offset / 4] = value;
    }
}

// Runs in this order: count the read, check removal, check planned faults, then the config mirror,
// the chip blocks, the NIC-memory view and the plain store. The count increases even when the
// device is removed or the read faults.
std::uint32_t EthController::read_register(std::uint32_t offset, RegisterPath path) {
    (void)path;
    ++register_reads_;
    if (removed_) return 0xFFFFFFFF;
    offset &= ~3u;
    if (faults_.take(EthDeviceFaults::Kind::register_read, offset)) return 0xFFFFFFFF;
    if (offset < kConfigMirrorEnd) return read_config_dword(offset);
    if (std::uint32_t value = 0; chip_->read_register(offset, value)) return value;
    if (offset >= kNicMemoryView && offset < kRegisterSpaceSize) return nic_memory(offset - kNicMemoryView);
    return offset < kRegisterSpaceSize ? registers_[offset / 4] : 0xFFFFFFFF;
}

void EthController::write_register(std::uint32_t offset, std::uint32_t value, RegisterPath path) {
    if (removed_) return;
    offset &= ~3u;
    // The write is recorded before dispatch, so config mirror writes and writes a chip block
    // claims both show in writes_to.
    writes_.push_back(RegisterWrite{offset, value, path});
    if (offset < kConfigMirrorEnd) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        write_config_bytes(offset, bytes);
        return;
    }
    if (chip_->write_register(offset, value)) return;
    // Reaches this branch only when the chip blocks did not claim the offset; the store happens
    // before they are notified.
    if (offset >= kNicMemoryView && offset < kRegisterSpaceSize) {
        set_nic_memory(offset - kNicMemoryView, value);
        chip_->nic_memory_written(offset - kNicMemoryView, value);
        return;
    }
    if (offset < kRegisterSpaceSize) registers_[offset / 4] = value;
}

std::uint32_t EthController::mmio_read(unsigned bar, std::uint64_t offset, unsigned width) {
    if (removed_) {
        ++accesses_after_removal_;
        // All ones sized to the width: a width of 1 gives 0xFF, 2 gives 0xFFFF, and 4 gives
        // 0xFFFFFFFF.
        return 0xFFFFFFFF >> (32 - 8 * width);
    }
    const auto aligned = static_cast<std::uint32_t>(offset & ~3ull);
    const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    std::uint32_t dword;
    if (bar == 0) {
        dword = read_register(aligned, RegisterPath::Mmio);
    } else if (bar == 2 && board_.management_bar) {
        ++register_reads_;
        dword = chip_->management_read(aligned);
    } else {
        return 0xFFFFFFFF;
    }
    // Narrow reads still read the whole dword with all its side effects, then shift. For example,
    // offset 0x102 with width 2 reads 0x100 and returns bits 16-31.
    if (width == 4) return dword;
    const std::uint32_t mask = width == 1 ? 0xFFu : 0xFFFFu;
    return (dword >> shift) & mask;
}

void EthController::mmio_write(unsigned bar, std::uint64_t offset, std::uint32_t value, unsigned width) {
    if (removed_) {
        ++accesses_after_removal_;
        return;
    }
    const auto aligned = static_cast<std::uint32_t>(offset & ~3ull);
    const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    // Narrow writes are read-modify-write against the raw value, so read hooks and counters do not
    // fire. For example, byte 0xAB at 0x101 gives mask 0xFF00 and replaces bits 8-15 only.
    if (width != 4) {
        const std::uint32_t mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
        const std::uint32_t old = bar == 0 ? register_value(aligned) : management_word(aligned);
        value = (old & ~mask) | ((value << shift) & mask);
    }
    if (bar == 0) {
        write_register(aligned, value, RegisterPath::Mmio);
    } else if (bar == 2 && board_.management_bar) {
        chip_->management_write(aligned, value);
    }
}

// Addresses inside the register space behave exactly like MMIO reads, apart from the path tag. The
// Velka management range is next, and everything else comes from the window-only store.
std::uint32_t EthController::window_read(std::uint32_t address) {
    if (address < kRegisterSpaceSize) return read_register(address, RegisterPath::RegisterWindow);
    if (in_management_window(board_, address)) {
        return chip_->management_read(address - 0x10000);
    }
    return window_word(address);
}

void EthController::window_write(std::uint32_t address, std::uint32_t value) {
    if (address < kRegisterSpaceSize) {
        write_register(address, value, RegisterPath::RegisterWindow);
        return;
    }
    // Only window writes beyond the register space are recorded here, because write_register
    // records the others itself.
    writes_.push_back(RegisterWrite{address & ~3u, value, RegisterPath::RegisterWindow});
    if (in_management_window(board_, address)) {
        chip_->management_write(address - 0x10000, value);
        return;
    }
    window_only_[address & ~3u] = value;
}

// NIC-memory reads past the end return 0; set_nic_memory drops such writes.
std::uint32_t EthController::nic_memory(std::uint32_t address) const {
    return address < kNicMemorySize ? nic_memory_[address / 4] : 0;
}

void EthController::set_nic_memory(std::uint32_t address, std::uint32_t value) {
    if (address < kNicMemorySize) nic_memory_[address / 4] = value;
}

std::uint32_t EthController::management_word(std::uint32_t offset) const {
    // When a management processor exists it owns the space. Otherwise the local array answers, and
    // offsets past it read all ones.
    if (EthMproc* mproc = chip_->mproc()) return mproc->word(offset);
    return offset < management_.size() * 4 ? management_[offset / 4] : 0xFFFFFFFF;
}

void EthController::set_management_word(std::uint32_t offset, std::uint32_t value) {
    if (EthMproc* mproc = chip_->mproc()) {
        mproc->set_word(offset, value);
        return;
    }
    if (offset < management_.size() * 4) management_[offset / 4] = value;
}

// Returns the values written to one offset in write order, starting at index from. A caller can
// pass an earlier writes_.size() to see only later writes.
std::vector<std::uint32_t> EthController::writes_to(std::uint32_t offset, std::size_t from) const {
    std::vector<std::uint32_t> values;
    for (std::size_t i = from; i < writes_.size(); ++i) {
        if (writes_[i].offset == offset) values.push_back(writes_[i].value);
    }
    return values;
}

// Leaves accesses_after_removal_ and planned faults as they are.
void EthController::clear_traces() {
    writes_.clear();
    config_writes_.clear();
    register_reads_ = 0;
}

bool EthController::msi_enabled() const {
    // MSI enable is bit 0 of message control.
    return board_.msi_messages > 0 && (config_[kCapMsi + 2] & 0x01) != 0;
}

bool EthController::msix_enabled() const {
    // MSI-X enable is bit 15 of message control, which is bit 7 of its high byte.
    return board_.msix_messages > 0 && (config_[kCapMsix + 3] & 0x80) != 0;
}

// Tries MSI-X first, then MSI, then the INTx line. A planned interrupt fault swallows the event
// before any of them.
void EthController::raise_interrupt(unsigned vector) {
    if (removed_ || slot_ == nullptr) return;
    if (faults_.take(EthDeviceFaults::Kind::interrupt, vector)) return;
    if (msix_enabled()) {
        if ((config_[kCapMsix + 3] & 0x40) == 0) slot_->signal_table_entry(vector);  // unless the function is masked
        return;
    }
    if (msi_enabled()) {
        // Vectors fold into the enabled message count. For example, Multiple Message Enable 2
        // allows 4 messages, so vector 5 sends message 5 & 3 = 1; with the field at 0, every
        // vector sends message 0.
        const unsigned enabled = 1u << ((config_[kCapMsi + 2] >> 4) & 0x7);
        slot_->signal_message(vector & (enabled - 1));
        return;
    }
    // Interrupt disable is command bit 10, which is bit 2 of byte 0x05.
    const bool disabled = (config_[0x05] & 0x04) != 0;                        // command: interrupt disable
    const bool masked = (config_[kCfgMiscHostControl] & 0x02) != 0;          // chip: PCI interrupt masked
    if (!disabled && !masked) slot_->raise_line();
}

void EthController::lower_interrupt() {
    if (slot_ != nullptr) slot_->lower_line();
}

bool EthController::dma_read(std::uint64_t bus_address, std::span<std::byte> out) {
    if (removed_ || slot_ == nullptr) return false;
    // Bus master is command bit 2. Without it, the transfer is refused and a violation is reported
    // to the machine.
    if ((config_[0x04] & 0x04) == 0) {
        host::Machine::current().violation(name(), "DMA read while bus mastering is disabled");
        return false;
    }
    if (faults_.take(EthDeviceFaults::Kind::dma, static_cast<std::uint32_t>(EthDeviceFaults::DmaWay::read))) {
        // An injected read failure sets read DMA status to 1 and keeps the current write status.
        chip_->inject_dma_error(1, register_value(0x4c04));
        return false;
    }
    return slot_->dma_read(bus_address, out);
}

bool EthController::dma_write(std::uint64_t bus_address, std::span<const std::byte> in) {
    if (removed_ || slot_ == nullptr) return false;
    if ((config_[0x04] & 0x04) == 0) {
        host::Machine::current().violation(name(), "DMA write while bus mastering is disabled");
        return false;
    }
    if (faults_.take(EthDeviceFaults::Kind::dma, static_cast<std::uint32_t>(EthDeviceFaults::DmaWay::write))) {
        chip_->inject_dma_error(register_value(0x4804), 1);
        return false;
    }
    return slot_->dma_write(bus_address, in);
}

std::uint32_t EthController::dma_read32(std::uint64_t bus_address) {
    // The value starts as all ones, which is what comes back when the read is refused before
    // reaching the slot.
    std::uint32_t value = 0xFFFFFFFF;
    dma_read(bus_address, std::as_writable_bytes(std::span<std::uint32_t>(&value, 1)));
    return value;
}

bool EthController::dma_write32(std::uint64_t bus_address, std::uint32_t value) {
    return dma_write(bus_address, std::as_bytes(std::span<const std::uint32_t>(&value, 1)));
}

void EthDeviceFaults::fail_dma(DmaWay way, std::uint64_t nth) { plan(Kind::dma, static_cast<std::uint32_t>(way), nth); }

void EthDeviceFaults::lose_interrupt(unsigned vector, std::uint64_t nth) { plan(Kind::interrupt, vector, nth); }

void EthDeviceFaults::read_all_ones(std::uint32_t offset, std::uint64_t nth) {
    // The offset is aligned the same way read_register aligns it, so both lookups match.
    plan(Kind::register_read, offset & ~3u, nth);
}

void EthDeviceFaults::plan(Kind kind, std::uint32_t target, std::uint64_t nth) {
    // An nth of 0 counts as 1, meaning the next matching event.
    rules_.push_back({kind, target, nth == 0 ? 1 : nth, false});
}

// Every unfired rule for this kind and target counts down, and each fires on its nth match. One
// event can fire several rules, and it is taken if any rule fired.
bool EthDeviceFaults::take(Kind kind, std::uint32_t target) {
    bool taken = false;
    for (Rule& rule : rules_) {
        if (rule.fired || rule.kind != kind || rule.target != target) continue;
        if (--rule.remaining == 0) {
            rule.fired = true;
            taken = true;
        }
    }
    return taken;
}

void EthController::surprise_remove() {
    // Config reads then return all ones and writes are dropped, MMIO is counted as late access,
    // and the line is lowered so it does not stay asserted.
    removed_ = true;
    lower_interrupt();
}

}  // namespace devices
