// Interlocked operations over 32- and 64-bit words and pointers.
#pragma once

#include "platform/types.h"

extern "C" {

// Increment and decrement return the value after the change.
LONG NTAPI InterlockedIncrement(volatile LONG* target);
LONG NTAPI InterlockedDecrement(volatile LONG* target);
// Exchange and ExchangeAdd return the value the target held before.
LONG NTAPI InterlockedExchange(volatile LONG* target, LONG value);
LONG NTAPI InterlockedExchangeAdd(volatile LONG* target, LONG value);
// The target is set to exchange only when it equals comparand; the old value is returned either
// way, so the caller tests success by comparing it with comparand.
LONG NTAPI InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
// Or and And return the value before the bit operation.
LONG NTAPI InterlockedOr(volatile LONG* target, LONG value);
LONG NTAPI InterlockedAnd(volatile LONG* target, LONG value);
// The 64-bit forms behave like the LONG forms on LONG64 words.
LONG64 NTAPI InterlockedIncrement64(volatile LONG64* target);
LONG64 NTAPI InterlockedDecrement64(volatile LONG64* target);
LONG64 NTAPI InterlockedExchange64(volatile LONG64* target, LONG64 value);
LONG64 NTAPI InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value);
LONG64 NTAPI InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand);
// The pointer forms swap whole pointer-sized words with the same return rules.
PVOID NTAPI InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID NTAPI InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);

}  // extern "C"
