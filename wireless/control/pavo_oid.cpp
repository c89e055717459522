// pavo_oid: the dispatch table and its three dispatchers, buffer validation, the supported list and the multicast merge.
#include "control/pavo_oid.h"

#include "control/pavo_miniport.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_rx.h"
#include "roles/pavo_connect.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"

// Rows in OID-group order; the OID column is also the supported list. Row 44 has no handler on purpose.
const pavo_oid_table_entry pavo_oid_dispatch_table[PAVO_OID_TABLE_ROWS] = {
    {OID_GEN_SUPPORTED_LIST, query_gen_supported_list, nullptr, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_GEN_HARDWARE_STATUS, query_gen_hardware_status, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, query_gen_transmit_buffer_space, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_RECEIVE_BUFFER_SPACE, query_gen_receive_buffer_space, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, query_gen_block_size, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_RECEIVE_BLOCK_SIZE, query_gen_block_size, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_VENDOR_ID, query_gen_vendor_id, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_VENDOR_DESCRIPTION, oid_success_handler, nullptr, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_GEN_VENDOR_DRIVER_VERSION, query_gen_vendor_driver_version, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_CURRENT_PACKET_FILTER, query_gen_current_packet_filter, set_gen_current_packet_filter, nullptr, 4, 0, 0},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, query_gen_block_size, nullptr, nullptr, 4, 0, 0},
    {OID_802_3_PERMANENT_ADDRESS, pavo_query_permanent_address, nullptr, nullptr, 6, 0, 0},
    {OID_802_3_CURRENT_ADDRESS, pavo_query_current_address, nullptr, nullptr, 6, 0, 0},
    {OID_802_3_MULTICAST_LIST, query_multicast_list, set_multicast_list, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_802_3_MAXIMUM_LIST_SIZE, query_802_3_maximum_list_size, nullptr, nullptr, 4, 0, 0},
    {OID_PNP_CAPABILITIES, query_pnp_capabilities, nullptr, nullptr, 16, 0, 0},
    {OID_PNP_QUERY_POWER, query_pnp_query_power, nullptr, nullptr, 4, 0, 0},
    {OID_PNP_SET_POWER, nullptr, set_pnp_set_power, nullptr, 4, 0, 0},
    {OID_GEN_XMIT_OK, query_gen_xmit_rcv_ok, nullptr, nullptr, 4, 8, 0},
    {OID_GEN_RCV_OK, query_gen_xmit_rcv_ok, nullptr, nullptr, 4, 8, 0},
    {OID_GEN_CURRENT_LOOKAHEAD, query_gen_lookahead, oid_success_handler, nullptr, 4, 0, 0},
    {OID_GEN_MAXIMUM_LOOKAHEAD, query_gen_lookahead, nullptr, nullptr, 4, 0, 0},
    {OID_GEN_MAXIMUM_FRAME_SIZE, query_gen_lookahead, nullptr, nullptr, 4, 0, 0},
    {OID_PM_PARAMETERS, query_pm_parameters, set_pm_parameters, nullptr, 20, 0, 0},
    {OID_PM_ADD_WOL_PATTERN, nullptr, set_pm_add_wol_pattern, nullptr, 196, 0, 0},
    {OID_PM_REMOVE_WOL_PATTERN, nullptr, set_pm_remove_wol_pattern, nullptr, 4, 0, 0},
    {OID_PM_ADD_PROTOCOL_OFFLOAD, nullptr, set_pm_add_protocol_offload, nullptr, 240, 0, 0},
    {OID_PM_REMOVE_PROTOCOL_OFFLOAD, nullptr, set_pm_remove_protocol_offload, nullptr, 4, 0, 0},
    {OID_PM_GET_PROTOCOL_OFFLOAD, nullptr, nullptr, method_pm_get_protocol_offload, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_PERMANENT_ADDRESS, query_dot11_permanent_address, nullptr, nullptr, 6, 0, 0},
    {OID_DOT11_CURRENT_ADDRESS, query_dot11_current_address, nullptr, nullptr, 6, 0, 0},
    {OID_DOT11_MULTICAST_LIST, query_multicast_list, set_multicast_list, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_DESIRED_BSSID_LIST, query_dot11_desired_bssid_list, set_dot11_desired_bssid_list, nullptr, 12, 0, 0},
    {OID_DOT11_DESIRED_SSID_LIST, query_dot11_desired_ssid_list, set_dot11_desired_ssid_list, nullptr, 12, 0, 0},
    {OID_DOT11_DESIRED_BSS_TYPE, query_dot11_desired_bss_type, set_dot11_desired_bss_type, nullptr, 4, 0, 0},
    {OID_DOT11_SCAN_REQUEST, nullptr, set_dot11_scan_request, nullptr, 60, 0, 0},
    {OID_DOT11_ENUM_BSS_LIST, nullptr, nullptr, method_dot11_enum_bss_list, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_NIC_SPECIFIC_EXTENSION, nullptr, nullptr, method_dot11_nic_specific_extension, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_AUTO_CONFIG_ENABLED, query_dot11_auto_config_enabled, set_dot11_auto_config_enabled, nullptr, 4, 0, 0},
    {OID_DOT11_ENUM_ASSOCIATION_INFO, query_dot11_enum_association_info, nullptr, nullptr, 344, 0, 0},
    {OID_DOT11_EXTSTA_CAPABILITY, query_dot11_extsta_capability, nullptr, nullptr, 44, 0, 0},
    {OID_DOT11_FLUSH_BSS_LIST, nullptr, set_dot11_flush_bss_list, nullptr, 0, 0, 0},
    {OID_DOT11_CURRENT_OPERATION_MODE, query_dot11_current_operation_mode, set_dot11_current_operation_mode, nullptr, 8, 0, 0},
    {OID_DOT11_OPERATION_MODE_CAPABILITY, query_dot11_operation_mode_capability, nullptr, nullptr, 24, 0, 0},
    {OID_DOT11_OPTIONAL_CAPABILITY, nullptr, nullptr, nullptr, 0, 0, 0},
    {OID_DOT11_RESET_REQUEST, nullptr, nullptr, method_dot11_reset_request, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_PRIVACY_EXEMPTION_LIST, query_dot11_privacy_exemption_list, set_dot11_privacy_exemption_list, nullptr, 12, 0, 0},
    {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, query_dot11_enabled_authentication_algorithm, set_dot11_enabled_authentication_algorithm, nullptr, 12, 0, 0},
    {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, query_dot11_enabled_unicast_cipher_algorithm, set_dot11_enabled_unicast_cipher_algorithm, nullptr, 12, 0, 0},
    {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, query_dot11_enabled_multicast_cipher_algorithm, set_dot11_enabled_multicast_cipher_algorithm, nullptr, 12, 0, 0},
    {OID_DOT11_CIPHER_DEFAULT_KEY, nullptr, set_dot11_cipher_default_key, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_CIPHER_DEFAULT_KEY_ID, query_dot11_cipher_default_key_id, set_dot11_cipher_default_key_id, nullptr, 4, 0, 0},
    {OID_DOT11_CIPHER_KEY_MAPPING_KEY, nullptr, set_dot11_cipher_key_mapping_key, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, query_dot11_supported_unicast_algorithm_pair, nullptr, nullptr, 12, 0, 0},
    {OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, query_dot11_supported_multicast_algorithm_pair, nullptr, nullptr, 12, 0, 0},
    {OID_DOT11_PMKID_LIST, query_dot11_pmkid_list, set_dot11_pmkid_list, nullptr, 12, 0, PAVO_OID_MODE_STA},
    {OID_DOT11_UNICAST_USE_GROUP_ENABLED, query_dot11_unicast_use_group_enabled, set_dot11_unicast_use_group_enabled, nullptr, 1, 0, 0},
    {OID_DOT11_EXCLUDE_UNENCRYPTED, query_dot11_exclude_unencrypted, set_dot11_exclude_unencrypted, nullptr, 1, 0, 0},
    {OID_DOT11_CONNECT_REQUEST, nullptr, set_dot11_connect_request, nullptr, 0, 0, PAVO_OID_GATE_INIT},
    {OID_DOT11_DISCONNECT_REQUEST, nullptr, set_dot11_disconnect_request, nullptr, 0, 0, 0},
    {OID_DOT11_BEACON_PERIOD, query_dot11_beacon_period, set_dot11_beacon_period, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP | PAVO_OID_MODE_GO | PAVO_OID_GATE_OPERATIONAL},
    {OID_DOT11_DTIM_PERIOD, query_dot11_dtim_period, set_dot11_dtim_period, nullptr, 4, 0, PAVO_OID_MODE_AP},
    {OID_DOT11_CURRENT_CHANNEL, query_dot11_current_channel, set_dot11_current_channel, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP | PAVO_OID_MODE_NETMON | PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO},
    {OID_DOT11_CURRENT_FREQUENCY, query_dot11_current_frequency, set_dot11_current_frequency, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP | PAVO_OID_MODE_NETMON},
    {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, query_dot11_reg_domains_support_value, nullptr, nullptr, 8, 0, 0},
    {OID_DOT11_CURRENT_REG_DOMAIN, query_dot11_current_reg_domain, nullptr, nullptr, 4, 0, 0},
    {OID_DOT11_FRAGMENTATION_THRESHOLD, query_dot11_fragmentation_threshold, set_dot11_fragmentation_threshold, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP},
    {OID_DOT11_RTS_THRESHOLD, query_dot11_rts_threshold, set_dot11_rts_threshold, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP},
    {OID_DOT11_SHORT_RETRY_LIMIT, query_dot11_short_retry_limit, nullptr, nullptr, 4, 0, PAVO_OID_MODE_STA | PAVO_OID_MODE_AP},
    {OID_DOT11_IBSS_PARAMS, query_dot11_ibss_params, set_dot11_ibss_params, nullptr, 16, 0, 0},
    {OID_DOT11_POWER_MGMT_REQUEST, query_dot11_power_mgmt_request, set_dot11_power_mgmt_request, nullptr, 4, 0, 0},
    {OID_DOT11_OPERATIONAL_RATE_SET, query_dot11_operational_rate_set, set_dot11_operational_rate_set, nullptr, 132, 0, 0},
    {OID_DOT11_DATA_RATE_MAPPING_TABLE, query_dot11_data_rate_mapping_table, nullptr, nullptr, 512, 0, 0},
    {OID_DOT11_NIC_POWER_STATE, query_dot11_nic_power_state, set_dot11_nic_power_state, nullptr, 1, 0, 0},
    {OID_DOT11_HARDWARE_PHY_STATE, query_dot11_hardware_phy_state, nullptr, nullptr, 1, 0, 0},
    {OID_DOT11_STATISTICS, query_dot11_statistics, nullptr, nullptr, 400, 0, 0},
    {OID_GEN_STATISTICS, query_gen_statistics, nullptr, nullptr, 152, 0, 0},
    {OID_DOT11_DESIRED_PHY_LIST, query_dot11_desired_phy_list, set_dot11_desired_phy_list, nullptr, 12, 0, 0},
    {OID_DOT11_CURRENT_PHY_ID, query_dot11_current_phy_id, set_dot11_current_phy_id, nullptr, 4, 0, 0},
    {OID_DOT11_ACTIVE_PHY_LIST, query_dot11_active_phy_list, nullptr, nullptr, 12, 0, PAVO_OID_GATE_OPERATIONAL},
    {OID_DOT11_SUPPORTED_PHY_TYPES, query_dot11_supported_phy_types, nullptr, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST, query_dot11_supported_ofdm_frequency_list, nullptr, nullptr, 8, 0, 0},
    {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, query_dot11_supported_data_rates_value, nullptr, nullptr, 510, 0, 0},
    {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, query_dot11_excluded_mac_address_list, set_dot11_excluded_mac_address_list, nullptr, 12, 0, 0},
    {OID_DOT11_HIDDEN_NETWORK_ENABLED, query_dot11_hidden_network_enabled, set_dot11_hidden_network_enabled, nullptr, 1, 0, PAVO_OID_GATE_INIT},
    {OID_DOT11_ASSOCIATION_PARAMS, query_dot11_association_params, set_dot11_association_params, nullptr, 20, 0, PAVO_OID_GATE_INIT},
    {OID_DOT11_MEDIA_STREAMING_ENABLED, query_dot11_media_streaming_enabled, set_dot11_media_streaming_enabled, nullptr, 1, 0, 0},
    {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, query_dot11_unreachable_detection_threshold, set_dot11_unreachable_detection_threshold, nullptr, 4, 0, 0},
    {OID_DOT11_CREATE_MAC, nullptr, nullptr, method_dot11_create_mac, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_DOT11_DELETE_MAC, nullptr, set_dot11_delete_mac, nullptr, 16, 0, 0},
    {OID_DOT11_ADDITIONAL_IE, query_dot11_additional_ie, set_dot11_additional_ie, nullptr, 20, 0, PAVO_OID_MODE_AP},
    {OID_DOT11_WPS_ENABLED, query_dot11_wps_enabled, set_dot11_wps_enabled, nullptr, 1, 0, PAVO_OID_MODE_AP | PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO},
    {OID_DOT11_AVAILABLE_CHANNEL_LIST, dot11_available_channel_list_handler, dot11_available_channel_list_handler, nullptr, 16, 0, PAVO_OID_MODE_AP},
    {OID_DOT11_AVAILABLE_FREQUENCY_LIST, dot11_available_channel_list_handler, dot11_available_channel_list_handler, nullptr, 16, 0, PAVO_OID_MODE_AP},
    {OID_DOT11_DISASSOCIATE_PEER_REQUEST, nullptr, set_dot11_disassociate_peer_request, nullptr, 12, 0, PAVO_OID_MODE_AP | PAVO_OID_MODE_GO | PAVO_OID_GATE_OPERATIONAL},
    {OID_DOT11_ENUM_PEER_INFO, query_dot11_enum_peer_info, nullptr, nullptr, 368, 0, PAVO_OID_MODE_AP | PAVO_OID_MODE_GO},
    {OID_DOT11_INCOMING_ASSOCIATION_DECISION, nullptr, set_dot11_incoming_association_decision, nullptr, 24, 0, PAVO_OID_MODE_AP | PAVO_OID_MODE_GO | PAVO_OID_GATE_OPERATIONAL},
    {OID_DOT11_PORT_STATE_NOTIFICATION, nullptr, set_dot11_port_state_notification, nullptr, 12, 0, PAVO_OID_MODE_AP | PAVO_OID_MODE_GO | PAVO_OID_GATE_OPERATIONAL},
    {PAVO_OID_WOL_PATTERN, nullptr, set_pm_add_wol_pattern, nullptr, 196, 0, 0},
    {OID_DOT11_START_AP_REQUEST, nullptr, set_dot11_start_ap_request, nullptr, 0, 0, PAVO_OID_MODE_AP | PAVO_OID_GATE_INIT},
    {OID_DOT11_OFFLOAD_NETWORK_LIST, nullptr, set_dot11_offload_network_list, nullptr, 24, 0, 0},
    {PAVO_OID_NLO_CMD, nullptr, set_dot11_offload_network_list, nullptr, 24, 0, 0},
    {OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED, nullptr, set_dot11_power_mgmt_mode_auto_enabled, nullptr, 6, 0, 0},
    {OID_DOT11_POWER_MGMT_MODE_STATUS, query_dot11_power_mgmt_mode_status, nullptr, nullptr, 16, 0, 0},
    {OID_RECEIVE_FILTER_SET_FILTER, nullptr, nullptr, method_receive_filter_set_filter, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {OID_RECEIVE_FILTER_CLEAR_FILTER, nullptr, set_receive_filter_clear, nullptr, 16, 0, 0},
    {OID_PACKET_COALESCING_FILTER_MATCH_COUNT, query_packet_coalescing_filter_match_count, nullptr, nullptr, 8, 0, PAVO_OID_MODE_STA},
    {OID_DOT11_WFD_DEVICE_CAPABILITY, nullptr, set_dot11_wfd_device_capability, nullptr, 16, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, nullptr, set_dot11_wfd_group_owner_capability, nullptr, 16, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO},
    {OID_DOT11_WFD_DEVICE_INFO, nullptr, set_dot11_wfd_device_info, nullptr, 56, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, nullptr, set_dot11_wfd_secondary_device_type_list, nullptr, 12, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_DISCOVER_REQUEST, nullptr, set_dot11_wfd_discover_request, nullptr, 36, 0, PAVO_OID_MODE_DEV | PAVO_OID_GATE_INIT},
    {OID_DOT11_WFD_STOP_DISCOVERY, nullptr, set_dot11_wfd_stop_discovery, nullptr, 0, 0, PAVO_OID_MODE_DEV | PAVO_OID_GATE_INIT},
    {OID_DOT11_WFD_ADDITIONAL_IE, query_dot11_wfd_additional_ie, set_dot11_wfd_additional_ie, nullptr, 28, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, query_dot11_wfd_listen_state_discoverability, set_dot11_wfd_listen_state_discoverability, nullptr, 4, 0, PAVO_OID_MODE_DEV},
    {OID_DOT11_WFD_DESIRED_GROUP_ID, query_dot11_wfd_desired_group_id, set_dot11_wfd_desired_group_id, nullptr, 44, 0, PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_GROUP_START_PARAMETERS, nullptr, set_dot11_wfd_group_start_parameters, nullptr, 10, 0, PAVO_OID_MODE_GO},
    {OID_DOT11_WFD_START_GO_REQUEST, nullptr, set_dot11_wfd_start_go_request, nullptr, 0, 0, PAVO_OID_MODE_GO | PAVO_OID_GATE_INIT},
    {OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, nullptr, set_dot11_wfd_group_join_parameters, nullptr, 20, 0, PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, nullptr, set_dot11_wfd_connect_to_group_request, nullptr, 0, 0, PAVO_OID_MODE_CLI | PAVO_OID_GATE_INIT},
    {OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, nullptr, set_dot11_disconnect_request, nullptr, 0, 0, PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_ENUM_DEVICE_LIST, query_dot11_wfd_enum_device_list, nullptr, nullptr, 16, 0, PAVO_OID_MODE_DEV},
    {OID_DOT11_WFD_FLUSH_DEVICE_LIST, nullptr, set_dot11_wfd_flush_device_list, nullptr, 0, 0, PAVO_OID_MODE_DEV | PAVO_OID_GATE_INIT},
    {OID_DOT11_WFD_GET_DIALOG_TOKEN, query_dot11_wfd_get_dialog_token, nullptr, nullptr, 1, 0, PAVO_OID_MODE_DEV},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, nullptr, set_dot11_wfd_send_go_negotiation_request, nullptr, 36, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, nullptr, set_dot11_wfd_send_go_negotiation_response, nullptr, 88, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, nullptr, set_dot11_wfd_send_go_negotiation_confirmation, nullptr, 80, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_INVITATION_REQUEST, nullptr, set_dot11_wfd_send_invitation_request, nullptr, 88, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_INVITATION_RESPONSE, nullptr, set_dot11_wfd_send_invitation_response, nullptr, 44, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, nullptr, set_dot11_wfd_send_provision_discovery_request, nullptr, 76, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, nullptr, set_dot11_wfd_send_provision_discovery_response, nullptr, 28, 0, PAVO_OID_MODE_DEV | PAVO_OID_MODE_GO | PAVO_OID_MODE_CLI},
    {PAVO_OID_HOST_FW_CMD, host_fw_cmd_handler, host_fw_cmd_handler, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {PAVO_OID_REG_CMD, query_reg_cmd, set_reg_cmd, nullptr, 12, 0, 0},
    {PAVO_OID_MOEMORY_RDWR, query_memory_rdwr, set_memory_rdwr, nullptr, 8, 0, 0},
    {PAVO_OID_DEEP_SLEEP, nullptr, set_deep_sleep, nullptr, 8, 0, 0},
    {PAVO_OID_QUERY_SQ_RPT, query_sq_rpt, nullptr, nullptr, 26, 0, PAVO_OID_GATE_OPERATIONAL},
    {PAVO_OID_GET_FW_VER, query_fw_ver, nullptr, nullptr, 20, 0, 0},
    {PAVO_OID_OBSS_SCAN_ENABLE, query_obss_scan_enable, set_obss_scan_enable, nullptr, 1, 0, 0},
    {PAVO_OID_WAPI_MODE, query_wapi_mode, set_wapi_mode, nullptr, 4, 0, 0},
    {OID_IWN_WAI_RESULT_STATUS, nullptr, oid_success_handler, nullptr, 4, 0, 0},
    {OID_IWN_WPI_KEY, nullptr, set_iwn_wpi_key, nullptr, 557, 0, 0},
    {PAVO_OID_WPS_IE, nullptr, set_wps_ie, nullptr, 8, 0, 0},
    {PAVO_OID_TX_POWER_CFG, query_tx_power_cfg, set_tx_power_cfg, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {PAVO_OID_EAPOL_STATS, query_eapol_stats, nullptr, nullptr, 44, 0, 0},
    {PAVO_OID_LINK_STATS, query_link_stats, nullptr, nullptr, 60, 0, 0},
    {PAVO_OID_QELT_FIRMWARE_UPGRADE, pavo_tvra_firmware_update, pavo_tvra_firmware_update, nullptr, 4, 0, 0},
    {PAVO_OID_QELT_TIMESLICE_STATISTICS, query_qelt_timeslice_statistics, nullptr, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {PAVO_OID_QELT_TIMESLICE_SETTINGS, nullptr, set_qelt_timeslice_settings, nullptr, PAVO_OID_VARIABLE_DATA_SIZE, 0, 0},
    {PAVO_OID_QELT_AUTHORIZED_DEVICES, query_qelt_authorized_devices, set_qelt_authorized_devices, nullptr, 198, 0, 0},
    {PAVO_OID_QELT_GET_DEVICE_BOOT_STATUS, query_qelt_get_device_boot_status, nullptr, nullptr, 532, 0, 0},
    {PAVO_OID_QELT_DETECT_LEAKY_AP_REQUEST, qelt_detect_leaky_ap_request_handler, qelt_detect_leaky_ap_request_handler, nullptr, 12, 0, 0},
};

// The record's functions run at up to DISPATCH and take pending_oid_lock.
void pavo_clear_pending_oid(pavo_adapter* ppavo) {
    // The whole record is reset under the lock, so a concurrent reader never sees a half-cleared
    // record. A zero oid is the empty marker that pavo_is_oid_pending and pavo_take_pending_oid
    // test for.
    pavo_spin_lock(&ppavo->pending_oid_lock);
    ppavo->pending_oid = pavo_pending_oid{};
    pavo_spin_unlock(&ppavo->pending_oid_lock);
}

// Returns a snapshot copied under the lock. It can be stale as soon as the lock drops, so a caller
// that must act on the pending request and remove it should use pavo_take_pending_oid, which
// checks and clears in one lock hold.
pavo_pending_oid pavo_pending_oid_read(const pavo_adapter* ppavo) {
    pavo_spin_lock(&ppavo->pending_oid_lock);
    const pavo_pending_oid pending = ppavo->pending_oid;
    pavo_spin_unlock(&ppavo->pending_oid_lock);
    return pending;
}

// True only for a non-null adapter whose stored oid is non-zero. Because zero means empty, a
// record stored for OID value 0 would read as not pending.
bool pavo_is_oid_pending(const pavo_adapter* ppavo) { return ppavo != nullptr && pavo_pending_oid_read(ppavo).oid != 0; }

// Overwrites whatever is pending without checking first, so a second call replaces an earlier
// record. The buffer and the two counter pointers are stored as pointers, so what they point at
// must stay valid until the record is taken or cleared. Always returns success.
cora_status pavo_set_pending_oid(pavo_adapter* ppavo, NDIS_OID oid, ULONG oid_type, PVOID info_buffer,
                                 ULONG info_length, NDIS_OID_REQUEST* request, ULONG* pbytes_used,
                                 ULONG* pbytes_needed, NDIS_PORT_NUMBER port) {
    // Every field is written in one lock hold, so pavo_take_pending_oid and pavo_pending_oid_read
    // always see the fields of a single request together.
    pavo_spin_lock(&ppavo->pending_oid_lock);
    ppavo->pending_oid = pavo_pending_oid{oid, oid_type, request, info_buffer, info_length, pbytes_used,
                                          pbytes_needed, port};
    pavo_spin_unlock(&ppavo->pending_oid_lock);
    return CORA_STATUS_SUCCESS;
}

// Checks and clears in one lock hold, with three outcomes. It returns EMPTY when nothing is
// pending. It returns FAILURE when an owner is given but differs from the stored request, and the
// record stays in place. Otherwise it clears the record and returns SUCCESS. *ptaken receives the
// current record in all three cases, so callers must check the status before using it.
cora_status pavo_take_pending_oid(pavo_adapter* ppavo, const NDIS_OID_REQUEST* owner, pavo_pending_oid* ptaken) {
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&ppavo->pending_oid_lock);
    *ptaken = ppavo->pending_oid;
    // An empty record gives EMPTY even when an owner was passed.
    if (ptaken->oid == 0) {
        cstatus = CORA_STATUS_EMPTY;
    } else if (owner != nullptr && owner != ptaken->request) {
        cstatus = CORA_STATUS_FAILURE;
    } else {
        // Only this branch clears the record, so a mismatched owner cannot remove another
        // request's record.
        ppavo->pending_oid = pavo_pending_oid{};
    }
    pavo_spin_unlock(&ppavo->pending_oid_lock);
    return cstatus;
}

// Linear scan in table order, and the first row with a matching OID wins. A row whose OID is zero
// ends the scan early, so it would hide every row after it. A row that is found but has no handler
// of the asked kind is refused later by pavo_oid_find_handled_entry.
const pavo_oid_table_entry* pavo_oid_find_entry(NDIS_OID oid) {
    for (const pavo_oid_table_entry& entry : pavo_oid_dispatch_table) {
        if (entry.oid == 0) return nullptr;
        if (entry.oid == oid) return &entry;
    }
    return nullptr;
}

// Only the receive-filter clear OID passes after removal, whatever the adapter's state; the
// adapter argument is not read.
bool pavo_oid_allowed_when_removed(pavo_adapter* /*ppavo*/, NDIS_OID oid) { return oid == OID_RECEIVE_FILTER_CLEAR_FILTER; }

// Rows with no mode bits pass at once, without querying the adapter's mode. Otherwise the port's
// current mode must select its own bit in the row. For example, the DTIM period row carries only
// PAVO_OID_MODE_AP, so a port in any other mode gets INVALID_STATE. Failing to read the mode also
// gives INVALID_STATE.
NDIS_STATUS pavo_oid_validate_op_mode(pavo_adapter* ppavo, const pavo_oid_table_entry* pentry, NDIS_PORT_NUMBER port) {
    const ULONG modes = pentry->flags & PAVO_OID_MODE_MASK;
    if (modes == 0) return NDIS_STATUS_SUCCESS;
    ULONG mode = 0;
    const cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get current OP mode validating OID [cstatus= %s] Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(NDIS_STATUS_INVALID_STATE));
        return NDIS_STATUS_INVALID_STATE;
    }
    // Mode values above OPERATION_MODE_WFD_CLIENT are refused before the shift, which keeps the
    // shifted bit within the range the row flags define.
    if (mode > OPERATION_MODE_WFD_CLIENT) return NDIS_STATUS_INVALID_STATE;
    // Each mode value m maps to bit PAVO_OID_MODE_SHIFT + m of the row flags; the request passes
    // only if that bit is set.
    return (modes & (1u << (PAVO_OID_MODE_SHIFT + mode))) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_STATE;
}

// The type must match exactly, while the revision and size need only be at least the required
// ones, so a header with a higher revision or a larger size is accepted. A null header gives
// INVALID_DATA.
NDIS_STATUS pavo_validate_ndis_object_header(const NDIS_OBJECT_HEADER* pheader, UCHAR type, UCHAR revision,
                                             USHORT size) {
    if (pheader == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (pheader->Type == type && pheader->Revision >= revision && pheader->Size >= size) return NDIS_STATUS_SUCCESS;
    return NDIS_STATUS_INVALID_DATA;
}

// bytes_needed is set to the larger of the two minimums before any check, so every failure tells
// the caller what size to retry with. Example with min 4 and alt 8: a 3-byte buffer gives
// BUFFER_OVERFLOW with needed 8, a 6-byte buffer succeeds with used 4, and an 8-byte or larger
// buffer succeeds with used 8. This is how the transmit and receive counter rows (4, 8) accept
// either size.
NDIS_STATUS pavo_validate_info_buffer(PVOID pbuffer, ULONG length, ULONG min_size, ULONG* pbytes_used,
                                      ULONG* pbytes_needed, ULONG alt_min_size) {
    // A bad alt/min pair only raises the assert text; execution continues with the values as
    // given.
    if (alt_min_size != 0 && alt_min_size <= min_size) {
        PAVO_ASSERT_TEXT(false, "( 0 == alt_min_size_needed ) || ( alt_min_size_needed > min_size_needed )");
    }
    *pbytes_used = 0;
    *pbytes_needed = alt_min_size > min_size ? alt_min_size : min_size;
    // The address check runs only for a non-null, non-empty buffer and comes first, so an
    // unreadable buffer gives INVALID_DATA even when it is also too short.
    if (pbuffer != nullptr && length != 0 && !pavo_is_address_valid(pbuffer, length)) {
        PAVO_LOG_E("Info buffer cannot be accesses! Returning %s\n", pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    // A null buffer with a non-zero length is reported as BUFFER_OVERFLOW, not INVALID_DATA.
    if (pbuffer == nullptr && length != 0) {
        PAVO_LOG_E("Info buffer is NULL with a non-zero (%d) info buffer size! Returning %s\n",
                   static_cast<int>(length), pavo_ndis_status_name(NDIS_STATUS_BUFFER_OVERFLOW));
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // This also catches a null buffer with zero length whenever min_size is non-zero, since 0 <
    // min_size. A null, empty buffer passes only for rows whose size is 0.
    if (length < min_size) {
        PAVO_LOG_E("Info buffer smaller than min size [ %d < %d ] in valiation routine!  Returning %s\n",
                   static_cast<int>(length), static_cast<int>(min_size),
                   pavo_ndis_status_name(NDIS_STATUS_BUFFER_OVERFLOW));
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *pbytes_used = (alt_min_size != 0 && length >= alt_min_size) ? alt_min_size : min_size;
    return NDIS_STATUS_SUCCESS;
}

namespace {

// The row of an OID with a handler of one kind, or the status that refuses the request (logged).
enum class pavo_oid_kind { query, set, method };

// Used only to label log lines.
const char* pavo_oid_kind_name(pavo_oid_kind kind) {
    return kind == pavo_oid_kind::query ? "Query" : kind == pavo_oid_kind::set ? "Set" : "Method";
}

// The switch covers all three kinds; the trailing false is reached only by a value outside the
// enum.
bool pavo_oid_has_handler(const pavo_oid_table_entry* pentry, pavo_oid_kind kind) {
    switch (kind) {
        case pavo_oid_kind::query: return pentry->query_handler != nullptr;
        case pavo_oid_kind::set: return pentry->set_handler != nullptr;
        case pavo_oid_kind::method: return pentry->method_handler != nullptr;
    }
    return false;
}

// Success is logged at info level and any other status at error level, with the OID's name and hex
// value.
void pavo_oid_log_result(const char* kind, NDIS_OID oid, NDIS_STATUS nstatus) {
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("%s %s [0x%08lX] returning status= %s\n", kind, pavo_oid_name(oid), static_cast<unsigned long>(oid),
                   pavo_ndis_status_name(nstatus));
    } else {
        PAVO_LOG_E("%s %s [0x%08lX] returning status= %s\n", kind, pavo_oid_name(oid), static_cast<unsigned long>(oid),
                   pavo_ndis_status_name(nstatus));
    }
}

// The gates every request kind passes: a row with a handler of the kind, in a mode the row allows.
NDIS_STATUS pavo_oid_find_handled_entry(pavo_adapter* ppavo, pavo_oid_kind kind, NDIS_OID oid, NDIS_PORT_NUMBER port,
                                        const pavo_oid_table_entry** ppentry) {
    // A null adapter is refused before the table is touched, so the mode check never sees a null
    // adapter.
    if (ppavo == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    // A missing row and a row without the needed handler both return NOT_SUPPORTED. The two cases
    // differ only in their log text, so callers cannot tell them apart by status.
    const pavo_oid_table_entry* pentry = pavo_oid_find_entry(oid);
    if (pentry == nullptr) {
        switch (kind) {
            case pavo_oid_kind::query:
                PAVO_LOG_W("No entry in dispatch table for OID %s [0x%08lX].  Returning %s\n", pavo_oid_name(oid),
                           static_cast<unsigned long>(oid), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
                break;
            case pavo_oid_kind::set:
                PAVO_LOG_W("No set entry in dispatch table for OID %s [0x%08lX].  Returning %s\n", pavo_oid_name(oid),
                           static_cast<unsigned long>(oid), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
                break;
            case pavo_oid_kind::method:
                PAVO_LOG_W("No entry in dispatch table for OID %s [0x%08lX].  Returning NOT_SUPPORTED\n",
                           pavo_oid_name(oid), static_cast<unsigned long>(oid));
                break;
        }
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (!pavo_oid_has_handler(pentry, kind)) {
        switch (kind) {
            case pavo_oid_kind::query:
                PAVO_LOG_W("No query handler for OID %s [0x%08lX] in dispatch table.  Returning %s\n",
                           pavo_oid_name(oid), static_cast<unsigned long>(oid),
                           pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
                break;
            case pavo_oid_kind::set:
                PAVO_LOG_W("No set hander for OID %s [0x%08lX] in dispatch table.  Returning %s\n", pavo_oid_name(oid),
                           static_cast<unsigned long>(oid), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
                break;
            case pavo_oid_kind::method:
                PAVO_LOG_W("No method hander for OID %s [0x%08lX] in dispatch table.  Returning NOT_SUPPORTED\n",
                           pavo_oid_name(oid), static_cast<unsigned long>(oid));
                break;
        }
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The mode check comes last, so the adapter's mode is queried only for rows that could
    // actually run. *ppentry is written only when every gate passes.
    const NDIS_STATUS nstatus = pavo_oid_validate_op_mode(ppavo, pentry, port);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot validate current operation mode.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    *ppentry = pentry;
    return NDIS_STATUS_SUCCESS;
}

// The size check of query and set rows; a variable row reaches its handler unchecked.
NDIS_STATUS pavo_oid_check_size(pavo_oid_kind kind, const pavo_oid_table_entry* pentry, PVOID pbuffer, ULONG length,
                                ULONG* pbytes_used, ULONG* pbytes_needed) {
    // Widened to unsigned long to match the %lX format in the logs below.
    const unsigned long oid = pentry->oid;
    // Variable rows skip the size check entirely and leave both counters untouched, so their
    // handlers must check the length themselves. A variable row that also has an alternate size is
    // treated as a table error and refused.
    if (pentry->data_size == PAVO_OID_VARIABLE_DATA_SIZE) {
        if (pentry->alt_min_size_needed == 0) return NDIS_STATUS_SUCCESS;
        PAVO_LOG_W("%s handler for OID %s [0x%08lX] has Variable data size and non-zero Alternate data size in "
                   "dispatch table. Returning %s\n",
                   pavo_oid_kind_name(kind), pavo_oid_name(pentry->oid), oid,
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Fixed rows pass their data_size as the minimum and alt_min_size_needed as the optional
    // larger size. On success, the used counter is already set before the handler runs.
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, pentry->data_size, pbytes_used,
                                                          pbytes_needed, pentry->alt_min_size_needed);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_W("Validation of info buffer size for %s OID %s [0x%08lX] [InfoBufSize= %d] FAILED.  Returning "
                   "NDIS_STATUS= %s\n",
                   pavo_oid_kind_name(kind), pavo_oid_name(pentry->oid), oid, static_cast<int>(length),
                   pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

}  // namespace

// Gates run in this order: row, handler and mode (via pavo_oid_find_handled_entry), then the row's
// state gate, then the size check, and only then the handler. Each failure returns at once without
// calling the handler or logging a result line.
NDIS_STATUS pavo_oid_query_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                    ULONG length, ULONG* pbytes_written, ULONG* pbytes_needed) {
    const pavo_oid_table_entry* pentry = nullptr;
    NDIS_STATUS nstatus = pavo_oid_find_handled_entry(ppavo, pavo_oid_kind::query, oid, port, &pentry);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // If a row has gate bits, the adapter's state must match one of them: an operational adapter
    // needs GATE_OPERATIONAL and any other state needs GATE_INIT. For example, querying
    // OID_DOT11_ACTIVE_PHY_LIST (operational only) before the adapter is operational gives
    // INVALID_STATE, and querying OID_DOT11_HIDDEN_NETWORK_ENABLED (init only) while operational
    // gives the same.
    const ULONG gate = pentry->flags & PAVO_OID_GATE_MASK;
    if (gate != 0) {
        const ULONG needed = pavo_adapter_is_operational(ppavo) ? PAVO_OID_GATE_OPERATIONAL : PAVO_OID_GATE_INIT;
        if ((gate & needed) == 0) {
            PAVO_LOG_E("Cannot validate current operational state.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_STATE));
            return NDIS_STATUS_INVALID_STATE;
        }
    }
    nstatus = pavo_oid_check_size(pavo_oid_kind::query, pentry, pbuffer, length, pbytes_written, pbytes_needed);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // For fixed rows, the handler receives counters already filled by the size check and may
    // overwrite them with what it actually wrote or needs.
    nstatus = pentry->query_handler(ppavo, port, pbuffer, length, pbytes_written, pbytes_needed);
    pavo_oid_log_result("QUERY", oid, nstatus);
    return nstatus;
}

// Same path as the query dispatch, but with no state-gate step: rows' gate bits are read only on
// the query path, so here only the row, handler, mode and size checks stand before the set
// handler.
NDIS_STATUS pavo_oid_set_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                  ULONG length, ULONG* pbytes_read, ULONG* pbytes_needed) {
    const pavo_oid_table_entry* pentry = nullptr;
    NDIS_STATUS nstatus = pavo_oid_find_handled_entry(ppavo, pavo_oid_kind::set, oid, port, &pentry);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    nstatus = pavo_oid_check_size(pavo_oid_kind::set, pentry, pbuffer, length, pbytes_read, pbytes_needed);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    nstatus = pentry->set_handler(ppavo, port, pbuffer, length, pbytes_read, pbytes_needed);
    pavo_oid_log_result("SET", oid, nstatus);
    return nstatus;
}

// Method rows get no size check: the handler receives both the input and output lengths and all
// three counters, and must validate them itself. Every method row in the table is marked
// variable-size.
NDIS_STATUS pavo_oid_method_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id,
                                     PVOID pbuffer, ULONG input_length, ULONG output_length, ULONG* pbytes_written,
                                     ULONG* pbytes_read, ULONG* pbytes_needed) {
    const pavo_oid_table_entry* pentry = nullptr;
    NDIS_STATUS nstatus = pavo_oid_find_handled_entry(ppavo, pavo_oid_kind::method, oid, port, &pentry);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // Reached only for rows that have a method handler. A fixed size on such a row is a table
    // error: it raises the assert and returns NOT_SUPPORTED without calling the handler.
    if (pentry->data_size != PAVO_OID_VARIABLE_DATA_SIZE) {
        PAVO_ASSERT_TEXT(false, "PAVO_OID_VARIABLE_DATA_SIZE == poid_table_entry->data_size");
        PAVO_LOG_E("Method OID handler for OID %s [0x%08lX] with invaliddata size in dispatch table\n",
                   pavo_oid_name(oid), static_cast<unsigned long>(oid));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    nstatus = pentry->method_handler(ppavo, port, method_id, pbuffer, input_length, output_length, pbytes_written,
                                     pbytes_read, pbytes_needed);
    pavo_oid_log_result("Method", oid, nstatus);
    return nstatus;
}

// The byte count works both ways: the caller's capacity goes in and the required size comes out.
// Once the count pointer is non-null, the required size is always written back, even on failure.
cora_status pavo_get_supported_oid_list(NDIS_OID* poids, ULONG* pbyte_count) {
    if (pbyte_count == nullptr) {
        PAVO_LOG_E("Returning ERROR (no supported list size return pointer\n");
        return CORA_STATUS_INVAL;
    }
    const ULONG given = *pbyte_count;
    *pbyte_count = PAVO_SUPPORTED_OID_LIST_SIZE;
    // The capacity is checked before the list pointer, so a caller can probe with a null list and
    // a small count. It gets NOMEM along with the size it needs.
    if (given < PAVO_SUPPORTED_OID_LIST_SIZE) {
        PAVO_LOG_I("Returning NO_MEM (supported list size is not big enough.return pointer (%d, %d)\n",
                   static_cast<int>(given), static_cast<int>(PAVO_SUPPORTED_OID_LIST_SIZE));
        return CORA_STATUS_NOMEM;
    }
    // A null list with enough capacity is a FAULT, unlike the NOMEM probe above.
    if (poids == nullptr) {
        PAVO_LOG_E("Returning ERROR (no supported list pointer\n");
        return CORA_STATUS_FAULT;
    }
    // Every row is copied, including row 44, which has no handler. Unlike pavo_oid_find_entry, the
    // copy does not stop at a zero OID.
    for (ULONG row = 0; row < PAVO_OID_TABLE_ROWS; ++row) poids[row] = pavo_oid_dispatch_table[row].oid;
    return CORA_STATUS_SUCCESS;
}

namespace {

// The loop stops at the smaller of count and PAVO_MAX_MULTICAST_LIST, so a count above capacity
// never reads past the array.
bool pavo_multicast_contains(const pavo_multicast_list* plist, const UCHAR* paddress) {
    for (ULONG i = 0; i < plist->count && i < PAVO_MAX_MULTICAST_LIST; ++i) {
        if (pavo_is_same_mac_address(plist->addresses[i], paddress) != FALSE) return true;
    }
    return false;
}

// Fills the count and the address array for one port through a flat pointer to the first address
// byte. Failures are logged here, and the caller decides whether to skip or abort.
cora_status pavo_read_port_list(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_multicast_list* plist) {
    const cora_status cstatus = pavo_rx_get_multicast_list(ppavo, &plist->count, &plist->addresses[0][0], port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Can't retrieve saved multicast list. Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}
}  // namespace

// Builds one deduplicated list for all ports. Port 0's list is the base, and each other
// interface's port list is then folded in. Example: port 0 holds {A,B} and another port holds
// {B,C}, so the result is {A,B,C} with a count of 3. *pmerged is written only when port 0's list
// could be read.
cora_status pavo_merge_multicast_lists(pavo_adapter* ppavo, pavo_multicast_list* pmerged) {
    if (ppavo == nullptr || pmerged == nullptr) return CORA_STATUS_FAILURE;
    pavo_multicast_list* pwork = nullptr;
    pavo_multicast_list* pall = nullptr;
    // Two scratch lists are allocated: pwork holds each port's list in turn and pall accumulates
    // the result. The second allocation is attempted only if the first one succeeded.
    cora_status cstatus = pavo_alloc_memory(sizeof(pavo_multicast_list), &pwork, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_memory(sizeof(pavo_multicast_list), &pall, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    }
    // Only pwork is freed here: pall either was never allocated or is the allocation that failed.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to allocate memory for ptemp_list\n");
        if (pwork != nullptr) pavo_free_memory(pwork);
        return cstatus;
    }
    // A failure to read port 0 skips the merge, leaves *pmerged untouched and returns that status.
    cstatus = pavo_read_port_list(ppavo, 0, pall);
    if (cstatus == CORA_STATUS_SUCCESS) {
        // Without a mode row, the interface count is zero, so only port 0's list is used. BSS
        // indexes start at 1 because index 0's port was already read as the base.
        const ULONG interfaces = ppavo->drv_mode_row != nullptr ? ppavo->drv_mode_row->num_interfaces : 0;
        for (ULONG bss_index = 1; bss_index < interfaces; ++bss_index) {
            pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
            // Interfaces with no private record, or whose port is 0, are skipped, so the base list
            // is never merged into itself.
            if (ppriv == nullptr || pavo_port_of(ppriv) == 0) continue;
            *pwork = pavo_multicast_list{};
            // A port whose list cannot be read is skipped; this does not fail the merge.
            if (pavo_read_port_list(ppavo, pavo_port_of(ppriv), pwork) != CORA_STATUS_SUCCESS) continue;
            // While the merged list is still empty, the first non-empty port list is copied whole,
            // including any repeats within it. Only later lists are checked address by address.
            if (pall->count == 0 && pwork->count != 0) {
                pall->count = pwork->count;
                __builtin_memcpy(pall->addresses, pwork->addresses, sizeof(pall->addresses));
                continue;
            }
            // Each address is checked against the growing merged list, so repeats within one
            // port's list are also added only once.
            for (ULONG i = 0; i < pwork->count && i < PAVO_MAX_MULTICAST_LIST; ++i) {
                if (pavo_multicast_contains(pall, pwork->addresses[i])) {
                    PAVO_LOG_I("Matching multicast address found skip copying this address\n");
                } else if (pall->count < PAVO_MAX_MULTICAST_LIST) {
                    PAVO_LOG_I("New Multicast address so copy to list\n");
                    __builtin_memcpy(pall->addresses[pall->count], pwork->addresses[i], PAVO_MAC_ADDRESS_LEN);
                    ++pall->count;
                }
            }
        }
        *pmerged = *pall;
    }
    // Both scratch lists are freed on every path that reaches this point, whether or not the merge
    // succeeded.
    pavo_free_memory(pwork);
    pavo_free_memory(pall);
    return cstatus;
}
