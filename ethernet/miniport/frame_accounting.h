// What the send and receive paths share: a chain of NET_BUFFER_LISTs built in order, and the byte counters by
// destination class.
#pragma once

#include "common/adapter.h"

struct NblChain {
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    ULONG count = 0;
    void add(NET_BUFFER_LIST* nbl) {
        NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
        if (tail != nullptr) {
            NET_BUFFER_LIST_NEXT_NBL(tail) = nbl;
        } else {
            head = nbl;
        }
        tail = nbl;
        ++count;
    }
};

// Byte counters (byte_counters): 0-2 unicast, multicast, broadcast received; 3-5 the same sent.
constexpr ULONG BYTES_RECEIVED = 0;
constexpr ULONG BYTES_SENT = 3;

// 0 unicast (group bit clear), 2 broadcast (all six bytes 0xFF), else 1 multicast.
inline ULONG destination_class(const UCHAR* destination) {
    if ((destination[0] & 1) == 0) return 0;
    for (ULONG i = 0; i < 6; ++i) {
        if (destination[i] != 0xFF) return 1;
    }
    return 2;
}

// Adds to a 64-bit counter kept as high and low words.
inline void byte_counter_add(AdapterContext* ctx, ULONG counter, ULONG bytes) {
    // The DPCs of several rings add at once: the low word interlocked, its carry into the high word too.
    const ULONG before = static_cast<ULONG>(
        InterlockedExchangeAdd(interlocked_view(ctx->byte_counters[counter][1]), static_cast<LONG>(bytes)));
    if (before + bytes < before) InterlockedIncrement(interlocked_view(ctx->byte_counters[counter][0]));
}
