// Background scan, network-list offload, the saved beacon and Wi-Fi Direct peers (not built yet).
#include "wlan_sta.h"

cora_status wlan_cmd_802_11_bg_scan_config(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_bg_scan_query(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
void wlan_release_curr_bcn(cora_private*) {}
void wlan_schedule_scan_timer_callback(void*) {}
void wlan_ageout_wfd_entries(void*) {}
