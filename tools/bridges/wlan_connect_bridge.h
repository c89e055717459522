// The host program's stand-in for the wireless connect code: marks a station port connected to a peer, plain-typed.
#pragma once

#include "platform/types.h"

namespace tools {

// Until the connect and join code exists, the scenarios connect the station port of a running tevwlan adapter
// through this: the connection manager's state setter (connected or disconnected) and the core's side of an
// association with `peer` (media connected, per-TID queues for the peer), as the data-path tests do. Takes the
// MiniportAdapterContext the host holds; runs at PASSIVE with the adapter running; connect a port once (each
// connect adds the peer's queues). True when every step succeeded.
bool wlan_bridge_connect_station(NDIS_HANDLE adapter_context, ULONG port, const UCHAR (&peer)[6], bool connected);

}  // namespace tools
