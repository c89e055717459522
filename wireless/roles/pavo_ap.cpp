// pavo_ap: the soft access point on the micro-AP interface: BSS start and stop, peer records, the core's micro-AP
// events turned into the access point's indications, the host's decisions, and its WPS and additional elements.
#include "roles/pavo_ap.h"

#include <cstddef>

#include "control/pavo_miniport.h"
#include "control/pavo_oid_complete.h"
#include "core/cora_ioctl.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "roles/pavo_custom_ie.h"
#include "roles/pavo_peer_list.h"

namespace {

// Slot index handed to pavo_get_priv; pavo_ap_priv accepts the priv found there only when its
// bss_type is PAVO_BSS_TYPE_UAP, and returns null otherwise.
constexpr ULONG UAP_SLOT = 1;
// Written into the profile by pavo_ap_build_profile and then copied into the configuration
// record's max_sta_count.
constexpr USHORT PROFILE_MAX_STATIONS = 10;
// pavo_ap_fill_config uses this when the profile's channel is 0 or above MAX_BG_CHANNEL; for
// example, a profile channel of 36 is replaced by 11, both in the record and in the profile
// itself.
constexpr ULONG DEFAULT_CHANNEL = 11;
constexpr ULONG MAX_BG_CHANNEL = 14;
// These radio values go into every configuration record unchanged, whatever the profile holds.
constexpr UCHAR TX_POWER = 20;
constexpr UCHAR TX_ANTENNA = 1;
constexpr UCHAR RX_ANTENNA = 1;
constexpr USHORT RTS_THRESHOLD = 2347;
constexpr USHORT RETRY_LIMIT = 14;
// Written as group_rekey_time only when the first authentication algorithm is WPA-PSK or RSNA-PSK.
constexpr ULONG GROUP_REKEY_TIME = 86400;
constexpr USHORT HT_CAP_INFO = 1;
// Key-management value set for both PSK algorithms; other algorithms leave key_mgmt as the
// allocation left it.
constexpr USHORT KEY_MGMT_PSK = 2;
// Core cipher codes returned by pavo_ap_core_cipher; the same code fills the pairwise field and
// the group cipher.
constexpr UCHAR CIPHER_CCMP = 8;
constexpr UCHAR CIPHER_TKIP = 4;
// MIB algorithm and cipher values.
constexpr ULONG MIB_AUTH_WPA_PSK = 3;
// RSNA-PSK selects rsn_pairwise_cipher and sets tlv_0164_value to 1; WPA-PSK selects
// wpa_pairwise_cipher and sets it to 0.
constexpr ULONG MIB_AUTH_RSNA_PSK = 6;
// The only two MIB cipher values pavo_ap_core_cipher maps; any other value becomes core cipher 0.
constexpr ULONG MIB_CIPHER_TKIP = 4;
constexpr ULONG MIB_CIPHER_CCMP = 5;
// The link the started access point reports, in 100 kb/s.
constexpr ULONG LINK_CONNECTED = 3;
// 540 in units of 100 kb/s is 54 Mb/s; it is reported as both the transmit and the receive rate
// once a start succeeds.
constexpr ULONG LINK_RATE = 540;
// Core association reasons of the disassociation indication.
constexpr ULONG REASON_BY_OS = 7;
// Reported for every peer dropped by pavo_ap_remove_all_peers. A single removal reports
// REASON_BY_OS when it also deauthenticates, and REASON_PEER_DISASSOCIATED otherwise.
constexpr ULONG REASON_PEER_DEAUTHENTICATED = 13;
constexpr ULONG REASON_PEER_DISASSOCIATED = 14;
// Returned by pavo_ap_indicate_completion when there is no peer or no usable response, and sent as
// the refusal when the host made no decision during the request indication.
constexpr USHORT STATUS_NO_DECISION = 1;

// The access point's state is written by OID requests and the core's completions and events, and read by other
// ports' OID handlers, with no lock in common: each access is whole and publishes nothing behind it.
ULONG ap_state_of(const pavo_ap_context* pcontext) { return __atomic_load_n(&pcontext->ap_state, __ATOMIC_RELAXED); }
// Relaxed store: the state word is written whole, but no other field written before it is
// guaranteed to be visible to a reader that sees the new value.
void ap_set_state(pavo_ap_context* pcontext, ULONG state) {
    __atomic_store_n(&pcontext->ap_state, state, __ATOMIC_RELAXED);
}

// A management-frame event as the core raises it: the station's address, the frame control, then the frame body
// (capability field on). The frame carries no sequence control.
constexpr ULONG FRAME_OFF_PEER = 0;
// The event body starts with a 6-byte station address, so the frame control byte sits at offset 6
// and the frame body at offset 8. For example, a 40-byte event yields a 32-byte body.
constexpr ULONG FRAME_OFF_CONTROL = 6;
constexpr ULONG FRAME_OFF_BODY = 8;
// Only the high nibble of the frame control byte is compared; a value of 0x20 there marks a
// reassociation request rather than an association request.
constexpr UCHAR SUBTYPE_MASK = 0xF0;
constexpr UCHAR SUBTYPE_REASSOC_REQUEST = 0x20;
// Association response body: capability, status code, association id.
constexpr ULONG RESPONSE_OFF_STATUS = 2;
constexpr ULONG RESPONSE_OFF_AID = 4;
constexpr ULONG RESPONSE_MIN = 6;

// A view into the event's own buffer with nothing copied, so its pointers are valid only while the
// event is.
struct pavo_ap_frame {
    // Points at the 6 address bytes at the very start of the event body.
    const UCHAR* ppeer;
    UCHAR frame_control;
    const UCHAR* pbody;  // the frame body, or null when empty
    ULONG body_len;
};

// The frame of a management-frame event, bounded by the event's own length.
bool pavo_ap_frame_of(const cora_event* pevent, pavo_ap_frame* pframe) {
    // An event shorter than the address plus frame control is rejected. An event of exactly 8
    // bytes passes, with body_len 0 and a null pbody.
    if (pevent->event_len < FRAME_OFF_BODY) return false;
    const UCHAR* pbody = cora_event_body(pevent);
    pframe->ppeer = pbody + FRAME_OFF_PEER;
    pframe->frame_control = pbody[FRAME_OFF_CONTROL];
    pframe->body_len = pevent->event_len - FRAME_OFF_BODY;
    pframe->pbody = pframe->body_len != 0 ? pbody + FRAME_OFF_BODY : nullptr;
    return true;
}

// The module context, or null with the failed look-up's status in *pcstatus.
pavo_ap_context* pavo_ap_context_of(pavo_adapter* ppavo, cora_status* pcstatus = nullptr) {
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_AP, &pcontext);
    if (pcstatus != nullptr) *pcstatus = cstatus;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get AP module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return nullptr;
    }
    return static_cast<pavo_ap_context*>(pcontext);
}

pavo_priv* pavo_ap_priv(pavo_adapter* ppavo) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, UAP_SLOT);
    return ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_UAP ? ppriv : nullptr;
}

// When no port carries the UAP bss type, the lookup's result is not checked and port 0 is
// returned.
NDIS_PORT_NUMBER pavo_ap_port(pavo_adapter* ppavo) {
    NDIS_PORT_NUMBER port = 0;
    pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &port);
    return port;
}

// Maps a peer-list node back to the peer record that embeds it through its links field.
pavo_ap_peer_sta* pavo_ap_peer_of(LIST_ENTRY* pnode) { return CONTAINING_RECORD(pnode, pavo_ap_peer_sta, links); }

// Runs with peer_lock held. With a MAC the peer with that address; without, the first peer with both frames saved
// and its decision sent. CORA_STATUS_EMPTY when none matches (the output untouched).
cora_status pavo_ap_find_peer(pavo_ap_context* pcontext, const UCHAR* pmac, pavo_ap_peer_sta** ppeer) {
    return pavo_peer_find(&pcontext->peers, pmac, ppeer);
}

void pavo_ap_free_peer(pavo_ap_peer_sta* ppeer) { pavo_peer_free(ppeer); }

// Runs at up to DISPATCH; takes peer_lock. A request or response given replaces the saved one; a new record is made
// only for a request. A response for an unknown MAC is not kept.
cora_status pavo_ap_save_peer_frames(pavo_ap_context* pcontext, const UCHAR* pmac, const UCHAR* preq, ULONG req_len,
                                     const UCHAR* prsp, ULONG rsp_len) {
    // The request saved here is the whole event body, including the 8-byte address and
    // frame-control header; pavo_ap_indicate_completion strips that header before indicating.
    return pavo_peer_save_frames(&pcontext->peers, &pcontext->peer_lock, pmac, preq, req_len, prsp, rsp_len);
}

// Runs at up to DISPATCH; takes peer_lock only to copy the peer's frames, never over the indication.
// The result is the saved response's status code (1 without a response).
USHORT pavo_ap_indicate_completion(pavo_adapter* ppavo, pavo_ap_context* pcontext, const UCHAR* pmac,
                                   bool mark_completed) {
    // The whole lookup and copy happen under peer_lock, so the peer cannot be unlinked and freed
    // while its frames are read.
    pavo_spin_lock(&pcontext->peer_lock);
    pavo_ap_peer_sta* ppeer = nullptr;
    if (pavo_ap_find_peer(pcontext, pmac, &ppeer) != CORA_STATUS_SUCCESS) {
        pavo_spin_unlock(&pcontext->peer_lock);
        return STATUS_NO_DECISION;
    }
    // Reads the little-endian status code at offset 2 of the saved response body. For example,
    // bytes 0x11 0x00 there give 17, and any nonzero result counts as a refusal for
    // pavo_ap_beacon.
    const USHORT status = ppeer->assoc_rsp != nullptr && ppeer->assoc_rsp_len >= RESPONSE_MIN
                              ? rd_le16(ppeer->assoc_rsp + RESPONSE_OFF_STATUS)
                              : STATUS_NO_DECISION;
    // The frames are copied so a removal from the OID context cannot free them under the indication.
    const ULONG req_len = ppeer->assoc_req_len > FRAME_OFF_BODY ? ppeer->assoc_req_len - FRAME_OFF_BODY : 0;
    // The request, response and beacon are packed back to back in a single allocation, in that
    // order, with each piece's offset equal to the sum of the lengths before it.
    ULONG lengths[3] = {req_len, ppeer->assoc_rsp_len, pcontext->beacon_len};
    ULONG total = 0;
    UCHAR* pcopy = nullptr;
    // A failed sum, a zero total or a failed allocation zeroes all three lengths. The indication
    // then still goes out, but with no frames.
    if (pavo_ulong_sum_list(&total, 3, lengths) == CORA_STATUS_SUCCESS && total != 0 &&
        pavo_alloc_memory(total, &pcopy, FALSE, PAVO_MEM_DEFAULT_ALIGNMENT) == CORA_STATUS_SUCCESS) {
        if (req_len != 0) __builtin_memcpy(pcopy, ppeer->assoc_req + FRAME_OFF_BODY, req_len);
        if (lengths[1] != 0) __builtin_memcpy(pcopy + req_len, ppeer->assoc_rsp, lengths[1]);
        if (lengths[2] != 0) __builtin_memcpy(pcopy + req_len + lengths[1], pcontext->beacon, lengths[2]);
    } else {
        lengths[0] = lengths[1] = lengths[2] = 0;
    }
    // The address is copied while the lock is held, because the record may be freed by another
    // path as soon as the lock is dropped.
    UCHAR mac[6];
    __builtin_memcpy(mac, ppeer->mac, 6);
    // Marking under the lock keeps pavo_ap_complete_untold and the disconnect path from indicating
    // the same peer a second time.
    if (mark_completed) ppeer->peer_state = PAVO_AP_PEER_COMPLETED;
    pavo_spin_unlock(&pcontext->peer_lock);
    // A zero length yields a null pointer, so every piece that is absent or failed reaches the
    // indication as null with length 0.
    const UCHAR* preq = lengths[0] != 0 ? pcopy : nullptr;
    const UCHAR* prsp = lengths[1] != 0 ? pcopy + lengths[0] : nullptr;
    const UCHAR* pbeacon = lengths[2] != 0 ? pcopy + lengths[0] + lengths[1] : nullptr;
    // The indication is made without peer_lock held, from the private copy, and the copy is freed
    // only after it returns.
    pavo_ndis_indicate_incoming_assoc_complete(ppavo, pavo_ap_port(ppavo), mac, FALSE, preq, lengths[0], prsp,
                                               lengths[1], pbeacon, lengths[2]);
    if (pcopy != nullptr) pavo_free_memory(pcopy);
    return status;
}

// Unlinks the peer with that MAC under peer_lock; null when there is none.
pavo_ap_peer_sta* pavo_ap_unlink_peer(pavo_ap_context* pcontext, const UCHAR* pmac) {
    return pavo_peer_unlink(&pcontext->peers, &pcontext->peer_lock, pmac);
}

// Does nothing when no peer with that MAC is listed.
void pavo_ap_free_peer_if_present(pavo_ap_context* pcontext, const UCHAR* pmac) {
    pavo_ap_peer_sta* ppeer = pavo_ap_unlink_peer(pcontext, pmac);
    if (ppeer != nullptr) pavo_ap_free_peer(ppeer);
}

// Sends a removal request for the MAC with reason 0 and no completion. It fails without sending
// anything when the UAP slot holds no UAP priv.
cora_status pavo_ap_deauth_sta_request(pavo_adapter* ppavo, const UCHAR* pmac) {
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    return pavo_ap_remove_peer_request(ppriv, pmac, 0, nullptr, nullptr);
}

// --- start --------------------------------------------------------------------------------------------------------

cora_status pavo_ap_build_profile(pavo_adapter* ppavo, pavo_ap_context* pcontext, NDIS_PORT_NUMBER port) {
    // wps_enabled survives the reset because pavo_ap_stop_bss reads it later to decide which
    // element slots to release.
    pavo_ap_profile& profile = pcontext->profile;
    const UCHAR wps_enabled = profile.wps_enabled;
    __builtin_memset(&profile, 0, sizeof profile);
    profile.wps_enabled = wps_enabled;
    // The state is set to STOPPED before any MIB read, so a profile that fails here leaves the
    // access point startable.
    ap_set_state(pcontext, PAVO_AP_STATE_STOPPED);
    __builtin_memcpy(profile.bssid, ppavo->current_mac, 6);
    pavo_mib_ssid_list ssids{};
    cora_status cstatus = MIB::get_dot11_desired_ssid_list(ppavo, &ssids, port);
    // Only the first desired SSID is used. An empty list or a failed read fails the start.
    if (cstatus != CORA_STATUS_SUCCESS || ssids.count == 0) return CORA_STATUS_FAILURE;
    // An SSID longer than the profile's buffer is cut to the buffer's size rather than rejected.
    profile.ssid_length = ssids.ssid.length <= sizeof profile.ssid ? ssids.ssid.length : sizeof profile.ssid;
    __builtin_memcpy(profile.ssid, ssids.ssid.ssid, profile.ssid_length);
    // The results of these getters are ignored: a failed read leaves the field at the zero written
    // by the memset.
    MIB::get_dot11_beacon_period(ppavo, &profile.beacon_period, port);
    MIB::get_dot11_dtim_period(ppavo, &profile.dtim_period, port);
    MIB::get_dot11_operational_rate_set(ppavo, &profile.rates, port);
    MIB::get_dot11_hidden_network_enabled(ppavo, &profile.hidden_network, port);
    MIB::get_dot11_frag_threshold(ppavo, &profile.frag_threshold, port);
    MIB::get_dot11_current_channel(ppavo, &profile.channel, port);
    MIB::get_dot11_auth_algo_list(ppavo, &profile.auth_algos, port);
    MIB::get_dot11_unicast_cipher_algo_list(ppavo, &profile.unicast_ciphers, port);
    profile.max_stations = PROFILE_MAX_STATIONS;
    // The profile's status is the status of this last read alone.
    return MIB::get_dot11_sw_phy_state(ppavo, &profile.sw_phy_state, port);
}

UCHAR pavo_ap_core_cipher(ULONG mib_cipher) {
    if (mib_cipher == MIB_CIPHER_CCMP) return CIPHER_CCMP;
    if (mib_cipher == MIB_CIPHER_TKIP) return CIPHER_TKIP;
    return 0;
}

// The configuration record from the profile; the channel falls back to 11 when the profile's is not 1..14.
void pavo_ap_fill_config(pavo_ap_context* pcontext, uap_bss_param* pconfig) {
    pavo_ap_profile& profile = pcontext->profile;
    if (profile.channel == 0 || profile.channel > MAX_BG_CHANNEL) {
        profile.channel = DEFAULT_CHANNEL;
        PAVO_LOG_I("Channel set in AP profile is invalid, using channel : %d\n", static_cast<int>(profile.channel));
    } else {
        PAVO_LOG_I("Starting AP on channel set in Profile : %d\n", static_cast<int>(profile.channel));
    }
    __builtin_memcpy(pconfig->mac_addr, profile.bssid, 6);
    pconfig->ssid_len = profile.ssid_length;
    __builtin_memcpy(pconfig->ssid, profile.ssid, profile.ssid_length);
    // A network that is not hidden broadcasts its SSID (1); a hidden one gets 0.
    pconfig->bcast_ssid_ctl = profile.hidden_network == 0 ? 1 : 0;
    pconfig->radio_ctl = static_cast<UCHAR>(profile.sw_phy_state);
    pconfig->dtim_period = static_cast<UCHAR>(profile.dtim_period);
    pconfig->beacon_period = static_cast<USHORT>(profile.beacon_period);
    pconfig->tx_power_level = TX_POWER;
    pconfig->tx_antenna = TX_ANTENNA;
    pconfig->rx_antenna = RX_ANTENNA;
    pconfig->pkt_forward_ctl = 0;
    pconfig->max_sta_count = profile.max_stations;
    pconfig->rts_threshold = RTS_THRESHOLD;
    pconfig->frag_threshold = static_cast<USHORT>(profile.frag_threshold);
    pconfig->retry_limit = RETRY_LIMIT;
    pconfig->channel = static_cast<UCHAR>(profile.channel);
    pconfig->ht_cap_info = HT_CAP_INFO;
    const ULONG auth_count = profile.auth_algos.count;
    // Only the first authentication algorithm and the first unicast cipher are used. Each early
    // return leaves the later fields as the caller's allocation left them.
    if (auth_count == 0) return;
    const ULONG algorithm = profile.auth_algos.algorithms[0];
    ULONG mode = 0;
    pavo_mib_auth_to_cora(algorithm, &mode);
    pconfig->auth_mode = static_cast<USHORT>(mode);
    if (profile.unicast_ciphers.count == 0) return;
    const ULONG cipher = profile.unicast_ciphers.algorithms[0];
    ULONG protocol = 0;
    // The protocol depends on both the algorithm and the cipher, and is written both to the record
    // and to profile.protocol.
    pavo_mib_auth_to_cora_key_mgmt(algorithm, cipher, &protocol);
    pconfig->protocol = static_cast<USHORT>(protocol);
    profile.protocol = protocol;
    // Open and non-PSK algorithms stop here, so key_mgmt, the ciphers and the rekey time are set
    // only for WPA-PSK and RSNA-PSK.
    if (algorithm != MIB_AUTH_WPA_PSK && algorithm != MIB_AUTH_RSNA_PSK) return;
    const UCHAR core_cipher = pavo_ap_core_cipher(cipher);
    pconfig->key_mgmt = KEY_MGMT_PSK;
    if (algorithm == MIB_AUTH_WPA_PSK) pconfig->wpa_pairwise_cipher = core_cipher;
    else pconfig->rsn_pairwise_cipher = core_cipher;
    pconfig->group_cipher = core_cipher;
    pconfig->tlv_0164_value = algorithm == MIB_AUTH_RSNA_PSK ? 1 : 0;
    pconfig->group_rekey_time = GROUP_REKEY_TIME;
}

// The MIB's beacon and probe-response elements of 1 to 256 bytes into the record.
void pavo_ap_fill_config_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, uap_bss_param* pconfig) {
    // Each getter writes into the record's own element buffer, whose capacity is UAP_IE_MAX. The
    // length field is set only when the read succeeds, and otherwise stays as the allocation left
    // it.
    pavo_mib_ies beacon{pconfig->beacon_ie, UAP_IE_MAX};
    if (MIB::get_dot11_beacon_ies(ppavo, &beacon, port) == CORA_STATUS_SUCCESS)
        pconfig->beacon_ie_len = static_cast<USHORT>(beacon.length);
    pavo_mib_ies response{pconfig->probe_resp_ie, UAP_IE_MAX};
    if (MIB::get_dot11_probe_response_ies(ppavo, &response, port) == CORA_STATUS_SUCCESS)
        pconfig->probe_resp_ie_len = static_cast<USHORT>(response.length);
}

// Runs in the main process when the BSS start finished. Success: the access point is up and its link connected.
cora_status pavo_ap_bss_start_complete(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG, PVOID) {
    // The pending OID is completed in both outcomes, with the core status mapped to an NDIS
    // status; only a success reports a connected link.
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo);
    if (pcontext != nullptr) {
        // A failed start leaves the access point startable again.
        ap_set_state(pcontext, cstatus == CORA_STATUS_SUCCESS ? PAVO_AP_STATE_STARTED : PAVO_AP_STATE_STOPPED);
    }
    if (cstatus == CORA_STATUS_SUCCESS)
        pavo_ndis_indicate_link_state(ppavo, pavo_ap_port(ppavo), LINK_CONNECTED, LINK_RATE, LINK_RATE);
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    return cstatus;
}

cora_status pavo_ap_start_configured_bss(pavo_priv* ppriv) {
    // Takes no configuration, so it starts whatever configuration the core already holds from
    // pavo_ap_bss_start_request.
    return pavo_bss_start(ppriv, nullptr, pavo_ap_bss_start_complete, nullptr);
}

// Runs in the main process when the configuration finished: starts the BSS, or fails the pending start.
cora_status pavo_ap_bss_config_complete(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG, PVOID) {
    // When the UAP priv has gone, a successful configuration is treated as a failure in the code
    // below.
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (cstatus == CORA_STATUS_SUCCESS && ppriv != nullptr) {
        cstatus = pavo_ap_start_configured_bss(ppriv);
        // A pending start finishes later in pavo_ap_bss_start_complete, which completes the OID
        // then.
        if (cstatus == CORA_STATUS_PENDING) return cstatus;
        // An answer at once is the start's completion.
        return pavo_ap_bss_start_complete(ppavo, ppriv->bss_index, cstatus, nullptr, 0, nullptr);
    }
    // Any failed configuration, or a missing priv, fails the pending OID and returns the state to
    // STOPPED.
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = CORA_STATUS_FAILURE;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo);
    if (pcontext != nullptr) ap_set_state(pcontext, PAVO_AP_STATE_STOPPED);
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    return cstatus;
}

cora_status pavo_ap_start_bss(pavo_adapter* ppavo, pavo_ap_context* pcontext, NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    uap_bss_param* pconfig = nullptr;
    // The configuration record exists only for the duration of this call and is freed right after
    // the request returns, whatever the request's result.
    cora_status cstatus = pavo_alloc_memory(sizeof(*pconfig), &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_ap_fill_config(pcontext, pconfig);
    pavo_ap_fill_config_ies(ppavo, port, pconfig);
    // The two frame counters on the priv restart from zero for each BSS start.
    ppriv->eapol_tx_frames_from_ndis = 0;
    ppriv->dhcp_tx_frames = 0;
    cstatus = pavo_ap_bss_start_request(ppriv, pconfig, sizeof(*pconfig), pavo_ap_bss_config_complete, nullptr);
    pavo_free_memory(pconfig);
    // When the configuration request answered with success at once, no config completion runs, so
    // the BSS start is issued here. A pending answer leaves the start to
    // pavo_ap_bss_config_complete.
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_ap_start_configured_bss(ppriv);
    return cstatus;
}

// --- stop -----------------------------------------------------------------------------------------------------------

struct pavo_ap_stop_record {
    // Holds the caller's completion and its context across an asynchronous stop;
    // pavo_ap_stop_complete calls it and then frees the record.
    pavo_ioctl_completion callback;
    PVOID context;
};

// Runs in the main process when the BSS stop finished (or at once when it answered without pending).
cora_status pavo_ap_stop_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                  ULONG result_len, PVOID context) {
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo);
    if (pcontext != nullptr) ap_set_state(pcontext, PAVO_AP_STATE_STOPPED);
    // Reports that the access point can be sustained again, and replays a reset FSM event when a
    // disconnect was waiting on this stop.
    pavo_ndis_indicate_can_sustain_ap(ppavo);
    if (pavo_reset_pending_disconnect(ppavo)) pavo_dot11_reset_fsm_event(ppavo, 1, pavo_ap_port(ppavo));
    auto* precord = static_cast<pavo_ap_stop_record*>(context);
    // A null record means the caller passed no completion, or passed one without a context.
    if (precord != nullptr) {
        precord->callback(ppavo, bss_index, cstatus, presult, result_len, precord->context);
        pavo_free_memory(precord);
    }
    return cstatus;
}

// Frees the beacon slot index, then the probe-response slot index, for the BSS. The index each
// call writes back is discarded.
void pavo_ap_release_ie_slots(pavo_adapter* ppavo, ULONG bss_index) {
    const USHORT masks[] = {PAVO_IE_MASK_BEACON, PAVO_IE_MASK_PROBE_RESPONSE};
    for (USHORT mask : masks) {
        ULONG index = 0;
        free_custom_ie_index(ppavo, bss_index, mask, &index);
    }
}

// --- custom elements --------------------------------------------------------------------------------------------

cora_status pavo_ap_send_custom_ies(pavo_priv* ppriv, UCHAR* pbuffer, pavo_custom_ie_list& list) {
    // finish must run before the send, since the send uses list.used as the byte count. It
    // completes through the generic OID handler.
    list.finish();
    return pavo_set_custom_ie_ioctl(ppriv, pbuffer, list.used, oid_generic_complete_handler, nullptr);
}

}  // namespace

// --- life cycle -------------------------------------------------------------------------------------------------------

cora_status pavo_ap_open(pavo_adapter* ppavo) {
    // The steps run in a fixed order: allocate, initialize the lock, register the module handle,
    // open the peer list. Each failure undoes only the steps taken before it.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_ap_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the AP context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    KeInitializeSpinLock(&pcontext->peer_lock.lock);
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_AP, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the AP context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pcontext);
        return cstatus;
    }
    cstatus = pavo_list_open(&pcontext->peers);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open the peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        pavo_set_module_handle(ppavo, PAVO_MODULE_ID_AP, PAVO_MODULE_HANDLE_EMPTY);
        pavo_free_memory(pcontext);
    }
    return cstatus;
}

// Stops with no completion record, so pavo_ap_stop_complete calls nothing back.
cora_status pavo_ap_stop(pavo_adapter* ppavo) { return pavo_ap_stop_bss(ppavo, nullptr, nullptr); }

cora_status pavo_ap_close(pavo_adapter* ppavo) {
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // Peers still held (a stop that never completed) are freed here, not left behind.
    LIST_ENTRY* pnode = nullptr;
    // The list is drained without peer_lock, which relies on no other path using the context
    // during close.
    while (pavo_list_remove_head(&pcontext->peers, &pnode) == CORA_STATUS_SUCCESS && pnode != nullptr)
        pavo_ap_free_peer(pavo_ap_peer_of(pnode));
    cora_status cstatus = pavo_list_close(&pcontext->peers);
    if (cstatus != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Cannot close the AP peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    if (pcontext->beacon != nullptr) pavo_free_memory(pcontext->beacon);
    pcontext->beacon = nullptr;
    // The handle is cleared before the lock and the memory are released, so later lookups fail
    // instead of reaching freed memory.
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_AP, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Unable to set Connect module handle to INVALID at close time  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    pavo_free_lock(&pcontext->peer_lock);
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Cannot free Connect context memory.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    // The result reflects only the final free; earlier failures are only logged.
    return cstatus;
}

cora_status pavo_ap_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER, ULONG* pstate) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    *pstate = ap_state_of(pcontext);
    return CORA_STATUS_SUCCESS;
}

// Runs in the OID context.
cora_status pavo_ap_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // A start is accepted only from STOPPED; START_PENDING, STARTED and BSS_ACTIVE all answer
    // CORA_STATUS_INVALID_STATE.
    if (ap_state_of(pcontext) != PAVO_AP_STATE_STOPPED) return CORA_STATUS_INVALID_STATE;
    cora_status cstatus = pavo_ap_build_profile(ppavo, pcontext, port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Set before the request: its completion may run before the request returns.
    ap_set_state(pcontext, PAVO_AP_STATE_START_PENDING);
    cstatus = pavo_ap_start_bss(ppavo, pcontext, port);
    // SUCCESS means the BSS start also answered at once. PENDING keeps START_PENDING until one of
    // the completion routines settles it.
    if (cstatus == CORA_STATUS_SUCCESS) ap_set_state(pcontext, PAVO_AP_STATE_STARTED);
    else if (cstatus != CORA_STATUS_PENDING) ap_set_state(pcontext, PAVO_AP_STATE_STOPPED);
    return cstatus;
}

// Runs in the OID context or the adapter's stop and reset paths.
cora_status pavo_ap_stop_bss(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context) {
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // An already stopped access point returns success at once and never calls the caller's
    // completion.
    if (ap_state_of(pcontext) == PAVO_AP_STATE_STOPPED) return CORA_STATUS_SUCCESS;
    // Peers are dropped and indicated before the stop request is sent, without deauthenticating
    // them.
    pavo_ap_remove_all_peers(ppavo, 0);
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    if (__atomic_load_n(&pcontext->profile.wps_enabled, __ATOMIC_RELAXED) != 0) pavo_ap_release_ie_slots(ppavo, ppriv->bss_index);
    pavo_ap_release_ie_slots(ppavo, ppriv->bss_index);
    pavo_ap_stop_record* precord = nullptr;
    // A record is built only when both the callback and the context are given; otherwise the
    // completion receives a null context and calls nothing back.
    if (callback != nullptr && context != nullptr) {
        const cora_status cstatus = pavo_alloc_memory(sizeof(*precord), &precord, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        precord->callback = callback;
        precord->context = context;
    }
    const cora_status cstatus = pavo_ap_bss_stop_request(ppriv, pavo_ap_stop_complete, precord);
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    // No completion follows: the stop ends here, and the kept completion is not called (the caller has the status).
    if (precord != nullptr) pavo_free_memory(precord);
    if (cstatus == CORA_STATUS_SUCCESS) {
        ap_set_state(pcontext, PAVO_AP_STATE_STOPPED);
        pavo_ndis_indicate_can_sustain_ap(ppavo);
    }
    return cstatus;
}

// --- peers --------------------------------------------------------------------------------------------------------

cora_status pavo_ap_remove_peer(pavo_adapter* ppavo, const UCHAR* pmac, USHORT reason, UCHAR deauthenticate) {
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // The peer is unlinked before it is indicated, so no other path can find it while its
    // disassociation is reported.
    pavo_ap_peer_sta* ppeer = pavo_ap_unlink_peer(pcontext, pmac);
    if (ppeer == nullptr) return CORA_STATUS_EMPTY;
    // When the OS asked for a deauthentication, the request goes to the core first, and the
    // indication reports REASON_BY_OS together with the caller's reason.
    if (deauthenticate != 0) pavo_ap_deauth_sta_request(ppavo, ppeer->mac);
    pavo_ndis_indicate_disassociation(ppavo, pavo_ap_port(ppavo), ppeer->mac,
                                      deauthenticate != 0 ? REASON_BY_OS : REASON_PEER_DISASSOCIATED, reason);
    pavo_ap_free_peer(ppeer);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_ap_remove_all_peers(pavo_adapter* ppavo, UCHAR deauthenticate) {
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    const NDIS_PORT_NUMBER port = pavo_ap_port(ppavo);
    ULONG removed = 0;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (;;) {
        LIST_ENTRY* pnode = nullptr;
        // peer_lock is held only for the removal of each head. The indication and the free run
        // unlocked, one peer at a time.
        pavo_spin_lock(&pcontext->peer_lock);
        cstatus = pavo_list_remove_head(&pcontext->peers, &pnode);
        pavo_spin_unlock(&pcontext->peer_lock);
        if (cstatus != CORA_STATUS_SUCCESS || pnode == nullptr) break;
        pavo_ap_peer_sta* ppeer = pavo_ap_peer_of(pnode);
        pavo_ndis_indicate_disassociation(ppavo, port, ppeer->mac, REASON_PEER_DEAUTHENTICATED, 0);
        pavo_ap_free_peer(ppeer);
        ++removed;
    }
    // One broadcast deauthentication covers all removed peers. It is sent only when at least one
    // peer was removed and deauthentication was asked for.
    if (removed != 0 && deauthenticate != 0) pavo_ap_deauth_sta_request(ppavo, CORA_BROADCAST_MAC);
    // The adapter is told to clear its peer addresses even when the list was already empty.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
    event.ndis_port = port;
    event.value.peer.clear = 1;
    pavo_adapter_notify(ppavo, &event);
    // The walk ends on the emptied list: that is the success of removing them all.
    return cstatus == CORA_STATUS_EMPTY ? CORA_STATUS_SUCCESS : cstatus;
}

// Runs in the OID context.
cora_status pavo_ap_disassociate_peer(pavo_adapter* ppavo, NDIS_PORT_NUMBER, const UCHAR* pmac, USHORT reason,
                                      UCHAR deauthenticate) {
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    cora_status cstatus = CORA_STATUS_INVALID_STATE;
    // A stopped access point answers CORA_STATUS_INVALID_STATE and changes nothing; the outcome is
    // logged either way.
    if (ap_state_of(pcontext) != PAVO_AP_STATE_STOPPED) {
        // A broadcast address removes every peer and ignores the reason code. Any other address
        // removes only that peer, or returns CORA_STATUS_EMPTY when it is unknown.
        cstatus = pavo_is_broadcast_mac(pmac) ? pavo_ap_remove_all_peers(ppavo, deauthenticate)
                                              : pavo_ap_remove_peer(ppavo, pmac, reason, deauthenticate);
    }
    PAVO_LOG_I("disassoc_peer: ap_state: %d, cstatus: %d\n", static_cast<int>(ap_state_of(pcontext)),
               static_cast<int>(cstatus));
    return cstatus;
}

// Runs in the OID context or the main process; takes peer_lock over the look-up.
cora_status pavo_ap_incoming_decision(pavo_adapter* ppavo, const UCHAR* pmac, USHORT status_code) {
    if (pmac == nullptr) return CORA_STATUS_INVAL;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    // Sends the status code for the peer with that MAC through the UAP priv, with no completion
    // callback.
    return pavo_peer_send_decision(ppriv, &pcontext->peers, &pcontext->peer_lock, pmac, status_code, nullptr, nullptr);
}

// Runs in the OID context; takes peer_lock over the walk.
cora_status pavo_ap_enum_peer_macs(pavo_adapter* ppavo, UCHAR** paddresses, ULONG* pcount) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // Both paddresses and pcount are passed on to pavo_peer_enum_macs; only pcount is checked
    // here.
    return pavo_peer_enum_macs(&pcontext->peers, &pcontext->peer_lock, paddresses, pcount);
}

// --- custom elements ------------------------------------------------------------------------------------------------

// Runs in the OID context.
cora_status pavo_ap_set_wps_ies(pavo_adapter* ppavo, UCHAR enable) {
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    pavo_priv* ppriv = pavo_ap_priv(ppavo);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    // The flag is stored before any allocation, so a later stop releases the WPS slots even when
    // this call fails further on.
    __atomic_store_n(&pcontext->profile.wps_enabled, enable, __ATOMIC_RELAXED);
    UCHAR* pbuffer = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_CUSTOM_IE_LIST_SIZE, &pbuffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_custom_ie_list list{pbuffer};
    struct target {
        USHORT mask;
        const char* full_text;
    };
    // The beacon and probe-response slots are handled in that order, and each gets one entry in
    // the list sent to the core.
    const target targets[] = {
        {PAVO_IE_MASK_BEACON, "Custom IE index to set AP Beacon WPS IE is not available\n"},
        {PAVO_IE_MASK_PROBE_RESPONSE, "Custom IE index to set AP Probe Response WPS IE is not available\n"},
    };
    for (const target& t : targets) {
        ULONG index = 0;
        if (enable != 0) {
            // Enabling reserves a slot holding the unconfigured WPS element and adds that element
            // under the returned index. A failure returns without sending anything.
            cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, t.mask, sizeof PAVO_UNCONFIGURED_WPS_IE,
                                                 PAVO_UNCONFIGURED_WPS_IE, &index);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("%s", t.full_text);
                pavo_free_memory(pbuffer);
                return cstatus;
            }
            list.add(index, t.mask, PAVO_UNCONFIGURED_WPS_IE, sizeof PAVO_UNCONFIGURED_WPS_IE);
        } else {
            // Disabling frees the slot. An already empty slot (CORA_STATUS_EMPTY) is accepted, and
            // the entry added carries no data and length 0.
            cstatus = free_custom_ie_index(ppavo, ppriv->bss_index, t.mask, &index);
            if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_EMPTY) {
                pavo_free_memory(pbuffer);
                return cstatus;
            }
            list.add(index, t.mask, nullptr, 0);
        }
    }
    cstatus = pavo_ap_send_custom_ies(ppriv, pbuffer, list);
    pavo_free_memory(pbuffer);
    return cstatus;
}

// Runs in the OID context.
cora_status pavo_ap_set_beacon_additional_ie(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    if (ppriv->bss_type != PAVO_BSS_TYPE_UAP) return CORA_STATUS_NOSUPPORT;
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // While the access point is stopped, nothing is read or sent, and the call succeeds.
    if (ap_state_of(pcontext) == PAVO_AP_STATE_STOPPED) return CORA_STATUS_SUCCESS;
    UCHAR* pbuffer = nullptr;
    // The buffer holds the custom-element list first, then one PAVO_CUSTOM_IE_MAX_LEN area per
    // source. For example, the probe-response elements start at pbuffer + PAVO_CUSTOM_IE_LIST_SIZE
    // + PAVO_CUSTOM_IE_MAX_LEN.
    cora_status cstatus = pavo_alloc_memory(PAVO_CUSTOM_IE_LIST_SIZE + 2 * PAVO_CUSTOM_IE_MAX_LEN, &pbuffer, TRUE,
                                            PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    UCHAR* pstore = pbuffer + PAVO_CUSTOM_IE_LIST_SIZE;
    pavo_custom_ie_list list{pbuffer};
    struct source {
        cora_status (*get)(pavo_adapter*, pavo_mib_ies*, NDIS_PORT_NUMBER);
        USHORT mask;
    };
    const source sources[] = {{MIB::get_dot11_beacon_ies, PAVO_IE_MASK_BEACON},
                              {MIB::get_dot11_probe_response_ies, PAVO_IE_MASK_PROBE_RESPONSE}};
    for (const source& s : sources) {
        pavo_mib_ies ies{pstore, PAVO_CUSTOM_IE_MAX_LEN};
        // A failed read or an empty element set adds no entry and reserves no slot for that frame
        // type.
        if (s.get(ppavo, &ies, port) == CORA_STATUS_SUCCESS && ies.length != 0) {
            ULONG index = 0;
            cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, s.mask, static_cast<USHORT>(ies.length),
                                                 pstore, &index);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Custom IE index to set AP Beacon Additional IE is not available\n");
                pavo_free_memory(pbuffer);
                return cstatus;
            }
            list.add(index, s.mask, pstore, ies.length);
        }
        // The area advances even for a skipped source, so each source always keeps its own fixed
        // area.
        pstore += PAVO_CUSTOM_IE_MAX_LEN;
    }
    cstatus = CORA_STATUS_SUCCESS;
    // When neither source had elements, nothing is sent and the call succeeds.
    if (list.entries != 0) cstatus = pavo_ap_send_custom_ies(ppriv, pbuffer, list);
    pavo_free_memory(pbuffer);
    return cstatus;
}

// --- events ---------------------------------------------------------------------------------------------------------

namespace {

void pavo_ap_association_request(pavo_adapter* ppavo, pavo_ap_context* pcontext, const pavo_priv* ppriv,
                                 const cora_event* pevent, const pavo_ap_frame& frame) {
    PAVO_LOG_I("CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ\n");
    const UCHAR* pwhole = cora_event_body(pevent);
    // Without a sequence control a repeat is a byte-identical request whose association is not complete yet.
    pavo_spin_lock(&pcontext->peer_lock);
    pavo_ap_peer_sta* ppeer = nullptr;
    // A repeat needs the same MAC, a completion not yet told, and a saved request equal in length
    // and bytes to the whole event body, including the address and the frame control.
    const bool duplicate = pavo_ap_find_peer(pcontext, frame.ppeer, &ppeer) == CORA_STATUS_SUCCESS &&
                           ppeer->peer_state != PAVO_AP_PEER_COMPLETED && ppeer->assoc_req != nullptr &&
                           ppeer->assoc_req_len == pevent->event_len &&
                           __builtin_memcmp(ppeer->assoc_req, pwhole, pevent->event_len) == 0;
    pavo_spin_unlock(&pcontext->peer_lock);
    if (duplicate) {
        PAVO_LOG_I("Received duplicate assoc req with seq num %d. Dropping this frame\n", 0);
        return;
    }
    // A reassociation is detected from the frame control subtype alone.
    const BOOLEAN reassoc = (frame.frame_control & SUBTYPE_MASK) == SUBTYPE_REASSOC_REQUEST ? TRUE : FALSE;
    UCHAR mac[6];
    // Later steps use a local copy of the address, because the saved record and the event buffer
    // are separate storage.
    __builtin_memcpy(mac, frame.ppeer, 6);
    const cora_status saved = pavo_ap_save_peer_frames(pcontext, mac, pwhole, pevent->event_len, nullptr, 0);
    if (saved != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Failed to Add Peer Assoc Request Frame. cstatus = %s\n", pavo_cora_status_name(saved));
    // A fresh request waits for a fresh decision.
    pavo_spin_lock(&pcontext->peer_lock);
    // The state is reset under the lock after the save, since the save may have reused a record
    // from an earlier association.
    if (pavo_ap_find_peer(pcontext, mac, &ppeer) == CORA_STATUS_SUCCESS) ppeer->peer_state = PAVO_AP_PEER_REQUEST_SEEN;
    pavo_spin_unlock(&pcontext->peer_lock);
    // The started and request indications are made without peer_lock, so the host's decision can
    // arrive through pavo_ap_incoming_decision during them.
    pavo_ndis_indicate_incoming_assoc_started(ppavo, pavo_port_of(ppriv), mac);
    pavo_ndis_indicate_incoming_assoc_request(ppavo, pavo_port_of(ppriv), mac, reassoc, frame.pbody, frame.body_len);
    pavo_spin_lock(&pcontext->peer_lock);
    // DECIDED is checked after the indications return. A host that did not decide in that time has
    // the peer refused with status 1.
    const bool decided = pavo_ap_find_peer(pcontext, mac, &ppeer) == CORA_STATUS_SUCCESS &&
                         ppeer->peer_state == PAVO_AP_PEER_DECIDED;
    pavo_spin_unlock(&pcontext->peer_lock);
    if (!decided) {
        const cora_status cstatus = pavo_ap_incoming_decision(ppavo, mac, STATUS_NO_DECISION);
        PAVO_LOG_I("We didn't receive assoc decision from NDIS so sending reject to peer. cstatus: %d\n",
                   static_cast<int>(cstatus));
    }
}

void pavo_ap_association_response(pavo_ap_context* pcontext, cora_event* pevent, const pavo_ap_frame& frame) {
    PAVO_LOG_I("CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP\n");
    // The association id is overwritten in place inside the event buffer, so the saved response
    // and any later reader of the event both see 0.
    if (frame.body_len >= RESPONSE_MIN) {
        // The association id is the firmware's; the host sees 0.
        UCHAR* pbody = reinterpret_cast<UCHAR*>(pevent) + offsetof(cora_event, body) + FRAME_OFF_BODY;
        wr_le16(pbody + RESPONSE_OFF_AID, 0);
        PAVO_LOG_I("Assoc response status: 0x%x\n", static_cast<unsigned>(rd_le16(pbody + RESPONSE_OFF_STATUS)));
    }
    // Only the response body is saved (without the 8-byte header), and an empty body saves
    // nothing.
    if (frame.pbody == nullptr) return;
    const cora_status cstatus = pavo_ap_save_peer_frames(pcontext, frame.ppeer, nullptr, 0, frame.pbody, frame.body_len);
    if (cstatus != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Failed to Add Peer Assoc Response Frame. cstatus = %s\n", pavo_cora_status_name(cstatus));
}

void pavo_ap_beacon(pavo_adapter* ppavo, pavo_ap_context* pcontext, const pavo_ap_frame& frame) {
    PAVO_LOG_I("CORA_EVENT_ID_UAP_FW_BEACON\n");
    // The beacon copy and the peer lookup share one hold of peer_lock, so
    // pavo_ap_indicate_completion sees a consistent beacon.
    pavo_spin_lock(&pcontext->peer_lock);
    if (pavo_peer_keep_copy(&pcontext->beacon, &pcontext->beacon_len, frame.pbody, frame.body_len) !=
        CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Cannot allocate memory for the beacon\n");
    pavo_ap_peer_sta* ppeer = nullptr;
    UCHAR mac[6];
    // A null MAC selects the first peer that has both frames saved and its decision sent. Only
    // that one peer is completed per beacon event.
    const bool waiting = pavo_ap_find_peer(pcontext, nullptr, &ppeer) == CORA_STATUS_SUCCESS;
    if (waiting) __builtin_memcpy(mac, ppeer->mac, 6);
    pavo_spin_unlock(&pcontext->peer_lock);
    if (!waiting) return;
    // A refused station never joined: its record goes once its failed completion is told, so refused stations
    // neither pile up nor show in the peer list.
    if (pavo_ap_indicate_completion(ppavo, pcontext, mac, true) != 0) pavo_ap_free_peer_if_present(pcontext, mac);
}

// Indicates the completion of every peer not yet told, marking each.
void pavo_ap_complete_untold(pavo_adapter* ppavo, pavo_ap_context* pcontext) {
    // The scan restarts from the head each time, because peer_lock is dropped over each indication
    // and the list may change in the meantime.
    for (;;) {
        UCHAR mac[6];
        bool found = false;
        pavo_spin_lock(&pcontext->peer_lock);
        LIST_ENTRY* pnode = nullptr;
        cora_status walk = pavo_list_peek_head(&pcontext->peers, &pnode);
        while (walk == CORA_STATUS_SUCCESS && pnode != nullptr) {
            pavo_ap_peer_sta* ppeer = pavo_ap_peer_of(pnode);
            if (ppeer->peer_state != PAVO_AP_PEER_COMPLETED) {
                __builtin_memcpy(mac, ppeer->mac, 6);
                found = true;
                break;
            }
            walk = pavo_list_peek_next(&pcontext->peers, pnode, &pnode);
        }
        pavo_spin_unlock(&pcontext->peer_lock);
        if (!found) return;
        // The peer is marked COMPLETED here, so the next scan passes over it. A peer removed in
        // the meantime is skipped because it is no longer found, so the loop ends once none are
        // untold.
        pavo_ap_indicate_completion(ppavo, pcontext, mac, true);
    }
}

}  // namespace

// Runs in the core's main process (DISPATCH); takes peer_lock only around look-ups.
cora_status pavo_ap_event(pavo_adapter* ppavo, cora_event* pevent) {
    if (pevent == nullptr) {
        PAVO_LOG_E("Assertion failed: pcevent\n");
        return CORA_STATUS_INVAL;
    }
    cora_status lookup = CORA_STATUS_SUCCESS;
    pavo_ap_context* pcontext = pavo_ap_context_of(ppavo, &lookup);
    if (pcontext == nullptr) return lookup;
    // The priv is looked up by the event's BSS index, not through the UAP slot used elsewhere in
    // this file.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pevent->bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n", static_cast<int>(pevent->bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const UCHAR* pbody = cora_event_body(pevent);
    pavo_ap_frame frame{};
    switch (pevent->event_id) {
        case CORA_EVENT_ID_UAP_FW_BSS_START: {
            if (pevent->event_len < 1) return CORA_STATUS_INVAL;
            // The first body byte is the operating channel the core chose. It is written to the
            // MIB before the host is told the start channel.
            PAVO_LOG_I("Setting Current Operating channel to MIB : %d\n", pbody[0]);
            const cora_status cstatus = MIB::set_dot11_current_channel(ppavo, pbody[0], pavo_port_of(ppriv));
            if (cstatus != CORA_STATUS_SUCCESS)
                PAVO_LOG_E("Cannot set current channel in MIB! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            pavo_ndis_indicate_ap_start_channel(ppavo, pavo_port_of(ppriv));
            return CORA_STATUS_SUCCESS;
        }
        case CORA_EVENT_ID_UAP_FW_BSS_ACTIVE:
            ap_set_state(pcontext, PAVO_AP_STATE_BSS_ACTIVE);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_BSS_IDLE:
            // Untold completions are indicated before the peers are dropped, so the host sees each
            // completion before that peer's disassociation.
            pavo_ap_complete_untold(ppavo, pcontext);
            pavo_ap_remove_all_peers(ppavo, 0);
            // An idle BSS drops from BSS_ACTIVE back to STARTED, but a STOPPED access point is
            // left stopped.
            if (ap_state_of(pcontext) != PAVO_AP_STATE_STOPPED) ap_set_state(pcontext, PAVO_AP_STATE_STARTED);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ:
            // Each frame event is length-checked before use; a frame too short for the header is
            // answered with CORA_STATUS_INVAL and changes nothing.
            if (!pavo_ap_frame_of(pevent, &frame)) return CORA_STATUS_INVAL;
            pavo_ap_association_request(ppavo, pcontext, ppriv, pevent, frame);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP:
            if (!pavo_ap_frame_of(pevent, &frame)) return CORA_STATUS_INVAL;
            pavo_ap_association_response(pcontext, pevent, frame);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_BEACON:
            if (!pavo_ap_frame_of(pevent, &frame)) return CORA_STATUS_INVAL;
            pavo_ap_beacon(ppavo, pcontext, frame);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_UAP_FW_STA_DISCONNECT: {
            if (pevent->event_len < PAVO_PEER_DISCONNECT_SIZE) return CORA_STATUS_INVAL;
            // The body starts with a little-endian reason code, and the station address follows at
            // PAVO_PEER_DISCONNECT_OFF_PEER.
            const USHORT reason = rd_le16(pbody);
            PAVO_LOG_I("Disconnect Reason Code: %x\n", reason);
            UCHAR mac[6];
            __builtin_memcpy(mac, pbody + PAVO_PEER_DISCONNECT_OFF_PEER, 6);
            pavo_spin_lock(&pcontext->peer_lock);
            pavo_ap_peer_sta* ppeer = nullptr;
            const bool untold = pavo_ap_find_peer(pcontext, mac, &ppeer) == CORA_STATUS_SUCCESS &&
                                ppeer->peer_state != PAVO_AP_PEER_COMPLETED;
            pavo_spin_unlock(&pcontext->peer_lock);
            // A peer whose completion was never indicated gets it before its disassociation, so
            // the host never sees a disassociation for an association it was not told finished.
            if (untold) pavo_ap_indicate_completion(ppavo, pcontext, mac, true);
            // Removal passes the core's reason without deauthenticating. An unknown MAC returns
            // CORA_STATUS_EMPTY, which is ignored here.
            pavo_ap_remove_peer(ppavo, mac, reason, 0);
            return CORA_STATUS_SUCCESS;
        }
        default:
            // Any other event id is left to other handlers by answering CORA_STATUS_NOSUPPORT.
            return CORA_STATUS_NOSUPPORT;
    }
}
