// The core against the simulated firmware and its air peer: frames singly, aggregated, as A-MSDUs and out of order
// inside a block-ack window, block-ack requests, management frames, hostile descriptors, and the receive filters
// the core programs deciding which of the peer's frames arrive.
#include <gtest/gtest.h>

#include "core/wlan_shared.h"
#include "core_sim.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace core_air_rx_test {

using namespace core_test;
using wlan_fw::AirPeerTraffic;
using wlan_fw::MacAddress;
using wlan_fw::PeerFrame;

// The peer and the BSSID differ only in their last byte. kGroup and kOtherGroup are group
// addresses, with the low bit of the first byte set. Only kGroup is put on the multicast list in
// the filter test.
const MacAddress kPeerMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const MacAddress kBssidMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const MacAddress kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
const MacAddress kOtherGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
const MacAddress kStranger{0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
const MacAddress kAll{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One frame the core handed up to the OS. It holds the bytes from data_offset for data_len, and
// the 16-bit word read from the receive descriptor. That word is 0 when the descriptor does not
// reach that far.
struct Arrived {
    std::vector<UCHAR> bytes;
    USHORT seq;
};
// The receive lambda captures nothing, so it reaches the fixture's list through this global. SetUp
// sets it and TearDown clears it, so a callback outside a test has no list to write to.
std::vector<Arrived>* g_arrived = nullptr;

class AirRxTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_arrived = &arrived;
        core.adapter->callbacks.os_recv_packet = [](void*, cora_buffer* b) {
            Arrived a{std::vector<UCHAR>(b->data + b->data_offset, b->data + b->data_offset + b->data_len), 0};
            // The word is read little-endian from bytes 8 and 9 past rx_word. It is read only when
            // both bytes lie before the data, so a descriptor ending at rx_word + 9 leaves seq at
            // 0.
            if (b->rx_word + 10 <= b->data_offset) a.seq = static_cast<USHORT>(b->data[b->rx_word + 8] | (b->data[b->rx_word + 9] << 8));
            g_arrived->push_back(a);
            return CORA_STATUS_SUCCESS;
        };
        cora_private* priv = core.priv();
        // The firmware's first interface address becomes the core's own address, so the peer's
        // frames to own count as addressed to us. The BSSID, HT capability and connected state
        // make the core act as a station joined to kBssidMac.
        own = core.fw->state().interfaces[0].mac;
        std::copy(own.begin(), own.end(), priv->curr_addr);
        std::copy(kBssidMac.begin(), kBssidMac.end(), priv->role.curr_bss_params.bssid);
        core.adapter->config_bands = BAND_B | BAND_G | BAND_GN;
        priv->role.curr_bss_params.has_ht_cap = 1;
        priv->role.media_connected = 1;
    }
    void TearDown() override { g_arrived = nullptr; }

    // Counts up from first and wraps through the UCHAR cast: payload(3, 0xFE) gives FE FF 00.
    std::vector<UCHAR> payload(size_t n, UCHAR first) const {
        std::vector<UCHAR> p(n);
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<UCHAR>(first + i);
        return p;
    }
    // The sequence words of the arrived frames, in arrival order, for comparing whole orderings at
    // once.
    std::vector<USHORT> seqs() const {
        std::vector<USHORT> out;
        for (const Arrived& a : arrived) out.push_back(a.seq);
        return out;
    }
    // Queues a command through the core and lets it go out and be answered.
    void command(USHORT code, USHORT action, void* record) {
        ASSERT_EQ(wlan_prepare_cmd(core.priv(), code, action, 0, nullptr, record), CORA_STATUS_SUCCESS);
        core.os.kick();
        core.run(20);
    }

    SimCore core;
    // Declared after core because members are built in declaration order, and the peer needs
    // core.fw to exist already.
    AirPeerTraffic peer{*core.fw, kPeerMac, kBssidMac};
    MacAddress own{};
    std::vector<Arrived> arrived;
};

TEST_F(AirRxTest, FramesOutOfOrderInsideTheWindowArriveInOrderAndByteIdentical) {
    // Opens a 16-wide reorder window for TID 0 from kBssidMac at 10. Frames 11 and 12 are held
    // until 10 fills the hole, and then all three go up together.
    wlan_11n_create_rxreorder_tbl(core.priv(), kBssidMac.data(), 0, 16, 10);
    const auto p10 = payload(1500, 1), p11 = payload(64, 2), p12 = payload(300, 3);
    EXPECT_EQ(peer.send({peer.data(own, 12, 0, p12, true), peer.data(own, 11, 0, p11, true)}), 2u);
    core.run(5);
    // 11 and 12 are still held, because 10 has not come.
    EXPECT_TRUE(arrived.empty());
    EXPECT_EQ(peer.send({peer.data(own, 10, 0, p10, true)}), 1u);
    core.run(5);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{10, 11, 12}));
    const std::vector<std::vector<UCHAR>> sent = {p10, p11, p12};
    for (size_t i = 0; i < arrived.size() && i < 3; ++i) {
        const std::vector<UCHAR>& f = arrived[i].bytes;
        // 34 bytes of header precede each payload, so a 64-byte payload arrives as a 98-byte
        // frame.
        ASSERT_EQ(f.size(), 26u + 8u + sent[i].size());
        EXPECT_EQ(std::vector<UCHAR>(f.begin() + 34, f.end()), sent[i]);
    }
}

TEST_F(AirRxTest, AHoleIsGivenUpWhenTheWindowTimesOutAndABarMovesTheWindow) {
    // The window starts at 100, so 101 and 103 wait behind the holes at 100 and 102.
    wlan_11n_create_rxreorder_tbl(core.priv(), kBssidMac.data(), 0, 16, 100);
    peer.send({peer.data(own, 101, 0, payload(10, 1), true), peer.data(own, 103, 0, payload(10, 1), true)});
    // Runs long enough for the window to time out. The holes are given up and both held frames go
    // up in order.
    core.run(16 * 50 + 10);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{101, 103}));
    arrived.clear();
    peer.send({peer.data(own, 106, 0, payload(10, 1), true)});
    // 106 would wait behind the missing sequence numbers before it. The block-ack request at 106
    // moves the window there, so 106 goes up without another timeout.
    peer.send({peer.bar(own, 0, 106)});
    core.run(5);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{106}));
}

TEST_F(AirRxTest, AnAmsduArrivesAsItsSubframes) {
    const std::vector<std::vector<UCHAR>> parts = {payload(100, 1), payload(61, 2), payload(1400, 3)};
    // One A-MSDU holding three subframes of 100, 61 and 1400 bytes counts as one frame sent.
    EXPECT_EQ(peer.send({peer.amsdu(own, 5, 0, parts, true)}), 1u);
    core.run(5);
    ASSERT_EQ(arrived.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<UCHAR>& f = arrived[i].bytes;
        ASSERT_EQ(f.size(), 26u + 8u + parts[i].size());
        EXPECT_EQ(std::vector<UCHAR>(f.begin() + 34, f.end()), parts[i]);
        // Bytes 4-9 and 16-21 are the first and third address fields of each rebuilt 802.11
        // header. They carry our address and the peer's.
        EXPECT_EQ(std::vector<UCHAR>(f.begin() + 4, f.begin() + 10), std::vector<UCHAR>(own.begin(), own.end()));
        EXPECT_EQ(std::vector<UCHAR>(f.begin() + 16, f.begin() + 22),
                  std::vector<UCHAR>(kPeerMac.begin(), kPeerMac.end()));
    }
}

TEST_F(AirRxTest, AManagementFrameOfOurBssRaisesItsEvent) {
    const std::vector<UCHAR> body{0, 4, 'n', 'e', 't', '1'};
    peer.send({peer.management(4, own, body)});
    core.run(5);
    // A management frame is not passed up as data. It raises one event instead, whose body is the
    // 24-byte management header followed by the frame body.
    EXPECT_TRUE(arrived.empty());
    ASSERT_EQ(core.os.events.size(), 1u);
    EXPECT_EQ(core.os.events[0].id, 0x8000000Eu);
    EXPECT_EQ(core.os.events[0].body.size(), 24u + body.size());
}

TEST_F(AirRxTest, HostileDescriptorsBringNothingUpAndEveryTransferGoesBack) {
    struct Case {
        USHORT offset;
        USHORT length;
        size_t bytes;
        USHORT type;
    };
    core.os.returned.clear();
    // Each case makes the descriptor's offset and length disagree with the transfer. Examples are
    // offset 18 with length 100 in a 60-byte transfer, an offset of 0xFFF0, length 0xFFFF, and
    // offset 4000 with length 10 in only 4005 bytes.
    for (const Case& c : {Case{18, 100, 60, 0}, Case{0xFFF0, 0x20, 200, 0}, Case{18, 0xFFFF, 400, 0xE6},
                          Case{4000, 10, 4005, 0xE5}, Case{18, 2, 20, 0xE7}, Case{0, 0, 18, 0}}) {
        peer.send_hostile(c.offset, c.length, c.bytes, c.type);
        core.run(2);
    }
    EXPECT_TRUE(arrived.empty());
    EXPECT_TRUE(core.os.events.empty());
    // Every transfer the core took went back, once.
    size_t data_returns = 0;
    // Only returns on the data endpoint are counted. Six hostile transfers must give exactly six
    // data returns, with none kept and none returned twice.
    for (const Returned& r : core.os.returned) data_returns += r.port == CORA_USB_EP_DATA ? 1 : 0;
    EXPECT_EQ(data_returns, 6u);
}

TEST_F(AirRxTest, TheMulticastListAndMacControlDecideWhatArrives) {
    struct Case {
        const char* name;
        MacAddress da;
        bool arrives;
    };
    // The start-up word (receive on, no class bits): our address, broadcast and listed groups.
    UCHAR list[8 + 6] = {};
    list[4] = 1;
    // The single group address sits at offset 8 of the record. The firmware must record exactly
    // one entry.
    std::copy(kGroup.begin(), kGroup.end(), list + 8);
    command(HostCmd_CMD_MAC_MULTICAST_ADR, HOST_CMD_ACT_SET, list);
    ASSERT_EQ(core.fw->state().rx_filter.multicast.size(), 1u);
    for (const Case& c : {Case{"ours", own, true}, Case{"broadcast", kAll, true}, Case{"listed group", kGroup, true},
                          Case{"other group", kOtherGroup, false}, Case{"stranger", kStranger, false}}) {
        SCOPED_TRACE(c.name);
        arrived.clear();
        peer.send({peer.data(c.da, 0, 0, payload(20, 1), true)});
        core.run(2);
        EXPECT_EQ(arrived.size(), c.arrives ? 1u : 0u);
    }
    USHORT promiscuous = 0x1011 | 0x0080;
    // With this MAC control value set, the two frames filtered above both arrive.
    command(HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, &promiscuous);
    arrived.clear();
    peer.send({peer.data(kStranger, 0, 0, payload(20, 1), true), peer.data(kOtherGroup, 0, 0, payload(20, 1), true)});
    core.run(2);
    EXPECT_EQ(arrived.size(), 2u);
}

TEST_F(AirRxTest, WakePatternsAndCoalescingRulesReachTheFirmware) {
    const UCHAR bitmap[4] = {0x03, 0, 0, 0};
    command(HostCmd_CMD_WOWLAN_PATTERN_ENABLE, HOST_CMD_ACT_SET, const_cast<UCHAR*>(bitmap));
    // The enable bitmap 0x03 reaches the firmware as the value 3.
    EXPECT_EQ(core.fw->state().rx_filter.wake_patterns, 3u);
    // One rule: a unicast frame whose ether type (at 38, behind the receive descriptor) equals 08 00.
    UCHAR table[44] = {1, 0, 0x10, 0x00, 1, 1, 0x80, 2, 0x26, 0x00, 0x08, 0x00};
    command(HostCmd_CMD_COALESCEING_CFG, HOST_CMD_ACT_SET, table);
    ASSERT_EQ(core.fw->state().rx_filter.coalesce_rules.size(), 1u);
    peer.send({peer.data(own, 0, 0, payload(20, 1), true)});
    core.run(2);
    // The single unicast frame matches the rule, which the core logs once.
    EXPECT_EQ(core.os.count_lines(" CORA_COALESCING_FILTER_MATCH_FLAG is set"), 1u);
    UCHAR mef[6] = {4, 0, 0xDE, 0xAD, 0xBE, 0xEF};
    // Action 1 installs the bytes after the record's first two as the firmware's program. Action
    // 4, with the same record, leaves the program empty.
    command(HostCmd_CMD_MEF_CFG_ENH, 1, mef);
    EXPECT_EQ(core.fw->state().rx_filter.mef_enh_program, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    command(HostCmd_CMD_MEF_CFG_ENH, 4, mef);
    EXPECT_TRUE(core.fw->state().rx_filter.mef_enh_program.empty());
}

}  // namespace core_air_rx_test
