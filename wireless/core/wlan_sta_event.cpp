// Station firmware events (not built yet: events are taken and dropped).
#include "wlan_sta.h"

cora_status wlan_ops_sta_process_event(cora_private*) { return CORA_STATUS_NOSUPPORT; }
void wlan_reset_connect_state(cora_private*, UCHAR) {}
