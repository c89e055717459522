// The core's own records: device and interface records, lists, command nodes, timers, role operations, wire layouts.
#pragma once

#include <cstddef>

#include "cora.h"

struct cora_private;
struct cora_adapter;

// ---------------------------------------------------------------------------------------------------------------
// Lists and locked values
// ---------------------------------------------------------------------------------------------------------------

// A circular list with a sentinel head: link.prev is the last node, link.next the first; empty links point at link.
struct cora_list {
    cora_list_node link;
    void* lock;  // a lock from slot 28, or null
};

// A value guarded by a lock that it may own.
constexpr ULONG CORA_LOCKED_VALUE_OWNS_LOCK = 0x10000;
struct cora_locked_value {
    LONG value;
    void* lock;
    ULONG flags;
};

// ---------------------------------------------------------------------------------------------------------------
// Host command and event wire layouts (little-endian)
// ---------------------------------------------------------------------------------------------------------------

constexpr ULONG CORA_USB_TYPE_CMD = 0xF00DFACE;
constexpr ULONG CORA_USB_TYPE_EVENT = 0xBEEFFACE;
constexpr ULONG CORA_USB_TYPE_WORD_SIZE = 4;

constexpr ULONG HOST_CMD_HEADER_SIZE = 8;
constexpr ULONG HOST_CMD_OFF_CODE = 0;
constexpr ULONG HOST_CMD_OFF_SIZE = 2;
constexpr ULONG HOST_CMD_OFF_SEQ = 4;
constexpr ULONG HOST_CMD_OFF_RESULT = 6;
constexpr ULONG HOST_CMD_OFF_ACTION = 8;  // most bodies begin with an action word
struct host_cmd_header {
    USHORT command;
    USHORT size;
    USHORT seq_num;
    USHORT result;
};
static_assert(sizeof(host_cmd_header) == HOST_CMD_HEADER_SIZE);
static_assert(offsetof(host_cmd_header, command) == HOST_CMD_OFF_CODE);
static_assert(offsetof(host_cmd_header, size) == HOST_CMD_OFF_SIZE);
static_assert(offsetof(host_cmd_header, seq_num) == HOST_CMD_OFF_SEQ);
static_assert(offsetof(host_cmd_header, result) == HOST_CMD_OFF_RESULT);

constexpr USHORT HOST_CMD_RESPONSE_BIT = 0x8000;
constexpr USHORT HOST_CMD_CODE_MASK = 0x0FFF;

// A TLV: type, length of the value only, value.
constexpr ULONG TLV_HEADER_SIZE = 4;
struct tlv_header {
    USHORT type;
    USHORT len;
};
static_assert(sizeof(tlv_header) == TLV_HEADER_SIZE);
static_assert(offsetof(tlv_header, len) == 2);

// An event transfer: type word, event word, body.
constexpr ULONG EVENT_HEADER_SIZE = 4;
constexpr ULONG EVENT_TRANSFER_OFF_WORD = 4;
constexpr ULONG EVENT_TRANSFER_OFF_BODY = 8;
// Body bytes of the 1,024-byte event record the OS side is handed (after its 12-byte header): a longer body is refused.
constexpr ULONG CORA_EVENT_RECORD_BODY_MAX = 1012;
constexpr ULONG CORA_EVENT_BODY_AREA = 1024;
struct usb_event_transfer_header {
    ULONG type_word;
    ULONG event_word;  // bits 0-15 id, 16-19 bss_num, 24-31 bss_type
};
static_assert(sizeof(usb_event_transfer_header) == EVENT_TRANSFER_OFF_BODY);
static_assert(offsetof(usb_event_transfer_header, event_word) == EVENT_TRANSFER_OFF_WORD);

// Commands, responses and the command buffer.
constexpr ULONG CORA_CMD_BUF_SIZE = 2048;          // largest command and largest response behind the type word
constexpr ULONG CORA_CMD_HEADROOM = 4;             // room for the type word
constexpr ULONG CORA_MAX_DATA_TRANSFER = 16384;    // largest data transfer behind its first 4 bytes
constexpr ULONG CORA_CMD_POOL_SIZE = 128;

// The sleep confirm: type word, then a 12-byte PS_MODE_ENH command with action 5 and a response request.
constexpr ULONG SLEEP_CFM_CMD_SIZE = 12;
constexpr ULONG SLEEP_CFM_TRANSFER_SIZE = CORA_USB_TYPE_WORD_SIZE + SLEEP_CFM_CMD_SIZE;
struct sleep_confirm_transfer {
    ULONG type_word;
    host_cmd_header header;
    USHORT action;
    USHORT resp_ctrl;
};
static_assert(sizeof(sleep_confirm_transfer) == SLEEP_CFM_TRANSFER_SIZE);
static_assert(offsetof(sleep_confirm_transfer, header) == CORA_USB_TYPE_WORD_SIZE);
static_assert(offsetof(sleep_confirm_transfer, action) == CORA_USB_TYPE_WORD_SIZE + HOST_CMD_OFF_ACTION);
static_assert(offsetof(sleep_confirm_transfer, resp_ctrl) == CORA_USB_TYPE_WORD_SIZE + 10);

// Firmware download: a block of the image and the transfer that carries it.
constexpr ULONG FW_BLOCK_HEADER_SIZE = 16;
constexpr ULONG FW_BLOCK_MAX_DATA = 600;
constexpr ULONG FW_BLOCK_LAST = 4;
struct fw_block_header {
    ULONG command;  // FW_BLOCK_LAST marks the last block
    ULONG address;  // passed through
    ULONG data_len;
    ULONG crc;      // passed through
};
static_assert(sizeof(fw_block_header) == FW_BLOCK_HEADER_SIZE);
static_assert(offsetof(fw_block_header, data_len) == 8);

constexpr ULONG FW_DNLD_HEADER_SIZE = 20;  // block header and block sequence number
constexpr ULONG FW_DNLD_SEND_BUF_SIZE = 620;
constexpr ULONG FW_DNLD_REPLY_BUF_SIZE = 2048;
constexpr ULONG FW_DNLD_REPLY_SIZE = 8;
constexpr ULONG FW_DNLD_TIMEOUT_MS = 100;
constexpr ULONG FW_DNLD_TRIES = 3;
struct fw_dnld_header {
    fw_block_header block;
    ULONG seq_num;
};
static_assert(sizeof(fw_dnld_header) == FW_DNLD_HEADER_SIZE);
static_assert(offsetof(fw_dnld_header, seq_num) == FW_BLOCK_HEADER_SIZE);
static_assert(FW_DNLD_HEADER_SIZE + FW_BLOCK_MAX_DATA <= FW_DNLD_SEND_BUF_SIZE);
struct fw_dnld_reply {
    ULONG status;  // 0: block accepted
    ULONG unused;
};
static_assert(sizeof(fw_dnld_reply) == FW_DNLD_REPLY_SIZE);

// The receive descriptor fields the engine reads to route a packet.
constexpr ULONG RXPD_OFF_BSS_TYPE = 0;
constexpr ULONG RXPD_OFF_BSS_NUM = 1;
constexpr ULONG RXPD_OFF_PKT_LEN = 2;
constexpr ULONG RXPD_OFF_PKT_OFFSET = 4;
constexpr ULONG RXPD_OFF_PKT_TYPE = 6;
constexpr ULONG RXPD_OFF_SEQ_NUM = 8;
constexpr ULONG RXPD_OFF_PRIORITY = 10;
constexpr ULONG RXPD_OFF_RX_RATE = 11;
constexpr ULONG RXPD_OFF_SNR = 12;
constexpr ULONG RXPD_OFF_NF = 13;
constexpr ULONG RXPD_OFF_HT_INFO = 14;
constexpr ULONG RXPD_OFF_FLAGS = 16;
constexpr ULONG RXPD_OFF_FLAGS_COPY = 17;
constexpr UCHAR RXPD_FLAG_COALESCING_MATCH = 0x04;  // CORA_COALESCING_FILTER_MATCH_FLAG
constexpr UCHAR RXPD_FLAG_WAKEUP_PACKET = 0x08;
constexpr USHORT RX_PKT_TYPE_PADDED = 0xE2;
constexpr USHORT RX_PKT_TYPE_MGMT = 0xE5;
constexpr USHORT RX_PKT_TYPE_AMSDU = 0xE6;
constexpr USHORT RX_PKT_TYPE_BAR = 0xE7;
constexpr USHORT RX_PKT_TYPE_DEBUG = 0xEF;
constexpr ULONG RXPD_MIN_SIZE = 18;
struct rxpd_route_fields {
    UCHAR bss_type;
    UCHAR bss_num;
    USHORT rx_pkt_length;
    USHORT rx_pkt_offset;
};
static_assert(offsetof(rxpd_route_fields, bss_num) == RXPD_OFF_BSS_NUM);
static_assert(offsetof(rxpd_route_fields, rx_pkt_length) == RXPD_OFF_PKT_LEN);
static_assert(offsetof(rxpd_route_fields, rx_pkt_offset) == RXPD_OFF_PKT_OFFSET);
constexpr ULONG USB_RX_AGGR_ALIGN = 512;

// The station transmit descriptor in front of each frame sent on the data endpoint.
constexpr ULONG TXPD_SIZE = 17;
constexpr ULONG TXPD_OFF_BSS_TYPE = 0;
constexpr ULONG TXPD_OFF_BSS_NUM = 1;
constexpr ULONG TXPD_OFF_PKT_LENGTH = 2;
constexpr ULONG TXPD_OFF_PKT_OFFSET = 4;
constexpr ULONG TXPD_OFF_PKT_TYPE = 6;
constexpr ULONG TXPD_OFF_TX_CONTROL = 8;
constexpr ULONG TXPD_OFF_PRIORITY = 12;
constexpr ULONG TXPD_OFF_FLAGS = 13;
constexpr ULONG TXPD_OFF_PKT_DELAY = 14;
constexpr ULONG TXPD_OFF_IS_80211 = 15;
constexpr ULONG TXPD_OFF_TX_OPTION = 16;
constexpr UCHAR TXPD_FLAG_NULL_PACKET = 0x01;
constexpr UCHAR TXPD_FLAG_LAST_PACKET = 0x08;

// What the transmit path's caller passes: the next frame's length (not read), and the answer whether the frame was
// refused before the write (then the caller still owns it; after a write the buffer may already be gone).
struct cora_tx_param {
    ULONG next_pkt_len;
    UCHAR refused;
};

// The frame forms an interface exchanges with the OS side.
constexpr UCHAR CORA_FRAME_TYPE_ETHERNET = 0;
constexpr UCHAR CORA_FRAME_TYPE_802_3 = 1;
constexpr UCHAR CORA_FRAME_TYPE_NATIVE_80211 = 2;

// ---------------------------------------------------------------------------------------------------------------
// Host command codes and actions
// ---------------------------------------------------------------------------------------------------------------

constexpr USHORT HOST_CMD_ACT_GET = 0;
constexpr USHORT HOST_CMD_ACT_SET = 1;

constexpr USHORT HostCmd_CMD_GET_HW_SPEC = 0x0003;
constexpr USHORT HostCmd_CMD_802_11_SCAN = 0x0006;
constexpr USHORT HostCmd_CMD_802_11_GET_LOG = 0x000b;
constexpr USHORT HostCmd_CMD_MAC_MULTICAST_ADR = 0x0010;
constexpr USHORT HostCmd_CMD_802_11_ASSOCIATE = 0x0012;
constexpr USHORT HostCmd_CMD_802_11_GET_STATS = 0x0014;
constexpr USHORT HostCmd_CMD_802_11_SNMP_MIB = 0x0016;
constexpr USHORT HostCmd_CMD_REG_ACCESS_1 = 0x0019;
constexpr USHORT HostCmd_CMD_REG_ACCESS_2 = 0x001a;
constexpr USHORT HostCmd_CMD_REG_ACCESS_3 = 0x001b;
constexpr USHORT HostCmd_CMD_802_11_RADIO_CONTROL = 0x001c;
constexpr USHORT HostCmd_CMD_802_11_RF_CHANNEL = 0x001d;
constexpr USHORT HostCmd_CMD_802_11_RF_TX_POWER = 0x001e;
constexpr USHORT HostCmd_CMD_802_11_RF_ANTENNA = 0x0020;
constexpr USHORT HostCmd_CMD_802_11_DEAUTHENTICATE = 0x0024;
constexpr USHORT HostCmd_CMD_MAC_CONTROL = 0x0028;
constexpr USHORT HostCmd_CMD_802_11_AD_HOC_START = 0x002b;
constexpr USHORT HostCmd_CMD_802_11_AD_HOC_JOIN = 0x002c;
constexpr USHORT HostCmd_CMD_LEAKY_AP_DETECTION = 0x003f;
constexpr USHORT HostCmd_CMD_802_11_AD_HOC_STOP = 0x0040;
constexpr USHORT HostCmd_CMD_802_11_MAC_ADDRESS = 0x004d;
constexpr USHORT HostCmd_CMD_EEPROM_READ = 0x0059;
constexpr USHORT HostCmd_CMD_802_11D_DOMAIN_INFO = 0x005b;
constexpr USHORT HostCmd_CMD_WMM_TS_STATUS = 0x005d;
constexpr USHORT HostCmd_CMD_802_11_KEY_MATERIAL = 0x005e;
constexpr USHORT HostCmd_CMD_11H_TPC_INFO = 0x005f;
constexpr USHORT HostCmd_CMD_11H_TPC_REQUEST = 0x0060;
constexpr USHORT HostCmd_CMD_11H_CHAN_SW_ANN = 0x0061;
constexpr USHORT HostCmd_CMD_MEAS_REQUEST = 0x0062;
constexpr USHORT HostCmd_CMD_MEAS_GET_REPORT = 0x0063;
constexpr USHORT HostCmd_CMD_802_11_SLEEP_PARAMS = 0x0066;
constexpr USHORT HostCmd_CMD_802_11_SLEEP_PERIOD = 0x0068;
constexpr USHORT HostCmd_CMD_CODE_UPGRADE = 0x006a;
constexpr USHORT HostCmd_CMD_802_11_BG_SCAN_CONFIG = 0x006b;
constexpr USHORT HostCmd_CMD_802_11_BG_SCAN_QUERY = 0x006c;
constexpr USHORT HostCmd_CMD_WMM_ADDTS_REQ = 0x006e;
constexpr USHORT HostCmd_CMD_WMM_DELTS_REQ = 0x006f;
constexpr USHORT HostCmd_CMD_WMM_QUEUE_CONFIG = 0x0070;
constexpr USHORT HostCmd_CMD_WMM_GET_STATUS = 0x0071;
constexpr USHORT HostCmd_CMD_802_11_SUBSCRIBE_EVENT = 0x0075;
constexpr USHORT HostCmd_CMD_802_11_TX_RATE_QUERY = 0x007f;
constexpr USHORT HostCmd_CMD_WMM_QUEUE_STATS = 0x0081;
constexpr USHORT HostCmd_CMD_IBSS_COALESCING_STATUS = 0x0083;
constexpr USHORT HostCmd_CMD_MEM_ACCESS = 0x0086;
constexpr USHORT HostCmd_CMD_INACTIVITY_TIMEOUT = 0x008a;
constexpr USHORT HostCmd_CMD_SYSCLOCK_CFG = 0x0094;
constexpr USHORT HostCmd_CMD_VER_EXT = 0x0097;
constexpr USHORT HostCmd_CMD_MODULE_TYPE = 0x0099;
constexpr USHORT HostCmd_CMD_MEF_CFG = 0x009a;
constexpr USHORT HostCmd_CMD_802_11_RSSI_INFO = 0x00a4;
constexpr USHORT HostCmd_CMD_INIT = 0x00a9;
constexpr USHORT HostCmd_CMD_SHUTDOWN = 0x00aa;
constexpr USHORT HostCmd_CMD_FUNC_IF_CTRL = 0x00ab;
constexpr USHORT HostCmd_CMD_REG_ACCESS_4 = 0x00ad;
constexpr USHORT HostCmd_CMD_UAP_0x00AE = 0x00ae;
constexpr USHORT HostCmd_CMD_UAP_BSS_RESET = 0x00af;
constexpr USHORT HostCmd_CMD_UAP_SYS_CONFIGURE = 0x00b0;
constexpr USHORT HostCmd_CMD_UAP_BSS_START = 0x00b1;
constexpr USHORT HostCmd_CMD_UAP_BSS_STOP = 0x00b2;
constexpr USHORT HostCmd_CMD_UAP_STA_LIST = 0x00b3;
constexpr USHORT HostCmd_CMD_UAP_STA_DEAUTH = 0x00b5;
constexpr USHORT HostCmd_CMD_11N_CFG = 0x00cd;
constexpr USHORT HostCmd_CMD_11N_ADDBA_REQ = 0x00ce;
constexpr USHORT HostCmd_CMD_11N_ADDBA_RSP = 0x00cf;
constexpr USHORT HostCmd_CMD_11N_DELBA = 0x00d0;
constexpr USHORT HostCmd_CMD_TX_POWER_CFG = 0x00d1;
constexpr USHORT HostCmd_CMD_802_11_GET_LINK_STATS = 0x00d3;
constexpr USHORT HostCmd_CMD_ASSOCIATION_TIMING = 0x00d4;
constexpr USHORT HostCmd_CMD_SOFT_RESET = 0x00d5;
constexpr USHORT HostCmd_CMD_TX_RATE_CFG = 0x00d6;
constexpr USHORT HostCmd_CMD_RECFG_TX_BUF = 0x00d9;
constexpr USHORT HostCmd_CMD_HEART_BEAT = 0x00da;
constexpr USHORT HostCmd_CMD_AMSDU_AGGR_CTRL = 0x00df;
constexpr USHORT HostCmd_CMD_PS_MODE_ENH = 0x00e4;
constexpr USHORT HostCmd_CMD_802_11_HS_CFG = 0x00e5;
constexpr USHORT HostCmd_CMD_11N_2040COEX = 0x00e9;
constexpr USHORT HostCmd_CMD_WFD_PARAMS_CONFIG = 0x00ea;
constexpr USHORT HostCmd_CMD_WFD_MODE_CFG = 0x00eb;
constexpr USHORT HostCmd_CMD_REG_ACCESS_5 = 0x00ed;
constexpr USHORT HostCmd_CMD_UAP_REPORT_MIC = 0x00ee;
constexpr USHORT HostCmd_CMD_MGMT_IE_LIST = 0x00f2;
constexpr USHORT HostCmd_CMD_WFD_ACTION_FRAME = 0x00f4;
constexpr USHORT HostCmd_CMD_BSS_MODE = 0x00f7;
constexpr USHORT HostCmd_CMD_UAP_RX_PAUSE = 0x0101;
constexpr USHORT HostCmd_CMD_NET_MONITOR = 0x0102;
constexpr USHORT HostCmd_CMD_TX_BF_CFG = 0x0104;
constexpr USHORT HostCmd_CMD_UAP_ASSOC_DECISION = 0x0105;
constexpr USHORT HostCmd_CMD_MEF_CFG_ENH = 0x0109;
constexpr USHORT HostCmd_CMD_COALESCEING_CFG = 0x010a;
constexpr USHORT HostCmd_CMD_WOWLAN_PATTERN_ENABLE = 0x010b;
constexpr USHORT HostCmd_CMD_RSN_REKEY_PARAMS = 0x010f;
constexpr USHORT HostCmd_CMD_0x119_CFG = 0x0119;
constexpr USHORT HostCmd_CMD_TIMESLICE_STATS = 0x011d;
constexpr USHORT HostCmd_CMD_MULTI_CHAN_CFG = 0x011e;
constexpr USHORT HostCmd_CMD_AUTHORIZED_DEVICES = 0x011f;
constexpr USHORT HostCmd_CMD_GET_DEVICE_BOOT_STATUS = 0x111f;

// PS_MODE_ENH actions and bitmap bits.
constexpr USHORT EN_PS = 0x00ff;
constexpr USHORT DIS_PS = 0x00fe;
constexpr USHORT GET_PS = 0x0000;
constexpr USHORT SLEEP_CONFIRM = 0x0005;
constexpr USHORT BITMAP_AUTO_DS = 0x0001;
constexpr USHORT BITMAP_STA_PS = 0x0010;
constexpr USHORT BITMAP_UAP_INACT_PS = 0x0100;
constexpr USHORT BITMAP_UAP_DTIM_PS = 0x0200;

// The power-save parameter record, the data of the power-save command: deep-sleep on/flags (flags: 0x02 sleep
// parameters, 0x04 inactivity parameters), idle time or micro-AP mode, then the micro-AP parameters.
constexpr ULONG PS_PARAM_RECORD_SIZE = 28;
struct ps_param_record {
    USHORT flags;
    USHORT idle_time;
    ULONG sleep_param[3];
    ULONG inact_param[3];
};
static_assert(sizeof(ps_param_record) == PS_PARAM_RECORD_SIZE);
static_assert(offsetof(ps_param_record, idle_time) == 2);
static_assert(offsetof(ps_param_record, sleep_param) == 4);
static_assert(offsetof(ps_param_record, inact_param) == 16);

// The register-access record, the data of the register commands.
constexpr ULONG REG_ACCESS_RECORD_SIZE = 12;
struct reg_access_record {
    ULONG type;    // 1 to 5
    ULONG offset;
    ULONG value;
};
static_assert(sizeof(reg_access_record) == REG_ACCESS_RECORD_SIZE);

// Subscription actions of the event-subscription record.
constexpr ULONG SUBSCRIBE_ACT_GET = 0;
constexpr ULONG SUBSCRIBE_ACT_SET = 1;
constexpr ULONG SUBSCRIBE_ACT_ADD = 2;
constexpr ULONG SUBSCRIBE_ACT_REMOVE = 3;

// SNMP object ids of the station's SNMP command.
constexpr ULONG SNMP_OID_RTS_THRESHOLD = 5;
constexpr ULONG SNMP_OID_SHORT_RETRY = 6;
constexpr ULONG SNMP_OID_FRAG_THRESHOLD = 8;
constexpr ULONG SNMP_OID_11D_ENABLE = 9;
constexpr ULONG SNMP_OID_11H_ENABLE = 10;
constexpr ULONG SNMP_OID_WWS_CFG = 0x11;

// Band bits.
constexpr UCHAR BAND_B = 0x01;
constexpr UCHAR BAND_G = 0x02;
constexpr UCHAR BAND_A = 0x04;
constexpr UCHAR BAND_GN = 0x08;
constexpr UCHAR BAND_AN = 0x10;

// ---------------------------------------------------------------------------------------------------------------
// Regulatory tables (owned by the channel-table code)
// ---------------------------------------------------------------------------------------------------------------

struct chan_freq_power {
    USHORT channel;
    ULONG freq;          // MHz
    USHORT max_tx_power;  // dBm
    UCHAR unsupported;
};

struct region_chan {
    UCHAR valid;
    UCHAR region;
    UCHAR band;  // 1 B, 2 G, 4 A
    UCHAR num_cfp;
    const chan_freq_power* cfp;
};

// ---------------------------------------------------------------------------------------------------------------
// Command nodes, timers, BSS priority table
// ---------------------------------------------------------------------------------------------------------------

constexpr ULONG CMD_NODE_FLAG_HOST_CMD = 0x1;
constexpr ULONG CMD_NODE_FLAG_CANCELLED = 0x2;
constexpr ULONG CMD_NODE_FLAG_LAST_INIT = 0x4;  // the last command of an interface's start-up chain

struct cmd_ctrl_node {
    cora_list_node link;
    cora_private* priv;
    ULONG cmd_oid;
    ULONG flags;                // CMD_NODE_FLAG_*
    cora_buffer* cmd_buf;       // the command; handed to the write path when sent
    cora_buffer* resp_buf;      // the response attached by cora_recv
    void* data_buf;             // the caller's data for the builder
    cora_ioctl_req* ioctl_req;  // the request completed when the command ends
    USHORT cmd_code;            // kept: the command buffer leaves with the write
    USHORT cmd_action;
    USHORT seq_num;             // the sequence word it went out with; its answer must carry the same counter
};

struct cora_timer {
    void* handle;
    UCHAR armed;
    ULONG period_ms;  // heart beats only
    ULONG count;      // heart beats only
};

struct cora_bss_prio_node {
    cora_list_node link;
    cora_private* priv;
};

struct cora_bss_prio_row {
    cora_list head;
    cora_list_node* current;  // null, a node, or the head itself after a delete
    // Interfaces on the row, written under the row's lock: the transmit scan passes a row that shows none without
    // taking the lock, as if it had looked just before the link.
    LONG members;
    // Steps the cursor still owes for frames sent since the last scan: only the main process (which both sends and
    // scans) touches it, and the next scan makes them under the lock it takes anyway.
    ULONG advances_due;
};

constexpr ULONG CORA_DBG_RING = 5;
struct cora_debug_info {
    ULONG num_cmd_h2c_failure;
    ULONG num_data_h2c_failure;
    ULONG num_tx_timeout;
    ULONG num_cmd_timeout;
    USHORT timeout_cmd_id;
    USHORT timeout_cmd_act;
    USHORT last_cmd_id[CORA_DBG_RING];
    USHORT last_cmd_act[CORA_DBG_RING];
    USHORT last_cmd_index;
    USHORT last_cmd_resp_id[CORA_DBG_RING];
    USHORT last_cmd_resp_index;
    USHORT last_event[CORA_DBG_RING];
    USHORT last_event_index;
    ULONG num_sleep_cfm_failure;
    ULONG num_event_deauth;
    ULONG num_event_disassoc;
    ULONG num_event_link_lost;
    ULONG num_assoc_success;
    ULONG num_assoc_failure;
    ULONG num_rx_amsdu_malformed;  // A-MSDUs dropped because a subframe did not fit
};

// Channels parsed from country information: {channel, band, maximum power, AP seen} and the count.
constexpr ULONG CORA_PARSED_CHAN_MAX = 40;
struct parsed_chan_entry {
    UCHAR channel;
    UCHAR band;
    UCHAR max_tx_power;
    UCHAR ap_seen;
};
struct parsed_region_chan_11d {
    parsed_chan_entry chan_pwr[CORA_PARSED_CHAN_MAX];
    UCHAR no_of_chan;
};

// The domain information DOMAIN_INFO sends: country text and runs of channels {first, count, maximum power}.
constexpr ULONG CORA_MAX_SUB_BANDS = 83;
struct domain_sub_band {
    UCHAR first_chan;
    UCHAR no_of_chan;
    UCHAR max_tx_pwr;
};
struct cora_domain_info {
    UCHAR country_code[3];
    UCHAR no_of_sub_band;
    domain_sub_band sub_band[CORA_MAX_SUB_BANDS];
};
// A spectrum measurement report as the firmware returns it.
constexpr ULONG CORA_MEAS_REPORT_SIZE = 31;

// Scan table: 100 descriptors (bss_descriptor of wlan_scan.h; 1,384 bytes where pointers take 4 bytes).
constexpr ULONG CORA_MAX_SCAN_TABLE = 100;
constexpr ULONG CORA_BSS_DESCRIPTOR_SIZE = 1456;
struct alignas(8) cora_bss_descriptor {
    UCHAR bytes[CORA_BSS_DESCRIPTOR_SIZE];  // filled by the scan-table code
};

constexpr ULONG CORA_BCN_BUF_SIZE = 32000;
constexpr ULONG CORA_SCRATCH_AREA_SIZE = 4000;

// ---------------------------------------------------------------------------------------------------------------
// Role operations
// ---------------------------------------------------------------------------------------------------------------

struct cora_operations {
    cora_status (*init_cmd)(cora_private* priv, UCHAR first);
    cora_status (*ioctl)(cora_adapter* adapter, cora_ioctl_req* request);
    cora_status (*prepare_cmd)(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                               cora_ioctl_req* request, void* data_buf, UCHAR* cmd_buf);
    cora_status (*process_cmdresp)(cora_private* priv, USHORT cmd_no, UCHAR* resp, cora_ioctl_req* request);
    cora_status (*process_rx_packet)(cora_adapter* adapter, cora_buffer* buffer);
    cora_status (*process_event)(cora_private* priv);
    UCHAR* (*process_txpd)(cora_private* priv, cora_buffer* buffer);
    ULONG bss_role;
};

// ---------------------------------------------------------------------------------------------------------------
// Interface record
// ---------------------------------------------------------------------------------------------------------------

constexpr ULONG CORA_MAC_ADDR_LEN = 6;
constexpr ULONG CORA_MAX_TID = 8;

struct cora_wep_key {
    ULONG key_index;
    ULONG key_length;
    UCHAR key_material[32];
};

// The event subscription record (data of the subscribe-event command).
struct cora_subscribe_event {
    ULONG action;  // 0 get, 1 set, 2 add, 3 remove
    USHORT events;
    UCHAR low_rssi;
    UCHAR low_rssi_freq;
    UCHAR event_0008_value;
};

constexpr ULONG CORA_MAX_SSID_LEN = 32;
constexpr ULONG CORA_SUPPORTED_RATES_LEN = 14;

// The firmware's sleep parameters as the sleep-parameter command carries them.
struct cora_sleep_params {
    USHORT value_1;
    USHORT value_2;
    USHORT value_3;
    UCHAR control_1;
    UCHAR control_2;
    USHORT value_4;
};

constexpr ULONG CORA_WMM_PARAM_IE_SIZE = 26;
struct cora_curr_bss_params {
    UCHAR bssid[CORA_MAC_ADDR_LEN];
    USHORT beacon_period;
    ULONG atim_window;
    UCHAR erp_protection;
    ULONG ssid_len;  // 0 to 32
    UCHAR ssid[CORA_MAX_SSID_LEN];
    ULONG channel;
    ULONG freq;  // MHz
    UCHAR band;
    USHORT capability;
    UCHAR supported_rates[CORA_SUPPORTED_RATES_LEN];
    UCHAR has_ht_cap;                      // the BSS announced HT capabilities
    UCHAR wmm_enabled;                     // the BSS uses WMM
    UCHAR uapsd_enabled;                   // and U-APSD with it
    UCHAR wmm_ie[CORA_WMM_PARAM_IE_SIZE];  // its WMM parameter element (id and length first), 0 when none
    // Its body: in bcn_buf while its scan-table entry lives, or put back there from the saved copy after a flush.
    UCHAR* pbeacon_buf;
    ULONG beacon_buf_size;
};

// A vendor-specific IE slot: which frames carry it (bit 0 scan, bit 1 association, bit 2 ad hoc) and the element.
constexpr ULONG CORA_VS_IE_SLOTS = 8;
constexpr ULONG CORA_VS_IE_SIZE = 256;
struct cora_vs_ie {
    USHORT mask;
    USHORT flag;
    UCHAR ie[CORA_VS_IE_SIZE];
};

// A custom-IE slot as the firmware holds it: its index, the management subtypes that carry it, the IE bytes.
constexpr ULONG CORA_CUSTOM_IE_SLOTS = 12;
constexpr ULONG CORA_CUSTOM_IE_SIZE = 256;
struct cora_custom_ie {
    USHORT index;
    USHORT mask;
    USHORT length;
    UCHAR data[CORA_CUSTOM_IE_SIZE];
};

constexpr ULONG CORA_ASSOC_RSP_BUF_SIZE = 500;
constexpr ULONG CORA_WPA_IE_SIZE = 256;
constexpr ULONG CORA_AES_KEY_SIZE = 50;
constexpr ULONG CORA_EAPOL_COUNTERS = 10;
constexpr ULONG CORA_WMM_AC_COUNT = 4;

// The role's state, cleared by wlan_init_priv and then given its starting values.
struct cora_role_state {
    ULONG bss_mode;  // 1 infrastructure, 2 ad hoc, 3 any
    UCHAR is_rate_auto;
    USHORT rssi_avg_factor_1;
    USHORT rssi_avg_factor_2;
    ULONG wep_status;  // 0 WEP enabled
    ULONG auth_mode;   // 0xff automatic
    ULONG encryption_mode;
    cora_wep_key wep_key[4];
    USHORT adhoc_beacon_period;
    USHORT adhoc_atim_window;
    USHORT listen_interval;
    UCHAR adhoc_channel;
    UCHAR adhoc_auto_sel;
    UCHAR wmm_enabled;
    UCHAR port_ctrl_mode;
    UCHAR port_open;
    UCHAR media_connected;
    UCHAR adhoc_state;  // 1 started, 2 joined, 3 coalesced
    UCHAR in_chan_switch;
    // rates, power, signal
    UCHAR tx_rate;
    UCHAR tx_rate_info;
    UCHAR rx_rate;
    UCHAR rx_rate_info;
    ULONG data_rate;
    USHORT rate_bitmap[10];  // HR/DSSS, OFDM, eight HT
    SHORT tx_power_level;
    CHAR max_tx_power_level;
    CHAR min_tx_power_level;
    SHORT data_rssi_last;
    SHORT data_nf_last;
    SHORT data_rssi_avg;
    SHORT data_nf_avg;
    SHORT bcn_rssi_last;
    SHORT bcn_nf_last;
    SHORT bcn_rssi_avg;
    SHORT bcn_nf_avg;
    ULONG curr_channel;
    cora_curr_bss_params curr_bss_params;
    cora_subscribe_event subscribe_event;
    // micro-AP
    UCHAR wapi_group_key_set;
    UCHAR ap_11n_enabled;
    UCHAR pkt_fwd;
    // counters
    ULONG tx_pkt_count[CORA_MAX_TID];
    // request-layer settings and records
    UCHAR scan_block;
    UCHAR wps_session;
    UCHAR wmm_required;
    UCHAR wmm_qosinfo;
    UCHAR wmm_ac_status[CORA_WMM_AC_COUNT][3];
    UCHAR wpa_ie[CORA_WPA_IE_SIZE];
    UCHAR wpa_ie_len;
    UCHAR assoc_rsp_buf[CORA_ASSOC_RSP_BUF_SIZE];
    ULONG assoc_rsp_size;
    USHORT eapol_stats_last[CORA_EAPOL_COUNTERS];
    cora_vs_ie vs_ie[CORA_VS_IE_SLOTS];
    cora_custom_ie custom_ie[CORA_CUSTOM_IE_SLOTS];
    // security requests: the other IEs of an association, the key read back last, the group key state
    UCHAR sec_flag_ext;
    UCHAR gtk_set;  // the firmware accepted a group key
    USHORT wep_key_curr_index;
    UCHAR wapi_ie[CORA_WPA_IE_SIZE];
    UCHAR gen_ie_buf[CORA_WPA_IE_SIZE];
    ULONG gen_ie_buf_len;
    USHORT aes_key_len;
    UCHAR aes_key[CORA_AES_KEY_SIZE];
};

// One TID's aggregation priorities: 0 to 7 (higher wins) or 0xFF (no aggregation).
struct cora_aggr_prio {
    UCHAR ampdu_prio;
    UCHAR ampdu_prio_in_use;
    UCHAR amsdu_prio;
};

// Receive-side block-ack state of an interface.
constexpr USHORT CORA_RX_SEQ_NONE = 0xFFFF;
struct cora_rx_ba_state {
    USHORT rx_seq[CORA_MAX_TID];               // last sequence number received per TID, CORA_RX_SEQ_NONE for none
    UCHAR attempted_bssid[CORA_MAC_ADDR_LEN];  // BSS of the last association, ad hoc start or join command
    UCHAR attempted_bssid_valid;
};

// One peer's transmit queue of one TID (the WMM queues).
struct ra_list {
    cora_list_node link;    // in its TID's list
    cora_list buf_head;     // queued cora_buffer records; guarded by the interface's WMM lock
    UCHAR ra[CORA_MAC_ADDR_LEN];
    ULONG total_pkts_size;  // bytes queued
    USHORT packet_count;    // frames queued since creation or the last block-ack retry; never lowered by sending
    UCHAR ba_packet_threshold;
    ULONG is_11n_enabled;
};

// One transmit block-ack stream of an interface.
constexpr ULONG TX_BA_SETTING_UP = 1;
constexpr ULONG TX_BA_ESTABLISHED = 2;
struct tx_ba_stream_tbl {
    cora_list_node link;
    ULONG tid;
    UCHAR ra[CORA_MAC_ADDR_LEN];
    ULONG ba_status;
};

// The block-ack parameters: timeout and window offered in our requests, window granted to a peer.
struct cora_addba_param {
    ULONG timeout;
    ULONG tx_win_size;
    ULONG rx_win_size;
};

struct cora_private {
    cora_adapter* adapter;
    UCHAR bss_index;
    UCHAR bss_type;
    UCHAR bss_role;
    UCHAR bss_priority;
    UCHAR bss_num;
    UCHAR data_endpoint;
    UCHAR frame_type;
    UCHAR curr_addr[CORA_MAC_ADDR_LEN];
    USHORT curr_pkt_filter;
    ULONG tx_bf_cap;
    cora_role_state role;
    // WMM queues: RA lists per TID, the WMM lock and the two counters sharing it.
    cora_list tid_tbl[CORA_MAX_TID];
    void* wmm_lock;
    cora_locked_value tx_pkt_queued;
    cora_locked_value highest_queued_prio;
    // Frames on this interface's RA lists, exact: changed only under the WMM lock, read without it (an
    // interlocked read) so the scheduler passes an interface with nothing queued without taking its lock.
    LONG wmm_frames_listed;
    cora_list tx_ba_stream_tbl;
    cora_aggr_prio aggr_prio_tbl[CORA_MAX_TID];
    // WMM queue state beside the lists: round-robin points, counts, admission and ordering (WMM lock).
    ra_list* tid_curr_ra[CORA_MAX_TID];   // where each TID's round robin resumes
    ULONG wmm_pkts_queued[CORA_MAX_TID];
    ULONG wmm_ac_down[CORA_WMM_AC_COUNT]; // AC to the AC actually used
    UCHAR wmm_queue_priority[CORA_WMM_AC_COUNT];  // ACs from highest to lowest
    ULONG wmm_max_pkt_delay;              // milliseconds
    UCHAR wmm_rank_to_tid[CORA_MAX_TID];  // rank 0 (lowest) to 7 and its inverse, kept together
    UCHAR wmm_tid_to_rank[CORA_MAX_TID];
    UCHAR addba_reject[CORA_MAX_TID];
    cora_addba_param addba_param;
    ULONG tx_control;                     // default transmit control word
    ULONG tx_control_tid[CORA_MAX_TID];
    // Security state the block-ack decision reads.
    UCHAR wpa_enabled;
    UCHAR wpa2_enabled;
    UCHAR wpa_group_key_installed;
    UCHAR wapi_enabled;
    UCHAR adhoc_aes_enabled;  // an ad hoc AES key is in use
    UCHAR ibss_wpa2_enabled;  // WPA2 in an ad hoc network
    // Joining: the rates of the current association, the retry state, and the previous association kept while a
    // re-association is tried.
    UCHAR adhoc_is_link_sensed;
    USHORT assoc_retry;     // attempts made after a refusal for lack of room
    UCHAR assoc_retrying;
    // The network of the last association, ad hoc start or join, kept from its command until its answer.
    cora_bss_descriptor attempted_bss;
    UCHAR attempted_bss_valid;
    UCHAR attempted_bss_ht;  // it announced HT capabilities
    UCHAR assoc_data_rates[16];
    ULONG assoc_data_rates_len;
    ULONG prev_assoc_rsp_size;
    UCHAR prev_assoc_rsp_buf[500];
    ULONG prev_assoc_data_rates_len;
    UCHAR prev_assoc_data_rates[16];
    cora_list rx_reorder_tbl;
    void* rx_lock;
    cora_rx_ba_state rx_ba;
    cora_list sta_list;
    void* curr_bcn_lock;
    // Station connection state cleared on disconnect, and the saved copy of the current BSS's beacon body.
    UCHAR wapi_ie_len;
    USHORT conn_word;
    UCHAR* curr_bcn_buf;  // under curr_bcn_lock
    ULONG curr_bcn_size;
    cora_operations ops;
};

// ---------------------------------------------------------------------------------------------------------------
// Device record
// ---------------------------------------------------------------------------------------------------------------

enum cora_hw_status : ULONG {
    CORA_HW_READY = 0,
    CORA_HW_INITIALIZING = 1,
    CORA_HW_INIT_DONE = 2,
    CORA_HW_RESET = 3,
    CORA_HW_SHUTDOWN_REQUESTED = 4,
    CORA_HW_SHUTTING_DOWN = 5,
    CORA_HW_HS_STANDBY = 6,
    CORA_HW_SHUT_DOWN = 7,
};

enum cora_ps_state : ULONG {
    PS_STATE_AWAKE = 0,
    PS_STATE_PRE_SLEEP = 1,
    PS_STATE_SLEEP_CFM = 2,
    PS_STATE_SLEEP = 3,
};

// What a Wi-Fi Direct search looks for: mode 1 a device (its address), 2 a group owner (its group SSID record).
constexpr UCHAR CORA_WFD_FILTER_DEVICE = 1;
constexpr UCHAR CORA_WFD_FILTER_GO = 2;
struct cora_wfd_search_target {
    UCHAR mode;
    UCHAR device_addr[CORA_MAC_ADDR_LEN];
    ULONG ssid_len;
    UCHAR ssid[CORA_MAX_SSID_LEN];
};
static_assert(sizeof(cora_wfd_search_target) == 44);

// A request handler that runs as the main process (wlan_run_as_main_process), and the request waiting for it.
using cora_request_handler = cora_status (*)(cora_adapter* adapter, cora_ioctl_req* request);
struct cora_deferred_request {
    cora_ioctl_req* request;
    cora_request_handler handler;
};
constexpr ULONG CORA_DEFERRED_REQUESTS = 4;

struct cora_adapter {
    void* os_handle;
    cora_private* priv[CORA_MAX_BSS_NUM];
    UCHAR interface_count;
    cora_bss_prio_row bss_prio_tbl[CORA_MAX_BSS_NUM];
    // Bit p set while priority row p has members (changed with the row's member count, under its lock): the transmit
    // scan visits only those rows.
    volatile LONG bss_prio_rows;
    cora_callbacks callbacks;
    // registration settings
    ULONG init_cmd_mode;
    ULONG auto_deep_sleep_mode;
    ULONG ps_mode_setting;
    USHORT ps_param_mode_setting;
    ULONG max_tx_buf_setting;
    ULONG cfg_11d_setting;
    ULONG tx_bf_cap_setting;
    // locks and the single-runner flag
    void* adapter_lock;
    void* main_proc_lock;
    ULONG main_process_running;
    ULONG main_process_again;  // a kick came while a pass ran: the pass looks again before it ends
    UCHAR reorder_flush_due;   // a reorder window's timer expired: the next pass releases its frames
    // Requests that rewrite or read whole records of the main process, asked for while a pass ran: the pass runs
    // them (under main_proc_lock; a null request marks a free slot).
    cora_deferred_request deferred_requests[CORA_DEFERRED_REQUESTS];
    ULONG deferred_count;  // slots in use: changed under main_proc_lock, read whole without it
    // transmit buffer sizes
    USHORT max_tx_buf_size;
    USHORT tx_buf_size;
    USHORT curr_tx_buf_size;
    ULONG hw_status;
    ULONG current_event_id;
    cora_buffer* current_event_buf;
    UCHAR data_sent;
    UCHAR cmd_sent;
    UCHAR cmd_resp_received;
    UCHAR event_received;
    UCHAR data_received;
    // command engine
    USHORT seq_num;
    cmd_ctrl_node* cmd_pool;
    cmd_ctrl_node* curr_cmd;
    void* cmd_lock;
    void* scan_table_lock;
    ULONG cmd_timeout_count;
    // A command that timed out with its read still posted stays current; the OS side's time-out work asks the main
    // process to drop it (drop_timed_out, under main_proc_lock) when it is still the one that timed out.
    USHORT timed_out_seq;
    UCHAR timed_out_held;
    UCHAR drop_timed_out;
    USHORT last_init_cmd;
    UCHAR init_fw_reported;  // slot 1 has been told for this start-up
    // timers
    cora_timer device_hb_timer;
    cora_timer host_hb_timer;
    cora_timer cmd_timer;
    cora_timer hs_timer;
    cora_timer scan_timer;
    cora_timer wfd_ageout_timer;
    // queues
    cora_list cmd_free_q;
    cora_list cmd_pending_q;
    cora_list scan_pending_q;
    ULONG scan_in_progress;
    cora_list event_q;
    // 802.11d, regulatory
    ULONG state_11d;
    ULONG enable_11d;
    parsed_region_chan_11d parsed_region_chan;
    UCHAR local_power_constraint;
    region_chan universal_chan[2];
    region_chan region_chan_tbl[2];
    cora_domain_info domain_info;
    // 802.11h and spectrum measurement
    ULONG is_11h_enabled;
    ULONG is_11h_active;
    ULONG tx_disabled_11h;
    UCHAR min_tx_power_capability;
    UCHAR max_tx_power_capability;
    UCHAR meas_pending_token;  // dialog token of the awaited report, 0 for none
    UCHAR meas_last_report[CORA_MEAS_REPORT_SIZE];
    // scan table and scan parameters
    cora_bss_descriptor* scan_table;
    ULONG num_in_scan_table;
    USHORT scan_probes;
    UCHAR scan_type;
    ULONG scan_mode;
    USHORT scan_chan_gap;
    USHORT specific_scan_time;
    USHORT active_scan_time;
    USHORT passive_scan_time;
    UCHAR nlo_hint;  // bit 0: network-list-offload hint
    ULONG scan_progress[2];
    UCHAR wfd_search_flag;  // the search target below is live
    cora_wfd_search_target wfd_search_target;
    // data path and power save
    UCHAR tx_blocked;
    USHORT uapsd_ps_mode;
    USHORT ps_mode;
    ULONG ps_state;  // written by the main process; the receive path reads it whole
    // The sleep-confirm answer the receive path took, for the main process to act on: its header bytes, its length
    // and whether one waits. Under main_proc_lock.
    UCHAR sleep_cfm_resp[HOST_CMD_HEADER_SIZE];
    ULONG sleep_cfm_resp_len;
    ULONG sleep_cfm_resp_posted;
    USHORT sleep_period;
    cora_sleep_params sleep_params;
    UCHAR auto_deep_sleep_enabled;
    USHORT null_pkt_interval;
    USHORT null_pkt_enabled;  // the data path generates NULL packets
    USHORT multiple_dtim;
    USHORT bcn_miss_time_out;
    USHORT local_listen_interval;
    USHORT adhoc_awake_period;
    USHORT delay_to_ps;
    USHORT ps_param_mode;
    cora_buffer* sleep_cfm_buf;
    UCHAR auto_deep_sleep_at_init;
    UCHAR null_packet_due;
    // Written by the main process; requests and the heart-beat timers read them whole.
    UCHAR wakeup_requested;
    ULONG wakeup_attempted;
    UCHAR hs_configured;
    ULONG hs_conditions;
    UCHAR hs_gpio;
    UCHAR hs_gap;
    UCHAR hs_activated;
    ULONG hs_cancel_posted;  // the receive path found host sleep activated: the main process cancels it
    UCHAR ba_flush_flag;
    UCHAR current_event_body[CORA_EVENT_BODY_AREA];
    // hardware capabilities
    ULONG fw_release_number;
    USHORT number_of_antennas;
    ULONG fw_capability;
    USHORT region_code;
    UCHAR fw_bands;
    UCHAR adhoc_start_band;
    UCHAR config_bands;
    ULONG hw_ht_capability;
    ULONG usr_dot_11n_dev_cap_bg;
    ULONG usr_dot_11n_dev_cap_a;
    UCHAR hw_dev_mcs_support;
    UCHAR usr_dev_mcs_support;  // the copy the rate and power requests test for two spatial streams
    UCHAR htstream_cfg;
    UCHAR adhoc_11n_enabled;
    UCHAR hw_spec_extra;
    UCHAR chan_offset;
    USHORT radio_on;
    UCHAR hs_arp_filter[68];  // sent with the host-sleep configuration
    ULONG hs_arp_filter_len;
    // receive
    cora_list rx_data_q;
    ULONG skip_init_cmds;
    cora_debug_info dbg;
    USHORT pending_bridged_pkts;
    USHORT rx_pause_flag;
    cora_list bypass_txq;
    ULONG last_transfer_len;
    ULONG deauth_count;
    ULONG rstt_tstt;  // shared by the RSTT and TSTT requests; nothing reads it yet
    UCHAR scratch_area[CORA_SCRATCH_AREA_SIZE];
    UCHAR bcn_buf[CORA_BCN_BUF_SIZE];
    UCHAR* bcn_buf_end;
};
