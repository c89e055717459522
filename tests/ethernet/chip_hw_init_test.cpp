// Hardware initialisation: the rings, blocks and buffers as the controller sees them afterwards, its failures (each
// closing the auto-power-down bracket), a second run on a running adapter, watermarks and the indexed registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/chip_probe.h"
#include "chip/hw_init.h"
#include "chip/ring_setup.h"
#include "chip_bench.h"
#include "miniport/interrupts.h"

namespace chip_hw_init_test {

using chip_test::InitBench;
using devices::EthRings;

// Tests hw_init and init_rings on simulated controllers by reading back what the chip holds
// afterwards. This covers the ring control blocks in registers and NIC memory, the status and
// statistics block addresses, the engine enable bits, and the receive descriptors the simulated
// rings record as fetched. pa, reg_pair and nic_pair turn a physical address, or two consecutive
// 32-bit words, into one 64-bit value so expected addresses compare directly. expect_posted checks
// that every receive record of a type was fetched at its posted_index with the right address,
// length and cookie. Further tests cover failures that must close the auto-power-down bracket, a
// second run, watermark tables and the indexed-register handshake.
std::uint64_t pa(NDIS_PHYSICAL_ADDRESS address) { return static_cast<std::uint64_t>(address.QuadPart); }

std::uint64_t reg_pair(devices::EthController& nic, std::uint32_t high) {
    // The word at high is the upper half and the word at high + 4 the lower: 0x1 at 0x2450 and
    // 0x2000 at 0x2454 give 0x100002000.
    return (std::uint64_t{nic.register_value(high)} << 32) | nic.register_value(high + 4);
}

// The same high-then-low pairing, read from NIC memory instead of registers.
std::uint64_t nic_pair(devices::EthController& nic, std::uint32_t high) {
    return (std::uint64_t{nic.nic_memory(high)} << 32) | nic.nic_memory(high + 4);
}

// What the controller fetched from a producer ring is exactly the driver's posted records, in slot order.
void expect_posted(AdapterContext* ctx, devices::EthChipBlocks& chip, EthRings::Ring ring, ULONG type, ULONG count,
                   ULONG length) {
    // posted maps a ring slot to the buffer fetched there. Its size must equal count before the
    // slots are matched, so a missing or extra fetch fails at once.
    const auto& posted = chip.rings().posted(ring);
    ASSERT_EQ(posted.size(), count);
    std::vector<bool> seen(count, false);
    // All records are scanned and those of other types skipped, because standard and jumbo records
    // share one array.
    for (ULONG i = 0; i < ctx->rx_record_count; ++i) {
        RxBuffer* record = rx_record_at(ctx, i);
        if (record->type != type) continue;
        auto it = posted.find(record->posted_index);
        ASSERT_NE(it, posted.end()) << "record " << i << " was not fetched";
        const devices::EthPostedBuffer& buffer = it->second;
        EXPECT_EQ(buffer.address, (std::uint64_t{record->physical_high} << 32) | record->physical_low);
        EXPECT_EQ(buffer.length, length);
        // The cookie is the record's byte offset from packet_records, which lets the receive path
        // find the record from a completed descriptor.
        EXPECT_EQ(buffer.cookie, static_cast<std::uint32_t>(reinterpret_cast<UCHAR*>(record) - ctx->packet_records));
        seen[record->posted_index] = true;
    }
    // A slot no record claimed means the controller fetched a descriptor the driver does not
    // account for.
    for (ULONG slot = 0; slot < count; ++slot) EXPECT_TRUE(seen[slot]) << "slot " << slot;
}

TEST(ChipHwInit, ALegacyChipHasItsRingsBlocksAndBuffersWhereTheDriverPutThem) {
    InitBench bench(0x4640);
    AdapterContext* ctx = bench.ctx();
    devices::EthController& nic = bench.device();
    ASSERT_EQ(init_rings(ctx), 0u);
    EXPECT_EQ(ctx->hw_init_count, 1u);

    // Producer rings: the standard ring's control block in registers 0x2450.., the jumbo ring's at 0x2440.., both
    // with their NIC addresses; send ring 0 and the return rings in NIC memory 0x100 and 0x200.
    EXPECT_EQ(reg_pair(nic, 0x2450), pa(ctx->std_ring_pa));
    // The standard ring's length-and-flags word for this family.
    EXPECT_EQ(nic.register_value(0x2458), 0x2000000u);
    EXPECT_EQ(nic.register_value(0x245c), 0x6000u);
    EXPECT_EQ(reg_pair(nic, 0x2440), pa(ctx->jumbo_ring_pa));
    EXPECT_EQ(nic.register_value(0x244c), 0x7000u);
    // A flags word of 2 marks a ring off. Send ring 1 in NIC memory uses the same value.
    EXPECT_EQ(nic.register_value(0x2468), 2u) << "the mini ring is off";
    EXPECT_EQ(nic_pair(nic, 0x100), pa(ctx->tx_rings[0].physical));
    EXPECT_EQ(nic.nic_memory(0x10c), 0x4000u);
    EXPECT_EQ(nic.nic_memory(0x118), 2u) << "send ring 1 is off";
    // Return ring r's block starts at 0x200 + 16 * r, and its third word holds the ring size in
    // the upper half: 512 entries give 0x2000000.
    for (ULONG r = 0; r < RX_RETURN_RINGS; ++r) {
        EXPECT_EQ(nic_pair(nic, 0x200 + 16 * r), pa(ctx->return_rings[r].physical));
        EXPECT_EQ(nic.nic_memory(0x208 + 16 * r), ctx->return_ring_size << 16);
    }

    // Status and statistics blocks; the buffer manager, DMA engines and host coalescing are running.
    EXPECT_EQ(reg_pair(nic, 0x3c38), pa(ctx->status_block_pa));
    // 0x4640 is in none of the named families, so both halves read zero.
    EXPECT_EQ(reg_pair(nic, 0x3c30), 0u) << "only families 0, 1, 2 and 7 are given the statistics block";
    // The enable bits of the buffer manager, the DMA engines and host coalescing.
    EXPECT_NE(nic.register_value(0x4400) & 2, 0u);
    EXPECT_EQ(nic.register_value(0x4c00) & 0x3fe, 0x3feu);
    EXPECT_EQ(nic.register_value(0x3c00) & 2, 2u);
    EXPECT_EQ(nic.register_value(0x468), ctx->rx_mode);
    EXPECT_EQ(nic.register_value(0x45c), ctx->tx_mode);

    // Every receive record was posted: the controller fetched 16 standard and 4 jumbo descriptors.
    EXPECT_EQ(ctx->rx_free_head, nullptr);
    expect_posted(ctx, bench.chip(), EthRings::kStandard, RX_RECORD_STANDARD, 16, 1536);
    expect_posted(ctx, bench.chip(), EthRings::kJumbo, RX_RECORD_JUMBO, 4, 9024);
    // The producer mailboxes hold the number posted: 16 standard and 4 jumbo.
    EXPECT_EQ(nic.register_value(0x26c), 16u);
    EXPECT_EQ(nic.register_value(0x274), 4u);

    // The closing "update now" made the controller write its status block with a tag.
    EXPECT_GE(bench.chip().rings().status_updates(), 1u);
    // Bit 0 of the first status byte set and a nonzero tag at byte 4 show that the controller
    // wrote the block.
    EXPECT_EQ(ctx->status_block[0] & 1, 1);
    EXPECT_NE(ctx->status_block[4], 0);
    EXPECT_EQ(nic.register_value(0x3c00) & 8, 0u) << "the update bit clears itself";
    // apd_users back at 0 shows the auto-power-down bracket was closed on success too.
    EXPECT_EQ(ctx->apd_users, 0u);
    // The simulated host logged no access violations during the whole run.
    EXPECT_TRUE(host::Machine::current().violations().empty());
}

TEST(ChipHwInit, AnOldFamilyChipAlsoGetsItsStatisticsBlockAndItsBufferPool) {
    // 0x4610 belongs to an old family that gets the statistics block.
    InitBench bench(0x4610);
    AdapterContext* ctx = bench.ctx();
    devices::EthController& nic = bench.device();
    // The statistics coalescing keyword reaches register 0x3c28 unchanged.
    ctx->kw_StatsCoalescingTicks = 1000000;
    ASSERT_EQ(init_rings(ctx), 0u);
    EXPECT_EQ(reg_pair(nic, 0x3c30), pa(ctx->stats_block_pa));
    EXPECT_EQ(nic.register_value(0x3c28), 1000000u);
    EXPECT_EQ(nic.register_value(0x3c40), 0x300u);
    EXPECT_EQ(nic.register_value(0x3c44), 0xb00u);
    // Old families are given the buffer pool's base and size directly.
    EXPECT_EQ(nic.register_value(0x4408), ctx->nic_pool_base);
    EXPECT_EQ(nic.register_value(0x440c), ctx->nic_pool_size);
    EXPECT_EQ(nic.register_value(0x2458), 0x5fc0000u) << "old families state the standard buffer length";
    // The watermarks differ from 0x4640 at the standard MTU, which has 0, 0x10 and 0x60.
    EXPECT_EQ(nic.register_value(0x4410), 0x50u);
    EXPECT_EQ(nic.register_value(0x4414), 0x20u);
    EXPECT_EQ(nic.register_value(0x4418), 0x60u);
    expect_posted(ctx, bench.chip(), EthRings::kStandard, RX_RECORD_STANDARD, 16, 1536);
    EXPECT_TRUE(host::Machine::current().violations().empty());
}

TEST(ChipHwInit, AMultiVectorChipGivesEachVectorItsBlockAndUsesWideJumboEntries) {
    InitBench bench(0x4700);
    AdapterContext* ctx = bench.ctx();
    devices::EthController& nic = bench.device();
    // multi_vector is set by hand after the probe; init_rings then takes the multi-vector path.
    ctx->multi_vector = 1;
    ASSERT_EQ(init_rings(ctx), 0u);

    // On this chip the standard ring's word keeps the entry count in the upper half and 0x17c8 in
    // the lower.
    EXPECT_EQ(nic.register_value(0x2458), (ctx->std_ring_entries << 16) | 0x17c8u);
    EXPECT_EQ(nic.register_value(0x2448), ctx->jumbo_ring_entries << 16);
    EXPECT_EQ(reg_pair(nic, 0x3c38), pa(ctx->status_block_pa));
    // Vector v's status block address pair sits at 0x3d00 + 8 * v, so vector 3's is at 0x3d18.
    for (ULONG v = 0; v < 4; ++v) {
        EXPECT_EQ(reg_pair(nic, 0x3d00 + 8 * v), pa(ctx->vector_status_block_pa[v])) << "vector " << v;
    }
    EXPECT_EQ(nic.register_value(0x6000) & 0xa0, 0xa0u) << "several vectors, not in one-shot mode";
    expect_posted(ctx, bench.chip(), EthRings::kStandard, RX_RECORD_STANDARD, 16, 1536);
    expect_posted(ctx, bench.chip(), EthRings::kJumbo, RX_RECORD_JUMBO, 4, 9024);
    // The jumbo descriptors sit in the second half of 64-byte entries.
    for (const auto& [slot, buffer] : bench.chip().rings().posted(EthRings::kJumbo)) {
        RxBuffer* record = nullptr;
        for (ULONG i = 0; i < ctx->rx_record_count; ++i) {
            if (rx_record_at(ctx, i)->type == RX_RECORD_JUMBO && rx_record_at(ctx, i)->posted_index == slot) {
                record = rx_record_at(ctx, i);
            }
        }
        ASSERT_NE(record, nullptr);
        // Entries are 64 bytes and the descriptor sits 32 bytes in, so slot 3's descriptor lies at
        // jumbo_ring + 224.
        EXPECT_EQ(record->posted_descriptor, ctx->jumbo_ring + 64 * slot + 32);
    }
    EXPECT_TRUE(host::Machine::current().violations().empty());
}

TEST(ChipHwInit, ASecondRunOnARunningAdapterTakesItsBuffersBackAndPostsThemAgain) {
    InitBench bench(0x4640);
    AdapterContext* ctx = bench.ctx();
    ASSERT_EQ(init_rings(ctx), 0u);
    ASSERT_EQ(ctx->normal_operation, 1u);
    // The core-reset count is taken after the first run, so exactly one more reset is expected
    // from the second.
    const std::size_t resets = bench.chip().core_resets();
    ASSERT_EQ(hw_init(ctx), 0u);
    EXPECT_EQ(ctx->hw_init_count, 2u);
    EXPECT_EQ(bench.chip().core_resets(), resets + 1);
    EXPECT_EQ(ctx->rx_free_head, nullptr);
    // 16 means the producer restarted at 0 and advanced over the 16 standard records; without
    // restarting it would stand at 32.
    EXPECT_EQ(ctx->std_producer, 16u) << "the producer started again from slot 0";
    expect_posted(ctx, bench.chip(), EthRings::kStandard, RX_RECORD_STANDARD, 16, 1536);
    expect_posted(ctx, bench.chip(), EthRings::kJumbo, RX_RECORD_JUMBO, 4, 9024);
    EXPECT_TRUE(host::Machine::current().violations().empty());
}

// Every way out of the initialisation ends the auto-power-down override it began.
TEST(ChipHwInit, ABufferManagerThatDoesNotStartFailsWithOneAndClosesTheBracket) {
    InitBench bench(0x4640, 0x101);
    AdapterContext* ctx = bench.ctx();
    // Only this revision starts with auto-power-down active, which makes the bracket count.
    ASSERT_EQ(ctx->apd_active, 1u) << "revision 0x4101 runs auto-power-down";
    bench.chip().faults().buffer_manager_stalls = true;
    // The buffer manager timing out fails with HW_INIT_BUFFER_MANAGER, before any receive buffer
    // is posted.
    EXPECT_EQ(init_rings(ctx), HW_INIT_BUFFER_MANAGER);
    EXPECT_EQ(ctx->apd_users, 0u);
    // normal_operation stays 0, so a later hw_init treats the adapter as not running.
    EXPECT_EQ(ctx->normal_operation, 0u);
    EXPECT_TRUE(bench.chip().rings().posted(EthRings::kStandard).empty()) << "nothing was posted";

    // With the fault gone, the same context initialises, and the bracket count is still balanced.
    bench.chip().faults().buffer_manager_stalls = false;
    ASSERT_EQ(hw_init(ctx), 0u);
    EXPECT_EQ(ctx->apd_users, 0u);
}

TEST(ChipHwInit, AQueueResetThatDoesNotClearFailsWithTwoAndClosesTheBracket) {
    InitBench bench(0x4700);
    AdapterContext* ctx = bench.ctx();
    ctx->apd_active = 1;  // the bracket counts on this chip too
    bench.chip().faults().queue_reset_stalls = true;
    // The queue reset stalling fails with HW_INIT_QUEUE_RESET, and host coalescing is never
    // touched.
    EXPECT_EQ(init_rings(ctx), HW_INIT_QUEUE_RESET);
    EXPECT_EQ(ctx->apd_users, 0u);
    EXPECT_EQ(bench.device().writes_to(0x3c00), std::vector<std::uint32_t>{}) << "stopped before host coalescing";
}

TEST(ChipHwInit, WatermarksFollowTheFamilyAndTheTransmitMtuUnlessKeywordsSetThem) {
    struct Row {
        std::uint16_t device;
        ULONG mtu;
        std::uint32_t dma, rx_mac, high;
    };
    // Per family and transmit MTU: only 0x4640 at 9000 gets a nonzero DMA low mark (0x130). The
    // two registers 0x4434 and 0x4438 hold 5 and 10 in every row.
    for (Row row : {Row{0x4640, 1514, 0, 0x10, 0x60}, Row{0x4640, 9000, 0x130, 0x98, 0x17c},
                    Row{0x4700, 1514, 0, 0x2a, 0xa0}, Row{0x4700, 9000, 0, 0x7e, 0xea},
                    Row{0x4680, 9000, 0, 0x4b, 0x96}}) {
        InitBench bench(row.device);
        // The transmit MTU keyword is what selects the row's marks.
        bench.ctx()->kw_TxMtu = row.mtu;
        ASSERT_EQ(init_rings(bench.ctx()), 0u);
        EXPECT_EQ(bench.device().register_value(0x4410), row.dma) << std::hex << row.device << " " << row.mtu;
        EXPECT_EQ(bench.device().register_value(0x4414), row.rx_mac);
        EXPECT_EQ(bench.device().register_value(0x4418), row.high);
        EXPECT_EQ(bench.device().register_value(0x4434), 5u);
        EXPECT_EQ(bench.device().register_value(0x4438), 10u);
    }
    InitBench bench(0x4640);
    // Set keywords replace the family's marks outright.
    bench.ctx()->kw_DmaMbufLowMark = 0x40;
    bench.ctx()->kw_RxMacMbufLowMark = 0x41;
    bench.ctx()->kw_MbufHighMark = 0x42;
    ASSERT_EQ(init_rings(bench.ctx()), 0u);
    EXPECT_EQ(bench.device().register_value(0x4410), 0x40u);
    EXPECT_EQ(bench.device().register_value(0x4414), 0x41u);
    EXPECT_EQ(bench.device().register_value(0x4418), 0x42u);
}

TEST(ChipHwInit, IndexedRegistersOutsideTheSixWriteNothing) {
    InitBench bench(0x4640);
    AdapterContext* ctx = bench.ctx();
    devices::EthController& nic = bench.device();
    nic.clear_traces();
    // Index 6 lies outside the six, yet the handshake still reports true; the empty trace shows
    // that nothing was written.
    EXPECT_TRUE(indexed_register_handshake(ctx, 6, 0x31));
    indexed_register_write(ctx, 7, 0x31);
    // A read outside the six returns 0 without touching the chip.
    EXPECT_EQ(read_indexed_register(ctx, 6), 0u);
    EXPECT_TRUE(nic.write_trace().empty());

    // Register 2: the request word, the write's two words, then the done bit; the answer is bit 19 clear.
    EXPECT_TRUE(indexed_register_handshake(ctx, 2, 0x31));
    EXPECT_EQ(nic.writes_to(0x510), (std::vector<std::uint32_t>{0x20000, 0x30000, 0x31, 0x10031}));
    // The read takes its answer from register 0x528.
    nic.set_register(0x528, 0x1234);
    EXPECT_EQ(read_indexed_register(ctx, 2), 0x1234u);
}

}  // namespace chip_hw_init_test
