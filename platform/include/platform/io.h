// Driver and device objects and the I/O request machinery: IRPs, stack locations, completion and cancel.
#pragma once

#include "platform/event.h"
#include "platform/irql.h"
#include "platform/list_entry.h"
#include "platform/types.h"

extern "C" {

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;

using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver_object);
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device_object, IRP* irp);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device_object, IRP* irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device_object, IRP* irp, PVOID context);

// Major functions.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and Play minor functions.
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// PCI_WHICHSPACE_CONFIG for Parameters.ReadWriteConfig.WhichSpace.
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;

// Stack-location control bits: when a completion routine is invoked, and whether the IRP was pended.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

constexpr CHAR IO_NO_INCREMENT = 0;

// Device I/O control codes.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};

// One driver layer's view of a request. The DeviceIoControl words sit on pointer boundaries so that
// Others.Argument1..4 overlay them as they do on the 64-bit platform.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            alignas(8) ULONG Length;
        } ReadWriteConfig;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

// The request packet. Its stack locations follow it in the same block (IoSizeOfIrp).
struct IRP {
    SHORT Type;
    USHORT Size;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    IO_STATUS_BLOCK* UserIosb;
    KEVENT* UserEvent;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            LIST_ENTRY ListEntry;
            IO_STACK_LOCATION* CurrentStackLocation;
        } Overlay;
    } Tail;
};

constexpr SHORT IO_TYPE_IRP = 6;
constexpr SHORT IO_TYPE_DEVICE = 3;
constexpr SHORT IO_TYPE_DRIVER = 4;

struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    DEVICE_OBJECT* DeviceObject;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PVOID HostContext;  // the stand-in's own bookkeeping for this image
    // Where IofCallDriver sends a request for each major function (null: not handled).
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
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

constexpr USHORT IoSizeOfIrp(CHAR stack_size) {
    return static_cast<USHORT>(sizeof(IRP) + static_cast<unsigned>(stack_size) * sizeof(IO_STACK_LOCATION));
}

// Allocation and reuse. Every IRP is tracked: freeing twice, completing twice, sending while it is still
// below, or leaving one outstanding is reported. IoAllocateIrp fails under the fault plan ("IoAllocateIrp").
IRP* NTAPI IoAllocateIrp(CHAR stack_size, BOOLEAN charge_quota);
void NTAPI IoFreeIrp(IRP* irp);
void NTAPI IoReuseIrp(IRP* irp, NTSTATUS status);
void NTAPI IoInitializeIrp(IRP* irp, USHORT packet_size, CHAR stack_size);

// Stack locations. The next location is the one the lower driver will see as its current one.
IO_STACK_LOCATION* NTAPI IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* NTAPI IoGetNextIrpStackLocation(IRP* irp);
void NTAPI IoSetNextIrpStackLocation(IRP* irp);
void NTAPI IoSkipCurrentIrpStackLocation(IRP* irp);
void NTAPI IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void NTAPI IoMarkIrpPending(IRP* irp);

// Completion routine in the next stack location, run when the lower driver completes the request.
// A routine that returns STATUS_MORE_PROCESSING_REQUIRED takes the IRP back; nothing touches it afterwards.
void NTAPI IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invoke_on_success,
                                  BOOLEAN invoke_on_error, BOOLEAN invoke_on_cancel);
NTSTATUS NTAPI IoSetCompletionRoutineEx(DEVICE_OBJECT* device_object, IRP* irp, PIO_COMPLETION_ROUTINE routine,
                                        PVOID context, BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                                        BOOLEAN invoke_on_cancel);

// Sending and completing.
NTSTATUS NTAPI IofCallDriver(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS NTAPI IoCallDriver(DEVICE_OBJECT* device_object, IRP* irp);
void NTAPI IofCompleteRequest(IRP* irp, CHAR priority_boost);
void NTAPI IoCompleteRequest(IRP* irp, CHAR priority_boost);

// Cancel: sets Irp->Cancel and runs the cancel routine the lower driver set, if any. TRUE when one ran.
BOOLEAN NTAPI IoCancelIrp(IRP* irp);
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL cancel_routine);
void NTAPI IoAcquireCancelSpinLock(KIRQL* irql);
void NTAPI IoReleaseCancelSpinLock(KIRQL irql);

// Synchronous requests built by the I/O manager: it frees the IRP on completion after filling the status
// block and setting the event. PASSIVE level only; fail under the fault plan by their own names.
IRP* NTAPI IoBuildDeviceIoControlRequest(ULONG io_control_code, DEVICE_OBJECT* device_object, PVOID input_buffer,
                                         ULONG input_buffer_length, PVOID output_buffer, ULONG output_buffer_length,
                                         BOOLEAN internal_device_io_control, KEVENT* event,
                                         IO_STATUS_BLOCK* io_status_block);
IRP* NTAPI IoBuildSynchronousFsdRequest(ULONG major_function, DEVICE_OBJECT* device_object, PVOID buffer, ULONG length,
                                        LARGE_INTEGER* starting_offset, KEVENT* event,
                                        IO_STATUS_BLOCK* io_status_block);

}  // extern "C"
