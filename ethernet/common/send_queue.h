// Per-ring send queues: the lock, pending lists, packet records, NET_BUFFER_LIST pool and coalescing window.
#pragma once

#include "platform/dma.h"
#include "platform/list_entry.h"
#include "platform/ndis_nbl.h"
#include "platform/spinlock.h"

constexpr ULONG MAX_SEND_RINGS = 16;

// TxPacketRecord packet flags and offload flags.
constexpr USHORT TX_PACKET_VLAN = 0x1;
constexpr USHORT TX_PACKET_IPSEC = 0x200;
constexpr ULONG TX_OFFLOAD_IP_CHECKSUM = 0x1;
constexpr ULONG TX_OFFLOAD_TCP_IPV4 = 0x4;
constexpr ULONG TX_OFFLOAD_UDP_IPV4 = 0x10;
constexpr ULONG TX_OFFLOAD_LSO = 0x40;
constexpr ULONG TX_OFFLOAD_TCP_IPV6 = 0x10000;
constexpr ULONG TX_OFFLOAD_UDP_IPV6 = 0x40000;
constexpr USHORT TX_MSS_LLC_SNAP = 0x8000;

// What the send pass learns of a NET_BUFFER_LIST (VLAN tag, offloads, large send, IPsec SA): filled once per list
// and copied whole into the record of each of its NET_BUFFERs.
struct TxPacketInfo {
    ULONG offload_flags;
    ULONG lso_completion;       // stored in TcpLargeSendNetBufferListInfo at completion
    USHORT packet_flags;
    USHORT vlan_tag;
    USHORT mss_word;            // bits 0-14 the MSS, bit 15 an LLC/SNAP frame
    USHORT header_length;       // IP plus TCP header bytes
    USHORT l2_length;
    UCHAR sa_index;
    UCHAR fragment;             // a fragment list made by software segmentation
    ULONG fragment_header_length;
};

// One NET_BUFFER on its way to the chip (or a free slot for one). Cut from the packet records, each followed by
// its scatter-gather list buffer.
struct TxPacketRecord {
    LIST_ENTRY link;            // free list, waiting list or in-flight list
    PVOID adapter;              // the AdapterContext the record belongs to
    NET_BUFFER_LIST* nbl;
    NET_BUFFER* nb;
    SCATTER_GATHER_LIST* sg_list;
    PVOID coalesce_buffer;      // this record's own buffer when "TxBufferSize" is set
    MDL* coalesce_mdl;          // an MDL over it
    UCHAR* slice;               // its slice of the ring's coalescing window, null when none
    ULONG ring;
    ULONG flags;
    ULONG frame_length;
    ULONG descriptor_count;
    TxPacketInfo info;
};

constexpr ULONG TX_RECORD_HEADER_SIZE = 128;  // the record; its scatter-gather list buffer follows
static_assert(sizeof(TxPacketRecord) <= TX_RECORD_HEADER_SIZE);

// The ring's window of its coalescing pool (shared memory), aligned to "CoalescedLsoBufferAlignment": slices are
// allocated at alloc_index and released at release_index in the same order, so the window works as a ring.
struct CoalescingWindow {
    PVOID virtual_start;
    NDIS_PHYSICAL_ADDRESS physical_start;
    ULONG alignment;
    ULONG usable_length;
    ULONG alloc_index;
    ULONG release_index;
};

// Diagnostic counters of one send queue.
struct TxQueueCounters {
    ULONG sg_failures;
    ULONG descriptor_shortages;
    ULONG record_shortages;
    ULONG no_record_at_entry;
    ULONG ring_full;
    ULONG over_budget;
    ULONG ring_full_free_max;
    ULONG ring_full_free_min;
    ULONG largest_pass;
    ULONG largest_call;
    ULONG last_call;
    ULONG coalesced;
    ULONG coalesce_refused;
    ULONG largest_completion;
    ULONG consumer_ahead;
    ULONG partly_consumed;
    ULONG sg_callbacks;  // scatter-gather callbacks run
};

constexpr ULONG TX_QUEUE_PAUSED = 0x1;

struct TxSendQueue {
    KSPIN_LOCK lock;                    // per-ring queued spin lock when "MpTuning" is set
    ULONG flags;                        // TX_QUEUE_PAUSED
    NET_BUFFER_LIST* pending_head;      // NET_BUFFER_LISTs waiting for the drainer, linked through Next; stored
                                        // whole (shared_store): the drainer looks at it without the lock
    NET_BUFFER_LIST* pending_tail;
    LIST_ENTRY waiting_records;         // records mapped, waiting for descriptors, oldest first
    ULONG waiting_count;
    LIST_ENTRY in_flight;               // records the chip owns, oldest first
    LIST_ENTRY free_records;
    ULONG free_count;
    volatile LONG in_flight_count;
    NDIS_HANDLE nbl_pool;               // fragment lists come from here
    CoalescingWindow coalesce;
    TxQueueCounters counters;
};

// The fragment list of one frame: up to 64 pieces after splitting.
constexpr ULONG TX_MAX_FRAGMENTS = 64;
struct TxFragment {
    ULONG length;
    ULONG address_low;
    ULONG address_high;
};
struct TxFragmentList {
    ULONG count;
    ULONG total;
    TxFragment entries[TX_MAX_FRAGMENTS];
};
