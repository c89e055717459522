// The NDIS host: driver loading and unloading, adapter life cycle, OID serialisation, sends, receives and records.
#include "host/ndis_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <type_traits>

#include "host/bugcheck_host.h"
#include "host/loader.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"
#include "host/trace_host.h"

namespace host {

namespace {

NdisHost* g_host = nullptr;

constexpr std::size_t kOidGuardBytes = 16;
constexpr UCHAR kOidGuardFill = 0xCB;

// Kinds of ledger entries the NDIS objects use; they are reported per owner, not by the memory check.
const std::set<std::string, std::less<>> kNdisObjectKinds = {"timer", "workitem", "nbl-pool", "nbl",
                                                              "mdl",   "config",   "file"};

std::string hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// The first bytes of a buffer in hex, for the journal: "01 02 03 ... (+61)".
std::string hex_bytes(std::span<const UCHAR> bytes, std::size_t limit = 32) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(pair, sizeof(pair), i ? " %02x" : "%02x", bytes[i]);
        text += pair;
    }
    if (bytes.size() > limit) text += " ... (+" + std::to_string(bytes.size() - limit) + ")";
    return text;
}

std::string hex8(UCHAR value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

const char* request_type_text(NDIS_REQUEST_TYPE type) {
    switch (type) {
        case NdisRequestQueryInformation: return "query";
        case NdisRequestSetInformation: return "set";
        case NdisRequestQueryStatistics: return "query-statistics";
        case NdisRequestMethod: return "method";
    }
    return "unknown";
}

std::map<UCHAR, AttributeCopier>& copiers() {
    static std::map<UCHAR, AttributeCopier> table;
    return table;
}

// A block whose first bytes are an object header: copied by the size its header gives.
std::size_t header_size_at(const void* block) {
    if (block == nullptr) return 0;
    const auto* header = static_cast<const NDIS_OBJECT_HEADER*>(block);
    return std::max<std::size_t>(header->Size, sizeof(NDIS_OBJECT_HEADER));
}

void copy_general_attributes(const NDIS_OBJECT_HEADER* block, AttributeRecord& record) {
    using General = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    record.copy_block(block, sizeof(General));
    auto* copy = reinterpret_cast<General*>(record.storage.data());
    const auto* original = reinterpret_cast<const General*>(block);
    copy->SupportedOidList = static_cast<NDIS_OID*>(
        record.copy_referenced("SupportedOidList", original->SupportedOidList, original->SupportedOidListLength));
    copy->PowerManagementCapabilities = static_cast<NDIS_PNP_CAPABILITIES*>(record.copy_referenced(
        "PowerManagementCapabilities", original->PowerManagementCapabilities, NDIS_SIZEOF_PNP_CAPABILITIES));
    copy->RecvScaleCapabilities = static_cast<NDIS_RECEIVE_SCALE_CAPABILITIES*>(record.copy_referenced(
        "RecvScaleCapabilities", original->RecvScaleCapabilities, header_size_at(original->RecvScaleCapabilities)));
    if (original->Header.Revision >= 2)
        copy->PowerManagementCapabilitiesEx = static_cast<NDIS_PM_CAPABILITIES*>(
            record.copy_referenced("PowerManagementCapabilitiesEx", original->PowerManagementCapabilitiesEx,
                                   header_size_at(original->PowerManagementCapabilitiesEx)));
    else
        copy->PowerManagementCapabilitiesEx = nullptr;
}

void copy_fixed(const NDIS_OBJECT_HEADER* block, AttributeRecord& record, std::size_t size) {
    record.copy_block(block, size);
}

AttributeRecord copy_attribute_block(const NDIS_OBJECT_HEADER* block) {
    AttributeRecord record;
    record.header = *block;
    switch (block->Type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES:
            copy_general_attributes(block, record);
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_PNP_CHARACTERISTICS));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_SS_CHARACTERISTICS));
            return record;
        default: break;
    }
    if (auto it = copiers().find(block->Type); it != copiers().end()) {
        it->second(block, record);
        return record;
    }
    record.copy_block(block, header_size_at(block));
    return record;
}

}  // namespace

// ---- names ----

std::string ndis_status_name(NDIS_STATUS status) {
    struct Name {
        NDIS_STATUS status;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {NDIS_STATUS_SUCCESS, "NDIS_STATUS_SUCCESS"},
        {NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING"},
        {NDIS_STATUS_NOT_RECOGNIZED, "NDIS_STATUS_NOT_RECOGNIZED"},
        {NDIS_STATUS_NOT_COPIED, "NDIS_STATUS_NOT_COPIED"},
        {NDIS_STATUS_NOT_ACCEPTED, "NDIS_STATUS_NOT_ACCEPTED"},
        {NDIS_STATUS_INDICATION_REQUIRED, "NDIS_STATUS_INDICATION_REQUIRED"},
        {NDIS_STATUS_MEDIA_CONNECT, "NDIS_STATUS_MEDIA_CONNECT"},
        {NDIS_STATUS_MEDIA_DISCONNECT, "NDIS_STATUS_MEDIA_DISCONNECT"},
        {NDIS_STATUS_LINK_SPEED_CHANGE, "NDIS_STATUS_LINK_SPEED_CHANGE"},
        {NDIS_STATUS_LINK_STATE, "NDIS_STATUS_LINK_STATE"},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION"},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX, "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX"},
        {NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, "NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG"},
        {NDIS_STATUS_RECEIVE_QUEUE_STATE, "NDIS_STATUS_RECEIVE_QUEUE_STATE"},
        {NDIS_STATUS_PM_WAKE_REASON, "NDIS_STATUS_PM_WAKE_REASON"},
        {NDIS_STATUS_BUFFER_OVERFLOW, "NDIS_STATUS_BUFFER_OVERFLOW"},
        {NDIS_STATUS_FAILURE, "NDIS_STATUS_FAILURE"},
        {NDIS_STATUS_INVALID_PARAMETER, "NDIS_STATUS_INVALID_PARAMETER"},
        {NDIS_STATUS_INVALID_DEVICE_REQUEST, "NDIS_STATUS_INVALID_DEVICE_REQUEST"},
        {NDIS_STATUS_RESOURCES, "NDIS_STATUS_RESOURCES"},
        {NDIS_STATUS_NOT_SUPPORTED, "NDIS_STATUS_NOT_SUPPORTED"},
        {NDIS_STATUS_INVALID_STATE, "NDIS_STATUS_INVALID_STATE"},
        {NDIS_STATUS_CLOSING, "NDIS_STATUS_CLOSING"},
        {NDIS_STATUS_BAD_VERSION, "NDIS_STATUS_BAD_VERSION"},
        {NDIS_STATUS_BAD_CHARACTERISTICS, "NDIS_STATUS_BAD_CHARACTERISTICS"},
        {NDIS_STATUS_ADAPTER_NOT_FOUND, "NDIS_STATUS_ADAPTER_NOT_FOUND"},
        {NDIS_STATUS_DEVICE_FAILED, "NDIS_STATUS_DEVICE_FAILED"},
        {NDIS_STATUS_MULTICAST_FULL, "NDIS_STATUS_MULTICAST_FULL"},
        {NDIS_STATUS_REQUEST_ABORTED, "NDIS_STATUS_REQUEST_ABORTED"},
        {NDIS_STATUS_RESET_IN_PROGRESS, "NDIS_STATUS_RESET_IN_PROGRESS"},
        {NDIS_STATUS_INVALID_PACKET, "NDIS_STATUS_INVALID_PACKET"},
        {NDIS_STATUS_ADAPTER_NOT_READY, "NDIS_STATUS_ADAPTER_NOT_READY"},
        {NDIS_STATUS_INVALID_LENGTH, "NDIS_STATUS_INVALID_LENGTH"},
        {NDIS_STATUS_INVALID_DATA, "NDIS_STATUS_INVALID_DATA"},
        {NDIS_STATUS_BUFFER_TOO_SHORT, "NDIS_STATUS_BUFFER_TOO_SHORT"},
        {NDIS_STATUS_INVALID_OID, "NDIS_STATUS_INVALID_OID"},
        {NDIS_STATUS_ADAPTER_REMOVED, "NDIS_STATUS_ADAPTER_REMOVED"},
        {NDIS_STATUS_FILE_NOT_FOUND, "NDIS_STATUS_FILE_NOT_FOUND"},
        {NDIS_STATUS_ERROR_READING_FILE, "NDIS_STATUS_ERROR_READING_FILE"},
        {NDIS_STATUS_ALREADY_MAPPED, "NDIS_STATUS_ALREADY_MAPPED"},
        {NDIS_STATUS_MEDIA_DISCONNECTED, "NDIS_STATUS_MEDIA_DISCONNECTED"},
        {NDIS_STATUS_SEND_ABORTED, "NDIS_STATUS_SEND_ABORTED"},
        {NDIS_STATUS_PAUSED, "NDIS_STATUS_PAUSED"},
        {NDIS_STATUS_LOW_POWER_STATE, "NDIS_STATUS_LOW_POWER_STATE"},
        {NDIS_STATUS_DOT11_MEDIA_IN_USE, "NDIS_STATUS_DOT11_MEDIA_IN_USE"},
        {NDIS_STATUS_DOT11_POWER_STATE_INVALID, "NDIS_STATUS_DOT11_POWER_STATE_INVALID"},
        {NDIS_STATUS_BUSY, "NDIS_STATUS_BUSY"},
    };
    for (const auto& n : kNames)
        if (n.status == status) return n.name;
    if (status == kUnsetNblStatus) return "(status never set)";
    return hex32(static_cast<ULONG>(status));
}

std::string trace_text(const TraceMessage& message) {
    std::string text;
    for (const auto& argument : message.arguments) {
        std::size_t length = argument.size();
        while (length > 0 && argument[length - 1] == 0) --length;  // strings arrive with their terminator
        const bool printable = length > 0 && std::all_of(argument.begin(), argument.begin() + length, [](auto c) {
            return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r';
        });
        if (!text.empty()) text += ' ';
        if (printable)
            text.append(argument.begin(), argument.begin() + length);
        else
            text += "<" + hex_bytes(argument, 16) + ">";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string oid_name(NDIS_OID oid) {
    for (const auto& entry : kNdisOidCodeNames)
        if (entry.oid == oid) return entry.name;
    return hex32(oid);
}

const char* to_string(AdapterState state) {
    switch (state) {
        case AdapterState::Added: return "added";
        case AdapterState::Initializing: return "initializing";
        case AdapterState::Paused: return "paused";
        case AdapterState::Restarting: return "restarting";
        case AdapterState::Running: return "running";
        case AdapterState::Pausing: return "pausing";
        case AdapterState::Halted: return "halted";
    }
    return "?";
}

// ---- AttributeRecord ----

void AttributeRecord::copy_block(const void* block, std::size_t bytes) {
    storage.assign((bytes + 7) / 8, 0);
    if (block != nullptr && bytes != 0) std::memcpy(storage.data(), block, bytes);
    size = bytes;
}

void* AttributeRecord::copy_referenced(const std::string& field, const void* source, std::size_t bytes) {
    if (source == nullptr) return nullptr;
    auto& copy = referenced[field];
    copy.assign(std::max<std::size_t>((bytes + 7) / 8, 1), 0);
    if (bytes != 0) std::memcpy(copy.data(), source, bytes);
    referenced_size[field] = bytes;
    return copy.data();
}

std::span<const UCHAR> AttributeRecord::referenced_bytes(const std::string& field) const {
    auto it = referenced.find(field);
    if (it == referenced.end()) return {};
    return {reinterpret_cast<const UCHAR*>(it->second.data()), referenced_size.at(field)};
}

void register_attribute_copier(UCHAR header_type, AttributeCopier copier) { copiers()[header_type] = copier; }

// ---- NdisHost ----

NdisHost::Running::Running(NdisHost& host, Adapter* adapter, Driver* driver)
    : host_(host), saved_adapter_(host.current_adapter_), saved_driver_(host.current_driver_) {
    host.current_adapter_ = adapter;
    host.current_driver_ = driver != nullptr ? driver : (adapter != nullptr ? adapter->driver() : nullptr);
}

NdisHost::Running::~Running() {
    host_.current_adapter_ = saved_adapter_;
    host_.current_driver_ = saved_driver_;
    if (saved_adapter_ == nullptr && saved_driver_ == nullptr && !host_.after_handlers_.empty()) {
        auto actions = std::move(host_.after_handlers_);
        host_.after_handlers_.clear();
        for (auto& [label, action] : actions) host_.run_after_handlers(std::move(label), std::move(action));
    }
}

void NdisHost::run_after_handlers(std::string label, std::function<void()> action) {
    if (current_adapter_ != nullptr || current_driver_ != nullptr) {
        after_handlers_.emplace_back(std::move(label), std::move(action));
        return;
    }
    const std::uint64_t id = machine_.schedule_after(0, PASSIVE_LEVEL, machine_.current_processor(), label,
                            [this, label, action = std::move(action)]() mutable {
                                // A wait inside a handler may run this event: then it waits for the handler.
                                if (current_adapter_ != nullptr || current_driver_ != nullptr) {
                                    after_handlers_.emplace_back(std::move(label), std::move(action));
                                    return;
                                }
                                action();
                            });
    std::erase_if(after_handler_events_, [this](std::uint64_t event) { return !machine_.is_scheduled(event); });
    after_handler_events_.push_back(id);
}

NdisHost::NdisHost(Machine& machine) : machine_(machine), objects_(std::make_unique<NdisObjects>()) {
    if (g_host != nullptr) {
        std::fprintf(stderr, "ndis host: a second NDIS host was made while one exists\n");
        std::abort();
    }
    if (Machine::current_or_null() != &machine) {
        std::fprintf(stderr, "ndis host: made for a machine that is not the current one\n");
        std::abort();
    }
    g_host = this;
    // Which adapter's code runs belongs to the processor running it.
    machine.add_context_local(
        this, [this] { return static_cast<void*>(current_adapter_); },
        [this](void* adapter) { current_adapter_ = static_cast<Adapter*>(adapter); });
    machine.add_context_local(
        &current_driver_, [this] { return static_cast<void*>(current_driver_); },
        [this](void* driver) { current_driver_ = static_cast<Driver*>(driver); });
}

NdisHost::~NdisHost() {
    for (auto& driver : drivers_)
        if (driver->loaded_) unload_driver(*driver);
    for (auto& adapter : adapters_)
        if (adapter->return_event_) machine_.cancel(*adapter->return_event_);
    for (std::uint64_t id : after_handler_events_) machine_.cancel(id);
    machine_.finish_contexts();
    machine_.remove_context_local(this);
    machine_.remove_context_local(&current_driver_);
    objects_->drop_all(machine_);
    adapters_.clear();
    drivers_.clear();
    g_host = nullptr;
}

NdisHost* NdisHost::current_or_null() { return g_host; }

void NdisHost::add_journal(const std::string& source, std::string text) {
    journal_.push_back(JournalEntry{machine_.now_ns(), source, std::move(text)});
}

Driver& NdisHost::load(PDRIVER_INITIALIZE entry, DriverOptions options) {
    auto driver = std::make_unique<Driver>(*this, options.name.empty() ? "driver" : options.name);
    return finish_load(std::move(driver), entry);
}

Driver* NdisHost::load_image(const std::string& path, DriverOptions options) {
    std::string error;
    auto image = LoadedImage::open(path, error);
    if (!image) {
        machine_.violation("loader", error);
        return nullptr;
    }
    std::string name = options.name;
    if (name.empty()) name = std::filesystem::path(path).stem().string();
    auto driver = std::make_unique<Driver>(*this, name);
    const PDRIVER_INITIALIZE entry = image->entry();
    driver->image_ = std::move(image);
    return &finish_load(std::move(driver), entry);
}

Driver& NdisHost::finish_load(std::unique_ptr<Driver> owned, PDRIVER_INITIALIZE entry) {
    Driver& driver = *owned;
    drivers_.push_back(std::move(owned));
    std::uint64_t serial = 0;
    for (const auto& e : machine_.ledger().live()) serial = std::max(serial, e.serial);
    driver.ledger_serial_at_load_ = serial;

    driver.in_entry_ = true;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        Running running(*this, nullptr, &driver);
        machine_.run_routine(machine_.current_processor(), PASSIVE_LEVEL, "DriverEntry",
                             [&] { status = entry(driver.driver_object(), driver.registry_path()); });
    }
    driver.in_entry_ = false;
    driver.entry_status_ = status;
    add_journal(driver.name(), "DriverEntry -> " + hex32(static_cast<ULONG>(status)));
    if (NT_SUCCESS(status)) {
        driver.loaded_ = true;
        if (!driver.registered_)
            machine_.violation("DriverEntry", driver.name() + " succeeded without registering a miniport driver");
    } else {
        // The image is unloaded without its unload handler: the entry must have undone everything itself.
        check_driver_leftovers(driver, "DriverEntry");
    }
    return driver;
}

std::vector<Driver*> NdisHost::drivers() {
    std::vector<Driver*> result;
    for (auto& d : drivers_) result.push_back(d.get());
    return result;
}

Adapter& NdisHost::add_adapter(AdapterConfig config) {
    adapters_.push_back(std::make_unique<Adapter>(*this, nullptr, std::move(config)));
    return *adapters_.back();
}

void NdisHost::remove_adapter(Adapter& adapter, NDIS_HALT_ACTION action) {
    if (adapter.removed_) return;
    if (adapter.state_ != AdapterState::Added && adapter.state_ != AdapterState::Halted) {
        // A device that vanished is told so before NDIS pauses and halts it.
        if (action == NdisHaltDeviceSurpriseRemoved) adapter.pnp_event(NdisDevicePnPEventSurpriseRemoved);
        adapter.halt(action);
    }
    adapter.removed_ = true;
    add_journal(adapter.name(), "removed");
    // Objects it leaked stay the driver's; the record of the adapter stays readable.
    for (auto& [handle, timer] : objects_->timers)
        if (timer->owner.adapter == &adapter) timer->owner.adapter = nullptr;
    for (auto& [handle, item] : objects_->work_items)
        if (item->owner.adapter == &adapter) item->owner.adapter = nullptr;
    for (auto& [handle, pool] : objects_->pools)
        if (pool->owner.adapter == &adapter) pool->owner.adapter = nullptr;
    for (auto& [mdl, object] : objects_->mdls)
        if (object->owner.adapter == &adapter) object->owner.adapter = nullptr;
    for (auto& [handle, config] : objects_->configs)
        if (config->owner.adapter == &adapter) config->owner.adapter = nullptr;
    for (auto& [handle, file] : objects_->files)
        if (file->owner.adapter == &adapter) file->owner.adapter = nullptr;
}

std::vector<Adapter*> NdisHost::adapters() {
    std::vector<Adapter*> result;
    for (auto& a : adapters_)
        if (!a->removed_) result.push_back(a.get());
    return result;
}

Adapter* NdisHost::adapter_from_handle(NDIS_HANDLE handle) {
    for (auto& a : adapters_)
        if (a->handle() == handle && !a->removed_) return a.get();
    return nullptr;
}

Driver* NdisHost::driver_from_handle(NDIS_HANDLE handle) {
    for (auto& d : drivers_)
        if (d->handle() == handle) return d.get();
    return nullptr;
}

std::vector<std::string> NdisHost::trace_lines() const {
    std::vector<std::string> lines;
    for (const auto& message : trace_messages()) lines.push_back(trace_text(message));
    return lines;
}

std::vector<TimerInfo> NdisHost::timers() const {
    std::vector<TimerInfo> result;
    for (const auto& [handle, timer] : objects_->timers) {
        TimerInfo info;
        info.handle = const_cast<void*>(handle);
        info.tag = timer->characteristics.AllocationTag;
        info.armed = timer->event.has_value();
        if (timer->event) info.due_ns = timer->due_ns;
        info.period_ms = timer->period_ms;
        info.running = timer->running;
        info.adapter = timer->owner.adapter;
        result.push_back(info);
    }
    return result;
}

std::optional<TimerInfo> NdisHost::timer(NDIS_HANDLE timer_object) const {
    for (const auto& info : timers())
        if (info.handle == timer_object) return info;
    return std::nullopt;
}

void NdisHost::unload_driver(Driver& driver) {
    for (auto& adapter : adapters_) {
        if (adapter->driver_ != &driver || adapter->removed_) continue;
        if (adapter->state_ != AdapterState::Added && adapter->state_ != AdapterState::Halted)
            adapter->halt(NdisHaltDeviceDisabled);
    }
    if (driver.loaded_ && driver.characteristics_.UnloadHandler != nullptr) {
        Running running(*this, nullptr, &driver);
        machine_.run_routine(machine_.current_processor(), PASSIVE_LEVEL, "MiniportDriverUnload",
                             [&] { driver.characteristics_.UnloadHandler(driver.driver_object()); });
    }
    driver.loaded_ = false;
    add_journal(driver.name(), "unloaded");
    check_driver_leftovers(driver, "MiniportDriverUnload");
}

void NdisHost::check_driver_leftovers(Driver& driver, const char* when) {
    const std::string who = driver.name();
    if (driver.registered_) {
        machine_.violation(when, who + ": the miniport driver is still registered (NdisMDeregisterMiniportDriver "
                                        "was not called)");
        driver.registered_ = false;
    }
    for (const auto& line : objects_->live_of(OwnerRef{nullptr, &driver}))
        machine_.violation(when, who + ": " + line + " still allocated");

    // Machine-wide checks make sense only while no other driver is loaded.
    const bool alone = std::none_of(drivers_.begin(), drivers_.end(),
                                    [&](const auto& d) { return d.get() != &driver && d->loaded_; });
    if (!alone) return;
    if (const std::size_t callbacks = bugcheck_callback_count(); callbacks != 0)
        machine_.violation(when, who + ": " + std::to_string(callbacks) + " bug-check callback(s) still registered");
    if (const std::size_t providers = trace_registration_total(); providers != 0)
        machine_.violation(when, who + ": " + std::to_string(providers) + " trace provider(s) still registered");
    for (const auto& entry : machine_.ledger().live()) {
        if (entry.serial <= driver.ledger_serial_at_load_ || kNdisObjectKinds.count(entry.kind) != 0) continue;
        machine_.violation(when, who + ": leak: tag '" + tag_text(entry.tag) + "' size " +
                                     std::to_string(entry.size) + " (" + entry.kind + ")");
    }
}

// ---- Driver ----

Driver::Driver(NdisHost& host, std::string name) : host_(host), name_(std::move(name)) {
    registry_path_text_ = widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name_);
    registry_path_.Buffer = registry_path_text_.data();
    registry_path_.Length = static_cast<USHORT>(registry_path_text_.size() * sizeof(WCHAR));
    registry_path_.MaximumLength = registry_path_.Length;
    driver_object_.Type = 4;
    driver_object_.Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
    driver_name_text_ = widen("\\Driver\\" + name_);
    driver_object_.DriverName.Buffer = driver_name_text_.data();
    driver_object_.DriverName.Length = static_cast<USHORT>(driver_name_text_.size() * sizeof(WCHAR));
    driver_object_.DriverName.MaximumLength = driver_object_.DriverName.Length;
    driver_object_.HostContext = this;
}

Driver::~Driver() = default;

const NDIS_MINIPORT_SS_CHARACTERISTICS* Driver::selective_suspend() const {
    for (auto it = optional_handlers_.rbegin(); it != optional_handlers_.rend(); ++it)
        if (it->header.Type == NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS)
            return it->as<NDIS_MINIPORT_SS_CHARACTERISTICS>();
    return nullptr;
}

const NDIS_MINIPORT_PNP_CHARACTERISTICS* Driver::pnp_characteristics() const {
    for (auto it = optional_handlers_.rbegin(); it != optional_handlers_.rend(); ++it)
        if (it->header.Type == NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS)
            return it->as<NDIS_MINIPORT_PNP_CHARACTERISTICS>();
    return nullptr;
}

Adapter& Driver::add_adapter(AdapterConfig config) {
    host_.adapters_.push_back(std::make_unique<Adapter>(host_, this, std::move(config)));
    return *host_.adapters_.back();
}

void Driver::unload() {
    if (!loaded_) {
        host_.machine().violation("host", name_ + " is not loaded");
        return;
    }
    host_.unload_driver(*this);
}

// ---- Adapter ----

struct Adapter::OidSlot {
    enum class Phase { Queued, InHandler, Pended, Done };
    std::uint64_t id = 0;
    NDIS_OID_REQUEST request{};
    std::vector<UCHAR> buffer;  // the information buffer followed by guard bytes
    ULONG length = 0;
    Phase phase = Phase::Queued;
    bool completed_in_handler = false;
    NDIS_STATUS early_status = NDIS_STATUS_SUCCESS;
    NDIS_STATUS handler_status = NDIS_STATUS_PENDING;
};


Adapter::Adapter(NdisHost& host, Driver* driver, AdapterConfig config)
    : host_(host), driver_(driver), config_(std::move(config)) {
    const unsigned number = host_.next_adapter_number_++;
    if (config_.name.empty()) config_.name = "adapter" + std::to_string(number);
    if (config_.if_index == 0) config_.if_index = number + 1;
    if (config_.physical_device_object != nullptr) {
        pdo_ = config_.physical_device_object;
    } else {
        own_pdo_.Type = 3;
        own_pdo_.Size = sizeof(DEVICE_OBJECT);
        own_pdo_.StackSize = 1;
        own_pdo_.HostContext = config_.device_context;
        pdo_ = &own_pdo_;
    }
    next_ = config_.next_device_object != nullptr ? config_.next_device_object : pdo_;
    fdo_.Type = 3;
    fdo_.Size = sizeof(DEVICE_OBJECT);
    fdo_.DriverObject = driver_ != nullptr ? driver_->driver_object() : nullptr;
    fdo_.StackSize = static_cast<CHAR>(next_->StackSize + 1);
    fdo_.AttachedDevice = nullptr;
    fdo_.HostContext = pdo_->HostContext;
    host_.add_journal(config_.name, "added" + std::string(driver_ ? " for " + driver_->name() : " (no driver)"));
}

Adapter::~Adapter() {
    for (auto& record : sends_)
        if (record.nbl != nullptr) host_.objects().free_list(record.nbl);
}

template <typename Fn>
auto Adapter::call_driver(const char* handler, KIRQL irql, Fn&& fn) {
    NdisHost::Running running(host_, this, driver_);
    auto& m = host_.machine();
    using Result = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<Result>) {
        m.run_routine(m.current_processor(), irql, handler, [&] { fn(); });
    } else {
        Result result{};
        m.run_routine(m.current_processor(), irql, handler, [&] { result = fn(); });
        return result;
    }
}

void Adapter::journal(std::string text) { host_.add_journal(config_.name, std::move(text)); }

bool Adapter::require_state(const char* what, std::initializer_list<AdapterState> allowed) {
    if (driver_ == nullptr) {
        host_.machine().violation("host", std::string(what) + ": " + name() + " has no driver");
        return false;
    }
    if (removed_) {
        host_.machine().violation("host", std::string(what) + ": " + name() + " was removed");
        return false;
    }
    for (AdapterState s : allowed)
        if (s == state_) return true;
    host_.machine().violation("host", std::string(what) + ": " + name() + " is " + to_string(state_));
    return false;
}

NDIS_STATUS Adapter::run_pendable(PendingOperation& operation, const char* completion_call, const char* what,
                                  const std::function<NDIS_STATUS()>& handler) {
    auto& m = host_.machine();
    operation = PendingOperation{};
    operation.phase = PendingOperation::Phase::InHandler;
    NDIS_STATUS status = handler();
    if (status == NDIS_STATUS_PENDING) {
        operation.phase = PendingOperation::Phase::Pended;
        if (!operation.completed && !m.run_until([&] { return operation.completed; })) {
            m.violation(completion_call, std::string(what) + " of " + name() +
                                             " was pended and never completed (the scheduler ran dry)");
            operation.phase = PendingOperation::Phase::Idle;
            return NDIS_STATUS_PENDING;
        }
        operation.phase = PendingOperation::Phase::Idle;
        return operation.status;
    }
    if (operation.completed)
        m.violation(completion_call, std::string(what) + " of " + name() + " was completed although its handler " +
                                         "returned " + ndis_status_name(status) + ", not pending");
    operation.phase = PendingOperation::Phase::Idle;
    return status;
}

void Adapter::complete_pendable(PendingOperation& operation, Machine& machine, const char* call, NDIS_STATUS status) {
    if (operation.phase == PendingOperation::Phase::Idle) {
        machine.violation(call, "nothing is pending");
        return;
    }
    if (operation.completed) {
        machine.violation(call, "completed twice");
        return;
    }
    operation.completed = true;
    operation.status = status;
}

NDIS_STATUS Adapter::initialize() {
    if (!require_state("initialize", {AdapterState::Added, AdapterState::Halted})) return NDIS_STATUS_FAILURE;
    if (!driver_->registered_) {
        host_.machine().violation("host", "initialize: " + driver_->name() + " has no registered miniport");
        return NDIS_STATUS_FAILURE;
    }
    auto& m = host_.machine();
    attributes_.clear();
    context_ = nullptr;
    state_ = AdapterState::Initializing;

    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                         static_cast<USHORT>(sizeof(parameters))};
    parameters.AllocatedResources = config_.allocated_resources;
    parameters.MiniportAddDeviceContext = add_device_context_;
    parameters.IfIndex = config_.if_index;
    parameters.NetLuid = (ULONG64{6} << 48) | config_.if_index;
    const NDIS_STATUS status = call_driver("MiniportInitializeEx", PASSIVE_LEVEL, [&] {
        return driver_->characteristics_.InitializeHandlerEx(handle(), driver_->context_, &parameters);
    });
    journal("initialize -> " + ndis_status_name(status));
    if (status == NDIS_STATUS_PENDING)
        m.violation("MiniportInitializeEx", name() + ": initialise may not return pending");
    if (status == NDIS_STATUS_SUCCESS) {
        if (registration_attributes() == nullptr)
            m.violation("MiniportInitializeEx", name() + ": succeeded without registration attributes");
        if (general_attributes() == nullptr)
            m.violation("MiniportInitializeEx", name() + ": succeeded without general attributes");
        state_ = AdapterState::Paused;
        return status;
    }
    state_ = AdapterState::Halted;
    for (const auto& line : host_.objects().live_of(OwnerRef{this, driver_}))
        m.violation("MiniportInitializeEx", name() + ": initialise failed but " + line + " is still allocated");
    context_ = nullptr;
    return status;
}

NDIS_STATUS Adapter::restart() {
    if (!require_state("restart", {AdapterState::Paused})) return NDIS_STATUS_FAILURE;
    state_ = AdapterState::Restarting;
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.BoundIfIndex = config_.if_index;
    const NDIS_STATUS status = run_pendable(restart_, "NdisMRestartComplete", "restart", [&] {
        return call_driver("MiniportRestart", PASSIVE_LEVEL,
                           [&] { return driver_->characteristics_.RestartHandler(context_, &parameters); });
    });
    journal("restart -> " + ndis_status_name(status));
    state_ = status == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused;
    return status;
}

NDIS_STATUS Adapter::pause(ULONG pause_reason) {
    if (!require_state("pause", {AdapterState::Running})) return NDIS_STATUS_FAILURE;
    auto& m = host_.machine();
    state_ = AdapterState::Pausing;
    if (config_.return_receives_on_pause && held_receives() != 0 && !return_event_) {
        // Protocols hand their receive lists back while the stack pauses; a pause that waits for them sees them come.
        return_event_ = m.schedule_after(0, DISPATCH_LEVEL, m.current_processor(), name() + " return receives", [this] {
            return_event_.reset();
            return_receives();
        });
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.PauseReason = pause_reason;
    const NDIS_STATUS status = run_pendable(pause_, "NdisMPauseComplete", "pause", [&] {
        return call_driver("MiniportPause", PASSIVE_LEVEL,
                           [&] { return driver_->characteristics_.PauseHandler(context_, &parameters); });
    });
    journal("pause -> " + ndis_status_name(status));
    if (status != NDIS_STATUS_SUCCESS)
        m.violation("MiniportPause", name() + ": pause must succeed; it returned " + ndis_status_name(status));
    if (const std::size_t outstanding = outstanding_sends(); outstanding != 0)
        m.violation("MiniportPause", name() + ": pause completed with " + std::to_string(outstanding) +
                                         " send(s) not yet completed");
    state_ = AdapterState::Paused;
    return status;
}

NDIS_STATUS Adapter::start() {
    const NDIS_STATUS status = initialize();
    if (status != NDIS_STATUS_SUCCESS) return status;
    return restart();
}

void Adapter::halt(NDIS_HALT_ACTION action) {
    if (!require_state("halt", {AdapterState::Paused, AdapterState::Running})) return;
    auto& m = host_.machine();
    if (idle_.phase != PendingOperation::Phase::Idle) {
        cancel_idle_notification();
        if (!m.run_until([&] { return idle_.phase == PendingOperation::Phase::Idle; }))
            m.violation("NdisMIdleNotificationComplete",
                        name() + ": the idle notification was cancelled and never completed");
        idle_.phase = PendingOperation::Phase::Idle;
    }
    if (state_ == AdapterState::Running) pause();
    if (return_event_) {
        m.cancel(*return_event_);
        return_event_.reset();
    }
    if (held_receives() != 0) return_receives();
    call_driver("MiniportHaltEx", PASSIVE_LEVEL, [&] { driver_->characteristics_.HaltHandlerEx(context_, action); });
    journal("halt");
    state_ = AdapterState::Halted;
    check_released("MiniportHaltEx");
    context_ = nullptr;
}

void Adapter::check_released(const char* when) {
    auto& m = host_.machine();
    if (outstanding_oid_ != nullptr) {
        m.violation(when, name() + ": " + oid_name(outstanding_oid_->request.DATA.QUERY_INFORMATION.Oid) +
                              " is still pending");
        OidSlot* slot = outstanding_oid_;
        outstanding_oid_ = nullptr;
        finish_oid(*slot, NDIS_STATUS_REQUEST_ABORTED);
    }
    for (auto& slot : oid_slots_) {
        if (slot->phase == OidSlot::Phase::Pended) {
            m.violation(when, name() + ": direct " + oid_name(slot->request.DATA.QUERY_INFORMATION.Oid) +
                                  " is still pending");
            finish_oid(*slot, NDIS_STATUS_REQUEST_ABORTED);
        }
    }
    while (!queued_oids_.empty()) {
        OidSlot* slot = queued_oids_.front();
        queued_oids_.pop_front();
        finish_oid(*slot, NDIS_STATUS_REQUEST_ABORTED);
    }
    if (const std::size_t outstanding = outstanding_sends(); outstanding != 0)
        m.violation(when, name() + ": " + std::to_string(outstanding) + " send(s) never completed");
    if (const std::size_t held = held_receives(); held != 0)
        m.violation(when, name() + ": " + std::to_string(held) + " receive(s) indicated during halt");
    for (const auto& line : host_.objects().live_of(OwnerRef{this, driver_}))
        m.violation(when, name() + ": " + line + " still allocated");
    for (const auto& line : m.reclaim_adapter(handle())) m.violation(when, name() + ": " + line + " still held");
}

void Adapter::shutdown(NDIS_SHUTDOWN_ACTION action) {
    if (!require_state("shutdown", {AdapterState::Paused, AdapterState::Running})) return;
    const KIRQL irql = action == NdisShutdownBugCheck ? HIGH_LEVEL : PASSIVE_LEVEL;
    call_driver("MiniportShutdownEx", irql, [&] { driver_->characteristics_.ShutdownHandlerEx(context_, action); });
    journal("shutdown " + std::string(action == NdisShutdownBugCheck ? "(bug check)" : "(power off)"));
}

void Adapter::pnp_event(NDIS_DEVICE_PNP_EVENT event, NDIS_PORT_NUMBER port, std::vector<UCHAR> buffer) {
    if (!require_state("pnp_event", {AdapterState::Paused, AdapterState::Running, AdapterState::Pausing}))
        return;
    NET_DEVICE_PNP_EVENT notification{};
    notification.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(notification))};
    notification.PortNumber = port;
    notification.DevicePnPEvent = event;
    notification.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    notification.InformationBufferLength = static_cast<ULONG>(buffer.size());
    call_driver("MiniportDevicePnPEventNotify", PASSIVE_LEVEL,
                [&] { driver_->characteristics_.DevicePnPEventNotifyHandler(context_, &notification); });
    journal("PnP event " + std::to_string(event) + " on port " + std::to_string(port));
}

NDIS_STATUS Adapter::reset(BOOLEAN* addressing_reset) {
    if (!require_state("reset", {AdapterState::Paused, AdapterState::Running})) return NDIS_STATUS_FAILURE;
    if (driver_->characteristics_.ResetHandlerEx == nullptr) {
        journal("reset -> no reset handler");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    BOOLEAN addressing = FALSE;
    reset_addressing_ = FALSE;
    NDIS_STATUS status = run_pendable(reset_, "NdisMResetComplete", "reset", [&] {
        return call_driver("MiniportResetEx", PASSIVE_LEVEL,
                           [&] { return driver_->characteristics_.ResetHandlerEx(context_, &addressing); });
    });
    if (reset_.completed) addressing = reset_addressing_;
    if (addressing_reset != nullptr) *addressing_reset = addressing;
    journal("reset -> " + ndis_status_name(status) + (addressing ? " (addressing reset)" : ""));
    return status;
}

BOOLEAN Adapter::check_for_hang() {
    if (!require_state("check_for_hang", {AdapterState::Paused, AdapterState::Running})) return FALSE;
    if (driver_->characteristics_.CheckForHangHandlerEx == nullptr) return FALSE;
    const BOOLEAN hung =
        call_driver("MiniportCheckForHangEx", PASSIVE_LEVEL, [&] { return driver_->characteristics_.CheckForHangHandlerEx(context_); });
    journal(std::string("check for hang -> ") + (hung ? "hung" : "fine"));
    return hung;
}

void Adapter::cancel_send(PVOID cancel_id) {
    if (!require_state("cancel_send", {AdapterState::Paused, AdapterState::Running, AdapterState::Pausing})) return;
    call_driver("MiniportCancelSend", PASSIVE_LEVEL, [&] { driver_->characteristics_.CancelSendHandler(context_, cancel_id); });
}

NDIS_STATUS Adapter::idle_notification(bool force_idle) {
    if (!require_state("idle_notification", {AdapterState::Paused, AdapterState::Running}))
        return NDIS_STATUS_FAILURE;
    const NDIS_MINIPORT_SS_CHARACTERISTICS* ss = driver_->selective_suspend();
    if (ss == nullptr || ss->IdleNotificationHandler == nullptr) {
        host_.machine().violation("host", "idle_notification: " + driver_->name() + " registered no idle handler");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (idle_.phase != PendingOperation::Phase::Idle) {
        host_.machine().violation("host", "idle_notification: one is already pending on " + name());
        return NDIS_STATUS_FAILURE;
    }
    idle_ = PendingOperation{};
    idle_.phase = PendingOperation::Phase::InHandler;
    const NDIS_STATUS status = call_driver(
        "MiniportIdleNotification", PASSIVE_LEVEL, [&] { return ss->IdleNotificationHandler(context_, force_idle ? TRUE : FALSE); });
    if (status == NDIS_STATUS_PENDING && !idle_.completed) {
        idle_.phase = PendingOperation::Phase::Pended;
    } else {
        if (status != NDIS_STATUS_PENDING && idle_.completed)
            host_.machine().violation("NdisMIdleNotificationComplete",
                                      name() + ": completed an idle notification whose handler returned " +
                                          ndis_status_name(status));
        idle_.phase = PendingOperation::Phase::Idle;
    }
    journal(std::string("idle notification") + (force_idle ? " (forced)" : "") + " -> " + ndis_status_name(status));
    return status;
}

void Adapter::cancel_idle_notification() {
    const NDIS_MINIPORT_SS_CHARACTERISTICS* ss = driver_ != nullptr ? driver_->selective_suspend() : nullptr;
    if (ss == nullptr || ss->CancelIdleNotificationHandler == nullptr) return;
    call_driver("MiniportCancelIdleNotification", PASSIVE_LEVEL, [&] { ss->CancelIdleNotificationHandler(context_); });
    journal("cancel idle notification");
}

// ---- OIDs ----


std::uint64_t Adapter::issue(const OidRequestArgs& args) {
    auto& m = host_.machine();
    const std::uint64_t id = oid_results_.size() + 1;
    OidResult result;
    result.id = id;
    result.args = args;
    oid_results_.push_back(result);

    auto slot = std::make_unique<OidSlot>();
    slot->id = id;
    switch (args.type) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics: slot->length = args.buffer_length; break;
        case NdisRequestSetInformation:
            slot->length = std::max<ULONG>(args.buffer_length, static_cast<ULONG>(args.input.size()));
            break;
        case NdisRequestMethod:
            slot->length = std::max({args.buffer_length, args.output_length, static_cast<ULONG>(args.input.size())});
            break;
    }
    slot->buffer.assign(slot->length + kOidGuardBytes, kOidGuardFill);
    std::fill(slot->buffer.begin(), slot->buffer.begin() + slot->length, UCHAR{0});
    std::copy(args.input.begin(), args.input.end(), slot->buffer.begin());
    PVOID information = slot->length != 0 ? slot->buffer.data() : nullptr;

    NDIS_OID_REQUEST& request = slot->request;
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                      static_cast<USHORT>(sizeof(NDIS_OID_REQUEST))};
    request.RequestType = args.type;
    request.PortNumber = args.port;
    request.RequestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id));
    request.RequestHandle = slot.get();
    switch (args.type) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            request.DATA.QUERY_INFORMATION.Oid = args.oid;
            request.DATA.QUERY_INFORMATION.InformationBuffer = information;
            request.DATA.QUERY_INFORMATION.InformationBufferLength = slot->length;
            break;
        case NdisRequestSetInformation:
            request.DATA.SET_INFORMATION.Oid = args.oid;
            request.DATA.SET_INFORMATION.InformationBuffer = information;
            request.DATA.SET_INFORMATION.InformationBufferLength = slot->length;
            break;
        case NdisRequestMethod:
            request.DATA.METHOD_INFORMATION.Oid = args.oid;
            request.DATA.METHOD_INFORMATION.InformationBuffer = information;
            request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(args.input.size());
            request.DATA.METHOD_INFORMATION.OutputBufferLength = args.output_length;
            request.DATA.METHOD_INFORMATION.MethodId = args.method_id;
            break;
    }
    OidSlot& placed = *slot;
    oid_slots_.push_back(std::move(slot));

    const bool ready = driver_ != nullptr && !removed_ &&
                       (state_ == AdapterState::Paused || state_ == AdapterState::Running ||
                        state_ == AdapterState::Pausing || state_ == AdapterState::Restarting);
    if (!ready) {
        m.violation("host", "OID " + oid_name(args.oid) + " for " + name() + ", which is " + to_string(state_));
        finish_oid(placed, NDIS_STATUS_ADAPTER_NOT_READY);
        return id;
    }
    if (!args.direct && outstanding_oid_ != nullptr) {
        queued_oids_.push_back(&placed);  // NDIS hands ordinary requests down one at a time
        return id;
    }
    deliver_oid(placed);
    return id;
}

void Adapter::deliver_oid(OidSlot& slot) {
    auto& m = host_.machine();
    OidResult& result = oid_results_[slot.id - 1];
    const OidRequestArgs& args = result.args;
    result.delivered = true;
    slot.phase = OidSlot::Phase::InHandler;
    if (!args.direct) outstanding_oid_ = &slot;

    const auto& ch = driver_->characteristics_;
    const MINIPORT_OID_REQUEST handler = args.direct ? ch.DirectOidRequestHandler : ch.OidRequestHandler;
    if (handler == nullptr) {
        m.violation("host", name() + ": the driver has no " + std::string(args.direct ? "direct " : "") +
                                "OID request handler");
        finish_oid(slot, NDIS_STATUS_NOT_SUPPORTED);
        return;
    }
    const KIRQL irql = std::max(m.irql(), args.irql);
    const NDIS_STATUS status = call_driver("MiniportOidRequest", irql, [&] { return handler(context_, &slot.request); });
    slot.handler_status = status;
    if (status == NDIS_STATUS_PENDING) {
        result.pended = true;
        if (slot.completed_in_handler) {
            finish_oid(slot, slot.early_status);
        } else {
            slot.phase = OidSlot::Phase::Pended;
            journal("OID " + std::string(request_type_text(args.type)) + " " + oid_name(args.oid) + " pended");
        }
        return;
    }
    if (slot.completed_in_handler)
        m.violation("NdisMOidRequestComplete", name() + ": completed " + oid_name(args.oid) +
                                                   " although its handler returned " + ndis_status_name(status));
    finish_oid(slot, status);
}

void Adapter::finish_oid(OidSlot& slot, NDIS_STATUS status) {
    auto& m = host_.machine();
    OidResult& result = oid_results_[slot.id - 1];
    const NDIS_OID_REQUEST& request = slot.request;
    ULONG written = 0;
    switch (request.RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            written = request.DATA.QUERY_INFORMATION.BytesWritten;
            result.bytes_needed = request.DATA.QUERY_INFORMATION.BytesNeeded;
            break;
        case NdisRequestSetInformation:
            result.bytes_read = request.DATA.SET_INFORMATION.BytesRead;
            result.bytes_needed = request.DATA.SET_INFORMATION.BytesNeeded;
            break;
        case NdisRequestMethod:
            written = request.DATA.METHOD_INFORMATION.BytesWritten;
            result.bytes_read = request.DATA.METHOD_INFORMATION.BytesRead;
            result.bytes_needed = request.DATA.METHOD_INFORMATION.BytesNeeded;
            break;
    }
    result.bytes_written = written;
    if (written > slot.length)
        m.violation("NdisMOidRequestComplete", name() + ": " + oid_name(result.args.oid) + " reports " +
                                                   std::to_string(written) + " bytes written into a buffer of " +
                                                   std::to_string(slot.length));
    const ULONG kept = std::min(written, slot.length);
    result.data.assign(slot.buffer.begin(), slot.buffer.begin() + kept);
    for (std::size_t i = slot.length; i < slot.buffer.size(); ++i) {
        if (slot.buffer[i] != kOidGuardFill) {
            m.violation("MiniportOidRequest",
                        name() + ": " + oid_name(result.args.oid) + " wrote past the end of its information buffer");
            break;
        }
    }
    result.status = status;
    result.completed = true;
    result.completed_at_ns = m.now_ns();
    slot.phase = OidSlot::Phase::Done;
    journal("OID " + std::string(request_type_text(result.args.type)) + (result.args.direct ? " (direct) " : " ") +
            oid_name(result.args.oid) + " -> " + ndis_status_name(status) +
            (kept ? ": " + hex_bytes(result.data) : "") +
            (result.bytes_needed ? " (needed " + std::to_string(result.bytes_needed) + ")" : ""));
    if (outstanding_oid_ == &slot) {
        outstanding_oid_ = nullptr;
        deliver_next_queued_oid();
    }
}

void Adapter::deliver_next_queued_oid() {
    if (queued_oids_.empty() || outstanding_oid_ != nullptr) return;
    OidSlot* next = queued_oids_.front();
    queued_oids_.pop_front();
    deliver_oid(*next);
}

void Adapter::complete_oid(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
    auto& m = host_.machine();
    OidSlot* slot = nullptr;
    for (auto& s : oid_slots_)
        if (&s->request == request) slot = s.get();
    if (slot == nullptr) {
        m.violation("NdisMOidRequestComplete", name() + ": the request was never handed to this adapter");
        return;
    }
    const std::string oid = oid_name(request->DATA.QUERY_INFORMATION.Oid);
    switch (slot->phase) {
        case OidSlot::Phase::Queued:
            m.violation("NdisMOidRequestComplete", name() + ": " + oid + " was not handed to the miniport yet");
            return;
        case OidSlot::Phase::InHandler:
            if (slot->completed_in_handler) {
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " completed twice");
                return;
            }
            slot->completed_in_handler = true;
            slot->early_status = status;
            return;
        case OidSlot::Phase::Pended: finish_oid(*slot, status); return;
        case OidSlot::Phase::Done:
            if (slot->handler_status == NDIS_STATUS_PENDING)
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " completed twice");
            else
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " was not pended (its handler returned " +
                                                           ndis_status_name(slot->handler_status) + ")");
            return;
    }
}

bool Adapter::wait_oid(std::uint64_t id) {
    auto& m = host_.machine();
    if (id == 0 || id > oid_results_.size()) {
        m.violation("host", "wait_oid: no OID request " + std::to_string(id));
        return false;
    }
    if (m.run_until([&] { return oid_results_[id - 1].completed; })) return true;
    m.violation("NdisMOidRequestComplete", name() + ": " + oid_name(oid_results_[id - 1].args.oid) +
                                               " was never completed (the scheduler ran dry)");
    return false;
}

OidResult Adapter::wait_result(std::uint64_t id) {
    wait_oid(id);
    return oid_results_[id - 1];
}

void Adapter::cancel_oid(std::uint64_t id) {
    auto& m = host_.machine();
    if (id == 0 || id > oid_slots_.size()) {
        m.violation("host", "cancel_oid: no OID request " + std::to_string(id));
        return;
    }
    OidSlot& slot = *oid_slots_[id - 1];
    if (slot.phase == OidSlot::Phase::Queued) {
        queued_oids_.erase(std::remove(queued_oids_.begin(), queued_oids_.end(), &slot), queued_oids_.end());
        finish_oid(slot, NDIS_STATUS_REQUEST_ABORTED);
        return;
    }
    if (slot.phase != OidSlot::Phase::Pended) return;
    const auto& ch = driver_->characteristics_;
    const bool direct = oid_results_[id - 1].args.direct;
    auto cancel = direct ? ch.CancelDirectOidRequestHandler : ch.CancelOidRequestHandler;
    if (cancel == nullptr) return;
    call_driver("MiniportCancelOidRequest", PASSIVE_LEVEL, [&] { cancel(context_, slot.request.RequestId); });
    journal("cancel OID " + oid_name(oid_results_[id - 1].args.oid));
}

const OidResult& Adapter::oid(std::uint64_t id) const { return oid_results_.at(id - 1); }

OidResult Adapter::request(const OidRequestArgs& args) { return wait_result(issue(args)); }

namespace {

OidRequestArgs query_args(NDIS_REQUEST_TYPE type, NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port, bool direct) {
    OidRequestArgs args;
    args.type = type;
    args.oid = oid;
    args.buffer_length = length;
    args.port = port;
    args.direct = direct;
    return args;
}

OidRequestArgs set_args(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port, bool direct) {
    OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = oid;
    args.input = std::move(data);
    args.port = port;
    args.direct = direct;
    return args;
}

}  // namespace

OidResult Adapter::query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryInformation, oid, length, port, false));
}

OidResult Adapter::query_statistics(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryStatistics, oid, length, port, false));
}

OidResult Adapter::set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port) {
    return request(set_args(oid, std::move(data), port, false));
}

OidResult Adapter::method(NDIS_OID oid, std::vector<UCHAR> input, ULONG output_length, ULONG method_id,
                          NDIS_PORT_NUMBER port) {
    OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = oid;
    args.input = std::move(input);
    args.output_length = output_length;
    args.method_id = method_id;
    args.port = port;
    return request(args);
}

OidResult Adapter::direct_query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryInformation, oid, length, port, true));
}

OidResult Adapter::direct_set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port) {
    return request(set_args(oid, std::move(data), port, true));
}

// ---- sends ----

NET_BUFFER_LIST* Adapter::make_send_chain(const std::vector<std::vector<Frame>>& lists, const SendOptions& options) {
    auto& objects = host_.objects();
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    const OwnerRef owner{this, driver_};
    for (const auto& frames : lists) {
        NblObject& list = objects.new_list(NblOrigin::HostSend);
        list.adapter = this;
        NET_BUFFER_LIST* nbl = list.nbl.get();
        nbl->Status = kUnsetNblStatus;
        NET_BUFFER* previous_nb = nullptr;
        for (const Frame& frame : frames) {
            list.net_buffers.push_back(std::make_unique<NET_BUFFER>());
            NET_BUFFER* nb = list.net_buffers.back().get();
            std::vector<UCHAR> data(options.backfill, 0);
            data.insert(data.end(), frame.begin(), frame.end());
            const std::size_t piece = options.mdl_size != 0 ? options.mdl_size : std::max<std::size_t>(data.size(), 1);
            MDL* previous_mdl = nullptr;
            for (std::size_t offset = 0; offset < data.size(); offset += piece) {
                const auto length = static_cast<ULONG>(std::min(piece, data.size() - offset));
                MDL* mdl = objects.new_mdl_with_memory(MdlOrigin::Internal, owner, length);
                std::memcpy(mdl->StartVa, data.data() + offset, length);
                if (options.mapped) {
                    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
                    mdl->MappedSystemVa = mdl->StartVa;
                } else {
                    mdl->MdlFlags &= static_cast<USHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL));
                    mdl->MappedSystemVa = nullptr;
                }
                list.owned_mdls.push_back(mdl);
                if (previous_mdl != nullptr)
                    previous_mdl->Next = mdl;
                else
                    nb->MdlChain = mdl;
                previous_mdl = mdl;
            }
            nb->DataOffset = options.backfill;
            nb->DataLength = static_cast<ULONG>(frame.size());
            // The current MDL is the one holding the first data byte.
            ULONG skip = options.backfill;
            MDL* current = nb->MdlChain;
            while (current != nullptr && skip >= current->ByteCount && current->Next != nullptr) {
                skip -= current->ByteCount;
                current = current->Next;
            }
            nb->CurrentMdl = current;
            nb->CurrentMdlOffset = skip;
            if (previous_nb != nullptr)
                previous_nb->Next = nb;
            else
                nbl->FirstNetBuffer = nb;
            previous_nb = nb;
        }
        if (options.prepare) options.prepare(nbl);

        SendRecord record;
        record.id = sends_.size() + 1;
        record.nbl = nbl;
        record.frames = frames;
        record.port = options.port;
        sends_.push_back(record);
        send_ids_[nbl] = record.id;
        if (tail != nullptr)
            tail->Next = nbl;
        else
            head = nbl;
        tail = nbl;
    }
    return head;
}

std::vector<std::uint64_t> Adapter::send_lists(const std::vector<std::vector<Frame>>& lists,
                                               const SendOptions& options) {
    std::vector<std::uint64_t> ids;
    if (!require_state("send", {AdapterState::Paused, AdapterState::Running, AdapterState::Pausing,
                                AdapterState::Restarting}))
        return ids;
    if (lists.empty()) return ids;
    NET_BUFFER_LIST* head = make_send_chain(lists, options);
    for (NET_BUFFER_LIST* nbl = head; nbl != nullptr; nbl = nbl->Next) ids.push_back(send_ids_.at(nbl));
    ULONG flags = options.flags;
    if (options.irql >= DISPATCH_LEVEL) flags |= NDIS_SEND_FLAGS_DISPATCH_LEVEL;
    journal("send " + std::to_string(ids.size()) + " list(s) on port " + std::to_string(options.port));
    for (const auto& frames : lists)
        for (const Frame& frame : frames)
            journal("  frame of " + std::to_string(frame.size()) + " bytes: " + hex_bytes(frame));
    call_driver("MiniportSendNetBufferLists", options.irql,
                [&] { driver_->characteristics_.SendNetBufferListsHandler(context_, head, options.port, flags); });
    return ids;
}

std::vector<std::uint64_t> Adapter::send(const std::vector<Frame>& frames, const SendOptions& options) {
    std::vector<std::vector<Frame>> lists;
    for (const auto& frame : frames) lists.push_back({frame});
    return send_lists(lists, options);
}

const SendRecord* Adapter::send_record(std::uint64_t id) const {
    if (id == 0 || id > sends_.size()) return nullptr;
    return &sends_[id - 1];
}

const SendRecord* Adapter::send_record(const NET_BUFFER_LIST* nbl) const {
    auto it = send_ids_.find(nbl);
    return it != send_ids_.end() ? send_record(it->second) : nullptr;
}

std::size_t Adapter::outstanding_sends() const {
    return static_cast<std::size_t>(std::count_if(sends_.begin(), sends_.end(), [](const SendRecord& r) {
        return r.nbl != nullptr && !r.completed;
    }));
}

void Adapter::release_completed_sends() {
    for (auto& record : sends_) {
        if (!record.completed || record.nbl == nullptr) continue;
        send_ids_.erase(record.nbl);
        host_.objects().free_list(record.nbl);
        record.nbl = nullptr;
    }
}

void Adapter::complete_sends(NET_BUFFER_LIST* chain, ULONG flags) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMSendNetBufferListsComplete";
    if ((flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0 && m.irql() != DISPATCH_LEVEL)
        m.violation(kCall, name() + ": NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL given at IRQL " +
                               std::to_string(m.irql()));
    if (chain == nullptr) {
        m.violation(kCall, name() + ": null list chain");
        return;
    }
    std::set<const NET_BUFFER_LIST*> seen;
    for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr;) {
        if (!seen.insert(nbl).second) {
            m.violation(kCall, name() + ": the chain loops back on itself");
            break;
        }
        NET_BUFFER_LIST* next = nbl->Next;
        auto it = send_ids_.find(nbl);
        if (it == send_ids_.end()) {
            const auto& lists = host_.objects().lists;
            auto own = lists.find(nbl);
            if (own != lists.end() && own->second->origin != NblOrigin::HostSend)
                m.violation(kCall, name() + ": completed a list from the driver's own pool; NDIS never sent it");
            else if (held_ids_.count(nbl) != 0)
                m.violation(kCall, name() + ": completed a list it indicated as a receive");
            else
                m.violation(kCall, name() + ": completed a list NDIS never sent to this adapter");
            nbl = next;
            continue;
        }
        SendRecord& record = sends_[it->second - 1];
        if (record.completed) {
            m.violation(kCall, name() + ": send " + std::to_string(record.id) + " completed twice");
            nbl = next;
            continue;
        }
        if (nbl->ChildRefCount > 0)
            m.violation(kCall, name() + ": send " + std::to_string(record.id) + " completed while " +
                                   std::to_string(nbl->ChildRefCount) + " fragment list(s) made from it are live");
        record.completed = true;
        record.status = nbl->Status;
        record.complete_flags = flags;
        record.complete_irql = m.irql();
        record.completed_at_ns = m.now_ns();
        std::copy(std::begin(nbl->NetBufferListInfo), std::end(nbl->NetBufferListInfo),
                  record.info_at_completion.begin());
        journal("send " + std::to_string(record.id) + " completed -> " + ndis_status_name(record.status));
        nbl = next;
    }
}

// ---- receives ----

void Adapter::indicate_receives(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMIndicateReceiveNetBufferLists";
    if ((flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0 && m.irql() != DISPATCH_LEVEL)
        m.violation(kCall, name() + ": NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL given at IRQL " + std::to_string(m.irql()));
    if (state_ != AdapterState::Running && state_ != AdapterState::Pausing && driver_ != nullptr)
        m.violation(kCall, name() + ": receives indicated while the adapter is " + to_string(state_));
    if (chain == nullptr) {
        m.violation(kCall, name() + ": null list chain");
        return;
    }
    const bool resources = (flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
    std::set<const NET_BUFFER_LIST*> seen;
    ULONG walked = 0;
    std::size_t bytes = 0;
    for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr; nbl = nbl->Next) {
        if (!seen.insert(nbl).second) {
            m.violation(kCall, name() + ": the chain loops back on itself");
            break;
        }
        ++walked;
        if (held_ids_.count(nbl) != 0) {
            m.violation(kCall, name() + ": a list was indicated again before NDIS returned it");
            continue;
        }
        if (send_ids_.count(nbl) != 0) {
            m.violation(kCall, name() + ": indicated a list NDIS had sent to it");
            continue;
        }
        ReceiveRecord record;
        record.id = receives_.size() + 1;
        record.nbl = nbl;
        record.port = port;
        record.flags = flags;
        record.irql = m.irql();
        record.source_handle = nbl->SourceHandle;
        record.status = nbl->Status;
        record.nbl_flags = nbl->Flags;
        record.at_ns = m.now_ns();
        std::copy(std::begin(nbl->NetBufferListInfo), std::end(nbl->NetBufferListInfo), record.info.begin());
        std::set<const NET_BUFFER*> seen_nb;
        for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
            if (!seen_nb.insert(nb).second) {
                m.violation(kCall, name() + ": a NET_BUFFER chain loops back on itself");
                break;
            }
            Frame frame;
            if (!read_net_buffer(nb, frame))
                m.violation(kCall, name() + ": a NET_BUFFER claims " + std::to_string(nb->DataLength) +
                                       " bytes at offset " + std::to_string(nb->DataOffset) +
                                       " but its MDL chain holds fewer");
            bytes += frame.size();
            record.data_lengths.push_back(nb->DataLength);
            record.frames.push_back(std::move(frame));
        }
        if (nbl->FirstNetBuffer == nullptr) m.violation(kCall, name() + ": a list without NET_BUFFERs");
        if (nbl->SourceHandle != handle())
            m.violation(kCall, name() + ": a list's SourceHandle is not the miniport adapter handle");
        record.held = !resources;
        record.returned = resources;
        if (!resources) held_ids_[nbl] = record.id;
        receives_.push_back(std::move(record));
    }
    if (walked != count)
        m.violation(kCall, name() + ": NumberOfNetBufferLists is " + std::to_string(count) + " but the chain holds " +
                               std::to_string(walked));
    journal("receive " + std::to_string(walked) + " list(s), " + std::to_string(bytes) + " bytes, port " +
            std::to_string(port) + (resources ? " (resources flag)" : ""));
    for (std::size_t i = receives_.size() - std::min<std::size_t>(receives_.size(), walked); i < receives_.size(); ++i)
        for (const Frame& frame : receives_[i].frames)
            journal("  frame of " + std::to_string(frame.size()) + " bytes: " + hex_bytes(frame));
}

std::size_t Adapter::held_receives() const { return held_ids_.size(); }

std::size_t Adapter::return_ids(const std::vector<std::uint64_t>& ids, std::optional<NDIS_STATUS> status,
                                KIRQL irql) {
    if (ids.empty()) return 0;
    if (driver_ == nullptr) {
        for (auto id : ids) {
            ReceiveRecord& record = receives_[id - 1];
            held_ids_.erase(record.nbl);
            record.held = false;
            record.returned = true;
        }
        return ids.size();
    }
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    for (auto id : ids) {
        ReceiveRecord& record = receives_[id - 1];
        NET_BUFFER_LIST* nbl = record.nbl;
        held_ids_.erase(nbl);
        record.held = false;
        record.returned = true;
        if (status) nbl->Status = *status;
        nbl->Next = nullptr;
        if (tail != nullptr)
            tail->Next = nbl;
        else
            head = nbl;
        tail = nbl;
    }
    const ULONG flags = irql >= DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    journal("return " + std::to_string(ids.size()) + " receive list(s)");
    call_driver("MiniportReturnNetBufferLists", irql, [&] { driver_->characteristics_.ReturnNetBufferListsHandler(context_, head, flags); });
    return ids.size();
}

std::size_t Adapter::return_receives(std::size_t count, std::optional<NDIS_STATUS> status, KIRQL irql) {
    std::vector<std::uint64_t> ids;
    for (const auto& record : receives_) {
        if (ids.size() == count) break;
        if (record.held) ids.push_back(record.id);
    }
    return return_ids(ids, status, irql);
}

bool Adapter::return_receive(std::uint64_t id, std::optional<NDIS_STATUS> status, KIRQL irql) {
    if (id == 0 || id > receives_.size() || !receives_[id - 1].held) {
        host_.machine().violation("host", "return_receive: receive " + std::to_string(id) + " is not held");
        return false;
    }
    return return_ids({id}, status, irql) == 1;
}

// ---- other records ----

void Adapter::indicate_status(const NDIS_STATUS_INDICATION* indication) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMIndicateStatusEx";
    if (indication == nullptr) {
        m.violation(kCall, name() + ": null indication");
        return;
    }
    if (indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
        indication->Header.Revision < NDIS_STATUS_INDICATION_REVISION_1)
        m.violation(kCall, name() + ": indication header type " + std::to_string(indication->Header.Type) +
                               " revision " + std::to_string(indication->Header.Revision));
    if (indication->SourceHandle != handle())
        m.violation(kCall, name() + ": SourceHandle is not the miniport adapter handle");
    StatusRecord record;
    record.code = indication->StatusCode;
    record.port = indication->PortNumber;
    record.flags = indication->Flags;
    record.destination = indication->DestinationHandle;
    record.request_id = indication->RequestId;
    record.guid = indication->Guid;
    record.at_ns = m.now_ns();
    if (indication->StatusBufferSize != 0) {
        if (indication->StatusBuffer == nullptr) {
            m.violation(kCall, name() + ": StatusBufferSize " + std::to_string(indication->StatusBufferSize) +
                                   " with a null StatusBuffer");
        } else {
            const auto* bytes = static_cast<const UCHAR*>(indication->StatusBuffer);
            record.buffer.assign(bytes, bytes + indication->StatusBufferSize);
        }
    }
    journal("status " + ndis_status_name(record.code) + " port " + std::to_string(record.port) +
            (record.buffer.empty() ? "" : ": " + hex_bytes(record.buffer)));
    statuses_.push_back(std::move(record));
}

void Adapter::set_attributes(const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMSetMiniportAttributes";
    const UCHAR type = attributes->Header.Type;
    const bool registration = type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    const bool add_device = type == NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES;
    // An adapter without a driver serves unit tests that call the attribute code directly, in any state.
    if (driver_ != nullptr && (add_device ? state_ != AdapterState::Added && state_ != AdapterState::Halted
                                          : state_ != AdapterState::Initializing))
        m.violation(kCall, name() + ": attributes of type " + hex8(type) + " set while the adapter is " +
                               to_string(state_));
    if (!registration && !add_device && registration_attributes() == nullptr)
        m.violation(kCall, name() + ": attributes of type " + hex8(type) + " before the registration attributes");
    AttributeRecord record = copy_attribute_block(&attributes->Header);
    if (registration) context_ = record.as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>()->MiniportAdapterContext;
    if (add_device)
        add_device_context_ = record.as<NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES>()->MiniportAddDeviceContext;
    journal("attributes type " + hex8(type) + " revision " + std::to_string(attributes->Header.Revision) + " size " +
            std::to_string(attributes->Header.Size));
    attributes_.push_back(std::move(record));
}

const AttributeRecord* Adapter::attribute(UCHAR header_type) const {
    for (auto it = attributes_.rbegin(); it != attributes_.rend(); ++it)
        if (it->header.Type == header_type) return &*it;
    return nullptr;
}

const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* Adapter::registration_attributes() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
    return record != nullptr ? record->as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>() : nullptr;
}

const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* Adapter::general_attributes() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    return record != nullptr ? record->as<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>() : nullptr;
}

std::vector<NDIS_OID> Adapter::supported_oids() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    if (record == nullptr) return {};
    const auto bytes = record->referenced_bytes("SupportedOidList");
    std::vector<NDIS_OID> oids(bytes.size() / sizeof(NDIS_OID));
    if (!oids.empty()) std::memcpy(oids.data(), bytes.data(), oids.size() * sizeof(NDIS_OID));
    return oids;
}

// ---- NdisCalls ----

NdisHost* require_ndis_host(const char* call) {
    NdisHost* host = NdisHost::current_or_null();
    if (host == nullptr) Machine::current().violation(call, "no NDIS host on this machine (make a host::NdisHost)");
    return host;
}

Adapter* require_adapter(const char* call, NDIS_HANDLE handle) {
    NdisHost* host = require_ndis_host(call);
    if (host == nullptr) return nullptr;
    Adapter* adapter = host->adapter_from_handle(handle);
    if (adapter == nullptr) host->machine().violation(call, "not a miniport adapter handle");
    return adapter;
}

Driver* require_driver(const char* call, NDIS_HANDLE handle) {
    NdisHost* host = require_ndis_host(call);
    if (host == nullptr) return nullptr;
    Driver* driver = host->driver_from_handle(handle);
    if (driver == nullptr) host->machine().violation(call, "not a miniport driver handle");
    return driver;
}

NDIS_STATUS NdisCalls::register_driver(Driver& driver, NDIS_HANDLE context,
                                       const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* characteristics,
                                       NDIS_HANDLE* driver_handle) {
    auto& m = driver.host_.machine();
    constexpr const char* kCall = "NdisMRegisterMiniportDriver";
    if (!driver.in_entry_) {
        m.violation(kCall, driver.name() + ": registration outside DriverEntry");
        return NDIS_STATUS_FAILURE;
    }
    if (driver.registered_) {
        m.violation(kCall, driver.name() + " is already registered");
        return NDIS_STATUS_FAILURE;
    }
    const NDIS_OBJECT_HEADER header = characteristics->Header;
    const bool revision_1 = header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 &&
                            header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    const bool revision_2 = header.Revision >= NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 &&
                            header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || !(revision_1 || revision_2))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    if (characteristics->MajorNdisVersion != 6) return NDIS_STATUS_BAD_VERSION;
    const auto& c = *characteristics;
    if (c.InitializeHandlerEx == nullptr || c.HaltHandlerEx == nullptr || c.PauseHandler == nullptr ||
        c.RestartHandler == nullptr || c.OidRequestHandler == nullptr || c.SendNetBufferListsHandler == nullptr ||
        c.ReturnNetBufferListsHandler == nullptr || c.CancelSendHandler == nullptr ||
        c.DevicePnPEventNotifyHandler == nullptr || c.ShutdownHandlerEx == nullptr ||
        c.CancelOidRequestHandler == nullptr)
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    if (auto failure = m.faults().should_fail_call(kCall)) return *failure;

    // Only the slots the record's revision carries are read.
    driver.characteristics_ = NDIS_MINIPORT_DRIVER_CHARACTERISTICS{};
    std::memcpy(&driver.characteristics_, characteristics,
                revision_2 ? sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS)
                           : offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DirectOidRequestHandler));
    driver.context_ = context;
    driver.registered_ = true;
    *driver_handle = driver.handle();
    driver.host_.add_journal(driver.name(), "registered miniport: NDIS " + std::to_string(c.MajorNdisVersion) + "." +
                                                std::to_string(c.MinorNdisVersion) + ", characteristics revision " +
                                                std::to_string(header.Revision) + " size " +
                                                std::to_string(header.Size));
    if (c.SetOptionsHandler != nullptr) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisHost::Running running(driver.host_, nullptr, &driver);
        m.run_routine(m.current_processor(), PASSIVE_LEVEL, "MiniportSetOptions",
                      [&] { status = c.SetOptionsHandler(driver.handle(), driver.context_); });
        driver.host_.add_journal(driver.name(), "set options -> " + ndis_status_name(status));
        if (status != NDIS_STATUS_SUCCESS) {
            driver.registered_ = false;
            driver.optional_handlers_.clear();
            *driver_handle = nullptr;
            return status;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

void NdisCalls::deregister_driver(Driver& driver) {
    auto& m = driver.host_.machine();
    if (!driver.registered_) {
        m.violation("NdisMDeregisterMiniportDriver", driver.name() + " is not registered");
        return;
    }
    for (Adapter* adapter : driver.host_.adapters())
        if (adapter->driver_ == &driver && adapter->state_ != AdapterState::Added &&
            adapter->state_ != AdapterState::Halted)
            m.violation("NdisMDeregisterMiniportDriver", driver.name() + ": " + adapter->name() + " is still " +
                                                             to_string(adapter->state_));
    driver.registered_ = false;
    ++driver.deregistrations_;
    driver.host_.add_journal(driver.name(), "deregistered miniport");
}

NDIS_STATUS NdisCalls::set_optional_handlers(Driver& driver, const NDIS_DRIVER_OPTIONAL_HANDLERS* block) {
    auto& m = driver.host_.machine();
    if (auto failure = m.faults().should_fail_call("NdisSetOptionalHandlers")) return *failure;
    driver.optional_handlers_.push_back(copy_attribute_block(&block->Header));
    driver.host_.add_journal(driver.name(), "optional handlers type " + hex8(block->Header.Type));
    return NDIS_STATUS_SUCCESS;
}

void NdisCalls::set_attributes(Adapter& adapter, const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes) {
    adapter.set_attributes(attributes);
}

void NdisCalls::pause_complete(Adapter& adapter) {
    Adapter::complete_pendable(adapter.pause_, adapter.host_.machine(), "NdisMPauseComplete", NDIS_STATUS_SUCCESS);
    ++adapter.pause_completions_;
}

void NdisCalls::restart_complete(Adapter& adapter, NDIS_STATUS status) {
    Adapter::complete_pendable(adapter.restart_, adapter.host_.machine(), "NdisMRestartComplete", status);
    ++adapter.restart_completions_;
}

void NdisCalls::reset_complete(Adapter& adapter, NDIS_STATUS status, BOOLEAN addressing_reset) {
    Adapter::complete_pendable(adapter.reset_, adapter.host_.machine(), "NdisMResetComplete", status);
    adapter.reset_addressing_ = addressing_reset;
    ++adapter.reset_completions_;
}

void NdisCalls::idle_confirm(Adapter& adapter, NDIS_DEVICE_POWER_STATE state) {
    if (adapter.idle_.phase == Adapter::PendingOperation::Phase::Idle) {
        adapter.host_.machine().violation("NdisMIdleNotificationConfirm",
                                          adapter.name() + ": no idle notification is pending");
        return;
    }
    adapter.idle_confirmations_.push_back(state);
    adapter.journal("idle confirmed, device state D" + std::to_string(static_cast<int>(state) - 1));
}

void NdisCalls::idle_complete(Adapter& adapter) {
    auto& idle = adapter.idle_;
    if (idle.phase == Adapter::PendingOperation::Phase::Idle) {
        adapter.host_.machine().violation("NdisMIdleNotificationComplete",
                                          adapter.name() + ": no idle notification is pending");
        return;
    }
    if (idle.phase == Adapter::PendingOperation::Phase::InHandler) {
        idle.completed = true;
        return;
    }
    idle.phase = Adapter::PendingOperation::Phase::Idle;
    adapter.journal("idle notification complete");
}

void NdisCalls::complete_oid(Adapter& adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
    adapter.complete_oid(request, status);
}

void NdisCalls::complete_sends(Adapter& adapter, NET_BUFFER_LIST* chain, ULONG flags) {
    adapter.complete_sends(chain, flags);
}

void NdisCalls::indicate_receives(Adapter& adapter, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count,
                                  ULONG flags) {
    adapter.indicate_receives(chain, port, count, flags);
}

void NdisCalls::indicate_status(Adapter& adapter, const NDIS_STATUS_INDICATION* indication) {
    adapter.indicate_status(indication);
}

void NdisCalls::write_error_log(Adapter& adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values) {
    std::string text = "error log " + hex32(code);
    for (ULONG v : values) text += " " + hex32(v);
    adapter.journal(text);
    adapter.error_log_.push_back(ErrorLogRecord{code, std::move(values), adapter.host_.machine().now_ns()});
}

void NdisCalls::device_property(Adapter& adapter, DEVICE_OBJECT** physical, DEVICE_OBJECT** functional,
                                DEVICE_OBJECT** next, CM_RESOURCE_LIST** raw, CM_RESOURCE_LIST** translated) {
    if (physical != nullptr) *physical = adapter.physical_device_object();
    if (functional != nullptr) *functional = adapter.functional_device_object();
    if (next != nullptr) *next = adapter.next_device_object();
    if (raw != nullptr) *raw = adapter.config_.resources_raw;
    if (translated != nullptr) *translated = adapter.config_.resources_translated;
}

Adapter* NdisCalls::take_list_held_by_ndis(NdisHost& host, const NET_BUFFER_LIST* nbl, bool& is_send) {
    is_send = false;
    for (auto& adapter : host.adapters_) {
        if (auto it = adapter->send_ids_.find(nbl); it != adapter->send_ids_.end()) {
            if (!adapter->sends_[it->second - 1].completed) {
                is_send = true;
                return adapter.get();
            }
        }
        if (auto it = adapter->held_ids_.find(nbl); it != adapter->held_ids_.end()) {
            ReceiveRecord& record = adapter->receives_[it->second - 1];
            record.held = false;
            adapter->held_ids_.erase(it);
            return adapter.get();
        }
    }
    return nullptr;
}

}  // namespace host
