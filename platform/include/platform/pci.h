// PCI configuration space through the NDIS bus-data calls, and the layout constants of the configuration header.
#pragma once

#include "platform/io.h"
#include "platform/types.h"

extern "C" {

// PCI_WHICHSPACE_CONFIG comes with the configuration IRPs (platform/io.h).
constexpr ULONG PCI_WHICHSPACE_ROM = 0x52696350;

// Offsets and bits of the standard configuration header.
constexpr ULONG PCI_VENDOR_ID_OFFSET = 0x00;
constexpr ULONG PCI_COMMAND_OFFSET = 0x04;
constexpr ULONG PCI_STATUS_OFFSET = 0x06;
constexpr ULONG PCI_REVISION_ID_OFFSET = 0x08;
constexpr ULONG PCI_CACHE_LINE_OFFSET = 0x0C;
constexpr ULONG PCI_BAR0_OFFSET = 0x10;
constexpr ULONG PCI_SUBSYSTEM_VENDOR_OFFSET = 0x2C;
constexpr ULONG PCI_CAPABILITIES_POINTER_OFFSET = 0x34;
constexpr ULONG PCI_INTERRUPT_LINE_OFFSET = 0x3C;
constexpr USHORT PCI_ENABLE_MEMORY_SPACE = 0x0002;
constexpr USHORT PCI_ENABLE_BUS_MASTER = 0x0004;
constexpr USHORT PCI_DISABLE_LEVEL_INTERRUPT = 0x0400;
constexpr USHORT PCI_STATUS_CAPABILITIES_LIST = 0x0010;

// Capability identifiers.
constexpr UCHAR PCI_CAPABILITY_ID_POWER_MANAGEMENT = 0x01;
constexpr UCHAR PCI_CAPABILITY_ID_VPD = 0x03;
constexpr UCHAR PCI_CAPABILITY_ID_MSI = 0x05;
constexpr UCHAR PCI_CAPABILITY_ID_PCIX = 0x07;
constexpr UCHAR PCI_CAPABILITY_ID_PCI_EXPRESS = 0x10;
constexpr UCHAR PCI_CAPABILITY_ID_MSIX = 0x11;

// Reads or writes configuration space of the adapter's function; returns the number of bytes moved
// (0 when the offset lies outside the space; short when the range runs past its end).
ULONG NTAPI NdisMGetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                            ULONG length);
ULONG NTAPI NdisMSetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                            ULONG length);

// Device properties the PnP manager answers for a physical device object (the PCI ones only here).
enum DEVICE_REGISTRY_PROPERTY : int {
    DevicePropertyBusNumber = 14,
    DevicePropertyAddress = 16,  // PCI: device number in the high word, function number in the low word
};

// PASSIVE level. A ULONG property into the buffer: STATUS_BUFFER_TOO_SMALL (with the length needed) when it does not
// fit, STATUS_INVALID_PARAMETER_2 for a property not answered, STATUS_INVALID_DEVICE_REQUEST for a device object
// that is no PCI function's.
NTSTATUS NTAPI IoGetDeviceProperty(DEVICE_OBJECT* DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, ULONG* ResultLength);

}  // extern "C"
