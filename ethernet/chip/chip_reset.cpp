// Chip reset and block control (seams until their issue builds them).
#include "chip/chip_reset.h"

#include "miniport/seam.h"

ULONG chip_core_reset(AdapterContext* ctx) { return seam_call("chip_core_reset", ctx); }
void mac_stop(AdapterContext* ctx) { seam_call("mac_stop", ctx); }
