// The chip probe: configuration and mapping, identification, quiescing, addresses, settings, management segment,
// PHY identification and the derived settings; and the identity helpers it uses.
#include "chip/chip_probe.h"

#include "chip/adapter_settings.h"
#include "chip/chip_access.h"
#include "chip/chip_reset.h"
#include "chip/interrupt_control.h"
#include "chip/nic_memory.h"
#include "chip/nvram.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_nvram.h"
#include "chip/regs_power.h"
#include "common/driver_globals.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "platform/pci.h"
#include "platform/time.h"

namespace {

constexpr ULONG MISC_HOST_CONTROL_PROBE = 0x9a;
// Bounds the wait for a PHY reset to clear: 50000 polls of 120 µs each, about six seconds, after
// which phy_wake_if_powered_down returns without reporting anything.
constexpr ULONG PHY_RESET_POLLS = 50000;
constexpr ULONG PHY_RESET_POLL_US = 120;

// Lets hw_probe bail out in one line: true when the read returned 0, otherwise false with the
// failing status left in *status for the caller to return.
bool read_config(AdapterContext* ctx, ULONG offset, ULONG* value, ULONG* status) {
    *status = pci_config_read32(ctx, offset, value);
    return *status == 0;
}

// Chooses the configuration offset of the product identifier, used when the misc host control word
// reports 0xf in its top nibble; two device lists select their own offsets, any other device the
// common one.
ULONG product_id_register(const AdapterContext* ctx) {
    if (sarv_ids::listed(sarv_ids::kProductIdF4Devices, ctx->pci_device_id)) return CFG_PRODUCT_ID_EXACT_A;
    if (sarv_ids::listed(sarv_ids::kProductIdFCDevices, ctx->pci_device_id)) return CFG_PRODUCT_ID_EXACT_B;
    return CFG_PRODUCT_ID;
}

// Family 5 is absent because hw_probe has already remapped it to 6 or 9 when this check runs;
// every newer-generation family passes.
bool family_supported(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_7, FAMILY_8, FAMILY_9,
                     FAMILY_A, FAMILY_B, FAMILY_C) ||
           chip_is_newer_gen(ctx);
}

// Must run after identification, since every branch depends on chip_family. Each register write is
// followed by a 40 µs stall; families 1 and 2 pause the on-chip processor, the others halt
// processor 1 and, except families 8 and 9, processor 2, and the memory window is then pointed
// back at offset 0.
void quiesce(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_7) {
        reg_write(ctx, REG_LOCAL_CONTROL, 0x9000);
        KeStallExecutionProcessor(40);
    }
    if (family_in(ctx, FAMILY_7, FAMILY_0)) {
        reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) & ~0x3800u);
        KeStallExecutionProcessor(40);
    } else if (family_in(ctx, FAMILY_2, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO)) {
        reg_write(ctx, REG_LOCAL_CONTROL, (reg_read(ctx, REG_LOCAL_CONTROL) & ~0x1800u) | 0x12000u);
        KeStallExecutionProcessor(40);
    }
    reg_write(ctx, CFG_CLOCK_CONTROL, family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_8, FAMILY_9) ? 0x6000000 : 0);
    KeStallExecutionProcessor(40);
    if (family_in(ctx, FAMILY_1, FAMILY_2)) {
        cpu_pause(ctx);
    } else {
        cpu_halt_all(ctx, 1);
        if (!family_in(ctx, FAMILY_8, FAMILY_9)) cpu_halt_all(ctx, 2);
    }
    reg_write(ctx, CFG_MEM_WINDOW_ADDRESS, 0);
}

// A chip a previous driver left running is stopped and reset before anything else is read from it.
void reset_if_left_running(AdapterContext* ctx) {
    // The chip counts as not running when write DMA block mode is off and host interrupts are
    // masked; only then is the reset skipped.
    if ((reg_read(ctx, REG_WRITE_DMA_MODE) & BLOCK_MODE_ENABLE) == 0 &&
        (reg_read(ctx, CFG_MISC_HOST_CONTROL) & MISC_HOST_MASK_INTERRUPT) != 0) {
        return;
    }
    disable_interrupts(ctx);
    if (!family_in(ctx, FAMILY_8, FAMILY_9)) cpu_halt_all(ctx, 1);
    reset_blocks(ctx);
    fw_write_reset_signature(ctx);
    // PCIe-generation chips are reset through the core clock, the others by the probe reset; both
    // paths then wait in fw_poll_boot_done.
    if (chip_is_pcie_gen(ctx)) {
        core_clock_reset(ctx);
    } else {
        chip_reset_for_probe(ctx);
    }
    fw_poll_boot_done(ctx);
}

// Family 0 revisions whose direct NIC-memory writes may land on the wrong word.
void memory_write_test(AdapterContext* ctx) {
    // Runs only for family 0 revisions 0, 0x100, 0x102 and 0x105 still on direct access, and only
    // when bit 2 of the PCI state word is clear. The probe word is zeroed, then the driver-state
    // word is written 0 and all-ones; a nonzero probe word afterwards means a write reached the
    // wrong word, and indirect_access is set.
    const ULONG revision = ctx->chip_rev_id;
    if (chip_family(ctx) != FAMILY_0 || ctx->indirect_access ||
        !(revision == 0 || revision == 0x100 || revision == 0x102 || revision == 0x105)) {
        return;
    }
    ULONG pci_state = 0;
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    if ((pci_state & 4) != 0) return;
    reg_write(ctx, NIC_DIRECT_VIEW + NIC_PROBE_WORD, 0);
    reg_write(ctx, NIC_DIRECT_VIEW + NIC_DRIVER_STATE, 0);
    reg_write(ctx, NIC_DIRECT_VIEW + NIC_DRIVER_STATE, 0xffffffff);
    if (reg_read(ctx, NIC_DIRECT_VIEW + NIC_PROBE_WORD) != 0) ctx->indirect_access = 1;
}

// Picks the NVRAM offset of this port's MAC address: 0x10 on family 0xc; 0xcc when family 2's
// dual-port bit 2 is set or a family 8/9 chip's PCI-X status bit 0 is set (a failed status read
// falls through); 0x7c otherwise.
ULONG nvram_mac_offset(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_C) return 0x10;
    if (family == FAMILY_2 && (reg_read(ctx, CFG_DUAL_PORT) & 4) != 0) return 0xcc;
    if (family_in(ctx, FAMILY_8, FAMILY_9) && ctx->pcix_cap != 0) {
        ULONG pcix_status = 0;
        if (pci_config_read32(ctx, ctx->pcix_cap + PCIX_CAP_STATUS, &pcix_status) == 0 && (pcix_status & 1) != 0) {
            return 0xcc;
        }
    }
    return 0x7c;
}

// Returns 0 with perm_mac_addr filled, or a failing NVRAM read status with perm_mac_addr
// untouched. Families 0xa, 0xb and the newer ones first try the NIC-memory copy, taken only when
// the high word's upper half holds the MAC signature; family 0xc always reads NVRAM.
ULONG read_permanent_address(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (family != FAMILY_C) {
        const ULONG high = nic_mem_read(ctx, NIC_MAC_ADDRESS_HIGH);
        if ((family_in(ctx, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx)) && (high >> 16) == sarv_ids::kMacSignature) {
            const ULONG low = nic_mem_read(ctx, NIC_MAC_ADDRESS_LOW);
            // High word bits 15-0 give bytes 0-1, the low word bytes 2-5 most significant first:
            // high ending in 0x0010 with low 0x18AABBCC yields 00:10:18:AA:BB:CC.
            const UCHAR mac[6] = {static_cast<UCHAR>(high >> 8), static_cast<UCHAR>(high),
                                  static_cast<UCHAR>(low >> 24), static_cast<UCHAR>(low >> 16),
                                  static_cast<UCHAR>(low >> 8),  static_cast<UCHAR>(low)};
            for (ULONG i = 0; i < 6; ++i) ctx->perm_mac_addr[i] = mac[i];
            return 0;
        }
    }
    ctx->nvram_if_ready = 0;
    nvram_interface_setup(ctx);
    const ULONG offset = nvram_mac_offset(ctx);
    ULONG first = 0;
    ULONG second = 0;
    if (const ULONG status = nvram_read(ctx, offset, &first); status != 0) return status;
    if (const ULONG status = nvram_read(ctx, offset + 4, &second); status != 0) return status;
    // The NVRAM layout differs: bytes 0-1 are the upper half of the first word, bytes 2-5 the
    // second word least significant first, so first 0x10000000 and second 0xCCBBAA18 also yield
    // 00:10:18:AA:BB:CC.
    const UCHAR mac[6] = {static_cast<UCHAR>(first >> 16), static_cast<UCHAR>(first >> 24),
                          static_cast<UCHAR>(second),      static_cast<UCHAR>(second >> 8),
                          static_cast<UCHAR>(second >> 16), static_cast<UCHAR>(second >> 24)};
    for (ULONG i = 0; i < 6; ++i) ctx->perm_mac_addr[i] = mac[i];
    return 0;
}

// Only boards with an NVRAM image, a boot table match and a subsystem vendor other than the
// excluded one get a boot VLAN, and only when word 0 holds the image signature; any failed read
// before the VLAN word leaves boot_vlan as it was.
void read_boot_vlan(AdapterContext* ctx) {
    if (ctx->nvram_image_state == NVRAM_IMAGE_ABSENT || ctx->boot_table_match != 1 ||
        ctx->pci_subsystem_vendor_id == sarv_ids::kBootVlanExcludedVendor) {
        return;
    }
    ULONG signature = 0;
    if (nvram_read(ctx, 0, &signature) != 0 || signature != NVRAM_IMAGE_SIGNATURE) return;
    ULONG value = 0;
    if (nvram_read(ctx, 0x9c, &value) != 0) return;
    // Word 0x9c holds a byte-swapped VLAN per function: the first function uses the low half, so
    // 0x3412 there gives 0x1234, the second the high half; bit 15 is masked off and then carries
    // bit 5 of word 0xc4 or 0xd4.
    const bool second_function = (reg_read(ctx, CFG_DUAL_PORT) & 4) != 0;
    if (!second_function) {
        ctx->boot_vlan = static_cast<USHORT>((((value & 0xff) << 8) | ((value >> 8) & 0xff)) & 0x7fff);
    } else {
        ctx->boot_vlan = static_cast<USHORT>((((value >> 8) & 0xff00) | (value >> 24)) & 0x7fff);
    }
    ULONG flags = 0;
    if (nvram_read(ctx, second_function ? 0xd4 : 0xc4, &flags) == 0 && (flags & 0x20) != 0) ctx->boot_vlan |= 0x8000;
}

// Sets port-type and PHY address defaults that classify_phy may later override. A signed boot
// configuration whose bits 4-5 read 0x20 marks SerDes outside family 0xc; on multi-function chips
// the straps decide instead and the PHY address is the function plus 8 for SerDes or plus 1 for
// copper, so function 1 with SerDes gives 9.
void serdes_and_phy_address_defaults(AdapterContext* ctx) {
    const bool signature = nic_mem_read(ctx, NIC_BOOT_CONFIG_SIGNATURE) == sarv_ids::kBootSignature;
    ctx->serdes =
        (!family_c(ctx) && signature && (nic_mem_read(ctx, NIC_BOOT_CONFIG) & 0x30) == 0x20) ? 1 : 0;
    ctx->phy_addr = 1;
    if (!chip_is_multi_function(ctx)) return;
    // Velka at exactly revision 0 reads its strap from the power strap status; every other
    // multi-function chip reads SerDes status bit 8.
    const bool strap = ctx->chip_rev_id == (FAMILY_VELKA << 12) ? (reg_read(ctx, REG_POWER_STRAP_STATUS) & 0x20) != 0
                                                                : (reg_read(ctx, REG_SERDES_STATUS) & 0x100) != 0;
    ctx->serdes = strap ? 1 : 0;
    ctx->phy_addr = ctx->pci_function + (strap ? 8 : 1);
}

// Returns 0 both when BAR2 cannot be read and when it holds no address once its four flag bits are
// masked, so a missing management space does not fail the probe; otherwise the mapping status.
ULONG map_management_space(AdapterContext* ctx) {
    ULONG low = 0;
    ULONG high = 0;
    if (pci_config_read32(ctx, CFG_BAR2_LOW, &low) != 0 || pci_config_read32(ctx, CFG_BAR2_HIGH, &high) != 0) {
        return 0;  // no management space to reach
    }
    low &= ~0xfu;
    if (low == 0 && high == 0) return 0;
    ctx->mproc_bar_address.QuadPart = static_cast<LONGLONG>((ULONG64{high} << 32) | low);
    return map_mproc_registers(ctx);
}

void build_host_segment(AdapterContext* ctx) {
    if (ctx->mproc_base == nullptr || ctx->phy_access_mode == 2) return;
    const bool velka_remote = chip_family(ctx) == FAMILY_VELKA && ctx->pci_function != 0;
    ULONG count = 0;
    // An existing segment's init count is carried over, so the count written below rises by one
    // per build; without the signature it starts at 0 and the first build writes 1. Velka
    // functions other than 0 leave mproc_event_disabled untouched.
    if (mproc_read(ctx, MPROC_HOST_SEGMENT) == MPROC_HOST_SIGNATURE) {
        count = mproc_read(ctx, MPROC_HOST_INIT_COUNT);
        if (!velka_remote) ctx->mproc_event_disabled = (mproc_read(ctx, MPROC_FW_FEATURES) >> 1) & 1;
    }
    // The whole segment is zeroed before any field is written, so nothing from an earlier instance
    // survives.
    for (ULONG offset = 0; offset < MPROC_HOST_SEGMENT_LENGTH; offset += 4) {
        mproc_write(ctx, MPROC_HOST_SEGMENT + offset, 0);
    }
    mproc_write(ctx, MPROC_HOST_SEGMENT, MPROC_HOST_SIGNATURE);
    mproc_write(ctx, MPROC_HOST_LENGTH, MPROC_HOST_SEGMENT_LENGTH);
    mproc_write(ctx, MPROC_HOST_DRIVER_VERSION, MPROC_DRIVER_VERSION_WORD);
    mproc_write(ctx, MPROC_HOST_PRODUCT_VERSION, parse_version_string(ctx));
    mproc_write(ctx, MPROC_HOST_INIT_COUNT, count + 1);
    mproc_write(ctx, MPROC_HOST_BEHAVIOUR, mproc_host_behaviour_word(ctx));
    // Announce the driver and clear locks a previous instance may have left behind.
    const ULONG enabled = ctx->mproc_enabled;
    ctx->mproc_enabled = 1;
    mproc_notify_driver_state(ctx, DRIVER_STATE_STARTED);
    for (ULONG lock = 0; lock < 8; ++lock) mproc_lock_release(ctx, lock, MPROC_LOCK_DRIVER_BIT);
    ctx->mproc_enabled = enabled;
}

// Acts only on the second of two BMCR reads. A powered-down PHY gets a reset write and a 120 µs
// stall, then is polled until power-down and reset both read clear; a failed read just repeats the
// poll.
void phy_wake_if_powered_down(AdapterContext* ctx) {
    ULONG control = 0;
    if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return;
    if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK || (control & BMCR_POWER_DOWN) == 0) return;
    phy_write(ctx, PHY_BMCR, BMCR_RESET);
    KeStallExecutionProcessor(120);
    for (ULONG poll = 0; poll < PHY_RESET_POLLS; ++poll) {
        control = 0;
        if (phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK && (control & (BMCR_POWER_DOWN | BMCR_RESET)) == 0) {
            return;
        }
        KeStallExecutionProcessor(PHY_RESET_POLL_US);
    }
}

// Settles phy_id and serdes in a fixed precedence. A listed SerDes board first forces the SerDes
// identifier; then the revision-masked identifier decides: the copper list clears serdes, the kept
// list leaves it, the SerDes identifier sets it, and any other takes the quirk row (its phy_id
// only when nonzero) or else valid boot candidates. UseEepromInfo with valid boot candidates
// overrides everything.
void classify_phy(AdapterContext* ctx, int quirk_index, const sarv_ids::BoardQuirkRow& quirk,
                  const BootCandidates& boot) {
    using namespace sarv_ids;
    if (board_uses_serdes(ctx->pci_device_id, ctx->pci_subsystem_vendor_id, ctx->pci_subsystem_id)) {
        ctx->phy_id = kPhySerdes;
    }
    const ULONG masked = ctx->phy_id & kPhyRevisionMask;
    if (listed(kCopperPhyIds, masked)) {
        ctx->serdes = 0;
    } else if (listed(kPortTypeKeptPhyIds, masked)) {
        // the straps or the boot code decided
    } else if (masked == kPhySerdes) {
        ctx->serdes = 1;
    } else if (quirk_index >= 0) {
        if (quirk.phy_id != 0) ctx->phy_id = quirk.phy_id;
        ctx->serdes = quirk.serdes != 0 ? 1 : 0;
    } else if (boot.valid) {
        ctx->phy_id = boot.phy_id;
        ctx->serdes = boot.serdes ? 1 : 0;
    }
    if (keyword_enabled(ctx->kw_UseEepromInfo) && boot.valid) {
        ctx->phy_id = boot.phy_id;
        ctx->serdes = boot.serdes ? 1 : 0;
    }
}

}  // namespace

// mii2 goes to bits 10-25, the top six bits of mii3 to bits 26-31 and its low ten bits stay: mii2
// 0x1234 and mii3 0x5678 give 0x5448D278.
ULONG phy_id_from_registers(ULONG mii2, ULONG mii3) {
    return ((mii2 & 0xffff) << 10) | ((mii3 & 0xfc00) << 16) | (mii3 & 0x3ff);
}

// The boot word holds mii2 in its upper half and mii3 in its lower, so the result equals
// phy_id_from_registers(word >> 16, word & 0xffff); a zero word gives 0.
ULONG phy_id_from_boot_word(ULONG word) {
    if (word == 0) return 0;
    return ((word >> 6) & 0x3fffc00) | ((word & 0xfc00) << 16) | (word & 0x3ff);
}

// True only when both the 4-bit field at bits 16-19 and the 3-bit field at bits 20-22 of the
// receive mode register are nonzero.
bool chip_strap_check(AdapterContext* ctx) {
    const ULONG mode = reg_read(ctx, REG_RX_MODE);
    return ((mode >> 16) & 0xf) != 0 && ((mode >> 20) & 7) != 0;
}

// Only the three multi-function families set pci_function and phy_absent here; family 2 gets its
// function from hw_probe afterwards. The NIC-memory straps copy wins over the register when its
// low half carries the expected tag. phy_absent means function 0 with strap field 3 or function 1
// with field 2, and on Pirel function 0 with bit 25.
void read_chip_function_number(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (chip_is_multi_function(ctx)) {
        const ULONG straps_register = reg_read(ctx, REG_POWER_STRAPS);
        if (family == FAMILY_VELKA) ctx->pci_function = (straps_register >> 29) & 1;
        if (family == FAMILY_PIREL) ctx->pci_function = (straps_register >> 30) & 3;
        if (family == FAMILY_DUNMO) ctx->pci_function = (straps_register >> 30) & 1;
        const ULONG copy = nic_mem_read(ctx, NIC_POWER_STRAPS);
        const ULONG straps = (copy & 0xffff) == 0x362c ? copy : straps_register;
        const ULONG f = ctx->pci_function;
        if (family == FAMILY_VELKA) {
            const ULONG field = (straps >> 26) & 7;
            ctx->phy_absent = (f == 0 && field == 3) || (f == 1 && field == 2);
        } else if (family == FAMILY_PIREL) {
            ctx->phy_absent = f == 0 && (straps & (1u << 25)) != 0;
        } else {
            const ULONG field = (straps >> 25) & 0x1f;
            ctx->phy_absent = (f == 0 && field == 3) || (f == 1 && field == 2);
        }
    }
    // Newer chips store bits 16-20 of their clock policy registers in cpmu_clock; the four compact
    // families read only three, leaving cpmu_clock[3] unset. Hoska first clears bits 17-19 and
    // sets bits 16 and 20 of the link-up policy, so its stored value reflects that write.
    if (chip_is_newer_gen(ctx)) {
        if (family == FAMILY_HOSKA) {
            reg_write(ctx, REG_CLOCK_POLICY_LINK_UP, (reg_read(ctx, REG_CLOCK_POLICY_LINK_UP) & 0xfff1ffff) | 0x110000);
        }
        const ULONG registers[4] = {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_LINK_IDLE, REG_CLOCK_POLICY_D0U,
                                    REG_CLOCK_POLICY_LOW_POWER};
        const ULONG count = family_in(ctx, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK) ? 3 : 4;
        for (ULONG i = 0; i < count; ++i) ctx->cpmu_clock[i] = static_cast<UCHAR>((reg_read(ctx, registers[i]) >> 16) & 0x1f);
    }
    if (family_in(ctx, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK)) {
        // The top two bits of the power clock status become phy_access_mode; build_host_segment
        // does nothing when it is 2.
        ctx->phy_access_mode = reg_read(ctx, REG_POWER_CLOCK_STATUS) >> 30;
    }
}

// Index 0, built from the keywords, is checked before the 12 table rows, so a keyword match wins
// over the table; a table match returns its position plus one.
int board_quirk_lookup(AdapterContext* ctx, sarv_ids::BoardQuirkRow* row) {
    const sarv_ids::BoardQuirkRow keywords{ctx->kw_Svid, ctx->kw_Ssid, ctx->kw_Phyid, ctx->kw_Serdes};
    for (int index = 0; index <= 12; ++index) {
        const sarv_ids::BoardQuirkRow& candidate = index == 0 ? keywords : sarv_ids::kBoardQuirks[index - 1];
        if (candidate.subsystem_vendor == ctx->pci_subsystem_vendor_id &&
            candidate.subsystem_id == ctx->pci_subsystem_id) {
            *row = candidate;
            return index;
        }
    }
    return -1;
}

// Subsystem identifier 0x1234 with vendor 0x5678 gives 0x12345678.
ULONG subsystem_pair(const AdapterContext* ctx) {
    return (ULONG{ctx->pci_subsystem_id} << 16) | ctx->pci_subsystem_vendor_id;
}

// Both subsystem values are cut to 16 bits and packed as in subsystem_pair; a listed device
// identifier alone is enough.
bool board_uses_serdes(ULONG device_id, ULONG subsystem_vendor, ULONG subsystem_id) {
    const ULONG pair = ((subsystem_id & 0xffff) << 16) | (subsystem_vendor & 0xffff);
    return sarv_ids::listed(sarv_ids::kSerdesBoardPairs, pair) ||
           sarv_ids::listed(sarv_ids::kSerdesDevices, static_cast<std::uint16_t>(device_id));
}

bool hoska_phy_supported(const AdapterContext* ctx) {
    return sarv_ids::listed(sarv_ids::kHoskaPhyIdsMasked, ctx->phy_id & sarv_ids::kPhyRevisionMask) ||
           sarv_ids::listed(sarv_ids::kHoskaPhyIdsExact, ctx->phy_id);
}

// Only the compact families look for an image; all others are marked present without a read. A
// compact chip whose NVRAM config bits under 0x3e00003 are all clear stays absent; otherwise word
// 0 must be the image signature or have 0xa5 as its top byte.
void bootcode_check(AdapterContext* ctx) {
    if (!chip_is_compact_gen(ctx)) {
        ctx->nvram_image_state = NVRAM_IMAGE_PRESENT;
        return;
    }
    ctx->nvram_image_state = NVRAM_IMAGE_ABSENT;
    if ((reg_read(ctx, REG_NVRAM_CONFIG1) & 0x3e00003) == 0) return;
    ULONG first = 0;
    if (nvram_read(ctx, 0, &first) == 0 && (first == NVRAM_IMAGE_SIGNATURE || (first >> 24) == 0xa5)) {
        ctx->nvram_image_state = NVRAM_IMAGE_PRESENT;
    }
}

// Reads OTP words 0xa0 and 0x82 after an initial command. Each command writes the control word
// with bit 0 set and then clear, and wait_done polls the status bit up to 5000 times at 10 µs,
// about 50 ms; the data register is read whether or not the bit came up.
void otp_read_phy_config(AdapterContext* ctx) {
    auto wait_done = [ctx] {
        for (ULONG poll = 0; poll < 5000 && (reg_read(ctx, REG_OTP_STATUS) & 1) == 0; ++poll) {
            KeStallExecutionProcessor(10);
        }
    };
    reg_write(ctx, REG_OTP_MODE, 1);
    reg_write(ctx, REG_OTP_CONTROL, 0x200009);
    reg_write(ctx, REG_OTP_CONTROL, 0x200008);
    wait_done();
    const ULONG addresses[2] = {0xa0, 0x82};
    ULONG values[2] = {};
    for (ULONG i = 0; i < 2; ++i) {
        reg_write(ctx, REG_OTP_ADDRESS, addresses[i]);
        reg_write(ctx, REG_OTP_CONTROL, 0x200001);
        reg_write(ctx, REG_OTP_CONTROL, 0x200000);
        wait_done();
        values[i] = reg_read(ctx, REG_OTP_READ_DATA);
    }
    // cfg1 keeps the low 16 bits of word 0xa0; cfg2 keeps only bits 21-31 of word 0x82.
    ctx->otp_phy_cfg1 = static_cast<USHORT>(values[0] & 0xffff);
    ctx->otp_phy_cfg2 = values[1] & 0xffe00000u;
}

// Runs only for families 0xa-0xc and the newer ones with a PCIe capability, reading it through the
// register window. From the link control and status dword: bit 8 clock power management, bits 0-1
// ASPM control, bits 16-19 speed, bits 20-23 width.
void pcie_link_status_read(AdapterContext* ctx) {
    if (!(family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx)) || ctx->pcie_cap == 0) return;
    const ULONG link = reg_read(ctx, ctx->pcie_cap + PCIE_CAP_LINK_CONTROL);
    ctx->pcie_clkpm_enabled = static_cast<UCHAR>((link >> 8) & 1);
    ctx->pcie_aspm_control = static_cast<UCHAR>(link & 3);
    ctx->pcie_link_speed = static_cast<UCHAR>((link >> 16) & 0xf);
    ctx->pcie_link_width = static_cast<UCHAR>((link >> 20) & 0xf);
}

void feature_flags_default(AdapterContext* ctx) {
    // The bits are ORed in, so whatever the keyword already held stays; Casko is left as
    // configured.
    if (chip_family(ctx) != FAMILY_CASKO) ctx->kw_UserTaskOffloadCapDisable |= 0x3c00000;
}

// Packs a dotted version one byte per number from the top, low byte 0: "7.10" gives 0x070A0000 and
// "1.2.3" gives 0x01020300. Four numbers, a number over 255 or of four digits, or any other
// character gives 0, as does an empty string. Reading stops at the stored length, clamped to the
// buffer, or the first NUL.
ULONG parse_version_string(const AdapterContext* ctx) {
    ULONG length = ctx->product_version_length;
    if (length > sizeof(ctx->product_version)) length = sizeof(ctx->product_version);
    ULONG numbers[3] = {};
    ULONG count = 0;
    ULONG digits = 0;
    for (ULONG i = 0; i < length; ++i) {
        const char c = ctx->product_version[i];
        if (c == '\0') break;  // the stored length counts the terminator
        if (c == '.') {
            if (++count == 3) return 0;  // more than three numbers
            digits = 0;
            continue;
        }
        // Only a dotted version of numbers up to 255 is passed on to the management firmware.
        if (c < '0' || c > '9' || ++digits > 3) return 0;
        numbers[count] = numbers[count] * 10 + static_cast<ULONG>(c - '0');
        if (numbers[count] > 255) return 0;
    }
    return (numbers[0] << 24) | (numbers[1] << 16) | (numbers[2] << 8);
}

// Each stage needs the ones before it: configuration and mapping, chip_rev_id, quiescing, the MAC
// address, settings and keywords, the management segment, then the PHY. Returns 0, a failing
// configuration, mapping, NVRAM or keyword status, HW_PROBE_UNSUPPORTED or HW_PROBE_NO_PHY; an
// early return leaves ctx filled only up to that point.
ULONG hw_probe(AdapterContext* ctx) {
    ULONG status = 0;
    ULONG value = 0;

    // Configuration and mapping.
    if (!read_config(ctx, PCI_VENDOR_ID_OFFSET, &value, &status)) return status;
    ctx->pci_vendor_id = static_cast<USHORT>(value);
    ctx->pci_device_id = static_cast<USHORT>(value >> 16);
    if (!read_config(ctx, PCI_INTERRUPT_LINE_OFFSET, &value, &status)) return status;
    ctx->interrupt_line = static_cast<UCHAR>(value);
    ctx->interrupt_pin = static_cast<UCHAR>(value >> 8);
    if (!read_config(ctx, PCI_SUBSYSTEM_VENDOR_OFFSET, &value, &status)) return status;
    ctx->pci_subsystem_vendor_id = static_cast<USHORT>(value);
    ctx->pci_subsystem_id = static_cast<USHORT>(value >> 16);
    if (!read_config(ctx, PCI_CACHE_LINE_OFFSET, &value, &status)) return status;
    ctx->pci_config_0c = value;
    ctx->cache_line_size = static_cast<UCHAR>(value);
    // The register BAR must have been read and assigned: physical address 0 is never the registers.
    ULONG bar_low = 0;
    ULONG bar_high = 0;
    // The high half is read first; the low dword's four flag bits are masked before the two are
    // joined.
    if (!read_config(ctx, CFG_BAR0_HIGH, &bar_high, &status)) return status;
    if (!read_config(ctx, PCI_BAR0_OFFSET, &bar_low, &status)) return status;
    ctx->reg_bar_address.QuadPart = static_cast<LONGLONG>((ULONG64{bar_high} << 32) | (bar_low & ~0xfu));
    if (ctx->reg_bar_address.QuadPart == 0) return NDIS_STATUS_FAILURE;
    if (const ULONG mapped = map_registers(ctx); mapped != 0) return mapped;

    ULONG pci_state = 0;
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    // pci_state_flag is 1 when bit 2 of the PCI state word is clear, the same bit
    // memory_write_test checks.
    ctx->pci_state_flag = (pci_state & 4) == 0 ? 1 : 0;
    ctx->pm_cap = pci_find_capability(ctx, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    ctx->msi_cap = pci_find_capability(ctx, PCI_CAPABILITY_ID_MSI);
    ctx->pcie_cap = pci_find_capability(ctx, PCI_CAPABILITY_ID_PCI_EXPRESS);
    ctx->vpd_cap = pci_find_capability(ctx, PCI_CAPABILITY_ID_VPD);
    ctx->pcix_cap = pci_find_capability(ctx, PCI_CAPABILITY_ID_PCIX);

    // Clearing bits 0-1 of the power management control/status selects D0; bit 15, PME status, is
    // written 1, which the PCI power management standard defines as clearing it.
    if (ctx->pm_cap != 0) {
        ULONG pmcsr = 0;
        pci_config_read32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, &pmcsr);
        pci_config_write32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, (pmcsr & ~3u) | 0x8000);
    }
    ULONG command = 0;
    pci_config_read32(ctx, PCI_COMMAND_OFFSET, &command);
    // Memory write and invalidate (bit 4) is cleared and bus mastering set; if memory decoding was
    // off it is turned on by an extra write first. Only the final write's status is checked.
    command = (command & ~0x10u) | PCI_ENABLE_BUS_MASTER;
    if ((command & PCI_ENABLE_MEMORY_SPACE) == 0) {
        command |= PCI_ENABLE_MEMORY_SPACE;
        pci_config_write32(ctx, PCI_COMMAND_OFFSET, command);
    }
    ctx->pci_command = command;
    if (const ULONG written = pci_config_write32(ctx, PCI_COMMAND_OFFSET, command); written != 0) return written;

    ctx->misc_host_ctrl = MISC_HOST_CONTROL_PROBE;
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    reg_write(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    // Identification. The revision is taken before the mode register is written so that Dunmo keeps its own mode
    // bits (the revision sits in read-only bits that the writes above do not touch).
    ULONG misc = 0;
    if (!read_config(ctx, CFG_MISC_HOST_CONTROL, &misc, &status)) return status;
    // A top nibble of 0xf sends the probe to the product identifier register; otherwise the
    // revision is the upper half of the misc host control word. Velka revision 0x200 is then
    // recorded as Dunmo revision 0.
    if ((misc >> 28) == 0xf) {
        ULONG product = 0;
        if (!read_config(ctx, product_id_register(ctx), &product, &status)) return status;
        ctx->chip_rev_id = product;
    } else {
        ctx->chip_rev_id = misc >> 16;
    }
    if (ctx->chip_rev_id == ((FAMILY_VELKA << 12) | 0x200)) ctx->chip_rev_id = FAMILY_DUNMO << 12;
    // Dunmo keeps bits 6, 7, 15 and 18 of its current mode control; every other chip gets the
    // plain value.
    ULONG mode_control = 0x10012;
    if (chip_family(ctx) == FAMILY_DUNMO) {
        mode_control |= reg_read(ctx, REG_MODE_CONTROL) & ((1u << 6) | (1u << 7) | (1u << 15) | (1u << 18));
    }
    reg_write(ctx, REG_MODE_CONTROL, mode_control);
    reg_write(ctx, REG_MEMORY_ARBITER_MODE, reg_read(ctx, REG_MEMORY_ARBITER_MODE) | 2);
    // The first indirect read's value is discarded. Family 5 becomes 6 when its straps read 0 or
    // 0x8000 and 9 otherwise, keeping its revision bits.
    if (chip_family(ctx) == FAMILY_5) {
        reg_read_indirect(ctx, REG_MISC_CONFIG);
        const ULONG straps = reg_read_indirect(ctx, REG_MISC_CONFIG) & MISC_CONFIG_STRAPS;
        const ULONG family = (straps == 0 || straps == 0x8000) ? 6 : 9;
        ctx->chip_rev_id = (family << 12) | chip_revision(ctx);
    }
    // A PCI revision ID of 0xa0 or above replaces the revision's low byte: 0xa2 gives 0x02.
    if (chip_family(ctx) == FAMILY_9) {
        ULONG revision = 0;
        pci_config_read32(ctx, PCI_REVISION_ID_OFFSET, &revision);
        if ((revision & 0xff) >= 0xa0) {
            ctx->chip_rev_id = (ctx->chip_rev_id & ~0xffu) | (((revision & 0xff) - 0xa0) & 0xff);
        }
    }
    read_chip_function_number(ctx);
    if (chip_family(ctx) == FAMILY_2) {
        ULONG dual = 0;
        pci_config_read32(ctx, CFG_DUAL_PORT, &dual);
        ctx->pci_function = (dual >> 2) & 1;
    }
    // Unsupported families and Tovak revision 0x100 stop the probe before quiescing.
    if (!family_supported(ctx) || ctx->chip_rev_id == ((FAMILY_TOVAK << 12) | 0x100)) return HW_PROBE_UNSUPPORTED;

    // Quiescing the chip.
    quiesce(ctx);
    // Hoska keeps bits 27, 28, 30 and 31 besides the common strap bits; Hoska with bit 28 set is
    // unsupported.
    ctx->strap_bits = reg_read(ctx, REG_MISC_CONFIG) & (hoska(ctx) ? 0xd8000000u | MISC_CONFIG_STRAPS : MISC_CONFIG_STRAPS);
    if (hoska(ctx) && (ctx->strap_bits & (1u << 28)) != 0) return HW_PROBE_UNSUPPORTED;
    if (nic_mem_read(ctx, NIC_BOOT_CONFIG_SIGNATURE) == sarv_ids::kBootSignature &&
        (nic_mem_read(ctx, NIC_BOOT_CONFIG) & (1u << 21)) != 0) {
        ctx->mproc_enabled = 1;
    }
    if (ctx->chip_rev_id == ((FAMILY_TROMBI << 12) | 0x100)) otp_read_phy_config(ctx);
    // Both run before the permanent address is read, so it comes from a stopped chip using the
    // access mode the test chose.
    reset_if_left_running(ctx);
    memory_write_test(ctx);

    // Addresses.
    if (const ULONG read = read_permanent_address(ctx); read != 0) return read;
    if (!ctx->boot_table_match && !family_c(ctx)) {
        ctx->boot_table_match = boot_table_has_mac(driver_globals.boot_table, ctx->perm_mac_addr) ? 1 : 0;
    }
    // Must precede read_boot_vlan, which needs nvram_image_state as well as the boot_table_match
    // set just above.
    bootcode_check(ctx);
    read_boot_vlan(ctx);
    for (ULONG i = 0; i < 6; ++i) ctx->mac_addr[i] = ctx->perm_mac_addr[i];

    // Settings, keywords and management segment.
    settings_code_defaults(ctx);
    serdes_and_phy_address_defaults(ctx);
    if (const ULONG keywords = read_registry_parameters(ctx); keywords != 0) return keywords;
    settings_wake_keywords(ctx);
    if (chip_has_mproc(ctx)) {
        if (const ULONG mapped = map_management_space(ctx); mapped != 0) return mapped;
    }
    build_host_segment(ctx);
    sarv_ids::BoardQuirkRow quirk{};
    // The quirk row and boot candidates are gathered here but applied only by classify_phy once
    // the PHY identifier is read.
    const int quirk_index = board_quirk_lookup(ctx, &quirk);
    settings_ring_keywords(ctx);
    BootCandidates boot{};
    settings_boot_config(ctx, &boot);
    // Family 0xc resets a powered-down PHY here, before the ASF decision; it still passes
    // phy_wake_if_powered_down later.
    if (family_c(ctx)) {
        ULONG control = 0;
        const bool read = phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK &&
                          phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK;
        if (read && (control & BMCR_POWER_DOWN) != 0) {
            phy_reset(ctx);
            KeStallExecutionProcessor(120);
        }
    }
    settings_asf_decision(ctx);

    // PHY.
    const bool fast_mi = family_in(ctx, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK,
                                   FAMILY_VORSK, FAMILY_CASKO, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
    // The ten newer families get 0xc8000, the others 0xc0000; a 40 µs stall follows before the
    // first PHY access.
    ctx->mi_mode_value = fast_mi ? 0xc8000 : 0xc0000;
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
    KeStallExecutionProcessor(40);
    phy_wake_if_powered_down(ctx);
    ULONG mii2 = 0;
    ULONG mii3 = 0;
    // An identifier that cannot be read counts as none (the board's or the generic PHY stands in).
    if (phy_read(ctx, PHY_ID1, &mii2) != PHY_ACCESS_OK || phy_read(ctx, PHY_ID2, &mii3) != PHY_ACCESS_OK) {
        mii2 = 0;
        mii3 = 0;
    }
    ctx->phy_id = phy_id_from_registers(mii2, mii3);
    if (hoska(ctx) && !hoska_phy_supported(ctx)) return HW_PROBE_UNSUPPORTED;
    ctx->gig_disabled = 0;
    // gig_disabled is cleared first, so only Hoska, by misc config bit 27 or a listed PHY, sets
    // it.
    if (hoska(ctx) &&
        ((reg_read(ctx, REG_MISC_CONFIG) & (1u << 27)) != 0 ||
         sarv_ids::listed(sarv_ids::kHoskaGigDisabledPhyIds, ctx->phy_id & sarv_ids::kPhyRevisionMask))) {
        ctx->gig_disabled = 1;
    }
    // The identifier is read before this reset, which is skipped when keep_link_speed is set.
    if (!ctx->keep_link_speed) {
        phy_reset(ctx);
        KeStallExecutionProcessor(120);
    }
    const bool hoska_subset =
        sarv_ids::listed(sarv_ids::kHoskaExtendedControlPhyIds, ctx->phy_id & sarv_ids::kPhyRevisionMask);
    if (!family_c(ctx) && (!hoska(ctx) || hoska_subset)) {
        phy_modify(ctx, PHY_EXT_CONTROL, 1, 0);
    }
    // classify_phy may replace phy_id, so the supported check sees its result; an unlisted copper
    // PHY fails family 7 and falls back to the generic identifier elsewhere.
    classify_phy(ctx, quirk_index, quirk, boot);
    if (!sarv_ids::listed(sarv_ids::kSupportedPhyIds, ctx->phy_id & sarv_ids::kPhyRevisionMask) && !ctx->serdes) {
        if (chip_family(ctx) == FAMILY_7) return HW_PROBE_NO_PHY;
        ctx->phy_id = sarv_ids::kPhyGeneric;
    }

    // Finish.
    settings_derived(ctx, boot);
    settings_final(ctx);
    mproc_update_driver_state(ctx);
    return 0;
}
