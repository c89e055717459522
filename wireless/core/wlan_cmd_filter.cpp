// Filter, wake-pattern and event-subscription commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Covers the header, the action at 8 and the event bitmap at 10. The final size adds one TLV for
// each examined event that is set.
constexpr USHORT SUBSCRIBE_EVENT_SIZE = 12;
constexpr USHORT EVENT_BIT_LOW_RSSI = 0x0001;
constexpr USHORT EVENT_BIT_0008 = 0x0008;
constexpr USHORT TLV_TYPE_RSSI_LOW = 0x0104;
constexpr USHORT TLV_TYPE_EVENT_0008 = 0x0107;
// Each event TLV is the type, a 16-bit length of 2 and two value bytes.
constexpr ULONG SUBSCRIBE_TLV_SIZE = 6;
constexpr ULONG OID_OFF_EVENT_BITMAP = 8;  // the record's bitmap, behind the sub-command id and the action

}  // namespace

// A get sends the action alone, and add and remove need at least one event bit. Set and add then
// append a TLV for low RSSI and one for 0x0008, in that order and only for bits present. Other
// bits travel in the bitmap with no TLV. The size field is rewritten last, and an overflowing
// writer fails the call. For example, a set with events 0x0009 ends at 12 + 6 + 6 = 24 bytes.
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
            // Stops early only once every set bit has been handled. A bit outside the two examined
            // ones never clears, so with one present the loop visits both and logs for each that
            // is absent.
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

// A reply too short to hold the bitmap reports 0. The bitmap is copied into the request behind its
// sub-command id and action.
cora_status wlan_ret_subscribe_event(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    USHORT bitmap = 0;
    resp_reader(resp).u16(10, &bitmap);
    PRINTM(CORA_PRINT_INFO, "Bitmap of currently subscribed events: %16x\n", bitmap);
    if (request != nullptr) req_writer(request).u16(OID_OFF_EVENT_BITMAP, bitmap);
    return CORA_STATUS_SUCCESS;
}

// --- multicast list, coalescing rules, memory-efficient filters, wake patterns -----------------------------------

namespace {

// The size is always the full 204 bytes, whatever the count.
constexpr USHORT MULTICAST_ADR_SIZE = 204;
constexpr ULONG MULTICAST_MAX = 32;
// The caller's record has a 32-bit count at 4 and addresses from 8.
constexpr ULONG MCAST_REC_OFF_COUNT = 4;
constexpr ULONG MCAST_REC_OFF_ADDRS = 8;
constexpr USHORT TLV_TYPE_COALESCE_RULE = 0x019a;
// In the caller's table, the 16-bit rule count sits at 0 and entry i at i × 44. Within an entry,
// the 16-bit delay is at 2, the parameter count at 4, the packet type at 5, and the 8-byte
// parameters start at 6.
constexpr ULONG COALESCE_ENTRY_SIZE = 44;
constexpr ULONG COALESCE_MAX_PARAMS = 4;
constexpr ULONG COALESCE_MAX_OPERAND = 4;
// Each parameter, in both the caller's table and the command, is a byte at 0, the operand length
// at 1, a 16-bit value at 2 and up to four operand bytes from 4.
constexpr ULONG COALESCE_PARAM_SIZE = 8;
constexpr ULONG COALESCE_RULE_FIXED = 8;  // TLV header, parameter count, packet type, delay
constexpr ULONG COALESCE_HEAD = 4;        // action, rule count
constexpr USHORT MEF_ACT_DELETE = 4;
constexpr USHORT WOWLAN_SIZE = 26;
constexpr ULONG WOWLAN_OFF_REASON = 6;
constexpr ULONG WOWLAN_OFF_PATTERN = 10;
constexpr ULONG WOWLAN_OFF_THIRD = 14;
constexpr ULONG WOWLAN_REQ_OFF_REASON = 8;
constexpr ULONG PAYLOAD = HOST_CMD_HEADER_SIZE;
constexpr ULONG PAYLOAD_ROOM = CORA_CMD_BUF_SIZE - HOST_CMD_HEADER_SIZE;

}  // namespace

// The list's count is bounded by the command's 32 address slots.
cora_status wlan_cmd_mac_multicast_adr(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG count = rd_le32(record + MCAST_REC_OFF_COUNT);
    if (count > MULTICAST_MAX) {
        PRINTM(CORA_PRINT_ERROR, "Multicast list of %u addresses refused (at most %u)\n", static_cast<unsigned>(count),
               static_cast<unsigned>(MULTICAST_MAX));
        return CORA_STATUS_FAILURE;
    }
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MAC_MULTICAST_ADR);
    w.u16(HOST_CMD_OFF_SIZE, MULTICAST_ADR_SIZE);
    // Zeroed first so that address slots past count go out as zeros, since the size is fixed.
    w.zero(PAYLOAD, MULTICAST_ADR_SIZE - PAYLOAD);
    w.u16(PAYLOAD, cmd_action);
    w.u16(PAYLOAD + 2, static_cast<USHORT>(count));
    w.bytes(PAYLOAD + 4, record + MCAST_REC_OFF_ADDRS, count * CORA_MAC_ADDR_LEN);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Reports the fixed command size as done regardless of the response.
cora_status wlan_ret_mac_multicast_adr(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    (void)resp;
    if (request != nullptr) req_set_bytes_done(request, MULTICAST_ADR_SIZE);
    return CORA_STATUS_SUCCESS;
}

// Rules with more than four parameters, operands longer than four bytes, or more rules than the command holds
// fail the build.
cora_status wlan_cmd_receive_filter_coalesceing_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action,
                                                    void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* table = static_cast<const UCHAR*>(data_buf);
    const ULONG rules = rd_le16(table);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_COALESCEING_CFG);
    w.u16(PAYLOAD, cmd_action);
    w.u16(PAYLOAD + 2, static_cast<USHORT>(rules));
    ULONG at = PAYLOAD + COALESCE_HEAD;
    // Each rule takes 8 + 8 × params bytes, so one rule with two parameters takes 24 and carries
    // 20 in its length field.
    for (ULONG i = 0; i < rules; ++i) {
        const UCHAR* entry = table + i * COALESCE_ENTRY_SIZE;
        const ULONG params = entry[4];
        // Checked before any byte of the rule is written, so a rule is written whole or the call
        // fails.
        if (params > COALESCE_MAX_PARAMS || at + COALESCE_RULE_FIXED + params * COALESCE_PARAM_SIZE > CORA_CMD_BUF_SIZE) {
            PRINTM(CORA_PRINT_ERROR, "Coalescing rule %u with %u parameters does not fit\n", static_cast<unsigned>(i),
                   static_cast<unsigned>(params));
            return CORA_STATUS_FAILURE;
        }
        w.u16(at, TLV_TYPE_COALESCE_RULE);
        w.u16(at + 2, static_cast<USHORT>(4 + COALESCE_PARAM_SIZE * params));
        w.u8(at + 4, static_cast<UCHAR>(params));
        w.u8(at + 5, entry[5]);
        w.u16(at + 6, rd_le16(entry + 2));
        for (ULONG k = 0; k < params; ++k) {
            const UCHAR* param = entry + 6 + COALESCE_PARAM_SIZE * k;
            const ULONG operand_len = param[1];
            if (operand_len > COALESCE_MAX_OPERAND) {
                PRINTM(CORA_PRINT_ERROR, "Coalescing operand of %u bytes refused\n", static_cast<unsigned>(operand_len));
                return CORA_STATUS_FAILURE;
            }
            const ULONG p = at + COALESCE_RULE_FIXED + COALESCE_PARAM_SIZE * k;
            w.u8(p, param[0]);
            w.u8(p + 1, param[1]);
            w.u16(p + 2, rd_le16(param + 2));
            // Zeroing the four-byte slot first pads short operands; a 2-byte operand leaves the
            // last two bytes zero.
            w.zero(p + 4, COALESCE_MAX_OPERAND);
            w.bytes(p + 4, param + 4, operand_len);
        }
        at += COALESCE_RULE_FIXED + COALESCE_PARAM_SIZE * params;
    }
    // The size is where the last rule ends. With no rules it is the header plus the action and
    // count.
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(at));
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// The legacy form: set only, the block's bytes as the whole payload.
cora_status wlan_cmd_mef_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    if (!CORA_ASSERT(cmd_action == HOST_CMD_ACT_SET)) return CORA_STATUS_NOSUPPORT;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* block = static_cast<const UCHAR*>(data_buf);
    // The block is a 16-bit length followed by that many bytes; the length word itself is not
    // sent.
    const ULONG length = rd_le16(block);
    if (length > PAYLOAD_ROOM) {
        PRINTM(CORA_PRINT_ERROR, "MEF block of %u bytes does not fit\n", static_cast<unsigned>(length));
        return CORA_STATUS_FAILURE;
    }
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MEF_CFG);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(PAYLOAD + length));
    w.bytes(PAYLOAD, block + 2, length);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_mef_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// Set and delete carry the block behind the action; any other action is the action word alone.
cora_status wlan_cmd_mef_cfg_enh(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MEF_CFG_ENH);
    // Any action other than set and delete sends action word 0 and nothing more, whatever
    // cmd_action held.
    if (cmd_action != HOST_CMD_ACT_SET && cmd_action != MEF_ACT_DELETE) {
        PRINTM(CORA_PRINT_ERROR, " *** MEF CFG GET\n");
        w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(PAYLOAD + 2));
        w.u16(PAYLOAD, 0);
        return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    }
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    PRINTM(CORA_PRINT_ERROR, " *** MEF CFG SET\n");
    const auto* block = static_cast<const UCHAR*>(data_buf);
    const ULONG length = rd_le16(block);
    // Two bytes of the payload go to the action word.
    if (length > PAYLOAD_ROOM - 2) {
        PRINTM(CORA_PRINT_ERROR, "MEF block of %u bytes does not fit\n", static_cast<unsigned>(length));
        return CORA_STATUS_FAILURE;
    }
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(PAYLOAD + 2 + length));
    w.u16(PAYLOAD, cmd_action);
    w.bytes(PAYLOAD + 2, block + 2, length);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_mef_cfg_enh(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// The payload is zeroed to the fixed size first. A set writes the 32-bit bitmap from data_buf, or
// 0 when data_buf is null; any other action sends only the action word.
cora_status wlan_cmd_wowlan_pattern_enable(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_WOWLAN_PATTERN_ENABLE);
    w.u16(HOST_CMD_OFF_SIZE, WOWLAN_SIZE);
    w.zero(PAYLOAD, WOWLAN_SIZE - PAYLOAD);
    w.u16(PAYLOAD, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET) {
        const ULONG bitmap = data_buf != nullptr ? rd_le32(static_cast<const UCHAR*>(data_buf)) : 0;
        w.u32(PAYLOAD + 2, bitmap);
        PRINTM(CORA_PRINT_ERROR, " *** PATTERN CFG SET: bitmap = 0x%x\n", static_cast<unsigned>(bitmap));
    } else {
        PRINTM(CORA_PRINT_ERROR, " *** WOL wake up reason GET!!\n");
    }
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Only a get request is answered. All three 32-bit values must be readable; otherwise the call
// succeeds with nothing copied and no event sent. The reason goes into the request, and all three
// values go into the host wake-up event.
cora_status wlan_ret_wowlan_pattern_en(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    if (request == nullptr || request->action != CORA_ACT_GET) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    ULONG reason = 0;
    ULONG pattern = 0;
    ULONG third = 0;
    if (!r.u32(PAYLOAD + WOWLAN_OFF_REASON, &reason) || !r.u32(PAYLOAD + WOWLAN_OFF_PATTERN, &pattern) ||
        !r.u32(PAYLOAD + WOWLAN_OFF_THIRD, &third))
        return CORA_STATUS_SUCCESS;
    req_writer(request).u32(WOWLAN_REQ_OFF_REASON, reason);
    PRINTM(CORA_PRINT_INFO, "Got wake up reason code=0x%08x pattern id =0x%08x\n", static_cast<unsigned>(reason),
           static_cast<unsigned>(pattern));
    wlan_send_host_wakeup_reason_event(priv, reason, pattern, third);
    return CORA_STATUS_SUCCESS;
}
