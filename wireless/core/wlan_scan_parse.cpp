// Scan-response records and peer-detect payloads parsed into BSS descriptors, the TLV lookup, and the beacon bodies
// kept in bcn_buf with their element references.
#include "cora_internal.h"
#include "wlan_scan.h"

namespace {

// Element IDs matched against the first byte of each element in walk_elements; IDs not named here
// come from the shared scan header.
constexpr UCHAR ELEM_SSID = 0;
constexpr UCHAR ELEM_SUPP_RATES = 1;
constexpr UCHAR ELEM_FH_PARAM = 2;
constexpr UCHAR ELEM_CF_PARAM = 4;
constexpr UCHAR ELEM_IBSS_PARAM = 6;
constexpr UCHAR ELEM_COUNTRY = 7;
constexpr UCHAR ELEM_BSS_LOAD = 11;
constexpr UCHAR ELEM_ERP = 42;
constexpr UCHAR ELEM_HT_CAP = 45;
constexpr UCHAR ELEM_EXT_SUPP_RATES = 50;
constexpr UCHAR ELEM_HT_INFO = 61;
constexpr UCHAR ELEM_BSS_CO_2040 = 72;
constexpr UCHAR ELEM_OVERLAP_BSS_SCAN = 74;
constexpr UCHAR ELEM_EXT_CAP = 127;

// Upper bounds on an element's total size, its two header bytes included, for walk_elements to
// keep a reference to it; a larger element is still walked over but left unreferenced.
constexpr ULONG HT_CAP_MAX = 28;
constexpr ULONG HT_INFO_MAX = 24;
constexpr ULONG KEPT_REF_MAX = 256;  // WPA, RSN, WAPI
constexpr ULONG BSS_CO_2040_MAX = 3;
constexpr ULONG OVERLAP_BSS_SCAN_MAX = 16;
constexpr ULONG EXT_CAP_MAX = 3;
// Lower bounds: the ERP flags byte needs a total of at least 3, and a country element is examined
// only when at least 8 bytes remain, counted from its ID byte.
constexpr ULONG ERP_MIN = 3;
constexpr ULONG COUNTRY_REMAIN_MIN = 8;
constexpr ULONG COUNTRY_LEN_MIN = 3;
constexpr ULONG COUNTRY_TOTAL_MAX = 254;
// The two element totals at which a WMM element is copied; any other size is ignored.
constexpr ULONG WMM_PARAM_SIZE = 26;
constexpr ULONG WMM_INFO_SIZE = 9;

// Capability bits read by take_fixed_fields: the IBSS bit picks the BSS mode, privacy sets the
// privacy flag and spectrum management marks 802.11h as sensed.
constexpr USHORT CAP_IBSS = 0x0002;
constexpr USHORT CAP_PRIVACY = 0x0010;
constexpr USHORT CAP_SPECTRUM_MGMT = 0x0100;

constexpr UCHAR SUBTYPE_PROBE_REQ = 4;
constexpr UCHAR BAND_CONFIG_5GHZ = 1;

constexpr ULONG BCN_SLACK = 6;  // room a new entry keeps for a beacon that grows a little

ULONG min_u(ULONG a, ULONG b) { return a < b ? a : b; }

bool oui_is(const UCHAR* body, const UCHAR (&oui)[VENDOR_OUI_LEN]) {
    for (ULONG i = 0; i < VENDOR_OUI_LEN; ++i)
        if (body[i] != oui[i]) return false;
    return true;
}

// Keeps both the element's address and its distance from the start of the beacon body, so
// wlan_adjust_ie_in_bss_entry can rebuild the address after the body moves within bcn_buf; the
// offset is cut to 16 bits.
void set_ref(bss_ie_ref* ref, UCHAR* element, const UCHAR* body_start) {
    ref->ptr = element;
    ref->offset = static_cast<USHORT>(element - body_start);
}

// The eight element references, in the order they are re-based.
constexpr bss_ie_ref bss_descriptor::*kRefs[] = {
    &bss_descriptor::wpa_ie,  &bss_descriptor::rsn_ie,      &bss_descriptor::wapi_ie, &bss_descriptor::ht_cap,
    &bss_descriptor::ht_info, &bss_descriptor::bss_co_2040, &bss_descriptor::ext_cap,
    &bss_descriptor::overlap_bss_scan_param};

// The fixed fields of the body: timestamp, beacon interval, capability, and what the capability says.
void take_fixed_fields(bss_descriptor* desc, UCHAR* body) {
    // Body layout: eight timestamp bytes, then the little-endian beacon interval at 8 and
    // capability at 10, so the body must hold at least 12 bytes.
    for (ULONG i = 0; i < sizeof desc->time_stamp; ++i) desc->time_stamp[i] = body[i];
    desc->beacon_period = rd_le16(body + 8);
    desc->cap_info = rd_le16(body + 10);
    if ((desc->cap_info & CAP_PRIVACY) != 0) {
        PRINTM(CORA_PRINT_INFO, "InterpretIE: AP WEP enabled\n");
        desc->privacy = 1;
    } else {
        desc->privacy = 0;
    }
    // IBSS capability gives mode 2; every other frame gives mode 1.
    desc->bss_mode = (desc->cap_info & CAP_IBSS) != 0 ? 2 : 1;
    if ((desc->cap_info & CAP_SPECTRUM_MGMT) != 0) {
        PRINTM(CORA_PRINT_INFO, "InterpretIE: 11h- Spectrum Management capability bit found\n");
        desc->bss_11h.sensed_11h = 1;
    }
}

// Recognises vendor-specific elements by their first VENDOR_OUI_LEN body bytes and records WPA,
// WMM, WPS or P2P data; other vendor elements are ignored.
void vendor_element(cora_adapter* adapter, bss_descriptor* desc, UCHAR* element, ULONG total, UCHAR* body_start) {
    const UCHAR* body = element + 2;
    // The OUI and type lie inside the element, or the element is not one of these.
    if (element[1] < VENDOR_OUI_LEN) return;
    if (oui_is(body, OUI_WPA)) {
        // The WPA element is referenced in place, not copied, so it must fit the limit shared with
        // RSN and WAPI.
        if (total <= KEPT_REF_MAX) set_ref(&desc->wpa_ie, element, body_start);
    } else if (oui_is(body, OUI_WMM)) {
        if (total == WMM_PARAM_SIZE || total == WMM_INFO_SIZE) wlan_memcpy(adapter, desc->wmm_ie, element, total);
    } else if (oui_is(body, OUI_WPS)) {
        desc->wps_present = 1;
        // The WPS element goes into the probe-response or beacon slot according to the frame
        // subtype already set on the descriptor; for any other subtype only the presence flag is
        // set.
        if (desc->frame_subtype == SUBTYPE_PROBE_RSP) {
            wlan_keep_element(adapter, desc->probe_rsp_wps_ie, sizeof desc->probe_rsp_wps_ie, element, total);
            PRINTM(CORA_PRINT_INFO, "Copied Probe Response WPSIE Info of Length = %d Size of wps buffer = %d\n",
                   static_cast<int>(total), static_cast<int>(BSS_KEPT_IE_SIZE));
        } else if (desc->frame_subtype == SUBTYPE_BEACON) {
            wlan_keep_element(adapter, desc->beacon_wps_ie, sizeof desc->beacon_wps_ie, element, total);
            PRINTM(CORA_PRINT_INFO, "Copied beacon WPSIE Info of Length = %d Size of wps buffer = %d\n",
                   static_cast<int>(total), static_cast<int>(BSS_KEPT_IE_SIZE));
        }
    } else if (oui_is(body, OUI_P2P)) {
        desc->p2p_present = 1;
        // A P2P element replaces the kept one only when its total exceeds the kept element's
        // length byte, so the first element and any larger later one win.
        if (desc->p2p_ie[1] < total) wlan_keep_element(adapter, desc->p2p_ie, sizeof desc->p2p_ie, element, total);
    }
}

// Walks the elements of one body; false when an element runs past the end or a country element is malformed.
bool walk_elements(cora_adapter* adapter, bss_descriptor* desc, UCHAR* elements, ULONG length, UCHAR* body_start) {
    // rate_count carries the number of basic rates into the extended-rates case, which appends
    // after them.
    bool rates_seen = false;
    ULONG rate_count = 0;
    UCHAR* cursor = elements;
    ULONG left = length;
    // Each pass needs at least the two header bytes; one trailing byte is left unread and the walk
    // still succeeds.
    while (left >= 2) {
        UCHAR* element = cursor;
        const UCHAR id = element[0];
        const ULONG len = element[1];
        const ULONG total = len + 2;
        // An element that claims more bytes than remain fails the whole walk, though fields taken
        // from earlier elements stay in the descriptor.
        if (total > left) {
            PRINTM(CORA_PRINT_ERROR, "InterpretIE: Error in processing IE, bytes left < IE length\n");
            return false;
        }
        const UCHAR* body = element + 2;
        switch (id) {
        case ELEM_SSID:
            // SSIDs longer than CORA_MAX_SSID_LEN are cut to that length.
            desc->ssid.ssid_len = min_u(len, CORA_MAX_SSID_LEN);
            wlan_memcpy(adapter, desc->ssid.ssid, body, desc->ssid.ssid_len);
            break;
        case ELEM_SUPP_RATES:
            rate_count = min_u(len, CORA_SUPPORTED_RATES_LEN);
            wlan_memcpy(adapter, desc->supported_rates, body, rate_count);
            wlan_memcpy(adapter, desc->data_rates, body, rate_count);
            rates_seen = true;
            break;
        case ELEM_FH_PARAM:
            desc->network_type = 0;
            wlan_memcpy(adapter, desc->phy_param_set, element, min_u(total, BSS_PHY_PARAM_SET_SIZE));
            break;
        case ELEM_DS_PARAM:
            // The channel byte must lie inside the element.
            if (len < 1) break;
            // A DS element sets network type 1 and the channel; a frequency-hopping element sets
            // type 0; both share phy_param_set, so the later one wins.
            desc->network_type = 1;
            desc->channel = body[0];
            wlan_memcpy(adapter, desc->phy_param_set, element, min_u(total, 3));
            break;
        case ELEM_CF_PARAM:
            wlan_memcpy(adapter, desc->ss_param_set, element, min_u(total, BSS_SS_PARAM_SET_SIZE));
            break;
        case ELEM_IBSS_PARAM:
            if (len < 2) break;
            desc->atim_window = rd_le16(body);
            wlan_memcpy(adapter, desc->ss_param_set, element, min_u(total, 4));
            break;
        case ELEM_COUNTRY:
            // With fewer than eight bytes left the country element is skipped rather than failing
            // the walk.
            if (left < COUNTRY_REMAIN_MIN) break;
            // Since len is at most 255, total is at most 257; only bodies of 253 to 255 bytes trip
            // the upper bound, and they, like bodies under 3 bytes, fail the walk.
            if (len < COUNTRY_LEN_MIN || total > COUNTRY_TOTAL_MAX) {
                PRINTM(CORA_PRINT_ERROR, "InterpretIE: 11D- Err country_info len =%d min=%d max=%d\n",
                       static_cast<int>(len), static_cast<int>(COUNTRY_LEN_MIN), static_cast<int>(COUNTRY_TOTAL_MAX));
                return false;
            }
            wlan_memcpy(adapter, desc->country_info, element, total);
            break;
        case ELEM_BSS_LOAD:
            if (len >= 2) PRINTM(CORA_PRINT_INFO, "BSS_LOAD IE: Station_Count - %d\n", static_cast<int>(rd_le16(body)));
            break;
        case ELEM_POWER_CONSTRAINT:
        case ELEM_POWER_CAPABILITY:
        case ELEM_TPC_REQUEST:
        case ELEM_TPC_REPORT:
        case ELEM_SUPP_CHANNELS:
        case ELEM_CHAN_SWITCH_ANN:
        case ELEM_QUIET:
        case ELEM_IBSS_DFS:
            // 802.11h elements are handed to the 11h code; its failure is only logged and the walk
            // carries on.
            if (wlan_11h_process_bss_elem(adapter, &desc->bss_11h, element) != 0)
                PRINTM(CORA_PRINT_ERROR, "InterpretIE: Failed to interpret 802.11 IEs\n");
            break;
        case ELEM_ERP:
            if (total >= ERP_MIN) desc->erp_flags = body[0];
            break;
        case ELEM_HT_CAP:
            if (total <= HT_CAP_MAX) set_ref(&desc->ht_cap, element, body_start);
            break;
        case ELEM_RSN:
            if (total <= KEPT_REF_MAX) set_ref(&desc->rsn_ie, element, body_start);
            break;
        case ELEM_EXT_SUPP_RATES: {
            // Extended rates count only after a supported-rates element; before one they are
            // skipped.
            if (!rates_seen) break;
            ULONG sum = 0;
            // A missing add callback is treated like an overflow, so the extended rates are then
            // dropped.
            const bool overflow = adapter->callbacks.os_ulong_add == nullptr ||
                                  adapter->callbacks.os_ulong_add(&sum, 2, rate_count, len) != 0;
            if (overflow) {
                PRINTM(CORA_PRINT_ERROR, "Ulong Over flow occured\n");
                break;
            }
            // The copy is capped at the room left in the rate arrays: with 8 basic rates and room
            // for 14, a 10-rate element adds 6 and rate_count becomes 14.
            const ULONG added = min_u(len, CORA_SUPPORTED_RATES_LEN - rate_count);
            wlan_memcpy(adapter, desc->supported_rates + rate_count, body, added);
            wlan_memcpy(adapter, desc->data_rates + rate_count, body, added);
            rate_count += added;
            break;
        }
        case ELEM_HT_INFO:
            if (total <= HT_INFO_MAX) set_ref(&desc->ht_info, element, body_start);
            break;
        case ELEM_WAPI:
            if (total <= KEPT_REF_MAX) set_ref(&desc->wapi_ie, element, body_start);
            break;
        case ELEM_BSS_CO_2040:
            if (total <= BSS_CO_2040_MAX) set_ref(&desc->bss_co_2040, element, body_start);
            break;
        case ELEM_OVERLAP_BSS_SCAN:
            if (total <= OVERLAP_BSS_SCAN_MAX) set_ref(&desc->overlap_bss_scan_param, element, body_start);
            break;
        case ELEM_EXT_CAP:
            if (total <= EXT_CAP_MAX) set_ref(&desc->ext_cap, element, body_start);
            break;
        case ELEM_VENDOR: vendor_element(adapter, desc, element, total, body_start); break;
        default: break;
        }
        cursor += total;
        left -= total;
    }
    return true;
}

// Resets all eight references, both pointer and offset.
void clear_refs(bss_descriptor* desc) {
    for (auto ref : kRefs) desc->*ref = bss_ie_ref{};
}

// Moves every table entry whose body lies above `slot` by `delta` bytes and re-bases its references.
void shift_entries_above(cora_private* priv, ULONG num_in_table, ULONG skip, const UCHAR* slot, long delta) {
    bss_descriptor* table = wlan_scan_table(priv->adapter);
    if (table == nullptr) return;
    const ULONG count = min_u(num_in_table, CORA_MAX_SCAN_TABLE);
    for (ULONG i = 0; i < count; ++i) {
        // Entries without a body and those below or at the slot stay put; the entry being stored
        // is skipped because its caller re-bases it.
        if (i == skip || table[i].pbeacon_buf == nullptr || table[i].pbeacon_buf <= slot) continue;
        table[i].pbeacon_buf += delta;
        wlan_adjust_ie_in_bss_entry(priv, &table[i]);
    }
}

}  // namespace

// Copies at most slot_size bytes and rewrites the length byte to match, so a cut copy still reads
// as a whole element: a 300-byte element in a 256-byte slot keeps 256 bytes with length 254. The
// slot must hold at least two bytes.
ULONG wlan_keep_element(cora_adapter* adapter, UCHAR* slot, ULONG slot_size, const UCHAR* element, ULONG total) {
    const ULONG copied = min_u(total, slot_size);
    wlan_memcpy(adapter, slot, element, copied);
    slot[1] = static_cast<UCHAR>(copied - 2);
    return copied;
}

// Parses one scan-response record: a little-endian length, then BSSID, RSSI and the beacon body.
// The cursor and byte count move past the record before the body is checked, so a caller can go on
// to the next record after a short one.
cora_status wlan_interpret_bss_desc_with_ie(cora_adapter* adapter, bss_descriptor* desc, UCHAR** cursor,
                                            ULONG* bytes_left) {
    ENTER();
    if (adapter == nullptr || desc == nullptr || cursor == nullptr || bytes_left == nullptr || *cursor == nullptr) {
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    UCHAR* record = *cursor;
    // Under two bytes cannot hold a length, so what is left is written off as consumed.
    if (*bytes_left < 2) {
        *bytes_left = 0;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    const ULONG record_len = rd_le16(record);
    // The record and its length field must both lie within what is left.
    if (record_len == 0 || record_len > *bytes_left - 2) {
        *cursor = record + *bytes_left;
        *bytes_left = 0;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    *cursor = record + 2 + record_len;
    *bytes_left -= 2 + record_len;
    if (record_len < BSS_RECORD_FIXED_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "InterpretIE: Not enough bytes left\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    UCHAR* fields = record + 2;
    wlan_memcpy(adapter, desc->bssid, fields, CORA_MAC_ADDR_LEN);
    // A scan record carries no separate transmitter, so the BSSID fills both.
    wlan_memcpy(adapter, desc->transmitter_address, fields, CORA_MAC_ADDR_LEN);
    desc->rssi = fields[6];
    UCHAR* body = fields + 7;
    // The body is referenced inside the response, not copied; wlan_ret_802_11_scan_store_beacon
    // later moves it into bcn_buf.
    desc->pbeacon_buf = body;
    desc->beacon_buf_size = record_len - 7;
    take_fixed_fields(desc, body);
    const bool ok = walk_elements(adapter, desc, body + BSS_BODY_FIXED_SIZE, record_len - BSS_RECORD_FIXED_SIZE, body);
    LEAVE();
    return ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Parses a Wi-Fi Direct peer-detect payload: transmitter at 0, BSSID at 6, band bits at 12,
// channel at 13, RSSI at 14, frame subtype at 15 and the body from 16. Only frames other than
// probe requests and beacons are taken.
cora_status wlan_interpret_wfd_peer_desc_with_ie(cora_adapter* adapter, bss_descriptor* desc, UCHAR** payload,
                                                 ULONG* count) {
    ENTER();
    if (adapter == nullptr || desc == nullptr || payload == nullptr || count == nullptr || *payload == nullptr) {
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    if (*count < 2) {
        PRINTM(CORA_PRINT_ERROR, "Invalid Size specified\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    // Only the low 16 bits of the count give the payload size; a count of 0x10000, for example,
    // yields size 0 and is taken as all consumed.
    const ULONG size = *count & 0xFFFF;
    if (size == 0) {
        // Nothing of it can be parsed: the caller is told the whole count is consumed.
        *payload = *payload + *count;
        *count = 0;
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    if (size < WFD_PEER_FIXED_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "InterpretIE: Not enough bytes left\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    UCHAR* p = *payload;
    wlan_memcpy(adapter, desc->transmitter_address, p, CORA_MAC_ADDR_LEN);
    const UCHAR subtype = p[15];
    if (subtype == SUBTYPE_PROBE_REQ) {
        PRINTM(CORA_PRINT_ERROR, "Ignoring Peer Detect event on Probe request\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    if (subtype == SUBTYPE_BEACON) {
        PRINTM(CORA_PRINT_ERROR, "Ignoring Peer Detect event on Beacon\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    wlan_memcpy(adapter, desc->bssid, p + 6, CORA_MAC_ADDR_LEN);
    // Band bits 1 mean 5 GHz; any other value is taken as 2.4 GHz.
    desc->bss_band = (p[12] & 0x3) == BAND_CONFIG_5GHZ ? BSS_BAND_5GHZ : BSS_BAND_2GHZ;
    desc->rssi = p[14];
    desc->frame_subtype = subtype;
    UCHAR* body = p + 16;
    desc->pbeacon_buf = body;
    desc->beacon_buf_size = size - 16;
    take_fixed_fields(desc, body);
    const bool ok = walk_elements(adapter, desc, p + WFD_PEER_FIXED_SIZE, size - WFD_PEER_FIXED_SIZE, body);
    // When the body brings no DS element, a three-byte DS element is made up from the channel byte
    // of the event, so later code finds a channel in phy_param_set either way.
    if (ok && desc->phy_param_set[0] != ELEM_DS_PARAM) {
        desc->channel = p[13];
        desc->phy_param_set[0] = ELEM_DS_PARAM;
        desc->phy_param_set[1] = 1;
        desc->phy_param_set[2] = p[13];
    }
    LEAVE();
    return ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Finds the first TLV of the requested type; only the TSF and channel-band types are handed back,
// and any other found type still ends the search with nothing returned.
void wlan_ret_802_11_scan_get_tlv_ptrs(cora_adapter*, const UCHAR* tlv_area, ULONG tlv_size, USHORT type,
                                       const UCHAR** result) {
    if (result == nullptr) return;
    *result = nullptr;
    if (tlv_area == nullptr || tlv_size == 0) {
        PRINTM(CORA_PRINT_ERROR, "scan_get_tlv_ptrs: Invalid Parameters\n");
        return;
    }
    const UCHAR* cursor = tlv_area;
    ULONG left = tlv_size;
    while (left >= TLV_HEADER_SIZE) {
        const USHORT tlv_type = rd_le16(cursor);
        const ULONG tlv_len = rd_le16(cursor + 2);
        // A length running past the area stops the search with a null result.
        if (tlv_len > left - TLV_HEADER_SIZE) {
            PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: TLV buffer corrupt\n");
            return;
        }
        if (tlv_type == type) {
            if (type == TLV_TYPE_TSFTIMESTAMP || type == TLV_TYPE_CHANNELBANDLIST) {
                *result = cursor;
            } else {
                PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: Unhandled TLV = %d\n", static_cast<int>(type));
            }
            return;
        }
        cursor += TLV_HEADER_SIZE + tlv_len;
        left -= TLV_HEADER_SIZE + tlv_len;
    }
}

// Reads the index-th timestamp as two little-endian 32-bit halves, low first; the index must be
// below the number of whole items the TLV length holds, so three items allow indexes 0 to 2.
bool wlan_scan_tlv_tsf(const UCHAR* tlv, ULONG index, std::uint64_t* tsf) {
    if (tlv == nullptr || tsf == nullptr) return false;
    const ULONG len = rd_le16(tlv + 2);
    if (index >= len / TSF_ITEM_SIZE) return false;
    const UCHAR* item = tlv + TLV_HEADER_SIZE + index * TSF_ITEM_SIZE;
    *tsf = static_cast<std::uint64_t>(rd_le32(item)) | (static_cast<std::uint64_t>(rd_le32(item + 4)) << 32);
    return true;
}

// Each channel-band item gives the band configuration in its first byte and the channel in its
// second.
bool wlan_scan_tlv_chan_band(const UCHAR* tlv, ULONG index, UCHAR* band_config, UCHAR* channel) {
    if (tlv == nullptr || band_config == nullptr || channel == nullptr) return false;
    const ULONG len = rd_le16(tlv + 2);
    if (index >= len / CHAN_BAND_ITEM_SIZE) return false;
    const UCHAR* item = tlv + TLV_HEADER_SIZE + index * CHAN_BAND_ITEM_SIZE;
    *band_config = item[0];
    *channel = item[1];
    return true;
}

// Recomputes each set reference from the current body start and its stored offset; unset ones stay
// unset, and an entry with no body loses all of them.
void wlan_adjust_ie_in_bss_entry(cora_private*, bss_descriptor* desc) {
    if (desc == nullptr) return;
    if (desc->pbeacon_buf == nullptr) {
        clear_refs(desc);
        return;
    }
    for (auto ref : kRefs) {
        if ((desc->*ref).ptr != nullptr) (desc->*ref).ptr = desc->pbeacon_buf + (desc->*ref).offset;
    }
}

// Runs with the scan table lock held by the caller.
void wlan_ret_802_11_scan_store_beacon(cora_private* priv, ULONG index, ULONG num_in_table, const UCHAR* extra_ie,
                                       bss_descriptor* new_desc) {
    ENTER();
    cora_adapter* adapter = priv != nullptr ? priv->adapter : nullptr;
    bss_descriptor* table = adapter != nullptr ? wlan_scan_table(adapter) : nullptr;
    if (table == nullptr || new_desc == nullptr || index >= CORA_MAX_SCAN_TABLE) {
        LEAVE();
        return;
    }
    bss_descriptor* old_desc = &table[index];
    UCHAR* const buf_start = adapter->bcn_buf;
    UCHAR* const buf_end = adapter->bcn_buf + CORA_BCN_BUF_SIZE;
    const ULONG new_size = new_desc->beacon_buf_size;

    // No body yet at this slot: append, or store the entry without a body.
    if (old_desc->pbeacon_buf == nullptr) {
        const ULONG used = static_cast<ULONG>(adapter->bcn_buf_end - buf_start);
        // Room must strictly exceed the body plus slack: a 200-byte body takes 206 bytes and moves
        // bcn_buf_end by 206, leaving growth room for a later copy of the same beacon.
        if (new_desc->pbeacon_buf != nullptr && new_size + BCN_SLACK < CORA_BCN_BUF_SIZE - used) {
            wlan_memcpy(adapter, adapter->bcn_buf_end, new_desc->pbeacon_buf, new_size);
            new_desc->pbeacon_buf = adapter->bcn_buf_end;
            new_desc->beacon_buf_size_max = new_size + BCN_SLACK;
            wlan_adjust_ie_in_bss_entry(priv, new_desc);
            adapter->bcn_buf_end += new_desc->beacon_buf_size_max;
            PRINTM(CORA_PRINT_INFO, "AppControl: Beacon[%02d] sz=%03d, used = %04d, left = %04d\n",
                   static_cast<int>(index), static_cast<int>(new_size),
                   static_cast<int>(adapter->bcn_buf_end - buf_start), static_cast<int>(buf_end - adapter->bcn_buf_end));
        } else {
            PRINTM(CORA_PRINT_INFO, "AppControl: No space beacon (%d): %02x:%02x:%02x:%02x:%02x:%02x; sz=%03d, left=%03d\n",
                   static_cast<int>(index), new_desc->bssid[0], new_desc->bssid[1], new_desc->bssid[2],
                   new_desc->bssid[3], new_desc->bssid[4], new_desc->bssid[5], static_cast<int>(new_size),
                   static_cast<int>(buf_end - adapter->bcn_buf_end));
            new_desc->pbeacon_buf = nullptr;
            new_desc->beacon_buf_size = 0;
            new_desc->beacon_buf_size_max = 0;
            clear_refs(new_desc);
        }
        LEAVE();
        return;
    }

    UCHAR* const slot = old_desc->pbeacon_buf;
    const ULONG slot_size = old_desc->beacon_buf_size_max;
    const ULONG old_size = old_desc->beacon_buf_size;
    // An extra element, when given, is appended after the body; its size comes from its own length
    // byte plus two.
    const ULONG extra_size = extra_ie != nullptr ? extra_ie[1] + 2U : 0;
    if (extra_ie != nullptr) PRINTM(CORA_PRINT_INFO, "Append wcnie size: %d\n", static_cast<int>(extra_size));
    const ULONG new_total = new_size + extra_size;
    // The slot keeps its reserved size unless a branch below resizes it.
    new_desc->beacon_buf_size_max = slot_size;

    auto write_body = [&]() {
        wlan_memmove(adapter, slot, new_desc->pbeacon_buf, new_size);
        if (extra_size != 0) wlan_memcpy(adapter, slot + new_size, extra_ie, extra_size);
        new_desc->beacon_buf_size = new_total;
    };

    if (new_total == old_size) {
        write_body();
    } else if (new_total <= slot_size) {
        write_body();
        // The slot is shrunk to the old body size only when the slot had spare room and the new
        // content plus twice the extra size fits the old body; for example old 100, slot 120 and
        // new 90 with no extra give delta 20.
        if (old_size < slot_size && new_size + 2 * extra_size <= old_size) {
            const ULONG delta = slot_size - old_size;
            UCHAR* const after = slot + slot_size;
            wlan_memmove(adapter, slot + old_size, after, static_cast<ULONG>(adapter->bcn_buf_end - after));
            // The tail moved down by delta bytes, so the buffer end and every later body follow
            // it.
            adapter->bcn_buf_end -= delta;
            new_desc->beacon_buf_size_max = old_size;
            shift_entries_above(priv, num_in_table, index, slot, -static_cast<long>(delta));
            PRINTM(CORA_PRINT_INFO, "AppControl: Smaller Duplicate Beacon (%d), old = %d, new = %d, space = %d, left = %d\n",
                   static_cast<int>(index), static_cast<int>(old_size), static_cast<int>(new_total),
                   static_cast<int>(slot_size), static_cast<int>(buf_end - adapter->bcn_buf_end));
        }
    } else {
        const ULONG used = static_cast<ULONG>(adapter->bcn_buf_end - buf_start);
        // Growth is allowed when the buffer use with this slot swapped for the new total stays
        // under capacity: slot 120 to 150 adds 30 bytes.
        if (used - slot_size + new_total < CORA_BCN_BUF_SIZE) {
            UCHAR* const after = slot + slot_size;
            const ULONG tail = static_cast<ULONG>(adapter->bcn_buf_end - after);
            // The response the body comes from is not in bcn_buf, so moving the tail first is safe.
            wlan_memmove(adapter, slot + new_total, after, tail);
            write_body();
            new_desc->beacon_buf_size_max = new_total;
            // Negative for none here, since this branch is reached only when new_total exceeds
            // slot_size.
            const long delta = static_cast<long>(new_total) - static_cast<long>(slot_size);
            adapter->bcn_buf_end += delta;
            shift_entries_above(priv, num_in_table, index, slot, delta);
            PRINTM(CORA_PRINT_INFO, "AppControl: Larger Duplicate Beacon (%d), old = %d, new = %d, space = %d, left = %d\n",
                   static_cast<int>(index), static_cast<int>(old_size), static_cast<int>(new_total),
                   static_cast<int>(slot_size), static_cast<int>(buf_end - adapter->bcn_buf_end));
        } else {
            PRINTM(CORA_PRINT_ERROR,
                   "AppControl: Failed: Larger Duplicate Beacon (%d), old = %d, new = %d, space = %d, left = %d\n",
                   static_cast<int>(index), static_cast<int>(old_size), static_cast<int>(new_total),
                   static_cast<int>(slot_size), static_cast<int>(buf_end - adapter->bcn_buf_end));
            // The body at the slot is unchanged, so the size and references are set back to
            // describe it.
            new_desc->beacon_buf_size = old_size;
            // The old body stays: each reference takes the old entry's position of its element, or none.
            for (auto ref : kRefs) {
                if ((new_desc->*ref).ptr == nullptr) continue;
                if ((old_desc->*ref).ptr == nullptr) {
                    new_desc->*ref = bss_ie_ref{};
                } else {
                    (new_desc->*ref).offset = (old_desc->*ref).offset;
                }
            }
        }
    }
    // Every existing-slot path ends with the descriptor pointing at the slot, whatever its
    // contents, and its references re-based there.
    new_desc->pbeacon_buf = slot;
    wlan_adjust_ie_in_bss_entry(priv, new_desc);
    LEAVE();
}

// Runs with the scan table lock held by the caller; takes the interface's saved-beacon lock.
void wlan_restore_curr_bcn(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    // The saved-beacon lock is held across the space check and the copy, so the buffer and size
    // read stay consistent.
    wlan_spin_lock(adapter, priv->curr_bcn_lock);
    const ULONG size = priv->curr_bcn_buf != nullptr ? priv->curr_bcn_size : 0;
    UCHAR* const end = adapter->bcn_buf + CORA_BCN_BUF_SIZE;
    // Skipped with only a warning when nothing is saved, the buffer end is unset or below the
    // start, or the beacon does not fit strictly in the space left.
    if (size == 0 || adapter->bcn_buf_end == nullptr || adapter->bcn_buf_end < adapter->bcn_buf ||
        size >= static_cast<ULONG>(end - adapter->bcn_buf_end)) {
        wlan_spin_unlock(adapter, priv->curr_bcn_lock);
        PRINTM(CORA_PRINT_WARN, "curr_bcn_buf not saved or bcn_buf has no space\n");
        return;
    }
    cora_curr_bss_params& bss = priv->role.curr_bss_params;
    wlan_memcpy(adapter, adapter->bcn_buf_end, priv->curr_bcn_buf, size);
    bss.pbeacon_buf = adapter->bcn_buf_end;
    bss.beacon_buf_size = size;
    adapter->bcn_buf_end += size;
    wlan_spin_unlock(adapter, priv->curr_bcn_lock);
    PRINTM(CORA_PRINT_INFO, "current beacon restored %d\n", static_cast<int>(size));
}

// Takes the scan table lock (runs at DISPATCH_LEVEL while it holds it). The outputs change only on a match.
cora_status wlan_find_p2p_device_channel(cora_adapter* adapter, const UCHAR* device_addr, UCHAR* channel, UCHAR* band) {
    wlan_request_scan_table_lock(adapter);
    const bss_descriptor* table = wlan_scan_table(adapter);
    cora_status result = CORA_STATUS_FAILURE;  // also the answer when no entry was parsed
    for (ULONG i = 0; i < adapter->num_in_scan_table && i < CORA_MAX_SCAN_TABLE; ++i) {
        const bss_descriptor& entry = table[i];
        // Only entries with a P2P element of non-zero kept length are parsed.
        if (entry.p2p_present == 0 || entry.p2p_ie[1] == 0) continue;
        UCHAR address[CORA_MAC_ADDR_LEN] = {};
        const int parsed = wlan_parse_p2p_attributes(adapter, entry.p2p_ie, address, nullptr, nullptr);
        // Each parsed entry overwrites the result, so the return holds the status of the matching
        // entry or else of the last P2P entry parsed.
        result = static_cast<cora_status>(parsed);
        // Entries whose parse fails are skipped; the search goes on to the next entry.
        if (parsed == 0 && wlan_same_mac(adapter, address, device_addr)) {
            *channel = static_cast<UCHAR>(entry.channel);
            *band = static_cast<UCHAR>(entry.bss_band);
            break;
        }
    }
    wlan_release_scan_table_lock(adapter);
    return result;
}
