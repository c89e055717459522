// A micro-AP BSS run by the core against the simulated firmware: configuration both ways, start, stations that ask
// to join and the host's decisions, a full BSS, the station list, deauthentication and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/wlan_uap.h"
#include "core_sim.h"

namespace core_uap_bss_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;
using wlan_fw::MacAddress;

const MacAddress kA = {0x02, 0x00, 0x00, 0x00, 0x00, 0xA1};
const MacAddress kB = {0x02, 0x00, 0x00, 0x00, 0x00, 0xB2};
const MacAddress kC = {0x02, 0x00, 0x00, 0x00, 0x00, 0xC3};

// An association request as the firmware carries it: frame control, capability, listen interval, elements.
const Bytes kRequest = {0x00, 0x00, 0x11, 0x04, 0x0a, 0x00, 0x00, 0x05, 't', 'e', 'v', 'a', 'p', 0x01, 0x02, 0x82, 0x84};

class UapBssTest : public ::testing::Test {
protected:
    SimCore core{{}, [](cora_registration& reg) { reg.bss_attr[0] = row(CORA_BSS_TYPE_UAP, 0, 0); }};

    void TearDown() override { EXPECT_EQ(core.os.asserts, 0u); }

    // A request carried through its completion; the status it completed with.
    cora_status complete(Req& r) {
        EXPECT_EQ(core.issue(r), CORA_STATUS_PENDING);
        core.run(50);
        const Completion* done = core.completion_of(r);
        EXPECT_NE(done, nullptr);
        return done != nullptr ? done->status : CORA_STATUS_FAILURE;
    }
    cora_status configure(const uap_bss_param& p) {
        Req r(0x20000, 0x2000C, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
        std::memcpy(r.payload.data() + 4, &p, sizeof p);
        return complete(r);
    }
    cora_status decide(const MacAddress& station, USHORT status) {
        Req r(0x20000, 0x2000F, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
        uap_assoc_decision d{};
        d.status_code = status;
        std::memcpy(d.mac_addr, station.data(), 6);
        std::memcpy(r.payload.data() + 4, &d, sizeof d);
        return complete(r);
    }
    std::vector<ULONG> raised() const {
        std::vector<ULONG> ids;
        for (const Event& e : core.os.events) ids.push_back(e.id);
        return ids;
    }
    const Event* last_event(ULONG id) const {
        for (auto it = core.os.events.rbegin(); it != core.os.events.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    }
    static Bytes mac_then(const MacAddress& m, const Bytes& rest) {
        Bytes b(m.begin(), m.end());
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }
    static uap_bss_param settings() {
        uap_bss_param p{};
        p.ssid_len = 5;
        std::memcpy(p.ssid, "tevap", 5);
        p.beacon_period = 100;
        p.dtim_period = 1;
        p.channel = 11;
        p.max_sta_count = 2;
        p.radio_ctl = 1;
        p.bcast_ssid_ctl = 1;
        return p;
    }
};

TEST_F(UapBssTest, TheConfigurationTheFirmwareTookIsReadBack) {
    ASSERT_EQ(configure(settings()), CORA_STATUS_SUCCESS);
    Req get(0x20000, 0x2000C, CORA_ACT_GET, 4 + sizeof(uap_bss_param));
    ASSERT_EQ(complete(get), CORA_STATUS_SUCCESS);
    uap_bss_param got{};
    std::memcpy(&got, get.payload.data() + 4, sizeof got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.ssid), got.ssid_len), "tevap");
    EXPECT_EQ(got.beacon_period, 100);
    EXPECT_EQ(got.dtim_period, 1);
    EXPECT_EQ(got.channel, 11);
    EXPECT_EQ(got.max_sta_count, 2);
    EXPECT_EQ(got.radio_ctl, 1);
    EXPECT_EQ(got.tx_antenna, 0);
    EXPECT_EQ(got.rx_antenna, 0);
    EXPECT_EQ(Bytes(got.mac_addr, got.mac_addr + 6), Bytes(core.priv()->curr_addr, core.priv()->curr_addr + 6));
}

TEST_F(UapBssTest, StationsJoinByTheHostsDecisionUntilTheBssIsFullAndLeaveUntilItIsIdle) {
    ASSERT_EQ(configure(settings()), CORA_STATUS_SUCCESS);
    Req start(0x20000, 0x20001, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    ASSERT_EQ(complete(start), CORA_STATUS_SUCCESS);
    const Event* started = last_event(0x20);
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(started->body.size(), 5u);
    EXPECT_EQ(started->body[0], 11);
    EXPECT_EQ(started->body[1], 1);

    // A asks, the host accepts: its association response and a beacon go up as frames, then it is connected with
    // the request's elements, and the BSS becomes active.
    core.os.events.clear();
    ASSERT_TRUE(core.fw->uap_station_request(0, kA, kRequest));
    core.run(20);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x24}));
    EXPECT_EQ(core.os.events[0].body, mac_then(kA, kRequest));
    core.os.events.clear();
    ASSERT_EQ(decide(kA, 0), CORA_STATUS_SUCCESS);
    core.run(20);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x25, 0x26, 0x27, 0x80000006, 0x21}));
    EXPECT_EQ(core.os.events[2].body, mac_then(kA, Bytes(kRequest.begin() + 6, kRequest.end())));
    EXPECT_EQ(core.priv()->role.media_connected, 1);
    EXPECT_NE(wlan_get_station_entry(core.priv(), kA.data()), nullptr);

    // B is refused by the host with status 1: the firmware answers it with that status and nothing joins.
    ASSERT_TRUE(core.fw->uap_station_request(0, kB, kRequest));
    core.run(20);
    core.os.events.clear();
    ASSERT_EQ(decide(kB, 1), CORA_STATUS_SUCCESS);
    core.run(20);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x25, 0x26}));
    // Station address, frame control 0x10, capability, status 1, association id 0.
    EXPECT_EQ(Bytes(core.os.events[0].body.begin(), core.os.events[0].body.begin() + 14),
              mac_then(kB, {0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
    const auto& refused = core.fw->state().interfaces[1].uap.refused;
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back(), std::make_pair(kB, USHORT{1}));

    // B asks again and is taken; C finds the BSS full (two stations) and the host hears nothing.
    ASSERT_TRUE(core.fw->uap_station_request(0, kB, kRequest));
    core.run(20);
    ASSERT_EQ(decide(kB, 0), CORA_STATUS_SUCCESS);
    core.run(20);
    core.os.events.clear();
    EXPECT_FALSE(core.fw->uap_station_request(0, kC, kRequest));
    core.run(20);
    EXPECT_TRUE(raised().empty());

    Req list(0x50000, 0x50008, CORA_ACT_GET, 4548);
    ASSERT_EQ(complete(list), CORA_STATUS_SUCCESS);
    ASSERT_EQ(list.get_u16(4), 2u);
    EXPECT_EQ(Bytes(list.payload.begin() + 6, list.payload.begin() + 12), Bytes(kA.begin(), kA.end()));
    EXPECT_EQ(Bytes(list.payload.begin() + 14, list.payload.begin() + 20), Bytes(kB.begin(), kB.end()));

    // The host sends A away with reason 3.
    core.os.events.clear();
    Req deauth(0x20000, 0x2000D, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    std::memcpy(deauth.payload.data() + 4, kA.data(), 6);
    deauth.u16(10, 3);
    ASSERT_EQ(complete(deauth), CORA_STATUS_SUCCESS);
    core.run(20);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x28, 0x80000006}));
    EXPECT_EQ(core.os.events[0].body, (Bytes{0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xA1}));
    EXPECT_EQ(wlan_get_station_entry(core.priv(), kA.data()), nullptr);
    EXPECT_NE(wlan_get_station_entry(core.priv(), kB.data()), nullptr);

    // Stopping the BSS drops B: idle, no station left.
    core.os.events.clear();
    Req stop(0x20000, 0x20002, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    ASSERT_EQ(complete(stop), CORA_STATUS_SUCCESS);
    core.run(20);
    EXPECT_EQ(raised(), (std::vector<ULONG>{0x22}));
    EXPECT_EQ(core.priv()->role.media_connected, 0);
    EXPECT_EQ(wlan_get_station_entry(core.priv(), kB.data()), nullptr);

    // And it starts again.
    core.os.events.clear();
    Req restart(0x20000, 0x20001, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    ASSERT_EQ(complete(restart), CORA_STATUS_SUCCESS);
    EXPECT_NE(last_event(0x20), nullptr);
}

// An Ethernet frame: destination, source, EtherType 0x0800, then bytes counted up from `first`.
Bytes eth_frame(const MacAddress& da, const MacAddress& sa, std::size_t body, UCHAR first) {
    Bytes f(da.begin(), da.end());
    f.insert(f.end(), sa.begin(), sa.end());
    f.insert(f.end(), {0x08, 0x00});
    for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<UCHAR>(first + i));
    return f;
}

// An A-MSDU subframe carrying an Ethernet frame's payload behind LLC/SNAP, padded to four bytes unless last.
Bytes subframe_of(const Bytes& eth, bool last) {
    Bytes s(eth.begin(), eth.begin() + 12);
    const std::size_t len = 8 + eth.size() - 14;
    s.push_back(static_cast<UCHAR>(len >> 8));
    s.push_back(static_cast<UCHAR>(len));
    s.insert(s.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, eth[12], eth[13]});
    s.insert(s.end(), eth.begin() + 14, eth.end());
    while (!last && s.size() % 4 != 0) s.push_back(0);
    return s;
}

TEST_F(UapBssTest, FramesReachTheHostAsSentAndSubframesForStationsAreBridgedOntoTheAir) {
    ASSERT_EQ(configure(settings()), CORA_STATUS_SUCCESS);
    Req start(0x20000, 0x20001, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    ASSERT_EQ(complete(start), CORA_STATUS_SUCCESS);
    for (const MacAddress& m : {kA, kB}) {
        ASSERT_TRUE(core.fw->uap_station_request(0, m, kRequest));
        core.run(20);
        ASSERT_EQ(decide(m, 0), CORA_STATUS_SUCCESS);
        core.run(20);
    }
    MacAddress own{};
    std::memcpy(own.data(), core.priv()->curr_addr, 6);
    const MacAddress broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    core.os.received_packets.clear();
    // What reaches the host is copied as it arrives: the buffers go back right after.
    static std::vector<Bytes> up;
    up.clear();
    core.adapter->callbacks.os_recv_packet = [](void*, cora_buffer* b) {
        up.emplace_back(b->data + b->data_offset, b->data + b->data_offset + b->data_len);
        return CORA_STATUS_SUCCESS;
    };
    // What the core writes on the data endpoint goes onto the simulated air.
    core.os.on_data = [this](const Write& w) { core.fw->handle_data_out(w.bytes); };

    // A plain frame from A to the access point reaches the host unchanged.
    const Bytes to_ap = eth_frame(own, kA, 64, 0x10);
    wlan_fw::RxFrame plain;
    plain.bss_type = 1;
    plain.payload = to_ap;
    core.fw->inject_rx(std::vector<wlan_fw::RxFrame>{plain});
    core.run(20);
    ASSERT_EQ(up, std::vector<Bytes>{to_ap});

    // An A-MSDU from A: one subframe for B (onto the air only), one broadcast (both), one for the access point.
    core.fw->clear_transmitted();
    const Bytes to_b = eth_frame(kB, kA, 40, 0x40);
    const Bytes to_all = eth_frame(broadcast, kA, 30, 0x70);
    const Bytes to_me = eth_frame(own, kA, 20, 0x90);
    wlan_fw::RxFrame amsdu;
    amsdu.bss_type = 1;
    amsdu.pkt_type = 0xE6;
    for (const Bytes* f : {&to_b, &to_all, &to_me}) {
        const Bytes s = subframe_of(*f, f == &to_me);
        amsdu.payload.insert(amsdu.payload.end(), s.begin(), s.end());
    }
    core.fw->inject_rx(std::vector<wlan_fw::RxFrame>{amsdu});
    core.run(50);
    const auto& air = core.fw->transmitted();
    ASSERT_EQ(air.size(), 2u);
    std::vector<Bytes> on_air;
    for (const auto& t : air) {
        EXPECT_EQ(t.bss_type, 1);
        on_air.push_back(t.frame);
    }
    std::sort(on_air.begin(), on_air.end());
    std::vector<Bytes> expect_air = {to_b, to_all};
    std::sort(expect_air.begin(), expect_air.end());
    EXPECT_EQ(on_air, expect_air);
    EXPECT_EQ(up, (std::vector<Bytes>{to_ap, to_all, to_me}));  // B's subframe never goes up
    EXPECT_EQ(core.adapter->pending_bridged_pkts, 0u);

    // The host sends to A: the frame reaches the air behind its micro-AP descriptor, and comes back to the host.
    core.fw->clear_transmitted();
    core.os.sent.clear();
    const Bytes to_a = eth_frame(kA, own, 100, 0x21);
    cora_buffer* b = core.os.new_os_buffer(static_cast<ULONG>(32 + to_a.size()));
    b->data_offset = 32;
    b->data_len = static_cast<ULONG>(to_a.size());
    std::memcpy(b->data + 32, to_a.data(), to_a.size());
    b->bss_index = 0;
    b->flags |= CORA_BUF_FLAG_OS_TX;
    ASSERT_EQ(cora_send_packet(core.adapter, b), CORA_STATUS_PENDING);
    core.os.kick();
    core.run(20);
    ASSERT_EQ(core.fw->transmitted().size(), 1u);
    EXPECT_EQ(core.fw->transmitted()[0].frame, to_a);
    EXPECT_EQ(core.fw->transmitted()[0].bss_type, 1);
    ASSERT_EQ(core.os.sent.size(), 1u);
    EXPECT_EQ(core.os.sent[0].status, CORA_STATUS_SUCCESS);
    FakeOs::free_os_buffer(b);
}

TEST_F(UapBssTest, AStartWithoutAnSsidCompletesWithTheFirmwaresRefusalAndCanBeRetried) {
    Req start(0x20000, 0x20001, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    EXPECT_NE(complete(start), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.completion_of(start)->status_word, 1u);
    ASSERT_EQ(configure(settings()), CORA_STATUS_SUCCESS);
    Req again(0x20000, 0x20001, CORA_ACT_SET, 4 + sizeof(uap_bss_param));
    EXPECT_EQ(complete(again), CORA_STATUS_SUCCESS);
}

}  // namespace core_uap_bss_test
