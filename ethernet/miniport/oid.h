// OID dispatch and standard queries: handlers, attribute records, supported-OID list and capability fillers.
#pragma once

#include "common/adapter.h"
#include "platform/ndis_capabilities.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"

constexpr ULONG SUPPORTED_OID_COUNT = 136;

// NDIS_INTERRUPT_MODERATION_PARAMETERS: its size, and the moderation values after the header.
constexpr ULONG INTERRUPT_MODERATION_SIZE = 12;
constexpr ULONG INTERRUPT_MODERATION_UNKNOWN = 0;
constexpr ULONG INTERRUPT_MODERATION_ENABLED = 2;
constexpr ULONG INTERRUPT_MODERATION_DISABLED = 3;
extern const NDIS_OID supported_oid_list[SUPPORTED_OID_COUNT];

NDIS_STATUS miniport_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
NDIS_STATUS miniport_direct_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
void miniport_cancel_oid_request(NDIS_HANDLE context, PVOID request_id);
// An ordinary request handed to the link work item, run there while the item holds the link serialisation. Runs at
// PASSIVE_LEVEL.
NDIS_STATUS link_oid_request_run(AdapterContext* ctx, NDIS_OID_REQUEST* request);

NDIS_STATUS set_registration_attributes(AdapterContext* ctx);
NDIS_STATUS set_general_attributes(AdapterContext* ctx);

ULONG fill_pm_wake_flags(AdapterContext* ctx, NDIS_PNP_CAPABILITIES* capabilities);
ULONG fill_pm_capabilities(AdapterContext* ctx, NDIS_PM_CAPABILITIES* capabilities);
NDIS_STATUS fill_rss_capabilities(AdapterContext* ctx, NDIS_RECEIVE_SCALE_CAPABILITIES* capabilities);

// Query handlers: the standard OIDs (and the private ones through private_oid_query). BytesWritten and BytesNeeded
// follow the common reply rule.
NDIS_STATUS oid_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written, ULONG* needed);
NDIS_STATUS private_oid_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                              ULONG* needed);
// The link state as NDIS_LINK_STATE (0x80 / 1 / 40) from the chip layer's link fields and the flow-control keyword.
void fill_link_state(AdapterContext* ctx, NDIS_LINK_STATE* state);
// The stored RSS parameters as NDIS_RECEIVE_SCALE_PARAMETERS (header, table, key) into out (capacity bytes).
NDIS_STATUS query_rss_parameters(AdapterContext* ctx, UCHAR* out, ULONG capacity, ULONG* length);
