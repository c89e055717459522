// Device power states and wake (the set-power sequence is still a seam; the pattern table is built).
#include "chip/device_power.h"

#include "common/seam.h"

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting) {
    (void)state;
    (void)halting;
    return seam_call("set_power_state", ctx);
}
