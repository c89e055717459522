// The power module (slot 9): the power, sleeping and waking state machines.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"

struct pavo_adapter;

namespace pavo_power {

// Host-sleep and wake-up events of the core, posted to the sleeping and waking machines.
cora_status event(pavo_adapter* ppavo, cora_event* pevent);

}  // namespace pavo_power
