// pavo_ndis6: the miniport handlers NDIS calls, configuration access and pool memory for the OS layer.
#include "frame/pavo_ndis6.h"

#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_seam.h"
#include "platform/ndis_config.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/pool.h"

static_assert(PAVO_POOL_TAG == make_tag("PAVO"));

namespace {
pavo_adapter* pavo_adapter_of(NDIS_HANDLE adapter_context) { return static_cast<pavo_adapter*>(adapter_context); }
}  // namespace

NDIS_STATUS pavo_ndis::set_options_handler(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE /*driver_context*/) {
    PAVO_LOG_I("%s()...\n", "pavo_ndis::set_options_handler");
    NDIS_MINIPORT_SS_CHARACTERISTICS ss_chars;
    RtlZeroMemory(&ss_chars, sizeof(ss_chars));
    ss_chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS;
    ss_chars.Header.Revision = NDIS_MINIPORT_SS_CHARACTERISTICS_REVISION_1;
    ss_chars.Header.Size = NDIS_SIZEOF_MINIPORT_SS_CHARACTERISTICS_REVISION_1;
    ss_chars.Flags = 0;
    ss_chars.IdleNotificationHandler = pavo_ndis::miniport_idle_notification;
    ss_chars.CancelIdleNotificationHandler = pavo_ndis::miniport_cancel_idle_notification;
    const NDIS_STATUS nstatus =
        NdisSetOptionalHandlers(ndis_driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&ss_chars));
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E(" Failed to register optional services nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

NDIS_STATUS pavo_ndis::initialize_handler_ex(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                                             NDIS_MINIPORT_INIT_PARAMETERS* init_parameters) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::initialize_handler_ex");
    PVOID allocated_resources = init_parameters != nullptr ? init_parameters->AllocatedResources : nullptr;
    return pavo_open_adapter(miniport_adapter_handle, driver_context, allocated_resources);
}

void pavo_ndis::halt_handler_ex(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION /*halt_action*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::halt_handler_ex");
    pavo_close_adapter(pavo_adapter_of(adapter_context), 0);
}

void pavo_ndis::unload_handler(DRIVER_OBJECT* /*driver_object*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::unload_handler");
    pavo_driver_unload();
}

// The adapter's pause and restart come with the adapter object; no adapter can be open before it.
NDIS_STATUS pavo_ndis::pause_handler(NDIS_HANDLE adapter_context, NDIS_MINIPORT_PAUSE_PARAMETERS* /*pause_parameters*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::pause_handler");
    pavo_seam_record("pavo_ndis::pause_handler", reinterpret_cast<ULONG_PTR>(adapter_context));
    if (adapter_context == nullptr) return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS pavo_ndis::restart_handler(NDIS_HANDLE adapter_context,
                                       NDIS_MINIPORT_RESTART_PARAMETERS* /*restart_parameters*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::restart_handler");
    pavo_seam_record("pavo_ndis::restart_handler", reinterpret_cast<ULONG_PTR>(adapter_context));
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// OIDs are answered by the control plane once it exists; until then every request is refused at once.
NDIS_STATUS pavo_ndis::oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request) {
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    pavo_seam_record("pavo_ndis::oid_request_handler", reinterpret_cast<ULONG_PTR>(ppavo),
                     reinterpret_cast<ULONG_PTR>(oid_request));
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS pavo_ndis::direct_oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request) {
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    pavo_seam_record("pavo_ndis::direct_oid_request_handler", reinterpret_cast<ULONG_PTR>(ppavo),
                     reinterpret_cast<ULONG_PTR>(oid_request));
    return NDIS_STATUS_NOT_SUPPORTED;
}

// No data path yet: every list is handed back at once as refused by a paused adapter.
void pavo_ndis::send_net_buffer_lists_handler(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                              NDIS_PORT_NUMBER port_number, ULONG send_flags) {
    PAVO_LOG_M("%s() received on Port: %d ... \n", "pavo_ndis::send_net_buffer_lists_handler",
               static_cast<int>(port_number));
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    pavo_seam_record("pavo_ndis::send_net_buffer_lists_handler", reinterpret_cast<ULONG_PTR>(ppavo),
                     reinterpret_cast<ULONG_PTR>(net_buffer_lists));
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return;
    }
    if (net_buffer_lists == nullptr) return;
    for (NET_BUFFER_LIST* nbl = net_buffer_lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_PAUSED;
    }
    NdisMSendNetBufferListsComplete(ppavo->ndis_adapter_handle, net_buffer_lists, send_flags);
}

void pavo_ndis_return_net_buffer_lists(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                       ULONG /*return_flags*/) {
    pavo_seam_record("pavo_ndis_return_net_buffer_lists", reinterpret_cast<ULONG_PTR>(adapter_context),
                     reinterpret_cast<ULONG_PTR>(net_buffer_lists));
}

void pavo_ndis::cancel_send_handler(NDIS_HANDLE /*adapter_context*/, PVOID /*cancel_id*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::cancel_send_handler");
}

void pavo_ndis::device_pnp_event_notify_handler(NDIS_HANDLE adapter_context, NET_DEVICE_PNP_EVENT* net_device_pnp_event) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::device_pnp_event_notify_handler");
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    pavo_seam_record("pavo_ndis::device_pnp_event_notify_handler", reinterpret_cast<ULONG_PTR>(ppavo),
                     net_device_pnp_event != nullptr ? static_cast<ULONG>(net_device_pnp_event->DevicePnPEvent) : 0u);
}

void pavo_ndis::shutdown_handler_ex(NDIS_HANDLE adapter_context, NDIS_SHUTDOWN_ACTION shutdown_action) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::shutdown_handler_ex");
    ULONG value = 0;
    if (shutdown_action == NdisShutdownPowerOff) value = 1;
    if (shutdown_action == NdisShutdownBugCheck) value = 2;
    pavo_miniport_port_notify(pavo_adapter_of(adapter_context), value);
}

void pavo_ndis::cancel_oid_request_handler(NDIS_HANDLE /*adapter_context*/, PVOID /*request_id*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::cancel_oid_request_handler");
}

// Selective suspend needs the USB transport: until it exists every idle request is vetoed.
NDIS_STATUS pavo_ndis::miniport_idle_notification(NDIS_HANDLE adapter_context, BOOLEAN force_idle) {
    PAVO_LOG_I("%s()... ForceIdle:%d\n", "pavo_ndis::miniport_idle_notification", force_idle);
    pavo_seam_record("pavo_ndis::miniport_idle_notification", reinterpret_cast<ULONG_PTR>(adapter_context),
                     force_idle);
    PAVO_LOG_I("Reject selective suspend operation by returning NDIS_STATUS_BUSY");
    return NDIS_STATUS_BUSY;
}

void pavo_ndis::miniport_cancel_idle_notification(NDIS_HANDLE adapter_context) {
    PAVO_LOG_I("%s()...\n", "pavo_ndis::miniport_cancel_idle_notification");
    pavo_seam_record("pavo_ndis::miniport_cancel_idle_notification", reinterpret_cast<ULONG_PTR>(adapter_context));
}

BOOLEAN pavo_ndis_open_configuration(pavo_adapter* ppavo, NDIS_HANDLE* pconfig_handle) {
    if (ppavo == nullptr || pconfig_handle == nullptr) {
        PAVO_ASSERT(ppavo && pconfig_handle);
        return FALSE;
    }
    NDIS_CONFIGURATION_OBJECT config_object;
    RtlZeroMemory(&config_object, sizeof(config_object));
    config_object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    config_object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    config_object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    config_object.NdisHandle = ppavo->ndis_adapter_handle;
    config_object.Flags = 0;
    const NDIS_STATUS nstatus = NdisOpenConfigurationEx(&config_object, pconfig_handle);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to open the registry/configuration status= [0x%08lx] %s\n",
                   static_cast<unsigned long>(static_cast<ULONG>(nstatus)), pavo_ndis_status_name(nstatus));
        return FALSE;
    }
    return TRUE;
}

PVOID pavo_ndis_alloc_pool(ULONG size) {
    if (pavo_miniport_driver_handle == nullptr) {
        PAVO_LOG_E("Fail due to Invalid ndis driver handle [= 0x%08lX]",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pavo_miniport_driver_handle)));
        return nullptr;
    }
    return NdisAllocateMemoryWithTagPriority(pavo_miniport_driver_handle, size, PAVO_POOL_TAG, NormalPoolPriority);
}
