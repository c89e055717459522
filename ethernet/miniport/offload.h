// Task offload configuration: capabilities, the current configuration and the enabled-offload word.
#pragma once

#include "common/adapter.h"

// Enabled-offload word bits.
constexpr ULONG OFFLOAD_IPV4_TX = 0x1, OFFLOAD_IPV4_RX = 0x2;
constexpr ULONG OFFLOAD_TCP4_TX = 0x4, OFFLOAD_TCP4_RX = 0x8;
constexpr ULONG OFFLOAD_UDP4_TX = 0x10, OFFLOAD_UDP4_RX = 0x20;
constexpr ULONG OFFLOAD_LSO_V1 = 0x40;
constexpr ULONG OFFLOAD_TCP6_TX = 0x10000, OFFLOAD_TCP6_RX = 0x20000;
constexpr ULONG OFFLOAD_UDP6_TX = 0x40000, OFFLOAD_UDP6_RX = 0x80000;
constexpr ULONG OFFLOAD_LSO_V2_IPV6 = 0x100000;
constexpr ULONG OFFLOAD_LSO_V2_IPV4 = 0x200000;
constexpr ULONG OFFLOAD_IPSEC_AH4 = 0x400000, OFFLOAD_IPSEC_ESP4 = 0x800000;
constexpr ULONG OFFLOAD_IPSEC_AH6 = 0x1000000, OFFLOAD_IPSEC_ESP6 = 0x2000000;
constexpr ULONG OFFLOAD_IPSEC_ALL = 0x3C00000;
constexpr ULONG OFFLOAD_IPV4_GROUP = 0x20007F;
constexpr ULONG OFFLOAD_IPV6_GROUP = 0x1F0000;

// NDIS_OFFLOAD byte offsets of the IPsec v2 block (Ah and Esp flags, encryption algorithms).
constexpr ULONG OFFLOAD_IPSEC_V2 = 112;
constexpr ULONG OFFLOAD_IPSEC_V2_AH = 119;
constexpr ULONG OFFLOAD_IPSEC_V2_ESP = 120;

NDIS_STATUS offload_attributes_register(AdapterContext* ctx);
void offload_capabilities_build(AdapterContext* ctx, UCHAR* record);
ULONG offload_capabilities_fill(AdapterContext* ctx, UCHAR* record, ULONG requested);
// NDIS_OFFLOAD_PARAMETERS of `length` bytes (fields beyond it count as "no change").
ULONG offload_parameters_to_bits(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
// The enabled-offload bits the standardized offload keywords permit.
ULONG offload_bits_permitted(AdapterContext* ctx);
NDIS_STATUS offload_parameters_apply(AdapterContext* ctx, const UCHAR* parameters, ULONG length);

// The two set OIDs after oid_set's lock (hold the adapter lock).
NDIS_STATUS offload_parameters_oid(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed);
NDIS_STATUS offload_encapsulation_oid(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed);
