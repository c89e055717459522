// The platform's clocks over the machine's one virtual clock; stalls busy-wait, sleeps let scheduled work run.
#include "platform/time.h"

#include "checks.h"
#include "host/clock_host.h"
#include "host/routines_host.h"
#include "platform/irql.h"

using platform_checks::irql_text;
using platform_checks::machine;

void KeQuerySystemTime(LARGE_INTEGER* current_time) {
    // A null pointer is ignored. The value comes from the machine's virtual nanoseconds through
    // host::system_time_at.
    if (current_time != nullptr) current_time->QuadPart = host::system_time_at(machine().now_ns());
}

void KeQuerySystemTimePrecise(LARGE_INTEGER* current_time) { KeQuerySystemTime(current_time); }

void KeQueryTickCount(LARGE_INTEGER* tick_count) {
    if (tick_count != nullptr)
        tick_count->QuadPart = static_cast<LONGLONG>(machine().now_ns() / 100 / host::kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return host::kTimeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
    if (frequency != nullptr) frequency->QuadPart = host::kPerformanceFrequency;
    LARGE_INTEGER counter;
    // The counter is always in 100-ns units, whatever frequency is reported above.
    counter.QuadPart = static_cast<LONGLONG>(machine().now_ns() / 100);
    return counter;
}

ULONGLONG KeQueryInterruptTime() { return machine().now_ns() / 100; }

void KeStallExecutionProcessor(ULONG microseconds) { machine().stall(std::uint64_t{microseconds} * host::kNsPerUs); }

void NdisStallExecution(ULONG microseconds) { machine().stall(std::uint64_t{microseconds} * host::kNsPerUs); }

void NdisMSleep(ULONG microseconds) {
    auto& m = machine();
    const std::uint64_t ns = std::uint64_t{microseconds} * host::kNsPerUs;
    // Outside PASSIVE the sleep is reported and then done as a stall, so the caller still sees the
    // time pass.
    if (m.irql() != PASSIVE_LEVEL) {
        m.violation("NdisMSleep", "sleep at " + irql_text(m.irql()) + "; PASSIVE only");
        m.stall(ns);
        return;
    }
    // At PASSIVE the clock advances as a sleep rather than a busy-wait.
    m.advance(ns);
}

void NdisGetCurrentSystemTime(LARGE_INTEGER* current_time) { KeQuerySystemTime(current_time); }

NTSTATUS KeDelayExecutionThread(UCHAR wait_mode, BOOLEAN alertable, LARGE_INTEGER* interval) {
    UNREFERENCED_PARAMETER(wait_mode);
    UNREFERENCED_PARAMETER(alertable);
    auto& m = machine();
    if (interval == nullptr) {
        m.violation("KeDelayExecutionThread", "null interval");
        return STATUS_INVALID_PARAMETER;
    }
    // Negative: relative, in 100-ns units; positive: an absolute system time.
    std::uint64_t ns = 0;
    if (interval->QuadPart < 0) {
        // Negating q + 1 and then adding 1 keeps the most negative value from overflowing. An
        // interval of -10 gives 10 units, which is 1000 ns.
        const std::uint64_t units = static_cast<std::uint64_t>(-(interval->QuadPart + 1)) + 1;
        // A huge interval is capped at half the range so the multiply cannot overflow.
        ns = units > UINT64_MAX / 200 ? UINT64_MAX / 2 : units * 100;
    } else {
        const std::uint64_t until = host::ns_at_system_time(interval->QuadPart);
        // An absolute time that has already passed gives no delay.
        ns = until > m.now_ns() ? until - m.now_ns() : 0;
    }
    // Above APC the delay is reported and then stalled; the call still succeeds.
    if (m.irql() > APC_LEVEL) {
        m.violation("KeDelayExecutionThread", "delay at " + irql_text(m.irql()) + "; PASSIVE or APC only");
        m.stall(ns);
        return STATUS_SUCCESS;
    }
    m.advance(ns);
    return STATUS_SUCCESS;
}

namespace {
const host::RoutineRegistration kRoutines[] = {
    {"KeQuerySystemTime", reinterpret_cast<void*>(&KeQuerySystemTime)},
    {"KeQuerySystemTimePrecise", reinterpret_cast<void*>(&KeQuerySystemTimePrecise)},
    {"KeQueryInterruptTime", reinterpret_cast<void*>(&KeQueryInterruptTime)},
    {"KeQueryPerformanceCounter", reinterpret_cast<void*>(&KeQueryPerformanceCounter)},
    {"KeStallExecutionProcessor", reinterpret_cast<void*>(&KeStallExecutionProcessor)},
    {"KeDelayExecutionThread", reinterpret_cast<void*>(&KeDelayExecutionThread)},
};
}  // namespace
