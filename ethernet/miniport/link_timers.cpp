// The reset-recovery arming and the link-state reset; the timer callbacks are seams until their issue.
#include "miniport/link_timers.h"

#include "common/seam.h"
#include "platform/ndis_timer.h"

void set_timer_ms(AdapterContext* ctx, AdapterTimer timer, ULONG milliseconds) {
    if (ctx->timers[timer] == nullptr) return;
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    NdisSetTimerObject(ctx->timers[timer], due, 0, nullptr);
}

void arm_reset_timer(AdapterContext* ctx) {
    if (ctx->reset_recovery_armed) return;
    ctx->reset_recovery_link_up_ticks = 0;
    ctx->reset_recovery_ticks = 0;
    ctx->receive_enabled = 0;
    ctx->reset_recovery_armed = 1;
    ctx->reset_pending = 1;
    set_timer_ms(ctx, TIMER_RESET_RECOVERY, RESET_RECOVERY_INTERVAL_MS);
}

void link_state_indication_reset(AdapterContext* ctx) {
    ctx->last_link_state.connect_state = MediaConnectStateUnknown;
    ctx->last_link_state.duplex = MediaDuplexStateUnknown;
    ctx->last_link_state.xmit_speed = NDIS_LINK_SPEED_UNKNOWN;
    ctx->last_link_state.rcv_speed = NDIS_LINK_SPEED_UNKNOWN;
    ctx->last_link_state.pause_functions = NdisPauseFunctionsUnknown;
    ctx->last_link_state.auto_negotiation_flags = 0;
}

namespace {

void timer_seam(const char* name, PVOID context) { seam_call(name, static_cast<AdapterContext*>(context)); }

}  // namespace

void link_indication_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("link_indication_timer", context); }
void watchdog_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("watchdog_timer", context); }
void reset_recovery_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("reset_recovery_timer", context); }
void register_restore_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("register_restore_timer", context); }
void link_poll_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("link_poll_timer", context); }
void eee_timer(PVOID, PVOID context, PVOID, PVOID) { timer_seam("eee_timer", context); }

void mac_stats_read_type(AdapterContext* ctx, ULONG type) {
    (void)type;
    seam_call("mac_stats_read_type", ctx);
}

void vmq_moderation_apply(AdapterContext* ctx, ULONG elapsed_ms) {
    (void)elapsed_ms;
    seam_call("vmq_moderation_apply", ctx);
}
