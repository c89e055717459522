// Locked circular lists with a sentinel head, and values read and written under a lock.
#include "wlan_util.h"

using cora_list_steps::link_between;
using cora_list_steps::unlink_node;
using list_guard = cora_list_steps::guard;

// An empty list is its head linked to itself both ways. next is written through flag_write so that
// util_list_ready, which reads it with flag_read, reports the list as usable only once this has
// run. The lock is only stored here; it is not created.
void util_list_head_init(cora_list* list, void* lock) {
    list->link.prev = &list->link;
    flag_write(list->link.next, &list->link);
    list->lock = lock;
}

// Both links are nulled so that util_list_ready reports false afterwards. The lock goes to
// free_lock only when both the lock and the callback exist, and it is cleared either way, so a
// second call frees nothing.
void util_list_head_free(void* handle, cora_list* list, cora_free_lock_fn free_lock) {
    list->link.prev = nullptr;
    flag_write(list->link.next, static_cast<cora_list_node*>(nullptr));
    if (list->lock != nullptr && free_lock != nullptr) free_lock(handle, list->lock);
    list->lock = nullptr;
}

void util_list_push_front(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock) {
    // guard takes the list's lock when it is built and releases it when the function returns, so
    // the head and its first node are relinked as one step.
    list_guard guard(handle, list->lock, lock, unlock);
    link_between(node, &list->link, list->link.next);
}

void util_list_unlink(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    // node must be on this list; only the list's own lock is taken around the unlink.
    unlink_node(node);
}

// True from util_list_head_init until util_list_head_free; it says nothing about whether the list
// holds nodes.
bool util_list_ready(const cora_list* list) { return flag_read(list->link.next) != nullptr; }

// A value given a shared lock borrows it and keeps flags at 0, so it is not marked as owner.
// Otherwise init_lock makes a lock, and CORA_LOCKED_VALUE_OWNS_LOCK is set only when that returns
// success; a missing or failing init_lock leaves lock null.
void util_scalar_init(void* handle, cora_locked_value* value, LONG initial, void* shared_lock, cora_init_lock_fn init_lock) {
    value->value = initial;
    value->flags = 0;
    if (shared_lock != nullptr) {
        value->lock = shared_lock;
        return;
    }
    value->lock = nullptr;
    if (init_lock != nullptr && init_lock(handle, &value->lock) == CORA_STATUS_SUCCESS)
        value->flags |= CORA_LOCKED_VALUE_OWNS_LOCK;
}

LONG util_locked_get(void* handle, cora_locked_value* value, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, value->lock, lock, unlock);
    return value->value;
}

void util_locked_set(void* handle, cora_locked_value* value, LONG new_value, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, value->lock, lock, unlock);
    value->value = new_value;
}

void wlan_list_push_back(cora_adapter* adapter, cora_list* list, cora_list_node* node) {
    // Each wlan_ wrapper passes the adapter's OS handle and its spin-lock callbacks to the
    // matching util_ routine.
    util_list_push_back(adapter->os_handle, list, node, adapter->callbacks.os_spin_lock, adapter->callbacks.os_spin_unlock);
}

void wlan_list_push_front(cora_adapter* adapter, cora_list* list, cora_list_node* node) {
    util_list_push_front(adapter->os_handle, list, node, adapter->callbacks.os_spin_lock, adapter->callbacks.os_spin_unlock);
}

cora_list_node* wlan_list_dequeue(cora_adapter* adapter, cora_list* list) {
    return util_list_dequeue_head(adapter->os_handle, list, adapter->callbacks.os_spin_lock, adapter->callbacks.os_spin_unlock);
}

cora_list_node* wlan_list_peek(cora_adapter* adapter, cora_list* list) {
    return util_list_peek_head(adapter->os_handle, list, adapter->callbacks.os_spin_lock, adapter->callbacks.os_spin_unlock);
}

void wlan_list_unlink(cora_adapter* adapter, cora_list* list, cora_list_node* node) {
    util_list_unlink(adapter->os_handle, list, node, adapter->callbacks.os_spin_lock, adapter->callbacks.os_spin_unlock);
}
