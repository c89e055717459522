// Micro-AP request dispatch and the micro-AP request handlers.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

constexpr ULONG REQ_OFF_RECORD = 4;  // behind the sub-command id
// The firmware-info answer is 16 bytes: the release number at 4, the address at 8 to 13, and one
// byte each at 14 and 15.
constexpr ULONG FW_INFO_SIZE = 16;
// A deauth record is the station address followed by a 2-byte field.
constexpr ULONG DEAUTH_RECORD_SIZE = CORA_MAC_ADDR_LEN + 2;
// Deep sleep checks the whole payload against this size instead of the record behind the
// sub-command id.
constexpr ULONG DEEP_SLEEP_PAYLOAD_MIN = 32;
// wlan_uap_pm_ioctl_mode reads these modes from the record's idle_time field; any other value
// disables power save.
constexpr USHORT PM_MODE_DTIM = 1;
constexpr USHORT PM_MODE_INACTIVITY = 2;
// This bitmap goes with a GET and with disabling power save.
constexpr USHORT BITMAP_UAP_PS_OFF = 0x0300;

// Every unrecognised request or sub-command is refused with the same error.
cora_status unknown(cora_ioctl_req* request) { return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST); }

// The record behind the sub-command id must be there before a builder reads it.
bool holds_record(cora_ioctl_req* request, ULONG size) {
    return req_reader(request).has(REQ_OFF_RECORD, size);
}

// The request goes to wlan_prepare_cmd, so its completion answers the request; cmd_oid carries
// extras such as the key selector, and req_queued turns the prepare result into this call's
// status.
cora_status queue_cmd(cora_adapter* adapter, cora_ioctl_req* request, USHORT code, USHORT action, void* data = nullptr,
                      ULONG cmd_oid = 0) {
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), code, action, cmd_oid, request, data));
}

// The sub-command id selects the BSS handler; any id not listed is refused.
cora_status bss_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    switch (req_sub_command(request)) {
    case CORA_OID_BSS_MAC_ADDR: return wlan_uap_bss_ioctl_mac_address(adapter, request);
    case CORA_OID_BSS_STOP: return wlan_uap_bss_ioctl_stop(adapter, request);
    case CORA_OID_BSS_START: return wlan_uap_bss_ioctl_start(adapter, request);
    case CORA_OID_UAP_BSS_CONFIG: return wlan_uap_bss_ioctl_config(adapter, request);
    case CORA_OID_UAP_DEAUTH_STA: return wlan_uap_bss_ioctl_deauth_sta(adapter, request);
    case CORA_OID_UAP_BSS_RESET: return wlan_uap_bss_ioctl_reset(adapter, request);
    case CORA_OID_UAP_ASSOC_DECISION: return wlan_uap_bss_ioctl_assoc_decision(adapter, request);
    case CORA_OID_BSS_ROLE: return wlan_bss_ioctl_bss_role(adapter, request);
    default: return unknown(request);
    }
}

cora_status get_fw_info(cora_adapter* adapter, cora_ioctl_req* request) {
    // A payload shorter than 16 bytes is refused, and the size it needs is reported.
    if (request->payload_len < FW_INFO_SIZE) return req_short_payload(request, FW_INFO_SIZE);
    cora_writer out = req_writer(request);
    // The answer is written in place; bytes 0 to 3 keep the sub-command id.
    request->bytes_done = FW_INFO_SIZE;
    out.u32(REQ_OFF_RECORD, adapter->fw_release_number);
    out.bytes(8, req_priv(adapter, request)->curr_addr, CORA_MAC_ADDR_LEN);
    out.u8(14, adapter->hw_dev_mcs_support);
    out.u8(15, adapter->hw_spec_extra);  // the same answer as the station role gives
    return CORA_STATUS_SUCCESS;
}

cora_status get_info_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    switch (req_sub_command(request)) {
    case CORA_OID_GET_VER_EXT: return wlan_get_info_ver_ext(adapter, request);
    case CORA_OID_GET_DEBUG_INFO: return wlan_get_info_debug_info(adapter, request);
    case CORA_OID_GET_STATS: return wlan_uap_get_stats(adapter, request);
    case CORA_OID_UAP_STA_LIST: return wlan_uap_get_sta_list(adapter, request);
    case CORA_OID_GET_BSS_INFO: return wlan_uap_get_bss_info(adapter, request);
    case CORA_OID_GET_FW_INFO: return get_fw_info(adapter, request);
    default: return unknown(request);
    }
}

cora_status sec_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    switch (req_sub_command(request)) {
    case CORA_OID_SEC_CFG_ENCRYPT_KEY: return wlan_uap_sec_ioctl_set_encrypt_key(adapter, request);
    case CORA_OID_SEC_CFG_REPORT_MIC_ERR: return wlan_uap_sec_ioctl_report_mic_error(adapter, request);
    default: return unknown(request);
    }
}

cora_status pm_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    switch (req_sub_command(request)) {
    case CORA_OID_PM_CFG_UAP_MODE: return wlan_uap_pm_ioctl_mode(adapter, request);
    case CORA_OID_PM_CFG_DEEP_SLEEP: return wlan_uap_pm_ioctl_deepsleep(adapter, request);
    case CORA_OID_PM_CFG_HS_CFG: return wlan_pm_ioctl_hscfg(adapter, request);
    default: return unknown(request);
    }
}

cora_status misc_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    switch (req_sub_command(request)) {
    case CORA_OID_MISC_INIT_SHUTDOWN: return wlan_misc_ioctl_init_shutdown(adapter, request);
    case CORA_OID_MISC_SOFT_RESET: return wlan_uap_misc_ioctl_soft_reset(adapter, request);
    case CORA_OID_MISC_HOST_CMD: return wlan_misc_ioctl_host_cmd(adapter, request);
    case CORA_OID_MISC_CUSTOM_IE: return wlan_misc_ioctl_custom_ie_list(adapter, request);
    case CORA_OID_MISC_FLUSH_PACKETS: return wlan_misc_ioctl_flush_packets(adapter, request);
    case CORA_OID_MISC_TIMESLICE_STATISTICS: return wlan_misc_ioctl_timeslice_statistics(adapter, request);
    case CORA_OID_MISC_TIMESLICE_SETTINGS: return wlan_misc_ioctl_timeslice_settings(adapter, request);
    case CORA_OID_MISC_AUTHORIZED_DEVICE_LIST: return wlan_misc_ioctl_authorized_device_list(adapter, request);
    case CORA_OID_MISC_DEVICE_BOOT_STATUS: return wlan_misc_ioctl_device_boot_status(adapter, request);
    default: return unknown(request);
    }
}

}  // namespace

// Runs in the caller's context (OID handlers, work items, timers); takes no lock of its own.
cora_status wlan_ops_uap_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // The request id picks the request family, and each family then dispatches on its sub-command.
    switch (request->request_id) {
    case CORA_IOCTL_BSS: ret = bss_ioctl(adapter, request); break;
    case CORA_IOCTL_GET_INFO: ret = get_info_ioctl(adapter, request); break;
    case CORA_IOCTL_SEC_CFG: ret = sec_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_PM_CFG: ret = pm_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_11N_CFG: ret = wlan_11n_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_WFD_CFG: ret = wlan_wfd_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_MISC_CFG: ret = misc_cfg_ioctl(adapter, request); break;
    default: ret = unknown(request); break;
    }
    LEAVE();
    return ret;
}

cora_status wlan_uap_bss_ioctl_start(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_BSS_START, HOST_CMD_ACT_SET);
}

cora_status wlan_uap_bss_ioctl_stop(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_BSS_STOP, HOST_CMD_ACT_SET);
}

cora_status wlan_uap_bss_ioctl_reset(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_BSS_RESET, HOST_CMD_ACT_SET);
}

cora_status wlan_uap_bss_ioctl_config(cora_adapter* adapter, cora_ioctl_req* request) {
    // The short-payload answer reports the record size plus its 4-byte offset, which is the total
    // payload needed.
    if (!holds_record(request, sizeof(uap_bss_param)))
        return req_short_payload(request, REQ_OFF_RECORD + sizeof(uap_bss_param));
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_SYS_CONFIGURE, req_host_action(request));
}

cora_status wlan_uap_bss_ioctl_mac_address(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!holds_record(request, CORA_MAC_ADDR_LEN)) return req_short_payload(request, REQ_OFF_RECORD + CORA_MAC_ADDR_LEN);
    // The address stays stored even when the command later fails.
    if (request->action == CORA_ACT_SET)
        wlan_memcpy(adapter, req_priv(adapter, request)->curr_addr, request->payload + REQ_OFF_RECORD, CORA_MAC_ADDR_LEN);
    // Address get and set both go out as a system configure command, with the request's action
    // mapped to the host action.
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_SYS_CONFIGURE, req_host_action(request));
}

cora_status wlan_uap_bss_ioctl_deauth_sta(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!holds_record(request, DEAUTH_RECORD_SIZE)) return req_short_payload(request, REQ_OFF_RECORD + DEAUTH_RECORD_SIZE);
    // The deauth record itself is the command's data.
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_STA_DEAUTH, HOST_CMD_ACT_SET, request->payload + REQ_OFF_RECORD);
}

cora_status wlan_uap_bss_ioctl_assoc_decision(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!holds_record(request, sizeof(uap_assoc_decision)))
        return req_short_payload(request, REQ_OFF_RECORD + sizeof(uap_assoc_decision));
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_ASSOC_DECISION, HOST_CMD_ACT_SET);
}

cora_status wlan_uap_get_stats(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_GET);
}

cora_status wlan_uap_get_sta_list(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_STA_LIST, HOST_CMD_ACT_GET);
}

cora_status wlan_uap_get_bss_info(cora_adapter* adapter, cora_ioctl_req* request) {
    // The BSS info is written at cora_bss_info offsets from the start of the payload, not behind a
    // sub-command id.
    if (request->payload_len < CORA_BSS_INFO_SIZE) return req_short_payload(request, CORA_BSS_INFO_SIZE);
    cora_private* priv = req_priv(adapter, request);
    cora_writer out = req_writer(request);
    out.u32(offsetof(cora_bss_info, media_connected), flag_read(priv->role.media_connected));
    out.u32(offsetof(cora_bss_info, is_hs_configured), flag_read(adapter->hs_configured));
    out.bytes(offsetof(cora_bss_info, bssid), priv->curr_addr, CORA_MAC_ADDR_LEN);
    request->bytes_done = CORA_BSS_INFO_SIZE;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_uap_misc_ioctl_soft_reset(cora_adapter* adapter, cora_ioctl_req* request) {
    return queue_cmd(adapter, request, HostCmd_CMD_SOFT_RESET, HOST_CMD_ACT_SET);
}

cora_status wlan_uap_sec_ioctl_set_encrypt_key(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only a SET is accepted; a GET is refused as an unknown request.
    if (request->action != CORA_ACT_SET) return unknown(request);
    if (!holds_record(request, sizeof(uap_key_record)))
        return req_short_payload(request, REQ_OFF_RECORD + sizeof(uap_key_record));
    ULONG selector = 0;
    // A zero first word adds a key with selector 1, and any other value deletes one with selector
    // 0.
    if (req_u32(request, REQ_OFF_RECORD) == 0) {
        PRINTM(CORA_PRINT_INFO, "Adding TKIP/AES key\n");
        selector = 1;
    } else {
        PRINTM(CORA_PRINT_INFO, "Deleting TKIP/AES key\n");
    }
    return queue_cmd(adapter, request, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET,
                     request->payload + REQ_OFF_RECORD, selector);
}

cora_status wlan_uap_sec_ioctl_report_mic_error(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!holds_record(request, CORA_MAC_ADDR_LEN)) return req_short_payload(request, REQ_OFF_RECORD + CORA_MAC_ADDR_LEN);
    return queue_cmd(adapter, request, HostCmd_CMD_UAP_REPORT_MIC, HOST_CMD_ACT_SET, request->payload + REQ_OFF_RECORD);
}

cora_status wlan_uap_pm_ioctl_mode(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!holds_record(request, sizeof(ps_param_record)))
        return req_short_payload(request, REQ_OFF_RECORD + sizeof(ps_param_record));
    // A GET keeps these defaults and reads the power-save state.
    USHORT action = GET_PS;
    USHORT bitmap = BITMAP_UAP_PS_OFF;
    if (request->action == CORA_ACT_SET) {
        const USHORT mode = req_u16(request, REQ_OFF_RECORD + offsetof(ps_param_record, idle_time));
        // For example, mode 2 enables inactivity power save and mode 1 enables DTIM power save,
        // while mode 0 disables it and leaves the bitmap at BITMAP_UAP_PS_OFF.
        if (mode == PM_MODE_INACTIVITY) {
            action = EN_PS;
            bitmap = BITMAP_UAP_INACT_PS;
        } else if (mode == PM_MODE_DTIM) {
            action = EN_PS;
            bitmap = BITMAP_UAP_DTIM_PS;
        } else {
            action = DIS_PS;
        }
    }
    cora_private* priv = req_priv(adapter, request);
    // This command carries the request, so its completion answers it.
    cora_status ret = wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, action, bitmap, request,
                                       request->payload + REQ_OFF_RECORD);
    if (ret != CORA_STATUS_SUCCESS) return ret;
    // Only disabling adds a second command.
    if (action == DIS_PS) {
        // A status read that completes nothing; the first command already carries the request.
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, GET_PS, 0, nullptr, nullptr);
        if (ret != CORA_STATUS_SUCCESS) return ret;
    }
    // The request is answered when the first command completes, so it is reported pending.
    return CORA_STATUS_PENDING;
}

cora_status wlan_uap_pm_ioctl_deepsleep(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->payload_len < DEEP_SLEEP_PAYLOAD_MIN) {
        PRINTM(CORA_PRINT_WARN, "CORA bss IOCTL length is too short.\n");
        return req_short_payload(request, DEEP_SLEEP_PAYLOAD_MIN);
    }
    if (request->action == CORA_ACT_GET) {
        // A GET answers at once with 1 or 0 at offset 4, and no command is sent.
        req_writer(request).u16(REQ_OFF_RECORD, adapter->auto_deep_sleep_enabled != 0 ? 1 : 0);
        return CORA_STATUS_SUCCESS;
    }
    ps_param_record record{};
    // The idle time is read from offset 6, and the on flag from offset 4; only a flag of exactly 1
    // enables auto deep sleep, and any other value disables it.
    record.idle_time = req_u16(request, REQ_OFF_RECORD + 2);
    USHORT action = DIS_PS;
    if (req_u16(request, REQ_OFF_RECORD) == 1) {
        PRINTM(CORA_PRINT_INFO, "Auto Deep Sleep: on\n");
        record.flags = 1;
        action = EN_PS;
    } else {
        PRINTM(CORA_PRINT_INFO, "Auto Deep Sleep: off\n");
    }
    return req_queued(
        wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_PS_MODE_ENH, action, BITMAP_AUTO_DS, request, &record));
}
