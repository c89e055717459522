// The DMA loopback self-test: frames sent through send ring 0 in internal MAC loopback must come back intact.
#pragma once

#include "common/adapter.h"

// Frame builder and comparator of one loopback frame.
using LoopbackFrameBuilder = ULONG (*)(AdapterContext* ctx, UCHAR* buffer, ULONG length);
using LoopbackFrameComparator = bool (*)(AdapterContext* ctx, const UCHAR* sent, const UCHAR* received, ULONG length);

// All run at PASSIVE level during initialise, before interrupts are enabled; loopback_rx_poll raises to DISPATCH.
NDIS_STATUS loopback_test(AdapterContext* ctx);
ULONG loopback_frame_test(AdapterContext* ctx, UCHAR* buffer, ULONG physical_low, ULONG physical_high, ULONG length,
                          LoopbackFrameBuilder build, LoopbackFrameComparator compare);
ULONG loopback_frame_build(AdapterContext* ctx, UCHAR* buffer, ULONG length);
bool loopback_frame_compare(AdapterContext* ctx, const UCHAR* sent, const UCHAR* received, ULONG length);
ULONG loopback_mode_set(AdapterContext* ctx);
void loopback_rx_poll(AdapterContext* ctx);
void coalesce_now_kick(AdapterContext* ctx);

constexpr ULONG LOOPBACK_BUFFER_SIZE = 4096;
constexpr ULONG LOOPBACK_FRAME_PASS = 0;
constexpr ULONG LOOPBACK_FRAME_FAIL = 1;
