// PLACEHOLDER for the integrator to delete: stand-ins for functions of sibling work not yet on main.
#include "cora_internal.h"
#include "wlan_shared.h"

// PLACEHOLDER (join code): disconnects a connected interface: DEAUTHENTICATE to the current BSS on an
// infrastructure interface, AD_HOC_STOP on an ad hoc one; success when not connected. Weak, so the real one wins.
[[gnu::weak]] cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* peer) {
    if (priv->role.media_connected != 1) return CORA_STATUS_SUCCESS;
    cora_status ret = CORA_STATUS_FAILURE;
    if (priv->role.bss_mode == 1) {
        UCHAR addr[CORA_MAC_ADDR_LEN];
        const UCHAR* from = peer != nullptr ? peer : priv->role.curr_bss_params.bssid;
        for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) addr[i] = from[i];
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_DEAUTHENTICATE, HOST_CMD_ACT_SET, 0, request, addr);
    } else if (priv->role.bss_mode == 2) {
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_AD_HOC_STOP, HOST_CMD_ACT_SET, 0, request, nullptr);
    }
    return ret == CORA_STATUS_SUCCESS && request != nullptr ? CORA_STATUS_PENDING : ret;
}
