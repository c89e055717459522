// The transmit module (slot 2): per-role send queues and the dispatcher that hands frames to the core.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/types.h"

struct pavo_adapter;
struct NET_BUFFER;

// Station queues by access category: 0 background, 1 best effort, 2 video, 3 voice.
constexpr ULONG PAVO_TX_STA_QUEUES = 4;

struct pavo_tx_context {
    pavo_list sta_queues[PAVO_TX_STA_QUEUES];
    pavo_list ap_queue;
    pavo_list wfd_queue;
    volatile LONG dispatch_flag;
    volatile LONG dispatch_again;  // set by a dispatcher before it tries the flag: the holder looks again
    volatile LONG dispatchers;     // dispatch passes inside the module (pause waits for 0)
};

cora_status pavo_tx_open(pavo_adapter* ppavo);
cora_status pavo_tx_close(pavo_adapter* ppavo);
// Completes every frame queued for the port's role with failure.
cora_status pavo_tx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_tx_flush_port_nostatus(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Moves queued frames to the core; the core's transmit-resume slot runs it again.
cora_status pavo_tx_dispatch(pavo_adapter* ppavo);
// Waits (PASSIVE) until no dispatch pass runs; the caller has stopped the send path first.
void pavo_tx_wait_idle(pavo_adapter* ppavo);
// The core is done with a transmit buffer.
cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus);
// Queues the first NET_BUFFER of a send list for the port's role and access category.
cora_status pavo_tx_queue_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, NDIS_PORT_NUMBER port);
// One send call's frames gathered per queue (the four station queues, AP, Wi-Fi Direct), so that each queue's lock is
// taken once per call rather than once per frame.
constexpr ULONG PAVO_TX_QUEUES = PAVO_TX_STA_QUEUES + 2;
struct pavo_tx_batch {
    LIST_ENTRY chains[PAVO_TX_QUEUES];
    ULONG counts[PAVO_TX_QUEUES];
};
void pavo_tx_batch_init(pavo_tx_batch* pbatch);
// Chooses the queue as pavo_tx_queue_packet does (and refuses as it does) and gathers the frame in the batch.
cora_status pavo_tx_batch_packet(pavo_adapter* ppavo, pavo_tx_batch* pbatch, NET_BUFFER* pnb, NDIS_PORT_NUMBER port);
// Moves the gathered frames to the tails of their queues in the order gathered. A queue that refuses leaves its
// frames in the batch (their chains stay non-empty) and its status is returned.
cora_status pavo_tx_queue_batch(pavo_adapter* ppavo, pavo_tx_batch* pbatch);
// The NET_BUFFER of a node of a batch chain or queue.
NET_BUFFER* pavo_tx_net_buffer_of(LIST_ENTRY* pnode);
// The transmit gate: CORA_STATUS_SUCCESS when frames may go to the core.
cora_status pavo_tx_check_state(pavo_adapter* ppavo);
BOOLEAN pavo_tx_is_eapol(const UCHAR* pframe, ULONG length);
BOOLEAN pavo_tx_is_dhcp(const UCHAR* pframe, ULONG length);
