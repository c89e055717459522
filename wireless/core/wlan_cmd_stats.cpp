// Statistics, log and device-information commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Values for the command size field of each request built here.
constexpr USHORT GET_LOG_SIZE = 76;
constexpr USHORT GET_STATS_SIZE = 136;
constexpr USHORT LINK_STATS_SIZE = 68;
constexpr USHORT LEAKY_AP_SIZE = 13;
constexpr USHORT AUTHORIZED_DEVICES_GET_SIZE = 10;
constexpr USHORT AUTHORIZED_DEVICES_SET_FIXED = 12;
constexpr USHORT BOOT_STATUS_SIZE = 10;

// The log holds 17 u32 counters. Counter 12 is dropped and the others are packed into 16 words at
// request offsets 4..67.
constexpr ULONG LOG_COUNTERS = 17;
constexpr ULONG LOG_COUNTER_NOT_COPIED = 12;

// Offsets in the response payload (behind the header) and in the request buffer.
constexpr ULONG STATS_PAYLOAD_SIZE = 128;
// EAPOL counters fill payload bytes 108..127, the last 20 of the 128-byte payload.
constexpr ULONG STATS_OFF_EAPOL = 108;
constexpr ULONG REQ_OFF_RECORD = 8;
constexpr ULONG DOT11_STATS_SIZE = 368;
constexpr ULONG DOT11_UNICAST = 0;   // 14 u64
constexpr ULONG DOT11_PHY = 28 * 8;  // behind the unicast and multicast counters; 18 u64
constexpr ULONG EAPOL_RECORD_SIZE = 40;
constexpr ULONG EAPOL_OFF_LAST = 8;
constexpr ULONG EAPOL_OFF_CURRENT = 28;

// The request mirrors the payload shifted by REQ_OFF_RECORD. The 22-byte header lands at 8, and
// entries at payload 24 land at 8 + 24 = 32.
constexpr ULONG TIMESLICE_HEADER = 22;
constexpr ULONG TIMESLICE_OFF_COUNT = 20;
constexpr ULONG TIMESLICE_OFF_ENTRIES = 24;
constexpr ULONG TIMESLICE_REQ_OFF_ENTRIES = 32;
constexpr ULONG TIMESLICE_ENTRY_SIZE = 16;

// In the request, the copied-address count is at 8 and the addresses follow from 10.
constexpr ULONG AUTH_REQ_OFF_COUNT = 8;
constexpr ULONG AUTH_REQ_OFF_MACS = 10;

// A 256-byte hardware id is followed by four u16 versions at 256..263 and two u32 statuses at
// 264..271, giving 272.
constexpr ULONG BOOT_HWID_SIZE = 256;
constexpr ULONG BOOT_PAYLOAD_SIZE = 272;

// The names follow the counter order at STATS_OFF_EAPOL.
const char* const kEapolNames[CORA_EAPOL_COUNTERS] = {
    "eapolSentTotalCnt",  "eapolSentFrmFwCnt", "eapolSentSuccessCnt", "eapolSentFailCnt", "eapolRxTotalCnt",
    "eapolRxForESUPPCnt", "PTKRecvdTotalCnt",  "PTKSentFrmESUPPCnt",  "GTKRecvdTotalCnt", "GTKSentFrmESUPPCnt"};

// counters must hold CORA_EAPOL_COUNTERS entries.
void log_eapol(const USHORT* counters) {
    for (ULONG i = 0; i < CORA_EAPOL_COUNTERS; ++i) PRINTM(CORA_PRINT_INFO, "%s: %u\n", kEapolNames[i], counters[i]);
}

// The payload of a response as a bounded reader.
cora_reader payload_reader(const UCHAR* resp) {
    // A size at or below the header gives an empty reader, so every later has() check fails.
    const ULONG size = cmd_size(resp);
    return cora_reader{resp + HOST_CMD_HEADER_SIZE, size > HOST_CMD_HEADER_SIZE ? size - HOST_CMD_HEADER_SIZE : 0};
}

bool has_buffer(const cora_ioctl_req* request) { return request != nullptr && request->payload != nullptr; }

// A command that is its header alone.
cora_status header_only_cmd(UCHAR* cmd_buf, USHORT code, USHORT size) {
    cmd_set_code(cmd_buf, code);
    cmd_set_size(cmd_buf, size);
    return CORA_STATUS_SUCCESS;
}

// A command of the header and a GET action word.
cora_writer get_action_cmd(UCHAR* cmd_buf, USHORT code, USHORT size) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, code);
    w.u16(HOST_CMD_OFF_SIZE, size);
    w.u16(8, HOST_CMD_ACT_GET);
    return w;
}

}  // namespace

cora_status wlan_cmd_802_11_get_log(cora_private* /*priv*/, UCHAR* cmd_buf) {
    return header_only_cmd(cmd_buf, HostCmd_CMD_802_11_GET_LOG, GET_LOG_SIZE);
}

// An index past the dropped counter moves down one slot: counter 13 lands at 4 + 4 * 12 = 52 and
// counter 11 at 48.
cora_status wlan_ret_get_log(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = payload_reader(resp);
    if (!r.has(0, 4 * LOG_COUNTERS)) return CORA_STATUS_FAILURE;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    for (ULONG i = 0; i < LOG_COUNTERS; ++i) {
        if (i == LOG_COUNTER_NOT_COPIED) continue;
        out.u32(4 + 4 * (i < LOG_COUNTER_NOT_COPIED ? i : i - 1), r.at32(4 * i));
    }
    req_set_bytes_done(request, CORA_INFO_PAYLOAD_SIZE);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_get_stats(cora_private* /*priv*/, UCHAR* cmd_buf) {
    return header_only_cmd(cmd_buf, HostCmd_CMD_802_11_GET_STATS, GET_STATS_SIZE);
}

// Without a request buffer, the current EAPOL counters are saved in priv->role.eapol_stats_last
// and logged, so a later EAPOL query can report them. An EAPOL query returns the current and saved
// counters. Any other query fills the 368-byte dot11 record.
cora_status wlan_ret_802_11_get_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    const cora_reader r = payload_reader(resp);
    if (!r.has(0, STATS_PAYLOAD_SIZE)) return CORA_STATUS_FAILURE;
    USHORT current[CORA_EAPOL_COUNTERS];
    for (ULONG i = 0; i < CORA_EAPOL_COUNTERS; ++i) current[i] = r.at16(STATS_OFF_EAPOL + 2 * i);

    if (!has_buffer(request)) {
        PRINTM(CORA_PRINT_ERROR, "Ioctl buffer is not present so save this information in cora_private structure\n");
        wlan_memset(adapter, priv->role.eapol_stats_last, 0, sizeof(priv->role.eapol_stats_last));
        wlan_memcpy(adapter, priv->role.eapol_stats_last, current, sizeof(current));
        PRINTM(CORA_PRINT_INFO,
               "--------------------- EAPOL Statistics when Deauth/Disconnect/Link Losss -----------------\n");
        log_eapol(current);
        return CORA_STATUS_SUCCESS;
    }
    cora_writer out = req_writer(request);
    if (req_sub_command(request) == CORA_OID_MISC_EAPOL_STATISTICS) {
        // Saved counters go to 8..27 and current ones to 28..47, both inside the zeroed bytes
        // 8..47.
        out.zero(REQ_OFF_RECORD, EAPOL_RECORD_SIZE);
        for (ULONG i = 0; i < CORA_EAPOL_COUNTERS; ++i) {
            out.u16(EAPOL_OFF_CURRENT + 2 * i, current[i]);
            out.u16(EAPOL_OFF_LAST + 2 * i, priv->role.eapol_stats_last[i]);
        }
        PRINTM(CORA_PRINT_INFO, "----------------------------- Current EAPOL Statistics -----------------------\n");
        log_eapol(current);
        PRINTM(CORA_PRINT_INFO,
               "---------------- Driver maintained eapol stats for last disconnection/assoc failure ---------------\n");
        log_eapol(priv->role.eapol_stats_last);
        request->bytes_done = EAPOL_RECORD_SIZE;
        return CORA_STATUS_SUCCESS;
    }
    // Payload offset of each counter and the record field (unicast MAC or PHY counter index) it fills.
    static constexpr struct {
        UCHAR payload;
        UCHAR phy;  // 1: PHY counter, 0: unicast MAC counter
        UCHAR index;
    } kCounters[] = {{0, 1, 1},  {4, 1, 2},   {8, 1, 3},   {12, 1, 4},  {16, 1, 14}, {20, 1, 7},   {24, 1, 8},
                     {28, 1, 9}, {32, 1, 15}, {36, 1, 11}, {40, 1, 17}, {44, 1, 0},  {68, 0, 7},   {72, 0, 5},
                     {76, 0, 6}, {80, 0, 8},  {84, 0, 9},  {88, 0, 10}, {92, 0, 11}, {100, 0, 13}, {104, 0, 12}};
    out.zero(REQ_OFF_RECORD, DOT11_STATS_SIZE);
    if (!out.fits(REQ_OFF_RECORD, DOT11_STATS_SIZE)) return CORA_STATUS_FAILURE;
    // Each value fills the low half of a u64 and the high half is zeroed; counters missing from
    // the table stay zero.
    for (const auto& c : kCounters) {
        const ULONG at = REQ_OFF_RECORD + (c.phy ? DOT11_PHY : DOT11_UNICAST) + 8 * c.index;
        out.u32(at, r.at32(c.payload));
        out.u32(at + 4, 0);
    }
    PRINTM(CORA_PRINT_INFO, "Stats cmd received, pointer:%p size: %d\n", static_cast<const void*>(r.data),
           static_cast<int>(STATS_PAYLOAD_SIZE));
    // 112 and 144 bytes are the 14 unicast and 18 PHY u64 counters.
    DBG_HEXDUMP(CORA_PRINT_INFO, "dot11 stats: mac_unicast_count:\n", request->payload + REQ_OFF_RECORD, 112);
    DBG_HEXDUMP(CORA_PRINT_INFO, "dot11 stats: phy_counters:\n", request->payload + REQ_OFF_RECORD + DOT11_PHY, 144);
    request->bytes_done = DOT11_STATS_SIZE;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_get_link_stats(cora_private* /*priv*/, UCHAR* cmd_buf) {
    return header_only_cmd(cmd_buf, HostCmd_CMD_802_11_GET_LINK_STATS, LINK_STATS_SIZE);
}

// Each listed field is copied to its payload offset plus 8, so the request mirrors the payload
// layout. Gaps such as bytes 33..35 are left unwritten.
cora_status wlan_ret_link_stats_summary(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = payload_reader(resp);
    if (!r.has(0, LINK_STATS_SIZE - HOST_CMD_HEADER_SIZE)) return CORA_STATUS_FAILURE;
    if (!has_buffer(request)) return CORA_STATUS_SUCCESS;
    static constexpr struct {
        UCHAR offset;
        UCHAR width;
    } kFields[] = {{4, 2},  {6, 2},  {8, 2},  {10, 2}, {12, 4}, {16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4},
                   {32, 1}, {36, 2}, {38, 2}, {40, 2}, {42, 2}, {44, 4}, {48, 4}, {52, 4}, {56, 4}};
    cora_writer out = req_writer(request);
    for (const auto& f : kFields) out.bytes(f.offset + 8U, r.data + f.offset, f.width);
    const ULONG mask = 0x100;
    PRINTM(mask, "------------------- Link Stats Summary -------------------------\n");
    PRINTM(mask, "bcn_cnt: %u\n", r.at16(4));
    PRINTM(mask, "bcn_miss: %u\n", r.at16(6));
    PRINTM(mask, "bcn_rssi_avg: %d\n", static_cast<SHORT>(r.at16(8)));
    PRINTM(mask, "bcn_snr_avg: %d\n", static_cast<SHORT>(r.at16(10)));
    PRINTM(mask, "rx_pkts: %u\n", r.at32(12));
    PRINTM(mask, "rx_rssi_avg: %d\n", static_cast<SHORT>(r.at16(16)));
    PRINTM(mask, "rx_snr_avg: %d\n", static_cast<SHORT>(r.at16(18)));
    PRINTM(mask, "tx_pkts: %u\n", r.at32(20));
    PRINTM(mask, "tx_attempts: %u\n", r.at32(24));
    PRINTM(mask, "tx_failures: %u\n", r.at32(28));
    PRINTM(mask, "tx_init_rate: %u\n", r.at8(32));
    PRINTM(mask, "Queue Pkt Cnts: %u, %u, %u, %u\n", r.at16(36), r.at16(38), r.at16(40), r.at16(42));
    PRINTM(mask, "Queue Delays: %u, %u, %u, %u\n", r.at32(44), r.at32(48), r.at32(52), r.at32(56));
    return CORA_STATUS_SUCCESS;
}

// The 22-byte header includes the entry count at 20; each entry is four u32 values.
cora_status wlan_ret_timeslice_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = payload_reader(resp);
    if (!r.has(0, TIMESLICE_HEADER)) return CORA_STATUS_FAILURE;
    if (!has_buffer(request)) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    out.bytes(REQ_OFF_RECORD, r.data, TIMESLICE_HEADER);
    PRINTM(CORA_PRINT_CMD, "radio temperature: %d", static_cast<int>(r.at32(0)));
    PRINTM(CORA_PRINT_CMD, "min switch time: %d", static_cast<int>(r.at32(4)));
    PRINTM(CORA_PRINT_CMD, "max switch time: %d", static_cast<int>(r.at32(8)));
    PRINTM(CORA_PRINT_CMD, "avg switch time: %d", static_cast<int>(r.at32(12)));
    PRINTM(CORA_PRINT_CMD, "No of switches: %d", static_cast<int>(r.at32(16)));
    const ULONG count = r.at16(TIMESLICE_OFF_COUNT);
    PRINTM(CORA_PRINT_CMD, "No of timeslices: %d", static_cast<int>(count));
    // Only the entries the response carries and the request has room for.
    for (ULONG i = 0; i < count; ++i) {
        const ULONG from = TIMESLICE_OFF_ENTRIES + i * TIMESLICE_ENTRY_SIZE;
        const ULONG to = TIMESLICE_REQ_OFF_ENTRIES + i * TIMESLICE_ENTRY_SIZE;
        if (!r.has(from, TIMESLICE_ENTRY_SIZE) || !out.fits(to, TIMESLICE_ENTRY_SIZE)) break;
        out.bytes(to, r.data + from, TIMESLICE_ENTRY_SIZE);
        PRINTM(CORA_PRINT_CMD, "min timeslice len: %d", static_cast<int>(r.at32(from)));
        PRINTM(CORA_PRINT_CMD, "max timeslice len: %d", static_cast<int>(r.at32(from + 4)));
        PRINTM(CORA_PRINT_CMD, "avg timeslice len: %d", static_cast<int>(r.at32(from + 8)));
        PRINTM(CORA_PRINT_CMD, "timeslice count: %d", static_cast<int>(r.at32(from + 12)));
    }
    return CORA_STATUS_SUCCESS;
}

// A GET sends only the action word. A SET record holds a u16 count followed by the MAC addresses;
// 3 devices give a size of 12 + 3 * 6 = 30.
cora_status wlan_cmd_802_11_get_set_authorized_devices(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action,
                                                       void* data_buf) {
    (void)priv;
    PRINTM(CORA_PRINT_CMD, "action: %d\n", cmd_action);
    if (cmd_action != HOST_CMD_ACT_SET) {
        get_action_cmd(cmd_buf, HostCmd_CMD_AUTHORIZED_DEVICES, AUTHORIZED_DEVICES_GET_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_AUTHORIZED_DEVICES);
    // Without a record only the code has been written.
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG count = rd_le16(record);
    PRINTM(CORA_PRINT_CMD, "no of devices: %d\n", static_cast<int>(count));
    // The list must fit the command.
    if (count > (CORA_CMD_BUF_SIZE - AUTHORIZED_DEVICES_SET_FIXED) / CORA_MAC_ADDR_LEN) return CORA_STATUS_FAILURE;
    w.u16(8, HOST_CMD_ACT_SET);
    w.u16(10, static_cast<USHORT>(count));
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* mac = record + 2 + i * CORA_MAC_ADDR_LEN;
        w.bytes(AUTHORIZED_DEVICES_SET_FIXED + i * CORA_MAC_ADDR_LEN, mac, CORA_MAC_ADDR_LEN);
        PRINTM(CORA_PRINT_CMD, "mac address of device %d is :%02X:%02X:%02X:%02X:%02X:%02X\n", static_cast<int>(i + 1),
               mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(AUTHORIZED_DEVICES_SET_FIXED + count * CORA_MAC_ADDR_LEN));
    // Any write the writer could not make leaves w.ok cleared and fails the command.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// The response holds the action at 0, the count at 2 and the addresses from 4. Only GET responses
// with a request buffer are copied.
cora_status wlan_ret_authorized_devices(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = payload_reader(resp);
    USHORT action = 0;
    USHORT count = 0;
    if (!r.u16(0, &action)) return CORA_STATUS_FAILURE;
    // A SET response, or a GET with nowhere to copy to, ends with success once the action is read.
    if (action != HOST_CMD_ACT_GET || !has_buffer(request)) return CORA_STATUS_SUCCESS;
    if (!r.u16(2, &count)) return CORA_STATUS_FAILURE;
    cora_writer out = req_writer(request);
    PRINTM(CORA_PRINT_CMD, "Number of Devices: %d", count);
    // Only the addresses the response carries and the request has room for.
    ULONG copied = 0;
    while (copied < count && r.has(4 + copied * CORA_MAC_ADDR_LEN, CORA_MAC_ADDR_LEN) &&
           out.fits(AUTH_REQ_OFF_MACS + copied * CORA_MAC_ADDR_LEN, CORA_MAC_ADDR_LEN)) {
        const UCHAR* mac = r.data + 4 + copied * CORA_MAC_ADDR_LEN;
        out.bytes(AUTH_REQ_OFF_MACS + copied * CORA_MAC_ADDR_LEN, mac, CORA_MAC_ADDR_LEN);
        PRINTM(CORA_PRINT_CMD, "mac address of device %d is :%02X:%02X:%02X:%02X:%02X:%02X\n",
               static_cast<int>(copied + 1), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        ++copied;
    }
    out.u16(AUTH_REQ_OFF_COUNT, static_cast<USHORT>(copied));
    return CORA_STATUS_SUCCESS;
}

// The action and record are ignored; this is always a GET.
cora_status wlan_cmd_802_11_get_device_boot_status(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action,
                                                   void* data_buf) {
    (void)priv;
    (void)cmd_action;
    (void)data_buf;
    get_action_cmd(cmd_buf, HostCmd_CMD_GET_DEVICE_BOOT_STATUS, BOOT_STATUS_SIZE);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_device_boot_status(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    const cora_reader r = payload_reader(resp);
    if (!r.has(0, BOOT_PAYLOAD_SIZE)) return CORA_STATUS_FAILURE;
    if (!has_buffer(request)) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    out.bytes(REQ_OFF_RECORD, r.data, BOOT_HWID_SIZE);
    // The two copies together move all 272 payload bytes to request offsets 8..279.
    out.bytes(REQ_OFF_RECORD + BOOT_HWID_SIZE, r.data + BOOT_HWID_SIZE, BOOT_PAYLOAD_SIZE - BOOT_HWID_SIZE);
    ULONG id_len = 0;
    while (id_len < BOOT_HWID_SIZE && r.at8(id_len) != 0) ++id_len;
    PRINTM(CORA_PRINT_CMD, "Hardware Id   :%.*s\n", static_cast<int>(id_len), reinterpret_cast<const char*>(r.data));
    PRINTM(CORA_PRINT_CMD, "Major Version :%d\n", r.at16(256));
    PRINTM(CORA_PRINT_CMD, "Minor Version :%d\n", r.at16(258));
    PRINTM(CORA_PRINT_CMD, "Build Version :%d\n", r.at16(260));
    PRINTM(CORA_PRINT_CMD, "Revision Version :%d\n", r.at16(262));
    PRINTM(CORA_PRINT_CMD, "BootStatus1   :%d\n", static_cast<int>(r.at32(264)));
    PRINTM(CORA_PRINT_CMD, "BootStatus2   :%d\n", static_cast<int>(r.at32(268)));
    return CORA_STATUS_SUCCESS;
}

// The record's first u32 is the period; it is sent at 8, followed by a zero byte at 12 for a size
// of 13.
cora_status wlan_cmd_leaky_ap_detection(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    (void)priv;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const ULONG period = rd_le32(static_cast<const UCHAR*>(data_buf));
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_LEAKY_AP_DETECTION);
    w.u16(HOST_CMD_OFF_SIZE, LEAKY_AP_SIZE);
    w.u32(8, period);
    w.u8(12, 0);
    PRINTM(CORA_PRINT_CMD, "Leaky AP detection period: %d\n", static_cast<int>(period));
    return CORA_STATUS_SUCCESS;
}

// The response carries nothing to copy or check.
cora_status wlan_ret_leaky_ap_req(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }
