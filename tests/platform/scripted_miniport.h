// A miniport whose handlers run what the test scripts, for driving the NDIS host into the cases a driver gets wrong.
#pragma once

#include <functional>

#include "platform/ndis_driver.h"
#include "platform/ndis_oid.h"

namespace platform_test {

// Each hook is optional. An empty one falls back to success, to NDIS_STATUS_NOT_SUPPORTED for the
// two OID handlers, or to doing nothing for halt and PnP. The remaining fields are written by the
// handlers so a test can inspect them.
struct Script {
    std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> characteristics;  // edits before registering
    std::function<NDIS_STATUS(NDIS_HANDLE driver_handle)> set_options;
    std::function<NDIS_STATUS(NDIS_HANDLE adapter_handle)> initialize;  // after the default attributes are set
    std::function<NDIS_STATUS(NDIS_OID_REQUEST*)> oid;
    std::function<NDIS_STATUS(NDIS_OID_REQUEST*)> direct_oid;
    std::function<NDIS_STATUS()> pause;
    std::function<void(NDIS_HALT_ACTION)> halt;
    std::function<void(NET_DEVICE_PNP_EVENT*)> pnp;
    // When set, initialize skips set_default_attributes, so the initialize hook runs on an adapter
    // with no attributes set yet.
    bool skip_attributes = false;

    // Filled by NdisMRegisterMiniportDriver through the pointer passed in driver_entry; unload
    // deregisters with it.
    NDIS_HANDLE driver_handle = nullptr;
    // Overwritten on every initialize call, so it holds the latest adapter.
    NDIS_HANDLE adapter_handle = nullptr;
    NDIS_MINIPORT_INIT_PARAMETERS last_init{};  // what the latest initialise was handed
    int context_marker = 0;  // its address is the adapter context
};

// The handlers are plain functions that ignore their context arguments, so this one static pointer
// is how they reach the script. It is null outside a ScriptScope, and every handler dereferences
// it.
inline Script*& current_script() {
    static Script* script = nullptr;
    return script;
}

namespace scripted {

// Registration attributes go first, carrying &context_marker as the adapter context, and general
// attributes second. If the first call fails, its status is returned and the general attributes
// are never set.
inline NDIS_STATUS set_default_attributes(NDIS_HANDLE adapter_handle) {
    Script& s = *current_script();
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1, 20};
    registration.MiniportAdapterContext = &s.context_marker;
    NDIS_STATUS status = NdisMSetMiniportAttributes(
        adapter_handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&registration));
    if (status != NDIS_STATUS_SUCCESS) return status;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 2, 208};
    return NdisMSetMiniportAttributes(adapter_handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&general));
}

inline NDIS_STATUS set_options(NDIS_HANDLE driver_handle, NDIS_HANDLE) {
    Script& s = *current_script();
    return s.set_options ? s.set_options(driver_handle) : NDIS_STATUS_SUCCESS;
}

// The handle and a copy of the parameters are recorded before anything can fail, so a test can
// inspect them even after a failed initialize. A null parameters pointer leaves the previous
// last_init in place.
inline NDIS_STATUS initialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS* parameters) {
    Script& s = *current_script();
    s.adapter_handle = adapter_handle;
    if (parameters != nullptr) s.last_init = *parameters;
    if (!s.skip_attributes) {
        NDIS_STATUS status = set_default_attributes(adapter_handle);
        if (status != NDIS_STATUS_SUCCESS) return status;
    }
    // The script's initialize hook runs only after the default attributes succeeded, unless
    // skip_attributes is set.
    return s.initialize ? s.initialize(adapter_handle) : NDIS_STATUS_SUCCESS;
}

inline void halt(NDIS_HANDLE, NDIS_HALT_ACTION action) {
    if (current_script()->halt) current_script()->halt(action);
}
// Deregisters with the handle saved at registration, which means current_script must still be set
// when the host unloads the driver.
inline void unload(DRIVER_OBJECT*) { NdisMDeregisterMiniportDriver(current_script()->driver_handle); }
inline NDIS_STATUS pause(NDIS_HANDLE, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
    return current_script()->pause ? current_script()->pause() : NDIS_STATUS_SUCCESS;
}
// Restart cannot be scripted and always reports success.
inline NDIS_STATUS restart(NDIS_HANDLE, NDIS_MINIPORT_RESTART_PARAMETERS*) { return NDIS_STATUS_SUCCESS; }
inline NDIS_STATUS oid(NDIS_HANDLE, NDIS_OID_REQUEST* request) {
    return current_script()->oid ? current_script()->oid(request) : NDIS_STATUS_NOT_SUPPORTED;
}
inline NDIS_STATUS direct_oid(NDIS_HANDLE, NDIS_OID_REQUEST* request) {
    return current_script()->direct_oid ? current_script()->direct_oid(request) : NDIS_STATUS_NOT_SUPPORTED;
}
// Send, return, cancel and shutdown do nothing; the script has no hooks for them.
inline void send(NDIS_HANDLE, NET_BUFFER_LIST*, NDIS_PORT_NUMBER, ULONG) {}
inline void return_lists(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
inline void cancel_send(NDIS_HANDLE, PVOID) {}
inline void pnp(NDIS_HANDLE, NET_DEVICE_PNP_EVENT* event) {
    if (current_script()->pnp) current_script()->pnp(event);
}
inline void shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
inline void cancel_oid(NDIS_HANDLE, PVOID) {}

// Builds characteristics that claim NDIS 6.20 and point every handler at this namespace. The
// script's own pointer is passed as the driver context, and driver_handle receives the
// registration handle.
inline NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    Script& s = *current_script();
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch{};
    ch.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 2, 80};
    ch.MajorNdisVersion = 6;
    ch.MinorNdisVersion = 20;
    ch.SetOptionsHandler = set_options;
    ch.InitializeHandlerEx = initialize;
    ch.HaltHandlerEx = halt;
    ch.UnloadHandler = unload;
    ch.PauseHandler = pause;
    ch.RestartHandler = restart;
    ch.OidRequestHandler = oid;
    ch.SendNetBufferListsHandler = send;
    ch.ReturnNetBufferListsHandler = return_lists;
    ch.CancelSendHandler = cancel_send;
    ch.DevicePnPEventNotifyHandler = pnp;
    ch.ShutdownHandlerEx = shutdown;
    ch.CancelOidRequestHandler = cancel_oid;
    ch.DirectOidRequestHandler = direct_oid;
    ch.CancelDirectOidRequestHandler = cancel_oid;
    // The characteristics hook runs last, so its edits (a cleared handler, another version) are
    // exactly what registration checks.
    if (s.characteristics) s.characteristics(ch);
    return NdisMRegisterMiniportDriver(driver_object, registry_path, &s, &ch, &s.driver_handle);
}

}  // namespace scripted

// Installs a script for the lifetime of the test.
class ScriptScope {
public:
    // Installs the script on construction and clears it to null on destruction. Copying is deleted
    // so only one object clears it. A nested scope's destructor leaves null behind, not the outer
    // script.
    explicit ScriptScope(Script& script) { current_script() = &script; }
    ~ScriptScope() { current_script() = nullptr; }
    ScriptScope(const ScriptScope&) = delete;
    ScriptScope& operator=(const ScriptScope&) = delete;
};

}  // namespace platform_test
