// Micro-AP events and the station list (not built yet: events are dropped, the list stays empty).
#include "wlan_uap.h"

cora_status wlan_ops_uap_process_event(cora_private*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_ret_sta_list(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
void wlan_delete_station_list(cora_private*) {}
