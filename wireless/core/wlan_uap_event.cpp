// Micro-AP events, the station list and the station-list response.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_uap.h"

namespace {

constexpr ULONG EVENT_PS_AWAKE = 0x000a;
constexpr ULONG EVENT_UAP_STA_DEAUTH = 0x002c;
constexpr ULONG EVENT_UAP_STA_ASSOC = 0x002d;
constexpr ULONG EVENT_UAP_BSS_START = 0x002e;
constexpr ULONG EVENT_ADDBA = 0x0033;
constexpr ULONG EVENT_DELBA = 0x0034;
constexpr ULONG EVENT_BA_STREAM_TIMEOUT = 0x0037;
constexpr ULONG EVENT_AMSDU_AGGR_CTRL = 0x0042;
constexpr ULONG EVENT_UAP_BSS_IDLE = 0x0043;
constexpr ULONG EVENT_UAP_BSS_ACTIVE = 0x0044;
constexpr ULONG EVENT_UAP_MIC_COUNTERMEASURES = 0x004c;
constexpr ULONG EVENT_RXBA_SYNC = 0x0059;
constexpr ULONG EVENT_UAP_MGMT_FRAME = 0x0065;

// Each event gets one record of this many bytes, and the body holds what is left after the header;
// the static_assert keeps that body size equal to the shared maximum, so the clipping in
// record_append matches what readers of the record expect.
constexpr ULONG EVENT_RECORD_SIZE = 1024;
constexpr ULONG EVENT_RECORD_HEADER = offsetof(cora_event, body);
constexpr ULONG EVENT_RECORD_BODY = EVENT_RECORD_SIZE - EVENT_RECORD_HEADER;
static_assert(EVENT_RECORD_BODY == CORA_EVENT_RECORD_BODY_MAX);
constexpr ULONG STA_EVENT_MIN = UAP_EVENT_OFF_MAC + CORA_MAC_ADDR_LEN;  // event word, u16, station address

// Only this TLV type is read from a BSS start event; its first value byte holds the band bits and
// its second holds the channel.
constexpr USHORT TLV_TYPE_CHANNEL = 0x012a;
// Band bits 0 map to this code and band bits 1 map to BAND_CODE_A; bits 2 and 3 are rejected as an
// invalid band.
constexpr UCHAR BAND_CODE_BG = 1;
constexpr UCHAR BAND_CODE_A = 4;
// The BSS start body is one channel byte, one band byte and three region bytes.
constexpr ULONG BSS_START_BODY = 5;

// Offsets into the station-list response: the count sits at 8 and the 12-byte TLVs start at 10, so
// station 2's TLV covers bytes 34 to 45.
constexpr ULONG STA_LIST_OFF_COUNT = 8;
constexpr ULONG STA_LIST_OFF_TLVS = 10;
constexpr ULONG STA_LIST_TLV_SIZE = 12;
constexpr ULONG REQ_OFF_RECORD = 4;

UCHAR* record_body(cora_event* record) { return reinterpret_cast<UCHAR*>(record) + EVENT_RECORD_HEADER; }

// Appends bytes to the record's body, clipped to what the record holds.
void record_append(cora_adapter* adapter, cora_event* record, const UCHAR* bytes, ULONG count) {
    // event_len never exceeds EVENT_RECORD_BODY because record_set resets it and every append is
    // clipped, so room cannot wrap; for example, 10 bytes of room and 25 requested copies only 10.
    const ULONG room = EVENT_RECORD_BODY - record->event_len;
    if (count > room) count = room;
    wlan_memcpy(adapter, record_body(record) + record->event_len, bytes, count);
    record->event_len += count;
}

// The length is reset before the append, so body bytes left from an earlier use of the record lie
// past event_len and are ignored.
void record_set(cora_adapter* adapter, cora_event* record, ULONG id, const UCHAR* bytes, ULONG count) {
    record->event_id = id;
    record->event_len = 0;
    record_append(adapter, record, bytes, count);
}

// The TLVs of the current event from offset 12, each checked against the bytes left; visit returns false to stop.
template <typename Visit>
bool walk_event_tlvs(const cora_reader& r, const char* wrong_tlv_with_type, Visit visit) {
    ULONG at = UAP_EVENT_OFF_TLVS;
    while (r.has(at, TLV_HEADER_SIZE)) {
        const USHORT type = r.at16(at);
        const USHORT len = r.at16(at + 2);
        // A TLV whose value runs past the buffer ends the walk with false; a non-null
        // wrong_tlv_with_type only selects the message that also prints the type, and its text is
        // never printed.
        if (!r.has(at + TLV_HEADER_SIZE, len)) {
            if (wrong_tlv_with_type != nullptr)
                PRINTM(CORA_PRINT_ERROR, "wrong tlv: tlv_type: 0x%x tlvLen=%d, tlvBufLeft=%d\n", type, len,
                       static_cast<int>(r.len - at));
            else PRINTM(CORA_PRINT_ERROR, "wrong tlv: tlvLen=%d, tlvBufLeft=%d\n", len, static_cast<int>(r.len - at));
            return false;
        }
        // A visitor that stops the walk counts as success, so the walk returns false only for a
        // truncated TLV.
        if (!visit(type, len, r.data + at + TLV_HEADER_SIZE)) return true;
        at += TLV_HEADER_SIZE + len;
    }
    return true;
}

cora_reader event_reader(cora_buffer* event) { return cora_reader{cora_buffer_bytes(event), event->data_len}; }

// The node is unlinked before it is freed, so the list never points at freed memory;
// wlan_delete_station_entry calls this while holding the WMM lock.
void delete_node(cora_private* priv, sta_node* node) {
    wlan_list_unlink(priv->adapter, &priv->sta_list, &node->link);
    wlan_mfree(priv->adapter, node);
}

}  // namespace

// Runs in the main process. Takes the station list's lock and, for the list changes, the WMM lock.
cora_status wlan_ops_uap_process_event(cora_private* priv) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    cora_buffer* event = adapter->current_event_buf;
    // The record is freed at the end of the function, and every case reaches that point through
    // its break.
    auto* record = static_cast<cora_event*>(wlan_malloc(adapter, EVENT_RECORD_SIZE, 0));
    if (record == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Could not allocate buffer for event buf\n");
        // When the record cannot be allocated, the error is reported on the event buffer if there
        // is one, and the event is dropped.
        if (event != nullptr) event->error_word = CORA_ERROR_NO_RESOURCE;
        LEAVE();
        return CORA_STATUS_NOMEM;
    }
    // Zeroing leaves event_id at 0, so a case that never sets it raises nothing from the final
    // block.
    wlan_memset(adapter, record, 0, EVENT_RECORD_SIZE);
    const UCHAR* data = event != nullptr ? cora_buffer_bytes(event) : nullptr;
    const ULONG length = event != nullptr ? event->data_len : 0;
    const UCHAR* body = adapter->current_event_body;
    // Events too short to carry a station address give a null sta_mac, and the station cases then
    // do nothing.
    const bool holds_sta = length >= STA_EVENT_MIN;
    const UCHAR* sta_mac = data != nullptr && holds_sta ? data + UAP_EVENT_OFF_MAC : nullptr;
    switch (adapter->current_event_id) {
    case EVENT_PS_AWAKE:
        PRINTM(CORA_PRINT_INFO, "EVENT: AWAKE \n");
        flag_write(adapter->ps_state, PS_STATE_AWAKE);
        flag_write(adapter->wakeup_requested, 0);
        flag_write(adapter->wakeup_attempted, 0);
        break;
    case EVENT_UAP_STA_DEAUTH: {
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_STA_DEAUTH\n");
        if (!holds_sta) break;  // no station named: nothing to raise or remove
        // The disconnect record carries the event bytes that follow the event header; the full
        // event is raised again afterwards as a pass-through.
        record_set(adapter, record, CORA_EVENT_ID_UAP_FW_STA_DISCONNECT, data + EVENT_HEADER_SIZE, length - EVENT_HEADER_SIZE);
        record->bss_index = priv->bss_index;
        wlan_recv_event(priv, CORA_EVENT_ID_UAP_FW_STA_DISCONNECT, record);
        // The reorder and TX BA stream entries for the station go before its entry is deleted;
        // wlan_delete_station_entry takes the WMM lock itself, so it is called only after the
        // unlock.
        if (priv->role.ap_11n_enabled != 0) {
            wlan_cleanup_reorder_tbl(priv, sta_mac);
            wlan_spin_lock(adapter, priv->wmm_lock);
            wlan_11n_cleanup_txbastream_tbl(priv, sta_mac);
            wlan_spin_unlock(adapter, priv->wmm_lock);
        }
        wlan_delete_station_entry(priv, sta_mac);
        // The record is reused: this id makes the final block overwrite it with the whole event
        // and raise it again.
        record->event_id = CORA_EVENT_ID_DRV_PASSTHRU;
        break;
    }
    case EVENT_UAP_STA_ASSOC: {
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_STA_ASSOC\n");
        if (!holds_sta) break;
        // The connect record is raised first; the station entry is added after it, and an address
        // already in the list returns its existing node.
        wlan_process_sta_assoc_event(priv, record, event);
        sta_node* node = wlan_add_station_entry(priv, sta_mac);
        if (priv->role.ap_11n_enabled != 0 && node != nullptr) {
            node->is_11n_enabled = static_cast<UCHAR>(wlan_check_11n_capability(priv, event));
            for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
                // An 11n station takes the aggregation priority for each TID from the table, while
                // 0xff keeps aggregation off for a non-11n station; every TID's receive sequence
                // is reset.
                node->ampdu_sta[tid] = node->is_11n_enabled != 0 ? priv->aggr_prio_tbl[tid].ampdu_prio : 0xff;
                node->rx_seq[tid] = CORA_RX_SEQ_NONE;
            }
        }
        record->event_id = CORA_EVENT_ID_DRV_PASSTHRU;
        break;
    }
    case EVENT_UAP_BSS_START:
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_BSS_START\n");
        // The address field of a BSS start event becomes the interface's current address; event_id
        // stays 0, so no pass-through follows.
        if (sta_mac != nullptr) wlan_memcpy(adapter, priv->curr_addr, sta_mac, CORA_MAC_ADDR_LEN);
        wlan_process_bss_start_event(priv);
        wlan_uap_parse_bss_tlvs(priv, event);
        break;
    case EVENT_ADDBA:
        PRINTM(CORA_PRINT_EVENT, "EVENT: ADDBA Request\n");
        // The event body serves as the data for the ADDBA response command that answers the
        // request.
        wlan_prepare_cmd(priv, HostCmd_CMD_11N_ADDBA_RSP, HOST_CMD_ACT_SET, 0, nullptr, const_cast<UCHAR*>(body));
        break;
    case EVENT_DELBA:
        PRINTM(CORA_PRINT_EVENT, "EVENT: DELBA Request\n");
        // A DELBA event no longer than its header passes a body length of 0.
        wlan_11n_delete_bastream(priv, body, length > EVENT_HEADER_SIZE ? length - EVENT_HEADER_SIZE : 0);
        break;
    case EVENT_BA_STREAM_TIMEOUT:
        PRINTM(CORA_PRINT_EVENT, "EVENT:  BA Stream timeout\n");
        wlan_11n_ba_stream_timeout(priv, body);
        break;
    case EVENT_AMSDU_AGGR_CTRL: {
        // The TX buffer size becomes the smaller of the firmware's value and the current size; for
        // example, 4096 against a current 2048 gives 2048.
        const USHORT size = rd_le16(body);
        PRINTM(CORA_PRINT_EVENT, "EVENT:  AMSDU_AGGR_CTRL %d\n", size);
        adapter->tx_buf_size = size < adapter->curr_tx_buf_size ? size : adapter->curr_tx_buf_size;
        PRINTM(CORA_PRINT_EVENT, "tx_buf_size %d\n", adapter->tx_buf_size);
        break;
    }
    case EVENT_UAP_BSS_IDLE:
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_BSS_IDLE\n");
        // An idle BSS is marked disconnected, its TX/RX state is cleaned and all stations are
        // dropped before BSS_IDLE is raised by the final block.
        flag_write(priv->role.media_connected, 0);
        wlan_clean_txrx(priv);
        wlan_delete_station_list(priv);
        record->event_id = CORA_EVENT_ID_UAP_FW_BSS_IDLE;
        break;
    case EVENT_UAP_BSS_ACTIVE:
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_BSS_ACTIVE\n");
        flag_write(priv->role.media_connected, 1);
        record->event_id = CORA_EVENT_ID_UAP_FW_BSS_ACTIVE;
        break;
    case EVENT_UAP_MIC_COUNTERMEASURES:
        PRINTM(CORA_PRINT_EVENT, "EVENT: MICRO_AP_MIC_COUNTERMEASURES\n");
        record->event_id = CORA_EVENT_ID_UAP_FW_MIC_COUNTERMEASURES;
        break;
    case EVENT_RXBA_SYNC:
        PRINTM(CORA_PRINT_EVENT, "EVENT:  RXBA_SYNC\n");
        wlan_11n_rxba_sync_event(priv, body, static_cast<USHORT>(length > EVENT_HEADER_SIZE ? length - EVENT_HEADER_SIZE : 0));
        break;
    case EVENT_UAP_MGMT_FRAME:
        PRINTM(CORA_PRINT_EVENT, "EVENT: EVENT_MICRO_AP_MGMT_FRAME\n");
        wlan_process_mgmt_event(priv, record, event);
        record->event_id = 0;  // passed up by the handler itself
        break;
    default:
        // Unknown events are dumped and then passed up whole.
        DBG_HEXDUMP(0xc0000000, "Unhandled FW event", data, length);
        record->event_id = CORA_EVENT_ID_DRV_PASSTHRU;
        break;
    }
    // The final block copies the whole event, clipped to the record body, under the id chosen
    // above; it needs event data, so a missing event buffer raises nothing.
    if (record->event_id != 0 && data != nullptr) {
        record->bss_index = priv->bss_index;
        const ULONG id = record->event_id;
        record_set(adapter, record, id, data, length);
        wlan_recv_event(priv, id, record);
    }
    wlan_mfree(adapter, record);
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process (DISPATCH); holds no lock.
void wlan_process_bss_start_event(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    cora_buffer* event = adapter->current_event_buf;
    // The TLVs sit on the event buffer, so there is nothing to parse without one.
    if (event == nullptr) return;
    bool raised = false;
    walk_event_tlvs(event_reader(event), "with type", [&](USHORT type, USHORT len, const UCHAR* value) {
        // Other TLVs, and channel TLVs shorter than two bytes, are skipped; only the first usable
        // channel TLV raises an event.
        if (type != TLV_TYPE_CHANNEL || len < 2) return true;
        // For example, 0x01 gives band code 4 and 0x00 gives band code 1, while 0x02 ends the walk
        // with no event raised.
        const UCHAR band_bits = value[0] & 0x03;
        if (band_bits > 1) {
            PRINTM(CORA_PRINT_ERROR, "Invalid Band\n");
            return false;
        }
        const UCHAR band = band_bits == 0 ? BAND_CODE_BG : BAND_CODE_A;
        const UCHAR channel = value[1];
        PRINTM(CORA_PRINT_INFO, "CHAN BAND TLV: Channel: %d, Band: %d \n", channel, band);
        // The 8 extra bytes behind the header give the 5-byte body room inside this stack record.
        struct {
            cora_event head;
            UCHAR more[8];
        } record{};
        record.head.bss_index = priv->bss_index;
        record.head.event_id = CORA_EVENT_ID_UAP_FW_BSS_START;
        record.head.event_len = BSS_START_BODY;
        UCHAR* out = record_body(&record.head);
        out[0] = channel;
        out[1] = band;
        // The three bytes after channel and band come from the region table entry for the
        // adapter's region code.
        wlan_memcpy(adapter, out + 2, wlan_11d_code_2_region(adapter, static_cast<UCHAR>(adapter->region_code)), 3);
        wlan_recv_event(priv, CORA_EVENT_ID_UAP_FW_BSS_START, &record.head);
        raised = true;
        return false;
    });
    // This also reports a truncated TLV or an invalid band, because neither sets raised.
    if (!raised) PRINTM(CORA_PRINT_ERROR, "FAILURE in obtaining Operating Channel from BSS start event.\n");
}

cora_status wlan_process_sta_assoc_event(cora_private* priv, cora_event* record, cora_buffer* event) {
    cora_adapter* adapter = priv->adapter;
    const cora_reader r = event_reader(event);
    record->bss_index = priv->bss_index;
    // The connect record starts with the 6-byte station address, and the request's elements are
    // appended after it.
    record_set(adapter, record, CORA_EVENT_ID_UAP_FW_STA_CONNECT, r.data + UAP_EVENT_OFF_MAC, CORA_MAC_ADDR_LEN);
    walk_event_tlvs(r, nullptr, [&](USHORT type, USHORT len, const UCHAR* value) {
        ULONG fixed = 0;
        // Only the first management-frame TLV whose fixed fields assoc_request_fixed accepts is
        // used, and the walk stops there.
        if (type != TLV_TYPE_MGMT_FRAME || !assoc_request_fixed(value, len, &fixed)) return true;
        // The elements run to the TLV's end (the record clips what it cannot hold).
        const ULONG skip = FRAME_CONTROL_SIZE + fixed;
        record_append(adapter, record, value + skip, len - skip);
        return false;
    });
    PRINTM(CORA_PRINT_EVENT, "STA assoc event len=%d\n", static_cast<int>(record->event_len));
    DBG_HEXDUMP(0x80020000, "STA assoc event", record_body(record), record->event_len);
    // The connect record is raised even when no usable frame TLV was found; it then holds only the
    // address.
    wlan_recv_event(priv, CORA_EVENT_ID_UAP_FW_STA_CONNECT, record);
    return CORA_STATUS_SUCCESS;
}

ULONG wlan_process_mgmt_event(cora_private* priv, cora_event* record, cora_buffer* event) {
    cora_adapter* adapter = priv->adapter;
    const cora_reader r = event_reader(event);
    USHORT type = 0;
    USHORT len = 0;
    // left is clamped to 0 when the event ends before the TLV area.
    const ULONG left = r.len > UAP_EVENT_OFF_TLVS ? r.len - UAP_EVENT_OFF_TLVS : 0;
    // Exactly one TLV must fill the rest of the event; any other layout returns 0 without touching
    // the record.
    if (!r.u16(UAP_EVENT_OFF_TLVS, &type) || !r.u16(UAP_EVENT_OFF_TLVS + 2, &len) ||
        static_cast<ULONG>(len) + TLV_HEADER_SIZE != left) {
        PRINTM(CORA_PRINT_ERROR, "wrong tlv: tlvLen=%d, tlvBufLeft=%d\n", len, static_cast<int>(left));
        return 0;
    }
    record->bss_index = priv->bss_index;
    // The record holds the station address before the frame; its id is set once the frame type is
    // known.
    record_set(adapter, record, 0, r.data + UAP_EVENT_OFF_MAC, CORA_MAC_ADDR_LEN);
    // A TLV of another type returns 0 after the address is stored, and nothing is raised.
    if (type != TLV_TYPE_MGMT_FRAME) return 0;
    const UCHAR* value = r.data + UAP_EVENT_OFF_TLVS + TLV_HEADER_SIZE;
    ULONG id = 0;
    // The frame-control byte puts the frame type in bits 2-3 (0 means management) and the subtype
    // in the high nibble: 0 and 2 are association and reassociation requests, 1 and 3 are the
    // responses, and 8 is a beacon.
    if (len >= 1 && (value[0] & 0x0C) == 0) {
        switch (value[0] >> 4) {
        case 0:
        case 2: id = CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ; break;
        case 1:
        case 3: id = CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP; break;
        case 8: id = CORA_EVENT_ID_UAP_FW_BEACON; break;
        default: break;
        }
    }
    // A frame of any other kind keeps id 0 and is still appended and raised with that id.
    record->event_id = id;
    record_append(adapter, record, value, len);
    wlan_recv_event(priv, id, record);
    return 1;
}

cora_status wlan_uap_ret_sta_list(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    // With no request there is nothing to fill, and the response is ignored.
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    USHORT count = 0;
    r.u16(STA_LIST_OFF_COUNT, &count);
    // The count is capped at the list's capacity before any TLV is checked.
    if (count > UAP_MAX_STA_LIST) count = UAP_MAX_STA_LIST;
    // Only the stations whose TLV arrived whole are answered.
    USHORT whole = 0;
    while (whole < count && r.has(STA_LIST_OFF_TLVS + STA_LIST_TLV_SIZE * (whole + 1U) - 1, 1)) ++whole;
    cora_writer out = req_writer(request);
    // The count written is the number of whole TLVs, which can be less than the firmware's count.
    out.u16(REQ_OFF_RECORD + offsetof(uap_sta_list, sta_count), whole);
    for (ULONG i = 0; i < whole; ++i) {
        // Each station's info is copied from just past its TLV header.
        const ULONG tlv = STA_LIST_OFF_TLVS + STA_LIST_TLV_SIZE * i + TLV_HEADER_SIZE;
        out.bytes(REQ_OFF_RECORD + offsetof(uap_sta_list, info) + sizeof(uap_sta_info) * i, r.data + tlv,
                  sizeof(uap_sta_info));
    }
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; takes the station list's lock only to read its first entry.
sta_node* wlan_get_station_entry(cora_private* priv, const UCHAR* mac) {
    // A null next link means the list was never set up, and the lookup then finds nothing.
    if (mac == nullptr || priv->sta_list.link.next == nullptr) return nullptr;
    cora_adapter* adapter = priv->adapter;
    cora_list_node* first = wlan_list_peek(adapter, &priv->sta_list);
    // The list is circular, so the walk ends when it comes back to the list's own link.
    for (cora_list_node* node = first; node != nullptr && node != &priv->sta_list.link; node = node->next) {
        auto* entry = cora_container<sta_node>(node);
        if (wlan_same_mac(adapter, entry->mac_addr, mac)) return entry;
    }
    return nullptr;
}

// Runs at up to DISPATCH; takes the WMM lock, and the station list's lock inside it.
sta_node* wlan_add_station_entry(cora_private* priv, const UCHAR* mac) {
    if (mac == nullptr || priv->sta_list.link.next == nullptr) return nullptr;
    cora_adapter* adapter = priv->adapter;
    // Lookup and insert happen within one hold of the WMM lock, so the address is still absent
    // when it is inserted.
    wlan_spin_lock(adapter, priv->wmm_lock);
    sta_node* node = wlan_get_station_entry(priv, mac);
    if (node == nullptr) {
        node = static_cast<sta_node*>(wlan_malloc(adapter, sizeof(sta_node), 0));
        // A failed allocation returns null; wlan_ops_uap_process_event checks for this before it
        // sets 11n state.
        if (node == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "Failed to allocate memory for station node\n");
        } else {
            wlan_memset(adapter, node, 0, sizeof(sta_node));
            wlan_memcpy(adapter, node->mac_addr, mac, CORA_MAC_ADDR_LEN);
            for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
                // 0xff keeps aggregation off until the association event sets the priorities; new
                // nodes go to the front of the list.
                node->ampdu_sta[tid] = 0xff;
                node->rx_seq[tid] = CORA_RX_SEQ_NONE;
            }
            wlan_list_push_front(adapter, &priv->sta_list, &node->link);
        }
    }
    wlan_spin_unlock(adapter, priv->wmm_lock);
    return node;
}

// Runs at up to DISPATCH; takes the WMM lock, and the station list's lock inside it.
void wlan_delete_station_entry(cora_private* priv, const UCHAR* mac) {
    if (mac == nullptr || priv->sta_list.link.next == nullptr) return;
    cora_adapter* adapter = priv->adapter;
    wlan_spin_lock(adapter, priv->wmm_lock);
    // An address that is not in the list leaves it unchanged.
    if (sta_node* node = wlan_get_station_entry(priv, mac)) delete_node(priv, node);
    wlan_spin_unlock(adapter, priv->wmm_lock);
}

// Runs at up to DISPATCH; takes the station list's lock per entry, not the WMM lock.
void wlan_delete_station_list(cora_private* priv) {
    // A list that was never set up has nothing to free.
    if (priv->sta_list.link.next == nullptr) return;
    // Entries are dequeued until the list is empty, without the WMM lock that
    // wlan_delete_station_entry takes.
    while (cora_list_node* node = wlan_list_dequeue(priv->adapter, &priv->sta_list))
        wlan_mfree(priv->adapter, cora_container<sta_node>(node));
}
