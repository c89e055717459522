// The packet module (slot 4): packet descriptors tying NDIS packets to core buffers, and their free lists.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;

cora_status pavo_packet_open(pavo_adapter* ppavo);
cora_status pavo_packet_close(pavo_adapter* ppavo);

struct NET_BUFFER;
struct pavo_pkt;
// Gives every packet the module lent out back to its free list after a pause.
cora_status pavo_packet_reset(pavo_adapter* ppavo);
// The packet descriptor of a received NET_BUFFER (its first miniport-reserved word), or null.
pavo_pkt* pavo_packet_of_net_buffer(NET_BUFFER* pnb);
// Takes back a receive packet NDIS returned: its core buffer goes back to the core.
cora_status pavo_packet6_return_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt);
