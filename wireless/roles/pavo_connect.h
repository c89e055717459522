// The connection manager (slot 5)
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"

struct pavo_adapter;

// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent);
