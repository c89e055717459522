// NDIS I/O work items: routines run later at PASSIVE_LEVEL from the machine's scheduler.
#pragma once

#include "platform/types.h"

using NDIS_IO_WORKITEM_FUNCTION = void (*)(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);

// Null on failure (fault plan call "NdisAllocateIoWorkItem").
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle);
// Queueing an item that is already queued is refused.
void NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_FUNCTION Routine, PVOID WorkItemContext);
// Freeing an item that is queued and has not run yet is refused.
void NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle);
