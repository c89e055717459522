// Power management and wake: the power-transition timer.
#pragma once

#include "common/adapter.h"

void power_transition_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
// The shutdown power-down sequence.
void power_down(AdapterContext* ctx);
