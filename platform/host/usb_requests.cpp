// Requests from the driver on the USB bus: URB checks, buffer witnesses, queueing, pipe abort and reset.
#include "host/usb_bus.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "host/machine.h"
#include "host/usb_bus_internal.h"

namespace host {

// ---- Requests from the driver ----

UsbBus::Enumeration* UsbBus::enumeration_of(DEVICE_OBJECT* device_object) {
    // A linear search over the bus's enumerations. It returns null when the device object belongs
    // to none of them.
    for (auto& enumeration : enumerations_list_) {
        if (enumeration->pdo->device_object() == device_object) return enumeration.get();
    }
    return nullptr;
}

// Each IRP is sent by major function. Internal device controls carry URBs or idle notifications;
// PnP and power requests are completed untouched; anything else is refused.
NTSTATUS UsbBus::dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) {
    Enumeration* enumeration = enumeration_of(device_object);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // A device object unknown to the bus completes at once. There is no URB to write a status
    // into.
    if (enumeration == nullptr) return finish_now(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    switch (location->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            // The URB pointer travels in Argument1.
            return submit_urb(*enumeration, irp, static_cast<URB*>(location->Parameters.Others.Argument1));
        }
        if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) return submit_idle(*enumeration, irp);
        // Other internal I/O control codes are refused.
        return finish_now(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
    }
    case IRP_MJ_PNP:
    case IRP_MJ_POWER: {
        // A bus leaves the status of requests it does not handle as the sender preset it.
        const NTSTATUS status = irp->IoStatus.Status;
        // The status is read first, because the IRP belongs to its sender again once it is
        // completed.
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    default:
        return finish_now(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
    }
}

// Before dispatching on the URB function, this refuses a missing URB and an enumeration that has
// been removed.
NTSTATUS UsbBus::submit_urb(Enumeration& enumeration, IRP* irp, URB* urb) {
    // With no URB there is nowhere to put a USBD status, so only the IRP carries the error.
    if (urb == nullptr) return finish_now(irp, nullptr, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);
    // A removed enumeration refuses every URB with device-gone.
    if (enumeration.removed) return finish_now(irp, urb, 0, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return submit_transfer(enumeration, irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return submit_control(enumeration, irp, urb, RequestKind::get_descriptor);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return submit_control(enumeration, irp, urb, RequestKind::select_configuration);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return submit_pipe_request(enumeration, irp, urb);
    default:
        // URB functions this bus does not offer are refused with USBD_STATUS_INVALID_URB_FUNCTION.
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// The buffer is looked up in the machine's ledger of allocations. A null buffer, a zero length or
// memory outside every block gives an empty witness, which buffer_usable later accepts without any
// check.
UsbBus::BufferWitness UsbBus::witness_buffer(const void* buffer, std::size_t length, const char* what) {
    BufferWitness witness;
    if (buffer == nullptr || length == 0) return witness;
    const LedgerEntry* block = machine_.ledger().containing(buffer);
    if (block == nullptr) return witness;
    const std::size_t offset =
        static_cast<std::size_t>(static_cast<const char*>(buffer) - static_cast<const char*>(block->address));
    witness.block = block->address;
    witness.serial = block->serial;
    // Room is the number of bytes from the buffer to the end of its block. For a 64-byte block
    // with the buffer at offset 16, asking 64 bytes leaves room 48, and the message reports a
    // 16-byte overrun. The witness is still returned and the request goes ahead.
    witness.room = block->size - offset;
    if (length > witness.room) {
        machine_.violation("IofCallDriver", std::string(what) + " of " + std::to_string(length) + " bytes runs " +
                                                std::to_string(length - witness.room) +
                                                " bytes past the end of its buffer (" + block->kind + " block of " +
                                                std::to_string(block->size) + " bytes)");
    }
    return witness;
}

// The check is repeated when the request executes. A serial that differs means the block was
// freed, and possibly reallocated at the same address, while the request was in flight.
bool UsbBus::buffer_usable(const Request& request, const char* what) {
    if (request.witness.block == nullptr) return true;
    const LedgerEntry* block = machine_.ledger().find(request.witness.block);
    if (block != nullptr && block->serial == request.witness.serial) return true;
    machine_.violation("UsbBus", std::string(what) + " on endpoint " + usb_hex(request.endpoint) +
                                     ": its buffer was freed while the request was in flight");
    return false;
}

// Checks run in order: URB length, pipe handle, endpoint type, direction, MDL, then a null buffer
// with a non-zero length. Each failure completes the IRP at once.
NTSTATUS UsbBus::submit_transfer(Enumeration& enumeration, IRP* irp, URB* urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    if (transfer.Hdr.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    Endpoint* endpoint = pipe(enumeration, transfer.PipeHandle);
    if (endpoint == nullptr) return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    const UCHAR type = endpoint->attributes & USB_ENDPOINT_TYPE_MASK;
    // Control and isochronous pipes are refused here.
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
        return finish_now(irp, urb, endpoint->address, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint->address);
    // A direction flag that disagrees with the pipe is reported as a violation, but the transfer
    // still goes ahead.
    if (((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in) {
        machine_.violation("IofCallDriver", "transfer on endpoint " + usb_hex(endpoint->address) + " is flagged " +
                                                (in ? "OUT" : "IN") + " against the pipe's direction");
    }
    if (transfer.TransferBufferMDL != nullptr) {
        machine_.violation("IofCallDriver", "transfer buffer MDLs are not offered by this bus");
        return finish_now(irp, urb, endpoint->address, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // A zero-length transfer with no buffer is allowed.
    if (transfer.TransferBufferLength > 0 && transfer.TransferBuffer == nullptr) {
        return finish_now(irp, urb, endpoint->address, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    Request request;
    request.irp = irp;
    request.urb = urb;
    request.enumeration = &enumeration;
    request.kind = RequestKind::transfer;
    request.endpoint = endpoint->address;
    request.function = transfer.Hdr.Function;
    request.requested = transfer.TransferBufferLength;
    request.witness =
        witness_buffer(transfer.TransferBuffer, transfer.TransferBufferLength, in ? "bulk IN transfer" : "bulk OUT transfer");
    return enqueue(enumeration, *endpoint, std::move(request));
}

// Descriptor requests and configuration selections share the default pipe's queue at address 0x00.
NTSTATUS UsbBus::submit_control(Enumeration& enumeration, IRP* irp, URB* urb, RequestKind kind) {
    Request request;
    request.irp = irp;
    request.urb = urb;
    request.enumeration = &enumeration;
    request.kind = kind;
    request.endpoint = 0x00;
    request.function = urb->UrbHeader.Function;
    if (kind == RequestKind::get_descriptor) {
        _URB_CONTROL_DESCRIPTOR_REQUEST& descriptor = urb->UrbControlDescriptorRequest;
        if (descriptor.Hdr.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) ||
            (descriptor.TransferBufferLength > 0 && descriptor.TransferBuffer == nullptr)) {
            return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        if (descriptor.TransferBufferMDL != nullptr) {
            machine_.violation("IofCallDriver", "transfer buffer MDLs are not offered by this bus");
            return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        request.requested = descriptor.TransferBufferLength;
        request.witness =
            witness_buffer(descriptor.TransferBuffer, descriptor.TransferBufferLength, "descriptor request");
    } else if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) {
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // operator[] creates the default pipe's Endpoint if it does not exist yet.
    return enqueue(enumeration, enumeration.endpoints[0x00], std::move(request));
}

// Numbers the request, applies any injected fault, then stores it by IRP and queues it on its
// endpoint. Only a narrow case runs at once; all others pend.
NTSTATUS UsbBus::enqueue(Enumeration& enumeration, Endpoint& endpoint, Request request) {
    // Requests are counted per address from 1. The third request on 0x81, for example, has index 3
    // and takes any fault registered for that address and index.
    const std::uint64_t index = ++submitted_[endpoint.address];
    ++endpoint.submitted;
    request.order = next_order_++;
    request.fault = take_fault(endpoint.address, index);
    if (request.fault) {
        // hold, immediate and delay only mark the request, and refuse completes it here. fail and
        // stall pass through to execution, where the execute methods turn them into statuses.
        switch (request.fault->action) {
        case UsbFaultAction::hold: request.hold = true; break;
        case UsbFaultAction::immediate: request.immediate = true; break;
        case UsbFaultAction::delay: request.delay_ns = request.fault->delay_ns; break;
        case UsbFaultAction::refuse:
            return finish_now(request.irp, request.urb, endpoint.address, request.fault->status,
                              request.fault->usbd_status);
        case UsbFaultAction::fail:
        case UsbFaultAction::stall: break;
        }
    }
    IRP* irp = request.irp;
    // An IRP already cancelled is finished before it is ever stored.
    if (irp->Cancel) return finish_now(irp, request.urb, endpoint.address, STATUS_CANCELLED, USBD_STATUS_CANCELED);

    const bool immediate = request.immediate;
    // Requests are keyed by IRP. A duplicate is reported and returned without being completed or
    // queued.
    auto [slot, inserted] = requests_.emplace(irp, std::move(request));
    if (!inserted) {
        machine_.violation("IofCallDriver", "the bus already holds this IRP");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    endpoint.queue.push_back(irp);
    // A request runs inline only when it is immediate, the device is not suspended, it is alone in
    // the queue, no service is scheduled and ready() accepts it.
    if (immediate && !enumeration.suspended && endpoint.queue.size() == 1 && endpoint.service_token == 0 &&
        ready(endpoint, slot->second)) {
        endpoint.queue.pop_front();
        slot->second.executing = true;
        ++executing_;
        Outcome outcome = execute(enumeration, endpoint, slot->second);
        --executing_;
        const NTSTATUS status = outcome.status;
        complete(irp, std::move(outcome), true);
        // After the inline completion, kick serves whatever may since have queued behind it.
        kick(enumeration, endpoint.address);
        return status;
    }
    // The IRP is marked pending and given its cancel routine before kick runs.
    pend(irp, true);
    kick(enumeration, endpoint.address);
    return STATUS_PENDING;
}

void UsbBus::pend(IRP* irp, bool cancellable) {
    IoMarkIrpPending(irp);
    if (cancellable) IoSetCancelRoutine(irp, &BusDevice::cancel_routine);
}

// Pipe requests never join an endpoint queue and take no fault. Abort cancels the pipe's transfers
// now; the reset variants clear the halt. Both then complete with an empty outcome from work
// scheduled at DISPATCH_LEVEL.
NTSTATUS UsbBus::submit_pipe_request(Enumeration& enumeration, IRP* irp, URB* urb) {
    _URB_PIPE_REQUEST& pipe_request = urb->UrbPipeRequest;
    if (pipe_request.Hdr.Length < sizeof(_URB_PIPE_REQUEST)) {
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    Endpoint* endpoint = pipe(enumeration, pipe_request.PipeHandle);
    if (endpoint == nullptr) return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    Request request;
    request.irp = irp;
    request.urb = urb;
    request.enumeration = &enumeration;
    request.endpoint = endpoint->address;
    request.function = pipe_request.Hdr.Function;
    request.order = next_order_++;
    if (pipe_request.Hdr.Function == URB_FUNCTION_ABORT_PIPE) {
        request.kind = RequestKind::pipe_abort;
        cancel_transfers_on(enumeration, *endpoint);
    } else {
        request.kind = RequestKind::pipe_reset;
        endpoint->halted = false;
    }
    requests_.emplace(irp, std::move(request));
    // Pipe requests cannot be cancelled.
    pend(irp, false);
    // Scheduled after the cancellations above, so the abort completes only once they have.
    requests_.at(irp).completion_token =
        schedule(0, DISPATCH_LEVEL, "usb pipe request", [this, irp] { complete(irp, Outcome{}, false); });
    return STATUS_PENDING;
}

// Finishes the IRP at once and logs it as completed inline. A given URB gets the USBD status and,
// when long enough, its transfer length set to 0.
NTSTATUS UsbBus::finish_now(IRP* irp, URB* urb, UCHAR endpoint, NTSTATUS status, USBD_STATUS usbd) {
    UsbTransferRecord record;
    record.time_ns = machine_.now_ns();
    record.endpoint_address = endpoint;
    record.usbd_status = usbd;
    record.status = status;
    record.completed_inline = true;
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        record.function = urb->UrbHeader.Function;
        // The length field is touched only when the URB is long enough to contain it.
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            urb->UrbHeader.Length >= sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
            record.requested = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            // The record keeps the requested length, while the URB reports 0 bytes moved.
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    // The enumeration number comes from matching the current stack location's device object. It
    // stays unset when nothing matches.
    for (const auto& enumeration : enumerations_list_) {
        if (IoGetCurrentIrpStackLocation(irp)->DeviceObject == enumeration->pdo->device_object()) {
            record.enumeration = enumeration->number;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    log(record);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // The observer is told only after the IRP has been completed.
    if (observer_) observer_(record);
    return status;
}

}  // namespace host
