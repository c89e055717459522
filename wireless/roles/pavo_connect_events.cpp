// Connection events and disconnect: the core events of a station or ad hoc connection, the disconnect request, the
// BSS stop completion and the tear-down that indicates the disassociation.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_tx.h"
#include "platform/dot11.h"
#include "platform/dot11_wfd.h"
#include "platform/ndis_status.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"

namespace {

// Handles the core's connection events and the disconnect path for station and ad hoc connections.
// pavo_connect_event filters the event ID, resolves the BSS index to a priv, port and connection
// context, and routes the body to a helper. A disconnect request moves the port to DISCONNECTING
// and asks the core to stop the BSS. pavo_connect_bss_stop_complete then takes the OID request
// that pavo_connect_disconnect_for_request stored beforehand, and runs the tear-down if the port
// is still DISCONNECTING. pavo_disconnect_completion is that tear-down: it clears the saved frames
// and keys, flushes traffic, indicates the roam end and the disassociation, and sets DISCONNECTED.
// The shared state is the per-port connection context (connect_state, disconnect_reason, csa_seen)
// and the module context that holds the pending request and its port.
constexpr ULONG BSS_TYPE_ADHOC = 2;
constexpr ULONG SECURITY_MODE_WEP = 2;
// Stored as assoc_status when a connect still in progress is ended by a disconnect event.
constexpr ULONG ASSOC_FAILED = 0xC0000001;
// Disassociation statuses: unreachable, by the OS, peer deauthenticated, peer disassociated.
constexpr ULONG DISASSOC_UNREACHABLE = 2;
// Used by the tear-down when the port was already DISCONNECTING, that is, when the disconnect was
// asked for locally rather than by the network.
constexpr ULONG DISASSOC_BY_OS = 7;
constexpr ULONG DISASSOC_PEER_DEAUTH = 13;
constexpr ULONG DISASSOC_PEER_DISASSOC = 14;
// Fixed event bodies: the disconnect reason and code, a peer's address, the WMM visiting order.
constexpr ULONG DISCONNECT_BODY = 4;
// Checked by the dispatcher before peer_joined or peer_left reads the address, so a shorter body
// is refused with CORA_STATUS_INVAL.
constexpr ULONG PEER_BODY = 6;
constexpr ULONG WMM_ORDER_BODY = 4;
// The channel switch announcement: its switch time is the second word.
constexpr ULONG CSA_BODY = 8;
// The whole body is copied byte for byte into the MIB parameter values; shorter bodies are
// refused.
constexpr ULONG OBSS_PARAMS_BODY = 14;
// Queue indexes run from 0 to 3, so a complete order sets the four low bits: (1 << 4) - 1 = 15.
constexpr ULONG ACCESS_CATEGORIES = 4;
// Caps how many excluded-list entries are compared, whatever count the event or the MIB reports.
constexpr ULONG EXCLUDED_MAX = 4;
// Passed as the scan type of the directed scan started after a beacon signal drop.
constexpr LONG SCAN_TYPE_ACTIVE = 1;

// Clears the channel switch mark and stops its roam timer, so no delayed roam fires after a
// disconnect; when no switch was seen it changes nothing.
void stop_csa_roam(pavo_connection_context* precord) {
    if (precord->csa_seen == 0) return;
    precord->csa_seen = 0;
    pavo_timer_stop(precord->tm_roam_trigger_after_csa);
}

// Empties the ad hoc peer list, freeing each entry through its containing record; the loop ends at
// the first failed or empty removal.
void remove_all_peers(pavo_connection_context* precord) {
    LIST_ENTRY* pnode = nullptr;
    while (pavo_list_remove_head(&precord->peer_list, &pnode) == CORA_STATUS_SUCCESS && pnode != nullptr) {
        const UCHAR* m = CONTAINING_RECORD(pnode, pavo_connect_peer, link)->mac;
        PAVO_LOG_I("\t\t!!! Peer entry removed MAC %02x:%02x:%02x:%02x:%02x:%02x !!!\n", m[0], m[1], m[2], m[3], m[4],
                   m[5]);
        pavo_free_memory(CONTAINING_RECORD(pnode, pavo_connect_peer, link));
    }
}

// A block of the profile SSID with another BSSID (an ad hoc peer).
pavo_ssid_bssid peer_block(const pavo_connection_context* precord, const UCHAR* ppeer) {
    // The whole profile block is copied first, so the SSID and other fields stay those of the
    // profile and only the address names the peer.
    pavo_ssid_bssid block = precord->ssid_bssid;
    __builtin_memcpy(block.bssid, ppeer, sizeof(block.bssid));
    return block;
}

// Adds the peer to peer_list, then indicates an association start and completion for it with
// status 0. Returns the status of adding the entry.
cora_status peer_joined(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord,
                        const UCHAR* ppeer) {
    PAVO_LOG_I("IBSS peer joined %02x:%02x:%02x:%02x:%02x:%02x\n", ppeer[0], ppeer[1], ppeer[2], ppeer[3], ppeer[4],
               ppeer[5]);
    const pavo_ssid_bssid block = peer_block(precord, ppeer);
    pavo_connect_peer* pentry = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pentry), &pentry, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus == CORA_STATUS_SUCCESS) {
        __builtin_memcpy(pentry->mac, ppeer, sizeof(pentry->mac));
        cstatus = pavo_list_insert_tail(&precord->peer_list, &pentry->link);
        // An entry that could not be linked is freed here, so a failed insert does not leak it.
        if (cstatus != CORA_STATUS_SUCCESS) pavo_free_memory(pentry);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Can't add peer to list Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    // The indications are made even when the peer could not be recorded; only the returned status
    // reports that failure.
    pavo_ndis_indicate_assoc_start(ppavo, port, &block);
    pavo_ndis_indicate_assoc_complete(ppavo, port, &block, 0, precord);
    // The saved beacon is reallocated to zero bytes and its length is cleared after each peer's
    // association is indicated.
    pavo_realloc_memory(0, &precord->beacon_frame, FALSE);
    precord->beacon_frame_len = 0;
    return cstatus;
}

// Indicates the peer as unreachable first, then looks for its entry under the list lock and
// removes and frees it once the lock is released.
cora_status peer_left(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord,
                      const UCHAR* ppeer) {
    PAVO_LOG_I("IBSS peer left %02x:%02x:%02x:%02x:%02x:%02x\n", ppeer[0], ppeer[1], ppeer[2], ppeer[3], ppeer[4],
               ppeer[5]);
    pavo_ndis_indicate_disassociation(ppavo, port, ppeer, DISASSOC_UNREACHABLE, 0);
    pavo_list_lock(&precord->peer_list);
    pavo_connect_peer* pfound = nullptr;
    for (LIST_ENTRY* pnode = precord->peer_list.anchor.Flink; pnode != &precord->peer_list.anchor;
         pnode = pnode->Flink) {
        pavo_connect_peer* pentry = CONTAINING_RECORD(pnode, pavo_connect_peer, link);
        if (pavo_is_same_mac_address(pentry->mac, ppeer)) {
            pfound = pentry;
            break;
        }
    }
    pavo_list_unlock(&precord->peer_list);
    // A peer with no entry still had its disassociation indicated above; the call reports success.
    if (pfound == nullptr) return CORA_STATUS_SUCCESS;
    pavo_list_remove_node(&precord->peer_list, &pfound->link);
    pavo_free_memory(pfound);
    return CORA_STATUS_SUCCESS;
}

// Reads the reason and frame code, records them unless a standby disconnect is already recorded,
// then either completes a pending connect as failed, runs the full tear-down, or indicates the
// loss and roams.
cora_status disconnected(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord,
                         const UCHAR* pbody, ULONG length) {
    if (length < DISCONNECT_BODY) {
        PAVO_LOG_E("Disconnect event body of %d bytes refused\n", static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    // Both words are little-endian: body bytes 03 00 0F 00 give reason 3 and code 15.
    const USHORT reason = static_cast<USHORT>(pbody[0] | (pbody[1] << 8));
    const USHORT code = static_cast<USHORT>(pbody[2] | (pbody[3] << 8));
    // A recorded standby reason is kept so that the tear-down can report it; the event's reason
    // and code are not stored then.
    if (precord->disconnect_reason != PAVO_DISCONNECT_REASON_STANDBY) {
        switch (reason) {
            case PAVO_DISCONNECT_REASON_LINK_LOSS:
                // While a roam is running, a link loss changes nothing here: no state change, no
                // indication and no tear-down.
                if (precord->connect_state == PAVO_CONNECT_STATE_ROAMING) {
                    PAVO_LOG_I("disconnected due to link loss, roaming in progress already\n");
                    return CORA_STATUS_SUCCESS;
                }
                // Outside a roam, a link loss is recorded the same way as a deauthentication or a
                // disassociation.
                [[fallthrough]];
            case PAVO_DISCONNECT_REASON_DEAUTH:
            case PAVO_DISCONNECT_REASON_DISASSOC:
                PAVO_LOG_I("Copying disconnect info provided by cora\n");
                precord->disconnect_reason = reason;
                precord->reason_code = code;
                if (reason == PAVO_DISCONNECT_REASON_DEAUTH) PAVO_LOG_I("Deauth Frame reason Code: %x\n", code);
                if (reason == PAVO_DISCONNECT_REASON_DISASSOC) PAVO_LOG_I("Disassoc Frame reason Code: %x\n", code);
                PAVO_LOG_I("Disconnect reason: %x\n", reason);
                break;
            // The standby reason is only logged; it is not stored from an event.
            case PAVO_DISCONNECT_REASON_STANDBY:
                PAVO_LOG_E("Cora shouldn't indicate DISCONNECTED_BY_ENTERING_D3_STATE\n");
                PAVO_LOG_I("Disconnect reason: %x\n", reason);
                break;
            // Unknown reasons clear the recorded reason, so the tear-down reports the link as
            // unreachable.
            default:
                precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
                PAVO_LOG_I("Disconnect from FW/CORA: Disconnect Reason: 0x%X  Frame Reason Code: 0x%X\n", reason,
                           code);
                break;
        }
    }
    pavo_connect_free_ibss_ies(ppavo, port);
    // A connect in progress ends as failed: the association is completed with ASSOC_FAILED and the
    // saved frames are cleared, without the tear-down below.
    if (precord->connect_state == PAVO_CONNECT_STATE_CONNECTING) {
        PAVO_LOG_I("Handling Pending  Connect OID Completion on unexpected Disconnect event\n");
        precord->assoc_status = ASSOC_FAILED;
        pavo_connect_association_complete(ppavo, port);
        pavo_connect_clear_connection_params(ppavo, port);
        return CORA_STATUS_SUCCESS;
    }
    // The choice uses the event's reason, not the recorded one. Any ad hoc disconnect, and any
    // reason other than link loss or deauthentication, goes straight to the full tear-down.
    if (precord->bss_type == BSS_TYPE_ADHOC ||
        (reason != PAVO_DISCONNECT_REASON_LINK_LOSS && reason != PAVO_DISCONNECT_REASON_DEAUTH)) {
        return pavo_disconnect_completion(ppavo, port);
    }
    // The network dropped an infrastructure link: tell NDIS now and look for the network again.
    pavo_connect_notify_peer_cleared(ppavo, port);
    PAVO_LOG_I("As disconnected, Clearing non-static keys from default key table\n");
    pavo_connect_clear_default_keys(ppavo, port, FALSE, precord);
    // A deauthentication is indicated as 13 and a link loss as 2, together with the frame code
    // recorded above. The state is not changed here, so a later tear-down sees the roam.
    pavo_ndis_indicate_disassociation(ppavo, port, precord->ssid_bssid.bssid,
                                      reason == PAVO_DISCONNECT_REASON_DEAUTH ? DISASSOC_PEER_DEAUTH
                                                                              : DISASSOC_UNREACHABLE,
                                      precord->reason_code);
    PAVO_LOG_I("Disconnected by Link loss/De-auth, call roam\n");
    // After a channel switch announcement the roam waits for the announced switch time through the
    // timer. If the timer cannot start, the port is torn down at once.
    if (precord->csa_seen != 0) {
        if (pavo_timer_start(precord->tm_roam_trigger_after_csa, precord->csa_time_ms, 0) != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Not able to start the tm_roam_trigger_after_csa timer\n");
            return pavo_disconnect_completion(ppavo, port);
        }
        return CORA_STATUS_SUCCESS;
    }
    // A pending roam counts as success; only an outright failure falls back to the tear-down.
    const cora_status cstatus = pavo_connect_roam(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("'roam() function failed, calling pavo_disconnect_completion\n");
        return pavo_disconnect_completion(ppavo, port);
    }
    return CORA_STATUS_SUCCESS;
}

// The firmware's visiting order of the four access-category queues: each queue once.
cora_status wmm_order_changed(pavo_connection_context* precord, const UCHAR* pbody, ULONG length) {
    // Bytes after the fourth are ignored.
    if (length < WMM_ORDER_BODY) return CORA_STATUS_INVAL;
    UCHAR seen = 0;
    for (ULONG i = 0; i < WMM_ORDER_BODY; ++i) {
        // Indexes of 4 or more are refused before the shift, so the mask only ever holds the four
        // low bits.
        if (pbody[i] >= ACCESS_CATEGORIES) return CORA_STATUS_INVAL;
        seen = static_cast<UCHAR>(seen | (1u << pbody[i]));
    }
    // Each index must appear once: 2 0 3 1 sets 4|1|8|2 = 15 and is stored, while 0 0 1 2 sets
    // only 7 and is refused.
    if (seen != (1u << ACCESS_CATEGORIES) - 1) {
        PAVO_LOG_E("WMM queue order %d %d %d %d refused\n", pbody[0], pbody[1], pbody[2], pbody[3]);
        return CORA_STATUS_INVAL;
    }
    __builtin_memcpy(precord->wmm_priority, pbody, WMM_ORDER_BODY);
    PAVO_LOG_I("pconnect->wmm_priority[0-3]: %d %d %d %d\n", pbody[0], pbody[1], pbody[2], pbody[3]);
    return CORA_STATUS_SUCCESS;
}

// Flushes the scan table first and stops if that fails. Only a station port then records the
// switch, so an ad hoc disconnect never waits on the timer.
cora_status channel_switch_announced(pavo_priv* ppriv, pavo_connection_context* precord, const UCHAR* pbody,
                                     ULONG length) {
    if (length < CSA_BODY) return CORA_STATUS_INVAL;
    const cora_status cstatus = pavo_flush_scan_table(ppriv);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Error in flushing scan table.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (ppriv->bss_type == PAVO_BSS_TYPE_STA) {
        precord->csa_seen = 1;
        // The switch time is copied raw from offset four, in host byte order, and later used as
        // the roam delay in milliseconds.
        __builtin_memcpy(&precord->csa_time_ms, pbody + 4, sizeof(precord->csa_time_ms));
        PAVO_LOG_I("ChanSwitchTime: %d ms\n", static_cast<int>(precord->csa_time_ms));
    }
    return CORA_STATUS_SUCCESS;
}

// A low beacon signal: look on every channel for a stronger network of the same name.
cora_status signal_dropped(pavo_adapter* ppavo, pavo_priv* ppriv, const pavo_connection_context* precord) {
    PAVO_LOG_I("..........................................................EVENT Beacon RSSI_LOW received in "
               "connect_event\n");
    // The event is dropped only when the adapter is sleeping and the transition is a selective
    // suspend; other sleeping states still scan.
    const bool selective_suspend = ppavo->power_transition == PAVO_POWER_TRANSITION_SS ||
                                   ppavo->power_transition == PAVO_POWER_TRANSITION_SS_SUSPENDED;
    if (pavo_power_is_sleeping(ppavo) && selective_suspend) {
        PAVO_LOG_I("Ignoring event as Standby trannsition in progress \n");
        return CORA_STATUS_SUCCESS;
    }
    // Ad hoc connections do not roam, so no scan is started for them.
    if (precord->bss_type == BSS_TYPE_ADHOC) return CORA_STATUS_SUCCESS;
    PAVO_LOG_I("Issuing all channel directed scan for finding candidates\n");
    pavo_api_ssid ssid{};
    // The copy is limited to the scan SSID buffer: a profile SSID longer than that buffer is cut
    // to its size.
    ssid.length = precord->ssid_bssid.ssid_len <= sizeof(ssid.ssid) ? precord->ssid_bssid.ssid_len : sizeof(ssid.ssid);
    __builtin_memcpy(ssid.ssid, precord->ssid_bssid.ssid, ssid.length);
    // One SSID, an active scan on all channels; pavo_connect_rssi_drop_scan_complete handles the
    // results. A PENDING return is passed through as it is.
    const cora_status cstatus = pavo_request_scan(ppriv, &ssid, 1, nullptr, 0, nullptr, SCAN_TYPE_ACTIVE, 0,
                                                  pavo_connect_rssi_drop_scan_complete, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Scan after RSSI drop failed, cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status obss_params_received(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pbody, ULONG length) {
    if (length < OBSS_PARAMS_BODY) return CORA_STATUS_INVAL;
    pavo_mib_obss_scan_params params{};
    __builtin_memcpy(params.values, pbody, OBSS_PARAMS_BODY);
    // A MIB failure is logged and returned; nothing else is changed.
    const cora_status cstatus = MIB::set_dot11_obss_scan_params(ppavo, params, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set obss scan in the MIB. Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

}  // namespace

// Sends a peer-address adapter event with clear set for the port, both when a link is lost and
// during the tear-down.
void pavo_connect_notify_peer_cleared(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
    event.ndis_port = port;
    event.value.peer.clear = 1;
    pavo_adapter_notify(ppavo, &event);
}

// Runs in the core's main process (DISPATCH); the body is valid only during the call.
cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent) {
    // Unknown IDs are answered with CORA_STATUS_NOSUPPORT before any lookup, so they need no valid
    // BSS index.
    if (ppavo == nullptr || pevent == nullptr) return CORA_STATUS_INVAL;
    const ULONG id = pevent->event_id;
    switch (id) {
        case CORA_EVENT_ID_FW_DISCONNECTED:
        case CORA_EVENT_ID_FW_MIC_ERR_UNI:
        case CORA_EVENT_ID_FW_MIC_ERR_MUL:
        case CORA_EVENT_ID_FW_BCN_RSSI_LOW:
        case CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE:
        case CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN:
        case CORA_EVENT_ID_FW_BW_CHANGED:
        case CORA_EVENT_ID_FW_IBSS_CONNECT:
        case CORA_EVENT_ID_FW_IBSS_DISCONNECT:
        case CORA_EVENT_ID_ASSOCIATION_START:
        case CORA_EVENT_ID_DRV_CONNECTED:
        case CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM:
        case CORA_EVENT_ID_DRV_NLO_STATE_CHANGED:
        case CORA_EVENT_ID_DRV_BEACON_MSG:
        case CORA_EVENT_ID_DRV_ASSOC_RSP_MSG:
            break;
        default:
            return CORA_STATUS_NOSUPPORT;
    }
    // Only the low eight bits of the BSS index select the priv.
    const ULONG bss_index = pevent->bss_index & 0xFF;
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: %d.  Returning cstatus= %s...\n", static_cast<int>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    const UCHAR* pbody = cora_event_body(pevent);
    const ULONG length = pevent->event_len;
    switch (id) {
        case CORA_EVENT_ID_FW_DISCONNECTED:
            return disconnected(ppavo, port, precord, pbody, length);
        case CORA_EVENT_ID_FW_MIC_ERR_UNI:
            PAVO_LOG_I("Handling CORA_EVENT_ID_FW_MIC_ERR_UNI\n");
            return pavo_connect_indicate_mic_failure(ppavo, precord, 0, port);
        case CORA_EVENT_ID_FW_MIC_ERR_MUL:
            PAVO_LOG_I("Handling CORA_EVENT_ID_FW_MIC_ERR_MUL\n");
            return pavo_connect_indicate_mic_failure(ppavo, precord, 1, port);
        case CORA_EVENT_ID_FW_BCN_RSSI_LOW:
            return signal_dropped(ppavo, ppriv, precord);
        case CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE:
            return wmm_order_changed(precord, pbody, length);
        case CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN:
            return channel_switch_announced(ppriv, precord, pbody, length);
        case CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM:
            return obss_params_received(ppavo, port, pbody, length);
        case CORA_EVENT_ID_DRV_NLO_STATE_CHANGED:
            return pavo_ndis_indicate_nlo_status(ppavo, port);
        // A bandwidth change is accepted with no action.
        case CORA_EVENT_ID_FW_BW_CHANGED:
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_FW_IBSS_CONNECT:
            if (length < PEER_BODY) return CORA_STATUS_INVAL;
            return peer_joined(ppavo, port, precord, pbody);
        case CORA_EVENT_ID_FW_IBSS_DISCONNECT:
            if (length < PEER_BODY) return CORA_STATUS_INVAL;
            return peer_left(ppavo, port, precord, pbody);
        case CORA_EVENT_ID_ASSOCIATION_START:
            return pavo_connect_save_assoc_request(precord, pbody, length);
        case CORA_EVENT_ID_DRV_CONNECTED:
            return pavo_connect_drv_connected(ppavo, ppriv, precord, pbody, length);
        case CORA_EVENT_ID_DRV_BEACON_MSG:
            return pavo_connect_save_beacon(precord, pbody, length);
        // The filter above leaves CORA_EVENT_ID_DRV_ASSOC_RSP_MSG as the only ID that reaches this
        // branch.
        default:
            return pavo_connect_save_assoc_response(ppavo, port, precord, pbody, length);
    }
}

// Runs in the main process (requests, stops and the reset chain asked for elsewhere are handed over to it), or
// where no pass can follow any more.
cora_status pavo_connect_disconnect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                                    PVOID context) {
    // Only station and Wi-Fi Direct ports can disconnect. A missing context gives
    // CORA_STATUS_PERM, while a missing priv or another BSS type gives CORA_STATUS_FAILURE.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return CORA_STATUS_PERM;
    if (ppriv->bss_type != PAVO_BSS_TYPE_STA && ppriv->bss_type != PAVO_BSS_TYPE_WFD) {
        PAVO_LOG_E("Disconnect not supported for this BSS type: %d.  Returning cstatus= %s...\n",
                   static_cast<int>(ppriv->bss_type), pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // A running roam is only marked for cancelling; no BSS stop is asked for here, and the caller
    // gets PENDING.
    if (precord->connect_state == PAVO_CONNECT_STATE_ROAMING) {
        pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CANCELLING_ROAM);
        return CORA_STATUS_PENDING;
    }
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTED) {
        PAVO_LOG_W("Received request to disconnect when not connected (or roaming).  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_PERM));
        return CORA_STATUS_PERM;
    }
    // The delayed roam is stopped before the state changes, so it cannot start a roam on a port
    // that is disconnecting.
    stop_csa_roam(precord);
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTING);
    // The ad hoc test uses the connection's BSS type; peer entries are freed before the stop is
    // asked for.
    if (precord->bss_type == BSS_TYPE_ADHOC) remove_all_peers(precord);
    // With no caller callback, the stop completes through pavo_connect_bss_stop_complete with no
    // context. Otherwise the caller's callback and context are used.
    const cora_status cstatus = pavo_request_bss_stop(ppriv, nullptr,
                                                      callback != nullptr ? callback : pavo_connect_bss_stop_complete,
                                                      callback != nullptr ? context : nullptr);
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    // The tear-down runs before the direct completion call, so that call finds the port no longer
    // DISCONNECTING and only answers the stored request. When the caller gave a callback, a stop
    // that did not pend is reported only through the returned status.
    pavo_disconnect_completion(ppavo, port);
    if (callback == nullptr) pavo_connect_bss_stop_complete(ppavo, ppriv->bss_index, cstatus, nullptr, 0, nullptr);
    return cstatus;
}

namespace {

// Carries the caller's completion and context into the main process; it lives on the stack of
// pavo_connect_disconnect_by_main_process.
struct disconnect_call {
    pavo_ioctl_completion callback;
    PVOID context;
};

// Runs in the main process.
cora_status disconnect_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pcall) {
    const auto* pdisconnect = static_cast<const disconnect_call*>(pcall);
    return pavo_connect_disconnect(ppavo, port, pdisconnect->callback, pdisconnect->context);
}

// Returns null when the connect module has no handle, or has a null or empty one, so callers skip
// request tracking.
pavo_connect_context* connect_context_of(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_CONNECT, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    if (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY) return nullptr;
    return static_cast<pavo_connect_context*>(pcontext);
}

}  // namespace

// Runs in the main process.
cora_status pavo_connect_disconnect_for_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                                NDIS_OID_REQUEST* request) {
    // The request and its port are stored before the disconnect starts, because a stop that
    // finishes at once completes through pavo_connect_bss_stop_complete inside the call and must
    // find them there.
    pavo_connect_context* pcontext = connect_context_of(ppavo);
    if (pcontext != nullptr) {
        pcontext->disconnect_request = request;
        pcontext->disconnect_port = port;
    }
    const cora_status cstatus = pavo_connect_disconnect(ppavo, port, nullptr, nullptr);
    // Nothing under way completes it: the caller answers.
    if (cstatus != CORA_STATUS_PENDING && pcontext != nullptr) pcontext->disconnect_request = nullptr;
    return cstatus;
}

// Runs in the main process.
NDIS_OID_REQUEST* pavo_connect_take_disconnect_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Hands out the stored request once and clears it. For example, a request stored for port 1 is
    // not returned for a stop on port 2, and it stays stored.
    pavo_connect_context* pcontext = connect_context_of(ppavo);
    if (pcontext == nullptr || pcontext->disconnect_request == nullptr || pcontext->disconnect_port != port) {
        return nullptr;
    }
    NDIS_OID_REQUEST* request = pcontext->disconnect_request;
    pcontext->disconnect_request = nullptr;
    return request;
}

cora_status pavo_connect_disconnect_by_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                                    pavo_ioctl_completion callback, PVOID context) {
    // The call bundle is passed by address; the result is whatever pavo_main_call returns.
    disconnect_call call{callback, context};
    return pavo_main_call(ppavo, disconnect_in_main_process, port, &call);
}

// Runs in the core's main process (DISPATCH), or in the disconnect request when the stop finished at once.
cora_status pavo_connect_bss_stop_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID context) {
    (void)presult, (void)result_len, (void)context;
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // A stop that failed (or ended without the core's disconnection event) would leave the port DISCONNECTING for
    // good: the tear-down runs here unless the event already ran it.
    const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    // The request is taken before the tear-down, so only a request stored for this port's own
    // disconnect can be answered below.
    NDIS_OID_REQUEST* request =
        ppriv != nullptr ? pavo_connect_take_disconnect_request(ppavo, pavo_port_of(ppriv)) : nullptr;
    // Starts at DISCONNECTED, so a failed state lookup skips the tear-down.
    ULONG state = PAVO_CONNECT_STATE_DISCONNECTED;
    if (ppriv != nullptr && pavo_connect_get_state(ppavo, pavo_port_of(ppriv), &state) == CORA_STATUS_SUCCESS &&
        state == PAVO_CONNECT_STATE_DISCONNECTING) {
        pavo_disconnect_completion(ppavo, pavo_port_of(ppriv));
    }
    // A pending reset takes precedence: its state machine is stepped for the port of the pending
    // OID, and the call returns failure without answering a request.
    if (pavo_reset_pending_disconnect(ppavo)) {
        pavo_dot11_reset_fsm_event(ppavo, 1, pavo_pending_oid_read(ppavo).port);
        return CORA_STATUS_FAILURE;
    }
    // Only the request whose own work started this stop waits on it; a stop started elsewhere (the excluded list,
    // a role's stop) completes nothing, whatever request is pending now.
    if (request == nullptr) return CORA_STATUS_FAILURE;
    // The core's stop status becomes the request's NDIS status; a completion must not report
    // PENDING.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_ASSERT_TEXT(nstatus != NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING != nstatus");
    return pavo_ndis_complete_pending_request(ppavo, request, nstatus);
}

// Runs in the core's main process (DISPATCH) or in the disconnect request.
cora_status pavo_disconnect_completion(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The port must have both a connection context and a priv, or nothing is torn down.
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS ||
        pavo_get_priv_by_port(ppavo, port) == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // A second call after the port has already reached DISCONNECTED does nothing, so the event
    // path and the stop completion can both call this.
    if (precord->connect_state == PAVO_CONNECT_STATE_DISCONNECTED) {
        PAVO_LOG_I("Already disconnected\n");
        return CORA_STATUS_SUCCESS;
    }
    // If the saved frames cannot be cleared, the call returns before any timer, state or
    // indication is changed.
    if (pavo_connect_clear_connection_params(ppavo, port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot clear connection parameters.  Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    pavo_connect_stop_obss_scan_timer(ppavo, port);
    pavo_connect_stop_rate_timer(ppavo, port);
    stop_csa_roam(precord);
    // The status is chosen from the state and the reason. From DISCONNECTING (a local request) it
    // is 7, or 2 for standby. Otherwise a deauthentication gives 13, a disassociation 14, and
    // anything else 2.
    ULONG status = DISASSOC_BY_OS;
    bool indicate = true;
    if (precord->connect_state != PAVO_CONNECT_STATE_DISCONNECTING) {
        status = precord->disconnect_reason == PAVO_DISCONNECT_REASON_DEAUTH      ? DISASSOC_PEER_DEAUTH
                 : precord->disconnect_reason == PAVO_DISCONNECT_REASON_DISASSOC ? DISASSOC_PEER_DISASSOC
                                                                                  : DISASSOC_UNREACHABLE;
        if (precord->connect_state == PAVO_CONNECT_STATE_ROAMING) {
            // During a roam, disconnected already indicated the disassociation for a link loss or
            // deauthentication before roaming, so it is not indicated twice.
            if (precord->disconnect_reason == PAVO_DISCONNECT_REASON_LINK_LOSS ||
                precord->disconnect_reason == PAVO_DISCONNECT_REASON_DEAUTH) {
                indicate = false;
            } else {
                PAVO_LOG_I("Restore previous bssid in connect profile\n");
                // For other reasons during a roam, the address of the previously connected network
                // is put back into the profile, so the indication names it.
                __builtin_memcpy(precord->ssid_bssid.bssid, precord->connected_bssid, sizeof(precord->connected_bssid));
                precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
                precord->roam_reason = 0;
            }
        }
        // Moving to DISCONNECTING here gives the rest of the tear-down the same state as a local
        // disconnect.
        pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTING);
    } else if (precord->disconnect_reason == PAVO_DISCONNECT_REASON_STANDBY) {
        PAVO_LOG_I("For standby/hibernate, using PAVO_ASSOC_STATUS_UNREACHABLE as disassoc reason\n");
        status = DISASSOC_UNREACHABLE;
    }
    // Queued transmit and receive traffic for the port is dropped before any indication.
    pavo_tx_flush_port_nostatus(ppavo, port);
    pavo_rx_flush_and_reset_port(ppavo, port);
    pavo_packet_reset(ppavo);
    // A roam start already indicated is closed with its stored status before the disassociation is
    // indicated. Then the roam bookkeeping is reset, and a WEP default key is cleared when roam
    // candidates were listed.
    if (precord->roaming_start_indicated != 0) {
        pavo_ndis_indicate_roam_complete(ppavo, port, precord->roam_complete_status);
        precord->roaming_start_indicated = 0;
        if (precord->security_mode == SECURITY_MODE_WEP && precord->candidate_list_roam.count != 0) {
            clear_wep_default_key_from_table(ppavo, pavo_get_priv_by_port(ppavo, port), precord);
        }
        precord->roam_reason = 0;
        precord->roam_index = 0;
        precord->candidate_list_roam.count = 0;
    }
    if (indicate) pavo_ndis_indicate_disassociation(ppavo, port, precord->ssid_bssid.bssid, status, precord->reason_code);
    // Keys are cleared after the indications. If clearing fails, the call returns with the port
    // still DISCONNECTING.
    pavo_connect_notify_peer_cleared(ppavo, port);
    PAVO_LOG_I("As disconnected, Clear the non-static keys from default key table\n");
    const cora_status cstatus = pavo_connect_clear_default_keys(ppavo, port, FALSE, precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to clear default key table Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // A standby reason survives the tear-down; every other reason is reset for the next
    // connection.
    if (precord->disconnect_reason != PAVO_DISCONNECT_REASON_STANDBY) {
        precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
    }
    PAVO_LOG_I("Setting connect state to DISCONNECTED\n");
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTED);
    return CORA_STATUS_SUCCESS;
}

// Resets the key state first and stops if that fails. Then it frees the saved association request,
// association response and beacon. A failed free is only logged: the pointer and length are
// cleared anyway and the call returns success.
cora_status pavo_connect_clear_connection_params(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    cora_status cstatus = pavo_connect_set_key_state(ppavo, port, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot reset security key status.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_connection_context* precord = nullptr;
    cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    UCHAR** frames[] = {&precord->assoc_req_frame, &precord->assoc_rsp_frame, &precord->beacon_frame};
    ULONG* lengths[] = {&precord->assoc_req_frame_len, &precord->assoc_rsp_frame_len, &precord->beacon_frame_len};
    static constexpr const char* kNames[] = {"assoc_req_frame", "assoc_rsp_frame", "beacon_frame"};
    for (ULONG i = 0; i < 3; ++i) {
        if (*frames[i] != nullptr) {
            cstatus = pavo_free_memory(*frames[i]);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Can't free %s memory Returning cstatus= %s\n", kNames[i], pavo_cora_status_name(cstatus));
            }
        }
        *frames[i] = nullptr;
        *lengths[i] = 0;
    }
    return CORA_STATUS_SUCCESS;
}

// Frees the ad hoc IEs if any are held and returns the free's status. The pointer and length are
// cleared either way, and success is returned when nothing was held.
cora_status pavo_connect_free_ibss_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connection_context* precord = nullptr;
    cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (precord->ibss_ies != nullptr) {
        cstatus = pavo_free_memory(precord->ibss_ies);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Can't free IBSS IE memory.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        }
    }
    precord->ibss_ies = nullptr;
    precord->ibss_ies_len = 0;
    return cstatus;
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_indicate_mic_failure(pavo_adapter* ppavo, pavo_connection_context* precord, UCHAR multicast,
                                              NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || precord == nullptr) return CORA_STATUS_INVAL;
    UCHAR promiscuous = 0;
    cora_status cstatus = pavo_rx_is_promiscuous(ppavo, &promiscuous, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("is_station_in_promiscous_mode() failed. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (promiscuous != 0) {
        PAVO_LOG_I("Not indicating MIC failure in Promiscous Mode\n");
        return CORA_STATUS_SUCCESS;
    }
    ULONG key_index = 0;
    if (multicast != 0) {
        cstatus = MIB::get_dot11_cipher_default_key_id(ppavo, &key_index, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get Cipher Default Key ID from MIB! cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    return pavo_ndis_indicate_mic_failure(ppavo, multicast != 0 ? TRUE : FALSE, key_index, precord->ssid_bssid.bssid,
                                          0);
}

namespace {

// Runs in the main process; the addresses come from the MIB, at most four.
void excluded_mac_changed_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG count) {
    ULONG state = PAVO_CONNECT_STATE_DISCONNECTED;
    if (pavo_connect_get_state(ppavo, port, &state) != CORA_STATUS_SUCCESS || state != PAVO_CONNECT_STATE_CONNECTED) {
        PAVO_LOG_I("Excluded MAC Address changed but not connected.  Do nothing.\n");
        return;
    }
    cora_bss_info info{};
    cora_status cstatus = pavo_connect_get_peer_info(ppavo, port, &info, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get connected BSSID from the connected BSS Info.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return;
    }
    pavo_mib_mac_list list{};
    cstatus = MIB::get_dot11_excluded_mac_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) return;
    // The count is clamped to the MIB list and then to four; for example, an event count of 6 with
    // a list of 3 checks 3 entries.
    if (count > list.count) count = list.count;
    if (count > EXCLUDED_MAX) count = EXCLUDED_MAX;
    for (ULONG i = 0; i < count; ++i) {
        if (pavo_is_broadcast_mac(list.addresses[i]) ||
            pavo_is_same_mac_address(list.addresses[i], info.bssid)) {
            // The disconnect carries no callback, so its stop completes through
            // pavo_connect_bss_stop_complete.
            pavo_connect_disconnect(ppavo, port, nullptr, nullptr);
            return;
        }
    }
}

}  // namespace

// Hands the check to the main process with the port and the first event value as the count. It
// reports success at once, whatever the handler later finds.
cora_status pavo_connect_excluded_mac_changed(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) return CORA_STATUS_INVAL;
    pavo_main_hand_over(ppavo, excluded_mac_changed_in_main_process, pevent->ndis_port,
                        pevent->value.connect_event[0]);
    return CORA_STATUS_SUCCESS;
}
