// Receive filters and queue steering: MAC address slots and VLAN rules steering frames to the default queue or to
// a virtual machine queue.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

// NDIS_RECEIVE_FILTER_PARAMETERS (36 bytes) and its 56-byte field elements; `length` bounds every element read.
constexpr ULONG RX_FILTER_PARAMETERS_SIZE = 36;
constexpr ULONG RX_FILTER_CLEAR_SIZE = 16;
NDIS_STATUS rx_filter_set_default(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
NDIS_STATUS rx_filter_set_queue(VmQueue* queue, const UCHAR* parameters, ULONG length);

// NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS (16 bytes).
NDIS_STATUS rx_filter_clear_default(AdapterContext* ctx, const UCHAR* parameters);
NDIS_STATUS rx_filter_clear_queue(VmQueue* queue, const UCHAR* parameters);

// After a chip reset: one queue's groups back into their slots, rules and lanes (vmq_filters_reprogram: the
// default queue's, declared with the chip layer's calls).
void vmq_queue_filters_reprogram(VmQueue* queue);
