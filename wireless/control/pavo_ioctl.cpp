// pavo_ioctl: the core request block, its issue and completion, and the per-class completions that read the answers.
#include "control/pavo_ioctl.h"

#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "platform/irql.h"

namespace {

// The caller's words in front of the request.
struct pavo_ioctl_hidden {
    // The callback pavo_ioctl_complete invokes after the class completion has run; it stays null
    // until pavo_set_ioctl_completion sets it, and while it is null the request is freed without
    // calling anyone back.
    pavo_ioctl_completion completion;
    // Passed back unchanged as the last argument of the completion callback.
    PVOID completion_context;
    // Placed in the per-processor completion-owner slot while the callback runs, so
    // pavo_completion_owns_pending_oid can tell whether the running callback belongs to the OID
    // that is still pending.
    NDIS_OID_REQUEST* owner;  // the OID pending when the request was issued
};
// pavo_alloc_ioctl_req lays out one block in this order: this hidden header, then the
// pavo_ioctl_req, then the payload bytes, then PAVO_IOCTL_TAIL extra bytes. HEAD is everything
// that comes before the payload.
constexpr ULONG PAVO_IOCTL_HEAD = sizeof(pavo_ioctl_hidden) + sizeof(pavo_ioctl_req);
// Extra bytes allocated after the payload; they also count toward the allocator's overflow bound.
constexpr ULONG PAVO_IOCTL_TAIL = 4;

// Steps back over the hidden header, so it is valid only for a request that came from
// pavo_alloc_ioctl_req, because only that block has the header directly in front of the request.
pavo_ioctl_hidden* pavo_ioctl_hidden_of(pavo_ioctl_req* preq) {
    return reinterpret_cast<pavo_ioctl_hidden*>(reinterpret_cast<UCHAR*>(preq) - sizeof(pavo_ioctl_hidden));
}

// True when [offset, offset + length) lies inside the payload.
bool pavo_ioctl_fits(const pavo_ioctl_req* preq, ULONG offset, ULONG length) {
    // Checks offset <= payload_len first and then length <= payload_len - offset, so offset +
    // length is never computed and cannot wrap. For example, with payload_len 30 and offset 4, a
    // length of 26 fits and 27 does not; offset 31 fails before the subtraction. A null payload
    // never fits.
    return preq->core.payload != nullptr && offset <= preq->core.payload_len &&
           length <= preq->core.payload_len - offset;
}

// A u32 of the answer at a payload offset, when the payload holds it.
bool pavo_ioctl_read_u32(const pavo_ioctl_req* preq, ULONG offset, ULONG* pvalue) {
    // Reads through memcpy so the payload offset need not be aligned for a ULONG; when the word
    // does not fit, *pvalue is left untouched.
    if (!pavo_ioctl_fits(preq, offset, sizeof(ULONG))) return false;
    __builtin_memcpy(pvalue, preq->core.payload + offset, sizeof(ULONG));
    return true;
}

// Reads a 16-bit field and zero-extends it into a ULONG, so callers can compare it against ULONG
// limits and multiply it without another conversion; when the field does not fit, *pvalue is left
// untouched.
bool pavo_ioctl_read_u16(const pavo_ioctl_req* preq, ULONG offset, ULONG* pvalue) {
    USHORT value = 0;
    if (!pavo_ioctl_fits(preq, offset, sizeof(USHORT))) return false;
    __builtin_memcpy(&value, preq->core.payload + offset, sizeof(USHORT));
    *pvalue = value;
    return true;
}

// Hands the caller the answer where it lies in the payload; an answer that does not fit is refused.
cora_status pavo_ioctl_point_at(pavo_ioctl_req* preq, ULONG offset, ULONG length) {
    // A refusal clears both result fields, so the caller never keeps a stale pointer;
    // pavo_ioctl_complete then turns the INVALID_DATA into the status passed to the callback.
    if (!pavo_ioctl_fits(preq, offset, length)) {
        PAVO_LOG_E("Answer <%u, %u> does not fit the request payload of %u bytes\n", offset, length,
                   preq->core.payload_len);
        preq->result_buf = nullptr;
        preq->result_len = 0;
        return CORA_STATUS_INVALID_DATA;
    }
    // The caller's own buffer is replaced by a pointer into the request block. pavo_ioctl_complete
    // frees that block right after the callback returns, so the answer can be read only during the
    // callback.
    preq->result_buf = preq->core.payload + offset;
    preq->result_len = length;
    return CORA_STATUS_SUCCESS;
}

// Copies a counted answer (count bytes at offset) into the caller's result buffer, at most its length.
cora_status pavo_ioctl_copy_counted(pavo_ioctl_req* preq, ULONG offset, ULONG count) {
    // The whole counted answer must lie inside the payload, even when the caller's buffer would
    // take only part of it.
    if (!pavo_ioctl_fits(preq, offset, count)) {
        PAVO_LOG_E("Answer <%u, %u> does not fit the request payload of %u bytes\n", offset, count,
                   preq->core.payload_len);
        preq->result_len = 0;
        return CORA_STATUS_INVALID_DATA;
    }
    // With no caller buffer the answer is still bounds-checked, but nothing is copied and
    // result_len keeps its previous value.
    if (preq->result_buf == nullptr) return CORA_STATUS_SUCCESS;
    // Truncates to the caller's length: with count 12 and result_len 8, 8 bytes are copied and
    // result_len becomes 8; with count 0 nothing is copied and result_len becomes 0.
    const ULONG copied = count < preq->result_len ? count : preq->result_len;
    if (copied != 0) __builtin_memcpy(preq->result_buf, preq->core.payload + offset, copied);
    preq->result_len = copied;
    return CORA_STATUS_SUCCESS;
}

// Copies one u32 of the answer into the first word of an attached result buffer.
cora_status pavo_ioctl_copy_word(pavo_ioctl_req* preq, ULONG offset) {
    // The word is read before the buffer is checked, so an answer too short to hold it is refused
    // even when no buffer is attached.
    ULONG value = 0;
    if (!pavo_ioctl_read_u32(preq, offset, &value)) return CORA_STATUS_INVALID_DATA;
    // A buffer shorter than a ULONG receives nothing, yet the call still succeeds; result_len is
    // not changed here in either case.
    if (preq->result_buf != nullptr && preq->result_len >= sizeof(ULONG)) {
        __builtin_memcpy(preq->result_buf, &value, sizeof(value));
    }
    return CORA_STATUS_SUCCESS;
}

// One row of a name table: a sub-command value and its macro spelling, used only for log lines.
struct pavo_ioctl_name {
    ULONG sub_command;
    const char* name;
};

// How a class logs: the class line per direction, whether sub-command lines end in " complete", the unknown lines.
enum pavo_ioctl_unknown_form : UCHAR {
    PAVO_UNKNOWN_FULL,   // W "... 0x%08x::0x%08x completed with status <0x%08x, 0x%08x>"
    PAVO_UNKNOWN_SHORT,  // I "... <%x, %x>" with the sub-command and the status word
};

// Describes how one request class logs its completions; each completion picks the get or set half
// of every pair according to the direction of the request.
struct pavo_ioctl_class {
    // The class's request id, the same value as in its row of pavo_ioctl_completion_table.
    ULONG req_id;
    // Start of the first line every get completion of the class logs, followed by the sub-command
    // and the status name.
    const char* get_line;
    const char* set_line;
    // When true, the line for a known sub-command ends in " complete".
    bool complete_suffix;
    pavo_ioctl_unknown_form unknown_form;
    // Start of the line logged for a get sub-command that get_names does not contain; unknown_form
    // decides what follows it.
    const char* get_unknown;
    const char* set_unknown;
    // Pointer and row count of the names a get completion recognises. The get and set tables may
    // be different arrays or, as with kMisc, overlapping ranges of one array.
    const pavo_ioctl_name* get_names;
    ULONG get_count;
    const pavo_ioctl_name* set_names;
    ULONG set_count;
    // Classes built without it, such as those from PAVO_PLAIN_CLASS and the rate class, skip the
    // zero sub-command assertion in pavo_ioctl_log_only.
    const char* sub_command_check = nullptr;  // the assertion text of a class whose completions carry a sub-command
};

// Stringizes the macro name so the log shows the symbol; for example,
// PAVO_NAME(CORA_OID_BSS_START) gives {CORA_OID_BSS_START, "CORA_OID_BSS_START"}.
#define PAVO_NAME(sub) {sub, #sub}

// The scan get and set tables share their first five rows; only get names the state and
// device-present sub-commands, and only set names the table flush and background scan.
constexpr pavo_ioctl_name kScanGet[] = {
    PAVO_NAME(CORA_OID_SCAN_NORMAL), PAVO_NAME(CORA_OID_SCAN_SPECIFIC_SSID), PAVO_NAME(CORA_OID_SCAN_USER_CONFIG),
    PAVO_NAME(CORA_OID_SCAN_COMBO),  PAVO_NAME(CORA_OID_SCAN_CONFIG),        PAVO_NAME(CORA_OID_SCAN_STATE),
    PAVO_NAME(CORA_OID_SCAN_P2P_DEVICE_PRESENT)};
constexpr pavo_ioctl_name kScanSet[] = {
    PAVO_NAME(CORA_OID_SCAN_NORMAL), PAVO_NAME(CORA_OID_SCAN_SPECIFIC_SSID), PAVO_NAME(CORA_OID_SCAN_USER_CONFIG),
    PAVO_NAME(CORA_OID_SCAN_COMBO),  PAVO_NAME(CORA_OID_SCAN_CONFIG),        PAVO_NAME(CORA_OID_SCAN_TABLE_FLUSH),
    PAVO_NAME(CORA_OID_BG_SCAN)};
// GET names all but the last row.
constexpr pavo_ioctl_name kBss[] = {
    PAVO_NAME(CORA_OID_BSS_START),        PAVO_NAME(CORA_OID_BSS_STOP),
    PAVO_NAME(CORA_OID_BSS_MODE),         PAVO_NAME(CORA_OID_BSS_CHANNEL),
    PAVO_NAME(CORA_OID_BSS_CHANNEL_LIST), PAVO_NAME(CORA_OID_BSS_MAC_ADDR),
    PAVO_NAME(CORA_OID_BSS_MULTICAST_LIST), PAVO_NAME(CORA_OID_BSS_FIND_BSS),
    PAVO_NAME(CORA_OID_BSS_BCN_INTERVAL), PAVO_NAME(CORA_OID_IBSS_ATIM_WINDOW),
    PAVO_NAME(CORA_OID_IBSS_CHANNEL),     PAVO_NAME(CORA_OID_BSS_FIND_BSS_EX),
    PAVO_NAME(CORA_OID_BSS_GET_BSS_CANDIDATE_LIST), PAVO_NAME(CORA_OID_PACKET_FILTER),
    PAVO_NAME(CORA_OID_BSS_RECEIVE_COALESCE_FILTER)};
// Radio, SNMP and most of the later classes use one table for both directions.
constexpr pavo_ioctl_name kRadio[] = {PAVO_NAME(CORA_OID_RADIO_CTRL), PAVO_NAME(CORA_OID_BAND_CFG),
                                      PAVO_NAME(CORA_OID_ANT_CFG)};
constexpr pavo_ioctl_name kSnmp[] = {PAVO_NAME(CORA_OID_SNMP_MIB_RTS_THRESHOLD),
                                     PAVO_NAME(CORA_OID_SNMP_MIB_FRAG_THRESHOLD),
                                     PAVO_NAME(CORA_OID_SNMP_MIB_RETRY_COUNT)};
// SET names all but the last row.
constexpr pavo_ioctl_name kInfo[] = {PAVO_NAME(CORA_OID_GET_STATS),    PAVO_NAME(CORA_OID_GET_SIGNAL),
                                     PAVO_NAME(CORA_OID_GET_FW_INFO),  PAVO_NAME(CORA_OID_GET_VER_EXT),
                                     PAVO_NAME(CORA_OID_GET_BSS_INFO), PAVO_NAME(CORA_OID_GET_DEBUG_INFO),
                                     PAVO_NAME(CORA_OID_UAP_STA_LIST)};
constexpr pavo_ioctl_name kSec[] = {PAVO_NAME(CORA_OID_SEC_CFG_AUTH_MODE),    PAVO_NAME(CORA_OID_SEC_CFG_ENCRYPT_MODE),
                                    PAVO_NAME(CORA_OID_SEC_CFG_WPA_ENABLED),  PAVO_NAME(CORA_OID_SEC_CFG_ENCRYPT_KEY),
                                    PAVO_NAME(CORA_OID_SEC_CFG_WAPI_ENABLED),
                                    PAVO_NAME(CORA_OID_SEC_CFG_PORT_CTRL_ENABLED)};
// Both 0x70002 and 0x70003 log the data-rate line.
constexpr pavo_ioctl_name kRate[] = {PAVO_NAME(CORA_OID_RATE_CFG),
                                     PAVO_NAME(CORA_OID_GET_DATA_RATE),
                                     {CORA_OID_SUPPORTED_RATES, "CORA_OID_GET_DATA_RATE"}};
constexpr pavo_ioctl_name kPower[] = {PAVO_NAME(CORA_OID_POWER_CFG), PAVO_NAME(CORA_OID_POWER_CFG_EXT)};
constexpr pavo_ioctl_name kPm[] = {PAVO_NAME(CORA_OID_PM_CFG_IEEE_PS),       PAVO_NAME(CORA_OID_PM_CFG_HS_CFG),
                                   PAVO_NAME(CORA_OID_PM_CFG_INACTIVITY_TO), PAVO_NAME(CORA_OID_PM_CFG_DEEP_SLEEP),
                                   PAVO_NAME(CORA_OID_PM_CFG_SLEEP_PD),      PAVO_NAME(CORA_OID_PM_CFG_PS_CFG),
                                   PAVO_NAME(CORA_OID_PM_CFG_SLEEP_PARAMS)};
constexpr pavo_ioctl_name kWmm[] = {PAVO_NAME(CORA_OID_WMM_CFG_ENABLE),       PAVO_NAME(CORA_OID_WMM_CFG_QOS),
                                    PAVO_NAME(CORA_OID_WMM_CFG_ADDTS),        PAVO_NAME(CORA_OID_WMM_CFG_DELTS),
                                    PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_CONFIG), PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_STATS),
                                    PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_STATUS), PAVO_NAME(CORA_OID_WMM_CFG_TS_STATUS)};
constexpr pavo_ioctl_name kWps[] = {PAVO_NAME(CORA_OID_WPS_CFG_SESSION)};
constexpr pavo_ioctl_name k11n[] = {
    PAVO_NAME(CORA_OID_11N_CFG_TX),           PAVO_NAME(CORA_OID_11N_HTCAP_CFG),
    PAVO_NAME(CORA_OID_11N_CFG_ADDBA_REJECT), PAVO_NAME(CORA_OID_11N_CFG_AGGR_PRIO_TBL),
    PAVO_NAME(CORA_OID_11N_CFG_ADDBA_PARAM),  PAVO_NAME(CORA_OID_11N_CFG_MAX_TX_BUF_SIZE),
    PAVO_NAME(CORA_OID_11N_CFG_AMSDU_AGGR_CTRL), PAVO_NAME(CORA_OID_11N_CFG_STREAM_CFG)};
constexpr pavo_ioctl_name k11d[] = {PAVO_NAME(CORA_OID_11D_CFG_ENABLE)};
constexpr pavo_ioctl_name kRegMem[] = {PAVO_NAME(CORA_OID_REG_RW), PAVO_NAME(CORA_OID_EEPROM_RD),
                                       PAVO_NAME(CORA_OID_MEM_RW)};
constexpr pavo_ioctl_name kMfr[] = {PAVO_NAME(CORA_OID_MFR_MODULE_CFG), PAVO_NAME(CORA_OID_MFR_INTF_CTRL)};
constexpr pavo_ioctl_name k11h[] = {PAVO_NAME(CORA_OID_11H_CHANNEL_CHECK)};
// The MISC class's sub-commands in one table: those only a get names first, then those both directions name, then
// those only a set names. The get completion looks at all but the set-only tail, the set completion at all but the
// get-only head.
constexpr pavo_ioctl_name kMisc[] = {
    PAVO_NAME(CORA_OID_MISC_DOT11_STATISTICS),       PAVO_NAME(CORA_OID_MISC_EAPOL_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_LINK_STATISTICS),        PAVO_NAME(CORA_OID_MISC_TIMESLICE_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_DEVICE_BOOT_STATUS),     PAVO_NAME(CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET),
    PAVO_NAME(CORA_OID_MISC_WOWLAN_PATTERN_ENABLE),
    PAVO_NAME(CORA_OID_MISC_GEN_IE),                 PAVO_NAME(CORA_OID_MISC_REGION),
    PAVO_NAME(CORA_OID_MISC_WARM_RESET),             PAVO_NAME(CORA_OID_MISC_HEART_BEAT),
    PAVO_NAME(CORA_OID_MISC_HOST_CMD),               PAVO_NAME(CORA_OID_MISC_SYS_CLOCK),
    PAVO_NAME(CORA_OID_MISC_SOFT_RESET),             PAVO_NAME(CORA_OID_MISC_WWS),
    PAVO_NAME(CORA_OID_MISC_VS_IE),                  PAVO_NAME(CORA_OID_MISC_INIT_SHUTDOWN),
    PAVO_NAME(CORA_OID_MISC_CUSTOM_IE),              PAVO_NAME(CORA_OID_MISC_AUTHORIZED_DEVICE_LIST),
    PAVO_NAME(CORA_OID_MISC_SUBSCRIBE_EVENT),
    PAVO_NAME(CORA_OID_MISC_TIMESLICE_SETTINGS),     PAVO_NAME(CORA_OID_MISC_LEAKY_AP_REQ),
    PAVO_NAME(CORA_OID_MISC_MEF_CFG)};
// Seven get-only rows open kMisc and three set-only rows close it. With 23 rows, the get
// completion names rows 0 to 19 and the set completion names rows 7 to 22, 16 in all. Reordering
// kMisc or adding a row means updating these counts.
constexpr ULONG kMiscGetOnly = 7;
constexpr ULONG kMiscSetOnly = 3;
constexpr ULONG kMiscCount = sizeof(kMisc) / sizeof(kMisc[0]);
// The set half starts right after the get-only head and runs to the end of the array.
constexpr const pavo_ioctl_name* kMiscSet = kMisc + kMiscGetOnly;
constexpr ULONG kMiscSetCount = kMiscCount - kMiscGetOnly;
// The WFD get table has one more row than the set table: only the get side names the GO
// operation-parameters sub-command, which pavo_ioctl_log_class logs at error level.
constexpr pavo_ioctl_name kWfdGet[] = {PAVO_NAME(CORA_OID_WFD_P2P_IE_PARAMS), PAVO_NAME(CORA_OID_WFD_CONFIG_PARAMS),
                                       PAVO_NAME(CORA_OID_WFD_MODE_CONFIG),
                                       PAVO_NAME(CORA_OID_WFD_SEND_ACTION_FRAME),
                                       PAVO_NAME(CORA_OID_WFD_GO_OP_PARAMS)};
constexpr pavo_ioctl_name kWfdSet[] = {PAVO_NAME(CORA_OID_WFD_P2P_IE_PARAMS), PAVO_NAME(CORA_OID_WFD_CONFIG_PARAMS),
                                       PAVO_NAME(CORA_OID_WFD_MODE_CONFIG),
                                       PAVO_NAME(CORA_OID_WFD_SEND_ACTION_FRAME)};
constexpr pavo_ioctl_name kUpgrade[] = {PAVO_NAME(CORA_OID_CODE_UPGRADE)};

// Every sub-command by name, for the line that names each request as it goes to the core.
constexpr pavo_ioctl_name kAllSubCommands[] = {
    PAVO_NAME(CORA_OID_SCAN_NORMAL),
    PAVO_NAME(CORA_OID_SCAN_SPECIFIC_SSID),
    PAVO_NAME(CORA_OID_SCAN_USER_CONFIG),
    PAVO_NAME(CORA_OID_SCAN_COMBO),
    PAVO_NAME(CORA_OID_SCAN_CONFIG),
    PAVO_NAME(CORA_OID_SCAN_CURRENT_BSS),
    PAVO_NAME(CORA_OID_SCAN_TABLE_FLUSH),
    PAVO_NAME(CORA_OID_SCAN_STATE),
    PAVO_NAME(CORA_OID_BG_SCAN),
    PAVO_NAME(CORA_OID_SCAN_NLO_CFG),
    PAVO_NAME(CORA_OID_SCAN_P2P_DEVICE_PRESENT),
    PAVO_NAME(CORA_OID_SCAN_CANCEL),
    PAVO_NAME(CORA_OID_BSS_START),
    PAVO_NAME(CORA_OID_BSS_STOP),
    PAVO_NAME(CORA_OID_BSS_MODE),
    PAVO_NAME(CORA_OID_BSS_CHANNEL),
    PAVO_NAME(CORA_OID_BSS_CHANNEL_LIST),
    PAVO_NAME(CORA_OID_BSS_MAC_ADDR),
    PAVO_NAME(CORA_OID_BSS_MULTICAST_LIST),
    PAVO_NAME(CORA_OID_BSS_FIND_BSS),
    PAVO_NAME(CORA_OID_BSS_BCN_INTERVAL),
    PAVO_NAME(CORA_OID_IBSS_ATIM_WINDOW),
    PAVO_NAME(CORA_OID_IBSS_CHANNEL),
    PAVO_NAME(CORA_OID_BSS_FIND_BSS_EX),
    PAVO_NAME(CORA_OID_BSS_GET_BSS_CANDIDATE_LIST),
    PAVO_NAME(CORA_OID_BSS_SSID_CHANNEL),
    PAVO_NAME(CORA_OID_BSS_ROLE),
    PAVO_NAME(CORA_OID_PACKET_FILTER),
    PAVO_NAME(CORA_OID_BSS_RECEIVE_COALESCE_FILTER),
    PAVO_NAME(CORA_OID_RADIO_CTRL),
    PAVO_NAME(CORA_OID_BAND_CFG),
    PAVO_NAME(CORA_OID_ANT_CFG),
    PAVO_NAME(CORA_OID_SNMP_MIB_RTS_THRESHOLD),
    PAVO_NAME(CORA_OID_SNMP_MIB_FRAG_THRESHOLD),
    PAVO_NAME(CORA_OID_SNMP_MIB_RETRY_COUNT),
    PAVO_NAME(CORA_OID_GET_STATS),
    PAVO_NAME(CORA_OID_GET_SIGNAL),
    PAVO_NAME(CORA_OID_GET_FW_INFO),
    PAVO_NAME(CORA_OID_GET_VER_EXT),
    PAVO_NAME(CORA_OID_GET_BSS_INFO),
    PAVO_NAME(CORA_OID_GET_DEBUG_INFO),
    PAVO_NAME(CORA_OID_SEC_CFG_AUTH_MODE),
    PAVO_NAME(CORA_OID_SEC_CFG_ENCRYPT_MODE),
    PAVO_NAME(CORA_OID_SEC_CFG_WPA_ENABLED),
    PAVO_NAME(CORA_OID_SEC_CFG_ENCRYPT_KEY),
    PAVO_NAME(CORA_OID_SEC_CFG_WAPI_ENABLED),
    PAVO_NAME(CORA_OID_SEC_CFG_PORT_CTRL_ENABLED),
    PAVO_NAME(CORA_OID_SEC_CFG_ENABLE_SECURITY),
    PAVO_NAME(CORA_OID_RATE_CFG),
    PAVO_NAME(CORA_OID_GET_DATA_RATE),
    PAVO_NAME(CORA_OID_SUPPORTED_RATE),
    PAVO_NAME(CORA_OID_POWER_CFG),
    PAVO_NAME(CORA_OID_POWER_CFG_EXT),
    PAVO_NAME(CORA_OID_PM_CFG_IEEE_PS),
    PAVO_NAME(CORA_OID_PM_CFG_HS_CFG),
    PAVO_NAME(CORA_OID_PM_CFG_INACTIVITY_TO),
    PAVO_NAME(CORA_OID_PM_CFG_DEEP_SLEEP),
    PAVO_NAME(CORA_OID_PM_CFG_SLEEP_PD),
    PAVO_NAME(CORA_OID_PM_CFG_PS_CFG),
    PAVO_NAME(CORA_OID_PM_CFG_SLEEP_PARAMS),
    PAVO_NAME(CORA_OID_WMM_CFG_ENABLE),
    PAVO_NAME(CORA_OID_WMM_CFG_QOS),
    PAVO_NAME(CORA_OID_WMM_CFG_ADDTS),
    PAVO_NAME(CORA_OID_WMM_CFG_DELTS),
    PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_CONFIG),
    PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_STATS),
    PAVO_NAME(CORA_OID_WMM_CFG_QUEUE_STATUS),
    PAVO_NAME(CORA_OID_WMM_CFG_TS_STATUS),
    PAVO_NAME(CORA_OID_WPS_CFG_SESSION),
    PAVO_NAME(CORA_OID_11D_CFG_ENABLE),
    PAVO_NAME(CORA_OID_11D_CLR_CHAN_TABLE),
    PAVO_NAME(CORA_OID_REG_RW),
    PAVO_NAME(CORA_OID_EEPROM_RD),
    PAVO_NAME(CORA_OID_MEM_RW),
    PAVO_NAME(CORA_OID_MFR_MODULE_CFG),
    PAVO_NAME(CORA_OID_MFR_INTF_CTRL),
    PAVO_NAME(CORA_OID_11H_CHANNEL_CHECK),
    PAVO_NAME(CORA_OID_11H_LOCAL_POWER_CONSTRAINT),
    PAVO_NAME(CORA_OID_WFD_P2P_IE_PARAMS),
    PAVO_NAME(CORA_OID_WFD_CONFIG_PARAMS),
    PAVO_NAME(CORA_OID_WFD_MODE_CONFIG),
    PAVO_NAME(CORA_OID_WFD_SEND_ACTION_FRAME),
    PAVO_NAME(CORA_OID_WFD_GO_OP_PARAMS),
    PAVO_NAME(CORA_OID_CODE_UPGRADE),
    PAVO_NAME(CORA_OID_MISC_GEN_IE),
    PAVO_NAME(CORA_OID_MISC_REGION),
    PAVO_NAME(CORA_OID_MISC_WARM_RESET),
    PAVO_NAME(CORA_OID_MISC_HEART_BEAT),
    PAVO_NAME(CORA_OID_MISC_HOST_CMD),
    PAVO_NAME(CORA_OID_MISC_SYS_CLOCK),
    PAVO_NAME(CORA_OID_MISC_SOFT_RESET),
    PAVO_NAME(CORA_OID_MISC_WWS),
    PAVO_NAME(CORA_OID_MISC_VS_IE),
    PAVO_NAME(CORA_OID_MISC_GET_ASSOC_RSP),
    PAVO_NAME(CORA_OID_MISC_INIT_SHUTDOWN),
    PAVO_NAME(CORA_OID_MISC_CUSTOM_IE),
    PAVO_NAME(CORA_OID_MISC_DOT11_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_EAPOL_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_LINK_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_TIMESLICE_STATISTICS),
    PAVO_NAME(CORA_OID_MISC_TIMESLICE_SETTINGS),
    PAVO_NAME(CORA_OID_MISC_AUTHORIZED_DEVICE_LIST),
    PAVO_NAME(CORA_OID_MISC_DEVICE_BOOT_STATUS),
    PAVO_NAME(CORA_OID_MISC_LEAKY_AP_REQ),
    PAVO_NAME(CORA_OID_MISC_HW_STATE),
    PAVO_NAME(CORA_OID_MISC_FLUSH_ADAPTER),
    PAVO_NAME(CORA_OID_MISC_FLUSH_PACKETS),
    PAVO_NAME(CORA_OID_MISC_NET_MONITOR),
    PAVO_NAME(CORA_OID_MISC_SUBSCRIBE_EVENT),
    PAVO_NAME(CORA_OID_MISC_SET_RSTT),
    PAVO_NAME(CORA_OID_MISC_SET_TSTT),
    PAVO_NAME(CORA_OID_MISC_RSN_REKEY_PARAMS),
    PAVO_NAME(CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET),
    PAVO_NAME(CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_DEL),
    PAVO_NAME(CORA_OID_MISC_WOWLAN_PATTERN_ENABLE),
    PAVO_NAME(CORA_OID_MISC_MEF_CFG),
    PAVO_NAME(CORA_OID_MISC_MEF_CFG_ENH),
    PAVO_NAME(CORA_OID_MISC_MEF_CFG_ENH_DEL),
    PAVO_NAME(CORA_OID_MISC_GET_NLO_HINT),
    PAVO_NAME(CORA_OID_UAP_BSS_CONFIG),
    PAVO_NAME(CORA_OID_UAP_DEAUTH_STA),
    PAVO_NAME(CORA_OID_UAP_BSS_RESET),
    PAVO_NAME(CORA_OID_UAP_ASSOC_DECISION),
    PAVO_NAME(CORA_OID_UAP_STA_LIST),
    PAVO_NAME(CORA_OID_11N_CFG_TX),
    PAVO_NAME(CORA_OID_11N_HTCAP_CFG),
    PAVO_NAME(CORA_OID_11N_CFG_ADDBA_REJECT),
    PAVO_NAME(CORA_OID_11N_CFG_AGGR_PRIO_TBL),
    PAVO_NAME(CORA_OID_11N_CFG_ADDBA_PARAM),
    PAVO_NAME(CORA_OID_11N_CFG_MAX_TX_BUF_SIZE),
    PAVO_NAME(CORA_OID_11N_CFG_AMSDU_AGGR_CTRL),
    PAVO_NAME(CORA_OID_11N_SUPPORTED_MCS_SET),
    PAVO_NAME(CORA_OID_11N_2040_COEX_REPORT),
    PAVO_NAME(CORA_OID_11N_CFG_STREAM_CFG),
    PAVO_NAME(CORA_OID_11N_FLUSH_ACTIVE_STREAMS),
};
#undef PAVO_NAME

// Expands to the table and its row count, filling one pointer-and-count pair of pavo_ioctl_class.
#define PAVO_NAMES(list) list, sizeof(list) / sizeof(list[0])
// Leaves the last row out of the count: kBss's get half drops the receive-coalesce filter, and
// kInfo's set half drops the station list.
#define PAVO_NAMES_BUT_LAST(list) list, sizeof(list) / sizeof(list[0]) - 1

// The last argument fills sub_command_check. The scan, BSS, radio, SNMP, info and security classes
// each carry one, so their log-only path asserts on a zero sub-command.
constexpr pavo_ioctl_class kScanClass{CORA_IOCTL_SCAN, "GET IOCTL_SCAN", "SET IOCTL_SCAN", true, PAVO_UNKNOWN_FULL,
                                      "GET IOCTL", "SET SCAN IOCTL", PAVO_NAMES(kScanGet), PAVO_NAMES(kScanSet), "scan->sub_command"};
// BSS, radio and SNMP use the short form: an unknown sub-command is logged as an info line with
// the sub-command and the status word, not as the warning with request id and cstatus.
constexpr pavo_ioctl_class kBssClass{CORA_IOCTL_BSS, "GET CORA_IOCTL_BSS", "SET IOCTL_BSS", true, PAVO_UNKNOWN_SHORT,
                                     "GET BSS IOCTL complete", "BSS OID complete", PAVO_NAMES_BUT_LAST(kBss),
                                     PAVO_NAMES(kBss), "bss->sub_command"};
constexpr pavo_ioctl_class kRadioClass{CORA_IOCTL_RADIO_CFG, "GET CORA_IOCTL_RADIO_CFG", "SET CORA_IOCTL_RADIO_CFG",
                                       true, PAVO_UNKNOWN_SHORT, "CORA_IOCTL_RADIO_CFG/GET: unknown command completed",
                                       "CORA_IOCTL_RADIO_CFG/SET: unknown command completed", PAVO_NAMES(kRadio),
                                       PAVO_NAMES(kRadio), "radio->sub_command"};
constexpr pavo_ioctl_class kSnmpClass{CORA_IOCTL_SNMP_MIB, "GET CORA_IOCTL_SNMP_MIB", "SET CORA_IOCTL_SNMP_MIB", true,
                                      PAVO_UNKNOWN_SHORT, "CORA_OID_SNMP_MIB_RETRY_COUNT/GET: unknown command completed",
                                      "CORA_OID_SNMP_MIB_RETRY_COUNT/SET: unknown command completed",
                                      PAVO_NAMES(kSnmp), PAVO_NAMES(kSnmp), "mib->sub_command"};
constexpr pavo_ioctl_class kInfoClass{CORA_IOCTL_GET_INFO, "GET CORA_IOCTL_GET_INFO", "SET CORA_IOCTL_GET_INFO", true,
                                      PAVO_UNKNOWN_FULL, "GET IOCTL", "SET IOCTL", PAVO_NAMES(kInfo),
                                      PAVO_NAMES_BUT_LAST(kInfo), "info->sub_command"};
constexpr pavo_ioctl_class kSecClass{CORA_IOCTL_SEC_CFG, "GET CORA_IOCTL_SEC_CFG", "SET CORA_IOCTL_SEC_CFG", true,
                                     PAVO_UNKNOWN_FULL, "GET SEC_CFG IOCTL", "SET IOCTL_SEC_CFG", PAVO_NAMES(kSec),
                                     PAVO_NAMES(kSec), "sec_cfg->sub_command"};
// Rate leaves complete_suffix false and sets no sub_command_check, so its lines read "GET name"
// and a zero sub-command is not asserted.
constexpr pavo_ioctl_class kRateClass{CORA_IOCTL_RATE, "GET CORA_IOCTL_RATE", "SET CORA_IOCTL_RATE", false,
                                      PAVO_UNKNOWN_FULL, "GET RATE IOCTL", "SET RATE IOCTL", PAVO_NAMES(kRate),
                                      PAVO_NAMES(kRate)};
// Builds a class whose class line and unknown line both read "GET <name>" or "SET <name>", with no
// " complete" suffix, the full unknown form and no sub-command check. The name argument is
// stringized and the value argument becomes req_id.
#define PAVO_PLAIN_CLASS(value, name, get_names, set_names)                                                    \
    pavo_ioctl_class {                                                                                         \
        value, "GET " #name, "SET " #name, false, PAVO_UNKNOWN_FULL, "GET " #name, "SET " #name,               \
            PAVO_NAMES(get_names), PAVO_NAMES(set_names)                                                       \
    }
constexpr pavo_ioctl_class kPowerClass = PAVO_PLAIN_CLASS(CORA_IOCTL_POWER_CFG, CORA_IOCTL_POWER_CFG, kPower, kPower);
constexpr pavo_ioctl_class kPmClass = PAVO_PLAIN_CLASS(CORA_IOCTL_PM_CFG, CORA_IOCTL_PM_CFG, kPm, kPm);
constexpr pavo_ioctl_class kWmmClass = PAVO_PLAIN_CLASS(CORA_IOCTL_WMM_CFG, CORA_IOCTL_WMM_CFG, kWmm, kWmm);
constexpr pavo_ioctl_class kWpsClass = PAVO_PLAIN_CLASS(CORA_IOCTL_WPS_CFG, CORA_IOCTL_WPS_CFG, kWps, kWps);
constexpr pavo_ioctl_class k11nClass = PAVO_PLAIN_CLASS(CORA_IOCTL_11N_CFG, CORA_IOCTL_11N_CFG, k11n, k11n);
constexpr pavo_ioctl_class k11dClass = PAVO_PLAIN_CLASS(CORA_IOCTL_11D_CFG, CORA_IOCTL_11D_CFG, k11d, k11d);
constexpr pavo_ioctl_class kRegMemClass =
    PAVO_PLAIN_CLASS(CORA_IOCTL_REG_MEM, CORA_IOCTL_REG_MEM, kRegMem, kRegMem);
constexpr pavo_ioctl_class kMfrClass = PAVO_PLAIN_CLASS(CORA_IOCTL_MFR_CFG, CORA_IOCTL_MFR_CFG, kMfr, kMfr);
constexpr pavo_ioctl_class k11hClass = PAVO_PLAIN_CLASS(CORA_IOCTL_11H_CFG, CORA_IOCTL_11H_CFG, k11h, k11h);
// The miscellaneous class points both halves into kMisc: get takes the first kMiscCount -
// kMiscSetOnly rows from the start, and set takes kMiscSetCount rows from kMiscSet.
constexpr pavo_ioctl_class kMiscClass{CORA_IOCTL_MISC_CFG,
                                      "GET CORA_IOCTL_MISC_CFG",
                                      "SET CORA_IOCTL_MISC_CFG",
                                      false,
                                      PAVO_UNKNOWN_FULL,
                                      "GET CORA_IOCTL_MISC_CFG",
                                      "SET CORA_IOCTL_MISC_CFG",
                                      kMisc,
                                      kMiscCount - kMiscSetOnly,
                                      kMiscSet,
                                      kMiscSetCount};
// WFD passes separate get and set tables to the plain-class macro.
constexpr pavo_ioctl_class kWfdClass = PAVO_PLAIN_CLASS(CORA_IOCTL_WFD_CFG, CORA_IOCTL_WFD_CFG, kWfdGet, kWfdSet);
// The code-upgrade class logs as the register class does.
constexpr pavo_ioctl_class kUpgradeClass =
    PAVO_PLAIN_CLASS(CORA_IOCTL_CODE_UPGRADE, CORA_IOCTL_REG_MEM, kUpgrade, kUpgrade);
#undef PAVO_PLAIN_CLASS
#undef PAVO_NAMES_BUT_LAST
#undef PAVO_NAMES

// Linear scan that returns the name of the first row whose sub-command matches, or null when none
// does.
const char* pavo_ioctl_lookup_name(const pavo_ioctl_name* names, ULONG count, ULONG sub_command) {
    for (ULONG i = 0; i < count; ++i) {
        if (names[i].sub_command == sub_command) return names[i].name;
    }
    return nullptr;
}

// The common part of every class completion: the class line, the sub-command line or the unknown line. Returns
// false for an unknown sub-command.
bool pavo_ioctl_log_class(const pavo_ioctl_class& cls, bool get, const pavo_ioctl_req* preq, cora_status cstatus) {
    // The status printed is the core's status word mapped to a cora status, not the cstatus
    // argument; only the full-form unknown line prints cstatus.
    const ULONG sub_command = pavo_ioctl_sub_command(preq);
    PAVO_LOG_I("%s 0x%x completed with status = %s\n", get ? cls.get_line : cls.set_line, sub_command,
               pavo_cora_status_name(pavo_ioctl_status_to_cora(preq->core.status_word)));
    const char* name = get ? pavo_ioctl_lookup_name(cls.get_names, cls.get_count, sub_command)
                           : pavo_ioctl_lookup_name(cls.set_names, cls.set_count, sub_command);
    // An unknown sub-command logs one line and returns false. Callers that test the result stop
    // before reading any answer, while pavo_ioctl_log_only ignores it.
    if (name == nullptr) {
        const char* unknown = get ? cls.get_unknown : cls.set_unknown;
        if (cls.unknown_form == PAVO_UNKNOWN_SHORT) {
            PAVO_LOG_I("%s <%x, %x>\n", unknown, sub_command, preq->core.status_word);
        } else {
            PAVO_LOG_W("%s 0x%08x::0x%08x completed with status <0x%08x, 0x%08x>\n", unknown, preq->core.request_id,
                       sub_command, static_cast<ULONG>(cstatus), preq->core.status_word);
        }
        return false;
    }
    // A WFD GO operation-parameters get is logged at error level and never with the " complete"
    // suffix, whatever the class's setting.
    if (sub_command == CORA_OID_WFD_GO_OP_PARAMS && get) {
        PAVO_LOG_E("GET %s\n", name);
    } else if (cls.complete_suffix) {
        PAVO_LOG_I("%s %s complete\n", get ? "GET" : "SET", name);
    } else {
        PAVO_LOG_I("%s %s\n", get ? "GET" : "SET", name);
    }
    return true;
}

// The class completion without an answer to pass on.
cora_status pavo_ioctl_log_only(const pavo_ioctl_class& cls, bool get, pavo_priv* ppriv, pavo_ioctl_req* preq,
                                cora_status cstatus) {
    // For a class with sub_command_check, a zero sub-command asserts; the check runs only when
    // preq is non-null, because the sub-command has to be read from it.
    if (cls.sub_command_check != nullptr && preq != nullptr && pavo_ioctl_sub_command(preq) == 0) {
        PAVO_ASSERT_TEXT(false, cls.sub_command_check);
    }
    // Both null checks assert, but only a null preq returns early. A null ppriv still logs and
    // returns success, so class completions that call this must not rely on ppriv.
    if (preq == nullptr) PAVO_ASSERT_TEXT(false, "req");
    if (ppriv == nullptr) PAVO_ASSERT_TEXT(false, "ppriv");
    if (preq == nullptr) return CORA_STATUS_INVAL;
    // The lookup result is dropped here: an unknown sub-command still yields success, and each
    // caller's own switch decides whether anything is read.
    pavo_ioctl_log_class(cls, get, preq, cstatus);
    return CORA_STATUS_SUCCESS;
}

// The completions that read an answer for an interface refuse a missing interface or request.
cora_status pavo_ioctl_check_priv_and_req(const pavo_priv* ppriv, const pavo_ioctl_req* preq) {
    // A null request asserts here but is refused only after the ppriv check, so a null ppriv is
    // reported first.
    if (preq == nullptr) PAVO_ASSERT_TEXT(false, "req");
    if (ppriv == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppriv");
        PAVO_LOG_I("Invalid priv object\n");
        return CORA_STATUS_INVAL;
    }
    return preq == nullptr ? CORA_STATUS_INVAL : CORA_STATUS_SUCCESS;
}

// The link-statistics trace of the driver's own EAPOL and DHCP counts.
void pavo_ioctl_log_packet_counts(const pavo_priv* ppriv) {
    // Nothing is logged without an interface, or unless the EAPOL bit of pavo_debug_mask is set.
    if (ppriv == nullptr || (pavo_debug_mask & PAVO_DBG_EAPOL) == 0) return;
    pavo_log(PAVO_LOG_PREFIX "----------Driver Maintained EAPOL & DHCP packet statistics------------\n", " ",
             __LINE__, PAVO_SOURCE_NAME);
    // Every line carries the port number, so counts from several interfaces can be told apart.
    const int port = static_cast<int>(pavo_port_of(ppriv));
    pavo_log(PAVO_LOG_PREFIX "EAPOL Tx Pkt Count on port %d : %d\n", " ", __LINE__, PAVO_SOURCE_NAME, port,
             ppriv->eapol_tx_frames_from_ndis);
    pavo_log(PAVO_LOG_PREFIX "EAPOL Rx Pkt Count on port %d : %d\n", " ", __LINE__, PAVO_SOURCE_NAME, port,
             ppriv->eapol_rx_frames_from_fw);
    pavo_log(PAVO_LOG_PREFIX "DHCP  Tx Pkt Count on port %d : %d\n", " ", __LINE__, PAVO_SOURCE_NAME, port,
             ppriv->dhcp_tx_frames);
    pavo_log(PAVO_LOG_PREFIX "DHCP  Rx Pkt Count on port %d : %d\n", " ", __LINE__, PAVO_SOURCE_NAME, port,
             ppriv->dhcp_rx_frames);
}

// The most entries the variable answers may hold.
constexpr ULONG PAVO_POWER_CFG_MAX_WORDS = 127;
// Upper bound on the byte length of a code-upgrade answer; pavo_complete_host_cmd_oid uses the
// same bound for host-command responses.
constexpr ULONG PAVO_CODE_UPGRADE_MAX = 2048;
// Upper bound on the timeslice entry count; 64 entries give the largest accepted answer, 24 + 16 *
// 64 = 1048 bytes.
constexpr ULONG PAVO_TIMESLICE_MAX = 64;

}  // namespace

// --- the 38 class completions ---------------------------------------------------------------------------------

// The completions that only log.
#define PAVO_LOG_ONLY_SET(prefix, cls)                                                                     \
    cora_status prefix##_set_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {     \
        return pavo_ioctl_log_only(cls, false, ppriv, preq, cstatus);                                      \
    }
// Defines the get and set completions of a class that reads no answer; each forwards to
// pavo_ioctl_log_only with its direction.
#define PAVO_LOG_ONLY_PAIR(prefix, cls)                                                                    \
    cora_status prefix##_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {     \
        return pavo_ioctl_log_only(cls, true, ppriv, preq, cstatus);                                       \
    }                                                                                                      \
    PAVO_LOG_ONLY_SET(prefix, cls)
// The scan, radio and security completions only log; their answers are never copied to the caller.
PAVO_LOG_ONLY_PAIR(pavo_ioctl_scan, kScanClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_radio_cfg, kRadioClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_sec_cfg, kSecClass)

cora_status pavo_ioctl_bss_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    // A non-success status here comes only from a null request. An unknown sub-command still
    // returns success and falls through to the check below.
    const cora_status logged = pavo_ioctl_log_only(kBssClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    // Only the beacon-interval get has an answer: a word at payload offset 4, after the
    // sub-command word. The caller's result_len is left as it was set.
    if (pavo_ioctl_sub_command(preq) == CORA_OID_BSS_BCN_INTERVAL && preq->result_buf != nullptr) {
        return pavo_ioctl_copy_word(preq, 4);
    }
    return CORA_STATUS_SUCCESS;
}
PAVO_LOG_ONLY_SET(pavo_ioctl_bss, kBssClass)

cora_status pavo_ioctl_snmp_mib_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kSnmpClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    if (pavo_ioctl_sub_command(preq) == CORA_OID_SNMP_MIB_RETRY_COUNT && preq->result_buf != nullptr) {
        const cora_status copied = pavo_ioctl_copy_word(preq, 4);
        // Unlike the beacon-interval path, a successful retry-count read sets the result length to
        // exactly one ULONG.
        if (copied == CORA_STATUS_SUCCESS) preq->result_len = sizeof(ULONG);
        return copied;
    }
    return CORA_STATUS_SUCCESS;
}
PAVO_LOG_ONLY_SET(pavo_ioctl_snmp_mib, kSnmpClass)

constexpr ULONG PAVO_SIGNAL_RECORD_SIZE = 26;
// Byte length of the station-list answer, which is pointed at from payload offset 4.
constexpr ULONG PAVO_UAP_STA_LIST_SIZE = 130;

cora_status pavo_ioctl_get_info_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kInfoClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    switch (pavo_ioctl_sub_command(preq)) {
        case CORA_OID_GET_SIGNAL:
            // With a caller buffer of at least 26 bytes, the record is copied and result_len is
            // left alone. Otherwise result_buf is redirected into the payload, so a short buffer
            // is never written.
            if (preq->result_buf != nullptr && preq->result_len >= PAVO_SIGNAL_RECORD_SIZE) {
                // The record must still lie inside the payload: a 30-byte payload holds 4 + 26 and
                // fits, while a 29-byte payload is refused.
                if (!pavo_ioctl_fits(preq, 4, PAVO_SIGNAL_RECORD_SIZE)) return CORA_STATUS_INVALID_DATA;
                __builtin_memcpy(preq->result_buf, preq->core.payload + 4, PAVO_SIGNAL_RECORD_SIZE);
                return CORA_STATUS_SUCCESS;
            }
            return pavo_ioctl_point_at(preq, 4, PAVO_SIGNAL_RECORD_SIZE);
        case CORA_OID_UAP_STA_LIST:
            // The station list is always handed over by pointer, whatever buffer the caller
            // attached.
            return pavo_ioctl_point_at(preq, 4, PAVO_UAP_STA_LIST_SIZE);
        default:
            return CORA_STATUS_SUCCESS;
    }
}
PAVO_LOG_ONLY_SET(pavo_ioctl_get_info, kInfoClass)

constexpr ULONG PAVO_DATA_RATE_ANSWER_SIZE = 24;

cora_status pavo_ioctl_rate_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kRateClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    // Only the data-rate get returns an answer; the other rate gets are only logged.
    if (pavo_ioctl_sub_command(preq) == CORA_OID_GET_DATA_RATE) {
        return pavo_ioctl_point_at(preq, 4, PAVO_DATA_RATE_ANSWER_SIZE);
    }
    return CORA_STATUS_SUCCESS;
}
PAVO_LOG_ONLY_SET(pavo_ioctl_rate, kRateClass)

cora_status pavo_ioctl_power_cfg_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kPowerClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    if (pavo_ioctl_sub_command(preq) != CORA_OID_POWER_CFG_EXT) return CORA_STATUS_SUCCESS;
    ULONG words = 0;
    // The count word at offset 4 gives the number of ULONGs that follow. A missing count, or one
    // above 127, clears result_len and refuses the answer, which keeps words * 4 at most 508 and
    // free of overflow.
    if (!pavo_ioctl_read_u32(preq, 4, &words) || words > PAVO_POWER_CFG_MAX_WORDS) {
        preq->result_len = 0;
        return CORA_STATUS_INVALID_DATA;
    }
    // For example, a count of 3 copies 12 bytes starting at offset 8, limited to the caller's
    // result_len.
    return pavo_ioctl_copy_counted(preq, 8, words * sizeof(ULONG));
}
PAVO_LOG_ONLY_SET(pavo_ioctl_power_cfg, kPowerClass)

PAVO_LOG_ONLY_PAIR(pavo_ioctl_pm_cfg, kPmClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_wmm_cfg, kWmmClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_wps_cfg, kWpsClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_11n_cfg, k11nClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_11d_cfg, k11dClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_mfr_cfg, kMfrClass)
PAVO_LOG_ONLY_PAIR(pavo_ioctl_11h_cfg, k11hClass)

cora_status pavo_ioctl_reg_mem_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kRegMemClass, true, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    switch (pavo_ioctl_sub_command(preq)) {
        case CORA_OID_REG_RW:
            // The register reader's return code replaces the core status word, so
            // pavo_ioctl_complete derives the callback status from it. A null result_buf makes the
            // reader return CORA_STATUS_INVAL as a ULONG.
            preq->core.status_word = pavo_complete_reg_read_oid(preq, static_cast<ULONG*>(preq->result_buf));
            return CORA_STATUS_SUCCESS;
        case CORA_OID_MEM_RW: {
            ULONG address = 0;
            ULONG value = 0;
            // Both the address word at offset 4 and the value word at 8 must be present. The value
            // is copied only into a buffer of at least one word, and result_len is not changed.
            if (!pavo_ioctl_read_u32(preq, 4, &address) || !pavo_ioctl_read_u32(preq, 8, &value)) {
                return CORA_STATUS_INVALID_DATA;
            }
            if (preq->result_buf != nullptr && preq->result_len >= sizeof(value)) {
                __builtin_memcpy(preq->result_buf, &value, sizeof(value));
            }
            PAVO_LOG_I("Address:%x, Value:%x\n", address, value);
            return CORA_STATUS_SUCCESS;
        }
        case CORA_OID_EEPROM_RD: {
            // {sub-command, offset, count, bytes}: the answered bytes the record and the caller's buffer hold.
            ULONG count = 0;
            // The count comes from bytes 6 and 7 of the payload, and the data starts at byte 8.
            if (!pavo_ioctl_read_u16(preq, 6, &count)) return CORA_STATUS_INVALID_DATA;
            // The count is clamped three times: to the payload bytes past offset 8, to zero when
            // there is no buffer, and to result_len. For example, payload_len 20 and count 16 give
            // room 12, and a result_len of 4 then leaves 4 bytes copied.
            const ULONG room = preq->core.payload_len > 8 ? preq->core.payload_len - 8 : 0;
            if (count > room) count = room;
            if (preq->result_buf == nullptr) count = 0;
            if (count > preq->result_len) count = preq->result_len;
            if (count != 0) __builtin_memcpy(preq->result_buf, preq->core.payload + 8, count);
            // result_len reports the bytes actually copied, which is 0 when no buffer was
            // attached.
            preq->result_len = count;
            return CORA_STATUS_SUCCESS;
        }
        default:
            return CORA_STATUS_SUCCESS;
    }
}
PAVO_LOG_ONLY_SET(pavo_ioctl_reg_mem, kRegMemClass)

namespace {
// Answer sizes in bytes; the boot status is pointed at from offset 8 and the WFD configuration
// record from offset 4.
constexpr ULONG PAVO_DEVICE_BOOT_STATUS_SIZE = 272;
constexpr ULONG PAVO_WFD_CONFIG_RECORD_SIZE = 300;

// The answers of the miscellaneous class both directions share.
cora_status pavo_ioctl_misc_common(pavo_ioctl_req* preq, ULONG sub_command) {
    // Both directions of the miscellaneous class answer these sub-commands the same way; any other
    // sub-command returns success with no answer.
    switch (sub_command) {
        case CORA_OID_MISC_HOST_CMD:
            // On success the host-command reader copies into the caller's buffer and sets
            // result_len to the bytes it copied. Its return code becomes the core status word, so
            // a failure reaches the callback through status_word rather than through this return.
            preq->core.status_word = pavo_complete_host_cmd_oid(preq, preq->result_buf, &preq->result_len);
            return CORA_STATUS_SUCCESS;
        case CORA_OID_MISC_SUBSCRIBE_EVENT:
            // The subscribed-event answer is two bytes at offset 12.
            return pavo_ioctl_point_at(preq, 12, 2);
        default:
            return CORA_STATUS_SUCCESS;
    }
}
}  // namespace

cora_status pavo_ioctl_misc_cfg_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    // Uses the priv-and-request check instead of pavo_ioctl_log_only, so a null ppriv is refused
    // here; this matters because the offload case writes through ppriv.
    const cora_status checked = pavo_ioctl_check_priv_and_req(ppriv, preq);
    if (checked != CORA_STATUS_SUCCESS) return checked;
    // An unknown get sub-command stops after its log line, before any answer is read or the shared
    // cases are tried.
    if (!pavo_ioctl_log_class(kMiscClass, true, preq, cstatus)) return CORA_STATUS_SUCCESS;
    const ULONG sub_command = pavo_ioctl_sub_command(preq);
    switch (sub_command) {
        case CORA_OID_MISC_DOT11_STATISTICS:
            // Each statistics record is pointed at from offset 8, past the first two payload
            // words.
            return pavo_ioctl_point_at(preq, 8, PAVO_DOT11_STATISTICS_SIZE);
        case CORA_OID_MISC_EAPOL_STATISTICS:
            return pavo_ioctl_point_at(preq, 8, PAVO_EAPOL_STATISTICS_SIZE);
        case CORA_OID_MISC_LINK_STATISTICS: {
            const cora_status pointed = pavo_ioctl_point_at(preq, 8, PAVO_LINK_STATISTICS_SIZE);
            // The driver's own counts are logged whether or not the answer fit.
            pavo_ioctl_log_packet_counts(ppriv);
            return pointed;
        }
        case CORA_OID_MISC_TIMESLICE_STATISTICS: {
            ULONG count = 0;
            // The entry count is a 16-bit field at offset 28. If it cannot be read or exceeds 64,
            // the request asks for ~0u bytes, which no payload can hold past offset 8, so point_at
            // refuses and clears the result.
            if (!pavo_ioctl_read_u16(preq, 28, &count) || count > PAVO_TIMESLICE_MAX) {
                return pavo_ioctl_point_at(preq, 8, ~0u);
            }
            // Each entry takes 16 bytes after a 24-byte head: a count of 2 points at 56 bytes from
            // offset 8, which needs a payload of at least 64 bytes.
            return pavo_ioctl_point_at(preq, 8, 24 + 16 * count);
        }
        case CORA_OID_MISC_AUTHORIZED_DEVICE_LIST: {
            ULONG count = 0;
            // The device count is the first 16-bit field of the answer itself, and each device
            // takes 6 bytes after it: 3 devices point at 20 bytes from offset 8.
            if (!pavo_ioctl_read_u16(preq, 8, &count) || count > PAVO_AUTHORIZED_DEVICES_MAX) {
                return pavo_ioctl_point_at(preq, 8, ~0u);
            }
            return pavo_ioctl_point_at(preq, 8, 2 + 6 * count);
        }
        case CORA_OID_MISC_DEVICE_BOOT_STATUS:
            return pavo_ioctl_point_at(preq, 8, PAVO_DEVICE_BOOT_STATUS_SIZE);
        case CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET: {
            ULONG low = 0;
            ULONG high = 0;
            // The replay counter is split into a low word at offset 40 and a high word at offset
            // 44; high 1 and low 2 combine to 0x0000000100000002.
            if (!pavo_ioctl_read_u32(preq, 40, &low) || !pavo_ioctl_read_u32(preq, 44, &high)) {
                return CORA_STATUS_INVALID_DATA;
            }
            // Stored on the adapter reached through ppriv->phandle rather than handed to the
            // caller; the result fields stay as the caller set them.
            ppriv->phandle->replay_counter = (static_cast<ULONG64>(high) << 32) | low;
            return CORA_STATUS_SUCCESS;
        }
        default:
            // Named get sub-commands not handled above, such as host command and subscribe event,
            // take the shared path.
            return pavo_ioctl_misc_common(preq, sub_command);
    }
}
cora_status pavo_ioctl_misc_cfg_set_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    // Unlike the get side, a null ppriv is not refused here; no set answer reads ppriv.
    const cora_status logged = pavo_ioctl_log_only(kMiscClass, false, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    const ULONG sub_command = pavo_ioctl_sub_command(preq);
    // The leaky-AP answer is handled before the name lookup: 8 bytes at offset 8.
    if (sub_command == CORA_OID_MISC_LEAKY_AP_REQ) return pavo_ioctl_point_at(preq, 8, 8);
    // An unnamed set sub-command gets no answer; named ones that the shared function does not
    // handle return success there.
    if (pavo_ioctl_lookup_name(kMiscSet, kMiscSetCount, sub_command) == nullptr) {
        return CORA_STATUS_SUCCESS;
    }
    return pavo_ioctl_misc_common(preq, sub_command);
}

cora_status pavo_ioctl_wfd_cfg_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status checked = pavo_ioctl_check_priv_and_req(ppriv, preq);
    if (checked != CORA_STATUS_SUCCESS) return checked;
    if (!pavo_ioctl_log_class(kWfdClass, true, preq, cstatus)) return CORA_STATUS_SUCCESS;
    // Only the configuration-parameters get has an answer, a 300-byte record at offset 4.
    if (pavo_ioctl_sub_command(preq) == CORA_OID_WFD_CONFIG_PARAMS) {
        return pavo_ioctl_point_at(preq, 4, PAVO_WFD_CONFIG_RECORD_SIZE);
    }
    return CORA_STATUS_SUCCESS;
}
PAVO_LOG_ONLY_SET(pavo_ioctl_wfd_cfg, kWfdClass)
#undef PAVO_LOG_ONLY_PAIR
#undef PAVO_LOG_ONLY_SET

namespace {
// Both directions of the code-upgrade class complete alike: the answer is a byte length at offset
// 4, followed by the data at offset 8.
cora_status pavo_ioctl_code_upgrade_complete(bool get, pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    const cora_status logged = pavo_ioctl_log_only(kUpgradeClass, get, ppriv, preq, cstatus);
    if (logged != CORA_STATUS_SUCCESS) return logged;
    if (pavo_ioctl_sub_command(preq) != CORA_OID_CODE_UPGRADE) return CORA_STATUS_SUCCESS;
    ULONG length = 0;
    // A missing length word, or a length above 2048, clears result_len and refuses. Otherwise the
    // data must lie inside the payload, and it is copied up to the caller's result_len.
    if (!pavo_ioctl_read_u32(preq, 4, &length) || length > PAVO_CODE_UPGRADE_MAX) {
        preq->result_len = 0;
        return CORA_STATUS_INVALID_DATA;
    }
    return pavo_ioctl_copy_counted(preq, 8, length);
}
}  // namespace

cora_status pavo_ioctl_code_upgrade_get_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    return pavo_ioctl_code_upgrade_complete(true, ppriv, preq, cstatus);
}
cora_status pavo_ioctl_code_upgrade_set_complete(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    return pavo_ioctl_code_upgrade_complete(false, ppriv, preq, cstatus);
}

// Each row pairs a request id with its get and set completions; pavo_dispatch_ioctl_completion
// scans the rows in order and uses the first one whose id matches.
const pavo_ioctl_completion_entry pavo_ioctl_completion_table[PAVO_IOCTL_COMPLETION_ROWS] = {
    {CORA_IOCTL_SCAN, pavo_ioctl_scan_get_complete, pavo_ioctl_scan_set_complete},
    {CORA_IOCTL_BSS, pavo_ioctl_bss_get_complete, pavo_ioctl_bss_set_complete},
    {CORA_IOCTL_RADIO_CFG, pavo_ioctl_radio_cfg_get_complete, pavo_ioctl_radio_cfg_set_complete},
    {CORA_IOCTL_SNMP_MIB, pavo_ioctl_snmp_mib_get_complete, pavo_ioctl_snmp_mib_set_complete},
    {CORA_IOCTL_GET_INFO, pavo_ioctl_get_info_get_complete, pavo_ioctl_get_info_set_complete},
    {CORA_IOCTL_SEC_CFG, pavo_ioctl_sec_cfg_get_complete, pavo_ioctl_sec_cfg_set_complete},
    {CORA_IOCTL_RATE, pavo_ioctl_rate_get_complete, pavo_ioctl_rate_set_complete},
    {CORA_IOCTL_POWER_CFG, pavo_ioctl_power_cfg_get_complete, pavo_ioctl_power_cfg_set_complete},
    {CORA_IOCTL_PM_CFG, pavo_ioctl_pm_cfg_get_complete, pavo_ioctl_pm_cfg_set_complete},
    {CORA_IOCTL_WMM_CFG, pavo_ioctl_wmm_cfg_get_complete, pavo_ioctl_wmm_cfg_set_complete},
    {CORA_IOCTL_WPS_CFG, pavo_ioctl_wps_cfg_get_complete, pavo_ioctl_wps_cfg_set_complete},
    {CORA_IOCTL_11N_CFG, pavo_ioctl_11n_cfg_get_complete, pavo_ioctl_11n_cfg_set_complete},
    {CORA_IOCTL_11D_CFG, pavo_ioctl_11d_cfg_get_complete, pavo_ioctl_11d_cfg_set_complete},
    {CORA_IOCTL_REG_MEM, pavo_ioctl_reg_mem_get_complete, pavo_ioctl_reg_mem_set_complete},
    {CORA_IOCTL_MFR_CFG, pavo_ioctl_mfr_cfg_get_complete, pavo_ioctl_mfr_cfg_set_complete},
    {CORA_IOCTL_11H_CFG, pavo_ioctl_11h_cfg_get_complete, pavo_ioctl_11h_cfg_set_complete},
    {CORA_IOCTL_MISC_CFG, pavo_ioctl_misc_cfg_get_complete, pavo_ioctl_misc_cfg_set_complete},
    {CORA_IOCTL_WFD_CFG, pavo_ioctl_wfd_cfg_get_complete, pavo_ioctl_wfd_cfg_set_complete},
    {CORA_IOCTL_CODE_UPGRADE, pavo_ioctl_code_upgrade_get_complete, pavo_ioctl_code_upgrade_set_complete},
};

// --- the request's life ------------------------------------------------------------------------------------------

cora_status pavo_alloc_ioctl_req(ULONG length, pavo_ioctl_req** ppreq) {
    // With no out pointer, nothing is allocated.
    if (ppreq == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppreq");
        return CORA_STATUS_INVAL;
    }
    *ppreq = nullptr;
    // Bounds length so that HEAD + length + TAIL stays within a ULONG; a larger length would wrap
    // around to a small allocation.
    if (length > ~0u - PAVO_IOCTL_HEAD - PAVO_IOCTL_TAIL) return CORA_STATUS_INVAL;
    PVOID pblock = nullptr;
    // A single allocation holds the header, the request and the payload, so one pavo_free_memory
    // releases all of them.
    const cora_status cstatus =
        pavo_alloc_memory(PAVO_IOCTL_HEAD + length + PAVO_IOCTL_TAIL, &pblock, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Fail to alloc ioctl buffer. Error Code: 0x%08x", static_cast<ULONG>(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("req allocated =%p\n", pblock);
    auto* phidden = static_cast<pavo_ioctl_hidden*>(pblock);
    // The request sits right after the header and the payload right after the request, matching
    // pavo_ioctl_hidden_of and PAVO_IOCTL_HEAD.
    auto* preq = reinterpret_cast<pavo_ioctl_req*>(phidden + 1);
    // With no callback set, pavo_ioctl_complete frees the request without calling back.
    phidden->completion = nullptr;
    preq->result_buf = nullptr;
    preq->result_len = 0;
    // While this stays null, pavo_ioctl_complete writes no result count.
    preq->presult_count = nullptr;
    preq->core.payload = reinterpret_cast<UCHAR*>(preq + 1);
    preq->core.payload_len = length;
    // Holds the block start until pavo_issue_ioctl clears it; freeing finds the block through the
    // header instead.
    preq->core.reserved = pblock;
    *ppreq = preq;
    return CORA_STATUS_SUCCESS;
}

// Stores the callback and context in the hidden header, where pavo_ioctl_complete reads them once
// the core completes, so they must be set before pavo_issue_ioctl. A null callback is stored as
// given and means no callback.
cora_status pavo_set_ioctl_completion(pavo_ioctl_req* preq, pavo_ioctl_completion callback, PVOID context) {
    if (preq == nullptr) {
        PAVO_ASSERT_TEXT(false, "preq");
        return CORA_STATUS_INVAL;
    }
    pavo_ioctl_hidden* phidden = pavo_ioctl_hidden_of(preq);
    phidden->completion = callback;
    phidden->completion_context = context;
    return CORA_STATUS_SUCCESS;
}

// The buffer is stored as given. Class completions write into it up to length bytes or replace it
// with a pointer into the payload, so it must stay valid until the callback has run.
cora_status pavo_set_ioctl_result_buffer(pavo_ioctl_req* preq, PVOID presult, ULONG length) {
    if (preq == nullptr) {
        PAVO_ASSERT_TEXT(false, "preq");
        return CORA_STATUS_INVAL;
    }
    preq->result_buf = presult;
    preq->result_len = length;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_issue_ioctl(pavo_priv* ppriv, pavo_ioctl_req* preq) {
    // Each missing link among priv, handle and core asserts on its own, so the failure names which
    // one is absent; the request then fails without reaching the core.
    if (ppriv == nullptr) PAVO_ASSERT_TEXT(false, "priv");
    if (preq == nullptr) PAVO_ASSERT_TEXT(false, "req");
    if (ppriv != nullptr && ppriv->phandle == nullptr) PAVO_ASSERT_TEXT(false, "priv->phandle");
    if (ppriv != nullptr && ppriv->phandle != nullptr && ppriv->phandle->pcora == nullptr) {
        PAVO_ASSERT_TEXT(false, "priv->phandle->pcora");
    }
    if (ppriv == nullptr || preq == nullptr || ppriv->phandle == nullptr || ppriv->phandle->pcora == nullptr) {
        return CORA_STATUS_FAILURE;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    // A removed adapter refuses new requests; the request stays with the caller, who must free it.
    if (pavo_removed(ppavo)) {
        PAVO_LOG_E("IOCTL is not allowed while surprise_removed = TRUE\n");
        return CORA_STATUS_FAILURE;
    }
    // Cleared before the core sees the request; pavo_free_ioctl_req does not need it, because it
    // finds the block through the header.
    preq->core.reserved = nullptr;
    // pavo_ioctl_complete uses the low byte of this index to find the interface again.
    preq->core.bss_index = ppriv->bss_index;
    // Records which OID was pending when the request left, for the ownership check made while its
    // callback runs.
    pavo_ioctl_hidden_of(preq)->owner = pavo_pending_oid_read(ppavo).request;
    // Adapter-busy is named by its request id; every other request is named by its sub-command
    // from kAllSubCommands, and one without a name logs as "unnamed request".
    const char* name = preq->core.request_id == CORA_IOCTL_ADAPTER_BUSY
                           ? "CORA_IOCTL_ADAPTER_BUSY"
                           : pavo_ioctl_lookup_name(kAllSubCommands, sizeof(kAllSubCommands) / sizeof(kAllSubCommands[0]),
                                                    pavo_ioctl_sub_command(preq));
    PAVO_LOG_I("Issuing %s %s to the core\n", preq->core.action == CORA_ACT_GET ? "GET" : "SET",
               name != nullptr ? name : "unnamed request");
    // The core receives only the embedded core part of the request.
    const cora_status cstatus = cora_ioctl(static_cast<cora_adapter*>(ppavo->pcora), &preq->core);
    // Only a pending status kicks the main process; every status is returned to the caller
    // unchanged.
    if (cstatus == CORA_STATUS_PENDING) pavo_kick_main_process(ppavo);
    return cstatus;
}

cora_status pavo_free_ioctl_req(pavo_ioctl_req* preq) {
    if (preq == nullptr) {
        PAVO_ASSERT_TEXT(false, "req");
        return CORA_STATUS_INVAL;
    }
    // The block starts at the header, so the header address is the one the allocator returned.
    return pavo_free_memory(pavo_ioctl_hidden_of(preq));
}

cora_status pavo_dispatch_ioctl_completion(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus) {
    if (preq == nullptr) return CORA_STATUS_INVAL;
    // Rows are matched by request id; the row index is used only in the log line.
    for (ULONG row = 0; row < PAVO_IOCTL_COMPLETION_ROWS; ++row) {
        const pavo_ioctl_completion_entry& entry = pavo_ioctl_completion_table[row];
        if (entry.req_id != preq->core.request_id) continue;
        PAVO_LOG_I("IOCTL Complete: <ioctl = 0x%x, dispatch = %d>\n", preq->core.request_id, static_cast<int>(row));
        const bool get = preq->core.action == CORA_ACT_GET;
        // A row may hold a null completion for one direction; that direction is refused with
        // NOSUPPORT.
        const pavo_ioctl_class_completion complete = get ? entry.get_complete : entry.set_complete;
        if (complete == nullptr) {
            if (get) {
                PAVO_LOG_E(" IOCTL 0x%x doesn't have a 'get' handler\n", preq->core.request_id);
            } else {
                PAVO_LOG_E(" IOCTL 0x%x doesn't have a 'set' handler\n", preq->core.request_id);
            }
            return CORA_STATUS_NOSUPPORT;
        }
        return complete(ppriv, preq, cstatus);
    }
    // Reached only when no row carries the request's id; the number logged is the row count.
    PAVO_LOG_E(" Dispatch index %d too big\n", static_cast<int>(PAVO_IOCTL_COMPLETION_ROWS));
    return CORA_STATUS_INVAL;
}

// Completion path back from the core: it dispatches to the class completion, settles the status
// and result the caller sees, runs the callback at DISPATCH and frees the request. The core's
// status argument is not used.
cora_status pavo_ioctl_complete(pavo_adapter* ppavo, cora_ioctl_req* prequest, cora_status /*cstatus*/) {
    if (prequest == nullptr) PAVO_ASSERT_TEXT(false, "preq");
    if (ppavo == nullptr) PAVO_ASSERT_TEXT(false, "ppavo");
    if (prequest == nullptr || ppavo == nullptr) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(prequest)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppavo)));
        return CORA_STATUS_INVAL;
    }
    // The core hands back the address of the embedded core part; the cast recovers the whole
    // request only while core is the first member of pavo_ioctl_req.
    auto* preq = reinterpret_cast<pavo_ioctl_req*>(prequest);
    // The interface is looked up from the low byte of the index stamped at issue. It may be null,
    // and class completions that check ppriv then refuse.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, preq->core.bss_index & 0xFF);
    // Any other action asserts but is still dispatched, and the dispatcher treats it as a set.
    if (preq->core.action != CORA_ACT_GET && preq->core.action != CORA_ACT_SET) {
        PAVO_ASSERT_TEXT(false, "preq->action == CORA_ACT_GET || preq->action == CORA_ACT_SET");
    }
    // An answer the class completion refused never reaches the caller: it sees the refusal and no result.
    const cora_status class_status = pavo_dispatch_ioctl_completion(ppriv, preq, CORA_STATUS_SUCCESS);
    // The callback status comes from the core's status word, which the register and host-command
    // completions overwrite with their own result. Other class refusals, such as INVAL or
    // NOSUPPORT, leave it as it is.
    cora_status callback_status = pavo_ioctl_status_to_cora(preq->core.status_word);
    if (class_status == CORA_STATUS_INVALID_DATA) {
        callback_status = CORA_STATUS_INVALID_DATA;
        preq->result_buf = nullptr;
        preq->result_len = 0;
    }
    // For example, a successful power-configuration answer of 3 words reports 12; any status other
    // than success reports 0.
    if (preq->presult_count != nullptr) {
        *preq->presult_count = callback_status == CORA_STATUS_SUCCESS ? preq->result_len : 0;
    }
    const pavo_ioctl_hidden* phidden = pavo_ioctl_hidden_of(preq);
    if (phidden->completion != nullptr) {
        // At DISPATCH the processor stays the same for the call: its slot names what this completion may finish.
        KIRQL irql = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // Processors beyond the slot count get no owner, and pavo_completion_owner reports null
        // for them, which the ownership check treats as owning.
        const ULONG processor = KeGetCurrentProcessorNumber();
        NDIS_OID_REQUEST* outer = nullptr;
        // Read and written whole: the next stretch at DISPATCH on this processor, whichever thread runs it, reads
        // what this one left.
        if (processor < PAVO_COMPLETION_OWNER_SLOTS) {
            outer = __atomic_load_n(&ppavo->completion_owner[processor], __ATOMIC_RELAXED);
            // The slot's previous value is kept and put back after the callback, so a completion
            // nested on the same processor restores the outer owner when it returns.
            __atomic_store_n(&ppavo->completion_owner[processor], phidden->owner, __ATOMIC_RELAXED);
        }
        // result_buf may point into the payload here, so the callback must copy the answer before
        // returning, because the block is freed next.
        phidden->completion(ppavo, preq->core.bss_index, callback_status, preq->result_buf, preq->result_len,
                            phidden->completion_context);
        if (processor < PAVO_COMPLETION_OWNER_SLOTS)
            __atomic_store_n(&ppavo->completion_owner[processor], outer, __ATOMIC_RELAXED);
        KeLowerIrql(irql);
    }
    // The request is freed on every path past the parameter check, so callers must not touch it
    // after completion.
    pavo_free_ioctl_req(preq);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH.
const NDIS_OID_REQUEST* pavo_completion_owner(const pavo_adapter* ppavo) {
    KIRQL irql = PASSIVE_LEVEL;
    // Raising to DISPATCH keeps the thread on one processor between reading the processor number
    // and reading its slot.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const ULONG processor = KeGetCurrentProcessorNumber();
    const NDIS_OID_REQUEST* owner =
        processor < PAVO_COMPLETION_OWNER_SLOTS ? __atomic_load_n(&ppavo->completion_owner[processor], __ATOMIC_RELAXED)
                                                : nullptr;
    KeLowerIrql(irql);
    return owner;
}

// Runs at up to DISPATCH; takes pending_oid_lock.
bool pavo_completion_owns_pending_oid(const pavo_adapter* ppavo) {
    // Without an adapter, the completion is treated as not owning.
    if (ppavo == nullptr) return false;
    const NDIS_OID_REQUEST* owner = pavo_completion_owner(ppavo);
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    // No recorded owner, whether outside a completion callback or on a processor without a slot,
    // counts as owning; otherwise the request that was issued must be the one still pending.
    if (owner == nullptr || owner == pending.request) return true;
    PAVO_LOG_E("Completion of a request issued for another OID; pending OID %s left alone\n",
               pavo_oid_name(pending.oid));
    return false;
}

// Validates the host-command response and copies it; the miscellaneous completion stores the
// return value as the core status word, and 0 means success.
ULONG pavo_complete_host_cmd_oid(pavo_ioctl_req* preq, PVOID pbuffer, ULONG* plength) {
    if (preq == nullptr || pbuffer == nullptr || plength == nullptr) {
        PAVO_ASSERT_TEXT(false, "req && cmd && cmd_len");
        PAVO_LOG_E("Invalid parameter %p, %p, %p\n", static_cast<void*>(preq), pbuffer, static_cast<void*>(plength));
        return static_cast<ULONG>(CORA_STATUS_INVAL);
    }
    // A failing core status is returned as it is; nothing is copied and *plength keeps the
    // caller's length.
    if (preq->core.status_word != 0) {
        PAVO_LOG_E("IOCTL request for Host command failed - %s\n",
                   pavo_cora_status_name(static_cast<LONG>(preq->core.status_word)));
        return preq->core.status_word;
    }
    // The miscellaneous record: sub-command, a reserved word, the size, the response.
    ULONG size = 0;
    // The size word at offset 8 must be present and at most 2048, and the response must fit at
    // offset 12. Any failure reports zero length and CORA_ERROR_BAD_REQUEST.
    if (!pavo_ioctl_read_u32(preq, 8, &size) || size > PAVO_CODE_UPGRADE_MAX || !pavo_ioctl_fits(preq, 12, size)) {
        *plength = 0;
        return CORA_ERROR_BAD_REQUEST;
    }
    // For example, a 100-byte response into a 64-byte buffer copies 64 bytes and sets *plength to
    // 64.
    const ULONG copied = size < *plength ? size : *plength;
    if (copied != 0) __builtin_memcpy(pbuffer, preq->core.payload + 12, copied);
    *plength = copied;
    return 0;
}

// Reads a register answer whose type, offset and value words lie at offsets 4, 8 and 12, and
// returns a status word where 0 means success.
ULONG pavo_complete_reg_read_oid(pavo_ioctl_req* preq, ULONG* pvalue) {
    if (preq == nullptr || pvalue == nullptr) {
        PAVO_ASSERT_TEXT(false, "req && value");
        PAVO_LOG_E("Invalid parameter %p, %p\n", static_cast<void*>(preq), static_cast<void*>(pvalue));
        return static_cast<ULONG>(CORA_STATUS_INVAL);
    }
    // A failing core status is returned unchanged and *pvalue is not written.
    if (preq->core.status_word != 0) {
        PAVO_LOG_E("Register read failed - %s\n", pavo_cora_status_name(static_cast<LONG>(preq->core.status_word)));
        return preq->core.status_word;
    }
    ULONG type = 0;
    ULONG offset = 0;
    // A payload too short for any of the three words returns CORA_ERROR_BAD_REQUEST. The value
    // word is read last, so *pvalue is written only when all three fit.
    if (!pavo_ioctl_read_u32(preq, 4, &type) || !pavo_ioctl_read_u32(preq, 8, &offset) ||
        !pavo_ioctl_read_u32(preq, 12, pvalue)) {
        return CORA_ERROR_BAD_REQUEST;
    }
    PAVO_LOG_I("Rd Reg: <type:%d, offset: 0x%x, value: 0x%x>\n", static_cast<int>(type), offset, *pvalue);
    return 0;
}
