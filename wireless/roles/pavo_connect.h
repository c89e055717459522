// The connection manager (slot 5): per-port connection records, roaming and the adapter-level scan timers.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_connect_open(pavo_adapter* ppavo);
cora_status pavo_connect_start(pavo_adapter* ppavo);
cora_status pavo_connect_stop(pavo_adapter* ppavo);
cora_status pavo_connect_close(pavo_adapter* ppavo);
// Adapter notifications of types 2, 4 and 7.
cora_status pavo_connect_adapter_event(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
