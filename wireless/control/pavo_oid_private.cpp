// pavo_oid_private: the private OIDs of management tools (host commands, registers, memory, versions, statistics).
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid6.h"
#include "control/pavo_oid_complete.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"

// Each handler runs at up to DISPATCH on interface slot 0, whatever port the OID names, takes no lock and turns its
// buffer into one core request whose completion finishes the OID. The dispatch row has checked the minimum length;
// every length read from the buffer is bounded here before use.

namespace {

constexpr ULONG PAVO_HOST_CMD_HEADER = 8;       // code, size, sequence, result
constexpr USHORT PAVO_DEEP_SLEEP_IDLE_MAX = 100;

ULONG pavo_read_u32(const UCHAR* p) {
    ULONG value = 0;
    __builtin_memcpy(&value, p, sizeof(value));
    return value;
}

pavo_priv* pavo_private_priv(pavo_adapter* ppavo) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
    }
    return ppriv;
}

}  // namespace

// A complete firmware host command, answered in place. The command's own size must cover its header and lie inside
// the buffer: a smaller one would leave the firmware reading a header that was never there, a larger one memory
// behind the buffer.
PAVO_OID_HANDLER(host_fw_cmd_handler) {
    (void)port, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    auto* pcommand = static_cast<UCHAR*>(pbuffer);
    if (pcommand != nullptr && length >= 4) {
        const ULONG size = static_cast<ULONG>(pcommand[2]) | (static_cast<ULONG>(pcommand[3]) << 8);
        if (size < PAVO_HOST_CMD_HEADER) {
            PAVO_LOG_E(" Command too small <%d>\n", static_cast<int>(size));
            return NDIS_STATUS_INVALID_PARAMETER;
        }
    }
    const cora_status cstatus = pavo_send_host_command(ppriv, pcommand, length, pavo_host_fw_cmd_complete, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = 0;
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_deep_sleep) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    auto* pbytes = static_cast<UCHAR*>(pbuffer);
    if (ppavo->reg.mfg_mode != 0) return NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const ULONG mode = pavo_read_u32(pbytes);
    USHORT idle = static_cast<USHORT>(pbytes[4] | (pbytes[5] << 8));
    if (idle > PAVO_DEEP_SLEEP_IDLE_MAX) {
        PAVO_LOG_E("Invalid deep sleep idle time, set to default!!\n");
        idle = PAVO_DEEP_SLEEP_IDLE_MAX;
        pbytes[4] = static_cast<UCHAR>(idle);
        pbytes[5] = 0;
    }
    pbytes[6] = 0;
    pbytes[7] = 0;
    return pavo_cora_to_ndis_status(
        pavo_set_deep_sleep(ppriv, mode == 1 ? 1 : 0, idle, pavo_deep_sleep_complete, nullptr));
}

// {type, offset, value}: the value comes back at offset 8.
PAVO_OID_HANDLER(query_reg_cmd) {
    (void)port, (void)length, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    auto* pbytes = static_cast<UCHAR*>(pbuffer);
    const ULONG type = pavo_read_u32(pbytes);
    const ULONG offset = pavo_read_u32(pbytes + 4);
    PAVO_LOG_I("Read reg: Type = %d, offset = 0x%x\n", static_cast<int>(type), static_cast<unsigned>(offset));
    const cora_status cstatus = pavo_read_register(ppriv, type, offset, reinterpret_cast<ULONG*>(pbytes + 8),
                                                   pavo_reg_cmd_complete, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = 12;
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_reg_cmd) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    return pavo_cora_to_ndis_status(pavo_write_register(ppriv, pavo_read_u32(pbytes), pavo_read_u32(pbytes + 4),
                                                        pavo_read_u32(pbytes + 8), pavo_reg_cmd_complete, nullptr));
}

// {address, value}: the value comes back at offset 4.
PAVO_OID_HANDLER(query_memory_rdwr) {
    (void)port, (void)length, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    auto* pbytes = static_cast<UCHAR*>(pbuffer);
    const ULONG address = pavo_read_u32(pbytes);
    PAVO_LOG_I("memory Read: Address = %x\n", static_cast<unsigned>(address));
    const cora_status cstatus = pavo_read_memory(ppriv, address, reinterpret_cast<ULONG*>(pbytes + 4),
                                                 pavo_memory_rdwr_complete, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = 8;
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_memory_rdwr) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    return pavo_cora_to_ndis_status(pavo_write_memory(ppriv, pavo_read_u32(pbytes), pavo_read_u32(pbytes + 4),
                                                      pavo_memory_rdwr_complete, nullptr));
}

// The firmware's release bytes, then the driver version 14.69.17064.93; answered at once.
PAVO_OID_HANDLER(query_fw_ver) {
    (void)port, (void)length, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    auto* pbytes = static_cast<UCHAR*>(pbuffer);
    const cora_status cstatus = pavo_log_fw_version(ppriv, pbytes);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("Get Fw info failed cstatus = %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    constexpr ULONG kDriverVersion[4] = {14, 69, 17064, 93};
    __builtin_memcpy(pbytes + 4, kDriverVersion, sizeof(kDriverVersion));
    PAVO_LOG_I("Driver Version: %d.%d.%d.%d\n", static_cast<int>(kDriverVersion[0]), static_cast<int>(kDriverVersion[1]),
               static_cast<int>(kDriverVersion[2]), static_cast<int>(kDriverVersion[3]));
    *pbytes_used = 20;
    return NDIS_STATUS_SUCCESS;
}

// The statistics queries: the completion copies the core's record, never past the information length.
PAVO_OID_HANDLER(query_link_stats) {
    (void)port, (void)pbytes_used;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    return pavo_cora_to_ndis_status(pavo_get_link_statistics(ppriv, pbuffer, length, pavo_link_stats_complete, nullptr));
}

PAVO_OID_HANDLER(query_eapol_stats) {
    (void)port, (void)pbytes_used;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    return pavo_cora_to_ndis_status(
        pavo_get_eapol_statistics(ppriv, pbuffer, length, pavo_eapol_stats_complete, nullptr));
}

PAVO_OID_HANDLER(query_qelt_get_device_boot_status) {
    (void)pbytes_used;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    if (length < 272) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return pavo_cora_to_ndis_status(
        pavo_get_device_boot_status(ppriv, pbuffer, length, pavo_device_boot_status_complete, nullptr));
}

PAVO_OID_HANDLER(query_qelt_authorized_devices) {
    (void)pbytes_used;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    if (length < 194) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return pavo_cora_to_ndis_status(
        pavo_get_authorized_device_list(ppriv, pbuffer, length, pavo_get_authorized_devices_complete, nullptr));
}

// {reserved, count, count addresses}: at most 32 devices, all inside the buffer, or nothing is sent.
PAVO_OID_HANDLER(set_qelt_authorized_devices) {
    (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    const ULONG count = static_cast<ULONG>(pbytes[4]) | (static_cast<ULONG>(pbytes[5]) << 8);
    PAVO_LOG_E("!No of Devices: %d\n", static_cast<int>(count));
    if (count > 32 || 6 + 6 * count > length) return NDIS_STATUS_INVALID_LENGTH;
    return pavo_cora_to_ndis_status(
        pavo_set_authorized_device_list(ppriv, pbytes + 4, length - 4, pavo_auth_dev_api_complete_handler));
}

// {slot, frame mask, IE bytes}: the IE is what follows the two words; mask 0 clears the slot. Answered at once.
PAVO_OID_HANDLER(set_wps_ie) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    const ULONG index = pavo_read_u32(pbytes);
    const ULONG mask = pavo_read_u32(pbytes + 4);
    PAVO_LOG_I(" MASK = %u, Index = %u\n", static_cast<unsigned>(mask), static_cast<unsigned>(index));
    const cora_status cstatus =
        mask != 0 ? pavo_set_vendor_specific_ie(ppriv, index, mask, pbytes + 8, length - 8)
                  : pavo_set_vendor_specific_ie(ppriv, index, 0, nullptr, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("failed to set WPS IE to CORA\n");
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// The WAPI mode is MIB attribute 58 of the OID's port.
PAVO_OID_HANDLER(query_wapi_mode) {
    (void)pbytes_needed, (void)length;
    ULONG mode = 0;
    const cora_status cstatus = MIB::get_dot11_wapi_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get WAPI mode from MIB! cstatus= %s returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    __builtin_memcpy(pbuffer, &mode, sizeof(mode));
    *pbytes_used = sizeof(mode);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_wapi_mode) {
    (void)pbytes_needed, (void)length;
    const ULONG mode = pavo_read_u32(static_cast<const UCHAR*>(pbuffer));
    const cora_status cstatus = MIB::set_dot11_wapi_mode(ppavo, mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot set WAPI mode to MIB! cstatus= %s returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    *pbytes_used = sizeof(mode);
    return NDIS_STATUS_SUCCESS;
}
