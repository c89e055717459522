// Ring layout: the size of the ring block, its carving (across 4 GB too), and the packet records.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/ring_setup.h"
#include "chip_bench.h"
#include "host/dma_space.h"
#include "miniport/interrupts.h"

namespace chip_rings_test {

using chip_test::ChipBench;

// Every ring test uses the same PHY identifier, so only the device id and the revision vary
// between boards.
devices::EthBoard ring_board(std::uint16_t device, std::uint32_t revision = 0x001) {
    return chip_test::board_with_phy(device, revision, 0x2A00C010);
}

// Probes the chip and registers the scatter-gather DMA channel before any ring work, then fixes
// one send ring and empties the register traces so later checks see only what ring set-up wrote.
struct RingBench : ChipBench {
    explicit RingBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        EXPECT_EQ(register_sg_dma(ctx()), 0u);  // shared memory comes after the DMA channel
        // expect_carving checks just tx_rings[0] and adds one 0x2000 send ring, so the layout must
        // hold exactly one.
        ctx()->send_ring_count = 1;
        device().clear_traces();
    }
};

// Bus addresses are compared as unsigned 64-bit values, so an offset that crosses 4 GB still
// subtracts correctly.
ULONG64 pa(NDIS_PHYSICAL_ADDRESS address) { return static_cast<ULONG64>(address.QuadPart); }

TEST(ChipRings, BlockSizeFollowsTheChipAndItsRings) {
    struct Row {
        std::uint16_t device;
        ULONG std_entries, jumbo_entries, return_entries, send_rings;
        bool several_rings_and_queues;
        ULONG expected;
    };
    // The 4*17 extra return-ring entries equal 2176 bytes, the 128-byte status block plus the
    // 0x800 statistics block; for 0x4640 that gives (512+2116)*32 = 84096, plus 256*32 and one
    // 0x2000 send ring. 0x200 and 0x800 are four and sixteen 128-byte blocks.
    const Row rows[] = {
        {0x4740, 512, 256, 4096, 2, false, (512 + 4 * 4113) * 32 + 256 * 64 + 2 * 0x2000 + 0x200},
        {0x4700, 512, 256, 512, 4, true, (512 + 4 * 529) * 32 + 256 * 64 + 4 * 0x2000 + 0x800},
        {0x4640, 512, 256, 512, 1, false, (512 + 4 * 529) * 32 + 256 * 32 + 0x2000},
    };
    for (const Row& row : rows) {
        RingBench bench(ring_board(row.device));
        AdapterContext* ctx = bench.ctx();
        ctx->std_ring_entries = row.std_entries;
        ctx->jumbo_ring_entries = row.jumbo_entries;
        ctx->return_ring_size = row.return_entries;
        ctx->send_ring_count = row.send_rings;
        ctx->multiple_send_rings = row.several_rings_and_queues;
        ctx->vmq_active = row.several_rings_and_queues;
        EXPECT_EQ(ring_layout(ctx).total, row.expected) << std::hex << row.device;
    }
}

// Walks the ring block in carving order from the status block, checking that each region's bus
// offset matches its host offset and ends exactly at ring_block_size.
void expect_carving(AdapterContext* ctx, ULONG extra_blocks, ULONG jumbo_entry) {
    const ULONG64 base = pa(ctx->status_block_pa);
    auto offset_of = [&](NDIS_PHYSICAL_ADDRESS address, const UCHAR* host) {
        const ULONG64 bus = pa(address) - base;
        EXPECT_EQ(bus, static_cast<ULONG64>(host - ctx->status_block)) << "bus and host addresses move together";
        return bus;
    };
    ULONG64 expect = 128;
    for (ULONG i = 0; i < extra_blocks; ++i) {
        EXPECT_EQ(offset_of(ctx->vector_status_block_pa[i], ctx->vector_status_block[i]), expect);
        expect += 128;
    }
    // With fewer than 16 extra blocks the slot just past the last one must be empty; with 16 or
    // more, slot 15 must be filled.
    EXPECT_EQ(ctx->vector_status_block[extra_blocks < 16 ? extra_blocks : 15] == nullptr, extra_blocks < 16);
    EXPECT_EQ(offset_of(ctx->stats_block_pa, ctx->stats_block), expect);
    expect += 0x800;
    EXPECT_EQ(offset_of(ctx->std_ring_pa, ctx->std_ring), expect);
    expect += ctx->std_ring_entries * 32;
    EXPECT_EQ(offset_of(ctx->jumbo_ring_pa, ctx->jumbo_ring), expect);
    expect += ctx->jumbo_ring_entries * jumbo_entry;
    for (const RxReturnRing& ring : ctx->return_rings) {
        EXPECT_EQ(offset_of(ring.physical, ring.base), expect);
        // The index mask is the ring size minus one, for example 511 for 512 entries.
        EXPECT_EQ(ring.mask, ctx->return_ring_size - 1);
        expect += ctx->return_ring_size * 32;
    }
    EXPECT_EQ(offset_of(ctx->tx_rings[0].physical, ctx->tx_rings[0].base), expect);
    expect += 0x2000;
    EXPECT_EQ(expect, ctx->ring_block_size);
}

TEST(ChipRings, LegacyAndMultiVectorChipsCarveTheirBlocksInOrder) {
    struct Row {
        std::uint16_t device;
        ULONG extra_blocks;
        ULONG jumbo_entry;
    };
    for (Row row : {Row{0x4640, 0, 32}, Row{0x4700, 4, 64}}) {
        RingBench bench(ring_board(row.device));
        AdapterContext* ctx = bench.ctx();
        // Both rows ask for several vectors; 0x4640 still carves no extra blocks, while 0x4700
        // carves four.
        ctx->multi_vector = 1;
        ASSERT_EQ(init_rings(ctx), 0u);
        expect_carving(ctx, row.extra_blocks, row.jumbo_entry);
        EXPECT_EQ(ctx->normal_operation, 1u);
        EXPECT_EQ(ctx->rx_filter_bits, 0xbu);
        EXPECT_EQ(ctx->hw_init_count, 1u) << "ring set-up ends with the hardware initialisation";
        // Set-up writes register 0x7c exactly once, with zero.
        EXPECT_EQ(bench.device().writes_to(0x7c), std::vector<std::uint32_t>{0});
    }
}

TEST(ChipRings, BlockAcrossFourGigabytesCarriesIntoTheHighHalf) {
    RingBench bench(ring_board(0x4700));
    AdapterContext* ctx = bench.ctx();
    // The next DMA allocation is placed so that the block starts 0x1000 below the 4 GB line.
    host::DmaSpace::current().place_next_across_4gb();
    ASSERT_EQ(init_rings(ctx), 0u);
    EXPECT_EQ(pa(ctx->status_block_pa), host::kFourGb - 0x1000);
    expect_carving(ctx, 4, 64);
    // The standard ring (0xa80 into the block) lies below the line, the jumbo ring (512 x 32 further) above it.
    EXPECT_EQ(ctx->std_ring_pa.HighPart, 0);
    EXPECT_EQ(ctx->std_ring_pa.LowPart, 0xfffffa80u);
    // 0xfffffa80 plus 512*32 (0x4000) carries into the high half: high part 1, low part 0x3a80.
    EXPECT_EQ(ctx->jumbo_ring_pa.HighPart, 1);
    EXPECT_EQ(ctx->jumbo_ring_pa.LowPart, 0x3a80u);
}

TEST(ChipRings, PacketRecordsForBothDirections) {
    RingBench bench(ring_board(0x4640));
    AdapterContext* ctx = bench.ctx();
    // 12 standard and 3 jumbo receive records make up total_rx_desc of 15; 20 send records go on
    // send queue 0.
    ctx->kw_TransmitBuffers = 20;
    ctx->kw_ReceiveBuffers = 12;
    ctx->kw_RxJumboDescCnt = 3;
    ctx->jumbo_buf_size = 9024;
    ctx->total_rx_desc = 15;
    ASSERT_EQ(init_rings(ctx), 0u);
    // The hardware initialisation posted every record: none is left on the free list.
    EXPECT_EQ(ctx->rx_free_head, nullptr);
    EXPECT_EQ(ctx->std_posted, 12u);
    EXPECT_EQ(ctx->jumbo_posted, 3u);
    ASSERT_EQ(ctx->rx_record_count, 15u);
    ULONG standard = 0;
    ULONG jumbo = 0;
    for (ULONG i = 0; i < ctx->rx_record_count; ++i) {
        RxBuffer* record = rx_record_at(ctx, i);
        EXPECT_NE(record->physical_low | record->physical_high, 0u) << "every record has its buffer";
        EXPECT_NE(record->posted_descriptor, nullptr);
        EXPECT_NE(record->nbl, nullptr);
        if (record->type == RX_RECORD_STANDARD) {
            ++standard;
            EXPECT_EQ(record->size, 1536u);
        } else {
            ++jumbo;
            EXPECT_EQ(record->size, 9024u);
        }
    }
    EXPECT_EQ(standard, 12u);
    EXPECT_EQ(jumbo, 3u);
    ULONG sends = 0;
    // The free send records form a circular list that ends when the walk comes back to its head.
    for (LIST_ENTRY* e = ctx->send_queues[0].free_records.Flink; e != &ctx->send_queues[0].free_records; e = e->Flink) {
        ++sends;
    }
    EXPECT_EQ(sends, 20u);
}

// A first run counts the allocations a successful set-up makes; each later run fails one of them
// in turn, and every such run must return an error and leave normal_operation at 0.
TEST(ChipRings, EachFailingAllocationEndsRingSetUpWithItsStatus) {
    std::uint64_t allocations = 0;
    {
        RingBench bench(ring_board(0x4640));
        // Four receive buffers keep the number of allocations, and so the number of runs, small.
        bench.ctx()->kw_ReceiveBuffers = 4;
        bench.ctx()->total_rx_desc = 4;
        const std::uint64_t start = bench.machine.faults().allocations_seen();
        ASSERT_EQ(init_rings(bench.ctx()), 0u);
        allocations = bench.machine.faults().allocations_seen() - start;
    }
    for (std::uint64_t n = 1; n <= allocations; ++n) {
        RingBench bench(ring_board(0x4640));
        bench.ctx()->kw_ReceiveBuffers = 4;
        bench.ctx()->total_rx_desc = 4;
        bench.machine.faults().fail_nth_allocation(n);
        EXPECT_NE(init_rings(bench.ctx()), 0u) << "allocation " << n;
        EXPECT_EQ(bench.ctx()->normal_operation, 0u);
    }
}

}  // namespace chip_rings_test
