// Block-ack receive reordering: one window per peer and TID, releasing frames in sequence order; the block-ack commands.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_uap.h"
#include "wlan_sta.h"

namespace {

constexpr USHORT ADDBA_RSP_SIZE = 24;
constexpr ULONG ADDBA_RECORD_SIZE = 14;
constexpr ULONG DELBA_RECORD_SIZE = 12;
constexpr USHORT ADDBA_STATUS_DECLINED = 37;
constexpr USHORT DELBA_REASON_TIMEOUT = 39;
constexpr USHORT BA_PARAM_KEEP_MASK = 0x003E;  // block-ack policy and TID
constexpr ULONG BA_PARAM_TID_SHIFT = 2;
constexpr ULONG BA_PARAM_WIN_SHIFT = 6;
constexpr USHORT TLV_TYPE_RXBA_SYNC = 0x0199;
constexpr ULONG RXBA_SYNC_MIN_LEFT = 17;
constexpr ULONG RXBA_SYNC_FIXED = 12;  // peer, TID, reserved, start, bitmap length
constexpr ULONG BA_TIMEOUT_DUMP = 20;

cora_adapter* adapter_of(cora_private* priv) { return priv->adapter; }

ULONG seq_add(ULONG a, ULONG b) { return (a + b) & SEQ_MASK; }
ULONG seq_sub(ULONG a, ULONG b) { return (a + (SEQ_MASK + 1) - (b & SEQ_MASK)) & SEQ_MASK; }

// The timer's expiry clears timer_is_set on another processor: the flag is read and written whole.
void stop_timer(cora_private* priv, rx_reorder_tbl* tbl) {
    cora_adapter* adapter = adapter_of(priv);
    if (tbl->timer_context.timer == nullptr || !flag_read(tbl->timer_context.timer_is_set)) return;
    if (adapter->callbacks.os_stop_timer != nullptr)
        adapter->callbacks.os_stop_timer(adapter->os_handle, tbl->timer_context.timer);
    flag_write(tbl->timer_context.timer_is_set, 0);
}

void restart_timer(cora_private* priv, rx_reorder_tbl* tbl) {
    cora_adapter* adapter = adapter_of(priv);
    stop_timer(priv, tbl);
    if (tbl->timer_context.timer == nullptr || adapter->callbacks.os_start_timer == nullptr) return;
    adapter->callbacks.os_start_timer(adapter->os_handle, tbl->timer_context.timer, 0, tbl->win_size * MIN_FLUSH_TIMER_MS);
    flag_write(tbl->timer_context.timer_is_set, 1);
}

// Takes a slot's content and clears it, under the interface's receive lock.
cora_buffer* take_slot(cora_private* priv, rx_reorder_tbl* tbl, ULONG index) {
    cora_adapter* adapter = adapter_of(priv);
    wlan_spin_lock(adapter, priv->rx_lock);
    cora_buffer* content = tbl->rx_reorder_ptr[index];
    tbl->rx_reorder_ptr[index] = nullptr;
    wlan_spin_unlock(adapter, priv->rx_lock);
    return content;
}

// Moves slots [count, win_size) down to 0 and sets the window start; takes the receive lock.
void shift_window(cora_private* priv, rx_reorder_tbl* tbl, ULONG count, ULONG start_win) {
    cora_adapter* adapter = adapter_of(priv);
    wlan_spin_lock(adapter, priv->rx_lock);
    for (ULONG i = 0; count > 0 && i + count < tbl->win_size; ++i) {
        tbl->rx_reorder_ptr[i] = tbl->rx_reorder_ptr[i + count];
        tbl->rx_reorder_ptr[i + count] = nullptr;
    }
    tbl->start_win = start_win;
    wlan_spin_unlock(adapter, priv->rx_lock);
}

// The window as it stands at step 1 (arrival), 2 (after a move) or 3 (after the store).
void print_window(int step, ULONG seq_num, ULONG start, ULONG win_size, ULONG end) {
    const int s = static_cast<int>(seq_num);
    const int w = static_cast<int>(start);
    const int n = static_cast<int>(win_size);
    const int e = static_cast<int>(end);
    if (step == 1) PRINTM(CORA_PRINT_DATA_DETAIL, "1:seq_num %d start_win %d win_size %d end_win %d\n", s, w, n, e);
    else if (step == 2) PRINTM(CORA_PRINT_DATA_DETAIL, "2:seq_num %d start_win %d win_size %d end_win %d\n", s, w, n, e);
    else PRINTM(CORA_PRINT_DATA_DETAIL, "3:seq_num %d start_win %d win_size %d end_win %d\n", s, w, n, e);
}

}  // namespace

bool is_wake_packet(const UCHAR* rxpd) {
    return rxpd != nullptr && (rxpd[RXPD_OFF_FLAGS] & RXPD_FLAG_WAKEUP_PACKET) != 0;
}

void wlan_11n_display_tbl_ptr(cora_adapter* adapter, rx_reorder_tbl* tbl) {
    (void)adapter;
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "Reorder ptr", tbl->rx_reorder_ptr, tbl->win_size * sizeof(cora_buffer*));
}

// Takes the reorder list's lock for the walk.
rx_reorder_tbl* wlan_11n_get_rxreorder_tbl(cora_private* priv, int tid, const UCHAR* ta) {
    cora_adapter* adapter = adapter_of(priv);
    cora_list* list = &priv->rx_reorder_tbl;
    if (!util_list_ready(list) || ta == nullptr) return nullptr;
    rx_reorder_tbl* found = nullptr;
    wlan_spin_lock(adapter, list->lock);
    for (cora_list_node* node = list->link.next; node != &list->link; node = node->next) {
        auto* tbl = cora_container<rx_reorder_tbl>(node);
        if (tbl->tid == static_cast<ULONG>(tid) && cora_same_mac(tbl->ta, ta)) {
            found = tbl;
            break;
        }
    }
    wlan_spin_unlock(adapter, list->lock);
    return found;
}

cora_status wlan_11n_dispatch_pkt(cora_private* priv, cora_buffer* buffer) {
    if (buffer == RX_PKT_DROPPED_IN_FW) return CORA_STATUS_SUCCESS;
    cora_adapter* adapter = adapter_of(priv);
    if (priv->bss_role == CORA_BSS_ROLE_UAP) return wlan_process_uap_rx_packet(priv, buffer);
    return wlan_process_rx_packet(adapter, buffer);
}

// Takes the receive lock per slot; frames go up with no lock held.
cora_status wlan_11n_dispatch_pkt_until_start_win(cora_private* priv, rx_reorder_tbl* tbl, ULONG start_win) {
    start_win &= SEQ_MASK;
    // How far the window moves forward, modulo 4096: a move across 4095 is a short move, not a whole window.
    const ULONG distance = seq_sub(start_win, tbl->start_win);
    ULONG count = 0;
    if (distance == 0) count = 0;
    else if (distance < MAX_SEQ_HALF) count = distance < tbl->win_size ? distance : tbl->win_size;
    else count = tbl->win_size;  // a start behind the window: what is held goes up before the window is reset
    for (ULONG i = 0; i < count; ++i) {
        cora_buffer* content = take_slot(priv, tbl, i);
        if (content != nullptr) wlan_11n_dispatch_pkt(priv, content);
    }
    shift_window(priv, tbl, count, start_win);
    return CORA_STATUS_SUCCESS;
}

// Takes the receive lock per slot; frames go up with no lock held.
cora_status wlan_11n_scan_and_dispatch(cora_private* priv, rx_reorder_tbl* tbl) {
    cora_adapter* adapter = adapter_of(priv);
    ULONG n = 0;
    for (; n < tbl->win_size; ++n) {
        wlan_spin_lock(adapter, priv->rx_lock);
        cora_buffer* content = tbl->rx_reorder_ptr[n];
        if (content == nullptr) {
            wlan_spin_unlock(adapter, priv->rx_lock);
            break;
        }
        tbl->rx_reorder_ptr[n] = nullptr;
        wlan_spin_unlock(adapter, priv->rx_lock);
        wlan_11n_dispatch_pkt(priv, content);
    }
    shift_window(priv, tbl, n < tbl->win_size ? n : 0, seq_add(tbl->start_win, n));
    return CORA_STATUS_SUCCESS;
}

namespace {
// Frames released outside a receive round go up now: no later frame has to arrive to flush them.
void indicate_released(cora_adapter* adapter) {
    if (adapter->callbacks.os_recv_flush != nullptr) adapter->callbacks.os_recv_flush(adapter->os_handle);
}
}  // namespace

// Runs at DISPATCH_LEVEL from the OS side's timer, lock-free. The window belongs to the main process, which stores
// frames into it without a lock: the expiry only marks the window and kicks the main process, which releases it.
void wlan_flush_data(void* context) {
    auto* ctx = static_cast<reorder_tmr_cnxt*>(context);
    if (ctx == nullptr || ctx->ptr == nullptr || ctx->priv == nullptr) return;
    cora_adapter* adapter = ctx->priv->adapter;
    flag_write(ctx->timer_is_set, 0);
    flag_write(ctx->flush_due, 1);
    flag_write(adapter->reorder_flush_due, 1);
    if (adapter->callbacks.os_main_process_kick != nullptr) adapter->callbacks.os_main_process_kick(adapter->os_handle);
}

namespace {
// Main process: the window's frames up to its last held one go up, the holes before them given up.
void flush_window(cora_private* priv, rx_reorder_tbl* tbl) {
    wlan_11n_display_tbl_ptr(priv->adapter, tbl);
    for (ULONG i = tbl->win_size; i-- > 0;) {
        if (tbl->rx_reorder_ptr[i] == nullptr) continue;
        PRINTM(CORA_PRINT_INFO, "Flush data %d\n", static_cast<int>(i));
        wlan_11n_dispatch_pkt_until_start_win(priv, tbl, seq_add(tbl->start_win, i + 1));
        indicate_released(priv->adapter);
        break;
    }
    wlan_11n_display_tbl_ptr(priv->adapter, tbl);
}

// The first window of the interface whose timer expired, its mark cleared; takes the reorder list's lock.
rx_reorder_tbl* take_expired(cora_private* priv) {
    cora_adapter* adapter = adapter_of(priv);
    cora_list* list = &priv->rx_reorder_tbl;
    if (!util_list_ready(list)) return nullptr;
    rx_reorder_tbl* found = nullptr;
    wlan_spin_lock(adapter, list->lock);
    for (cora_list_node* node = list->link.next; node != &list->link; node = node->next) {
        auto* tbl = cora_container<rx_reorder_tbl>(node);
        if (flag_change(tbl->timer_context.flush_due, 0)) {
            found = tbl;
            break;
        }
    }
    wlan_spin_unlock(adapter, list->lock);
    return found;
}
}  // namespace

// Runs in the main process; each window is found under the reorder list's lock and released without it.
void wlan_11n_flush_expired(cora_adapter* adapter) {
    if (!flag_change(adapter->reorder_flush_due, 0)) return;
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        while (rx_reorder_tbl* tbl = take_expired(priv)) flush_window(priv, tbl);
    }
}

// Runs in the main process; the look-up and releases take the list and receive locks, never across an upcall.
cora_status cora_11n_rxreorder_pkt(cora_private* priv, USHORT seq_num, USHORT tid, const UCHAR* ta, UCHAR pkt_type,
                                   cora_buffer* buffer) {
    rx_reorder_tbl* tbl = wlan_11n_get_rxreorder_tbl(priv, tid, ta);
    const bool bar = pkt_type == RX_PKT_TYPE_BAR_BYTE;
    const bool real = buffer != RX_PKT_DROPPED_IN_FW;
    if (tbl == nullptr) {
        if (!bar) wlan_11n_dispatch_pkt(priv, buffer);
        return CORA_STATUS_SUCCESS;
    }
    if (bar) PRINTM(CORA_PRINT_DATA_DETAIL, "BAR ");
    ULONG seq = seq_num & SEQ_MASK;

    if (tbl->check_start_win) {
        tbl->check_start_win = 0;
        const ULONG start = tbl->start_win;
        const ULONG last = tbl->last_seq;
        if (seq != start && last != CORA_RX_SEQ_NONE) {
            const ULONG end = seq_add(start, tbl->win_size - 1);
            const bool move = (end > start && start <= last && last < end) ||
                              (end < start && (last >= start || last < end)) || (seq < start && seq > last);
            if (move) {
                PRINTM(CORA_PRINT_INFO, "Update start_win: last_seq=%d, start_win=%d seq_num=%d\n",
                       static_cast<int>(last), static_cast<int>(start), static_cast<int>(seq));
                tbl->start_win = seq_add(last, 1);
            }
        }
    }

    ULONG start = tbl->start_win;
    ULONG end = seq_add(start, tbl->win_size - 1);
    restart_timer(priv, tbl);
    PRINTM(CORA_PRINT_DATA_DETAIL, "TID %d, TA %02x:%02x:%02x:%02x:%02x:%02x\n", tid, ta[0], ta[1], ta[2], ta[3],
           ta[4], ta[5]);
    print_window(1, seq, start, tbl->win_size, end);

    if (tbl->force_no_drop && real) {
        PRINTM(CORA_PRINT_INFO, "Force no drop packet after HS_ACTIVED\n");
        tbl->force_no_drop = 0;
    } else if (start + MAX_SEQ_HALF > SEQ_MASK) {
        if (seq >= ((start - MAX_SEQ_HALF) & SEQ_MASK) && seq < start) {
            PRINTM(CORA_PRINT_INFO, "Dropping packet for seq check (1), Seq Num: %u\n", static_cast<unsigned>(seq));
            return CORA_STATUS_FAILURE;
        }
    } else if (!(seq >= start && seq <= start + MAX_SEQ_HALF)) {
        // A block-ack request is given back by the caller: sending it up as a wake packet would give it back twice.
        if (real && !bar && is_wake_packet(cora_buffer_bytes(buffer))) {
            PRINTM(CORA_PRINT_INFO, "Prevented drop of WAKE packet\n");
            wlan_process_rx_packet(adapter_of(priv), buffer);
            return CORA_STATUS_SUCCESS;
        }
        PRINTM(CORA_PRINT_INFO, "Dropping packet for seq check (2), Seq Num: %u\n", static_cast<unsigned>(seq));
        return CORA_STATUS_FAILURE;
    }

    if (bar) seq = seq_add(seq, tbl->win_size - 1);
    // Outside the window when its slot would lie past the last one; a one-slot window moves with every frame.
    if (seq_sub(seq, start) >= tbl->win_size) {
        ULONG new_start = seq_sub(seq, tbl->win_size - 1);
        wlan_11n_dispatch_pkt_until_start_win(priv, tbl, new_start);
        start = new_start;
        end = seq;
        print_window(2, seq, start, tbl->win_size, end);
    }
    if (!bar) {
        const ULONG index = seq_sub(seq, start);
        if (!CORA_ASSERT(index < tbl->win_size)) return CORA_STATUS_FAILURE;
        if (tbl->rx_reorder_ptr[index] != nullptr) {
            if (seq >= start) PRINTM(CORA_PRINT_DATA_DETAIL, "Drop Duplicate Pkt\n");
            else PRINTM(CORA_PRINT_DATA_DETAIL, "Drop Duplicate Pkt, Seq Num: %u\n", static_cast<unsigned>(seq));
            return CORA_STATUS_FAILURE;
        }
        tbl->rx_reorder_ptr[index] = buffer;
    }
    print_window(3, seq, start, tbl->win_size, end);
    wlan_11n_display_tbl_ptr(adapter_of(priv), tbl);
    const cora_status ret = wlan_11n_scan_and_dispatch(priv, tbl);
    wlan_11n_display_tbl_ptr(adapter_of(priv), tbl);
    return ret;
}

// Runs in the main process; takes the reorder list's lock to append.
void wlan_11n_create_rxreorder_tbl(cora_private* priv, const UCHAR* ta, int tid, int win_size, int seq_num) {
    cora_adapter* adapter = adapter_of(priv);
    if (rx_reorder_tbl* existing = wlan_11n_get_rxreorder_tbl(priv, tid, ta)) {
        wlan_11n_dispatch_pkt_until_start_win(priv, existing, static_cast<ULONG>(seq_num));
        return;
    }
    PRINTM(CORA_PRINT_DATA_DETAIL, "%s: seq_num %d, tid %d, ta %02x:%02x:%02x:%02x:%02x:%02x, win_size %d\n",
           "wlan_11n_create_rxreorder_tbl", seq_num, tid, ta[0], ta[1], ta[2], ta[3], ta[4], ta[5], win_size);
    // A window without slots, or wider than the parameter set can say, could only be stored outside its array.
    if (win_size < 1 || win_size > static_cast<int>(RX_REORDER_WIN_MAX) || tid < 0 ||
        tid >= static_cast<int>(CORA_MAX_TID)) {
        PRINTM(CORA_PRINT_ERROR, "Rx reorder window %d for tid %d refused\n", win_size, tid);
        return;
    }
    auto* tbl = static_cast<rx_reorder_tbl*>(wlan_malloc(adapter, sizeof(rx_reorder_tbl), 0));
    if (tbl == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Rx reorder memory allocation failed\n");
        return;
    }
    wlan_memset(adapter, tbl, 0, sizeof(rx_reorder_tbl));
    tbl->tid = static_cast<ULONG>(tid);
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) tbl->ta[i] = ta[i];
    tbl->start_win = static_cast<ULONG>(seq_num) & SEQ_MASK;
    tbl->win_size = static_cast<ULONG>(win_size);
    tbl->force_no_drop = 0;
    tbl->check_start_win = 1;
    if (priv->bss_role == CORA_BSS_ROLE_STA && priv->role.bss_mode == 1) {
        tbl->last_seq = priv->rx_ba.rx_seq[tid];
    } else {
        tbl->last_seq = 0;  // the micro-AP's station entries keep no sequence numbers yet
        PRINTM(CORA_PRINT_INFO, "UAP/ADHOC:last_seq=%d start_win=%d\n", static_cast<int>(tbl->last_seq),
               static_cast<int>(tbl->start_win));
    }
    const ULONG slots_size = tbl->win_size * static_cast<ULONG>(sizeof(cora_buffer*));
    tbl->rx_reorder_ptr = static_cast<cora_buffer**>(wlan_malloc(adapter, slots_size, 0));
    if (tbl->rx_reorder_ptr == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Rx reorder table memory allocationfailed\n");
        wlan_mfree(adapter, tbl);
        return;
    }
    PRINTM(CORA_PRINT_DATA_DETAIL, "Create ReorderPtr: %p start_win=%d last_seq=%d\n", static_cast<void*>(tbl),
           static_cast<int>(tbl->start_win), static_cast<int>(tbl->last_seq));
    tbl->timer_context.ptr = tbl;
    tbl->timer_context.priv = priv;
    tbl->timer_context.timer_is_set = 0;
    if (adapter->callbacks.os_init_timer == nullptr ||
        adapter->callbacks.os_init_timer(adapter->os_handle, &tbl->timer_context.timer, wlan_flush_data,
                                         &tbl->timer_context) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "Rx reorder timer creation failed\n");
        wlan_mfree(adapter, tbl->rx_reorder_ptr);
        wlan_mfree(adapter, tbl);
        return;
    }
    for (ULONG i = 0; i < tbl->win_size; ++i) tbl->rx_reorder_ptr[i] = nullptr;
    wlan_list_push_back(adapter, &priv->rx_reorder_tbl, &tbl->link);
}

// Takes the receive lock per released slot and the reorder list's lock to unlink.
void wlan_11n_delete_rxreorder_tbl_entry(cora_private* priv, rx_reorder_tbl* tbl) {
    if (tbl == nullptr) return;
    cora_adapter* adapter = adapter_of(priv);
    wlan_11n_dispatch_pkt_until_start_win(priv, tbl, seq_add(tbl->start_win, tbl->win_size));
    indicate_released(adapter);
    if (tbl->timer_context.timer != nullptr) {
        stop_timer(priv, tbl);
        if (adapter->callbacks.os_free_timer != nullptr)
            adapter->callbacks.os_free_timer(adapter->os_handle, tbl->timer_context.timer);
        tbl->timer_context.timer = nullptr;
    }
    PRINTM(CORA_PRINT_DATA_DETAIL, "Delete rx_reor_tbl_ptr: %p\n", static_cast<void*>(tbl));
    wlan_list_unlink(adapter, &priv->rx_reorder_tbl, &tbl->link);
    tbl->link.next = nullptr;
    tbl->link.prev = nullptr;
    wlan_mfree(adapter, tbl->rx_reorder_ptr);
    wlan_mfree(adapter, tbl);
}

void wlan_11n_cleanup_reorder_tbl(cora_private* priv) {
    cora_adapter* adapter = adapter_of(priv);
    if (util_list_ready(&priv->rx_reorder_tbl)) {
        while (cora_list_node* node = wlan_list_peek(adapter, &priv->rx_reorder_tbl))
            wlan_11n_delete_rxreorder_tbl_entry(priv, cora_container<rx_reorder_tbl>(node));
    }
    for (USHORT& seq : priv->rx_ba.rx_seq) seq = CORA_RX_SEQ_NONE;
}

void wlan_cleanup_reorder_tbl(cora_private* priv, const UCHAR* ta) {
    for (int tid = 0; tid < static_cast<int>(CORA_MAX_TID); ++tid)
        wlan_11n_delete_rxreorder_tbl_entry(priv, wlan_11n_get_rxreorder_tbl(priv, tid, ta));
}

// Takes the reorder list's lock.
void wlan_set_rxreorder_tbl_no_drop_flag(cora_private* priv, UCHAR flag) {
    cora_adapter* adapter = adapter_of(priv);
    cora_list* list = &priv->rx_reorder_tbl;
    if (!util_list_ready(list)) return;
    wlan_spin_lock(adapter, list->lock);
    for (cora_list_node* node = list->link.next; node != &list->link; node = node->next)
        cora_container<rx_reorder_tbl>(node)->force_no_drop = flag;
    wlan_spin_unlock(adapter, list->lock);
}

void wlan_set_no_drop_all_bss(cora_adapter* adapter, UCHAR flag) {
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i)
        if (adapter->priv[i] != nullptr) wlan_set_rxreorder_tbl_no_drop_flag(adapter->priv[i], flag);
}

// DELBA for the first 16 receive streams, we being their recipient; the last one carries the request.
cora_status wlan_flush_rxreorder_tbl(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = request->bss_index < adapter->interface_count ? adapter->priv[request->bss_index] : nullptr;
    if (priv == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Invalid priv handle.\n");
        return CORA_STATUS_INVAL;
    }
    cora_dbg_rx_reorder_table tables[CORA_DBG_RX_REORDER_TABLES];
    const ULONG count = wlan_get_rxreorder_tbl(priv, tables);
    if (count == 0) {
        PRINTM(CORA_PRINT_INFO, "RxReorderTblPtr Empty. No active RX BA streams found.\n");
        return CORA_STATUS_SUCCESS;
    }
    cora_status ret = CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* ta = tables[i].ta;
        PRINTM(CORA_PRINT_INFO, "tid :%d   peer_mac :0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", tables[i].tid, ta[0], ta[1], ta[2],
               ta[3], ta[4], ta[5]);
        const cora_status sent = wlan_send_delba(priv, tables[i].tid, ta, 0, i + 1 == count ? request : nullptr);
        if (i + 1 == count) ret = sent == CORA_STATUS_SUCCESS ? CORA_STATUS_PENDING : sent;
    }
    if (count == CORA_DBG_RX_REORDER_TABLES)
        PRINTM(CORA_PRINT_INFO, "MAX RX BA streams reached. :%d\n", static_cast<int>(CORA_DBG_RX_REORDER_TABLES));
    return ret;
}

// A snapshot of at most CORA_DBG_RX_REORDER_TABLES tables and their first slots; takes the reorder list's lock.
ULONG wlan_get_rxreorder_tbl(cora_private* priv, cora_dbg_rx_reorder_table* out) {
    cora_adapter* adapter = adapter_of(priv);
    cora_list* list = &priv->rx_reorder_tbl;
    if (!util_list_ready(list)) return 0;
    ULONG count = 0;
    wlan_spin_lock(adapter, list->lock);
    for (cora_list_node* node = list->link.next; node != &list->link && count < CORA_DBG_RX_REORDER_TABLES;
         node = node->next, ++count) {
        const auto* tbl = cora_container<rx_reorder_tbl>(node);
        cora_dbg_rx_reorder_table& row = out[count];
        row.tid = static_cast<USHORT>(tbl->tid);
        for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) row.ta[i] = tbl->ta[i];
        row.start_win = tbl->start_win;
        row.win_size = tbl->win_size;
        for (ULONG i = 0; i < CORA_DBG_REORDER_SLOTS; ++i)
            row.buffer[i] = i < tbl->win_size && tbl->rx_reorder_ptr[i] != nullptr ? 1 : 0;
    }
    wlan_spin_unlock(adapter, list->lock);
    return count;
}

// --- block-ack commands and events -------------------------------------------------------------------------------

// The answer to a peer's ADDBA request (the 14-byte body of firmware event 0x33); its table is made here.
cora_status wlan_cmd_11n_addba_rspgen(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    const cora_reader req{static_cast<const UCHAR*>(data_buf), ADDBA_RECORD_SIZE};
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_ADDBA_RSP);
    w.u16(HOST_CMD_OFF_SIZE, ADDBA_RSP_SIZE);
    UCHAR peer[CORA_MAC_ADDR_LEN];
    req.bytes(1, peer, CORA_MAC_ADDR_LEN);
    const USHORT param = req.at16(8);
    const USHORT ssn = req.at16(12);
    w.bytes(HOST_CMD_HEADER_SIZE + 1, peer, CORA_MAC_ADDR_LEN);
    w.u8(HOST_CMD_HEADER_SIZE + 7, req.at8(7));
    w.u16(HOST_CMD_HEADER_SIZE + 12, req.at16(10));
    w.u16(HOST_CMD_HEADER_SIZE + 14, ssn);
    const ULONG tid = (param >> BA_PARAM_TID_SHIFT) & 0xF;
    // TIDs 8-15 have no reject byte and no table: they are declined.
    const bool declined = tid >= CORA_MAX_TID || priv->addba_reject[tid] != 0 || priv->role.wps_session != 0;
    w.u16(HOST_CMD_HEADER_SIZE + 8, declined ? ADDBA_STATUS_DECLINED : 0);
    const auto answer =
        static_cast<USHORT>((param & BA_PARAM_KEEP_MASK) | ((priv->addba_param.rx_win_size << BA_PARAM_WIN_SHIFT) & 0xFFC0));
    w.u16(HOST_CMD_HEADER_SIZE + 10, answer);
    if (tid < CORA_MAX_TID)
        wlan_11n_create_rxreorder_tbl(priv, peer, static_cast<int>(tid), answer >> BA_PARAM_WIN_SHIFT, ssn);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_11n_addba_resp(cora_private* priv, UCHAR* resp) {
    const cora_reader r = resp_reader(resp);
    if (!r.has(HOST_CMD_HEADER_SIZE, 16)) return CORA_STATUS_SUCCESS;
    const UCHAR* peer = resp + HOST_CMD_HEADER_SIZE + 1;
    const USHORT status = r.at16(HOST_CMD_HEADER_SIZE + 8);
    const USHORT param = r.at16(HOST_CMD_HEADER_SIZE + 10);
    const USHORT ssn = r.at16(HOST_CMD_HEADER_SIZE + 14);
    const int tid = (param >> BA_PARAM_TID_SHIFT) & 0xF;
    if (status == 0) {
        PRINTM(CORA_PRINT_CMD, "ADDBA RSP: %02x:%02x:%02x:%02x:%02x:%02x tid=%d ssn=%d win_size=%d\n", peer[0], peer[1],
               peer[2], peer[3], peer[4], peer[5], tid, ssn, param >> BA_PARAM_WIN_SHIFT);
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_ERROR, "ADDBA RSP: Failed(%02x:%02x:%02x:%02x:%02x:%02x tid=%d)\n", peer[0], peer[1], peer[2],
           peer[3], peer[4], peer[5], tid);
    wlan_11n_delete_rxreorder_tbl_entry(priv, wlan_11n_get_rxreorder_tbl(priv, tid, peer));
    return CORA_STATUS_SUCCESS;
}

// event_body: TID, peer address, originator flag (the adapter's copy of the event body).
void wlan_11n_ba_stream_timeout(cora_private* priv, const UCHAR* event_body) {
    DBG_HEXDUMP(CORA_PRINT_CMD | 0x00020000, "Event:", event_body, BA_TIMEOUT_DUMP);
    UCHAR record[DELBA_RECORD_SIZE] = {};
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) record[1 + i] = event_body[1 + i];
    const auto param = static_cast<USHORT>((event_body[0] << 12) | ((event_body[7] & 1) << 11));
    wr_le16(record + 7, param);
    wr_le16(record + 9, DELBA_REASON_TIMEOUT);
    wlan_prepare_cmd(priv, HostCmd_CMD_11N_DELBA, 0, 0, nullptr, record);
}

// Each TLV is bounded by the event and each bitmap by its TLV; the first malformed TLV ends the walk.
void wlan_11n_rxba_sync_event(cora_private* priv, const UCHAR* event_body, USHORT len) {
    DBG_HEXDUMP(CORA_PRINT_EVENT | 0x00040000, "RXBA_SYNC_EVT", event_body, len);
    ULONG left = len;
    const UCHAR* tlv = event_body;
    while (left >= RXBA_SYNC_MIN_LEFT) {
        const USHORT type = rd_le16(tlv);
        const ULONG tlv_len = rd_le16(tlv + 2);
        if (type != TLV_TYPE_RXBA_SYNC) {
            PRINTM(CORA_PRINT_ERROR, "Wrong TLV id=0x%x\n", type);
            return;
        }
        const UCHAR* value = tlv + TLV_HEADER_SIZE;
        const ULONG bitmap_len = rd_le16(value + 10);
        if (tlv_len + TLV_HEADER_SIZE > left || RXBA_SYNC_FIXED + bitmap_len > tlv_len) {
            PRINTM(CORA_PRINT_ERROR, "RXBA_SYNC TLV length %u (bitmap %u) does not fit the %u bytes left\n",
                   static_cast<unsigned>(tlv_len), static_cast<unsigned>(bitmap_len), static_cast<unsigned>(left));
            return;
        }
        const UCHAR* peer = value;
        const UCHAR tid = value[6];
        const ULONG start = rd_le16(value + 8);
        PRINTM(CORA_PRINT_EVENT, "%02x:%02x:%02x:%02x:%02x:%02x tid=%d seq_num=%d bitmap_len=%d\n", peer[0], peer[1],
               peer[2], peer[3], peer[4], peer[5], tid, static_cast<int>(start), static_cast<int>(bitmap_len));
        rx_reorder_tbl* tbl = wlan_11n_get_rxreorder_tbl(priv, tid, peer);
        if (tbl == nullptr) {
            PRINTM(CORA_PRINT_EVENT, "Can not find rx_reorder_tbl\n");
            return;
        }
        const UCHAR* bitmap = value + RXBA_SYNC_FIXED;
        for (ULONG i = 0; i < bitmap_len; ++i) {
            for (ULONG j = 0; j < 8; ++j) {
                if ((bitmap[i] & (1U << j)) == 0) continue;
                const ULONG seq = (start + 8 * i + j) & SEQ_MASK;
                PRINTM(CORA_PRINT_EVENT, "Fw dropped packet, seq=%d start_win=%d, win_size=%d\n",
                       static_cast<int>(seq), static_cast<int>(tbl->start_win), static_cast<int>(tbl->win_size));
                if (cora_11n_rxreorder_pkt(priv, static_cast<USHORT>(seq), tid, peer, 0, RX_PKT_DROPPED_IN_FW) !=
                    CORA_STATUS_SUCCESS)
                    PRINTM(CORA_PRINT_ERROR, "Fail to handle dropped packet, seq=%d\n", static_cast<int>(seq));
            }
        }
        tlv += tlv_len + TLV_HEADER_SIZE;
        left -= tlv_len + TLV_HEADER_SIZE;
    }
}
