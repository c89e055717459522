// Station firmware events: decoding each event, the disconnect handling, Wi-Fi Direct events and the 20/40 notice.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Firmware event ids of the station role.
constexpr ULONG EVENT_DUMMY_HOST_WAKEUP_SIGNAL = 0x0001;
// These are the firmware event ids matched by wlan_ops_sta_process_event. The ids listed in
// kPassThroughEvents are answered by that table before the switch is reached.
constexpr ULONG EVENT_LINK_LOST = 0x0003;
constexpr ULONG EVENT_LINK_SENSED = 0x0004;
// The ignored ids have their own case with no action, so they never fall to the default case,
// which raises CORA_EVENT_ID_FW_UNKNOWN.
constexpr ULONG EVENT_IGNORED_0006 = 0x0006;
constexpr ULONG EVENT_IGNORED_0007 = 0x0007;
constexpr ULONG EVENT_DEAUTHENTICATED = 0x0008;
constexpr ULONG EVENT_DISASSOCIATED = 0x0009;
constexpr ULONG EVENT_PS_AWAKE = 0x000a;
constexpr ULONG EVENT_MIC_ERR_MULTICAST = 0x000d;
constexpr ULONG EVENT_MIC_ERR_UNICAST = 0x000e;
constexpr ULONG EVENT_ADHOC_BCN_LOST = 0x0011;
constexpr ULONG EVENT_STOP_TX = 0x0013;
constexpr ULONG EVENT_START_TX = 0x0014;
constexpr ULONG EVENT_CHANNEL_SWITCH = 0x0015;
constexpr ULONG EVENT_MEAS_REPORT_RDY = 0x0016;
constexpr ULONG EVENT_WMM_STATUS_CHANGE = 0x0017;
constexpr ULONG EVENT_BG_SCAN_REPORT = 0x0018;
constexpr ULONG EVENT_RSSI_LOW = 0x0019;
constexpr ULONG EVENT_SNR_LOW = 0x001a;
constexpr ULONG EVENT_MAX_FAIL = 0x001b;
constexpr ULONG EVENT_RSSI_HIGH = 0x001c;
constexpr ULONG EVENT_SNR_HIGH = 0x001d;
constexpr ULONG EVENT_IBSS_COALESCED = 0x001e;
constexpr ULONG EVENT_IBSS_STA_CONNECT = 0x0020;
constexpr ULONG EVENT_IBSS_STA_DISCONNECT = 0x0021;
constexpr ULONG EVENT_DATA_RSSI_LOW = 0x0024;
constexpr ULONG EVENT_DATA_SNR_LOW = 0x0025;
constexpr ULONG EVENT_DATA_RSSI_HIGH = 0x0026;
constexpr ULONG EVENT_DATA_SNR_HIGH = 0x0027;
constexpr ULONG EVENT_LINK_QUALITY = 0x0028;
constexpr ULONG EVENT_PORT_RELEASE = 0x002b;
constexpr ULONG EVENT_PRE_BEACON_LOST = 0x0031;
constexpr ULONG EVENT_ADDBA = 0x0033;
constexpr ULONG EVENT_DELBA = 0x0034;
constexpr ULONG EVENT_HEART_BEAT = 0x0035;
constexpr ULONG EVENT_BA_STREAM_TIMEOUT = 0x0037;
constexpr ULONG EVENT_AMSDU_AGGR_CTRL = 0x0042;
constexpr ULONG EVENT_WEP_ICV_ERR = 0x0046;
constexpr ULONG EVENT_BW_CHANGE = 0x0048;
constexpr ULONG EVENT_WFD_GENERIC = 0x0049;
constexpr ULONG EVENT_WFD_PASSTHRU = 0x004a;
constexpr ULONG EVENT_HOSTWAKE_STAIE = 0x004d;
constexpr ULONG EVENT_MEF_HOST_WAKEUP = 0x004f;
constexpr ULONG EVENT_CHANNEL_SWITCH_ANN = 0x0050;
constexpr ULONG EVENT_RXBA_SYNC = 0x0059;
constexpr ULONG EVENT_IGNORED_0064 = 0x0064;

// Fixed parts the handlers read from the body; a shorter event is dropped rather than padded with zeros.
constexpr ULONG IBSS_PEER_OFFSET = 2;  // the peer's record starts at the body's third byte
// The ADDBA request body is handed as is as the payload of the ADDBA_RSP command, so at least this
// many bytes must be present.
constexpr ULONG ADDBA_REQ_BODY = 14;
constexpr ULONG BA_TIMEOUT_BODY = 8;
constexpr ULONG AMSDU_AGGR_BODY = 2;
// These sizes are also the exact number of bytes raise_fixed copies into the event it raises, not
// just a lower bound.
constexpr ULONG WEP_ICV_BODY = 24;
constexpr ULONG BW_CHANGE_BODY = 1;
constexpr ULONG HOSTWAKE_STAIE_BODY = 4;
constexpr ULONG WFD_GENERIC_BODY = 4;   // through the event type at body offset 2
// This is compared with the full event data length, event word included, not with the body length.
constexpr ULONG WMM_STATUS_MIN_DATA = 9;

// Wi-Fi Direct generic event types: a peer report, and those passed up whole as a sent-frame notice.
constexpr USHORT WFD_TYPE_PEER_DETECTED = 14;
// These are searched one by one in wlan_handle_wfd_generic_event. A type that is neither 14 nor
// listed here is only logged as unsupported.
constexpr USHORT WFD_TX_SENT_TYPES[] = {9, 10, 18, 19, 20, 21, 22};

// Disconnect information.
constexpr USHORT DISC_REASON_LINK_LOST = 1;
constexpr USHORT DISC_REASON_DEAUTH = 2;
constexpr USHORT DISC_REASON_DISASSOC = 3;
constexpr ULONG DISC_INFO_SIZE = 4;

// This is the argument to wlan_send_null_packet when an AWAKE event finds the last packet
// indicated.
constexpr UCHAR NULL_PKT_LAST_PACKET = 0x09;
constexpr ULONG ADHOC_MODE = 2;
// This is the largest length byte accepted for the overlap-BSS scan element. The local copy holds
// the 2-byte element header plus this, 16 bytes in all.
constexpr ULONG OVERLAP_BSS_SCAN_MAX_LEN = 14;

// A record for the events with a short fixed body: room for 88 body bytes behind the header.
constexpr ULONG SMALL_EVENT_BODY = 88;
// The head's own body array is followed directly by more, so the record offers SMALL_EVENT_BODY
// contiguous body bytes on the stack. Each raise_small call in this file passes at most 24 bytes.
struct small_event {
    cora_event head;
    UCHAR more[SMALL_EVENT_BODY - sizeof(cora_event::body)];
};
// The compile-time check makes sure more starts right where body ends, so a copy through
// record_body can run past the declared body array into the extra space without a gap.
static_assert(offsetof(small_event, more) == offsetof(cora_event, body) + sizeof(cora_event::body));

// This returns a byte pointer to the body rather than the array itself, so a copy longer than
// sizeof(cora_event::body) is not limited by the array type.
UCHAR* record_body(cora_event* event) { return reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body); }

// The event data length (event word included) of the current event; 0 without a buffer.
ULONG event_data_len(const cora_adapter* adapter) {
    return adapter->current_event_buf != nullptr ? adapter->current_event_buf->data_len : 0;
}
// The body excludes the event header. For example, a data_len of the header size plus 6 gives 6,
// and a data_len at or below the header size gives 0 instead of wrapping.
ULONG event_body_len(const cora_adapter* adapter) {
    const ULONG length = event_data_len(adapter);
    return length > EVENT_HEADER_SIZE ? length - EVENT_HEADER_SIZE : 0;
}

// The first u16 of the body, 0 when the body is shorter.
USHORT body_u16(const cora_adapter* adapter) {
    // The value is read little-endian and used as the reason code in link-down logs and in the
    // disconnect info. A body of 0 or 1 byte yields 0.
    return event_body_len(adapter) >= 2 ? rd_le16(adapter->current_event_body) : 0;
}

// This logs the event id, the actual body length and the needed length before refusing, so every
// dropped short event leaves a trace.
bool body_holds(cora_adapter* adapter, ULONG needed) {
    if (event_body_len(adapter) >= needed) return true;
    PRINTM(CORA_PRINT_ERROR, "EVENT: 0x%x with a %d-byte body is shorter than its %d bytes; dropped\n",
           static_cast<unsigned>(adapter->current_event_id), static_cast<int>(event_body_len(adapter)),
           static_cast<int>(needed));
    return false;
}

cora_status raise_small(cora_private* priv, ULONG id, const UCHAR* body, ULONG length) {
    // The value-initialised record starts all zero, so body bytes past length reach the receiver
    // as zeros. The record lives on the stack and is valid only for the duration of
    // wlan_recv_event.
    small_event record{};
    record.head.bss_index = priv->bss_index;
    record.head.event_id = id;
    record.head.event_len = length;
    wlan_memcpy(priv->adapter, record_body(&record.head), body, length);
    return wlan_recv_event(priv, id, &record.head);
}

// An event with a short fixed body passed up as it stands; false, and dropped, when the body is shorter.
bool raise_fixed(cora_private* priv, ULONG id, ULONG size) {
    if (!body_holds(priv->adapter, size)) return false;
    raise_small(priv, id, priv->adapter->current_event_body, size);
    return true;
}

// Raises an event carrying a copy of firmware bytes in a 1,024-byte block, cut to the 1,012 body bytes it holds.
cora_status raise_copy(cora_private* priv, ULONG id, const UCHAR* bytes, ULONG length) {
    cora_adapter* adapter = priv->adapter;
    // The record is heap-allocated because it is larger than the small stack record. It is zeroed
    // in full before the copy, so the tail past length is zero. It is freed as soon as
    // wlan_recv_event returns, and that call's result is not passed back: failure comes only from
    // the allocation.
    if (length > CORA_EVENT_RECORD_BODY_MAX) {
        PRINTM(CORA_PRINT_WARN, "EVENT: 0x%x body of %d bytes cut to %d\n", static_cast<unsigned>(id),
               static_cast<int>(length), static_cast<int>(CORA_EVENT_RECORD_BODY_MAX));
        length = CORA_EVENT_RECORD_BODY_MAX;
    }
    auto* record = static_cast<cora_event*>(wlan_malloc(adapter, CORA_EVENT_BODY_AREA, 0));
    if (record == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "EVENT: no memory for the record of event 0x%x\n", static_cast<unsigned>(id));
        return CORA_STATUS_FAILURE;
    }
    wlan_memset(adapter, record, 0, CORA_EVENT_BODY_AREA);
    record->bss_index = priv->bss_index;
    record->event_id = id;
    record->event_len = length;
    wlan_memcpy(adapter, record_body(record), bytes, length);
    wlan_recv_event(priv, id, record);
    wlan_mfree(adapter, record);
    return CORA_STATUS_SUCCESS;
}

// The events passed on to the OS side as they are, with no body and nothing else to do.
struct pass_through_event {
    ULONG fw_id;
    ULONG cora_id;
    const char* name;
};
// An event found here is raised with no body and returns success at once. It never reaches the
// switch, so adding an id both here and in the switch leaves the switch case dead.
constexpr pass_through_event kPassThroughEvents[] = {
    {EVENT_MIC_ERR_MULTICAST, CORA_EVENT_ID_FW_MIC_ERR_MUL, "MULTICAST MIC ERROR"},
    {EVENT_MIC_ERR_UNICAST, CORA_EVENT_ID_FW_MIC_ERR_UNI, "UNICAST MIC ERROR"},
    {EVENT_SNR_LOW, CORA_EVENT_ID_FW_BCN_SNR_LOW, "Beacon SNR_LOW"},
    {EVENT_MAX_FAIL, CORA_EVENT_ID_FW_MAX_FAIL, "MAX_FAIL"},
    {EVENT_RSSI_HIGH, CORA_EVENT_ID_FW_BCN_RSSI_HIGH, "Beacon RSSI_HIGH"},
    {EVENT_SNR_HIGH, CORA_EVENT_ID_FW_BCN_SNR_HIGH, "Beacon SNR_HIGH"},
    {EVENT_DATA_RSSI_LOW, CORA_EVENT_ID_FW_DATA_RSSI_LOW, "Data RSSI_LOW"},
    {EVENT_DATA_SNR_LOW, CORA_EVENT_ID_FW_DATA_SNR_LOW, "Data SNR_LOW"},
    {EVENT_DATA_RSSI_HIGH, CORA_EVENT_ID_FW_DATA_RSSI_HIGH, "Data RSSI_HIGH"},
    {EVENT_DATA_SNR_HIGH, CORA_EVENT_ID_FW_DATA_SNR_HIGH, "Data SNR_HIGH"},
    {EVENT_LINK_QUALITY, CORA_EVENT_ID_FW_LINK_QUALITY, "Link Quality"},
    {EVENT_PRE_BEACON_LOST, CORA_EVENT_ID_FW_PRE_BCN_LOST, "Pre-Beacon Lost"},
    {EVENT_HEART_BEAT, CORA_EVENT_ID_FW_HEART_BEAT, "Heart Beat"},
};

// At most CORA_MAX_SSID_LEN bytes are copied, even if the stored length is larger, and the rest of
// the returned SSID stays zero. The result feeds the scan-table deletions.
bss_ssid current_ssid(const cora_private* priv) {
    const cora_curr_bss_params& current = priv->role.curr_bss_params;
    bss_ssid ssid{};
    ssid.ssid_len = current.ssid_len <= CORA_MAX_SSID_LEN ? current.ssid_len : CORA_MAX_SSID_LEN;
    for (ULONG i = 0; i < ssid.ssid_len; ++i) ssid.ssid[i] = current.ssid[i];
    return ssid;
}

void handle_awake(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    PRINTM(CORA_PRINT_INFO, "EVENT: AWAKE \n");
    PRINTM(CORA_PRINT_EVENT, "|");
    const ULONG ps_state = flag_read(adapter->ps_state);
    // An AWAKE event that arrives while the adapter is going to sleep or confirming sleep is
    // dropped, leaving ps_state as it is.
    if (ps_state == PS_STATE_PRE_SLEEP || ps_state == PS_STATE_SLEEP_CFM) {
        PRINTM(CORA_PRINT_INFO, "AWAKE event in non-sleep state (%d)! Ignored...\n", static_cast<int>(ps_state));
        return;
    }
    // UAPSD mode is switched on only when it is off, the station is connected and a sleep period
    // is configured.
    if (adapter->uapsd_ps_mode == 0 && flag_read(priv->role.media_connected) != 0 && adapter->sleep_period != 0) {
        adapter->uapsd_ps_mode = 1;
        PRINTM(CORA_PRINT_EVENT, "PPS/UAPSD mode activated\n");
    }
    adapter->tx_blocked = 0;
    // The handler returns early without marking the adapter awake in one case. That case requires
    // UAPSD mode and null packets to be on, the last packet to be indicated, nothing sent since,
    // and the null packet to be queued. The wake-up flags then stay set as well.
    if (adapter->uapsd_ps_mode != 0 && adapter->null_pkt_enabled != 0 && wlan_check_last_packet_indication(priv) != 0 &&
        flag_read(adapter->data_sent) == 0 && wlan_send_null_packet(priv, NULL_PKT_LAST_PACKET) == CORA_STATUS_SUCCESS)
        return;
    flag_write(adapter->ps_state, PS_STATE_AWAKE);
    flag_write(adapter->wakeup_requested, 0);
    flag_write(adapter->wakeup_attempted, 0);
}

// Link lost, deauthenticated, disassociated.
void handle_link_down(cora_private* priv, ULONG* counter) {
    // Its failure changes nothing here: the disconnect goes on.
    (void)wlan_prepare_cmd(priv, HostCmd_CMD_802_11_GET_STATS, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
    ++*counter;
    const bss_ssid ssid = current_ssid(priv);
    // The current network's entry is removed from the scan table with flag 1, whereas the RSSI_LOW
    // path uses 0.
    wlan_scan_delete_ssid_table_entry(priv, &ssid, 1);
    wlan_handle_disconnect_event(priv);
}

// Empties the scan table before the background-scan query refills it; takes the scan-table lock so that no
// reader on the request path sees a half-zeroed entry.
void empty_scan_table(cora_adapter* adapter) {
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    if (adapter->scan_table != nullptr)
        wlan_memset(adapter, adapter->scan_table, 0, CORA_MAX_SCAN_TABLE * sizeof(cora_bss_descriptor));
    adapter->num_in_scan_table = 0;
    // Resetting the end pointer to the start of the beacon buffer lets the refill reuse the whole
    // buffer.
    adapter->bcn_buf_end = adapter->bcn_buf;
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
}

}  // namespace

// Runs at DISPATCH_LEVEL in the main process, one event at a time; takes the scan-table lock (background-scan
// report, and through the scan-table deletions) and the command lock (through the commands it queues).
cora_status wlan_ops_sta_process_event(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const ULONG id = adapter->current_event_id;
    UCHAR* body = adapter->current_event_body;
    // The pass-through table is checked before the switch, so these ids cost a short linear search
    // and nothing else.
    for (const pass_through_event& e : kPassThroughEvents) {
        if (e.fw_id != id) continue;
        PRINTM(CORA_PRINT_EVENT, "EVENT: %s\n", e.name);
        wlan_recv_event(priv, e.cora_id, nullptr);
        return CORA_STATUS_SUCCESS;
    }
    // Success is reported unless a case stores a queued command's status, a copy failure, or a
    // short-body drop.
    cora_status ret = CORA_STATUS_SUCCESS;
    switch (id) {
    case EVENT_DUMMY_HOST_WAKEUP_SIGNAL:
        PRINTM(CORA_PRINT_ERROR, "Invalid EVENT: DUMMY_HOST_WAKEUP_SIGNAL, ignoring it\n");
        break;
    case EVENT_LINK_LOST:
        // The reason is only logged here. Link lost carries no reason into the disconnect info,
        // whose code stays 0 for this event.
        PRINTM(CORA_PRINT_EVENT, "EVENT: Link lost (reason 0x%x)\n", body_u16(adapter));
        handle_link_down(priv, &adapter->dbg.num_event_link_lost);
        break;
    case EVENT_LINK_SENSED:
        PRINTM(CORA_PRINT_EVENT, "EVENT: LINK_SENSED\n");
        priv->adhoc_is_link_sensed = 1;
        wlan_recv_event(priv, CORA_EVENT_ID_FW_ADHOC_LINK_SENSED, nullptr);
        break;
    case EVENT_IGNORED_0006:
    case EVENT_IGNORED_0007:
    case EVENT_IGNORED_0064:
        break;
    case EVENT_DEAUTHENTICATED:
        PRINTM(CORA_PRINT_EVENT, "EVENT: DeAuth (reason 0x%x)\n", body_u16(adapter));
        handle_link_down(priv, &adapter->dbg.num_event_deauth);
        break;
    case EVENT_DISASSOCIATED:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Disassoc (reason 0x%x)\n", body_u16(adapter));
        handle_link_down(priv, &adapter->dbg.num_event_disassoc);
        break;
    case EVENT_PS_AWAKE: handle_awake(priv); break;
    case EVENT_ADHOC_BCN_LOST:
        PRINTM(CORA_PRINT_EVENT, "EVENT: ADHOC_BCN_LOST\n");
        priv->adhoc_is_link_sensed = 0;
        wlan_clean_txrx(priv);
        wlan_recv_event(priv, CORA_EVENT_ID_FW_ADHOC_LINK_LOST, nullptr);
        break;
    case EVENT_STOP_TX:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Stop Tx (%#x)\n", static_cast<unsigned>(id));
        wlan_11h_tx_disable(priv);
        wlan_recv_event(priv, CORA_EVENT_ID_FW_STOP_TX, nullptr);
        break;
    case EVENT_START_TX:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Start Tx (%#x)\n", static_cast<unsigned>(id));
        wlan_11h_tx_enable(priv);
        wlan_recv_event(priv, CORA_EVENT_ID_FW_START_TX, nullptr);
        break;
    case EVENT_CHANNEL_SWITCH:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Channel Switch (%#x)\n", static_cast<unsigned>(id));
        break;
    case EVENT_MEAS_REPORT_RDY:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Measurement Report Ready (%#x)\n", static_cast<unsigned>(id));
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_MEAS_GET_REPORT, HOST_CMD_ACT_SET, 0, nullptr, nullptr);
        break;
    case EVENT_WMM_STATUS_CHANGE:
        // With no buffer, or fewer than 9 bytes of event data, the firmware is asked for WMM
        // status by command. Otherwise the body is parsed in place by the same routine that
        // handles the WMM_GET_STATUS response.
        if (adapter->current_event_buf == nullptr || event_data_len(adapter) < WMM_STATUS_MIN_DATA) {
            PRINTM(CORA_PRINT_EVENT, "EVENT: WMM status changed\n");
            ret = wlan_wmm_request_status(priv);
        } else {
            PRINTM(CORA_PRINT_EVENT, "EVENT: WMM status changed: %d\n", static_cast<int>(event_data_len(adapter)));
            ret = wlan_ret_wmm_get_status(priv, body, event_body_len(adapter));
        }
        break;
    case EVENT_BG_SCAN_REPORT:
        PRINTM(CORA_PRINT_EVENT, "EVENT: BGS_REPORT\n");
        // The table is emptied before the query is queued. The query's response goes through the
        // scan parser in the command-response handler, which refills the table and raises
        // CORA_EVENT_ID_FW_BG_SCAN.
        empty_scan_table(adapter);
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11_BG_SCAN_QUERY, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_NLO_STATE_CHANGED, nullptr);
        break;
    case EVENT_RSSI_LOW: {
        PRINTM(CORA_PRINT_EVENT, "EVENT: Beacon RSSI_LOW\n");
        const bss_ssid ssid = current_ssid(priv);
        wlan_scan_delete_ssid_table_entry(priv, &ssid, 0);
        wlan_recv_event(priv, CORA_EVENT_ID_FW_BCN_RSSI_LOW, nullptr);
        break;
    }
    case EVENT_IBSS_COALESCED:
        PRINTM(CORA_PRINT_EVENT, "EVENT: IBSS_COALESCED\n");
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_IBSS_COALESCING_STATUS, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
        break;
    case EVENT_IBSS_STA_CONNECT:
    case EVENT_IBSS_STA_DISCONNECT:
        PRINTM(CORA_PRINT_EVENT, "EVENT: WPSE event %d\n", static_cast<int>(id));
        // At least the 2 bytes before the peer record must be present. Everything after them is
        // raised, so for example a 10-byte body yields an 8-byte record and a 2-byte body yields
        // an empty one.
        if (!body_holds(adapter, IBSS_PEER_OFFSET)) {
            ret = CORA_STATUS_FAILURE;
            break;
        }
        ret = raise_copy(priv, id == EVENT_IBSS_STA_CONNECT ? CORA_EVENT_ID_FW_IBSS_CONNECT : CORA_EVENT_ID_FW_IBSS_DISCONNECT,
                         body + IBSS_PEER_OFFSET, event_body_len(adapter) - IBSS_PEER_OFFSET);
        break;
    case EVENT_PORT_RELEASE:
        PRINTM(CORA_PRINT_EVENT, "EVENT: PORT RELEASE\n");
        // The port opens only in port-control mode 1, but the scan block is lifted in every case.
        if (flag_read(priv->role.port_ctrl_mode) == 1) {
            priv->role.port_open = 1;
            PRINTM(CORA_PRINT_INFO, "PORT_REL: port_status = OPEN\n");
        }
        priv->role.scan_block = 0;
        wlan_recv_event(priv, CORA_EVENT_ID_FW_PORT_RELEASE, nullptr);
        break;
    case EVENT_ADDBA:
        PRINTM(CORA_PRINT_EVENT, "EVENT: ADDBA Request\n");
        if (!body_holds(adapter, ADDBA_REQ_BODY)) {
            ret = CORA_STATUS_FAILURE;
            break;
        }
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_11N_ADDBA_RSP, HOST_CMD_ACT_SET, 0, nullptr, body);
        break;
    case EVENT_DELBA:
        PRINTM(CORA_PRINT_EVENT, "EVENT: DELBA Request\n");
        // No length check is made here; the full body and its length go to the 11n module.
        wlan_11n_delete_bastream(priv, body, event_body_len(adapter));
        break;
    case EVENT_BA_STREAM_TIMEOUT:
        PRINTM(CORA_PRINT_EVENT, "EVENT:  BA Stream timeout\n");
        if (!body_holds(adapter, BA_TIMEOUT_BODY)) {
            ret = CORA_STATUS_FAILURE;
            break;
        }
        wlan_11n_ba_stream_timeout(priv, body);
        break;
    case EVENT_AMSDU_AGGR_CTRL: {
        if (!body_holds(adapter, AMSDU_AGGR_BODY)) {
            ret = CORA_STATUS_FAILURE;
            break;
        }
        const USHORT size = rd_le16(body);
        PRINTM(CORA_PRINT_EVENT, "EVENT:  AMSDU_AGGR_CTRL %d\n", size);
        // The new size is the smaller of the announced size and curr_tx_buf_size. For example,
        // 4096 announced with a current size of 2048 leaves 2048.
        adapter->tx_buf_size = size < adapter->curr_tx_buf_size ? size : adapter->curr_tx_buf_size;
        PRINTM(CORA_PRINT_EVENT, "tx_buf_size %d\n", adapter->tx_buf_size);
        break;
    }
    case EVENT_WEP_ICV_ERR:
        PRINTM(CORA_PRINT_EVENT, "EVENT: WEP ICV error\n");
        if (!raise_fixed(priv, CORA_EVENT_ID_FW_WEP_ICV_ERR, WEP_ICV_BODY)) ret = CORA_STATUS_FAILURE;
        break;
    case EVENT_BW_CHANGE:
        PRINTM(CORA_PRINT_EVENT, "EVENT: BW Change\n");
        if (!raise_fixed(priv, CORA_EVENT_ID_FW_BW_CHANGED, BW_CHANGE_BODY)) ret = CORA_STATUS_FAILURE;
        break;
    case EVENT_WFD_GENERIC:
        PRINTM(CORA_PRINT_EVENT, "EVENT: WFD event %x\n", static_cast<unsigned>(id));
        wlan_handle_wfd_generic_event(priv, adapter->current_event_buf);
        break;
    case EVENT_WFD_PASSTHRU:
        PRINTM(CORA_PRINT_EVENT, "EVENT: WFD event %d\n", static_cast<int>(id));
        if (adapter->current_event_buf == nullptr) break;
        // Unlike the other copies, this raises the whole event data, event word included. Anything
        // beyond CORA_EVENT_RECORD_BODY_MAX is cut by raise_copy.
        ret = raise_copy(priv, CORA_EVENT_ID_DRV_PASSTHRU, cora_buffer_bytes(adapter->current_event_buf),
                         event_data_len(adapter));
        break;
    case EVENT_HOSTWAKE_STAIE:
        PRINTM(CORA_PRINT_EVENT, "EVENT: HOSTWAKE_STAIE %d\n", static_cast<int>(id));
        if (!raise_fixed(priv, CORA_EVENT_ID_FW_HOSTWAKE_STAIE, HOSTWAKE_STAIE_BODY)) ret = CORA_STATUS_FAILURE;
        break;
    case EVENT_MEF_HOST_WAKEUP:
        PRINTM(CORA_PRINT_INFO, "EVENT: MEF Host Wakeup Event received\n");
        PRINTM(CORA_PRINT_INFO, "Event Count: %x\n", event_body_len(adapter) >= 1 ? body[0] : 0);
        break;
    case EVENT_CHANNEL_SWITCH_ANN:
        PRINTM(CORA_PRINT_EVENT, "EVENT: Channel Switch Announcement\n");
        wlan_11h_handle_event_chanswann(priv);
        break;
    case EVENT_RXBA_SYNC:
        PRINTM(CORA_PRINT_EVENT, "EVENT:  RXBA_SYNC\n");
        // The body length is narrowed to 16 bits for the 11n handler.
        wlan_11n_rxba_sync_event(priv, body, static_cast<USHORT>(event_body_len(adapter)));
        break;
    default:
        PRINTM(CORA_PRINT_EVENT, "EVENT: unknown event id: %#x\n", static_cast<unsigned>(id));
        wlan_recv_event(priv, CORA_EVENT_ID_FW_UNKNOWN, nullptr);
        break;
    }
    return ret;
}

// Runs at DISPATCH_LEVEL in the main process.
void wlan_handle_disconnect_event(cora_private* priv) {
    // Only a connected station is reset. The 1 asks for the transmit and receive clean-up and the
    // zeroing of the current BSS parameters.
    if (flag_read(priv->role.media_connected) == 1) wlan_reset_connect_state(priv, 1);
}

// Runs at DISPATCH_LEVEL in the main process; takes the WMM lock (transmit clean-up) and the command lock (the
// commands it queues).
void wlan_reset_connect_state(cora_private* priv, UCHAR drv_disconnect) {
    cora_adapter* adapter = priv->adapter;
    cora_role_state& role = priv->role;
    // The connected check is repeated because this function can be called directly, not only
    // through the disconnect handler, and a second call does nothing.
    if (flag_read(role.media_connected) != 1) return;
    const ULONG event = adapter->current_event_id;
    // Which disconnect cause applies is taken from adapter->current_event_id, not from a
    // parameter. A call made while some other event is current counts as neither link-down nor
    // deauth/disassoc.
    const bool link_down = event == EVENT_LINK_LOST || event == EVENT_DEAUTHENTICATED || event == EVENT_DISASSOCIATED;

    PRINTM(CORA_PRINT_INFO, "Handles disconnect event.\n");
    flag_write(role.media_connected, 0);
    if (flag_read(role.port_ctrl_mode) == 1) {
        role.port_open = 0;
        PRINTM(CORA_PRINT_INFO, "DISC: port_status = CLOSED\n");
    }
    role.scan_block = 0;

    role.data_rssi_last = role.data_nf_last = role.data_rssi_avg = role.data_nf_avg = 0;
    role.bcn_rssi_last = role.bcn_nf_last = role.bcn_rssi_avg = role.bcn_nf_avg = 0;
    role.rx_rate = 0;
    role.rx_rate_info = 0;

    // Keys are flushed only for the three link-down events, and this must happen before
    // encryption_mode is cleared below. After that the mode would read 0 and nothing would be
    // flushed.
    if (role.encryption_mode != 0 && link_down) wlan_flush_key(priv, role.encryption_mode);

    priv->wpa_enabled = 0;
    priv->wpa2_enabled = 0;
    priv->wpa_group_key_installed = 0;
    priv->wapi_enabled = 0;
    role.wpa_ie_len = 0;
    priv->adhoc_aes_enabled = 0;
    priv->ibss_wpa2_enabled = 0;
    priv->wapi_ie_len = 0;
    role.encryption_mode = 0;
    role.is_rate_auto = 1;
    role.data_rate = 0;
    if (role.bss_mode == ADHOC_MODE) {
        priv->adhoc_is_link_sensed = 0;
        role.adhoc_state = 0;
        role.adhoc_auto_sel = 1;
    }
    priv->conn_word = 0;

    // With drv_disconnect 0, queued traffic and the current BSS parameters are kept. Only the
    // connection flags and counters above are reset.
    if (drv_disconnect != 0) {
        wlan_clean_txrx(priv);
        wlan_memset(adapter, &role.curr_bss_params, 0, sizeof role.curr_bss_params);
    }
    adapter->tx_blocked = 0;
    adapter->uapsd_ps_mode = 0;

    // 802.11d is switched off only when it is active and cfg_11d_setting is 0. The SNMP set
    // carries four zero bytes as its value.
    if (wlan_11d_get_state(priv) == 1 && adapter->cfg_11d_setting == 0) {
        adapter->state_11d = 0;
        UCHAR disable[4] = {0, 0, 0, 0};
        if (wlan_prepare_cmd(priv, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_SET, SNMP_OID_11D_ENABLE, nullptr, disable) !=
            CORA_STATUS_SUCCESS)
            PRINTM(CORA_PRINT_ERROR, "11D: Failed to enable 11D\n");
    }

    // A command timed out and still in flight with no timer: the state is reset but nothing is raised.
    if (adapter->cmd_timeout_count != 0 && wlan_cmd_in_flight(adapter) && flag_read(adapter->cmd_timer.armed) == 0)
        return;

    USHORT reason = 0;
    USHORT reason_code = 0;
    // A pending channel switch is reported as link loss whatever the event, and its flag is
    // cleared. Deauth and disassoc also carry the frame reason code from the body. Any other event
    // gives reason 0 and code 0.
    if (event == EVENT_LINK_LOST || role.in_chan_switch != 0) {
        if (role.in_chan_switch != 0) {
            PRINTM(CORA_PRINT_INFO, "Handling CHAN SWITCH ANNCMNT as LINK LOSS\n");
            role.in_chan_switch = 0;
        }
        PRINTM(CORA_PRINT_INFO, "Filling event buffer for EVENT_LINK_LOST\n");
        reason = DISC_REASON_LINK_LOST;
    } else if (event == EVENT_DEAUTHENTICATED || event == EVENT_DISASSOCIATED) {
        if (event == EVENT_DEAUTHENTICATED) {
            PRINTM(CORA_PRINT_INFO, "Filling event buffer for EVENT_DEAUTHENTICATED\n");
            reason = DISC_REASON_DEAUTH;
        } else {
            PRINTM(CORA_PRINT_INFO, "Filling event buffer for EVENT_DISASSOCIATED\n");
            reason = DISC_REASON_DISASSOC;
        }
        reason_code = body_u16(adapter);
        PRINTM(CORA_PRINT_INFO, "frame_reason_code: %d\n", reason_code);
    }
    PRINTM(CORA_PRINT_INFO, "CORA_EVENT_ID_FW_DISCONNECTED will be issued\n");
    // For example, a deauthentication with body bytes 03 00 produces the info bytes 02 00 03 00.
    UCHAR info[DISC_INFO_SIZE];
    wr_le16(info, reason);
    wr_le16(info + 2, reason_code);
    raise_small(priv, CORA_EVENT_ID_FW_DISCONNECTED, info, DISC_INFO_SIZE);
}

// Runs at DISPATCH_LEVEL in the main process (association response); takes the scan-table lock.
void wlan_2040_coex_event(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const bss_descriptor* table = wlan_scan_table(adapter);
    const cora_curr_bss_params& current = priv->role.curr_bss_params;
    // A missing table returns before the lock is taken.
    if (table == nullptr) return;
    UCHAR element[2 + OVERLAP_BSS_SCAN_MAX_LEN];
    ULONG length = 0;
    bool found = false;
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    // The entry count is clamped to CORA_MAX_SCAN_TABLE, so a larger num_in_scan_table never reads
    // past the table.
    const ULONG count = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table : CORA_MAX_SCAN_TABLE;
    // Only the first entry whose BSSID and SSID both match is examined. The break after it stops
    // the search even when that entry has no usable element.
    for (ULONG i = 0; i < count && !found; ++i) {
        const bss_descriptor& entry = table[i];
        if (!wlan_same_mac(adapter, entry.bssid, current.bssid) ||
            entry.ssid.ssid_len != current.ssid_len || current.ssid_len > CORA_MAX_SSID_LEN ||
            wlan_memcmp(adapter, entry.ssid.ssid, current.ssid, current.ssid_len) != 0)
            continue;
        const UCHAR* overlap = entry.overlap_bss_scan_param.ptr;
        // The scan parser keeps the element only up to this length; anything longer is not passed on.
        if (overlap != nullptr && overlap[1] <= OVERLAP_BSS_SCAN_MAX_LEN) {
            length = overlap[1];
            wlan_memcpy(adapter, element, overlap, 2 + length);
            found = true;
        }
        break;
    }
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
    // The event is raised after the spin lock is released, using the local copy, so the scan table
    // is not held during wlan_recv_event. Only the element body, without its 2-byte header, is
    // passed on.
    if (found) raise_small(priv, CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM, element + 2, length);
}

// Runs at DISPATCH_LEVEL in the main process; the peer report takes the scan-table lock.
void wlan_handle_wfd_generic_event(cora_private* priv, cora_buffer* event_buf) {
    // The body must reach offset 4 so that the 16-bit type at body offset 2 can be read. Shorter
    // or missing buffers are logged and dropped.
    if (event_buf == nullptr || event_buf->data_len < EVENT_HEADER_SIZE + WFD_GENERIC_BODY) {
        PRINTM(CORA_PRINT_ERROR, "WFD event of %d bytes has no event type; dropped\n",
               event_buf != nullptr ? static_cast<int>(event_buf->data_len) : 0);
        return;
    }
    UCHAR* body = cora_buffer_bytes(event_buf) + EVENT_HEADER_SIZE;
    const ULONG body_len = event_buf->data_len - EVENT_HEADER_SIZE;
    const USHORT type = rd_le16(body + 2);
    // A peer report hands the whole body, type included, to the device-entry code. Sent-frame
    // types are raised whole as CORA_EVENT_ID_WFD_TX_SENT, with any excess cut by raise_copy.
    if (type == WFD_TYPE_PEER_DETECTED) {
        PRINTM(CORA_PRINT_INFO, "Received WFD_PEER_DETECTED_EVENT\n");
        wlan_add_wfd_device_entry(priv, body, body_len);
        return;
    }
    for (USHORT sent : WFD_TX_SENT_TYPES) {
        if (type != sent) continue;
        raise_copy(priv, CORA_EVENT_ID_WFD_TX_SENT, body, body_len);
        return;
    }
    PRINTM(CORA_PRINT_ERROR, "Not Supported event type %d\n", type);
}
