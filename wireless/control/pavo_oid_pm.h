// The power-management OIDs' helpers and request completions (wake bitmap, protocol offloads).
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;

using pavo_ioctl_completion = cora_status (*)(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                              ULONG result_len, PVOID context);

// Stores an offload record list (already checked to lie in its buffer) in the port's MIB tables.
cora_status pavo_set_protocol_offload_MIB(pavo_adapter* ppavo, const UCHAR* plist, NDIS_PORT_NUMBER port);
// Sends the list's filters and rekey parameters; the last record carries the completion.
cora_status pavo_set_protocol_offload_CORA(pavo_adapter* ppavo, const UCHAR* plist);
cora_status pavo_add_wol_proto_offload(pavo_priv* ppriv, const UCHAR* precord, pavo_ioctl_completion callback);

cora_status pattern_filter_by_oid_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                   PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_add_protocol_offload_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                               PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_remove_protocol_offload_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                  PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_get_protocol_offload_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                               PVOID presult, ULONG result_len, PVOID context);

// Checks an offload network list request: at most 11 networks, all within the buffer, each with an SSID of 1 to 32
// bytes and a first channel hint.
NDIS_STATUS validate_offload_network_list_request(pavo_adapter* ppavo, const UCHAR* pbuffer, ULONG length,
                                                  ULONG* pbytes_read, ULONG* pbytes_needed);
