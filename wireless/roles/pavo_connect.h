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
// Whether the port is connected in its role: CORA_STATUS_SUCCESS when it is.
cora_status get_connect_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// True while a connected station or Wi-Fi Direct client port has no key yet.
BOOLEAN pavo_connect_is_key_pending(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// True when an interface 1..15 with a port other than 0 is connected in its role (the default station is not asked).
BOOLEAN pavo_connect_any_port_connected(pavo_adapter* ppavo, ULONG flags);
cora_status pavo_connect_clear_default_keys(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN all);
cora_status pavo_connect_set_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state);
cora_status pavo_connect_stop_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_start_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_connect_resume_deferred_roam(pavo_adapter* ppavo);
