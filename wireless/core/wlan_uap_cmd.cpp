// The micro-AP role's commands: preparation and response dispatch, the error path, start-up commands, MAC control.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

// The BSS mode command is 9 bytes, its single payload byte at the action offset.
constexpr USHORT BSS_MODE_SIZE = 9;
// Mode byte sent when the caller passes no data.
constexpr UCHAR UAP_BSS_MODE = 2;
constexpr USHORT MAC_CONTROL_SIZE = 12;
constexpr USHORT UAP_HS_CFG_SIZE = 16;
constexpr ULONG REQ_OFF_RECORD = 4;  // behind the sub-command id

// Statistics: the object ids asked, in the order the answer record keeps them.
constexpr ULONG UAP_STATS_COUNT = 19;
// A value is stored at REQ_OFF_RECORD + 4 × its index here: 0x1f, at index 5, lands at byte 24 of
// the request, so reordering this table moves the answer fields.
constexpr USHORT kStatsOids[UAP_STATS_COUNT] = {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x1f, 0x12, 0x13, 0x14, 0x15,
                                                0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};
constexpr ULONG UAP_SNMP_OFF_TLVS = 10;
constexpr ULONG UAP_SNMP_TLV_SIZE = 8;
// 10 + 19 × 8 = 162 bytes: header and action, then one 8-byte TLV per object id.
constexpr USHORT UAP_SNMP_SIZE = UAP_SNMP_OFF_TLVS + UAP_STATS_COUNT * UAP_SNMP_TLV_SIZE;

// Key material.
constexpr USHORT KEY_GET_SIZE = 10;
// Key parameter TLV header at 10; its type, info and length fields follow at 14, 16 and 18, then
// the key material at 20.
constexpr ULONG KEY_OFF_TLV = 10;
// Bytes 10 to 69 are zeroed before each SET, covering the whole WAPI layout up to its MAC TLV.
constexpr ULONG KEY_CLEAR_SIZE = 60;
constexpr ULONG KEY_OFF_TYPE = 14;
constexpr ULONG KEY_OFF_INFO = 16;
constexpr ULONG KEY_OFF_LEN = 18;
constexpr ULONG KEY_OFF_MATERIAL = 20;
// WAPI keeps the key index at 20, the first-key flag at 21 and the key bytes from 22.
constexpr ULONG KEY_OFF_WAPI_INDEX = 20;
constexpr ULONG KEY_OFF_WAPI_FIRST = 21;
constexpr ULONG KEY_OFF_WAPI_KEY = 22;
// 20 + WAPI_KEY_LEN = 70; WAPI_TLV_LEN is 70 − 14, the bytes from the type field to the MAC TLV;
// WAPI_KEY_CMD_SIZE is 70 + 4 + 6 for that MAC TLV.
constexpr ULONG WAPI_OFF_MAC_TLV = 70;
constexpr USHORT WAPI_KEY_LEN = 50;
constexpr USHORT WAPI_TLV_LEN = 56;
constexpr USHORT WAPI_KEY_CMD_SIZE = 80;
constexpr USHORT TLV_TYPE_KEY_PARAM = 0x0100;
constexpr USHORT TLV_TYPE_STA_MAC = 0x0120;
constexpr USHORT KEY_TYPE_TKIP = 1;
constexpr USHORT KEY_TYPE_AES = 2;
constexpr USHORT KEY_TYPE_WAPI = 3;
constexpr USHORT KEY_INFO_ENABLED = 4;
constexpr USHORT KEY_INFO_GROUP = 1;
constexpr USHORT KEY_INFO_PAIRWISE = 2;
// AES and TKIP are told apart by key length alone, 16 or 32 bytes; any other length is refused.
constexpr ULONG AES_KEY_LEN = 16;
constexpr ULONG TKIP_KEY_LEN = 32;

constexpr USHORT STA_DEAUTH_SIZE = 16;
constexpr USHORT REPORT_MIC_SIZE = 14;
constexpr USHORT RX_PAUSE_SIZE = 12;
// Fixed part of the association decision command; an optional frame TLV follows it.
constexpr ULONG ASSOC_DECISION_SIZE = 16;

// Event TLVs.
constexpr USHORT TLV_TYPE_VENDOR_IE = 0x00dd;
constexpr USHORT TLV_TYPE_PKT_FWD = 0x0136;
// A vendor TLV counts as WMM only when its value starts with these four bytes.
constexpr UCHAR kWmmOui[4] = {0x00, 0x50, 0xF2, 0x02};
constexpr ULONG ASSOC_REQ_FIXED = 4;
constexpr ULONG REASSOC_REQ_FIXED = 10;

}  // namespace

// Whether a management-frame TLV value holds a (re)association request, and the fixed body fields to skip. A value
// shorter than its frame control and fixed fields holds none.
bool assoc_request_fixed(const UCHAR* value, ULONG len, ULONG* fixed) {
    // An empty value holds no frame control and so no request.
    if (len < 1) return false;
    const UCHAR fc = value[0];
    // Bits 2 and 3 of the 802.11 frame control are the frame type; only type 0, management,
    // passes.
    if ((fc & 0x0C) != 0) return false;
    // The subtype is the high nibble: 0 is an association request, 2 a reassociation request;
    // other subtypes return false without touching *fixed.
    const UCHAR subtype = static_cast<UCHAR>(fc >> 4);
    if (subtype == 0) *fixed = ASSOC_REQ_FIXED;
    else if (subtype == 2) *fixed = REASSOC_REQ_FIXED;
    else return false;
    // *fixed is set even when this check fails; a reassociation request needs len of at least 2 +
    // 10 = 12.
    return len >= FRAME_CONTROL_SIZE + *fixed;
}

namespace {

}  // namespace

cora_status wlan_ops_uap_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                                     cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf) {
    cora_adapter* adapter = priv->adapter;
    // Builds the command for cmd_no into cmd_buf; commands without payload get only the header.
    switch (cmd_no) {
    case HostCmd_CMD_GET_HW_SPEC: return wlan_cmd_get_hw_spec(priv, cmd_buf);
    case HostCmd_CMD_802_11_SNMP_MIB: return wlan_uap_cmd_snmp_mib(priv, cmd_buf, cmd_action, request);
    case HostCmd_CMD_MAC_CONTROL: return wlan_cmd_mac_control(priv, cmd_buf, cmd_action, data_buf);
    case HostCmd_CMD_802_11_KEY_MATERIAL: return wlan_uap_cmd_key_material(priv, cmd_buf, cmd_action, cmd_oid, data_buf);
    case HostCmd_CMD_VER_EXT: return wlan_cmd_ver_ext(cmd_buf, data_buf);
    case HostCmd_CMD_INIT:
        // INIT moves the hardware state to INITIALIZING only from RESET; any other state is left
        // as it is.
        if (flag_read(adapter->hw_status) == CORA_HW_RESET) flag_write(adapter->hw_status, CORA_HW_INITIALIZING);
        return cmd_header_only(cmd_buf, cmd_no);
    case HostCmd_CMD_SHUTDOWN:
        // SHUTDOWN sets RESET while the command is built, before any response arrives.
        flag_write(adapter->hw_status, CORA_HW_RESET);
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
        // The mode is the caller's first byte, or 2 with no data.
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
        // An unknown command fails and, when a request waits, carries the error on it.
        if (request != nullptr) request->status_word = CORA_ERROR_UNKNOWN_COMMAND;
        return CORA_STATUS_FAILURE;
    }
}

cora_status wlan_ops_uap_process_cmdresp(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request) {
    // Any nonzero result takes the error path, which also frees the current command node, before
    // the command number is looked at.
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
    // These responses carry nothing the driver keeps; success is all they report.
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
        // With no request waiting there is nothing to fail, so an unknown response is only logged.
        if (request == nullptr) return CORA_STATUS_SUCCESS;
        // A request must end with the error: success here would let the engine complete it as a success.
        request->status_word = CORA_ERROR_CMD_REJECTED;
        return CORA_STATUS_FAILURE;
    }
}

void uap_process_cmdresp_error(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    PRINTM(CORA_PRINT_ERROR, "CMD_RESP: cmd %#x error, result=%#x\n", cmd_code(resp), cmd_result(resp));
    // The request's status becomes the device's result code itself.
    if (request != nullptr) request->status_word = cmd_result(resp);
    wlan_request_cmd_lock(adapter);
    // curr_cmd is taken and cleared under the command lock and freed after the lock is dropped, so
    // the caller must not use curr_cmd afterwards.
    cmd_ctrl_node* node = adapter->curr_cmd;
    wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    wlan_insert_cmd_to_free_q(adapter, node);
}

cora_status wlan_ops_uap_init_cmd(cora_private* priv, UCHAR first) {
    cora_adapter* adapter = priv->adapter;
    // Adapter-wide start-up commands are queued only when first is 1.
    if (first == 1 && wlan_adapter_init_cmd(adapter) == CORA_STATUS_FAILURE) return CORA_STATUS_FAILURE;
    // Queues MAC control with the current packet filter, then a system configuration GET; the
    // first failure stops the sequence.
    if (wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    if (wlan_prepare_cmd(priv, HostCmd_CMD_UAP_SYS_CONFIGURE, HOST_CMD_ACT_GET, 0, nullptr, nullptr) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // The configuration GET is marked as the last start-up command; PENDING tells the caller
    // start-up completes with its response.
    wlan_mark_last_init_cmd(adapter, HostCmd_CMD_UAP_SYS_CONFIGURE);
    return CORA_STATUS_PENDING;
}

cora_status wlan_cmd_mac_control(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    // Only SET with a data record builds a command; GET or missing data fail with nothing written.
    if (cmd_action != HOST_CMD_ACT_SET || data_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "wlan_cmd_mac_control(): support SET only.\n");
        return CORA_STATUS_FAILURE;
    }
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MAC_CONTROL);
    w.u16(HOST_CMD_OFF_SIZE, MAC_CONTROL_SIZE);
    // The packet filter is the record's first two bytes, little-endian, at offset 8; bytes 10 and
    // 11 are zero.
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
    // With no record the command carries 2 at offset 8 and 1 at offset 10; cmd_action is ignored
    // in both cases.
    if (data_buf == nullptr) {
        w.u16(8, 2);
        w.u16(10, 1);
        return CORA_STATUS_SUCCESS;
    }
    const auto* record = static_cast<const UCHAR*>(data_buf);
    // The record holds the 32-bit conditions at 0, then the GPIO byte at 4 and the gap byte at 5,
    // copied to offsets 10, 14 and 15.
    const ULONG conditions = rd_le32(record);
    w.u16(8, 1);
    w.u32(10, conditions);
    w.u8(14, record[4]);
    w.u8(15, record[5]);
    PRINTM(CORA_PRINT_CMD, "HS_CFG_CMD: condition:0x%x gpio:0x%x gap:0x%x\n", conditions, record[4], record[5]);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_snmp_mib(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request) {
    (void)priv;
    (void)cmd_action;
    (void)request;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_SNMP_MIB);
    w.u16(HOST_CMD_OFF_SIZE, UAP_SNMP_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, HOST_CMD_ACT_GET);
    // Every object id in the table is asked, each as an 8-byte TLV: id, length 4, a zero value.
    for (ULONG i = 0; i < UAP_STATS_COUNT; ++i) {
        const ULONG at = UAP_SNMP_OFF_TLVS + i * UAP_SNMP_TLV_SIZE;
        w.u16(at, kStatsOids[i]);
        w.u16(at + 2, 4);
        w.u32(at + 4, 0);
    }
    // Fails only when the writer reported a write it could not make.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_uap_ret_snmp_mib(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // Without a request the answers have nowhere to go and are dropped.
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    // TLVs are counted from the response length: 162 bytes give (162 − 10) / 8 = 19; 10 bytes or
    // less give none, and a partial trailing TLV is ignored.
    const ULONG count = r.len > UAP_SNMP_OFF_TLVS ? (r.len - UAP_SNMP_OFF_TLVS) / UAP_SNMP_TLV_SIZE : 0;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = UAP_SNMP_OFF_TLVS + i * UAP_SNMP_TLV_SIZE;
        const USHORT oid = r.at16(at);
        for (ULONG k = 0; k < UAP_STATS_COUNT; ++k) {
            // Answers are placed by the table index of their id, not their position in the
            // response; unknown ids are skipped and a repeated id overwrites the earlier value.
            if (kStatsOids[k] != oid) continue;
            out.u32(REQ_OFF_RECORD + 4 * k, r.at32(at + 4));  // past the payload: dropped
            break;
        }
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_key_material(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                      void* data_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_KEY_MATERIAL);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    if (cmd_action == HOST_CMD_ACT_GET) {
        // A GET is the 10-byte header and action only; data_buf and cmd_oid are not used.
        w.u16(HOST_CMD_OFF_SIZE, KEY_GET_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    uap_key_record key{};
    // The caller's record is copied whole before its length is checked.
    wlan_memcpy(priv->adapter, &key, data_buf, sizeof key);
    // The key bytes come from the caller's record: never more than the record holds.
    if (key.key_len > UAP_KEY_MAX) return CORA_STATUS_FAILURE;
    w.zero(KEY_OFF_TLV, KEY_CLEAR_SIZE);
    // Only cmd_oid 1 sets the enabled bit in the key info.
    const USHORT enabled = cmd_oid == 1 ? KEY_INFO_ENABLED : 0;
    // A broadcast MAC address marks a group key, any other address a pairwise key.
    const bool group = cora_is_broadcast_mac(key.mac_addr);
    w.u16(KEY_OFF_TLV, TLV_TYPE_KEY_PARAM);
    if (key.is_wapi_key != 0) {
        PRINTM(CORA_PRINT_INFO, "Set WAPI Key\n");
        USHORT info = enabled;
        w.u16(KEY_OFF_TYPE, KEY_TYPE_WAPI);
        w.u16(KEY_OFF_LEN, WAPI_KEY_LEN);
        w.u8(KEY_OFF_WAPI_INDEX, static_cast<UCHAR>(key.key_index));
        // The first-key byte is 1 until a WAPI group-key command has been built once; the
        // group-key branch below then sets the flag for good.
        w.u8(KEY_OFF_WAPI_FIRST, priv->role.wapi_group_key_set == 0 ? 1 : 0);
        // Key bytes follow the caller's length, while the TLV length and command size stay fixed
        // at 56 and 80.
        w.bytes(KEY_OFF_WAPI_KEY, key.key, key.key_len);
        w.u16(KEY_OFF_TLV + 2, WAPI_TLV_LEN);
        if (group) {
            info |= KEY_INFO_GROUP;
            priv->role.wapi_group_key_set = 1;
        } else {
            info |= KEY_INFO_PAIRWISE;
        }
        w.u16(KEY_OFF_INFO, info);
        w.u16(WAPI_OFF_MAC_TLV, TLV_TYPE_STA_MAC);
        w.u16(WAPI_OFF_MAC_TLV + 2, CORA_MAC_ADDR_LEN);
        w.bytes(WAPI_OFF_MAC_TLV + TLV_HEADER_SIZE, key.mac_addr, CORA_MAC_ADDR_LEN);
        w.u16(HOST_CMD_OFF_SIZE, WAPI_KEY_CMD_SIZE);
        return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    }
    USHORT type = 0;
    if (key.key_len == AES_KEY_LEN) {
        PRINTM(CORA_PRINT_CMD, "WPA_AES\n");
        type = KEY_TYPE_AES;
    } else if (key.key_len == TKIP_KEY_LEN) {
        PRINTM(CORA_PRINT_CMD, "WPA_TKIP\n");
        type = KEY_TYPE_TKIP;
    } else {
        // Sending a command without a key would fail in the engine and take every queued request with it.
        PRINTM(CORA_PRINT_ERROR, "Invalid key length %u\n", static_cast<unsigned>(key.key_len));
        return CORA_STATUS_FAILURE;
    }
    // Key index in bits 14 and 15: key index 1 for an enabled group key gives 4 | 0x4000 | 1 =
    // 0x4005.
    const USHORT info = static_cast<USHORT>(enabled | ((key.key_index & 0x3) << 14) |
                                            (group ? KEY_INFO_GROUP : KEY_INFO_PAIRWISE));
    w.u16(KEY_OFF_TYPE, type);
    w.u16(KEY_OFF_INFO, info);
    w.u16(KEY_OFF_LEN, static_cast<USHORT>(key.key_len));
    w.bytes(KEY_OFF_MATERIAL, key.key, key.key_len);
    // The TLV length counts the type, info and length fields plus the key: 22 for AES, 38 for
    // TKIP.
    w.u16(KEY_OFF_TLV + 2, static_cast<USHORT>(key.key_len + 6));
    // The station MAC TLV follows the key directly, at 36 for AES and 52 for TKIP.
    const ULONG mac_tlv = KEY_OFF_MATERIAL + key.key_len;
    w.u16(mac_tlv, TLV_TYPE_STA_MAC);
    w.u16(mac_tlv + 2, CORA_MAC_ADDR_LEN);
    w.bytes(mac_tlv + TLV_HEADER_SIZE, key.mac_addr, CORA_MAC_ADDR_LEN);
    // 20 bytes before the key, the key, then the 10-byte MAC TLV: 46 bytes for AES, 62 for TKIP.
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(key.key_len + 30));
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_uap_cmd_sta_deauth(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    // The record is the station MAC followed by a 16-bit little-endian value, copied to offsets 8
    // and 14.
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_STA_DEAUTH);
    w.u16(HOST_CMD_OFF_SIZE, STA_DEAUTH_SIZE);
    w.bytes(8, record, CORA_MAC_ADDR_LEN);
    w.u16(14, rd_le16(record + CORA_MAC_ADDR_LEN));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_report_mic(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_REPORT_MIC);
    w.u16(HOST_CMD_OFF_SIZE, REPORT_MIC_SIZE);
    // Only the station MAC from the record is sent, at offset 8.
    w.bytes(8, static_cast<const UCHAR*>(data_buf), CORA_MAC_ADDR_LEN);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_rx_pause(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)data_buf;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_RX_PAUSE);
    w.u16(HOST_CMD_OFF_SIZE, RX_PAUSE_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    // The command carries the adapter's current rx_pause_flag; data_buf is ignored.
    w.u16(10, flag_read(priv->adapter->rx_pause_flag));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_ret_rx_pause(cora_private* priv, UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    USHORT paused = 0;
    // The paused value is read only for the log; no driver state changes on this response.
    resp_reader(resp).u16(10, &paused);
    PRINTM(CORA_PRINT_CMD, "CMDRESP: rx_pause=%d, rx_pause_flag=%d pending_pkts=%d\n", paused, flag_read(adapter->rx_pause_flag),
           flag_read(adapter->pending_bridged_pkts));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_cmd_assoc_decision(cora_private* priv, UCHAR* cmd_buf, cora_ioctl_req* request) {
    (void)priv;
    uap_assoc_decision decision{};
    // The decision record sits behind the sub-command id in the request; a request too short for
    // it fails before anything is written.
    if (!req_reader(request).bytes(REQ_OFF_RECORD, reinterpret_cast<UCHAR*>(&decision), sizeof decision))
        return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_ASSOC_DECISION);
    // The status code travels in the action field.
    w.u16(HOST_CMD_OFF_ACTION, decision.status_code);
    w.bytes(10, decision.mac_addr, CORA_MAC_ADDR_LEN);
    ULONG size = ASSOC_DECISION_SIZE;
    // A frame is appended as a management-frame TLV: a 30-byte frame makes the command 16 + 4 + 30
    // = 50 bytes.
    if (decision.frame_len != 0) {
        // The frame bytes must fit the command buffer behind the fixed part.
        if (decision.frame == nullptr || ASSOC_DECISION_SIZE + TLV_HEADER_SIZE + decision.frame_len > CORA_CMD_BUF_SIZE)
            return CORA_STATUS_FAILURE;
        w.u16(ASSOC_DECISION_SIZE, TLV_TYPE_MGMT_FRAME);
        w.u16(ASSOC_DECISION_SIZE + 2, decision.frame_len);
        w.bytes(ASSOC_DECISION_SIZE + TLV_HEADER_SIZE, decision.frame, decision.frame_len);
        size += TLV_HEADER_SIZE + decision.frame_len;
    }
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(size));
    DBG_HEXDUMP(0xc0000000, "assoc_decision", cmd_buf, size);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

ULONG wlan_check_11n_capability(cora_private* priv, cora_buffer* event) {
    const cora_reader r{cora_buffer_bytes(event), event->data_len};
    // TLVs start behind the event's fixed part; a TLV whose length runs past the event ends the
    // walk with 0.
    ULONG at = UAP_EVENT_OFF_TLVS;
    while (r.has(at, TLV_HEADER_SIZE)) {
        const USHORT type = r.at16(at);
        const USHORT len = r.at16(at + 2);
        if (!r.has(at + TLV_HEADER_SIZE, len)) {
            PRINTM(CORA_PRINT_ERROR, "wrong tlv: tlvLen=%d, tlvBufLeft=%d\n", len, static_cast<int>(r.len - at));
            return 0;
        }
        const UCHAR* value = r.data + at + TLV_HEADER_SIZE;
        ULONG fixed = 0;
        // Only the first management-frame TLV holding a (re)association request decides, and other
        // TLVs are skipped; for an association request the search starts 2 + 4 = 6 bytes in.
        if (type == TLV_TYPE_MGMT_FRAME && assoc_request_fixed(value, len, &fixed)) {
            // The elements run to the TLV's end, whatever their length.
            const ULONG skip = FRAME_CONTROL_SIZE + fixed;
            if (wlan_get_specific_ie(priv, value + skip, len - skip, ELEM_HT_CAPABILITY) != nullptr) {
                PRINTM(CORA_PRINT_CMD, "STA supports 11n\n");
                return 1;
            }
            PRINTM(CORA_PRINT_CMD, "STA doesn't support 11n\n");
            return 0;
        }
        at += TLV_HEADER_SIZE + len;
    }
    // With no such TLV the station counts as without HT.
    return 0;
}

void wlan_uap_parse_bss_tlvs(cora_private* priv, cora_buffer* event) {
    // Both flags start cleared and are set only by matching TLVs of this event.
    priv->role.wmm_enabled = 0;
    priv->role.ap_11n_enabled = 0;
    UCHAR* data = cora_buffer_bytes(event);
    const cora_reader r{data, event->data_len};
    ULONG at = UAP_EVENT_OFF_TLVS;
    while (r.has(at, TLV_HEADER_SIZE)) {
        const USHORT type = r.at16(at);
        const USHORT len = r.at16(at + 2);
        if (!r.has(at + TLV_HEADER_SIZE, len)) {
            PRINTM(CORA_PRINT_ERROR, "wrong tlv: tlvLen=%d, tlvBufLeft=%d\n", len, static_cast<int>(r.len - at));
            break;
        }
        UCHAR* tlv = data + at;
        const UCHAR* value = tlv + TLV_HEADER_SIZE;
        // A vendor TLV is WMM only when its value starts with the four OUI bytes; other vendor
        // TLVs are skipped.
        if (type == TLV_TYPE_VENDOR_IE && len >= sizeof kWmmOui && wlan_memcmp(priv->adapter, value, kWmmOui, sizeof kWmmOui) == 0) {
            DBG_HEXDUMP(0x80020000, "wmm ie tlv", tlv, len + TLV_HEADER_SIZE);
            // The AC downgrade is set up while wmm_enabled is 0, and the flag becomes 1 before the
            // queue priorities are read.
            priv->role.wmm_enabled = 0;
            wlan_wmm_setup_ac_downgrade(priv);
            priv->role.wmm_enabled = 1;
            // The TLV header becomes an element header in place: id and length in its last two bytes.
            tlv[2] = static_cast<UCHAR>(TLV_TYPE_VENDOR_IE);
            tlv[3] = static_cast<UCHAR>(len);
            // The queue priorities are read from the element form: id and length, then the value
            // starting with the OUI.
            wlan_wmm_setup_queue_priorities(priv, tlv + 2);
        } else if (type == ELEM_HT_CAPABILITY) {
            DBG_HEXDUMP(0x80020000, "HT_CAP tlv", tlv, len + TLV_HEADER_SIZE);
            priv->role.ap_11n_enabled = 1;
        } else if (type == TLV_TYPE_PKT_FWD && len >= 1) {
            DBG_HEXDUMP(0x80020000, "pkt_fwd tlv", tlv, len + TLV_HEADER_SIZE);
            // A value of 1 turns packet forwarding off; any other value turns it on.
            priv->role.pkt_fwd = value[0] == 1 ? 0 : 1;
            PRINTM(CORA_PRINT_CMD, "pkt_fwd=%d\n", priv->role.pkt_fwd);
        }
        at += TLV_HEADER_SIZE + len;
    }
    // Without a WMM TLV the queues are set up anew after the walk.
    if (priv->role.wmm_enabled == 0) wlan_wmm_setup_queues(priv);
}
