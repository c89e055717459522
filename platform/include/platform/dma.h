// DMA memory: shared and contiguous blocks with bus addresses, physical addresses, and scatter-gather DMA channels.
#pragma once

#include "platform/io.h"
#include "platform/mmio.h"
#include "platform/ndis_driver.h"  // NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION
#include "platform/types.h"

extern "C" {

// ---- Shared memory of an adapter ----
// Allocates host memory the device can reach; *virtual_address is null on failure. Needs a registered
// scatter-gather DMA channel. PASSIVE_LEVEL.
void NTAPI NdisMAllocateSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached,
                                     PVOID* virtual_address, NDIS_PHYSICAL_ADDRESS* physical_address);
void NTAPI NdisMFreeSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached,
                                 PVOID virtual_address, NDIS_PHYSICAL_ADDRESS physical_address);

// ---- Contiguous memory (kernel) ----
// Memory whose bus addresses lie in [lowest, highest] and do not cross a multiple of boundary (0: none).
PVOID NTAPI MmAllocateContiguousMemorySpecifyCache(SIZE_T number_of_bytes, PHYSICAL_ADDRESS lowest_acceptable_address,
                                                   PHYSICAL_ADDRESS highest_acceptable_address,
                                                   PHYSICAL_ADDRESS boundary_address_multiple,
                                                   MEMORY_CACHING_TYPE cache_type);
void NTAPI MmFreeContiguousMemorySpecifyCache(PVOID base_address, SIZE_T number_of_bytes,
                                              MEMORY_CACHING_TYPE cache_type);
// The bus address of memory a device can see; other memory has none (reported, answers 0).
PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID base_address);

// ---- Scatter-gather DMA ----
struct SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
};

using MINIPORT_PROCESS_SG_LIST_HANDLER = void (*)(DEVICE_OBJECT* device_object, PVOID reserved,
                                                  SCATTER_GATHER_LIST* scatter_gather_list, PVOID context);
using MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER = void (*)(NDIS_HANDLE miniport_adapter_context,
                                                               PVOID virtual_address,
                                                               NDIS_PHYSICAL_ADDRESS* physical_address, ULONG length,
                                                               PVOID context);

constexpr UCHAR NDIS_SG_DMA_DESCRIPTION_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 = 24;  // the published record size
constexpr ULONG NDIS_SG_DMA_64_BIT_ADDRESS = 0x00000001;

struct NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST_HANDLER ProcessSGListHandler;
    MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER SharedMemAllocateCompleteHandler;
    ULONG ScatterGatherListSize;  // out: bytes a list for the largest mapping needs
};

NDIS_STATUS NTAPI NdisMRegisterScatterGatherDma(NDIS_HANDLE miniport_adapter_handle,
                                                NDIS_SG_DMA_DESCRIPTION* dma_description,
                                                NDIS_HANDLE* ndis_miniport_dma_handle);
void NTAPI NdisMDeregisterScatterGatherDma(NDIS_HANDLE ndis_miniport_dma_handle);

// Maps a NET_BUFFER's data (DataLength bytes from its current MDL and offset) for the device, one element per
// piece of a page, and hands the list to the channel's ProcessSGListHandler before returning. The list is built in
// the caller's buffer when one is given (too small: NDIS_STATUS_RESOURCES), else in memory the call allocates.
// Every list must be given back with NdisMFreeNetBufferSGList; its bus addresses are valid until then.
NDIS_STATUS NTAPI NdisMAllocateNetBufferSGList(NDIS_HANDLE ndis_miniport_dma_handle, NET_BUFFER* net_buffer,
                                               PVOID context, ULONG flags, PVOID scatter_gather_list_buffer,
                                               ULONG scatter_gather_list_buffer_size);
void NTAPI NdisMFreeNetBufferSGList(NDIS_HANDLE ndis_miniport_dma_handle, SCATTER_GATHER_LIST* scatter_gather_list,
                                    NET_BUFFER* net_buffer);

// ---- Optional routines (looked up by name): shared memory for a receive queue ----
constexpr ULONG NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS = 0x00000001;
enum NDIS_SHARED_MEMORY_USAGE {
    NdisSharedMemoryUsageUndefined = 0,
    NdisSharedMemoryUsageXmit = 1,
    NdisSharedMemoryUsageXmitHeader = 2,
    NdisSharedMemoryUsageXmitData = 3,
    NdisSharedMemoryUsageReceive = 4,
    NdisSharedMemoryUsageReceiveLookahead = 5,
    NdisSharedMemoryUsageReceivePostLookahead = 6,
    NdisSharedMemoryUsageReceiveHeader = 7,
    NdisSharedMemoryUsageReceiveData = 8,
    NdisSharedMemoryUsageOther = 9,
};
constexpr UCHAR NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1 = 1;

struct NDIS_SHARED_MEMORY_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // type 0x80 (default), revision 1
    ULONG Flags;
    ULONG QueueId;
    NDIS_HANDLE SharedMemoryHandle;  // out
    ULONG PreferredNode;
    NDIS_SHARED_MEMORY_USAGE Usage;
    ULONG Length;
    PVOID VirtualAddress;  // out
    ULONG SGListBufferLength;
    SCATTER_GATHER_LIST* SGListBuffer;  // filled with the block's bus addresses
};

NDIS_STATUS NTAPI NdisAllocateSharedMemory(NDIS_HANDLE ndis_handle,
                                           NDIS_SHARED_MEMORY_PARAMETERS* shared_memory_parameters,
                                           NDIS_HANDLE* allocation_handle);
void NTAPI NdisFreeSharedMemory(NDIS_HANDLE ndis_handle, NDIS_HANDLE allocation_handle);

}  // extern "C"
