// Filter, wake-pattern and event-subscription commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT SUBSCRIBE_EVENT_SIZE = 12;
constexpr USHORT EVENT_BIT_LOW_RSSI = 0x0001;
constexpr USHORT EVENT_BIT_0008 = 0x0008;
constexpr USHORT TLV_TYPE_RSSI_LOW = 0x0104;
constexpr USHORT TLV_TYPE_EVENT_0008 = 0x0107;
constexpr ULONG SUBSCRIBE_TLV_SIZE = 6;
constexpr ULONG OID_OFF_EVENT_BITMAP = 8;  // the record's bitmap, behind the sub-command id and the action

}  // namespace

cora_status wlan_cmd_802_11_subscribe_event(cora_private* priv, UCHAR* cmd_buf, const void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_INVAL;
    const auto* record = static_cast<const cora_subscribe_event*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_SUBSCRIBE_EVENT);
    w.u16(HOST_CMD_OFF_SIZE, SUBSCRIBE_EVENT_SIZE);
    const USHORT action = static_cast<USHORT>(record->action & 0xFFFF);
    w.u16(8, action);
    PRINTM(CORA_PRINT_INFO, "Action : %d \n", action);
    if (action == SUBSCRIBE_ACT_GET) return CORA_STATUS_SUCCESS;
    w.u16(10, record->events);
    PRINTM(CORA_PRINT_INFO, "Event bitmap : %16x \n", record->events);
    if ((action == SUBSCRIBE_ACT_ADD || action == SUBSCRIBE_ACT_REMOVE) && record->events == 0) {
        PRINTM(CORA_PRINT_INFO, "Error: No event specified for bitwise action type. \n");
        return CORA_STATUS_INVAL;
    }
    ULONG size = SUBSCRIBE_EVENT_SIZE;
    if (action == SUBSCRIBE_ACT_SET || action == SUBSCRIBE_ACT_ADD) {
        USHORT remaining = record->events;
        const USHORT examined[] = {EVENT_BIT_LOW_RSSI, EVENT_BIT_0008};
        for (USHORT bit : examined) {
            if (remaining == 0) break;
            if ((record->events & bit) == 0) {
                PRINTM(CORA_PRINT_INFO, "Event bitmap: %16x not supported \n", 0);
            } else if (bit == EVENT_BIT_LOW_RSSI) {
                w.u16(size, TLV_TYPE_RSSI_LOW);
                w.u16(size + 2, 2);
                w.u8(size + 4, record->low_rssi);
                w.u8(size + 5, record->low_rssi_freq);
                PRINTM(CORA_PRINT_INFO, "Cfg Beacon Low Rssi event, RSSI:-%d dBm, Freq:%d \n", record->low_rssi,
                       record->low_rssi_freq);
                size += SUBSCRIBE_TLV_SIZE;
            } else {
                w.u16(size, TLV_TYPE_EVENT_0008);
                w.u16(size + 2, 2);
                w.u8(size + 4, record->event_0008_value);
                w.u8(size + 5, 0);
                size += SUBSCRIBE_TLV_SIZE;
            }
            remaining = static_cast<USHORT>(remaining & ~bit);
        }
    }
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(size));
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_subscribe_event(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    USHORT bitmap = 0;
    resp_reader(resp).u16(10, &bitmap);
    PRINTM(CORA_PRINT_INFO, "Bitmap of currently subscribed events: %16x\n", bitmap);
    if (request != nullptr) req_writer(request).u16(OID_OFF_EVENT_BITMAP, bitmap);
    return CORA_STATUS_SUCCESS;
}

// Multicast list, coalescing, memory-efficient filters and wake patterns come with their requests; not built yet.
cora_status wlan_cmd_mac_multicast_adr(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_mac_multicast_adr(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_receive_filter_coalesceing_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_mef_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_mef_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_mef_cfg_enh(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_mef_cfg_enh(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_wowlan_pattern_enable(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_wowlan_pattern_en(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
