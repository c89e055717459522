// Scan table and network selection (not built yet: scan responses are not parsed).
#include "wlan_sta.h"

cora_status wlan_ret_802_11_scan(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
