// Statistics, log and device-information commands (not built yet: refused).
#include "wlan_sta.h"

cora_status wlan_cmd_802_11_get_log(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_get_log(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_get_stats(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_get_stats(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_leaky_ap_detection(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_leaky_ap_req(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_get_link_stats(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_link_stats_summary(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_get_set_authorized_devices(cora_private*, UCHAR*, USHORT, void*) {
    return CORA_STATUS_NOSUPPORT;
}
cora_status wlan_ret_authorized_devices(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_get_device_boot_status(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_device_boot_status(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_timeslice_stats(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
