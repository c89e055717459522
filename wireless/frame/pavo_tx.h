// The transmit module (slot 2): per-role send queues and the dispatcher that hands frames to the core.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

cora_status pavo_tx_open(pavo_adapter* ppavo);
cora_status pavo_tx_close(pavo_adapter* ppavo);
// Completes every frame queued for the port's role with failure.
cora_status pavo_tx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
