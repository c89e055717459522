// Transmit block-ack streams: the per-interface stream table, ADDBA and DELBA requests and their answers, the
// firmware's DELBA event, the flush of all agreements and the block-ack requests.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

// Answer bodies start this many bytes into the firmware's response, behind the command header;
// every RSP offset below is counted from here.
constexpr ULONG kBody = HOST_CMD_HEADER_SIZE;
constexpr ULONG ADDBA_REQ_RECORD_SIZE = 14;
constexpr ULONG DELBA_RECORD_SIZE = 12;
constexpr USHORT ADDBA_PARAM_POLICY_IMMEDIATE = 0x0002;
constexpr ULONG ADDBA_PARAM_TID_SHIFT = 2;
constexpr ULONG ADDBA_PARAM_WIN_SHIFT = 6;
constexpr USHORT DELBA_PARAM_INITIATOR = 0x0800;
constexpr ULONG DELBA_PARAM_TID_SHIFT = 12;
// Caps the total stream count that wlan_wmm_list_len allows across all interfaces, and sizes the
// snapshots taken by wlan_get_txbastream_tbl and the flush.
constexpr ULONG MAX_TX_BA_STREAMS = 2;
constexpr UCHAR ADDBA_RESULT_RETRY_LATER = 2;
// Written to ampdu_prio_in_use when a peer refuses a stream outright;
// wlan_11n_deleteall_txbastream_tbl restores the configured priority.
constexpr UCHAR kNoAggregation = 0xFF;
// Direction codes handed to cora_11n_delete_bastream_tbl: SENT for answers to this side's
// requests, RECEIVED for the firmware's DELBA event.
constexpr UCHAR DELBA_DIR_SENT = 1;
constexpr UCHAR DELBA_DIR_RECEIVED = 2;
constexpr ULONG WIN_SIZE_MAX = 1023;  // the window field of the parameter set is 10 bits

// Answer bodies (offsets behind the header).
constexpr ULONG ADDBA_RSP_RESULT = 0;
constexpr ULONG ADDBA_RSP_PEER = 1;
constexpr ULONG ADDBA_RSP_STATUS = 8;
constexpr ULONG ADDBA_RSP_PARAM = 10;
constexpr ULONG ADDBA_RSP_SIZE = 16;
constexpr ULONG DELBA_RSP_RESULT = 0;
constexpr ULONG DELBA_RSP_PEER = 1;
constexpr ULONG DELBA_RSP_PARAM = 7;
constexpr ULONG DELBA_RSP_SIZE = 9;
constexpr ULONG DELBA_EVENT_PEER = 1;
constexpr ULONG DELBA_EVENT_PARAM = 7;
constexpr ULONG DELBA_EVENT_MIN = 9;
// Caps the debug dump of a DELBA event, so a long event prints at most 20 bytes.
constexpr ULONG DELBA_EVENT_DUMP = 20;

// The 11n request payload, counted from the start (the sub-command id first).
constexpr ULONG REQ_VALUES = 4;

// The token every interface shares: 1 to 255, never 0.
UCHAR addba_dialog_token = 0;

// Every walk of the stream list holds this lock for the whole loop.
inline void ba_lock(cora_private* priv) { wlan_spin_lock(priv->adapter, priv->tx_ba_stream_tbl.lock); }
inline void ba_unlock(cora_private* priv) { wlan_spin_unlock(priv->adapter, priv->tx_ba_stream_tbl.lock); }

}  // namespace

// ---- The stream table -------------------------------------------------------------------------------------------
// Every walk holds the table's lock for its whole length, so a request's walk never meets an unlink.

// Takes the stream table's lock.
tx_ba_stream_tbl* wlan_11n_get_txbastream_tbl(cora_private* priv, ULONG tid, const UCHAR* ra) {
    // A table whose list is not ready yields no entry rather than walking an uninitialised head.
    if (!util_list_ready(&priv->tx_ba_stream_tbl)) return nullptr;
    tx_ba_stream_tbl* found = nullptr;
    ba_lock(priv);
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next; n != &priv->tx_ba_stream_tbl.link; n = n->next) {
        auto* entry = cora_container<tx_ba_stream_tbl>(n);
        if (entry->tid == tid && cora_same_mac(entry->ra, ra)) {
            found = entry;
            break;
        }
    }
    ba_unlock(priv);
    return found;
}

// Takes the stream table's lock.
tx_ba_stream_tbl* wlan_11n_get_txbastream_status(cora_private* priv, ULONG status) {
    if (!util_list_ready(&priv->tx_ba_stream_tbl)) return nullptr;
    tx_ba_stream_tbl* found = nullptr;
    ba_lock(priv);
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next; n != &priv->tx_ba_stream_tbl.link; n = n->next) {
        auto* entry = cora_container<tx_ba_stream_tbl>(n);
        if (entry->ba_status == status) {
            found = entry;
            break;
        }
    }
    ba_unlock(priv);
    return found;
}

namespace {
// The caller must hold the table lock. Only node addresses are compared, so a pointer to an entry
// already freed is never dereferenced.
bool is_in_list(cora_private* priv, const tx_ba_stream_tbl* entry) {
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next; n != &priv->tx_ba_stream_tbl.link; n = n->next)
        if (n == &entry->link) return true;
    return false;
}
}  // namespace

// Takes the stream table's lock.
bool wlan_is_txbastreamptr_valid(cora_private* priv, const tx_ba_stream_tbl* entry) {
    if (entry == nullptr || !util_list_ready(&priv->tx_ba_stream_tbl)) return false;
    ba_lock(priv);
    const bool valid = is_in_list(priv, entry);
    ba_unlock(priv);
    return valid;
}

// Takes the stream table's lock.
void wlan_11n_delete_txbastream_tbl_entry(cora_private* priv, tx_ba_stream_tbl* entry) {
    // A null entry or an unready list does nothing, which lets wlan_11n_cleanup_txbastream_tbl
    // pass the result of a failed lookup straight in.
    if (entry == nullptr || !util_list_ready(&priv->tx_ba_stream_tbl)) return;
    ba_lock(priv);
    const bool valid = is_in_list(priv, entry);
    if (valid) {
        util_list_unlink(priv->adapter->os_handle, &priv->tx_ba_stream_tbl, &entry->link, nullptr, nullptr);
        // The links are cleared after the unlink so the node points at no neighbour once it is out
        // of the list.
        entry->link.prev = nullptr;
        entry->link.next = nullptr;
    }
    ba_unlock(priv);
    // The memory is freed after the lock is dropped, and only when the entry was found in the
    // list, so a pointer that is not in the table is left alone.
    if (valid) wlan_mfree(priv->adapter, entry);
}

// Takes the stream table's lock.
void wlan_11n_create_txbastream_tbl(cora_private* priv, const UCHAR* ra, ULONG tid, ULONG status) {
    // A duplicate TID and address pair returns without touching the existing entry. The lookup
    // takes the lock on its own, before the allocation.
    if (!util_list_ready(&priv->tx_ba_stream_tbl) || wlan_11n_get_txbastream_tbl(priv, tid, ra) != nullptr) return;
    auto* entry = static_cast<tx_ba_stream_tbl*>(wlan_malloc(priv->adapter, sizeof(tx_ba_stream_tbl), 0));
    if (entry == nullptr) return;
    // Zeroing clears the link fields and any member not set below.
    wlan_memset(priv->adapter, entry, 0, sizeof(tx_ba_stream_tbl));
    entry->tid = tid;
    wlan_memcpy(priv->adapter, entry->ra, ra, CORA_MAC_ADDR_LEN);
    entry->ba_status = status;
    // Entries go on the tail, so wlan_11n_get_txbastream_status finds the oldest entry with a
    // given status first.
    wlan_list_push_back(priv->adapter, &priv->tx_ba_stream_tbl, &entry->link);
}

// Takes the stream table's lock.
void wlan_11n_deleteall_txbastream_tbl(cora_private* priv) {
    if (util_list_ready(&priv->tx_ba_stream_tbl)) {
        // Entries are dequeued one at a time until the list is empty, freeing each as it comes
        // off.
        while (cora_list_node* n = wlan_list_dequeue(priv->adapter, &priv->tx_ba_stream_tbl))
            wlan_mfree(priv->adapter, cora_container<tx_ba_stream_tbl>(n));
    }
    // Each TID's in-use priority is reset to its configured value, which undoes any kNoAggregation
    // mark left by a refused ADDBA.
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid)
        priv->aggr_prio_tbl[tid].ampdu_prio_in_use = priv->aggr_prio_tbl[tid].ampdu_prio;
}

void wlan_11n_cleanup_txbastream_tbl(cora_private* priv, const UCHAR* ra) {
    // Each TID is looked up for this address; a missing stream gives null, which the delete
    // ignores.
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid)
        wlan_11n_delete_txbastream_tbl_entry(priv, wlan_11n_get_txbastream_tbl(priv, tid, ra));
}

// out must have room for MAX_TX_BA_STREAMS records; any entries beyond that are not copied.
ULONG wlan_get_txbastream_tbl(cora_private* priv, cora_dbg_tx_ba_stream* out) {
    if (!util_list_ready(&priv->tx_ba_stream_tbl)) return 0;
    ULONG count = 0;
    ba_lock(priv);
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next;
         n != &priv->tx_ba_stream_tbl.link && count < MAX_TX_BA_STREAMS; n = n->next) {
        auto* entry = cora_container<tx_ba_stream_tbl>(n);
        out[count].tid = static_cast<USHORT>(entry->tid);
        for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) out[count].ra[i] = entry->ra[i];
        ++count;
    }
    ba_unlock(priv);
    return count;
}

// ---- Predicates the dequeue uses --------------------------------------------------------------------------------

bool wlan_is_bastream_setup(cora_private* priv, const ra_list* node, ULONG tid) {
    const tx_ba_stream_tbl* entry = wlan_11n_get_txbastream_tbl(priv, tid, node->ra);
    // Any nonzero status counts as set up, whatever its value.
    return entry != nullptr && entry->ba_status != 0;
}

// Takes each interface's stream table lock in turn.
bool wlan_wmm_list_len(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    ULONG count = 0;
    // The loop is bounded by both the interface count and CORA_MAX_BSS_NUM, and empty or unready
    // slots are skipped.
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i) {
        cora_private* p = adapter->priv[i];
        if (p == nullptr || !util_list_ready(&p->tx_ba_stream_tbl)) continue;
        ba_lock(p);
        for (cora_list_node* n = p->tx_ba_stream_tbl.link.next; n != &p->tx_ba_stream_tbl.link; n = n->next) ++count;
        ba_unlock(p);
    }
    // Returns true while the total across all interfaces is below two. For example, one stream on
    // each of two interfaces gives a count of 2 and returns false.
    return count < MAX_TX_BA_STREAMS;
}

// Takes the stream table's lock.
bool wlan_find_stream_to_delete(cora_private* priv, const ra_list* node, ULONG tid, ULONG* tid_out, UCHAR* ra_out) {
    (void)node;
    // The requested TID is range-checked before it indexes aggr_prio_tbl.
    if (tid >= CORA_MAX_TID || !util_list_ready(&priv->tx_ba_stream_tbl)) return false;
    // The requested TID's priority is the bar. Only a stream with a strictly lower priority is
    // chosen, so a tie picks nothing.
    UCHAR lowest = priv->aggr_prio_tbl[tid].ampdu_prio;
    bool found = false;
    ba_lock(priv);
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next; n != &priv->tx_ba_stream_tbl.link; n = n->next) {
        auto* entry = cora_container<tx_ba_stream_tbl>(n);
        if (entry->tid >= CORA_MAX_TID) continue;
        const UCHAR prio = priv->aggr_prio_tbl[entry->tid].ampdu_prio;
        // The scan keeps the lowest priority seen so far. For example, with a bar of 5 and streams
        // at priorities 3 then 1, the outputs end up holding the priority-1 stream.
        if (prio < lowest) {
            lowest = prio;
            *tid_out = entry->tid;
            for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) ra_out[i] = entry->ra[i];
            found = true;
        }
    }
    ba_unlock(priv);
    return found;
}

// ---- Requests to the firmware -----------------------------------------------------------------------------------

cora_status wlan_send_addba(cora_private* priv, ULONG tid, const UCHAR* ra) {
    // Record layout: byte 0 stays zero, the peer address starts at byte 1, the dialog token sits
    // at byte 7, the parameter set at 8, the timeout at 10, and the starting sequence at 12, which
    // is sent as zero.
    UCHAR record[ADDBA_REQ_RECORD_SIZE] = {};
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) record[1 + i] = ra[i];
    // The token is shared by all interfaces. It steps from 255 to 0, and that 0 is turned into 1,
    // so it runs 1 to 255.
    ++addba_dialog_token;
    if (addba_dialog_token == 0) addba_dialog_token = 1;
    record[7] = addba_dialog_token;
    // For example, TID 5 with a window of 32 gives 0x0002 | 0x14 | 0x800 = 0x0816. The TID is
    // masked to four bits; the window is shifted but not masked.
    const USHORT param = static_cast<USHORT>(ADDBA_PARAM_POLICY_IMMEDIATE | ((tid & 0x0F) << ADDBA_PARAM_TID_SHIFT) |
                                             (priv->addba_param.tx_win_size << ADDBA_PARAM_WIN_SHIFT));
    wr_le16(record + 8, param);
    wr_le16(record + 10, static_cast<USHORT>(priv->addba_param.timeout));
    wr_le16(record + 12, 0);
    PRINTM(CORA_PRINT_CMD, "Send addba: TID %d\n", static_cast<int>(tid));
    DBG_HEXDUMP(CORA_PRINT_CMD, "Send addba RA", ra, CORA_MAC_ADDR_LEN);
    return wlan_prepare_cmd(priv, HostCmd_CMD_11N_ADDBA_REQ, HOST_CMD_ACT_GET, 0, nullptr, record);
}

cora_status wlan_send_delba(cora_private* priv, ULONG tid, const UCHAR* ra, UCHAR initiator, cora_ioctl_req* request) {
    UCHAR record[DELBA_RECORD_SIZE] = {};
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) record[1 + i] = ra[i];
    // The TID goes into the top four bits. For example, TID 3 as initiator gives 0x3000 | 0x0800 =
    // 0x3800.
    USHORT param = static_cast<USHORT>((tid & 0x0F) << DELBA_PARAM_TID_SHIFT);
    if (initiator) param = static_cast<USHORT>(param | DELBA_PARAM_INITIATOR);
    wr_le16(record + 7, param);
    return wlan_prepare_cmd(priv, HostCmd_CMD_11N_DELBA, HOST_CMD_ACT_SET, 0, request, record);
}

// ---- Answers and events -----------------------------------------------------------------------------------------

// The firmware's answer to an ADDBA request. Takes wmm_lock to reset the peer list of a stream refused for now.
cora_status wlan_ret_11n_addba_req(cora_private* priv, UCHAR* resp) {
    const cora_reader r = resp_reader(resp);
    // An answer too short for the body is accepted as success without any change to the table.
    if (!r.has(kBody, ADDBA_RSP_SIZE)) return CORA_STATUS_SUCCESS;
    const UCHAR result = r.at8(kBody + ADDBA_RSP_RESULT);
    const UCHAR* peer = resp + kBody + ADDBA_RSP_PEER;
    const USHORT status = r.at16(kBody + ADDBA_RSP_STATUS);
    // The TID is read from bits 2 to 5 of the parameter set, the same place wlan_send_addba put
    // it.
    const ULONG tid = (r.at16(kBody + ADDBA_RSP_PARAM) >> ADDBA_PARAM_TID_SHIFT) & 0x0F;
    if (tid >= CORA_MAX_TID) {
        PRINTM(CORA_PRINT_WARN, "ADDBA answer for TID %d ignored\n", static_cast<int>(tid));
        return CORA_STATUS_SUCCESS;
    }
    // Status 0 means the peer accepted. The pending entry is then marked established, and an
    // answer with no matching entry is only logged.
    if (status == 0) {
        tx_ba_stream_tbl* entry = wlan_11n_get_txbastream_tbl(priv, tid, peer);
        if (entry == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "BA stream not created\n");
            return CORA_STATUS_SUCCESS;
        }
        entry->ba_status = TX_BA_ESTABLISHED;
        PRINTM(CORA_PRINT_CMD, "BA stream complete\n");
        return CORA_STATUS_SUCCESS;
    }
    // Any nonzero status removes the stream first; the result code then decides whether a later
    // retry is allowed.
    cora_11n_delete_bastream_tbl(priv, tid, peer, DELBA_DIR_SENT, 1);
    if (result == ADDBA_RESULT_RETRY_LATER) {
        wlan_spin_lock(priv->adapter, priv->wmm_lock);
        ra_list* node = wlan_wmm_get_ralist_node(priv, static_cast<UCHAR>(tid), peer);
        if (node != nullptr) {
            // Zeroing the packet count and drawing a fresh random threshold makes the dequeue wait
            // for a new batch of traffic before it asks again.
            node->packet_count = 0;
            node->ba_packet_threshold = wlan_get_random_ba_threshold(priv->adapter);
        }
        wlan_spin_unlock(priv->adapter, priv->wmm_lock);
    } else {
        // Micro-AP station entries would also be marked here; none is kept by this build.
        priv->aggr_prio_tbl[tid].ampdu_prio_in_use = kNoAggregation;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_11n_delba(cora_private* priv, UCHAR* resp) {
    const cora_reader r = resp_reader(resp);
    if (!r.has(kBody, DELBA_RSP_SIZE)) return CORA_STATUS_SUCCESS;
    const UCHAR result = r.at8(kBody + DELBA_RSP_RESULT);
    const UCHAR* peer = resp + kBody + DELBA_RSP_PEER;
    const USHORT param = r.at16(kBody + DELBA_RSP_PARAM);
    // The TID is the top four bits of the parameter set, so it runs 0 to 15 before the range
    // check.
    const ULONG tid = param >> DELBA_PARAM_TID_SHIFT;
    const UCHAR initiator = (param & DELBA_PARAM_INITIATOR) != 0 ? 1 : 0;
    if (tid >= CORA_MAX_TID) {
        PRINTM(CORA_PRINT_WARN, "DELBA answer for TID %d ignored\n", static_cast<int>(tid));
        return CORA_STATUS_SUCCESS;
    }
    if (result == 0) {
        cora_11n_delete_bastream_tbl(priv, tid, peer, DELBA_DIR_SENT, initiator);
        tx_ba_stream_tbl* waiting = wlan_11n_get_txbastream_status(priv, TX_BA_SETTING_UP);
        // After a successful delete, the oldest stream still setting up is requested, unless a
        // flush has set ba_flush_flag.
        if (waiting != nullptr && priv->adapter->ba_flush_flag == 0) wlan_send_addba(priv, waiting->tid, waiting->ra);
    } else if (initiator) {
        // On a failed initiator DELBA, the stream is recreated as setting up if no entry exists.
        // The oldest setting-up entry is then deleted again, which can be that new entry or an
        // older one.
        wlan_11n_create_txbastream_tbl(priv, peer, tid, TX_BA_SETTING_UP);
        tx_ba_stream_tbl* waiting = wlan_11n_get_txbastream_status(priv, TX_BA_SETTING_UP);
        if (waiting != nullptr) {
            // The address is copied first because the delete may free the entry that holds it.
            UCHAR ra[CORA_MAC_ADDR_LEN];
            for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) ra[i] = waiting->ra[i];
            cora_11n_delete_bastream_tbl(priv, waiting->tid, ra, DELBA_DIR_SENT, 1);
        }
    }
    return CORA_STATUS_SUCCESS;
}

void wlan_11n_delete_bastream(cora_private* priv, const UCHAR* body, ULONG length) {
    // The dump length is clamped to the event length, so a short body is not read past its end by
    // the dump.
    DBG_HEXDUMP(CORA_PRINT_EVENT, "Delba:", body, length < DELBA_EVENT_DUMP ? length : DELBA_EVENT_DUMP);
    // The body must reach the two-byte parameter set at offset 7, so nine bytes is the minimum.
    if (body == nullptr || length < DELBA_EVENT_MIN) {
        PRINTM(CORA_PRINT_WARN, "DELBA event of %d bytes ignored\n", static_cast<int>(length));
        return;
    }
    const USHORT param = rd_le16(body + DELBA_EVENT_PARAM);
    const ULONG tid = param >> DELBA_PARAM_TID_SHIFT;
    if (tid >= CORA_MAX_TID) {
        PRINTM(CORA_PRINT_WARN, "DELBA event for TID %d ignored\n", static_cast<int>(tid));
        return;
    }
    cora_11n_delete_bastream_tbl(priv, tid, body + DELBA_EVENT_PEER, DELBA_DIR_RECEIVED,
                                 (param & DELBA_PARAM_INITIATOR) != 0 ? 1 : 0);
}

// Runs in the caller's context of a request; runs the main process once when a request was queued.
void wlan_11n_update_addba_request(cora_private* priv) {
    // A table whose list is not ready sends nothing and does not start the main process.
    if (!util_list_ready(&priv->tx_ba_stream_tbl)) return;
    // The requests are built from a copy: queuing a command may not happen under the table's lock.
    struct stream {
        ULONG tid;
        UCHAR ra[CORA_MAC_ADDR_LEN];
    };
    // The snapshot holds up to four streams; any further entries are not requested again.
    stream streams[MAX_TX_BA_STREAMS * 2];
    ULONG count = 0;
    ba_lock(priv);
    for (cora_list_node* n = priv->tx_ba_stream_tbl.link.next;
         n != &priv->tx_ba_stream_tbl.link && count < MAX_TX_BA_STREAMS * 2; n = n->next) {
        auto* entry = cora_container<tx_ba_stream_tbl>(n);
        streams[count].tid = entry->tid;
        for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) streams[count].ra[i] = entry->ra[i];
        ++count;
    }
    ba_unlock(priv);
    for (ULONG i = 0; i < count; ++i) wlan_send_addba(priv, streams[i].tid, streams[i].ra);
    // The main process runs once after all commands are queued, and not at all when the table was
    // empty.
    if (count != 0) cora_main_process(priv->adapter);
}

cora_status wlan_flush_tx_bastream_tbl(cora_adapter* adapter, cora_ioctl_req* request) {
    // A bss_index at or beyond the interface count yields no interface, and the request fails with
    // CORA_STATUS_INVAL.
    cora_private* priv = request->bss_index < adapter->interface_count ? adapter->priv[request->bss_index] : nullptr;
    if (priv == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Invalid priv handle.\n");
        return CORA_STATUS_INVAL;
    }
    // The flag is set before any DELBA goes out, so wlan_ret_11n_delba does not follow a
    // successful delete with a fresh ADDBA.
    adapter->ba_flush_flag = 1;
    cora_dbg_tx_ba_stream streams[MAX_TX_BA_STREAMS];
    // The stream list is copied under the lock, so the DELBA commands are queued without holding
    // it.
    const ULONG count = wlan_get_txbastream_tbl(priv, streams);
    if (count == 0) {
        PRINTM(CORA_PRINT_INFO, "tx_ba_stream_tbl_ptr Empty. No active TX BA streams found.\n");
        return CORA_STATUS_SUCCESS;
    }
    cora_status ret = CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* ra = streams[i].ra;
        PRINTM(CORA_PRINT_INFO, "tid :%d   peer_mac :0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", streams[i].tid, ra[0], ra[1],
               ra[2], ra[3], ra[4], ra[5]);
        // Only the status of the last DELBA is kept in ret and returned.
        ret = wlan_send_delba(priv, streams[i].tid, ra, 1, nullptr);
    }
    if (count == MAX_TX_BA_STREAMS)
        PRINTM(CORA_PRINT_INFO, "MAX TX BA streams reached. :%d\n", static_cast<int>(MAX_TX_BA_STREAMS));
    return ret;
}

cora_status wlan_bss_ioctl_flush_active_streams(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_status ret = wlan_flush_tx_bastream_tbl(adapter, request);
    // A pending status counts as success here. The receive-side flush runs only when the transmit
    // flush did not fail, and its status is what gets returned.
    if (ret != CORA_STATUS_SUCCESS && ret != CORA_STATUS_PENDING) {
        PRINTM(CORA_PRINT_ERROR, "cannot wlan_flush_tx_bastream_tbl \n");
        return ret;
    }
    ret = wlan_flush_rxreorder_tbl(adapter, request);
    if (ret != CORA_STATUS_SUCCESS && ret != CORA_STATUS_PENDING)
        PRINTM(CORA_PRINT_ERROR, "cannot wlan_flush_rxreorder_tbl");
    return ret;
}

// ---- Requests ---------------------------------------------------------------------------------------------------

cora_status wlan_11n_ioctl_addba_param(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (request->action == CORA_ACT_GET) {
        cora_writer out = req_writer(request);
        // GET writes three 32-bit values (timeout, transmit window, receive window) at offsets 4,
        // 8 and 12 of the payload, after the sub-command id.
        out.u32(REQ_VALUES + 0, priv->addba_param.timeout);
        out.u32(REQ_VALUES + 4, priv->addba_param.tx_win_size);
        out.u32(REQ_VALUES + 8, priv->addba_param.rx_win_size);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG timeout = req_u32(request, REQ_VALUES + 0);
    const ULONG tx_win = req_u32(request, REQ_VALUES + 4);
    const ULONG rx_win = req_u32(request, REQ_VALUES + 8);
    // The receive window sizes the reorder slots: it must fit the 10-bit field and hold at least one frame.
    if (rx_win < 1 || rx_win > WIN_SIZE_MAX) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    // The new values are stored before the update, so the resent ADDBA requests carry the new
    // timeout and windows. They are resent only when the timeout changes.
    const ULONG previous = priv->addba_param.timeout;
    priv->addba_param.timeout = timeout;
    priv->addba_param.tx_win_size = tx_win;
    priv->addba_param.rx_win_size = rx_win;
    if (timeout != previous) wlan_11n_update_addba_request(priv);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_addba_reject(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (request->action == CORA_ACT_GET) {
        PRINTM(CORA_PRINT_INFO, "Get Addba reject\n");
        // GET copies one byte per TID, CORA_MAX_TID bytes in all.
        req_writer(request).bytes(REQ_VALUES, priv->addba_reject, CORA_MAX_TID);
        return CORA_STATUS_SUCCESS;
    }
    // Changes are refused while the media-connected flag reads 1.
    if (flag_read(priv->role.media_connected) == 1) return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    const cora_reader in = req_reader(request);
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        UCHAR value = 0;
        in.u8(REQ_VALUES + tid, &value);
        // Each value must be 0 or 1. A bad value at one TID refuses the request, but the TIDs
        // before it have already been written.
        if (value > 1) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        priv->addba_reject[tid] = value;
    }
    return CORA_STATUS_SUCCESS;
}
