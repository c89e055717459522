// A-MSDU de-aggregation: subframe walk and padding, the 802.11 form with its address rules, the Ethernet forms with
// their parent count, and malformed or over-long A-MSDUs.
#include <gtest/gtest.h>

#include "core_rx_fixture.h"

namespace core_amsdu_test {

using namespace core_test;

class AmsduTest : public RxCore {
protected:
    // An A-MSDU as the firmware hands it: descriptor type 0xE6, the frame (802.11 header, or none) and the body.
    cora_status receive_amsdu(const Bytes& header, const std::vector<Bytes>& subframes, ULONG failing_allocs = 0) {
        Bytes frame = header;
        for (const Bytes& s : subframes) frame.insert(frame.end(), s.begin(), s.end());
        RxPd pd;
        pd.type = 0xE6;
        // The rate is checked on every child below, showing each subframe carries its parent
        // descriptor's rate.
        pd.rate = 7;
        cora_buffer* b = buffer_of(packet(pd, frame));
        // Set only after the packet's own buffer is built, so only allocations made while
        // processing the A-MSDU can fail.
        os.fail_buffer_allocs = failing_allocs;
        return wlan_ops_sta_process_rx_packet(adapter, b);
    }
};

// Each address differs in its first byte, so a DA or SA copied into the wrong field shows at once.
const Mac kDa1 = {0x10, 1, 1, 1, 1, 1}, kSa1 = {0x20, 2, 2, 2, 2, 2}, kDa2 = {0x30, 3, 3, 3, 3, 3},
          kSa2 = {0x40, 4, 4, 4, 4, 4};

TEST_F(AmsduTest, SubframesAreCountedWithTheirPadding) {
    struct Case {
        const char* name;
        Bytes body;
        int count;
    };
    // A subframe is a 14-byte header (DA, SA, length) plus data, padded to a multiple of four
    // unless it is the last (false). For example, 14 + 100 = 114 is padded to 116, so the second
    // subframe starts at 116.
    const Bytes a = subframe(kDa1, kSa1, filled(100, 0));
    const Bytes b = subframe(kDa2, kSa2, filled(60, 0), false);
    Bytes two = a;
    two.insert(two.end(), b.begin(), b.end());
    // 14 + 2 = 16 is already a multiple of four, so no padding follows.
    Bytes short_one = subframe(kDa1, kSa1, filled(2, 0));
    Bytes overrun = a;
    // Dropping the last byte makes the second subframe's length run one byte past the body. Only
    // the first is counted.
    overrun.insert(overrun.end(), b.begin(), b.end() - 1);
    const Case cases[] = {
        {"100 then 60: the second at 116", two, 2},
        {"length 2 needs no padding", [&] {
             Bytes x = short_one;
             x.insert(x.end(), b.begin(), b.end());
             return x;
         }(), 2},
        {"the second runs past the body", overrun, 1},
        {"a header cut short", Bytes(a.begin(), a.begin() + 13), 0},
    };
    EXPECT_EQ(a.size(), 116u);
    EXPECT_EQ(short_one.size(), 16u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wlan_11n_get_num_aggr_pkts(c.body.data(), static_cast<int>(c.body.size())), c.count);
    }
}

TEST_F(AmsduTest, InThe80211FormEachSubframeGetsTheHeaderWithItsAddresses) {
    const Mac a1 = {0xA1, 0, 0, 0, 0, 1}, a2 = {0xA2, 0, 0, 0, 0, 2}, a3 = {0xA3, 0, 0, 0, 0, 3};
    struct Case {
        UCHAR ds;
        Mac first[4];  // addresses 1-4 of the first subframe's header (4: only with both bits)
    };
    // For each To/From DS value, the subframe's DA and SA replace the header addresses that carry
    // them, and the rest keep the A-MSDU header's values. Address 4 exists only with both bits
    // set, so kOther is never compared.
    const Case cases[] = {
        {0x00, {kDa1, kSa1, a3, kOther}},
        {0x02, {kDa1, a2, kSa1, kOther}},
        {0x01, {a1, kSa1, kDa1, kOther}},
        {0x03, {a1, a2, kDa1, kSa1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.ds));
        // Each case starts a fresh core. The TearDown and clears at the end of the loop undo it
        // for the next case.
        start(2);
        Bytes header = dot11_frame(c.ds, a1, a2, a3, {});
        header[header.size() - 2] = 0x85;  // QoS control: A-MSDU present, TID 5
        const Bytes d1 = filled(100, 0x10), d2 = filled(61, 0x80);
        receive_amsdu(header, {subframe(kDa1, kSa1, d1), subframe(kDa2, kSa2, d2, false)});
        ASSERT_EQ(up.size(), 2u);
        const size_t h = header.size();
        for (size_t k = 0; k < 2; ++k) {
            const Bytes& f = up[k].bytes;
            ASSERT_EQ(f.size(), h + (k == 0 ? 100u : 61u));
            EXPECT_EQ(Bytes(f.begin() + static_cast<long>(h), f.end()), k == 0 ? d1 : d2);
            // 0x88 is a QoS data frame, and byte 1 keeps the case's DS bits.
            EXPECT_EQ(f[0], 0x88);
            EXPECT_EQ(f[1], c.ds);
            // Each goes up as one MSDU: the A-MSDU present bit is gone, the TID stays.
            EXPECT_EQ(f[h - 2], 0x05);
            EXPECT_EQ(up[k].rate, 7);
        }
        const Bytes& f = up[0].bytes;
        for (int i = 0; i < (c.ds == 3 ? 4 : 3); ++i) {
            // Addresses 1-3 sit at 4, 10 and 16. Address 4 comes after the sequence control, at
            // 24.
            const size_t at = i < 3 ? 4 + 6 * static_cast<size_t>(i) : 24;
            EXPECT_EQ(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 6),
                      Bytes(c.first[i].begin(), c.first[i].end()))
                << "address " << i + 1;
        }
        // In this 802.11 form two buffers go back for the two children. In the Ethernet forms only
        // one does.
        EXPECT_EQ(os.returned.size(), 2u);
        TearDown();
        up.clear();
        os.returned.clear();
    }
}

TEST_F(AmsduTest, AOneSubframeAmsduIsDeliveredInItsOwnBuffer) {
    start(2);
    // An allocation would fail.
    receive_amsdu(dot11_frame(0x02, kOwn, kBssid, kPeer, {}), {subframe(kDa1, kSa1, filled(30, 1), false)}, 1);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes.size(), 26u + 30u);
    // The armed failure is still unused, so no buffer was allocated for it.
    EXPECT_EQ(os.fail_buffer_allocs, 1u);
}

TEST_F(AmsduTest, InTheEthernetFormsSubframesBecomeEthernetIIOr8023WithLengthZero) {
    start(0);
    // A body that starts with the RFC 1042 header AA AA 03 00 00 00 loses those six bytes and
    // keeps 08 00 as its Ethernet II type. A body without that header stays whole behind a zero
    // length field.
    const Bytes snap{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0x46};
    const Bytes plain = filled(9, 0x50);
    receive_amsdu({}, {subframe(kDa1, kSa1, snap), subframe(kDa2, kSa2, plain, false)});
    ASSERT_EQ(up.size(), 2u);
    Bytes eth2(kDa1.begin(), kDa1.end());
    eth2.insert(eth2.end(), kSa1.begin(), kSa1.end());
    eth2.insert(eth2.end(), {0x08, 0x00, 0x45, 0x46});
    EXPECT_EQ(up[0].bytes, eth2);
    Bytes e8023(kDa2.begin(), kDa2.end());
    e8023.insert(e8023.end(), kSa2.begin(), kSa2.end());
    e8023.insert(e8023.end(), {0x00, 0x00});
    e8023.insert(e8023.end(), plain.begin(), plain.end());
    EXPECT_EQ(up[1].bytes, e8023);
    // Each child went back at once; the A-MSDU followed its last child, once.
    EXPECT_EQ(os.returned.size(), 1u);
}

TEST_F(AmsduTest, TheAmsduGoesBackOnlyAfterItsLastChildReturns) {
    start(1);
    // The fixture keeps the next two children instead of completing them, while the third
    // completes at once.
    keep_next = 2;
    receive_amsdu({}, {subframe(kDa1, kSa1, filled(20, 1)), subframe(kDa2, kSa2, filled(20, 2)),
                       subframe(kDa1, kSa2, filled(20, 3), false)});
    ASSERT_EQ(up.size(), 3u);
    EXPECT_TRUE(os.returned.empty());  // two children still with the OS side
    // Completing the first kept child leaves one still outstanding, so the parent stays.
    cora_recv_packet_complete(adapter, kept[0], CORA_STATUS_SUCCESS);
    EXPECT_TRUE(os.returned.empty());
    cora_recv_packet_complete(adapter, kept[1], CORA_STATUS_SUCCESS);
    EXPECT_EQ(os.returned.size(), 1u);
    kept.clear();
}

TEST_F(AmsduTest, MalformedOrOverlongAmsdusAreDroppedWholeAndCounted) {
    struct Case {
        const char* name;
        ULONG frame_type;
        size_t second_len;  // data bytes of a second, last subframe
        long cut;           // bytes cut off the end
        bool dropped;
    };
    // Sizes are built to land on the limit. In the 802.11 form the 26-byte header plus the
    // 116-byte first subframe plus the second's 14-byte header plus second_len makes 4096 or 4097.
    // In the Ethernet form there is no header. A cut of 41 leaves 13 bytes of the 54-byte second
    // subframe, less than its header.
    const Case cases[] = {
        {"802.11: second subframe overruns", 2, 40, 1, true},
        {"Ethernet: second subframe overruns", 0, 40, 1, true},
        {"Ethernet: a header cut short", 0, 40, 41, true},
        {"802.11: 4,096 bytes", 2, 4096 - 26 - 116 - 14, 0, false},
        {"802.11: 4,097 bytes", 2, 4097 - 26 - 116 - 14, 0, true},
        {"Ethernet: 4,096 bytes", 0, 4096 - 116 - 14, 0, false},
        {"Ethernet: 4,097 bytes", 0, 4097 - 116 - 14, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.frame_type);
        Bytes frame = c.frame_type == 2 ? dot11_frame(0x02, kOwn, kBssid, kPeer, {}) : Bytes{};
        const Bytes s1 = subframe(kDa1, kSa1, filled(100, 1));
        const Bytes s2 = subframe(kDa2, kSa2, filled(c.second_len, 2), false);
        frame.insert(frame.end(), s1.begin(), s1.end());
        frame.insert(frame.end(), s2.begin(), s2.end() - c.cut);
        RxPd pd;
        pd.type = 0xE6;
        receive(packet(pd, frame));
        EXPECT_EQ(up.size(), c.dropped ? 0u : 2u);
        EXPECT_EQ(adapter->dbg.num_rx_amsdu_malformed, c.dropped ? 1u : 0u);
        // Only an accepted 802.11 A-MSDU gives two returns. Every drop, and every Ethernet form,
        // gives one.
        ASSERT_EQ(os.returned.size(), c.frame_type == 2 && !c.dropped ? 2u : 1u);
        if (c.dropped) {
            EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
            EXPECT_EQ(returned_errors[0], 0x80000001u);
        }
        TearDown();
        up.clear();
        os.returned.clear();
        returned_errors.clear();
    }
}

TEST_F(AmsduTest, AFailedChildAllocationStillReturnsTheAmsduOnce) {
    // Both the Ethernet form (0) and the 802.11 form (2) are run. In each, one failed child
    // allocation drops the whole A-MSDU with a single failed return.
    for (ULONG frame_type : {0UL, 2UL}) {
        SCOPED_TRACE(frame_type);
        start(frame_type);
        const Bytes header = frame_type == 2 ? dot11_frame(0x02, kOwn, kBssid, kPeer, {}) : Bytes{};
        receive_amsdu(header, {subframe(kDa1, kSa1, filled(20, 1)), subframe(kDa2, kSa2, filled(20, 2), false)}, 1);
        EXPECT_TRUE(up.empty());
        ASSERT_EQ(os.returned.size(), 1u);
        EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
        TearDown();
        os.returned.clear();
        os.fail_buffer_allocs = 0;
    }
}

}  // namespace core_amsdu_test
