// Rate, transmit power, signal and SNMP commands of the station role.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// The 44 bytes are laid out as follows: action at 8, a zero u16 at 10, the rate scope TLV at 12
// (4-byte header plus a 20-byte bitmap of ten u16 words), and the rate drop TLV at 36 with one
// zero u32.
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
constexpr USHORT TX_POWER_CFG_SIZE = 16;
// The power record starts with the action, a u16 and the 32-bit mode at 4. A nonzero mode adds a
// TLV whose length sits at 10.
constexpr ULONG POWER_RECORD_FIXED = 8;  // action, a u16, mode
// In the answer's payload, behind the host header, the power TLV starts at 8 and its 8-byte groups
// at 12. In each group byte 0 is the modulation class, bytes 1 and 2 the first and last rate, and
// bytes 4 and 5 the minimum and maximum power.
constexpr ULONG POWER_PAYLOAD_OFF_TLV = 8;
constexpr ULONG POWER_PAYLOAD_OFF_GROUPS = 12;
constexpr ULONG POWER_GROUP_SIZE = 8;
constexpr ULONG POWER_EXT_MAX_GROUPS = 25;
// 25 groups of five u32 words take 500 bytes behind offset 8, within the 520 reported.
constexpr ULONG POWER_EXT_BYTES_DONE = 520;
constexpr UCHAR MOD_CLASS_OFDM = 7;
constexpr UCHAR MOD_CLASS_HT = 8;
constexpr USHORT RSSI_INFO_SIZE = 40;
constexpr ULONG SIGNAL_RECORD_SIZE = 26;
// Twelve low bits are set, one per reported signal value.
constexpr USHORT SIGNAL_SELECTOR_ALL = 0x0fff;

// A firmware rate index in the request's index space: legacy indices above 4 move down by one, HT ones up by 12.
ULONG rate_index_for_request(UCHAR index, UCHAR info) {
    // Bit 0 of info marks an HT rate: HT index 7 becomes 19, legacy 6 becomes 5, and legacy 0 to 4
    // stay as they are.
    if ((info & 0x01) != 0) return index + 12U;
    return index > 4 ? index - 1U : index;
}

// These are the six OIDs the SNMP command writes into its OID field.
bool known_snmp_oid(ULONG oid) {
    return oid == SNMP_OID_RTS_THRESHOLD || oid == SNMP_OID_SHORT_RETRY || oid == SNMP_OID_FRAG_THRESHOLD ||
           oid == SNMP_OID_11D_ENABLE || oid == SNMP_OID_11H_ENABLE || oid == SNMP_OID_WWS_CFG;
}

}  // namespace

// Builds the 44-byte rate configuration. The ten bitmap words come from data_buf when given,
// otherwise from role.rate_bitmap.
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
    // The stored bitmap changes only when the answer carries the scope TLV with all 20 bitmap
    // bytes.
    if (r.u16(12, &tlv_type) && tlv_type == TLV_TYPE_RATE_SCOPE && r.has(16, RATE_BITMAP_BYTES))
        for (ULONG i = 0; i < 10; ++i) priv->role.rate_bitmap[i] = r.at16(16 + 2 * i);
    // Auto rate is recomputed from the bitmap. A fixed rate queues a rate query, whose answer sets
    // data_rate in wlan_ret_802_11_tx_rate_query; auto rate clears data_rate. The query's queuing
    // status becomes this function's result.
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
        // Auto rate reports 1 at offset 4; a fixed rate reports its index at 12 instead.
        if (priv->role.is_rate_auto) {
            out.u32(4, 1);
        } else {
            ULONG index = wlan_get_rate_index(adapter, priv->role.rate_bitmap, RATE_BITMAP_BYTES);
            // Indices are moved into the request's space: 16 to 23 become 4 to 11 and 32 to 159
            // become 12 to 139. So 20 becomes 8 and 40 becomes 20.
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
    // The rate index sits at 8 and its info at 9; both are stored whatever the sub-command.
    if (!r.u8(8, &rate) || !r.u8(9, &info)) return CORA_STATUS_FAILURE;
    cora_role_state& role = priv->role;
    role.tx_rate = rate;
    role.tx_rate_info = info;
    // data_rate follows the firmware only under a fixed rate.
    if (!role.is_rate_auto) role.data_rate = wlan_index_to_data_rate(adapter, rate, info);
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    const ULONG sub = req_sub_command(request);
    if (sub == OID_RATE_CFG) {
        ULONG rate_type = 0;
        // A rate_type of 0, or one that cannot be read, asks for the index; any other value asks
        // for the data rate.
        req_reader(request).u32(8, &rate_type);
        out.u32(12, rate_type == 0 ? rate_index_for_request(rate, info) : wlan_index_to_data_rate(adapter, rate, info));
        req_set_bytes_done(request, RATE_QUERY_BYTES_DONE);
    } else if (sub == OID_GET_DATA_RATE) {
        out.u32(4, rate_index_for_request(rate, info));
        // For HT rates, info bits 1 and 2 are reported separately: for transmit at 12 and 16, and
        // for receive at 20 and 24.
        if ((info & 0x01) != 0) {
            out.u32(12, (info >> 1) & 1U);
            out.u32(16, (info >> 2) & 1U);
        }
        out.u32(8, rate_index_for_request(role.rx_rate, role.rx_rate_info));
        if ((role.rx_rate_info & 0x01) != 0) {
            out.u32(20, (role.rx_rate_info >> 1) & 1U);
            out.u32(24, (role.rx_rate_info >> 2) & 1U);
        }
        req_set_bytes_done(request, RATE_QUERY_BYTES_DONE);
    }
    return CORA_STATUS_SUCCESS;
}

// A GET sends level 0. A SET sends the first u16 of data_buf, or 0 without it.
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
    // The level is kept signed, so 0xFFFE is stored as -2.
    role.tx_power_level = static_cast<SHORT>(level);
    if (action == HOST_CMD_ACT_GET) {
        UCHAR max_power = 0;
        UCHAR min_power = 0;
        // Bytes 12 and 13 update the limits only on a GET answer and only when present.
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

// A GET asks for up to 128 value bytes, making 142 bytes. A SET with a known OID sends a 2-byte
// value, making 16.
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
        // The OID field holds the OID's low 16 bits.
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
    // The log reads the fields back from the buffer, so it shows what is actually sent.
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
    // A missing value leaves 0.
    r.u16(14, &value);
    cora_writer out = req_writer(request);
    if (action == HOST_CMD_ACT_SET) {
        // A SET answer for 802.11d updates state_11d; enable_11d changes only when a request is
        // attached.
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
        // Unlike the other OIDs, the WWS value goes to offset 8.
        case SNMP_OID_WWS_CFG:
            out.u32(8, value);
            PRINTM(CORA_PRINT_INFO, "SNMP_RESP: WWSCfg =%u\n", static_cast<unsigned>(value));
            break;
        default: break;
        }
    }
    // Set for every action and OID once a request is attached.
    if (request != nullptr) request->bytes_done = 8;
    return CORA_STATUS_SUCCESS;
}

// A GET sends only the action in a 16-byte command. Actions other than GET and SET build nothing
// more and succeed.
cora_status wlan_cmd_tx_power_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_TX_POWER_CFG);
    w.u16(HOST_CMD_OFF_SIZE, TX_POWER_CFG_SIZE);
    if (cmd_action == HOST_CMD_ACT_GET) {
        w.u16(8, HOST_CMD_ACT_GET);
        return CORA_STATUS_SUCCESS;
    }
    if (cmd_action != HOST_CMD_ACT_SET) return CORA_STATUS_SUCCESS;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    ULONG copy = POWER_RECORD_FIXED;
    ULONG size = TX_POWER_CFG_SIZE;
    // A nonzero mode at record offset 4 adds the TLV: its header plus tlv_len bytes of groups,
    // with tlv_len read at record offset 10.
    if (rd_le32(record + 4) != 0) {
        const ULONG tlv_len = rd_le16(record + 10);
        // The power groups must fit the command.
        if (tlv_len > CORA_CMD_BUF_SIZE - TX_POWER_CFG_SIZE - TLV_HEADER_SIZE) return CORA_STATUS_FAILURE;
        // For example, a tlv_len of 16 copies 8 + header + 16 bytes and grows the size to 16 +
        // header + 16.
        copy = POWER_RECORD_FIXED + TLV_HEADER_SIZE + tlv_len;
        size += TLV_HEADER_SIZE + tlv_len;
    }
    // The record is copied to offset 8, and then its action is overwritten with SET.
    w.bytes(8, record, copy);
    w.u16(8, HOST_CMD_ACT_SET);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(size));
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Derives the role's power limits from a power payload laid out as above: the highest group
// maximum and the lowest group minimum, both read as signed bytes.
cora_status wlan_get_power_level(cora_private* priv, const UCHAR* payload, ULONG length) {
    if (payload == nullptr) return CORA_STATUS_FAILURE;
    const cora_reader r{payload, length};
    USHORT tlv_len = 0;
    if (!r.u16(POWER_PAYLOAD_OFF_TLV + 2, &tlv_len) || tlv_len == 0) return CORA_STATUS_SUCCESS;
    // Starting at the extremes of a signed byte lets the first group replace both. Groups (min 0,
    // max 17) and (min 5, max 20) give max 20 and min 0.
    LONG max_power = -128;
    LONG min_power = 127;
    bool any = false;
    // Only the groups the response really carries.
    for (ULONG g = POWER_PAYLOAD_OFF_GROUPS; g + POWER_GROUP_SIZE <= POWER_PAYLOAD_OFF_GROUPS + tlv_len &&
                                             r.has(g, POWER_GROUP_SIZE);
         g += POWER_GROUP_SIZE) {
        const LONG group_min = static_cast<CHAR>(r.at8(g + 4));
        const LONG group_max = static_cast<CHAR>(r.at8(g + 5));
        if (group_max > max_power) max_power = group_max;
        if (group_min < min_power) min_power = group_min;
        any = true;
    }
    // Without any complete group the stored limits stay as they were.
    if (any) {
        priv->role.max_tx_power_level = static_cast<CHAR>(max_power);
        priv->role.min_tx_power_level = static_cast<CHAR>(min_power);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_tx_power_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_role_state& role = priv->role;
    const cora_reader r = resp_reader(resp);
    // Offsets below are into the payload, which starts behind the 8-byte host header.
    const cora_reader payload{resp + HOST_CMD_HEADER_SIZE, r.len > HOST_CMD_HEADER_SIZE ? r.len - HOST_CMD_HEADER_SIZE : 0};
    USHORT action = 0;
    ULONG mode = 0;
    if (!payload.u16(0, &action) || !payload.u32(4, &mode)) return CORA_STATUS_FAILURE;
    USHORT tlv_len = 0;
    payload.u16(POWER_PAYLOAD_OFF_TLV + 2, &tlv_len);
    const ULONG groups_end = POWER_PAYLOAD_OFF_GROUPS + tlv_len;
    // Returns the offset of group n when it lies inside both the TLV and the answer, else 0. 0
    // cannot be a real group offset, since groups start at 12.
    auto group_at = [&](ULONG n) -> ULONG {
        const ULONG g = POWER_PAYLOAD_OFF_GROUPS + n * POWER_GROUP_SIZE;
        return g + POWER_GROUP_SIZE <= groups_end && payload.has(g, POWER_GROUP_SIZE) ? g : 0;
    };
    const ULONG first = group_at(0);
    if (action == HOST_CMD_ACT_GET) {
        // Power limits are recomputed only while the hardware is initializing.
        if (flag_read(adapter->hw_status) == CORA_HW_INITIALIZING)
            wlan_get_power_level(priv, payload.data, payload.len);
        // The current level is taken from the first group's minimum.
        if (first != 0) role.tx_power_level = static_cast<CHAR>(payload.at8(first + 4));
    } else if (action == HOST_CMD_ACT_SET) {
        // A SET updates the level only when mode is nonzero and the first group's minimum equals
        // its maximum.
        if (mode != 0 && first != 0 && payload.at8(first + 4) == payload.at8(first + 5))
            role.tx_power_level = static_cast<CHAR>(payload.at8(first + 4));
    } else {
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: unknown command action %d\n", action);
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_INFO, "Current TxPower Level = %d,Max Power=%d, Min Power=%d\n", role.tx_power_level,
           role.max_tx_power_level, role.min_tx_power_level);
    // Only GET answers fill a request.
    if (action != HOST_CMD_ACT_GET || request == nullptr) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    if (req_sub_command(request) == OID_POWER_CFG) {
        // Offset 4 reports 1 when mode is 0.
        out.u32(4, mode == 0 ? 1 : 0);
        out.u32(8, static_cast<ULONG>(static_cast<LONG>(role.tx_power_level)));
        request->bytes_done = 12;
        return CORA_STATUS_SUCCESS;
    }
    // Otherwise each group becomes five u32 words from offset 8: first rate, last rate, minimum,
    // maximum and byte 3. Offset 4 then gets the word count.
    ULONG words = 0;
    for (ULONG n = 0; n < POWER_EXT_MAX_GROUPS; ++n) {
        const ULONG g = group_at(n);
        if (g == 0) break;
        const UCHAR mod_class = payload.at8(g);
        ULONG first_rate = payload.at8(g + 1);
        ULONG last_rate = payload.at8(g + 2);
        // OFDM rates move up by 4 and HT rates by 12, with 0x80 added when byte 6 is 1. HT rates 0
        // to 7 then become 0x8C to 0x93.
        if (mod_class == MOD_CLASS_OFDM) {
            first_rate += 4;
            last_rate += 4;
        } else if (mod_class == MOD_CLASS_HT) {
            first_rate += 12;
            last_rate += 12;
            if (payload.at8(g + 6) == 1) {
                first_rate |= 0x80;
                last_rate |= 0x80;
            }
        }
        const ULONG at = 8 + 4 * words;
        out.u32(at, first_rate);
        out.u32(at + 4, last_rate);
        out.u32(at + 8, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(payload.at8(g + 4)))));
        out.u32(at + 12, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(payload.at8(g + 5)))));
        out.u32(at + 16, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(payload.at8(g + 3)))));
        words += 5;
    }
    out.u32(4, words);
    request->bytes_done = POWER_EXT_BYTES_DONE;
    return CORA_STATUS_SUCCESS;
}

// Every build of this command clears all eight stored signal figures, so they read 0 until the
// answer arrives.
cora_status wlan_cmd_802_11_rssi_info(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action) {
    cora_role_state& role = priv->role;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_RSSI_INFO);
    w.u16(HOST_CMD_OFF_SIZE, RSSI_INFO_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET) {
        // For SET, factor 2 goes first at 10 and factor 1 at 12.
        w.u16(10, role.rssi_avg_factor_2);
        w.u16(12, role.rssi_avg_factor_1);
    }
    role.data_rssi_last = role.data_nf_last = role.data_rssi_avg = role.data_nf_avg = 0;
    role.bcn_rssi_last = role.bcn_nf_last = role.bcn_rssi_avg = role.bcn_nf_avg = 0;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_rssi_info(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_role_state& role = priv->role;
    const cora_reader r = resp_reader(resp);
    if (!r.has(14, 16)) return CORA_STATUS_FAILURE;
    SHORT* figures[] = {&role.data_rssi_last, &role.data_nf_last, &role.data_rssi_avg, &role.data_nf_avg,
                        &role.bcn_rssi_last,  &role.bcn_nf_last,  &role.bcn_rssi_avg,  &role.bcn_nf_avg};
    // Reads eight signed u16 values from 14: data RSSI last, noise floor last, RSSI average and
    // noise floor average, then the same four for beacons.
    for (ULONG i = 0; i < 8; ++i) *figures[i] = static_cast<SHORT>(r.at16(14 + 2 * i));
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    // The 26 bytes from 4 hold the 2-byte selector plus twelve u16 values.
    out.zero(4, SIGNAL_RECORD_SIZE);
    // The order is beacon and data RSSI, then four signal-to-noise differences, then four noise
    // floors. RSSI -60 with noise floor -95 gives 35.
    const SHORT values[] = {role.bcn_rssi_last,
                            role.bcn_rssi_avg,
                            role.data_rssi_last,
                            role.data_rssi_avg,
                            static_cast<SHORT>(role.bcn_rssi_last - role.bcn_nf_last),
                            static_cast<SHORT>(role.bcn_rssi_avg - role.bcn_nf_avg),
                            static_cast<SHORT>(role.data_rssi_last - role.data_nf_last),
                            static_cast<SHORT>(role.data_rssi_avg - role.data_nf_avg),
                            role.bcn_nf_last,
                            role.bcn_nf_avg,
                            role.data_nf_last,
                            role.data_nf_avg};
    out.u16(4, SIGNAL_SELECTOR_ALL);
    for (ULONG i = 0; i < 12; ++i) out.u16(6 + 2 * i, static_cast<USHORT>(values[i]));
    req_set_bytes_done(request, CORA_INFO_PAYLOAD_SIZE);
    return CORA_STATUS_SUCCESS;
}
