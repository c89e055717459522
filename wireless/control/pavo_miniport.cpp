// pavo_miniport: adapter open and close glue, the empty port-notify hook, and the maps between core and NDIS statuses.
#include "control/pavo_miniport.h"

#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"

NDIS_STATUS pavo_open_adapter(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                              PVOID /*allocated_resources*/) {
    pavo_adapter* ppavo = nullptr;
    const cora_status cstatus = pavo_adapter_open(miniport_adapter_handle, driver_context, &ppavo);
    if (cstatus == CORA_STATUS_SUCCESS && ppavo != nullptr) {
        pavo_clear_pending_oid(ppavo);
        return NDIS_STATUS_SUCCESS;
    }
    const NDIS_STATUS nstatus =
        pavo_cora_to_ndis_status(cstatus == CORA_STATUS_SUCCESS ? CORA_STATUS_FAILURE : cstatus);
    PAVO_LOG_E("Cannot open adapter. cstatus= %s (returning nstatus= %s)\n", pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

NDIS_STATUS pavo_close_adapter(pavo_adapter* ppavo, ULONG /*halt_action*/) {
    const cora_status cstatus = pavo_adapter_close(ppavo);
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot close adapter. cstatus= %s (returning nstatus= %s)\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

cora_status pavo_miniport_port_notify(pavo_adapter* /*ppavo*/, ULONG /*value*/) { return CORA_STATUS_SUCCESS; }

NDIS_STATUS pavo_cora_to_ndis_status(LONG cstatus) {
    switch (cstatus) {
        case CORA_STATUS_SUCCESS:
            return NDIS_STATUS_SUCCESS;
        case CORA_STATUS_PENDING:
            return NDIS_STATUS_PENDING;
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
