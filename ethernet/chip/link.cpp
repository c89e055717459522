// Link set-up (a seam until its issue builds it).
#include "chip/link.h"

#include "common/seam.h"

void link_setup_dispatch(AdapterContext* ctx) { seam_call("link_setup_dispatch", ctx); }

ULONG flow_control_advertisement(AdapterContext* ctx) { return seam_call("flow_control_advertisement", ctx); }
