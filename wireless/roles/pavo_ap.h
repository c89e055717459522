// The soft access point (slot 6): its BSS, peer list and events.
#pragma once

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/types.h"

struct pavo_adapter;

// ap_state values.
constexpr ULONG PAVO_AP_STATE_STOPPED = 0;
constexpr ULONG PAVO_AP_STATE_START_PENDING = 1;
constexpr ULONG PAVO_AP_STATE_STARTED = 2;
constexpr ULONG PAVO_AP_STATE_BSS_ACTIVE = 3;

// peer_state values.
constexpr ULONG PAVO_AP_PEER_REQUEST_SEEN = 0;
constexpr ULONG PAVO_AP_PEER_DECIDED = 1;
constexpr ULONG PAVO_AP_PEER_COMPLETED = 2;

// The configuration snapshot taken when the access point starts.
struct pavo_ap_profile {
    UCHAR bssid[6];
    ULONG ssid_length;
    UCHAR ssid[32];
    ULONG beacon_period;
    ULONG dtim_period;
    pavo_mib_rate_set rates;
    UCHAR hidden_network;
    ULONG frag_threshold;
    ULONG channel;
    pavo_mib_auth_algo_list auth_algos;
    pavo_mib_cipher_algo_list unicast_ciphers;
    USHORT max_stations;
    ULONG protocol;
    UCHAR wps_enabled;
    USHORT sw_phy_state;
};

// One associating or associated station.
struct pavo_ap_peer_sta {
    LIST_ENTRY links;
    UCHAR mac[6];
    UCHAR* assoc_req;  // the whole event body of its last association request
    ULONG assoc_req_len;
    UCHAR* assoc_rsp;  // the response from its capability field on
    ULONG assoc_rsp_len;
    ULONG peer_state;
};

struct pavo_ap_context {
    pavo_ap_profile profile;
    pavo_list peers;
    // Held over each look-up and the change that follows it, never over an indication.
    pavo_lock peer_lock;
    UCHAR* beacon;
    ULONG beacon_len;
    volatile ULONG ap_state;
};

cora_status pavo_ap_open(pavo_adapter* ppavo);
cora_status pavo_ap_stop(pavo_adapter* ppavo);
cora_status pavo_ap_close(pavo_adapter* ppavo);
cora_status pavo_ap_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate);
// OID_DOT11_START_AP_REQUEST: CORA_STATUS_PENDING while the BSS configuration and start run.
cora_status pavo_ap_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Stops the BSS; the completion (if both it and a context are given) runs once the stop has finished.
cora_status pavo_ap_stop_bss(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_ap_event(pavo_adapter* ppavo, cora_event* pevent);
cora_status pavo_ap_set_wps_ies(pavo_adapter* ppavo, UCHAR enable);
cora_status pavo_ap_set_beacon_additional_ie(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The broadcast address removes every peer.
cora_status pavo_ap_disassociate_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, USHORT reason,
                                      UCHAR deauthenticate);
cora_status pavo_ap_remove_peer(pavo_adapter* ppavo, const UCHAR* pmac, USHORT reason, UCHAR deauthenticate);
cora_status pavo_ap_remove_all_peers(pavo_adapter* ppavo, UCHAR deauthenticate);
// Status code 0 accepts the peer; any other value rejects it with that code.
cora_status pavo_ap_incoming_decision(pavo_adapter* ppavo, const UCHAR* pmac, USHORT status_code);
// The peers' addresses in list order: *pcount the number of peers; when it is not 0 and paddresses is given, an
// array of count x 6 bytes the caller frees with pavo_free_memory.
cora_status pavo_ap_enum_peer_macs(pavo_adapter* ppavo, UCHAR** paddresses, ULONG* pcount);
