// Link queries parked while a reset recovers: each completes exactly once, whichever path ends the recovery (its
// finishing tick, a power change to D3, pause, halt, surprise removal).
#include <cstring>

#include "datapath_fixture.h"

namespace recovery_queries_test {

std::vector<UCHAR> u32(ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
// The answer's first word; all ones when it holds none.
ULONG get32(const std::vector<UCHAR>& b) {
    ULONG v = 0xFFFFFFFF;
    if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
    return v;
}

class RecoveryQueriesTest : public eth_test::DataPathTest {
protected:
    static host::OidRequestArgs link_query(NDIS_OID oid, bool direct) {
        host::OidRequestArgs args;
        args.oid = oid;
        args.buffer_length = 4;
        args.direct = direct;
        return args;
    }
    // A running adapter back from D3 with its link up: the return arms a recovery whose finishing tick indicates the
    // link (the indications during the recovery are held back).
    void resume_into_recovery() {
        start(eth_test::board(eth_test::kVelka));
        ASSERT_EQ(adapter->set(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->set(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(context()->reset_recovery_armed, 1u);
    }
    // Every request the host handed down completed once (a second completion is a violation the host records).
    void expect_completed(std::uint64_t id, NDIS_STATUS status) {
        EXPECT_TRUE(adapter->oid(id).pended) << id << ": it waited in its slot";
        EXPECT_TRUE(adapter->oid(id).completed) << id;
        EXPECT_EQ(adapter->oid(id).status, status) << id;
    }
};

// A protocol that answers the finishing tick's link indication with link queries: they arrive while the recovery is
// still armed and wait in the slots the tick already emptied once; they are answered all the same, with the link the
// indication reported. Once they were parked for good.
TEST_F(RecoveryQueriesTest, QueriesIssuedFromTheFinishingIndicationAreAnswered) {
    resume_into_recovery();
    std::uint64_t ordinary = 0, direct = 0;
    adapter->set_status_observer([&](const host::StatusRecord& record) {
        if (record.code != NDIS_STATUS_LINK_STATE || ordinary != 0 || context()->reset_recovery_armed == 0) return;
        ordinary = adapter->issue(link_query(OID_GEN_LINK_SPEED, false));
        direct = adapter->issue(link_query(OID_GEN_MEDIA_CONNECT_STATUS, true));
    });
    machine.run_until_idle();
    adapter->set_status_observer(nullptr);
    ASSERT_NE(ordinary, 0u) << "the recovery indicated the link";
    EXPECT_EQ(context()->reset_recovery_armed, 0u);
    expect_completed(ordinary, NDIS_STATUS_SUCCESS);
    expect_completed(direct, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get32(adapter->oid(ordinary).data), 10'000'000u) << "1 Gb/s in 100 b/s units";
    EXPECT_EQ(get32(adapter->oid(direct).data), 0u) << "connected";
    // The adapter still answers: a query now is answered at once.
    EXPECT_EQ(adapter->query(OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_SUCCESS);
    finish();
}

// A direct query parked when the adapter goes to D3: the recovery's next tick finds the device out of D0 and ends it;
// the query is answered then (a low-power adapter answers no link query) and D3 completes. Once the query stayed
// parked and the halt found it pending.
TEST_F(RecoveryQueriesTest, DirectQueryParkedAcrossD3IsAnswered) {
    resume_into_recovery();
    const std::uint64_t direct = adapter->issue(link_query(OID_GEN_MEDIA_CONNECT_STATUS, true));
    ASSERT_TRUE(adapter->oid(direct).pended);
    EXPECT_EQ(adapter->set(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(context()->reset_recovery_armed, 0u);
    expect_completed(direct, NDIS_STATUS_NOT_SUPPORTED);
    // Back in D0 the link comes up again and the queries are answered.
    EXPECT_EQ(adapter->set(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP);
    const host::OidResult after = adapter->query(OID_GEN_MEDIA_CONNECT_STATUS, 4);
    EXPECT_EQ(after.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get32(after.data), 0u);
    finish();
}

// A direct query parked while the adapter stops: pause leaves the recovery to its tick, which answers it; halt and
// surprise removal end the recovery and answer it before they return. None is left for the host to find pending.
TEST_F(RecoveryQueriesTest, DirectQueryParkedWhileTheAdapterStopsIsAnswered) {
    enum class Stop { Pause, Halt, Removal };
    for (const Stop stop : {Stop::Pause, Stop::Halt, Stop::Removal}) {
        SCOPED_TRACE(static_cast<int>(stop));
        eth_test::keywords().kw_GenTimeoutMs = 0;
        plug(eth_test::board(eth_test::kVelka));
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(context()->reset_recovery_armed, 1u);
        const std::uint64_t direct = adapter->issue(link_query(OID_GEN_LINK_SPEED, true));
        ASSERT_TRUE(adapter->oid(direct).pended);
        switch (stop) {
            case Stop::Pause:
                ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
                ASSERT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
                machine.run_until_idle();
                expect_completed(direct, NDIS_STATUS_SUCCESS);
                break;
            case Stop::Halt:
                adapter->halt();
                expect_completed(direct, NDIS_STATUS_SUCCESS);
                break;
            case Stop::Removal:
                nic->surprise_remove();
                adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
                expect_completed(direct, NDIS_STATUS_SUCCESS);
                break;
        }
        finish();
    }
}

}  // namespace recovery_queries_test
