// The NDIS 6.30 miniport handler set, and the NDIS-side helpers of the adapter: configuration, pool memory, attributes.
#pragma once

#include "core/cora_status.h"
#include "platform/ndis_driver.h"
#include "platform/types.h"

struct pavo_adapter;

namespace pavo_ndis {

NDIS_STATUS set_options_handler(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE driver_context);
NDIS_STATUS initialize_handler_ex(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                                  NDIS_MINIPORT_INIT_PARAMETERS* init_parameters);
void halt_handler_ex(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION halt_action);
void unload_handler(DRIVER_OBJECT* driver_object);
NDIS_STATUS pause_handler(NDIS_HANDLE adapter_context, NDIS_MINIPORT_PAUSE_PARAMETERS* pause_parameters);
NDIS_STATUS restart_handler(NDIS_HANDLE adapter_context, NDIS_MINIPORT_RESTART_PARAMETERS* restart_parameters);
NDIS_STATUS oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request);
NDIS_STATUS direct_oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request);
void send_net_buffer_lists_handler(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                   NDIS_PORT_NUMBER port_number, ULONG send_flags);
void cancel_send_handler(NDIS_HANDLE adapter_context, PVOID cancel_id);
void device_pnp_event_notify_handler(NDIS_HANDLE adapter_context, NET_DEVICE_PNP_EVENT* net_device_pnp_event);
void shutdown_handler_ex(NDIS_HANDLE adapter_context, NDIS_SHUTDOWN_ACTION shutdown_action);
void cancel_oid_request_handler(NDIS_HANDLE adapter_context, PVOID request_id);
NDIS_STATUS miniport_idle_notification(NDIS_HANDLE adapter_context, BOOLEAN force_idle);
void miniport_cancel_idle_notification(NDIS_HANDLE adapter_context);

}  // namespace pavo_ndis

void pavo_ndis_return_net_buffer_lists(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                       ULONG return_flags);

// Completes the pending OID with the status; CORA_STATUS_EMPTY when none is pending.
cora_status pavo_ndis_complete_pending_oid(pavo_adapter* ppavo, NDIS_STATUS nstatus);
// The same for one request only: CORA_STATUS_FAILURE (and nothing completed) when another one is pending.
cora_status pavo_ndis_complete_pending_request(pavo_adapter* ppavo, const NDIS_OID_REQUEST* request,
                                               NDIS_STATUS nstatus);

// Selective suspend: the USB idle callback confirms D2 (power_transition becomes 1), the end of the USB idle request
// tells NDIS; the connection manager asks whether a suspend is under way. The confirmation waits at most
// PAVO_SS_QUIET_WAIT_MS (a command's time-out) for a command already sent to be answered.
constexpr ULONG PAVO_SS_QUIET_WAIT_MS = 10000;
constexpr ULONG PAVO_SS_QUIET_POLL_MS = 10;
void pavo_ndis_idle_notification_confirm(pavo_adapter* ppavo);
void pavo_ndis_idle_notification_complete(pavo_adapter* ppavo);
BOOLEAN pavo_ndis_is_ss_in_progress(pavo_adapter* ppavo);

// Opens the adapter's registry configuration; false (reported) when NDIS refuses.
BOOLEAN pavo_ndis_open_configuration(pavo_adapter* ppavo, NDIS_HANDLE* pconfig_handle);
// Pool memory of the OS layer on the driver handle, tag "PAVO", normal priority; null without a driver handle.
PVOID pavo_ndis_alloc_pool(ULONG size);

constexpr ULONG PAVO_POOL_TAG = 0x4F564150;  // "PAVO" as it reads

// What the adapter tells NDIS at initialise.
constexpr ULONG PAVO_NDIS_SUPPORTED_STATS = 0x0839FFEC;
cora_status pavo_ndis_set_registration_attributes(pavo_adapter* ppavo);
cora_status pavo_ndis_set_general_attributes(pavo_adapter* ppavo);
// The 802.3 attributes of a boot-loader device whose firmware was just downloaded.
cora_status pavo_ndis_set_raw_device_general_attributes(pavo_adapter* ppavo);
cora_status pavo_ndis_set_native_80211_attributes(pavo_adapter* ppavo);
cora_status pavo_ndis_set_hardware_assist_attributes(pavo_adapter* ppavo);
cora_status pavo_ndis_get_supported_stats(pavo_adapter* ppavo, ULONG* pstats);

struct DOT11_AUTH_CIPHER_PAIR;
struct DOT11_EXTSTA_ATTRIBUTES;
struct DOT11_EXTAP_ATTRIBUTES;
struct DOT11_VWIFI_ATTRIBUTES;
struct DOT11_WFD_ATTRIBUTES;
struct DOT11_PHY_ATTRIBUTES;
struct pavo_mib_phy_attr;
// The station capability block (also the answer of the ExtSTA capability OID).
cora_status pavo_ndis_get_extsta_attributes(pavo_adapter* ppavo, DOT11_EXTSTA_ATTRIBUTES* pextsta);
// The supported pairs of a kind (1 infrastructure, 2 ad hoc) for the station or the access point. *pcount is the
// room on entry and the table's count on return; too little room gives CORA_STATUS_NOMEM and copies nothing.
cora_status pavo_ndis_get_auth_cipher_pairs(pavo_adapter* ppavo, ULONG kind, DOT11_AUTH_CIPHER_PAIR* ppairs,
                                            ULONG* pcount, BOOLEAN unicast, BOOLEAN station, BOOLEAN management);
// MIB PHY type to the NDIS PHY type.
cora_status pavo_ndis_xlat_phy_type(ULONG mib_type, ULONG* pndis_type);
cora_status pavo_ndis_fill_phy_attributes(const pavo_mib_phy_attr* pmib, DOT11_PHY_ATTRIBUTES* pphy);
cora_status pavo_ndis_fill_extsta_attributes(pavo_adapter* ppavo, DOT11_EXTSTA_ATTRIBUTES* pextsta);
cora_status pavo_ndis_fill_extap_attributes(pavo_adapter* ppavo, DOT11_EXTAP_ATTRIBUTES* pextap);
cora_status pavo_ndis_alloc_vwifi_attributes(pavo_adapter* ppavo, DOT11_VWIFI_ATTRIBUTES** ppvwifi);
cora_status pavo_ndis_fill_wfd_attributes(pavo_adapter* ppavo, DOT11_WFD_ATTRIBUTES* pwfd);
