// Custom IEs: the twelve slots per interface that mirror the firmware's, automatic placement, removal by
// content, and the search for one element in a buffer of elements.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Payload layout used below: the block handed to the firmware command starts at offset 8, the
// 16-bit list length sits at offset 10, and the entries follow from offset 12.
constexpr ULONG CUSTOM_OFF_TLV_LEN = 10;
constexpr ULONG CUSTOM_OFF_TLV = 8;
constexpr ULONG CUSTOM_OFF_ENTRIES = 12;
constexpr ULONG CUSTOM_ENTRIES_ROOM = 3144;  // twelve slots' worth
constexpr ULONG CUSTOM_ENTRY_HEADER = 6;     // index, mask, IE length
// As an entry index, this value asks for automatic placement; wlan_custom_ioctl_get_autoidx also
// returns it to say the element is already present.
constexpr USHORT CUSTOM_IE_AUTO_INDEX = 0xFFFF;
// During automatic placement, this mask is stored as mask 0.
constexpr USHORT CUSTOM_IE_ANY_MASK = 0xFFFF;

// Writes one slot as a list entry {index, mask, length, data}; false when it does not fit.
bool put_slot_entry(cora_writer& out, ULONG* pos, ULONG end, USHORT index, const cora_custom_ie& slot) {
    const ULONG size = CUSTOM_ENTRY_HEADER + slot.length;
    // Testing *pos > end first keeps end - *pos from wrapping. For example, pos 12, end 100 and a
    // 90-byte slot give size 96 > 88, so nothing is written and pos is unchanged.
    if (*pos > end || size > end - *pos) return false;
    out.u16(*pos, index);
    out.u16(*pos + 2, slot.mask);
    out.u16(*pos + 4, slot.length);
    out.bytes(*pos + CUSTOM_ENTRY_HEADER, slot.data, slot.length);
    *pos += size;
    return true;
}

// Removes every occurrence of the pattern from one slot; true when anything was removed.
bool cut_pattern(cora_adapter* adapter, cora_custom_ie& slot, const UCHAR* pattern, ULONG length) {
    // An empty pattern or one longer than a slot is refused, so every match the loop finds
    // shortens the slot.
    if (length == 0 || length > CORA_CUSTOM_IE_SIZE) return false;
    bool removed = false;
    ULONG pos = 0;
    while (pos + length <= slot.length) {
        if (wlan_memcmp(adapter, slot.data + pos, pattern, length) != 0) {
            ++pos;
            continue;
        }
        // Example: for slot length 10 and a 3-byte match at pos 2, tail is 5, so bytes 5..9 move
        // to 2..6, bytes 7..9 are zeroed, and the length becomes 7.
        const ULONG tail = slot.length - pos - length;
        wlan_memmove(adapter, slot.data + pos, slot.data + pos + length, tail);
        wlan_memset(adapter, slot.data + pos + tail, 0, length);
        slot.length = static_cast<USHORT>(slot.length - length);
        removed = true;
        // The scan restarts from 0 because closing the gap can form a new match across the cut.
        pos = 0;
    }
    return removed;
}

}  // namespace

// An index counts as unused when no other interface of the same adapter holds that slot with both
// a nonzero mask and nonzero length; an out-of-range index fails.
cora_status wlan_is_custom_ie_index_unused(cora_private* priv, USHORT index) {
    if (index >= CORA_CUSTOM_IE_SLOTS) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        const cora_private* other = adapter->priv[i];
        if (other == nullptr || other == priv) continue;
        const cora_custom_ie& slot = other->role.custom_ie[index];
        if (slot.mask != 0 && slot.length != 0) return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// The first pass takes the first slot with the same mask that can still hold ie_len more bytes. If
// that slot's whole content equals the start of ie, it reports the automatic index instead,
// meaning there is nothing to add. The second pass takes the first empty slot that no other
// interface is using.
cora_status wlan_custom_ioctl_get_autoidx(cora_private* priv, cora_ioctl_req* request, USHORT mask, const UCHAR* ie,
                                          ULONG ie_len, USHORT* index) {
    cora_adapter* adapter = priv->adapter;
    cora_custom_ie* slots = priv->role.custom_ie;
    for (USHORT i = 0; i < CORA_CUSTOM_IE_SLOTS; ++i) {
        const cora_custom_ie& slot = slots[i];
        if (slot.mask != mask) continue;
        // Only slot.length bytes are compared, so a 4-byte slot matching the first 4 bytes of a
        // 10-byte ie counts as the same element.
        if (slot.length != 0 && ie_len >= slot.length && wlan_memcmp(adapter, slot.data, ie, slot.length) == 0) {
            PRINTM(CORA_PRINT_ERROR, "IE with the same mask exists at index %d\n", i);
            *index = CUSTOM_IE_AUTO_INDEX;
            return CORA_STATUS_SUCCESS;
        }
        if (slot.length + ie_len <= CORA_CUSTOM_IE_SIZE) {
            *index = i;
            return CORA_STATUS_SUCCESS;
        }
    }
    for (USHORT i = 0; i < CORA_CUSTOM_IE_SLOTS; ++i) {
        if (slots[i].length != 0) continue;
        if (wlan_is_custom_ie_index_unused(priv, i) == CORA_STATUS_SUCCESS) {
            *index = i;
            return CORA_STATUS_SUCCESS;
        }
        PRINTM(CORA_PRINT_INFO, "Skipping IE index %d in use.\n", i);
    }
    PRINTM(CORA_PRINT_ERROR, "Failed to Set the IE buffer\n");
    // The status word is set only when a request is given.
    if (request != nullptr) request->status_word = CORA_ERROR_REQUEST_FAILED;
    return CORA_STATUS_FAILURE;
}

cora_status wlan_custom_ioctl_auto_delete(cora_private* priv, cora_ioctl_req* request, const UCHAR* ie, ULONG ie_len,
                                          USHORT index) {
    cora_adapter* adapter = priv->adapter;
    UCHAR pattern[CORA_CUSTOM_IE_SIZE] = {};
    // A pattern longer than one slot becomes length 0, which cut_pattern refuses. The automatic
    // index then fails, and a fixed index succeeds without change.
    const ULONG length = ie_len <= CORA_CUSTOM_IE_SIZE ? ie_len : 0;
    wlan_memcpy(adapter, pattern, ie, length);
    bool removed = false;
    // cut_pattern is called before the || so that it still runs on every later slot after one
    // removal. A fixed index touches only that slot.
    for (USHORT i = 0; i < CORA_CUSTOM_IE_SLOTS; ++i)
        if (index == CUSTOM_IE_AUTO_INDEX || index == i)
            removed = cut_pattern(adapter, priv->role.custom_ie[i], pattern, length) || removed;
    if (index == CUSTOM_IE_AUTO_INDEX && !removed) {
        PRINTM(CORA_PRINT_ERROR, "Failed to Clear IE buffer\n");
        if (request != nullptr) request->status_word = CORA_ERROR_REQUEST_FAILED;
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Takes the entries of the request in order and writes each one's answer behind the answers before it, so a
// request that mixes placements and deletions reads as one list again.
cora_status wlan_misc_ioctl_custom_ie_list(cora_adapter* adapter, cora_ioctl_req* request) {
    ENTER();
    cora_private* priv = req_priv(adapter, request);
    // The payload must at least reach the entries area.
    if (request->payload_len < CUSTOM_OFF_ENTRIES) {
        LEAVE();
        return req_short_payload(request, CUSTOM_OFF_ENTRIES);
    }
    cora_writer out = req_writer(request);
    const ULONG given = rd_le16(request->payload + CUSTOM_OFF_TLV_LEN);
    USHORT cmd_action = HOST_CMD_ACT_GET;
    // A list length of 0 or 2 is a read: the payload goes to the firmware unchanged as a GET.
    if (given == 0 || given == 2) {
        request->action = CORA_ACT_GET;
    } else {
        // The list and every answer stay inside the entries area and the payload.
        const ULONG end = CUSTOM_OFF_ENTRIES + (request->payload_len - CUSTOM_OFF_ENTRIES < CUSTOM_ENTRIES_ROOM
                                                    ? request->payload_len - CUSTOM_OFF_ENTRIES
                                                    : CUSTOM_ENTRIES_ROOM);
        // Example: a 100-byte payload gives end 100, so the list may be at most 88 bytes. Any
        // payload past 3156 bytes is capped at end 3156.
        if (given > end - CUSTOM_OFF_ENTRIES) {
            LEAVE();
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        // The entries are copied out because answers are written from offset 12 onward, over the
        // area they were read from. A deletion's answer lists every slot and can outgrow its
        // entry.
        auto* entries = static_cast<UCHAR*>(wlan_malloc(adapter, CUSTOM_ENTRIES_ROOM, 0));
        if (entries == nullptr) {
            LEAVE();
            return req_refuse(request, CORA_ERROR_NO_RESOURCE);
        }
        wlan_memcpy(adapter, entries, request->payload + CUSTOM_OFF_ENTRIES, given);
        out.u16(CUSTOM_OFF_TLV_LEN, 0);
        cora_status ret = CORA_STATUS_SUCCESS;
        bool nothing_to_send = false;
        ULONG in = 0;
        ULONG pos = CUSTOM_OFF_ENTRIES;
        // Parsing stops when fewer than 6 bytes remain, so a short trailing fragment is ignored.
        while (ret == CORA_STATUS_SUCCESS && given - in >= CUSTOM_ENTRY_HEADER) {
            const USHORT index = rd_le16(entries + in);
            USHORT mask = rd_le16(entries + in + 2);
            ULONG ie_len = rd_le16(entries + in + 4);
            const UCHAR* ie = entries + in + CUSTOM_ENTRY_HEADER;
            // Example: with 10 bytes given, a first entry declaring 5 IE bytes has only 4 behind
            // its header and is refused.
            if (ie_len > CORA_CUSTOM_IE_SIZE || ie_len > given - in - CUSTOM_ENTRY_HEADER ||
                (index != CUSTOM_IE_AUTO_INDEX && index >= CORA_CUSTOM_IE_SLOTS)) {
                ret = req_refuse(request, CORA_ERROR_BAD_REQUEST);
                break;
            }
            in += CUSTOM_ENTRY_HEADER + ie_len;
            bool fits = true;
            // Automatic index with mask 0 deletes the content from every slot, and its answer is
            // all twelve slots as they now are.
            if (index == CUSTOM_IE_AUTO_INDEX && mask == 0) {
                ret = wlan_custom_ioctl_auto_delete(priv, request, ie, ie_len, CUSTOM_IE_AUTO_INDEX);
                if (ret != CORA_STATUS_SUCCESS) break;
                out.zero(pos, end - pos);
                for (USHORT i = 0; i < CORA_CUSTOM_IE_SLOTS && fits; ++i)
                    fits = put_slot_entry(out, &pos, end, i, priv->role.custom_ie[i]);
            } else if (index == CUSTOM_IE_AUTO_INDEX) {
                if (mask == CUSTOM_IE_ANY_MASK) mask = 0;
                USHORT chosen = 0;
                if (wlan_custom_ioctl_get_autoidx(priv, request, mask, ie, ie_len, &chosen) != CORA_STATUS_SUCCESS) {
                    PRINTM(CORA_PRINT_ERROR, "Failed to Set the IE buffer\n");
                    ret = CORA_STATUS_FAILURE;
                    break;
                }
                // The element is already present: no further entries are processed, and the
                // function returns success without queuing a command.
                if (chosen == CUSTOM_IE_AUTO_INDEX) {
                    nothing_to_send = true;
                    break;
                }
                cora_custom_ie& slot = priv->role.custom_ie[chosen];
                // This cannot overflow the slot. The chosen slot either passed slot.length +
                // ie_len <= CORA_CUSTOM_IE_SIZE or is empty, and ie_len was bounded at the
                // validation check.
                wlan_memcpy(adapter, slot.data + slot.length, ie, ie_len);
                slot.length = static_cast<USHORT>(slot.length + ie_len);
                slot.index = chosen;
                slot.mask = mask;
                fits = put_slot_entry(out, &pos, end, chosen, slot);
            } else if (mask == 0 && ie_len != 0) {
                PRINTM(CORA_PRINT_INFO, "Clear the IE buffer\n");
                wlan_custom_ioctl_auto_delete(priv, request, ie, ie_len, index);
                out.zero(pos, end - pos);
                fits = put_slot_entry(out, &pos, end, index, priv->role.custom_ie[index]);
            } else {
                PRINTM(CORA_PRINT_INFO, "Set the IE buffer in index: %d, mask: 0x%x\n", index, mask);
                if (mask == 0) ie_len = 0;
                cora_custom_ie& slot = priv->role.custom_ie[index];
                wlan_memset(adapter, &slot, 0, sizeof slot);
                slot.index = index;
                slot.mask = mask;
                slot.length = static_cast<USHORT>(ie_len);
                wlan_memcpy(adapter, slot.data, ie, ie_len);
                fits = put_slot_entry(out, &pos, end, index, slot);
            }
            // An answer that would pass end refuses the whole request.
            if (!fits) {
                ret = req_refuse(request, CORA_ERROR_BAD_REQUEST);
                break;
            }
            // Any entry that reaches here turns the request into a SET.
            request->action = CORA_ACT_SET;
            cmd_action = HOST_CMD_ACT_SET;
        }
        wlan_mfree(adapter, entries);
        // The list length records the answer bytes written, even when the loop stopped early.
        out.u16(CUSTOM_OFF_TLV_LEN, static_cast<USHORT>(pos - CUSTOM_OFF_ENTRIES));
        if (ret != CORA_STATUS_SUCCESS || nothing_to_send) {
            LEAVE();
            return ret;
        }
    }
    cora_status ret;
    // With bit 0 of bss_role clear, the list from offset 8 goes in the management IE command.
    // Otherwise the system configure command is sent with no payload.
    if ((priv->bss_role & 1U) == 0)
        ret =
            wlan_prepare_cmd(priv, HostCmd_CMD_MGMT_IE_LIST, cmd_action, 0, request, request->payload + CUSTOM_OFF_TLV);
    else
        ret = wlan_prepare_cmd(priv, HostCmd_CMD_UAP_SYS_CONFIGURE, cmd_action, 0, request, nullptr);
    LEAVE();
    return req_queued(ret);
}

// Walks elements laid out as id, length and data, and returns the first with a matching id. It
// returns null when none matches or when an element's length runs past the buffer. Example: for
// {0,2,a,b,7,1,c} and id 7, the first element takes 4 bytes and the pointer returned is buffer+4.
const UCHAR* wlan_get_specific_ie(cora_private* priv, const UCHAR* buffer, ULONG length, UCHAR element_id) {
    (void)priv;
    DBG_HEXDUMP(CORA_PRINT_DATA_DETAIL, "ie", buffer, length);
    ULONG left = length;
    const UCHAR* pos = buffer;
    while (left >= 2) {
        const ULONG element_len = pos[1] + 2U;
        if (element_len > left) {
            PRINTM(CORA_PRINT_ERROR, "InterpretIE: Error in processing IE, bytes left < IE length\n");
            return nullptr;
        }
        if (pos[0] == element_id) {
            PRINTM(CORA_PRINT_CMD, "Find IE: id=%d\n", element_id);
            DBG_HEXDUMP(CORA_PRINT_CMD, "IE", pos, element_len);
            return pos;
        }
        pos += element_len;
        left -= element_len;
    }
    return nullptr;
}
