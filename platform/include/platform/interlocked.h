// Interlocked operations over 32- and 64-bit words and pointers.
#pragma once

#include "platform/types.h"

LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedOr(volatile LONG* target, LONG value);
LONG InterlockedAnd(volatile LONG* target, LONG value);
LONG64 InterlockedIncrement64(volatile LONG64* target);
LONG64 InterlockedDecrement64(volatile LONG64* target);
LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value);
LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value);
LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);
