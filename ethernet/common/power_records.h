// Records the power code keeps in the adapter: wake patterns, protocol offloads and the management proxy settings.
#pragma once

#include "platform/types.h"

// One stored wake pattern. Bit b of mask byte m selects pattern byte 8m + b; the image holds the selected bytes
// and 0 elsewhere. A mask length of 0 marks a free entry.
struct WakePatternEntry {
    ULONG pattern_id;
    ULONG mask_length;   // 1-16 mask bytes
    ULONG pattern_size;  // bytes compared; the last one is byte pattern_size - 1
    UCHAR mask[16];
    UCHAR image[128];
};
constexpr ULONG WAKE_PATTERN_COUNT = 9;
constexpr ULONG WAKE_PATTERN_MASK_MAX = 16;
constexpr ULONG WAKE_PATTERN_IMAGE_SIZE = 128;
// The management firmware's pattern event: a 44-byte event record, the 128-byte bitmap and eight images.
constexpr ULONG WAKE_PATTERN_EVENT_DATA = 128 + 8 * WAKE_PATTERN_IMAGE_SIZE;
constexpr ULONG WAKE_PATTERN_EVENT_SIZE = 44 + WAKE_PATTERN_EVENT_DATA;

// ARP and IPv6 neighbour-solicitation offloads the management firmware answers while the host sleeps.
struct ArpOffloadEntry {
    ULONG offload_id;  // 0: free
    UCHAR host_ipv4[4];
};
struct NsOffloadEntry {
    ULONG offload_id;  // 0: free
    UCHAR solicited_node[16];
    UCHAR targets[2][16];
};
constexpr ULONG PM_OFFLOAD_ENTRIES = 2;
