// pavo_list: a locked intrusive doubly linked list, and the bare spin-lock object of the send path.
#pragma once

#include "core/cora_status.h"
#include "platform/list_entry.h"
#include "platform/spinlock.h"

// A kernel spin lock with the IRQL saved when it was taken. Its owner initialises it with KeInitializeSpinLock.
struct pavo_lock {
    KSPIN_LOCK lock;
    KIRQL irql;
};

// Taken several times for every frame: inline, so that the lock costs the platform's call alone.
inline void pavo_spin_lock(pavo_lock* plock) {
    KIRQL old_irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&plock->lock, &old_irql);
    plock->irql = old_irql;
}

inline void pavo_spin_unlock(pavo_lock* plock) {
    const KIRQL old_irql = plock->irql;
    KeReleaseSpinLock(&plock->lock, old_irql);
}
void pavo_free_lock(pavo_lock* plock);

// Embedded by its user; the user's elements carry the LIST_ENTRY the list threads through.
struct pavo_list {
    LIST_ENTRY anchor;
    ULONG count;
    pavo_lock lock;
    pavo_list* open_marker;  // the list itself while open, null while closed
};

cora_status pavo_list_open(pavo_list* plist);
cora_status pavo_list_close(pavo_list* plist);
cora_status pavo_list_insert_head(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount = nullptr);
cora_status pavo_list_insert_tail(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount = nullptr);
cora_status pavo_list_remove_head(pavo_list* plist, LIST_ENTRY** ppnode, ULONG* pcount = nullptr);
// Moves every node of a bare chain (a LIST_ENTRY head of the caller's) to the tail of the list, in order, under one
// taking of the lock; the chain is left empty. A closed list refuses and leaves the chain as it was.
cora_status pavo_list_append_chain(pavo_list* plist, LIST_ENTRY* pchain, ULONG count);
cora_status pavo_list_peek_head(pavo_list* plist, LIST_ENTRY** ppnode, ULONG* pcount = nullptr);
cora_status pavo_list_peek_next(pavo_list* plist, LIST_ENTRY* pnode, LIST_ENTRY** ppnext, ULONG* pcount = nullptr);
cora_status pavo_list_get_count(pavo_list* plist, ULONG* pcount);
// Without the lock, for a caller to whom the count is only a hint (a stale value is harmless): the value the count
// had at some moment, as the locked read gives for the moment it held the lock. The count is only ever written
// interlocked, so one aligned read sees a whole value. A closed list is refused as pavo_list_get_count refuses it.
inline cora_status pavo_list_get_count_hint(pavo_list* plist, ULONG* pcount) {
    if (plist == nullptr || pcount == nullptr || plist->open_marker != plist) return pavo_list_get_count(plist, pcount);
    *pcount = *static_cast<const volatile ULONG*>(&plist->count);
    return CORA_STATUS_SUCCESS;
}
cora_status pavo_list_remove_node(pavo_list* plist, LIST_ENTRY* pnode, ULONG* pcount = nullptr);
void pavo_list_lock(pavo_list* plist);
void pavo_list_unlock(pavo_list* plist);
