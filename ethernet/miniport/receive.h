// The receive path: the NDIS return handler.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

void miniport_return_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG return_flags);
