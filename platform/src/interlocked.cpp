// Interlocked operations over std::atomic_ref; a misaligned operand is reported (it would not be atomic everywhere).
#include "platform/interlocked.h"

#include <atomic>

#include "checks.h"

namespace {

template <class T>
std::atomic_ref<T> atomic_at(const char* call, volatile T* target) {
    if (reinterpret_cast<std::uintptr_t>(target) % std::atomic_ref<T>::required_alignment != 0) {
        // Pure operations: they need no machine, but report to one when there is.
        if (auto* m = host::Machine::current_or_null()) m->violation(call, "operand is not aligned to its size");
    }
    return std::atomic_ref<T>(*const_cast<T*>(target));
}

}  // namespace

LONG InterlockedIncrement(volatile LONG* target) {
    return static_cast<LONG>(static_cast<ULONG>(atomic_at("InterlockedIncrement", target).fetch_add(1)) + 1u);
}

LONG InterlockedDecrement(volatile LONG* target) {
    return static_cast<LONG>(static_cast<ULONG>(atomic_at("InterlockedDecrement", target).fetch_sub(1)) - 1u);
}

LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return atomic_at("InterlockedExchange", target).exchange(value);
}

LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return atomic_at("InterlockedExchangeAdd", target).fetch_add(value);
}

LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    atomic_at("InterlockedCompareExchange", target).compare_exchange_strong(comparand, exchange);
    return comparand;
}

LONG InterlockedOr(volatile LONG* target, LONG value) { return atomic_at("InterlockedOr", target).fetch_or(value); }

LONG InterlockedAnd(volatile LONG* target, LONG value) { return atomic_at("InterlockedAnd", target).fetch_and(value); }

LONG64 InterlockedIncrement64(volatile LONG64* target) {
    return static_cast<LONG64>(static_cast<ULONG64>(atomic_at("InterlockedIncrement64", target).fetch_add(1)) + 1u);
}

LONG64 InterlockedDecrement64(volatile LONG64* target) {
    return static_cast<LONG64>(static_cast<ULONG64>(atomic_at("InterlockedDecrement64", target).fetch_sub(1)) - 1u);
}

LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
    return atomic_at("InterlockedExchange64", target).exchange(value);
}

LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
    return atomic_at("InterlockedExchangeAdd64", target).fetch_add(value);
}

LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
    atomic_at("InterlockedCompareExchange64", target).compare_exchange_strong(comparand, exchange);
    return comparand;
}

PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return atomic_at("InterlockedExchangePointer", target).exchange(value);
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    atomic_at("InterlockedCompareExchangePointer", target).compare_exchange_strong(comparand, exchange);
    return comparand;
}
