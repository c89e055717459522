// Micro-AP data path (not built yet: received frames are given back, none is sent).
#include "cora_internal.h"
#include "wlan_uap.h"

cora_status wlan_ops_uap_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_FAILURE);
    return CORA_STATUS_NOSUPPORT;
}

UCHAR* wlan_ops_uap_process_txpd(cora_private*, cora_buffer*) { return nullptr; }
