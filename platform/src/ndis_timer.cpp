// NDIS timer objects: expiries are events on the machine's scheduler, run at DISPATCH_LEVEL.
#include "platform/ndis_timer.h"

#include "checks.h"
#include "host/race_edges.h"
#include "host/clock_host.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"
#include "host/routine_name.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

// The kind under which timer objects are added to and removed from the machine's ledger.
constexpr const char* kKind = "timer";

// The handle is the TimerObject's own address, which is the key in the host's timer map. A missing
// key is reported.
host::TimerObject* find_timer(const char* call, NDIS_HANDLE timer_object) {
    host::NdisHost* host = host::require_ndis_host(call);
    if (host == nullptr) return nullptr;
    auto& timers = host->objects().timers;
    auto it = timers.find(timer_object);
    if (it == timers.end()) {
        machine().violation(call, "not a live timer object (never allocated, or already freed)");
        return nullptr;
    }
    return it->second.get();
}

// Erasing the map entry destroys the TimerObject, so no pointer to it may be used after this call.
void release_timer(host::NdisHost& host, const void* handle) {
    machine().ledger().remove(handle, kKind);
    host.objects().timers.erase(handle);
}

// Declared ahead because fire reschedules periodic timers and schedule queues fire.
void schedule(host::TimerObject* timer, std::uint64_t delay_ns);

// Runs as a scheduled event. The event is cleared before the function runs, so a call from inside
// to NdisSetTimerObject leaves a fresh event, and the check after the call can see it.
void fire(host::TimerObject* timer) {
    host::NdisHost* host = host::NdisHost::current_or_null();
    if (host == nullptr) return;
    timer->event.reset();
    // running and running_on let NdisFreeTimerObject detect a free while the function is running.
    timer->running = true;
    timer->running_on = machine().current_processor();
    {
        // The scope of Running covers only the timer function, so the owning adapter and driver
        // count as current just while it runs.
        host::NdisHost::Running running(*host, timer->owner.adapter, timer->owner.driver);
        timer->characteristics.TimerFunction(nullptr, timer->context, nullptr, nullptr);
    }
    timer->running = false;
    host::race_release(host::dpc_ends());
    // A free that was deferred while the function ran is completed here. The object is gone
    // afterwards, so the function returns at once.
    if (timer->free_requested) {
        release_timer(*host, timer);
        return;
    }
    // A periodic timer comes again unless its function re-armed or cancelled it.
    if (timer->period_ms > 0 && !timer->event)
        schedule(timer, static_cast<std::uint64_t>(timer->period_ms) * host::kNsPerMs);
}

// due_ns is the machine's clock plus the delay. The event keeps the processor and label stored on
// the timer.
void schedule(host::TimerObject* timer, std::uint64_t delay_ns) {
    auto& m = machine();
    timer->due_ns = m.now_ns() + delay_ns;
    timer->event = m.schedule_after(delay_ns, DISPATCH_LEVEL, timer->processor, timer->label, [timer] { fire(timer); });
}

}  // namespace

// Clears *pTimerObject first, so every failure path leaves the caller with a null handle.
NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, NDIS_TIMER_CHARACTERISTICS* TimerCharacteristics,
                                    NDIS_HANDLE* pTimerObject) {
    constexpr const char* kCall = "NdisAllocateTimerObject";
    if (pTimerObject != nullptr) *pTimerObject = nullptr;
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return NDIS_STATUS_FAILURE;
    auto owner = host::require_owner(*host, kCall, NdisHandle);
    if (!owner) return NDIS_STATUS_INVALID_PARAMETER;
    if (pTimerObject == nullptr || TimerCharacteristics == nullptr) {
        machine().violation(kCall, "null argument");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NDIS_OBJECT_HEADER& header = TimerCharacteristics->Header;
    // The type and revision have to match exactly, the size may be larger, and a timer function is
    // required.
    if (header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        header.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 || TimerCharacteristics->TimerFunction == nullptr) {
        machine().violation(kCall, "characteristics need header 0x97/1/16 and a timer function");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine().faults().should_fail_call(kCall)) return *failure;
    if (machine().faults().should_fail_allocation(TimerCharacteristics->AllocationTag)) return NDIS_STATUS_RESOURCES;

    auto timer = std::make_unique<host::TimerObject>();
    timer->characteristics = *TimerCharacteristics;
    timer->owner = *owner;
    timer->context = TimerCharacteristics->FunctionContext;
    // The label names the allocation tag, plus the timer function's routine name when one is
    // found. Events on the scheduler carry this label.
    timer->label = "NDIS timer '" + host::tag_text(TimerCharacteristics->AllocationTag) + "'";
    if (const std::string routine =
            host::routine_name(reinterpret_cast<const void*>(TimerCharacteristics->TimerFunction));
        !routine.empty())
        timer->label += " (" + routine + ")";
    const void* handle = timer.get();
    machine().ledger().add(handle, sizeof(host::TimerObject), TimerCharacteristics->AllocationTag, kKind);
    host->objects().timers[handle] = std::move(timer);
    *pTimerObject = const_cast<void*>(handle);
    return NDIS_STATUS_SUCCESS;
}

// Replaces any pending expiry. Returns TRUE only when an earlier expiry was still queued and the
// cancel removed it.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext) {
    constexpr const char* kCall = "NdisSetTimerObject";
    machine().switch_point();
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::TimerObject* timer = find_timer(kCall, TimerObject);
    if (timer == nullptr) return FALSE;
    if (timer->free_requested) {
        machine().violation(kCall, "the timer was freed");
        return FALSE;
    }
    if (MillisecondsPeriod < 0) {
        machine().violation(kCall, "negative period");
        MillisecondsPeriod = 0;
    }
    auto& m = machine();
    // The cancel runs only when an event is stored, so was_queued is false both for a timer that
    // was never set and for one whose event could not be cancelled.
    const bool was_queued = timer->event.has_value() && m.cancel(*timer->event);
    timer->event.reset();
    std::uint64_t delay_ns = 0;
    // A negative DueTime is relative, counted in 100 ns units. A positive one is an absolute
    // system time.
    if (DueTime.QuadPart < 0) {
        delay_ns = static_cast<std::uint64_t>(-DueTime.QuadPart) * host::kNsPer100ns;
    } else if (DueTime.QuadPart > 0) {
        const std::uint64_t due = host::ns_at_system_time(DueTime.QuadPart);
        // An absolute time that has already passed gives a delay of zero, so the timer is due at
        // once.
        delay_ns = due > m.now_ns() ? due - m.now_ns() : 0;
    }
    timer->period_ms = MillisecondsPeriod;
    // A null context keeps the one from allocation or from the last set.
    if (FunctionContext != nullptr) timer->context = FunctionContext;
    // The expiry runs on the processor that set the timer.
    timer->processor = m.current_processor();
    schedule(timer, delay_ns);
    return was_queued ? TRUE : FALSE;
}

// Returns TRUE only when a queued expiry was removed. It returns FALSE when none was queued or the
// cancel did not remove it.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject) {
    constexpr const char* kCall = "NdisCancelTimerObject";
    machine().switch_point();
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::TimerObject* timer = find_timer(kCall, TimerObject);
    if (timer == nullptr) return FALSE;
    // The period is cleared first, so a periodic timer whose function is running does not
    // reschedule itself when fire checks period_ms.
    timer->period_ms = 0;
    if (!timer->event) return FALSE;
    const bool removed = machine().cancel(*timer->event);
    timer->event.reset();
    return removed ? TRUE : FALSE;
}

// Cancels any pending expiry, then releases the object, or defers the release to fire when the
// function is still running.
void NdisFreeTimerObject(NDIS_HANDLE TimerObject) {
    constexpr const char* kCall = "NdisFreeTimerObject";
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::TimerObject* timer = find_timer(kCall, TimerObject);
    if (timer == nullptr) return;
    if (timer->free_requested) {
        machine().violation(kCall, "freed twice");
        return;
    }
    if (timer->event) {
        machine().cancel(*timer->event);
        timer->event.reset();
    }
    if (timer->running) {
        auto& m = machine();
        const bool elsewhere = timer->running_on != m.current_processor();
        m.violation(kCall, "timer '" + host::tag_text(timer->characteristics.AllocationTag) +
                               "' freed while its function runs" +
                               (elsewhere ? " on processor " + std::to_string(timer->running_on) : ""));
        // On another processor: let the function end first, so the report is all that goes wrong.
        while (elsewhere && timer->running && m.yield_to_other()) {
        }
        // The function is still running, either because the free came from the function itself or
        // because no yield let it finish. fire will release the object.
        if (timer->running) {
            timer->free_requested = true;  // released when the function returns
            timer->period_ms = 0;
            return;
        }
    }
    release_timer(*host::NdisHost::current_or_null(), TimerObject);
}
