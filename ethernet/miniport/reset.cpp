// Pause and restart, reset with its re-initialisation and deferred completions, the surprise-removal PnP event,
// shutdown, and the check-for-hang handler with its DMA progress test.
#include "miniport/reset.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/hw_init.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/phy.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "common/event_log.h"
#include "common/tracked_memory.h"
#include "miniport/power.h"
#include "miniport/interrupts.h"
#include "miniport/ipsec.h"
#include "miniport/link_timers.h"
#include "miniport/link_work.h"
#include "miniport/receive.h"
#include "miniport/send.h"
#include "miniport/vm_queues.h"
#include "platform/interlocked.h"
#include "platform/ndis_timer.h"
#include "platform/pool.h"
#include "platform/time.h"

namespace {

constexpr ULONG kRemovalMarker = 0x20000001;
constexpr ULONG kSleepUs = 50;
constexpr ULONG kStopAllRounds = 50'000;
constexpr ULONG kPowerTransitionMs = 50;
constexpr ULONG kSerdesLinkPollMs = 500;
constexpr ULONG kRestartLinkPollMs = 1000;
constexpr ULONG kDeferredTag = make_tag("sxwq");
constexpr ULONG kPausePending = 0x1;
constexpr ULONG kResetWhilePaused = 0x2;
constexpr ULONG kMemorySpaceEnable = 0x2;
constexpr ULONG kStatsCounterSendProgress = 0x18;
constexpr ULONG kResultNoMemorySpace = 0x80000000;
constexpr ULONG kResultStuckSend = 0x1;
constexpr ULONG kResultReadDma = 0x4;
constexpr ULONG kResultWriteDma = 0x8;
constexpr ULONG kResultStatusAddress = 0x10;
constexpr ULONG kSnapshotSampleHeld = 0x1;

AdapterContext* adapter(NDIS_HANDLE context) { return static_cast<AdapterContext*>(context); }

void cancel(AdapterContext* ctx, AdapterTimer timer) {
    if (ctx->timers[timer] != nullptr) NdisCancelTimerObject(ctx->timers[timer]);
}


LONG rx_count_without_enable(const AdapterContext* ctx) {
    return ctx->receive_indication_count & ~RX_INDICATIONS_ENABLED;
}

void drop_running_reference(AdapterContext* ctx) {
    if ((InterlockedDecrement(&ctx->receive_indication_count) & ~RX_INDICATIONS_ENABLED) == 0) {
        NdisSetEvent(&ctx->receives_returned);
    }
    InterlockedAnd(&ctx->receive_indication_count, ~RX_INDICATIONS_ENABLED);
}

// Waits until every received list came back (PASSIVE_LEVEL), as long as the send rings may take. True when back.
bool wait_receives_returned(AdapterContext* ctx) {
    for (ULONG round = 0; vmq_receives_held(ctx) || rx_count_without_enable(ctx) > 1; ++round) {
        if (round == kStopAllRounds) return false;
        NdisMSleep(kSleepUs);
    }
    return true;
}

// The pause's last wait: the receives back and the send rings empty. True when done. Every indicated list comes back
// before the pause completes, with or without queues: NDIS takes a completed pause as nothing outstanding.
bool pause_drain(AdapterContext* ctx) {
    if (shared_load(ctx->surprise_removed)) return true;
    if (!wait_receives_returned(ctx)) return false;
    NDIS_STATUS stopped = tx_rings_stop_all(ctx, NDIS_STATUS_PAUSED);
    for (ULONG round = 1; stopped == NDIS_STATUS_PENDING && round < kStopAllRounds; ++round) {
        NdisMSleep(kSleepUs);
        stopped = tx_rings_stop_all(ctx, NDIS_STATUS_PAUSED);
    }
    return stopped == NDIS_STATUS_SUCCESS;
}

bool serdes_auto_polled(const AdapterContext* ctx) {
    return ctx->serdes && ctx->kw_RequestedMediaType == 0 && !shared_load(ctx->link_poll_stop);
}

void receive_mark_update(AdapterContext* ctx) {
    shared_store(ctx->receive_enabled,
                 ctx->indicated_link_state == LINK_STATE_UP && ctx->ndis_packet_filter != 0 ? 1 : 0);
}


}  // namespace

// ---- Deferred work ----

BOOLEAN deferred_work_queue(AdapterContext* ctx, ULONG type, ULONG_PTR a0, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3,
                            bool lock_held) {
    auto* record = static_cast<DeferredWorkRecord*>(NdisAllocateMemoryWithTagPriority(
        ctx->adapter_handle, sizeof(DeferredWorkRecord), kDeferredTag, NormalPoolPriority));
    if (record == nullptr) return FALSE;
    *record = DeferredWorkRecord{};
    record->type = type;
    record->ctx = ctx;
    record->arguments[0] = a0;
    record->arguments[1] = a1;
    record->arguments[2] = a2;
    record->arguments[3] = a3;
    if (!lock_held) NdisAcquireSpinLock(&ctx->adapter_lock);
    InsertTailList(&ctx->deferred_work, &record->links);
    if (!lock_held) NdisReleaseSpinLock(&ctx->adapter_lock);
    return TRUE;
}

// Takes the adapter lock unless lock_held.
BOOLEAN pending_request_find(AdapterContext* ctx, ULONG type, bool lock_held) {
    if (!lock_held) NdisAcquireSpinLock(&ctx->adapter_lock);
    BOOLEAN found = FALSE;
    LIST_ENTRY* head = &ctx->deferred_work;
    for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, DeferredWorkRecord, links)->type == type) {
            found = TRUE;
            break;
        }
    }
    if (!lock_held) NdisReleaseSpinLock(&ctx->adapter_lock);
    return found;
}

DeferredWorkRecord* deferred_list_pop(AdapterContext* ctx) {
    LIST_ENTRY* head = &ctx->deferred_work;
    if (IsListEmpty(head)) return nullptr;
    return CONTAINING_RECORD(RemoveHeadList(head), DeferredWorkRecord, links);
}

void complete_pending_pause_restart(AdapterContext* ctx) {
    bool paused = (ctx->pause_flags & kResetWhilePaused) != 0;
    while (DeferredWorkRecord* record = deferred_list_pop(ctx)) {
        if (record->type == DEFERRED_PAUSE) {
            paused = true;
            NdisReleaseSpinLock(&ctx->adapter_lock);
            NdisMPauseComplete(ctx->adapter_handle);
            NdisAcquireSpinLock(&ctx->adapter_lock);
        } else if (record->type == DEFERRED_RESTART) {
            paused = false;
            InterlockedOr(&ctx->receive_indication_count, RX_INDICATIONS_ENABLED);
            NdisReleaseSpinLock(&ctx->adapter_lock);
            NdisMRestartComplete(ctx->adapter_handle, NDIS_STATUS_SUCCESS);
            NdisAcquireSpinLock(&ctx->adapter_lock);
        }
        resource_record_free(ctx, record);
    }
    // A pause completed here leaves the adapter paused; otherwise the reset hands it back running.
    ctx->pause_flags &= ~(kPausePending | kResetWhilePaused);
    // NDIS resets paused adapters too: such an adapter stays paused (no receive indications) until its restart.
    if (paused) {
        shared_store(ctx->AdapterState, ADAPTER_STATE_PAUSED);
    } else {
        shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
        receive_mark_update(ctx);
        tx_rings_unpause(ctx);
    }
    if (ctx->interrupt_handle != nullptr) {
        enable_interrupts_synchronized(ctx);
    } else {
        enable_interrupts(ctx);
    }
    if (ctx->kw_LogLevelInfo == 1) NdisWriteErrorLogEntry(ctx->adapter_handle, EVENT_RESETTING, 0);
}

void deferred_work_callback(PVOID, PVOID context, PVOID, PVOID) {
    link_work_request(adapter(context), LINK_WORK_REVERSE_STEP);
}

// ---- Pause and restart ----

// Runs at PASSIVE_LEVEL; takes the adapter lock (released while it sleeps out a reset).
NDIS_STATUS miniport_pause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters) {
    (void)parameters;
    AdapterContext* ctx = adapter(context);
    if (shared_load(ctx->surprise_removed)) return NDIS_STATUS_SUCCESS;
    NdisAcquireSpinLock(&ctx->adapter_lock);
    while (shared_load(ctx->AdapterState) == ADAPTER_STATE_RESETTING) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        NdisMSleep(kSleepUs);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    shared_store(ctx->receive_enabled, 0);
    shared_store(ctx->AdapterState, ADAPTER_STATE_PAUSING);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    link_work_flush(ctx);
    // A queue free finishing on its work item changes the queues the drain reads.
    vmq_queue_free_wait(ctx);

    drop_running_reference(ctx);
    const bool drained = pause_drain(ctx);

    NdisAcquireSpinLock(&ctx->adapter_lock);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (drained) {
        shared_store(ctx->AdapterState, ADAPTER_STATE_PAUSED);
    } else {
        ctx->pause_flags |= kPausePending;
        result = deferred_work_queue(ctx, DEFERRED_PAUSE, 0, 0, 0, 0, true) ? NDIS_STATUS_PENDING
                                                                             : NDIS_STATUS_SUCCESS;
        if (result == NDIS_STATUS_SUCCESS) shared_store(ctx->AdapterState, ADAPTER_STATE_PAUSED);
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
    return result;
}

// Runs at PASSIVE_LEVEL; takes the adapter lock.
NDIS_STATUS miniport_restart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS* parameters) {
    (void)parameters;
    AdapterContext* ctx = adapter(context);
    if ((InterlockedIncrement(&ctx->receive_indication_count) & ~RX_INDICATIONS_ENABLED) == 1) {
        NdisResetEvent(&ctx->receives_returned);
    }
    NdisAcquireSpinLock(&ctx->adapter_lock);
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RESETTING) {
        const BOOLEAN queued = deferred_work_queue(ctx, DEFERRED_RESTART, 0, 0, 0, 0, true);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return queued ? NDIS_STATUS_PENDING : NDIS_STATUS_FAILURE;
    }
    shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
    if (serdes_auto_polled(ctx)) {
        cancel(ctx, TIMER_LINK_POLL);
        set_timer_ms(ctx, TIMER_LINK_POLL, kRestartLinkPollMs);
    }
    if (ctx->indicated_link_state == LINK_STATE_UP && ctx->ndis_packet_filter != 0) {
        shared_store(ctx->receive_enabled, 1);
    }
    post_rx_buffers(ctx, FALSE);
    InterlockedOr(&ctx->receive_indication_count, RX_INDICATIONS_ENABLED);
    tx_rings_unpause(ctx);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    return NDIS_STATUS_SUCCESS;
}

// ---- Reset ----

// Runs at PASSIVE or DISPATCH level; takes the adapter lock.
NDIS_STATUS miniport_reset(NDIS_HANDLE context, BOOLEAN* addressing_reset) {
    AdapterContext* ctx = adapter(context);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    if ((ctx->power_transition_flags & 1) != 0 || ctx->device_power_state != 1) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return NDIS_STATUS_SUCCESS;
    }
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RESETTING) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_PAUSING && !pending_request_find(ctx, DEFERRED_PAUSE, true)) {
        *addressing_reset = FALSE;
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return NDIS_STATUS_SUCCESS;
    }
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_PAUSED) ctx->pause_flags |= kResetWhilePaused;
    shared_store(ctx->AdapterState, ADAPTER_STATE_RESETTING);
    ctx->reset_completion_owed = 0;
    NdisReleaseSpinLock(&ctx->adapter_lock);

    *addressing_reset = FALSE;
    // The stop writes the MAC mode and block states a link set-up also writes: with link work running (possible
    // only at DISPATCH_LEVEL, as PASSIVE waits for it), the stop is left to the link work item after it.
    if (link_serialise_begin(ctx)) {
        reset_stop(ctx);
        link_serialise_end(ctx);
    } else {
        link_work_request(ctx, LINK_WORK_RESET_STOP);
    }
    return NDIS_STATUS_PENDING;
}

void reset_stop(AdapterContext* ctx) {
    // A queue free pended on its work item takes the queue's records apart and releases them, while the drain and
    // the re-initialisation read them: the stop waits for it at PASSIVE_LEVEL, on the link work item when it was
    // asked for at DISPATCH_LEVEL. The free waits for nothing the reset holds.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        vmq_queue_free_wait(ctx);
    } else if (vmq_queue_free_under_way(ctx)) {
        link_work_request(ctx, LINK_WORK_RESET_STOP);
        return;
    }
    // The hardware initialisation of the re-initialisation stalls for hundreds of milliseconds on some chips and
    // the reset handler may run at DISPATCH_LEVEL: it always runs on the link work item (PASSIVE_LEVEL), at once or
    // once the power-transition timer saw a drain that pended finish.
    if (interrupts_stop_and_drain(ctx) == NDIS_STATUS_PENDING) {
        ctx->reset_waiting = 1;
        ctx->reset_drain_retries = 0;
        set_timer_ms(ctx, TIMER_POWER_TRANSITION, kPowerTransitionMs);
    } else {
        reset_complete_queue(ctx);
    }
}

void reset_complete_queue(AdapterContext* ctx) {
    // NDIS halts no adapter while its reset is pending, so the link work item always runs it before the halt.
    ctx->reset_completion_owed = 1;
    link_work_request(ctx, LINK_WORK_RESET_COMPLETE);
}

NDIS_STATUS reset_complete(AdapterContext* ctx, BOOLEAN* addressing_reset) {
    if (addressing_reset != nullptr) *addressing_reset = FALSE;
    // The resetting state keeps pause, restart and other resets away while the chip is initialised again; the
    // adapter lock is not held across it, as the hardware initialisation of some chips is longer than a DISPATCH
    // stretch may be.
    const ULONG indicated = ctx->indicated_link_state;
    reset_reinitialise(ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    bool owed = false;
    if (!ctx->serdes && indicated == ctx->link_state.state) {
        owed = ctx->reset_completion_owed != 0;
        ctx->reset_completion_owed = 0;
        complete_pending_pause_restart(ctx);
    } else {
        ctx->reset_completion_pending = 1;
        arm_reset_timer(ctx);
        result = NDIS_STATUS_PENDING;
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
    if (owed) NdisMResetComplete(ctx->adapter_handle, NDIS_STATUS_SUCCESS, FALSE);
    return result;
}

void reset_reinitialise(AdapterContext* ctx) {
    cancel(ctx, TIMER_EEE);
    shared_store(ctx->watchdog_stop, 1);
    cancel(ctx, TIMER_WATCHDOG);
    cancel(ctx, TIMER_LINK_INDICATION);
    cancel(ctx, TIMER_DEFERRED_WORK);
    ctx->link_poll_count = -1;
    shared_store(ctx->link_poll_stop, 1);
    cancel(ctx, TIMER_LINK_POLL);
    cancel(ctx, TIMER_REGISTER_RESTORE);
    if (ctx->l1_restore_pending) {
        l1_debounce_restore(ctx);
        ctx->l1_restore_pending = 0;
    }
    phy_apd_disable(ctx);
    hw_init(ctx);
    phy_apd_enable(ctx);
    phy_apd_kick(ctx);
    if (ctx->kw_GenTimeoutMs != 0) {
        shared_store(ctx->watchdog_stop, 0);
        if (!keyword_enabled(ctx->kw_UseTaggedStatus)) set_timer_ms(ctx, TIMER_WATCHDOG, ctx->kw_GenTimeoutMs);
    }
    shared_store(ctx->link_poll_stop, 0);
    if (ctx->serdes) set_timer_ms(ctx, TIMER_LINK_POLL, kSerdesLinkPollMs);
    if (chip_family(ctx) == FAMILY_CASKO && ndis_is_6x_later_than_60()) ipsec_sa_reload_all(ctx);
}

// ---- PnP, shutdown ----

void miniport_pnp_event(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event) {
    AdapterContext* ctx = adapter(context);
    if (event == nullptr || event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) return;
    // A device that is gone reads all ones; one still answering is told the driver lets go of it.
    if (reg_read(ctx, REG_MISC_CONFIG) != 0xFFFFFFFF) reg_write(ctx, REG_MISC_CONFIG, kRemovalMarker);
    link_work_mark_removed(ctx);
    drain_queues_on_removal(ctx);
    link_work_flush(ctx);
    // No recovery finishes on a device that is gone: the link queries parked for it are answered now.
    reset_recovery_end(ctx);
}

// Runs at PASSIVE_LEVEL (the PnP event handler). A drainer that holds a ring's busy word ends its pass on its own
// processor; the drain sleeps while it waits for it, and runs at DISPATCH_LEVEL only for the ring it holds.
void drain_queues_on_removal(AdapterContext* ctx) {
    // Each list once, with its last NET_BUFFER (the completion walk's rule), then the lists not yet mapped.
    const bool can_sleep = KeGetCurrentIrql() < DISPATCH_LEVEL;
    for (ULONG ring = 0; ring < send_rings_in_use(ctx); ++ring) {
        TxRingState& rs = ctx->tx_rings[ring];
        KIRQL old_irql = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        while (InterlockedCompareExchange(&rs.busy, 1, 0) != 0) {
            if (!can_sleep) {
                KeStallExecutionProcessor(1);
                continue;
            }
            KeLowerIrql(old_irql);
            NdisMSleep(kSleepUs);
            KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        }
        tx_ring_flush_completions(ctx, ring);
        tx_ring_cancel(ctx, ring, nullptr, false, NDIS_STATUS_MEDIA_DISCONNECTED);
        InterlockedDecrement(&rs.busy);
        KeLowerIrql(old_irql);
    }
}

// Runs at PASSIVE_LEVEL, where it takes the link serialisation; for a bug check at any level, where it only stops
// the DMA engines.
void miniport_shutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {
    AdapterContext* ctx = adapter(context);
    if (action == NdisShutdownBugCheck) {
        dma_engines_stop(ctx);
        return;
    }
    // The power-down sets the link up for wake: it runs alone, not beside a queued link work item.
    const bool serialised = link_serialise_begin(ctx);
    power_down(ctx);
    if (serialised) link_serialise_end(ctx);
}

// ---- Hang check ----

void dma_status_snapshot(AdapterContext* ctx, HangSnapshot* record) {
    record->read_dma_status = reg_read(ctx, REG_READ_DMA_STATUS);
    record->write_dma_status = reg_read(ctx, REG_WRITE_DMA_STATUS);
    record->send_producer = ctx->tx_rings[0].producer;
    record->send_consumer = ctx->tx_rings[0].consumer;
    record->send_mailbox = reg_read(ctx, REG_SEND_PRODUCER_0);
    record->reg_1808 = reg_read(ctx, REG_SEND_DESC_PROGRESS);
    record->reg_1440 = reg_read(ctx, REG_SEND_SELECT_PROGRESS);
    record->status_send_consumer =
        ctx->status_block != nullptr ? le16_at(ctx->status_block, status_send_consumer(0)) : 0;
    record->status_address_high = reg_read(ctx, REG_STATUS_BLOCK_HOST_HIGH);
    record->status_address_low = reg_read(ctx, REG_STATUS_BLOCK_HOST_LOW);
}

ULONG hang_check_dma(AdapterContext* ctx) {
    HangSnapshot& current = ctx->hang_snapshots[ctx->hang_snapshot_index % HANG_SNAPSHOTS];
    ULONG result = 0;
    HangSnapshot taken{};
    ULONG command = 0;
    if (pci_config_read32(ctx, PCI_COMMAND_OFFSET, &command) != 0 || (command & kMemorySpaceEnable) == 0) {
        result = kResultNoMemorySpace;
    } else {
        dma_status_snapshot(ctx, &taken);
        if (taken.read_dma_status != 0) result |= kResultReadDma;
        if (taken.write_dma_status != 0) result |= kResultWriteDma;
        if (taken.status_address_high != static_cast<ULONG>(ctx->status_block_pa.HighPart) ||
            taken.status_address_low != ctx->status_block_pa.LowPart) {
            result |= kResultStatusAddress;
        }
        const bool idle = taken.reg_1808 == taken.send_mailbox && taken.reg_1440 == taken.send_mailbox;
        if (result == 0 && !idle) {
            current.send_producer = taken.send_producer;
            current.send_consumer = taken.send_consumer;
            if (taken.reg_1808 == ctx->hang_last_1808 && taken.reg_1440 == ctx->hang_last_1440) {
                ULONG64 sample = 0;
                read_stat_counter(ctx, kStatsCounterSendProgress, &sample);
                if ((current.flags & kSnapshotSampleHeld) != 0) {
                    if (current.counter_sample == sample) {
                        result = kResultStuckSend;
                    } else {
                        current.flags &= ~kSnapshotSampleHeld;
                    }
                } else {
                    current.counter_sample = sample;
                    current.flags |= kSnapshotSampleHeld;
                }
            } else {
                ctx->hang_last_1808 = taken.reg_1808;
                ctx->hang_last_1440 = taken.reg_1440;
            }
        }
    }
    if (result != 0) {
        const ULONG flags = current.flags;
        const ULONG64 sample = current.counter_sample;
        current = taken;
        current.flags = flags;
        current.counter_sample = sample;
        current.result = result;
        ctx->hang_snapshot_index = (ctx->hang_snapshot_index + 1) % HANG_SNAPSHOTS;
        ctx->hang_snapshots[ctx->hang_snapshot_index] = HangSnapshot{};
    }
    return result;
}

// Runs at PASSIVE_LEVEL; takes the adapter lock.
BOOLEAN miniport_check_for_hang(NDIS_HANDLE context) {
    AdapterContext* ctx = adapter(context);
    if (shared_load(ctx->surprise_removed) || ctx->diagnostic_mode) return FALSE;
    NdisAcquireSpinLock(&ctx->adapter_lock);
    bool stuck_pause = false;
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_PAUSING && (ctx->pause_flags & kPausePending) != 0) {
        ctx->pause_flags &= ~kPausePending;
        stuck_pause = true;
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
    const bool dma_error_seen = ctx->dma_error_pending != 0;
    ctx->dma_error_pending = 0;
    const ULONG dma = keyword_enabled(ctx->kw_EnableRecovery) ? hang_check_dma(ctx) : 0;
    if (stuck_pause || dma_error_seen || (dma != 0 && (dma >> 24) == 0)) {
        ++ctx->recovery_count;
        return TRUE;
    }
    if (ctx->pci_device_id == sarv_ids::kBoardClearReg64Device &&
        ctx->pci_subsystem_id == sarv_ids::kBoardClearReg64Subsystem && !ctx->hang_detected) {
        const ULONG status = reg_read(ctx, REG_BOARD_HANG_STATUS);
        if ((status & BOARD_HANG_BIT) != 0) {
            reg_write(ctx, REG_BOARD_HANG_STATUS, status);
            reg_write(ctx, CFG_BOARD_QUIRK_WORD, BOARD_HANG_MARKER);
            cancel(ctx, TIMER_WATCHDOG);
            ctx->hang_detected = 1;
            tx_rings_stop_all(ctx, NDIS_STATUS_REQUEST_ABORTED);
        }
    }
    return FALSE;
}
