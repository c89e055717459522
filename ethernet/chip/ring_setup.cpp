// Ring set-up (a seam until its issue builds it).
#include "chip/ring_setup.h"

#include "miniport/seam.h"

ULONG init_rings(AdapterContext* ctx) { return seam_call("init_rings", ctx); }
