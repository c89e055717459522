// Stand-ins for the joining, disconnection and key-flush code, which comes with association.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_scan.h"
#include "wlan_sta.h"

// Leaves a connected network: DEAUTHENTICATE to the given BSSID (the current one when none or all zero) on an
// infrastructure interface, AD_HOC_STOP on an ad hoc one; success when not connected. The association state it
// would clear is not kept yet.
cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* bssid) {
    if (priv->role.media_connected == 0) return CORA_STATUS_SUCCESS;
    cora_status ret;
    if (priv->role.bss_mode == 1) {
        static const UCHAR zero[CORA_MAC_ADDR_LEN] = {};
        const UCHAR* target = bssid == nullptr || wlan_memcmp(priv->adapter, bssid, zero, CORA_MAC_ADDR_LEN) == 0
                                  ? priv->role.curr_bss_params.bssid
                                  : bssid;
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_DEAUTHENTICATE, HOST_CMD_ACT_SET, 0, request,
                               const_cast<UCHAR*>(target));
    } else {
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_STOP, HOST_CMD_ACT_SET, 0, request, nullptr);
    }
    if (ret != CORA_STATUS_SUCCESS) return ret;
    return request != nullptr ? CORA_STATUS_PENDING : CORA_STATUS_SUCCESS;
}

// The joins queue their commands with the chosen entry; the association and start records are built later.
cora_status wlan_associate(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_ASSOCIATE, HOST_CMD_ACT_SET, 0, request, entry);
}
cora_status wlan_adhoc_start(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_START, HOST_CMD_ACT_SET, 0, request,
                            const_cast<bss_ssid*>(ssid));
}
cora_status wlan_adhoc_join(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry) {
    return wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_JOIN, HOST_CMD_ACT_SET, 0, request, entry);
}

// The key-flush commands are queued by the association code; until then a disconnect leaves the keys as they are.
void wlan_flush_key(cora_private*, ULONG) {}
