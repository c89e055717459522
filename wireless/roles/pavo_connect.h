// The connection manager (slot 5): per-port connection records, the port map, the connect state and its accessors.
#pragma once

#include "core/cora.h"
#include "control/pavo_api.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"

struct pavo_adapter;
struct pavo_adapter_event;
struct pavo_timer;
struct NDIS_OID_REQUEST;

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

// Roam reasons.
constexpr ULONG PAVO_ROAM_ON_LINK_LOSS = 1;
constexpr ULONG PAVO_ROAM_ON_DEAUTH = 2;
constexpr ULONG PAVO_ROAM_ON_SIGNAL_DROP = 3;
constexpr ULONG PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE = 4;
constexpr ULONG PAVO_ROAM_AGAIN_AFTER_WAKEUP = 5;
// Where the signal record keeps the beacon RSSI average and the data RSSI of the last frame.
constexpr ULONG PAVO_SIGNAL_BEACON_RSSI_AVG = 1;
constexpr ULONG PAVO_SIGNAL_DATA_RSSI_LAST = 2;

// One port's connection record.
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
    pavo_signal_info signal_info;  // the last signal record; its data RSSI follows every received frame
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
    pavo_bss_candidate_list candidate_list_roam;
    pavo_timer* tm_update_txrx_rate;
    pavo_timer* tm_obss_scan;
    pavo_timer* tm_roam_trigger_after_csa;
};

struct pavo_connect_context {
    ULONG port_map[PAVO_CONNECT_SLOTS];
    pavo_connection_context records[PAVO_CONNECT_SLOTS];
    // The disconnect request (one at a time: NDIS serialises them) that waits for its port's BSS stop or roam cancel,
    // set by its own work in the main process, or null: a tear-down started elsewhere completes no request. Kept
    // here, not in the port's record, which the tear-down may give back before the stop's answer comes.
    NDIS_OID_REQUEST* disconnect_request;
    NDIS_PORT_NUMBER disconnect_port;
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

// The WEP default key of the MIB's key id: installed in the core again after a roam's search, or removed from it.
cora_status set_wep_default_key_from_table(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord);
cora_status clear_wep_default_key_from_table(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord);

// What the receive path records per frame.
cora_status pavo_connect_count_coalesced(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_set_rx_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG signal);
// direction: 0 transmit, 1 receive.
cora_status pavo_connect_set_rate_index(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG direction, ULONG rate_index);
// A received frame's signal and receive rate index for the port, as pavo_connect_set_rx_signal and
// pavo_connect_set_rate_index (receive direction) record them, with one look-up of the port's record.
cora_status pavo_connect_set_rx_link(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG signal, ULONG rate_index);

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
// The profile's BSS mode, security, authentication and encryption modes to the core.
cora_status pavo_connect_set_match_params(pavo_priv* ppriv, const pavo_connection_context* precord);
// The candidates of the profile SSID into the list, for the BSSID when one is given.
cora_status pavo_connect_find_candidates(pavo_priv* ppriv, pavo_connection_context* precord,
                                         pavo_bss_candidate_list* plist, const UCHAR* pbssid);
// One attempt at a candidate; *ptail set when the attempt ended at once and its caller goes on (a roam's attempt
// that the core answers at once has already run its completion).
cora_status pavo_connect_attempt_candidate(pavo_priv* ppriv, pavo_connection_context* precord,
                                           pavo_bss_candidate* pcandidate, bool roaming, bool* ptail);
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
// The same, asked for outside the main process: at PASSIVE it runs in the main process, where the connection's
// completions and events run, and the caller waits for its answer (pavo_main_call).
cora_status pavo_connect_disconnect_by_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                                    pavo_ioctl_completion callback, PVOID context);
// The disconnect of a disconnect request, in the main process: the request is completed by the port's stop or roam
// cancel when the answer is CORA_STATUS_PENDING (or the stop ended at once), else it is the caller's to answer.
cora_status pavo_connect_disconnect_for_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                                NDIS_OID_REQUEST* request);
// The disconnect request waiting on the port (null when none), taken: it is completed once.
NDIS_OID_REQUEST* pavo_connect_take_disconnect_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_bss_stop_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID context);
// Tears the port's connection down and indicates it.
cora_status pavo_disconnect_completion(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_clear_connection_params(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_free_ibss_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent);

// The adapter forgets the port's peer address (the network it was connected to is gone or left behind).
void pavo_connect_notify_peer_cleared(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// MIC failure of a received frame: unicast (multicast 0) or group (1).
cora_status pavo_connect_indicate_mic_failure(pavo_adapter* ppavo, pavo_connection_context* precord, UCHAR multicast,
                                              NDIS_PORT_NUMBER port);
// The excluded-MAC notification: disconnects a connected port whose network (or the broadcast address) it names.
// The check runs in the main process.
cora_status pavo_connect_excluded_mac_changed(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
void pavo_connect_csa_roam_timer_cb(PVOID context);

// --- Link upkeep (pavo_connect_link.cpp) ---------------------------------------------------------------------------
cora_status pavo_connect_get_rx_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, USHORT* psignal, USHORT* pband,
                                       UCHAR* pchanged);
// Both rates in 100 kb/s, and whether they changed since the last read (the flag is cleared).
cora_status pavo_connect_get_data_rates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* ptx_rate, ULONG* prx_rate,
                                        UCHAR* pchanged);
// Issues the core's signal request; on an answer at once the link quality is updated and the record copied out.
cora_status pavo_connect_request_signal_info(pavo_priv* ppriv, pavo_signal_info* psignal,
                                             pavo_ioctl_completion callback);
// The signal request after a group key, handed to the main process from the key OID.
void pavo_connect_refresh_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_signal_info_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                              PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_connect_update_link_quality(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                             const pavo_signal_info* psignal, pavo_connection_context* precord);
cora_status pavo_connect_subscribe_rssi_events(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                               pavo_connection_context* precord);
cora_status pavo_connect_set_user_data_rate(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_txrx_rate_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context);
cora_status pavo_connect_start_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_stop_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
void pavo_connect_rate_timer_cb(PVOID context);
// The port's OBSS scan timer: started only while the adapter's OBSS-scan flag is set, on a 2.4 GHz 40 MHz link.
cora_status start_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_stop_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
void pavo_connect_obss_scan_timer_cb(PVOID context);
cora_status pavo_connect_obss_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context);
// The 20/40 coexistence report names at most this many channels.
constexpr ULONG PAVO_COEX_CHANNELS_MAX = 13;

// --- Roaming (pavo_connect_roam.cpp) -------------------------------------------------------------------------------
cora_status pavo_connect_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The roam that standby deferred, resumed in the main process.
cora_status pavo_connect_resume_deferred_roam(pavo_adapter* ppavo);
cora_status pavo_attempt_roaming_with_candidates(pavo_priv* ppriv, pavo_connection_context* precord);
cora_status pavo_cancel_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN disconnect);
cora_status pavo_connect_roam_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context);
cora_status pavo_connect_rssi_drop_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                 PVOID presult, ULONG result_len, PVOID context);
// Drops the candidates weaker than -threshold dBm from a list sorted strongest first.
cora_status filter_sorted_roam_candidate_list(pavo_bss_candidate_list* plist, ULONG threshold);
// Ends a signal-drop roam on the old network with the roaming completion status.
void pavo_connect_end_roam_on_old_network(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord,
                                          ULONG status);
