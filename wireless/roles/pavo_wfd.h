// Wi-Fi Direct (slot 7): device, group-owner and client roles, discovery and action frames.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_wfd_open(pavo_adapter* ppavo);
cora_status pavo_wfd_start(pavo_adapter* ppavo);
cora_status pavo_wfd_stop_all_go(pavo_adapter* ppavo);
cora_status pavo_wfd_close(pavo_adapter* ppavo);
// Adapter notifications of types 0, 1 and 2 for Wi-Fi Direct ports.
void pavo_wfd_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// Flush the transmit (receive) queue of every Wi-Fi Direct interface that has a port.
cora_status pavo_wfd_flush_tx_ports(pavo_adapter* ppavo);
cora_status pavo_wfd_flush_rx_ports(pavo_adapter* ppavo);
