// Radio, channel, antenna, address, sleep, heart-beat and host-sleep commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT MAC_ADDRESS_SIZE = 16;
constexpr USHORT HS_CFG_ACTIVATE_SIZE = 16;
constexpr USHORT HS_CFG_SIZE = 28;
constexpr USHORT HS_CFG_ACT_SET = 1;
constexpr USHORT HS_CFG_ACT_ACTIVATE = 2;
constexpr USHORT TLV_TYPE_HS_WAKE_HOLDOFF = 0x01b5;
constexpr ULONG HS_TLV_DTIM_INTERVAL = 500;
constexpr ULONG HS_TLV_INACTIVITY_TO = 10;
constexpr ULONG HS_CANCEL_CONDITIONS = 0xFFFFFFFF;

constexpr ULONG OID_OFF_VALUE = 4;

}  // namespace

cora_status wlan_cmd_802_11_mac_address(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)data_buf;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_MAC_ADDRESS);
    w.u16(HOST_CMD_OFF_SIZE, MAC_ADDRESS_SIZE);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET) w.bytes(10, priv->curr_addr, CORA_MAC_ADDR_LEN);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_mac_address(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    if (!r.bytes(10, priv->curr_addr, CORA_MAC_ADDR_LEN)) return CORA_STATUS_FAILURE;
    const UCHAR* a = priv->curr_addr;
    PRINTM(CORA_PRINT_INFO, "MAC address: %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
    if (request != nullptr) {
        req_writer(request).bytes(OID_OFF_VALUE, priv->curr_addr, CORA_MAC_ADDR_LEN);
        request->bytes_done = 10;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_hs_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)cmd_action;
    cora_adapter* adapter = priv->adapter;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_HS_CFG);
    if (data_buf == nullptr) {
        w.u16(8, HS_CFG_ACT_ACTIVATE);
        w.u16(10, 1);
        w.u16(HOST_CMD_OFF_SIZE, HS_CFG_ACTIVATE_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG conditions = rd_le32(record);
    const UCHAR gpio = record[4];
    const UCHAR gap = record[5];
    w.u16(8, HS_CFG_ACT_SET);
    w.u32(10, conditions);
    w.u8(14, gpio);
    w.u8(15, gap);
    w.u16(16, TLV_TYPE_HS_WAKE_HOLDOFF);
    w.u16(18, 8);
    w.u32(20, HS_TLV_DTIM_INTERVAL);
    w.u32(24, HS_TLV_INACTIVITY_TO);
    USHORT size = HS_CFG_SIZE;
    PRINTM(CORA_PRINT_CMD,
           "HS_CFG_CMD: condition:0x%x gpio:0x%x gap:0x%x dtim interval:0x%x inactivity to: 0x%x\n", conditions, gpio,
           gap, static_cast<unsigned>(HS_TLV_DTIM_INTERVAL), static_cast<unsigned>(HS_TLV_INACTIVITY_TO));
    const ULONG filter_len = adapter->hs_arp_filter_len;
    if (conditions != HS_CANCEL_CONDITIONS && filter_len >= 1 && filter_len <= sizeof(adapter->hs_arp_filter)) {
        PRINTM(CORA_PRINT_INFO, "Attach %d bytes ArpFilter to HSCfg cmd\n", static_cast<int>(filter_len));
        // The filter goes behind the TLV, whole, so that neither overwrites the other.
        w.bytes(size, adapter->hs_arp_filter, filter_len);
        size = static_cast<USHORT>(size + filter_len);
    }
    w.u16(HOST_CMD_OFF_SIZE, size);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Radio, channel, antenna, sleep and heart-beat commands come with their requests; not built yet.
cora_status wlan_cmd_802_11_radio_control(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_radio_control(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_rf_channel(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_rf_channel(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_rf_antenna(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_rf_antenna(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_sleep_params(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_sleep_params(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_sleep_period(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_sleep_period(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_heart_beat(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_heart_beat(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
