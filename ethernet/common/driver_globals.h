// The driver-wide record and the per-device record both layers read: versions, optional NDIS routines, chip locks.
#pragma once

#include "platform/bugcheck.h"
#include "platform/dma.h"
#include "platform/interrupt.h"
#include "platform/ndis_driver.h"
#include "platform/processor.h"
#include "platform/routines.h"
#include "platform/spinlock.h"

struct AdapterContext;

// One per device, from add-device to remove-device; it outlives each initialise/halt pair of its adapter.
struct AddDeviceContext {
    NDIS_HANDLE adapter_handle;
    DEVICE_OBJECT* lower_device;  // every configuration IRP of the PnP handlers goes here
    AdapterContext* adapter;      // written by the initialise handler
    USHORT group_count;
    ULONG group0_processors;
    ULONG saved_offload_word;     // survives a halt and a new initialise of the same device
    UCHAR saved_offload_set;      // OID_OFFLOAD_ENCAPSULATION wrote saved_offload_word
};

// The optional NDIS routines, looked up by name at load; each stays null when the running NDIS lacks it.
using NdisAllocateSharedMemoryRoutine = decltype(&NdisAllocateSharedMemory);
using NdisFreeSharedMemoryRoutine = decltype(&NdisFreeSharedMemory);
using NdisMConfigMSIXTableEntryRoutine = decltype(&NdisMConfigMSIXTableEntry);
using NdisMQueueDpcExRoutine = decltype(&NdisMQueueDpcEx);
using NdisCurrentProcessorIndexRoutine = decltype(&NdisCurrentProcessorIndex);
using NdisGetRssProcessorInformationRoutine = decltype(&NdisGetRssProcessorInformation);
using NdisCurrentGroupAndProcessorRoutine = decltype(&NdisCurrentGroupAndProcessor);
using NdisActiveGroupCountRoutine = decltype(&NdisActiveGroupCount);
using NdisGroupActiveProcessorCountRoutine = decltype(&NdisGroupActiveProcessorCount);

// The driver-wide record: zero at load, written by driver entry, and later only where a field says so.
struct DriverGlobals {
    USHORT ndis_major;
    USHORT ndis_minor;
    RTL_OSVERSIONINFOW os_version;
    NDIS_SYSTEM_PROCESSOR_INFO processor_info;

    NdisAllocateSharedMemoryRoutine fn_NdisAllocateSharedMemory;
    NdisFreeSharedMemoryRoutine fn_NdisFreeSharedMemory;
    NdisMConfigMSIXTableEntryRoutine fn_NdisMConfigMSIXTableEntry;
    NdisMQueueDpcExRoutine fn_NdisMQueueDpcEx;
    NdisCurrentProcessorIndexRoutine fn_NdisCurrentProcessorIndex;
    NdisGetRssProcessorInformationRoutine fn_NdisGetRssProcessorInformation;
    NdisCurrentGroupAndProcessorRoutine fn_NdisCurrentGroupAndProcessor;
    NdisActiveGroupCountRoutine fn_NdisActiveGroupCount;
    NdisGroupActiveProcessorCountRoutine fn_NdisGroupActiveProcessorCount;

    NDIS_HANDLE driver_handle;  // its address is the driver context handed to NDIS
    NDIS_SPIN_LOCK multi_function_chip_lock;
    NDIS_SPIN_LOCK legacy_chip_lock;
    ULONG legacy_chip_held;  // a function of a paired legacy chip holds the chip (under legacy_chip_lock)

    // Crash-dump data and the boot firmware table.
    LIST_ENTRY adapter_list;
    NDIS_SPIN_LOCK adapter_list_lock;
    KBUGCHECK_REASON_CALLBACK_RECORD bugcheck_record;
    UCHAR bugcheck_registered;
    PVOID dump_allocation;
    UCHAR* dump_buffer;
    ULONG dump_size;
    PVOID boot_table;
};

extern DriverGlobals driver_globals;

// Version predicates (the interrupt and data paths ask them per call).
inline bool ndis_is_6x_later_than_60() { return driver_globals.ndis_minor > 0; }
inline bool ndis_is_620_or_later() { return driver_globals.ndis_minor >= 20; }
inline bool ndis_is_630_or_later() { return driver_globals.ndis_minor >= 30; }
bool os_build_after_5218();

