// 802.11h spectrum management and measurement (not built yet: inactive, and its commands are refused).
#include "wlan_shared.h"

void wlan_11h_init(cora_adapter*) {}
int wlan_11h_is_active(cora_private*) { return 0; }
cora_status wlan_11h_activate(cora_private*, ULONG) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_11h_cmd_process(cora_private*, UCHAR*, void*) { return CORA_STATUS_FAILURE; }
cora_status wlan_11h_cmdresp_process(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_meas_cmd_process(cora_private*, UCHAR*, void*) { return CORA_STATUS_FAILURE; }
cora_status wlan_meas_cmdresp_process(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
// No radar check is started until the 802.11h code exists.
UCHAR wlan_11h_get_adhoc_start_channel(cora_private*) { return 36; }
int wlan_11h_radar_detect_required(cora_private*, UCHAR) { return 0; }
cora_status wlan_11h_radar_detected(cora_private*, cora_ioctl_req*, UCHAR) { return CORA_STATUS_NOSUPPORT; }
