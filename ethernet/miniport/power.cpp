// Power management: the power-transition timer's reset retry; the set-power part and the shutdown power-down
// sequence are seams until their issue builds them.
#include "miniport/power.h"

#include "common/seam.h"
#include "miniport/interrupts.h"
#include "miniport/link_timers.h"
#include "miniport/reset.h"

namespace {

constexpr ULONG kRetryMs = 50;

}  // namespace

void power_transition_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    if (service_all_rings(ctx) != NDIS_STATUS_SUCCESS) {
        set_timer_ms(ctx, TIMER_POWER_TRANSITION, kRetryMs);
        return;
    }
    seam_call("power_transition_set_power", ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    if (ctx->reset_waiting) {
        ctx->reset_waiting = 0;
        ctx->reset_completion_owed = 1;
        NdisReleaseSpinLock(&ctx->adapter_lock);
        reset_complete(ctx, nullptr);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

void power_down(AdapterContext* ctx) { seam_call("power_down", ctx); }
