// The station role: its operations, command builders and response handlers, descriptors, events and scanning.
#pragma once

#include "cora_records.h"

// wlan_sta_ioctl.cpp: station request dispatch and the handlers of the groups it reaches.
cora_status wlan_ops_sta_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
// Each group handler takes the same (adapter, request) pair as the dispatcher, and so do the
// sub-handlers listed under it unless their line shows otherwise.
cora_status wlan_scan_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_mac_address(cora_adapter* adapter, cora_ioctl_req* request);
// wlan_bss_ioctl.cpp: the beacon interval and ATIM window of an ad hoc start (answered at once).
cora_status wlan_bss_ioctl_beacon_interval(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_atim_window(cora_adapter* adapter, cora_ioctl_req* request);
// wlan_bss_ioctl.cpp: the scan-table searches of the BSS group.
cora_status wlan_find_bss(cora_private* priv, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_find_bss(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_find_bss_ex(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_get_bss_candidate_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_get_ssid_channel(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_radio_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_radio_ioctl_radio_ctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_radio_ioctl_band_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_radio_ioctl_ant_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_snmp_mib_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_stats(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_signal(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_bss_info(cora_adapter* adapter, cora_ioctl_req* request);
// The Wi-Fi Direct group, which both roles answer alike.
cora_status wlan_wfd_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_ioctl_adapter_busy(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_get_rate_value(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_set_rate_value(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_get_rate_index(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_set_rate_index(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_get_data_rate(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_rate_ioctl_get_supported_rate(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_power_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
// The only power handler that is given a command number, so the caller picks which command the
// query goes out as; the two setters receive only the adapter and the request.
cora_status wlan_power_ioctl_get_power(cora_adapter* adapter, USHORT cmd_no, cora_ioctl_req* request);
cora_status wlan_power_ioctl_set_power(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_power_ioctl_set_power_ext(cora_adapter* adapter, cora_ioctl_req* request);
UCHAR wlan_get_modulation_class(cora_adapter* adapter, ULONG rate_index);
cora_status wlan_pm_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
// mode arrives as a 16-bit value, the same width wlan_ops_sta_prepare_cmd narrows a PS_MODE_ENH
// command's oid to before passing it to wlan_cmd_ps_mode.
cora_status wlan_pm_ioctl_ps_mode(cora_adapter* adapter, cora_ioctl_req* request, USHORT mode);
cora_status wlan_set_auto_deep_sleep(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_set_get_ps_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wmm_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wps_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11d_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11d_cfg_ioctl_enable(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11d_clr_chan_table(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_reg_mem_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_reg_mem_ioctl_reg_rw(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_reg_mem_ioctl_read_eeprom(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_reg_mem_ioctl_mem_rw(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_fw_upgrade_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_ioctl_fw_upgrade(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_mfr_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_mfr_ioctl_module_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_mfr_ioctl_intf_ctrl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11h_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11h_channel_check_req(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11h_ioctl_local_power_constraint(cora_adapter* adapter, cora_ioctl_req* request);

// wlan_misc_ioctl.cpp: miscellaneous configuration requests and the scan parameters.
cora_status wlan_misc_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_gen_ie(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_region(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_flush_adapter(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_warm_reset(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_heart_beat(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_vendor_spec_ie(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_get_assoc_rsp(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_net_monitor(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_wws_cfg(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_wol_pattern_enable(cora_adapter* adapter, cora_ioctl_req* request);
// The scan-parameter handlers take the action as a separate ULONG argument in addition to the
// request.
cora_status wlan_set_get_scan_cfg(cora_adapter* adapter, cora_ioctl_req* request, ULONG action);
cora_status wlan_set_bg_scan(cora_adapter* adapter, cora_ioctl_req* request, ULONG action);
cora_status wlan_set_scan_nlo_cfg(cora_adapter* adapter, cora_ioctl_req* request, ULONG action);
// Gives every buffer waiting on the adapter's receive queue back to the OS side as failed.
void wlan_return_rx_queue(cora_adapter* adapter);

// wlan_sta_sec.cpp: security requests.
cora_status wlan_set_gen_ie_helper(cora_private* priv, const UCHAR* ie, ULONG length);
// These IE setters read the element bytes through a const pointer with an explicit byte length,
// and they apply to one interface (priv) rather than to the adapter.
cora_status wlan_set_wpa_ie_helper(cora_private* priv, const UCHAR* ie, ULONG length);
cora_status wlan_set_wapi_ie(cora_private* priv, const UCHAR* ie, ULONG length);
cora_status wlan_sec_ioctl_auth_mode(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_encrypt_mode(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_wpa_enable(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_encrypt_key(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_wapi_enable(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_port_ctrl_enable(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_enable_security(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_set_wep_key(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_set_wpa_key(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_set_wapi_key(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_sec_ioctl_get_key(cora_adapter* adapter, cora_ioctl_req* request);

// wlan_sta_cmd.cpp: station command preparation and start-up commands.
cora_status wlan_ops_sta_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                                     cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf);
// first = 1 runs the first-start sequence, which includes the adapter-wide init and an optional
// auto deep sleep. first = 0 runs the re-initialisation that ends with a MAC-address query.
// Returns CORA_STATUS_PENDING once every command is prepared, or CORA_STATUS_FAILURE at the first
// step that fails.
cora_status wlan_ops_sta_init_cmd(cora_private* priv, UCHAR first);

// wlan_sta_cmdresp.cpp: station response handling.
cora_status wlan_ops_sta_process_cmdresp(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request);
void wlan_process_cmdresp_error(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_cmd_wfd.cpp: Wi-Fi Direct commands.
cora_status wlan_cmd_wfd_params_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_cmd_wfd_mode_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_cmd_wfd_action_frame(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_cmd_multi_chan_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_wfd_cfg_param(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wfd_mode_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Declared by name only; this header needs it just for the const pointers that
// wlan_wfd_put_device_info and the attribute builders take.
struct cora_p2p_ie_params;
// The P2P Device Info attribute body (the name's WSC attribute left out for an empty name unless always_name);
// writes at most WLAN_P2P_DEVICE_INFO_MAX bytes and returns the count.
constexpr ULONG WLAN_P2P_DEVICE_INFO_MAX = 17 + 8 * 10 + 4 + 32;
// The limit's terms, 17 + 8 * 10 + 4 + 32, add up to 133, so out needs room for 133 bytes; the
// returned count can be smaller, for example when the name's attribute is left out.
ULONG wlan_wfd_put_device_info(UCHAR* out, const cora_p2p_ie_params* params, bool always_name);

// wlan_wfd_ioctl.cpp: Wi-Fi Direct requests. Each attribute builder writes one P2P attribute at dest within
// room bytes (CORA_STATUS_RESOURCE, nothing written, when it does not fit) and its full size to length.
#define WLAN_P2P_ATTR_BUILDER(name) \
    cora_status name(cora_private* priv, const cora_p2p_ie_params* src, UCHAR* dest, ULONG room, ULONG* length)
// The macro only writes out the shared parameter list and is undefined right after the list, so
// callers see fourteen ordinary functions. Because nothing is written on CORA_STATUS_RESOURCE and
// length still receives the full size, the caller learns how much room the attribute needs.
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_dev_cap_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_dev_id_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_go_intent_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_config_timeout_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_listen_chan_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_group_bssid_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_ext_listen_time_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_intd_intf_addr_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_infra_mange_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_chan_list_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_dev_info_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_group_id_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_interface_tlv);
WLAN_P2P_ATTR_BUILDER(wlan_wfd_build_p2p_ie_oper_chan_tlv);
#undef WLAN_P2P_ATTR_BUILDER
cora_status wlan_wfd_p2p_ie_params(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wfd_config_params(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wfd_mode_config(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wfd_send_action_frame(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_wfd_go_op_params(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_find_p2p_device(cora_adapter* adapter, cora_ioctl_req* request);

// wlan_cmd_key.cpp: key and rekey-offload commands.
// The key record the security requests carry after their sub-command id and the key command reads (80 bytes).
constexpr ULONG ENCRYPT_KEY_SIZE = 80;
// key_material is a fixed 32-byte array and pn a fixed 16-byte one, whatever key_len holds.
constexpr ULONG ENCRYPT_KEY_MATERIAL_SIZE = 32;
constexpr ULONG ENCRYPT_KEY_PN_SIZE = 16;
// Bit 30 alone, which keeps it clear of the low byte that KEY_INDEX_CURRENT fills.
constexpr ULONG KEY_INDEX_UNICAST = 0x40000000;  // a pairwise (key-mapping) key
constexpr ULONG KEY_INDEX_CURRENT = 0xFF;        // the WEP key in use
struct cora_encrypt_key {
    ULONG key_disable;
    ULONG key_index;
    ULONG is_current_wep_key;
    ULONG key_len;
    UCHAR key_material[ENCRYPT_KEY_MATERIAL_SIZE];
    UCHAR mac_addr[CORA_MAC_ADDR_LEN];
    ULONG is_wapi_key;
    UCHAR pn[ENCRYPT_KEY_PN_SIZE];
    ULONG is_group_key;
};
// The record from its wire form (80 bytes at bytes) and back.
void wlan_encrypt_key_read(const UCHAR* bytes, cora_encrypt_key* key);
void wlan_encrypt_key_write(const cora_encrypt_key* key, UCHAR* bytes);
// cmd_oid reaches this builder unchanged from wlan_ops_sta_prepare_cmd. That dispatcher forwards
// the oid to only four builders: this one, the SNMP MIB builder, the background-scan builder and,
// narrowed to 16 bits, the power-save builder.
cora_status wlan_cmd_802_11_key_material(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                         void* data_buf);
cora_status wlan_ret_802_11_key_material(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_rsn_rekey_params(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_ren_rekey_params(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
int wlan_set_keyparamset_wep(cora_private* priv, UCHAR* tlv, USHORT* size, ULONG add);

// wlan_cmd_rate.cpp: rate, transmit power, signal and SNMP commands.
cora_status wlan_cmd_tx_rate_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_tx_rate_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Handles the reply to the rate query that wlan_ops_sta_prepare_cmd builds inline; by the time
// this handler runs, that builder has already reset priv->role.tx_rate to 0.
cora_status wlan_ret_802_11_tx_rate_query(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_tx_power_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_tx_power_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// The largest maximum and smallest minimum power over the power groups of a response payload.
cora_status wlan_get_power_level(cora_private* priv, const UCHAR* payload, ULONG length);
cora_status wlan_cmd_802_11_rf_tx_power(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_802_11_rf_tx_power(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Needs no data record; the prepare dispatcher forwards only the action.
cora_status wlan_cmd_802_11_rssi_info(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action);
cora_status wlan_ret_802_11_rssi_info(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Receives cmd_oid unchanged from the prepare dispatcher, together with the action and a read-only
// data record.
cora_status wlan_cmd_802_11_snmp_mib(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                     const void* data_buf);
cora_status wlan_ret_802_11_snmp_mib(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_cmd_radio.cpp: radio, channel, antenna, address, sleep, heart-beat and host-sleep commands.
cora_status wlan_cmd_802_11_radio_control(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_802_11_radio_control(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_rf_channel(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_802_11_rf_channel(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_rf_antenna(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_802_11_rf_antenna(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// wlan_ops_sta_init_cmd queues this command as a GET with no data record on re-initialisation;
// data_buf is read-only here.
cora_status wlan_cmd_802_11_mac_address(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_802_11_mac_address(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_sleep_params(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_802_11_sleep_params(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_sleep_period(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_802_11_sleep_period(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_heart_beat(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_heart_beat(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_hs_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);

// wlan_cmd_stats.cpp: statistics, log and device-information commands.
cora_status wlan_cmd_802_11_get_log(cora_private* priv, UCHAR* cmd_buf);
cora_status wlan_ret_get_log(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_get_stats(cora_private* priv, UCHAR* cmd_buf);
cora_status wlan_ret_802_11_get_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_leaky_ap_detection(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_ret_leaky_ap_req(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_get_link_stats(cora_private* priv, UCHAR* cmd_buf);
cora_status wlan_ret_link_stats_summary(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_get_set_authorized_devices(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action,
                                                       void* data_buf);
cora_status wlan_ret_authorized_devices(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_get_device_boot_status(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action,
                                                   void* data_buf);
cora_status wlan_ret_device_boot_status(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// The matching command has no builder of its own; wlan_ops_sta_prepare_cmd sends it as a
// header-only command.
cora_status wlan_ret_timeslice_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_cmd_filter.cpp: filter, wake-pattern and event-subscription commands.
cora_status wlan_cmd_mac_multicast_adr(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_mac_multicast_adr(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_receive_filter_coalesceing_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_cmd_mef_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_mef_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_mef_cfg_enh(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_mef_cfg_enh(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_wowlan_pattern_enable(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_wowlan_pattern_en(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Takes no action, and its data record is read-only.
cora_status wlan_cmd_802_11_subscribe_event(cora_private* priv, UCHAR* cmd_buf, const void* data_buf);
cora_status wlan_ret_subscribe_event(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_cmd_reg.cpp: register, memory and maintenance commands.
cora_status wlan_cmd_reg_access(UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
// Unlike its builder, the response handler is given the command number of the reply.
cora_status wlan_ret_reg_access(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request);
// Like the register builder, the memory-access and inactivity builders get no interface argument
// and work only from the buffer, the action and the data record.
cora_status wlan_cmd_mem_access(UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_mem_access(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_inactivity_timeout(UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_inactivity_timeout(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_sysclock_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_sysclock_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_module_type(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_module_type(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_func_if_ctrl(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_func_if_ctrl(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_code_upgrade(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_code_upgrade(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_cmd_conn.cpp: connection and interface control commands.
cora_status wlan_cmd_802_11_deauthenticate(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
// The deauthentication, ad hoc stop and coalescing-status replies are handled without a request
// argument, unlike most response handlers in this header.
cora_status wlan_ret_802_11_deauthenticate(cora_private* priv, UCHAR* resp);
cora_status wlan_cmd_802_11_ad_hoc_stop(cora_private* priv, UCHAR* cmd_buf);
cora_status wlan_ret_802_11_ad_hoc_stop(cora_private* priv, UCHAR* resp);
// data_buf is read-only for this builder.
cora_status wlan_cmd_ibss_coalescing_status(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_ibss_coalescing_status(cora_private* priv, UCHAR* resp);
cora_status wlan_cmd_mgmt_ie_list(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_mgmt_ie_list(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_net_monitor(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_net_monitor(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// Takes no data record; the dispatcher passes only the buffer and the action.
cora_status wlan_cmd_association_timing(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action);
// Handles the reply to the MAC control command that wlan_ops_sta_init_cmd sends with the
// interface's packet filter.
cora_status wlan_ret_mac_control(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_sta_rx.cpp: the station receive operation and frame delivery.
cora_status wlan_ops_sta_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer);
cora_status wlan_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer);

// wlan_sta_tx.cpp: station transmit descriptor.
UCHAR* wlan_ops_sta_process_txpd(cora_private* priv, cora_buffer* buffer);
cora_status wlan_send_null_packet(cora_private* priv, UCHAR flags);
// wlan_sta_tx.cpp: whether the host has nothing more to send (1) or a NULL packet is due later (0).
UCHAR wlan_check_last_packet_indication(cora_private* priv);

// wlan_sta_event.cpp: station firmware events.
cora_status wlan_ops_sta_process_event(cora_private* priv);
void wlan_reset_connect_state(cora_private* priv, UCHAR drv_disconnect);
void wlan_handle_disconnect_event(cora_private* priv);
void wlan_2040_coex_event(cora_private* priv);
// Unlike the other event handlers declared here, takes the event buffer directly instead of
// working from the interface alone.
void wlan_handle_wfd_generic_event(cora_private* priv, cora_buffer* event_buf);

// wlan_scan.cpp, wlan_scan_table.cpp, wlan_bg_scan.cpp: scanning.
cora_status wlan_cmd_802_11_scan(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
void wlan_queue_scan_cmd(cora_private* priv, cmd_ctrl_node* node);
cora_status wlan_ret_802_11_scan(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// selector 0 background scan, 1 network-list offload; config is the request's record, config_room the bytes of it
// the request holds (nothing is read past them).
cora_status wlan_cmd_802_11_bg_scan_config(cora_private* priv, UCHAR* cmd_buf, ULONG selector, const void* config,
                                           ULONG config_room);
cora_status wlan_cmd_802_11_bg_scan_query(cora_private* priv, UCHAR* cmd_buf);
// Appends the vendor IEs whose mask shares a bit with mask at *position and moves it on; the bytes appended. The
// vendor-IE request keeps each use's IEs within 512 bytes, so at most 512 + 8 TLV headers are written.
ULONG wlan_cmd_append_vsie_tlv(cora_private* priv, USHORT mask, UCHAR** position);
// Saves a copy of the current BSS's beacon body from its scan-table entry; the caller holds the interface's
// curr_bcn_lock and the scan-table lock.
void wlan_save_curr_bcn(cora_private* priv);
// Counterpart of wlan_save_curr_bcn for the saved beacon copy.
void wlan_release_curr_bcn(cora_private* priv);
// body: the peer-detect event body (after the event word), body_len bytes of it received.
int wlan_add_wfd_device_entry(cora_private* priv, UCHAR* body, ULONG body_len);
// Both take an untyped context pointer, the form a timer callback receives.
void wlan_schedule_scan_timer_callback(void* context);
void wlan_ageout_wfd_entries(void* context);

// Neighbours the events and the background scan call (scan requests, scan table, 802.11d/h, keys, peer channel).
struct bss_ssid;
cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all);
// The caller holds the scan-table lock.
void wlan_scan_delete_table_entry(cora_adapter* adapter, ULONG index);
// Writes the found channel and band through the two out pointers; device_addr is only read.
cora_status wlan_find_p2p_device_channel(cora_adapter* adapter, const UCHAR* device_addr, UCHAR* channel, UCHAR* band);
ULONG wlan_11d_get_state(cora_private* priv);
void wlan_11h_tx_disable(cora_private* priv);
void wlan_11h_tx_enable(cora_private* priv);
void wlan_11h_handle_event_chanswann(cora_private* priv);
cora_status wlan_flush_key(cora_private* priv, ULONG encryption_mode);
