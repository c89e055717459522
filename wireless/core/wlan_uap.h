// The micro-AP role: its operations, command builders and response handlers, events, descriptors and BSS configuration.
#pragma once

#include "cora_records.h"

// The micro-AP's own BSS sub-command (the shared vocabulary is in cora.h).
constexpr ULONG CORA_OID_UAP_BSS_CONFIG = 0x0002000C;

// wlan_uap_ioctl.cpp: micro-AP request dispatch.
cora_status wlan_ops_uap_ioctl(cora_adapter* adapter, cora_ioctl_req* request);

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

// wlan_uap_event.cpp: micro-AP events and the station list.
cora_status wlan_ops_uap_process_event(cora_private* priv);
cora_status wlan_uap_ret_sta_list(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
void wlan_delete_station_list(cora_private* priv);

// wlan_uap_txrx.cpp: micro-AP data path.
cora_status wlan_ops_uap_process_rx_packet(cora_adapter* adapter, cora_buffer* buffer);
UCHAR* wlan_ops_uap_process_txpd(cora_private* priv, cora_buffer* buffer);

// wlan_uap_sys_config.cpp: the BSS configuration command.
cora_status wlan_uap_cmd_sys_configure(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request);
cora_status wlan_uap_cmd_ap_config(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, cora_ioctl_req* request);
cora_status wlan_uap_ret_sys_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_uap_ret_cmd_ap_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
