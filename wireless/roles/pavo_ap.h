// The soft access point (slot 6): its BSS, peer list and events.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

cora_status pavo_ap_open(pavo_adapter* ppavo);
cora_status pavo_ap_stop(pavo_adapter* ppavo);
cora_status pavo_ap_close(pavo_adapter* ppavo);
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_ap_event(pavo_adapter* ppavo, cora_event* pevent);
// Stops the soft-AP BSS of the port; CORA_STATUS_PENDING while its request runs.
cora_status pavo_ap_stop_bss(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The soft access point state of the port (2 and above: its BSS is started).
cora_status pavo_ap_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate);
