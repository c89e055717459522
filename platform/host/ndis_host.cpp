// The NDIS host: driver loading, registration and unloading, adapters by handle, the journal and after-handler actions.
#include "host/ndis_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/ndis_host_internal.h"
#include "host/bugcheck_host.h"
#include "host/loader.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"
#include "host/trace_host.h"

namespace host {

namespace {

// The one live host: the constructor aborts if it is already set, the destructor clears it, and
// current_or_null() hands it to the NDIS calls.
NdisHost* g_host = nullptr;

// Kinds of ledger entries the NDIS objects use; they are reported per owner, not by the memory check.
const std::set<std::string, std::less<>> kNdisObjectKinds = {"timer", "workitem", "nbl-pool", "nbl",
                                                              "mdl",   "config",   "file"};

}  // namespace

// ---- NdisHost ----

NdisHost::Running::Running(NdisHost& host, Adapter* adapter, Driver* driver)
    : host_(host), saved_adapter_(host.current_adapter_), saved_driver_(host.current_driver_) {
    // The previous adapter and driver are saved so nested guards unwind correctly. With a null
    // driver, the adapter's driver is used; for example, Running(host, adapter, nullptr) on an
    // adapter of driver D makes D current. With neither given, no driver is current.
    host.current_adapter_ = adapter;
    host.current_driver_ = driver != nullptr ? driver : (adapter != nullptr ? adapter->driver() : nullptr);
    // Counts nesting across every processor; run_after_handlers holds actions back while this
    // count is nonzero.
    ++host.handlers_running_;
}

// Restores what the constructor saved. When the outermost guard ends (count reaches 0), it hands
// the held actions to run_after_handlers.
NdisHost::Running::~Running() {
    host_.current_adapter_ = saved_adapter_;
    host_.current_driver_ = saved_driver_;
    --host_.handlers_running_;
    if (host_.handlers_running_ == 0 && !host_.after_handlers_.empty()) {
        // The list is moved out and cleared before the loop, so the loop walks a private list. The
        // moved-from member is left empty.
        auto actions = std::move(host_.after_handlers_);
        host_.after_handlers_.clear();
        // With the count now 0, each action is scheduled as a machine event, not run inline.
        for (auto& [label, action] : actions) host_.run_after_handlers(std::move(label), std::move(action));
    }
}

// While any handler runs, the action is only queued. Otherwise it becomes a zero-delay event at
// PASSIVE_LEVEL on the current processor.
void NdisHost::run_after_handlers(std::string label, std::function<void()> action) {
    if (handlers_running_ != 0) {
        after_handlers_.emplace_back(std::move(label), std::move(action));
        return;
    }
    const std::uint64_t id = machine_.schedule_after(0, PASSIVE_LEVEL, machine_.current_processor(), label,
                            [this, label, action = std::move(action)]() mutable {
                                // A wait inside a handler may run this event: then it waits for the handler.
                                if (handlers_running_ != 0) {
                                    // A handler may be running when the event fires (a wait inside
                                    // it runs the scheduler), so the action goes back on the
                                    // queue. The outermost guard's destructor schedules it again.
                                    after_handlers_.emplace_back(std::move(label), std::move(action));
                                    return;
                                }
                                action();
                            });
    // Ids of events that already fired or were cancelled are dropped, so the list only holds
    // pending events. The destructor cancels those.
    std::erase_if(after_handler_events_, [this](std::uint64_t event) { return !machine_.is_scheduled(event); });
    after_handler_events_.push_back(id);
}

// The host must be made after its machine has become current. A second live host or a different
// machine aborts the process.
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
    // Two separate keys (this and &current_driver_) register two getter/setter pairs. Each
    // processor context then keeps its own current adapter and driver. The destructor removes them
    // with the same keys.
    machine.add_context_local(
        &current_driver_, [this] { return static_cast<void*>(current_driver_); },
        [this](void* driver) { current_driver_ = static_cast<Driver*>(driver); });
}

// Loaded drivers are unloaded first, while adapters and NDIS objects still exist, so their halts,
// unload handlers and leftover checks can run. Pending protocol-return and after-handler events
// are cancelled next, so none fires into a host being torn down.
NdisHost::~NdisHost() {
    for (auto& driver : drivers_)
        if (driver->loaded_) unload_driver(*driver);
    for (auto& adapter : adapters_)
        if (adapter->return_event_) machine_.cancel(*adapter->return_event_);
    for (std::uint64_t id : after_handler_events_) machine_.cancel(id);
    // Context locals are removed only after the contexts have finished, and objects are dropped
    // before the adapters and drivers that own them are freed.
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
    // A limit of 0 is treated as 1, so the newest entry is always kept. With limit 1024 and 1024
    // entries, the oldest is dropped before the push, leaving 1024.
    if (journal_.size() >= std::max<std::size_t>(journal_limit, 1)) journal_.pop_front();
    journal_.push_back(JournalEntry{machine_.now_ns(), source, std::move(text)});
    // The observer runs after the entry is stored, so it sees every entry, including ones later
    // trimmed from the deque.
    if (journal_observer_) journal_observer_(journal_.back());
}

void NdisHost::note_keyword_read(std::string keyword, NDIS_PARAMETER_TYPE type) {
    // Reads are appended in call order, duplicates included.
    keyword_reads_.push_back(KeywordRead{std::move(keyword), type});
}

Driver& NdisHost::load(PDRIVER_INITIALIZE entry, DriverOptions options) {
    // An empty option name becomes "driver".
    auto driver = std::make_unique<Driver>(*this, options.name.empty() ? "driver" : options.name);
    return finish_load(std::move(driver), entry);
}

// If the image cannot be opened, a loader violation is reported and null is returned, with no
// Driver added. An unnamed image takes its file stem, so "/x/net.so" becomes "net".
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
    // The entry is read before the image moves into the driver, which then owns it for the
    // driver's lifetime.
    const PDRIVER_INITIALIZE entry = image->entry();
    driver->image_ = std::move(image);
    return &finish_load(std::move(driver), entry);
}

// The driver joins drivers_ before its entry runs, so driver_from_handle resolves it during
// DriverEntry. It stays there even if the entry fails.
Driver& NdisHost::finish_load(std::unique_ptr<Driver> owned, PDRIVER_INITIALIZE entry) {
    Driver& driver = *owned;
    drivers_.push_back(std::move(owned));
    std::uint64_t serial = 0;
    // This is the highest live ledger serial at load (0 on an empty ledger). Entries at or below
    // it are treated as older than this driver by check_driver_leftovers.
    for (const auto& e : machine_.ledger().live()) serial = std::max(serial, e.serial);
    driver.ledger_serial_at_load_ = serial;

    // in_entry_ is true only around the entry call; register_driver rejects any registration made
    // outside it.
    driver.in_entry_ = true;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        // The guard makes this driver current, so calls made from DriverEntry are attributed to
        // it. Actions queued during the entry are scheduled when the guard's scope ends.
        Running running(*this, nullptr, &driver);
        machine_.run_routine(machine_.current_processor(), PASSIVE_LEVEL, "DriverEntry",
                             [&] { status = entry(driver.driver_object(), driver.registry_path()); });
    }
    driver.in_entry_ = false;
    driver.entry_status_ = status;
    add_journal(driver.name(), "DriverEntry -> " + nt_status_text(status));
    // A successful entry without registration still counts as loaded but is reported. On failure,
    // loaded_ stays false and the leftover checks run immediately.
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

// This includes drivers whose entry failed; loaded() tells them apart.
std::vector<Driver*> NdisHost::drivers() {
    std::vector<Driver*> result;
    for (auto& d : drivers_) result.push_back(d.get());
    return result;
}

Adapter& NdisHost::add_adapter(AdapterConfig config) {
    // A null driver: it is found by handle but has no driver's handlers.
    adapters_.push_back(std::make_unique<Adapter>(*this, nullptr, std::move(config)));
    return *adapters_.back();
}

void NdisHost::remove_adapter(Adapter& adapter, NDIS_HALT_ACTION action) {
    // Removing twice does nothing. An adapter never initialised or already halted is marked
    // removed without calling the miniport.
    if (adapter.removed_) return;
    if (adapter.state_ != AdapterState::Added && adapter.state_ != AdapterState::Halted) {
        // A device that vanished is told so before NDIS pauses and halts it.
        if (action == NdisHaltDeviceSurpriseRemoved) adapter.pnp_event(NdisDevicePnPEventSurpriseRemoved);
        // Only for a surprise removal does the PnP event come first; any other action goes
        // straight to halt.
        adapter.halt(action);
    }
    // The Adapter stays in adapters_ so pointers and records remain valid. adapters() and
    // adapter_from_handle skip it from now on.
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
    // Removed adapters are left out; the order is the order of creation.
    for (auto& a : adapters_)
        if (!a->removed_) result.push_back(a.get());
    return result;
}

// A linear search: the handle is the Adapter's own address. A removed adapter no longer matches,
// so require_adapter reports calls on it as violations.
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

// armed means an expiry event is queued, and only then is due_ns set. The map key is const, so the
// handle is cast back to the non-const NDIS_HANDLE.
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
    // Builds the full list and searches it linearly; an unknown handle gives nullopt.
    for (const auto& info : timers())
        if (info.handle == timer_object) return info;
    return std::nullopt;
}

void NdisHost::unload_driver(Driver& driver) {
    // Every started, non-removed adapter of this driver is halted with NdisHaltDeviceDisabled
    // before the unload handler runs. Added or Halted adapters are skipped.
    for (auto& adapter : adapters_) {
        if (adapter->driver_ != &driver || adapter->removed_) continue;
        if (adapter->state_ != AdapterState::Added && adapter->state_ != AdapterState::Halted)
            adapter->halt(NdisHaltDeviceDisabled);
    }
    // A driver whose entry failed, or one without an unload handler, skips the handler. It is
    // still marked unloaded and checked.
    if (driver.loaded_ && driver.characteristics_.UnloadHandler != nullptr) {
        Running running(*this, nullptr, &driver);
        machine_.run_routine(machine_.current_processor(), PASSIVE_LEVEL, "MiniportDriverUnload",
                             [&] { driver.characteristics_.UnloadHandler(driver.driver_object()); });
    }
    driver.loaded_ = false;
    add_journal(driver.name(), "unloaded");
    check_driver_leftovers(driver, "MiniportDriverUnload");
}

// A still-registered driver is reported and then marked unregistered, so a later check does not
// report it again. Each live object owned by the driver is reported on its own line.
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
    // Bug-check callbacks, trace providers and the ledger are machine-wide, so they cannot be
    // attributed while another driver is loaded.
    if (!alone) return;
    if (const std::size_t callbacks = bugcheck_callback_count(); callbacks != 0)
        machine_.violation(when, who + ": " + std::to_string(callbacks) + " bug-check callback(s) still registered");
    if (const std::size_t providers = trace_registration_total(); providers != 0)
        machine_.violation(when, who + ": " + std::to_string(providers) + " trace provider(s) still registered");
    for (const auto& entry : machine_.ledger().live()) {
        // With a load serial of 40, entry 40 is skipped as older. Entry 41 of kind "timer" is
        // skipped because it was reported per owner above, and entry 41 of any other kind is
        // reported as a leak.
        if (entry.serial <= driver.ledger_serial_at_load_ || kNdisObjectKinds.count(entry.kind) != 0) continue;
        machine_.violation(when, who + ": leak: tag '" + tag_text(entry.tag) + "' size " +
                                     std::to_string(entry.size) + " (" + entry.kind + ")");
    }
}

// ---- Driver ----

Driver::Driver(NdisHost& host, std::string name) : host_(host), name_(std::move(name)) {
    // For the name "e1" this gives the path ending in "\\Services\\e1". Length counts bytes
    // without a terminator, and MaximumLength equals it.
    registry_path_text_ = widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name_);
    // Both UNICODE_STRING buffers point into this Driver's own strings. Copying is deleted and the
    // host holds Drivers by unique_ptr, so they do not move.
    registry_path_.Buffer = registry_path_text_.data();
    registry_path_.Length = static_cast<USHORT>(registry_path_text_.size() * sizeof(WCHAR));
    registry_path_.MaximumLength = registry_path_.Length;
    driver_object_.Type = 4;
    driver_object_.Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
    driver_name_text_ = widen("\\Driver\\" + name_);
    driver_object_.DriverName.Buffer = driver_name_text_.data();
    driver_object_.DriverName.Length = static_cast<USHORT>(driver_name_text_.size() * sizeof(WCHAR));
    driver_object_.DriverName.MaximumLength = driver_object_.DriverName.Length;
    // Lets code holding only the DRIVER_OBJECT get back to this Driver.
    driver_object_.HostContext = this;
}

Driver::~Driver() = default;

const NDIS_MINIPORT_SS_CHARACTERISTICS* Driver::selective_suspend() const {
    // Searches newest first, so a later NdisSetOptionalHandlers block of the same type wins; null
    // when none was set.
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
    // The adapter is owned by the host's list, not by the driver.
    host_.adapters_.push_back(std::make_unique<Adapter>(host_, this, std::move(config)));
    return *host_.adapters_.back();
}

void Driver::unload() {
    // Unloading a driver whose entry failed, or unloading twice, is reported as a violation and
    // changes nothing.
    if (!loaded_) {
        host_.machine().violation("host", name_ + " is not loaded");
        return;
    }
    host_.unload_driver(*this);
}

// ---- NdisCalls ----

NdisHost* require_ndis_host(const char* call) {
    // With no host, the violation goes through Machine::current() and null is returned, so every
    // caller checks for null.
    NdisHost* host = NdisHost::current_or_null();
    if (host == nullptr) Machine::current().violation(call, "no NDIS host on this machine (make a host::NdisHost)");
    return host;
}

Adapter* require_adapter(const char* call, NDIS_HANDLE handle) {
    NdisHost* host = require_ndis_host(call);
    if (host == nullptr) return nullptr;
    Adapter* adapter = host->adapter_from_handle(handle);
    // An unknown or removed handle is reported, and null is returned.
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
    // Misuse (outside DriverEntry, or registering twice) is reported as a violation. A malformed
    // record only returns a status.
    if (!driver.in_entry_) {
        m.violation(kCall, driver.name() + ": registration outside DriverEntry");
        return NDIS_STATUS_FAILURE;
    }
    if (driver.registered_) {
        m.violation(kCall, driver.name() + " is already registered");
        return NDIS_STATUS_FAILURE;
    }
    const NDIS_OBJECT_HEADER header = characteristics->Header;
    // Revision 1 must match exactly. Revision 2 accepts any later revision whose size covers the
    // revision 2 layout, so a revision 2 header with a revision 1 size passes neither check.
    const bool revision_1 = header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 &&
                            header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    const bool revision_2 = header.Revision >= NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 &&
                            header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || !(revision_1 || revision_2))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    if (characteristics->MajorNdisVersion != 6) return NDIS_STATUS_BAD_VERSION;
    const auto& c = *characteristics;
    // Every one of these handlers is required; one null slot rejects the whole record.
    if (c.InitializeHandlerEx == nullptr || c.HaltHandlerEx == nullptr || c.PauseHandler == nullptr ||
        c.RestartHandler == nullptr || c.OidRequestHandler == nullptr || c.SendNetBufferListsHandler == nullptr ||
        c.ReturnNetBufferListsHandler == nullptr || c.CancelSendHandler == nullptr ||
        c.DevicePnPEventNotifyHandler == nullptr || c.ShutdownHandlerEx == nullptr ||
        c.CancelOidRequestHandler == nullptr)
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // A planned failure from the machine's faults() applies only after validation and before any
    // driver state changes.
    if (auto failure = m.faults().should_fail_call(kCall)) return *failure;

    // Only the slots the record's revision carries are read.
    driver.characteristics_ = NDIS_MINIPORT_DRIVER_CHARACTERISTICS{};
    // The zeroing above leaves the slots beyond revision 1 null. For a newer revision, only the
    // size of the structure known here is copied.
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
    // MiniportSetOptions runs with the driver current and its registration already in place. If it
    // fails, the registration is undone: optional handlers recorded during it are discarded, the
    // handle is nulled and the handler's status is returned.
    if (c.SetOptionsHandler != nullptr) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisHost::Running running(driver.host_, nullptr, &driver);
        m.run_routine(m.current_processor(), PASSIVE_LEVEL, "MiniportSetOptions",
                      [&] { status = c.SetOptionsHandler(driver.handle(), driver.context_); });
        driver.host_.add_journal(driver.name(), "set options -> " + ndis_status_text(status));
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
    // Deregistering an unregistered driver is reported and changes nothing.
    if (!driver.registered_) {
        m.violation("NdisMDeregisterMiniportDriver", driver.name() + " is not registered");
        return;
    }
    // Adapters still between initialise and halt are each reported, but deregistration goes ahead
    // anyway. Removed adapters are not looked at.
    for (Adapter* adapter : driver.host_.adapters())
        if (adapter->driver_ == &driver && adapter->state_ != AdapterState::Added &&
            adapter->state_ != AdapterState::Halted)
            m.violation("NdisMDeregisterMiniportDriver", driver.name() + ": " + adapter->name() + " is still " +
                                                             to_string(adapter->state_));
    driver.registered_ = false;
    // Counted so tests can see repeated deregistrations.
    ++driver.deregistrations_;
    driver.host_.add_journal(driver.name(), "deregistered miniport");
}

NDIS_STATUS NdisCalls::set_optional_handlers(Driver& driver, const NDIS_DRIVER_OPTIONAL_HANDLERS* block) {
    auto& m = driver.host_.machine();
    // A planned failure returns before anything is recorded.
    if (auto failure = m.faults().should_fail_call("NdisSetOptionalHandlers")) return *failure;
    // Blocks are appended, never replaced; the lookups take the latest of each type.
    driver.optional_handlers_.push_back(copy_attribute_block(&block->Header));
    driver.host_.add_journal(driver.name(), "optional handlers " + object_type_text(block->Header.Type));
    return NDIS_STATUS_SUCCESS;
}

}  // namespace host
