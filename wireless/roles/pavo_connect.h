// The connection manager (slot 5): per-port connection records, the port map, the connect state and its accessors.
#pragma once

#include "core/cora.h"
#include "control/pavo_api.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"

struct pavo_adapter;
struct pavo_adapter_event;

// Connect states.
constexpr ULONG PAVO_CONNECT_STATE_DISCONNECTED = 0;
constexpr ULONG PAVO_CONNECT_STATE_CONNECTING = 1;
constexpr ULONG PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED = 2;
constexpr ULONG PAVO_CONNECT_STATE_CONNECTED = 3;
constexpr ULONG PAVO_CONNECT_STATE_DISCONNECTING = 4;
constexpr ULONG PAVO_CONNECT_STATE_ROAMING = 5;
constexpr ULONG PAVO_CONNECT_STATE_CANCELLING_ROAM = 6;

// Records (and port-map slots) of the module: the station's and two further connecting ports.
constexpr ULONG PAVO_CONNECT_SLOTS = 3;
constexpr ULONG PAVO_CONNECT_PORT_FREE = 0xFFFFFFFF;
constexpr ULONG PAVO_CONNECT_IE_SIZE = 256;
constexpr ULONG PAVO_CONNECT_FRAME_SIZE = 1024;
constexpr ULONG PAVO_DEFAULT_KEYS = 4;
constexpr ULONG PAVO_DEFAULT_KEY_SIZE = 16;
// Stop reason of the power module's standby.
constexpr ULONG PAVO_CONNECT_STOP_REASON_STANDBY = 4;
// Disconnect reasons kept in the record.
constexpr USHORT PAVO_DISCONNECT_REASON_LINK_LOSS = 1;
constexpr USHORT PAVO_DISCONNECT_REASON_DEAUTH = 2;
constexpr USHORT PAVO_DISCONNECT_REASON_DISASSOC = 3;
constexpr USHORT PAVO_DISCONNECT_REASON_STANDBY = 4;
constexpr USHORT PAVO_DISCONNECT_REASON_NONE = 5;
// Where the core's candidate record keeps the network's elements (256 bytes each) and its beacon elements.
constexpr ULONG PAVO_CANDIDATE_WPA_IE = 0;
constexpr ULONG PAVO_CANDIDATE_RSN_IE = 256;
constexpr ULONG PAVO_CANDIDATE_WPS_IE = 512;
constexpr ULONG PAVO_CANDIDATE_WAPI_IE = 768;
constexpr ULONG PAVO_CANDIDATE_BEACON = 1024;
constexpr ULONG PAVO_CANDIDATE_BEACON_SIZE = 1024;
constexpr ULONG PAVO_CANDIDATE_BEACON_LEN = 2048;
// The vendor-specific element slot mask of the IBSS elements.
constexpr ULONG PAVO_VENDOR_IE_MASK_IBSS = 4;

struct pavo_default_key {
    UCHAR static_key;  // 1: survives a disconnection
    ULONG key_index;
    ULONG key_length;
    UCHAR key[PAVO_DEFAULT_KEY_SIZE];
};

struct pavo_ssid_bssid {
    ULONG ssid_len;
    UCHAR ssid[32];
    UCHAR bssid[6];
    UCHAR more[6];
};

// An ad hoc peer on a record's peer list.
struct pavo_connect_peer {
    UCHAR mac[6];
    LIST_ENTRY link;
};

// One port's connection record. The roam candidates and the link-upkeep timers belong to the roam and link-upkeep
// work and join the record with it.
struct pavo_connection_context {
    ULONG bss_type;
    ULONG auth_algo;
    ULONG unicast_cipher;
    ULONG multicast_cipher;
    UCHAR hidden_network;
    UCHAR in_group_formation;
    UCHAR* ibss_ies;
    ULONG ibss_ies_len;
    pavo_ssid_bssid ssid_bssid;
    ULONG core_auth_mode;
    ULONG core_encrypt_mode;
    ULONG rts_threshold;
    ULONG frag_threshold;
    ULONG security_mode;
    UCHAR key_state;
    UCHAR wpa_ie[PAVO_CONNECT_IE_SIZE];
    UCHAR rsn_ie[PAVO_CONNECT_IE_SIZE];
    UCHAR wps_ie[PAVO_CONNECT_IE_SIZE];
    UCHAR wapi_ie[PAVO_CONNECT_IE_SIZE];
    UCHAR ibss_join_only;
    UCHAR peer_mfp_capable;
    pavo_bss_candidate_list candidate_list;
    USHORT go_scan_attempts;
    UCHAR channel_hint;
    UCHAR candidate_index;
    ULONG tx_rate_index;
    ULONG rx_rate_index;
    ULONG tx_bandwidth;
    ULONG tx_guard_interval;
    ULONG rx_bandwidth;
    ULONG rx_guard_interval;
    UCHAR connected_bssid[6];
    cora_bss_info bss_info;
    LONG last_rx_signal;  // the signal of the last received frame
    ULONG64 connect_time;
    ULONG assoc_status;
    UCHAR* assoc_req_frame;
    ULONG assoc_req_frame_len;
    UCHAR* assoc_rsp_frame;
    ULONG assoc_rsp_frame_len;
    UCHAR* beacon_frame;
    ULONG beacon_frame_len;
    UCHAR rate_changed;
    UCHAR signal_changed;
    ULONG64 coalesced_count;
    ULONG connect_state;
    USHORT disconnect_reason;
    USHORT reason_code;
    ULONG roam_reason;
    UCHAR roam_index;
    UCHAR rssi_magnitude;
    UCHAR roaming_start_indicated;
    USHORT roam_complete_status;
    UCHAR roam_retry_count;
    pavo_list peer_list;
    pavo_default_key default_keys[PAVO_DEFAULT_KEYS];
    UCHAR wmm_priority[4];
    UCHAR csa_seen;
    ULONG csa_time_ms;
};

struct pavo_connect_context {
    ULONG port_map[PAVO_CONNECT_SLOTS];
    pavo_connection_context records[PAVO_CONNECT_SLOTS];
};

cora_status pavo_connect_open(pavo_adapter* ppavo);
cora_status pavo_connect_start(pavo_adapter* ppavo);
cora_status pavo_connect_stop(pavo_adapter* ppavo);
cora_status pavo_connect_close(pavo_adapter* ppavo);

// Port map and look-up: CORA_STATUS_NO_CONNECTION when no record holds the port.
cora_status pavo_connect_get_context(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context** pprecord);
cora_status pavo_connect_map_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_unmap_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The port's visiting order of the four access-category queues, or null.
const UCHAR* pavo_connect_get_wmm_priority_order(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);

// The only writer of the connect state.
cora_status pavo_connect_set_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state);
cora_status pavo_connect_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate);
// Whether the port is connected in its role: CORA_STATUS_SUCCESS when it is, else CORA_STATUS_NO_CONNECTION.
cora_status get_connect_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// CORA_STATUS_SUCCESS for the first interface connected in its role (from slot 0 with include_first, else slot 1).
cora_status pavo_connect_any_port_connected(pavo_adapter* ppavo, ULONG include_first);
cora_status pavo_connect_get_bss_type(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pbss_type);
// The connected network's BSS information and, when asked, the time of the connection.
cora_status pavo_connect_get_peer_info(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, cora_bss_info* pinfo,
                                       ULONG64* pconnect_time);
cora_status pavo_connect_enum_peers(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pcount, UCHAR* pmacs);
BOOLEAN pavo_is_same_mac_address(const UCHAR* pa, const UCHAR* pb);

// Keys.
cora_status pavo_connect_get_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pstate);
cora_status pavo_connect_set_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state);
// True while a connected station or Wi-Fi Direct client port of a WPA or RSNA network has no key yet.
BOOLEAN pavo_connect_is_key_pending(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_get_default_key(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_default_key* pentry,
                                         ULONG index, pavo_connection_context* precord = nullptr);
cora_status pavo_connect_save_default_key(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_default_key* pentry,
                                          ULONG index, pavo_connection_context* precord = nullptr);
cora_status pavo_connect_clear_default_keys(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN all,
                                            pavo_connection_context* precord = nullptr);

// What the receive path records per frame.
cora_status pavo_connect_count_coalesced(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_set_rx_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG signal);
// direction: 0 transmit, 1 receive.
cora_status pavo_connect_set_rate_index(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG direction, ULONG rate_index);

// The security and extra IEs of an association attempt (pavo_connect_ies.cpp). The element buffers are 256 bytes.
cora_status pavo_parse_wpa_ie(pavo_adapter* ppavo, const UCHAR* pie, ULONG* pmulticast);
cora_status pavo_parse_rsn_ie(pavo_adapter* ppavo, const UCHAR* pie, ULONG* pmulticast, UCHAR* pmfp, ULONG* pauth_algo);
cora_status pavo_build_wpa_ie(pavo_adapter* ppavo, ULONG auth_algo, ULONG unicast, ULONG multicast, UCHAR* pie);
cora_status pavo_build_rsn_ie(pavo_adapter* ppavo, ULONG auth_algo, ULONG unicast, ULONG multicast,
                              const UCHAR* pbssid, UCHAR mfp, NDIS_PORT_NUMBER port, UCHAR* pie);
cora_status pavo_connect_setup_security_ies(pavo_priv* ppriv, pavo_bss_candidate* pcandidate,
                                            pavo_connection_context* precord);
cora_status pavo_connect_set_assoc_request_ies(pavo_adapter* ppavo, pavo_priv* ppriv);

// The power module's stop of a port before standby: timers stopped, the port disconnected with the callback;
// CORA_STATUS_PERM when it is not connected, success when it has no record.
namespace Connect {
cora_status stop(pavo_adapter* ppavo, ULONG reason, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                 PVOID context);
}  // namespace Connect

// Adapter notifications of types 2, 4 and 7.
cora_status pavo_connect_adapter_event(pavo_adapter* ppavo, const pavo_adapter_event* pevent);

// --- Connect and join (pavo_connect_join.cpp) -----------------------------------------------------------------------
// The connect request of a port: SUCCESS (the outcome is already indicated), PENDING (a scan or an attempt is
// outstanding; the pending connect OID is completed when it ends) or an error.
cora_status pavo_connect_connect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR channel_hint);
// True while the pending OID is a connect request (station or Wi-Fi Direct client).
BOOLEAN pavo_connect_is_connect_oid_pending(pavo_adapter* ppavo);
// The end of every attempt: indications, the next candidate, or the connected state.
cora_status pavo_connect_association_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_bss_start_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context);
cora_status pavo_connect_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                       ULONG result_len, PVOID context);
void pavo_connect_scan_retry_timer_cb(PVOID context);
// Handlers of the association messages; the body is bounded by its length.
cora_status pavo_connect_save_assoc_request(pavo_connection_context* precord, const UCHAR* pbody, ULONG length);
cora_status pavo_connect_save_beacon(pavo_connection_context* precord, const UCHAR* pbody, ULONG length);
cora_status pavo_connect_save_assoc_response(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                             pavo_connection_context* precord, const UCHAR* pbody, ULONG length);
cora_status pavo_connect_drv_connected(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord,
                                       const UCHAR* pbody, ULONG length);

// --- Events and disconnect (pavo_connect_events.cpp) ---------------------------------------------------------------
// Disconnects the port; CORA_STATUS_PENDING while a core request is outstanding (the callback, when given, follows).
cora_status pavo_connect_disconnect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                                    PVOID context);
cora_status pavo_connect_bss_stop_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID context);
// Tears the port's connection down and indicates it.
cora_status pavo_disconnect_completion(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_clear_connection_params(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_free_ibss_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent);

// Work of the roam and link-upkeep code, which comes later.
// The link events that work takes (MIC failures, a low beacon signal, a channel switch, the OBSS parameters, the
// offload status).
cora_status pavo_connect_link_event(pavo_adapter* ppavo, cora_event* pevent);
cora_status pavo_connect_stop_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_start_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_resume_deferred_roam(pavo_adapter* ppavo);
// Starts or continues a roam on the port; CORA_STATUS_PERM when the port is neither connected nor roaming.
cora_status pavo_connect_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The port's transmit and receive rates (100 kb/s units) and whether they changed since the last call.
cora_status pavo_connect_get_data_rates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* ptx_rate, ULONG* prx_rate,
                                        UCHAR* pchanged);
// The port's OBSS scan timer: started only while the adapter's OBSS-scan flag is set (pavo_connect_obss.cpp).
cora_status start_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_stop_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
