// The wireless core's public interface: status and error words, registration, callback slots, buffers, requests, events, entry points.
#pragma once

#include <cstddef>

#include "core/cora_status.h"
#include "core/cora_types.h"

// ---------------------------------------------------------------------------------------------------------------
// Print levels (results and error words: core/cora_status.h)
// ---------------------------------------------------------------------------------------------------------------

// Print level bits of the print slot.
constexpr ULONG CORA_PRINT_MSG = 0x00000001;
constexpr ULONG CORA_PRINT_ASSERT = 0x00000002;
constexpr ULONG CORA_PRINT_ERROR = 0x00000004;
constexpr ULONG CORA_PRINT_DATA = 0x00000008;
constexpr ULONG CORA_PRINT_CMD = 0x00000010;
constexpr ULONG CORA_PRINT_EVENT = 0x00000020;
constexpr ULONG CORA_PRINT_IOCTL = 0x00000080;
constexpr ULONG CORA_PRINT_DATA_DETAIL = 0x00010000;
constexpr ULONG CORA_PRINT_ENTRY = 0x10000000;
constexpr ULONG CORA_PRINT_WARN = 0x20000000;
constexpr ULONG CORA_PRINT_INFO = 0x40000000;
// With this bit the print slot receives (label, data pointer, length) instead of a format and its arguments.
constexpr ULONG CORA_PRINT_HEXDUMP = 0x80000000;

// ---------------------------------------------------------------------------------------------------------------
// Interfaces, ports, actions
// ---------------------------------------------------------------------------------------------------------------

constexpr ULONG CORA_MAX_BSS_NUM = 16;

constexpr ULONG CORA_BSS_TYPE_STA = 0;
constexpr ULONG CORA_BSS_TYPE_UAP = 1;
constexpr ULONG CORA_BSS_TYPE_WFD = 2;

constexpr ULONG CORA_BSS_ROLE_STA = 0;
constexpr ULONG CORA_BSS_ROLE_UAP = 1;
constexpr UCHAR CORA_BSS_ROLE_ANY = 0xff;

// USB ports: the port argument of the write and read slots and of cora_recv.
constexpr ULONG CORA_USB_EP_CTRL = 0;
constexpr ULONG CORA_USB_EP_CMD_EVENT = 1;
constexpr ULONG CORA_USB_EP_DATA = 2;

// Request actions (not the host command action words).
constexpr ULONG CORA_ACT_SET = 1;
constexpr ULONG CORA_ACT_GET = 2;
constexpr ULONG CORA_ACT_CANCEL = 3;

// Request groups (request_id) and sub-commands (the first u32 of the payload).
constexpr ULONG CORA_IOCTL_SCAN = 0x00010000;
constexpr ULONG CORA_IOCTL_BSS = 0x00020000;
constexpr ULONG CORA_IOCTL_RADIO_CFG = 0x00030000;
constexpr ULONG CORA_IOCTL_SNMP_MIB = 0x00040000;
constexpr ULONG CORA_IOCTL_GET_INFO = 0x00050000;
constexpr ULONG CORA_IOCTL_SEC_CFG = 0x00060000;
constexpr ULONG CORA_IOCTL_RATE = 0x00070000;
constexpr ULONG CORA_IOCTL_POWER_CFG = 0x00080000;
constexpr ULONG CORA_IOCTL_PM_CFG = 0x00090000;
constexpr ULONG CORA_IOCTL_WMM_CFG = 0x000A0000;
constexpr ULONG CORA_IOCTL_WPS_CFG = 0x000B0000;
constexpr ULONG CORA_IOCTL_11N_CFG = 0x000C0000;
constexpr ULONG CORA_IOCTL_11D_CFG = 0x000D0000;
constexpr ULONG CORA_IOCTL_REG_MEM = 0x000E0000;
constexpr ULONG CORA_IOCTL_MFR_CFG = 0x00100000;
constexpr ULONG CORA_IOCTL_11H_CFG = 0x00110000;
constexpr ULONG CORA_IOCTL_WFD_CFG = 0x00120000;
constexpr ULONG CORA_IOCTL_CODE_UPGRADE = 0x00130000;
constexpr ULONG CORA_IOCTL_MISC_CFG = 0x00200000;

constexpr ULONG CORA_OID_SCAN_NORMAL = 0x00010001;
constexpr ULONG CORA_OID_SCAN_SPECIFIC_SSID = 0x00010002;
constexpr ULONG CORA_OID_SCAN_USER_CONFIG = 0x00010003;
constexpr ULONG CORA_OID_SCAN_COMBO = 0x00010004;
constexpr ULONG CORA_OID_SCAN_CONFIG = 0x00010005;
constexpr ULONG CORA_OID_SCAN_CURRENT_BSS = 0x00010006;
constexpr ULONG CORA_OID_SCAN_TABLE_FLUSH = 0x00010007;
constexpr ULONG CORA_OID_SCAN_STATE = 0x00010008;
constexpr ULONG CORA_OID_BG_SCAN = 0x00010009;
constexpr ULONG CORA_OID_SCAN_NLO_CFG = 0x0001000A;
constexpr ULONG CORA_OID_SCAN_P2P_DEVICE_PRESENT = 0x0001000B;
constexpr ULONG CORA_OID_SCAN_CANCEL = 0x0001000C;

constexpr ULONG CORA_OID_BSS_START = 0x00020001;
constexpr ULONG CORA_OID_BSS_STOP = 0x00020002;
constexpr ULONG CORA_OID_BSS_MODE = 0x00020003;
constexpr ULONG CORA_OID_BSS_CHANNEL = 0x00020004;
constexpr ULONG CORA_OID_BSS_CHANNEL_LIST = 0x00020005;
constexpr ULONG CORA_OID_BSS_MAC_ADDR = 0x00020006;
constexpr ULONG CORA_OID_BSS_MULTICAST_LIST = 0x00020007;
constexpr ULONG CORA_OID_BSS_FIND_BSS = 0x00020008;
constexpr ULONG CORA_OID_BSS_BCN_INTERVAL = 0x00020009;
constexpr ULONG CORA_OID_IBSS_ATIM_WINDOW = 0x0002000A;
constexpr ULONG CORA_OID_IBSS_CHANNEL = 0x0002000B;
constexpr ULONG CORA_OID_BSS_FIND_BSS_EX = 0x00020010;
constexpr ULONG CORA_OID_BSS_GET_BSS_CANDIDATE_LIST = 0x00020011;
constexpr ULONG CORA_OID_BSS_SSID_CHANNEL = 0x00020012;
constexpr ULONG CORA_OID_BSS_ROLE = 0x00020013;
constexpr ULONG CORA_OID_PACKET_FILTER = 0x00020014;
constexpr ULONG CORA_OID_BSS_RECEIVE_COALESCE_FILTER = 0x00020015;

constexpr ULONG CORA_OID_RADIO_CTRL = 0x00030001;
constexpr ULONG CORA_OID_BAND_CFG = 0x00030002;
constexpr ULONG CORA_OID_ANT_CFG = 0x00030003;

constexpr ULONG CORA_OID_SNMP_MIB_RTS_THRESHOLD = 0x00040001;
constexpr ULONG CORA_OID_SNMP_MIB_FRAG_THRESHOLD = 0x00040002;
constexpr ULONG CORA_OID_SNMP_MIB_RETRY_COUNT = 0x00040003;

constexpr ULONG CORA_OID_GET_STATS = 0x00050001;
constexpr ULONG CORA_OID_GET_SIGNAL = 0x00050002;
constexpr ULONG CORA_OID_GET_FW_INFO = 0x00050003;
constexpr ULONG CORA_OID_GET_VER_EXT = 0x00050004;
constexpr ULONG CORA_OID_GET_BSS_INFO = 0x00050005;
constexpr ULONG CORA_OID_GET_DEBUG_INFO = 0x00050006;
constexpr ULONG CORA_OID_ADAPTER_BUSY = 0x00050007;  // a full request id, not a sub-command

constexpr ULONG CORA_OID_SEC_CFG_AUTH_MODE = 0x00060001;
constexpr ULONG CORA_OID_SEC_CFG_ENCRYPT_MODE = 0x00060002;
constexpr ULONG CORA_OID_SEC_CFG_WPA_ENABLED = 0x00060003;
constexpr ULONG CORA_OID_SEC_CFG_ENCRYPT_KEY = 0x00060004;
constexpr ULONG CORA_OID_SEC_CFG_WAPI_ENABLED = 0x00060005;
constexpr ULONG CORA_OID_SEC_CFG_PORT_CTRL_ENABLED = 0x00060006;
constexpr ULONG CORA_OID_SEC_CFG_ENABLE_SECURITY = 0x00060008;

constexpr ULONG CORA_OID_RATE_CFG = 0x00070001;
constexpr ULONG CORA_OID_GET_DATA_RATE = 0x00070002;
constexpr ULONG CORA_OID_SUPPORTED_RATE = 0x00070003;

constexpr ULONG CORA_OID_POWER_CFG = 0x00080001;
constexpr ULONG CORA_OID_POWER_CFG_EXT = 0x00080002;

constexpr ULONG CORA_OID_PM_CFG_IEEE_PS = 0x00090001;
constexpr ULONG CORA_OID_PM_CFG_HS_CFG = 0x00090002;
constexpr ULONG CORA_OID_PM_CFG_INACTIVITY_TO = 0x00090003;
constexpr ULONG CORA_OID_PM_CFG_DEEP_SLEEP = 0x00090004;
constexpr ULONG CORA_OID_PM_CFG_SLEEP_PD = 0x00090005;
constexpr ULONG CORA_OID_PM_CFG_PS_CFG = 0x00090006;
constexpr ULONG CORA_OID_PM_CFG_SLEEP_PARAMS = 0x00090007;

constexpr ULONG CORA_OID_WMM_CFG_ENABLE = 0x000A0001;
constexpr ULONG CORA_OID_WMM_CFG_QOS = 0x000A0002;
constexpr ULONG CORA_OID_WMM_CFG_ADDTS = 0x000A0003;
constexpr ULONG CORA_OID_WMM_CFG_DELTS = 0x000A0004;
constexpr ULONG CORA_OID_WMM_CFG_QUEUE_CONFIG = 0x000A0005;
constexpr ULONG CORA_OID_WMM_CFG_QUEUE_STATS = 0x000A0006;
constexpr ULONG CORA_OID_WMM_CFG_QUEUE_STATUS = 0x000A0007;
constexpr ULONG CORA_OID_WMM_CFG_TS_STATUS = 0x000A0008;

constexpr ULONG CORA_OID_WPS_CFG_SESSION = 0x000B0001;

constexpr ULONG CORA_OID_11D_CFG_ENABLE = 0x000D0001;
constexpr ULONG CORA_OID_11D_CLR_CHAN_TABLE = 0x000D0002;

constexpr ULONG CORA_OID_REG_RW = 0x000E0001;
constexpr ULONG CORA_OID_EEPROM_RD = 0x000E0002;
constexpr ULONG CORA_OID_MEM_RW = 0x000E0003;

constexpr ULONG CORA_OID_MFR_MODULE_CFG = 0x00100001;
constexpr ULONG CORA_OID_MFR_INTF_CTRL = 0x00100002;

constexpr ULONG CORA_OID_11H_CHANNEL_CHECK = 0x00110001;
constexpr ULONG CORA_OID_11H_LOCAL_POWER_CONSTRAINT = 0x00110002;

constexpr ULONG CORA_OID_WFD_P2P_IE_PARAMS = 0x00120001;
constexpr ULONG CORA_OID_WFD_CONFIG_PARAMS = 0x00120002;
constexpr ULONG CORA_OID_WFD_MODE_CONFIG = 0x00120003;
constexpr ULONG CORA_OID_WFD_SEND_ACTION_FRAME = 0x00120004;
constexpr ULONG CORA_OID_WFD_GO_OP_PARAMS = 0x00120005;

constexpr ULONG CORA_OID_CODE_UPGRADE = 0x00130001;

constexpr ULONG CORA_OID_MISC_GEN_IE = 0x00200001;
constexpr ULONG CORA_OID_MISC_REGION = 0x00200002;
constexpr ULONG CORA_OID_MISC_WARM_RESET = 0x00200003;
constexpr ULONG CORA_OID_MISC_HEART_BEAT = 0x00200004;
constexpr ULONG CORA_OID_MISC_HOST_CMD = 0x00200005;
constexpr ULONG CORA_OID_MISC_SYS_CLOCK = 0x00200006;
constexpr ULONG CORA_OID_MISC_SOFT_RESET = 0x00200007;
constexpr ULONG CORA_OID_MISC_WWS = 0x00200008;
constexpr ULONG CORA_OID_MISC_VS_IE = 0x00200009;
constexpr ULONG CORA_OID_MISC_GET_ASSOC_RSP = 0x0020000A;
constexpr ULONG CORA_OID_MISC_INIT_SHUTDOWN = 0x0020000B;
constexpr ULONG CORA_OID_MISC_CUSTOM_IE = 0x0020000C;
constexpr ULONG CORA_OID_MISC_DOT11_STATISTICS = 0x0020000D;
constexpr ULONG CORA_OID_MISC_EAPOL_STATISTICS = 0x0020000E;
constexpr ULONG CORA_OID_MISC_LINK_STATISTICS = 0x0020000F;
constexpr ULONG CORA_OID_MISC_TIMESLICE_STATISTICS = 0x00200010;
constexpr ULONG CORA_OID_MISC_TIMESLICE_SETTINGS = 0x00200011;
constexpr ULONG CORA_OID_MISC_AUTHORIZED_DEVICE_LIST = 0x00200012;
constexpr ULONG CORA_OID_MISC_DEVICE_BOOT_STATUS = 0x00200013;
constexpr ULONG CORA_OID_MISC_LEAKY_AP_REQ = 0x00200014;
constexpr ULONG CORA_OID_MISC_HW_STATE = 0x00200015;
constexpr ULONG CORA_OID_MISC_FLUSH_ADAPTER = 0x00200016;
constexpr ULONG CORA_OID_MISC_FLUSH_PACKETS = 0x00200017;
constexpr ULONG CORA_OID_MISC_NET_MONITOR = 0x00200018;
constexpr ULONG CORA_OID_MISC_SUBSCRIBE_EVENT = 0x00200019;
constexpr ULONG CORA_OID_MISC_SET_RSTT = 0x0020001A;
constexpr ULONG CORA_OID_MISC_SET_TSTT = 0x0020001B;
constexpr ULONG CORA_OID_MISC_RSN_REKEY_PARAMS = 0x0020001C;
constexpr ULONG CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET = 0x0020001D;
constexpr ULONG CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_DEL = 0x0020001E;
constexpr ULONG CORA_OID_MISC_WOWLAN_PATTERN_ENABLE = 0x0020001F;
constexpr ULONG CORA_OID_MISC_MEF_CFG = 0x00200020;
constexpr ULONG CORA_OID_MISC_MEF_CFG_ENH = 0x00200021;
constexpr ULONG CORA_OID_MISC_MEF_CFG_ENH_DEL = 0x00200022;
constexpr ULONG CORA_OID_MISC_GET_NLO_HINT = 0x00200023;

// Minimum payload of each group that checks one (bytes).
constexpr ULONG CORA_BSS_PAYLOAD_MIN = 135216;
constexpr ULONG CORA_RADIO_PAYLOAD_MIN = 20;
constexpr ULONG CORA_SNMP_PAYLOAD_MIN = 8;
constexpr ULONG CORA_SEC_PAYLOAD_MIN = 84;
constexpr ULONG CORA_RATE_PAYLOAD_MIN = 36;
constexpr ULONG CORA_POWER_PAYLOAD_MIN = 520;
constexpr ULONG CORA_PM_PAYLOAD_MIN = 32;
constexpr ULONG CORA_WMM_PAYLOAD_MIN = 340;
constexpr ULONG CORA_WPS_PAYLOAD_MIN = 8;
constexpr ULONG CORA_11D_PAYLOAD_MIN = 8;
constexpr ULONG CORA_REG_MEM_PAYLOAD_MIN = 264;
constexpr ULONG CORA_MFR_PAYLOAD_MIN = 8;
constexpr ULONG CORA_11H_PAYLOAD_MIN = 8;
constexpr ULONG CORA_WFD_PAYLOAD_MIN = 1244;
constexpr ULONG CORA_MISC_PAYLOAD_MIN = 3160;
constexpr ULONG CORA_INFO_PAYLOAD_SIZE = 4548;  // what the OS side allocates for the information group

// ---------------------------------------------------------------------------------------------------------------
// Buffers, requests, events, firmware image
// ---------------------------------------------------------------------------------------------------------------

// The links every core list node begins with.
struct cora_list_node {
    cora_list_node* prev;
    cora_list_node* next;
};

// cora_buffer flags.
constexpr ULONG CORA_BUF_FLAG_TXPD_DONE = 0x01;       // the transmit queues put a descriptor in front
constexpr ULONG CORA_BUF_FLAG_OS_TX = 0x02;           // an OS transmit buffer: goes back through slot 3
constexpr ULONG CORA_BUF_FLAG_CORE_MEMORY = 0x04;     // allocated by the core from memory: freed through slot 18
constexpr ULONG CORA_BUF_FLAG_BRIDGED = 0x08;         // micro-AP forwarded frame
constexpr ULONG CORA_BUF_FLAG_AGGR_COPY = 0x20;       // a packet copied out of a received USB aggregate
constexpr ULONG CORA_BUF_FLAG_PROC_STAMPED = 0x40;    // its transfer's de-aggregation set the processing time
constexpr ULONG CORA_BUF_FLAG_WAKEUP_PACKET = 0x80;   // the frame woke the host
constexpr ULONG CORA_BUF_FLAG_COALESCE_MATCH = 0x100;  // a coalescing filter matched

// cora_buffer types.
constexpr ULONG CORA_BUF_TYPE_CMD = 1;            // command, response or event
constexpr ULONG CORA_BUF_TYPE_DATA = 2;
constexpr ULONG CORA_BUF_TYPE_PREFIXED_DATA = 4;  // data with an 8-byte transmit prefix

// The descriptor of every buffer that crosses between the OS side and the core.
struct cora_buffer {
    cora_list_node link;          // the buffer's node in one core list at a time
    ULONG error_word;             // CORA_ERROR_* when the core refuses or fails the buffer
    ULONG flags;                  // CORA_BUF_FLAG_*
    ULONG bss_index;              // interface slot
    ULONG reserved;               // cleared by both allocators
    UCHAR* data;                  // start of the data area
    ULONG data_offset;            // first valid byte, counted from data
    ULONG data_len;               // valid bytes
    ULONG buffer_type;            // CORA_BUF_TYPE_*
    ULONG rx_word;                // used by the receive paths
    ULONG priority;               // user priority / TID
    ULONG rx_time_sec;            // receive stamp; on a transmit frame the time it was queued
    ULONG rx_time_usec;
    ULONG proc_time_sec;          // processing stamp of the receive path
    ULONG proc_time_usec;
    cora_buffer* parent_buffer;   // the aggregate a frame was cut from
    ULONG child_count;            // on an aggregate: frames cut from it still upstream
    UCHAR tx_control;
    UCHAR rx_rate;
    LONG signal;
    ULONG rx_freq;                // MHz
    UCHAR rx_flags;
};

// A request handed to cora_ioctl. The OS side's wrapper puts its own words behind these.
struct cora_ioctl_req {
    ULONG status_word;   // 0, or why the core refused or failed the request
    ULONG bss_index;     // the interface whose role handles the request
    ULONG request_id;    // group id 0xNN0000
    ULONG action;        // CORA_ACT_SET, CORA_ACT_GET, CORA_ACT_CANCEL
    UCHAR* payload;      // first u32: the sub-command id
    ULONG payload_len;
    ULONG bytes_done;
    ULONG bytes_needed;
    void* reserved;      // 0 when issued; the core marks a completed request here so it never completes it twice
};

// The answer of CORA_OID_GET_BSS_INFO: the current network and the adapter's state around it.
constexpr ULONG CORA_BSS_INFO_SIZE = 148;
struct cora_bss_info {
    ULONG sub_command;
    ULONG bss_mode;
    ULONG ssid_len;
    UCHAR ssid[32];
    ULONG scan_table_idx;
    ULONG bss_chan;
    ULONG bss_freq;
    UCHAR bss_band;
    ULONG region_code;
    UCHAR country_code[3];
    ULONG media_connected;
    ULONG radio_on;
    ULONG max_power_level;
    ULONG min_power_level;
    ULONG adhoc_state;
    LONG bcn_nf_last;
    ULONG wep_enabled;
    ULONG is_hs_configured;
    ULONG auto_deep_sleep_enabled;
    UCHAR bssid[6];
    USHORT capability_info;
    USHORT listen_interval;
    USHORT aid;
    UCHAR peer_supp_rates[32];
};
static_assert(sizeof(cora_bss_info) == CORA_BSS_INFO_SIZE);
static_assert(offsetof(cora_bss_info, scan_table_idx) == 44 && offsetof(cora_bss_info, bss_band) == 56);
static_assert(offsetof(cora_bss_info, region_code) == 60 && offsetof(cora_bss_info, country_code) == 64);
static_assert(offsetof(cora_bss_info, media_connected) == 68 && offsetof(cora_bss_info, bssid) == 104);
static_assert(offsetof(cora_bss_info, aid) == 114 && offsetof(cora_bss_info, peer_supp_rates) == 116);

// The answer (and, on a set, the source) of CORA_OID_GET_DEBUG_INFO: the engine's counters and rings.
constexpr ULONG CORA_DEBUG_INFO_SIZE = 4548;
constexpr ULONG CORA_DBG_TX_BA_STREAMS = 2;
constexpr ULONG CORA_DBG_RX_REORDER_TABLES = 16;
constexpr ULONG CORA_DBG_REORDER_SLOTS = 64;
struct cora_dbg_tx_ba_stream {
    USHORT tid;
    UCHAR ra[6];
};
struct cora_dbg_rx_reorder_table {
    USHORT tid;
    UCHAR ta[6];
    ULONG start_win;
    ULONG win_size;
    ULONG buffer[CORA_DBG_REORDER_SLOTS];
};
struct cora_debug_info_record {
    ULONG sub_command;
    ULONG unused;
    ULONG packets_out[8];
    ULONG max_tx_buf_size;
    ULONG tx_buf_size;
    ULONG curr_tx_buf_size;
    ULONG tx_tbl_num;
    cora_dbg_tx_ba_stream tx_tbl[CORA_DBG_TX_BA_STREAMS];
    ULONG rx_tbl_num;
    cora_dbg_rx_reorder_table rx_tbl[CORA_DBG_RX_REORDER_TABLES];
    USHORT ps_mode;
    ULONG ps_state;
    UCHAR is_deep_sleep;
    UCHAR pm_wakeup_card_req;
    ULONG pm_wakeup_fw_try;
    UCHAR is_hs_configured;
    UCHAR hs_activated;
    ULONG num_cmd_host_to_card_failure;
    ULONG num_cmd_sleep_cfm_host_to_card_failure;
    ULONG num_tx_host_to_card_failure;
    ULONG num_event_deauth;
    ULONG num_event_disassoc;
    ULONG num_event_link_lost;
    ULONG num_cmd_deauth;
    ULONG num_cmd_assoc_success;
    ULONG num_cmd_assoc_failure;
    ULONG num_tx_timeout;
    ULONG num_cmd_timeout;
    USHORT timeout_cmd_id;
    USHORT timeout_cmd_act;
    USHORT last_cmd_id[5];
    USHORT last_cmd_act[5];
    USHORT last_cmd_index;
    USHORT last_cmd_resp_id[5];
    USHORT last_cmd_resp_index;
    USHORT last_event[5];
    USHORT last_event_index;
    UCHAR data_sent;
    UCHAR cmd_sent;
    UCHAR cmd_resp_received;
};
static_assert(sizeof(cora_debug_info_record) == CORA_DEBUG_INFO_SIZE);
static_assert(offsetof(cora_debug_info_record, rx_tbl) == 76 && sizeof(cora_dbg_rx_reorder_table) == 272);
static_assert(offsetof(cora_debug_info_record, ps_mode) == 4428 && offsetof(cora_debug_info_record, ps_state) == 4432);
static_assert(offsetof(cora_debug_info_record, num_cmd_timeout) == 4488);
static_assert(offsetof(cora_debug_info_record, data_sent) == 4542);

// The record passed up through the event slot; valid only during the call. The body runs event_len bytes from
// `body` (at least 4 bytes, zeroed when event_len is 0).
struct cora_event {
    ULONG bss_index;
    ULONG event_id;
    ULONG event_len;
    UCHAR body[4];
};

inline const UCHAR* cora_event_body(const cora_event* event) {
    return reinterpret_cast<const UCHAR*>(event) + offsetof(cora_event, body);
}

// The firmware image handed to cora_dnld_fw.
struct cora_fw_image {
    ULONG reserved0;
    ULONG reserved1;
    const UCHAR* image;  // the download blocks; null: read through slot 0
    ULONG image_len;     // bytes of image; the download never reads past it
};

// Event ids raised through the event slot.
constexpr ULONG CORA_EVENT_ID_FW_UNKNOWN = 1;
constexpr ULONG CORA_EVENT_ID_FW_ADHOC_LINK_SENSED = 2;
constexpr ULONG CORA_EVENT_ID_FW_ADHOC_LINK_LOST = 3;
constexpr ULONG CORA_EVENT_ID_FW_DISCONNECTED = 4;
constexpr ULONG CORA_EVENT_ID_FW_MIC_ERR_UNI = 5;
constexpr ULONG CORA_EVENT_ID_FW_MIC_ERR_MUL = 6;
constexpr ULONG CORA_EVENT_ID_FW_BCN_RSSI_LOW = 7;
constexpr ULONG CORA_EVENT_ID_FW_BCN_RSSI_HIGH = 8;
constexpr ULONG CORA_EVENT_ID_FW_BCN_SNR_LOW = 9;
constexpr ULONG CORA_EVENT_ID_FW_BCN_SNR_HIGH = 10;
constexpr ULONG CORA_EVENT_ID_FW_MAX_FAIL = 11;
constexpr ULONG CORA_EVENT_ID_FW_DATA_RSSI_LOW = 12;
constexpr ULONG CORA_EVENT_ID_FW_DATA_RSSI_HIGH = 13;
constexpr ULONG CORA_EVENT_ID_FW_DATA_SNR_LOW = 14;
constexpr ULONG CORA_EVENT_ID_FW_DATA_SNR_HIGH = 15;
constexpr ULONG CORA_EVENT_ID_FW_LINK_QUALITY = 16;
constexpr ULONG CORA_EVENT_ID_FW_PORT_RELEASE = 17;
constexpr ULONG CORA_EVENT_ID_FW_PRE_BCN_LOST = 18;
constexpr ULONG CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE = 19;
constexpr ULONG CORA_EVENT_ID_FW_HS_WAKEUP = 20;
constexpr ULONG CORA_EVENT_ID_FW_DS_AWAKE = 21;
constexpr ULONG CORA_EVENT_ID_FW_BG_SCAN = 22;
constexpr ULONG CORA_EVENT_ID_FW_HEART_BEAT = 23;
constexpr ULONG CORA_EVENT_ID_FW_WEP_ICV_ERR = 24;
constexpr ULONG CORA_EVENT_ID_FW_STOP_TX = 25;
constexpr ULONG CORA_EVENT_ID_FW_START_TX = 26;
constexpr ULONG CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN = 27;
constexpr ULONG CORA_EVENT_ID_FW_BW_CHANGED = 28;
constexpr ULONG CORA_EVENT_ID_FW_HOSTWAKE_STAIE = 29;
constexpr ULONG CORA_EVENT_ID_FW_IBSS_CONNECT = 30;
constexpr ULONG CORA_EVENT_ID_FW_IBSS_DISCONNECT = 31;
constexpr ULONG CORA_EVENT_ID_UAP_FW_BSS_START = 32;
constexpr ULONG CORA_EVENT_ID_UAP_FW_BSS_ACTIVE = 33;
constexpr ULONG CORA_EVENT_ID_UAP_FW_BSS_IDLE = 34;
constexpr ULONG CORA_EVENT_ID_UAP_FW_MIC_COUNTERMEASURES = 35;
constexpr ULONG CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ = 36;
constexpr ULONG CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP = 37;
constexpr ULONG CORA_EVENT_ID_UAP_FW_BEACON = 38;
constexpr ULONG CORA_EVENT_ID_UAP_FW_STA_CONNECT = 39;
constexpr ULONG CORA_EVENT_ID_UAP_FW_STA_DISCONNECT = 40;
constexpr ULONG CORA_EVENT_ID_ASSOCIATION_START = 41;
constexpr ULONG CORA_EVENT_ID_WFD_TX_SENT = 42;
constexpr ULONG CORA_EVENT_ID_WFD_RX_RECEIVED = 43;
constexpr ULONG CORA_EVENT_ID_DRV_CONNECTED = 0x80000001;
constexpr ULONG CORA_EVENT_ID_DRV_DEFER_HANDLING = 0x80000002;
constexpr ULONG CORA_EVENT_ID_DRV_HS_ACTIVATED = 0x80000003;
constexpr ULONG CORA_EVENT_ID_DRV_HS_DEACTIVATED = 0x80000004;
constexpr ULONG CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM = 0x80000005;
constexpr ULONG CORA_EVENT_ID_DRV_PASSTHRU = 0x80000006;
constexpr ULONG CORA_EVENT_ID_DRV_SCAN_REPORT = 0x80000007;
constexpr ULONG CORA_EVENT_ID_DRV_MEAS_REPORT = 0x80000008;
constexpr ULONG CORA_EVENT_ID_DRV_REPORT_STRING = 0x80000009;
constexpr ULONG CORA_EVENT_ID_DRV_NLO_STATE_CHANGED = 0x8000000a;
constexpr ULONG CORA_EVENT_ID_DRV_BEACON_MSG = 0x8000000b;
constexpr ULONG CORA_EVENT_ID_DRV_ASSOC_REQ_MSG = 0x8000000c;
constexpr ULONG CORA_EVENT_ID_DRV_ASSOC_RSP_MSG = 0x8000000d;
constexpr ULONG CORA_EVENT_ID_DRV_MGMT_MSG = 0x8000000e;
constexpr ULONG CORA_EVENT_HOST_WAKEUP_REASON = 0x8000000f;
constexpr ULONG CORA_EVENT_HOST_WAKEUP_PACKET = 0x80000010;
constexpr ULONG CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY = 0x80000011;
constexpr ULONG CORA_EVENT_ID_DRV_DBG_DUMP = 0x80000012;
// Built by the OS side's Wi-Fi Direct when a group-owner stop has finished (never sent by the core).
constexpr ULONG CORA_EVENT_ID_DRV_GO_STOP_COMPLETE = 0x80000013;

// ---------------------------------------------------------------------------------------------------------------
// Registration and the callback slots
// ---------------------------------------------------------------------------------------------------------------

// The 36 OS services and upcalls. Every slot takes the OS handle first (print and assert get handle 0; slot 35
// takes none). Slot 0 may stay null.
struct cora_callbacks {
    cora_status (*os_get_fw_data)(void* handle, ULONG offset, ULONG length, UCHAR* destination);            // 0
    cora_status (*os_init_fw_complete)(void* handle, cora_status status);                                   // 1
    cora_status (*os_shutdown_fw_complete)(void* handle, cora_status status);                               // 2
    cora_status (*os_send_packet_complete)(void* handle, cora_buffer* buffer, cora_status status);          // 3
    cora_status (*os_tx_resume)(void* handle);                                                              // 4
    cora_status (*os_recv_complete)(void* handle, cora_buffer* buffer, ULONG port, cora_status status);     // 5
    cora_status (*os_recv_packet)(void* handle, cora_buffer* buffer);                                       // 6
    cora_status (*os_recv_flush)(void* handle);                                                             // 7
    cora_status (*os_recv_event)(void* handle, cora_event* event);                                          // 8
    cora_status (*os_ioctl_complete)(void* handle, cora_ioctl_req* request, cora_status status);            // 9
    cora_status (*os_alloc_cora_buffer)(void* handle, ULONG data_size, cora_buffer** buffer);               // 10
    cora_status (*os_free_cora_buffer)(void* handle, cora_buffer* buffer);                                  // 11
    cora_status (*os_write_data_async)(void* handle, cora_buffer* buffer, ULONG port);                      // 12
    cora_status (*os_get_cmd_urb_pending)(void* handle, UCHAR* pending, ULONG port);                        // 13
    cora_status (*os_write_data_sync)(void* handle, cora_buffer* buffer, ULONG port, ULONG milliseconds);   // 14
    cora_status (*os_read_data_sync)(void* handle, cora_buffer* buffer, ULONG port, ULONG milliseconds);    // 15
    cora_status (*os_malloc)(void* handle, ULONG size, ULONG flags, void** pointer);                        // 16
    cora_status (*os_realloc)(void* handle, ULONG size, ULONG flags, void** pointer);                       // 17
    cora_status (*os_mfree)(void* handle, void* pointer);                                                   // 18
    void* (*os_memset)(void* handle, void* destination, int byte, ULONG count);                             // 19
    void* (*os_memcpy)(void* handle, void* destination, const void* source, ULONG count);                   // 20
    void* (*os_memmove)(void* handle, void* destination, const void* source, ULONG count);                  // 21
    LONG (*os_memcmp)(void* handle, const void* a, const void* b, ULONG count);                             // 22
    cora_status (*os_get_system_time)(void* handle, ULONG* seconds, ULONG* microseconds);                   // 23
    cora_status (*os_init_timer)(void* handle, void** timer, void (*callback)(void* context), void* context);  // 24
    cora_status (*os_free_timer)(void* handle, void* timer);                                                // 25
    cora_status (*os_start_timer)(void* handle, void* timer, UCHAR periodic, ULONG milliseconds);           // 26
    cora_status (*os_stop_timer)(void* handle, void* timer);                                                // 27
    cora_status (*os_init_lock)(void* handle, void** lock);                                                 // 28
    cora_status (*os_free_lock)(void* handle, void* lock);                                                  // 29
    cora_status (*os_spin_lock)(void* handle, void* lock);                                                  // 30
    cora_status (*os_spin_unlock)(void* handle, void* lock);                                                // 31
    void (*os_print)(void* handle, ULONG level, const char* format, ...);                                   // 32
    void (*os_assert)(void* handle, ULONG condition);                                                       // 33
    cora_status (*os_main_process_kick)(void* handle);                                                      // 34
    cora_status (*os_ulong_add)(ULONG* sum, ULONG count, ...);                                              // 35
};

constexpr ULONG CORA_CALLBACK_SLOTS = 36;
static_assert(sizeof(cora_callbacks) == CORA_CALLBACK_SLOTS * sizeof(void*));

// Memory flags of slot 16.
constexpr ULONG CORA_MALLOC_FLAG_BUFFER = 1;

// One interface row of the registration.
struct cora_bss_attr {
    ULONG bss_type;      // CORA_BSS_TYPE_*
    ULONG frame_type;    // 0 Ethernet II, 1 802.3, 2 native 802.11
    ULONG active;        // 1: create an interface for this row
    ULONG bss_priority;  // row of the BSS priority table, 0 to 15
    ULONG bss_num;       // the firmware's interface number, 0 to 15
};

// Filled by the OS side for cora_register; the core keeps no pointer to it. Active rows are contiguous from row 0.
struct cora_registration {
    void* os_handle;
    cora_bss_attr bss_attr[CORA_MAX_BSS_NUM];
    cora_callbacks callbacks;
    ULONG init_cmd_mode;         // 1: no start-up command chain
    ULONG auto_deep_sleep_mode;  // 2: the station start-up leaves automatic deep sleep off
    ULONG ps_mode_setting;       // 2: start with power save off
    USHORT ps_param_mode;        // below 4; 0 is read as 1
    ULONG max_tx_buf_setting;    // 0x800, 0x1000 or 0x2000; anything else keeps 0x800
    ULONG cfg_11d_setting;       // 0 or 2: 802.11d disabled at start
    ULONG reserved0;
    ULONG reserved1;
    ULONG tx_bf_cap_setting;     // initial transmit-beamforming capability of every interface
};

struct cora_adapter;

// ---------------------------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------------------------

cora_status cora_register(const cora_registration* registration, cora_adapter** adapter);
cora_status cora_unregister(cora_adapter* adapter);
// Lets the core pass over a message the OS side would drop without calling the print slot: the OS side names the
// level mask its slot tests and its output switch (zero: off), both read at each message; the slot still makes its
// own full test. Set after cora_register, which clears it.
void cora_set_print_filter(const ULONG* levels, const ULONG* enabled);
cora_status cora_dnld_fw(cora_adapter* adapter, const cora_fw_image* image);
cora_status cora_report_fw_running(cora_adapter* adapter);
cora_status cora_init_fw(cora_adapter* adapter);
cora_status cora_shutdown_fw(cora_adapter* adapter);
// Completes every command still queued or in flight as cancelled, once the device can no longer answer.
cora_status cora_cancel_cmds(cora_adapter* adapter);
cora_status cora_main_process(cora_adapter* adapter);
cora_status cora_send_packet(cora_adapter* adapter, cora_buffer* buffer);
cora_status cora_write_data_async_complete(cora_adapter* adapter, cora_buffer* buffer, ULONG port, cora_status status);
cora_status cora_recv(cora_adapter* adapter, cora_buffer* buffer, ULONG port);
UCHAR cora_is_cmd_downloaded(cora_adapter* adapter);
cora_status handle_cancel_cmd(cora_adapter* adapter);
// Asks the main process to fail the command that timed out with its read still posted, when it is still the one
// in flight (its request completes once with CORA_ERROR_CMD_TIMEOUT); the caller kicks the main process after.
// CORA_STATUS_EMPTY when no timed-out command is held.
cora_status cora_cancel_timed_out_cmd(cora_adapter* adapter);
cora_status cora_recv_packet_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status);
cora_status cora_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status cora_get_adapter_size(void* ignored, ULONG* size);
