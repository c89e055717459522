// OID entry glue: adapter open and close for the NDIS handlers, the port-notify hook and the three status maps.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;
struct pavo_scan_table;

NDIS_STATUS pavo_open_adapter(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                              PVOID allocated_resources);
NDIS_STATUS pavo_close_adapter(pavo_adapter* ppavo, ULONG halt_action);
cora_status pavo_miniport_port_notify(pavo_adapter* ppavo, ULONG value);

NDIS_STATUS pavo_cora_to_ndis_status(LONG cstatus);
cora_status pavo_ndis_to_cora_status(NDIS_STATUS nstatus);
// The status word of a completed core request as the status its completion callback receives.
cora_status pavo_ioctl_status_to_cora(ULONG status_code);
// The core's scan table lent to an OID or an indication; a failure is logged and returned as its NDIS status.
NDIS_STATUS pavo_ndis_get_scan_table(pavo_priv* ppriv, pavo_scan_table* ptable);
