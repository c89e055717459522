// Pause, restart, reset, the device PnP event, shutdown and the hang check.
#pragma once

#include "common/adapter.h"

NDIS_STATUS miniport_pause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
NDIS_STATUS miniport_restart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
NDIS_STATUS miniport_reset(NDIS_HANDLE context, BOOLEAN* addressing_reset);
BOOLEAN miniport_check_for_hang(NDIS_HANDLE context);
void miniport_pnp_event(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event);
void miniport_shutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action);
void drain_queues_on_removal(AdapterContext* ctx);
void deferred_work_callback(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);

// A request that could not finish at once, completed later by the reset path or the reset-recovery timer.
constexpr ULONG DEFERRED_PAUSE = 0;
constexpr ULONG DEFERRED_RESTART = 1;
struct DeferredWorkRecord {
    LIST_ENTRY links;
    ULONG type;
    AdapterContext* ctx;
    ULONG_PTR arguments[4];
};
