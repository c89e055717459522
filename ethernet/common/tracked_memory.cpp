// Tracked allocations, buffer memory, physical-memory probe and PCI configuration helpers.
#include "common/tracked_memory.h"

#include "common/event_log.h"
#include "platform/dma.h"
#include "platform/mmio.h"
#include "platform/pci.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/routines.h"

namespace {

constexpr ULONG kTrackedTag = make_tag("srvx");
constexpr ULONG kPoolTag = make_tag("SRVX");
// In the dword read at the command offset, this is status-register bit 4, the capabilities-list
// flag.
constexpr ULONG kCapabilitiesListBit = 0x00100000;
constexpr ULONG kMemoryMapValueBuffer = 512;
constexpr ULONGLONG kLargeMemoryRange = 0x20000000;  // 512 MB

void set_physical(NDIS_PHYSICAL_ADDRESS* out, ULONGLONG value) { out->QuadPart = static_cast<LONGLONG>(value); }

}  // namespace

// Zeroes the memory before describing it, so every tracked shared block starts cleared; the type
// is written last.
void record_set_shared(ResourceRecord* record, ULONG type, PVOID virtual_address, NDIS_PHYSICAL_ADDRESS physical,
                       ULONG length, BOOLEAN cached) {
    NdisZeroMemory(virtual_address, length);
    record->u.shared.length = length;
    record->u.shared.virtual_address = virtual_address;
    record->u.shared.physical_address = physical;
    record->u.shared.cached = cached ? 1 : 0;
    record->type = type;
}

// A record is taken before any memory, so running out of records (TRACKED_NO_RECORD) is told apart
// from running out of pool (TRACKED_NO_MEMORY). *out stays null on either failure.
ULONG alloc_tracked_memory(AdapterContext* ctx, ULONG length, PVOID* out) {
    *out = nullptr;
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return TRACKED_NO_RECORD;
    PVOID block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, length, kTrackedTag) != NDIS_STATUS_SUCCESS || block == nullptr) {
        // The record is marked RESOURCE_NONE so it describes no block.
        record->type = RESOURCE_NONE;
        return TRACKED_NO_MEMORY;
    }
    NdisZeroMemory(block, length);
    record->u.pool.length = length;
    record->u.pool.address = block;
    record->type = RESOURCE_POOL;
    *out = block;
    return 0;
}

ULONG alloc_tracked_shared_memory(AdapterContext* ctx, ULONG length, PVOID* out_virtual,
                                  NDIS_PHYSICAL_ADDRESS* out_physical, BOOLEAN cached) {
    *out_virtual = nullptr;
    set_physical(out_physical, 0);
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return TRACKED_NO_RECORD;
    PVOID virtual_address = nullptr;
    NDIS_PHYSICAL_ADDRESS physical{};
    ULONG type;
    // An all-ones limit means the chip can reach any address, so NDIS shared memory is used.
    // Otherwise the block is contiguous memory below the limit, its physical address looked up
    // afterwards, and the record's type tells which allocator produced it.
    if (ctx->dma_address_limit == ~ULONG64{0}) {
        NdisMAllocateSharedMemory(ctx->adapter_handle, length, cached, &virtual_address, &physical);
        type = RESOURCE_SHARED_MEMORY;
    } else {
        PHYSICAL_ADDRESS lowest{}, highest{}, boundary{};
        highest.QuadPart = static_cast<LONGLONG>(ctx->dma_address_limit);
        virtual_address = MmAllocateContiguousMemorySpecifyCache(length, lowest, highest, boundary,
                                                                 cached ? MmCached : MmNonCached);
        if (virtual_address != nullptr) physical = MmGetPhysicalAddress(virtual_address);
        type = RESOURCE_CONTIGUOUS;
    }
    if (virtual_address == nullptr) {
        record->type = RESOURCE_NONE;
        return TRACKED_NO_MEMORY;
    }
    record_set_shared(record, type, virtual_address, physical, length, cached);
    *out_virtual = virtual_address;
    *out_physical = physical;
    return 0;
}

// Creates no record, so the caller owns the block. It is always non-cached, whatever the range.
PVOID contiguous_buffer_alloc(ULONG length, BOOLEAN above_4gb, NDIS_PHYSICAL_ADDRESS* out_physical) {
    PHYSICAL_ADDRESS lowest{}, highest{}, boundary{};
    // Picks the physical range: with above_4gb, from 4 GB to the top of memory, else from 0 to 4
    // GB minus one. A zero boundary puts no boundary-crossing limit on the block.
    lowest.QuadPart = above_4gb ? 0x100000000ll : 0;
    highest.QuadPart = above_4gb ? -1 : 0xFFFFFFFFll;
    PVOID block = MmAllocateContiguousMemorySpecifyCache(length, lowest, highest, boundary, MmNonCached);
    set_physical(out_physical, 0);
    if (block != nullptr) *out_physical = MmGetPhysicalAddress(block);
    return block;
}

namespace {

// Maps REGISTER_SPACE_LENGTH bytes of the given BAR. A failure writes an error-log event carrying
// the NDIS status and leaves *base untouched.
ULONG map_bar(AdapterContext* ctx, NDIS_PHYSICAL_ADDRESS bar, volatile UCHAR** base) {
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return TRACKED_NO_RECORD;
    PVOID mapping = nullptr;
    const NDIS_STATUS status = NdisMMapIoSpace(&mapping, ctx->adapter_handle, bar, REGISTER_SPACE_LENGTH);
    if (status != NDIS_STATUS_SUCCESS || mapping == nullptr) {
        NdisWriteErrorLogEntry(ctx->adapter_handle, EVENT_MAP_IO_SPACE_FAILED, 1, static_cast<ULONG>(status));
        record->type = RESOURCE_NONE;
        return TRACKED_NO_MEMORY;
    }
    record->u.mapped_io.adapter = ctx->adapter_handle;
    record->u.mapped_io.virtual_address = mapping;
    record->u.mapped_io.length = REGISTER_SPACE_LENGTH;
    record->type = RESOURCE_MAPPED_IO;
    *base = static_cast<volatile UCHAR*>(mapping);
    return 0;
}

}  // namespace

ULONG map_registers(AdapterContext* ctx) { return map_bar(ctx, ctx->reg_bar_address, &ctx->reg_base); }

ULONG map_mproc_registers(AdapterContext* ctx) { return map_bar(ctx, ctx->mproc_bar_address, &ctx->mproc_base); }

// Creates one pool per send ring, up to MAX_SEND_RINGS, without NET_BUFFERs (fAllocateNetBuffer
// FALSE). A failure returns at once; pools already made for earlier rings stay recorded.
NDIS_STATUS nbl_pools_allocate(AdapterContext* ctx) {
    for (ULONG ring = 0; ring < ctx->send_ring_count && ring < MAX_SEND_RINGS; ++ring) {
        ResourceRecord* record = record_alloc(ctx);
        if (record == nullptr) return NDIS_STATUS_FAILURE;
        NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
        parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                             NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
        parameters.ProtocolId = 0;
        parameters.fAllocateNetBuffer = FALSE;
        parameters.ContextSize = 0;
        parameters.PoolTag = kPoolTag;
        parameters.DataSize = 0;
        NDIS_HANDLE pool = NdisAllocateNetBufferListPool(ctx->adapter_handle, &parameters);
        if (pool == nullptr) return NDIS_STATUS_RESOURCES;
        ctx->send_queues[ring].nbl_pool = pool;
        record->u.nbl_pool.pool = pool;
        record->type = RESOURCE_NBL_POOL;
    }
    return NDIS_STATUS_SUCCESS;
}

// Builds an MDL over the area, then a NET_BUFFER_LIST with one NET_BUFFER over that MDL. Returns 1
// on either failure; if only the list fails, buffer->mdl is already set.
ULONG alloc_rx_nbl(AdapterContext* ctx, RxBuffer* buffer, NDIS_HANDLE pool, PVOID virtual_address,
                   ULONG physical_low, ULONG* physical_high, ULONG length) {
    MDL* mdl = NdisAllocateMdl(ctx->adapter_handle, virtual_address, length);
    if (mdl == nullptr) return 1;
    buffer->mdl = mdl;
    NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, length);
    if (nbl == nullptr) return 1;
    buffer->nbl = nbl;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    nbl->SourceHandle = ctx->adapter_handle;
    // The first reserved slot points back to the RxBuffer, so a received list leads back to its
    // buffer.
    NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = buffer;
    buffer->virtual_address = virtual_address;
    buffer->physical_low = physical_low;
    // physical_high is passed by pointer but only read here.
    buffer->physical_high = *physical_high;
    return 0;
}

namespace {

// A placement that returns this ends carving early and the call reports success.
constexpr ULONG kCarveStop = 0xFFFFFFFE;  // a placement asks to stop carving (not a failure)

// Carves `count` buffers of `size` bytes out of shared-memory chunks that close once their total first exceeds
// RX_CHUNK_LIMIT, giving each (virtual, physical) start to `place`. Returns 0 or the first failure.
template <typename Place>
ULONG carve_chunks(AdapterContext* ctx, ULONG count, ULONG size, Place place) {
    ULONG done = 0;
    while (done < count) {
        ULONG in_chunk = 0;
        ULONG total = 0;
        // The limit is tested before each add, so a chunk takes buffers until its total first
        // passes RX_CHUNK_LIMIT and can overshoot by up to one buffer. With 9000-byte buffers and
        // a limit of 65536, seven buffers reach 63000 and an eighth is still added, giving a
        // 72000-byte chunk.
        while (done + in_chunk < count && total <= RX_CHUNK_LIMIT) {
            total += size;
            ++in_chunk;
        }
        PVOID chunk = nullptr;
        NDIS_PHYSICAL_ADDRESS physical{};
        if (alloc_tracked_shared_memory(ctx, total, &chunk, &physical, TRUE) != 0) return TRACKED_NO_MEMORY;
        auto* cursor = static_cast<UCHAR*>(chunk);
        ULONGLONG bus = static_cast<ULONGLONG>(physical.QuadPart);
        for (ULONG i = 0; i < in_chunk; ++i, ++done) {
            const ULONG result = place(done, cursor, bus);
            // Buffers from this index on get no placement, and memory already taken for this chunk
            // stays tracked.
            if (result == kCarveStop) return 0;
            if (result != 0) return result;
            cursor += size;
            bus += size;
        }
    }
    return 0;
}

}  // namespace

// Steps run in order: receive pool, receive buffers, transmit-record MDLs, coalescing buffers.
// rx_buffers_allocated is set only if every step returns without failure.
ULONG alloc_rx_buffers(AdapterContext* ctx) {
    // The receive NET_BUFFER_LIST pool.
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return TRACKED_NO_RECORD;
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    parameters.fAllocateNetBuffer = TRUE;
    parameters.PoolTag = kPoolTag;
    ctx->rx_nbl_pool = NdisAllocateNetBufferListPool(ctx->adapter_handle, &parameters);
    if (ctx->rx_nbl_pool == nullptr) return TRACKED_NO_MEMORY;
    record->u.nbl_pool.pool = ctx->rx_nbl_pool;
    record->type = RESOURCE_NBL_POOL;

    // Receive buffers, chunk by chunk: a chunk closes once its total first exceeds 64 KB.
    RxBuffer* buffer = ctx->rx_free_head;
    while (buffer != nullptr) {
        RxBuffer* first = buffer;
        ULONG total = 0;
        // Same closing rule as carve_chunks, but over the free list, whose buffers may differ in
        // size. The loop leaves `buffer` at the first record of the next chunk, which is where the
        // carve loop below stops.
        while (buffer != nullptr && total <= RX_CHUNK_LIMIT) {
            total += buffer->size;
            buffer = buffer->next;
        }
        PVOID chunk = nullptr;
        NDIS_PHYSICAL_ADDRESS physical{};
        if (alloc_tracked_shared_memory(ctx, total, &chunk, &physical, TRUE) != 0) return TRACKED_NO_MEMORY;
        auto* cursor = static_cast<UCHAR*>(chunk);
        ULONGLONG bus = static_cast<ULONGLONG>(physical.QuadPart);
        for (RxBuffer* carved = first; carved != buffer; carved = carved->next) {
            ULONG high = static_cast<ULONG>(bus >> 32);
            const ULONG low = static_cast<ULONG>(bus);
            // Any MDL or NET_BUFFER_LIST failure is reported as TRACKED_NO_RECORD.
            if (alloc_rx_nbl(ctx, carved, ctx->rx_nbl_pool, cursor, low, &high, carved->size) != 0) {
                return TRACKED_NO_RECORD;
            }
            cursor += carved->size;
            bus += carved->size;
        }
    }

    // An MDL over each packet record's coalescing buffer; a failed MDL ends that ring, not the call.
    if (ctx->kw_TxBufferSize != 0) {
        for (ULONG ring = 0; ring < ctx->send_ring_count && ring < MAX_SEND_RINGS; ++ring) {
            TxSendQueue& queue = ctx->send_queues[ring];
            // Each record is taken from the head and put back at the tail, so the walk visits
            // records in list order and the list keeps the same members.
            for (ULONG n = 0; n < ctx->kw_TransmitBuffers && !IsListEmpty(&queue.free_records); ++n) {
                auto* packet = CONTAINING_RECORD(RemoveHeadList(&queue.free_records), TxPacketRecord, link);
                MDL* mdl = packet->coalesce_buffer == nullptr
                               ? nullptr
                               : NdisAllocateMdl(ctx->adapter_handle, packet->coalesce_buffer, ctx->kw_TxBufferSize);
                packet->coalesce_mdl = mdl;
                InsertTailList(&queue.free_records, &packet->link);
                // A record without a coalescing buffer also yields a null MDL. That record keeps
                // coalesce_mdl null, and only this ring's walk ends.
                if (mdl == nullptr) break;
            }
        }
    }

    // Transmit and large-send coalescing buffers, each with an MDL; the first MDL failure stops a queue.
    struct CoalescePlan {
        ULONG count;
        ULONG size;
        RecordQueue* queue;
        CoalesceBuffer** records;
    };
    // This gives the smallest multiple of 32 above TxMtu: 1514 + 32 = 1546, masked to 1536; and
    // 1536 gives 1568.
    const ULONG tx_size = (ctx->kw_TxMtu + 32) & ~0x1Fu;
    CoalescePlan plans[2] = {
        {ctx->kw_TxCoalesceBufferCnt, tx_size, &ctx->tx_coalesce_queue, &ctx->tx_coalesce_records},
        {ctx->kw_TxLsoCoalesceBufferCnt, LSO_COALESCE_BUFFER_SIZE, &ctx->lso_coalesce_queue,
         &ctx->lso_coalesce_records},
    };
    for (CoalescePlan& plan : plans) {
        // The queue holds one entry less than its capacity.
        const ULONG count = plan.count < plan.queue->capacity ? plan.count : plan.queue->capacity - 1;
        // A plan with no buffers or no size is skipped without allocating anything.
        if (count == 0 || plan.size == 0) continue;
        PVOID block = nullptr;
        if (alloc_tracked_memory(ctx, count * static_cast<ULONG>(sizeof(CoalesceBuffer)), &block) != 0) {
            return TRACKED_NO_MEMORY;
        }
        auto* records = static_cast<CoalesceBuffer*>(block);
        *plan.records = records;
        const ULONG result = carve_chunks(ctx, count, plan.size, [&](ULONG i, UCHAR* va, ULONGLONG bus) -> ULONG {
            CoalesceBuffer& coalesce = records[i];
            coalesce.virtual_address = va;
            coalesce.physical_low = static_cast<ULONG>(bus);
            coalesce.physical_high = static_cast<ULONG>(bus >> 32);
            coalesce.mdl = NdisAllocateMdl(ctx->adapter_handle, va, plan.size);
            // This buffer keeps its addresses but is not queued, so the queue holds exactly the
            // buffers placed before it.
            if (coalesce.mdl == nullptr) return kCarveStop;
            queue_push(plan.queue, &coalesce);
            return 0;
        });
        // Only real failures, such as a shared-memory chunk that could not be had, abort the call;
        // an MDL stop does not.
        if (result != 0) return result;
    }

    ctx->rx_buffers_allocated = 1;
    return 0;
}

// Returns true when any listed range starts at or above 4 GB or is longer than kLargeMemoryRange.
// It also returns true whenever the value cannot be opened, read or bounded. It returns false for
// an empty or too-short list.
bool probe_high_physical_memory() {
    UNICODE_STRING key_name;
    RtlInitUnicodeString(&key_name, u"\\Registry\\Machine\\Hardware\\ResourceMap\\System Resources\\Physical Memory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return true;
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u".Translated");
    alignas(8) UCHAR buffer[kMemoryMapValueBuffer];
    ULONG result_length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &value_name, KeyValueFullInformation, buffer, sizeof(buffer), &result_length);
    ZwClose(key);
    if (status != STATUS_SUCCESS) return true;

    // The value is outside input: read it only within what was returned.
    const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
    // Written as a subtraction against the room left after DataOffset, so a large offset plus
    // length cannot wrap past the check.
    if (info->DataOffset > sizeof(buffer) || info->DataLength > sizeof(buffer) - info->DataOffset) return true;
    const UCHAR* data = buffer + info->DataOffset;
    const ULONG data_length = info->DataLength;
    if (data_length < kCmResourceListHeaderSize) return false;
    ULONG full_count = 0;
    NdisMoveMemory(&full_count, data, sizeof(full_count));
    if (full_count == 0) return false;
    ULONG partial_count = 0;
    // The partial-descriptor count is the last ULONG of the header. Only the first full
    // descriptor's partials are examined; full_count is only tested for zero.
    NdisMoveMemory(&partial_count, data + kCmResourceListHeaderSize - sizeof(ULONG), sizeof(partial_count));
    // Clamps the count to the descriptors that fit in the returned data. Data holding the header
    // plus three and a half descriptors gives a room of 3, whatever count was stored.
    const ULONG room = (data_length - static_cast<ULONG>(kCmResourceListHeaderSize)) / kCmPartialDescriptorSize;
    if (partial_count > room) partial_count = room;
    for (ULONG i = 0; i < partial_count; ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR partial;
        NdisMoveMemory(&partial, data + kCmResourceListHeaderSize + i * kCmPartialDescriptorSize, sizeof(partial));
        if (partial.u.Memory.Start.HighPart != 0 || partial.u.Memory.Length > kLargeMemoryRange) return true;
    }
    return false;
}

ULONG pci_config_read32(AdapterContext* ctx, ULONG offset, ULONG* value) {
    // Succeeds (0) only when exactly 4 bytes were transferred; anything else gives 1.
    return NdisMGetBusData(ctx->adapter_handle, PCI_WHICHSPACE_CONFIG, offset, value, 4) == 4 ? 0 : 1;
}

ULONG pci_config_write32(AdapterContext* ctx, ULONG offset, ULONG value) {
    return NdisMSetBusData(ctx->adapter_handle, PCI_WHICHSPACE_CONFIG, offset, &value, 4) == 4 ? 0 : 1;
}

// Returns the capability's config-space offset, or 0 when it is absent or a read fails. The range
// check keeps 0 from ever being a found offset.
ULONG pci_find_capability(AdapterContext* ctx, UCHAR capability_id) {
    ULONG status_command = 0;
    if (pci_config_read32(ctx, PCI_COMMAND_OFFSET, &status_command) != 0) return 0;
    if ((status_command & kCapabilitiesListBit) == 0) return 0;
    ULONG pointer_word = 0;
    if (pci_config_read32(ctx, PCI_CAPABILITIES_POINTER_OFFSET, &pointer_word) != 0 || pointer_word == 0xFFFFFFFF) {
        return 0;
    }
    // The low byte of the dword at the capabilities-pointer offset is the first capability's
    // offset.
    ULONG pointer = pointer_word & 0xFF;
    // The hop cap ends a list whose links form a cycle. The range check ends the walk on a zero or
    // out-of-range next pointer.
    for (ULONG hops = 0; hops < PCI_CAPABILITY_MAX_HOPS && pointer >= PCI_CAPABILITY_FIRST && pointer <= PCI_CAPABILITY_LAST;
         ++hops) {
        ULONG header = 0;
        if (pci_config_read32(ctx, pointer, &header) != 0) return 0;
        if ((header & 0xFF) == capability_id) return pointer;
        // Byte 1 of each capability header holds the next capability's offset.
        pointer = (header >> 8) & 0xFF;
    }
    return 0;
}

PVOID net_buffer_peek(NET_BUFFER* nb, ULONG length, PVOID storage, ULONG offset) {
    // Checks that offset plus length fits within the data length without computing a sum that
    // could wrap. Out-of-range requests return null.
    if (offset > NET_BUFFER_DATA_LENGTH(nb) || length > NET_BUFFER_DATA_LENGTH(nb) - offset) return nullptr;
    // Alignment multiple 1 puts no alignment demand on the result. When the bytes are not
    // contiguous, NdisGetDataBuffer copies them into storage, which must hold length bytes.
    if (offset == 0) return NdisGetDataBuffer(nb, length, storage, 1, 0);
    NdisAdvanceNetBufferDataStart(nb, offset, FALSE, nullptr);
    PVOID data = NdisGetDataBuffer(nb, length, storage, 1, 0);
    // Retreating by the same offset restores the NET_BUFFER's data start, so the caller sees it
    // unchanged.
    NdisRetreatNetBufferDataStart(nb, offset, 0, nullptr);
    return data;
}
