// Receive buffers: one record per buffer the chip can fill, kept on the adapter's free list.
#pragma once

#include "platform/ndis_nbl.h"

struct RxBuffer {
    RxBuffer* next;
    ULONG size;
    PVOID virtual_address;
    ULONG physical_low;
    ULONG physical_high;
    MDL* mdl;
    NET_BUFFER_LIST* nbl;
    // With header/data split (queues only): the header area and the data part.
    PVOID header_virtual_address;
    ULONG header_physical_low;
    ULONG header_physical_high;
    ULONG header_size;
    ULONG data_size;
    // Ring bookkeeping of the chip layer: the kind of buffer (1 standard, 3 jumbo), the descriptor and slot of its
    // last posting, the RSS hash the chip reported, and a mark used while the free list is rebuilt.
    ULONG type;
    UCHAR* posted_descriptor;
    ULONG posted_index;
    ULONG rss_hash;
    UCHAR marked;
};

// Receive records are cut from the packet-record pool in slots of this size.
constexpr ULONG RX_RECORD_SIZE = 128;
static_assert(sizeof(RxBuffer) <= RX_RECORD_SIZE);
constexpr ULONG RX_RECORD_STANDARD = 1;
constexpr ULONG RX_RECORD_JUMBO = 3;

constexpr ULONG RX_SPLIT_HEADER_SIZE = 128;
