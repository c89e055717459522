// Joining and leaving networks: the association request and its answer, ad hoc start and join, disconnection and
// the key flush before it. Everything here runs in the request's caller or in the core's main process.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Builds and answers the firmware commands that join an infrastructure network, start or join an
// ad hoc network and leave either. Each builder writes a fixed body behind the command header and
// then appends TLVs through tlv_out, which never writes past the command buffer. The join target
// is copied into priv->attempted_bss by keep_attempted, or written there directly for an ad hoc
// start, so the answer handlers can make it the current network through set_current without the
// scan table. A failed re-association restores the connected network's rates and country data.
// Association answers with status 17 are retried up to four times on the same network.
constexpr ULONG MODE_ADHOC = 2;
constexpr ULONG BODY = HOST_CMD_HEADER_SIZE;  // command bodies start behind the header

// ASSOCIATE body.
constexpr ULONG ASSOC_OFF_PEER = 0;
// The association body holds the peer address at 0..5, capability at 6, listen interval at 8,
// beacon period at 10 and the DTIM byte at 12, with TLVs from byte 13.
constexpr ULONG ASSOC_OFF_CAP = 6;
constexpr ULONG ASSOC_OFF_LISTEN = 8;
constexpr ULONG ASSOC_OFF_BEACON = 10;
constexpr ULONG ASSOC_OFF_DTIM = 12;
constexpr ULONG ASSOC_FIXED = 13;

// AD_HOC_START body.
constexpr ULONG START_OFF_SSID = 0;
// The ad hoc start body holds a 32-byte SSID, then type, beacon, DTIM, an 8-byte IBSS set at 36
// and a DS set at 44. Capability sits at 53 and the rates at 55, with TLVs from byte 69.
constexpr ULONG START_OFF_BSS_TYPE = 32;
constexpr ULONG START_OFF_BEACON = 33;
constexpr ULONG START_OFF_DTIM = 35;
constexpr ULONG START_OFF_IBSS = 36;
constexpr ULONG START_OFF_DS = 44;
constexpr ULONG START_OFF_CAP = 53;
constexpr ULONG START_OFF_RATES = 55;
constexpr ULONG START_FIXED = 69;

// AD_HOC_JOIN body.
constexpr ULONG JOIN_OFF_BSSID = 0;
// The ad hoc join body starts with the BSSID and a 32-byte SSID field. PHY and SS parameter sets
// are copied at 58 and 65, capability at 73 and rates at 75, with TLVs from byte 93.
constexpr ULONG JOIN_OFF_SSID = 6;
constexpr ULONG JOIN_OFF_BSS_TYPE = 38;
constexpr ULONG JOIN_OFF_BEACON = 39;
constexpr ULONG JOIN_OFF_PHY = 58;
constexpr ULONG JOIN_OFF_SS = 65;
constexpr ULONG JOIN_OFF_CAP = 73;
constexpr ULONG JOIN_OFF_RATES = 75;
constexpr ULONG JOIN_FIXED = 93;

constexpr UCHAR BSS_TYPE_IBSS = 2;
constexpr ULONG SSID_FIELD = 32;

// TLVs.
constexpr USHORT TLV_SSID = 0x0000;
constexpr USHORT TLV_RATES = 0x0001;
constexpr USHORT TLV_DS_PARAM = 0x0003;
constexpr USHORT TLV_CF_PARAM = 0x0004;
constexpr USHORT TLV_CHANLIST = 0x0101;
constexpr USHORT TLV_PASSTHROUGH = 0x010A;
constexpr USHORT TLV_TSF = 0x0113;
constexpr USHORT TLV_AUTH_TYPE = 0x011F;
constexpr USHORT TLV_BSSID = 0x0123;
constexpr USHORT TLV_WAPI = 0x015E;
constexpr USHORT TLV_HT_CAP = 0x002D;
constexpr USHORT TLV_HT_INFO = 0x003D;
constexpr USHORT TLV_ELEMENT_LIMIT = 0x0100;  // TLVs below carry 802.11 elements
// The CF parameter TLV is sent with all six value bytes zero, as take leaves them.
constexpr ULONG CF_PARAM_LEN = 6;
// A channel entry holds the radio type and the channel, with the remaining five bytes zero.
constexpr ULONG CHAN_ENTRY_LEN = 7;
// The TSF TLV holds the stored network TSF in its first 8 bytes and the beacon's timestamp in its
// next 8.
constexpr ULONG TSF_TLV_LEN = 16;
constexpr ULONG HT_CAP_LEN = 26;
constexpr ULONG HT_INFO_LEN = 22;
constexpr ULONG RSN_IE_BODY_MAX = 254;
// The vendor-IE request keeps each use's IEs within 512 bytes, in at most 8 TLVs.
constexpr ULONG VSIE_ROOM = 512 + 8 * TLV_HEADER_SIZE;

// Capability bits.
constexpr USHORT CAP_ESS = 0x0001;
constexpr USHORT CAP_IBSS = 0x0002;
constexpr USHORT CAP_PRIVACY = 0x0010;
constexpr USHORT CAP_SHORT_SLOT = 0x0400;
// Every capability word sent for an association or ad hoc join is masked with this value.
constexpr USHORT CAPINFO_MASK = 0x25FF;

constexpr USHORT PKT_FILTER_WEP = 0x0008;
constexpr USHORT PKT_FILTER_PROTECTION = 0x2000;
constexpr UCHAR ERP_USE_PROTECTION = 0x02;
constexpr ULONG FW_CAP_BANDS = 0x0F00;  // bits 8-11
constexpr ULONG FW_CAP_11N = 0x0800;
constexpr ULONG AUTH_MODE_AUTO = 0xFF;

// The association answer and the records raised around it.
constexpr ULONG RSP_OFF_CAP = BODY + 0;
constexpr ULONG RSP_OFF_STATUS = BODY + 2;
constexpr ULONG RSP_OFF_AID = BODY + 4;
constexpr ULONG ADHOC_RSP_OFF_BSSID = BODY + 3;
// Every driver event record is allocated at this fixed size; its body gets what is left after the
// header fields.
constexpr ULONG EVENT_RECORD_SIZE = 1024;
constexpr ULONG EVENT_BODY_ROOM = EVENT_RECORD_SIZE - offsetof(cora_event, body);
// An association refused with this status is retried on the same network while assoc_retry is
// below the maximum.
constexpr USHORT STATUS_AP_FULL = 17;
constexpr USHORT ASSOC_RETRY_MAX = 4;
constexpr UCHAR ELEM_WMM = 0xDD;
constexpr UCHAR WMM_QOS_UAPSD = 0x80;
// The QoS info byte sits at this offset in the stored WMM element, and its top bit tells whether
// the network offers U-APSD.
constexpr ULONG WMM_OFF_QOS_INFO = 8;

// Encryption modes used by wlan_flush_key to pick a key length; other values are rejected there.
constexpr ULONG ENC_WEP40 = 1;
constexpr ULONG ENC_TKIP = 2;
constexpr ULONG ENC_AES = 3;
constexpr ULONG ENC_WEP104 = 4;

ULONG min_u(ULONG a, ULONG b) { return a < b ? a : b; }

// Appends TLVs to a command, never past its buffer.
struct tlv_out {
    UCHAR* pos;
    UCHAR* end;
    bool ok = true;

    ULONG room() const { return static_cast<ULONG>(end - pos); }
    // Writes type and length, zeroes the value bytes and returns where the value starts. Returns
    // nullptr and clears ok when the TLV would not fit. ok is never set back, but a later, smaller
    // TLV can still fit, so callers check ok after the last append. For example, with 10 bytes of
    // room, an 8-byte value fails (4 + 8 > 10) while a 2-byte value fits.
    UCHAR* take(USHORT type, ULONG length) {
        if (length > 0xFFFF || TLV_HEADER_SIZE + length > room()) {
            ok = false;
            return nullptr;
        }
        wr_le16(pos, type);
        wr_le16(pos + 2, static_cast<USHORT>(length));
        UCHAR* value = pos + TLV_HEADER_SIZE;
        for (ULONG i = 0; i < length; ++i) value[i] = 0;
        pos += TLV_HEADER_SIZE + length;
        return value;
    }
    // A TLV that does not fit writes nothing, and ok records it.
    void put(USHORT type, const UCHAR* bytes, ULONG length) {
        UCHAR* value = take(type, length);
        if (value != nullptr)
            for (ULONG i = 0; i < length; ++i) value[i] = bytes[i];
    }
};

bool mac_zero(const UCHAR* mac) {
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i)
        if (mac[i] != 0) return false;
    return true;
}

// Counts rates up to the first zero byte or the full rates field, whichever comes first.
ULONG rates_len(const UCHAR* rates) {
    ULONG n = 0;
    while (n < CORA_SUPPORTED_RATES_LEN && rates[n] != 0) ++n;
    return n;
}

// Returns nullptr until a builder has filled the kept target.
bss_descriptor* attempted(cora_private* priv) {
    return priv->attempted_bss_valid != 0 ? reinterpret_cast<bss_descriptor*>(&priv->attempted_bss) : nullptr;
}

// Keeps the target of a join: the copy outlives the scan table entry, whose element pointers it does not keep.
void keep_attempted(cora_private* priv, const bss_descriptor* desc) {
    auto* copy = reinterpret_cast<bss_descriptor*>(&priv->attempted_bss);
    if (copy != desc) wlan_memcpy(priv->adapter, copy, desc, sizeof *copy);
    // The HT pointer is read before the references are cleared, because desc can be the kept copy
    // itself. For example, a retry without a table entry passes the copy, and clearing first would
    // lose its HT flag.
    const UCHAR* ht = desc->ht_cap.ptr;
    copy->pbeacon_buf = nullptr;
    copy->beacon_buf_size = 0;
    copy->beacon_buf_size_max = 0;
    bss_ie_ref* refs[] = {&copy->ht_cap, &copy->ht_info, &copy->bss_co_2040, &copy->ext_cap,
                          &copy->overlap_bss_scan_param, &copy->wpa_ie, &copy->rsn_ie, &copy->wapi_ie};
    // Every element reference is cleared; the copy keeps no pointer into scan data.
    for (bss_ie_ref* ref : refs) *ref = bss_ie_ref{};
    priv->attempted_bss_valid = 1;
    // Whether the network announced HT is all the answer needs of its elements.
    priv->attempted_bss_ht = ht != nullptr && ht[0] == ELEM_HT_CAPABILITY ? 1 : 0;
}

bool attempted_has_ht(cora_private* priv) { return priv->attempted_bss_valid != 0 && priv->attempted_bss_ht != 0; }

// The scan-table entry of a kept target, for a retry that needs its elements; the caller holds the scan table lock.
bss_descriptor* table_entry_of(cora_private* priv, const bss_descriptor* kept) {
    cora_adapter* adapter = priv->adapter;
    bss_descriptor* table = wlan_scan_table(adapter);
    if (table == nullptr) return nullptr;
    const ULONG count = min_u(adapter->num_in_scan_table, CORA_MAX_SCAN_TABLE);
    for (ULONG i = 0; i < count; ++i)
        if (wlan_same_mac(adapter, table[i].bssid, kept->bssid) &&
            wlan_ssid_cmp(adapter, &table[i].ssid, &kept->ssid) == 0)
            return &table[i];
    return nullptr;
}

// The network's fields the rest of the core reads as the current network.
void set_current(cora_private* priv, const bss_descriptor* desc, bool has_ht) {
    cora_adapter* adapter = priv->adapter;
    cora_curr_bss_params& current = priv->role.curr_bss_params;
    wlan_memcpy(adapter, current.bssid, desc->bssid, CORA_MAC_ADDR_LEN);
    current.beacon_period = desc->beacon_period;
    current.atim_window = desc->atim_window;
    current.erp_protection = desc->erp_flags;
    current.ssid_len = min_u(desc->ssid.ssid_len, CORA_MAX_SSID_LEN);
    wlan_memset(adapter, current.ssid, 0, CORA_MAX_SSID_LEN);
    wlan_memcpy(adapter, current.ssid, desc->ssid.ssid, current.ssid_len);
    current.channel = desc->channel;
    current.freq = desc->freq;
    current.band = static_cast<UCHAR>(desc->bss_band);
    current.capability = desc->cap_info;
    wlan_memcpy(adapter, current.supported_rates, desc->supported_rates, CORA_SUPPORTED_RATES_LEN);
    current.has_ht_cap = has_ht ? 1 : 0;
    static_assert(sizeof current.wmm_ie <= sizeof desc->wmm_ie);
    wlan_memcpy(adapter, current.wmm_ie, desc->wmm_ie, sizeof current.wmm_ie);
}

// The RSN or WPA element stored for associations, as a TLV of its own id; false when it is too long.
bool append_rsn_tlv(cora_private* priv, tlv_out& out, const char* label) {
    const cora_role_state& role = priv->role;
    if (role.wpa_ie_len < 2) return true;
    const ULONG body = role.wpa_ie[1];
    if (body > RSN_IE_BODY_MAX || body + 2 > role.wpa_ie_len) return false;
    UCHAR* at = out.pos;
    out.put(role.wpa_ie[0], role.wpa_ie + 2, body);
    if (out.ok) DBG_HEXDUMP(CORA_PRINT_CMD, label, at, TLV_HEADER_SIZE + body);
    return out.ok;
}

// A TLV that does not fit is skipped here, and out.ok records it.
void channel_tlv(tlv_out& out, UCHAR radio, UCHAR channel) {
    UCHAR* entry = out.take(TLV_CHANLIST, CHAN_ENTRY_LEN);
    if (entry == nullptr) return;
    entry[0] = radio;
    entry[1] = channel;
}

// The operating system runs the supplicant here, so the firmware's embedded one is never on.
bool privacy_wanted(const cora_private* priv) {
    // A wep_status of 0 means WEP is on; wlan_init_priv starts it at 1 and wlan_flush_key sets it
    // back to 1.
    return priv->role.wep_status == 0 || priv->adhoc_aes_enabled != 0 || priv->wpa_enabled != 0;
}

// Restores the connected network's settings after a re-association that could not be built or was refused. Runs
// with the scan table lock held.
void restore_connected_held(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const bss_descriptor* current = nullptr;
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = table != nullptr ? min_u(adapter->num_in_scan_table, CORA_MAX_SCAN_TABLE) : 0;
    for (ULONG i = 0; i < count && current == nullptr; ++i)
        if (wlan_same_mac(adapter, table[i].bssid, priv->role.curr_bss_params.bssid))
            current = &table[i];
    if (current != nullptr) wlan_cfg_tx_buf(priv, current);
    priv->assoc_data_rates_len = priv->prev_assoc_data_rates_len;
    wlan_memcpy(adapter, priv->assoc_data_rates, priv->prev_assoc_data_rates, sizeof priv->assoc_data_rates);
    if (wlan_11d_create_dnld_countryinfo(priv, priv->role.curr_bss_params.band) != CORA_STATUS_SUCCESS)
        PRINTM(CORA_PRINT_ERROR, "Dnld_countryinfo_11d failed\n");
    else
        wlan_11d_parse_dnld_countryinfo(priv, current);
}

// Takes the scan table lock.
void restore_connected(cora_private* priv) {
    // For callers that do not hold the scan table lock; restore_connected_held must not be called
    // without it.
    wlan_request_scan_table_lock(priv->adapter);
    restore_connected_held(priv);
    wlan_release_scan_table_lock(priv->adapter);
}

}  // namespace

// Narrows rate1 in place to the rates also found in rate2, compared without the top bit. Each kept
// byte is rate1's own, top bit included, in rate2's order. For example, rate1 {0x82, 0x84, 0x0b,
// 0x16} and rate2 {0x02, 0x04, 0x16} leave rate1 {0x82, 0x84, 0x16}. A fixed data rate missing
// from the result gives FAILURE; automatic rate always succeeds.
cora_status wlan_get_common_rates(cora_private* priv, UCHAR* rate1, ULONG rate1_size, const UCHAR* rate2,
                                  ULONG rate2_size) {
    cora_adapter* adapter = priv->adapter;
    // The copy holds rate1's original bytes while rate1 is cleared and refilled. A failed
    // allocation returns before rate1 is touched.
    auto* ap = static_cast<UCHAR*>(wlan_malloc(adapter, rate1_size, 0));
    if (ap == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate buffer\n");
        return CORA_STATUS_FAILURE;
    }
    wlan_memcpy(adapter, ap, rate1, rate1_size);
    wlan_memset(adapter, rate1, 0, rate1_size);
    ULONG count = 0;
    for (ULONG i = 0; i < rate2_size && rate2[i] != 0; ++i) {
        for (ULONG j = 0; j < rate1_size && ap[j] != 0; ++j) {
            if ((ap[j] & 0x7F) == (rate2[i] & 0x7F)) {
                if (count < rate1_size) rate1[count++] = ap[j];
                break;
            }
        }
    }
    DBG_HEXDUMP(CORA_PRINT_INFO, "rate1 (AP) Rates", ap, rate1_size);
    DBG_HEXDUMP(CORA_PRINT_INFO, "rate2 (Card) Rates", rate2, rate2_size);
    DBG_HEXDUMP(CORA_PRINT_INFO, "Common Rates", rate1, count);
    PRINTM(CORA_PRINT_INFO, "Tx DataRate is set to 0x%X\n", static_cast<unsigned>(priv->role.data_rate));
    wlan_mfree(adapter, ap);
    if (priv->role.is_rate_auto != 0) return CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i)
        if ((rate1[i] & 0x7F) == (priv->role.data_rate & 0x7F)) return CORA_STATUS_SUCCESS;
    PRINTM(CORA_PRINT_INFO, "Previously set fixed data rate %#x is not compatible with the network\n",
           static_cast<unsigned>(priv->role.data_rate));
    return CORA_STATUS_FAILURE;
}

// Starts from the network's rates and narrows them to those the interface may use for its mode and
// configured bands. rates_size becomes the count up to the first zero byte, or 0 on failure.
cora_status wlan_setup_rates_from_bssdesc(cora_private* priv, const bss_descriptor* desc, UCHAR* rates,
                                          ULONG* rates_size) {
    cora_adapter* adapter = priv->adapter;
    wlan_memcpy(adapter, rates, desc->supported_rates, CORA_SUPPORTED_RATES_LEN);
    UCHAR card[CORA_SUPPORTED_RATES_LEN] = {};
    const ULONG card_count = wlan_get_active_data_rates(priv, priv->role.bss_mode, adapter->config_bands, card);
    if (wlan_get_common_rates(priv, rates, CORA_SUPPORTED_RATES_LEN, card, card_count) != CORA_STATUS_SUCCESS) {
        *rates_size = 0;
        PRINTM(CORA_PRINT_ERROR, "wlan_get_common_rates failed\n");
        return CORA_STATUS_FAILURE;
    }
    *rates_size = rates_len(rates);
    return CORA_STATUS_SUCCESS;
}

// Writes the stored generic IE as one passthrough TLV, clamped to CORA_WPA_IE_SIZE bytes, and
// advances the position. Returns the bytes written, or 0 when there is nothing to write or no
// position.
ULONG wlan_cmd_append_generic_ie(cora_private* priv, UCHAR** position) {
    cora_role_state& role = priv->role;
    if (position == nullptr || *position == nullptr || role.gen_ie_buf_len == 0) return 0;
    const ULONG length = min_u(role.gen_ie_buf_len, CORA_WPA_IE_SIZE);
    PRINTM(CORA_PRINT_INFO, "append generic IE %d to %p\n", static_cast<int>(length), static_cast<void*>(*position));
    wr_le16(*position, TLV_PASSTHROUGH);
    wr_le16(*position + 2, static_cast<USHORT>(length));
    wlan_memcpy(priv->adapter, *position + TLV_HEADER_SIZE, role.gen_ie_buf, length);
    *position += TLV_HEADER_SIZE + length;
    // One association only.
    role.gen_ie_buf_len = 0;
    return TLV_HEADER_SIZE + length;
}

// Writes the stored WAPI element as one TLV of type 0x015E and advances the position. Returns the
// bytes written, or 0 when there is none.
ULONG wlan_cmd_append_ie_tlv_0x15e(cora_private* priv, UCHAR** position) {
    if (position == nullptr || *position == nullptr || priv->wapi_ie_len == 0) return 0;
    const ULONG length = priv->wapi_ie_len;
    PRINTM(CORA_PRINT_INFO, "append wapi ie %d to %p\n", static_cast<int>(length), static_cast<void*>(*position));
    wr_le16(*position, TLV_WAPI);
    wr_le16(*position + 2, static_cast<USHORT>(length));
    wlan_memcpy(priv->adapter, *position + TLV_HEADER_SIZE, priv->role.wapi_ie, length);
    *position += TLV_HEADER_SIZE + length;
    return TLV_HEADER_SIZE + length;
}

void wlan_cmd_append_tsf_tlv(cora_private*, UCHAR** position, const bss_descriptor* desc) {
    if (position == nullptr || *position == nullptr) return;
    UCHAR* at = *position;
    wr_le16(at, TLV_TSF);
    wr_le16(at + 2, TSF_TLV_LEN);
    const std::uint64_t tsf = desc->network_tsf;
    // Both 8-byte values are written least significant byte first; the beacon timestamp bytes are
    // copied as stored.
    for (ULONG i = 0; i < 8; ++i) at[4 + i] = static_cast<UCHAR>(tsf >> (8 * i));
    for (ULONG i = 0; i < 8; ++i) at[12 + i] = desc->time_stamp[i];
    std::uint64_t stamp = 0;
    for (ULONG i = 0; i < 8; ++i) stamp |= static_cast<std::uint64_t>(desc->time_stamp[i]) << (8 * i);
    PRINTM(CORA_PRINT_INFO, "ASSOC: TSF offset calc: %016llx - %016llx\n", static_cast<unsigned long long>(stamp),
           static_cast<unsigned long long>(tsf));
    *position += TLV_HEADER_SIZE + TSF_TLV_LEN;
}

// Raises an association-start event whose body holds the sent capability and listen interval,
// followed by each TLV below 0x100 turned back into an element with a 1-byte id and 1-byte length.
// For example, an SSID TLV 00 00 04 00 + 4 bytes becomes 00 04 + 4 bytes.
cora_status wlan_report_assoc_start_event(cora_private* priv, const UCHAR* body, ULONG body_len) {
    cora_adapter* adapter = priv->adapter;
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, EVENT_RECORD_SIZE, 0));
    if (event == nullptr) return CORA_STATUS_FAILURE;
    wlan_memset(adapter, event, 0, EVENT_RECORD_SIZE);
    event->bss_index = priv->bss_index;
    event->event_id = CORA_EVENT_ID_ASSOCIATION_START;
    UCHAR* out = reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body);
    wr_le16(out, rd_le16(body + ASSOC_OFF_CAP));
    wr_le16(out + 2, rd_le16(body + ASSOC_OFF_LISTEN));
    ULONG used = 4;
    ULONG at = ASSOC_FIXED;
    while (at + TLV_HEADER_SIZE <= body_len) {
        const USHORT type = rd_le16(body + at);
        const USHORT length = rd_le16(body + at + 2);
        // A TLV whose length runs past the body ends the walk; the TLVs before it are kept.
        if (length > body_len - at - TLV_HEADER_SIZE) break;
        // TLVs of other types, or ones that would overflow the event body, are skipped but still
        // stepped over.
        if (type < TLV_ELEMENT_LIMIT && length <= 0xFF && used + 2 + length <= EVENT_BODY_ROOM) {
            out[used] = static_cast<UCHAR>(type);
            out[used + 1] = static_cast<UCHAR>(length);
            wlan_memcpy(adapter, out + used + 2, body + at + TLV_HEADER_SIZE, length);
            used += 2 + length;
        }
        at += TLV_HEADER_SIZE + length;
    }
    event->event_len = used;
    wlan_recv_event(priv, CORA_EVENT_ID_ASSOCIATION_START, event);
    wlan_mfree(adapter, event);
    return CORA_STATUS_SUCCESS;
}

// The caller holds the scan table lock: the entry is one of the table's, and the command is built at once.
cora_status wlan_associate(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    // The interface and the target must both be in infrastructure mode; anything else is refused
    // as an unknown request.
    if (entry == nullptr || priv->role.bss_mode != MODE_INFRA || entry->bss_mode != MODE_INFRA) {
        if (request != nullptr) request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    // Cleared so no earlier answer is taken for this association's.
    priv->role.assoc_rsp_size = 0;
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_ASSOCIATE, HOST_CMD_ACT_SET, 0, request, entry);
}

// Builds the association command for an entry of the scan table; runs with the scan table lock held, as every
// caller of wlan_associate holds it while the entry is in use.
cora_status wlan_cmd_802_11_associate(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    cora_role_state& role = priv->role;
    const auto* desc = static_cast<const bss_descriptor*>(data_buf);
    bool built = true;

    wlan_cfg_tx_buf(priv, desc);
    cmd_set_code(cmd_buf, HostCmd_CMD_802_11_ASSOCIATE);
    keep_attempted(priv, desc);
    UCHAR* body = cmd_buf + BODY;
    wlan_memcpy(adapter, body + ASSOC_OFF_PEER, desc->bssid, CORA_MAC_ADDR_LEN);
    // A nonzero adapter-wide listen interval takes priority over the interface's own.
    wr_le16(body + ASSOC_OFF_LISTEN, adapter->local_listen_interval != 0 ? adapter->local_listen_interval
                                                                         : role.listen_interval);
    wr_le16(body + ASSOC_OFF_BEACON, desc->beacon_period);
    body[ASSOC_OFF_DTIM] = 0;
    tlv_out out{body + ASSOC_FIXED, cmd_buf + CORA_CMD_BUF_SIZE};

    const ULONG ssid_len = min_u(desc->ssid.ssid_len, CORA_MAX_SSID_LEN);
    out.put(TLV_SSID, desc->ssid.ssid, ssid_len);
    // Byte 2 of the PHY parameter set is the channel; it feeds the DS TLV, the channel TLV and
    // 11h.
    const UCHAR ds_channel = desc->phy_param_set[2];
    out.put(TLV_DS_PARAM, &ds_channel, 1);
    out.take(TLV_CF_PARAM, CF_PARAM_LEN);

    UCHAR rates[CORA_SUPPORTED_RATES_LEN] = {};
    ULONG rate_count = 0;
    // Without common rates, nothing more is appended, and the failure path below runs.
    if (wlan_setup_rates_from_bssdesc(priv, desc, rates, &rate_count) != CORA_STATUS_SUCCESS) {
        built = false;
    } else {
        // The rates sent are kept as the association's data rates; a failed re-association puts
        // the saved previous ones back.
        wlan_memset(adapter, priv->assoc_data_rates, 0, sizeof priv->assoc_data_rates);
        wlan_memcpy(adapter, priv->assoc_data_rates, rates, rate_count);
        priv->assoc_data_rates_len = rate_count;
        PRINTM(CORA_PRINT_INFO, "ASSOC_CMD: Rates size = %d\n", static_cast<int>(rate_count));
        out.put(TLV_RATES, rates, rate_count);

        if (role.auth_mode != AUTH_MODE_AUTO) {
            UCHAR* auth = out.take(TLV_AUTH_TYPE, 2);
            // The chosen auth mode is sent only with WEP on; otherwise the TLV carries 0.
            if (auth != nullptr) wr_le16(auth, static_cast<USHORT>(role.wep_status == 0 ? role.auth_mode : 0));
        }
        const bool join_11n = (adapter->fw_capability & FW_CAP_11N) != 0 && desc->disable_11n == 0 &&
                              (adapter->config_bands & (BAND_GN | BAND_AN)) != 0;
        // The channel TLV is sent only when the firmware reports bands, and not when the network's
        // HT element will go with an 11n join.
        if ((adapter->fw_capability & FW_CAP_BANDS) != 0 && !(join_11n && desc->ht_cap.ptr != nullptr)) {
            channel_tlv(out, wlan_band_to_radio_type(static_cast<UCHAR>(desc->bss_band)), ds_channel);
            PRINTM(CORA_PRINT_INFO, "Assoc: TLV Chan = %d\n", ds_channel);
            PRINTM(CORA_PRINT_INFO, "Assoc: TLV Band = %d\n", static_cast<int>(desc->bss_band));
        }
        // During a WPS session no RSN or WPA element is sent.
        if (role.wps_session == 0 && (priv->wpa_enabled != 0 || priv->wpa2_enabled != 0))
            built = append_rsn_tlv(priv, out, "ASSOC_CMD: RSN IE");
        if (built && join_11n) {
            if (desc->ht_cap.ptr != nullptr)
                PRINTM(CORA_PRINT_INFO, "ASSOC_CMD: AP's Supported channel BW: %s\n",
                       (rd_le16(desc->ht_cap.ptr + 2) & 0x0002) != 0 ? "40MHz" : "20MHz");
            if (wlan_cmd_append_11n_tlv(priv, desc, &out.pos, out.room()) < 0) built = false;
        }
    }
    // The vendor, WMM, WAPI, generic and TSF TLVs together stay below this much.
    constexpr ULONG kTailRoom = VSIE_ROOM + 64 + 2 * (TLV_HEADER_SIZE + CORA_WPA_IE_SIZE) + TLV_HEADER_SIZE + TSF_TLV_LEN;
    // The tail appenders below write through a raw position without a limit, so the build fails
    // unless this worst-case room is left.
    if (built && out.ok && out.room() < kTailRoom) built = false;
    if (built && out.ok) {
        wlan_cmd_append_vsie_tlv(priv, 2, &out.pos);
        wlan_wmm_process_association_req(priv, &out.pos, desc->wmm_ie, desc->ht_cap.ptr);
        if (priv->wapi_enabled != 0) wlan_cmd_append_ie_tlv_0x15e(priv, &out.pos);
        wlan_cmd_append_generic_ie(priv, &out.pos);
        wlan_cmd_append_tsf_tlv(priv, &out.pos, desc);
        if (wlan_11d_create_dnld_countryinfo(priv, static_cast<UCHAR>(desc->bss_band)) != CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_ERROR, "Dnld_countryinfo_11d failed\n");
            built = false;
        } else if (wlan_11d_parse_dnld_countryinfo(priv, desc) != CORA_STATUS_SUCCESS) {
            built = false;
        }
    }
    if (built && out.ok) {
        USHORT cap = 0;
        if (wlan_11h_process_join(priv, &out.pos, out.room(), &cap, static_cast<UCHAR>(desc->bss_band), ds_channel,
                                  &desc->bss_11h) < 0)
            built = false;
    }
    if (built && out.ok) {
        // The size covers the header and every appended TLV; the 11h TLVs are the last ones.
        cmd_set_size(cmd_buf, static_cast<USHORT>(out.pos - cmd_buf));
        USHORT cap = desc->cap_info;
        // With only band B configured, the short-slot bit is cleared before the mask is applied.
        if (adapter->config_bands == BAND_B) cap = static_cast<USHORT>(cap & ~CAP_SHORT_SLOT);
        cap &= CAPINFO_MASK;
        wr_le16(body + ASSOC_OFF_CAP, cap);
        PRINTM(CORA_PRINT_INFO, "ASSOC_CMD: tmp_cap=%4X CAPINFO_MASK=%4lX\n", cap, 0xFFFF25FFUL);
        // Failing to raise the start event fails the whole build, so every sent association has a
        // matching event.
        if (wlan_report_assoc_start_event(priv, body, static_cast<ULONG>(out.pos - body)) == CORA_STATUS_SUCCESS)
            return CORA_STATUS_SUCCESS;
    }
    if (flag_read(role.media_connected) == 1) {
        PRINTM(CORA_PRINT_INFO, "Failure while re-assoc, restoring connected n/w's info \n");
        restore_connected_held(priv);
    }
    return CORA_STATUS_FAILURE;
}

// Takes the scan table lock.
void wlan_update_tsf_timestamps(cora_private* priv, const bss_descriptor* desc) {
    cora_adapter* adapter = priv->adapter;
    std::uint64_t stamp = 0;
    for (ULONG i = 0; i < 8; ++i) stamp |= static_cast<std::uint64_t>(desc->time_stamp[i]) << (8 * i);
    const std::uint64_t offset = stamp - desc->network_tsf;
    PRINTM(CORA_PRINT_INFO, "TSF: Update TSF timestamps, 0x%016llx -> 0x%016llx\n",
           static_cast<unsigned long long>(desc->network_tsf), static_cast<unsigned long long>(stamp));
    wlan_request_scan_table_lock(adapter);
    bss_descriptor* table = wlan_scan_table(adapter);
    const ULONG count = table != nullptr ? min_u(adapter->num_in_scan_table, CORA_MAX_SCAN_TABLE) : 0;
    for (ULONG i = 0; i < count; ++i) table[i].network_tsf += offset;
    wlan_release_scan_table_lock(adapter);
}

namespace {

// Raises a driver event whose body is bytes; an allocation failure only skips it.
void raise_record(cora_private* priv, ULONG id, const UCHAR* bytes, ULONG length) {
    cora_adapter* adapter = priv->adapter;
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, EVENT_RECORD_SIZE, 0));
    if (event == nullptr) return;
    wlan_memset(adapter, event, 0, EVENT_RECORD_SIZE);
    event->bss_index = priv->bss_index;
    event->event_id = id;
    // A body longer than the record's room is cut to fit.
    event->event_len = min_u(length, EVENT_BODY_ROOM);
    wlan_memcpy(adapter, reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body), bytes, event->event_len);
    wlan_recv_event(priv, id, event);
    wlan_mfree(adapter, event);
}

// Takes the scan table lock, then the saved-beacon lock (the order of the scan results' refresh).
void save_current_beacon(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    wlan_request_scan_table_lock(adapter);
    wlan_spin_lock(adapter, priv->curr_bcn_lock);
    wlan_save_curr_bcn(priv);
    wlan_spin_unlock(adapter, priv->curr_bcn_lock);
    wlan_release_scan_table_lock(adapter);
}

// The event body is the six-byte BSSID of the network now current.
void raise_connected(cora_private* priv) {
    raise_record(priv, CORA_EVENT_ID_DRV_CONNECTED, priv->role.curr_bss_params.bssid, CORA_MAC_ADDR_LEN);
}

// Gives the node of the answer back with its request failed by the word given (the engine would replace it).
void fail_current(cora_adapter* adapter, cora_ioctl_req* request, ULONG word) {
    wlan_request_cmd_lock(adapter);
    // Only the node whose request is this one is taken. Otherwise the node stays for the engine,
    // and the request is left untouched.
    cmd_ctrl_node* node = adapter->curr_cmd;
    const bool mine = node != nullptr && node->ioctl_req == request;
    if (mine) wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    if (!mine) return;
    if (request != nullptr) request->status_word = word;
    wlan_insert_cmd_to_free_q(adapter, node);
}

}  // namespace

// Runs at DISPATCH in the main process; takes the scan table, saved-beacon, WMM and command locks, one after another.
cora_status wlan_ret_802_11_associate(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_role_state& role = priv->role;
    const cora_reader r = resp_reader(resp);
    const ULONG body_len = r.len > BODY ? r.len - BODY : 0;
    DBG_HEXDUMP(CORA_PRINT_CMD, "ASSOC_RESP:", resp + BODY, body_len);
    // The raw answer is kept, clamped to the buffer, and raised as an event before its status is
    // checked.
    role.assoc_rsp_size = min_u(body_len, CORA_ASSOC_RSP_BUF_SIZE);
    wlan_memcpy(adapter, role.assoc_rsp_buf, resp + BODY, role.assoc_rsp_size);
    raise_record(priv, CORA_EVENT_ID_DRV_ASSOC_RSP_MSG, role.assoc_rsp_buf, role.assoc_rsp_size);

    bss_descriptor* desc = attempted(priv);
    USHORT status = 0xFFFF;  // an answer without its fixed fields is a refusal
    USHORT cap = 0;
    USHORT aid = 0;
    if (r.has(RSP_OFF_AID, 2)) {
        cap = r.at16(RSP_OFF_CAP);
        status = r.at16(RSP_OFF_STATUS);
        aid = r.at16(RSP_OFF_AID);
    }
    // Success also needs the kept target, since it is what becomes the current network.
    if (status == 0 && desc != nullptr) {
        // A re-association that succeeds drops the saved answer of the old network, which is only
        // needed for a restore.
        if (flag_read(role.media_connected) == 1) {
            PRINTM(CORA_PRINT_INFO, "REASSOCIATION SUCCESSFULL\n");
            priv->prev_assoc_rsp_size = 0;
            wlan_memset(adapter, priv->prev_assoc_rsp_buf, 0, sizeof priv->prev_assoc_rsp_buf);
        }
        flag_write(role.media_connected, 1);
        adapter->uapsd_ps_mode = 0;
        adapter->tx_blocked = 0;
        PRINTM(CORA_PRINT_INFO, "ASSOC_RESP: %.*s\n", static_cast<int>(min_u(desc->ssid.ssid_len, CORA_MAX_SSID_LEN)),
               reinterpret_cast<const char*>(desc->ssid.ssid));
        // A nonzero DS channel overrides the channel stored with the target.
        if (desc->phy_param_set[2] != 0) desc->channel = desc->phy_param_set[2];
        const bool has_ht = attempted_has_ht(priv);
        set_current(priv, desc, has_ht);
        wlan_update_tsf_timestamps(priv, desc);

        cora_curr_bss_params& current = role.curr_bss_params;
        current.wmm_enabled = desc->wmm_ie[0] == ELEM_WMM ? 1 : 0;
        // WMM is used only when the network offers it and either WMM is required or the network
        // has HT.
        role.wmm_enabled = (role.wmm_required != 0 || has_ht) && current.wmm_enabled != 0 ? 1 : 0;
        current.uapsd_enabled = role.wmm_enabled != 0 && (desc->wmm_ie[WMM_OFF_QOS_INFO] & WMM_QOS_UAPSD) != 0 ? 1 : 0;
        PRINTM(CORA_PRINT_INFO, "ASSOC_RESP: curr_pkt_filter is 0x%x\n", priv->curr_pkt_filter);
        if (priv->wpa_enabled != 0 || priv->wpa2_enabled != 0) role.gtk_set = 0;
        // When WMM is off, the queues are set up here.
        if (role.wmm_enabled == 0) {
            wlan_wmm_setup_queues(priv);
            PRINTM(CORA_PRINT_INFO, "Post association, re-enabling data flow\n");
        }
        // Signal and rate statistics restart for the new network.
        role.data_rssi_last = role.data_nf_last = role.data_rssi_avg = role.data_nf_avg = 0;
        role.bcn_rssi_last = role.bcn_nf_last = role.bcn_rssi_avg = role.bcn_nf_avg = 0;
        role.rx_rate = 0;
        role.rx_rate_info = 0;
        save_current_beacon(priv);
        // Domain info is sent on connection only for an 11h network, with 11d in state 1 and no
        // parsed region channels yet.
        if (desc->bss_11h.sensed_11h != 0 && wlan_11d_get_state(priv) == 1 &&
            adapter->parsed_region_chan.no_of_chan == 0) {
            PRINTM(CORA_PRINT_INFO, "11D: Preparing domain info on connection\n");
            wlan_11d_prepare_dnld_domain_info_cmd(priv);
        }
        adapter->dbg.num_assoc_success++;
        PRINTM(CORA_PRINT_INFO, "ASSOC_RESP: Associated\n");
        wlan_spin_lock(adapter, priv->wmm_lock);
        wlan_ralist_add(priv, current.bssid);
        wlan_spin_unlock(adapter, priv->wmm_lock);
        raise_connected(priv);
        wlan_2040_coex_event(priv);
        // An open network opens the port at once when port control is on. Secured ones block scans
        // until keys are set.
        if (priv->wpa_enabled == 0 && priv->wpa2_enabled == 0 && priv->wapi_enabled == 0) {
            if (flag_read(role.port_ctrl_mode) == 1) {
                role.port_open = 1;
                PRINTM(CORA_PRINT_INFO, "ASSOC_RESP: port_status = OPEN\n");
            }
        } else {
            role.scan_block = 1;
        }
        if (request != nullptr) request->status_word = 0;
        return CORA_STATUS_SUCCESS;
    }

    PRINTM(CORA_PRINT_ERROR, "ASSOC_RESP: Association Failed, status code = %d, error = 0x%x, a_id = 0x%x\n", status,
           cap, aid);
    wlan_prepare_cmd(priv, HostCmd_CMD_802_11_GET_STATS, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
    // On status 17 the same network is tried again: the request is detached from the node in
    // flight so the engine does not answer it, and the new command carries it.
    if (role.bss_mode == MODE_INFRA && status == STATUS_AP_FULL && priv->assoc_retry < ASSOC_RETRY_MAX &&
        desc != nullptr) {
        priv->assoc_retry++;
        priv->assoc_retrying = 1;
        wlan_request_cmd_lock(adapter);
        cmd_ctrl_node* node = adapter->curr_cmd;
        if (node != nullptr) node->ioctl_req = nullptr;
        wlan_release_cmd_lock(adapter);
        PRINTM(CORA_PRINT_INFO,
               "Retrying association with same BSS as association rejected with status 17,      ATTEMPT:%d",
               priv->assoc_retry);
        wlan_request_scan_table_lock(adapter);
        // The scan table entry is preferred because it still has the elements the kept copy
        // dropped; with none, the copy is used.
        bss_descriptor* entry = table_entry_of(priv, desc);
        const cora_status queued = wlan_associate(priv, request, entry != nullptr ? entry : desc);
        wlan_release_scan_table_lock(adapter);
        // FAILURE ends this answer, while the request stays open on the queued retry.
        if (queued == CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
        PRINTM(CORA_PRINT_ERROR, "ERROR in association retry, completing current association\n");
        wlan_request_cmd_lock(adapter);
        // If the retry could not be queued, the request is put back on its node when that node is
        // still current.
        if (adapter->curr_cmd == node && node != nullptr) node->ioctl_req = request;
        wlan_release_cmd_lock(adapter);
    }
    priv->assoc_retry = 0;
    priv->assoc_retrying = 0;
    // A failed re-association restores the saved answer and the connected network's settings, then
    // discards the saved copy.
    if (flag_read(role.media_connected) == 1) {
        PRINTM(CORA_PRINT_INFO, "Re-assoc attempt failed, restoring connected n/w's info \n");
        role.assoc_rsp_size = min_u(priv->prev_assoc_rsp_size, CORA_ASSOC_RSP_BUF_SIZE);
        wlan_memcpy(adapter, role.assoc_rsp_buf, priv->prev_assoc_rsp_buf, role.assoc_rsp_size);
        restore_connected(priv);
        priv->prev_assoc_rsp_size = 0;
        wlan_memset(adapter, priv->prev_assoc_rsp_buf, 0, sizeof priv->prev_assoc_rsp_buf);
    } else if (desc != nullptr && desc->bss_11h.sensed_11h != 0 && wlan_11d_get_state(priv) == 1 &&
               adapter->enable_11d == 0 && adapter->parsed_region_chan.no_of_chan == 0) {
        PRINTM(CORA_PRINT_INFO, "11D: Disabling 11D\n");
        wlan_11d_enable(priv, nullptr, 0);
    }
    adapter->dbg.num_assoc_failure++;
    // The 802.11 status is the request's answer: the node goes back here so the engine does not replace it.
    fail_current(adapter, request, status);
    return CORA_STATUS_FAILURE;
}

// The SSID must exist and fit; a nullptr BSSID leaves the record's BSSID zero, which the builder
// treats as no BSSID TLV.
cora_status wlan_adhoc_start(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid, const UCHAR* bssid) {
    const cora_role_state& role = priv->role;
    if (ssid == nullptr || ssid->ssid_len > CORA_MAX_SSID_LEN) {
        if (request != nullptr) request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    adhoc_start_record record{};
    record.ssid = *ssid;
    if (bssid != nullptr) wlan_memcpy(priv->adapter, record.bssid, bssid, CORA_MAC_ADDR_LEN);
    PRINTM(CORA_PRINT_INFO, "Adhoc Channel = %d\n", role.adhoc_channel);
    PRINTM(CORA_PRINT_INFO, "curr_bss_params.channel = %d\n", static_cast<int>(role.curr_bss_params.channel));
    PRINTM(CORA_PRINT_INFO, "curr_bss_params.band = %d\n", role.curr_bss_params.band);
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_START, HOST_CMD_ACT_SET, 0, request, &record);
}

// Refuses to join the ad hoc network it is already connected to, compared by SSID. An empty
// current SSID never matches.
cora_status wlan_adhoc_join(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    if (entry == nullptr) return CORA_STATUS_FAILURE;
    const cora_role_state& role = priv->role;
    const cora_curr_bss_params& current = role.curr_bss_params;
    const int cur_len = static_cast<int>(min_u(current.ssid_len, CORA_MAX_SSID_LEN));
    const int new_len = static_cast<int>(min_u(entry->ssid.ssid_len, CORA_MAX_SSID_LEN));
    PRINTM(CORA_PRINT_INFO, "wlan_adhoc_join: CurBss.ssid =%.*s\n", cur_len, reinterpret_cast<const char*>(current.ssid));
    PRINTM(CORA_PRINT_INFO, "wlan_adhoc_join: CurBss.ssid_len =%u\n", static_cast<unsigned>(cur_len));
    PRINTM(CORA_PRINT_INFO, "wlan_adhoc_join: ssid =%.*s\n", new_len, reinterpret_cast<const char*>(entry->ssid.ssid));
    PRINTM(CORA_PRINT_INFO, "wlan_adhoc_join: ssid len =%u\n", static_cast<unsigned>(new_len));
    bss_ssid cur{};
    cur.ssid_len = static_cast<ULONG>(cur_len);
    wlan_memcpy(priv->adapter, cur.ssid, current.ssid, static_cast<ULONG>(cur_len));
    if (cur_len != 0 && wlan_ssid_cmp(priv->adapter, &cur, &entry->ssid) == 0 && role.bss_mode == MODE_ADHOC &&
        flag_read(role.media_connected) == 1) {
        PRINTM(CORA_PRINT_INFO, "ADHOC_J_CMD: New ad-hoc SSID is the same as current, not attempting to re-join\n");
        if (request != nullptr) request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    PRINTM(CORA_PRINT_INFO, "curr_bss_params.channel = %d\n", static_cast<int>(current.channel));
    PRINTM(CORA_PRINT_INFO, "curr_bss_params.band = %d\n", current.band);
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_JOIN, HOST_CMD_ACT_SET, 0, request, entry);
}

// Starts an ad hoc network described by adhoc_start_record. The kept descriptor is written
// alongside the body, so the answer handler can make it current.
cora_status wlan_cmd_802_11_ad_hoc_start(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    cora_role_state& role = priv->role;
    const auto* record = static_cast<const adhoc_start_record*>(data_buf);
    const bss_ssid* request_ssid = &record->ssid;
    cmd_set_code(cmd_buf, HostCmd_CMD_802_11_AD_HOC_START);
    // The new network is described in the kept descriptor until the answer makes it current.
    auto* desc = reinterpret_cast<bss_descriptor*>(&priv->attempted_bss);
    wlan_memset(adapter, desc, 0, sizeof *desc);
    priv->attempted_bss_valid = 1;
    UCHAR* body = cmd_buf + BODY;

    const ULONG ssid_len = min_u(request_ssid->ssid_len, CORA_MAX_SSID_LEN);
    wlan_memcpy(adapter, body + START_OFF_SSID, request_ssid->ssid, ssid_len);
    wlan_memcpy(adapter, desc->ssid.ssid, request_ssid->ssid, ssid_len);
    desc->ssid.ssid_len = ssid_len;
    PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: SSID = %.*s\n", static_cast<int>(ssid_len),
           reinterpret_cast<const char*>(request_ssid->ssid));
    body[START_OFF_BSS_TYPE] = BSS_TYPE_IBSS;
    desc->bss_mode = MODE_ADHOC;
    wr_le16(body + START_OFF_BEACON, role.adhoc_beacon_period);
    desc->beacon_period = role.adhoc_beacon_period;
    body[START_OFF_DTIM] = 0;

    // With no entry for the set channel in the start band, a lookup with 0xFF is tried, and its
    // channel, when found, replaces the ad hoc channel.
    const chan_freq_power* cfp =
        wlan_get_cfp_by_band_and_channel(adapter, adapter->adhoc_start_band, role.adhoc_channel, adapter->region_chan_tbl);
    if (cfp == nullptr) {
        cfp = wlan_get_cfp_by_band_and_channel(adapter, adapter->adhoc_start_band, 0xFF, adapter->region_chan_tbl);
        if (cfp != nullptr) role.adhoc_channel = static_cast<UCHAR>(cfp->channel);
    }
    // Without a channel of the band there is no network to start: the build fails rather than start on channel 0.
    if (cfp == nullptr || role.adhoc_channel == 0) {
        CORA_ASSERT(role.adhoc_channel != 0);
        return CORA_STATUS_FAILURE;
    }
    PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: Creating ADHOC on Channel %d\n", role.adhoc_channel);
    desc->channel = role.adhoc_channel;
    desc->freq = cfp != nullptr ? cfp->freq : 0;
    desc->bss_band = adapter->adhoc_start_band;

    UCHAR* ds = body + START_OFF_DS;
    // The DS set uses the same id as TLV_DS_PARAM, length 1 and the channel, and is stored in the
    // kept descriptor too.
    ds[0] = 3;
    ds[1] = 1;
    ds[2] = role.adhoc_channel;
    wlan_memcpy(adapter, desc->phy_param_set, ds, min_u(7, BSS_PHY_PARAM_SET_SIZE));
    desc->network_type = 1;
    UCHAR* ibss = body + START_OFF_IBSS;
    // The ATIM window is sent only with power save on; otherwise it is 0.
    const USHORT atim = adapter->ps_mode == 1 ? role.adhoc_atim_window : 0;
    ibss[0] = 6;
    ibss[1] = 2;
    wr_le16(ibss + 2, atim);
    wlan_memcpy(adapter, desc->ss_param_set, ibss, min_u(8, BSS_SS_PARAM_SET_SIZE));
    desc->atim_window = atim;
    PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: ATIM Window = %d\n", atim);

    // The capability starts from the zeroed descriptor, so only IBSS is set, and ESS is clear.
    USHORT cap = static_cast<USHORT>((desc->cap_info & ~CAP_ESS) | CAP_IBSS);
    if (privacy_wanted(priv)) {
        cap |= CAP_PRIVACY;
        desc->privacy = 1;
        PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: wep_status set, Privacy to WEP\n");
    } else {
        desc->privacy = 0;
        PRINTM(CORA_PRINT_WARN, "ADHOC_S_CMD: wep_status NOT set, Setting Privacy to ACCEPT ALL\n");
    }
    UCHAR* rates = body + START_OFF_RATES;
    wlan_memset(adapter, rates, 0, CORA_SUPPORTED_RATES_LEN);
    wlan_get_active_data_rates(priv, role.bss_mode, adapter->adhoc_start_band, rates);
    // With G in the start band and the protection bit in the filter, MAC control is queued first;
    // failing to queue it fails the build.
    if ((adapter->adhoc_start_band & BAND_G) != 0 && (priv->curr_pkt_filter & PKT_FILTER_PROTECTION) != 0) {
        if (wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter) !=
            CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_ERROR, "ADHOC_S_CMD: G Protection config failed\n");
            return CORA_STATUS_FAILURE;
        }
    }
    // The rates written into the body are kept as both the descriptor's rates and the association
    // data rates.
    const ULONG count = rates_len(rates);
    wlan_memcpy(adapter, desc->supported_rates, rates, CORA_SUPPORTED_RATES_LEN);
    wlan_memset(adapter, priv->assoc_data_rates, 0, sizeof priv->assoc_data_rates);
    wlan_memcpy(adapter, priv->assoc_data_rates, rates, count);
    priv->assoc_data_rates_len = count;
    PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: Rates=%02x %02x %02x %02x \n", rates[0], rates[1], rates[2], rates[3]);
    PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: AD HOC Start command is ready\n");

    tlv_out out{body + START_FIXED, cmd_buf + CORA_CMD_BUF_SIZE};
    if (!mac_zero(record->bssid)) {
        const UCHAR* b = record->bssid;
        PRINTM(CORA_PRINT_INFO, "Adding BSSID TLV.\n");
        PRINTM(CORA_PRINT_INFO, "BSSID Specified in BSSID TLV: %02x-%02x-%02x-%02x-%02x-%02x\n", b[0], b[1], b[2], b[3],
               b[4], b[5]);
        out.put(TLV_BSSID, b, CORA_MAC_ADDR_LEN);
    }
    if ((adapter->fw_capability & FW_CAP_BANDS) != 0) {
        UCHAR radio = wlan_band_to_radio_type(static_cast<UCHAR>(desc->bss_band));
        if ((adapter->adhoc_start_band & (BAND_GN | BAND_AN)) != 0) {
            // A channel offset of 1 or 3 is folded into the radio byte's upper bits; other offsets
            // leave it unchanged.
            if (adapter->chan_offset == 1) radio = static_cast<UCHAR>(radio | 0x10);
            else if (adapter->chan_offset == 3) radio = static_cast<UCHAR>(radio | 0x30);
        }
        channel_tlv(out, radio, static_cast<UCHAR>(desc->channel));
        PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: TLV Chan = %d\n", static_cast<int>(desc->channel));
        PRINTM(CORA_PRINT_INFO, "ADHOC_S_CMD: TLV Band = %d\n", static_cast<int>(desc->bss_band));
    }
    // The vendor IE appender writes without a limit, so its full room must be left.
    if (!out.ok || out.room() < VSIE_ROOM) return CORA_STATUS_FAILURE;
    wlan_cmd_append_vsie_tlv(priv, 4, &out.pos);
    if (wlan_11d_create_dnld_countryinfo(priv, static_cast<UCHAR>(desc->bss_band)) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "ADHOC_S_CMD: dnld_countryinfo_11d failed\n");
        return CORA_STATUS_FAILURE;
    }
    UCHAR sensed = 0;
    // 11h may add TLVs and change cap; its sensing result is kept for the answer.
    if (wlan_11h_process_start(priv, &out.pos, out.room(), &cap, role.adhoc_channel, &sensed) < 0)
        return CORA_STATUS_FAILURE;
    desc->bss_11h.sensed_11h = sensed;
    if (adapter->adhoc_11n_enabled == 1) {
        UCHAR* ht = out.take(TLV_HT_CAP, HT_CAP_LEN);
        if (ht != nullptr) {
            // With a channel offset, extra capability bits are set and the MCS 32 bit sits at byte
            // 7.
            USHORT info = 0x0020;
            if (adapter->chan_offset != 0) {
                info |= 0x0002 | 0x0040 | 0x1000;
                ht[3 + 4] |= 0x01;  // MCS 32
            }
            wr_le16(ht, info);
            ht[2] = 3;
            // One 0xFF MCS byte is written per stream in the low nibble of htstream_cfg, capped at
            // 4. For example, 0x22 gives two bytes.
            const ULONG streams = min_u(adapter->htstream_cfg & 0x0F, 4);
            for (ULONG i = 0; i < streams; ++i) ht[3 + i] = 0xFF;
            DBG_HEXDUMP(CORA_PRINT_CMD, "ADHOC_START: HT_CAPABILITIES IE", ht - TLV_HEADER_SIZE,
                        TLV_HEADER_SIZE + HT_CAP_LEN);
        }
        UCHAR* info = out.take(TLV_HT_INFO, HT_INFO_LEN);
        if (info != nullptr) {
            info[0] = static_cast<UCHAR>(desc->channel);
            if (adapter->chan_offset != 0) info[1] = static_cast<UCHAR>(adapter->chan_offset | 0x04);
            wr_le16(info + 2, 4);
            info[6] = 0xFF;
            DBG_HEXDUMP(CORA_PRINT_CMD, "ADHOC_START: HT_INFORMATION IE", info - TLV_HEADER_SIZE,
                        TLV_HEADER_SIZE + HT_INFO_LEN);
        }
    }
    if (!out.ok) return CORA_STATUS_FAILURE;
    cmd_set_size(cmd_buf, static_cast<USHORT>(out.pos - cmd_buf));
    // Short slot is cleared for a B-only start band and set for every other band.
    if (adapter->adhoc_start_band == BAND_B) cap = static_cast<USHORT>(cap & ~CAP_SHORT_SLOT);
    else cap |= CAP_SHORT_SLOT;
    wr_le16(body + START_OFF_CAP, cap);
    desc->cap_info = cap;
    return CORA_STATUS_SUCCESS;
}

// Joins the ad hoc network in desc. Protection is configured before the command code is written,
// and a failure there leaves the command unbuilt.
cora_status wlan_cmd_802_11_ad_hoc_join(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    const auto* desc = static_cast<const bss_descriptor*>(data_buf);
    if ((desc->erp_flags & ERP_USE_PROTECTION) != 0) {
        USHORT filter = static_cast<USHORT>(priv->curr_pkt_filter | PKT_FILTER_PROTECTION);
        if (wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &filter) !=
            CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_ERROR, "ADHOC_J_CMD: G Protection config failed\n");
            return CORA_STATUS_FAILURE;
        }
    }
    cmd_set_code(cmd_buf, HostCmd_CMD_802_11_AD_HOC_JOIN);
    // The target is kept before any later step can fail, as in the association builder.
    keep_attempted(priv, desc);
    UCHAR* body = cmd_buf + BODY;
    wlan_memcpy(adapter, body + JOIN_OFF_BSSID, desc->bssid, CORA_MAC_ADDR_LEN);
    const ULONG ssid_len = min_u(desc->ssid.ssid_len, SSID_FIELD);
    wlan_memcpy(adapter, body + JOIN_OFF_SSID, desc->ssid.ssid, ssid_len);
    body[JOIN_OFF_BSS_TYPE] = BSS_TYPE_IBSS;
    wr_le16(body + JOIN_OFF_BEACON, desc->beacon_period);
    wlan_memcpy(adapter, body + JOIN_OFF_PHY, desc->phy_param_set, min_u(7, BSS_PHY_PARAM_SET_SIZE));
    wlan_memcpy(adapter, body + JOIN_OFF_SS, desc->ss_param_set, min_u(8, BSS_SS_PARAM_SET_SIZE));
    // The network's capability is masked, and privacy is added when WEP, ad hoc AES or WPA is on.
    USHORT cap = static_cast<USHORT>(desc->cap_info & CAPINFO_MASK);
    PRINTM(CORA_PRINT_INFO, "ADHOC_J_CMD: tmp_cap=%4X CAPINFO_MASK=%4lX\n", cap, 0xFFFF25FFUL);
    if (privacy_wanted(priv)) cap |= CAP_PRIVACY;
    PRINTM(CORA_PRINT_INFO, "ADHOC_J_CMD: BSSID = %02x-%02x-%02x-%02x-%02x-%02x, SSID = %.*s\n", desc->bssid[0],
           desc->bssid[1], desc->bssid[2], desc->bssid[3], desc->bssid[4], desc->bssid[5], static_cast<int>(ssid_len),
           reinterpret_cast<const char*>(desc->ssid.ssid));
    // The network's rates up to the first zero are sent and kept as the association data rates,
    // without narrowing to the card's rates.
    const ULONG count = rates_len(desc->supported_rates);
    wlan_memcpy(adapter, body + JOIN_OFF_RATES, desc->supported_rates, count);
    wlan_memset(adapter, priv->assoc_data_rates, 0, sizeof priv->assoc_data_rates);
    wlan_memcpy(adapter, priv->assoc_data_rates, desc->supported_rates, count);
    priv->assoc_data_rates_len = count;
    DBG_HEXDUMP(CORA_PRINT_INFO, "Adapted Rates:", desc->supported_rates, count);
    const UCHAR channel = desc->phy_param_set[2];
    const UCHAR band = static_cast<UCHAR>(desc->bss_band);

    tlv_out out{body + JOIN_FIXED, cmd_buf + CORA_CMD_BUF_SIZE};
    if ((adapter->fw_capability & FW_CAP_BANDS) != 0) {
        channel_tlv(out, wlan_band_to_radio_type(band), channel);
        PRINTM(CORA_PRINT_INFO, "ADHOC_J_CMD: TLV Chan = %d\n", channel);
        PRINTM(CORA_PRINT_INFO, "ADHOC_J_CMD: TLV Band = %d\n", band);
    }
    if (wlan_11d_create_dnld_countryinfo(priv, band) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "Dnld_countryinfo_11d failed\n");
        return CORA_STATUS_FAILURE;
    }
    if (wlan_11d_parse_dnld_countryinfo(priv, desc) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    if (wlan_11h_process_join(priv, &out.pos, out.room(), &cap, band, channel, &desc->bss_11h) < 0)
        return CORA_STATUS_FAILURE;
    // The 11n TLV is added whenever the firmware reports 11n.
    if ((adapter->fw_capability & FW_CAP_11N) != 0 && wlan_cmd_append_11n_tlv(priv, desc, &out.pos, out.room()) < 0)
        return CORA_STATUS_FAILURE;
    if (!out.ok || out.room() < VSIE_ROOM) return CORA_STATUS_FAILURE;
    wlan_cmd_append_vsie_tlv(priv, 4, &out.pos);
    wr_le16(body + JOIN_OFF_CAP, cap);
    cmd_set_size(cmd_buf, static_cast<USHORT>(out.pos - cmd_buf));
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH in the main process; takes the scan table and saved-beacon locks.
cora_status wlan_ret_802_11_ad_hoc(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_role_state& role = priv->role;
    bss_descriptor* desc = attempted(priv);
    if (desc == nullptr) return CORA_STATUS_FAILURE;
    const cora_reader r = resp_reader(resp);
    flag_write(role.media_connected, 1);
    const int ssid_len = static_cast<int>(min_u(desc->ssid.ssid_len, CORA_MAX_SSID_LEN));
    if (cmd_code(resp) == HostCmd_CMD_802_11_AD_HOC_START) {
        PRINTM(CORA_PRINT_INFO, "ADHOC_S_RESP  %.*s\n", ssid_len, reinterpret_cast<const char*>(desc->ssid.ssid));
        r.bytes(ADHOC_RSP_OFF_BSSID, desc->bssid, CORA_MAC_ADDR_LEN);
        role.adhoc_state = 1;
    } else {
        PRINTM(CORA_PRINT_INFO, "ADHOC_J_RESP  %.*s\n", ssid_len, reinterpret_cast<const char*>(desc->ssid.ssid));
        role.adhoc_state = 2;
    }
    set_current(priv, desc, attempted_has_ht(priv));
    const UCHAR* b = role.curr_bss_params.bssid;
    PRINTM(CORA_PRINT_INFO, "ADHOC_RESP: Channel = %d\n", role.adhoc_channel);
    PRINTM(CORA_PRINT_INFO, "ADHOC_RESP: BSSID = %02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    raise_connected(priv);
    save_current_beacon(priv);
    if (request != nullptr) request->status_word = 0;
    return CORA_STATUS_SUCCESS;
}

// Queues two disable records with the mode's key length, first for the default key and then for
// the unicast key. For WEP it also clears the WEP filter bit and sets wep_status back to 1. The
// status returned is that of the last command queued.
cora_status wlan_flush_key(cora_private* priv, ULONG encryption_mode) {
    PRINTM(CORA_PRINT_INFO, "Flushing keys before disconnecting\n");
    ULONG length;
    switch (encryption_mode) {
    case ENC_WEP40: length = 5; break;
    case ENC_TKIP: length = 32; break;
    case ENC_AES: length = 16; break;
    case ENC_WEP104: length = 13; break;
    default:
        PRINTM(CORA_PRINT_ERROR, "Invalid encryption Mode : %d\n", static_cast<int>(encryption_mode));
        return CORA_STATUS_FAILURE;
    }
    cora_encrypt_key key{};
    key.key_disable = 1;
    key.key_len = length;
    UCHAR record[ENCRYPT_KEY_SIZE] = {};
    wlan_encrypt_key_write(&key, record);
    PRINTM(CORA_PRINT_INFO, "<< Flushing default key \n");
    cora_status ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET, 0, nullptr, record);
    key.key_index = KEY_INDEX_UNICAST;
    wlan_encrypt_key_write(&key, record);
    PRINTM(CORA_PRINT_INFO, "<< Flushing key mapping key \n");
    ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET, 0, nullptr, record);
    if (encryption_mode == ENC_WEP40 || encryption_mode == ENC_WEP104) {
        priv->curr_pkt_filter &= static_cast<USHORT>(~PKT_FILTER_WEP);
        priv->role.wep_status = 1;
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter);
    }
    return ret;
}

// Not connected is a no-op that returns SUCCESS. In infrastructure mode the keys are flushed
// before deauthentication, which goes to the given nonzero BSSID or else the current one. In ad
// hoc mode the stop is queued before the flush. A queued command with a request returns PENDING,
// since the request is answered later.
cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* bssid) {
    cora_role_state& role = priv->role;
    if (flag_read(role.media_connected) != 1) return CORA_STATUS_SUCCESS;
    cora_status ret;
    if (role.bss_mode == MODE_INFRA) {
        UCHAR peer[CORA_MAC_ADDR_LEN];
        const UCHAR* source = bssid != nullptr && !mac_zero(bssid) ? bssid : role.curr_bss_params.bssid;
        wlan_memcpy(priv->adapter, peer, source, CORA_MAC_ADDR_LEN);
        if (role.encryption_mode != 0) wlan_flush_key(priv, role.encryption_mode);
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_DEAUTHENTICATE, HOST_CMD_ACT_SET, 0, request, peer);
    } else {
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_STOP, HOST_CMD_ACT_SET, 0, request, nullptr);
        if (role.encryption_mode != 0) wlan_flush_key(priv, role.encryption_mode);
    }
    if (ret != CORA_STATUS_SUCCESS) return ret;
    return request != nullptr ? CORA_STATUS_PENDING : CORA_STATUS_SUCCESS;
}
