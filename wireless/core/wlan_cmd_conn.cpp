// Connection and interface control commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT ASSOCIATION_TIMING_SIZE = 36;
constexpr ULONG kAssociationTiming[6] = {1000, 200, 0, 50, 2000, 1000};
constexpr USHORT IBSS_COALESCING_SIZE = 24;
constexpr ULONG IBSS_RESP_OFF_BSSID = 12;
constexpr ULONG IBSS_RESP_OFF_BEACON_PERIOD = 18;
constexpr ULONG IBSS_RESP_OFF_ATIM = 20;
constexpr ULONG IBSS_RESP_OFF_PROTECTION = 22;

}  // namespace

cora_status wlan_cmd_association_timing(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action) {
    (void)priv;
    if (cmd_action != HOST_CMD_ACT_SET) return CORA_STATUS_NOSUPPORT;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_ASSOCIATION_TIMING);
    w.u16(HOST_CMD_OFF_SIZE, ASSOCIATION_TIMING_SIZE);
    w.u16(8, HOST_CMD_ACT_SET);
    w.u16(10, 0);
    for (ULONG i = 0; i < 6; ++i) w.u32(12 + 4 * i, kAssociationTiming[i]);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_ibss_coalescing_status(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_IBSS_COALESCING_STATUS);
    w.u16(HOST_CMD_OFF_SIZE, IBSS_COALESCING_SIZE);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET)
        w.u16(10, data_buf != nullptr ? rd_le16(static_cast<const UCHAR*>(data_buf)) : static_cast<USHORT>(0));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_ibss_coalescing_status(cora_private* priv, UCHAR* resp) {
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    if (!r.u16(8, &action) || action == HOST_CMD_ACT_SET) return CORA_STATUS_SUCCESS;
    if (!r.has(IBSS_RESP_OFF_BSSID, CORA_MAC_ADDR_LEN) || !r.has(IBSS_RESP_OFF_PROTECTION, 1)) return CORA_STATUS_SUCCESS;
    const UCHAR* bssid = resp + IBSS_RESP_OFF_BSSID;
    bool zero = true;
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) zero = zero && bssid[i] == 0;
    if (zero) {
        PRINTM(CORA_PRINT_MSG, "New BSSID is CNULL\n");
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_INFO, "New BSSID %02x:%02x:%02x:%02x:%02x:%02x\n", bssid[0], bssid[1], bssid[2], bssid[3],
           bssid[4], bssid[5]);
    cora_curr_bss_params& current = priv->role.curr_bss_params;
    if (wlan_memcmp(priv->adapter, current.bssid, bssid, CORA_MAC_ADDR_LEN) == 0) return CORA_STATUS_SUCCESS;
    wlan_memcpy(priv->adapter, current.bssid, bssid, CORA_MAC_ADDR_LEN);
    current.beacon_period = r.at16(IBSS_RESP_OFF_BEACON_PERIOD);
    current.atim_window = r.at16(IBSS_RESP_OFF_ATIM);
    current.erp_protection = r.at8(IBSS_RESP_OFF_PROTECTION);
    priv->role.adhoc_state = 3;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_mac_control(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// Deauthentication, ad-hoc stop, management IE list and network monitor come with their requests; not built yet.
cora_status wlan_cmd_802_11_deauthenticate(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_deauthenticate(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_ad_hoc_stop(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_ad_hoc_stop(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_mgmt_ie_list(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_mgmt_ie_list(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_net_monitor(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_net_monitor(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
