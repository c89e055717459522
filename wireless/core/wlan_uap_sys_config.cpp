// The micro-AP BSS configuration command: its builder for the MAC address and custom IEs, and its response handler.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_uap.h"

namespace {

constexpr USHORT TLV_TYPE_UAP_MAC_ADDRESS = 0x012b;
constexpr USHORT TLV_TYPE_MGMT_IE = 0x0169;
// TLVs start 10 bytes into the command, which is also SYS_CONFIG_BASE_SIZE, the size of a command
// that carries no TLV.
constexpr ULONG SYS_CONFIG_OFF_TLVS = 10;
constexpr USHORT SYS_CONFIG_BASE_SIZE = 10;
// The command size written once the MAC TLV follows the base; it is a fixed number, not derived
// from TLV_HEADER_SIZE and CORA_MAC_ADDR_LEN.
constexpr USHORT SYS_CONFIG_MAC_SIZE = 20;
// Offsets into the ioctl payload: the MAC address, and the whole uap_bss_param record read by
// bss_param_of, start at 4, while a custom-IE TLV starts at 8.
constexpr ULONG OID_OFF_MAC = 4;
constexpr ULONG OID_OFF_CUSTOM_IE_TLV = 8;

// Writes the MAC TLV header at the TLV start and its value only when mac is non-null. With null,
// the value bytes keep whatever the buffer held, which is how a GET asks for the address. The
// command size is set to SYS_CONFIG_MAC_SIZE either way.
void write_mac_tlv(cora_writer& w, const UCHAR* mac) {
    w.u16(SYS_CONFIG_OFF_TLVS, TLV_TYPE_UAP_MAC_ADDRESS);
    w.u16(SYS_CONFIG_OFF_TLVS + 2, CORA_MAC_ADDR_LEN);
    if (mac != nullptr) w.bytes(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, mac, CORA_MAC_ADDR_LEN);
    w.u16(HOST_CMD_OFF_SIZE, SYS_CONFIG_MAC_SIZE);
}

}  // namespace

// Builds the sys-configure command in cmd_buf. With no request it asks for the MAC TLV alone. A
// BSS MAC request writes the address only for a SET; a BSS config SET hands the whole build to
// wlan_uap_cmd_ap_config; a custom-IE request copies its management-IE TLV. Every other request
// leaves the bare 10-byte command.
cora_status wlan_uap_cmd_sys_configure(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_SYS_CONFIGURE);
    // The action goes at offset 8, inside the 10 bytes that come before the TLVs.
    w.u16(8, cmd_action);
    // The base size is written first so that paths adding no TLV send a bare command; each TLV
    // path overwrites it with its own size.
    w.u16(HOST_CMD_OFF_SIZE, SYS_CONFIG_BASE_SIZE);
    if (request == nullptr) {
        write_mac_tlv(w, nullptr);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG sub = req_sub_command(request);
    cora_reader payload = req_reader(request);
    if (request->request_id == CORA_IOCTL_BSS) {
        if (sub == CORA_OID_BSS_MAC_ADDR) {
            // A GET, or a SET whose payload is too short to hold an address at offset 4, sends the
            // TLV with no value written.
            const UCHAR* mac = cmd_action == HOST_CMD_ACT_SET && payload.has(OID_OFF_MAC, CORA_MAC_ADDR_LEN)
                                   ? request->payload + OID_OFF_MAC
                                   : nullptr;
            write_mac_tlv(w, mac);
        } else if (sub == CORA_OID_UAP_BSS_CONFIG && cmd_action == HOST_CMD_ACT_SET) {
            // The AP config builder writes its TLVs from offset 10 and its own size; the code and
            // action written above stay as they are.
            return wlan_uap_cmd_ap_config(priv, cmd_buf, cmd_action, request);
        }
        // A BSS config GET ends here with the bare command; its answer is unpacked by
        // wlan_uap_ret_cmd_ap_config when the response arrives.
        return CORA_STATUS_SUCCESS;
    }
    USHORT tlv_type = 0;
    USHORT tlv_len = 0;
    // The TLV is copied only when the payload holds a readable header at offset 8 whose type is
    // the management-IE type; any other request falls through with no TLV and succeeds.
    if (request->request_id == CORA_IOCTL_MISC_CFG && sub == CORA_OID_MISC_CUSTOM_IE &&
        payload.u16(OID_OFF_CUSTOM_IE_TLV, &tlv_type) && tlv_type == TLV_TYPE_MGMT_IE &&
        payload.u16(OID_OFF_CUSTOM_IE_TLV + 2, &tlv_len)) {
        // The entries must lie inside the request and the command must fit its buffer.
        if (!payload.has(OID_OFF_CUSTOM_IE_TLV + TLV_HEADER_SIZE, tlv_len) ||
            SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE + tlv_len > CORA_CMD_BUF_SIZE)
            return CORA_STATUS_FAILURE;
        // Example: with tlv_len 30, 30 value bytes are copied from just past the request's TLV
        // header, and the size becomes 30 + 10 + TLV_HEADER_SIZE.
        w.u16(SYS_CONFIG_OFF_TLVS, TLV_TYPE_MGMT_IE);
        w.u16(SYS_CONFIG_OFF_TLVS + 2, tlv_len);
        w.bytes(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, request->payload + OID_OFF_CUSTOM_IE_TLV + TLV_HEADER_SIZE, tlv_len);
        w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(tlv_len + SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE));
    }
    // Only a cleared w.ok fails the build here; the earlier returns report success without looking
    // at it.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Reads the single TLV at offset 10 of the response. With no request, a MAC TLV becomes
// priv->curr_addr. Otherwise the value goes back into the request payload at the offset its
// sub-command uses, and a BSS config GET is handed to wlan_uap_ret_cmd_ap_config, which walks
// every TLV.
cora_status wlan_uap_ret_sys_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT type = 0;
    USHORT len = 0;
    // have_tlv holds only when both header words and the full value lie inside the response.
    const bool have_tlv = r.u16(SYS_CONFIG_OFF_TLVS, &type) && r.u16(SYS_CONFIG_OFF_TLVS + 2, &len) &&
                          r.has(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, len);
    // A MAC TLV whose value is shorter than an address is ignored.
    const bool mac_tlv = have_tlv && type == TLV_TYPE_UAP_MAC_ADDRESS && len >= CORA_MAC_ADDR_LEN;
    // The pointer is formed before any check, but it is only read on the paths where mac_tlv
    // holds.
    const UCHAR* value = resp + SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE;
    if (request == nullptr) {
        // priv->curr_addr is the address the data path writes as address 2 of frames it bridges
        // back onto the air.
        if (mac_tlv) wlan_memcpy(priv->adapter, priv->curr_addr, value, CORA_MAC_ADDR_LEN);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG sub = req_sub_command(request);
    cora_writer out = req_writer(request);
    if (request->request_id == CORA_IOCTL_BSS && sub == CORA_OID_BSS_MAC_ADDR) {
        // A response without a usable MAC TLV leaves the payload's address untouched.
        if (mac_tlv) out.bytes(OID_OFF_MAC, value, CORA_MAC_ADDR_LEN);
    } else if (request->request_id == CORA_IOCTL_BSS && sub == CORA_OID_UAP_BSS_CONFIG &&
               request->action == CORA_ACT_GET) {
        // Its status is not used; this handler returns success on every path.
        wlan_uap_ret_cmd_ap_config(priv, resp, request);
    } else if (request->request_id == CORA_IOCTL_MISC_CFG && sub == CORA_OID_MISC_CUSTOM_IE &&
               request->action == CORA_ACT_GET && have_tlv) {
        // Header and value are copied back as one TLV at payload offset 8, only when the request
        // buffer has room for both. A buffer that is too small gets nothing, and no error is
        // reported.
        if (out.fits(OID_OFF_CUSTOM_IE_TLV, TLV_HEADER_SIZE + len))
            out.bytes(OID_OFF_CUSTOM_IE_TLV, resp + SYS_CONFIG_OFF_TLVS, TLV_HEADER_SIZE + len);
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// One TLV at the writer's position; the size grows with it. A TLV that does not fit fails the whole build.
struct tlv_builder {
    // The command writer; ok false marks the whole build as failed, and the caller checks it at
    // the end.
    cora_writer w;
    // Offset of the next TLV; it starts at 10, so when the build ends it equals the total command
    // size.
    ULONG at;

    // Writes the header, reserves len value bytes, advances at past them, and returns where the
    // value goes so the caller can fill it. When the value does not fit, it clears w.ok and
    // returns null without moving at. Later TLVs are still attempted, but the build has already
    // failed.
    UCHAR* begin(USHORT type, ULONG len) {
        w.u16(at, type);
        w.u16(at + 2, static_cast<USHORT>(len));
        if (!w.fits(at + TLV_HEADER_SIZE, len)) {
            w.ok = false;
            return nullptr;
        }
        UCHAR* value = w.data + at + TLV_HEADER_SIZE;
        at += TLV_HEADER_SIZE + len;
        return value;
    }
    void u8(USHORT type, UCHAR v) {
        if (UCHAR* p = begin(type, 1)) p[0] = v;
    }
    // Multi-byte values are stored little-endian through wr_le16 and wr_le32.
    void u16(USHORT type, USHORT v) {
        if (UCHAR* p = begin(type, 2)) wr_le16(p, v);
    }
    void u32(USHORT type, ULONG v) {
        if (UCHAR* p = begin(type, 4)) wr_le32(p, v);
    }
    // Copies byte by byte into the reserved room; nothing is copied when begin fails.
    void bytes(USHORT type, const UCHAR* v, ULONG len) {
        if (UCHAR* p = begin(type, len))
            for (ULONG i = 0; i < len; ++i) p[i] = v[i];
    }
};

// Type codes shared by the builder below and the response walk in wlan_uap_ret_cmd_ap_config.
constexpr USHORT TLV_SSID = 0x0000;
constexpr USHORT TLV_RATES = 0x0001;
constexpr USHORT TLV_HT_CAP = 0x002d;
constexpr USHORT TLV_CHANNEL_LIST = 0x0101;
constexpr USHORT TLV_AUTH_MODE = 0x011f;
constexpr USHORT TLV_CHANNEL = 0x012a;
constexpr USHORT TLV_BEACON_PERIOD = 0x012c;
constexpr USHORT TLV_DTIM_PERIOD = 0x012d;
constexpr USHORT TLV_TX_POWER = 0x012f;
constexpr USHORT TLV_BCAST_SSID = 0x0130;
constexpr USHORT TLV_0131 = 0x0131;
constexpr USHORT TLV_ANTENNA = 0x0132;
constexpr USHORT TLV_RTS = 0x0133;
constexpr USHORT TLV_RADIO = 0x0134;
constexpr USHORT TLV_TX_RATE = 0x0135;
constexpr USHORT TLV_PKT_FWD = 0x0136;
constexpr USHORT TLV_MAC_FILTER = 0x0138;
constexpr USHORT TLV_STA_AGEOUT = 0x0139;
constexpr USHORT TLV_WEP_KEY = 0x013b;
constexpr USHORT TLV_PASSPHRASE = 0x013c;
constexpr USHORT TLV_PROTOCOL = 0x0140;
constexpr USHORT TLV_AKMP = 0x0141;
constexpr USHORT TLV_CIPHER = 0x0142;
constexpr USHORT TLV_FRAG = 0x0146;
constexpr USHORT TLV_REKEY = 0x0147;
constexpr USHORT TLV_MAX_STA = 0x0155;
constexpr USHORT TLV_RETRY = 0x015d;
constexpr USHORT TLV_MCBC_RATE = 0x0162;
constexpr USHORT TLV_0164 = 0x0164;
constexpr USHORT TLV_PWK_TIMEOUT = 0x0175;
constexpr USHORT TLV_PWK_RETRIES = 0x0176;
constexpr USHORT TLV_GWK_TIMEOUT = 0x0177;
constexpr USHORT TLV_GWK_RETRIES = 0x0178;
constexpr USHORT TLV_PS_STA_AGEOUT = 0x017b;
constexpr USHORT TLV_PWK_CIPHER = 0x0191;
constexpr USHORT TLV_GWK_CIPHER = 0x0192;
constexpr USHORT TLV_0193 = 0x0193;

// A channel TLV is sent whenever this bit is set in band_cfg, whatever the channel number is.
constexpr UCHAR BAND_CFG_ACS = 0x40;
constexpr USHORT PROTO_WPA = 0x08;
constexpr USHORT PROTO_WPA2 = 0x20;
// Any of these protocol bits selects the key-management branch of the build; with none of them
// set, the WEP keys are sent instead.
constexpr USHORT PROTO_KEY_MGMT = 0x08 | 0x20 | 0x40;
// Only these cipher bits decide whether the cipher TLVs are sent, and only they are kept in the
// combined pairwise value.
constexpr UCHAR CIPHER_BITS = 0x0c;
// A channel-list entry is 7 bytes, with the channel number at its byte 1; the builder sends the
// other bytes as zero.
constexpr ULONG CHANNEL_ENTRY_SIZE = 7;
constexpr USHORT IE_INDEX_BEACON = 10;
constexpr USHORT IE_INDEX_PROBE_RESP = 11;
constexpr USHORT IE_MASK_BEACON = 0x0100;
constexpr USHORT IE_MASK_PROBE_RESP = 0x0020;
// An entry header is three 16-bit words: index, mask and length.
constexpr ULONG IE_ENTRY_HEADER = 6;
constexpr ULONG AGEOUT_MIN = 300;
constexpr ULONG AGEOUT_MAX = 864000;
// A group rekey time is sent only when it is below this limit.
constexpr ULONG REKEY_LIMIT = 86400;

// The configuration record behind the sub-command id, read in place (it is too large for a stack copy); null when
// the payload does not hold it whole or it is not aligned for its fields.
uap_bss_param* bss_param_of(cora_ioctl_req* request) {
    // The payload must hold the whole record, starting at offset 4.
    if (!req_reader(request).has(OID_OFF_MAC, sizeof(uap_bss_param))) return nullptr;
    UCHAR* at = request->payload + OID_OFF_MAC;
    // A misaligned record is refused instead of being accessed through the cast pointer.
    if (reinterpret_cast<ULONG_PTR>(at) % alignof(uap_bss_param) != 0) return nullptr;
    return reinterpret_cast<uap_bss_param*>(at);
}

// Accepts 0 or anything from 300 to 864000: 299 is rejected, while 300 and 864000 pass.
bool ageout_ok(ULONG v) { return v == 0 || (v >= AGEOUT_MIN && v <= AGEOUT_MAX); }
// Only WEP keys of these lengths are sent.
bool wep_len_ok(USHORT len) { return len == 5 || len == 10 || len == 13 || len == 26; }

}  // namespace

// Turns the request's uap_bss_param into TLVs after the 10-byte header. Each field is sent only
// when its value lies in the range checked beside it; a field outside its range is left out of the
// command. The size is written last from the builder's end offset. The build fails without a
// record, with a length beyond its field, or when the TLVs overflow the buffer or 16 bits.
cora_status wlan_uap_cmd_ap_config(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request) {
    (void)priv;
    (void)cmd_action;
    if (request == nullptr) return CORA_STATUS_FAILURE;
    const uap_bss_param* record = bss_param_of(request);
    if (record == nullptr) return CORA_STATUS_FAILURE;
    const uap_bss_param& p = *record;
    // Lengths beyond their fields would copy past the record.
    if (p.ssid_len > sizeof p.ssid || p.passphrase_len > UAP_PASSPHRASE_MAX || p.beacon_ie_len > UAP_IE_MAX ||
        p.probe_resp_ie_len > UAP_IE_MAX) {
        PRINTM(CORA_PRINT_ERROR, "AP config: a length is beyond its field\n");
        return CORA_STATUS_FAILURE;
    }
    // Since the builder starts at the TLV offset, its final at is the whole command size.
    tlv_builder b{cmd_writer(cmd_buf), SYS_CONFIG_OFF_TLVS};
    static const UCHAR kZeroMac[CORA_MAC_ADDR_LEN] = {};
    // A MAC equal to kZeroMac is not sent.
    if (!wlan_same_mac(priv->adapter, p.mac_addr, kZeroMac))
        b.bytes(TLV_TYPE_UAP_MAC_ADDRESS, p.mac_addr, CORA_MAC_ADDR_LEN);
    if (p.ssid_len != 0) b.bytes(TLV_SSID, p.ssid, p.ssid_len);
    // Example: a beacon_period of 100 is sent, but 49 or 4001 is not.
    if (p.beacon_period >= 50 && p.beacon_period <= 4000) b.u16(TLV_BEACON_PERIOD, p.beacon_period);
    if (p.dtim_period >= 1 && p.dtim_period <= 100) b.u8(TLV_DTIM_PERIOD, p.dtim_period);
    // Rates run up to the first zero or UAP_MAX_RATES entries; a leading zero sends no rates TLV
    // at all.
    if (p.rates[0] != 0) {
        ULONG n = 0;
        while (n < UAP_MAX_RATES && p.rates[n] != 0) ++n;
        b.bytes(TLV_RATES, p.rates, n);
    }
    if (p.tx_data_rate <= 108) b.u16(TLV_TX_RATE, p.tx_data_rate);
    if (p.mcbc_data_rate <= 108) b.u16(TLV_MCBC_RATE, p.mcbc_data_rate);
    if (p.tx_power_level <= 20) b.u8(TLV_TX_POWER, p.tx_power_level);
    if (p.bcast_ssid_ctl <= 1) b.u8(TLV_BCAST_SSID, p.bcast_ssid_ctl);
    // Both antennas share one TLV type and are told apart by the first value byte, 1 for transmit
    // and 0 for receive; the response walk reads them back the same way.
    if (p.tx_antenna <= 1) {
        const UCHAR v[2] = {1, p.tx_antenna};
        b.bytes(TLV_ANTENNA, v, 2);
    }
    if (p.rx_antenna <= 1) {
        const UCHAR v[2] = {0, p.rx_antenna};
        b.bytes(TLV_ANTENNA, v, 2);
    }
    if (p.pkt_forward_ctl <= 1) b.u8(TLV_PKT_FWD, p.pkt_forward_ctl);
    if (p.max_sta_count <= 10) b.u16(TLV_MAX_STA, p.max_sta_count);
    if (ageout_ok(p.sta_ageout_timer)) b.u32(TLV_STA_AGEOUT, p.sta_ageout_timer);
    if (ageout_ok(p.ps_sta_ageout_timer)) b.u32(TLV_PS_STA_AGEOUT, p.ps_sta_ageout_timer);
    if (p.rts_threshold <= 2347) b.u16(TLV_RTS, p.rts_threshold);
    if (p.frag_threshold >= 256 && p.frag_threshold <= 2346) b.u16(TLV_FRAG, p.frag_threshold);
    if (p.retry_limit <= 14) b.u8(TLV_RETRY, static_cast<UCHAR>(p.retry_limit));
    if (p.pairwise_update_timeout != 0) b.u32(TLV_PWK_TIMEOUT, p.pairwise_update_timeout);
    if (p.pwk_retries != 0) b.u32(TLV_PWK_RETRIES, p.pwk_retries);
    if (p.groupwise_update_timeout != 0) b.u32(TLV_GWK_TIMEOUT, p.groupwise_update_timeout);
    if (p.gwk_retries != 0) b.u32(TLV_GWK_RETRIES, p.gwk_retries);
    // The value is the mode, the count, then count addresses; with 2 filter entries it is 2 + 2 *
    // CORA_MAC_ADDR_LEN bytes.
    if (p.filter_mode <= 2 && p.filter_count <= UAP_MAX_MAC_FILTER) {
        if (UCHAR* v = b.begin(TLV_MAC_FILTER, 2 + CORA_MAC_ADDR_LEN * p.filter_count)) {
            v[0] = static_cast<UCHAR>(p.filter_mode);
            v[1] = static_cast<UCHAR>(p.filter_count);
            wlan_memcpy(priv->adapter, v + 2, p.filter_mac, CORA_MAC_ADDR_LEN * p.filter_count);
        }
    }
    // The TLV carries band_cfg then channel, and is sent when the ACS bit is set or the channel
    // lies in 1..165.
    if ((p.band_cfg & BAND_CFG_ACS) != 0 || (p.channel >= 1 && p.channel <= 165)) {
        const UCHAR v[2] = {p.band_cfg, p.channel};
        b.bytes(TLV_CHANNEL, v, 2);
    }
    // Each entry is zeroed, and only its byte 1 gets the channel number: 3 channels take 21 bytes.
    if (p.num_of_chan >= 1 && p.num_of_chan <= UAP_MAX_CHANNELS) {
        if (UCHAR* v = b.begin(TLV_CHANNEL_LIST, CHANNEL_ENTRY_SIZE * p.num_of_chan)) {
            wlan_memset(priv->adapter, v, 0, CHANNEL_ENTRY_SIZE * p.num_of_chan);
            for (ULONG i = 0; i < p.num_of_chan; ++i) v[CHANNEL_ENTRY_SIZE * i + 1] = p.chan_list[i].chan_number;
        }
    }
    if (p.auth_mode <= 1) b.u8(TLV_AUTH_MODE, static_cast<UCHAR>(p.auth_mode));
    if (p.protocol != 0) b.u16(TLV_PROTOCOL, p.protocol);
    // Beacon and probe-response IEs share one management-IE TLV, with each non-empty list as its
    // own entry. A 20-byte beacon list alone gives 6 + 20 = 26 value bytes.
    if (p.beacon_ie_len != 0 || p.probe_resp_ie_len != 0) {
        ULONG len = 0;
        if (p.beacon_ie_len != 0) len += IE_ENTRY_HEADER + p.beacon_ie_len;
        if (p.probe_resp_ie_len != 0) len += IE_ENTRY_HEADER + p.probe_resp_ie_len;
        if (UCHAR* v = b.begin(TLV_TYPE_MGMT_IE, len)) {
            ULONG at = 0;
            const struct {
                USHORT index, mask, len;
                const UCHAR* ie;
            } entries[2] = {{IE_INDEX_BEACON, IE_MASK_BEACON, p.beacon_ie_len, p.beacon_ie},
                            {IE_INDEX_PROBE_RESP, IE_MASK_PROBE_RESP, p.probe_resp_ie_len, p.probe_resp_ie}};
            // Each entry length was bounded by UAP_IE_MAX above, so the copies stay inside the
            // record's IE fields.
            for (const auto& e : entries) {
                if (e.len == 0) continue;
                wr_le16(v + at, e.index);
                wr_le16(v + at + 2, e.mask);
                wr_le16(v + at + 4, e.len);
                wlan_memcpy(priv->adapter, v + at + IE_ENTRY_HEADER, e.ie, e.len);
                at += IE_ENTRY_HEADER + e.len;
            }
        }
    }
    if (p.radio_ctl <= 1) b.u8(TLV_RADIO, p.radio_ctl);
    // With no key-management protocol bit set, each WEP key of an accepted length goes out as its
    // own TLV holding index, default flag and key bytes.
    if ((p.protocol & PROTO_KEY_MGMT) == 0) {
        for (const uap_wep_key& k : p.wep_key) {
            if (!wep_len_ok(k.length)) continue;
            if (UCHAR* v = b.begin(TLV_WEP_KEY, k.length + 2U)) {
                v[0] = k.key_index;
                v[1] = k.is_default;
                wlan_memcpy(priv->adapter, v + 2, k.key, k.length);
            }
        }
    } else {
        // With a nonzero key_mgmt_operation, the AKMP value is 4 bytes: key_mgmt then the
        // operation, both little-endian. Otherwise it is key_mgmt alone in 2 bytes.
        if (p.key_mgmt_operation != 0) {
            const UCHAR v[4] = {static_cast<UCHAR>(p.key_mgmt), static_cast<UCHAR>(p.key_mgmt >> 8),
                                static_cast<UCHAR>(p.key_mgmt_operation), static_cast<UCHAR>(p.key_mgmt_operation >> 8)};
            b.bytes(TLV_AKMP, v, 4);
        } else {
            b.u16(TLV_AKMP, p.key_mgmt);
        }
        // The combined cipher TLV carries the masked union of the WPA and RSN pairwise ciphers. It
        // is sent only when both that union and the group cipher hold a cipher bit.
        const UCHAR pairwise = static_cast<UCHAR>(p.wpa_pairwise_cipher | p.rsn_pairwise_cipher);
        if ((pairwise & CIPHER_BITS) != 0 && (p.group_cipher & CIPHER_BITS) != 0) {
            const UCHAR v[2] = {static_cast<UCHAR>(pairwise & CIPHER_BITS), p.group_cipher};
            b.bytes(TLV_CIPHER, v, 2);
        }
        // WPA and RSN each get their own pairwise-cipher TLV, tagged by a protocol bit in the
        // first 16-bit word, and both can be sent.
        if ((p.wpa_pairwise_cipher & CIPHER_BITS) != 0) {
            const UCHAR v[4] = {PROTO_WPA, 0, p.wpa_pairwise_cipher, 0};
            b.bytes(TLV_PWK_CIPHER, v, 4);
        }
        if ((p.rsn_pairwise_cipher & CIPHER_BITS) != 0) {
            const UCHAR v[4] = {PROTO_WPA2, 0, p.rsn_pairwise_cipher, 0};
            b.bytes(TLV_PWK_CIPHER, v, 4);
        }
        if ((p.group_cipher & CIPHER_BITS) != 0) {
            const UCHAR v[2] = {p.group_cipher, 0};
            b.bytes(TLV_GWK_CIPHER, v, 2);
        }
        if (p.tlv_0164_value <= 1) b.u8(TLV_0164, p.tlv_0164_value);
        // passphrase_len was checked against UAP_PASSPHRASE_MAX above.
        if (p.passphrase_len != 0) b.bytes(TLV_PASSPHRASE, p.passphrase, p.passphrase_len);
        if (p.group_rekey_time < REKEY_LIMIT) b.u32(TLV_REKEY, p.group_rekey_time);
    }
    // The HT body is laid out as: 16-bit info, the A-MPDU byte, the MCS set from byte 3, the
    // 16-bit extended capability at 19, the 32-bit beamforming word at 21, and ASEL at 25. The
    // response walk reads it back with the same offsets.
    if (p.ht_cap_info != 0) {
        if (UCHAR* v = b.begin(TLV_HT_CAP, HT_CAP_BODY_SIZE)) {
            wr_le16(v, p.ht_cap_info);
            v[2] = p.ampdu_param;
            wlan_memcpy(priv->adapter, v + 3, p.supported_mcs_set, UAP_HT_MCS_SET_SIZE);
            wr_le16(v + 19, p.ht_ext_cap);
            wr_le32(v + 21, p.tx_bf_cap);
            v[25] = p.asel;
        }
    }
    // One failed begin anywhere fails the build. An end offset above 0xFFFF would not fit the
    // 16-bit size field.
    if (!b.w.ok || b.at > 0xFFFF) {
        // Every field inside its range can still overflow the command buffer.
        PRINTM(CORA_PRINT_ERROR, "AP config: the TLVs do not fit the command\n");
        return CORA_STATUS_FAILURE;
    }
    b.w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(b.at));
    PRINTM(CORA_PRINT_CMD, "AP config: cmd_size=%d\n", static_cast<int>(b.at));
    return CORA_STATUS_SUCCESS;
}

// Walks every TLV after offset 10 of the response and writes each known type into the request's
// uap_bss_param in place, in response order. Unknown types are skipped, and a value too short for
// its field leaves that field untouched. A missing or misaligned record returns success without
// reading the response.
cora_status wlan_uap_ret_cmd_ap_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    uap_bss_param* record = bss_param_of(request);
    if (record == nullptr) return CORA_STATUS_SUCCESS;
    uap_bss_param& p = *record;
    const cora_reader r = resp_reader(resp);
    ULONG at = SYS_CONFIG_OFF_TLVS;
    // The walk ends quietly when fewer than a header's bytes remain.
    while (r.has(at, TLV_HEADER_SIZE)) {
        const USHORT type = r.at16(at);
        const USHORT len = r.at16(at + 2);
        // A TLV running past the response ends the walk; a value longer than its field is clipped to it.
        if (!r.has(at + TLV_HEADER_SIZE, len)) break;
        const UCHAR* v = r.data + at + TLV_HEADER_SIZE;
        // Example: clip(32) gives 32 for a len of 40 and 7 for a len of 7.
        auto clip = [len](ULONG room) { return len < room ? static_cast<ULONG>(len) : room; };
        switch (type) {
        case TLV_SSID:
            p.ssid_len = clip(sizeof p.ssid);
            for (ULONG i = 0; i < p.ssid_len; ++i) p.ssid[i] = v[i];
            break;
        case TLV_RATES: {
            const ULONG n = clip(UAP_MAX_RATES);
            // All UAP_MAX_RATES slots are rewritten, with zeros after the received rates, so the
            // list ends at the first zero the way the builder reads it.
            for (ULONG i = 0; i < UAP_MAX_RATES; ++i) p.rates[i] = i < n ? v[i] : 0;
            break;
        }
        case TLV_HT_CAP:
            if (len >= HT_CAP_BODY_SIZE) {
                p.ht_cap_info = rd_le16(v);
                p.ampdu_param = v[2];
                for (ULONG i = 0; i < UAP_HT_MCS_SET_SIZE; ++i) p.supported_mcs_set[i] = v[3 + i];
                p.ht_ext_cap = rd_le16(v + 19);
                p.tx_bf_cap = rd_le32(v + 21);
                p.asel = v[25];
            }
            break;
        case TLV_CHANNEL_LIST: {
            // Only whole 7-byte entries count, capped at UAP_MAX_CHANNELS: a len of 20 gives 2
            // channels.
            const ULONG n = len / CHANNEL_ENTRY_SIZE < UAP_MAX_CHANNELS ? len / CHANNEL_ENTRY_SIZE : UAP_MAX_CHANNELS;
            p.num_of_chan = n;
            for (ULONG i = 0; i < n; ++i) {
                p.chan_list[i].chan_number = v[CHANNEL_ENTRY_SIZE * i + 1];
                p.chan_list[i].reserved = 0;
            }
            break;
        }
        case TLV_AUTH_MODE:
            if (len >= 1) p.auth_mode = v[0];
            break;
        case TLV_RETRY:
            if (len >= 1) p.retry_limit = v[0];
            break;
        case TLV_CHANNEL:
            if (len >= 2) {
                p.band_cfg = v[0];
                p.channel = v[1];
            }
            break;
        case TLV_TYPE_UAP_MAC_ADDRESS:
            if (len >= CORA_MAC_ADDR_LEN)
                for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) p.mac_addr[i] = v[i];
            break;
        case TLV_ANTENNA:
            // A first byte of 1 fills tx_antenna and 0 fills rx_antenna, matching the build; other
            // values are ignored.
            if (len >= 2 && v[0] == 1) p.tx_antenna = v[1];
            else if (len >= 2 && v[0] == 0) p.rx_antenna = v[1];
            break;
        case TLV_MAC_FILTER:
            if (len >= 2) {
                p.filter_mode = v[0];
                // The count is the smallest of the announced count, UAP_MAX_MAC_FILTER and the
                // whole addresses in the value. An announced 5 with room for 3 addresses yields 3.
                const ULONG n = v[1] < UAP_MAX_MAC_FILTER ? v[1] : UAP_MAX_MAC_FILTER;
                const ULONG fit = (len - 2U) / CORA_MAC_ADDR_LEN < n ? (len - 2U) / CORA_MAC_ADDR_LEN : n;
                p.filter_count = static_cast<USHORT>(fit);
                // Flat index i fills address i / CORA_MAC_ADDR_LEN, byte i % CORA_MAC_ADDR_LEN.
                for (ULONG i = 0; i < fit * CORA_MAC_ADDR_LEN; ++i) p.filter_mac[i / CORA_MAC_ADDR_LEN][i % CORA_MAC_ADDR_LEN] = v[2 + i];
            }
            break;
        case TLV_WEP_KEY:
            // The key's own index picks its slot; an index at or beyond UAP_WEP_KEYS drops the
            // TLV.
            if (len >= 2 && v[0] < UAP_WEP_KEYS) {
                uap_wep_key& k = p.wep_key[v[0]];
                k.key_index = v[0];
                k.is_default = v[1];
                // Key bytes beyond UAP_WEP_KEY_MAX are cut off.
                k.length = static_cast<USHORT>((len - 2U) < UAP_WEP_KEY_MAX ? len - 2U : UAP_WEP_KEY_MAX);
                for (ULONG i = 0; i < k.length; ++i) k.key[i] = v[2 + i];
            }
            break;
        case TLV_PASSPHRASE:
            p.passphrase_len = clip(UAP_PASSPHRASE_MAX);
            for (ULONG i = 0; i < p.passphrase_len; ++i) p.passphrase[i] = v[i];
            break;
        case TLV_AKMP:
            if (len >= 2) p.key_mgmt = rd_le16(v);
            if (len >= 4) p.key_mgmt_operation = rd_le16(v + 2);
            break;
        case TLV_CIPHER:
            if (len >= 2) {
                // The combined TLV sets both pairwise ciphers to one byte; a later pairwise-cipher
                // TLV in the response can then overwrite either of them.
                p.wpa_pairwise_cipher = v[0];
                p.rsn_pairwise_cipher = v[0];
                p.group_cipher = v[1];
            }
            break;
        case TLV_PWK_CIPHER:
            if (len >= 3) {
                // The protocol bits pick which pairwise cipher the byte at offset 2 fills; with
                // both bits set, both are filled.
                const USHORT proto = rd_le16(v);
                if ((proto & PROTO_WPA) != 0) p.wpa_pairwise_cipher = v[2];
                if ((proto & PROTO_WPA2) != 0) p.rsn_pairwise_cipher = v[2];
            }
            break;
        case TLV_GWK_CIPHER:
            if (len >= 1) p.group_cipher = v[0];
            break;
        case TLV_BEACON_PERIOD:
            if (len >= 2) p.beacon_period = rd_le16(v);
            break;
        case TLV_DTIM_PERIOD:
            if (len >= 1) p.dtim_period = v[0];
            break;
        case TLV_TX_POWER:
            if (len >= 1) p.tx_power_level = v[0];
            break;
        case TLV_BCAST_SSID:
            if (len >= 1) p.bcast_ssid_ctl = v[0];
            break;
        case TLV_0131:
            if (len >= 1) p.tlv_0131_value = v[0];
            break;
        case TLV_RTS:
            if (len >= 2) p.rts_threshold = rd_le16(v);
            break;
        case TLV_RADIO:
            if (len >= 1) p.radio_ctl = v[0];
            break;
        case TLV_TX_RATE:
            if (len >= 2) p.tx_data_rate = rd_le16(v);
            break;
        case TLV_PKT_FWD:
            if (len >= 1) p.pkt_forward_ctl = v[0];
            break;
        case TLV_STA_AGEOUT:
            if (len >= 4) p.sta_ageout_timer = rd_le32(v);
            break;
        case TLV_PS_STA_AGEOUT:
            if (len >= 4) p.ps_sta_ageout_timer = rd_le32(v);
            break;
        case TLV_PROTOCOL:
            if (len >= 2) p.protocol = rd_le16(v);
            break;
        case TLV_FRAG:
            if (len >= 2) p.frag_threshold = rd_le16(v);
            break;
        case TLV_REKEY:
            if (len >= 4) p.group_rekey_time = rd_le32(v);
            break;
        case TLV_MAX_STA:
            if (len >= 2) p.max_sta_count = rd_le16(v);
            break;
        case TLV_MCBC_RATE:
            if (len >= 2) p.mcbc_data_rate = rd_le16(v);
            break;
        case TLV_0164:
            if (len >= 1) p.tlv_0164_value = v[0];
            break;
        case TLV_PWK_TIMEOUT:
            if (len >= 4) p.pairwise_update_timeout = rd_le32(v);
            break;
        case TLV_PWK_RETRIES:
            if (len >= 4) p.pwk_retries = rd_le32(v);
            break;
        case TLV_GWK_TIMEOUT:
            if (len >= 4) p.groupwise_update_timeout = rd_le32(v);
            break;
        case TLV_GWK_RETRIES:
            if (len >= 4) p.gwk_retries = rd_le32(v);
            break;
        case TLV_0193:
            if (len >= 2) p.tlv_0193_value = rd_le16(v);
            break;
        default: break;
        }
        // Each step adds at least the header size, so the walk always moves forward and ends at
        // the response's end or at a truncated TLV.
        at += TLV_HEADER_SIZE + len;
    }
    return CORA_STATUS_SUCCESS;
}
