// The core's entry points: registration, firmware start and stop, receive, send and request entries, core buffers.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

// The print routine every adapter shares; cora_register sets it from the registration's os_print
// and writes it only when it differs, so a print already under way in another adapter's context
// sees either the same routine or the new one.
void (*g_cora_print)(void* handle, ULONG level, const char* format, ...) = nullptr;
void (*g_cora_assert)(void* handle, ULONG condition) = nullptr;
// The print filter cora_set_print_filter publishes; levels is cleared first and stored last, so a
// reader that loads levels with acquire and finds it non-null also sees the enabled table stored
// with it.
const ULONG* g_cora_print_levels = nullptr;
const ULONG* g_cora_print_enabled = nullptr;

namespace {

// Data in every core buffer starts on an 8-byte boundary, on both allocation paths.
constexpr ULONG kBufferAlign = 8;

// a + b into *sum; false when it does not fit 32 bits.
bool add_sizes(ULONG* sum, ULONG a, ULONG b) {
    // Checked before adding, so the sum cannot wrap: a = 0xFFFFFFF0 and b = 0x20 fails, because
    // 0xFFFFFFFF - 0x20 = 0xFFFFFFDF is below a.
    if (a > 0xFFFFFFFFu - b) return false;
    *sum = a + b;
    return true;
}

// Slots cora_register reports when the OS side left them empty, in the order it checks them.
bool slot_missing(const cora_callbacks& cb, ULONG slot) {
    // Slot numbers not listed, such as 7 or 10, fall to the default and never count as missing.
    switch (slot) {
    case 1: return cb.os_init_fw_complete == nullptr;
    case 2: return cb.os_shutdown_fw_complete == nullptr;
    case 3: return cb.os_send_packet_complete == nullptr;
    case 4: return cb.os_tx_resume == nullptr;
    case 5: return cb.os_recv_complete == nullptr;
    case 6: return cb.os_recv_packet == nullptr;
    case 8: return cb.os_recv_event == nullptr;
    case 9: return cb.os_ioctl_complete == nullptr;
    case 12: return cb.os_write_data_async == nullptr;
    case 14: return cb.os_write_data_sync == nullptr;
    case 15: return cb.os_read_data_sync == nullptr;
    case 18: return cb.os_mfree == nullptr;
    case 20: return cb.os_memcpy == nullptr;
    case 22: return cb.os_memcmp == nullptr;
    case 23: return cb.os_get_system_time == nullptr;
    case 24: return cb.os_init_timer == nullptr;
    case 25: return cb.os_free_timer == nullptr;
    case 26: return cb.os_start_timer == nullptr;
    case 27: return cb.os_stop_timer == nullptr;
    case 28: return cb.os_init_lock == nullptr;
    case 29: return cb.os_free_lock == nullptr;
    case 30: return cb.os_spin_lock == nullptr;
    case 31: return cb.os_spin_unlock == nullptr;
    case 35: return cb.os_ulong_add == nullptr;
    default: return false;
    }
}

// 24 slots, asserted in this order; slot 5 comes after 12 on purpose, since the order is the order
// in which missing slots are reported.
constexpr ULONG kAssertedSlots[] = {1, 2, 3, 4, 6, 8, 9, 12, 5, 14, 15, 18, 20, 22, 23, 24,
                                    25, 26, 27, 28, 29, 30, 31, 35};

// mfree and handle are passed in rather than read from the adapter, because the adapter record is
// itself freed last and can no longer be read once it has been freed; every row is cleared, active
// or not.
void free_records(cora_adapter* adapter, cora_status (*mfree)(void*, void*), void* handle) {
    for (ULONG i = 0; i < CORA_MAX_BSS_NUM; ++i) {
        if (adapter->priv[i] != nullptr) mfree(handle, adapter->priv[i]);
        adapter->priv[i] = nullptr;
    }
    mfree(handle, adapter);
}

}  // namespace

// Core-memory path: one block holds the header and then the data, with total = sizeof(cora_buffer)
// + 7 + data_size, so rounding the data start up by as much as 7 bytes stays inside the block;
// this path sets no head room and data_offset is 0. OS path: the total asks for head_room + 8
// extra bytes to cover the padding.
cora_buffer* wlan_alloc_cora_buffer(cora_adapter* adapter, ULONG data_size, ULONG head_room, ULONG alloc_flag) {
    if (adapter == nullptr) return nullptr;
    if (alloc_flag == CORA_ALLOC_FROM_MEMORY) {
        ULONG total = 0;
        if (!add_sizes(&total, static_cast<ULONG>(sizeof(cora_buffer)) + kBufferAlign - 1, data_size)) return nullptr;
        auto* block = static_cast<UCHAR*>(wlan_malloc(adapter, total, CORA_MALLOC_FLAG_BUFFER));
        if (block == nullptr) return nullptr;
        auto* buffer = reinterpret_cast<cora_buffer*>(block);
        wlan_memset(adapter, buffer, 0, sizeof(cora_buffer));
        auto data_addr = reinterpret_cast<ULONG_PTR>(block + sizeof(cora_buffer));
        data_addr = (data_addr + kBufferAlign - 1) & ~static_cast<ULONG_PTR>(kBufferAlign - 1);
        buffer->data = reinterpret_cast<UCHAR*>(data_addr);
        buffer->data_offset = 0;
        buffer->data_len = data_size;
        buffer->flags |= CORA_BUF_FLAG_CORE_MEMORY;
        return buffer;
    }
    cora_buffer* buffer = nullptr;
    ULONG total = 0;
    if (adapter->callbacks.os_alloc_cora_buffer == nullptr || !add_sizes(&total, data_size, head_room) ||
        !add_sizes(&total, total, kBufferAlign) ||
        adapter->callbacks.os_alloc_cora_buffer(adapter->os_handle, total, &buffer) != CORA_STATUS_SUCCESS ||
        buffer == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate 'cora_buffer'\n");
        return nullptr;
    }
    // The head room, then up to the next aligned address.
    const auto start = reinterpret_cast<ULONG_PTR>(buffer->data) + head_room;
    // (0 - start) & 7 is the distance to the next 8-byte boundary: with data at 0x1003 and
    // head_room 16, start is 0x1013, the pad is 5, and data_offset is 21, which gives 0x1018.
    buffer->data_offset = head_room + static_cast<ULONG>((0 - start) & (kBufferAlign - 1));
    buffer->data_len = data_size;
    buffer->flags = 0;
    buffer->parent_buffer = nullptr;  // the OS side promises no other field
    return buffer;
}

// The flag set on the core path decides the owner: core memory goes back as one block to
// wlan_mfree; anything else goes to the OS free slot when there is one. Null arguments are
// ignored.
void wlan_free_cora_buffer(cora_adapter* adapter, cora_buffer* buffer) {
    if (adapter == nullptr || buffer == nullptr) return;
    if ((buffer->flags & CORA_BUF_FLAG_CORE_MEMORY) != 0) {
        wlan_mfree(adapter, buffer);
    } else if (adapter->callbacks.os_free_cora_buffer != nullptr) {
        adapter->callbacks.os_free_cora_buffer(adapter->os_handle, buffer);
    }
}

// Passing null for either table leaves no filter; there is no way to install half of one.
void cora_set_print_filter(const ULONG* levels, const ULONG* enabled) {
    // Cleared or set whole: a print between the two stores sees no filter, never half of one.
    __atomic_store_n(&g_cora_print_levels, static_cast<const ULONG*>(nullptr), __ATOMIC_RELEASE);
    if (levels == nullptr || enabled == nullptr) return;
    __atomic_store_n(&g_cora_print_enabled, enabled, __ATOMIC_RELEASE);
    __atomic_store_n(&g_cora_print_levels, levels, __ATOMIC_RELEASE);
}

cora_status cora_register(const cora_registration* registration, cora_adapter** out) {
    CORA_ASSERT(registration != nullptr);
    CORA_ASSERT(out != nullptr);
    // The print and assert routines are set before ENTER and the asserts below, so the tracing and
    // asserts of this very call already reach the OS side.
    if (registration != nullptr) {
        CORA_ASSERT(registration->callbacks.os_print != nullptr);
        // Another adapter's completions may be printing: a slot that already holds the routine is left alone.
        // The filter belongs to the OS side that sets it after its registration.
        cora_set_print_filter(nullptr, nullptr);
        if (g_cora_print != registration->callbacks.os_print) g_cora_print = registration->callbacks.os_print;
        if (g_cora_assert != registration->callbacks.os_assert) g_cora_assert = registration->callbacks.os_assert;
    }
    ENTER();
    if (registration == nullptr || out == nullptr) return CORA_STATUS_FAILURE;

    const cora_callbacks& reg_cb = registration->callbacks;
    // CORA_ASSERT yields the condition, so an absent slot both reports and fails registration.
    bool have_malloc = CORA_ASSERT(reg_cb.os_malloc != nullptr);
    bool have_memset = CORA_ASSERT(reg_cb.os_memset != nullptr);
    bool have_memmove = CORA_ASSERT(reg_cb.os_memmove != nullptr);
    // The record cannot be built, cleared or filled without these three, nor given back without slot 18.
    if (!have_malloc || !have_memset || !have_memmove || reg_cb.os_mfree == nullptr) return CORA_STATUS_FAILURE;

    void* block = nullptr;
    // The adapter record comes straight from the registration's os_malloc, because wlan_malloc
    // works through the adapter's own callbacks, which do not exist yet.
    if (reg_cb.os_malloc(registration->os_handle, sizeof(cora_adapter), 0, &block) != CORA_STATUS_SUCCESS ||
        block == nullptr)
        return CORA_STATUS_FAILURE;
    auto* adapter = static_cast<cora_adapter*>(block);
    // Zeroed before the callbacks are copied in; every field not set below starts at zero,
    // including max_tx_buf_setting when the requested size is not one of the three accepted.
    reg_cb.os_memset(registration->os_handle, adapter, 0, sizeof(cora_adapter));
    reg_cb.os_memmove(registration->os_handle, &adapter->callbacks, &reg_cb, sizeof(cora_callbacks));
    // Missing optional slots are only asserted and do not fail registration; the four checked
    // above are the only hard requirements.
    for (ULONG slot : kAssertedSlots) CORA_ASSERT(!slot_missing(adapter->callbacks, slot));

    adapter->os_handle = registration->os_handle;
    adapter->init_cmd_mode = registration->init_cmd_mode;
    adapter->auto_deep_sleep_mode = registration->auto_deep_sleep_mode;
    adapter->ps_mode_setting = registration->ps_mode_setting;
    CORA_ASSERT(registration->ps_param_mode < 4);
    adapter->ps_param_mode_setting = registration->ps_param_mode;
    if (registration->max_tx_buf_setting == 0x800 || registration->max_tx_buf_setting == 0x1000 ||
        registration->max_tx_buf_setting == 0x2000)
        adapter->max_tx_buf_setting = registration->max_tx_buf_setting;
    adapter->cfg_11d_setting = registration->cfg_11d_setting;
    adapter->tx_bf_cap_setting = registration->tx_bf_cap_setting;

    adapter->interface_count = 0;
    bool failed = false;
    // Each active row gets a record at its own index, while interface_count counts the active
    // rows; the check after the loop therefore fails registration unless the active rows are rows
    // 0..n-1 with no gap.
    for (ULONG row = 0; row < CORA_MAX_BSS_NUM && !failed; ++row) {
        adapter->priv[row] = nullptr;
        const cora_bss_attr& attr = registration->bss_attr[row];
        if (attr.active != 1) continue;
        auto* priv = static_cast<cora_private*>(wlan_malloc(adapter, sizeof(cora_private), 0));
        if (priv == nullptr) {
            failed = true;
            break;
        }
        adapter->priv[row] = priv;
        adapter->interface_count++;
        wlan_memset(adapter, priv, 0, sizeof(cora_private));
        priv->adapter = adapter;
        priv->bss_type = static_cast<UCHAR>(attr.bss_type);
        priv->frame_type = static_cast<UCHAR>(attr.frame_type);
        priv->bss_priority = static_cast<UCHAR>(attr.bss_priority);
        // Only a micro-AP BSS type gets the micro-AP role. The ops table is matched on the role's
        // low bit and the loop does not stop at a match, so when two tables carry the same role,
        // the last one copies over the earlier.
        priv->bss_role = attr.bss_type == CORA_BSS_TYPE_UAP ? CORA_BSS_ROLE_UAP : CORA_BSS_ROLE_STA;
        priv->bss_index = static_cast<UCHAR>(row);
        priv->bss_num = static_cast<UCHAR>(attr.bss_num);
        priv->data_endpoint = CORA_USB_EP_DATA;
        for (ULONG t = 0; cora_ops_tables[t] != nullptr; ++t) {
            if (cora_ops_tables[t]->bss_role == (priv->bss_role & 1U))
                wlan_memmove(adapter, &priv->ops, cora_ops_tables[t], sizeof(cora_operations));
        }
    }
    // A priority row outside the table would index past it.
    for (ULONG i = 0; i < adapter->interface_count && !failed; ++i)
        if (!CORA_ASSERT(adapter->priv[i] != nullptr && adapter->priv[i]->bss_priority < CORA_MAX_BSS_NUM))
            failed = true;

    // Each start-up step runs only if every earlier one succeeded; on any failure all three
    // teardowns run, in reverse order, whichever step failed, and then the records are freed.
    if (!failed && wlan_init_lock_list(adapter) != CORA_STATUS_SUCCESS) failed = true;
    if (!failed && wlan_allocate_adapter(adapter) != CORA_STATUS_SUCCESS) failed = true;
    if (!failed && wlan_init_timer(adapter) != CORA_STATUS_SUCCESS) failed = true;
    if (failed) {
        PRINTM(CORA_PRINT_INFO, "Leave cora_register with error\n");
        wlan_free_timer(adapter);
        wlan_free_adapter(adapter);
        wlan_free_lock_list(adapter);
        free_records(adapter, reg_cb.os_mfree, registration->os_handle);
        return CORA_STATUS_FAILURE;
    }
    *out = adapter;
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// Teardown order: timers first, then the adapter's pools, then each interface's beacon copy and
// priority table, which still need the lists, then the locks, and the records last.
cora_status cora_unregister(cora_adapter* adapter) {
    ENTER();
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // No timer may fire into the command pool or the scan table while they are freed.
    wlan_free_timer(adapter);
    wlan_free_adapter(adapter);
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        if (adapter->priv[i] == nullptr) continue;
        wlan_release_curr_bcn(adapter->priv[i]);
        // Priority nodes of a start-up that was never shut down would otherwise be lost with the lists.
        wlan_delete_bsspriotbl(adapter->priv[i]);
    }
    wlan_free_lock_list(adapter);
    void* handle = adapter->os_handle;
    // The free routine and handle are copied out before the adapter record that holds them is
    // freed.
    cora_status (*mfree)(void*, void*) = adapter->callbacks.os_mfree;
    if (mfree != nullptr) free_records(adapter, mfree, handle);
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

cora_status cora_dnld_fw(cora_adapter* adapter, const cora_fw_image* image) {
    ENTER();
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // A null image is success with nothing downloaded.
    if (image == nullptr) return CORA_STATUS_SUCCESS;
    cora_status ret = wlan_dnld_fw(adapter, image);
    if (ret != CORA_STATUS_SUCCESS) PRINTM(CORA_PRINT_ERROR, "wlan_dnld_fw fail ret=0x%x\n", static_cast<unsigned>(ret));
    LEAVE();
    return ret;
}

// Only reports; no adapter state changes.
cora_status cora_report_fw_running(cora_adapter* adapter) {
    (void)adapter;
    PRINTM(CORA_PRINT_MSG, "WLAN FW already running! \n");
    return CORA_STATUS_SUCCESS;
}

cora_status cora_init_fw(cora_adapter* adapter) {
    ENTER();
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // hw_status is set to initializing before the firmware start-up chain runs.
    flag_write(adapter->hw_status, CORA_HW_INITIALIZING);
    cora_status ret = wlan_init_fw(adapter);
    PRINTM(CORA_PRINT_INFO, "wlan_init_fw returned ret=0x%x\n", static_cast<unsigned>(ret));
    LEAVE();
    return ret;
}

cora_status cora_shutdown_fw(cora_adapter* adapter) {
    ENTER();
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // An unlocked first check makes a repeated shutdown return early; the state is checked again
    // under the lock because another caller can move it in between.
    if (flag_read(adapter->hw_status) == CORA_HW_SHUT_DOWN || flag_read(adapter->hw_status) == CORA_HW_SHUTTING_DOWN)
        return CORA_STATUS_SUCCESS;
    // Checked and moved on under the main-process lock: the end of a pass and a second caller then see one answer.
    bool locked = wlan_spin_lock(adapter, adapter->main_proc_lock) == CORA_STATUS_SUCCESS;
    if (flag_read(adapter->hw_status) == CORA_HW_SHUT_DOWN || flag_read(adapter->hw_status) == CORA_HW_SHUTTING_DOWN) {
        if (locked) wlan_spin_unlock(adapter, adapter->main_proc_lock);
        return CORA_STATUS_SUCCESS;
    }
    flag_write(adapter->hw_status, CORA_HW_SHUTDOWN_REQUESTED);
    bool running = adapter->main_process_running != 0;
    // With a pass running, the state stays at shutdown-requested and PENDING is returned, leaving
    // the rest to the end of that pass; otherwise the state moves to shutting-down and the work
    // goes on here.
    if (!running) flag_write(adapter->hw_status, CORA_HW_SHUTTING_DOWN);
    if (locked) wlan_spin_unlock(adapter, adapter->main_proc_lock);
    if (running) {
        PRINTM(CORA_PRINT_WARN, "cora main processing is still running\n");
        return CORA_STATUS_PENDING;
    }
    PRINTM(CORA_PRINT_INFO, "Shutdown cora...\n");
    for (ULONG i = 0; i < adapter->interface_count; ++i)
        if (adapter->priv[i] != nullptr) wlan_release_priv_resources(adapter->priv[i]);
    // Received data still queued is completed back to the OS as failed, because nothing will
    // process it after this point.
    while (cora_list_node* node = wlan_list_dequeue(adapter, &adapter->rx_data_q))
        wlan_recv_complete(adapter, cora_container<cora_buffer>(node), CORA_USB_EP_DATA, CORA_STATUS_FAILURE);
    // Taking and then releasing adapter_lock waits for any current holder to leave before
    // completion is reported.
    if (wlan_spin_lock(adapter, adapter->adapter_lock) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    if (wlan_spin_unlock(adapter, adapter->adapter_lock) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    cora_status ret = wlan_report_shutdown_complete(adapter);
    LEAVE();
    return ret;
}

cora_status cora_cancel_cmds(cora_adapter* adapter) {
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // The command timer must not time out the command in flight while it is completed here.
    wlan_stop_timer(adapter, &adapter->cmd_timer);
    wlan_cancel_all_cmds(adapter);
    return CORA_STATUS_SUCCESS;
}

cora_status cora_send_packet(cora_adapter* adapter, cora_buffer* buffer) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    // An out-of-range index refuses the packet with an error word and leaves ownership with the
    // caller.
    if (!CORA_ASSERT(buffer->bss_index < adapter->interface_count)) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        return CORA_STATUS_FAILURE;
    }
    // flags is overwritten, not ORed, so a buffer from the OS never carries the core-memory flag
    // into wlan_free_cora_buffer.
    buffer->flags = CORA_BUF_FLAG_OS_TX;
    cora_private* priv = adapter->priv[buffer->bss_index];
    // While port control is on, EAPOL frames take the bypass queue and every other frame takes the
    // WMM queues; both report PENDING, and completion comes later.
    if (flag_read(priv->role.port_ctrl_mode) != 0 &&
        wlan_frame_is_eapol(priv, cora_buffer_bytes(buffer), buffer->data_len)) {
        PRINTM(CORA_PRINT_INFO, "cora_send_pkt(): enq(bybass_txq)\n");
        wlan_add_buf_bypass_txqueue(adapter, buffer);
    } else {
        wlan_wmm_add_buf_txqueue(adapter, buffer);
    }
    return CORA_STATUS_PENDING;
}

cora_status cora_write_data_async_complete(cora_adapter* adapter, cora_buffer* buffer, ULONG port, cora_status status) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    cora_timer& host_beat = adapter->host_hb_timer;
    // Each successful write while the host heart-beat timer is armed counts up, stopping at 2.
    if (status == CORA_STATUS_SUCCESS && flag_read(host_beat.armed) && flag_read(host_beat.count) < 2)
        flag_write(host_beat.count, flag_read(host_beat.count) + 1);
    // Command-port writes only clear cmd_sent and free the buffer; data completion, TX resume and
    // the main-process kick are for the data port.
    if (port == CORA_USB_EP_CMD_EVENT) {
        flag_write(adapter->cmd_sent, 0);
        PRINTM(CORA_PRINT_CMD, "cora_write_data_async_complete: CMD\n");
        wlan_free_cora_buffer(adapter, buffer);
        return CORA_STATUS_SUCCESS;
    }
    cora_status ret = wlan_write_data_complete(adapter, buffer, status);
    if (adapter->callbacks.os_tx_resume != nullptr) adapter->callbacks.os_tx_resume(adapter->os_handle);
    // A data write's end asks for a pass only when one has work (frames it held back, commands, received data):
    // a pass per completion would mostly find nothing.
    if (adapter->callbacks.os_main_process_kick != nullptr && wlan_main_process_has_work(adapter))
        adapter->callbacks.os_main_process_kick(adapter->os_handle);
    return ret;
}

cora_status cora_recv(cora_adapter* adapter, cora_buffer* buffer, ULONG port) {
    if (!CORA_ASSERT(adapter != nullptr) || !CORA_ASSERT(buffer != nullptr)) return CORA_STATUS_FAILURE;
    // After the shutdown nothing would ever give a queued transfer back: it stays the caller's.
    if (flag_read(adapter->hw_status) == CORA_HW_SHUTTING_DOWN || flag_read(adapter->hw_status) == CORA_HW_SHUT_DOWN) {
        buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        return CORA_STATUS_FAILURE;
    }
    // Any received transfer resets the device heart-beat count while that timer is armed.
    if (flag_read(adapter->device_hb_timer.armed)) flag_write(adapter->device_hb_timer.count, 0);
    // Only posted here; the main process performs the cancel.
    if (flag_read(adapter->hs_activated)) wlan_post_auto_cancel_host_sleep(adapter);
    return wlan_usb_recv(adapter, buffer, port);
}

UCHAR cora_is_cmd_downloaded(cora_adapter* adapter) {
    if (adapter == nullptr) return 0;
    // Answers 1 or 0 without the command lock, through the atomic read of curr_cmd.
    return wlan_cmd_in_flight(adapter) ? 1 : 0;
}

cora_status handle_cancel_cmd(cora_adapter* adapter) {
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    // The timeout routine runs first, synchronously; then the command in flight is taken and
    // cleared under the command lock. FAILURE means nothing was in flight.
    wlan_cmd_timeout_func(adapter);
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* node = adapter->curr_cmd;
    wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    if (node == nullptr) return CORA_STATUS_FAILURE;
    // A status already set on the request is kept; only an unset one becomes a timeout.
    if (node->ioctl_req != nullptr && node->ioctl_req->status_word == 0)
        node->ioctl_req->status_word = CORA_ERROR_CMD_TIMEOUT;
    wlan_insert_cmd_to_free_q(adapter, node);
    flag_write(adapter->cmd_sent, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status cora_cancel_timed_out_cmd(cora_adapter* adapter) {
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    wlan_request_cmd_lock(adapter);
    // EMPTY when no timed-out command is being held. Otherwise this only sets drop_timed_out,
    // which the main process picks up through wlan_drop_timed_out_cmd.
    const bool held = adapter->timed_out_held != 0;
    wlan_release_cmd_lock(adapter);
    if (!held) return CORA_STATUS_EMPTY;
    // The main process drops it: requests complete there, one at a time.
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    adapter->drop_timed_out = 1;
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
    return CORA_STATUS_SUCCESS;
}

// wlan_recv_packet_complete reports a null argument.
cora_status cora_recv_packet_complete(cora_adapter* adapter, cora_buffer* buffer, cora_status status) {
    return wlan_recv_packet_complete(adapter, buffer, status);
}

cora_status cora_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!CORA_ASSERT(adapter != nullptr)) return CORA_STATUS_FAILURE;
    if (request == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CORA IOCTL information buffer is NULL\n");
        return CORA_STATUS_FAILURE;
    }
    // A cancel is handled before the index check. It is first removed from the deferred slot, so a
    // pass cannot pick it up, and then from the pending commands.
    if (request->action == CORA_ACT_CANCEL) {
        wlan_forget_deferred_request(adapter, request);
        wlan_cancel_pending_ioctl(adapter, request);
        return CORA_STATUS_SUCCESS;
    }
    if (!CORA_ASSERT(request->bss_index < adapter->interface_count)) {
        request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    cora_private* priv = adapter->priv[request->bss_index];
    // The role's ops table decides the dispatch; a role without an ioctl entry gets an
    // unknown-request error.
    if (priv->ops.ioctl == nullptr) {
        request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
        return CORA_STATUS_FAILURE;
    }
    return priv->ops.ioctl(adapter, request);
}

cora_status cora_get_adapter_size(void* ignored, ULONG* size) {
    (void)ignored;
    // A null size pointer is ignored and still returns success.
    if (size != nullptr) *size = static_cast<ULONG>(sizeof(cora_adapter));
    return CORA_STATUS_SUCCESS;
}
