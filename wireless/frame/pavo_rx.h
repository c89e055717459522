// The receive module (slot 3): per-interface receive queues and their indication to NDIS.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

// Wraps one received frame of the core and queues it for its interface.
cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf);
// Indicates the queued frames to NDIS.
cora_status flush_packets(pavo_adapter* ppavo);
