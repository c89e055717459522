// Per-ring send queues: the lock, NET_BUFFER_LIST pool, coalescing-pool window and packet records of each ring.
#pragma once

#include "platform/dma.h"
#include "platform/list_entry.h"
#include "platform/ndis_nbl.h"
#include "platform/spinlock.h"

constexpr ULONG MAX_SEND_RINGS = 16;

// One packet on its way to the chip (or a free slot for one).
struct TxPacketRecord {
    LIST_ENTRY link;
    NET_BUFFER_LIST* nbl;
    NET_BUFFER* nb;
    UCHAR last_of_nbl;  // the record of the list's last NET_BUFFER: only it completes the list
    SCATTER_GATHER_LIST* sg_list;
    PVOID coalesce_buffer;  // this record's slice of the coalescing pool
    MDL* coalesce_mdl;      // an MDL over it when "TxBufferSize" is set
    ULONG ring;             // the send ring the record belongs to
    ULONG flags;
};

// The ring's window of its coalescing pool (shared memory), aligned to "CoalescedLsoBufferAlignment".
struct CoalescingWindow {
    PVOID virtual_start;
    NDIS_PHYSICAL_ADDRESS physical_start;
    ULONG alignment;
    ULONG usable_length;
    ULONG use_count[2];
};

struct TxSendQueue {
    KSPIN_LOCK lock;             // per-ring queued spin lock when "MpTuning" is set
    LIST_ENTRY pending;          // NET_BUFFER_LISTs waiting for the drainer
    LIST_ENTRY waiting_records;  // records mapped, waiting for descriptors
    LIST_ENTRY in_flight;        // records the chip owns
    LIST_ENTRY free_records;
    volatile LONG in_flight_count;
    NDIS_HANDLE nbl_pool;        // fragment lists come from here
    CoalescingWindow coalesce;
};
