// The micro-AP role: its operations, command builders and response handlers, events, descriptors and BSS configuration.
#pragma once

#include "cora_ioctl.h"
#include "cora_records.h"

// One station associated with a micro-AP interface (priv->sta_list).
struct sta_node {
    cora_list_node link;
    UCHAR mac_addr[CORA_MAC_ADDR_LEN];
    UCHAR is_11n_enabled;
    UCHAR ampdu_sta[CORA_MAX_TID];  // A-MPDU priority per TID, 0xff: not allowed
    USHORT rx_seq[CORA_MAX_TID];    // last received sequence number per TID, 0xffff: none yet
};

// wlan_uap_ioctl.cpp: micro-AP request dispatch and handlers.
cora_status wlan_ops_uap_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_start(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_stop(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_reset(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_config(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_deauth_sta(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_assoc_decision(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_bss_ioctl_mac_address(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_get_stats(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_get_sta_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_get_bss_info(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_misc_ioctl_soft_reset(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_pm_ioctl_mode(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_pm_ioctl_deepsleep(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_sec_ioctl_set_encrypt_key(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_uap_sec_ioctl_report_mic_error(cora_adapter* adapter, cora_ioctl_req* request);

// wlan_uap_cmd.cpp: micro-AP command preparation, response dispatch and start-up commands.
cora_status wlan_ops_uap_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                                     cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf);
cora_status wlan_ops_uap_process_cmdresp(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ops_uap_init_cmd(cora_private* priv, UCHAR first);
void uap_process_cmdresp_error(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_mac_control(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_uap_cmd_802_11_hs_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_uap_cmd_snmp_mib(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request);
cora_status wlan_uap_ret_snmp_mib(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_uap_cmd_key_material(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                      void* data_buf);
cora_status wlan_uap_cmd_sta_deauth(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_uap_cmd_report_mic(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_uap_cmd_rx_pause(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_uap_ret_rx_pause(cora_private* priv, UCHAR* resp);
cora_status wlan_uap_cmd_assoc_decision(cora_private* priv, UCHAR* cmd_buf, cora_ioctl_req* request);
// The association request an associating station's event carries: 1 when it announces HT capabilities.
ULONG wlan_check_11n_capability(cora_private* priv, cora_buffer* event);
void wlan_uap_parse_bss_tlvs(cora_private* priv, cora_buffer* event);

// wlan_uap_event.cpp: micro-AP events and the station list.
cora_status wlan_ops_uap_process_event(cora_private* priv);
void wlan_process_bss_start_event(cora_private* priv);
cora_status wlan_process_sta_assoc_event(cora_private* priv, cora_event* record, cora_buffer* event);
ULONG wlan_process_mgmt_event(cora_private* priv, cora_event* record, cora_buffer* event);
cora_status wlan_uap_ret_sta_list(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// The station list: look-ups run without the WMM lock; add and delete take it.
sta_node* wlan_get_station_entry(cora_private* priv, const UCHAR* mac);
sta_node* wlan_add_station_entry(cora_private* priv, const UCHAR* mac);
void wlan_delete_station_entry(cora_private* priv, const UCHAR* mac);
void wlan_delete_station_list(cora_private* priv);
// A TLV walk over event data: the TLVs start 12 bytes in; each TLV is checked against the bytes left.
constexpr ULONG UAP_EVENT_OFF_MAC = 6;
constexpr ULONG UAP_EVENT_OFF_TLVS = 12;
constexpr USHORT TLV_TYPE_MGMT_FRAME = 0x0168;
constexpr ULONG FRAME_CONTROL_SIZE = 2;
// Whether a management-frame TLV value of len bytes holds a (re)association request, and the fixed body fields
// behind its frame control (false for a value too short to hold them).
bool assoc_request_fixed(const UCHAR* value, ULONG len, ULONG* fixed);

// wlan_uap_txrx.cpp: micro-AP data path.
cora_status wlan_ops_uap_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer);
cora_status wlan_process_uap_rx_packet(cora_private* priv, cora_buffer* buffer);
cora_status wlan_upload_uap_rx_packet(cora_adapter* adapter, cora_buffer* buffer);
// An A-MSDU subframe of a micro-AP interface, in Ethernet form: bridged to a station, handed up, or both.
cora_status wlan_uap_recv_packet(cora_private* priv, cora_buffer* buffer);
UCHAR* wlan_ops_uap_process_txpd(cora_private* priv, cora_buffer* buffer);
constexpr ULONG UAP_TXPD_SIZE = 20;
constexpr ULONG UAP_TXPD_HEADROOM = 28;
constexpr USHORT UAP_RX_PAUSE_LEVEL = 60;

// wlan_uap_sys_config.cpp: the BSS configuration command.
cora_status wlan_uap_cmd_sys_configure(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request);
cora_status wlan_uap_cmd_ap_config(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request);
cora_status wlan_uap_ret_sys_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_uap_ret_cmd_ap_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
