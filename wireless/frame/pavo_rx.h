// The receive module (slot 3): per-interface receive queues, their indication to NDIS and the receive filter.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_rx_open(pavo_adapter* ppavo);
cora_status pavo_rx_close(pavo_adapter* ppavo);
// Gives every frame queued for the port back to the core.
cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The port's saved multicast list: count and count x 6 bytes. CORA_STATUS_INVAL for null arguments (or, on a set,
// more than 32 addresses or a count without addresses); CORA_STATUS_FAILURE when no interface holds the port.
cora_status pavo_rx_get_multicast_list(pavo_adapter* ppavo, ULONG* pcount, UCHAR* paddresses, NDIS_PORT_NUMBER port);
cora_status pavo_rx_set_multicast_list(pavo_adapter* ppavo, ULONG count, const UCHAR* paddresses,
                                       NDIS_PORT_NUMBER port);
// Adapter notifications of types 0, 1, 3, 5 and 6.
cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// Wraps one received frame of the core and queues it for its interface.
cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf);
// Indicates the queued frames to NDIS.
cora_status flush_packets(pavo_adapter* ppavo);
// Clears the port's receive state (held frames, EAPOL hold) after a pause or a reset.
cora_status pavo_rx_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The NDIS packet filter last set for the port.
cora_status pavo_rx_get_packet_filter(pavo_adapter* ppavo, ULONG* pfilter, NDIS_PORT_NUMBER port);
// Applies a new NDIS packet filter; CORA_STATUS_PENDING while the core applies it (its completion completes the OID).
cora_status set_packet_filter(pavo_adapter* ppavo, ULONG filter, NDIS_PORT_NUMBER port);
