// IRQL changes and processor queries over the machine's simulated processors.
#include "platform/irql.h"

#include "checks.h"
#include "host/routines_host.h"

using platform_checks::irql_text;
using platform_checks::machine;

KIRQL KeGetCurrentIrql() { return machine().irql(); }

// The caller's old level is written before the direction check, so it is filled in even when the
// raise is refused. A target below the current level is reported as a violation and leaves the
// level unchanged. Raising to the same level passes, because only a strictly lower target is
// refused.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
    auto& m = machine();
    const KIRQL current = m.irql();
    if (old_irql != nullptr) *old_irql = current;
    if (new_irql < current) {
        m.violation("KeRaiseIrql", "raise to " + irql_text(new_irql) + " from the higher " + irql_text(current));
        return;
    }
    m.set_irql(new_irql);
    m.switch_point();
}

void KeLowerIrql(KIRQL new_irql) {
    auto& m = machine();
    const KIRQL current = m.irql();
    if (new_irql > current) {
        m.violation("KeLowerIrql", "lower to " + irql_text(new_irql) + " from the lower " + irql_text(current));
        return;
    }
    // Dropping below DISPATCH_LEVEL while spin locks are still counted is reported, but the lower
    // still goes ahead, so the level and the lock count can disagree afterwards.
    if (new_irql < DISPATCH_LEVEL && m.locks_held() != 0)
        m.violation("KeLowerIrql", "lowered to " + irql_text(new_irql) + " while holding a spin lock");
    m.set_irql(new_irql);
    m.switch_point();
}

// `old` starts at PASSIVE_LEVEL but is overwritten by KeRaiseIrql. Above DISPATCH_LEVEL the call
// is refused and returns the current level with no change. At exactly DISPATCH_LEVEL the nested
// raise is a same-level raise and succeeds.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old = PASSIVE_LEVEL;
    auto& m = machine();
    if (m.irql() > DISPATCH_LEVEL) {
        m.violation("KeRaiseIrqlToDpcLevel", "called at " + irql_text(m.irql()) + ", above DISPATCH");
        return m.irql();
    }
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

ULONG KeGetCurrentProcessorNumber() { return machine().current_processor(); }

// Only group 0 exists here, so Group is always 0 and the index is narrowed to a UCHAR for Number.
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
    const ULONG index = machine().current_processor();
    if (number != nullptr) {
        number->Group = 0;
        number->Number = static_cast<UCHAR>(index);
        number->Reserved = 0;
    }
    return index;
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* active_processors) {
    const ULONG count = machine().processor_count();
    if (active_processors != nullptr)
        *active_processors = count >= sizeof(KAFFINITY) * 8 ? ~KAFFINITY{0} : (KAFFINITY{1} << count) - 1;
    return count;
}

ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
    constexpr USHORT kAllGroups = 0xFFFF;
    // Group 0 and the all-groups value both report every processor. Any other group number reports
    // 0, matching the single group that KeQueryActiveGroupCount returns.
    return group_number == 0 || group_number == kAllGroups ? machine().processor_count() : 0;
}

USHORT KeQueryActiveGroupCount() { return 1; }

namespace {
// Name and address pairs handed to the host's routine registration. Only the five routines listed
// here appear in it.
const host::RoutineRegistration kRoutines[] = {
    {"KeGetCurrentIrql", reinterpret_cast<void*>(&KeGetCurrentIrql)},
    {"KeGetCurrentProcessorNumberEx", reinterpret_cast<void*>(&KeGetCurrentProcessorNumberEx)},
    {"KeQueryActiveProcessorCount", reinterpret_cast<void*>(&KeQueryActiveProcessorCount)},
    {"KeQueryActiveProcessorCountEx", reinterpret_cast<void*>(&KeQueryActiveProcessorCountEx)},
    {"KeQueryActiveGroupCount", reinterpret_cast<void*>(&KeQueryActiveGroupCount)},
};
}  // namespace
