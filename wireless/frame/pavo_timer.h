// pavo_timer: a timer record over an NDIS timer object, with an atomic state and one shared callback trampoline.
#pragma once

#include "core/cora_status.h"
#include "platform/ndis_timer.h"
#include "platform/types.h"

enum pavo_timer_state : LONG {
    PAVO_TIMER_STATE_NONE = 0,
    PAVO_TIMER_STATE_CREATED = 1,
    PAVO_TIMER_STATE_INIT_FAILED = 2,
    PAVO_TIMER_STATE_STARTED = 3,
    PAVO_TIMER_STATE_CALLBACK_RUNNING = 4,
    PAVO_TIMER_STATE_STOPPED = 5,
    PAVO_TIMER_STATE_DESTROYED = 6,
};

using pavo_timer_proc = void (*)(PVOID context);

struct pavo_timer {
    NDIS_HANDLE ndis_timer;
    pavo_timer_proc callback;
    PVOID context;
    volatile LONG state;
    ULONG due_ms;
    ULONG period_ms;
    volatile LONG callback_processor;  // processor number + 1 while the callback runs, else 0
    volatile LONG entered;             // trampolines inside the record: counted before the state is read
    NDIS_HANDLE ndis_handle;           // the adapter the record was made for (a destroy at DISPATCH defers to it)
};

// Destroys made above PASSIVE whose release still waits for its PASSIVE work item; the adapter close waits for 0.
extern volatile LONG pavo_timer_deferred_frees;
// Waits (PASSIVE) until every deferred release has finished.
void pavo_timer_wait_deferred_frees();

constexpr ULONG PAVO_TIMER_TAG = 0x524D5450;  // "PTMR" as it reads

cora_status pavo_timer_create(NDIS_HANDLE os_dev_handle, pavo_timer** pptm, pavo_timer_proc user_proc, PVOID context);
cora_status pavo_timer_start(pavo_timer* ptm, ULONG ms, ULONG period_ms);
cora_status pavo_timer_stop(pavo_timer* ptm);
cora_status pavo_timer_destroy(pavo_timer* ptm);
cora_status pavo_init_timer(NDIS_HANDLE os_dev_handle, NDIS_HANDLE* pndis_timer, PVOID ptm, NDIS_TIMER_FUNCTION callback);
void pavo_timer_callback(PVOID system_specific1, PVOID function_context, PVOID system_specific2,
                         PVOID system_specific3);
