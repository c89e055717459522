// Frame helpers of the three interface forms, rewriting received frames into them, received management frames.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

constexpr ULONG kFrameTypeDot11 = 2;
// Bits of the frame control's second byte; together they choose which address slot holds the
// receiver or the transmitter, and whether the four-address 30-byte header is used.
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kFromDs = 0x02;
constexpr ULONG kDot11Header = 24;
constexpr ULONG kDot11HeaderWds = 30;
constexpr ULONG kQosControl = 2;
// Compared with frame[0] >> 4, which is the subtype nibble alone; the type bits are not checked by
// that test.
constexpr UCHAR kQosSubtype = 8;
constexpr UCHAR kQosAmsduPresent = 0x80;  // bit 7 of the QoS control field
constexpr ULONG kEthAddrOffsetSrc = 6;
constexpr ULONG kEthTypeOffset = 12;
// The first three 802.11 address fields, each after the two-byte frame control and the two-byte
// duration.
constexpr ULONG kDot11Addr1 = 4;
constexpr ULONG kDot11Addr2 = 10;
constexpr ULONG kDot11Addr3 = 16;
constexpr ULONG kEthToEth2Shift = 8;      // the LLC/SNAP header less its EtherType
constexpr ULONG kSnapProbeLen = 8;        // bytes at frame offset 14 the rewrite looks at
// The EtherType inside an LLC/SNAP-wrapped 802.3 frame: the six SNAP bytes follow the Ethernet
// header, and the type follows them.
constexpr ULONG kEapolSnapTypeOffset = 20;
constexpr ULONG kRxDumpMax = 48;
constexpr ULONG kMgmtLenField = 2;
constexpr ULONG kMgmtExtra = 30;  // the frame as counted: L + 30 bytes from the header on
constexpr ULONG kEventHeaderForSum = 16;
constexpr UCHAR kSubtypeBeacon = 8;
constexpr UCHAR kSubtypeAction = 13;
constexpr ULONG kRxSnapLevel = CORA_PRINT_HEXDUMP | CORA_PRINT_INFO;

// Compared byte for byte right after the Ethernet header; only this exact pattern triggers the
// Ethernet II rewrite in wlan_rx_eth_frame.
constexpr UCHAR kLlcSnap[LLC_SNAP_SIZE] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// Inline: every received frame passes it more than once.
[[gnu::always_inline]] inline bool form_ok(cora_private* priv, const UCHAR* frame) {
    // Each test is an assertion, so a null pointer or a frame_type above 2 makes every public
    // helper below fail before it reads the frame.
    return CORA_ASSERT(priv != nullptr) && CORA_ASSERT(frame != nullptr) &&
           CORA_ASSERT(priv->frame_type <= kFrameTypeDot11);
}

bool is_dot11(const cora_private* priv) { return priv->frame_type == kFrameTypeDot11; }

void copy_addr(UCHAR* out, const UCHAR* from) { __builtin_memcpy(out, from, CORA_MAC_ADDR_LEN); }

ULONG ra_offset(const cora_private* priv, const UCHAR* frame) {
    if (!is_dot11(priv)) return 0;
    // 802.11 with ToDS set takes the receiver from address 3, and otherwise from address 1;
    // Ethernet frames give the destination at offset 0.
    return (frame[1] & kToDs) != 0 ? kDot11Addr3 : kDot11Addr1;
}

ULONG ta_offset(const cora_private* priv, const UCHAR* frame) {
    if (!is_dot11(priv)) return kEthAddrOffsetSrc;
    // Only FromDS without ToDS takes the transmitter from address 3; every other combination,
    // including both bits set, uses address 2.
    return (frame[1] & (kToDs | kFromDs)) == kFromDs ? kDot11Addr3 : kDot11Addr2;
}

bool same_bytes(const UCHAR* a, const UCHAR* b, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The fields of a receive descriptor this file reads.
struct rxpd_view {
    USHORT length;
    USHORT offset;
    USHORT type;
};
// All three fields are little-endian 16-bit values at the descriptor's RXPD_OFF_* offsets.
rxpd_view read_rxpd(const UCHAR* rxpd) {
    return {rd_le16(rxpd + RXPD_OFF_PKT_LEN), rd_le16(rxpd + RXPD_OFF_PKT_OFFSET), rd_le16(rxpd + RXPD_OFF_PKT_TYPE)};
}

// Moves the buffer onto the frame now starting at new_start: the descriptor's place is kept in rx_word.
void move_onto(cora_buffer* buffer, const UCHAR* rxpd, const UCHAR* new_start) {
    // Measured from the descriptor, so the step covers the descriptor and the frame offset, plus
    // eight more when snap_to_eth2 ran; e.g. data_len 100 and a step of 28 leave data_len 72.
    const auto distance = static_cast<ULONG>(new_start - rxpd);
    // The old data_offset is saved before it moves, so the descriptor's place can still be found
    // afterwards.
    buffer->rx_word = buffer->data_offset;
    buffer->data_len = distance <= buffer->data_len ? buffer->data_len - distance : 0;
    buffer->data_offset += distance;
    // Cleared so that wlan_rx_give_back hands the buffer to the OS callback instead of counting
    // down a parent.
    buffer->parent_buffer = nullptr;
}

// 802.3 with LLC/SNAP to Ethernet II: the two addresses move eight bytes on, over the SNAP header.
UCHAR* snap_to_eth2(UCHAR* frame) {
    // The source address moves first, over the SNAP header; copying the destination first would
    // overwrite bytes 8-11 of the source before they were read.
    for (ULONG i = CORA_MAC_ADDR_LEN; i-- > 0;) frame[ETH_HEADER_SIZE + i] = frame[kEthAddrOffsetSrc + i];
    for (ULONG i = CORA_MAC_ADDR_LEN; i-- > 0;) frame[kEthToEth2Shift + i] = frame[i];
    // The new frame starts eight bytes in: destination, source, then the SNAP header's EtherType,
    // which together form an Ethernet II header.
    return frame + kEthToEth2Shift;
}

// The bytes from the frame on that the buffer holds (the caller set data_len to offset + length).
ULONG frame_room(const cora_buffer* buffer, ULONG frame_offset) {
    // Clamped to zero when the frame offset lies past data_len, so the callers' size checks fail
    // instead of wrapping.
    return frame_offset <= buffer->data_len ? buffer->data_len - frame_offset : 0;
}

}  // namespace

cora_status wlan_frame_get_ra(cora_private* priv, const UCHAR* frame, UCHAR* addr) {
    if (!form_ok(priv, frame)) return CORA_STATUS_FAILURE;
    copy_addr(addr, frame + ra_offset(priv, frame));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_frame_get_ta(cora_private* priv, const UCHAR* frame, UCHAR* addr) {
    if (!form_ok(priv, frame)) return CORA_STATUS_FAILURE;
    copy_addr(addr, frame + ta_offset(priv, frame));
    return CORA_STATUS_SUCCESS;
}

USHORT wlan_frame_get_hdr_size(cora_private* priv, const UCHAR* frame) {
    if (!form_ok(priv, frame)) return 0;
    if (!is_dot11(priv)) return static_cast<USHORT>(ETH_HEADER_SIZE);
    // Both ToDS and FromDS set means four addresses and a 30-byte header; a QoS subtype adds the
    // two-byte QoS control, e.g. 30 + 2 = 32.
    ULONG size = (frame[1] & (kToDs | kFromDs)) == (kToDs | kFromDs) ? kDot11HeaderWds : kDot11Header;
    if ((frame[0] >> 4) == kQosSubtype) size += kQosControl;
    return static_cast<USHORT>(size);
}

void wlan_frame_clear_amsdu_present(UCHAR* frame, ULONG header_size) {
    // The QoS control is the header's last two bytes, so header_size must cover at least those.
    if ((frame[0] >> 4) != kQosSubtype || header_size < kQosControl) return;
    frame[header_size - kQosControl] = static_cast<UCHAR>(frame[header_size - kQosControl] & ~kQosAmsduPresent);
}

cora_status wlan_frame_get_type(cora_private* priv, const UCHAR* frame, USHORT* type) {
    if (!form_ok(priv, frame)) return CORA_STATUS_FAILURE;
    // On 802.11 the EtherType follows the header and the LLC/SNAP bytes, e.g. bytes 30-31 after a
    // 24-byte header; on Ethernet it is bytes 12-13. Both are read big-endian.
    const ULONG at = is_dot11(priv) ? wlan_frame_get_hdr_size(priv, frame) + LLC_SNAP_SIZE : kEthTypeOffset;
    *type = static_cast<USHORT>((frame[at] << 8) | frame[at + 1]);
    return CORA_STATUS_SUCCESS;
}

bool wlan_frame_is_eapol(cora_private* priv, const UCHAR* frame) {
    USHORT type = 0;
    return wlan_frame_get_type(priv, frame, &type) == CORA_STATUS_SUCCESS && type == ETH_TYPE_EAPOL;
}

bool wlan_frame_holds_ra(cora_private* priv, const UCHAR* frame, ULONG length) {
    if (!form_ok(priv, frame)) return false;
    // frame[1] must be readable before ra_offset looks at its DS bits.
    if (is_dot11(priv) && length < 2) return false;
    // e.g. an 802.11 frame with ToDS set needs 16 + 6 = 22 bytes, while an Ethernet frame needs 6.
    return length >= ra_offset(priv, frame) + CORA_MAC_ADDR_LEN;
}

namespace {

// Whether a frame of length bytes holds both addresses, and where they stand. Inline: every received frame asks.
[[gnu::always_inline]] inline bool addrs_fit(cora_private* priv, const UCHAR* frame, ULONG length, ULONG* pra,
                                                ULONG* pta) {
    if (!form_ok(priv, frame)) return false;
    if (!is_dot11(priv)) {
        *pra = ra_offset(priv, frame);
        *pta = ta_offset(priv, frame);
        // Both Ethernet addresses lie within bytes 0-11, so 12 bytes cover them.
        return length >= kEthTypeOffset;
    }
    if (length < 2) return false;
    *pra = ra_offset(priv, frame);
    *pta = ta_offset(priv, frame);
    const ULONG ra_end = *pra + CORA_MAC_ADDR_LEN;
    const ULONG ta_end = *pta + CORA_MAC_ADDR_LEN;
    // The later of the two address ends decides: with only FromDS set, the transmitter ends at
    // byte 22, so 22 bytes are needed.
    return length >= (ra_end > ta_end ? ra_end : ta_end);
}

}  // namespace

bool wlan_frame_holds_addrs(cora_private* priv, const UCHAR* frame, ULONG length) {
    ULONG ra = 0;
    ULONG ta = 0;
    return addrs_fit(priv, frame, length, &ra, &ta);
}

bool wlan_frame_read_addrs(cora_private* priv, const UCHAR* frame, ULONG length, UCHAR* ra, UCHAR* ta) {
    ULONG ra_at = 0;
    ULONG ta_at = 0;
    if (!addrs_fit(priv, frame, length, &ra_at, &ta_at)) return false;
    copy_addr(ra, frame + ra_at);
    copy_addr(ta, frame + ta_at);
    return true;
}

bool wlan_frame_holds_type(cora_private* priv, const UCHAR* frame, ULONG length) {
    if (!form_ok(priv, frame)) return false;
    if (!is_dot11(priv)) return length >= ETH_HEADER_SIZE;
    // For a plain 24-byte header this is 24 + 6 + 2 = 32 bytes; the length >= 2 test comes first
    // because the header size reads the frame control.
    return length >= 2 && length >= static_cast<ULONG>(wlan_frame_get_hdr_size(priv, frame)) + LLC_SNAP_SIZE + 2;
}

bool wlan_frame_is_eapol(cora_private* priv, const UCHAR* frame, ULONG length) {
    // The length check runs first, so the one-argument form never reads past length.
    return wlan_frame_holds_type(priv, frame, length) && wlan_frame_is_eapol(priv, frame);
}

void wlan_rx_eth_frame(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd) {
    if (!form_ok(priv, rxpd) || !CORA_ASSERT(buffer != nullptr)) return;
    const rxpd_view pd = read_rxpd(rxpd);
    UCHAR* frame = cora_buffer_bytes(buffer) + pd.offset;
    UCHAR* start = frame;
    // room counts the bytes from the frame on; both branches test it before touching the bytes
    // after the Ethernet header.
    const ULONG room = frame_room(buffer, pd.offset);
    if (room >= ETH_HEADER_SIZE + LLC_SNAP_SIZE && same_bytes(frame + ETH_HEADER_SIZE, kLlcSnap, LLC_SNAP_SIZE)) {
        start = snap_to_eth2(frame);
    } else if (room >= ETH_HEADER_SIZE + kSnapProbeLen) {
        // Without a SNAP header the frame is kept as it is, and only the bytes where one would
        // stand are dumped.
        DBG_HEXDUMP(kRxSnapLevel, "RX Data: LLC/SNAP", frame + ETH_HEADER_SIZE, kSnapProbeLen);
    }
    move_onto(buffer, rxpd, start);
}

cora_status wlan_rx_802_3_frame(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd) {
    if (!form_ok(priv, rxpd) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    const rxpd_view pd = read_rxpd(rxpd);
    UCHAR* frame = cora_buffer_bytes(buffer) + pd.offset;
    UCHAR* start = frame;
    if (frame_room(buffer, pd.offset) >= ETH_HEADER_SIZE + kSnapProbeLen) {
        DBG_HEXDUMP(kRxSnapLevel, "RX Data: LLC/SNAP", frame + ETH_HEADER_SIZE, kSnapProbeLen);
        // Only EAPOL (EtherType 0x888E inside the SNAP header) is rewritten to Ethernet II; every
        // other frame keeps its 802.3 form.
        if (frame[kEapolSnapTypeOffset] == 0x88 && frame[kEapolSnapTypeOffset + 1] == 0x8E) start = snap_to_eth2(frame);
    }
    move_onto(buffer, rxpd, start);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_rx_set_pkt_offset(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd) {
    if (!form_ok(priv, rxpd) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    const rxpd_view pd = read_rxpd(rxpd);
    // Unlike the two rewrites above, this leaves the frame bytes alone and passes the descriptor's
    // length, offset and type on as read.
    wlan_rx_move_to_frame(buffer, pd.length, pd.offset, pd.type);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_rx_give_back(cora_adapter* adapter, cora_buffer* buffer, cora_status status) {
    // A buffer with a parent is a slice of a larger receive buffer and goes back through the
    // parent's child count; any other buffer goes to the OS callback, and a missing callback
    // yields failure.
    if (buffer->parent_buffer != nullptr) return wlan_recv_packet_complete(adapter, buffer, status);
    if (adapter->callbacks.os_recv_complete == nullptr) return CORA_STATUS_FAILURE;
    return adapter->callbacks.os_recv_complete(adapter->os_handle, buffer, CORA_USB_EP_DATA, status);
}

namespace {

// The event a management frame raises on this interface, or 0 when it only releases the frame.
ULONG mgmt_event_id(const cora_private* priv, UCHAR subtype) {
    const bool uap = priv->bss_type == CORA_BSS_TYPE_UAP;
    const bool wfd_as_uap = priv->bss_type == CORA_BSS_TYPE_WFD && priv->bss_role == CORA_BSS_ROLE_UAP;
    switch (subtype) {
    case 0:
    // Subtypes 0 and 2 are association and reassociation requests, 1 and 3 the responses; only a
    // UAP, or a WFD interface in the UAP role, raises events for them.
    case 2: return uap || wfd_as_uap ? CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ : 0;
    case 1:
    case 3: return uap || wfd_as_uap ? CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP : 0;
    case kSubtypeBeacon:
        if (uap || wfd_as_uap) return CORA_EVENT_ID_UAP_FW_BEACON;
        if (priv->bss_type == CORA_BSS_TYPE_WFD) return 0;
        // A WFD interface outside the UAP role drops beacons; any other interface with bss_mode 1
        // drops them too, and the rest raise DRV_BEACON_MSG.
        return priv->role.bss_mode == 1 ? 0 : CORA_EVENT_ID_DRV_BEACON_MSG;
    case kSubtypeAction: return priv->bss_type == CORA_BSS_TYPE_WFD ? CORA_EVENT_ID_WFD_RX_RECEIVED : 0;
    // Any subtype not listed, such as a probe request, goes up as a generic management message.
    default: return CORA_EVENT_ID_DRV_MGMT_MSG;
    }
}

// Raises one event carrying body_len bytes of body; the status reached.
cora_status raise_mgmt_event(cora_private* priv, const cora_buffer* buffer, ULONG event_id, const UCHAR* body,
                             ULONG body_len) {
    cora_adapter* adapter = priv->adapter;
    ULONG size = 0;
    // Sums the 16 header bytes and body_len with an overflow check; a failed sum or a missing
    // callback returns without allocating anything.
    cora_status status = adapter->callbacks.os_ulong_add != nullptr
                             ? adapter->callbacks.os_ulong_add(&size, 2, kEventHeaderForSum, body_len)
                             : CORA_STATUS_FAILURE;
    if (status != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "ULONG Over flow occures while calculating event buffer length\n");
        return status;
    }
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, size, 0));
    if (event == nullptr) return CORA_STATUS_NOMEM;
    event->bss_index = buffer->bss_index;
    event->event_id = event_id;
    event->event_len = body_len;
    wlan_memcpy(adapter, reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body), body, body_len);
    // The event is freed as soon as wlan_recv_event returns, so anything that call keeps must be
    // copied.
    wlan_recv_event(priv, event_id, event);
    wlan_mfree(adapter, event);
    return CORA_STATUS_SUCCESS;
}

void print_mac_pair(const UCHAR* a, const UCHAR* b) {
    PRINTM(CORA_PRINT_WARN,
           "Mgmt message not from current BSS, ignored. <%02x:%02x:%02x:%02x:%02x:%02x,   "
           "%02x:%02x:%02x:%02x:%02x:%02x>\n",
           a[0], a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Steps 4-8 of a management frame: whether an event goes up and which; the status reached.
cora_status handle_mgmt_frame(cora_private* priv, cora_buffer* buffer) {
    const UCHAR* data = cora_buffer_bytes(buffer);
    // After wlan_rx_set_pkt_offset the buffer starts at a two-byte little-endian length, followed
    // by the 802.11 header.
    if (buffer->data_len < kMgmtLenField) {
        PRINTM(CORA_PRINT_ERROR, "Rx mgmt packet shorter than its length field, dropped\n");
        return CORA_STATUS_SUCCESS;
    }
    const ULONG l = rd_le16(data);
    // The length field sets how much goes up: it must lie inside what was received.
    if (l + kMgmtLenField + kMgmtExtra > buffer->data_len) {
        PRINTM(CORA_PRINT_ERROR, "Rx mgmt packet length %u runs past the %u bytes received, dropped\n",
               static_cast<unsigned>(l), static_cast<unsigned>(buffer->data_len));
        return CORA_STATUS_SUCCESS;
    }
    const UCHAR* header = data + kMgmtLenField;
    const ULONG frame_len = l + kMgmtExtra;
    DBG_HEXDUMP(kRxSnapLevel, "Received Rx mgmt packet\n", header, frame_len);
    const UCHAR* body = header;
    ULONG body_len = frame_len;
    // A station passes up only frames whose address 3 matches the connected BSS or, when not
    // connected, the BSS it last tried to join.
    if (priv->bss_type == CORA_BSS_TYPE_STA) {
        const UCHAR* reference = nullptr;
        if (flag_read(priv->role.media_connected) == 1) reference = priv->role.curr_bss_params.bssid;
        else if (priv->rx_ba.attempted_bssid_valid) reference = priv->rx_ba.attempted_bssid;
        if (reference == nullptr) {
            PRINTM(CORA_PRINT_INFO, "wlan_process_rx_mgmt_packet: Invalid BSS descriptor\n");
            return CORA_STATUS_SUCCESS;
        }
        if (!same_bytes(header + kDot11Addr3, reference, CORA_MAC_ADDR_LEN)) {
            print_mac_pair(reference, header + kDot11Addr3);
            return CORA_STATUS_SUCCESS;
        }
    } else {
        // Other interfaces send the length field up as well, so the body starts two bytes earlier
        // and is two bytes longer.
        body = data;
        body_len = frame_len + kMgmtLenField;
    }
    // The type bits 2-3 of the frame control must be zero, the management type; this is checked
    // after the station's BSSID filter.
    if (!CORA_ASSERT(((header[0] >> 2) & 0x3) == 0)) {
        PRINTM(CORA_PRINT_WARN, "Received non-mgmt frame in wlan_process_rx_mgmt_packet, ignored\n");
        return CORA_STATUS_SUCCESS;
    }
    const ULONG event_id = mgmt_event_id(priv, static_cast<UCHAR>(header[0] >> 4));
    // A zero event id releases the frame with success.
    if (event_id == 0) return CORA_STATUS_SUCCESS;
    return raise_mgmt_event(priv, buffer, event_id, body, body_len);
}

}  // namespace

// Runs in the main process.
cora_status wlan_process_rx_mgmt_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    // An index out of range or an empty slot gives the buffer back with failure, without reading
    // it.
    if (!CORA_ASSERT(buffer->bss_index < adapter->interface_count && adapter->priv[buffer->bss_index] != nullptr))
        return wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
    cora_private* priv = adapter->priv[buffer->bss_index];
    const UCHAR* rxpd = cora_buffer_bytes(buffer);
    const rxpd_view pd = read_rxpd(rxpd);
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "Rx", rxpd, buffer->data_len < kRxDumpMax ? buffer->data_len : kRxDumpMax);
    PRINTM(CORA_PRINT_INFO, "RX Mgmt: data_len - prx_pd->rx_pkt_offset = %d - %d = %d\n",
           static_cast<int>(buffer->data_len), pd.offset, static_cast<int>(buffer->data_len) - pd.offset);
    const UCHAR rate = rxpd[RXPD_OFF_RX_RATE];
    const auto snr = static_cast<CHAR>(rxpd[RXPD_OFF_SNR]);
    const auto nf = static_cast<CHAR>(rxpd[RXPD_OFF_NF]);
    // This must run before handle_mgmt_frame, which reads the length field at the buffer's new
    // start.
    wlan_rx_set_pkt_offset(priv, buffer, rxpd);
    buffer->rx_rate = rate;
    // The signal is the SNR minus the signed noise floor, e.g. 30 - (-95) = 125.
    buffer->signal = static_cast<LONG>(snr) - static_cast<LONG>(nf);
    buffer->rx_freq = priv->role.curr_bss_params.freq;
    const cora_time now = wlan_get_time(adapter);
    buffer->proc_time_sec = now.sec;
    buffer->proc_time_usec = now.usec;
    PRINTM(CORA_PRINT_DATA, "%lu.%lu : Data => kernel\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec));
    const cora_status status = handle_mgmt_frame(priv, buffer);
    // The buffer goes back with handle_mgmt_frame's status, which is success for every dropped
    // frame; only an overflowing size or a failed allocation passes another status.
    const cora_status ret = wlan_rx_give_back(adapter, buffer, status);
    if (ret != CORA_STATUS_SUCCESS) PRINTM(CORA_PRINT_ERROR, "STA Rx Error: pavo_recv_complete returned error\n");
    return ret;
}
