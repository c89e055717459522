// Driver and device objects; the I/O request machinery (IRPs, stack locations) is added beside them.
#pragma once

#include "platform/types.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;

using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver_object);

struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    DEVICE_OBJECT* DeviceObject;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PVOID HostContext;  // the stand-in's own bookkeeping for this image
};

struct DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* NextDevice;
    DEVICE_OBJECT* AttachedDevice;
    PVOID DeviceExtension;
    ULONG Flags;
    CHAR StackSize;
    PVOID HostContext;  // the stand-in's bus model behind this object (USB or PCI)
};

// The image entry point every driver exports.
using PDRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
