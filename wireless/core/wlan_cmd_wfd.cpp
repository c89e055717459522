// Wi-Fi Direct commands (not built yet: refused).
#include "wlan_sta.h"

cora_status wlan_cmd_wfd_params_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wfd_mode_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wfd_action_frame(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_multi_chan_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wfd_cfg_param(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wfd_mode_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
