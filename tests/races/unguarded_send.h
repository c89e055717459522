// Included first into one driver source file compiled into a copy of the driver built only for the race detector's
// own check: its queue locks and interlocked operations do nothing beyond the plain access, an unguarded send path
// that the detector must report.
#pragma once

#include "platform/interlocked.h"
#include "platform/spinlock.h"

inline LONG plain_exchange_add(volatile LONG* target, LONG value) {
    LONG* plain = const_cast<LONG*>(target);
    const LONG old = *plain;
    *plain = old + value;
    return old;
}
inline LONG plain_increment(volatile LONG* target) { return plain_exchange_add(target, 1) + 1; }
inline LONG plain_decrement(volatile LONG* target) { return plain_exchange_add(target, -1) - 1; }
inline LONG plain_compare_exchange(volatile LONG* target, LONG exchange, LONG comparand) {
    LONG* plain = const_cast<LONG*>(target);
    const LONG old = *plain;
    if (old == comparand) *plain = exchange;
    return old;
}
inline void no_lock(KSPIN_LOCK*, KLOCK_QUEUE_HANDLE*) {}
inline void no_unlock(KLOCK_QUEUE_HANDLE*) {}

#define InterlockedExchangeAdd plain_exchange_add
#define InterlockedIncrement plain_increment
#define InterlockedDecrement plain_decrement
#define InterlockedCompareExchange plain_compare_exchange
#define KeAcquireInStackQueuedSpinLockAtDpcLevel no_lock
#define KeReleaseInStackQueuedSpinLockFromDpcLevel no_unlock
