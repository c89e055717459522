// Link indications and timers: the link-state indication after restart, the cable pulled and plugged back, the
// event-log entries, the watchdog's stop on a long link loss, and the management firmware's heartbeat.
#include <cstring>

#include "datapath_fixture.h"
#include "miniport/link_timers.h"

namespace link_indication_test {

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

// A link that drops and comes back before the down indication is due, at the same speed but the other duplex: the
// indication that ends the delay carries the new duplex, and the duplex query answers it.
TEST_F(LinkIndicationTest, FlapBackWithinTheDelayAtAnotherDuplexIsIndicated) {
    struct Case {
        const char* name;
        std::uint16_t before, after;  // the partner's base page: 100 Mb/s full (bit 8) or half (bit 7), no pause
        ULONG duplex_before, duplex_after;
    };
    const Case cases[] = {
        {"full to half", 0x0101, 0x0081, 2, 1},
        {"half to full", 0x0081, 0x0101, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        eth_test::default_keywords();
        devices::EthBoard b = eth_test::board(eth_test::kVelka);
        b.chip.partner.abilities = c.before;
        b.chip.partner.gig_abilities = 0;
        start(b);
        auto states = link_states();
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].xmit, 100'000'000u);
        EXPECT_EQ(states[0].duplex, c.duplex_before);

        devices::EthCopperPartner partner = b.chip.partner;
        partner.cable = false;
        nic->chip().set_partner(partner);
        machine.advance(20 * host::kNsPerMs);
        partner.cable = true;
        partner.abilities = c.after;
        nic->chip().set_partner(partner);
        machine.advance(100 * host::kNsPerMs);
        EXPECT_EQ(link_states().size(), 1u) << "back before the down indication was due";
        machine.advance(1000 * host::kNsPerMs);
        machine.run_until_idle();
        states = link_states();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.back().connect, 1u);
        EXPECT_EQ(states.back().xmit, 100'000'000u);
        EXPECT_EQ(states.back().duplex, c.duplex_after);
        const host::OidResult duplex = adapter->query(0x0001028C, 4);  // the media duplex state
        ASSERT_EQ(duplex.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(duplex.data, (Bytes{static_cast<UCHAR>(c.duplex_after), 0, 0, 0}));
        finish();
    }
}

// "LogLevelInfo" gates the link-up entries, "LogLevelWarn" the link-down entry.
// The speed and duplex keywords reach the link: against a gigabit partner the link comes up at the mode the keyword
// asks for ("*SpeedDuplex" 5 keeps the media type; a "RequestedMediaType" with bit 0x1000 names the code without
// auto-negotiation), with the link-up entry of that mode.
TEST_F(LinkIndicationTest, SpeedAndDuplexKeywordsSetTheLinkMode) {
    struct Case {
        const char* name;
        ULONG speed_duplex;
        ULONG media_type;
        ULONG64 speed;
        ULONG duplex;
        ULONG autoneg_flags;
        ULONG event;
    };
    const Case cases[] = {
        {"auto", 0, 0, 1'000'000'000, 2, 0xF, 0x4005000B},
        {"10 half", 1, 0, 10'000'000, 1, 0, 0x40050006},
        {"10 full", 2, 0, 10'000'000, 2, 0, 0x40050007},
        {"100 half", 3, 0, 100'000'000, 1, 0, 0x40050008},
        {"100 full", 4, 0, 100'000'000, 2, 0, 0x40050009},
        {"5 keeps the media type", 5, 0, 1'000'000'000, 2, 0xF, 0x4005000B},
        {"1000 full", 6, 0, 1'000'000'000, 2, 0, 0x4005000B},
        {"media type 0x1005", 0, 0x1005, 100'000'000, 1, 0, 0x40050008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        eth_test::default_keywords();
        eth_test::keywords().kw_SpeedDuplex = c.speed_duplex;
        eth_test::keywords().kw_RequestedMediaType = c.media_type;
        start(eth_test::board(eth_test::kVelka));
        const auto states = link_states();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().connect, 1u);
        EXPECT_EQ(states.back().xmit, c.speed);
        EXPECT_EQ(states.back().duplex, c.duplex);
        EXPECT_EQ(states.back().autoneg, c.autoneg_flags);
        const auto logged = events();
        EXPECT_NE(std::find(logged.begin(), logged.end(), c.event), logged.end());
        finish();
    }
}

// A 10/100 chip (legacy family 0xc) comes up at 100 Mb/s full duplex against a gigabit partner and comes back after
// the cable was pulled and plugged: its own pause advertisement (0x400 for both directions), written by the set-up
// after the link loss, is not taken for a mismatch that keeps the link down.
TEST_F(LinkIndicationTest, TenHundredChipLinkComesBackAfterTheCable) {
    start(eth_test::board(0x46C0));
    auto states = link_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].xmit, 100'000'000u);
    EXPECT_EQ(states[0].duplex, 2u);
    cable(false);
    machine.run_until_idle();
    cable(true);
    machine.advance(1000 * host::kNsPerMs);
    machine.run_until_idle();
    states = link_states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].connect, 1u);
    EXPECT_EQ(states[2].xmit, 100'000'000u);
    EXPECT_EQ(context()->restart_forced, 0u);
    datapath().receive(eth_test::plain_frame(100, 1, {0x02, 0x1F, 0x3C, 0x00, 0x46, 0xC0}));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 1u) << "the standard producer is not taken for an interrupt mailbox";
    finish();
}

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

// The EEE timer finishes the link-up work of the DPC: the transmit idle time for 1000 Mb/s, then, a second later,
// the partner's resolution read through the clause-45 registers sets or clears the LPI bit 7 of 0x36B0 as the PHY
// resolved it.
TEST_F(LinkIndicationTest, EeeTimerFollowsThePhysResolution) {
    for (const bool partner_eee : {true, false}) {
        SCOPED_TRACE(partner_eee ? "partner with EEE" : "partner without EEE");
        eth_test::default_keywords();
        eth_test::keywords().kw_EEE = 1;
        devices::EthBoard b = eth_test::board(eth_test::kVelka);
        b.chip.partner.eee = partner_eee;
        start(b);
        const auto lpi = nic->writes_to(0x36D0);
        ASSERT_FALSE(lpi.empty());
        EXPECT_EQ(lpi.back(), 413u);
        const bool resolved = nic->chip().phy().link().eee;
        if (!partner_eee) {
            EXPECT_FALSE(resolved);
        }
        EXPECT_EQ((nic->register_value(0x36B0) & 0x80) != 0, resolved);
        EXPECT_EQ(context()->eee_active, resolved ? 1u : 0u);
        EXPECT_EQ(context()->eee_deferred, 0u);
        finish();
        wire.clear();
    }
}

// The MAC statistics registers fold into 64-bit software counters (the carry reaches the high word); the discard
// counter is a flag on Velka (counted as 1, cleared by writing 64) and register 0x2250 elsewhere.
TEST_F(LinkIndicationTest, MacStatisticsSumIntoSixtyFourBitsWithTheDiscardRuleOfTheFamily) {
    struct Row {
        const char* name;
        ULONG device, revision;
        bool discard_flag;
    };
    for (const Row row : {Row{"Velka", eth_test::kVelka, 0x001, true}, Row{"legacy 6", eth_test::kLegacy6, 0x001, false}}) {
        SCOPED_TRACE(row.name);
        eth_test::default_keywords();
        start(eth_test::board(static_cast<std::uint16_t>(row.device), row.revision));
        AdapterContext* ctx = context();
        const ULONG64 before = ctx->mac_stats[0];
        const ULONG64 discards_before = ctx->mac_stats[28];  // the discard counter follows the 28 registers
        for (int i = 0; i < 2; ++i) {
            nic->set_register(0x800, 0xFFFFFFFF);
            nic->set_register(0x2250, 5);
            nic->set_register(0x3C48, 0x40);
            nic->clear_traces();
            mac_stats_read_all(ctx);
        }
        EXPECT_EQ(ctx->mac_stats[0] - before, 0x1FFFFFFFEull);
        EXPECT_EQ(ctx->mac_stats[28] - discards_before, row.discard_flag ? 2u : 10u);
        if (row.discard_flag) {
            EXPECT_EQ(nic->writes_to(0x3C48), std::vector<std::uint32_t>{0x40});
        } else {
            EXPECT_TRUE(nic->writes_to(0x3C48).empty());
        }
        finish();
        wire.clear();
    }
}


// The fibre boards: their link-poll timer re-arms for as long as the adapter runs, so time is advanced here rather
// than run until idle. The link comes up at 1 Gb full duplex, goes down with the light and comes back with it, each
// change indicated once with its event-log entry, and frames pass both ways once it is back.
class FibreLinkTest : public LinkIndicationTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
    void settle() { machine.advance(1000 * host::kNsPerMs); }
};

TEST_P(FibreLinkTest, LightLostAndBackIsIndicatedOnceEachWay) {
    eth_test::keywords().kw_FlowControl = 3;
    const devices::EthBoard b = eth_test::board(GetParam());
    plug(b);
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    datapath().connect([this](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    set_packet_filter(0x1 | 0x8);
    settle();
    auto states = link_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].connect, 1u);
    EXPECT_EQ(states[0].duplex, 2u);
    EXPECT_EQ(states[0].xmit, 1'000'000'000u);
    EXPECT_EQ(states[0].rcv, 1'000'000'000u);
    EXPECT_EQ(states[0].pause, 3u);
    EXPECT_EQ(states[0].autoneg, 0xFu);
    auto logged = events();
    EXPECT_NE(std::find(logged.begin(), logged.end(), 0x4005000Bu), logged.end()) << "1 Gb full duplex";

    cable(false);
    settle();
    states = link_states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].connect, 2u);
    EXPECT_EQ(states[1].xmit, ~0ull);
    EXPECT_EQ(events().back(), 0x80050004u);
    EXPECT_EQ(context()->receive_enabled, 0);

    cable(true);
    settle();
    settle();
    states = link_states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].connect, 1u);
    EXPECT_EQ(states[2].duplex, 2u);
    EXPECT_EQ(states[2].xmit, 1'000'000'000u);
    EXPECT_EQ(events().back(), 0x4005000Bu);

    Bytes in = eth_test::plain_frame(300, 2);
    std::copy(b.mac_address.begin(), b.mac_address.end(), in.begin());
    datapath().receive(in);
    adapter->send({eth_test::plain_frame(200, 3)});
    settle();
    ASSERT_EQ(adapter->receives().size(), 1u);
    EXPECT_EQ(adapter->receives()[0].frames[0], in);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], eth_test::plain_frame(200, 3));
    expect_all_completed();
    finish();
}

std::string board_name(const ::testing::TestParamInfo<std::uint16_t>& info) {
    char text[16];
    std::snprintf(text, sizeof(text), "Device%04X", info.param);
    return text;
}

INSTANTIATE_TEST_SUITE_P(FibreBoards, FibreLinkTest, ::testing::Values(0x4622, 0x4681, 0x4691, 0x46B1), board_name);

}  // namespace link_indication_test
