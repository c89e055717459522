// Interrupt and scatter-gather DMA registration, the ISRs and DPCs that drain the status blocks, the storm guard
// and the stop-and-drain of halt, reset, pause and power changes.
#include "miniport/interrupts.h"

#include <bit>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "chip/chip_reset.h"
#include "chip/config_mirror.h"
#include "chip/interrupt_control.h"
#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "miniport/link_timers.h"
#include "miniport/receive.h"
#include "miniport/send.h"
#include "miniport/vm_queues.h"
#include "platform/interlocked.h"
#include "platform/ndis_timer.h"
#include "platform/processor.h"
#include "platform/time.h"

namespace {

// 64 KB, handed to NDIS as the largest physical mapping and mirrored in
// ctx->sg_max_physical_mapping for the send path.
constexpr ULONG kMaximumPhysicalMapping = 0x10000;
// Stored as ctx->sg_max_fragments after the scatter-gather DMA is registered; NDIS is not told
// this value.
constexpr ULONG kMaximumFragments = 33;
// exhaustion_count rises on each DPC that ends with out_of_rounds set and drops on each that does
// not, so five net exhausted DPCs count one storm.
constexpr ULONG kStormExhaustions = 5;
// Counted per vector, and reset by any DPC whose block carries a new tag; only an unbroken run of
// five stale DPCs starts the hold-off.
constexpr ULONG kStaleInterrupts = 5;
// Delay of the vector watchdog timer armed with hold_off; until the re-arm clears hold_off, every
// ISR masks and disclaims the interrupt.
constexpr ULONG kHoldOffMs = 10;
// 5000 polls of 100 µs bound one queue's busy wait at 500 ms when no deadline applies.
constexpr ULONG kQueueBusyPolls = 5000;
constexpr ULONG kQueueBusyPollUs = 100;
// At DISPATCH_LEVEL one deadline, 5 ms from the first stop, is computed and shared by every queue
// stopped in the same call.
constexpr ULONG kQueueBusyBudgetUs = 5000;
constexpr ULONG kQueueUpdateBit = 0x2000;  // host coalescing: update queue 1's block now (queue q: << q - 1)
// ORed onto coalesce_mode_bits when coalescing is disabled with several vectors and RSS on; the
// queue and single-vector paths use kCoalesceBits instead.
constexpr ULONG kMultiVectorRssCoalesceBits = 0x1E00A;
constexpr ULONG kCoalesceBits = 0xA;
// Writing 1 to a vector's mailbox masks it; write_mailbox records no tag for this value, since a
// mask acknowledges nothing.
constexpr ULONG kMaskVector = 1;

// Blocks interrupt_sources_disable stops, in its order (before and after the MAC mode and coalescing).
constexpr ULONG kSourceBlocksFirst[] = {0x800, 0x4, 0x40, 0x80, 0x100, 0x200, 0x8, 0x8000, 0x2000, 0x10000, 0x1,
                                        0x20000, 0x2, 0x4000};
constexpr ULONG kSourceBlocksThen[] = {0x40000, 0x400, 0x10, 0x1000};

// Valid because register_interrupts passes ctx as the interrupt context, so every handler here
// gets back the same AdapterContext.
AdapterContext* adapter(NDIS_HANDLE context) { return static_cast<AdapterContext*>(context); }

bool tagged_status(const AdapterContext* ctx) { return keyword_enabled(ctx->kw_UseTaggedStatus); }
bool rss_active(const AdapterContext* ctx) { return ctx->rss_on != 0; }
bool queues_active(const AdapterContext* ctx) { return ctx->vmq_active != 0; }
// A queue keyword of 0, or one above the ring count, serves every return ring: 0 gives
// RX_RETURN_RINGS, 3 gives 3.
ULONG rss_rings(const AdapterContext* ctx) {
    const ULONG queues = ctx->kw_NumRssQueues;
    return queues == 0 || queues > RX_RETURN_RINGS ? RX_RETURN_RINGS : queues;
}

// A vector without a block reads as tag 0, so the callers need no null check of their own.
UCHAR status_tag(const UCHAR* block) { return block == nullptr ? 0 : block[STATUS_TAG]; }

// Mailboxes 0x200-0x3ff always reach the registers directly (reg_write routes them); family 0xC's go the way
// every other register goes.
void write_mailbox(AdapterContext* ctx, ULONG vector, ULONG value) {
    // A mask carries no tag: only an acknowledgement moves the tag the chip was told.
    if (value != kMaskVector && vector < INTERRUPT_VECTORS) {
        // Only the top byte is kept: the tag of this acknowledgement, which interrupt_dpc compares
        // against the block to spot an interrupt for a tag already acknowledged.
        shared_store(ctx->mailbox_tag[vector], static_cast<UCHAR>(value >> 24));
    }
    reg_write(ctx, interrupt_mailbox(family_c(ctx), vector), value);
}

// Before NDIS 6.20 only the low 8 bits of the group-relative number are used, so the result stays
// below 256.
ULONG processor_index() {
    if (ndis_is_620_or_later()) return NdisCurrentProcessorIndex();
    return KeGetCurrentProcessorNumberEx(nullptr) & 0xFF;
}

// The chip's producer index is compared with the low 16 bits of the driver's consumer; any
// difference means descriptors remain to be returned.
bool ring_has_work(AdapterContext* ctx, ULONG ring) {
    return read_ring_index(ctx, ring) != (ctx->return_rings[ring].consumer & 0xFFFF);
}

// Processors a DPC can be queued on: a group's 64 with the 6.20 call, the 32 bits of the ISR's answer below it.
constexpr ULONG kAffinityBits = sizeof(KAFFINITY) * 8;
ULONG targetable_processors() { return ndis_is_620_or_later() ? kAffinityBits : 32; }
// Processors at or past the width of KAFFINITY give an empty bit, never a shift beyond the word.
KAFFINITY processor_bit(ULONG processor) { return processor < kAffinityBits ? KAFFINITY{1} << processor : 0; }

// The processor the map gives a ring (the highest that serves it), or `fallback` when none does.
ULONG ring_processor(const AdapterContext* ctx, ULONG ring, ULONG fallback) {
    // Map entries hold ring + 1, with 0 meaning unused; a later match overwrites an earlier one,
    // so with map {1, 2, 1, 2} ring 0 gets processor 2.
    ULONG processor = fallback;
    for (ULONG p = 0; p < PROCESSOR_MAP_SIZE; ++p) {
        if (ctx->processor_map[p] == ring + 1) processor = p;
    }
    return processor;
}

// Several send rings: send ring r has completions its vector's block reports that the driver has not taken.
bool send_ring_has_work(const AdapterContext* ctx, ULONG ring) {
    // Vector v's block describes send ring v - 1 only when several send rings are in use;
    // otherwise send completions are left to the default path.
    if (!ctx->multiple_send_rings || ring >= VECTOR_STATUS_BLOCKS) return false;
    const UCHAR* block = ctx->vector_status_block[ring];
    return block != nullptr &&
           le16_at(block, status_send_consumer(0)) != (shared_load(ctx->tx_rings[ring].consumer) & 0xFFFF);
}

// The send work of vector v's ring. Finding some also makes the block's tag the vector's acknowledge value.
bool vector_send_work(AdapterContext* ctx, ULONG vector) {
    // Vector 0 has no send ring of its own; vector 3, for example, checks send ring 2 and reads
    // the tag from vector_status_block[2].
    if (vector == 0 || !send_ring_has_work(ctx, vector - 1)) return false;
    ctx->vector_ack[vector] = ULONG{status_tag(ctx->vector_status_block[vector - 1])} << 24;
    return true;
}

// A vector acknowledged with the tag it last read gets no new interrupt; with work left, tag - 1 asks for one.
ULONG ack_for_pending(ULONG ack, const UCHAR* block) {
    // Example: ack 0x05000000 against block tag 0x05 gives 0x04000000; tag 0 wraps to 0xFF000000.
    // If the block has moved past the ack's tag, the ack already draws a new interrupt and is kept
    // as is.
    const ULONG tag = ack >> 24;
    if (tag == status_tag(block)) return ((tag - 1) & 0xFF) << 24;
    return ack;
}

// The status block vector v's interrupt reports, or nullptr where it has none.
const UCHAR* vector_block(AdapterContext* ctx, ULONG vector) {
    // Vector 0 always reports through the main status block, whatever the RSS or queue mode.
    if (vector == 0) return ctx->status_block;
    if (queues_active(ctx)) {
        const VmQueue* queue = vmq_queue_of(ctx, vector);
        if (queue != nullptr) return queue->status_block;
    }
    // Vector v otherwise uses vector_status_block[v - 1]; vectors past those blocks have none, and
    // their DPCs can never be judged stale.
    return vector - 1 < VECTOR_STATUS_BLOCKS ? ctx->vector_status_block[vector - 1] : nullptr;
}

// A chip whose status-block write failed still counts the tag it meant to write, and interrupts again at every
// acknowledgement of the tag the host holds: the same instant, for ever. After kStaleInterrupts such DPCs in a row
// the vector stays masked for the hold-off, so that time moves and the next block (or the reset the DMA error
// asks for at the next hang check) ends it. Runs at DISPATCH_LEVEL.
bool stale_interrupt_storm(AdapterContext* ctx, ULONG vector, bool stale) {
    // Any DPC that saw a fresh tag breaks the run, so only consecutive stale DPCs of one vector
    // count toward kStaleInterrupts.
    if (!stale) {
        ctx->stale_interrupts[vector] = 0;
        return false;
    }
    if (++ctx->stale_interrupts[vector] < kStaleInterrupts) return false;
    // Reset on firing, so a further storm needs another full run of kStaleInterrupts stale DPCs
    // after the hold-off.
    ctx->stale_interrupts[vector] = 0;
    InterlockedIncrement(&ctx->storm_count);
    // A nonzero read or write DMA status is latched in dma_error_pending; the counter and hold-off
    // are applied either way.
    if (reg_read(ctx, REG_READ_DMA_STATUS) != 0 || reg_read(ctx, REG_WRITE_DMA_STATUS) != 0) {
        ctx->dma_error_pending = 1;
    }
    // hold_off makes every ISR mask and disclaim until the timer's re-arm clears it, and the
    // caller returns without acknowledging.
    shared_store(ctx->hold_off, 1);
    set_timer_ms(ctx, TIMER_VECTOR_WATCHDOG, kHoldOffMs);
    return true;
}

// One queued DPC ran. A DPC NDIS ran again on its own (more receives pending) was never counted: not below 0.
LONG dpc_queued_drop(AdapterContext* ctx) { return count_drop(&ctx->dpcs_queued); }

// KeQuerySystemTime counts in 100-ns units; callers divide the difference by 10 to get
// microseconds.
LONGLONG system_time() {
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Out-of-range rings are ignored, so callers may pass a ring computed from an unmapped processor.
void throttle_clear(AdapterContext* ctx, ULONG ring) {
    if (ring < RX_RETURN_RINGS) ctx->rx_throttle[ring] = nullptr;
}

// NDIS_INDICATE_ALL_NBLS means no limit; only an explicit count makes the service loops cut
// themselves short.
bool throttle_limits(const NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle) {
    return throttle != nullptr && throttle->MaxNblsToIndicate != NDIS_INDICATE_ALL_NBLS;
}

}  // namespace

// The resource record is taken before registration; it becomes RESOURCE_INTERRUPT and
// ctx->interrupt_handle is set only once NDIS accepts the characteristics.
NDIS_STATUS register_interrupts(AdapterContext* ctx) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics{};
    characteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                              NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    characteristics.InterruptHandler = interrupt_isr;
    characteristics.InterruptDpcHandler = interrupt_dpc;
    // Message handlers are offered only when the chip revision supports MSI; NDIS may still grant
    // a line-based interrupt.
    const bool msi = revision_supports_msi(ctx->chip_rev_id);
    if (msi) {
        characteristics.MsiSupported = TRUE;
        characteristics.MessageInterruptHandler = msi_interrupt_isr;
        characteristics.MessageInterruptDpcHandler = msi_interrupt_dpc;
    }
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return NDIS_STATUS_FAILURE;
    const NDIS_STATUS status =
        NdisMRegisterInterruptEx(ctx->adapter_handle, ctx, &characteristics, &record->u.interrupt.handle);
    if (status != NDIS_STATUS_SUCCESS) return status;
    // NDIS writes back the type it actually connected; the ISRs test interrupt_type to decide
    // whether the shared-line check applies.
    ctx->interrupt_type = characteristics.InterruptType;
    // The message table and the saved MSI capability are kept only when messages were really
    // granted.
    if (msi && characteristics.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
        ctx->message_info_table = characteristics.MessageInfoTable;
        msi_capability_save(ctx);
    }
    record->type = RESOURCE_INTERRUPT;
    ctx->interrupt_handle = record->u.interrupt.handle;
    return NDIS_STATUS_SUCCESS;
}

// Returns 0 on success and NDIS_STATUS_FAILURE otherwise, as a ULONG rather than an NDIS_STATUS.
ULONG register_sg_dma(AdapterContext* ctx) {
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return NDIS_STATUS_FAILURE;
    NDIS_SG_DMA_DESCRIPTION description{};
    description.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                          NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
    // Requests 64-bit addressing, so NDIS builds lists without mapping buffers below 4 GB for the
    // device.
    description.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    description.MaximumPhysicalMapping = kMaximumPhysicalMapping;
    description.ProcessSGListHandler = process_sg_list_callback;
    NDIS_HANDLE handle = nullptr;
    if (NdisMRegisterScatterGatherDma(ctx->adapter_handle, &description, &handle) != NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_FAILURE;
    }
    ctx->sg_max_physical_mapping = kMaximumPhysicalMapping;
    // ScatterGatherListSize is filled in by NDIS on success; the stored size less 8 is kept
    // alongside it.
    ctx->sg_list_size = description.ScatterGatherListSize;
    ctx->sg_list_size_less_8 = description.ScatterGatherListSize - 8;
    ctx->sg_max_fragments = kMaximumFragments;
    record->u.sg_dma.dma_handle = handle;
    record->u.sg_dma.registered = 1;
    record->type = RESOURCE_SG_DMA;
    ctx->dma_handle = handle;
    return 0;
}

void configure_rss_vmq_mode(AdapterContext* ctx) {
    const NDIS_SYSTEM_PROCESSOR_INFO& info = driver_globals.processor_info;
    // Logical processors available to RSS: for example 2 threads per core times 4 RSS processors
    // gives 8. Below 2 RSS and MP tuning are both forced off.
    const ULONG processors = info.MaxHyperThreadingCpusPerCore * info.RssNumProcs;
    ctx->rss_map_valid = 0;
    ctx->rss_on = 0;
    if (processors < 2) {
        ctx->kw_MpTuning = 0;
        ctx->kw_RSS = 0;
        return;
    }
    // MP tuning defaults to on once there are at least two processors; an explicit setting is left
    // unchanged.
    if (ctx->kw_MpTuning == KEYWORD_NOT_SET) ctx->kw_MpTuning = 1;
    // RSS proceeds only when its keyword is unset or exactly 1; any other value, such as 0,
    // returns with rss_on still 0.
    if (ctx->kw_RSS != KEYWORD_NOT_SET && ctx->kw_RSS != 1) return;
    // Only family A and the newer generation can run RSS; other chips have the keyword forced to
    // 0.
    if (chip_family(ctx) != FAMILY_A && !chip_is_newer_gen(ctx)) {
        ctx->kw_RSS = 0;
        return;
    }
    ctx->kw_RSS = 1;
    ctx->rss_on = 1;
    // On these families, MSI-X enabled in configuration space means one vector per ring when more
    // than one RSS processor exists; with a single RSS processor RSS is turned back off.
    if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK)) {
        ULONG msix = 0;
        pci_config_read32(ctx, CFG_MSIX_CONTROL, &msix);
        if ((msix & MSIX_CONTROL_ENABLED) != 0) {
            if (info.RssNumProcs > 1) {
                ctx->multi_vector = 1;
            } else {
                ctx->rss_on = 0;
            }
        }
    }
    // The queue count never exceeds the RSS processors: 8 requested with 4 processors becomes 4.
    if (ctx->kw_NumRssQueues > info.RssNumProcs) ctx->kw_NumRssQueues = info.RssNumProcs;
}

ULONG current_processor_index() { return processor_index(); }

// A processor the DPC cannot be queued on (beyond the targetable ones) is not folded onto another by a modulo: its
// ring is served by the DPC of the processor that ran the ISR (see serve_untargeted_rings).
KAFFINITY pending_processor_mask(AdapterContext* ctx) {
    const ULONG current = processor_index();
    const ULONG limit = targetable_processors();
    // Starting at rss_base_number, a ring with no map entry inherits the processor found for the
    // ring before it, through ring_processor's fallback.
    ULONG processor = ctx->rss_base_number;
    KAFFINITY mask = 0;
    for (ULONG ring = 0; ring < rss_rings(ctx); ++ring) {
        if (!ring_has_work(ctx, ring)) continue;
        processor = ring_processor(ctx, ring, processor);
        if (processor < limit) mask |= processor_bit(processor);
    }
    // The ISR's own processor is always included while targetable, so its DPC can run the default
    // work and the untargeted rings.
    if (current < limit) mask |= processor_bit(current);
    // Kept for the DPCs, each of which serves its ring only if its own bit is in this mask.
    ctx->pending_mask = mask;
    return mask;
}

// Runs at DEVICE level: registers, status-block bits and interlocked counters only.
BOOLEAN interrupt_isr(NDIS_HANDLE context, BOOLEAN* queue_default_dpc, ULONG* target_processors) {
    AdapterContext* ctx = adapter(context);
    *queue_default_dpc = FALSE;
    *target_processors = 0;
    // FALSE tells NDIS the interrupt is not this adapter's, so nothing is queued when there is no
    // status block, interrupts are off or the device is gone.
    if (ctx->status_block == nullptr || !ctx->interrupts_enabled || shared_load(ctx->surprise_removed)) return FALSE;
    const bool line = ctx->interrupt_type != NDIS_CONNECT_MESSAGE_BASED;
    // On a shared line the PCI state bit says whether this device asserted; when it is set the
    // interrupt belongs to another device.
    const auto not_active = [&] { return (reg_read(ctx, CFG_PCI_STATE) & PCI_STATE_INTERRUPT_NOT_ACTIVE) != 0; };

    // Diagnostic mode claims the interrupt without a DPC: it flags the test, masks, then
    // acknowledges with the block's tag when tags apply, else with 0.
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_DIAGNOSTIC) {
        if (line && not_active()) return FALSE;
        ++ctx->vector_isr_count[0];
        InterlockedExchange(&ctx->interrupt_test_flag, 1);  // the private interrupt test polls for it
        write_mailbox(ctx, 0, kMaskVector);
        const bool ack_tag = tagged_status(ctx) &&
                             (chip_family(ctx) == FAMILY_0 || (status_word(ctx->status_block) & STATUS_UPDATED) != 0);
        write_mailbox(ctx, 0, ack_tag ? ULONG{status_tag(ctx->status_block)} << 24 : 0);
        return TRUE;
    }
    // An interrupt during initialisation is masked and disclaimed, so no DPC runs before the
    // adapter is ready.
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_INITIALISING) {
        write_mailbox(ctx, 0, kMaskVector);
        return FALSE;
    }
    // Only the single-vector case checks the shared line; with several vectors each message is the
    // device's own.
    if (line && !ctx->multi_vector && not_active()) return FALSE;
    // Outside one-shot mode the single vector is masked here and stays so until a DPC writes the
    // acknowledgement.
    if (!ctx->multi_vector && !keyword_enabled(ctx->kw_OneShotMode)) write_mailbox(ctx, 0, kMaskVector);
    // The interrupt is disclaimed but stays masked, which is what keeps a storm quiet until the
    // watchdog re-arm.
    if (shared_load(ctx->hold_off)) return FALSE;
    shared_store(ctx->out_of_rounds, 0);
    KAFFINITY mask = 0;
    LONG dpcs = 0;
    // Single-vector RSS spreads the work: one DPC per processor in the mask. Before NDIS 6.20 the
    // mask goes back through target_processors; from 6.20 it is queued explicitly below.
    if (rss_active(ctx) && !ctx->multi_vector) {
        mask = pending_processor_mask(ctx);
        ctx->last_isr_processor = processor_index();
        if (mask != 0) {
            dpcs = std::popcount(mask);
            if (!ndis_is_620_or_later()) *target_processors = static_cast<ULONG>(mask);
        } else {
            *queue_default_dpc = TRUE;
            dpcs = 1;
        }
    } else {
        *queue_default_dpc = TRUE;
        // Several vectors queue the default DPC but count none; their DPCs are tracked through
        // message_dpcs_in_flight instead.
        dpcs = ctx->multi_vector ? 0 : 1;
    }
    // Counted before any DPC can run, so the DPC that brings dpcs_queued down to zero knows it is
    // the last and acknowledges.
    InterlockedExchangeAdd(&ctx->dpcs_queued, dpcs);
    status_word_change(ctx->status_block, STATUS_UPDATED, 0);
    // From NDIS 6.20 the processors are named through a GROUP_AFFINITY; here mask is nonzero only
    // in the single-vector RSS case.
    if (mask != 0 && ndis_is_620_or_later()) {
        GROUP_AFFINITY affinity{};
        affinity.Mask = mask;
        NdisMQueueDpcEx(ctx->interrupt_handle, 0, &affinity, nullptr);
    }
    // With several vectors the per-vector counts are kept by msi_interrupt_isr; counting here too
    // would count twice.
    if (!ctx->multi_vector) ++ctx->vector_isr_count[0];
    return TRUE;
}

// Runs at DEVICE level.
BOOLEAN msi_interrupt_isr(NDIS_HANDLE context, ULONG message_id, BOOLEAN* queue_default_dpc,
                          ULONG* target_processors) {
    AdapterContext* ctx = adapter(context);
    *queue_default_dpc = FALSE;
    *target_processors = 0;
    // The same three checks as interrupt_isr, done first so that a message for a removed device
    // touches no registers.
    if (shared_load(ctx->surprise_removed) || ctx->status_block == nullptr || !ctx->interrupts_enabled) return FALSE;
    // A single message while DPCs are still queued is claimed without queuing another: the pending
    // DPCs will see the new status.
    if (!ctx->multi_vector) {
        if (ctx->dpcs_queued != 0) return TRUE;
        return interrupt_isr(context, queue_default_dpc, target_processors);
    }
    // With virtual machine queues, a nonzero message stands for the queue vectors its map entry's
    // bits select, each a bit at its vector number.
    if (queues_active(ctx) && message_id != 0) {
        // The message's processor serves the queues whose bits its map entry holds.
        if (!ctx->multiple_send_rings) {
            const ULONG bits = vmq_message_vectors(ctx, message_id);
            if (bits == 0) return FALSE;
            for (ULONG v = 1; v <= VMQ_QUEUE_IDS; ++v) {
                const VmQueue* queue = vmq_queue_of(ctx, v);
                if ((bits & (1u << v)) == 0 || !vmq_queue_started(queue)) continue;
                ++ctx->vector_isr_count[v];
                InterlockedIncrement(&ctx->vmq_interrupts[v]);  // the queue's moderation counts its interrupts
                if (!keyword_enabled(ctx->kw_OneShotMode)) write_mailbox(ctx, v, kMaskVector);
            }
        }
        return interrupt_isr(context, queue_default_dpc, target_processors);
    }
    // Message 0 is always vector 0. With a valid RSS map, message m maps to processor_map[m - 1],
    // the ring + 1 value used as the vector: map[2] = 2 makes message 3 vector 2. An unmapped
    // message is disclaimed.
    ULONG vector = 0;
    if (message_id != 0) {
        if (ctx->rss_map_valid) {
            if (message_id - 1 >= PROCESSOR_MAP_SIZE || ctx->processor_map[message_id - 1] == 0) return FALSE;
            vector = ctx->processor_map[message_id - 1];
        } else {
            vector = message_id;
        }
    }
    // Vectors past the mailbox table are neither counted nor masked, yet still go on to the common
    // ISR.
    if (vector < INTERRUPT_VECTORS) {
        ++ctx->vector_isr_count[vector];
        if (!keyword_enabled(ctx->kw_OneShotMode)) write_mailbox(ctx, vector, kMaskVector);
    }
    return interrupt_isr(context, queue_default_dpc, target_processors);
}

void dpc_service_loop(AdapterContext* ctx) {
    const LONGLONG start = system_time();
    // Without MP tuning all default work runs under the adapter lock, so at most one DPC does it
    // at a time.
    const bool lock = !mp_tuning(ctx);
    if (lock) NdisDprAcquireSpinLock(&ctx->adapter_lock);
    UCHAR tag = status_tag(ctx->status_block);
    // On NDIS 6.20 with a receive throttle the pass limit is 0, which allows exactly one pass;
    // otherwise up to kw_DpcLoopCnt + 1 passes.
    const ULONG limit =
        ndis_is_620_or_later() && throttle_limits(ctx->rx_throttle[0]) ? 0 : ctx->kw_DpcLoopCnt;
    // A pass that leaves the tag unchanged means the chip published nothing new, which ends the
    // loop at once.
    for (ULONG passes = 0;;) {
        default_vector_work(ctx);
        ctx->last_service_time = system_time();
        const LONGLONG elapsed_us = (ctx->last_service_time - start) / 10;
        const UCHAR now = status_tag(ctx->status_block);
        if (now == tag) break;
        ++passes;
        // Limits on time, passes, untagged status or a stopped ring end the loop early, taking the
        // newest tag so the acknowledgement covers what was served.
        if (elapsed_us >= static_cast<LONGLONG>(ctx->kw_DPCTimeLimitUSec) || passes > limit ||
            !tagged_status(ctx) || ctx->ring_stop_bits != 0) {
            tag = now;
            break;
        }
        tag = now;
    }
    // Without tagged status the acknowledgement is 0. With it, a block updated again after the
    // last pass is acknowledged with tag - 1, so tag 0x10 writes 0x0F000000 and draws one more
    // interrupt.
    if (!tagged_status(ctx)) {
        ctx->vector_ack[0] = 0;
    } else {
        const bool updated = (status_word(ctx->status_block) & STATUS_UPDATED) != 0;
        ctx->vector_ack[0] = ULONG{static_cast<UCHAR>(updated ? tag - 1 : tag)} << 24;
    }
    // On this family with ASF on, a pending management event is cleared in the register and
    // remembered in mgmt_event_pending.
    if (chip_family(ctx) == FAMILY_CASKO && asf_on(ctx)) {
        const ULONG event = reg_read(ctx, REG_MANAGEMENT_EVENT);
        if ((event & MANAGEMENT_EVENT_PENDING) != 0) {
            reg_write(ctx, REG_MANAGEMENT_EVENT, event & ~MANAGEMENT_EVENT_PENDING);
            ctx->mgmt_event_pending = 1;
        }
    }
    if (lock) NdisDprReleaseSpinLock(&ctx->adapter_lock);
}

void vector_service_loop(AdapterContext* ctx, ULONG ring) {
    if (ring >= RX_RETURN_RINGS) return;
    // Under an NDIS throttle limit only one round runs, and the rest waits for the next interrupt.
    const ULONG limit = throttle_limits(ctx->rx_throttle[ring]) ? 1 : ctx->kw_DpcLoopCnt;
    ULONG rounds = 0;
    for (; rounds < limit; ++rounds) {
        const bool send_work = send_ring_has_work(ctx, ring);
        if (!ring_has_work(ctx, ring) && !send_work) break;
        rx_return_process(ctx, ring, FALSE);
        // Send ring r is served alongside receive ring r, using the same ring index.
        if (send_work) send_queue_process(ctx, ring, nullptr);
        // A stop bit set for this ring during processing ends the loop before another round.
        if ((ctx->ring_stop_bits & (1 << ring)) != 0) break;
    }
    // Only a loop that used all kw_DpcLoopCnt rounds marks out_of_rounds, which feeds the storm
    // guard's exhaustion count.
    if (rounds == ctx->kw_DpcLoopCnt) shared_store(ctx->out_of_rounds, 1);
}

// Rings whose serving processor no DPC can be queued on are served by the DPC of the processor that ran the ISR.
// When every processor of the map is targetable there are none, and no DPC scans the map for them.
// Runs at DISPATCH_LEVEL.
void serve_untargeted_rings(AdapterContext* ctx) {
    const ULONG limit = targetable_processors();
    // When the targetable processors cover the whole map, no ring can be left without a DPC.
    if (limit >= PROCESSOR_MAP_SIZE) return;
    for (ULONG ring = 0; ring < rss_rings(ctx); ++ring) {
        // A ring with no map entry falls back to processor 0, which is always targetable, so only
        // rings mapped past the limit are served here.
        if (ring_has_work(ctx, ring) && ring_processor(ctx, ring, 0) >= limit) vector_service_loop(ctx, ring);
    }
}

// Runs at DISPATCH_LEVEL.
void interrupt_dpc(NDIS_HANDLE context, PVOID dpc_context, PVOID receive_throttle_parameters, PVOID vector_argument) {
    (void)dpc_context;
    AdapterContext* ctx = adapter(context);
    // A removed or powered-down adapter is left without any acknowledgement being written.
    if (shared_load(ctx->surprise_removed) || shared_load(ctx->AdapterState) == ADAPTER_STATE_POWERED_DOWN) return;
    auto* throttle = static_cast<NDIS_RECEIVE_THROTTLE_PARAMETERS*>(receive_throttle_parameters);
    // Only with several vectors does the argument carry the vector; single-vector DPCs always act
    // for vector 0.
    const ULONG vector = ctx->multi_vector ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(vector_argument)) : 0;
    if (vector >= INTERRUPT_VECTORS) return;
    // Interrupted for the very tag already acknowledged: the chip published nothing the host can see.
    const UCHAR* block = vector_block(ctx, vector);
    // Stale means the block's tag equals the tag last written to this vector's mailbox, so the
    // chip published nothing since that acknowledgement.
    const bool stale =
        tagged_status(ctx) && block != nullptr && status_tag(block) == shared_load(ctx->mailbox_tag[vector]);

    // L1 power-state debounce: hold the link in L0 while the DPC runs, restored by the timer.
    if (ctx->l1aspm_debounce) {
        // The hold bit is set once and l1_restore_pending records it; each DPC only restarts the
        // restore timer, so the restore comes kw_L1ASPM_debounce_ms after the last DPC.
        if (!ctx->l1_restore_pending) {
            reg_write(ctx, REG_PCIE_L1_DEBOUNCE, reg_read(ctx, REG_PCIE_L1_DEBOUNCE) | L1_DEBOUNCE_HOLD);
            ctx->l1_restore_pending = 1;
        }
        set_timer_ms(ctx, TIMER_REGISTER_RESTORE, ctx->kw_L1ASPM_debounce_ms);
    }

    const ULONG current = processor_index();
    ULONG ring = 0;
    bool ring_known = true;
    bool stop = false;
    // A queue vector's DPC is handled entirely by vmq_vector_dpc; a false result means its ring
    // stopped and no acknowledgement is written.
    if (queues_active(ctx) && vector != 0) {
        // A virtual machine queue's vector: its own rings and status block.
        stop = !vmq_vector_dpc(ctx, vector, throttle);
    } else if (queues_active(ctx)) {
        // Virtual machine queues have their own rings; the default queue is served here.
        ctx->rx_throttle[0] = throttle;
        dpc_service_loop(ctx);
        stop = (ctx->ring_stop_bits & 1) != 0;
    } else if (rss_active(ctx)) {
        // This processor's map entry, or 0 for a processor past the map or with no ring assigned.
        const ULONG map_entry = current < PROCESSOR_MAP_SIZE ? ctx->processor_map[current] : 0;
        if (ctx->multi_vector) {
            // With several vectors the ring comes from this processor's map entry when the map is
            // valid, else from the vector: vector 3 serves ring 2.
            ring = (vector != 0 && ctx->rss_map_valid && map_entry != 0) ? map_entry - 1 : (vector != 0 ? vector - 1 : 0);
        } else {
            // Single-vector: the map entry, else the offset from rss_base_number (base 2 on
            // processor 4 gives ring 2). A processor below the base wraps to a large value, which
            // the ring < RX_RETURN_RINGS checks then skip.
            ring = map_entry != 0 ? map_entry - 1 : current - ctx->rss_base_number;
        }
        // Vector 0 with several vectors is the default vector, which has no return ring of its
        // own.
        ring_known = !(ctx->multi_vector && vector == 0);
        if (ring_known && ring < RX_RETURN_RINGS) ctx->rx_throttle[ring] = throttle;
        // This DPC serves a ring only if the ISR counted this processor in pending_mask, or if it
        // runs for a specific vector.
        const bool mine = (ctx->pending_mask & processor_bit(current)) != 0;
        if (mine || vector != 0) {
            if (ctx->multi_vector) {
                if (vector != 0) vector_service_loop(ctx, vector - 1);
            } else if ((!ctx->rss_map_valid || map_entry != 0) && ring < RX_RETURN_RINGS) {
                vector_service_loop(ctx, ring);
            }
        }
        // The default work runs in the vector-0 DPC with several vectors, or in the single-vector
        // DPC on the ISR's processor, which also takes the untargeted rings.
        if ((ctx->multi_vector && vector == 0) || (!ctx->multi_vector && ctx->last_isr_processor == current)) {
            if (!ctx->multi_vector) serve_untargeted_rings(ctx);
            dpc_service_loop(ctx);
        }
    } else {
        ctx->rx_throttle[0] = throttle;
        dpc_service_loop(ctx);
        ++ctx->dpc_count;
    }

    // Without queues the ring's throttle pointer is dropped, since it belongs to this DPC only,
    // and its stop bit is read.
    if (!queues_active(ctx)) {
        if (ring_known) throttle_clear(ctx, ring);
        if (!(ctx->multi_vector && vector == 0 && rss_active(ctx))) {
            // ORing 0 reads the bits atomically; rings from 32 upward have no bit and never stop
            // here.
            const LONG bits = InterlockedOr(&ctx->ring_stop_bits, 0);
            stop = ring < 32 && (bits & (1 << ring)) != 0;
        }
    }
    // A stopped ring leaves the vector without its acknowledgement.
    if (stop) return;
    if (!ctx->multi_vector && dpc_queued_drop(ctx) > 0) return;  // the last DPC re-enables

    // Storm guard (the DPCs of several vectors count at once).
    const LONG exhaustions = shared_load(ctx->out_of_rounds) ? InterlockedIncrement(&ctx->exhaustion_count)
                                                             : count_drop(&ctx->exhaustion_count);
    // Five exhausted DPCs without enough relief in between: the storm is counted and the count
    // starts again from 0.
    if (exhaustions >= static_cast<LONG>(kStormExhaustions)) {
        InterlockedIncrement(&ctx->storm_count);
        InterlockedExchange(&ctx->exhaustion_count, 0);
        // With this keyword the hold-off masks the vectors for kHoldOffMs; without it, only
        // out_of_rounds is cleared and the acknowledgement goes ahead.
        if (keyword_enabled(ctx->kw_EnableAirBag0)) {
            shared_store(ctx->hold_off, 1);
            set_timer_ms(ctx, TIMER_VECTOR_WATCHDOG, kHoldOffMs);
            return;
        }
        shared_store(ctx->out_of_rounds, 0);
    }
    // A stale storm returns before the acknowledgement, so the vector remains masked for the
    // hold-off.
    if (stale_interrupt_storm(ctx, vector, stale)) return;
    // Reached only when neither guard fired, so this DPC's acknowledgement also lifts any earlier
    // hold-off.
    shared_store(ctx->hold_off, 0);

    // Work left behind: acknowledge with an older tag so that the chip interrupts again.
    if (rss_active(ctx) || queues_active(ctx)) {
        // A ring vector with receive or send work left is acknowledged with an older tag; the
        // bound check keeps vector_status_block indexed in range.
        if (ctx->multi_vector && vector != 0 && !queues_active(ctx)) {
            const bool receive_work = vector - 1 < RX_RETURN_RINGS && ring_has_work(ctx, vector - 1);
            const bool send_work = vector_send_work(ctx, vector);
            if ((receive_work || send_work) && vector - 1 < VECTOR_STATUS_BLOCKS) {
                ctx->vector_ack[vector] = ack_for_pending(ctx->vector_ack[vector], ctx->vector_status_block[vector - 1]);
            }
        } else if (!ctx->multi_vector) {
            // Single vector: any ring with work left makes the shared acknowledgement older, since
            // one vector covers every ring.
            for (ULONG r = 0; r < rss_rings(ctx); ++r) {
                if (ring_has_work(ctx, r)) {
                    ctx->vector_ack[0] = ack_for_pending(ctx->vector_ack[0], ctx->status_block);
                    break;
                }
            }
        }
    }
    // Writes this vector's acknowledgement: its tag unmasks the vector, and an older tag asks for
    // another interrupt.
    write_mailbox(ctx, vector, ctx->vector_ack[vector]);
}

// Runs at DISPATCH_LEVEL.
void msi_interrupt_dpc(NDIS_HANDLE context, ULONG message_id, PVOID dpc_context, PVOID receive_throttle_parameters,
                       PVOID reserved) {
    (void)reserved;
    AdapterContext* ctx = adapter(context);
    // After a hang is detected, message DPCs do nothing, leaving recovery to the reset.
    if (shared_load(ctx->surprise_removed) || ctx->hang_detected) return;
    if (ctx->multi_vector) {
        // Counted before the state check; while it is nonzero service_all_rings returns
        // NDIS_STATUS_PENDING instead of draining.
        InterlockedIncrement(&ctx->message_dpcs_in_flight);
        if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RESETTING) {
            InterlockedDecrement(&ctx->message_dpcs_in_flight);
            return;
        }
        if (queues_active(ctx)) {
            PVOID none = nullptr;
            // Message 0 is the default queue's work, run as vector 0.
            if (message_id == 0) {
                interrupt_dpc(context, dpc_context, receive_throttle_parameters, none);
            } else {
                const ULONG bits = vmq_message_vectors(ctx, message_id);
                // With several send rings and no queue at vector 1, message 1 also serves vector
                // 1's send and receive work.
                if (ctx->multiple_send_rings && vmq_queue_of(ctx, 1) == nullptr && message_id == 1) {
                    interrupt_dpc(context, dpc_context, receive_throttle_parameters, reinterpret_cast<PVOID>(1));
                }
                for (ULONG v = 1; v <= VMQ_QUEUE_IDS; ++v) {
                    const VmQueue* queue = vmq_queue_of(ctx, v);
                    if ((bits & (1u << v)) == 0 || !vmq_queue_started(queue)) continue;
                    interrupt_dpc(context, dpc_context, receive_throttle_parameters,
                                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(v)));
                }
            }
            InterlockedDecrement(&ctx->message_dpcs_in_flight);
            return;
        }
        // With a valid map, message m runs as the vector its processor's entry names, which is 0
        // when unmapped; without a map, messages beyond kw_NumRssQueues fall to vector 1, so with
        // 4 queues message 5 runs vector 1.
        ULONG vector = message_id;
        if (ctx->rss_map_valid && message_id != 0 && message_id - 1 < PROCESSOR_MAP_SIZE) {
            vector = ctx->processor_map[message_id - 1];
        } else if (message_id > ctx->kw_NumRssQueues) {
            vector = 1;
        }
        interrupt_dpc(context, dpc_context, receive_throttle_parameters,
                      reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(vector)));
        InterlockedDecrement(&ctx->message_dpcs_in_flight);
        return;
    }
    // Single vector: the null argument makes interrupt_dpc act for vector 0.
    interrupt_dpc(context, dpc_context, receive_throttle_parameters, nullptr);
}

namespace {

// Called through NdisMSynchronizeWithInterruptEx, so the disable cannot interleave with a running
// ISR; the return value is not used by this file.
BOOLEAN disable_under_interrupt_lock(PVOID context) {
    disable_interrupts(static_cast<AdapterContext*>(context));
    return FALSE;
}

}  // namespace

// Clears then sets the restore bits on the current register value, leaving the debounce hold set
// by interrupt_dpc behind.
void l1_debounce_restore(AdapterContext* ctx) {
    reg_write(ctx, REG_PCIE_L1_DEBOUNCE,
              (reg_read(ctx, REG_PCIE_L1_DEBOUNCE) & ~L1_DEBOUNCE_RESTORE_CLEAR) | L1_DEBOUNCE_RESTORE_SET);
}

// Masks the vectors in step with the interrupt routine, stops the interrupt sources, then serves the rings.
NDIS_STATUS interrupts_stop_and_drain(AdapterContext* ctx) {
    // With an interrupt registered, masking runs under the interrupt's lock so no ISR sees a
    // half-disabled adapter.
    if (ctx->interrupt_handle != nullptr) {
        NdisMSynchronizeWithInterruptEx(ctx->interrupt_handle, 0, disable_under_interrupt_lock, ctx);
    } else {
        disable_interrupts(ctx);
    }
    interrupt_sources_disable(ctx);
    return service_all_rings(ctx);
}

NDIS_STATUS service_all_rings(AdapterContext* ctx) {
    // Any DPC still queued or running, a pending reset recovery, a link indication or a hold-off
    // means work is in flight: NDIS_STATUS_PENDING goes back to the caller before anything is
    // drained.
    if (shared_load(ctx->reset_recovery_armed) || shared_load(ctx->link_indication_pending) || shared_load(ctx->hold_off) ||
        InterlockedCompareExchange(&ctx->dpcs_queued, 0, 0) != 0 ||
        (ctx->multi_vector && ctx->message_dpcs_in_flight != 0)) {
        return NDIS_STATUS_PENDING;
    }
    // Only this generation with RSS on drains every RSS ring here; otherwise ring 0 alone is
    // served.
    const ULONG rings = (chip_is_gen_with_code10(ctx) && rss_active(ctx)) ? rss_rings(ctx) : 1;
    KIRQL old_irql = PASSIVE_LEVEL;
    // The receive routines are the ones the DPCs run at DISPATCH_LEVEL, so the drain raises to the
    // same level for them.
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    for (ULONG ring = 0; ring < rings; ++ring) rx_return_process(ctx, ring, TRUE);
    if (queues_active(ctx) && ctx->vmq_queue_count != 0) {
        for (ULONG q = 1; q <= VMQ_QUEUE_IDS; ++q) {
            VmQueue* queue = vmq_queue_of(ctx, q);
            if (vmq_queue_started(queue)) vmq_rx_process(queue, TRUE);
        }
    }
    KeLowerIrql(old_irql);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // Every reclaim and stop runs even after one reports work left, and any of them makes the
    // result pending.
    if (rx_std_ring_reclaim(ctx) != 0) result = NDIS_STATUS_PENDING;
    if (vmq_rings_reclaim(ctx) != 0) result = NDIS_STATUS_PENDING;
    if (tx_rings_stop_all(ctx, NDIS_STATUS_REQUEST_ABORTED) != 0) result = NDIS_STATUS_PENDING;
    // The adapter's timers are cancelled so that none fires into a stopped adapter.
    for (AdapterTimer timer : {TIMER_EEE, TIMER_WATCHDOG, TIMER_LINK_INDICATION, TIMER_RESET_RECOVERY,
                               TIMER_DEFERRED_WORK, TIMER_REGISTER_RESTORE}) {
        if (ctx->timers[timer] != nullptr) NdisCancelTimerObject(ctx->timers[timer]);
    }
    // The restore timer may have just been cancelled, so the L1 setting is restored here rather
    // than left held.
    if (ctx->l1_restore_pending) {
        l1_debounce_restore(ctx);
        ctx->l1_restore_pending = 0;
    }
    return result;
}

void interrupt_sources_disable(AdapterContext* ctx) {
    for (ULONG block : kSourceBlocksFirst) set_blocks_state(ctx, block, BLOCKS_DISABLE);
    // Bit 21 is cleared in the cached mode as well, so later writes of mac_mode keep it clear; the
    // register is written only when a PHY is present.
    ctx->mac_mode &= ~MAC_MODE_BIT21;
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    vector_coalescing_disable(ctx);
    for (ULONG block : kSourceBlocksThen) set_blocks_state(ctx, block, BLOCKS_DISABLE);
    // All ones then 0 resets every queue and releases the reset.
    reg_write(ctx, REG_QUEUE_RESET, 0xFFFFFFFF);
    reg_write(ctx, REG_QUEUE_RESET, 0);
    // The buffer manager is stopped only on families outside this list that are not the newer
    // generation.
    if (!family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) &&
        !chip_is_newer_gen(ctx)) {
        set_blocks_state(ctx, BLOCK_BUFFER_MANAGER, BLOCKS_DISABLE);
    }
}

namespace {

// Stops receive queue c: its steering and rings cleared, its enable bit dropped, then a wait for the chip to let
// it go (500 ms below DISPATCH_LEVEL; at DISPATCH all queues' waits share kQueueBusyBudgetUs and go on without it).
void queue_vector_stop(AdapterContext* ctx, ULONG c, ULONGLONG deadline) {
    // Every per-queue register is offset from its base by the queue's stride times c.
    reg_write(ctx, REG_QUEUE_STEERING_LOW + REG_QUEUE_STEERING_STRIDE * c, 0);
    reg_write(ctx, REG_QUEUE_STEERING_HIGH + REG_QUEUE_STEERING_STRIDE * c, 0);
    reg_write(ctx, REG_QUEUE_STD_RCB_FLAGS + REG_QUEUE_RCB_STRIDE * c, 0);
    reg_write(ctx, REG_QUEUE_JUMBO_RCB_FLAGS + REG_QUEUE_RCB_STRIDE * c, 0);
    // Dropping the enable bit stops new work; the busy bit then shows when the chip has let the
    // queue go.
    reg_write(ctx, REG_RX_QUEUE_ENABLE, reg_read(ctx, REG_RX_QUEUE_ENABLE) & ~(1u << c));
    for (ULONG poll = 0; poll < kQueueBusyPolls; ++poll) {
        if ((reg_read(ctx, REG_RX_QUEUE_BUSY) & (1u << c)) == 0) return;
        // A deadline of 0 means none, so below DISPATCH_LEVEL only the poll count ends the wait.
        if (deadline != 0 && KeQueryInterruptTime() >= deadline) return;
        KeStallExecutionProcessor(kQueueBusyPollUs);
    }
}

}  // namespace

void vector_coalescing_disable(AdapterContext* ctx) {
    if (ctx->multi_vector && rss_active(ctx)) {
        reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | kMultiVectorRssCoalesceBits);
        return;
    }
    if (ctx->multi_vector && queues_active(ctx)) {
        // The queue table must hold a queue (the default one allocated with it); otherwise nothing is written.
        if (ctx->vmq_queue_count == 0) return;
        // The deadline is in 100-ns units: 5000 µs times 10 gives 50000, that is 5 ms.
        const ULONGLONG deadline = KeGetCurrentIrql() >= DISPATCH_LEVEL
                                       ? KeQueryInterruptTime() + ULONGLONG{kQueueBusyBudgetUs} * 10
                                       : 0;
        ULONG value = ctx->coalesce_mode_bits | kCoalesceBits;
        for (ULONG id = 1; id <= VMQ_QUEUE_IDS; ++id) {
            const VmQueue* queue = vmq_queue_of(ctx, id);
            if (!vmq_queue_started(queue)) continue;
            const ULONG c = queue->queue_id;
            // Queue ids outside 1..VMQ_QUEUE_IDS have no registers here and are skipped.
            if (c == 0 || c > VMQ_QUEUE_IDS) continue;
            queue_vector_stop(ctx, c, deadline);
            // Each stopped queue asks for its block update: queue 3 adds 0x2000 << 2, that is
            // 0x8000.
            value |= kQueueUpdateBit << (c - 1);
        }
        reg_write(ctx, REG_HOST_COALESCING, value);
        return;
    }
    // Single vector, or several without RSS or queues: only the mode bits and kCoalesceBits are
    // written.
    reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | kCoalesceBits);
}

// Runs under interrupt synchronisation.
void vector_status_rearm(AdapterContext* ctx) {
    // Clearing both before any write ends the hold-off, so the next interrupt is claimed normally.
    shared_store(ctx->hold_off, 0);
    shared_store(ctx->out_of_rounds, 0);
    // With interrupts disabled, no acknowledgement is written and the vectors stay as they are.
    if (!ctx->interrupts_enabled) return;
    // Single vector with RSS or queues: any ring with work makes the shared acknowledgement older,
    // as in interrupt_dpc.
    if ((rss_active(ctx) || queues_active(ctx)) && !ctx->multi_vector) {
        for (ULONG r = 0; r < rss_rings(ctx); ++r) {
            if (ring_has_work(ctx, r)) {
                ctx->vector_ack[0] = ack_for_pending(ctx->vector_ack[0], ctx->status_block);
                break;
            }
        }
    }
    write_mailbox(ctx, 0, ctx->vector_ack[0]);
    // Each ring vector is re-acknowledged, with an older tag where its receive or send ring still
    // has work.
    if (ctx->multi_vector && rss_active(ctx)) {
        for (ULONG v = 1; v <= RX_RETURN_RINGS; ++v) {
            const bool receive_work = ring_has_work(ctx, v - 1);
            if (vector_send_work(ctx, v) || receive_work) {
                ctx->vector_ack[v] = ack_for_pending(ctx->vector_ack[v], ctx->vector_status_block[v - 1]);
            }
            write_mailbox(ctx, v, ctx->vector_ack[v]);
        }
    }
}

namespace {

BOOLEAN rearm_under_interrupt_lock(PVOID context) {
    vector_status_rearm(static_cast<AdapterContext*>(context));
    return FALSE;
}

}  // namespace

// Runs at DISPATCH_LEVEL; re-arms in step with the interrupt routine.
void vector_watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3) {
    (void)system_specific1;
    (void)system_specific2;
    (void)system_specific3;
    // Re-arms under the interrupt's lock when one exists, so the hold-off clear and mailbox writes
    // cannot race an ISR.
    AdapterContext* ctx = adapter(context);
    if (ctx->interrupt_handle != nullptr) {
        NdisMSynchronizeWithInterruptEx(ctx->interrupt_handle, 0, rearm_under_interrupt_lock, ctx);
    } else {
        vector_status_rearm(ctx);
    }
}
