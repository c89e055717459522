// Power management (a seam until its issue builds it).
#include "miniport/power.h"

#include "common/seam.h"

void power_transition_timer(PVOID, PVOID context, PVOID, PVOID) {
    seam_call("power_transition_timer", static_cast<AdapterContext*>(context));
}
