// IPsec offload: security associations, the chip's command block, the three SA OIDs, and the receive checksum report.
#pragma once

#include "common/adapter.h"

constexpr ULONG IPSEC_ADD_SA_SIZE = 160;
constexpr ULONG IPSEC_DELETE_SA_SIZE = 12;
constexpr ULONG IPSEC_UPDATE_SA_SIZE = 20;
constexpr ULONG IPSEC_COMMAND_POLLS = 5000;

void ipsec_lists_init(AdapterContext* ctx);
// The IPsec v2 block of NDIS_OFFLOAD (32 bytes); NDIS_STATUS_FAILURE on chips without the engine.
NDIS_STATUS ipsec_capabilities_fill(AdapterContext* ctx, UCHAR* block);
NDIS_STATUS ipsec_sa_table_alloc(AdapterContext* ctx);
// The three SA OIDs (hold the adapter lock).
NDIS_STATUS ipsec_oid_set(AdapterContext* ctx, NDIS_OID oid, const UCHAR* in, ULONG length, ULONG* needed);
// Add and delete chains: elements follow one another in the buffer (Next only says that one more follows).
// from_oid: the OID's own call, which counts the delete elements it walks.
NDIS_STATUS ipsec_sa_request(AdapterContext* ctx, UCHAR* chain, ULONG length, bool from_oid, bool remove);
// 1 success, 0 failure (time-out or an error bit).
ULONG ipsec_hw_command(AdapterContext* ctx, ULONG index, ULONG command);
// One add request (its OffloadHandle written on success) and one delete request; the caller holds the adapter lock.
NDIS_STATUS ipsec_sa_add(AdapterContext* ctx, UCHAR* request);
NDIS_STATUS ipsec_sa_delete(AdapterContext* ctx, const UCHAR* request);
// The entry's record loaded into the chip, and its chip record invalidated: 1 success, 0 failure.
ULONG ipsec_sa_load(AdapterContext* ctx, IpsecSaEntry* entry);
ULONG ipsec_sa_hw_invalidate(AdapterContext* ctx, IpsecSaEntry* entry);
// The entry a handle names (index in the low 16 bits, generation in the high 16); null when stale or unknown.
IpsecSaEntry* ipsec_sa_lookup(AdapterContext* ctx, ULONG handle);

// Loads every offloaded SA into the chip again (after a chip reset).
void ipsec_sa_reload_all(AdapterContext* ctx);
// Invalidates in the chip every SA still waiting on the delete-pending list (at halt).
void ipsec_sa_release_all(AdapterContext* ctx);
void ipsec_retry_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);

// The TCP/IP checksum report of a received frame (the NBL's TcpIpChecksumNetBufferListInfo word).
ULONG rx_checksum_report(const AdapterContext* ctx, const RxBuffer* buffer);
