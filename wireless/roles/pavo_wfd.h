// Wi-Fi Direct (slot 7): device, group-owner and client roles, discovery and action frames.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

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
// The module's handler of the core events routed to it; valid only during the call.
cora_status pavo_wfd_event(pavo_adapter* ppavo, cora_event* pevent);
// Stops the Wi-Fi Direct role of the port; CORA_STATUS_PENDING while its request runs.
cora_status pavo_wfd_stop_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
struct pavo_priv;
// The interface address of a Wi-Fi Direct interface: the current address, locally administered, byte 5 XOR 1,
// byte 4 XOR (BSS index - 2) from index 3; CORA_STATUS_NOSUPPORT for another interface.
cora_status pavo_wfd_get_interface_address(pavo_priv* ppriv, UCHAR* pmac);
// The address of the Wi-Fi Direct device interface (BSS type 2, lowest index); CORA_STATUS_INVAL for nulls.
cora_status pavo_wfd_get_device_address(pavo_adapter* ppavo, UCHAR* pmac);
// The addresses of up to `count` Wi-Fi Direct role interfaces after the device interface, in interface order.
cora_status pavo_wfd_get_interface_address_list(pavo_adapter* ppavo, ULONG count, UCHAR* plist);
// True while a discover request's time-out is armed.
BOOLEAN pavo_wfd_is_discover_pending(pavo_adapter* ppavo);
// True while the Wi-Fi Direct port's group owner is active or its listen state is enabled.
BOOLEAN pavo_wfd_is_port_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
