// Station miscellaneous configuration requests: generic and vendor IEs, ARP filter, region, flush and warm reset,
// heart-beat timers, maintenance commands, and the scan parameters.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_uap.h"

namespace {

// The parameter record of this group follows the sub-command id and one reserved u32.
constexpr ULONG MISC_OFF_PARAMS = 8;

// A generic-IE record holds the type at offset 8, the length at 12 and the data from 16.
constexpr ULONG GEN_IE_OFF_TYPE = MISC_OFF_PARAMS;
constexpr ULONG GEN_IE_OFF_LEN = MISC_OFF_PARAMS + 4;
constexpr ULONG GEN_IE_OFF_DATA = MISC_OFF_PARAMS + 8;
constexpr ULONG GEN_IE_BYTES_DONE = 268;
constexpr ULONG GEN_IE_TYPE_GENERIC = 0;
constexpr ULONG GEN_IE_TYPE_ARP_FILTER = 1;
// ARP filters longer than 68 bytes are refused, and filters shorter than 5 bytes clear the filter.
constexpr ULONG ARP_FILTER_MAX = 68;
constexpr ULONG ARP_FILTER_MIN = 5;

// A region record holds the code at 8, three country bytes at 12 and a pointer to the channel
// tables at 16.
constexpr ULONG REGION_OFF_CODE = MISC_OFF_PARAMS;
constexpr ULONG REGION_OFF_COUNTRY = MISC_OFF_PARAMS + 4;
constexpr ULONG REGION_OFF_TABLES = MISC_OFF_PARAMS + 8;

// A vendor IE record holds the slot index at 8, the use mask at 12 and the IE from 16.
constexpr ULONG VS_IE_OFF_SLOT = MISC_OFF_PARAMS;
constexpr ULONG VS_IE_OFF_MASK = MISC_OFF_PARAMS + 4;
constexpr ULONG VS_IE_OFF_IE = MISC_OFF_PARAMS + 8;
constexpr ULONG VS_IE_TOTAL_MAX = 512;

// The response length u32 follows a buffer of CORA_ASSOC_RSP_BUF_SIZE bytes.
constexpr ULONG ASSOC_RSP_OFF_LEN = MISC_OFF_PARAMS + CORA_ASSOC_RSP_BUF_SIZE;

// A heart-beat record holds the host interval u16 at 8, a host-off flag u16 at 10, the device
// interval u16 at 12 and a device-keep flag u16 at 16.
constexpr ULONG HB_OFF_HOST_INTERVAL = MISC_OFF_PARAMS;
constexpr ULONG HB_OFF_HOST_OFF = MISC_OFF_PARAMS + 2;
constexpr ULONG HB_OFF_DEVICE_INTERVAL = MISC_OFF_PARAMS + 4;
constexpr ULONG HB_OFF_DEVICE_KEEP = MISC_OFF_PARAMS + 8;
constexpr USHORT HB_INTERVAL_LEAVE = 0xFFFF;
constexpr ULONG HB_UNIT_MS = 100;

constexpr ULONG VER_EXT_RECORD_SIZE = 129;
// Action 4 asks the firmware to delete the entries named in the record.
constexpr USHORT MEF_ACT_DELETE = 4;
constexpr USHORT REKEY_ACT_DELETE = 4;

constexpr ULONG SCAN_CFG_FIELDS = 6;

// Every action other than get becomes a host set.
USHORT set_unless_get(const cora_ioctl_req* request) {
    return request->action == CORA_ACT_GET ? HOST_CMD_ACT_GET : HOST_CMD_ACT_SET;
}

// Queues a command whose record is a u32 holding the parameters' first u32.
cora_status queue_first_word(cora_adapter* adapter, cora_ioctl_req* request, USHORT code, USHORT action,
                             ULONG cmd_oid = 0) {
    // The u32 is written into a local four-byte record, and that record is what is handed to the
    // command.
    UCHAR value[4];
    wr_le32(value, req_u32(request, MISC_OFF_PARAMS));
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), code, action, cmd_oid, request, value));
}

// Looks the code up in region_code_index entry by entry. Since the entries are 16-bit, a code
// above 0xFFFF never matches.
bool region_code_known(ULONG code) {
    for (USHORT known : region_code_index)
        if (known == code) return true;
    return false;
}

// Stops a heart-beat timer, or starts it anew with a period in units of 100 ms; 0xFFFF leaves it alone.
void steer_heart_beat(cora_adapter* adapter, cora_timer* timer, USHORT interval) {
    // 0xFFFF returns before the timer is touched. Any other value stops a running timer and clears
    // its period, so 0 leaves it stopped; for example, 50 restarts it at 5000 ms with its count
    // reset to 0.
    if (interval == HB_INTERVAL_LEAVE) return;
    if (timer->period_ms != 0) wlan_stop_timer(adapter, timer);
    timer->period_ms = 0;
    if (interval == 0) return;
    timer->period_ms = interval * HB_UNIT_MS;
    flag_write(timer->count, 0);
    wlan_start_timer(adapter, timer, 0, timer->period_ms);
}

// The IE's length byte plus two bytes for its id and length: a length byte of 10 gives 12.
ULONG vs_ie_length(const cora_vs_ie& slot) { return slot.ie[1] + 2U; }

}  // namespace

cora_status wlan_misc_ioctl_gen_ie(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    const ULONG type = req_u32(request, GEN_IE_OFF_TYPE);
    const ULONG len = req_u32(request, GEN_IE_OFF_LEN);
    // The byte count is set up front, so it stays 268 even when the request is refused.
    request->bytes_done = GEN_IE_BYTES_DONE;
    cora_writer out = req_writer(request);
    if (type == GEN_IE_TYPE_GENERIC) {
        if (request->action != CORA_ACT_SET) {
            out.u32(GEN_IE_OFF_LEN, priv->role.wpa_ie_len);
            out.bytes(GEN_IE_OFF_DATA, priv->role.wpa_ie, priv->role.wpa_ie_len);
            return CORA_STATUS_SUCCESS;
        }
        // A refused IE is reported as refused, not as stored.
        if (len > request->payload_len - GEN_IE_OFF_DATA ||
            wlan_set_gen_ie_helper(priv, request->payload + GEN_IE_OFF_DATA, len) != CORA_STATUS_SUCCESS)
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        return CORA_STATUS_SUCCESS;
    }
    if (type == GEN_IE_TYPE_ARP_FILTER) {
        // The filter is cleared before the length checks, so both an oversized and an undersized
        // request leave it empty with a length of 0.
        wlan_memset(adapter, adapter->hs_arp_filter, 0, sizeof(adapter->hs_arp_filter));
        if (len > ARP_FILTER_MAX) {
            adapter->hs_arp_filter_len = 0;
            PRINTM(CORA_PRINT_ERROR, "Invalid ARP Filter Size\n");
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        if (len < ARP_FILTER_MIN) {
            adapter->hs_arp_filter_len = 0;
            PRINTM(CORA_PRINT_INFO, "Clear ARP filter\n");
            return CORA_STATUS_SUCCESS;
        }
        req_reader(request).bytes(GEN_IE_OFF_DATA, adapter->hs_arp_filter, len);
        adapter->hs_arp_filter_len = len;
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_ERROR, "Invalid IE type\n");
    return req_refuse(request, CORA_ERROR_BAD_REQUEST);
}

cora_status wlan_misc_ioctl_region(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_writer out = req_writer(request);
    if (request->action != CORA_ACT_SET) {
        out.u32(REGION_OFF_CODE, adapter->region_code);
        // The region code is narrowed to one byte to look up the three country bytes.
        out.bytes(REGION_OFF_COUNTRY, wlan_11d_code_2_region(adapter, static_cast<UCHAR>(adapter->region_code)), 3);
        // The channel tables are lent to the caller, not copied.
        const region_chan* tables = adapter->region_chan_tbl;
        // The table pointer is written only when the payload has room for it at offset 16.
        if (out.fits(REGION_OFF_TABLES, sizeof tables))
            wlan_memcpy(adapter, request->payload + REGION_OFF_TABLES, &tables, sizeof tables);
        request->bytes_done = 8;
        return CORA_STATUS_SUCCESS;
    }
    const ULONG code = req_u32(request, REGION_OFF_CODE);
    // An unknown code is refused before anything is stored.
    if (!region_code_known(code)) {
        PRINTM(CORA_PRINT_ERROR, "Region Code not identified\n");
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    // The code is stored before the table is built, so if building fails the new code stays in
    // place.
    adapter->region_code = static_cast<USHORT>(code);
    // The table is built for the union of the configured bands and the ad-hoc start band.
    if (wlan_set_regiontable(req_priv(adapter, request), static_cast<UCHAR>(code),
                             adapter->config_bands | adapter->adhoc_start_band) != CORA_STATUS_SUCCESS)
        return req_refuse(request, CORA_ERROR_REQUEST_FAILED);
    request->bytes_done = 8;
    return CORA_STATUS_SUCCESS;
}

// Empties the receive data queue, completing each buffer on the data endpoint with a failure
// status.
void wlan_return_rx_queue(cora_adapter* adapter) {
    while (cora_list_node* node = wlan_list_dequeue(adapter, &adapter->rx_data_q))
        wlan_recv_complete(adapter, cora_container<cora_buffer>(node), CORA_USB_EP_DATA, CORA_STATUS_FAILURE);
}

namespace {

// Runs as the main process: every adapter and interface record starts again.
cora_status flush_adapter_as_main_process(cora_adapter* adapter, cora_ioctl_req* request) {
    (void)request;
    // Each interface's current beacon is released first, and interfaces whose role has the low bit
    // set also drop their station lists. Adapter-wide cleanup follows, then every interface is
    // initialised again.
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        wlan_release_curr_bcn(priv);
        if ((priv->bss_role & 1U) != 0) wlan_delete_station_list(priv);
    }
    wlan_cleanup_bypass_txq(adapter);
    wlan_return_rx_queue(adapter);
    wlan_init_adapter(adapter);
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        // The interface joins the priority table again; its old node goes first.
        wlan_delete_bsspriotbl(priv);
        // The first interface that fails to initialise ends the flush, and the interfaces after it
        // are left uninitialised.
        if (wlan_init_priv(priv) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Runs as the main process.
cora_status warm_reset_as_main_process(cora_adapter* adapter, cora_ioctl_req* request) {
    // A failed flush returns failure before any command is queued.
    if (flush_adapter_as_main_process(adapter, request) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, " Wlan_misc_ioctl_flush_adapter FAILED!\n");
        return CORA_STATUS_FAILURE;
    }
    cora_private* priv = req_priv(adapter, request);
    // The shutdown command is queued without a request, so the request stays with the version
    // query at the end.
    wlan_prepare_cmd(priv, HostCmd_CMD_SHUTDOWN, HOST_CMD_ACT_SET, 0, nullptr, nullptr);
    UCHAR first = 1;
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* each = adapter->priv[i];
        if (each == nullptr) continue;
        // Only the first non-null interface receives 1, and every later one receives 0.
        each->ops.init_cmd(each, first);
        first = 0;
    }
    UCHAR version[VER_EXT_RECORD_SIZE] = {};
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_VER_EXT, HOST_CMD_ACT_GET, 0, request, version));
}

}  // namespace

cora_status wlan_misc_ioctl_flush_adapter(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_run_as_main_process(adapter, request, flush_adapter_as_main_process);
}

cora_status wlan_misc_ioctl_warm_reset(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_run_as_main_process(adapter, request, warm_reset_as_main_process);
}

cora_status wlan_misc_ioctl_heart_beat(cora_adapter* adapter, cora_ioctl_req* request) {
    // The command is queued before the timers are changed, so on a set both timers are steered
    // even when queueing failed, and the queueing status is what is returned.
    cora_status ret =
        wlan_queue_request_cmd(adapter, request, HostCmd_CMD_HEART_BEAT, set_unless_get(request), MISC_OFF_PARAMS);
    if (request->action == CORA_ACT_SET) {
        // A host-off flag of 1 turns into interval 0, which stops the host timer; a device-keep
        // flag of 1 turns into 0xFFFF, which leaves the device timer alone.
        const USHORT host = req_u16(request, HB_OFF_HOST_OFF) == 1 ? 0 : req_u16(request, HB_OFF_HOST_INTERVAL);
        const USHORT device =
            req_u16(request, HB_OFF_DEVICE_KEEP) == 1 ? HB_INTERVAL_LEAVE : req_u16(request, HB_OFF_DEVICE_INTERVAL);
        steer_heart_beat(adapter, &adapter->host_hb_timer, host);
        steer_heart_beat(adapter, &adapter->device_hb_timer, device);
    }
    return ret;
}

cora_status wlan_misc_ioctl_vendor_spec_ie(cora_adapter* adapter, cora_ioctl_req* request) {
    static constexpr struct {
        USHORT bit;
        const char* name;
    } kUses[] = {{1, "scan"}, {2, "assoc"}, {4, "ad-hoc"}};
    cora_role_state& role = req_priv(adapter, request)->role;
    const ULONG index = req_u32(request, VS_IE_OFF_SLOT);
    // A slot index outside the table is refused before any slot is touched.
    if (index >= CORA_VS_IE_SLOTS) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    cora_vs_ie& slot = role.vs_ie[index];
    cora_writer out = req_writer(request);
    if (request->action != CORA_ACT_SET) {
        out.u32(VS_IE_OFF_MASK, slot.mask);
        out.bytes(VS_IE_OFF_IE, slot.ie, CORA_VS_IE_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    const USHORT mask = static_cast<USHORT>(req_u32(request, VS_IE_OFF_MASK));
    // A mask of 0 clears the whole slot.
    if (mask == 0) {
        wlan_memset(adapter, &slot, 0, sizeof slot);
        return CORA_STATUS_SUCCESS;
    }
    const UCHAR* ie = request->payload + VS_IE_OFF_IE;
    const USHORT old_mask = slot.mask;
    const UCHAR old_len = slot.ie[1];
    // The new mask and length are put in place before the totals are counted, so each total
    // includes the new IE. For example, two scan IEs of 250 bytes plus a new 20-byte one make 520,
    // which is over 512; the old mask and length are then restored and the request is refused.
    slot.mask = mask;
    slot.ie[1] = ie[1];
    for (const auto& use : kUses) {
        ULONG total = 0;
        for (const cora_vs_ie& each : role.vs_ie)
            if ((each.mask & use.bit) != 0) total += vs_ie_length(each);
        if (total > VS_IE_TOTAL_MAX) {
            PRINTM(CORA_PRINT_ERROR, "Total length of VS IEs for %s (%d) is over limitation (%d)\n", use.name,
                   static_cast<int>(total), static_cast<int>(VS_IE_TOTAL_MAX));
            slot.mask = old_mask;
            slot.ie[1] = old_len;
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
    }
    slot.flag = 1;
    // A full CORA_VS_IE_SIZE bytes are copied from the request, whatever the IE's own length.
    wlan_memcpy(adapter, slot.ie, ie, CORA_VS_IE_SIZE);
    PRINTM(CORA_PRINT_INFO, "Vendor specifie IE element ID: 0x%X\n", slot.ie[0]);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_misc_ioctl_get_assoc_rsp(cora_adapter* adapter, cora_ioctl_req* request) {
    const cora_role_state& role = req_priv(adapter, request)->role;
    // A get on an interface with a stored response copies at most the buffer's size, and writes
    // that clamped size as the length. Every other case succeeds without writing anything.
    if (request->action == CORA_ACT_GET && role.assoc_rsp_size != 0) {
        const ULONG size =
            role.assoc_rsp_size <= CORA_ASSOC_RSP_BUF_SIZE ? role.assoc_rsp_size : CORA_ASSOC_RSP_BUF_SIZE;
        cora_writer out = req_writer(request);
        out.bytes(MISC_OFF_PARAMS, role.assoc_rsp_buf, size);
        out.u32(ASSOC_RSP_OFF_LEN, size);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_misc_ioctl_net_monitor(cora_adapter* adapter, cora_ioctl_req* request) {
    // While the interface is connected, the request is refused before any command is queued.
    if (flag_read(req_priv(adapter, request)->role.media_connected) != 0) {
        PRINTM(CORA_PRINT_INFO, "IOCTL not allowed in connected state\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_NET_MONITOR, req_host_action(request), MISC_OFF_PARAMS);
}

cora_status wlan_misc_ioctl_wws_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // The payload must hold the minimum misc record before its first parameter word goes out with
    // the SNMP OID.
    if (request->payload_len < CORA_MISC_PAYLOAD_MIN) {
        PRINTM(CORA_PRINT_WARN, "CORA IOCTL information buffer length is too short.\n");
        return req_short_payload(request, CORA_MISC_PAYLOAD_MIN);
    }
    return queue_first_word(adapter, request, HostCmd_CMD_802_11_SNMP_MIB, req_host_action(request), SNMP_OID_WWS_CFG);
}

cora_status wlan_misc_wol_pattern_enable(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CORA IOCTL information is not present\n");
        return CORA_STATUS_FAILURE;
    }
    // A payload shorter than 8 bytes is reported as short, together with the size it needed.
    if (request->payload_len < MISC_OFF_PARAMS) return req_short_payload(request, MISC_OFF_PARAMS);
    return queue_first_word(adapter, request, HostCmd_CMD_WOWLAN_PATTERN_ENABLE, req_host_action(request));
}

// Acts on the action argument, not on the request's own action. The parameters start at offset 4
// and the byte count is set to 8 on both paths.
cora_status wlan_set_get_scan_cfg(cora_adapter* adapter, cora_ioctl_req* request, ULONG action) {
    constexpr ULONG kOff = 4;  // the scan parameters follow the sub-command id
    const ULONG stored[SCAN_CFG_FIELDS] = {adapter->scan_type,        adapter->scan_mode,
                                           adapter->scan_probes,      adapter->specific_scan_time,
                                           adapter->active_scan_time, adapter->passive_scan_time};
    cora_writer out = req_writer(request);
    request->bytes_done = 8;
    if (action != CORA_ACT_SET) {
        for (ULONG i = 0; i < SCAN_CFG_FIELDS; ++i) out.u32(kOff + 4 * i, stored[i]);
        return CORA_STATUS_SUCCESS;
    }
    ULONG value[SCAN_CFG_FIELDS];
    for (ULONG i = 0; i < SCAN_CFG_FIELDS; ++i) {
        value[i] = req_u32(request, kOff + 4 * i);
        // A field of 0 keeps the stored value. For example, a set of {0, 0, 3, 0, 0, 0} changes
        // only the number of probes, to 3.
        if (value[i] == 0) value[i] = stored[i];
    }
    adapter->scan_type = static_cast<UCHAR>(value[0]);
    adapter->scan_mode = value[1];
    adapter->scan_probes = static_cast<USHORT>(value[2]);
    adapter->specific_scan_time = static_cast<USHORT>(value[3]);
    adapter->active_scan_time = static_cast<USHORT>(value[4]);
    adapter->passive_scan_time = static_cast<USHORT>(value[5]);
    return CORA_STATUS_SUCCESS;
}

namespace {

cora_status queue_bg_scan(cora_adapter* adapter, cora_ioctl_req* request, ULONG selector) {
    // Selector 0 configures a background scan and selector 1 an NLO scan. The status from
    // preparing the command is returned as it is, not passed through req_queued.
    if (adapter == nullptr || request == nullptr) return CORA_STATUS_INVAL;
    return wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_BG_SCAN_CONFIG, HOST_CMD_ACT_SET, selector,
                            request, req_record(request, 4));
}

}  // namespace

cora_status wlan_set_bg_scan(cora_adapter* adapter, cora_ioctl_req* request, ULONG) {
    return queue_bg_scan(adapter, request, 0);
}

cora_status wlan_set_scan_nlo_cfg(cora_adapter* adapter, cora_ioctl_req* request, ULONG) {
    return queue_bg_scan(adapter, request, 1);
}

cora_status wlan_misc_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    // Payloads below the misc minimum are refused before dispatch, with LEAVE run on this early
    // return as well.
    if (request->payload_len < CORA_MISC_PAYLOAD_MIN) {
        PRINTM(CORA_PRINT_WARN, "CORA bss IOCTL length is too short.\n");
        LEAVE();
        return req_short_payload(request, CORA_MISC_PAYLOAD_MIN);
    }
    cora_status ret;
    switch (req_sub_command(request)) {
    case CORA_OID_MISC_GEN_IE: ret = wlan_misc_ioctl_gen_ie(adapter, request); break;
    case CORA_OID_MISC_REGION: ret = wlan_misc_ioctl_region(adapter, request); break;
    case CORA_OID_MISC_WARM_RESET: ret = wlan_misc_ioctl_warm_reset(adapter, request); break;
    case CORA_OID_MISC_HEART_BEAT: ret = wlan_misc_ioctl_heart_beat(adapter, request); break;
    case CORA_OID_MISC_HOST_CMD: ret = wlan_misc_ioctl_host_cmd(adapter, request); break;
    case CORA_OID_MISC_SYS_CLOCK:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_SYSCLOCK_CFG, set_unless_get(request),
                                     MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_SOFT_RESET:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_SOFT_RESET, HOST_CMD_ACT_SET, MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_WWS: ret = wlan_misc_ioctl_wws_cfg(adapter, request); break;
    case CORA_OID_MISC_VS_IE: ret = wlan_misc_ioctl_vendor_spec_ie(adapter, request); break;
    case CORA_OID_MISC_GET_ASSOC_RSP: ret = wlan_misc_ioctl_get_assoc_rsp(adapter, request); break;
    case CORA_OID_MISC_INIT_SHUTDOWN: ret = wlan_misc_ioctl_init_shutdown(adapter, request); break;
    case CORA_OID_MISC_CUSTOM_IE: ret = wlan_misc_ioctl_custom_ie_list(adapter, request); break;
    case CORA_OID_MISC_DOT11_STATISTICS: ret = wlan_misc_ioctl_dot11_statistics(adapter, request); break;
    case CORA_OID_MISC_EAPOL_STATISTICS: ret = wlan_misc_ioctl_eapol_statistics(adapter, request); break;
    case CORA_OID_MISC_LINK_STATISTICS: ret = wlan_misc_ioctl_link_statistics(adapter, request); break;
    case CORA_OID_MISC_TIMESLICE_STATISTICS: ret = wlan_misc_ioctl_timeslice_statistics(adapter, request); break;
    case CORA_OID_MISC_TIMESLICE_SETTINGS: ret = wlan_misc_ioctl_timeslice_settings(adapter, request); break;
    case CORA_OID_MISC_AUTHORIZED_DEVICE_LIST: ret = wlan_misc_ioctl_authorized_device_list(adapter, request); break;
    case CORA_OID_MISC_DEVICE_BOOT_STATUS: ret = wlan_misc_ioctl_device_boot_status(adapter, request); break;
    case CORA_OID_MISC_LEAKY_AP_REQ: ret = wlan_misc_ioctl_leaky_ap_detection(adapter, request); break;
    case CORA_OID_MISC_HW_STATE: ret = wlan_misc_ioctl_hw_state(adapter, request); break;
    case CORA_OID_MISC_FLUSH_ADAPTER: ret = wlan_misc_ioctl_flush_adapter(adapter, request); break;
    case CORA_OID_MISC_FLUSH_PACKETS: ret = wlan_misc_ioctl_flush_packets(adapter, request); break;
    case CORA_OID_MISC_NET_MONITOR: ret = wlan_misc_ioctl_net_monitor(adapter, request); break;
    case CORA_OID_MISC_SUBSCRIBE_EVENT:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_SUBSCRIBE_EVENT, HOST_CMD_ACT_GET,
                                     MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_SET_RSTT: ret = wlan_misc_ioctl_set_rstt(adapter, request); break;
    case CORA_OID_MISC_SET_TSTT: ret = wlan_misc_ioctl_set_tstt(adapter, request); break;
    case CORA_OID_MISC_RSN_REKEY_PARAMS:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_RSN_REKEY_PARAMS, req_host_action(request),
                                     MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_RSN_REKEY_PARAMS, HOST_CMD_ACT_GET, MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_DEL:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_RSN_REKEY_PARAMS, REKEY_ACT_DELETE, MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_WOWLAN_PATTERN_ENABLE: ret = wlan_misc_wol_pattern_enable(adapter, request); break;
    case CORA_OID_MISC_MEF_CFG:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MEF_CFG, req_host_action(request), MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_MEF_CFG_ENH:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MEF_CFG_ENH, req_host_action(request),
                                     MISC_OFF_PARAMS);
        break;
    case CORA_OID_MISC_MEF_CFG_ENH_DEL:
        // A delete needs a set action; any other action fails without queueing.
        ret = request->action == CORA_ACT_SET
                  ? wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MEF_CFG_ENH, MEF_ACT_DELETE, MISC_OFF_PARAMS)
                  : CORA_STATUS_FAILURE;
        break;
    case CORA_OID_MISC_GET_NLO_HINT:
        // The NLO hint can only be read; a read returns its low bit.
        if (request->action == CORA_ACT_SET) {
            ret = CORA_STATUS_NOSUPPORT;
        } else {
            req_writer(request).u8(MISC_OFF_PARAMS, adapter->nlo_hint & 1U);
            ret = CORA_STATUS_SUCCESS;
        }
        break;
    // Unknown sub-commands are refused as unknown requests.
    default: ret = req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST); break;
    }
    LEAVE();
    return ret;
}
