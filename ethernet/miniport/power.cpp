// Power management: the power-transition timer's reset retry (its completion on a work item); the set-power part
// and the shutdown power-down sequence are seams until their issue builds them.
#include "miniport/power.h"

#include "common/seam.h"
#include "miniport/interrupts.h"
#include "miniport/link_timers.h"
#include "miniport/reset.h"
#include "platform/ndis_workitem.h"

namespace {

constexpr ULONG kRetryMs = 50;
// A reset waits for its drain at most this many retries (2 s): buffers a faulty chip reports consumed but never
// returns would otherwise keep the reset, and the pause and halt behind it, waiting for ever.
constexpr ULONG kResetDrainRetries = 40;

// The re-initialisation of a reset runs the hardware initialisation, which on some chips polls longer than a
// DISPATCH stretch may last: the timer hands it to a work item (PASSIVE_LEVEL). Runs at PASSIVE_LEVEL.
void reset_complete_work(PVOID context, NDIS_HANDLE work_item) {
    reset_complete(static_cast<AdapterContext*>(context), nullptr);
    NdisFreeIoWorkItem(work_item);
}

}  // namespace

// Runs at DISPATCH_LEVEL; takes the adapter lock.
void power_transition_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    if (service_all_rings(ctx) != NDIS_STATUS_SUCCESS &&
        !(ctx->reset_waiting && ++ctx->reset_drain_retries > kResetDrainRetries)) {
        set_timer_ms(ctx, TIMER_POWER_TRANSITION, kRetryMs);
        return;
    }
    seam_call("power_transition_set_power", ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    if (ctx->reset_waiting) {
        ctx->reset_waiting = 0;
        ctx->reset_completion_owed = 1;
        NdisReleaseSpinLock(&ctx->adapter_lock);
        // NDIS halts no adapter while its reset is pending, so the item always runs before the halt. Without an
        // item the timer tries again: the initialisation never runs here at DISPATCH_LEVEL.
        NDIS_HANDLE work_item = NdisAllocateIoWorkItem(ctx->adapter_handle);
        if (work_item != nullptr) NdisQueueIoWorkItem(work_item, reset_complete_work, ctx);
        NdisAcquireSpinLock(&ctx->adapter_lock);
        if (work_item == nullptr) {
            ctx->reset_waiting = 1;
            ctx->reset_completion_owed = 0;
            set_timer_ms(ctx, TIMER_POWER_TRANSITION, kRetryMs);
        }
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

void power_down(AdapterContext* ctx) { seam_call("power_down", ctx); }
