// MAC addresses and the receive filter.
#pragma once

#include "common/adapter.h"

// Filter word bits (the driver's own).
constexpr ULONG RX_FILTER_DIRECTED = 0x1;
constexpr ULONG RX_FILTER_MULTICAST = 0x2;
constexpr ULONG RX_FILTER_ALL_MULTICAST = 0x4;
constexpr ULONG RX_FILTER_BROADCAST = 0x8;
constexpr ULONG RX_FILTER_MODE_6_5 = 0x10;
constexpr ULONG RX_FILTER_PROMISCUOUS = 0x10000;
constexpr ULONG RX_FILTER_KNOWN = 0x1001F;

void set_mac_address_registers(AdapterContext* ctx, const UCHAR* address);
void mac_address_program(AdapterContext* ctx, const UCHAR* address);
void program_mac_addresses(AdapterContext* ctx);
// The station address into slots 0-3 (slot 0 only with virtual machine queues), then the secondary addresses.
void mac_address_program_all(AdapterContext* ctx);
// 1 when the address may not be a secondary address (multicast, all zero, or the station address).
ULONG secondary_mac_match(AdapterContext* ctx, const UCHAR* address);
// Adds an extra station address: 0 when it was taken.
ULONG secondary_mac_add(AdapterContext* ctx, const UCHAR* address);
ULONG secondary_mac_clear(AdapterContext* ctx);
// 0 added or counted; 1 when the list is full or the address's reference count is at its limit.
ULONG multicast_list_add(AdapterContext* ctx, const UCHAR* address);
// Makes the list exactly `count` addresses (6 bytes each) and reprograms the hash once; 1 when more than the
// list holds (nothing changed).
ULONG multicast_list_replace(AdapterContext* ctx, const UCHAR* addresses, ULONG count);
// Turns the driver's packet-filter word into the receive mode, the multicast hash and the receive rules.
ULONG rx_filter_set(AdapterContext* ctx, ULONG filter_word);
// The 802.3 CRC-32 (reflected, initial all ones, no final inversion) of a 6-byte address.
ULONG multicast_crc(const UCHAR* address);
