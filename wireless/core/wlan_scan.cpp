// Scan requests: the scan entry, the scan command, the scan-pending queue, cancelling, the scan-table lock and flush.
#include "cora_internal.h"
#include "wlan_scan_cmd.h"
#include "wlan_sta.h"
#include "wlan_util.h"

namespace {

constexpr ULONG kSsidListBytes = sizeof(wlan_user_scan_cfg::ssid_list);
static_assert(kSsidListBytes == 340);

// Takes the scan-table lock. Empties the table, or ages it for a keeping broadcast scan.
void prepare_scan_table(cora_adapter* adapter, const wlan_user_scan_cfg* user_cfg) {
    wlan_request_scan_table_lock(adapter);
    if (user_cfg == nullptr || user_cfg->keep_previous_scan == 0) {
        wlan_memset(adapter, adapter->scan_table, 0, CORA_MAX_SCAN_TABLE * sizeof(cora_bss_descriptor));
        adapter->num_in_scan_table = 0;
        adapter->bcn_buf_end = adapter->bcn_buf;
    } else if (user_cfg->ssid_list[0].ssid[0] == 0) {
        bss_descriptor* table = wlan_scan_table(adapter);
        const ULONG count = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table
                                                                               : CORA_MAX_SCAN_TABLE;
        for (ULONG i = 0; i < count; ++i)
            if (table[i].p2p_present == 0) table[i].scan_miss_count++;
    }
    wlan_release_scan_table_lock(adapter);
}

// Builds one pass: the configuration, the channel list and its slices (queued under the queue locks).
cora_status run_pass(cora_private* priv, cora_ioctl_req* request, const wlan_user_scan_cfg* user_cfg,
                     wlan_scan_cmd_config* cfg, chan_scan_param_set* chan_list, UCHAR last_pass) {
    wlan_memset(priv->adapter, cfg, 0, sizeof(*cfg));
    wlan_memset(priv->adapter, chan_list, 0, WLAN_SCAN_CHAN_LIST_ENTRIES * sizeof(chan_scan_param_set));
    UCHAR* chan_tlv = nullptr;
    ULONG max_chan = 0;
    UCHAR filtered = 0;
    UCHAR current_only = 0;
    if (wlan_scan_setup_scan_config(priv, user_cfg, cfg, &chan_tlv, chan_list, &max_chan, &filtered, &current_only) !=
        CORA_STATUS_SUCCESS) {
        if (request != nullptr) request->status_word = CORA_ERROR_SCAN_FAILED;
        return CORA_STATUS_FAILURE;
    }
    return wlan_scan_channel_list(priv, request, max_chan, filtered, cfg, chan_tlv, chan_list, last_pass);
}

}  // namespace

// Runs in the request's caller context. Takes the scan-table lock, then the scan-pending queue's lock, then the
// command lock, one at a time.
cora_status wlan_scan_networks(cora_private* priv, cora_ioctl_req* request, wlan_user_scan_cfg* user_cfg) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    auto* cfg = static_cast<wlan_scan_cmd_config*>(wlan_malloc(adapter, sizeof(wlan_scan_cmd_config), 0));
    auto* chan_list = static_cast<chan_scan_param_set*>(
        wlan_malloc(adapter, WLAN_SCAN_CHAN_LIST_ENTRIES * sizeof(chan_scan_param_set), 0));
    const bool combo = request != nullptr && user_cfg != nullptr && req_sub_command(request) == CORA_OID_SCAN_COMBO;
    UCHAR* saved_ssids = combo ? static_cast<UCHAR*>(wlan_malloc(adapter, kSsidListBytes, 0)) : nullptr;
    if (cfg == nullptr || chan_list == nullptr || (combo && saved_ssids == nullptr)) {
        if (cfg == nullptr) PRINTM(CORA_PRINT_ERROR, "Memory allocation for pscan_cfg_out failed!\n");
        else PRINTM(CORA_PRINT_ERROR, "Failed to allocate scan_chan_list\n");
        wlan_mfree(adapter, cfg);
        wlan_mfree(adapter, chan_list);
        wlan_mfree(adapter, saved_ssids);
        if (request != nullptr) request->status_word = CORA_ERROR_NO_RESOURCE;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    if (combo) {
        PRINTM(CORA_PRINT_INFO, "Combo Scan request received\n");
        wlan_memcpy(adapter, saved_ssids, user_cfg->ssid_list, kSsidListBytes);
        wlan_memset(adapter, user_cfg->ssid_list, 0, kSsidListBytes);
    }
    // A combined scan sends its broadcast slices first; only the last slice of the last pass carries the request.
    cora_status ret = run_pass(priv, request, user_cfg, cfg, chan_list, combo ? 0 : 1);
    if (combo) {
        wlan_memcpy(adapter, user_cfg->ssid_list, saved_ssids, kSsidListBytes);
        if (ret == CORA_STATUS_SUCCESS) ret = run_pass(priv, request, user_cfg, cfg, chan_list, 1);
    }
    if (ret != CORA_STATUS_SUCCESS) {
        wlan_cancel_pending_scan_cmds(priv, CORA_ERROR_REQUEST_FAILED, 0);
    } else {
        prepare_scan_table(adapter, user_cfg);
        if (cora_list_node* first = wlan_list_dequeue(adapter, &adapter->scan_pending_q)) {
            wlan_request_cmd_lock(adapter);
            flag_write(adapter->scan_in_progress, 1);
            wlan_release_cmd_lock(adapter);
            wlan_insert_cmd_to_pending_q(adapter, cora_container<cmd_ctrl_node>(first), 1);
        }
    }
    wlan_mfree(adapter, saved_ssids);
    wlan_mfree(adapter, chan_list);
    wlan_mfree(adapter, cfg);
    LEAVE();
    return ret;
}

// Runs in the request's caller context; see wlan_scan_networks for the locks.
cora_status wlan_scan_specific_ssid(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // An SSID longer than an SSID entry holds is refused rather than cut: a cut SSID would find another network.
    if (ssid == nullptr || ssid->ssid_len > CORA_MAX_SSID_LEN) {
        if (request != nullptr) request->status_word = CORA_ERROR_SCAN_FAILED;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    auto* user_cfg = static_cast<wlan_user_scan_cfg*>(wlan_malloc(adapter, sizeof(wlan_user_scan_cfg), 0));
    if (user_cfg == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Memory allocation for pscan_cfg failed!\n");
        if (request != nullptr) request->status_word = CORA_ERROR_NO_RESOURCE;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    wlan_memset(adapter, user_cfg, 0, sizeof(*user_cfg));
    wlan_memcpy(adapter, user_cfg->ssid_list[0].ssid, ssid->ssid, ssid->ssid_len);
    user_cfg->keep_previous_scan = 1;
    user_cfg->scan_type = USER_SCAN_ACTIVE;
    if (priv->bss_type == CORA_BSS_TYPE_WFD && ssid->ssid_len > 7) {
        adapter->wfd_search_flag = 1;
        adapter->wfd_search_target.mode = CORA_WFD_FILTER_GO;
        adapter->wfd_search_target.ssid_len = ssid->ssid_len;
        wlan_memcpy(adapter, adapter->wfd_search_target.ssid, ssid->ssid, CORA_MAX_SSID_LEN);
    }
    cora_status ret = wlan_scan_networks(priv, request, user_cfg);
    wlan_mfree(adapter, user_cfg);
    LEAVE();
    return ret;
}

// Builds a slice: runs in the main process or the request's caller context; takes no lock.
cora_status wlan_cmd_802_11_scan(cora_private*, UCHAR* cmd_buf, void* data_buf) {
    const auto* cfg = static_cast<const wlan_scan_cmd_config*>(data_buf);
    if (cfg == nullptr || cfg->tlv_buf_len > WLAN_SCAN_TLV_BUF_SIZE) return CORA_STATUS_FAILURE;
    cora_writer out = cmd_writer(cmd_buf);
    out.u8(HOST_CMD_HEADER_SIZE, cfg->bss_mode);
    out.bytes(HOST_CMD_HEADER_SIZE + 1, cfg->specific_bssid, CORA_MAC_ADDR_LEN);
    out.bytes(SCAN_CMD_FIXED_SIZE, cfg->tlv_buf, cfg->tlv_buf_len);
    if (!out.ok) return CORA_STATUS_FAILURE;
    cmd_set_code(cmd_buf, HostCmd_CMD_802_11_SCAN);
    cmd_set_size(cmd_buf, static_cast<USHORT>(cfg->tlv_buf_len + SCAN_CMD_FIXED_SIZE));
    return CORA_STATUS_SUCCESS;
}

// Takes the scan-pending queue's lock.
void wlan_queue_scan_cmd(cora_private* priv, cmd_ctrl_node* node) {
    if (node == nullptr) return;
    wlan_list_push_back(priv->adapter, &priv->adapter->scan_pending_q, &node->link);
}

// Takes the command lock and, inside it, the scan-pending queue's lock; releases both around each completion.
cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    cora_list* queue = &adapter->scan_pending_q;
    for (;;) {
        cmd_ctrl_node* victim = nullptr;
        wlan_request_cmd_lock(adapter);
        wlan_spin_lock(adapter, queue->lock);
        for (cora_list_node* it = queue->link.next; it != nullptr && it != &queue->link; it = it->next) {
            auto* node = cora_container<cmd_ctrl_node>(it);
            if (all != 0 || node->priv == priv) {
                victim = node;
                util_list_unlink(adapter->os_handle, queue, it, nullptr, nullptr);
                break;
            }
        }
        wlan_spin_unlock(adapter, queue->lock);
        if (victim == nullptr) {
            wlan_release_cmd_lock(adapter);
            break;
        }
        if (victim->ioctl_req != nullptr) victim->ioctl_req->status_word = status;
        flag_write(adapter->scan_in_progress, 0);
        wlan_release_cmd_lock(adapter);
        wlan_insert_cmd_to_free_q(adapter, victim);
    }
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_scan_state(cora_adapter* adapter, UCHAR* out) {
    *out = flag_read(adapter->scan_in_progress) != 0 ? 1 : 0;
    PRINTM(CORA_PRINT_INFO, "CORA Scan State: %d\n", *out);
    return CORA_STATUS_SUCCESS;
}

// Takes the scan-table lock (raises to DISPATCH level until released).
void wlan_request_scan_table_lock(cora_adapter* adapter) { wlan_spin_lock(adapter, adapter->scan_table_lock); }

// Releases the scan-table lock.
void wlan_release_scan_table_lock(cora_adapter* adapter) { wlan_spin_unlock(adapter, adapter->scan_table_lock); }

// Takes the scan-table lock. The beacon bodies go with the entries, under the same lock, so no reader sees an entry
// pointing at a body being cleared.
cora_status wlan_flush_scan_table(cora_adapter* adapter) {
    PRINTM(CORA_PRINT_INFO, "Flushing scan table\n");
    wlan_request_scan_table_lock(adapter);
    wlan_memset(adapter, adapter->scan_table, 0, CORA_MAX_SCAN_TABLE * sizeof(cora_bss_descriptor));
    adapter->num_in_scan_table = 0;
    wlan_memset(adapter, adapter->bcn_buf, 0, CORA_BCN_BUF_SIZE);
    adapter->bcn_buf_end = adapter->bcn_buf;
    wlan_release_scan_table_lock(adapter);
    return CORA_STATUS_SUCCESS;
}

int wlan_ssid_cmp(cora_adapter* adapter, const bss_ssid* a, const bss_ssid* b) {
    if (a == nullptr || b == nullptr || a->ssid_len != b->ssid_len) return -1;
    const ULONG len = a->ssid_len < CORA_MAX_SSID_LEN ? a->ssid_len : CORA_MAX_SSID_LEN;
    return wlan_memcmp(adapter, a->ssid, b->ssid, len);
}
