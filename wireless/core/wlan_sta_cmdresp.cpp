// The station role's response handling: the dispatcher by command code and the error path of failed commands.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

constexpr ULONG OID_RESULT_OFFSET = 8;

}  // namespace

// Any nonzero result in the response sends it to wlan_process_cmdresp_error, which also returns
// the current command node to the free queue, and no per-command handler runs. Only a zero result
// reaches the switch, where each case either returns its handler's status or logs and returns
// success.
cora_status wlan_ops_sta_process_cmdresp(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    if (cmd_result(resp) != 0) {
        wlan_process_cmdresp_error(priv, resp, request);
        return CORA_STATUS_FAILURE;
    }
    switch (cmd_no) {
    case HostCmd_CMD_GET_HW_SPEC: return wlan_ret_get_hw_spec(priv, resp, request);
    case HostCmd_CMD_802_11_SCAN: {
        cora_status ret = wlan_ret_802_11_scan(priv, resp, request);
        // The scan completes its request when the whole scan ends, not with this slice.
        wlan_request_cmd_lock(adapter);
        // The command lock is held because curr_cmd is shared with wlan_process_cmdresp_error,
        // which reads and clears it under the same lock. Only the node's ioctl_req link is cleared
        // here; the node stays current.
        if (adapter->curr_cmd != nullptr) adapter->curr_cmd->ioctl_req = nullptr;
        wlan_release_cmd_lock(adapter);
        return ret;
    }
    // The background-scan query reuses the scan response parser and only then raises
    // CORA_EVENT_ID_FW_BG_SCAN, so the OS side is told after the scan table has been refilled.
    case HostCmd_CMD_802_11_BG_SCAN_QUERY: {
        cora_status ret = wlan_ret_802_11_scan(priv, resp, request);
        wlan_recv_event(priv, CORA_EVENT_ID_FW_BG_SCAN, nullptr);
        PRINTM(CORA_PRINT_INFO, "CMD_RESP: BG_SCAN result is ready!\n");
        return ret;
    }
    case HostCmd_CMD_CODE_UPGRADE: {
        cora_status ret = wlan_ret_code_upgrade(priv, resp, request);
        PRINTM(CORA_PRINT_ERROR, "** wlan_ret_code_upgrade Response\n");
        return ret;
    }
    case HostCmd_CMD_WMM_GET_STATUS:
        // The handler receives only the payload after the command header, not the whole response.
        // A response no longer than the header gives a length of 0 rather than a wrapped unsigned
        // value; for example, a size equal to HOST_CMD_HEADER_SIZE yields 0.
        return wlan_ret_wmm_get_status(priv, resp + HOST_CMD_HEADER_SIZE,
                                       cmd_size(resp) > HOST_CMD_HEADER_SIZE ? cmd_size(resp) - HOST_CMD_HEADER_SIZE : 0);
    case HostCmd_CMD_WFD_PARAMS_CONFIG:
        PRINTM(CORA_PRINT_INFO, "Response received for HostCmd_CMD_WFD_PARAMS_CONFIG\n");
        return wlan_ret_wfd_cfg_param(priv, resp, request);
    case HostCmd_CMD_WOWLAN_PATTERN_ENABLE:
        // The handler's result is discarded, so this command always reports success once its
        // result field is zero.
        wlan_ret_wowlan_pattern_en(priv, resp, request);
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_RECFG_TX_BUF: return wlan_ret_recfg_tx_buf(priv, resp);
    // These configuration answers carry nothing the driver reads; a log line and success are all
    // they get.
    case HostCmd_CMD_802_11_BG_SCAN_CONFIG:
        PRINTM(CORA_PRINT_INFO, "CMD_RESP: HostCmd_CMD_802_11_BG_SCAN_CONFIG result is ready!\n");
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_ASSOCIATION_TIMING:
        PRINTM(CORA_PRINT_INFO, "Response received for HostCmd_CMD_ASSOCIATION_TIMING\n");
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_WFD_ACTION_FRAME:
        PRINTM(CORA_PRINT_INFO, "Response received for HostCmd_CMD_WFD_ACTION_FRAME\n");
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_COALESCEING_CFG:
        PRINTM(CORA_PRINT_INFO, "Response received for HostCmd_CMD_COALESCEING_CFG\n");
        return CORA_STATUS_SUCCESS;
    // Acknowledged with no parsing and no log.
    case HostCmd_CMD_INIT:
    case HostCmd_CMD_SHUTDOWN:
    case HostCmd_CMD_11N_2040COEX:
    case HostCmd_CMD_BSS_MODE:
    case HostCmd_CMD_MULTI_CHAN_CFG: return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_802_11_GET_LOG: return wlan_ret_get_log(priv, resp, request);
    case HostCmd_CMD_MAC_MULTICAST_ADR: return wlan_ret_mac_multicast_adr(priv, resp, request);
    case HostCmd_CMD_802_11_ASSOCIATE: return wlan_ret_802_11_associate(priv, resp, request);
    case HostCmd_CMD_802_11_GET_STATS: return wlan_ret_802_11_get_stats(priv, resp, request);
    case HostCmd_CMD_802_11_SNMP_MIB: return wlan_ret_802_11_snmp_mib(priv, resp, request);
    // Every register-access variant and the EEPROM read share one handler, which receives cmd_no
    // to tell them apart.
    case HostCmd_CMD_REG_ACCESS_1:
    case HostCmd_CMD_REG_ACCESS_2:
    case HostCmd_CMD_REG_ACCESS_3:
    case HostCmd_CMD_REG_ACCESS_4:
    case HostCmd_CMD_REG_ACCESS_5:
    case HostCmd_CMD_EEPROM_READ: return wlan_ret_reg_access(priv, cmd_no, resp, request);
    case HostCmd_CMD_802_11_RADIO_CONTROL: return wlan_ret_802_11_radio_control(priv, resp, request);
    case HostCmd_CMD_802_11_RF_CHANNEL: return wlan_ret_802_11_rf_channel(priv, resp, request);
    case HostCmd_CMD_802_11_RF_TX_POWER: return wlan_ret_802_11_rf_tx_power(priv, resp, request);
    case HostCmd_CMD_802_11_RF_ANTENNA: return wlan_ret_802_11_rf_antenna(priv, resp, request);
    case HostCmd_CMD_802_11_DEAUTHENTICATE: return wlan_ret_802_11_deauthenticate(priv, resp);
    case HostCmd_CMD_MAC_CONTROL: return wlan_ret_mac_control(priv, resp, request);
    case HostCmd_CMD_802_11_AD_HOC_START:
    case HostCmd_CMD_802_11_AD_HOC_JOIN: return wlan_ret_802_11_ad_hoc(priv, resp, request);
    case HostCmd_CMD_LEAKY_AP_DETECTION: return wlan_ret_leaky_ap_req(priv, resp, request);
    case HostCmd_CMD_802_11_AD_HOC_STOP: return wlan_ret_802_11_ad_hoc_stop(priv, resp);
    case HostCmd_CMD_802_11_MAC_ADDRESS: return wlan_ret_802_11_mac_address(priv, resp, request);
    case HostCmd_CMD_802_11D_DOMAIN_INFO: return wlan_ret_802_11d_domain_info(priv, resp);
    case HostCmd_CMD_WMM_TS_STATUS: return wlan_ret_wmm_ts_status(priv, resp, request);
    case HostCmd_CMD_802_11_KEY_MATERIAL: return wlan_ret_802_11_key_material(priv, resp, request);
    // The 802.11h and measurement responses go to their module processors, which get only the raw
    // response and no request.
    case HostCmd_CMD_11H_TPC_INFO:
    case HostCmd_CMD_11H_TPC_REQUEST:
    case HostCmd_CMD_11H_CHAN_SW_ANN: return wlan_11h_cmdresp_process(priv, resp);
    case HostCmd_CMD_MEAS_REQUEST:
    case HostCmd_CMD_MEAS_GET_REPORT: return wlan_meas_cmdresp_process(priv, resp);
    case HostCmd_CMD_802_11_SLEEP_PARAMS: return wlan_ret_802_11_sleep_params(priv, resp, request);
    case HostCmd_CMD_802_11_SLEEP_PERIOD: return wlan_ret_802_11_sleep_period(priv, resp, request);
    case HostCmd_CMD_WMM_ADDTS_REQ: return wlan_ret_wmm_addts_req(priv, resp, request);
    case HostCmd_CMD_WMM_DELTS_REQ: return wlan_ret_wmm_delts_req(priv, resp, request);
    case HostCmd_CMD_WMM_QUEUE_CONFIG: return wlan_ret_wmm_queue_config(priv, resp, request);
    case HostCmd_CMD_802_11_SUBSCRIBE_EVENT: return wlan_ret_subscribe_event(priv, resp, request);
    case HostCmd_CMD_802_11_TX_RATE_QUERY: return wlan_ret_802_11_tx_rate_query(priv, resp, request);
    case HostCmd_CMD_WMM_QUEUE_STATS: return wlan_ret_wmm_queue_stats(priv, resp, request);
    case HostCmd_CMD_IBSS_COALESCING_STATUS: return wlan_ret_ibss_coalescing_status(priv, resp);
    case HostCmd_CMD_MEM_ACCESS: return wlan_ret_mem_access(priv, resp, request);
    case HostCmd_CMD_INACTIVITY_TIMEOUT: return wlan_ret_inactivity_timeout(priv, resp, request);
    case HostCmd_CMD_SYSCLOCK_CFG: return wlan_ret_sysclock_cfg(priv, resp, request);
    case HostCmd_CMD_VER_EXT: return wlan_ret_ver_ext(priv, resp, request);
    case HostCmd_CMD_MODULE_TYPE: return wlan_ret_module_type(priv, resp, request);
    case HostCmd_CMD_MEF_CFG: return wlan_ret_mef_cfg(priv, resp, request);
    case HostCmd_CMD_802_11_RSSI_INFO: return wlan_ret_802_11_rssi_info(priv, resp, request);
    case HostCmd_CMD_FUNC_IF_CTRL: return wlan_ret_func_if_ctrl(priv, resp, request);
    case HostCmd_CMD_11N_CFG: return wlan_ret_11n_cfg(priv, resp, request);
    case HostCmd_CMD_11N_ADDBA_REQ: return wlan_ret_11n_addba_req(priv, resp);
    case HostCmd_CMD_11N_ADDBA_RSP: return wlan_ret_11n_addba_resp(priv, resp);
    case HostCmd_CMD_11N_DELBA: return wlan_ret_11n_delba(priv, resp);
    case HostCmd_CMD_TX_POWER_CFG: return wlan_ret_tx_power_cfg(priv, resp, request);
    case HostCmd_CMD_802_11_GET_LINK_STATS: return wlan_ret_link_stats_summary(priv, resp, request);
    case HostCmd_CMD_TX_RATE_CFG: return wlan_ret_tx_rate_cfg(priv, resp, request);
    case HostCmd_CMD_HEART_BEAT: return wlan_ret_heart_beat(priv, resp, request);
    case HostCmd_CMD_AMSDU_AGGR_CTRL: return wlan_ret_amsdu_aggr_ctrl(priv, resp, request);
    case HostCmd_CMD_PS_MODE_ENH: return wlan_ret_ps_mode(priv, resp, request);
    case HostCmd_CMD_802_11_HS_CFG: return wlan_ret_802_11_hs_cfg(priv, resp, request);
    case HostCmd_CMD_WFD_MODE_CFG: return wlan_ret_wfd_mode_cfg(priv, resp, request);
    case HostCmd_CMD_MGMT_IE_LIST: return wlan_ret_mgmt_ie_list(priv, resp, request);
    case HostCmd_CMD_NET_MONITOR: return wlan_ret_net_monitor(priv, resp, request);
    case HostCmd_CMD_TX_BF_CFG: return wlan_ret_tx_bf_cfg(priv, resp, request);
    case HostCmd_CMD_MEF_CFG_ENH: return wlan_ret_mef_cfg_enh(priv, resp, request);
    case HostCmd_CMD_RSN_REKEY_PARAMS: return wlan_ret_ren_rekey_params(priv, resp, request);
    // This one is passed to wlan_ret_noop together with the request, so a request is still handed
    // on even though nothing is parsed.
    case HostCmd_CMD_0x119_CFG: return wlan_ret_noop(priv, resp, request);
    case HostCmd_CMD_TIMESLICE_STATS: return wlan_ret_timeslice_stats(priv, resp, request);
    case HostCmd_CMD_AUTHORIZED_DEVICES:
        // The boot-status answer arrives with the same low 12 bits; the command in flight tells them apart.
        if (adapter->curr_cmd != nullptr && adapter->curr_cmd->cmd_code == HostCmd_CMD_GET_DEVICE_BOOT_STATUS)
            return wlan_ret_device_boot_status(priv, resp, request);
        return wlan_ret_authorized_devices(priv, resp, request);
    // An unrecognised code is logged but still returns success, so the caller's command flow goes
    // on as if the response had been handled.
    default:
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: Unknown command response %#x\n", cmd_code(resp));
        return CORA_STATUS_SUCCESS;
    }
}

// This error path runs for every failed response. It marks the request, does cleanup for three
// commands, and then always detaches the current command node and returns it to the free queue.
// The node is taken and cleared under the command lock but queued after the lock is released.
void wlan_process_cmdresp_error(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    const USHORT code = cmd_code(resp);
    const USHORT result = cmd_result(resp);
    PRINTM(CORA_PRINT_ERROR, "CMD_RESP: cmd %#x error, result=%#x\n", code, result);
    // This is set before the per-command cases, so even commands that fall to the default case
    // leave their request marked.
    if (request != nullptr) request->status_word = 3;
    cora_reader r = resp_reader(resp);
    switch (code) {
    case HostCmd_CMD_802_11_SCAN:
        // Each pending scan slice is drained back to the free queue first, so no further slice is
        // sent after the failure. Only then is scan_in_progress cleared and the scan report
        // raised, telling the OS side the scan has ended.
        while (cora_list_node* node = wlan_list_dequeue(adapter, &adapter->scan_pending_q))
            wlan_insert_cmd_to_free_q(adapter, cora_container<cmd_ctrl_node>(node));
        wlan_request_cmd_lock(adapter);
        flag_write(adapter->scan_in_progress, 0);
        wlan_release_cmd_lock(adapter);
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_SCAN_REPORT, nullptr);
        break;
    case HostCmd_CMD_CODE_UPGRADE: {
        // The failed upgrade's payload is copied to OID_RESULT_OFFSET in the request buffer, and
        // its length is written as a u32 at offset 4. This happens only when a request exists and
        // the writer confirms the span fits. For example, a 20-byte payload fills bytes 8 through
        // 27, and the u32 at offset 4 becomes 20.
        const ULONG payload_len = r.len - HOST_CMD_HEADER_SIZE;
        cora_writer out = req_writer(request);
        if (request != nullptr && out.fits(OID_RESULT_OFFSET, payload_len)) {
            out.bytes(OID_RESULT_OFFSET, resp + HOST_CMD_HEADER_SIZE, payload_len);
            out.u32(4, payload_len);
        }
        break;
    }
    case HostCmd_CMD_PS_MODE_ENH: {
        USHORT action = 0;
        UCHAR bitmap = 0;
        // The action word sits at HOST_CMD_OFF_ACTION and the bitmap byte at offset 10. Both stay
        // 0 if the reader cannot supply them, and a 0 action skips the reset below.
        r.u16(HOST_CMD_OFF_ACTION, &action);
        r.u8(10, &bitmap);
        PRINTM(CORA_PRINT_ERROR, "PS_MODE_ENH command failed: result=0x%x action=0x%X\n", result, action);
        // Only a failed enable of station power save while bss_mode is 2 (the value the event
        // handler calls ADHOC_MODE) clears adapter->ps_mode. Any other failed power-save action
        // leaves it unchanged.
        if (action == EN_PS && (bitmap & BITMAP_STA_PS) != 0 && priv->role.bss_mode == 2) adapter->ps_mode = 0;
        break;
    }
    default: break;
    }
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* node = adapter->curr_cmd;
    wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    wlan_insert_cmd_to_free_q(adapter, node);
}
