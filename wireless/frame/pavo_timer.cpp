// pavo_timer: timer records over NDIS timer objects; every state change is atomic and every expiry passes one trampoline.
#include "frame/pavo_timer.h"

#include "control/pavo_miniport.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "platform/interlocked.h"
#include "platform/interrupt.h"
#include "platform/irql.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_workitem.h"
#include "platform/pool.h"
#include "platform/time.h"

static_assert(PAVO_TIMER_TAG == make_tag("PTMR"));

namespace {

LONG pavo_this_processor_tag() { return static_cast<LONG>(KeGetCurrentProcessorNumber()) + 1; }

cora_status pavo_timer_refuse_null() {
    PAVO_ASSERT_TEXT(false, "ptm");
    PAVO_LOG_E("Invalid parameter. <0x%x>\n", 0u);
    return CORA_STATUS_INVAL;
}

unsigned pavo_word32(const void* p) { return static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(p)); }

}  // namespace

cora_status pavo_init_timer(NDIS_HANDLE os_dev_handle, NDIS_HANDLE* pndis_timer, PVOID ptm,
                            NDIS_TIMER_FUNCTION callback) {
    PAVO_ASSERT(os_dev_handle);
    PAVO_ASSERT(ptm);
    PAVO_ASSERT(callback);
    if (os_dev_handle == nullptr || pndis_timer == nullptr || ptm == nullptr || callback == nullptr) {
        PAVO_LOG_E("Invalid parameter <0x%x, 0x%x, 0x%x>\n", pavo_word32(os_dev_handle), pavo_word32(ptm),
                   pavo_word32(reinterpret_cast<const void*>(callback)));
        return CORA_STATUS_INVAL;
    }
    NDIS_TIMER_CHARACTERISTICS chars;
    const cora_status zero_cstatus = pavo_zero_memory(&chars, sizeof(chars));
    if (zero_cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("pavo_zero_memory failed in pavo_init_timer\n");
        return zero_cstatus;
    }
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    chars.AllocationTag = PAVO_TIMER_TAG;
    chars.TimerFunction = callback;
    chars.FunctionContext = ptm;
    const NDIS_STATUS nstatus = NdisAllocateTimerObject(os_dev_handle, &chars, pndis_timer);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("NdisAllocateTimerObject failed with nstatus : %s\n", pavo_ndis_status_name(nstatus));
        return pavo_ndis_to_cora_status(nstatus);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_timer_create(NDIS_HANDLE os_dev_handle, pavo_timer** pptm, pavo_timer_proc user_proc,
                              PVOID context) {
    PAVO_ASSERT(os_dev_handle);
    PAVO_ASSERT(pptm);
    PAVO_ASSERT(user_proc);
    if (os_dev_handle == nullptr || pptm == nullptr || user_proc == nullptr) {
        PAVO_LOG_E("Invalid parameter. <0x%x, 0x%x, 0x%x>\n", pavo_word32(os_dev_handle), pavo_word32(pptm),
                   pavo_word32(reinterpret_cast<const void*>(user_proc)));
        return CORA_STATUS_INVAL;
    }
    *pptm = nullptr;
    pavo_timer* ptm = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(pavo_timer), &ptm, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to allocate memory <0x%x>\n", static_cast<unsigned>(cstatus));
        return cstatus;
    }
    ptm->callback = user_proc;
    ptm->context = context;
    ptm->ndis_handle = os_dev_handle;
    InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_NONE);
    cstatus = pavo_init_timer(os_dev_handle, &ptm->ndis_timer, ptm, pavo_timer_callback);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to initialize timer <0x%x>\n", static_cast<unsigned>(cstatus));
        InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_INIT_FAILED);
        pavo_free_memory(ptm);
        *pptm = nullptr;
        return cstatus;
    }
    InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_CREATED);
    *pptm = ptm;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_timer_start(pavo_timer* ptm, ULONG ms, ULONG period_ms) {
    if (ptm == nullptr) return pavo_timer_refuse_null();
    const LONG state = __atomic_load_n(&ptm->state, __ATOMIC_RELAXED);
    if (state == PAVO_TIMER_STATE_NONE) {
        PAVO_LOG_E("This timer object 0x%x is not fully created.\n", pavo_word32(ptm));
        return CORA_STATUS_INVAL;
    }
    if (state == PAVO_TIMER_STATE_DESTROYED) {
        PAVO_LOG_E("This timer object 0x%x has been (or being) destroyed.\n", pavo_word32(ptm));
        return CORA_STATUS_INVAL;
    }
    InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_STARTED);
    // Two completions may kick the same timer at once: the record's copy of the times is stored whole.
    __atomic_store_n(&ptm->due_ms, ms, __ATOMIC_RELAXED);
    __atomic_store_n(&ptm->period_ms, period_ms, __ATOMIC_RELAXED);
    LARGE_INTEGER due_time;
    due_time.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    NdisSetTimerObject(ptm->ndis_timer, due_time, static_cast<LONG>(period_ms), ptm);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_timer_stop(pavo_timer* ptm) {
    if (ptm == nullptr) return pavo_timer_refuse_null();
    InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_STOPPED);
    const BOOLEAN cancelled = ptm->ndis_timer != nullptr ? NdisCancelTimerObject(ptm->ndis_timer) : FALSE;
    if (cancelled == FALSE) {
        PAVO_LOG_W("Request to cancel timer 0x%08lx that isn't started OR already fired\n",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(ptm)));
        return CORA_STATUS_INVALID_STATE;
    }
    return CORA_STATUS_SUCCESS;
}

volatile LONG pavo_timer_deferred_frees = 0;

namespace {

// The last of a destroy: no expiry can still reach the record. Runs at PASSIVE.
cora_status pavo_timer_release(pavo_timer* ptm) {
    KeFlushQueuedDpcs();
    while (InterlockedCompareExchange(&ptm->entered, 0, 0) != 0) KeStallExecutionProcessor(10);
    if (ptm->ndis_timer != nullptr) NdisFreeTimerObject(ptm->ndis_timer);
    ptm->ndis_timer = nullptr;
    const cora_status cstatus = pavo_free_memory(ptm);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to dealloc memory for the timer object <0x%x, 0x%x>\n", pavo_word32(ptm),
                   static_cast<unsigned>(cstatus));
    }
    return cstatus;
}

struct pavo_timer_deferred {
    pavo_timer* ptm;
    NDIS_HANDLE work_item;
};

// PASSIVE: releases a timer destroyed above PASSIVE; the count drops last.
void pavo_timer_deferred_release(PVOID context, NDIS_HANDLE /*work_item*/) {
    auto* pdeferred = static_cast<pavo_timer_deferred*>(context);
    pavo_timer_release(pdeferred->ptm);
    NdisFreeIoWorkItem(pdeferred->work_item);
    pavo_free_memory(pdeferred);
    InterlockedDecrement(&pavo_timer_deferred_frees);
}

}  // namespace

void pavo_timer_wait_deferred_frees() {
    while (InterlockedCompareExchange(&pavo_timer_deferred_frees, 0, 0) != 0) NdisMSleep(1000);
}

// The record is never freed under a running callback: a destroy from inside the timer's own callback is refused,
// a trampoline counts itself in before it reads the state (so one that sees the timer destroyed never touches it
// again), and the release waits until the count is 0 after the queued expiries have been flushed. The flush is
// PASSIVE only: a destroy above PASSIVE (the core's main process frees timers) stops the timer at once and leaves
// the release to a work item. May run at up to DISPATCH.
cora_status pavo_timer_destroy(pavo_timer* ptm) {
    if (ptm == nullptr) return pavo_timer_refuse_null();
    if (__atomic_load_n(&ptm->callback_processor, __ATOMIC_RELAXED) == pavo_this_processor_tag()) {
        PAVO_LOG_E("Timer 0x%x cannot be destroyed from its own callback.\n", pavo_word32(ptm));
        return CORA_STATUS_BUSY;
    }
    pavo_timer_stop(ptm);
    InterlockedExchange(&ptm->state, PAVO_TIMER_STATE_DESTROYED);
    if (ptm->ndis_timer != nullptr) NdisCancelTimerObject(ptm->ndis_timer);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) return pavo_timer_release(ptm);
    // A callback already inside runs on another processor and ends soon: the caller frees what it uses next.
    while (InterlockedCompareExchange(&ptm->entered, 0, 0) != 0) KeStallExecutionProcessor(10);

    pavo_timer_deferred* pdeferred = nullptr;
    if (pavo_alloc_memory(sizeof(*pdeferred), &pdeferred, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) == CORA_STATUS_SUCCESS) {
        pdeferred->ptm = ptm;
        pdeferred->work_item = NdisAllocateIoWorkItem(ptm->ndis_handle);
        if (pdeferred->work_item != nullptr) {
            InterlockedIncrement(&pavo_timer_deferred_frees);
            NdisQueueIoWorkItem(pdeferred->work_item, pavo_timer_deferred_release, pdeferred);
            return CORA_STATUS_SUCCESS;
        }
        pavo_free_memory(pdeferred);
    }
    // Nothing to defer with: the record stays (a small leak) rather than being freed under a late expiry.
    PAVO_LOG_E("Timer 0x%x destroyed above PASSIVE without a work item; its record is kept\n", pavo_word32(ptm));
    return CORA_STATUS_RESOURCE;
}

void pavo_timer_callback(PVOID /*system_specific1*/, PVOID function_context, PVOID /*system_specific2*/,
                         PVOID /*system_specific3*/) {
    auto* ptm = static_cast<pavo_timer*>(function_context);
    if (ptm == nullptr) {
        PAVO_ASSERT(ptm);
        PAVO_LOG_E("Invalid timer object\n");
        return;
    }
    // Counted in before the state is read: a destroy that set its state afterwards waits for this count.
    InterlockedIncrement(&ptm->entered);
    if (InterlockedCompareExchange(&ptm->state, PAVO_TIMER_STATE_CALLBACK_RUNNING, PAVO_TIMER_STATE_STARTED) ==
            PAVO_TIMER_STATE_STARTED &&
        ptm->callback != nullptr) {
        InterlockedExchange(&ptm->callback_processor, pavo_this_processor_tag());
        ptm->callback(ptm->context);
        InterlockedExchange(&ptm->callback_processor, 0);
        // A stop, destroy or restart made meanwhile stands.
        InterlockedCompareExchange(&ptm->state, PAVO_TIMER_STATE_STARTED, PAVO_TIMER_STATE_CALLBACK_RUNNING);
    } else {
        PAVO_LOG_W("Invalid timer state or callback <0x%x, %d>\n", pavo_word32(ptm->context),
                   static_cast<int>(__atomic_load_n(&ptm->state, __ATOMIC_RELAXED)));
    }
    InterlockedDecrement(&ptm->entered);  // the last touch of the record
}
