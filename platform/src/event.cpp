// Kernel and NDIS events: a PASSIVE wait runs the scheduler until the event is set, and a hopeless wait is a deadlock.
#include "platform/event.h"

#include <algorithm>
#include <optional>

#include "checks.h"
#include "host/clock_host.h"
#include "host/race_edges.h"
#include "host/routines_host.h"
#include "platform/irql.h"

using platform_checks::irql_text;
using platform_checks::machine;

namespace {

// KeInitializeEvent stores this value in magic, and valid_event treats any other value as an event
// never initialised.
constexpr ULONG kEventMagic = 0x544E5645;

// Reports a null or uninitialised event and returns false, so callers can skip the operation.
bool valid_event(const char* call, KEVENT* event) {
    if (event == nullptr) {
        machine().violation(call, "null event");
        return false;
    }
    if (event->magic != kEventMagic) {
        machine().violation(call, "event was never initialised");
        return false;
    }
    return true;
}

// Takes the event's signal if it is set (a synchronisation event clears as it releases one waiter).
bool consume(KEVENT* event) {
    // A notification event stays set and releases every waiter. race_acquire pairs with the
    // race_release done when the event is set.
    if (event->signaled == 0) return false;
    if (event->type == SynchronizationEvent) event->signaled = 0;
    host::race_acquire(event);
    return true;
}

// Runs the scheduler until the event is set or the deadline passes. Returns whether the event was set.
bool wait_until_set(const char* call, KEVENT* event, std::optional<std::uint64_t> deadline_ns) {
    auto& m = machine();
    std::uint64_t ran = 0;
    while (!consume(event)) {
        // Checked after each failed take, so an event set exactly at the deadline still counts.
        if (deadline_ns && m.now_ns() >= *deadline_ns) return false;
        const auto next = m.next_due();
        // Nothing is scheduled here. A bounded wait then jumps the clock to its deadline, and the
        // next pass returns false.
        if (!next) {
            // Another processor may still set it.
            if (m.yield_to_other()) continue;
            if (deadline_ns) {
                m.advance(*deadline_ns - m.now_ns());
                continue;
            }
            m.violation(call, "deadlock: waiting without limit on an event that nothing left to run will set");
            return false;
        }
        // The next event is due after the deadline, so it is not run. The clock moves to the
        // deadline instead.
        if (deadline_ns && *next > *deadline_ns) {
            // Time moves on to the deadline only once no other processor has work in hand that may set it.
            if (m.yield_to_other()) continue;
            m.advance(*deadline_ns - m.now_ns());
            continue;
        }
        m.run_one();
        // Only events run here count toward the limit. Yields to the other processor do not.
        if (++ran > m.config().max_events_per_run) {
            m.violation(call, "live loop: more than " + std::to_string(m.config().max_events_per_run) +
                                  " events ran while waiting and the event was never set");
            return false;
        }
    }
    return true;
}

std::string wait_level_text(KIRQL irql) { return "wait at " + irql_text(irql); }

}  // namespace

// Any nonzero state starts the event set. There is no IRQL check.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    if (event == nullptr) {
        machine().violation("KeInitializeEvent", "null event");
        return;
    }
    event->signaled = state ? 1 : 0;
    event->type = type;
    event->magic = kEventMagic;
}

// The increment and wait arguments are ignored. Returns the previous state, 0 or 1.
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait) {
    UNREFERENCED_PARAMETER(increment);
    UNREFERENCED_PARAMETER(wait);
    // The result is ignored, so the event is still set after an IRQL violation.
    platform_checks::irql_at_most("KeSetEvent", DISPATCH_LEVEL);
    if (!valid_event("KeSetEvent", event)) return 0;
    const LONG previous = event->signaled;
    host::race_release(event);
    event->signaled = 1;
    // Called after the state changes, so whatever runs at the switch sees the event set.
    machine().switch_point();
    return previous;
}

// There is no IRQL check, and no value is returned.
void KeClearEvent(KEVENT* event) {
    if (valid_event("KeClearEvent", event)) event->signaled = 0;
}

LONG KeResetEvent(KEVENT* event) {
    platform_checks::irql_at_most("KeResetEvent", DISPATCH_LEVEL);
    if (!valid_event("KeResetEvent", event)) return 0;
    const LONG previous = event->signaled;
    event->signaled = 0;
    return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
    if (!valid_event("KeReadStateEvent", event)) return 0;
    // Reading a set event counts as an acquire but does not consume it, even for a synchronisation
    // event.
    if (event->signaled != 0) host::race_acquire(event);
    return event->signaled;
}

// Only KEVENT objects are handled. The reason, mode and alertable flag are ignored.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout) {
    UNREFERENCED_PARAMETER(reason);
    UNREFERENCED_PARAMETER(mode);
    UNREFERENCED_PARAMETER(alertable);
    constexpr const char* kCall = "KeWaitForSingleObject";
    auto& m = machine();
    auto* event = static_cast<KEVENT*>(object);
    if (!valid_event(kCall, event)) return STATUS_INVALID_PARAMETER;

    // A zero time-out only polls, which DISPATCH may do; any real wait needs APC or below.
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    const KIRQL limit = poll ? DISPATCH_LEVEL : APC_LEVEL;
    // A wait above the allowed level is reported, then degrades to a single poll.
    if (m.irql() > limit) {
        m.violation(kCall, wait_level_text(m.irql()));
        return consume(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    if (poll) return consume(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;

    std::optional<std::uint64_t> deadline;
    if (timeout != nullptr) {
        if (timeout->QuadPart < 0) {
            // A negative time-out is relative, in 100 ns units. Writing it as -(Q+1)+1 avoids
            // negating the minimum value. For example, -10000000 gives 10000000 units, which is
            // 1000000000 ns, or one second.
            const std::uint64_t units = static_cast<std::uint64_t>(-(timeout->QuadPart + 1)) + 1;
            // Large counts are capped at UINT64_MAX / 4 ns so that adding now_ns cannot overflow.
            deadline = m.now_ns() + (units > UINT64_MAX / 200 ? UINT64_MAX / 4 : units * 100);
        } else {
            // A non-negative time-out is an absolute system time. Times in the past clamp to now,
            // so the wait only succeeds if the event is already set.
            deadline = std::max(m.now_ns(), host::ns_at_system_time(timeout->QuadPart));
        }
    }
    return wait_until_set(kCall, event, deadline) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void NdisInitializeEvent(NDIS_EVENT* event) {
    if (event == nullptr) {
        machine().violation("NdisInitializeEvent", "null event");
        return;
    }
    // An NDIS event is a notification event that starts cleared.
    KeInitializeEvent(&event->Event, NotificationEvent, FALSE);
}

// Behaves like KeSetEvent without a return value. switch_point runs even when the event failed
// validation.
void NdisSetEvent(NDIS_EVENT* event) {
    if (event == nullptr) {
        machine().violation("NdisSetEvent", "null event");
        return;
    }
    platform_checks::irql_at_most("NdisSetEvent", DISPATCH_LEVEL);
    if (valid_event("NdisSetEvent", &event->Event)) {
        host::race_release(&event->Event);
        event->Event.signaled = 1;
    }
    machine().switch_point();
}

void NdisResetEvent(NDIS_EVENT* event) {
    if (event == nullptr) {
        machine().violation("NdisResetEvent", "null event");
        return;
    }
    platform_checks::irql_at_most("NdisResetEvent", DISPATCH_LEVEL);
    if (valid_event("NdisResetEvent", &event->Event)) event->Event.signaled = 0;
}

// Zero milliseconds means wait without limit. 5 ms gives a deadline of now + 5 * kNsPerMs.
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, ULONG milliseconds) {
    constexpr const char* kCall = "NdisWaitEvent";
    auto& m = machine();
    if (event == nullptr) {
        m.violation(kCall, "null event");
        return FALSE;
    }
    if (!valid_event(kCall, &event->Event)) return FALSE;
    // Outside PASSIVE_LEVEL the wait is reported and only reads the state once. Notification
    // events are not cleared by reading.
    if (m.irql() != PASSIVE_LEVEL) {
        m.violation(kCall, wait_level_text(m.irql()));
        if (event->Event.signaled == 0) return FALSE;
        host::race_acquire(&event->Event);
        return TRUE;
    }
    std::optional<std::uint64_t> deadline;
    if (milliseconds != 0) deadline = m.now_ns() + std::uint64_t{milliseconds} * host::kNsPerMs;
    return wait_until_set(kCall, &event->Event, deadline) ? TRUE : FALSE;
}

namespace {
// Pairs these three routine names with their addresses for host::RoutineRegistration.
const host::RoutineRegistration kRoutines[] = {
    {"KeInitializeEvent", reinterpret_cast<void*>(&KeInitializeEvent)},
    {"KeSetEvent", reinterpret_cast<void*>(&KeSetEvent)},
    {"KeWaitForSingleObject", reinterpret_cast<void*>(&KeWaitForSingleObject)},
};
}  // namespace
