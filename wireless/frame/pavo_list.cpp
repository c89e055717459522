// pavo_list: locked list operations checking their arguments and the open marker; a count hint reads unlocked.
#include "frame/pavo_list.h"

#include "frame/pavo_log.h"
#include "platform/interlocked.h"

// Does nothing; a kernel spin lock needs no teardown.
void pavo_free_lock(pavo_lock* /*plock*/) {}

namespace {

// A list is open when open_marker holds the list's own address, which a zeroed record never does;
// close clears it.
bool pavo_list_is_open(const pavo_list* plist) { return plist->open_marker == plist; }

// The count changes only under the list's lock, and always interlocked, so that a reader without the lock
// (pavo_list_get_count_hint) sees a value it had at some moment.
volatile LONG* pavo_list_count_word(pavo_list* plist) { return reinterpret_cast<volatile LONG*>(&plist->count); }
void pavo_list_set_count(pavo_list* plist, ULONG count) {
    InterlockedExchange(pavo_list_count_word(plist), static_cast<LONG>(count));
}

// True when the count and the links disagree about emptiness; the assertions and
// pavo_list_remove_node use it.
bool pavo_list_disagrees(const pavo_list* plist) {
    return (plist->count == 0) != (IsListEmpty(&plist->anchor) != 0);
}

// Either sign of emptiness counts, so removals and peeks treat a list whose count and links
// disagree as empty.
bool pavo_list_is_empty(const pavo_list* plist) { return plist->count == 0 || IsListEmpty(&plist->anchor); }

// A never-opened list may hold an uninitialised lock, so a closed list is refused before the lock is touched.
cora_status pavo_list_refuse_closed(bool tail_text) {
    // tail_text changes only the log wording; the status is CORA_STATUS_EXISTS either way.
    const cora_status cstatus = CORA_STATUS_EXISTS;
    if (tail_text) {
        PAVO_LOG_E("List is not open! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else {
        PAVO_LOG_E("List is not opened! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_list_refuse_null_list() {
    PAVO_LOG_E("No plist pointer! Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
    return CORA_STATUS_INVAL;
}

cora_status pavo_list_refuse_null_node() {
    PAVO_LOG_E("No pnode pointer! Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
    return CORA_STATUS_INVAL;
}

// Shared by head and tail insert; at_tail also chooses which refusal message is logged.
cora_status pavo_list_insert(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount, bool at_tail) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (pnode == nullptr) return pavo_list_refuse_null_node();
    // Checked once without the lock, so a list that was never opened has its lock left untouched,
    // and again under the lock in case close ran in between.
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(at_tail);

    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        pavo_spin_unlock(&plist->lock);
        return pavo_list_refuse_closed(at_tail);
    }
    if (at_tail) {
        InsertTailList(&plist->anchor, pnode);
    } else {
        InsertHeadList(&plist->anchor, pnode);
    }
    pavo_list_set_count(plist, plist->count + 1);
    // *pcount receives the count after this insert, read before the lock is dropped.
    if (pcount != nullptr) *pcount = plist->count;
    pavo_spin_unlock(&plist->lock);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_list_open(pavo_list* plist) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    // This check reads open_marker before anything is initialised, so the record must not hold its
    // own address by chance. A zeroed record opens; a second open is refused with
    // CORA_STATUS_EXISTS.
    if (pavo_list_is_open(plist)) {
        PAVO_LOG_E("List is already opened! Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_EXISTS));
        return CORA_STATUS_EXISTS;
    }
    // The lock is initialised before it is taken, and open_marker is set last under it, so a
    // caller that sees the list open finds the anchor and count ready.
    KeInitializeSpinLock(&plist->lock.lock);
    pavo_spin_lock(&plist->lock);
    InitializeListHead(&plist->anchor);
    pavo_list_set_count(plist, 0);
    plist->open_marker = plist;
    pavo_spin_unlock(&plist->lock);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_list_close(pavo_list* plist) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    // Close succeeds only when both the count and the links say empty; otherwise it refuses with
    // CORA_STATUS_BUSY and the list stays open.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else if (plist->count == 0 && IsListEmpty(&plist->anchor)) {
        plist->open_marker = nullptr;
    } else {
        PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist), "( 0 != plist->count ) && !IsListEmpty( &plist->anchor )");
        cstatus = CORA_STATUS_BUSY;
        PAVO_LOG_E("Closing a list that is not empty! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

cora_status pavo_list_insert_head(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount) {
    return pavo_list_insert(plist, pnode, pcount, false);
}

cora_status pavo_list_insert_tail(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount) {
    return pavo_list_insert(plist, pnode, pcount, true);
}

// count is added as given, not counted from the chain, so it must equal the number of nodes. An
// empty chain succeeds without taking the lock.
cora_status pavo_list_append_chain(pavo_list* plist, LIST_ENTRY* pchain, ULONG count) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (pchain == nullptr) return pavo_list_refuse_null_node();
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(true);
    if (IsListEmpty(pchain)) return CORA_STATUS_SUCCESS;

    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        pavo_spin_unlock(&plist->lock);
        return pavo_list_refuse_closed(true);
    }
    // Splices the whole chain in before the anchor: a list A, B with a chain C, D becomes A, B, C,
    // D in four pointer writes, whatever the chain's length.
    LIST_ENTRY* pfirst = pchain->Flink;
    LIST_ENTRY* plast = pchain->Blink;
    LIST_ENTRY* ptail = plist->anchor.Blink;
    ptail->Flink = pfirst;
    pfirst->Blink = ptail;
    plast->Flink = &plist->anchor;
    plist->anchor.Blink = plast;
    pavo_list_set_count(plist, plist->count + count);
    pavo_spin_unlock(&plist->lock);
    // The chain's nodes now belong to the list, so its head is reset to empty; this touches only
    // the caller's head and runs outside the lock.
    InitializeListHead(pchain);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_list_remove_head(pavo_list* plist, LIST_ENTRY** ppnode, ULONG* pcount) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (ppnode == nullptr) return pavo_list_refuse_null_node();
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else if (pavo_list_is_empty(plist)) {
        PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist), "( 0 == plist->count ) && IsListEmpty( &plist->anchor )");
        // *ppnode is left untouched when the list is empty.
        cstatus = CORA_STATUS_EMPTY;
    } else {
        *ppnode = RemoveHeadList(&plist->anchor);
        pavo_list_set_count(plist, plist->count - 1);
        if (pcount != nullptr) *pcount = plist->count;
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

// Returns the first node without removing it; once the lock is dropped, another caller may remove
// it.
cora_status pavo_list_peek_head(pavo_list* plist, LIST_ENTRY** ppnode, ULONG* pcount) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (ppnode == nullptr) {
        PAVO_LOG_E("No node pointer to return Node from list! Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else {
        // *pcount is written even when the list turns out to be empty.
        if (pcount != nullptr) *pcount = plist->count;
        if (pavo_list_is_empty(plist)) {
            PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist), "( 0 == plist->count ) && IsListEmpty( &plist->anchor )");
            cstatus = CORA_STATUS_EMPTY;
            PAVO_LOG_W("Attempt to Peek from a that is empty! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        } else {
            *ppnode = plist->anchor.Flink;
        }
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

// pnode must be on this list; only the link after it is read. Passing the last node gives
// CORA_STATUS_EMPTY, which ends a walk.
cora_status pavo_list_peek_next(pavo_list* plist, LIST_ENTRY* pnode, LIST_ENTRY** ppnext, ULONG* pcount) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (pnode == nullptr) {
        PAVO_LOG_E("No node pointer to peek! Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (ppnext == nullptr) {
        PAVO_LOG_E("No node pointer to return Node from list! Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *ppnext = nullptr;
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else if (pavo_list_is_empty(plist)) {
        PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist), "( 0 == plist->count ) && IsListEmpty( &plist->anchor )");
        cstatus = CORA_STATUS_EMPTY;
        PAVO_LOG_W("Attempt to Peek from list that is empty! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else {
        // Unlike pavo_list_peek_head, this leaves *pcount alone for an empty list.
        if (pcount != nullptr) *pcount = plist->count;
        if (pnode->Flink == &plist->anchor) {
            cstatus = CORA_STATUS_EMPTY;
            PAVO_LOG_W("Attempt to Peek from list head that is empty! Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        } else {
            *ppnext = pnode->Flink;
        }
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

// Reads the count under the lock, with an assertion that it matches the links.
cora_status pavo_list_get_count(pavo_list* plist, ULONG* pcount) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (pcount == nullptr) {
        PAVO_LOG_E("No count pointer! Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else {
        PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist),
                         "( ( 0 == plist->count ) && IsListEmpty( &plist->anchor ) ) || ( ( 0 != plist->count ) && "
                         "!IsListEmpty( &plist->anchor ) )");
        *pcount = plist->count;
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

cora_status pavo_list_remove_node(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount) {
    if (plist == nullptr) return pavo_list_refuse_null_list();
    if (pnode == nullptr) return pavo_list_refuse_null_node();
    if (!pavo_list_is_open(plist)) return pavo_list_refuse_closed(false);

    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_spin_lock(&plist->lock);
    if (!pavo_list_is_open(plist)) {
        cstatus = pavo_list_refuse_closed(false);
    } else if (pavo_list_is_empty(plist) || pavo_list_disagrees(plist)) {
        PAVO_ASSERT_TEXT(!pavo_list_disagrees(plist), "( 0 == plist->count ) && IsListEmpty( &plist->anchor )");
        cstatus = CORA_STATUS_EMPTY;
        PAVO_LOG_W("Attempt to remove from a that is empty! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else {
        // Walks from the head to confirm the node is on this list before unlinking it, so a node
        // not on the list is reported rather than unlinked; the cost grows with the list's length.
        LIST_ENTRY* pentry = plist->anchor.Flink;
        while (pentry != &plist->anchor && pentry != pnode) pentry = pentry->Flink;
        if (pentry == pnode) {
            RemoveEntryList(pnode);
            pavo_list_set_count(plist, plist->count - 1);
            if (pcount != nullptr) *pcount = plist->count;
        } else {
            // A node not on the list gives CORA_STATUS_EMPTY, the same status as an empty list.
            cstatus = CORA_STATUS_EMPTY;
            PAVO_LOG_W("Attempt to remove a node from a list but NODE IS NOT ON LIST! Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    pavo_spin_unlock(&plist->lock);
    return cstatus;
}

// Takes the list's lock for a caller that walks the list directly; the functions above take the
// same lock, so the caller must not call them on this list until pavo_list_unlock.
void pavo_list_lock(pavo_list* plist) {
    if (plist == nullptr) {
        PAVO_ASSERT(plist);
        return;
    }
    pavo_spin_lock(&plist->lock);
}

void pavo_list_unlock(pavo_list* plist) {
    if (plist == nullptr) {
        PAVO_ASSERT(plist);
        return;
    }
    pavo_spin_unlock(&plist->lock);
}
