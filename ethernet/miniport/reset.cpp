// The surprise-removal PnP event; pause, restart, reset, shutdown and hang check are seams with nothing to do.
#include "miniport/reset.h"

#include "chip/chip_access.h"
#include "chip/regs_host.h"
#include "common/seam.h"

namespace {

constexpr ULONG kRemovalMarker = 0x20000001;

AdapterContext* adapter(NDIS_HANDLE context) { return static_cast<AdapterContext*>(context); }

}  // namespace

NDIS_STATUS miniport_pause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters) {
    (void)parameters;
    return static_cast<NDIS_STATUS>(seam_call("miniport_pause", adapter(context)));
}

NDIS_STATUS miniport_restart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS* parameters) {
    (void)parameters;
    return static_cast<NDIS_STATUS>(seam_call("miniport_restart", adapter(context)));
}

NDIS_STATUS miniport_reset(NDIS_HANDLE context, BOOLEAN* addressing_reset) {
    *addressing_reset = FALSE;
    return static_cast<NDIS_STATUS>(seam_call("miniport_reset", adapter(context)));
}

BOOLEAN miniport_check_for_hang(NDIS_HANDLE context) {
    return seam_call("miniport_check_for_hang", adapter(context)) != 0 ? TRUE : FALSE;
}

void miniport_pnp_event(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event) {
    AdapterContext* ctx = adapter(context);
    if (event == nullptr || event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) return;
    // A device that is gone reads all ones; one still answering is told the driver lets go of it.
    if (reg_read(ctx, REG_MISC_CONFIG) != 0xFFFFFFFF) reg_write(ctx, REG_MISC_CONFIG, kRemovalMarker);
    ctx->surprise_removed = 1;
    drain_queues_on_removal(ctx);
}

void miniport_shutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {
    (void)action;
    seam_call("miniport_shutdown", adapter(context));
}

void drain_queues_on_removal(AdapterContext* ctx) { seam_call("drain_queues_on_removal", ctx); }

void deferred_work_callback(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3) {
    (void)system_specific1;
    (void)system_specific2;
    (void)system_specific3;
    seam_call("deferred_work_callback", adapter(context));
}
