// The USB transport module (slot 0): the USB device object, its configuration and pipes, posted reads, writes.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/event.h"
#include "platform/spinlock.h"
#include "platform/io.h"
#include "platform/types.h"
#include "platform/usb.h"

struct pavo_adapter;

constexpr ULONG PAVO_USB_ENDPOINT_COUNT = 3;
constexpr ULONG PAVO_USB_DIR_OUT = 0;
constexpr ULONG PAVO_USB_DIR_IN = 1;
constexpr ULONG PAVO_USB_IOREQ_POOL_SIZE = 22;
static_assert(PAVO_USB_IOREQ_POOL_SIZE < 32, "the pool's free descriptors are bits of one LONG");
constexpr ULONG PAVO_USB_MAX_RX_DATA_URB = 6;
constexpr ULONG PAVO_USB_MAX_TX_DATA_URB = 6;
constexpr ULONG PAVO_USB_CMD_RX_SIZE = 2048;
constexpr ULONG PAVO_USB_DATA_RX_SIZE = 16384;
constexpr ULONG PAVO_USB_MAX_TRANSFER_SIZE = 4096;
// Data writes shorter than this go out padded to it.
constexpr ULONG PAVO_USB_DATA_MIN_TRANSFER = 1535;
// The configuration steps wait this long for the USB stack before they cancel their request.
constexpr ULONG PAVO_USB_CONFIG_TIMEOUT_MS = 5000;
// Close waits at most this long for cancelled requests to come back before it gives up freeing the pool.
constexpr ULONG PAVO_USB_CLOSE_DRAIN_MS = 10000;
// While it waits, close aborts the pipes again this often.
constexpr ULONG PAVO_USB_CLOSE_ABORT_AGAIN_MS = 100;
// Failed or empty reads in a row on one endpoint after which the device is reported failed instead of read again.
constexpr LONG PAVO_USB_RX_FAILURE_LIMIT = 10;
// A stalled read pipe is reset and read again; one that stalls again this many times without bringing data has
// failed.
constexpr LONG PAVO_USB_PIPE_RESET_LIMIT = 3;

// The devices that enumerate as the boot loader and need the firmware first.
struct pavo_usb_id {
    USHORT vendor;
    USHORT product;
};
constexpr pavo_usb_id PAVO_USB_BOOT_LOADER_IDS[] = {{0x3A5C, 0x2B01}};

struct pavo_usb_endpoint {
    USBD_PIPE_HANDLE ppipe;  // null until configured
    USHORT pkt_size;
    UCHAR ep_num;
    ULONG ep_address;
};

// States of an I/O descriptor, changed only by atomic exchange.
constexpr LONG PAVO_IOREQ_TAKEN = 0;
constexpr LONG PAVO_IOREQ_SUBMITTED = 2;
// Close is cancelling it: a completion meanwhile leaves the descriptor and its IRP for close to release.
constexpr LONG PAVO_IOREQ_CANCEL = 4;
constexpr LONG PAVO_IOREQ_COMPLETED = 8;
// Close has cancelled it: its completion releases it.
constexpr LONG PAVO_IOREQ_CANCEL_DONE = 16;

struct usbdev;

// One request on its way to the USB stack.
struct ioreq {
    URB urb;          // a bulk transfer, built in place
    IRP* irp;
    cora_buffer* buffer;
    PVOID completion_context;  // synchronous transfers: the KEVENT the caller waits on
    usbdev* pusbdev;
    pavo_usb_endpoint* ep;
    volatile LONG state;
};

struct usbdev {
    DEVICE_OBJECT* pdo;
    pavo_adapter* ppavo;
    pavo_usb_endpoint ep[PAVO_USB_ENDPOINT_COUNT][2];  // [number][PAVO_USB_DIR_*]
    // Bit i set: pool[i] is free. Taken and given back interlocked, so no lock is held for it per request.
    volatile LONG free_mask;
    // Bit i set: pool[i] has been taken for a request and not yet released (the busy descriptors); set and cleared
    // interlocked, and whoever clears a bit is the one that took the descriptor off.
    volatile LONG busy_mask;
    UCHAR attached;
    volatile LONG rx_cmd_urb_pending;
    volatile LONG rx_data_urb_pending;
    volatile LONG tx_data_urb_pending;
    volatile LONG tx_cmd_urb_pending;
    volatile LONG ss_urb_pending;
    // Asynchronous requests whose completion routine has not finished yet; close frees nothing while any remain.
    volatile LONG inflight;
    // Failed or empty reads in a row, per endpoint; a read that brings data clears its count.
    volatile LONG rx_failures[PAVO_USB_ENDPOINT_COUNT];
    volatile LONG closing;           // set by close: an ended read is not posted again
    volatile LONG reads_stopped;     // set while the device is suspended: an ended read is not posted again
    volatile LONG failure_reported;  // the device was reported failed to NDIS
    // Stalled read pipes wait for a reset at PASSIVE (the work item); reset_lock guards the mask and the flag, and
    // reset_idle is set whenever no reset run is queued, so close can wait for it.
    NDIS_HANDLE reset_work_item;
    KSPIN_LOCK reset_lock;
    ULONG reset_mask;  // bit n: the IN pipe of endpoint n
    UCHAR reset_queued;
    NDIS_EVENT reset_idle;
    volatile LONG pipe_resets[PAVO_USB_ENDPOINT_COUNT];  // resets since the pipe last brought data
    volatile LONG halted_reads[PAVO_USB_ENDPOINT_COUNT];  // reads ended on the halted pipe, posted again after it
    ioreq* pool;
    USB_IDLE_CALLBACK_INFO idle_callback_info;
    ioreq* pending_ss_ioreq;
    // Who reports the end of an idle notification to NDIS: 0 while it is being sent, 1 once NDIS was told it pends,
    // 2 once it completed. Only a request NDIS saw pending is reported complete.
    volatile LONG ss_reported;
};

namespace pavo_hid {

// Creates and attaches the USB device object and fills slot 0; sets fw_dnld_required for a boot-loader device.
cora_status open(pavo_adapter* ppavo);
// Posts the reads missing from one command/event read and six data reads.
cora_status start(pavo_adapter* ppavo);
// Ends the posted reads before the device is suspended; none is posted again until start. PASSIVE_LEVEL.
cora_status stop_reads(pavo_adapter* ppavo);
// Cancels and aborts everything in flight, waits for it to come back and frees the device object.
cora_status close(pavo_adapter* ppavo);

}  // namespace pavo_hid

// Core callback slots 12 to 15.
cora_status pavo_write_data_async(void* handle, cora_buffer* pcbuf, ULONG port);
cora_status pavo_usb_get_cmd_urb_pending(void* handle, UCHAR* pposted, ULONG port);
cora_status pavo_write_data_sync(void* handle, cora_buffer* pcbuf, ULONG port, ULONG timeout_ms);
cora_status pavo_read_data_sync(void* handle, cora_buffer* pcbuf, ULONG port, ULONG timeout_ms);

// The selective-suspend busy test.
cora_status pavo_usb_is_adapter_busy(pavo_adapter* ppavo, UCHAR* pbusy);

// Device configuration.
cora_status pavo_usb_register_dev(pavo_adapter* ppavo, usbdev** ppusbdev);
cora_status pavo_usb_attach_device(usbdev* pusbdev);
cora_status pavo_usb_get_config(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR** ppconfig);
cora_status pavo_usb_get_device_descriptor(usbdev* pusbdev, USB_DEVICE_DESCRIPTOR* pdescriptor);
cora_status pavo_usb_get_interface_list(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR* pconfig,
                                        USBD_INTERFACE_LIST_ENTRY** pplist);
cora_status pavo_usb_select_config(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR* pconfig,
                                   USBD_INTERFACE_LIST_ENTRY* plist, URB** ppurb);
cora_status mp_usb_configure_endpoints(usbdev* pusbdev, USBD_INTERFACE_INFORMATION* pinterface);
cora_status UsbDevCallUSBD(usbdev* pusbdev, URB* purb);
cora_status pavo_set_fw_dnld_required(pavo_adapter* ppavo, UCHAR value);
// Frees the device object, its pool and the reserved descriptor (nothing may be in flight).
void pavo_usb_free_dev(usbdev* pusbdev);

// Internal steps, open for tests.
cora_status pavo_usb_alloc_ioreq(usbdev* pusbdev, pavo_usb_endpoint* pep, PIO_COMPLETION_ROUTINE routine,
                                 PVOID context, cora_buffer* pcbuf, ioreq** ppioreq);
void pavo_usb_free_ioreq(usbdev* pusbdev, ioreq* pioreq);
cora_status pavo_usb_submit_rx_urb(usbdev* pusbdev, ULONG ep_num, ULONG size);
cora_status mp_usb_synch_io(usbdev* pusbdev, pavo_usb_endpoint* pep, cora_buffer* pcbuf, ULONG timeout_ms);
cora_status pavo_usb_write_zlp(pavo_adapter* ppavo, ULONG port);
cora_status pavo_usb_abort_pipes(usbdev* pusbdev);
NTSTATUS pavo_usb_recv_complete(DEVICE_OBJECT* device_object, IRP* irp, PVOID context);
NTSTATUS pavo_usb_tx_complete(DEVICE_OBJECT* device_object, IRP* irp, PVOID context);
NTSTATUS pavo_usb_synch_io_complete(DEVICE_OBJECT* device_object, IRP* irp, PVOID context);
// The device object in slot 0, or null (logged) when there is none.
usbdev* pavo_usb_get_dev(pavo_adapter* ppavo, const char* caller);

// Selective suspend: the USB idle request (CORA_STATUS_PENDING once submitted) and its cancellation.
cora_status pavo_usb_send_idle_notification(pavo_adapter* ppavo);
cora_status pavo_usb_cancel_idle_notification(pavo_adapter* ppavo);
cora_status pavo_usb_alloc_ss_ioreq(usbdev* pusbdev, PIO_COMPLETION_ROUTINE routine, PVOID context, ioreq** ppioreq);
namespace pavo_hid {
// The hub's idle callback (context: the reserved descriptor) and the idle request's completion routine.
void pavo_usb_idle_request_callback(PVOID context);
NTSTATUS pavo_usb_idle_notification_complete(DEVICE_OBJECT* device_object, IRP* irp, PVOID context);
}  // namespace pavo_hid
