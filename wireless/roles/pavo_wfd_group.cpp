// pavo_wfd_group: Wi-Fi Direct groups: the connection profile, the group-owner start and stop chains, the client's
// join, the stop of a port, and the group owner's peers with their events and indications.
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "core/cora_ioctl.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_peer_list.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

namespace {

// Group-owner states.
constexpr ULONG GO_IDLE = 0;
// The start chain walks GO_ROLE_SET through GO_RUNNING in this order. The stop chain uses
// GO_BSS_RESET, GO_DEVICE_MODE and GO_STATION_ROLE. GO_STATION_ROLE also serves as the start
// chain's unwinding step. The numeric order matters: go_start_run treats any state above
// GO_BSS_STARTED, except GO_STATION_ROLE, as "no start under way".
constexpr ULONG GO_ROLE_SET = 1;
constexpr ULONG GO_BSS_CONFIGURED = 2;
constexpr ULONG GO_PARAMS_SET = 3;
constexpr ULONG GO_PREPARED = 4;
constexpr ULONG GO_MODE_SET = 5;
constexpr ULONG GO_BSS_STARTED = 6;
constexpr ULONG GO_RUNNING = 7;
constexpr ULONG GO_BSS_RESET = 8;
constexpr ULONG GO_DEVICE_MODE = 9;
constexpr ULONG GO_STATION_ROLE = 10;
// Client states.
constexpr ULONG CLIENT_IDLE = 0;
// client_run only moves on from states 1 to 3. CLIENT_CONNECTING lies above CLIENT_MODE_SET, so a
// completion that arrives while connecting is ignored, and the connection itself finishes the OID.
constexpr ULONG CLIENT_ROLE_SET = 1;
constexpr ULONG CLIENT_PARAMS_SET = 2;
constexpr ULONG CLIENT_MODE_SET = 3;
constexpr ULONG CLIENT_CONNECTING = 4;

// These are the values passed to pavo_set_bss_role, and the same values are stored in
// ppriv->bss_role, so the two stay in step.
constexpr UCHAR ROLE_STATION = 0;
constexpr UCHAR ROLE_AP = 1;
// pavo_wfd_build_connect_profile uses DEFAULT_CHANNEL in place of a MIB channel that is 0 or at
// least CHANNEL_LIMIT; a channel below the limit, such as 36, stays as read. MAX_SSID caps the
// SSID length taken from the group id.
constexpr ULONG DEFAULT_CHANNEL = 11;
constexpr ULONG CHANNEL_LIMIT = 166;
constexpr ULONG MAX_SSID = 32;
// These are passed to the link-state indication once the group owner's BSS has started, with
// LINK_RATE as both the transmit and the receive rate.
constexpr ULONG LINK_CONNECTED = 3;
constexpr ULONG LINK_RATE = 540;  // 54 Mb/s in 100 kb/s

// The group owner's BSS configuration.
constexpr UCHAR GO_RATES[] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
// config_go_bss copies these values into every group-owner BSS configuration unchanged; the
// profile does not override them.
constexpr UCHAR GO_TX_POWER = 20;
constexpr UCHAR GO_TX_ANTENNA = 1;
constexpr UCHAR GO_RX_ANTENNA = 1;
constexpr USHORT GO_MAX_STATIONS = 4;
constexpr USHORT GO_RTS_THRESHOLD = 2347;
constexpr USHORT GO_RETRY_LIMIT = 14;
constexpr USHORT GO_HT_CAP_INFO = 1;
// These are written only when the profile's algorithm is one of the two MIB PSK values. The MIB
// cipher picks the BSS cipher: MIB_CIPHER_CCMP gives CIPHER_CCMP, MIB_CIPHER_TKIP gives
// CIPHER_TKIP, and any other value gives 0.
constexpr USHORT KEY_MGMT_PSK = 2;
constexpr UCHAR CIPHER_CCMP = 8;
constexpr UCHAR CIPHER_TKIP = 4;
constexpr ULONG GROUP_REKEY_TIME = 86400;
constexpr ULONG MIB_AUTH_WPA_PSK = 3;
constexpr ULONG MIB_AUTH_RSNA_PSK = 6;
constexpr ULONG MIB_CIPHER_TKIP = 4;
constexpr ULONG MIB_CIPHER_CCMP = 5;

// The desired group id as the MIB stores it.
constexpr ULONG GROUP_ID_OFF_SSID_LENGTH = 8;
// pavo_wfd_build_connect_profile reads the SSID length as a little-endian 32-bit value at offset 8
// and copies the SSID bytes from offset 12. The leading bytes are copied as the desired group id.
constexpr ULONG GROUP_ID_OFF_SSID = 12;

// Management-frame event body: a 2-byte field, the four-address header, the frame body from 32.
constexpr ULONG MGMT_OFF_FRAME_CONTROL = 2;
// Each header offset sits two bytes past its place in a plain 802.11 header. ADDR1 is the
// receiver, and ADDR2 is the sender the peer record is keyed by. The sequence-control field's
// upper 12 bits are the sequence number, hence the >> 4 in the duplicate log.
constexpr ULONG MGMT_OFF_ADDR1 = 6;
constexpr ULONG MGMT_OFF_ADDR2 = 12;
constexpr ULONG MGMT_OFF_SEQUENCE = 24;
constexpr ULONG MGMT_OFF_BODY = 32;
// The subtype sits in the upper nibble of the first frame-control byte. A masked value of 0x20
// marks a reassociation request; anything else is handled as a plain association request.
constexpr UCHAR SUBTYPE_MASK = 0xF0;
constexpr UCHAR SUBTYPE_REASSOC_REQUEST = 0x20;
// These are the fixed fields ahead of the elements. An association request has capability and
// listen interval (4 bytes); a reassociation request adds the current AP address (10 bytes).
// pavo_wfd_assoc_req_has_rsn_ie skips them before walking the elements.
constexpr ULONG ASSOC_FIXED = 4;
constexpr ULONG REASSOC_FIXED = 10;
constexpr UCHAR ELEMENT_RSN = 48;
// Association response body: capability, status code, association id.
constexpr ULONG RESPONSE_OFF_STATUS = 2;
// RESPONSE_MIN is capability, status and association id, two bytes each. association_response
// touches the fixed fields only when the body holds all six bytes.
constexpr ULONG RESPONSE_OFF_AID = 4;
constexpr ULONG RESPONSE_MIN = 6;

// STATUS_NO_DECISION answers a request the OS left undecided. STATUS_WPS_REQUIRED is what
// require_wps_or_rsn writes into a refusal.
constexpr USHORT STATUS_NO_DECISION = 1;
constexpr USHORT STATUS_WPS_REQUIRED = 42;
// Core association reasons of the disassociation indication.
constexpr ULONG REASON_BY_OS = 7;
// REASON_PEER_DEAUTHENTICATED goes with every removal done by pavo_wfd_remove_all_peers.
// REASON_PEER_DISASSOCIATED goes with firmware disconnects and with removals that send nothing.
// REASON_BY_OS goes with removals that send a request to the firmware.
constexpr ULONG REASON_PEER_DEAUTHENTICATED = 13;
constexpr ULONG REASON_PEER_DISASSOCIATED = 14;

// Either status means the request was taken. Callers use this only to decide whether to log a
// failure; they still test for PENDING separately to know whether a completion will follow.
bool started(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

// On failure the lookup is logged and null is returned. Callers here turn a null context into
// CORA_STATUS_EMPTY.
pavo_wfd_context* group_context(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get WFD module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return nullptr;
    }
    return static_cast<pavo_wfd_context*>(pcontext);
}

// Core completions carry only a BSS index. A null result makes the completion return
// CORA_STATUS_FAILURE without reading or changing any chain state, so the chain stays at the step
// it was in.
pavo_priv* priv_of_completion(pavo_adapter* ppavo, ULONG bss_index) {
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n", static_cast<unsigned>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
    }
    return ppriv;
}

// Turns the core status into an NDIS status and completes the adapter's pending OID. The chains
// call this exactly when they end, so the OID is completed once.
void complete_oid(pavo_adapter* ppavo, cora_status cstatus) {
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
}

// Peer records are linked through their `links` field; this recovers the record that holds a list
// node.
pavo_ap_peer_sta* peer_of(LIST_ENTRY* pnode) { return CONTAINING_RECORD(pnode, pavo_ap_peer_sta, links); }

// Every caller in this file holds peer_lock around this look-up and around any use of the returned
// record.
cora_status find_peer(pavo_wfd_context* pcontext, const UCHAR* pmac, pavo_ap_peer_sta** ppeer) {
    return pavo_peer_find(&pcontext->peer_list, pmac, ppeer);
}

// Runs with peer_lock held: without WPS, a request that carries no RSN element is refused.
void require_wps_or_rsn(const pavo_ap_peer_sta* ppeer, USHORT* pstatus_code, PVOID context) {
    // Passed to pavo_peer_send_decision together with the module context. It can only turn the
    // status into STATUS_WPS_REQUIRED; when WPS is enabled or an RSN element is present, the
    // status is left as given.
    const auto* pcontext = static_cast<const pavo_wfd_context*>(context);
    BOOLEAN has_rsn = FALSE;
    pavo_wfd_assoc_req_has_rsn_ie(ppeer->assoc_req, ppeer->assoc_req_len, &has_rsn);
    if (pcontext->profile.wps_enabled != 0 || has_rsn) return;
    PAVO_LOG_I("Rejecting assoc request as WPS is not enabled, WPS Session: %s, rsn ie: %s\n", "FALSE", "NOT PRESENT");
    *pstatus_code = STATUS_WPS_REQUIRED;
}

// The association completion of a record: its request's frame body, its response and the saved beacon, each absent
// when not held.
void indicate_completion(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ap_peer_sta* ppeer,
                         const UCHAR* pbeacon, ULONG beacon_len) {
    // The request's frame body is passed only when the stored request is longer than its 32-byte
    // header. For example, a 40-byte request gives 8 bytes from offset 32, and a request of
    // exactly 32 bytes passes no body.
    const UCHAR* preq = nullptr;
    ULONG req_len = 0;
    if (ppeer->assoc_req != nullptr && ppeer->assoc_req_len > MGMT_OFF_BODY) {
        preq = ppeer->assoc_req + MGMT_OFF_BODY;
        req_len = ppeer->assoc_req_len - MGMT_OFF_BODY;
    }
    pavo_ndis_indicate_incoming_assoc_complete(ppavo, port, ppeer->mac, FALSE, preq, req_len, ppeer->assoc_rsp,
                                               ppeer->assoc_rsp != nullptr ? ppeer->assoc_rsp_len : 0,
                                               beacon_len != 0 ? pbeacon : nullptr, beacon_len);
}

// A detached copy of a record and the beacon, so an indication reads nothing a removal can free meanwhile. Runs with
// peer_lock held; false when no memory could be had (the indication then goes without frames).
struct peer_snapshot {
    // The copy holds the address, the state and private copies of both frames. Its destructor
    // releases the copies, so every return path frees them.
    pavo_ap_peer_sta record{};
    UCHAR* pbeacon = nullptr;
    ULONG beacon_len = 0;

    // The three copies run in order, and && stops at the first failure. A failed request copy
    // therefore skips the response and the beacon. Whatever was copied before the failure is still
    // freed by the destructor.
    bool take(const pavo_ap_peer_sta& source, const pavo_wfd_context& context) {
        __builtin_memcpy(record.mac, source.mac, 6);
        record.peer_state = source.peer_state;
        return pavo_peer_keep_copy(&record.assoc_req, &record.assoc_req_len, source.assoc_req,
                             source.assoc_req != nullptr ? source.assoc_req_len : 0) == CORA_STATUS_SUCCESS &&
               pavo_peer_keep_copy(&record.assoc_rsp, &record.assoc_rsp_len, source.assoc_rsp,
                             source.assoc_rsp != nullptr ? source.assoc_rsp_len : 0) == CORA_STATUS_SUCCESS &&
               pavo_peer_keep_copy(&pbeacon, &beacon_len, static_cast<const UCHAR*>(context.saved_beacon),
                             context.saved_beacon != nullptr ? context.saved_beacon_length : 0) == CORA_STATUS_SUCCESS;
    }
    // This runs at the end of the caller's scope, after peer_lock is released and the indication
    // has returned, so the copied frames outlive the indication.
    ~peer_snapshot() {
        if (record.assoc_req != nullptr) pavo_free_memory(record.assoc_req);
        if (record.assoc_rsp != nullptr) pavo_free_memory(record.assoc_rsp);
        if (pbeacon != nullptr) pavo_free_memory(pbeacon);
    }
};

// Indicates the completion of the first record `pick` chooses and marks it completed; false when none is left.
template <class Pick>
bool complete_one(pavo_adapter* ppavo, pavo_wfd_context* pcontext, NDIS_PORT_NUMBER port, Pick pick) {
    // The snapshot is declared before the lock is taken, so its frames stay valid through the
    // indication made after unlocking.
    peer_snapshot snapshot;
    pavo_spin_lock(&pcontext->peer_lock);
    // `pick` runs under peer_lock, so it may walk or search the list freely. It must return a
    // record still linked in the list, or null.
    pavo_ap_peer_sta* ppeer = pick();
    if (ppeer == nullptr) {
        pavo_spin_unlock(&pcontext->peer_lock);
        return false;
    }
    // A failed copy is only logged. The record is still marked and indicated, with whichever
    // frames were copied before the failure.
    if (!snapshot.take(*ppeer, *pcontext)) {
        PAVO_LOG_E("Cannot copy the peer's frames for its association completion\n");
    }
    // The record is marked before the lock is dropped, so no later pick chooses it again. This is
    // what makes bss_idle's loop end after one pass over the records.
    ppeer->peer_state = PAVO_AP_PEER_COMPLETED;
    pavo_spin_unlock(&pcontext->peer_lock);
    // The indication runs without peer_lock, and it reads only the snapshot, never the linked
    // record.
    indicate_completion(ppavo, port, &snapshot.record, snapshot.pbeacon, snapshot.beacon_len);
    return true;
}

// --- connection profile and the role parameters -------------------------------------------------------------------

template <class T>
cora_status read_mib(cora_status (*get)(pavo_adapter*, T*, NDIS_PORT_NUMBER), pavo_adapter* ppavo, T* pvalue,
                     NDIS_PORT_NUMBER port, const char* failure) {
    // The failure text is logged only when the getter fails; the status is returned either way, so
    // callers still decide what happens next.
    const cora_status cstatus = get(ppavo, pvalue, port);
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("%s", failure);
    return cstatus;
}

// The port's interface, or null with CORA_STATUS_FAILURE in *pcstatus.
pavo_priv* port_priv(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, cora_status* pcstatus) {
    // The status is written on both paths, so callers can return it directly when the pointer is
    // null.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    *pcstatus = ppriv != nullptr ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    return ppriv;
}

// The port's interface and the module context a request record is built from; null with the status otherwise.
pavo_priv* request_parts(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_wfd_context** ppcontext,
                         cora_status* pcstatus) {
    // A missing interface gives CORA_STATUS_FAILURE. A missing module context gives
    // CORA_STATUS_EMPTY. In both cases the return is null.
    pavo_priv* ppriv = port_priv(ppavo, port, pcstatus);
    if (ppriv == nullptr) return nullptr;
    *ppcontext = group_context(ppavo);
    if (*ppcontext != nullptr) return ppriv;
    *pcstatus = CORA_STATUS_EMPTY;
    return nullptr;
}

// Runs in the OID context or a core completion.
cora_status config_role_params(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback) {
    // The record is built from pcontext->profile, so pavo_wfd_build_connect_profile must have run
    // first; both the group-owner start and the client join call it before their first step.
    // `callback` is the chain's own completion, which moves it on.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_wfd_context* pcontext = nullptr;
    pavo_priv* ppriv = request_parts(ppavo, port, &pcontext, &cstatus);
    if (ppriv == nullptr) return cstatus;
    const pavo_wfd_profile& profile = pcontext->profile;
    pavo_wfd_params* pparams = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_wfd_params& p = *pparams;
    p.device_cap_present = 1;
    __builtin_memcpy(p.device_cap, profile.device_flags, 6);
    p.group_cap_present = 1;
    // The group-capability bytes are built as follows. Byte 1 takes group_flags[0]. Byte 2 is 1
    // when max_group_limit is 0 and 0 otherwise. Bytes 3 to 6 take group_flags[1] to
    // group_flags[4]. Byte 0 is not written here.
    p.group_cap[1] = profile.group_flags[0];
    p.group_cap[2] = profile.max_group_limit == 0 ? 1 : 0;
    for (ULONG i = 1; i < 5; ++i) p.group_cap[2 + i] = profile.group_flags[i];
    p.group_id_present = 1;
    __builtin_memcpy(p.group_device_address, profile.desired_group_id, 6);
    p.group_ssid_length = profile.ssid_length;
    // ssid_length was capped at MAX_SSID when the profile was built.
    __builtin_memcpy(p.group_ssid, profile.ssid, profile.ssid_length);
    p.intended_address_present = 1;
    pavo_wfd_get_interface_address(ppriv, p.intended_address);
    PAVO_LOG_M("Intended Interface address = %02x:%02x:%02x:%02x:%02x:%02x\n", p.intended_address[0],
               p.intended_address[1], p.intended_address[2], p.intended_address[3], p.intended_address[4],
               p.intended_address[5]);
    pavo_wfd_fill_device_info(pparams, profile.device_info);
    p.device_address_present = 1;
    __builtin_memcpy(p.device_address, profile.device_info.device_address, 6);
    p.beacon_period_present = 1;
    // The beacon period is narrowed to 16 bits for the record.
    p.beacon_period = static_cast<USHORT>(profile.beacon_period);
    const UCHAR channel = static_cast<UCHAR>(profile.operating_channel);
    p.op_channel_present = 1;
    p.op_channel = channel;
    // The class lookup is handed 1 for channels below 15 and 4 otherwise. For example, channel 11
    // gives 1 and channel 36 gives 4.
    p.op_channel_class = pavo_wfd_get_operating_class(channel < 15 ? 1 : 4, channel);
    PAVO_LOG_I("Configure Operating Channel params for GO/Client start: Channel: %d, Class: %d\n", channel,
               p.op_channel_class);
    // The record is freed right after the call, whatever the status; the log fires only for a
    // status that is neither success nor pending.
    cstatus = pavo_set_wfd_config_params(ppriv, pparams, PAVO_WFD_CONFIG_RECORD_SIZE, callback, nullptr);
    if (!started(cstatus)) PAVO_LOG_E("Failed to Configure WFD params for GO: %s\n", pavo_cora_status_name(cstatus));
    pavo_free_memory(pparams);
    return cstatus;
}

// --- group owner ------------------------------------------------------------------------------------------------

cora_status config_go_bss(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback) {
    // The BSS settings are built from the fixed GO_* values plus the profile's channel and
    // security, and the start request is sent with `callback` as its completion.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_wfd_context* pcontext = nullptr;
    pavo_priv* ppriv = request_parts(ppavo, port, &pcontext, &cstatus);
    if (ppriv == nullptr) return cstatus;
    const pavo_wfd_profile& profile = pcontext->profile;
    uap_bss_param* pconfig = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*pconfig), &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    uap_bss_param& c = *pconfig;
    c.bcast_ssid_ctl = 1;
    __builtin_memcpy(c.rates, GO_RATES, sizeof GO_RATES);
    c.tx_power_level = GO_TX_POWER;
    c.tx_antenna = GO_TX_ANTENNA;
    c.rx_antenna = GO_RX_ANTENNA;
    c.max_sta_count = GO_MAX_STATIONS;
    c.rts_threshold = GO_RTS_THRESHOLD;
    c.retry_limit = GO_RETRY_LIMIT;
    c.channel = static_cast<UCHAR>(profile.operating_channel);
    PAVO_LOG_I("Starting GO on channel : %d\n", static_cast<int>(profile.operating_channel));
    c.auth_mode = static_cast<USHORT>(profile.cora_auth_mode);
    c.protocol = static_cast<USHORT>(profile.cora_key_mgmt);
    const ULONG algorithm = profile.auth_algorithm;
    // Cipher, key-management and rekey fields are filled only for the two PSK algorithms. For any
    // other algorithm they keep whatever the allocation left in them.
    if (algorithm == MIB_AUTH_WPA_PSK || algorithm == MIB_AUTH_RSNA_PSK) {
        const UCHAR cipher = profile.unicast_cipher == MIB_CIPHER_CCMP   ? CIPHER_CCMP
                             : profile.unicast_cipher == MIB_CIPHER_TKIP ? CIPHER_TKIP
                                                                          : 0;
        c.key_mgmt = KEY_MGMT_PSK;
        // WPA-PSK fills the WPA pairwise cipher and RSNA-PSK the RSN pairwise cipher. The group
        // cipher always matches the unicast one. tlv_0164_value is 1 only for RSNA-PSK.
        if (algorithm == MIB_AUTH_WPA_PSK) c.wpa_pairwise_cipher = cipher;
        else c.rsn_pairwise_cipher = cipher;
        c.group_cipher = cipher;
        c.tlv_0164_value = algorithm == MIB_AUTH_RSNA_PSK ? 1 : 0;
        c.group_rekey_time = GROUP_REKEY_TIME;
    }
    c.ht_cap_info = GO_HT_CAP_INFO;
    cstatus = pavo_ap_bss_start_request(ppriv, pconfig, sizeof(*pconfig), callback, nullptr);
    pavo_free_memory(pconfig);
    return cstatus;
}

// One step of the start chain from `state` (the step that just completed); the request's status, or success when
// the step issues none.
cora_status go_start_step(pavo_adapter* ppavo, pavo_priv* ppriv, ULONG state, const char** pfailure) {
    // The next state is set before each request, so the completion (pavo_wfd_start_go) finds the
    // state of the step it completes. For example, the state becomes GO_BSS_CONFIGURED before the
    // BSS configuration request goes out.
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    *pfailure = "Failed to start WFD GO operation";
    switch (state) {
        case GO_ROLE_SET:
            pavo_wfd_set_go_state(ppavo, port, GO_BSS_CONFIGURED);
            ppriv->bss_role = ROLE_AP;
            return config_go_bss(ppavo, port, pavo_wfd_start_go);
        case GO_BSS_CONFIGURED:
            pavo_wfd_set_go_state(ppavo, port, GO_PARAMS_SET);
            return config_role_params(ppavo, port, pavo_wfd_start_go);
        case GO_PARAMS_SET:
            *pfailure = "Failed to set WFD Mode to GO";
            pavo_wfd_set_go_state(ppavo, port, GO_PREPARED);
            return pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_GO_PREPARE, pavo_wfd_start_go, nullptr);
        case GO_PREPARED:
            *pfailure = "Failed to set WFD Mode to GO";
            pavo_wfd_set_go_state(ppavo, port, GO_MODE_SET);
            return pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_GO, pavo_wfd_start_go, nullptr);
        case GO_MODE_SET:
            pavo_wfd_set_go_state(ppavo, port, GO_BSS_STARTED);
            return pavo_bss_start(ppriv, nullptr, pavo_wfd_start_go, nullptr);
        case GO_BSS_STARTED:
            // This is the last start step. It issues no request: it marks the group owner running
            // and reports the link up, and go_start_run then completes the OID with success.
            pavo_wfd_set_go_state(ppavo, port, GO_RUNNING);
            pavo_ndis_indicate_link_state(ppavo, port, LINK_CONNECTED, LINK_RATE, LINK_RATE);
            return CORA_STATUS_SUCCESS;
        // This is the unwinding request. The state stays GO_STATION_ROLE, so the request's
        // completion or an at-once answer ends the chain with failure.
        case GO_STATION_ROLE:
            *pfailure = "Failed to set WFD STA role";
            return pavo_set_bss_role(ppriv, ROLE_STATION, pavo_wfd_start_go, nullptr);
        // For any other state nothing is issued and success is returned.
        default: return CORA_STATUS_SUCCESS;
    }
}

// --- client -----------------------------------------------------------------------------------------------------

cora_status client_connect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR channel) {
    // The profile's SSID becomes the only entry of the desired SSID list before connecting. A
    // failure to set it, or a missing interface, ends the join with that status.
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_mib_ssid_list ssids{};
    ssids.count = 1;
    ssids.ssid.length = pcontext->profile.ssid_length;
    __builtin_memcpy(ssids.ssid.ssid, pcontext->profile.ssid, pcontext->profile.ssid_length);
    cora_status cstatus = MIB::set_dot11_desired_ssid_list(ppavo, ssids, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set desired SSID in MIB!: %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // A zero channel is looked up by SSID. The lookup's status is only logged, so the connect may
    // still be given channel 0.
    if (channel == 0) {
        pavo_api_ssid ssid{};
        ssid.length = pcontext->profile.ssid_length;
        __builtin_memcpy(ssid.ssid, pcontext->profile.ssid, ssid.length);
        cstatus = pavo_get_bss_ssid_channel(ppriv, &ssid, &channel);
        PAVO_LOG_I("get network channel status: %d, channel: %d\n", static_cast<int>(cstatus), channel);
    }
    return pavo_connect_connect(ppavo, port, channel);
}

// One step of the join from `state`; the request's status.
cora_status client_step(pavo_adapter* ppavo, pavo_priv* ppriv, ULONG state, const char** pfailure) {
    // Each case sets the next state before its request, so pavo_wfd_start_client finds the state
    // of the step it completes.
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    switch (state) {
        case CLIENT_ROLE_SET:
            *pfailure = "Failed to set config params for WFD Client";
            pavo_wfd_set_client_state(ppavo, port, CLIENT_PARAMS_SET);
            return config_role_params(ppavo, port, pavo_wfd_start_client);
        case CLIENT_PARAMS_SET:
            *pfailure = "Failed to set WFD Mode to Client";
            pavo_wfd_set_client_state(ppavo, port, CLIENT_MODE_SET);
            return pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_CLIENT, pavo_wfd_start_client, nullptr);
        case CLIENT_MODE_SET: {
            *pfailure = "Failed to start WFD Client connection";
            // The current channel is read from the MIB here and passed on as the channel to
            // connect on; a failed read ends the join with that status.
            ULONG channel = 0;
            const cora_status cstatus = MIB::get_dot11_current_channel(ppavo, &channel, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot gset op channel from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
                return cstatus;
            }
            PAVO_LOG_I("GO operating channel: %d\n", static_cast<int>(channel));
            // CONNECTING is set before the connect starts. Any later completion with this state is
            // above CLIENT_MODE_SET, and client_run ignores it.
            pavo_wfd_set_client_state(ppavo, port, CLIENT_CONNECTING);
            return client_connect(ppavo, port, static_cast<UCHAR>(channel));
        }
        // For any other state nothing is issued and success is returned.
        default: return CORA_STATUS_SUCCESS;
    }
}

// --- stop -------------------------------------------------------------------------------------------------------

cora_status stop_port_complete(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG, PVOID) {
    // This is the completion of the device-mode request that pavo_wfd_stop_port issues. When a
    // reset disconnect is pending, it feeds the reset machine an event on the pending OID's port.
    // The core status is returned unchanged.
    if (pavo_reset_pending_disconnect(ppavo)) pavo_dot11_reset_fsm_event(ppavo, 1, pavo_pending_oid_read(ppavo).port);
    return cstatus;
}

// Runs in a core completion (main process, DISPATCH). The end of a group-owner stop that ran on in completions: the
// one party that waits for it hears of it once, with its status (the power module reads it from the event's body).
void go_stopped(pavo_adapter* ppavo, pavo_priv* ppriv, cora_status cstatus) {
    // The party told depends on what is pending. A pending reset disconnect gets a reset-machine
    // event. Any pending OID other than the NIC power-state OID gets the stop-complete event
    // through the power module, with the status as a 4-byte ULONG body. A pending power-state OID
    // toggles the radio state on the pending OID's port.
    if (pavo_reset_pending_disconnect(ppavo)) {
        pavo_dot11_reset_fsm_event(ppavo, 1, pavo_pending_oid_read(ppavo).port);
    } else if (pavo_pending_oid_read(ppavo).oid != OID_DOT11_NIC_POWER_STATE) {
        cora_event event{};
        event.bss_index = ppriv->bss_index;
        event.event_id = CORA_EVENT_ID_DRV_GO_STOP_COMPLETE;
        const ULONG stopped = static_cast<ULONG>(cstatus);
        event.event_len = sizeof(stopped);
        __builtin_memcpy(event.body, &stopped, sizeof(stopped));
        pavo_power::event(ppavo, &event);
    } else {
        pavo_toggle_radio_state(ppavo, pavo_pending_oid_read(ppavo).port);
    }
}

// Runs in its caller's context or a core completion (main process, DISPATCH).
// The stop chain from the step that ended with `cstatus`; a step answered at once is taken as its own completion. In
// its caller (`in_caller`) the chain's end is the caller's answer; once it has pended, its end is told to the party
// that waits for it. A BSS that could not be reset still runs, so the group owner stays running and a later stop
// tries again; any other end leaves the port idle with the station role.
cora_status go_stop_run(pavo_adapter* ppavo, pavo_priv* ppriv, cora_status cstatus, bool in_caller) {
    // The loop runs steps answered at once without waiting. A PENDING answer returns at once, and
    // pavo_wfd_stop_go_complete later re-enters the loop with the real status.
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    for (;;) {
        ULONG state = GO_IDLE;
        if (pavo_wfd_get_go_state(ppavo, port, &state) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
        PAVO_LOG_I("GO state: %d, ndis_port: %d\n", static_cast<int>(state), static_cast<int>(port));
        // Here are some traces. A failed reset in GO_BSS_RESET goes back to GO_RUNNING. A failure
        // in GO_DEVICE_MODE, or success in GO_STATION_ROLE, ends at GO_IDLE with the station role.
        // In every case the waiting party hears of the end only when the chain has pended
        // (`in_caller` false).
        if (cstatus != CORA_STATUS_SUCCESS || state == GO_STATION_ROLE) {
            if (cstatus != CORA_STATUS_SUCCESS && state == GO_BSS_RESET) {
                pavo_wfd_set_go_state(ppavo, port, GO_RUNNING);
            } else {
                pavo_wfd_set_go_state(ppavo, port, GO_IDLE);
                ppriv->bss_role = ROLE_STATION;
            }
            if (!in_caller) go_stopped(ppavo, ppriv, cstatus);
            return cstatus;
        }
        cora_status issued = CORA_STATUS_SUCCESS;
        // As in the start chain, the next state is set before each request, so its completion
        // finds it.
        if (state == GO_BSS_RESET) {
            pavo_wfd_set_go_state(ppavo, port, GO_DEVICE_MODE);
            issued = pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_DEVICE, pavo_wfd_stop_go_complete, nullptr);
            if (!started(issued)) PAVO_LOG_E("Failed to set WFD Mode to stop device: %s\n", pavo_cora_status_name(issued));
        } else if (state == GO_DEVICE_MODE) {
            pavo_wfd_set_go_state(ppavo, port, GO_STATION_ROLE);
            issued = pavo_set_bss_role(ppriv, ROLE_STATION, pavo_wfd_stop_go_complete, nullptr);
            if (!started(issued)) PAVO_LOG_E("Failed to set WFD STA role: %s\n", pavo_cora_status_name(issued));
        } else {
            return CORA_STATUS_SUCCESS;
        }
        if (issued == CORA_STATUS_PENDING) return issued;
        // An at-once answer is treated as the step's completion. The loop reads the state just set
        // and either issues the next step or ends the chain.
        cstatus = issued;
    }
}

// --- peers ------------------------------------------------------------------------------------------------------

cora_status go_restart_complete(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG, PVOID) {
    // This is the completion of the restarted BSS. It ends the OID whose peers were removed with a
    // BSS stop.
    complete_oid(ppavo, cstatus);
    return cstatus;
}

cora_status go_stopped_for_restart(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID, ULONG, PVOID) {
    // This is the completion of the BSS stop that pavo_wfd_remove_all_peers requests. A failed
    // stop ends the OID with that status. A successful one restarts the BSS.
    pavo_priv* ppriv = priv_of_completion(ppavo, bss_index);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    if (cstatus != CORA_STATUS_SUCCESS) {
        complete_oid(ppavo, cstatus);
        return cstatus;
    }
    const cora_status restarted = pavo_bss_start(ppriv, nullptr, go_restart_complete, nullptr);
    // No completion follows an answer at once: the OID ends here.
    if (restarted != CORA_STATUS_PENDING) complete_oid(ppavo, restarted);
    return restarted;
}

void association_request(pavo_adapter* ppavo, pavo_wfd_context* pcontext, const pavo_priv* ppriv,
                         const cora_event* pevent) {
    PAVO_LOG_I("WFD Assoc Request received from fw\n");
    // The caller has checked that event_len is at least the 32-byte header, so the address and
    // sequence reads stay inside the body.
    const UCHAR* pbody = cora_event_body(pevent);
    const ULONG length = pevent->event_len;
    UCHAR mac[6];
    __builtin_memcpy(mac, pbody + MGMT_OFF_ADDR2, 6);
    const USHORT sequence = rd_le16(pbody + MGMT_OFF_SEQUENCE);
    pavo_spin_lock(&pcontext->peer_lock);
    pavo_ap_peer_sta* ppeer = nullptr;
    // A retransmitted request carries the same sequence control as the stored one, and it is
    // dropped before anything is stored or indicated. The lock covers only the comparison.
    const bool duplicate = find_peer(pcontext, mac, &ppeer) == CORA_STATUS_SUCCESS && ppeer->assoc_req != nullptr &&
                           ppeer->assoc_req_len >= MGMT_OFF_SEQUENCE + 2 &&
                           rd_le16(ppeer->assoc_req + MGMT_OFF_SEQUENCE) == sequence;
    pavo_spin_unlock(&pcontext->peer_lock);
    if (duplicate) {
        PAVO_LOG_I("Received duplicate assoc req with seq num %d. Dropping this frame", sequence >> 4);
        return;
    }
    const BOOLEAN reassoc =
        (pbody[MGMT_OFF_FRAME_CONTROL] & SUBTYPE_MASK) == SUBTYPE_REASSOC_REQUEST ? TRUE : FALSE;
    // A failure to store the request is only logged; the OS still gets the started and request
    // indications.
    const cora_status added = pavo_wfd_add_peer(ppavo, mac, pbody, length, nullptr, 0);
    if (added != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to Add Peer Assoc Request Frame. cstatus = %s\n", pavo_cora_status_name(added));
    }
    // The event length is at least 32 here. A body of exactly 32 bytes gives frame_len 0, and the
    // indication then gets a null body.
    const ULONG frame_len = length - MGMT_OFF_BODY;
    pavo_ndis_indicate_incoming_assoc_started(ppavo, pavo_port_of(ppriv), mac);
    pavo_ndis_indicate_incoming_assoc_request(ppavo, pavo_port_of(ppriv), mac, reassoc,
                                              frame_len != 0 ? pbody + MGMT_OFF_BODY : nullptr, frame_len);
    // If the record is still not marked decided after the request indication returns, the station
    // is answered with STATUS_NO_DECISION. A record that was never stored is not found, so nothing
    // is sent for it.
    pavo_spin_lock(&pcontext->peer_lock);
    const bool undecided = find_peer(pcontext, mac, &ppeer) == CORA_STATUS_SUCCESS &&
                           ppeer->peer_state != PAVO_AP_PEER_DECIDED;
    pavo_spin_unlock(&pcontext->peer_lock);
    if (undecided) {
        const cora_status cstatus = pavo_wfd_accept_assoc_request(ppavo, pavo_port_of(ppriv), mac, STATUS_NO_DECISION);
        PAVO_LOG_I("We didn't receive assoc decision from NDIS so sending reject to peer. cstatus: %d\n",
                   static_cast<int>(cstatus));
    }
}

void association_response(pavo_adapter* ppavo, cora_event* pevent) {
    PAVO_LOG_I("WFD Assoc Response received from fw\n");
    // The caller checked event_len is at least 32, so frame_len cannot wrap. An empty body stores
    // nothing.
    UCHAR* pbody = reinterpret_cast<UCHAR*>(pevent) + offsetof(cora_event, body);
    const ULONG frame_len = pevent->event_len - MGMT_OFF_BODY;
    UCHAR* pframe = pbody + MGMT_OFF_BODY;
    if (frame_len == 0) return;
    // The response's fixed fields are read and the association id cleared only when the body holds them.
    if (frame_len >= RESPONSE_MIN) {
        // The association id is cleared in the event buffer itself, so the stored response copy
        // carries a zero id.
        wr_le16(pframe + RESPONSE_OFF_AID, 0);
        PAVO_LOG_I("Assoc response status: 0x%x\n", static_cast<unsigned>(rd_le32(pframe + RESPONSE_OFF_STATUS)));
    }
    // The response is filed under ADDR1, the station it was sent to. CORA_STATUS_EMPTY is not
    // logged, as it only means there is no module context.
    const cora_status cstatus = pavo_wfd_add_peer(ppavo, pbody + MGMT_OFF_ADDR1, nullptr, 0, pframe, frame_len);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_EMPTY) {
        PAVO_LOG_E("Failed to Add Peer Assoc Response Frame. cstatus = %s\n", pavo_cora_status_name(cstatus));
    }
}

void beacon(pavo_adapter* ppavo, pavo_wfd_context* pcontext, const pavo_priv* ppriv, const cora_event* pevent) {
    PAVO_LOG_I("WFD Beacon received from fw\n");
    // The saved beacon is the frame body after the 32-byte header. It is kept under peer_lock
    // because snapshots read it under the same lock.
    const ULONG frame_len = pevent->event_len - MGMT_OFF_BODY;
    pavo_spin_lock(&pcontext->peer_lock);
    // A new buffer is taken when there is none or the length changed. A new beacon of the same
    // length is copied over the old one in place. A copy that fails leaves the saved beacon as it
    // was.
    if (pcontext->saved_beacon == nullptr || pcontext->saved_beacon_length != frame_len) {
        UCHAR* pold = static_cast<UCHAR*>(pcontext->saved_beacon);
        ULONG old_len = pcontext->saved_beacon_length;
        if (pavo_peer_keep_copy(&pold, &old_len, cora_event_body(pevent) + MGMT_OFF_BODY, frame_len) == CORA_STATUS_SUCCESS) {
            pcontext->saved_beacon = pold;
            pcontext->saved_beacon_length = old_len;
        }
    } else if (frame_len != 0) {
        __builtin_memcpy(pcontext->saved_beacon, cora_event_body(pevent) + MGMT_OFF_BODY, frame_len);
    }
    pavo_spin_unlock(&pcontext->peer_lock);
    // Each beacon event completes at most one record: the one find_peer returns for a null
    // address. It goes out with the freshly saved beacon.
    complete_one(ppavo, pcontext, pavo_port_of(ppriv), [pcontext] {
        pavo_ap_peer_sta* ppeer = nullptr;
        return find_peer(pcontext, nullptr, &ppeer) == CORA_STATUS_SUCCESS ? ppeer : nullptr;
    });
}

void bss_idle(pavo_adapter* ppavo, pavo_wfd_context* pcontext, const pavo_priv* ppriv) {
    // Each call walks the list from its head and returns the first record not yet completed. Since
    // complete_one marks each pick completed, the loop completes every remaining record exactly
    // once.
    const auto untold = [pcontext]() -> pavo_ap_peer_sta* {
        LIST_ENTRY* pnode = nullptr;
        cora_status walk = pavo_list_peek_head(&pcontext->peer_list, &pnode);
        while (walk == CORA_STATUS_SUCCESS && pnode != nullptr) {
            if (peer_of(pnode)->peer_state != PAVO_AP_PEER_COMPLETED) return peer_of(pnode);
            walk = pavo_list_peek_next(&pcontext->peer_list, pnode, &pnode);
        }
        return nullptr;
    };
    while (complete_one(ppavo, pcontext, pavo_port_of(ppriv), untold)) {
    }
    // After all completions are indicated, every record is removed and a deauthentication
    // indication is sent for each. No BSS stop is requested here, because bss_stop is 0.
    pavo_wfd_remove_all_peers(ppavo, pavo_port_of(ppriv), 0);
}

// The record is unlinked before anything is indicated from it, so a disassociate request running meanwhile cannot
// free it under the indication.
void station_disconnect(pavo_adapter* ppavo, pavo_wfd_context* pcontext, const pavo_priv* ppriv,
                        const cora_event* pevent) {
    // The caller checked event_len is at least PAVO_PEER_DISCONNECT_SIZE. The 16-bit little-endian
    // reason is at offset 0, and the station address is at PAVO_PEER_DISCONNECT_OFF_PEER.
    const UCHAR* pbody = cora_event_body(pevent);
    const USHORT reason = rd_le16(pbody);
    PAVO_LOG_I("Disconnect Reason Code: %x \n", reason);
    pavo_ap_peer_sta* ppeer =
        pavo_peer_unlink(&pcontext->peer_list, &pcontext->peer_lock, pbody + PAVO_PEER_DISCONNECT_OFF_PEER);
    if (ppeer == nullptr) return;
    // An association the OS never saw completed is completed first, so its disassociation never
    // arrives without its completion. Only the beacon needs copying under the lock, because the
    // unlinked record is no longer reachable from the list.
    if (ppeer->peer_state != PAVO_AP_PEER_COMPLETED) {
        peer_snapshot beacon_copy;
        pavo_spin_lock(&pcontext->peer_lock);
        const bool copied = pavo_peer_keep_copy(&beacon_copy.pbeacon, &beacon_copy.beacon_len,
                                          static_cast<const UCHAR*>(pcontext->saved_beacon),
                                          pcontext->saved_beacon != nullptr ? pcontext->saved_beacon_length : 0) ==
                            CORA_STATUS_SUCCESS;
        pavo_spin_unlock(&pcontext->peer_lock);
        indicate_completion(ppavo, pavo_port_of(ppriv), ppeer, copied ? beacon_copy.pbeacon : nullptr,
                            copied ? beacon_copy.beacon_len : 0);
    }
    pavo_ndis_indicate_disassociation(ppavo, pavo_port_of(ppriv), ppeer->mac, REASON_PEER_DISASSOCIATED, reason);
    // The record was unlinked above and is owned here alone, so it is freed after its last
    // indication.
    pavo_peer_free(ppeer);
}

}  // namespace

// --- connection profile -------------------------------------------------------------------------------------------

// Runs in the OID context.
cora_status pavo_wfd_build_connect_profile(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The profile is built in place in the module context. Any failure returns at once and leaves
    // the fields read so far updated and the rest as they were, so callers must not use the
    // profile after a failure.
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_wfd_profile& profile = pcontext->profile;
    cora_status cstatus = read_mib(MIB::get_dot11_current_channel, ppavo, &profile.operating_channel, port,
                                   "Failed to retrieve current channel from mib\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // For example, channel 0 or 170 becomes 11, while channel 36 stays 36.
    if (profile.operating_channel == 0 || profile.operating_channel >= CHANNEL_LIMIT) {
        profile.operating_channel = DEFAULT_CHANNEL;
    }
    cstatus = pavo_wfd_read_capabilities(ppavo, port, profile.device_flags, profile.group_flags,
                                         &profile.max_group_limit);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_mib_group_id group{};
    cstatus = read_mib(MIB::get_dot11_wfd_desired_group_id, ppavo, &group, port,
                       "Failed to retrieve WFD desired group id from MIB\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    __builtin_memcpy(profile.desired_group_id, group.bytes, sizeof profile.desired_group_id);
    __builtin_memset(profile.ssid, 0, sizeof profile.ssid);
    // For example, a stored length of 40 copies 32 bytes; the SSID buffer is cleared first, so
    // bytes past the copied length read as zero.
    const ULONG ssid_length = rd_le32(group.bytes + GROUP_ID_OFF_SSID_LENGTH);
    profile.ssid_length = ssid_length < MAX_SSID ? ssid_length : MAX_SSID;
    __builtin_memcpy(profile.ssid, group.bytes + GROUP_ID_OFF_SSID, profile.ssid_length);
    // The device info is taken from the module context's current copy at build time.
    profile.device_info = pcontext->device_info;
    cstatus = read_mib(MIB::get_dot11_beacon_period, ppavo, &profile.beacon_period, port,
                       "Failed to retrieve beacon period from mib\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    cstatus = MIB::get_dot11_wps_enabled(ppavo, &profile.wps_enabled, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get wps status from MIB! cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_mib_auth_algo_list auths{};
    cstatus = read_mib(MIB::get_dot11_auth_algo_list, ppavo, &auths, port, "Failed to retrieve Auth algo from mib\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (auths.count == 0) {
        PAVO_LOG_E("No auth algoriths set when attempting to build connection profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // Only the first entry of each algorithm list is used. An empty list fails the build with
    // CORA_STATUS_INVAL.
    profile.auth_algorithm = auths.algorithms[0];
    cstatus = pavo_mib_auth_to_cora(profile.auth_algorithm, &profile.cora_auth_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB auth mode to CORA auth mode!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_mib_cipher_algo_list ciphers{};
    cstatus = read_mib(MIB::get_dot11_unicast_cipher_algo_list, ppavo, &ciphers, port,
                       "Failed to retrieve Unicast cipher from mib\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (ciphers.count == 0) {
        PAVO_LOG_E("No ciphers algorithms set  when attempting to build connect profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    profile.unicast_cipher = ciphers.algorithms[0];
    cstatus = pavo_mib_cipher_to_cora(profile.unicast_cipher, &profile.cora_encryption_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB cipher algorithm to CORA encrypt_mode!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The key management depends on both the auth algorithm and the unicast cipher, so it is
    // derived only after both have been read.
    cstatus = pavo_mib_auth_to_cora_key_mgmt(profile.auth_algorithm, profile.unicast_cipher, &profile.cora_key_mgmt);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB auth and cipher to CORA sect_mode!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_mib_cipher_algo_list multicast{};
    cstatus = read_mib(MIB::get_dot11_multicast_cipher_algo_list, ppavo, &multicast, port,
                       "Failed to retrieve Multicast cipher algo from MIB\n");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // An empty multicast list is not an error, but it leaves multicast_cipher at whatever value it
    // had before.
    if (multicast.count != 0) profile.multicast_cipher = multicast.algorithms[0];
    return CORA_STATUS_SUCCESS;
}

// --- group owner ------------------------------------------------------------------------------------------------

namespace {

// Runs in the OID context or a core completion (main process, DISPATCH).
// The start chain from the step that ended with `cstatus`; a step answered at once is taken as its own completion, so
// a step refused at once takes the same way back as one refused later. *powned tells the caller whether the chain
// has the pending OID: a step runs that will move it on, or the chain ended and completed the OID.
cora_status go_start_run(pavo_adapter* ppavo, pavo_priv* ppriv, cora_status cstatus, bool* powned) {
    *powned = false;
    // Here is a failing trace. Say the configuration completes with an error in GO_BSS_CONFIGURED.
    // The state moves to GO_STATION_ROLE and the station-role request is issued. Its completion
    // then finds GO_STATION_ROLE, sets idle, and completes the OID with CORA_STATUS_FAILURE. A
    // failure in GO_ROLE_SET goes straight to idle, because no role was taken yet.
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    cora_status result = cstatus;
    for (;;) {
        ULONG state = GO_IDLE;
        if (pavo_wfd_get_go_state(ppavo, port, &state) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
        // A completion that finds no start under way (running, stopping or idle) has nothing to move on.
        if (state == GO_IDLE || (state > GO_BSS_STARTED && state != GO_STATION_ROLE)) return cstatus;
        bool finish = false;
        if (state == GO_STATION_ROLE) {
            result = CORA_STATUS_FAILURE;
            ppriv->bss_role = ROLE_STATION;
            pavo_wfd_set_go_state(ppavo, port, GO_IDLE);
            finish = true;
        } else if (cstatus != CORA_STATUS_SUCCESS) {
            if (state == GO_ROLE_SET) {
                pavo_wfd_set_go_state(ppavo, port, GO_IDLE);
                finish = true;
            } else {
                // The unwinding request is issued in this same pass: state is forced to
                // GO_STATION_ROLE, so the step below sends the station-role request.
                const cora_status set = pavo_wfd_set_go_state(ppavo, port, GO_STATION_ROLE);
                if (set != CORA_STATUS_SUCCESS) {
                    PAVO_LOG_E("Failed to set WFD GO state to %d : %s\n", static_cast<int>(GO_STATION_ROLE),
                               pavo_cora_status_name(set));
                    finish = true;
                }
                state = GO_STATION_ROLE;
            }
        }
        if (!finish) {
            PAVO_LOG_I("GO state: %d, ndis_port: %d\n", static_cast<int>(state), static_cast<int>(port));
            const char* failure = "";
            const cora_status issued = go_start_step(ppavo, ppriv, state, &failure);
            // A pending step owns the OID: its completion re-enters through pavo_wfd_start_go.
            if (issued == CORA_STATUS_PENDING) {
                *powned = true;
                return issued;
            }
            // A step refused at once outside unwinding loops back with its status. The state it
            // already set then starts the unwinding, exactly as a later completion would.
            if (issued != CORA_STATUS_SUCCESS && state != GO_STATION_ROLE) {
                PAVO_LOG_E("%s: %s\n", failure, pavo_cora_status_name(issued));
                cstatus = issued;
                result = issued;
                continue;
            }
            // If the station-role request itself fails at once, the chain gives up: it goes idle
            // with the station role and the OID is completed with that failure.
            if (issued != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("%s: %s\n", failure, pavo_cora_status_name(issued));
                pavo_wfd_set_go_state(ppavo, port, GO_IDLE);
                ppriv->bss_role = ROLE_STATION;
                result = issued;
            } else if (state != GO_BSS_STARTED) {
                cstatus = CORA_STATUS_SUCCESS;
                result = CORA_STATUS_SUCCESS;
                continue;
            }
        }
        // The OID is completed only when the chain has really ended, in GO_RUNNING or GO_IDLE. If
        // the unwinding state could not be set, the state is neither, and the OID is left alone.
        if (pavo_wfd_get_go_state(ppavo, port, &state) == CORA_STATUS_SUCCESS &&
            (state == GO_RUNNING || state == GO_IDLE)) {
            PAVO_LOG_I("WFD start GO operation: %s\n", pavo_cora_status_name(result));
            complete_oid(ppavo, result);
            *powned = true;
        }
        return result;
    }
}

}  // namespace

// Runs in the OID context. A profile that cannot be built fails the start: a group owner never starts with stale or
// missing security.
cora_status pavo_wfd_start_go_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // A start is refused unless the group owner is idle, so two starts cannot share the state.
    ULONG state = GO_IDLE;
    cora_status cstatus = pavo_wfd_get_go_state(ppavo, port, &state);
    if (cstatus != CORA_STATUS_SUCCESS || state != GO_IDLE) return CORA_STATUS_INVALID_STATE;
    cstatus = pavo_wfd_build_connect_profile(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
    if (ppriv == nullptr) return cstatus;
    // These counters are reset for each start, before the first request goes out.
    ppriv->eapol_tx_frames_from_ndis = 0;
    ppriv->dhcp_tx_frames = 0;
    // GO_ROLE_SET is set before the role request so its completion, pavo_wfd_start_go, finds the
    // first step.
    pavo_wfd_set_go_state(ppavo, port, GO_ROLE_SET);
    cstatus = pavo_set_bss_role(ppriv, ROLE_AP, pavo_wfd_start_go, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) {
        // The interface had the access-point role already: the chain goes on as if the role request had completed,
        // so the group owner is reported running only once its BSS is configured and started. Once the chain has
        // the OID it alone completes it, even when its next step fails at once: the handler pends.
        bool owned = false;
        const cora_status result = go_start_run(ppavo, ppriv, CORA_STATUS_SUCCESS, &owned);
        return owned ? CORA_STATUS_PENDING : result;
    }
    // A role request refused at once returns the state to idle and hands the failure to the OID
    // handler, because no chain owns the OID yet.
    if (cstatus != CORA_STATUS_PENDING) {
        pavo_wfd_set_go_state(ppavo, port, GO_IDLE);
        PAVO_LOG_E("Failed to set WFD BSS role to AP: %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Runs in a core completion (main process, DISPATCH).
cora_status pavo_wfd_start_go(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID, ULONG, PVOID) {
    // This completion serves every step of the start chain. `owned` is not used here: a completion
    // has no caller that could complete the OID.
    pavo_priv* ppriv = priv_of_completion(ppavo, bss_index);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    bool owned = false;
    return go_start_run(ppavo, ppriv, cstatus, &owned);
}

// Runs in the OID context, the reset machine or the sleeping machine. CORA_STATUS_PENDING while the stop runs (its end
// is then told to the party that waits for it); otherwise the stop's own end, told to nobody else.
cora_status pavo_wfd_stop_go(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The result is CORA_STATUS_PENDING while the stop runs, in which case go_stopped tells the
    // waiting party. Otherwise it is the stop's own end, returned to the caller only.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
    if (ppriv == nullptr) return cstatus;
    // Peers are removed before the BSS is reset, each with a deauthentication indication. bss_stop
    // is 0, so no separate BSS stop is requested.
    pavo_wfd_remove_all_peers(ppavo, port, 0);
    // GO_BSS_RESET is set before the request so its completion starts the stop chain from the
    // right step.
    pavo_wfd_set_go_state(ppavo, port, GO_BSS_RESET);
    cstatus = pavo_ap_bss_stop_request(ppriv, pavo_wfd_stop_go_complete, nullptr);
    if (!started(cstatus)) PAVO_LOG_E("Failed to reset BSS: %s\n", pavo_cora_status_name(cstatus));
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    // No completion follows an answer at once: the chain goes on, or ends, from here.
    return go_stop_run(ppavo, ppriv, cstatus, true);
}

// Runs in a core completion (main process, DISPATCH).
cora_status pavo_wfd_stop_go_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID, ULONG,
                                      PVOID) {
    // This completion serves every step of the stop chain. Because `in_caller` is false, the
    // chain's end is reported through go_stopped.
    pavo_priv* ppriv = priv_of_completion(ppavo, bss_index);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    return go_stop_run(ppavo, ppriv, cstatus, false);
}

cora_status pavo_wfd_stop_go_ports(pavo_adapter* ppavo) {
    // BSS indexes 0 to num_interfaces - 1 are checked, skipping interfaces that are not WFD, that
    // are on port 0, or whose group owner is not active. Only the first active group owner found
    // is stopped, and its status is returned. The result is success when none is active.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    const ULONG count = ppavo->drv_mode_row != nullptr ? ppavo->drv_mode_row->num_interfaces : 0;
    for (ULONG i = 0; i < count; ++i) {
        const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_WFD || pavo_port_of(ppriv) == 0) continue;
        if (!pavo_wfd_is_go_active(ppavo, pavo_port_of(ppriv))) continue;
        const cora_status cstatus = pavo_wfd_stop_go(ppavo, pavo_port_of(ppriv));
        PAVO_LOG_I("WFD stop GO called for port: %d.  Returning cstatus= %s\n", static_cast<int>(pavo_port_of(ppriv)),
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process (the reset chain) or the adapter's module stop at PASSIVE.
cora_status pavo_wfd_stop_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Any WFD mode first clears the beacon, probe-request and probe-response IEs in the MIB and in
    // the firmware, with a pending answer counted as success. At most one stop follows, in
    // priority order: the group owner, then a connected client, then device mode. The stop's
    // status replaces the IE step's.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
    if (ppriv == nullptr) return cstatus;
    const ULONG mode = ppriv->operation_mode;
    if (mode == OPERATION_MODE_WFD_DEVICE || mode == OPERATION_MODE_WFD_GROUP_OWNER ||
        mode == OPERATION_MODE_WFD_CLIENT) {
        pavo_mib_ies none{nullptr, 0};
        MIB::set_dot11_wfd_beacon_ies(ppavo, &none, port);
        MIB::set_dot11_wfd_probe_request_ies(ppavo, &none, port);
        MIB::set_dot11_wfd_probe_response_ies(ppavo, &none, port);
        cstatus = pavo_wfd_set_mgmt_ie(ppavo, port, nullptr);
        if (cstatus == CORA_STATUS_PENDING) cstatus = CORA_STATUS_SUCCESS;
    }
    if (pavo_wfd_is_go_active(ppavo, port)) {
        cstatus = pavo_wfd_stop_go(ppavo, port);
        PAVO_LOG_I("WFD stop GO called.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else if (pavo_wfd_is_client_connected(ppavo, port)) {
        cstatus = pavo_connect_disconnect_by_main_process(ppavo, port, nullptr, nullptr);
        PAVO_LOG_I("WFD client disconnect called.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else if (mode == OPERATION_MODE_WFD_DEVICE) {
        pavo_wfd_context* pcontext = group_context(ppavo);
        // The discovery timer is stopped before device mode is set, if the module context exists;
        // stop_port_complete then handles the reset machine.
        if (pcontext != nullptr) pavo_timer_stop(pcontext->discover_timer);
        cstatus = pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_DEVICE, stop_port_complete, nullptr);
        PAVO_LOG_I("WFD device stop device called.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// --- client -----------------------------------------------------------------------------------------------------

namespace {

// Runs in the OID context or a core completion (main process, DISPATCH).
// After a connection step answered at once: a connection still under way completes the OID itself; one that ended at
// once (refused, or failed before anything was sent) leaves the join to end here, unless its own end completed the
// OID already.
cora_status client_connect_answered(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, cora_status answered) {
    // When the connection is still under way, its own end completes the OID. This path returns
    // without touching the join state.
    ULONG connection = PAVO_CONNECT_STATE_DISCONNECTED;
    if (pavo_connect_get_state(ppavo, port, &connection) == CORA_STATUS_SUCCESS &&
        connection != PAVO_CONNECT_STATE_DISCONNECTED) {
        return answered;
    }
    pavo_wfd_set_client_state(ppavo, port, CLIENT_IDLE);
    // The OID is completed only when it is still the connect request. If the connection's own end
    // completed it already, a second completion is avoided.
    if (pavo_pending_oid_read(ppavo).oid == OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST) {
        PAVO_LOG_I("WFD Start Client operation: %s\n", pavo_cora_status_name(answered));
        complete_oid(ppavo, answered);
    }
    return answered;
}

// Runs in the OID context or a core completion (main process, DISPATCH).
// The join from the step that ended with `cstatus`. *powned tells the caller whether the join has the pending OID: a
// step runs that will move it on, the connection that completes it is under way, or the join ended and completed it.
cora_status client_run(pavo_adapter* ppavo, pavo_priv* ppriv, cora_status cstatus, bool* powned) {
    *powned = false;
    // Any failure, whether from a completion or a step refused at once, sets the join idle and
    // completes the OID with that status. The client has no unwinding step like the group owner's.
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    cora_status result = cstatus;
    for (;;) {
        ULONG state = CLIENT_IDLE;
        if (pavo_wfd_get_client_state(ppavo, port, &state) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
        // A completion that finds no join under way has nothing to move on.
        if (state == CLIENT_IDLE || state > CLIENT_MODE_SET) return cstatus;
        if (cstatus != CORA_STATUS_SUCCESS) {
            pavo_wfd_set_client_state(ppavo, port, CLIENT_IDLE);
        } else {
            PAVO_LOG_I("Client state: %d, ndis_port: %d\n", static_cast<int>(state), static_cast<int>(port));
            const char* failure = "";
            const cora_status issued = client_step(ppavo, ppriv, state, &failure);
            if (issued == CORA_STATUS_PENDING) {
                *powned = true;
                return issued;
            }
            // The failed step has already advanced the state, so it is reset to idle here; the
            // completion check below then finds idle and ends the OID.
            if (issued != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("%s: %s\n", failure, pavo_cora_status_name(issued));
                pavo_wfd_set_client_state(ppavo, port, CLIENT_IDLE);
                result = issued;
            } else if (state != CLIENT_MODE_SET) {
                cstatus = CORA_STATUS_SUCCESS;
                result = CORA_STATUS_SUCCESS;
                continue;
            } else {
                *powned = true;
                return client_connect_answered(ppavo, port, issued);
            }
        }
        if (pavo_wfd_get_client_state(ppavo, port, &state) == CORA_STATUS_SUCCESS && state == CLIENT_IDLE) {
            PAVO_LOG_I("WFD Start Client operation: %s\n", pavo_cora_status_name(result));
            complete_oid(ppavo, result);
            *powned = true;
        }
        return result;
    }
}

}  // namespace

// Runs in the OID context. A profile that cannot be built fails the join: a client never joins with stale security.
cora_status pavo_wfd_connect_to_group(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Unlike the group-owner start, no idle check is made. Every join rebuilds the profile and
    // restarts from CLIENT_ROLE_SET.
    cora_status cstatus = pavo_wfd_build_connect_profile(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
    if (ppriv == nullptr) return cstatus;
    pavo_wfd_set_client_state(ppavo, port, CLIENT_ROLE_SET);
    // The station-role request has pavo_wfd_start_client as its completion, which continues the
    // join from CLIENT_ROLE_SET.
    cstatus = pavo_set_bss_role(ppriv, ROLE_STATION, pavo_wfd_start_client, nullptr);
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    if (cstatus == CORA_STATUS_SUCCESS) {
        // Already a station: the chain goes on from the role step. Once the chain has the OID it alone completes it,
        // even when its next step fails at once: the handler pends.
        bool owned = false;
        const cora_status result = client_run(ppavo, ppriv, CORA_STATUS_SUCCESS, &owned);
        return owned ? CORA_STATUS_PENDING : result;
    }
    // A role request refused at once returns the state to idle and hands the failure to the OID
    // handler.
    pavo_wfd_set_client_state(ppavo, port, CLIENT_IDLE);
    PAVO_LOG_E("Failed to set WFD STA role: %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

// Runs in a core completion (main process, DISPATCH).
cora_status pavo_wfd_start_client(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID, ULONG, PVOID) {
    // This completion serves each join step. `owned` is not used because a completion has no
    // caller to complete the OID.
    pavo_priv* ppriv = priv_of_completion(ppavo, bss_index);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    bool owned = false;
    return client_run(ppavo, ppriv, cstatus, &owned);
}

// --- peers ------------------------------------------------------------------------------------------------------

cora_status pavo_wfd_add_peer(pavo_adapter* ppavo, const UCHAR* pmac, const UCHAR* preq, ULONG req_len,
                              const UCHAR* prsp, ULONG rsp_len) {
    // A null address gives CORA_STATUS_INVAL, and a missing module context gives
    // CORA_STATUS_EMPTY. A null frame with length 0 stands for the frame not carried: events pass
    // the request alone or the response alone.
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    return pavo_peer_save_frames(&pcontext->peer_list, &pcontext->peer_lock, pmac, preq, req_len, prsp, rsp_len);
}

// The record is freed on every path once it is unlinked.
cora_status pavo_wfd_remove_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, USHORT reason,
                                 UCHAR send) {
    // A nonzero `send` asks the firmware to drop the station, with no completion, and reports the
    // removal as OS-initiated with reason 0. A zero `send` only reports it with the given reason.
    // Without an interface the indication is skipped, but the record is still freed and failure is
    // returned.
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_ap_peer_sta* ppeer = pavo_peer_unlink(&pcontext->peer_list, &pcontext->peer_lock, pmac);
    if (ppeer == nullptr) return CORA_STATUS_EMPTY;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (send != 0) {
        pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
        if (ppriv != nullptr) {
            pavo_ap_remove_peer_request(ppriv, ppeer->mac, 0, nullptr, nullptr);
            pavo_ndis_indicate_disassociation(ppavo, port, ppeer->mac, REASON_BY_OS, 0);
        }
    } else {
        pavo_ndis_indicate_disassociation(ppavo, port, ppeer->mac, REASON_PEER_DISASSOCIATED, reason);
    }
    pavo_peer_free(ppeer);
    return cstatus;
}

cora_status pavo_wfd_remove_all_peers(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR bss_stop) {
    // Records are popped one at a time under peer_lock, and each is indicated and freed outside
    // the lock. For example, three peers give three deauthentication indications.
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    ULONG removed = 0;
    for (;;) {
        LIST_ENTRY* pnode = nullptr;
        pavo_spin_lock(&pcontext->peer_lock);
        const cora_status taken = pavo_list_remove_head(&pcontext->peer_list, &pnode);
        pavo_spin_unlock(&pcontext->peer_lock);
        if (taken != CORA_STATUS_SUCCESS || pnode == nullptr) break;
        pavo_ap_peer_sta* ppeer = peer_of(pnode);
        pavo_ndis_indicate_disassociation(ppavo, port, ppeer->mac, REASON_PEER_DEAUTHENTICATED, 0);
        pavo_peer_free(ppeer);
        ++removed;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // The BSS is stopped and then restarted only when a peer was removed and `bss_stop` is
    // nonzero. That completion chain, not this call, completes the pending OID.
    if (removed != 0 && bss_stop != 0) {
        pavo_priv* ppriv = port_priv(ppavo, port, &cstatus);
        if (ppriv == nullptr) return cstatus;
        cstatus = pavo_request_bss_stop(ppriv, nullptr, go_stopped_for_restart, nullptr);
    }
    // The adapter is told to clear its peer addresses even when the list was already empty. It is
    // skipped only on the early return for a missing interface.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
    event.ndis_port = port;
    event.value.peer.clear = 1;
    pavo_adapter_notify(ppavo, &event);
    return cstatus;
}

// Runs in the OID context.
cora_status pavo_wfd_disassociate_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, USHORT reason,
                                       UCHAR send) {
    // Only a group owner that is not idle can disassociate. Otherwise CORA_STATUS_INVALID_STATE is
    // returned.
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    ULONG state = GO_IDLE;
    cora_status cstatus = CORA_STATUS_INVALID_STATE;
    if (pavo_wfd_get_go_state(ppavo, port, &state) == CORA_STATUS_SUCCESS && state != GO_IDLE) {
        // The broadcast address removes every peer, and `send` then acts as the BSS-stop flag. Any
        // other address removes one peer.
        cstatus = pavo_is_broadcast_mac(pmac) ? pavo_wfd_remove_all_peers(ppavo, port, send)
                                              : pavo_wfd_remove_peer(ppavo, port, pmac, reason, send);
        // An unknown address or a missing context gives EMPTY, which is reported as success.
        if (cstatus == CORA_STATUS_EMPTY) cstatus = CORA_STATUS_SUCCESS;
    }
    PAVO_LOG_I("disassoc_peer: go_state: %d, cstatus: %d\n", static_cast<int>(state), static_cast<int>(cstatus));
    return cstatus;
}

cora_status pavo_wfd_enum_peer_macs(pavo_adapter* ppavo, UCHAR** paddresses, ULONG* pcount) {
    // Only pcount is checked here. The addresses and count come from pavo_peer_enum_macs under
    // peer_lock.
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    return pavo_peer_enum_macs(&pcontext->peer_list, &pcontext->peer_lock, paddresses, pcount);
}

cora_status pavo_wfd_assoc_req_has_rsn_ie(const UCHAR* preq, ULONG req_len, BOOLEAN* phas_rsn) {
    *phas_rsn = FALSE;
    ULONG at = MGMT_OFF_BODY;
    if (preq != nullptr && req_len > MGMT_OFF_FRAME_CONTROL) {
        at += (preq[MGMT_OFF_FRAME_CONTROL] & SUBTYPE_MASK) == SUBTYPE_REASSOC_REQUEST ? REASSOC_FIXED : ASSOC_FIXED;
    }
    // With fewer than two bytes after the fixed fields there is no element to read. The result
    // stays FALSE with success.
    if (preq == nullptr || req_len < at || req_len - at < 2) {
        PAVO_LOG_E("None of the IE are present.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_SUCCESS));
        return CORA_STATUS_SUCCESS;
    }
    // Here is a trace for a 50-byte reassociation request. The walk starts at 42, leaving 8 bytes.
    // An element with id 48 and length 6 fits exactly, so has_rsn becomes TRUE and the walk ends
    // at 50.
    while (req_len - at >= 2) {
        const ULONG element_len = preq[at + 1];
        // An element that runs past the end stops the walk. Elements found before it still count,
        // and success is still returned.
        if (element_len > req_len - at - 2) {
            PAVO_LOG_E("Error in IE size.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_SUCCESS));
            return CORA_STATUS_SUCCESS;
        }
        if (preq[at] == ELEMENT_RSN) *phas_rsn = TRUE;
        at += 2 + element_len;
    }
    PAVO_LOG_I("No more IE present.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_SUCCESS));
    return CORA_STATUS_SUCCESS;
}

// Runs in the OID context or the main process; takes peer_lock over the look-up, not over the request.
cora_status pavo_wfd_accept_assoc_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                          USHORT status_code) {
    // The group owner must not be idle, and the address must be given. The look-up is done under
    // peer_lock, but the decision request is sent without it.
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    ULONG state = GO_IDLE;
    if (pavo_wfd_get_go_state(ppavo, port, &state) != CORA_STATUS_SUCCESS || state == GO_IDLE) {
        return CORA_STATUS_INVALID_STATE;
    }
    pavo_wfd_context* pcontext = group_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    // require_wps_or_rsn runs under peer_lock with the stored request, so a request with neither
    // WPS nor RSN is refused.
    return pavo_peer_send_decision(ppriv, &pcontext->peer_list, &pcontext->peer_lock, pmac, status_code,
                                   require_wps_or_rsn, pcontext);
}

// --- events -------------------------------------------------------------------------------------------------------

// Runs in the main process (DISPATCH). Frame events shorter than their header and disconnects shorter than their
// reason and address are refused before anything is read.
cora_status pavo_wfd_group_event(pavo_adapter* ppavo, pavo_wfd_context* pcontext, cora_event* pevent) {
    // Association responses are handled before the interface look-up, so they work without a valid
    // BSS index. Other event ids need the interface.
    const ULONG id = pevent->event_id;
    if (id == CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP) {
        if (pevent->event_len < MGMT_OFF_BODY) return CORA_STATUS_INVAL;
        association_response(ppavo, pevent);
        return CORA_STATUS_SUCCESS;
    }
    const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pevent->bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n", static_cast<int>(pevent->bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    switch (id) {
        case CORA_EVENT_ID_UAP_FW_BSS_IDLE: bss_idle(ppavo, pcontext, ppriv); return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ:
            if (pevent->event_len < MGMT_OFF_BODY) return CORA_STATUS_INVAL;
            association_request(ppavo, pcontext, ppriv, pevent);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_BEACON:
            if (pevent->event_len < MGMT_OFF_BODY) return CORA_STATUS_INVAL;
            beacon(ppavo, pcontext, ppriv, pevent);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_STA_DISCONNECT:
            if (pevent->event_len < PAVO_PEER_DISCONNECT_SIZE) return CORA_STATUS_INVAL;
            station_disconnect(ppavo, pcontext, ppriv, pevent);
            return CORA_STATUS_SUCCESS;
        // Ids not handled here are accepted and ignored.
        default: return CORA_STATUS_SUCCESS;
    }
}
