// Host side of the clock: where system time starts and how the platform's time units map onto the virtual clock.
#pragma once

#include <cstdint>

namespace host {

// System time at machine start: 2026-01-01 00:00:00 UTC in 100-ns units since 1601-01-01.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
constexpr std::int64_t kDaysFrom1970To2026 = 56 * 365 + 14;
constexpr std::int64_t kSystemTimeOrigin = (kSecondsFrom1601To1970 + kDaysFrom1970To2026 * 86'400) * 10'000'000;
constexpr std::uint32_t kTimeIncrement = 156'250;              // 100-ns units per clock tick (15.625 ms)
constexpr std::int64_t kPerformanceFrequency = 10'000'000;     // 10 MHz

// System time (100-ns units since 1601) at a virtual-clock instant, and back (clamped at the machine's start).
constexpr std::int64_t system_time_at(std::uint64_t ns) { return kSystemTimeOrigin + static_cast<std::int64_t>(ns / 100); }
constexpr std::uint64_t ns_at_system_time(std::int64_t system_time) {
    return system_time <= kSystemTimeOrigin ? 0 : static_cast<std::uint64_t>(system_time - kSystemTimeOrigin) * 100;
}

}  // namespace host
