// BSS requests answered from the interface's records: the beacon interval and the ATIM window of an ad hoc start.
#include "cora_internal.h"
#include "wlan_sta.h"
#include "wlan_util.h"

namespace {

constexpr ULONG BSS_VALUE_BYTES_DONE = 8;

// Get: the stored value, or the current network's while connected. Set: the payload's low 16 bits.
cora_status wlan_bss_ioctl_word(cora_ioctl_req* request, USHORT* pstored, ULONG connected_value, bool connected) {
    if (request->action == CORA_ACT_SET) {
        *pstored = static_cast<USHORT>(req_u32(request, 4));
    } else {
        req_writer(request).u32(4, connected ? connected_value : *pstored);
    }
    req_set_bytes_done(request, BSS_VALUE_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status wlan_bss_ioctl_beacon_interval(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    return wlan_bss_ioctl_word(request, &priv->role.adhoc_beacon_period, priv->role.curr_bss_params.beacon_period,
                               priv->role.media_connected != 0);
}

cora_status wlan_bss_ioctl_atim_window(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    return wlan_bss_ioctl_word(request, &priv->role.adhoc_atim_window, priv->role.curr_bss_params.atim_window,
                               priv->role.media_connected != 0);
}
