// The OID handlers the dispatch table names: one per row kind, each under the name its row gives.
#pragma once

#include "control/pavo_api.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

// Query and set handlers: (adapter, port, buffer, length, bytes written (query) or read (set), bytes needed).
using pavo_oid_handler = NDIS_STATUS (*)(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG length,
                                         ULONG* pbytes_used, ULONG* pbytes_needed);
// Method handlers: (adapter, port, method id, buffer, input length, output length, bytes written, bytes read,
// bytes needed).
using pavo_oid_method_handler = NDIS_STATUS (*)(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG method_id,
                                                PVOID pbuffer, ULONG input_length, ULONG output_length,
                                                ULONG* pbytes_written, ULONG* pbytes_read, ULONG* pbytes_needed);

#define PAVO_OID_HANDLER(name) \
    NDIS_STATUS name(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG length, ULONG* pbytes_used, \
                     ULONG* pbytes_needed)
#define PAVO_OID_METHOD_HANDLER(name)                                                                      \
    NDIS_STATUS name(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG method_id, PVOID pbuffer,           \
                     ULONG input_length, ULONG output_length, ULONG* pbytes_written, ULONG* pbytes_read,   \
                     ULONG* pbytes_needed)

// The key bytes of an NDIS key structure by MIB cipher: the key data at pdata (offset bytes into the buffer of
// length bytes) into precord (48 bytes), its length into *pkey_length. A buffer too short for the cipher's data, or
// a key length that does not fit its data, is refused.
// The WAPI cipher's (PAVO_MIB_CIPHER_WAPI) key record is read whole from the WAPI key OID.
cora_status get_dot11_key_and_len(pavo_adapter* ppavo, PVOID pbuffer, ULONG length, ULONG offset, ULONG mib_cipher,
                                  ULONG key_field, const UCHAR* pdata, ULONG* pbytes_read, ULONG* pbytes_needed,
                                  ULONG* pkey_length, UCHAR* precord);
// The completion of the key requests: completes the pending key OID with the request's outcome.
cora_status pavo_set_key_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                  ULONG result_len, PVOID context);

// Answers NDIS_STATUS_SUCCESS and leaves the byte counts the dispatcher set.
PAVO_OID_HANDLER(oid_success_handler);

// Handlers whose own code comes later: each answers NDIS_STATUS_NOT_SUPPORTED.
PAVO_OID_HANDLER(dot11_available_channel_list_handler);
PAVO_OID_HANDLER(host_fw_cmd_handler);
PAVO_OID_HANDLER(pavo_query_current_address);
PAVO_OID_HANDLER(pavo_query_permanent_address);
PAVO_OID_HANDLER(pavo_tvra_firmware_update);
PAVO_OID_HANDLER(qelt_detect_leaky_ap_request_handler);
PAVO_OID_HANDLER(query_802_3_maximum_list_size);
PAVO_OID_HANDLER(query_dot11_active_phy_list);
PAVO_OID_HANDLER(query_dot11_additional_ie);
PAVO_OID_HANDLER(query_dot11_association_params);
PAVO_OID_HANDLER(query_dot11_auto_config_enabled);
PAVO_OID_HANDLER(query_dot11_beacon_period);
PAVO_OID_HANDLER(query_dot11_cipher_default_key_id);
PAVO_OID_HANDLER(query_dot11_current_address);
PAVO_OID_HANDLER(query_dot11_current_channel);
PAVO_OID_HANDLER(query_dot11_current_frequency);
PAVO_OID_HANDLER(query_dot11_current_operation_mode);
PAVO_OID_HANDLER(query_dot11_current_phy_id);
PAVO_OID_HANDLER(query_dot11_current_reg_domain);
PAVO_OID_HANDLER(query_dot11_data_rate_mapping_table);
PAVO_OID_HANDLER(query_dot11_desired_bss_type);
PAVO_OID_HANDLER(query_dot11_desired_bssid_list);
PAVO_OID_HANDLER(query_dot11_desired_phy_list);
PAVO_OID_HANDLER(query_dot11_desired_ssid_list);
PAVO_OID_HANDLER(query_dot11_dtim_period);
PAVO_OID_HANDLER(query_dot11_enabled_authentication_algorithm);
PAVO_OID_HANDLER(query_dot11_enabled_multicast_cipher_algorithm);
PAVO_OID_HANDLER(query_dot11_enabled_unicast_cipher_algorithm);
PAVO_OID_HANDLER(query_dot11_enum_association_info);
PAVO_OID_HANDLER(query_dot11_enum_peer_info);
PAVO_OID_HANDLER(query_dot11_exclude_unencrypted);
PAVO_OID_HANDLER(query_dot11_excluded_mac_address_list);
PAVO_OID_HANDLER(query_dot11_extsta_capability);
PAVO_OID_HANDLER(query_dot11_fragmentation_threshold);
PAVO_OID_HANDLER(query_dot11_hardware_phy_state);
PAVO_OID_HANDLER(query_dot11_hidden_network_enabled);
PAVO_OID_HANDLER(query_dot11_ibss_params);
PAVO_OID_HANDLER(query_dot11_media_streaming_enabled);
PAVO_OID_HANDLER(query_dot11_nic_power_state);
PAVO_OID_HANDLER(query_dot11_operation_mode_capability);
PAVO_OID_HANDLER(query_dot11_operational_rate_set);
PAVO_OID_HANDLER(query_dot11_permanent_address);
PAVO_OID_HANDLER(query_dot11_pmkid_list);
PAVO_OID_HANDLER(query_dot11_power_mgmt_mode_status);
PAVO_OID_HANDLER(query_dot11_power_mgmt_request);
PAVO_OID_HANDLER(query_dot11_privacy_exemption_list);
PAVO_OID_HANDLER(query_dot11_reg_domains_support_value);
PAVO_OID_HANDLER(query_dot11_rts_threshold);
PAVO_OID_HANDLER(query_dot11_short_retry_limit);
PAVO_OID_HANDLER(query_dot11_statistics);
PAVO_OID_HANDLER(query_dot11_supported_data_rates_value);
PAVO_OID_HANDLER(query_dot11_supported_multicast_algorithm_pair);
PAVO_OID_HANDLER(query_dot11_supported_ofdm_frequency_list);
PAVO_OID_HANDLER(query_dot11_supported_phy_types);
PAVO_OID_HANDLER(query_dot11_supported_unicast_algorithm_pair);
PAVO_OID_HANDLER(query_dot11_unicast_use_group_enabled);
PAVO_OID_HANDLER(query_dot11_unreachable_detection_threshold);
PAVO_OID_HANDLER(query_dot11_wfd_additional_ie);
PAVO_OID_HANDLER(query_dot11_wfd_desired_group_id);
PAVO_OID_HANDLER(query_dot11_wfd_enum_device_list);
PAVO_OID_HANDLER(query_dot11_wfd_get_dialog_token);
PAVO_OID_HANDLER(query_dot11_wfd_listen_state_discoverability);
PAVO_OID_HANDLER(query_dot11_wps_enabled);
PAVO_OID_HANDLER(query_eapol_stats);
PAVO_OID_HANDLER(query_fw_ver);
PAVO_OID_HANDLER(query_gen_block_size);
PAVO_OID_HANDLER(query_gen_current_packet_filter);
PAVO_OID_HANDLER(query_gen_hardware_status);
PAVO_OID_HANDLER(query_gen_lookahead);
PAVO_OID_HANDLER(query_gen_receive_buffer_space);
PAVO_OID_HANDLER(query_gen_statistics);
PAVO_OID_HANDLER(query_gen_supported_list);
PAVO_OID_HANDLER(query_gen_transmit_buffer_space);
PAVO_OID_HANDLER(query_gen_vendor_driver_version);
PAVO_OID_HANDLER(query_gen_vendor_id);
PAVO_OID_HANDLER(query_gen_xmit_rcv_ok);
PAVO_OID_HANDLER(query_link_stats);
PAVO_OID_HANDLER(query_memory_rdwr);
PAVO_OID_HANDLER(query_multicast_list);
PAVO_OID_HANDLER(query_obss_scan_enable);
PAVO_OID_HANDLER(query_packet_coalescing_filter_match_count);
PAVO_OID_HANDLER(query_pm_parameters);
PAVO_OID_HANDLER(query_pnp_capabilities);
PAVO_OID_HANDLER(query_pnp_query_power);
PAVO_OID_HANDLER(query_qelt_authorized_devices);
PAVO_OID_HANDLER(query_qelt_get_device_boot_status);
PAVO_OID_HANDLER(query_qelt_timeslice_statistics);
PAVO_OID_HANDLER(query_reg_cmd);
PAVO_OID_HANDLER(query_sq_rpt);
PAVO_OID_HANDLER(query_tx_power_cfg);
PAVO_OID_HANDLER(query_wapi_mode);
PAVO_OID_HANDLER(set_deep_sleep);
PAVO_OID_HANDLER(set_dot11_additional_ie);
PAVO_OID_HANDLER(set_dot11_association_params);
PAVO_OID_HANDLER(set_dot11_auto_config_enabled);
PAVO_OID_HANDLER(set_dot11_beacon_period);
PAVO_OID_HANDLER(set_dot11_cipher_default_key);
PAVO_OID_HANDLER(set_dot11_cipher_default_key_id);
PAVO_OID_HANDLER(set_dot11_cipher_key_mapping_key);
PAVO_OID_HANDLER(set_dot11_connect_request);
PAVO_OID_HANDLER(set_dot11_current_channel);
PAVO_OID_HANDLER(set_dot11_current_frequency);
PAVO_OID_HANDLER(set_dot11_current_operation_mode);
PAVO_OID_HANDLER(set_dot11_current_phy_id);
PAVO_OID_HANDLER(set_dot11_delete_mac);
PAVO_OID_HANDLER(set_dot11_desired_bss_type);
PAVO_OID_HANDLER(set_dot11_desired_bssid_list);
PAVO_OID_HANDLER(set_dot11_desired_phy_list);
PAVO_OID_HANDLER(set_dot11_desired_ssid_list);
PAVO_OID_HANDLER(set_dot11_disassociate_peer_request);
PAVO_OID_HANDLER(set_dot11_disconnect_request);
PAVO_OID_HANDLER(set_dot11_dtim_period);
PAVO_OID_HANDLER(set_dot11_enabled_authentication_algorithm);
PAVO_OID_HANDLER(set_dot11_enabled_multicast_cipher_algorithm);
PAVO_OID_HANDLER(set_dot11_enabled_unicast_cipher_algorithm);
PAVO_OID_HANDLER(set_dot11_exclude_unencrypted);
PAVO_OID_HANDLER(set_dot11_excluded_mac_address_list);
PAVO_OID_HANDLER(set_dot11_flush_bss_list);
PAVO_OID_HANDLER(set_dot11_fragmentation_threshold);
PAVO_OID_HANDLER(set_dot11_hidden_network_enabled);
PAVO_OID_HANDLER(set_dot11_ibss_params);
PAVO_OID_HANDLER(set_dot11_incoming_association_decision);
PAVO_OID_HANDLER(set_dot11_media_streaming_enabled);
PAVO_OID_HANDLER(set_dot11_nic_power_state);
PAVO_OID_HANDLER(set_dot11_offload_network_list);
PAVO_OID_HANDLER(set_dot11_operational_rate_set);
PAVO_OID_HANDLER(set_dot11_pmkid_list);
PAVO_OID_HANDLER(set_dot11_port_state_notification);
PAVO_OID_HANDLER(set_dot11_power_mgmt_mode_auto_enabled);
PAVO_OID_HANDLER(set_dot11_power_mgmt_request);
PAVO_OID_HANDLER(set_dot11_privacy_exemption_list);
PAVO_OID_HANDLER(set_dot11_rts_threshold);
PAVO_OID_HANDLER(set_dot11_scan_request);
PAVO_OID_HANDLER(set_dot11_start_ap_request);
PAVO_OID_HANDLER(set_dot11_unicast_use_group_enabled);
PAVO_OID_HANDLER(set_dot11_unreachable_detection_threshold);
PAVO_OID_HANDLER(set_dot11_wfd_additional_ie);
PAVO_OID_HANDLER(set_dot11_wfd_connect_to_group_request);
PAVO_OID_HANDLER(set_dot11_wfd_desired_group_id);
PAVO_OID_HANDLER(set_dot11_wfd_device_capability);
PAVO_OID_HANDLER(set_dot11_wfd_device_info);
PAVO_OID_HANDLER(set_dot11_wfd_discover_request);
PAVO_OID_HANDLER(set_dot11_wfd_flush_device_list);
PAVO_OID_HANDLER(set_dot11_wfd_group_join_parameters);
PAVO_OID_HANDLER(set_dot11_wfd_group_owner_capability);
PAVO_OID_HANDLER(set_dot11_wfd_group_start_parameters);
PAVO_OID_HANDLER(set_dot11_wfd_listen_state_discoverability);
PAVO_OID_HANDLER(set_dot11_wfd_secondary_device_type_list);
PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_confirmation);
PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_request);
PAVO_OID_HANDLER(set_dot11_wfd_send_go_negotiation_response);
PAVO_OID_HANDLER(set_dot11_wfd_send_invitation_request);
PAVO_OID_HANDLER(set_dot11_wfd_send_invitation_response);
PAVO_OID_HANDLER(set_dot11_wfd_send_provision_discovery_request);
PAVO_OID_HANDLER(set_dot11_wfd_send_provision_discovery_response);
PAVO_OID_HANDLER(set_dot11_wfd_start_go_request);
PAVO_OID_HANDLER(set_dot11_wfd_stop_discovery);
PAVO_OID_HANDLER(set_dot11_wps_enabled);
PAVO_OID_HANDLER(set_gen_current_packet_filter);
PAVO_OID_HANDLER(set_iwn_wpi_key);
PAVO_OID_HANDLER(set_memory_rdwr);
PAVO_OID_HANDLER(set_multicast_list);
PAVO_OID_HANDLER(set_obss_scan_enable);
PAVO_OID_HANDLER(set_pm_add_protocol_offload);
PAVO_OID_HANDLER(set_pm_add_wol_pattern);
PAVO_OID_HANDLER(set_pm_parameters);
PAVO_OID_HANDLER(set_pm_remove_protocol_offload);
PAVO_OID_HANDLER(set_pm_remove_wol_pattern);
PAVO_OID_HANDLER(set_pnp_set_power);
PAVO_OID_HANDLER(set_qelt_authorized_devices);
PAVO_OID_HANDLER(set_qelt_timeslice_settings);
PAVO_OID_HANDLER(set_receive_filter_clear);
PAVO_OID_HANDLER(set_reg_cmd);
PAVO_OID_HANDLER(set_tx_power_cfg);
PAVO_OID_HANDLER(set_wapi_mode);
PAVO_OID_HANDLER(set_wps_ie);

PAVO_OID_METHOD_HANDLER(method_dot11_create_mac);
// The port work item of an interface (allocated on first use and kept), and its routine (PASSIVE).
cora_status pavo_queue_port_activation(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_HANDLE* pwork_item);
void pavo_port_activation_work_item(PVOID context, NDIS_HANDLE work_item);
void pavo_wait_port_work(pavo_priv* ppriv);
PAVO_OID_METHOD_HANDLER(method_dot11_enum_bss_list);
struct bss_descriptor;
// Adds the scan table's pre-authentication candidates of the port's RSNA network to the adapter's PMKID candidate
// record and indicates the record when it grew; CORA_STATUS_INVALID_STATE while the port is not connected (or
// roaming) with RSNA. Takes the core's scan-table lock for the walk.
cora_status pavo_indicate_pmkid_ap_list(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG count,
                                        const bss_descriptor* ptable);
PAVO_OID_METHOD_HANDLER(method_dot11_nic_specific_extension);
PAVO_OID_METHOD_HANDLER(method_dot11_reset_request);
PAVO_OID_METHOD_HANDLER(method_pm_get_protocol_offload);
PAVO_OID_METHOD_HANDLER(method_receive_filter_set_filter);

// --- scan request helpers -------------------------------------------------------------------------------------

// The SSIDs a scan request names, for the request builder: the non-empty ones in consecutive slots, and their count.
constexpr ULONG PAVO_SCAN_REQUEST_SSIDS = 4;
struct pavo_scan_ssid_list {
    pavo_api_ssid ssids[PAVO_SCAN_REQUEST_SSIDS];
    UCHAR count;
};
static_assert(sizeof(pavo_api_ssid) == 36);
// Checks a scan request of `length` bytes (radio on, BSS and scan types, SSID and element blocks inside the buffer,
// SSID lengths) and fills the list; an NDIS status.
NDIS_STATUS pavo_validate_scan_request(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length,
                                       pavo_scan_ssid_list* plist);
// Puts the request's elements into the station's probe requests, then scans from the completion. *powned is set
// when the completion has taken the request over (it raises the scan confirmation, now or later).
cora_status pavo_scan_set_custom_ie(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length, bool* powned);
// Runs at DISPATCH in the core's main process (or at once from the custom-IE step): scans with the kept request,
// frees it, and confirms the scan unless the scan pends.
cora_status set_dot11_scan_custom_ie_api_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                          PVOID presult, ULONG result_len, PVOID context);
