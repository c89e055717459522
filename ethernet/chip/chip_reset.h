// Chip reset, internal-processor halt and block control.
#pragma once

#include "miniport/adapter.h"

ULONG chip_core_reset(AdapterContext* ctx);
void mac_stop(AdapterContext* ctx);
