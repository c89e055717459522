// OID sets, methods and RSS parameters; the hardware-assist attributes of the multi-function chips.
#pragma once

#include "common/adapter.h"

// Set requests. BytesNeeded is zeroed; BytesRead is the length on success, 0 on failure (untouched when pending).
NDIS_STATUS oid_set(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read, ULONG* needed);
// Method requests (the virtual machine queue OIDs).
NDIS_STATUS oid_method(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG input_length, ULONG output_length,
                       ULONG method_id, ULONG* written, ULONG* read, ULONG* needed);
// Validates NDIS_RECEIVE_SCALE_PARAMETERS, builds the processor map and programs the indirection table. Called with
// the adapter lock held; drops it while it waits for the message DPCs to leave.
NDIS_STATUS set_rss_parameters(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
NDIS_STATUS set_hardware_assist_attributes(AdapterContext* ctx);

// Rounds of 10 us that the RSS change waits for the DPCs that read the processor map.
constexpr ULONG RSS_DPC_WAIT_ROUNDS = 200;
