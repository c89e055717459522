// The whole data path under processors that interleave, in each "MpTuning" mode: sends on three processors and
// receives from the wire while pause and restart, an OID and its cancel, a reset, a surprise removal and the halt
// happen. At the end every list, request and buffer is accounted for exactly once. The stress run repeats it per seed.
#include <set>

#include "datapath_fixture.h"

namespace concurrency_scenario_test {

using eth_test::Bytes;

host::MachineConfig four_processors() {
    host::MachineConfig config;
    config.processors = 4;
    return config;
}

class ConcurrencyScenario : public eth_test::DataPathTest, public ::testing::WithParamInterface<ULONG> {
protected:
    ConcurrencyScenario() : DataPathTest(four_processors()) {}

    Bytes to_station(std::size_t size, UCHAR seed) {
        std::array<UCHAR, 6> station{};
        for (int i = 0; i < 6; ++i) station[i] = context()->mac_addr[i];
        return eth_test::plain_frame(size, seed, station);
    }

    // Sends from processors 1-3 at DISPATCH, a list of two frames each, spread over a few microseconds, and frames
    // from the wire meanwhile; returns what NDIS holds now and then from processor 0's side.
    void traffic(int round) {
        host::SendOptions at_dispatch;
        at_dispatch.irql = DISPATCH_LEVEL;
        for (unsigned p = 1; p < 4; ++p) {
            const auto seed = static_cast<UCHAR>(round * 16 + p * 4);
            machine.schedule_after(p * 3000, DISPATCH_LEVEL, p, "send on processor " + std::to_string(p),
                                   [this, seed, at_dispatch] {
                                       adapter->send({eth_test::plain_frame(60 + seed % 40, seed),
                                                      eth_test::plain_frame(200, static_cast<UCHAR>(seed + 1))},
                                                     at_dispatch);
                                   });
        }
        for (int i = 0; i < 4; ++i) datapath().receive(to_station(80 + i, static_cast<UCHAR>(round * 8 + i)));
        machine.advance(10'000);  // the three sends go down meanwhile
        adapter->return_receives(2);
    }
};

TEST_P(ConcurrencyScenario, EveryListRequestAndBufferIsAccountedForOnce) {
    eth_test::keywords().kw_MpTuning = GetParam();
    start(eth_test::board(eth_test::kVelka));
    ASSERT_FALSE(HasFatalFailure());

    // Traffic both ways, then a pause and restart with lists still in flight.
    traffic(0);
    ASSERT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->outstanding_sends(), 0u) << "the pause returned with lists outstanding";
    adapter->return_receives();
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);

    // An OID handed down as traffic runs, cancelled at once: it completes exactly once either way.
    traffic(1);
    host::OidRequestArgs statistics{NdisRequestQueryInformation, OID_GEN_STATISTICS};
    statistics.buffer_length = 152;  // NDIS_STATISTICS_INFO revision 1
    const std::uint64_t oid = adapter->issue(statistics);
    adapter->cancel_oid(oid);
    EXPECT_TRUE(adapter->wait_oid(oid));

    // A reset with traffic on the other processors.
    traffic(2);
    const NDIS_STATUS reset = adapter->reset();
    EXPECT_TRUE(reset == NDIS_STATUS_SUCCESS || reset == NDIS_STATUS_PENDING) << std::hex << reset;
    machine.advance(50'000'000);

    // More traffic, then the device leaves: the removal and the halt.
    traffic(3);
    nic->surprise_remove();
    adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
    traffic(4);
    adapter->return_receives();
    adapter->halt(NdisHaltDeviceSurpriseRemoved);

    // Each list completed once (a second completion is a violation of its own), with a status a list may have.
    const std::set<NDIS_STATUS> allowed = {NDIS_STATUS_SUCCESS, NDIS_STATUS_PAUSED, NDIS_STATUS_RESET_IN_PROGRESS,
                                           NDIS_STATUS_MEDIA_DISCONNECTED, NDIS_STATUS_SEND_ABORTED,
                                           NDIS_STATUS_REQUEST_ABORTED};
    EXPECT_EQ(adapter->sends().size(), 30u);  // five rounds, three processors, two lists each
    EXPECT_GE(adapter->receives().size(), 12u) << "frames from the wire indicated before the removal";
    for (const auto& s : adapter->sends()) {
        EXPECT_TRUE(s.completed) << "send " << s.id;
        EXPECT_TRUE(allowed.count(s.status) != 0) << "send " << s.id << " status " << std::hex << s.status;
    }
    EXPECT_EQ(adapter->outstanding_sends(), 0u);
    for (const auto& r : adapter->receives()) EXPECT_FALSE(r.held) << "receive " << r.id;
    for (const auto& o : adapter->oid_results()) EXPECT_TRUE(o.completed) << "OID " << o.id;
    finish();  // the halt freed every buffer and list: the ledger is clean
}

INSTANTIATE_TEST_SUITE_P(Tuning, ConcurrencyScenario, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "MpTuning" + std::to_string(info.param); });

}  // namespace concurrency_scenario_test
