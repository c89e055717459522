// pavo_oid6: the OID handlers of the dispatch table; scan, BSS-list and PHY rows here, the rest answer NOT_SUPPORTED.
#include "control/pavo_oid6.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid_complete.h"
#include "core/cora_records.h"
#include "core/wlan_scan.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_shim.h"
#include "platform/dot11_status.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_status.h"
#include "platform/time.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_wfd.h"

// A handler that only answers.
#define PAVO_OID_ANSWER(name, nstatus)                                                             \
    PAVO_OID_HANDLER(name) {                                                                       \
        (void)ppavo, (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed; \
        return nstatus;                                                                            \
    }

PAVO_OID_ANSWER(oid_success_handler, NDIS_STATUS_SUCCESS)

// Rows stay in the supported list while their handlers are not built; NDIS hears NOT_SUPPORTED until then.
#define PAVO_OID_LATER(name) PAVO_OID_ANSWER(name, NDIS_STATUS_NOT_SUPPORTED)
#define PAVO_OID_METHOD_LATER(name)                                                                  \
    PAVO_OID_METHOD_HANDLER(name) {                                                                  \
        (void)ppavo, (void)port, (void)method_id, (void)pbuffer, (void)input_length, (void)output_length; \
        (void)pbytes_written, (void)pbytes_read, (void)pbytes_needed;                                \
        return NDIS_STATUS_NOT_SUPPORTED;                                                            \
    }

PAVO_OID_LATER(dot11_available_channel_list_handler)
PAVO_OID_LATER(pavo_tvra_firmware_update)
PAVO_OID_LATER(qelt_detect_leaky_ap_request_handler)
PAVO_OID_LATER(query_dot11_additional_ie)
PAVO_OID_LATER(query_dot11_association_params)
PAVO_OID_LATER(query_dot11_auto_config_enabled)
PAVO_OID_LATER(query_dot11_beacon_period)
PAVO_OID_LATER(query_dot11_cipher_default_key_id)
PAVO_OID_LATER(query_dot11_current_address)
PAVO_OID_LATER(query_dot11_current_operation_mode)
PAVO_OID_LATER(query_dot11_desired_bssid_list)
PAVO_OID_LATER(query_dot11_desired_ssid_list)
PAVO_OID_LATER(query_dot11_dtim_period)
PAVO_OID_LATER(query_dot11_enabled_authentication_algorithm)
PAVO_OID_LATER(query_dot11_enabled_multicast_cipher_algorithm)
PAVO_OID_LATER(query_dot11_enabled_unicast_cipher_algorithm)
PAVO_OID_LATER(query_dot11_enum_association_info)
PAVO_OID_LATER(query_dot11_enum_peer_info)
PAVO_OID_LATER(query_dot11_exclude_unencrypted)
PAVO_OID_LATER(query_dot11_excluded_mac_address_list)
PAVO_OID_LATER(query_dot11_extsta_capability)
PAVO_OID_LATER(query_dot11_hardware_phy_state)
PAVO_OID_LATER(query_dot11_hidden_network_enabled)
PAVO_OID_LATER(query_dot11_ibss_params)
PAVO_OID_LATER(query_dot11_media_streaming_enabled)
PAVO_OID_LATER(query_dot11_nic_power_state)
PAVO_OID_LATER(query_dot11_operation_mode_capability)
PAVO_OID_LATER(query_dot11_permanent_address)
PAVO_OID_LATER(query_dot11_pmkid_list)
PAVO_OID_LATER(query_dot11_power_mgmt_mode_status)
PAVO_OID_LATER(query_dot11_privacy_exemption_list)
PAVO_OID_LATER(query_dot11_short_retry_limit)
PAVO_OID_LATER(query_dot11_statistics)
PAVO_OID_LATER(query_dot11_supported_multicast_algorithm_pair)
PAVO_OID_LATER(query_dot11_supported_unicast_algorithm_pair)
PAVO_OID_LATER(query_dot11_unicast_use_group_enabled)
PAVO_OID_LATER(query_dot11_unreachable_detection_threshold)
PAVO_OID_LATER(query_dot11_wfd_additional_ie)
PAVO_OID_LATER(query_dot11_wfd_desired_group_id)
PAVO_OID_LATER(query_dot11_wfd_enum_device_list)
PAVO_OID_LATER(query_dot11_wfd_get_dialog_token)
PAVO_OID_LATER(query_dot11_wfd_listen_state_discoverability)
PAVO_OID_LATER(query_dot11_wps_enabled)
PAVO_OID_LATER(query_gen_statistics)
PAVO_OID_LATER(query_obss_scan_enable)
PAVO_OID_LATER(query_packet_coalescing_filter_match_count)
PAVO_OID_LATER(query_pm_parameters)
PAVO_OID_LATER(query_qelt_timeslice_statistics)
PAVO_OID_LATER(query_sq_rpt)
PAVO_OID_LATER(query_tx_power_cfg)
PAVO_OID_LATER(set_dot11_additional_ie)
PAVO_OID_LATER(set_dot11_association_params)
PAVO_OID_LATER(set_dot11_auto_config_enabled)
PAVO_OID_LATER(set_dot11_beacon_period)
PAVO_OID_LATER(set_dot11_cipher_default_key)
PAVO_OID_LATER(set_dot11_cipher_default_key_id)
PAVO_OID_LATER(set_dot11_cipher_key_mapping_key)
PAVO_OID_LATER(set_dot11_connect_request)
PAVO_OID_LATER(set_dot11_current_operation_mode)
PAVO_OID_LATER(set_dot11_delete_mac)
PAVO_OID_LATER(set_dot11_desired_bssid_list)
PAVO_OID_LATER(set_dot11_desired_ssid_list)
PAVO_OID_LATER(set_dot11_disassociate_peer_request)
PAVO_OID_LATER(set_dot11_disconnect_request)
PAVO_OID_LATER(set_dot11_dtim_period)
PAVO_OID_LATER(set_dot11_enabled_authentication_algorithm)
PAVO_OID_LATER(set_dot11_enabled_multicast_cipher_algorithm)
PAVO_OID_LATER(set_dot11_enabled_unicast_cipher_algorithm)
PAVO_OID_LATER(set_dot11_exclude_unencrypted)
PAVO_OID_LATER(set_dot11_excluded_mac_address_list)
PAVO_OID_LATER(set_dot11_hidden_network_enabled)
PAVO_OID_LATER(set_dot11_ibss_params)
PAVO_OID_LATER(set_dot11_incoming_association_decision)
PAVO_OID_LATER(set_dot11_media_streaming_enabled)
PAVO_OID_LATER(set_dot11_nic_power_state)
PAVO_OID_LATER(set_dot11_offload_network_list)
PAVO_OID_LATER(set_dot11_pmkid_list)
PAVO_OID_LATER(set_dot11_port_state_notification)
PAVO_OID_LATER(set_dot11_power_mgmt_mode_auto_enabled)
PAVO_OID_LATER(set_dot11_privacy_exemption_list)
PAVO_OID_LATER(set_dot11_start_ap_request)
PAVO_OID_LATER(set_dot11_unicast_use_group_enabled)
PAVO_OID_LATER(set_dot11_unreachable_detection_threshold)
PAVO_OID_LATER(set_dot11_wfd_additional_ie)
PAVO_OID_LATER(set_dot11_wfd_connect_to_group_request)
PAVO_OID_LATER(set_dot11_wfd_desired_group_id)
PAVO_OID_LATER(set_dot11_wfd_device_capability)
PAVO_OID_LATER(set_dot11_wfd_device_info)
PAVO_OID_LATER(set_dot11_wfd_discover_request)
PAVO_OID_LATER(set_dot11_wfd_flush_device_list)
PAVO_OID_LATER(set_dot11_wfd_group_join_parameters)
PAVO_OID_LATER(set_dot11_wfd_group_owner_capability)
PAVO_OID_LATER(set_dot11_wfd_group_start_parameters)
PAVO_OID_LATER(set_dot11_wfd_listen_state_discoverability)
PAVO_OID_LATER(set_dot11_wfd_secondary_device_type_list)
PAVO_OID_LATER(set_dot11_wfd_send_go_negotiation_confirmation)
PAVO_OID_LATER(set_dot11_wfd_send_go_negotiation_request)
PAVO_OID_LATER(set_dot11_wfd_send_go_negotiation_response)
PAVO_OID_LATER(set_dot11_wfd_send_invitation_request)
PAVO_OID_LATER(set_dot11_wfd_send_invitation_response)
PAVO_OID_LATER(set_dot11_wfd_send_provision_discovery_request)
PAVO_OID_LATER(set_dot11_wfd_send_provision_discovery_response)
PAVO_OID_LATER(set_dot11_wfd_start_go_request)
PAVO_OID_LATER(set_dot11_wfd_stop_discovery)
PAVO_OID_LATER(set_dot11_wps_enabled)
PAVO_OID_LATER(set_iwn_wpi_key)
PAVO_OID_LATER(set_obss_scan_enable)
PAVO_OID_LATER(set_pm_add_protocol_offload)
PAVO_OID_LATER(set_pm_parameters)
PAVO_OID_LATER(set_pm_remove_protocol_offload)
PAVO_OID_LATER(set_qelt_timeslice_settings)
PAVO_OID_LATER(set_receive_filter_clear)
PAVO_OID_LATER(set_tx_power_cfg)

PAVO_OID_METHOD_LATER(method_dot11_create_mac)
PAVO_OID_METHOD_LATER(method_dot11_nic_specific_extension)
PAVO_OID_METHOD_LATER(method_dot11_reset_request)
PAVO_OID_METHOD_LATER(method_pm_get_protocol_offload)
PAVO_OID_METHOD_LATER(method_receive_filter_set_filter)

// --- scan, BSS list, PHY, rate, channel and regulatory rows --------------------------------------------------------
// The handlers run in the NDIS OID context, one OID at a time. Fixed-size rows arrive with the buffer checked and
// the byte count preset by the dispatcher; the variable rows check their own sizes.

namespace {

// Scan request (DOT11_SCAN_REQUEST_V2): fixed part, then the variable part the offsets count from.
constexpr ULONG SCAN_REQ_BSS_TYPE = 0;
constexpr ULONG SCAN_REQ_SCAN_TYPE = 12;
constexpr ULONG SCAN_REQ_SSID_OFFSET = 20;
constexpr ULONG SCAN_REQ_SSID_COUNT = 24;
constexpr ULONG SCAN_REQ_IE_OFFSET = 48;
constexpr ULONG SCAN_REQ_IE_LENGTH = 52;
constexpr ULONG SCAN_REQ_VARIABLE = 56;
constexpr ULONG SCAN_REQ_SSID_RECORD = 36;
constexpr ULONG SCAN_FORCED = 0x80000000;
constexpr ULONG BSS_TYPE_INFRASTRUCTURE = 1;
constexpr ULONG BSS_TYPE_INDEPENDENT = 2;
constexpr ULONG BSS_TYPE_ANY = 3;
constexpr ULONG SCAN_TYPE_ACTIVE = 1;
constexpr ULONG SCAN_TYPE_PASSIVE = 2;
constexpr ULONG SCAN_TYPE_AUTO = 3;

// The kept copy of a scan request: its length, then the request from this offset.
constexpr ULONG SCAN_COPY_DATA = 8;

// DOT11_BYTE_ARRAY of the BSS list and its DOT11_BSS_ENTRY records.
constexpr ULONG BYTE_ARRAY_HEADER = 12;
constexpr ULONG BYTE_ARRAY_NUMBER = 4;
constexpr ULONG BYTE_ARRAY_TOTAL = 8;
constexpr ULONG BSS_LIST_MIN_OUTPUT = 16;
constexpr ULONG BSS_LIST_BYTES_READ = 3;
constexpr ULONG BSS_ENTRY_FIXED = 64;
constexpr ULONG BSS_ENTRY_PHY_ID = 0;
constexpr ULONG BSS_ENTRY_CENTER_FREQ = 4;
constexpr ULONG BSS_ENTRY_BSSID = 16;
constexpr ULONG BSS_ENTRY_BSS_TYPE = 24;
constexpr ULONG BSS_ENTRY_RSSI = 28;
constexpr ULONG BSS_ENTRY_LINK_QUALITY = 32;
constexpr ULONG BSS_ENTRY_IN_REG_DOMAIN = 36;
constexpr ULONG BSS_ENTRY_BEACON_PERIOD = 38;
constexpr ULONG BSS_ENTRY_TIMESTAMP = 40;
constexpr ULONG BSS_ENTRY_HOST_TIMESTAMP = 48;
constexpr ULONG BSS_ENTRY_CAPABILITY = 56;
constexpr ULONG BSS_ENTRY_IE_LENGTH = 60;

// PHY id lists, rate sets, the mapping table and the plain lists.
constexpr UCHAR OBJECT_REVISION_1 = 1;
constexpr USHORT PHY_ID_LIST_HEADER_SIZE = 16;
constexpr ULONG PHY_ID_ANY = 0xFFFFFFFF;
constexpr ULONG LIST_NUMBER = 0;
constexpr ULONG LIST_TOTAL = 4;
constexpr ULONG LIST_FIXED = 8;
constexpr ULONG RATE_SET_RATES = 4;
constexpr USHORT RATE_TABLE_SIZE = 512;
constexpr ULONG RATE_TABLE_LENGTH = 4;
constexpr ULONG RATE_TABLE_ENTRIES = 8;
constexpr ULONG RATE_TABLE_ENTRY = 4;
constexpr ULONG DATA_RATES_VALUE_SIZE = 510;
constexpr ULONG DATA_RATES_LIST = 255;
constexpr ULONG CHANNEL_MAX = 165;
constexpr ULONG REG_DOMAIN_FCC = 0x10;

constexpr ULONG OFDM_FREQUENCIES[] = {
    5040, 5060, 5080, 5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240, 5260, 5280, 5300, 5320, 5500,
    5520, 5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825,
};
constexpr ULONG OFDM_FREQUENCY_COUNT = sizeof(OFDM_FREQUENCIES) / sizeof(OFDM_FREQUENCIES[0]);
static_assert(OFDM_FREQUENCY_COUNT == 31);

struct pavo_reg_domain_entry {
    ULONG index;
    ULONG value;
};
constexpr pavo_reg_domain_entry REG_DOMAINS[] = {
    {0, 0x00}, {1, 0x10}, {2, 0x20}, {3, 0x30}, {4, 0x31}, {5, 0x32}, {6, 0x40},
};
constexpr ULONG REG_DOMAIN_COUNT = sizeof(REG_DOMAINS) / sizeof(REG_DOMAINS[0]);

UCHAR* pavo_bytes(PVOID pbuffer) { return static_cast<UCHAR*>(pbuffer); }

void pavo_put_u16_at(PVOID pbuffer, ULONG offset, USHORT value) {
    __builtin_memcpy(pavo_bytes(pbuffer) + offset, &value, sizeof(value));
}
void pavo_put_u32_at(PVOID pbuffer, ULONG offset, ULONG value) {
    __builtin_memcpy(pavo_bytes(pbuffer) + offset, &value, sizeof(value));
}
ULONG pavo_get_u32_at(const void* pbuffer, ULONG offset) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof(value));
    return value;
}

// The object header of the native 802.11 lists.
void pavo_put_object_header(PVOID pbuffer, USHORT size) {
    auto* pheader = static_cast<NDIS_OBJECT_HEADER*>(pbuffer);
    pheader->Type = NDIS_OBJECT_TYPE_DEFAULT;
    pheader->Revision = OBJECT_REVISION_1;
    pheader->Size = size;
}

// A failed MIB or core call: its NDIS form, logged with what could not be done.
NDIS_STATUS pavo_oid6_failed(const char* what, cora_status cstatus) {
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_E("%s [cstatus= %s].  Returning nstatus= %s\n", what, pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

// Whether [offset, offset + length) lies inside a block of `room` bytes, counted without wrapping.
bool pavo_block_inside(ULONG offset, ULONG64 length, ULONG room) {
    return offset <= room && length <= static_cast<ULONG64>(room - offset);
}

}  // namespace

// --- scan request ------------------------------------------------------------------------------------------------

NDIS_STATUS pavo_validate_scan_request(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length,
                                       pavo_scan_ssid_list* plist) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr || prequest == nullptr || plist == nullptr || length < SCAN_REQ_VARIABLE) {
        return NDIS_STATUS_FAILURE;
    }
    UCHAR radio = 0;
    const cora_status cstatus = pavo_get_radio(ppriv, &radio, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    if (radio != 1) {
        PAVO_LOG_E("All PHYs are turned OFF returning scan requestwith nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_DOT11_POWER_STATE_INVALID));
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    const ULONG bss_type = pavo_get_u32_at(prequest, SCAN_REQ_BSS_TYPE);
    if (bss_type != BSS_TYPE_INFRASTRUCTURE && bss_type != BSS_TYPE_INDEPENDENT && bss_type != BSS_TYPE_ANY) {
        PAVO_LOG_E("Invalid dot11BSSType= %d in scan request. Returning nstatus= %s\n", static_cast<int>(bss_type),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG scan_type = pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & ~SCAN_FORCED;
    if (scan_type != SCAN_TYPE_ACTIVE && scan_type != SCAN_TYPE_PASSIVE && scan_type != SCAN_TYPE_AUTO) {
        PAVO_LOG_E("Invalid dot11ScanType= %d in scan request. Returning nstatus= %s\n", static_cast<int>(scan_type),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG ssid_count = pavo_get_u32_at(prequest, SCAN_REQ_SSID_COUNT);
    if (ssid_count == 0) {
        PAVO_LOG_E("Validation error.  uNumOfdot11SSIDs = 0 on Scan request.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    if (ssid_count > PAVO_SCAN_REQUEST_SSIDS) {
        PAVO_LOG_E("Validation error (uNumOfdot11SSIDs= %d). Returning nstatus=%s\n", static_cast<int>(ssid_count),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The SSID list and the elements must lie inside the request.
    const ULONG room = length - SCAN_REQ_VARIABLE;
    const ULONG ssid_offset = pavo_get_u32_at(prequest, SCAN_REQ_SSID_OFFSET);
    const ULONG ie_offset = pavo_get_u32_at(prequest, SCAN_REQ_IE_OFFSET);
    const ULONG ie_length = pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH);
    if (!pavo_block_inside(ssid_offset, static_cast<ULONG64>(SCAN_REQ_SSID_RECORD) * ssid_count, room) ||
        (ie_length != 0 && !pavo_block_inside(ie_offset, ie_length, room))) {
        PAVO_LOG_E("Scan request blocks outside the buffer [ length= %d ]. Returning nstatus= %s\n",
                   static_cast<int>(length), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *plist = pavo_scan_ssid_list{};
    const UCHAR* pssids = prequest + SCAN_REQ_VARIABLE + ssid_offset;
    pavo_scan_ssid_list list{};
    for (ULONG i = 0; i < ssid_count; ++i) {
        const UCHAR* precord = pssids + i * SCAN_REQ_SSID_RECORD;
        const ULONG ssid_length = pavo_get_u32_at(precord, 0);
        if (ssid_length > DOT11_SSID_MAX_LENGTH) {
            PAVO_LOG_E("Found SSID with invalid length= %dt in Scan request. Returning nstatus= %s\n",
                       static_cast<int>(ssid_length), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // Named SSIDs go to consecutive slots, so the builder, which reads the first `count` slots, sees them all.
        if (ssid_length == 0) continue;
        __builtin_memcpy(&list.ssids[list.count], precord, SCAN_REQ_SSID_RECORD);
        ++list.count;
    }
    *plist = list;
    return NDIS_STATUS_SUCCESS;
}

namespace {

// Issues the scan a validated request asks for, on the station interface.
cora_status pavo_scan_issue(pavo_priv* ppriv, const UCHAR* prequest, const pavo_scan_ssid_list& list) {
    const ULONG scan_type = pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & ~SCAN_FORCED;
    const LONG kind = scan_type == SCAN_TYPE_PASSIVE ? static_cast<LONG>(SCAN_TYPE_PASSIVE)
                                                     : static_cast<LONG>(SCAN_TYPE_ACTIVE);
    const UCHAR combo = scan_type != SCAN_TYPE_PASSIVE && list.count != 0 ? 1 : 0;
    return pavo_request_scan(ppriv, list.ssids, list.count, nullptr, 0, nullptr, kind, combo,
                             pavo_scan_complete_handler, nullptr);
}

}  // namespace

cora_status pavo_scan_set_custom_ie(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length, bool* powned) {
    *powned = false;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const ULONG ie_length = pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH);
    const UCHAR* pie = prequest + SCAN_REQ_VARIABLE + pavo_get_u32_at(prequest, SCAN_REQ_IE_OFFSET);
    // A custom-IE slot holds 256 bytes.
    if (ie_length > PAVO_CUSTOM_IE_MAX_LEN) {
        PAVO_LOG_E("Scan IE of %d bytes does not fit a custom IE slot.  Returning status= %s\n",
                   static_cast<int>(ie_length), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    UCHAR* pconfig = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_SCAN_IE_CONFIG_SIZE, &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_put_u16_at(pconfig, 0, PAVO_CUSTOM_IE_TLV);
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_TLV_LENGTH_AT, static_cast<USHORT>(ie_length + PAVO_CUSTOM_IE_ENTRY_FIXED));
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_MASK_AT, PAVO_PROBE_REQUEST_MASK);
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_LENGTH_AT, static_cast<USHORT>(ie_length));
    __builtin_memcpy(pconfig + PAVO_CUSTOM_IE_BYTES_AT, pie, ie_length);
    ULONG index = 0;
    cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, PAVO_PROBE_REQUEST_MASK,
                                         static_cast<USHORT>(ie_length), pie, &index);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get a custom IE slot. Returning status= %s\n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pconfig);
        return cstatus;
    }
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_SLOT_AT, static_cast<USHORT>(index));
    UCHAR* pcopy = nullptr;
    cstatus = pavo_alloc_memory(SCAN_COPY_DATA + length, &pcopy, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pconfig);
        return cstatus;
    }
    pavo_put_u32_at(pcopy, 0, length);
    __builtin_memcpy(pcopy + SCAN_COPY_DATA, prequest, length);
    cstatus = pavo_set_custom_ie_ioctl(ppriv, pconfig, PAVO_SCAN_IE_CONFIG_SIZE,
                                       set_dot11_scan_custom_ie_api_complete_handler, pcopy);
    pavo_free_memory(pconfig);
    // From here the completion owns the copy and raises the scan confirmation: pended, or run now.
    *powned = true;
    if (cstatus != CORA_STATUS_PENDING) {
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_set_custom_ie_ioctl failed. Returning status= %s\n", pavo_cora_status_name(cstatus));
        }
        set_dot11_scan_custom_ie_api_complete_handler(ppavo, ppriv->bss_index, cstatus, nullptr, 0, pcopy);
    }
    return cstatus;
}

// Runs at up to DISPATCH: from the core's completion of the element set, or from the request when that did not pend.
// Frees the request's copy; every outcome but a pended scan is confirmed here.
cora_status set_dot11_scan_custom_ie_api_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                          PVOID /*presult*/, ULONG /*result_len*/, PVOID context) {
    auto* pcopy = static_cast<UCHAR*>(context);
    cora_status result = CORA_STATUS_SUCCESS;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Returning nstatus= %s in set_dot11_scan_custom_ie_api_complete_handler\n",
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        result = CORA_STATUS_FAILURE;
    } else if (pcopy == nullptr) {
        result = CORA_STATUS_FAILURE;
    }
    NDIS_PORT_NUMBER port = 0;
    if (result == CORA_STATUS_SUCCESS) {
        result = pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &port);
        if (result != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to get port number.  Returning status= %s\n", pavo_cora_status_name(result));
        }
    }
    pavo_scan_ssid_list list{};
    if (result == CORA_STATUS_SUCCESS) {
        const UCHAR* prequest = pcopy + SCAN_COPY_DATA;
        const NDIS_STATUS nstatus = pavo_validate_scan_request(ppavo, prequest, pavo_get_u32_at(pcopy, 0), &list);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate NDIS Scan Request.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            result = pavo_ndis_to_cora_status(nstatus);
        } else {
            result = pavo_scan_issue(pavo_get_priv(ppavo, 0), prequest, list);
            if (result == CORA_STATUS_BUSY) {
                PAVO_LOG_I("Scan: Marking CORA_STATUS_BUSY to CORA_STATUS_SUCCESS cstatus= %s\n",
                           pavo_cora_status_name(result));
                result = CORA_STATUS_SUCCESS;
            } else if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_PENDING) {
                PAVO_LOG_E("scan_request failed [cstatus= %s]\n", pavo_cora_status_name(result));
            }
        }
    }
    if (pcopy != nullptr) pavo_free_memory(pcopy);
    // A pended scan confirms from its own completion; every other outcome confirms here, once.
    if (result != CORA_STATUS_PENDING) pavo_scan_complete_handler(ppavo, bss_index, result, nullptr, 0, nullptr);
    return CORA_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_scan_request) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    const auto* prequest = static_cast<const UCHAR*>(pbuffer);
    cora_status cstatus = CORA_STATUS_SUCCESS;
    bool confirmed_elsewhere = false;
    pavo_scan_ssid_list list{};
    pavo_priv* ppriv = nullptr;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    if (ppavo->reg.mfg_mode != 0) {
        PAVO_LOG_I("mfg mode, no scan...\n");
    } else if ((nstatus = pavo_validate_scan_request(ppavo, prequest, length, &list)) != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS Scan Request.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        cstatus = pavo_ndis_to_cora_status(nstatus);
    } else if ((ppriv = pavo_get_priv(ppavo, 0)) == nullptr) {
        PAVO_LOG_E("Cannot get ppriv... Returning nstatus= %s.\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        cstatus = CORA_STATUS_FAILURE;
    } else if ((pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & SCAN_FORCED) == 0 &&
               pavo_wfd_is_discover_pending(ppavo) != FALSE) {
        PAVO_LOG_I("WFD Discovery is going on, Don't scan\n");
    } else if ((pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & SCAN_FORCED) == 0 && list.count == 0 &&
               pavo_connect_any_port_connected(ppavo, 1) == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("=====>> NOT FORCED SCAN. Not performing General scan.\n");
    } else if (pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH) == 0) {
        cstatus = pavo_scan_issue(ppriv, prequest, list);
    } else {
        cstatus = pavo_scan_set_custom_ie(ppavo, prequest, length, &confirmed_elsewhere);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Unable to set custom IE [cstatus= %s]", pavo_cora_status_name(cstatus));
        }
    }
    // A busy scan engine means a scan is running; the element request's own status is what the OID reports.
    if (cstatus == CORA_STATUS_BUSY && !confirmed_elsewhere) {
        PAVO_LOG_I("Scan : Marking CORA_STATUS_BUSY status as CORA_STATUS_SUCCESS\n");
        cstatus = CORA_STATUS_SUCCESS;
    }
    if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
    nstatus = pavo_cora_to_ndis_status(cstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("scan_request failed [cstatus= %s].  Returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    }
    // Each scan request confirms exactly once: here unless the custom-IE completion already took it over.
    if (!confirmed_elsewhere) pavo_scan_complete_handler(ppavo, 0, cstatus, nullptr, 0, nullptr);
    return nstatus;
}

// --- BSS list ------------------------------------------------------------------------------------------------------

namespace {

// Writes one DOT11_BSS_ENTRY for the descriptor at pentry (64 fixed bytes, then ie_size element bytes); false when
// its elements cannot be copied. Runs with the scan-table lock held.
bool pavo_fill_bss_entry(const bss_descriptor* pdesc, UCHAR* pentry, ULONG ie_size) {
    ULONG copied = 0;
    if (pavo_copy_saved_ies(pdesc, pentry + BSS_ENTRY_FIXED, &copied) != 0 || copied != ie_size) return false;
    pavo_put_u32_at(pentry, BSS_ENTRY_PHY_ID, 0);
    pavo_put_u32_at(pentry, BSS_ENTRY_CENTER_FREQ, pdesc->freq);
    __builtin_memcpy(pentry + BSS_ENTRY_BSSID, pdesc->bssid, sizeof(pdesc->bssid));
    pavo_put_u32_at(pentry, BSS_ENTRY_BSS_TYPE, pavo_ndis_bss_type_of_mode(pdesc->bss_mode));
    const LONG rssi = -static_cast<LONG>(pdesc->rssi);
    pavo_put_u32_at(pentry, BSS_ENTRY_RSSI, static_cast<ULONG>(rssi));
    const LONG quality = pavo_rssi_to_link_quality(rssi, static_cast<UCHAR>(pdesc->bss_band));
    pavo_put_u32_at(pentry, BSS_ENTRY_LINK_QUALITY, static_cast<ULONG>(quality) & 0xFF);
    pentry[BSS_ENTRY_IN_REG_DOMAIN] = 1;
    pavo_put_u16_at(pentry, BSS_ENTRY_BEACON_PERIOD, pdesc->beacon_period);
    __builtin_memcpy(pentry + BSS_ENTRY_TIMESTAMP, pdesc->time_stamp, sizeof(pdesc->time_stamp));
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    __builtin_memcpy(pentry + BSS_ENTRY_HOST_TIMESTAMP, &now.QuadPart, sizeof(now.QuadPart));
    pavo_put_u16_at(pentry, BSS_ENTRY_CAPABILITY, pdesc->cap_info);
    pavo_put_u32_at(pentry, BSS_ENTRY_IE_LENGTH, ie_size);
    return true;
}

// The scan-table lock of the core: descriptors and their saved bodies change under it in the core's main process.
void* pavo_scan_table_lock(pavo_adapter* ppavo) {
    auto* pcora = static_cast<cora_adapter*>(ppavo->pcora);
    return pcora != nullptr ? pcora->scan_table_lock : nullptr;
}

}  // namespace

// Takes the core's scan-table lock (raising to DISPATCH) while it copies the descriptors into the output.
PAVO_OID_METHOD_HANDLER(method_dot11_enum_bss_list) {
    (void)method_id, (void)input_length;
    *pbytes_written = 0;
    *pbytes_read = 0;
    *pbytes_needed = 0;
    if (pbuffer == nullptr || output_length < BSS_LIST_MIN_OUTPUT) {
        *pbytes_needed = BSS_LIST_MIN_OUTPUT;
        PAVO_LOG_E("enum bss list with output buffer too small (%d < %d).  Returning nstatus= %s\n",
                   static_cast<int>(output_length), static_cast<int>(BSS_LIST_MIN_OUTPUT),
                   pavo_ndis_status_name(NDIS_STATUS_BUFFER_OVERFLOW));
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    UCHAR* plist = pavo_bytes(pbuffer);
    pavo_put_object_header(plist, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(plist, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(plist, BYTE_ARRAY_TOTAL, 0);
    const ULONG room = output_length - BYTE_ARRAY_HEADER;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    if (ppriv->bss_type == PAVO_BSS_TYPE_UAP ||
        (ppriv->bss_type == PAVO_BSS_TYPE_WFD && ppriv->operation_mode == OPERATION_MODE_WFD_GROUP_OWNER)) {
        *pbytes_written = BYTE_ARRAY_HEADER;
        *pbytes_needed = BYTE_ARRAY_HEADER;
        return NDIS_STATUS_SUCCESS;
    }
    pavo_scan_table table{};
    const NDIS_STATUS table_status = pavo_ndis_get_scan_table(ppriv, &table);
    if (table_status != NDIS_STATUS_SUCCESS) return table_status;
    void* plock = pavo_scan_table_lock(ppavo);
    if (plock == nullptr || (table.table == nullptr && table.count != 0)) {
        PAVO_LOG_E("Cannot get scan table [cstatus= %s]  Returning nstatus= %s.\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE), pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    ULONG64 used = 0;
    ULONG64 total = 0;
    // Holds the scan-table lock while it reads the descriptors and their bodies; the count is re-read under it so
    // an entry removed meanwhile is not read.
    pavo_shim_spin_lock(ppavo, plock);
    const auto* pcora = static_cast<const cora_adapter*>(ppavo->pcora);
    ULONG count = table.count < pcora->num_in_scan_table ? table.count : pcora->num_in_scan_table;
    if (count > CORA_MAX_SCAN_TABLE) count = CORA_MAX_SCAN_TABLE;
    const auto* pdescs = static_cast<const bss_descriptor*>(table.table);
    for (ULONG i = 0; i < count; ++i) {
        const bss_descriptor* pdesc = &pdescs[i];
        ULONG ie_size = 0;
        if (pavo_get_saved_ies_size(pdesc, &ie_size) != 0) continue;
        const ULONG64 entry_size = static_cast<ULONG64>(BSS_ENTRY_FIXED) + ie_size;
        if (nstatus == NDIS_STATUS_SUCCESS && used + entry_size <= room) {
            if (!pavo_fill_bss_entry(pdesc, plist + BYTE_ARRAY_HEADER + used, ie_size)) {
                PAVO_LOG_W("Cannot copy IE info from Beacon in scan table.  Skipping this BSS in the scan results\n");
                continue;
            }
            used += entry_size;
        } else {
            nstatus = NDIS_STATUS_BUFFER_OVERFLOW;
        }
        total += entry_size;
    }
    pavo_shim_spin_unlock(ppavo, plock);
    pavo_put_u32_at(plist, BYTE_ARRAY_NUMBER, static_cast<ULONG>(used));
    pavo_put_u32_at(plist, BYTE_ARRAY_TOTAL, static_cast<ULONG>(total));
    *pbytes_read = BSS_LIST_BYTES_READ;
    *pbytes_needed = static_cast<ULONG>(total + BYTE_ARRAY_HEADER);
    if (nstatus == NDIS_STATUS_SUCCESS) *pbytes_written = static_cast<ULONG>(used + BYTE_ARRAY_HEADER);
    PAVO_LOG_I("OID_DOT11_ENUM_BSS_LIST returning nstatus= %s  output_buffer_size= %d  bytes_written= %d "
               "bytes_needed= %d\n",
               pavo_ndis_status_name(nstatus), static_cast<int>(output_length), static_cast<int>(*pbytes_written),
               static_cast<int>(*pbytes_needed));
    return nstatus;
}

PAVO_OID_HANDLER(set_dot11_flush_bss_list) {
    (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    const cora_status cstatus = pavo_flush_scan_table(ppriv);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Error in flushing scan table [cstatus= %s]  Returning nstatus= %s.\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    return NDIS_STATUS_SUCCESS;
}

// --- PHY, rate, channel and regulatory rows --------------------------------------------------------------------

PAVO_OID_HANDLER(query_dot11_current_phy_id) {
    (void)length, (void)pbytes_needed;
    ULONG phy_id = 0;
    const cora_status cstatus = MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Current PHY ID from MIB!", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, phy_id);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_current_phy_id) {
    (void)length, (void)pbytes_needed;
    const ULONG phy_id = pavo_get_u32_at(pbuffer, 0);
    ULONG supported = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &supported, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get num supported PHYs from MIB", cstatus);
    }
    if (phy_id >= supported) {
        PAVO_LOG_E("Fail to set current PHY ID= %d [>= num_supported PHYs= %d]\n", static_cast<int>(phy_id),
                   static_cast<int>(supported));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    PAVO_LOG_I("NDIS Setting current PHY ID= %d num_supported PHYs= %d\n", static_cast<int>(phy_id),
               static_cast<int>(supported));
    cstatus = MIB::set_dot11_current_phy_id(ppavo, phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Current PHY ID in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_supported_phy_types) {
    ULONG count = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &count, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_dot11_supported_phy_count Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    if (count > PAVO_MIB_MAX_PHYS) count = PAVO_MIB_MAX_PHYS;
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 4 * count, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_put_u32_at(pbuffer, LIST_NUMBER, count);
    pavo_put_u32_at(pbuffer, LIST_TOTAL, count);
    for (ULONG id = 0; id < count; ++id) {
        ULONG mib_type = 0;
        cstatus = get_phy_type_by_phy_id(ppavo, &mib_type, id, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("get_phy_type_by_phy_id Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        ULONG ndis_type = 0;
        cstatus = pavo_ndis_xlat_phy_type(mib_type, &ndis_type);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("xlat_data_type phy type Failed. cstatus= %s\n", pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        PAVO_LOG_I("Index[%d] phy type:%d\n", static_cast<int>(id), static_cast<int>(ndis_type));
        pavo_put_u32_at(pbuffer, LIST_FIXED + 4 * id, ndis_type);
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_desired_phy_list) {
    pavo_mib_phy_id_list list{};
    const cora_status cstatus = MIB::get_dot11_desired_phy_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Unable to get desired PHY list from MIB", cstatus);
    }
    const ULONG count = list.count < PAVO_MIB_MAX_PHYS ? list.count : PAVO_MIB_MAX_PHYS;
    pavo_put_object_header(pbuffer, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    if (count == 0) return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate info buffer for %d desired PHY list entries.  Returning nstatus= %s\n",
                   static_cast<int>(count), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    for (ULONG i = 0; i < count; ++i) pavo_put_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i, list.phy_ids[i]);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_desired_phy_list) {
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                           PHY_ID_LIST_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot validate the NDIS Object Header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    ULONG supported = 0;
    const cora_status cstatus = get_dot11_supported_phy_count(ppavo, &supported, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get number of supported PHYs from MIB", cstatus);
    }
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    if (count > supported || count > PAVO_MIB_MAX_PHYS) {
        PAVO_LOG_E("Desired PHY ID list contains more entries than the max supported size [ %d > %d ]. Returning "
                   "nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(supported),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (count == 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count, pbytes_used, pbytes_needed,
                                        0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate infobuffer for Desired PHY ID List with %d entries.  Returning nstatus= %s\n",
                   static_cast<int>(count), pavo_ndis_status_name(nstatus));
        pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
        return nstatus;
    }
    pavo_mib_phy_id_list list{};
    list.count = count;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG id = pavo_get_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i);
        // "Any PHY" stands alone; every other id names one of the port's PHYs.
        if ((id == PHY_ID_ANY && count != 1) || (id != PHY_ID_ANY && id >= supported)) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        list.phy_ids[i] = id;
    }
    const cora_status stored = MIB::set_dot11_desired_phy_list(ppavo, list, port);
    if (stored != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set desired PHY ID list in MIB", stored);
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_active_phy_list) {
    pavo_put_object_header(pbuffer, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, 1);
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate info buffer for the active PHY list.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    ULONG phy_id = 0;
    const cora_status cstatus = MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY ID from MIB", cstatus);
    }
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_HEADER, phy_id);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 1);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_operational_rate_set) {
    (void)length, (void)pbytes_needed;
    pavo_mib_rate_set set{};
    const cora_status cstatus = MIB::get_dot11_operational_rate_set(ppavo, &set, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get operational rate set from MIB", cstatus);
    }
    const ULONG rates = set.length < PAVO_MIB_MAX_RATES ? set.length : PAVO_MIB_MAX_RATES;
    pavo_zero_memory(pbuffer, sizeof(pavo_mib_rate_set));
    pavo_put_u32_at(pbuffer, 0, rates);
    __builtin_memcpy(pavo_bytes(pbuffer) + RATE_SET_RATES, set.rates, rates);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_operational_rate_set) {
    (void)length, (void)pbytes_needed;
    pavo_mib_rate_set set{};
    set.length = pavo_get_u32_at(pbuffer, 0);
    // The record holds 126 rates.
    if (set.length > PAVO_MIB_MAX_RATES) {
        PAVO_LOG_E("Operational rate set of %d rates is longer than %d.  Returning nstatus= %s\n",
                   static_cast<int>(set.length), static_cast<int>(PAVO_MIB_MAX_RATES),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    __builtin_memcpy(set.rates, pavo_bytes(pbuffer) + RATE_SET_RATES, set.length);
    const cora_status cstatus = MIB::set_dot11_operational_rate_set(ppavo, set, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Operational Rates set", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_data_rate_mapping_table) {
    (void)length, (void)pbytes_needed;
    pavo_zero_memory(pbuffer, RATE_TABLE_SIZE);
    pavo_put_object_header(pbuffer, RATE_TABLE_SIZE);
    ULONG phys = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phys, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get supported PHY count from the MIB.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        *pbytes_used = 0;
        return pavo_cora_to_ndis_status(cstatus);
    }
    // Each PHY's entries are appended from its first one, up to the 126 the answer holds.
    ULONG total = 0;
    for (ULONG phy_index = 0; phy_index < phys; ++phy_index) {
        pavo_mib_phy_attr phy{};
        cstatus = MIB::get_dot11_phy_attributes(ppavo, phy_index, &phy, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get PHY attributes for phy_index %d from MIB.  Returning cstatus= %s\n",
                       static_cast<int>(phy_index), pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        const ULONG entries = phy.rate_table.count < PAVO_MIB_MAX_RATES ? phy.rate_table.count : PAVO_MIB_MAX_RATES;
        for (ULONG j = 0; j < entries && total < PAVO_MIB_MAX_RATES; ++j, ++total) {
            UCHAR* pentry = pavo_bytes(pbuffer) + RATE_TABLE_ENTRIES + RATE_TABLE_ENTRY * total;
            pentry[0] = phy.rate_table.entries[j].index;
            pentry[1] = phy.rate_table.entries[j].flags;
            pavo_put_u16_at(pentry, 2, phy.rate_table.entries[j].value);
        }
    }
    pavo_put_u32_at(pbuffer, RATE_TABLE_LENGTH, total);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_supported_data_rates_value) {
    (void)length, (void)pbytes_needed;
    pavo_zero_memory(pbuffer, DATA_RATES_VALUE_SIZE);
    ULONG phys = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phys, port);
    if (cstatus != CORA_STATUS_SUCCESS || phys == 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get the Phy Type.  Returning status= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    for (ULONG phy_index = 0; phy_index < phys; ++phy_index) {
        pavo_mib_phy_attr phy{};
        if (MIB::get_dot11_phy_attributes(ppavo, phy_index, &phy, port) != CORA_STATUS_SUCCESS) continue;
        if (phy.phy_type != phy_type) continue;
        const ULONG rates = phy.rate_table.count < PAVO_MIB_MAX_RATES ? phy.rate_table.count : PAVO_MIB_MAX_RATES;
        for (ULONG j = 0; j < rates; ++j) {
            const auto rate = static_cast<UCHAR>(phy.rate_table.entries[j].value & 0xFF);
            pavo_bytes(pbuffer)[j] = rate;
            pavo_bytes(pbuffer)[DATA_RATES_LIST + j] = rate;
        }
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_supported_ofdm_frequency_list) {
    ULONG phy_type = 0;
    const cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    if (phy_type != PAVO_MIB_PHY_OFDM && phy_type != PAVO_MIB_PHY_HT) {
        PAVO_LOG_E("invalid current PHY for OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_put_u32_at(pbuffer, LIST_NUMBER, 0);
    pavo_put_u32_at(pbuffer, LIST_TOTAL, OFDM_FREQUENCY_COUNT);
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 4 * OFDM_FREQUENCY_COUNT,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    for (ULONG i = 0; i < OFDM_FREQUENCY_COUNT; ++i) pavo_put_u32_at(pbuffer, LIST_FIXED + 4 * i, OFDM_FREQUENCIES[i]);
    pavo_put_u32_at(pbuffer, LIST_NUMBER, OFDM_FREQUENCY_COUNT);
    return NDIS_STATUS_SUCCESS;
}

namespace {

// The monitor's band for a PHY type and channel; 0 for a type the monitor cannot take.
ULONG pavo_netmon_band(ULONG phy_type, ULONG channel) {
    switch (phy_type) {
        case PAVO_MIB_PHY_HRDSSS: return PAVO_BAND_B;
        case PAVO_MIB_PHY_ERP: return PAVO_BAND_G;
        case PAVO_MIB_PHY_OFDM: return PAVO_BAND_A;
        case PAVO_MIB_PHY_HT: return channel <= 14 ? PAVO_BAND_GN : PAVO_BAND_AN;
        default: return 0;
    }
}

// Retunes the network monitor of the station interface; pending counts as done.
NDIS_STATUS pavo_netmon_retune(pavo_priv* ppriv, ULONG band, ULONG filter, ULONG channel) {
    cora_status cstatus = pavo_set_netmon_cfg(ppriv, 1, band, pavo_rx_netmon_filter(filter), channel, nullptr, nullptr);
    if (cstatus == CORA_STATUS_PENDING) cstatus = CORA_STATUS_SUCCESS;
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot set NETMON configuration", cstatus);
    return NDIS_STATUS_SUCCESS;
}

// NDIS packet-filter bits that let the monitor see frames.
constexpr ULONG NETMON_FILTER_BITS = 0x00000020 | 0x00200000 | 0x02000000;

}  // namespace

PAVO_OID_HANDLER(query_dot11_current_channel) {
    (void)length, (void)pbytes_needed;
    ULONG phy_type = 0;
    cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY type from MIB", cstatus);
    }
    if (phy_type != PAVO_MIB_PHY_HRDSSS && phy_type != PAVO_MIB_PHY_ERP && phy_type != PAVO_MIB_PHY_HT) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    ULONG channel = 0;
    cstatus = MIB::get_dot11_current_channel(ppavo, &channel, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current channel from MIB!", cstatus);
    }
    PAVO_LOG_I("Indicating current channel as : %d\n", static_cast<int>(channel));
    pavo_put_u32_at(pbuffer, 0, channel);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_current_channel) {
    (void)length, (void)pbytes_needed;
    const ULONG channel = pavo_get_u32_at(pbuffer, 0);
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG mode = 0;
    cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current OP mode", cstatus);
    }
    if (mode == OPERATION_MODE_STA) {
        // A station with its radio off, or scanning, keeps its channel.
        USHORT sw_state = 0;
        cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_state, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get Software PHY state from MIB!", cstatus);
        }
        if (sw_state == 0) return NDIS_STATUS_SUCCESS;
        UCHAR scanning = 0;
        cstatus = pavo_get_scan_state(ppriv, &scanning);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get scan state", cstatus);
        }
        if (scanning != 0) return NDIS_STATUS_SUCCESS;
    }
    if (channel > CHANNEL_MAX) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    PAVO_LOG_I("Setting MIB current channel to : %d\n", static_cast<int>(channel));
    cstatus = MIB::set_dot11_current_channel(ppavo, channel, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set current channel in MIB!", cstatus);
    }
    if (mode != OPERATION_MODE_NETMON) return NDIS_STATUS_SUCCESS;
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS || phy_type == PAVO_MIB_PHY_OFDM || pavo_netmon_band(phy_type, channel) == 0) {
        PAVO_LOG_E("invalid dot11 phy type!\n");
        return NDIS_STATUS_SUCCESS;
    }
    ULONG filter = 0;
    cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    if (cstatus != CORA_STATUS_SUCCESS || (filter & NETMON_FILTER_BITS) == 0) {
        PAVO_LOG_I("Cannot set NETMON mode as the filters are not appropriate\n");
        return NDIS_STATUS_SUCCESS;
    }
    return pavo_netmon_retune(ppriv, pavo_netmon_band(phy_type, channel), filter, channel);
}

PAVO_OID_HANDLER(query_dot11_current_frequency) {
    (void)length, (void)pbytes_needed;
    ULONG phy_type = 0;
    cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY type from MIB", cstatus);
    }
    if (phy_type != PAVO_MIB_PHY_OFDM) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    ULONG frequency = 0;
    cstatus = MIB::get_dot11_current_frequency(ppavo, &frequency, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current frequency from MIB!", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, frequency);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_current_frequency) {
    (void)length, (void)pbytes_needed;
    const ULONG frequency = pavo_get_u32_at(pbuffer, 0);
    USHORT sw_state = 0;
    cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Software PHY state from MIB!", cstatus);
    }
    if (sw_state == 0) return NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    UCHAR scanning = 0;
    cstatus = pavo_get_scan_state(ppriv, &scanning);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get scan state", cstatus);
    }
    if (scanning != 0) return NDIS_STATUS_SUCCESS;
    ULONG mode = 0;
    cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current OP mode", cstatus);
    }
    if (mode == OPERATION_MODE_STA) {
        ULONG bss_type = 0;
        cstatus = MIB::get_dot11_desired_bss_type(ppavo, &bss_type, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get desired BSS type from MIB", cstatus);
        }
        if (bss_type == BSS_TYPE_INFRASTRUCTURE) return NDIS_STATUS_SUCCESS;
    }
    cstatus = MIB::set_dot11_current_frequency(ppavo, frequency, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set current frequency in MIB!", cstatus);
    }
    if (mode != OPERATION_MODE_NETMON) return NDIS_STATUS_SUCCESS;
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS || (phy_type != PAVO_MIB_PHY_OFDM && phy_type != PAVO_MIB_PHY_HT)) {
        PAVO_LOG_E("invalid dot11 phy type!\n");
        return NDIS_STATUS_SUCCESS;
    }
    ULONG filter = 0;
    cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get Packet filters from Rx", cstatus);
    return pavo_netmon_retune(ppriv, pavo_netmon_band(phy_type, frequency), filter, frequency);
}

PAVO_OID_HANDLER(query_dot11_reg_domains_support_value) {
    (void)ppavo, (void)port;
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 8 * REG_DOMAIN_COUNT,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate infobuffer for Reg Domains Support Value.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_put_u32_at(pbuffer, LIST_NUMBER, REG_DOMAIN_COUNT);
    pavo_put_u32_at(pbuffer, LIST_TOTAL, REG_DOMAIN_COUNT);
    for (ULONG i = 0; i < REG_DOMAIN_COUNT; ++i) {
        pavo_put_u32_at(pbuffer, LIST_FIXED + 8 * i, REG_DOMAINS[i].index);
        pavo_put_u32_at(pbuffer, LIST_FIXED + 8 * i + 4, REG_DOMAINS[i].value);
    }
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_current_reg_domain) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32_at(pbuffer, 0, REG_DOMAIN_FCC);
    return NDIS_STATUS_SUCCESS;
}
