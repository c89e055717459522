// Interlocked operations over std::atomic_ref; a misaligned operand is reported (it would not be atomic everywhere).
#include "platform/interlocked.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "host/machine.h"
#include "host/race_edges.h"

namespace {

// Applies next(old) atomically and returns the old value. A misaligned operand is reported and updated plainly,
// since the stand-in runs one context at a time.
template <class T, class Next>
T update(const char* call, volatile T* target, Next next) {
    if (auto* m = host::Machine::current_or_null()) m->switch_point();
    T* plain = const_cast<T*>(target);
    if (reinterpret_cast<std::uintptr_t>(plain) % std::atomic_ref<T>::required_alignment != 0) {
        // Pure operations: they need no machine, but report to one when there is.
        if (auto* m = host::Machine::current_or_null()) m->violation(call, "operand is not aligned to its size");
        T old;
        std::memcpy(&old, plain, sizeof(T));
        const T updated = next(old);
        std::memcpy(plain, &updated, sizeof(T));
        return old;
    }
    std::atomic_ref<T> word(*plain);
    // A full barrier on the word: it orders what came before on any processor that touched it.
    host::race_acquire(plain);
    T old = word.load();
    while (!word.compare_exchange_weak(old, next(old))) {
    }
    host::race_release(plain);
    return old;
}

// Wrapping arithmetic on signed words, as the processor does it.
template <class T>
T wrapping_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

}  // namespace

LONG InterlockedIncrement(volatile LONG* target) {
    return wrapping_add<LONG>(update("InterlockedIncrement", target, [](LONG v) { return wrapping_add<LONG>(v, 1); }), 1);
}

LONG InterlockedDecrement(volatile LONG* target) {
    return wrapping_add<LONG>(update("InterlockedDecrement", target, [](LONG v) { return wrapping_add<LONG>(v, -1); }),
                              -1);
}

LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return update("InterlockedExchange", target, [value](LONG) { return value; });
}

LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return update("InterlockedExchangeAdd", target, [value](LONG v) { return wrapping_add(v, value); });
}

LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    return update("InterlockedCompareExchange", target,
                  [=](LONG v) { return v == comparand ? exchange : v; });
}

LONG InterlockedOr(volatile LONG* target, LONG value) {
    return update("InterlockedOr", target, [value](LONG v) { return v | value; });
}

LONG InterlockedAnd(volatile LONG* target, LONG value) {
    return update("InterlockedAnd", target, [value](LONG v) { return v & value; });
}

LONG64 InterlockedIncrement64(volatile LONG64* target) {
    return wrapping_add<LONG64>(
        update("InterlockedIncrement64", target, [](LONG64 v) { return wrapping_add<LONG64>(v, 1); }), 1);
}

LONG64 InterlockedDecrement64(volatile LONG64* target) {
    return wrapping_add<LONG64>(
        update("InterlockedDecrement64", target, [](LONG64 v) { return wrapping_add<LONG64>(v, -1); }), -1);
}

LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
    return update("InterlockedExchange64", target, [value](LONG64) { return value; });
}

LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
    return update("InterlockedExchangeAdd64", target, [value](LONG64 v) { return wrapping_add(v, value); });
}

LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
    return update("InterlockedCompareExchange64", target,
                  [=](LONG64 v) { return v == comparand ? exchange : v; });
}

PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return update("InterlockedExchangePointer", target, [value](PVOID) { return value; });
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    return update("InterlockedCompareExchangePointer", target,
                  [=](PVOID v) { return v == comparand ? exchange : v; });
}
