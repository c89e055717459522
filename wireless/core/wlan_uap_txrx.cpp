// Micro-AP data path: received frames up to the OS side, bridging between stations, the transmit descriptor.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_uap.h"

namespace {

constexpr ULONG kRxDumpMax = 48;
constexpr ULONG kBridgeBufSize = 2048;
constexpr ULONG kFrameOffSource = 6;
constexpr ULONG kPrefixSize = 8;
constexpr ULONG kTxpdAlign = 8;
// The 802.11 header of a subframe in native 802.11 form.
constexpr ULONG kDot11Flags = 1;
constexpr ULONG kDot11Addr1 = 4;
constexpr ULONG kDot11Addr2 = 10;
constexpr ULONG kDot11Addr3 = 16;
constexpr ULONG kDot11HeaderMin = 24;
constexpr UCHAR kDsBits = 0x03;
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kFromDs = 0x02;

constexpr ULONG UAP_TXPD_OFF_BSS_TYPE = 0;
constexpr ULONG UAP_TXPD_OFF_BSS_NUM = 1;
constexpr ULONG UAP_TXPD_OFF_PKT_LENGTH = 2;
constexpr ULONG UAP_TXPD_OFF_PKT_OFFSET = 4;
constexpr ULONG UAP_TXPD_OFF_PKT_TYPE = 6;
constexpr ULONG UAP_TXPD_OFF_TX_CONTROL = 8;
constexpr ULONG UAP_TXPD_OFF_IS_80211 = 15;
constexpr ULONG UAP_TXPD_OFF_TX_FLAG = 16;

cora_status drop_bad(cora_adapter* adapter, cora_buffer* buffer, ULONG offset, ULONG length) {
    PRINTM(CORA_PRINT_ERROR, "Wrong rx packet: len=%d,rx_pkt_offset=%d, rx_pkt_length=%d\n",
           static_cast<int>(buffer->data_len), static_cast<int>(offset), static_cast<int>(length));
    buffer->error_word = CORA_ERROR_BAD_LENGTH;
    wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
    return CORA_STATUS_FAILURE;
}

// Throttles the firmware while too many bridged frames wait to be sent; the write completion resumes it. Runs in
// the main process (DISPATCH).
void check_rx_pause(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    if (flag_read(adapter->pending_bridged_pkts) >= UAP_RX_PAUSE_LEVEL && flag_read(adapter->rx_pause_flag) == 0 &&
        flag_change(adapter->rx_pause_flag, 1)) {
        wlan_prepare_cmd(priv, HostCmd_CMD_UAP_RX_PAUSE, HOST_CMD_ACT_SET, 0, nullptr, nullptr);
    }
}

// A copy of the frame queued for the air; false when no buffer could be had (the frame is not copied). Runs in the
// main process (DISPATCH); the transmit queue takes the WMM lock.
bool bridge_copy(cora_private* priv, cora_buffer* frame) {
    cora_adapter* adapter = priv->adapter;
    // The copy holds the descriptor's room and the frame: a longer over-the-air frame is not bridged.
    if (frame->data_len > kBridgeBufSize - UAP_TXPD_HEADROOM) return false;
    cora_buffer* copy = wlan_alloc_cora_buffer(adapter, kBridgeBufSize, 0, CORA_ALLOC_FROM_MEMORY);
    if (copy == nullptr) return false;
    copy->bss_index = frame->bss_index;
    copy->buffer_type = frame->buffer_type;
    copy->priority = frame->priority;
    copy->rx_time_sec = frame->rx_time_sec;
    copy->rx_time_usec = frame->rx_time_usec;
    copy->data_offset = UAP_TXPD_HEADROOM;
    counter_raise(adapter->pending_bridged_pkts);
    copy->flags |= CORA_BUF_FLAG_BRIDGED;
    UCHAR* bytes = cora_buffer_bytes(copy);
    wlan_memcpy(adapter, bytes, cora_buffer_bytes(frame), frame->data_len);
    copy->data_len = frame->data_len;
    if (priv->frame_type == CORA_FRAME_TYPE_NATIVE_80211) {
        // A station's frame to the DS goes back out from the DS: destination, this BSS, source.
        UCHAR source[CORA_MAC_ADDR_LEN];
        wlan_memcpy(adapter, source, bytes + kDot11Addr2, CORA_MAC_ADDR_LEN);
        wlan_memcpy(adapter, bytes + kDot11Addr1, bytes + kDot11Addr3, CORA_MAC_ADDR_LEN);
        wlan_memcpy(adapter, bytes + kDot11Addr2, priv->curr_addr, CORA_MAC_ADDR_LEN);
        wlan_memcpy(adapter, bytes + kDot11Addr3, source, CORA_MAC_ADDR_LEN);
        bytes[kDot11Flags] = static_cast<UCHAR>((bytes[kDot11Flags] & ~kDsBits) | kFromDs);
        // It carries one MSDU now, not the aggregate it came in.
        const ULONG header = wlan_frame_get_hdr_size(priv, bytes);
        if (header <= copy->data_len) wlan_frame_clear_amsdu_present(bytes, header);
    }
    wlan_wmm_add_buf_txqueue(adapter, copy);
    return true;
}

// Where a subframe names its destination: the first bytes of an Ethernet frame, address 3 of a station's 802.11
// frame to the DS. Null when the frame is too short or, in 802.11 form, was not sent to the DS (not bridged).
const UCHAR* subframe_destination(const cora_private* priv, cora_buffer* buffer) {
    const UCHAR* frame = cora_buffer_bytes(buffer);
    if (priv->frame_type != CORA_FRAME_TYPE_NATIVE_80211) return buffer->data_len >= CORA_MAC_ADDR_LEN ? frame : nullptr;
    if (buffer->data_len < kDot11HeaderMin || (frame[kDot11Flags] & kDsBits) != kToDs) return nullptr;
    return frame + kDot11Addr3;
}

cora_status upload(cora_adapter* adapter, cora_buffer* buffer, USHORT pkt_offset) {
    buffer->data_len -= pkt_offset;
    buffer->rx_word = buffer->data_offset;  // the descriptor's place
    buffer->parent_buffer = nullptr;
    buffer->data_offset += pkt_offset;
    const cora_time now = wlan_get_time(adapter);
    buffer->proc_time_sec = now.sec;
    buffer->proc_time_usec = now.usec;
    PRINTM(CORA_PRINT_DATA, "%lu.%lu : Data => kernel\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec));
    const cora_status ret = adapter->callbacks.os_recv_packet != nullptr
                                ? adapter->callbacks.os_recv_packet(adapter->os_handle, buffer)
                                : CORA_STATUS_FAILURE;
    if (ret == CORA_STATUS_FAILURE) {
        PRINTM(CORA_PRINT_ERROR, "uAP Rx Error: pavo_recv_packet returned error\n");
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
    }
    if (ret != CORA_STATUS_PENDING) wlan_rx_give_back(adapter, buffer, ret);
    return ret;
}

}  // namespace

// Runs in the main process, or from the reorder timer; holds no lock.
cora_status wlan_process_uap_rx_packet(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    if (buffer->data_len < RXPD_MIN_SIZE) return drop_bad(adapter, buffer, 0, 0);
    const UCHAR* rxpd = cora_buffer_bytes(buffer);
    const USHORT offset = rd_le16(rxpd + RXPD_OFF_PKT_OFFSET);
    if (offset > buffer->data_len) return drop_bad(adapter, buffer, offset, 0);
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "uap_rx_packet", rxpd, buffer->data_len < kRxDumpMax ? buffer->data_len : kRxDumpMax);
    PRINTM(CORA_PRINT_INFO, "RX Data: data_len - prx_pd->rx_pkt_offset = %d - %d = %d\n",
           static_cast<int>(buffer->data_len), offset, static_cast<int>(buffer->data_len - offset));
    if (buffer->data_len - offset >= CORA_MAC_ADDR_LEN) {
        const UCHAR* d = rxpd + offset;
        PRINTM(CORA_PRINT_DATA, "Rx dest %02x:%02x:%02x:%02x:%02x:%02x\n", d[0], d[1], d[2], d[3], d[4], d[5]);
    }
    return upload(adapter, buffer, offset);
}

cora_status wlan_upload_uap_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (buffer->data_len < RXPD_MIN_SIZE) return drop_bad(adapter, buffer, 0, 0);
    const USHORT offset = rd_le16(cora_buffer_bytes(buffer) + RXPD_OFF_PKT_OFFSET);
    if (offset > buffer->data_len) return drop_bad(adapter, buffer, offset, 0);
    return upload(adapter, buffer, offset);
}

// Runs in the main process; holds no lock (the station list is read without the WMM lock).
cora_status wlan_ops_uap_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    if (!CORA_ASSERT(buffer->bss_index < adapter->interface_count && adapter->priv[buffer->bss_index] != nullptr)) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
        return CORA_STATUS_FAILURE;
    }
    cora_private* priv = adapter->priv[buffer->bss_index];
    cora_status ret = CORA_STATUS_SUCCESS;
    // Every field read below comes from the device: the descriptor and the frame must lie inside the transfer.
    if (buffer->data_len < RXPD_MIN_SIZE) {
        ret = drop_bad(adapter, buffer, 0, 0);
        check_rx_pause(priv);
        return ret;
    }
    UCHAR* rxpd = cora_buffer_bytes(buffer);
    const ULONG length = rd_le16(rxpd + RXPD_OFF_PKT_LEN);
    const ULONG offset = rd_le16(rxpd + RXPD_OFF_PKT_OFFSET);
    const USHORT type = rd_le16(rxpd + RXPD_OFF_PKT_TYPE);
    const USHORT seq = rd_le16(rxpd + RXPD_OFF_SEQ_NUM);
    const UCHAR priority = rxpd[RXPD_OFF_PRIORITY];
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "UAP Rx", rxpd, buffer->data_len < kRxDumpMax ? buffer->data_len : kRxDumpMax);
    PRINTM(CORA_PRINT_INFO, "RX Data: data_len - prx_pd->rx_pkt_offset = %d - %d = %d\n",
           static_cast<int>(buffer->data_len), static_cast<int>(offset), static_cast<int>(buffer->data_len - offset));
    if (offset + length > (buffer->data_len & 0xFFFF)) {
        ret = drop_bad(adapter, buffer, offset, length);
        check_rx_pause(priv);
        return ret;
    }
    buffer->data_len = offset + length;
    switch (type) {
    case RX_PKT_TYPE_MGMT: wlan_process_rx_mgmt_packet(adapter, buffer); break;
    case RX_PKT_TYPE_AMSDU:
        buffer->data_len = length;
        buffer->rx_word = buffer->data_offset;  // the descriptor's place, which the subframes' copies read
        buffer->data_offset += offset;
        wlan_11n_deaggregate_pkt(priv, buffer);
        break;
    default: {
        const bool bar = type == RX_PKT_TYPE_BAR;
        // The source address is read only from a frame that holds it: a native 802.11 frame names its
        // transmitter in address 2.
        const ULONG source_at = priv->frame_type == CORA_FRAME_TYPE_NATIVE_80211 ? kDot11Addr2 : kFrameOffSource;
        if (length < source_at + CORA_MAC_ADDR_LEN) {
            ret = drop_bad(adapter, buffer, offset, length);
            break;
        }
        const UCHAR* source = rxpd + offset + source_at;
        if (!bar && priority < CORA_MAX_TID) {
            if (sta_node* node = wlan_get_station_entry(priv, source)) node->rx_seq[priority] = seq;
        }
        if (priv->role.ap_11n_enabled != 0 && wlan_11n_get_rxreorder_tbl(priv, priority, source) != nullptr) {
            ret = cora_11n_rxreorder_pkt(priv, seq, priority, source, bar ? RX_PKT_TYPE_BAR_BYTE : 0, buffer);
            if (ret != CORA_STATUS_SUCCESS || bar) {
                const cora_status done = wlan_rx_give_back(adapter, buffer, ret);
                if (done != CORA_STATUS_SUCCESS) PRINTM(CORA_PRINT_ERROR, "uAP Rx Error: pavo_recv_complete returned error\n");
            }
        } else if (bar) {
            // A block-ack request is no frame for the OS side.
            wlan_rx_give_back(adapter, buffer, CORA_STATUS_SUCCESS);
        } else if (priv->role.pkt_fwd == 1) {
            ret = wlan_process_uap_rx_packet(priv, buffer);
        } else {
            ret = wlan_upload_uap_rx_packet(adapter, buffer);
        }
        break;
    }
    }
    check_rx_pause(priv);
    return ret;
}

// Runs in the main process; holds no lock.
cora_status wlan_uap_recv_packet(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    const UCHAR* frame = cora_buffer_bytes(buffer);
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "uap_recv_packet", frame, buffer->data_len < kRxDumpMax ? buffer->data_len : kRxDumpMax);
    if (buffer->data_len < CORA_MAC_ADDR_LEN) return CORA_STATUS_FAILURE;
    const UCHAR* dest = subframe_destination(priv, buffer);
    if (dest != nullptr)
        PRINTM(CORA_PRINT_DATA, "AMSDU dest %02x:%02x:%02x:%02x:%02x:%02x\n", dest[0], dest[1], dest[2], dest[3],
               dest[4], dest[5]);
    if (flag_read(priv->role.media_connected) != 0 && dest != nullptr) {
        if ((dest[0] & 0x01) == 0) {
            if (wlan_get_station_entry(priv, dest) != nullptr) {
                // For a station of this BSS: onto the air only; the caller releases the subframe.
                bridge_copy(priv, buffer);
                return CORA_STATUS_SUCCESS;
            }
        } else {
            bridge_copy(priv, buffer);
        }
    }
    if (adapter->callbacks.os_recv_packet == nullptr) return CORA_STATUS_FAILURE;
    return adapter->callbacks.os_recv_packet(adapter->os_handle, buffer);
}

// Runs in the transmit path (main process); holds no lock.
UCHAR* wlan_ops_uap_process_txpd(cora_private* priv, cora_buffer* buffer) {
    if (buffer->data_len == 0) {
        PRINTM(CORA_PRINT_ERROR, "uAP Tx Error: Invalid packet length: %d\n", static_cast<int>(buffer->data_len));
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return nullptr;
    }
    ULONG prefix_type = 0;
    ULONG prefix_control = 0;
    const bool prefixed = buffer->buffer_type == CORA_BUF_TYPE_PREFIXED_DATA;
    if (prefixed) {
        if (buffer->data_len < kPrefixSize) {
            PRINTM(CORA_PRINT_ERROR, "uAP Tx Error: Invalid packet length: %d\n", static_cast<int>(buffer->data_len));
            buffer->error_word = CORA_ERROR_BAD_LENGTH;
            return nullptr;
        }
        const UCHAR* prefix = cora_buffer_bytes(buffer);
        prefix_type = rd_le32(prefix);
        prefix_control = rd_le32(prefix + 4);
        buffer->data_offset += kPrefixSize;
        buffer->data_len -= kPrefixSize;
    }
    if (buffer->data_offset < UAP_TXPD_HEADROOM) {
        PRINTM(CORA_PRINT_ERROR, "not enough space for UapTxPD: len=%d, offset=%d\n", static_cast<int>(buffer->data_len),
               static_cast<int>(buffer->data_offset));
        DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "drop pkt", cora_buffer_bytes(buffer), buffer->data_len);
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return nullptr;
    }
    UCHAR* frame = cora_buffer_bytes(buffer);
    const auto at = (reinterpret_cast<ULONG_PTR>(frame) - UAP_TXPD_SIZE) & ~static_cast<ULONG_PTR>(kTxpdAlign - 1);
    UCHAR* txpd = reinterpret_cast<UCHAR*>(at);
    for (ULONG i = 0; i < UAP_TXPD_SIZE; ++i) txpd[i] = 0;
    const bool dot11 = priv->frame_type == CORA_FRAME_TYPE_NATIVE_80211;
    const auto pkt_offset = static_cast<USHORT>(frame - txpd);
    txpd[UAP_TXPD_OFF_BSS_TYPE] = priv->bss_type;
    txpd[UAP_TXPD_OFF_BSS_NUM] = priv->bss_num;
    wr_le16(txpd + UAP_TXPD_OFF_PKT_LENGTH, static_cast<USHORT>(buffer->data_len));
    wr_le16(txpd + UAP_TXPD_OFF_PKT_OFFSET, pkt_offset);
    wr_le16(txpd + UAP_TXPD_OFF_PKT_TYPE, dot11 ? 1 : static_cast<USHORT>(prefix_type));
    wr_le32(txpd + UAP_TXPD_OFF_TX_CONTROL, prefix_control);
    txpd[UAP_TXPD_OFF_IS_80211] = dot11 ? 1 : 0;
    txpd[UAP_TXPD_OFF_TX_FLAG] = buffer->tx_control;
    buffer->data_len += pkt_offset;
    buffer->data_offset -= pkt_offset;
    return txpd;
}
