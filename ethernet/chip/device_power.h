// Device power states and wake.
#pragma once

#include "common/adapter.h"

constexpr ULONG CHIP_POWER_D3 = 3;  // set_power_state takes 0-3 (0 = D0)

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting);

// Wake capabilities: bits 0 and 1 (magic packet and pattern) together, bit 2 link change.
UCHAR pm_capability_flags(AdapterContext* ctx);
// The wake-pattern table. Results: 0 done, 1 bad mask length (or no such entry), 16 table full, 17 already stored.
// The pattern bytes are read where the mask selects them, so 8 x mask length of them must be readable.
ULONG wake_pattern_write(AdapterContext* ctx, ULONG pattern_id, ULONG mask_length, const UCHAR* mask,
                         const UCHAR* pattern, ULONG pattern_size);
ULONG wake_pattern_erase(AdapterContext* ctx, ULONG pattern_id);
ULONG legacy_wake_pattern_add(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                              ULONG pattern_size);
ULONG legacy_wake_pattern_remove(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern);
