// NDIS I/O work items: routines run later at PASSIVE_LEVEL from the machine's scheduler.
#pragma once

#include "platform/types.h"

extern "C" {

using NDIS_IO_WORKITEM_FUNCTION = void (*)(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);

// Null on failure (fault plan call "NdisAllocateIoWorkItem").
NDIS_HANDLE NTAPI NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle);
// Queueing an item that is already queued is refused.
void NTAPI NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_FUNCTION Routine,
                               PVOID WorkItemContext);
// Freeing an item that is queued and has not run yet is refused.
void NTAPI NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle);

}  // extern "C"
