// 802.11n configuration: HT capabilities, the 11n TLVs of a join, transmit buffer, beamforming, coexistence, requests.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "cora_ioctl.h"
#include "wlan_scan.h"
#include "wlan_scan_cmd.h"
#include "wlan_util.h"

namespace {

// Returns the smaller of two unsigned lengths; the join code uses it so that a copied element body
// never runs past the fixed body size of the TLV it lands in.
constexpr ULONG min_u(ULONG a, ULONG b) { return a < b ? a : b; }

// Total command sizes in bytes, header included, as written into each header's size field. The
// last u16 of RECFG_TX_BUF ends at byte 12, and the last u16 of AMSDU_AGGR_CTRL and the u32 of the
// 0x119 command both end at byte 14.
constexpr USHORT RECFG_TX_BUF_SIZE = 12;
constexpr USHORT AMSDU_AGGR_CTRL_SIZE = 14;
constexpr USHORT CFG_0x119_SIZE = 14;

}  // namespace

// Takes the buffer size as a little-endian u16 from the caller's data only on a set and sends it
// at byte 10, so a get, or a set without data, sends 0 there.
cora_status wlan_cmd_recfg_tx_buf(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_RECFG_TX_BUF);
    w.u16(HOST_CMD_OFF_SIZE, RECFG_TX_BUF_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    USHORT size = 0;
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        size = rd_le16(static_cast<const UCHAR*>(data_buf));
        PRINTM(CORA_PRINT_CMD, "set tx_buf = %d\n", size);
    }
    w.u16(10, size);
    return CORA_STATUS_SUCCESS;
}

// The size the device reports becomes both the configured and the current transmit buffer size,
// which wlan_cfg_tx_buf later compares against before asking for a change.
cora_status wlan_ret_recfg_tx_buf(cora_private* priv, UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    USHORT size = 0;
    // A response too short to hold the word at byte 10 fails without touching the adapter.
    if (!resp_reader(resp).u16(10, &size)) return CORA_STATUS_FAILURE;
    adapter->tx_buf_size = size;
    adapter->curr_tx_buf_size = size;
    PRINTM(CORA_PRINT_CMD, "max_tx_buf_size=%d, tx_buf_size=%d\n", adapter->max_tx_buf_size, size);
    return CORA_STATUS_SUCCESS;
}

// On a set, the caller's first u16 goes to byte 10; the word at byte 12 is always sent as 0.
cora_status wlan_cmd_amsdu_aggr_ctrl(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_AMSDU_AGGR_CTRL);
    w.u16(HOST_CMD_OFF_SIZE, AMSDU_AGGR_CTRL_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) w.u16(10, rd_le16(static_cast<const UCHAR*>(data_buf)));
    w.u16(12, 0);
    return CORA_STATUS_SUCCESS;
}

// Copies the response's words at 10 and 12 into the request payload at 4 and 6, each only if the
// response is long enough to hold it; with no request, the response is ignored.
cora_status wlan_ret_amsdu_aggr_ctrl(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    USHORT enable = 0;
    USHORT curr_size = 0;
    if (r.u16(10, &enable)) out.u16(4, enable);
    if (r.u16(12, &curr_size)) out.u16(6, curr_size);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_0x119_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    // Only a set that has data is built; a get or missing data returns CORA_STATUS_NOSUPPORT
    // before anything is written to the command buffer.
    if (cmd_action != HOST_CMD_ACT_SET || data_buf == nullptr) return CORA_STATUS_NOSUPPORT;
    const auto* bytes = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_0x119_CFG);
    w.u16(HOST_CMD_OFF_SIZE, CFG_0x119_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, HOST_CMD_ACT_SET);
    // Packs bit 0 of the caller's byte 0 into bit 0 and bit 0 of byte 2 into bit 2 of a u32 at
    // byte 10; byte 1 is not read. Example: bytes {0x01, 0xFF, 0x03} give 0x5.
    w.u32(10, (bytes[0] & 1U) | ((bytes[2] & 1U) << 2));
    return CORA_STATUS_SUCCESS;
}

// Response handler for commands whose response carries nothing to keep.
cora_status wlan_ret_noop(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// The block-ack request and DELBA builders: the caller's record behind the header, unchanged.
cora_status wlan_cmd_11n_addba_req(cora_private*, UCHAR* cmd_buf, void* data_buf) {
    // The record copied after the header is the command size minus the header, so the caller must
    // supply at least that many bytes; a null record fails before the buffer is touched.
    constexpr USHORT ADDBA_REQ_CMD_SIZE = 22;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_ADDBA_REQ);
    w.u16(HOST_CMD_OFF_SIZE, ADDBA_REQ_CMD_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, static_cast<const UCHAR*>(data_buf), ADDBA_REQ_CMD_SIZE - HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}
cora_status wlan_cmd_11n_delba(cora_private*, UCHAR* cmd_buf, void* data_buf) {
    // Same layout as the block-ack request, with a 20-byte total command.
    constexpr USHORT DELBA_CMD_SIZE = 20;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_DELBA);
    w.u16(HOST_CMD_OFF_SIZE, DELBA_CMD_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, static_cast<const UCHAR*>(data_buf), DELBA_CMD_SIZE - HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}

// A DELBA names the receive side when we were its recipient (a peer's DELBA as initiator, or ours as recipient).
void cora_11n_delete_bastream_tbl(cora_private* priv, ULONG tid, const UCHAR* ra, UCHAR direction, UCHAR initiator) {
    // ra is read as six address bytes for the log line, so it must point at a full MAC address.
    PRINTM(CORA_PRINT_EVENT, "DELBA: %02x:%02x:%02x:%02x:%02x:%02x tid=%d,initiator=%d\n", ra[0], ra[1], ra[2], ra[3],
           ra[4], ra[5], static_cast<int>(tid), initiator);
    // Direction 2 with initiator 1, or direction 1 with initiator 0, deletes a receive reorder
    // entry; every other pair, unexpected values included, goes to the transmit stream table.
    const bool receive_side = (direction == 2 && initiator == 1) || (direction == 1 && initiator == 0);
    if (receive_side) {
        // A missing entry on either side only logs a warning; the function has no status to
        // return.
        rx_reorder_tbl* table = wlan_11n_get_rxreorder_tbl(priv, static_cast<int>(tid), ra);
        if (table == nullptr) PRINTM(CORA_PRINT_WARN, "TID, TA not found in table!\n");
        else wlan_11n_delete_rxreorder_tbl_entry(priv, table);
        return;
    }
    tx_ba_stream_tbl* entry = wlan_11n_get_txbastream_tbl(priv, tid, ra);
    if (entry == nullptr) {
        PRINTM(CORA_PRINT_WARN, "TID, RA not found in table!\n");
        return;
    }
    wlan_11n_delete_txbastream_tbl_entry(priv, entry);
}

// --- device capabilities, HT capability element and the 11n TLVs of a join ----------------------------------------

namespace {

// Bits of the device's HT capability word (and of the user words, which add HT_DEVCAP_40MHZ_INTOLERANT).
constexpr ULONG HT_DEVCAP_MAX_MSDU_7935 = 1UL << 31;
// Bits 17..15 are channel widths, bits 21..20 and 19..18 are two-bit block-ack stream counts, and
// bits 7..4 and 3..0 are receive and transmit antennas, as wlan_show_dot11ndevcap decodes them.
constexpr ULONG HT_DEVCAP_BEAMFORMING = 1UL << 30;
constexpr ULONG HT_DEVCAP_GREENFIELD = 1UL << 29;
constexpr ULONG HT_DEVCAP_AMPDU = 1UL << 28;
constexpr ULONG HT_DEVCAP_MIMO_PS = 1UL << 27;
constexpr ULONG HT_DEVCAP_RX_STBC = 1UL << 26;
constexpr ULONG HT_DEVCAP_TX_STBC = 1UL << 25;
constexpr ULONG HT_DEVCAP_SGI_40 = 1UL << 24;
constexpr ULONG HT_DEVCAP_SGI_20 = 1UL << 23;
constexpr ULONG HT_DEVCAP_LDPC = 1UL << 22;
constexpr ULONG HT_DEVCAP_DELAYED_BA_SHIFT = 20;
constexpr ULONG HT_DEVCAP_IMMEDIATE_BA_SHIFT = 18;
constexpr ULONG HT_DEVCAP_40MHZ = 1UL << 17;
constexpr ULONG HT_DEVCAP_20MHZ = 1UL << 16;
constexpr ULONG HT_DEVCAP_10MHZ = 1UL << 15;
constexpr ULONG HT_DEVCAP_40MHZ_INTOLERANT = 1UL << 8;

// Bits of the HT capability information field of the element.
constexpr USHORT HT_CAPINFO_LDPC = 1U << 0;
constexpr USHORT HT_CAPINFO_40MHZ = 1U << 1;
constexpr USHORT HT_CAPINFO_GREENFIELD = 1U << 4;
constexpr USHORT HT_CAPINFO_SGI_20 = 1U << 5;
constexpr USHORT HT_CAPINFO_SGI_40 = 1U << 6;
constexpr USHORT HT_CAPINFO_TX_STBC = 1U << 7;
// A two-bit field over bits 8 and 9. Clearing it removes receive STBC entirely, while
// HT_CAPINFO_RX_STBC_1 is its value for one stream.
constexpr USHORT HT_CAPINFO_RX_STBC = 3U << 8;
constexpr USHORT HT_CAPINFO_RX_STBC_1 = 1U << 8;
constexpr USHORT HT_CAPINFO_DELAYED_BA = 1U << 10;
constexpr USHORT HT_CAPINFO_MAX_AMSDU = 1U << 11;
constexpr USHORT HT_CAPINFO_40MHZ_INTOLERANT = 1U << 14;
// Bit 11 of the two-byte extended capabilities word at HT_CAP_OFF_EXT, cleared whenever a
// capability TLV is filled.
constexpr USHORT HT_EXTCAP_BIT_11 = 1U << 11;

// The HT capabilities body: capability information, A-MPDU parameters, MCS set, extended capabilities, beamforming.
constexpr ULONG HT_CAP_OFF_INFO = 0;
constexpr ULONG HT_CAP_OFF_AMPDU = 2;
constexpr ULONG HT_CAP_OFF_MCS = 3;
constexpr ULONG HT_CAP_MCS_SIZE = 16;
// The byte of the MCS set that holds MCS 32 in its bit 0.
constexpr ULONG HT_CAP_MCS32_BYTE = 4;
constexpr ULONG HT_CAP_OFF_EXT = 19;
constexpr ULONG HT_CAP_OFF_TXBF = 21;
// The upper three bits of the A-MPDU parameters byte are kept from the copied element; the lower
// five are rewritten.
constexpr UCHAR HT_AMPDU_KEEP = 0xE0;
// Maximum A-MPDU length exponent written into the low bits; in 802.11n an exponent of 3 means
// 65535 octets.
constexpr UCHAR HT_AMPDU_MAX_LEN_EXP = 3;

// The other elements a join copies from: HT operation body bytes 0 (primary channel) and 1 (offset and width).
constexpr ULONG HT_INFO_BODY_SIZE = 22;
// The low two bits of HT operation byte 1 give the secondary channel offset; bit 2 marks that any
// channel width is allowed.
constexpr UCHAR HT_INFO_SEC_OFFSET = 0x03;
constexpr UCHAR HT_INFO_ANY_WIDTH = 0x04;
constexpr UCHAR HT_INFO_WIDTH_BITS = 0x07;
constexpr USHORT TLV_TYPE_HT_INFO = 61;
constexpr USHORT TLV_TYPE_2040_COEX = 72;
constexpr USHORT TLV_TYPE_EXT_CAP = 127;
// Body of a one-entry channel list TLV: a radio type byte and a channel byte, with the remaining
// bytes left zero.
constexpr ULONG CHAN_LIST_ENTRY_SIZE = 7;
// A TLV carrying a single body byte, used for the coexistence and extended capabilities copies.
constexpr ULONG TLV_ONE_BYTE_SIZE = TLV_HEADER_SIZE + 1;
constexpr ULONG HT_INFO_TLV_SIZE = TLV_HEADER_SIZE + HT_INFO_BODY_SIZE;
constexpr ULONG CHANLIST_TLV_SIZE = TLV_HEADER_SIZE + CHAN_LIST_ENTRY_SIZE;

// Region code under which 2.4 GHz channels may not use 40 MHz, as checked by
// wlan_11n_bw40_allowed.
constexpr USHORT REGION_NO_40MHZ_24 = 0x61;

// Text for one capability bit in the hardware spec log.
const char* supported(ULONG cap, ULONG bit) { return (cap & bit) != 0 ? "supported" : "not supported"; }

// The user word for a band: the 5 GHz one when the band has the A bit.
ULONG user_cap_for_band(const cora_adapter* adapter, USHORT band) {
    // Any band value with the A bit set, even combined with other bits, selects the 5 GHz word.
    return (band & BAND_A) != 0 ? adapter->usr_dot_11n_dev_cap_a : adapter->usr_dot_11n_dev_cap_bg;
}

// The body of a kept element and how many of its bytes lie there; none when it is absent.
const UCHAR* element_body(const bss_ie_ref& ref, ULONG* len) {
    *len = 0;
    // ref.ptr points at the element's ID byte: byte 1 is the body length and the body starts at
    // byte 2. An absent element gives null with length 0, which the join uses to decide whether to
    // emit its TLV at all.
    if (ref.ptr == nullptr) return nullptr;
    *len = ref.ptr[1];
    return ref.ptr + 2;
}

// Writes the little-endian type, then the little-endian body length.
void put_tlv_header(UCHAR* at, USHORT type, USHORT len) {
    wr_le16(at, type);
    wr_le16(at + 2, len);
}

}  // namespace

// Only logs the HT capability word bit by bit; nothing is stored.
void wlan_show_dot11ndevcap(cora_adapter*, ULONG cap) {
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Maximum MSDU length = %s octets\n",
           (cap & HT_DEVCAP_MAX_MSDU_7935) != 0 ? "7935" : "3839");
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Beam forming %s\n", supported(cap, HT_DEVCAP_BEAMFORMING));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Greenfield preamble %s\n", supported(cap, HT_DEVCAP_GREENFIELD));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: AMPDU %s\n", supported(cap, HT_DEVCAP_AMPDU));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: MIMO Power Save %s\n", supported(cap, HT_DEVCAP_MIMO_PS));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Rx STBC %s\n", supported(cap, HT_DEVCAP_RX_STBC));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Tx STBC %s\n", supported(cap, HT_DEVCAP_TX_STBC));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Short GI for 40 Mhz %s\n", supported(cap, HT_DEVCAP_SGI_40));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Short GI for 20 Mhz %s\n", supported(cap, HT_DEVCAP_SGI_20));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: LDPC coded packet receive %s\n", supported(cap, HT_DEVCAP_LDPC));
    // Two-bit counts: for example, bits 21..20 equal to 2 log two delayed block-ack streams.
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Number of Delayed Block Ack streams = %d\n",
           static_cast<int>((cap >> HT_DEVCAP_DELAYED_BA_SHIFT) & 3));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Number of Immediate Block Ack streams = %d\n",
           static_cast<int>((cap >> HT_DEVCAP_IMMEDIATE_BA_SHIFT) & 3));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: 40 Mhz channel width %s\n", supported(cap, HT_DEVCAP_40MHZ));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: 20 Mhz channel width %s\n", supported(cap, HT_DEVCAP_20MHZ));
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: 10 Mhz channel width %s\n", supported(cap, HT_DEVCAP_10MHZ));
    static constexpr char kAntenna[] = {'A', 'B', 'C', 'D'};
    // Bits 4..7 mark receive antennas A..D and bits 0..3 transmit antennas; a low byte of 0x33
    // logs receive and transmit on A and B.
    for (ULONG i = 0; i < 4; ++i)
        if ((cap & (1UL << (4 + i))) != 0) PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Presence of Rx antenna %c\n", kAntenna[i]);
    for (ULONG i = 0; i < 4; ++i)
        if ((cap & (1UL << i)) != 0) PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Presence of Tx antenna %c\n", kAntenna[i]);
}

void wlan_show_devmcssupport(cora_adapter*, UCHAR support) {
    // The low nibble is printed first: a support byte of 0x22 logs 2x2, and 0x12 logs 2x1.
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: MCSs for %dx%d MIMO\n", support & 0x0F, (support >> 4) & 0x0F);
}

bool wlan_11n_bw40_allowed(cora_adapter* adapter, UCHAR channel) {
    const USHORT region = adapter->region_code;
    // Channels below 15 are the 2.4 GHz range, where only region 0x61 forbids 40 MHz. Above that
    // range, channels 116 and 132 are refused under regions 0x10, 0x33 and 0x51, and every other
    // channel is allowed.
    if (channel < 15) return region != REGION_NO_40MHZ_24;
    const bool no_40_on_116_132 = region == 0x10 || region == 0x33 || region == 0x51;
    return !(no_40_on_116_132 && (channel == 116 || channel == 132));
}

// Rewrites an HT capability TLV in place over whatever body the caller put after the header. Each
// field is kept, forced or masked according to what the hardware word and the user word for the
// band permit.
void wlan_fill_cap_info(cora_private* priv, UCHAR* ht_cap_tlv, UCHAR channel, USHORT band) {
    cora_adapter* adapter = priv->adapter;
    const ULONG hw = adapter->hw_ht_capability;
    const ULONG usr = user_cap_for_band(adapter, band);
    PRINTM(CORA_PRINT_INFO, "usr_dot_11n_dev_cap= %x Bands:%d\n", usr, band);
    // A feature is offered only when both the hardware word and the user word have its bit; the
    // DEVCAP and CAPINFO bits sit at different positions, so each is mapped by hand.
    auto both = [hw, usr](ULONG bit) { return (hw & usr & bit) != 0; };
    const bool bw40 = wlan_11n_bw40_allowed(adapter, channel);
    put_tlv_header(ht_cap_tlv, ELEM_HT_CAPABILITY, HT_CAP_BODY_SIZE);
    UCHAR* body = ht_cap_tlv + TLV_HEADER_SIZE;

    // Starts from the capability info the body already holds, so bits not touched below, such as
    // bits 2..3 and 12..13, keep their values.
    USHORT info = rd_le16(body + HT_CAP_OFF_INFO);
    auto set_if = [&info](USHORT bit, bool on) { info = static_cast<USHORT>(on ? info | bit : info & ~bit); };
    // 40 MHz and the short guard interval for 40 MHz also need wlan_11n_bw40_allowed for the
    // channel; a channel refused there advertises 20 MHz only.
    set_if(HT_CAPINFO_40MHZ, both(HT_DEVCAP_40MHZ) && bw40);
    set_if(HT_CAPINFO_GREENFIELD, both(HT_DEVCAP_GREENFIELD));
    set_if(HT_CAPINFO_SGI_20, both(HT_DEVCAP_SGI_20));
    set_if(HT_CAPINFO_SGI_40, both(HT_DEVCAP_SGI_40) && bw40);
    // When both words allow receive STBC, only bit 8 is added and bit 9 keeps its prior value;
    // otherwise both bits are cleared.
    if (both(HT_DEVCAP_RX_STBC)) set_if(HT_CAPINFO_RX_STBC_1, true);
    else set_if(HT_CAPINFO_RX_STBC, false);
    // Transmit STBC and delayed block-ack follow the hardware word alone; the 40 MHz intolerant
    // bit follows the user word alone, gated by the channel check.
    set_if(HT_CAPINFO_TX_STBC, (hw & HT_DEVCAP_TX_STBC) != 0);
    set_if(HT_CAPINFO_DELAYED_BA, ((hw >> HT_DEVCAP_DELAYED_BA_SHIFT) & 3) != 0);
    set_if(HT_CAPINFO_40MHZ_INTOLERANT, (usr & HT_DEVCAP_40MHZ_INTOLERANT) != 0 && bw40);
    // LDPC and the larger A-MSDU size are never advertised, whatever the device reports.
    set_if(HT_CAPINFO_LDPC, false);
    set_if(HT_CAPINFO_MAX_AMSDU, false);
    wr_le16(body + HT_CAP_OFF_INFO, info);

    body[HT_CAP_OFF_AMPDU] = static_cast<UCHAR>((body[HT_CAP_OFF_AMPDU] & HT_AMPDU_KEEP) | HT_AMPDU_MAX_LEN_EXP);
    // The low nibble of htstream_cfg is the number of streams. For 0x22 that gives 2, so MCS bytes
    // 0 and 1 become 0xFF and bytes 2..15 are zeroed, dropping any MCS the body held.
    const ULONG streams = adapter->htstream_cfg & 0x0F;
    for (ULONG i = 0; i < HT_CAP_MCS_SIZE; ++i) body[HT_CAP_OFF_MCS + i] = i < streams ? 0xFF : 0x00;
    // The MCS 32 bit is set for bss_mode 1, or when both words allow 40 MHz even if the channel
    // check refused it; otherwise it is left as it was.
    if (priv->role.bss_mode == 1 || both(HT_DEVCAP_40MHZ)) body[HT_CAP_OFF_MCS + HT_CAP_MCS32_BYTE] |= 0x01;
    wr_le16(body + HT_CAP_OFF_EXT, static_cast<USHORT>(rd_le16(body + HT_CAP_OFF_EXT) & ~HT_EXTCAP_BIT_11));
    // The beamforming field is replaced by the per-interface word set through the TX_BF_CAP
    // request.
    wr_le32(body + HT_CAP_OFF_TXBF, priv->tx_bf_cap);
}

// Writes the HT capabilities TLV, then, when the BSS has an HT operation element, an HT
// information TLV for bss_mode 2 and a channel list, then the coexistence and extended
// capabilities TLVs. Returns the bytes written and moves *out past them. Returns 0 when a pointer
// is null, and -1 with nothing written when room is too small.
int wlan_cmd_append_11n_tlv(cora_private* priv, const bss_descriptor* desc, UCHAR** out, ULONG room) {
    if (out == nullptr || *out == nullptr || desc == nullptr) return 0;
    cora_adapter* adapter = priv->adapter;
    ULONG ht_cap_len = 0;
    ULONG ht_info_len = 0;
    ULONG coex_len = 0;
    ULONG ext_len = 0;
    const UCHAR* ht_cap = element_body(desc->ht_cap, &ht_cap_len);
    const UCHAR* ht_info = element_body(desc->ht_info, &ht_info_len);
    const UCHAR* coex = element_body(desc->bss_co_2040, &coex_len);
    const UCHAR* ext = element_body(desc->ext_cap, &ext_len);
    const bool adhoc = priv->role.bss_mode == 2;
    // Everything is measured first: a join either gets all its 11n TLVs or fails.
    ULONG needed = 0;
    if (ht_cap != nullptr) needed += HT_CAP_TLV_SIZE;
    // The HT information TLV is sent only for bss_mode 2; the channel list is sent whenever the
    // BSS has an HT operation element.
    if (ht_info != nullptr) needed += (adhoc ? HT_INFO_TLV_SIZE : 0) + CHANLIST_TLV_SIZE;
    if (coex != nullptr) needed += TLV_ONE_BYTE_SIZE;
    if (ext != nullptr) needed += TLV_ONE_BYTE_SIZE;
    if (needed > room) {
        PRINTM(CORA_PRINT_ERROR, "11n TLVs need %lu bytes, %lu left\n", static_cast<unsigned long>(needed),
               static_cast<unsigned long>(room));
        return -1;
    }
    // The 40 MHz decision uses the hardware word together with the user word for the BSS's band.
    const ULONG usr = user_cap_for_band(adapter, desc->bss_band);
    const bool dev_40 = (adapter->hw_ht_capability & usr & HT_DEVCAP_40MHZ) != 0;
    UCHAR* pos = *out;
    if (ht_cap != nullptr) {
        // Zeroing first means a peer element shorter than the body leaves zeros behind, and min_u
        // stops a longer one at the body size.
        wlan_memset(adapter, pos, 0, HT_CAP_TLV_SIZE);
        wlan_memcpy(adapter, pos + TLV_HEADER_SIZE, ht_cap, min_u(ht_cap_len, HT_CAP_BODY_SIZE));
        // The BSS's own channel is passed, so the 40 MHz checks apply to the channel being joined.
        wlan_fill_cap_info(priv, pos, static_cast<UCHAR>(desc->channel), desc->bss_band);
        PRINTM(CORA_PRINT_INFO, "ASSOC_CMD: Station associating using %s channel BW\n",
               (rd_le16(pos + TLV_HEADER_SIZE) & HT_CAPINFO_40MHZ) != 0 ? "40MHz" : "20MHz");
        DBG_HEXDUMP(CORA_PRINT_CMD, "HT_CAPABILITIES IE", pos, HT_CAP_TLV_SIZE);
        pos += HT_CAP_TLV_SIZE;
    }
    if (ht_info != nullptr) {
        // Missing bytes of a truncated HT operation element read as 0, meaning primary channel 0
        // or no width bits.
        const UCHAR primary = ht_info_len >= 1 ? ht_info[0] : 0;
        const UCHAR width = ht_info_len >= 2 ? ht_info[1] : 0;
        if (adhoc) {
            wlan_memset(adapter, pos, 0, HT_INFO_TLV_SIZE);
            put_tlv_header(pos, TLV_TYPE_HT_INFO, HT_INFO_BODY_SIZE);
            wlan_memcpy(adapter, pos + TLV_HEADER_SIZE, ht_info, min_u(ht_info_len, HT_INFO_BODY_SIZE));
            // Without device 40 MHz support, the copied offset and width bits are cleared, so the
            // peer's 40 MHz setting is not echoed back.
            if (!dev_40) pos[TLV_HEADER_SIZE + 1] &= static_cast<UCHAR>(~HT_INFO_WIDTH_BITS);
            pos += HT_INFO_TLV_SIZE;
        }
        wlan_memset(adapter, pos, 0, CHANLIST_TLV_SIZE);
        put_tlv_header(pos, TLV_TYPE_CHANLIST, CHAN_LIST_ENTRY_SIZE);
        UCHAR radio = wlan_band_to_radio_type(static_cast<UCHAR>(desc->bss_band));
        // The secondary offset goes into bits 4..5 of the radio type byte only when the device
        // allows 40 MHz, the peer's width bit is set and the region permits 40 MHz on the channel.
        // Example: a width byte of 0x07 under those conditions ORs 0x30 into the radio type.
        if (dev_40 && (width & HT_INFO_ANY_WIDTH) != 0 &&
            wlan_11n_bw40_allowed(adapter, static_cast<UCHAR>(desc->channel)))
            radio = static_cast<UCHAR>(radio | ((width & HT_INFO_SEC_OFFSET) << 4));
        pos[TLV_HEADER_SIZE] = radio;
        pos[TLV_HEADER_SIZE + 1] = primary;
        DBG_HEXDUMP(CORA_PRINT_CMD, "ChanList", pos, CHANLIST_TLV_SIZE);
        // The dump includes the two-byte element header, hence the length plus 2.
        DBG_HEXDUMP(CORA_PRINT_CMD, "pht_info", desc->ht_info.ptr, ht_info_len + 2);
        pos += CHANLIST_TLV_SIZE;
    }
    if (coex != nullptr) {
        put_tlv_header(pos, TLV_TYPE_2040_COEX, 1);
        // Only the first body byte of the element is forwarded. These one-byte TLVs are written
        // whole, so they need no zeroing.
        pos[TLV_HEADER_SIZE] = coex_len >= 1 ? coex[0] : 0;
        DBG_HEXDUMP(CORA_PRINT_CMD, "20/40 BSS Coexistence IE", pos, TLV_ONE_BYTE_SIZE);
        pos += TLV_ONE_BYTE_SIZE;
    }
    if (ext != nullptr) {
        put_tlv_header(pos, TLV_TYPE_EXT_CAP, 1);
        pos[TLV_HEADER_SIZE] = ext_len >= 1 ? ext[0] : 0;
        DBG_HEXDUMP(CORA_PRINT_CMD, "Extended Capabilities IE", pos, TLV_ONE_BYTE_SIZE);
        pos += TLV_ONE_BYTE_SIZE;
    }
    // Each branch advances pos by exactly the size counted for it in needed, so the count returned
    // equals needed.
    const int appended = static_cast<int>(pos - *out);
    *out = pos;
    return appended;
}

// Asks the device for a new transmit buffer size after a join. The target is the peer's maximum
// A-MSDU, capped by max_tx_buf_size: 2048 without an HT capability element, otherwise 4096 or 8192
// by bit 11 of its capability info.
cora_status wlan_cfg_tx_buf(cora_private* priv, const bss_descriptor* desc) {
    cora_adapter* adapter = priv->adapter;
    ULONG cap_len = 0;
    const UCHAR* ht_cap = desc != nullptr ? element_body(desc->ht_cap, &cap_len) : nullptr;
    USHORT max_amsdu = 2048;
    if (ht_cap != nullptr)
        max_amsdu = cap_len >= 2 && (rd_le16(ht_cap) & HT_CAPINFO_MAX_AMSDU) != 0 ? 8192 : 4096;
    PRINTM(CORA_PRINT_INFO, "max_amsdu=%d, maxTxBuf=%d\n", max_amsdu, adapter->max_tx_buf_size);
    // Example: a peer with bit 11 set gives 8192; with max_tx_buf_size at 4096, the target is
    // 4096.
    const USHORT wanted = max_amsdu < adapter->max_tx_buf_size ? max_amsdu : adapter->max_tx_buf_size;
    const USHORT curr = adapter->curr_tx_buf_size;
    // The current size is rounded up to the 2048, 4096 or 8192 bucket (0 above 8192), and no
    // command is sent when that already equals the target. The response handler updates
    // curr_tx_buf_size once the device answers.
    const USHORT rounded = curr <= 2048 ? 2048 : curr <= 4096 ? 4096 : curr <= 8192 ? 8192 : 0;
    if (rounded == wanted) return CORA_STATUS_SUCCESS;
    UCHAR size[2];
    // The size travels little-endian as the command's data, which wlan_cmd_recfg_tx_buf reads back
    // with rd_le16.
    wr_le16(size, wanted);
    return wlan_prepare_cmd(priv, HostCmd_CMD_RECFG_TX_BUF, HOST_CMD_ACT_SET, 0, nullptr, size);
}

// --- 20/40 coexistence and transmit beamforming commands -------------------------------------------------------------

namespace {

// Total size of the beamforming command: a second word at byte 10, then the body from byte 12.
constexpr USHORT TX_BF_CFG_SIZE = 23;
constexpr ULONG TX_BF_REC_ADDR = 8;
constexpr ULONG TX_BF_CMD_BODY = 12;
constexpr ULONG TX_BF_PEER_ENTRY_3 = 11;
constexpr ULONG TX_BF_REC_ENTRY_3 = 12;
constexpr ULONG TX_BF_PEER_ENTRY_4 = 7;
constexpr ULONG TX_BF_REC_ENTRY_4 = 7;
// In the response, peer entries for actions 3 and 4 start at byte 13, right after a count byte at
// 12.
constexpr ULONG TX_BF_PEERS_AT = 13;
constexpr USHORT TX_BF_ACT_SET = 1;
constexpr ULONG REQ_RECORD = 4;  // the record of an 11n request behind its sub-command

}  // namespace

cora_status wlan_cmd_11n_2040coex(cora_private*, UCHAR* cmd_buf, USHORT, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* elements = static_cast<const UCHAR*>(data_buf);
    // data_buf holds two consecutive elements whose lengths come from their own length bytes.
    // Example: the coexistence report's array with 3 channels has elements[1] = 1 and elements[4]
    // = 4, so first = 3 and total = 3 + 2 + 4 = 9 bytes are copied after the header.
    const ULONG first = 2UL + elements[1];
    const ULONG total = first + 2UL + elements[first + 1];
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_2040COEX);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(HOST_CMD_HEADER_SIZE + total));
    w.bytes(HOST_CMD_HEADER_SIZE, elements, total);
    // Fails when the writer reports a write it could not make in the command buffer.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// The record: beamforming action u16, second word u16, count u32, body from byte 8.
cora_status wlan_cmd_tx_bf_cfg(cora_private*, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    // Null data fails before the buffer is written.
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* rec = static_cast<const UCHAR*>(data_buf);
    const USHORT bf_action = rd_le16(rec);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_TX_BF_CFG);
    w.u16(HOST_CMD_OFF_SIZE, TX_BF_CFG_SIZE);
    // The whole body from the action field on is zeroed first, so any field an action does not use
    // goes out as 0.
    w.zero(HOST_CMD_OFF_ACTION, TX_BF_CFG_SIZE - HOST_CMD_OFF_ACTION);
    w.u16(HOST_CMD_OFF_ACTION, bf_action);
    w.u16(10, rd_le16(rec + 2));
    // Action 2 carries the peer address on a get as well as on a set; every other get sends only
    // the action and the second word.
    if (bf_action == 2) w.bytes(TX_BF_CMD_BODY, rec + TX_BF_REC_ADDR, CORA_MAC_ADDR_LEN);
    // Any command action other than TX_BF_ACT_SET stops here with success.
    if (cmd_action != TX_BF_ACT_SET) return CORA_STATUS_SUCCESS;
    switch (bf_action) {
    // Set layouts, record offset to command offset. Action 0: 4 bytes 8→12, a u16 12→16, a byte
    // 14→18. Action 1: the address 8→12. Action 2: a u16 14→18 after its address. Action 3: the
    // address plus 3 bytes 16→20. Action 4: the address plus byte 14→18.
    case 0:
        w.bytes(TX_BF_CMD_BODY, rec + 8, 4);
        w.u16(16, rd_le16(rec + 12));
        w.u8(18, rec[14]);
        break;
    case 1: w.bytes(TX_BF_CMD_BODY, rec + TX_BF_REC_ADDR, CORA_MAC_ADDR_LEN); break;
    case 2: w.u16(18, rd_le16(rec + 14)); break;
    case 3:
        w.bytes(TX_BF_CMD_BODY, rec + TX_BF_REC_ADDR, CORA_MAC_ADDR_LEN);
        w.bytes(20, rec + 16, 3);
        break;
    case 4:
        w.bytes(TX_BF_CMD_BODY, rec + TX_BF_REC_ADDR, CORA_MAC_ADDR_LEN);
        w.u8(18, rec[14]);
        break;
    // An unknown beamforming action fails only on a set; a get with it has already returned
    // success.
    default: return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// The peer lists of actions 3 and 4 are as long as a count byte says: only what both the response and the
// request's record hold is taken, and a longer list fails the request.
cora_status wlan_ret_tx_bf_cfg(cora_private*, UCHAR* resp, cora_ioctl_req* request) {
    // Copies the response into the request's record after its sub-command. Each action first
    // checks that the response holds its fields, and refuses the request otherwise.
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_reader r = resp_reader(resp);
    UCHAR* record = req_record(request, REQ_RECORD);
    // The record has payload_len minus the 4-byte sub-command; with no record the writer gets room
    // 0, and the final out.ok check decides the result.
    const ULONG room = record != nullptr ? request->payload_len - REQ_RECORD : 0;
    cora_writer out{record, room};
    USHORT bf_action = 0;
    // A response without an action word refuses the request; otherwise the action is echoed at
    // record byte 0.
    if (!r.u16(HOST_CMD_OFF_ACTION, &bf_action)) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    out.u16(0, bf_action);
    UCHAR count = 0;
    switch (bf_action) {
    case 0:
        // Each check covers the response bytes its case reads: 7 bytes from byte 12 for actions 0
        // and 1, and 8 for action 2.
        if (!r.has(12, 7)) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        out.bytes(8, resp + 12, 4);
        out.u16(12, r.at16(16));
        out.u8(14, r.at8(18));
        break;
    case 1:
        if (!r.has(12, 7)) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        out.bytes(8, resp + 12, CORA_MAC_ADDR_LEN);
        out.u8(14, r.at8(18));
        break;
    case 2:
        if (!r.has(12, 8)) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        out.bytes(8, resp + 12, CORA_MAC_ADDR_LEN);
        out.u16(14, r.at16(18));
        break;
    case 3:
    case 4: {
        const bool three = bf_action == 3;
        // Response entries are 11 bytes for action 3 and 7 for action 4; record entries are 12 and
        // 7 bytes, starting at record byte 8.
        const ULONG in_size = three ? TX_BF_PEER_ENTRY_3 : TX_BF_PEER_ENTRY_4;
        const ULONG out_size = three ? TX_BF_REC_ENTRY_3 : TX_BF_REC_ENTRY_4;
        const ULONG out_last = three ? 11 : 7;  // bytes of an entry the record receives, from its address on
        if (!r.u8(12, &count)) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        // Both sides are checked before any entry is copied: the response must hold count whole
        // entries, and the record must have room for the last entry's used bytes. Example: action
        // 3 with 3 peers needs response bytes 13..45 and record bytes up to 32 + 11 = 43.
        if (count != 0 && (!r.has(TX_BF_PEERS_AT, count * in_size) ||
                           !out.fits(TX_BF_REC_ADDR + (count - 1UL) * out_size, out_last))) {
            PRINTM(CORA_PRINT_ERROR, "TX_BF_CFG: %d peers do not fit\n", count);
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        // The count goes to record byte 4 as a u32 even when it is 0, in which case no entries are
        // copied.
        out.u32(4, count);
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR* entry = resp + TX_BF_PEERS_AT + i * in_size;
            const ULONG at = TX_BF_REC_ADDR + i * out_size;
            out.bytes(at, entry, CORA_MAC_ADDR_LEN);
            // Action 3 keeps address bytes 0..5 and bytes 8..10 of each entry, skipping 6..7;
            // action 4 keeps the address and byte 6.
            if (three) out.bytes(at + 8, entry + 8, 3);
            else out.u8(at + 6, entry[6]);
        }
        break;
    }
    // An unknown action fails without refusing the request.
    default: return CORA_STATUS_FAILURE;
    }
    return out.ok ? CORA_STATUS_SUCCESS : req_refuse(request, CORA_ERROR_BAD_REQUEST);
}

// --- the 802.11n configuration requests ---------------------------------------------------------------------------

namespace {

// The smallest request payload the dispatcher accepts for any 11n sub-command.
constexpr ULONG N11_PAYLOAD_MIN = 132;
constexpr USHORT N11_CFG_SIZE = 16;
constexpr ULONG N11_CAP_40MHZ = 1UL << 17;
constexpr ULONG N11_CAP_INTOLERANT_40 = 1UL << 8;
// Priority value meaning no aggregation for a TID; it is accepted alongside 0..7.
constexpr UCHAR N11_NO_AGGREGATION = 0xFF;

// Set: a capability the device lacks (the 40 MHz intolerant bit excepted) is refused; the selector picks the band.
cora_status wlan_11n_ioctl_htusrcfg(cora_adapter* adapter, cora_ioctl_req* request) {
    // The capability word is at payload 4 and the band selector at 8; a get also reads a flag at
    // 12.
    const ULONG capability = req_u32(request, 4);
    const ULONG selector = req_u32(request, 8);
    if (request->action == CORA_ACT_SET) {
        // Every set bit must be in hw_ht_capability, except the 40 MHz intolerant bit. Example:
        // asking for greenfield (bit 29) on hardware without it is refused.
        if ((capability & ~N11_CAP_INTOLERANT_40 & ~adapter->hw_ht_capability) != 0) {
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        // Selector 1 stores the 2.4 GHz word, 2 the 5 GHz word and 0 both; any other selector
        // stores nothing and still succeeds.
        if (selector == 1) {
            adapter->usr_dot_11n_dev_cap_bg = capability;
            PRINTM(CORA_PRINT_INFO, "Set: UsrDot11nCap for 2.4GHz 0x%x\n", capability);
        } else if (selector == 2) {
            adapter->usr_dot_11n_dev_cap_a = capability;
            PRINTM(CORA_PRINT_INFO, "Set: UsrDot11nCap for 5GHz 0x%x\n", capability);
        } else if (selector == 0) {
            adapter->usr_dot_11n_dev_cap_bg = capability;
            adapter->usr_dot_11n_dev_cap_a = capability;
            PRINTM(CORA_PRINT_INFO, "Set: UsrDot11nCap for 2.4GHz and 5GHz 0x%x\n", capability);
        }
        return CORA_STATUS_SUCCESS;
    }
    cora_writer out = req_writer(request);
    // A nonzero word at 12 returns the hardware word. Otherwise selectors 1 and 2 return their
    // user word, and any other selector leaves the payload as it came.
    if (req_u32(request, 12) != 0) {
        out.u32(4, adapter->hw_ht_capability);
    } else if (selector == 1) {
        out.u32(4, adapter->usr_dot_11n_dev_cap_bg);
        PRINTM(CORA_PRINT_INFO, "Get: UsrDot11nCap for 2.4GHz 0x%x\n", adapter->usr_dot_11n_dev_cap_bg);
    } else if (selector == 2) {
        out.u32(4, adapter->usr_dot_11n_dev_cap_a);
        PRINTM(CORA_PRINT_INFO, "Get: UsrDot11nCap for 5GHz 0x%x\n", adapter->usr_dot_11n_dev_cap_a);
    }
    return CORA_STATUS_SUCCESS;
}

// The stored word is what wlan_fill_cap_info writes into the beamforming field of each HT
// capability TLV built for this interface.
cora_status wlan_11n_ioctl_tx_bf_cap(cora_private* priv, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) priv->tx_bf_cap = req_u32(request, 4);
    else req_writer(request).u32(4, priv->tx_bf_cap);
    return CORA_STATUS_SUCCESS;
}

// Region code, width-request flag, HT capability information, channel count, then the channels.
constexpr ULONG COEX_OFF_REGION = 4;
// Byte 5 is a flag, byte 6 a u16 HT capability info, byte 8 a u32 channel count, and the channels
// follow one byte each from byte 12.
constexpr ULONG COEX_OFF_WIDTH_REQ = 5;
constexpr ULONG COEX_OFF_HT_CAP = 6;
constexpr ULONG COEX_OFF_COUNT = 8;
constexpr ULONG COEX_OFF_CHANNELS = 12;
// The most channels an operating class row can list, and so the most a single coexistence command
// reports.
constexpr ULONG OPCLASS_MAX_CHANNELS = 14;
constexpr UCHAR ELEM_2040_COEX = 72;
constexpr UCHAR ELEM_2040_INTOLERANT_REPORT = 73;
// Bits of the coexistence element's information byte: 40 MHz intolerant and width request.
constexpr UCHAR COEX_INFO_INTOLERANT = 0x02;
constexpr UCHAR COEX_INFO_WIDTH_REQ = 0x04;

// An operating class with its channels; only the first count entries are used.
struct opclass_row {
    UCHAR opclass;
    UCHAR channels[OPCLASS_MAX_CHANNELS];
    UCHAR count;
};
// The operating classes that apply under one region code.
struct region_class_row {
    ULONG region;
    const opclass_row* classes;
    ULONG count;
};
constexpr opclass_row kClassUs[] = {{32, {1, 2, 3, 4, 5, 6, 7}, 7}, {33, {5, 6, 7, 8, 9, 10, 11}, 7}};
constexpr opclass_row kClassEu[] = {{11, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9}, {12, {5, 6, 7, 8, 9, 10, 11, 12, 13}, 9}};
constexpr opclass_row kClassJp[] = {{56, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9}, {57, {5, 6, 7, 8, 9, 10, 11, 12, 13}, 9}};
// A region without a row here makes a coexistence report fail.
constexpr region_class_row region_class_chan[] = {{0x10, kClassUs, 2}, {0x30, kClassEu, 2}, {0x40, kClassJp, 2}};

// The report's channels that belong to the class, in the class's order, each as often as the report lists it.
ULONG wlan_11n_get_opclass_channels(const opclass_row& row, const UCHAR* report, ULONG report_count, UCHAR* out) {
    // Example with class channels 1..7 and a report of {6, 1, 6, 11}: the result is {1, 6, 6},
    // since 11 is outside the class. At most 14 are kept, which the caller's buffer is sized for.
    ULONG n = 0;
    for (ULONG c = 0; c < row.count; ++c)
        for (ULONG i = 0; i < report_count; ++i)
            if (report[i] == row.channels[c] && n < OPCLASS_MAX_CHANNELS) out[n++] = report[i];
    return n;
}

// Only a set is served; one coexistence command per class of the region with a reported channel.
cora_status wlan_11n_ioctl_2040_coex_report(cora_adapter* adapter, cora_private* priv, cora_ioctl_req* request) {
    (void)adapter;
    // Any action other than a set is rejected with CORA_STATUS_INVAL.
    if (request->action != CORA_ACT_SET) {
        PRINTM(CORA_PRINT_ERROR, "No GET optionn\n");
        return CORA_STATUS_INVAL;
    }
    const UCHAR region = request->payload[COEX_OFF_REGION];
    // The count is in channel bytes. Only the dispatcher calls this, and it passes payloads of at
    // least 132 bytes, so payload_len minus 12 cannot wrap in the check below.
    const ULONG count = req_u32(request, COEX_OFF_COUNT);
    // The channel list must lie inside the payload the request brought.
    if (count > request->payload_len - COEX_OFF_CHANNELS) {
        PRINTM(CORA_PRINT_ERROR, "20/40 coex report: %lu channels do not fit the request\n",
               static_cast<unsigned long>(count));
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    const region_class_row* row = nullptr;
    // Region codes are unique in the table, so at most one row matches.
    for (const region_class_row& r : region_class_chan)
        if (r.region == region) row = &r;
    if (row == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "No region_class_chan table found for this region\n");
        return CORA_STATUS_FAILURE;
    }
    UCHAR info = 0;
    // Bit 14 of the supplied HT capability info is its 40 MHz intolerant bit.
    if ((req_u16(request, COEX_OFF_HT_CAP) & (1U << 14)) != 0) info |= COEX_INFO_INTOLERANT;
    if (request->payload[COEX_OFF_WIDTH_REQ] != 0) info |= COEX_INFO_WIDTH_REQ;
    cora_status ret = CORA_STATUS_SUCCESS;
    for (ULONG k = 0; k < row->count; ++k) {
        // Layout: the coexistence element (ID, length 1, info byte), then the intolerant channel
        // report (ID, length, operating class) followed by its channels. The report length is
        // filled in per class below.
        UCHAR elements[3 + 3 + OPCLASS_MAX_CHANNELS] = {ELEM_2040_COEX, 1, info, ELEM_2040_INTOLERANT_REPORT};
        const ULONG n = wlan_11n_get_opclass_channels(row->classes[k], request->payload + COEX_OFF_CHANNELS, count,
                                                      elements + 6);
        // A class with none of the reported channels sends no command.
        if (n == 0) continue;
        elements[4] = static_cast<UCHAR>(1 + n);
        elements[5] = row->classes[k].opclass;
        // The report length counts the class byte plus n channels. With several commands, the
        // status returned is that of the last one queued, or success if none was queued.
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_11N_2040COEX, HOST_CMD_ACT_SET, 0, nullptr, elements);
    }
    return ret;
}

// Refused while connected; TID by TID, a bad value stops the store (earlier TIDs keep theirs).
cora_status wlan_11n_ioctl_aggr_prio_tbl(cora_private* priv, cora_ioctl_req* request) {
    // A get writes the A-MPDU priorities from payload byte 4 and the A-MSDU priorities from byte
    // 12, one byte per TID.
    cora_writer out = req_writer(request);
    if (request->action == CORA_ACT_GET) {
        for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
            out.u8(4 + tid, priv->aggr_prio_tbl[tid].ampdu_prio);
            out.u8(12 + tid, priv->aggr_prio_tbl[tid].amsdu_prio);
        }
        return CORA_STATUS_SUCCESS;
    }
    // A set while media is connected is refused with no entry changed.
    if (flag_read(priv->role.media_connected) != 0) {
        PRINTM(CORA_PRINT_ERROR, "Can not set aggr priority table in connected state\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    const UCHAR* bytes = request->payload;
    // Values are checked and stored TID by TID, and a bad value stops the loop. A TID's A-MPDU
    // value is stored before its A-MSDU value is checked. Example: an A-MPDU value of 9 at TID 3
    // leaves TIDs 0..2 updated and TID 3 untouched.
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        const UCHAR ampdu = bytes[4 + tid];
        if (ampdu > 7 && ampdu != N11_NO_AGGREGATION) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        priv->aggr_prio_tbl[tid].ampdu_prio = ampdu;
        // The in-use copy is reset to the new priority as well.
        priv->aggr_prio_tbl[tid].ampdu_prio_in_use = ampdu;
        const UCHAR amsdu = bytes[12 + tid];
        if (amsdu > 7 && amsdu != N11_NO_AGGREGATION) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        priv->aggr_prio_tbl[tid].amsdu_prio = amsdu;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_max_tx_buf_size(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        const ULONG size = req_u32(request, 4);
        // Only 2048, 4096 and 8192 are accepted; wlan_cfg_tx_buf caps its target by this value.
        if (size != 2048 && size != 4096 && size != 8192) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        adapter->max_tx_buf_size = static_cast<USHORT>(size);
    } else {
        req_writer(request).u32(4, adapter->max_tx_buf_size);
    }
    // Both a get and an accepted set report 8 bytes done.
    req_set_bytes_done(request, 8);
    return CORA_STATUS_SUCCESS;
}

// Get only. Returns the 16-byte MCS set at payload 4, built as in wlan_fill_cap_info, except that
// the 40 MHz test here uses the user words of both bands together.
cora_status wlan_11n_ioctl_supported_mcs_set(cora_adapter* adapter, cora_private* priv, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        PRINTM(CORA_PRINT_ERROR, "Set operation is not supported\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    cora_writer out = req_writer(request);
    const ULONG streams = adapter->htstream_cfg & 0x0F;
    for (ULONG i = 0; i < 16; ++i) out.u8(4 + i, i < streams ? 0xFF : 0x00);
    const bool user_40 = ((adapter->usr_dot_11n_dev_cap_bg | adapter->usr_dot_11n_dev_cap_a) & N11_CAP_40MHZ) != 0;
    if (priv->role.bss_mode == 1 || ((adapter->hw_ht_capability & N11_CAP_40MHZ) != 0 && user_40)) {
        UCHAR byte4 = 0;
        // Payload byte 8 is MCS byte 4, just written above; its bit 0 is MCS 32.
        req_reader(request).u8(8, &byte4);
        out.u8(8, static_cast<UCHAR>(byte4 | 0x01));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_stream_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    UCHAR value = 0;
    // The value at payload 4 is read before the action is checked, and stays 0 when absent.
    req_reader(request).u8(4, &value);
    if (request->action == CORA_ACT_GET) {
        req_writer(request).u8(4, adapter->htstream_cfg);
        return CORA_STATUS_SUCCESS;
    }
    // Actions other than get and set change nothing.
    if (request->action != CORA_ACT_SET) return CORA_STATUS_SUCCESS;
    // 0x11 is always accepted; 0x22 is accepted only when hw_dev_mcs_support is not 0x11. The low
    // nibble becomes the stream count used for the MCS sets.
    if (value == 0x11 || (value == 0x22 && adapter->hw_dev_mcs_support != 0x11)) {
        adapter->htstream_cfg = value;
        return CORA_STATUS_SUCCESS;
    }
    // 0x22 on such hardware fails without refusing the request; any other value is refused as a
    // bad request.
    if (value == 0x22) {
        PRINTM(CORA_PRINT_ERROR, "HW does not support this mode\n");
        return CORA_STATUS_FAILURE;
    }
    PRINTM(CORA_PRINT_ERROR, "Invalid stream mode\n");
    return req_refuse(request, CORA_ERROR_BAD_REQUEST);
}

}  // namespace

// Command 0x00CD: action, then the request's two u16 words at 10 and 12.
cora_status wlan_cmd_11n_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    // Without data, only the header and the zero word at 14 are written.
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_CFG);
    w.u16(HOST_CMD_OFF_SIZE, N11_CFG_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    if (data_buf != nullptr) {
        const auto* words = static_cast<const UCHAR*>(data_buf);
        w.u16(10, rd_le16(words));
        w.u16(12, rd_le16(words + 2));
    }
    w.u16(14, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_11n_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // Copies the response words at 10 and 12 back to payload 4 and 6, each only if present; a
    // command with no request is ignored.
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    USHORT first = 0;
    USHORT second = 0;
    if (r.u16(10, &first)) out.u16(4, first);
    if (r.u16(12, &second)) out.u16(6, second);
    return CORA_STATUS_SUCCESS;
}

void wlan_11n_init_aggr_prio(cora_private* priv) {
    // Default ranks per TID; TIDs 6 and 7 get no aggregation.
    static constexpr UCHAR kRanks[CORA_MAX_TID] = {2, 0, 1, 3, 4, 5, N11_NO_AGGREGATION, N11_NO_AGGREGATION};
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        // In cora_aggr_prio's declaration order, the first two members take the TID's rank and the
        // third takes N11_NO_AGGREGATION.
        priv->aggr_prio_tbl[tid] = cora_aggr_prio{kRanks[tid], kRanks[tid], N11_NO_AGGREGATION};
    }
}

// The 11n request dispatcher: a payload shorter than 132 bytes is refused with the bytes needed.
cora_status wlan_11n_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    // A short payload is answered with the 132 bytes needed, before any sub-command is looked at.
    if (request->payload_len < N11_PAYLOAD_MIN) {
        PRINTM(CORA_PRINT_INFO, "CORA bss IOCTL length is too short.\n");
        return req_short_payload(request, N11_PAYLOAD_MIN);
    }
    cora_private* priv = req_priv(adapter, request);
    switch (req_sub_command(request)) {
        // Three sub-commands are forwarded to the device as host commands carrying the request's
        // host action; the others are answered here from adapter or interface state.
        case CORA_OID_11N_CFG_TX:
            return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_11N_CFG, req_host_action(request), 4);
        case CORA_OID_11N_HTCAP_CFG: return wlan_11n_ioctl_htusrcfg(adapter, request);
        case CORA_OID_11N_CFG_ADDBA_REJECT: return wlan_11n_ioctl_addba_reject(adapter, request);
        case CORA_OID_11N_CFG_AGGR_PRIO_TBL: return wlan_11n_ioctl_aggr_prio_tbl(priv, request);
        case CORA_OID_11N_CFG_ADDBA_PARAM: return wlan_11n_ioctl_addba_param(adapter, request);
        case CORA_OID_11N_FLUSH_ACTIVE_STREAMS: return wlan_bss_ioctl_flush_active_streams(adapter, request);
        case CORA_OID_11N_CFG_MAX_TX_BUF_SIZE: return wlan_11n_ioctl_max_tx_buf_size(adapter, request);
        case CORA_OID_11N_CFG_AMSDU_AGGR_CTRL:
            return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_AMSDU_AGGR_CTRL, req_host_action(request), 4);
        case CORA_OID_11N_SUPPORTED_MCS_SET: return wlan_11n_ioctl_supported_mcs_set(adapter, priv, request);
        case CORA_OID_11N_TX_BF_CAP: return wlan_11n_ioctl_tx_bf_cap(priv, request);
        case CORA_OID_11N_TX_BF_CFG:
            return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_TX_BF_CFG, req_host_action(request), 4);
        case CORA_OID_11N_2040_COEX_REPORT: return wlan_11n_ioctl_2040_coex_report(adapter, priv, request);
        case CORA_OID_11N_CFG_STREAM_CFG: return wlan_11n_ioctl_stream_cfg(adapter, request);
        // Unknown sub-commands are refused.
        default: return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
}
