// DMA memory and scatter-gather DMA channels over the simulated bus address space.
#include "platform/dma.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "checks.h"
#include "host/dma_space.h"
#include "host/pci_bus.h"
#include "host/routines_host.h"

using host::DmaSpace;
using host::Machine;

namespace {

// A registered channel. Its address is the handle given to the driver, and the description copy
// includes the ScatterGatherListSize that registration wrote back.
struct SgDmaChannel {
    NDIS_HANDLE adapter = nullptr;
    NDIS_SG_DMA_DESCRIPTION description{};
};

// Recorded per host address by NdisMAllocateSharedMemory so that NdisMFreeSharedMemory can check
// the adapter, the cached flag and the bus address against what the driver passes back.
struct SharedBlock {
    NDIS_HANDLE adapter = nullptr;
    BOOLEAN cached = FALSE;
    std::uint64_t bus = 0;
    ULONG length = 0;
};

// The address of this record is both the allocation handle and the SharedMemoryHandle returned by
// NdisAllocateSharedMemory. The owner is compared on free.
struct QueueBlock {
    NDIS_HANDLE owner = nullptr;
    void* host = nullptr;
    ULONG length = 0;
};

// A scatter-gather list handed out and not yet freed: where its pieces are mapped, and who owns its memory.
struct OutstandingList {
    // The channel handle the list was built through. The free call reports a different one.
    const void* channel = nullptr;
    // The NET_BUFFER the list was built for. It is compared on free.
    NET_BUFFER* net_buffer = nullptr;
    // One bus address per element, each from map_host, and each is unmapped when the list is
    // freed.
    std::vector<std::uint64_t> mappings;
    std::unique_ptr<std::uint64_t[]> storage;  // when the call allocated the list
};

// Per-machine records of the DMA calls: channels, which adapter owns which block, queue allocations.
struct DmaRecords : host::Facility {
    static constexpr std::string_view kFacilityName = "dma-records";
    // Keyed by the handle, which is the address of the owned channel object.
    std::map<const void*, std::unique_ptr<SgDmaChannel>> channels;
    // Keyed by the host address handed to the driver.
    std::map<const void*, SharedBlock> shared;
    // Keyed by the record's own address, which is the allocation handle.
    std::map<const void*, std::unique_ptr<QueueBlock>> queue_blocks;
    // Keyed by the address of the SCATTER_GATHER_LIST passed to the handler, whether it lives in
    // the caller's buffer or in storage.
    std::map<const void*, OutstandingList> lists;
    // Freed lists' entries, used again by the next list (a sent frame then allocates nothing here); bounded, and
    // none under AddressSanitizer. The pieces of the list being built, kept for the next one.
    std::vector<decltype(lists)::node_type> spare_lists;
    // Reused by every allocation call: it is cleared at the start and keeps its capacity between
    // calls.
    std::vector<std::pair<const std::byte*, ULONG>> pieces;
#if defined(__SANITIZE_ADDRESS__)
    // With no spares, every freed entry is destroyed at once rather than kept for reuse.
    static constexpr std::size_t kSpareLists = 0;
#else
    static constexpr std::size_t kSpareLists = 256;
#endif

    // Reports one violation for each channel still registered and one for each list still
    // outstanding. Shared and queue blocks are not reported here.
    void at_machine_end() override {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            Machine::current().violation("NdisMRegisterScatterGatherDma", "DMA channel was never deregistered");
        }
        for (std::size_t i = 0; i < lists.size(); ++i) {
            Machine::current().violation("NdisMAllocateNetBufferSGList", "scatter-gather list was never freed");
        }
    }
    // Drops every channel owned by the adapter and adds one held entry for each. Lists built on
    // those channels stay in lists.
    void reclaim_adapter(const void* adapter, std::vector<std::string>& held) override {
        for (auto it = channels.begin(); it != channels.end();) {
            if (it->second->adapter != adapter) {
                ++it;
                continue;
            }
            held.push_back("scatter-gather DMA channel (NdisMRegisterScatterGatherDma)");
            it = channels.erase(it);
        }
    }
    // A linear scan over all channels. Registration refuses a second channel per adapter, so at
    // most one matches.
    bool adapter_has_channel(NDIS_HANDLE adapter) const {
        for (const auto& entry : channels) {
            if (entry.second->adapter == adapter) return true;
        }
        return false;
    }
};

// The DmaRecords facility of the current machine.
DmaRecords& records() { return Machine::current().facility<DmaRecords>(); }

}  // namespace

// Needs a channel already registered by the same adapter. The block may sit anywhere in bus space,
// and it is recorded under its host address for the matching free.
void NdisMAllocateSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached,
                               PVOID* virtual_address, NDIS_PHYSICAL_ADDRESS* physical_address) {
    constexpr const char* kCall = "NdisMAllocateSharedMemory";
    Machine& machine = Machine::current();
    if (virtual_address == nullptr || physical_address == nullptr) {
        machine.violation(kCall, "null output pointer");
        return;
    }
    *virtual_address = nullptr;
    physical_address->QuadPart = 0;
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    if (!records().adapter_has_channel(miniport_adapter_handle)) {
        machine.violation(kCall, "called before the adapter registered a scatter-gather DMA channel");
        return;
    }
    // Either injected failure returns with the cleared outputs and no violation.
    if (machine.faults().should_fail_call(kCall) || machine.faults().should_fail_allocation(0)) return;
    // Lowest 0, highest ~0 and boundary 0 accept any bus address.
    auto block = DmaSpace::current().allocate(length, 0, ~0ull, 0, "shared");
    if (!block) return;
    *virtual_address = block->host;
    physical_address->QuadPart = static_cast<LONGLONG>(block->bus);
    records().shared[block->host] = SharedBlock{miniport_adapter_handle, cached, block->bus, length};
}

// Looks the block up by host address. A mismatched adapter, cached flag or physical address is
// reported, but the block is still removed and released.
void NdisMFreeSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached, PVOID virtual_address,
                           NDIS_PHYSICAL_ADDRESS physical_address) {
    constexpr const char* kCall = "NdisMFreeSharedMemory";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    Machine& machine = Machine::current();
    auto& shared = records().shared;
    auto it = shared.find(virtual_address);
    if (it == shared.end()) {
        machine.violation(kCall, "not a live shared memory block");
        return;
    }
    const SharedBlock& block = it->second;
    if (block.adapter != miniport_adapter_handle) machine.violation(kCall, "block belongs to another adapter");
    // Compared as booleans, so any nonzero cached argument matches a block allocated with TRUE.
    if (block.cached != (cached != FALSE)) machine.violation(kCall, "cached flag differs from the allocation's");
    if (block.bus != static_cast<std::uint64_t>(physical_address.QuadPart)) {
        machine.violation(kCall, "physical address differs from the allocation's");
    }
    shared.erase(it);
    // The release gets the length the caller passes and the "shared" kind.
    DmaSpace::current().release(virtual_address, length, "shared", kCall);
}

// The cache type is ignored. The three address limits go to DmaSpace::allocate reinterpreted as
// unsigned values.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T number_of_bytes, PHYSICAL_ADDRESS lowest_acceptable_address,
                                             PHYSICAL_ADDRESS highest_acceptable_address,
                                             PHYSICAL_ADDRESS boundary_address_multiple,
                                             MEMORY_CACHING_TYPE cache_type) {
    constexpr const char* kCall = "MmAllocateContiguousMemorySpecifyCache";
    (void)cache_type;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    Machine& machine = Machine::current();
    if (machine.faults().should_fail_call(kCall) || machine.faults().should_fail_allocation(0)) return nullptr;
    auto block =
        DmaSpace::current().allocate(number_of_bytes, static_cast<std::uint64_t>(lowest_acceptable_address.QuadPart),
                                     static_cast<std::uint64_t>(highest_acceptable_address.QuadPart),
                                     static_cast<std::uint64_t>(boundary_address_multiple.QuadPart), "contiguous");
    return block ? block->host : nullptr;
}

// No record is kept here. DmaSpace::release checks the block against the "contiguous" kind.
void MmFreeContiguousMemorySpecifyCache(PVOID base_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type) {
    constexpr const char* kCall = "MmFreeContiguousMemorySpecifyCache";
    (void)cache_type;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return;
    DmaSpace::current().release(base_address, number_of_bytes, "contiguous", kCall);
}

// Works for any host address DmaSpace can map to the bus. Anything else is reported and yields a
// zero address.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base_address) {
    PHYSICAL_ADDRESS result{};
    if (auto bus = DmaSpace::current().bus_address_of(base_address)) {
        result.QuadPart = static_cast<LONGLONG>(*bus);
    } else {
        Machine::current().violation("MmGetPhysicalAddress", "the address is not memory a device can reach");
    }
    return result;
}

// Validates the description header, then applies fault injection, then allows one channel per
// adapter. It writes ScatterGatherListSize back into the caller's description and keeps a copy of
// that description in the new channel.
NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE miniport_adapter_handle, NDIS_SG_DMA_DESCRIPTION* dma_description,
                                          NDIS_HANDLE* ndis_miniport_dma_handle) {
    constexpr const char* kCall = "NdisMRegisterScatterGatherDma";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    Machine& machine = Machine::current();
    if (dma_description == nullptr || ndis_miniport_dma_handle == nullptr) {
        machine.violation(kCall, "null description or handle pointer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *ndis_miniport_dma_handle = nullptr;
    const NDIS_OBJECT_HEADER& header = dma_description->Header;
    if (header.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION || header.Revision < NDIS_SG_DMA_DESCRIPTION_REVISION_1 ||
        header.Size < NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 || dma_description->ProcessSGListHandler == nullptr) {
        machine.violation(kCall, "description is not type 0x83 revision 1 size 24 with a list handler");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // An injected failure returns its status without registering anything.
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    if (records().adapter_has_channel(miniport_adapter_handle)) {
        machine.violation(kCall, "the adapter already registered a DMA channel");
        return NDIS_STATUS_FAILURE;
    }
    auto channel = std::make_unique<SgDmaChannel>();
    channel->adapter = miniport_adapter_handle;
    // A buffer of MaximumPhysicalMapping bytes starting anywhere in a page touches at most this
    // many pages. For example, 0x10000 gives 16 + 2 = 18 elements.
    const ULONG pages = dma_description->MaximumPhysicalMapping / 0x1000 + 2;
    dma_description->ScatterGatherListSize =
        static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + pages * sizeof(SCATTER_GATHER_ELEMENT));
    // The copy is taken after the write-back, so the channel's copy holds the computed list size.
    channel->description = *dma_description;
    void* handle = channel.get();
    records().channels[handle] = std::move(channel);
    *ndis_miniport_dma_handle = handle;
    return NDIS_STATUS_SUCCESS;
}

// Outstanding lists on the channel are reported once, through the break, but the channel is
// removed anyway. An unknown handle is also reported.
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE ndis_miniport_dma_handle) {
    constexpr const char* kCall = "NdisMDeregisterScatterGatherDma";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    for (const auto& [list, outstanding] : records().lists) {
        if (outstanding.channel == ndis_miniport_dma_handle) {
            Machine::current().violation(kCall, "the channel still has scatter-gather lists outstanding");
            break;
        }
    }
    if (records().channels.erase(ndis_miniport_dma_handle) == 0) {
        Machine::current().violation(kCall, "not a registered DMA channel");
    }
}

// Splits the NET_BUFFER data into page-bounded pieces and fills the caller's buffer or an owned
// one. It maps each piece, records the list as outstanding, and then calls the driver's handler
// synchronously before returning.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE ndis_miniport_dma_handle, NET_BUFFER* net_buffer, PVOID context,
                                         ULONG flags, PVOID scatter_gather_list_buffer,
                                         ULONG scatter_gather_list_buffer_size) {
    constexpr const char* kCall = "NdisMAllocateNetBufferSGList";
    (void)flags;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    Machine& machine = Machine::current();
    DmaRecords& state = records();
    auto channel = state.channels.find(ndis_miniport_dma_handle);
    if (channel == state.channels.end() || net_buffer == nullptr) {
        machine.violation(kCall, "not a registered DMA channel, or no NET_BUFFER");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    const NDIS_SG_DMA_DESCRIPTION& description = channel->second->description;
    const ULONG length = NET_BUFFER_DATA_LENGTH(net_buffer);
    // Data longer than the channel's maximum mapping fails with NDIS_STATUS_RESOURCES and no
    // violation.
    if (length > description.MaximumPhysicalMapping) return NDIS_STATUS_RESOURCES;

    // The pieces of the data: page by page along the MDL chain.
    auto& pieces = state.pieces;
    pieces.clear();
    MDL* mdl = NET_BUFFER_CURRENT_MDL(net_buffer);
    // The offset applies only to the first MDL. It is reset to 0 after each MDL.
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(net_buffer);
    ULONG left = length;
    // Zero-length data produces no pieces.
    while (left > 0) {
        if (mdl == nullptr) {
            machine.violation(kCall, "the NET_BUFFER's MDL chain holds fewer bytes than its DataLength");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        const auto* base = static_cast<const std::byte*>(MmGetMdlVirtualAddress(mdl));
        // An offset at or past the MDL's byte count leaves nothing available, so that MDL
        // contributes no piece.
        ULONG available = MmGetMdlByteCount(mdl) > offset ? MmGetMdlByteCount(mdl) - offset : 0;
        const std::byte* at = base + offset;
        while (available > 0 && left > 0) {
            // The bytes from at up to the next page boundary of the host address. An address 16
            // bytes short of a boundary gives 16.
            const auto page_left =
                static_cast<ULONG>(host::kDmaPageSize - reinterpret_cast<std::uintptr_t>(at) % host::kDmaPageSize);
            // Each piece is bounded by the rest of the MDL, the bytes still needed and the rest of
            // the page, so no piece crosses a host page boundary.
            const ULONG take = std::min({available, left, page_left});
            pieces.push_back({at, take});
            at += take;
            available -= take;
            left -= take;
        }
        mdl = mdl->Next;
        offset = 0;
    }

    // The header plus at least one element, so even empty data is given room for one. With three
    // pieces the size is the header plus three elements.
    const std::size_t needed = offsetof(SCATTER_GATHER_LIST, Elements) +
                               std::max<std::size_t>(pieces.size(), 1) * sizeof(SCATTER_GATHER_ELEMENT);
    // A caller buffer that is too small fails with no violation. A null buffer means this call
    // supplies the storage.
    if (scatter_gather_list_buffer != nullptr && scatter_gather_list_buffer_size < needed) return NDIS_STATUS_RESOURCES;
    // A caller buffer already keyed in lists would collide with the insert below.
    if (scatter_gather_list_buffer != nullptr && state.lists.count(scatter_gather_list_buffer) != 0) {
        machine.violation(kCall, "the list buffer still holds a list that was not freed");
        return NDIS_STATUS_FAILURE;
    }
    decltype(state.lists)::node_type entry;
    if (!state.spare_lists.empty()) {
        entry = std::move(state.spare_lists.back());
        state.spare_lists.pop_back();
    } else {
        // With no spare available, a node is made by emplacing under a null key and extracting it
        // at once. Its real key is set before it is inserted again.
        entry = state.lists.extract(state.lists.emplace(nullptr, OutstandingList{}).first);
    }
    OutstandingList& outstanding = entry.mapped();
    outstanding.channel = ndis_miniport_dma_handle;
    outstanding.net_buffer = net_buffer;
    // A reused node still holds its previous mappings, so they are cleared here. Its storage was
    // already released on free.
    outstanding.mappings.clear();
    outstanding.storage.reset();
    SCATTER_GATHER_LIST* list = nullptr;
    if (scatter_gather_list_buffer != nullptr) {
        list = static_cast<SCATTER_GATHER_LIST*>(scatter_gather_list_buffer);
    } else {
        // Rounded up to whole 8-byte words, which also gives 8-byte alignment. A 52-byte need
        // takes 7 words, or 56 bytes.
        outstanding.storage = std::make_unique<std::uint64_t[]>((needed + 7) / 8);
        list = reinterpret_cast<SCATTER_GATHER_LIST*>(outstanding.storage.get());
    }
    // This is zero for empty data, although room was made for one element.
    list->NumberOfElements = static_cast<ULONG>(pieces.size());
    list->Reserved = 0;
    auto* elements = reinterpret_cast<SCATTER_GATHER_ELEMENT*>(reinterpret_cast<std::byte*>(list) +
                                                               offsetof(SCATTER_GATHER_LIST, Elements));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Each piece gets its own mapping. Its bus address is kept so the free call can unmap it.
        const std::uint64_t bus = host::DmaSpace::current().map_host(pieces[i].first, pieces[i].second);
        outstanding.mappings.push_back(bus);
        elements[i].Address.QuadPart = static_cast<LONGLONG>(bus);
        elements[i].Length = pieces[i].second;
        elements[i].Reserved = 0;
    }
    // The key is the list address, which is what NdisMFreeNetBufferSGList looks up.
    entry.key() = list;
    // The list is outstanding before the handler runs, so the handler may free it from inside the
    // call.
    state.lists.insert(std::move(entry));

    // The handler sees the list at DISPATCH_LEVEL, as it would from the DMA adapter's callback.
    host::PciSlot* slot = host::PciBus::current().slot_of_adapter(channel->second->adapter);
    DEVICE_OBJECT* device = slot != nullptr ? slot->physical_device_object() : nullptr;
    const KIRQL old_irql = machine.irql();
    // The IRQL is only raised, never lowered. The earlier check rules out anything above
    // DISPATCH_LEVEL.
    if (old_irql < DISPATCH_LEVEL) machine.set_irql(DISPATCH_LEVEL);
    // The handler runs before this call returns. Its second argument is always null.
    description.ProcessSGListHandler(device, nullptr, list, context);
    machine.set_irql(old_irql);
    return NDIS_STATUS_SUCCESS;
}

// An unknown list is reported and left alone. A mismatched channel or NET_BUFFER is reported, but
// the list is still unmapped and retired.
void NdisMFreeNetBufferSGList(NDIS_HANDLE ndis_miniport_dma_handle, SCATTER_GATHER_LIST* scatter_gather_list,
                              NET_BUFFER* net_buffer) {
    constexpr const char* kCall = "NdisMFreeNetBufferSGList";
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return;
    Machine& machine = Machine::current();
    DmaRecords& state = records();
    auto it = state.lists.find(scatter_gather_list);
    if (it == state.lists.end()) {
        machine.violation(kCall, "not an outstanding scatter-gather list (freed twice, or never built)");
        return;
    }
    if (it->second.channel != ndis_miniport_dma_handle) machine.violation(kCall, "the list belongs to another channel");
    if (it->second.net_buffer != net_buffer) machine.violation(kCall, "the list was built for another NET_BUFFER");
    for (std::uint64_t bus : it->second.mappings) host::DmaSpace::current().unmap_host(bus, kCall);
    // Once kSpareLists spares exist (always, under AddressSanitizer), the entry is destroyed
    // instead of kept.
    if (state.spare_lists.size() >= DmaRecords::kSpareLists) {
        state.lists.erase(it);
        return;
    }
    auto entry = state.lists.extract(it);
    // Owned storage is released now. The mappings vector keeps its capacity for the next list.
    entry.mapped().storage.reset();
    state.spare_lists.push_back(std::move(entry));
}

// Unlike NdisMAllocateSharedMemory, this does not require a registered channel. The block is
// contiguous, so an optional list describes it with one element.
NDIS_STATUS NdisAllocateSharedMemory(NDIS_HANDLE ndis_handle, NDIS_SHARED_MEMORY_PARAMETERS* parameters,
                                     NDIS_HANDLE* allocation_handle) {
    constexpr const char* kCall = "NdisAllocateSharedMemory";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    Machine& machine = Machine::current();
    if (parameters == nullptr || allocation_handle == nullptr) {
        machine.violation(kCall, "null parameters or handle pointer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *allocation_handle = nullptr;
    // A bad header or a zero length fails without a violation.
    if (parameters->Header.Revision < NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1 ||
        parameters->Header.Size < sizeof(NDIS_SHARED_MEMORY_PARAMETERS) || parameters->Length == 0) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // One element, because the block is contiguous.
    const std::size_t list_bytes = offsetof(SCATTER_GATHER_LIST, Elements) + sizeof(SCATTER_GATHER_ELEMENT);
    if (parameters->SGListBuffer != nullptr && parameters->SGListBufferLength < list_bytes) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    // An injected allocation failure reports NDIS_STATUS_RESOURCES.
    if (machine.faults().should_fail_allocation(0)) return NDIS_STATUS_RESOURCES;
    auto block = DmaSpace::current().allocate(parameters->Length, 0, ~0ull, 0, "queue-shared");
    if (!block) return NDIS_STATUS_RESOURCES;
    auto record = std::make_unique<QueueBlock>();
    record->owner = ndis_handle;
    record->host = block->host;
    record->length = parameters->Length;
    parameters->VirtualAddress = block->host;
    parameters->SharedMemoryHandle = record.get();
    // Only the element count, address and length are written. The Reserved fields are left as the
    // caller had them.
    if (parameters->SGListBuffer != nullptr) {
        parameters->SGListBuffer->NumberOfElements = 1;
        parameters->SGListBuffer->Elements[0].Address.QuadPart = static_cast<LONGLONG>(block->bus);
        parameters->SGListBuffer->Elements[0].Length = parameters->Length;
    }
    *allocation_handle = record.get();
    // The pointer values were handed out before the move. The unique_ptr keeps the record at the
    // same address.
    records().queue_blocks[record.get()] = std::move(record);
    return NDIS_STATUS_SUCCESS;
}

// An owner mismatch is reported, but the allocation is still released.
void NdisFreeSharedMemory(NDIS_HANDLE ndis_handle, NDIS_HANDLE allocation_handle) {
    constexpr const char* kCall = "NdisFreeSharedMemory";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    auto& blocks = records().queue_blocks;
    auto it = blocks.find(allocation_handle);
    if (it == blocks.end()) {
        Machine::current().violation(kCall, "not a live shared memory allocation");
        return;
    }
    if (it->second->owner != ndis_handle) Machine::current().violation(kCall, "allocation belongs to another handle");
    // The release comes before the erase because it reads the host address and length from the
    // record.
    DmaSpace::current().release(it->second->host, it->second->length, "queue-shared", kCall);
    blocks.erase(it);
}

namespace {
// Pairs each routine's name with its address for host::RoutineRegistration.
const host::RoutineRegistration kAllocateSharedMemory("NdisAllocateSharedMemory",
                                                      reinterpret_cast<void*>(&NdisAllocateSharedMemory));
const host::RoutineRegistration kFreeSharedMemory("NdisFreeSharedMemory",
                                                  reinterpret_cast<void*>(&NdisFreeSharedMemory));
}  // namespace
