// Lookaside lists and I/O port ranges: only their release calls exist here (nothing acquires them yet).
#pragma once

#include "platform/types.h"

extern "C" {

struct NPAGED_LOOKASIDE_LIST;
void NTAPI ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* lookaside);
void NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE miniport_adapter_handle, ULONG initial_port, ULONG number_of_ports,
                                      PVOID port_offset);

}  // extern "C"
