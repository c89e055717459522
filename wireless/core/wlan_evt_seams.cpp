// PLACEHOLDERS, to be deleted at integration: weak stand-ins for neighbours' routines the events and background scan call.
// Each is replaced by the real definition of its owner (scan requests, scan table, 802.11d/h, keys, peer channel).
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_sta.h"

// PLACEHOLDER (scan requests): takes this interface's slices off the scan-pending queue, completing their requests.
// Takes the command lock and the queue's lock.
[[gnu::weak]] cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all) {
    cora_adapter* adapter = priv->adapter;
    for (;;) {
        cmd_ctrl_node* victim = nullptr;
        wlan_request_cmd_lock(adapter);
        wlan_spin_lock(adapter, adapter->scan_pending_q.lock);
        for (cora_list_node* it = adapter->scan_pending_q.link.next; it != &adapter->scan_pending_q.link; it = it->next) {
            auto* node = cora_container<cmd_ctrl_node>(it);
            if (all != 0 || node->priv == priv) {
                util_list_unlink(adapter->os_handle, &adapter->scan_pending_q, it, nullptr, nullptr);
                victim = node;
                break;
            }
        }
        wlan_spin_unlock(adapter, adapter->scan_pending_q.lock);
        if (victim != nullptr) {
            if (victim->ioctl_req != nullptr) victim->ioctl_req->status_word = status;
            adapter->scan_in_progress = 0;
        }
        wlan_release_cmd_lock(adapter);
        if (victim == nullptr) break;
        wlan_insert_cmd_to_free_q(adapter, victim);
    }
    return CORA_STATUS_SUCCESS;
}

// PLACEHOLDER (scan table): removes one entry, moving the later ones down; bodies stay where they are. The caller
// holds the scan-table lock.
[[gnu::weak]] void wlan_scan_delete_table_entry(cora_adapter* adapter, ULONG index) {
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = adapter->num_in_scan_table;
    if (table == nullptr || index >= count || count > CORA_MAX_SCAN_TABLE) return;
    for (ULONG i = index; i + 1 < count; ++i) wlan_memcpy(adapter, &table[i], &table[i + 1], sizeof(bss_descriptor));
    wlan_memset(adapter, &table[count - 1], 0, sizeof(bss_descriptor));
    adapter->num_in_scan_table = count - 1;
}

// PLACEHOLDER (scan table): deletes the entries with this SSID, keeping the current BSS's unless delete_current.
// Takes the scan-table lock.
[[gnu::weak]] int wlan_scan_delete_ssid_table_entry(cora_private* priv, const bss_ssid* ssid, UCHAR delete_current) {
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    if (table == nullptr || ssid == nullptr || ssid->ssid_len > CORA_MAX_SSID_LEN) return 0;
    const cora_curr_bss_params& current = priv->role.curr_bss_params;
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    for (ULONG i = adapter->num_in_scan_table; i > 0; --i) {
        bss_descriptor& entry = table[i - 1];
        if (entry.ssid.ssid_len != ssid->ssid_len ||
            wlan_memcmp(adapter, entry.ssid.ssid, ssid->ssid, ssid->ssid_len) != 0)
            continue;
        const bool is_current = priv->role.media_connected != 0 &&
                                wlan_memcmp(adapter, entry.bssid, current.bssid, CORA_MAC_ADDR_LEN) == 0;
        if (is_current && delete_current == 0) continue;
        wlan_scan_delete_table_entry(adapter, i - 1);
    }
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
    return 0;
}

// PLACEHOLDER (peer channel): the device is never found, so the outputs stay as they are.
[[gnu::weak]] cora_status wlan_find_p2p_device_channel(cora_adapter*, const UCHAR*, UCHAR*, UCHAR*) {
    return CORA_STATUS_FAILURE;
}

// PLACEHOLDER (802.11d).
[[gnu::weak]] ULONG wlan_11d_get_state(cora_private* priv) { return priv->adapter->state_11d; }

// PLACEHOLDERS (802.11h): the transmit pause and the channel switch announcement are not kept yet.
[[gnu::weak]] void wlan_11h_tx_disable(cora_private*) {}
[[gnu::weak]] void wlan_11h_tx_enable(cora_private*) {}
[[gnu::weak]] void wlan_11h_handle_event_chanswann(cora_private*) {}

// PLACEHOLDER (keys): the key-flush commands are not queued yet.
[[gnu::weak]] void wlan_flush_key(cora_private*, ULONG) {}
