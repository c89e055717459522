// Assertion reports and the wrappers through which the core reaches its callback slots.
#include "wlan_util.h"

// Returns ok unchanged, so CORA_ASSERT yields the condition itself. On failure the assert slot, if
// set, is called with a null handle and condition 0.
bool wlan_assert_report(bool ok, const char* function, int line) {
    if (!ok) {
        PRINTM(CORA_PRINT_ASSERT, "ASSERT: %s: %i\n", function, line);
        if (g_cora_assert != nullptr) g_cora_assert(nullptr, 0);
    }
    return ok;
}

// Without an adapter or time slot the time is 0.0, which is what the prints then show.
cora_time wlan_get_time(cora_adapter* adapter) {
    cora_time now{0, 0};
    if (adapter != nullptr && adapter->callbacks.os_get_system_time != nullptr)
        adapter->callbacks.os_get_system_time(adapter->os_handle, &now.sec, &now.usec);
    return now;
}

// Null when the slot is missing or does not answer SUCCESS; pointer is only returned after
// success.
void* wlan_malloc(cora_adapter* adapter, ULONG size, ULONG flags) {
    void* pointer = nullptr;
    if (adapter->callbacks.os_malloc == nullptr) return nullptr;
    if (adapter->callbacks.os_malloc(adapter->os_handle, size, flags, &pointer) != CORA_STATUS_SUCCESS) return nullptr;
    return pointer;
}

// A null pointer or a missing slot makes this do nothing.
void wlan_mfree(cora_adapter* adapter, void* pointer) {
    if (pointer != nullptr && adapter->callbacks.os_mfree != nullptr) adapter->callbacks.os_mfree(adapter->os_handle, pointer);
}

// A zero count skips the slot call entirely.
void wlan_memset(cora_adapter* adapter, void* destination, int byte, ULONG count) {
    if (count != 0 && adapter->callbacks.os_memset != nullptr)
        adapter->callbacks.os_memset(adapter->os_handle, destination, byte, count);
}

void wlan_memmove(cora_adapter* adapter, void* destination, const void* source, ULONG count) {
    if (count != 0 && adapter->callbacks.os_memmove != nullptr)
        adapter->callbacks.os_memmove(adapter->os_handle, destination, source, count);
}


// wlan_memcmp answers -1 when the compare slot is missing, so addresses then count as different.
bool wlan_same_mac(cora_adapter* adapter, const UCHAR* a, const UCHAR* b) {
    return wlan_memcmp(adapter, a, b, CORA_MAC_ADDR_LEN) == 0;
}

// Null when the slot is missing or fails; wlan_spin_lock treats a null lock as failure.
void* wlan_new_lock(cora_adapter* adapter) {
    void* lock = nullptr;
    if (adapter->callbacks.os_init_lock == nullptr) return nullptr;
    if (adapter->callbacks.os_init_lock(adapter->os_handle, &lock) != CORA_STATUS_SUCCESS) return nullptr;
    return lock;
}

void wlan_free_lock(cora_adapter* adapter, void* lock) {
    if (lock != nullptr && adapter->callbacks.os_free_lock != nullptr) adapter->callbacks.os_free_lock(adapter->os_handle, lock);
}

// A timer without an OS handle is never started or marked armed.
void wlan_start_timer(cora_adapter* adapter, cora_timer* timer, UCHAR periodic, ULONG milliseconds) {
    if (timer->handle == nullptr || adapter->callbacks.os_start_timer == nullptr) return;
    // Marked before it starts: an expiry on another processor clears the mark after this, not before.
    flag_write(timer->armed, 1);
    adapter->callbacks.os_start_timer(adapter->os_handle, timer->handle, periodic, milliseconds);
}

// The armed mark is cleared only after the stop call returns.
void wlan_stop_timer(cora_adapter* adapter, cora_timer* timer) {
    if (timer->handle == nullptr || adapter->callbacks.os_stop_timer == nullptr) return;
    adapter->callbacks.os_stop_timer(adapter->os_handle, timer->handle);
    flag_write(timer->armed, 0);
}

// The marker a completed request carries in its reserved word, so no path completes it twice.
static int g_cora_completed_mark;

// Completes a request at most once. The reserved word is checked and set to the marker's address
// under the command lock, so of two racing completers only the first reaches the OS slot. If the
// lock cannot be taken, the check is done without it.
void wlan_ioctl_complete(cora_adapter* adapter, cora_ioctl_req* request, cora_status status) {
    if (request == nullptr) return;
    bool first = false;
    bool locked = wlan_spin_lock(adapter, adapter->cmd_lock) == CORA_STATUS_SUCCESS;
    if (request->reserved != &g_cora_completed_mark) {
        request->reserved = &g_cora_completed_mark;
        first = true;
    }
    if (locked) wlan_spin_unlock(adapter, adapter->cmd_lock);
    // A repeat completion is reported and goes no further.
    if (!first) {
        PRINTM(CORA_PRINT_WARN, "Request %p already completed\n", static_cast<void*>(request));
        return;
    }
    if (adapter->callbacks.os_ioctl_complete != nullptr)
        adapter->callbacks.os_ioctl_complete(adapter->os_handle, request, status);
}
