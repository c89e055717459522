// Trace providers: registration by control GUID, enable state driven by the host's consumer, and captured messages.
#include "platform/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "checks.h"
#include "host/routines_host.h"
#include "host/trace_host.h"

using platform_checks::machine;

namespace {

// Bound the argument walk in WmiTraceMessage when the null terminator is missing: at most 32
// arguments and 64 KiB of data.
constexpr std::size_t kMaxArguments = 32;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

std::string guid_text(const GUID& g) {
    char text[40];
    // The eight Data4 bytes print as two hex digits each, with the first two before the last dash.
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

struct TraceFacility : host::Facility {
    static constexpr const char* kFacilityName = "trace";
    // What EtwRegister received: the control GUID, plus the callback and context used to report
    // enable changes.
    struct Registration {
        GUID control;
        PETWENABLECALLBACK callback;
        PVOID context;
    };
    struct Enable {
        UCHAR level;
        ULONGLONG flags;
    };
    // Keyed by the handle EtwRegister returned. The same control GUID may appear under several
    // handles.
    std::map<REGHANDLE, Registration> registrations;
    // Enable state per control GUID, kept apart from registrations so a consumer can enable a
    // provider before or after it registers. trace_enable keeps one entry per GUID.
    std::vector<std::pair<GUID, Enable>> enabled;
    std::vector<host::TraceMessage> messages;
    // Counts messages from providers with no enable entry; take_trace_messages does not reset it.
    std::size_t dropped = 0;
    // Each registration takes the next value and no value is handed out twice, so a stale handle
    // never matches a newer registration.
    REGHANDLE next_handle = 0x7100;

    // Linear search that returns the GUID's first entry, or null when the GUID is not enabled.
    const Enable* enable_of(const GUID& control) const {
        for (const auto& [guid, enable] : enabled)
            if (guid == control) return &enable;
        return nullptr;
    }

    // Each registration still present when the machine ends is reported once.
    void at_machine_end() override {
        for (const auto& [handle, registration] : registrations)
            host::Machine::current().violation(
                "EtwRegister", "provider {" + guid_text(registration.control) + "} is still registered at the end");
    }
};

TraceFacility& traces() { return machine().facility<TraceFacility>(); }

// Process-wide: the host program's live transcript outlives each scenario's machine.
std::function<void(const host::TraceMessage&)>& trace_observer() {
    // A function-local static, so it is shared by every machine and set through
    // set_trace_observer.
    static std::function<void(const host::TraceMessage&)> observer;
    return observer;
}

void tell(const TraceFacility::Registration& registration, ULONG is_enabled, UCHAR level, ULONGLONG flags) {
    // With no callback there is nothing to report. The two filter arguments are passed as 0 and
    // null.
    if (registration.callback != nullptr)
        registration.callback(&registration.control, is_enabled, level, flags, 0, nullptr, registration.context);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any non-hex character gives -1, which parse_guid treats as a failure.
    return -1;
}

}  // namespace

NTSTATUS EtwRegister(const GUID* provider_id, PETWENABLECALLBACK enable_callback, PVOID callback_context,
                     REGHANDLE* reg_handle) {
    constexpr const char* kCall = "EtwRegister";
    auto& m = machine();
    platform_checks::irql_at_most(kCall, PASSIVE_LEVEL);
    if (provider_id == nullptr || reg_handle == nullptr) {
        m.violation(kCall, "null provider GUID or handle");
        return STATUS_INVALID_PARAMETER;
    }
    *reg_handle = 0;
    // The handle was zeroed first, so a fault-injected failure returns with 0, which EtwUnregister
    // accepts without a report.
    if (auto status = m.faults().should_fail_call(kCall)) return *status;
    auto& facility = traces();
    const REGHANDLE handle = facility.next_handle++;
    const TraceFacility::Registration registration{*provider_id, enable_callback, callback_context};
    facility.registrations[handle] = registration;
    *reg_handle = handle;
    // A consumer that enabled the provider before it registered sees it enabled at once.
    if (const auto* enable = facility.enable_of(*provider_id)) tell(registration, 1, enable->level, enable->flags);
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE reg_handle) {
    constexpr const char* kCall = "EtwUnregister";
    platform_checks::irql_at_most(kCall, PASSIVE_LEVEL);
    auto& registrations = traces().registrations;
    auto it = registrations.find(reg_handle);
    if (it == registrations.end()) {
        // Handle 0 is what a failed EtwRegister leaves, so unregistering it is not reported but
        // still returns STATUS_INVALID_HANDLE.
        if (reg_handle != 0) machine().violation(kCall, "handle is not registered (unregistered twice?)");
        return STATUS_INVALID_HANDLE;
    }
    registrations.erase(it);
    return STATUS_SUCCESS;
}

BOOLEAN EtwProviderEnabled(REGHANDLE reg_handle, UCHAR level, ULONGLONG keyword) {
    auto& facility = traces();
    auto it = facility.registrations.find(reg_handle);
    if (it == facility.registrations.end()) return FALSE;
    const auto* enable = facility.enable_of(it->second.control);
    if (enable == nullptr) return FALSE;
    // Level 0 on either side matches any level. With the provider enabled at level 4, a query at 5
    // fails and one at 3 passes.
    if (level != 0 && enable->level != 0 && level > enable->level) return FALSE;
    // Keyword 0 matches anything; otherwise at least one of its bits must be among the enabled
    // flags.
    if (keyword != 0 && (keyword & enable->flags) == 0) return FALSE;
    return TRUE;
}

NTSTATUS WmiTraceMessage(TRACEHANDLE logger_handle, ULONG message_flags, const GUID* message_guid,
                         ULONG message_number, ...) {
    auto& m = machine();
    auto& facility = traces();
    auto it = facility.registrations.find(logger_handle);
    // The logger handle must be a registration handle from EtwRegister.
    if (it == facility.registrations.end()) return STATUS_INVALID_HANDLE;

    host::TraceMessage message;
    message.provider = it->second.control;
    message.message_guid = message_guid != nullptr ? *message_guid : GUID{};
    // Only the low 16 bits of the message number are kept.
    message.number = static_cast<USHORT>(message_number);
    message.flags = message_flags;
    message.time_ns = m.now_ns();
    std::size_t total = 0;
    va_list arguments;
    va_start(arguments, message_number);
    // Arguments come as (pointer, length) pairs ended by a null pointer. Each is copied into the
    // message, so the caller's buffers need not outlive the call.
    for (;;) {
        const void* data = va_arg(arguments, const void*);
        if (data == nullptr) break;
        const SIZE_T length = va_arg(arguments, SIZE_T);
        // Checked before appending: a 33rd argument, or one that would take the total past 64 KiB,
        // ends the call with STATUS_BUFFER_OVERFLOW.
        if (message.arguments.size() == kMaxArguments || total + length > kMaxMessageBytes) {
            va_end(arguments);
            m.violation("WmiTraceMessage", "message too large (missing end of the argument list?)");
            return STATUS_BUFFER_OVERFLOW;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        message.arguments.emplace_back(bytes, bytes + length);
        total += length;
    }
    va_end(arguments);

    // The arguments are read first, so a malformed list is reported even for a disabled provider.
    // A disabled provider's message is then counted as dropped and the call still succeeds.
    if (facility.enable_of(message.provider) == nullptr) {
        ++facility.dropped;
        return STATUS_SUCCESS;
    }
    facility.messages.push_back(std::move(message));
    // The observer sees the stored copy, after it has been appended.
    if (trace_observer()) trace_observer()(facility.messages.back());
    return STATUS_SUCCESS;
}

namespace host {

void set_trace_observer(std::function<void(const TraceMessage&)> observer) { trace_observer() = std::move(observer); }

void trace_enable(const GUID& control, UCHAR level, ULONGLONG flags) {
    auto& facility = traces();
    bool found = false;
    // An existing entry for the GUID is updated in place; otherwise a new entry is added.
    for (auto& [guid, enable] : facility.enabled)
        if (guid == control) {
            enable = {level, flags};
            found = true;
        }
    if (!found) facility.enabled.emplace_back(control, TraceFacility::Enable{level, flags});
    // Callbacks run over a copy, so a callback that registers or unregisters does not disturb the
    // loop.
    const auto registrations = facility.registrations;
    for (const auto& [handle, registration] : registrations)
        if (registration.control == control) tell(registration, 1, level, flags);
}

void trace_disable(const GUID& control) {
    auto& facility = traces();
    auto& enabled = facility.enabled;
    // Removes the GUID's entry, so later messages from it are dropped.
    enabled.erase(std::remove_if(enabled.begin(), enabled.end(), [&](const auto& e) { return e.first == control; }),
                  enabled.end());
    const auto registrations = facility.registrations;
    for (const auto& [handle, registration] : registrations)
        if (registration.control == control) tell(registration, 0, 0, 0);
}

const std::vector<TraceMessage>& trace_messages() { return traces().messages; }

std::vector<TraceMessage> take_trace_messages() {
    std::vector<TraceMessage> taken;
    // Swapping leaves the stored list empty; the dropped count is kept.
    taken.swap(traces().messages);
    return taken;
}

std::size_t trace_messages_dropped() { return traces().dropped; }

std::size_t trace_registration_count(const GUID& control) {
    const auto& registrations = traces().registrations;
    return static_cast<std::size_t>(std::count_if(registrations.begin(), registrations.end(),
                                                  [&](const auto& r) { return r.second.control == control; }));
}

std::size_t trace_registration_total() { return traces().registrations.size(); }

std::optional<GUID> parse_guid(std::string_view text) {
    // Braces are optional: a 38-character braced form is cut down to its 36 inner characters.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    std::uint8_t bytes[16];
    std::size_t out = 0;
    // Dashes are skipped, and each other pair of characters becomes one byte, in text order.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    GUID guid{};
    // The first four bytes form Data1, most significant first, so "01234567-..." gives 0x01234567.
    // The next two pairs give Data2 and Data3 the same way, and the last eight bytes go to Data4
    // unchanged.
    guid.Data1 = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<USHORT>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<USHORT>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

}  // namespace host

namespace {
const host::RoutineRegistration kRoutines[] = {
    {"EtwRegister", reinterpret_cast<void*>(&EtwRegister)},
    {"EtwUnregister", reinterpret_cast<void*>(&EtwUnregister)},
    {"EtwProviderEnabled", reinterpret_cast<void*>(&EtwProviderEnabled)},
    {"WmiTraceMessage", reinterpret_cast<void*>(&WmiTraceMessage)},
};
}  // namespace
