// Device power states and wake: D0 and the D1-D3 sequence, the wake-pattern table, its upload, the offload hand-off.
#include "chip/device_power.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/hw_init.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/nic_firmware.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_filter.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_mproc.h"
#include "chip/regs_nvram.h"
#include "chip/regs_power.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "platform/time.h"
#include "sarv_ids.h"

namespace {

constexpr ULONG LOCAL_CONTROL_KEEP = 0x03fff8f8;       // the bits of local control the saved word tracks
constexpr ULONG LOCAL_CONTROL_WAKE_ON_LINK = 0xc0000000;
constexpr ULONG LOCAL_CONTROL_OUTPUTS = 0x1f800;       // the general-purpose outputs that move the board's power
constexpr ULONG LOCAL_CONTROL_INTERRUPT_BIT = 0x80;
constexpr ULONG MSP0_SIGNATURE = 0x4d535030;            // "MSP0"
constexpr ULONG BOOT_DONE_POLLS = 6000;
constexpr ULONG BOOT_DONE_POLL_US = 40;
constexpr ULONG WAKE_LINK_POLLS = 10000;
constexpr ULONG WAKE_LINK_POLL_US = 200;
// 64 pairs of two bytes cover the whole pattern image, one group of records per pair.
constexpr ULONG PATTERN_RECORDS_PAIRS = 64;

// Wake speeds of "WolSpeed".
constexpr ULONG WOL_SPEED_10 = 1;
constexpr ULONG WOL_SPEED_100 = 2;
constexpr ULONG WOL_SPEED_1000 = 3;

constexpr ULONG MAC_STATUS_WAKE_ON_LINK = 0x18;

// Shorthand used by the keyword tests below.
bool on(ULONG keyword) { return keyword_enabled(keyword); }

// Families whose two functions (or more) keep per-function status fields under the chip lock.
bool keeps_function_fields(const AdapterContext* ctx) {
    return chip_is_paired_legacy(ctx) || chip_is_multi_function(ctx);
}

// Families 4, 6, 8-0xc and the ten newer ones.
bool later_pcie_set(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
           chip_is_newer_gen(ctx);
}

// A linear scan of a fixed device-ID table against the adapter's PCI device ID.
template <size_t N>
bool device_listed(const AdapterContext* ctx, const std::uint16_t (&devices)[N]) {
    for (const std::uint16_t device : devices) {
        if (ctx->pci_device_id == device) return true;
    }
    return false;
}

// Busy-waits count times for us microseconds each. stall_times(1000, 200) holds the processor for
// 200 ms in total.
void stall_times(ULONG count, ULONG us) {
    for (ULONG i = 0; i < count; ++i) KeStallExecutionProcessor(us);
}

// OR-only read-modify-write: bits already set stay set and none are cleared.
void set_reg_bits(AdapterContext* ctx, ULONG reg, ULONG bits) { reg_write(ctx, reg, reg_read(ctx, reg) | bits); }

// The cache and the register are kept in step here. Some later code still reads REG_MAC_MODE back
// instead of using the cache.
void write_mac_mode(AdapterContext* ctx, ULONG value) {
    ctx->mac_mode = value;
    reg_write(ctx, REG_MAC_MODE, value);  // dropped when the function has no PHY
}

// A pattern-table entry selects pattern byte k when its mask reaches byte k / 8 and has bit k mod 8.
bool entry_selects(const WakePatternEntry& entry, ULONG k) {
    // For example, k = 10 needs mask_length of at least 2 and bit 2 of mask[1].
    return k / 8 < entry.mask_length && (entry.mask[k / 8] & (1u << (k % 8))) != 0;
}

// Builds an entry's mask and image from the caller's mask and pattern (pattern_size bytes readable).
void fill_entry(WakePatternEntry* entry, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                ULONG pattern_size) {
    // Both arrays are zeroed so unselected positions and bytes past the pattern read 0.
    // entry_matches and pattern_record rely on that.
    RtlZeroMemory(entry->mask, sizeof(entry->mask));
    RtlZeroMemory(entry->image, sizeof(entry->image));
    entry->mask_length = mask_length;
    entry->pattern_size = pattern_size;
    for (ULONG m = 0; m < mask_length; ++m) {
        entry->mask[m] = mask[m];
        for (ULONG b = 0; b < 8; ++b) {
            const ULONG k = 8 * m + b;
            // Only selected bytes inside pattern_size are copied. A mask bit beyond pattern_size
            // leaves its image byte at 0.
            if ((mask[m] & (1u << b)) != 0 && k < pattern_size) entry->image[k] = pattern[k];
        }
    }
}

// Refuses what the chip cannot match: a mask outside 1-16 bytes, or a size that ends no pair within the mask.
bool pattern_shape_valid(ULONG mask_length, const UCHAR* mask, const UCHAR* pattern, ULONG pattern_size) {
    // A mask of 1 to WAKE_PATTERN_MASK_MAX bytes covers 8 pattern bytes per mask byte. With
    // mask_length 2, pattern_size may be 1 to 16.
    if (mask_length == 0 || mask_length > WAKE_PATTERN_MASK_MAX) return false;
    if (pattern_size == 0 || pattern_size > 8 * mask_length) return false;
    return mask != nullptr && pattern != nullptr;
}

// True when the stored entry holds exactly this mask and, at every selected position, this pattern byte.
bool entry_matches(const WakePatternEntry& entry, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                   ULONG pattern_size) {
    // Only the first mask_length mask bytes are compared, and the stored mask_length is not looked
    // at. Each caller decides whether it must also be equal.
    for (ULONG m = 0; m < mask_length; ++m) {
        if (entry.mask[m] != mask[m]) return false;
        for (ULONG b = 0; b < 8; ++b) {
            const ULONG k = 8 * m + b;
            // The expected byte is built the same way fill_entry stores it: the pattern byte when
            // selected and inside pattern_size, otherwise 0.
            const UCHAR wanted = (mask[m] & (1u << b)) != 0 && k < pattern_size ? pattern[k] : 0;
            if (entry.image[k] != wanted) return false;
        }
    }
    return true;
}

// Returns the first entry, among the first limit entries, whose mask_length is 0 (the free
// marker), or nullptr when all are used.
WakePatternEntry* first_free_entry(AdapterContext* ctx, ULONG limit) {
    for (ULONG i = 0; i < limit; ++i) {
        if (ctx->wake_patterns[i].mask_length == 0) return &ctx->wake_patterns[i];
    }
    return nullptr;
}

// Packs four bytes, the first in bits 31-24.
ULONG pack_be(const UCHAR* bytes) {
    // For example, the bytes 1, 2, 3, 4 give 0x01020304.
    return (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
}

// Writes in 4-byte steps and zero-pads a short tail. Length 6 writes two words, the second holding
// bytes 4 and 5 in its top 16 bits.
void write_be_words(AdapterContext* ctx, ULONG address, const UCHAR* bytes, ULONG length) {
    for (ULONG offset = 0; offset < length; offset += 4) {
        UCHAR word[4] = {};
        for (ULONG i = 0; i < 4 && offset + i < length; ++i) word[i] = bytes[offset + i];
        nic_mem_write(ctx, address + offset, pack_be(word));
    }
}

// Whether the management firmware takes the patterns instead of the chip's pattern-match memory.
bool mgmt_takes_patterns(AdapterContext* ctx) {
    // The order decides the result. Active management firmware always takes the patterns, and
    // without ASF the chip's memory is used. With ASF, firmware takes them when mproc is off or on
    // family CASKO. On LEFFA it takes them only with mproc events on and feature bit 0x40 clear.
    if (mgmt_fw_active(ctx)) return true;
    if (!asf_on(ctx)) return false;
    if (!ctx->mproc_enabled || chip_family(ctx) == FAMILY_CASKO) return true;
    return chip_family(ctx) == FAMILY_LEFFA && !ctx->mproc_event_disabled &&
           (mproc_read(ctx, MPROC_FEATURES) & 0x40) == 0;
}

// A result of 0 tells mproc_wake_pattern_upload to skip the chip's memory.
ULONG pattern_memory_base(const AdapterContext* ctx) {
    if (chip_is_multi_function(ctx)) return NIC_PATTERN_MEMORY_MULTI_FUNCTION;
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9)) return NIC_PATTERN_MEMORY_LEGACY;
    if (family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx)) return NIC_PATTERN_MEMORY_LATER;
    return 0;  // families 0, 1, 2, 5 and 7 have no pattern-match memory
}

// The legacy base is the fallback for every family not matched above.
ULONG mgmt_pattern_base(const AdapterContext* ctx) {
    if (chip_is_multi_function(ctx)) return NIC_MGMT_PATTERNS_MULTI_FUNCTION;
    if (family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx)) return NIC_MGMT_PATTERNS_LATER;
    return NIC_MGMT_PATTERNS_LEGACY;
}

// The management firmware's bitmap: bit n of byte k when pattern n selects byte k and pattern wake is on.
void build_mgmt_bitmap(const AdapterContext* ctx, UCHAR* bitmap) {
    // The whole bitmap is cleared first, so with pattern wake (bit 1 of wake_enabled) off the
    // firmware gets an all-zero bitmap.
    RtlZeroMemory(bitmap, WAKE_PATTERN_IMAGE_SIZE);
    if ((ctx->wake_enabled & 2) == 0) return;
    // Only the first eight entries are used, one bit per entry in each byte. For example, entry 3
    // selecting byte 5 sets bit 3 of bitmap[5].
    for (ULONG n = 0; n < 8; ++n) {
        for (ULONG k = 0; k < WAKE_PATTERN_IMAGE_SIZE; ++k) {
            if (entry_selects(ctx->wake_patterns[n], k)) bitmap[k] = static_cast<UCHAR>(bitmap[k] | (1u << n));
        }
    }
}

// The three entries' contributions to one record of the pattern-match memory.
void pattern_record(const AdapterContext* ctx, ULONG pair, ULONG group, ULONG* word0, ULONG* word1) {
    // Each record covers pattern bytes 2*pair and 2*pair+1 for entries 3*group to 3*group+2.
    ULONG compare = 0;
    ULONG ends = 0;
    ULONG data[3] = {};
    for (ULONG slot = 0; slot < 3; ++slot) {
        // The entry is copied by value, so the free-entry defaults below never reach the table.
        WakePatternEntry entry = ctx->wake_patterns[3 * group + slot];
        if (entry.mask_length == 0) {
            // A free entry compares all 128 bytes against 0 and ends in the last pair.
            entry.mask_length = WAKE_PATTERN_MASK_MAX;
            RtlFillMemory(entry.mask, sizeof(entry.mask), 0xff);
            entry.pattern_size = WAKE_PATTERN_IMAGE_SIZE;
        }
        // Mask byte pair/4 holds 2 bits for each of its four pairs. An entry whose mask ends
        // before this pair adds nothing to the record.
        if (pair / 4 >= entry.mask_length) continue;
        const ULONG first = 2 * pair;
        // For example, pair 5 reads mask byte 1 shifted right by 2, giving the bits for bytes 10
        // and 11.
        const ULONG bits = (entry.mask[pair / 4] >> (2 * (pair % 4))) & 3;  // bit 0: byte 2P, bit 1: byte 2P+1
        const ULONG shift = 28 - 2 * slot;
        // The two bits are swapped when placed, so byte 2P's bit lands in the higher position.
        // Slot 0 uses bits 29-28, slot 1 bits 27-26 and slot 2 bits 25-24.
        compare |= (((bits & 1) << 1) | ((bits >> 1) & 1)) << shift;
        // Marks the pair that holds the pattern's last byte, in bit 18, 17 or 16 for slots 0-2.
        // Size 10 ends at pair 4 (8 + 2 = 10), and size 11 at pair 5 (10 + 2 = 11 + 1). A free
        // entry of size 128 ends at pair 63.
        if (first + 2 == entry.pattern_size || first + 2 == entry.pattern_size + 1) ends |= 1u << (18 - slot);
        // Byte 2P goes in the high half and byte 2P+1 in the low half. Slot 0 fills word0's low 16
        // bits, and slots 1 and 2 fill word1's halves.
        data[slot] = (ULONG{entry.image[first]} << 8) | entry.image[first + 1];
    }
    *word0 = compare | ends | data[0];
    *word1 = (data[1] << 16) | data[2];
}

// The boot code's completion word after the core reset (family 0xc shows it in its fast-boot register).
void wait_boot_code(AdapterContext* ctx) {
    // Polls up to 6000 times at 40 µs, about 240 ms. Running out returns silently and the caller
    // goes on.
    for (ULONG poll = 0; poll < BOOT_DONE_POLLS; ++poll) {
        if (family_c(ctx)) {
            if ((reg_read(ctx, REG_CPU_FAST_BOOT) & (1u << 26)) != 0) return;
        } else if (reg_read(ctx, NIC_DIRECT_VIEW + NIC_BOOT_MAILBOX) == ~sarv_ids::kBootSignature) {
            return;
        }
        KeStallExecutionProcessor(BOOT_DONE_POLL_US);
    }
}

// The board whose write-DMA mode keeps bit 10 on its configurations 0x18000 and 0x10000.
bool write_dma_mode_kept(const AdapterContext* ctx) {
    return ctx->pci_device_id == sarv_ids::kDeviceKeepWriteDmaMode &&
           (ctx->strap_bits == 0x18000 || ctx->strap_bits == 0x10000);
}

// Bus and DMA settings for the low-power state.
void bus_settings_for_sleep(AdapterContext* ctx) {
    // When link_setup_hold is 1, the clock control register is left untouched.
    if (ctx->link_setup_hold != 1) {
        ULONG clock = 0x6000000;
        if (ctx->clkrun_enabled && !family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C)) {
            // With clock run on outside the PCIe-legacy families, a link that is up or ForceClkRun
            // picks 0x6600000; otherwise 0x6400000 is used.
            clock = ctx->link_state.state == LINK_STATE_UP || on(ctx->kw_ForceClkRun) ? 0x6600000 : 0x6400000;
        }
        reg_write(ctx, CFG_CLOCK_CONTROL, clock);
        KeStallExecutionProcessor(40);
    }
    reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl);
    // Bits 17-16 are cleared and set again only when long burst read is on.
    ULONG read_mode = reg_read(ctx, REG_READ_DMA_MODE) & ~0x30000u;
    if (ctx->chip_rev_id == sarv_ids::chip_rev(FAMILY_VELKA, 0) ||
        ctx->chip_rev_id == sarv_ids::chip_rev(FAMILY_VELKA, 0x100)) {
        read_mode |= 1u << 24;
    }
    // The later PCIe set clears mask bit 18. Long burst read can also clear bit 22 below.
    ULONG mask = later_pcie_set(ctx) ? 0xfbffff : 0xffffff;
    if (ctx->kw_EnableLongBurstRead == 1) {
        read_mode |= 0x30000;
        // An unset keyword is treated as if bit 0x40 were clear.
        if ((ctx->kw_UserTaskOffloadCapDisable & 0x40) == 0 || ctx->kw_UserTaskOffloadCapDisable == KEYWORD_NOT_SET) {
            mask &= ~0x400000u;
        }
    }
    reg_write(ctx, REG_READ_DMA_MASK, mask);
    reg_write(ctx, REG_READ_DMA_MODE, read_mode);
    // Newer-generation families leave the write DMA mode register alone.
    if (!chip_is_newer_gen(ctx)) {
        ULONG write_mode = reg_read(ctx, REG_WRITE_DMA_MODE);
        // Bit 10 is added unless the revision is 0x3000, the board is the kept one, or bit 3 of
        // the PCI state is set.
        if (ctx->chip_rev_id != 0x3000 && !write_dma_mode_kept(ctx) && (reg_read(ctx, CFG_PCI_STATE) & 8) == 0) {
            write_mode |= 1u << 10;
        }
        reg_write(ctx, REG_WRITE_DMA_MODE, write_mode);
        KeStallExecutionProcessor(40);
    }
}

// The wake link speed.
void choose_wake_speed(AdapterContext* ctx, ULONG halting, bool wake) {
    // When halting, the first test that holds wins. Family C with clock-status bit 1 set picks 10.
    // Keep with link up picks the current speed. Boot-config bit 0x400 picks 10. Otherwise any
    // speed other than 1000 becomes 100.
    const bool keep = ctx->keep_link_speed != 0;
    if (halting) {
        if (family_c(ctx) && (reg_read(ctx, REG_CPU_CLOCK_STATUS) & 2) != 0) {
            ctx->kw_WolSpeed = WOL_SPEED_10;
        } else if (keep && ctx->link_state.state == LINK_STATE_UP) {
            ctx->kw_WolSpeed = ctx->link_state.speed;
        } else if ((nic_mem_read(ctx, NIC_BOOT_CONFIG) & 0x400) != 0) {
            ctx->kw_WolSpeed = WOL_SPEED_10;
        } else if (ctx->kw_WolSpeed != WOL_SPEED_1000) {
            ctx->kw_WolSpeed = WOL_SPEED_100;
        }
    }
    // The marker without keep forces 100, then drops to 10 when the link is up and register 5, the
    // standard link-partner ability register, has either 10 Mbit bit (0x60) set.
    const bool marker = ctx->wol_speed_bit8 != 0;
    if (marker && !keep) ctx->kw_WolSpeed = WOL_SPEED_100;
    if (phy_link_up(ctx) && marker && !keep) {
        ULONG partner = 0;
        if (phy_read(ctx, 5, &partner) == PHY_ACCESS_OK && (partner & 0x60) != 0) ctx->kw_WolSpeed = WOL_SPEED_10;
    }
    // This test comes last, so with no wake and no keep it overrides every earlier choice with 10.
    if (!wake && !keep) ctx->kw_WolSpeed = WOL_SPEED_10;
}

// The PHY powered down where nothing needs it.
void phy_power_down(AdapterContext* ctx, bool wake) {
    const bool serdes = ctx->serdes != 0;
    // The shared power-down sequence used by the older families below.
    auto common_sequence = [ctx] {
        phy_apd_kick(ctx);
        phy_write(ctx, 16, 0x0008);
        phy_write(ctx, 24, 0x2007);
        phy_write(ctx, 24, 0x01b2);
        phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
    };
    // Family 6, A, B and newer parts do nothing while wake is armed.
    if (family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx)) {
        if (wake) return;
        phy_apd_kick(ctx);
        const bool hoska = chip_family(ctx) == FAMILY_HOSKA;
        // A Hoska part with an fe_a, gig_e or fe_b PHY skips the register 16 write.
        if (!hoska || !(phy_kind_hoska_fe_a(ctx) || phy_kind_hoska_gig_e(ctx) || phy_kind_hoska_fe_b(ctx))) {
            phy_write(ctx, 16, 0x0008);
        }
        if (hoska) {
            if (phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_gig_c(ctx) ||
                phy_kind_hoska_gig_d(ctx)) {
                phy_write(ctx, 24, 0x2007);
                ULONG value = 0;
                // If the read fails, register 24 keeps the 0x2007 just written.
                if (phy_read(ctx, 24, &value) == PHY_ACCESS_OK) phy_write(ctx, 24, (value & ~5u) | 0x62);
            }
        } else {
            phy_write(ctx, 24, 0x2007);
            phy_write(ctx, 24, 0x01b2);
        }
        // A Velka SerDes port at PHY address 8 keeps its BMCR as it is.
        if (!(chip_family(ctx) == FAMILY_VELKA && serdes && ctx->phy_addr == 8)) {
            phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
        }
        return;
    }
    switch (chip_family(ctx)) {
    case FAMILY_0:
    case FAMILY_1:
    case FAMILY_3:
    case FAMILY_4:
    case FAMILY_5:
    case FAMILY_7:
        if (!serdes && !wake) common_sequence();
        return;
    case FAMILY_8:
        if (serdes) return;
        // The shadow write is sent twice. On family 8 it is sent even when wake keeps the PHY up.
        phy_write(ctx, PHY_SHADOW, 0xa821);
        phy_write(ctx, PHY_SHADOW, 0xa821);
        if (!wake) common_sequence();
        return;
    case FAMILY_9:
        if (serdes) {
            if (!wake) {
                reg_write(ctx, REG_LED_CONTROL, 0x11);
                phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
            }
            return;
        }
        phy_write(ctx, PHY_SHADOW, 0xa821);
        phy_write(ctx, PHY_SHADOW, 0xa821);
        // Only revision 0x002 and later go on to the full power-down.
        if (chip_revision(ctx) >= 0x002 && !wake) common_sequence();
        return;
    case FAMILY_2:
        if (serdes) return;
        phy_write(ctx, PHY_SHADOW, 0xa821);
        phy_write(ctx, PHY_SHADOW, 0xa821);
        if (!wake) {
            phy_write(ctx, 24, 0x2007);
            phy_write(ctx, 24, 0x01b2);
            // Revisions 0x2000 and 0x2001 get the register 16 write instead of BMCR power-down.
            if (ctx->chip_rev_id == 0x2000 || ctx->chip_rev_id == 0x2001) {
                phy_write(ctx, 16, 0x0008);
            } else {
                phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
            }
        }
        return;
    case FAMILY_C:
        if (!wake) {
            set_reg_bits(ctx, REG_MISC_CONFIG, 0x200000);
            // Family C writes the standard autonegotiation enable and restart bits to BMCR, not
            // power-down.
            phy_write(ctx, PHY_BMCR, 0x1200);
        }
        return;
    default:
        return;
    }
}

// The board's power outputs. others_need_power: another function armed wake or management.
void switch_power_outputs(AdapterContext* ctx, bool wake, bool others_need_power) {
    // Families 0 and 7 take no lock and no sibling check. They set outputs 0xf800 and leave bit 16
    // out.
    if (family_in(ctx, FAMILY_0, FAMILY_7)) {
        reg_write(ctx, REG_LOCAL_CONTROL,
                  (reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_INTERRUPT_BIT) | ctx->local_ctrl_saved | 0xf800);
        KeStallExecutionProcessor(40);
        return;
    }
    const bool fields = keeps_function_fields(ctx);
    bool switches = true;
    if (fields) {
        // The lock spans the sibling read and this function's state update at the end.
        hw_lock_acquire(ctx);
        ULONG others = 0;
        other_function_states_read(ctx, &others);
        switches = (others & 1) == 0;  // a sibling that still runs keeps the board as it is
    }
    // Listed devices never switch outputs, but the state update below still runs.
    if (device_listed(ctx, sarv_ids::kAuxPowerFixedDevices)) {
        switches = false;
    }
    // A set power_flag_b58 also leaves the outputs as they are.
    if (switches && !ctx->power_flag_b58) {
        // g keeps the saved bits plus the current interrupt bit, with every output bit cleared so
        // each step sets them afresh.
        const ULONG g =
            (ctx->local_ctrl_saved | (reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_INTERRUPT_BIT)) &
            ~LOCAL_CONTROL_OUTPUTS;
        ULONG series[3];
        // Three writes with 100, 300 and 40 µs stalls. CASKO with strap 0xc000 runs the wake
        // series in reverse order.
        if (wake || others_need_power) {
            if (chip_family(ctx) == FAMILY_CASKO && ctx->strap_bits == 0xc000) {
                series[0] = g | 0xf800;
                series[1] = g | 0x1f800;
                series[2] = g | 0x1b800;
            } else {
                series[0] = g | 0x1b800;
                series[1] = g | 0x1f800;
                series[2] = g | 0xf800;
            }
        } else {
            series[0] = g | 0x9000;
            series[1] = g | 0x1000;
            series[2] = g | 0x9000;
        }
        const ULONG stalls[3] = {100, 300, 40};
        for (ULONG i = 0; i < 3; ++i) {
            reg_write(ctx, REG_LOCAL_CONTROL, series[i]);
            KeStallExecutionProcessor(stalls[i]);
        }
    }
    if (fields) {
        ULONG state = 0;
        function_state_get(ctx, &state);
        // Keeps bit 1 (wake) and clears bit 0, the running flag.
        function_state_set(ctx, state & 2);  // this function's driver no longer runs
        hw_lock_release(ctx);
    }
}

// The PCI clock slowed for the low-power state.
void slow_pci_clock(AdapterContext* ctx, ULONG halting) {
    // With TbiWol on, the PCI clock is left unchanged.
    if (on(ctx->kw_TbiWol)) return;
    if (ctx->pci_device_id == sarv_ids::kPciClockSkipDevice &&
        ctx->pci_subsystem_vendor_id == sarv_ids::kVendorId &&
        ctx->pci_subsystem_id == sarv_ids::kPciClockSkipSubsystem) {
        return;
    }
    if (chip_is_newer_gen(ctx)) return;
    const bool management = asf_on(ctx) || mgmt_fw_active(ctx);
    if (later_pcie_set(ctx) && management) return;
    if (device_listed(ctx, sarv_ids::kPciClockKeptDevices)) return;
    // The family 3 value. Clock run picks 0x6780000 for revision 0x3000 or ForceClkRun, otherwise
    // 0x6580000.
    ULONG f3 = 0x6180000;
    if (ctx->clkrun_enabled) {
        f3 = ctx->chip_rev_id == 0x3000 || on(ctx->kw_ForceClkRun) ? 0x6780000 : 0x6580000;
    }
    const ULONG family = chip_family(ctx);
    const bool pcie_legacy = family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C);
    auto write = [ctx](ULONG value, bool stall) {
        reg_write(ctx, CFG_CLOCK_CONTROL, value);
        if (stall) KeStallExecutionProcessor(40);
    };
    const ULONG speed = ctx->kw_WolSpeed;
    // At 10 Mbit without management, one unstalled write is made per family (two on PCIe legacy).
    if (speed == WOL_SPEED_10 && !management) {
        if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_5, FAMILY_7, FAMILY_8, FAMILY_9)) {
            write(0x1000, false);
        } else if (family == FAMILY_2) {
            // Family 2 writes 0x1000 when halting and 0x3000 otherwise.
            write(halting ? 0x1000 : 0x3000, false);
        } else if (family == FAMILY_3) {
            write(f3, false);
        } else if (pcie_legacy) {
            write(0x6180000, false);
            write(0x6181000, false);
        }
        return;
    }
    // At 10 or 100 Mbit, three writes follow, each stalled 40 µs.
    if (speed == WOL_SPEED_100 || speed == WOL_SPEED_10) {
        ULONG values[3] = {0x1000, 0x1000, 0x1000};
        if (family_in(ctx, FAMILY_0, FAMILY_7)) {
            values[2] = 0x40c00;
        } else if (family_in(ctx, FAMILY_1, FAMILY_2)) {
            values[1] = 0x41000;
            values[2] = 0x40000;
        } else if (family == FAMILY_3) {
            values[0] = f3;
            values[1] = f3 | 0x1000;
            values[2] = f3 | 0x1000;
        } else if (pcie_legacy) {
            values[0] = 0x6180000;
            values[1] = 0x6181000;
            values[2] = 0x6181000;
        }
        for (ULONG value : values) write(value, true);
        return;
    }
    // At 1000 Mbit two writes are made. Any other speed value writes nothing.
    if (speed == WOL_SPEED_1000) {
        if (pcie_legacy) {
            write(0x6180000, true);
            write(0x6181000, true);
        } else {
            write(0x1000, true);
            write(0x1000, true);
        }
    }
}

ULONG power_state_d0(AdapterContext* ctx, ULONG pm_value) {
    // Restores the wake speed from its copy, discarding whatever choose_wake_speed set while
    // suspending.
    ctx->kw_WolSpeed = ctx->wol_speed_copy;
    // pm_value has its state bits cleared, which selects D0. It also has PME status set, which the
    // PCI PM standard clears on write.
    if (ctx->pm_cap != 0) pci_config_write32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, pm_value);
    // Restores the saved local control over the kept bits of the current value.
    reg_write(ctx, REG_LOCAL_CONTROL,
              (reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_KEEP) | ctx->local_ctrl_saved);
    KeStallExecutionProcessor(40);
    if (keeps_function_fields(ctx)) {
        hw_lock_acquire(ctx);
        // Marks this function running (bit 0) under the chip lock, which also drops the wake bit.
        function_state_set(ctx, 1);
        hw_lock_release(ctx);
    }
    if (mgmt_fw_active(ctx)) mproc_scratch_clear(ctx);
    tx_rings_unpause(ctx);
    if (ctx->mproc_base != nullptr) {
        if (ctx->chip_rev_id == sarv_ids::chip_rev(FAMILY_VELKA, 0)) set_reg_bits(ctx, CFG_PCI_STATE, 0x70000);
        mproc_notify_driver_state(ctx, DRIVER_STATE_STARTED);
    }
    return 0;
}

ULONG power_state_low(AdapterContext* ctx, ULONG state, ULONG halting, ULONG pm_value) {
    // The value saved at the end in pm_control_saved.
    const ULONG control = pm_value | state;
    // Only enabled and flagged wake types count. Bit 0 selects magic packet and bit 1 selects
    // patterns, as used below.
    const ULONG armed = ctx->wake_flags & ctx->wake_enabled;
    bool wake = false;
    bool others_need_power = false;

    // WakeOnLink adds the top two bits to the saved local control. That word is written later by
    // switch_power_outputs or by the write-protect path.
    if (on(ctx->kw_WakeOnLink) && !halting) {
        ctx->local_ctrl_saved = reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_WAKE_ON_LINK;
    }
    if (chip_family(ctx) == FAMILY_3 || on(ctx->kw_ClockControl)) bus_settings_for_sleep(ctx);

    // Wake decision, and the function's status field on the chips whose functions share the board's power.
    if (halting) {
        // When halting, wake depends only on ASF or wol_capable.
        wake = asf_on(ctx) || ctx->wol_capable;
    } else if (keeps_function_fields(ctx)) {
        wake = (armed & 3) != 0 || asf_on(ctx) || ctx->pm_offload_enabled != 0;
    } else {
        wake = (armed & 7) != 0 || asf_on(ctx);
    }
    // Field bits are bit 0 for running and bit 1 for wake. Bit 1 is only set, never cleared here,
    // so an earlier wake mark stays.
    if (keeps_function_fields(ctx)) {
        hw_lock_acquire(ctx);
        ULONG field = 0;
        function_state_get(ctx, &field);
        field &= 3;
        if (wake) field |= 2;
        function_state_set(ctx, field);
        ULONG others = 0;
        other_function_states_read(ctx, &others);
        // Another function with bit 1 set keeps the board's power outputs in their wake series.
        others_need_power = (others & 2) != 0;
        hw_lock_release(ctx);
    }

    choose_wake_speed(ctx, halting, wake);
    ctx->link_up_at_suspend = ctx->link_state.state == LINK_STATE_UP ? 1 : 0;
    set_reg_bits(ctx, CFG_MISC_HOST_CONTROL, MISC_HOST_MASK_INTERRUPT);

    // The user's link settings are saved once. A repeat entry with wol_link_mode set keeps the
    // first copy.
    if (!ctx->wol_link_mode) {
        ctx->saved_autoneg_disable = ctx->kw_DisableAutoNeg;
        ctx->saved_media_setting = ctx->speed_duplex_setting;
        ctx->wol_link_mode = 1;
    }
    if (!ctx->keep_link_speed) {
        ctx->kw_DisableAutoNeg = 0;
        // Selects setting 7 for the 1000 wake speed and 3 for the others.
        ctx->speed_duplex_setting = ctx->kw_WolSpeed == WOL_SPEED_1000 ? 7 : 3;
    }

    // Core reset, keeping the multicast hash for the management firmware.
    const bool management = mgmt_fw_active(ctx);
    // Set only for the span of chip_core_reset and cleared right after it.
    if (asf_on(ctx) && !management) ctx->reset_requests_arbitration = 1;
    power_unit_link_clock_setup(ctx);
    ULONG hash[4] = {};
    if (management) {
        for (ULONG i = 0; i < 4; ++i) hash[i] = reg_read(ctx, REG_MULTICAST_HASH_0 + 4 * i);
    }
    chip_core_reset(ctx);
    ctx->reset_requests_arbitration = 0;
    if (management) {
        for (ULONG i = 0; i < 4; ++i) reg_write(ctx, REG_MULTICAST_HASH_0 + 4 * i, hash[i]);
    }

    // Families 0, 5 and 7 skip the boot wait, power unit setup and CPU halts.
    if (!family_in(ctx, FAMILY_0, FAMILY_5, FAMILY_7)) {
        if (!asf_on(ctx)) {
            wait_boot_code(ctx);
            power_unit_setup(ctx);
        }
        // Halts CPU 1 when pattern wake is armed, ASF is off and the system is not halting, on the
        // listed families.
        if (!asf_on(ctx) && (armed & 2) != 0 && !halting &&
            (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C,
                       FAMILY_VELKA, FAMILY_CASKO, FAMILY_LEFFA, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_VORSK,
                       FAMILY_TOVAK, FAMILY_RUVIK))) {
            cpu_halt_all(ctx, 1);
        }
        if (on(ctx->kw_CQ29902Errata) && !asf_on(ctx) && armed == 0) cpu_halt_all(ctx, 1);
    }

    // The link at the wake speed.
    const bool hoska = chip_family(ctx) == FAMILY_HOSKA;
    if (!on(ctx->kw_TbiWol) && !ctx->keep_link_speed) {
        link_setup_dispatch(ctx);
        phy_link_fixup(ctx);
    }
    // Both Hoska steps below apply only while the adapter is entering low power at the 10 Mbit
    // wake speed.
    const bool entering = shared_load(ctx->AdapterState) == ADAPTER_STATE_ENTERING_LOW_POWER;
    if (hoska && management && ctx->kw_WolSpeed == WOL_SPEED_10 && entering) link_setup_dispatch(ctx);
    if (hoska && ctx->phy_id == sarv_ids::kPhyHoskaGigB0 && ctx->kw_WolSpeed == WOL_SPEED_10 && entering) {
        phy_write(ctx, 24, 0x0c00);
        phy_dsp_write(ctx, 0x0ff0, 0x2000);
        phy_write(ctx, 24, 0x0400);
    }
    // Waits up to 10000 × 200 µs (2 s) for BMSR link status (bit 2), then a fixed 200 ms, before
    // setting the MAC status wake-on-link bits.
    if (armed != 0 && !on(ctx->kw_TbiWol) && ctx->link_up_at_suspend && on(ctx->kw_WakeOnLink) && !halting) {
        for (ULONG poll = 0; poll < WAKE_LINK_POLLS; ++poll) {
            ULONG status = 0;
            if (phy_read(ctx, PHY_BMSR, &status) == PHY_ACCESS_OK && (status & 4) != 0) break;
            KeStallExecutionProcessor(WAKE_LINK_POLL_US);
        }
        stall_times(1000, 200);
        phy_apd_override_begin(ctx);
        set_reg_bits(ctx, REG_MAC_STATUS, MAC_STATUS_WAKE_ON_LINK);
        phy_apd_override_end(ctx);
    }

    // Copper ports only. Families 7 and C skip the register 24 read-modify-write.
    if (!ctx->serdes) {
        if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) {
            phy_write(ctx, 24, 0x005a);
            KeStallExecutionProcessor(40);
        }
        if (!family_in(ctx, FAMILY_7, FAMILY_C)) {
            phy_write(ctx, 24, 0x7007);
            ULONG value = 0;
            if (phy_read(ctx, 24, &value) == PHY_ACCESS_OK) {
                // Gradeline sets or clears bit 4, and bit 15 is always added on the write back.
                value = on(ctx->kw_Gradeline) ? (value | 0x10) : (value & ~0x10u);
                phy_write(ctx, 24, value | 0x8000);
            }
        }
    }
    // In D3, the later PCIe set leaves the LED register unchanged.
    if (!(state == CHIP_POWER_D3 && later_pcie_set(ctx))) reg_write(ctx, REG_LED_CONTROL, ctx->kw_LedMode);
    if ((armed & 2) != 0) mproc_wake_pattern_upload(ctx);
    if (asf_on(ctx) && (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx))) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, nic_mem_read(ctx, NIC_DRIVER_STATE) | 0x80000000);
    }

    // MAC mode for wake.
    ULONG mode = 0;
    if (ctx->serdes) {
        // SerDes takes 0x8 on families 8, 9 and multi-function parts, else 0xc. Copper takes 0x8
        // only when keeping a 1000 Mbit link.
        mode = family_in(ctx, FAMILY_8, FAMILY_9) || chip_is_multi_function(ctx) ? 0x8 : 0xc;
    } else {
        mode = ctx->keep_link_speed && ctx->link_state.speed == LINK_SPEED_1000 ? 0x8 : 0x4;
    }
    if (!on(ctx->kw_TbiWol) && !hoska) mode |= MAC_MODE_LINK_POLARITY;
    write_mac_mode(ctx, mode);
    // The port mode is written alone first and given 120 µs before the wake bits are added.
    stall_times(3, 40);
    const ULONG magic = chip_has_mproc(ctx) ? MAC_MODE_MAGIC_PACKET_MPROC : MAC_MODE_MAGIC_PACKET;
    if (halting && ctx->wol_capable) mode |= magic;
    if ((armed & 2) != 0 && !halting) mode |= MAC_MODE_PATTERN;
    if ((armed & 1) != 0) mode |= magic;
    // At the 1000 wake speed, 0x404 is cleared and 0x808 set, replacing port mode 0x4 with 0x8.
    if (ctx->kw_WolSpeed == WOL_SPEED_1000) mode = (mode & ~0x404u) | 0x808;
    if (asf_on(ctx)) {
        // Mirrors the ASF tests in mgmt_takes_patterns. When the patterns go to firmware or cannot
        // be matched, the chip's pattern bit is dropped.
        const bool no_pattern_match =
            !ctx->mproc_enabled || (chip_family(ctx) == FAMILY_CASKO && on(ctx->kw_CQ47248)) ||
            (chip_family(ctx) == FAMILY_LEFFA && !ctx->mproc_event_disabled &&
             (mproc_read(ctx, MPROC_FEATURES) & 0x40) == 0);
        if (no_pattern_match) mode &= ~MAC_MODE_PATTERN;
    }
    if (management) mode &= ~MAC_MODE_PATTERN;
    // The second write carries the full wake mode.
    write_mac_mode(ctx, mode);

    phy_apd_override_begin(ctx);
    ctx->rx_mode = 0x102;
    reg_write(ctx, REG_RX_MODE, 0x102);
    phy_apd_override_end(ctx);

    // Runs after the MAC mode is set. wake decides whether the PHY stays powered.
    phy_power_down(ctx, wake);

    if (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C, FAMILY_VELKA,
                  FAMILY_PIREL, FAMILY_DUNMO, FAMILY_CASKO, FAMILY_LEFFA, FAMILY_TROMBI, FAMILY_HOSKA,
                  FAMILY_TOVAK)) {
        // Reads the register back rather than the cache before adding the hold bit.
        write_mac_mode(ctx, reg_read(ctx, REG_MAC_MODE) | MAC_MODE_WAKE_HOLD);
    }

    // With NVRAM write protect, the outputs are never switched, and the sibling state update
    // inside switch_power_outputs is skipped too.
    if (!ctx->nvram_write_protect) {
        switch_power_outputs(ctx, wake, others_need_power);
    } else if (on(ctx->kw_WakeOnLink) && !halting) {
        reg_write(ctx, REG_LOCAL_CONTROL,
                  (reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_KEEP) | ctx->local_ctrl_saved);
    }

    slow_pci_clock(ctx, halting);

    // Withdraws the NVRAM arbitration request so the firmware can take it while the host sleeps.
    if (!family_in(ctx, FAMILY_0, FAMILY_7) && (asf_on(ctx) || management)) {
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW);
        KeStallExecutionProcessor(40);
    }
    // Family 4 up to revision 0x1ff, with no management, clears these PCIe PHY bits and halts CPU
    // 1.
    if (!asf_on(ctx) && !management && chip_family(ctx) == FAMILY_4 && chip_revision(ctx) <= 0x1ff) {
        reg_write(ctx, REG_PCIE_PHY_CONTROL, reg_read(ctx, REG_PCIE_PHY_CONTROL) & ~0x10017u);
        cpu_halt(ctx, 1);
    }
    if (chip_has_mproc(ctx) && asf_on(ctx)) {
        if (state == CHIP_POWER_D3) write_mac_mode(ctx, reg_read(ctx, REG_MAC_MODE) | MAC_MODE_MANAGEMENT_D3);
        if (chip_family(ctx) == FAMILY_CASKO) mproc_notify_driver_state(ctx, DRIVER_STATE_UNLOADING);
    }
    ctx->pm_control_saved = control;
    if (management) {
        // The management firmware restarts to serve the host while it sleeps.
        if (pm_offload_handoff(ctx) != 0 || (ctx->wake_enabled & 2) != 0) load_builtin_firmware(ctx);
    }
    // Always 0, whatever the steps above returned.
    return 0;
}

}  // namespace

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting) {
    const ULONG local = reg_read(ctx, REG_LOCAL_CONTROL);
    // Keeps the top two bits (wake on link) of the saved word and refreshes the kept bits from the
    // register.
    ctx->local_ctrl_saved = (ctx->local_ctrl_saved & 0x3fffffff) | (local & LOCAL_CONTROL_KEEP);
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    ULONG pm = 0;
    // Without a PM capability pm stays 0, so pm_value is PME status alone and no PM write is made.
    if (ctx->pm_cap != 0) pci_config_read32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, &pm);
    const ULONG pm_value = (pm & ~PM_STATE_MASK) | PM_PME_STATUS;
    // A state above D3 returns 1 after the local control and host control writes above have
    // already run.
    if (state > CHIP_POWER_D3) return 1;
    if (state == CHIP_POWER_D0) return power_state_d0(ctx, pm_value);
    return power_state_low(ctx, state, halting, pm_value);
}

// Either of wake-flag bits 0-1 sets both flag bits 0 and 1. Bit 2 is copied as is.
UCHAR pm_capability_flags(const AdapterContext* ctx) {
    UCHAR flags = 0;
    if ((ctx->wake_flags & 3) != 0) flags |= 3;
    if ((ctx->wake_flags & 4) != 0) flags |= 4;
    return flags;
}

// A bad shape is refused before the ID check. A full table is reported only after both checks
// pass.
ULONG wake_pattern_write(AdapterContext* ctx, ULONG pattern_id, ULONG mask_length, const UCHAR* mask,
                         const UCHAR* pattern, ULONG pattern_size) {
    if (!pattern_shape_valid(mask_length, mask, pattern, pattern_size)) return WAKE_PATTERN_BAD;
    // Every entry's ID is checked, free ones included. wake_pattern_erase zeroes the ID, but
    // legacy removal leaves it, so a reused ID can still read as a duplicate.
    for (const WakePatternEntry& entry : ctx->wake_patterns) {
        if (entry.pattern_id == pattern_id) return WAKE_PATTERN_DUPLICATE;
    }
    // The management firmware takes only eight patterns.
    WakePatternEntry* entry = first_free_entry(ctx, mgmt_fw_active(ctx) ? 8 : WAKE_PATTERN_COUNT);
    if (entry == nullptr) return WAKE_PATTERN_FULL;
    entry->pattern_id = pattern_id;
    fill_entry(entry, mask_length, mask, pattern, pattern_size);
    return WAKE_PATTERN_OK;
}

ULONG wake_pattern_erase(AdapterContext* ctx, ULONG pattern_id) {
    for (WakePatternEntry& entry : ctx->wake_patterns) {
        // Only an in-use entry matches, so erasing the same ID twice returns WAKE_PATTERN_BAD the
        // second time.
        if (entry.pattern_id != pattern_id || entry.mask_length == 0) continue;
        entry.pattern_id = 0;
        entry.mask_length = 0;
        RtlZeroMemory(entry.mask, sizeof(entry.mask));
        RtlZeroMemory(entry.image, sizeof(entry.image));
        return WAKE_PATTERN_OK;
    }
    return WAKE_PATTERN_BAD;
}

ULONG legacy_wake_pattern_add(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                              ULONG pattern_size) {
    if (!pattern_shape_valid(mask_length, mask, pattern, pattern_size)) return WAKE_PATTERN_BAD;
    for (const WakePatternEntry& entry : ctx->wake_patterns) {
        // Any in-use entry whose leading mask bytes and image match counts as a duplicate, even
        // one with a longer stored mask.
        if (entry.mask_length != 0 && entry_matches(entry, mask_length, mask, pattern, pattern_size)) {
            return WAKE_PATTERN_DUPLICATE;
        }
    }
    WakePatternEntry* entry = first_free_entry(ctx, WAKE_PATTERN_COUNT);
    if (entry == nullptr) return WAKE_PATTERN_FULL;
    fill_entry(entry, mask_length, mask, pattern, pattern_size);
    return WAKE_PATTERN_OK;
}

ULONG legacy_wake_pattern_remove(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                                 ULONG pattern_size) {
    // Looser than the add checks. A pattern_size of 0 passes, and an oversize one is clamped:
    // mask_length 2 with size 40 becomes 16.
    if (mask_length == 0 || mask_length > WAKE_PATTERN_MASK_MAX || mask == nullptr || pattern == nullptr) {
        return WAKE_PATTERN_BAD;
    }
    if (pattern_size > 8 * mask_length) pattern_size = 8 * mask_length;
    for (WakePatternEntry& entry : ctx->wake_patterns) {
        // Here the stored mask_length must equal the caller's.
        if (entry.mask_length != mask_length || !entry_matches(entry, mask_length, mask, pattern, pattern_size)) {
            continue;
        }
        // pattern_id is left as it was.
        entry.mask_length = 0;
        RtlZeroMemory(entry.mask, sizeof(entry.mask));
        RtlZeroMemory(entry.image, sizeof(entry.image));
        return WAKE_PATTERN_OK;
    }
    return WAKE_PATTERN_BAD;
}

void mproc_wake_pattern_upload(AdapterContext* ctx) {
    if (mgmt_takes_patterns(ctx)) {
        // The message overlays the event buffer, which is zeroed first so unused fields go out as
        // 0.
        auto* message = reinterpret_cast<MprocEventMessage*>(ctx->wake_pattern_event);
        RtlZeroMemory(ctx->wake_pattern_event, sizeof(ctx->wake_pattern_event));
        UCHAR* bitmap = message->data;
        build_mgmt_bitmap(ctx, bitmap);
        // The eight 128-byte images follow the bitmap, entry n at offset 128*(n+1).
        for (ULONG n = 0; n < 8; ++n) {
            RtlCopyMemory(bitmap + WAKE_PATTERN_IMAGE_SIZE * (n + 1), ctx->wake_patterns[n].image,
                          WAKE_PATTERN_IMAGE_SIZE);
        }
        // The event channel is used only on CASKO and LEFFA, with mproc enabled, its signature
        // present and CQ47248 on.
        const bool event_channel = family_in(ctx, FAMILY_CASKO, FAMILY_LEFFA) && ctx->mproc_enabled &&
                                   mproc_read(ctx, MPROC_SEGMENT) == MPROC_SIGNATURE && on(ctx->kw_CQ47248);
        if (event_channel) {
            message->code_low = 0x10;
            message->code_high = 0x05;
            message->event_class = 3;
            message->data_length = WAKE_PATTERN_EVENT_DATA;
            mproc_send_event(ctx, message, sizeof(ctx->wake_pattern_event));
            return;
        }
        const ULONG base = mgmt_pattern_base(ctx);
        for (ULONG i = 0; i < 32; ++i) {
            // Byte 4i in bits 7-0: the bitmap goes as little-endian words.
            nic_mem_write(ctx, base + 4 * i, le32_at(bitmap, 4 * i));
        }
        for (ULONG n = 0; n < 8; ++n) {
            const UCHAR* image = bitmap + WAKE_PATTERN_IMAGE_SIZE * (n + 1);
            // The memory layout matches the buffer: the bitmap at base, then image n at base +
            // 0x80*(n+1), as 32 words each.
            for (ULONG i = 0; i < 32; ++i) nic_mem_write(ctx, base + 0x80 * (n + 1) + 4 * i, le32_at(image, 4 * i));
        }
        return;
    }
    const ULONG base = pattern_memory_base(ctx);
    // The pattern memory registers are not touched on these families either.
    if (base == 0) return;  // no pattern-match memory on this family: nothing to load
    for (ULONG pair = 0; pair < PATTERN_RECORDS_PAIRS; ++pair) {
        for (ULONG group = 0; group < 3; ++group) {
            ULONG word0 = 0;
            ULONG word1 = 0;
            pattern_record(ctx, pair, group, &word0, &word1);
            // Records are 8 bytes each, ordered by pair, then group. Pair 1, group 2 is record 5
            // at base + 40, and all 192 records span 1536 bytes.
            const ULONG address = base + 8 * (3 * pair + group);
            nic_mem_write(ctx, address, word0);
            nic_mem_write(ctx, address + 4, word1);
        }
    }
    phy_apd_override_begin(ctx);
    // Multi-function parts point the pattern pointer at 0x400, and every other part at 0.
    reg_write(ctx, REG_WOL_PATTERN_POINTER, chip_is_multi_function(ctx) ? 0x400 : 0);
    reg_write(ctx, REG_WOL_PATTERN_CONFIG, 0xc0);
    phy_apd_override_end(ctx);
}

ULONG pm_offload_handoff(AdapterContext* ctx) {
    // Signature and presence are cleared first, so with no offload entries both stay 0.
    nic_mem_write(ctx, NIC_OFFLOAD_SIGNATURE, 0);
    nic_mem_write(ctx, NIC_OFFLOAD_PRESENCE, 0);
    ULONG present = 0;
    ULONG host_flags = 0;
    // Presence bit i marks ARP entry i, bit 4+a marks NS entry a, and bit 6+2a+t marks that
    // entry's target t.
    if ((ctx->pm_offload_enabled & 1) != 0) {
        for (ULONG i = 0; i < PM_OFFLOAD_ENTRIES; ++i) {
            const ArpOffloadEntry& arp = ctx->arp_offload_entries[i];
            if (arp.offload_id == 0) continue;
            nic_mem_write(ctx, NIC_OFFLOAD_ARP + 4 * i, pack_be(arp.host_ipv4));
            present |= 1u << i;
            host_flags |= 0x4;
        }
    }
    if ((ctx->pm_offload_enabled & 2) != 0) {
        for (ULONG a = 0; a < PM_OFFLOAD_ENTRIES; ++a) {
            const NsOffloadEntry& ns = ctx->ns_offload_entries[a];
            if (ns.offload_id == 0) continue;
            write_be_words(ctx, NIC_OFFLOAD_NS + 16 * a, ns.solicited_node, 16);
            present |= 1u << (4 + a);
            host_flags |= 0x10;
            for (ULONG t = 0; t < 2; ++t) {
                // A target whose first byte is 0 is skipped.
                if (ns.targets[t][0] == 0) continue;
                write_be_words(ctx, NIC_OFFLOAD_NS_TARGETS + 16 * (2 * a + t), ns.targets[t], 16);
                present |= 1u << (6 + 2 * a + t);
            }
        }
    }
    if (present != 0) {
        const UCHAR* mac = ctx->mac_addr;
        nic_mem_write(ctx, NIC_OFFLOAD_SIGNATURE, MSP0_SIGNATURE);
        // The presence word holds the present bits in its top half and MAC bytes 0-1 in its low
        // half. The station word holds bytes 2-5.
        nic_mem_write(ctx, NIC_OFFLOAD_PRESENCE, (present << 16) | (ULONG{mac[0]} << 8) | mac[1]);
        nic_mem_write(ctx, NIC_OFFLOAD_STATION, pack_be(mac + 2));
        // The host behaviour word gains the ARP (0x4) and NS (0x10) flags when an mproc exists and
        // the PHY access mode is not 2.
        if (chip_has_mproc(ctx) && ctx->phy_access_mode != 2) {
            mproc_write(ctx, MPROC_HOST_BEHAVIOUR, mproc_host_behaviour_word(ctx) | host_flags);
        }
    }
    // Word b takes bits 26-27 for keepalive slots, 24 for address a and 25 for address b. Address
    // a spans b's low 24 bits and c's top 24. Address b spans c's low byte, all of d and e's top
    // byte.
    ULONG b = 0, c = 0, d = 0, e = 0;
    for (ULONG n = 0; n < 2; ++n) {
        if ((ctx->private_oid.proxy.slot_mask & (1u << n)) == 0) continue;
        const KeepAliveSlot& slot = ctx->private_oid.proxy.keepalive[n];
        // The frame area holds 80 bytes: a longer recorded length is cut there.
        const ULONG length = slot.length < KEEPALIVE_FRAME_BYTES ? slot.length : KEEPALIVE_FRAME_BYTES;
        const ULONG base = NIC_KEEP_ALIVE + NIC_KEEP_ALIVE_STRIDE * n;
        nic_mem_write(ctx, base, slot.interval_ms);
        nic_mem_write(ctx, base + 4, length);
        write_be_words(ctx, base + 8, slot.frame, length);
        b |= 1u << (26 + n);
    }
    if (ctx->private_oid.proxy.address_a.valid) {
        const UCHAR* a = ctx->private_oid.proxy.address_a.address;
        b |= (1u << 24) | (ULONG{a[0]} << 16) | (ULONG{a[1]} << 8) | a[2];
        c |= (ULONG{a[3]} << 24) | (ULONG{a[4]} << 16) | (ULONG{a[5]} << 8);
    }
    if (ctx->private_oid.proxy.address_b.valid) {
        const UCHAR* p = ctx->private_oid.proxy.address_b.address;
        b |= 1u << 25;
        c |= p[0];
        d = pack_be(p + 1);
        e = ULONG{p[5]} << 24;
    }
    nic_mem_write(ctx, NIC_PROXY_WORD_B, b);
    nic_mem_write(ctx, NIC_PROXY_WORD_C, c);
    nic_mem_write(ctx, NIC_PROXY_WORD_D, d);
    nic_mem_write(ctx, NIC_PROXY_WORD_E, e);
    nic_mem_write(ctx, NIC_PROXY_WORD, ctx->private_oid.proxy.proxy_word);
    // Any nonzero result makes power_state_low reload the built-in firmware. Bit 31 marks a
    // nonzero proxy word.
    return present | b | (ctx->private_oid.proxy.proxy_word != 0 ? 0x80000000u : 0);
}
