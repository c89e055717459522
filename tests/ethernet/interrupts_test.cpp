// Interrupts and DPCs: claiming by state, the bounded default loop with its tag acknowledgement, the chip
// interrupting again on a stale tag, the storm guard, one DPC per processor under receive-side scaling (one vector
// per ring and per send ring with message tables), and processor indexes beyond what a DPC mask holds.
#include "datapath_fixture.h"
#include "miniport/interrupts.h"

namespace interrupts_test {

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
        {"one round", 1, 10000, 1, 16},  // 2 frames per DPC: 15 DPCs and the empty one
        {"no rounds refused: the default", 0, 10000, 1, 3},
        {"time limit 0 refused: the default", 20, 0, 1, 3},
        {"time limit over 10000 refused: the default", 20, 10001, 1, 3},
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

// Stopping the interrupt sources with virtual machine queues under several vectors: each started queue's steering
// and rings are cleared and its queue disabled, and its block is asked for one last update with the mode word.
TEST_F(InterruptsTest, QueueVectorsAreStoppedOneByOneBeforeCoalescingStops) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    VmQueue one{VMQ_STATE_STARTED, 1}, two{VMQ_STATE_ALLOCATED, 2}, three{VMQ_STATE_STARTED, 3};
    ctx->multi_vector = 1;
    ctx->vmq_active = 1;
    ctx->rss_on = 0;
    ctx->vmq_queues[1] = &one;
    ctx->vmq_queues[2] = &two;
    ctx->vmq_queues[3] = &three;
    ctx->vmq_queue_count = 3;
    const ULONG mode = ctx->coalesce_mode_bits;
    nic->set_register(0x560, 0xE);
    nic->clear_traces();
    vector_coalescing_disable(ctx);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const auto& w : nic->write_trace()) writes.emplace_back(w.offset, w.value);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {0x5608, 0}, {0x560C, 0}, {0x2518, 0}, {0x2508, 0}, {0x560, 0xC},
        {0x5618, 0}, {0x561C, 0}, {0x2558, 0}, {0x2548, 0}, {0x560, 0x4},
        {0x3C00, mode | 0xA | 0x2000 | 0x8000}};
    EXPECT_EQ(writes, expected) << "queue 2 is only allocated";

    // A queue the chip never lets go: 5000 polls of 100 us below DISPATCH_LEVEL, the stretch's share at it.
    nic->set_register(0x240C, 0x8);
    std::uint64_t start_ns = machine.now_ns();
    vector_coalescing_disable(ctx);
    EXPECT_GE(machine.now_ns() - start_ns, 500'000'000u);
    start_ns = machine.now_ns();
    machine.run_on(0, DISPATCH_LEVEL, [&] { vector_coalescing_disable(ctx); });
    EXPECT_LT(machine.now_ns() - start_ns, 10'000'000u);
    nic->set_register(0x240C, 0);

    // No queue in the table: nothing is written.
    ctx->vmq_queue_count = 0;
    nic->clear_traces();
    vector_coalescing_disable(ctx);
    EXPECT_TRUE(nic->write_trace().empty());

    for (VmQueue*& queue : ctx->vmq_queues) queue = nullptr;
    ctx->multi_vector = 0;
    ctx->vmq_active = 0;
    finish();
}

// A board of the multi-vector families on a four-processor machine with its message table on: one status block,
// one vector and one processor per return ring and per send ring.
class MultiVectorTest : public DataPathTest {
protected:
    MultiVectorTest() : DataPathTest(four_processors()) {}
    static host::MachineConfig four_processors() {
        host::MachineConfig config;
        config.processors = 4;
        return config;
    }

    void start_multi_vector() {
        eth_test::keywords().kw_RSS = 1;
        eth_test::keywords().kw_TSS = 1;
        // The watchdog re-arms itself while the link is up: these tests run the scheduler until it is idle.
        eth_test::keywords().kw_GenTimeoutMs = 0;
        plug(eth_test::board(eth_test::kVelka));  // the bus turns the message table on before initialise
        ASSERT_NO_FATAL_FAILURE(bring_up());
        // Record where each message's DPC ran and what it handed to NDIS.
        original_dpc = interrupt()->characteristics.MessageInterruptDpcHandler;
        active = this;
        interrupt()->characteristics.MessageInterruptDpcHandler = recorded_dpc;
    }

    // Where each message's DPC ran (with processors interleaving, what it indicated is told by the rings).
    struct DpcRun {
        ULONG message;
        unsigned processor;
    };
    std::size_t completed_sends() {
        std::size_t n = 0;
        for (const auto& send : adapter->sends()) n += send.completed ? 1 : 0;
        return n;
    }
    static void recorded_dpc(NDIS_HANDLE context, ULONG message, PVOID dpc_context, PVOID throttle, PVOID reserved) {
        MultiVectorTest* self = active;
        self->runs.push_back({message, self->machine.current_processor()});
        self->original_dpc(context, message, dpc_context, throttle, reserved);
    }

    static inline MultiVectorTest* active = nullptr;
    MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER original_dpc = nullptr;
    std::vector<DpcRun> runs;
};

TEST_F(MultiVectorTest, EachReturnRingIsServedByItsOwnVectorOnItsOwnProcessor) {
    start_multi_vector();
    AdapterContext* ctx = context();
    ASSERT_EQ(ctx->interrupt_type, NDIS_CONNECT_MESSAGE_BASED);
    ASSERT_EQ(ctx->multi_vector, 1);
    ASSERT_EQ(ctx->rss_on, 1u);
    const std::uint64_t default_updates = nic->chip().rings().status_updates();
    for (unsigned ring = 0; ring < 4; ++ring) {
        devices::EthRxMeta meta;
        meta.ring = ring;
        datapath().receive(eth_test::plain_frame(100 + ring, static_cast<UCHAR>(ring)), meta);
    }
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 4u);
    EXPECT_EQ(nic->chip().rings().status_updates(), default_updates) << "the default block carried no ring work";
    // Vector r + 1 (message r + 1) goes to processor r, whose DPC serves only ring r.
    for (unsigned ring = 0; ring < 4; ++ring) {
        SCOPED_TRACE(ring);
        EXPECT_EQ(nic->chip().rings().vector_updates(ring + 1), 1u) << "the ring's own status block";
        EXPECT_EQ(ctx->return_rings[ring].consumer, 1u);
        std::size_t dpcs = 0;
        for (const DpcRun& run : runs) {
            if (run.message != ring + 1) continue;
            ++dpcs;
            EXPECT_EQ(run.processor, ring);
        }
        EXPECT_EQ(dpcs, 1u) << "one DPC for the vector";
        const eth_test::Bytes expected = eth_test::plain_frame(100 + ring, static_cast<UCHAR>(ring));
        bool found = false;
        for (const auto& received : adapter->receives()) found = found || received.frames[0] == expected;
        EXPECT_TRUE(found);
        EXPECT_EQ(nic->chip().acknowledged_tag(ring + 1), nic->chip().rings().vector_tag(ring + 1))
            << "acknowledged up to the block's tag";
    }
    active = nullptr;
    finish();
}

// A frame that arrives while the vector's DPC runs raises the tag past the one the DPC read: the vector is
// acknowledged with an older tag and interrupts again, and the frame is not left behind.
TEST_F(MultiVectorTest, AFrameArrivingDuringTheVectorsDpcBringsItsInterruptBack) {
    start_multi_vector();
    bool fed = false;
    datapath().on_return_consumer = [&](unsigned ring, std::uint32_t) {
        if (ring != 2 || fed) return;
        fed = true;
        devices::EthRxMeta meta;
        meta.ring = 2;
        datapath().receive(eth_test::plain_frame(80, 9), meta);
    };
    devices::EthRxMeta meta;
    meta.ring = 2;
    // A throttle of one list makes the DPC stop after its first round (the rounds bound of a limited ring).
    nic->slot().settings().throttle_max_nbls = 1;
    const std::uint64_t reraised = nic->chip().rings().stale_reraises();
    datapath().receive(eth_test::plain_frame(80, 8), meta);
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 2u);
    for (const DpcRun& run : runs) EXPECT_EQ(run.processor, 2u) << "message " << run.message;
    EXPECT_EQ(nic->chip().rings().stale_reraises() - reraised, 1u) << "acknowledged with the tag before the last";
    EXPECT_EQ(runs.size(), 2u) << "the interrupt came back once";
    EXPECT_EQ(nic->chip().acknowledged_tag(3), nic->chip().rings().vector_tag(3));
    datapath().on_return_consumer = nullptr;
    nic->slot().settings().throttle_max_nbls = NDIS_INDICATE_ALL_NBLS;
    active = nullptr;
    finish();
}

// One Velka board (its own subsystem vendor and identifier 0x8001) keeps one send ring once more than one RSS queue is
// configured; the same identifier under another vendor, another identifier, or one queue takes the four.
TEST_F(MultiVectorTest, TheSingleSendRingBoardIsKnownByItsVendorAndIdentifier) {
    struct Row {
        std::uint16_t subsystem_vendor, subsystem;
        ULONG queues;
        ULONG send_rings;
    };
    for (const Row row : {Row{sarv_ids::kVendorId, 0x8001, 2, 1}, Row{0x1F3E, 0x8001, 2, 4},
                          Row{sarv_ids::kVendorId, 0x8002, 2, 4}, Row{sarv_ids::kVendorId, 0x8001, 1, 4}}) {
        SCOPED_TRACE(testing::Message() << std::hex << row.subsystem_vendor << " " << row.subsystem << " "
                                        << row.queues);
        eth_test::default_keywords();
        eth_test::keywords().kw_RSS = 1;
        eth_test::keywords().kw_TSS = 1;
        eth_test::keywords().kw_NumRssQueues = row.queues;
        devices::EthBoard b = eth_test::board(eth_test::kVelka);
        b.subsystem_vendor_id = row.subsystem_vendor;
        b.subsystem_id = row.subsystem;
        plug(b);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(context()->send_ring_count, row.send_rings);
        finish();
    }
}

// Several send rings: a list hashed to ring t is sent on it and completed by vector t + 1's DPC on processor t.
TEST_F(MultiVectorTest, EachSendRingIsCompletedByItsOwnVector) {
    start_multi_vector();
    AdapterContext* ctx = context();
    ASSERT_EQ(ctx->multiple_send_rings, 1);
    ASSERT_EQ(ctx->send_ring_count, 4u);
    // The indirection table the RSS parameters would set: entry i on processor i, processor p serving ring p.
    ctx->rss_entries = 4;
    for (UCHAR i = 0; i < 4; ++i) {
        ctx->rss_table[i] = PROCESSOR_NUMBER{0, i, 0};
        ctx->processor_map[i] = i + 1u;
    }
    // The chip sends only once all four lists are on their rings, so the completions come from the interrupts.
    datapath().hold_transmit(true);
    for (ULONG hash = 0; hash < 4; ++hash) {
        host::SendOptions options;
        options.prepare = [hash](NET_BUFFER_LIST* nbl) { NET_BUFFER_LIST_SET_HASH_VALUE(nbl, hash); };
        adapter->send({eth_test::plain_frame(200, static_cast<UCHAR>(hash))}, options);
    }
    machine.run_until_idle();
    EXPECT_EQ(completed_sends(), 0u);
    datapath().hold_transmit(false);
    machine.run_until_idle();
    ASSERT_EQ(wire.size(), 4u);
    expect_all_completed();
    for (unsigned ring = 0; ring < 4; ++ring) {
        SCOPED_TRACE(ring);
        EXPECT_NE(datapath().send_consumer(ring), 0u) << "each send ring carried its list";
        EXPECT_EQ(nic->chip().rings().vector_updates(ring + 1), 1u);
        EXPECT_EQ(ctx->tx_rings[ring].consumer, datapath().send_consumer(ring)) << "its completions were taken";
        std::size_t dpcs = 0;
        for (const DpcRun& run : runs) {
            if (run.message != ring + 1) continue;
            ++dpcs;
            EXPECT_EQ(run.processor, ring);
        }
        EXPECT_EQ(dpcs, 1u);
    }
    active = nullptr;
    finish();
}

// Processor indexes beyond 32: the DPC goes to the processor that serves the ring, not to that index modulo 32
// (with the 6.20 call, whose mask holds 64), and below 6.20, whose answer holds 32, the ISR's processor serves it.
class WideMachineTest : public DataPathTest {
protected:
    WideMachineTest() : DataPathTest(forty_processors()) {}
    static host::MachineConfig forty_processors() {
        host::MachineConfig config;
        config.processors = 40;
        return config;
    }

    // Ring 1 is served by processor 36 and has a frame; returns the mask the ISR found.
    KAFFINITY frame_for_processor_36(USHORT ndis_minor) {
        machine.set_ndis_version(6, ndis_minor);
        eth_test::keywords().kw_RSS = 1;
        host::PciSlotSettings line;
        line.messages_allowed = false;
        start(eth_test::board(eth_test::kVelka), line);
        AdapterContext* ctx = context();
        EXPECT_EQ(ctx->multi_vector, 0);
        EXPECT_EQ(ctx->rss_on, 1u);
        ctx->kw_NumRssQueues = 2;
        ctx->processor_map[0] = 1;   // processor 0 serves return ring 0
        ctx->processor_map[36] = 2;  // processor 36 serves return ring 1
        devices::EthRxMeta ring1;
        ring1.ring = 1;
        datapath().receive(eth_test::plain_frame(90, 1), ring1);
        machine.run_until_idle();
        EXPECT_EQ(adapter->receives().size(), 1u);
        EXPECT_EQ(ctx->dpcs_queued, 0);
        EXPECT_EQ(nic->chip().acknowledged_tag(0), nic->chip().rings().status_tag()) << "nothing left behind";
        const KAFFINITY mask = ctx->pending_mask;
        ctx->rss_on = 0;
        finish();
        return mask;
    }
};

TEST_F(WideMachineTest, WithTheGroupCallTheDpcOfARingGoesToItsProcessorBeyond32) {
    EXPECT_EQ(frame_for_processor_36(20), (KAFFINITY{1} << 36) | 1);
}

TEST_F(WideMachineTest, BelowItTheProcessorThatRanTheIsrServesARingNoMaskCanName) {
    EXPECT_EQ(frame_for_processor_36(0), KAFFINITY{1}) << "processor 4 (36 modulo 32) is not asked";
}

}  // namespace interrupts_test
