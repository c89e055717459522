// MAC addresses and the receive filter.
#pragma once

#include "common/adapter.h"

// The station address into slots 0-3 (slot 0 only with virtual machine queues), then the secondary addresses.
void mac_address_program_all(AdapterContext* ctx);
// Turns the driver's packet-filter word into the receive mode, the multicast hash and the receive rules.
ULONG rx_filter_set(AdapterContext* ctx, ULONG filter_word);
