// WMM firmware commands: traffic streams, queue configuration and statistics, and the firmware's WMM status.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

// Offset of the first body byte in both command and response buffers. Every body write and read
// below adds its field offset to it, so the fixed sizes above count the header as well.
constexpr ULONG kBody = HOST_CMD_HEADER_SIZE;

// Command sizes (header included); ADDTS and DELTS grow by their TSPEC.
constexpr USHORT ADDTS_FIXED_SIZE = 18;
constexpr USHORT DELTS_FIXED_SIZE = 14;
constexpr USHORT QUEUE_CONFIG_SIZE = 18;
constexpr USHORT QUEUE_STATS_SIZE = 45;
constexpr USHORT TS_STATUS_SIZE = 16;
// The status record goes both ways whole: eight caller bytes into the command body, and eight
// response bytes back into the request.
constexpr ULONG TS_STATUS_RECORD = 8;

// Request payload offsets, counted from the first byte behind the sub-command id.
constexpr ULONG ADDTS_REQ_RESULT = 0;
constexpr ULONG ADDTS_REQ_TIMEOUT = 4;
constexpr ULONG ADDTS_REQ_IEEE_STATUS = 8;
constexpr ULONG ADDTS_REQ_TOKEN = 12;
// The TSPEC length is a single caller byte, so a request carries at most 255 TSPEC bytes and an
// ADDTS command is at most 18 + 255 = 273 bytes long.
constexpr ULONG ADDTS_REQ_TSPEC_LEN = 13;
constexpr ULONG ADDTS_REQ_TSPEC = 14;
constexpr ULONG DELTS_REQ_RESULT = 0;
constexpr ULONG DELTS_REQ_REASON = 4;
constexpr ULONG DELTS_REQ_TSPEC_LEN = 8;
constexpr ULONG DELTS_REQ_TSPEC = 9;
constexpr ULONG REQ_RECORD = 4;  // the record behind the sub-command id

// The firmware's WMM status TLVs.
constexpr USHORT TLV_TYPE_WMM_QSTATUS = 0x0110;
constexpr USHORT TLV_TYPE_WMM_PARAM_IE = 0x00DD;
constexpr USHORT TLV_TYPE_IEEE_ACTION = 0x018C;
constexpr ULONG QSTATUS_MIN_LEN = 6;
constexpr ULONG WMM_PARAM_VALUE_LEN = 24;  // the parameter element from its OUI on
// The minimum length is one past the highest offset read from the action value, the UP byte at 44.
// Once a TLV passes this check, every indexed read in the action case stays inside its value.
constexpr ULONG ACTION_MIN_LEN = 45;
constexpr ULONG ACTION_OFF_CATEGORY = 12;
constexpr ULONG ACTION_OFF_CODE = 16;
constexpr ULONG ACTION_OFF_STATUS = 21;
constexpr ULONG ACTION_OFF_TID = 34;
constexpr ULONG ACTION_OFF_UP = 44;
constexpr ULONG WMM_ACTION_CATEGORY = 17;
constexpr ULONG WMM_ACTION_ADDTS_RSP = 1;
constexpr ULONG WMM_ACTION_DELTS = 2;
constexpr UCHAR WMM_IE_ID = 0xDD;
// A fixed allocation for both events built below. The string event carries at most the 64 text
// bytes, and the config-change event carries CORA_WMM_AC_COUNT bytes.
constexpr ULONG WMM_CHANGE_EVENT_SIZE = 1024;

// The request's record behind its sub-command id, for the response handlers; null without room for `need`.
UCHAR* request_record(cora_ioctl_req* request, ULONG need) {
    // The request must hold the sub-command id plus `need` bytes. For example, the ADDTS handler
    // asks for 14, so the payload needs at least 4 + 14 = 18 bytes. A shorter payload, a null
    // request or a null payload gives null, and each handler then returns success without writing
    // anything.
    if (request == nullptr || request->payload == nullptr || request->payload_len < REQ_RECORD + need) return nullptr;
    return request->payload + REQ_RECORD;
}

// Writes the common header: the command code, the total size with the header included, and a
// zeroed result word. The body writes then follow from kBody.
void write_header(cora_writer& w, USHORT code, USHORT size) {
    w.u16(HOST_CMD_OFF_CODE, code);
    w.u16(HOST_CMD_OFF_SIZE, size);
    w.u16(HOST_CMD_OFF_RESULT, 0);
}

}  // namespace

// ---- Builders ---------------------------------------------------------------------------------------------------

cora_status wlan_cmd_wmm_addts_req(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    // Without the caller's record there is nothing to build, so the builder fails before touching
    // the command buffer.
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* in = static_cast<const UCHAR*>(data_buf);
    // One caller byte sets both the command size and the number of TSPEC bytes copied. For
    // example, 59 gives a size of 18 + 59 = 77 and copies 59 bytes from the caller's TSPEC offset.
    const UCHAR tspec_len = in[ADDTS_REQ_TSPEC_LEN];
    cora_writer w = cmd_writer(cmd_buf);
    write_header(w, HostCmd_CMD_WMM_ADDTS_REQ, static_cast<USHORT>(ADDTS_FIXED_SIZE + tspec_len));
    // The result word goes out as zero. The response handler reads the result back from this same
    // body offset.
    w.u32(kBody + 0, 0);
    w.u32(kBody + 4, rd_le32(in + ADDTS_REQ_TIMEOUT));
    w.u8(kBody + 8, in[ADDTS_REQ_TOKEN]);
    // Byte 9 goes out as zero. The response handler reads this position back as the IEEE status it
    // reports.
    w.u8(kBody + 9, 0);
    w.bytes(kBody + 10, in + ADDTS_REQ_TSPEC, tspec_len);
    // Success depends on the writer's ok flag after every write, including the variable-length
    // TSPEC copy.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_cmd_wmm_delts_req(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* in = static_cast<const UCHAR*>(data_buf);
    const UCHAR tspec_len = in[DELTS_REQ_TSPEC_LEN];
    cora_writer w = cmd_writer(cmd_buf);
    write_header(w, HostCmd_CMD_WMM_DELTS_REQ, static_cast<USHORT>(DELTS_FIXED_SIZE + tspec_len));
    // Unlike ADDTS, the caller's own result word is forwarded into the body.
    w.u32(kBody + 0, rd_le32(in + DELTS_REQ_RESULT));
    w.u8(kBody + 4, 0);
    // The reason is sent as one byte at body offset 5, the same offset the response handler reads
    // the reason back from for its DELTS_TX event.
    w.u8(kBody + 5, in[DELTS_REQ_REASON]);
    w.bytes(kBody + 6, in + DELTS_REQ_TSPEC, tspec_len);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_cmd_wmm_queue_config(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* in = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    write_header(w, HostCmd_CMD_WMM_QUEUE_CONFIG, QUEUE_CONFIG_SIZE);
    // The ten body bytes are the caller's record copied field for field (4 + 4 + 2). The response
    // handler writes the same three fields back to the same request offsets.
    w.u32(kBody + 0, rd_le32(in + 0));
    w.u32(kBody + 4, rd_le32(in + 4));
    w.u16(kBody + 8, rd_le16(in + 8));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_wmm_queue_stats(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* in = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    write_header(w, HostCmd_CMD_WMM_QUEUE_STATS, QUEUE_STATS_SIZE);
    w.u32(kBody + 0, rd_le32(in + 0));
    // Byte 4 packs a set low bit with the caller's 7-bit value shifted up by one. For example,
    // in[4] = 5 gives 0x01 | 0x0A = 0x0B, and the response handler recovers 5 by shifting right.
    w.u8(kBody + 4, static_cast<UCHAR>(0x01 | ((in[4] & 0x7F) << 1)));
    // The caller's record has gaps that the body does not. in[5] and in[10..11] are skipped, so
    // caller offsets 6, 8, 12, 16, 20 and 22 land at packed body offsets 5, 7, 9, 13, 17 and 19.
    w.u16(kBody + 5, rd_le16(in + 6));
    w.u16(kBody + 7, rd_le16(in + 8));
    w.u32(kBody + 9, rd_le32(in + 12));
    w.u32(kBody + 13, rd_le32(in + 16));
    w.u16(kBody + 17, rd_le16(in + 20));
    w.u16(kBody + 19, rd_le16(in + 22));
    // Fourteen caller bytes from offset 24 are copied unchanged to body 21..34, then two zero
    // bytes close the body at offset 37.
    w.bytes(kBody + 21, in + 24, 14);
    w.u16(kBody + 35, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_wmm_ts_status(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    write_header(w, HostCmd_CMD_WMM_TS_STATUS, TS_STATUS_SIZE);
    // The caller's eight-byte record is copied unchanged into the body, behind the header.
    w.bytes(kBody, static_cast<const UCHAR*>(data_buf), TS_STATUS_RECORD);
    return CORA_STATUS_SUCCESS;
}

// ---- Response handlers ------------------------------------------------------------------------------------------

cora_status wlan_ret_wmm_addts_req(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // The request must hold the record up to the TSPEC start. Without that, the answer is dropped,
    // but the handler still returns success.
    UCHAR* out = request_record(request, ADDTS_REQ_TSPEC);
    if (out == nullptr) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    if (!r.has(kBody, 10)) {
        out[ADDTS_REQ_TSPEC_LEN] = 0;  // an answer without its fixed part returns no TSPEC
        return CORA_STATUS_SUCCESS;
    }
    // The result and the IEEE status come from body bytes 0 and 9, the two places the builder
    // wrote zeros.
    const ULONG result = r.at32(kBody + 0);
    const ULONG ieee_status = r.at8(kBody + 9);
    wr_le32(out + ADDTS_REQ_RESULT, result);
    out[ADDTS_REQ_TOKEN] = r.at8(kBody + 8);
    wr_le32(out + ADDTS_REQ_IEEE_STATUS, ieee_status);
    // The TSPEC the firmware returns is what its size field leaves behind the fixed part; a size below the fixed
    // part returns none, and the copy never leaves the response or the request.
    ULONG tspec_len = 0;
    // The TSPEC length is whatever the response size leaves beyond the fixed part, and it is kept
    // only for a zero result. For example, a size of 77 leaves 77 - 18 = 59 bytes.
    if (result == 0 && r.len >= ADDTS_FIXED_SIZE) tspec_len = static_cast<UCHAR>(r.len - ADDTS_FIXED_SIZE);
    // The length is capped to the room behind the TSPEC offset in the request. A payload of 4 + 14
    // + 40 bytes keeps at most 40. request_record already ensured the payload holds 18 bytes, so
    // this subtraction cannot wrap.
    if (tspec_len > request->payload_len - REQ_RECORD - ADDTS_REQ_TSPEC)
        tspec_len = request->payload_len - REQ_RECORD - ADDTS_REQ_TSPEC;
    // If the response buffer cannot supply that many bytes after the fixed part, no TSPEC is
    // returned at all rather than a partial one.
    if (!r.has(kBody + 10, tspec_len)) tspec_len = 0;
    // The length is written only after both caps, so the caller's length byte always equals the
    // number of bytes copied below.
    out[ADDTS_REQ_TSPEC_LEN] = static_cast<UCHAR>(tspec_len);
    for (ULONG i = 0; i < tspec_len; ++i) out[ADDTS_REQ_TSPEC + i] = r.at8(kBody + 10 + i);
    PRINTM(CORA_PRINT_INFO, "TSPEC: ADDTS ret = %d,%d sz=%d\n", static_cast<int>(result),
           static_cast<int>(ieee_status), static_cast<int>(tspec_len));
    DBG_HEXDUMP(0xC0000000, "TSPEC: ADDTS data", out + ADDTS_REQ_TSPEC, tspec_len);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_wmm_delts_req(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    UCHAR* out = request_record(request, DELTS_REQ_TSPEC);
    if (out == nullptr) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    ULONG result = 0;
    // A response too short for the result word leaves the request untouched, and the handler still
    // reports success.
    if (!r.u32(kBody + 0, &result)) return CORA_STATUS_SUCCESS;
    wr_le32(out + DELTS_REQ_RESULT, result);
    PRINTM(CORA_PRINT_INFO, "TSPEC: DELTS result = %d\n", static_cast<int>(result));
    UCHAR tid_byte = 0;
    UCHAR up_byte = 0;
    UCHAR reason = 0;
    // The event is raised only for a zero result and only when all three bytes can be read. The
    // TID keeps its low four bits and the UP its low three. The TID and UP bytes are read at fixed
    // response offsets, not from kBody.
    if (result == 0 && r.u8(26, &tid_byte) && r.u8(36, &up_byte) && r.u8(kBody + 5, &reason))
        wlan_wmm_report_tspec_event(priv, "DELTS_TX", nullptr, tid_byte & 0x0F, up_byte & 0x07, reason);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_wmm_queue_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // Ten bytes of request room and ten body bytes must both be present before anything is written
    // back. Otherwise the request stays as the caller left it.
    UCHAR* out = request_record(request, 10);
    const cora_reader r = resp_reader(resp);
    if (out == nullptr || !r.has(kBody, 10)) return CORA_STATUS_SUCCESS;
    wr_le32(out + 0, r.at32(kBody + 0));
    wr_le32(out + 4, r.at32(kBody + 4));
    wr_le16(out + 8, r.at16(kBody + 8));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_wmm_queue_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // Thirty-eight bytes of request room are needed because the caller's layout reaches out[24 +
    // 13] = out[37].
    UCHAR* out = request_record(request, 38);
    const cora_reader r = resp_reader(resp);
    // Thirty-five body bytes are required, one past the last offset read, kBody + 34.
    if (out == nullptr || !r.has(kBody, 35)) return CORA_STATUS_SUCCESS;
    wr_le32(out + 0, r.at32(kBody + 0));
    // Shifts out the low bit that the builder sets, the inverse of the builder's packing. For
    // example, 0x0B gives back 5.
    out[4] = static_cast<UCHAR>(r.at8(kBody + 4) >> 1);
    wr_le16(out + 6, r.at16(kBody + 5));
    wr_le16(out + 8, r.at16(kBody + 7));
    wr_le32(out + 12, r.at32(kBody + 9));
    wr_le32(out + 16, r.at32(kBody + 13));
    wr_le16(out + 20, r.at16(kBody + 17));
    wr_le16(out + 22, r.at16(kBody + 19));
    for (ULONG i = 0; i < 14; ++i) out[24 + i] = r.at8(kBody + 21 + i);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_wmm_ts_status(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    UCHAR* out = request_record(request, TS_STATUS_RECORD);
    const cora_reader r = resp_reader(resp);
    // The response body must hold the whole eight-byte record, and it is copied back into the
    // request unchanged.
    if (out == nullptr || !r.has(kBody, TS_STATUS_RECORD)) return CORA_STATUS_SUCCESS;
    r.bytes(kBody, out, TS_STATUS_RECORD);
    return CORA_STATUS_SUCCESS;
}

// ---- Status and events ------------------------------------------------------------------------------------------

void wlan_wmm_report_tspec_event(cora_private* priv, const char* label, const void* unused, ULONG tid, ULONG up,
                                 UCHAR status) {
    (void)unused;
    // "TSPEC:" label ":[" status "]:TID" digit ":UP" digit
    char text[64];
    ULONG n = 0;
    // Copies until the string ends or the buffer is full, so an over-long label is cut short. n
    // never exceeds the buffer size. The text carries no terminator, because event_len gives its
    // length.
    auto put = [&](const char* s) {
        while (*s != '\0' && n < sizeof(text)) text[n++] = *s++;
    };
    put("TSPEC:");
    put(label);
    put(":[");
    char digits[4];
    ULONG d = 0;
    ULONG value = status;
    // Digits are produced least significant first and emitted in reverse. For example, status 37
    // fills '7', '3' and writes "37". A UCHAR has at most three digits, which fit the four slots.
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && d < sizeof(digits));
    while (d > 0 && n < sizeof(text)) text[n++] = digits[--d];
    put("]:TID");
    // The TID and the UP are each written as one character, '0' plus the value.
    if (n < sizeof(text)) text[n++] = static_cast<char>('0' + tid);
    put(":UP");
    if (n < sizeof(text)) text[n++] = static_cast<char>('0' + up);
    cora_adapter* adapter = priv->adapter;
    // If the allocation fails, the report is dropped without any other trace.
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, WMM_CHANGE_EVENT_SIZE, 0));
    if (event == nullptr) return;
    event->bss_index = priv->bss_index;
    event->event_id = CORA_EVENT_ID_DRV_REPORT_STRING;
    // The length is the text length. For example, "TSPEC:DELTS_TX:[0]:TID3:UP5" gives 6 + 8 + 2 +
    // 1 + 5 + 1 + 3 + 1 = 27.
    event->event_len = n;
    wlan_memcpy(adapter, reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body), text, n);
    wlan_recv_event(priv, CORA_EVENT_ID_DRV_REPORT_STRING, event);
    // The buffer is freed as soon as wlan_recv_event returns, so anything that needs its contents
    // later must copy them during that call.
    wlan_mfree(adapter, event);
}

cora_status wlan_wmm_request_status(cora_private* priv) {
    // Sends the status query with no body and no request record.
    return wlan_prepare_cmd(priv, HostCmd_CMD_WMM_GET_STATUS, 0, 0, nullptr, nullptr);
}

cora_status wlan_ret_wmm_get_status(cora_private* priv, const UCHAR* payload, ULONG length) {
    cora_adapter* adapter = priv->adapter;
    PRINTM(CORA_PRINT_INFO, "WMM: WMM_GET_STATUS cmdresp received: %d\n", static_cast<int>(length));
    DBG_HEXDUMP(0xC0000000, "CMD_RESP: WMM_GET_STATUS", payload, length);
    // Stays null unless a parameter TLV of exactly the right length is seen. A null value reaches
    // the queue-priority setup and suppresses the config-change event.
    const UCHAR* element = nullptr;
    // The element is rebuilt here (id and length in front of the TLV's value) rather than in the firmware's
    // bytes, so the answer itself is left as it came.
    UCHAR rebuilt[CORA_WMM_PARAM_IE_SIZE];
    ULONG offset = 0;
    // Each pass needs a whole TLV header left. Checking offset <= length first keeps the unsigned
    // length - offset from wrapping.
    while (payload != nullptr && offset <= length && length - offset >= TLV_HEADER_SIZE) {
        const UCHAR* tlv = payload + offset;
        const USHORT type = rd_le16(tlv);
        const USHORT tlv_len = rd_le16(tlv + 2);
        // A TLV whose value runs past the payload ends the whole walk, not just that TLV. Entries
        // parsed earlier stay applied.
        if (tlv_len > length - offset - TLV_HEADER_SIZE) {
            PRINTM(CORA_PRINT_WARN, "WMM_STATUS: TLV 0x%x of %d bytes runs past the status\n", type, tlv_len);
            break;
        }
        const UCHAR* value = tlv + TLV_HEADER_SIZE;
        switch (type) {
        case TLV_TYPE_WMM_QSTATUS: {
            // The first value byte indexes wmm_ac_status, so it must be below CORA_WMM_AC_COUNT.
            // Six bytes are needed because byte 5 is read.
            if (tlv_len < QSTATUS_MIN_LEN || value[0] >= CORA_WMM_AC_COUNT) {
                PRINTM(CORA_PRINT_WARN, "WMM_STATUS: bad QSTATUS TLV skipped\n");
                break;
            }
            PRINTM(CORA_PRINT_EVENT, "WMM_STATUS: QSTATUS TLV: %d\n", value[0]);
            PRINTM(CORA_PRINT_INFO, "CMD_RESP: WMM_GET_STATUS: QSTATUS TLV: %d, %d, %d\n", value[0], value[4],
                   value[1]);
            // Three bytes are kept per access category, taken in the order value[1], value[4],
            // value[5].
            UCHAR* status = priv->role.wmm_ac_status[value[0]];
            status[0] = value[1];
            status[1] = value[4];
            status[2] = value[5];
            break;
        }
        case TLV_TYPE_WMM_PARAM_IE: {
            // Only a value of exactly 24 bytes is taken. With the id and the length byte in front,
            // it fills rebuilt[0..25].
            if (tlv_len != WMM_PARAM_VALUE_LEN) {
                PRINTM(CORA_PRINT_WARN, "WMM_STATUS: WMM IE of %d bytes skipped\n", tlv_len);
                break;
            }
            PRINTM(CORA_PRINT_EVENT, "WMM STATUS: WMM IE\n");
            DBG_HEXDUMP(0xC0000000, "WMM: WMM TLV:", tlv, tlv_len + TLV_HEADER_SIZE);
            rebuilt[0] = WMM_IE_ID;
            rebuilt[1] = static_cast<UCHAR>(tlv_len);
            wlan_memcpy(adapter, rebuilt + 2, value, tlv_len);
            // Byte 8 of the rebuilt element is value byte 6, and only its low four bits are
            // logged.
            PRINTM(CORA_PRINT_INFO, "CMD_RESP: WMM_GET_STATUS: WMM Parameter Set: %d\n", rebuilt[8] & 0x0F);
            // The element is copied into the BSS parameters and element points there. A later TLV
            // of the same type overwrites it, so the last one wins.
            wlan_memcpy(adapter, priv->role.curr_bss_params.wmm_ie, rebuilt, CORA_WMM_PARAM_IE_SIZE);
            element = priv->role.curr_bss_params.wmm_ie;
            break;
        }
        case TLV_TYPE_IEEE_ACTION: {
            PRINTM(CORA_PRINT_EVENT, "WMM_STATUS: IEEE Action Frame\n");
            if (tlv_len < ACTION_MIN_LEN) {
                PRINTM(CORA_PRINT_WARN, "WMM_STATUS: action frame of %d bytes skipped\n", tlv_len);
                break;
            }
            // Category and action code are read as little-endian 32-bit words. Only the WMM
            // category goes further, and only the ADDTS response and DELTS codes raise an event;
            // any other code is ignored.
            const ULONG category = rd_le32(value + ACTION_OFF_CATEGORY);
            const ULONG action = rd_le32(value + ACTION_OFF_CODE);
            if (category != WMM_ACTION_CATEGORY) break;
            const char* label = action == WMM_ACTION_ADDTS_RSP ? "ADDTS_RSP" : action == WMM_ACTION_DELTS ? "DELTS_RX"
                                                                                                         : nullptr;
            if (label != nullptr)
                wlan_wmm_report_tspec_event(priv, label, nullptr, value[ACTION_OFF_TID] & 0x0F,
                                            value[ACTION_OFF_UP] & 0x07, value[ACTION_OFF_STATUS]);
            break;
        }
        default: break;
        }
        // Advances past the header and the value. The length check above keeps this from going
        // beyond length.
        offset += TLV_HEADER_SIZE + tlv_len;
    }
    // Runs whether or not any TLV was parsed. With no parameter element, the priority setup
    // receives null.
    wlan_wmm_setup_queue_priorities(priv, element);
    wlan_wmm_setup_ac_downgrade(priv);
    // The change event goes out only when a parameter element was seen. It carries
    // priv->wmm_queue_priority as it stands after the two setup calls.
    if (element != nullptr) {
        auto* event = static_cast<cora_event*>(wlan_malloc(adapter, WMM_CHANGE_EVENT_SIZE, 0));
        if (event != nullptr) {
            event->bss_index = priv->bss_index;
            event->event_id = CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE;
            event->event_len = CORA_WMM_AC_COUNT;
            wlan_memcpy(adapter, reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body), priv->wmm_queue_priority,
                        CORA_WMM_AC_COUNT);
            wlan_recv_event(priv, CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE, event);
            wlan_mfree(adapter, event);
        }
    }
    // Success is returned even when the walk stopped early on a malformed TLV.
    return CORA_STATUS_SUCCESS;
}
