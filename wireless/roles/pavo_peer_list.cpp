// pavo_peer_list: the peer records of an access point or a group owner, their saved frames and the association
// decision sent for them.
#include "roles/pavo_peer_list.h"

#include "core/cora_ioctl.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "roles/pavo_connect.h"

namespace {

// Turns a list node back into the peer record that embeds it through its links field.
pavo_ap_peer_sta* peer_of(LIST_ENTRY* pnode) { return CONTAINING_RECORD(pnode, pavo_ap_peer_sta, links); }

// The decision and the request bytes it points at live together until the core has sent the command.
struct decision_block {
    // Filled in by pavo_peer_send_decision after the list lock is released; frame points into the
    // same block.
    uap_assoc_decision decision;
    // The block is allocated with the request bytes appended, so this array runs on past its
    // declared single byte.
    UCHAR frame[1];
};

// Completion callback for a queued decision: context is the decision_block, which is freed here
// once the core has sent the command, and the core's status is passed through.
cora_status decision_sent(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG, PVOID context) {
    pavo_free_memory(context);
    return cstatus;
}

}  // namespace

// With a MAC, returns the peer whose address matches. With a null MAC, returns the first peer in
// list order that holds both saved frames and is already PAVO_AP_PEER_DECIDED. Returns
// CORA_STATUS_EMPTY when nothing matches. Callers hold the list lock.
cora_status pavo_peer_find(pavo_list* plist, const UCHAR* pmac, pavo_ap_peer_sta** ppeer) {
    LIST_ENTRY* pnode = nullptr;
    cora_status walk = pavo_list_peek_head(plist, &pnode);
    while (walk == CORA_STATUS_SUCCESS && pnode != nullptr) {
        pavo_ap_peer_sta* pcandidate = peer_of(pnode);
        const bool match = pmac != nullptr ? pavo_is_same_mac_address(pcandidate->mac, pmac) != FALSE
                                           : pcandidate->assoc_req != nullptr && pcandidate->assoc_rsp != nullptr &&
                                                 pcandidate->peer_state == PAVO_AP_PEER_DECIDED;
        if (match) {
            *ppeer = pcandidate;
            return CORA_STATUS_SUCCESS;
        }
        walk = pavo_list_peek_next(plist, pnode, &pnode);
    }
    return CORA_STATUS_EMPTY;
}

// Replaces *pbuffer with a fresh copy of the frame. A zero length frees the old buffer and leaves
// it null with length 0. If allocation fails, the old buffer and length stay as they were.
cora_status pavo_peer_keep_copy(UCHAR** pbuffer, ULONG* plength, const UCHAR* pframe, ULONG length) {
    UCHAR* pcopy = nullptr;
    if (length != 0) {
        const cora_status cstatus = pavo_alloc_memory(length, &pcopy, FALSE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        __builtin_memcpy(pcopy, pframe, length);
    }
    if (*pbuffer != nullptr) pavo_free_memory(*pbuffer);
    *pbuffer = pcopy;
    *plength = length;
    return CORA_STATUS_SUCCESS;
}

// Frees both saved frames and then the record itself; the caller must already have unlinked it.
void pavo_peer_free(pavo_ap_peer_sta* ppeer) {
    if (ppeer->assoc_req != nullptr) pavo_free_memory(ppeer->assoc_req);
    if (ppeer->assoc_rsp != nullptr) pavo_free_memory(ppeer->assoc_rsp);
    pavo_free_memory(ppeer);
}

// Updates the saved frames of a known peer. A request is stored before the response, and the
// response is skipped if that copy fails. An unknown peer is created only when a request is given,
// in PAVO_AP_PEER_REQUEST_SEEN state, and any response passed with it is not stored.
cora_status pavo_peer_save_frames(pavo_list* plist, pavo_lock* plock, const UCHAR* pmac, const UCHAR* preq,
                                  ULONG req_len, const UCHAR* prsp, ULONG rsp_len) {
    pavo_spin_lock(plock);
    pavo_ap_peer_sta* ppeer = nullptr;
    cora_status cstatus = pavo_peer_find(plist, pmac, &ppeer);
    if (cstatus == CORA_STATUS_SUCCESS) {
        if (preq != nullptr) {
            cstatus = pavo_peer_keep_copy(&ppeer->assoc_req, &ppeer->assoc_req_len, preq, req_len);
            if (cstatus != CORA_STATUS_SUCCESS)
                PAVO_LOG_E("Cannot allocate memory for the assoc req.  Returning status= %s\n",
                           pavo_cora_status_name(cstatus));
        }
        if (cstatus == CORA_STATUS_SUCCESS && prsp != nullptr) {
            cstatus = pavo_peer_keep_copy(&ppeer->assoc_rsp, &ppeer->assoc_rsp_len, prsp, rsp_len);
            if (cstatus != CORA_STATUS_SUCCESS)
                PAVO_LOG_E("Cannot allocate memory for the assoc resp.  Returning status= %s\n",
                           pavo_cora_status_name(cstatus));
        }
        pavo_spin_unlock(plock);
        return cstatus;
    }
    // An unknown peer with no request is not created, so the find status (CORA_STATUS_EMPTY) is
    // returned.
    if (preq == nullptr) {
        pavo_spin_unlock(plock);
        return cstatus;
    }
    cstatus = pavo_alloc_memory(sizeof(pavo_ap_peer_sta), &ppeer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_spin_unlock(plock);
        PAVO_LOG_E("Cannot allocate memory for the pavo_ap_peer_sta.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    __builtin_memcpy(ppeer->mac, pmac, 6);
    ppeer->peer_state = PAVO_AP_PEER_REQUEST_SEEN;
    cstatus = pavo_peer_keep_copy(&ppeer->assoc_req, &ppeer->assoc_req_len, preq, req_len);
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_spin_unlock(plock);
        PAVO_LOG_E("Cannot allocate memory for the assoc request.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        // keep_copy failed before assigning assoc_req, so only the record needs freeing.
        pavo_free_memory(ppeer);
        return cstatus;
    }
    cstatus = pavo_list_insert_tail(plist, &ppeer->links);
    pavo_spin_unlock(plock);
    // Insertion failed after the lock was dropped; the unlinked record and its request copy are
    // released here.
    if (cstatus != CORA_STATUS_SUCCESS) pavo_peer_free(ppeer);
    return cstatus;
}

// Removes the peer from the list and hands it to the caller, who then owns it (for example, to
// pass to pavo_peer_free). Returns null when the MAC is not listed.
pavo_ap_peer_sta* pavo_peer_unlink(pavo_list* plist, pavo_lock* plock, const UCHAR* pmac) {
    pavo_spin_lock(plock);
    pavo_ap_peer_sta* ppeer = nullptr;
    if (pavo_peer_find(plist, pmac, &ppeer) == CORA_STATUS_SUCCESS) pavo_list_remove_node(plist, &ppeer->links);
    else ppeer = nullptr;
    pavo_spin_unlock(plock);
    return ppeer;
}

// Always reports the list count through pcount. When peers exist and paddresses is given, it
// allocates count*6 bytes (3 peers give 18 bytes) that the caller must free. The walk stops at
// count even if the list ran longer.
cora_status pavo_peer_enum_macs(pavo_list* plist, pavo_lock* plock, UCHAR** paddresses, ULONG* pcount) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    pavo_spin_lock(plock);
    ULONG count = 0;
    pavo_list_get_count(plist, &count);
    *pcount = count;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (count != 0 && paddresses != nullptr) {
        UCHAR* parray = nullptr;
        cstatus = pavo_alloc_memory(count * 6, &parray, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus == CORA_STATUS_SUCCESS) {
            LIST_ENTRY* pnode = nullptr;
            ULONG i = 0;
            cora_status walk = pavo_list_peek_head(plist, &pnode);
            for (; walk == CORA_STATUS_SUCCESS && pnode != nullptr && i < count; ++i) {
                const UCHAR* pmac = peer_of(pnode)->mac;
                __builtin_memcpy(parray + 6 * i, pmac, 6);
                PAVO_LOG_I("Peer: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", pmac[0], pmac[1], pmac[2], pmac[3], pmac[4],
                           pmac[5]);
                walk = pavo_list_peek_next(plist, pnode, &pnode);
            }
            *paddresses = parray;
        }
    }
    pavo_spin_unlock(plock);
    return cstatus;
}

// The optional check may rewrite status_code before the peer is marked decided. A decision is
// still sent for an unknown MAC, but without a request frame.
cora_status pavo_peer_send_decision(pavo_priv* ppriv, pavo_list* plist, pavo_lock* plock, const UCHAR* pmac,
                                    USHORT status_code, pavo_peer_decision_check check, PVOID context) {
    pavo_spin_lock(plock);
    pavo_ap_peer_sta* ppeer = nullptr;
    ULONG frame_len = 0;
    if (pavo_peer_find(plist, pmac, &ppeer) == CORA_STATUS_SUCCESS) {
        if (check != nullptr) check(ppeer, &status_code, context);
        ppeer->peer_state = PAVO_AP_PEER_DECIDED;
        frame_len = ppeer->assoc_req != nullptr ? ppeer->assoc_req_len : 0;
        // Clamped because the frame length is carried in a USHORT.
        if (frame_len > 0xFFFF) frame_len = 0xFFFF;
    } else {
        ppeer = nullptr;
    }
    decision_block* pblock = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pblock) + frame_len, &pblock, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    // The request is copied while the lock is still held, since the peer may be freed once it is
    // released.
    if (cstatus == CORA_STATUS_SUCCESS && frame_len != 0) __builtin_memcpy(pblock->frame, ppeer->assoc_req, frame_len);
    pavo_spin_unlock(plock);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pblock->decision.status_code = status_code;
    __builtin_memcpy(pblock->decision.mac_addr, pmac, 6);
    pblock->decision.frame = frame_len != 0 ? pblock->frame : nullptr;
    pblock->decision.frame_len = static_cast<USHORT>(frame_len);
    cstatus = pavo_ap_deauth_peer_request(ppriv, &pblock->decision, sizeof pblock->decision, decision_sent, pblock);
    // Only a pending send hands the block to decision_sent; any other result means no callback
    // will free it.
    if (cstatus != CORA_STATUS_PENDING) pavo_free_memory(pblock);
    return cstatus;
}
