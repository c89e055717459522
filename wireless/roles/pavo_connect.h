// The connection manager (slot 5): per-port connection records, roaming and the adapter-level scan timers.
#pragma once

#include "core/cora.h"
#include "control/pavo_api.h"
#include "core/cora_status.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_connect_open(pavo_adapter* ppavo);
cora_status pavo_connect_start(pavo_adapter* ppavo);
cora_status pavo_connect_stop(pavo_adapter* ppavo);
cora_status pavo_connect_close(pavo_adapter* ppavo);
// Disconnects the port; CORA_STATUS_PENDING while a core request is outstanding (the callback, when given, follows).
cora_status pavo_connect_disconnect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                                    PVOID context);
// Adapter notifications of types 2, 4 and 7.
cora_status pavo_connect_adapter_event(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent);
