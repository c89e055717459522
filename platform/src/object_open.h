// What the calls that open a named kernel object (a registry key, a section) check before they look the name up.
#pragma once

#include <optional>
#include <string>

#include "checks.h"
#include "platform/registry.h"

namespace platform_checks {

// An object name as ASCII; anything wider stands as '?'.
inline std::string narrow(const UNICODE_STRING* text) {
    std::string result;
    if (text == nullptr || text->Buffer == nullptr) return result;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        const WCHAR c = text->Buffer[i];
        result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return result;
}

// The level, the handle pointer and the name, then any injected failure; clears *handle once it may be written.
// Returns the status to end the call with, or nothing when the open may go on.
inline std::optional<NTSTATUS> open_checks(const char* call, HANDLE* handle, OBJECT_ATTRIBUTES* object_attributes) {
    if (!irql_at_most(call, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    host::Machine& m = machine();
    if (handle == nullptr || object_attributes == nullptr || object_attributes->ObjectName == nullptr) {
        m.violation(call, "null handle pointer or object name");
        return STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    return m.faults().should_fail_call(call);
}

}  // namespace platform_checks
