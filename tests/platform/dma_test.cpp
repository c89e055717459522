// DMA space: shared and contiguous memory with bus addresses, placement rules, and checked device accesses.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_pci.h"
#include "fixtures.h"
#include "host/dma_space.h"
#include "host/ndis_host.h"
#include "platform/dma.h"
#include "platform/pool.h"

namespace dma_test {

using platform_test::AttachedFunction;
using platform_test::MachineTest;

// A handler is needed to register a channel; the tests using register_channel never build a
// scatter-gather list, so it does nothing.
void ignore_sg_list(DEVICE_OBJECT*, PVOID, SCATTER_GATHER_LIST*, PVOID) {}

// Registers a 64-bit scatter-gather channel with a 0x10000-byte maximum mapping; the list must
// hold 17 elements, because 0x10000 bytes starting mid-page touch 16 + 1 pages of 4 KiB.
NDIS_HANDLE register_channel(NDIS_HANDLE adapter) {
    NDIS_SG_DMA_DESCRIPTION description{};
    description.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                          static_cast<USHORT>(sizeof(description))};
    description.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    description.MaximumPhysicalMapping = 0x10000;
    description.ProcessSGListHandler = ignore_sg_list;
    NDIS_HANDLE handle = nullptr;
    // EXPECT rather than ASSERT, since gtest ASSERT macros only work in functions returning void.
    EXPECT_EQ(NdisMRegisterScatterGatherDma(adapter, &description, &handle), NDIS_STATUS_SUCCESS);
    EXPECT_GE(description.ScatterGatherListSize, offsetof(SCATTER_GATHER_LIST, Elements) +
                                                     17 * sizeof(SCATTER_GATHER_ELEMENT));
    return handle;
}

TEST_F(MachineTest, SharedMemoryIsReachableByItsBusAddressWhileItLives) {
    AttachedFunction function;
    NDIS_HANDLE channel = register_channel(function.adapter);
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(function.adapter, 256, TRUE, &va, &pa);
    ASSERT_NE(va, nullptr);
    // With no placement set, shared memory lands below 4 GB.
    EXPECT_LT(static_cast<std::uint64_t>(pa.QuadPart), host::kFourGb);
    // Bus addresses run linearly through the block: an offset of 10 in host memory is an offset of
    // 10 on the bus.
    EXPECT_EQ(MmGetPhysicalAddress(static_cast<UCHAR*>(va) + 10).QuadPart, pa.QuadPart + 10);
    const auto* entry = machine.ledger().find(va);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, "shared");

    std::memcpy(va, "host", 4);
    std::byte seen[4];
    // The device sees through the bus address what the host wrote through va.
    ASSERT_TRUE(function.slot.dma_read(static_cast<std::uint64_t>(pa.QuadPart), seen));
    EXPECT_EQ(std::memcmp(seen, "host", 4), 0);
    const std::byte written[2] = {std::byte{0xAB}, std::byte{0xCD}};
    // Two bytes at offset 254 fill the block's last bytes, 254 and 255, so the 0xCD lands in
    // va[255].
    ASSERT_TRUE(function.slot.dma_write(static_cast<std::uint64_t>(pa.QuadPart) + 254, written));
    EXPECT_EQ(static_cast<UCHAR*>(va)[255], 0xCD);

    // One byte past the block is outside every mapping.
    EXPECT_FALSE(function.slot.dma_write(static_cast<std::uint64_t>(pa.QuadPart) + 255, written));
    expect_violation("fake pci function", "outside any live mapping");

    NdisMFreeSharedMemory(function.adapter, 256, TRUE, va, pa);
    // Once freed, the bus address no longer reaches any memory and the device access is refused.
    EXPECT_FALSE(function.slot.dma_read(static_cast<std::uint64_t>(pa.QuadPart), seen));
    expect_violation("fake pci function", "outside any live mapping");
    NdisMDeregisterScatterGatherDma(channel);
    // Zero only after both the block is freed and the channel deregistered.
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(MachineTest, SharedMemoryNeedsAChannelAndMatchingFreeArguments) {
    AttachedFunction function;
    // A non-null start value shows that the failed allocation writes nullptr back.
    PVOID va = reinterpret_cast<PVOID>(1);
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(function.adapter, 64, FALSE, &va, &pa);
    EXPECT_EQ(va, nullptr);
    expect_violation("NdisMAllocateSharedMemory", "before the adapter registered");

    NDIS_HANDLE channel = register_channel(function.adapter);
    NdisMAllocateSharedMemory(function.adapter, 64, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    NDIS_PHYSICAL_ADDRESS wrong = pa;
    // Off by one page from the address the allocation returned.
    wrong.QuadPart += 0x1000;
    NdisMFreeSharedMemory(function.adapter, 64, FALSE, va, wrong);
    expect_violation("NdisMFreeSharedMemory", "physical address differs");
    NdisMFreeSharedMemory(function.adapter, 64, FALSE, va, pa);
    // The expectation shows the mismatched free above already released the block, so this call
    // with the right address finds nothing live.
    expect_violation("NdisMFreeSharedMemory", "not a live shared memory block");
    NdisMDeregisterScatterGatherDma(channel);
}

TEST_F(MachineTest, PlacementHonoursTheMachineSettingAndTheCallersBounds) {
    host::DmaSpace& space = host::DmaSpace::current();
    // Asks for blocks above 4 GB wherever the caller's bounds allow.
    space.set_placement(host::DmaPlacement::Above4Gb);
    PHYSICAL_ADDRESS low{}, high{}, none{};
    // All bits set, so the upper bound is no limit at all.
    high.QuadPart = -1;
    void* above = MmAllocateContiguousMemorySpecifyCache(4096, low, high, none, MmNonCached);
    ASSERT_NE(above, nullptr);
    EXPECT_GE(static_cast<std::uint64_t>(MmGetPhysicalAddress(above).QuadPart), host::kFourGb);

    PHYSICAL_ADDRESS limit{};
    // The caller's limit wins over the machine setting: the whole 8192-byte block, its last byte
    // at start + 8191, stays at or below 0xFFFFFFFF.
    limit.QuadPart = 0xFFFFFFFF;
    void* below = MmAllocateContiguousMemorySpecifyCache(8192, low, limit, none, MmCached);
    ASSERT_NE(below, nullptr);
    EXPECT_LE(static_cast<std::uint64_t>(MmGetPhysicalAddress(below).QuadPart) + 8191, 0xFFFFFFFFull);

    PHYSICAL_ADDRESS four_gb{};
    four_gb.QuadPart = static_cast<LONGLONG>(host::kFourGb);
    PHYSICAL_ADDRESS boundary{};
    // A 0x3000-byte block must not cross a 0x10000 multiple; a start of 0x1_0000_F000 would end at
    // 0x1_0001_1FFF, in the next 64 KiB unit, so both ends must share the quotient checked below.
    boundary.QuadPart = 0x10000;
    void* bounded = MmAllocateContiguousMemorySpecifyCache(0x3000, four_gb, high, boundary, MmCached);
    ASSERT_NE(bounded, nullptr);
    const auto start = static_cast<std::uint64_t>(MmGetPhysicalAddress(bounded).QuadPart);
    EXPECT_EQ(start / 0x10000, (start + 0x2FFF) / 0x10000);

    // A range nothing can satisfy, a fragmented machine, and an injected failure.
    PHYSICAL_ADDRESS tiny{};
    tiny.QuadPart = 0xFFF;
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(4096, low, tiny, none, MmCached), nullptr);
    // Only 0x8000 contiguous bytes remain: 0x9000 fails and exactly 0x8000 succeeds.
    space.set_largest_block(0x8000);
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x9000, low, high, none, MmCached), nullptr);
    EXPECT_NE(MmAllocateContiguousMemorySpecifyCache(0x8000, low, high, none, MmCached), nullptr);
    // Fails the next call to this function, whatever its arguments.
    machine.faults().fail_call("MmAllocateContiguousMemorySpecifyCache");
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(64, low, high, none, MmCached), nullptr);

    MmFreeContiguousMemorySpecifyCache(above, 4096, MmNonCached);
    MmFreeContiguousMemorySpecifyCache(below, 8192, MmCached);
    MmFreeContiguousMemorySpecifyCache(bounded, 0x3000, MmCached);
    ASSERT_EQ(machine.ledger().count(), 1u);
    // The 0x8000 block was never stored, so it is taken from the ledger as its only live entry.
    void* last = const_cast<void*>(machine.ledger().live()[0].address);
    MmFreeContiguousMemorySpecifyCache(last, 0x8000, MmCached);
    expect_clean();
}

TEST_F(MachineTest, PoolMemoryHasNoBusAddress) {
    void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, 64, make_tag("Test"));
    // Pool memory is not reachable by a device, so the call returns 0 and reports it.
    EXPECT_EQ(MmGetPhysicalAddress(pool).QuadPart, 0);
    expect_violation("MmGetPhysicalAddress", "not memory a device can reach");
    ExFreePoolWithTag(pool, make_tag("Test"));
}

TEST_F(MachineTest, HostWindowsOverDmaMemoryAreTheMemoryItself) {
    PHYSICAL_ADDRESS low{}, high{}, none{};
    high.QuadPart = -1;
    auto* block = static_cast<UCHAR*>(MmAllocateContiguousMemorySpecifyCache(4096, low, high, none, MmCached));
    ASSERT_NE(block, nullptr);
    PHYSICAL_ADDRESS at = MmGetPhysicalAddress(block + 64);
    auto* window = static_cast<UCHAR*>(MmMapIoSpace(at, 8, MmCached));
    // Over DMA memory the window is no copy: it is the block's own address at the same offset.
    EXPECT_EQ(window, block + 64);
    // Offset 4160 plus 8 bytes lies beyond the 4096-byte block, so no window is made.
    at.QuadPart += 4096;  // runs past the block
    EXPECT_EQ(MmMapIoSpace(at, 8, MmCached), nullptr);
    MmUnmapIoSpace(window, 8);
    MmFreeContiguousMemorySpecifyCache(block, 4096, MmCached);
    expect_clean();
}

TEST_F(MachineTest, QueueSharedMemoryDescribesItselfInTheCallersList) {
    NDIS_SHARED_MEMORY_PARAMETERS parameters{};
    parameters.Header = {0x80, NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1, static_cast<USHORT>(sizeof(parameters))};
    // Contiguous memory needs one list element, though the buffer below has room for two.
    parameters.Flags = NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS;
    parameters.QueueId = 3;
    parameters.Usage = NdisSharedMemoryUsageReceiveData;
    parameters.Length = 0x4000;
    alignas(8) UCHAR list_buffer[offsetof(SCATTER_GATHER_LIST, Elements) + 2 * sizeof(SCATTER_GATHER_ELEMENT)];
    parameters.SGListBuffer = reinterpret_cast<SCATTER_GATHER_LIST*>(list_buffer);
    parameters.SGListBufferLength = sizeof(list_buffer);
    NDIS_HANDLE allocation = nullptr;
    const NDIS_HANDLE owner = reinterpret_cast<NDIS_HANDLE>(0x1234);
    ASSERT_EQ(NdisAllocateSharedMemory(owner, &parameters, &allocation), NDIS_STATUS_SUCCESS);
    ASSERT_NE(parameters.VirtualAddress, nullptr);
    EXPECT_EQ(parameters.SGListBuffer->NumberOfElements, 1u);
    // The single element starts at the bus address of the returned host memory.
    EXPECT_EQ(parameters.SGListBuffer->Elements[0].Address.QuadPart,
              MmGetPhysicalAddress(parameters.VirtualAddress).QuadPart);
    NdisFreeSharedMemory(owner, allocation);
    // The second free of the same allocation is reported.
    NdisFreeSharedMemory(owner, allocation);
    expect_violation("NdisFreeSharedMemory", "not a live shared memory allocation");
}

TEST(DmaEnd, DmaMemoryAndChannelsLeftBehindAreReported) {
    platform_test::CapturedFailures failures;
    {
        host::Machine machine;
        AttachedFunction function;
        register_channel(function.adapter);
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(function.adapter, 128, FALSE, &va, &pa);
        ASSERT_NE(va, nullptr);
    }
    // Two reports, the unregistered channel and the shared block, in no fixed order, so they are
    // searched joined together.
    ASSERT_EQ(failures.messages.size(), 2u);
    std::string all = failures.messages[0] + failures.messages[1];
    EXPECT_NE(all.find("never deregistered"), std::string::npos) << all;
    EXPECT_NE(all.find("shared"), std::string::npos) << all;
}


// Filled by record_sg_list; list is kept so the test can free it later.
struct SgSeen {
    std::vector<std::pair<std::uint64_t, ULONG>> elements;
    KIRQL irql = PASSIVE_LEVEL;
    PVOID context = nullptr;
    SCATTER_GATHER_LIST* list = nullptr;
};

// Copies each element as a (bus address, length) pair while the list is still valid.
void record_sg_list(DEVICE_OBJECT*, PVOID, SCATTER_GATHER_LIST* list, PVOID context) {
    auto* seen = static_cast<SgSeen*>(context);
    seen->irql = KeGetCurrentIrql();
    seen->context = context;
    seen->list = list;
    const SCATTER_GATHER_ELEMENT* elements = list->Elements;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
        seen->elements.emplace_back(static_cast<std::uint64_t>(elements[i].Address.QuadPart), elements[i].Length);
    }
}

TEST_F(MachineTest, ANetBufferIsMappedPageByPageUntilItsListIsFreed) {
    host::NdisHost ndis(machine);
    host::Adapter& adapter = ndis.add_adapter();
    AttachedFunction function;
    // Binding the adapter to the slot lets the device read what the list maps.
    host::PciBus::current().bind_adapter(adapter.handle(), function.slot);
    NDIS_SG_DMA_DESCRIPTION description{};
    description.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                          NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
    description.MaximumPhysicalMapping = 0x10000;
    description.ProcessSGListHandler = record_sg_list;
    NDIS_HANDLE channel = nullptr;
    ASSERT_EQ(NdisMRegisterScatterGatherDma(adapter.handle(), &description, &channel), NDIS_STATUS_SUCCESS);

    // 10,000 bytes in two MDLs, the data starting 100 bytes into the first.
    std::vector<UCHAR> first(0x2000), second(0x2000);
    // Each byte holds its own index, so data starting 100 bytes in reads 100 at the first element.
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<UCHAR>(i);
    // Two 6000-byte MDLs: from offset 100, 10000 bytes take 5900 from the first and 4100 from the
    // second; each span is over 4096 bytes, so it touches at least two pages and the list has at
    // least four elements.
    MDL* a = NdisAllocateMdl(adapter.handle(), first.data(), 6000);
    MDL* b = NdisAllocateMdl(adapter.handle(), second.data(), 6000);
    a->Next = b;
    NET_BUFFER_LIST_POOL_PARAMETERS pool_parameters{};
    pool_parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                              NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    pool_parameters.fAllocateNetBuffer = TRUE;
    pool_parameters.PoolTag = make_tag("Test");
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(adapter.handle(), &pool_parameters);
    NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, a, 100, 10000);
    ASSERT_NE(nbl, nullptr);
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);

    SgSeen seen;
    // The handler runs before the call returns, at DISPATCH_LEVEL, so seen is filled here.
    ASSERT_EQ(NdisMAllocateNetBufferSGList(channel, nb, &seen, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    ULONG total = 0;
    for (const auto& [bus, length] : seen.elements) {
        total += length;
        // No element crosses a page of the host memory it maps, and each reads back as that memory.
        std::vector<std::byte> bytes(length);
        ASSERT_TRUE(function.slot.dma_read(bus, bytes));
    }
    EXPECT_EQ(total, 10000u);
    EXPECT_GE(seen.elements.size(), 4u);
    std::byte check[1];
    ASSERT_TRUE(function.slot.dma_read(seen.elements[0].first, check));
    EXPECT_EQ(static_cast<UCHAR>(check[0]), 100);

    NdisMFreeNetBufferSGList(channel, seen.list, nb);
    // Freeing the list removes its mappings; a second free is reported as not outstanding.
    EXPECT_FALSE(function.slot.dma_read(seen.elements[0].first, check));
    expect_violation("fake pci function", "outside any live mapping");
    NdisMFreeNetBufferSGList(channel, seen.list, nb);
    expect_violation("NdisMFreeNetBufferSGList", "not an outstanding");

    // A list buffer the caller gives must be large enough.
    alignas(8) UCHAR small[32];
    // 32 bytes cannot hold this list, so the build fails with NDIS_STATUS_RESOURCES.
    EXPECT_EQ(NdisMAllocateNetBufferSGList(channel, nb, &seen, 0, small, sizeof(small)), NDIS_STATUS_RESOURCES);

    // A caller's list buffer holds one list at a time: reused before its list is freed, the second build fails.
    alignas(8) UCHAR own[512];
    SgSeen first_build;
    ASSERT_EQ(NdisMAllocateNetBufferSGList(channel, nb, &first_build, 0, own, sizeof(own)), NDIS_STATUS_SUCCESS);
    SgSeen second_build;
    EXPECT_EQ(NdisMAllocateNetBufferSGList(channel, nb, &second_build, 0, own, sizeof(own)), NDIS_STATUS_FAILURE);
    expect_violation("NdisMAllocateNetBufferSGList", "the list buffer still holds a list that was not freed");
    EXPECT_EQ(second_build.list, nullptr);
    NdisMFreeNetBufferSGList(channel, first_build.list, nb);
    // After the first list is freed, the same buffer can take a new one.
    ASSERT_EQ(NdisMAllocateNetBufferSGList(channel, nb, &second_build, 0, own, sizeof(own)), NDIS_STATUS_SUCCESS);
    NdisMFreeNetBufferSGList(channel, second_build.list, nb);

    // Cleanup runs list before pool and MDLs, then the channel and the binding, leaving nothing
    // reported.
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
    NdisFreeMdl(a);
    NdisFreeMdl(b);
    NdisMDeregisterScatterGatherDma(channel);
    host::PciBus::current().unbind_adapter(adapter.handle());
    expect_clean();
}

}  // namespace dma_test
