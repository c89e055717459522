// The USB bus model: enumerations, URB handling, transfer queues per endpoint, faults and completions.
#include "host/usb_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/machine.h"

namespace host {
namespace {

constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(0x80000011);
constexpr ULONG kMaxPipesPerInterface = 30;

std::string hex(unsigned long value, int width = 2) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lX", width, value);
    return text;
}

struct ParsedInterface {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR interface_class = 0;
    UCHAR sub_class = 0;
    UCHAR protocol = 0;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

struct ParsedConfiguration {
    UCHAR value = 0;
    std::vector<ParsedInterface> interfaces;
};

// The bus's own reading of the device's configuration, bounded by the bytes the device gave.
std::optional<ParsedConfiguration> parse_configuration(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < USB_CONFIGURATION_DESCRIPTOR_LENGTH) return std::nullopt;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.bLength < USB_CONFIGURATION_DESCRIPTOR_LENGTH ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return std::nullopt;
    }
    const std::size_t limit = std::min<std::size_t>(header.wTotalLength, bytes.size());
    ParsedConfiguration parsed;
    parsed.value = header.bConfigurationValue;
    std::size_t at = header.bLength;
    while (at + 2 <= limit) {
        const std::uint8_t length = bytes[at];
        const std::uint8_t type = bytes[at + 1];
        if (length < 2 || at + length > limit) return std::nullopt;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= USB_INTERFACE_DESCRIPTOR_LENGTH) {
            USB_INTERFACE_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, &bytes[at], sizeof descriptor);
            parsed.interfaces.push_back({descriptor.bInterfaceNumber, descriptor.bAlternateSetting,
                                         descriptor.bInterfaceClass, descriptor.bInterfaceSubClass,
                                         descriptor.bInterfaceProtocol, {}});
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= USB_ENDPOINT_DESCRIPTOR_LENGTH &&
                   !parsed.interfaces.empty()) {
            USB_ENDPOINT_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, &bytes[at], sizeof descriptor);
            parsed.interfaces.back().endpoints.push_back(descriptor);
        }
        at += length;
    }
    return parsed;
}

}  // namespace

UsbInTransfer UsbDeviceModel::get_descriptor(UCHAR descriptor_type, UCHAR index, USHORT language_id) {
    (void)language_id;
    UsbInTransfer answer;
    if (index == 0 && descriptor_type == USB_DEVICE_DESCRIPTOR_TYPE) {
        answer.data = device_descriptor();
    } else if (index == 0 && descriptor_type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        answer.data = configuration_descriptor();
    } else {
        answer.status = USBD_STATUS_STALL_PID;
    }
    return answer;
}

UsbBus::UsbBus(UsbBusConfig config) : machine_(Machine::current()), config_(std::move(config)) {
    if (config_.completion_processor >= machine_.processor_count()) config_.completion_processor = 0;
}

UsbBus::~UsbBus() {
    if (Machine::current_or_null() != &machine_) return;
    for (const auto& [token, id] : scheduled_) machine_.cancel(id);
    scheduled_.clear();
    if (!requests_.empty()) {
        std::string which;
        for (const auto& [irp, request] : requests_) {
            if (!which.empty()) which += ", ";
            which += request.kind == RequestKind::idle ? std::string("idle notification")
                                                       : "endpoint " + hex(request.endpoint);
        }
        machine_.violation("UsbBus", std::to_string(requests_.size()) +
                                         " USB request(s) still outstanding at teardown: " + which);
        // Their cancel routine would reach into this bus after it is gone.
        for (const auto& [irp, request] : requests_) IoSetCancelRoutine(irp, nullptr);
    }
}

// ---- Plug and Play ----

void UsbBus::plug(UsbDeviceModel& device) {
    if (present_ != nullptr) {
        machine_.violation("UsbBus::plug", "a device is already plugged into " + config_.name);
        return;
    }
    auto enumeration = std::make_unique<Enumeration>();
    enumeration->number = ++enumerations_;
    IrpHandler& handler = *this;
    enumeration->pdo =
        std::make_unique<BusDevice>(handler, config_.name + "#" + std::to_string(enumeration->number), 1);
    enumeration->model = &device;
    enumeration->endpoints[0x00].attributes = USB_ENDPOINT_TYPE_CONTROL;
    present_ = enumeration.get();
    enumerations_list_.push_back(std::move(enumeration));
    notify(true, present_->pdo->device_object());
}

void UsbBus::notify(bool arrived, DEVICE_OBJECT* pdo) {
    if (executing_ > 0) {
        // Never from inside a transfer: the listener may halt a driver that then waits for that very transfer.
        schedule(0, PASSIVE_LEVEL, config_.name + (arrived ? " arrival" : " removal"),
                 [this, arrived, pdo] { notify(arrived, pdo); });
        return;
    }
    for (UsbBusListener* listener : std::vector<UsbBusListener*>(listeners_)) {
        if (arrived) {
            listener->device_arrived(*this, pdo);
        } else {
            listener->device_removed(*this, pdo);
        }
    }
}

void UsbBus::unplug() {
    Enumeration* gone = present_;
    if (gone == nullptr) return;
    detach(*gone->model);
    notify(false, gone->pdo->device_object());
}

void UsbBus::detach(UsbDeviceModel& device) {
    if (present_ == nullptr || present_->model != &device) return;
    Enumeration& gone = *present_;
    present_ = nullptr;
    gone.removed = true;
    gone.model = nullptr;
    gone.configured = false;
    gone.pipes.clear();
    fail_all(gone, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    for (auto& [address, endpoint] : gone.endpoints) {
        endpoint.in_data.clear();
        unschedule(endpoint.service_token);
        endpoint.service_token = 0;
    }
}

bool UsbBus::plugged() const { return present_ != nullptr; }
UsbDeviceModel* UsbBus::device() const { return present_ != nullptr ? present_->model : nullptr; }
DEVICE_OBJECT* UsbBus::physical_device_object() const {
    return present_ != nullptr ? present_->pdo->device_object() : nullptr;
}
bool UsbBus::configured() const { return present_ != nullptr && present_->configured; }

void UsbBus::add_listener(UsbBusListener* listener) { listeners_.push_back(listener); }
void UsbBus::remove_listener(UsbBusListener* listener) { std::erase(listeners_, listener); }

// ---- Device data, queries and faults ----

void UsbBus::queue_in(UCHAR endpoint_address, UsbInTransfer transfer) {
    if (present_ == nullptr) return;  // nobody to send it
    Endpoint& endpoint = present_->endpoints[endpoint_address];
    endpoint.address = endpoint_address;
    endpoint.in_data.push_back(std::move(transfer));
    kick(*present_, endpoint_address);
}

std::size_t UsbBus::queued_in(UCHAR endpoint_address) const {
    if (present_ == nullptr) return 0;
    auto it = present_->endpoints.find(endpoint_address);
    return it == present_->endpoints.end() ? 0 : it->second.in_data.size();
}

void UsbBus::clear_in(UCHAR endpoint_address) {
    if (present_ == nullptr) return;
    if (auto it = present_->endpoints.find(endpoint_address); it != present_->endpoints.end()) {
        it->second.in_data.clear();
    }
}

std::size_t UsbBus::pending_transfers(UCHAR endpoint_address) const {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& entry) {
        return entry.second.kind == RequestKind::transfer && entry.second.endpoint == endpoint_address;
    }));
}

bool UsbBus::halted(UCHAR endpoint_address) const {
    if (present_ == nullptr) return false;
    auto it = present_->endpoints.find(endpoint_address);
    return it != present_->endpoints.end() && it->second.halted;
}

std::uint32_t UsbBus::max_packet_size(UCHAR endpoint_address) const {
    if (present_ == nullptr) return 0;
    auto it = present_->endpoints.find(endpoint_address);
    return it == present_->endpoints.end() ? 0 : it->second.max_packet;
}

void UsbBus::add_fault(const UsbTransferFault& fault) {
    const std::uint64_t first = submitted_[fault.endpoint_address] + std::max<std::uint64_t>(fault.nth, 1);
    const std::uint64_t last = fault.count == 0 ? std::numeric_limits<std::uint64_t>::max() : first + fault.count - 1;
    faults_.push_back({fault, first, last});
}

void UsbBus::clear_faults() { faults_.clear(); }

std::optional<UsbTransferFault> UsbBus::take_fault(UCHAR endpoint_address, std::uint64_t index) {
    for (const FaultRule& rule : faults_) {
        if (rule.fault.endpoint_address == endpoint_address && index >= rule.first && index <= rule.last) {
            return rule.fault;
        }
    }
    return std::nullopt;
}

std::vector<UsbTransferRecord> UsbBus::transfers_on(UCHAR endpoint_address) const {
    std::vector<UsbTransferRecord> on;
    for (const UsbTransferRecord& record : transfers_) {
        if (record.endpoint_address == endpoint_address) on.push_back(record);
    }
    return on;
}

void UsbBus::set_transfer_observer(std::function<void(const UsbTransferRecord&)> observer) {
    observer_ = std::move(observer);
}

// ---- Selective suspend ----

void UsbBus::set_idle_answer(IdleAnswer answer, NTSTATUS status) {
    idle_answer_ = answer;
    idle_status_ = status;
}

bool UsbBus::idle_request_pending() const { return idle_irp_ != nullptr; }

bool UsbBus::suspend() {
    if (idle_irp_ == nullptr) return false;
    const auto* info = static_cast<const USB_IDLE_CALLBACK_INFO*>(
        IoGetCurrentIrpStackLocation(idle_irp_)->Parameters.DeviceIoControl.Type3InputBuffer);
    const USB_IDLE_CALLBACK callback = info->IdleCallback;
    const PVOID context = info->IdleContext;
    ++idle_callbacks_;
    machine_.run_on(machine_.current_processor(), PASSIVE_LEVEL, [&] { callback(context); });
    return true;
}

bool UsbBus::complete_idle_request(NTSTATUS status) {
    if (idle_irp_ == nullptr) return false;
    complete_later(idle_irp_, status, USBD_STATUS_SUCCESS);
    return true;
}

// ---- Requests from the driver ----

UsbBus::Enumeration* UsbBus::enumeration_of(DEVICE_OBJECT* device_object) {
    for (auto& enumeration : enumerations_list_) {
        if (enumeration->pdo->device_object() == device_object) return enumeration.get();
    }
    return nullptr;
}

NTSTATUS UsbBus::dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) {
    Enumeration* enumeration = enumeration_of(device_object);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (enumeration == nullptr) return finish_now(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    switch (location->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            return submit_urb(*enumeration, irp, static_cast<URB*>(location->Parameters.Others.Argument1));
        }
        if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) return submit_idle(*enumeration, irp);
        return finish_now(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
    }
    case IRP_MJ_PNP:
    case IRP_MJ_POWER: {
        // A bus leaves the status of requests it does not handle as the sender preset it.
        const NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    default:
        return finish_now(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
    }
}

NTSTATUS UsbBus::submit_urb(Enumeration& enumeration, IRP* irp, URB* urb) {
    if (urb == nullptr) return finish_now(irp, nullptr, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);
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
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

UsbBus::BufferWitness UsbBus::witness_buffer(const void* buffer, std::size_t length, const char* what) {
    BufferWitness witness;
    if (buffer == nullptr || length == 0) return witness;
    const LedgerEntry* block = machine_.ledger().containing(buffer);
    if (block == nullptr) return witness;
    const std::size_t offset =
        static_cast<std::size_t>(static_cast<const char*>(buffer) - static_cast<const char*>(block->address));
    witness.block = block->address;
    witness.serial = block->serial;
    witness.room = block->size - offset;
    if (length > witness.room) {
        machine_.violation("IofCallDriver", std::string(what) + " of " + std::to_string(length) + " bytes runs " +
                                                std::to_string(length - witness.room) +
                                                " bytes past the end of its buffer (" + block->kind + " block of " +
                                                std::to_string(block->size) + " bytes)");
    }
    return witness;
}

bool UsbBus::buffer_usable(const Request& request, const char* what) {
    if (request.witness.block == nullptr) return true;
    const LedgerEntry* block = machine_.ledger().find(request.witness.block);
    if (block != nullptr && block->serial == request.witness.serial) return true;
    machine_.violation("UsbBus", std::string(what) + " on endpoint " + hex(request.endpoint) +
                                     ": its buffer was freed while the request was in flight");
    return false;
}

NTSTATUS UsbBus::submit_transfer(Enumeration& enumeration, IRP* irp, URB* urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    if (transfer.Hdr.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    Endpoint* endpoint = pipe(enumeration, transfer.PipeHandle);
    if (endpoint == nullptr) return finish_now(irp, urb, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    const UCHAR type = endpoint->attributes & USB_ENDPOINT_TYPE_MASK;
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
        return finish_now(irp, urb, endpoint->address, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint->address);
    if (((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in) {
        machine_.violation("IofCallDriver", "transfer on endpoint " + hex(endpoint->address) + " is flagged " +
                                                (in ? "OUT" : "IN") + " against the pipe's direction");
    }
    if (transfer.TransferBufferMDL != nullptr) {
        machine_.violation("IofCallDriver", "transfer buffer MDLs are not offered by this bus");
        return finish_now(irp, urb, endpoint->address, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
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
    return enqueue(enumeration, enumeration.endpoints[0x00], std::move(request));
}

NTSTATUS UsbBus::enqueue(Enumeration& enumeration, Endpoint& endpoint, Request request) {
    const std::uint64_t index = ++submitted_[endpoint.address];
    ++endpoint.submitted;
    request.order = next_order_++;
    request.fault = take_fault(endpoint.address, index);
    if (request.fault) {
        switch (request.fault->action) {
        case UsbFaultAction::hold: request.hold = true; break;
        case UsbFaultAction::immediate: request.immediate = true; break;
        case UsbFaultAction::delay: request.delay_ns = request.fault->delay_ns; break;
        case UsbFaultAction::fail:
        case UsbFaultAction::stall: break;
        }
    }
    IRP* irp = request.irp;
    if (irp->Cancel) return finish_now(irp, request.urb, endpoint.address, STATUS_CANCELLED, USBD_STATUS_CANCELED);

    const bool immediate = request.immediate;
    auto [slot, inserted] = requests_.emplace(irp, std::move(request));
    if (!inserted) {
        machine_.violation("IofCallDriver", "the bus already holds this IRP");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    endpoint.queue.push_back(irp);
    if (immediate && endpoint.queue.size() == 1 && endpoint.service_token == 0 && ready(endpoint, slot->second)) {
        endpoint.queue.pop_front();
        slot->second.executing = true;
        ++executing_;
        Outcome outcome = execute(enumeration, endpoint, slot->second);
        --executing_;
        const NTSTATUS status = outcome.status;
        complete(irp, std::move(outcome), true);
        kick(enumeration, endpoint.address);
        return status;
    }
    pend(irp, true);
    kick(enumeration, endpoint.address);
    return STATUS_PENDING;
}

void UsbBus::pend(IRP* irp, bool cancellable) {
    IoMarkIrpPending(irp);
    if (cancellable) IoSetCancelRoutine(irp, &BusDevice::cancel_routine);
}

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
    pend(irp, false);
    // Scheduled after the cancellations above, so the abort completes only once they have.
    requests_.at(irp).completion_token =
        schedule(0, DISPATCH_LEVEL, "usb pipe request", [this, irp] { complete(irp, Outcome{}, false); });
    return STATUS_PENDING;
}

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
    pend(irp, true);
    return STATUS_PENDING;
}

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
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            urb->UrbHeader.Length >= sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
            record.requested = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    for (const auto& enumeration : enumerations_list_) {
        if (IoGetCurrentIrpStackLocation(irp)->DeviceObject == enumeration->pdo->device_object()) {
            record.enumeration = enumeration->number;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    log(record);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    if (observer_) observer_(record);
    return status;
}

// ---- Carrying requests out ----

UsbBus::Endpoint* UsbBus::pipe(Enumeration& enumeration, USBD_PIPE_HANDLE handle) {
    if (handle == nullptr || enumeration.pipes.count(handle) == 0) return nullptr;
    return static_cast<Endpoint*>(handle);
}

bool UsbBus::ready(const Endpoint& endpoint, const Request& request) const {
    if (request.hold) return false;
    if (request.kind != RequestKind::transfer) return true;
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        return true;
    }
    if (endpoint.halted || USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) return true;
    return !endpoint.in_data.empty();
}

void UsbBus::kick(Enumeration& enumeration, UCHAR endpoint_address) {
    if (enumeration.removed) return;
    Endpoint& endpoint = enumeration.endpoints[endpoint_address];
    if (endpoint.service_token != 0 || endpoint.queue.empty()) return;
    const Request& head = requests_.at(endpoint.queue.front());
    if (!ready(endpoint, head)) return;
    const std::uint64_t delay = head.delay_ns != 0         ? head.delay_ns
                                : endpoint_address == 0x00 ? config_.control_latency_ns
                                                           : config_.transfer_latency_ns;
    endpoint.service_token =
        schedule(delay, DISPATCH_LEVEL, config_.name + " endpoint " + hex(endpoint_address),
                 [this, number = enumeration.number, endpoint_address] { service(number, endpoint_address); });
}

void UsbBus::service(std::uint64_t enumeration_number, UCHAR endpoint_address) {
    Enumeration* enumeration = nullptr;
    for (auto& candidate : enumerations_list_) {
        if (candidate->number == enumeration_number) enumeration = candidate.get();
    }
    if (enumeration == nullptr) return;
    Endpoint& endpoint = enumeration->endpoints[endpoint_address];
    endpoint.service_token = 0;
    if (enumeration->removed || endpoint.queue.empty()) return;
    IRP* irp = endpoint.queue.front();
    Request& request = requests_.at(irp);
    if (!ready(endpoint, request)) return;
    endpoint.queue.pop_front();
    request.executing = true;
    IoSetCancelRoutine(irp, nullptr);  // the transfer is on the wire now; a cancel comes too late
    ++executing_;
    Outcome outcome = execute(*enumeration, endpoint, request);
    --executing_;
    complete(irp, std::move(outcome), false);
    kick(*enumeration, endpoint_address);
}

UsbBus::Outcome UsbBus::execute(Enumeration& enumeration, Endpoint& endpoint, Request& request) {
    switch (request.kind) {
    case RequestKind::transfer: return execute_transfer(enumeration, endpoint, request);
    case RequestKind::get_descriptor: return execute_get_descriptor(enumeration, request);
    case RequestKind::select_configuration: return execute_select(enumeration, request);
    default: return Outcome{};
    }
}

UsbBus::Outcome UsbBus::execute_transfer(Enumeration& enumeration, Endpoint& endpoint, Request& request) {
    Outcome outcome;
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
    const std::size_t readable = std::min(length, request.witness.room);
    auto* buffer = static_cast<std::uint8_t*>(transfer.TransferBuffer);

    if (USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) {
        // Bytes beyond the buffer's block (already reported) reach the device as a fill pattern.
        outcome.data.assign(length, 0xCC);
        if (readable > 0) std::memcpy(outcome.data.data(), buffer, readable);
        UsbDeviceModel* model = enumeration.model;
        outcome.usbd = model != nullptr ? model->bulk_out(endpoint.address, outcome.data) : USBD_STATUS_DEVICE_GONE;
        if (outcome.usbd == USBD_STATUS_STALL_PID) endpoint.halted = true;
        outcome.status = USBD_SUCCESS(outcome.usbd)                 ? STATUS_SUCCESS
                         : outcome.usbd == USBD_STATUS_DEVICE_GONE ? STATUS_DEVICE_NOT_CONNECTED
                                                                   : STATUS_UNSUCCESSFUL;
        outcome.moved = USBD_SUCCESS(outcome.usbd) ? static_cast<ULONG>(length) : 0;
        if (!USBD_SUCCESS(outcome.usbd)) outcome.data.clear();
        return outcome;
    }

    UsbInTransfer& next = endpoint.in_data.front();
    if (!USBD_SUCCESS(next.status)) {
        outcome.usbd = next.status;
        outcome.status = next.status == USBD_STATUS_CANCELED ? STATUS_CANCELLED : STATUS_UNSUCCESSFUL;
        outcome.on_delivered = std::move(next.on_delivered);
        endpoint.in_data.pop_front();
        return outcome;
    }
    if (next.data.size() <= length) {
        const std::size_t writable = std::min(next.data.size(), readable);
        if (writable > 0) std::memcpy(buffer, next.data.data(), writable);
        outcome.moved = static_cast<ULONG>(next.data.size());
        outcome.data = std::move(next.data);
        outcome.on_delivered = std::move(next.on_delivered);
        endpoint.in_data.pop_front();
    } else if (endpoint.max_packet != 0 && length > 0 && length % endpoint.max_packet == 0) {
        // The read ends on a packet boundary with the buffer full; the rest waits for the next read.
        if (readable > 0) std::memcpy(buffer, next.data.data(), readable);
        outcome.moved = static_cast<ULONG>(length);
        outcome.data.assign(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(length));
        next.data.erase(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(length));
    } else {
        // A packet longer than the room left in the buffer.
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_BABBLE_DETECTED;
        endpoint.in_data.pop_front();
    }
    return outcome;
}

UsbBus::Outcome UsbBus::execute_get_descriptor(Enumeration& enumeration, Request& request) {
    Outcome outcome;
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        const bool stall = request.fault->action == UsbFaultAction::stall;
        outcome.status = stall ? STATUS_UNSUCCESSFUL : request.fault->status;
        outcome.usbd = stall ? USBD_STATUS_STALL_PID : request.fault->usbd_status;
        return outcome;
    }
    if (enumeration.model == nullptr) {
        outcome.status = STATUS_DEVICE_NOT_CONNECTED;
        outcome.usbd = USBD_STATUS_DEVICE_GONE;
        return outcome;
    }
    _URB_CONTROL_DESCRIPTOR_REQUEST& descriptor = request.urb->UrbControlDescriptorRequest;
    UsbInTransfer answer =
        enumeration.model->get_descriptor(descriptor.DescriptorType, descriptor.Index, descriptor.LanguageId);
    if (!USBD_SUCCESS(answer.status)) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = answer.status;
        return outcome;
    }
    if (!buffer_usable(request, "descriptor request")) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_REQUEST_FAILED;
        return outcome;
    }
    const std::size_t moved = std::min<std::size_t>(request.requested, answer.data.size());
    const std::size_t writable = std::min(moved, request.witness.room);
    if (writable > 0) std::memcpy(descriptor.TransferBuffer, answer.data.data(), writable);
    outcome.moved = static_cast<ULONG>(moved);
    outcome.data.assign(answer.data.begin(), answer.data.begin() + static_cast<std::ptrdiff_t>(moved));
    return outcome;
}

UsbBus::Outcome UsbBus::execute_select(Enumeration& enumeration, Request& request) {
    Outcome invalid;
    invalid.status = STATUS_INVALID_PARAMETER;
    invalid.usbd = USBD_STATUS_INVALID_PARAMETER;
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        Outcome failed;
        failed.status = request.fault->status;
        failed.usbd = request.fault->action == UsbFaultAction::stall ? USBD_STATUS_STALL_PID : request.fault->usbd_status;
        return failed;
    }
    if (enumeration.model == nullptr) {
        Outcome gone;
        gone.status = STATUS_DEVICE_NOT_CONNECTED;
        gone.usbd = USBD_STATUS_DEVICE_GONE;
        return gone;
    }
    _URB_SELECT_CONFIGURATION& select = request.urb->UrbSelectConfiguration;
    for (auto& [address, endpoint] : enumeration.endpoints) {
        if (address != 0x00) cancel_transfers_on(enumeration, endpoint);
    }
    enumeration.pipes.clear();
    enumeration.configured = false;
    if (select.ConfigurationDescriptor == nullptr) {
        enumeration.model->configured(0);
        return Outcome{};
    }
    const std::optional<ParsedConfiguration> parsed = parse_configuration(enumeration.model->configuration_descriptor());
    if (!parsed) return invalid;

    const std::size_t urb_length = select.Hdr.Length;
    std::size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    auto* base = reinterpret_cast<std::uint8_t*>(request.urb);
    std::set<const void*> pipes;
    const unsigned interfaces = select.ConfigurationDescriptor->bNumInterfaces;
    for (unsigned index = 0; index < interfaces; ++index) {
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb_length) return invalid;
        auto* information = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
        if (information->NumberOfPipes > kMaxPipesPerInterface ||
            information->Length < GET_USBD_INTERFACE_SIZE(information->NumberOfPipes) ||
            offset + information->Length > urb_length) {
            return invalid;
        }
        const auto found = std::find_if(parsed->interfaces.begin(), parsed->interfaces.end(), [&](const auto& candidate) {
            return candidate.number == information->InterfaceNumber &&
                   candidate.alternate == information->AlternateSetting;
        });
        if (found == parsed->interfaces.end() || found->endpoints.size() != information->NumberOfPipes) return invalid;
        information->Class = found->interface_class;
        information->SubClass = found->sub_class;
        information->Protocol = found->protocol;
        // Opaque to the client: a value per interface of this configuration.
        information->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
            static_cast<std::uintptr_t>(0x10000 + (information->InterfaceNumber << 8) + information->AlternateSetting));
        for (std::size_t pipe_index = 0; pipe_index < found->endpoints.size(); ++pipe_index) {
            const USB_ENDPOINT_DESCRIPTOR& descriptor = found->endpoints[pipe_index];
            Endpoint& endpoint = enumeration.endpoints[descriptor.bEndpointAddress];
            endpoint.address = descriptor.bEndpointAddress;
            endpoint.attributes = descriptor.bmAttributes;
            endpoint.max_packet = static_cast<USHORT>(descriptor.wMaxPacketSize & 0x07FF);
            endpoint.interval = descriptor.bInterval;
            endpoint.halted = false;
            USBD_PIPE_INFORMATION& pipe_information = information->Pipes[pipe_index];
            pipe_information.MaximumPacketSize = endpoint.max_packet;
            pipe_information.EndpointAddress = endpoint.address;
            pipe_information.Interval = endpoint.interval;
            pipe_information.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
            pipe_information.PipeHandle = &endpoint;
            pipes.insert(&endpoint);
        }
        offset += information->Length;
    }
    enumeration.pipes = std::move(pipes);
    enumeration.configured = true;
    select.ConfigurationHandle = &enumeration;
    enumeration.model->configured(parsed->value);
    return Outcome{};
}

// ---- Completion ----

void UsbBus::complete(IRP* irp, Outcome outcome, bool completed_inline) {
    auto found = requests_.find(irp);
    if (found == requests_.end()) return;
    Request request = std::move(found->second);
    requests_.erase(found);
    unschedule(request.completion_token);
    forget_from_queue(request);
    IoSetCancelRoutine(irp, nullptr);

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
    if (outcome.on_delivered) outcome.on_delivered();
    if (observer_) observer_(record);
}

void UsbBus::log(const UsbTransferRecord& record) {
    if (config_.transfer_log_limit == 0) return;
    if (transfers_.size() >= config_.transfer_log_limit) {
        transfers_.erase(transfers_.begin(),
                         transfers_.begin() + static_cast<std::ptrdiff_t>(transfers_.size() / 2 + 1));
    }
    transfers_.push_back(record);
}

void UsbBus::complete_later(IRP* irp, NTSTATUS status, USBD_STATUS usbd) {
    auto found = requests_.find(irp);
    if (found == requests_.end() || found->second.completion_token != 0) return;
    Request& request = found->second;
    forget_from_queue(request);
    IoSetCancelRoutine(irp, nullptr);
    // A transfer taken out of the middle or the head of a queue may unblock the ones behind it.
    if (request.enumeration != nullptr && !request.enumeration->removed &&
        (request.kind == RequestKind::transfer || request.kind == RequestKind::get_descriptor ||
         request.kind == RequestKind::select_configuration)) {
        kick(*request.enumeration, request.endpoint);
    }
    request.completion_token = schedule(0, DISPATCH_LEVEL, config_.name + " completion", [this, irp, status, usbd] {
        Outcome outcome;
        outcome.status = status;
        outcome.usbd = usbd;
        complete(irp, std::move(outcome), false);
    });
}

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
    const std::deque<IRP*> queued = endpoint.queue;
    for (IRP* irp : queued) complete_later(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    unschedule(endpoint.service_token);
    endpoint.service_token = 0;
}

void UsbBus::forget_from_queue(Request& request) {
    if (request.irp == idle_irp_) idle_irp_ = nullptr;
    if (request.enumeration == nullptr) return;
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
    if (found == requests_.end() || found->second.executing) return;
    complete_later(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

// ---- Scheduling ----

std::uint64_t UsbBus::schedule(std::uint64_t delay_ns, KIRQL irql, std::string label, std::function<void()> run) {
    const std::uint64_t token = next_token_++;
    const std::uint64_t id = machine_.schedule_after(delay_ns, irql, config_.completion_processor, std::move(label),
                                                     [this, token, run = std::move(run)] {
                                                         scheduled_.erase(token);
                                                         run();
                                                     });
    scheduled_[token] = id;
    return token;
}

void UsbBus::unschedule(std::uint64_t token) {
    if (token == 0) return;
    auto found = scheduled_.find(token);
    if (found == scheduled_.end()) return;
    machine_.cancel(found->second);
    scheduled_.erase(found);
}

}  // namespace host
