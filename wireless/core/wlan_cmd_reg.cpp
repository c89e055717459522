// Register, memory and maintenance commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT REG_ACCESS_SIZE = 16;
constexpr USHORT EEPROM_READ_SIZE = 15;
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
        w.u8(12, static_cast<UCHAR>(rd_le32(record + offsetof(reg_access_record, value))));
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_EEPROM_READ:
        w.u16(HOST_CMD_OFF_SIZE, EEPROM_READ_SIZE);
        w.u16(8, cmd_action);
        w.u16(10, rd_le16(record));
        w.u16(12, rd_le16(record + 2));
        w.u8(14, 0);
        return CORA_STATUS_SUCCESS;
    default:
        return CORA_STATUS_FAILURE;
    }
}

cora_status wlan_ret_reg_access(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT offset = 0;
    if (request == nullptr) {
        ULONG value = 0;
        if (cmd_no != HostCmd_CMD_REG_ACCESS_1 || !r.u16(10, &offset) || !r.u32(12, &value)) return CORA_STATUS_SUCCESS;
        PRINTM(CORA_PRINT_INFO, "Offset 0x%x, Value: 0x%x\n", offset, value);
        if (offset == START_UP_REG_OFFSET && (value & START_UP_REG_CLEAR_BIT) != 0) {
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
        out.u32(OID_OFF_REG_VALUE, value);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_EEPROM_READ: {
        USHORT count = 0;
        USHORT asked = 0;
        if (!r.u16(10, &offset) || !r.u16(12, &count)) break;
        PRINTM(CORA_PRINT_INFO, "EEPROM read len=%x\n", count);
        req_reader(request).u16(OID_OFF_EEPROM_COUNT, &asked);
        // The data must be in the response and fit what the request asked for and the room behind it.
        if (count <= asked && r.has(14, count) && out.fits(OID_OFF_EEPROM_DATA, count)) {
            out.u16(OID_OFF_EEPROM_OFFSET, offset);
            out.u16(OID_OFF_EEPROM_COUNT, count);
            out.bytes(OID_OFF_EEPROM_DATA, resp + 14, count);
            return CORA_STATUS_SUCCESS;
        }
        out.u16(OID_OFF_EEPROM_COUNT, 0);
        PRINTM(CORA_PRINT_INFO, "EEPROM read return length is too big\n");
        break;
    }
    default: break;
    }
    request->status_word = CORA_ERROR_CMD_REJECTED;
    return CORA_STATUS_FAILURE;
}

// Memory access, maintenance and configuration commands come with their requests; not built yet.
cora_status wlan_cmd_mem_access(UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_mem_access(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_inactivity_timeout(UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_inactivity_timeout(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_sysclock_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_sysclock_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_module_type(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_module_type(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_func_if_ctrl(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_func_if_ctrl(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_code_upgrade(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_code_upgrade(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
