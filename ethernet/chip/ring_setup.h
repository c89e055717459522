// Ring layout, status blocks and ring set-up.
#pragma once

#include "miniport/adapter.h"

// Lays out rings and status blocks, allocates the buffers and runs the hardware initialisation. 0 on success.
ULONG init_rings(AdapterContext* ctx);
