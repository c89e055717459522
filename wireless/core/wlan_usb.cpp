// The USB device protocol: classification of received transfers, de-aggregation of data transfers, firmware download.
#include "cora_internal.h"

namespace {

ULONG round_up_512(ULONG value) { return (value + USB_RX_AGGR_ALIGN - 1) & ~(USB_RX_AGGR_ALIGN - 1); }

// The bytes a packet occupies from its descriptor on: offset + length, from the descriptor at pos.
ULONG packet_span(const UCHAR* data, ULONG pos) {
    return static_cast<ULONG>(rd_le16(data + pos + RXPD_OFF_PKT_OFFSET)) + rd_le16(data + pos + RXPD_OFF_PKT_LEN);
}

// Moves the start past the leading type word so consumers see the body from its first byte; the
// caller must already have checked that data_len covers the word.
void strip_type_word(cora_buffer* buffer) {
    buffer->data_offset += CORA_USB_TYPE_WORD_SIZE;
    buffer->data_len -= CORA_USB_TYPE_WORD_SIZE;
}

// Records when the core processed the buffer, and sets the flag that tells later code the stamp is
// valid.
void stamp_processing(cora_buffer* buffer, cora_time now) {
    buffer->proc_time_sec = now.sec;
    buffer->proc_time_usec = now.usec;
    buffer->flags |= CORA_BUF_FLAG_PROC_STAMPED;
}

// Every refusal goes through here, so the error word and the FAILURE return are always set
// together; the buffer is not queued.
cora_status refuse(cora_buffer* buffer, ULONG error_word) {
    buffer->error_word = error_word;
    return CORA_STATUS_FAILURE;
}

// Sorts a transfer from the command/event endpoint by its leading 32-bit type word. An event is
// queued for the main process. A command answer is attached, under the command lock, to the
// command in flight. With no command in flight, an answer is taken only as a sleep-confirm answer.
// PENDING means the core has kept the buffer.
cora_status recv_cmd_event(cora_adapter* adapter, cora_buffer* buffer, cora_time now) {
    const UCHAR* bytes = cora_buffer_bytes(buffer);
    const ULONG length = buffer->data_len;
    const ULONG type_word = rd_le32(bytes);
    if (type_word == CORA_USB_TYPE_EVENT) {
        // An event must reach the body offset, else nothing after the type word can be read.
        if (!CORA_ASSERT(length >= EVENT_TRANSFER_OFF_BODY)) return refuse(buffer, CORA_ERROR_BAD_LENGTH);
        // The current event fields belong to the main process, which sets them when it takes the event off the
        // queue; writing them here would change them under a running event handler.
        PRINTM(CORA_PRINT_EVENT, "cora_recv: EVENT 0x%x (%lu.%lu)\n", rd_le32(bytes + EVENT_TRANSFER_OFF_WORD),
               static_cast<unsigned long>(now.sec), static_cast<unsigned long>(now.usec));
        // The type word is removed before queuing, and the received flag is set only after the
        // buffer is on the queue.
        strip_type_word(buffer);
        wlan_list_push_back(adapter, &adapter->event_q, &buffer->link);
        flag_write(adapter->event_received, 1);
        return CORA_STATUS_PENDING;
    }
    if (type_word != CORA_USB_TYPE_CMD) {
        PRINTM(CORA_PRINT_ERROR, "cora_recv: unknown recv_type 0x%x\n", type_word);
        return refuse(buffer, CORA_ERROR_PACKET_REFUSED);
    }
    // Cannot wrap: wlan_usb_recv already required length to hold the type word.
    const ULONG resp_len = length - CORA_USB_TYPE_WORD_SIZE;
    if (resp_len > CORA_CMD_BUF_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "cora_recv: CMD too large\n");
        return refuse(buffer, CORA_ERROR_CMD_REJECTED);
    }
    wlan_request_cmd_lock(adapter);
    // Read under the lock. Only the low 8 bits of the two counters are compared, so a command in
    // flight with seq 0x0105 is matched by an answer carrying 0x0205 but not by 0x0104. An answer
    // shorter than the command header skips the check entirely.
    cmd_ctrl_node* node = adapter->curr_cmd;
    // An answer whose counter is not the one in flight answers an earlier command (one dropped after its time-out):
    // taken for the current one, it would complete that command with another's result.
    if (node != nullptr && resp_len >= HOST_CMD_HEADER_SIZE &&
        (cmd_seq(bytes + CORA_USB_TYPE_WORD_SIZE) & 0xFF) != (node->seq_num & 0xFF)) {
        wlan_release_cmd_lock(adapter);
        PRINTM(CORA_PRINT_ERROR, "cora_recv: CMD seqno 0x%x does not answer seqno 0x%x\n",
               cmd_seq(bytes + CORA_USB_TYPE_WORD_SIZE), node->seq_num);
        return refuse(buffer, CORA_ERROR_CMD_REJECTED);
    }
    // A second answer to the command in flight would replace (and lose) the first.
    if (node != nullptr && node->resp_buf == nullptr) {
        PRINTM(CORA_PRINT_CMD, "cora_recv: CMD (%lu.%lu)\n", static_cast<unsigned long>(now.sec),
               static_cast<unsigned long>(now.usec));
        // The response length (without the type word) is stored before the received flag, both
        // while the lock is held.
        flag_write(adapter->last_transfer_len, resp_len);
        strip_type_word(buffer);
        // The node now owns the buffer; its non-null resp_buf is what sends any later answer to
        // the refusal below.
        node->resp_buf = buffer;
        flag_write(adapter->cmd_resp_received, 1);
        wlan_release_cmd_lock(adapter);
        return CORA_STATUS_PENDING;
    }
    wlan_release_cmd_lock(adapter);
    // With no command in flight, an answer is accepted only while the power-save state waits for a
    // sleep confirmation. It is handed on and SUCCESS is returned, so the buffer is not queued.
    if (node == nullptr && flag_read(adapter->ps_state) == PS_STATE_SLEEP_CFM) {
        strip_type_word(buffer);
        wlan_post_sleep_confirm_resp(adapter, cora_buffer_bytes(buffer), buffer->data_len);
        PRINTM(CORA_PRINT_INFO, "cora_recv: no curr_cmd\n");
        return CORA_STATUS_SUCCESS;
    }
    PRINTM(CORA_PRINT_INFO, "cora_recv: no curr_cmd\n");
    // Reached for a second answer to the command in flight, or for an answer with no command in
    // flight outside sleep confirmation.
    return refuse(buffer, CORA_ERROR_CMD_REJECTED);
}

}  // namespace

// Entry for every received USB transfer; the port picks the path. Command/event transfers go to
// recv_cmd_event. Data transfers are size-checked, time-stamped and queued on rx_data_q with their
// type word still in place.
cora_status wlan_usb_recv(cora_adapter* adapter, cora_buffer* buffer, ULONG port) {
    const ULONG length = buffer->data_len;
    // The OS side fills in the data fields only: a received transfer is nobody's piece.
    buffer->parent_buffer = nullptr;
    cora_time now = wlan_get_time(adapter);
    // A control endpoint transfer is accepted and otherwise ignored: SUCCESS is returned without
    // queuing.
    if (port == CORA_USB_EP_CTRL) {
        PRINTM(CORA_PRINT_INFO, "cora_recv: CTRL\n");
        return CORA_STATUS_SUCCESS;
    }
    if (port != CORA_USB_EP_CMD_EVENT && port != CORA_USB_EP_DATA) {
        PRINTM(CORA_PRINT_ERROR, "cora_recv: unknown port number 0x%x\n", port);
        return refuse(buffer, CORA_ERROR_PACKET_REFUSED);
    }
    // Nothing shorter than the type word can be classified.
    if (!CORA_ASSERT(length >= CORA_USB_TYPE_WORD_SIZE) || buffer->data == nullptr)
        return refuse(buffer, CORA_ERROR_BAD_LENGTH);
    if (port == CORA_USB_EP_CMD_EVENT) return recv_cmd_event(adapter, buffer, now);

    // Cannot wrap after the type-word check; the length recorded below also leaves out the type
    // word.
    if (length - CORA_USB_TYPE_WORD_SIZE > CORA_MAX_DATA_TRANSFER) {
        PRINTM(CORA_PRINT_ERROR, "cora_recv: DATA too large\n");
        return refuse(buffer, CORA_ERROR_BAD_LENGTH);
    }
    PRINTM(CORA_PRINT_DATA, "cora_recv: DATA (%lu.%lu)\n", static_cast<unsigned long>(now.sec),
           static_cast<unsigned long>(now.usec));
    flag_write(adapter->last_transfer_len, length - CORA_USB_TYPE_WORD_SIZE);
    // The receive time stays on the buffer, and de-aggregated copies inherit it.
    buffer->rx_time_sec = now.sec;
    buffer->rx_time_usec = now.usec;
    wlan_list_push_back(adapter, &adapter->rx_data_q, &buffer->link);
    flag_write(adapter->data_received, 1);
    return CORA_STATUS_PENDING;
}

// Counts the packets in an aggregated transfer. Each packet starts at a descriptor, and the next
// starts at the current span rounded up to the alignment. With an alignment of 512 and a length of
// 3000, a 1500-byte first span steps to 1536, leaving 1464. A 1400-byte second span fits (count
// 2), and its 1536 step reaches past the end, so counting stops.
ULONG wlan_usb_deaggr_rx_num_pkts(const UCHAR* data, ULONG length) {
    ULONG count = 0;
    ULONG pos = 0;
    // A remainder no larger than the minimum descriptor cannot hold another packet.
    while (length > RXPD_MIN_SIZE) {
        ULONG span = packet_span(data, pos);
        // A packet longer than what is left is not counted; neither is any step past the end.
        if (span == 0 || span > length) break;
        ++count;
        // A packet that ends exactly at the end of the transfer is the last one.
        if (length == span) break;
        ULONG step = round_up_512(span);
        // Stops here instead of letting length wrap below zero.
        if (step >= length) break;
        pos += step;
        length -= step;
    }
    return count;
}

// Splits a data transfer into packets for wlan_handle_rx_packet. A transfer holding one packet is
// handed over as it is. Otherwise each packet is copied into its own buffer and handled, and the
// original is then completed back to the OS side with the last status.
void wlan_usb_deaggr_rx_pkt(cora_adapter* adapter, cora_buffer* buffer) {
    const UCHAR* data = cora_buffer_bytes(buffer);
    ULONG remaining = buffer->data_len;
    const ULONG count = wlan_usb_deaggr_rx_num_pkts(data, remaining);
    // Set from the counting pass, before any copy is made.
    buffer->child_count = count;
    if (count == 0) {
        // Not even one packet fits the transfer: it goes back unread.
        buffer->error_word = CORA_ERROR_BAD_LENGTH;
        wlan_recv_complete(adapter, buffer, CORA_USB_EP_DATA, CORA_STATUS_FAILURE);
        return;
    }
    // One reading of the clock stamps every packet of the transfer.
    const cora_time now = wlan_get_time(adapter);
    ULONG span = packet_span(data, 0);
    // For a single packet the buffer itself goes to the handler; recv_complete is not called for
    // it here.
    if (remaining == span || count == 1) {
        stamp_processing(buffer, now);
        wlan_handle_rx_packet(adapter, buffer);
        return;
    }
    // A descriptor whose first RXPD_MIN_SIZE bytes are all zero ends the copy loop. Without a
    // memcmp slot the compare answers -1, so this never matches.
    static const UCHAR kZeroDescriptor[RXPD_MIN_SIZE] = {};
    cora_status status = CORA_STATUS_SUCCESS;
    ULONG pos = 0;
    while (remaining > RXPD_MIN_SIZE) {
        if (wlan_memcmp(adapter, data + pos, kZeroDescriptor, RXPD_MIN_SIZE) == 0) break;
        span = packet_span(data, pos);
        if (span == 0 || span > remaining) break;
        // Each copy gets a buffer of exactly span bytes.
        cora_buffer* child = wlan_alloc_cora_buffer(adapter, span, 0, CORA_ALLOC_FROM_OS);
        if (child == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "Error allocating [usb_rx] deaggr cora_buffer\n");
            status = CORA_STATUS_FAILURE;
            break;
        }
        // The copy inherits the transfer's interface, type, receive time and priority, and is
        // marked as a copy from an aggregate.
        child->bss_index = buffer->bss_index;
        child->buffer_type = buffer->buffer_type;
        child->rx_time_sec = buffer->rx_time_sec;
        child->rx_time_usec = buffer->rx_time_usec;
        child->priority = buffer->priority;
        child->flags |= CORA_BUF_FLAG_AGGR_COPY;
        stamp_processing(child, now);
        child->data_len = span;
        wlan_memcpy(adapter, cora_buffer_bytes(child), data + pos, span);
        // A handler failure stops the loop, and that status is what recv_complete receives for the
        // original.
        status = wlan_handle_rx_packet(adapter, child);
        if (status == CORA_STATUS_FAILURE || remaining == span) break;
        ULONG step = round_up_512(span);
        if (step >= remaining) break;
        pos += step;
        remaining -= step;
    }
    // The original is completed whether every packet was copied or the loop stopped early.
    wlan_recv_complete(adapter, buffer, CORA_USB_EP_DATA, status);
}

namespace {

// Reads image bytes [offset, offset + count) from the image or through slot 0, never past the image's end.
bool read_image(cora_adapter* adapter, const cora_fw_image* image, ULONG offset, ULONG count, UCHAR* destination) {
    // Ordered so that offset + count never wraps: offset is checked first, then count against what
    // is left. With image_len 100, offset 96 and count 8, the check 8 > 4 refuses.
    if (offset > image->image_len || count > image->image_len - offset) return false;
    // An image held in memory is used when present; otherwise the OS slot fetches the range.
    if (image->image != nullptr) {
        wlan_memcpy(adapter, destination, image->image + offset, count);
        return true;
    }
    return adapter->callbacks.os_get_fw_data(adapter->os_handle, offset, count, destination) == CORA_STATUS_SUCCESS;
}

}  // namespace

// Sends the image block by block over the command/event endpoint. Each block header is read into
// the send buffer and its data is placed behind the download header. The block sequence number is
// then written in, and the whole is sent and confirmed by a reply whose status word is 0. The
// download ends after an accepted last block, or on any failure.
cora_status wlan_prog_fw_w_helper(cora_adapter* adapter, const cora_fw_image* image) {
    if (image->image == nullptr && adapter->callbacks.os_get_fw_data == nullptr) {
        PRINTM(CORA_PRINT_MSG, "No firmware image found! Terminating download\n");
        return CORA_STATUS_FAILURE;
    }
    auto* send = static_cast<UCHAR*>(wlan_malloc(adapter, FW_DNLD_SEND_BUF_SIZE, CORA_MALLOC_FLAG_BUFFER));
    if (send == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Could not allocate buffer for FW download\n");
        return CORA_STATUS_FAILURE;
    }
    auto* reply = static_cast<UCHAR*>(wlan_malloc(adapter, FW_DNLD_REPLY_BUF_SIZE, CORA_MALLOC_FLAG_BUFFER));
    if (reply == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Could not allocate buffer for FW download response\n");
        wlan_mfree(adapter, send);
        return CORA_STATUS_FAILURE;
    }

    ULONG offset = 0;
    ULONG block_seq = 0;
    // Attempts left for the current block. It is reset after each accepted block, so every block
    // gets FW_DNLD_TRIES attempts.
    ULONG tries = FW_DNLD_TRIES;
    bool accepted = false;
    cora_status status = CORA_STATUS_FAILURE;
    for (;;) {
        if (!read_image(adapter, image, offset, FW_BLOCK_HEADER_SIZE, send)) {
            PRINTM(CORA_PRINT_ERROR, "fw_dnld: image ends without its last block at %u\n", offset);
            accepted = false;
            status = CORA_STATUS_FAILURE;
            break;
        }
        const ULONG block_cmd = rd_le32(send + offsetof(fw_block_header, command));
        const ULONG data_len = rd_le32(send + offsetof(fw_block_header, data_len));
        if (data_len > FW_BLOCK_MAX_DATA ||
            !read_image(adapter, image, offset + FW_BLOCK_HEADER_SIZE, data_len, send + FW_DNLD_HEADER_SIZE)) {
            PRINTM(CORA_PRINT_ERROR, "fw_dnld: bad block of %u bytes at %u\n", data_len, offset);
            accepted = false;
            status = CORA_STATUS_FAILURE;
            break;
        }
        // Advanced before sending, so a retry resends the same buffer without reading the image
        // again.
        offset += FW_BLOCK_HEADER_SIZE + data_len;
        // Written after both reads, so whatever the image put at this position is replaced.
        wr_le32(send + offsetof(fw_dnld_header, seq_num), block_seq);

        accepted = false;
        while (tries > 0 && !accepted) {
            --tries;
            cora_buffer out{};
            out.data = send;
            out.data_len = FW_DNLD_HEADER_SIZE + data_len;
            // Synchronous and bounded by FW_DNLD_TIMEOUT_MS. A failed write uses up one attempt
            // and records the OS status.
            cora_status ret = adapter->callbacks.os_write_data_sync(adapter->os_handle, &out, CORA_USB_EP_CMD_EVENT,
                                                                     FW_DNLD_TIMEOUT_MS);
            if (ret != CORA_STATUS_SUCCESS) {
                PRINTM(CORA_PRINT_ERROR, "fw_dnld: write_data failed, ret %d\n", static_cast<int>(ret));
                status = ret;
                continue;  // a block that never left cannot have been confirmed
            }
            cora_buffer in{};
            in.data = reply;
            in.data_len = FW_DNLD_REPLY_BUF_SIZE;
            // Preset to a non-zero value, so a reply that never gets written cannot look like
            // acceptance.
            wr_le32(reply + offsetof(fw_dnld_reply, status), 0xffffffff);
            ret = adapter->callbacks.os_read_data_sync(adapter->os_handle, &in, CORA_USB_EP_CMD_EVENT, FW_DNLD_TIMEOUT_MS);
            if (ret != CORA_STATUS_SUCCESS) {
                PRINTM(CORA_PRINT_ERROR, "fw_dnld: read_data failed, ret %d\n", static_cast<int>(ret));
                status = ret;
                continue;
            }
            const ULONG reply_status = rd_le32(reply + offsetof(fw_dnld_reply, status));
            if (reply_status == 0) {
                accepted = true;
                // Success restores the full attempt budget for the next block.
                tries = FW_DNLD_TRIES;
            } else {
                PRINTM(CORA_PRINT_ERROR, "FW received Blk with CRC error 0x%x\n", reply_status);
                status = CORA_STATUS_FAILURE;
            }
        }
        ++block_seq;
        PRINTM(CORA_PRINT_INFO, ".\n");
        // A block that used up its attempts ends the download with the last recorded failure; an
        // accepted last block ends it with success.
        if (!accepted || block_cmd == FW_BLOCK_LAST) break;
    }
    // offset counts the header and data of every block read, including a block that was not
    // accepted.
    PRINTM(CORA_PRINT_INFO, "fw_dnld: %d bytes downloaded\n", static_cast<int>(offset));
    wlan_mfree(adapter, send);
    wlan_mfree(adapter, reply);
    return accepted ? CORA_STATUS_SUCCESS : status;
}

cora_status wlan_dnld_fw(cora_adapter* adapter, const cora_fw_image* image) {
    // The download needs both synchronous slots.
    if (adapter->callbacks.os_write_data_sync == nullptr || adapter->callbacks.os_read_data_sync == nullptr)
        return CORA_STATUS_FAILURE;
    // Any non-success from the helper, including an OS status passed through, becomes FAILURE.
    return wlan_prog_fw_w_helper(adapter, image) == CORA_STATUS_SUCCESS ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}
