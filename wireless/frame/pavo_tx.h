// The transmit module (slot 2): per-role send queues and the dispatcher that hands frames to the core.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

cora_status pavo_tx_open(pavo_adapter* ppavo);
cora_status pavo_tx_close(pavo_adapter* ppavo);
// Completes every frame queued for the port's role with failure.
cora_status pavo_tx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Moves queued frames to the core; the core's transmit-resume slot runs it again.
cora_status pavo_tx_dispatch(pavo_adapter* ppavo);
// The core is done with a transmit buffer.
cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus);
struct NET_BUFFER;
// Queues the first NET_BUFFER of a send list for the port's role and access category.
cora_status pavo_tx_queue_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, NDIS_PORT_NUMBER port);
