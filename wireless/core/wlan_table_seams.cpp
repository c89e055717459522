// PLACEHOLDERS for the scan requests, the saved current beacon, the 802.11d code and joining until their own code
// lands;
// weak, so the real definitions win. The integrator deletes this file.
#include "cora_internal.h"
#include "wlan_scan.h"

// Returns -1 when either side is null or the lengths differ, so only 0 means equal; otherwise the
// memory comparison over the length, capped at CORA_MAX_SSID_LEN.
[[gnu::weak]] int wlan_ssid_cmp(cora_adapter* adapter, const bss_ssid* a, const bss_ssid* b) {
    if (a == nullptr || b == nullptr || a->ssid_len != b->ssid_len) return -1;
    const ULONG len = a->ssid_len <= CORA_MAX_SSID_LEN ? a->ssid_len : CORA_MAX_SSID_LEN;
    return static_cast<int>(wlan_memcmp(adapter, a->ssid, b->ssid, len));
}

// Paired with wlan_release_scan_table_lock around scan table access; both use the adapter's
// scan_table_lock.
[[gnu::weak]] void wlan_request_scan_table_lock(cora_adapter* adapter) {
    wlan_spin_lock(adapter, adapter->scan_table_lock);
}

[[gnu::weak]] void wlan_release_scan_table_lock(cora_adapter* adapter) {
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
}

// Takes the command lock; releases it around each completion.
[[gnu::weak]] cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all) {
    cora_adapter* adapter = priv->adapter;
    // Each pass removes at most one matching command, so no lock is held while a node goes back to
    // the free queue; the loop ends on the first pass that finds none.
    for (;;) {
        cmd_ctrl_node* victim = nullptr;
        wlan_request_cmd_lock(adapter);
        wlan_spin_lock(adapter, adapter->scan_pending_q.lock);
        for (cora_list_node* it = adapter->scan_pending_q.link.next;
             it != nullptr && it != &adapter->scan_pending_q.link; it = it->next) {
            auto* node = cora_container<cmd_ctrl_node>(it);
            // With all nonzero every queued scan command matches; otherwise only those of this
            // interface.
            if (all != 0 || node->priv == priv) {
                victim = node;
                // The queue lock is already held here, so the unlink gets no lock callbacks.
                util_list_unlink(adapter->os_handle, &adapter->scan_pending_q, it, nullptr, nullptr);
                break;
            }
        }
        wlan_spin_unlock(adapter, adapter->scan_pending_q.lock);
        if (victim != nullptr) {
            if (victim->ioctl_req != nullptr) victim->ioctl_req->status_word = status;
            // Removing any scan command clears scan_in_progress for the whole adapter.
            adapter->scan_in_progress = 0;
        }
        wlan_release_cmd_lock(adapter);
        if (victim == nullptr) break;
        // The node returns to the free queue only after the command lock is dropped.
        wlan_insert_cmd_to_free_q(adapter, victim);
    }
    // Always succeeds, even when nothing was queued.
    return CORA_STATUS_SUCCESS;
}

[[gnu::weak]] void wlan_save_curr_bcn(cora_private*) {}
[[gnu::weak]] void wlan_restore_curr_bcn(cora_private*) {}
[[gnu::weak]] cora_status wlan_11d_prepare_dnld_domain_info_cmd(cora_private*) { return CORA_STATUS_SUCCESS; }

[[gnu::weak]] ULONG wlan_11d_get_state(cora_private* priv) { return priv->adapter->state_11d; }
[[gnu::weak]] cora_status wlan_11d_parse_domain_info(cora_adapter*, const UCHAR*, UCHAR, parsed_region_chan_11d*) {
    return CORA_STATUS_FAILURE;
}
[[gnu::weak]] ULONG wlan_11d_chan_2_freq(cora_adapter*, UCHAR channel, UCHAR band) {
    // Channels in the 5 GHz bands map to 5000 + 5 × channel (36 gives 5180); others to 2407 + 5 ×
    // channel (6 gives 2437), except channel 14 at 2484.
    if ((band & (BAND_A | BAND_AN)) != 0) return 5000 + 5U * channel;
    return channel == 14 ? 2484U : 2407 + 5U * channel;
}

// Leaving as the joining code does it: the deauthentication or the ad hoc stop carrying the request.
[[gnu::weak]] cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* bssid) {
    // When not connected no command is queued and the request is not touched.
    if (priv->role.media_connected == 0) return CORA_STATUS_SUCCESS;
    cora_status ret;
    // bss_mode 1 sends a deauthentication to a BSSID; any other mode stops the ad hoc network.
    if (priv->role.bss_mode == 1) {
        static const UCHAR zero[CORA_MAC_ADDR_LEN] = {};
        // A null BSSID, or one of six zero bytes, falls back to the current BSS's BSSID.
        const UCHAR* target = bssid == nullptr || wlan_memcmp(priv->adapter, bssid, zero, CORA_MAC_ADDR_LEN) == 0
                                  ? priv->role.curr_bss_params.bssid
                                  : bssid;
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_DEAUTHENTICATE, HOST_CMD_ACT_SET, 0, request,
                               const_cast<UCHAR*>(target));
    } else {
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_STOP, HOST_CMD_ACT_SET, 0, request, nullptr);
    }
    if (ret != CORA_STATUS_SUCCESS) return ret;
    // With a request the caller must wait for the command response, hence PENDING; without one,
    // queuing the command is enough.
    return request != nullptr ? CORA_STATUS_PENDING : CORA_STATUS_SUCCESS;
}
// The remaining joining entry points only queue the matching command with the caller's data.
[[gnu::weak]] cora_status wlan_associate(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_ASSOCIATE, HOST_CMD_ACT_SET, 0, request, entry);
}
[[gnu::weak]] cora_status wlan_adhoc_start(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_START, HOST_CMD_ACT_SET, 0, request,
                            const_cast<bss_ssid*>(ssid));
}
[[gnu::weak]] cora_status wlan_adhoc_join(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_JOIN, HOST_CMD_ACT_SET, 0, request, entry);
}
