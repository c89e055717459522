// The miniport operations the chip layer runs within its own steps: receive and send work of the interrupt path and
// of a reset, statistics and moderation of the timer tick, keywords and the boot table at probe, and the queue filters
// after a chip reset. The miniport defines them; the chip layer reaches them through this header alone.
#pragma once

#include "common/adapter.h"
#include "platform/spinlock.h"

// Processes one receive return ring; in stop mode every frame goes back to the free list without an indication.
void rx_return_process(AdapterContext* ctx, ULONG ring, BOOLEAN stop_mode);

// Completes everything in flight and waiting on one send ring. The caller owns the ring's busy word, or the chip is
// stopped (halt, reset).
void tx_ring_flush_completions(AdapterContext* ctx, ULONG ring);

// The drainer of one send ring (handle: the caller holds the ring's lock and busy word).
void send_queue_process(AdapterContext* ctx, ULONG ring, KLOCK_QUEUE_HANDLE* handle);

// The media indication (NDIS_STATUS_MEDIA_CONNECT, _MEDIA_DISCONNECT or _LINK_SPEED_CHANGE): with a disconnect and
// eee_flag 0 the PHY is reset and the link set up again; then the link state goes to NDIS. Runs at or below DISPATCH;
// the caller holds no adapter lock.
void indicate_media_state(AdapterContext* ctx, NDIS_STATUS status, ULONG eee_flag);
// Link work: what the link work item runs at PASSIVE_LEVEL, one request after another. The DPC, the timers and the
// OID handlers only ask for it.
enum : ULONG {
    LINK_WORK_RESET_COMPLETE = 0x01,  // the reset's re-initialisation and completion
    LINK_WORK_REVERSE_STEP = 0x02,    // the deferred reverse auto-negotiation step
    LINK_WORK_PHY_RESET = 0x04,       // a PHY reset, then a link set-up
    LINK_WORK_SETUP = 0x08,           // a link set-up
    LINK_WORK_ATTENTION = 0x10,       // after the set-up: the link interrupt's send-ring check
    LINK_WORK_EEE = 0x20,             // the EEE timer's phase
    LINK_WORK_INDICATION = 0x40,      // the link-indication timer's media indication
    LINK_WORK_RECOVERY_TICK = 0x80,   // the reset-recovery timer's tick, with the reset's deferred completion
    LINK_WORK_APD = 0x100,            // the auto-power-down re-enable a bracket closed at DISPATCH_LEVEL owes
    LINK_WORK_POLL_FIXUP = 0x200,     // the link-poll timer's PHY fix-up on families 8, 9, Velka, Pirel and Dunmo
    LINK_WORK_TBI_POLL = 0x400,       // the link-poll timer's fibre link check ("PollTbiLink")
    LINK_WORK_RESET_STOP = 0x800,     // a reset's stop and drain that found link work running
    LINK_WORK_OID_REQUEST = 0x1000,   // the OID request that found the link serialisation held
};
// Asks the link work item for work and queues it unless it is queued already. Runs at or below DISPATCH_LEVEL;
// takes the link work lock.
void link_work_request(AdapterContext* ctx, ULONG work);

// Folds the MAC statistics registers of one counter type into the statistics block.
void mac_stats_read_type(AdapterContext* ctx, ULONG type);

// Applies a moderation second to the virtual machine queues' coalescing.
void vmq_moderation_apply(AdapterContext* ctx, ULONG elapsed_ms);

// Reads the adapter's keywords into the context. 0 on success.
ULONG read_registry_parameters(AdapterContext* ctx);

// True when the table lists mac (the chip probe asks for the permanent address).
bool boot_table_has_mac(PVOID table, const UCHAR* mac);

// After a chip reset: the default queue's filter groups.
void vmq_filters_reprogram(AdapterContext* ctx);

// After a chip reset: every allocated queue back as it was.
void vmq_queues_reprogram(AdapterContext* ctx);

// Lets the send rings run again after the device came back to D0.
void tx_rings_unpause(AdapterContext* ctx);
