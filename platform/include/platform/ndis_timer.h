// NDIS timer objects on the machine's virtual clock; their functions run at DISPATCH_LEVEL from the scheduler.
#pragma once

#include "platform/types.h"

extern "C" {

using NDIS_TIMER_FUNCTION = void (*)(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                     PVOID SystemSpecific3);

constexpr UCHAR NDIS_TIMER_CHARACTERISTICS_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 = 16;

struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // 0x97 / 1 / 16
    ULONG AllocationTag;
    NDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
};

// Fault plan call "NdisAllocateTimerObject"; the allocation tag is subject to the allocation rules too.
NDIS_STATUS NTAPI NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, NDIS_TIMER_CHARACTERISTICS* TimerCharacteristics,
                                          NDIS_HANDLE* pTimerObject);
// DueTime negative: relative, in 100-ns units; positive: absolute system time. Re-arming replaces the due time.
// FunctionContext null keeps the characteristics' context. Returns TRUE when the timer was already queued.
BOOLEAN NTAPI NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                                 PVOID FunctionContext);
// TRUE when a queued expiry was removed.
BOOLEAN NTAPI NdisCancelTimerObject(NDIS_HANDLE TimerObject);
// Cancels a queued expiry. Freeing a timer while its function runs is refused.
void NTAPI NdisFreeTimerObject(NDIS_HANDLE TimerObject);

}  // extern "C"
