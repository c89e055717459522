// BSS descriptors: the record of one network heard in a scan, its parsers, and the beacon-body store in bcn_buf.
#pragma once

#include <cstdint>

#include "cora_records.h"

// The spectrum-management elements a descriptor keeps or passes over.
constexpr UCHAR ELEM_POWER_CONSTRAINT = 32;
constexpr UCHAR ELEM_POWER_CAPABILITY = 33;
constexpr UCHAR ELEM_TPC_REQUEST = 34;
constexpr UCHAR ELEM_TPC_REPORT = 35;
constexpr UCHAR ELEM_SUPP_CHANNELS = 36;
constexpr UCHAR ELEM_CHAN_SWITCH_ANN = 37;
constexpr UCHAR ELEM_QUIET = 40;
constexpr UCHAR ELEM_IBSS_DFS = 41;

// What the parser and the table's security and attribute walks both read: element ids, vendor OUIs with their type
// byte, the frame subtypes and bands a descriptor records.
constexpr UCHAR ELEM_DS_PARAM = 3;
constexpr UCHAR ELEM_RSN = 48;
constexpr UCHAR ELEM_WAPI = 68;
constexpr UCHAR ELEM_VENDOR = 221;
constexpr ULONG VENDOR_OUI_LEN = 4;
constexpr UCHAR OUI_WPA[VENDOR_OUI_LEN] = {0x00, 0x50, 0xF2, 0x01};
constexpr UCHAR OUI_WMM[VENDOR_OUI_LEN] = {0x00, 0x50, 0xF2, 0x02};
constexpr UCHAR OUI_WPS[VENDOR_OUI_LEN] = {0x00, 0x50, 0xF2, 0x04};
constexpr UCHAR OUI_P2P[VENDOR_OUI_LEN] = {0x50, 0x6F, 0x9A, 0x09};
constexpr UCHAR SUBTYPE_PROBE_RSP = 5;
constexpr UCHAR SUBTYPE_BEACON = 8;
constexpr USHORT BSS_BAND_2GHZ = 2;
constexpr USHORT BSS_BAND_5GHZ = 4;

// The spectrum-management part of a descriptor: each element kept with its header, cut to its slot.
constexpr ULONG BSS_11H_POWER_CONSTRAINT_SIZE = 3;
constexpr ULONG BSS_11H_POWER_CAPABILITY_SIZE = 4;
constexpr ULONG BSS_11H_TPC_REPORT_SIZE = 4;
constexpr ULONG BSS_11H_CHAN_SWITCH_SIZE = 5;
constexpr ULONG BSS_11H_QUIET_SIZE = 8;
constexpr ULONG BSS_11H_IBSS_DFS_SIZE = 59;
struct bss_11h_info {
    UCHAR sensed_11h;
    UCHAR power_constraint[BSS_11H_POWER_CONSTRAINT_SIZE];
    UCHAR power_capability[BSS_11H_POWER_CAPABILITY_SIZE];
    UCHAR tpc_report[BSS_11H_TPC_REPORT_SIZE];
    UCHAR chan_switch_ann[BSS_11H_CHAN_SWITCH_SIZE];
    UCHAR quiet[BSS_11H_QUIET_SIZE];
    UCHAR ibss_dfs[BSS_11H_IBSS_DFS_SIZE];
};
static_assert(sizeof(bss_11h_info) == 84);

// An element kept in its raw form: its first byte in the body, and its offset from pbeacon_buf (both 0 when absent).
struct bss_ie_ref {
    UCHAR* ptr;
    USHORT offset;
};

struct bss_ssid {
    ULONG ssid_len;
    UCHAR ssid[CORA_MAX_SSID_LEN];
};

constexpr ULONG BSS_PHY_PARAM_SET_SIZE = 7;
constexpr ULONG BSS_SS_PARAM_SET_SIZE = 8;
constexpr ULONG BSS_WMM_IE_SIZE = 26;
constexpr ULONG BSS_COUNTRY_INFO_SIZE = 254;
constexpr ULONG BSS_KEPT_IE_SIZE = 256;  // WPS and P2P copies

struct bss_descriptor {
    UCHAR bssid[CORA_MAC_ADDR_LEN];
    UCHAR transmitter_address[CORA_MAC_ADDR_LEN];
    bss_ssid ssid;
    ULONG privacy;
    ULONG rssi;
    ULONG channel;
    ULONG freq;
    USHORT beacon_period;
    ULONG atim_window;
    UCHAR erp_flags;
    ULONG network_type;  // 0 FH, 1 DS
    ULONG bss_mode;      // 1 infrastructure, 2 independent
    UCHAR supported_rates[CORA_SUPPORTED_RATES_LEN];
    UCHAR data_rates[CORA_SUPPORTED_RATES_LEN];
    USHORT bss_band;
    std::uint64_t network_tsf;
    UCHAR time_stamp[8];
    UCHAR frame_subtype;  // 5 probe response, 8 beacon
    UCHAR phy_param_set[BSS_PHY_PARAM_SET_SIZE];
    UCHAR ss_param_set[BSS_SS_PARAM_SET_SIZE];
    USHORT cap_info;
    UCHAR wmm_ie[BSS_WMM_IE_SIZE];
    bss_11h_info bss_11h;
    UCHAR disable_11n;
    bss_ie_ref ht_cap;
    bss_ie_ref ht_info;
    bss_ie_ref bss_co_2040;
    bss_ie_ref ext_cap;
    bss_ie_ref overlap_bss_scan_param;
    UCHAR country_info[BSS_COUNTRY_INFO_SIZE];
    UCHAR wps_present;
    UCHAR beacon_wps_ie[BSS_KEPT_IE_SIZE];
    UCHAR probe_rsp_wps_ie[BSS_KEPT_IE_SIZE];
    bss_ie_ref wpa_ie;
    bss_ie_ref rsn_ie;
    bss_ie_ref wapi_ie;
    UCHAR* pbeacon_buf;
    ULONG beacon_buf_size;
    ULONG beacon_buf_size_max;
    ULONG scan_miss_count;
    ULONG age_timestamp;
    UCHAR p2p_present;
    UCHAR p2p_ie[BSS_KEPT_IE_SIZE];
};
static_assert(sizeof(bss_descriptor) == CORA_BSS_DESCRIPTOR_SIZE);

// The scan table as descriptors.
inline bss_descriptor* wlan_scan_table(cora_adapter* adapter) {
    return reinterpret_cast<bss_descriptor*>(adapter->scan_table);
}

// One BSS record of a scan response: u16 length L, then L bytes (BSSID, RSSI, timestamp, interval, capability,
// elements).
constexpr ULONG BSS_RECORD_FIXED_SIZE = 19;  // of L: BSSID 6, RSSI 1, timestamp 8, interval 2, capability 2
constexpr ULONG BSS_BODY_FIXED_SIZE = 12;    // of the body: timestamp, interval, capability
// A peer-detect payload: transmitter address, BSSID, band, channel, RSSI, subtype, timestamp, interval, capability.
constexpr ULONG WFD_PEER_FIXED_SIZE = 28;

// The TLVs after the last record: one item per record, in record order.
constexpr USHORT TLV_TYPE_TSFTIMESTAMP = 0x0113;
constexpr USHORT TLV_TYPE_CHANNELBANDLIST = 0x012a;
constexpr ULONG TSF_ITEM_SIZE = 8;
constexpr ULONG CHAN_BAND_ITEM_SIZE = 2;

// The parsers run in the core's main process (DISPATCH level) on a descriptor not yet in the table: no lock. The
// store and the re-basing run with the scan table lock held by the caller.
cora_status wlan_interpret_bss_desc_with_ie(cora_adapter* adapter, bss_descriptor* desc, UCHAR** cursor,
                                            ULONG* bytes_left);
cora_status wlan_interpret_wfd_peer_desc_with_ie(cora_adapter* adapter, bss_descriptor* desc, UCHAR** payload,
                                                 ULONG* count);
void wlan_ret_802_11_scan_get_tlv_ptrs(cora_adapter* adapter, const UCHAR* tlv_area, ULONG tlv_size, USHORT type,
                                       const UCHAR** result);
// Item `index` of a TSF or channel-band TLV (the TLV's header first); false when the TLV is absent or holds fewer
// items, so an absent item reads as no TSF, a probe response, band 2.4 GHz.
bool wlan_scan_tlv_tsf(const UCHAR* tlv, ULONG index, std::uint64_t* tsf);
bool wlan_scan_tlv_chan_band(const UCHAR* tlv, ULONG index, UCHAR* band_config, UCHAR* channel);
void wlan_ret_802_11_scan_store_beacon(cora_private* priv, ULONG index, ULONG num_in_table, const UCHAR* extra_ie,
                                       bss_descriptor* new_desc);
void wlan_adjust_ie_in_bss_entry(cora_private* priv, bss_descriptor* desc);

// A whole element (total bytes with its header, at least 2) kept in a slot, cut to slot_size; the kept length byte
// says what the slot holds, so nothing that reads it later reaches past the slot. Returns the bytes kept.
ULONG wlan_keep_element(cora_adapter* adapter, UCHAR* slot, ULONG slot_size, const UCHAR* element, ULONG total);

// wlan_11h.cpp: an 802.11h element of a scanned BSS kept in its slot; 0 when recorded or ignored, -1 otherwise.
int wlan_11h_process_bss_elem(cora_adapter* adapter, bss_11h_info* info, const UCHAR* element);

// wlan_scan_table.cpp: the scan table, its searches, the security test and the WPS and P2P attribute walks.
// The SSID, BSSID and scan-table index record of the BSS requests (idx counts from 1; 0 is none).
struct cora_ssid_bssid {
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN];
    ULONG idx;
};
static_assert(sizeof(cora_ssid_bssid) == 48);

// Entries that missed this many scans, or were last refreshed longer ago (seconds), leave the table.
constexpr ULONG SCAN_AGE_MISSED_SCANS = 5;
constexpr ULONG SCAN_AGE_SECONDS = 300;
// The pause of a scan deferred while the host has data to send.
constexpr ULONG SCAN_DEFER_MS = 300;

void wlan_scan_process_results(cora_private* priv);
// The BSS mode a search or the security test asks for.
constexpr ULONG MODE_INFRA = 1;
constexpr ULONG MODE_IBSS = 2;
constexpr ULONG MODE_ANY = 3;
// The index when the entry suits the interface's security settings for a BSS of this mode, else -1.
int wlan_is_network_compatible(cora_private* priv, ULONG index, ULONG mode);
// The searches take no lock: callers hold the scan table lock where the table may change.
int wlan_find_ssid_in_list(cora_private* priv, const bss_ssid* ssid, const UCHAR* bssid, ULONG mode);
int wlan_find_bssid_in_list(cora_private* priv, const UCHAR* bssid, ULONG mode);
// Takes the scan table lock.
int wlan_find_best_network_in_list(cora_private* priv);
int wlan_find_best_network(cora_private* priv, cora_ssid_bssid* result);
// Takes the scan table lock.
int wlan_scan_delete_ssid_table_entry(cora_private* priv, const bss_ssid* ssid, UCHAR delete_current);
// Runs with the scan table lock held by the caller.
void wlan_scan_delete_table_entry(cora_adapter* adapter, ULONG index);
// Cipher 0 TKIP, 1 CCMP; 1 when the entry's WPA (or RSN) element lists it as a pairwise suite.
constexpr ULONG CIPHER_TKIP = 0;
constexpr ULONG CIPHER_CCMP = 1;
UCHAR wlan_find_cipher_oui(cora_adapter* adapter, const UCHAR* suites, ULONG count, const UCHAR* oui);
UCHAR wlan_is_wpa_cipher_supported(cora_adapter* adapter, const bss_descriptor* desc, ULONG cipher);
UCHAR wlan_is_rsn_cipher_supported(cora_adapter* adapter, const bss_descriptor* desc, ULONG cipher);
// Each reads only inside the element as its length byte gives it.
int wlan_parse_wps_attributes(cora_adapter* adapter, const UCHAR* element, UCHAR* selected_registrar);
int wlan_parse_p2p_attributes(cora_adapter* adapter, const UCHAR* element, UCHAR* device_address, UCHAR* group_bssid,
                              UCHAR* channel);

// The scan requests' side of the table (wlan_scan.cpp) and the saved current beacon (wlan_bg_scan.cpp).
int wlan_ssid_cmp(cora_adapter* adapter, const bss_ssid* a, const bss_ssid* b);
void wlan_request_scan_table_lock(cora_adapter* adapter);
void wlan_release_scan_table_lock(cora_adapter* adapter);
cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all);
void wlan_restore_curr_bcn(cora_private* priv);
cora_status wlan_11d_prepare_dnld_domain_info_cmd(cora_private* priv);
// The 802.11d code's state, country parser and channel frequencies, as the channel-list request reads them.
ULONG wlan_11d_get_state(cora_private* priv);
cora_status wlan_11d_parse_domain_info(cora_adapter* adapter, const UCHAR* country_ie, UCHAR band,
                                       parsed_region_chan_11d* parsed);
ULONG wlan_11d_chan_2_freq(cora_adapter* adapter, UCHAR channel, UCHAR band);
// The BSS group's requests beside the searches (wlan_bss_ioctl.cpp).
cora_status wlan_bss_ioctl_set_multicast_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_set_receive_coalesce_filter(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_get_channel_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_channel(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_ibss_channel(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_mode(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_start(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_stop(cora_adapter* adapter, cora_ioctl_req* request);
// Joining and leaving (wlan_join.cpp): each queues its command carrying the request.
cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* bssid);
cora_status wlan_associate(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry);
// The record of an ad hoc start: the SSID and, when not all zero, the BSSID asked for.
struct adhoc_start_record {
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN];
};
cora_status wlan_adhoc_start(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid, const UCHAR* bssid);
cora_status wlan_adhoc_join(cora_private* priv, cora_ioctl_req* request, bss_descriptor* entry);
