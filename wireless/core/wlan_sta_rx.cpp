// Station transmit descriptor and NULL packet (not built yet: none is sent); the receive side is wlan_sta_rx_packet.cpp.
#include "cora_internal.h"
#include "wlan_sta.h"

UCHAR* wlan_ops_sta_process_txpd(cora_private*, cora_buffer*) { return nullptr; }
cora_status wlan_send_null_packet(cora_private*, UCHAR) { return CORA_STATUS_NOSUPPORT; }
