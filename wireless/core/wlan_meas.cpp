// Spectrum measurement: the measurement request command, the report it leads to, and the awaited dialog token.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

// Request record: address, dialog token, mode, type u32, channel, start time u64, duration u16.
constexpr ULONG MEAS_OFF_TOKEN = 6;
constexpr ULONG MEAS_OFF_MODE = 7;
constexpr ULONG MEAS_OFF_TYPE = 8;
constexpr ULONG MEAS_OFF_CHANNEL = 12;
// The start time spans bytes 13 through 20, so the duration begins at 21 and occupies 21 and 22,
// which puts a report's basic map at 23, the first byte after it.
constexpr ULONG MEAS_OFF_START = 13;
constexpr ULONG MEAS_OFF_DURATION = 21;
constexpr ULONG MEAS_OFF_BASIC_MAP = 23;  // report only
constexpr ULONG MEAS_TYPE_BASIC = 0;
// These totals go into the header's size field, so the device reads exactly one header plus one
// request or report record.
constexpr USHORT MEAS_REQUEST_CMD_SIZE = HOST_CMD_HEADER_SIZE + MEAS_REQUEST_SIZE;
constexpr USHORT MEAS_REPORT_CMD_SIZE = HOST_CMD_HEADER_SIZE + CORA_MEAS_REPORT_SIZE;

// One dialog token counter for the whole driver.
UCHAR meas_dialog_token = 0;

// Yields 'X' when any bit of the mask is set in the value. For example, flag(0x12, 0x10) gives 'X'
// and flag(0x12, 0x04) gives ' '.
char flag(UCHAR value, UCHAR bit) { return (value & bit) != 0 ? 'X' : ' '; }
const char* type_name(ULONG type) { return type == MEAS_TYPE_BASIC ? "basic" : "Invld"; }
// Assembles the eight start-time bytes as a little-endian number. The loop runs from the highest
// byte down, so the byte at offset 13 ends up least significant: bytes 01 02 00 00 00 00 00 00
// give 0x0201, which is 513.
unsigned long long start_time(const UCHAR* record) {
    unsigned long long t = 0;
    for (int i = 7; i >= 0; --i) t = (t << 8) | record[MEAS_OFF_START + i];
    return t;
}

// The channel, start time and duration are printed only for the basic type. Any other type stops
// after its name is logged, because nothing past the type is interpreted for it.
void wlan_meas_dump_request(const UCHAR* req) {
    PRINTM(CORA_PRINT_INFO, "Meas: Req: ------------------------------\n");
    PRINTM(CORA_PRINT_INFO, "Meas: Req: mac_addr: %02x:%02x:%02x:%02x:%02x:%02x\n", req[0], req[1], req[2], req[3],
           req[4], req[5]);
    PRINTM(CORA_PRINT_INFO, "Meas: Req:  dlgTkn: %d\n", req[MEAS_OFF_TOKEN]);
    // The five low bits of the request mode byte are shown from 0x10 down to 0x01, each as 'X' or
    // blank.
    const UCHAR mode = req[MEAS_OFF_MODE];
    PRINTM(CORA_PRINT_INFO, "Meas: Req:    mode: dm[%c] rpt[%c] req[%c]\n", flag(mode, 0x10), flag(mode, 0x08),
           flag(mode, 0x04));
    PRINTM(CORA_PRINT_INFO, "Meas: Req:        : en[%c] par[%c]\n", flag(mode, 0x02), flag(mode, 0x01));
    const ULONG type = rd_le32(req + MEAS_OFF_TYPE);
    PRINTM(CORA_PRINT_INFO, "Meas: Req: measTyp: %s\n", type_name(type));
    if (type != MEAS_TYPE_BASIC) {
        PRINTM(CORA_PRINT_INFO, "Meas: Req: <unhandled>\n");
        return;
    }
    PRINTM(CORA_PRINT_INFO, "Meas: Req: chan: %u\n", req[MEAS_OFF_CHANNEL]);
    PRINTM(CORA_PRINT_INFO, "Meas: Req: strt: %llu\n", start_time(req));
    PRINTM(CORA_PRINT_INFO, "Meas: Req:  dur: %u\n", rd_le16(req + MEAS_OFF_DURATION));
    PRINTM(CORA_PRINT_INFO, "Meas: Req: ------------------------------\n");
}

// Reads the same layout as a request, except that the mode byte holds the three report-mode bits
// and a basic report adds its map byte at offset 23.
void wlan_meas_dump_report(const UCHAR* rpt) {
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: ------------------------------\n");
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: mac_addr: %02x:%02x:%02x:%02x:%02x:%02x\n", rpt[0], rpt[1], rpt[2], rpt[3],
           rpt[4], rpt[5]);
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt:  dlgTkn: %d\n", rpt[MEAS_OFF_TOKEN]);
    const UCHAR mode = rpt[MEAS_OFF_MODE];
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: rptMode: (%x): Rfs[%c] ICp[%c] Lt[%c]\n", mode, flag(mode, 0x04),
           flag(mode, 0x02), flag(mode, 0x01));
    const ULONG type = rd_le32(rpt + MEAS_OFF_TYPE);
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: measTyp: %s\n", type_name(type));
    if (type != MEAS_TYPE_BASIC) {
        PRINTM(CORA_PRINT_INFO, "Meas: Rpt: <unhandled>\n");
        return;
    }
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: chan: %u\n", rpt[MEAS_OFF_CHANNEL]);
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt: strt: %llu\n", start_time(rpt));
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt:  dur: %u\n", rd_le16(rpt + MEAS_OFF_DURATION));
    const UCHAR map = rpt[MEAS_OFF_BASIC_MAP];
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt:  bas: (%x): unmsd[%c], radar[%c]\n", map, flag(map, 0x10), flag(map, 0x08));
    PRINTM(CORA_PRINT_INFO, "Meas: Rpt:  bas: unidSig[%c] ofdm[%c] bss[%c]\n", flag(map, 0x04), flag(map, 0x02),
           flag(map, 0x01));
}

// Fails only on a null record. Otherwise it writes the size and copies the record behind the
// header. The code, sequence and result that it logs are whatever the buffer's header already
// holds.
cora_status wlan_meas_cmd_request(UCHAR* cmd_buf, const UCHAR* record) {
    if (record == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_SIZE, MEAS_REQUEST_CMD_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, record, MEAS_REQUEST_SIZE);
    PRINTM(CORA_PRINT_CMD, "Meas: Req: %#x-%u, Seq=%u, Ret=%u\n", cmd_code(cmd_buf), cmd_size(cmd_buf),
           cmd_seq(cmd_buf), cmd_result(cmd_buf));
    wlan_meas_dump_request(cmd_buf + HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}

// The report area is zeroed before the own address is written, so every field after the first six
// bytes goes out as 0, including the dialog token.
cora_status wlan_meas_cmd_get_report(cora_private* priv, UCHAR* cmd_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_SIZE, MEAS_REPORT_CMD_SIZE);
    w.zero(HOST_CMD_HEADER_SIZE, CORA_MEAS_REPORT_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, priv->curr_addr, CORA_MAC_ADDR_LEN);
    return CORA_STATUS_SUCCESS;
}

// A report answering the awaited request is kept and announced; any other is only logged.
cora_status wlan_meas_cmdresp_get_report(cora_private* priv, const UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    PRINTM(CORA_PRINT_CMD, "Meas: Rpt: %#x-%u, Seq=%u, Ret=%u\n", cmd_code(resp), cmd_size(resp), cmd_seq(resp),
           cmd_result(resp));
    // A response too short to hold a whole report fails before any report byte is read, so neither
    // the dump nor the token check can run past its end.
    if (!r.has(HOST_CMD_HEADER_SIZE, CORA_MEAS_REPORT_SIZE)) {
        PRINTM(CORA_PRINT_ERROR, "Meas: Rpt: %u bytes hold no report\n", cmd_size(resp));
        return CORA_STATUS_FAILURE;
    }
    const UCHAR* report = resp + HOST_CMD_HEADER_SIZE;
    wlan_meas_dump_report(report);
    const UCHAR token = report[MEAS_OFF_TOKEN];
    // A pending token of 0 means no report is awaited, so a report with token 0 never matches.
    // Because the pending token is cleared on a match, a second report with the same token is only
    // logged.
    if (adapter->meas_pending_token != 0 && adapter->meas_pending_token == token) {
        PRINTM(CORA_PRINT_INFO, "Meas: Rpt: RCV'd Pend on meas #%d\n", token);
        adapter->meas_pending_token = 0;
        // The report is copied before the event is raised, so whatever handles the event finds it
        // in meas_last_report.
        wlan_memcpy(adapter, adapter->meas_last_report, report, CORA_MEAS_REPORT_SIZE);
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_MEAS_REPORT, nullptr);
    }
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// The caller's request is copied into a local record, so the caller's buffer keeps its token. A
// request token of 0 takes the next counter value; when the counter wraps from 255 to 0, the
// record gets 1 instead, since 0 marks no pending measurement.
cora_status wlan_meas_util_send_req(cora_private* priv, const UCHAR* meas_request, ULONG wait,
                                    cora_ioctl_req* request, UCHAR* report) {
    (void)report;
    UCHAR record[MEAS_REQUEST_SIZE];
    wlan_memcpy(priv->adapter, record, meas_request, MEAS_REQUEST_SIZE);
    if (record[MEAS_OFF_TOKEN] == 0) {
        ++meas_dialog_token;
        record[MEAS_OFF_TOKEN] = meas_dialog_token != 0 ? meas_dialog_token : 1;
    }
    // The token is marked pending before the command is queued, so a report that arrives for it
    // afterwards is matched and kept by the report handler.
    if (wait != 0) {
        priv->adapter->meas_pending_token = record[MEAS_OFF_TOKEN];
        PRINTM(CORA_PRINT_INFO, "Meas: Req: START Pend on meas #%d\n", record[MEAS_OFF_TOKEN]);
    }
    return wlan_prepare_cmd(priv, HostCmd_CMD_MEAS_REQUEST, HOST_CMD_ACT_SET, 0, request, record);
}

// Command building dispatches on the unmasked code; any code other than the two measurement
// commands fails.
cora_status wlan_meas_cmd_process(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    switch (cmd_code(cmd_buf)) {
    case HostCmd_CMD_MEAS_REQUEST: return wlan_meas_cmd_request(cmd_buf, static_cast<const UCHAR*>(data_buf));
    case HostCmd_CMD_MEAS_GET_REPORT: return wlan_meas_cmd_get_report(priv, cmd_buf);
    default: return CORA_STATUS_FAILURE;
    }
}

cora_status wlan_meas_cmdresp_process(cora_private* priv, UCHAR* resp) {
    // Responses are matched on the code after HOST_CMD_CODE_MASK is applied. A response to a
    // request is only logged, while a report response goes on to the token check.
    switch (cmd_code(resp) & HOST_CMD_CODE_MASK) {
    case HostCmd_CMD_MEAS_REQUEST:
        PRINTM(CORA_PRINT_CMD, "Meas: Req Resp: Sz=%u, Seq=%u, Ret=%u\n", cmd_size(resp), cmd_seq(resp),
               cmd_result(resp));
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_MEAS_GET_REPORT: return wlan_meas_cmdresp_get_report(priv, resp);
    default: return CORA_STATUS_FAILURE;
    }
}
