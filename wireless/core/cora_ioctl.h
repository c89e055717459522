// The request vocabulary cora.h leaves to the classes not yet handled in the core, and the payload of every class.
#pragma once

#include <cstddef>

#include "core/cora.h"

// The adapter-busy request id is a class of its own with a one-byte record.
constexpr ULONG CORA_IOCTL_ADAPTER_BUSY = CORA_OID_ADAPTER_BUSY;
constexpr ULONG CORA_OID_SUPPORTED_RATES = CORA_OID_SUPPORTED_RATE;

// Micro-AP sub-commands of the BSS class and the station list of the information class.
constexpr ULONG CORA_OID_UAP_BSS_CONFIG = 0x2000C;
constexpr ULONG CORA_OID_UAP_DEAUTH_STA = 0x2000D;
constexpr ULONG CORA_OID_UAP_BSS_RESET = 0x2000E;
constexpr ULONG CORA_OID_UAP_ASSOC_DECISION = 0x2000F;
constexpr ULONG CORA_OID_UAP_STA_LIST = 0x50008;
constexpr ULONG CORA_OID_SEC_CFG_REPORT_MIC_ERR = 0x60007;
constexpr ULONG CORA_OID_PM_CFG_UAP_MODE = 0x90008;

// The micro-AP BSS configuration record (behind CORA_OID_UAP_BSS_CONFIG): what a set sends, what a get fills.
constexpr ULONG UAP_MAX_RATES = 14;
constexpr ULONG UAP_MAX_MAC_FILTER = 16;
constexpr ULONG UAP_WEP_KEYS = 4;
constexpr ULONG UAP_WEP_KEY_MAX = 26;
constexpr ULONG UAP_PASSPHRASE_MAX = 64;
constexpr ULONG UAP_IE_MAX = 256;
constexpr ULONG UAP_MAX_CHANNELS = 165;
constexpr ULONG UAP_HT_MCS_SET_SIZE = 16;
struct uap_wep_key {
    UCHAR key_index;
    UCHAR is_default;
    USHORT length;
    UCHAR key[UAP_WEP_KEY_MAX];
};
struct uap_channel {
    UCHAR chan_number;
    UCHAR reserved;  // neither sent nor filled
};
struct uap_bss_param {
    UCHAR mac_addr[6];
    ULONG ssid_len;
    UCHAR ssid[32];
    UCHAR bcast_ssid_ctl;
    UCHAR radio_ctl;
    UCHAR dtim_period;
    USHORT beacon_period;
    UCHAR rates[UAP_MAX_RATES];
    USHORT tx_data_rate;
    USHORT mcbc_data_rate;
    UCHAR tx_power_level;
    UCHAR tx_antenna;
    UCHAR rx_antenna;
    UCHAR pkt_forward_ctl;
    USHORT max_sta_count;
    USHORT filter_mode;
    USHORT filter_count;
    UCHAR filter_mac[UAP_MAX_MAC_FILTER][6];
    ULONG sta_ageout_timer;
    ULONG ps_sta_ageout_timer;
    USHORT rts_threshold;
    USHORT frag_threshold;
    USHORT retry_limit;
    ULONG pairwise_update_timeout;
    ULONG pwk_retries;
    ULONG groupwise_update_timeout;
    ULONG gwk_retries;
    UCHAR tlv_0131_value;
    UCHAR band_cfg;  // bit 0x40: the firmware chooses the channel
    UCHAR channel;
    USHORT auth_mode;
    USHORT protocol;
    USHORT key_mgmt;
    uap_wep_key wep_key[UAP_WEP_KEYS];
    UCHAR reserved_wep[2];  // keeps the cipher fields where the OS side's record puts them
    UCHAR wpa_pairwise_cipher;  // of protocol 0x08
    UCHAR rsn_pairwise_cipher;  // of protocol 0x20
    UCHAR group_cipher;
    UCHAR tlv_0164_value;
    ULONG passphrase_len;
    UCHAR passphrase[UAP_PASSPHRASE_MAX];
    ULONG group_rekey_time;
    USHORT beacon_ie_len;
    UCHAR beacon_ie[UAP_IE_MAX];
    USHORT probe_resp_ie_len;
    UCHAR probe_resp_ie[UAP_IE_MAX];
    USHORT ht_cap_info;
    UCHAR ampdu_param;
    UCHAR supported_mcs_set[UAP_HT_MCS_SET_SIZE];
    USHORT ht_ext_cap;
    ULONG tx_bf_cap;
    UCHAR asel;
    USHORT key_mgmt_operation;
    USHORT tlv_0193_value;
    ULONG num_of_chan;
    uap_channel chan_list[UAP_MAX_CHANNELS];
};
static_assert(offsetof(uap_bss_param, ssid_len) == 8 && offsetof(uap_bss_param, beacon_period) == 48);
static_assert(offsetof(uap_bss_param, tx_power_level) == 68 && offsetof(uap_bss_param, max_sta_count) == 72);
static_assert(offsetof(uap_bss_param, rts_threshold) == 184 && offsetof(uap_bss_param, retry_limit) == 188);
static_assert(offsetof(uap_bss_param, channel) == 210 && offsetof(uap_bss_param, key_mgmt) == 216);
static_assert(offsetof(uap_bss_param, wpa_pairwise_cipher) == 340 && offsetof(uap_bss_param, passphrase_len) == 344);
static_assert(offsetof(uap_bss_param, group_rekey_time) == 412 && offsetof(uap_bss_param, beacon_ie_len) == 416);
static_assert(offsetof(uap_bss_param, probe_resp_ie_len) == 674 && offsetof(uap_bss_param, ht_cap_info) == 932);

// The micro-AP key record (behind CORA_OID_SEC_CFG_ENCRYPT_KEY on a micro-AP interface).
constexpr ULONG UAP_KEY_MAX = 32;
struct uap_key_record {
    ULONG remove;  // 0 add, anything else delete
    ULONG key_index;
    ULONG reserved;
    ULONG key_len;
    UCHAR key[UAP_KEY_MAX];
    UCHAR mac_addr[6];  // all 0xff: a group key
    ULONG is_wapi_key;
};

// The host's decision on an associating station (behind CORA_OID_UAP_ASSOC_DECISION): the frame bytes stay the
// caller's until the request completes.
struct uap_assoc_decision {
    USHORT status_code;  // 0 accept, else the 802.11 status code sent to the station
    UCHAR mac_addr[6];
    const UCHAR* frame;
    USHORT frame_len;
};

// The station list answer (behind CORA_OID_UAP_STA_LIST).
constexpr ULONG UAP_MAX_STA_LIST = 16;
struct uap_sta_info {
    UCHAR mac_addr[6];
    UCHAR status;
    UCHAR status_2;
};
struct uap_sta_list {
    USHORT sta_count;
    uap_sta_info info[UAP_MAX_STA_LIST];
};

// 802.11n sub-commands.
constexpr ULONG CORA_OID_11N_CFG_TX = 0xC0001;
constexpr ULONG CORA_OID_11N_HTCAP_CFG = 0xC0002;
constexpr ULONG CORA_OID_11N_CFG_ADDBA_REJECT = 0xC0003;
constexpr ULONG CORA_OID_11N_CFG_AGGR_PRIO_TBL = 0xC0004;
constexpr ULONG CORA_OID_11N_CFG_ADDBA_PARAM = 0xC0005;
constexpr ULONG CORA_OID_11N_CFG_MAX_TX_BUF_SIZE = 0xC0006;
constexpr ULONG CORA_OID_11N_CFG_AMSDU_AGGR_CTRL = 0xC0007;
constexpr ULONG CORA_OID_11N_SUPPORTED_MCS_SET = 0xC0008;
constexpr ULONG CORA_OID_11N_TX_BF_CAP = 0xC0009;
constexpr ULONG CORA_OID_11N_TX_BF_CFG = 0xC000A;
constexpr ULONG CORA_OID_11N_2040_COEX_REPORT = 0xC000B;
constexpr ULONG CORA_OID_11N_CFG_STREAM_CFG = 0xC000C;
constexpr ULONG CORA_OID_11N_FLUSH_ACTIVE_STREAMS = 0xC000D;

// The payload each class's requests carry: the sub-command and the record of the class's largest sub-command,
// never shorter than what the core checks.
constexpr ULONG CORA_SCAN_RECORD_SIZE = 1024;
constexpr ULONG CORA_BSS_RECORD_SIZE = CORA_BSS_PAYLOAD_MIN;  // holds the 64-entry candidate list
constexpr ULONG CORA_RADIO_RECORD_SIZE = CORA_RADIO_PAYLOAD_MIN;
constexpr ULONG CORA_SNMP_RECORD_SIZE = CORA_SNMP_PAYLOAD_MIN;
constexpr ULONG CORA_GET_INFO_RECORD_SIZE = CORA_INFO_PAYLOAD_SIZE;
constexpr ULONG CORA_ADAPTER_BUSY_RECORD_SIZE = 1;
constexpr ULONG CORA_SEC_RECORD_SIZE = CORA_SEC_PAYLOAD_MIN;
constexpr ULONG CORA_RATE_RECORD_SIZE = CORA_RATE_PAYLOAD_MIN;
constexpr ULONG CORA_POWER_RECORD_SIZE = CORA_POWER_PAYLOAD_MIN;
constexpr ULONG CORA_PM_RECORD_SIZE = CORA_PM_PAYLOAD_MIN;
constexpr ULONG CORA_WMM_RECORD_SIZE = CORA_WMM_PAYLOAD_MIN;
constexpr ULONG CORA_WPS_RECORD_SIZE = CORA_WPS_PAYLOAD_MIN;
constexpr ULONG CORA_11N_RECORD_SIZE = 132;
constexpr ULONG CORA_11D_RECORD_SIZE = CORA_11D_PAYLOAD_MIN;
constexpr ULONG CORA_REG_MEM_RECORD_SIZE = CORA_REG_MEM_PAYLOAD_MIN;
constexpr ULONG CORA_MFR_RECORD_SIZE = CORA_MFR_PAYLOAD_MIN;
constexpr ULONG CORA_11H_RECORD_SIZE = CORA_11H_PAYLOAD_MIN;
constexpr ULONG CORA_WFD_RECORD_SIZE = CORA_WFD_PAYLOAD_MIN;
constexpr ULONG CORA_CODE_UPGRADE_RECORD_SIZE = 2056;
constexpr ULONG CORA_MISC_RECORD_SIZE = CORA_MISC_PAYLOAD_MIN;
