// Locked circular lists with a sentinel head, and values read and written under a lock.
#include "wlan_util.h"

namespace {

struct list_guard {
    void* handle;
    void* lock;
    cora_lock_fn unlock;
    list_guard(void* h, void* l, cora_lock_fn lock_fn, cora_lock_fn unlock_fn) : handle(h), lock(l), unlock(unlock_fn) {
        if (lock_fn != nullptr && lock != nullptr) lock_fn(handle, lock);
        else unlock = nullptr;
    }
    ~list_guard() {
        if (unlock != nullptr) unlock(handle, lock);
    }
    list_guard(const list_guard&) = delete;
    list_guard& operator=(const list_guard&) = delete;
};

// The main process asks whether a list is empty without its lock (the dequeue that follows takes it): forward links
// are stored whole so that lone read sees the head as it was before or after an edit.
bool is_empty(const cora_list* list) {
    const cora_list_node* first = flag_read(list->link.next);
    return first == nullptr || first == &list->link;
}

void link_between(cora_list_node* node, cora_list_node* prev, cora_list_node* next) {
    node->prev = prev;
    flag_write(node->next, next);
    flag_write(prev->next, node);
    next->prev = node;
}

void unlink_node(cora_list_node* node) {
    if (node->prev != nullptr) flag_write(node->prev->next, node->next);
    if (node->next != nullptr) node->next->prev = node->prev;
    node->prev = nullptr;
    flag_write(node->next, static_cast<cora_list_node*>(nullptr));
}

}  // namespace

void util_list_head_init(cora_list* list, void* lock) {
    list->link.prev = &list->link;
    flag_write(list->link.next, &list->link);
    list->lock = lock;
}

void util_list_head_free(void* handle, cora_list* list, cora_free_lock_fn free_lock) {
    list->link.prev = nullptr;
    flag_write(list->link.next, static_cast<cora_list_node*>(nullptr));
    if (list->lock != nullptr && free_lock != nullptr) free_lock(handle, list->lock);
    list->lock = nullptr;
}

void util_list_push_back(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    link_between(node, list->link.prev, &list->link);
}

void util_list_push_front(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    link_between(node, &list->link, list->link.next);
}

cora_list_node* util_list_dequeue_head(void* handle, cora_list* list, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    if (is_empty(list)) return nullptr;
    cora_list_node* node = list->link.next;
    unlink_node(node);
    return node;
}

cora_list_node* util_list_peek_head(void* handle, cora_list* list, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    return is_empty(list) ? nullptr : list->link.next;
}

void util_list_unlink(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock) {
    list_guard guard(handle, list->lock, lock, unlock);
    unlink_node(node);
}

bool util_list_empty(const cora_list* list) { return is_empty(list); }

bool util_list_ready(const cora_list* list) { return flag_read(list->link.next) != nullptr; }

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
