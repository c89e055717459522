// Private diagnostic OIDs (queries for reading, sets for every request that changes state) and the WMI statistics.
#pragma once

#include "common/adapter.h"

// PrivateOidHeader: the 32 bytes at the start of every private request.
constexpr ULONG PRIVATE_OID_HEADER_SIZE = 32;
constexpr ULONG PRIVATE_OID_SIGNATURE_0 = 0x47414944;  // configuration constants of the management tool's contract
constexpr ULONG PRIVATE_OID_SIGNATURE_1 = 0x58565253;  // the maker tag

constexpr ULONG WMI_STATS_OID = 0xFFCAA101;
constexpr ULONG WMI_STATS_SIZE = 488;
constexpr ULONG WMI_GUID_RECORD_SIZE = 28;

// True for the OIDs this module answers (the diagnostic range, the identification pair and the proxy settings).
bool private_oid_known(NDIS_OID oid);

// OID_GEN_SUPPORTED_GUIDS and the statistics OID (only through miniport_oid_request, with "EnablePerfmon" set).
NDIS_STATUS private_oid_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                              ULONG* needed);
// Every private query of oid_query. Runs at PASSIVE or DISPATCH level with no lock held; takes the adapter lock for
// every OID but the NVRAM and OTP ones.
NDIS_STATUS private_diag_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                               ULONG* needed);
// Private sets: the writes and every request that changes the adapter. Same levels and locks as the queries.
NDIS_STATUS private_oid_set(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read,
                            ULONG* needed);
// The WMI performance block (488 bytes, zeroed first). Takes the VM queue lock around the queue fields.
void private_stats_fill(AdapterContext* ctx, UCHAR* block);
