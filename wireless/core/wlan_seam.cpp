// Stand-ins for the disconnection and key-flush code, which comes with association; each says what it leaves out.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

// Leaves a connected network: DEAUTHENTICATE to the current BSS (or the given peer) on an infrastructure interface,
// AD_HOC_STOP on an ad hoc one; success when not connected. The association state it would clear is not kept yet.
cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* peer) {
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

// The key-flush commands are queued by the association code; until then a disconnect leaves the keys as they are.
void wlan_flush_key(cora_private*, ULONG) {}
