// Printing, assertions, slot wrappers and the locked list operations every core routine uses.
#pragma once

#include <atomic>

#include "cora_records.h"
#include "wlan_bytes.h"

// A word written only under its lock and read without it: the writes and the lock-free reads are interlocked, so
// a reader sees a value the word had at some moment, as if it had taken the lock then.
inline LONG interlocked_read(const volatile LONG* word) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(word)).load(std::memory_order_acquire);
}
inline void interlocked_write(volatile LONG* word, LONG value) {
    std::atomic_ref<LONG>(*const_cast<LONG*>(word)).store(value, std::memory_order_release);
}
// Sets or clears bits of a word that writers under different locks share.
inline void interlocked_set_bits(volatile LONG* word, LONG bits, bool set) {
    std::atomic_ref<LONG> ref(*const_cast<LONG*>(word));
    if (set) {
        ref.fetch_or(bits, std::memory_order_acq_rel);
    } else {
        ref.fetch_and(~bits, std::memory_order_acq_rel);
    }
}

// A lone flag or state word that USB completions, control calls and the main process read and write with no lock in
// common: each access is whole, and nothing is published behind it (the locked lists and the command lock carry data).
template <typename T>
inline T flag_read(const T& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <typename T, typename V>
inline void flag_write(T& word, V value) {
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELAXED);
}

// A count that one context raises and others lower, with no lock in common: lowered only while above 0. The value
// the lowering left.
template <typename T>
inline void counter_raise(T& word) {
    __atomic_fetch_add(&word, 1, __ATOMIC_RELAXED);
}
template <typename T>
inline T counter_lower(T& word) {
    T seen = __atomic_load_n(&word, __ATOMIC_RELAXED);
    while (seen > 0 &&
           !__atomic_compare_exchange_n(&word, &seen, static_cast<T>(seen - 1), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return seen > 0 ? static_cast<T>(seen - 1) : 0;
}
// Sets a flag; true for the one caller that changed it, so that what follows the change happens once.
template <typename T, typename V>
inline bool flag_change(T& word, V value) {
    return __atomic_exchange_n(&word, static_cast<T>(value), __ATOMIC_RELAXED) != static_cast<T>(value);
}

// Moves a state word from one value to another; true when it held `from` (a change to any other value stands).
template <typename T, typename V>
inline bool flag_replace(T& word, V from, V to) {
    T expected = static_cast<T>(from);
    return __atomic_compare_exchange_n(&word, &expected, static_cast<T>(to), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Driver-wide print and assert slots, shared by every core instance (written only by cora_register).
extern void (*g_cora_print)(void* handle, ULONG level, const char* format, ...);
extern void (*g_cora_assert)(void* handle, ULONG condition);

// The OS side's level mask and output switch (cora_set_print_filter); null: every message goes to the slot.
extern const ULONG* g_cora_print_levels;
extern const ULONG* g_cora_print_enabled;

// False only when the OS side would surely drop a message of this level: a message that is off costs a few loads
// and a branch, not a call with its arguments. The hex-dump bit is the slot's own business.
inline bool cora_print_wanted(ULONG level) {
    const ULONG* levels = __atomic_load_n(&g_cora_print_levels, __ATOMIC_ACQUIRE);
    if (levels == nullptr) return true;
    const ULONG* enabled = __atomic_load_n(&g_cora_print_enabled, __ATOMIC_RELAXED);
    return (level & ~CORA_PRINT_HEXDUMP & __atomic_load_n(levels, __ATOMIC_RELAXED)) != 0 &&
           __atomic_load_n(enabled, __ATOMIC_RELAXED) != 0;
}

// Lets the compiler check each message's arguments against its format without calling anything.
[[gnu::format(printf, 1, 2)]] inline void cora_format_check(const char*, ...) {}

#define PRINTM(level, ...)                                                                      \
    do {                                                                                        \
        if (false) cora_format_check(__VA_ARGS__);                                              \
        if (g_cora_print != nullptr && cora_print_wanted(level)) g_cora_print(nullptr, (level), __VA_ARGS__); \
    } while (0)

// A hex dump: the print slot gets a label, a data pointer and a length.
#define DBG_HEXDUMP(level, label, pointer, length)                                                           \
    do {                                                                                                     \
        if (g_cora_print != nullptr && cora_print_wanted(level))                                             \
            g_cora_print(nullptr, (level) | CORA_PRINT_HEXDUMP, (label), static_cast<const void*>(pointer), \
                         static_cast<ULONG>(length));                                                        \
    } while (0)

#define ENTER() PRINTM(CORA_PRINT_ENTRY, "Enter: %s\n", __func__)
#define LEAVE() PRINTM(CORA_PRINT_ENTRY, "Leave: %s\n", __func__)

// Reports a failed condition and goes on; the result lets callers take a safe exit. A condition that holds costs
// no call.
bool wlan_assert_report(bool ok, const char* function, int line);
#define CORA_ASSERT(condition) \
    (static_cast<bool>(condition) || wlan_assert_report(false, __func__, __LINE__))

// Time as printed by the core: seconds and microseconds.
struct cora_time {
    ULONG sec;
    ULONG usec;
};
cora_time wlan_get_time(cora_adapter* adapter);

// Slot wrappers: each tolerates a missing slot and answers failure (or does nothing) then.
void* wlan_malloc(cora_adapter* adapter, ULONG size, ULONG flags);
void wlan_mfree(cora_adapter* adapter, void* pointer);
void wlan_memset(cora_adapter* adapter, void* destination, int byte, ULONG count);
// Inline: the de-aggregation copies and compares for every frame.
inline void wlan_memcpy(cora_adapter* adapter, void* destination, const void* source, ULONG count) {
    if (count != 0 && adapter->callbacks.os_memcpy != nullptr)
        adapter->callbacks.os_memcpy(adapter->os_handle, destination, source, count);
}
void wlan_memmove(cora_adapter* adapter, void* destination, const void* source, ULONG count);
inline LONG wlan_memcmp(cora_adapter* adapter, const void* a, const void* b, ULONG count) {
    if (count == 0) return 0;
    if (adapter->callbacks.os_memcmp == nullptr) return -1;
    return adapter->callbacks.os_memcmp(adapter->os_handle, a, b, count);
}
// Two MAC addresses through the OS's comparison; without one they count as different.
bool wlan_same_mac(cora_adapter* adapter, const UCHAR* a, const UCHAR* b);
// Inline: every frame takes several locks.
inline cora_status wlan_spin_lock(cora_adapter* adapter, void* lock) {
    if (lock == nullptr || adapter->callbacks.os_spin_lock == nullptr) return CORA_STATUS_FAILURE;
    return adapter->callbacks.os_spin_lock(adapter->os_handle, lock);
}
inline cora_status wlan_spin_unlock(cora_adapter* adapter, void* lock) {
    if (lock == nullptr || adapter->callbacks.os_spin_unlock == nullptr) return CORA_STATUS_FAILURE;
    return adapter->callbacks.os_spin_unlock(adapter->os_handle, lock);
}
void* wlan_new_lock(cora_adapter* adapter);
void wlan_free_lock(cora_adapter* adapter, void* lock);
void wlan_start_timer(cora_adapter* adapter, cora_timer* timer, UCHAR periodic, ULONG milliseconds);
void wlan_stop_timer(cora_adapter* adapter, cora_timer* timer);
inline void wlan_recv_complete(cora_adapter* adapter, cora_buffer* buffer, ULONG port, cora_status status) {
    if (buffer != nullptr && adapter->callbacks.os_recv_complete != nullptr)
        adapter->callbacks.os_recv_complete(adapter->os_handle, buffer, port, status);
}
void wlan_ioctl_complete(cora_adapter* adapter, cora_ioctl_req* request, cora_status status);

// Lock functions handed to the list operations.
using cora_lock_fn = cora_status (*)(void* handle, void* lock);
using cora_init_lock_fn = cora_status (*)(void* handle, void** lock);
using cora_free_lock_fn = cora_status (*)(void* handle, void* lock);

void util_list_head_init(cora_list* list, void* lock);
void util_list_head_free(void* handle, cora_list* list, cora_free_lock_fn free_lock);
void util_list_push_front(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock);
void util_list_unlink(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock, cora_lock_fn unlock);

// The list steps every queued frame takes, inline: the WMM lists run them several times per frame.
namespace cora_list_steps {

// Holds the list's lock for a scope when lock functions are given.
struct guard {
    void* handle;
    void* lock;
    cora_lock_fn unlock;
    guard(void* h, void* l, cora_lock_fn lock_fn, cora_lock_fn unlock_fn) : handle(h), lock(l), unlock(unlock_fn) {
        if (lock_fn != nullptr && lock != nullptr) lock_fn(handle, lock);
        else unlock = nullptr;
    }
    ~guard() {
        if (unlock != nullptr) unlock(handle, lock);
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
};

// The main process asks whether a list is empty without its lock (the dequeue that follows takes it): forward links
// are stored whole so that lone read sees the head as it was before or after an edit.
inline bool is_empty(const cora_list* list) {
    const cora_list_node* first = flag_read(list->link.next);
    return first == nullptr || first == &list->link;
}

inline void link_between(cora_list_node* node, cora_list_node* prev, cora_list_node* next) {
    node->prev = prev;
    flag_write(node->next, next);
    flag_write(prev->next, node);
    next->prev = node;
}

inline void unlink_node(cora_list_node* node) {
    if (node->prev != nullptr) flag_write(node->prev->next, node->next);
    if (node->next != nullptr) node->next->prev = node->prev;
    node->prev = nullptr;
    flag_write(node->next, static_cast<cora_list_node*>(nullptr));
}

}  // namespace cora_list_steps

inline void util_list_push_back(void* handle, cora_list* list, cora_list_node* node, cora_lock_fn lock,
                                cora_lock_fn unlock) {
    cora_list_steps::guard guard(handle, list->lock, lock, unlock);
    cora_list_steps::link_between(node, list->link.prev, &list->link);
}

inline cora_list_node* util_list_dequeue_head(void* handle, cora_list* list, cora_lock_fn lock, cora_lock_fn unlock) {
    cora_list_steps::guard guard(handle, list->lock, lock, unlock);
    if (cora_list_steps::is_empty(list)) return nullptr;
    cora_list_node* node = list->link.next;
    cora_list_steps::unlink_node(node);
    return node;
}

inline cora_list_node* util_list_peek_head(void* handle, cora_list* list, cora_lock_fn lock, cora_lock_fn unlock) {
    cora_list_steps::guard guard(handle, list->lock, lock, unlock);
    return cora_list_steps::is_empty(list) ? nullptr : list->link.next;
}

// Whether the list is empty, read without its lock (the caller accepts a stale answer).
inline bool util_list_empty(const cora_list* list) { return cora_list_steps::is_empty(list); }
// Whether the list was set up (and not yet freed); read whole, so a check without the lock meets no edit halfway.
bool util_list_ready(const cora_list* list);

void util_scalar_init(void* handle, cora_locked_value* value, LONG initial, void* shared_lock, cora_init_lock_fn init_lock);
LONG util_locked_get(void* handle, cora_locked_value* value, cora_lock_fn lock, cora_lock_fn unlock);
void util_locked_set(void* handle, cora_locked_value* value, LONG new_value, cora_lock_fn lock, cora_lock_fn unlock);

// The list operations with the adapter's own lock slots.
void wlan_list_push_back(cora_adapter* adapter, cora_list* list, cora_list_node* node);
void wlan_list_push_front(cora_adapter* adapter, cora_list* list, cora_list_node* node);
cora_list_node* wlan_list_dequeue(cora_adapter* adapter, cora_list* list);
cora_list_node* wlan_list_peek(cora_adapter* adapter, cora_list* list);
void wlan_list_unlink(cora_adapter* adapter, cora_list* list, cora_list_node* node);

template <typename T>
T* cora_container(cora_list_node* node) {
    static_assert(offsetof(T, link) == 0);
    return reinterpret_cast<T*>(node);
}

// Host command header access.
inline USHORT cmd_code(const UCHAR* cmd) { return rd_le16(cmd + HOST_CMD_OFF_CODE); }
inline USHORT cmd_size(const UCHAR* cmd) { return rd_le16(cmd + HOST_CMD_OFF_SIZE); }
inline USHORT cmd_seq(const UCHAR* cmd) { return rd_le16(cmd + HOST_CMD_OFF_SEQ); }
inline USHORT cmd_result(const UCHAR* cmd) { return rd_le16(cmd + HOST_CMD_OFF_RESULT); }
inline void cmd_set_code(UCHAR* cmd, USHORT code) { wr_le16(cmd + HOST_CMD_OFF_CODE, code); }
inline void cmd_set_size(UCHAR* cmd, USHORT size) { wr_le16(cmd + HOST_CMD_OFF_SIZE, size); }
inline void cmd_set_seq(UCHAR* cmd, USHORT seq) { wr_le16(cmd + HOST_CMD_OFF_SEQ, seq); }
inline void cmd_set_result(UCHAR* cmd, USHORT result) { wr_le16(cmd + HOST_CMD_OFF_RESULT, result); }
// A command that is its header alone.
inline cora_status cmd_header_only(UCHAR* cmd, USHORT code) {
    cmd_set_code(cmd, code);
    cmd_set_size(cmd, HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}

// A command builder's view of the command buffer.
inline cora_writer cmd_writer(UCHAR* cmd) { return cora_writer{cmd, CORA_CMD_BUF_SIZE}; }
// A response handler's view: the response as long as its size field says (checked against what arrived).
inline cora_reader resp_reader(const UCHAR* resp) { return cora_reader{resp, cmd_size(resp)}; }

// The request's payload.
inline cora_reader req_reader(const cora_ioctl_req* request) {
    return cora_reader{request != nullptr ? request->payload : nullptr, request != nullptr ? request->payload_len : 0};
}
inline cora_writer req_writer(cora_ioctl_req* request) {
    return cora_writer{request != nullptr ? request->payload : nullptr, request != nullptr ? request->payload_len : 0};
}
inline ULONG req_sub_command(const cora_ioctl_req* request) {
    ULONG sub = 0;
    req_reader(request).u32(0, &sub);
    return sub;
}

// Fields of the request's payload; 0 where the payload ends first.
inline ULONG req_u32(const cora_ioctl_req* request, ULONG offset) {
    ULONG value = 0;
    req_reader(request).u32(offset, &value);
    return value;
}
inline USHORT req_u16(const cora_ioctl_req* request, ULONG offset) {
    USHORT value = 0;
    req_reader(request).u16(offset, &value);
    return value;
}
// The host command action a request's action asks for: set only for a set.
inline USHORT req_host_action(const cora_ioctl_req* request) {
    return request->action == CORA_ACT_SET ? HOST_CMD_ACT_SET : HOST_CMD_ACT_GET;
}

// Request answers shared by the request handlers of both roles.
// A payload shorter than the request needs: nothing read or written, the minimum reported.
inline cora_status req_short_payload(cora_ioctl_req* request, ULONG minimum, bool set_status_word = true) {
    request->bytes_done = 0;
    request->bytes_needed = minimum;
    if (set_status_word) request->status_word = CORA_ERROR_BAD_REQUEST;
    return CORA_STATUS_RESOURCE;
}
inline cora_status req_refuse(cora_ioctl_req* request, ULONG status_word) {
    request->status_word = status_word;
    return CORA_STATUS_FAILURE;
}
// What a handler answers once it asked for its command: pending when queued, else the refusal unchanged.
inline cora_status req_queued(cora_status prepared) {
    return prepared == CORA_STATUS_SUCCESS ? CORA_STATUS_PENDING : prepared;
}
// The payload from offset on, for a builder that reads a record the request carries.
inline UCHAR* req_record(cora_ioctl_req* request, ULONG offset) {
    return request->payload != nullptr && offset <= request->payload_len ? request->payload + offset : nullptr;
}
// Bytes written as the answer's record counts them, never more than the payload holds.
inline void req_set_bytes_done(cora_ioctl_req* request, ULONG count) {
    request->bytes_done = count <= request->payload_len ? count : request->payload_len;
}
// The interface a request addresses (cora_ioctl has checked the index).
inline cora_private* req_priv(cora_adapter* adapter, const cora_ioctl_req* request) {
    return adapter->priv[request->bss_index];
}

inline UCHAR* cora_buffer_bytes(cora_buffer* buffer) { return buffer->data + buffer->data_offset; }
