// WMM transmit queues (not built yet: no queue holds a frame, so frames handed to them are finished at once).
#include "cora_internal.h"
#include "wlan_shared.h"

void wlan_wmm_init(cora_adapter* adapter) {
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i) {
        if (adapter->priv[i] != nullptr) wlan_11n_init_aggr_prio(adapter->priv[i]);
    }
}

void wlan_wmm_add_buf_txqueue(cora_adapter* adapter, cora_buffer* buffer) {
    if (buffer->buffer_type != CORA_BUF_TYPE_PREFIXED_DATA) buffer->buffer_type = CORA_BUF_TYPE_DATA;
    PRINTM(CORA_PRINT_DATA, "Drop packet, ra_list=%p, media_connected=%d\n", static_cast<void*>(nullptr), 0);
    wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
}

int wlan_wmm_lists_empty(cora_adapter*) { return 1; }
void wlan_wmm_process_tx(cora_adapter*) {}

void wlan_clean_txrx(cora_private* priv) {
    if (priv->bss_role == CORA_BSS_ROLE_STA) wlan_cleanup_bypass_txq(priv->adapter);
}

cora_status wlan_cmd_wmm_addts_req(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wmm_delts_req(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wmm_queue_config(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wmm_queue_stats(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wmm_ts_status(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_addts_req(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_delts_req(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_queue_config(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_queue_stats(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_ts_status(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wmm_get_status(cora_private*, const UCHAR*, ULONG) { return CORA_STATUS_NOSUPPORT; }
// No queue holds anything yet: the clean-ups have nothing to drop.
void wlan_wmm_cleanup_queues(cora_private*) {}
void wlan_wmm_delete_all_ralist(cora_private*) {}
void wlan_wmm_flush_ralist_node(cora_private*) {}
