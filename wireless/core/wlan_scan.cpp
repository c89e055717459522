// Scan commands and the scan-pending queue.
#include "cora_internal.h"
#include "wlan_sta.h"

// The scan command itself comes with the scan requests; not built yet.
cora_status wlan_cmd_802_11_scan(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }

void wlan_queue_scan_cmd(cora_private* priv, cmd_ctrl_node* node) {
    if (node == nullptr) return;
    wlan_list_push_back(priv->adapter, &priv->adapter->scan_pending_q, &node->link);
}
