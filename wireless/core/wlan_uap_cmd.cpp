// The micro-AP role's commands: preparation and response dispatch, the error path, start-up commands, MAC control.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

constexpr USHORT BSS_MODE_SIZE = 9;
constexpr UCHAR UAP_BSS_MODE = 2;
constexpr USHORT MAC_CONTROL_SIZE = 12;
constexpr USHORT UAP_HS_CFG_SIZE = 16;

}  // namespace

cora_status wlan_ops_uap_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                                     cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf) {
    cora_adapter* adapter = priv->adapter;
    switch (cmd_no) {
    case HostCmd_CMD_GET_HW_SPEC: return wlan_cmd_get_hw_spec(priv, cmd_buf);
    case HostCmd_CMD_802_11_SNMP_MIB: return wlan_uap_cmd_snmp_mib(priv, cmd_buf, cmd_action, request);
    case HostCmd_CMD_MAC_CONTROL: return wlan_cmd_mac_control(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_KEY_MATERIAL: return wlan_uap_cmd_key_material(priv, cmd_buf, cmd_action, cmd_oid, data_buf);
    case HostCmd_CMD_VER_EXT: return wlan_cmd_ver_ext(cmd_buf, data_buf);
    case HostCmd_CMD_INIT:
        if (adapter->hw_status == CORA_HW_RESET) adapter->hw_status = CORA_HW_INITIALIZING;
        return cmd_header_only(cmd_buf, cmd_no);
    case HostCmd_CMD_SHUTDOWN:
        adapter->hw_status = CORA_HW_RESET;
        return cmd_header_only(cmd_buf, cmd_no);
    case HostCmd_CMD_UAP_0x00AE:
    case HostCmd_CMD_UAP_BSS_RESET:
    case HostCmd_CMD_UAP_BSS_START:
    case HostCmd_CMD_UAP_BSS_STOP:
    case HostCmd_CMD_UAP_STA_LIST:
    case HostCmd_CMD_SOFT_RESET:
    case HostCmd_CMD_TIMESLICE_STATS: return cmd_header_only(cmd_buf, cmd_no);
    case HostCmd_CMD_UAP_SYS_CONFIGURE: return wlan_uap_cmd_sys_configure(priv, cmd_buf, cmd_action, request);
    case HostCmd_CMD_UAP_STA_DEAUTH: return wlan_uap_cmd_sta_deauth(priv, cmd_buf, data_buf);
    case HostCmd_CMD_11N_ADDBA_REQ: return wlan_cmd_11n_addba_req(priv, cmd_buf, data_buf);
    case HostCmd_CMD_11N_ADDBA_RSP: return wlan_cmd_11n_addba_rspgen(priv, cmd_buf, data_buf);
    case HostCmd_CMD_11N_DELBA: return wlan_cmd_11n_delba(priv, cmd_buf, data_buf);
    case HostCmd_CMD_RECFG_TX_BUF: return wlan_cmd_recfg_tx_buf(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_AMSDU_AGGR_CTRL: return wlan_cmd_amsdu_aggr_ctrl(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_PS_MODE_ENH:
        return wlan_cmd_ps_mode(priv, cmd_buf, cmd_action, static_cast<USHORT>(cmd_oid), data_buf);
    case HostCmd_CMD_802_11_HS_CFG: return wlan_uap_cmd_802_11_hs_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WFD_PARAMS_CONFIG: return wlan_cmd_wfd_params_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WFD_MODE_CFG: return wlan_cmd_wfd_mode_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_UAP_REPORT_MIC: return wlan_uap_cmd_report_mic(priv, cmd_buf, data_buf);
    case HostCmd_CMD_WFD_ACTION_FRAME: return wlan_cmd_wfd_action_frame(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_BSS_MODE:
        cmd_set_code(cmd_buf, HostCmd_CMD_BSS_MODE);
        cmd_set_size(cmd_buf, BSS_MODE_SIZE);
        cmd_buf[HOST_CMD_OFF_ACTION] = data_buf != nullptr ? *static_cast<const UCHAR*>(data_buf) : UAP_BSS_MODE;
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_UAP_RX_PAUSE: return wlan_uap_cmd_rx_pause(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_TX_BF_CFG: return wlan_cmd_tx_bf_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_UAP_ASSOC_DECISION: return wlan_uap_cmd_assoc_decision(priv, cmd_buf, request);
    case HostCmd_CMD_MULTI_CHAN_CFG: return wlan_cmd_multi_chan_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_AUTHORIZED_DEVICES:
        return wlan_cmd_802_11_get_set_authorized_devices(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_GET_DEVICE_BOOT_STATUS:
        return wlan_cmd_802_11_get_device_boot_status(priv, cmd_buf, cmd_action, data_buf);
    default:
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: unknown command- %#x\n", cmd_no);
        if (request != nullptr) request->status_word = CORA_ERROR_UNKNOWN_COMMAND;
        return CORA_STATUS_FAILURE;
    }
}

cora_status wlan_ops_uap_process_cmdresp(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request) {
    if (cmd_result(resp) != 0) {
        uap_process_cmdresp_error(priv, resp, request);
        return CORA_STATUS_FAILURE;
    }
    switch (cmd_no) {
    case HostCmd_CMD_802_11_SNMP_MIB: return wlan_uap_ret_snmp_mib(priv, resp, request);
    case HostCmd_CMD_MAC_CONTROL:
    case HostCmd_CMD_802_11_KEY_MATERIAL:
    case HostCmd_CMD_INIT:
    case HostCmd_CMD_SHUTDOWN:
    case HostCmd_CMD_UAP_0x00AE:
    case HostCmd_CMD_UAP_BSS_RESET:
    case HostCmd_CMD_UAP_BSS_START:
    case HostCmd_CMD_UAP_BSS_STOP:
    case HostCmd_CMD_UAP_STA_DEAUTH:
    case HostCmd_CMD_WFD_PARAMS_CONFIG:
    case HostCmd_CMD_WFD_MODE_CFG:
    case HostCmd_CMD_UAP_REPORT_MIC:
    case HostCmd_CMD_WFD_ACTION_FRAME:
    case HostCmd_CMD_BSS_MODE:
    case HostCmd_CMD_UAP_ASSOC_DECISION:
    case HostCmd_CMD_MULTI_CHAN_CFG: return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_VER_EXT: return wlan_ret_ver_ext(priv, resp, request);
    case HostCmd_CMD_UAP_SYS_CONFIGURE: return wlan_uap_ret_sys_config(priv, resp, request);
    case HostCmd_CMD_UAP_STA_LIST: return wlan_uap_ret_sta_list(priv, resp, request);
    case HostCmd_CMD_11N_ADDBA_REQ: return wlan_ret_11n_addba_req(priv, resp);
    case HostCmd_CMD_11N_ADDBA_RSP: return wlan_ret_11n_addba_resp(priv, resp);
    case HostCmd_CMD_11N_DELBA: return wlan_ret_11n_delba(priv, resp);
    case HostCmd_CMD_RECFG_TX_BUF: return wlan_ret_recfg_tx_buf(priv, resp);
    case HostCmd_CMD_AMSDU_AGGR_CTRL: return wlan_ret_amsdu_aggr_ctrl(priv, resp, request);
    case HostCmd_CMD_PS_MODE_ENH: return wlan_ret_ps_mode(priv, resp, request);
    case HostCmd_CMD_802_11_HS_CFG: return wlan_ret_802_11_hs_cfg(priv, resp, request);
    case HostCmd_CMD_UAP_RX_PAUSE: return wlan_uap_ret_rx_pause(priv, resp);
    case HostCmd_CMD_TX_BF_CFG: return wlan_ret_tx_bf_cfg(priv, resp, request);
    case HostCmd_CMD_TIMESLICE_STATS: return wlan_ret_timeslice_stats(priv, resp, request);
    case HostCmd_CMD_AUTHORIZED_DEVICES: return wlan_ret_authorized_devices(priv, resp, request);
    case HostCmd_CMD_GET_DEVICE_BOOT_STATUS: return wlan_ret_device_boot_status(priv, resp, request);
    default:
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: Unknown command response %#x\n", cmd_code(resp));
        if (request == nullptr) return CORA_STATUS_SUCCESS;
        // A request must end with the error: success here would let the engine complete it as a success.
        request->status_word = CORA_ERROR_CMD_REJECTED;
        return CORA_STATUS_FAILURE;
    }
}

void uap_process_cmdresp_error(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    PRINTM(CORA_PRINT_ERROR, "CMD_RESP: cmd %#x error, result=%#x\n", cmd_code(resp), cmd_result(resp));
    if (request != nullptr) request->status_word = cmd_result(resp);
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* node = adapter->curr_cmd;
    adapter->curr_cmd = nullptr;
    wlan_release_cmd_lock(adapter);
    wlan_insert_cmd_to_free_q(adapter, node);
}

cora_status wlan_ops_uap_init_cmd(cora_private* priv, UCHAR first) {
    cora_adapter* adapter = priv->adapter;
    if (first == 1 && wlan_adapter_init_cmd(adapter) == CORA_STATUS_FAILURE) return CORA_STATUS_FAILURE;
    if (wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    if (wlan_prepare_cmd(priv, HostCmd_CMD_UAP_SYS_CONFIGURE, HOST_CMD_ACT_GET, 0, nullptr, nullptr) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    wlan_mark_last_init_cmd(adapter, HostCmd_CMD_UAP_SYS_CONFIGURE);
    return CORA_STATUS_PENDING;
}

cora_status wlan_cmd_mac_control(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    if (cmd_action != HOST_CMD_ACT_SET || data_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "wlan_cmd_mac_control(): support SET only.\n");
        return CORA_STATUS_FAILURE;
    }
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MAC_CONTROL);
    w.u16(HOST_CMD_OFF_SIZE, MAC_CONTROL_SIZE);
    w.u16(8, rd_le16(static_cast<const UCHAR*>(data_buf)));
    w.u16(10, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_802_11_hs_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    (void)cmd_action;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_HS_CFG);
    w.u16(HOST_CMD_OFF_SIZE, UAP_HS_CFG_SIZE);
    if (data_buf == nullptr) {
        w.u16(8, 2);
        w.u16(10, 1);
        return CORA_STATUS_SUCCESS;
    }
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG conditions = rd_le32(record);
    w.u16(8, 1);
    w.u32(10, conditions);
    w.u8(14, record[4]);
    w.u8(15, record[5]);
    PRINTM(CORA_PRINT_CMD, "HS_CFG_CMD: condition:0x%x gpio:0x%x gap:0x%x\n", conditions, record[4], record[5]);
    return CORA_STATUS_SUCCESS;
}

// The statistics, key, station, MIC, receive-pause and association-decision commands come with the micro-AP
// requests; not built yet.
cora_status wlan_uap_cmd_snmp_mib(cora_private*, UCHAR*, USHORT, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_ret_snmp_mib(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_cmd_key_material(cora_private*, UCHAR*, USHORT, ULONG, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_cmd_sta_deauth(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_cmd_report_mic(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_cmd_rx_pause(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_ret_rx_pause(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_cmd_assoc_decision(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
