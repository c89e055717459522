// Register, memory and maintenance commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Values written to the command size field. Each ends where the last field the matching builder
// writes ends: a register access ends with its u32 value at 12..15, giving 16, and a clock config
// holds up to 16 clock words from 16 on, giving 16 + 2 * 16 = 48.
constexpr USHORT REG_ACCESS_SIZE = 16;
constexpr USHORT EEPROM_READ_SIZE = 15;
constexpr USHORT MEM_ACCESS_SIZE = 20;
constexpr USHORT INACTIVITY_TIMEOUT_SIZE = 20;
// Number of timeout words. The request record holds them as u32 from offset 0 and returns them as
// u32 from offset 4. The command and response carry them as u16 from offset 10.
constexpr ULONG INACTIVITY_TIMEOUTS = 4;
constexpr USHORT SYSCLOCK_CFG_SIZE = 48;
constexpr ULONG SYSCLOCK_MAX_CLOCKS = 16;
constexpr USHORT MODULE_TYPE_SIZE = 12;
constexpr USHORT FUNC_IF_CTRL_SIZE = 12;
// Register offset and bit that wlan_ret_reg_access clears by queuing a write-back when a read
// without a waiting request shows the bit set.
constexpr ULONG START_UP_REG_OFFSET = 0x2188;
constexpr ULONG START_UP_REG_CLEAR_BIT = 0x00080000;

// Request record offsets: behind the sub-command id, the register type, offset and value; for the EEPROM the
// offset and count (u16 each) and the data area.
constexpr ULONG OID_OFF_REG_OFFSET = 8;
constexpr ULONG OID_OFF_REG_VALUE = 12;
constexpr ULONG OID_OFF_EEPROM_OFFSET = 4;
constexpr ULONG OID_OFF_EEPROM_COUNT = 6;
constexpr ULONG OID_OFF_EEPROM_DATA = 8;

}  // namespace

// The command code must already be in cmd_buf, because this builder reads it rather than writing
// it. For register codes data_buf is a reg_access_record. For an EEPROM read it holds the u16
// offset at 0 and the u16 count at 2. An unknown code fails and writes nothing.
cora_status wlan_cmd_reg_access(UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    const USHORT code = cmd_code(cmd_buf);
    switch (code) {
    case HostCmd_CMD_REG_ACCESS_1: {
        const ULONG offset = rd_le32(record + offsetof(reg_access_record, offset));
        w.u16(HOST_CMD_OFF_SIZE, REG_ACCESS_SIZE);
        w.u16(8, cmd_action);
        // The register offset is narrowed to 16 bits, so 0x12188 goes out as 0x2188.
        w.u16(10, static_cast<USHORT>(offset));
        w.u32(12, rd_le32(record + offsetof(reg_access_record, value)));
        PRINTM(CORA_PRINT_INFO, "REG offset: 0x%x, action: 0x%x\n", offset, cmd_action);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_REG_ACCESS_2:
    case HostCmd_CMD_REG_ACCESS_3:
    case HostCmd_CMD_REG_ACCESS_4:
    case HostCmd_CMD_REG_ACCESS_5:
        w.u16(HOST_CMD_OFF_SIZE, REG_ACCESS_SIZE);
        w.u16(8, cmd_action);
        w.u16(10, static_cast<USHORT>(rd_le32(record + offsetof(reg_access_record, offset))));
        // Only the low byte of the value is sent, so 0x1234 goes out as 0x34.
        w.u8(12, static_cast<UCHAR>(rd_le32(record + offsetof(reg_access_record, value))));
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_EEPROM_READ:
        w.u16(HOST_CMD_OFF_SIZE, EEPROM_READ_SIZE);
        w.u16(8, cmd_action);
        w.u16(10, rd_le16(record));
        w.u16(12, rd_le16(record + 2));
        // The last of the 15 bytes is zeroed.
        w.u8(14, 0);
        return CORA_STATUS_SUCCESS;
    default:
        return CORA_STATUS_FAILURE;
    }
}

// With no request, the response comes from a read the driver issued for itself, and only the
// start-up register is acted on. With a request, offset and value are copied into the request
// record widened to u32. Every failing case breaks out of the switch to the shared rejection at
// the end.
cora_status wlan_ret_reg_access(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT offset = 0;
    if (request == nullptr) {
        ULONG value = 0;
        // Another code or a short response ends this path with success and no action.
        if (cmd_no != HostCmd_CMD_REG_ACCESS_1 || !r.u16(10, &offset) || !r.u32(12, &value)) return CORA_STATUS_SUCCESS;
        PRINTM(CORA_PRINT_INFO, "Offset 0x%x, Value: 0x%x\n", offset, value);
        if (offset == START_UP_REG_OFFSET && (value & START_UP_REG_CLEAR_BIT) != 0) {
            // A read of 0x2188 returning 0x000C0001 queues a SET of 0x00040001, which is the value
            // with 0x00080000 cleared.
            reg_access_record write_back{1, START_UP_REG_OFFSET, value & ~START_UP_REG_CLEAR_BIT};
            PRINTM(CORA_PRINT_INFO, "Offset 0x%x, new Value: 0x%x\n", offset, write_back.value);
            wlan_prepare_cmd(priv, HostCmd_CMD_REG_ACCESS_1, HOST_CMD_ACT_SET, 0, nullptr, &write_back);
        }
        return CORA_STATUS_SUCCESS;
    }
    cora_writer out = req_writer(request);
    switch (cmd_no) {
    case HostCmd_CMD_REG_ACCESS_1: {
        ULONG value = 0;
        if (!r.u16(10, &offset) || !r.u32(12, &value)) break;
        out.u32(OID_OFF_REG_OFFSET, offset);
        out.u32(OID_OFF_REG_VALUE, value);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_REG_ACCESS_2:
    case HostCmd_CMD_REG_ACCESS_3:
    case HostCmd_CMD_REG_ACCESS_4:
    case HostCmd_CMD_REG_ACCESS_5: {
        UCHAR value = 0;
        if (!r.u16(10, &offset) || !r.u8(12, &value)) break;
        out.u32(OID_OFF_REG_OFFSET, offset);
        // The byte value is widened to u32 so the record has the same layout as for the 32-bit
        // register.
        out.u32(OID_OFF_REG_VALUE, value);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_EEPROM_READ: {
        USHORT count = 0;
        USHORT asked = 0;
        if (!r.u16(10, &offset) || !r.u16(12, &count)) break;
        PRINTM(CORA_PRINT_INFO, "EEPROM read len=%x\n", count);
        // The request's count field is the number of bytes asked for; it is later overwritten with
        // the number returned.
        req_reader(request).u16(OID_OFF_EEPROM_COUNT, &asked);
        // The data must be in the response and fit what the request asked for and the room behind it.
        if (count <= asked && r.has(14, count) && out.fits(OID_OFF_EEPROM_DATA, count)) {
            out.u16(OID_OFF_EEPROM_OFFSET, offset);
            out.u16(OID_OFF_EEPROM_COUNT, count);
            out.bytes(OID_OFF_EEPROM_DATA, resp + 14, count);
            return CORA_STATUS_SUCCESS;
        }
        // On rejection the count is zeroed so the caller sees no data.
        out.u16(OID_OFF_EEPROM_COUNT, 0);
        PRINTM(CORA_PRINT_INFO, "EEPROM read return length is too big\n");
        break;
    }
    default: break;
    }
    request->status_word = CORA_ERROR_CMD_REJECTED;
    return CORA_STATUS_FAILURE;
}

// Unlike wlan_cmd_reg_access, this builder writes the code itself. The record's two u32 at 0 and 4
// go to 12 and 16, and the word at 10 is zeroed.
cora_status wlan_cmd_mem_access(UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MEM_ACCESS);
    w.u16(HOST_CMD_OFF_SIZE, MEM_ACCESS_SIZE);
    w.u16(8, cmd_action);
    w.u16(10, 0);
    w.u32(12, rd_le32(record));
    w.u32(16, rd_le32(record + 4));
    return CORA_STATUS_SUCCESS;
}

// Needs 8 response bytes from 12. Without a request the response is only checked.
cora_status wlan_ret_mem_access(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = resp_reader(resp);
    if (!r.has(12, 8)) return CORA_STATUS_FAILURE;
    if (request != nullptr) {
        cora_writer out = req_writer(request);
        out.u32(4, r.at32(12));
        out.u32(8, r.at32(16));
    }
    return CORA_STATUS_SUCCESS;
}

// A GET carries only the action word. A SET narrows each u32 to u16, so 70000 goes out as 4464.
cora_status wlan_cmd_inactivity_timeout(UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_INACTIVITY_TIMEOUT);
    w.u16(HOST_CMD_OFF_SIZE, INACTIVITY_TIMEOUT_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        const auto* record = static_cast<const UCHAR*>(data_buf);
        for (ULONG i = 0; i < INACTIVITY_TIMEOUTS; ++i) w.u16(10 + 2 * i, static_cast<USHORT>(rd_le32(record + 4 * i)));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_inactivity_timeout(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = resp_reader(resp);
    // Four u16 from 10 must be present; each is widened back to u32 at 4, 8, 12 and 16.
    if (!r.has(10, 2 * INACTIVITY_TIMEOUTS)) return CORA_STATUS_FAILURE;
    if (request != nullptr) {
        cora_writer out = req_writer(request);
        for (ULONG i = 0; i < INACTIVITY_TIMEOUTS; ++i) out.u32(4 + 4 * i, r.at16(10 + 2 * i));
    }
    return CORA_STATUS_SUCCESS;
}

// The record holds two u16 at 0 and 2, the clock count at 4 and the clocks from 6. With no record
// only the header and action are written.
cora_status wlan_cmd_sysclock_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_SYSCLOCK_CFG);
    w.u16(HOST_CMD_OFF_SIZE, SYSCLOCK_CFG_SIZE);
    w.u16(8, cmd_action);
    if (data_buf == nullptr) return CORA_STATUS_SUCCESS;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG count = rd_le16(record + 4);
    // The command has room for sixteen clocks.
    if (count > SYSCLOCK_MAX_CLOCKS) return CORA_STATUS_FAILURE;
    w.u16(10, rd_le16(record));
    w.u16(12, rd_le16(record + 2));
    // The command carries a byte length, not a count: 3 clocks give 6.
    w.u16(14, static_cast<USHORT>(2 * count));
    for (ULONG i = 0; i < count; ++i) w.u16(16 + 2 * i, rd_le16(record + 6 + 2 * i));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_sysclock_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = resp_reader(resp);
    if (!r.has(10, 6)) return CORA_STATUS_FAILURE;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    // The response length is in bytes, so it is halved and capped: 0x40 gives 32 clocks, cut to
    // 16.
    ULONG count = r.at16(14) / 2;
    if (count > SYSCLOCK_MAX_CLOCKS) count = SYSCLOCK_MAX_CLOCKS;
    cora_writer out = req_writer(request);
    out.u16(8, r.at16(10));
    out.u16(10, r.at16(12));
    ULONG copied = 0;
    // Copying stops at the first clock the response lacks, and the request's count is the number
    // actually copied.
    while (copied < count && r.has(16 + 2 * copied, 2)) {
        out.u16(14 + 2 * copied, r.at16(16 + 2 * copied));
        ++copied;
    }
    out.u16(12, static_cast<USHORT>(copied));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_module_type(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MODULE_TYPE);
    w.u16(HOST_CMD_OFF_SIZE, MODULE_TYPE_SIZE);
    w.u16(8, cmd_action);
    // Only a SET carries the type word; a GET sends the action alone.
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) w.u16(10, rd_le16(static_cast<const UCHAR*>(data_buf)));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_module_type(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    USHORT type = 0;
    // The request gets the type as u32 at 4, and bytes_done is 8, the end of that field.
    if (!resp_reader(resp).u16(10, &type)) return CORA_STATUS_FAILURE;
    if (request != nullptr) {
        req_writer(request).u32(4, type);
        request->bytes_done = 8;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_func_if_ctrl(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_FUNC_IF_CTRL);
    w.u16(HOST_CMD_OFF_SIZE, FUNC_IF_CTRL_SIZE);
    // No action word: a set carries the record's two words from the first payload byte on.
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        const auto* record = static_cast<const UCHAR*>(data_buf);
        w.u16(8, rd_le16(record));
        w.u16(10, rd_le16(record + 2));
    }
    return CORA_STATUS_SUCCESS;
}

// Response words at 8 and 10 go to request offsets 4 and 6.
cora_status wlan_ret_func_if_ctrl(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = resp_reader(resp);
    if (!r.has(8, 4)) return CORA_STATUS_FAILURE;
    if (request != nullptr) {
        cora_writer out = req_writer(request);
        out.u16(4, r.at16(8));
        out.u16(6, r.at16(10));
        request->bytes_done = 8;
    }
    return CORA_STATUS_SUCCESS;
}

// The record is a u32 length followed by that many bytes, copied directly behind the header.
// cmd_action is ignored.
cora_status wlan_cmd_code_upgrade(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    (void)cmd_action;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG length = rd_le32(record);
    // The block must fit the command.
    if (length > CORA_CMD_BUF_SIZE - HOST_CMD_HEADER_SIZE) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_CODE_UPGRADE);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(length + HOST_CMD_HEADER_SIZE));
    w.bytes(HOST_CMD_HEADER_SIZE, record + 4, length);
    DBG_HEXDUMP(CORA_PRINT_INFO, "CodeUpgrade: ", cmd_buf, length + HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_code_upgrade(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // The payload length is the command size minus the header.
    const ULONG size = cmd_size(resp);
    if (size < HOST_CMD_HEADER_SIZE) return CORA_STATUS_FAILURE;
    const ULONG length = size - HOST_CMD_HEADER_SIZE;
    cora_writer out = req_writer(request);
    // When the request has no room for the payload, nothing is copied and the call still succeeds.
    if (request != nullptr && out.fits(8, length)) {
        out.bytes(8, resp + HOST_CMD_HEADER_SIZE, length);
        out.u32(4, length);
    }
    return CORA_STATUS_SUCCESS;
}
