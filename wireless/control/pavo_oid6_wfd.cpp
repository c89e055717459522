// pavo_oid6_wfd: the Wi-Fi Direct OID handlers: capabilities, device information, elements, listen state,
// discovery, the device list and the public action frames.
#include <cstddef>

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_ndis.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "control/pavo_oid_complete.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "platform/dot11_wfd.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_status.h"
#include "roles/pavo_wfd.h"

namespace {

// Each HEADER_ value is the size that a request's NDIS object header must declare. header_ok
// passes it to the shared header check. None of them is compared with the OID buffer's length.
constexpr USHORT HEADER_DEVICE_CAPABILITY = 16;
constexpr USHORT HEADER_GO_CAPABILITY = 16;
constexpr USHORT HEADER_DEVICE_INFO = 56;
constexpr USHORT HEADER_SECONDARY_TYPES = 12;
constexpr USHORT HEADER_ADDITIONAL_IE = 28;
constexpr USHORT HEADER_DISCOVER = 36;
// The enum device list answer starts with a 12-byte block: the object header at 0, the bytes
// written at 4 and the total bytes at 8. The device entries follow from offset 12.
constexpr ULONG DEVICE_LIST_HEADER = 12;
// The largest number of devices one enum device list query asks the fill routine for.
constexpr ULONG DEVICE_LIST_MAX_ENTRIES = 100;
// Each device filter counts as 44 bytes when the discover request's needed size is computed. For
// example, filters at offset 36 with a count of 2 need 36 + 88 = 124 bytes.
constexpr ULONG FILTER_SIZE = 44;
// Filter counts of 3 or more are refused, so 0, 1 and 2 pass. Only a count of exactly 1 is then
// translated into the module's filter.
constexpr ULONG MAX_FILTERS = 3;
// A GO filter whose SSID is exactly these seven bytes is taken as a wildcard. The request then
// runs with no filter set.
constexpr UCHAR WILDCARD_SSID[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// Object-header offsets of the NDIS Wi-Fi Direct configuration records.
constexpr ULONG CAP_OFF_FLAGS = 4;
// The 32-bit little-endian word after the flag bytes. The device capability OID reads it as its
// capability word, and the group-owner OID reads it as the maximum group limit.
constexpr ULONG CAP_OFF_WORD = 12;
// Device info record layout: a 6-byte device address at 4 and a 16-bit WPS config-methods field at
// 10.
constexpr ULONG INFO_OFF_ADDRESS = 4;
constexpr ULONG INFO_OFF_METHODS = 10;
// Primary category and sub-category are 16-bit little-endian values at 12 and 14.
constexpr ULONG INFO_OFF_CATEGORY = 12;
constexpr ULONG INFO_OFF_SUB_CATEGORY = 14;
// The 4-byte primary OUI, copied as is.
constexpr ULONG INFO_OFF_OUI = 16;
// A 32-bit name length at 20, followed by the name bytes from 24. The length is clamped to the
// module's name field before copying.
constexpr ULONG INFO_OFF_NAME_LENGTH = 20;
constexpr ULONG INFO_OFF_NAME = 24;
// The count of secondary device types. The handler only logs it.
constexpr ULONG SECONDARY_OFF_COUNT = 4;

// Checks the object header at the start of the buffer for the default type, revision 1 and the
// given size. A refusal is logged, and the check's NDIS status is returned unchanged so callers
// can pass it straight through.
NDIS_STATUS header_ok(const void* pbuffer, USHORT size) {
    const NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                 NDIS_OBJECT_TYPE_DEFAULT, 1, size);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

// The block [offset, offset + length) lies within a buffer of `length_total` bytes (no wrap).
bool block_in(ULONG length_total, ULONG offset, ULONG length) {
    // Subtracting instead of adding keeps the test free of wrap. For example, with total 100,
    // offset 90 and length 20: 90 <= 100 holds, but 20 <= 10 fails, so the block is refused.
    return offset <= length_total && length <= length_total - offset;
}

// Resolves the port to its private state and accepts only a Wi-Fi Direct BSS. A missing priv gives
// NDIS_STATUS_FAILURE; another BSS type logs the refusal text and gives NOT_SUPPORTED. *pnstatus
// is written only on refusal, so callers preset it.
pavo_priv* wfd_priv_of(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const char* refusal, NDIS_STATUS* pnstatus) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Failed to obtain pavo_private from port.\n");
        *pnstatus = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    if (ppriv->bss_type != PAVO_BSS_TYPE_WFD) {
        PAVO_LOG_E("%s", refusal);
        *pnstatus = NDIS_STATUS_NOT_SUPPORTED;
        return nullptr;
    }
    return ppriv;
}

using mib_flag_set = cora_status (*)(pavo_adapter*, ULONG, NDIS_PORT_NUMBER);
// Pairs a MIB flag setter with its two log texts. Rows are indexed in the order the flag bytes
// appear in the request, so row i stores byte i.
struct flag_row {
    mib_flag_set set;
    const char* set_failure;
    const char* info;
};

// The parameter record of the two capability OIDs: six device flags, the group-owner flags from the MIB or the
// request, the group-limit flag from the maximum group limit.
NDIS_STATUS send_capabilities(pavo_adapter* ppavo, pavo_priv* ppriv, NDIS_PORT_NUMBER port, const UCHAR* pdevice,
                              const UCHAR* pgroup, ULONG max_group_limit) {
    // group_cap[0] is whether a GO is active on the port. [1] is the first group flag, [2] is 1
    // when the limit is 0, and [3..6] are the other four flags. For example, limit 0 with flags
    // {1,0,1,0,1} gives {go,1,1,0,1,0,1}.
    pavo_wfd_params* pparams = nullptr;
    // The parameter record is built in allocated memory. An allocation failure ends the request
    // with the mapped status before anything is sent.
    cora_status cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    pparams->device_cap_present = 1;
    // The six device flag bytes go in their request order, which is also the order of kDeviceRows
    // and read_device_flags.
    for (ULONG i = 0; i < 6; ++i) pparams->device_cap[i] = pdevice[i];
    pparams->group_cap_present = 1;
    pparams->group_cap[0] = pavo_wfd_is_go_active(ppavo, port) ? 1 : 0;
    pparams->group_cap[1] = pgroup[0];
    pparams->group_cap[2] = max_group_limit == 0 ? 1 : 0;
    for (ULONG i = 1; i < 5; ++i) pparams->group_cap[2 + i] = pgroup[i];
    // A PENDING answer completes the OID later through oid_generic_complete_handler. The record
    // size passed is the module's fixed config record size, not sizeof(*pparams).
    cstatus = pavo_set_wfd_config_params(ppriv, pparams, PAVO_WFD_CONFIG_RECORD_SIZE, oid_generic_complete_handler,
                                         nullptr);
    // The record is freed whatever the set call returned, PENDING included.
    pavo_free_memory(pparams);
    // PENDING is not logged as a failure. It goes through the shared status map like SUCCESS.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failed to configure device capabilities: %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

// The order must stay in step with the six flag bytes at CAP_OFF_FLAGS and with the getters in
// read_device_flags. Reordering one without the others would store each flag under another's MIB
// entry.
const flag_row kDeviceRows[] = {
    {MIB::set_dot11_wfd_service_discovery_enabled, "Failed to set service discovery enabled mib: %d\n",
     "Set DevCap: service discovery enabled mib: %d\n"},
    {MIB::set_dot11_wfd_client_discoverability_enabled, "Failed to set client discoverability enabled mib: %d\n",
     "Set DevCap: client discoverability enabled mib: %d\n"},
    {MIB::set_dot11_wfd_concurrent_oper_supported, "Failed to set concurrent oper supported mib: %d\n",
     "Set DevCap: concurrent oper supported mib: %d\n"},
    {MIB::set_dot11_wfd_infra_mgmt_enabled, "Failed to set infra mgmt enabled mib: %d\n",
     "Set DevCap: infra mgmt enabled mib: %d\n"},
    {MIB::set_dot11_wfd_device_limit_reached, "Failed to set device limit reached mib: %d\n",
     "Set DevCap: device limit reached mib: %d\n"},
    {MIB::set_dot11_wfd_invitation_procedure_enabled, "Failed to set invitation procedure enabled mib: %d\n",
     "Set DevCap: invitation procedure enabled mib: %d\n"},
};
// The five group-owner flags, in the same order as the request bytes and the getters in
// read_group_flags.
const flag_row kGroupRows[] = {
    {MIB::set_dot11_wfd_persistent_group_enabled, "Failed to set persistent group enabled mib: %d\n",
     "Set GoCap: persistent group enabled mib: %d\n"},
    {MIB::set_dot11_wfd_intra_bss_distribution_supported, "Failed to set intra bss distribution supported mib: %d\n",
     "Set GoCap: intra bss distribution supported mib: %d\n"},
    {MIB::set_dot11_wfd_cross_conn_supported, "Failed to set cross conn supported mib: %d\n",
     "Set GoCap: cross conn supported mib: %d\n"},
    {MIB::set_dot11_wfd_persistent_reconnect_supported, "Failed to set persistent reconnect supported mib: %d\n",
     "Set GoCap: persistent reconnect supported mib: %d\n"},
    {MIB::set_dot11_wfd_group_formation_enabled, "Failed to set group formation enabled mib: %d\n",
     "Set GoCap: group formation enabled mib: %d\n"},
};

// Stores the flags through their setters; the first failure ends the walk with its status.
cora_status store_flags(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const flag_row* rows, ULONG count,
                        const UCHAR* pflags) {
    // Flags set before a failing one stay stored; nothing is rolled back. The info lines are
    // logged only once every setter has succeeded.
    for (ULONG i = 0; i < count; ++i) {
        const cora_status cstatus = rows[i].set(ppavo, pflags[i], port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s", rows[i].set_failure);
            return cstatus;
        }
    }
    for (ULONG i = 0; i < count; ++i) PAVO_LOG_I("%s", rows[i].info);
    return CORA_STATUS_SUCCESS;
}

// Reads the five group flags in kGroupRows order, then the maximum group limit. The first failing
// getter's status is returned, and the bytes after it keep their earlier values.
cora_status read_group_flags(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pgroup, ULONG* plimit) {
    cora_status (*const getters[])(pavo_adapter*, UCHAR*, NDIS_PORT_NUMBER) = {
        MIB::get_dot11_wfd_persistent_group_enabled, MIB::get_dot11_wfd_intra_bss_distribution_supported,
        MIB::get_dot11_wfd_cross_conn_supported, MIB::get_dot11_wfd_persistent_reconnect_supported,
        MIB::get_dot11_wfd_group_formation_enabled};
    for (ULONG i = 0; i < 5; ++i) {
        const cora_status cstatus = getters[i](ppavo, &pgroup[i], port);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    return MIB::get_dot11_wfd_max_group_limit(ppavo, plimit, port);
}

// Reads the six device flags in kDeviceRows order and stops at the first failing getter.
cora_status read_device_flags(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pdevice) {
    cora_status (*const getters[])(pavo_adapter*, UCHAR*, NDIS_PORT_NUMBER) = {
        MIB::get_dot11_wfd_service_discovery_enabled, MIB::get_dot11_wfd_client_discoverability_enabled,
        MIB::get_dot11_wfd_concurrent_oper_supported, MIB::get_dot11_wfd_infra_mgmt_enabled,
        MIB::get_dot11_wfd_device_limit_reached, MIB::get_dot11_wfd_invitation_procedure_enabled};
    for (ULONG i = 0; i < 6; ++i) {
        const cora_status cstatus = getters[i](ppavo, &pdevice[i], port);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

// After the find-phase filter: the frame, then the find mode so that the peer's answer is heard.
// The NDIS status of a Wi-Fi Direct request the module refused or failed. Elements or an SSID too long for the
// module's records keep their meaning: the shared map would turn them into a plain failure.
NDIS_STATUS wfd_request_status(cora_status cstatus) {
    // Only INVALID_LENGTH is kept apart. Every other status goes through the shared cora-to-NDIS
    // map.
    return cstatus == CORA_STATUS_INVALID_LENGTH ? NDIS_STATUS_INVALID_LENGTH : pavo_cora_to_ndis_status(cstatus);
}

// If the frame could not be sent, the module is put back in device mode, that call's result is
// ignored, and the send's status is returned. Otherwise start-find mode is set.
// INDICATION_REQUIRED tells NDIS the outcome is indicated later.
NDIS_STATUS start_request_frame(pavo_priv* ppriv, cora_status sent, const char* send_text, const char* mode_text) {
    if (sent != CORA_STATUS_SUCCESS && sent != CORA_STATUS_PENDING) {
        PAVO_LOG_E("%s", send_text);
        pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_DEVICE, nullptr, nullptr);
        return wfd_request_status(sent);
    }
    const cora_status cstatus = pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_START_FIND, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("%s", mode_text);
        return pavo_cora_to_ndis_status(cstatus);
    }
    return NDIS_STATUS_INDICATION_REQUIRED;
}

// Builds a one-shot background scan filter of type 1 on the peer's 6-byte device address. Channel
// and band stay 0 unless the provision path found the peer's GO channel. It runs with no
// completion callback.
cora_status set_peer_filter(pavo_priv* ppriv, const UCHAR* ppeer, UCHAR channel, UCHAR band) {
    pavo_bg_scan_config config{};
    config.enable = 1;
    config.filter_present = 1;
    config.filter.type = 1;
    for (ULONG i = 0; i < 6; ++i) config.filter.device_id[i] = ppeer[i];
    config.one_shot_filter = 1;
    config.channel = channel;
    config.band = band;
    return pavo_set_bg_scan(ppriv, &config, sizeof(config), nullptr, nullptr);
}

// GO negotiation request, invitation request and provision discovery request: the find phase on the peer, the
// frame, then the find mode.
template <class Build>
NDIS_STATUS send_request_frame(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, USHORT header_size,
                               ULONG peer_offset, const char* refusal, const char* find_text, const char* send_text,
                               const char* mode_text, const char* final_text, bool provision, Build build) {
    // The order is port check, header, peer filter, frame, find mode. build runs only after the
    // filter was accepted or pended, so no frame is sent without the find-phase filter in place.
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = wfd_priv_of(ppavo, port, refusal, &nstatus);
    if (ppriv == nullptr) return nstatus;
    nstatus = header_ok(pbuffer, header_size);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("%s", final_text);
        return nstatus;
    }
    // The peer address is read at the caller's structure offset. header_ok checked only the
    // declared header, not the buffer length.
    const UCHAR* ppeer = static_cast<const UCHAR*>(pbuffer) + peer_offset;
    UCHAR channel = 0;
    UCHAR band = 0;
    if (provision) {
        if (pavo_wfd_get_go_op_channel_for_device(ppavo, ppeer, &channel) == CORA_STATUS_SUCCESS) {
            // Channels above 14 get band 4, the rest band 2. For example, channel 36 gives 4 and
            // channel 6 gives 2.
            band = channel > 14 ? 4 : 2;
        } else {
            // Reset because the failed lookup may have written the channel. The filter then runs
            // with channel and band both 0.
            channel = 0;
        }
    }
    cora_status cstatus = set_peer_filter(ppriv, ppeer, channel, band);
    // PENDING counts as accepted here, so the frame goes out while the filter is still being
    // applied.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("%s", find_text);
        PAVO_LOG_E("%s", final_text);
        return pavo_cora_to_ndis_status(cstatus);
    }
    // build() is evaluated here, after the filter step, and its status picks the send-failure or
    // find-mode path.
    nstatus = start_request_frame(ppriv, build(), send_text, mode_text);
    // INDICATION_REQUIRED is the one success answer, so every other status also logs the request's
    // final failure text.
    if (nstatus != NDIS_STATUS_INDICATION_REQUIRED) PAVO_LOG_E("%s", final_text);
    return nstatus;
}

// Responses and confirmations change neither the scan filter nor the find mode. SUCCESS and
// PENDING both become INDICATION_REQUIRED, and any other status is logged and mapped.
NDIS_STATUS response_result(cora_status cstatus, const char* failure) {
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_INDICATION_REQUIRED;
    PAVO_LOG_E("%s", failure);
    return wfd_request_status(cstatus);
}

}  // namespace

// --- configuration -------------------------------------------------------------------------------------------------

PAVO_OID_HANDLER(set_dot11_wfd_device_capability) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_DEVICE_CAPABILITY);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    // The six device flags are stored first. The capability word is written only when all of them
    // succeeded, so a failure leaves the word at its old value.
    cora_status cstatus = store_flags(ppavo, port, kDeviceRows, 6, p + CAP_OFF_FLAGS);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = MIB::set_dot11_wfd_device_capability(ppavo, rd_le32(p + CAP_OFF_WORD), port);
    }
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_I("Set DevCap: wps versions enabled mib: %d\n", static_cast<int>(rd_le32(p + CAP_OFF_WORD)));
    // The group-owner half of the record is read back from the MIB. The firmware then gets both
    // halves, with this OID's device flags next to the stored GO flags.
    UCHAR group[5] = {};
    ULONG limit = 0;
    cstatus = read_group_flags(ppavo, port, group, &limit);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to retrieve max group limit mib\n");
        return pavo_cora_to_ndis_status(cstatus);
    }
    // The device flags are taken straight from the request, not re-read from the MIB.
    return send_capabilities(ppavo, ppriv, port, p + CAP_OFF_FLAGS, group, limit);
}

PAVO_OID_HANDLER(set_dot11_wfd_group_owner_capability) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_GO_CAPABILITY);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    // The limit is read once and used both for the MIB and the group-limit flag. A limit of 0 sets
    // group_cap[2] to 1.
    const ULONG limit = rd_le32(p + CAP_OFF_WORD);
    cora_status cstatus = store_flags(ppavo, port, kGroupRows, 5, p + CAP_OFF_FLAGS);
    // The limit is stored only after all five GO flags succeed. Any failure logs the limit text.
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = MIB::set_dot11_wfd_max_group_limit(ppavo, limit, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set max group limit mib: %d\n", static_cast<int>(limit));
        return pavo_cora_to_ndis_status(cstatus);
    }
    PAVO_LOG_I("Set GoCap: max group limit mib: %d\n", static_cast<int>(limit));
    // The device half of the record comes from the MIB, so the device capability OID's last stored
    // values travel with the new GO flags.
    UCHAR device[6] = {};
    cstatus = read_device_flags(ppavo, port, device);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    return send_capabilities(ppavo, ppriv, port, device, p + CAP_OFF_FLAGS, limit);
}

PAVO_OID_HANDLER(set_dot11_wfd_device_info) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_DEVICE_INFO);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    PVOID pmodule = nullptr;
    // The device info is kept in the Wi-Fi Direct module's context, which needs the module handle.
    cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get WFD module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    // info is a reference into the module context. The fields written below stay changed even if
    // the allocation or config call after them fails.
    pavo_wfd_device_info& info = static_cast<pavo_wfd_context*>(pmodule)->device_info;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    USHORT methods = 0;
    // The NDIS WPS config methods are translated before any field is written. A value that does
    // not translate leaves the stored info as it was.
    cstatus = pavo_xlat_wps_config_methods(rd_le16(p + INFO_OFF_METHODS), &methods);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to translate Ndis WPS config method: 0x%X\n", rd_le16(p + INFO_OFF_METHODS));
        return pavo_cora_to_ndis_status(cstatus);
    }
    __builtin_memcpy(info.device_address, p + INFO_OFF_ADDRESS, 6);
    info.config_methods = methods;
    info.primary_category = rd_le16(p + INFO_OFF_CATEGORY);
    info.primary_sub_category = rd_le16(p + INFO_OFF_SUB_CATEGORY);
    __builtin_memcpy(info.primary_oui, p + INFO_OFF_OUI, 4);
    const ULONG given = rd_le32(p + INFO_OFF_NAME_LENGTH);
    // The name length is clamped to the name field. If the field holds N bytes, a given length of
    // N + 8 is stored as N.
    info.name_length = static_cast<USHORT>(given < sizeof info.name ? given : sizeof info.name);
    // The whole field is cleared first, so bytes past a shorter new name do not keep an old name's
    // tail.
    __builtin_memset(info.name, 0, sizeof info.name);
    __builtin_memcpy(info.name, p + INFO_OFF_NAME, info.name_length);
    PAVO_LOG_I("WFD Device Name: %.32s\n", reinterpret_cast<const char*>(info.name));
    PAVO_LOG_I("WFD Device address = %02x:%02x:%02x:%02x:%02x:%02x\n", info.device_address[0], info.device_address[1],
               info.device_address[2], info.device_address[3], info.device_address[4], info.device_address[5]);
    PAVO_LOG_I("WFD Config Method: %x\n", methods);
    pavo_wfd_params* pparams = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    // The parameter record carries the device info block and the device address block, both from
    // the same stored address.
    pparams->device_info_present = 1;
    __builtin_memcpy(pparams->info_device_address, info.device_address, 6);
    pparams->primary_type.category = info.primary_category;
    __builtin_memcpy(pparams->primary_type.oui, info.primary_oui, 4);
    pparams->primary_type.sub_category = info.primary_sub_category;
    pparams->config_methods = methods;
    pparams->name_length = info.name_length;
    // Only name_length bytes are copied into the record's name.
    __builtin_memcpy(pparams->name, info.name, info.name_length);
    pparams->device_address_present = 1;
    __builtin_memcpy(pparams->device_address, info.device_address, 6);
    cstatus = pavo_set_wfd_config_params(ppriv, pparams, PAVO_WFD_CONFIG_RECORD_SIZE, oid_generic_complete_handler,
                                         nullptr);
    pavo_free_memory(pparams);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failed to configure device capabilities: %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_dot11_wfd_secondary_device_type_list) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Only the header is checked and the count logged. No secondary types are stored or sent.
    const NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_SECONDARY_TYPES);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    PAVO_LOG_I("No. Of Secondary devices being set: %d\n",
               static_cast<int>(rd_le32(static_cast<const UCHAR*>(pbuffer) + SECONDARY_OFF_COUNT)));
    return NDIS_STATUS_SUCCESS;
}

// Unlike the other set handlers, a null adapter gives FAILURE, not INVALID_PARAMETER.
PAVO_OID_HANDLER(set_dot11_wfd_additional_ie) {
    if (ppavo == nullptr) return NDIS_STATUS_FAILURE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    ULONG offsets[3] = {};
    ULONG lengths[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        // Three offset/length pairs at 4/8, 12/16 and 20/24, in the order beacon, probe response,
        // probe request, as the setters below expect.
        offsets[i] = rd_le32(p + 4 + 8 * i);
        lengths[i] = rd_le32(p + 8 + 8 * i);
    }
    // Each block must lie within the buffer; an end that only fits by wrapping is refused too.
    ULONG needed = 0;
    for (ULONG i = 0; i < 3; ++i) {
        // A pair with a zero offset or a zero length counts as absent and adds nothing to the
        // needed size.
        if (offsets[i] == 0 || lengths[i] == 0) continue;
        const ULONG64 end = static_cast<ULONG64>(offsets[i]) + lengths[i];
        if (end > 0xFFFFFFFFull) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // needed is the furthest block end. For example, a beacon block at 28 of length 10 and a
        // probe response block at 38 of length 20 give 58.
        if (end > needed) needed = static_cast<ULONG>(end);
    }
    // The buffer size is checked only when some block is present. The header check comes after it.
    if (needed != 0) {
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, needed, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_ADDITIONAL_IE);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    cora_status (*const setters[])(pavo_adapter*, const pavo_mib_ies*, NDIS_PORT_NUMBER) = {
        MIB::set_dot11_wfd_beacon_ies, MIB::set_dot11_wfd_probe_response_ies, MIB::set_dot11_wfd_probe_request_ies};
    for (ULONG i = 0; i < 3; ++i) {
        const bool present = offsets[i] != 0 && lengths[i] != 0;
        // An absent block is passed as a null pointer with length 0. A present one points into the
        // request buffer at its offset.
        const pavo_mib_ies ies{present ? const_cast<UCHAR*>(p) + offsets[i] : nullptr, present ? lengths[i] : 0};
        const cora_status cstatus = setters[i](ppavo, &ies, port);
        if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    }
    // Runs after all three MIB entries are set and pushes them to the firmware. A pending answer
    // completes through the generic handler.
    const cora_status cstatus = pavo_wfd_set_mgmt_ie(ppavo, port, oid_generic_complete_handler);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failed to set WFD custom Mgmt IE.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(query_dot11_wfd_additional_ie) {
    if (ppavo == nullptr) return NDIS_STATUS_FAILURE;
    cora_status (*const getters[])(pavo_adapter*, pavo_mib_ies*, NDIS_PORT_NUMBER) = {
        MIB::get_dot11_wfd_beacon_ies, MIB::get_dot11_wfd_probe_response_ies, MIB::get_dot11_wfd_probe_request_ies};
    ULONG lengths[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        pavo_mib_ies ies{nullptr, 0};
        const cora_status cstatus = getters[i](ppavo, &ies, port);
        // First pass, for sizes only: NOMEM is accepted with SUCCESS, and the length the getter
        // reports is kept. Any other status ends the query with a message per element kind.
        if (cstatus != CORA_STATUS_NOMEM && cstatus != CORA_STATUS_SUCCESS) {
            const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
            if (i == 0) {
                PAVO_LOG_E("Failure getting Beacon IE size from MIB [cstatus= %s]. Returning nstatus= %s\n",
                           pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
            } else if (i == 1) {
                PAVO_LOG_E("Failure getting Probe Response IE size from MIB [cstatus= %s]. Returning nstatus= %s\n",
                           pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
            } else {
                PAVO_LOG_E("Failure getting Default Request IE size from MIB [cstatus= %s]. Returning nstatus= %s\n",
                           pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
            }
            return nstatus;
        }
        lengths[i] = ies.length;
    }
    // Header plus the three lengths, with overflow checked. For example, lengths 10, 0 and 20 give
    // 58, which places the blocks at 28 and 38.
    ULONG total = HEADER_ADDITIONAL_IE;
    for (ULONG length_i : lengths) {
        if (pavo_ulong_add(total, length_i, &total) != STATUS_SUCCESS) return NDIS_STATUS_INVALID_LENGTH;
    }
    // When all three are empty, the buffer is not checked and only the header and three zero pairs
    // are written.
    if (total != HEADER_ADDITIONAL_IE) {
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, total, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to validate info buffer for OID_DOT11_ADDITIONAL_IES Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            // An overflow from the buffer check is answered as BUFFER_TOO_SHORT.
            return nstatus == NDIS_STATUS_BUFFER_OVERFLOW ? NDIS_STATUS_BUFFER_TOO_SHORT : nstatus;
        }
    }
    auto* p = static_cast<UCHAR*>(pbuffer);
    const NDIS_OBJECT_HEADER header{NDIS_OBJECT_TYPE_DEFAULT, 1, HEADER_ADDITIONAL_IE};
    __builtin_memcpy(p, &header, sizeof header);
    ULONG at = HEADER_ADDITIONAL_IE;
    for (ULONG i = 0; i < 3; ++i) {
        // A present block gets the running offset and an absent one gets offset 0. Blocks are
        // packed back to back right after the 28-byte header.
        wr_le32(p + 4 + 8 * i, lengths[i] != 0 ? at : 0);
        wr_le32(p + 8 + 8 * i, lengths[i]);
        if (lengths[i] == 0) continue;
        pavo_mib_ies ies{p + at, lengths[i]};
        // Second pass, filling the buffer in place. The getters' statuses are not checked here.
        getters[i](ppavo, &ies, port);
        at += lengths[i];
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_wfd_listen_state_discoverability) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG mode = 0;
    // The MIB's listen mode is translated to the NDIS listen state and written as a 32-bit
    // little-endian value at the buffer's start.
    cora_status cstatus = MIB::get_dot11_wfd_listen_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get listen mode from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    ULONG state = 0;
    cstatus = pavo_xlat_listen_state_mib_to_ndis(mode, &state);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate PAVO Listen state to NDIS Listen state.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    wr_le32(static_cast<UCHAR*>(pbuffer), state);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_wfd_listen_state_discoverability) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG state = rd_le32(static_cast<const UCHAR*>(pbuffer));
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    ULONG mode = 0;
    // A state that does not translate is answered NOT_SUPPORTED, whatever the translation's own
    // status.
    cora_status cstatus = pavo_xlat_listen_state_ndis_to_mib(state, &mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate NDIS Listen state to PAVO Listen state.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    cstatus = MIB::set_dot11_wfd_listen_mode(ppavo, mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set listen mode to MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    PAVO_LOG_E("Listen mode: 0x%x\n", static_cast<unsigned>(mode));
    // MIB mode 0 maps to listen off, 1 to listen auto, and any other value to listen high.
    const USHORT wfd_mode = mode == 0 ? PAVO_WFD_MODE_LISTEN_OFF
                                      : (mode == 1 ? PAVO_WFD_MODE_LISTEN_AUTO : PAVO_WFD_MODE_LISTEN_HIGH);
    // The firmware mode change completes the OID through the generic handler when it pends.
    return pavo_cora_to_ndis_status(pavo_set_wfd_mode(ppriv, wfd_mode, oid_generic_complete_handler, nullptr));
}

// --- discovery -----------------------------------------------------------------------------------------------------

NDIS_STATUS pavo_parse_wfd_discover_request(pavo_adapter* ppavo, const DOT11_WFD_DISCOVER_REQUEST* prequest,
                                            ULONG length, ULONG* pbytes_used, ULONG* pbytes_needed, UCHAR* pfilter_used,
                                            pavo_wfd_device_filter* pfilter, const UCHAR** ppies) {
    (void)ppavo;
    // Any header refusal is reported as INVALID_DATA, whatever header_ok returned.
    NDIS_STATUS nstatus = header_ok(prequest, HEADER_DISCOVER);
    if (nstatus != NDIS_STATUS_SUCCESS) return NDIS_STATUS_INVALID_DATA;
    // A block counts only when both its offset and its count or length are nonzero.
    const bool filters_given = prequest->uDeviceFilterListOffset != 0 && prequest->uNumDeviceFilters != 0;
    const bool ies_given = prequest->uIEsOffset != 0 && prequest->uIEsLength != 0;
    if (filters_given || ies_given) {
        // Computed in 64 bits: a block that only fits by wrapping is refused.
        ULONG64 needed = 0;
        if (filters_given) {
            // Worked in 64 bits. For example, filters at 36 with a count of 1 end at 80 and IEs at
            // 80 of length 30 end at 110, so 110 bytes are needed.
            needed = static_cast<ULONG64>(prequest->uDeviceFilterListOffset) +
                     static_cast<ULONG64>(FILTER_SIZE) * prequest->uNumDeviceFilters;
        }
        if (ies_given) {
            const ULONG64 end = static_cast<ULONG64>(prequest->uIEsOffset) + prequest->uIEsLength;
            if (end > needed) needed = end;
        }
        if (needed > 0xFFFFFFFFull) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
            return NDIS_STATUS_INVALID_LENGTH;
        }
        nstatus = pavo_validate_info_buffer(const_cast<DOT11_WFD_DISCOVER_REQUEST*>(prequest), length,
                                            static_cast<ULONG>(needed), pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    PAVO_LOG_I("WFD Discover Type: %x\n", static_cast<unsigned>(prequest->DiscoverType));
    // The forced bit is cleared before the range check. The remaining type must lie between
    // SCAN_ONLY and SCAN_SOCIAL_CHANNELS by value.
    const ULONG type = prequest->DiscoverType & ~DOT11_WFD_DISCOVER_TYPE_FORCED;
    if (type < DOT11_WFD_DISCOVER_TYPE_SCAN_ONLY || type > DOT11_WFD_DISCOVER_TYPE_SCAN_SOCIAL_CHANNELS) {
        PAVO_LOG_E("Invalid DiscoverType= %d in discover request. Returning nstatus= %s\n", static_cast<int>(type),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    PAVO_LOG_I("WFD Scan Type: %x\n", static_cast<unsigned>(prequest->ScanType));
    // Only scan types 1 to 3 are accepted. The handler then maps 1 and 3 to one module scan type
    // and 2 to the other.
    if (prequest->ScanType < 1 || prequest->ScanType > 3) {
        PAVO_LOG_E("Invalid ScanType= %d in scan request. Returning nstatus= %s\n", static_cast<int>(prequest->ScanType),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    PAVO_LOG_I("Number of Device Filters specified: %d\n", static_cast<int>(prequest->uNumDeviceFilters));
    if (prequest->uNumDeviceFilters >= MAX_FILTERS) {
        PAVO_LOG_E("Validation error (uNumDeviceFilters = %d). Returning nstatus=%s\n",
                   static_cast<int>(prequest->uNumDeviceFilters), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const auto* pbase = reinterpret_cast<const UCHAR*>(prequest);
    // Only a single filter placed past the 36-byte header is translated. With 0 or 2 filters, or a
    // filter inside the header, filter_used stays 0.
    if (prequest->uNumDeviceFilters == 1 && prequest->uDeviceFilterListOffset >= HEADER_DISCOVER) {
        nstatus = pavo_ndis_xlat_wfd_device_filter(
            reinterpret_cast<const DOT11_WFD_DISCOVER_DEVICE_FILTER*>(pbase + prequest->uDeviceFilterListOffset),
            pfilter);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Error interpreting Discovery Filter Returning nstatus=%s\n", pavo_ndis_status_name(nstatus));
            return nstatus;
        }
        // Type 1 filters on a device. Type 2 filters on a GO unless its SSID is the wildcard, and
        // any other type leaves the filter unused.
        if (pfilter->type == 1) {
            *pfilter_used = 1;
            PAVO_LOG_I("Use filter for detecting device\n");
        } else if (pfilter->type == 2) {
            const bool wildcard = pfilter->ssid_length == sizeof WILDCARD_SSID &&
                                  __builtin_memcmp(pfilter->ssid, WILDCARD_SSID, sizeof WILDCARD_SSID) == 0;
            if (wildcard) {
                PAVO_LOG_I("Wild card ssid specified\n");
            } else {
                *pfilter_used = 1;
                PAVO_LOG_I("Use filter for detecting GO\n");
            }
        }
    }
    // The IE pointer is set only when the block lies past the header and inside the buffer.
    // Otherwise *ppies stays null and the discovery runs with no custom IEs.
    if (prequest->uIEsLength != 0 && prequest->uIEsOffset >= HEADER_DISCOVER &&
        block_in(length, prequest->uIEsOffset, prequest->uIEsLength)) {
        PAVO_LOG_I("Custom IE provided for including in probe request\n");
        *ppies = pbase + prequest->uIEsOffset;
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_wfd_discover_request) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("ppavo pointer is NULL \n");
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = wfd_priv_of(
        ppavo, port, "OID_DOT11_WFD_DISCOVER_REQUEST received on non WFD Device port. This is not supported \n",
        &nstatus);
    if (ppriv == nullptr) return nstatus;
    const auto* prequest = static_cast<const DOT11_WFD_DISCOVER_REQUEST*>(pbuffer);
    pavo_wfd_device_filter filter{};
    UCHAR filter_used = 0;
    const UCHAR* pies = nullptr;
    nstatus = pavo_parse_wfd_discover_request(ppavo, prequest, length, pbytes_used, pbytes_needed, &filter_used,
                                              &filter, &pies);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS WFD discover Request.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // Only a type-1 device filter can skip discovery. A failed presence lookup counts as not
    // present.
    bool present = false;
    if (filter_used != 0 && filter.type == 1) {
        UCHAR answer = 0;
        present = pavo_get_p2p_device_present(ppriv, filter.device_id, &answer) == CORA_STATUS_SUCCESS && answer != 0;
    }
    // A device already in the scan list means no discovery runs. nstatus stays SUCCESS and the
    // completion is indicated at once below.
    if (present) {
        PAVO_LOG_I("Device Already present in scan list, skipping discovery\n");
    } else {
        if (prequest->bForceScanLegacyNetworks != 0) PAVO_LOG_I("ForceScanLegacyNetworks bit set in Discover Type\n");
        PAVO_LOG_I("DiscoverTimeout specified: %d ms\n", static_cast<int>(prequest->uDiscoverTimeout));
        ULONG mode = 0;
        switch (prequest->DiscoverType & ~DOT11_WFD_DISCOVER_TYPE_FORCED) {
            case DOT11_WFD_DISCOVER_TYPE_SCAN_ONLY:
                // Scan-only with a device filter runs as a find, since a device cannot be matched
                // by a plain scan.
                mode = filter.type == 1 ? PAVO_WFD_DISCOVER_FIND : PAVO_WFD_DISCOVER_SCAN;
                break;
            case DOT11_WFD_DISCOVER_TYPE_FIND_ONLY:
            case DOT11_WFD_DISCOVER_TYPE_AUTO:
                // Find-only and auto both run a find, or a combined find and legacy scan when
                // legacy networks are forced.
                mode = prequest->bForceScanLegacyNetworks != 0 ? PAVO_WFD_DISCOVER_COMBO : PAVO_WFD_DISCOVER_FIND;
                break;
            case DOT11_WFD_DISCOVER_TYPE_SCAN_SOCIAL_CHANNELS: mode = PAVO_WFD_DISCOVER_SOCIAL; break;
            default:
                PAVO_LOG_E("Translating ndis discover type to pavo type failed.  Returning nstatus= %s\n",
                           pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
                return NDIS_STATUS_NOT_SUPPORTED;
        }
        const ULONG scan_type = prequest->ScanType == 1 || prequest->ScanType == 3 ? 1 : 2;
        // The IE length is passed only when the parser kept the IE pointer, so a refused block is
        // sent as length 0.
        const ULONG ie_length = pies != nullptr ? prequest->uIEsLength : 0;
        nstatus = wfd_request_status(pavo_wfd_discover(ppriv, mode, prequest->uDiscoverTimeout, scan_type,
                                                      prequest->bForceScanLegacyNetworks, filter_used, &filter,
                                                      ie_length, pies));
    }
    // Completion is indicated here only on SUCCESS. Any other status is returned, and an
    // indication failure is only logged.
    if (nstatus == NDIS_STATUS_SUCCESS) {
        const cora_status cstatus = pavo_ndis_indicate_wfd_discover_complete(ppavo, CORA_STATUS_SUCCESS);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to Indicate wfd_discover_complete, cstatus= %s...\n", pavo_cora_status_name(cstatus));
        }
    }
    return nstatus;
}

PAVO_OID_HANDLER(set_dot11_wfd_stop_discovery) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = wfd_priv_of(
        ppavo, port, "OID_DOT11_WFD_STOP_DISCOVERY received on non WFD Device port. This is not supported \n",
        &nstatus);
    if (ppriv == nullptr) return nstatus;
    // Cancels any discovery on the port and maps the module's status.
    return pavo_cora_to_ndis_status(pavo_wfd_cancel_discover(ppriv));
}

PAVO_OID_HANDLER(query_dot11_wfd_enum_device_list) {
    (void)port;
    if (ppavo == nullptr) {
        PAVO_LOG_E("Received enum wfd device list request with invalid parameter\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    *pbytes_used = 0;
    *pbytes_needed = 0;
    auto* p = static_cast<UCHAR*>(pbuffer);
    // The object header declares size 16 while the device entries start at offset 12.
    const NDIS_OBJECT_HEADER header{NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
    __builtin_memcpy(p, &header, sizeof header);
    ULONG written = 0;
    ULONG total = 0;
    ULONG entries = 0;
    ULONG all_entries = 0;
    // Entries are written after the 12-byte block, with room given as the buffer length less that
    // block.
    const NDIS_STATUS nstatus =
        pavo_ndis_get_wfd_device_list(ppavo, p + DEVICE_LIST_HEADER, &written, &total, &entries, &all_entries,
                                      length - DEVICE_LIST_HEADER, DEVICE_LIST_MAX_ENTRIES, FALSE);
    wr_le32(p + 4, written);
    wr_le32(p + 8, total);
    *pbytes_needed = total + DEVICE_LIST_HEADER;
    // Bytes used is reported only on SUCCESS.
    if (nstatus == NDIS_STATUS_SUCCESS) *pbytes_used = written + DEVICE_LIST_HEADER;
    return nstatus;
}

PAVO_OID_HANDLER(set_dot11_wfd_flush_device_list) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    PAVO_LOG_I("Received OID_DOT11_WFD_FLUSH_DEVICE_LIST\n");
    if (ppavo == nullptr) {
        PAVO_LOG_E("ppavo pointer is NULL \n");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = wfd_priv_of(
        ppavo, port, "OID_DOT11_WFD_FLUSH_DEVICE_LIST received on non WFD Device port. This is not supported \n",
        &nstatus);
    if (ppriv == nullptr) return nstatus;
    const cora_status cstatus = pavo_flush_scan_table(ppriv);
    nstatus = pavo_cora_to_ndis_status(cstatus);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Error in flushing scan table [cstatus= %s]  Returning nstatus= %s.\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

PAVO_OID_HANDLER(query_dot11_wfd_get_dialog_token) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) {
        PAVO_LOG_E("Received query dialog token request with invalid parameter\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    PVOID pmodule = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    // Tokens run 1 to 255, never 0, so that answers to successive frames can be told apart.
    UCHAR& token = static_cast<pavo_wfd_context*>(pmodule)->next_dialog_token;
    // 254 becomes 255, and 255 wraps to 1.
    token = static_cast<UCHAR>(token == 255 ? 1 : token + 1);
    *static_cast<UCHAR*>(pbuffer) = token;
    return NDIS_STATUS_SUCCESS;
}

// --- the action frames ---------------------------------------------------------------------------------------------

PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_request) {
    (void)pbytes_used, (void)pbytes_needed;
    // GO negotiation request: a 36-byte header, the peer address from the parameters' own field,
    // and no GO channel lookup.
    return send_request_frame(
        ppavo, port, pbuffer, 36, offsetof(DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS, PeerDeviceAddress),
        "OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST received on non WFD Device port. This is not supported \n",
        "Failed to enable BG scan in FW\n", "Failed to send Go Neg Request\n",
        "Failed to set CORA_WFD_MODE_START_FIND_PHASE in FW\n", "Failed to send Go Neg request\n", false,
        [&] { return pavo_wfd_send_go_neg_request(ppavo, pbuffer, length, port); });
}

PAVO_OID_HANDLER(set_dot11_wfd_send_invitation_request) {
    (void)pbytes_used, (void)pbytes_needed;
    // Invitation request: an 88-byte header. The frame builder takes no port.
    return send_request_frame(
        ppavo, port, pbuffer, 88, offsetof(DOT11_SEND_INVITATION_REQUEST_PARAMETERS, PeerDeviceAddress),
        "OID_DOT11_WFD_SEND_INVITATION_REQUEST received on non WFD Device port. This is not supported \n",
        "Failed to enable BG scan in FW\n", "Failed to send Invitation request\n",
        "Failed to set CORA_WFD_MODE_START_FIND_PHASE in FW\n", "Failed to send Invitation request\n", false,
        [&] { return pavo_wfd_send_invitation_request(ppavo, pbuffer, length); });
}

PAVO_OID_HANDLER(set_dot11_wfd_send_provision_discovery_request) {
    (void)pbytes_used, (void)pbytes_needed;
    // Provision discovery request: a 76-byte header. It is the one request that looks up the
    // peer's GO channel for the filter.
    return send_request_frame(
        ppavo, port, pbuffer, 76, offsetof(DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS, PeerDeviceAddress),
        "OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST received on non WFD Device port. This is not supported \n",
        "Failed to configure BG scan\n", "Failed to send provision_discovery request\n",
        "Failed to set CORA_WFD_MODE_START_FIND_PHASE\n", "Failed to send Provision Discovery request\n", true,
        [&] { return pavo_wfd_send_provision_discovery_request(ppavo, pbuffer, length, port); });
}

PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_response) {
    (void)pbytes_used, (void)pbytes_needed;
    // A null adapter gives INVALID_PARAMETER and skips the header check. A header refusal gives
    // INVALID_DATA.
    if (ppavo == nullptr || header_ok(pbuffer, 88) != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to send Go Neg response\n");
        return ppavo == nullptr ? NDIS_STATUS_INVALID_PARAMETER : NDIS_STATUS_INVALID_DATA;
    }
    return response_result(pavo_wfd_send_go_neg_response(ppavo, pbuffer, length, port),
                           "Failed to send Go Neg response\n");
}

PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_confirmation) {
    (void)pbytes_used, (void)pbytes_needed;
    // GO negotiation confirmation: an 80-byte header, with the same two refusal statuses as the
    // response.
    if (ppavo == nullptr || header_ok(pbuffer, 80) != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to send Go Neg Confirmation\n");
        return ppavo == nullptr ? NDIS_STATUS_INVALID_PARAMETER : NDIS_STATUS_INVALID_DATA;
    }
    return response_result(pavo_wfd_send_go_neg_confirmation(ppavo, pbuffer, length, port),
                           "Failed to send Go Neg Confirmation\n");
}

// Invitation response: a 44-byte header. No port is passed to the frame builder.
PAVO_OID_HANDLER(set_dot11_wfd_send_invitation_response) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (header_ok(pbuffer, 44) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_INVALID_DATA;
    return response_result(pavo_wfd_send_invitation_response(ppavo, pbuffer, length),
                           "Failed to send Invitation response\n");
}

// Provision discovery response: a 28-byte header. No port is passed to the frame builder.
PAVO_OID_HANDLER(set_dot11_wfd_send_provision_discovery_response) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (header_ok(pbuffer, 28) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_INVALID_DATA;
    return response_result(pavo_wfd_send_provision_discovery_response(ppavo, pbuffer, length),
                           "Failed to send provision_discovery response\n");
}

// --- group identity and channels -------------------------------------------------------------------------------

namespace {

// In both the OID buffer and the MIB record, the group ID holds a 6-byte device address at 0 and
// an SSID record at 8.
constexpr ULONG GROUP_ID_OFF_SSID = 8;
constexpr USHORT HEADER_GROUP_START = 10;
constexpr USHORT HEADER_GROUP_JOIN = 20;
// Channel fields: a 3-byte country string at 4, the operating class at 7 and the channel number at
// 8.
constexpr ULONG CHANNEL_OFF_COUNTRY = 4;
constexpr ULONG CHANNEL_OFF_CLASS = 7;
constexpr ULONG CHANNEL_OFF_NUMBER = 8;
// Join fields: a 32-bit config time at 12 (only logged), the in-formation byte at 16 and the
// wait-for-WPS byte at 17.
constexpr ULONG JOIN_OFF_CONFIG_TIME = 12;
constexpr ULONG JOIN_OFF_IN_FORMATION = 16;
constexpr ULONG JOIN_OFF_WAIT_WPS = 17;
// Start parameters skip channels of 165 and above, and join parameters store only channels below
// it.
constexpr UCHAR CHANNEL_LIMIT = 165;

}  // namespace

PAVO_OID_HANDLER(query_dot11_wfd_desired_group_id) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_mib_group_id group{};
    cora_status cstatus = MIB::get_dot11_wfd_desired_group_id(ppavo, &group, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get desired group id from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    auto* p = static_cast<UCHAR*>(pbuffer);
    __builtin_memcpy(p, group.bytes, 6);
    pavo_ssid_record stored{};
    // The stored SSID record is copied out of the MIB bytes before it is passed to the copy
    // routine.
    __builtin_memcpy(&stored, group.bytes + GROUP_ID_OFF_SSID, sizeof stored);
    pavo_ssid_record copy{};
    cstatus = pavo_copy_ssid_record_2(stored, &copy);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to copy the desired group SSID.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    __builtin_memcpy(p + GROUP_ID_OFF_SSID, &copy, sizeof copy);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_wfd_desired_group_id) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // The desired group cannot change while a GO is active on the port.
    if (pavo_wfd_is_go_active(ppavo, port)) return NDIS_STATUS_INVALID_STATE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    pavo_ssid_record given{};
    __builtin_memcpy(&given, p + GROUP_ID_OFF_SSID, sizeof given);
    // An SSID longer than an SSID is refused, not cut.
    if (given.length > PAVO_SSID_MAX) return NDIS_STATUS_INVALID_DATA;
    pavo_ssid_record ssid{};
    cora_status cstatus = pavo_copy_ssid_record(given, &ssid);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to copy the desired group SSID.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    // An SSID that copies to length 0 is refused with FAILURE.
    if (ssid.length == 0) return NDIS_STATUS_FAILURE;
    PAVO_LOG_M("Desired GO: [SSID= %s] Device address = %02x:%02x:%02x:%02x:%02x:%02x\n",
               pavo_ssid_to_string(ssid.length, ssid.ssid), p[0], p[1], p[2], p[3], p[4], p[5]);
    pavo_mib_group_id group{};
    // The MIB record takes the adapter's own device address at offset 0. The request's address
    // bytes are only logged.
    pavo_wfd_get_device_address(ppavo, group.bytes);
    __builtin_memcpy(group.bytes + GROUP_ID_OFF_SSID, &ssid, sizeof ssid);
    cstatus = MIB::set_dot11_wfd_desired_group_id(ppavo, group, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set desired group id in MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_dot11_wfd_group_start_parameters) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    const NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_GROUP_START);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // Refused with INVALID_STATE while a GO is already active on the port.
    if (pavo_wfd_is_go_active(ppavo, port)) return NDIS_STATUS_INVALID_STATE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    const UCHAR channel = p[CHANNEL_OFF_NUMBER];
    PAVO_LOG_I("Start Go Channel: %d\n", channel);
    // Channel 0 or 165 and above answers SUCCESS with nothing stored or sent. For example, 165
    // leaves the setup as it was, while 149 is stored and sent.
    if (channel == 0 || channel >= CHANNEL_LIMIT) return NDIS_STATUS_SUCCESS;
    // The channel goes to the MIB first. If that fails, nothing is sent to the firmware.
    cora_status cstatus = MIB::set_dot11_current_channel(ppavo, channel, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set op channel in MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    pavo_wfd_params* pparams = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    pparams->op_channel_present = 1;
    pparams->op_channel = channel;
    pparams->op_channel_class = p[CHANNEL_OFF_CLASS];
    // All three country bytes are sent. Only the first two are logged.
    __builtin_memcpy(pparams->op_channel_country, p + CHANNEL_OFF_COUNTRY, 3);
    PAVO_LOG_I("Operating Channel Parameters: Channel: %d, Op Class: %d, Region String: %c%c\n", channel,
               p[CHANNEL_OFF_CLASS], p[CHANNEL_OFF_COUNTRY], p[CHANNEL_OFF_COUNTRY + 1]);
    cstatus = pavo_set_wfd_config_params(ppriv, pparams, PAVO_WFD_CONFIG_RECORD_SIZE, oid_generic_complete_handler,
                                         nullptr);
    pavo_free_memory(pparams);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failed to configure op channel in FW: %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_dot11_wfd_group_join_parameters) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (pavo_get_priv_by_port(ppavo, port) == nullptr) return NDIS_STATUS_FAILURE;
    const NDIS_STATUS nstatus = header_ok(pbuffer, HEADER_GROUP_JOIN);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // Join parameters are refused while the port's client is connected.
    if (pavo_wfd_is_client_connected(ppavo, port)) return NDIS_STATUS_INVALID_STATE;
    const auto* p = static_cast<const UCHAR*>(pbuffer);
    const UCHAR channel = p[CHANNEL_OFF_NUMBER];
    PAVO_LOG_I("GO Operating Channel: %d\n", channel);
    // Only the upper bound is checked, so channel 0 is also written to the MIB.
    if (channel < CHANNEL_LIMIT) {
        const cora_status cstatus = MIB::set_dot11_current_channel(ppavo, channel, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set op channel in MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
            return pavo_cora_to_ndis_status(cstatus);
        }
    }
    const UCHAR in_formation = p[JOIN_OFF_IN_FORMATION];
    PAVO_LOG_I("GO Config Time: %d\n", static_cast<int>(rd_le32(p + JOIN_OFF_CONFIG_TIME)));
    PAVO_LOG_I("InGo Formation: %d\n", in_formation);
    // The in-formation byte is stored as the group formation flag, and the wait-for-WPS byte as
    // the in-group-formation flag. If either fails, the in-formation value is logged.
    cora_status cstatus = MIB::set_dot11_wfd_group_formation_enabled(ppavo, in_formation, port);
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("WaitForWPSReady: %d\n", p[JOIN_OFF_WAIT_WPS]);
        cstatus = MIB::set_dot11_wfd_in_group_formation(ppavo, p[JOIN_OFF_WAIT_WPS], port);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set in group formation in mib: %d\n", in_formation);
        return pavo_cora_to_ndis_status(cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// The group requests run while the port's radio is on; the chain they start completes the OID when it pends.
PAVO_OID_HANDLER(set_dot11_wfd_start_go_request) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    USHORT sw_phy_state = 0;
    cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get Software PHY state from MIB! cstatus= %s returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // A software PHY state of 0 means the radio is off. The GO start is refused with
    // POWER_STATE_INVALID before anything runs.
    if (sw_phy_state == 0) {
        PAVO_LOG_E("PHY state is OFF! returning cstatus= %s nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(NDIS_STATUS_DOT11_POWER_STATE_INVALID));
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    // The buffer is not read. The start chain uses what the earlier OIDs stored for the port.
    return pavo_cora_to_ndis_status(pavo_wfd_start_go_request(ppavo, port));
}

PAVO_OID_HANDLER(set_dot11_wfd_connect_to_group_request) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) return NDIS_STATUS_FAILURE;
    USHORT sw_phy_state = 0;
    const cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    // Same radio check as the GO start, without logging. The connect chain uses the stored group
    // and join parameters.
    if (sw_phy_state == 0) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    return pavo_cora_to_ndis_status(pavo_wfd_connect_to_group(ppavo, port));
}
