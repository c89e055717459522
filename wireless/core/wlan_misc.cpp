// Services both roles share: interface look-up by role, waking a sleeping device, the two heart-beat timers, and the
// requests both roles' dispatchers reach (raw host command, statistics, debug information, role switch, host sleep).
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

// Returns the first non-null interface in table order. CORA_BSS_ROLE_ANY accepts any interface;
// any other role is compared with the low bit of bss_role. A null adapter or no match gives null.
cora_private* wlan_find_priv_by_role(cora_adapter* adapter, UCHAR role) {
    if (adapter == nullptr) return nullptr;
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        if (role == CORA_BSS_ROLE_ANY || (priv->bss_role & 1U) == role) return priv;
    }
    return nullptr;
}

// Resets only host-side state: both wakeup flags are cleared and the power state becomes awake.
// Nothing is sent to the device here, and the result is always success.
cora_status wlan_pm_wakeup_card(cora_adapter* adapter) {
    PRINTM(CORA_PRINT_EVENT, "Wakeup device...\n");
    flag_write(adapter->wakeup_attempted, 0);
    flag_write(adapter->wakeup_requested, 0);
    flag_write(adapter->ps_state, PS_STATE_AWAKE);
    return CORA_STATUS_SUCCESS;
}

// Runs when the host heart-beat timer expires. The armed flag is cleared first, because the timer
// has fired and is re-armed at the end only while a period is set. Nothing is sent while auto deep
// sleep or host sleep is configured.
void wlan_host_heart_beat(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    cora_timer& timer = adapter->host_hb_timer;
    flag_write(timer.armed, 0);
    if (!adapter->auto_deep_sleep_enabled && !flag_read(adapter->hs_configured)) {
        const bool command_idle = !wlan_cmd_in_flight(adapter);
        // With a count below 2 and no command in flight, the count restarts at 0, a heart-beat
        // command is queued and deferred handling is signalled. A command in flight sets the count
        // to 1 and skips this period.
        if (flag_read(timer.count) < 2 && command_idle) {
            flag_write(timer.count, 0);
            cora_private* priv = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
            if (priv != nullptr) {
                wlan_prepare_cmd(priv, HostCmd_CMD_HEART_BEAT, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
                wlan_recv_event(priv, CORA_EVENT_ID_DRV_DEFER_HANDLING, nullptr);
            }
        } else {
            flag_write(timer.count, 1);
        }
    }
    // A period of 0 means the heart beat was switched off meanwhile.
    if (timer.period_ms != 0) wlan_start_timer(adapter, &timer, 0, timer.period_ms);
}

// Counts the periods since the count was last reset, while neither auto deep sleep nor host sleep
// is set. Starting from 0, the counts run 1, 2, 3; at 3 it passes 2, so the error is logged and
// the count returns to 0.
void wlan_device_heart_beat(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    cora_timer& timer = adapter->device_hb_timer;
    flag_write(timer.armed, 0);
    if (!adapter->auto_deep_sleep_enabled && !flag_read(adapter->hs_configured)) {
        flag_write(timer.count, flag_read(timer.count) + 1);
        if (flag_read(timer.count) > 2) {
            flag_write(timer.count, 0);
            PRINTM(CORA_PRINT_ASSERT, "ERROR: No heart beat from device!\n");
        }
    }
    // As with the host timer, a period of 0 leaves the timer stopped.
    if (timer.period_ms != 0) wlan_start_timer(adapter, &timer, 0, timer.period_ms);
}

// ---------------------------------------------------------------------------------------------------------------
// Requests both roles share
// ---------------------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG MISC_OFF_PARAMS = 8;  // behind the sub-command id and one unused u32
// The value of these requests sits directly after the sub-command id.
constexpr ULONG REQ_OFF_VALUE = 4;
constexpr ULONG VER_EXT_RECORD_SIZE = 129;
constexpr ULONG HS_OFF_INVOKE = 4;
constexpr ULONG HS_OFF_CONDITIONS = 8;
constexpr ULONG HS_OFF_GPIO = 12;
constexpr ULONG HS_OFF_GAP = 16;
// A conditions value with all bits set asks for host sleep to be cancelled rather than activated.
constexpr ULONG HS_CANCEL = 0xFFFFFFFF;
constexpr ULONG HS_ACTIVATION_TIMEOUT_MS = 10000;
constexpr ULONG INIT_SHUTDOWN_INIT = 1;
constexpr ULONG INIT_SHUTDOWN_SHUTDOWN = 2;



// The host-sleep settings as the host-sleep command takes them: conditions u32, GPIO u8, gap u8.
struct hs_settings {
    // Four bytes of conditions, then one byte of GPIO and one byte of gap.
    UCHAR bytes[6];
};
// For example, conditions 0x0F, GPIO 3 and gap 20 give the bytes 0F 00 00 00 03 14, with the
// conditions in the order wr_le32 writes them.
hs_settings hs_settings_of(ULONG conditions, UCHAR gpio, UCHAR gap) {
    hs_settings s{};
    wr_le32(s.bytes, conditions);
    s.bytes[4] = gpio;
    s.bytes[5] = gap;
    return s;
}

}  // namespace

// Passes command code 0, unlike the statistics requests, which name their command; the parameters
// start at offset 8.
cora_status wlan_misc_ioctl_host_cmd(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, 0, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
}

cora_status wlan_get_info_ver_ext(cora_adapter* adapter, cora_ioctl_req* request) {
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_VER_EXT, HOST_CMD_ACT_GET, 0, request,
                                       req_record(request, REQ_OFF_VALUE)));
}

// The 802.11 and EAPOL statistics requests queue the same GET_STATS command with the same
// parameter offset.
cora_status wlan_misc_ioctl_dot11_statistics(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_GET_STATS, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_eapol_statistics(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_GET_STATS, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_link_statistics(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_GET_LINK_STATS, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_timeslice_statistics(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_TIMESLICE_STATS, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_timeslice_settings(cora_adapter* adapter, cora_ioctl_req* request) {
    // The action is forced to set before queueing, so a get request is treated as a set as well.
    request->action = CORA_ACT_SET;
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MULTI_CHAN_CFG, HOST_CMD_ACT_SET, MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_authorized_device_list(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_AUTHORIZED_DEVICES,
                        request->action == CORA_ACT_GET ? HOST_CMD_ACT_GET : HOST_CMD_ACT_SET, MISC_OFF_PARAMS);
}

// Selector 1 queues the init command and selector 2 the shutdown command. Any other selector is
// refused as a bad request, and nothing is queued.
cora_status wlan_misc_ioctl_init_shutdown(cora_adapter* adapter, cora_ioctl_req* request) {
    const ULONG selector = req_u32(request, MISC_OFF_PARAMS);
    USHORT code = 0;
    if (selector == INIT_SHUTDOWN_INIT) code = HostCmd_CMD_INIT;
    else if (selector == INIT_SHUTDOWN_SHUTDOWN) code = HostCmd_CMD_SHUTDOWN;
    if (code == 0) {
        PRINTM(CORA_PRINT_ERROR, "Unsupported parameter\n");
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), code, HOST_CMD_ACT_SET, 0, request, nullptr));
}

// Both report success without reading or writing the request.
cora_status wlan_misc_ioctl_device_boot_status(cora_adapter*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }
cora_status wlan_misc_ioctl_leaky_ap_detection(cora_adapter*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

cora_status wlan_misc_ioctl_hw_state(cora_adapter* adapter, cora_ioctl_req* request) {
    // The byte count is set before the action check, so it is 8 even when a set is refused.
    request->bytes_done = 8;
    if (request->action == CORA_ACT_SET) {
        const ULONG state = req_u32(request, MISC_OFF_PARAMS);
        // Only the engine's own states: anything else would leave it in a state none of its paths knows.
        if (state > CORA_HW_SHUT_DOWN) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        flag_write(adapter->hw_status, state);
    } else {
        req_writer(request).u32(MISC_OFF_PARAMS, flag_read(adapter->hw_status));
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// The receive and transmit variants write the same field, so whichever is set last holds. Any
// action other than set fails without a refusal code.
cora_status rstt_tstt(cora_adapter* adapter, cora_ioctl_req* request) {
    request->bytes_done = 8;
    if (request->action != CORA_ACT_SET) return CORA_STATUS_FAILURE;
    adapter->rstt_tstt = req_u32(request, MISC_OFF_PARAMS);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status wlan_misc_ioctl_set_rstt(cora_adapter* adapter, cora_ioctl_req* request) { return rstt_tstt(adapter, request); }
cora_status wlan_misc_ioctl_set_tstt(cora_adapter* adapter, cora_ioctl_req* request) { return rstt_tstt(adapter, request); }

cora_status wlan_misc_ioctl_flush_packets(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    UCHAR mode = 0;
    // A mode of 0 selects the full flush: the interface's pending commands are cancelled, and all
    // WMM queues, reorder and block-ack tables and RA lists are deleted. Any other mode flushes
    // only the RA list node. The bypass transmit queue is cleaned in both cases.
    req_reader(request).u8(MISC_OFF_PARAMS, &mode);
    if (mode == 0) wlan_cancel_bss_pending_cmds(adapter, priv->bss_index);
    wlan_cleanup_bypass_txq(adapter);
    // The queue and table cleanup runs under the interface's WMM lock.
    wlan_spin_lock(adapter, priv->wmm_lock);
    if (mode == 0) {
        wlan_wmm_cleanup_queues(priv);
        wlan_11n_cleanup_reorder_tbl(priv);
        wlan_11n_deleteall_txbastream_tbl(priv);
        wlan_wmm_delete_all_ralist(priv);
    } else {
        wlan_wmm_flush_ralist_node(priv);
    }
    wlan_spin_unlock(adapter, priv->wmm_lock);
    return CORA_STATUS_SUCCESS;
}

namespace {

// Runs as the main process: the counters, rings and power fields are the main process's own.
cora_status debug_info_as_main_process(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_debug_info& dbg = adapter->dbg;
    // The temporary record is freed on both the get and the set path. A failed allocation refuses
    // the request before anything is read or written.
    auto* info = static_cast<cora_debug_info_record*>(wlan_malloc(adapter, sizeof(cora_debug_info_record), 0));
    if (info == nullptr) return req_refuse(request, CORA_ERROR_NO_RESOURCE);
    if (request->action != CORA_ACT_SET) {
        // Only CORA_DEBUG_INFO_SIZE bytes are cleared, the same size that is copied out to the
        // payload below.
        wlan_memset(adapter, info, 0, CORA_DEBUG_INFO_SIZE);
        info->sub_command = CORA_OID_GET_DEBUG_INFO;
        for (ULONG i = 0; i < CORA_MAX_TID; ++i) info->packets_out[i] = priv->role.tx_pkt_count[i];
        info->max_tx_buf_size = adapter->max_tx_buf_size;
        info->tx_buf_size = adapter->tx_buf_size;
        info->curr_tx_buf_size = adapter->curr_tx_buf_size;
        // Each table helper fills the array given to it and returns the number of entries it
        // stored.
        info->tx_tbl_num = wlan_get_txbastream_tbl(priv, info->tx_tbl);
        info->rx_tbl_num = wlan_get_rxreorder_tbl(priv, info->rx_tbl);
        info->ps_mode = adapter->ps_mode;
        info->ps_state = flag_read(adapter->ps_state);
        info->is_deep_sleep = adapter->auto_deep_sleep_enabled;
        info->pm_wakeup_card_req = flag_read(adapter->wakeup_requested);
        info->pm_wakeup_fw_try = flag_read(adapter->wakeup_attempted);
        info->is_hs_configured = flag_read(adapter->hs_configured);
        info->hs_activated = flag_read(adapter->hs_activated);
        info->num_cmd_host_to_card_failure = dbg.num_cmd_h2c_failure;
        info->num_cmd_sleep_cfm_host_to_card_failure = dbg.num_sleep_cfm_failure;
        info->num_tx_host_to_card_failure = dbg.num_data_h2c_failure;
        info->num_event_deauth = dbg.num_event_deauth;
        info->num_event_disassoc = dbg.num_event_disassoc;
        info->num_event_link_lost = dbg.num_event_link_lost;
        info->num_cmd_deauth = adapter->deauth_count;
        info->num_cmd_assoc_success = dbg.num_assoc_success;
        info->num_cmd_assoc_failure = dbg.num_assoc_failure;
        info->num_tx_timeout = dbg.num_tx_timeout;
        info->num_cmd_timeout = dbg.num_cmd_timeout;
        info->timeout_cmd_id = dbg.timeout_cmd_id;
        info->timeout_cmd_act = dbg.timeout_cmd_act;
        for (ULONG i = 0; i < CORA_DBG_RING; ++i) {
            info->last_cmd_id[i] = dbg.last_cmd_id[i];
            info->last_cmd_act[i] = dbg.last_cmd_act[i];
            info->last_cmd_resp_id[i] = dbg.last_cmd_resp_id[i];
            info->last_event[i] = dbg.last_event[i];
        }
        info->last_cmd_index = dbg.last_cmd_index;
        info->last_cmd_resp_index = dbg.last_cmd_resp_index;
        info->last_event_index = dbg.last_event_index;
        info->data_sent = flag_read(adapter->data_sent);
        info->cmd_sent = flag_read(adapter->cmd_sent);
        info->cmd_resp_received = flag_read(adapter->cmd_resp_received);
        // The caller has checked that the payload holds at least CORA_DEBUG_INFO_SIZE bytes before
        // this copy.
        wlan_memcpy(adapter, request->payload, info, CORA_DEBUG_INFO_SIZE);
    } else {
        wlan_memcpy(adapter, info, request->payload, CORA_DEBUG_INFO_SIZE);
        for (ULONG i = 0; i < CORA_MAX_TID; ++i) priv->role.tx_pkt_count[i] = info->packets_out[i];
        // Sizes read from the record are narrowed to 16 bits when stored back.
        adapter->max_tx_buf_size = static_cast<USHORT>(info->max_tx_buf_size);
        adapter->tx_buf_size = static_cast<USHORT>(info->tx_buf_size);
        adapter->curr_tx_buf_size = static_cast<USHORT>(info->curr_tx_buf_size);
        adapter->ps_mode = info->ps_mode;
        flag_write(adapter->ps_state, info->ps_state);
        adapter->auto_deep_sleep_enabled = info->is_deep_sleep;
        flag_write(adapter->wakeup_requested, info->pm_wakeup_card_req);
        flag_write(adapter->wakeup_attempted, info->pm_wakeup_fw_try);
        flag_write(adapter->hs_configured, info->is_hs_configured);
        flag_write(adapter->hs_activated, info->hs_activated);
        dbg.num_cmd_h2c_failure = info->num_cmd_host_to_card_failure;
        dbg.num_sleep_cfm_failure = info->num_cmd_sleep_cfm_host_to_card_failure;
        dbg.num_data_h2c_failure = info->num_tx_host_to_card_failure;
        dbg.num_event_deauth = info->num_event_deauth;
        dbg.num_event_disassoc = info->num_event_disassoc;
        dbg.num_event_link_lost = info->num_event_link_lost;
        adapter->deauth_count = info->num_cmd_deauth;
        dbg.num_assoc_success = info->num_cmd_assoc_success;
        dbg.num_assoc_failure = info->num_cmd_assoc_failure;
        dbg.num_tx_timeout = info->num_tx_timeout;
        dbg.num_cmd_timeout = info->num_cmd_timeout;
        dbg.timeout_cmd_id = info->timeout_cmd_id;
        dbg.timeout_cmd_act = info->timeout_cmd_act;
        for (ULONG i = 0; i < CORA_DBG_RING; ++i) {
            dbg.last_cmd_id[i] = info->last_cmd_id[i];
            dbg.last_cmd_act[i] = info->last_cmd_act[i];
            dbg.last_cmd_resp_id[i] = info->last_cmd_resp_id[i];
            dbg.last_event[i] = info->last_event[i];
        }
        // The ring positions index five-entry rings.
        dbg.last_cmd_index = static_cast<USHORT>(info->last_cmd_index % CORA_DBG_RING);
        dbg.last_cmd_resp_index = static_cast<USHORT>(info->last_cmd_resp_index % CORA_DBG_RING);
        dbg.last_event_index = static_cast<USHORT>(info->last_event_index % CORA_DBG_RING);
        flag_write(adapter->data_sent, info->data_sent);
        flag_write(adapter->cmd_sent, info->cmd_sent);
        flag_write(adapter->cmd_resp_received, info->cmd_resp_received);
    }
    wlan_mfree(adapter, info);
    // Both a get and a set report a whole record as done.
    request->bytes_done = CORA_DEBUG_INFO_SIZE;
    return CORA_STATUS_SUCCESS;
}

// Runs as the main process: the interface's role, type, operations and records change under command responses and
// events that read them.
cora_status bss_role_as_main_process(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (request->action != CORA_ACT_SET) {
        // A get returns only the low bit of the role.
        req_writer(request).u8(REQ_OFF_VALUE, priv->bss_role & 1U);
        return CORA_STATUS_SUCCESS;
    }
    UCHAR role = 0;
    req_reader(request).u8(REQ_OFF_VALUE, &role);
    // The old role's resources and queued receive buffers are dropped before the role changes, and
    // the interface is then initialised for the new role.
    wlan_release_priv_resources(priv);
    wlan_return_rx_queue(adapter);
    priv->bss_role = role;
    // A WFD interface keeps its type. Otherwise a low role bit of 1 makes the interface a UAP, and
    // 0 makes it a station.
    if (priv->bss_type != CORA_BSS_TYPE_WFD) priv->bss_type = (role & 1U) != 0 ? CORA_BSS_TYPE_UAP : CORA_BSS_TYPE_STA;
    if (wlan_init_priv(priv) != CORA_STATUS_SUCCESS) return req_refuse(request, CORA_ERROR_NO_RESOURCE);
    // The operations table list ends with a null entry. The first table whose role equals the low
    // role bit is copied into the interface by value; if none matches, the interface keeps its
    // previous operations.
    for (const cora_operations* const* ops = cora_ops_tables; *ops != nullptr; ++ops) {
        if ((*ops)->bss_role == (role & 1U)) {
            priv->ops = **ops;
            break;
        }
    }
    // The BSS mode sent to the firmware is 0 for a station role and 2 for a UAP role.
    UCHAR mode = static_cast<UCHAR>((role & 1U) * 2);
    // The firmware must learn the new role, and the request must travel with a command, or it fails now.
    if (wlan_prepare_cmd(priv, HostCmd_CMD_BSS_MODE, HOST_CMD_ACT_SET, 0, nullptr, &mode) != CORA_STATUS_SUCCESS)
        return req_refuse(request, CORA_ERROR_CMD_SEND_FAILED);
    priv->ops.init_cmd(priv, 0);
    UCHAR version[VER_EXT_RECORD_SIZE] = {};
    // The request completes with the version query, which is queued after the role's own init
    // commands.
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_VER_EXT, HOST_CMD_ACT_GET, 0, request, version));
}

}  // namespace

cora_status wlan_get_info_debug_info(cora_adapter* adapter, cora_ioctl_req* request) {
    // A short payload is refused here, before any work is handed to the main process.
    if (request->payload_len < CORA_DEBUG_INFO_SIZE) return req_short_payload(request, CORA_DEBUG_INFO_SIZE);
    return wlan_run_as_main_process(adapter, request, debug_info_as_main_process);
}

cora_status wlan_bss_ioctl_bss_role(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_run_as_main_process(adapter, request, bss_role_as_main_process);
}

cora_status wlan_pm_ioctl_hscfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // The settings are stored by requests on any processor and read by the main process (the gap, at an automatic
    // cancel): each value is read and written whole.
    cora_writer out = req_writer(request);
    if (request->action == CORA_ACT_GET) {
        out.u32(HS_OFF_CONDITIONS, flag_read(adapter->hs_conditions));
        out.u32(HS_OFF_GPIO, flag_read(adapter->hs_gpio));
        out.u32(HS_OFF_GAP, flag_read(adapter->hs_gap));
        return CORA_STATUS_SUCCESS;
    }
    if (request->action != CORA_ACT_SET) return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    // A nonzero sleep period blocks every host-sleep set, including a cancel.
    if (adapter->sleep_period != 0) {
        PRINTM(CORA_PRINT_INFO, "Host Sleep IOCTL is blocked in UAPSD/PPS mode\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    const ULONG invoke = req_u32(request, HS_OFF_INVOKE);
    const ULONG conditions = req_u32(request, HS_OFF_CONDITIONS);
    // The GPIO and gap arrive as u32 values, and only their low byte is kept.
    const UCHAR gpio = static_cast<UCHAR>(req_u32(request, HS_OFF_GPIO));
    const UCHAR gap = static_cast<UCHAR>(req_u32(request, HS_OFF_GAP));
    // With false, only the GPIO and gap are stored and the stored conditions stay as they are.
    auto store = [&](bool with_conditions) {
        if (with_conditions) flag_write(adapter->hs_conditions, conditions);
        flag_write(adapter->hs_gpio, gpio);
        flag_write(adapter->hs_gap, gap);
    };
    // Any invoke value other than 1 only stores the settings; no command is sent.
    if (invoke != 1) {
        store(true);
        return CORA_STATUS_SUCCESS;
    }
    if (conditions == HS_CANCEL) {
        flag_write(adapter->hw_status, CORA_HW_READY);
        // With host sleep not configured, a cancel marks the hardware ready and returns without
        // storing anything or sending a command.
        if (!flag_read(adapter->hs_configured)) return CORA_STATUS_SUCCESS;
        // The configured conditions stay stored for a later activation; the cancel's own value only travels.
        store(false);
    } else {
        // Host sleep that ended without a cancel (the firmware woke on its own) leaves the standby behind: the
        // activation must be sent, not kept queued behind it for good.
        if (!flag_read(adapter->hs_activated)) flag_replace(adapter->hw_status, CORA_HW_HS_STANDBY, CORA_HW_READY);
        // The activation timeout starts only while no command timer is armed.
        if (!flag_read(adapter->cmd_timer.armed)) {
            wlan_start_timer(adapter, &adapter->hs_timer, 0, HS_ACTIVATION_TIMEOUT_MS);
            PRINTM(CORA_PRINT_INFO, "Host Sleep activation timer started \n");
        }
        store(true);
    }
    // The command carries the values from the request, so a cancel sends the all-ones conditions
    // even though they are not stored.
    hs_settings settings = hs_settings_of(conditions, gpio, gap);
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_HS_CFG, HOST_CMD_ACT_SET, 0,
                                       request, settings.bytes));
}
