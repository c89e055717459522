// The receive path: the NDIS return handler.
#pragma once

#include "miniport/adapter.h"

void miniport_return_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG return_flags);

// Processes one receive return ring; in stop mode every frame goes back to the free list without an indication.
void rx_return_process(AdapterContext* ctx, ULONG ring, BOOLEAN stop_mode);
