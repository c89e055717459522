// Station request dispatch by group and sub-command, and the information, radio, rate, power, power-management,
// WMM, 802.11d, WPS, register, manufacturing and 802.11h request handlers.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_shared.h"
#include "wlan_scan_cmd.h"
#include "wlan_sta.h"

namespace {

// Offsets in the request payload: the sub-command id, then the group's record.
constexpr ULONG REQ_OFF_VALUE = 4;
// REQ_OFF_SECOND, REQ_OFF_THIRD and REQ_OFF_FOURTH are the next 32-bit fields of the group record,
// each four bytes after the one before. Band configuration reads all four fields in order:
// infrastructure band, ad hoc band, channel and channel offset.
constexpr ULONG REQ_OFF_SECOND = 8;
constexpr ULONG REQ_OFF_THIRD = 12;
constexpr ULONG REQ_OFF_FOURTH = 16;

// The firmware-information answer spans 16 bytes. These are the sub-command word, the 32-bit
// release number at 4, the six-byte address at 8 through 13, and then one byte each at 14 and 15.
constexpr ULONG FW_INFO_SIZE = 16;
// These are the minimum payloads for the statistics and signal answers. A shorter payload is
// answered through req_short_payload with this size, and no firmware command is prepared.
constexpr ULONG STATS_PAYLOAD_MIN = 64;
constexpr ULONG SIGNAL_PAYLOAD_MIN = 26;
// The supported-rates answer copies 32 rate bytes starting at offset 4. That makes bytes_done 4 +
// 32 = 36.
constexpr ULONG SUPPORTED_RATE_ROOM = 32;
constexpr ULONG SUPPORTED_RATE_BYTES_DONE = 36;
// The rate-value answer reports 16 bytes done. These are the sub-command word, the auto flag at 4,
// the selector at 8 and the rate at 12.
constexpr ULONG RATE_VALUE_BYTES_DONE = 16;
// The code-upgrade payload must hold at least the sub-command word and the 32-bit block length
// before any block data.
constexpr ULONG CODE_UPGRADE_PAYLOAD_MIN = 8;

// The rate bitmap is ten 16-bit words. put_rate_bitmap writes them little endian as a 20-byte
// command record.
constexpr ULONG RATE_BITMAP_WORDS = 10;
constexpr ULONG RATE_INDEX_MAX = 44;  // MCS 32, the last bit of the ten-word bitmap the firmware takes
// Both the value path and the index path of a rate set copy this table whole whenever the
// request's auto flag at offset 4 is non-zero.
constexpr USHORT kAutoRateBitmap[RATE_BITMAP_WORDS] = {0x000F, 0x00FF, 0xFFFF, 0xFFFF, 0xFFFF,
                                                       0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x3FFF};

// Each power set allocates a zeroed buffer of this size. Four groups use only 12 + 4 * 8 = 44
// bytes of it.
constexpr ULONG TX_POWER_BUF_SIZE = 2048;
// This is the type of the TLV that carries the power groups. Each group takes POWER_GROUP_SIZE
// bytes in it: seven written fields and an eighth byte left zero.
constexpr USHORT TLV_TYPE_POWER_GROUP = 0x0154;
constexpr ULONG POWER_GROUP_SIZE = 8;
// wlan_get_modulation_class maps rate indexes 0-3, 4-11 and 12-139 onto these three classes, and
// returns 0 when none applies.
constexpr UCHAR MOD_CLASS_HR_DSSS = 3;
constexpr UCHAR MOD_CLASS_OFDM = 7;
constexpr UCHAR MOD_CLASS_HT = 8;
// An extended power request of type 1 is accepted only when its first data word equals this value.
// Any other value is refused with a bad-request status.
constexpr ULONG POWER_EXT_AUTO_RATE = 0xFF;

// This value is passed as the bitmap for the power-save get commands, which name no parameter set.
constexpr USHORT BITMAP_NONE = 0;
// If any 5 GHz bit is set, the 5 GHz channel table is used and the default ad hoc channel is 36.
// If any 11n bit is set in the ad hoc band of a band request, ad hoc 11n is turned on.
constexpr UCHAR BAND_5GHZ_BITS = BAND_A | BAND_AN;
constexpr UCHAR BAND_11N_BITS = BAND_GN | BAND_AN;

// The interface counts as connected while its media_connected flag reads non-zero. The signal
// getter, the rate-value getter and the radio setter all branch on this test.
bool connected(const cora_private* priv) { return flag_read(priv->role.media_connected) != 0; }

// The group's minimum payload; shorter payloads are answered with the bytes needed.
bool group_payload_ok(cora_ioctl_req* request, ULONG minimum, const char* message, bool set_status_word = true) {
    // A long-enough payload returns true and nothing is written. Otherwise the message is logged
    // and the request is answered with the minimum size needed. set_status_word is passed on to
    // req_short_payload, and only the power-management group passes false.
    if (request->payload_len >= minimum) return true;
    PRINTM(CORA_PRINT_WARN, "%s", message);
    req_short_payload(request, minimum, set_status_word);
    return false;
}

// The request is marked with the unknown-request error and its return status comes from
// req_refuse. Each dispatcher uses this for an unmatched sub-command, and several handlers use it
// for an action they do not take.
cora_status unknown(cora_ioctl_req* request) { return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST); }

// The ad hoc band's channel table: 5 GHz when the band has a 5 GHz bit, else 2.4 GHz.
UCHAR cfp_band_of(UCHAR band) { return (band & BAND_5GHZ_BITS) != 0 ? BAND_A : BAND_B; }

void put_rate_bitmap(UCHAR* out, const USHORT* bitmap) {
    // Word i goes to bytes 2i and 2i+1, low byte first. For example, word 9 lands at bytes 18 and
    // 19 of the record.
    for (ULONG i = 0; i < RATE_BITMAP_WORDS; ++i) wr_le16(out + 2 * i, bitmap[i]);
}

// The lowest rate of a band configuration, in 500 kb/s units, for the rate answer while disconnected.
bool lowest_rate_of_bands(UCHAR bands, ULONG* rate) {
    // Band values are matched whole, not tested bit by bit. For example, 3 gives 2 and 2 gives 12,
    // while 9 matches no case. A value not listed leaves *rate untouched and returns false.
    switch (bands) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 11:
    case 31: *rate = 2; return true;
    case 2:
    case 4:
    case 6:
    case 10:
    case 20:
    case 30: *rate = 12; return true;
    default: return false;
    }
}

// The transmit power parameter record: {u16 1, u16 0, u32 mode, TLV 0x0154 of power groups}.
struct power_group {
    // Each group holds a modulation class, the first and last rate index inside that class, a
    // power step, the minimum and maximum power in dBm, and an HT bandwidth flag. The extended set
    // puts 1 in the flag only when the wide bit of its rate word is set.
    UCHAR modulation_class;
    UCHAR first_rate;
    UCHAR last_rate;
    UCHAR power_step;
    // The power limits are signed and are stored as raw bytes. A negative dBm value therefore goes
    // out as its two's-complement byte.
    CHAR power_min;
    CHAR power_max;
    UCHAR ht_bandwidth;
};
// The function writes the record header and count groups, and returns the record length. For
// example, four groups give 12 + 4 * 8 = 44 bytes. The caller must supply enough room, as the
// 2048-byte buffer from alloc_power_record does.
ULONG put_power_groups(UCHAR* record, const power_group* groups, ULONG count) {
    // The 16-bit field at 0 and the 32-bit field at 4 are both set to 1. Bytes 2-3 and the eighth
    // byte of each group keep the zeros of the cleared allocation.
    wr_le16(record, 1);
    wr_le32(record + 4, 1);
    wr_le16(record + 8, TLV_TYPE_POWER_GROUP);
    // The TLV length counts only the group bytes, not the four-byte TLV header. For example, one
    // group gives a length of 8.
    wr_le16(record + 10, static_cast<USHORT>(count * POWER_GROUP_SIZE));
    for (ULONG i = 0; i < count; ++i) {
        UCHAR* g = record + 12 + i * POWER_GROUP_SIZE;
        g[0] = groups[i].modulation_class;
        g[1] = groups[i].first_rate;
        g[2] = groups[i].last_rate;
        g[3] = groups[i].power_step;
        g[4] = static_cast<UCHAR>(groups[i].power_min);
        g[5] = static_cast<UCHAR>(groups[i].power_max);
        g[6] = groups[i].ht_bandwidth;
    }
    return 12 + count * POWER_GROUP_SIZE;
}

// When allocation fails, the no-resource error is put in the status word and null is returned, so
// the caller returns failure without queuing anything. Otherwise the whole buffer is zeroed, so
// every field not written goes out as 0. The caller frees the buffer after wlan_prepare_cmd.
UCHAR* alloc_power_record(cora_adapter* adapter, cora_ioctl_req* request) {
    auto* record = static_cast<UCHAR*>(wlan_malloc(adapter, TX_POWER_BUF_SIZE, 0));
    if (record == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "ALLOC_CMD_BUF: Failed to allocate command buffer\n");
        request->status_word = CORA_ERROR_NO_RESOURCE;
        return nullptr;
    }
    wlan_memset(adapter, record, 0, TX_POWER_BUF_SIZE);
    return record;
}

// The upper nibble of usr_dev_mcs_support must be at least 2. For example, 0x22 allows rate
// indexes 20 to 27, while 0x11 makes both the rate-index set and the modulation-class lookup
// refuse them.
bool has_two_streams(const cora_adapter* adapter) { return (adapter->usr_dev_mcs_support >> 4) >= 2; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Information group and adapter busy
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_get_info_stats(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only the statistics, signal and 802.11h channel-check handlers test for a null request. The
    // other handlers use the request directly.
    if (request == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CORA IOCTL information is not present\n");
        return CORA_STATUS_FAILURE;
    }
    // The 64-byte minimum is checked before queuing. The request is handed to the log command, so
    // the status returned is whatever req_queued makes of the prepare result.
    if (request->payload_len < STATS_PAYLOAD_MIN) return req_short_payload(request, STATS_PAYLOAD_MIN);
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_GET_LOG, HOST_CMD_ACT_GET, 0,
                                       request, nullptr));
}

cora_status wlan_get_info_signal(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CORA IOCTL information is not present\n");
        return CORA_STATUS_FAILURE;
    }
    if (request->payload_len < SIGNAL_PAYLOAD_MIN) return req_short_payload(request, SIGNAL_PAYLOAD_MIN);
    cora_private* priv = req_priv(adapter, request);
    // With no connection the signal request is refused as unknown instead of being sent to the
    // firmware.
    if (!connected(priv)) {
        PRINTM(CORA_PRINT_INFO, "Can not get signal in disconnected state\n");
        return unknown(request);
    }
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_802_11_RSSI_INFO, HOST_CMD_ACT_GET, 0, request, nullptr));
}

// Takes the scan table lock while it looks the current network up.
cora_status wlan_get_info_bss_info(cora_adapter* adapter, cora_ioctl_req* request) {
    // Everything below is answered at once from driver state, and no firmware command is prepared.
    if (request->payload_len < CORA_BSS_INFO_SIZE) return req_short_payload(request, CORA_BSS_INFO_SIZE);
    cora_private* priv = req_priv(adapter, request);
    const cora_role_state& role = priv->role;
    const cora_curr_bss_params& bss = role.curr_bss_params;
    cora_bss_info info;
    wlan_memset(adapter, &info, 0, sizeof info);  // the padding goes out too
    info.sub_command = CORA_OID_GET_BSS_INFO;
    info.bss_mode = role.bss_mode;
    // The reported length is clamped to CORA_MAX_SSID_LEN. The copy on the next line, however,
    // always takes the full CORA_MAX_SSID_LEN bytes of the stored SSID.
    info.ssid_len = bss.ssid_len <= CORA_MAX_SSID_LEN ? bss.ssid_len : CORA_MAX_SSID_LEN;
    wlan_memcpy(adapter, info.ssid, bss.ssid, CORA_MAX_SSID_LEN);
    // The scan-table index is looked up only while connected. Otherwise it stays 0 from the
    // memset, and a network missing from the table also reports 0.
    if (flag_read(role.media_connected) != 0) {
        bss_ssid current{};
        current.ssid_len = info.ssid_len;
        wlan_memcpy(adapter, current.ssid, bss.ssid, CORA_MAX_SSID_LEN);
        // The lock is held only across the lookup, so the table can change again before the answer
        // is copied out.
        wlan_request_scan_table_lock(adapter);
        const int index = wlan_find_ssid_in_list(priv, &current, bss.bssid, role.bss_mode);
        wlan_release_scan_table_lock(adapter);
        info.scan_table_idx = index >= 0 ? static_cast<ULONG>(index) : 0;
    }
    info.bss_chan = bss.channel;
    info.bss_freq = bss.freq;
    info.bss_band = bss.band;
    info.region_code = adapter->region_code;
    // The country code is the three bytes returned by the 802.11d code table for the adapter's
    // region code, truncated to a byte.
    wlan_memcpy(adapter, info.country_code, wlan_11d_code_2_region(adapter, static_cast<UCHAR>(adapter->region_code)),
                3);
    info.media_connected = flag_read(role.media_connected);
    info.radio_on = adapter->radio_on;
    info.max_power_level = static_cast<UCHAR>(role.max_tx_power_level);
    info.min_power_level = static_cast<UCHAR>(role.min_tx_power_level);
    info.adhoc_state = role.adhoc_state;
    info.bcn_nf_last = role.bcn_nf_last;
    info.wep_enabled = role.wep_status == 0 ? 1 : 0;
    info.is_hs_configured = flag_read(adapter->hs_configured);
    info.auto_deep_sleep_enabled = adapter->auto_deep_sleep_enabled;
    wlan_memcpy(adapter, info.bssid, bss.bssid, CORA_MAC_ADDR_LEN);
    info.capability_info = bss.capability;
    // A non-zero local listen interval, set through the power-save configuration, takes priority
    // over the role's own interval.
    info.listen_interval = adapter->local_listen_interval != 0 ? adapter->local_listen_interval : role.listen_interval;
    // The association id is read little endian from bytes 4 and 5 of the stored association
    // response, provided at least 6 bytes are stored. Otherwise it is 0.
    info.aid = role.assoc_rsp_size >= 6 ? rd_le16(role.assoc_rsp_buf + 4) : static_cast<USHORT>(0);
    wlan_memcpy(adapter, info.peer_supp_rates, bss.supported_rates, CORA_SUPPORTED_RATES_LEN);
    // Exactly CORA_BSS_INFO_SIZE bytes are copied, the same size checked at the top, and
    // bytes_done reports that size.
    wlan_memcpy(adapter, request->payload, &info, CORA_BSS_INFO_SIZE);
    request->bytes_done = CORA_BSS_INFO_SIZE;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_get_info_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // The statistics, signal, version, BSS-information and debug sub-commands go to their own
    // handlers. Firmware information is answered inline.
    switch (req_sub_command(request)) {
    case CORA_OID_GET_STATS: ret = wlan_get_info_stats(adapter, request); break;
    case CORA_OID_GET_SIGNAL: ret = wlan_get_info_signal(adapter, request); break;
    case CORA_OID_GET_FW_INFO: {
        // A payload shorter than 16 bytes is answered with the size needed, and no field is
        // written.
        if (request->payload_len < FW_INFO_SIZE) {
            ret = req_short_payload(request, FW_INFO_SIZE);
            break;
        }
        cora_writer out = req_writer(request);
        // bytes_done is set before the writes because the answer's length is fixed at 16 bytes.
        request->bytes_done = FW_INFO_SIZE;
        out.u32(REQ_OFF_VALUE, adapter->fw_release_number);
        out.bytes(REQ_OFF_SECOND, req_priv(adapter, request)->curr_addr, CORA_MAC_ADDR_LEN);
        // The two hardware bytes fill offsets 14 and 15, right after the six address bytes at 8 to
        // 13.
        out.u8(14, adapter->hw_dev_mcs_support);
        out.u8(15, adapter->hw_spec_extra);
        ret = CORA_STATUS_SUCCESS;
        break;
    }
    case CORA_OID_GET_VER_EXT: ret = wlan_get_info_ver_ext(adapter, request); break;
    case CORA_OID_GET_BSS_INFO: ret = wlan_get_info_bss_info(adapter, request); break;
    case CORA_OID_GET_DEBUG_INFO: ret = wlan_get_info_debug_info(adapter, request); break;
    default: ret = unknown(request); break;
    }
    LEAVE();
    return ret;
}

cora_status wlan_ioctl_adapter_busy(cora_adapter* adapter, cora_ioctl_req* request) {
    // Unlike the group handlers, this one checks the adapter and the payload itself. Its answer is
    // a single byte at payload[0]: 0 when idle and 1 when busy.
    if (adapter == nullptr || request == nullptr || request->payload == nullptr || request->payload_len < 1) {
        PRINTM(CORA_PRINT_ERROR, "Invalid data");
        return CORA_STATUS_INVAL;
    }
    UCHAR& busy = request->payload[0];
    busy = 0;
    // Pending data is checked first. If a data packet is out or either transmit list holds
    // anything, busy is reported without looking at the command or scan queues.
    if (flag_read(adapter->data_sent) || !wlan_bypass_tx_list_empty(adapter) || !wlan_wmm_lists_empty(adapter)) {
        PRINTM(CORA_PRINT_INFO, "Adapter is busy for DATA:");
        busy = 1;
        return CORA_STATUS_SUCCESS;
    }
    cora_list_node* queued_cmd = wlan_list_peek(adapter, &adapter->cmd_pending_q);
    cora_list_node* queued_scan = wlan_list_peek(adapter, &adapter->scan_pending_q);
    // The main process moves curr_cmd under the command lock; this request comes from another context.
    wlan_request_cmd_lock(adapter);
    const cmd_ctrl_node* current = adapter->curr_cmd;
    wlan_release_cmd_lock(adapter);
    // A running scan, a sent command, a current command, or a queued command or scan each set
    // busy. The call returns success whether or not the adapter is busy.
    if (flag_read(adapter->scan_in_progress) != 0 || flag_read(adapter->cmd_sent) || current != nullptr ||
        queued_cmd != nullptr || queued_scan != nullptr) {
        busy = 1;
        PRINTM(CORA_PRINT_INFO,
               "Adapter is busy for Scan:%d cmd_sent:%d curr_cmd:[0x%08lX] que_cmd:[0x%08lX] scan_que_cmd:[0x%08lX]",
               static_cast<int>(flag_read(adapter->scan_in_progress)), flag_read(adapter->cmd_sent),
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(current)),
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(queued_cmd)),
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(queued_scan)));
    }
    return CORA_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// SNMP and radio groups
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_snmp_mib_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    // A short payload returns CORA_STATUS_RESOURCE before any object is chosen.
    if (!group_payload_ok(request, CORA_SNMP_PAYLOAD_MIN, "CORA IOCTL information buffer length is too short.\n"))
        return CORA_STATUS_RESOURCE;
    ULONG object = 0;
    ULONG value = 0;
    switch (req_sub_command(request)) {
    case CORA_OID_SNMP_MIB_RTS_THRESHOLD: object = SNMP_OID_RTS_THRESHOLD; break;
    case CORA_OID_SNMP_MIB_FRAG_THRESHOLD: object = SNMP_OID_FRAG_THRESHOLD; break;
    case CORA_OID_SNMP_MIB_RETRY_COUNT: object = SNMP_OID_SHORT_RETRY; break;
    default: break;  // object 0: the firmware's answer decides
    }
    // The caller's value at offset 4 is read only for the three listed objects, and it is read for
    // a get as well as a set. For any other sub-command the value stays 0.
    if (object != 0) value = req_u32(request, REQ_OFF_VALUE);
    UCHAR value_bytes[4];
    // The value is serialized little endian into a four-byte buffer, which wlan_prepare_cmd
    // receives as the command data together with the object id.
    wr_le32(value_bytes, value);
    cora_status ret = req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_SNMP_MIB,
                                                  req_host_action(request), object, request, value_bytes));
    LEAVE();
    return ret;
}

cora_status wlan_radio_ioctl_radio_ctl(cora_adapter* adapter, cora_ioctl_req* request) {
    // Any action other than set answers radio_on at offset 4 at once.
    if (request->action != CORA_ACT_SET) {
        req_writer(request).u32(REQ_OFF_VALUE, adapter->radio_on);
        return CORA_STATUS_SUCCESS;
    }
    const USHORT wanted = static_cast<USHORT>(req_u32(request, REQ_OFF_VALUE));
    // Asking for the state already in place returns success and prepares no command.
    if (wanted == adapter->radio_on) return CORA_STATUS_SUCCESS;
    cora_private* priv = req_priv(adapter, request);
    // While connected, the radio cannot be switched. The request is refused as unknown and
    // radio_on is left as it was.
    if (connected(priv)) return unknown(request);
    // radio_on takes the requested value before the command is prepared. The command itself
    // carries no data.
    adapter->radio_on = wanted;
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_802_11_RADIO_CONTROL, HOST_CMD_ACT_SET, 0, request, nullptr));
}

cora_status wlan_radio_ioctl_band_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_writer out = req_writer(request);
    if (request->action != CORA_ACT_SET) {
        // A get returns the infrastructure bands, the ad hoc start band, the ad hoc channel and
        // the channel offset in the four record fields.
        out.u32(REQ_OFF_VALUE, adapter->config_bands);
        out.u32(REQ_OFF_SECOND, adapter->adhoc_start_band);
        out.u32(REQ_OFF_THIRD, priv->role.adhoc_channel);
        out.u32(REQ_OFF_FOURTH, adapter->chan_offset);
        return CORA_STATUS_SUCCESS;
    }
    const UCHAR infra = static_cast<UCHAR>(req_u32(request, REQ_OFF_VALUE));
    const UCHAR adhoc = static_cast<UCHAR>(req_u32(request, REQ_OFF_SECOND));
    const ULONG channel = req_u32(request, REQ_OFF_THIRD);
    // Both bands must be subsets of the firmware bands. For example, with fw_bands 0x03, an
    // infrastructure band of 0x02 passes but 0x04 is refused.
    if ((infra & ~adapter->fw_bands) != 0 || (adhoc & ~adapter->fw_bands) != 0)
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    // The region table and the universal 802.11d table are built from the union of both bands
    // before any adapter field changes. A refusal here therefore leaves the stored bands as they
    // were.
    if (wlan_set_regiontable(priv, static_cast<UCHAR>(adapter->region_code), infra | adhoc) != CORA_STATUS_SUCCESS)
        return req_refuse(request, CORA_ERROR_REQUEST_FAILED);
    if (wlan_11d_set_universaltable(priv, infra | adhoc) != CORA_STATUS_SUCCESS)
        return req_refuse(request, CORA_ERROR_SCAN_FAILED);
    // The infrastructure band is always stored. The ad hoc band is stored only when it is
    // non-zero, so 0 keeps the previous start band.
    adapter->config_bands = infra;
    if (adhoc != 0) adapter->adhoc_start_band = adhoc;
    // A manual band configuration turns off ad hoc automatic selection, which the 802.11h channel
    // check requires to be on.
    priv->role.adhoc_auto_sel = 0;
    adapter->chan_offset = static_cast<UCHAR>(req_u32(request, REQ_OFF_FOURTH));
    const UCHAR cfp_band = cfp_band_of(adapter->adhoc_start_band);
    // Channel 0 keeps the stored ad hoc channel. If that channel is not in the start band's table,
    // the answer's third field reports 36 or 6, but role.adhoc_channel itself is not changed.
    if (channel == 0) {
        if (wlan_find_cfp_by_band_and_channel(adapter, cfp_band, priv->role.adhoc_channel) == nullptr)
            out.u32(REQ_OFF_THIRD, (adapter->adhoc_start_band & BAND_5GHZ_BITS) != 0 ? 36 : 6);
    } else {
        // Channels above 0xFFFF are refused before the 16-bit table lookup. Any channel missing
        // from the start band's table is also refused, and the status word is set directly here.
        if (channel > 0xFFFF ||
            wlan_find_cfp_by_band_and_channel(adapter, cfp_band, static_cast<USHORT>(channel)) == nullptr) {
            request->status_word = CORA_ERROR_BAD_REQUEST;
            return CORA_STATUS_INVAL;
        }
        // The accepted channel is stored in a byte-wide field. The band, offset and auto-selection
        // changes made above stay in place on every path that reaches this point.
        priv->role.adhoc_channel = static_cast<UCHAR>(channel);
    }
    // Ad hoc 11n follows the ad hoc band field of this request, even when that field was 0 and the
    // previous start band was kept.
    adapter->adhoc_11n_enabled = (adhoc & BAND_11N_BITS) != 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_radio_ioctl_ant_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // The antenna word is read for both actions and is sent as the command data for a get as well.
    const USHORT antenna = static_cast<USHORT>(req_u32(request, REQ_OFF_VALUE));
    if (request->action == CORA_ACT_SET) {
        // Valid set values are 1 through the antenna count, or 0xFFFF when there are at least two
        // antennas. For example, with two antennas 1, 2 and 0xFFFF pass; with one antenna only 1
        // passes and 0 is always refused.
        const bool one_of_them = antenna >= 1 && antenna <= adapter->number_of_antennas;
        const bool diversity = antenna == 0xFFFF && adapter->number_of_antennas >= 2;
        if (!one_of_them && !diversity) {
            PRINTM(CORA_PRINT_ERROR, "Invalid antenna setting\n");
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
    }
    UCHAR mode[4];
    wr_le32(mode, antenna);
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_RF_ANTENNA,
                                       req_host_action(request), 0, request, mode));
}

cora_status wlan_radio_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // A short payload returns CORA_STATUS_RESOURCE and no sub-command handler runs.
    if (!group_payload_ok(request, CORA_RADIO_PAYLOAD_MIN, "CORA IOCTL information buffer length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_RADIO_CTRL: ret = wlan_radio_ioctl_radio_ctl(adapter, request); break;
        case CORA_OID_BAND_CFG: ret = wlan_radio_ioctl_band_cfg(adapter, request); break;
        case CORA_OID_ANT_CFG: ret = wlan_radio_ioctl_ant_cfg(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Rate group
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_rate_ioctl_get_rate_value(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_writer out = req_writer(request);
    // The auto flag is always written at offset 4, and bytes_done is fixed at 16. While connected,
    // the current rate is left to the firmware's rate query.
    out.u32(REQ_OFF_VALUE, priv->role.is_rate_auto);
    request->bytes_done = RATE_VALUE_BYTES_DONE;
    if (connected(priv))
        return req_queued(
            wlan_prepare_cmd(priv, HostCmd_CMD_802_11_TX_RATE_QUERY, HOST_CMD_ACT_GET, 0, request, nullptr));
    // When disconnected, offset 12 gets the lowest rate of the configured bands, masked to 7 bits.
    // For example, config_bands 2 gives 12. A band value with no match leaves that field as the
    // caller sent it and only logs.
    ULONG rate = 0;
    if (lowest_rate_of_bands(adapter->config_bands, &rate))
        out.u32(REQ_OFF_THIRD, rate & 0x7F);
    else
        PRINTM(CORA_PRINT_MSG, "Invalid Band 0x%x\n", adapter->config_bands);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_rate_ioctl_set_rate_value(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    USHORT bitmap[RATE_BITMAP_WORDS] = {};
    // A non-zero auto flag at offset 4 sends the automatic bitmap. Otherwise the fixed rate at
    // offset 12 must be one of the active rates.
    if (req_u32(request, REQ_OFF_VALUE) != 0) {
        for (ULONG i = 0; i < RATE_BITMAP_WORDS; ++i) bitmap[i] = kAutoRateBitmap[i];
    } else {
        const ULONG wanted = req_u32(request, REQ_OFF_THIRD);
        // A bss_mode of 1 uses the infrastructure bands, and any other mode uses the ad hoc start
        // band.
        const UCHAR band = priv->role.bss_mode == 1 ? adapter->config_bands : adapter->adhoc_start_band;
        UCHAR rates[MAX_SUPPORTED_RATES + 2] = {};
        wlan_get_active_data_rates(priv, priv->role.bss_mode, band, rates);
        ULONG found = 0;
        // The rate list ends at its first zero byte or after MAX_SUPPORTED_RATES entries. The two
        // extra bytes of the array keep a terminator beyond a full list.
        for (ULONG i = 0; i < MAX_SUPPORTED_RATES && rates[i] != 0; ++i) {
            PRINTM(CORA_PRINT_INFO, "Rate=0x%X  Wanted=0x%X\n", rates[i], wanted);
            // Each rate is compared with bit 7 cleared. For example, an active 0x8C matches a
            // wanted 0x0C.
            if ((rates[i] & 0x7F) == wanted) {
                found = rates[i] & 0x7F;
                break;
            }
        }
        // A wanted rate of 0 can never set found, so it is refused along with rates that are not
        // active.
        if (found == 0) {
            PRINTM(CORA_PRINT_ERROR, "The fixed data rate 0x%X is out of range\n", wanted);
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        // Index 0-3 sets a bit in word 0, and index 5-12 sets bits 0-7 of word 1. For example,
        // index 7 gives bitmap[1] = 1 << 2 = 0x0004.
        const UCHAR index = wlan_data_rate_to_index(adapter, found);
        if (index <= 3)
            bitmap[0] = static_cast<USHORT>(1U << index);
        else if (index >= 5 && index <= 12)
            bitmap[1] = static_cast<USHORT>(1U << (index - 5));
    }
    UCHAR record[2 * RATE_BITMAP_WORDS];
    put_rate_bitmap(record, bitmap);
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_TX_RATE_CFG, HOST_CMD_ACT_SET, 0, request, record));
}

cora_status wlan_rate_ioctl_set_rate_index(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    USHORT bitmap[RATE_BITMAP_WORDS] = {};
    if (req_u32(request, REQ_OFF_VALUE) != 0) {
        for (ULONG i = 0; i < RATE_BITMAP_WORDS; ++i) bitmap[i] = kAutoRateBitmap[i];
    } else {
        // The layout is: index 0-3 uses bits of word 0, index 4-11 uses bits 0-7 of word 1, and
        // index 12 and above use word 2 + (index - 12) / 16. For example, index 30 gives m = 18
        // and bitmap[3] = 1 << 2.
        const ULONG index = req_u32(request, REQ_OFF_THIRD);
        PRINTM(CORA_PRINT_INFO, "Rate index is %d\n", static_cast<int>(index));
        // Indexes 20 to 27 are refused unless the user MCS setting allows two streams, using the
        // same test as the modulation-class lookup.
        if (index >= 20 && index <= 27 && !has_two_streams(adapter)) {
            PRINTM(CORA_PRINT_ERROR, "HW don't support 2x2, rate_index=%d hw_mcs_supp=0x%x\n", static_cast<int>(index),
                   adapter->usr_dev_mcs_support);
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        // Beyond MCS 32 the bit would fall outside the ten words the firmware takes.
        if (index > RATE_INDEX_MAX) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        if (index <= 3) {
            bitmap[0] = static_cast<USHORT>(1U << index);
        } else if (index <= 11) {
            bitmap[1] = static_cast<USHORT>(1U << (index - 4));
        } else {
            const ULONG m = index - 12;
            bitmap[2 + m / 16] = static_cast<USHORT>(1U << (m % 16));
        }
    }
    // The log prints the words from the highest to the lowest, so bitmap[0] appears last.
    PRINTM(CORA_PRINT_INFO, "RateBitmap=%04x%04x%04x%04x%04x%04x%04x%04x%04x%04x, IsRateAuto=%d, DataRate=%d\n",
           bitmap[9], bitmap[8], bitmap[7], bitmap[6], bitmap[5], bitmap[4], bitmap[3], bitmap[2], bitmap[1], bitmap[0],
           priv->role.is_rate_auto, static_cast<int>(priv->role.data_rate));
    UCHAR record[2 * RATE_BITMAP_WORDS];
    put_rate_bitmap(record, bitmap);
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_TX_RATE_CFG, HOST_CMD_ACT_SET, 0, request, record));
}

cora_status wlan_rate_ioctl_get_rate_index(cora_adapter* adapter, cora_ioctl_req* request) {
    // A rate-index get carries no data. The answer comes from the firmware's rate configuration.
    return req_queued(
        wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_TX_RATE_CFG, HOST_CMD_ACT_GET, 0, request, nullptr));
}

cora_status wlan_rate_ioctl_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // A field value of 1 at offset 8 selects the rate-value form, and any other value selects the
    // index form. Any action other than get is treated as a set.
    const bool value = req_u32(request, REQ_OFF_SECOND) == 1;
    const bool get = request->action == CORA_ACT_GET;
    if (value)
        return get ? wlan_rate_ioctl_get_rate_value(adapter, request)
                   : wlan_rate_ioctl_set_rate_value(adapter, request);
    return get ? wlan_rate_ioctl_get_rate_index(adapter, request) : wlan_rate_ioctl_set_rate_index(adapter, request);
}

cora_status wlan_rate_ioctl_get_data_rate(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only get is accepted. Any other action returns failure without setting the status word.
    if (request->action != CORA_ACT_GET) return CORA_STATUS_FAILURE;
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_802_11_TX_RATE_QUERY, HOST_CMD_ACT_GET,
                                       0, request, nullptr));
}

cora_status wlan_rate_ioctl_get_supported_rate(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action != CORA_ACT_GET) return unknown(request);
    cora_private* priv = req_priv(adapter, request);
    // The band and mode are single bytes at offsets 4 and 5. If either is 0, both are replaced by
    // the interface's mode and the band that mode uses.
    UCHAR band = request->payload[REQ_OFF_VALUE];
    ULONG mode = request->payload[REQ_OFF_VALUE + 1];
    if (band == 0 || mode == 0) {
        mode = priv->role.bss_mode;
        band = mode == 1 ? adapter->config_bands : adapter->adhoc_start_band;
    }
    // The 32-byte buffer starts zeroed, so a short rate list is padded with zeros in the answer.
    UCHAR rates[SUPPORTED_RATE_ROOM] = {};
    wlan_get_active_data_rates(priv, mode, band, rates);
    req_writer(request).bytes(REQ_OFF_VALUE, rates, SUPPORTED_RATE_ROOM);
    request->bytes_done = SUPPORTED_RATE_BYTES_DONE;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_rate_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // A short payload returns CORA_STATUS_RESOURCE before the sub-command is read.
    if (!group_payload_ok(request, CORA_RATE_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_RATE_CFG: ret = wlan_rate_ioctl_cfg(adapter, request); break;
        case CORA_OID_GET_DATA_RATE: ret = wlan_rate_ioctl_get_data_rate(adapter, request); break;
        case CORA_OID_SUPPORTED_RATE: ret = wlan_rate_ioctl_get_supported_rate(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Transmit power group
// ---------------------------------------------------------------------------------------------------------------

UCHAR wlan_get_modulation_class(cora_adapter* adapter, ULONG rate_index) {
    // For example, index 2 gives HR/DSSS, 9 gives OFDM, 25 gives HT only with two streams, and 140
    // gives 0.
    if (rate_index <= 3) return MOD_CLASS_HR_DSSS;
    if (rate_index <= 11) return MOD_CLASS_OFDM;
    if (rate_index <= 139) {
        if (rate_index >= 20 && rate_index <= 27 && !has_two_streams(adapter)) {
            PRINTM(CORA_PRINT_ERROR, "HW don't support 2x2, rate_index=%d hw_mcs_supp=0x%x\n",
                   static_cast<int>(rate_index), adapter->usr_dev_mcs_support);
            return 0;
        }
        return MOD_CLASS_HT;
    }
    PRINTM(CORA_PRINT_ERROR, "Invalid rate index = %d supplied!\n", static_cast<int>(rate_index));
    return 0;
}

cora_status wlan_power_ioctl_get_power(cora_adapter* adapter, USHORT cmd_no, cora_ioctl_req* request) {
    // Both power sub-commands share this get, and the command number comes from the caller.
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), cmd_no, HOST_CMD_ACT_GET, 0, request, nullptr));
}

cora_status wlan_power_ioctl_set_power(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    // A non-zero flag at offset 4 asks for automatic power, and the level at offset 8 is then
    // ignored.
    const bool automatic = req_u32(request, REQ_OFF_VALUE) != 0;
    const USHORT level = static_cast<USHORT>(req_u32(request, REQ_OFF_SECOND));
    const UCHAR min_level = static_cast<UCHAR>(priv->role.min_tx_power_level);
    const UCHAR max_level = static_cast<UCHAR>(priv->role.max_tx_power_level);
    // A fixed level must lie within the role's range. For example, with a range of 0 to 20 dBm, a
    // request for 25 is refused before any buffer is allocated.
    if (!automatic && (level < min_level || level > max_level)) {
        PRINTM(CORA_PRINT_ERROR, "The set txpower value %d dBm is out of range (%d dBm-%d dBm)!\n", level, min_level,
               max_level);
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    UCHAR* record = alloc_power_record(adapter, request);
    if (record == nullptr) return CORA_STATUS_FAILURE;
    if (automatic) {
        // Automatic power sends only the first header field set to 1, with no TLV and no groups.
        wr_le16(record, 1);
    } else {
        const CHAR dbm = static_cast<CHAR>(level);
        // Four groups cover indexes 0-3, 0-7 and 0-32 twice for HT, the last with bandwidth 1.
        // Each group has its minimum and maximum both at the requested level.
        const power_group groups[] = {
            {MOD_CLASS_HR_DSSS, 0, 3, 0, dbm, dbm, 0},
            {MOD_CLASS_OFDM, 0, 7, 0, dbm, dbm, 0},
            {MOD_CLASS_HT, 0, 32, 0, dbm, dbm, 0},
            {MOD_CLASS_HT, 0, 32, 0, dbm, dbm, 1},
        };
        put_power_groups(record, groups, 4);
    }
    cora_status ret = wlan_prepare_cmd(priv, HostCmd_CMD_TX_POWER_CFG, HOST_CMD_ACT_SET, 0, request, record);
    // The buffer is freed as soon as wlan_prepare_cmd returns, and req_queued then maps that
    // returned status.
    wlan_mfree(adapter, record);
    return req_queued(ret);
}

cora_status wlan_power_ioctl_set_power_ext(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    UCHAR* record = alloc_power_record(adapter, request);
    if (record == nullptr) return CORA_STATUS_FAILURE;
    wr_le16(record, 1);
    // The type is at offset 4, and the four data words are read from offsets 8, 12, 16 and 20.
    const ULONG type = req_u32(request, REQ_OFF_VALUE);
    ULONG data[4];
    for (ULONG i = 0; i < 4; ++i) data[i] = req_u32(request, REQ_OFF_SECOND + 4 * i);
    cora_status ret = CORA_STATUS_FAILURE;
    // Type 1 sends the header-only record, the same form as an automatic power set, but only when
    // the first data word is 0xFF.
    if (type == 1) {
        if (data[0] == POWER_EXT_AUTO_RATE)
            ret = wlan_prepare_cmd(priv, HostCmd_CMD_TX_POWER_CFG, HOST_CMD_ACT_SET, 0, request, record);
        else
            request->status_word = CORA_ERROR_BAD_REQUEST;
    } else if (type == 2 || type == 4) {
        // The low seven bits of the first data word give the rate index, and bit 7 asks for the
        // wide bandwidth. The wide bit is accepted only for the HT class.
        const ULONG rate = data[0] & 0x7F;
        const bool wide = (data[0] & 0x80) != 0;
        const UCHAR mod_class = wlan_get_modulation_class(adapter, rate);
        if (mod_class == 0 || (wide && mod_class != MOD_CLASS_HT)) {
            request->status_word = CORA_ERROR_CMD_REJECTED;
        } else {
            // The first index is made relative to its class. For example, 0x8E gives rate 14 with
            // the wide bit, class HT, first index 2 and bandwidth 1, while rate 6 gives class OFDM
            // with first index 2.
            const ULONG first = mod_class == MOD_CLASS_HR_DSSS ? rate
                                : mod_class == MOD_CLASS_OFDM  ? rate - 4
                                                               : rate - 12;
            power_group group{mod_class,
                              static_cast<UCHAR>(first),
                              static_cast<UCHAR>(first),
                              0,
                              static_cast<CHAR>(data[1]),
                              static_cast<CHAR>(data[1]),
                              static_cast<UCHAR>(mod_class == MOD_CLASS_HT && wide ? 1 : 0)};
            // Type 2 keeps the minimum and maximum both at data[1] with step 0. Type 4 takes the
            // maximum from data[2] and the step from data[3].
            if (type == 4) {
                group.power_max = static_cast<CHAR>(data[2]);
                group.power_step = static_cast<UCHAR>(data[3]);
            }
            put_power_groups(record, &group, 1);
            ret = wlan_prepare_cmd(priv, HostCmd_CMD_TX_POWER_CFG, HOST_CMD_ACT_SET, 0, request, record);
        }
    } else {
        // Any other type sets bad request. ret stays failure, so no command is prepared, and the
        // buffer is still freed below.
        request->status_word = CORA_ERROR_BAD_REQUEST;
    }
    wlan_mfree(adapter, record);
    return req_queued(ret);
}

cora_status wlan_power_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_POWER_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        // A get of either sub-command queues the same power query. Any other action goes to the
        // sub-command's set handler.
        const bool get = request->action == CORA_ACT_GET;
        switch (req_sub_command(request)) {
        case CORA_OID_POWER_CFG:
            ret = get ? wlan_power_ioctl_get_power(adapter, HostCmd_CMD_TX_POWER_CFG, request)
                      : wlan_power_ioctl_set_power(adapter, request);
            break;
        case CORA_OID_POWER_CFG_EXT:
            ret = get ? wlan_power_ioctl_get_power(adapter, HostCmd_CMD_TX_POWER_CFG, request)
                      : wlan_power_ioctl_set_power_ext(adapter, request);
            break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Power-management group
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_pm_ioctl_ps_mode(cora_adapter* adapter, cora_ioctl_req* request, USHORT mode) {
    cora_private* priv = req_priv(adapter, request);
    // Any action other than set queues a power-save query with no parameter bitmap.
    if (request->action != CORA_ACT_SET)
        return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, GET_PS, BITMAP_NONE, request, nullptr));
    // A set to the mode already stored in ps_mode returns success and prepares no command.
    if (mode == adapter->ps_mode) {
        PRINTM(CORA_PRINT_INFO, " existing Cora power mode is same so not setting it again\n");
        return CORA_STATUS_SUCCESS;
    }
    // Only mode 1 enables power save, and any other value disables it. ps_mode is stored before
    // the command is prepared.
    if (mode == 1) {
        PRINTM(CORA_PRINT_INFO, " cora setting power mode to PSP\n");
        adapter->ps_mode = 1;
        return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, EN_PS, BITMAP_STA_PS, request, nullptr));
    }
    PRINTM(CORA_PRINT_INFO, "cora setting power mode to CAM\n");
    adapter->ps_mode = 0;
    // The disable command carries the request. The follow-up query goes out with no request, so
    // its result does not reach the caller, and the call returns PENDING once the disable command
    // is prepared.
    cora_status ret = wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, DIS_PS, BITMAP_STA_PS, request, nullptr);
    if (ret != CORA_STATUS_SUCCESS) return ret;
    wlan_prepare_cmd(priv, HostCmd_CMD_PS_MODE_ENH, GET_PS, BITMAP_NONE, nullptr, nullptr);
    return CORA_STATUS_PENDING;
}

cora_status wlan_set_auto_deep_sleep(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only the value 1 at offset 4 enables deep sleep. The idle time is the 16-bit value at offset
    // 6.
    const bool enable = req_u16(request, REQ_OFF_VALUE) == 1;
    PRINTM(CORA_PRINT_INFO, enable ? "Auto Deep Sleep: on\n" : "Auto Deep Sleep: off\n");
    // A request for the state already in place prepares no command. This handler does not write
    // auto_deep_sleep_enabled itself.
    if ((adapter->auto_deep_sleep_enabled != 0) == enable) return CORA_STATUS_SUCCESS;
    ps_param_record record{};
    record.flags = enable ? 1 : 0;
    record.idle_time = req_u16(request, REQ_OFF_VALUE + 2);
    return req_queued(wlan_prepare_cmd(req_priv(adapter, request), HostCmd_CMD_PS_MODE_ENH, enable ? EN_PS : DIS_PS,
                                       BITMAP_AUTO_DS, request, &record));
}

cora_status wlan_set_get_ps_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    constexpr ULONG kKeep = 0xFFFFFFFF;  // -1
    // The seven adapter fields map in this order to the 32-bit words at offsets 4, 8, and so on up
    // to 28, both for answering and for setting.
    USHORT* fields[] = {&adapter->null_pkt_interval,  &adapter->multiple_dtim,     &adapter->local_listen_interval,
                        &adapter->adhoc_awake_period, &adapter->bcn_miss_time_out, &adapter->delay_to_ps,
                        &adapter->ps_param_mode};
    constexpr ULONG kListen = 2;
    constexpr ULONG kDelay = 5;
    cora_writer out = req_writer(request);
    // bytes_done is set to 8 for both actions, even though seven words are read or written.
    request->bytes_done = 8;
    for (ULONG i = 0; i < 7; ++i) {
        const ULONG offset = REQ_OFF_VALUE + 4 * i;
        if (request->action != CORA_ACT_SET) {
            out.u32(offset, *fields[i]);
            continue;
        }
        const ULONG value = req_u32(request, offset);
        // For most fields, 0 keeps the current value and echoes it into the answer. For the listen
        // interval, -1 clears the field to 0. For the delay to power save, 0 is stored and -1
        // keeps the current value.
        bool keep = value == 0;
        if (i == kListen && value == kKeep) {
            *fields[i] = 0;
            continue;
        }
        if (i == kDelay) keep = value == kKeep;
        if (keep)
            out.u32(offset, *fields[i]);
        else
            *fields[i] = static_cast<USHORT>(value);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_pm_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // Passing false leaves the status word alone when the payload is short.
    if (!group_payload_ok(request, CORA_PM_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n", false)) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_PM_CFG_IEEE_PS:
            // A set passes the 16-bit mode at offset 4. A get passes the stored mode, which the
            // mode handler ignores because it queries before it compares.
            if (request->action == CORA_ACT_SET)
                ret = wlan_pm_ioctl_ps_mode(adapter, request, req_u16(request, REQ_OFF_VALUE));
            else if (request->action == CORA_ACT_GET)
                ret = wlan_pm_ioctl_ps_mode(adapter, request, adapter->ps_mode);
            else
                ret = unknown(request);
            break;
        case CORA_OID_PM_CFG_HS_CFG: ret = wlan_pm_ioctl_hscfg(adapter, request); break;
        case CORA_OID_PM_CFG_INACTIVITY_TO:
            // The inactivity-timeout, sleep-period and sleep-parameter requests hand the record at
            // offset 4 to wlan_queue_request_cmd, using the host action derived from the request.
            ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_INACTIVITY_TIMEOUT, req_host_action(request),
                                         REQ_OFF_VALUE);
            break;
        case CORA_OID_PM_CFG_DEEP_SLEEP:
            if (request->action == CORA_ACT_SET) {
                ret = wlan_set_auto_deep_sleep(adapter, request);
            } else if (request->action == CORA_ACT_GET) {
                // The deep-sleep get is answered from driver state as a 16-bit 1 or 0.
                req_writer(request).u16(REQ_OFF_VALUE, adapter->auto_deep_sleep_enabled ? 1 : 0);
                ret = CORA_STATUS_SUCCESS;
            } else {
                ret = unknown(request);
            }
            break;
        case CORA_OID_PM_CFG_SLEEP_PD:
            ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_SLEEP_PERIOD, req_host_action(request),
                                         REQ_OFF_VALUE);
            break;
        case CORA_OID_PM_CFG_PS_CFG: ret = wlan_set_get_ps_cfg(adapter, request); break;
        case CORA_OID_PM_CFG_SLEEP_PARAMS:
            ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_SLEEP_PARAMS, req_host_action(request),
                                         REQ_OFF_VALUE);
            break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// WMM group: settings answered at once; traffic streams and queue commands go to the firmware
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_wmm_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret = CORA_STATUS_SUCCESS;
    // A short payload returns CORA_STATUS_RESOURCE before any field is read or written.
    if (!group_payload_ok(request, CORA_WMM_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        LEAVE();
        return CORA_STATUS_RESOURCE;
    }
    cora_role_state& role = req_priv(adapter, request)->role;
    cora_writer out = req_writer(request);
    const bool set = request->action == CORA_ACT_SET;
    switch (req_sub_command(request)) {
    case CORA_OID_WMM_CFG_ENABLE:
        // A set stores the single byte at offset 4, but a get answers the field as a 32-bit word.
        if (set)
            role.wmm_required = request->payload[REQ_OFF_VALUE];
        else
            out.u32(REQ_OFF_VALUE, role.wmm_required);
        request->bytes_done = 8;
        break;
    case CORA_OID_WMM_CFG_QOS:
        if (set)
            role.wmm_qosinfo = request->payload[REQ_OFF_VALUE];
        else
            out.u8(REQ_OFF_VALUE, role.wmm_qosinfo);
        // Five bytes are done: the sub-command word and the QoS byte.
        request->bytes_done = 5;
        break;
    case CORA_OID_WMM_CFG_QUEUE_STATUS:
        // Each access category gets four bytes built from its status entry, at offset 4 + 4 * ac.
        // This case does not set bytes_done.
        for (ULONG ac = 0; ac < CORA_WMM_AC_COUNT; ++ac) {
            const UCHAR* status = role.wmm_ac_status[ac];
            const UCHAR bytes[4] = {status[1], status[1], status[2], status[0]};
            out.bytes(REQ_OFF_VALUE + 4 * ac, bytes, 4);
        }
        break;
    case CORA_OID_WMM_CFG_ADDTS:
        // The traffic-stream and queue commands pass host action 0 and hand over the record at
        // offset 4 unchanged.
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WMM_ADDTS_REQ, 0, REQ_OFF_VALUE);
        break;
    case CORA_OID_WMM_CFG_DELTS:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WMM_DELTS_REQ, 0, REQ_OFF_VALUE);
        break;
    case CORA_OID_WMM_CFG_QUEUE_CONFIG:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WMM_QUEUE_CONFIG, 0, REQ_OFF_VALUE);
        break;
    case CORA_OID_WMM_CFG_QUEUE_STATS:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WMM_QUEUE_STATS, 0, REQ_OFF_VALUE);
        break;
    case CORA_OID_WMM_CFG_TS_STATUS:
        ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WMM_TS_STATUS, 0, REQ_OFF_VALUE);
        break;
    default: ret = unknown(request); break;
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// WPS, 802.11d, register and memory, code upgrade, manufacturing and 802.11h groups
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_wps_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret = CORA_STATUS_SUCCESS;
    if (!group_payload_ok(request, CORA_WPS_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else if (req_sub_command(request) != CORA_OID_WPS_CFG_SESSION) {
        ret = unknown(request);
    } else {
        cora_role_state& role = req_priv(adapter, request)->role;
        if (request->action == CORA_ACT_SET) {
            const ULONG value = req_u32(request, REQ_OFF_VALUE);
            // Values above 1 store 0. For example, 2 ends the session, just as 0 does.
            role.wps_session = value <= 1 ? static_cast<UCHAR>(value) : 0;
        } else {
            req_writer(request).u32(REQ_OFF_VALUE, role.wps_session);
            request->bytes_done = 4;
            PRINTM(CORA_PRINT_INFO, "wpscfg GET=%d\n", role.wps_session);
        }
    }
    LEAVE();
    return ret;
}

cora_status wlan_11d_cfg_ioctl_enable(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        const ULONG value = req_u32(request, REQ_OFF_VALUE);
        PRINTM(CORA_PRINT_INFO, "11D: 11dcfg SET=%d\n", static_cast<int>(value));
        // The full 32-bit value is compared with the stored setting, and a match prepares no
        // command.
        if (value == adapter->enable_11d) {
            PRINTM(CORA_PRINT_INFO, "11D: same as current setting, do nothing\n");
            return CORA_STATUS_SUCCESS;
        }
        // Enabling or disabling 802.11d is handed to wlan_11d_enable together with the request,
        // and its result goes through req_queued.
        return req_queued(wlan_11d_enable(req_priv(adapter, request), request, value));
    }
    req_writer(request).u32(REQ_OFF_VALUE, adapter->enable_11d);
    request->bytes_done = 8;
    PRINTM(CORA_PRINT_INFO, "11D: 11dcfg GET=%d\n", static_cast<int>(adapter->enable_11d));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11d_clr_chan_table(cora_adapter* adapter, cora_ioctl_req* request) {
    // A get does nothing and returns success, and nothing is written to the payload.
    if (request->action != CORA_ACT_SET) return CORA_STATUS_SUCCESS;
    PRINTM(CORA_PRINT_INFO, "11D: 11dclrtbl SET\n");
    // The table clear's result is only logged, and success is returned in either case.
    if (wlan_11d_clear_parsedtable(req_priv(adapter, request)) == CORA_STATUS_SUCCESS)
        PRINTM(CORA_PRINT_INFO, "11D: cleared parsed_region_chan (now no_of_chan=%d)\n",
               adapter->parsed_region_chan.no_of_chan);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11d_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_11D_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_11D_CFG_ENABLE: ret = wlan_11d_cfg_ioctl_enable(adapter, request); break;
        case CORA_OID_11D_CLR_CHAN_TABLE: ret = wlan_11d_clr_chan_table(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

cora_status wlan_reg_mem_ioctl_reg_rw(cora_adapter* adapter, cora_ioctl_req* request) {
    static constexpr USHORT kRegisterCommands[] = {HostCmd_CMD_REG_ACCESS_1, HostCmd_CMD_REG_ACCESS_2,
                                                   HostCmd_CMD_REG_ACCESS_3, HostCmd_CMD_REG_ACCESS_4,
                                                   HostCmd_CMD_REG_ACCESS_5};
    const ULONG type = req_u32(request, REQ_OFF_VALUE);
    // The type at offset 4 picks the command. For example, type 3 picks the third register
    // command, while 0 or 6 is refused as unknown.
    if (type < 1 || type > 5) return unknown(request);
    // A get uses the get host action, and every other action uses set.
    const USHORT action = request->action == CORA_ACT_GET ? HOST_CMD_ACT_GET : HOST_CMD_ACT_SET;
    return wlan_queue_request_cmd(adapter, request, kRegisterCommands[type - 1], action, REQ_OFF_VALUE);
}

cora_status wlan_reg_mem_ioctl_read_eeprom(cora_adapter* adapter, cora_ioctl_req* request) {
    // An EEPROM read always uses the get host action, whatever action the request carries.
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_EEPROM_READ, HOST_CMD_ACT_GET, REQ_OFF_VALUE);
}

cora_status wlan_reg_mem_ioctl_mem_rw(cora_adapter* adapter, cora_ioctl_req* request) {
    const USHORT action = request->action == CORA_ACT_GET ? HOST_CMD_ACT_GET : HOST_CMD_ACT_SET;
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MEM_ACCESS, action, REQ_OFF_VALUE);
}

cora_status wlan_reg_mem_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_REG_MEM_PAYLOAD_MIN, "CORA REG_MEM IOCTL length is too short\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_REG_RW: ret = wlan_reg_mem_ioctl_reg_rw(adapter, request); break;
        case CORA_OID_EEPROM_RD: ret = wlan_reg_mem_ioctl_read_eeprom(adapter, request); break;
        case CORA_OID_MEM_RW: ret = wlan_reg_mem_ioctl_mem_rw(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

cora_status wlan_ioctl_fw_upgrade(cora_adapter* adapter, cora_ioctl_req* request) {
    PRINTM(CORA_PRINT_ERROR, "++ enter wlan_ioctl_fw_upgrade\n");
    // The minimum is checked first, so the subtraction below cannot wrap. With a payload_len of
    // exactly 8, only a block length of 0 is accepted.
    if (request->payload_len < CODE_UPGRADE_PAYLOAD_MIN) return req_short_payload(request, CODE_UPGRADE_PAYLOAD_MIN);
    // The block must lie inside the payload and fit the command.
    const ULONG block_len = req_u32(request, REQ_OFF_VALUE);
    // The block must fit in what follows the length field and in a command buffer after its
    // header. For example, a payload of 108 bytes allows at most 100 bytes.
    if (block_len > request->payload_len - CODE_UPGRADE_PAYLOAD_MIN ||
        block_len > CORA_CMD_BUF_SIZE - HOST_CMD_HEADER_SIZE)
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    const USHORT action = request->action == CORA_ACT_GET ? HOST_CMD_ACT_GET : HOST_CMD_ACT_SET;
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_CODE_UPGRADE, action, REQ_OFF_VALUE);
}

cora_status wlan_fw_upgrade_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret =
        req_sub_command(request) == CORA_OID_CODE_UPGRADE ? wlan_ioctl_fw_upgrade(adapter, request) : unknown(request);
    LEAVE();
    return ret;
}

cora_status wlan_mfr_ioctl_module_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // The module configuration uses the host action derived from the request, and the record at
    // offset 4 is handed over.
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_MODULE_TYPE, req_host_action(request), REQ_OFF_VALUE);
}

cora_status wlan_mfr_ioctl_intf_ctrl(cora_adapter* adapter, cora_ioctl_req* request) {
    // Interface control accepts only set; a get is refused as unknown.
    if (request->action != CORA_ACT_SET) return unknown(request);
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_FUNC_IF_CTRL, HOST_CMD_ACT_SET, REQ_OFF_VALUE);
}

cora_status wlan_mfr_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_MFR_PAYLOAD_MIN, "CORA mfr IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_MFR_MODULE_CFG: ret = wlan_mfr_ioctl_module_cfg(adapter, request); break;
        case CORA_OID_MFR_INTF_CTRL: ret = wlan_mfr_ioctl_intf_ctrl(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

cora_status wlan_11h_channel_check_req(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CORA IOCTL information is not present\n");
        return CORA_STATUS_FAILURE;
    }
    cora_private* priv = req_priv(adapter, request);
    // The check applies only when ad hoc automatic selection is on and the start band has a 5 GHz
    // bit. Otherwise it returns failure without setting the status word.
    if (priv->role.adhoc_auto_sel == 0 || (adapter->adhoc_start_band & BAND_5GHZ_BITS) == 0) return CORA_STATUS_FAILURE;
    // The chosen start channel is stored before the radar test, so it stays in place even when no
    // radar detection is needed.
    const UCHAR channel = wlan_11h_get_adhoc_start_channel(priv);
    priv->role.adhoc_channel = channel;
    if (wlan_11h_radar_detect_required(priv, channel) == 0) return CORA_STATUS_FAILURE;
    // 802.11h is activated before radar detection is started on the channel. PENDING is returned
    // only when wlan_11h_radar_detected reports success.
    wlan_11h_activate(priv, 1);
    return wlan_11h_radar_detected(priv, request, channel) == CORA_STATUS_SUCCESS ? CORA_STATUS_PENDING
                                                                                  : CORA_STATUS_FAILURE;
}

cora_status wlan_11h_ioctl_local_power_constraint(cora_adapter* adapter, cora_ioctl_req* request) {
    // The local power constraint is a single byte at offset 4 for both set and get.
    if (request->action == CORA_ACT_SET)
        adapter->local_power_constraint = request->payload[REQ_OFF_VALUE];
    else
        req_writer(request).u8(REQ_OFF_VALUE, adapter->local_power_constraint);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11h_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_11H_PAYLOAD_MIN, "CORA 11H IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_11H_CHANNEL_CHECK: ret = wlan_11h_channel_check_req(adapter, request); break;
        case CORA_OID_11H_LOCAL_POWER_CONSTRAINT: ret = wlan_11h_ioctl_local_power_constraint(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Security group: modes, IEs and keys (wlan_sta_sec.cpp)
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_sec_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // A short payload returns CORA_STATUS_RESOURCE. The listed sub-commands go to the security
    // handlers, and any other is refused as unknown.
    if (!group_payload_ok(request, CORA_SEC_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_SEC_CFG_AUTH_MODE: ret = wlan_sec_ioctl_auth_mode(adapter, request); break;
        case CORA_OID_SEC_CFG_ENCRYPT_MODE: ret = wlan_sec_ioctl_encrypt_mode(adapter, request); break;
        case CORA_OID_SEC_CFG_WPA_ENABLED: ret = wlan_sec_ioctl_wpa_enable(adapter, request); break;
        case CORA_OID_SEC_CFG_ENCRYPT_KEY: ret = wlan_sec_ioctl_encrypt_key(adapter, request); break;
        case CORA_OID_SEC_CFG_WAPI_ENABLED: ret = wlan_sec_ioctl_wapi_enable(adapter, request); break;
        case CORA_OID_SEC_CFG_PORT_CTRL_ENABLED: ret = wlan_sec_ioctl_port_ctrl_enable(adapter, request); break;
        case CORA_OID_SEC_CFG_ENABLE_SECURITY: ret = wlan_sec_ioctl_enable_security(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

cora_status wlan_wfd_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // A short payload returns CORA_STATUS_RESOURCE. The five sub-commands are passed to their
    // handlers unchanged.
    if (!group_payload_ok(request, CORA_WFD_PAYLOAD_MIN, "CORA WFD IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_WFD_P2P_IE_PARAMS: ret = wlan_wfd_p2p_ie_params(adapter, request); break;
        case CORA_OID_WFD_CONFIG_PARAMS: ret = wlan_wfd_config_params(adapter, request); break;
        case CORA_OID_WFD_MODE_CONFIG: ret = wlan_wfd_mode_config(adapter, request); break;
        case CORA_OID_WFD_SEND_ACTION_FRAME: ret = wlan_wfd_send_action_frame(adapter, request); break;
        case CORA_OID_WFD_GO_OP_PARAMS: ret = wlan_wfd_go_op_params(adapter, request); break;
        default: ret = unknown(request); break;
        }
    }
    LEAVE();
    return ret;
}

namespace {

// The scan starts: the SSID record or the user configuration follows the sub-command id.
bool scan_start_sub(ULONG sub) {
    // The normal, specific-SSID, user-configuration and combo sub-commands start a scan when the
    // action is set.
    return sub == CORA_OID_SCAN_NORMAL || sub == CORA_OID_SCAN_SPECIFIC_SSID || sub == CORA_OID_SCAN_USER_CONFIG ||
           sub == CORA_OID_SCAN_COMBO;
}
cora_status start_scan(cora_private* priv, cora_ioctl_req* request, ULONG sub) {
    // A normal scan reads nothing after the sub-command word and passes no configuration.
    if (sub == CORA_OID_SCAN_NORMAL) return wlan_scan_networks(priv, request, nullptr);
    // A specific-SSID scan needs a bss_ssid record. The user-configuration and combo scans need a
    // wlan_user_scan_cfg. The payload must hold 4 + that record's size.
    const ULONG record = sub == CORA_OID_SCAN_SPECIFIC_SSID ? sizeof(bss_ssid) : sizeof(wlan_user_scan_cfg);
    if (request->payload == nullptr || request->payload_len < REQ_OFF_VALUE + record) {
        request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    UCHAR* at = request->payload + REQ_OFF_VALUE;
    if (sub == CORA_OID_SCAN_SPECIFIC_SSID) {
        bss_ssid ssid;
        // The SSID is copied into a local record, while the user configuration is passed as a
        // pointer into the request payload itself.
        wlan_memcpy(priv->adapter, &ssid, at, sizeof(ssid));
        return wlan_scan_specific_ssid(priv, request, &ssid);
    }
    return wlan_scan_networks(priv, request, reinterpret_cast<wlan_user_scan_cfg*>(at));
}

// A get lends the core's records, not a copy: the entry count, then the address of the scan table (or of the
// interface's current network) in the pointer-sized word that follows it.
constexpr ULONG SCAN_TABLE_OFF_COUNT = 4;
constexpr ULONG SCAN_TABLE_OFF_ADDRESS = 8;
// The answer size is 8 plus the pointer size. For example, it is 16 where pointers take eight
// bytes.
constexpr ULONG SCAN_TABLE_ANSWER_SIZE = SCAN_TABLE_OFF_ADDRESS + sizeof(void*);
cora_status lend_scan_table(cora_adapter* adapter, cora_private* priv, cora_ioctl_req* request, ULONG sub) {
    if (request->payload == nullptr || request->payload_len < SCAN_TABLE_ANSWER_SIZE) {
        request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    // The current-BSS sub-command lends the role's curr_bss_params, and every other get lends the
    // scan table. The count field holds num_in_scan_table in both cases.
    void* address = sub == CORA_OID_SCAN_CURRENT_BSS ? static_cast<void*>(&priv->role.curr_bss_params)
                                                     : static_cast<void*>(adapter->scan_table);
    req_writer(request).u32(SCAN_TABLE_OFF_COUNT, adapter->num_in_scan_table);
    // The address is copied byte by byte because offset 8 of the payload need not be aligned for a
    // pointer.
    wlan_memcpy(adapter, request->payload + SCAN_TABLE_OFF_ADDRESS, &address, sizeof(address));
    request->bytes_done = SCAN_TABLE_ANSWER_SIZE;
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// The scan group: scans, the scan state, flush and cancel, the scan-parameter, background-scan and
// network-list-offload requests.
cora_status wlan_scan_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_private* priv = req_priv(adapter, request);
    const ULONG sub = req_sub_command(request);
    const bool set = request->action == CORA_ACT_SET;
    cora_status ret;
    if (flag_read(adapter->scan_in_progress) != 0 && set && sub != CORA_OID_SCAN_TABLE_FLUSH &&
        priv->bss_type == CORA_BSS_TYPE_WFD && sub != CORA_OID_SCAN_SPECIFIC_SSID && sub != CORA_OID_BG_SCAN &&
        sub != CORA_OID_SCAN_NLO_CFG) {
        PRINTM(CORA_PRINT_INFO, "Scan already in process...\n");
        ret = CORA_STATUS_BUSY;
    } else if (priv->role.scan_block != 0 && set) {
        PRINTM(CORA_PRINT_INFO, "Scan is blocked during association...\n");
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_SCAN_REPORT, nullptr);
        ret = CORA_STATUS_SUCCESS;
    } else if (sub == CORA_OID_SCAN_CONFIG) {
        // The scan configuration is handled for both actions, with any action other than set
        // passed on as get.
        ret = wlan_set_get_scan_cfg(adapter, request, set ? CORA_ACT_SET : CORA_ACT_GET);
    } else if (set && scan_start_sub(sub)) {
        ret = start_scan(priv, request, sub);
        // A successfully started scan is reported as PENDING, and any other result is returned
        // unchanged.
        if (ret == CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_INFO, "wlan_scan_ioctl: return CORA_STATUS_PENDING\n");
            ret = CORA_STATUS_PENDING;
        }
    } else if (set && sub == CORA_OID_SCAN_TABLE_FLUSH) {
        ret = wlan_flush_scan_table(adapter);
    } else if (set && sub == CORA_OID_SCAN_CANCEL) {
        // Cancelling always goes through the adapter's first interface, priv[0], not the interface
        // that made the request.
        ret = wlan_cancel_pending_scan_cmds(adapter->priv[0], 0, 1);
    } else if (sub == CORA_OID_SCAN_P2P_DEVICE_PRESENT) {
        ret = wlan_find_p2p_device(adapter, request);
    } else if (!set && sub == CORA_OID_SCAN_STATE && request->payload_len >= REQ_OFF_VALUE + 1) {
        ret = wlan_scan_state(adapter, request->payload + REQ_OFF_VALUE);
    } else if (!set && sub != CORA_OID_SCAN_STATE && sub != CORA_OID_SCAN_P2P_DEVICE_PRESENT) {
        ret = lend_scan_table(adapter, priv, request, sub);
    } else if (set && (sub == CORA_OID_BG_SCAN || sub == CORA_OID_SCAN_NLO_CFG)) {
        // Background-scan and network-list-offload sets report PENDING on success, just as started
        // scans do.
        ret = sub == CORA_OID_BG_SCAN ? wlan_set_bg_scan(adapter, request, CORA_ACT_SET)
                                      : wlan_set_scan_nlo_cfg(adapter, request, CORA_ACT_SET);
        if (ret == CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_INFO, "wlan_scan_ioctl: return CORA_STATUS_PENDING\n");
            ret = CORA_STATUS_PENDING;
        }
    } else {
        ret = unknown(request);
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// BSS group: the interface's address and role (the network requests come with the connection code)
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_bss_ioctl_mac_address(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (request->action != CORA_ACT_SET) {
        // A get writes the six address bytes at offset 4, so bytes_done is 4 + 6 = 10.
        req_writer(request).bytes(REQ_OFF_VALUE, priv->curr_addr, CORA_MAC_ADDR_LEN);
        request->bytes_done = 10;
        return CORA_STATUS_SUCCESS;
    }
    // A set copies the new address into curr_addr before the command is prepared. The command
    // carries no data of its own.
    req_reader(request).bytes(REQ_OFF_VALUE, priv->curr_addr, CORA_MAC_ADDR_LEN);
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_802_11_MAC_ADDRESS, HOST_CMD_ACT_SET, 0, request, nullptr));
}

// The receive bits the OS side's packet-filter word controls; the others of the MAC-control word are kept.
constexpr USHORT PKT_FILTER_RX_ON = 0x0001;
constexpr USHORT PKT_FILTER_OS_BITS = 0x0002 | 0x0020 | 0x0040 | 0x0080 | 0x0100 | 0x4000;

// Runs in the request's caller; queues the MAC-control command only when the word changes.
cora_status wlan_bss_ioctl_set_packet_filter(cora_adapter* adapter, cora_ioctl_req* request) {
    // A get is refused with the unknown-request error and NOSUPPORT, because only setting is
    // supported.
    if (adapter == nullptr || request == nullptr) return CORA_STATUS_INVAL;
    if (request->action == CORA_ACT_GET) {
        request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
        return CORA_STATUS_NOSUPPORT;
    }
    cora_private* priv = req_priv(adapter, request);
    const USHORT filter = req_u16(request, REQ_OFF_VALUE);
    const USHORT old_filter = priv->curr_pkt_filter;
    // For example, an old word of 0x0013 and a filter of 0x0022 give (0x0013 & ~0x41E3) | 0x0022 =
    // 0x0032. The receive bit is then added, making 0x0033.
    USHORT word = static_cast<USHORT>((old_filter & ~(PKT_FILTER_OS_BITS | PKT_FILTER_RX_ON)) |
                                      (filter & PKT_FILTER_OS_BITS));
    // A filter of 0 clears the receive bit and every operating-system bit, and keeps only the
    // other bits of the old word.
    if (filter != 0) word |= PKT_FILTER_RX_ON;
    PRINTM(CORA_PRINT_INFO, ">>>>>> Setting new Packet filter= 0x%lx [old filter= 0x%lx\n",
           static_cast<unsigned long>(word), static_cast<unsigned long>(old_filter));
    // The new word is stored before the comparison. The command data points at
    // priv->curr_pkt_filter itself rather than at a copy.
    priv->curr_pkt_filter = word;
    if (word == old_filter) return CORA_STATUS_SUCCESS;
    return req_queued(
        wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, request, &priv->curr_pkt_filter));
}

cora_status wlan_bss_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    if (!group_payload_ok(request, CORA_BSS_PAYLOAD_MIN, "CORA bss IOCTL length is too short.\n")) {
        ret = CORA_STATUS_RESOURCE;
    } else {
        switch (req_sub_command(request)) {
        case CORA_OID_BSS_MAC_ADDR: ret = wlan_bss_ioctl_mac_address(adapter, request); break;
        case CORA_OID_PACKET_FILTER: ret = wlan_bss_ioctl_set_packet_filter(adapter, request); break;
        case CORA_OID_BSS_ROLE: ret = wlan_bss_ioctl_bss_role(adapter, request); break;
        case CORA_OID_BSS_BCN_INTERVAL: ret = wlan_bss_ioctl_beacon_interval(adapter, request); break;
        case CORA_OID_IBSS_ATIM_WINDOW: ret = wlan_bss_ioctl_atim_window(adapter, request); break;
        case CORA_OID_BSS_FIND_BSS: ret = wlan_bss_ioctl_find_bss(adapter, request); break;
        case CORA_OID_BSS_FIND_BSS_EX: ret = wlan_bss_ioctl_find_bss_ex(adapter, request); break;
        case CORA_OID_BSS_GET_BSS_CANDIDATE_LIST: ret = wlan_bss_ioctl_get_bss_candidate_list(adapter, request); break;
        case CORA_OID_BSS_SSID_CHANNEL: ret = wlan_bss_ioctl_get_ssid_channel(adapter, request); break;
        case CORA_OID_BSS_MULTICAST_LIST: ret = wlan_bss_ioctl_set_multicast_list(adapter, request); break;
        case CORA_OID_BSS_RECEIVE_COALESCE_FILTER:
            ret = wlan_bss_ioctl_set_receive_coalesce_filter(adapter, request);
            break;
        case CORA_OID_BSS_CHANNEL_LIST: ret = wlan_bss_ioctl_get_channel_list(adapter, request); break;
        case CORA_OID_BSS_CHANNEL: ret = wlan_bss_ioctl_channel(adapter, request); break;
        case CORA_OID_IBSS_CHANNEL: ret = wlan_bss_ioctl_ibss_channel(adapter, request); break;
        case CORA_OID_BSS_MODE: ret = wlan_bss_ioctl_mode(adapter, request); break;
        case CORA_OID_BSS_START: ret = wlan_bss_ioctl_start(adapter, request); break;
        case CORA_OID_BSS_STOP: ret = wlan_bss_ioctl_stop(adapter, request); break;
        default: ret = CORA_STATUS_FAILURE; break;  // this group leaves the status word alone
        }
    }
    LEAVE();
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// The station role's request entry
// ---------------------------------------------------------------------------------------------------------------

cora_status wlan_ops_sta_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_status ret;
    // The request id picks the group. The group handler then reads the sub-command from the start
    // of the payload. The adapter-busy request is identified by an OID constant used as a request
    // id.
    switch (request->request_id) {
    case CORA_IOCTL_SCAN: ret = wlan_scan_ioctl(adapter, request); break;
    case CORA_IOCTL_BSS: ret = wlan_bss_ioctl(adapter, request); break;
    case CORA_IOCTL_RADIO_CFG: ret = wlan_radio_ioctl(adapter, request); break;
    case CORA_IOCTL_SNMP_MIB: ret = wlan_snmp_mib_ioctl(adapter, request); break;
    case CORA_IOCTL_GET_INFO: ret = wlan_get_info_ioctl(adapter, request); break;
    case CORA_OID_ADAPTER_BUSY: ret = wlan_ioctl_adapter_busy(adapter, request); break;
    case CORA_IOCTL_SEC_CFG: ret = wlan_sec_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_RATE: ret = wlan_rate_ioctl(adapter, request); break;
    case CORA_IOCTL_POWER_CFG: ret = wlan_power_ioctl(adapter, request); break;
    case CORA_IOCTL_PM_CFG: ret = wlan_pm_ioctl(adapter, request); break;
    case CORA_IOCTL_WMM_CFG: ret = wlan_wmm_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_WPS_CFG: ret = wlan_wps_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_11N_CFG: ret = wlan_11n_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_11D_CFG: ret = wlan_11d_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_REG_MEM: ret = wlan_reg_mem_ioctl(adapter, request); break;
    case CORA_IOCTL_MFR_CFG: ret = wlan_mfr_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_11H_CFG: ret = wlan_11h_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_WFD_CFG: ret = wlan_wfd_cfg_ioctl(adapter, request); break;
    case CORA_IOCTL_CODE_UPGRADE: ret = wlan_fw_upgrade_ioctl(adapter, request); break;
    case CORA_IOCTL_MISC_CFG: ret = wlan_misc_cfg_ioctl(adapter, request); break;
    default: ret = unknown(request); break;
    }
    LEAVE();
    return ret;
}
