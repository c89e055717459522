// The power module (slot 9): the power, sleeping and waking state machines.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_power_open(pavo_adapter* ppavo);
cora_status pavo_power_close(pavo_adapter* ppavo);
// Feeds an adapter notification of type 7 (device power state) to the power machine.
cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
