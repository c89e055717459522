// PHY access (seams until their issues build them): a read answers 0.
#include "chip/phy.h"

#include "miniport/seam.h"

ULONG phy_read(AdapterContext* ctx, ULONG reg, ULONG* value) {
    (void)reg;
    *value = 0;
    return seam_call("phy_read", ctx);
}

ULONG phy_reset(AdapterContext* ctx) { return seam_call("phy_reset", ctx); }
