// The send path: the NDIS send and cancel-send handlers and the scatter-gather list callback.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

void miniport_send_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                    ULONG send_flags);
void miniport_cancel_send(NDIS_HANDLE context, PVOID cancel_id);
void process_sg_list_callback(DEVICE_OBJECT* device_object, PVOID reserved, SCATTER_GATHER_LIST* sg_list,
                              PVOID context);
