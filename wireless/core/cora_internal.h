// The core's internal routines, grouped by the source file that holds them.
#pragma once

#include "wlan_util.h"

// cora_main.cpp: buffers allocated by the core.
constexpr ULONG CORA_ALLOC_FROM_OS = 0;
constexpr ULONG CORA_ALLOC_FROM_MEMORY = 1;
cora_buffer* wlan_alloc_cora_buffer(cora_adapter* adapter, ULONG data_size, ULONG head_room, ULONG alloc_flag);
void wlan_free_cora_buffer(cora_adapter* adapter, cora_buffer* buffer);

// wlan_init.cpp: records, locks, lists, timers, start-up and teardown.
extern const cora_operations* const cora_ops_tables[];
cora_status wlan_init_lock_list(cora_adapter* adapter);
void wlan_free_lock_list(cora_adapter* adapter);
cora_status wlan_init_timer(cora_adapter* adapter);
void wlan_free_timer(cora_adapter* adapter);
void cora_start_timers(cora_adapter* adapter);
void cora_stop_timers(cora_adapter* adapter);
cora_status wlan_allocate_adapter(cora_adapter* adapter);
void wlan_free_adapter(cora_adapter* adapter);
// Completes every queued command and the one in flight as cancelled.
void wlan_cancel_all_cmds(cora_adapter* adapter);
cora_status wlan_init_fw(cora_adapter* adapter);
void wlan_init_adapter(cora_adapter* adapter);
cora_status wlan_init_priv(cora_private* priv);
cora_status wlan_init_fw_complete(cora_adapter* adapter);
cora_status wlan_report_shutdown_complete(cora_adapter* adapter);
void wlan_release_priv_resources(cora_private* priv);
cora_status wlan_add_bsspriotbl(cora_private* priv);
void wlan_delete_bsspriotbl(cora_private* priv);

// wlan_usb.cpp: transfers, receive classification, de-aggregation, firmware download.
cora_status wlan_usb_recv(cora_adapter* adapter, cora_buffer* buffer, ULONG port);
cora_status wlan_dnld_fw(cora_adapter* adapter, const cora_fw_image* image);
cora_status wlan_prog_fw_w_helper(cora_adapter* adapter, const cora_fw_image* image);
void wlan_usb_deaggr_rx_pkt(cora_adapter* adapter, cora_buffer* buffer);
ULONG wlan_usb_deaggr_rx_num_pkts(const UCHAR* data, ULONG length);

// wlan_cmdevt.cpp: the command engine.
// Marks the command just queued (code) as the last of this start-up chain: its answer, and not an earlier one with the
// same code, moves the chain on.
void wlan_mark_last_init_cmd(cora_adapter* adapter, USHORT code);
cora_status wlan_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                             cora_ioctl_req* request, void* data_buf);
cora_status wlan_exec_next_cmd(cora_adapter* adapter);
cora_status wlan_dnld_cmd_to_fw(cora_private* priv, cmd_ctrl_node* node);
cora_status wlan_process_cmdresp(cora_adapter* adapter);
void wlan_cmd_timeout_func(void* context);
// Fails the command that timed out with its read still posted, when it is still current and unanswered; main
// process only.
void wlan_drop_timed_out_cmd(cora_adapter* adapter);
void wlan_insert_cmd_to_pending_q(cora_adapter* adapter, cmd_ctrl_node* node, UCHAR add_tail);
void wlan_insert_cmd_to_free_q(cora_adapter* adapter, cmd_ctrl_node* node);
cmd_ctrl_node* wlan_get_cmd_node(cora_adapter* adapter);
cora_status wlan_init_cmd_node(cora_private* priv, cmd_ctrl_node* node, ULONG cmd_oid, cora_ioctl_req* request,
                               void* data_buf);
void wlan_clean_cmd_node(cora_adapter* adapter, cmd_ctrl_node* node);
void wlan_cancel_bss_pending_cmds(cora_adapter* adapter, ULONG bss_index);
void wlan_cancel_pending_ioctl(cora_adapter* adapter, cora_ioctl_req* request);
cmd_ctrl_node* wlan_get_pending_ioctl_cmd(cora_adapter* adapter, cora_ioctl_req* request);
void wlan_request_cmd_lock(cora_adapter* adapter);
void wlan_release_cmd_lock(cora_adapter* adapter);
// True while a command is out to the firmware (curr_cmd set). curr_cmd changes only under the command lock and
// through wlan_set_curr_cmd, so a whole read without the lock is the same answer the lock would give; the main
// process asks on every pass.
inline bool wlan_cmd_in_flight(cora_adapter* adapter) {
    return __atomic_load_n(&adapter->curr_cmd, __ATOMIC_ACQUIRE) != nullptr;
}
// Sets the command in flight; the caller holds the command lock.
inline void wlan_set_curr_cmd(cora_adapter* adapter, cmd_ctrl_node* node) {
    __atomic_store_n(&adapter->curr_cmd, node, __ATOMIC_RELEASE);
}
// Inline: every received frame is routed by it.
inline cora_private* wlan_find_priv_by_num_type(cora_adapter* adapter, UCHAR bss_num, UCHAR bss_type) {
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv != nullptr && priv->bss_num == bss_num && priv->bss_type == bss_type) return priv;
    }
    return nullptr;
}
// Counts the adapter's sequence on and gives the word naming the interface and the count.
USHORT wlan_next_cmd_seq(cora_adapter* adapter, const cora_private* priv);
cora_status wlan_alloc_cmd_buffer(cora_adapter* adapter);
void wlan_free_cmd_buffer(cora_adapter* adapter);
// The raw host command record: u32 length, then the command; data_room bounds it inside the request's payload.
cora_status wlan_cmd_host_cmd(cora_private* priv, UCHAR* cmd_buf, void* data_buf, ULONG data_room);
cora_status wlan_ret_host_cmd(cora_private* priv, const UCHAR* resp, ULONG resp_len, cora_ioctl_req* request,
                              void* record, ULONG record_room);
constexpr ULONG CORA_ALL_BSS = 16;
// Queues one command for the request's interface that carries the request and the record at record_offset of
// its payload; pending when queued, else the refusal.
inline cora_status wlan_queue_request_cmd(cora_adapter* adapter, cora_ioctl_req* request, USHORT code, USHORT action,
                                          ULONG record_offset, ULONG cmd_oid = 0) {
    return req_queued(wlan_prepare_cmd(adapter->priv[request->bss_index], code, action, cmd_oid, request,
                                       req_record(request, record_offset)));
}

// wlan_main.cpp: the main process and event delivery.
// Runs at up to DISPATCH; takes main_proc_lock. A request whose handler rewrites or reads whole records the main
// process owns runs as the main process: at once in the caller's context when no pass is under way (passes wait
// meanwhile), else the running pass takes it and completes it with the handler's answer (CORA_STATUS_PENDING here).
cora_status wlan_run_as_main_process(cora_adapter* adapter, cora_ioctl_req* request, cora_request_handler handler);
// A cancelled request that still waits for the pass is taken out of its slot (the cancel completes it); takes
// main_proc_lock.
void wlan_forget_deferred_request(cora_adapter* adapter, const cora_ioctl_req* request);
// Whether a pass started now could find something to do (true when in doubt); lock-free, any context.
bool wlan_main_process_has_work(cora_adapter* adapter);
cora_status wlan_process_event(cora_adapter* adapter);
cora_status wlan_recv_event(cora_private* priv, ULONG event_id, cora_event* event);
void wlan_flush_event_queue(cora_adapter* adapter);
cora_status wlan_send_host_wakeup_reason_event(cora_private* priv, ULONG reason, ULONG pattern_id, ULONG third);

// wlan_pm.cpp: power save, sleep confirm, host sleep.
cora_status wlan_cmd_ps_mode(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, USHORT ps_bitmap, const void* data_buf);
cora_status wlan_ret_ps_mode(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
void wlan_check_ps_cond(cora_adapter* adapter);
cora_status wlan_dnld_sleep_confirm_cmd(cora_adapter* adapter);
void wlan_process_sleep_confirm_resp(cora_adapter* adapter, UCHAR* resp, ULONG length);
// The receive path keeps the answer (DISPATCH, takes main_proc_lock); the main process acts on it, as the only one
// that changes the power-save and host-sleep state.
void wlan_post_sleep_confirm_resp(cora_adapter* adapter, const UCHAR* resp, ULONG length);
void wlan_take_sleep_confirm_resp(cora_adapter* adapter);
void wlan_host_sleep_activated_event(cora_private* priv, UCHAR activated);
void wlan_auto_cancel_host_sleep(cora_adapter* adapter);
// The receive path asks for the cancel (any level); the main process carries it out while host sleep is still on.
void wlan_post_auto_cancel_host_sleep(cora_adapter* adapter);
void wlan_take_auto_cancel_host_sleep(cora_adapter* adapter);
cora_status wlan_ret_802_11_hs_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);
void wlan_cmd_hs_timeout(void* context);
// The version query: the selector byte (data, when given) picks the version string.
cora_status wlan_cmd_ver_ext(UCHAR* cmd_buf, const void* data_buf);
cora_status wlan_ret_ver_ext(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_hw_caps.cpp: the adapter-wide start-up chain and the hardware capabilities.
cora_status wlan_adapter_init_cmd(cora_adapter* adapter);
cora_status wlan_cmd_get_hw_spec(cora_private* priv, UCHAR* cmd_buf);
cora_status wlan_ret_get_hw_spec(cora_private* priv, UCHAR* resp, cora_ioctl_req* request);

// wlan_data.cpp: the data path glue.
cora_status wlan_process_tx(cora_private* priv, cora_buffer* buffer, void* tx_param);
cora_status wlan_write_data_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status);
cora_status wlan_recv_packet_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status);
void wlan_add_buf_bypass_txqueue(cora_adapter* adapter, cora_buffer* buffer);
void wlan_process_bypass_tx(cora_adapter* adapter);
void wlan_cleanup_bypass_txq(cora_adapter* adapter);
UCHAR wlan_bypass_tx_list_empty(cora_adapter* adapter);

// wlan_misc.cpp: heart beats, interface look-up, waking the device.
cora_private* wlan_find_priv_by_role(cora_adapter* adapter, UCHAR role);

// The data path glue: a received packet routed to its interface's receive operation by its descriptor. Inline:
// the de-aggregation routes every packet.
inline cora_status wlan_handle_rx_packet(cora_adapter* adapter, cora_buffer* buffer) {
    const UCHAR* rxpd = cora_buffer_bytes(buffer);
    cora_private* priv = nullptr;
    if (buffer->data_len > RXPD_OFF_FLAGS_COPY) {
        priv = wlan_find_priv_by_num_type(adapter, static_cast<UCHAR>(rxpd[RXPD_OFF_BSS_NUM] & 0x0F),
                                          rxpd[RXPD_OFF_BSS_TYPE]);
        buffer->rx_flags = rxpd[RXPD_OFF_FLAGS_COPY];
    }
    if (priv == nullptr) priv = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
    if (priv == nullptr) {
        wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_FAILURE);
        return CORA_STATUS_FAILURE;
    }
    buffer->bss_index = priv->bss_index;
    return priv->ops.process_rx_packet(adapter, buffer);
}

cora_status wlan_pm_wakeup_card(cora_adapter* adapter);
void wlan_host_heart_beat(void* context);
void wlan_device_heart_beat(void* context);
// The requests both roles' dispatchers reach.
cora_status wlan_misc_ioctl_host_cmd(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_ver_ext(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_get_info_debug_info(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_dot11_statistics(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_eapol_statistics(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_link_statistics(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_timeslice_statistics(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_timeslice_settings(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_authorized_device_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_init_shutdown(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_device_boot_status(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_leaky_ap_detection(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_hw_state(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_set_rstt(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_set_tstt(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_misc_ioctl_flush_packets(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_bss_ioctl_bss_role(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_pm_ioctl_hscfg(cora_adapter* adapter, cora_ioctl_req* request);

// wlan_custom_ie.cpp: custom IEs of both roles and the element search.
cora_status wlan_misc_ioctl_custom_ie_list(cora_adapter* adapter, cora_ioctl_req* request);
cora_status wlan_custom_ioctl_get_autoidx(cora_private* priv, cora_ioctl_req* request, USHORT mask, const UCHAR* ie,
                                          ULONG ie_len, USHORT* index);
cora_status wlan_custom_ioctl_auto_delete(cora_private* priv, cora_ioctl_req* request, const UCHAR* ie, ULONG ie_len,
                                          USHORT index);
cora_status wlan_is_custom_ie_index_unused(cora_private* priv, USHORT index);
const UCHAR* wlan_get_specific_ie(cora_private* priv, const UCHAR* buffer, ULONG length, UCHAR element_id);
