// The data path glue: routing received packets, writing transmit frames, finishing buffers, the EAPOL bypass queue.
#include "cora_internal.h"

namespace {

constexpr ULONG kBridgedResumeLevel = 16;
constexpr ULONG kTxDumpMax = 48;

// The written frame's time line; the time is read only when the line is printed.
void print_data_to_fw(cora_adapter* adapter) {
    if (g_cora_print == nullptr || !cora_print_wanted(CORA_PRINT_DATA)) return;
    const cora_time now = wlan_get_time(adapter);
    PRINTM(CORA_PRINT_DATA, "%lu.%lu : Data => FW\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec));
}

}  // namespace

cora_status wlan_process_tx(cora_private* priv, cora_buffer* buffer, void* tx_param) {
    auto* param = static_cast<cora_tx_param*>(tx_param);
    if (param != nullptr) param->refused = 0;
    cora_adapter* adapter = priv->adapter;
    buffer->error_word = 0;
    UCHAR* txpd = priv->ops.process_txpd(priv, buffer);
    cora_status ret = CORA_STATUS_FAILURE;
    if (txpd == nullptr) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        if (param != nullptr) param->refused = 1;
    } else {
        flag_write(adapter->data_sent, 1);
        cora_private* owner = buffer->bss_index < adapter->interface_count ? adapter->priv[buffer->bss_index] : priv;
        const UCHAR* end = buffer->data + buffer->data_offset + buffer->data_len;
        ULONG dump_len = buffer->data_len + 17 < kTxDumpMax ? buffer->data_len + 17 : kTxDumpMax;
        const ULONG avail = txpd <= end ? static_cast<ULONG>(end - txpd) : 0;
        if (dump_len > avail) dump_len = avail;
        DBG_HEXDUMP(0x00010000, "Tx", txpd, dump_len);  // before the write: a completion may free the buffer
        if (adapter->callbacks.os_write_data_async != nullptr)
            ret = adapter->callbacks.os_write_data_async(adapter->os_handle, buffer, owner->data_endpoint);
    }
    if (txpd == nullptr || ret == CORA_STATUS_FAILURE) {
        flag_write(adapter->data_sent, 0);
        PRINTM(CORA_PRINT_ERROR, "Error: pavo_write_data_async failed: 0x%X\n", static_cast<unsigned>(CORA_STATUS_FAILURE));
        adapter->dbg.num_data_h2c_failure++;
        return CORA_STATUS_FAILURE;
    }
    switch (ret) {
    case CORA_STATUS_SUCCESS:
        print_data_to_fw(adapter);
        return CORA_STATUS_SUCCESS;
    case CORA_STATUS_PENDING:
        flag_write(adapter->data_sent, 0);
        print_data_to_fw(adapter);
        return CORA_STATUS_PENDING;
    case CORA_STATUS_RESOURCE:
        // The write path has already given the buffer back (the frame is not retried), so only the adapter's
        // hold is undone; the descriptor is no longer ours to clear.
        if (priv->bss_role == CORA_BSS_ROLE_STA && adapter->uapsd_ps_mode && adapter->tx_blocked == 1)
            adapter->tx_blocked = 0;
        PRINTM(CORA_PRINT_INFO, "CORA_STATUS_RESOURCE is returned\n");
        return CORA_STATUS_RESOURCE;
    case CORA_STATUS_PENDING_NO_RESOURCE:
        PRINTM(CORA_PRINT_INFO, "CORA_STATUS_PENDING_NO_RESOURCE is returned\n");
        return CORA_STATUS_PENDING_NO_RESOURCE;
    default:
        // Not taken by the write path: finished here.
        flag_write(adapter->data_sent, 0);
        wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
        return ret;
    }
}

cora_status wlan_write_data_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    if (buffer->buffer_type != CORA_BUF_TYPE_DATA && buffer->buffer_type != CORA_BUF_TYPE_PREFIXED_DATA)
        return CORA_STATUS_SUCCESS;
    flag_write(adapter->data_sent, 0);
    PRINTM(CORA_PRINT_DATA, "wlan_write_data_complete: DATA %p status %d\n", static_cast<void*>(buffer),
           static_cast<int>(status));
    if ((buffer->flags & CORA_BUF_FLAG_OS_TX) != 0) {
        if (adapter->callbacks.os_send_packet_complete != nullptr)
            adapter->callbacks.os_send_packet_complete(adapter->os_handle, buffer, status);
        return CORA_STATUS_SUCCESS;
    }
    if ((buffer->flags & CORA_BUF_FLAG_BRIDGED) != 0) {
        // Completions on several processors and the main process's copies count together.
        const USHORT pending = counter_lower(adapter->pending_bridged_pkts);
        if (pending < kBridgedResumeLevel && flag_read(adapter->rx_pause_flag) != 0 &&
            flag_change(adapter->rx_pause_flag, 0)) {
            cora_private* priv =
                buffer->bss_index < adapter->interface_count ? adapter->priv[buffer->bss_index] : nullptr;
            if (priv == nullptr ||
                wlan_prepare_cmd(priv, HostCmd_CMD_UAP_RX_PAUSE, HOST_CMD_ACT_SET, 0, nullptr, nullptr) != CORA_STATUS_SUCCESS)
                PRINTM(CORA_PRINT_ERROR, "Could not send Rx data pause command\n");
        }
    }
    wlan_free_cora_buffer(adapter, buffer);
    return CORA_STATUS_SUCCESS;
}

// A received buffer finished by its owner. Runs at DISPATCH or below; takes the interface's rx_lock.
cora_status wlan_recv_packet_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    CORA_ASSERT(buffer->bss_index < adapter->interface_count);
    cora_buffer* parent = buffer->parent_buffer;
    if (parent == nullptr) {
        wlan_recv_complete(adapter, buffer, CORA_USB_EP_DATA, status);
        return CORA_STATUS_SUCCESS;
    }
    cora_private* priv = buffer->bss_index < adapter->interface_count ? adapter->priv[buffer->bss_index] : nullptr;
    void* lock = priv != nullptr ? priv->rx_lock : nullptr;
    wlan_spin_lock(adapter, lock);
    bool last = false;
    if (parent->child_count > 0) {
        parent->child_count--;
        last = parent->child_count == 0;
    }
    wlan_spin_unlock(adapter, lock);
    if (last) wlan_recv_complete(adapter, parent, CORA_USB_EP_DATA, status);
    wlan_free_cora_buffer(adapter, buffer);
    return CORA_STATUS_SUCCESS;
}

void wlan_add_buf_bypass_txqueue(cora_adapter* adapter, cora_buffer* buffer) {
    buffer->buffer_type = CORA_BUF_TYPE_DATA;
    wlan_list_push_back(adapter, &adapter->bypass_txq, &buffer->link);
}

void wlan_process_bypass_tx(cora_adapter* adapter) {
    cora_list_node* node = wlan_list_dequeue(adapter, &adapter->bypass_txq);
    if (node == nullptr) {
        PRINTM(CORA_PRINT_INFO, "Nothing to send\n");
        return;
    }
    auto* buffer = cora_container<cora_buffer>(node);
    PRINTM(CORA_PRINT_INFO, "Dequeuing bypassed packet %p\n", static_cast<void*>(buffer));
    cora_private* priv = buffer->bss_index < adapter->interface_count ? adapter->priv[buffer->bss_index] : nullptr;
    if (priv == nullptr) {
        wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
        return;
    }
    cora_tx_param param{0, 0};
    wlan_process_tx(priv, buffer, &param);
    // A frame that never reached the write path (no descriptor) is finished here; one that did comes back from it.
    if (param.refused) wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
}

// Completes every frame still on the bypass queue. Takes the bypass queue's lock.
void wlan_cleanup_bypass_txq(cora_adapter* adapter) {
    if (adapter->bypass_txq.link.next == nullptr) return;
    wlan_spin_lock(adapter, adapter->bypass_txq.lock);
    while (cora_list_node* node = util_list_dequeue_head(adapter->os_handle, &adapter->bypass_txq, nullptr, nullptr))
        wlan_write_data_complete(adapter, cora_container<cora_buffer>(node), CORA_STATUS_FAILURE);
    wlan_spin_unlock(adapter, adapter->bypass_txq.lock);
}

UCHAR wlan_bypass_tx_list_empty(cora_adapter* adapter) {
    // The queue is looked at first: it is empty nearly always, and then no station look-up is needed.
    if (util_list_empty(&adapter->bypass_txq)) return 1;
    cora_private* station = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_STA);
    return station != nullptr && flag_read(station->role.port_ctrl_mode) != 0 ? 0 : 1;
}
