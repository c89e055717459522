// Scan requests and the scan command: the user configuration, the scan configuration, the channel list and slicing.
#pragma once

#include "cora_records.h"
#include "wlan_scan.h"
#include "wlan_shared.h"

// The user scan configuration a scan request carries (packed, host order; the OS side fills it).
constexpr ULONG WLAN_USER_SCAN_SSID_SLOTS = 10;
constexpr ULONG WLAN_USER_SCAN_SSID_TEXT = 33;
constexpr ULONG WLAN_USER_SCAN_CHAN_SLOTS = 65;
#pragma pack(push, 1)
struct wlan_user_scan_ssid {
    UCHAR ssid[WLAN_USER_SCAN_SSID_TEXT];  // text ended by a zero byte
    UCHAR max_len;
};
struct wlan_user_scan_chan {
    UCHAR chan_number;  // 0 ends the list
    UCHAR radio_type;   // 0 2.4 GHz, 1 5 GHz; bit 7 with channel 0 in the first entry: a whole band
    UCHAR scan_type;    // 2 passive, else active
    UCHAR reserved;
    ULONG scan_time;  // ms; 0 takes the default
};
struct wlan_user_scan_cfg {
    UCHAR keep_previous_scan;
    UCHAR bss_mode;
    UCHAR num_probes;
    UCHAR reserved;
    UCHAR specific_bssid[CORA_MAC_ADDR_LEN];
    wlan_user_scan_ssid ssid_list[WLAN_USER_SCAN_SSID_SLOTS];
    wlan_user_scan_chan chan_list[WLAN_USER_SCAN_CHAN_SLOTS];
    ULONG scan_type;  // low byte: 1 active, 2 passive
};

// The scan configuration shared by every slice of one pass; the channel-list TLV is rewritten per slice.
constexpr ULONG WLAN_SCAN_TLV_BUF_SIZE = 538;
struct wlan_scan_cmd_config {
    UCHAR bss_mode;
    UCHAR specific_bssid[CORA_MAC_ADDR_LEN];
    ULONG tlv_buf_len;
    UCHAR tlv_buf[WLAN_SCAN_TLV_BUF_SIZE];
};

// One channel to scan, as the channel-list TLV carries it (its two times little-endian on the wire).
struct chan_scan_param_set {
    UCHAR radio_type;
    UCHAR chan_number;  // 0 ends a list
    UCHAR scan_mode;    // CHAN_SCAN_MODE_*
    USHORT min_scan_time;
    USHORT max_scan_time;
};
#pragma pack(pop)
static_assert(sizeof(wlan_user_scan_cfg) == 874);
static_assert(sizeof(wlan_scan_cmd_config) == 549);
static_assert(sizeof(chan_scan_param_set) == 7);

constexpr UCHAR CHAN_SCAN_MODE_PASSIVE = 0x01;
constexpr UCHAR CHAN_SCAN_MODE_DISABLE_FILTER = 0x02;
constexpr UCHAR SCAN_RADIO_TYPE_BG = 0;
constexpr UCHAR SCAN_RADIO_TYPE_A = 1;
// A user channel entry with channel 0 and this bit asks for the whole band its low bits name.
constexpr UCHAR SCAN_RADIO_TYPE_WHOLE_BAND = 0x80;
constexpr UCHAR SCAN_RADIO_TYPE_BAND_MASK = 0x7F;
constexpr UCHAR USER_SCAN_ACTIVE = 1;
constexpr UCHAR USER_SCAN_PASSIVE = 2;
// The channel work area: room for every channel of both bands plus the Wi-Fi Direct revisits.
constexpr ULONG WLAN_SCAN_CHAN_LIST_ENTRIES = 130;

// The firmware capability bit of 802.11n: a scan then carries the HT capability TLV.
constexpr ULONG FW_CAP_11N = 0x800;

constexpr USHORT TLV_TYPE_WILDCARD_SSID = 0x0112;
constexpr USHORT TLV_TYPE_NUM_PROBES = 0x0102;
constexpr USHORT TLV_TYPE_RATES = 0x0001;
constexpr USHORT TLV_TYPE_HT_CAP = 0x002d;
constexpr USHORT TLV_TYPE_VENDOR_IE = 0x010a;
constexpr USHORT TLV_TYPE_CHANLIST = 0x0101;
constexpr ULONG SCAN_TLV_HEADER_SIZE = 4;
constexpr ULONG SCAN_HT_CAP_BODY_SIZE = 26;
constexpr ULONG SCAN_CMD_FIXED_SIZE = 15;  // header, BSS mode, BSSID

constexpr ULONG SCAN_CHAN_PER_CMD_FILTERED = 14;
constexpr ULONG SCAN_CHAN_PER_CMD_UNFILTERED = 1;
constexpr ULONG SCAN_SLICE_TIME_LIMIT_MS = 9000;

// wlan_scan.cpp. The scan starts run in the request's caller context; each routine names the locks it takes.
cora_status wlan_scan_networks(cora_private* priv, cora_ioctl_req* request, wlan_user_scan_cfg* user_cfg);
cora_status wlan_scan_specific_ssid(cora_private* priv, cora_ioctl_req* request, const bss_ssid* ssid);
cora_status wlan_cancel_pending_scan_cmds(cora_private* priv, ULONG status, UCHAR all);
cora_status wlan_scan_state(cora_adapter* adapter, UCHAR* out);
void wlan_request_scan_table_lock(cora_adapter* adapter);
void wlan_release_scan_table_lock(cora_adapter* adapter);
cora_status wlan_flush_scan_table(cora_adapter* adapter);
int wlan_ssid_cmp(cora_adapter* adapter, const bss_ssid* a, const bss_ssid* b);

// wlan_scan_cfg.cpp: the scan configuration, the channel list and the slices. The set-up fails only when the TLVs
// would not fit the configuration; the slicing attaches the request to its last slice only on the last pass.
cora_status wlan_scan_setup_scan_config(cora_private* priv, const wlan_user_scan_cfg* user_cfg,
                                        wlan_scan_cmd_config* cfg, UCHAR** chan_tlv, chan_scan_param_set* chan_list,
                                        ULONG* max_chan_per_scan, UCHAR* filtered_scan, UCHAR* scan_current_only);
void wlan_scan_create_channel_list(cora_private* priv, const wlan_user_scan_cfg* user_cfg,
                                   chan_scan_param_set* chan_list, UCHAR filtered_scan);
cora_status wlan_scan_channel_list(cora_private* priv, cora_ioctl_req* request, ULONG max_chan_per_scan,
                                   UCHAR filtered_scan, wlan_scan_cmd_config* cfg, UCHAR* chan_tlv,
                                   chan_scan_param_set* chan_list, UCHAR last_pass);

// Provided by the 802.11d/h/n and vendor-element code (declared here until their headers carry them).
ULONG wlan_11d_get_state(cora_private* priv);
UCHAR wlan_11d_get_scan_type(cora_adapter* adapter, UCHAR band, UCHAR channel,
                             const parsed_region_chan_11d* parsed_region_chan);
void wlan_fill_cap_info(cora_private* priv, UCHAR* ht_cap_tlv, UCHAR channel, USHORT band);
ULONG wlan_cmd_append_vsie_tlv(cora_private* priv, USHORT mask, UCHAR** position);
