// Driver entry and registration: driver-wide facts, the handler set, the PnP handlers and the resource filter.
#pragma once

#include "platform/bugcheck.h"
#include "platform/dma.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/ndis_driver.h"
#include "platform/processor.h"
#include "platform/resources.h"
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

// The driver-wide record: zero at load, written by driver entry (and the Parts noted).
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

// Version predicates.
bool ndis_is_6x_later_than_60();
bool ndis_is_620_or_later();
bool ndis_is_630_or_later();
bool os_build_after_5218();

NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
void driver_unload(DRIVER_OBJECT* driver_object);
NDIS_STATUS miniport_set_options(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE driver_context);

NDIS_STATUS miniport_add_device(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context);
void miniport_remove_device(NDIS_HANDLE add_device_context);
NDIS_STATUS optional_handler_stub(NDIS_HANDLE add_device_context, IRP* start_irp);
NDIS_STATUS miniport_filter_resource_requirements(NDIS_HANDLE add_device_context, IRP* irp);

NTSTATUS pci_config_irp(DEVICE_OBJECT* device_object, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length);
ULONG msi_supported_by_chip(AddDeviceContext* device);
void msi_descriptors_remove(IRP* irp);
void msi_affinity_assign(AddDeviceContext* device, IRP* irp);

bool pci_id_list_match_1(AddDeviceContext* device);
bool pci_id_list_match_2(AddDeviceContext* device);
bool pci_id_list_match_3(AddDeviceContext* device);
bool pci_id_list_match_4(AddDeviceContext* device);
bool pci_id_list_match_5(AddDeviceContext* device);
bool pci_id_list_match_6(AddDeviceContext* device);
