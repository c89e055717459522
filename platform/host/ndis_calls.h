// The NDIS host's side of the miniport-facing calls: what NdisM* calls do to the adapter and driver records.
#pragma once

#include <vector>

#include "host/ndis_host.h"

namespace host {

// Entry points the platform's NDIS calls use after they have found the adapter or driver behind a handle.
struct NdisCalls {
    static NDIS_STATUS register_driver(Driver& driver, NDIS_HANDLE context,
                                       const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* characteristics,
                                       NDIS_HANDLE* driver_handle);
    static void deregister_driver(Driver& driver);
    static NDIS_STATUS set_optional_handlers(Driver& driver, const NDIS_DRIVER_OPTIONAL_HANDLERS* block);
    static void set_attributes(Adapter& adapter, const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes);
    static void pause_complete(Adapter& adapter);
    static void restart_complete(Adapter& adapter, NDIS_STATUS status);
    static void reset_complete(Adapter& adapter, NDIS_STATUS status, BOOLEAN addressing_reset);
    // The miniport reported its device failed: recorded, and the adapter is halted once no handler runs.
    static void remove_miniport(Adapter& adapter);
    static void idle_confirm(Adapter& adapter, NDIS_DEVICE_POWER_STATE state);
    static void idle_complete(Adapter& adapter);
    static void complete_oid(Adapter& adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status);
    static void complete_sends(Adapter& adapter, NET_BUFFER_LIST* chain, ULONG flags);
    static void indicate_receives(Adapter& adapter, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count,
                                  ULONG flags);
    static void indicate_status(Adapter& adapter, const NDIS_STATUS_INDICATION* indication);
    static void write_error_log(Adapter& adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values);
    // The adapter's port table (platform/src/ndis_port.cpp).
    static std::map<NDIS_PORT_NUMBER, bool>& ports(Adapter& adapter);
    static std::vector<std::pair<ULONG, NDIS_PORT_NUMBER>>& port_events(Adapter& adapter);
    static void device_property(Adapter& adapter, DEVICE_OBJECT** physical, DEVICE_OBJECT** functional,
                                DEVICE_OBJECT** next, CM_RESOURCE_LIST** raw, CM_RESOURCE_LIST** translated);
    // A list NDIS owns right now (indicated and not yet returned, or sent by the host): the miniport must not free it.
    // Returns the adapter holding it; a held receive is dropped from the adapter's records so it is not returned.
    static Adapter* take_list_held_by_ndis(NdisHost& host, const NET_BUFFER_LIST* nbl, bool& is_send);
};

// The host the calls act on; records a violation under `call` and answers null when no NdisHost exists.
NdisHost* require_ndis_host(const char* call);
// The adapter or driver behind a handle; a violation under `call` and null when there is none.
Adapter* require_adapter(const char* call, NDIS_HANDLE handle);
Driver* require_driver(const char* call, NDIS_HANDLE handle);

}  // namespace host
