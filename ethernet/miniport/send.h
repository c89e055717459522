// The send path: the NDIS send and cancel handlers, the per-ring drainer, the scatter-gather callback, the send
// descriptors and the completion walk. Everything below the handlers runs at DISPATCH_LEVEL.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

void miniport_send_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                    ULONG send_flags);
void miniport_cancel_send(NDIS_HANDLE context, PVOID cancel_id);
void process_sg_list_callback(DEVICE_OBJECT* device_object, PVOID reserved, SCATTER_GATHER_LIST* sg_list,
                              PVOID context);

// The most NET_BUFFERs one drainer call maps.
ULONG send_budget();
// send_queue_process and tx_ring_flush_completions are declared with the chip layer's calls. With a handle the
// drainer's caller owns the ring's busy word and holds its queue lock.

// The completion walk of one ring up to the chip's consumer index. The caller owns the ring's busy word.
void tx_ring_reclaim(AdapterContext* ctx, ULONG ring);
// True while the chip has not consumed every descriptor of the record.
bool tx_packet_pending(AdapterContext* ctx, ULONG ring, const TxPacketRecord* record);
// Completes the ring's pending lists with status: those with the cancel id that have nothing mapped, or all (null).
// lock_held: the caller holds the ring's queue lock (else it is taken here).
void tx_ring_cancel(AdapterContext* ctx, ULONG ring, PVOID cancel_id, bool lock_held, NDIS_STATUS status);
void tx_rings_unpause(AdapterContext* ctx);
// Pauses one ring: 0, or NDIS_STATUS_PENDING while a drainer runs or (without flush) sends are in flight.
NDIS_STATUS tx_ring_stop(AdapterContext* ctx, ULONG ring, bool flush, NDIS_STATUS status);
// tx_ring_stop on every ring, flushing for NDIS_STATUS_REQUEST_ABORTED: 0 or NDIS_STATUS_PENDING.
NDIS_STATUS tx_rings_stop_all(AdapterContext* ctx, NDIS_STATUS status);
ULONG tx_no_record_flags_clear(AdapterContext* ctx);
