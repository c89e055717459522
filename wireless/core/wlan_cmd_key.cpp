// Key and rekey-offload commands (not built yet: refused).
#include "wlan_sta.h"

cora_status wlan_cmd_802_11_key_material(cora_private*, UCHAR*, USHORT, ULONG, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_key_material(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_rsn_rekey_params(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_ren_rekey_params(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
