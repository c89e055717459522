// Host side of bug checks: raise a simulated crash and collect the secondary dump data the callbacks add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bugcheck.h"

namespace host {

// What one secondary-dump-data callback handed over in its writing pass.
struct DumpRecord {
    std::string component;  // the component name given at registration
    GUID guid;
    std::vector<std::uint8_t> bytes;
};

// Calls every registered secondary-dump-data callback at HIGH_LEVEL on the current processor, twice: a sizing pass
// (OutBuffer null) and a writing pass (OutBuffer == InBuffer). Data outside live memory or beyond max_allowed is
// reported as a violation of the callback; what remains is returned in registration order.
std::vector<DumpRecord> simulate_bugcheck(std::uint32_t max_allowed, std::uint32_t in_buffer_length = 4096);

// Reason callbacks currently registered on the machine.
std::size_t bugcheck_callback_count();
bool bugcheck_callback_registered(const KBUGCHECK_REASON_CALLBACK_RECORD* record);

}  // namespace host
