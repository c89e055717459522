// Interrupt masking, coalescing profiles, adaptive moderation over simulated seconds, the RSS table, ring indexes,
// receive posting, the default vector's link attention and the statistics counters.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/interrupt_control.h"
#include "chip_bench.h"

namespace chip_interrupts_test {

using chip_test::board_of;
using chip_test::ChipBench;

// Tests the interrupt-control code on simulated controllers that have a PHY attached. IrqBench
// probes the chip and clears the traces. It then points the context's status and statistics blocks
// at vectors the bench owns, so a test can place the bytes the code will read. PostBench adds
// receive records chained on the free list and one buffer whose second half serves as the jumbo
// ring. The tests cover masking by vector mode, coalescing registers, adaptive moderation stepped
// in simulated milliseconds, the RSS table and key, where ring indexes are read, receive posting,
// the default vector's link attention and the statistics counters.
devices::EthBoard with_phy(devices::EthBoard board) {
    chip_test::give_phy(board, sarv_ids::kPhyHoskaGigA);  // known everywhere, Hoska included
    return board;
}

struct IrqBench : ChipBench {
    explicit IrqBench(std::uint16_t device_id = 0x4640, std::uint32_t revision = 0x201)
        : ChipBench(with_phy(board_of(device_id, revision))) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        device().clear_traces();
        // 128 status bytes and 0x800 statistics bytes cover every offset these tests write or
        // read.
        status.assign(128, 0);
        stats.assign(0x800, 0);
        ctx()->status_block = status.data();
        ctx()->stats_block = stats.data();
    }
    // Members are destroyed after this body and before the base's destructor, so the pointers are
    // cleared before anything later in teardown could reach freed blocks.
    ~IrqBench() {
        ctx()->status_block = nullptr;
        ctx()->stats_block = nullptr;
    }
    std::vector<UCHAR> status;
    std::vector<UCHAR> stats;
};

TEST(ChipInterrupts, MaskingAndUnmaskingByVectorMode) {
    struct Row {
        const char* name;
        std::uint16_t device;
        UCHAR multi_vector;
        ULONG rss;
        UCHAR queues;
        std::vector<std::uint32_t> masked;
    };
    std::vector<std::uint32_t> all;
    for (std::uint32_t m : {0x204u, 0x20cu, 0x214u, 0x21cu, 0x224u}) all.push_back(m);
    std::vector<std::uint32_t> with_queues = all;
    // Twelve more mask registers, 0x228 to 0x254 in steps of 4, belong to the queues.
    for (std::uint32_t m = 0x228; m <= 0x254; m += 4) with_queues.push_back(m);
    const std::vector<Row> rows = {
        {"line", 0x4640, 0, 0, 0, {0x204}},
        {"rss", 0x4700, 1, 1, 0, all},
        {"queues", 0x4700, 1, 0, 1, with_queues},
        {"family_c", 0x46C0, 0, 0, 0, {0x5804}},
    };
    for (const Row& row : rows) {
        IrqBench bench(row.device, 0x002);
        AdapterContext* ctx = bench.ctx();
        ctx->multi_vector = row.multi_vector;
        ctx->rss_on = row.rss;
        ctx->vmq_active = row.queues;
        EXPECT_EQ(disable_interrupts(ctx), 0u);
        std::vector<std::uint32_t> written;
        for (const auto& w : bench.device().write_trace()) {
            // Config dword 0x68 is checked apart from the mask writes; every other write must be
            // the value 1 to the row's mask registers.
            if (w.offset != 0x68) {
                written.push_back(w.offset);
                EXPECT_EQ(w.value, 1u);
            }
        }
        EXPECT_EQ(written, row.masked) << row.name;
        EXPECT_EQ(bench.device().config_dword(0x68) & 2, 2u);
        EXPECT_EQ(ctx->interrupts_enabled, 0);

        bench.device().clear_traces();
        EXPECT_EQ(enable_interrupts(ctx), 0u);
        // Enabling clears both bits 0 and 1 of config dword 0x68.
        EXPECT_EQ(bench.device().config_dword(0x68) & 3, 0u) << row.name;
        EXPECT_EQ(ctx->interrupts_enabled, 1);
        EXPECT_FALSE(bench.chip().vector_masked(0));
        // Already unmasked: nothing more.
        bench.device().clear_traces();
        // With the flag already set, enable_interrupts writes nothing at all.
        enable_interrupts(ctx);
        EXPECT_TRUE(bench.device().write_trace().empty());
        // The sync variant still sets bit 0 of 0x68.
        EXPECT_EQ(enable_interrupts_sync(ctx), 0u);
        EXPECT_EQ(bench.device().config_dword(0x68) & 1, 1u);
    }
}

TEST(ChipInterrupts, CoalescingProfilesAndTheirRegisters) {
    IrqBench bench(0x4700, 0x002);
    AdapterContext* ctx = bench.ctx();
    ctx->kw_RxCoalescingTicks = 360;
    ctx->kw_TxMaxCoalescedFrames = 75;
    ctx->kw_RxAltCoalescingTicks = 400;
    // Profile 1 takes the primary receive ticks and the transmit frame keyword.
    coalesce_profile_apply(ctx, 1);
    EXPECT_EQ(bench.device().register_value(0x3c08), 360u);
    EXPECT_EQ(bench.device().register_value(0x3c14), 75u);
    ctx->slow_clock_10m = 1;
    // Profile 2 uses the alternate ticks, 400, divided by 10 on the slowed clock to give 40.
    coalesce_profile_apply(ctx, 2);
    EXPECT_EQ(bench.device().register_value(0x3c08), 40u) << "ticks divided by 10 on the slowed clock";
    coalesce_profile_apply(ctx, 0);
    // Profile 0 writes 1 tick and zero to 0x3c20.
    EXPECT_EQ(bench.device().register_value(0x3c08), 1u);
    EXPECT_EQ(bench.device().register_value(0x3c20), 0u);

    // Multi-vector RSS with several send rings: every vector's send-frames register holds the keyword.
    ctx->multi_vector = 1;
    ctx->rss_on = 1;
    ctx->multiple_send_rings = 1;
    for (ULONG profile : {0u, 1u, 2u}) {
        coalesce_profile_apply(ctx, profile);
        // Vector i's send-frames register is at 0x3d8c + 0x18 * i, so vector 3's is 0x3dd4; all
        // profiles write the keyword there.
        for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(bench.device().register_value(0x3d8c + 0x18 * i), 75u);
    }
}

// One simulated second of traffic and the moderation level expected after it.
struct Second {
    ULONG bytes;
    ULONG interrupts;
    ULONG expect_level;
};

TEST(ChipInterrupts, AdaptiveModerationFollowsSimulatedSeconds) {
    IrqBench bench;
    AdapterContext* ctx = bench.ctx();
    ctx->kw_InterruptModerationMode = KEYWORD_NOT_SET;
    ctx->kw_TxClearTicksOnBd = 1;
    ctx->moderation_rate_threshold = 45000;
    ctx->coalesce_mode_bits = 0x500;
    // Bytes are split between receive and transmit with any odd byte on transmit: 25,000,001 gives
    // 12,500,000 and 12,500,001.
    auto run_second = [&](ULONG bytes, ULONG interrupts) {
        ctx->interval_rx_bytes = bytes / 2;
        ctx->interval_tx_bytes = bytes - bytes / 2;
        ctx->vector_interrupts[0] = interrupts;
        // Each call adds 200 ms to the window, and the fifth reaches 1000 ms and runs the
        // evaluation.
        for (int i = 0; i < 5; ++i) adaptive_moderation_run(ctx, 200);  // "GenTimeoutMs" 200: every fifth call
    };
    const std::vector<Second> seconds = {
        {10'000'000, 60'000, 0},  // little traffic: level 0 whatever the rate
        {25'000'000, 45'000, 0},  // exactly 25 MB counts as high, a rate equal to the threshold does not switch
        {30'000'000, 50'000, 1},  // high and fast: the high-load profile
        {30'000'000, 50'000, 1},
        {10'000'000, 2'000, 0},   // quiet again
    };
    for (const Second& s : seconds) {
        bench.device().clear_traces();
        run_second(s.bytes, s.interrupts);
        EXPECT_EQ(ctx->moderation_level, s.expect_level) << s.bytes << " bytes, " << s.interrupts << " interrupts";
    }
    // total_interrupts adds every second's vector 0 count.
    EXPECT_EQ(ctx->total_interrupts, 60'000u + 45'000u + 50'000u + 50'000u + 2'000u);
    EXPECT_EQ(ctx->coalesce_mode_bits & 0x400, 0x400u) << "back at level 0 with clear-ticks-on-send";

    // With 300 ms a second is four calls, and the 200 ms beyond it are dropped.
    ctx->moderation_window_ms = 0;
    // Each call adds its length to the window: three calls leave 900.
    for (int i = 0; i < 3; ++i) adaptive_moderation_run(ctx, 300);
    EXPECT_EQ(ctx->moderation_window_ms, 900u);
    adaptive_moderation_run(ctx, 300);
    EXPECT_EQ(ctx->moderation_window_ms, 0u);

    // A fixed mode applies its profile every second and leaves the mode register alone.
    ctx->kw_InterruptModerationMode = 2;
    bench.device().clear_traces();
    run_second(30'000'000, 90'000);
    EXPECT_TRUE(bench.device().writes_to(0x3c00).empty());
    EXPECT_FALSE(bench.device().writes_to(0x3c08).empty());
    bench.device().clear_traces();
    // With a fixed mode set, both switches leave the chip untouched.
    interrupt_moderation_on(ctx);
    interrupt_moderation_off(ctx);
    EXPECT_TRUE(bench.device().write_trace().empty()) << "the OID switches act only in adaptive mode";
}

TEST(ChipInterrupts, RssTableWritesBoundedEntriesAndKey) {
    IrqBench bench(0x4700, 0x002);
    AdapterContext* ctx = bench.ctx();
    ctx->kw_NumRssQueues = 4;
    ctx->group0_processor_count = 8;
    // Processor p maps to (p % 4) + 1, and the ring written is one less, so processors 0 to 3 give
    // ring nibbles 0, 1, 2 and 3.
    for (ULONG p = 0; p < PROCESSOR_MAP_SIZE; ++p) ctx->processor_map[p] = (p % 4) + 1;
    std::vector<PROCESSOR_NUMBER> table(128);
    for (USHORT i = 0; i < 128; ++i) table[i] = {0, static_cast<UCHAR>(i % 8), 0};
    std::vector<UCHAR> key(48);
    for (UCHAR i = 0; i < 48; ++i) key[i] = i;

    EXPECT_EQ(set_rss_indirection_table(ctx, 0x30000, table.data(), 4, key.data(), 40), 0u);
    // Four entries become one nibble each, entry 0 highest, giving 0x0123.
    EXPECT_EQ(bench.device().register_value(0x630), 0x0123u);
    // Flags 0x30000 select these hash bits in rx_mode.
    EXPECT_EQ(ctx->rx_mode & 0xff0000, 0x230000u | 0x800000u);
    // Key bytes are packed four to a register with the first byte highest. Bytes 0 to 3 give
    // 0x00010203, and bytes 36 to 39 at 0x670 + 0x24 give 0x24252627.
    EXPECT_EQ(bench.device().register_value(0x670), 0x00010203u);
    EXPECT_EQ(bench.device().register_value(0x694), 0x24252627u);

    bench.device().clear_traces();
    EXPECT_EQ(set_rss_indirection_table(ctx, 0x10000, table.data(), 128, key.data(), 48), 0u);
    // A full 128-entry table still takes a single write to 0x66c.
    EXPECT_EQ(bench.device().writes_to(0x66c).size(), 1u);
    // A 48-byte key stops after the 40th byte, so nothing reaches 0x698.
    EXPECT_TRUE(bench.device().writes_to(0x670 + 40).empty()) << "the key is cut at 40 bytes";
    EXPECT_EQ(ctx->rx_mode & 0x700000, 0x700000u);

    // Processors outside the map serve no ring; an uneven table is repeated to the next size the chip steers by.
    std::vector<PROCESSOR_NUMBER> far = {{9, 0, 0}, {0, 200, 0}, {0, 1, 0}};
    EXPECT_EQ(set_rss_indirection_table(ctx, 0x10000, far.data(), 3, nullptr, 0), 0u);
    // The two outside processors read as 3 and processor 1 as 1, and the three entries are
    // repeated as the first, second, third and first again: 0x3313.
    EXPECT_EQ(bench.device().register_value(0x630) & 0xffff, 0x3313u);
    EXPECT_EQ(ctx->rx_mode & 0x700000, 0x200000u);
    ctx->kw_NumRssQueues = 0;
    // With no queue count set and 300 entries, the call still returns 0.
    EXPECT_EQ(set_rss_indirection_table(ctx, 0x10000, table.data(), 300, key.data(), 0), 0u);
    rss_hash_disable(ctx);
    // Disabling clears all the hash bits in rx_mode, 0x7f0000.
    EXPECT_EQ(ctx->rx_mode & 0x7f0000, 0u);
}

TEST(ChipInterrupts, ReturnRingIndexFromTheLayoutOfTheChip) {
    {
        IrqBench bench(0x4760, 0x001);
        // On 0x4760 ring 1's index is a little-endian 16-bit value at status byte 8: 0x34 then
        // 0x12 give 0x1234.
        bench.status[0x08] = 0x34;
        bench.status[0x09] = 0x12;
        EXPECT_EQ(read_ring_index(bench.ctx(), 1), 0x1234);
    }
    {
        IrqBench bench(0x4630, 0x002);
        // On 0x4630 ring 1's index is the single byte at 0x14.
        bench.status[0x14] = 0x77;
        EXPECT_EQ(read_ring_index(bench.ctx(), 1), 0x77);
    }
    IrqBench bench(0x4700, 0x002);
    std::vector<UCHAR> vector_block(128, 0);
    bench.ctx()->multi_vector = 1;
    bench.ctx()->vector_status_block[2] = vector_block.data();
    // In multi-vector mode ring 2 reads byte 0x0e of its vector's own block.
    vector_block[0x0e] = 9;
    vector_block[4] = 0x5a;
    EXPECT_EQ(read_ring_index(bench.ctx(), 2), 9);
    // Reading the index also stores byte 4 of that block in the top byte of vector_ack[3].
    EXPECT_EQ(bench.ctx()->vector_ack[3], 0x5a000000u);
    EXPECT_EQ(read_ring_index(bench.ctx(), 7), 0) << "only rings 0-3 on this path";
    bench.ctx()->vector_status_block[2] = nullptr;
}

struct PostBench : IrqBench {
    PostBench(std::uint16_t device_id, ULONG standard, ULONG jumbo) : IrqBench(device_id, 0x002) {
        const ULONG count = standard + jumbo;
        // Records are RX_RECORD_SIZE bytes each, in one array shared by both types.
        records.assign(count * RX_RECORD_SIZE, 0);
        rings.assign(512 * 64, 0);
        AdapterContext* c = ctx();
        c->packet_records = records.data();
        c->packet_records_size = static_cast<ULONG>(records.size());
        c->rx_records = reinterpret_cast<RxBuffer*>(records.data());
        c->rx_record_count = count;
        c->std_ring = rings.data();
        // The jumbo ring starts halfway through the buffer: 512 standard entries of 32 bytes and
        // 256 jumbo entries of 64 bytes are 16384 bytes each.
        c->jumbo_ring = rings.data() + 512 * 32;
        c->std_ring_mask = 511;
        c->jumbo_ring_mask = 255;
        c->jumbo_buf_size = 9024;
        for (ULONG i = 0; i < count; ++i) {
            RxBuffer* r = rx_record_at(c, i);
            r->type = i < standard ? RX_RECORD_STANDARD : RX_RECORD_JUMBO;
            // Record i's address is 0x1000 * (i + 1) with high word 1, so record 5 is at
            // 0x100006000.
            r->physical_low = 0x1000 * (i + 1);
            r->physical_high = 1;
            r->next = nullptr;
            // Records are appended at the tail, so the free list runs in index order.
            if (c->rx_free_tail != nullptr) c->rx_free_tail->next = r; else c->rx_free_head = r;
            c->rx_free_tail = r;
            ++c->rx_free_count;
        }
    }
    // The context's pointers are cleared before the vectors they point into are freed.
    ~PostBench() {
        AdapterContext* c = ctx();
        c->packet_records = nullptr;
        c->rx_records = nullptr;
        c->std_ring = c->jumbo_ring = nullptr;
        c->rx_free_head = c->rx_free_tail = nullptr;
    }
    std::vector<UCHAR> records;
    std::vector<UCHAR> rings;
};

TEST(ChipInterrupts, PostingWritesDescriptorsAndTheProducerMailboxes) {
    PostBench bench(0x46A0, 20, 0);
    EXPECT_EQ(post_rx_buffers(bench.ctx(), TRUE), 0u);
    // The producer mailbox is written after each 8 descriptors and once more for the remainder: 8,
    // 16, then 20.
    EXPECT_EQ(bench.device().writes_to(REG_STD_PRODUCER), (std::vector<std::uint32_t>{8, 16, 20}));
    EXPECT_EQ(bench.ctx()->std_posted, 20u);
    // Standard descriptors are 32 bytes, so slot 5 starts at byte 160.
    const auto* d = reinterpret_cast<const StandardRxDescriptor*>(bench.rings.data() + 32 * 5);
    EXPECT_EQ(d->address_high, 1u);
    EXPECT_EQ(d->address_low, 0x6000u);
    EXPECT_EQ(d->length, 1536);
    EXPECT_EQ(d->index, 5);
    EXPECT_EQ(d->flags, RX_FLAGS_STANDARD);
    // The cookie is record 5's byte offset in the record array.
    EXPECT_EQ(d->cookie, 5 * RX_RECORD_SIZE);
    EXPECT_EQ(rx_record_at(bench.ctx(), 5)->posted_index, 5u);
    EXPECT_EQ(bench.ctx()->rx_free_count, 0u);
}

TEST(ChipInterrupts, JumboPostingAndAnUnknownRecordStopThePass) {
    PostBench bench(0x4700, 2, 2);
    // Record 3 gets a type the poster does not know, after two standard records and one jumbo.
    rx_record_at(bench.ctx(), 3)->type = 7;
    // The pass stops with 1 at the unknown record, yet still writes the producers for what it
    // posted.
    EXPECT_EQ(post_rx_buffers(bench.ctx(), TRUE), 1u);
    EXPECT_EQ(bench.device().writes_to(REG_STD_PRODUCER), std::vector<std::uint32_t>{2});
    EXPECT_EQ(bench.device().writes_to(REG_JUMBO_PRODUCER), std::vector<std::uint32_t>{1});
    const auto* jumbo = reinterpret_cast<const StandardRxDescriptor*>(bench.ctx()->jumbo_ring + 32);
    EXPECT_EQ(jumbo->flags, RX_FLAGS_JUMBO) << "the second half of the 64-byte entry";
    EXPECT_EQ(jumbo->length, 9024);
}

TEST(ChipInterrupts, DefaultVectorLinkAttention) {
    IrqBench bench(0x4640, 0x201);
    AdapterContext* ctx = bench.ctx();
    ctx->kw_LinkChngMode = 2;
    ctx->speed_duplex_setting = 0xfffe;
    // Status byte 0 set to 2 raises link attention; status byte 0x10 makes one descriptor appear
    // on return ring 0.
    bench.status[0] = 2;
    // Return ring 0 holds one descriptor (naming no buffer): the receive pass takes it and moves the consumer.
    std::vector<UCHAR> return_ring(4 * 32, 0);
    ctx->return_rings[0].base = return_ring.data();
    ctx->return_rings[0].mask = 3;
    bench.status[0x10] = 1;
    EXPECT_EQ(default_vector_work(ctx), 0u);
    // The link attention is acknowledged by writing 0x18 to 0x404.
    EXPECT_EQ(bench.device().writes_to(0x404), std::vector<std::uint32_t>{0x18});
    // Status byte 0 is rewritten to 1 once the attention is taken.
    EXPECT_EQ(bench.status[0], 1);
    // The link set-up quiets the MAC's link events first (0x408 = 0): it did not run for a loopback setting.
    EXPECT_TRUE(bench.device().writes_to(0x408).empty());
    EXPECT_EQ(bench.device().writes_to(0x284), std::vector<std::uint32_t>{1}) << "receive ring 0 was served";
    // The descriptor names no buffer, so it is counted as bad.
    EXPECT_EQ(ctx->rx_bad_descriptors, 1u);

    ctx->speed_duplex_setting = 0;
    bench.status[0] = 2;
    // A return of 1 asks for a link set-up.
    EXPECT_EQ(default_vector_work(ctx), 1u) << "a set-up is asked for";
    EXPECT_TRUE(bench.device().writes_to(0x408).empty()) << "the link work item sets the link up, not the DPC";
    EXPECT_NE(ctx->link_work_requests, 0u);
    EXPECT_EQ(bench.status[0], 1);
    ctx->return_rings[0].base = nullptr;
}

TEST(ChipInterrupts, StatisticsCounters) {
    IrqBench bench(0x4640, 0x301);  // no auto-power-down bracket to count
    auto put = [&](ULONG at, ULONG64 v) {
        // A counter is two 32-bit words, the upper first, each stored little-endian: 0x100000000
        // puts 01 00 00 00 at at and zeros at at + 4.
        for (int i = 0; i < 4; ++i) bench.stats[at + i] = static_cast<UCHAR>(v >> (32 + 8 * i));
        for (int i = 0; i < 4; ++i) bench.stats[at + 4 + i] = static_cast<UCHAR>(v >> (8 * i));
    };
    put(0x118, 0x100000000ull);
    put(0x120, 5);
    put(0x128, 7);
    put(0x5a0, 2);
    ULONG64 value = 99;
    EXPECT_EQ(read_stat_counter(bench.ctx(), 1, &value), 0u);
    // Counter 1 adds the words at 0x118, 0x120 and 0x128 and subtracts the one at 0x5a0.
    EXPECT_EQ(value, 0x100000000ull + 5 + 7 - 2) << "frames received less those dropped for lack of buffers";
    EXPECT_EQ(read_stat_counter(bench.ctx(), 26, &value), 0u);
    EXPECT_EQ(value, 0u);
    value = 99;
    // Counter 27 fails with 1 but still zeroes the output.
    EXPECT_EQ(read_stat_counter(bench.ctx(), 27, &value), 1u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(read_stat_counter(bench.ctx(), 70, &value), 1u);
    bench.ctx()->byte_counters[5][0] = 1;
    bench.ctx()->byte_counters[5][1] = 2;
    // Counter 69 combines byte_counters[5][0] as the upper word and [1] as the lower, giving
    // 0x100000002.
    EXPECT_EQ(read_stat_counter(bench.ctx(), 69, &value), 0u);
    EXPECT_EQ(value, 0x100000002ull);

    const std::uint64_t reads = bench.device().register_reads();
    clear_mac_statistics(bench.ctx());
    // Clearing the MAC statistics reads 30 registers.
    EXPECT_EQ(bench.device().register_reads() - reads, 30u);
}

}  // namespace chip_interrupts_test
