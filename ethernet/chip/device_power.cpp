// Device power states (a seam until its issue builds it).
#include "chip/device_power.h"

#include "common/seam.h"

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting) {
    (void)state;
    (void)halting;
    return seam_call("set_power_state", ctx);
}
