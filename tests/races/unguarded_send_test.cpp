// The race detector's own check: sends due at once on three processors, through the Ethernet driver and through a copy
// of it whose send path takes no lock (unguarded_send_test.sh expects the detector to report that one).
#include "ethernet/datapath_fixture.h"

namespace {

class UnguardedSend : public eth_test::DataPathTest {
protected:
    UnguardedSend() : DataPathTest(four_processors()) {}
    static host::MachineConfig four_processors() {
        host::MachineConfig config;
        config.processors = 4;
        return config;
    }
};

TEST_F(UnguardedSend, SendsOnThreeProcessorsAtOnce) {
    start(eth_test::board(eth_test::kVelka));
    ASSERT_FALSE(HasFatalFailure());
    host::SendOptions at_dispatch;
    at_dispatch.irql = DISPATCH_LEVEL;
    for (int round = 0; round < 8; ++round) {
        for (unsigned p = 1; p < 4; ++p) {
            const auto seed = static_cast<UCHAR>(round * 16 + p);
            machine.schedule_after(1000, DISPATCH_LEVEL, p, "send", [this, seed, at_dispatch] {
                adapter->send({eth_test::plain_frame(60, seed), eth_test::plain_frame(200, seed)}, at_dispatch);
            });
        }
        machine.advance(20'000);
    }
    machine.advance(1'000'000);
    EXPECT_EQ(adapter->outstanding_sends(), 0u);
    finish();
}

}  // namespace
