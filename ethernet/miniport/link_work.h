// The link work item and the link serialisation: link set-up, PHY resets, a reset's re-initialisation, reverse
// auto-negotiation steps, the EEE phases and media indications run one at a time at PASSIVE_LEVEL.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

// Allocates the work item (initialise): NDIS_STATUS_RESOURCES when there is none.
NDIS_STATUS link_work_start(AdapterContext* ctx);
// Drops what is asked for and refuses further requests (a failed initialise, before it lets the serialisation go).
// Takes the link work lock.
void link_work_refuse(AdapterContext* ctx);
// Surprise removal: sets the removal mark under the link work lock, so a batch taken after it leaves the chip alone.
void link_work_mark_removed(AdapterContext* ctx);
// The removal mark, read under the link work lock. Takes the link work lock.
bool device_removed(AdapterContext* ctx);
// Runs what was asked for meanwhile in the caller, which holds the serialisation. Runs at PASSIVE_LEVEL.
void link_work_run_asked(AdapterContext* ctx);
// Halt and a failed initialise: drops what is still asked for, waits until the item no longer runs and frees it.
// Runs at PASSIVE_LEVEL.
void link_work_close(AdapterContext* ctx);
// Pause and surprise removal: waits until nothing is asked for and the item does not run. Runs at PASSIVE_LEVEL.
void link_work_flush(AdapterContext* ctx);
// Takes the link serialisation for a routine that does link work itself: below DISPATCH_LEVEL it waits for the
// holder; at DISPATCH_LEVEL it only takes a free one (false otherwise). Takes the link work lock.
bool link_serialise_begin(AdapterContext* ctx);
// Takes the link serialisation only when it is free, at any level; never waits. Takes the link work lock.
bool link_serialise_try(AdapterContext* ctx);
// Hands an ordinary OID request that found the serialisation held to the work item, which runs and completes it once
// the holder lets go. False (nothing kept) when the item is closed or holds a request already. Runs at or below
// DISPATCH_LEVEL; takes the link work lock.
bool link_work_defer_request(AdapterContext* ctx, NDIS_OID_REQUEST* request);
// Lets the serialisation go and queues the work item for what was asked for meanwhile. Takes the link work lock.
void link_serialise_end(AdapterContext* ctx);
