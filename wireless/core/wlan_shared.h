// The core services both roles share: channel and rate tables, 802.11d and 802.11h, WMM queues, 802.11n, frame helpers.
#pragma once

#include "cora_records.h"

// wlan_cfp.cpp: channel, frequency, power and data-rate tables.
constexpr ULONG REGION_CODE_COUNT = 11;
extern const USHORT region_code_index[REGION_CODE_COUNT];
constexpr ULONG MAX_SUPPORTED_RATES = 14;
const chan_freq_power* wlan_get_region_cfp_table(cora_adapter* adapter, UCHAR region, UCHAR band, ULONG* num_cfp);
cora_status wlan_set_regiontable(cora_private* priv, UCHAR region, UCHAR band);
const chan_freq_power* wlan_get_cfp_by_band_and_channel(cora_adapter* adapter, UCHAR band, USHORT channel,
                                                        const region_chan* region_channels);
const chan_freq_power* wlan_find_cfp_by_band_and_channel(cora_adapter* adapter, UCHAR band, USHORT channel);
const chan_freq_power* wlan_find_cfp_by_band_and_freq(cora_adapter* adapter, UCHAR band, ULONG freq);
CHAR wlan_get_txpwr_of_chan_from_cfp(cora_private* priv, UCHAR channel);
ULONG wlan_get_supported_rates(cora_private* priv, ULONG bss_mode, UCHAR band, UCHAR* rates);
ULONG wlan_get_active_data_rates(cora_private* priv, ULONG bss_mode, UCHAR band, UCHAR* rates);
ULONG wlan_append_rates(UCHAR* rates, ULONG count, const UCHAR* rate_set, ULONG set_size);
USHORT wlan_index_to_data_rate(cora_adapter* adapter, UCHAR index, UCHAR ht_info);
UCHAR wlan_data_rate_to_index(cora_adapter* adapter, ULONG rate);
UCHAR wlan_is_rate_auto(cora_private* priv);
ULONG wlan_get_rate_index(cora_adapter* adapter, const USHORT* rate_bitmap, ULONG size);
const UCHAR* wlan_memchr(cora_adapter* adapter, const UCHAR* buffer, UCHAR byte, ULONG length);
UCHAR wlan_band_to_radio_type(UCHAR band);

// wlan_11d.cpp: 802.11d regulatory domain.
struct bss_descriptor;
struct bss_11h_info;
constexpr UCHAR SCAN_TYPE_ACTIVE = 1;
constexpr UCHAR SCAN_TYPE_PASSIVE = 2;
void wlan_11d_init(cora_adapter* adapter);
cora_status wlan_11d_set_universaltable(cora_private* priv, UCHAR band);
cora_status wlan_11d_enable(cora_private* priv, cora_ioctl_req* request, ULONG flag);
ULONG wlan_11d_get_state(cora_private* priv);
cora_status wlan_11d_clear_parsedtable(cora_private* priv);
// The 3-character country text of a region code (the first row when no row has the code).
const UCHAR* wlan_11d_code_2_region(cora_adapter* adapter, UCHAR region);
// Whether band bits name a 5 GHz band.
constexpr bool wlan_band_is_5ghz(UCHAR band) { return (band & (BAND_A | BAND_AN)) != 0; }
// The frequency (MHz) of a channel in the universal list of the band; 0 when absent.
ULONG wlan_11d_chan_2_freq(cora_adapter* adapter, UCHAR channel, UCHAR band);
// Active (1) or passive (2) for a channel from the parsed table; the scan set-up asks with 802.11d on.
UCHAR wlan_11d_get_scan_type(cora_adapter* adapter, UCHAR band, UCHAR channel, const parsed_region_chan_11d* parsed);
// A country element {7, length, country, triplets} into channels of the band; failure for an empty element.
cora_status wlan_11d_parse_domain_info(cora_adapter* adapter, const UCHAR* country_ie, UCHAR band,
                                       parsed_region_chan_11d* parsed);
// After a scan: learns channels and powers from the scan table and downloads the domain. Takes the scan table lock.
cora_status wlan_11d_prepare_dnld_domain_info_cmd(cora_private* priv);
// Merges a BSS's country element (none: the learnt table alone) and downloads the domain.
cora_status wlan_11d_parse_dnld_countryinfo(cora_private* priv, const bss_descriptor* bss);
// Downloads the domain of the region's own channel list for a band.
cora_status wlan_11d_create_dnld_countryinfo(cora_private* priv, UCHAR band);
cora_status wlan_cmd_802_11d_domain_info(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action);
cora_status wlan_ret_802_11d_domain_info(cora_private* priv, UCHAR* resp);

// wlan_11h.cpp: 802.11h spectrum management.
void wlan_11h_init(cora_adapter* adapter);
int wlan_11h_is_enabled(cora_private* priv);
int wlan_11h_is_active(cora_private* priv);
cora_status wlan_11h_activate(cora_private* priv, ULONG flag);
void wlan_11h_tx_enable(cora_private* priv);
void wlan_11h_tx_disable(cora_private* priv);
cora_status wlan_11h_cmd_process(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_11h_cmdresp_process(cora_private* priv, UCHAR* resp);
UCHAR wlan_11h_get_adhoc_start_channel(cora_private* priv);
int wlan_11h_radar_detect_required(cora_private* priv, UCHAR channel);
cora_status wlan_11h_radar_detected(cora_private* priv, cora_ioctl_req* request, UCHAR channel);
// Join and start TLVs appended at *out within room bytes (a TLV that does not fit fails the build: -1).
// Join: 0, -1 (no room, or connected to a BSS whose 802.11h use differs), or the bytes of an ad hoc join.
int wlan_11h_process_join(cora_private* priv, UCHAR** out, ULONG room, USHORT* cap_info, UCHAR band, UCHAR channel,
                          const bss_11h_info* info);
int wlan_11h_process_start(cora_private* priv, UCHAR** out, ULONG room, USHORT* cap_info, UCHAR channel,
                           UCHAR* sensed_11h);
// The firmware's channel switch announcement event (the event in adapter->current_event_buf).
void wlan_11h_handle_event_chanswann(cora_private* priv);

// wlan_meas.cpp: spectrum measurement requests and reports.
constexpr ULONG MEAS_REQUEST_SIZE = 23;
cora_status wlan_meas_util_send_req(cora_private* priv, const UCHAR* meas_request, ULONG wait, cora_ioctl_req* request,
                                    UCHAR* report);
cora_status wlan_meas_cmd_process(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_meas_cmdresp_process(cora_private* priv, UCHAR* resp);

// wlan_join.cpp: disconnects the interface from its BSS.
cora_status wlan_disconnect(cora_private* priv, cora_ioctl_req* request, const UCHAR* peer);

// wlan_wmm.cpp: WMM transmit queues and their commands.
void wlan_wmm_init(cora_adapter* adapter);
void wlan_wmm_add_buf_txqueue(cora_adapter* adapter, cora_buffer* buffer);
int wlan_wmm_lists_empty(cora_adapter* adapter);
void wlan_wmm_process_tx(cora_adapter* adapter);
void wlan_clean_txrx(cora_private* priv);
cora_status wlan_cmd_wmm_addts_req(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_wmm_delts_req(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_wmm_queue_config(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_wmm_queue_stats(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_wmm_ts_status(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_ret_wmm_addts_req(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wmm_delts_req(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wmm_queue_config(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wmm_queue_stats(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wmm_ts_status(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_ret_wmm_get_status(cora_private* priv, const UCHAR* payload, ULONG length);
// Queue clean-up of one interface; called under its WMM lock.
void wlan_wmm_cleanup_queues(cora_private* priv);
void wlan_wmm_delete_all_ralist(cora_private* priv);
void wlan_wmm_flush_ralist_node(cora_private* priv);
// Tables, ordering and the association element.
UCHAR wlan_wmm_tid_to_ac(ULONG tid);
UCHAR wlan_wmm_eval_downgrade_ac(cora_private* priv, UCHAR ac);
void wlan_wmm_setup_ac_downgrade(cora_private* priv);
UCHAR wlan_wmm_downgrade_tid(cora_private* priv, ULONG tid);
void wlan_wmm_default_queue_priorities(cora_private* priv);
void wlan_wmm_queue_priorities_tid(cora_private* priv, const UCHAR* queue_priority);
// The element starts with its id and length; none (or a short one) keeps the default order.
void wlan_wmm_setup_queue_priorities(cora_private* priv, const UCHAR* ie);
void wlan_wmm_setup_queues(cora_private* priv);
void wlan_wmm_ac_debug_print(const UCHAR* record);
ULONG wlan_wmm_process_association_req(cora_private* priv, UCHAR** write_ptr, const UCHAR* wmm_ie,
                                       const UCHAR* ht_cap);
// RA lists; the add and the look-ups run under the interface's WMM lock.
ra_list* wlan_wmm_allocate_ralist_node(cora_adapter* adapter, const UCHAR* ra);
void wlan_ralist_add(cora_private* priv, const UCHAR* ra);
ra_list* wlan_wmm_get_ralist_node(cora_private* priv, UCHAR tid, const UCHAR* ra);
ra_list* wlan_wmm_get_queue_raptr(cora_private* priv, UCHAR tid, const UCHAR* ra);
bool wlan_wmm_is_ralist_valid(cora_private* priv, const ra_list* node, ULONG tid);
void wlan_wmm_del_pkts_in_ralist_node(cora_private* priv, ra_list* node);
// Dequeue and send (main process).
ra_list* wlan_wmm_get_highest_priolist_ptr(cora_adapter* adapter, cora_private** priv_out, ULONG* tid_out);
cora_status wlan_dequeue_tx_packet(cora_adapter* adapter);
void wlan_send_single_packet(cora_private* priv, ra_list* node, ULONG tid);
void wlan_send_processed_packet(cora_private* priv, ra_list* node, ULONG tid);
ULONG wlan_get_tid(cora_adapter* adapter, ra_list* node);
UCHAR wlan_get_random_ba_threshold(cora_adapter* adapter);
UCHAR wlan_wmm_compute_driver_packet_delay(cora_private* priv, const cora_buffer* buffer);
bool wlan_is_ampdu_allowed(cora_private* priv, const ra_list* node, ULONG tid);
bool wlan_is_11n_enabled(cora_private* priv, const UCHAR* ra);
// WMM status and traffic-stream events (wlan_wmm_cmd.cpp).
cora_status wlan_wmm_request_status(cora_private* priv);
void wlan_wmm_report_tspec_event(cora_private* priv, const char* label, const void* unused, ULONG tid, ULONG up,
                                 UCHAR status);

// wlan_11n.cpp: 802.11n configuration, block-ack streams, transmit buffer size.
cora_status wlan_cmd_recfg_tx_buf(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
// Both roles take the firmware's transmit buffer size from its answer.
cora_status wlan_ret_recfg_tx_buf(cora_private* priv, UCHAR* resp);
cora_status wlan_cmd_amsdu_aggr_ctrl(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_amsdu_aggr_ctrl(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_0x119_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf);
cora_status wlan_ret_noop(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_11n_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_11n_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
// The aggregation priorities of a fresh interface: the TID ranks, no aggregation for TIDs 6 and 7 and for A-MSDU.
void wlan_11n_init_aggr_prio(cora_private* priv);
cora_status wlan_cmd_11n_addba_req(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_11n_addba_rspgen(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_11n_delba(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_ret_11n_addba_req(cora_private* priv, UCHAR* resp);
cora_status wlan_ret_11n_addba_resp(cora_private* priv, UCHAR* resp);
cora_status wlan_ret_11n_delba(cora_private* priv, UCHAR* resp);
cora_status wlan_cmd_11n_2040coex(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_cmd_tx_bf_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf);
cora_status wlan_ret_tx_bf_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
void wlan_show_dot11ndevcap(cora_adapter* adapter, ULONG cap);
void wlan_show_devmcssupport(cora_adapter* adapter, UCHAR support);
// The HT capabilities TLV (type 45, 26-byte body) fitted to what device, user and region allow for the channel.
constexpr USHORT ELEM_HT_CAPABILITY = 45;
constexpr USHORT HT_CAP_BODY_SIZE = 26;
constexpr ULONG HT_CAP_TLV_SIZE = 30;
bool wlan_11n_bw40_allowed(cora_adapter* adapter, UCHAR channel);
void wlan_fill_cap_info(cora_private* priv, UCHAR* ht_cap_tlv, UCHAR channel, USHORT band);
// The 11n TLVs of an associate or ad hoc join at *out, within room bytes: the bytes appended, -1 when they do not fit.
int wlan_cmd_append_11n_tlv(cora_private* priv, const bss_descriptor* desc, UCHAR** out, ULONG room);
// Queues a transmit buffer change when the peer's A-MSDU limit asks for another size.
cora_status wlan_cfg_tx_buf(cora_private* priv, const bss_descriptor* desc);
void wlan_set_no_drop_all_bss(cora_adapter* adapter, UCHAR flag);
cora_status wlan_11n_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
// Called under the interface's WMM lock.
void wlan_11n_cleanup_reorder_tbl(cora_private* priv);
void wlan_11n_deleteall_txbastream_tbl(cora_private* priv);
// Transmit block-ack streams (wlan_11n_txba.cpp).
tx_ba_stream_tbl* wlan_11n_get_txbastream_tbl(cora_private* priv, ULONG tid, const UCHAR* ra);
tx_ba_stream_tbl* wlan_11n_get_txbastream_status(cora_private* priv, ULONG status);
bool wlan_is_txbastreamptr_valid(cora_private* priv, const tx_ba_stream_tbl* entry);
void wlan_11n_delete_txbastream_tbl_entry(cora_private* priv, tx_ba_stream_tbl* entry);
void wlan_11n_create_txbastream_tbl(cora_private* priv, const UCHAR* ra, ULONG tid, ULONG status);
void wlan_11n_cleanup_txbastream_tbl(cora_private* priv, const UCHAR* ra);
bool wlan_is_bastream_setup(cora_private* priv, const ra_list* node, ULONG tid);
bool wlan_wmm_list_len(cora_private* priv);
bool wlan_find_stream_to_delete(cora_private* priv, const ra_list* node, ULONG tid, ULONG* tid_out, UCHAR* ra_out);
cora_status wlan_send_addba(cora_private* priv, ULONG tid, const UCHAR* ra);
cora_status wlan_send_delba(cora_private* priv, ULONG tid, const UCHAR* ra, UCHAR initiator, cora_ioctl_req* request);
// The firmware's DELBA event body (a peer tore an agreement down) and its length.
void wlan_11n_delete_bastream(cora_private* priv, const UCHAR* body, ULONG length);
void wlan_11n_update_addba_request(cora_private* priv);
cora_status wlan_flush_tx_bastream_tbl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_flush_rxreorder_tbl(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_flush_active_streams(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11n_ioctl_addba_param(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_11n_ioctl_addba_reject(cora_adapter* adapter, cora_ioctl_req* request);
// Removes the stream a DELBA names: direction 1 we sent it, 2 we received it; initiator 1 its originator sent it.
void cora_11n_delete_bastream_tbl(cora_private* priv, ULONG tid, const UCHAR* ra, UCHAR direction, UCHAR initiator);
// Snapshots for the debug information: at most 2 streams and 16 tables; the count written.
ULONG wlan_get_txbastream_tbl(cora_private* priv, cora_dbg_tx_ba_stream* out);
ULONG wlan_get_rxreorder_tbl(cora_private* priv, cora_dbg_rx_reorder_table* out);

// wlan_frame.cpp: frame helpers and received management frames. The helpers read a frame of the interface's form;
// the caller vouches that it holds the fields read (wlan_frame_holds_addrs, wlan_frame_holds_type).
constexpr USHORT ETH_TYPE_EAPOL = 0x888E;
constexpr ULONG ETH_HEADER_SIZE = 14;
constexpr ULONG LLC_SNAP_SIZE = 6;
constexpr ULONG DOT11_ADDR4_OFFSET = 24;
cora_status wlan_frame_get_ra(cora_private* priv, const UCHAR* frame, UCHAR* addr);
cora_status wlan_frame_get_ta(cora_private* priv, const UCHAR* frame, UCHAR* addr);
USHORT wlan_frame_get_hdr_size(cora_private* priv, const UCHAR* frame);
// Clears the A-MSDU present bit of a QoS data frame whose header (of header_size bytes) now carries one MSDU.
void wlan_frame_clear_amsdu_present(UCHAR* frame, ULONG header_size);
cora_status wlan_frame_get_type(cora_private* priv, const UCHAR* frame, USHORT* type);
bool wlan_frame_is_eapol(cora_private* priv, const UCHAR* frame);
// The same tests on a frame of length bytes: false when it is too short to hold what is read.
bool wlan_frame_holds_ra(cora_private* priv, const UCHAR* frame, ULONG length);
bool wlan_frame_holds_addrs(cora_private* priv, const UCHAR* frame, ULONG length);
// wlan_frame_holds_addrs, then wlan_frame_get_ra and wlan_frame_get_ta into ra and ta, with one check of the form.
bool wlan_frame_read_addrs(cora_private* priv, const UCHAR* frame, ULONG length, UCHAR* ra, UCHAR* ta);
bool wlan_frame_holds_type(cora_private* priv, const UCHAR* frame, ULONG length);
bool wlan_frame_is_eapol(cora_private* priv, const UCHAR* frame, ULONG length);
void wlan_rx_eth_frame(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd);
cora_status wlan_rx_802_3_frame(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd);
cora_status wlan_rx_set_pkt_offset(cora_private* priv, cora_buffer* buffer, const UCHAR* rxpd);
// The buffer moved onto the 802.11 frame its descriptor gives (length, offset and type, read from the descriptor at
// the buffer's start): what wlan_rx_set_pkt_offset does once the form is checked. Type 0xE2 counts its two pad
// bytes in the length; the frame is what follows them.
inline void wlan_rx_move_to_frame(cora_buffer* buffer, ULONG length, ULONG offset, USHORT type) {
    if (type == RX_PKT_TYPE_PADDED) {
        constexpr ULONG kPad = 2;
        length = length >= kPad ? length - kPad : 0;
        offset += kPad;
    }
    buffer->rx_word = buffer->data_offset;
    buffer->data_len = length;
    buffer->data_offset += offset;
    buffer->parent_buffer = nullptr;
    buffer->link.next = nullptr;
}
cora_status wlan_process_rx_mgmt_packet(cora_adapter* adapter, cora_buffer* buffer);
// Gives a received buffer back: a packet cut from a parent through the parent's count, any other through slot 5
// (port 2); the slot's answer, or success.
cora_status wlan_rx_give_back(cora_adapter* adapter, cora_buffer* buffer, cora_status status);

// wlan_11n_rxreorder.cpp: block-ack receive reordering and the block-ack commands.
constexpr ULONG MAX_TID_VALUE = 8;
constexpr ULONG SEQ_MASK = 0xFFF;
constexpr ULONG MAX_SEQ_HALF = 2048;
constexpr UCHAR RX_PKT_TYPE_BAR_BYTE = 0xE7;
constexpr ULONG MIN_FLUSH_TIMER_MS = 50;
constexpr ULONG RX_REORDER_WIN_MAX = 1023;  // bits 6-15 of the block-ack parameter set
// The slot content standing for a frame the firmware dropped.
inline cora_buffer* const RX_PKT_DROPPED_IN_FW = reinterpret_cast<cora_buffer*>(~static_cast<ULONG_PTR>(0));

struct rx_reorder_tbl;
struct reorder_tmr_cnxt {
    void* timer;
    UCHAR timer_is_set;
    UCHAR flush_due;  // the timer expired: the main process releases what the window holds
    rx_reorder_tbl* ptr;
    cora_private* priv;
};
struct rx_reorder_tbl {
    cora_list_node link;
    ULONG tid;
    UCHAR ta[CORA_MAC_ADDR_LEN];
    ULONG start_win;
    ULONG last_seq;
    ULONG win_size;
    cora_buffer** rx_reorder_ptr;
    reorder_tmr_cnxt timer_context;
    UCHAR force_no_drop;
    UCHAR check_start_win;
};

cora_status cora_11n_rxreorder_pkt(cora_private* priv, USHORT seq_num, USHORT tid, const UCHAR* ta, UCHAR pkt_type,
                                   cora_buffer* buffer);
rx_reorder_tbl* wlan_11n_get_rxreorder_tbl(cora_private* priv, int tid, const UCHAR* ta);
void wlan_11n_create_rxreorder_tbl(cora_private* priv, const UCHAR* ta, int tid, int win_size, int seq_num);
void wlan_11n_delete_rxreorder_tbl_entry(cora_private* priv, rx_reorder_tbl* tbl);
void wlan_cleanup_reorder_tbl(cora_private* priv, const UCHAR* ta);
cora_status wlan_11n_dispatch_pkt_until_start_win(cora_private* priv, rx_reorder_tbl* tbl, ULONG start_win);
cora_status wlan_11n_scan_and_dispatch(cora_private* priv, rx_reorder_tbl* tbl);
cora_status wlan_11n_dispatch_pkt(cora_private* priv, cora_buffer* buffer);
// Timer callback; runs at DISPATCH_LEVEL from the OS side's timer.
void wlan_flush_data(void* context);
// Main process: releases the windows whose timer expired.
void wlan_11n_flush_expired(cora_adapter* adapter);
void wlan_set_rxreorder_tbl_no_drop_flag(cora_private* priv, UCHAR flag);
bool is_wake_packet(const UCHAR* rxpd);
void wlan_11n_display_tbl_ptr(cora_adapter* adapter, rx_reorder_tbl* tbl);
void wlan_11n_ba_stream_timeout(cora_private* priv, const UCHAR* event_body);
void wlan_11n_rxba_sync_event(cora_private* priv, const UCHAR* event_body, USHORT len);

// wlan_11n_aggr.cpp: A-MSDU de-aggregation.
constexpr ULONG MAX_AMSDU_LEN = 4096;
constexpr ULONG AMSDU_SUBFRAME_HEADER = 14;
void wlan_11n_deaggregate_pkt(cora_private* priv, cora_buffer* buffer);
cora_status wlan_11n_deaggregate_dot11_pkt(cora_private* priv, cora_buffer* buffer);
void wlan_11n_deaggregate_eth_pkt(cora_private* priv, cora_buffer* buffer);
// Subframes that fit in the body, counted from its start; the walk ends at the first that does not.
int wlan_11n_get_num_aggr_pkts(const UCHAR* data, int total_pkt_len);

// wlan_join.cpp: joining and leaving.
cora_status wlan_cmd_802_11_associate(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_ret_802_11_associate(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_cmd_802_11_ad_hoc_start(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_cmd_802_11_ad_hoc_join(cora_private* priv, UCHAR* cmd_buf, void* data_buf);
cora_status wlan_ret_802_11_ad_hoc(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
cora_status wlan_get_common_rates(cora_private* priv, UCHAR* rate1, ULONG rate1_size, const UCHAR* rate2,
                                  ULONG rate2_size);
cora_status wlan_setup_rates_from_bssdesc(cora_private* priv, const bss_descriptor* desc, UCHAR* rates,
                                          ULONG* rates_size);
ULONG wlan_cmd_append_generic_ie(cora_private* priv, UCHAR** position);
ULONG wlan_cmd_append_ie_tlv_0x15e(cora_private* priv, UCHAR** position);
void wlan_cmd_append_tsf_tlv(cora_private* priv, UCHAR** position, const bss_descriptor* desc);
cora_status wlan_report_assoc_start_event(cora_private* priv, const UCHAR* body, ULONG body_len);
void wlan_update_tsf_timestamps(cora_private* priv, const bss_descriptor* desc);
