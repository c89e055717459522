// The station role's command preparation: the dispatcher by command code and the station's start-up commands.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

// Size fields for the three commands built inline in wlan_ops_sta_prepare_cmd. Those cases fill
// only the code and size, plus at most the action slot, so every other byte of those commands
// stays as cmd_buf already held it.
constexpr USHORT WMM_GET_STATUS_SIZE = 92;
constexpr USHORT TX_RATE_QUERY_SIZE = 10;
constexpr USHORT BSS_MODE_SIZE = 9;

// Bytes of the request's payload from data on; a builder's data from inside the core (no request) is its own record.
ULONG request_room(const cora_ioctl_req* request, const void* data) {
    // No request means the data record came from inside the core, so the room is reported as
    // unlimited (0xFFFFFFFF) and the builder reads its whole record.
    if (request == nullptr) return 0xFFFFFFFF;
    // A request without a payload, or a missing data pointer, gives 0, so the builder reads
    // nothing from it.
    if (request->payload == nullptr || data == nullptr) return 0;
    // The pointers are compared as integers so that the bounds test below can place data relative
    // to the payload start.
    const auto at = reinterpret_cast<ULONG_PTR>(data);
    const auto start = reinterpret_cast<ULONG_PTR>(request->payload);
    // Example: payload at 0x1000 with payload_len 64. Data at 0x1010 gives 48. Data at 0x1040,
    // just past the end, passes this test and gives 0. Data at 0x0FF0 or at 0x1050 is rejected
    // here with 0.
    if (at < start || at - start > request->payload_len) return 0;
    // After the test the difference is at most payload_len, so narrowing it to ULONG loses nothing
    // and the subtraction cannot wrap.
    return request->payload_len - static_cast<ULONG>(at - start);
}

}  // namespace

// Maps each command code to the builder that fills cmd_buf and returns that builder's status
// unchanged; three codes are built inline and four go out header-only. cmd_oid is forwarded to
// only four builders, and request is consulted only to bound the background-scan record. An
// unknown code is logged and fails with CORA_STATUS_FAILURE, and nothing is written to cmd_buf.
cora_status wlan_ops_sta_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                                     cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf) {
    // Needed only by the INIT and SHUTDOWN cases, which change the adapter-wide hardware state
    // while the command is being prepared.
    cora_adapter* adapter = priv->adapter;
    switch (cmd_no) {
    case HostCmd_CMD_GET_HW_SPEC: return wlan_cmd_get_hw_spec(priv, cmd_buf);
    case HostCmd_CMD_802_11_SCAN: return wlan_cmd_802_11_scan(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_GET_LOG: return wlan_cmd_802_11_get_log(priv, cmd_buf);
    case HostCmd_CMD_MAC_MULTICAST_ADR: return wlan_cmd_mac_multicast_adr(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_ASSOCIATE: return wlan_cmd_802_11_associate(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_GET_STATS: return wlan_cmd_802_11_get_stats(priv, cmd_buf);
    case HostCmd_CMD_802_11_SNMP_MIB: return wlan_cmd_802_11_snmp_mib(priv, cmd_buf, cmd_action, cmd_oid, data_buf);
    // The five register-access codes and the EEPROM read share one builder, which is not told
    // which of the six it is building.
    case HostCmd_CMD_REG_ACCESS_1:
    case HostCmd_CMD_REG_ACCESS_2:
    case HostCmd_CMD_REG_ACCESS_3:
    case HostCmd_CMD_REG_ACCESS_4:
    case HostCmd_CMD_REG_ACCESS_5:
    case HostCmd_CMD_EEPROM_READ: return wlan_cmd_reg_access(cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_RADIO_CONTROL: return wlan_cmd_802_11_radio_control(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_RF_CHANNEL: return wlan_cmd_802_11_rf_channel(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_RF_TX_POWER: return wlan_cmd_802_11_rf_tx_power(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_RF_ANTENNA: return wlan_cmd_802_11_rf_antenna(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_DEAUTHENTICATE: return wlan_cmd_802_11_deauthenticate(priv, cmd_buf, data_buf);
    case HostCmd_CMD_MAC_CONTROL: return wlan_cmd_mac_control(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_AD_HOC_START: return wlan_cmd_802_11_ad_hoc_start(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_AD_HOC_JOIN: return wlan_cmd_802_11_ad_hoc_join(priv, cmd_buf, data_buf);
    case HostCmd_CMD_LEAKY_AP_DETECTION: return wlan_cmd_leaky_ap_detection(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_AD_HOC_STOP: return wlan_cmd_802_11_ad_hoc_stop(priv, cmd_buf);
    case HostCmd_CMD_802_11_MAC_ADDRESS: return wlan_cmd_802_11_mac_address(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11D_DOMAIN_INFO: return wlan_cmd_802_11d_domain_info(priv, cmd_buf, cmd_action);
    case HostCmd_CMD_WMM_TS_STATUS: return wlan_cmd_wmm_ts_status(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_KEY_MATERIAL:
        return wlan_cmd_802_11_key_material(priv, cmd_buf, cmd_action, cmd_oid, data_buf);
    case HostCmd_CMD_11H_TPC_INFO:
    case HostCmd_CMD_11H_TPC_REQUEST:
    // The three 802.11h codes go to one processor together with the data record; it receives
    // neither the action nor the command number as arguments.
    case HostCmd_CMD_11H_CHAN_SW_ANN: return wlan_11h_cmd_process(priv, cmd_buf, data_buf);
    case HostCmd_CMD_MEAS_REQUEST:
    case HostCmd_CMD_MEAS_GET_REPORT: return wlan_meas_cmd_process(priv, cmd_buf, data_buf);
    case HostCmd_CMD_802_11_SLEEP_PARAMS: return wlan_cmd_802_11_sleep_params(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_SLEEP_PERIOD: return wlan_cmd_802_11_sleep_period(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_CODE_UPGRADE: return wlan_cmd_code_upgrade(priv, cmd_buf, cmd_action, data_buf);
    // The record's room comes from request_room, so the builder never reads past the bytes the
    // request carries.
    case HostCmd_CMD_802_11_BG_SCAN_CONFIG:
        // The selector (background scan or network-list offload) travels as the command's oid.
        return wlan_cmd_802_11_bg_scan_config(priv, cmd_buf, cmd_oid, data_buf, request_room(request, data_buf));
    case HostCmd_CMD_802_11_BG_SCAN_QUERY: return wlan_cmd_802_11_bg_scan_query(priv, cmd_buf);
    case HostCmd_CMD_WMM_ADDTS_REQ: return wlan_cmd_wmm_addts_req(priv, cmd_buf, data_buf);
    case HostCmd_CMD_WMM_DELTS_REQ: return wlan_cmd_wmm_delts_req(priv, cmd_buf, data_buf);
    case HostCmd_CMD_WMM_QUEUE_CONFIG: return wlan_cmd_wmm_queue_config(priv, cmd_buf, data_buf);
    // Built inline with the code and size only; the action slot and the body are left as cmd_buf
    // held them.
    case HostCmd_CMD_WMM_GET_STATUS:
        PRINTM(CORA_PRINT_INFO, "WMM: WMM_GET_STATUS cmd sent\n");
        cmd_set_code(cmd_buf, HostCmd_CMD_WMM_GET_STATUS);
        cmd_set_size(cmd_buf, WMM_GET_STATUS_SIZE);
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_802_11_SUBSCRIBE_EVENT: return wlan_cmd_802_11_subscribe_event(priv, cmd_buf, data_buf);
    // Built inline with action 0. priv->role.tx_rate is cleared already at preparation, so it
    // reads 0 until the reply is handled.
    case HostCmd_CMD_802_11_TX_RATE_QUERY:
        cmd_set_code(cmd_buf, HostCmd_CMD_802_11_TX_RATE_QUERY);
        cmd_set_size(cmd_buf, TX_RATE_QUERY_SIZE);
        wr_le16(cmd_buf + HOST_CMD_OFF_ACTION, 0);
        priv->role.tx_rate = 0;
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_WMM_QUEUE_STATS: return wlan_cmd_wmm_queue_stats(priv, cmd_buf, data_buf);
    case HostCmd_CMD_IBSS_COALESCING_STATUS: return wlan_cmd_ibss_coalescing_status(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_MEM_ACCESS: return wlan_cmd_mem_access(cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_INACTIVITY_TIMEOUT: return wlan_cmd_inactivity_timeout(cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_SYSCLOCK_CFG: return wlan_cmd_sysclock_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_VER_EXT: return wlan_cmd_ver_ext(cmd_buf, data_buf);
    case HostCmd_CMD_MODULE_TYPE: return wlan_cmd_module_type(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_MEF_CFG: return wlan_cmd_mef_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_RSSI_INFO: return wlan_cmd_802_11_rssi_info(priv, cmd_buf, cmd_action);
    // Moves the hardware state from RESET to INITIALIZING and from no other state. In any other
    // state, such as a second INIT while already INITIALIZING, the state is left alone, and the
    // header-only command is built either way.
    case HostCmd_CMD_INIT:
        if (flag_read(adapter->hw_status) == CORA_HW_RESET) flag_write(adapter->hw_status, CORA_HW_INITIALIZING);
        return cmd_header_only(cmd_buf, cmd_no);
    // Sets RESET unconditionally at preparation time, before the firmware answers the shutdown.
    case HostCmd_CMD_SHUTDOWN:
        flag_write(adapter->hw_status, CORA_HW_RESET);
        return cmd_header_only(cmd_buf, cmd_no);
    // These two also need no body, and unlike INIT and SHUTDOWN they leave the hardware state
    // untouched.
    case HostCmd_CMD_SOFT_RESET:
    case HostCmd_CMD_TIMESLICE_STATS: return cmd_header_only(cmd_buf, cmd_no);
    case HostCmd_CMD_FUNC_IF_CTRL: return wlan_cmd_func_if_ctrl(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_11N_CFG: return wlan_cmd_11n_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_11N_ADDBA_REQ: return wlan_cmd_11n_addba_req(priv, cmd_buf, data_buf);
    case HostCmd_CMD_11N_ADDBA_RSP: return wlan_cmd_11n_addba_rspgen(priv, cmd_buf, data_buf);
    case HostCmd_CMD_11N_DELBA: return wlan_cmd_11n_delba(priv, cmd_buf, data_buf);
    case HostCmd_CMD_TX_POWER_CFG: return wlan_cmd_tx_power_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_GET_LINK_STATS: return wlan_cmd_802_11_get_link_stats(priv, cmd_buf);
    case HostCmd_CMD_ASSOCIATION_TIMING: return wlan_cmd_association_timing(priv, cmd_buf, cmd_action);
    case HostCmd_CMD_TX_RATE_CFG: return wlan_cmd_tx_rate_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_RECFG_TX_BUF: return wlan_cmd_recfg_tx_buf(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_HEART_BEAT: return wlan_cmd_heart_beat(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_AMSDU_AGGR_CTRL: return wlan_cmd_amsdu_aggr_ctrl(priv, cmd_buf, cmd_action, data_buf);
    // The power-save bitmap travels in the oid and is narrowed to 16 bits here;
    // wlan_ops_sta_init_cmd passes BITMAP_AUTO_DS this way.
    case HostCmd_CMD_PS_MODE_ENH:
        return wlan_cmd_ps_mode(priv, cmd_buf, cmd_action, static_cast<USHORT>(cmd_oid), data_buf);
    case HostCmd_CMD_802_11_HS_CFG: return wlan_cmd_802_11_hs_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_11N_2040COEX: return wlan_cmd_11n_2040coex(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WFD_PARAMS_CONFIG: return wlan_cmd_wfd_params_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WFD_MODE_CFG: return wlan_cmd_wfd_mode_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_MGMT_IE_LIST: return wlan_cmd_mgmt_ie_list(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WFD_ACTION_FRAME: return wlan_cmd_wfd_action_frame(priv, cmd_buf, cmd_action, data_buf);
    // A mode byte goes into the action slot, and a caller's data byte takes precedence. Without
    // one, bss_mode 2 gives 1 and bss_mode 1 gives 0, while any other bss_mode leaves the slot as
    // cmd_buf held it. Example: no data with bss_mode 2 writes 1.
    case HostCmd_CMD_BSS_MODE:
        cmd_set_code(cmd_buf, HostCmd_CMD_BSS_MODE);
        cmd_set_size(cmd_buf, BSS_MODE_SIZE);
        if (data_buf != nullptr) cmd_buf[HOST_CMD_OFF_ACTION] = *static_cast<const UCHAR*>(data_buf);
        else if (priv->role.bss_mode == 2) cmd_buf[HOST_CMD_OFF_ACTION] = 1;
        else if (priv->role.bss_mode == 1) cmd_buf[HOST_CMD_OFF_ACTION] = 0;
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_NET_MONITOR: return wlan_cmd_net_monitor(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_TX_BF_CFG: return wlan_cmd_tx_bf_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_MEF_CFG_ENH: return wlan_cmd_mef_cfg_enh(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_COALESCEING_CFG:
        return wlan_cmd_receive_filter_coalesceing_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_WOWLAN_PATTERN_ENABLE: return wlan_cmd_wowlan_pattern_enable(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_RSN_REKEY_PARAMS: return wlan_cmd_rsn_rekey_params(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_0x119_CFG: return wlan_cmd_0x119_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_MULTI_CHAN_CFG: return wlan_cmd_multi_chan_cfg(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_AUTHORIZED_DEVICES:
        return wlan_cmd_802_11_get_set_authorized_devices(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_GET_DEVICE_BOOT_STATUS:
        return wlan_cmd_802_11_get_device_boot_status(priv, cmd_buf, cmd_action, data_buf);
    default:
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: unknown command- %#x\n", cmd_no);
        return CORA_STATUS_FAILURE;
    }
}

// Prepares the station's start-up commands in a fixed order and returns CORA_STATUS_PENDING once
// all are prepared. first = 1 begins with the adapter-wide init and may add auto deep sleep, first
// = 0 adds a MAC-address query instead, and any other value takes neither branch. The first
// failing step ends the sequence with CORA_STATUS_FAILURE, and nothing here withdraws commands
// that were already prepared.
cora_status wlan_ops_sta_init_cmd(cora_private* priv, UCHAR first) {
    cora_adapter* adapter = priv->adapter;
    // Only CORA_STATUS_FAILURE from the adapter-wide init stops here; any other status carries on.
    if (first == 1 && wlan_adapter_init_cmd(adapter) == CORA_STATUS_FAILURE) return CORA_STATUS_FAILURE;
    // A GET with no data record. Any status other than CORA_STATUS_SUCCESS, PENDING included,
    // counts as failure here and in each step below.
    if (wlan_prepare_cmd(priv, HostCmd_CMD_TX_RATE_CFG, HOST_CMD_ACT_GET, 0, nullptr, nullptr) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Cleared only after the rate query is prepared, so a failing query leaves the old data_rate
    // in place.
    priv->role.data_rate = 0;
    if (wlan_prepare_cmd(priv, HostCmd_CMD_802_11_RF_TX_POWER, HOST_CMD_ACT_GET, 0, nullptr, nullptr) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Passed by address, with the value 1 for the coalescing SET.
    ULONG coalescing = 1;
    if (wlan_prepare_cmd(priv, HostCmd_CMD_IBSS_COALESCING_STATUS, HOST_CMD_ACT_SET, 0, nullptr, &coalescing) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Two 16-bit words, 1 then 0, form the aggregation control's SET record.
    USHORT amsdu[2] = {1, 0};
    if (wlan_prepare_cmd(priv, HostCmd_CMD_AMSDU_AGGR_CTRL, HOST_CMD_ACT_SET, 0, nullptr, amsdu) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Sends the interface's current packet filter by address.
    if (wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Marks MAC_CONTROL as the last start-up command; the deep-sleep and MAC-address steps below
    // move the mark on when they run.
    wlan_mark_last_init_cmd(adapter, HostCmd_CMD_MAC_CONTROL);
    // Runs only on a first start with auto deep sleep requested. idle_time 100 is the only field
    // set, and value initialisation zeroes the rest of the record.
    if (first == 1 && adapter->auto_deep_sleep_at_init) {
        ps_param_record deep_sleep{};
        deep_sleep.idle_time = 100;
        if (wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, EN_PS, BITMAP_AUTO_DS, nullptr, &deep_sleep) !=
            CORA_STATUS_SUCCESS)
            return CORA_STATUS_FAILURE;
        wlan_mark_last_init_cmd(adapter, HostCmd_CMD_PS_MODE_ENH);
    }
    // Three bytes, 1, 0 and 1, form this command's SET record; it is prepared on every start-up.
    UCHAR cfg_0x119[3] = {1, 0, 1};
    if (wlan_prepare_cmd(priv, HostCmd_CMD_0x119_CFG, HOST_CMD_ACT_SET, 0, nullptr, cfg_0x119) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Runs only on re-initialisation: the MAC address is queried back, and this query becomes the
    // last marked command.
    if (first == 0) {
        if (wlan_prepare_cmd(priv, HostCmd_CMD_802_11_MAC_ADDRESS, HOST_CMD_ACT_GET, 0, nullptr, nullptr) !=
            CORA_STATUS_SUCCESS)
            return CORA_STATUS_FAILURE;
        wlan_mark_last_init_cmd(adapter, HostCmd_CMD_802_11_MAC_ADDRESS);
    }
    return CORA_STATUS_PENDING;
}
