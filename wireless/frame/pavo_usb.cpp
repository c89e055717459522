// pavo_usb: the USB transport: device configuration, the I/O descriptors, posted reads, writes and close.
#include "frame/pavo_usb.h"

#include "control/pavo_api.h"
#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_shim.h"
#include "platform/ndis_workitem.h"
#include "platform/interlocked.h"
#include "platform/ndis_driver.h"
#include "platform/pool.h"
#include "platform/time.h"

namespace {

// The endpoint address's top bit gives the direction, so 0x81 reads as IN and 0x02 as OUT; only
// the direction bit is looked at, not the endpoint number.
bool pavo_usb_is_in(const pavo_usb_endpoint* pep) { return (pep->ep_address & USB_ENDPOINT_DIRECTION_MASK) != 0; }

cora_adapter* pavo_usb_core(const usbdev* pusbdev) { return static_cast<cora_adapter*>(pusbdev->ppavo->pcora); }

// Each bit of free_mask and busy_mask stands for one pool descriptor, so counting the set bits
// gives how many descriptors are free and how many are busy at this moment.
void pavo_usb_log_counters(usbdev* pusbdev) {
    const auto free_count = static_cast<int>(__builtin_popcount(static_cast<unsigned>(pusbdev->free_mask)));
    const auto busy_count = static_cast<int>(__builtin_popcount(static_cast<unsigned>(pusbdev->busy_mask)));
    PAVO_LOG_E("free list %d busy list %d rx_cmd %d rx_data %d tx_data %d tx_cmd %d ss %d\n",
               free_count, busy_count, static_cast<int>(pusbdev->rx_cmd_urb_pending),
               static_cast<int>(pusbdev->rx_data_urb_pending), static_cast<int>(pusbdev->tx_data_urb_pending),
               static_cast<int>(pusbdev->tx_cmd_urb_pending), static_cast<int>(pusbdev->ss_urb_pending));
}

// Bytes from the first byte of the buffer's data to the end of its allocation; 0 when it cannot be told.
ULONG pavo_usb_buffer_room(const cora_buffer* pcbuf) {
    // The room is measured from the cora_buffer header itself: its data must lie inside the same
    // block whose size the memory module reports for pcbuf.
    ULONG block_size = 0;
    if (pcbuf->data == nullptr || pavo_memory_block_size(pcbuf, &block_size) != CORA_STATUS_SUCCESS) return 0;
    const auto block = reinterpret_cast<ULONG_PTR>(pcbuf);
    const ULONG_PTR end = block + block_size;
    const ULONG_PTR data = reinterpret_cast<ULONG_PTR>(pcbuf->data);
    // Refuses data that lies outside the block, and an offset past the block's end. Testing
    // data_offset against end - data, rather than adding first, keeps the subtraction below from
    // wrapping around.
    if (data < block || data > end || pcbuf->data_offset > end - data) return 0;
    // Example: a block at 0x1000 of 0x200 bytes, data at 0x1040 and data_offset 0x10 give 0x1200 -
    // 0x1040 - 0x10 = 0x1B0 bytes of room.
    return static_cast<ULONG>(end - data - pcbuf->data_offset);
}

// A short data write is lengthened to the device's minimum transfer within the buffer's own room, the added
// bytes zeroed; a buffer without that room goes out as it is.
void pavo_usb_pad_data_write(cora_buffer* pcbuf) {
    const ULONG length = pcbuf->data_len;
    // Zero-length buffers are never padded: they are the transport's own zero-length packets,
    // which finish_write and tx_complete know by data_len == 0. Writes already at the minimum or
    // longer also pass through unchanged.
    if (length == 0 || length >= PAVO_USB_DATA_MIN_TRANSFER) return;
    if (pavo_usb_buffer_room(pcbuf) < PAVO_USB_DATA_MIN_TRANSFER) {
        PAVO_LOG_W("No room to pad a data write of %d bytes; sent as it is\n", static_cast<int>(length));
        return;
    }
    // Only the gap between the payload and the minimum is zeroed. For example, if the minimum were
    // 64 and the payload 20 bytes, bytes 20 to 63 after data_offset are cleared and data_len
    // becomes 64.
    RtlZeroMemory(pcbuf->data + pcbuf->data_offset + length, PAVO_USB_DATA_MIN_TRANSFER - length);
    pcbuf->data_len = PAVO_USB_DATA_MIN_TRANSFER;
}

// Waits on a request's event at PASSIVE level for at most timeout_ms; TRUE when it was set.
bool pavo_usb_wait(KEVENT* event, ULONG timeout_ms) {
    LARGE_INTEGER timeout{};
    // A negative due time is relative, counted in 100 ns units, so each millisecond is 10000
    // units; 500 ms becomes -5,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000;
    // Any result other than STATUS_SUCCESS, such as STATUS_TIMEOUT, counts as not signalled.
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Waits with no timeout. It is used only after IoCancelIrp, because the event and the descriptor
// must outlive the request's completion.
void pavo_usb_wait_forever(KEVENT* event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// Checks shared by the writes and the synchronous read; null when the call is refused (*pcstatus says why).
usbdev* pavo_usb_io_target(pavo_adapter* ppavo, cora_buffer* pcbuf, ULONG port, const char* caller,
                           cora_status* pcstatus) {
    // A null adapter or buffer is a caller error (INVAL), while a device that is not attached
    // gives AGAIN. This lets callers tell a bad call apart from a device that is not yet or no
    // longer usable.
    if (ppavo == nullptr || pcbuf == nullptr) {
        PAVO_ASSERT(ppavo && pcbuf);
        *pcstatus = CORA_STATUS_INVAL;
        return nullptr;
    }
    // port indexes ep[port][...], so a port at or past PAVO_USB_ENDPOINT_COUNT would read past the
    // endpoint table.
    if (port >= PAVO_USB_ENDPOINT_COUNT) {
        PAVO_ASSERT_TEXT(false, "port < PAVO_USB_ENDPOINT_COUNT");
        PAVO_LOG_E("Invalid endpoint number %d\n", static_cast<int>(port));
        *pcstatus = CORA_STATUS_INVAL;
        return nullptr;
    }
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, caller);
    if (pusbdev == nullptr) {
        *pcstatus = CORA_STATUS_INVAL;
        return nullptr;
    }
    if (pusbdev->attached == 0) {
        PAVO_LOG_E("Device not attached. Returning failure\n");
        *pcstatus = CORA_STATUS_AGAIN;
        return nullptr;
    }
    return pusbdev;
}

// A write that fills its last packet exactly is followed by a zero-length packet, so the device sees its end.
bool pavo_usb_needs_zlp(const pavo_usb_endpoint* pep, ULONG length) {
    // Example: with 512-byte packets, a 1024-byte write ends on a packet boundary and needs a
    // zero-length packet, while a 1000-byte write ends in a short packet and does not. The
    // pkt_size test avoids a division by zero for an endpoint that was never configured, and a
    // zero-length write never asks for another.
    return length != 0 && pep->pkt_size != 0 && length % pep->pkt_size == 0;
}

// The descriptor kept back for selective suspend, with its IRP.
void pavo_usb_free_ss_ioreq(usbdev* pusbdev) {
    // The reserved selective-suspend descriptor is a separate allocation outside the pool, so it
    // is freed on its own. The pointer is cleared so a second call does nothing.
    if (pusbdev->pending_ss_ioreq == nullptr) return;
    if (pusbdev->pending_ss_ioreq->irp != nullptr) IoFreeIrp(pusbdev->pending_ss_ioreq->irp);
    pavo_free_memory(pusbdev->pending_ss_ioreq);
    pusbdev->pending_ss_ioreq = nullptr;
}

// Takes a free descriptor of the pool, or null when all are in use. Lock-free: any processor at up to DISPATCH.
ioreq* pavo_usb_take_free_ioreq(usbdev* pusbdev) {
    // Reading through a compare-exchange of 0 with 0 gives an interlocked snapshot of the mask
    // without changing it.
    LONG mask = InterlockedCompareExchange(&pusbdev->free_mask, 0, 0);
    while (mask != 0) {
        // The lowest free bit is tried first. Example: mask 0b0110 gives index 1, and the exchange
        // below tries to store 0b0100.
        const ULONG index = static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(mask)));
        // The claim succeeds only if no other processor changed the mask since it was read.
        // Otherwise the value it saw becomes the next snapshot and the loop tries again, so two
        // callers can never take the same descriptor.
        const LONG seen = InterlockedCompareExchange(&pusbdev->free_mask, mask & ~(1L << index), mask);
        if (seen == mask) return &pusbdev->pool[index];
        mask = seen;
    }
    return nullptr;
}

// The descriptor's bit in the pool's masks.
LONG pavo_usb_pool_bit(const usbdev* pusbdev, const ioreq* pioreq) {
    // The bit is the descriptor's index in the pool, so pool[3] maps to 0b1000. This ties the
    // pool's size to the width of a LONG mask.
    return static_cast<LONG>(1L << static_cast<ULONG>(pioreq - pusbdev->pool));
}

// Takes a busy descriptor off the busy set: CORA_STATUS_SUCCESS for the one caller that did, CORA_STATUS_EMPTY when
// it was not busy (close took it off first). Lock-free.
cora_status pavo_usb_leave_busy(usbdev* pusbdev, ioreq* pioreq) {
    const LONG bit = pavo_usb_pool_bit(pusbdev, pioreq);
    // InterlockedAnd returns the mask as it was before clearing. So when a completion and close
    // race for the same descriptor, only the one that actually cleared the bit sees it set and
    // gets SUCCESS.
    return (InterlockedAnd(&pusbdev->busy_mask, ~bit) & bit) != 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_EMPTY;
}

// Results of an asynchronous write: whether the request reached the USB stack (its completion then owns the buffer).
struct pavo_usb_write_result {
    // The status the caller reports to the core.
    cora_status cstatus;
    // True once IofCallDriver was reached. From then on the completion routine, not the caller,
    // must dispose of the buffer, even when the returned status is a failure.
    bool submitted;
};

pavo_usb_write_result pavo_usb_write_async(pavo_adapter* ppavo, cora_buffer* pcbuf, ULONG port);

// A write's end, told to whoever owns its buffer: the transport's own zero-length packets are freed, every other
// buffer goes back to the core exactly once.
void pavo_usb_finish_write(usbdev* pusbdev, cora_buffer* pcbuf, ULONG ep_num, cora_status cstatus) {
    // data_len 0 marks a buffer that write_zlp allocated, which the core never saw. That is why it
    // is freed here rather than reported to the core.
    if (pcbuf == nullptr) return;
    if (pcbuf->data_len == 0) {
        pavo_shim::pavo_free_cora_buffer(pusbdev->ppavo, pcbuf);
        return;
    }
    cora_write_data_async_complete(pavo_usb_core(pusbdev), pcbuf, ep_num, cstatus);
}

// A completion routine's last act: its descriptor and IRP go back unless close holds them, then the in-flight count
// drops and close may free everything. Only completions lower the count: a cancelling close may give the descriptor
// back while the completion still runs. Runs at up to DISPATCH_LEVEL; takes the free list's lock.
void pavo_usb_end_completion(usbdev* pusbdev, ioreq* pioreq, bool release_descriptor) {
    // The descriptor is returned before the count drops. Close frees the pool only after inflight
    // reaches 0, so the decrement must be this routine's last touch of the device object.
    if (release_descriptor) pavo_usb_free_ioreq(pusbdev, pioreq);
    InterlockedDecrement(&pusbdev->inflight);
}

void pavo_usb_count_write_done(usbdev* pusbdev, ULONG ep_num) {
    if (ep_num == CORA_USB_EP_DATA) {
        InterlockedDecrement(&pusbdev->tx_data_urb_pending);
    } else {
        InterlockedDecrement(&pusbdev->tx_cmd_urb_pending);
    }
}

// URB status and I/O status of a finished request, as one verdict.
bool pavo_usb_request_ok(const ioreq* pioreq) {
    // A request succeeded only when both the IRP's I/O status and the URB's USBD status report
    // success. Either one alone can carry the failure.
    return pioreq->irp->IoStatus.Status == STATUS_SUCCESS && pioreq->urb.UrbHeader.Status == USBD_STATUS_SUCCESS;
}

}  // namespace

usbdev* pavo_usb_get_dev(pavo_adapter* ppavo, const char* caller) {
    PVOID handle = nullptr;
    // The USB device object is whatever is stored in the adapter's module slot PAVO_MODULE_ID_HID.
    // open stores it last and close clears it, so a null handle means the transport is not, or no
    // longer, open.
    if (ppavo == nullptr || pavo_get_module_handle(ppavo, PAVO_MODULE_ID_HID, &handle) != CORA_STATUS_SUCCESS ||
        handle == nullptr) {
        PAVO_LOG_E("Invalid USB device object found in %s\n", caller);
        return nullptr;
    }
    return static_cast<usbdev*>(handle);
}

// --- I/O descriptors -----------------------------------------------------------------------------------------------

// Runs at up to DISPATCH_LEVEL (sends, read completions); lock-free.
cora_status pavo_usb_alloc_ioreq(usbdev* pusbdev, pavo_usb_endpoint* pep, PIO_COMPLETION_ROUTINE routine,
                                 PVOID context, cora_buffer* pcbuf, ioreq** ppioreq) {
    if (pusbdev == nullptr || pep == nullptr || routine == nullptr || pcbuf == nullptr || ppioreq == nullptr) {
        PAVO_ASSERT(pusbdev && pep && routine && pcbuf && ppioreq);
        return CORA_STATUS_INVAL;
    }
    *ppioreq = nullptr;
    // Runs without a lock, so sends and read completions on several processors can take
    // descriptors at once. An empty free mask fails the request with RESOURCE instead of waiting.
    ioreq* pioreq = pavo_usb_take_free_ioreq(pusbdev);
    if (pioreq == nullptr) {
        PAVO_LOG_E("Failed to allocate USB I/O descriptor\n");
        pavo_usb_log_counters(pusbdev);
        return CORA_STATUS_RESOURCE;
    }
    // Each descriptor keeps the IRP it was given at open; the last request on it has completed.
    IRP* irp = pioreq->irp;
    // Zeroing clears the previous request's URB, state, buffer and context. The IRP pointer is
    // saved and put back because it belongs to the slot for the pool's whole life.
    RtlZeroMemory(pioreq, sizeof(*pioreq));
    pioreq->irp = irp;
    // Resets the driver-allocated IRP so it can carry a new request, which is only allowed once
    // its previous completion has run.
    IoReuseIrp(irp, STATUS_SUCCESS);
    pioreq->buffer = pcbuf;
    pioreq->completion_context = context;
    pioreq->ep = pep;
    pioreq->pusbdev = pusbdev;
    // The descriptor is marked TAKEN, not SUBMITTED, so a close walking the busy set takes it off
    // the set but does not cancel an IRP that has not been sent yet. Callers move it to SUBMITTED
    // just before IofCallDriver.
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_TAKEN);
    InterlockedOr(&pusbdev->busy_mask, pavo_usb_pool_bit(pusbdev, pioreq));

    // Both directions accept short transfers, so a read that returns fewer bytes than its buffer
    // holds ends normally with the moved count in TransferBufferLength.
    const ULONG flags = pavo_usb_is_in(pep) ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                            : USBD_SHORT_TRANSFER_OK;
    // The transfer covers data_len bytes starting at data + data_offset. For reads, data_len is
    // the full read size; for writes it is the (possibly padded) payload.
    UsbBuildInterruptOrBulkTransferRequest(&pioreq->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pep->ppipe,
                                           pcbuf->data + pcbuf->data_offset, nullptr, pcbuf->data_len, flags, nullptr);
    // The request goes to the PDO as an internal device control carrying the URB, filled into the
    // next stack location.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(pioreq->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &pioreq->urb;
    // The routine is called on success, error and cancel alike, with the descriptor as its
    // context. So every submitted request comes back through exactly one completion routine.
    IoSetCompletionRoutine(pioreq->irp, routine, pioreq, TRUE, TRUE, TRUE);
    pioreq->irp->Cancel = FALSE;
    *ppioreq = pioreq;
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH_LEVEL, lock-free. The IRP stays with the descriptor for its next request.
void pavo_usb_free_ioreq(usbdev* pusbdev, ioreq* pioreq) {
    // The IRP is not touched, so the descriptor keeps it for its next use. Only the free bit is
    // set.
    if (pusbdev == nullptr || pioreq == nullptr || pusbdev->pool == nullptr) return;
    const auto index = static_cast<ULONG_PTR>(pioreq - pusbdev->pool);
    // The index is unsigned, so a pointer below the pool also wraps to a huge value and is
    // refused, as is any descriptor outside the pool, such as the reserved suspend one.
    if (index >= PAVO_USB_IOREQ_POOL_SIZE) {
        PAVO_ASSERT_TEXT(false, "pioreq in the pool");
        return;
    }
    InterlockedOr(&pusbdev->free_mask, static_cast<LONG>(1L << index));
}

// --- Reads ---------------------------------------------------------------------------------------------------------

namespace {

ULONG pavo_usb_read_size(ULONG ep_num) {
    // The command/event endpoint reads PAVO_USB_CMD_RX_SIZE bytes; every other endpoint reads
    // PAVO_USB_DATA_RX_SIZE.
    return ep_num == CORA_USB_EP_CMD_EVENT ? PAVO_USB_CMD_RX_SIZE : PAVO_USB_DATA_RX_SIZE;
}

// Statuses with which the USB stack ends requests to a device that has left the bus.
bool pavo_usb_device_gone(NTSTATUS io_status, USBD_STATUS urb_status) {
    // Either status alone is enough: the I/O status may say the device is gone while the URB
    // status does not, and the other way round.
    return io_status == STATUS_NO_SUCH_DEVICE || io_status == STATUS_DEVICE_NOT_CONNECTED ||
           urb_status == USBD_STATUS_DEVICE_GONE;
}

// Tells NDIS once that the device has failed.
void pavo_usb_report_failed(usbdev* pusbdev) {
    // The exchange returns the previous flag, so only the first caller asks NDIS to remove the
    // miniport. Later calls from reads or pipe resets that fail at the same time do nothing.
    if (InterlockedExchange(&pusbdev->failure_reported, 1) == 0) {
        NdisMRemoveMiniport(pusbdev->ppavo->ndis_adapter_handle);
    }
}

// A read that ended without data is posted again, so one transfer error does not leave the adapter deaf; a device
// that fails every read in a row is reported failed to NDIS once instead. Nothing is posted for a device that has
// left or a transport that is closing. Runs at DISPATCH_LEVEL (read completion); lock-free.
void pavo_usb_read_again(usbdev* pusbdev, ULONG ep_num, bool device_gone) {
    // Returning here leaves the endpoint with one read fewer. Close, suspend and removal each stop
    // reads on purpose, and a device that has left the bus cannot answer a new one.
    if (device_gone || pusbdev->closing != 0 || pusbdev->reads_stopped != 0 || pavo_removed(pusbdev->ppavo)) {
        return;
    }
    // Counts failures in a row per endpoint. A read that returns data resets the count to 0, so
    // only an unbroken run reaching PAVO_USB_RX_FAILURE_LIMIT reports the device failed, and after
    // that nothing more is posted.
    const LONG failures = InterlockedIncrement(&pusbdev->rx_failures[ep_num]);
    if (failures >= PAVO_USB_RX_FAILURE_LIMIT) {
        PAVO_LOG_E("%d reads in a row ended without data on endpoint %d; the device has failed\n",
                   static_cast<int>(failures), static_cast<int>(ep_num));
        pavo_usb_report_failed(pusbdev);
        return;
    }
    // submit_rx_urb succeeds without posting when the endpoint already has all its reads, so a
    // retry cannot overfill the set.
    const cora_status posted = pavo_usb_submit_rx_urb(pusbdev, ep_num, pavo_usb_read_size(ep_num));
    if (posted != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to post a fresh read on endpoint %d [status= %s]\n", static_cast<int>(ep_num),
                   pavo_cora_status_name(posted));
    }
}

void pavo_usb_reset_pipes(PVOID context, NDIS_HANDLE work_item);

// A stalled pipe stays halted until it is reset, which only PASSIVE code may ask for: the work item does it.
// Runs at DISPATCH_LEVEL (read completion); takes reset_lock.
void pavo_usb_queue_pipe_reset(usbdev* pusbdev, ULONG ep_num) {
    bool queue = false;
    KIRQL irql = PASSIVE_LEVEL;
    // reset_lock orders this against close, which sets closing under the same lock. A stall that
    // sees closing == 0 has queued its work before close begins waiting on reset_idle.
    KeAcquireSpinLock(&pusbdev->reset_lock, &irql);
    if (pusbdev->closing == 0 && pusbdev->reset_work_item != nullptr) {
        // Every read that a stall ended is counted, so the reset routine can post the same number
        // again once the pipe is cleared.
        InterlockedIncrement(&pusbdev->halted_reads[ep_num]);
        pusbdev->reset_mask |= 1u << ep_num;
        // Only the first stall queues the work item. Later stalls just add their endpoint's bit,
        // and the running routine loops until the mask is empty.
        if (pusbdev->reset_queued == 0) {
            pusbdev->reset_queued = 1;
            // Cleared while the lock is held, so close cannot see the event set while work is
            // queued but not yet run.
            NdisResetEvent(&pusbdev->reset_idle);
            queue = true;
        }
    }
    KeReleaseSpinLock(&pusbdev->reset_lock, irql);
    // Queued after the lock is released; the work routine itself takes reset_lock.
    if (queue) NdisQueueIoWorkItem(pusbdev->reset_work_item, pavo_usb_reset_pipes, pusbdev);
}

}  // namespace

namespace {

// Takes one of the endpoint's read places (one command read, PAVO_USB_MAX_RX_DATA_URB data reads); false when the
// set is whole. A completion gives its place back before it posts its next read while a restart of the reads
// counts the places free: whichever takes a place first posts, the other finds the set whole. Lock-free.
bool pavo_usb_take_read_place(usbdev* pusbdev, ULONG ep_num) {
    // Each endpoint's pending count doubles as its set of read places. The command endpoint has
    // one place; the data endpoint has PAVO_USB_MAX_RX_DATA_URB.
    volatile LONG* pcount =
        ep_num == CORA_USB_EP_CMD_EVENT ? &pusbdev->rx_cmd_urb_pending : &pusbdev->rx_data_urb_pending;
    const LONG places = ep_num == CORA_USB_EP_CMD_EVENT ? 1 : static_cast<LONG>(PAVO_USB_MAX_RX_DATA_URB);
    for (;;) {
        const LONG count = InterlockedCompareExchange(pcount, 0, 0);
        // Example with four data places: a count of 3 is raised to 4 and the caller posts; a count
        // of 4 fails and nothing is posted. If another processor changed the count in between, the
        // compare-exchange fails and the loop reads it again.
        if (count >= places) return false;
        if (InterlockedCompareExchange(pcount, count + 1, count) == count) return true;
    }
}

void pavo_usb_give_read_place(usbdev* pusbdev, ULONG ep_num) {
    // Returns a place taken by take_read_place when no read was posted after all.
    InterlockedDecrement(ep_num == CORA_USB_EP_CMD_EVENT ? &pusbdev->rx_cmd_urb_pending
                                                         : &pusbdev->rx_data_urb_pending);
}

}  // namespace

// Runs at up to DISPATCH_LEVEL (a read completion posts the next read); lock-free. A whole set of reads posts
// nothing and answers success: the reads are posted.
cora_status pavo_usb_submit_rx_urb(usbdev* pusbdev, ULONG ep_num, ULONG size) {
    // Called from start, from read completions and from the pipe-reset routine, so it must not
    // block.
    if (pusbdev == nullptr || ep_num >= PAVO_USB_ENDPOINT_COUNT) {
        PAVO_LOG_E("Invalid parameters in pavo_usb_submit_rx_urb <%p, %d>\n", static_cast<void*>(pusbdev),
                   static_cast<int>(ep_num));
        return CORA_STATUS_INVAL;
    }
    pavo_usb_endpoint* pep = &pusbdev->ep[ep_num][PAVO_USB_DIR_IN];
    if (pep->ppipe == nullptr) {
        PAVO_ASSERT_TEXT(false, "pep->ppipe");
        return CORA_STATUS_INVAL;
    }
    // Reports success when the set is already whole, so start's loop and a completion's re-post
    // can race without either seeing an error.
    if (!pavo_usb_take_read_place(pusbdev, ep_num)) {
        PAVO_LOG_I("Every read of endpoint %d is posted: nothing to add\n", static_cast<int>(ep_num));
        return CORA_STATUS_SUCCESS;
    }
    cora_buffer* pcbuf = nullptr;
    // Each failure path below gives the place back, so the pending count only covers reads that
    // really reached the stack.
    if (pavo_shim::pavo_alloc_cora_buffer(pusbdev->ppavo, size, &pcbuf) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to alloc memory for command rsp buffer\n");
        pavo_usb_give_read_place(pusbdev, ep_num);
        return CORA_STATUS_RESOURCE;
    }
    // The read fills the buffer from its start, up to the full size.
    pcbuf->data_offset = 0;
    pcbuf->data_len = size;
    ioreq* pioreq = nullptr;
    if (pavo_usb_alloc_ioreq(pusbdev, pep, pavo_usb_recv_complete, nullptr, pcbuf, &pioreq) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to create new I/O request descriptor in pavo_usb_submit_rx_urb\n");
        pavo_shim::pavo_free_cora_buffer(pusbdev->ppavo, pcbuf);
        pavo_usb_give_read_place(pusbdev, ep_num);
        return CORA_STATUS_RESOURCE;
    }
    // State and in-flight count are set before the call, because the completion can run on another
    // processor before IofCallDriver returns, and close may cancel any descriptor it finds
    // SUBMITTED.
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_SUBMITTED);
    InterlockedIncrement(&pusbdev->inflight);
    const NTSTATUS status = IofCallDriver(pusbdev->pdo, pioreq->irp);
    // The IRP was handed to the stack with a completion routine on every outcome, so the
    // descriptor, buffer and counts are still settled by recv_complete; only the status is passed
    // back here.
    if (status == STATUS_NO_SUCH_DEVICE) {
        PAVO_LOG_E("STATUS_NO_SUCH_DEVICE IN IoCallDriver\n");
        return CORA_STATUS_NO_SUCH_DEVICE;
    }
    if (status != STATUS_PENDING) {
        PAVO_LOG_E("pavo_usb_submit_rx_urb IoCallDriver retuned non-pending status with code 0x%x\n",
                   static_cast<unsigned>(status));
    }
    // A pending read is the normal case and is reported as success. Other statuses pass through
    // the status mapping.
    const cora_status cstatus = pavo_ndis_to_cora_status(status);
    return cstatus == CORA_STATUS_PENDING ? CORA_STATUS_SUCCESS : cstatus;
}

// Runs at DISPATCH_LEVEL (IRP completion); lock-free.
NTSTATUS pavo_usb_recv_complete(DEVICE_OBJECT* /*device_object*/, IRP* /*irp*/, PVOID context) {
    auto* pioreq = static_cast<ioreq*>(context);
    // Every field is read with a null check, so a malformed context still reaches the common end
    // below and frees whatever it can.
    usbdev* pusbdev = pioreq != nullptr ? pioreq->pusbdev : nullptr;
    cora_buffer* pcbuf = pioreq != nullptr ? pioreq->buffer : nullptr;
    pavo_adapter* ppavo = pusbdev != nullptr ? pusbdev->ppavo : nullptr;
    const pavo_usb_endpoint* pep = pioreq != nullptr ? pioreq->ep : nullptr;
    bool close_releases = false;
    if (pioreq == nullptr || pcbuf == nullptr || ppavo == nullptr || pep == nullptr) {
        PAVO_LOG_E("malformed I/O request found in pavo_usb_recv_complete\n");
    } else {
        const ULONG ep_num = pep->ep_num;
        // The read's place is given back first, so the re-post below finds room in the set.
        if (ep_num == CORA_USB_EP_CMD_EVENT) {
            InterlockedDecrement(&pusbdev->rx_cmd_urb_pending);
        } else {
            InterlockedDecrement(&pusbdev->rx_data_urb_pending);
        }
        // Close's cancel handshake. If the previous state is CANCEL, close is still inside its
        // cancel and will release the descriptor. If it is CANCEL_DONE, close has finished and
        // this routine releases it. In both cases the read is dropped.
        const LONG previous = InterlockedExchange(&pioreq->state, PAVO_IOREQ_COMPLETED);
        close_releases = previous == PAVO_IOREQ_CANCEL;
        if (previous != PAVO_IOREQ_CANCEL && previous != PAVO_IOREQ_CANCEL_DONE) {
            // Fails when close cleared the busy bit but had not yet marked the state. The read is
            // then dropped, and its buffer is freed below like any unused read.
            const cora_status removed = pavo_usb_leave_busy(pusbdev, pioreq);
            if (removed != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to remove entry %p from list %p. Error = %s\n", static_cast<void*>(pioreq),
                           const_cast<const LONG*>(&pusbdev->busy_mask), pavo_cora_status_name(removed));
                PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
            } else if (!pavo_removed(ppavo)) {
                const NTSTATUS io_status = pioreq->irp->IoStatus.Status;
                const USBD_STATUS urb_status = pioreq->urb.UrbHeader.Status;
                const ULONG moved = pioreq->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
                // stop_reads aborts the pipes with reads_stopped set. Reads cancelled by that
                // abort are expected and are not posted again, because the USB stack would hold
                // them across the suspend.
                if (pusbdev->reads_stopped != 0 && io_status == STATUS_CANCELLED) {
                    PAVO_LOG_I("Read on endpoint %d ended for the suspend\n", static_cast<int>(ep_num));
                } else if (io_status != STATUS_SUCCESS || urb_status != USBD_STATUS_SUCCESS) {
                    // A failed read on the command endpoint while the core has a command
                    // downloaded means the command's response is lost, so the core is told to
                    // cancel that command.
                    if (ep_num == CORA_USB_EP_CMD_EVENT && cora_is_cmd_downloaded(pavo_usb_core(pusbdev)) != 0) {
                        handle_cancel_cmd(pavo_usb_core(pusbdev));
                    }
                    PAVO_LOG_E("Rx data URB in failure status: <0x%x, 0x%x>\n", static_cast<unsigned>(io_status),
                               static_cast<unsigned>(urb_status));
                    // Stall and halt statuses go to the pipe-reset work item, because posting on a
                    // halted pipe fails until the pipe is reset. Without a work item the read is
                    // simply posted again and counted as a failure.
                    if ((urb_status == USBD_STATUS_STALL_PID || urb_status == USBD_STATUS_ENDPOINT_HALTED) &&
                        pusbdev->reset_work_item != nullptr) {
                        pavo_usb_queue_pipe_reset(pusbdev, ep_num);
                    } else {
                        pavo_usb_read_again(pusbdev, ep_num, pavo_usb_device_gone(io_status, urb_status));
                    }
                } else if (moved == 0) {
                    PAVO_LOG_W("Receved zero bytes from device.\n");
                    pavo_usb_read_again(pusbdev, ep_num, false);
                } else if (moved > pcbuf->data_len) {
                    PAVO_LOG_E("Rx data URB reports %d bytes for a %d-byte buffer\n", static_cast<int>(moved),
                               static_cast<int>(pcbuf->data_len));
                    pavo_usb_read_again(pusbdev, ep_num, false);
                } else {
                    // A read that delivered data ends both failure runs for this endpoint: read
                    // failures in a row and pipe resets in a row.
                    InterlockedExchange(&pusbdev->rx_failures[ep_num], 0);
                    InterlockedExchange(&pusbdev->pipe_resets[ep_num], 0);
                    // The core sees only the bytes the device actually moved, not the full read
                    // size.
                    pcbuf->data_len = moved;
                    // The device always has a read to fill before this buffer goes on (unless it is going to sleep).
                    if (pusbdev->reads_stopped == 0) {
                        const cora_status posted =
                            pavo_usb_submit_rx_urb(pusbdev, ep_num, pavo_usb_read_size(ep_num));
                        if (posted != CORA_STATUS_SUCCESS) {
                            PAVO_LOG_E("Failed to post a fresh read on endpoint %d [status= %s]\n",
                                       static_cast<int>(ep_num), pavo_cora_status_name(posted));
                        }
                    }
                    // CORA_STATUS_PENDING means the core kept the buffer and will release it
                    // itself. Any other status leaves the buffer with this routine, which frees it
                    // below.
                    const cora_status cstatus = cora_recv(pavo_usb_core(pusbdev), pcbuf, ep_num);
                    if (cstatus == CORA_STATUS_PENDING) {
                        pcbuf = nullptr;  // the core's now
                        // The main process is woken to handle what the core has queued.
                        pavo_kick_main_process(ppavo);
                    } else if (cstatus == CORA_STATUS_FAILURE) {
                        PAVO_LOG_E("CORA fail to process the receive data\n");
                    }
                }
            }
        }
    }
    // Frees every buffer the core did not keep: dropped, failed, cancelled and refused reads
    // alike.
    if (pcbuf != nullptr && ppavo != nullptr) pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
    // close_releases is true only when close will release the descriptor itself, so each
    // descriptor goes back exactly once.
    if (pusbdev != nullptr) pavo_usb_end_completion(pusbdev, pioreq, !close_releases);
    // The IRP belongs to the descriptor and is reused, so the I/O manager must stop completing it
    // here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- Writes --------------------------------------------------------------------------------------------------------

namespace {

pavo_usb_write_result pavo_usb_write_async(pavo_adapter* ppavo, cora_buffer* pcbuf, ULONG port) {
    cora_status refused = CORA_STATUS_SUCCESS;
    usbdev* pusbdev = pavo_usb_io_target(ppavo, pcbuf, port, "pavo_write_data_async", &refused);
    if (pusbdev == nullptr) return {refused, false};
    pavo_usb_endpoint* pep = &pusbdev->ep[port][PAVO_USB_DIR_OUT];
    // Padding happens before the descriptor is built and before the zero-length-packet test, so
    // both use the padded length.
    if (port == CORA_USB_EP_DATA) pavo_usb_pad_data_write(pcbuf);

    ioreq* pioreq = nullptr;
    cora_status cstatus = pavo_usb_alloc_ioreq(pusbdev, pep, pavo_usb_tx_complete, nullptr, pcbuf, &pioreq);
    // With no descriptor, a payload buffer goes back to the core as failed right here. A
    // zero-length packet buffer is left to write_zlp, which frees it because submitted is false.
    if (cstatus != CORA_STATUS_SUCCESS) {
        if (pcbuf->data_len != 0) {
            PAVO_LOG_E("Allocation failed for %s Calling cora_write_data_async_complete\n",
                       port == CORA_USB_EP_DATA ? "CORA_USB_EP_DATA" : "CORA_USB_EP_CMD_EVENT");
            cora_write_data_async_complete(pavo_usb_core(pusbdev), pcbuf, port, CORA_STATUS_FAILURE);
        }
        PAVO_LOG_E("Failed to create new I/O request descriptor in pavo_write_data_async. Status = 0x%x\n",
                   static_cast<unsigned>(cstatus));
        return {CORA_STATUS_RESOURCE, false};
    }
    if (port == CORA_USB_EP_DATA) {
        InterlockedIncrement(&pusbdev->tx_data_urb_pending);
    } else {
        // Logs a command write issued while another one is still out.
        if (pusbdev->tx_cmd_urb_pending != 0) {
            PAVO_LOG_E(" tx_cmd_urb_pending %d\n", static_cast<int>(pusbdev->tx_cmd_urb_pending));
        }
        InterlockedIncrement(&pusbdev->tx_cmd_urb_pending);
    }
    const ULONG length = pcbuf->data_len;
    // A zero-length buffer never needs one, so the zero-length packet's own write does not ask for
    // another.
    const bool zlp = pavo_usb_needs_zlp(pep, length);
    if (zlp) PAVO_LOG_I("Writing ZLP followed by a pkt of size: %d\n", static_cast<int>(length));

    // SUBMITTED and the in-flight count come before the call, because the completion may run, and
    // close may cancel, before IofCallDriver returns.
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_SUBMITTED);
    InterlockedIncrement(&pusbdev->inflight);
    // From here on the completion routine owns the buffer; neither it nor the descriptor is touched again.
    const NTSTATUS status = IofCallDriver(pusbdev->pdo, pioreq->irp);
    if (status == STATUS_PENDING) {
        // The zero-length packet is queued only once the write itself is pending, so it follows
        // the write on the same pipe. Its own result is only logged inside write_zlp.
        if (zlp) pavo_usb_write_zlp(ppavo, port);
        // Once data writes in flight reach PAVO_USB_MAX_TX_DATA_URB, the core is told the write is
        // pending but no room is left, so it can hold back further data. For example, with a limit
        // of 8, the eighth pending write returns PENDING_NO_RESOURCE.
        if (port == CORA_USB_EP_DATA &&
            pusbdev->tx_data_urb_pending >= static_cast<LONG>(PAVO_USB_MAX_TX_DATA_URB)) {
            return {CORA_STATUS_PENDING_NO_RESOURCE, true};
        }
        return {CORA_STATUS_PENDING, true};
    }
    // Completed at once. The completion routine has already run and returned the buffer.
    if (status == STATUS_SUCCESS) {
        PAVO_LOG_I("pavo_write_data_async success\n");
        return {CORA_STATUS_SUCCESS, true};
    }
    PAVO_LOG_E("pavo_write_data_async IoCallDriver failed with code 0x%x\n", static_cast<unsigned>(status));
    // submitted stays true: the completion routine has run or will run for this IRP, so the caller
    // must not free the buffer.
    return {CORA_STATUS_FAILURE, true};
}

}  // namespace

cora_status pavo_write_data_async(void* handle, cora_buffer* pcbuf, ULONG port) {
    // The core's entry point. It sees only the status; whether the request was submitted matters
    // only to write_zlp.
    return pavo_usb_write_async(static_cast<pavo_adapter*>(handle), pcbuf, port).cstatus;
}

cora_status pavo_usb_write_zlp(pavo_adapter* ppavo, ULONG port) {
    cora_buffer* pcbuf = nullptr;
    // A buffer of size 0 with data_len 0 is the mark by which finish_write and tx_complete free it
    // rather than hand it to the core.
    if (pavo_shim::pavo_alloc_cora_buffer(ppavo, 0, &pcbuf) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to alloc memory for command rsp buffer\n");
        return CORA_STATUS_RESOURCE;
    }
    pcbuf->data_offset = 0;
    pcbuf->data_len = 0;
    const pavo_usb_write_result result = pavo_usb_write_async(ppavo, pcbuf, port);
    // Any status other than the two pending ones is logged. The buffer is freed here only when it
    // never reached the stack; otherwise the completion routine frees it.
    if (result.cstatus != CORA_STATUS_PENDING && result.cstatus != CORA_STATUS_PENDING_NO_RESOURCE) {
        PAVO_LOG_E("ERROR: Writing Zero Length Packet failed, status: %d\n", static_cast<int>(result.cstatus));
        // Once submitted, the completion routine has freed (or will free) it.
        if (!result.submitted) pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
    }
    return result.cstatus;
}

// Runs at DISPATCH_LEVEL (IRP completion); lock-free.
NTSTATUS pavo_usb_tx_complete(DEVICE_OBJECT* /*device_object*/, IRP* irp, PVOID context) {
    auto* pioreq = static_cast<ioreq*>(context);
    // With no usable descriptor, nothing can be released or counted, and the in-flight count is
    // not lowered.
    if (pioreq == nullptr || irp == nullptr || pioreq->pusbdev == nullptr || pioreq->ep == nullptr) {
        PAVO_LOG_E("Invalid parameters in pavo_usb_tx_complete <%p, %p>\n", static_cast<void*>(pioreq),
                   static_cast<void*>(irp));
        PAVO_ASSERT_TEXT(false, "pioreq && irp");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    usbdev* pusbdev = pioreq->pusbdev;
    pavo_adapter* ppavo = pusbdev->ppavo;
    cora_buffer* pcbuf = pioreq->buffer;
    const ULONG ep_num = pioreq->ep->ep_num;
    // Same handshake as recv_complete. Exchanging to COMPLETED tells a cancelling close that the
    // completion has run.
    const LONG previous = InterlockedExchange(&pioreq->state, PAVO_IOREQ_COMPLETED);
    if (previous == PAVO_IOREQ_CANCEL || previous == PAVO_IOREQ_CANCEL_DONE) {
        // Cancelled at close: the buffer goes back the way every write does, once.
        pavo_usb_count_write_done(pusbdev, ep_num);
        PAVO_LOG_E("pavo_usb_tx_complete cancel URB ep 0x%x\n", static_cast<unsigned>(ep_num));
        pavo_usb_finish_write(pusbdev, pcbuf, ep_num, CORA_STATUS_FAILURE);
        // The descriptor is released here only if close had already finished its cancel
        // (CANCEL_DONE). With CANCEL still set, close sees COMPLETED on its own exchange and
        // releases it.
        pavo_usb_end_completion(pusbdev, pioreq, previous == PAVO_IOREQ_CANCEL_DONE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Fails only when close took the busy bit off between reading it and marking the state. The
    // write still finishes normally below.
    const cora_status removed = pavo_usb_leave_busy(pusbdev, pioreq);
    if (removed != CORA_STATUS_SUCCESS) {
        // Close took it off; the descriptor and the buffer are still this routine's.
        PAVO_LOG_E("Failed to remove entry %p from list %p. Error = %s\n", static_cast<void*>(pioreq),
                   const_cast<const LONG*>(&pusbdev->busy_mask), pavo_cora_status_name(removed));
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
    }
    // Statuses are read before the descriptor is freed: once its free bit is set, another
    // processor may take the descriptor and zero it.
    const bool ok = pavo_usb_request_ok(pioreq);
    const NTSTATUS io_status = irp->IoStatus.Status;
    const USBD_STATUS urb_status = pioreq->urb.UrbHeader.Status;
    pavo_usb_free_ioreq(pusbdev, pioreq);
    pavo_usb_count_write_done(pusbdev, ep_num);
    // After removal, every write is reported failed whatever the device answered, so the core
    // still gets each buffer back exactly once.
    if (pavo_removed(ppavo)) {
        // The device is gone: the write failed, and its buffer still goes back exactly once.
        pavo_usb_finish_write(pusbdev, pcbuf, ep_num, CORA_STATUS_FAILURE);
        InterlockedDecrement(&pusbdev->inflight);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The transport's zero-length packet ends here: it is freed and never shown to the core.
    if (pcbuf != nullptr && pcbuf->data_len == 0) {
        pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
        InterlockedDecrement(&pusbdev->inflight);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The core asks for a pass itself when a data write's end leaves it work.
    if (ep_num != CORA_USB_EP_DATA) pavo_kick_main_process(ppavo);
    if (ok) {
        pavo_usb_finish_write(pusbdev, pcbuf, ep_num, CORA_STATUS_SUCCESS);
    } else {
        PAVO_LOG_E("Tx data URB in failure status: <0x%x, 0x%x>\n", static_cast<unsigned>(io_status),
                   static_cast<unsigned>(urb_status));
        // The device's status is input: the write failed, and the core hears it.
        pavo_usb_finish_write(pusbdev, pcbuf, ep_num, CORA_STATUS_FAILURE);
    }
    // The in-flight count drops last on every path, after the buffer and descriptor are settled,
    // so close cannot free the pool while this routine still touches it.
    InterlockedDecrement(&pusbdev->inflight);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The pipe-reset work routine (PASSIVE_LEVEL): each stalled read pipe is reset and cleared, then read again; a pipe
// that stalls again PAVO_USB_PIPE_RESET_LIMIT times without data, or that cannot be reset, has failed. Setting
// reset_idle is the routine's last touch of the device object: close may free it right after.
namespace {
// Queued by queue_pipe_reset with the device object as context, and at most one instance is queued
// at a time.
void pavo_usb_reset_pipes(PVOID context, NDIS_HANDLE /*work_item*/) {
    auto* pusbdev = static_cast<usbdev*>(context);
    for (;;) {
        KIRQL irql = PASSIVE_LEVEL;
        KeAcquireSpinLock(&pusbdev->reset_lock, &irql);
        // A closing transport resets nothing. Any bits still set are dropped, and the routine ends
        // so close can go on.
        const ULONG mask = pusbdev->closing != 0 ? 0 : pusbdev->reset_mask;
        // Every bit is taken in one go under the lock. Stalls that arrive while the pipes below
        // are reset set fresh bits, which the next turn of the loop picks up.
        pusbdev->reset_mask = 0;
        if (mask == 0) {
            // reset_queued is cleared under the same lock that queue_pipe_reset checks, so a stall
            // arriving afterwards queues a new work item instead of being lost.
            pusbdev->reset_queued = 0;
            KeReleaseSpinLock(&pusbdev->reset_lock, irql);
            // Signals close, which may free the device object at once. So the routine returns
            // without touching pusbdev again.
            NdisSetEvent(&pusbdev->reset_idle);
            return;
        }
        KeReleaseSpinLock(&pusbdev->reset_lock, irql);
        for (ULONG ep_num = 0; ep_num < PAVO_USB_ENDPOINT_COUNT; ++ep_num) {
            if ((mask & (1u << ep_num)) == 0) continue;
            pavo_usb_endpoint* pep = &pusbdev->ep[ep_num][PAVO_USB_DIR_IN];
            // Counts resets in a row for this endpoint; a read that delivers data sets it back to
            // 0. With a limit of 3, the fourth reset in a row reports the device failed instead,
            // and the log shows 3 resets done.
            const LONG resets = InterlockedIncrement(&pusbdev->pipe_resets[ep_num]);
            if (pep->ppipe == nullptr || resets > PAVO_USB_PIPE_RESET_LIMIT) {
                PAVO_LOG_E("Endpoint %d keeps stalling after %d resets; the device has failed\n",
                           static_cast<int>(ep_num), static_cast<int>(resets - 1));
                pavo_usb_report_failed(pusbdev);
                continue;
            }
            URB urb{};
            // A synchronous reset that also clears the device's halt on the endpoint. It runs at
            // PASSIVE level because UsbDevCallUSBD waits for the answer.
            UsbBuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pep->ppipe);
            const cora_status reset = UsbDevCallUSBD(pusbdev, &urb);
            if (reset != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot reset the stalled pipe of endpoint %d [status= %s]\n", static_cast<int>(ep_num),
                           pavo_cora_status_name(reset));
                pavo_usb_report_failed(pusbdev);
                continue;
            }
            PAVO_LOG_W("Stalled pipe of endpoint %d reset\n", static_cast<int>(ep_num));
            // Every read the halt ended is posted again, so the pipe keeps its reads in flight.
            LONG reads = InterlockedExchange(&pusbdev->halted_reads[ep_num], 0);
            for (; reads > 0; --reads) {
                // Stops re-posting once close, suspend or removal has begun, as read_again does.
                if (pusbdev->closing != 0 || pusbdev->reads_stopped != 0 || pavo_removed(pusbdev->ppavo)) {
                    break;
                }
                const cora_status posted = pavo_usb_submit_rx_urb(pusbdev, ep_num, pavo_usb_read_size(ep_num));
                if (posted != CORA_STATUS_SUCCESS) {
                    PAVO_LOG_E("Failed to post a fresh read on endpoint %d [status= %s]\n", static_cast<int>(ep_num),
                               pavo_cora_status_name(posted));
                }
            }
        }
    }
}
}  // namespace

// --- Synchronous transfers -----------------------------------------------------------------------------------------

cora_status mp_usb_synch_io(usbdev* pusbdev, pavo_usb_endpoint* pep, cora_buffer* pcbuf, ULONG timeout_ms) {
    // The event lives on this stack frame and is the completion context. That is why a timed-out
    // request is always waited out before returning.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ioreq* pioreq = nullptr;
    // Unlike reads and writes, the descriptor is left TAKEN and the in-flight count is not raised,
    // so close's busy walk takes it off the set but does not cancel it.
    if (pavo_usb_alloc_ioreq(pusbdev, pep, pavo_usb_synch_io_complete, &event, pcbuf, &pioreq) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to create new I/O request descriptor in mp_usb_synch_io\n");
        return CORA_STATUS_RESOURCE;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    const NTSTATUS status = IofCallDriver(pusbdev->pdo, pioreq->irp);
    if (status == STATUS_PENDING) {
        // A timeout of 0 means the default PAVO_USB_CONFIG_TIMEOUT_MS.
        const ULONG wait_ms = timeout_ms != 0 ? timeout_ms : PAVO_USB_CONFIG_TIMEOUT_MS;
        if (!pavo_usb_wait(&event, wait_ms)) {
            // No answer in time: the request is called back and waited for, then the transfer has failed.
            PAVO_LOG_E("mp_usb_synch_io timed out after %d ms\n", static_cast<int>(wait_ms));
            // The IRP and the caller's buffer stay in use until the completion runs, so after
            // cancelling, the wait has no limit. The result is TIMEOUT even if the transfer
            // finished at the last moment.
            IoCancelIrp(pioreq->irp);
            pavo_usb_wait_forever(&event);
            cstatus = CORA_STATUS_TIMEOUT;
        } else if (!pavo_usb_request_ok(pioreq)) {
            PAVO_LOG_E("mp_usb_synch_io failed with status code 0x%x\n",
                       static_cast<unsigned>(pioreq->urb.UrbHeader.Status));
            cstatus = CORA_STATUS_FAILURE;
        }
    } else if (status != STATUS_SUCCESS) {
        PAVO_LOG_E("mp_usb_synch_io IoCallDriver failed with code 0x%x\n", static_cast<unsigned>(status));
        cstatus = CORA_STATUS_FAILURE;
    }
    // The descriptor goes back here, not in the completion routine, which only signals. By now the
    // completion has run on every path, including a non-pending return from IofCallDriver.
    pavo_usb_free_ioreq(pusbdev, pioreq);
    return cstatus;
}

NTSTATUS pavo_usb_synch_io_complete(DEVICE_OBJECT* /*device_object*/, IRP* /*irp*/, PVOID context) {
    auto* pioreq = static_cast<ioreq*>(context);
    if (pioreq == nullptr || pioreq->pusbdev == nullptr || pioreq->completion_context == nullptr) {
        PAVO_ASSERT_TEXT(false, "pioreq && pioreq->completion_context");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    usbdev* pusbdev = pioreq->pusbdev;
    // A failed removal means close took the bit off first. The waiter is still woken, so the
    // synchronous caller never hangs.
    const cora_status removed = pavo_usb_leave_busy(pusbdev, pioreq);
    if (removed != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to remove node %p from busy list %p. Error = %s\n", static_cast<void*>(pioreq),
                   const_cast<const LONG*>(&pusbdev->busy_mask), pavo_cora_status_name(removed));
    }
    // Setting the event is the routine's last step; the waiter then reads the statuses and frees
    // the descriptor.
    KeSetEvent(static_cast<KEVENT*>(pioreq->completion_context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

cora_status pavo_write_data_sync(void* handle, cora_buffer* pcbuf, ULONG port, ULONG timeout_ms) {
    auto* ppavo = static_cast<pavo_adapter*>(handle);
    cora_status cstatus = CORA_STATUS_SUCCESS;
    usbdev* pusbdev = pavo_usb_io_target(ppavo, pcbuf, port, "pavo_write_data_sync", &cstatus);
    if (pusbdev == nullptr) return cstatus;
    pavo_usb_endpoint* pep = &pusbdev->ep[port][PAVO_USB_DIR_OUT];
    // The length is saved before the transfer, since the zero-length-packet decision must use what
    // was sent.
    const ULONG length = pcbuf->data_len;
    cstatus = mp_usb_synch_io(pusbdev, pep, pcbuf, timeout_ms);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure to write a USB synch_io\n");
        return cstatus;
    }
    // The zero-length packet goes out asynchronously after a successful synchronous write. Its
    // result is not part of the returned status.
    if (pavo_usb_needs_zlp(pep, length)) {
        PAVO_LOG_I("Writing ZLP followed by a pkt of size: %d\n", static_cast<int>(length));
        pavo_usb_write_zlp(ppavo, port);
    }
    return cstatus;
}

cora_status pavo_read_data_sync(void* handle, cora_buffer* pcbuf, ULONG port, ULONG timeout_ms) {
    auto* ppavo = static_cast<pavo_adapter*>(handle);
    cora_status cstatus = CORA_STATUS_SUCCESS;
    usbdev* pusbdev = pavo_usb_io_target(ppavo, pcbuf, port, "pavo_read_data_sync", &cstatus);
    if (pusbdev == nullptr) return cstatus;
    // The read uses the caller's buffer as it is and does not touch the read places or counters of
    // the posted reads.
    return mp_usb_synch_io(pusbdev, &pusbdev->ep[port][PAVO_USB_DIR_IN], pcbuf, timeout_ms);
}

// --- Queries -------------------------------------------------------------------------------------------------------

cora_status pavo_usb_get_cmd_urb_pending(void* handle, UCHAR* pposted, ULONG /*port*/) {
    auto* ppavo = static_cast<pavo_adapter*>(handle);
    if (ppavo == nullptr || pposted == nullptr) {
        PAVO_ASSERT(ppavo && pposted);
        return CORA_STATUS_INVAL;
    }
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_usb_get_cmd_urb_pending");
    // Unlike the other entry points, a detached device answers FAILURE here, not AGAIN.
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    if (pusbdev->attached == 0) {
        PAVO_LOG_E("Device not attached. Returning failure\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_usb_log_counters(pusbdev);
    *pposted = pusbdev->rx_cmd_urb_pending != 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_usb_is_adapter_busy(pavo_adapter* ppavo, UCHAR* pbusy) {
    if (ppavo == nullptr || pbusy == nullptr) {
        PAVO_ASSERT(ppavo && pbusy);
        return CORA_STATUS_INVAL;
    }
    *pbusy = 1;
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_usb_is_adapter_busy");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    UCHAR core_busy = 1;
    const cora_status cstatus = pavo_get_adapter_busy(ppriv, &core_busy, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    const LONG tx_data = pusbdev->tx_data_urb_pending;
    PAVO_LOG_I("SS Adapter_Busy:%d num_tx_data_urb:%d\n", static_cast<int>(core_busy), static_cast<int>(tx_data));
    *pbusy = static_cast<UCHAR>(core_busy | static_cast<UCHAR>(tx_data & 0xFF));
    return CORA_STATUS_SUCCESS;
}

// --- Module operations ---------------------------------------------------------------------------------------------

cora_status pavo_hid::open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    usbdev* pusbdev = nullptr;
    // Order matters: register allocates the device object and pool, attach configures the device,
    // and the module handle is set last. So pavo_usb_get_dev finds nothing until the transport is
    // usable, and a failure frees what was built.
    cora_status cstatus = pavo_usb_register_dev(ppavo, &pusbdev);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open pavo hid device (USB) [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_usb_attach_device(pusbdev);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to attach device...\n");
        pavo_usb_free_dev(pusbdev);
        return cstatus;
    }
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_HID, pusbdev);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle with main [status= %s]\n", pavo_cora_status_name(cstatus));
        pavo_usb_free_dev(pusbdev);
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_hid::start(pavo_adapter* ppavo) {
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_hid::start");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    if (pusbdev->attached == 0) {
        PAVO_LOG_E("Device not attached. Returning failure from pavo_hid::start\n");
        return CORA_STATUS_AGAIN;
    }
    // Cleared before any read is posted, because read_again, the reset routine and recv_complete
    // all refuse to post while it is set.
    InterlockedExchange(&pusbdev->reads_stopped, 0);
    // Only the reads missing from the set: a wake from host sleep finds the reads it slept with still posted.
    if (pusbdev->rx_cmd_urb_pending == 0) {
        const cora_status cstatus = pavo_usb_submit_rx_urb(pusbdev, CORA_USB_EP_CMD_EVENT, PAVO_USB_CMD_RX_SIZE);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to submit URB for command response\n");
            return cstatus;
        }
    }
    // Posts only the missing data reads. Example: with four places and one already posted, three
    // are submitted.
    for (LONG posted = pusbdev->rx_data_urb_pending; posted < static_cast<LONG>(PAVO_USB_MAX_RX_DATA_URB); ++posted) {
        const cora_status cstatus = pavo_usb_submit_rx_urb(pusbdev, CORA_USB_EP_DATA, PAVO_USB_DATA_RX_SIZE);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to submit URB for data rx\n");
            return cstatus;
        }
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// Aborts each configured pipe of the list (PASSIVE_LEVEL); the last failure, or success.
template <ULONG N>
cora_status pavo_usb_abort_each(usbdev* pusbdev, const pavo_usb_endpoint* const (&pipes)[N]) {
    // Only the last failure is kept; every configured pipe is still aborted, and unconfigured ones
    // are skipped.
    cora_status result = CORA_STATUS_SUCCESS;
    for (const pavo_usb_endpoint* pep : pipes) {
        if (pep->ppipe == nullptr) continue;
        URB urb{};
        UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, pep->ppipe);
        const cora_status cstatus = UsbDevCallUSBD(pusbdev, &urb);
        if (cstatus != CORA_STATUS_SUCCESS) result = cstatus;
    }
    return result;
}

}  // namespace

// The USB stack holds the reads of a suspended device: left posted, they would be posted a second time at D0.
cora_status pavo_hid::stop_reads(pavo_adapter* ppavo) {
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_hid::stop_reads");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    if (pusbdev->attached == 0) return CORA_STATUS_AGAIN;
    // Set before the aborts, so the completions of the aborted reads see it and do not post again.
    InterlockedExchange(&pusbdev->reads_stopped, 1);
    const pavo_usb_endpoint* reads[] = {
        &pusbdev->ep[CORA_USB_EP_DATA][PAVO_USB_DIR_IN],
        &pusbdev->ep[CORA_USB_EP_CMD_EVENT][PAVO_USB_DIR_IN],
    };
    const cora_status cstatus = pavo_usb_abort_each(pusbdev, reads);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot end the posted reads [status= %s]\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Both command and data pipes, writes first and then reads, so pending writes end before the reads
// are stopped.
cora_status pavo_usb_abort_pipes(usbdev* pusbdev) {
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    // Every configured pipe: a pipe whose read count already fell to zero may still have a completion to run.
    const pavo_usb_endpoint* order[] = {
        &pusbdev->ep[CORA_USB_EP_CMD_EVENT][PAVO_USB_DIR_OUT],
        &pusbdev->ep[CORA_USB_EP_DATA][PAVO_USB_DIR_OUT],
        &pusbdev->ep[CORA_USB_EP_DATA][PAVO_USB_DIR_IN],
        &pusbdev->ep[CORA_USB_EP_CMD_EVENT][PAVO_USB_DIR_IN],
    };
    return pavo_usb_abort_each(pusbdev, order);
}

cora_status pavo_hid::close(pavo_adapter* ppavo) {
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_hid::close");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    if (pusbdev->attached == 0) {
        PAVO_LOG_E("Device not attached. Returning failure from pavo_hid::close\n");
        return CORA_STATUS_AGAIN;
    }
    // An idle notification still in the stack comes back before its descriptor and IRP are freed.
    if (pusbdev->pending_ss_ioreq != nullptr && pusbdev->ss_urb_pending > 0) {
        pavo_usb_cancel_idle_notification(ppavo);
        for (ULONG waited_ms = 0; pusbdev->ss_urb_pending > 0 && waited_ms < PAVO_USB_CLOSE_DRAIN_MS; ++waited_ms) {
            NdisMSleep(1000);
        }
    }
    // The stack still holds the reserved descriptor, so the pointer is dropped without freeing it;
    // free_ss_ioreq then finds nothing to free.
    if (pusbdev->ss_urb_pending > 0) {
        PAVO_LOG_E("The idle notification never came back; its descriptor is not freed\n");
        pusbdev->pending_ss_ioreq = nullptr;
    }
    pavo_usb_free_ss_ioreq(pusbdev);
    // From here an ended read stays ended, and no pipe reset is queued.
    KIRQL irql = PASSIVE_LEVEL;
    // closing is set under reset_lock, so queue_pipe_reset either queued its work before this
    // point or sees closing and queues nothing.
    KeAcquireSpinLock(&pusbdev->reset_lock, &irql);
    InterlockedExchange(&pusbdev->closing, 1);
    KeReleaseSpinLock(&pusbdev->reset_lock, irql);
    // A reset under way may still post a read: it is over before the busy list is walked.
    NdisWaitEvent(&pusbdev->reset_idle, 0);

    for (;;) {
        // Each turn handles the lowest busy descriptor until the set is empty or there is no pool.
        const LONG busy = InterlockedCompareExchange(&pusbdev->busy_mask, 0, 0);
        if (busy == 0 || pusbdev->pool == nullptr) {
            PAVO_LOG_I("Busy list is empty.\n");
            break;
        }
        ioreq* pioreq = &pusbdev->pool[__builtin_ctz(static_cast<unsigned>(busy))];
        // A completion that took it off meanwhile keeps it; the next turn looks again.
        if (pavo_usb_leave_busy(pusbdev, pioreq) != CORA_STATUS_SUCCESS) continue;
        // Only a request still in the stack is cancelled. While the cancel is under way its completion leaves the
        // IRP alone; whichever of the two finishes second releases the descriptor.
        if (pioreq->irp != nullptr &&
            InterlockedCompareExchange(&pioreq->state, PAVO_IOREQ_CANCEL, PAVO_IOREQ_SUBMITTED) ==
                PAVO_IOREQ_SUBMITTED) {
            PAVO_LOG_I("Cancelling RxBusy Entry: %p\n", static_cast<void*>(pioreq));
            IoCancelIrp(pioreq->irp);
            // The completion, which may still be running, lowers the in-flight count itself.
            if (InterlockedExchange(&pioreq->state, PAVO_IOREQ_CANCEL_DONE) == PAVO_IOREQ_COMPLETED)
                pavo_usb_free_ioreq(pusbdev, pioreq);
        }
    }
    // Aborting the pipes ends any request the busy walk did not cancel.
    pavo_usb_abort_pipes(pusbdev);

    // Nothing is freed while a completion routine may still run. The count is read interlocked: a completion's last
    // decrement then orders everything it did before what close frees.
    ULONG waited_ms = 0;
    // Waits up to PAVO_USB_CLOSE_DRAIN_MS polls of one millisecond each, aborting the pipes again
    // every PAVO_USB_CLOSE_ABORT_AGAIN_MS polls.
    while (InterlockedCompareExchange(&pusbdev->inflight, 0, 0) > 0 && waited_ms < PAVO_USB_CLOSE_DRAIN_MS) {
        PAVO_LOG_I("waiting for all pending urb to return\n");
        NdisMSleep(1000);
        ++waited_ms;
        // A completion that ran as close began may have posted its read again behind the aborts.
        if (waited_ms % PAVO_USB_CLOSE_ABORT_AGAIN_MS == 0) pavo_usb_abort_pipes(pusbdev);
    }
    if (InterlockedCompareExchange(&pusbdev->inflight, 0, 0) > 0) {
        // Freeing now would hand the stack freed memory: the device object is left behind instead.
        PAVO_LOG_E("%d USB requests never came back; the USB device object is not freed\n",
                   static_cast<int>(pusbdev->inflight));
        // The module handle is still cleared, so later calls cannot find the device object left
        // behind, and close reports TIMEOUT.
        pavo_set_module_handle(ppavo, PAVO_MODULE_ID_HID, PAVO_MODULE_HANDLE_EMPTY);
        return CORA_STATUS_TIMEOUT;
    }

    // The handle is cleared before the free, so nothing can look up the object while it is being
    // freed.
    const cora_status cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_HID, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to perform set_module_handle in USB   HID close \n");
        return cstatus;
    }
    pavo_usb_free_dev(pusbdev);
    return CORA_STATUS_SUCCESS;
}

// --- Device object -------------------------------------------------------------------------------------------------

void pavo_usb_free_dev(usbdev* pusbdev) {
    // Accepts a device object at any stage of register_dev's setup. Every member is checked before
    // it is freed, so each failure path there can call it.
    if (pusbdev == nullptr) return;
    pavo_usb_free_ss_ioreq(pusbdev);
    if (pusbdev->reset_work_item != nullptr) NdisFreeIoWorkItem(pusbdev->reset_work_item);
    pusbdev->reset_work_item = nullptr;
    // The masks are cleared before the pool goes, so no descriptor can be taken from freed memory.
    InterlockedExchange(&pusbdev->free_mask, 0);
    InterlockedExchange(&pusbdev->busy_mask, 0);
    if (pusbdev->pool != nullptr) {
        for (ULONG i = 0; i < PAVO_USB_IOREQ_POOL_SIZE; ++i) {
            if (pusbdev->pool[i].irp != nullptr) IoFreeIrp(pusbdev->pool[i].irp);
        }
        pavo_free_memory(pusbdev->pool);
    }
    pusbdev->pool = nullptr;
    pavo_free_memory(pusbdev);
}

cora_status pavo_usb_register_dev(pavo_adapter* ppavo, usbdev** ppusbdev) {
    if (ppavo == nullptr || ppusbdev == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_register_dev\n");
        return CORA_STATUS_INVAL;
    }
    *ppusbdev = nullptr;
    usbdev* pusbdev = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(usbdev), &pusbdev, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pusbdev->ppavo = ppavo;
    // Every request this transport builds is sent to this PDO. Without one, nothing else is set
    // up.
    NdisMGetDeviceProperty(ppavo->ndis_adapter_handle, &pusbdev->pdo, nullptr, nullptr, nullptr, nullptr);
    if (pusbdev->pdo == nullptr) {
        PAVO_LOG_E("No physical device object for the USB device\n");
        pavo_usb_free_dev(pusbdev);
        return CORA_STATUS_NO_SUCH_DEVICE;
    }

    KeInitializeSpinLock(&pusbdev->reset_lock);
    NdisInitializeEvent(&pusbdev->reset_idle);
    // Starts signalled: no reset is under way, so close's wait passes when no stall ever happened.
    NdisSetEvent(&pusbdev->reset_idle);
    // Without it a stalled read is only posted again, and the device ends reported failed.
    pusbdev->reset_work_item = NdisAllocateIoWorkItem(ppavo->ndis_adapter_handle);
    if (pusbdev->reset_work_item == nullptr) PAVO_LOG_E("Failed to allocate the pipe reset work item\n");

    cstatus = pavo_alloc_memory(sizeof(ioreq), &pusbdev->pending_ss_ioreq, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to allocate memory to USB IO Desc.\n");
        pavo_usb_free_dev(pusbdev);
        return cstatus;
    }
    pusbdev->pending_ss_ioreq->pusbdev = pusbdev;
    // Each IRP gets one stack location more than the PDO's stack needs; it is allocated once and
    // reused for every idle notification.
    pusbdev->pending_ss_ioreq->irp = IoAllocateIrp(static_cast<CHAR>(pusbdev->pdo->StackSize + 1), FALSE);
    if (pusbdev->pending_ss_ioreq->irp == nullptr) {
        PAVO_LOG_E("Failed to allocate Irp \n");
        pavo_usb_free_dev(pusbdev);
        return CORA_STATUS_RESOURCE;
    }

    const ULONG pool_size = PAVO_USB_IOREQ_POOL_SIZE * static_cast<ULONG>(sizeof(ioreq));
    PAVO_LOG_I("pavo_register dev pool_size=%d\n", static_cast<int>(pool_size));
    cstatus = pavo_alloc_memory(pool_size, &pusbdev->pool, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_usb_free_dev(pusbdev);
        return cstatus;
    }
    // Every slot gets its own IRP, then is marked TAKEN and released through free_ioreq, which
    // sets its free bit. A slot whose IRP allocation fails is never made free.
    for (ULONG i = 0; i < PAVO_USB_IOREQ_POOL_SIZE; ++i) {
        ioreq* pioreq = &pusbdev->pool[i];
        // Allocated here once and reused by every request the descriptor carries.
        pioreq->irp = IoAllocateIrp(static_cast<CHAR>(pusbdev->pdo->StackSize + 1), FALSE);
        if (pioreq->irp == nullptr) {
            PAVO_LOG_E("Failed to allocate Irp \n");
            pavo_usb_free_dev(pusbdev);
            return CORA_STATUS_RESOURCE;
        }
        pioreq->pusbdev = pusbdev;
        pioreq->state = PAVO_IOREQ_TAKEN;
        pavo_usb_free_ioreq(pusbdev, pioreq);
    }
    *ppusbdev = pusbdev;
    return CORA_STATUS_SUCCESS;
}

cora_status UsbDevCallUSBD(usbdev* pusbdev, URB* purb) {
    if (pusbdev == nullptr || purb == nullptr) {
        PAVO_LOG_E("Invalid parameter in UsbDevCallUSBD\n");
        return CORA_STATUS_INVAL;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    // The IRP is built with its own event and a status block on this stack, and the I/O manager
    // frees it when it completes. So this function waits for that completion on every path before
    // returning.
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pusbdev->pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &io_status);
    if (irp == nullptr) {
        PAVO_LOG_E("IoBuildDeviceIoControlRequest failed irp=NULL\n");
        return CORA_STATUS_RESOURCE;
    }
    // The URB travels in Argument1 of the next stack location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = purb;
    NTSTATUS status = IofCallDriver(pusbdev->pdo, irp);
    if (status == STATUS_PENDING) {
        if (!pavo_usb_wait(&event, PAVO_USB_CONFIG_TIMEOUT_MS)) {
            // The I/O manager frees the IRP when it completes; only then may the URB and the event go.
            PAVO_LOG_E("USB request timed out after %d ms\n", static_cast<int>(PAVO_USB_CONFIG_TIMEOUT_MS));
            // After a timeout the IRP is cancelled and still waited for, because the I/O manager
            // writes io_status and signals the event, both on this stack, when it finally
            // completes.
            IoCancelIrp(irp);
            pavo_usb_wait_forever(&event);
            return CORA_STATUS_TIMEOUT;
        }
        status = io_status.Status;
    } else {
        status = io_status.Status;
    }
    // A negative NTSTATUS is an error. A success or informational value then falls through to the
    // URB's own status.
    if (status < 0) {
        PAVO_LOG_E("IoCallDriver FAILED Status=0x%X\n", static_cast<unsigned>(status));
        return CORA_STATUS_FAILURE;
    }
    // A negative USBD status likewise marks a failed URB even when the IRP succeeded.
    if (purb->UrbHeader.Status < 0) {
        PAVO_LOG_E("URB Status=0x%X\n", static_cast<unsigned>(purb->UrbHeader.Status));
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// One GET_DESCRIPTOR_FROM_DEVICE read into buffer; the bytes the device moved in *pmoved.
cora_status pavo_usb_read_descriptor(usbdev* pusbdev, UCHAR type, PVOID buffer, ULONG length, ULONG* pmoved) {
    URB urb{};
    // Descriptor index 0 and language 0. The length limits the transfer, and the URB reports how
    // many bytes actually moved.
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr, length,
                                 nullptr);
    const cora_status cstatus = UsbDevCallUSBD(pusbdev, &urb);
    *pmoved = cstatus == CORA_STATUS_SUCCESS ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return cstatus;
}

// The configuration header the device sent is believable: its own length and type, and a total that holds it.
bool pavo_usb_config_header_sound(const USB_CONFIGURATION_DESCRIPTOR* pconfig, ULONG moved) {
    // moved is checked first, so the header fields are trusted only when at least a full header
    // arrived. The total must cover at least the header.
    return moved >= USB_CONFIGURATION_DESCRIPTOR_LENGTH && pconfig->bLength >= USB_CONFIGURATION_DESCRIPTOR_LENGTH &&
           pconfig->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
           pconfig->wTotalLength >= USB_CONFIGURATION_DESCRIPTOR_LENGTH;
}

}  // namespace

cora_status pavo_usb_get_config(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR** ppconfig) {
    if (pusbdev == nullptr || ppconfig == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_get_config\n");
        return CORA_STATUS_INVAL;
    }
    *ppconfig = nullptr;
    // The first read asks only for the header, USB_CONFIGURATION_DESCRIPTOR_LENGTH bytes, to learn
    // wTotalLength.
    ULONG length = USB_CONFIGURATION_DESCRIPTOR_LENGTH;
    USB_CONFIGURATION_DESCRIPTOR* pconfig = nullptr;
    if (pavo_alloc_memory(length, &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_usb_get_config failed\n");
        return CORA_STATUS_RESOURCE;
    }
    ULONG moved = 0;
    if (pavo_usb_read_descriptor(pusbdev, USB_CONFIGURATION_DESCRIPTOR_TYPE, pconfig, length, &moved) !=
        CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_usb_get_config failed\n");
        pavo_free_memory(pconfig);
        return CORA_STATUS_RESOURCE;
    }
    if (!pavo_usb_config_header_sound(pconfig, moved)) {
        PAVO_LOG_E("Configuration descriptor refused: %d bytes, length %d, type %d\n", static_cast<int>(moved),
                   static_cast<int>(moved > 0 ? pconfig->bLength : 0), static_cast<int>(moved > 1 ? pconfig->bDescriptorType : 0));
        pavo_free_memory(pconfig);
        return CORA_STATUS_INVALID_DATA;
    }
    const ULONG total = pconfig->wTotalLength;
    // A total equal to the header length means the header is the whole descriptor and no second
    // read is made.
    if (total > length) {
        PAVO_LOG_I("TransferBufferLength=%d wTotalLength=%d>%d\n", static_cast<int>(moved), static_cast<int>(total),
                   static_cast<int>(length));
        pavo_free_memory(pconfig);
        pconfig = nullptr;
        // Example: a header reporting wTotalLength 32 is followed by a fresh 32-byte allocation
        // and a second read that must move all 32 bytes.
        length = total;
        if (pavo_alloc_memory(length, &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_usb_get_config failed\n");
            return CORA_STATUS_RESOURCE;
        }
        if (pavo_usb_read_descriptor(pusbdev, USB_CONFIGURATION_DESCRIPTOR_TYPE, pconfig, length, &moved) !=
            CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_usb_get_config failed\n");
            pavo_free_memory(pconfig);
            return CORA_STATUS_RESOURCE;
        }
        // The whole descriptor must arrive, and say the same total as its header did.
        if (!pavo_usb_config_header_sound(pconfig, moved) || moved != total || pconfig->wTotalLength != total) {
            PAVO_LOG_E("Configuration descriptor refused: %d of %d bytes, total now %d\n", static_cast<int>(moved),
                       static_cast<int>(total),
                       static_cast<int>(moved >= USB_CONFIGURATION_DESCRIPTOR_LENGTH ? pconfig->wTotalLength : 0));
            pavo_free_memory(pconfig);
            return CORA_STATUS_INVALID_DATA;
        }
    }
    *ppconfig = pconfig;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_usb_get_device_descriptor(usbdev* pusbdev, USB_DEVICE_DESCRIPTOR* pdescriptor) {
    if (pusbdev == nullptr || pdescriptor == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_get_device_descriptor\n");
        return CORA_STATUS_INVAL;
    }
    USB_DEVICE_DESCRIPTOR* pbuffer = nullptr;
    // The descriptor is read into a separate allocation and copied out only once checked, so the
    // caller's structure is left untouched on failure.
    if (pavo_alloc_memory(sizeof(USB_DEVICE_DESCRIPTOR), &pbuffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) !=
        CORA_STATUS_SUCCESS) {
        return CORA_STATUS_RESOURCE;
    }
    ULONG moved = 0;
    cora_status cstatus =
        pavo_usb_read_descriptor(pusbdev, USB_DEVICE_DESCRIPTOR_TYPE, pbuffer, sizeof(USB_DEVICE_DESCRIPTOR), &moved);
    // The device must send exactly USB_DEVICE_DESCRIPTOR_LENGTH bytes and name itself a device
    // descriptor; anything else is INVALID_DATA.
    if (cstatus == CORA_STATUS_SUCCESS &&
        (moved != USB_DEVICE_DESCRIPTOR_LENGTH || pbuffer->bLength < USB_DEVICE_DESCRIPTOR_LENGTH ||
         pbuffer->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)) {
        PAVO_LOG_E("Device descriptor refused: %d bytes\n", static_cast<int>(moved));
        cstatus = CORA_STATUS_INVALID_DATA;
    }
    if (cstatus == CORA_STATUS_SUCCESS) *pdescriptor = *pbuffer;
    pavo_free_memory(pbuffer);
    return cstatus;
}

cora_status pavo_usb_get_interface_list(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR* pconfig,
                                        USBD_INTERFACE_LIST_ENTRY** pplist) {
    if (pusbdev == nullptr || pconfig == nullptr || pplist == nullptr) return CORA_STATUS_INVAL;
    *pplist = nullptr;
    // One entry more than there are interfaces, which ends the list passed to
    // USBD_CreateConfigurationRequestEx. Only entry 0 is filled, and attach refuses devices
    // without exactly one interface.
    const ULONG entries = static_cast<ULONG>(pconfig->bNumInterfaces) + 1;
    USBD_INTERFACE_LIST_ENTRY* plist = nullptr;
    const cora_status cstatus = pavo_alloc_memory(entries * static_cast<ULONG>(sizeof(USBD_INTERFACE_LIST_ENTRY)),
                                                  &plist, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // All wildcards (-1): the first interface descriptor found in the configuration.
    plist[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(pconfig, pconfig, -1, -1, -1, -1, -1);
    if (plist[0].InterfaceDescriptor == nullptr) {
        pavo_free_memory(plist);
        return CORA_STATUS_FAILURE;
    }
    *pplist = plist;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_usb_select_config(usbdev* pusbdev, USB_CONFIGURATION_DESCRIPTOR* pconfig,
                                   USBD_INTERFACE_LIST_ENTRY* plist, URB** ppurb) {
    if (pusbdev == nullptr || pconfig == nullptr || plist == nullptr || ppurb == nullptr) return CORA_STATUS_INVAL;
    *ppurb = USBD_CreateConfigurationRequestEx(pconfig, plist);
    // Interface is filled in by USBD_CreateConfigurationRequestEx; without it there are no pipes
    // to set up.
    if (*ppurb == nullptr || plist[0].Interface == nullptr) {
        PAVO_LOG_E("USBD_CreateConfigurationRequestEx failed\n");
        return CORA_STATUS_RESOURCE;
    }
    USBD_INTERFACE_INFORMATION* pinterface = plist[0].Interface;
    // Each pipe's maximum transfer size is set before the configuration is selected, since the USB
    // stack reads it during the select.
    for (ULONG i = 0; i < pinterface->NumberOfPipes; ++i) {
        pinterface->Pipes[i].MaximumTransferSize = PAVO_USB_MAX_TRANSFER_SIZE;
    }
    // On success the USB stack fills the pipe handles in plist[0].Interface, which
    // configure_endpoints reads next. The URB is freed by attach.
    const cora_status cstatus = UsbDevCallUSBD(pusbdev, *ppurb);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_usb_select_config failed, status=0x%x\n", static_cast<unsigned>(cstatus));
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_fw_dnld_required(pavo_adapter* ppavo, UCHAR value) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    ppavo->fw_dnld_required = value;
    return CORA_STATUS_SUCCESS;
}

cora_status mp_usb_configure_endpoints(usbdev* pusbdev, USBD_INTERFACE_INFORMATION* pinterface) {
    if (pusbdev == nullptr || pinterface == nullptr) return CORA_STATUS_INVAL;
    USB_DEVICE_DESCRIPTOR descriptor{};
    const cora_status cstatus = pavo_usb_get_device_descriptor(pusbdev, &descriptor);
    // Starts as a boot loader, so a device whose descriptor cannot be read is treated as needing a
    // firmware download.
    UCHAR boot_loader = 1;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Fail to get USB device descriptor, Set FW download reauired to TRUE\n");
    } else {
        boot_loader = 0;
        // A vendor and product pair from PAVO_USB_BOOT_LOADER_IDS marks the device as running its
        // boot loader, so firmware must be downloaded.
        for (const pavo_usb_id& id : PAVO_USB_BOOT_LOADER_IDS) {
            if (descriptor.idVendor == id.vendor && descriptor.idProduct == id.product) boot_loader = 1;
        }
        PAVO_LOG_I("USB VID:0x%x, PID:0x%x\n", descriptor.idVendor, descriptor.idProduct);
    }
    pavo_set_fw_dnld_required(pusbdev->ppavo, boot_loader);

    for (ULONG i = 0; i < pinterface->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& pipe = pinterface->Pipes[i];
        // The pipe number, counted from 1, is used only in the log.
        const ULONG number = i + 1;
        PAVO_LOG_I("EP#[%d]: MaxPacket %d Address 0x%x Interval %d Type %d Handle %p MaxTransfer %d Flags 0x%x\n",
                   static_cast<int>(number), pipe.MaximumPacketSize, pipe.EndpointAddress, pipe.Interval,
                   static_cast<int>(pipe.PipeType), pipe.PipeHandle, static_cast<int>(pipe.MaximumTransferSize),
                   static_cast<unsigned>(pipe.PipeFlags));
        const ULONG direction = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) ? PAVO_USB_DIR_IN : PAVO_USB_DIR_OUT;
        ULONG ep_num = 0;
        switch (pipe.PipeType) {
            case UsbdPipeTypeControl:
                ep_num = 0;
                break;
            case UsbdPipeTypeBulk:
                // Bulk pipes are filed under their endpoint number, the address's low seven bits;
                // 0x82 becomes endpoint 2 IN. Numbers past the table are skipped.
                ep_num = pipe.EndpointAddress & 0x7F;
                if (ep_num >= PAVO_USB_ENDPOINT_COUNT) continue;
                break;
            case UsbdPipeTypeInterrupt:
                PAVO_LOG_E("EP#[%d]: Interrupt endpoint [%s] \n", static_cast<int>(number),
                           direction == PAVO_USB_DIR_IN ? "IN" : "OUT");
                PAVO_ASSERT_TEXT(false, "FALSE");
                // Interrupt pipes and unknown types are skipped and leave no trace in the table.
                continue;
            default:
                PAVO_LOG_E("EP#[%d]: Invalid Pipe Type 0x%X\n", static_cast<int>(number),
                           static_cast<unsigned>(pipe.PipeType));
                PAVO_ASSERT_TEXT(false, "FALSE");
                continue;
        }
        pavo_usb_endpoint* pep = &pusbdev->ep[ep_num][direction];
        // A second pipe for the same slot replaces the first.
        PAVO_ASSERT_TEXT(pep->ppipe == nullptr, "(ep)->ppipe == NULL");
        pep->ppipe = pipe.PipeHandle;
        pep->pkt_size = pipe.MaximumPacketSize;
        pep->ep_num = static_cast<UCHAR>(ep_num);
        pep->ep_address = pipe.EndpointAddress;
    }
    // The status is the device-descriptor read's. A device whose descriptor cannot be read fails
    // configuration even though its pipes were recorded.
    return cstatus;
}

cora_status pavo_usb_attach_device(usbdev* pusbdev) {
    if (pusbdev == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_attach_device\n");
        return CORA_STATUS_INVAL;
    }
    // attached stays 0 on every failure path, so the entry points that check it refuse I/O.
    pusbdev->attached = 0;
    USB_CONFIGURATION_DESCRIPTOR* pconfig = nullptr;
    USBD_INTERFACE_LIST_ENTRY* plist = nullptr;
    URB* purb = nullptr;
    cora_status cstatus = pavo_usb_get_config(pusbdev, &pconfig);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_usb_get_config failed\n");
        return cstatus;
    }
    PAVO_LOG_I("Configuration: length %d type %d total %d interfaces %d value %d string %d attributes 0x%x power %d\n",
               pconfig->bLength, pconfig->bDescriptorType, pconfig->wTotalLength, pconfig->bNumInterfaces,
               pconfig->bConfigurationValue, pconfig->iConfiguration, pconfig->bmAttributes, pconfig->MaxPower);
    // Only single-interface devices are accepted; the interface list and endpoint setup use entry
    // 0 only.
    if (pconfig->bNumInterfaces != 1) {
        PAVO_LOG_E("Device has invalid number of interfaces\n");
        cstatus = CORA_STATUS_FAILURE;
    }
    if (cstatus == CORA_STATUS_SUCCESS && pavo_usb_get_interface_list(pusbdev, pconfig, &plist) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_usb_get_interface_list failed\n");
        cstatus = CORA_STATUS_FAILURE;
    }
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_usb_select_config(pusbdev, pconfig, plist, &purb);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = mp_usb_configure_endpoints(pusbdev, plist[0].Interface);
        // Without both bulk pairs nothing can be sent or received: such a device is refused.
        if (cstatus == CORA_STATUS_SUCCESS) {
            // Walks both bulk endpoints, command/event through data, and requires an IN and an OUT
            // pipe on each.
            for (ULONG ep_num = CORA_USB_EP_CMD_EVENT; ep_num <= CORA_USB_EP_DATA; ++ep_num) {
                if (pusbdev->ep[ep_num][PAVO_USB_DIR_IN].ppipe == nullptr ||
                    pusbdev->ep[ep_num][PAVO_USB_DIR_OUT].ppipe == nullptr) {
                    PAVO_LOG_E("Device has no bulk pipe pair on endpoint %d\n", static_cast<int>(ep_num));
                    cstatus = CORA_STATUS_FAILURE;
                }
            }
        }
        if (cstatus == CORA_STATUS_SUCCESS) {
            pusbdev->attached = 1;
        } else {
            pusbdev->attached = 0;
            PAVO_LOG_E("Failed to configure endpoints using interface #1\n");
        }
    }
    // The descriptor, list and configuration URB are needed only during attach. The URB came from
    // the USB library's allocation, so it goes back with ExFreePool.
    pavo_free_memory(pconfig);
    if (plist != nullptr) pavo_free_memory(plist);
    if (purb != nullptr) ExFreePool(purb);
    return cstatus;
}

// --- Selective suspend ---------------------------------------------------------------------------------------------

// Re-arms the reserved descriptor and its IRP for one more idle notification (the IRP is kept between cycles).
cora_status pavo_usb_alloc_ss_ioreq(usbdev* pusbdev, PIO_COMPLETION_ROUTINE routine, PVOID context, ioreq** ppioreq) {
    if (pusbdev == nullptr || routine == nullptr || ppioreq == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_alloc_ss_ioreq. <%p, %p, %p>\n", static_cast<void*>(pusbdev),
                   reinterpret_cast<void*>(routine), static_cast<void*>(ppioreq));
        return CORA_STATUS_INVAL;
    }
    ioreq* pioreq = pusbdev->pending_ss_ioreq;
    *ppioreq = pioreq;
    // The reserved descriptor and its IRP are allocated once at register time. Without them no
    // idle notification can be sent.
    if (pioreq == nullptr || pioreq->irp == nullptr) return CORA_STATUS_RESOURCE;
    // The kept IRP is reset for one more cycle, which requires the previous notification's
    // completion to have run.
    IoReuseIrp(pioreq->irp, STATUS_SUCCESS);
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_TAKEN);
    pioreq->completion_context = context;
    pioreq->pusbdev = pusbdev;
    // The callback information lives in the device object, because the stack keeps a pointer to it
    // for as long as the notification is pending.
    pusbdev->idle_callback_info.IdleCallback = pavo_hid::pavo_usb_idle_request_callback;
    pusbdev->idle_callback_info.IdleContext = pioreq;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(pioreq->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = &pusbdev->idle_callback_info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    // The reserved descriptor's completion is always idle_notification_complete, whatever routine
    // the caller passed; the routine argument is only checked for null.
    IoSetCompletionRoutine(pioreq->irp, pavo_hid::pavo_usb_idle_notification_complete, pioreq, TRUE, TRUE, TRUE);
    pioreq->irp->Cancel = FALSE;
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH_LEVEL.
cora_status pavo_usb_send_idle_notification(pavo_adapter* ppavo) {
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_usb_send_idle_notification");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    if (pusbdev->attached == 0) {
        PAVO_LOG_E("Device not attached. Returning failure\n");
        return CORA_STATUS_AGAIN;
    }
    ioreq* pioreq = nullptr;
    const cora_status cstatus =
        pavo_usb_alloc_ss_ioreq(pusbdev, pavo_hid::pavo_usb_idle_notification_complete, nullptr, &pioreq);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to create new I/O request descriptor in pavo_usb_send_idle_notification. Status = 0x%x\n",
                   static_cast<unsigned>(cstatus));
        return CORA_STATUS_RESOURCE;
    }
    if (pusbdev->ss_urb_pending != 0) {
        PAVO_LOG_I(" ss_urb_pending %d\n", static_cast<int>(pusbdev->ss_urb_pending));
    }
    // Raised before the call and lowered by the completion as its last step, so close can wait for
    // it to reach 0.
    InterlockedIncrement(&pusbdev->ss_urb_pending);
    // ss_reported makes the sender and the completion agree on who reports the completion to NDIS.
    // 0 means neither is done, 1 means the sender is done, 2 means the completion ran.
    InterlockedExchange(&pusbdev->ss_reported, 0);
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_SUBMITTED);
    const NTSTATUS status = IofCallDriver(pusbdev->pdo, pioreq->irp);
    if (status == STATUS_PENDING) {
        // A completion that ran meanwhile left the report to us.
        if (InterlockedExchange(&pusbdev->ss_reported, 1) == 2) pavo_ndis_idle_notification_complete(ppavo);
        return CORA_STATUS_PENDING;
    }
    // Returned without any report from this side; a completion that ran before the call returned
    // found 0 and did not report either.
    if (status == STATUS_SUCCESS) {
        PAVO_LOG_I("pavo_usb_send_idle_notification success\n");
        return CORA_STATUS_SUCCESS;
    }
    PAVO_LOG_E("pavo_usb_send_idle_notification IoCallDriver failed with code 0x%x\n", static_cast<unsigned>(status));
    return CORA_STATUS_FAILURE;
}

// Runs at up to DISPATCH_LEVEL. Only a request still in the USB stack is cancelled, and only once.
cora_status pavo_usb_cancel_idle_notification(pavo_adapter* ppavo) {
    usbdev* pusbdev = pavo_usb_get_dev(ppavo, "pavo_usb_cancel_idle_notification");
    if (pusbdev == nullptr) return CORA_STATUS_INVAL;
    ioreq* pioreq = pusbdev->pending_ss_ioreq;
    if (pioreq == nullptr) {
        PAVO_LOG_E("No pending_ss_ioreq\n");
        return CORA_STATUS_FAILURE;
    }
    // Moves SUBMITTED to CANCEL once. A notification that has completed, is not yet sent, or is
    // already being cancelled is left alone, and the call still succeeds.
    if (InterlockedCompareExchange(&pioreq->state, PAVO_IOREQ_CANCEL, PAVO_IOREQ_SUBMITTED) != PAVO_IOREQ_SUBMITTED) {
        return CORA_STATUS_SUCCESS;
    }
    if (pioreq->irp != nullptr && pioreq->irp->Cancel == FALSE) IoCancelIrp(pioreq->irp);
    return CORA_STATUS_SUCCESS;
}

// Runs at PASSIVE_LEVEL in the USB hub's context: the hub is ready to suspend the device.
void pavo_hid::pavo_usb_idle_request_callback(PVOID context) {
    PAVO_LOG_I("%s()... \n", "pavo_hid::pavo_usb_idle_request_callback");
    auto* pioreq = static_cast<ioreq*>(context);
    if (pioreq == nullptr || pioreq->pusbdev == nullptr) {
        PAVO_LOG_E("Invalid parameter in pavo_usb_idle_request_callback %p\n", context);
        return;
    }
    // The hub is waiting for this confirmation before it suspends the device; the NDIS layer
    // decides what to do next.
    pavo_ndis_idle_notification_confirm(pioreq->pusbdev->ppavo);
}

// Runs at up to DISPATCH_LEVEL. Completed, failed and cancelled requests end alike; the IRP stays with the driver
// for the next idle notification.
NTSTATUS pavo_hid::pavo_usb_idle_notification_complete(DEVICE_OBJECT* /*device_object*/, IRP* irp, PVOID context) {
    PAVO_LOG_I("%s()... \n", "pavo_hid::pavo_usb_idle_notification_complete");
    auto* pioreq = static_cast<ioreq*>(context);
    if (irp == nullptr || pioreq == nullptr || pioreq->pusbdev == nullptr) {
        PAVO_LOG_E("Invalid parameters in pavo_usb_idle_notification_complete <%p, %p>\n", static_cast<void*>(irp),
                   context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    usbdev* pusbdev = pioreq->pusbdev;
    // Marks the reserved descriptor completed, so a later cancel finds nothing to cancel.
    InterlockedExchange(&pioreq->state, PAVO_IOREQ_COMPLETED);
    // Reports only if the sender already stored 1. If the sender has not reached its exchange yet,
    // it finds 2 and reports instead.
    if (InterlockedExchange(&pusbdev->ss_reported, 2) == 1) pavo_ndis_idle_notification_complete(pusbdev->ppavo);
    // The last touch: a close waiting for the request may free the descriptor once the count is 0.
    InterlockedDecrement(&pusbdev->ss_urb_pending);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

