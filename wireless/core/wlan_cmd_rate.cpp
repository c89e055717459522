// Rate, transmit power, signal and SNMP commands of the station role.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT TX_RATE_CFG_SIZE = 44;
constexpr USHORT TLV_TYPE_RATE_SCOPE = 0x0153;
constexpr USHORT TLV_TYPE_RATE_DROP = 0x0151;
constexpr ULONG RATE_BITMAP_BYTES = 20;
constexpr USHORT RF_TX_POWER_SIZE = 14;
constexpr USHORT SNMP_BASE_SIZE = 14;
constexpr USHORT SNMP_GET_VALUE_SIZE = 128;

constexpr ULONG OID_RATE_CFG = 0x00070001;
constexpr ULONG OID_GET_DATA_RATE = 0x00070002;
constexpr ULONG OID_POWER_CFG = 0x00080001;
constexpr ULONG RATE_QUERY_BYTES_DONE = 204;

// A firmware rate index in the request's index space: legacy indices above 4 move down by one, HT ones up by 12.
ULONG rate_index_for_request(UCHAR index, UCHAR info) {
    if ((info & 0x01) != 0) return index + 12U;
    return index > 4 ? index - 1U : index;
}

bool known_snmp_oid(ULONG oid) {
    return oid == SNMP_OID_RTS_THRESHOLD || oid == SNMP_OID_SHORT_RETRY || oid == SNMP_OID_FRAG_THRESHOLD ||
           oid == SNMP_OID_11D_ENABLE || oid == SNMP_OID_11H_ENABLE || oid == SNMP_OID_WWS_CFG;
}

}  // namespace

cora_status wlan_cmd_tx_rate_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_TX_RATE_CFG);
    w.u16(HOST_CMD_OFF_SIZE, TX_RATE_CFG_SIZE);
    w.u16(8, cmd_action);
    w.u16(10, 0);
    w.u16(12, TLV_TYPE_RATE_SCOPE);
    w.u16(14, RATE_BITMAP_BYTES);
    const auto* given = static_cast<const UCHAR*>(data_buf);
    for (ULONG i = 0; i < 10; ++i)
        w.u16(16 + 2 * i, given != nullptr ? rd_le16(given + 2 * i) : priv->role.rate_bitmap[i]);
    w.u16(36, TLV_TYPE_RATE_DROP);
    w.u16(38, 4);
    w.u32(40, 0);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_tx_rate_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    USHORT tlv_type = 0;
    if (r.u16(12, &tlv_type) && tlv_type == TLV_TYPE_RATE_SCOPE && r.has(16, RATE_BITMAP_BYTES))
        for (ULONG i = 0; i < 10; ++i) priv->role.rate_bitmap[i] = r.at16(16 + 2 * i);
    priv->role.is_rate_auto = wlan_is_rate_auto(priv);
    cora_status ret = CORA_STATUS_SUCCESS;
    if (priv->role.is_rate_auto == 0) {
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_TX_RATE_QUERY, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
    } else {
        priv->role.data_rate = 0;
    }
    USHORT action = 0;
    if (request != nullptr && r.u16(HOST_CMD_OFF_ACTION, &action) && action == HOST_CMD_ACT_GET) {
        cora_writer out = req_writer(request);
        if (priv->role.is_rate_auto) {
            out.u32(4, 1);
        } else {
            ULONG index = wlan_get_rate_index(adapter, priv->role.rate_bitmap, RATE_BITMAP_BYTES);
            if (index >= 16 && index <= 23) index -= 12;
            if (index >= 32 && index <= 159) index -= 20;
            out.u32(12, index);
        }
    }
    return ret;
}

cora_status wlan_ret_802_11_tx_rate_query(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    UCHAR rate = 0;
    UCHAR info = 0;
    if (!r.u8(8, &rate) || !r.u8(9, &info)) return CORA_STATUS_FAILURE;
    cora_role_state& role = priv->role;
    role.tx_rate = rate;
    role.tx_rate_info = info;
    if (!role.is_rate_auto) role.data_rate = wlan_index_to_data_rate(adapter, rate, info);
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    const ULONG sub = req_sub_command(request);
    if (sub == OID_RATE_CFG) {
        ULONG rate_type = 0;
        req_reader(request).u32(8, &rate_type);
        out.u32(12, rate_type == 0 ? rate_index_for_request(rate, info) : wlan_index_to_data_rate(adapter, rate, info));
        request->bytes_done = RATE_QUERY_BYTES_DONE;
    } else if (sub == OID_GET_DATA_RATE) {
        out.u32(4, rate_index_for_request(rate, info));
        if ((info & 0x01) != 0) {
            out.u32(12, (info >> 1) & 1U);
            out.u32(16, (info >> 2) & 1U);
        }
        out.u32(8, rate_index_for_request(role.rx_rate, role.rx_rate_info));
        if ((role.rx_rate_info & 0x01) != 0) {
            out.u32(20, (role.rx_rate_info >> 1) & 1U);
            out.u32(24, (role.rx_rate_info >> 2) & 1U);
        }
        request->bytes_done = RATE_QUERY_BYTES_DONE;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_rf_tx_power(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_RF_TX_POWER);
    w.u16(HOST_CMD_OFF_SIZE, RF_TX_POWER_SIZE);
    PRINTM(CORA_PRINT_INFO, "RF_TX_POWER_CMD: Size:%d Cmd:0x%x Act:%d\n", RF_TX_POWER_SIZE,
           HostCmd_CMD_802_11_RF_TX_POWER, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET) {
        w.u16(8, HOST_CMD_ACT_SET);
        w.u16(10, data_buf != nullptr ? rd_le16(static_cast<const UCHAR*>(data_buf)) : static_cast<USHORT>(0));
    } else {
        w.u16(8, HOST_CMD_ACT_GET);
        w.u16(10, 0);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_rf_tx_power(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT level = 0;
    if (!r.u16(8, &action) || !r.u16(10, &level)) return CORA_STATUS_FAILURE;
    cora_role_state& role = priv->role;
    role.tx_power_level = static_cast<SHORT>(level);
    if (action == HOST_CMD_ACT_GET) {
        UCHAR max_power = 0;
        UCHAR min_power = 0;
        if (r.u8(12, &max_power)) role.max_tx_power_level = static_cast<CHAR>(max_power);
        if (r.u8(13, &min_power)) role.min_tx_power_level = static_cast<CHAR>(min_power);
        if (request != nullptr && req_sub_command(request) == OID_POWER_CFG) {
            req_writer(request).u32(8, static_cast<ULONG>(static_cast<LONG>(role.tx_power_level)));
            request->bytes_done = 12;
        }
    }
    PRINTM(CORA_PRINT_INFO, "Current TxPower Level = %d,Max Power=%d, Min Power=%d\n", role.tx_power_level,
           role.max_tx_power_level, role.min_tx_power_level);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_snmp_mib(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                     const void* data_buf) {
    (void)priv;
    PRINTM(CORA_PRINT_INFO, "SNMP_CMD: cmd_oid = 0x%x\n", cmd_oid);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_SNMP_MIB);
    USHORT size = SNMP_BASE_SIZE;
    if (cmd_action == HOST_CMD_ACT_GET) {
        w.u16(8, HOST_CMD_ACT_GET);
        w.u16(12, SNMP_GET_VALUE_SIZE);
        size = SNMP_BASE_SIZE + SNMP_GET_VALUE_SIZE;
    }
    USHORT value = 0;
    if (known_snmp_oid(cmd_oid)) {
        w.u16(10, static_cast<USHORT>(cmd_oid));
        if (cmd_action == HOST_CMD_ACT_SET) {
            value = data_buf != nullptr ? rd_le16(static_cast<const UCHAR*>(data_buf)) : static_cast<USHORT>(0);
            w.u16(8, HOST_CMD_ACT_SET);
            w.u16(12, 2);
            w.u16(14, value);
            size = SNMP_BASE_SIZE + 2;
        }
    }
    w.u16(HOST_CMD_OFF_SIZE, size);
    PRINTM(CORA_PRINT_INFO, "SNMP_CMD: Action=0x%x, OID=0x%x, OIDSize=0x%x, Value=0x%x\n", rd_le16(cmd_buf + 8),
           rd_le16(cmd_buf + 10), rd_le16(cmd_buf + 12), value);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_snmp_mib(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT oid = 0;
    USHORT buf_size = 0;
    USHORT value = 0;
    if (!r.u16(8, &action) || !r.u16(10, &oid) || !r.u16(12, &buf_size)) return CORA_STATUS_FAILURE;
    PRINTM(CORA_PRINT_INFO, "SNMP_RESP: value of the oid = 0x%x, query_type=0x%x\n", oid, action);
    PRINTM(CORA_PRINT_INFO, "SNMP_RESP: Buf size  = 0x%x\n", buf_size);
    r.u16(14, &value);
    cora_writer out = req_writer(request);
    if (action == HOST_CMD_ACT_SET) {
        if (oid == SNMP_OID_11D_ENABLE) {
            adapter->state_11d = value;
            if (request != nullptr) adapter->enable_11d = value;
        }
    } else if (action == HOST_CMD_ACT_GET && request != nullptr) {
        switch (oid) {
        case SNMP_OID_RTS_THRESHOLD:
            out.u32(4, value);
            PRINTM(CORA_PRINT_INFO, "SNMP_RESP: RTSThsd =%u\n", static_cast<unsigned>(value));
            break;
        case SNMP_OID_SHORT_RETRY:
            out.u32(4, value);
            PRINTM(CORA_PRINT_INFO, "SNMP_RESP: TxRetryCount=%u\n", static_cast<unsigned>(value));
            break;
        case SNMP_OID_FRAG_THRESHOLD:
            out.u32(4, value);
            PRINTM(CORA_PRINT_INFO, "SNMP_RESP: FragThsd =%u\n", static_cast<unsigned>(value));
            break;
        case SNMP_OID_WWS_CFG:
            out.u32(8, value);
            PRINTM(CORA_PRINT_INFO, "SNMP_RESP: WWSCfg =%u\n", static_cast<unsigned>(value));
            break;
        default: break;
        }
    }
    if (request != nullptr) request->bytes_done = 8;
    return CORA_STATUS_SUCCESS;
}

// Transmit power configuration and signal information come with their own requests; not built yet.
cora_status wlan_cmd_tx_power_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_tx_power_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_802_11_rssi_info(cora_private*, UCHAR*, USHORT) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11_rssi_info(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
