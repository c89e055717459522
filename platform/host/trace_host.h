// Host side of tracing: a consumer that enables providers by control GUID and captures their trace messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/trace.h"

namespace host {

struct TraceMessage {
    GUID provider;       // control GUID of the registration that wrote it
    GUID message_guid;   // zero when the message carried none
    USHORT number = 0;
    ULONG flags = 0;
    std::vector<std::vector<std::uint8_t>> arguments;  // one byte copy per (data, length) pair
    std::uint64_t time_ns = 0;
};

// Enables a provider (now, and for registrations made later): each live registration's callback runs with
// is_enabled 1, the level and the flags as its match-any keyword.
void trace_enable(const GUID& control, UCHAR level, ULONGLONG flags);
// Disables it: callbacks run with is_enabled 0; messages are no longer captured.
void trace_disable(const GUID& control);
const std::vector<TraceMessage>& trace_messages();
std::vector<TraceMessage> take_trace_messages();
// Called with each captured message as it is captured (a live transcript); null to stop.
void set_trace_observer(std::function<void(const TraceMessage&)> observer);
// Messages written while their provider was not enabled (not captured).
std::size_t trace_messages_dropped();
// Live registrations under a control GUID.
std::size_t trace_registration_count(const GUID& control);
// Live registrations under any control GUID.
std::size_t trace_registration_total();

// "bfa91c93-9e18-497c-971b-490d06089e97" (braces allowed) to a GUID; nullopt when malformed.
std::optional<GUID> parse_guid(std::string_view text);

}  // namespace host
