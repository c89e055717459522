// Wi-Fi Direct (slot 7): device, group-owner and client roles, discovery and action frames.
#pragma once

#include "control/pavo_api.h"
#include "core/cora.h"
#include "core/cora_status.h"
#include "core/cora_wfd.h"
#include "frame/pavo_list.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_timer.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_adapter_event;
struct pavo_priv;

// The local P2P device as the device-information OIDs describe it.
constexpr ULONG PAVO_WFD_MAX_SECONDARY_TYPES = 4;
struct pavo_wfd_device_type {
    USHORT category;
    USHORT sub_category;
    UCHAR oui[4];
};
struct pavo_wfd_device_info {
    UCHAR device_address[6];
    USHORT config_methods;
    USHORT primary_category;
    USHORT primary_sub_category;
    UCHAR primary_oui[4];
    USHORT name_length;  // at most 32
    UCHAR name[32];
    USHORT secondary_count;  // at most PAVO_WFD_MAX_SECONDARY_TYPES
    pavo_wfd_device_type secondary_types[PAVO_WFD_MAX_SECONDARY_TYPES];
};

// The connection profile of a group start or join, rebuilt from the port's MIB before each; the WPS flag is also
// written by the WPS-element request.
struct pavo_wfd_profile {
    ULONG operating_channel;
    // service discovery, client discoverability, concurrent operation, infrastructure management, device limit,
    // invitation procedure
    UCHAR device_flags[6];
    UCHAR reserved0[6];
    // persistent group, intra-BSS distribution, cross connection, persistent reconnect, group formation
    UCHAR group_flags[5];
    UCHAR reserved1[3];
    ULONG max_group_limit;
    UCHAR desired_group_id[44];  // device address, 2 reserved, SSID length u32, SSID
    pavo_wfd_device_info device_info;
    ULONG beacon_period;
    UCHAR wps_enabled;
    UCHAR reserved2[3];
    ULONG auth_algorithm;  // MIB numbering: 3 WPA-PSK, 6 RSNA-PSK
    ULONG unicast_cipher;  // MIB numbering: 4 TKIP, 5 CCMP
    ULONG multicast_cipher;
    ULONG cora_auth_mode;
    ULONG cora_encryption_mode;
    ULONG cora_key_mgmt;
    ULONG ssid_length;
    UCHAR ssid[32];
};

// Looked up, written and freed under the context's port_lock: a delete's port routine frees an entry and a create
// reuses it (with the same port number, as NDIS hands numbers out again) beside completions that move a port's state.
struct pavo_wfd_port_entry {
    ULONG ndis_port;  // 0: free
    ULONG role_state;
};
constexpr ULONG PAVO_WFD_PORTS = 3;

// Kinds of discovery.
constexpr ULONG PAVO_WFD_DISCOVER_FIND = 0;
constexpr ULONG PAVO_WFD_DISCOVER_COMBO = 1;
constexpr ULONG PAVO_WFD_DISCOVER_SCAN = 2;
constexpr ULONG PAVO_WFD_DISCOVER_SOCIAL = 3;

// Module slot 7: one per adapter, from open to close. The discovery words and the last action frame's token are
// written by OID requests, the main process and the discover timer with no lock in common: each access is whole
// (pavo_wfd_load, pavo_wfd_store).
struct pavo_wfd_context {
    pavo_wfd_device_info device_info;
    pavo_wfd_profile profile;
    pavo_list peer_list;
    pavo_lock peer_lock;
    PVOID saved_beacon;
    ULONG saved_beacon_length;
    pavo_lock port_lock;
    pavo_wfd_port_entry port_table[PAVO_WFD_PORTS];
    volatile ULONG discover_type;
    volatile ULONG discover_timeout_ms;  // 0: no discovery runs
    pavo_timer* discover_timer;
    volatile UCHAR dialog_token;
    UCHAR next_dialog_token;  // the last token the dialog-token query handed out (1 to 255)
    UCHAR invite_device_address[6];
    UCHAR invite_group_bssid[6];
    UCHAR invite_operating_channel;
};

template <typename T>
inline T pavo_wfd_load(const volatile T& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <typename T, typename V>
inline void pavo_wfd_store(volatile T& word, V value) {
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELAXED);
}

// Wi-Fi Direct modes of the firmware.
constexpr USHORT PAVO_WFD_MODE_DEVICE = 1;
constexpr USHORT PAVO_WFD_MODE_GO = 2;
constexpr USHORT PAVO_WFD_MODE_CLIENT = 3;
constexpr USHORT PAVO_WFD_MODE_START_FIND = 4;
constexpr USHORT PAVO_WFD_MODE_STOP_FIND = 5;
constexpr USHORT PAVO_WFD_MODE_GO_PREPARE = 10;
constexpr USHORT PAVO_WFD_MODE_LISTEN_AUTO = 13;
constexpr USHORT PAVO_WFD_MODE_LISTEN_OFF = 14;
constexpr USHORT PAVO_WFD_MODE_LISTEN_HIGH = 29;

// The action-frame record the core sends (the core's own layout).
using pavo_wfd_action_frame = cora_wfd_action_frame;
// The P2P parameter record: its first 300 bytes are the parameter request, the whole is the element request.
using pavo_wfd_params = cora_p2p_ie_params;
constexpr ULONG PAVO_WFD_CONFIG_RECORD_SIZE = CORA_WFD_CONFIG_RECORD_SIZE;
static_assert(sizeof(pavo_wfd_params) == PAVO_P2P_IE_PARAMS_SIZE);

// The find phase's background-scan record.
// The driver's form of one discovery filter.
using pavo_wfd_device_filter = pavo_wfd_core_filter;
#pragma pack(push, 1)
struct pavo_bg_scan_config {
    UCHAR enable;
    UCHAR reserved0[3];
    ULONG ie_length;
    UCHAR ies[256];
    UCHAR filter_value;
    UCHAR filter_present;
    UCHAR reserved1[2];
    pavo_wfd_device_filter filter;
    UCHAR one_shot_filter;
    UCHAR channel;
    UCHAR band;
    UCHAR reserved2;
};
#pragma pack(pop)
static_assert(sizeof(pavo_bg_scan_config) == 316);

cora_status pavo_wfd_open(pavo_adapter* ppavo);
cora_status pavo_wfd_start(pavo_adapter* ppavo);
cora_status pavo_wfd_stop_all_go(pavo_adapter* ppavo);
cora_status pavo_wfd_close(pavo_adapter* ppavo);
// Adapter notifications of types 0, 1 and 2 for Wi-Fi Direct ports.
void pavo_wfd_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// Flush the transmit (receive) queue of every Wi-Fi Direct interface that has a port.
cora_status pavo_wfd_flush_tx_ports(pavo_adapter* ppavo);
cora_status pavo_wfd_flush_rx_ports(pavo_adapter* ppavo);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_wfd_event(pavo_adapter* ppavo, cora_event* pevent);
// Stops the Wi-Fi Direct role of the port; CORA_STATUS_PENDING while its request runs.
cora_status pavo_wfd_stop_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Stops the first running group owner; CORA_STATUS_PENDING while that stop runs (it switches the radio when done),
// success when none runs.
cora_status pavo_wfd_stop_go_ports(pavo_adapter* ppavo);
struct pavo_priv;
// The interface address of a Wi-Fi Direct interface: the current address, locally administered, byte 5 XOR 1,
// byte 4 XOR (BSS index - 2) from index 3; CORA_STATUS_NOSUPPORT for another interface.
cora_status pavo_wfd_get_interface_address(pavo_priv* ppriv, UCHAR* pmac);
// The address of the Wi-Fi Direct device interface (BSS type 2, lowest index); CORA_STATUS_INVAL for nulls.
cora_status pavo_wfd_get_device_address(pavo_adapter* ppavo, UCHAR* pmac);
// The addresses of up to `count` Wi-Fi Direct role interfaces after the device interface, in interface order.
cora_status pavo_wfd_get_interface_address_list(pavo_adapter* ppavo, ULONG count, UCHAR* plist);
// True while a discovery runs (its time-out is set).
BOOLEAN pavo_wfd_is_discover_pending(pavo_adapter* ppavo);
cora_status pavo_wfd_add_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_wfd_remove_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_wfd_get_go_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate);
cora_status pavo_wfd_set_go_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state);
cora_status pavo_wfd_get_client_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate);
cora_status pavo_wfd_set_client_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state);
BOOLEAN pavo_wfd_is_go_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
BOOLEAN pavo_wfd_is_client_connected(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
BOOLEAN pavo_wfd_is_listen_enabled(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Checks a received P2P public action frame (management-frame event body) and points into it; false with a log
// line for a frame that is not one.
BOOLEAN pavo_wfd_validate_action_frame(const cora_event* pevent, UCHAR* ptransmitter, UCHAR* pbssid, UCHAR* psubtype,
                                       UCHAR* pdialog_token, const UCHAR** ppies, ULONG* pies_length);
// The operating class of a channel: band bit 2 (4) for 5 GHz, else 2.4 GHz; 0 when no class holds it.
UCHAR pavo_wfd_get_operating_class(UCHAR band, UCHAR channel);

// --- discovery, elements and action frames --------------------------------------------------------------------------
// Runs at up to DISPATCH: the discovery requests and their completions, the discover time-out (timer callback).
cora_status pavo_wfd_discover(pavo_priv* ppriv, ULONG type, ULONG timeout_ms, ULONG scan_type, UCHAR force_legacy,
                              UCHAR filter_present, const pavo_wfd_device_filter* pfilter, ULONG ie_length,
                              const UCHAR* pies);
cora_status pavo_wfd_cancel_discover(pavo_priv* ppriv);
void pavo_wfd_discover_timeout(PVOID context);
cora_status pavo_wfd_stop_find_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                        ULONG result_len, PVOID context);
cora_status wfd_discover_request_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                  PVOID presult, ULONG result_len, PVOID context);
cora_status wfd_config_bg_scan_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_wfd_init_p2p_interfaces(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_wfd_init_p2p_ie(pavo_priv* ppriv);
// One channel into the channel list of the P2P element under its class (at most 5 classes of 128 channels).
void pavo_wfd_build_channel_list(UCHAR op_class, UCHAR channel, pavo_wfd_params* plist);
cora_status pavo_wfd_restore_device_port(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_wfd_set_mgmt_ie(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback);
cora_status pavo_wfd_set_wps_ie(pavo_priv* ppriv, UCHAR enabled);
cora_status pavo_wfd_config_capabilities(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_wfd_save_invitation_params(pavo_adapter* ppavo, const UCHAR* pies, ULONG ie_length);
cora_status pavo_wfd_get_go_op_channel_for_device(pavo_adapter* ppavo, const UCHAR* pdevice_address, UCHAR* pchannel);

// The seven senders read the NDIS request of their OID; length is the request's buffer length, which bounds its
// element block. Each hands one frame to the core and returns its status.
cora_status pavo_wfd_send_go_neg_request(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                         NDIS_PORT_NUMBER port);
cora_status pavo_wfd_send_go_neg_response(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                          NDIS_PORT_NUMBER port);
cora_status pavo_wfd_send_go_neg_confirmation(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                              NDIS_PORT_NUMBER port);
cora_status pavo_wfd_send_invitation_request(pavo_adapter* ppavo, const void* prequest, ULONG length);
cora_status pavo_wfd_send_invitation_response(pavo_adapter* ppavo, const void* prequest, ULONG length);
cora_status pavo_wfd_send_provision_discovery_request(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                                      NDIS_PORT_NUMBER port);
cora_status pavo_wfd_send_provision_discovery_response(pavo_adapter* ppavo, const void* prequest, ULONG length);
// True while the Wi-Fi Direct port's group owner is active or its listen state is enabled.
BOOLEAN pavo_wfd_is_port_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The six device-capability flags, the five group-capability flags and the group limit of the port's MIB; the
// first failed read ends it with its status.
cora_status pavo_wfd_read_capabilities(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pdevice, UCHAR* pgroup,
                                       ULONG* pmax_group_limit);

// The device-information group of the parameter record from the local device description.
void pavo_wfd_fill_device_info(pavo_wfd_params* pparams, const pavo_wfd_device_info& info);

// --- groups: group owner, client and the group owner's peers (pavo_wfd_group.cpp) ----------------------------------
// The first steps run in the OID context; the later ones in core completions (main process, DISPATCH). Each chain
// completes the pending OID once when it ends.
cora_status pavo_wfd_build_connect_profile(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// OID_DOT11_WFD_START_GO_REQUEST: CORA_STATUS_PENDING while the group-owner start runs.
cora_status pavo_wfd_start_go_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST: CORA_STATUS_PENDING while the join runs.
cora_status pavo_wfd_connect_to_group(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_wfd_start_go(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                              ULONG result_len, PVOID context);
cora_status pavo_wfd_start_client(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                  ULONG result_len, PVOID context);
cora_status pavo_wfd_stop_go(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_wfd_stop_go_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                      ULONG result_len, PVOID context);
// OID_DOT11_INCOMING_ASSOCIATION_DECISION on a group-owner port and the refusal of an undecided request; status code
// 0 accepts.
cora_status pavo_wfd_accept_assoc_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                          USHORT status_code);
// The peers' addresses in list order: *pcount the number of peers; when it is not 0 and paddresses is given, an
// array of count x 6 bytes the caller frees with pavo_free_memory.
cora_status pavo_wfd_enum_peer_macs(pavo_adapter* ppavo, UCHAR** paddresses, ULONG* pcount);
// OID_DOT11_DISASSOCIATE_PEER_REQUEST: the broadcast address removes every peer (and with `send` restarts the BSS,
// CORA_STATUS_PENDING until the restart completes the OID).
cora_status pavo_wfd_disassociate_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, USHORT reason,
                                       UCHAR send);
// Peer records: at up to DISPATCH, each takes peer_lock and never holds it over an indication.
cora_status pavo_wfd_add_peer(pavo_adapter* ppavo, const UCHAR* pmac, const UCHAR* preq, ULONG req_len,
                              const UCHAR* prsp, ULONG rsp_len);
cora_status pavo_wfd_remove_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, USHORT reason,
                                 UCHAR send);
cora_status pavo_wfd_remove_all_peers(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR bss_stop);
// Whether a saved association request (the whole event body) carries an RSN element; always success.
cora_status pavo_wfd_assoc_req_has_rsn_ie(const UCHAR* preq, ULONG req_len, BOOLEAN* phas_rsn);
// The group owner's core events: BSS idle (34), association request (36) and response (37), beacon (38) and
// station disconnect (40).
cora_status pavo_wfd_group_event(pavo_adapter* ppavo, pavo_wfd_context* pcontext, cora_event* pevent);
