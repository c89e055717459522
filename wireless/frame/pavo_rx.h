// The receive module (slot 3): per-interface receive queues, their indication to NDIS and the receive filter.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_rx_open(pavo_adapter* ppavo);
cora_status pavo_rx_close(pavo_adapter* ppavo);
// Gives every frame queued for the port back to the core.
cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Adapter notifications of types 0, 1, 3, 5 and 6.
cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
