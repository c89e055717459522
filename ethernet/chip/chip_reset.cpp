// Chip reset: the boot-code handshake, internal-processor halts, functional blocks, the MAC stop with receive
// buffer reclaim, the core-clock reset and the complete reset of the halt, reset and power paths.
#include "chip/chip_reset.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/config_mirror.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/mac_address.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_nvram.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "platform/interrupt.h"
#include "platform/irql.h"
#include "platform/pci.h"
#include "platform/time.h"
#include "sarv_ids.h"

namespace {

// Round counts and stall lengths: the boot poll allows at most 20,000 x 40 us, about 0.8 s. The
// receive drain allows at most 50 x 200 ms, 10 s of sleeping.
constexpr ULONG HALT_ROUNDS = 10000;
constexpr ULONG BOOT_POLLS = 20000;
constexpr ULONG BOOT_POLL_US = 40;
constexpr ULONG RX_DRAIN_ROUNDS = 50;
constexpr ULONG RX_DRAIN_ROUND_US = 200000;

// These are the families on which cpu_halt accepts only processor 1; any other processor number
// returns false at once.
bool processors_a_only(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx);
}

// Up to 10,000 rounds of clearing the state and setting the halt bit, until the mode register shows it.
bool halt_rounds(AdapterContext* ctx, ULONG mode, ULONG state) {
    // The loop returns false as soon as the mode register reads back the halt bit. It returns true
    // only after all rounds pass without it, so true means the halt never took hold.
    for (ULONG round = 0; round < HALT_ROUNDS; ++round) {
        // Each round writes all ones to the state register before the halt request, so the state
        // is cleared again on every retry.
        reg_write(ctx, state, 0xffffffff);
        reg_write(ctx, mode, CPU_MODE_HALT);
        if ((reg_read(ctx, mode) & CPU_MODE_HALT) != 0) return false;
    }
    return true;
}

// Whatever halt_rounds reported, processor A gets one more state clear and halt write plus a 10 us
// stall. The result is still the rounds' outcome.
bool halt_processor_a(AdapterContext* ctx) {
    const bool ran_out = halt_rounds(ctx, REG_CPU_A_MODE, REG_CPU_A_STATE);
    reg_write(ctx, REG_CPU_A_STATE, 0xffffffff);
    reg_write(ctx, REG_CPU_A_MODE, CPU_MODE_HALT);
    KeStallExecutionProcessor(10);
    return ran_out;
}

// Processor B gets only the rounds, without the closing write and stall that processor A gets.
bool halt_processor_b(AdapterContext* ctx) { return halt_rounds(ctx, REG_CPU_B_MODE, REG_CPU_B_STATE); }

// Waits up to 1000 x 1 us for the NVRAM command register to meet the condition.
template <typename Condition>
void wait_nvram_command(AdapterContext* ctx, Condition condition) {
    // After 1000 polls (about 1 ms plus read time) it gives up silently. Callers go on whether the
    // condition was met or not.
    for (ULONG i = 0; i < 1000; ++i) {
        if (condition(reg_read(ctx, REG_NVRAM_COMMAND))) return;
        KeStallExecutionProcessor(1);
    }
}

// The boot code still holds the NVRAM: end its command and withdraw its request.
void take_nvram_from_boot_code(AdapterContext* ctx, bool wait_done) {
    // Nothing is done unless the arbitration register shows the boot code's grant bit.
    if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_BOOTCODE_GRANTED) == 0) return;
    // With wait_done the command must be both not busy and done. Without it, not busy is enough;
    // cpu_halt uses this right after halting processor A.
    if (wait_done) {
        wait_nvram_command(ctx, [](ULONG c) { return (c & NVRAM_CMD_BUSY) == 0 && (c & NVRAM_CMD_DONE) != 0; });
    } else {
        wait_nvram_command(ctx, [](ULONG c) { return (c & NVRAM_CMD_BUSY) == 0; });
    }
    // The pending command is ended before the boot code's request is withdrawn. With wait_done the
    // end itself is also waited for.
    reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_END_PENDING);
    if (wait_done) {
        wait_nvram_command(ctx, [](ULONG c) { return (c & NVRAM_CMD_BUSY) == 0 && (c & NVRAM_CMD_DONE) != 0; });
    }
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW_BOOTCODE);
}

// This closes the halt sequences of cpu_halt_all and cpu_pause. It writes the withdraw word, waits
// 30 us, then ends and withdraws any boot-code grant, waiting for done.
void finish_halt(AdapterContext* ctx) {
    if (family_in(ctx, FAMILY_0, FAMILY_7)) return;  // a serial EEPROM: no NVRAM interface to give back
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW);
    KeStallExecutionProcessor(30);
    take_nvram_from_boot_code(ctx, true);
}

// One entry of the block table. mask is the single bit set_blocks_state looks up, reg is the mode
// register written, confirm is read back after a disable, and old_families_only limits the entry
// to early-generation chips.
struct Block {
    ULONG mask;
    ULONG reg;      // 0: a shadow (rx_mode, tx_mode, mac_mode)
    ULONG confirm;  // register whose bit 1 shows the block stopped
    bool old_families_only;
};

// Each mask is a distinct single bit from 0x1 to 0x200000. Some entries confirm through another
// block's register: 0x200 reads REG_RX_DATA_MODE and 0x400 reads REG_SEND_DESC_MODE.
constexpr Block BLOCKS[] = {
    {0x1, REG_READ_DMA_MODE, REG_READ_DMA_MODE, false},
    {0x2, REG_DMA_DONE_MODE, REG_DMA_DONE_MODE, true},
    {0x4, REG_RX_DESC_MODE, REG_RX_DESC_MODE, false},
    {0x8, REG_RX_DESC_DONE_MODE, REG_RX_DESC_DONE_MODE, false},
    {0x10, REG_WRITE_DMA_MODE, REG_WRITE_DMA_MODE, false},
    {0x20, REG_MSI_MODE, REG_MSI_MODE, false},
    {0x40, REG_RX_PLACEMENT_MODE, REG_RX_PLACEMENT_MODE, false},
    {0x80, REG_RX_SELECT_MODE, REG_RX_SELECT_MODE, true},
    {0x100, REG_RX_DATA_MODE, REG_RX_DATA_MODE, false},
    {0x200, REG_RX_DATA_DONE_MODE, REG_RX_DATA_MODE, false},
    {0x400, REG_HOST_COALESCING, REG_SEND_DESC_MODE, false},
    {0x800, REG_RX_MODE, REG_RX_MODE, false},
    {0x1000, REG_BUFFER_FREE_MODE, REG_BUFFER_FREE_MODE, true},
    {0x2000, REG_SEND_DESC_MODE, REG_SEND_DESC_MODE, false},
    {0x4000, REG_SEND_DESC_DONE_MODE, REG_SEND_DESC_DONE_MODE, false},
    {0x8000, REG_SEND_SELECT_MODE, REG_SEND_SELECT_MODE, false},
    {0x10000, REG_SEND_DATA_MODE, REG_SEND_DATA_MODE, false},
    {0x20000, REG_SEND_DATA_DONE_MODE, REG_SEND_DATA_DONE_MODE, false},
    {0x40000, REG_TX_MODE, REG_TX_MODE, false},
    {0x80000, REG_MEMORY_ARBITER_MODE, REG_MEMORY_ARBITER_MODE, false},
    {0x100000, REG_BUFFER_MANAGER, REG_BUFFER_MANAGER, false},
    {0x200000, REG_MAC_MODE, REG_MAC_MODE, false},
};

// Returns 1 only when a disable still shows the enable bit in the confirm register after two
// reads. Enables, skipped entries and the MAC mode entry always return 0.
ULONG set_one_block(AdapterContext* ctx, const Block& block, bool enable) {
    // On chips not of the early generation, old-family entries are skipped and count as success.
    if (block.old_families_only && !chip_is_early_gen(ctx)) return 0;
    // The MAC mode block works only through ctx->mac_mode. The block-enable bits are set or
    // cleared there, the whole shadow is written, and no confirm check follows.
    if (block.mask == BLOCK_MAC_MODE) {
        ctx->mac_mode = enable ? (ctx->mac_mode | MAC_MODE_BLOCK_ENABLES) : (ctx->mac_mode & ~MAC_MODE_BLOCK_ENABLES);
        reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
        return 0;
    }
    // For the rx and tx mode blocks the value comes from, and goes back to, ctx->rx_mode or
    // ctx->tx_mode, so the shadow stays equal to what was written. The PHY APD override brackets
    // the write.
    const bool shadowed = block.mask == BLOCK_RX_MODE || block.mask == BLOCK_TX_MODE;
    if (shadowed) phy_apd_override_begin(ctx);
    ULONG* shadow = block.mask == BLOCK_RX_MODE ? &ctx->rx_mode : block.mask == BLOCK_TX_MODE ? &ctx->tx_mode : nullptr;
    ULONG value = shadow != nullptr ? *shadow : reg_read(ctx, block.reg);
    if (enable) {
        value |= BLOCK_MODE_ENABLE;
        // When enabling read DMA on VELKA revisions 0 and 0x100, bit 24 is added to the value.
        if (block.mask == BLOCK_READ_DMA && chip_family(ctx) == FAMILY_VELKA &&
            (chip_revision(ctx) == 0 || chip_revision(ctx) == 0x100)) {
            value |= 1u << 24;
        }
    } else {
        value &= ~BLOCK_MODE_ENABLE;
    }
    if (shadow != nullptr) *shadow = value;
    reg_write(ctx, block.reg, value);
    ULONG result = 0;
    // On a disable, the first read is immediate for unshadowed blocks and comes after 10 us for
    // shadowed ones; the second read always comes after 10 us. Example: an unshadowed block that
    // stops after 5 us fails the first read, passes the second and returns 0.
    if (!enable) {
        result = 1;
        for (int check = 0; check < 2; ++check) {
            if (shadowed || check > 0) KeStallExecutionProcessor(10);
            if ((reg_read(ctx, block.confirm) & BLOCK_MODE_ENABLE) == 0) {
                result = 0;
                break;
            }
        }
    }
    // The override ends on every path where it began, including when the result is 1.
    if (shadowed) phy_apd_override_end(ctx);
    return result;
}

// One block of the reset order: clear its bit and give it 20 us when it shows stopped.
void stop_block(AdapterContext* ctx, ULONG reg, ULONG confirm, ULONG* shadow = nullptr) {
    // Unlike set_one_block, this never reports failure. The 20 us stall happens only when the
    // confirm read already shows the enable bit clear; nothing waits when it is still set.
    ULONG value = shadow != nullptr ? *shadow : reg_read(ctx, reg);
    value &= ~BLOCK_MODE_ENABLE;
    if (shadow != nullptr) *shadow = value;
    reg_write(ctx, reg, value);
    if ((reg_read(ctx, confirm) & BLOCK_MODE_ENABLE) == 0) KeStallExecutionProcessor(20);
}

// Drains the circular rx_fifo from its head, wrapping at RX_FIFO_CAPACITY, until the count is
// zero. Null slots are only counted off; the rest go onto the free list.
void move_parked_records(AdapterContext* ctx) {
    while (ctx->rx_fifo_count > 0) {
        RxBuffer* record = ctx->rx_fifo[ctx->rx_fifo_head];
        ctx->rx_fifo_head = (ctx->rx_fifo_head + 1) % RX_FIFO_CAPACITY;
        --ctx->rx_fifo_count;
        if (record != nullptr) rx_free_push(ctx, record);
    }
}

// Records still posted between each ring's status-block consumer index and the driver's producer
// index are taken back. The producers are then zeroed even without a status block, so the rings
// restart empty.
void reclaim_posted_buffers(AdapterContext* ctx) {
    move_parked_records(ctx);
    if (ctx->status_block != nullptr) {
        const ULONG std_entries = ctx->std_ring_entries;
        // Standard ring: 32-byte entries, descriptor at offset 0, consumer read from status offset
        // 0x0a.
        rx_ring_reclaim_posted(ctx, ctx->std_ring, 32, 0, std_entries, le16_at(ctx->status_block, 0x0a), ctx->std_producer);
        // These families skip jumbo reclaim entirely.
        const bool no_jumbo_reclaim = family_in(ctx, FAMILY_A, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_TOVAK, FAMILY_CASKO);
        if (!no_jumbo_reclaim) {
            // An extended jumbo ring has 64-byte entries with the descriptor 32 bytes in, and its
            // consumer at 0x14. Otherwise entries are 32 bytes and the consumer is at 0x08.
            const bool extended = jumbo_ring_extended(ctx);
            const ULONG consumer = le16_at(ctx->status_block, extended ? 0x14 : 0x08);
            rx_ring_reclaim_posted(ctx, ctx->jumbo_ring, extended ? 64 : 32, extended ? 32 : 0, ctx->jumbo_ring_entries,
                         consumer, ctx->jumbo_producer);
        }
    }
    ctx->std_producer = 0;
    ctx->jumbo_producer = 0;
}

// The status word and standard consumer are always zeroed. The 0x08, 0x14 and 0x0c fields are
// zeroed only on chips not of the code10 generation. Bytes 4 to 7 are never touched.
void clear_status_block(AdapterContext* ctx) {
    if (ctx->status_block == nullptr) return;
    auto clear = [ctx](ULONG offset, ULONG bytes) {
        for (ULONG i = 0; i < bytes; ++i) ctx->status_block[offset + i] = 0;
    };
    clear(0, 4);
    clear(0x0a, 2);
    if (!chip_is_gen_with_code10(ctx)) {
        clear(0x08, 2);
        clear(0x14, 2);
        clear(0x0c, 2);
    }
}

// Every record free again, in record order; records NDIS still holds stay out (they come back by their return).
void rebuild_free_list(AdapterContext* ctx) {
    // Every record now on the free list is marked, and then the list is emptied. The marks alone
    // decide which records go back.
    for (RxBuffer* record = ctx->rx_free_head; record != nullptr; record = record->next) record->marked = 1;
    ctx->rx_free_head = nullptr;
    ctx->rx_free_tail = nullptr;
    ctx->rx_free_count = 0;
    // Walking all records by index and pushing only marked ones rebuilds the list with no
    // duplicates. Each pushed record has its mark reset to zero.
    for (ULONG i = 0; i < ctx->rx_record_count; ++i) {
        RxBuffer* record = rx_record_at(ctx, i);
        if (record->marked) {
            record->marked = 0;
            rx_free_push(ctx, record);
        }
    }
}

// Called by chip_core_reset after mac_stop. Example: total_rx_desc 600 and rx_record_count 512
// give expected 512; with 500 free after the first drain, it sleeps 200 ms and drains again.
void wait_for_receive_buffers(AdapterContext* ctx) {
    const bool passive = KeGetCurrentIrql() < DISPATCH_LEVEL;
    // At DISPATCH_LEVEL no second-long busy wait: what has come back is taken, the rest comes by its return.
    const ULONG rounds = passive ? RX_DRAIN_ROUNDS : 1;
    // Only records that exist can come back (none before the rings are laid out).
    const ULONG expected = ctx->total_rx_desc < ctx->rx_record_count ? ctx->total_rx_desc : ctx->rx_record_count;
    // Each round drains parked records before comparing, so returns that arrived during the sleep
    // count. The loop leaves as soon as the free count reaches expected.
    for (ULONG round = 0; round < rounds; ++round) {
        move_parked_records(ctx);
        if (ctx->rx_free_count >= expected) break;
        if (passive) NdisMSleep(RX_DRAIN_ROUND_US);
    }
    // The list is rebuilt even when the wait ran out, so records still held stay off it.
    rebuild_free_list(ctx);
}

// Without ASF or active management firmware, the state written is always suspended. Otherwise
// diagnostic beats wake, and wake beats unloading. NIC memory gets the word only with no mproc
// enabled, or with wake armed and management firmware active. mproc_notify_driver_state gets it in
// every case of this branch.
void write_driver_state_before_reset(AdapterContext* ctx, bool wake) {
    if (!asf_on(ctx) && !mgmt_fw_active(ctx)) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, DRIVER_STATE_SUSPENDED);
        return;
    }
    const ULONG state = shared_load(ctx->AdapterState) == ADAPTER_STATE_DIAGNOSTIC ? DRIVER_STATE_SUSPENDED
                        : wake                                         ? DRIVER_STATE_WAKE_ARMED
                                                                       : DRIVER_STATE_UNLOADING;
    if (!ctx->mproc_enabled || (state == DRIVER_STATE_WAKE_ARMED && mgmt_fw_active(ctx))) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, state);
    }
    mproc_notify_driver_state(ctx, state);
}

// Does nothing while link setup is suppressed. Writes 1 to MAC mode (only when asked), then
// receive mode and transmit mode, 100 us apart, inside the APD override. The mac_mode, rx_mode and
// tx_mode shadows are left unchanged.
void mac_control_pulse(AdapterContext* ctx, bool with_mac_mode) {
    if (ctx->link_setup_suppressed) return;
    phy_apd_override_begin(ctx);
    if (with_mac_mode) {
        reg_write(ctx, REG_MAC_MODE, 1);
        KeStallExecutionProcessor(100);
    }
    reg_write(ctx, REG_RX_MODE, 1);
    KeStallExecutionProcessor(100);
    reg_write(ctx, REG_TX_MODE, 1);
    KeStallExecutionProcessor(100);
    phy_apd_override_end(ctx);
}

// After the core reset this runs in a fixed order: the filtered PCI state word, the saved command
// word, MSI control, PCI-X relaxed ordering off, and finally bit 1 set in memory arbiter mode.
void restore_pci_state_after_reset(AdapterContext* ctx, ULONG state_before) {
    pci_config_write32(ctx, CFG_PCI_STATE, pci_state_after_reset(ctx, state_before));
    pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
    msi_control_restore(ctx);
    pcix_relaxed_ordering_off(ctx);
    reg_write(ctx, REG_MEMORY_ARBITER_MODE, reg_read(ctx, REG_MEMORY_ARBITER_MODE) | 2);
}

// The value is 0x600000 for rev id 0x3000 or the ForceClkRun keyword, and 0x400000 otherwise.
// Callers OR it into clock control.
ULONG clkrun_bits(const AdapterContext* ctx) {
    return (ctx->chip_rev_id == 0x3000 || keyword_enabled(ctx->kw_ForceClkRun)) ? 0x600000 : 0x400000;
}

}  // namespace

// Returns true at the first poll showing the grant, checked before each stall. It returns false
// after all polls; for example 10,000 x 50 us waits up to 0.5 s. Nothing withdraws the request on
// failure.
bool request_nvram_arbitration(AdapterContext* ctx, ULONG polls, ULONG poll_us) {
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_REQUEST);
    for (ULONG poll = 0; poll < polls; ++poll) {
        if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) return true;
        KeStallExecutionProcessor(poll_us);
    }
    return false;
}

// Only with the TbiSetupInFw keyword is the word from fibre_request_word stored in NIC memory.
void write_fibre_request(AdapterContext* ctx) {
    if (keyword_enabled(ctx->kw_TbiSetupInFw)) nic_mem_write(ctx, NIC_FIBRE_REQUEST, fibre_request_word(ctx));
}

// Bits 5 and 6 of the old word are kept. Bit 13 is added for rev id 0x2000 when old bit 2 was
// clear, and bits 16 to 18 are kept on mproc chips. Example: old 0x70064 on an mproc chip gives
// 0x70060.
ULONG pci_state_after_reset(const AdapterContext* ctx, ULONG state_before) {
    ULONG state = state_before & 0x60;
    if (ctx->chip_rev_id == 0x2000 && (state_before & 4) == 0) state |= 1u << 13;
    if (chip_has_mproc(ctx)) state |= state_before & 0x70000;
    return state;
}

// Clears bit 17 of the PCI-X capability's first dword, but only when the capability exists and the
// config read returns 0.
void pcix_relaxed_ordering_off(AdapterContext* ctx) {
    if (ctx->pcix_cap == 0) return;
    ULONG pcix = 0;
    if (pci_config_read32(ctx, ctx->pcix_cap, &pcix) == 0) pci_config_write32(ctx, ctx->pcix_cap, pcix & ~(1u << 17));
}

// Acts only when clkrun is enabled and the chip is FAMILY_3.
void clkrun_family3(AdapterContext* ctx) {
    if (!ctx->clkrun_enabled || chip_family(ctx) != FAMILY_3) return;
    reg_write(ctx, CFG_CLOCK_CONTROL, reg_read(ctx, CFG_CLOCK_CONTROL) | clkrun_bits(ctx));
}

// Returns zero in diagnostic state. Otherwise the mark fills the top 16 bits, bit 0 means no
// requested media type, and bits 1 and 2 mirror advertisement bits 0x400 and 0x800. Example: media
// type 0 and advertisement 0xC00 give low bits 7.
ULONG fibre_request_word(AdapterContext* ctx) {
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_DIAGNOSTIC) return 0;
    ULONG word = ULONG{sarv_ids::kFibreMark} << 16;
    if (ctx->kw_RequestedMediaType == 0) word |= 1;
    const ULONG advertised = flow_control_advertisement(ctx);
    if ((advertised & 0x400) != 0) word |= 2;
    if ((advertised & 0x800) != 0) word |= 4;
    return word;
}

// Writes command 2 to NIC memory and raises the pause event bit, then polls until the bit clears.
// On time-out it returns without any report.
void management_pause(AdapterContext* ctx, ULONG polls, ULONG poll_us) {
    nic_mem_write(ctx, NIC_MANAGEMENT_COMMAND, 2);
    reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
    for (ULONG poll = 0; poll < polls; ++poll) {
        if ((reg_read(ctx, REG_MANAGEMENT_EVENT) & MANAGEMENT_EVENT_PAUSE) == 0) return;
        KeStallExecutionProcessor(poll_us);
    }
}

// Family C sets bit 27 of the fast-boot register and bit 29 of fast-boot control. Other families
// write the signature into the NIC boot mailbox. fw_poll_boot_done checks for the matching answer.
void fw_write_reset_signature(AdapterContext* ctx) {
    if (family_c(ctx)) {
        reg_write(ctx, REG_CPU_FAST_BOOT, reg_read(ctx, REG_CPU_FAST_BOOT) | (1u << 27));
        reg_write(ctx, REG_FAST_BOOT_CONTROL, reg_read(ctx, REG_FAST_BOOT_CONTROL) | (1u << 29));
        return;
    }
    nic_mem_write(ctx, NIC_BOOT_MAILBOX, sarv_ids::kBootSignature);
}

// Stalls 40 us before each check. Family C waits for bit 26 of the fast-boot register. Others wait
// until the mailbox, read through the direct view, holds the signature's bitwise complement.
// Nothing is returned, so a time-out goes unseen.
void fw_poll_boot_done(AdapterContext* ctx) {
    for (ULONG poll = 0; poll < BOOT_POLLS; ++poll) {
        KeStallExecutionProcessor(BOOT_POLL_US);
        if (family_c(ctx)) {
            if ((reg_read(ctx, REG_CPU_FAST_BOOT) & (1u << 26)) != 0) return;
        } else if (reg_read(ctx, NIC_DIRECT_VIEW + NIC_BOOT_MAILBOX) == ~sarv_ids::kBootSignature) {
            return;
        }
    }
}

// Returns true only when a halt ran out of rounds. Family C, refused processors and unknown
// numbers return false. For processor 1 the boot-code NVRAM grant is also ended, waiting only for
// not busy.
bool cpu_halt(AdapterContext* ctx, ULONG processor) {
    if (family_c(ctx)) return false;
    if (processors_a_only(ctx) && processor != 1) return false;
    if (processor == 2) return halt_processor_b(ctx);
    if (processor != 1) return false;
    const bool ran_out = halt_processor_a(ctx);
    take_nvram_from_boot_code(ctx, false);
    return ran_out;
}

// Family C halts nothing: it requests arbitration, withdraws the boot code's request and returns
// false. When the chip has arbitration, it is requested first, and ASF firmware is paused before
// processor A. finish_halt runs for every accepted number, even one matching neither processor.
bool cpu_halt_all(AdapterContext* ctx, ULONG processor) {
    if (family_c(ctx)) {
        request_nvram_arbitration(ctx, 10000, 50);
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW_BOOTCODE);
        return false;
    }
    if ((family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) ||
         chip_is_newer_gen(ctx)) &&
        processor != 1)
        return false;
    if (chip_has_nvram_arbitration(ctx)) request_nvram_arbitration(ctx, 10000, 50);
    bool ran_out = false;
    if (processor == 1) {
        if (asf_on(ctx)) management_pause(ctx, 100, 100);
        ran_out = halt_processor_a(ctx);
    } else if (processor == 2) {
        ran_out = halt_processor_b(ctx);
    }
    finish_halt(ctx);
    return ran_out;
}

// Returns true without halting when the grant does not come within about 0.5 s. Otherwise both
// processors are halted and only processor B's outcome is reported.
bool cpu_pause(AdapterContext* ctx) {
    if (!request_nvram_arbitration(ctx, 10000, 50)) return true;
    if (asf_on(ctx)) management_pause(ctx, 100, 100);
    halt_processor_a(ctx);
    const bool ran_out = halt_processor_b(ctx);
    finish_halt(ctx);
    return ran_out;
}

// Bits are visited from bit 0 upward. It stops with 1 at the first bit with no table entry or the
// first failed disable, and blocks already changed stay changed. Example: mask 0x5 disables read
// DMA, then receive descriptor; mask 0x400000 returns 1 at once.
ULONG set_blocks_state(AdapterContext* ctx, ULONG mask, ULONG operation) {
    const bool enable = operation != BLOCKS_DISABLE;
    for (ULONG bit = 0; bit < 32; ++bit) {
        const ULONG m = 1u << bit;
        if ((mask & m) == 0) continue;
        const Block* block = nullptr;
        // Masks in the table are unique, so at most one candidate matches.
        for (const Block& candidate : BLOCKS) {
            if (candidate.mask == m) block = &candidate;
        }
        if (block == nullptr) return 1;
        if (set_one_block(ctx, *block, enable) != 0) return 1;
    }
    return 0;
}

// Stops the blocks in a fixed receive-then-send order and never fails. Receive select, DMA done,
// buffer free and buffer manager are stopped only on older families. MAC bit 21 is cleared through
// the shadow before transmit mode stops.
void reset_blocks(AdapterContext* ctx) {
    const bool older = family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_7, FAMILY_8, FAMILY_9);
    phy_apd_override_begin(ctx);
    stop_block(ctx, REG_RX_MODE, REG_RX_MODE, &ctx->rx_mode);
    stop_block(ctx, REG_RX_DESC_MODE, REG_RX_DESC_MODE);
    stop_block(ctx, REG_RX_PLACEMENT_MODE, REG_RX_PLACEMENT_MODE);
    if (older) stop_block(ctx, REG_RX_SELECT_MODE, REG_RX_SELECT_MODE);
    stop_block(ctx, REG_RX_DATA_MODE, REG_RX_DATA_MODE);
    stop_block(ctx, REG_RX_DATA_DONE_MODE, REG_RX_DATA_MODE);
    stop_block(ctx, REG_RX_DESC_DONE_MODE, REG_RX_DESC_DONE_MODE);
    stop_block(ctx, REG_SEND_SELECT_MODE, REG_SEND_SELECT_MODE);
    stop_block(ctx, REG_SEND_DESC_MODE, REG_SEND_DESC_MODE);
    stop_block(ctx, REG_SEND_DATA_MODE, REG_SEND_DATA_MODE);
    stop_block(ctx, REG_READ_DMA_MODE, REG_READ_DMA_MODE);
    stop_block(ctx, REG_SEND_DATA_DONE_MODE, REG_SEND_DATA_DONE_MODE);
    if (older) stop_block(ctx, REG_DMA_DONE_MODE, REG_DMA_DONE_MODE);
    stop_block(ctx, REG_SEND_DESC_DONE_MODE, REG_SEND_DESC_DONE_MODE);
    ctx->mac_mode &= ~(1u << 21);
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    stop_block(ctx, REG_TX_MODE, REG_TX_MODE, &ctx->tx_mode);
    stop_block(ctx, REG_HOST_COALESCING, REG_SEND_DESC_MODE);
    stop_block(ctx, REG_WRITE_DMA_MODE, REG_WRITE_DMA_MODE);
    if (older) stop_block(ctx, REG_BUFFER_FREE_MODE, REG_BUFFER_FREE_MODE);
    if (older) stop_block(ctx, REG_BUFFER_MANAGER, REG_BUFFER_MANAGER);
    phy_apd_override_end(ctx);
}

// Interrupts are disabled first. The first list disables blocks in the same order reset_blocks
// uses; then MAC bit 21, transmit, host coalescing, write DMA and buffer free follow. The queue
// reset register then gets all ones, then zero. set_blocks_state failures are ignored.
void mac_stop(AdapterContext* ctx) {
    const KIRQL entry_irql = KeGetCurrentIrql();
    disable_interrupts_synchronized(ctx);
    const ULONG first[] = {0x800, 0x4, 0x40, 0x80, 0x100, 0x200, 0x8, 0x8000, 0x2000, 0x10000, 0x1, 0x20000, 0x2, 0x4000};
    for (ULONG mask : first) set_blocks_state(ctx, mask, BLOCKS_DISABLE);
    ctx->mac_mode &= ~(1u << 21);
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    for (ULONG mask : {0x40000u, 0x400u, 0x10u, 0x1000u}) set_blocks_state(ctx, mask, BLOCKS_DISABLE);
    reg_write(ctx, REG_QUEUE_RESET, 0xffffffff);
    reg_write(ctx, REG_QUEUE_RESET, 0);
    if (chip_is_early_gen(ctx)) set_blocks_state(ctx, BLOCK_BUFFER_MANAGER, BLOCKS_DISABLE);

    // Return and send completions are processed at DISPATCH_LEVEL. The IRQL is raised only when
    // entered below it, and lowered back afterwards.
    KIRQL raised = entry_irql;
    if (entry_irql < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &raised);
    // Several return rings are drained only on code10-generation chips with RSS on and no more
    // queues than RX_RETURN_RINGS; otherwise only ring 0. Example: 4 RSS queues drain rings 0 to
    // 3.
    const ULONG rings = (chip_is_gen_with_code10(ctx) && ctx->rss_on == 1 && ctx->kw_NumRssQueues <= RX_RETURN_RINGS)
                            ? ctx->kw_NumRssQueues
                            : 1;
    for (ULONG ring = 0; ring < rings; ++ring) rx_return_process(ctx, ring, TRUE);
    // Send rings stop at MAX_SEND_RINGS even when send_ring_count is larger.
    for (ULONG ring = 0; ring < ctx->send_ring_count && ring < MAX_SEND_RINGS; ++ring) {
        tx_ring_flush_completions(ctx, ring);
    }
    if (entry_irql < DISPATCH_LEVEL) KeLowerIrql(entry_irql);

    // Reclaim reads the status block's consumer indices, so it must run before clear_status_block
    // zeroes them.
    reclaim_posted_buffers(ctx);
    clear_status_block(ctx);
}

// Zeroes both DMA mode registers and writes a misc config word: 1 on newer-generation chips,
// 0x4000001 otherwise, with bit 29 added outside the listed families. It then stalls 1 ms.
void dma_engines_stop(AdapterContext* ctx) {
    reg_write(ctx, REG_READ_DMA_MODE, 0);
    reg_write(ctx, REG_WRITE_DMA_MODE, 0);
    ULONG value = chip_is_newer_gen(ctx) ? 1 : 0x4000001;
    if (!family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) value |= 0x20000000;
    reg_write(ctx, REG_MISC_CONFIG, value);
    KeStallExecutionProcessor(1000);
}

// The PCI Express capability (ID 0x10) is looked up once and cached. With no capability and not
// HOSKA, reset_path stays 0 and the short path runs. Otherwise reset_path is 1 when path status
// reads 0x60, and 2 for any other value.
void core_clock_reset(AdapterContext* ctx) {
    const bool hoska = chip_family(ctx) == FAMILY_HOSKA;
    if (ctx->pcie_cap == 0) ctx->pcie_cap = pci_find_capability(ctx, 0x10);
    ctx->reset_path = 0;
    if (ctx->pcie_cap == 0 && !hoska) {
        phy_apd_disable(ctx);
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW);
        reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
        KeStallExecutionProcessor(120);
        pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
    } else {
        // Settle time after the reset word: 500 ms for rev id 0x4000 or HOSKA, 10 ms when
        // phy_access_mode is 1, and 120 us otherwise.
        ULONG settle_us = 120;
        if (ctx->chip_rev_id == 0x4000 || hoska) {
            settle_us = 500000;
        } else if (ctx->phy_access_mode == 1) {
            settle_us = 10000;
        }
        // Path status is read before the reset word is written. That value decides reset_path,
        // which later gates the PHY reset.
        const ULONG path_register = reg_read(ctx, REG_PCIE_PATH_STATUS);
        if (chip_family(ctx) == FAMILY_TOVAK) {
            reg_write(ctx, REG_PCIE_PHY_TEST, 0x7080);
            KeStallExecutionProcessor(10);
        }
        const bool quiet_families = family_in(ctx, FAMILY_CASKO, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_TROMBI,
                                              FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_HOSKA);
        if (path_register == 0x60) {
            ctx->reset_path = 1;
            if (!chip_is_multi_function(ctx) && !family_in(ctx, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK)) {
                reg_write(ctx, REG_PCIE_PATH_STATUS, 0x20);
            }
        } else {
            ctx->reset_path = 2;
        }
        phy_apd_disable(ctx);
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW);
        if (ctx->chip_rev_id == 0xa000) {
            reg_write(ctx, CFG_TRANSACTION_CONFIG, reg_read(ctx, REG_PCIE_TRANSACTION_CONFIG) & ~(1u << 25));
        }
        reg_write(ctx, CFG_CLOCK_CONTROL, reg_read(ctx, CFG_CLOCK_CONTROL) & 0xffe7efff);
        // On mproc chips the reset word is written under the reset lock when the lock can be
        // taken. A failed acquire still resets, just without the lock, and release happens only
        // after a successful acquire.
        bool reset_lock = false;
        if (chip_has_mproc(ctx)) {
            reset_lock = mproc_lock_acquire(ctx, MPROC_LOCK_RESET, MPROC_LOCK_DRIVER_BIT) == NDIS_STATUS_SUCCESS;
        }
        // The listed families write 0x20000001, except LEFFA on path 2; every other case writes
        // 0x24000001.
        const bool short_word = quiet_families && !(ctx->reset_path == 2 && chip_family(ctx) == FAMILY_LEFFA);
        reg_write(ctx, REG_MISC_CONFIG, short_word ? 0x20000001 : 0x24000001);
        KeStallExecutionProcessor(settle_us);
        if (reset_lock) mproc_lock_release(ctx, MPROC_LOCK_RESET, MPROC_LOCK_DRIVER_BIT);
        // On path 1 with the HoskaGigC PHY revision, firmware boot is awaited before a BMCR reset.
        // The read 5 us later is discarded.
        if (ctx->reset_path == 1 && (ctx->phy_id & sarv_ids::kPhyRevisionMask) == sarv_ids::kPhyHoskaGigC) {
            fw_poll_boot_done(ctx);
            phy_write(ctx, PHY_BMCR, BMCR_RESET);
            KeStallExecutionProcessor(5);
            ULONG ignored = 0;
            (void)phy_read(ctx, PHY_BMCR, &ignored);
        }
        pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
        // Device control has bit 4 and bits 8 to 15 cleared, then gets 0x4000 on PIREL revision 0
        // and 0x5000 otherwise.
        if (!hoska && ctx->pcie_cap != 0) {
            ULONG control = 0;
            pci_config_read32(ctx, ctx->pcie_cap + PCIE_CAP_DEVICE_CONTROL, &control);
            control &= ~(0x10u | 0xff00u);
            control |= (chip_family(ctx) == FAMILY_PIREL && chip_revision(ctx) == 0) ? 0x4000 : 0x5000;
            pci_config_write32(ctx, ctx->pcie_cap + PCIE_CAP_DEVICE_CONTROL, control);
        }
        // On chips not of the newer generation, DMA read/write control gets bit 21 cleared and
        // bits 19 and 20 set.
        if (!chip_is_newer_gen(ctx)) {
            ULONG dma = 0;
            pci_config_read32(ctx, CFG_DMA_RW_CONTROL, &dma);
            pci_config_write32(ctx, CFG_DMA_RW_CONTROL, (dma & ~0x200000u) | 0x180000u);
        }
    }
    ULONG misc = 0;
    pci_config_read32(ctx, CFG_MISC_HOST_CONTROL, &misc);
    // This step runs on both paths. Bit 15 of transaction config is set unless the top four bits
    // of misc host control are all ones.
    if ((misc >> 28) != 0xf) reg_write(ctx, CFG_TRANSACTION_CONFIG, reg_read(ctx, CFG_TRANSACTION_CONFIG) | 0x8000);
    // Rev id 0xa000 waits up to 5000 x 100 us (0.5 s) for bit 25 to read set. Others, apart from
    // HOSKA and MSI-X/EEE chips, set bit 25 themselves.
    if (ctx->chip_rev_id == 0xa000) {
        for (ULONG poll = 0; poll < 5000 && (reg_read(ctx, REG_PCIE_TRANSACTION_CONFIG) & (1u << 25)) == 0; ++poll) {
            KeStallExecutionProcessor(100);
        }
    } else if (!hoska && !chip_has_msix_eee(ctx)) {
        reg_write(ctx, REG_PCIE_TRANSACTION_CONFIG, reg_read(ctx, REG_PCIE_TRANSACTION_CONFIG) | 0x2000000);
    }
    if (family_c(ctx) && (reg_read(ctx, REG_CPU_CLOCK_STATUS) & 0x30) == 0x20) {
        phy_modify(ctx, 27, 0, 4);
    }
    // On TROMBI up to revision 2 with ASF on, all six policies lose bits 16 to 20. Without ASF,
    // link-up, idle and low-power are written twice and end with 0x130000 in bits 16 to 20. D0U
    // ends with 0x170000 and bit 19 clear.
    const bool trombi_early = chip_family(ctx) == FAMILY_TROMBI && chip_revision(ctx) <= 2;
    if (trombi_early) {
        const ULONG clocks[] = {REG_CLOCK_POLICY_LINK_UP,    REG_CLOCK_POLICY_LINK_DOWN, REG_CLOCK_POLICY_LINK_IDLE,
                                REG_CLOCK_POLICY_LINK_AWARE, REG_CLOCK_POLICY_D0U,       REG_CLOCK_POLICY_LOW_POWER};
        if (asf_on(ctx)) {
            for (ULONG reg : clocks) reg_write(ctx, reg, reg_read(ctx, reg) & ~0x1f0000u);
        } else {
            for (ULONG reg : {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_LINK_IDLE, REG_CLOCK_POLICY_D0U,
                              REG_CLOCK_POLICY_LOW_POWER}) {
                reg_write(ctx, reg, (reg_read(ctx, reg) & ~0x80000u) | 0x170000u);
            }
            reg_write(ctx, REG_CLOCK_POLICY_LINK_DOWN,
                      (reg_read(ctx, REG_CLOCK_POLICY_LINK_DOWN) & ~0xe0000u) | 0x110000u);
            reg_write(ctx, REG_CLOCK_POLICY_LINK_AWARE,
                      (reg_read(ctx, REG_CLOCK_POLICY_LINK_AWARE) & ~0xc0000u) | 0x130000u);
            for (ULONG reg : {REG_CLOCK_POLICY_LINK_UP, REG_CLOCK_POLICY_LINK_IDLE, REG_CLOCK_POLICY_LOW_POWER}) {
                reg_write(ctx, reg, (reg_read(ctx, reg) & ~0xc0000u) | 0x130000u);
            }
        }
    }
    // Clears the masked bits again and again until a read-back matches, for at most 5,000,000
    // tries.
    if (hoska && (ctx->phy_id & sarv_ids::kPhyRevisionMask) == sarv_ids::kPhyHoskaGigC) {
        for (ULONG attempt = 0; attempt < 5000000; ++attempt) {
            const ULONG value = reg_read(ctx, REG_MAC_EXTRA_CONTROL) & 0xf9fffffe;
            reg_write(ctx, REG_MAC_EXTRA_CONTROL, value);
            if (reg_read(ctx, REG_MAC_EXTRA_CONTROL) == value) break;
        }
    }
    // The 30 ms wait (300 x 100 us) comes after the clock-policy writes. Only then are bit 29 of
    // link-aware control and bit 16 of PCIe PHY control cleared.
    if (trombi_early) {
        for (int i = 0; i < 300; ++i) KeStallExecutionProcessor(100);
        reg_write(ctx, REG_LINK_AWARE_CONTROL, reg_read(ctx, REG_LINK_AWARE_CONTROL) & ~(1u << 29));
        reg_write(ctx, REG_PCIE_PHY_CONTROL, reg_read(ctx, REG_PCIE_PHY_CONTROL) & ~(1u << 16));
    }
    if (family_in(ctx, FAMILY_CASKO, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_TOVAK, FAMILY_VELKA, FAMILY_RUVIK,
                  FAMILY_VORSK, FAMILY_PIREL, FAMILY_DUNMO)) {
        // The listed families set bit 2. PIREL revision 0 also replaces the masked-off bits with
        // those of 0x280c0c00.
        ULONG value = reg_read(ctx, REG_READ_DMA_EXTRA_CONTROL) | 4;
        if (chip_family(ctx) == FAMILY_PIREL && chip_revision(ctx) == 0) value = (value & 0xfffc0c0f) | 0x280c0c00;
        reg_write(ctx, REG_READ_DMA_EXTRA_CONTROL, value);
    }
    if (chip_family(ctx) == FAMILY_TOVAK && chip_revision(ctx) <= 2) reg_write(ctx, REG_PCIE_L1_DEBOUNCE, 0x182fffa);
}

// Always returns 0. ASF pause, mac_stop and the buffer wait all come before NVRAM arbitration and
// the reset word. The PCI state is read before the reset so that restore_pci_state_after_reset can
// rebuild it afterwards.
ULONG chip_core_reset(AdapterContext* ctx) {
    const bool later =
        family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx);
    // On TROMBI, CASKO and TOVAK up to revision 1, with clock PM and a PCIe capability, bit 8 of
    // link control is set if it is clear.
    if ((family_in(ctx, FAMILY_TROMBI, FAMILY_CASKO) ||
         (chip_family(ctx) == FAMILY_TOVAK && chip_revision(ctx) <= 1)) &&
        ctx->pcie_clkpm_enabled && ctx->pcie_cap != 0) {
        const ULONG link = reg_read(ctx, ctx->pcie_cap + PCIE_CAP_LINK_CONTROL);
        if ((link & 0x100) == 0) reg_write(ctx, ctx->pcie_cap + PCIE_CAP_LINK_CONTROL, link | 0x100);
    }
    // On paired legacy chips without NVRAM write protect, the saved local control loses bits 13
    // and 16 and ORs in bit 7 from the live register.
    if (chip_is_paired_legacy(ctx) && !ctx->nvram_write_protect) {
        ctx->local_ctrl_saved = (ctx->local_ctrl_saved & ~((1u << 13) | (1u << 16))) |
                                (reg_read(ctx, REG_LOCAL_CONTROL) & 0x80);
    }
    if (asf_on(ctx)) management_pause(ctx, 100, 1);
    mac_stop(ctx);
    // The receive buffer wait runs before NDIS 6.30, or when the device power state is 1.
    if (!ndis_is_630_or_later() || ctx->device_power_state == 1) wait_for_receive_buffers(ctx);
    if (chip_has_nvram_arbitration(ctx)) request_nvram_arbitration(ctx, 100000, 10);
    // Later and family C chips write the driver state and signature before the reset word.
    // Early-generation chips do both after it.
    if (later) write_driver_state_before_reset(ctx, ctx->wake_enabled != 0);
    if (later || family_c(ctx)) {
        fw_write_reset_signature(ctx);
        write_fibre_request(ctx);
    }
    mac_control_pulse(ctx, false);
    ULONG pci_state = 0;
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    hw_lock_acquire_legacy(ctx);
    // PCIe-generation chips take the full core_clock_reset path. Others write 0x4000001 and wait
    // 120 us.
    if (chip_is_pcie_gen(ctx)) {
        core_clock_reset(ctx);
    } else {
        reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
        KeStallExecutionProcessor(120);
    }
    // After the reset, misc host control and the function state are written back before the PCI
    // state word is restored.
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    function_state_restore(ctx);
    KeStallExecutionProcessor(120);
    restore_pci_state_after_reset(ctx, pci_state);
    clkrun_family3(ctx);
    // Bit 26 of misc config is set again on the listed families, followed by a 120 us stall.
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C)) {
        reg_write(ctx, REG_MISC_CONFIG, reg_read(ctx, REG_MISC_CONFIG) | 0x4000000);
        KeStallExecutionProcessor(120);
    }
    if (chip_is_early_gen(ctx)) {
        fw_write_reset_signature(ctx);
        write_fibre_request(ctx);
    }
    if (chip_major(ctx) == 0x21 && ctx->msi_cap != 0) {
        reg_write(ctx, ctx->msi_cap + MSI_CAP_DATA_64, reg_read(ctx, ctx->msi_cap + MSI_CAP_DATA_64) | 0x34000000);
    }
    // Boot done is awaited on every family, after the signature was written either before or after
    // the reset.
    fw_poll_boot_done(ctx);
    if (ctx->reset_requests_arbitration && chip_has_nvram_arbitration(ctx)) {
        request_nvram_arbitration(ctx, 10000, 50);
    }
    if (chip_is_early_gen(ctx)) write_driver_state_before_reset(ctx, (ctx->wake_flags & 3) != 0);
    // The saved config dword 0x0c and the subsystem IDs are written back, and nvram_if_ready is
    // cleared.
    pci_config_write32(ctx, PCI_CACHE_LINE_OFFSET, ctx->pci_config_0c);
    reg_write_indirect(ctx, PCI_SUBSYSTEM_VENDOR_OFFSET, subsystem_pair(ctx));
    ctx->nvram_if_ready = 0;
    mproc_update_driver_state(ctx);
    // The closing pulse includes MAC mode; only after it are all MAC addresses programmed.
    mac_control_pulse(ctx, true);
    mac_address_program_all(ctx);
    return 0;
}

// Halts processor 1 except on FAMILY_8 and 9, and writes the signature. Resets with 0x4000001 on
// the listed families, 1 otherwise. Builds the PCI state from 0x60 rather than keeping old bits,
// sets fixed mode control and MAC mode, then waits for boot done.
void chip_reset_for_probe(AdapterContext* ctx) {
    if (!family_in(ctx, FAMILY_8, FAMILY_9)) cpu_halt_all(ctx, 1);
    fw_write_reset_signature(ctx);
    phy_apd_disable(ctx);
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW);
    reg_write(ctx, REG_MISC_CONFIG,
              family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) ? 0x4000001 : 1);
    KeStallExecutionProcessor(120);
    ULONG pci_state = 0;
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    ULONG state = 0x60;
    if (ctx->chip_rev_id == 0x2000 && (pci_state & 4) == 0) state |= 1u << 13;
    pci_config_write32(ctx, CFG_PCI_STATE, state);
    // FAMILY_8 and 9 have bit 10 (interrupt disable) cleared in the saved command word itself, so
    // later restores keep it clear.
    if (family_in(ctx, FAMILY_8, FAMILY_9)) ctx->pci_command &= ~0x400u;
    pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
    pcix_relaxed_ordering_off(ctx);
    reg_write(ctx, REG_MEMORY_ARBITER_MODE, reg_read(ctx, REG_MEMORY_ARBITER_MODE) | 2);
    if (chip_is_paired_legacy(ctx) && !ctx->nvram_write_protect) {
        reg_write(ctx, REG_LOCAL_CONTROL, (reg_read(ctx, REG_LOCAL_CONTROL) & ~0x1800u) | 0x12000u);
        KeStallExecutionProcessor(40);
    }
    reg_write(ctx, REG_MODE_CONTROL, 0x92);
    if (ctx->chip_rev_id == 0x4000) {
        reg_write(ctx, CFG_TRANSACTION_CONFIG, reg_read(ctx, CFG_TRANSACTION_CONFIG) | 0x8000);
    }
    if (chip_family(ctx) == FAMILY_3) {
        reg_write(ctx, CFG_CLOCK_CONTROL, reg_read(ctx, CFG_CLOCK_CONTROL) | clkrun_bits(ctx));
    }
    // Without serdes, 0 is written and the shadow is left alone. With serdes, the shadow becomes 8
    // or 0xc by family and is written.
    if (!ctx->serdes) {
        reg_write(ctx, REG_MAC_MODE, 0);
    } else {
        ctx->mac_mode = family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) ? 8 : 0xc;
        reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    }
    KeStallExecutionProcessor(40);
    fw_poll_boot_done(ctx);
}

namespace {

// The record a posted descriptor names, when its cookie points at one and the record still names this slot.
RxBuffer* posted_record(AdapterContext* ctx, const UCHAR* descriptor, ULONG slot) {
    // The cookie at descriptor offset 0x1c must be record-aligned and leave a whole record inside
    // packet_records. The record must also lie in rx_records and still name this slot and
    // descriptor; otherwise null is returned.
    const ULONG cookie = le32_at(descriptor, 0x1c);
    if (ctx->packet_records == nullptr || cookie > ctx->packet_records_size - RX_RECORD_SIZE ||
        cookie % RX_RECORD_SIZE != 0) {
        return nullptr;
    }
    auto* record = reinterpret_cast<RxBuffer*>(ctx->packet_records + cookie);
    const auto* first = reinterpret_cast<const UCHAR*>(ctx->rx_records);
    const auto* at = reinterpret_cast<const UCHAR*>(record);
    // The 64-bit product keeps the end address from wrapping for large record counts.
    if (first == nullptr || at < first || at >= first + ULONG64{ctx->rx_record_count} * RX_RECORD_SIZE) return nullptr;
    return record->posted_index == slot && record->posted_descriptor == descriptor ? record : nullptr;
}

}  // namespace

// Walks slots from consumer to producer, both taken modulo entries. Example: 512 entries, consumer
// 510, producer 3 visit slots 510, 511, 0, 1 and 2. Equal indices visit nothing.
void rx_ring_reclaim_posted(AdapterContext* ctx, UCHAR* ring, ULONG entry_size, ULONG offset_in_entry, ULONG entries,
                            ULONG consumer, ULONG producer) {
    if (ring == nullptr || entries == 0) return;
    RxUnposted taken;
    for (ULONG slot = consumer % entries; slot != producer % entries; slot = (slot + 1) % entries) {
        UCHAR* descriptor = ring + entry_size * slot + offset_in_entry;
        if (RxBuffer* record = posted_record(ctx, descriptor, slot)) {
            // Each matched record is unposted into taken and pushed free.
            rx_buffer_unposted(record, taken);
            rx_free_push(ctx, record);
        }
    }
    // After the walk, rx_buffers_unposted finishes the whole batch in one call.
    rx_buffers_unposted(ctx, taken);
}
