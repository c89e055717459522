// DMA memory and scatter-gather DMA channels over the simulated bus address space.
#include "platform/dma.h"

#include <cstring>
#include <map>
#include <memory>

#include "checks.h"
#include "host/dma_space.h"
#include "host/pci_bus.h"
#include "host/routines_host.h"

using host::DmaSpace;
using host::Machine;

namespace {

struct SgDmaChannel {
    NDIS_HANDLE adapter = nullptr;
    NDIS_SG_DMA_DESCRIPTION description{};
};

struct SharedBlock {
    NDIS_HANDLE adapter = nullptr;
    BOOLEAN cached = FALSE;
    std::uint64_t bus = 0;
    ULONG length = 0;
};

struct QueueBlock {
    NDIS_HANDLE owner = nullptr;
    void* host = nullptr;
    ULONG length = 0;
};

// Per-machine records of the DMA calls: channels, which adapter owns which block, queue allocations.
struct DmaRecords : host::Facility {
    static constexpr std::string_view kFacilityName = "dma-records";
    std::map<const void*, std::unique_ptr<SgDmaChannel>> channels;
    std::map<const void*, SharedBlock> shared;
    std::map<const void*, std::unique_ptr<QueueBlock>> queue_blocks;

    void at_machine_end() override {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            Machine::current().violation("NdisMRegisterScatterGatherDma", "DMA channel was never deregistered");
        }
    }
    bool adapter_has_channel(NDIS_HANDLE adapter) const {
        for (const auto& entry : channels) {
            if (entry.second->adapter == adapter) return true;
        }
        return false;
    }
};

DmaRecords& records() { return Machine::current().facility<DmaRecords>(); }

}  // namespace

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
    if (machine.faults().should_fail_call(kCall) || machine.faults().should_fail_allocation(0)) return;
    auto block = DmaSpace::current().allocate(length, 0, ~0ull, 0, "shared");
    if (!block) return;
    *virtual_address = block->host;
    physical_address->QuadPart = static_cast<LONGLONG>(block->bus);
    records().shared[block->host] = SharedBlock{miniport_adapter_handle, cached, block->bus, length};
}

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
    if (block.cached != (cached != FALSE)) machine.violation(kCall, "cached flag differs from the allocation's");
    if (block.bus != static_cast<std::uint64_t>(physical_address.QuadPart)) {
        machine.violation(kCall, "physical address differs from the allocation's");
    }
    shared.erase(it);
    DmaSpace::current().release(virtual_address, length, "shared", kCall);
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T number_of_bytes, PHYSICAL_ADDRESS lowest_acceptable_address,
                                             PHYSICAL_ADDRESS highest_acceptable_address,
                                             PHYSICAL_ADDRESS boundary_address_multiple,
                                             MEMORY_CACHING_TYPE cache_type) {
    constexpr const char* kCall = "MmAllocateContiguousMemorySpecifyCache";
    (void)cache_type;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    Machine& machine = Machine::current();
    if (machine.faults().should_fail_call(kCall) || machine.faults().should_fail_allocation(0)) return nullptr;
    auto block = DmaSpace::current().allocate(number_of_bytes,
                                              static_cast<std::uint64_t>(lowest_acceptable_address.QuadPart),
                                              static_cast<std::uint64_t>(highest_acceptable_address.QuadPart),
                                              static_cast<std::uint64_t>(boundary_address_multiple.QuadPart),
                                              "contiguous");
    return block ? block->host : nullptr;
}

void MmFreeContiguousMemorySpecifyCache(PVOID base_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type) {
    constexpr const char* kCall = "MmFreeContiguousMemorySpecifyCache";
    (void)cache_type;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return;
    DmaSpace::current().release(base_address, number_of_bytes, "contiguous", kCall);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base_address) {
    PHYSICAL_ADDRESS result{};
    if (auto bus = DmaSpace::current().bus_address_of(base_address)) {
        result.QuadPart = static_cast<LONGLONG>(*bus);
    } else {
        Machine::current().violation("MmGetPhysicalAddress", "the address is not memory a device can reach");
    }
    return result;
}

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE miniport_adapter_handle,
                                          NDIS_SG_DMA_DESCRIPTION* dma_description,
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
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    if (records().adapter_has_channel(miniport_adapter_handle)) {
        machine.violation(kCall, "the adapter already registered a DMA channel");
        return NDIS_STATUS_FAILURE;
    }
    auto channel = std::make_unique<SgDmaChannel>();
    channel->adapter = miniport_adapter_handle;
    const ULONG pages = dma_description->MaximumPhysicalMapping / 0x1000 + 2;
    dma_description->ScatterGatherListSize =
        static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + pages * sizeof(SCATTER_GATHER_ELEMENT));
    channel->description = *dma_description;
    void* handle = channel.get();
    records().channels[handle] = std::move(channel);
    *ndis_miniport_dma_handle = handle;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterScatterGatherDma(NDIS_HANDLE ndis_miniport_dma_handle) {
    constexpr const char* kCall = "NdisMDeregisterScatterGatherDma";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    if (records().channels.erase(ndis_miniport_dma_handle) == 0) {
        Machine::current().violation(kCall, "not a registered DMA channel");
    }
}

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
    if (parameters->Header.Revision < NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1 ||
        parameters->Header.Size < sizeof(NDIS_SHARED_MEMORY_PARAMETERS) || parameters->Length == 0) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const std::size_t list_bytes = offsetof(SCATTER_GATHER_LIST, Elements) + sizeof(SCATTER_GATHER_ELEMENT);
    if (parameters->SGListBuffer != nullptr && parameters->SGListBufferLength < list_bytes) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    if (machine.faults().should_fail_allocation(0)) return NDIS_STATUS_RESOURCES;
    auto block = DmaSpace::current().allocate(parameters->Length, 0, ~0ull, 0, "queue-shared");
    if (!block) return NDIS_STATUS_RESOURCES;
    auto record = std::make_unique<QueueBlock>();
    record->owner = ndis_handle;
    record->host = block->host;
    record->length = parameters->Length;
    parameters->VirtualAddress = block->host;
    parameters->SharedMemoryHandle = record.get();
    if (parameters->SGListBuffer != nullptr) {
        parameters->SGListBuffer->NumberOfElements = 1;
        parameters->SGListBuffer->Elements[0].Address.QuadPart = static_cast<LONGLONG>(block->bus);
        parameters->SGListBuffer->Elements[0].Length = parameters->Length;
    }
    *allocation_handle = record.get();
    records().queue_blocks[record.get()] = std::move(record);
    return NDIS_STATUS_SUCCESS;
}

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
    DmaSpace::current().release(it->second->host, it->second->length, "queue-shared", kCall);
    blocks.erase(it);
}

namespace {
const host::RoutineRegistration kAllocateSharedMemory("NdisAllocateSharedMemory",
                                                      reinterpret_cast<void*>(&NdisAllocateSharedMemory));
const host::RoutineRegistration kFreeSharedMemory("NdisFreeSharedMemory",
                                                  reinterpret_cast<void*>(&NdisFreeSharedMemory));
}  // namespace
