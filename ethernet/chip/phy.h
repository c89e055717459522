// PHY access through the MI communication register, and PHY reset.
#pragma once

#include "miniport/adapter.h"

// Reads a PHY register into *value. 0 on success.
ULONG phy_read(AdapterContext* ctx, ULONG reg, ULONG* value);
ULONG phy_reset(AdapterContext* ctx);
