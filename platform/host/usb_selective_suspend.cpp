// Selective suspend on the USB bus: the idle notification request, its callback and its completion.
#include "host/usb_bus.h"

#include "host/machine.h"
#include "host/usb_bus_internal.h"

namespace host {
namespace {

// The answer to a second idle notification while one is already held.
constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(0x80000011);

}  // namespace

// ---- Selective suspend ----

void UsbBus::set_idle_answer(IdleAnswer answer, NTSTATUS status) {
    // Sets how later idle notifications are answered; a request already pending is not affected.
    idle_answer_ = answer;
    idle_status_ = status;
}

bool UsbBus::idle_request_pending() const { return idle_irp_ != nullptr; }

// Returns false when no idle request is held. Otherwise it runs the client's callback
// synchronously at PASSIVE_LEVEL on the current processor, then marks the device suspended.
bool UsbBus::suspend() {
    if (idle_irp_ == nullptr) return false;
    const auto* info = static_cast<const USB_IDLE_CALLBACK_INFO*>(
        IoGetCurrentIrpStackLocation(idle_irp_)->Parameters.DeviceIoControl.Type3InputBuffer);
    const USB_IDLE_CALLBACK callback = info->IdleCallback;
    const PVOID context = info->IdleContext;
    // The enumeration is read before the callback, because the request may be gone once the
    // callback returns.
    Enumeration* enumeration = requests_.at(idle_irp_).enumeration;
    ++idle_callbacks_;
    machine_.run_on(machine_.current_processor(), PASSIVE_LEVEL, [&] { callback(context); });
    // The callback may have taken the request back already: then the device stays up.
    if (idle_irp_ != nullptr && enumeration != nullptr && !enumeration->removed) enumeration->suspended = true;
    return true;
}

// This reports only the present device.
bool UsbBus::suspended() const { return present_ != nullptr && present_->suspended; }

// Kicking every endpoint lets requests that were held while the device was suspended proceed.
void UsbBus::resume(Enumeration& enumeration) {
    if (!enumeration.suspended) return;
    enumeration.suspended = false;
    for (auto& [address, endpoint] : enumeration.endpoints) kick(enumeration, address);
}

// Returns false when no idle request is held; otherwise the completion happens later rather than
// inline.
bool UsbBus::complete_idle_request(NTSTATUS status) {
    if (idle_irp_ == nullptr) return false;
    complete_later(idle_irp_, status, USBD_STATUS_SUCCESS);
    return true;
}

// Only one idle notification is held across the whole bus. A second one is answered with the busy
// status until the first completes.
NTSTATUS UsbBus::submit_idle(Enumeration& enumeration, IRP* irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const auto* info = static_cast<const USB_IDLE_CALLBACK_INFO*>(location->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr || location->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        info->IdleCallback == nullptr) {
        return finish_now(irp, nullptr, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);
    }
    if (enumeration.removed) return finish_now(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    if (idle_irp_ != nullptr) return finish_now(irp, nullptr, 0, kStatusDeviceBusy, USBD_STATUS_SUCCESS);
    if (irp->Cancel) return finish_now(irp, nullptr, 0, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    // In the complete_at_once mode, the request is answered at once with the configured status and
    // never held.
    if (idle_answer_ == IdleAnswer::complete_at_once) {
        return finish_now(irp, nullptr, 0, idle_status_, USBD_STATUS_SUCCESS);
    }
    Request request;
    request.irp = irp;
    request.enumeration = &enumeration;
    request.kind = RequestKind::idle;
    request.function = kUsbIdleFunction;
    request.order = next_order_++;
    requests_.emplace(irp, std::move(request));
    idle_irp_ = irp;
    // The idle request can be cancelled while it is held.
    pend(irp, true);
    return STATUS_PENDING;
}

}  // namespace host
