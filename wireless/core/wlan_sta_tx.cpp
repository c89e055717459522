// Station transmit descriptors: the descriptor in front of each frame, the power-save NULL packet and the
// last-packet test.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Head room a descriptor needs in front of the frame: its 17 bytes and up to 7 bytes of alignment.
constexpr ULONG TXPD_MIN_HEADROOM = 25;
// The descriptor's start is rounded down to a multiple of this, so it can sit up to 7 bytes before
// frame minus TXPD_SIZE.
constexpr ULONG TXPD_ALIGN = 8;
constexpr ULONG NULL_PKT_BUF_SIZE = 64;
// Priority written into every power-save NULL packet's descriptor, whatever flags the caller
// passes.
constexpr UCHAR NULL_PKT_PRIORITY = 7;

}  // namespace

// Runs in the main process; peeks at the pending command queue under its lock.
UCHAR wlan_check_last_packet_indication(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    // With no sleep period set the answer is 0 and null_packet_due keeps its old value.
    if (adapter->sleep_period == 0) return 0;
    // The frame is the last only when the bypass list and the WMM lists are empty, cmd_sent is
    // clear and no command is in flight.
    bool last = wlan_bypass_tx_list_empty(adapter) && wlan_wmm_lists_empty(adapter) &&
                flag_read(adapter->cmd_sent) == 0 && !wlan_cmd_in_flight(adapter);
    // The pending command queue is peeked, under its lock, only when everything else was idle; one
    // queued command means this is not the last packet.
    if (last) {
        last = util_list_peek_head(adapter->os_handle, &adapter->cmd_pending_q, adapter->callbacks.os_spin_lock,
                                   adapter->callbacks.os_spin_unlock) == nullptr;
    }
    // null_packet_due is 1 exactly when traffic or commands remain, and 0 when this is the last
    // packet.
    flag_write(adapter->null_packet_due, last ? 0 : 1);
    return last ? 1 : 0;
}

UCHAR* wlan_ops_sta_process_txpd(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    // A zero-length frame is refused before any byte is written, so the buffer keeps its offset
    // and length.
    if (buffer->data_len == 0) {
        PRINTM(CORA_PRINT_ERROR, "STA Tx Error: Invalid packet length: %d\n", 0);
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return nullptr;
    }
    // The frame's offset must leave room for the descriptor plus its alignment bytes, or the
    // descriptor would start before buffer->data.
    if (buffer->data_offset < TXPD_MIN_HEADROOM) {
        PRINTM(CORA_PRINT_ERROR, "not enough space for TxPD: %d\n", static_cast<int>(buffer->data_len));
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        return nullptr;
    }
    UCHAR* frame = buffer->data + buffer->data_offset;
    auto place = reinterpret_cast<ULONG_PTR>(frame - TXPD_SIZE);
    // Round down to 8: if frame minus TXPD_SIZE lands at 0x100D the descriptor starts at 0x1008,
    // leaving a 5-byte gap before the frame that the packet offset below records.
    place &= ~static_cast<ULONG_PTR>(TXPD_ALIGN - 1);
    UCHAR* txpd = reinterpret_cast<UCHAR*>(place);
    // Fields not written below, the flags among them, stay zero.
    for (ULONG i = 0; i < TXPD_SIZE; ++i) txpd[i] = 0;

    txpd[TXPD_OFF_BSS_TYPE] = priv->bss_type;
    txpd[TXPD_OFF_BSS_NUM] = priv->bss_num;
    // The length is the frame alone, without the descriptor, cut to 16 bits.
    wr_le16(txpd + TXPD_OFF_PKT_LENGTH, static_cast<USHORT>(buffer->data_len));
    txpd[TXPD_OFF_PRIORITY] = static_cast<UCHAR>(buffer->priority);
    txpd[TXPD_OFF_PKT_DELAY] = wlan_wmm_compute_driver_packet_delay(priv, buffer);
    // A per-TID control value wins when the priority indexes the table and the entry is nonzero;
    // otherwise the interface-wide value is used.
    ULONG control = buffer->priority < CORA_MAX_TID ? priv->tx_control_tid[buffer->priority] : 0;
    if (control == 0) control = priv->tx_control;
    wr_le32(txpd + TXPD_OFF_TX_CONTROL, control);
    // In UAPSD power save the last packet marks itself in the flags and blocks further transmit.
    if (adapter->uapsd_ps_mode != 0 && wlan_check_last_packet_indication(priv)) {
        adapter->tx_blocked = 1;
        txpd[TXPD_OFF_FLAGS] = TXPD_FLAG_LAST_PACKET;
    }
    // Distance from descriptor to frame: TXPD_SIZE plus the 0 to 7 alignment bytes.
    wr_le16(txpd + TXPD_OFF_PKT_OFFSET, static_cast<USHORT>(frame - txpd));
    txpd[TXPD_OFF_IS_80211] = priv->frame_type == CORA_FRAME_TYPE_NATIVE_80211 ? 1 : 0;
    txpd[TXPD_OFF_TX_OPTION] = buffer->tx_control;

    const ULONG new_offset = static_cast<ULONG>(txpd - buffer->data);
    // The buffer now starts at the descriptor: offset 32 and length 100 with the descriptor at
    // offset 8 give length 124 and offset 8.
    buffer->data_len = buffer->data_offset + buffer->data_len - new_offset;
    buffer->data_offset = new_offset;
    return txpd;
}

// Runs in the main process.
cora_status wlan_send_null_packet(cora_private* priv, UCHAR flags) {
    cora_adapter* adapter = priv->adapter;
    // Refused while disconnected or while a data write is still marked as sent.
    if (flag_read(priv->role.media_connected) == 0 || flag_read(adapter->data_sent)) return CORA_STATUS_FAILURE;
    cora_buffer* buffer = wlan_alloc_cora_buffer(adapter, NULL_PKT_BUF_SIZE, 0, CORA_ALLOC_FROM_MEMORY);
    if (buffer == nullptr) return CORA_STATUS_FAILURE;
    UCHAR* txpd = buffer->data + buffer->data_offset;
    for (ULONG i = 0; i < NULL_PKT_BUF_SIZE; ++i) txpd[i] = 0;
    buffer->bss_index = priv->bss_index;
    buffer->buffer_type = CORA_BUF_TYPE_DATA;
    // Only the descriptor is sent: packet length 0 and an offset of TXPD_SIZE mean no frame
    // follows it.
    buffer->data_len = TXPD_SIZE;
    txpd[TXPD_OFF_BSS_TYPE] = priv->bss_type;
    txpd[TXPD_OFF_BSS_NUM] = priv->bss_num;
    wr_le16(txpd + TXPD_OFF_PKT_LENGTH, 0);
    wr_le16(txpd + TXPD_OFF_PKT_OFFSET, static_cast<USHORT>(TXPD_SIZE));
    // The NULL packet takes the interface-wide control value, without the per-TID look-up the data
    // path uses.
    wr_le32(txpd + TXPD_OFF_TX_CONTROL, priv->tx_control);
    txpd[TXPD_OFF_PRIORITY] = NULL_PKT_PRIORITY;
    txpd[TXPD_OFF_FLAGS] = flags;

    cora_status ret = CORA_STATUS_FAILURE;
    // With no asynchronous write callback the status stays FAILURE and takes the failure branch
    // below.
    if (adapter->callbacks.os_write_data_async != nullptr)
        ret = adapter->callbacks.os_write_data_async(adapter->os_handle, buffer, priv->data_endpoint);
    // From here the buffer is the write's: its completion frees it whatever the result.
    switch (ret) {
    case CORA_STATUS_SUCCESS:
        PRINTM(CORA_PRINT_DATA, "STA Tx: Successfully send the NULL packet\n");
        // A NULL packet that went out at once blocks further transmit, as the last-packet
        // descriptor does.
        adapter->tx_blocked = 1;
        break;
    case CORA_STATUS_RESOURCE:
        // RESOURCE also marks data_sent, so later NULL packets are refused at the entry check
        // until that flag is cleared.
        flag_write(adapter->data_sent, 1);
        [[fallthrough]];
    case CORA_STATUS_FAILURE:
        PRINTM(CORA_PRINT_ERROR, "STA Tx Error: Failed to send NULL packet!\n");
        adapter->dbg.num_data_h2c_failure++;
        return ret;
    // Pending writes count as sent but leave transmit unblocked; they reach the timestamp log and
    // their status is returned.
    case CORA_STATUS_PENDING:
    case CORA_STATUS_PENDING_NO_RESOURCE:
        break;
    default:
        // Not taken by the write path: nothing will give it back.
        wlan_free_cora_buffer(adapter, buffer);
        return ret;
    }
    const cora_time now = wlan_get_time(adapter);
    PRINTM(CORA_PRINT_DATA, "%lu.%lu : Null data => FW\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec));
    return ret;
}
