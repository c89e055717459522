// The link work item: the DPC, the timers and the OID handlers ask for link work with a bit under a short lock; one
// PASSIVE work item runs it, serialised with the PASSIVE routines that set the link up themselves.
#include "miniport/link_work.h"

#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "miniport/link_timers.h"
#include "miniport/oid.h"
#include "miniport/reset.h"
#include "platform/irql.h"
#include "platform/ndis_workitem.h"
#include "platform/spinlock.h"
#include "platform/time.h"

namespace {

constexpr ULONG kWaitUs = 50;
constexpr ULONG kDeviceD0 = 1;

void link_work_routine(PVOID context, NDIS_HANDLE work_item);

// Marks the item queued when there is work for it and nothing holds it back. Called under the link work lock.
bool queue_wanted(AdapterContext* ctx) {
    if (ctx->link_work_requests == 0 || ctx->link_work_queued || ctx->link_serialised || ctx->link_work_closed ||
        ctx->link_work_item == nullptr) {
        return false;
    }
    ctx->link_work_queued = 1;
    return true;
}

void queue(AdapterContext* ctx) { NdisQueueIoWorkItem(ctx->link_work_item, link_work_routine, ctx); }

// The request handed over while the serialisation was held, taken out of its slot. Takes the link work lock.
NDIS_OID_REQUEST* deferred_request_take(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    NDIS_OID_REQUEST* request = ctx->link_deferred_request;
    ctx->link_deferred_request = nullptr;
    NdisReleaseSpinLock(&ctx->link_work_lock);
    return request;
}

// Runs the handed-over request under the serialisation the caller holds and completes it unless it pended on its own
// path. Runs at PASSIVE_LEVEL.
void deferred_request_run(AdapterContext* ctx, bool removed) {
    NDIS_OID_REQUEST* request = deferred_request_take(ctx);
    if (request == nullptr) return;
    const NDIS_STATUS status = removed ? NDIS_STATUS_NOT_ACCEPTED : link_oid_request_run(ctx, request);
    if (status != NDIS_STATUS_PENDING) NdisMOidRequestComplete(ctx->adapter_handle, request, status);
}

// One batch, in a fixed order: a reset's re-initialisation first (it sets the link up itself), then the steps that
// set the link up, then what reads the link's result.
// `removed` is the removal mark as the batch was taken, under the link work lock that the removal sets it under.
void link_work_run(AdapterContext* ctx, ULONG work, bool removed) {
    if ((work & LINK_WORK_RESET_STOP) != 0) reset_stop(ctx);
    if ((work & LINK_WORK_RESET_COMPLETE) != 0) reset_complete(ctx, nullptr);
    // A chip leaving D0 or gone is not touched.
    if (!removed && ctx->device_power_state == kDeviceD0) {
        if ((work & LINK_WORK_POLL_FIXUP) != 0) phy_link_poll_fixup(ctx);
        if ((work & LINK_WORK_TBI_POLL) != 0 && tbi_link_poll(ctx)) work |= LINK_WORK_SETUP;
        if ((work & LINK_WORK_REVERSE_STEP) != 0) reverse_autoneg_step(ctx);
        if ((work & LINK_WORK_PHY_RESET) != 0) phy_reset(ctx);
        if ((work & (LINK_WORK_PHY_RESET | LINK_WORK_SETUP)) != 0) {
            link_setup_dispatch(ctx);
            if ((work & LINK_WORK_ATTENTION) != 0) link_attention_finish(ctx);
        }
        if ((work & LINK_WORK_EEE) != 0) eee_phase_run(ctx);
        if ((work & LINK_WORK_APD) != 0) phy_apd_settle(ctx);
    }
    // The indication before the recovery tick: the tick's first log entry reads the indicated link.
    if ((work & LINK_WORK_INDICATION) != 0) {
        if (removed) {
            shared_store(ctx->link_indication_pending, 0);
        } else {
            link_indication_run(ctx);
        }
    }
    if ((work & LINK_WORK_RECOVERY_TICK) != 0) reset_recovery_tick(ctx);
    if ((work & LINK_WORK_OID_REQUEST) != 0) deferred_request_run(ctx, removed);
}

// Runs at PASSIVE_LEVEL; takes the link work lock between batches. It never waits for the serialisation: a routine
// that holds it queues the item again when it lets it go.
void link_work_routine(PVOID context, NDIS_HANDLE) {
    auto* ctx = static_cast<AdapterContext*>(context);
    for (;;) {
        NdisAcquireSpinLock(&ctx->link_work_lock);
        const ULONG work = ctx->link_work_requests;
        if (work == 0 || ctx->link_serialised) {
            ctx->link_work_queued = 0;
            NdisReleaseSpinLock(&ctx->link_work_lock);
            return;
        }
        ctx->link_work_requests = 0;
        ctx->link_serialised = 1;
        const bool removed = shared_load(ctx->surprise_removed) != 0;
        NdisReleaseSpinLock(&ctx->link_work_lock);
        link_work_run(ctx, work, removed);
        NdisAcquireSpinLock(&ctx->link_work_lock);
        ctx->link_serialised = 0;
        NdisReleaseSpinLock(&ctx->link_work_lock);
    }
}

// Sleeps until done() holds under the link work lock. Runs at PASSIVE_LEVEL.
template <typename Done>
void wait_until(AdapterContext* ctx, Done done) {
    for (;;) {
        NdisAcquireSpinLock(&ctx->link_work_lock);
        const bool finished = done();
        NdisReleaseSpinLock(&ctx->link_work_lock);
        if (finished) return;
        NdisMSleep(kWaitUs);
    }
}

}  // namespace

NDIS_STATUS link_work_start(AdapterContext* ctx) {
    ctx->link_work_item = NdisAllocateIoWorkItem(ctx->adapter_handle);
    return ctx->link_work_item != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void link_work_request(AdapterContext* ctx, ULONG work) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    bool wanted = false;
    if (!ctx->link_work_closed) {
        ctx->link_work_requests |= work;
        wanted = queue_wanted(ctx);
    }
    NdisReleaseSpinLock(&ctx->link_work_lock);
    if (wanted) queue(ctx);
}

void link_work_mark_removed(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    shared_store(ctx->surprise_removed, 1);
    NdisReleaseSpinLock(&ctx->link_work_lock);
}

bool device_removed(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    const bool removed = shared_load(ctx->surprise_removed) != 0;
    NdisReleaseSpinLock(&ctx->link_work_lock);
    return removed;
}

void link_work_refuse(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    ctx->link_work_closed = 1;
    ctx->link_work_requests = 0;
    NdisReleaseSpinLock(&ctx->link_work_lock);
}

void link_work_run_asked(AdapterContext* ctx) {
    for (;;) {
        NdisAcquireSpinLock(&ctx->link_work_lock);
        const ULONG work = ctx->link_work_requests;
        ctx->link_work_requests = 0;
        const bool removed = shared_load(ctx->surprise_removed) != 0;
        NdisReleaseSpinLock(&ctx->link_work_lock);
        if (work == 0) return;
        link_work_run(ctx, work, removed);
    }
}

void link_work_close(AdapterContext* ctx) {
    link_work_refuse(ctx);
    wait_until(ctx, [ctx] { return !ctx->link_work_queued && !ctx->link_serialised; });
    // NDIS halts with no request outstanding; one still handed over is not left without its completion.
    if (NDIS_OID_REQUEST* request = deferred_request_take(ctx)) {
        NdisMOidRequestComplete(ctx->adapter_handle, request, NDIS_STATUS_REQUEST_ABORTED);
    }
    if (ctx->link_work_item != nullptr) NdisFreeIoWorkItem(ctx->link_work_item);
    ctx->link_work_item = nullptr;
}

void link_work_flush(AdapterContext* ctx) {
    wait_until(ctx, [ctx] {
        return !ctx->link_work_queued && !ctx->link_serialised &&
               (ctx->link_work_requests == 0 || ctx->link_work_closed || ctx->link_work_item == nullptr);
    });
}

bool link_serialise_begin(AdapterContext* ctx) {
    for (;;) {
        NdisAcquireSpinLock(&ctx->link_work_lock);
        const bool taken = ctx->link_serialised == 0;
        if (taken) ctx->link_serialised = 1;
        NdisReleaseSpinLock(&ctx->link_work_lock);
        if (taken) return true;
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return false;
        NdisMSleep(kWaitUs);
    }
}

bool link_serialise_try(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    const bool taken = ctx->link_serialised == 0;
    if (taken) ctx->link_serialised = 1;
    NdisReleaseSpinLock(&ctx->link_work_lock);
    return taken;
}

bool link_work_defer_request(AdapterContext* ctx, NDIS_OID_REQUEST* request) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    const bool kept = !ctx->link_work_closed && ctx->link_work_item != nullptr && ctx->link_deferred_request == nullptr;
    bool wanted = false;
    if (kept) {
        ctx->link_deferred_request = request;
        ctx->link_work_requests |= LINK_WORK_OID_REQUEST;
        wanted = queue_wanted(ctx);
    }
    NdisReleaseSpinLock(&ctx->link_work_lock);
    if (wanted) queue(ctx);
    return kept;
}

void link_serialise_end(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->link_work_lock);
    ctx->link_serialised = 0;
    const bool wanted = queue_wanted(ctx);
    NdisReleaseSpinLock(&ctx->link_work_lock);
    if (wanted) queue(ctx);
}
