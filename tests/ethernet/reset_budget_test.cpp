// A reset whose drain has to wait finishes from the power-transition timer; the chip's initialisation then runs
// at PASSIVE_LEVEL, so no timer stretch goes over the DISPATCH budget on the chips whose initialisation is long.
#include "datapath_fixture.h"
#include "miniport/reset.h"

namespace reset_budget_test {

class ResetBudgetTest : public eth_test::DataPathTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
    // A received list NDIS still holds: the reset's drain waits for it in the power-transition timer until NDIS
    // gives it back, 120 ms on.
    void hold_a_receive_over_the_reset() {
        datapath().receive(eth_test::plain_frame(200, 1));
        machine.run_until_idle();
        machine.schedule_after(120 * host::kNsPerMs, PASSIVE_LEVEL, 0, "NDIS returns the list",
                               [this] { adapter->return_receives(); });
    }
};

// The stand-in reports a stretch over the budget at the moment it ends, failing the test by name.
TEST_P(ResetBudgetTest, WaitingResetCompletesOnceAndTrafficFlows) {
    start(eth_test::board(GetParam()));
    for (const bool without_work_item : {false, true}) {
        SCOPED_TRACE(without_work_item ? "first work item refused" : "work item");
        if (without_work_item) machine.faults().fail_call("NdisAllocateIoWorkItem");
        const int resets = adapter->reset_completions();
        hold_a_receive_over_the_reset();
        EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
        machine.run_until_idle();
        EXPECT_EQ(adapter->reset_completions(), resets + 1);
        EXPECT_EQ(context()->AdapterState, 0u);
    }
    const std::size_t received = adapter->receives().size();
    datapath().receive(eth_test::plain_frame(200, 4));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), received + 1);
    finish();
}

// A chip that reports receive buffers consumed (status-block word 0x0a) but never returns them: the reset's drain
// can never finish, so it waits 40 power-transition retries of 50 ms and then initialises the chip anyway.
TEST_P(ResetBudgetTest, AResetWaitsABoundedTimeForBuffersTheChipNeverReturns) {
    start(eth_test::board(GetParam()));
    devices::EthRings& rings = nic->chip().rings();
    rings.set_status_field(0x0a, 100);  // slots 0-99 "consumed", none of them on the return ring
    rings.publish();
    machine.run_until_idle();
    const int resets = adapter->reset_completions();
    const std::uint64_t before = machine.now_ns();
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(adapter->reset_completions(), resets + 1);
    EXPECT_EQ(context()->AdapterState, 0u);
    const std::uint64_t waited = machine.now_ns() - before;
    EXPECT_GE(waited, 40 * 50 * host::kNsPerMs) << "the drain was retried 40 times first";
    EXPECT_LT(waited, 60 * 50 * host::kNsPerMs);
    // The timer gives up at its 41st check: the first at 50 ms, then 40 retries 50 ms apart.
    EXPECT_EQ(context()->reset_drain_retries, 41u);
    const std::size_t received = adapter->receives().size();
    datapath().receive(eth_test::plain_frame(200, 4));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), received + 1);
    finish();
}

// The reset handler may run at DISPATCH_LEVEL: it pends at once, within the DISPATCH budget of 100 us, and the chip's
// initialisation (a 750 ms stall on family 2) runs on the work item at PASSIVE_LEVEL. The handler is called here
// directly, so NDIS has no reset of its own pending when the completion comes.
TEST_P(ResetBudgetTest, AResetHandlerAtDispatchLeavesTheInitialisationToTheWorkItem) {
    start(eth_test::board(GetParam()));
    AdapterContext* ctx = context();
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    BOOLEAN addressing = TRUE;
    machine.set_dispatch_budget(100 * host::kNsPerUs);
    machine.run_on(0, DISPATCH_LEVEL, [&] { status = miniport_reset(ctx, &addressing); });
    machine.set_dispatch_budget(10 * host::kNsPerMs);
    EXPECT_EQ(status, NDIS_STATUS_PENDING);
    EXPECT_EQ(addressing, FALSE);
    EXPECT_EQ(ctx->AdapterState, 0xFFFFFFFFu) << "resetting until the work item has run";
    machine.run_until_idle();
    EXPECT_EQ(ctx->AdapterState, 0u);
    EXPECT_EQ(violation_lines(), std::vector<std::string>{"NdisMResetComplete: nothing is pending"});
    finish();
}

// A SerDes board of family 2, the families 3 and 0x15 and a newer SerDes board.
INSTANTIATE_TEST_SUITE_P(LongInitialisation, ResetBudgetTest, ::testing::Values(0x4620, 0x4630, 0x4750, 0x4760));

}  // namespace reset_budget_test
