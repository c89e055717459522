// Device power states and wake.
#pragma once

#include "common/adapter.h"

constexpr ULONG CHIP_POWER_D3 = 3;  // set_power_state takes 0-3 (0 = D0)

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting);
