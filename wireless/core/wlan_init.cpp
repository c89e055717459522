// Device and interface records: locks, lists and timers, default values, the BSS priority table, start-up and teardown.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

// Holds each device's locks, lists and timers, and resets adapter and interface defaults before
// every firmware start-up. It also builds and tears down the BSS priority table that interfaces
// join by priority. wlan_allocate_adapter and wlan_init_lock_list run before wlan_init_fw, which
// resets defaults, initialises each interface, queues the start-up commands and reports readiness
// once through wlan_init_fw_complete. wlan_free_adapter, wlan_free_lock_list and wlan_free_timer
// undo these steps; each tolerates partly finished set-up. The two operation tables bind a role to
// its handlers, and cora_ops_tables lists them, ending with nullptr.
const cora_operations kStationOps = {
    wlan_ops_sta_init_cmd,        wlan_ops_sta_ioctl,         wlan_ops_sta_prepare_cmd, wlan_ops_sta_process_cmdresp,
    wlan_ops_sta_process_rx_packet, wlan_ops_sta_process_event, wlan_ops_sta_process_txpd, CORA_BSS_ROLE_STA,
};

const cora_operations kUapOps = {
    wlan_ops_uap_init_cmd,        wlan_ops_uap_ioctl,         wlan_ops_uap_prepare_cmd, wlan_ops_uap_process_cmdresp,
    wlan_ops_uap_process_rx_packet, wlan_ops_uap_process_event, wlan_ops_uap_process_txpd, CORA_BSS_ROLE_UAP,
};

constexpr ULONG kCmdTimerStartMs = 60000;
constexpr ULONG kWfdAgeoutMs = 6000;
constexpr USHORT kDefaultTxBufSize = 0x800;

// A list without its lock would be used unguarded: a lock that cannot be made fails the registration.
bool init_list(cora_adapter* adapter, cora_list* list) {
    util_list_head_init(list, wlan_new_lock(adapter));
    return list->lock != nullptr;
}

// Hands the OS free-lock callback along, so the list's lock is released together with the list.
void free_list(cora_adapter* adapter, cora_list* list) {
    util_list_head_free(adapter->os_handle, list, adapter->callbacks.os_free_lock);
}

void free_locked_value(cora_adapter* adapter, cora_locked_value* value) {
    // A value's lock is freed only when the value's flags mark it as owned; a shared lock is only
    // forgotten.
    if ((value->flags & CORA_LOCKED_VALUE_OWNS_LOCK) != 0) wlan_free_lock(adapter, value->lock);
    value->lock = nullptr;
    value->flags = 0;
}

// The MAC-control word an interface starts with, by the frame form the OS side uses.
USHORT initial_pkt_filter(UCHAR frame_type) {
    // None of the three starting words has the 0x0008 or 0x2000 bits that the join code sets and
    // clears later. For example, frame_type 2 starts with 0x1011, and an unlisted type starts with
    // 0x0001.
    switch (frame_type) {
    case 0: return 0x0011;
    case 2: return 0x1011;
    default: return 0x0001;
    }
}

// Builds the sleep-confirm transfer in advance, at every adapter init, so it is ready when the
// device asks. It does nothing before wlan_allocate_adapter has made the buffer.
void prepare_sleep_confirm(cora_adapter* adapter) {
    cora_buffer* buffer = adapter->sleep_cfm_buf;
    if (buffer == nullptr) return;
    buffer->buffer_type = CORA_BUF_TYPE_CMD;
    // The writer is bounded by the transfer size, and data_len is set to that same size.
    cora_writer w{buffer->data + buffer->data_offset, SLEEP_CFM_TRANSFER_SIZE};
    w.u32(offsetof(sleep_confirm_transfer, type_word), CORA_USB_TYPE_CMD);
    w.u16(offsetof(sleep_confirm_transfer, header) + HOST_CMD_OFF_CODE, HostCmd_CMD_PS_MODE_ENH);
    w.u16(offsetof(sleep_confirm_transfer, header) + HOST_CMD_OFF_SIZE, static_cast<USHORT>(SLEEP_CFM_CMD_SIZE));
    w.u16(offsetof(sleep_confirm_transfer, header) + HOST_CMD_OFF_SEQ, 0);
    w.u16(offsetof(sleep_confirm_transfer, header) + HOST_CMD_OFF_RESULT, 0);
    w.u16(offsetof(sleep_confirm_transfer, action), SLEEP_CONFIRM);
    w.u16(offsetof(sleep_confirm_transfer, resp_ctrl), 1);
    buffer->data_len = SLEEP_CFM_TRANSFER_SIZE;
}

}  // namespace

// Ends with nullptr so a walker can stop without a count.
const cora_operations* const cora_ops_tables[] = {&kStationOps, &kUapOps, nullptr};

// Any lock that cannot be made returns FAILURE at once. Locks made before it are kept for
// wlan_free_lock_list, which frees whatever is set.
cora_status wlan_init_lock_list(cora_adapter* adapter) {
    void** adapter_locks[] = {&adapter->adapter_lock, &adapter->main_proc_lock, &adapter->cmd_lock,
                              &adapter->scan_table_lock};
    for (void** lock : adapter_locks) {
        *lock = wlan_new_lock(adapter);
        if (*lock == nullptr) return CORA_STATUS_FAILURE;
    }
    // Interface slots without an interface are skipped, here and in every later per-interface
    // loop.
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        void** priv_locks[] = {&priv->rx_lock, &priv->wmm_lock, &priv->curr_bcn_lock};
        for (void** lock : priv_locks) {
            *lock = wlan_new_lock(adapter);
            if (*lock == nullptr) return CORA_STATUS_FAILURE;
        }
    }
    bool ok = true;
    cora_list* adapter_lists[] = {&adapter->rx_data_q,      &adapter->bypass_txq,     &adapter->cmd_free_q,
                                  &adapter->cmd_pending_q,  &adapter->scan_pending_q, &adapter->event_q};
    // init_list is the left operand, so every list is still set up after an earlier one fails; the
    // failure is only remembered in ok.
    for (cora_list* list : adapter_lists) ok = init_list(adapter, list) && ok;
    // Every row is set up: an interface may name any priority row, not only those below the interface count.
    for (ULONG row = 0; row < CORA_MAX_BSS_NUM; ++row) {
        ok = init_list(adapter, &adapter->bss_prio_tbl[row].head) && ok;
        adapter->bss_prio_tbl[row].current = nullptr;
        adapter->bss_prio_tbl[row].members = 0;
        adapter->bss_prio_tbl[row].advances_due = 0;
    }
    // No row has members yet; wlan_add_bsspriotbl sets one bit per occupied priority.
    adapter->bss_prio_rows = 0;
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        for (cora_list& tid : priv->tid_tbl) ok = init_list(adapter, &tid) && ok;
        ok = init_list(adapter, &priv->tx_ba_stream_tbl) && ok;
        ok = init_list(adapter, &priv->rx_reorder_tbl) && ok;
        // Both counters are guarded by wmm_lock, which the loop above has already created; queued
        // packets start at 0 and the highest queued priority starts at 7.
        util_scalar_init(adapter->os_handle, &priv->tx_pkt_queued, 0, priv->wmm_lock, adapter->callbacks.os_init_lock);
        util_scalar_init(adapter->os_handle, &priv->highest_queued_prio, 7, priv->wmm_lock,
                         adapter->callbacks.os_init_lock);
        ok = init_list(adapter, &priv->sta_list) && ok;
    }
    if (!ok) return CORA_STATUS_FAILURE;
    return CORA_STATUS_SUCCESS;
}

// Each freed lock is set to nullptr, so running this again or after a partial init does not free a
// lock twice through these fields.
void wlan_free_lock_list(cora_adapter* adapter) {
    void** adapter_locks[] = {&adapter->adapter_lock, &adapter->main_proc_lock, &adapter->cmd_lock,
                              &adapter->scan_table_lock};
    for (void** lock : adapter_locks) {
        wlan_free_lock(adapter, *lock);
        *lock = nullptr;
    }
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        void** priv_locks[] = {&priv->rx_lock, &priv->wmm_lock, &priv->curr_bcn_lock};
        for (void** lock : priv_locks) {
            wlan_free_lock(adapter, *lock);
            *lock = nullptr;
        }
    }
    // All six adapter lists set up by wlan_init_lock_list are freed, along with every priority
    // row, not only the rows below the interface count.
    free_list(adapter, &adapter->rx_data_q);
    free_list(adapter, &adapter->bypass_txq);
    free_list(adapter, &adapter->cmd_free_q);
    free_list(adapter, &adapter->cmd_pending_q);
    free_list(adapter, &adapter->scan_pending_q);
    free_list(adapter, &adapter->event_q);
    for (ULONG row = 0; row < CORA_MAX_BSS_NUM; ++row) free_list(adapter, &adapter->bss_prio_tbl[row].head);
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        free_list(adapter, &priv->sta_list);
        for (cora_list& tid : priv->tid_tbl) free_list(adapter, &tid);
        free_list(adapter, &priv->tx_ba_stream_tbl);
        free_list(adapter, &priv->rx_reorder_tbl);
        free_locked_value(adapter, &priv->tx_pkt_queued);
        free_locked_value(adapter, &priv->highest_queued_prio);
    }
}

// Each of the six timers gets an OS handle bound to its callback, with the adapter as context. A
// timer whose init fails, or whose init returns no handle, leaves its handle nullptr and stops the
// loop. Timers made before it stay, for wlan_free_timer.
cora_status wlan_init_timer(cora_adapter* adapter) {
    struct timer_row {
        cora_timer* timer;
        void (*callback)(void*);
    };
    const timer_row rows[] = {
        {&adapter->device_hb_timer, wlan_device_heart_beat},
        {&adapter->host_hb_timer, wlan_host_heart_beat},
        {&adapter->cmd_timer, wlan_cmd_timeout_func},
        {&adapter->hs_timer, wlan_cmd_hs_timeout},
        {&adapter->scan_timer, wlan_schedule_scan_timer_callback},
        {&adapter->wfd_ageout_timer, wlan_ageout_wfd_entries},
    };
    if (adapter->callbacks.os_init_timer == nullptr) return CORA_STATUS_FAILURE;
    for (const timer_row& row : rows) {
        // The armed flag is cleared before the handle exists, so no start or stop call sees a
        // stale armed state.
        flag_write(row.timer->armed, 0);
        if (adapter->callbacks.os_init_timer(adapter->os_handle, &row.timer->handle, row.callback, adapter) !=
                CORA_STATUS_SUCCESS ||
            row.timer->handle == nullptr) {
            row.timer->handle = nullptr;
            return CORA_STATUS_FAILURE;
        }
    }
    return CORA_STATUS_SUCCESS;
}

// A nullptr handle is skipped, so this follows a failed wlan_init_timer. Every timer ends unarmed
// with no handle.
void wlan_free_timer(cora_adapter* adapter) {
    cora_timer* timers[] = {&adapter->device_hb_timer, &adapter->host_hb_timer, &adapter->cmd_timer,
                            &adapter->hs_timer,        &adapter->scan_timer,    &adapter->wfd_ageout_timer};
    for (cora_timer* timer : timers) {
        if (timer->handle != nullptr && adapter->callbacks.os_free_timer != nullptr)
            adapter->callbacks.os_free_timer(adapter->os_handle, timer->handle);
        timer->handle = nullptr;
        flag_write(timer->armed, 0);
    }
}

void cora_start_timers(cora_adapter* adapter) {
    // Each timer is armed only when not yet armed, so a repeated call does not restart a running
    // timer. The scan and host-sleep timers are not started here.
    if (!flag_read(adapter->cmd_timer.armed)) wlan_start_timer(adapter, &adapter->cmd_timer, 0, kCmdTimerStartMs);
    // A heart beat with period 0 is switched off; arming it would make it fire without pause.
    if (!flag_read(adapter->host_hb_timer.armed) && adapter->host_hb_timer.period_ms != 0)
        wlan_start_timer(adapter, &adapter->host_hb_timer, 0, adapter->host_hb_timer.period_ms);
    if (!flag_read(adapter->device_hb_timer.armed) && adapter->device_hb_timer.period_ms != 0)
        wlan_start_timer(adapter, &adapter->device_hb_timer, 0, adapter->device_hb_timer.period_ms);
    if (!flag_read(adapter->wfd_ageout_timer.armed))
        wlan_start_timer(adapter, &adapter->wfd_ageout_timer, 1, kWfdAgeoutMs);
}

// The scan timer is not in this list; wlan_free_adapter stops it together with the others.
void cora_stop_timers(cora_adapter* adapter) {
    cora_timer* timers[] = {&adapter->wfd_ageout_timer, &adapter->cmd_timer, &adapter->hs_timer,
                            &adapter->host_hb_timer, &adapter->device_hb_timer};
    for (cora_timer* timer : timers)
        if (flag_read(timer->armed)) wlan_stop_timer(adapter, timer);
}

// On failure, allocations made before the failing one stay in the adapter for wlan_free_adapter to
// release.
cora_status wlan_allocate_adapter(cora_adapter* adapter) {
    adapter->scan_table = static_cast<cora_bss_descriptor*>(
        wlan_malloc(adapter, static_cast<ULONG>(sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE), 0));
    if (adapter->scan_table == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate scan table\n");
        return CORA_STATUS_FAILURE;
    }
    if (wlan_alloc_cmd_buffer(adapter) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate command buffer\n");
        return CORA_STATUS_FAILURE;
    }
    // Without it a device in pre-sleep could never be confirmed asleep, and no command would leave again.
    adapter->sleep_cfm_buf = wlan_alloc_cora_buffer(adapter, SLEEP_CFM_TRANSFER_SIZE, 0, CORA_ALLOC_FROM_MEMORY);
    if (adapter->sleep_cfm_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate sleep confirm buffer\n");
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Pending commands of every BSS are cancelled first, then the command in flight is taken.
void wlan_cancel_all_cmds(cora_adapter* adapter) {
    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    // A request still waiting on the command in flight is answered too: no response will come for it now.
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* current = adapter->curr_cmd;
    // curr_cmd is cleared under the command lock and the node is handled after the lock is
    // released, so no response handler can pick it up in between.
    wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    if (current != nullptr) {
        if (current->ioctl_req != nullptr) current->ioctl_req->status_word = CORA_ERROR_CMD_CANCELLED;
        wlan_insert_cmd_to_free_q(adapter, current);
    }
}

void wlan_free_adapter(cora_adapter* adapter) {
    if (adapter == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "The adapter is NULL\n");
        return;
    }
    // Every timer stops first, armed or not (the flag is read without a lock), the host-sleep timer too: none may
    // run into what is freed below.
    cora_timer* timers[] = {&adapter->wfd_ageout_timer, &adapter->cmd_timer, &adapter->scan_timer,
                            &adapter->hs_timer, &adapter->host_hb_timer, &adapter->device_hb_timer};
    for (cora_timer* timer : timers) wlan_stop_timer(adapter, timer);
    wlan_cancel_all_cmds(adapter);
    wlan_flush_event_queue(adapter);
    // A nullptr link means wlan_init_lock_list never set up the list, so it is not walked. Each
    // queued receive buffer is completed as failed rather than dropped.
    if (adapter->rx_data_q.link.next != nullptr)
        while (cora_list_node* node = wlan_list_dequeue(adapter, &adapter->rx_data_q))
            wlan_recv_complete(adapter, cora_container<cora_buffer>(node), CORA_USB_EP_DATA, CORA_STATUS_FAILURE);
    PRINTM(CORA_PRINT_INFO, "Free Command buffer\n");
    wlan_free_cmd_buffer(adapter);
    PRINTM(CORA_PRINT_INFO, "Free ScanTable\n");
    // The pointers are set to nullptr after freeing, so a second teardown does not free them again
    // through these fields.
    wlan_mfree(adapter, adapter->scan_table);
    adapter->scan_table = nullptr;
    wlan_free_cora_buffer(adapter, adapter->sleep_cfm_buf);
    adapter->sleep_cfm_buf = nullptr;
}

// Resets the adapter's run-time state before each firmware start-up; it allocates nothing. For
// example, max_tx_buf_setting 0 gives max_tx_buf_size 0x800, and a setting of 0x1000 gives 0x1000.
void wlan_init_adapter(cora_adapter* adapter) {
    adapter->max_tx_buf_size = adapter->max_tx_buf_setting != 0 ? static_cast<USHORT>(adapter->max_tx_buf_setting)
                                                                 : kDefaultTxBufSize;
    adapter->tx_buf_size = kDefaultTxBufSize;
    adapter->curr_tx_buf_size = kDefaultTxBufSize;
    flag_write(adapter->hw_status, CORA_HW_INITIALIZING);
    adapter->current_event_id = 0;
    adapter->current_event_buf = nullptr;
    flag_write(adapter->data_sent, 0);
    flag_write(adapter->cmd_sent, 0);
    flag_write(adapter->cmd_resp_received, 0);
    flag_write(adapter->event_received, 0);
    flag_write(adapter->data_received, 0);
    adapter->cmd_timeout_count = 0;
    adapter->last_init_cmd = 0;
    // Cleared so wlan_init_fw_complete reports once for this start-up.
    adapter->init_fw_reported = 0;
    flag_write(adapter->scan_in_progress, 0);

    wlan_11d_init(adapter);
    wlan_11h_init(adapter);
    wlan_wmm_init(adapter);

    // Only an allocated table is cleared; the entry count is reset in any case.
    if (adapter->scan_table != nullptr)
        wlan_memset(adapter, adapter->scan_table, 0, static_cast<ULONG>(sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE));
    adapter->num_in_scan_table = 0;
    adapter->scan_probes = 2;
    adapter->scan_type = 1;
    adapter->scan_mode = 3;
    adapter->scan_chan_gap = 10;
    adapter->specific_scan_time = 110;
    adapter->active_scan_time = 110;
    adapter->scan_progress[0] = 0;
    adapter->scan_progress[1] = 0;

    adapter->tx_blocked = 0;
    adapter->uapsd_ps_mode = 0;
    // Power save is on unless the setting is 2; wlan_adapter_init_cmd queues the power-save
    // command only when this is 1.
    adapter->ps_mode = adapter->ps_mode_setting == 2 ? 0 : 1;
    flag_write(adapter->ps_state, PS_STATE_AWAKE);
    flag_write(adapter->sleep_cfm_resp_posted, 0);
    adapter->sleep_period = 0;
    adapter->auto_deep_sleep_enabled = 0;
    adapter->multiple_dtim = 1;
    adapter->local_listen_interval = 0;
    adapter->null_pkt_interval = 0;
    adapter->bcn_miss_time_out = 5;
    adapter->adhoc_awake_period = 0;
    adapter->delay_to_ps = 1000;
    // A setting of 0 falls back to mode 1.
    adapter->ps_param_mode = adapter->ps_param_mode_setting == 0 ? 1 : adapter->ps_param_mode_setting;
    prepare_sleep_confirm(adapter);
    adapter->auto_deep_sleep_at_init = adapter->auto_deep_sleep_mode == 2 ? 0 : 1;
    adapter->null_packet_due = 0;
    flag_write(adapter->wakeup_requested, 0);
    flag_write(adapter->wakeup_attempted, 0);
    flag_write(adapter->hs_configured, 0);
    adapter->hs_conditions = 2;
    adapter->hs_gpio = 0xff;
    adapter->hs_gap = 0xff;
    flag_write(adapter->hs_activated, 0);
    flag_write(adapter->hs_cancel_posted, 0);
    wlan_memset(adapter, adapter->current_event_body, 0, sizeof(adapter->current_event_body));

    // These are the fields wlan_ret_get_hw_spec fills, zeroed so a start-up without that answer
    // leaves no stale capabilities.
    adapter->fw_release_number = 0;
    adapter->number_of_antennas = 0;
    adapter->fw_capability = 0;
    adapter->region_code = 0;
    adapter->fw_bands = 0;
    adapter->adhoc_start_band = 0;
    adapter->config_bands = 0;
    adapter->hw_ht_capability = 0;
    adapter->usr_dot_11n_dev_cap_bg = 0;
    adapter->usr_dot_11n_dev_cap_a = 0;
    adapter->hw_dev_mcs_support = 0;
    adapter->htstream_cfg = 0;
    adapter->adhoc_11n_enabled = 0;
    adapter->hw_spec_extra = 0;
    adapter->radio_on = 1;

    // Mode 2 maps to 0, and any other value is kept; wlan_init_fw skips the start-up commands when
    // the result is 1.
    adapter->skip_init_cmds = adapter->init_cmd_mode == 2 ? 0 : adapter->init_cmd_mode;
    adapter->pending_bridged_pkts = 0;
    adapter->rx_pause_flag = 0;
    adapter->last_transfer_len = 0;
    wlan_memset(adapter, adapter->scratch_area, 0, sizeof(adapter->scratch_area));
    wlan_memset(adapter, adapter->bcn_buf, 0, sizeof(adapter->bcn_buf));
    // The end pointer equal to the start marks an empty beacon buffer.
    adapter->bcn_buf_end = adapter->bcn_buf;
}

// Resets one interface's defaults, then adds it to the priority table. The result is that of the
// table insert.
cora_status wlan_init_priv(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    // All-0xff bytes mark the address as unset, and wlan_ret_get_hw_spec then replaces it with the
    // permanent address.
    for (UCHAR& byte : priv->curr_addr) byte = 0xff;
    priv->curr_pkt_filter = initial_pkt_filter(priv->frame_type);
    priv->tx_bf_cap = adapter->tx_bf_cap_setting;

    // The whole role record is zeroed first, so only the defaults below are nonzero.
    wlan_memset(adapter, &priv->role, 0, sizeof(priv->role));
    cora_role_state& role = priv->role;
    role.bss_mode = 1;
    role.is_rate_auto = 1;
    role.rssi_avg_factor_1 = 8;
    role.rssi_avg_factor_2 = 8;
    role.wep_status = 1;
    // 0xff here is the same value the join code treats as automatic authentication, so no auth TLV
    // is sent until it is changed.
    role.auth_mode = 0xff;
    role.encryption_mode = 0;
    role.adhoc_beacon_period = 100;
    role.listen_interval = 10;
    // Channel 6 is a first default; wlan_ret_get_hw_spec may change it to 36 for A-band hardware.
    role.adhoc_channel = 6;
    role.adhoc_auto_sel = 1;
    role.wmm_enabled = 1;
    flag_write(role.port_ctrl_mode, 0);
    role.port_open = 0;
    for (USHORT& seq : priv->rx_ba.rx_seq) seq = CORA_RX_SEQ_NONE;

    // An interface with bss_num 2 needs the ageout timer even before cora_start_timers runs; the
    // armed check avoids starting it twice.
    if (priv->bss_num == 2 && !flag_read(adapter->wfd_ageout_timer.armed))
        wlan_start_timer(adapter, &adapter->wfd_ageout_timer, 1, kWfdAgeoutMs);
    return wlan_add_bsspriotbl(priv);
}

// Returns SUCCESS when no command is pending after the start-up chain, so the hardware is ready at
// once. Returns PENDING when commands are queued and the main process was started; readiness then
// comes later. Returns FAILURE on any interface or chain failure.
cora_status wlan_init_fw(cora_adapter* adapter) {
    wlan_init_adapter(adapter);
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        if (adapter->priv[i] == nullptr) continue;
        if (wlan_init_priv(adapter->priv[i]) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    }
    // The start-up chain runs through the first interface's role handler with its start flag set
    // to 1, unless skip_init_cmds is 1.
    if (adapter->skip_init_cmds != 1) {
        cora_private* first = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
        if (first != nullptr && first->ops.init_cmd(first, 1) == CORA_STATUS_FAILURE) return CORA_STATUS_FAILURE;
    }
    if (util_list_peek_head(adapter->os_handle, &adapter->cmd_pending_q, adapter->callbacks.os_spin_lock,
                            adapter->callbacks.os_spin_unlock) == nullptr) {
        flag_write(adapter->hw_status, CORA_HW_READY);
        return CORA_STATUS_SUCCESS;
    }
    return cora_main_process(adapter) == CORA_STATUS_FAILURE ? CORA_STATUS_FAILURE : CORA_STATUS_PENDING;
}

cora_status wlan_init_fw_complete(cora_adapter* adapter) {
    // SUCCESS is reported only when hw_status reached CORA_HW_READY; any other state reports
    // FAILURE.
    cora_status status = flag_read(adapter->hw_status) == CORA_HW_READY ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    // The OS side waits for exactly one answer per start-up.
    if (adapter->init_fw_reported) return status;
    adapter->init_fw_reported = 1;
    if (adapter->callbacks.os_init_fw_complete == nullptr) return status;
    return adapter->callbacks.os_init_fw_complete(adapter->os_handle, status);
}

cora_status wlan_report_shutdown_complete(cora_adapter* adapter) {
    // The state changes before the callback, so the OS side sees the device shut down when it is
    // told.
    flag_write(adapter->hw_status, CORA_HW_SHUT_DOWN);
    if (adapter->callbacks.os_shutdown_fw_complete == nullptr) return CORA_STATUS_SUCCESS;
    return adapter->callbacks.os_shutdown_fw_complete(adapter->os_handle, CORA_STATUS_SUCCESS);
}

// Runs the four per-interface cleanups in a fixed order: transmit and receive, priority table,
// saved beacon, station list.
void wlan_release_priv_resources(cora_private* priv) {
    wlan_clean_txrx(priv);
    wlan_delete_bsspriotbl(priv);
    wlan_release_curr_bcn(priv);
    wlan_delete_station_list(priv);
}

// Appends a node for this interface to the row of its bss_priority, marks the row occupied in
// bss_prio_rows and, for a row without a cursor, points the cursor at the new node.
cora_status wlan_add_bsspriotbl(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    auto* node = static_cast<cora_bss_prio_node*>(wlan_malloc(adapter, sizeof(cora_bss_prio_node), 0));
    if (node == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate bsspriotbl\n");
        return CORA_STATUS_FAILURE;
    }
    // The node links to itself until the push puts it in the row.
    node->link.prev = &node->link;
    node->link.next = &node->link;
    node->priv = priv;
    cora_bss_prio_row& row = adapter->bss_prio_tbl[priv->bss_priority];
    wlan_list_push_back(adapter, &row.head, &node->link);
    // The row's cursor moves only under the row's lock (the transmit scan shares it).
    wlan_spin_lock(adapter, row.head.lock);
    interlocked_write(&row.members, row.members + 1);
    // Bit n of bss_prio_rows stands for row n; for example, priority 2 sets bit value 4.
    interlocked_set_bits(&adapter->bss_prio_rows, static_cast<LONG>(1L << priv->bss_priority), true);
    if (row.current == nullptr) row.current = &node->link;
    wlan_spin_unlock(adapter, row.head.lock);
    return CORA_STATUS_SUCCESS;
}

// Scans every row and removes each node of this interface, duplicates included, then fixes the
// row's count, occupancy bit and cursor.
void wlan_delete_bsspriotbl(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    for (ULONG i = 0; i < CORA_MAX_BSS_NUM; ++i) {
        cora_bss_prio_row& row = adapter->bss_prio_tbl[i];
        if (i < adapter->interface_count)
            PRINTM(CORA_PRINT_INFO, "Delete BSS priority table, index = %d, i = %d, phead = %p, pcur = %p\n",
                   priv->bss_index, static_cast<int>(i), static_cast<void*>(&row.head), static_cast<void*>(row.current));
        // A row whose cursor was never set, or whose list was never set up, has no nodes to
        // remove.
        if (row.current == nullptr || row.head.link.next == nullptr) continue;
        cora_list_node* node = row.head.link.next;
        LONG removed = 0;
        while (node != &row.head.link) {
            // The next link is read before the node may be unlinked and freed.
            cora_list_node* next = node->next;
            auto* prio = cora_container<cora_bss_prio_node>(node);
            if (prio->priv == priv) {
                PRINTM(CORA_PRINT_INFO, "Delete node, pnode = %p, pnext = %p\n", static_cast<void*>(node),
                       static_cast<void*>(next));
                wlan_list_unlink(adapter, &row.head, node);
                ++removed;
                wlan_mfree(adapter, prio);
            }
            node = next;
        }
        wlan_spin_lock(adapter, row.head.lock);
        // The count never goes below zero; for example, members 1 and removed 2 give 0, which
        // clears the row's bit.
        interlocked_write(&row.members, row.members > removed ? row.members - removed : 0);
        if (row.members == 0) interlocked_set_bits(&adapter->bss_prio_rows, static_cast<LONG>(1L << i), false);
        row.current = &row.head.link;
        wlan_spin_unlock(adapter, row.head.lock);
    }
}
