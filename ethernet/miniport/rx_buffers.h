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
};

constexpr ULONG RX_SPLIT_HEADER_SIZE = 128;
