// Pause, restart, reset and the hang check: what each waits for, what it completes (each list exactly once, the
// host refuses a second completion), and the recovery of a hung or DMA-failed controller.
#include "datapath_fixture.h"
#include "miniport/reset.h"

namespace pause_reset_test {

class PauseResetTest : public eth_test::DataPathTest {
protected:
    // The frames NDIS sees from now on, and the wire, pass both ways.
    void expect_traffic_both_ways(UCHAR seed) {
        const std::size_t received = adapter->receives().size();
        const std::size_t sent = wire.size();
        const eth_test::Bytes in = eth_test::plain_frame(200, seed);
        datapath().receive(in);
        adapter->send({eth_test::plain_frame(150, static_cast<UCHAR>(seed + 1))});
        machine.run_until_idle();
        ASSERT_EQ(adapter->receives().size(), received + 1);
        EXPECT_EQ(adapter->receives().back().frames[0], in);
        ASSERT_EQ(wire.size(), sent + 1);
        EXPECT_EQ(wire.back(), eth_test::plain_frame(150, static_cast<UCHAR>(seed + 1)));
        adapter->return_receives();
    }
    LONG receive_references() { return context()->receive_indication_count & ~0x40000000; }
};

// The halt's drain answers pending while a DPC holds the rings off: it sleeps 40 us and tries again, at most eight
// more times, before it takes the interrupt away. A hold that ends within those sleeps (each pass also stalls a
// little) ends while the interrupt is still registered; one that outlasts them by far does not.
TEST_F(PauseResetTest, TheHaltDrainWaitsEightSleepsForAHoldOffToEnd) {
    struct Row {
        ULONG ends_after_us;
        bool within_the_drain;
    };
    for (const Row row : {Row{100, true}, Row{300, true}, Row{1000, false}}) {
        SCOPED_TRACE(row.ends_after_us);
        start(eth_test::board(eth_test::kVelka));
        AdapterContext* ctx = context();
        ctx->hold_off = 1;
        bool ended = false, registered = false;
        const std::uint64_t id = machine.schedule_after(row.ends_after_us * host::kNsPerUs, DISPATCH_LEVEL, 0,
                                                        "hold-off ends", [&] {
                                                            ended = true;
                                                            registered = ctx->interrupt_handle != nullptr;
                                                            ctx->hold_off = 0;
                                                        });
        adapter->halt();
        if (!ended) machine.cancel(id);
        EXPECT_EQ(ended && registered, row.within_the_drain);
        finish();
    }
}

// A board whose subsystem vendor and subsystem identifiers differ from the chip's own: the initialisation and the
// core reset before the chip is left at halt write them back to configuration word 0x2C, subsystem identifier in the
// high half.
TEST_F(PauseResetTest, TheSubsystemIdentifiersAreWrittenBackInTheirOwnHalves) {
    start(eth_test::board_with_own_subsystem());
    const std::size_t at_start = nic->writes_to(0x2C).size();
    EXPECT_GE(at_start, 1u) << "by the initialisation";
    adapter->halt();
    const std::vector<std::uint32_t> written = nic->writes_to(0x2C);
    EXPECT_GT(written.size(), at_start) << "by the core reset";
    for (const std::uint32_t word : written) EXPECT_EQ(word, 0x91231F3Eu);
    finish();
}

TEST_F(PauseResetTest, PauseWithoutTrafficCompletesAtOnceAndRestartResumes) {
    start(eth_test::board(eth_test::kVelka));
    const std::uint64_t before = machine.now_ns();
    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(machine.now_ns(), before) << "nothing to wait for";
    EXPECT_EQ(context()->AdapterState, 9u);
    EXPECT_EQ(context()->receive_enabled, 0);
    EXPECT_EQ(context()->receive_indication_count, 1) << "the base reference only, indications off";
    datapath().receive(eth_test::plain_frame(120, 9));
    machine.run_until_idle();
    EXPECT_TRUE(adapter->receives().empty()) << "a paused adapter indicates nothing";

    EXPECT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->AdapterState, 0u);
    EXPECT_EQ(context()->receive_indication_count, 0x40000000 + 2);
    expect_traffic_both_ways(1);
    finish();
}

// The chip holds the sends; the pause waits until they are completed (each once, with success) and only then
// completes.
TEST_F(PauseResetTest, PauseCompletesOnlyOnceTheSendsAreDrained) {
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    const auto ids = adapter->send_lists({{eth_test::plain_frame(100, 1), eth_test::plain_frame(101, 2)},
                                          {eth_test::plain_frame(102, 3)}});
    machine.run_until_idle();
    ASSERT_EQ(adapter->outstanding_sends(), 2u);
    const std::uint64_t release_at = machine.now_ns() + 3 * host::kNsPerMs;
    machine.schedule_after(3 * host::kNsPerMs, PASSIVE_LEVEL, 0, "wire free again", [this] {
        datapath().hold_transmit(false);
    });
    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);  // the host refuses a pause with sends outstanding
    EXPECT_GE(machine.now_ns(), release_at);
    for (auto id : ids) EXPECT_EQ(adapter->send_record(id)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wire.size(), 3u);
    EXPECT_EQ(context()->AdapterState, 9u);
    EXPECT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    expect_traffic_both_ways(4);
    finish();
}

// Received lists NDIS still holds come back before the pause completes (the host returns them while it pauses).
TEST_F(PauseResetTest, PauseCompletesOnlyOnceTheReceivesAreBack) {
    start(eth_test::board(eth_test::kVelka));
    for (UCHAR i = 0; i < 5; ++i) datapath().receive(eth_test::plain_frame(90, i));
    machine.run_until_idle();
    ASSERT_EQ(adapter->held_receives(), 5u);
    EXPECT_EQ(receive_references(), 2 + 5);
    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->held_receives(), 0u);
    EXPECT_EQ(receive_references(), 1);
    finish();
}

// A reset of a running adapter re-initialises the chip and hands it back running; one of a paused adapter leaves it
// paused (no indications) until NDIS restarts it.
TEST_F(PauseResetTest, ResetKeepsRunningOrPausedAsItFoundTheAdapter) {
    start(eth_test::board(eth_test::kVelka));
    const std::size_t resets = nic->chip().core_resets();
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(adapter->reset(&addressing), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(addressing);
    EXPECT_GT(nic->chip().core_resets(), resets);
    EXPECT_EQ(context()->AdapterState, 0u);
    machine.run_until_idle();
    expect_traffic_both_ways(1);

    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(context()->AdapterState, 9u);
    EXPECT_EQ(context()->receive_enabled, 0);
    datapath().receive(eth_test::plain_frame(120, 7));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 1u) << "still the one from before the pause";
    EXPECT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    expect_traffic_both_ways(8);
    const auto& log = adapter->error_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& e) { return e.code == 0x40050010u; }), 2)
        << "one resetting entry per reset";
    finish();
}

// A reset while a set-power request is handled, or out of D0, answers success and does nothing.
TEST_F(PauseResetTest, ResetDuringAPowerTransitionDoesNothing) {
    start(eth_test::board(eth_test::kVelka));
    const std::size_t resets = nic->chip().core_resets();
    for (const bool transition : {true, false}) {
        SCOPED_TRACE(transition ? "set-power request" : "not in D0");
        if (transition) context()->power_transition_flags = 1;
        if (!transition) context()->device_power_state = 4;
        EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(nic->chip().core_resets(), resets);
        EXPECT_EQ(context()->AdapterState, 0u);
        context()->power_transition_flags = 0;
        context()->device_power_state = 1;
    }
    expect_traffic_both_ways(3);
    finish();
}

// A reset that has to wait for the link comes back through the reset-recovery timer; a restart NDIS sends while it
// runs pends and completes with it; a second reset meanwhile is told one is in progress.
TEST_F(PauseResetTest, RestartDuringAResetCompletesWithTheReset) {
    start(eth_test::board(eth_test::kVelka));
    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    devices::EthCopperPartner gone{};
    gone.cable = false;
    nic->chip().set_partner(gone);  // the link is still indicated up: the reset waits for the recovery timer
    NDIS_STATUS restart_status = 0xFFFFFFFF;
    NDIS_STATUS second_reset = 0;
    machine.schedule_after(1 * host::kNsPerMs, PASSIVE_LEVEL, 0, "NDIS restarts", [&] {
        EXPECT_EQ(context()->AdapterState, 0xFFFFFFFFu);
        BOOLEAN addressing = FALSE;
        second_reset = miniport_reset(context(), &addressing);
        restart_status = adapter->restart();
    });
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(second_reset, NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(restart_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->restart_completions(), 1);
    EXPECT_EQ(adapter->reset_completions(), 1);
    EXPECT_EQ(context()->AdapterState, 0u);
    finish();
}

// Surprise removal with lists in every place: held by the chip (one with two NET_BUFFERs), waiting for a record,
// still on the pending list. Each is completed exactly once, those the chip never sent as media disconnected, and
// the halt that follows touches no register and finds nothing outstanding.
TEST_F(PauseResetTest, SurpriseRemovalCompletesEveryListExactlyOnce) {
    eth_test::keywords().kw_TransmitBuffers = 2;
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    const auto held = adapter->send_lists({{eth_test::plain_frame(100, 1), eth_test::plain_frame(100, 2)}});
    const auto queued = adapter->send({eth_test::plain_frame(70, 3), eth_test::plain_frame(71, 4)});
    machine.run_until_idle();
    ASSERT_EQ(adapter->outstanding_sends(), 3u);
    nic->surprise_remove();
    adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(adapter->outstanding_sends(), 0u);
    EXPECT_EQ(adapter->send_record(held[0])->status, NDIS_STATUS_SUCCESS);
    for (auto id : queued) EXPECT_EQ(adapter->send_record(id)->status, static_cast<NDIS_STATUS>(0xC023001F));
    EXPECT_EQ(context()->tx_outstanding, 0);
    const std::uint64_t accesses = nic->accesses_after_removal();
    adapter->halt(NdisHaltDeviceSurpriseRemoved);
    EXPECT_EQ(nic->accesses_after_removal(), accesses);
    host::unplug_pci_device(*adapter);
    expect_clean();
}

class HangCheckTest : public PauseResetTest {};

// The check-for-hang answer: a stuck pause always asks for a reset; the DMA errors only with "EnableRecovery".
TEST_F(HangCheckTest, AsksForAResetOnAStuckPauseOrWithRecoveryOnADmaError) {
    struct Row {
        const char* name;
        ULONG recovery;
        bool stuck_pause;
        std::uint32_t read_dma, write_dma;
        BOOLEAN hung;
    };
    const Row rows[] = {
        {"healthy", 1, false, 0, 0, FALSE},
        {"read DMA error", 1, false, 1, 0, TRUE},
        {"write DMA error", 1, false, 0, 0x10, TRUE},
        {"DMA error without recovery", 0, false, 1, 1, FALSE},
        {"stuck pause without recovery", 0, true, 0, 0, TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        eth_test::default_keywords();
        eth_test::keywords().kw_EnableRecovery = row.recovery;
        start(eth_test::board(eth_test::kVelka));
        nic->chip().inject_dma_error(row.read_dma, row.write_dma);
        if (row.stuck_pause) {
            context()->AdapterState = ADAPTER_STATE_PAUSING;
            context()->pause_flags |= 1;
        }
        EXPECT_EQ(adapter->check_for_hang(), row.hung);
        EXPECT_EQ(context()->recovery_count, row.hung ? 1u : 0u);
        if (row.stuck_pause) {
            EXPECT_EQ(context()->pause_flags & 1, 0u) << "noted once";
            context()->AdapterState = ADAPTER_STATE_RUNNING;
        }
        if (row.hung && !row.stuck_pause) {
            EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(nic->register_value(0x4804), 0u);
            EXPECT_EQ(nic->register_value(0x4C04), 0u);
            EXPECT_EQ(adapter->check_for_hang(), FALSE) << "the reset cleared the error";
        }
        finish();
        wire.clear();
    }
}

// A send engine that stopped fetching: the first checks see the progress registers stand still, the next finds the
// counter sample unchanged and asks for a reset; the reset recovers the controller and the frames flow again.
TEST_F(HangCheckTest, FindsAHungSendEngineAndTheResetRecoversIt) {
    eth_test::keywords().kw_EnableRecovery = 1;
    start(eth_test::board(eth_test::kVelka));
    EXPECT_EQ(adapter->check_for_hang(), FALSE) << "nothing in flight";
    nic->chip().hang_send_engine();
    const auto stuck = adapter->send({eth_test::plain_frame(80, 1)});
    machine.run_until_idle();
    ASSERT_EQ(adapter->outstanding_sends(), 1u);
    EXPECT_EQ(adapter->check_for_hang(), FALSE) << "a sample is taken";
    EXPECT_EQ(adapter->check_for_hang(), TRUE) << "the same sample: the send path is stuck";
    EXPECT_EQ(context()->hang_snapshots[0].result, 1u);
    EXPECT_EQ(context()->hang_snapshot_index, 1u);
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->send_record(stuck[0])->status, NDIS_STATUS_SUCCESS) << "completed once by the reset";
    machine.run_until_idle();
    expect_traffic_both_ways(2);
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    finish();
}

// With memory space off the DMA test cannot look: result 0x80000000, whose top byte keeps NDIS from resetting.
TEST_F(HangCheckTest, MemorySpaceOffIsRecordedButNoReset) {
    eth_test::keywords().kw_EnableRecovery = 1;
    start(eth_test::board(eth_test::kVelka));
    nic->set_config_dword(0x04, nic->config_dword(0x04) & ~0x2u);
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    EXPECT_EQ(context()->hang_snapshots[0].result, 0x80000000u);
    EXPECT_EQ(context()->hang_snapshots[0].read_dma_status, 0u);
    nic->set_config_dword(0x04, nic->config_dword(0x04) | 0x2u);
    finish();
}


// Revisions 0x3001-0x3003 without "EnableRecovery": the watchdog sees the read DMA error itself, the next hang check
// asks for the reset, and the reset initialises the controller again; the adapter runs on.
TEST_F(HangCheckTest, WatchdogRecoversADmaErrorOnTheEarlyRevisions) {
    eth_test::keywords().kw_EnableRecovery = 0;
    eth_test::keywords().kw_UseTaggedStatus = 0;  // the watchdog runs from initialise
    plug(eth_test::board(eth_test::kLegacy3, 0x001));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(context()->chip_rev_id, 0x3001u);
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    machine.advance(1000 * host::kNsPerMs);
    const std::size_t resets = nic->chip().core_resets();
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    nic->chip().inject_dma_error(1, 0);
    machine.advance(200 * host::kNsPerMs + 1);
    EXPECT_EQ(adapter->check_for_hang(), TRUE);
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->chip().core_resets(), resets + 1);
    EXPECT_EQ(nic->register_value(0x4804), 0u);
    EXPECT_EQ(context()->AdapterState, 0u);
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    finish();
}


// On the one watched board, bit 14 of register 0x104 is a stopped controller: the hang check acknowledges it, marks
// register 0x64 with 0xDEADBEEF, stops the watchdog and aborts the sends, once; it asks NDIS for no reset.
TEST_F(HangCheckTest, WatchedBoardsStoppedControllerIsMarkedOnce) {
    devices::EthBoard b = eth_test::board(eth_test::kLegacy3);
    b.subsystem_id = 0x8002;
    start(b);
    datapath().hold_transmit(true);
    const auto waiting = adapter->send({eth_test::plain_frame(90, 1)});
    machine.run_until_idle();
    nic->set_register(0x104, 0x4000);
    nic->clear_traces();
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    EXPECT_EQ(nic->writes_to(0x104), std::vector<std::uint32_t>{0x4000});
    EXPECT_EQ(nic->writes_to(0x64), std::vector<std::uint32_t>{0xDEADBEEF});
    EXPECT_EQ(context()->hang_detected, 1);
    EXPECT_EQ(adapter->send_record(waiting[0])->status, NDIS_STATUS_SUCCESS) << "the chip held it: completed";
    nic->clear_traces();
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    EXPECT_TRUE(nic->writes_to(0x64).empty()) << "once";
    finish();  // the stopped controller keeps what it held
}

}  // namespace pause_reset_test
