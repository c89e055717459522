// Driver entry and registration: driver-wide facts, the handler set, the PnP handlers and the resource filter.
#pragma once

#include "common/driver_globals.h"
#include "platform/bugcheck.h"
#include "platform/dma.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/ndis_driver.h"
#include "platform/processor.h"
#include "platform/resources.h"
#include "platform/routines.h"
#include "platform/spinlock.h"

// Entry point the system calls with the driver object and its registry path; the NTSTATUS it
// returns decides whether the driver loads at all.
NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
void driver_unload(DRIVER_OBJECT* driver_object);
NDIS_STATUS miniport_set_options(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE driver_context);

// Handlers that take an add-device context receive the context their device was added with, the
// one miniport_remove_device is later handed back.
NDIS_STATUS miniport_add_device(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context);
void miniport_remove_device(NDIS_HANDLE add_device_context);
NDIS_STATUS optional_handler_stub(NDIS_HANDLE add_device_context, IRP* start_irp);
NDIS_STATUS miniport_filter_resource_requirements(NDIS_HANDLE add_device_context, IRP* irp);

// Reads or writes, as `write` selects, `length` bytes of PCI configuration space at `offset`,
// sending the request through the given device object and returning its NTSTATUS.
NTSTATUS pci_config_irp(DEVICE_OBJECT* device_object, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length);
ULONG msi_supported_by_chip(AddDeviceContext* device);
void msi_descriptors_remove(IRP* irp);
void msi_affinity_assign(AddDeviceContext* device, IRP* irp);

// Six predicates over the same add-device context; each answers only yes or no for the device it
// is given.
bool pci_id_list_match_1(AddDeviceContext* device);
bool pci_id_list_match_2(AddDeviceContext* device);
bool pci_id_list_match_3(AddDeviceContext* device);
bool pci_id_list_match_4(AddDeviceContext* device);
bool pci_id_list_match_5(AddDeviceContext* device);
bool pci_id_list_match_6(AddDeviceContext* device);
