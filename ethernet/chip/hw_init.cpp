// Hardware initialisation: stop and reset, PCI state and boot code, buffer manager, rings, MAC, host coalescing,
// DMA engines, programs, link and filters, receive posting; every exit closes the auto-power-down bracket.
#include "chip/hw_init.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/config_mirror.h"
#include "chip/device_power.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/mac_address.h"
#include "chip/nic_firmware.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "platform/interrupt.h"
#include "platform/irql.h"
#include "platform/pci.h"
#include "platform/time.h"

namespace {

// Each wait_register call reads the register at most 2001 times, with a 10-microsecond stall
// between reads, so a wait that never succeeds costs about 20 ms of stalls plus the reads
// themselves.
constexpr ULONG WAIT_POLLS = 2000;
constexpr ULONG WAIT_POLL_US = 10;

// True while bit 0x40 of kw_UserTaskOffloadCapDisable is clear. hw_init and link_and_filters set
// that bit when nic_fw_image_select returns 1, so once it is set this returns false on every later
// call, in the rest of the same hw_init as well as in later runs.
bool large_send_program(const AdapterContext* ctx) {
    return (ctx->kw_UserTaskOffloadCapDisable & 0x40) == 0;
}

// Polls until the condition holds. The extra read after the loop means a condition that becomes
// true during the last stall still counts. Returns false on timeout. Only the buffer-manager start
// and the queue reset act on that result; the other callers go on either way.
template <typename Condition>
bool wait_register(AdapterContext* ctx, ULONG reg, Condition condition) {
    for (ULONG poll = 0; poll < WAIT_POLLS; ++poll) {
        if (condition(reg_read(ctx, reg))) return true;
        KeStallExecutionProcessor(WAIT_POLL_US);
    }
    return condition(reg_read(ctx, reg));
}

// Plain read-modify-write with no lock, so no other writer of the same register may run between
// the read and the write.
void set_bits(AdapterContext* ctx, ULONG reg, ULONG bits) { reg_write(ctx, reg, reg_read(ctx, reg) | bits); }

// Must run after core_reset_for_family. It writes misc host control first, then the PCI state
// derived from the value read before the reset. On families 8 and 9, bit 0x400 is cleared in the
// cached pci_command, so every later write of that field also has it clear.
void restore_pci_state(AdapterContext* ctx, ULONG state_before) {
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    pci_config_write32(ctx, CFG_PCI_STATE, pci_state_after_reset(ctx, state_before));
    if (family_in(ctx, FAMILY_8, FAMILY_9)) ctx->pci_command &= ~0x400u;
    pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
    pcix_relaxed_ordering_off(ctx);
}

// Picks the core reset sequence. Revision 0x3000 is checked first and returns early, then families
// 8 and 9, then early-generation chips. Only the remaining families fall through to the shared
// tail. Family 3 ends with a direct misc-config write, and every other tail family ends with
// core_clock_reset.
void core_reset_for_family(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (ctx->chip_rev_id == 0x3000) {
        auto once = [ctx] {
            set_bits(ctx, REG_MISC_CONFIG, 0x4000000);
            KeStallExecutionProcessor(120);
            phy_apd_disable(ctx);
            reg_write(ctx, REG_RX_MODE, 1);
            KeStallExecutionProcessor(100);
            reg_write(ctx, REG_TX_MODE, 1);
            KeStallExecutionProcessor(100);
            reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
            KeStallExecutionProcessor(120);
        };
        // The same sequence runs twice, and host control and the PCI command are rewritten between
        // the two runs.
        once();
        pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
        pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
        once();
        // Bounded at 20 writes, so a read-DMA pending count that never drains does not hang the
        // reset.
        for (ULONG i = 0; i < 20 && reg_read(ctx, REG_READ_DMA_PENDING) != 0; ++i) reg_write(ctx, REG_READ_DMA_MODE, 1);
        return;
    }
    if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        // The family 8/9 and early-generation paths take the legacy hardware lock and restore the
        // function state after the reset. The other paths do neither.
        hw_lock_acquire_legacy(ctx);
        set_bits(ctx, REG_MISC_CONFIG, 1u << 26);
        KeStallExecutionProcessor(120);
        phy_apd_disable(ctx);
        // 0x4000001 is bit 26, set just above, plus bit 0.
        reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
        KeStallExecutionProcessor(120);
        pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
        function_state_restore(ctx);
        return;
    }
    if (chip_is_early_gen(ctx)) {
        hw_lock_acquire_legacy(ctx);
        reg_write(ctx, REG_MISC_CONFIG, 1);
        KeStallExecutionProcessor(120);
        pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
        function_state_restore(ctx);
        return;
    }
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C)) {
        set_bits(ctx, REG_MISC_CONFIG, 1u << 26);
    }
    phy_apd_disable(ctx);
    if (family == FAMILY_3) {
        reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
        KeStallExecutionProcessor(120);
    } else {
        core_clock_reset(ctx);
    }
}

// Register changes for particular family and revision pairs, applied after boot completes. The
// checks are separate ifs, so a chip can match more than one of them. Each one checks the family,
// so chips of other families pass through untouched.
void revision_repairs(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    const ULONG revision = chip_revision(ctx);
    if (family == FAMILY_RUVIK && revision == 0) {
        KeStallExecutionProcessor(10000);
        set_bits(ctx, REG_MODE_CONTROL, 0x400000);
        set_bits(ctx, REG_PCIE_LINK_CONTROL_EXTRA, 0x80000000);
        reg_write(ctx, REG_MODE_CONTROL, reg_read(ctx, REG_MODE_CONTROL) & ~0x400000u);
    }
    if ((family == FAMILY_RUVIK && (revision == 0x100 || revision == 0x200)) || family == FAMILY_VORSK) {
        ULONG value = reg_read(ctx, REG_POWER_DEBUG) | 0x40000;
        // Bit 25 is left clear only when kw_CQ59279 is nonzero; the 0x40000 bit is set in either
        // case.
        if (ctx->kw_CQ59279 != 0) value &= ~(1u << 25);
        reg_write(ctx, REG_POWER_DEBUG, value);
        // The mask 0x5fbfffff clears bits 31, 29 and 22, and the OR sets bit 29 again. The net
        // result is bits 31 and 22 clear and bit 29 set.
        reg_write(ctx, REG_MODE_CONTROL, (reg_read(ctx, REG_MODE_CONTROL) & 0x5fbfffff) | 0x20000000);
        // The AND keeps only those low-byte bits that are in 0x2c, and the OR then sets all of
        // 0x2c. The low byte always ends up exactly 0x2c, while the upper 24 bits are preserved.
        reg_write(ctx, REG_PCIE_POWER_CONTROL, (reg_read(ctx, REG_PCIE_POWER_CONTROL) & 0xffffff2c) | 0x2c);
    }
    if (family == FAMILY_VELKA && revision == 0 && !ctx->pcie_clkpm_enabled) {
        // Same mask as above, but here bit 22 is set instead of bit 29, leaving bits 31 and 29
        // clear.
        reg_write(ctx, REG_MODE_CONTROL, (reg_read(ctx, REG_MODE_CONTROL) & 0x5fbfffff) | 0x400000);
        set_bits(ctx, REG_PCIE_PORT_CONTROL, 0x1000);
    }
    if (family == FAMILY_HOSKA) {
        set_bits(ctx, REG_MAC_EXTRA_CONTROL, 0x1001000);
        KeStallExecutionProcessor(10);
    }
    if (family == FAMILY_TOVAK) {
        reg_write(ctx, REG_PCIE_PHY_TEST, 0x7080);
        KeStallExecutionProcessor(10);
    }
}

// The boot configuration read again after the reset, and the PHY advertisement it implies.
void boot_configuration_again(AdapterContext* ctx) {
    // Every boot-word field is applied only when the signature matches. wol_capable is only ever
    // raised to 1 here, never cleared.
    if (nic_mem_read(ctx, NIC_BOOT_CONFIG_SIGNATURE) == sarv_ids::kBootSignature) {
        const ULONG word = nic_mem_read(ctx, NIC_BOOT_CONFIG);
        ctx->power_flag_b58 = (word >> 20) & 1;
        // Set only when bit 9 is set and bit 19 is clear. For example, word 0x200 gives 1, and
        // 0x80200 gives 0.
        ctx->reverse_autoneg = ((word & 0x200) != 0 && (word & 0x80000) == 0) ? 1 : 0;
        if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_4, FAMILY_5, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A,
                      FAMILY_B) ||
            chip_is_newer_gen(ctx)) {
            if ((word & 0x40) != 0) ctx->wol_capable = 1;
        }
        // The checked flag is set before the PHY reads. A failed read is therefore never retried
        // on later resets, and the check runs at most once per adapter.
        if (!ctx->boot_phy_advertisement_checked && !ctx->serdes) {
            ctx->boot_phy_advertisement_checked = 1;
            // Example: with gig_disabled set, gigabit is 0. A reg9 value of 0x300 then mismatches,
            // so reg9 is rewritten with bits 8–9 cleared and link_renegotiate is raised.
            const ULONG gigabit = ctx->gig_disabled ? 0 : 0x300;
            const ULONG advertisement = flow_control_advertisement(ctx) | 0x1e1;
            ULONG reg9 = 0;
            ULONG reg4 = 0;
            const bool read = phy_read(ctx, 9, &reg9) == PHY_ACCESS_OK && phy_read(ctx, 4, &reg4) == PHY_ACCESS_OK;
            // Both registers are rewritten only when both reads succeeded and either field
            // differs. An unreadable PHY leaves the advertisement as it is.
            if (read && ((reg9 & 0x300) != gigabit || reg4 != advertisement)) {
                phy_write(ctx, 9, (reg9 & ~0x300u) | gigabit);
                phy_write(ctx, 4, advertisement);
                ctx->link_renegotiate = 1;
            }
        }
    }
    // This runs whether or not the signature matched: 1 with ASF on, 4 otherwise.
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, asf_on(ctx) ? 1 : 4);
    }
}

// Zeroes the chip-written fields of the host status blocks and receive rings, so stale indices
// from before the reset are not read as new work. Null blocks and rings are skipped.
void clear_status_and_rings(AdapterContext* ctx) {
    const bool extended = jumbo_ring_extended(ctx);
    if (ctx->status_block != nullptr) {
        UCHAR* block = ctx->status_block;
        // Clears the two-byte fields at 0x0a and 0x0c, then either 0x14 or 0x08 depending on the
        // jumbo ring format. Bytes 0x10–0x4f are then cleared as well.
        for (ULONG offset : {0x0au, 0x0cu, extended ? 0x14u : 0x08u}) block[offset] = block[offset + 1] = 0;
        for (ULONG offset = 0x10; offset < 0x50; ++offset) block[offset] = 0;
    }
    for (UCHAR* block : ctx->vector_status_block) {
        if (block == nullptr) continue;
        for (ULONG i = 0; i < STATUS_BLOCK_SIZE; ++i) block[i] = 0;
    }
    if (ctx->std_ring != nullptr) {
        for (ULONG slot = 0; slot < ctx->std_ring_entries; ++slot) {
            UCHAR* descriptor = ctx->std_ring + RX_DESCRIPTOR_SIZE * slot;
            // Only the first 4 bytes and bytes 0x1c–0x1f of each standard descriptor are cleared.
            // The rest of each descriptor keeps its contents.
            for (ULONG i = 0; i < 4; ++i) descriptor[i] = descriptor[0x1c + i] = 0;
        }
    }
    if (ctx->jumbo_ring != nullptr) {
        // Extended jumbo entries are 64 bytes and are cleared whole. Otherwise entries are 32
        // bytes and only their first 8 bytes are cleared.
        const ULONG entry = extended ? 64 : 32;
        for (ULONG slot = 0; slot < ctx->jumbo_ring_entries; ++slot) {
            UCHAR* descriptor = ctx->jumbo_ring + entry * slot;
            for (ULONG i = 0; i < (extended ? 64u : 8u); ++i) descriptor[i] = 0;
        }
    }
}

// Early-generation chips take the pool from ctx, and multi-function chips use fixed values. Family
// 3 with the large-send program places the pool after that program. All other chips leave the pool
// registers untouched. The descriptor pool is always written.
void buffer_pool(AdapterContext* ctx) {
    if (chip_is_early_gen(ctx)) {
        reg_write(ctx, REG_BUFFER_POOL_BASE, ctx->nic_pool_base);
        reg_write(ctx, REG_BUFFER_POOL_LENGTH, ctx->nic_pool_size);
    } else if (chip_is_multi_function(ctx)) {
        reg_write(ctx, REG_BUFFER_POOL_BASE, 0x10000);
        reg_write(ctx, REG_BUFFER_POOL_LENGTH, 0xa000);
    } else if (chip_family(ctx) == FAMILY_3 && large_send_program(ctx)) {
        // The image size is rounded up to 128 bytes. Example: size 0x1234 rounds to 0x1280, giving
        // pool base 0x11280 and pool size 0xd600 − 0x1280 = 0xc380.
        const ULONG program = (nic_fw_image_size(ctx) + 127) & ~127u;
        ctx->nic_pool_base = 0x10000 + program;
        ctx->nic_pool_size = 0xd600 - program;
        reg_write(ctx, REG_BUFFER_POOL_BASE, ctx->nic_pool_base);
        reg_write(ctx, REG_BUFFER_POOL_LENGTH, ctx->nic_pool_size);
    }
    reg_write(ctx, REG_DESC_POOL_BASE, 0x2000);
    reg_write(ctx, REG_DESC_POOL_LENGTH, 0x2000);
}

// The branches are tested in order, so an early-generation chip takes the first table even if a
// later test would also match. Each pair is indexed by jumbo.
void watermarks(AdapterContext* ctx) {
    struct Marks {
        ULONG dma[2], rx_mac[2], high[2];
    };
    Marks marks{{0, 0x130}, {0x10, 0x98}, {0x60, 0x17c}};
    if (chip_is_early_gen(ctx)) {
        marks = {{0x50, 0x130}, {0x20, 0x98}, {0x60, 0x17c}};
    } else if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        marks = {{0, 0}, {0x10, 0x4b}, {0x60, 0x96}};
    } else if (family_c(ctx)) {
        marks = {{0, 0x130}, {4, 0x98}, {0x10, 0x17c}};
    } else if (chip_family(ctx) == FAMILY_CASKO) {
        marks = {{0, 0}, {0x10, 0x1a}, {0x60, 0x60}};
    } else if (chip_has_msix_eee(ctx)) {
        marks = {{0, 0}, {0x2a, 0x7e}, {0xa0, 0xea}};
    }
    // Index 0 when kw_TxMtu is below 1536, 1 otherwise. Example: family 8 with kw_TxMtu 9000 and
    // no overrides writes dma 0, rx_mac 0x4b and high 0x96.
    const ULONG jumbo = ctx->kw_TxMtu < 1536 ? 0 : 1;
    // A nonzero keyword replaces the table value; zero means the table value is used.
    reg_write(ctx, REG_DMA_LOW_WATER_MARK, ctx->kw_DmaMbufLowMark != 0 ? ctx->kw_DmaMbufLowMark : marks.dma[jumbo]);
    reg_write(ctx, REG_RX_MAC_LOW_WATER_MARK,
              ctx->kw_RxMacMbufLowMark != 0 ? ctx->kw_RxMacMbufLowMark : marks.rx_mac[jumbo]);
    reg_write(ctx, REG_BUFFER_HIGH_WATER_MARK, ctx->kw_MbufHighMark != 0 ? ctx->kw_MbufHighMark : marks.high[jumbo]);
    reg_write(ctx, REG_DESC_POOL_LOW_WATER_MARK, 5);
    reg_write(ctx, REG_DESC_POOL_HIGH_WATER_MARK, 10);
}

// Returns 0 once bit 1 of the register reads set. Otherwise it returns HW_INIT_BUFFER_MANAGER,
// which hw_init passes straight back to its caller.
ULONG start_buffer_manager(AdapterContext* ctx) {
    if (chip_family(ctx) == FAMILY_3 && large_send_program(ctx)) {
        reg_write(ctx, REG_BUFFER_MANAGER, 0x26);
        // The result of this first wait is not checked. Only the bit-1 wait below decides success.
        wait_register(ctx, REG_BUFFER_MANAGER, [](ULONG v) { return (v & 0x20) == 0; });
    } else {
        ULONG start = 6;
        if (family_in(ctx, FAMILY_PIREL, FAMILY_DUNMO)) {
            start = chip_revision(ctx) == 0 ? 0x80000016 : 0x80000006;
        } else if (chip_family(ctx) == FAMILY_VELKA) {
            start = 0x16;
        }
        reg_write(ctx, REG_BUFFER_MANAGER, start);
    }
    return wait_register(ctx, REG_BUFFER_MANAGER, [](ULONG v) { return (v & 2) != 0; }) ? 0 : HW_INIT_BUFFER_MANAGER;
}

// The four words go to consecutive 4-byte offsets from base: address high, address low, word2,
// then the NIC address. They go into NIC memory or register space according to nic_memory.
void write_rcb(AdapterContext* ctx, ULONG base, NDIS_PHYSICAL_ADDRESS address, ULONG word2, ULONG nic_address,
               bool nic_memory) {
    const ULONG values[4] = {static_cast<ULONG>(address.HighPart), address.LowPart, word2, nic_address};
    for (ULONG i = 0; i < 4; ++i) {
        if (nic_memory) {
            nic_mem_write(ctx, base + 4 * i, values[i]);
        } else {
            reg_write(ctx, base + 4 * i, values[i]);
        }
    }
}

void receive_rings(AdapterContext* ctx) {
    const bool extended = jumbo_ring_extended(ctx);
    const bool multi_function = chip_is_multi_function(ctx);
    ULONG std_word2 = 0x2000000;
    // Example: 512 entries give (512 << 16) | 0x17c8 = 0x20017c8.
    if (extended) {
        std_word2 = (ctx->std_ring_entries << 16) | 0x17c8;
    } else if (chip_is_early_gen(ctx)) {
        std_word2 = 0x5fc0000;
    }
    // Multi-function chips get NIC address 0 here, and the jumbo NIC address register below is
    // skipped for them.
    write_rcb(ctx, REG_STD_RCB, ctx->std_ring_pa, std_word2, multi_function ? 0 : 0x6000, false);
    // Jumbo flags are written 2 first and are given their final value only after the address words
    // are in place.
    reg_write(ctx, REG_JUMBO_RCB_FLAGS, 2);
    reg_write(ctx, REG_JUMBO_RCB, static_cast<ULONG>(ctx->jumbo_ring_pa.HighPart));
    reg_write(ctx, REG_JUMBO_RCB_HOST_LOW, ctx->jumbo_ring_pa.LowPart);
    if (!multi_function) reg_write(ctx, REG_JUMBO_RCB_NIC_ADDRESS, 0x7000);
    reg_write(ctx, REG_JUMBO_RCB_FLAGS, extended ? ctx->jumbo_ring_entries << 16 : 0);
    reg_write(ctx, REG_MINI_RCB_FLAGS, 2);
    if (multi_function) {
        reg_write(ctx, REG_STD_REPLENISH_THRESHOLD, 8);
        reg_write(ctx, REG_STD_REPLENISH_LOW_WATER, ctx->vmq_active ? 0x10 : 0x20);
        reg_write(ctx, REG_JUMBO_REPLENISH_LOW_WATER, ctx->vmq_active ? 4 : 0x10);
    } else {
        reg_write(ctx, REG_STD_REPLENISH_THRESHOLD,
                  family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_CASKO) ? 8 : 0x10);
    }
    // Example: kw_RxJumboDescCnt 256 gives a threshold of 32.
    reg_write(ctx, REG_JUMBO_REPLENISH_THRESHOLD, ctx->kw_RxJumboDescCnt / 8);
}

// Example: with multiple send rings, ring 2 maps to REG_SEND_PRODUCER_0 + 8, and ring 3 maps to
// REG_SEND_PRODUCER_ODD_BASE + 12. With a single ring, each ring is 8 bytes apart from
// REG_SEND_PRODUCER_0.
ULONG send_producer_mailbox(const AdapterContext* ctx, ULONG ring) {
    if (family_c(ctx)) return REG_SEND_PRODUCER_0_0C + 8 * ring;
    if (ctx->multiple_send_rings) {
        return ring % 2 == 0 ? REG_SEND_PRODUCER_0 + 4 * ring : REG_SEND_PRODUCER_ODD_BASE + 4 * ring;
    }
    return REG_SEND_PRODUCER_0 + 8 * ring;
}

void send_and_return_rings(AdapterContext* ctx) {
    // Writes 2 into word 2 of all 16 send RCBs first. The loop below then overwrites that word
    // only for the rings in use.
    for (ULONG t = 0; t < 16; ++t) nic_mem_write(ctx, NIC_SEND_RCBS + 16 * t + 8, 2);
    const ULONG rings = send_rings_in_use(ctx);
    for (ULONG t = 0; t < rings; ++t) {
        TxRingState& ring = ctx->tx_rings[t];
        // Software indices are zeroed together with the chip mailbox, so both start at 0 after the
        // reset.
        ring.producer = 0;
        ring.consumer = 0;
        reg_write(ctx, send_producer_mailbox(ctx, t), 0);
        if (!ctx->multiple_send_rings) {
            reg_write(ctx,
                      (family_c(ctx) ? REG_SEND_NIC_PRODUCER_0_0C : REG_SEND_NIC_PRODUCER_0) + 8 * t, 0);
        }
        const bool nic_ring = ring.in_nic_memory != 0;
        NDIS_PHYSICAL_ADDRESS host{};
        if (!nic_ring) host = ring.physical;
        // A NIC-memory ring gets a zero host address and NIC_SEND_RING_0. Multi-function chips get
        // NIC address 0. Otherwise each ring gets 0x800 bytes from 0x4000; for example, ring 2
        // gets 0x5000.
        const ULONG nic_address = nic_ring ? NIC_SEND_RING_0 : (chip_is_multi_function(ctx) ? 0 : 0x4000 + 0x800 * t);
        write_rcb(ctx, NIC_SEND_RCBS + 16 * t, host, 0x2000000, nic_address, true);
        if (ring.base != nullptr && !nic_ring) {
            for (ULONG i = 0; i < TX_RING_BYTES; ++i) ring.base[i] = 0;
        }
    }
    for (ULONG r = 0; r < 16; ++r) nic_mem_write(ctx, NIC_RETURN_RCBS + 16 * r + 8, 2);
    for (ULONG r = 0; r < RX_RETURN_RINGS; ++r) {
        // Each return ring's size goes in the upper 16 bits of word 2, and its NIC address is 0.
        write_rcb(ctx, NIC_RETURN_RCBS + 16 * r, ctx->return_rings[r].physical, ctx->return_ring_size << 16, 0, true);
    }
}

void mac_basics(AdapterContext* ctx) {
    mac_address_program_all(ctx);
    ULONG sum = 0;
    for (UCHAR byte : ctx->mac_addr) sum += byte;
    // The sum of the MAC bytes, kept to 10 bits. Example: 00 10 18 aa bb cc sums to 601 (0x259).
    reg_write(ctx, REG_TX_BACKOFF_SEED, sum & 0x3ff);
    const bool plain = !keyword_enabled(ctx->kw_VlanEnable) && !keyword_enabled(ctx->kw_Enable8021p) &&
                       !asf_on(ctx);
    // Adds 4 bytes when VLAN, 802.1p and ASF are all off, and 8 otherwise. Example: kw_RxMtu 1500
    // gives 1504 or 1508.
    reg_write(ctx, REG_RX_MTU, ctx->kw_RxMtu + (plain ? 4 : 8));
    reg_write(ctx, REG_TX_LENGTHS, 0x2620);
    reg_write(ctx, REG_RX_PLACEMENT_CONFIG, 8);
    reg_write(ctx, REG_RX_PLACEMENT_STATS_CONTROL, 0x181);
    // Family 3 with long-burst reads and the large-send program clears only bit 22 of the current
    // mask. The other cases replace the whole mask.
    if (chip_family(ctx) == FAMILY_3 && ctx->kw_EnableLongBurstRead == 1 && large_send_program(ctx)) {
        reg_write(ctx, REG_READ_DMA_MASK, reg_read(ctx, REG_READ_DMA_MASK) & ~(1u << 22));
    } else {
        reg_write(ctx, REG_READ_DMA_MASK, chip_is_later_gen(ctx) && chip_family(ctx) != FAMILY_3 ? 0xfbffff : 0xffffff);
    }
    reg_write(ctx, REG_RX_PLACEMENT_STATS_ENABLE, 1);
    reg_write(ctx, REG_SEND_DATA_STATS_MASK, 0xffffff);
    reg_write(ctx, REG_SEND_DATA_STATS_CONTROL, 3);
}

void host_coalescing(AdapterContext* ctx) {
    reg_write(ctx, REG_HOST_COALESCING, 0);
    // The block is disabled, and its enable bit is awaited clear, before the coalescing parameters
    // and addresses are changed. A timeout is ignored here.
    wait_register(ctx, REG_HOST_COALESCING, [](ULONG v) { return (v & BLOCK_MODE_ENABLE) == 0; });
    reg_write(ctx, REG_RX_COALESCING_TICKS, ctx->kw_RxCoalescingTicks);
    reg_write(ctx, REG_TX_COALESCING_TICKS, ctx->kw_TxCoalescingTicks);
    reg_write(ctx, REG_RX_MAX_COALESCED_FRAMES, ctx->kw_RxMaxCoalescedFrames);
    reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES, ctx->kw_TxMaxCoalescedFrames);
    reg_write(ctx, REG_RX_COALESCING_TICKS_DURING_INT, ctx->kw_RxCoalescingTicksDuringInt);
    reg_write(ctx, REG_TX_COALESCING_TICKS_DURING_INT, ctx->kw_TxCoalescingTicksDuringInt);
    reg_write(ctx, REG_RX_MAX_COALESCED_FRAMES_DURING_INT, ctx->kw_RxMaxCoalescedFramesDuringInt);
    reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES_DURING_INT, ctx->kw_TxMaxCoalescedFramesDuringInt);
    reg_write(ctx, REG_STATUS_BLOCK_HOST_HIGH, static_cast<ULONG>(ctx->status_block_pa.HighPart));
    reg_write(ctx, REG_STATUS_BLOCK_HOST_LOW, ctx->status_block_pa.LowPart);
    if (chip_has_msix_eee(ctx)) {
        if (ctx->multi_vector) {
            // 16 vectors with multiple send rings and VMQ active, 4 otherwise. Per-vector transmit
            // values are written only with multiple send rings.
            const ULONG vectors = (ctx->multiple_send_rings && ctx->vmq_active) ? 16 : 4;
            for (ULONG v = 0; v < vectors; ++v) {
                reg_write(ctx, REG_VECTOR_STATUS_BLOCK_HIGH + REG_VECTOR_STATUS_BLOCK_STRIDE * v,
                          static_cast<ULONG>(ctx->vector_status_block_pa[v].HighPart));
                reg_write(ctx, REG_VECTOR_STATUS_BLOCK_LOW + REG_VECTOR_STATUS_BLOCK_STRIDE * v,
                          ctx->vector_status_block_pa[v].LowPart);
                const ULONG base = REG_VECTOR_COALESCING_BASE + REG_VECTOR_COALESCING_STRIDE * v;
                reg_write(ctx, base + VECTOR_RX_TICKS, ctx->kw_RxCoalescingTicks);
                reg_write(ctx, base + VECTOR_RX_FRAMES, ctx->kw_RxMaxCoalescedFrames);
                reg_write(ctx, base + VECTOR_RX_FRAMES_DURING_INT, ctx->kw_RxMaxCoalescedFramesDuringInt);
                if (ctx->multiple_send_rings) {
                    reg_write(ctx, base + VECTOR_TX_TICKS, ctx->kw_TxCoalescingTicks);
                    reg_write(ctx, base + VECTOR_TX_FRAMES, ctx->kw_TxMaxCoalescedFrames);
                    reg_write(ctx, base + VECTOR_TX_FRAMES_DURING_INT, ctx->kw_TxMaxCoalescedFramesDuringInt);
                }
            }
            // A kw_OneShotMode of 0 adds MSI_MODE_NO_ONE_SHOT in both the multi-vector and the
            // single-vector case.
            set_bits(ctx, REG_MSI_MODE, ctx->kw_OneShotMode != 0 ? MSI_MODE_MULTI_VECTOR
                                                                  : MSI_MODE_MULTI_VECTOR | MSI_MODE_NO_ONE_SHOT);
        } else if (ctx->kw_OneShotMode == 0) {
            set_bits(ctx, REG_MSI_MODE, MSI_MODE_NO_ONE_SHOT);
        }
    }
    if (chip_is_early_gen(ctx)) {
        reg_write(ctx, REG_STATS_BLOCK_HOST_HIGH, static_cast<ULONG>(ctx->stats_block_pa.HighPart));
        reg_write(ctx, REG_STATS_BLOCK_HOST_LOW, ctx->stats_block_pa.LowPart);
        reg_write(ctx, REG_STATS_COALESCING_TICKS, ctx->kw_StatsCoalescingTicks);
        reg_write(ctx, REG_STATS_BLOCK_NIC_ADDRESS, 0x300);
        reg_write(ctx, REG_STATUS_BLOCK_NIC_ADDRESS, 0xb00);
    }
    // Written last, so coalescing is re-enabled only after every address and count above is in
    // place.
    reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | 2);
}

// The same bit 0x40 as large_send_program, restricted to the listed families and newer
// generations.
bool offloads_allowed(const AdapterContext* ctx) {
    return (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
            chip_is_newer_gen(ctx)) &&
           (ctx->kw_UserTaskOffloadCapDisable & 0x40) == 0;
}

void dma_engines_and_mac(AdapterContext* ctx) {
    reg_write(ctx, REG_RX_DESC_DONE_MODE, 6);
    reg_write(ctx, REG_RX_PLACEMENT_MODE, 2);
    if (chip_is_early_gen(ctx)) reg_write(ctx, REG_RX_SELECT_MODE, 6);

    if (!ctx->serdes) {
        ctx->mac_mode = 0xe04800;
    } else {
        ctx->mac_mode =
            family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) ? 0xe04808 : 0xe0480c;
    }
    // 0x20000 is set only in this first write and is dropped by the second write below. Neither
    // extra bit is kept in ctx->mac_mode.
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode | 0x20000);
    KeStallExecutionProcessor(40);
    // The boot word is read even when the signature does not match. It is used only when the
    // signature matches and bits 21 and 7 are both set.
    const ULONG boot = nic_mem_read(ctx, NIC_BOOT_CONFIG);
    if (nic_mem_read(ctx, NIC_BOOT_CONFIG_SIGNATURE) == sarv_ids::kBootSignature && (boot & (1u << 21)) != 0 &&
        (boot & 0x80) != 0) {
        ctx->mac_mode |= 0x18000000;
    }
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode | 0x9000);

    // Writes back the value hw_init saved after the reset, and only when a nonzero value was
    // saved.
    if (chip_is_paired_legacy(ctx) && !ctx->nvram_write_protect && ctx->local_ctrl_saved != 0) {
        reg_write(ctx, REG_LOCAL_CONTROL, ctx->local_ctrl_saved);
    }
    reg_write(ctx, family_c(ctx) ? REG_INTERRUPT_MAILBOX_0_0C : REG_INTERRUPT_MAILBOX_0, 0);
    if (chip_is_early_gen(ctx)) reg_write(ctx, REG_DMA_DONE_MODE, 2);

    // CFG_PCI_STATE is read through reg_read here. Bit 3 of that register, when set, keeps the
    // narrower 0x3fe setting.
    const bool wide = family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) &&
                      ctx->chip_rev_id != 0x3000 && !family3_strap_quirk(ctx) &&
                      (reg_read(ctx, CFG_PCI_STATE) & 8) == 0;
    // Write DMA ORs into the current value, while read DMA below is built from scratch. On Dunmo,
    // only bit 29 of the old read DMA value is kept.
    ULONG write_dma = reg_read(ctx, REG_WRITE_DMA_MODE) | (wide ? 0x7fe : 0x3fe);
    if (hoska(ctx)) write_dma |= 0xc0000000;
    reg_write(ctx, REG_WRITE_DMA_MODE, write_dma);
    KeStallExecutionProcessor(360);

    ULONG read_dma = ctx->kw_EnableLongBurstRead == 1 ? 0x303fe : 0x3fe;
    if (keyword_enabled(ctx->kw_SplitMode)) read_dma |= 0x800;
    // offloads_allowed is checked before hw_init may set bit 0x40 after this function returns.
    // This pass therefore uses the bit as it stood on entry.
    if (offloads_allowed(ctx)) {
        const bool wide_offload = family_in(ctx, FAMILY_TOVAK, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_VELKA, FAMILY_PIREL,
                                            FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_HOSKA);
        read_dma |= wide_offload ? 0x18000000 : 0x8000000;
    }
    if (chip_family(ctx) == FAMILY_VELKA && (chip_revision(ctx) == 0 || chip_revision(ctx) == 0x100)) read_dma |= 0x1000000;
    if ((chip_family(ctx) == FAMILY_RUVIK && chip_revision(ctx) == 0x200) || family_in(ctx, FAMILY_VORSK, FAMILY_LEFFA)) {
        read_dma |= 0x800000;
    }
    if (chip_family(ctx) == FAMILY_DUNMO) read_dma |= reg_read(ctx, REG_READ_DMA_MODE) & 0x20000000;
    reg_write(ctx, REG_READ_DMA_MODE, read_dma);

    reg_write(ctx, REG_RX_DATA_DONE_MODE, 6);
    if (chip_is_early_gen(ctx)) reg_write(ctx, REG_BUFFER_FREE_MODE, 2);
    reg_write(ctx, REG_SEND_DATA_DONE_MODE, chip_family(ctx) == FAMILY_CASKO && ctx->kw_DelayHC == 0 ? 0x12 : 2);
    reg_write(ctx, REG_SEND_DESC_DONE_MODE, 6);
    reg_write(ctx, REG_RX_DESC_MODE, ctx->vmq_active ? 2 : 6);
    ULONG placement = 2;
    if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA)) {
        placement = 0x12;
        if (ctx->vmq_active) placement |= 0x4000;
        if (keyword_enabled(ctx->kw_LargeSizeRxRing)) placement |= 0x10000;
    }
    reg_write(ctx, REG_RX_DATA_MODE, placement);
    reg_write(ctx, REG_SEND_DATA_MODE, offloads_allowed(ctx) ? 10 : 2);
    reg_write(ctx, REG_SEND_DESC_MODE, ctx->multiple_send_rings ? 0x26 : 6);
    reg_write(ctx, REG_SEND_SELECT_MODE, 6);
    // The stored tx_mode includes the preserved Dunmo bits, so later writes of ctx->tx_mode keep
    // them.
    ctx->tx_mode = chip_family(ctx) == FAMILY_CASKO ? 0x10702 : 0x102;
    if (chip_family(ctx) == FAMILY_DUNMO) ctx->tx_mode |= reg_read(ctx, REG_TX_MODE) & 0xc00000;
    reg_write(ctx, REG_TX_MODE, ctx->tx_mode);
}

// Builds ctx->rx_mode from chip type and keywords. Other code reuses the stored value when it
// rewrites the receive mode.
void receive_mode(AdapterContext* ctx) {
    ctx->rx_mode = chip_is_gen_with_code10(ctx) ? 0x1000002 : 2;
    if (chip_family(ctx) == FAMILY_CASKO) ctx->rx_mode |= 0xc000000;
    if (ctx->kw_PreserveVlanInfoInRxPacket == 1) ctx->rx_mode |= 0x400;
    if (!keyword_enabled(ctx->kw_VlanEnable) && !keyword_enabled(ctx->kw_Enable8021p) &&
        (ctx->kw_EnableOtherFeatures & 1) != 0) {
        ctx->rx_mode |= 0x80;
    }
    // The RSS table and key registers are zeroed here. counters_and_state may later load the saved
    // table into them.
    if (ctx->rss_on == 1) {
        ctx->rx_mode |= 0x800000;
        for (ULONG reg = REG_RSS_TABLE_FIRST; reg <= REG_RSS_TABLE_LAST; reg += 4) reg_write(ctx, reg, 0);
        for (ULONG reg = REG_RSS_KEY_FIRST; reg <= REG_RSS_KEY_LAST; reg += 4) reg_write(ctx, reg, 0);
    }
    reg_write(ctx, REG_RX_MODE, ctx->rx_mode);
}

void link_and_filters(AdapterContext* ctx, bool queues) {
    // Requests chip power state 0 (D0), not from the halt path.
    set_power_state(ctx, 0, 0);
    if (!family_c(ctx) && !hoska(ctx)) {
        reg_write(ctx, REG_LED_CONTROL, ctx->kw_LedMode);
    }
    reg_write(ctx, REG_MI_STATUS, 1);
    // The receive mode is pulsed to 1 for 10 µs and then restored from ctx->rx_mode. On the queues
    // path, that value is the one left from before, because receive_mode has not run yet in this
    // pass.
    reg_write(ctx, REG_RX_MODE, 1);
    KeStallExecutionProcessor(10);
    reg_write(ctx, REG_RX_MODE, ctx->rx_mode);
    if (ctx->chip_rev_id == 0x1001) reg_write(ctx, REG_SERDES_CONFIG, 0x616000);
    if (chip_family(ctx) == FAMILY_2) {
        const ULONG control = reg_read(ctx, REG_SERDES_CONTROL);
        reg_write(ctx, REG_SERDES_CONTROL, control | 0x40000000);
        KeStallExecutionProcessor(40);
        reg_write(ctx, REG_SERDES_CONTROL, control | 0x10000);
        KeStallExecutionProcessor(40);
        reg_write(ctx, REG_SERDES_CONTROL, control);
        // A 750 ms busy stall, taken on every family 2 reset.
        KeStallExecutionProcessor(750000);
    }
    if (phy_kind_dsp_trim(ctx)) phy_dsp_reset_fixup(ctx);
    if (chip_is_multi_function(ctx) && ctx->serdes) {
        phy_write(ctx, PHY_EXT_CONTROL, nic_mem_read(ctx, NIC_SERDES_CONFIG) & 0xffff);
    }
    if (chip_has_msix_eee(ctx)) eee_setup(ctx);
    link_setup_dispatch(ctx);
    if (chip_family(ctx) == FAMILY_RUVIK && ctx->kw_CQ59279 != 0) cpu_halt_and_patch(ctx);
    // On the queues path, the filter is set later in counters_and_state, after the VMQ filters are
    // reprogrammed.
    if (!queues) rx_filter_set(ctx, ctx->rx_filter_bits);
    ctx->crc_error_accumulator = 0;
    if (chip_is_early_gen(ctx) && large_send_program(ctx) && nic_fw_image_select(ctx) == 1) {
        ctx->kw_UserTaskOffloadCapDisable |= 0x40;
    }
}

// post_rx_buffers always runs at DISPATCH_LEVEL or above. The IRQL is raised only when the caller
// is below DISPATCH_LEVEL and is then restored to the old level.
void post_buffers_at_dispatch(AdapterContext* ctx) {
    KIRQL old = PASSIVE_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    post_rx_buffers(ctx, FALSE);
    if (raise) KeLowerIrql(old);
}

void counters_and_state(AdapterContext* ctx, bool queues) {
    // The value is capped at 2. Chips with MSI-X/EEE and a kw_TxMtu of 1536 or more force 1.
    ULONG low_mark = ctx->kw_MaxRxFrameLowMark > 2 ? 2 : ctx->kw_MaxRxFrameLowMark;
    if (chip_has_msix_eee(ctx) && ctx->kw_TxMtu >= 1536) low_mark = 1;
    reg_write(ctx, REG_RX_LOW_WATER_MARK, low_mark);
    ctx->interval_rx_bytes = ctx->interval_tx_bytes = 0;
    for (ULONG& count : ctx->vector_interrupts) count = 0;
    ctx->moderation_window_ms = ctx->moderation_level = ctx->moderation_prev_bytes = 0;
    ctx->moderation_last_bytes = ctx->moderation_ref_bytes = ctx->moderation_high_seen = 0;
    // Counts only runs that get this far. Failed buffer-manager or queue-reset runs never reach
    // it.
    ++ctx->hw_init_count;
    if (chip_is_gen_with_code10(ctx) && ctx->normal_operation && ctx->rss_enabled && ctx->rss_entries != 0 &&
        ctx->rss_key_size != 0) {
        set_rss_indirection_table(ctx, ctx->rss_hash_bits, ctx->rss_table, ctx->rss_entries, ctx->rss_key,
                                  ctx->rss_key_size);
    }
    if (chip_is_later_gen(ctx)) clear_mac_statistics(ctx);
    if (chip_family(ctx) == FAMILY_CASKO) {
        indexed_register_handshake(ctx, 0, 8);
        indexed_register_handshake(ctx, 1, 0x28);
        indexed_register_handshake(ctx, 2, 0x31);
        indexed_register_handshake(ctx, 3, 0x3a);
    }
    if (hoska(ctx)) set_bits(ctx, REG_PCIE_PORT_CONTROL, 0x4000000);
    // With queues, the queue enable, VMQ reprogramming, receive mode and filter happen here, in
    // this order. They come after buffers are posted, unlike the non-queue path.
    if (queues) {
        reg_write(ctx, REG_RX_QUEUE_ENABLE, 1);
        vmq_filters_reprogram(ctx);
        vmq_queues_reprogram(ctx);
        receive_mode(ctx);
        rx_filter_set(ctx, ctx->rx_filter_bits);
    }
    set_bits(ctx, REG_HOST_COALESCING, 8);
}

}  // namespace

// On newer generations, each clock policy register keeps everything but bits 16–20. Within those
// bits it ends with bits 16 and 20 set and bits 17–19 clear. LOW_POWER is skipped for the four
// named families. hw_init calls this before the core reset.
void power_unit_link_clock_setup(AdapterContext* ctx) {
    if (!chip_is_newer_gen(ctx)) return;
    const bool three = family_in(ctx, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK);
    for (ULONG reg :
         {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_LINK_IDLE, REG_CLOCK_POLICY_D0U, REG_CLOCK_POLICY_LOW_POWER}) {
        if (reg == REG_CLOCK_POLICY_LOW_POWER && three) continue;
        reg_write(ctx, reg, (reg_read(ctx, reg) & 0xfff1ffff) | 0x110000);
    }
}

// Runs after boot completes. Bits 16–20 of each policy register are only ever lowered to
// cpmu_clock[i], never raised. For example, a field of 0x1b with a limit of 0x13 becomes 0x13,
// while a field of 0x0d stays as it is.
void power_unit_setup(AdapterContext* ctx) {
    if (!chip_is_newer_gen(ctx)) return;
    const ULONG regs[3] = {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_LINK_IDLE, REG_CLOCK_POLICY_D0U};
    for (ULONG i = 0; i < 3; ++i) {
        const ULONG value = reg_read(ctx, regs[i]);
        if (((value >> 16) & 0x1f) > ctx->cpmu_clock[i]) {
            reg_write(ctx, regs[i], (value & ~0x1f0000u) | (ULONG{ctx->cpmu_clock[i]} << 16));
        }
    }
    // LOW_POWER is set to cpmu_clock[3] unconditionally, unlike the three registers above.
    if (!family_in(ctx, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK)) {
        reg_write(ctx, REG_CLOCK_POLICY_LOW_POWER,
                  (reg_read(ctx, REG_CLOCK_POLICY_LOW_POWER) & ~0x1f0000u) | (ULONG{ctx->cpmu_clock[3]} << 16));
    }
    if (chip_family(ctx) == FAMILY_DUNMO) {
        reg_write(ctx, REG_POWER_LOCK_GRANT, reg_read(ctx, REG_POWER_LOCK_GRANT) & ~0x80000000u);
    }
    // Runs after the cap above and overrides it. Bits 18–19 are cleared, and bits 16, 17 and 20
    // are set.
    if (family_in(ctx, FAMILY_RUVIK, FAMILY_VORSK) && ctx->nvram_image_state == NVRAM_IMAGE_ABSENT) {
        for (ULONG reg : {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_D0U}) {
            reg_write(ctx, reg, (reg_read(ctx, reg) & 0xfff3ffff) | 0x130000);
        }
    }
}

// Only indices 0–5 are read. Any other index returns 0 without touching the chip.
ULONG read_indexed_register(AdapterContext* ctx, ULONG n) {
    return n < 6 ? reg_read(ctx, REG_INDEXED_VALUE_BASE + 4 * n) : 0;
}

void indexed_register_write(AdapterContext* ctx, ULONG n, ULONG value) {
    if (n >= 6) return;
    reg_write_no_readback(ctx, REG_INDEXED_HANDSHAKE_BASE + 4 * n, 0x30000);
    reg_write_no_readback(ctx, REG_INDEXED_HANDSHAKE_BASE + 4 * n, value);
}

// For indices 0–5, it opens with 0x20000, writes the value, sets bit 16, and returns true when bit
// 19 then reads clear. There is no wait between these steps. Indices of 6 or more write nothing
// and always return true.
bool indexed_register_handshake(AdapterContext* ctx, ULONG n, ULONG value) {
    if (n >= 6) {
        indexed_register_write(ctx, n, value);
        return true;
    }
    const ULONG reg = 0x508 + 4 * n;
    reg_write_no_readback(ctx, reg, 0x20000);
    indexed_register_write(ctx, n, value);
    reg_write_no_readback(ctx, reg, reg_read(ctx, reg) | 0x10000);
    return (reg_read(ctx, reg) & 0x80000) == 0;
}

ULONG hw_init(AdapterContext* ctx) {
    // Stop and reset. The auto-power-down bracket opened here is closed on every way out.
    phy_apd_override_begin(ctx);
    // Every return passes through finish, so the override opened above is always closed. The
    // failure returns leave interrupts disabled and the MAC stopped.
    auto finish = [ctx](ULONG result) {
        phy_apd_override_end(ctx);
        return result;
    };
    disable_interrupts_synchronized(ctx);
    if (asf_on(ctx)) management_pause(ctx, 100, 1);
    if (ctx->normal_operation) mac_stop(ctx);
    if (chip_has_nvram_arbitration(ctx)) request_nvram_arbitration(ctx, 100000, 10);
    // Bit 1 of the memory arbiter mode is set before the reset.
    set_bits(ctx, REG_MEMORY_ARBITER_MODE, 2);
    if (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
        chip_is_newer_gen(ctx)) {
        fw_write_reset_signature(ctx);
        write_fibre_request(ctx);
        // Families above 3, other than 7 and C, record the driver state before the reset. Casko
        // notifies the management processor. Without ASF the state is 4, and ASF without mproc
        // gets 1. ASF with mproc writes nothing.
        if (chip_family(ctx) > FAMILY_3 && !family_in(ctx, FAMILY_7, FAMILY_C)) {
            if (chip_family(ctx) == FAMILY_CASKO) {
                mproc_notify_driver_state(ctx, DRIVER_STATE_STARTED);
            } else if (!asf_on(ctx)) {
                nic_mem_write(ctx, NIC_DRIVER_STATE, 4);
            } else if (!ctx->mproc_enabled) {
                nic_mem_write(ctx, NIC_DRIVER_STATE, 1);
            }
        }
    }
    power_unit_link_clock_setup(ctx);
    ULONG pci_state = 0;
    // Read before the reset so that restore_pci_state can derive the post-reset value from it.
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    core_reset_for_family(ctx);

    // PCI state and boot code.
    restore_pci_state(ctx, pci_state);
    if (chip_is_paired_legacy(ctx) && !ctx->nvram_write_protect) {
        reg_write(ctx, REG_LOCAL_CONTROL, (reg_read(ctx, REG_LOCAL_CONTROL) & ~0x1800u) | 0x12000u);
        KeStallExecutionProcessor(40);
        // Saved so that dma_engines_and_mac can write this value back later in the same run.
        ctx->local_ctrl_saved = reg_read(ctx, REG_LOCAL_CONTROL);
    }
    clkrun_family3(ctx);
    if (family_in(ctx, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO)) {
        const bool serdes_phy = (ctx->phy_id & sarv_ids::kPhyRevisionMask) == sarv_ids::kPhySerdes;
        if (serdes_phy) {
            reg_write(ctx, REG_LOCAL_CONTROL, (reg_read(ctx, REG_LOCAL_CONTROL) & ~0x20u) | 0x18u);
            set_bits(ctx, REG_SERDES_CONTROL, 0x400);
        } else {
            set_bits(ctx, REG_LOCAL_CONTROL, 8);
        }
    }
    // These older families write the reset signature after the reset. The newer families wrote it
    // before, at the top of this function.
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) {
        fw_write_reset_signature(ctx);
        write_fibre_request(ctx);
    }
    if (chip_major(ctx) == 0x21 && ctx->msi_cap != 0) set_bits(ctx, ctx->msi_cap + MSI_CAP_DATA_64, 0x34000000);
    // Boot must finish before the power unit, patch and revision steps below touch the chip.
    fw_poll_boot_done(ctx);
    power_unit_setup(ctx);
    if (chip_family(ctx) == FAMILY_VORSK && keyword_enabled(ctx->kw_EEE) &&
        ctx->nvram_image_state == NVRAM_IMAGE_ABSENT) {
        cpu_load_patch(ctx);
    }
    revision_repairs(ctx);
    if (ctx->kw_Gradeline == 0 && !family_in(ctx, FAMILY_7, FAMILY_C)) {
        phy_modify(ctx, 0x11, 0, 0x4000);
    }
    boot_configuration_again(ctx);
    if (keyword_enabled(ctx->kw_DelayPciGrant)) set_bits(ctx, CFG_CLOCK_CONTROL, 0x80000000);
    // Only the cached field changes here. This file's own writes of misc_host_ctrl all come
    // earlier, so within this file the new bit reaches the chip on the next hw_init.
    if (keyword_enabled(ctx->kw_UseTaggedStatus)) ctx->misc_host_ctrl |= MISC_HOST_TAGGED_STATUS;
    reg_write(ctx, REG_MAC_MODE, (ctx->serdes && chip_family(ctx) == FAMILY_0) ? 0xc : 0);
    pci_config_write32(ctx, PCI_CACHE_LINE_OFFSET, ctx->pci_config_0c);
    reg_write_indirect(ctx, PCI_SUBSYSTEM_VENDOR_OFFSET, subsystem_pair(ctx));

    // Memory and buffer manager.
    nic_mem_write(ctx, NIC_SCRATCH_AREA, 0);
    for (ULONG offset = 0; offset < NIC_SCRATCH_AREA_LENGTH; offset += 4) {
        reg_write(ctx, NIC_DIRECT_VIEW + NIC_SCRATCH_AREA + offset, 0);
    }
    clear_status_and_rings(ctx);
    reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl);
    ULONG mode = keyword_enabled(ctx->kw_NicSendBd) ? 0x24010034 : 0x4030034;
    mode |= ctx->mode_flags_6800 & 0x900000;
    if (chip_family(ctx) == FAMILY_CASKO) mode |= 0x80;
    if (chip_is_multi_function(ctx) && ctx->vmq_active) mode |= 0x100;
    // Dunmo keeps its current bits 15 and 18 and adds 0xc0.
    if (chip_family(ctx) == FAMILY_DUNMO) mode |= (reg_read(ctx, REG_MODE_CONTROL) & ((1u << 15) | (1u << 18))) | 0xc0;
    if (chip_family(ctx) == FAMILY_VELKA || (family_in(ctx, FAMILY_PIREL, FAMILY_DUNMO) && chip_revision(ctx) == 0)) {
        mode |= 0x10000000;
    }
    reg_write(ctx, REG_MODE_CONTROL, mode);
    reg_write(ctx, REG_MISC_CONFIG,
              family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ? 0x4000082
                                                                                                             : 0x82);
    buffer_pool(ctx);
    watermarks(ctx);
    if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        pci_config_write32(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl);
        reg_write(ctx, REG_SEND_DATA_DONE_MODE, 1);
    }
    // On timeout, the run stops before any rings are programmed.
    if (const ULONG result = start_buffer_manager(ctx); result != 0) return finish(result);
    if (!family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A)) {
        // Listed families skip this. The others write all ones and then 0, then wait for the
        // register to read 0, and fail with HW_INIT_QUEUE_RESET otherwise.
        reg_write(ctx, REG_QUEUE_RESET, 0xffffffff);
        reg_write(ctx, REG_QUEUE_RESET, 0);
        if (!wait_register(ctx, REG_QUEUE_RESET, [](ULONG v) { return v == 0; })) return finish(HW_INIT_QUEUE_RESET);
    }

    // Rings, MAC, host coalescing, DMA engines.
    receive_rings(ctx);
    send_and_return_rings(ctx);
    if (family_c(ctx)) reg_write(ctx, REG_STD_PRODUCER_0C, 0);
    mac_basics(ctx);
    host_coalescing(ctx);
    dma_engines_and_mac(ctx);
    // Runs after dma_engines_and_mac, so the new bit 0x40 affects only later checks, such as those
    // in link_and_filters.
    if (chip_family(ctx) == FAMILY_3 && large_send_program(ctx) && nic_fw_image_select(ctx) == 1) {
        ctx->kw_UserTaskOffloadCapDisable |= 0x40;
    }
    // With queues, receive_mode is deferred to counters_and_state, after the VMQ state is
    // restored.
    const bool queues = chip_is_multi_function(ctx) && ctx->vmq_active;
    if (!queues) receive_mode(ctx);
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);

    // Link, filters, receive posting, counters.
    link_and_filters(ctx, queues);
    // Buffers are posted after link setup and filters, and before the counters are reset.
    post_buffers_at_dispatch(ctx);
    counters_and_state(ctx, queues);

    msi_control_restore(ctx);
    // Interrupts come back only in normal operation. Otherwise they stay disabled after a
    // successful run.
    if (ctx->normal_operation) enable_interrupts_synchronized(ctx);
    if (asf_on(ctx) &&
        (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx))) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, 0x80000001);
    }
    if (ctx->chip_rev_id == 0x4003) cpu_halt_all(ctx, 1);
    // finish is called here, so the writes below run after the auto-power-down override has been
    // closed.
    const ULONG result = finish(0);
    if (chip_family(ctx) == FAMILY_VELKA && chip_revision(ctx) == 0) set_bits(ctx, CFG_PCI_STATE, 0x70000);
    if (family_in(ctx, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_LEFFA)) {
        // Bits 5, 7, 8 and 9 are cleared, and bit 6 is set.
        reg_write(ctx, REG_EEE_MODE, (reg_read(ctx, REG_EEE_MODE) & 0xfffffc5f) | 0x40);
        set_bits(ctx, REG_EEE_CONTROL, 1);
    }
    // A kw_InterruptModeration of zero turns moderation off as the final step, after the
    // counters_and_state reset.
    if (ctx->kw_InterruptModeration == 0) interrupt_moderation_off(ctx);
    return result;
}
