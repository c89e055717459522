// Buffer memory of the virtual machine queues: the queue's record pages, tracked pool and shared memory, and the
// receive buffers carved from shared-memory chunks with their lists.
#include "common/queue_memory.h"

#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "platform/dma.h"
#include "platform/pool.h"

namespace {

// Two pool tags: the lower-case one marks the blocks queue_alloc_memory allocates, and the
// upper-case one marks the queue's net buffer list pool.
constexpr ULONG kRecordPageTag = make_tag("srvx");
constexpr ULONG kPoolTag = make_tag("SRVX");
// Bit 1 of the 32-bit flags word at byte offset 4 of the queue's parameters. When it is set, each
// receive buffer gets its own header area in a separate lookahead allocation.
constexpr ULONG kLookaheadSplit = 0x2;  // queue parameters Flags bit 1
// queue_alloc_rx_buffer makes at most two attempts, and it retries only while the routine returns
// NDIS_STATUS_RESOURCES.
constexpr ULONG kSharedMemoryRetries = 2;
constexpr ULONG kSgElements = 2;
// Room for a list with two elements. SCATTER_GATHER_LIST already holds one element, hence
// kSgElements - 1.
constexpr ULONG kSgListBytes = sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT) * (kSgElements - 1);

bool lookahead_split(const VmQueue* queue) {
    ULONG flags = 0;
    // The flags are copied out byte by byte rather than read through a cast, so the read needs no
    // particular alignment.
    NdisMoveMemory(&flags, queue->parameters + 4, sizeof(flags));
    return (flags & kLookaheadSplit) != 0;
}

}  // namespace

// The record is taken from the queue's free list and typed RESOURCE_NONE. Callers set its real
// type only after their allocation succeeds.
ResourceRecord* record_pool_alloc(VmQueue* queue) {
    ResourceRecord* record = record_take(&queue->free_records, &queue->resources);
    if (record != nullptr) record->type = RESOURCE_NONE;
    return record;
}

// Returns 0 with the zeroed block in *out. Otherwise returns TRACKED_NO_RECORD with *out null,
// when either the record or the memory could not be had.
ULONG queue_alloc_memory(VmQueue* queue, ULONG length, PVOID* out) {
    *out = nullptr;
    ResourceRecord* record = record_pool_alloc(queue);
    if (record == nullptr) return TRACKED_NO_RECORD;
    PVOID block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, length, kRecordPageTag) != NDIS_STATUS_SUCCESS || block == nullptr) {
        return TRACKED_NO_RECORD;
    }
    NdisZeroMemory(block, length);
    record->u.pool.length = length;
    record->u.pool.address = block;
    record->type = RESOURCE_POOL;
    *out = block;
    return 0;
}

ULONG queue_alloc_shared_memory(VmQueue* queue, ULONG length, PVOID* out_virtual, NDIS_PHYSICAL_ADDRESS* out_physical,
                                BOOLEAN cached) {
    *out_virtual = nullptr;
    out_physical->QuadPart = 0;
    ResourceRecord* record = record_pool_alloc(queue);
    if (record == nullptr) return TRACKED_NO_RECORD;
    PVOID virtual_address = nullptr;
    NDIS_PHYSICAL_ADDRESS physical{};
    // NdisMAllocateSharedMemory returns no status, so success is judged by the virtual address
    // alone.
    NdisMAllocateSharedMemory(queue->adapter->adapter_handle, length, cached, &virtual_address, &physical);
    if (virtual_address == nullptr) return TRACKED_NO_RECORD;
    record_set_shared(record, RESOURCE_SHARED_MEMORY, virtual_address, physical, length, cached);
    *out_virtual = virtual_address;
    *out_physical = physical;
    return 0;
}

// Runs at PASSIVE_LEVEL (the optional routine's level).
ULONG queue_alloc_rx_buffer(VmQueue* queue, ULONG length, ULONG usage, PVOID* out_virtual, ULONG64* out_bus) {
    *out_virtual = nullptr;
    *out_bus = 0;
    // Null when the running NDIS lacks the routine; then no receive buffer can be allocated.
    auto allocate = driver_globals.fn_NdisAllocateSharedMemory;
    if (allocate == nullptr) return TRACKED_NO_RECORD;
    ResourceRecord* record = record_pool_alloc(queue);
    if (record == nullptr) return TRACKED_NO_RECORD;
    // NDIS writes the allocation's bus addresses here. Only element 0 is read, before the function
    // returns.
    alignas(SCATTER_GATHER_LIST) UCHAR sg_buffer[kSgListBytes] = {};
    NDIS_SHARED_MEMORY_PARAMETERS parameters{};
    NDIS_HANDLE allocation = nullptr;
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    for (ULONG attempt = 0; attempt < kSharedMemoryRetries && status == NDIS_STATUS_RESOURCES; ++attempt) {
        parameters = {};
        parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1,
                             static_cast<USHORT>(sizeof(NDIS_SHARED_MEMORY_PARAMETERS))};
        parameters.Flags = NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS;
        parameters.QueueId = queue->queue_id;
        parameters.PreferredNode = 0;
        parameters.Usage = static_cast<NDIS_SHARED_MEMORY_USAGE>(usage);
        parameters.Length = length;
        parameters.SGListBufferLength = kSgListBytes;
        parameters.SGListBuffer = reinterpret_cast<SCATTER_GATHER_LIST*>(sg_buffer);
        status = allocate(queue->adapter->adapter_handle, &parameters, &allocation);
    }
    // A failing status is passed up as the result. A success that brings no virtual address is
    // reported as TRACKED_NO_RECORD.
    if (status != NDIS_STATUS_SUCCESS || parameters.VirtualAddress == nullptr) {
        return status != NDIS_STATUS_SUCCESS ? static_cast<ULONG>(status) : TRACKED_NO_RECORD;
    }
    NdisZeroMemory(parameters.VirtualAddress, length);
    record->u.queue_shared.allocation = allocation;
    record->u.queue_shared.length = length;
    record->type = RESOURCE_QUEUE_SHARED_MEMORY;
    *out_virtual = parameters.VirtualAddress;
    *out_bus = static_cast<ULONG64>(parameters.SGListBuffer->Elements[0].Address.QuadPart);
    return 0;
}

// Chains the header MDL ahead of the data MDL and builds one NBL over both, its data length being
// header_size plus data_size. Reserved slot 0 points back at the buffer. Returns 1 on any failure;
// buffer->mdl is set as soon as the header MDL exists.
ULONG alloc_rx_nbl_queue(AdapterContext* ctx, RxBuffer* buffer, NDIS_HANDLE pool) {
    MDL* header = NdisAllocateMdl(ctx->adapter_handle, buffer->header_virtual_address, buffer->header_size);
    if (header == nullptr) return 1;
    buffer->mdl = header;
    MDL* data = NdisAllocateMdl(ctx->adapter_handle, buffer->virtual_address, buffer->data_size);
    if (data == nullptr) return 1;
    header->Next = data;
    NET_BUFFER_LIST* nbl =
        NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, header, 0, buffer->header_size + buffer->data_size);
    if (nbl == nullptr) return 1;
    buffer->nbl = nbl;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    nbl->SourceHandle = ctx->adapter_handle;
    NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = buffer;
    return 0;
}

ULONG queue_alloc_rx_buffers(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    ResourceRecord* record = record_pool_alloc(queue);
    if (record == nullptr) return TRACKED_NO_RECORD;
    NET_BUFFER_LIST_POOL_PARAMETERS pool_parameters{};
    pool_parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                              NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    pool_parameters.fAllocateNetBuffer = TRUE;
    pool_parameters.PoolTag = kPoolTag;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(ctx->adapter_handle, &pool_parameters);
    if (pool == nullptr) return TRACKED_NO_RECORD;
    record->u.nbl_pool.pool = pool;
    record->type = RESOURCE_NBL_POOL;
    queue->nbl_pool = pool;

    const bool split = lookahead_split(queue);
    ULONG done = 0;
    while (done < queue->buffer_count) {
        // A chunk closes once its running total first exceeds RX_CHUNK_LIMIT.
        ULONG in_chunk = 0;
        ULONG total = 0;
        // The limit is checked against the total before the next buffer is added, so a chunk can
        // pass the limit by up to one buffer. With a limit of 10000 and 4096-byte buffers, the
        // totals run 4096, 8192, 12288, giving three buffers per chunk. A single buffer larger
        // than the limit still forms a chunk of one, so each pass makes progress.
        while (done + in_chunk < queue->buffer_count && total <= RX_CHUNK_LIMIT) {
            total += queue->buffers[done + in_chunk].size;
            ++in_chunk;
        }
        PVOID chunk = nullptr;
        ULONG64 bus = 0;
        ULONG result = queue_alloc_rx_buffer(queue, total, split ? NdisSharedMemoryUsageReceivePostLookahead
                                                                 : NdisSharedMemoryUsageReceiveData,
                                             &chunk, &bus);
        if (result != 0) return result;
        PVOID heads = nullptr;
        ULONG64 heads_bus = 0;
        // Split headers come from a second allocation of RX_SPLIT_HEADER_SIZE bytes per buffer in
        // the chunk. Buffer i's header sits i headers in, both in virtual and in bus address.
        if (split) {
            result = queue_alloc_rx_buffer(queue, RX_SPLIT_HEADER_SIZE * in_chunk,
                                           NdisSharedMemoryUsageReceiveLookahead, &heads, &heads_bus);
            if (result != 0) return result;
        }
        auto* cursor = static_cast<UCHAR*>(chunk);
        for (ULONG i = 0; i < in_chunk; ++i, ++done) {
            RxBuffer* buffer = &queue->buffers[done];
            // The high half is taken from the running bus address for each buffer, so it changes
            // for any buffer placed past a 4 GB boundary inside the chunk.
            ULONG high = static_cast<ULONG>(bus >> 32);
            if (split) {
                buffer->header_virtual_address = static_cast<UCHAR*>(heads) + RX_SPLIT_HEADER_SIZE * i;
                const ULONG64 head_bus = heads_bus + ULONG64{RX_SPLIT_HEADER_SIZE} * i;
                buffer->header_physical_low = static_cast<ULONG>(head_bus);
                buffer->header_physical_high = static_cast<ULONG>(head_bus >> 32);
                buffer->header_size = RX_SPLIT_HEADER_SIZE;
                buffer->data_size = buffer->size;
                buffer->virtual_address = cursor;
                buffer->physical_low = static_cast<ULONG>(bus);
                buffer->physical_high = high;
                if (alloc_rx_nbl_queue(ctx, buffer, pool) != 0) return TRACKED_NO_RECORD;
            } else if (alloc_rx_nbl(ctx, buffer, pool, cursor, static_cast<ULONG>(bus), &high, buffer->size) != 0) {
                return TRACKED_NO_RECORD;
            }
            // The virtual cursor and the bus address advance together, so they stay paired. With
            // 2048-byte buffers starting at bus B, buffer 1 starts at B+2048 and buffer 2 at
            // B+4096.
            cursor += buffer->size;
            bus += buffer->size;
        }
    }
    // Reached once all buffer_count buffers are placed. With a count of 0, only the NBL pool is
    // created.
    return 0;
}
