// The transmit module (slot 2): per-role send queues and the dispatcher that hands frames to the core.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

// Moves queued frames to the core; the core's transmit-resume slot runs it again.
cora_status pavo_tx_dispatch(pavo_adapter* ppavo);
// The core is done with a transmit buffer.
cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus);
