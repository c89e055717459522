// Tracked allocations, buffer memory and PCI configuration access: every acquisition lands in a ResourceRecord.
#pragma once

#include "common/adapter.h"
#include "platform/ndis_nbl.h"

// Results of the allocators: 0 success, TRACKED_NO_RECORD when no record could be taken, TRACKED_NO_MEMORY when the
// resource itself could not be had.
constexpr ULONG TRACKED_NO_MEMORY = 1;
constexpr ULONG TRACKED_NO_RECORD = 0xC0000001;

constexpr ULONG REGISTER_SPACE_LENGTH = 0x10000;
constexpr ULONG RX_CHUNK_LIMIT = 0x10000;          // a buffer chunk closes once its total first exceeds this
constexpr ULONG LSO_COALESCE_BUFFER_SIZE = 64032;

// Zeroes a newly had shared or contiguous block and records it (type RESOURCE_SHARED_MEMORY or RESOURCE_CONTIGUOUS).
void record_set_shared(ResourceRecord* record, ULONG type, PVOID virtual_address, NDIS_PHYSICAL_ADDRESS physical,
                       ULONG length, BOOLEAN cached);
ULONG alloc_tracked_memory(AdapterContext* ctx, ULONG length, PVOID* out);
ULONG alloc_tracked_shared_memory(AdapterContext* ctx, ULONG length, PVOID* out_virtual,
                                  NDIS_PHYSICAL_ADDRESS* out_physical, BOOLEAN cached);
PVOID contiguous_buffer_alloc(ULONG length, BOOLEAN above_4gb, NDIS_PHYSICAL_ADDRESS* out_physical);

ULONG map_registers(AdapterContext* ctx);
ULONG map_mproc_registers(AdapterContext* ctx);

NDIS_STATUS nbl_pools_allocate(AdapterContext* ctx);
ULONG alloc_rx_buffers(AdapterContext* ctx);
ULONG alloc_rx_nbl(AdapterContext* ctx, RxBuffer* buffer, NDIS_HANDLE pool, PVOID virtual_address,
                   ULONG physical_low, ULONG* physical_high, ULONG length);

bool probe_high_physical_memory();

// 0 on success; non-zero when the bus-data call did not move 4 bytes.
ULONG pci_config_read32(AdapterContext* ctx, ULONG offset, ULONG* value);
ULONG pci_config_write32(AdapterContext* ctx, ULONG offset, ULONG value);
ULONG pci_find_capability(AdapterContext* ctx, UCHAR capability_id);

// The capability area of a 256-byte configuration space; a walk longer than it holds capabilities is a loop.
constexpr ULONG PCI_CAPABILITY_FIRST = 64;
constexpr ULONG PCI_CAPABILITY_LAST = 252;
constexpr ULONG PCI_CAPABILITY_MAX_HOPS = (256 - 64) / 4;

// Looks at length bytes offset bytes into the NET_BUFFER's data without changing it; null when they are not there.
PVOID net_buffer_peek(NET_BUFFER* nb, ULONG length, PVOID storage, ULONG offset);
