// Interrupts and DPCs: claiming by state, the bounded default loop with its tag acknowledgement, the chip
// interrupting again on a stale tag, the storm guard and one DPC per processor under receive-side scaling.
#include "datapath_fixture.h"
#include "miniport/interrupts.h"

namespace {

using eth_test::DataPathTest;

class InterruptsTest : public DataPathTest {
protected:
    struct Isr {
        BOOLEAN claimed;
        BOOLEAN queue_default;
    };
    Isr run_isr() {
        Isr result{};
        machine.run_on(0, DEVICE_LEVEL, [&] {
            ULONG targets = 0;
            result.claimed = interrupt_isr(context(), &result.queue_default, &targets);
        });
        return result;
    }
};

TEST_F(InterruptsTest, LineInterruptIsClaimedOrNotByState) {
    start(eth_test::board(eth_test::kLegacy3));
    AdapterContext* ctx = context();
    ASSERT_NE(ctx->interrupt_type, NDIS_CONNECT_MESSAGE_BASED);
    struct Row {
        const char* name;
        ULONG state;
        bool line_asserted;
        BOOLEAN claimed;
        BOOLEAN dpc;
        std::vector<std::uint32_t> mailbox;  // writes to 0x204
    };
    const UCHAR tag = ctx->status_block[4];
    const Row rows[] = {
        {"initialising", ADAPTER_STATE_INITIALISING, true, FALSE, FALSE, {1}},
        {"diagnostic, not ours", ADAPTER_STATE_DIAGNOSTIC, false, FALSE, FALSE, {}},
        {"diagnostic", ADAPTER_STATE_DIAGNOSTIC, true, TRUE, FALSE, {1, ULONG{tag} << 24}},
        {"running, not ours", ADAPTER_STATE_RUNNING, false, FALSE, FALSE, {}},
        {"running", ADAPTER_STATE_RUNNING, true, TRUE, TRUE, {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctx->AdapterState = row.state;
        ctx->status_block[0] = 1;  // updated
        ctx->dpcs_queued = 0;
        if (row.line_asserted) {
            nic->slot().raise_line();
        } else {
            nic->slot().lower_line();
        }
        nic->clear_traces();
        const Isr isr = run_isr();
        EXPECT_EQ(isr.claimed, row.claimed);
        EXPECT_EQ(isr.queue_default, row.dpc);
        EXPECT_EQ(nic->writes_to(0x204), row.mailbox);
    }
    nic->slot().lower_line();
    ctx->AdapterState = ADAPTER_STATE_RUNNING;
    ctx->dpcs_queued = 0;
    ctx->interrupts_enabled = 0;
    nic->slot().raise_line();
    EXPECT_FALSE(run_isr().claimed) << "interrupts disabled";
    ctx->interrupts_enabled = 1;
    ctx->hold_off = 1;
    EXPECT_FALSE(run_isr().claimed) << "held off after a storm";
    ctx->hold_off = 0;
    nic->slot().lower_line();
    machine.run_until_idle();
    finish();
}

// Every frame the chip reports brings the next one: the default loop runs "DpcLoopCnt" + 1 passes (or one, at the
// time limit or without tagged status), acknowledges with an older tag, and the chip interrupts again. Nothing is
// lost.
TEST_F(InterruptsTest, DefaultLoopStopsAtItsLimitsAndTheChipInterruptsAgain) {
    struct Row {
        const char* name;
        ULONG loop_count;
        ULONG time_limit_us;
        ULONG tagged;
        std::uint64_t dpcs;  // for 30 frames
    };
    const Row rows[] = {
        // 4 frames per DPC: 7 x 4 + 2; the last of those saw the status updated after its ISR (bit 0 set) and
        // acknowledged with tag - 1, so one more DPC finds nothing left.
        {"three rounds", 3, 10000, 1, 9},
        {"default", 20, 10000, 1, 3},  // 21 + 9 + the empty one
        {"no rounds", 0, 10000, 1, 30},
        {"time limit 0", 20, 0, 1, 30},
        {"untagged", 20, 10000, 0, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        eth_test::default_keywords();
        eth_test::keywords().kw_DpcLoopCnt = row.loop_count;
        eth_test::keywords().kw_DPCTimeLimitUSec = row.time_limit_us;
        eth_test::keywords().kw_UseTaggedStatus = row.tagged;
        start(eth_test::board(eth_test::kVelka));
        int fed = 1;
        datapath().on_return_consumer = [&](unsigned, std::uint32_t) {
            if (fed < 30) datapath().receive(eth_test::plain_frame(80, static_cast<UCHAR>(fed++)));
        };
        const std::uint64_t before = interrupt()->dpc_calls;
        const std::uint64_t rearmed = nic->chip().rings().stale_reraises();
        datapath().receive(eth_test::plain_frame(80, 0));
        machine.run_until_idle();
        EXPECT_EQ(adapter->receives().size(), 30u);
        EXPECT_EQ(interrupt()->dpc_calls - before, row.dpcs);
        EXPECT_EQ(nic->chip().rings().stale_reraises() - rearmed, row.dpcs - 1) << "one for each DPC that left work";
        if (row.tagged != 0) {
            EXPECT_EQ(nic->chip().acknowledged_tag(0), nic->chip().rings().status_tag()) << "the last DPC caught up";
        }
        datapath().on_return_consumer = nullptr;
        finish();
        wire.clear();
    }
}

// Five DPCs in a row that ran out of rounds, with "EnableAirBag0": the vector stays masked and the watchdog
// re-arms it after 10 ms.
TEST_F(InterruptsTest, StormGuardHoldsTheVectorOffForTenMilliseconds) {
    eth_test::keywords().kw_EnableAirBag0 = 1;
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    nic->clear_traces();
    for (ULONG storm = 1; storm <= 5; ++storm) {
        ctx->out_of_rounds = 1;
        ctx->dpcs_queued = 1;
        machine.run_on(0, DISPATCH_LEVEL, [&] { interrupt_dpc(ctx, nullptr, nullptr, nullptr); });
    }
    EXPECT_EQ(ctx->storm_count, 1u);
    EXPECT_EQ(ctx->hold_off, 1);
    EXPECT_EQ(nic->writes_to(0x204).size(), 4u) << "the fifth DPC leaves the vector masked";
    machine.advance(9'000'000);
    EXPECT_EQ(ctx->hold_off, 1);
    machine.advance(2'000'000);
    EXPECT_EQ(ctx->hold_off, 0);
    EXPECT_EQ(nic->writes_to(0x204).size(), 5u) << "re-armed by the vector watchdog";
    finish();
}

TEST_F(InterruptsTest, ReceiveScalingQueuesOneDpcPerProcessorWithWork) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    ASSERT_EQ(ctx->multi_vector, 0);
    ctx->rss_on = 1;
    ctx->kw_NumRssQueues = 2;
    ctx->processor_map[0] = 1;  // processor 0 serves return ring 0
    ctx->processor_map[1] = 2;  // processor 1 serves return ring 1
    devices::EthRxMeta ring1;
    ring1.ring = 1;
    const std::uint64_t before = interrupt()->dpc_calls;
    datapath().receive(eth_test::plain_frame(90, 1));
    datapath().receive(eth_test::plain_frame(91, 2), ring1);
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 2u);
    EXPECT_EQ(interrupt()->dpc_calls - before, 2u) << "one DPC on each processor";
    EXPECT_EQ(ctx->pending_mask, 0x3u);
    EXPECT_EQ(ctx->dpcs_queued, 0);
    ctx->rss_on = 0;
    finish();
}

}  // namespace
