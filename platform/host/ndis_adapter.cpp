// An adapter's life cycle as NDIS drives it: initialise, restart, pause, halt, PnP, reset, idle and their completions.
#include "host/ndis_host.h"

#include <algorithm>
#include <cstring>

#include "host/ndis_host_internal.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"

namespace host {

// ---- Adapter ----

Adapter::Adapter(NdisHost& host, Driver* driver, AdapterConfig config)
    : host_(host), driver_(driver), config_(std::move(config)) {
    // The host's running counter gives each adapter its own number; an unnamed adapter takes it as
    // a suffix, and a zero if_index becomes number + 1. For example, number 0 yields "adapter0"
    // with if_index 1, so no defaulted if_index is ever zero.
    const unsigned number = host_.next_adapter_number_++;
    if (config_.name.empty()) config_.name = "adapter" + std::to_string(number);
    if (config_.if_index == 0) config_.if_index = number + 1;
    // A supplied physical device object is used as is; otherwise the adapter embeds its own,
    // carrying the configured device context.
    if (config_.physical_device_object != nullptr) {
        pdo_ = config_.physical_device_object;
    } else {
        own_pdo_.Type = 3;
        own_pdo_.Size = sizeof(DEVICE_OBJECT);
        own_pdo_.StackSize = 1;
        own_pdo_.HostContext = config_.device_context;
        pdo_ = &own_pdo_;
    }
    // Without a configured lower device, requests go straight to the physical device object.
    next_ = config_.next_device_object != nullptr ? config_.next_device_object : pdo_;
    fdo_.Type = 3;
    fdo_.Size = sizeof(DEVICE_OBJECT);
    fdo_.DriverObject = driver_ != nullptr ? driver_->driver_object() : nullptr;
    // The functional device object needs one stack location more than the device below it, e.g. a
    // lower StackSize of 1 gives 2.
    fdo_.StackSize = static_cast<CHAR>(next_->StackSize + 1);
    fdo_.AttachedDevice = nullptr;
    // The functional device object shares the physical device object's host context, whichever
    // object that is.
    fdo_.HostContext = pdo_->HostContext;
    host_.add_journal(config_.name, "added" + std::string(driver_ ? " for " + driver_->name() : " (no driver)"));
}

// Releases what the adapter still holds. Each OID slot with a nonzero length has its buffer
// registered as a valid range, which is removed here. Each send record still holding a list has
// that list freed.
Adapter::~Adapter() {
    for (auto& slot : oid_slots_)
        if (slot->length != 0) host_.machine().remove_valid_range(slot->buffer.data());
    for (auto& record : sends_)
        if (record.nbl != nullptr) host_.objects().free_list(record.nbl);
}

void Adapter::journal(std::string text) { host_.add_journal(config_.name, std::move(text)); }

// Reports a host violation and returns false when the adapter has no driver, was removed, or is in
// none of the allowed states. Every public entry point checks this before touching the driver.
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

// Drives a handler that may pend. The operation is reset and marked InHandler first, because
// complete_pendable rejects an Idle operation; this lets the driver complete from inside its own
// handler. On pending, the scheduler runs until the completion arrives, and the status passed to
// the completion becomes the result. If the scheduler runs dry first, the result stays
// NDIS_STATUS_PENDING after a violation.
NDIS_STATUS Adapter::run_pendable(PendingOperation& operation, const char* completion_call, const char* what,
                                  const std::function<NDIS_STATUS()>& handler) {
    auto& m = host_.machine();
    operation = PendingOperation{};
    operation.phase = PendingOperation::Phase::InHandler;
    NDIS_STATUS status = handler();
    if (status == NDIS_STATUS_PENDING) {
        operation.phase = PendingOperation::Phase::Pended;
        // A completion that already arrived inside the handler counts as done, so the scheduler is
        // not run at all.
        if (!operation.completed && !m.run_until([&] { return operation.completed; })) {
            m.violation(completion_call, std::string(what) + " of " + name() +
                                             " was pended and never completed (the scheduler ran dry)");
            operation.phase = PendingOperation::Phase::Idle;
            return NDIS_STATUS_PENDING;
        }
        operation.phase = PendingOperation::Phase::Idle;
        return operation.status;
    }
    // A completion paired with a non-pending return is reported, but the handler's own status
    // still wins.
    if (operation.completed)
        m.violation(completion_call, std::string(what) + " of " + name() + " was completed although its handler " +
                                         "returned " + ndis_status_text(status) + ", not pending");
    operation.phase = PendingOperation::Phase::Idle;
    return status;
}

// Shared by all pause, restart and reset completions. A completion with nothing in flight, or a
// second completion, is rejected and changes nothing. Otherwise the status is stored for
// run_pendable to read.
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
    // Halted is allowed, so a halted adapter can be initialised again.
    if (!require_state("initialize", {AdapterState::Added, AdapterState::Halted})) return NDIS_STATUS_FAILURE;
    if (!driver_->registered_) {
        host_.machine().violation("host", "initialize: " + driver_->name() + " has no registered miniport");
        return NDIS_STATUS_FAILURE;
    }
    auto& m = host_.machine();
    // Clear attributes and context left over from an earlier initialisation, so the checks below
    // see only what this call registered.
    attributes_.clear();
    context_ = nullptr;
    state_ = AdapterState::Initializing;

    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                         static_cast<USHORT>(sizeof(parameters))};
    parameters.AllocatedResources = config_.allocated_resources;
    parameters.MiniportAddDeviceContext = add_device_context_;
    parameters.IfIndex = config_.if_index;
    // The adapter's if_index fills the low bits of the LUID; a fixed value occupies bits 48 and
    // up.
    parameters.NetLuid = (ULONG64{6} << 48) | config_.if_index;
    const NDIS_STATUS status = call_driver("MiniportInitializeEx", PASSIVE_LEVEL, [&] {
        return driver_->characteristics_.InitializeHandlerEx(handle(), driver_->context_, &parameters);
    });
    journal("initialize -> " + ndis_status_text(status));
    // A pending return is only reported; since it is not success, the adapter then falls through
    // to Halted.
    if (status == NDIS_STATUS_PENDING)
        m.violation("MiniportInitializeEx", name() + ": initialise may not return pending");
    if (status == NDIS_STATUS_SUCCESS) {
        if (registration_attributes() == nullptr)
            m.violation("MiniportInitializeEx", name() + ": succeeded without registration attributes");
        if (general_attributes() == nullptr)
            m.violation("MiniportInitializeEx", name() + ": succeeded without general attributes");
        // A successful initialise leaves the adapter Paused; it needs restart() before it runs.
        state_ = AdapterState::Paused;
        return status;
    }
    state_ = AdapterState::Halted;
    // After a failed initialise the driver must have freed everything it allocated for this
    // adapter; each object still live is reported.
    for (const auto& line : host_.objects().live_of(OwnerRef{this, driver_}))
        m.violation("MiniportInitializeEx", name() + ": initialise failed but " + line + " is still allocated");
    context_ = nullptr;
    return status;
}

NDIS_STATUS Adapter::restart() {
    // Only a Paused adapter restarts. On success it becomes Running; any other result, pending
    // included, puts it back to Paused.
    if (!require_state("restart", {AdapterState::Paused})) return NDIS_STATUS_FAILURE;
    state_ = AdapterState::Restarting;
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.BoundIfIndex = config_.if_index;
    const NDIS_STATUS status = run_pendable(restart_, "NdisMRestartComplete", "restart", [&] {
        return call_driver("MiniportRestart", PASSIVE_LEVEL,
                           [&] { return driver_->characteristics_.RestartHandler(context_, &parameters); });
    });
    journal("restart -> " + ndis_status_text(status));
    state_ = status == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused;
    return status;
}

// Protocols hand their receive lists back while the stack pauses or resets: a pause or reset that waits for them
// sees them come.
void Adapter::schedule_protocol_returns() {
    // Nothing is scheduled when protocols are set not to return receives, when none are held, or
    // when a return is already queued, so at most one return event exists.
    if (!config_.protocols_return_receives || held_receives() == 0 || return_event_) return;
    auto& m = host_.machine();
    return_event_ = m.schedule_after(0, DISPATCH_LEVEL, m.current_processor(), name() + " return receives", [this] {
        // The handle is cleared before the receives are returned, so a later pause or reset can
        // schedule a fresh return.
        return_event_.reset();
        return_receives();
    });
}

NDIS_STATUS Adapter::pause(ULONG pause_reason) {
    if (!require_state("pause", {AdapterState::Running})) return NDIS_STATUS_FAILURE;
    auto& m = host_.machine();
    state_ = AdapterState::Pausing;
    // Returns are scheduled before the handler runs, because the handler may wait for them.
    schedule_protocol_returns();
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.PauseReason = pause_reason;
    // The adapter is paused the moment the handler returns (or completes the pause): what other processors still
    // indicate after that moment is indicated while paused.
    const NDIS_STATUS status = run_pendable(pause_, "NdisMPauseComplete", "pause", [&] {
        return call_driver("MiniportPause", PASSIVE_LEVEL, [&] {
            const NDIS_STATUS returned = driver_->characteristics_.PauseHandler(context_, &parameters);
            // Each return from a stopping handler (pause, halt, PnP) is counted here.
            ++stop_returns_;
            // When the pause pends, the adapter stays Pausing until run_pendable sees the
            // completion.
            if (returned != NDIS_STATUS_PENDING) state_ = AdapterState::Paused;
            return returned;
        });
    });
    journal("pause -> " + ndis_status_text(status));
    if (status != NDIS_STATUS_SUCCESS)
        m.violation("MiniportPause", name() + ": pause must succeed; it returned " + ndis_status_text(status));
    // Every send must have been completed by the time a pause finishes, whether the pause returned
    // or completed later.
    if (const std::size_t outstanding = outstanding_sends(); outstanding != 0)
        m.violation("MiniportPause", name() + ": pause completed with " + std::to_string(outstanding) +
                                         " send(s) not yet completed");
    // Whatever the result, the adapter leaves pause() Paused.
    state_ = AdapterState::Paused;
    return status;
}

// Brings an adapter from Added or Halted to Running; a failed initialise skips the restart and
// returns its status.
NDIS_STATUS Adapter::start() {
    const NDIS_STATUS status = initialize();
    if (status != NDIS_STATUS_SUCCESS) return status;
    return restart();
}

void Adapter::halt(NDIS_HALT_ACTION action) {
    if (!require_state("halt", {AdapterState::Paused, AdapterState::Running})) return;
    auto& m = host_.machine();
    // A pending idle notification is cancelled before the halt and waited for. Its phase is forced
    // back to Idle even if no completion arrived.
    if (idle_.phase != PendingOperation::Phase::Idle) {
        cancel_idle_notification();
        if (!m.run_until([&] { return idle_.phase == PendingOperation::Phase::Idle; }))
            m.violation("NdisMIdleNotificationComplete",
                        name() + ": the idle notification was cancelled and never completed");
        idle_.phase = PendingOperation::Phase::Idle;
    }
    // A running adapter is paused first, so the halt handler always runs on a Paused adapter.
    if (state_ == AdapterState::Running) pause();
    // The scheduled protocol return is cancelled and any held receives are returned at once. The
    // halt handler then starts with none outstanding.
    if (return_event_) {
        m.cancel(*return_event_);
        return_event_.reset();
    }
    if (held_receives() != 0) return_receives();
    halt_action_ = action;
    call_driver("MiniportHaltEx", PASSIVE_LEVEL, [&] {
        driver_->characteristics_.HaltHandlerEx(context_, action);
        ++stop_returns_;
    });
    journal("halt");
    state_ = AdapterState::Halted;
    // The release checks run once the state is Halted and before the context is dropped, so the
    // OID aborts in check_released can still reach this adapter.
    check_released("MiniportHaltEx");
    context_ = nullptr;
}

void Adapter::check_released(const char* when) {
    auto& m = host_.machine();
    // Each request still in flight is reported and then finished with NDIS_STATUS_REQUEST_ABORTED.
    // The outstanding pointer is cleared before finishing, so finish_oid no longer sees it as
    // current.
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
    // Queued OIDs never reached the driver, so they are aborted without a violation.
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
    // Anything the machine still holds for this adapter handle is reclaimed here, and each item is
    // reported.
    for (const auto& line : m.reclaim_adapter(handle())) m.violation(when, name() + ": " + line + " still held");
}

void Adapter::shutdown(NDIS_SHUTDOWN_ACTION action) {
    if (!require_state("shutdown", {AdapterState::Paused, AdapterState::Running})) return;
    // A bug-check shutdown calls the handler at HIGH_LEVEL and a power-off at PASSIVE_LEVEL.
    // Neither changes the adapter's state.
    const KIRQL irql = action == NdisShutdownBugCheck ? HIGH_LEVEL : PASSIVE_LEVEL;
    call_driver("MiniportShutdownEx", irql, [&] { driver_->characteristics_.ShutdownHandlerEx(context_, action); });
    journal("shutdown " + std::string(action == NdisShutdownBugCheck ? "(bug check)" : "(power off)"));
}

void Adapter::pnp_event(NDIS_DEVICE_PNP_EVENT event, NDIS_PORT_NUMBER port, std::vector<UCHAR> buffer) {
    // PnP events are also delivered while a pause is still in progress.
    if (!require_state("pnp_event", {AdapterState::Paused, AdapterState::Running, AdapterState::Pausing}))
        return;
    NET_DEVICE_PNP_EVENT notification{};
    notification.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(notification))};
    notification.PortNumber = port;
    notification.DevicePnPEvent = event;
    // An empty buffer is passed as a null pointer with length 0. The vector is owned by this call
    // and outlives the handler.
    notification.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    notification.InformationBufferLength = static_cast<ULONG>(buffer.size());
    call_driver("MiniportDevicePnPEventNotify", PASSIVE_LEVEL, [&] {
        driver_->characteristics_.DevicePnPEventNotifyHandler(context_, &notification);
        ++stop_returns_;
    });
    journal("PnP event " + pnp_event_text(event) + " on port " + std::to_string(port));
}

NDIS_STATUS Adapter::reset(BOOLEAN* addressing_reset) {
    if (!require_state("reset", {AdapterState::Paused, AdapterState::Running})) return NDIS_STATUS_FAILURE;
    // A driver without a reset handler gets no violation; the host only receives
    // NDIS_STATUS_NOT_SUPPORTED.
    if (driver_->characteristics_.ResetHandlerEx == nullptr) {
        journal("reset -> no reset handler");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    BOOLEAN addressing = FALSE;
    // Cleared so that an addressing flag from an earlier reset completion cannot leak into this
    // one.
    reset_addressing_ = FALSE;
    NDIS_STATUS status = run_pendable(reset_, "NdisMResetComplete", "reset", [&] {
        const NDIS_STATUS handler_status = call_driver(
            "MiniportResetEx", PASSIVE_LEVEL, [&] { return driver_->characteristics_.ResetHandlerEx(context_, &addressing); });
        // Receives are returned only while a reset is pended; a reset that finishes in the handler
        // gets none.
        if (handler_status == NDIS_STATUS_PENDING) schedule_protocol_returns();
        return handler_status;
    });
    // For a reset completed through NdisMResetComplete, the completion's addressing flag replaces
    // what the handler wrote. run_pendable reset the operation, so the completion flag refers to
    // this reset only.
    if (reset_.completed) addressing = reset_addressing_;
    if (addressing_reset != nullptr) *addressing_reset = addressing;
    journal("reset -> " + ndis_status_text(status) + (addressing ? " (addressing reset)" : ""));
    return status;
}

BOOLEAN Adapter::check_for_hang() {
    if (!require_state("check_for_hang", {AdapterState::Paused, AdapterState::Running})) return FALSE;
    // A driver without a hang handler is always reported as not hung.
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

// Follows the run_pendable pattern but does not wait. A pended notification stays Pended and
// NDIS_STATUS_PENDING is returned; idle_complete, a halt or a wake settles it later.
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
    // A completion delivered inside the handler settles the notification even when the handler
    // returned pending.
    if (status == NDIS_STATUS_PENDING && !idle_.completed) {
        idle_.phase = PendingOperation::Phase::Pended;
    } else {
        if (status != NDIS_STATUS_PENDING && idle_.completed)
            host_.machine().violation("NdisMIdleNotificationComplete",
                                      name() + ": completed an idle notification whose handler returned " +
                                          ndis_status_text(status));
        idle_.phase = PendingOperation::Phase::Idle;
    }
    journal(std::string("idle notification") + (force_idle ? " (forced)" : "") + " -> " + ndis_status_text(status));
    return status;
}

// When no cancel handler is registered, it silently does nothing. It never changes the idle phase
// itself; only idle_complete does that.
void Adapter::cancel_idle_notification() {
    const NDIS_MINIPORT_SS_CHARACTERISTICS* ss = driver_ != nullptr ? driver_->selective_suspend() : nullptr;
    if (ss == nullptr || ss->CancelIdleNotificationHandler == nullptr) return;
    call_driver("MiniportCancelIdleNotification", PASSIVE_LEVEL, [&] { ss->CancelIdleNotificationHandler(context_); });
    journal("cancel idle notification");
}

// NDIS holds a send or an OID for an idle adapter until the miniport has completed the idle notification it
// cancels, then sets D0 if it had lowered the device, and only then hands the request down.
void Adapter::wake_from_idle(const char* why) {
    // This runs only while a notification is pended. The waking_ flag stops a second wake from
    // starting while this one is still in progress.
    if (waking_ || idle_.phase != PendingOperation::Phase::Pended) return;
    auto& m = host_.machine();
    waking_ = true;
    ++idle_wakes_;
    journal(std::string("wake for ") + why);
    cancel_idle_notification();
    if (!m.run_until([&] { return idle_.phase == PendingOperation::Phase::Idle; })) {
        m.violation("NdisMIdleNotificationComplete", name() + ": the idle notification was cancelled for " + why +
                                                         " and never completed");
        idle_.phase = PendingOperation::Phase::Idle;
    }
    if (idle_low_power_) {
        // The ULONG power state is passed as four bytes, low byte first, which note_set_power
        // reads back with memcpy.
        const OidResult d0 = set(OID_PNP_SET_POWER, {UCHAR(NdisDeviceStateD0), 0, 0, 0});
        if (d0.status != NDIS_STATUS_SUCCESS)
            m.violation("MiniportOidRequest", name() + ": the set-power D0 after an idle wake returned " +
                                                  ndis_status_name(d0.status));
    }
    waking_ = false;
}

// Only successful sets of OID_PNP_SET_POWER with at least a ULONG of input are tracked. D0 always
// clears the low-power flag. A lower state sets it only while an idle notification is in flight,
// so wake_from_idle restores D0 only for a device lowered during idle.
void Adapter::note_set_power(const OidRequestArgs& args, NDIS_STATUS status) {
    if (args.oid != OID_PNP_SET_POWER || args.type != NdisRequestSetInformation || status != NDIS_STATUS_SUCCESS ||
        args.input.size() < sizeof(ULONG))
        return;
    ULONG state = 0;
    std::memcpy(&state, args.input.data(), sizeof(state));
    if (state == NdisDeviceStateD0)
        idle_low_power_ = false;
    else if (idle_.phase != PendingOperation::Phase::Idle)
        idle_low_power_ = true;
}

void NdisCalls::pause_complete(Adapter& adapter) {
    // The race bookkeeping for this adapter's completions is released before the completion is
    // recorded.
    race_release(completion_order(&adapter));
    // A pause completion always carries NDIS_STATUS_SUCCESS.
    Adapter::complete_pendable(adapter.pause_, adapter.host_.machine(), "NdisMPauseComplete", NDIS_STATUS_SUCCESS);
    ++adapter.pause_completions_;
}

void NdisCalls::restart_complete(Adapter& adapter, NDIS_STATUS status) {
    race_release(completion_order(&adapter));
    Adapter::complete_pendable(adapter.restart_, adapter.host_.machine(), "NdisMRestartComplete", status);
    ++adapter.restart_completions_;
}

void NdisCalls::reset_complete(Adapter& adapter, NDIS_STATUS status, BOOLEAN addressing_reset) {
    race_release(completion_order(&adapter));
    Adapter::complete_pendable(adapter.reset_, adapter.host_.machine(), "NdisMResetComplete", status);
    // The addressing flag is stored even when complete_pendable rejected the completion.
    adapter.reset_addressing_ = addressing_reset;
    ++adapter.reset_completions_;
}

// Each report is counted and journaled. The removal itself is deferred with run_after_handlers
// until the running handlers return, and uses NdisHaltDeviceFailed.
void NdisCalls::remove_miniport(Adapter& adapter) {
    ++adapter.failure_reports_;
    adapter.journal("hardware failure reported (NdisMRemoveMiniport)");
    // Only an adapter the host drives is halted; the first report does it, later ones find it removed.
    if (adapter.driver_ == nullptr || adapter.failure_reports_ != 1) return;
    NdisHost& host = adapter.host_;
    host.run_after_handlers("NdisMRemoveMiniport",
                            [&host, &adapter] { host.remove_adapter(adapter, NdisHaltDeviceFailed); });
}

// Confirmations are recorded only while a notification is in flight. The journal prints the state
// minus one, because the device-state enum starts with an unspecified value; NdisDeviceStateD3
// therefore prints D3.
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
    // A completion during the handler only sets the flag; idle_notification then settles the phase
    // itself.
    if (idle.phase == Adapter::PendingOperation::Phase::InHandler) {
        idle.completed = true;
        return;
    }
    // Returning to Idle is the condition that halt and wake_from_idle wait for.
    idle.phase = Adapter::PendingOperation::Phase::Idle;
    adapter.journal("idle notification complete");
}

void NdisCalls::device_property(Adapter& adapter, DEVICE_OBJECT** physical, DEVICE_OBJECT** functional,
                                DEVICE_OBJECT** next, CM_RESOURCE_LIST** raw, CM_RESOURCE_LIST** translated) {
    // Each output is optional, and a null pointer skips it.
    if (physical != nullptr) *physical = adapter.physical_device_object();
    if (functional != nullptr) *functional = adapter.functional_device_object();
    if (next != nullptr) *next = adapter.next_device_object();
    if (raw != nullptr) *raw = adapter.config_.resources_raw;
    if (translated != nullptr) *translated = adapter.config_.resources_translated;
}

}  // namespace host
