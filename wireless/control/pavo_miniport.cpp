// pavo_miniport: adapter glue, the OID entry points and their refusals, device PnP events, and the status maps.
#include "control/pavo_miniport.h"

#include "control/pavo_api.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"

// Opens the adapter through pavo_adapter_open; allocated_resources is ignored.
NDIS_STATUS pavo_open_adapter(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                              PVOID /*allocated_resources*/) {
    pavo_adapter* ppavo = nullptr;
    const cora_status cstatus = pavo_adapter_open(miniport_adapter_handle, driver_context, &ppavo);
    // Success needs both a success status and an adapter pointer; clearing the pending OID here
    // means the adapter starts with no OID marked pending.
    if (cstatus == CORA_STATUS_SUCCESS && ppavo != nullptr) {
        pavo_clear_pending_oid(ppavo);
        return NDIS_STATUS_SUCCESS;
    }
    // A success status with no adapter is turned into CORA_STATUS_FAILURE before mapping, because
    // mapped as it stands it would reach NDIS as NDIS_STATUS_SUCCESS with no adapter behind it.
    const NDIS_STATUS nstatus =
        pavo_cora_to_ndis_status(cstatus == CORA_STATUS_SUCCESS ? CORA_STATUS_FAILURE : cstatus);
    PAVO_LOG_E("Cannot open adapter. cstatus= %s (returning nstatus= %s)\n", pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

// halt_action is ignored; the close status is mapped and returned whether or not it failed, and
// only failures are logged.
NDIS_STATUS pavo_close_adapter(pavo_adapter* ppavo, ULONG /*halt_action*/) {
    const cora_status cstatus = pavo_adapter_close(ppavo);
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot close adapter. cstatus= %s (returning nstatus= %s)\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

// Ignores both arguments and reports success for any value.
cora_status pavo_miniport_port_notify(pavo_adapter* /*ppavo*/, ULONG /*value*/) { return CORA_STATUS_SUCCESS; }

namespace {

// The refusal every OID entry point gives by the hardware's state: gone (when `removed_refuses`), or not ready.
NDIS_STATUS pavo_oid_hardware_refusal(const pavo_adapter* ppavo, bool removed_refuses, const char* removed_line,
                                      const char* not_ready_line) {
    // A null adapter is not refused here, so the call goes on to the dispatcher with the null
    // pointer.
    if (ppavo == nullptr) return NDIS_STATUS_SUCCESS;
    // Removal is checked first, so a removed adapter whose hardware is also not ready reports
    // NDIS_STATUS_FAILURE rather than NDIS_STATUS_ADAPTER_NOT_READY.
    if (removed_refuses && pavo_removed(ppavo)) {
        PAVO_LOG_I("%s", removed_line);
        return NDIS_STATUS_FAILURE;
    }
    // This check holds even when removed_refuses is false, so an OID let through after removal
    // still needs the hardware to be ready.
    if (pavo_hw_status(ppavo) != PAVO_HW_STATUS_READY) {
        PAVO_LOG_I("%s", not_ready_line);
        return NDIS_STATUS_ADAPTER_NOT_READY;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS query_information_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                      ULONG length, ULONG* pbytes_written, ULONG* pbytes_needed) {
    // Queries are refused on removal whatever the OID.
    const NDIS_STATUS refusal =
        pavo_oid_hardware_refusal(ppavo, true, "query_information_handler: received oid when h/w has been removed",
                                  "query_information_handler: received oid when h/w is not ready");
    if (refusal != NDIS_STATUS_SUCCESS) return refusal;
    return pavo_oid_query_dispatch(ppavo, port, oid, pbuffer, length, pbytes_written, pbytes_needed);
}

NDIS_STATUS set_information_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                    ULONG length, ULONG* pbytes_read, ULONG* pbytes_needed) {
    // Only sets consult pavo_oid_allowed_when_removed: for an OID it allows, removal alone is no
    // refusal and only the ready check applies.
    const NDIS_STATUS refusal =
        pavo_oid_hardware_refusal(ppavo, !pavo_oid_allowed_when_removed(ppavo, oid),
                                  "set_information_handler: received oid when h/w surpirse removed ",
                                  "set_information_handler: received oid when h/w is not ready");
    if (refusal != NDIS_STATUS_SUCCESS) return refusal;
    return pavo_oid_set_dispatch(ppavo, port, oid, pbuffer, length, pbytes_read, pbytes_needed);
}

NDIS_STATUS method_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id, PVOID pbuffer,
                           ULONG input_length, ULONG output_length, ULONG* pbytes_written, ULONG* pbytes_read,
                           ULONG* pbytes_needed) {
    // Method requests follow the same rule as queries, so removal always refuses them.
    const NDIS_STATUS refusal =
        pavo_oid_hardware_refusal(ppavo, true, "method_handler: received oid when h/w surpirse removed ",
                                  "method_handler: received oid when h/w is not ready");
    if (refusal != NDIS_STATUS_SUCCESS) return refusal;
    return pavo_oid_method_dispatch(ppavo, port, oid, method_id, pbuffer, input_length, output_length, pbytes_written,
                                    pbytes_read, pbytes_needed);
}

void pavo_pnp_event_handler(pavo_adapter* ppavo, LONG event) {
    // If the assert does not stop execution, a null adapter still returns here without touching
    // any state.
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return;
    }
    switch (event) {
        // These events need no action from the adapter and return at once.
        case PAVO_PNP_QUERY_REMOVED:
        case PAVO_PNP_REMOVED:
        case PAVO_PNP_QUERY_STOPPED:
        case PAVO_PNP_STOPPED:
        case PAVO_PNP_POWER_PROFILE_CHANGED:
            return;
        case PAVO_PNP_SURPRISE_REMOVED: {
            // The removed flag is set first, so the OID entry points refuse new requests while the
            // teardown below runs.
            pavo_set_removed(ppavo, 1);
            // Port work must finish first, so that it does not run alongside the resets below.
            pavo_adapter_wait_port_work(ppavo);
            // port starts at 0 and is reused for both lookups; each reset runs only when its own
            // lookup succeeds.
            NDIS_PORT_NUMBER port = 0;
            if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &port) == CORA_STATUS_SUCCESS) {
                pavo_dot11_reset(ppavo, PAVO_DOT11_RESET_WAIT, port);
            }
            // A micro-AP lookup that yields port 0 is skipped, so this second reset never targets
            // port 0.
            if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &port) == CORA_STATUS_SUCCESS && port != 0) {
                pavo_dot11_reset(ppavo, PAVO_DOT11_RESET_WAIT, port);
            }
            // Modules stop only after both port resets have been issued.
            pavo_adapter_stop_modules(ppavo);
            // Nothing the removal stopped may still run in the data path when NDIS hears it is done.
            pavo_wait_data_path_idle(ppavo);
            return;
        }
        default:
            PAVO_LOG_E("unknown pnp event = %d", static_cast<int>(event));
            return;
    }
}

// Takes a LONG, so any core status value can be passed; unlisted values such as
// CORA_STATUS_TIMEOUT become NDIS_STATUS_FAILURE.
NDIS_STATUS pavo_cora_to_ndis_status(LONG cstatus) {
    switch (cstatus) {
        case CORA_STATUS_SUCCESS:
            return NDIS_STATUS_SUCCESS;
        case CORA_STATUS_PENDING:
            return NDIS_STATUS_PENDING;
        // Both resource shortages map to one NDIS status, so a round trip through
        // pavo_ndis_to_cora_status turns CORA_STATUS_NOMEM into CORA_STATUS_RESOURCE.
        case CORA_STATUS_RESOURCE:
        case CORA_STATUS_NOMEM:
            return NDIS_STATUS_RESOURCES;
        case CORA_STATUS_INVAL:
            return NDIS_STATUS_INVALID_PARAMETER;
        case CORA_STATUS_BUSY:
            return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        case CORA_STATUS_ABORTED:
            return NDIS_STATUS_SEND_ABORTED;
        case CORA_STATUS_NOSUPPORT:
            return NDIS_STATUS_NOT_SUPPORTED;
        case CORA_STATUS_PERM:
            return NDIS_STATUS_NOT_ACCEPTED;
        case CORA_STATUS_INVALID_DATA:
            return NDIS_STATUS_INVALID_DATA;
        case CORA_STATUS_NO_CONNECTION:
            return NDIS_STATUS_MEDIA_DISCONNECTED;
        case CORA_STATUS_INVALID_STATE:
            return NDIS_STATUS_INVALID_STATE;
        case CORA_STATUS_CLOSING:
            return NDIS_STATUS_CLOSING;
        case CORA_STATUS_PAUSED:
            return NDIS_STATUS_PAUSED;
        case CORA_STATUS_RESET_IN_PROGRESS:
            return NDIS_STATUS_RESET_IN_PROGRESS;
        case CORA_STATUS_POWER_STATE_INVALID:
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        case CORA_STATUS_BUFFER_OVERFLOW:
            return NDIS_STATUS_BUFFER_OVERFLOW;
        default:
            return NDIS_STATUS_FAILURE;
    }
}

// Covers fewer statuses than the forward map; NDIS_STATUS_DOT11_MEDIA_IN_USE, for example, comes
// back as CORA_STATUS_FAILURE rather than CORA_STATUS_BUSY.
cora_status pavo_ndis_to_cora_status(NDIS_STATUS nstatus) {
    switch (nstatus) {
        case NDIS_STATUS_SUCCESS:
            return CORA_STATUS_SUCCESS;
        case NDIS_STATUS_PENDING:
            return CORA_STATUS_PENDING;
        case NDIS_STATUS_RESOURCES:
            return CORA_STATUS_RESOURCE;
        case NDIS_STATUS_INVALID_PARAMETER:
            return CORA_STATUS_INVAL;
        case NDIS_STATUS_SEND_ABORTED:
            return CORA_STATUS_ABORTED;
        case NDIS_STATUS_NOT_SUPPORTED:
            return CORA_STATUS_NOSUPPORT;
        case NDIS_STATUS_INVALID_DATA:
            return CORA_STATUS_INVALID_DATA;
        case NDIS_STATUS_MEDIA_DISCONNECTED:
            return CORA_STATUS_NO_CONNECTION;
        case NDIS_STATUS_BUFFER_OVERFLOW:
            return CORA_STATUS_BUFFER_OVERFLOW;
        default:
            return CORA_STATUS_FAILURE;
    }
}

// Codes 0, 1 and 2, the one high-bit code and the two named errors map to their own statuses, and
// any other code becomes CORA_STATUS_FAILURE. A timeout passed on through pavo_cora_to_ndis_status
// reaches NDIS as NDIS_STATUS_FAILURE, because that map lists no timeout.
cora_status pavo_ioctl_status_to_cora(ULONG status_code) {
    switch (status_code) {
        case 0:
            return CORA_STATUS_SUCCESS;
        case 1:
            return CORA_STATUS_PERM;
        case 2:
            return CORA_STATUS_BUSY;
        case 0x80000002:
            return CORA_STATUS_TIMEOUT;
        case CORA_ERROR_CMD_CANCELLED:
            return CORA_STATUS_ABORTED;
        case CORA_ERROR_BAD_REQUEST:
            return CORA_STATUS_INVAL;
        default:
            return CORA_STATUS_FAILURE;
    }
}

NDIS_STATUS pavo_ndis_get_scan_table(pavo_priv* ppriv, pavo_scan_table* ptable) {
    const cora_status cstatus = pavo_get_scan_table(ppriv, ptable);
    // Success returns without logging; only a failure is mapped and logged.
    if (cstatus == CORA_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_E("Cannot get scan table [cstatus= %s]  Returning nstatus= %s.\n", pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}
