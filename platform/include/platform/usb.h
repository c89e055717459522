// The USB driver stack as a client driver sees it: descriptors, URBs, USBD status codes, ioctls and helpers.
#pragma once

#include "platform/io.h"
#include "platform/types.h"

extern "C" {

// ---- Descriptors: exact byte layouts as the device sends them ----

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
// Descriptor type codes go in bDescriptorType, the second byte of every descriptor, and are what
// USBD_ParseDescriptors and the get-descriptor URB take as DescriptorType.
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// Bit 7 of bEndpointAddress gives the direction, and the low two bits of bmAttributes give the
// transfer type. For example, address 0x81 is IN, and attributes 0x02 masked with 0x03 is bulk.
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) == 0; }

// Separate bits of the configuration descriptor's bmAttributes that are tested one at a time; a
// configuration with all three set carries 0x80 | 0x40 | 0x20 = 0xE0.
constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;
constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

#pragma pack(push, 1)
// Packed to one byte so each field sits at the offset it has in the bytes the device sends; the
// static_asserts below pin sizes and key offsets, so reordering or widening a field fails the
// build.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

// wTotalLength counts this 9-byte header plus every descriptor that follows it in the
// configuration, and it is the bound the parse helpers walk within. Without packing this struct
// would pad to 10 bytes.
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};

// bNumEndpoints counts the endpoint descriptors that follow this interface descriptor for this
// alternate setting.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};

// Natural alignment would also place wMaxPacketSize at offset 4, but it would pad the struct to 8
// bytes instead of the 7 the device sends, so the packing is still needed.
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};

// Only the two bytes every descriptor starts with: a walk reads bLength to step to the next
// descriptor and bDescriptorType to test it.
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
#pragma pack(pop)

constexpr std::size_t USB_DEVICE_DESCRIPTOR_LENGTH = 18;
constexpr std::size_t USB_CONFIGURATION_DESCRIPTOR_LENGTH = 9;
constexpr std::size_t USB_INTERFACE_DESCRIPTOR_LENGTH = 9;
constexpr std::size_t USB_ENDPOINT_DESCRIPTOR_LENGTH = 7;

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == USB_DEVICE_DESCRIPTOR_LENGTH);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdUSB) == 2);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0) == 7);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice) == 12);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == USB_CONFIGURATION_DESCRIPTOR_LENGTH);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, MaxPower) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == USB_INTERFACE_DESCRIPTOR_LENGTH);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, iInterface) == 8);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == USB_ENDPOINT_DESCRIPTOR_LENGTH);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bEndpointAddress) == 2);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval) == 6);

// ---- USBD status codes (URB header Status): negative is failure ----

using USBD_STATUS = LONG;
// Codes are read as signed 32-bit values. Anything with the top bit set, such as 0xC0000004 or
// 0x80000300, is negative and so an error, while 0x40000000 is not.
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CRC = static_cast<USBD_STATUS>(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = static_cast<USBD_STATUS>(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = static_cast<USBD_STATUS>(0xC0000011);
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = static_cast<USBD_STATUS>(0xC0000012);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = static_cast<USBD_STATUS>(0xC0000030);
constexpr USBD_STATUS USBD_STATUS_NO_MEMORY = static_cast<USBD_STATUS>(0x80000100);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<USBD_STATUS>(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = static_cast<USBD_STATUS>(0x80000400);
constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED = static_cast<USBD_STATUS>(0x80000500);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = static_cast<USBD_STATUS>(0x80000900);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = static_cast<USBD_STATUS>(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = static_cast<USBD_STATUS>(0xC0000E00);

// USBD_SUCCESS is true for pending as well, since 0x40000000 is non-negative. USBD_PENDING looks
// only at the top two bits, so 0x40000000 >> 30 is 1 while 0xC0000004 >> 30 is 3.
constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }
constexpr bool USBD_PENDING(USBD_STATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
constexpr bool USBD_ERROR(USBD_STATUS status) { return status < 0; }

// ---- Internal device I/O control codes ----

constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
constexpr ULONG USB_SUBMIT_URB = 0;
constexpr ULONG USB_RESET_PORT = 1;
constexpr ULONG USB_GET_PORT_STATUS = 4;
constexpr ULONG USB_IDLE_NOTIFICATION = 9;
// CTL_CODE packs device type << 16, access << 14, function << 2 and method. With the unknown
// device type 0x22 and METHOD_NEITHER (3), submit URB gives 0x220000 | 0 | 3 = 0x00220003.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION =
    CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS);
// The asserts pin two codes against that packing: for idle notification, function 9 shifted left
// by 2 is 0x24, plus method 3 gives 0x27.
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x00220027);

// Selective suspend: the hub calls IdleCallback(IdleContext) when it is ready to suspend the device.
using USB_IDLE_CALLBACK = void (*)(PVOID context);
// IdleContext is handed to IdleCallback as its only argument.
struct USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
};

// ---- URBs ----

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
// RESET_PIPE is an alias with the same value as SYNC_RESET_PIPE_AND_CLEAR_STALL, so a switch on
// Function cannot list both as separate cases.
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// These are TransferFlags bits: bit 0 picks IN and bit 1 accepts a shorter reply, so an IN read
// that may come back short uses 1 | 2 = 3. OUT is the absence of bit 0, not a bit of its own.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The numbers equal the USB_ENDPOINT_TYPE_ values, so bmAttributes & USB_ENDPOINT_TYPE_MASK
// converts directly to a pipe type.
enum USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct MDL;
union URB;

// This is the common head of every URB form: Length is the size of the whole request, Function
// selects the form, and Status holds the USBD code of the outcome.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Work area of the host controller driver inside transfer URBs.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// A read or write on PipeHandle. The direction and short-reply tolerance come from the USBD_ flags
// in TransferFlags, and UrbLink can name a further URB.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: bytes asked for; out: bytes moved
    PVOID TransferBuffer;
    MDL* TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

// Only the pipe handle names the target of an abort or reset function; Reserved carries nothing.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// Index and DescriptorType pick the descriptor, and LanguageId applies to string descriptors. The
// reply lands in TransferBuffer, with TransferBufferLength set to what arrived.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // in: bytes asked for; out: bytes moved
    PVOID TransferBuffer;
    MDL* TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // filled by the bus on select
    UCHAR EndpointAddress;     // filled by the bus on select
    UCHAR Interval;            // filled by the bus on select
    USBD_PIPE_TYPE PipeType;   // filled by the bus on select
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // set by the client before the select
    ULONG PipeFlags;
};

// The record is variable-length: Pipes[1] is the first of NumberOfPipes records laid end to end,
// and Length covers them all, so the next interface record starts Length bytes further on.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // this record with all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};

// The struct already holds one pipe, so 3 pipes give sizeof(USBD_INTERFACE_INFORMATION) + 2 *
// sizeof(USBD_PIPE_INFORMATION). Zero pipes still gives the full struct, with its one slot unused.
constexpr USHORT GET_USBD_INTERFACE_SIZE(ULONG number_of_pipes) {
    return static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) +
                               (number_of_pipes == 0 ? 0 : number_of_pipes - 1) * sizeof(USBD_PIPE_INFORMATION));
}

// The URB is variable-length, with Interface the first of several interface records packed back to
// back, so its size must come from the function below.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // filled by the bus
    USBD_INTERFACE_INFORMATION Interface;                   // one per interface, each Interface.Length long
};

// The base struct holds one interface with one pipe. Each further interface adds an interface
// record, and each pipe beyond one per interface adds a pipe record: 2 interfaces and 5 pipes give
// the base plus 1 interface and 3 pipes. Fewer pipes than interfaces add no pipe term.
constexpr USHORT GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG total_interfaces, ULONG total_pipes) {
    return static_cast<USHORT>(sizeof(_URB_SELECT_CONFIGURATION) +
                               (total_interfaces == 0 ? 0 : total_interfaces - 1) * sizeof(USBD_INTERFACE_INFORMATION) +
                               (total_pipes > total_interfaces ? total_pipes - total_interfaces : 0) *
                                   sizeof(USBD_PIPE_INFORMATION));
}

// Every member starts with _URB_HEADER, so UrbHeader.Function can be read first to decide which
// member holds the rest.
union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
};

// The list passed to USBD_CreateConfigurationRequestEx ends with an entry whose
// InterfaceDescriptor is null.
struct USBD_INTERFACE_LIST_ENTRY {
    USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
    USBD_INTERFACE_INFORMATION* Interface;  // filled by USBD_CreateConfigurationRequestEx
};

// ---- Helpers of the USB driver interface ----

// Finds the first interface descriptor at or after start that matches every criterion that is not -1. The
// walk is bounded by wTotalLength; a descriptor with a length below 2 or running past wTotalLength ends it
// (null). start must lie inside the configuration descriptor.
USB_INTERFACE_DESCRIPTOR* NTAPI USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configuration_descriptor, PVOID start_position, LONG interface_number,
    LONG alternate_setting, LONG interface_class, LONG interface_sub_class, LONG interface_protocol);

// Finds the next descriptor of a type at or after start, bounded by total_length bytes from buffer_start.
USB_COMMON_DESCRIPTOR* NTAPI USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length, PVOID start_position,
                                                   LONG descriptor_type);

// Builds a select-configuration URB (pool memory, freed by the caller with ExFreePool) for the interfaces of
// the null-terminated list; sets each entry's Interface. Null on a malformed descriptor or no memory.
URB* NTAPI USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration_descriptor,
                                             USBD_INTERFACE_LIST_ENTRY* interface_list);

// Fill-in helpers for the URB forms above.
void NTAPI UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptor_type, UCHAR descriptor_index,
                                        USHORT language_id, PVOID transfer_buffer, MDL* transfer_buffer_mdl,
                                        ULONG transfer_buffer_length, URB* link);
void NTAPI UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipe_handle,
                                                  PVOID transfer_buffer, MDL* transfer_buffer_mdl,
                                                  ULONG transfer_buffer_length, ULONG transfer_flags, URB* link);
// function goes into the header, and the URB is then read as _URB_PIPE_REQUEST.
void NTAPI UsbBuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe_handle);

}  // extern "C"
