// Buffer memory of the virtual machine queues: records on the queue's own list, shared memory for its rings and
// receive buffers, and the lists over them.
#pragma once

#include "common/adapter.h"

// A record from the queue's free-record list, put at the head of its resource list; null when none can be had.
ResourceRecord* record_pool_alloc(VmQueue* queue);

// 0, or TRACKED_NO_RECORD (0xC0000001) when nothing could be had.
ULONG queue_alloc_memory(VmQueue* queue, ULONG length, PVOID* out);
ULONG queue_alloc_shared_memory(VmQueue* queue, ULONG length, PVOID* out_virtual, NDIS_PHYSICAL_ADDRESS* out_physical,
                                BOOLEAN cached);
// One chunk of receive memory from the optional routine (usage: NDIS_SHARED_MEMORY_USAGE): 0, 0xC0000001 or the
// routine's status.
ULONG queue_alloc_rx_buffer(VmQueue* queue, ULONG length, ULONG usage, PVOID* out_virtual, ULONG64* out_bus);
// The queue's list pool, its buffers carved from chunks, and a list over each buffer.
ULONG queue_alloc_rx_buffers(VmQueue* queue);
// The split form of alloc_rx_nbl: a header list over the lookahead area chained before the data part. 0 or 1.
ULONG alloc_rx_nbl_queue(AdapterContext* ctx, RxBuffer* buffer, NDIS_HANDLE pool);
