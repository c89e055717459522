// Helpers the platform calls share: the current machine, IRQL names and the level rules of each call.
#pragma once

#include <string>

#include "host/machine.h"
#include "platform/irql.h"

namespace platform_checks {

inline host::Machine& machine() { return host::Machine::current(); }

inline std::string irql_text(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL: return "PASSIVE";
        case APC_LEVEL: return "APC";
        case DISPATCH_LEVEL: return "DISPATCH";
        case DEVICE_LEVEL: return "DEVICE";
        case HIGH_LEVEL: return "HIGH";
        default: return "IRQL " + std::to_string(irql);
    }
}

// Records a violation when the current IRQL is above max; returns whether the level was allowed.
inline bool irql_at_most(const char* call, KIRQL max) {
    auto& m = machine();
    if (m.irql() <= max) return true;
    m.violation(call, "called at " + irql_text(m.irql()) + "; allowed up to " + irql_text(max));
    return false;
}

}  // namespace platform_checks
