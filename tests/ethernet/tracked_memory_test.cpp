// Tracked allocations, record queues, buffer memory and the PCI configuration helpers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chip/config_mirror.h"
#include "common/event_log.h"
#include "common/tracked_memory.h"
#include "eth_fixture.h"
#include "host/dma_space.h"
#include "host/kernel_registry.h"
#include "miniport/interrupts.h"
#include "platform/pool.h"

namespace tracked_memory_test {

using eth_test::EthTest;

// Fixture for tests that build an adapter context by hand and must show that releasing it frees
// every tracked allocation and mapping.
class TrackedMemoryTest : public EthTest {
protected:
    // A context as initialise leaves it before the chip is touched: queues ready, bound to a plugged controller.
    AdapterContext* bare_context(std::uint16_t device = eth_test::kVelka) {
        // Plugging comes first because the context copies the adapter's handle, which exists only
        // once a controller is plugged.
        plug(eth_test::board(device));
        PVOID block = nullptr;
        // The context block itself is allocated through NDIS under tag "SRVX", so the ledger
        // counts it; release_and_check expects that count to reach zero after adapter_release.
        EXPECT_EQ(NdisAllocateMemoryWithTag(&block, sizeof(AdapterContext), make_tag("SRVX")), NDIS_STATUS_SUCCESS);
        auto* ctx = static_cast<AdapterContext*>(block);
        // Zeroing first means every queue, pointer, flag and resource field starts empty; only the
        // members set below differ from zero.
        NdisZeroMemory(ctx, sizeof(*ctx));
        // Assigns through the RegistrySettings base, so only the keyword part of the context is
        // overwritten and the zeroed rest is kept.
        static_cast<RegistrySettings&>(*ctx) = eth_test::keywords();
        ctx->adapter_handle = adapter->handle();
        // An all-ones limit accepts any bus address; the shared-memory test lowers it to
        // 0xFFFFFFFF to force memory below 4 GB.
        ctx->dma_address_limit = ~ULONG64{0};
        // One send ring by default; OneSendPoolPerRing raises it to three before allocating pools.
        ctx->send_ring_count = 1;
        // The resource stack is where tracked allocations leave their records; type_of_newest
        // reads its entry 0.
        record_queue_init(&ctx->resource_stack, RECORD_QUEUE_CAPACITY);
        record_queue_init(&ctx->free_records, RECORD_QUEUE_CAPACITY);
        record_queue_init(&ctx->tx_coalesce_queue, TX_COALESCE_QUEUE_CAPACITY);
        record_queue_init(&ctx->lso_coalesce_queue, LSO_COALESCE_QUEUE_CAPACITY);
        // Every send queue's three lists are made empty heads, so code that walks or releases them
        // finds valid, empty lists.
        for (TxSendQueue& queue : ctx->send_queues) {
            InitializeListHead(&queue.waiting_records);
            InitializeListHead(&queue.in_flight);
            InitializeListHead(&queue.free_records);
        }
        NdisAllocateSpinLock(&ctx->reg_window_lock);
        return ctx;
    }

    // Order matters: the context is released while the controller is still plugged, then unplugged
    // and unloaded; a zero ledger count shows every tracked block, the context included, was
    // freed.
    void release_and_check(AdapterContext* ctx) {
        adapter_release(ctx);
        host::unplug_pci_device(*adapter);
        driver->unload();
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
        expect_clean();
    }

    // Entry 0 of the stack is the most recent push, so this returns the kind of the last resource
    // recorded.
    static ULONG type_of_newest(AdapterContext* ctx) {
        return static_cast<ResourceRecord*>(queue_get_nth(&ctx->resource_stack, 0))->type;
    }
};

TEST(RecordQueues, TheStackGivesNewestFirstAndTheFifoOldestFirstBothWrapping) {
    RecordQueue stack{};
    record_queue_init(&stack, 4);
    int items[6] = {};
    for (int round = 0; round < 3; ++round) {  // wraps the indexes several times
        EXPECT_TRUE(queue_push(&stack, &items[0]));
        EXPECT_TRUE(queue_push(&stack, &items[1]));
        EXPECT_TRUE(queue_push(&stack, &items[2]));
        EXPECT_FALSE(queue_push(&stack, &items[3]));  // capacity 4 holds three
        EXPECT_EQ(queue_get_nth(&stack, 0), &items[2]);
        EXPECT_EQ(queue_get_nth(&stack, 2), &items[0]);
        // An index past the three entries held gives null rather than a stale slot.
        EXPECT_EQ(queue_get_nth(&stack, 3), nullptr);
        EXPECT_EQ(queue_pop_newest(&stack), &items[2]);
        EXPECT_EQ(queue_pop_newest(&stack), &items[1]);
        EXPECT_EQ(queue_pop_newest(&stack), &items[0]);
        // Popping an empty stack returns null, and the next round can push again.
        EXPECT_EQ(queue_pop_newest(&stack), nullptr);
    }
    RecordQueue fifo{};
    record_queue_init(&fifo, 4);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(fifo_push(&fifo, &items[3]));
        EXPECT_TRUE(fifo_push(&fifo, &items[4]));
        EXPECT_TRUE(fifo_push(&fifo, &items[5]));
        // The FIFO also holds one fewer than its capacity: the fourth push is refused.
        EXPECT_FALSE(fifo_push(&fifo, &items[0]));
        EXPECT_EQ(fifo_pop(&fifo), &items[3]);
        EXPECT_EQ(fifo_pop(&fifo), &items[4]);
        EXPECT_EQ(fifo_pop(&fifo), &items[5]);
        EXPECT_EQ(fifo_pop(&fifo), nullptr);
    }
}

// Once record_alloc runs out, a tracked allocation must fail before any memory is taken.
TEST_F(TrackedMemoryTest, ARecordThatDoesNotFitIsRefusedNotHandedOutUntracked) {
    AdapterContext* ctx = bare_context();
    ULONG handed = 0;
    // Draws records until record_alloc returns null; each comes back with type RESOURCE_NONE, and
    // the bound of 200 stops a loop that never ends.
    while (ResourceRecord* record = record_alloc(ctx)) {
        EXPECT_EQ(record->type, RESOURCE_NONE);
        ++handed;
        ASSERT_LT(handed, 200u);
    }
    // 128 stack entries: nine pages, each with its own record, and the rest handed out.
    EXPECT_EQ(ctx->resource_stack.count, 128u);
    // 128 entries minus the nine page records leaves 119 records handed out.
    EXPECT_EQ(handed, 128u - 9u);
    const std::size_t live = machine.ledger().count();
    // Preset to a non-null value so the check below shows that the failing call writes null
    // itself.
    PVOID block = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(alloc_tracked_memory(ctx, 64, &block), TRACKED_NO_RECORD);
    EXPECT_EQ(block, nullptr);
    // The ledger count is unchanged, so no allocation was made ahead of the missing record.
    EXPECT_EQ(machine.ledger().count(), live);  // nothing was allocated that could not be tracked
    release_and_check(ctx);
}

// Each tracked call zeroes its memory and pushes a record whose type names the kind of memory,
// checked right after each call.
TEST_F(TrackedMemoryTest, TrackedPoolAndSharedMemoryAreZeroedAndRecordedWithTheirKind) {
    AdapterContext* ctx = bare_context();
    ASSERT_EQ(register_sg_dma(ctx), 0u);
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_SG_DMA);
    PVOID pool = nullptr;
    ASSERT_EQ(alloc_tracked_memory(ctx, 100, &pool), 0u);
    // Pool memory carries the lowercase tag "srvx", which differs from the "SRVX" tag on the
    // context block.
    EXPECT_EQ(machine.ledger().find(pool)->tag, make_tag("srvx"));
    // Checking the last byte, 99 of 100, shows the whole block was zeroed and not only its start.
    EXPECT_EQ(static_cast<UCHAR*>(pool)[99], 0);
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_POOL);

    PVOID shared = nullptr;
    NDIS_PHYSICAL_ADDRESS physical{};
    // With the all-ones limit set in bare_context, the block is recorded as shared memory.
    ASSERT_EQ(alloc_tracked_shared_memory(ctx, 4096, &shared, &physical, TRUE), 0u);
    EXPECT_EQ(static_cast<UCHAR*>(shared)[4095], 0);
    EXPECT_EQ(machine.ledger().find(shared)->kind, "shared");
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_SHARED_MEMORY);

    // A DMA limit below all ones: contiguous memory below the limit.
    host::DmaSpace::current().set_placement(host::DmaPlacement::Above4Gb);
    ctx->dma_address_limit = 0xFFFFFFFF;
    ASSERT_EQ(alloc_tracked_shared_memory(ctx, 8192, &shared, &physical, FALSE), 0u);
    // The end of the block, not just its start, must lie under the limit: physical + 8191 ≤
    // 0xFFFFFFFF.
    EXPECT_LE(static_cast<ULONG64>(physical.QuadPart) + 8191, 0xFFFFFFFFull);
    EXPECT_EQ(machine.ledger().find(shared)->kind, "contiguous");
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_CONTIGUOUS);

    // No memory: the record stays empty.
    host::DmaSpace::current().set_largest_block(0x1000);
    EXPECT_EQ(alloc_tracked_shared_memory(ctx, 0x2000, &shared, &physical, TRUE), TRACKED_NO_MEMORY);
    // On failure the output pointer is set to null.
    EXPECT_EQ(shared, nullptr);
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_NONE);
    release_and_check(ctx);
}

// The flag alone decides which side of 4 GB the bus address lands on; these blocks are not
// tracked.
TEST_F(TrackedMemoryTest, ContiguousBuffersHonourTheAbove4GbFlag) {
    for (BOOLEAN above : {TRUE, FALSE}) {
        NDIS_PHYSICAL_ADDRESS physical{};
        PVOID block = contiguous_buffer_alloc(0x3000, above, &physical);
        ASSERT_NE(block, nullptr);
        const auto bus = static_cast<ULONG64>(physical.QuadPart);
        EXPECT_EQ(bus >= host::kFourGb, above != FALSE);
        // Freed directly with the same size and cache type, so expect_clean finds nothing left.
        MmFreeContiguousMemorySpecifyCache(block, 0x3000, MmNonCached);
    }
    // The largest block is 0x1000, so a 0x3000 request cannot be met.
    host::DmaSpace::current().set_largest_block(0x1000);
    NDIS_PHYSICAL_ADDRESS physical{};
    physical.QuadPart = 7;
    EXPECT_EQ(contiguous_buffer_alloc(0x3000, FALSE, &physical), nullptr);
    // The physical address preset to 7 is reset to 0 when the allocation fails.
    EXPECT_EQ(physical.QuadPart, 0);
    expect_clean();
}

TEST_F(TrackedMemoryTest, RegisterMappingsAreRecordedAndAFailureIsLogged) {
    AdapterContext* ctx = bare_context();
    // Register space comes from BAR 0 and the management processor's window from BAR 2.
    ctx->reg_bar_address.QuadPart = static_cast<LONGLONG>(nic->slot().bar_address(0));
    ctx->mproc_bar_address.QuadPart = static_cast<LONGLONG>(nic->slot().bar_address(2));
    ASSERT_EQ(map_registers(ctx), 0u);
    ASSERT_EQ(map_mproc_registers(ctx), 0u);
    EXPECT_EQ(type_of_newest(ctx), RESOURCE_MAPPED_IO);
    nic->set_management_word(0x4000, 0x41504521);
    // A word placed in the device's management space reads back at mproc_base + 0x4000, so the
    // second mapping points at the BAR 2 space.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctx->mproc_base + 0x4000)), 0x41504521u);
    // One live mapping per successful map call.
    EXPECT_EQ(host::PciBus::current().live_mappings().size(), 2u);

    // Only the next NdisMMapIoSpace call fails, returning NDIS_STATUS_RESOURCES.
    machine.faults().fail_call("NdisMMapIoSpace", 1, NDIS_STATUS_RESOURCES);
    volatile UCHAR* before = ctx->reg_base;
    EXPECT_EQ(map_registers(ctx), TRACKED_NO_MEMORY);
    // A failed remap leaves the earlier reg_base mapping in place.
    EXPECT_EQ(ctx->reg_base, before);
    ASSERT_EQ(adapter->error_log().size(), 1u);
    EXPECT_EQ(adapter->error_log()[0].code, EVENT_MAP_IO_SPACE_FAILED);
    // The log entry carries the failing status as its only value.
    EXPECT_EQ(adapter->error_log()[0].values, std::vector<ULONG>{static_cast<ULONG>(NDIS_STATUS_RESOURCES)});
    release_and_check(ctx);
    // After release no mapping is live: both the register and management windows were unmapped.
    EXPECT_TRUE(host::PciBus::current().live_mappings().empty());
}

TEST_F(TrackedMemoryTest, OneSendPoolPerRing) {
    AdapterContext* ctx = bare_context();
    ctx->send_ring_count = 3;
    ASSERT_EQ(nbl_pools_allocate(ctx), NDIS_STATUS_SUCCESS);
    for (ULONG ring = 0; ring < 3; ++ring) EXPECT_NE(ctx->send_queues[ring].nbl_pool, nullptr);
    // Pools are made only for the first send_ring_count rings; ring 3 stays null.
    EXPECT_EQ(ctx->send_queues[3].nbl_pool, nullptr);
    machine.faults().fail_call("NdisAllocateNetBufferListPool");
    // A failing pool allocation makes the whole call return NDIS_STATUS_RESOURCES;
    // release_and_check then shows the pools from the first call are still freed.
    EXPECT_EQ(nbl_pools_allocate(ctx), NDIS_STATUS_RESOURCES);
    release_and_check(ctx);
}

TEST_F(TrackedMemoryTest, ReceiveAndCoalescingBuffersAreCarvedFromChunksOfAbout64Kb) {
    AdapterContext* ctx = bare_context();
    ASSERT_EQ(register_sg_dma(ctx), 0u);
    constexpr ULONG kBuffers = 100;
    constexpr ULONG kSize = 1536;
    std::vector<RxBuffer> buffers(kBuffers);
    // Builds a linked free list of 100 buffers of 1536 bytes starting at rx_free_head;
    // alloc_rx_buffers gives each memory, an MDL and a buffer list.
    for (ULONG i = 0; i < kBuffers; ++i) {
        buffers[i] = RxBuffer{};
        buffers[i].size = kSize;
        buffers[i].next = i + 1 < kBuffers ? &buffers[i + 1] : nullptr;
    }
    ctx->rx_free_head = &buffers[0];
    ctx->rx_free_tail = &buffers[kBuffers - 1];
    // Five send and three LSO coalescing buffers are carved along with the receive buffers.
    ctx->kw_TxCoalesceBufferCnt = 5;
    ctx->kw_TxLsoCoalesceBufferCnt = 3;

    ASSERT_EQ(alloc_rx_buffers(ctx), 0u);
    EXPECT_TRUE(ctx->rx_buffers_allocated);
    // 43 buffers close a chunk (the 43rd crosses 64 KB): chunks of 43, 43 and 14.
    const ULONG chunk_starts[] = {0, 43, 86};
    for (ULONG i = 0; i < kBuffers; ++i) {
        const RxBuffer& b = buffers[i];
        ASSERT_NE(b.mdl, nullptr);
        ASSERT_NE(b.nbl, nullptr);
        EXPECT_EQ(MmGetMdlByteCount(b.mdl), kSize);
        // Each buffer list holds its own RxBuffer's address in miniport-reserved slot 0.
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(b.nbl)[0], &buffers[i]);
        EXPECT_EQ(b.nbl->SourceHandle, adapter->handle());
        // The bus address is stored as two 32-bit halves; they are rebuilt here and compared with
        // the address of the virtual memory.
        const ULONG64 bus = (ULONG64{b.physical_high} << 32) | b.physical_low;
        EXPECT_EQ(static_cast<ULONG64>(MmGetPhysicalAddress(b.virtual_address).QuadPart), bus);
        const bool starts_chunk =
            std::find(std::begin(chunk_starts), std::end(chunk_starts), i) != std::end(chunk_starts);
        // Inside a chunk each buffer starts exactly 1536 bytes after the one before; at a later
        // chunk start it does not.
        if (!starts_chunk) {
            EXPECT_EQ(static_cast<UCHAR*>(b.virtual_address),
                      static_cast<UCHAR*>(buffers[i - 1].virtual_address) + kSize);
        } else if (i != 0) {
            EXPECT_NE(static_cast<UCHAR*>(b.virtual_address),
                      static_cast<UCHAR*>(buffers[i - 1].virtual_address) + kSize);
        }
    }
    EXPECT_EQ(ctx->tx_coalesce_queue.count, 5u);
    EXPECT_EQ(ctx->lso_coalesce_queue.count, 3u);
    // The queue gives newest first, so entry 2 is the oldest of the three LSO buffers; the next
    // one follows it by one buffer size, so both come from one block.
    const auto* first_lso = static_cast<CoalesceBuffer*>(queue_get_nth(&ctx->lso_coalesce_queue, 2));
    const auto* second_lso = static_cast<CoalesceBuffer*>(queue_get_nth(&ctx->lso_coalesce_queue, 1));
    EXPECT_EQ(static_cast<UCHAR*>(second_lso->virtual_address),
              static_cast<UCHAR*>(first_lso->virtual_address) + LSO_COALESCE_BUFFER_SIZE);
    EXPECT_EQ(MmGetMdlByteCount(static_cast<CoalesceBuffer*>(queue_get_nth(&ctx->tx_coalesce_queue, 0))->mdl), 1536u);
    release_and_check(ctx);
}

TEST_F(TrackedMemoryTest, AReceiveBufferWhoseListCannotBeMadeFailsAndIsStillReleased) {
    AdapterContext* ctx = bare_context();
    ASSERT_EQ(register_sg_dma(ctx), 0u);
    RxBuffer buffers[2] = {};
    buffers[0].size = buffers[1].size = 2048;
    buffers[0].next = &buffers[1];
    ctx->rx_free_head = &buffers[0];
    // No coalescing buffers, so only the two receive buffers call NdisAllocateMdl.
    ctx->kw_TxCoalesceBufferCnt = 0;
    ctx->kw_TxLsoCoalesceBufferCnt = 0;
    // Only the second MDL allocation fails: buffer 0 is completed and buffer 1 is left without an
    // MDL.
    machine.faults().fail_call("NdisAllocateMdl", 2);
    EXPECT_EQ(alloc_rx_buffers(ctx), TRACKED_NO_RECORD);
    // The half-built state (buffer 0 complete, buffer 1 not) is still freed in full, as
    // release_and_check's zero ledger count shows.
    EXPECT_NE(buffers[0].nbl, nullptr);
    EXPECT_EQ(buffers[1].mdl, nullptr);
    release_and_check(ctx);
}

// Each range is a (start, length) pair written to the registry's physical-memory map only when key
// is set; large is the expected result of the probe.
struct MemoryMapCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    bool key;
    bool large;
};

class PhysicalMemoryProbe : public TrackedMemoryTest, public ::testing::WithParamInterface<MemoryMapCase> {};

TEST_P(PhysicalMemoryProbe, DecidesTheCoalescingPoolSize) {
    const MemoryMapCase& c = GetParam();
    if (c.key) host::KernelRegistry::current().set_physical_memory(c.ranges);
    EXPECT_EQ(probe_high_physical_memory(), c.large);
    // The probe leaves no allocation behind, whichever way it decides.
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

// Makes count ranges of 0x1000 bytes, one per megabyte from 1 MB; thirty of them lie far below 512
// MB, so only the value's size can make the result true.
std::vector<std::pair<std::uint64_t, std::uint64_t>> many_ranges(int count) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (int i = 0; i < count; ++i) ranges.emplace_back(0x100000ull * (i + 1), 0x1000);
    return ranges;
}

// "small" ends at 0x10100000, under both 512 MB and 4 GB, and is the only false case; one range
// starting at 4 GB, a length of 0x2000'0001 (one byte over 512 MB), an absent map or a value too
// large to read all give true.
INSTANTIATE_TEST_SUITE_P(
    Maps, PhysicalMemoryProbe,
    ::testing::Values(MemoryMapCase{"no_map", {}, false, true},
                      MemoryMapCase{"small", {{0x1000, 0x9F000}, {0x100000, 0x1000'0000}}, true, false},
                      MemoryMapCase{"range_above_4gb", {{0x1000, 0x9F000}, {0x1'0000'0000, 0x1000}}, true, true},
                      MemoryMapCase{"range_above_512mb", {{0x100000, 0x2000'0001}}, true, true},
                      MemoryMapCase{"value_too_large_to_read", many_ranges(30), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Configuration space ----

TEST_F(TrackedMemoryTest, ConfigurationDwordsMoveThroughTheBusDataCalls) {
    AdapterContext* ctx = bare_context();
    ULONG id = 0;
    ASSERT_EQ(pci_config_read32(ctx, 0, &id), 0u);
    // Dword 0 holds the controller's PCI ID word.
    EXPECT_EQ(id, sarv_ids::pci_id_word(eth_test::kVelka));
    EXPECT_EQ(pci_config_write32(ctx, 0x74, 0x1234), 0u);
    EXPECT_EQ(nic->config_dword(0x74), 0x1234u);
    EXPECT_NE(pci_config_read32(ctx, 0xFE, &id), 0u);  // only two bytes left in the space
    machine.faults().fail_call("NdisMGetBusData");
    // A failing bus-data call makes the read return nonzero.
    EXPECT_NE(pci_config_read32(ctx, 0, &id), 0u);
    release_and_check(ctx);
}

// corrupt edits configuration space after the registers are mapped; found is the expected result
// of the configuration-space walk and mmio_found of the register-space walk.
struct WalkCase {
    const char* name;
    void (*corrupt)(devices::EthController&);
    UCHAR id;
    ULONG found;
    ULONG mmio_found;  // the register-space walk starts at 0x34 without looking at the list bit
};

// Read-modify-write of the dword holding the byte: offset 0x35 gives lane 1 and shift 8, so only
// bits 8 to 15 are replaced.
void set_byte(devices::EthController& nic, std::uint32_t offset, std::uint8_t value) {
    std::uint32_t dword = nic.config_dword(offset);
    const unsigned shift = 8 * (offset & 3);
    dword = (dword & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(value) << shift);
    nic.set_config_dword(offset, dword);
}

// The first four find a capability that is present; list_bit_clear zeroes dword 4, so only the
// register-space walk finds MSI; the rest point into the header at 0x20, past 252 with 0xFD, back
// to the first entry, to an entry itself, or to 0xFF, and each walk must stop with 0.
const WalkCase kWalks[] = {
    {"power_management", [](devices::EthController&) {}, 0x01, devices::kCapPowerManagement,
     devices::kCapPowerManagement},
    {"msi", [](devices::EthController&) {}, 0x05, devices::kCapMsi, devices::kCapMsi},
    {"msix", [](devices::EthController&) {}, 0x11, devices::kCapMsix, devices::kCapMsix},
    {"pci_express", [](devices::EthController&) {}, 0x10, devices::kCapPciExpress, devices::kCapPciExpress},
    {"absent", [](devices::EthController&) {}, 0x07, 0, 0},
    {"list_bit_clear", [](devices::EthController& n) { n.set_config_dword(0x04, 0); }, 0x05, 0, devices::kCapMsi},
    {"pointer_below_64", [](devices::EthController& n) { set_byte(n, 0x34, 0x20); }, 0x05, 0, 0},
    {"pointer_past_252", [](devices::EthController& n) { set_byte(n, devices::kCapPowerManagement + 1, 0xFD); }, 0x05,
     0, 0},
    {"loop_back_to_the_first", [](devices::EthController& n) { set_byte(n, devices::kCapPciExpress + 1, 0x48); }, 0x07,
     0, 0},
    {"self_loop", [](devices::EthController& n) { set_byte(n, devices::kCapPowerManagement + 1, 0x48); }, 0x10, 0, 0},
    {"pointer_all_ones", [](devices::EthController& n) { set_byte(n, 0x34, 0xFF); }, 0x01, 0, 0},
};

class CapabilityWalk : public TrackedMemoryTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CapabilityWalk, ReadsOnlyInsideTheSpaceWhateverThePointersSay) {
    AdapterContext* ctx = bare_context();
    ctx->reg_bar_address.QuadPart = static_cast<LONGLONG>(nic->slot().bar_address(0));
    // The register-space walk reads through the mapped registers, so BAR 0 is mapped first.
    ASSERT_EQ(map_registers(ctx), 0u);
    GetParam().corrupt(*nic);
    EXPECT_EQ(pci_find_capability(ctx, GetParam().id), GetParam().found);
    EXPECT_EQ(pci_mmio_find_capability(ctx, GetParam().id), GetParam().mmio_found);
    release_and_check(ctx);
}

INSTANTIATE_TEST_SUITE_P(Lists, CapabilityWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackedMemoryTest, AFailedReadEndsTheWalk) {
    AdapterContext* ctx = bare_context();
    machine.faults().fail_call("NdisMGetBusData", 3);  // the first capability's header
    // The failed read ends the walk with 0 instead of reporting the PCI Express capability.
    EXPECT_EQ(pci_find_capability(ctx, 0x10), 0u);
    release_and_check(ctx);
}

TEST_F(TrackedMemoryTest, MsiCapabilityIsSavedReportedAndRestored) {
    AdapterContext* ctx = bare_context(0x4680);  // legacy family 8: MSI, restored after resets
    // bare_context leaves the revision zero, so it is set here.
    ctx->chip_rev_id = 0x8001;
    ctx->reg_bar_address.QuadPart = static_cast<LONGLONG>(nic->slot().bar_address(0));
    ASSERT_EQ(map_registers(ctx), 0u);

    // MSI off (the bus turned it on at start): the report carries the interrupt line bytes.
    nic->set_config_dword(devices::kCapMsi, nic->config_dword(devices::kCapMsi) & ~0x00010000u);
    MsiCapabilityReport report{};
    msi_capability_read(ctx, &report);
    EXPECT_EQ(report.enabled, 0u);
    // config_3d carries configuration byte 0x3D, the interrupt pin, which is 1 on this board.
    EXPECT_EQ(report.config_3d, 0x01);

    // The platform turns MSI on with an address and data.
    nic->set_config_dword(devices::kCapMsi, nic->config_dword(devices::kCapMsi) | 0x00010000u);
    // Address low sits at +4 and the data at +12, where the data lies in the 64-bit-address
    // layout.
    nic->set_config_dword(devices::kCapMsi + 4, 0xFEE00000);
    nic->set_config_dword(devices::kCapMsi + 12, 0x4081);
    msi_capability_save(ctx);
    // Bit 0 of the saved control word is the enable bit, bit 16 of the capability's first dword.
    EXPECT_EQ(ctx->msi_saved_control & 0x1, 0x1);
    EXPECT_EQ(ctx->msi_saved_address_low, 0xFEE00000u);
    EXPECT_EQ(ctx->msi_saved_data, 0x4081);
    msi_capability_read(ctx, &report);
    EXPECT_EQ(report.enabled, 1u);
    EXPECT_EQ(report.message_mode, 1u);
    EXPECT_EQ(report.address_low, 0xFEE00000u);
    EXPECT_EQ(report.data, 0x4081u);
    EXPECT_EQ(report.messages_capable, 1u);

    // A chip reset cleared the enable bit: the saved control word goes back, and MSI mode in register 0x6000.
    ctx->interrupt_type = NDIS_CONNECT_MESSAGE_BASED;
    nic->set_config_dword(devices::kCapMsi, nic->config_dword(devices::kCapMsi) & ~0x00010000u);
    msi_control_restore(ctx);
    EXPECT_TRUE(nic->msi_enabled());
    // The restore also sets bit 1 of register 0x6000.
    EXPECT_EQ(nic->register_value(0x6000) & 0x2, 0x2u);
    release_and_check(ctx);
}

// ---- Configuration IRPs and the message-interrupt decision of the PnP handlers ----

TEST_F(EthTest, ConfigurationIrpsReadAndWriteSynchronouslyOrPending) {
    // Runs once with configuration IRPs completing at once and once with them pending, and both
    // must give the same results.
    for (bool pend : {false, true}) {
        host::PciSlotSettings settings;
        settings.config_irps_pend = pend;
        plug(eth_test::board(eth_test::kVelka), settings);
        DEVICE_OBJECT* lower = nic->slot().physical_device_object();
        ULONG value = 0;
        ASSERT_EQ(pci_config_irp(lower, FALSE, &value, 0, 4), STATUS_SUCCESS);
        EXPECT_EQ(value, sarv_ids::pci_id_word(eth_test::kVelka));
        value = 0x55AA;
        ASSERT_EQ(pci_config_irp(lower, TRUE, &value, 0x74, 4), STATUS_SUCCESS);
        EXPECT_EQ(nic->config_dword(0x74), 0x55AAu);
        // Four bytes at 0xFE run past the 256-byte space, so the request fails.
        EXPECT_NE(pci_config_irp(lower, FALSE, &value, 0xFE, 4), STATUS_SUCCESS);
        // Each round unplugs, so the next plug starts from a fresh slot.
        host::unplug_pci_device(*adapter);
    }
    machine.faults().fail_call("IoBuildSynchronousFsdRequest");
    ULONG value = 0;
    // When the IRP cannot be built, the call returns STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(pci_config_irp(nic->slot().physical_device_object(), FALSE, &value, 0, 4), STATUS_INSUFFICIENT_RESOURCES);
    driver->unload();
    expect_clean();
}

struct MsiChipCase {
    std::uint16_t device;
    std::uint32_t revision;
    ULONG supported;
};

class MsiSupportedByChip : public EthTest, public ::testing::WithParamInterface<MsiChipCase> {};

TEST_P(MsiSupportedByChip, FollowsTheRevisionInConfigurationSpace) {
    plug(eth_test::board(GetParam().device, GetParam().revision));
    // The decision is made from the add-device context, before initialize runs.
    auto* device = static_cast<AddDeviceContext*>(adapter->add_device_context());
    EXPECT_EQ(msi_supported_by_chip(device), GetParam().supported);
    host::unplug_pci_device(*adapter);
    driver->unload();
    expect_clean();
}

// Family 4 depends on the revision: 0x100 has no MSI and 0x2A0 has MSI.
INSTANTIATE_TEST_SUITE_P(Chips, MsiSupportedByChip,
                         ::testing::Values(MsiChipCase{0x4630, 0x001, 0},    // family 3
                                           MsiChipCase{0x4640, 0x100, 0},    // family 4 revision 0x41xx
                                           MsiChipCase{0x4640, 0x2A0, 1},    // family 4 revision 0x42xx
                                           MsiChipCase{0x4660, 0x001, 1},    // family 6
                                           MsiChipCase{0x4670, 0x001, 0},    // family 7
                                           MsiChipCase{0x46C0, 0x001, 1},    // family 0xC
                                           MsiChipCase{0x4700, 0x001, 1},    // Velka, through register 0xBC
                                           MsiChipCase{0x4792, 0x100, 1}),  // Ruvik
                         [](const ::testing::TestParamInfo<MsiChipCase>& info) {
                             char name[32];
                             // For example, device 0x4640 with revision 0x2A0 gives
                             // "device_4640_revision_2A0", 24 characters, which fits in the
                             // 32-byte buffer.
                             std::snprintf(name, sizeof(name), "device_%04X_revision_%03X", info.param.device,
                                           static_cast<unsigned>(info.param.revision));
                             return std::string(name);
                         });

}  // namespace tracked_memory_test
