// The main process, the core's only worker, and the delivery of firmware and driver events to the OS side.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

bool stopping(const cora_adapter* adapter) {
    const ULONG status = flag_read(adapter->hw_status);
    // CORA_HW_SHUTDOWN_REQUESTED is not one of these states; callers run cora_shutdown_fw
    // themselves once their pass is over.
    return status == CORA_HW_SHUTTING_DOWN || status == CORA_HW_HS_STANDBY || status == CORA_HW_SHUT_DOWN;
}

bool pending_q_empty(const cora_adapter* adapter) { return util_list_empty(&adapter->cmd_pending_q); }

bool something_received(const cora_adapter* adapter) {
    // Any of the three flags or a queued receive buffer counts as input. It is used both to keep a
    // pass going and, at its end, to decide whether another pass is needed.
    return flag_read(adapter->cmd_resp_received) || flag_read(adapter->event_received) ||
           flag_read(adapter->sleep_cfm_resp_posted) || !util_list_empty(&adapter->rx_data_q);
}

// Caller holds main_proc_lock.
bool deferred_waiting(const cora_adapter* adapter) {
    // Every slot is checked rather than deferred_count, so the answer follows the slots
    // themselves.
    for (const cora_deferred_request& slot : adapter->deferred_requests)
        if (slot.request != nullptr) return true;
    return false;
}

// Takes the oldest waiting request out of its slot (slots fill from the front). Takes main_proc_lock.
bool take_deferred(cora_adapter* adapter, cora_deferred_request* taken) {
    // Most turns find none: a request handed over after this look makes the pass's end look again.
    if (flag_read(adapter->deferred_count) == 0) return false;
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    // Slot 0 being empty means all slots are, because requests go into the first free slot and
    // both take and forget close gaps.
    const bool found = adapter->deferred_requests[0].request != nullptr;
    if (found) {
        *taken = adapter->deferred_requests[0];
        // Shifting each later slot down one keeps the oldest at index 0: with slots A, B, C,
        // taking A leaves B, C and an empty last slot.
        for (ULONG i = 1; i < CORA_DEFERRED_REQUESTS; ++i)
            adapter->deferred_requests[i - 1] = adapter->deferred_requests[i];
        adapter->deferred_requests[CORA_DEFERRED_REQUESTS - 1] = cora_deferred_request{};
        // deferred_count is read without the lock elsewhere, so it is written through flag_write.
        flag_write(adapter->deferred_count, adapter->deferred_count - 1);
    }
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
    return found;
}

// Main process only: the requests handed to the pass, each completed once with its handler's answer.
void run_deferred(cora_adapter* adapter) {
    cora_deferred_request taken{};
    while (take_deferred(adapter, &taken)) {
        const cora_status ret = taken.handler(adapter, taken.request);
        // CORA_STATUS_PENDING leaves completion to the handler. Any other answer is completed
        // here, once.
        if (ret != CORA_STATUS_PENDING) wlan_ioctl_complete(adapter, taken.request, ret);
    }
}

}  // namespace

// If no pass is running, the handler runs on the caller's thread as if it were the pass. Otherwise
// the request is parked in the first free slot and marked for the running pass, and
// CORA_STATUS_PENDING is returned. With every slot full, the request is refused with
// CORA_ERROR_NO_RESOURCE.
cora_status wlan_run_as_main_process(cora_adapter* adapter, cora_ioctl_req* request, cora_request_handler handler) {
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    if (adapter->main_process_running == 0) {
        // Held as a pass holds it: a pass asked for meanwhile leaves its turn to the kick below.
        adapter->main_process_running = 1;
        // The lock is dropped while the handler runs, so a cora_main_process call arriving
        // meanwhile only sets main_process_again and returns.
        wlan_spin_unlock(adapter, adapter->main_proc_lock);
        const cora_status ret = handler(adapter, request);
        wlan_spin_lock(adapter, adapter->main_proc_lock);
        // again gathers both kicks and input that arrived while the handler ran, including
        // requests deferred during that time, since deferring also sets main_process_again.
        const bool again = adapter->main_process_again != 0 || something_received(adapter);
        adapter->main_process_running = 0;
        adapter->main_process_again = 0;
        wlan_spin_unlock(adapter, adapter->main_proc_lock);
        // The kick is made after the lock is released, and only if the OS side supplied the
        // callback.
        if (again && adapter->callbacks.os_main_process_kick != nullptr)
            adapter->callbacks.os_main_process_kick(adapter->os_handle);
        // A shutdown requested while the handler ran is carried out here, because this call stood
        // in for the pass.
        if (flag_read(adapter->hw_status) == CORA_HW_SHUTDOWN_REQUESTED) cora_shutdown_fw(adapter);
        return ret;
    }
    cora_deferred_request* free_slot = nullptr;
    for (cora_deferred_request& slot : adapter->deferred_requests) {
        if (slot.request == nullptr) {
            free_slot = &slot;
            break;
        }
    }
    if (free_slot != nullptr) {
        *free_slot = cora_deferred_request{request, handler};
        flag_write(adapter->deferred_count, adapter->deferred_count + 1);
        // Setting main_process_again stops the running pass from ending before run_deferred has
        // taken this request.
        adapter->main_process_again = 1;
    }
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
    if (free_slot == nullptr) return req_refuse(request, CORA_ERROR_NO_RESOURCE);
    return CORA_STATUS_PENDING;
}

// The slots are rebuilt in order, dropping every slot that holds request and closing the gaps. For
// example, A, X, B with X forgotten becomes A, B, empty. The forgotten request is not completed
// here.
void wlan_forget_deferred_request(cora_adapter* adapter, const cora_ioctl_req* request) {
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    ULONG kept = 0;
    for (ULONG i = 0; i < CORA_DEFERRED_REQUESTS; ++i) {
        const cora_deferred_request slot = adapter->deferred_requests[i];
        // Each slot is cleared before it may be copied to index kept, which never exceeds i, so no
        // surviving slot is overwritten and the trailing slots end up empty.
        adapter->deferred_requests[i] = cora_deferred_request{};
        if (slot.request != nullptr && slot.request != request) adapter->deferred_requests[kept++] = slot;
    }
    flag_write(adapter->deferred_count, kept);
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
}

bool wlan_main_process_has_work(cora_adapter* adapter) {
    // Anything but a ready, awake device with nothing received or asked for may give a pass work. A blocked
    // transmit gives none; a dropped command kicks its own pass.
    if (flag_read(adapter->hw_status) != CORA_HW_READY || flag_read(adapter->ps_state) != PS_STATE_AWAKE ||
        flag_read(adapter->hs_cancel_posted) != 0 || flag_read(adapter->deferred_count) != 0 ||
        flag_read(adapter->reorder_flush_due) != 0 || flag_read(adapter->null_packet_due) != 0 ||
        something_received(adapter))
        return true;
    // Queued transmit counts as work only while no data transfer is outstanding.
    if (!flag_read(adapter->data_sent) && (!wlan_wmm_lists_empty(adapter) || !wlan_bypass_tx_list_empty(adapter)))
        return true;
    // A pending command counts only when none is sent or in flight.
    return !flag_read(adapter->cmd_sent) && !wlan_cmd_in_flight(adapter) && !pending_q_empty(adapter);
}

// Only one pass runs at a time. A call made while one runs sets main_process_again and returns
// success, leaving the work to the running pass.
cora_status cora_main_process(cora_adapter* adapter) {
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    cora_status ret = CORA_STATUS_SUCCESS;

    wlan_spin_lock(adapter, adapter->main_proc_lock);
    if (adapter->main_process_running) {
        // The running pass looks again before it ends: what this kick was for is not lost.
        adapter->main_process_again = 1;
        wlan_spin_unlock(adapter, adapter->main_proc_lock);
        // A pending shutdown is still started on this early return.
        if (flag_read(adapter->hw_status) == CORA_HW_SHUTDOWN_REQUESTED) cora_shutdown_fw(adapter);
        return ret;
    }
    // running and again are set together under the lock, so the end-of-pass check sees only kicks
    // made after this start.
    adapter->main_process_running = 1;
    adapter->main_process_again = 0;
    wlan_spin_unlock(adapter, adapter->main_proc_lock);

    for (;;) {
        // One turn of the pass; `end` leaves to the end-of-pass check.
        bool end = false;
        // Before the stop check: host sleep's standby stops the pass, and the firmware speaking ends it.
        if (flag_read(adapter->hs_cancel_posted)) wlan_take_auto_cancel_host_sleep(adapter);
        // Deferred requests are run at the start of every turn, even when stopping, so each one
        // gets its handler's answer.
        run_deferred(adapter);
        if (stopping(adapter)) {
            end = true;
        } else if (flag_read(adapter->ps_state) == PS_STATE_SLEEP && flag_read(adapter->wakeup_requested) &&
                   !flag_read(adapter->wakeup_attempted) &&
                   (!pending_q_empty(adapter) || !wlan_bypass_tx_list_empty(adapter) ||
                    (!wlan_wmm_lists_empty(adapter) && !flag_read(adapter->hs_activated) &&
                     !flag_read(adapter->hs_configured)))) {
            // wakeup_attempted is set before waking so that later turns do not retry. On success
            // the turn starts over; on failure the flag is cleared so that a later turn may try
            // again.
            flag_write(adapter->wakeup_attempted, 1);
            if (wlan_pm_wakeup_card(adapter) == CORA_STATUS_SUCCESS) continue;
            flag_write(adapter->wakeup_attempted, 0);
        }
        if (!end) {
            // Any received input ends a wake-up attempt and moves a sleeping device to AWAKE.
            if (something_received(adapter)) {
                flag_write(adapter->data_received, 0);
                flag_write(adapter->wakeup_attempted, 0);
                if (flag_read(adapter->ps_state) == PS_STATE_SLEEP) flag_write(adapter->ps_state, PS_STATE_AWAKE);
            } else if (flag_read(adapter->wakeup_attempted) || flag_read(adapter->ps_state) != PS_STATE_AWAKE ||
                       adapter->tx_blocked == 1) {
                end = true;
            } else if (!flag_read(adapter->scan_in_progress) && !flag_read(adapter->data_sent) &&
                       (!wlan_bypass_tx_list_empty(adapter) || !wlan_wmm_lists_empty(adapter))) {
                // transmit work: go on
            } else if (flag_read(adapter->cmd_sent) || wlan_cmd_in_flight(adapter) || pending_q_empty(adapter)) {
                end = true;
            }
        }
        // Expired reorder entries are flushed on every turn, even one about to end, unless
        // processing is stopping.
        if (!stopping(adapter)) wlan_11n_flush_expired(adapter);
        if (!end) {
            ULONG handled = 0;
            // An empty queue is passed without its lock: a buffer queued meanwhile is found by the end-of-pass
            // check, which looks at the queue under the main-process lock.
            cora_list* rx = &adapter->rx_data_q;
            // Buffers are taken until the queue is empty, and os_recv_flush is called once for the
            // whole batch.
            while (cora_list_node* node = util_list_empty(rx) ? nullptr : wlan_list_dequeue(adapter, rx)) {
                wlan_usb_deaggr_rx_pkt(adapter, cora_container<cora_buffer>(node));
                ++handled;
            }
            if (handled != 0 && adapter->callbacks.os_recv_flush != nullptr)
                adapter->callbacks.os_recv_flush(adapter->os_handle);

            if (flag_read(adapter->cmd_resp_received)) {
                // The flag is cleared before the response is processed, so a response arriving
                // during processing raises it again.
                flag_write(adapter->cmd_resp_received, 0);
                wlan_process_cmdresp(adapter);
                // The first response processed after initialisation moves the device to READY, so
                // wlan_init_fw_complete runs only once.
                if (flag_read(adapter->hw_status) == CORA_HW_INIT_DONE) {
                    flag_write(adapter->hw_status, CORA_HW_READY);
                    wlan_init_fw_complete(adapter);
                }
            }
            if (flag_read(adapter->event_received)) wlan_process_event(adapter);
            if (flag_read(adapter->sleep_cfm_resp_posted)) wlan_take_sleep_confirm_resp(adapter);
            if (flag_read(adapter->ps_state) == PS_STATE_PRE_SLEEP && !flag_read(adapter->cmd_sent) &&
                !wlan_cmd_in_flight(adapter))
                wlan_check_ps_cond(adapter);
            // Commands and transmit are skipped while the device is not awake or transmit is
            // blocked. The next turn's checks end the pass if nothing more arrives.
            if (flag_read(adapter->ps_state) != PS_STATE_AWAKE || adapter->tx_blocked == 1) continue;

            if (!flag_read(adapter->cmd_sent) && !wlan_cmd_in_flight(adapter)) {
                // A failure to send cancels pending commands for every BSS and ends the pass,
                // returning failure.
                if (wlan_exec_next_cmd(adapter) == CORA_STATUS_FAILURE) {
                    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
                    ret = CORA_STATUS_FAILURE;
                    end = true;
                }
            }
        }
        // Transmit runs only with no scan in progress: the bypass queue first, then the WMM queues
        // if data_sent is still clear.
        if (!end && !flag_read(adapter->scan_in_progress)) {
            if (!flag_read(adapter->data_sent) && !wlan_bypass_tx_list_empty(adapter)) {
                PRINTM(CORA_PRINT_INFO, "cora_send_pkt(): deq(bybass_txq)\n");
                wlan_process_bypass_tx(adapter);
                // Sending bypass traffic while host sleep is activated clears hs_configured and
                // calls wlan_host_sleep_activated_event with 0.
                if (flag_read(adapter->hs_activated) == 1) {
                    flag_write(adapter->hs_configured, 0);
                    wlan_host_sleep_activated_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY), 0);
                }
            }
            if (!flag_read(adapter->scan_in_progress) && !flag_read(adapter->data_sent) &&
                !wlan_wmm_lists_empty(adapter)) {
                // While host sleep is activated or configured, queued WMM data is held back and
                // the pass ends after logging.
                if (flag_read(adapter->hs_activated) || flag_read(adapter->hs_configured)) {
                    cora_private* first = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
                    PRINTM(CORA_PRINT_INFO, "STA tx_pkt_queued: %d\n",
                           first != nullptr ? static_cast<int>(first->tx_pkt_queued.value) : 0);
                    PRINTM(CORA_PRINT_INFO, "hs_activated: %d, hs_configured: %d\n", flag_read(adapter->hs_activated),
                           flag_read(adapter->hs_configured));
                    end = true;
                } else {
                    wlan_wmm_process_tx(adapter);
                }
            }
        }
        // A null packet is sent only when no command or transmit work remains. null_packet_due is
        // cleared only on success, so a failed send is tried on a later pass; the turn ends either
        // way.
        if (!end && flag_read(adapter->null_packet_due) && !flag_read(adapter->cmd_sent) &&
            !wlan_cmd_in_flight(adapter) && pending_q_empty(adapter) && wlan_bypass_tx_list_empty(adapter) &&
            wlan_wmm_lists_empty(adapter)) {
            cora_private* station = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_STA);
            if (station != nullptr && wlan_send_null_packet(station, 0x09) == CORA_STATUS_SUCCESS)
                flag_write(adapter->null_packet_due, 0);
            end = true;
        }
        if (!end) continue;

        // End of pass: leave only when nothing was received, kicked for or asked for meanwhile (or processing
        // must stop).
        wlan_spin_lock(adapter, adapter->main_proc_lock);
        // The drop request is taken and cleared under the lock, but wlan_drop_timed_out_cmd runs
        // after the lock is released, followed by another turn.
        const bool drop = adapter->drop_timed_out != 0;
        adapter->drop_timed_out = 0;
        // The pass ends only with no drop, no host-sleep cancel and no deferred request, and then
        // only when stopping or when nothing was kicked for or received. Clearing
        // main_process_running under the same lock lets a later kick start a pass of its own.
        if (!drop && !flag_read(adapter->hs_cancel_posted) && !deferred_waiting(adapter) &&
            (stopping(adapter) || (!adapter->main_process_again && !something_received(adapter)))) {
            adapter->main_process_running = 0;
            wlan_spin_unlock(adapter, adapter->main_proc_lock);
            break;
        }
        adapter->main_process_again = 0;
        wlan_spin_unlock(adapter, adapter->main_proc_lock);
        if (drop) wlan_drop_timed_out_cmd(adapter);
    }
    if (flag_read(adapter->hw_status) == CORA_HW_SHUTDOWN_REQUESTED) cora_shutdown_fw(adapter);
    return ret;
}

cora_status wlan_process_event(cora_adapter* adapter) {
    cora_status ret = CORA_STATUS_SUCCESS;
    cora_debug_info& dbg = adapter->dbg;
    // The index advances once per call, not once per event, wrapping at CORA_DBG_RING. Events
    // handled in one call all write the same slot, so the ring keeps the last event of each call.
    dbg.last_event_index = static_cast<USHORT>((dbg.last_event_index + 1) % CORA_DBG_RING);
    // Cleared before the queue is drained: cora_recv raises the flag after queueing, so a flag raised for an event
    // this loop already took must not outlive it (the pass would never end), while a later event raises it again.
    flag_write(adapter->event_received, 0);
    while (!util_list_empty(&adapter->event_q)) {
        cora_list_node* node = wlan_list_dequeue(adapter, &adapter->event_q);
        if (node == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "Invalid buffer pointer in wlan_process_event\n");
            break;
        }
        auto* buffer = cora_container<cora_buffer>(node);
        const UCHAR* bytes = cora_buffer_bytes(buffer);
        const ULONG length = buffer->data_len;
        // cora_recv queued only transfers holding the event word.
        const ULONG word = length >= EVENT_HEADER_SIZE ? rd_le32(bytes) : 0;
        cora_private* priv = wlan_find_priv_by_num_type(adapter, static_cast<UCHAR>((word >> 16) & 0xF),
                                                        static_cast<UCHAR>((word >> 24) & 0xFF));
        // When no interface matches the number and type, the first interface of any role takes the
        // event.
        if (priv == nullptr) priv = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
        // With no interface or no full header, the buffer is returned without being handled.
        if (priv == nullptr || length < EVENT_HEADER_SIZE) {
            wlan_recv_complete(adapter, buffer, CORA_USB_EP_CMD_EVENT, CORA_STATUS_SUCCESS);
            continue;
        }
        buffer->bss_index = priv->bss_index;
        adapter->current_event_id = word & 0xFFFF;
        dbg.last_event[dbg.last_event_index] = static_cast<USHORT>(adapter->current_event_id);
        PRINTM(CORA_PRINT_INFO, "Received event 0x%x\n", adapter->current_event_id);
        // A body too long for an event record is logged, and the buffer is returned without
        // calling any handler.
        if (length - EVENT_HEADER_SIZE > CORA_EVENT_RECORD_BODY_MAX) {
            PRINTM(CORA_PRINT_ERROR, "Event 0x%x with a %lu-byte body is longer than an event record holds\n",
                   adapter->current_event_id, static_cast<unsigned long>(length - EVENT_HEADER_SIZE));
            adapter->current_event_id = 0;
            wlan_recv_complete(adapter, buffer, CORA_USB_EP_CMD_EVENT, CORA_STATUS_SUCCESS);
            continue;
        }
        adapter->current_event_buf = buffer;
        // A body left over from an earlier event must not be mistaken for this one's.
        wlan_memset(adapter, adapter->current_event_body, 0, sizeof(adapter->current_event_body));
        const ULONG body_len = length - EVENT_HEADER_SIZE;
        // A zero-length body copies nothing and leaves the zeroed record.
        if (body_len >= 1)
            wlan_memcpy(adapter, adapter->current_event_body, bytes + EVENT_HEADER_SIZE, body_len);
        if (adapter->current_event_id != 0x000A) {
            cora_time now = wlan_get_time(adapter);
            PRINTM(CORA_PRINT_EVENT, "%lu.%lu : Event: 0x%x\n", static_cast<unsigned long>(now.sec),
                   static_cast<unsigned long>(now.usec), adapter->current_event_id);
        }
        // Only the last handled event's status is returned; if no event reached a handler, the
        // result is success.
        ret = priv->ops.process_event(priv);
        // The buffer is returned and the current_event_ fields are cleared after each handler, so
        // they refer only to the event being handled.
        wlan_recv_complete(adapter, buffer, CORA_USB_EP_CMD_EVENT, CORA_STATUS_SUCCESS);
        adapter->current_event_id = 0;
        adapter->current_event_buf = nullptr;
    }
    return ret;
}

// Fails without an interface or without the OS callback. With no event given, a body-less event
// carrying the interface's BSS index is built on the stack and passed for the length of the call.
cora_status wlan_recv_event(cora_private* priv, ULONG event_id, cora_event* event) {
    if (priv == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    cora_event empty{};
    if (event == nullptr) {
        empty.bss_index = priv->bss_index;
        empty.event_id = event_id;
        empty.event_len = 0;
        event = &empty;
    }
    if (adapter->callbacks.os_recv_event == nullptr) return CORA_STATUS_FAILURE;
    return adapter->callbacks.os_recv_event(adapter->os_handle, event);
}

void wlan_flush_event_queue(cora_adapter* adapter) {
    // A head whose next is null, as util_list_head_free leaves it, is skipped. Otherwise every
    // queued buffer is returned with CORA_STATUS_CANCELED.
    if (adapter->event_q.link.next == nullptr) return;
    while (cora_list_node* node = wlan_list_dequeue(adapter, &adapter->event_q))
        wlan_recv_complete(adapter, cora_container<cora_buffer>(node), CORA_USB_EP_CMD_EVENT, CORA_STATUS_CANCELED);
}

cora_status wlan_send_host_wakeup_reason_event(cora_private* priv, ULONG reason, ULONG pattern_id, ULONG third) {
    if (priv == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    constexpr ULONG kBodyLen = 12;
    // The event is the header up to body plus 12 bytes: reason, pattern_id and third as
    // little-endian 32-bit words. It is freed as soon as wlan_recv_event returns.
    const ULONG size = static_cast<ULONG>(offsetof(cora_event, body)) + kBodyLen;
    auto* event = static_cast<cora_event*>(wlan_malloc(adapter, size, 0));
    if (event == nullptr) return CORA_STATUS_FAILURE;
    event->bss_index = priv->bss_index;
    event->event_id = CORA_EVENT_HOST_WAKEUP_REASON;
    event->event_len = kBodyLen;
    UCHAR* body = reinterpret_cast<UCHAR*>(event) + offsetof(cora_event, body);
    wr_le32(body, reason);
    wr_le32(body + 4, pattern_id);
    wr_le32(body + 8, third);
    cora_status ret = wlan_recv_event(priv, CORA_EVENT_HOST_WAKEUP_REASON, event);
    wlan_mfree(adapter, event);
    return ret;
}
