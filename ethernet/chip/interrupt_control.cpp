// Interrupt masking, coalescing profiles and adaptive moderation, the RSS table, posting free receive buffers,
// the default vector's work and the statistics counters.
#include "chip/interrupt_control.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/phy.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/miniport_calls.h"
#include "platform/interrupt.h"
#include "platform/spinlock.h"

namespace {

// The five interrupt mailbox registers, REG_INTERRUPT_MAILBOX_STRIDE apart; disabling writes 1 to
// them and enabling writes 0, to all five or just the first depending on the vector mode.
constexpr ULONG FIRST_MAILBOXES[5] = {REG_INTERRUPT_MAILBOX_0, REG_INTERRUPT_MAILBOX_0 + REG_INTERRUPT_MAILBOX_STRIDE,
                                      REG_INTERRUPT_MAILBOX_0 + 2 * REG_INTERRUPT_MAILBOX_STRIDE,
                                      REG_INTERRUPT_MAILBOX_0 + 3 * REG_INTERRUPT_MAILBOX_STRIDE,
                                      REG_INTERRUPT_MAILBOX_0 + 4 * REG_INTERRUPT_MAILBOX_STRIDE};
// Cap on the chip's RSS table size; set_rss_indirection_table rounds the caller's count up to a
// power of two no larger than this.
constexpr ULONG RSS_ENTRIES_MAX = 128;
// Cap on the RSS key length in bytes; only whole 4-byte words are written, so 40 bytes gives 10
// key registers.
constexpr ULONG RSS_KEY_MAX = 40;
// Byte threshold for one moderation window (received plus sent bytes since the previous
// evaluation) at or above which adaptive moderation treats the load as high.
constexpr ULONG HIGH_LOAD_BYTES = 25000000;
// Byte margin used both for "traffic is still growing" (escalation) and "traffic has fallen"
// (fallback) in adaptive_moderation_run.
constexpr ULONG GROWTH_BYTES = 8000000;

// True only with several vectors and rss_on exactly 1; VMQ with several vectors is handled as a
// separate case by the callers.
bool multi_vector_rss(const AdapterContext* ctx) { return ctx->multi_vector && ctx->rss_on == 1; }
bool single_send_ring(const AdapterContext* ctx) { return !ctx->multiple_send_rings; }

// The eight coalescing values of one profile; the *_int members go to the during-interrupt
// registers.
struct Profile {
    ULONG rx_ticks, tx_ticks, rx_frames, tx_frames, rx_ticks_int, tx_ticks_int, rx_frames_int, tx_frames_int;
};

// Profile 0 is the minimum of one tick and one frame with zero during-interrupt values; profile 2
// takes the Alt keywords and every other profile number the normal keywords.
Profile profile_values(const AdapterContext* ctx, ULONG profile) {
    if (profile == 0) return {1, 1, 1, 1, 0, 0, 0, 0};
    Profile p = profile == 2
                    ? Profile{ctx->kw_RxAltCoalescingTicks, ctx->kw_TxAltCoalescingTicks,
                              ctx->kw_RxAltMaxCoalescedFrames, ctx->kw_TxAltMaxCoalescedFrames,
                              ctx->kw_RxAltCoalescingTicksDuringInt, ctx->kw_TxAltCoalescingTicksDuringInt,
                              ctx->kw_RxAltMaxCoalescedFramesDuringInt, ctx->kw_TxAltMaxCoalescedFramesDuringInt}
                    : Profile{ctx->kw_RxCoalescingTicks, ctx->kw_TxCoalescingTicks, ctx->kw_RxMaxCoalescedFrames,
                              ctx->kw_TxMaxCoalescedFrames, ctx->kw_RxCoalescingTicksDuringInt,
                              ctx->kw_TxCoalescingTicksDuringInt, ctx->kw_RxMaxCoalescedFramesDuringInt,
                              ctx->kw_TxMaxCoalescedFramesDuringInt};
    // Only tick values are scaled on the slow clock, frame counts stay as set; integer division
    // means 100 ticks becomes 10 and anything below 10 becomes 0.
    if (ctx->slow_clock_10m) {
        p.rx_ticks /= 10;
        p.tx_ticks /= 10;
        p.rx_ticks_int /= 10;
        p.tx_ticks_int /= 10;
    }
    return p;
}

// 0xa is ORed in at each write and never stored, so coalesce_mode_bits holds only the optional
// bits such as 0x400.
void write_coalescing_mode(AdapterContext* ctx) { reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | 0xa); }

// Only ever sets 0x400; the callers that must drop it clear it themselves before writing the mode.
void clear_ticks_on_send(AdapterContext* ctx) {
    if (ctx->kw_TxClearTicksOnBd != 0) ctx->coalesce_mode_bits |= 0x400;
}

// Maps a power-of-two table size to the RX mode size field; the caller passes 2 to 128, and 128
// (or any unlisted value) gives 0x700000.
ULONG rss_size_code(ULONG entries) {
    switch (entries) {
        case 2: return 0x100000;
        case 4: return 0x200000;
        case 8: return 0x300000;
        case 16: return 0x400000;
        case 32: return 0x500000;
        case 64: return 0x600000;
        default: return 0x700000;
    }
}

// 64-bit statistics-block counter whose high word is at x and low word at x + 4.
ULONG64 stat(const AdapterContext* ctx, ULONG x) {
    // Without a statistics block every counter reads as 0.
    if (ctx->stats_block == nullptr) return 0;
    return (ULONG64{le32_at(ctx->stats_block, x)} << 32) | le32_at(ctx->stats_block, x + 4);
}

// Index i is counter - 64 from read_stat_counter, so counters 64 to 69 map to slots 0 to 5; word
// [0] is the high half and [1] the low half.
ULONG64 byte_counter(const AdapterContext* ctx, ULONG i) {
    return (ULONG64{shared_load(ctx->byte_counters[i][0])} << 32) | shared_load(ctx->byte_counters[i][1]);
}

// Fills one receive descriptor in little-endian: the buffer's physical address, length, ring index
// and flags, plus at 0x1c the record's byte offset from packet_records; the record then remembers
// which descriptor and index it was posted to.
void write_descriptor(AdapterContext* ctx, UCHAR* descriptor, RxBuffer* record, ULONG index, ULONG length,
                      USHORT flags) {
    put_le32(descriptor, 0x00, record->physical_high);
    put_le32(descriptor, 0x04, record->physical_low);
    put_le16(descriptor, 0x08, length);
    put_le16(descriptor, 0x0a, index);
    put_le16(descriptor, 0x0c, flags);
    put_le32(descriptor, 0x1c, static_cast<ULONG>(reinterpret_cast<UCHAR*>(record) - ctx->packet_records));
    record->posted_descriptor = descriptor;
    record->posted_index = index;
}

// These two speed_duplex values make default_vector_work acknowledge the MAC status with 0x18
// instead of starting link work.
bool loopback_setting(const AdapterContext* ctx) {
    return ctx->speed_duplex_setting == 0xffff || ctx->speed_duplex_setting == 0xfffe;
}

// Acts only on Trombi revision 2 or lower with power_flag_d34_30 set: a 5-bit field from bits
// 16-20 of the clock status picks the timer prescaler and an LED value, and unlisted codes use 2
// and 1.
void trombi_clock_adjust(AdapterContext* ctx) {
    if (chip_family(ctx) != FAMILY_TROMBI || chip_revision(ctx) > 2 || !ctx->power_flag_d34_30) return;
    const ULONG c = (reg_read(ctx, REG_POWER_CLOCK_STATUS) >> 16) & 0x1f;
    ULONG divider = 2;
    ULONG led = 1;
    switch (c) {
        case 0: divider = 0x82; led = 0x40; break;
        case 0x11: divider = 0x18; led = 0xc; break;
        case 0x13: divider = 0xc; led = 6; break;
        case 0x15: divider = 6; led = 3; break;
        case 0x17: divider = 4; led = 2; break;
        default: break;
    }
    reg_write(ctx, REG_MISC_CONFIG, (reg_read(ctx, REG_MISC_CONFIG) & ~MISC_CONFIG_TIMER_PRESCALER) | divider);
    // The LED value lands at bit 19 while bit 31 and bits 0-18 are kept, e.g. code 0x11 gives 0xc
    // << 19 = 0x600000; the keyword copy is updated too, so later writes of kw_LedMode keep it.
    ctx->kw_LedMode = (ctx->kw_LedMode & 0x8007ffff) | (led << 19);
    reg_write(ctx, REG_LED_CONTROL, ctx->kw_LedMode);
}

}  // namespace

// Masks from the cached misc_host_ctrl rather than the live register, then writes 1 to the
// mailboxes of the active mode; multi-vector VMQ also covers the twelve registers 0x228 to 0x254.
// Always returns 0.
ULONG disable_interrupts(AdapterContext* ctx) {
    reg_write(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl | MISC_HOST_MASK_INTERRUPT);
    if (family_c(ctx)) {
        reg_write(ctx, REG_INTERRUPT_MAILBOX_0_0C, 1);
    } else if (multi_vector_rss(ctx)) {
        for (ULONG mailbox : FIRST_MAILBOXES) reg_write(ctx, mailbox, 1);
    } else if (ctx->multi_vector && ctx->vmq_active) {
        for (ULONG mailbox : FIRST_MAILBOXES) reg_write(ctx, mailbox, 1);
        for (ULONG mailbox = 0x228; mailbox <= 0x254; mailbox += 4) reg_write(ctx, mailbox, 1);
    } else {
        reg_write(ctx, FIRST_MAILBOXES[0], 1);
    }
    ctx->interrupts_enabled = 0;
    return 0;
}

// Returns at once when the mask bit is already clear in hardware, leaving interrupts_enabled as it
// was; otherwise the flag is set before the unmask. Multi-vector VMQ falls to the last branch, so
// only the first mailbox is rewritten.
ULONG enable_interrupts(AdapterContext* ctx) {
    if ((reg_read(ctx, CFG_MISC_HOST_CONTROL) & MISC_HOST_MASK_INTERRUPT) == 0) return 0;
    ctx->interrupts_enabled = 1;
    reg_write(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl & ~MISC_HOST_MASK_INTERRUPT);
    if (family_c(ctx)) {
        reg_write(ctx, REG_INTERRUPT_MAILBOX_0_0C, 0);
    } else if (multi_vector_rss(ctx)) {
        for (ULONG mailbox : FIRST_MAILBOXES) reg_write(ctx, mailbox, 0);
    } else {
        reg_write(ctx, FIRST_MAILBOXES[0], 0);
    }
    if (ctx->status_block != nullptr && (ctx->status_block[0] & 1) != 0) reg_read(ctx, REG_LOCAL_CONTROL);
    return 0;
}

// The clear-interrupt bit is set from the live register even when enable_interrupts returned
// early.
ULONG enable_interrupts_sync(AdapterContext* ctx) {
    enable_interrupts(ctx);
    reg_write(ctx, CFG_MISC_HOST_CONTROL, reg_read(ctx, CFG_MISC_HOST_CONTROL) | MISC_HOST_CLEAR_INTERRUPT);
    return 0;
}

namespace {

// Run by NdisMSynchronizeWithInterruptEx while it holds the interrupt's lock, so masking cannot
// interleave with the interrupt handler; the FALSE result is not used by the callers below.
BOOLEAN disable_under_interrupt_lock(PVOID context) {
    disable_interrupts(static_cast<AdapterContext*>(context));
    return FALSE;
}

BOOLEAN enable_under_interrupt_lock(PVOID context) {
    enable_interrupts(static_cast<AdapterContext*>(context));
    return FALSE;
}

}  // namespace

// With no interrupt handle there is no lock to synchronise with, so the mailboxes are written
// directly.
void disable_interrupts_synchronized(AdapterContext* ctx) {
    if (ctx->interrupt_handle != nullptr) {
        NdisMSynchronizeWithInterruptEx(ctx->interrupt_handle, 0, disable_under_interrupt_lock, ctx);
    } else {
        disable_interrupts(ctx);
    }
}

void enable_interrupts_synchronized(AdapterContext* ctx) {
    if (ctx->interrupt_handle != nullptr) {
        NdisMSynchronizeWithInterruptEx(ctx->interrupt_handle, 0, enable_under_interrupt_lock, ctx);
    } else {
        enable_interrupts(ctx);
    }
}

// Without multi-vector RSS the global registers are written only under VMQ or a single send ring.
// With it, four per-vector blocks get the receive values, plus send values when there are several
// send rings; the global send registers then serve the single-ring case.
void coalesce_profile_apply(AdapterContext* ctx, ULONG profile) {
    const Profile p = profile_values(ctx, profile);
    if (!multi_vector_rss(ctx)) {
        if (ctx->vmq_active || single_send_ring(ctx)) {
            reg_write(ctx, REG_RX_COALESCING_TICKS, p.rx_ticks);
            reg_write(ctx, REG_TX_COALESCING_TICKS, p.tx_ticks);
            reg_write(ctx, REG_RX_MAX_COALESCED_FRAMES, p.rx_frames);
            reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES, p.tx_frames);
            reg_write(ctx, REG_RX_MAX_COALESCED_FRAMES_DURING_INT, p.rx_frames_int);
            reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES_DURING_INT, p.tx_frames_int);
        }
    } else {
        if (single_send_ring(ctx)) {
            reg_write(ctx, REG_TX_COALESCING_TICKS, p.tx_ticks);
            reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES, p.tx_frames);
            reg_write(ctx, REG_TX_MAX_COALESCED_FRAMES_DURING_INT, p.tx_frames_int);
        }
        for (ULONG i = 0; i < 4; ++i) {
            const ULONG base = REG_VECTOR_COALESCING_BASE + REG_VECTOR_COALESCING_STRIDE * i;
            reg_write(ctx, base + VECTOR_RX_TICKS, p.rx_ticks);
            reg_write(ctx, base + VECTOR_RX_FRAMES, p.rx_frames);
            reg_write(ctx, base + VECTOR_RX_FRAMES_DURING_INT, p.rx_frames_int);
            if (!single_send_ring(ctx)) {
                reg_write(ctx, base + VECTOR_TX_TICKS, p.tx_ticks);
                reg_write(ctx, base + VECTOR_TX_FRAMES, ctx->kw_TxMaxCoalescedFrames);
                reg_write(ctx, base + VECTOR_TX_FRAMES_DURING_INT, p.tx_frames_int);
            }
        }
    }
    // The during-interrupt tick registers are written only on early-generation chips, on every
    // path above.
    if (chip_is_early_gen(ctx)) {
        reg_write(ctx, REG_RX_COALESCING_TICKS_DURING_INT, p.rx_ticks_int);
        reg_write(ctx, REG_TX_COALESCING_TICKS_DURING_INT, p.tx_ticks_int);
    }
}

// Acts only when no moderation mode keyword is set, i.e. under adaptive moderation; a fixed mode
// keeps its profile. Profile 0 is applied and 0x400 dropped before the mode write.
void interrupt_moderation_off(AdapterContext* ctx) {
    if (ctx->kw_InterruptModerationMode != KEYWORD_NOT_SET) return;
    coalesce_profile_apply(ctx, 0);
    ctx->coalesce_mode_bits &= ~0x400u;
    write_coalescing_mode(ctx);
}

// Returns to the normal profile and restarts the adaptive state at level 0 with no byte history.
void interrupt_moderation_on(AdapterContext* ctx) {
    if (ctx->kw_InterruptModerationMode != KEYWORD_NOT_SET) return;
    coalesce_profile_apply(ctx, 1);
    clear_ticks_on_send(ctx);
    write_coalescing_mode(ctx);
    ctx->moderation_level = 0;
    ctx->moderation_last_bytes = 0;
    ctx->moderation_high_seen = 0;
    ctx->moderation_ref_bytes = 0;
}

// Called with the elapsed milliseconds; acts at most once per window of 1000 ms or more, and the
// window restarts at 0, so any excess is dropped. Modes 0, 2 and 3 reapply a fixed profile each
// window (mode 3 uses profile 1); any other value, including unset, runs the adaptive logic.
void adaptive_moderation_run(AdapterContext* ctx, ULONG elapsed_ms) {
    if (ctx->vmq_active) vmq_moderation_apply(ctx, elapsed_ms);
    ctx->moderation_window_ms += elapsed_ms;
    if (ctx->moderation_window_ms < 1000) return;
    ctx->moderation_window_ms = 0;
    switch (ctx->kw_InterruptModerationMode) {
        case 0: coalesce_profile_apply(ctx, 0); return;
        case 2: coalesce_profile_apply(ctx, 2); return;
        case 3: coalesce_profile_apply(ctx, 1); return;
        default: break;
    }
    // The receive count is taken and zeroed in one interlocked exchange, so bytes added meanwhile
    // go to the next window; the send count is read and cleared plainly.
    const ULONG bytes = static_cast<ULONG>(InterlockedExchange(interlocked_view(ctx->interval_rx_bytes), 0)) +
                        ctx->interval_tx_bytes;
    ctx->interval_tx_bytes = 0;
    ULONG rate = 0;
    // With multi-vector RSS the rate is the per-queue average, e.g. 24000 interrupts over 4 queues
    // gives 6000; otherwise vector 0's count alone. Both paths zero the counters and add to
    // total_interrupts.
    if (multi_vector_rss(ctx)) {
        ULONG sum = 0;
        for (ULONG& count : ctx->vector_interrupts) {
            sum += count;
            count = 0;
        }
        ctx->total_interrupts += sum;
        rate = sum / (ctx->kw_NumRssQueues != 0 ? ctx->kw_NumRssQueues : 1);
    } else {
        rate = ctx->vector_interrupts[0];
        ctx->vector_interrupts[0] = 0;
        ctx->total_interrupts += rate;
    }
    // Level 0: low load clears the history. High load moves to profile 2 (level 1) when the rate
    // exceeds the threshold, or when above 5000 after an earlier high window with growth under
    // GROWTH_BYTES past the reference (e.g. reference 30M, now 35M < 38M) or a reference under
    // 1000000.
    if (ctx->moderation_level == 0) {
        if (bytes < HIGH_LOAD_BYTES) {
            ctx->moderation_ref_bytes = 0;
            ctx->moderation_high_seen = 0;
            ctx->moderation_last_bytes = bytes;
        } else {
            const bool busy_again = rate > 5000 && ctx->moderation_high_seen == 1 &&
                                    (bytes < ctx->moderation_ref_bytes + GROWTH_BYTES ||
                                     ctx->moderation_ref_bytes < 1000000);
            if (rate > ctx->moderation_rate_threshold || busy_again) {
                coalesce_profile_apply(ctx, 2);
                ctx->coalesce_mode_bits &= ~0x400u;
                write_coalescing_mode(ctx);
                ctx->moderation_last_bytes = 0;
                ctx->moderation_high_seen = 0;
                ctx->moderation_level = 1;
            } else {
                if (ctx->moderation_last_bytes >= HIGH_LOAD_BYTES) ctx->moderation_high_seen = 1;
                ctx->moderation_last_bytes = bytes;
            }
            // A jump of more than 12500000 bytes over the previous window discards the reference,
            // so busy_again then holds only through its reference-under-1000000 clause.
            if (bytes > ctx->moderation_prev_bytes + 12500000) ctx->moderation_ref_bytes = 0;
        }
        // moderation_prev_bytes is updated only at level 0, so at level 1 it keeps the bytes of
        // the window that escalated.
        ctx->moderation_prev_bytes = bytes;
        return;
    }
    // Example after escalating at 40M: windows of 30M then 31M only build history (high_seen
    // becomes 1 on the second); a third of 31M gives 39M < 40M on both sums, so the code falls
    // back to profile 1.
    const bool fallen = ctx->moderation_high_seen == 1 &&
                        ctx->moderation_last_bytes + GROWTH_BYTES < ctx->moderation_prev_bytes &&
                        bytes + GROWTH_BYTES < ctx->moderation_prev_bytes;
    if (bytes < HIGH_LOAD_BYTES || fallen) {
        coalesce_profile_apply(ctx, 1);
        clear_ticks_on_send(ctx);
        write_coalescing_mode(ctx);
        ctx->moderation_level = 0;
        ctx->moderation_last_bytes = 0;
        ctx->moderation_high_seen = 0;
        // A fallback on "fallen" keeps the reference, so busy_again can use it if load rises
        // again.
        if (bytes < HIGH_LOAD_BYTES) ctx->moderation_ref_bytes = 0;
    } else {
        if (ctx->moderation_last_bytes >= HIGH_LOAD_BYTES) ctx->moderation_high_seen = 1;
        ctx->moderation_ref_bytes = ctx->moderation_last_bytes != 0 ? ctx->moderation_last_bytes : bytes;
    }
    // Overwrites the 0 set on fallback, so the next window always compares against this one.
    ctx->moderation_last_bytes = bytes;
}

ULONG set_rss_indirection_table(AdapterContext* ctx, ULONG hash_bits, const PROCESSOR_NUMBER* table, USHORT entries,
                                const UCHAR* key, ULONG key_size) {
    // Bits 16-19 of the RX mode register are cleared before the table and key are rewritten; the
    // full mode is written again at the end.
    reg_write(ctx, REG_RX_MODE, reg_read(ctx, REG_RX_MODE) & 0xfff0ffff);
    // The chip steers by 2 to 128 entries, a power of two: a shorter or uneven table is repeated up to that size.
    ULONG given = entries > RSS_ENTRIES_MAX ? RSS_ENTRIES_MAX : entries;
    // Example: 24 entries give size 32, and slots 24 to 31 repeat entries 0 to 7 through entry %
    // given; 0 or 1 entries give size 2.
    ULONG size = 2;
    while (size < given && size < RSS_ENTRIES_MAX) size <<= 1;
    const ULONG queues = ctx->kw_NumRssQueues != 0 ? ctx->kw_NumRssQueues : 1;
    const ULONG per_group = ctx->group0_processor_count;
    // processor_map holds 1-based rings; an unmapped or out-of-range processor gives 0, which
    // wraps to 15 after & 0xf and then 15 % queues, e.g. ring 3 with 4 queues. A map value of 2
    // gives ring 1.
    auto ring_of = [&](ULONG entry) -> ULONG {
        ULONG served = 0;  // no ring
        if (table != nullptr && given != 0) {
            const PROCESSOR_NUMBER& p = table[entry % given];
            const ULONG64 index = ULONG64{p.Group} * per_group + p.Number;
            if (index < PROCESSOR_MAP_SIZE) served = ctx->processor_map[index];
        }
        return ((served - 1) & 0xf) % queues;
    };
    // Each register packs eight 4-bit entries with the first in the top nibble, so size 32 takes
    // four registers; sizes 2 and 4 fill only the low 8 or 16 bits of the first register.
    if (size >= 8) {
        for (ULONG g = 0; g < size / 8; ++g) {
            ULONG word = 0;
            for (ULONG e = 0; e < 8; ++e) word = (word << 4) | ring_of(8 * g + e);
            reg_write(ctx, REG_RSS_TABLE_FIRST + 4 * g, word);
        }
    } else {
        ULONG word = 0;
        for (ULONG e = 0; e < size; ++e) word = (word << 4) | ring_of(e);
        reg_write(ctx, REG_RSS_TABLE_FIRST, word);
    }
    // The key goes out as big-endian words and trailing bytes short of a word are dropped, e.g. 42
    // bytes are capped to 40 (10 words) and 6 bytes give one word.
    const ULONG key_bytes = key == nullptr ? 0 : (key_size > RSS_KEY_MAX ? RSS_KEY_MAX : key_size);
    for (ULONG i = 0; i < key_bytes / 4; ++i) {
        const ULONG word = (ULONG{key[4 * i]} << 24) | (ULONG{key[4 * i + 1]} << 16) | (ULONG{key[4 * i + 2]} << 8) |
                           key[4 * i + 3];
        reg_write(ctx, REG_RSS_KEY_FIRST + 4 * i, word);
    }
    // Bits 16-22 are replaced by the size code (bits 20-22) and the caller's hash bits 16-19, and
    // 0x800000 is set; the value is cached in rx_mode for rss_hash_disable.
    ctx->rx_mode = (ctx->rx_mode & 0xff80ffff) | rss_size_code(size) | (hash_bits & 0xf0000) | 0x800000;
    reg_write(ctx, REG_RX_MODE, ctx->rx_mode);
    return 0;
}

// Clears the same bits 16-22 as above but leaves 0x800000 as it was.
ULONG rss_hash_disable(AdapterContext* ctx) {
    ctx->rx_mode &= 0xff80ffff;
    reg_write(ctx, REG_RX_MODE, ctx->rx_mode);
    return 0;
}

USHORT read_ring_index(AdapterContext* ctx, ULONG ring) {
    // Status-block offsets of the 16-bit index for rings 0 to 3; ring 0 reads offset 0x10 and ring
    // 1 offset 0x08.
    static constexpr ULONG NEWER_POSITION[4] = {0x10, 0x08, 0x0e, 0x0c};
    const bool multi_function = chip_is_multi_function(ctx);
    const bool single_block = family_in(ctx, FAMILY_A, FAMILY_CASKO, FAMILY_TOVAK, FAMILY_TROMBI, FAMILY_HOSKA) ||
                              (multi_function && (!ctx->multi_vector || ctx->vmq_active)) ||
                              (family_in(ctx, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK) && !ctx->multi_vector);
    // Chips with one shared status block read it at the table offset, and any ring from 4 up reads
    // offset 0x10.
    if (single_block) return le16_at(ctx->status_block, ring < 4 ? NEWER_POSITION[ring] : 0x10);
    // Per-vector layout: ring n uses its own vector's status block and stores that block's byte 4,
    // shifted to the top byte, in vector_ack[n + 1]; a ring above 3 or a missing block reads 0.
    if (chip_has_msix_eee(ctx) && ctx->multi_vector && !(multi_function && ctx->vmq_active)) {
        if (ring >= 4 || ctx->vector_status_block[ring] == nullptr) return 0;
        const UCHAR* block = ctx->vector_status_block[ring];
        ctx->vector_ack[ring + 1] = ULONG{block[4]} << 24;
        return le16_at(block, NEWER_POSITION[ring]);
    }
    // Otherwise indexes are 4 bytes apart from 0x10, e.g. ring 2 at 0x18, and rings from 16 up
    // read 0.
    return ring < 16 ? le16_at(ctx->status_block, 0x10 + 4 * ring) : 0;
}

// Posts the whole free list to the standard and jumbo rings; lock_held says the caller already
// holds rx_free_lock. Returns 1 when a record of another type stops the walk, 0 otherwise.
ULONG post_rx_buffers(AdapterContext* ctx, BOOLEAN lock_held) {
    KLOCK_QUEUE_HANDLE handle{};
    // The free list is guarded whatever "MpTuning" holds: returns on other processors push to it.
    const bool take_lock = !lock_held;
    if (take_lock) KeAcquireInStackQueuedSpinLock(&ctx->rx_free_lock.SpinLock, &handle);
    const ULONG std_mailbox = family_c(ctx) ? REG_STD_PRODUCER_0C : REG_STD_PRODUCER;
    // These families get the producer mailbox every 8 standard buffers: 20 buffers give writes
    // after 8 and 16, then one after the loop for the last 4.
    const bool early_mailbox = family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A);
    const ULONG standard_length = standard_rx_buffer_size(ctx);
    const bool clear_hash = chip_is_gen_with_code10(ctx);
    ULONG pending = 0;
    ULONG jumbo = 0;
    ULONG result = 0;
    // The free list is walked from its head and cut once behind the last record taken.
    RxBuffer* record = ctx->rx_free_head;
    ULONG taken = 0;
    ULONG std_index = ctx->std_producer;
    while (record != nullptr) {
        RxBuffer* const next = record->next;
        record->next = nullptr;
        ++taken;
        // The stopping record is unlinked and counted among those taken, but not posted; the list
        // resumes at the record after it.
        if (record->type != RX_RECORD_STANDARD && record->type != RX_RECORD_JUMBO) {
            record = next;
            result = 1;
            break;
        }
        if (record->type == RX_RECORD_STANDARD) {
            write_descriptor(ctx, ctx->std_ring + RX_DESCRIPTOR_SIZE * std_index, record, std_index, standard_length,
                             RX_FLAGS_STANDARD);
            if (clear_hash) record->rss_hash = 0;
            // std_ring_mask wraps the index, e.g. with mask 511 index 511 is followed by 0.
            std_index = (std_index + 1) & ctx->std_ring_mask;
            ++pending;
            if (early_mailbox && pending == 8) {
                ctx->std_producer = std_index;
                reg_write(ctx, std_mailbox, std_index);
                count_add(ctx->std_posted, pending);
                pending = 0;
            }
        } else {
            const ULONG index = ctx->jumbo_producer;
            // Extended jumbo rings use 64-byte slots with the receive descriptor in the second
            // half, at offset 32.
            UCHAR* descriptor =
                ctx->jumbo_ring + (jumbo_ring_extended(ctx) ? 64 * index + 32 : RX_DESCRIPTOR_SIZE * index);
            write_descriptor(ctx, descriptor, record, index, ctx->jumbo_buf_size, RX_FLAGS_JUMBO);
            ctx->jumbo_producer = (index + 1) & ctx->jumbo_ring_mask;
            ++jumbo;
        }
        record = next;
    }
    // The list now starts at the record after the stop point, or is empty with its tail cleared;
    // rx_free_count drops by every record taken.
    ctx->rx_free_head = record;
    if (record == nullptr) ctx->rx_free_tail = nullptr;
    ctx->rx_free_count -= taken;
    ctx->std_producer = std_index;
    // Each ring's producer mailbox is written at most once here, and only if something was posted
    // to it.
    if (pending != 0) {
        reg_write(ctx, std_mailbox, ctx->std_producer);
        count_add(ctx->std_posted, pending);
    }
    if (jumbo != 0) {
        reg_write(ctx, REG_JUMBO_PRODUCER, ctx->jumbo_producer);
        count_add(ctx->jumbo_posted, jumbo);
    }
    if (take_lock) KeReleaseInStackQueuedSpinLock(&handle);
    return result;
}

// Only when the link is not up: compares each send ring's 16-bit consumer index from the status
// block (0x12 + 4 × ring) with its producer, and rewrites the coalescing mode once on the first
// mismatch.
void link_attention_finish(AdapterContext* ctx) {
    if (ctx->link_state.state == LINK_STATE_UP || ctx->status_block == nullptr) return;
    const ULONG rings = send_rings_in_use(ctx);
    for (ULONG ring = 0; ring < rings; ++ring) {
        const ULONG consumer = le16_at(ctx->status_block, 0x12 + 4 * ring);
        if (consumer != (ctx->tx_rings[ring].producer & 0xffff)) {
            write_coalescing_mode(ctx);
            return;
        }
    }
}

// Finds link changes either by polling MAC status (LinkChngMode 1) or from status-block bit 1,
// runs ring 0 work where this vector owns it, and returns 1 only when link work was requested, all
// inside the PHY APD override bracket.
ULONG default_vector_work(AdapterContext* ctx) {
    phy_apd_override_begin(ctx);
    bool link_work = false;
    bool loopback = false;
    if (ctx->kw_LinkChngMode == 1) {
        if (loopback_setting(ctx)) {
            loopback = true;
        } else {
            const ULONG status = reg_read(ctx, REG_MAC_STATUS);
            if (ctx->kw_PhyIntMode == 1) {
                link_work = (status & 0x800000) != 0;
            } else {
                // Later-generation chips have bit 0x1000 written back to acknowledge it; with
                // PhyIntMode 1 only bit 0x800000 is tested and nothing is written.
                link_work = (status & 0x1000) != 0;
                if (chip_is_later_gen(ctx)) reg_write(ctx, REG_MAC_STATUS, 0x1000);
            }
        }
    } else if (ctx->status_block != nullptr && (ctx->status_block[0] & 2) != 0) {
        trombi_clock_adjust(ctx);
        if (loopback_setting(ctx)) {
            loopback = true;
        } else {
            // Bit 1 is cleared and bit 0 set in the status block's first byte, so the same change
            // is not handled twice.
            ctx->status_block[0] = static_cast<UCHAR>((ctx->status_block[0] & ~2) | 1);
            link_work = true;
            if (chip_is_later_gen(ctx)) reg_write(ctx, REG_MAC_STATUS, reg_read(ctx, REG_MAC_STATUS) | 0x18);
        }
    }
    if (loopback) {
        reg_write(ctx, REG_MAC_STATUS, 0x18);
        if (ctx->status_block != nullptr) ctx->status_block[0] = static_cast<UCHAR>((ctx->status_block[0] & ~2) | 1);
    }
    // The set-up polls the PHY for milliseconds: the link work item runs it, and the send-ring check after it.
    if (link_work && !ctx->tbi_autoneg_in_boot_code) link_work_request(ctx, LINK_WORK_SETUP | LINK_WORK_ATTENTION);
    // With RSS on and no VMQ, ring 0's receive return and send completion are not serviced from
    // this vector.
    if (!(ctx->rss_on == 1 && !ctx->vmq_active)) {
        rx_return_process(ctx, 0, FALSE);
        if (single_send_ring(ctx)) send_queue_process(ctx, 0, nullptr);
    }
    phy_apd_override_end(ctx);
    return link_work && !ctx->tbi_autoneg_in_boot_code ? 1 : 0;
}

// Only reads each listed register once and discards the value; nothing is written.
void clear_mac_statistics(AdapterContext* ctx) {
    static constexpr ULONG REGISTERS[] = {0x800, 0x808, 0x80c, 0x810, 0x818, 0x81c, 0x820, 0x824, 0x82c, 0x830,
                                          0x86c, 0x870, 0x874, 0x880, 0x888, 0x88c, 0x890, 0x894, 0x898, 0x89c,
                                          0x8a0, 0x8a4, 0x8a8, 0x8ac, 0x8b0, 0x8b4, 0x8b8, 0x224c, 0x2250, 0x2254};
    phy_apd_override_begin(ctx);
    for (ULONG reg : REGISTERS) reg_read(ctx, reg);
    phy_apd_override_end(ctx);
}

// PHY-kept CRC counts apply only to families 0 and 7, without serdes and with link_setup_mode 1.
bool phy_counts_crc_errors(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_0, FAMILY_7) && !ctx->serdes && ctx->link_setup_mode == 1;
}

ULONG phy_crc_errors_read(AdapterContext* ctx) {
    ULONG errors = 0;
    // A failed PHY modify or read gives 0, so nothing is added to the accumulator; only the low 16
    // bits of register 0x14 count.
    if (!phy_modify(ctx, 0x1e, 0, 0x8000) || phy_read(ctx, 0x14, &errors) != PHY_ACCESS_OK) return 0;
    return errors & 0xffff;
}

// Valid counters are 0 to 26 and 64 to 69; any other sets the value to 0 and returns 1. Later
// generations call mac_stats_read_type before reading.
ULONG read_stat_counter(AdapterContext* ctx, ULONG counter, ULONG64* value, bool read_phy) {
    *value = 0;
    if ((counter >= 27 && counter <= 63) || counter > 69) return 1;
    if (!chip_is_early_gen(ctx)) mac_stats_read_type(ctx, counter);
    switch (counter) {
        case 0: *value = stat(ctx, 0x3d8) + stat(ctx, 0x3e0) + stat(ctx, 0x3e8); break;
        // Counter 1 is the sum of three counters less counter 10's 0x5a0 value.
        case 1: *value = stat(ctx, 0x118) + stat(ctx, 0x120) + stat(ctx, 0x128) - stat(ctx, 0x5a0); break;
        case 2: *value = stat(ctx, 0x400); break;
        case 3: *value = ctx->rx_error_count + stat(ctx, 0x160) + stat(ctx, 0x170) + stat(ctx, 0x168); break;
        case 4:
            if (phy_counts_crc_errors(ctx)) {
                // read_phy false returns the running total without touching the PHY, so only
                // queries that pass true advance it.
                if (read_phy) ctx->crc_error_accumulator += phy_crc_errors_read(ctx);
                *value = ctx->crc_error_accumulator;
            } else {
                *value = stat(ctx, 0x130);
            }
            break;
        case 5:
            *value = family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_7) ? 0 : stat(ctx, 0x138);
            break;
        case 6: *value = stat(ctx, 0x338); break;
        case 7: *value = stat(ctx, 0x340); break;
        case 8: *value = stat(ctx, 0x348); break;
        case 9: *value = stat(ctx, 0x358); break;
        case 10: *value = stat(ctx, 0x5a0); break;
        case 11: *value = stat(ctx, 0x3f8); break;
        case 12: *value = stat(ctx, 0x3d8); break;
        case 13: *value = stat(ctx, 0x3e0); break;
        case 14: *value = stat(ctx, 0x3e8); break;
        case 15: *value = stat(ctx, 0x118); break;
        case 16: *value = stat(ctx, 0x120); break;
        case 17: *value = stat(ctx, 0x128); break;
        case 18: *value = stat(ctx, 0x598); break;
        case 19: *value = stat(ctx, 0x360); break;
        case 20: *value = stat(ctx, 0x160); break;
        case 21: *value = stat(ctx, 0x170); break;
        case 22: *value = stat(ctx, 0x168); break;
        case 23: *value = stat(ctx, 0x110); break;
        case 24: *value = stat(ctx, 0x300); break;
        case 25: *value = stat(ctx, 0x100); break;
        case 26: *value = 0; break;
        // Counters 64 to 69 come from the driver's own byte counters, not the statistics block.
        default: *value = byte_counter(ctx, counter - 64); break;
    }
    return 0;
}
