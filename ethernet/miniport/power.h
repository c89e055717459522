// Power management and wake: the power OIDs, the power-transition timer, the wake-reason indication, and the
// shutdown power-down sequence.
#pragma once

#include <span>

#include "common/adapter.h"

// Bytes of the wake-packet copy that the wake-reason indication carries.
constexpr ULONG WAKE_SAVED_PACKET_MAX = 128;

// The power OIDs, called by oid_set with the adapter lock held. *lock_held is cleared when the request returns
// with the lock released (a set-power request that pended, or one refused while a reset runs).
NDIS_STATUS power_oid_set(AdapterContext* ctx, NDIS_OID oid, const UCHAR* in, ULONG length, ULONG* needed,
                          bool* lock_held);

NDIS_STATUS pm_wake_pattern_add(AdapterContext* ctx, const UCHAR* record, ULONG length, ULONG* needed);
NDIS_STATUS pm_wake_pattern_remove(AdapterContext* ctx, ULONG pattern_id);
NDIS_STATUS pm_protocol_offload_add(AdapterContext* ctx, const UCHAR* record, ULONG length, ULONG* needed);
NDIS_STATUS pm_protocol_offload_remove(AdapterContext* ctx, ULONG offload_id);

void power_transition_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);

// Indicates NDIS_STATUS_PM_WAKE_REASON with the packet that woke the system, and keeps that packet for the first
// link-up indication.
void indicate_wake_reason(AdapterContext* ctx);
// Reads the wake packet the chip saved in NIC memory: the first bytes into first_bytes, the whole packet (as far
// as it fits) into packet. True when a packet was there and its length fits the packet buffer.
bool read_wake_packet(AdapterContext* ctx, std::span<UCHAR, WAKE_SAVED_PACKET_MAX> first_bytes,
                      std::span<UCHAR> packet, ULONG* packet_length, ULONG* pattern_index);

// The shutdown power-down sequence.
void power_down(AdapterContext* ctx);
