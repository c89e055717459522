// The USB bus model: plugging and enumerations, device data and fault rules, scheduling of its own events.
#include "host/usb_bus.h"

#include <algorithm>
#include <cstdio>

#include "host/machine.h"
#include "host/usb_bus_internal.h"

namespace host {

// Looks the status up in the table below and returns its name, or null for a value the table does
// not list.
const char* usbd_status_name_or_null(USBD_STATUS status) {
    struct Name {
        USBD_STATUS status;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {USBD_STATUS_SUCCESS, "USBD_STATUS_SUCCESS"},
        {USBD_STATUS_PENDING, "USBD_STATUS_PENDING"},
        {USBD_STATUS_CRC, "USBD_STATUS_CRC"},
        {USBD_STATUS_STALL_PID, "USBD_STATUS_STALL_PID"},
        {USBD_STATUS_DEV_NOT_RESPONDING, "USBD_STATUS_DEV_NOT_RESPONDING"},
        {USBD_STATUS_DATA_OVERRUN, "USBD_STATUS_DATA_OVERRUN"},
        {USBD_STATUS_XACT_ERROR, "USBD_STATUS_XACT_ERROR"},
        {USBD_STATUS_BABBLE_DETECTED, "USBD_STATUS_BABBLE_DETECTED"},
        {USBD_STATUS_ENDPOINT_HALTED, "USBD_STATUS_ENDPOINT_HALTED"},
        {USBD_STATUS_NO_MEMORY, "USBD_STATUS_NO_MEMORY"},
        {USBD_STATUS_INVALID_URB_FUNCTION, "USBD_STATUS_INVALID_URB_FUNCTION"},
        {USBD_STATUS_INVALID_PARAMETER, "USBD_STATUS_INVALID_PARAMETER"},
        {USBD_STATUS_ERROR_BUSY, "USBD_STATUS_ERROR_BUSY"},
        {USBD_STATUS_REQUEST_FAILED, "USBD_STATUS_REQUEST_FAILED"},
        {USBD_STATUS_INVALID_PIPE_HANDLE, "USBD_STATUS_INVALID_PIPE_HANDLE"},
        {USBD_STATUS_ERROR_SHORT_TRANSFER, "USBD_STATUS_ERROR_SHORT_TRANSFER"},
        {USBD_STATUS_TIMEOUT, "USBD_STATUS_TIMEOUT"},
        {USBD_STATUS_DEVICE_GONE, "USBD_STATUS_DEVICE_GONE"},
        {USBD_STATUS_CANCELED, "USBD_STATUS_CANCELED"},
        {USBD_STATUS_NOT_SUPPORTED, "USBD_STATUS_NOT_SUPPORTED"},
    };
    // A linear scan that returns at the first equal status, so if two entries shared a value the
    // earlier name would be reported.
    for (const auto& n : kNames)
        if (n.status == status) return n.name;
    return nullptr;
}

std::string usb_hex(unsigned long value, int width) {
    char text[24];
    // Prints "0x" and then the value in uppercase hex, zero-padded to at least `width` digits; for
    // example, 5 with width 4 gives "0x0005".
    std::snprintf(text, sizeof text, "0x%0*lX", width, value);
    return text;
}

UsbBus::UsbBus(UsbBusConfig config) : machine_(Machine::current()), config_(std::move(config)) {
    // An out-of-range completion processor falls back to processor 0, so every event the bus
    // schedules targets a processor that exists; for example, processor 4 on a two-processor
    // machine becomes 0.
    if (config_.completion_processor >= machine_.processor_count()) config_.completion_processor = 0;
}

UsbBus::~UsbBus() {
    // When another machine or none is current, the destructor touches nothing.
    if (Machine::current_or_null() != &machine_) return;
    // Each pending bus event captures `this`, so all of them are cancelled before the bus goes
    // away.
    for (const auto& [token, id] : scheduled_) machine_.cancel(id);
    scheduled_.clear();
    // Every request still held is named in one violation, either as the idle notification or by
    // its endpoint in hex.
    if (!requests_.empty()) {
        std::string which;
        for (const auto& [irp, request] : requests_) {
            if (!which.empty()) which += ", ";
            which += request.kind == RequestKind::idle ? std::string("idle notification")
                                                       : "endpoint " + usb_hex(request.endpoint);
        }
        machine_.violation("UsbBus", std::to_string(requests_.size()) +
                                         " USB request(s) still outstanding at teardown: " + which);
        // Their cancel routine would reach into this bus after it is gone.
        for (const auto& [irp, request] : requests_) IoSetCancelRoutine(irp, nullptr);
    }
}

// ---- Plug and Play ----

void UsbBus::plug(UsbDeviceModel& device) {
    // Only one enumeration can be present at a time; a second plug reports a violation and leaves
    // the present device as it is.
    if (present_ != nullptr) {
        machine_.violation("UsbBus::plug", "a device is already plugged into " + config_.name);
        return;
    }
    auto enumeration = std::make_unique<Enumeration>();
    // Enumeration numbers start at 1 and grow with each plug, so with the default name the second
    // plug's device object is called "usb#2".
    enumeration->number = ++enumerations_;
    IrpHandler& handler = *this;
    enumeration->pdo =
        std::make_unique<BusDevice>(handler, config_.name + "#" + std::to_string(enumeration->number), 1);
    enumeration->model = &device;
    // The default control endpoint 0x00 exists from the moment of plugging, before any
    // configuration is selected.
    enumeration->endpoints[0x00].attributes = USB_ENDPOINT_TYPE_CONTROL;
    present_ = enumeration.get();
    // The list keeps every enumeration for the bus's lifetime, which is why an old device object
    // stays valid after removal.
    enumerations_list_.push_back(std::move(enumeration));
    notify(true, present_->pdo->device_object());
}

void UsbBus::notify(bool arrived, DEVICE_OBJECT* pdo) {
    // A positive executing_ means a device model call is running; the notification is deferred to
    // a zero-delay PASSIVE_LEVEL event that calls notify again.
    if (executing_ > 0) {
        // Never from inside a transfer: the listener may halt a driver that then waits for that very transfer.
        schedule(0, PASSIVE_LEVEL, config_.name + (arrived ? " arrival" : " removal"),
                 [this, arrived, pdo] { notify(arrived, pdo); });
        return;
    }
    // The loop walks a copy, so a listener may add or remove listeners while it is being told.
    for (UsbBusListener* listener : std::vector<UsbBusListener*>(listeners_)) {
        if (arrived) {
            listener->device_arrived(*this, pdo);
        } else {
            listener->device_removed(*this, pdo);
        }
    }
}

void UsbBus::unplug() {
    // With nothing plugged this does nothing; otherwise detach fails the outstanding requests
    // before the listeners hear of the removal.
    Enumeration* gone = present_;
    if (gone == nullptr) return;
    detach(*gone->model);
    notify(false, gone->pdo->device_object());
}

void UsbBus::detach(UsbDeviceModel& device) {
    // A model that is not the present one is ignored, so detaching a model that was already
    // unplugged changes nothing.
    if (present_ == nullptr || present_->model != &device) return;
    Enumeration& gone = *present_;
    present_ = nullptr;
    // The enumeration stays owned and marked removed, so its device object can keep answering
    // later requests.
    gone.removed = true;
    gone.model = nullptr;
    gone.configured = false;
    gone.pipes.clear();
    fail_all(gone, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    // Queued IN data is dropped, and any scheduled service of an endpoint's queue is cancelled,
    // with its token reset to 0, meaning none.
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
    // With nothing plugged, the transfer is silently discarded.
    if (present_ == nullptr) return;  // nobody to send it
    // operator[] creates the endpoint entry if it is missing, and a fresh entry holds address 0,
    // which is why the address is stored.
    Endpoint& endpoint = present_->endpoints[endpoint_address];
    endpoint.address = endpoint_address;
    endpoint.in_data.push_back(std::move(transfer));
    // The new data may let a read already posted on this endpoint complete.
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
    // Counts only transfer requests, across every enumeration, by scanning all the requests the
    // bus holds.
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

std::size_t UsbBus::add_fault(const UsbTransferFault& fault) {
    // The window counts from the submissions seen so far on that endpoint; nth 0 is treated as 1.
    // For example, with 5 already submitted, nth 2 and count 3 give first 7 and last 9; count 0
    // leaves the window open to the maximum.
    const std::uint64_t first = submitted_[fault.endpoint_address] + std::max<std::uint64_t>(fault.nth, 1);
    const std::uint64_t last = fault.count == 0 ? std::numeric_limits<std::uint64_t>::max() : first + fault.count - 1;
    faults_.push_back({fault, first, last});
    // A rule's number is its index; clear_faults empties the vector, so the rules added after it
    // reuse numbers from 0.
    return faults_.size() - 1;
}

void UsbBus::clear_faults() { faults_.clear(); }

std::optional<UsbTransferFault> UsbBus::take_fault(UCHAR endpoint_address, std::uint64_t index) {
    // When windows overlap, the earliest-added matching rule wins, and only that rule counts a
    // hit.
    for (FaultRule& rule : faults_) {
        if (rule.fault.endpoint_address == endpoint_address && index >= rule.first && index <= rule.last) {
            ++rule.hits;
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

// ---- Scheduling ----

std::uint64_t UsbBus::schedule(std::uint64_t delay_ns, KIRQL irql, std::string label, std::function<void()> run) {
    // Tokens start at 1, so 0 can mean "nothing scheduled" in service_token and completion_token.
    const std::uint64_t token = next_token_++;
    const std::uint64_t id = machine_.schedule_after(delay_ns, irql, config_.completion_processor, std::move(label),
                                                     [this, token, run = std::move(run)] {
                                                         // The event erases its own token before running, so
                                                         // run() may schedule again and a later unschedule of
                                                         // this token is a no-op.
                                                         scheduled_.erase(token);
                                                         run();
                                                     });
    scheduled_[token] = id;
    return token;
}

void UsbBus::unschedule(std::uint64_t token) {
    // Token 0, and tokens whose events have already run or been cancelled, are ignored, so callers
    // need not check first.
    if (token == 0) return;
    auto found = scheduled_.find(token);
    if (found == scheduled_.end()) return;
    machine_.cancel(found->second);
    scheduled_.erase(found);
}

}  // namespace host
