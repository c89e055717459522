// Station receive descriptors (not built yet: received frames are given back).
#include "cora_internal.h"
#include "wlan_sta.h"

cora_status wlan_ops_sta_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_FAILURE);
    return CORA_STATUS_NOSUPPORT;
}

