// Chip reset: the boot-code handshake, processor halts, block control, the MAC stop and the complete reset.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip_bench.h"
#include "platform/irql.h"

namespace chip_reset_test {

using chip_test::board_of;
using chip_test::ChipBench;

devices::EthBoard reset_board(std::uint16_t device = 0x4640, std::uint32_t revision = 0x201) {
    auto board = board_of(device, revision);
    board.chip.phy.id2 = sarv_ids::phy_mii2_of(0x2A00C010);
    board.chip.phy.id3 = sarv_ids::phy_mii3_of(0x2A00C010);
    return board;
}

struct ResetBench : ChipBench {
    explicit ResetBench(const devices::EthBoard& board = reset_board()) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
    }
};

// Receive records the reset waits for, some of them still with NDIS.
struct Records {
    Records(AdapterContext* ctx, ULONG count, ULONG on_free_list) : storage(count * RX_RECORD_SIZE) {
        ctx->packet_records = storage.data();
        ctx->packet_records_size = static_cast<ULONG>(storage.size());
        ctx->rx_records = reinterpret_cast<RxBuffer*>(storage.data());
        ctx->rx_record_count = count;
        ctx->total_rx_desc = count;
        // Records are 128 bytes apart: address them one by one (RxBuffer is smaller).
        for (ULONG i = 0; i < count; ++i) record(i)->type = RX_RECORD_STANDARD;
        for (ULONG i = 0; i < on_free_list; ++i) {
            RxBuffer* r = record(count - 1 - i);  // freed in the reverse order
            r->next = nullptr;
            if (ctx->rx_free_tail != nullptr) {
                ctx->rx_free_tail->next = r;
            } else {
                ctx->rx_free_head = r;
            }
            ctx->rx_free_tail = r;
            ++ctx->rx_free_count;
        }
        this->ctx = ctx;
    }
    ~Records() {
        ctx->packet_records = nullptr;
        ctx->rx_records = nullptr;
        ctx->rx_record_count = 0;
        ctx->rx_free_head = ctx->rx_free_tail = nullptr;
        ctx->rx_free_count = 0;
    }
    RxBuffer* record(ULONG i) { return reinterpret_cast<RxBuffer*>(storage.data() + i * RX_RECORD_SIZE); }
    std::vector<RxBuffer*> free_list() const {
        std::vector<RxBuffer*> list;
        for (RxBuffer* r = ctx->rx_free_head; r != nullptr; r = r->next) list.push_back(r);
        return list;
    }
    std::vector<UCHAR> storage;
    AdapterContext* ctx = nullptr;
};

TEST(ChipReset, BootCodeThatNeverAnswersEndsThePollAfterItsCount) {
    ResetBench bench;
    bench.chip().faults().bootcode_silent = true;
    fw_write_reset_signature(bench.ctx());
    reg_write(bench.ctx(), 0x6804, 0x4000001);
    const std::uint64_t start = bench.now();
    fw_poll_boot_done(bench.ctx());
    EXPECT_EQ(bench.now() - start, 20000u * 40'000u);
    EXPECT_EQ(bench.device().nic_memory(0xb50), sarv_ids::kBootSignature);
}

TEST(ChipReset, CompleteResetHandsTheChipBackToTheBootCodeAndRestoresItsState) {
    ResetBench bench;
    AdapterContext* ctx = bench.ctx();
    bench.device().clear_traces();
    const std::uint64_t start = bench.now();
    EXPECT_EQ(chip_core_reset(ctx), 0u);
    EXPECT_LT(bench.now() - start, 100'000'000u);
    EXPECT_EQ(bench.chip().core_resets(), 1u);
    EXPECT_EQ(bench.device().nic_memory(0xc04), 4u) << "no management firmware: the driver-state word says so";
    EXPECT_EQ(bench.device().nic_memory(0xb50), ~sarv_ids::kBootSignature) << "the boot code answered the signature";
    EXPECT_EQ(bench.device().config_dword(0x68) & 0xffff, ctx->misc_host_ctrl);
    EXPECT_EQ(bench.device().config_dword(0x04) & 0xffff, ctx->pci_command & 0xffff);
    EXPECT_EQ(bench.device().config_dword(0x0c), ctx->pci_config_0c);
    EXPECT_EQ(ctx->nvram_if_ready, 0u);
    EXPECT_EQ(bench.device().register_value(0x5000) & 0x400, 0u) << "processor A runs again";
    // The station address went back into slot 0 (high word bytes 0-1, low word bytes 2-5).
    ASSERT_FALSE(bench.device().writes_to(0x414).empty());
    EXPECT_EQ(bench.device().writes_to(0x410).back(), (ULONG{ctx->mac_addr[0]} << 8) | ctx->mac_addr[1]);
    EXPECT_EQ(ctx->reset_path, 2u);
    // The write DMA engine and the blocks were stopped before the reset.
    EXPECT_FALSE(bench.device().writes_to(0x5c00).empty());
}

TEST(ChipReset, ResetWhoseHandshakeNeverCompletesStillEndsInBoundedTime) {
    ResetBench bench;
    bench.chip().faults().bootcode_silent = true;
    const std::uint64_t start = bench.now();
    EXPECT_EQ(chip_core_reset(bench.ctx()), 0u);
    EXPECT_LT(bench.now() - start, 2'000'000'000u);
    EXPECT_NE(bench.device().nic_memory(0xb50), ~sarv_ids::kBootSignature);
}

// Receive buffers that NDIS still holds: a reset at PASSIVE waits for them (in sleeps), one at DISPATCH does not
// busy-wait for seconds; either way the rebuilt free list holds only buffers that are really free.
TEST(ChipReset, WaitForReceiveBuffersSleepsAtPassiveAndDoesNotSpinAtDispatch) {
    for (bool dispatch : {false, true}) {
        ResetBench bench;
        AdapterContext* ctx = bench.ctx();
        Records records(ctx, 8, 5);
        const std::uint64_t start = bench.now();
        KIRQL old = PASSIVE_LEVEL;
        if (dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(chip_core_reset(ctx), 0u);
        if (dispatch) KeLowerIrql(old);
        const std::uint64_t elapsed = bench.now() - start;
        if (dispatch) {
            EXPECT_LT(elapsed, 100'000'000u);
        } else {
            EXPECT_GE(elapsed, 50u * 200'000'000u);
        }
        const auto free = records.free_list();
        ASSERT_EQ(free.size(), 5u);
        for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(free[i], records.record(3 + i)) << "in record order";
    }
}

TEST(ChipReset, BlockControl) {
    ResetBench bench;
    AdapterContext* ctx = bench.ctx();
    bench.device().clear_traces();
    EXPECT_EQ(set_blocks_state(ctx, 0x400000, BLOCKS_DISABLE), 1u);
    EXPECT_TRUE(bench.device().write_trace().empty());

    // Block 0x200 is confirmed through 0x2400: it stops as soon as 0x2400 shows its bit clear.
    bench.chip().faults().stuck_blocks.insert(0x2800);
    bench.device().set_register(0x2400, 0);
    EXPECT_EQ(set_blocks_state(ctx, 0x200, BLOCKS_DISABLE), 0u);

    // A block that does not stop ends the call; the later bits are left alone.
    bench.chip().faults().stuck_blocks.insert(0x4800);
    bench.device().set_register(0x2c00, 6);
    EXPECT_EQ(set_blocks_state(ctx, 0x1 | 0x4, BLOCKS_DISABLE), 1u);
    EXPECT_EQ(bench.device().register_value(0x2c00), 6u);

    EXPECT_EQ(set_blocks_state(ctx, 0x4, 1), 0u);
    EXPECT_EQ(bench.device().register_value(0x2c00), 6u);
    EXPECT_EQ(set_blocks_state(ctx, 0x4, BLOCKS_DISABLE), 0u);
    EXPECT_EQ(bench.device().register_value(0x2c00), 4u);
}

TEST(ChipReset, ProcessorHalts) {
    {
        ResetBench bench(reset_board(0x4700, 0x001));
        bench.device().clear_traces();
        EXPECT_FALSE(cpu_halt(bench.ctx(), 2));
        EXPECT_TRUE(bench.device().write_trace().empty()) << "the newer families have no processor B to halt";
    }
    ResetBench bench;
    bench.device().set_register(0x5000, 0);
    EXPECT_FALSE(cpu_halt_all(bench.ctx(), 1));
    EXPECT_NE(bench.device().register_value(0x5000) & 0x400, 0u);
    bench.device().set_register(0x5000, 0);
    bench.chip().faults().processor_a_stuck = true;
    EXPECT_TRUE(cpu_halt_all(bench.ctx(), 1));
    EXPECT_EQ(bench.chip().nvram().grant_holder(), -1) << "the arbitration request is withdrawn";
}

// The MAC stop reclaims the buffers posted between the chip's consumer and the driver's producer, but only
// records whose posting still names that slot.
TEST(ChipReset, MacStopReclaimsPostedBuffersWhoseSlotsStillMatch) {
    ResetBench bench;
    AdapterContext* ctx = bench.ctx();
    Records records(ctx, 6, 0);
    std::vector<UCHAR> status(128, 0);
    std::vector<UCHAR> ring(32 * 8, 0);
    ctx->status_block = status.data();
    ctx->std_ring = ring.data();
    ctx->std_ring_entries = 8;
    // Slots 6, 7, 0, 1, 2 posted with records 0-4; record 3 was posted again since (its slot no longer matches).
    const ULONG slots[] = {6, 7, 0, 1, 2};
    for (ULONG r = 0; r < 5; ++r) {
        UCHAR* descriptor = ring.data() + 32 * slots[r];
        const ULONG cookie = r * RX_RECORD_SIZE;
        for (int b = 0; b < 4; ++b) descriptor[0x1c + b] = static_cast<UCHAR>(cookie >> (8 * b));
        records.record(r)->posted_descriptor = descriptor;
        records.record(r)->posted_index = slots[r];
    }
    records.record(3)->posted_index = 5;
    status[0] = 1;
    status[0x0a] = 6;  // the chip consumed up to slot 6
    ctx->std_producer = 3;
    // Return ring 0 holds one descriptor naming no buffer: the final receive pass takes it.
    std::vector<UCHAR> return_ring(4 * 32, 0xFF);
    ctx->return_rings[0].base = return_ring.data();
    ctx->return_rings[0].mask = 3;
    status[0x10] = 1;
    mac_stop(ctx);
    const auto free = records.free_list();
    EXPECT_EQ(free, (std::vector<RxBuffer*>{records.record(0), records.record(1), records.record(2),
                                            records.record(4)}));
    EXPECT_EQ(ctx->std_producer, 0u);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[0x0a], 0);
    EXPECT_EQ(ctx->rx_bad_descriptors, 1u) << "the final receive pass ran";
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
    ctx->return_rings[0].base = nullptr;
    ctx->status_block = nullptr;
    ctx->std_ring = nullptr;
}

}  // namespace chip_reset_test
