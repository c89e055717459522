// Routine look-up by name over the stand-in's own table, the version a driver sees, and counted-string set-up.
#include "platform/routines.h"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "checks.h"
#include "host/routines_host.h"

using platform_checks::machine;

namespace {

// Built on first use, so registrations running during static initialization in any file find the
// table ready.
std::map<std::string, void*, std::less<>>& routine_table() {
    static std::map<std::string, void*, std::less<>> table;
    return table;
}

// Names hidden from look-up on the current machine only, while the address table itself is shared
// by the whole process.
struct WithdrawnRoutines : host::Facility {
    static constexpr const char* kFacilityName = "routines";
    std::set<std::string, std::less<>> names;
};

// The ASCII name a routine look-up asks for; null when the counted string is malformed.
std::optional<std::string> narrow_name(const char* call, const UNICODE_STRING* name) {
    auto& m = machine();
    // Rejects a name whose byte length is odd or larger than MaximumLength, or that has a null
    // buffer while claiming characters.
    if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr) || name->Length % 2 != 0 ||
        name->Length > name->MaximumLength) {
        m.violation(call, "malformed routine name");
        return std::nullopt;
    }
    std::string text;
    for (USHORT i = 0; i < name->Length / 2; ++i) {
        const WCHAR c = name->Buffer[i];
        // An embedded NUL or a non-ASCII character makes the name unmatchable, so look-up returns
        // null without a violation.
        if (c == 0 || c > 0x7F) return std::nullopt;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

PVOID look_up(const char* call, const UNICODE_STRING* name) {
    if (!platform_checks::irql_at_most(call, PASSIVE_LEVEL)) return nullptr;
    const auto text = narrow_name(call, name);
    return text ? host::find_routine(*text) : nullptr;
}

// Counts WCHARs up to the terminator.
std::size_t wide_length(const WCHAR* source) {
    std::size_t n = 0;
    while (source[n] != 0) ++n;
    return n;
}

}  // namespace

namespace host {

// Registering the same name again replaces the stored address.
void register_routine(std::string name, void* address) { routine_table()[std::move(name)] = address; }

void withdraw_routine(std::string_view name) {
    Machine::current().facility<WithdrawnRoutines>().names.emplace(name);
}

void restore_routine(std::string_view name) {
    auto& names = Machine::current().facility<WithdrawnRoutines>().names;
    if (auto it = names.find(name); it != names.end()) names.erase(it);
}

// The withdrawn set is checked first, so a withdrawn routine returns null even though it is still
// registered.
void* find_routine(std::string_view name) {
    if (Machine::current().facility<WithdrawnRoutines>().names.count(name) != 0) return nullptr;
    auto it = routine_table().find(name);
    return it == routine_table().end() ? nullptr : it->second;
}

}  // namespace host

PVOID MmGetSystemRoutineAddress(UNICODE_STRING* system_routine_name) {
    return look_up("MmGetSystemRoutineAddress", system_routine_name);
}

PVOID NdisGetRoutineAddress(NDIS_STRING* routine_name) { return look_up("NdisGetRoutineAddress", routine_name); }

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* version) {
    auto& m = machine();
    // The fault plan comes before the null check, so a planned failure returns even for a null
    // record.
    if (auto status = m.faults().should_fail_call("RtlGetVersion")) return *status;
    if (version == nullptr) {
        m.violation("RtlGetVersion", "null version record");
        return STATUS_INVALID_PARAMETER;
    }
    // A wrong size fails without a violation, and the record is left untouched.
    if (version->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) return STATUS_INVALID_PARAMETER;
    const auto& os = m.os_version();
    version->dwMajorVersion = os.major;
    version->dwMinorVersion = os.minor;
    version->dwBuildNumber = os.build;
    version->dwPlatformId = 2;
    version->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

ULONG NdisGetVersion() { return machine().ndis_version(); }

void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
    if (destination == nullptr) {
        machine().violation("RtlInitUnicodeString", "null destination");
        return;
    }
    // Points at the caller's text without copying it, so the source must outlive the counted
    // string.
    destination->Buffer = const_cast<WCHAR*>(source);
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    // That is 32765 characters, giving Length 65530 and MaximumLength 65532, both of which fit a
    // USHORT.
    constexpr std::size_t kLongest = 0xFFFC / 2 - 1;  // characters that fit a counted length with the terminator
    std::size_t n = wide_length(source);
    // A longer string is reported and then cut to kLongest characters.
    if (n > kLongest) {
        machine().violation("RtlInitUnicodeString", "string longer than a counted string can hold");
        n = kLongest;
    }
    destination->Length = static_cast<USHORT>(n * 2);
    destination->MaximumLength = static_cast<USHORT>(n * 2 + 2);
}

void NdisInitUnicodeString(NDIS_STRING* destination, const WCHAR* source) {
    RtlInitUnicodeString(destination, source);
}

namespace {
const host::RoutineRegistration kRoutines[] = {
    {"RtlGetVersion", reinterpret_cast<void*>(&RtlGetVersion)},
    {"NdisGetVersion", reinterpret_cast<void*>(&NdisGetVersion)},
    {"RtlInitUnicodeString", reinterpret_cast<void*>(&RtlInitUnicodeString)},
    {"MmGetSystemRoutineAddress", reinterpret_cast<void*>(&MmGetSystemRoutineAddress)},
    {"NdisGetRoutineAddress", reinterpret_cast<void*>(&NdisGetRoutineAddress)},
};
}  // namespace
