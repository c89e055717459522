// The OID dispatch: the pending-OID record, the dispatch table with its gates, and the operations handlers share.
#pragma once

#include "control/pavo_oid6.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct NDIS_OID_REQUEST;
struct NDIS_OBJECT_HEADER;

constexpr ULONG PAVO_OID_TYPE_QUERY = 1;
constexpr ULONG PAVO_OID_TYPE_SET = 2;
constexpr ULONG PAVO_OID_TYPE_METHOD = 3;

struct pavo_pending_oid {
    NDIS_OID oid;  // 0 when none is pending
    ULONG oid_type;
    NDIS_OID_REQUEST* request;
    PVOID info_buffer;         // the method id for a method request
    ULONG info_buffer_length;  // the input length for a method request
    ULONG* pbytes_used;        // BytesWritten for a query, BytesRead for a set or a method
    ULONG* pbytes_needed;
    NDIS_PORT_NUMBER port;
};

// Records the request NDIS left pending. This and the routines below run at up to DISPATCH and take
// pending_oid_lock.
cora_status pavo_set_pending_oid(pavo_adapter* ppavo, NDIS_OID oid, ULONG oid_type, PVOID info_buffer,
                                 ULONG info_length, NDIS_OID_REQUEST* request, ULONG* pbytes_used,
                                 ULONG* pbytes_needed, NDIS_PORT_NUMBER port);
// Sets every field of the record to 0.
void pavo_clear_pending_oid(pavo_adapter* ppavo);
// True while the record holds a request.
bool pavo_is_oid_pending(const pavo_adapter* ppavo);
// The whole record as it stood at one moment (all zero when none is pending). Runs at up to DISPATCH; takes
// pending_oid_lock.
pavo_pending_oid pavo_pending_oid_read(const pavo_adapter* ppavo);
// Takes the record for completion, in one step with the checks: CORA_STATUS_EMPTY when none is pending,
// CORA_STATUS_FAILURE when owner is set and is not the pending request; on success the record is cleared and
// *ptaken holds what it was. Runs at up to DISPATCH; takes pending_oid_lock.
cora_status pavo_take_pending_oid(pavo_adapter* ppavo, const NDIS_OID_REQUEST* owner, pavo_pending_oid* ptaken);

// One row of the dispatch table.
constexpr ULONG PAVO_OID_VARIABLE_DATA_SIZE = 0xFFFFFFFF;
// Flag bits 0-1: the adapter operational states in which queries pass (both clear: any).
constexpr ULONG PAVO_OID_GATE_INIT = 0x01;
constexpr ULONG PAVO_OID_GATE_OPERATIONAL = 0x02;
constexpr ULONG PAVO_OID_GATE_MASK = 0x03;
// Flag bits 2-7: the port operation modes in which the OID is accepted (all clear: any).
constexpr ULONG PAVO_OID_MODE_STA = 0x04;
constexpr ULONG PAVO_OID_MODE_AP = 0x08;
constexpr ULONG PAVO_OID_MODE_NETMON = 0x10;
constexpr ULONG PAVO_OID_MODE_DEV = 0x20;
constexpr ULONG PAVO_OID_MODE_GO = 0x40;
constexpr ULONG PAVO_OID_MODE_CLI = 0x80;
constexpr ULONG PAVO_OID_MODE_MASK = 0xFC;
constexpr ULONG PAVO_OID_MODE_SHIFT = 2;

struct pavo_oid_table_entry {
    NDIS_OID oid;
    pavo_oid_handler query_handler;
    pavo_oid_handler set_handler;
    pavo_oid_method_handler method_handler;
    ULONG data_size;            // minimum buffer length, or PAVO_OID_VARIABLE_DATA_SIZE
    ULONG alt_min_size_needed;  // 0, or a larger size reported as used and needed
    ULONG flags;
};

constexpr ULONG PAVO_OID_TABLE_ROWS = 151;
constexpr ULONG PAVO_SUPPORTED_OID_LIST_SIZE = PAVO_OID_TABLE_ROWS * sizeof(NDIS_OID);
extern const pavo_oid_table_entry pavo_oid_dispatch_table[PAVO_OID_TABLE_ROWS];

// The entry points of the three request kinds: the surprise-removal and readiness refusals, then the dispatcher.
NDIS_STATUS query_information_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                      ULONG length, ULONG* pbytes_written, ULONG* pbytes_needed);
NDIS_STATUS set_information_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                    ULONG length, ULONG* pbytes_read, ULONG* pbytes_needed);
NDIS_STATUS method_handler(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id, PVOID pbuffer,
                           ULONG input_length, ULONG output_length, ULONG* pbytes_written, ULONG* pbytes_read,
                           ULONG* pbytes_needed);

// The dispatchers: the row, its port-mode gate, the query state gate, the size check, the handler.
NDIS_STATUS pavo_oid_query_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                    ULONG length, ULONG* pbytes_written, ULONG* pbytes_needed);
NDIS_STATUS pavo_oid_set_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, PVOID pbuffer,
                                  ULONG length, ULONG* pbytes_read, ULONG* pbytes_needed);
NDIS_STATUS pavo_oid_method_dispatch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id,
                                     PVOID pbuffer, ULONG input_length, ULONG output_length, ULONG* pbytes_written,
                                     ULONG* pbytes_read, ULONG* pbytes_needed);
const pavo_oid_table_entry* pavo_oid_find_entry(NDIS_OID oid);
NDIS_STATUS pavo_oid_validate_op_mode(pavo_adapter* ppavo, const pavo_oid_table_entry* pentry, NDIS_PORT_NUMBER port);
bool pavo_oid_allowed_when_removed(pavo_adapter* ppavo, NDIS_OID oid);

// Handler helpers.
NDIS_STATUS pavo_validate_ndis_object_header(const NDIS_OBJECT_HEADER* pheader, UCHAR type, UCHAR revision,
                                             USHORT size);
// Sets *pbytes_used to 0 and *pbytes_needed to max(min, alt) first, then checks the buffer.
NDIS_STATUS pavo_validate_info_buffer(PVOID pbuffer, ULONG length, ULONG min_size, ULONG* pbytes_used,
                                      ULONG* pbytes_needed, ULONG alt_min_size);

// The OID codes the driver answers, in dispatch-table order. A null count pointer gives CORA_STATUS_INVAL; a count
// below the list's size CORA_STATUS_NOMEM; a null buffer with a large enough count CORA_STATUS_FAULT; in every case
// but the first the count becomes the list's size in bytes.
cora_status pavo_get_supported_oid_list(NDIS_OID* poids, ULONG* pbyte_count);

// The union of the ports' saved multicast lists (200-byte record, at most 32 addresses).
struct pavo_multicast_list;
cora_status pavo_merge_multicast_lists(pavo_adapter* ppavo, pavo_multicast_list* pmerged);

// Device PnP events in the driver's numbering.
constexpr ULONG PAVO_PNP_QUERY_REMOVED = 0;
constexpr ULONG PAVO_PNP_REMOVED = 1;
constexpr ULONG PAVO_PNP_SURPRISE_REMOVED = 2;
constexpr ULONG PAVO_PNP_QUERY_STOPPED = 3;
constexpr ULONG PAVO_PNP_STOPPED = 4;
constexpr ULONG PAVO_PNP_POWER_PROFILE_CHANGED = 5;
// Runs at PASSIVE: a surprise removal waits for the port resets.
void pavo_pnp_event_handler(pavo_adapter* ppavo, LONG event);
