// Link indications and timers: the link-state indication after restart, the cable pulled and plugged back, the
// event-log entries, the watchdog's stop on a long link loss, and the management firmware's heartbeat.
#include <cstring>

#include "datapath_fixture.h"
#include "miniport/link_timers.h"

namespace {

using eth_test::Bytes;

struct Indicated {
    ULONG connect, duplex;
    ULONG64 xmit, rcv;
    ULONG pause, autoneg;
};

class LinkIndicationTest : public eth_test::DataPathTest {
protected:
    std::vector<Indicated> link_states() {
        std::vector<Indicated> out;
        for (const auto& s : adapter->status_indications()) {
            if (s.code != 0x40010017) continue;
            EXPECT_EQ(s.buffer.size(), 40u);
            if (s.buffer.size() < 40) continue;
            Indicated i{};
            std::memcpy(&i.connect, &s.buffer[4], 4);
            std::memcpy(&i.duplex, &s.buffer[8], 4);
            std::memcpy(&i.xmit, &s.buffer[16], 8);
            std::memcpy(&i.rcv, &s.buffer[24], 8);
            std::memcpy(&i.pause, &s.buffer[32], 4);
            std::memcpy(&i.autoneg, &s.buffer[36], 4);
            EXPECT_EQ(s.buffer[0], 0x80);
            EXPECT_EQ(s.buffer[1], 1);
            out.push_back(i);
        }
        return out;
    }
    std::vector<ULONG> events() {
        std::vector<ULONG> out;
        for (const auto& e : adapter->error_log()) out.push_back(e.code);
        return out;
    }
    void cable(bool plugged) {
        devices::EthCopperPartner partner{};
        partner.cable = plugged;
        nic->chip().set_partner(partner);
    }
};

// The main road: up at the partner's best common mode, the cable out (one disconnect), back in (one connect),
// frames both ways only while the link is up.
TEST_F(LinkIndicationTest, CablePulledAndPluggedBackIsIndicatedOnceEachWay) {
    eth_test::keywords().kw_FlowControl = 3;
    start(eth_test::board(eth_test::kVelka));
    auto states = link_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].connect, 1u);
    EXPECT_EQ(states[0].duplex, 2u);
    EXPECT_EQ(states[0].xmit, 1'000'000'000u);
    EXPECT_EQ(states[0].rcv, 1'000'000'000u);
    EXPECT_EQ(states[0].pause, 3u);
    EXPECT_EQ(states[0].autoneg, 0xFu);
    const auto up_events = events();
    EXPECT_NE(std::find(up_events.begin(), up_events.end(), 0x4005000Bu), up_events.end()) << "1 Gb full duplex";

    cable(false);
    machine.run_until_idle();
    states = link_states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].connect, 2u);
    EXPECT_EQ(states[1].xmit, ~0ull);
    EXPECT_EQ(events().back(), 0x80050004u);
    EXPECT_EQ(context()->receive_enabled, 0);
    datapath().receive(eth_test::plain_frame(100, 1));
    machine.run_until_idle();
    EXPECT_TRUE(adapter->receives().empty()) << "nothing is indicated while the link is down";

    cable(true);
    machine.advance(1000 * host::kNsPerMs);  // the ends negotiate
    machine.run_until_idle();
    states = link_states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].connect, 1u);
    EXPECT_EQ(states[2].xmit, 1'000'000'000u);

    const Bytes in = eth_test::plain_frame(300, 2);
    datapath().receive(in);
    adapter->send({eth_test::plain_frame(200, 3)});
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 1u);
    EXPECT_EQ(adapter->receives()[0].frames[0], in);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], eth_test::plain_frame(200, 3));
    expect_all_completed();
    finish();
}

// "LogLevelInfo" gates the link-up entries, "LogLevelWarn" the link-down entry.
TEST_F(LinkIndicationTest, LogLevelsGateTheLinkEntries) {
    struct Row {
        ULONG info, warn;
        bool up_entry, down_entry;
    };
    for (const Row row : {Row{1, 1, true, true}, Row{0, 1, false, true}, Row{1, 0, true, false}, Row{0, 0, false, false}}) {
        SCOPED_TRACE(testing::Message() << "info " << row.info << " warn " << row.warn);
        eth_test::default_keywords();
        eth_test::keywords().kw_LogLevelInfo = row.info;
        eth_test::keywords().kw_LogLevelWarn = row.warn;
        start(eth_test::board(eth_test::kVelka));
        cable(false);
        machine.run_until_idle();
        const auto logged = events();
        // The first link indication and the end of the first reset recovery each write the link-up entry.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), 0x4005000Bu) > 0, row.up_entry);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), 0x80050004u), row.down_entry ? 1 : 0);
        finish();
        wire.clear();
    }
}

// Without tagged status the watchdog runs from initialise; a link that stays down for more than 30 ticks stops it
// unless "EnableAsf" keeps it going.
TEST_F(LinkIndicationTest, WatchdogStopsAfterThirtyTicksDownUnlessAsf) {
    for (const ULONG asf : {0u, 1u}) {
        SCOPED_TRACE(asf);
        eth_test::default_keywords();
        eth_test::keywords().kw_EnableAsf = asf;
        eth_test::keywords().kw_UseTaggedStatus = 0;
        devices::EthBoard b = eth_test::board(eth_test::kVelka);
        b.chip.partner.cable = false;
        plug(b);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
        AdapterContext* ctx = context();
        machine.advance(40 * 200 * host::kNsPerMs + 1);
        EXPECT_NE(ctx->indicated_link_state, LINK_STATE_UP);
        const auto timer = ndis.timer(ctx->timers[TIMER_WATCHDOG]);
        ASSERT_TRUE(timer.has_value());
        EXPECT_EQ(timer->armed, asf == 1);
        EXPECT_EQ(ctx->link_down_ticks, asf == 1 ? 40u : 31u);
        finish();
    }
}

// With "EnableAsf" every reset-recovery tick sends the heartbeat: command 0x0E, length 4, "KeepAliveInterval".
TEST_F(LinkIndicationTest, RecoveryTicksSendTheHeartbeatWithAsf) {
    eth_test::keywords().kw_EnableAsf = 1;
    eth_test::keywords().kw_KeepAliveInterval = 7;
    start(eth_test::board(eth_test::kVelka));
    const auto& sent = nic->chip().mgmt_commands();
    EXPECT_GE(sent.heartbeats, 1u);
    EXPECT_EQ(sent.last_keepalive, 7u);
    finish();
}

}  // namespace
