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

// Completes a reset after its drain: 0, or NDIS_STATUS_PENDING when the reset-recovery timer completes it. Runs at
// PASSIVE or DISPATCH level; takes the adapter lock.
NDIS_STATUS reset_complete(AdapterContext* ctx, BOOLEAN* addressing_reset);
// Hands reset_complete, with the reset's completion owed, to the link work item (PASSIVE_LEVEL). Runs at PASSIVE or
// DISPATCH level.
void reset_complete_queue(AdapterContext* ctx);
// A reset's stop and drain, then its re-initialisation asked of the link work item (at once, or once a drain that
// pended has finished). Runs at PASSIVE or DISPATCH level; the caller holds the link serialisation.
void reset_stop(AdapterContext* ctx);
// Initialises the hardware again after a reset and re-arms the timers (the adapter is resetting).
void reset_reinitialise(AdapterContext* ctx);
// Completes the deferred pauses and restarts and hands the adapter back running (paused when a pause completed).
// The caller holds the adapter lock; it is released around each NDIS completion.
void complete_pending_pause_restart(AdapterContext* ctx);
ULONG hang_check_dma(AdapterContext* ctx);

// A request that could not finish at once, completed later by the reset path or the reset-recovery timer.
constexpr ULONG DEFERRED_PAUSE = 0;
constexpr ULONG DEFERRED_RESTART = 1;
struct DeferredWorkRecord {
    LIST_ENTRY links;
    ULONG type;
    AdapterContext* ctx;
    ULONG_PTR arguments[4];
};
// Appends a record (takes the adapter lock unless lock_held): FALSE when no memory.
BOOLEAN deferred_work_queue(AdapterContext* ctx, ULONG type, ULONG_PTR a0, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3,
                            bool lock_held);
BOOLEAN pending_request_find(AdapterContext* ctx, ULONG type, bool lock_held);
// The oldest record, unlinked; null when none. The caller holds the adapter lock.
DeferredWorkRecord* deferred_list_pop(AdapterContext* ctx);
