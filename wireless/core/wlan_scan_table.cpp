// The scan table: scan responses into descriptors, the move to the next slice, post-processing and ageing, deletion
// with beacon-buffer compaction, the searches, the best network, the security test and the WPS and P2P attributes.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// The plain scan response's body starts right after the command header; the handler picks this or
// the background-scan offset by the response's command code.
constexpr ULONG SCAN_RESP_BODY = HOST_CMD_HEADER_SIZE;
constexpr ULONG BG_SCAN_RESP_BODY = HOST_CMD_HEADER_SIZE + 4;  // the report condition comes first
// Two little-endian bytes of record size, then one byte of set count; a response shorter than the
// body offset plus these three bytes is refused before anything is read.
constexpr ULONG SCAN_RESP_FIXED = 3;                           // bss_descript_size, number_of_sets
// A response claiming more sets than the table can hold is refused outright, not clipped.
constexpr ULONG SCAN_MAX_SETS = CORA_MAX_SCAN_TABLE;

// How the handler reads band_cfg from the channel-band TLV: the low two bits give the band, and
// only the value 1 counts as 5 GHz. Bit 0x40 marks a beacon and bit 0x80 a probe response; a
// record with neither bit is treated as a probe response.
constexpr UCHAR BAND_CFG_MASK = 0x03;
constexpr UCHAR BAND_CFG_5GHZ = 0x01;
constexpr UCHAR BAND_CFG_BEACON = 0x40;
constexpr UCHAR BAND_CFG_PROBE_RSP = 0x80;

// These are the values of role.wep_status that the compatibility test compares against;
// WEP_ENABLED is zero. ENC_MODE_IBSS_WPA2 is the encryption_mode the ad hoc WPA2 case requires.
// Either bit of CONFIG_BANDS_11N in config_bands lets aes_check apply its 11n rule.
constexpr ULONG WEP_ENABLED = 0;
constexpr ULONG WEP_DISABLED = 1;
constexpr ULONG ENC_MODE_IBSS_WPA2 = 3;
constexpr UCHAR CONFIG_BANDS_11N = 0x08 | 0x10;

// Offsets count from the element ID byte to the pairwise-suite count and the first pairwise suite.
// The WPA ones sit four bytes later than the RSN ones because the vendor element carries an OUI
// and a type byte before its version field.
constexpr ULONG WPA_COUNT_OFFSET = 12;
constexpr ULONG WPA_SUITES_OFFSET = 14;
constexpr ULONG RSN_COUNT_OFFSET = 8;
constexpr ULONG RSN_SUITES_OFFSET = 10;
constexpr ULONG SUITE_SIZE = 4;
// Each suite is compared as four bytes (three OUI bytes and a type byte) by wlan_find_cipher_oui.
constexpr UCHAR WPA_TKIP[SUITE_SIZE] = {0x00, 0x50, 0xF2, 0x02};
constexpr UCHAR WPA_CCMP[SUITE_SIZE] = {0x00, 0x50, 0xF2, 0x04};
constexpr UCHAR RSN_TKIP[SUITE_SIZE] = {0x00, 0x0F, 0xAC, 0x02};
constexpr UCHAR RSN_CCMP[SUITE_SIZE] = {0x00, 0x0F, 0xAC, 0x04};

// The WPS parser reads big-endian two-byte types and lengths. The P2P parser reads a one-byte ID
// and a little-endian two-byte length.
constexpr USHORT WPS_ATTR_SELECTED_REGISTRAR = 0x1041;
constexpr UCHAR P2P_ATTR_GROUP_BSSID = 7;
constexpr UCHAR P2P_ATTR_DEVICE_INFO = 13;
constexpr UCHAR P2P_ATTR_OPER_CHANNEL = 17;
constexpr UCHAR P2P_ATTR_INVITATION_FLAGS = 18;

// Clamps a length that could exceed the array, so copies and %.*s prints never read more than
// CORA_MAX_SSID_LEN bytes.
ULONG ssid_print_len(const bss_ssid& ssid) {
    return ssid.ssid_len <= CORA_MAX_SSID_LEN ? ssid.ssid_len : CORA_MAX_SSID_LEN;
}

// A reference counts only when its pointer is set and the first byte carries the expected element
// ID; a pointer to any other element is treated as absent.
bool has_wpa(const bss_descriptor& d) { return d.wpa_ie.ptr != nullptr && d.wpa_ie.ptr[0] == ELEM_VENDOR; }
bool has_rsn(const bss_descriptor& d) { return d.rsn_ie.ptr != nullptr && d.rsn_ie.ptr[0] == ELEM_RSN; }
bool has_wapi(const bss_descriptor& d) { return d.wapi_ie.ptr != nullptr && d.wapi_ie.ptr[0] == ELEM_WAPI; }
// Gives the element ID for log lines, or 0 when the element is absent.
unsigned first_byte(const bss_ie_ref& ref) { return ref.ptr != nullptr ? ref.ptr[0] : 0U; }

// A record whose band and channel pair is not in the adapter's channel table is skipped by both
// list searches, even when its SSID or BSSID matches.
bool channel_valid(cora_adapter* adapter, const bss_descriptor& d) {
    return wlan_find_cfp_by_band_and_channel(adapter, static_cast<UCHAR>(d.bss_band), static_cast<USHORT>(d.channel)) !=
           nullptr;
}

// Signal as the searches rank it: 256 less the dBm magnitude, so a larger value is a stronger BSS.
ULONG strength(const bss_descriptor& d) { return 256 - (d.rssi & 0xFF); }

// Completes a request the response handler owns, once; status word 0 with success, else the word with failure.
void complete_request(cora_adapter* adapter, cora_ioctl_req* request, ULONG status_word) {
    // A response with no request attached has nothing to report.
    if (request == nullptr) return;
    // The status word is stored before completion, so the completion path can read the exact code
    // and not only success or failure.
    request->status_word = status_word;
    wlan_ioctl_complete(adapter, request, status_word == 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
}

// The engine frees the node in flight after the handler: it must not complete the request this handler completes.
// Takes the command lock.
void detach_request_from_curr_cmd(cora_adapter* adapter, cora_ioctl_req* request) {
    // The lock keeps curr_cmd from changing during the check. The pointer is cleared only when it
    // matches, so another command's request is left alone.
    if (request == nullptr) return;
    wlan_request_cmd_lock(adapter);
    if (adapter->curr_cmd != nullptr && adapter->curr_cmd->ioctl_req == request) adapter->curr_cmd->ioctl_req = nullptr;
    wlan_release_cmd_lock(adapter);
}

// A scan response that cannot be parsed ends this interface's host scan: its queued slices are cancelled, so the
// scan flag clears and transmission resumes, and the OS side hears the scan is over. Runs at DISPATCH_LEVEL in the
// main process; takes the command lock.
void end_scan_on_failure(cora_private* priv, USHORT code, cora_ioctl_req* request) {
    // Only a scan command has queued slices and the scan flag. A failed background-scan query just
    // completes its request and sends no scan report.
    cora_adapter* adapter = priv->adapter;
    if (code == HostCmd_CMD_802_11_SCAN) {
        // Queued slices are cancelled first; the flag is then cleared under the command lock, as
        // every other writer of scan_in_progress in this file does.
        wlan_cancel_pending_scan_cmds(priv, CORA_ERROR_CMD_CANCELLED, 0);
        wlan_request_cmd_lock(adapter);
        flag_write(adapter->scan_in_progress, 0);
        wlan_release_cmd_lock(adapter);
    }
    // A parse failure is reported to the caller as a cancellation, not as a distinct error code.
    complete_request(adapter, request, CORA_ERROR_CMD_CANCELLED);
    if (code == HostCmd_CMD_802_11_SCAN) wlan_recv_event(priv, CORA_EVENT_ID_DRV_SCAN_REPORT, nullptr);
}

// The slot a record goes to: the entry with its BSSID, else the next free one, else the last one. Scan table lock.
ULONG choose_slot(cora_adapter* adapter, const bss_descriptor& entry, bool* is_new) {
    // Example: with five entries and no BSSID match the record goes to slot 5 as new. With a full
    // table and no match, the last slot is overwritten and is_new stays false, so the count does
    // not grow.
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = adapter->num_in_scan_table;
    for (ULONG i = 0; i < count; ++i) {
        if (wlan_same_mac(adapter, table[i].bssid, entry.bssid)) {
            *is_new = false;
            return i;
        }
    }
    *is_new = count < CORA_MAX_SCAN_TABLE;
    return *is_new ? count : CORA_MAX_SCAN_TABLE - 1;
}

// A beacon takes over the probe response's WPS element of the same BSS, and the other way round; the element taken
// over is appended to the body. Scan table lock.
const UCHAR* merge_wps(cora_adapter* adapter, const bss_descriptor& slot, bss_descriptor* entry) {
    // Nothing is carried over when neither the old slot nor the new record has a WPS element.
    if (slot.wps_present == 0 && entry->wps_present == 0) return nullptr;
    // Only the same network's element is taken over; a slot reused for another BSSID keeps nothing of it.
    if (!wlan_same_mac(adapter, slot.bssid, entry->bssid)) return nullptr;
    // A new beacon takes the old probe response's kept WPS buffer (non-empty when its first byte
    // is set). The returned pointer becomes the extra data stored after the beacon body.
    if (entry->frame_subtype == SUBTYPE_BEACON && slot.probe_rsp_wps_ie[0] != 0) {
        PRINTM(CORA_PRINT_INFO,
               "WPS IE: Scan returned beacon (size: %d) and we have probe response (size: %d) to append\n",
               static_cast<int>(entry->beacon_wps_ie[1]), static_cast<int>(slot.probe_rsp_wps_ie[1]));
        wlan_memcpy(adapter, entry->probe_rsp_wps_ie, slot.probe_rsp_wps_ie, BSS_KEPT_IE_SIZE);
        return entry->probe_rsp_wps_ie;
    }
    if (entry->frame_subtype == SUBTYPE_PROBE_RSP && slot.beacon_wps_ie[0] != 0) {
        PRINTM(CORA_PRINT_INFO,
               "WPS IE: Scan returned probe response (size: %d) and we have beacon (size: %d) to append\n",
               static_cast<int>(entry->probe_rsp_wps_ie[1]), static_cast<int>(slot.beacon_wps_ie[1]));
        wlan_memcpy(adapter, entry->beacon_wps_ie, slot.beacon_wps_ie, BSS_KEPT_IE_SIZE);
        return entry->beacon_wps_ie;
    }
    // When the same subtype arrives twice, the new record's own element replaces the old one and
    // nothing is appended.
    return nullptr;
}

// Moves a scan on after a response: the next slice to the head of the command queue, or a pause while the host
// has data, or the end of the scan. Completes the requests it ends. Runs at DISPATCH_LEVEL in the main process;
// takes the command lock, and the scan table lock while the results are processed.
void move_scan_on(cora_private* priv, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    // The scan continues only if a slice is queued, the hardware is not in reset and the flag is
    // still set. If any of these fails, the scan ends below.
    const bool slices_wait = wlan_list_peek(adapter, &adapter->scan_pending_q) != nullptr;
    if (slices_wait && flag_read(adapter->hw_status) != CORA_HW_RESET && flag_read(adapter->scan_in_progress) != 0) {
        // With no TX data waiting, the next slice moves straight from scan_pending_q into the
        // command queue.
        if (wlan_wmm_lists_empty(adapter)) {
            cora_list_node* next = wlan_list_dequeue(adapter, &adapter->scan_pending_q);
            if (next != nullptr) wlan_insert_cmd_to_pending_q(adapter, cora_container<cmd_ctrl_node>(next), 0);
        } else {
            PRINTM(CORA_PRINT_INFO, "Differing scanning now as we have TX data\n");
            // Clearing the flag lets transmission go ahead. The remaining slices stay in
            // scan_pending_q, and scan_timer is armed for SCAN_DEFER_MS.
            wlan_request_cmd_lock(adapter);
            flag_write(adapter->scan_in_progress, 0);
            wlan_release_cmd_lock(adapter);
            wlan_start_timer(adapter, &adapter->scan_timer, 0, SCAN_DEFER_MS);
        }
        // A request on this response while slices still wait belongs to no running slice: it ends cancelled.
        complete_request(adapter, request, CORA_ERROR_CMD_CANCELLED);
        return;
    }
    // The scan ends. A slice still queued goes back unsent and its own request ends cancelled; this response's
    // request is completed on its own, so neither is lost.
    cora_list_node* leftover = wlan_list_dequeue(adapter, &adapter->scan_pending_q);
    // Ageing and the current-network refresh run while the scan flag is still set.
    wlan_scan_process_results(priv);
    bool finished = false;
    wlan_request_cmd_lock(adapter);
    // The request counts as finished only if the flag was still set and the hardware was not
    // reset. A reset during the scan, or a flag already cleared, makes it end cancelled.
    if (flag_read(adapter->scan_in_progress) != 0 && flag_read(adapter->hw_status) != CORA_HW_RESET) {
        flag_write(adapter->scan_in_progress, 0);
        finished = true;
    }
    wlan_release_cmd_lock(adapter);
    complete_request(adapter, request, finished ? 0 : CORA_ERROR_CMD_CANCELLED);
    if (leftover != nullptr) {
        auto* node = cora_container<cmd_ctrl_node>(leftover);
        // The leftover node's request receives the cancel status word but is not completed here;
        // the node goes back to the free queue.
        if (node->ioctl_req != nullptr) node->ioctl_req->status_word = CORA_ERROR_CMD_CANCELLED;
        wlan_insert_cmd_to_free_q(adapter, node);
    }
    // The scan report goes out whether the scan finished or was cancelled.
    wlan_recv_event(priv, CORA_EVENT_ID_DRV_SCAN_REPORT, nullptr);
}

// The current network's fields refreshed from its scan-table entry.
void refresh_current_bss(cora_private* priv, const bss_descriptor& entry) {
    cora_adapter* adapter = priv->adapter;
    cora_curr_bss_params& bss = priv->role.curr_bss_params;
    wlan_memcpy(adapter, bss.bssid, entry.bssid, CORA_MAC_ADDR_LEN);
    bss.beacon_period = entry.beacon_period;
    bss.atim_window = entry.atim_window;
    bss.erp_protection = entry.erp_flags;
    // The SSID length is clamped while the whole SSID array is copied, so trailing bytes come over
    // as well.
    bss.ssid_len = ssid_print_len(entry.ssid);
    wlan_memcpy(adapter, bss.ssid, entry.ssid.ssid, CORA_MAX_SSID_LEN);
    bss.channel = entry.channel;
    bss.freq = entry.freq;
    bss.band = static_cast<UCHAR>(entry.bss_band);
    bss.capability = entry.cap_info;
    wlan_memcpy(adapter, bss.supported_rates, entry.supported_rates, CORA_SUPPORTED_RATES_LEN);
    // Only the presence of an HT element is recorded, not its contents.
    bss.has_ht_cap = entry.ht_cap.ptr != nullptr ? 1 : 0;
    wlan_memcpy(adapter, bss.wmm_ie, entry.wmm_ie, CORA_WMM_PARAM_IE_SIZE);
    bss.pbeacon_buf = entry.pbeacon_buf;
    // The size is set to zero when there is no buffer, so a stale size never travels with a null
    // pointer.
    bss.beacon_buf_size = entry.pbeacon_buf != nullptr ? entry.beacon_buf_size : 0;
}

// The current network's index, or -1 when not connected or not in the table.
int current_bss_index(cora_private* priv) {
    // When not connected the result is -1, so ageing and SSID deletion treat no entry as the
    // current one.
    if (flag_read(priv->role.media_connected) == 0) return -1;
    const cora_curr_bss_params& bss = priv->role.curr_bss_params;
    // A clamped copy of the current SSID is searched together with the current BSSID and mode. The
    // search therefore returns the first entry that also passes the compatibility test.
    bss_ssid ssid{};
    ssid.ssid_len = bss.ssid_len <= CORA_MAX_SSID_LEN ? bss.ssid_len : CORA_MAX_SSID_LEN;
    wlan_memcpy(priv->adapter, ssid.ssid, bss.ssid, CORA_MAX_SSID_LEN);
    return wlan_find_ssid_in_list(priv, &ssid, bss.bssid, priv->role.bss_mode);
}

// The AES test of WPA and WPA2 networks: with 11n bands and an HT network, CCMP keeps 11n, TKIP alone turns it off
// for this network, neither refuses it.
int aes_check(cora_private* priv, bss_descriptor* entry, int index, bool rsn) {
    cora_adapter* adapter = priv->adapter;
    // Without 11n bands or an HT element the cipher does not matter, and the index is returned
    // unchanged.
    if ((adapter->config_bands & CONFIG_BANDS_11N) == 0 || entry->ht_cap.ptr == nullptr) return index;
    // rsn selects the RSN element reader; otherwise the WPA vendor element is read.
    auto supported = rsn ? wlan_is_rsn_cipher_supported : wlan_is_wpa_cipher_supported;
    if (supported(adapter, entry, CIPHER_CCMP)) return index;
    if (supported(adapter, entry, CIPHER_TKIP)) {
        PRINTM(CORA_PRINT_INFO, "Disable 11n if AES is not supported by AP\n");
        entry->disable_11n = 1;
        return index;
    }
    // An HT network listing neither CCMP nor TKIP is refused.
    return -1;
}

// The pairwise suites of an element, bounded by the element's own length.
UCHAR element_lists_suite(cora_adapter* adapter, const UCHAR* element, ULONG count_offset, ULONG suites_offset,
                          const UCHAR* oui) {
    // total is the element's full size including its two-byte header. Example: element[1] = 20
    // gives total 22; with RSN_SUITES_OFFSET 10 there is room for (22 - 10) / 4 = 3 suites, so a
    // count of 5 is cut to 3.
    const ULONG total = element[1] + 2U;
    if (total < suites_offset) return 0;
    const ULONG room = (total - suites_offset) / SUITE_SIZE;
    // Only one byte of the count field is read.
    ULONG count = element[count_offset];
    if (count > room) count = room;
    return wlan_find_cipher_oui(adapter, element + suites_offset, count, oui);
}

bool element_is_vendor(const UCHAR* element, const UCHAR (&oui_type)[VENDOR_OUI_LEN]) {
    // The length must cover the OUI and type bytes that are compared right after the two-byte
    // header.
    if (element == nullptr || element[0] != ELEM_VENDOR || element[1] < VENDOR_OUI_LEN) return false;
    for (ULONG i = 0; i < VENDOR_OUI_LEN; ++i)
        if (element[2 + i] != oui_type[i]) return false;
    return true;
}

}  // namespace

// Response handler of the scan command and the background-scan query; runs in the main process (DISPATCH level)
// and takes the scan table lock around each entry it writes, and the command lock where the scan's state changes.
cora_status wlan_ret_802_11_scan(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // Detaching comes first, so the engine's cleanup of curr_cmd cannot complete the request as
    // well. After this, every path completes it once, through end_scan_on_failure or move_scan_on.
    detach_request_from_curr_cmd(adapter, request);
    const USHORT code = cmd_code(resp) & HOST_CMD_CODE_MASK;
    const ULONG resp_size = cmd_size(resp);
    const ULONG body = code == HostCmd_CMD_802_11_BG_SCAN_QUERY ? BG_SCAN_RESP_BODY : SCAN_RESP_BODY;
    if (resp_size < body + SCAN_RESP_FIXED) {
        PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: response too short (%d)\n", static_cast<int>(resp_size));
        end_scan_on_failure(priv, code, request);
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    // The record size is read little-endian; the set count is the single byte after it.
    const ULONG descript_size = rd_le16(resp + body);
    const ULONG sets = resp[body + 2];
    if (sets > SCAN_MAX_SETS) {
        PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: Invalid number of AP returned (%d)!!\n", static_cast<int>(sets));
        end_scan_on_failure(priv, code, request);
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    PRINTM(CORA_PRINT_INFO, "SCAN_RESP: bss_descript_size %d\n", static_cast<int>(descript_size));
    PRINTM(CORA_PRINT_INFO, "SCAN_RESP: returned %d APs before parsing\n", static_cast<int>(sets));

    // The records and the TLVs behind them both end where the response ends.
    UCHAR* records = resp + body + SCAN_RESP_FIXED;
    // The record size is clamped to what the response holds, and the TLVs take the rest. Example:
    // with 120 bytes after the fixed part and descript_size 100, the TLVs get 20 bytes; with
    // descript_size 150 the records get 120 and the TLVs none.
    const ULONG after_fixed = resp_size - body - SCAN_RESP_FIXED;
    const ULONG records_size = descript_size <= after_fixed ? descript_size : after_fixed;
    const UCHAR* tlvs = records + records_size;
    const ULONG tlv_size = after_fixed - records_size;
    const UCHAR* tsf_tlv = nullptr;
    const UCHAR* chan_band_tlv = nullptr;
    // When nothing follows the records, both TLV pointers stay null and the per-record lookups
    // find nothing.
    if (tlv_size != 0) {
        wlan_ret_802_11_scan_get_tlv_ptrs(adapter, tlvs, tlv_size, TLV_TYPE_TSFTIMESTAMP, &tsf_tlv);
        wlan_ret_802_11_scan_get_tlv_ptrs(adapter, tlvs, tlv_size, TLV_TYPE_CHANNELBANDLIST, &chan_band_tlv);
    }

    // One scratch descriptor is zeroed and reused for every record, and it is freed only after
    // move_scan_on.
    auto* entry = static_cast<bss_descriptor*>(wlan_malloc(adapter, sizeof(bss_descriptor), 0));
    if (entry == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Memory allocation for bss_new_entry failed!\n");
        end_scan_on_failure(priv, code, request);
        LEAVE();
        return CORA_STATUS_FAILURE;
    }

    bss_descriptor* table = wlan_scan_table(adapter);
    UCHAR* cursor = records;
    ULONG left = records_size;
    ULONG added = 0;
    // The loop stops at the stated set count or when the record bytes run out, whichever comes
    // first.
    for (ULONG i = 0; i < sets && left > 0; ++i) {
        wlan_memset(adapter, entry, 0, sizeof(bss_descriptor));
        UCHAR band_cfg = 0;
        UCHAR tlv_channel = 0;
        // Record i takes its band and subtype from entry i of the channel-band TLV.
        const bool have_chan_band = wlan_scan_tlv_chan_band(chan_band_tlv, i, &band_cfg, &tlv_channel);
        if (!have_chan_band) {
            PRINTM(CORA_PRINT_ERROR, "sub type not present for the scan response\n");
            entry->frame_subtype = SUBTYPE_PROBE_RSP;
        } else if ((band_cfg & BAND_CFG_BEACON) != 0) {
            entry->frame_subtype = SUBTYPE_BEACON;
        } else {
            if ((band_cfg & BAND_CFG_PROBE_RSP) == 0)
                PRINTM(CORA_PRINT_INFO, "Unspecified frame subtype: 0x%x\n", band_cfg & 0xC0);
            entry->frame_subtype = SUBTYPE_PROBE_RSP;
        }
        PRINTM(CORA_PRINT_INFO, "Scan Resp entry (%d) - Radio type: 0x%x,  Frame Subtype : %d \n", static_cast<int>(i),
               band_cfg & BAND_CFG_MASK, entry->frame_subtype);
        // A record that cannot be interpreted, or whose SSID is too long, is skipped and never
        // reaches the table.
        if (wlan_interpret_bss_desc_with_ie(adapter, entry, &cursor, &left) != CORA_STATUS_SUCCESS ||
            entry->ssid.ssid_len > CORA_MAX_SSID_LEN) {
            PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: wlan_interpret_bss_desc_with_ie returned error\n");
            continue;
        }
        PRINTM(CORA_PRINT_INFO, "SCAN_RESP: BSSID = %02x:%02x:%02x:%02x:%02x:%02x\n", entry->bssid[0],
               entry->bssid[1], entry->bssid[2], entry->bssid[3], entry->bssid[4], entry->bssid[5]);

        std::uint64_t tsf = 0;
        // network_tsf stays zero when the TSF TLV has no value for this record.
        if (wlan_scan_tlv_tsf(tsf_tlv, i, &tsf)) entry->network_tsf = tsf;
        entry->bss_band = have_chan_band && (band_cfg & BAND_CFG_MASK) == BAND_CFG_5GHZ ? BSS_BAND_5GHZ : BSS_BAND_2GHZ;
        // The channel comes from the TLV only when the record carried none. A DS parameter set is
        // built so that phy_param_set agrees with the channel.
        if (entry->channel == 0 && have_chan_band) {
            entry->channel = tlv_channel;
            PRINTM(CORA_PRINT_INFO, "Chan No. in ChanBand TLV : %d\n", tlv_channel);
            entry->phy_param_set[0] = ELEM_DS_PARAM;
            entry->phy_param_set[1] = 1;
            entry->phy_param_set[2] = tlv_channel;
        }
        const chan_freq_power* cfp = wlan_find_cfp_by_band_and_channel(adapter, static_cast<UCHAR>(entry->bss_band),
                                                                       static_cast<USHORT>(entry->channel));
        // A channel missing from the adapter's table leaves freq at zero.
        entry->freq = cfp != nullptr ? cfp->freq : 0;
        entry->scan_miss_count = 0;
        // Resetting the miss count and the timestamp marks the entry as just seen, so the ageing
        // in wlan_scan_process_results keeps it.
        entry->age_timestamp = wlan_get_time(adapter).sec;
        PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: Refresh age_timestamp:%x\n", static_cast<unsigned>(entry->age_timestamp));

        // The lock is held from slot choice through the copy, so readers never see a half-written
        // entry.
        wlan_request_scan_table_lock(adapter);
        bool is_new = false;
        const ULONG slot = choose_slot(adapter, *entry, &is_new);
        // merge_wps must read the old slot before the copy below overwrites it.
        const UCHAR* extra = merge_wps(adapter, table[slot], entry);
        // The beacon is stored with the count from before any increment.
        wlan_ret_802_11_scan_store_beacon(priv, slot, adapter->num_in_scan_table, extra, entry);
        wlan_memcpy(adapter, &table[slot], entry, sizeof(bss_descriptor));
        if (is_new) {
            adapter->num_in_scan_table++;
            ++added;
        }
        wlan_release_scan_table_lock(adapter);
    }
    PRINTM(CORA_PRINT_INFO, "SCAN_RESP: Scanned %2d APs, %d valid, %d total\n", static_cast<int>(sets),
           static_cast<int>(added), static_cast<int>(adapter->num_in_scan_table));
    // move_scan_on completes the request and reports the scan; the scratch entry is freed
    // afterwards.
    move_scan_on(priv, request);
    wlan_mfree(adapter, entry);
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process or a request's caller; holds the scan table lock throughout, and the interface's
// saved-beacon lock around the current network's refresh.
void wlan_scan_process_results(cora_private* priv) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    wlan_request_scan_table_lock(adapter);
    // The current index is taken under the table lock, so it stays valid for the ageing loop
    // below.
    const int current = current_bss_index(priv);
    // If connected and found, the network is refreshed from its entry and its beacon saved. If
    // connected but not in the table, the saved beacon is restored. If not connected, it is
    // released.
    if (flag_read(priv->role.media_connected) != 0) {
        if (current >= 0) {
            wlan_spin_lock(adapter, priv->curr_bcn_lock);
            PRINTM(CORA_PRINT_INFO, "Found current ssid/bssid in list @ index #%d\n", current);
            refresh_current_bss(priv, table[current]);
            wlan_save_curr_bcn(priv);
            wlan_spin_unlock(adapter, priv->curr_bcn_lock);
        } else {
            wlan_restore_curr_bcn(priv);
        }
    } else {
        wlan_release_curr_bcn(priv);
    }

    const ULONG now = wlan_get_time(adapter).sec;
    // Walking from the end means a deletion shifts only entries already visited. Example: with
    // four entries, deleting index 2 moves entry 3 down to 2, which has already been checked.
    for (ULONG i = adapter->num_in_scan_table; i-- > 0;) {
        const bss_descriptor& e = table[i];
        // The current network and entries with P2P present are never aged out.
        if (static_cast<int>(i) == current || e.p2p_present != 0) continue;
        // A timestamp that is not before now gives age zero. An entry goes once its miss count
        // reaches SCAN_AGE_MISSED_SCANS or its age exceeds SCAN_AGE_SECONDS.
        const ULONG age = e.age_timestamp < now ? now - e.age_timestamp : 0;
        if (e.scan_miss_count < SCAN_AGE_MISSED_SCANS && age <= SCAN_AGE_SECONDS) continue;
        PRINTM(CORA_PRINT_INFO, "age scan entry(%02d) out: %02x:%02x:%02x:%02x:%02x:%02x, SSID[%.*s]\n",
               static_cast<int>(i), e.bssid[0], e.bssid[1], e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5],
               static_cast<int>(ssid_print_len(e.ssid)), reinterpret_cast<const char*>(e.ssid.ssid));
        wlan_scan_delete_table_entry(adapter, i);
    }
    for (ULONG i = 0; i < adapter->num_in_scan_table; ++i) {
        const bss_descriptor& e = table[i];
        PRINTM(CORA_PRINT_INFO, "Scan:(%02d) %02x:%02x:%02x:%02x:%02x:%02x, RSSI[%03d], Channel[%03d], SSID[%.*s]\n",
               static_cast<int>(i), e.bssid[0], e.bssid[1], e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5],
               static_cast<int>(e.rssi), static_cast<int>(e.channel), static_cast<int>(ssid_print_len(e.ssid)),
               reinterpret_cast<const char*>(e.ssid.ssid));
    }
    wlan_release_scan_table_lock(adapter);
    // The regulatory update reads the table itself: it runs after the lock is given back.
    wlan_11d_prepare_dnld_domain_info_cmd(priv);
    LEAVE();
}

// Runs with the scan table lock held by the caller.
void wlan_scan_delete_table_entry(cora_adapter* adapter, ULONG index) {
    ENTER();
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = adapter->num_in_scan_table;
    if (table == nullptr || index >= count) {
        LEAVE();
        return;
    }
    UCHAR* const start = table[index].pbeacon_buf;
    // beacon_buf_size_max bytes are removed, not the used size; an entry without a buffer removes
    // nothing.
    const ULONG size = start != nullptr ? table[index].beacon_buf_size_max : 0;
    PRINTM(CORA_PRINT_INFO, "Scan: Delete Entry %d, beacon buffer removal = %d bytes\n", static_cast<int>(index),
           static_cast<int>(size));
    if (size != 0) {
        UCHAR* const from = start + size;
        // Example: a block starting at 100 with size 40 and bcn_buf_end at 300 moves 160 bytes
        // from 140 down to 100, and bcn_buf_end becomes 260.
        const ULONG tail = from < adapter->bcn_buf_end ? static_cast<ULONG>(adapter->bcn_buf_end - from) : 0;
        PRINTM(CORA_PRINT_INFO, "Scan: Delete Entry %d, compact data: %p <- %p (sz = %d)\n", static_cast<int>(index),
               static_cast<void*>(start), static_cast<void*>(from), static_cast<int>(tail));
        wlan_memmove(adapter, start, from, tail);
        adapter->bcn_buf_end -= size;
    }
    PRINTM(CORA_PRINT_INFO, "Scan: Delete Entry %d, num_in_scan_table = %d\n", static_cast<int>(index),
           static_cast<int>(count));
    // Later descriptors move down one slot, and the last slot is zeroed so no copy of a moved
    // entry is left behind.
    for (ULONG i = index; i + 1 < count; ++i) wlan_memcpy(adapter, &table[i], &table[i + 1], sizeof(bss_descriptor));
    wlan_memset(adapter, &table[count - 1], 0, sizeof(bss_descriptor));
    adapter->num_in_scan_table = count - 1;
    // Every body that lay behind the removed one moved down with the compaction.
    for (ULONG i = 0; i + 1 < count && size != 0; ++i) {
        if (table[i].pbeacon_buf == nullptr || table[i].pbeacon_buf <= start) continue;
        table[i].pbeacon_buf -= size;
        wlan_adjust_ie_in_bss_entry(nullptr, &table[i]);
    }
    LEAVE();
}

// Takes the scan table lock.
int wlan_scan_delete_ssid_table_entry(cora_private* priv, const bss_ssid* ssid, UCHAR delete_current) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    wlan_request_scan_table_lock(adapter);
    const int current = current_bss_index(priv);
    // Every entry with the SSID is deleted, walking from the end. The current network is kept
    // unless delete_current is nonzero. The result is always 0.
    for (ULONG i = adapter->num_in_scan_table; i-- > 0;) {
        const bss_descriptor& e = table[i];
        if (wlan_ssid_cmp(adapter, &e.ssid, ssid) != 0) continue;
        if (delete_current == 0 && static_cast<int>(i) == current) continue;
        PRINTM(CORA_PRINT_INFO, "Deleting scan entry(%02d) : %02x:%02x:%02x:%02x:%02x:%02x, SSID[%.*s]\n",
               static_cast<int>(i), e.bssid[0], e.bssid[1], e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5],
               static_cast<int>(ssid_print_len(e.ssid)), reinterpret_cast<const char*>(e.ssid.ssid));
        wlan_scan_delete_table_entry(adapter, i);
    }
    wlan_release_scan_table_lock(adapter);
    LEAVE();
    return 0;
}

// Reads and marks one entry; the caller holds the scan table lock where the table may change.
int wlan_is_network_compatible(cora_private* priv, ULONG index, ULONG mode) {
    cora_adapter* adapter = priv->adapter;
    if (index >= adapter->num_in_scan_table) return -1;
    bss_descriptor* entry = &wlan_scan_table(adapter)[index];
    const cora_role_state& role = priv->role;
    const int idx = static_cast<int>(index);
    const bool wpa = has_wpa(*entry);
    const bool rsn = has_rsn(*entry);
    // The mark is cleared on each call, so an earlier verdict does not stick; only the WEP and
    // TKIP-only paths set it again.
    entry->disable_11n = 0;

    // Connected in infrastructure mode, only the network in use is taken as it is; every other one is tested.
    if (flag_read(role.media_connected) == 1 && role.bss_mode == MODE_INFRA && entry->bss_mode == MODE_INFRA &&
        wlan_same_mac(adapter, entry->bssid, role.curr_bss_params.bssid))
        return idx;
    // The order of tests matters: an entry announcing a channel switch is refused, but only after
    // the connected-infrastructure match. A WPS session and a WAPI network are then accepted
    // before any mode check.
    if (entry->bss_11h.chan_switch_ann[0] == ELEM_CHAN_SWITCH_ANN) {
        PRINTM(CORA_PRINT_INFO, "Don't connect to AP with CHANNEL_SWITCH_ANN IE.\n");
        return -1;
    }
    if (role.wps_session == 1) {
        PRINTM(CORA_PRINT_INFO, "Return success directly in WPS period\n");
        return idx;
    }
    if (priv->wapi_enabled != 0 && has_wapi(*entry)) {
        PRINTM(CORA_PRINT_INFO, "Return success for WAPI AP\n");
        return idx;
    }
    if (entry->bss_mode != mode) return -1;
    const bool wpa_on = priv->wpa_enabled != 0;
    const bool wpa2_on = priv->wpa2_enabled != 0;
    const bool aes_on = priv->adhoc_aes_enabled != 0;
    const bool privacy = entry->privacy != 0;
    // Open network: every security setting is off, the network has neither WPA nor RSN, and its
    // privacy bit is clear.
    if (role.wep_status == WEP_DISABLED && !wpa_on && !wpa2_on && !wpa && !rsn && !aes_on &&
        role.encryption_mode == 0 && !privacy)
        return idx;
    // Static WEP needs the privacy bit and turns 11n off for this entry.
    if (role.wep_status == WEP_ENABLED && !wpa_on && !wpa2_on && !aes_on && privacy) {
        PRINTM(CORA_PRINT_INFO, "Disable 11n in WEP mode\n");
        entry->disable_11n = 1;
        return idx;
    }
    // All the remaining accepted cases require WEP to be disabled.
    if (role.wep_status == WEP_DISABLED) {
        // WPA only: the network must carry a WPA element, and aes_check decides the result and the
        // 11n mark.
        if (wpa_on && !wpa2_on && wpa && !aes_on) {
            PRINTM(CORA_PRINT_INFO,
                   "wlan_is_network_compatible() WPA: index=%d wpa_ie=%#x rsn_ie=%#x WEP=%s WPA=%s WPA2=%s EncMode=%#x "
                   "privacy=%#x\n",
                   idx, ELEM_VENDOR, first_byte(entry->rsn_ie), "d", "e", "d",
                   static_cast<unsigned>(role.encryption_mode), static_cast<unsigned>(entry->privacy));
            return aes_check(priv, entry, idx, false);
        }
        // WPA2 in infrastructure form: ad hoc WPA2 must be off, otherwise the IBSS case below
        // applies.
        if (!wpa_on && wpa2_on && rsn && !aes_on && priv->ibss_wpa2_enabled == 0) {
            PRINTM(CORA_PRINT_INFO,
                   "wlan_is_network_compatible() WPA2: index=%d wpa_ie=%#x rsn_ie=%#x WEP=%s WPA=%s WPA2=%s EncMode=%#x "
                   "privacy=%#x\n",
                   idx, first_byte(entry->wpa_ie), ELEM_RSN, "d", "d", "e",
                   static_cast<unsigned>(role.encryption_mode), static_cast<unsigned>(entry->privacy));
            return aes_check(priv, entry, idx, true);
        }
        // Ad hoc AES: no WPA or RSN element, encryption_mode zero, privacy set.
        if (!wpa_on && !wpa2_on && !wpa && !rsn && aes_on && role.encryption_mode == 0 && privacy) return idx;
        if (!wpa_on && wpa2_on && !wpa && rsn && priv->ibss_wpa2_enabled != 0 &&
            role.encryption_mode == ENC_MODE_IBSS_WPA2 && privacy) {
            PRINTM(CORA_PRINT_INFO, "wlan_is_network_compatible() IBSS WPA2: index=%d\n", idx);
            return idx;
        }
        // Dynamic WEP: a nonzero encryption_mode with privacy set and no WPA or RSN element.
        if (!wpa_on && !wpa2_on && !wpa && !rsn && !aes_on && role.encryption_mode != 0 && privacy) {
            PRINTM(CORA_PRINT_INFO,
                   "wlan_is_network_compatible() dynamic WEP: index=%d wpa_ie=%#x rsn_ie=%#x EncMode=%#x privacy=%#x\n",
                   idx, first_byte(entry->wpa_ie), first_byte(entry->rsn_ie),
                   static_cast<unsigned>(role.encryption_mode), static_cast<unsigned>(entry->privacy));
            return idx;
        }
    }
    // Any other combination ends here, for example WEP enabled while the network's privacy bit is
    // clear.
    PRINTM(CORA_PRINT_INFO,
           "wlan_is_network_compatible() FAILED: index=%d wpa_ie=%#x rsn_ie=%#x WEP=%s WPA=%s WPA2=%s EncMode=%#x "
           "privacy=%#x\n",
           idx, first_byte(entry->wpa_ie), first_byte(entry->rsn_ie), role.wep_status == WEP_ENABLED ? "e" : "d",
           wpa_on ? "e" : "d", wpa2_on ? "e" : "d", static_cast<unsigned>(role.encryption_mode),
           static_cast<unsigned>(entry->privacy));
    return -1;
}

// Takes no lock (see the header).
int wlan_find_ssid_in_list(cora_private* priv, const bss_ssid* ssid, const UCHAR* bssid, ULONG mode) {
    // A null ssid makes the loop skip and the result -1. The compatibility test runs only for
    // MODE_INFRA and MODE_IBSS, and it rewrites each tested entry's disable_11n.
    ENTER();
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = adapter->num_in_scan_table;
    PRINTM(CORA_PRINT_INFO, "Num of entries in scan table = %d\n", static_cast<int>(count));
    int best = -1;
    ULONG best_strength = 0;
    for (ULONG i = 0; i < count && ssid != nullptr; ++i) {
        const bss_descriptor& e = table[i];
        if (wlan_ssid_cmp(adapter, &e.ssid, ssid) != 0) continue;
        if (bssid != nullptr && !wlan_same_mac(adapter, e.bssid, bssid)) continue;
        if (!channel_valid(adapter, e)) continue;
        if ((mode == MODE_INFRA || mode == MODE_IBSS) && wlan_is_network_compatible(priv, i, mode) < 0) continue;
        // With a BSSID the first passing entry wins. Otherwise the strongest wins, and a tie keeps
        // the earlier entry. Example: rssi 40 gives strength 216 and beats rssi 70 at 186.
        if (bssid != nullptr) {
            best = static_cast<int>(i);
            break;
        }
        if (best < 0 || strength(e) > best_strength) {
            best = static_cast<int>(i);
            best_strength = strength(e);
        }
    }
    LEAVE();
    return best;
}

// Takes no lock (see the header).
int wlan_find_bssid_in_list(cora_private* priv, const UCHAR* bssid, ULONG mode) {
    ENTER();
    if (bssid == nullptr) {
        LEAVE();
        return -1;
    }
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = adapter->num_in_scan_table;
    PRINTM(CORA_PRINT_INFO, "FindBSSID: Num of BSSIDs = %d\n", static_cast<int>(count));
    int found = -1;
    // Returns the first entry with the BSSID whose channel is valid and which passes the
    // compatibility test for infrastructure or ad hoc mode.
    for (ULONG i = 0; i < count; ++i) {
        const bss_descriptor& e = table[i];
        if (!wlan_same_mac(adapter, e.bssid, bssid) || !channel_valid(adapter, e)) continue;
        if ((mode == MODE_INFRA || mode == MODE_IBSS) && wlan_is_network_compatible(priv, i, mode) < 0) continue;
        found = static_cast<int>(i);
        break;
    }
    LEAVE();
    return found;
}

// Takes the scan table lock.
int wlan_find_best_network_in_list(cora_private* priv) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG mode = priv->role.bss_mode;
    wlan_request_scan_table_lock(adapter);
    const ULONG count = adapter->num_in_scan_table;
    PRINTM(CORA_PRINT_INFO, "Num of BSSIDs = %d\n", static_cast<int>(count));
    int best = -1;
    ULONG best_strength = 0;
    // No SSID or channel filter here: the strongest entry passing the mode's compatibility test
    // wins, and every other mode takes the strongest entry of all.
    for (ULONG i = 0; i < count; ++i) {
        if ((mode == MODE_INFRA || mode == MODE_IBSS) && wlan_is_network_compatible(priv, i, mode) < 0) continue;
        if (best < 0 || strength(table[i]) > best_strength) {
            best = static_cast<int>(i);
            best_strength = strength(table[i]);
        }
    }
    wlan_release_scan_table_lock(adapter);
    LEAVE();
    return best;
}

// Takes the scan table lock twice: for the search and for the copy.
int wlan_find_best_network(cora_private* priv, cora_ssid_bssid* result) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // result is zeroed first, so a failed search, a table that shrank between the two locks, or an
    // empty SSID all give -1 through the zero length.
    wlan_memset(adapter, result, 0, sizeof(cora_ssid_bssid));
    const int index = wlan_find_best_network_in_list(priv);
    if (index >= 0) {
        wlan_request_scan_table_lock(adapter);
        // The table may have changed between the two lock holds, so the index is checked against
        // the count again.
        if (static_cast<ULONG>(index) < adapter->num_in_scan_table) {
            const bss_descriptor& e = wlan_scan_table(adapter)[index];
            result->ssid.ssid_len = ssid_print_len(e.ssid);
            wlan_memcpy(adapter, result->ssid.ssid, e.ssid.ssid, CORA_MAX_SSID_LEN);
            wlan_memcpy(adapter, result->bssid, e.bssid, CORA_MAC_ADDR_LEN);
            // In MODE_ANY the role takes on the chosen network's mode.
            if (priv->role.bss_mode == MODE_ANY) priv->role.bss_mode = e.bss_mode;
        }
        wlan_release_scan_table_lock(adapter);
    }
    if (result->ssid.ssid_len == 0) {
        LEAVE();
        return -1;
    }
    PRINTM(CORA_PRINT_INFO, "Best network found = [%.*s], [%02x:%02x:%02x:%02x:%02x:%02x]\n",
           static_cast<int>(result->ssid.ssid_len), reinterpret_cast<const char*>(result->ssid.ssid),
           result->bssid[0], result->bssid[1], result->bssid[2], result->bssid[3], result->bssid[4], result->bssid[5]);
    LEAVE();
    return 0;
}

UCHAR wlan_find_cipher_oui(cora_adapter* adapter, const UCHAR* suites, ULONG count, const UCHAR* oui) {
    // Suites are compared in four-byte steps and the first match returns 1. A count of zero
    // returns 0 at once and logs a miss.
    for (ULONG i = 0; i < count; ++i)
        if (wlan_memcmp(adapter, suites + i * SUITE_SIZE, oui, SUITE_SIZE) == 0) return 1;
    PRINTM(CORA_PRINT_INFO, "The OUI %x:%x:%x:%x is not found in PTK \n", oui[0], oui[1], oui[2], oui[3]);
    return 0;
}

UCHAR wlan_is_wpa_cipher_supported(cora_adapter* adapter, const bss_descriptor* desc, ULONG cipher) {
    if (desc == nullptr || !has_wpa(*desc)) return 0;
    // CIPHER_CCMP selects the CCMP suite; any other cipher value is looked up as TKIP.
    return element_lists_suite(adapter, desc->wpa_ie.ptr, WPA_COUNT_OFFSET, WPA_SUITES_OFFSET,
                               cipher == CIPHER_CCMP ? WPA_CCMP : WPA_TKIP);
}

UCHAR wlan_is_rsn_cipher_supported(cora_adapter* adapter, const bss_descriptor* desc, ULONG cipher) {
    if (desc == nullptr || !has_rsn(*desc)) return 0;
    return element_lists_suite(adapter, desc->rsn_ie.ptr, RSN_COUNT_OFFSET, RSN_SUITES_OFFSET,
                               cipher == CIPHER_CCMP ? RSN_CCMP : RSN_TKIP);
}

int wlan_parse_wps_attributes(cora_adapter*, const UCHAR* element, UCHAR* selected_registrar) {
    if (!element_is_vendor(element, OUI_WPS) || selected_registrar == nullptr) return -1;
    // Attributes start after the two-byte header and four vendor bytes, so left is the element
    // length less four. Example: element[1] = 14 gives left 10, and an attribute with length 1
    // takes 5 of those bytes, with its value at attr[4].
    const UCHAR* attr = element + 6;
    ULONG left = element[1] - 4U;
    // Each attribute's header and value lie inside what the element's length leaves.
    while (left >= 4) {
        const USHORT type = static_cast<USHORT>((attr[0] << 8) | attr[1]);
        const ULONG len = static_cast<ULONG>((attr[2] << 8) | attr[3]);
        PRINTM(CORA_PRINT_INFO, "WPS attr type: 0x%x, len: 0x%x\n", type, static_cast<unsigned>(len));
        if (len > left - 4) break;
        if (len != 0) PRINTM(CORA_PRINT_INFO, "WPS attr value: 0x%x\n", attr[4]);
        // The first selected-registrar attribute with a nonzero length gives the result; one with
        // no value is passed over.
        if (type == WPS_ATTR_SELECTED_REGISTRAR && len != 0) {
            *selected_registrar = attr[4];
            return 0;
        }
        attr += 4 + len;
        left -= 4 + len;
    }
    return -1;
}

int wlan_parse_p2p_attributes(cora_adapter*, const UCHAR* element, UCHAR* device_address, UCHAR* group_bssid,
                              UCHAR* channel) {
    if (!element_is_vendor(element, OUI_P2P)) return -1;
    // P2P attributes have three-byte headers; a length larger than what remains ends the walk, and
    // the attributes read so far still count.
    const UCHAR* attr = element + 6;
    ULONG left = element[1] - 4U;
    PRINTM(CORA_PRINT_INFO, "avail_len : %d\n", static_cast<int>(left));
    bool filled = false;
    bool persistent = false;
    while (left >= 3) {
        const UCHAR id = attr[0];
        const ULONG len = static_cast<ULONG>(attr[1] | (attr[2] << 8));
        if (len > left - 3) {
            PRINTM(CORA_PRINT_ERROR, "Invalid Attribute Length\n");
            break;
        }
        const UCHAR* value = attr + 3;
        // Device info gives its first six value bytes and needs more than five; the operating
        // channel is value byte 4; the group BSSID needs exactly six bytes.
        if (id == P2P_ATTR_DEVICE_INFO && len > 5 && device_address != nullptr) {
            for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) device_address[i] = value[i];
            PRINTM(CORA_PRINT_INFO, "Device address: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", value[0], value[1], value[2],
                   value[3], value[4], value[5]);
            filled = true;
        } else if (id == P2P_ATTR_OPER_CHANNEL && len >= 5 && channel != nullptr) {
            *channel = value[4];
            PRINTM(CORA_PRINT_ERROR, "Operating Channel is %d\n", value[4]);
            filled = true;
        } else if (id == P2P_ATTR_GROUP_BSSID && len == CORA_MAC_ADDR_LEN && group_bssid != nullptr) {
            for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) group_bssid[i] = value[i];
            PRINTM(CORA_PRINT_INFO, "GO BSSID: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", value[0], value[1], value[2], value[3],
                   value[4], value[5]);
            filled = true;
        } else if (id == P2P_ATTR_INVITATION_FLAGS && len >= 1 && (value[0] & 0x01) != 0) {
            persistent = true;
        }
        attr += 3 + len;
        left -= 3 + len;
    }
    // A persistent invitation clears the group BSSID and channel and returns -1 whatever was
    // found, but only when both outputs were supplied.
    if (persistent && group_bssid != nullptr && channel != nullptr) {
        for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) group_bssid[i] = 0;
        *channel = 0;
        return -1;
    }
    // Otherwise the result is 0 if any of the three fields was filled.
    return filled ? 0 : -1;
}
