// pavo_driver: load and unload of the image; globals, trace provider, bug-check callback and miniport registration.
#include "frame/pavo_driver.h"

#include "frame/pavo_log.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/pool.h"

// Copied from the constant by pavo_init_driver_globals and read by
// pavo_fill_driver_characteristics, so the init has to run before the characteristics are filled.
pavo_ndis_version_set pavo_ndis_versions = {};
// Non-null only while the miniport is registered; pavo_deregister_miniport_driver reads null as
// nothing to undo.
NDIS_HANDLE pavo_miniport_driver_handle = nullptr;
NDIS_HANDLE pavo_miniport_driver_context = nullptr;
pavo_adapter* pavo_global_adapter = nullptr;

namespace {
// NDIS 6.30 with driver version 0.0, in the field order of pavo_ndis_version_set.
constexpr pavo_ndis_version_set PAVO_NDIS_VERSIONS = {6, 30, 0, 0};
}  // namespace

// Resets every driver-wide value, including the log mask and trace state. pavo_driver_entry calls
// it after registering the bug-check callback and before registering the miniport, so registration
// sees the version set.
void pavo_init_driver_globals() {
    pavo_ndis_versions = PAVO_NDIS_VERSIONS;
    pavo_miniport_driver_handle = nullptr;
    pavo_miniport_driver_context = nullptr;
    pavo_debug_mask = PAVO_DEFAULT_DEBUG_MASK;
    pavo_tracing_enabled = 0;
    pavo_trace_ring_index = 0;
    pavo_global_adapter = nullptr;
}

// Expects a zeroed record: only the revision-2 header and the handlers named here are set, and
// every other field keeps its zero.
void pavo_fill_driver_characteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS* pchars) {
    pchars->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    pchars->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    pchars->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    pchars->MajorNdisVersion = pavo_ndis_versions.ndis_major;
    pchars->MinorNdisVersion = pavo_ndis_versions.ndis_minor;
    pchars->MajorDriverVersion = pavo_ndis_versions.driver_major;
    pchars->MinorDriverVersion = pavo_ndis_versions.driver_minor;
    pchars->Flags = 0;
    pchars->SetOptionsHandler = pavo_ndis::set_options_handler;
    pchars->InitializeHandlerEx = pavo_ndis::initialize_handler_ex;
    pchars->HaltHandlerEx = pavo_ndis::halt_handler_ex;
    pchars->UnloadHandler = pavo_ndis::unload_handler;
    pchars->PauseHandler = pavo_ndis::pause_handler;
    pchars->RestartHandler = pavo_ndis::restart_handler;
    pchars->OidRequestHandler = pavo_ndis::oid_request_handler;
    pchars->SendNetBufferListsHandler = pavo_ndis::send_net_buffer_lists_handler;
    pchars->ReturnNetBufferListsHandler = pavo_ndis_return_net_buffer_lists;
    pchars->CancelSendHandler = pavo_ndis::cancel_send_handler;
    // Left null, so NDIS gets no hang check or reset handler from this driver.
    pchars->CheckForHangHandlerEx = nullptr;
    pchars->ResetHandlerEx = nullptr;
    pchars->DevicePnPEventNotifyHandler = pavo_ndis::device_pnp_event_notify_handler;
    pchars->ShutdownHandlerEx = pavo_ndis::shutdown_handler_ex;
    pchars->CancelOidRequestHandler = pavo_ndis::cancel_oid_request_handler;
    pchars->DirectOidRequestHandler = pavo_ndis::direct_oid_request_handler;
    // The same function cancels both ordinary and direct OID requests.
    pchars->CancelDirectOidRequestHandler = pavo_ndis::cancel_oid_request_handler;
}

NDIS_STATUS pavo_register_miniport_driver(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    // The trace provider is registered before NDIS can call any handler that may log.
    pavo_trace_register();

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    // Fields that pavo_fill_driver_characteristics does not set must read zero.
    RtlZeroMemory(&chars, sizeof(chars));
    pavo_fill_driver_characteristics(&chars);

    // The context passed is whatever pavo_init_driver_globals left, which is null.
    const NDIS_STATUS status = NdisMRegisterMiniportDriver(driver_object, registry_path, pavo_miniport_driver_context,
                                                           &chars, &pavo_miniport_driver_handle);
    // Clearing the handle on failure keeps pavo_deregister_miniport_driver from deregistering a
    // handle that was never registered.
    if (status != NDIS_STATUS_SUCCESS) pavo_miniport_driver_handle = nullptr;
    return status;
}

void pavo_deregister_miniport_driver() {
    // Does nothing without a registration, so both the failed-load path and unload can call it.
    if (pavo_miniport_driver_handle == nullptr) return;
    NdisMDeregisterMiniportDriver(pavo_miniport_driver_handle);
    pavo_miniport_driver_handle = nullptr;
}

void pavo_driver_cleanup() {}

NTSTATUS pavo_driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    // A failure here is only logged and the driver still loads without the callback; the status
    // decides later whether there is a callback to remove.
    const NTSTATUS bugcheck_status = pavo_register_bugcheck_reason_callback();
    if (!NT_SUCCESS(bugcheck_status)) {
        PAVO_LOG_I("pavo_register_bugcheck_reason_callback() failed to register bugcheck callback\n");
    }

    pavo_init_driver_globals();

    const NDIS_STATUS status = pavo_register_miniport_driver(driver_object, registry_path);
    if (status != NDIS_STATUS_SUCCESS) {
        // The system unloads a failed image without calling unload: nothing pointing into it may stay registered.
        pavo_deregister_miniport_driver();
        pavo_driver_cleanup();
        pavo_trace_unregister();
        if (NT_SUCCESS(bugcheck_status)) pavo_deregister_bugcheck_reason_callback();
        return status;
    }
    return NDIS_STATUS_SUCCESS;
}

// Tears down in roughly the reverse order of pavo_driver_entry: the bug-check callback, then the
// miniport, and the trace provider last so the earlier steps can still log.
void pavo_driver_unload() {
    if (!NT_SUCCESS(pavo_deregister_bugcheck_reason_callback())) {
        PAVO_LOG_I("pavo_deregister_bugcheck_reason_callback() failed\n");
    }
    pavo_deregister_miniport_driver();
    pavo_driver_cleanup();
    pavo_trace_unregister();
}
