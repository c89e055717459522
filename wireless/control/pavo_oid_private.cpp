// pavo_oid_private: the private OIDs of management tools (host commands, registers, memory, versions, statistics,
// signal, transmit power, time slices, firmware upgrade, WAPI).
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid6.h"
#include "control/pavo_oid_complete.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "roles/pavo_connect.h"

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
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    if (length < 272) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const cora_status cstatus =
        pavo_get_device_boot_status(ppriv, pbuffer, length, pavo_device_boot_status_complete, nullptr);
    // Answered at once, only the status record was written: the answer claims that much, not the whole buffer.
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = PAVO_BOOT_STATUS_SIZE;
    return pavo_cora_to_ndis_status(cstatus);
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

// Twelve signal figures behind the selector. The core always asks for all of them; the caller's selector is only
// logged.
PAVO_OID_HANDLER(query_sq_rpt) {
    (void)port, (void)length, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    PAVO_LOG_I("SQ report: selector = 0x%x\n", static_cast<unsigned>(pbytes[0] | (pbytes[1] << 8)));
    const cora_status cstatus =
        pavo_get_signal(ppriv, static_cast<pavo_signal_info*>(pbuffer), pavo_query_sq_rpt_complete, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = sizeof(pavo_signal_info);
    return pavo_cora_to_ndis_status(cstatus);
}

// One byte: 0 off, anything else on. The port's OBSS scan timer follows the switch; the OID always succeeds.
PAVO_OID_HANDLER(query_obss_scan_enable) {
    (void)port, (void)length, (void)pbytes_needed;
    *static_cast<UCHAR*>(pbuffer) = ppavo->obss_scan_enabled;
    *pbytes_used = 1;
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_obss_scan_enable) {
    (void)length, (void)pbytes_needed;
    ppavo->obss_scan_enabled = *static_cast<const UCHAR*>(pbuffer);
    if (ppavo->obss_scan_enabled != 0) {
        start_obss_scan_timer(ppavo, port);
    } else {
        pavo_connect_stop_obss_scan_timer(ppavo, port);
    }
    *pbytes_used = 1;
    return NDIS_STATUS_SUCCESS;
}

// An array of u32 words, length / 4 of them. The core bounds both ways: a set of 0 or more than 127 words is
// refused, a query answers no more than the buffer holds.
PAVO_OID_HANDLER(query_tx_power_cfg) {
    (void)port;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    ULONG answered = length;
    const cora_status cstatus =
        pavo_get_power_cfg_ext(ppriv, static_cast<ULONG*>(pbuffer), &answered, pavo_get_txpwr_complete);
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = answered;
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_tx_power_cfg) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    return pavo_cora_to_ndis_status(
        pavo_set_power_cfg_ext(ppriv, static_cast<const ULONG*>(pbuffer), length, pavo_set_txpwr_complete));
}

// The switching figures and as many 16-byte time-slice entries as the answer holds and the buffer takes.
PAVO_OID_HANDLER(query_qelt_timeslice_statistics) {
    (void)pbytes_used;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    if (pbuffer == nullptr || length < 40) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return pavo_cora_to_ndis_status(
        pavo_get_timeslice_statistics(ppriv, pbuffer, length, pavo_timeslice_statistics_complete, nullptr));
}

namespace {

// Timeslice settings: {reserved, count, reserved}, then count entries of {reserved, BSS type, channel time, word}.
constexpr ULONG PAVO_TIMESLICE_SETTINGS_FIXED = 8;
constexpr ULONG PAVO_TIMESLICE_SETTING_SIZE = 16;

bool pavo_timeslice_bss_type_valid(ULONG bss_type) { return bss_type == 1 || bss_type == 2; }

}  // namespace

// Each entry with BSS type 1 or 2 goes to interface slot 1 or 2, the last entry first. The completion rides on the
// request sent last, so the OID completes exactly once even when the first entry is skipped; every entry's
// interface is found before anything is sent.
PAVO_OID_HANDLER(set_qelt_timeslice_settings) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    if (pbytes == nullptr || length < PAVO_TIMESLICE_SETTINGS_FIXED) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const ULONG count = static_cast<ULONG>(pbytes[4]) | (static_cast<ULONG>(pbytes[5]) << 8);
    PAVO_LOG_E("!No of timeslice: %d\n", static_cast<int>(count));
    if (length < PAVO_TIMESLICE_SETTINGS_FIXED + PAVO_TIMESLICE_SETTING_SIZE * count) {
        PAVO_LOG_E("Invalid buffer\n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const UCHAR* pentries = pbytes + PAVO_TIMESLICE_SETTINGS_FIXED;
    ULONG completing = count;  // the valid entry of lowest index: its request is the last one sent
    for (ULONG i = count; i-- > 0;) {
        const ULONG bss_type = pavo_read_u32(pentries + PAVO_TIMESLICE_SETTING_SIZE * i + 4);
        if (!pavo_timeslice_bss_type_valid(bss_type)) continue;
        if (pavo_get_priv(ppavo, bss_type) == nullptr) {
            PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
            return NDIS_STATUS_FAILURE;
        }
        completing = i;
    }
    if (count == 0) return NDIS_STATUS_SUCCESS;
    if (completing == count) return NDIS_STATUS_INVALID_PARAMETER;  // entries given, none of them usable
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (ULONG i = count; i-- > 0;) {
        const UCHAR* pentry = pentries + PAVO_TIMESLICE_SETTING_SIZE * i;
        const ULONG bss_type = pavo_read_u32(pentry + 4);
        if (!pavo_timeslice_bss_type_valid(bss_type)) {
            PAVO_LOG_E("Invalid BSS Type\n");
            PAVO_LOG_E("BSS Type: %d\n", static_cast<int>(bss_type));
            continue;
        }
        cstatus = pavo_set_timeslice_settings(pavo_get_priv(ppavo, bss_type), pavo_read_u32(pentry + 8),
                                              pavo_read_u32(pentry + 12),
                                              i == completing ? pavo_set_qelt_timeslice_settings_complete : nullptr);
    }
    return pavo_cora_to_ndis_status(cstatus);
}

namespace {

// Firmware upgrade: the action word, then its data. Each action has its own minimum buffer and sends so many of
// its leading bytes; action 4 sends the whole buffer, action 32 reads the EEPROM instead.
constexpr USHORT PAVO_UPGRADE_ACTION_DATA = 4;
constexpr USHORT PAVO_UPGRADE_ACTION_REBOOT = 7;
constexpr USHORT PAVO_UPGRADE_ACTION_EEPROM = 32;
constexpr ULONG PAVO_UPGRADE_EEPROM_COUNT = 6;  // the u16 that is both the offset and the byte count

struct pavo_upgrade_action {
    USHORT action;
    ULONG minimum;
    ULONG sent;
};
constexpr pavo_upgrade_action PAVO_UPGRADE_ACTIONS[] = {
    {1, 36, 4}, {3, 8, 4}, {5, 12, 4}, {6, 5, 4}, {7, 5, 5}, {8, 5, 5}, {9, 24, 4}, {32, 9, 0},
};

}  // namespace

PAVO_OID_HANDLER(pavo_tvra_firmware_update) {
    (void)port;
    PAVO_LOG_I(" Enter pavo_tvra_firmware_update, info_buffer_length:%x,  \n", static_cast<unsigned>(length));
    auto* pbytes = static_cast<UCHAR*>(pbuffer);
    NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, sizeof(USHORT), pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_hex_dump("firmware update buffer:", pbytes,
                  static_cast<LONG>(length < PAVO_CODE_UPGRADE_DATA_MAX ? length : PAVO_CODE_UPGRADE_DATA_MAX));
    const USHORT action = static_cast<USHORT>(pbytes[0] | (pbytes[1] << 8));
    PAVO_LOG_I("paction->Action:%x\n", static_cast<unsigned>(action));
    ULONG minimum = length;
    ULONG sent = length;
    if (action != PAVO_UPGRADE_ACTION_DATA) {
        const pavo_upgrade_action* prow = nullptr;
        for (const pavo_upgrade_action& row : PAVO_UPGRADE_ACTIONS) {
            if (row.action == action) prow = &row;
        }
        if (prow == nullptr) {
            PAVO_LOG_E("Unrecognized action: 0x%x\n", static_cast<unsigned>(action));
            PAVO_LOG_E("Invalid information buffer data.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_PARAMETER));
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        minimum = prow->minimum;
        sent = prow->sent;
    }
    ULONG eeprom_count = 0;
    if (action == PAVO_UPGRADE_ACTION_EEPROM && length >= minimum) {
        // The bytes read land in the buffer: a count past it is a short buffer like any other.
        eeprom_count = static_cast<ULONG>(pbytes[PAVO_UPGRADE_EEPROM_COUNT]) |
                       (static_cast<ULONG>(pbytes[PAVO_UPGRADE_EEPROM_COUNT + 1]) << 8);
        if (eeprom_count > minimum) minimum = eeprom_count;
    }
    nstatus = pavo_validate_info_buffer(pbuffer, length, minimum, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (action == PAVO_UPGRADE_ACTION_EEPROM) {
        // The count lives in the request, as the buffer does: a pended read sets it when the answer comes.
        *pbytes_used = eeprom_count;
        cstatus = pavo_read_eeprom(ppriv, static_cast<USHORT>(eeprom_count), pbytes_used, pbytes,
                                   pavo_firmware_update_complete, nullptr);
    } else {
        cstatus = pavo_firmware_upgrade(ppriv, length, sent, pbytes, pavo_firmware_update_complete, nullptr);
        if (action == PAVO_UPGRADE_ACTION_REBOOT && cstatus == CORA_STATUS_PENDING) {
            // The firmware restarts instead of answering: nothing would complete the OID.
            PAVO_LOG_I("Force Return Success for HOSTCMD_CMD_CODE_UPGRADE_CUG_CMD_REBOOTUpdate \n");
            cstatus = CORA_STATUS_SUCCESS;
        }
    }
    nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_I(" Leave pavo_tvra_firmware_update:%s \n", pavo_ndis_status_name(nstatus));
    return nstatus;
}

// {reserved, detection period, result byte, 3 reserved}: the result lands at offset 8 on completion.
PAVO_OID_HANDLER(qelt_detect_leaky_ap_request_handler) {
    (void)port;
    pavo_priv* ppriv = pavo_private_priv(ppavo);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_needed = length;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    const cora_status cstatus = pavo_detect_leaky_ap(ppriv, pavo_read_u32(pbytes + 4), pavo_leaky_ap_request_complete);
    // Answered at once, no result was stored: the answer claims no bytes rather than hand back what the buffer held.
    if (cstatus == CORA_STATUS_SUCCESS) *pbytes_used = 0;
    return pavo_cora_to_ndis_status(cstatus);
}

namespace {

// The WAPI key record of the OID (557 bytes).
constexpr ULONG PAVO_WPI_KEY_TYPE = 0;
constexpr ULONG PAVO_WPI_KEY_INDEX = 8;
constexpr ULONG PAVO_WPI_PEER = 15;
constexpr ULONG PAVO_WPI_ENCRYPTION_LENGTH = 21;
constexpr ULONG PAVO_WPI_INTEGRITY_LENGTH = 281;
constexpr ULONG PAVO_WPI_KEY_MAX = 16;
constexpr ULONG PAVO_WPI_KEY_PAIRWISE = 0;
constexpr ULONG PAVO_WPI_KEY_GROUP = 1;

}  // namespace

// A WAPI pairwise or group key: encryption key, integrity key and (group keys) the packet number, as one 48-byte
// record. The key bytes are never logged and the record is cleared once it has been handed over.
PAVO_OID_HANDLER(set_iwn_wpi_key) {
    (void)port;
    const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
    const ULONG key_type = pavo_read_u32(pbytes + PAVO_WPI_KEY_TYPE);
    const ULONG key_index = pbytes[PAVO_WPI_KEY_INDEX];
    if ((key_type != PAVO_WPI_KEY_PAIRWISE && key_type != PAVO_WPI_KEY_GROUP) || key_index > 1 ||
        pavo_read_u32(pbytes + PAVO_WPI_ENCRYPTION_LENGTH) > PAVO_WPI_KEY_MAX ||
        pavo_read_u32(pbytes + PAVO_WPI_INTEGRITY_LENGTH) > PAVO_WPI_KEY_MAX) {
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    UCHAR record[PAVO_WAPI_KEY_LENGTH] = {};
    ULONG key_length = 0;
    if (get_dot11_key_and_len(ppavo, pbuffer, length, 0, PAVO_MIB_CIPHER_WAPI, 0, pbytes, pbytes_used, pbytes_needed,
                              &key_length, record) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    ULONG core_index = PAVO_KEY_INDEX_PAIRWISE;
    const UCHAR* pmac = pbytes + PAVO_WPI_PEER;
    if (key_type == PAVO_WPI_KEY_GROUP) {
        const cora_status set = MIB::set_dot11_cipher_default_key_id(ppavo, key_index, pavo_port_of(ppriv));
        if (set != CORA_STATUS_SUCCESS) {
            __builtin_memset(record, 0, sizeof(record));
            const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(set);
            PAVO_LOG_E("Cannot set WAPI default key ID in the MIB.\tReturning cstatus= %s nstatus= %s...\n",
                       pavo_cora_status_name(set), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
        PAVO_LOG_I("Group Key length:%d, key_id=%d\n", static_cast<int>(key_length), static_cast<int>(key_index));
        core_index = key_index;
        pmac = CORA_BROADCAST_MAC;
    } else {
        PAVO_LOG_I("Pairwise Key length:%d, key_id:%d\n", static_cast<int>(key_length), static_cast<int>(key_index));
    }
    const cora_status cstatus =
        pavo_set_encrypt_key(ppriv, record, key_length, core_index, pmac, pavo_set_key_complete, nullptr);
    __builtin_memset(record, 0, sizeof(record));
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) {
        PAVO_LOG_I("Storing key info, index:%d, length:%d\n", static_cast<int>(core_index), static_cast<int>(key_length));
    }
    return pavo_cora_to_ndis_status(cstatus);
}
