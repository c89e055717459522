// A-MSDU de-aggregation: each subframe of a received A-MSDU goes up as a frame of the interface's form.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_uap.h"

namespace {

constexpr ULONG kFrameTypeDot11 = 2;
constexpr ULONG kRxPdCopy = RXPD_MIN_SIZE;
constexpr ULONG kSubLenOffset = 12;
constexpr ULONG kSnapShift = 8;
constexpr ULONG kMinSnapData = LLC_SNAP_SIZE + 2;  // the SNAP header and the EtherType behind it
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kFromDs = 0x02;
constexpr ULONG kAddr1 = 4;
constexpr ULONG kAddr2 = 10;
constexpr ULONG kAddr3 = 16;
constexpr ULONG kAddr4 = 24;
constexpr UCHAR kLlcSnap[LLC_SNAP_SIZE] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// Reads the subframe's length as a big-endian 16-bit value from bytes kSubLenOffset and
// kSubLenOffset + 1.
ULONG sub_len(const UCHAR* sub) { return static_cast<ULONG>((sub[kSubLenOffset] << 8) | sub[kSubLenOffset + 1]); }
// Pads header plus payload to a multiple of 4. For example, when header plus len is 114, 114 % 4 =
// 2 gives 2 pad bytes. A sum that is already a multiple of 4 gives 0, not 4, because of the outer
// % 4.
ULONG padding(ULONG len) { return (4 - ((AMSDU_SUBFRAME_HEADER + len) % 4)) % 4; }

// Walks the body: every subframe must fit. The count of subframes, or false when one runs past the body.
bool check_subframes(const UCHAR* body, ULONG total, ULONG* count, bool eth_form) {
    ULONG remaining = total;
    ULONG pos = 0;
    *count = 0;
    while (remaining > 0) {
        // The length is read only when a whole subframe header remains; otherwise len stays 0 and
        // the next test rejects the short tail.
        const ULONG len = remaining >= AMSDU_SUBFRAME_HEADER ? sub_len(body + pos) : 0;
        if (remaining < AMSDU_SUBFRAME_HEADER || AMSDU_SUBFRAME_HEADER + len > remaining) {
            if (eth_form)
                PRINTM(CORA_PRINT_ERROR, "Error in packet length: total_pkt_len = %d, pkt_len = %d\n",
                       static_cast<int>(remaining), static_cast<int>(len));
            else
                PRINTM(CORA_PRINT_ERROR, "Error in pkt_len %d %d\n", static_cast<int>(remaining), static_cast<int>(len));
            return false;
        }
        ++*count;
        const ULONG step = AMSDU_SUBFRAME_HEADER + len + padding(len);
        // The last subframe needs no trailing padding. With 118 bytes left and a step of 120, the
        // walk ends and that subframe still counts.
        if (step >= remaining) break;
        pos += step;
        remaining -= step;
    }
    // An empty body gives a count of 0, so it is treated as malformed.
    return *count > 0;
}

void copy_mac(UCHAR* to, const UCHAR* from) {
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) to[i] = from[i];
}

// The 802.11 addresses of one subframe, by the A-MSDU's To DS and From DS bits.
void rewrite_addresses(UCHAR* header, const UCHAR* sub_header) {
    const UCHAR* da = sub_header;
    const UCHAR* sa = sub_header + CORA_MAC_ADDR_LEN;
    // header[1] is the second frame-control byte, which holds the To DS and From DS bits. They
    // choose which address fields receive the subframe's DA and SA; the other fields keep the
    // A-MSDU's values.
    switch (header[1] & (kToDs | kFromDs)) {
    case kFromDs:
        copy_mac(header + kAddr1, da);
        copy_mac(header + kAddr3, sa);
        break;
    case 0:
        copy_mac(header + kAddr1, da);
        copy_mac(header + kAddr2, sa);
        break;
    case kToDs:
        copy_mac(header + kAddr2, sa);
        copy_mac(header + kAddr3, da);
        break;
    default:
        copy_mac(header + kAddr4, sa);
        copy_mac(header + kAddr3, da);
        break;
    }
}

// A malformed A-MSDU goes back whole, counted.
void drop_malformed(cora_adapter* adapter, cora_buffer* buffer) {
    adapter->dbg.num_rx_amsdu_malformed++;
    // The error word is set before the buffer is given back, so the give-back sees the bad-length
    // reason.
    buffer->error_word = CORA_ERROR_BAD_LENGTH;
    wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
}

// One subframe up through the receive-packet slot, returned at once unless the OS side keeps it.
void pass_up(cora_private* priv, cora_buffer* buffer, bool set_refused) {
    cora_adapter* adapter = priv->adapter;
    cora_status ret = CORA_STATUS_FAILURE;
    if (priv->bss_type == CORA_BSS_TYPE_UAP) ret = wlan_uap_recv_packet(priv, buffer);
    else if (adapter->callbacks.os_recv_packet != nullptr) ret = adapter->callbacks.os_recv_packet(adapter->os_handle, buffer);
    // Any status other than failure or success leaves the buffer with the OS side, which completes
    // it later.
    if (ret == CORA_STATUS_FAILURE) {
        PRINTM(CORA_PRINT_ERROR, "Deaggr, send to pavo failed\n");
        // Only the Ethernet-form children mark a refused frame; the 802.11 path leaves the error
        // word as it is.
        if (set_refused) buffer->error_word = CORA_ERROR_PACKET_REFUSED;
        wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_FAILURE);
    } else if (ret == CORA_STATUS_SUCCESS) {
        wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_SUCCESS);
    }
}

}  // namespace

// Uses the same walk as check_subframes, but it stops quietly at the first subframe that overruns
// and returns how many fitted before it. A negative total counts as 0.
int wlan_11n_get_num_aggr_pkts(const UCHAR* data, int total_pkt_len) {
    int count = 0;
    ULONG remaining = total_pkt_len > 0 ? static_cast<ULONG>(total_pkt_len) : 0;
    ULONG pos = 0;
    while (remaining >= AMSDU_SUBFRAME_HEADER) {
        const ULONG len = sub_len(data + pos);
        if (AMSDU_SUBFRAME_HEADER + len > remaining) break;
        ++count;
        const ULONG step = AMSDU_SUBFRAME_HEADER + len + padding(len);
        if (step >= remaining) break;
        pos += step;
        remaining -= step;
    }
    return count;
}

// Runs in the main process; holds no lock.
cora_status wlan_11n_deaggregate_dot11_pkt(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    if (buffer->data_len > MAX_AMSDU_LEN) {
        PRINTM(CORA_PRINT_ERROR, "Total packet length greater than tx buffer size %d\n", static_cast<int>(buffer->data_len));
        drop_malformed(adapter, buffer);
        return CORA_STATUS_FAILURE;
    }
    UCHAR* frame = cora_buffer_bytes(buffer);
    // The header size is asked for only when at least two bytes exist; a shorter frame fails the
    // test below and is dropped.
    const ULONG h = buffer->data_len >= 2 ? wlan_frame_get_hdr_size(priv, frame) : 0;
    ULONG count = 0;
    if (buffer->data_len < 2 || h > buffer->data_len ||
        !check_subframes(frame + h, buffer->data_len - h, &count, false)) {
        drop_malformed(adapter, buffer);
        return CORA_STATUS_FAILURE;
    }
    // The first kRxPdCopy bytes at rx_word are the receive descriptor, which is copied ahead of
    // each new subframe buffer.
    const UCHAR* rxpd = buffer->data + buffer->rx_word;
    ULONG pos = 0;
    for (ULONG k = 0; k < count; ++k) {
        const UCHAR* sub = frame + h + pos;
        const ULONG len = sub_len(sub);
        cora_buffer* out = nullptr;
        UCHAR* header = nullptr;
        // Every subframe but the last is copied into a new buffer; the last reuses the A-MSDU's
        // own buffer in place.
        if (k + 1 < count) {
            if (adapter->callbacks.os_alloc_cora_buffer == nullptr ||
                adapter->callbacks.os_alloc_cora_buffer(adapter->os_handle, kRxPdCopy + h + len, &out) !=
                    CORA_STATUS_SUCCESS ||
                out == nullptr) {
                PRINTM(CORA_PRINT_ERROR, "Error allocating daggr cora_buffer\n");
                // Subframes already passed up stay delivered; only the A-MSDU buffer is given back
                // here.
                wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
                return CORA_STATUS_FAILURE;
            }
            UCHAR* area = out->data;
            wlan_memcpy(adapter, area, rxpd, kRxPdCopy);
            wlan_memcpy(adapter, area + kRxPdCopy, frame, h);
            wlan_memcpy(adapter, area + kRxPdCopy + h, sub + AMSDU_SUBFRAME_HEADER, len);
            out->rx_word = 0;
            // The frame starts after the copied descriptor, so the data offset skips it.
            out->data_offset = kRxPdCopy;
            out->rx_rate = buffer->rx_rate;
            out->signal = buffer->signal;
            out->rx_freq = buffer->rx_freq;
            header = area + kRxPdCopy;
            rewrite_addresses(header, sub);
        } else {
            // The subframe header is saved first, because moving the 802.11 header into place
            // overwrites the end of it.
            UCHAR sub_header[AMSDU_SUBFRAME_HEADER];
            wlan_memcpy(adapter, sub_header, sub, AMSDU_SUBFRAME_HEADER);
            // The payload lies h + pos + AMSDU_SUBFRAME_HEADER bytes past the old start.
            // Subtracting h places the moved header so that it ends exactly where the payload
            // begins.
            const ULONG new_offset = buffer->data_offset + h + pos + AMSDU_SUBFRAME_HEADER - h;
            header = buffer->data + new_offset;
            // memmove is needed because the old and new header ranges overlap when pos plus the
            // subframe header is shorter than h.
            wlan_memmove(adapter, header, frame, h);
            buffer->data_offset = new_offset;
            out = buffer;
            rewrite_addresses(header, sub_header);
        }
        // Each subframe goes up as one MSDU: a header still saying A-MSDU would have its reader take the MSDU's
        // first bytes for a subframe header.
        wlan_frame_clear_amsdu_present(header, h);
        out->data_len = h + len;
        out->link.next = nullptr;
        out->reserved = 0;
        // These subframes are standalone buffers, with no parent waiting on a child count.
        out->parent_buffer = nullptr;
        out->bss_index = buffer->bss_index;
        out->buffer_type = buffer->buffer_type;
        out->priority = buffer->priority;
        pass_up(priv, out, false);
        // Advances past header, payload and padding, matching the walk in check_subframes.
        pos += AMSDU_SUBFRAME_HEADER + len + padding(len);
    }
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process; the children's returns take the receive lock.
void wlan_11n_deaggregate_eth_pkt(cora_private* priv, cora_buffer* buffer) {
    cora_adapter* adapter = priv->adapter;
    if (buffer->data_len > MAX_AMSDU_LEN) {
        PRINTM(CORA_PRINT_ERROR, "Total packet length greater than tx buffer size %d\n", static_cast<int>(buffer->data_len));
        drop_malformed(adapter, buffer);
        return;
    }
    UCHAR* body = cora_buffer_bytes(buffer);
    ULONG count = 0;
    if (!check_subframes(body, buffer->data_len, &count, true)) {
        drop_malformed(adapter, buffer);
        return;
    }
    // The A-MSDU waits for this many children; each child's return lowers the count under the
    // receive lock.
    buffer->child_count = count;
    ULONG pos = 0;
    for (ULONG k = 0; k < count; ++k) {
        UCHAR* sub = body + pos;
        const ULONG len = sub_len(sub);
        // len is taken before the length bytes are rewritten below.
        pos += AMSDU_SUBFRAME_HEADER + len + padding(len);
        UCHAR* frame = sub;
        ULONG frame_len = AMSDU_SUBFRAME_HEADER + len;
        // When SNAP follows, the 12 address bytes are moved forward by kSnapShift so that they sit
        // just before the EtherType. This drops the length field and the SNAP header, leaving a
        // frame of 2 × CORA_MAC_ADDR_LEN + len − LLC_SNAP_SIZE bytes.
        if (len >= kMinSnapData && wlan_memcmp(adapter, sub + AMSDU_SUBFRAME_HEADER, kLlcSnap, LLC_SNAP_SIZE) == 0) {
            wlan_memmove(adapter, sub + kSnapShift, sub, 2 * CORA_MAC_ADDR_LEN);
            frame = sub + kSnapShift;
            frame_len = len + LLC_SNAP_SIZE;
        } else {
            // Without SNAP, the subframe goes up with its header intact but its length field
            // zeroed.
            sub[kSubLenOffset] = 0;
            sub[kSubLenOffset + 1] = 0;
        }
        cora_buffer* child = wlan_alloc_cora_buffer(adapter, frame_len, 0, CORA_ALLOC_FROM_OS);
        if (child == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "Error allocating daggr cora_buffer\n");
            // The A-MSDU waits only for the children made; with none left out it goes back now.
            const ULONG unmade = count - k;
            wlan_spin_lock(adapter, priv->rx_lock);
            buffer->child_count = buffer->child_count >= unmade ? buffer->child_count - unmade : 0;
            const bool last = buffer->child_count == 0;
            wlan_spin_unlock(adapter, priv->rx_lock);
            if (last) wlan_rx_give_back(adapter, buffer, CORA_STATUS_FAILURE);
            return;
        }
        child->bss_index = buffer->bss_index;
        child->buffer_type = buffer->buffer_type;
        child->priority = buffer->priority;
        child->rx_time_sec = buffer->rx_time_sec;
        child->rx_time_usec = buffer->rx_time_usec;
        child->rx_rate = buffer->rx_rate;
        child->signal = buffer->signal;
        child->rx_freq = buffer->rx_freq;
        // The link to the parent lets each child's return lower the parent's child count.
        child->parent_buffer = buffer;
        child->data_len = frame_len;
        wlan_memcpy(adapter, cora_buffer_bytes(child), frame, frame_len);
        pass_up(priv, child, true);
    }
}

void wlan_11n_deaggregate_pkt(cora_private* priv, cora_buffer* buffer) {
    // A frame type above 2 is rejected by assertion; type 2 (kFrameTypeDot11) picks the 802.11
    // path and any other type the Ethernet path.
    if (!CORA_ASSERT(priv != nullptr) || !CORA_ASSERT(buffer != nullptr) || !CORA_ASSERT(priv->frame_type <= 2)) return;
    if (priv->frame_type == kFrameTypeDot11) wlan_11n_deaggregate_dot11_pkt(priv, buffer);
    else wlan_11n_deaggregate_eth_pkt(priv, buffer);
}
