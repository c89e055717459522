// Connection and interface control commands of the station role.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Makes room for the six 32-bit timing values at offsets 12 to 35, which kAssociationTiming
// supplies in order.
constexpr USHORT ASSOCIATION_TIMING_SIZE = 36;
constexpr ULONG kAssociationTiming[6] = {1000, 200, 0, 50, 2000, 1000};
constexpr USHORT IBSS_COALESCING_SIZE = 24;
// Offsets in the coalescing-status response: the 6-byte BSSID at 12, the beacon period at 18, the
// ATIM window at 20 and the protection byte at 22.
constexpr ULONG IBSS_RESP_OFF_BSSID = 12;
constexpr ULONG IBSS_RESP_OFF_BEACON_PERIOD = 18;
constexpr ULONG IBSS_RESP_OFF_ATIM = 20;
constexpr ULONG IBSS_RESP_OFF_PROTECTION = 22;
// Covers the header, the 6-byte address at 8 and the 16-bit reason at 14.
constexpr USHORT DEAUTHENTICATE_SIZE = 16;
constexpr USHORT DEAUTH_REASON_LEAVING = 3;
constexpr USHORT DEAUTH_REASON_CHANNEL_SWITCH = 36;
// These are the bytes ahead of the entries: the header, the action at 8, the type at 10 and the
// length at 12.
constexpr ULONG MGMT_IE_LIST_FIXED = 14;
constexpr USHORT NET_MONITOR_SIZE = 20;
constexpr USHORT TLV_TYPE_CHANNEL_BAND = 0x012a;
constexpr ULONG NET_MONITOR_BAND_24 = 0x0b;  // B, G and 2.4 GHz HT
constexpr ULONG NET_MONITOR_BAND_5 = 0x14;   // A and 5 GHz HT

}  // namespace

// Only a set is built; any other action returns NOSUPPORT before the buffer is touched. Offset 10
// is written as 0, and the timing values fill offsets 12, 16 and so on up to 32.
cora_status wlan_cmd_association_timing(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action) {
    (void)priv;
    if (cmd_action != HOST_CMD_ACT_SET) return CORA_STATUS_NOSUPPORT;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_ASSOCIATION_TIMING);
    w.u16(HOST_CMD_OFF_SIZE, ASSOCIATION_TIMING_SIZE);
    w.u16(8, HOST_CMD_ACT_SET);
    w.u16(10, 0);
    for (ULONG i = 0; i < 6; ++i) w.u32(12 + 4 * i, kAssociationTiming[i]);
    return CORA_STATUS_SUCCESS;
}

// A set carries the first 16-bit value of data_buf at offset 10, or 0 when data_buf is null. Other
// actions leave that field unwritten.
cora_status wlan_cmd_ibss_coalescing_status(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_IBSS_COALESCING_STATUS);
    w.u16(HOST_CMD_OFF_SIZE, IBSS_COALESCING_SIZE);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET)
        w.u16(10, data_buf != nullptr ? rd_le16(static_cast<const UCHAR*>(data_buf)) : static_cast<USHORT>(0));
    return CORA_STATUS_SUCCESS;
}

// Only the reply to a get can change the BSSID. Replies to a set, short replies and an all-zero
// BSSID change nothing and still succeed. A BSSID equal to the current one keeps the stored beacon
// period, ATIM window and protection. A new BSSID replaces all four and sets adhoc_state to 3.
cora_status wlan_ret_ibss_coalescing_status(cora_private* priv, UCHAR* resp) {
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    if (!r.u16(8, &action) || action == HOST_CMD_ACT_SET) return CORA_STATUS_SUCCESS;
    if (!r.has(IBSS_RESP_OFF_BSSID, CORA_MAC_ADDR_LEN) || !r.has(IBSS_RESP_OFF_PROTECTION, 1)) return CORA_STATUS_SUCCESS;
    const UCHAR* bssid = resp + IBSS_RESP_OFF_BSSID;
    bool zero = true;
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) zero = zero && bssid[i] == 0;
    if (zero) {
        PRINTM(CORA_PRINT_MSG, "New BSSID is CNULL\n");
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_INFO, "New BSSID %02x:%02x:%02x:%02x:%02x:%02x\n", bssid[0], bssid[1], bssid[2], bssid[3],
           bssid[4], bssid[5]);
    cora_curr_bss_params& current = priv->role.curr_bss_params;
    if (wlan_same_mac(priv->adapter, current.bssid, bssid)) return CORA_STATUS_SUCCESS;
    wlan_memcpy(priv->adapter, current.bssid, bssid, CORA_MAC_ADDR_LEN);
    current.beacon_period = r.at16(IBSS_RESP_OFF_BEACON_PERIOD);
    current.atim_window = r.at16(IBSS_RESP_OFF_ATIM);
    current.erp_protection = r.at8(IBSS_RESP_OFF_PROTECTION);
    priv->role.adhoc_state = 3;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_mac_control(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// data_buf must hold the peer's 6-byte address. The reason follows whether a channel switch is in
// progress at the moment the command is built.
cora_status wlan_cmd_802_11_deauthenticate(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* mac = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_DEAUTHENTICATE);
    w.u16(HOST_CMD_OFF_SIZE, DEAUTHENTICATE_SIZE);
    w.bytes(8, mac, CORA_MAC_ADDR_LEN);
    w.u16(14, priv->role.in_chan_switch ? DEAUTH_REASON_CHANNEL_SWITCH : DEAUTH_REASON_LEAVING);
    PRINTM(CORA_PRINT_CMD, "Deauth: %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return CORA_STATUS_SUCCESS;
}

// deauth_count rises on every response. The connection state is reset only when the address in the
// response equals the current BSSID.
cora_status wlan_ret_802_11_deauthenticate(cora_private* priv, UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    adapter->deauth_count++;
    const cora_reader r = resp_reader(resp);
    if (r.has(8, CORA_MAC_ADDR_LEN) &&
        wlan_same_mac(adapter, resp + 8, priv->role.curr_bss_params.bssid))
        wlan_reset_connect_state(priv, 1);
    return CORA_STATUS_SUCCESS;
}

// 11h is deactivated when the stop command is built, before any reply arrives.
cora_status wlan_cmd_802_11_ad_hoc_stop(cora_private* priv, UCHAR* cmd_buf) {
    if (wlan_11h_is_active(priv)) wlan_11h_activate(priv, 0);
    return cmd_header_only(cmd_buf, HostCmd_CMD_802_11_AD_HOC_STOP);
}

// Resets the connection state whatever the response holds.
cora_status wlan_ret_802_11_ad_hoc_stop(cora_private* priv, UCHAR*) {
    wlan_reset_connect_state(priv, 1);
    return CORA_STATUS_SUCCESS;
}

// data_buf is a TLV: a 16-bit type at 0, a 16-bit length at 2, and the entries after the TLV
// header. A length of 100 gives a command size of 114.
cora_status wlan_cmd_mgmt_ie_list(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* tlv = static_cast<const UCHAR*>(data_buf);
    const ULONG length = rd_le16(tlv + 2);
    // The entries must fit the command.
    if (length > CORA_CMD_BUF_SIZE - MGMT_IE_LIST_FIXED) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MGMT_IE_LIST);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(MGMT_IE_LIST_FIXED + length));
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(8, cmd_action);
    w.u16(10, rd_le16(tlv));
    w.u16(12, static_cast<USHORT>(length));
    w.bytes(14, tlv + TLV_HEADER_SIZE, length);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_mgmt_ie_list(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT length = 0;
    if (!r.u16(8, &action)) return CORA_STATUS_FAILURE;
    // Replies to a set, and replies with no request to fill, succeed without copying.
    if (action == HOST_CMD_ACT_SET || request == nullptr) return CORA_STATUS_SUCCESS;
    // The list comes back whole or not at all: it must be in the response and fit the request.
    if (!r.u16(12, &length) || !r.has(10, TLV_HEADER_SIZE + length)) return CORA_STATUS_FAILURE;
    cora_writer out = req_writer(request);
    if (!out.fits(8, TLV_HEADER_SIZE + length)) return CORA_STATUS_FAILURE;
    // The TLV header travels with the entries, from response offset 10 to request offset 8.
    out.bytes(8, resp + 10, TLV_HEADER_SIZE + length);
    return CORA_STATUS_SUCCESS;
}

// The record holds 32-bit fields: enable at 0, a value at 4, band at 8, channel at 12 and width at
// 16. Only enable 1 adds the channel-band TLV; a get or a null record sends the action alone.
cora_status wlan_cmd_net_monitor(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_NET_MONITOR);
    w.u16(HOST_CMD_OFF_SIZE, NET_MONITOR_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action != HOST_CMD_ACT_SET || data_buf == nullptr) return CORA_STATUS_SUCCESS;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG enable = rd_le32(record);
    w.u16(10, static_cast<USHORT>(enable));
    if (enable == 1) {
        const UCHAR band = static_cast<UCHAR>(rd_le32(record + 8));
        const ULONG channel = rd_le32(record + 12);
        const ULONG width = rd_le32(record + 16);
        w.u16(12, static_cast<USHORT>(rd_le32(record + 4)));
        w.u16(14, TLV_TYPE_CHANNEL_BAND);
        w.u16(16, 2);
        // Packs the radio type into the low two bits and the width from bit 4. Band 0x14 with
        // width 1 and channel 36 gives 0x11 here and 36 in the next byte.
        w.u8(18, static_cast<UCHAR>((wlan_band_to_radio_type(band) & 0x03) | (width << 4)));
        w.u8(19, static_cast<UCHAR>(channel));
    }
    return CORA_STATUS_SUCCESS;
}

// Fills only get requests. The band is rebuilt from the radio type: 0 maps to 0x0b, 1 to 0x14 and
// anything else to 0. So a monitor set on band 0x04 reads back as 0x14.
cora_status wlan_ret_net_monitor(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    if (request == nullptr || request->action != CORA_ACT_GET) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    if (!r.has(10, 10)) return CORA_STATUS_FAILURE;
    const UCHAR band_byte = r.at8(18);
    const UCHAR radio_type = band_byte & 0x03;
    cora_writer out = req_writer(request);
    out.u32(8, r.at16(10));
    out.u32(12, r.at16(12));
    out.u32(16, radio_type == 0 ? NET_MONITOR_BAND_24 : radio_type == 1 ? NET_MONITOR_BAND_5 : 0);
    out.u32(20, r.at8(19));
    out.u32(24, (band_byte >> 4) & 0x03);
    return CORA_STATUS_SUCCESS;
}
