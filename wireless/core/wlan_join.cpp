// Joining and leaving networks (not built yet: association and ad-hoc commands are refused).
#include "wlan_shared.h"

cora_status wlan_cmd_802_11_associate(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_associate(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_ad_hoc_start(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_ad_hoc_join(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_ad_hoc(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
