// The micro-AP BSS configuration command: its builder for the MAC address and custom IEs, and its response handler.
#include "cora_internal.h"
#include "wlan_uap.h"

namespace {

constexpr USHORT TLV_TYPE_UAP_MAC_ADDRESS = 0x012b;
constexpr USHORT TLV_TYPE_MGMT_IE = 0x0169;
constexpr ULONG SYS_CONFIG_OFF_TLVS = 10;
constexpr USHORT SYS_CONFIG_BASE_SIZE = 10;
constexpr USHORT SYS_CONFIG_MAC_SIZE = 20;
constexpr ULONG OID_OFF_MAC = 4;
constexpr ULONG OID_OFF_CUSTOM_IE_TLV = 8;

void write_mac_tlv(cora_writer& w, const UCHAR* mac) {
    w.u16(SYS_CONFIG_OFF_TLVS, TLV_TYPE_UAP_MAC_ADDRESS);
    w.u16(SYS_CONFIG_OFF_TLVS + 2, CORA_MAC_ADDR_LEN);
    if (mac != nullptr) w.bytes(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, mac, CORA_MAC_ADDR_LEN);
    w.u16(HOST_CMD_OFF_SIZE, SYS_CONFIG_MAC_SIZE);
}

}  // namespace

cora_status wlan_uap_cmd_sys_configure(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_UAP_SYS_CONFIGURE);
    w.u16(8, cmd_action);
    w.u16(HOST_CMD_OFF_SIZE, SYS_CONFIG_BASE_SIZE);
    if (request == nullptr) {
        write_mac_tlv(w, nullptr);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG sub = req_sub_command(request);
    cora_reader payload = req_reader(request);
    if (request->request_id == CORA_IOCTL_BSS) {
        if (sub == CORA_OID_BSS_MAC_ADDR) {
            const UCHAR* mac = cmd_action == HOST_CMD_ACT_SET && payload.has(OID_OFF_MAC, CORA_MAC_ADDR_LEN)
                                   ? request->payload + OID_OFF_MAC
                                   : nullptr;
            write_mac_tlv(w, mac);
        } else if (sub == CORA_OID_UAP_BSS_CONFIG && cmd_action == HOST_CMD_ACT_SET) {
            return wlan_uap_cmd_ap_config(priv, cmd_buf, cmd_action, request);
        }
        return CORA_STATUS_SUCCESS;
    }
    USHORT tlv_type = 0;
    USHORT tlv_len = 0;
    if (request->request_id == CORA_IOCTL_MISC_CFG && sub == CORA_OID_MISC_CUSTOM_IE &&
        payload.u16(OID_OFF_CUSTOM_IE_TLV, &tlv_type) && tlv_type == TLV_TYPE_MGMT_IE &&
        payload.u16(OID_OFF_CUSTOM_IE_TLV + 2, &tlv_len)) {
        // The entries must lie inside the request and the command must fit its buffer.
        if (!payload.has(OID_OFF_CUSTOM_IE_TLV + TLV_HEADER_SIZE, tlv_len) ||
            SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE + tlv_len > CORA_CMD_BUF_SIZE)
            return CORA_STATUS_FAILURE;
        w.u16(SYS_CONFIG_OFF_TLVS, TLV_TYPE_MGMT_IE);
        w.u16(SYS_CONFIG_OFF_TLVS + 2, tlv_len);
        w.bytes(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, request->payload + OID_OFF_CUSTOM_IE_TLV + TLV_HEADER_SIZE, tlv_len);
        w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(tlv_len + SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE));
    }
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_uap_ret_sys_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT type = 0;
    USHORT len = 0;
    const bool have_tlv = r.u16(SYS_CONFIG_OFF_TLVS, &type) && r.u16(SYS_CONFIG_OFF_TLVS + 2, &len) &&
                          r.has(SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE, len);
    const bool mac_tlv = have_tlv && type == TLV_TYPE_UAP_MAC_ADDRESS && len >= CORA_MAC_ADDR_LEN;
    const UCHAR* value = resp + SYS_CONFIG_OFF_TLVS + TLV_HEADER_SIZE;
    if (request == nullptr) {
        if (mac_tlv) wlan_memcpy(priv->adapter, priv->curr_addr, value, CORA_MAC_ADDR_LEN);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG sub = req_sub_command(request);
    cora_writer out = req_writer(request);
    if (request->request_id == CORA_IOCTL_BSS && sub == CORA_OID_BSS_MAC_ADDR) {
        if (mac_tlv) out.bytes(OID_OFF_MAC, value, CORA_MAC_ADDR_LEN);
    } else if (request->request_id == CORA_IOCTL_BSS && sub == CORA_OID_UAP_BSS_CONFIG &&
               request->action == CORA_ACT_GET) {
        wlan_uap_ret_cmd_ap_config(priv, resp, request);
    } else if (request->request_id == CORA_IOCTL_MISC_CFG && sub == CORA_OID_MISC_CUSTOM_IE &&
               request->action == CORA_ACT_GET && have_tlv) {
        if (out.fits(OID_OFF_CUSTOM_IE_TLV, TLV_HEADER_SIZE + len))
            out.bytes(OID_OFF_CUSTOM_IE_TLV, resp + SYS_CONFIG_OFF_TLVS, TLV_HEADER_SIZE + len);
    }
    return CORA_STATUS_SUCCESS;
}

// The AP configuration TLVs come with the BSS configuration request; not built yet.
cora_status wlan_uap_cmd_ap_config(cora_private*, UCHAR*, USHORT, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_uap_ret_cmd_ap_config(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
