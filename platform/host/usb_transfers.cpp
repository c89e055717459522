// Carrying USB transfers out and completing them: endpoint queues, the device model, cancel and removal.
#include "host/usb_bus.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "host/machine.h"
#include "host/usb_bus_internal.h"

namespace host {

// ---- Carrying requests out ----

UsbBus::Endpoint* UsbBus::pipe(Enumeration& enumeration, USBD_PIPE_HANDLE handle) {
    // The handle is trusted only when it is a key in this enumeration's pipes map, so a stale
    // handle, a null handle or a handle from another enumeration yields null instead of being
    // cast; the cast relies on pipe handles being Endpoint addresses.
    if (handle == nullptr || enumeration.pipes.count(handle) == 0) return nullptr;
    return static_cast<Endpoint*>(handle);
}

// Decides whether the head request can run now. A held request never can. Descriptor and
// configuration requests always can. A transfer with an injected fail or stall fault can run
// without data, as can one on a halted endpoint (it fails) or an OUT endpoint. An IN transfer
// waits for queued in_data; for example, endpoint 0x81 with empty in_data and no fault stays
// queued until data arrives.
bool UsbBus::ready(const Endpoint& endpoint, const Request& request) const {
    if (request.hold) return false;
    if (request.kind != RequestKind::transfer) return true;
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        return true;
    }
    if (endpoint.halted || USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) return true;
    return !endpoint.in_data.empty();
}

// Schedules at most one service per endpoint: a non-zero service_token means one is already
// pending. Nothing is scheduled while the enumeration is removed or suspended. operator[] creates
// an empty endpoint entry for an unknown address.
void UsbBus::kick(Enumeration& enumeration, UCHAR endpoint_address) {
    if (enumeration.removed || enumeration.suspended) return;
    Endpoint& endpoint = enumeration.endpoints[endpoint_address];
    if (endpoint.service_token != 0 || endpoint.queue.empty()) return;
    const Request& head = requests_.at(endpoint.queue.front());
    if (!ready(endpoint, head)) return;
    // The request's own delay wins when it is non-zero. Otherwise endpoint 0x00 uses the control
    // latency and every other endpoint uses the transfer latency; for example, delay_ns 0 on 0x02
    // waits transfer_latency_ns.
    const std::uint64_t delay = head.delay_ns != 0         ? head.delay_ns
                                : endpoint_address == 0x00 ? config_.control_latency_ns
                                                           : config_.transfer_latency_ns;
    // The callback captures the enumeration number rather than a pointer, so service can tell when
    // that enumeration has left the list and then do nothing.
    endpoint.service_token =
        schedule(delay, DISPATCH_LEVEL, config_.name + " endpoint " + usb_hex(endpoint_address),
                 [this, number = enumeration.number, endpoint_address] { service(number, endpoint_address); });
}

// Finds the enumeration by number; when several match, the last one in the list is kept.
void UsbBus::service(std::uint64_t enumeration_number, UCHAR endpoint_address) {
    Enumeration* enumeration = nullptr;
    for (auto& candidate : enumerations_list_) {
        if (candidate->number == enumeration_number) enumeration = candidate.get();
    }
    if (enumeration == nullptr) return;
    Endpoint& endpoint = enumeration->endpoints[endpoint_address];
    // The token is cleared before the checks, so the kick at the end, or a later kick, can
    // schedule again even when this call returns early.
    endpoint.service_token = 0;
    // Removal, suspension or an emptied queue may have happened between scheduling and firing, so
    // every condition is checked again here.
    if (enumeration->removed || enumeration->suspended || endpoint.queue.empty()) return;
    IRP* irp = endpoint.queue.front();
    Request& request = requests_.at(irp);
    if (!ready(endpoint, request)) return;
    // The request leaves the queue and is marked executing before it runs, so fail_all and
    // cancel_irp pass it over from now on.
    endpoint.queue.pop_front();
    request.executing = true;
    IoSetCancelRoutine(irp, nullptr);  // the transfer is on the wire now; a cancel comes too late
    ++executing_;
    Outcome outcome = execute(*enumeration, endpoint, request);
    --executing_;
    complete(irp, std::move(outcome), false);
    // After completion the next queued request, if ready, gets its own service.
    kick(*enumeration, endpoint_address);
}

UsbBus::Outcome UsbBus::execute(Enumeration& enumeration, Endpoint& endpoint, Request& request) {
    switch (request.kind) {
    case RequestKind::transfer: return execute_transfer(enumeration, endpoint, request);
    case RequestKind::get_descriptor: return execute_get_descriptor(enumeration, request);
    case RequestKind::select_configuration: return execute_select(enumeration, request);
    // Any other kind completes with a default-constructed Outcome.
    default: return Outcome{};
    }
}

UsbBus::Outcome UsbBus::execute_transfer(Enumeration& enumeration, Endpoint& endpoint, Request& request) {
    Outcome outcome;
    // The checks run in a fixed order: injected fail, injected stall, halted endpoint, unusable
    // buffer. An injected stall halts the endpoint, so every later transfer fails with
    // ENDPOINT_HALTED until the flag is cleared.
    if (request.fault && request.fault->action == UsbFaultAction::fail) {
        outcome.status = request.fault->status;
        outcome.usbd = request.fault->usbd_status;
        return outcome;
    }
    if (request.fault && request.fault->action == UsbFaultAction::stall) {
        endpoint.halted = true;
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_STALL_PID;
        return outcome;
    }
    if (endpoint.halted) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_ENDPOINT_HALTED;
        return outcome;
    }
    if (!buffer_usable(request, "transfer")) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_REQUEST_FAILED;
        return outcome;
    }
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = request.urb->UrbBulkOrInterruptTransfer;
    const std::size_t length = request.requested;
    // readable is how many bytes of the caller's buffer can actually be touched. For example,
    // requested 64 with room 40 gives readable 40, so an OUT sends 40 real bytes followed by 24
    // bytes of 0xCC.
    const std::size_t readable = std::min(length, request.witness.room);
    auto* buffer = static_cast<std::uint8_t*>(transfer.TransferBuffer);

    if (USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) {
        // Bytes beyond the buffer's block (already reported) reach the device as a fill pattern.
        outcome.data.assign(length, 0xCC);
        if (readable > 0) std::memcpy(outcome.data.data(), buffer, readable);
        UsbDeviceModel* model = enumeration.model;
        // With no device model the transfer fails as DEVICE_GONE. A stall answer from the model
        // halts the endpoint. On success moved is the full requested length, even when fewer bytes
        // were readable.
        outcome.usbd = model != nullptr ? model->bulk_out(endpoint.address, outcome.data) : USBD_STATUS_DEVICE_GONE;
        if (outcome.usbd == USBD_STATUS_STALL_PID) endpoint.halted = true;
        outcome.status = USBD_SUCCESS(outcome.usbd)                 ? STATUS_SUCCESS
                         : outcome.usbd == USBD_STATUS_DEVICE_GONE ? STATUS_DEVICE_NOT_CONNECTED
                                                                   : STATUS_UNSUCCESSFUL;
        outcome.moved = USBD_SUCCESS(outcome.usbd) ? static_cast<ULONG>(length) : 0;
        if (!USBD_SUCCESS(outcome.usbd)) outcome.data.clear();
        return outcome;
    }

    // service calls this only after ready, and by this point the fail, stall and halted cases have
    // already returned, so in_data holds at least one entry.
    UsbInTransfer& next = endpoint.in_data.front();
    // A queued error entry completes the read with its own status, and its on_delivered is still
    // handed to complete.
    if (!USBD_SUCCESS(next.status)) {
        outcome.usbd = next.status;
        outcome.status = next.status == USBD_STATUS_CANCELED ? STATUS_CANCELLED : STATUS_UNSUCCESSFUL;
        outcome.on_delivered = std::move(next.on_delivered);
        endpoint.in_data.pop_front();
        return outcome;
    }
    if (next.data.size() <= length) {
        // When the whole entry fits in the requested length, moved reports the entry's full size
        // while only readable bytes are copied. For example, a 30-byte entry, requested 64 and
        // room 20 copies 20 bytes and reports moved 30.
        const std::size_t writable = std::min(next.data.size(), readable);
        if (writable > 0) std::memcpy(buffer, next.data.data(), writable);
        outcome.moved = static_cast<ULONG>(next.data.size());
        outcome.data = std::move(next.data);
        outcome.on_delivered = std::move(next.on_delivered);
        endpoint.in_data.pop_front();
    } else if (endpoint.max_packet != 0 && length > 0 && length % endpoint.max_packet == 0) {
        // The read ends on a packet boundary with the buffer full; the rest waits for the next read.
        if (readable > 0) std::memcpy(buffer, next.data.data(), readable);
        // For example, with max_packet 64, requested 128 and a 200-byte entry, 128 bytes are moved
        // and 72 stay at the front. The entry's on_delivered stays with that remainder.
        outcome.moved = static_cast<ULONG>(length);
        outcome.data.assign(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(length));
        next.data.erase(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(length));
    } else {
        // A packet longer than the room left in the buffer.
        outcome.status = STATUS_UNSUCCESSFUL;
        // The oversized entry is dropped whole and nothing is moved.
        outcome.usbd = USBD_STATUS_BABBLE_DETECTED;
        endpoint.in_data.pop_front();
    }
    return outcome;
}

// ---- Completion ----

void UsbBus::complete(IRP* irp, Outcome outcome, bool completed_inline) {
    // Taking the request out of the map first makes a second complete for the same IRP a no-op,
    // for example a scheduled completion firing after service already finished it.
    auto found = requests_.find(irp);
    if (found == requests_.end()) return;
    // The request is moved into a local because erase would destroy it while later steps still
    // need it.
    Request request = std::move(found->second);
    requests_.erase(found);
    // Cancels any pending scheduled completion, removes the request from its endpoint queue and
    // clears the cancel routine, so no path can complete this IRP again.
    unschedule(request.completion_token);
    forget_from_queue(request);
    IoSetCancelRoutine(irp, nullptr);
    // The end of the idle notification brings the port back before the driver hears of it.
    if (request.kind == RequestKind::idle && request.enumeration != nullptr) resume(*request.enumeration);

    UsbTransferRecord record;
    record.time_ns = machine_.now_ns();
    record.enumeration = request.enumeration != nullptr ? request.enumeration->number : 0;
    record.endpoint_address = request.endpoint;
    record.function = request.function;
    record.requested = request.requested;
    record.moved = outcome.moved;
    record.data = std::move(outcome.data);
    record.usbd_status = outcome.usbd;
    record.status = outcome.status;
    record.completed_inline = completed_inline;

    // The URB status and length are written before IofCompleteRequest so the driver sees them in
    // its completion routine. Only transfer and descriptor requests carry a length.
    if (request.urb != nullptr) {
        request.urb->UrbHeader.Status = outcome.usbd;
        if (request.kind == RequestKind::transfer) {
            request.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = outcome.moved;
        } else if (request.kind == RequestKind::get_descriptor) {
            request.urb->UrbControlDescriptorRequest.TransferBufferLength = outcome.moved;
        }
    }
    irp->IoStatus.Status = outcome.status;
    irp->IoStatus.Information = 0;
    log(record);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // on_delivered and the observer run only after the IRP has been completed.
    if (outcome.on_delivered) outcome.on_delivered();
    if (observer_) observer_(record);
}

void UsbBus::log(const UsbTransferRecord& record) {
    // A limit of 0 turns logging off. At the limit, the oldest half plus one are dropped; for
    // example, limit 10 with 10 records erases 6 and keeps 4, and the new record makes 5.
    if (config_.transfer_log_limit == 0) return;
    if (transfers_.size() >= config_.transfer_log_limit) {
        transfers_.erase(transfers_.begin(),
                         transfers_.begin() + static_cast<std::ptrdiff_t>(transfers_.size() / 2 + 1));
    }
    transfers_.push_back(record);
}

void UsbBus::complete_later(IRP* irp, NTSTATUS status, USBD_STATUS usbd) {
    auto found = requests_.find(irp);
    // An unknown IRP, or one whose completion is already scheduled, is ignored, so repeated
    // cancels or failures collapse into one completion.
    if (found == requests_.end() || found->second.completion_token != 0) return;
    Request& request = found->second;
    // The request leaves its queue at once, but the IRP is completed only by the scheduled
    // callback.
    forget_from_queue(request);
    IoSetCancelRoutine(irp, nullptr);
    // A transfer taken out of the middle or the head of a queue may unblock the ones behind it.
    if (request.enumeration != nullptr && !request.enumeration->removed &&
        (request.kind == RequestKind::transfer || request.kind == RequestKind::get_descriptor ||
         request.kind == RequestKind::select_configuration)) {
        // The removed request may have been the head that blocked the queue, so the endpoint is
        // kicked to start the one behind it.
        kick(*request.enumeration, request.endpoint);
    }
    request.completion_token = schedule(0, DISPATCH_LEVEL, config_.name + " completion", [this, irp, status, usbd] {
        Outcome outcome;
        outcome.status = status;
        outcome.usbd = usbd;
        complete(irp, std::move(outcome), false);
    });
}

// Requests already completing or executing are skipped. The rest are sorted by order, so their
// completions are scheduled in submission order rather than map order.
void UsbBus::fail_all(Enumeration& enumeration, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<std::pair<std::uint64_t, IRP*>> victims;
    for (const auto& [irp, request] : requests_) {
        if (request.enumeration == &enumeration && request.completion_token == 0 && !request.executing) {
            victims.emplace_back(request.order, irp);
        }
    }
    std::sort(victims.begin(), victims.end());
    for (const auto& [order, irp] : victims) complete_later(irp, status, usbd);
}

void UsbBus::cancel_transfers_on(Enumeration& enumeration, Endpoint& endpoint) {
    (void)enumeration;
    // The queue is copied because complete_later erases from endpoint.queue during the loop. The
    // pending service is then dropped.
    const std::deque<IRP*> queued = endpoint.queue;
    for (IRP* irp : queued) complete_later(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    unschedule(endpoint.service_token);
    endpoint.service_token = 0;
}

void UsbBus::forget_from_queue(Request& request) {
    // Clears idle_irp_ when it is the request being forgotten.
    if (request.irp == idle_irp_) idle_irp_ = nullptr;
    if (request.enumeration == nullptr) return;
    // Only transfer, descriptor and configuration requests sit in endpoint queues. std::erase
    // removes every occurrence of the IRP.
    if (request.kind != RequestKind::transfer && request.kind != RequestKind::get_descriptor &&
        request.kind != RequestKind::select_configuration) {
        return;
    }
    auto endpoint = request.enumeration->endpoints.find(request.endpoint);
    if (endpoint != request.enumeration->endpoints.end()) std::erase(endpoint->second.queue, request.irp);
}

void UsbBus::cancel_irp(DEVICE_OBJECT* device_object, IRP* irp) {
    (void)device_object;
    auto found = requests_.find(irp);
    // A request that service has started is left alone; only waiting requests are cancelled.
    if (found == requests_.end() || found->second.executing) return;
    complete_later(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

}  // namespace host
