// The station role's receive operation and the delivery of one received frame to the OS side.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

constexpr ULONG kRxDumpMax = 48;
constexpr UCHAR kDebugRecordShown = 2;
constexpr ULONG kDebugRecordSkip = 4;
constexpr ULONG kWakeEventExtra = 16;
constexpr ULONG kFrameTypeEth = 0;
constexpr ULONG kFrameType8023 = 1;
constexpr ULONG kFrameTypeDot11 = 2;
constexpr ULONG kPadBytes = 2;

// The descriptor's fields, read once before any rewrite of the frame can overlap them.
struct rxpd_fields {
    UCHAR bss_type;
    USHORT length;
    USHORT offset;
    USHORT type;
    USHORT seq_num;
    UCHAR priority;
    UCHAR rx_rate;
    CHAR snr;
    CHAR nf;
    UCHAR ht_info;
    UCHAR flags;
};

[[gnu::always_inline]] inline rxpd_fields read_fields(const UCHAR* rxpd) {
    rxpd_fields f{};
    f.bss_type = rxpd[RXPD_OFF_BSS_TYPE];
    f.length = rd_le16(rxpd + RXPD_OFF_PKT_LEN);
    f.offset = rd_le16(rxpd + RXPD_OFF_PKT_OFFSET);
    f.type = rd_le16(rxpd + RXPD_OFF_PKT_TYPE);
    f.seq_num = rd_le16(rxpd + RXPD_OFF_SEQ_NUM);
    f.priority = rxpd[RXPD_OFF_PRIORITY];
    f.rx_rate = rxpd[RXPD_OFF_RX_RATE];
    f.snr = static_cast<CHAR>(rxpd[RXPD_OFF_SNR]);
    f.nf = static_cast<CHAR>(rxpd[RXPD_OFF_NF]);
    f.ht_info = rxpd[RXPD_OFF_HT_INFO];
    f.flags = rxpd[RXPD_OFF_FLAGS];
    return f;
}

cora_status drop_bad_length(cora_adapter* adapter, cora_buffer* buffer, ULONG length, ULONG offset, ULONG pkt_length) {
    PRINTM(CORA_PRINT_ERROR, "Wrong rx packet: len=%d,rx_pkt_offset=%d, rx_pkt_length=%d\n", static_cast<int>(length),
           static_cast<int>(offset), static_cast<int>(pkt_length));
    buffer->error_word = CORA_ERROR_BAD_LENGTH;
    wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
    return CORA_STATUS_FAILURE;
}

// The wake event: the converted frame as the body of CORA_EVENT_HOST_WAKEUP_PACKET. A failed allocation only
// loses the event.
void raise_wake_event(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, buffer->data_len + kWakeEventExtra, 0));
    if (event == nullptr) return;
    PRINTM(CORA_PRINT_ERROR, "receiving wake up packet from FW...\n");
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "WOL WAKUP PKT:", cora_buffer_bytes(buffer), buffer->data_len);
    event->bss_index = buffer->bss_index;
    event->event_id = CORA_EVENT_HOST_WAKEUP_PACKET;
    event->event_len = buffer->data_len;
    wlan_memcpy(adapter, reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body), cora_buffer_bytes(buffer),
                buffer->data_len);
    wlan_recv_event(priv, CORA_EVENT_HOST_WAKEUP_PACKET, event);
    wlan_mfree(adapter, event);
}

// The delivery of a frame whose interface is found and whose descriptor was read (pd) before the buffer was
// trimmed to it. Inline: the station receive delivers every data frame.
[[gnu::always_inline]] inline cora_status deliver_rx_packet(cora_adapter* adapter, cora_private* priv, cora_buffer* buffer, const rxpd_fields& pd) {
    if (buffer->data_len < RXPD_MIN_SIZE) {
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
    }
    UCHAR* rxpd = cora_buffer_bytes(buffer);
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "Rx", rxpd, buffer->data_len < kRxDumpMax ? buffer->data_len : kRxDumpMax);

    if (pd.type == RX_PKT_TYPE_DEBUG) {
        const ULONG end = static_cast<ULONG>(pd.offset) + pd.length;
        // The record's text runs from its fifth byte to its end.
        if (end <= buffer->data_len && pd.length > kDebugRecordSkip && rxpd[pd.offset] == kDebugRecordShown) {
            PRINTM(CORA_PRINT_DATA, "\n");
            PRINTM(CORA_PRINT_DATA, "FWDBG::\n");
            DBG_HEXDUMP(CORA_PRINT_DATA, "FWDBG", rxpd + pd.offset + kDebugRecordSkip, pd.length - kDebugRecordSkip);
            PRINTM(CORA_PRINT_DATA, "\n");
        }
        wlan_rx_give_back(adapter, buffer, CORA_STATUS_SUCCESS);
        return CORA_STATUS_SUCCESS;
    }

    PRINTM(CORA_PRINT_DATA, "RX Data: data_len - prx_pd->rx_pkt_offset = %d - %d = %d\n",
           static_cast<int>(buffer->data_len), pd.offset, static_cast<int>(buffer->data_len) - pd.offset);
    switch (priv->frame_type) {
    case kFrameTypeEth: wlan_rx_eth_frame(priv, buffer, rxpd); break;
    case kFrameType8023: wlan_rx_802_3_frame(priv, buffer, rxpd); break;
    case kFrameTypeDot11: wlan_rx_move_to_frame(buffer, pd.length, pd.offset, pd.type); break;
    default: break;
    }

    priv->role.rx_rate = pd.rx_rate;
    priv->role.rx_rate_info = pd.ht_info;
    buffer->rx_rate = pd.rx_rate;
    buffer->signal = static_cast<LONG>(pd.snr) - static_cast<LONG>(pd.nf);
    buffer->rx_freq = priv->role.curr_bss_params.freq;
    cora_time now{buffer->proc_time_sec, buffer->proc_time_usec};
    if ((buffer->flags & CORA_BUF_FLAG_PROC_STAMPED) == 0) {
        now = wlan_get_time(adapter);
        buffer->proc_time_sec = now.sec;
        buffer->proc_time_usec = now.usec;
    }
    PRINTM(CORA_PRINT_DATA, "%lu.%lu : Data => kernel seq_num=%d tid=%d\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec), pd.seq_num, pd.priority);

    if ((pd.flags & RXPD_FLAG_COALESCING_MATCH) != 0 && priv->bss_role == CORA_BSS_ROLE_STA) {
        PRINTM(CORA_PRINT_ERROR, " CORA_COALESCING_FILTER_MATCH_FLAG is set\n");
        buffer->flags |= CORA_BUF_FLAG_COALESCE_MATCH;
    }
    if ((pd.flags & RXPD_FLAG_WAKEUP_PACKET) != 0) {
        buffer->flags |= CORA_BUF_FLAG_WAKEUP_PACKET;
        raise_wake_event(priv, buffer);
    }

    cora_status ret = adapter->callbacks.os_recv_packet != nullptr
                          ? adapter->callbacks.os_recv_packet(adapter->os_handle, buffer)
                          : CORA_STATUS_FAILURE;
    if (ret == CORA_STATUS_FAILURE) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        PRINTM(CORA_PRINT_ERROR, "STA Rx Error: pavo_recv_packet returned error\n");
    }
    if (ret != CORA_STATUS_PENDING) wlan_rx_give_back(adapter, buffer, ret);
    return ret;
}

}  // namespace

// Runs in the main process, or from the reorder timer at DISPATCH_LEVEL; holds no lock.
cora_status wlan_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    if (!CORA_ASSERT(buffer->bss_index < adapter->interface_count && adapter->priv[buffer->bss_index] != nullptr) ||
        buffer->data_len < RXPD_MIN_SIZE) {
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
    }
    return deliver_rx_packet(adapter, adapter->priv[buffer->bss_index], buffer, read_fields(cora_buffer_bytes(buffer)));
}

// Runs in the main process; holds no lock.
cora_status wlan_ops_sta_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    if (!CORA_ASSERT(buffer->bss_index < adapter->interface_count && adapter->priv[buffer->bss_index] != nullptr)) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
        return CORA_STATUS_FAILURE;
    }
    cora_private* priv = adapter->priv[buffer->bss_index];
    // Every field below comes from the device: the descriptor must be there and the frame inside the transfer.
    if (buffer->data_len < RXPD_MIN_SIZE) return drop_bad_length(adapter, buffer, buffer->data_len, 0, 0);
    UCHAR* rxpd = cora_buffer_bytes(buffer);
    const rxpd_fields pd = read_fields(rxpd);
    const ULONG end = static_cast<ULONG>(pd.offset) + pd.length;
    if (end > buffer->data_len) return drop_bad_length(adapter, buffer, buffer->data_len, pd.offset, pd.length);
    buffer->data_len = end;

    switch (pd.type) {
    case RX_PKT_TYPE_MGMT: wlan_process_rx_mgmt_packet(adapter, buffer); return CORA_STATUS_SUCCESS;
    case RX_PKT_TYPE_AMSDU:
        // The subframes take the A-MSDU's receive information.
        buffer->rx_rate = pd.rx_rate;
        buffer->signal = static_cast<LONG>(pd.snr) - static_cast<LONG>(pd.nf);
        buffer->rx_freq = priv->role.curr_bss_params.freq;
        wlan_rx_set_pkt_offset(priv, buffer, rxpd);
        wlan_11n_deaggregate_pkt(priv, buffer);
        return CORA_STATUS_SUCCESS;
    case RX_PKT_TYPE_DEBUG: return deliver_rx_packet(adapter, priv, buffer, pd);  // not a frame: no addresses to read
    default: break;
    }

    // The addresses are read only from a frame long enough to hold them.
    const ULONG pad = pd.type == RX_PKT_TYPE_PADDED ? kPadBytes : 0;
    const UCHAR* frame = rxpd + pd.offset + pad;
    const ULONG frame_len = pd.length >= pad ? pd.length - pad : 0;
    UCHAR ra[CORA_MAC_ADDR_LEN];
    UCHAR ta[CORA_MAC_ADDR_LEN];
    if (!wlan_frame_read_addrs(priv, frame, frame_len, ra, ta))
        return drop_bad_length(adapter, buffer, buffer->data_len, pd.offset, pd.length);

    const bool bar = pd.type == RX_PKT_TYPE_BAR;
    if (!bar) {
        const bool band_11n = (priv->adapter->config_bands & (BAND_GN | BAND_AN)) != 0;
        if (!band_11n || priv->role.curr_bss_params.has_ht_cap == 0 || !wlan_same_mac(adapter, ra, priv->curr_addr)) {
            deliver_rx_packet(adapter, priv, buffer, pd);
            return CORA_STATUS_SUCCESS;
        }
    }
    const UCHAR* key = ta;
    if (priv->role.bss_mode == 1 && priv->bss_role == CORA_BSS_ROLE_STA) {
        key = priv->role.curr_bss_params.bssid;
        if (!bar && pd.priority < CORA_MAX_TID) priv->rx_ba.rx_seq[pd.priority] = pd.seq_num;
    }
    // The reordering tells a block-ack request by its type byte: it must see the same decision as here, or a type
    // whose low byte alone is 0xE7 would be neither kept there nor given back here.
    const UCHAR type_byte = bar ? RX_PKT_TYPE_BAR_BYTE : 0;
    const cora_status ret = cora_11n_rxreorder_pkt(priv, pd.seq_num, pd.priority, key, type_byte, buffer);
    if (ret != CORA_STATUS_SUCCESS || bar) {
        const cora_status done = wlan_rx_give_back(adapter, buffer, ret);
        if (done != CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_ERROR, "STA Rx Error: pavo_recv_complete returned error\n");
            return done;
        }
    }
    return CORA_STATUS_SUCCESS;
}
