// The single pending-OID record of the adapter and its operations.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct NDIS_OID_REQUEST;

constexpr ULONG PAVO_OID_TYPE_QUERY = 1;
constexpr ULONG PAVO_OID_TYPE_SET = 2;
constexpr ULONG PAVO_OID_TYPE_METHOD = 3;

struct pavo_pending_oid {
    NDIS_OID oid;  // 0 when none is pending
    ULONG oid_type;
    NDIS_OID_REQUEST* request;
    PVOID info_buffer;
    ULONG info_buffer_length;
    ULONG* pbytes_used;
    ULONG* pbytes_needed;
    NDIS_PORT_NUMBER port;
};

// Sets every field of the record to 0.
void pavo_clear_pending_oid(pavo_adapter* ppavo);
// True while the record holds a request.
bool pavo_is_oid_pending(const pavo_adapter* ppavo);

// The OID codes the driver answers, in dispatch-table order. A null count pointer gives CORA_STATUS_INVAL; a count
// below the list's size CORA_STATUS_NOMEM; a null buffer with a large enough count CORA_STATUS_FAULT; in every case
// but the first the count becomes the list's size in bytes.
cora_status pavo_get_supported_oid_list(NDIS_OID* poids, ULONG* pbyte_count);
