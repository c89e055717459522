// WMM transmit queues: per interface, TID and peer; access-category downgrade, queue order, dequeue and send.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

constexpr UCHAR AC_BK = 0;
constexpr UCHAR AC_BE = 1;
constexpr UCHAR AC_VI = 2;
constexpr UCHAR AC_VO = 3;

constexpr UCHAR wmm_up_to_ac[CORA_MAX_TID] = {AC_BE, AC_BK, AC_BK, AC_BE, AC_VI, AC_VI, AC_VO, AC_VO};
constexpr UCHAR wmm_ac_to_tid[CORA_WMM_AC_COUNT][2] = {{1, 2}, {0, 3}, {4, 5}, {6, 7}};
constexpr UCHAR wmm_aci_to_ac[CORA_WMM_AC_COUNT] = {AC_BE, AC_BK, AC_VI, AC_VO};
constexpr const char* wmm_ac_names[CORA_WMM_AC_COUNT] = {"BK", "BE", "VI", "VO"};
constexpr UCHAR kDefaultRankToTid[CORA_MAX_TID] = {1, 2, 0, 3, 4, 5, 6, 7};

constexpr ULONG kWmmTopRank = 7;
constexpr UCHAR kNoAggregation = 0xFF;
constexpr ULONG kDefaultWinSize = 32;
constexpr ULONG kDefaultBaTimeout = 0xFFFF;

// The WMM parameter element as the association answer or the firmware hands it: id, length, OUI, type,
// subtype, version, QoS info, reserved, then four AC records of four bytes.
constexpr UCHAR WMM_IE_ID = 221;
constexpr ULONG WMM_PARAM_IE_SIZE = 26;
constexpr ULONG WMM_IE_OFF_VERSION = 7;
constexpr ULONG WMM_IE_OFF_QOS_INFO = 8;
constexpr ULONG WMM_IE_OFF_RESERVED = 9;
constexpr ULONG WMM_IE_OFF_AC_RECORDS = 10;
constexpr ULONG WMM_AC_RECORD_SIZE = 4;

// The association request's WMM information element TLV: type 0x00DD, length 7, value.
constexpr USHORT WMM_ASSOC_TLV_TYPE = 0x00DD;
constexpr ULONG WMM_ASSOC_TLV_LEN = 7;
constexpr ULONG WMM_ASSOC_TLV_SIZE = TLV_HEADER_SIZE + WMM_ASSOC_TLV_LEN;
constexpr UCHAR HT_CAP_IE_ID = 45;
constexpr UCHAR WMM_QOS_INFO_UAPSD = 0x80;

inline void wmm_lock(cora_private* priv) { wlan_spin_lock(priv->adapter, priv->wmm_lock); }
inline void wmm_unlock(cora_private* priv) { wlan_spin_unlock(priv->adapter, priv->wmm_lock); }

// Holds the WMM lock.
inline void frames_listed_add(cora_private* priv, LONG delta) {
    interlocked_write(&priv->wmm_frames_listed, priv->wmm_frames_listed + delta);
}

// The frame's receiver address, read only when the frame holds the address field.
bool wmm_frame_ra(cora_private* priv, const cora_buffer* buffer, UCHAR* ra) {
    const UCHAR* frame = buffer->data + buffer->data_offset;
    return wlan_frame_holds_ra(priv, frame, buffer->data_len) &&
           wlan_frame_get_ra(priv, frame, ra) == CORA_STATUS_SUCCESS;
}

ra_list* first_ra(cora_private* priv, ULONG tid) {
    cora_list& list = priv->tid_tbl[tid];
    if (list.link.next == nullptr || list.link.next == &list.link) return nullptr;
    return cora_container<ra_list>(list.link.next);
}

bool is_infra_station(const cora_private* priv) {
    return priv->role.bss_mode == 1 && priv->bss_role == CORA_BSS_ROLE_STA;
}

// Both rank tables from an order of the ACs (highest first); the two always change together.
void wmm_build_rank_tables(cora_private* priv, const UCHAR* queue_priority) {
    for (ULONG i = 0; i < CORA_WMM_AC_COUNT; ++i) {
        const UCHAR ac = queue_priority[i] < CORA_WMM_AC_COUNT ? queue_priority[i] : AC_BK;
        priv->wmm_rank_to_tid[7 - 2 * i] = wmm_ac_to_tid[ac][1];
        priv->wmm_rank_to_tid[6 - 2 * i] = wmm_ac_to_tid[ac][0];
    }
    for (ULONG r = 0; r < CORA_MAX_TID; ++r) priv->wmm_tid_to_rank[priv->wmm_rank_to_tid[r]] = static_cast<UCHAR>(r);
}

void wmm_reset_rank_tables(cora_private* priv) {
    for (ULONG r = 0; r < CORA_MAX_TID; ++r) {
        priv->wmm_rank_to_tid[r] = kDefaultRankToTid[r];
        priv->wmm_tid_to_rank[kDefaultRankToTid[r]] = static_cast<UCHAR>(r);
    }
}

// The row's cursor is shared by the interfaces of the row: it moves only under the row's lock. On a row of one
// interface the next scan starts at that interface wherever the cursor stands, so it is left alone there. The step
// is owed here and made by the next scan of the row (advance_due_steps), before it reads the cursor.
void advance_bss_prio(cora_private* priv) {
    cora_bss_prio_row& row = priv->adapter->bss_prio_tbl[priv->bss_priority];
    if (row.head.link.next == nullptr || interlocked_read(&row.members) <= 1) return;
    ++row.advances_due;
}

// Holds the row's lock.
void advance_due_steps(cora_bss_prio_row& row) {
    for (; row.advances_due != 0; --row.advances_due) {
        if (row.current != nullptr && row.current->next != nullptr) row.current = row.current->next;
    }
}

// Lowers a counter that an emptying may already have cleared.
inline void count_down(ULONG* counter) {
    if (*counter > 0) --*counter;
}
inline void count_down(cora_locked_value* value) {
    if (value->value > 0) interlocked_write(&value->value, value->value - 1);
}

}  // namespace

// ---- Tables and ordering ----------------------------------------------------------------------------------------

UCHAR wlan_wmm_tid_to_ac(ULONG tid) { return tid < CORA_MAX_TID ? wmm_up_to_ac[tid] : AC_BE; }

UCHAR wlan_wmm_eval_downgrade_ac(cora_private* priv, UCHAR ac) {
    if (ac >= CORA_WMM_AC_COUNT) ac = AC_BE;
    if (priv->role.wmm_ac_status[ac][0] == 0) return ac;
    for (int down = static_cast<int>(ac) - 1; down >= 0; --down) {
        const UCHAR* status = priv->role.wmm_ac_status[down];
        if (status[0] == 0 && status[1] == 0) return static_cast<UCHAR>(down);
    }
    return AC_BK;
}

// Takes the WMM lock to write the table: the send path reads it under that lock while responses rebuild it.
void wlan_wmm_setup_ac_downgrade(cora_private* priv) {
    PRINTM(CORA_PRINT_INFO, "WMM: AC Priorities: BK(0), BE(1), VI(2), VO(3)\n");
    ULONG down[CORA_WMM_AC_COUNT];
    for (UCHAR ac = 0; ac < CORA_WMM_AC_COUNT; ++ac) {
        if (priv->role.wmm_enabled == 0) {
            down[ac] = ac;
        } else {
            down[ac] = wlan_wmm_eval_downgrade_ac(priv, ac);
            PRINTM(CORA_PRINT_INFO, "WMM: AC PRIO %d maps to %d\n", ac, static_cast<int>(down[ac]));
        }
    }
    wmm_lock(priv);
    for (UCHAR ac = 0; ac < CORA_WMM_AC_COUNT; ++ac) priv->wmm_ac_down[ac] = down[ac];
    wmm_unlock(priv);
}

// The caller holds the WMM lock: responses rewrite the table it reads.
UCHAR wlan_wmm_downgrade_tid(cora_private* priv, ULONG tid) {
    const UCHAR ac = wlan_wmm_tid_to_ac(tid);
    ULONG used = priv->wmm_ac_down[ac];
    if (used >= CORA_WMM_AC_COUNT) used = AC_BK;
    const ULONG k = (tid == 1 || tid == 2) ? ((tid - 1) & 1) : (tid & 1);
    return wmm_ac_to_tid[used][k];
}

void wlan_wmm_default_queue_priorities(cora_private* priv) {
    priv->wmm_queue_priority[0] = AC_VO;
    priv->wmm_queue_priority[1] = AC_VI;
    priv->wmm_queue_priority[2] = AC_BE;
    priv->wmm_queue_priority[3] = AC_BK;
}

// Takes the WMM lock.
void wlan_wmm_queue_priorities_tid(cora_private* priv, const UCHAR* queue_priority) {
    wmm_lock(priv);
    wmm_build_rank_tables(priv, queue_priority);
    priv->highest_queued_prio.value = static_cast<LONG>(kWmmTopRank);
    wmm_unlock(priv);
}

void wlan_wmm_ac_debug_print(const UCHAR* record) {
    const UCHAR aci = (record[0] >> 5) & 0x03;
    PRINTM(CORA_PRINT_INFO, "WMM AC_%s: ACI=%d, ACM=%d, Aifsn=%d, EcwMin=%d, EcwMax=%d, TxopLimit=%d\n",
           wmm_ac_names[wmm_aci_to_ac[aci]], aci, (record[0] >> 4) & 1, record[0] & 0x0F, record[1] & 0x0F,
           record[1] >> 4, rd_le16(record + 2));
}

// Takes the WMM lock (through the rank tables).
void wlan_wmm_setup_queue_priorities(cora_private* priv, const UCHAR* ie) {
    // Only a whole parameter element orders the queues; anything shorter keeps the default order.
    if (ie == nullptr || priv->role.wmm_enabled == 0 || ie[0] != WMM_IE_ID || ie[1] + 2U < WMM_PARAM_IE_SIZE) {
        wlan_wmm_default_queue_priorities(priv);
        return;
    }
    DBG_HEXDUMP(0xC0000000, "WMM: setup_queue_priorities: param IE", ie, WMM_PARAM_IE_SIZE);
    PRINTM(CORA_PRINT_INFO, "WMM Parameter IE: version=%d, qos_info Parameter Set Count=%d, Reserved=%#x\n",
           ie[WMM_IE_OFF_VERSION], ie[WMM_IE_OFF_QOS_INFO] & 0x0F, ie[WMM_IE_OFF_RESERVED]);
    // An AC the element does not describe sorts last.
    USHORT avg_back_off[CORA_WMM_AC_COUNT] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    UCHAR* queue_priority = priv->wmm_queue_priority;
    for (UCHAR ac = 0; ac < CORA_WMM_AC_COUNT; ++ac) queue_priority[ac] = ac;
    for (ULONG i = 0; i < CORA_WMM_AC_COUNT; ++i) {
        const UCHAR* record = ie + WMM_IE_OFF_AC_RECORDS + i * WMM_AC_RECORD_SIZE;
        const USHORT cw_min = static_cast<USHORT>((1U << (record[1] & 0x0F)) - 1);
        const USHORT cw_max = static_cast<USHORT>((1U << (record[1] >> 4)) - 1);
        const UCHAR ac = wmm_aci_to_ac[(record[0] >> 5) & 0x03];
        queue_priority[ac] = ac;
        avg_back_off[ac] = static_cast<USHORT>((record[0] & 0x0F) + cw_min / 2);
        PRINTM(CORA_PRINT_INFO, "WMM: CWmax=%d CWmin=%d Avg Back-off=%d\n", cw_max, cw_min, avg_back_off[ac]);
        wlan_wmm_ac_debug_print(record);
    }
    DBG_HEXDUMP(0xC0000000, "WMM: avg_back_off", avg_back_off, sizeof(avg_back_off));
    DBG_HEXDUMP(0xC0000000, "WMM: queue_priority", queue_priority, CORA_WMM_AC_COUNT);
    for (ULONG pass = 0; pass < CORA_WMM_AC_COUNT; ++pass) {
        for (ULONG j = 1; j + pass < CORA_WMM_AC_COUNT; ++j) {
            if (avg_back_off[j - 1] > avg_back_off[j]) {
                const USHORT b = avg_back_off[j - 1];
                avg_back_off[j - 1] = avg_back_off[j];
                avg_back_off[j] = b;
                const UCHAR q = queue_priority[j - 1];
                queue_priority[j - 1] = queue_priority[j];
                queue_priority[j] = q;
            } else if (avg_back_off[j - 1] == avg_back_off[j] && queue_priority[j - 1] < queue_priority[j]) {
                const UCHAR q = queue_priority[j - 1];
                queue_priority[j - 1] = queue_priority[j];
                queue_priority[j] = q;
            }
        }
    }
    wlan_wmm_queue_priorities_tid(priv, queue_priority);
    DBG_HEXDUMP(0xC0000000, "WMM: avg_back_off, sort", avg_back_off, sizeof(avg_back_off));
    DBG_HEXDUMP(0xC0000000, "WMM: queue_priority, sort", queue_priority, CORA_WMM_AC_COUNT);
}

void wlan_wmm_setup_queues(cora_private* priv) {
    wlan_wmm_default_queue_priorities(priv);
    wlan_wmm_setup_ac_downgrade(priv);
}

ULONG wlan_wmm_process_association_req(cora_private* priv, UCHAR** write_ptr, const UCHAR* wmm_ie,
                                       const UCHAR* ht_cap) {
    if (write_ptr == nullptr || *write_ptr == nullptr || wmm_ie == nullptr) return 0;
    PRINTM(CORA_PRINT_INFO, "WMM: process assoc req: bss->wmmIe=0x%x\n", wmm_ie[0]);
    const bool ht = ht_cap != nullptr && ht_cap[0] == HT_CAP_IE_ID &&
                    (priv->adapter->config_bands & (BAND_GN | BAND_AN)) != 0;
    if (!((priv->role.wmm_required != 0 || ht) && wmm_ie[0] == WMM_IE_ID)) return 0;
    UCHAR* out = *write_ptr;
    wr_le16(out, WMM_ASSOC_TLV_TYPE);
    wr_le16(out + 2, static_cast<USHORT>(WMM_ASSOC_TLV_LEN));
    static constexpr UCHAR kValue[WMM_ASSOC_TLV_LEN] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    for (ULONG i = 0; i < WMM_ASSOC_TLV_LEN; ++i) out[TLV_HEADER_SIZE + i] = kValue[i];
    // The element's QoS info byte tells whether the AP takes U-APSD.
    if (wmm_ie[1] >= WMM_IE_OFF_QOS_INFO - 1 && (wmm_ie[WMM_IE_OFF_QOS_INFO] & WMM_QOS_INFO_UAPSD) != 0)
        out[WMM_ASSOC_TLV_SIZE - 1] = priv->role.wmm_qosinfo;
    DBG_HEXDUMP(0xC0000000, "ASSOC_CMD: WMM IE", out, WMM_ASSOC_TLV_SIZE);
    *write_ptr += WMM_ASSOC_TLV_SIZE;
    return WMM_ASSOC_TLV_SIZE;
}

// ---- RA lists ---------------------------------------------------------------------------------------------------

ra_list* wlan_wmm_allocate_ralist_node(cora_adapter* adapter, const UCHAR* ra) {
    auto* node = static_cast<ra_list*>(wlan_malloc(adapter, sizeof(ra_list), 0));
    if (node == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Fail to allocate ra_list\n");
        return nullptr;
    }
    wlan_memset(adapter, node, 0, sizeof(ra_list));
    util_list_head_init(&node->buf_head, nullptr);
    wlan_memcpy(adapter, node->ra, ra, CORA_MAC_ADDR_LEN);
    node->ba_packet_threshold = wlan_get_random_ba_threshold(adapter);
    PRINTM(CORA_PRINT_INFO, "RAList: Allocating buffers for TID %p\n", static_cast<void*>(node));
    return node;
}

// Holds the WMM lock (every caller takes it around the add).
void wlan_ralist_add(cora_private* priv, const UCHAR* ra) {
    cora_adapter* adapter = priv->adapter;
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        ra_list* node = wlan_wmm_allocate_ralist_node(adapter, ra);
        if (node == nullptr) break;
        PRINTM(CORA_PRINT_INFO, "Creating RA List %p for tid %d\n", static_cast<void*>(node), static_cast<int>(tid));
        if (is_infra_station(priv)) {
            node->is_11n_enabled =
                (adapter->config_bands & (BAND_GN | BAND_AN)) != 0 && priv->role.curr_bss_params.has_ht_cap != 0 ? 1
                                                                                                                  : 0;
        } else {
            node->is_11n_enabled = wlan_is_11n_enabled(priv, ra) ? 1 : 0;
        }
        PRINTM(CORA_PRINT_DATA, "ralist %p: is_11n_enabled=%d\n", static_cast<void*>(node),
               static_cast<int>(node->is_11n_enabled));
        if (node->is_11n_enabled) {
            node->packet_count = 0;
            node->ba_packet_threshold = wlan_get_random_ba_threshold(adapter);
        }
        util_list_push_back(adapter->os_handle, &priv->tid_tbl[tid], &node->link, nullptr, nullptr);
        if (priv->tid_curr_ra[tid] == nullptr) priv->tid_curr_ra[tid] = node;
    }
}

ra_list* wlan_wmm_get_ralist_node(cora_private* priv, UCHAR tid, const UCHAR* ra) {
    if (tid >= CORA_MAX_TID) return nullptr;
    cora_list& list = priv->tid_tbl[tid];
    if (list.link.next == nullptr) return nullptr;
    for (cora_list_node* n = list.link.next; n != &list.link; n = n->next) {
        ra_list* node = cora_container<ra_list>(n);
        if (cora_same_mac(node->ra, ra)) return node;
    }
    return nullptr;
}

// Holds the WMM lock.
ra_list* wlan_wmm_get_queue_raptr(cora_private* priv, UCHAR tid, const UCHAR* ra) {
    ra_list* node = wlan_wmm_get_ralist_node(priv, tid, ra);
    if (node != nullptr) return node;
    wlan_ralist_add(priv, ra);
    return wlan_wmm_get_ralist_node(priv, tid, ra);
}

bool wlan_wmm_is_ralist_valid(cora_private* priv, const ra_list* node, ULONG tid) {
    if (node == nullptr || tid >= CORA_MAX_TID) return false;
    cora_list& list = priv->tid_tbl[tid];
    if (list.link.next == nullptr) return false;
    for (cora_list_node* n = list.link.next; n != &list.link; n = n->next)
        if (n == &node->link) return true;
    return false;
}

// Holds the WMM lock; completes each buffer through slot 3 under it.
void wlan_wmm_del_pkts_in_ralist_node(cora_private* priv, ra_list* node) {
    cora_adapter* adapter = priv->adapter;
    while (cora_list_node* n = util_list_dequeue_head(adapter->os_handle, &node->buf_head, nullptr, nullptr)) {
        frames_listed_add(priv, -1);
        wlan_write_data_complete(adapter, cora_container<cora_buffer>(n), CORA_STATUS_FAILURE);
    }
    node->total_pkts_size = 0;
}

namespace {
void del_pkts_in_tid(cora_private* priv, ULONG tid) {
    cora_list& list = priv->tid_tbl[tid];
    if (list.link.next == nullptr) return;
    for (cora_list_node* n = list.link.next; n != &list.link; n = n->next)
        wlan_wmm_del_pkts_in_ralist_node(priv, cora_container<ra_list>(n));
}
}  // namespace

// Holds the WMM lock (callers take it).
void wlan_wmm_cleanup_queues(cora_private* priv) {
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        PRINTM(CORA_PRINT_ENTRY, "Enter: %s\n", "wlan_wmm_del_pkts_in_ralist");
        del_pkts_in_tid(priv, tid);
        PRINTM(CORA_PRINT_ENTRY, "Leave: %s\n", "wlan_wmm_del_pkts_in_ralist");
        priv->wmm_pkts_queued[tid] = 0;
    }
    interlocked_write(&priv->tx_pkt_queued.value, 0);
    priv->highest_queued_prio.value = static_cast<LONG>(kWmmTopRank);
}

// Holds the WMM lock (callers take it).
void wlan_wmm_flush_ralist_node(cora_private* priv) {
    PRINTM(CORA_PRINT_INFO, "wlan_wmm_flush_ralist_node: flushing pending tx pkts\n");
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) del_pkts_in_tid(priv, tid);
    interlocked_write(&priv->tx_pkt_queued.value, 0);
    priv->highest_queued_prio.value = static_cast<LONG>(kWmmTopRank);
}

// Holds the WMM lock (callers take it).
void wlan_wmm_delete_all_ralist(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        PRINTM(CORA_PRINT_INFO, "RAList: Freeing buffers for TID %d\n", static_cast<int>(tid));
        cora_list& list = priv->tid_tbl[tid];
        if (list.link.next != nullptr) {
            while (cora_list_node* n = util_list_dequeue_head(adapter->os_handle, &list, nullptr, nullptr)) {
                ra_list* node = cora_container<ra_list>(n);
                // Frames still queued would be lost with the record: they are completed first.
                wlan_wmm_del_pkts_in_ralist_node(priv, node);
                wlan_mfree(adapter, node);
            }
        }
        priv->tid_curr_ra[tid] = nullptr;
    }
}

// Takes the WMM lock.
void wlan_clean_txrx(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    if (priv->bss_role == CORA_BSS_ROLE_STA) wlan_cleanup_bypass_txq(adapter);
    wlan_11n_cleanup_reorder_tbl(priv);
    wmm_lock(priv);
    wlan_wmm_cleanup_queues(priv);
    wlan_11n_deleteall_txbastream_tbl(priv);
    wlan_wmm_delete_all_ralist(priv);
    // Both rank tables go back together, so every TID keeps a rank the scheduler scans.
    wmm_reset_rank_tables(priv);
    wmm_unlock(priv);
}

// Reads each interface's queued count without its WMM lock.
int wlan_wmm_lists_empty(cora_adapter* adapter) {
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        if (flag_read(priv->role.port_ctrl_mode) != 0 && priv->role.port_open == 0) {
            PRINTM(CORA_PRINT_INFO, "wmm_lists_empty: PORT_CLOSED Ignore pkts from BSS%d\n", priv->bss_index);
            continue;
        }
        // Only an answer for the moment it is read, with the lock or without.
        if (interlocked_read(&priv->tx_pkt_queued.value) != 0) return 0;
    }
    return 1;
}

void wlan_wmm_init(cora_adapter* adapter) {
    for (ULONG i = 0; i < adapter->interface_count && i < CORA_MAX_BSS_NUM; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        wmm_reset_rank_tables(priv);
        for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
            const UCHAR rank = priv->wmm_tid_to_rank[tid];
            priv->aggr_prio_tbl[tid] = cora_aggr_prio{rank, rank, kNoAggregation};
            priv->wmm_pkts_queued[tid] = 0;
            priv->tid_curr_ra[tid] = nullptr;
            priv->addba_reject[tid] = 0;
        }
        for (ULONG tid = 6; tid < CORA_MAX_TID; ++tid) {
            priv->aggr_prio_tbl[tid].ampdu_prio = kNoAggregation;
            priv->aggr_prio_tbl[tid].ampdu_prio_in_use = kNoAggregation;
        }
        priv->addba_param.tx_win_size = kDefaultWinSize;
        priv->addba_param.rx_win_size = kDefaultWinSize;
        priv->addba_param.timeout = kDefaultBaTimeout;
    }
}

// ---- Enqueue ----------------------------------------------------------------------------------------------------

// Runs on the OS side's transmit dispatch; takes the WMM lock.
void wlan_wmm_add_buf_txqueue(cora_adapter* adapter, cora_buffer* buffer) {
    cora_private* priv = buffer->bss_index < adapter->interface_count ? adapter->priv[buffer->bss_index] : nullptr;
    if (priv == nullptr) {
        wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
        return;
    }
    if (buffer->buffer_type != CORA_BUF_TYPE_PREFIXED_DATA) {
        buffer->buffer_type = CORA_BUF_TYPE_DATA;
        if (flag_read(priv->role.media_connected) == 0) {
            PRINTM(CORA_PRINT_WARN, "Drop packet in disconnect state\n");
            wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
            return;
        }
    }
    // Stamped before the frame is visible to the dequeue, which reads the stamp.
    const cora_time now = wlan_get_time(adapter);
    buffer->rx_time_sec = now.sec;
    buffer->rx_time_usec = now.usec;

    wmm_lock(priv);
    const UCHAR tid_down = wlan_wmm_downgrade_tid(priv, buffer->priority);
    ra_list* node = nullptr;
    if (is_infra_station(priv)) {
        node = first_ra(priv, tid_down);
    } else {
        UCHAR ra[CORA_MAC_ADDR_LEN];
        if (wmm_frame_ra(priv, buffer, ra)) node = wlan_wmm_get_queue_raptr(priv, tid_down, ra);
    }
    if (node == nullptr) {
        PRINTM(CORA_PRINT_WARN, "Drop packet, ra_list=%p, media_connected=%d\n", static_cast<void*>(node),
               flag_read(priv->role.media_connected));
        wmm_unlock(priv);
        wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
        return;
    }
    PRINTM(CORA_PRINT_DATA, "Adding pkt to ra_list %p %p priority=%d, tid_down=%d\n", static_cast<void*>(node),
           static_cast<void*>(buffer), static_cast<int>(buffer->priority), tid_down);
    util_list_push_back(adapter->os_handle, &node->buf_head, &buffer->link, nullptr, nullptr);
    frames_listed_add(priv, 1);
    node->total_pkts_size += buffer->data_len;
    node->packet_count++;
    priv->wmm_pkts_queued[tid_down]++;
    interlocked_write(&priv->tx_pkt_queued.value, priv->tx_pkt_queued.value + 1);
    if (priv->highest_queued_prio.value < static_cast<LONG>(priv->wmm_tid_to_rank[tid_down]))
        priv->highest_queued_prio.value = priv->wmm_tid_to_rank[tid_down];
    wmm_unlock(priv);
}

// ---- Dequeue and send -------------------------------------------------------------------------------------------

UCHAR wlan_get_random_ba_threshold(cora_adapter* adapter) {
    const cora_time now = wlan_get_time(adapter);
    const ULONG folded = ((now.usec >> 16) + (now.usec & 0xFFFF)) & 0xFFFF;
    const UCHAR threshold = static_cast<UCHAR>(folded & 0x0F);
    PRINTM(CORA_PRINT_INFO, "setup BA after %d packets\n", threshold);
    return threshold;
}

UCHAR wlan_wmm_compute_driver_packet_delay(cora_private* priv, const cora_buffer* buffer) {
    const cora_time now = wlan_get_time(priv->adapter);
    const LONG usec_diff = static_cast<LONG>(now.usec) - static_cast<LONG>(buffer->rx_time_usec);
    const LONG elapsed = static_cast<LONG>((now.sec - buffer->rx_time_sec) * 1000) + usec_diff / 1000;
    const ULONG capped = static_cast<ULONG>(elapsed) < priv->wmm_max_pkt_delay ? static_cast<ULONG>(elapsed)
                                                                                : priv->wmm_max_pkt_delay;
    PRINTM(CORA_PRINT_INFO, "WMM: Pkt Delay: %d ms, %d ms sent to FW\n", static_cast<int>(elapsed),
           static_cast<int>(capped));
    return static_cast<UCHAR>(capped / 2);
}

ULONG wlan_get_tid(cora_adapter* adapter, ra_list* node) {
    cora_list_node* first =
        util_list_peek_head(adapter->os_handle, &node->buf_head, nullptr, nullptr);
    return first != nullptr ? cora_container<cora_buffer>(first)->priority : 0;
}

// Takes the WMM lock of each interface it scans that has frames listed and keeps the one of the interface it chose.
ra_list* wlan_wmm_get_highest_priolist_ptr(cora_adapter* adapter, cora_private** priv_out, ULONG* tid_out) {
    PRINTM(CORA_PRINT_DATA_DETAIL, "POP\n");
    // Every row with members is looked at, highest first: an interface may name a priority at or above the
    // interface count.
    static_assert(CORA_MAX_BSS_NUM <= 31, "one bit per priority row");
    for (auto rows = static_cast<ULONG>(interlocked_read(&adapter->bss_prio_rows)); rows != 0;) {
        const int prio = 31 - __builtin_clz(rows);
        rows &= ~(1UL << prio);
        cora_bss_prio_row& row = adapter->bss_prio_tbl[prio];
        cora_list_node* head = &row.head.link;
        if (head->next == nullptr || interlocked_read(&row.members) == 0) continue;
        wlan_spin_lock(adapter, row.head.lock);
        advance_due_steps(row);
        const bool empty = util_list_empty(&row.head);
        if (!empty && (row.current == nullptr || row.current == head)) row.current = head->next;
        cora_list_node* start = row.current;
        wlan_spin_unlock(adapter, row.head.lock);
        if (empty) continue;
        cora_list_node* n = start;
        do {
            if (n != head) {
                cora_private* priv = cora_container<cora_bss_prio_node>(n)->priv;
                if (flag_read(priv->role.port_ctrl_mode) != 0 && priv->role.port_open == 0) {
                    PRINTM(CORA_PRINT_INFO, "get_highest_prio_ptr(): PORT_CLOSED Ignore pkts from BSS%d\n",
                           priv->bss_index);
                } else if (interlocked_read(&priv->wmm_frames_listed) != 0) {
                    // An interface with nothing listed is passed without its lock: the scan under the lock
                    // would find nothing either, and its highest rank is only where the next scan starts.
                    wmm_lock(priv);
                    for (LONG r = priv->highest_queued_prio.value; r >= 0; --r) {
                        const ULONG tid = priv->wmm_rank_to_tid[r];
                        cora_list& list = priv->tid_tbl[tid];
                        cora_list_node* lhead = &list.link;
                        if (lhead->next == nullptr || lhead->next == lhead) continue;
                        ra_list* cur = priv->tid_curr_ra[tid];
                        if (cur != nullptr && !wlan_wmm_is_ralist_valid(priv, cur, tid)) cur = nullptr;
                        cora_list_node* stop = cur != nullptr ? &cur->link : lhead->prev;
                        cora_list_node* m = cur != nullptr ? &cur->link : lhead;
                        for (;;) {
                            m = m->next;
                            if (m == lhead) m = m->next;
                            ra_list* candidate = cora_container<ra_list>(m);
                            if (!util_list_empty(&candidate->buf_head)) {
                                const LONG sibling = (r % 2 == 0) ? r + 1 : r - 1;
                                if (priv->wmm_pkts_queued[priv->wmm_rank_to_tid[sibling]] != 0)
                                    priv->highest_queued_prio.value = sibling;
                                else if (priv->highest_queued_prio.value > r)
                                    priv->highest_queued_prio.value = r;
                                *priv_out = priv;
                                *tid_out = tid;
                                PRINTM(CORA_PRINT_DATA, "get highest prio ptr %p, tid %d\n",
                                       static_cast<void*>(candidate), static_cast<int>(tid));
                                return candidate;
                            }
                            if (m == stop) break;
                        }
                    }
                    priv->highest_queued_prio.value = -1;
                    wmm_unlock(priv);
                }
            }
            n = n->next;
        } while (n != start);
    }
    return nullptr;
}

// Entered with the WMM lock held; releases it.
void wlan_send_single_packet(cora_private* priv, ra_list* node, ULONG tid) {
    cora_adapter* adapter = priv->adapter;
    cora_list_node* n = util_list_dequeue_head(adapter->os_handle, &node->buf_head, nullptr, nullptr);
    if (n == nullptr) {
        wmm_unlock(priv);
        PRINTM(CORA_PRINT_INFO, "Nothing to send\n");
        return;
    }
    frames_listed_add(priv, -1);
    cora_buffer* buffer = cora_container<cora_buffer>(n);
    PRINTM(CORA_PRINT_INFO, "Dequeuing the packet %p %p\n", static_cast<void*>(node), static_cast<void*>(buffer));
    count_down(&priv->wmm_pkts_queued[tid]);
    count_down(&priv->tx_pkt_queued);
    node->total_pkts_size = node->total_pkts_size >= buffer->data_len ? node->total_pkts_size - buffer->data_len : 0;
    cora_list_node* next = util_list_peek_head(adapter->os_handle, &node->buf_head, nullptr, nullptr);
    cora_tx_param param{next != nullptr ? cora_container<cora_buffer>(next)->data_len + TXPD_SIZE : 0, 0};
    // Counted and made the TID's current list while the lock still holds the list alive, so that sending takes
    // the lock once; a clean-up during the send clears the current list as it frees it.
    priv->role.tx_pkt_count[tid]++;
    priv->tid_curr_ra[tid] = node;
    advance_bss_prio(priv);
    wmm_unlock(priv);

    wlan_process_tx(priv, buffer, &param);
    // A frame that never reached the write path is still this code's to finish; any other belongs to the write
    // path, which gives it back exactly once (also after RESOURCE: it is not put back on its queue).
    if (param.refused) wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
}

// Entered with the WMM lock held; releases it.
void wlan_send_processed_packet(cora_private* priv, ra_list* node, ULONG tid) {
    cora_adapter* adapter = priv->adapter;
    cora_list_node* n = util_list_dequeue_head(adapter->os_handle, &node->buf_head, nullptr, nullptr);
    if (n == nullptr) {
        wmm_unlock(priv);
        return;
    }
    frames_listed_add(priv, -1);
    wmm_unlock(priv);
    cora_buffer* buffer = cora_container<cora_buffer>(n);
    cora_status ret = CORA_STATUS_FAILURE;
    flag_write(adapter->data_sent, 1);
    if (adapter->callbacks.os_write_data_async != nullptr)
        ret = adapter->callbacks.os_write_data_async(adapter->os_handle, buffer, priv->data_endpoint);
    switch (ret) {
    case CORA_STATUS_FAILURE:
        flag_write(adapter->data_sent, 0);
        PRINTM(CORA_PRINT_ERROR, "Error: Failed to write data\n");
        adapter->dbg.num_data_h2c_failure++;
        break;  // the write path gives it back with the failure; the buffer is no longer ours to mark
    case CORA_STATUS_SUCCESS:
    case CORA_STATUS_RESOURCE:
        break;  // given back by its write completion, which clears data_sent
    case CORA_STATUS_PENDING:
        flag_write(adapter->data_sent, 0);
        break;
    case CORA_STATUS_PENDING_NO_RESOURCE:
        break;
    default:
        // Not taken by the write path.
        flag_write(adapter->data_sent, 0);
        wlan_write_data_complete(adapter, buffer, CORA_STATUS_FAILURE);
        break;
    }
    wmm_lock(priv);
    if (wlan_wmm_is_ralist_valid(priv, node, tid)) {
        priv->role.tx_pkt_count[tid]++;
        priv->tid_curr_ra[tid] = node;
        // Only while the list lives: a clean-up meanwhile has already cleared the counts.
        count_down(&priv->wmm_pkts_queued[tid]);
        count_down(&priv->tx_pkt_queued);
        node->total_pkts_size =
            node->total_pkts_size >= buffer->data_len ? node->total_pkts_size - buffer->data_len : 0;
    }
    advance_bss_prio(priv);
    wmm_unlock(priv);
}

// Runs in the main process.
cora_status wlan_dequeue_tx_packet(cora_adapter* adapter) {
    cora_private* priv = nullptr;
    ULONG list_tid = 0;
    ra_list* node = wlan_wmm_get_highest_priolist_ptr(adapter, &priv, &list_tid);
    if (node == nullptr) return CORA_STATUS_FAILURE;
    ULONG tid = wlan_get_tid(adapter, node);
    // A priority outside the eight TIDs must not index the per-TID tables: the list's own TID stands for it.
    if (tid >= CORA_MAX_TID) tid = list_tid;
    cora_list_node* first = util_list_peek_head(adapter->os_handle, &node->buf_head, nullptr, nullptr);
    if (first != nullptr && (cora_container<cora_buffer>(first)->flags & CORA_BUF_FLAG_TXPD_DONE) != 0) {
        wlan_send_processed_packet(priv, node, list_tid);
        return CORA_STATUS_SUCCESS;
    }
    const bool security_ready = (priv->wpa_enabled == 0 && priv->wpa2_enabled == 0) || priv->wpa_group_key_installed;
    if (node->is_11n_enabled && !wlan_is_bastream_setup(priv, node, tid) && security_ready &&
        priv->role.wps_session == 0 && wlan_is_ampdu_allowed(priv, node, tid) &&
        node->packet_count > node->ba_packet_threshold && adapter->ba_flush_flag == 0) {
        if (wlan_wmm_list_len(priv)) {
            PRINTM(CORA_PRINT_DATA, "BA setup threshold %d reached. tid=%d\n", node->packet_count,
                   static_cast<int>(tid));
            wlan_11n_create_txbastream_tbl(priv, node->ra, tid, TX_BA_SETTING_UP);
            wlan_send_addba(priv, tid, node->ra);
        } else {
            ULONG tid_del = 0;
            UCHAR ra_del[CORA_MAC_ADDR_LEN];
            if (wlan_find_stream_to_delete(priv, node, tid, &tid_del, ra_del)) {
                PRINTM(CORA_PRINT_DATA, "tid_del=%d tid=%d\n", static_cast<int>(tid_del), static_cast<int>(tid));
                wlan_11n_create_txbastream_tbl(priv, node->ra, tid, TX_BA_SETTING_UP);
                wlan_send_delba(priv, tid_del, ra_del, 1, nullptr);
            }
        }
    }
    wlan_send_single_packet(priv, node, list_tid);
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process.
void wlan_wmm_process_tx(cora_adapter* adapter) {
    for (;;) {
        if (wlan_dequeue_tx_packet(adapter) == CORA_STATUS_FAILURE) break;
        if (flag_read(adapter->data_sent) || adapter->tx_blocked) break;
        if (wlan_wmm_lists_empty(adapter)) break;
    }
}

// ---- Aggregation predicates -------------------------------------------------------------------------------------

bool wlan_is_ampdu_allowed(cora_private* priv, const ra_list* node, ULONG tid) {
    (void)node;
    if (tid >= CORA_MAX_TID) return false;
    // Micro-AP: the peer's station entry decides; no station entries are kept by this build.
    if (priv->bss_role == CORA_BSS_ROLE_UAP) return false;
    if (priv->wapi_enabled != 0 && priv->role.wapi_group_key_set == 0) return false;
    return priv->aggr_prio_tbl[tid].ampdu_prio_in_use != kNoAggregation;
}

bool wlan_is_11n_enabled(cora_private* priv, const UCHAR* ra) {
    if (priv->bss_role != CORA_BSS_ROLE_UAP || (ra[0] & 0x01) != 0) return false;
    // Needs the peer's station entry, which no micro-AP path of this build keeps yet.
    return false;
}
