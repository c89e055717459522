// The command engine: the node pool, preparing and queueing commands, sending one at a time, responses, time-outs, cancels.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// The command timer is started after each download except a soft reset; when it expires it runs
// wlan_cmd_timeout_func.
constexpr ULONG kCmdTimeoutMs = 10000;

// Commands whose bytes may carry keys or passphrases are never dumped, nor raw commands and their answers.
bool may_dump(USHORT code, bool raw) {
    // Raw host commands are never dumped, because this code cannot tell what their bytes hold.
    if (raw) return false;
    // The code is masked so a response code, which carries the response bit, matches the same case
    // as its command.
    switch (code & HOST_CMD_CODE_MASK) {
    case HostCmd_CMD_802_11_KEY_MATERIAL:
    case HostCmd_CMD_RSN_REKEY_PARAMS:
    case HostCmd_CMD_UAP_SYS_CONFIGURE:
        return false;
    default:
        return true;
    }
}

// Takes the node out of curr_cmd when it is still there; only the caller that did so may free it.
bool take_curr_cmd(cora_adapter* adapter, cmd_ctrl_node* node) {
    // The check and the clear happen under the command lock. When response, time-out and drop
    // paths race, exactly one of them gets true and frees the node.
    wlan_request_cmd_lock(adapter);
    bool mine = adapter->curr_cmd == node && node != nullptr;
    if (mine) wlan_set_curr_cmd(adapter, nullptr);
    wlan_release_cmd_lock(adapter);
    return mine;
}

void set_status_word(cmd_ctrl_node* node, ULONG word) {
    // Does nothing for a null node or a node with no request, for example one already detached by
    // a cancel.
    if (node != nullptr && node->ioctl_req != nullptr) node->ioctl_req->status_word = word;
}

// Returns a node that never left to the free queue without completing its request.
void return_unused_node(cora_adapter* adapter, cmd_ctrl_node* node) {
    // ioctl_req is cleared first, so the request is not completed. The caller reports the failure
    // itself, with the status word already set.
    node->ioctl_req = nullptr;
    wlan_clean_cmd_node(adapter, node);
    wlan_list_push_back(adapter, &adapter->cmd_free_q, &node->link);
}

void fail_start_up(cora_adapter* adapter) {
    // Outside initialization this does nothing. During initialization it ends the start-up wait,
    // so the OS side is not left waiting.
    if (flag_read(adapter->hw_status) == CORA_HW_INITIALIZING) wlan_init_fw_complete(adapter);
}

}  // namespace

void wlan_request_cmd_lock(cora_adapter* adapter) { wlan_spin_lock(adapter, adapter->cmd_lock); }
void wlan_release_cmd_lock(cora_adapter* adapter) { wlan_spin_unlock(adapter, adapter->cmd_lock); }

// Bits 0 to 7 are the low byte of the incremented adapter counter, bits 8 to 11 are bss_num, and
// the bits from 12 up hold bss_type. For example, bss_num 1, bss_type 0 and a counter that becomes
// 0x125 give 0x0125. wlan_process_cmdresp decodes the same bits to find the interface.
USHORT wlan_next_cmd_seq(cora_adapter* adapter, const cora_private* priv) {
    adapter->seq_num++;
    return static_cast<USHORT>((((priv->bss_num & 0xF) | (priv->bss_type << 4)) << 8) | (adapter->seq_num & 0xFF));
}

cora_status wlan_alloc_cmd_buffer(cora_adapter* adapter) {
    // The pool is allocated once with CORA_CMD_POOL_SIZE nodes, and every node starts on the free
    // queue.
    adapter->cmd_pool = static_cast<cmd_ctrl_node*>(
        wlan_malloc(adapter, static_cast<ULONG>(sizeof(cmd_ctrl_node) * CORA_CMD_POOL_SIZE), CORA_MALLOC_FLAG_BUFFER));
    if (adapter->cmd_pool == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "ALLOC_CMD_BUF: Failed to allocate pcmd_array\n");
        return CORA_STATUS_FAILURE;
    }
    // Zeroing leaves cmd_buf and resp_buf null, so wlan_clean_cmd_node frees nothing for a node
    // that was never used.
    wlan_memset(adapter, adapter->cmd_pool, 0, static_cast<ULONG>(sizeof(cmd_ctrl_node) * CORA_CMD_POOL_SIZE));
    for (ULONG i = 0; i < CORA_CMD_POOL_SIZE; ++i) wlan_list_push_back(adapter, &adapter->cmd_free_q, &adapter->cmd_pool[i].link);
    return CORA_STATUS_SUCCESS;
}

void wlan_free_cmd_buffer(cora_adapter* adapter) {
    if (adapter->cmd_pool == nullptr) {
        PRINTM(CORA_PRINT_INFO, "FREE_CMD_BUF: cmd_pool is Null\n");
        return;
    }
    // Cleaning frees each node's command buffer and hands back any response buffer. Requests still
    // attached are dropped without being completed, because cleaning only clears the pointer.
    for (ULONG i = 0; i < CORA_CMD_POOL_SIZE; ++i) {
        cmd_ctrl_node* node = &adapter->cmd_pool[i];
        if (node->cmd_buf != nullptr) PRINTM(CORA_PRINT_INFO, "Free all the USB command buffer.\n");
        wlan_clean_cmd_node(adapter, node);
    }
    PRINTM(CORA_PRINT_INFO, "Free command pool.\n");
    wlan_mfree(adapter, adapter->cmd_pool);
    adapter->cmd_pool = nullptr;
    wlan_set_curr_cmd(adapter, nullptr);
    // The queues must not keep pointing into the freed pool.
    cora_list* queues[] = {&adapter->cmd_free_q, &adapter->cmd_pending_q, &adapter->scan_pending_q};
    // A queue whose next pointer is null was never initialized and is left alone.
    for (cora_list* queue : queues)
        if (queue->link.next != nullptr) util_list_head_init(queue, queue->lock);
}

// Returns null when all nodes are in use; wlan_prepare_cmd reports that as CORA_ERROR_NO_RESOURCE.
cmd_ctrl_node* wlan_get_cmd_node(cora_adapter* adapter) {
    cora_list_node* node = wlan_list_dequeue(adapter, &adapter->cmd_free_q);
    if (node == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "GET_CMD_NODE: cmd_ctrl_node is not available\n");
        return nullptr;
    }
    return cora_container<cmd_ctrl_node>(node);
}

// A fresh buffer is allocated for every command. The command bytes start CORA_CMD_HEADROOM in,
// which leaves room for the USB type word that wlan_dnld_cmd_to_fw puts in front. data_len stays
// at the full size until the download sets the real size. On failure the node still holds the
// request, so the caller must clear it.
cora_status wlan_init_cmd_node(cora_private* priv, cmd_ctrl_node* node, ULONG cmd_oid, cora_ioctl_req* request,
                               void* data_buf) {
    cora_adapter* adapter = priv->adapter;
    node->priv = priv;
    node->cmd_oid = cmd_oid;
    node->ioctl_req = request;
    node->data_buf = data_buf;
    node->flags = 0;
    node->cmd_buf = wlan_alloc_cora_buffer(adapter, CORA_CMD_HEADROOM + CORA_CMD_BUF_SIZE, 0, CORA_ALLOC_FROM_MEMORY);
    if (node->cmd_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate cmd_buffer\n");
        return CORA_STATUS_FAILURE;
    }
    wlan_memset(adapter, node->cmd_buf->data, 0, CORA_CMD_HEADROOM + CORA_CMD_BUF_SIZE);
    node->cmd_buf->buffer_type = CORA_BUF_TYPE_CMD;
    node->cmd_buf->data_offset = CORA_CMD_HEADROOM;
    node->cmd_buf->data_len = CORA_CMD_BUF_SIZE;
    return CORA_STATUS_SUCCESS;
}

// Resets the node for reuse without completing its request; wlan_insert_cmd_to_free_q is the path
// that completes one.
void wlan_clean_cmd_node(cora_adapter* adapter, cmd_ctrl_node* node) {
    node->cmd_oid = 0;
    node->flags = 0;
    node->ioctl_req = nullptr;
    node->data_buf = nullptr;
    node->cmd_code = 0;
    node->cmd_action = 0;
    if (node->cmd_buf != nullptr) {
        wlan_free_cora_buffer(adapter, node->cmd_buf);
        node->cmd_buf = nullptr;
    }
    if (node->resp_buf != nullptr) {
        // The response buffer goes back to the receive path as a success, whatever the command's
        // result.
        wlan_recv_complete(adapter, node->resp_buf, CORA_USB_EP_CMD_EVENT, CORA_STATUS_SUCCESS);
        node->resp_buf = nullptr;
    }
}

// The request is completed as a success only when its status word is still 0, so a failing path
// must set a non-zero word before calling this. A null node is ignored.
void wlan_insert_cmd_to_free_q(cora_adapter* adapter, cmd_ctrl_node* node) {
    if (node == nullptr) return;
    cora_ioctl_req* request = node->ioctl_req;
    if (request != nullptr)
        wlan_ioctl_complete(adapter, request, request->status_word == 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
    wlan_clean_cmd_node(adapter, node);
    wlan_list_push_back(adapter, &adapter->cmd_free_q, &node->link);
}

// Takes the pending queue lock.
void wlan_mark_last_init_cmd(cora_adapter* adapter, USHORT code) {
    // Clearing the flag on every queued node first leaves at most one marked node, the tail, and
    // only if its code matches. wlan_process_cmdresp uses that flag to pass start-up on to the
    // next interface.
    adapter->last_init_cmd = code;
    wlan_spin_lock(adapter, adapter->cmd_pending_q.lock);
    cora_list_node* head = &adapter->cmd_pending_q.link;
    // The null check covers a queue that was never initialized.
    for (cora_list_node* it = head->next; it != nullptr && it != head; it = it->next)
        cora_container<cmd_ctrl_node>(it)->flags &= ~CMD_NODE_FLAG_LAST_INIT;
    cora_list_node* tail = head->prev;
    if (tail != nullptr && tail != head && cora_container<cmd_ctrl_node>(tail)->cmd_code == code)
        cora_container<cmd_ctrl_node>(tail)->flags |= CMD_NODE_FLAG_LAST_INIT;
    wlan_spin_unlock(adapter, adapter->cmd_pending_q.lock);
}

// add_tail 0 puts the node at the head, so it is sent next. A node without a command buffer is
// refused with only a log; it stays wherever the caller holds it.
void wlan_insert_cmd_to_pending_q(cora_adapter* adapter, cmd_ctrl_node* node, UCHAR add_tail) {
    if (node == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "QUEUE_CMD: pcmd_node is CNULL\n");
        return;
    }
    if (node->cmd_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "QUEUE_CMD: pcmd is CNULL\n");
        return;
    }
    const UCHAR* cmd = cora_buffer_bytes(node->cmd_buf);
    USHORT code = cmd_code(cmd);
    // Leaving power save must go before anything queued while the device sleeps.
    if (code == HostCmd_CMD_PS_MODE_ENH && rd_le16(cmd + HOST_CMD_OFF_ACTION) == DIS_PS &&
        flag_read(adapter->ps_state) != PS_STATE_AWAKE)
        add_tail = 0;
    // A disable-power-save command queued while asleep has add_tail forced to 0 just above, so it
    // jumps ahead of everything already queued.
    if (add_tail) wlan_list_push_back(adapter, &adapter->cmd_pending_q, &node->link);
    else wlan_list_push_front(adapter, &adapter->cmd_pending_q, &node->link);
    PRINTM(CORA_PRINT_CMD, "QUEUE_CMD: cmd=0x%x is queued\n", code);
}

// The record is a 4-byte little-endian length followed by that many command bytes. The length must
// be at least a header, fit the command buffer and fit the record room less 4. For example, with
// room 100, a length of 96 passes and 97 fails.
cora_status wlan_cmd_host_cmd(cora_private* priv, UCHAR* cmd_buf, void* data_buf, ULONG data_room) {
    (void)priv;
    if (data_buf == nullptr || data_room < 4) return CORA_STATUS_FAILURE;
    const auto* record = static_cast<const UCHAR*>(data_buf);
    ULONG length = rd_le32(record);
    PRINTM(CORA_PRINT_CMD, "Host command size = %d\n", static_cast<int>(length));
    if (length > CORA_CMD_BUF_SIZE || length > data_room - 4 || length < HOST_CMD_HEADER_SIZE) return CORA_STATUS_FAILURE;
    // The header's own size decides what is sent: it must lie within the bytes copied.
    USHORT size = rd_le16(record + 4 + HOST_CMD_OFF_SIZE);
    // The embedded size must lie between the header size and the copied length; a header claiming
    // 40 bytes inside a 32-byte copy is refused.
    if (size < HOST_CMD_HEADER_SIZE || size > length) return CORA_STATUS_FAILURE;
    for (ULONG i = 0; i < length; ++i) cmd_buf[i] = record[4 + i];
    return CORA_STATUS_SUCCESS;
}

// Writes the response back in the same layout: a length word, then the bytes. The length is
// clamped to CORA_CMD_BUF_SIZE and to the room after the length word. With no record, or fewer
// than 4 bytes of room, nothing is written, and the result is always success.
cora_status wlan_ret_host_cmd(cora_private* priv, const UCHAR* resp, ULONG resp_len, cora_ioctl_req* request,
                              void* record, ULONG record_room) {
    (void)priv;
    (void)request;
    PRINTM(CORA_PRINT_CMD, "host command response size = %d\n", static_cast<int>(resp_len));
    if (record == nullptr || record_room < 4) return CORA_STATUS_SUCCESS;
    ULONG length = resp_len >= CORA_CMD_BUF_SIZE ? CORA_CMD_BUF_SIZE : resp_len;
    if (length > record_room - 4) length = record_room - 4;
    auto* out = static_cast<UCHAR*>(record);
    wr_le32(out, length);
    for (ULONG i = 0; i < length; ++i) out[4 + i] = resp[i];
    return CORA_STATUS_SUCCESS;
}

namespace {

// Room behind a pointer into the request's payload; 0 when it does not point into it.
ULONG room_in_payload(const cora_ioctl_req* request, const void* pointer) {
    // The pointer must lie inside the payload or exactly at its end, which gives 0. For example, a
    // 64-byte payload and a pointer 16 bytes in leave 48.
    if (request == nullptr || request->payload == nullptr || pointer == nullptr) return 0;
    auto at = reinterpret_cast<ULONG_PTR>(pointer);
    auto start = reinterpret_cast<ULONG_PTR>(request->payload);
    if (at < start || at - start > request->payload_len) return 0;
    return request->payload_len - static_cast<ULONG>(at - start);
}

}  // namespace

// Refuses with status word 1 while the firmware is in reset (except INIT) or in host-sleep standby
// (except HS_CFG). Otherwise it takes a node, builds the command and queues it; nothing is sent
// here, because wlan_exec_next_cmd does that. On any failure the request is not completed: its
// status word is set, and the node goes back to the free queue.
cora_status wlan_prepare_cmd(cora_private* priv, USHORT cmd_no, USHORT cmd_action, ULONG cmd_oid,
                             cora_ioctl_req* request, void* data_buf) {
    if (!CORA_ASSERT(priv != nullptr)) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    if (flag_read(adapter->hw_status) == CORA_HW_RESET && cmd_no != HostCmd_CMD_INIT) {
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: FW is in reset state\n");
        if (request != nullptr) request->status_word = 1;
        return CORA_STATUS_FAILURE;
    }
    if (flag_read(adapter->hw_status) == CORA_HW_HS_STANDBY && cmd_no != HostCmd_CMD_802_11_HS_CFG) {
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: FW is in standby state\n");
        if (request != nullptr) request->status_word = 1;
        return CORA_STATUS_FAILURE;
    }
    cmd_ctrl_node* node = wlan_get_cmd_node(adapter);
    if (node == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: No free cmd node\n");
        if (request != nullptr) request->status_word = CORA_ERROR_NO_RESOURCE;
        return CORA_STATUS_FAILURE;
    }
    if (wlan_init_cmd_node(priv, node, cmd_oid, request, data_buf) != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: No free cmd buf\n");
        if (request != nullptr) request->status_word = CORA_ERROR_NO_RESOURCE;
        return_unused_node(adapter, node);
        return CORA_STATUS_FAILURE;
    }
    UCHAR* cmd = cora_buffer_bytes(node->cmd_buf);
    cmd_set_code(cmd, cmd_no);
    cmd_set_result(cmd, 0);
    node->cmd_code = cmd_no;
    node->cmd_action = cmd_action;
    cora_status ret;
    // Code 0 marks a raw host command copied from the caller's record; every other code is built
    // by the interface's role-specific prepare_cmd.
    if (cmd_no == 0) {
        // With a request, the room is what lies behind data_buf in its payload. Without one,
        // exactly one full command plus its length word is assumed.
        ULONG room = request != nullptr ? room_in_payload(request, data_buf) : CORA_CMD_BUF_SIZE + 4;
        ret = wlan_cmd_host_cmd(priv, cmd, data_buf, room);
        node->flags |= CMD_NODE_FLAG_HOST_CMD;
    } else {
        ret = priv->ops.prepare_cmd(priv, cmd_no, cmd_action, cmd_oid, request, data_buf, cmd);
    }
    // A builder that left no usable size would be refused at the download and take every queued command with it.
    USHORT size = cmd_size(cmd);
    // This catches a builder that reported success but left a size outside the header and buffer
    // limits.
    if (ret == CORA_STATUS_SUCCESS && (size < HOST_CMD_HEADER_SIZE || size > CORA_CMD_BUF_SIZE)) ret = CORA_STATUS_FAILURE;
    if (ret != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "PREP_CMD: Command 0x%x preparation failed\n", cmd_no);
        if (request != nullptr) request->status_word = CORA_ERROR_CMD_SEND_FAILED;
        return_unused_node(adapter, node);
        return CORA_STATUS_FAILURE;
    }
    // Scan commands go through wlan_queue_scan_cmd instead of being added to the pending queue
    // here; all others join the tail.
    if (cmd_no == HostCmd_CMD_802_11_SCAN) wlan_queue_scan_cmd(priv, node);
    else wlan_insert_cmd_to_pending_q(adapter, node, 1);
    return CORA_STATUS_SUCCESS;
}

// Sends at most one command, and only when none is in flight. A queued command met while the
// device is not awake stays at the head, and the call still returns success.
cora_status wlan_exec_next_cmd(cora_adapter* adapter) {
    if (wlan_cmd_in_flight(adapter)) {
        PRINTM(CORA_PRINT_ERROR, "EXEC_NEXT_CMD: there is command in processing!\n");
        return CORA_STATUS_FAILURE;
    }
    // Seen empty without the locks, as the locked peek would have seen it a moment earlier: a command queued just
    // after waits for the kick its queueing makes.
    if (util_list_empty(&adapter->cmd_pending_q)) return CORA_STATUS_SUCCESS;
    wlan_request_cmd_lock(adapter);
    cora_list_node* first = wlan_list_peek(adapter, &adapter->cmd_pending_q);
    if (first == nullptr) {
        wlan_release_cmd_lock(adapter);
        return CORA_STATUS_SUCCESS;
    }
    if (flag_read(adapter->ps_state) != PS_STATE_AWAKE) {
        PRINTM(CORA_PRINT_ERROR, "Cannot send command in sleep state, this should not happen\n");
        wlan_release_cmd_lock(adapter);
        return CORA_STATUS_SUCCESS;
    }
    // The node is unlinked under the command lock, so the cancel paths, which take the same lock,
    // cannot also remove it.
    wlan_list_unlink(adapter, &adapter->cmd_pending_q, first);
    wlan_release_cmd_lock(adapter);
    cmd_ctrl_node* node = cora_container<cmd_ctrl_node>(first);
    USHORT code = node->cmd_code;
    cora_status ret = wlan_dnld_cmd_to_fw(node->priv, node);
    // Any command other than HS_CFG, once sent while host sleep is activated, clears host sleep
    // configured and reports it as deactivated. This happens whether or not the download
    // succeeded.
    if (code != HostCmd_CMD_802_11_HS_CFG && flag_read(adapter->hs_activated) == 1) {
        flag_write(adapter->hs_configured, 0);
        wlan_host_sleep_activated_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY), 0);
    }
    return ret;
}

// Stamps a sequence number, makes the node current, puts the USB type word in front, writes the
// buffer asynchronously and starts the time-out timer. The node stays current until a response, a
// time-out release or a drop. Every early failure here completes the request as failed and frees
// the node.
cora_status wlan_dnld_cmd_to_fw(cora_private* priv, cmd_ctrl_node* node) {
    if (node == nullptr || priv == nullptr) {
        set_status_word(node, CORA_ERROR_CMD_SEND_FAILED);
        return CORA_STATUS_FAILURE;
    }
    cora_adapter* adapter = priv->adapter;
    cora_buffer* buffer = node->cmd_buf;
    UCHAR* cmd = buffer != nullptr ? cora_buffer_bytes(buffer) : nullptr;
    if (cmd == nullptr || cmd_size(cmd) == 0) {
        PRINTM(CORA_PRINT_ERROR, "DNLD_CMD: pcmd is null or command size is zero, Not sending\n");
        set_status_word(node, CORA_ERROR_CMD_SEND_FAILED);
        wlan_insert_cmd_to_free_q(adapter, node);
        return CORA_STATUS_FAILURE;
    }
    // The number is kept on the node as well, so wlan_drop_timed_out_cmd can check that the
    // command it holds is the one that timed out.
    const USHORT seq = wlan_next_cmd_seq(adapter, priv);
    cmd_set_seq(cmd, seq);
    node->seq_num = seq;
    wlan_request_cmd_lock(adapter);
    wlan_set_curr_cmd(adapter, node);
    adapter->timed_out_held = 0;  // whatever timed out before is gone
    // Read under the lock: a cancel marks the command in flight under it.
    const bool raw = (node->flags & CMD_NODE_FLAG_HOST_CMD) != 0;
    wlan_release_cmd_lock(adapter);
    // Setting data_len from the header's size field means only the command's own bytes go out, not
    // the whole buffer.
    const USHORT size = cmd_size(cmd);
    buffer->data_len = size;
    // The type word needs CORA_USB_TYPE_WORD_SIZE bytes of headroom in front of the command.
    if (buffer->data_offset < CORA_USB_TYPE_WORD_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "DNLD_CMD: data_offset is too small=%d\n", static_cast<int>(buffer->data_offset));
        set_status_word(node, CORA_ERROR_CMD_SEND_FAILED);
        take_curr_cmd(adapter, node);
        wlan_insert_cmd_to_free_q(adapter, node);
        return CORA_STATUS_FAILURE;
    }
    // The buffer grows backwards into the headroom; with a 4-byte word, a 20-byte command goes out
    // as 24 bytes, starting with the type word.
    buffer->data_offset -= CORA_USB_TYPE_WORD_SIZE;
    buffer->data_len += CORA_USB_TYPE_WORD_SIZE;
    wr_le32(cora_buffer_bytes(buffer), CORA_USB_TYPE_CMD);

    // Everything the rest of this needs is read now: a write may complete, and free the buffer, at once.
    const USHORT code = cmd_code(cmd);
    const USHORT action = rd_le16(cmd + HOST_CMD_OFF_ACTION);
    cora_time now = wlan_get_time(adapter);
    PRINTM(CORA_PRINT_CMD, "DNLD_CMD (%lu.%lu): 0x%x, act 0x%x, len %d, seqno 0x%x\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec), code, action, static_cast<int>(size), seq);
    if (may_dump(code, raw)) DBG_HEXDUMP(0x00020000, "DNLD_CMD", cmd, size);
    // cmd_sent is set before the write. On this file's paths it is cleared by a failed write, a
    // time-out release or a drop.
    flag_write(adapter->cmd_sent, 1);

    cora_status ret = CORA_STATUS_FAILURE;
    if (adapter->callbacks.os_write_data_async != nullptr)
        ret = adapter->callbacks.os_write_data_async(adapter->os_handle, buffer, CORA_USB_EP_CMD_EVENT);
    // For these return codes the node gives up its buffer pointer, so cleaning the node will not
    // free it. For any other code the buffer stays with the node and is freed with it.
    const bool taken = ret == CORA_STATUS_SUCCESS || ret == CORA_STATUS_PENDING || ret == CORA_STATUS_RESOURCE ||
                       ret == CORA_STATUS_PENDING_NO_RESOURCE || ret == CORA_STATUS_FAILURE;
    if (taken) node->cmd_buf = nullptr;  // the write path frees it at its completion
    if (ret != CORA_STATUS_SUCCESS && ret != CORA_STATUS_PENDING && ret != CORA_STATUS_PENDING_NO_RESOURCE) {
        if (ret == CORA_STATUS_RESOURCE) PRINTM(CORA_PRINT_ERROR, "Command download failed, return CORA_STATUS_RESOURCE\n");
        else if (ret == CORA_STATUS_FAILURE) PRINTM(CORA_PRINT_ERROR, "DNLD_CMD: Host to Card Failed\n");
        else PRINTM(CORA_PRINT_ERROR, "DNLD_CMD: command not taken, ret %d\n", static_cast<int>(ret));
        // Nothing went out (for 5 and 6 the write path did not even take the buffer): fail the command now.
        flag_write(adapter->cmd_sent, 0);
        set_status_word(node, CORA_ERROR_CMD_SEND_FAILED);
        take_curr_cmd(adapter, node);
        wlan_insert_cmd_to_free_q(adapter, node);
        adapter->dbg.num_cmd_h2c_failure++;
        // A start-up command that never left ends the start-up: no response or time-out will.
        fail_start_up(adapter);
        return CORA_STATUS_FAILURE;
    }
    // The index is advanced before the write, so it always points at the newest entry, which the
    // time-out dump reads.
    adapter->dbg.last_cmd_index = static_cast<USHORT>((adapter->dbg.last_cmd_index + 1) % CORA_DBG_RING);
    adapter->dbg.last_cmd_id[adapter->dbg.last_cmd_index] = code;
    adapter->dbg.last_cmd_act[adapter->dbg.last_cmd_index] = action;

    // For a soft reset no timer is started, and the request is completed as a success at once; the
    // node stays current. The request is detached under the lock so a concurrent cancel cannot
    // complete it a second time.
    if ((code & HOST_CMD_CODE_MASK) == HostCmd_CMD_SOFT_RESET) {
        PRINTM(CORA_PRINT_CMD, "DNLD_CMD: SoftReset\n");
        wlan_request_cmd_lock(adapter);
        cora_ioctl_req* request = node->ioctl_req;
        node->ioctl_req = nullptr;
        wlan_release_cmd_lock(adapter);
        if (request != nullptr) {
            request->status_word = 0;
            wlan_ioctl_complete(adapter, request, CORA_STATUS_SUCCESS);
        }
        return ret;
    }
    wlan_start_timer(adapter, &adapter->cmd_timer, 0, kCmdTimeoutMs);
    return CORA_STATUS_SUCCESS;
}

// Handles the response placed in the current node's resp_buf. It stops the timer, checks the
// response's size and response bit, honours a cancel, copies raw responses, finds the interface
// from the sequence bits, dispatches to the role's handler, frees the node and, during start-up,
// moves on to the next interface.
cora_status wlan_process_cmdresp(cora_adapter* adapter) {
    if (flag_read(adapter->cmd_timer.armed)) wlan_stop_timer(adapter, &adapter->cmd_timer);
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* node = adapter->curr_cmd;
    wlan_release_cmd_lock(adapter);
    // With no current node or no response buffer, nothing is freed and the node stays current.
    if (node == nullptr || node->resp_buf == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: No curr_cmd, 0x%x\n", 0u);
        set_status_word(node, CORA_ERROR_CMD_REJECTED);
        return CORA_STATUS_FAILURE;
    }
    // Any response, even a malformed one, resets the consecutive time-out count.
    adapter->cmd_timeout_count = 0;
    UCHAR* resp = cora_buffer_bytes(node->resp_buf);
    const ULONG received = node->resp_buf->data_len;
    const bool raw = (node->flags & CMD_NODE_FLAG_HOST_CMD) != 0;
    // Both flags are read now, because the node is cleaned before they are needed at the end.
    const bool ends_chain = (node->flags & CMD_NODE_FLAG_LAST_INIT) != 0;
    // Every handler reads the response as far as its size field says: that must lie within what arrived.
    if (received < HOST_CMD_HEADER_SIZE || cmd_size(resp) < HOST_CMD_HEADER_SIZE || cmd_size(resp) > received) {
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: malformed response, len %d size %d\n", static_cast<int>(received),
               received >= HOST_CMD_HEADER_SIZE ? static_cast<int>(cmd_size(resp)) : -1);
        set_status_word(node, CORA_ERROR_CMD_REJECTED);
        if (take_curr_cmd(adapter, node)) wlan_insert_cmd_to_free_q(adapter, node);
        fail_start_up(adapter);
        return CORA_STATUS_FAILURE;
    }
    const USHORT size = cmd_size(resp);
    if (may_dump(node->cmd_code, raw)) DBG_HEXDUMP(0x00020000, "CMD_RESP", resp, size);

    // A cancelled node had its request detached by wlan_cancel_pending_ioctl, so set_status_word
    // does nothing here. Only the node is freed.
    if ((node->flags & CMD_NODE_FLAG_CANCELLED) != 0) {
        PRINTM(CORA_PRINT_CMD, "CMD_RESP: 0x%x been canceled!\n", cmd_code(resp));
        if (take_curr_cmd(adapter, node)) {
            set_status_word(node, CORA_ERROR_CMD_CANCELLED);
            wlan_insert_cmd_to_free_q(adapter, node);
        }
        return CORA_STATUS_FAILURE;
    }
    cora_ioctl_req* request = node->ioctl_req;
    // The raw response is copied to the caller's record before its code is masked, so the caller
    // sees the response bit.
    if (raw && request != nullptr)
        wlan_ret_host_cmd(node->priv, resp, size, request, node->data_buf, room_in_payload(request, node->data_buf));

    const USHORT seq = cmd_seq(resp);
    // The interface is recovered from the sequence bits packed by wlan_next_cmd_seq. If none
    // matches, any interface takes the response.
    cora_private* priv = wlan_find_priv_by_num_type(adapter, static_cast<UCHAR>((seq >> 8) & 0xF),
                                                    static_cast<UCHAR>((seq >> 12) & 0xF));
    if (priv == nullptr) priv = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
    const USHORT received_code = cmd_code(resp);
    // The code is masked in place so handlers see the bare command code; received_code keeps the
    // original for the log and the debug ring.
    cmd_set_code(resp, received_code & HOST_CMD_CODE_MASK);
    adapter->dbg.last_cmd_resp_index = static_cast<USHORT>((adapter->dbg.last_cmd_resp_index + 1) % CORA_DBG_RING);
    adapter->dbg.last_cmd_resp_id[adapter->dbg.last_cmd_resp_index] = received_code;
    cora_time now = wlan_get_time(adapter);
    PRINTM(CORA_PRINT_CMD, "CMD_RESP (%lu.%lu): 0x%x, result %d, len %d, seqno 0x%x\n",
           static_cast<unsigned long>(now.sec), static_cast<unsigned long>(now.usec), received_code,
           static_cast<int>(cmd_result(resp)), static_cast<int>(size), seq);

    // A code without the response bit is rejected with status word 3. The node is freed if it is
    // still current, and start-up, if running, ends.
    if ((received_code & HOST_CMD_RESPONSE_BIT) == 0) {
        PRINTM(CORA_PRINT_ERROR, "CMD_RESP: Invalid response to command!\n");
        set_status_word(node, 3);
        if (take_curr_cmd(adapter, node)) wlan_insert_cmd_to_free_q(adapter, node);
        fail_start_up(adapter);
        return CORA_STATUS_FAILURE;
    }

    cora_status ret = CORA_STATUS_SUCCESS;
    if (raw) {
        node->flags &= ~CMD_NODE_FLAG_HOST_CMD;
        // Raw commands are only copied back, except a successful HS_CFG, which also runs the
        // host-sleep handler. The flag is cleared on the node before it is freed.
        if (cmd_result(resp) == 0 && (received_code & HOST_CMD_CODE_MASK) == HostCmd_CMD_802_11_HS_CFG)
            ret = wlan_ret_802_11_hs_cfg(priv, resp, request);
    } else if (priv != nullptr) {
        // Dispatched by the command in flight: the response's 12 bits cannot tell 0x111f from 0x011f.
        ret = priv->ops.process_cmdresp(priv, node->cmd_code, resp, request);
    }

    // During initialization, any failing handler ends start-up at once and returns before the node
    // is freed below.
    if (flag_read(adapter->hw_status) == CORA_HW_INITIALIZING && ret == CORA_STATUS_FAILURE) {
        PRINTM(CORA_PRINT_ERROR, "cmd 0x%02x failed during initialization\n", received_code & HOST_CMD_CODE_MASK);
        wlan_init_fw_complete(adapter);
        return CORA_STATUS_FAILURE;
    }
    // A role's error path may already have released the node (and completed its request).
    if (take_curr_cmd(adapter, node)) {
        // The status word follows the handler's result: 0 on success, rejected on failure. Other
        // results keep whatever word the handler set.
        if (node->ioctl_req != nullptr) {
            if (ret == CORA_STATUS_SUCCESS) node->ioctl_req->status_word = 0;
            else if (ret == CORA_STATUS_FAILURE) node->ioctl_req->status_word = CORA_ERROR_CMD_REJECTED;
        }
        wlan_insert_cmd_to_free_q(adapter, node);
    }

    // Start-up moves on only after the response to the node marked by wlan_mark_last_init_cmd. The
    // first non-null interface after this one starts its own init commands. When none is left, the
    // hardware status becomes INIT_DONE. For example, with 3 interfaces, the marked response from
    // index 2 ends start-up.
    if (flag_read(adapter->hw_status) == CORA_HW_INITIALIZING && priv != nullptr && ends_chain) {
        for (ULONG i = priv->bss_index + 1U; i < adapter->interface_count; ++i) {
            cora_private* next = adapter->priv[i];
            if (next == nullptr) continue;
            cora_status chain = next->ops.init_cmd(next, 0);
            // A chain that cannot go on would leave the OS side waiting for an end that never comes.
            if (chain == CORA_STATUS_FAILURE) fail_start_up(adapter);
            return chain;
        }
        flag_write(adapter->hw_status, CORA_HW_INIT_DONE);
    }
    return ret;
}

// Runs when the command timer expires. It logs the debug rings, then frees the current command if
// the OS side reports no receive pending and no response has arrived. Otherwise it keeps the
// command current, noting its sequence number for a late response or a drop. It then cancels all
// queued commands, sends a debug-dump event whose body byte is 0 if the command was freed and 1 if
// held, and ends start-up if it is running.
void wlan_cmd_timeout_func(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    adapter->cmd_timeout_count++;
    adapter->dbg.num_cmd_timeout++;
    // armed is cleared so wlan_process_cmdresp does not try to stop a timer that has already
    // fired.
    flag_write(adapter->cmd_timer.armed, 0);
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* node = adapter->curr_cmd;
    wlan_release_cmd_lock(adapter);
    if (node == nullptr) {
        PRINTM(CORA_PRINT_WARN, "CurCmd Empty\n");
        return;
    }
    set_status_word(node, CORA_ERROR_CMD_TIMEOUT);
    cora_debug_info& dbg = adapter->dbg;
    dbg.timeout_cmd_id = dbg.last_cmd_id[dbg.last_cmd_index];
    dbg.timeout_cmd_act = dbg.last_cmd_act[dbg.last_cmd_index];
    cora_time now = wlan_get_time(adapter);
    PRINTM(CORA_PRINT_ERROR, "Timeout cmd id (%lu.%lu) = 0x%x, act = 0x%x \n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec), dbg.timeout_cmd_id, dbg.timeout_cmd_act);
    PRINTM(CORA_PRINT_ERROR, "num_data_h2c_failure = %d\n", static_cast<int>(dbg.num_data_h2c_failure));
    PRINTM(CORA_PRINT_ERROR, "num_cmd_h2c_failure = %d\n", static_cast<int>(dbg.num_cmd_h2c_failure));
    PRINTM(CORA_PRINT_ERROR, "num_cmd_timeout = %d\n", static_cast<int>(dbg.num_cmd_timeout));
    PRINTM(CORA_PRINT_ERROR, "num_tx_timeout = %d\n", static_cast<int>(dbg.num_tx_timeout));
    PRINTM(CORA_PRINT_ERROR, "last_cmd_index = %d\n", dbg.last_cmd_index);
    PRINTM(CORA_PRINT_ERROR, "last_cmd_id = ");
    for (USHORT id : dbg.last_cmd_id) PRINTM(CORA_PRINT_ERROR, "0x%x ", id);
    PRINTM(CORA_PRINT_ERROR, "\n");
    PRINTM(CORA_PRINT_ERROR, "last_cmd_act = ");
    for (USHORT act : dbg.last_cmd_act) PRINTM(CORA_PRINT_ERROR, "0x%x ", act);
    PRINTM(CORA_PRINT_ERROR, "\n");
    PRINTM(CORA_PRINT_ERROR, "last_cmd_resp_index = %d\n", dbg.last_cmd_resp_index);
    PRINTM(CORA_PRINT_ERROR, "last_cmd_resp_id = ");
    for (USHORT id : dbg.last_cmd_resp_id) PRINTM(CORA_PRINT_ERROR, "0x%x ", id);
    PRINTM(CORA_PRINT_ERROR, "\n");
    PRINTM(CORA_PRINT_ERROR, "last_event_index = %d\n", dbg.last_event_index);
    PRINTM(CORA_PRINT_ERROR, "last_event = ");
    for (USHORT id : dbg.last_event) PRINTM(CORA_PRINT_ERROR, "0x%x ", id);
    PRINTM(CORA_PRINT_ERROR, "\n");
    PRINTM(CORA_PRINT_ERROR, "data_sent=%d cmd_sent=%d\n", flag_read(adapter->data_sent), flag_read(adapter->cmd_sent));
    PRINTM(CORA_PRINT_ERROR, "ps_mode=%d ps_state=%d\n", adapter->ps_mode,
           static_cast<int>(flag_read(adapter->ps_state)));

    cora_private* priv = node->priv;
    // pending starts at 1, so a missing callback or a failed query keeps the command held rather
    // than freed.
    UCHAR pending = 1;
    cora_status asked = CORA_STATUS_FAILURE;
    if (adapter->callbacks.os_get_cmd_urb_pending != nullptr)
        asked = adapter->callbacks.os_get_cmd_urb_pending(adapter->os_handle, &pending, CORA_USB_EP_CMD_EVENT);
    bool released = false;
    if (asked == CORA_STATUS_SUCCESS && pending == 0) {
        PRINTM(CORA_PRINT_ERROR, "Allowing cmd to download even if cmd_timeout occurs as no rx_urb_pending \n");
        // A response that arrived meanwhile is the main process's to handle.
        wlan_request_cmd_lock(adapter);
        // Only a node that is still current and has no response buffer may be freed here; a
        // response that arrived in between is left to the main process.
        if (adapter->curr_cmd == node && node->resp_buf == nullptr) {
            wlan_set_curr_cmd(adapter, nullptr);
            released = true;
        }
        wlan_release_cmd_lock(adapter);
        if (released) wlan_insert_cmd_to_free_q(adapter, node);
    }
    if (!released) {
        // Kept current for a late response; the OS side's time-out work may drop it (wlan_drop_timed_out_cmd).
        wlan_request_cmd_lock(adapter);
        if (adapter->curr_cmd == node) {
            adapter->timed_out_seq = node->seq_num;
            adapter->timed_out_held = 1;
        }
        wlan_release_cmd_lock(adapter);
    }
    // Queued commands of every interface are cancelled, whether the timed-out command was freed or
    // held.
    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    // cmd_sent stays set for a held command until its late response or wlan_drop_timed_out_cmd.
    if (released) flag_write(adapter->cmd_sent, 0);
    if (priv != nullptr) PRINTM(CORA_PRINT_ERROR, "BSS type = %d BSS role= %d\n", priv->bss_type, priv->bss_role);

    cora_private* target = priv != nullptr ? priv : wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
    if (target != nullptr) {
        cora_event event{};
        event.bss_index = target->bss_index;
        event.event_id = CORA_EVENT_ID_DRV_DBG_DUMP;
        event.event_len = 1;
        event.body[0] = released ? 0 : 1;
        wlan_recv_event(target, CORA_EVENT_ID_DRV_DBG_DUMP, &event);
    }
    fail_start_up(adapter);
}

// Frees the command held after a time-out, but only if it is still current with the same sequence
// number and no response is waiting. The held mark is cleared in every case, so a second call does
// nothing.
void wlan_drop_timed_out_cmd(cora_adapter* adapter) {
    cmd_ctrl_node* node = nullptr;
    wlan_request_cmd_lock(adapter);
    cmd_ctrl_node* current = adapter->curr_cmd;
    // Only the command that timed out, and only while no response for it waits to be handled.
    if (adapter->timed_out_held && current != nullptr && current->seq_num == adapter->timed_out_seq &&
        current->resp_buf == nullptr) {
        node = current;
        wlan_set_curr_cmd(adapter, nullptr);
    }
    adapter->timed_out_held = 0;
    wlan_release_cmd_lock(adapter);
    if (node == nullptr) return;
    PRINTM(CORA_PRINT_ERROR, "Dropping timed out cmd 0x%x, seqno 0x%x\n", node->cmd_code, node->seq_num);
    set_status_word(node, CORA_ERROR_CMD_TIMEOUT);
    wlan_insert_cmd_to_free_q(adapter, node);
    flag_write(adapter->cmd_sent, 0);
}

void wlan_cancel_bss_pending_cmds(cora_adapter* adapter, ULONG bss_index) {
    // A pending queue that was never initialized means there is nothing to cancel.
    if (adapter->cmd_pending_q.link.next == nullptr) return;
    // Each node is taken off under the command lock and the queue's own lock, then completed with both released.
    auto cancel_from = [adapter, bss_index](cora_list* queue, const char* message) {
        // Each pass removes one matching node and scans again from the head, because the locks are
        // released to complete it. For example, 3 matching nodes take 4 passes, the last finding
        // none.
        for (;;) {
            cmd_ctrl_node* victim = nullptr;
            wlan_request_cmd_lock(adapter);
            wlan_spin_lock(adapter, queue->lock);
            for (cora_list_node* it = queue->link.next; it != &queue->link; it = it->next) {
                auto* node = cora_container<cmd_ctrl_node>(it);
                if (bss_index == CORA_ALL_BSS || (node->priv != nullptr && node->priv->bss_index == bss_index)) {
                    victim = node;
                    util_list_unlink(adapter->os_handle, queue, it, nullptr, nullptr);
                    break;
                }
            }
            wlan_spin_unlock(adapter, queue->lock);
            wlan_release_cmd_lock(adapter);
            if (victim == nullptr) break;
            set_status_word(victim, CORA_ERROR_CMD_CANCELLED);
            PRINTM(CORA_PRINT_INFO, message, victim->cmd_code);
            wlan_insert_cmd_to_free_q(adapter, victim);
        }
    };
    cancel_from(&adapter->cmd_pending_q, "Cancelled Pending command cmd_id :0x%x\n");
    cora_private* station = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_STA);
    // The scan queue and the scan progress are reset only for all interfaces or for the station's
    // index, since scans belong to the station.
    if (bss_index == CORA_ALL_BSS || (station != nullptr && station->bss_index == bss_index)) {
        cancel_from(&adapter->scan_pending_q, "Cancelled Scan Pending command cmd_id :0x%x\n");
        wlan_request_cmd_lock(adapter);
        flag_write(adapter->scan_in_progress, 0);
        adapter->scan_progress[0] = 0;
        adapter->scan_progress[1] = 0;
        wlan_release_cmd_lock(adapter);
    }
}

// Returns the first queued node carrying the request, leaving it on the queue, or null if there is
// none. The current command is not searched.
cmd_ctrl_node* wlan_get_pending_ioctl_cmd(cora_adapter* adapter, cora_ioctl_req* request) {
    cmd_ctrl_node* found = nullptr;
    wlan_request_cmd_lock(adapter);
    wlan_spin_lock(adapter, adapter->cmd_pending_q.lock);
    for (cora_list_node* it = adapter->cmd_pending_q.link.next; it != nullptr && it != &adapter->cmd_pending_q.link;
         it = it->next) {
        auto* node = cora_container<cmd_ctrl_node>(it);
        if (node->ioctl_req == request) {
            found = node;
            break;
        }
    }
    wlan_spin_unlock(adapter, adapter->cmd_pending_q.lock);
    wlan_release_cmd_lock(adapter);
    return found;
}

// A request in flight is marked cancelled and detached, so its later response only frees the node.
// Queued nodes of the request are freed without completion. For a scan request, every other node
// on the scan queue is also removed and completed as cancelled. The request itself is completed
// once, as a failure with the cancelled status.
void wlan_cancel_pending_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    PRINTM(CORA_PRINT_IOCTL, "PAVO Cancel IOCTL: 0x%x sub_id=0x%x action=%d\n", request->request_id,
           req_sub_command(request), static_cast<int>(request->action));
    // Nodes of the request are freed without completion; nodes of other requests taken off the scan queue are
    // completed once the locks are released.
    cora_list mine;
    cora_list others;
    util_list_head_init(&mine, nullptr);
    util_list_head_init(&others, nullptr);
    wlan_request_cmd_lock(adapter);
    if (adapter->curr_cmd != nullptr && adapter->curr_cmd->ioctl_req == request) {
        adapter->curr_cmd->flags |= CMD_NODE_FLAG_CANCELLED;
        adapter->curr_cmd->ioctl_req = nullptr;
    }
    auto take_from = [adapter, request, &mine, &others](cora_list* queue, bool take_others) {
        wlan_spin_lock(adapter, queue->lock);
        cora_list_node* it = queue->link.next;
        while (it != nullptr && it != &queue->link) {
            // The next link is saved before the node may be unlinked and moved to a local list.
            cora_list_node* next = it->next;
            auto* node = cora_container<cmd_ctrl_node>(it);
            if (node->ioctl_req == request) {
                util_list_unlink(adapter->os_handle, queue, it, nullptr, nullptr);
                node->ioctl_req = nullptr;
                util_list_push_back(adapter->os_handle, &mine, it, nullptr, nullptr);
            } else if (take_others) {
                util_list_unlink(adapter->os_handle, queue, it, nullptr, nullptr);
                util_list_push_back(adapter->os_handle, &others, it, nullptr, nullptr);
            }
            it = next;
        }
        wlan_spin_unlock(adapter, queue->lock);
    };
    take_from(&adapter->cmd_pending_q, false);
    // A scan cancel empties the whole scan queue, since scan_in_progress is reset for every scan,
    // not only this request's.
    if (request->request_id == CORA_IOCTL_SCAN) {
        take_from(&adapter->scan_pending_q, true);
        flag_write(adapter->scan_in_progress, 0);
    }
    wlan_release_cmd_lock(adapter);
    // The nodes are freed only after the command lock is released, as are the completions below.
    while (cora_list_node* it = util_list_dequeue_head(adapter->os_handle, &mine, nullptr, nullptr)) {
        auto* node = cora_container<cmd_ctrl_node>(it);
        wlan_clean_cmd_node(adapter, node);
        wlan_list_push_back(adapter, &adapter->cmd_free_q, it);
    }
    request->status_word = CORA_ERROR_CMD_CANCELLED;
    wlan_ioctl_complete(adapter, request, CORA_STATUS_FAILURE);
    while (cora_list_node* it = util_list_dequeue_head(adapter->os_handle, &others, nullptr, nullptr)) {
        auto* node = cora_container<cmd_ctrl_node>(it);
        set_status_word(node, CORA_ERROR_CMD_CANCELLED);
        wlan_insert_cmd_to_free_q(adapter, node);
    }
}
