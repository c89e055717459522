// 802.11n: the HT capability element per band and region, the 11n TLVs of a join, the transmit buffer against the
// peer, and the beamforming, A-MSDU and 20/40 coexistence requests with their commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/cora_internal.h"
#include "core/cora_ioctl.h"
#include "core/wlan_scan.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "core_sta_fixtures.h"

namespace core_11n_ht_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Builds a request in the 11n group (0xC0000) around a zeroed payload of size bytes, 132 unless
// given. The first 32-bit word carries the sub-request, and the tests put the request's own fields
// from offset 4 on.
struct Request {
    Bytes payload;
    cora_ioctl_req req{};
    Request(ULONG sub, ULONG action, size_t size = 132) : payload(size, 0) {
        put32(payload, 0, sub);
        req.request_id = 0xC0000;
        req.action = action;
        // req.payload points into the vector's heap buffer. A move keeps that buffer, so a Request
        // returned from a helper such as the coexistence test's report lambda still points at its
        // own bytes; a copy would not.
        req.payload = payload.data();
        req.payload_len = static_cast<ULONG>(payload.size());
    }
};

class HtTest : public CmdModeStaFixture {
protected:
    // Returns the first completion the fake OS recorded for this exact request pointer, or nullptr
    // if it never completed. The match is by address only, so a later request built at an earlier
    // one's address could find the older completion.
    const Completion* completion_of(const cora_ioctl_req* request) const {
        for (const Completion& c : os.completions)
            if (c.request == request) return &c;
        return nullptr;
    }
};

// Device: greenfield, Rx and Tx STBC, short GI 20 and 40, one delayed block-ack stream, 40 MHz.
constexpr ULONG kDevice = 0x27920000;
constexpr ULONG kUserNarrow = 0x04800000;     // short GI 20, Rx STBC
constexpr ULONG kUserWide = 0x05820100;       // and short GI 40, 40 MHz, 40 MHz intolerant

// Each case resets every input wlan_fill_cap_info reads here, then checks which bytes of a heard
// 26-byte element it rewrites and which it keeps. The 40 MHz word 0x47E2 differs from the narrow
// 0x07A0 by exactly 0x4042. Channel 116 gets 40 MHz in region 0x30 but not in 0x10, and region
// 0x61 on 2.4 GHz does not get it.
TEST_F(HtTest, TheHtCapabilityElementFollowsDeviceUserWordRegionAndChannel) {
    struct Case {
        const char* name;
        USHORT band;
        UCHAR channel;
        USHORT region;
        ULONG user;
        ULONG bss_mode;
        UCHAR streams;
        USHORT cap_info;
        Bytes mcs_head;  // MCS bytes 0-4
    };
    const Case cases[] = {
        {"2.4 GHz, user word without 40 MHz", 2, 6, 0x10, kUserNarrow, 1, 0x11, 0x07A0, {0xFF, 0, 0, 0, 0x01}},
        {"5 GHz channel 36", 4, 36, 0x10, kUserWide, 1, 0x11, 0x47E2, {0xFF, 0, 0, 0, 0x01}},
        {"channel 116 in region 0x10 has no 40 MHz", 4, 116, 0x10, kUserWide, 1, 0x11, 0x07A0, {0xFF, 0, 0, 0, 0x01}},
        {"channel 116 in region 0x30 has", 4, 116, 0x30, kUserWide, 1, 0x11, 0x47E2, {0xFF, 0, 0, 0, 0x01}},
        {"region 0x61 on 2.4 GHz", 2, 6, 0x61, kUserWide, 1, 0x11, 0x07A0, {0xFF, 0, 0, 0, 0x01}},
        {"ad hoc, two streams, no 40 MHz: no MCS 32", 2, 1, 0x10, kUserNarrow, 2, 0x22, 0x07A0, {0xFF, 0xFF, 0, 0, 0}},
        {"ad hoc with 40 MHz: MCS 32", 4, 36, 0x10, kUserWide, 2, 0x11, 0x47E2, {0xFF, 0, 0, 0, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter->hw_ht_capability = kDevice;
        // Only the word of the band under test is set and the other is cleared, so a result can
        // only come from the word that matches the band argument.
        adapter->usr_dot_11n_dev_cap_bg = c.band == 2 ? c.user : 0;
        adapter->usr_dot_11n_dev_cap_a = c.band == 4 ? c.user : 0;
        adapter->region_code = c.region;
        adapter->htstream_cfg = c.streams;
        sta()->role.bss_mode = c.bss_mode;
        // A distinctive value, so the check of bytes 25-28 shows they are copied from tx_bf_cap
        // and not kept from the heard element.
        sta()->tx_bf_cap = 0x12345678;
        // The element as heard: LDPC, Rx STBC bit 9 and maximum A-MSDU set, every A-MPDU bit, extended bits, ASEL.
        Bytes tlv(30, 0);
        // Neither bit 0 nor bit 11 of this heard word appears in any expected cap info.
        put16(tlv, 4, 0x0A01);
        tlv[6] = 0xFF;
        for (int i = 0; i < 16; ++i) tlv[7 + i] = 0xAA;
        put16(tlv, 23, 0xFFFF);
        tlv[29] = 0x5A;
        wlan_fill_cap_info(sta(), tlv.data(), c.channel, c.band);
        // The element's one-byte ID and length become a 16-bit type 0x002D and a 16-bit length 26,
        // a four-byte TLV header over the same 26-byte body.
        EXPECT_EQ(slice(tlv, 0, 4), (Bytes{0x2D, 0x00, 0x1A, 0x00}));
        EXPECT_EQ(get16(tlv, 4), c.cap_info);
        // 0xFF becomes 0xE3: bits 2-4 (0x1C) of the heard byte are cleared and the rest are kept.
        EXPECT_EQ(tlv[6], 0xE3);
        // Only the first five MCS bytes may be set and the other eleven must be zero, so none of
        // the heard 0xAA pattern survives.
        Bytes mcs = c.mcs_head;
        mcs.resize(16, 0);
        EXPECT_EQ(slice(tlv, 7, 16), mcs);
        // Only 0x0800 is cleared from the heard 0xFFFF.
        EXPECT_EQ(get16(tlv, 23), 0xF7FF);
        EXPECT_EQ(get32(tlv, 25), 0x12345678u);
        // The last byte is kept as heard.
        EXPECT_EQ(tlv[29], 0x5A);
    }
}

TEST_F(HtTest, TheJoinCarriesTheElevenNTlvsInOrder) {
    adapter->hw_ht_capability = kDevice;
    adapter->usr_dot_11n_dev_cap_a = kUserWide;
    adapter->region_code = 0x10;
    adapter->htstream_cfg = 0x11;
    sta()->role.bss_mode = 2;
    Bytes beacon = {45, 26};  // HT capabilities
    beacon.resize(28, 0);
    beacon.insert(beacon.end(), {61, 22, 36, 0x05});  // HT operation: primary 36, above, any width
    beacon.resize(beacon.size() + 20, 0x33);
    beacon.insert(beacon.end(), {72, 1, 0x01, 127, 1, 0x04});
    bss_descriptor desc{};
    desc.channel = 36;
    desc.bss_band = 4;
    // Beacon layout: HT capabilities at 0 (2+26 bytes) and HT operation at 28 (2+22: primary 36,
    // 0x05, then twenty 0x33). The coexistence element 72 sits at 52 and extended capabilities 127
    // at 55.
    desc.ht_cap.ptr = beacon.data();
    desc.ht_info.ptr = beacon.data() + 28;
    desc.bss_co_2040.ptr = beacon.data() + 52;
    desc.ext_cap.ptr = beacon.data() + 55;

    Bytes out(200, 0xEE);
    UCHAR* pos = out.data();
    // 77 = 30 for the HT capability TLV (4+26), plus 26 for HT operation (4+22), plus 11 for a
    // 0x0101 TLV of length 7, plus two 5-byte TLVs (4+1) for coexistence and extended
    // capabilities.
    ASSERT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 200), 77);
    // The write position moves past exactly what was written.
    EXPECT_EQ(pos, out.data() + 77);
    EXPECT_EQ(slice(out, 0, 4), (Bytes{0x2D, 0x00, 0x1A, 0x00}));
    EXPECT_EQ(get16(out, 4), 0x47E2 & ~0x0200);  // the BSS's element had no Rx STBC bit 9
    EXPECT_EQ(slice(out, 30, 6), (Bytes{0x3D, 0x00, 0x16, 0x00, 36, 0x05}));
    // The rest of the HT operation body is copied from the beacon.
    EXPECT_EQ(out[36], 0x33);
    // The 0x0101 TLV holds 0x11, channel 36 and five zero bytes.
    EXPECT_EQ(slice(out, 56, 11), (Bytes{0x01, 0x01, 0x07, 0x00, 0x11, 36, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(out, 67, 10), (Bytes{0x48, 0x00, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x01, 0x00, 0x04}));
    // Nothing is written past byte 76.
    EXPECT_EQ(out[77], 0xEE);
    EXPECT_EQ(os.count_lines("ASSOC_CMD: Station associating using 40MHz channel BW"), 1u);

    // Without 40 MHz in the user word the ad hoc HT operation loses its width bits and the radio byte its offset.
    adapter->usr_dot_11n_dev_cap_a = kUserNarrow;
    pos = out.data();
    ASSERT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 200), 77);
    EXPECT_EQ(out[35], 0x00);
    EXPECT_EQ(out[60], 0x01);

    // Infrastructure: no HT operation TLV; the channel list stays.
    sta()->role.bss_mode = 1;
    pos = out.data();
    // 51 = 77 - 26: only the 26-byte HT operation TLV is left out.
    ASSERT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 200), 51);
    EXPECT_EQ(slice(out, 30, 4), (Bytes{0x01, 0x01, 0x07, 0x00}));

    // A BSS without HT capabilities gets no HT capability TLV.
    desc.ht_cap.ptr = nullptr;
    pos = out.data();
    // 21 = 51 - 30, and the channel list TLV now comes first.
    EXPECT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 200), 21);
    EXPECT_EQ(slice(out, 0, 2), (Bytes{0x01, 0x01}));

    // TLVs that do not fit the room left are not written at all.
    desc.ht_cap.ptr = beacon.data();
    Bytes small(50, 0xEE);
    pos = small.data();
    // A room of 50 is one short of the 51 needed. Even though the first TLVs alone would fit, -1
    // comes back with the position unmoved and not a byte changed.
    EXPECT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 50), -1);
    EXPECT_EQ(pos, small.data());
    EXPECT_EQ(small, Bytes(50, 0xEE));
    Bytes exact(51, 0xEE);
    pos = exact.data();
    // A room equal to the need is enough. With no position pointer the call writes nothing and
    // returns 0.
    EXPECT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, &pos, 51), 51);
    EXPECT_EQ(wlan_cmd_append_11n_tlv(sta(), &desc, nullptr, 200), 0);
}

// The target size is 2048 without HT capabilities; with them it is 8192 if the peer sets 0x0800
// and 4096 if not, capped by max_tx_buf_size. A command goes out only when the target differs from
// the current size, with a current 3000 read as 4096 and anything above 8192 read as 0.
TEST_F(HtTest, TheTransmitBufferFollowsThePeersAmsduLimit) {
    struct Case {
        const char* name;
        bool ht;
        USHORT ht_cap_info;
        USHORT max_tx_buf;
        USHORT current;
        int sent_size;  // -1: nothing sent
    };
    const Case cases[] = {
        {"no HT: 2048", false, 0, 8192, 4096, 2048},
        {"maximum A-MSDU bit: 8192", true, 0x0800, 8192, 2048, 8192},
        {"no maximum A-MSDU bit: 4096", true, 0x0000, 8192, 2048, 4096},
        {"the driver's own limit is smaller", true, 0x0800, 4096, 2048, 4096},
        {"already 4096", true, 0x0800, 4096, 4096, -1},
        {"3000 counts as 4096", true, 0x0000, 8192, 3000, -1},
        {"above 8192 counts as 0", true, 0x0800, 8192, 9000, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that sent() sees only this case's commands.
        firmware.received.clear();
        // The peer's cap info goes little-endian into bytes 2-3 of a 28-byte element.
        Bytes ht = {45, 26, static_cast<UCHAR>(c.ht_cap_info), static_cast<UCHAR>(c.ht_cap_info >> 8)};
        ht.resize(28, 0);
        bss_descriptor desc{};
        if (c.ht) desc.ht_cap.ptr = ht.data();
        adapter->max_tx_buf_size = c.max_tx_buf;
        adapter->curr_tx_buf_size = c.current;
        ASSERT_EQ(wlan_cfg_tx_buf(sta(), &desc), CORA_STATUS_SUCCESS);
        // The command is looked for only after run() has let the fake firmware take it.
        run();
        const std::vector<Bytes> cmds = sent(0x00D9);
        if (c.sent_size < 0) {
            EXPECT_TRUE(cmds.empty());
            continue;
        }
        ASSERT_EQ(cmds.size(), 1u);
        // A 12-byte command with action 1 at offset 8 and the size at 10.
        EXPECT_EQ(get16(cmds[0], 2), 12);
        EXPECT_EQ(get16(cmds[0], 8), 1);
        EXPECT_EQ(get16(cmds[0], 10), c.sent_size);
    }
}

// The command is always 23 bytes, with the action at 8 and the record's word from offset 2 at 10.
// How much of record bytes 8-19 lands in command bytes 12-22 depends on the action: seven bytes
// for 0 and 4, six for 1, eight for 2, and six plus record bytes 16-18 at 20-22 for 3. A get
// copies six bytes for action 2 and none for 1, and action 5 fails.
TEST_F(HtTest, BeamformingCommandsByAction) {
    struct Case {
        USHORT bf_action;
        USHORT action;
        Bytes body;  // command bytes 12-22
    };
    const Case cases[] = {
        {0, 1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0, 0, 0, 0}},
        {1, 1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0, 0, 0}},
        {2, 1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0, 0, 0}},
        {3, 1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0xB8, 0xB9, 0xBA}},
        {4, 1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0, 0, 0, 0}},
        {2, 0, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0, 0, 0}},  // a get names the peer of action 2
        {1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << c.bf_action << "/" << c.action);
        Bytes record(128, 0);
        put16(record, 0, c.bf_action);
        put16(record, 2, 0x2211);
        // Record bytes 8-19 hold 0xB0-0xBB, so each expected byte shows which record offset it
        // came from.
        for (int i = 8; i < 20; ++i) record[i] = static_cast<UCHAR>(0xB0 + i - 8);
        Bytes cmd(CORA_CMD_BUF_SIZE, 0);
        // The command ID goes in first; the call fills in the size and body.
        put16(cmd, 0, 0x0104);
        ASSERT_EQ(wlan_cmd_tx_bf_cfg(sta(), cmd.data(), c.action, record.data()), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get16(cmd, 2), 23);
        EXPECT_EQ(get16(cmd, 8), c.bf_action);
        EXPECT_EQ(get16(cmd, 10), 0x2211);
        EXPECT_EQ(slice(cmd, 12, 11), c.body);
    }
    Bytes record(128, 0);
    put16(record, 0, 5);
    Bytes cmd(CORA_CMD_BUF_SIZE, 0);
    EXPECT_EQ(wlan_cmd_tx_bf_cfg(sta(), cmd.data(), 1, record.data()), CORA_STATUS_FAILURE);
}

TEST_F(HtTest, BeamformingPeerListsAreTakenOnlyWhileTheyFit) {
    // Action 3 answers with 11-byte peer entries; 10 fit the request's record, 11 do not.
    auto answer_peers = [this](UCHAR count) {
        firmware.script[0x0104] = FakeFirmware::Answer{std::nullopt, false, [count](Bytes& resp, const Bytes&) {
            // 134 bytes: 13 up to and including the count at 12, then room for eleven 11-byte
            // entries whatever the count says. Byte b of entry i is 16*i+b.
            resp.resize(13 + 11 * 11);  // the header as answered, then the peer list
            std::fill(resp.begin() + 8, resp.end(), 0);
            put16(resp, 8, 3);
            resp[12] = count;
            for (int i = 0; i < 11; ++i)
                for (int b = 0; b < 11; ++b) resp[13 + 11 * i + b] = static_cast<UCHAR>(16 * i + b);
            put16(resp, 2, static_cast<USHORT>(resp.size()));
        }};
    };
    answer_peers(10);
    Request ten(CORA_OID_11N_TX_BF_CFG, CORA_ACT_GET);
    put16(ten.payload, 4, 3);
    ASSERT_EQ(cora_ioctl(adapter, &ten.req), CORA_STATUS_PENDING);
    run();
    ASSERT_NE(completion_of(&ten.req), nullptr);
    EXPECT_EQ(completion_of(&ten.req)->status_word, 0u);
    // The count sits at payload offset 8, and entries take 12 bytes each from payload offset 12.
    // Entry i = 9 ends at 4+8+12*9+12 = 132, the payload's full size, so an eleventh entry would
    // need 144.
    EXPECT_EQ(get32(ten.payload, 8), 10u);
    // Entry bytes 0-5 land at the entry's start and bytes 8-10 eight bytes later, the same layout
    // as the action 3 command.
    EXPECT_EQ(slice(ten.payload, 4 + 8 + 12 * 9, 6), (Bytes{0x90, 0x91, 0x92, 0x93, 0x94, 0x95}));
    EXPECT_EQ(slice(ten.payload, 4 + 16 + 12 * 9, 3), (Bytes{0x98, 0x99, 0x9A}));

    answer_peers(11);
    Request eleven(CORA_OID_11N_TX_BF_CFG, CORA_ACT_GET);
    put16(eleven.payload, 4, 3);
    ASSERT_EQ(cora_ioctl(adapter, &eleven.req), CORA_STATUS_PENDING);
    run();
    ASSERT_NE(completion_of(&eleven.req), nullptr);
    EXPECT_EQ(completion_of(&eleven.req)->status_word, 0x80000008u);  // the response was not taken
    // A refused answer leaves the request's count untouched.
    EXPECT_EQ(get32(eleven.payload, 8), 0u);

    // A count past the response itself is refused the same way.
    firmware.script[0x0104] = FakeFirmware::Answer{std::nullopt, false, [](Bytes& resp, const Bytes&) {
        resp.resize(13 + 7);
        std::fill(resp.begin() + 8, resp.end(), 0);
        put16(resp, 8, 4);
        resp[12] = 2;
        put16(resp, 2, static_cast<USHORT>(resp.size()));
    }};
    Request short_list(CORA_OID_11N_TX_BF_CFG, CORA_ACT_GET);
    put16(short_list.payload, 4, 4);
    ASSERT_EQ(cora_ioctl(adapter, &short_list.req), CORA_STATUS_PENDING);
    run();
    ASSERT_NE(completion_of(&short_list.req), nullptr);
    EXPECT_EQ(completion_of(&short_list.req)->status_word, 0x80000008u);
}

// A get reads the answer's bytes from 12 back into the record from byte 8 on, depending on the
// action: seven bytes for 0 and 1, eight for 2. An answer one byte short completes with 0x80000008
// and leaves the record untouched. That is 18 bytes when 0 and 1 need 19, and 19 when 2 needs 20.
TEST_F(HtTest, BeamformingAnswersAreReadBackByAction) {
    struct Case {
        USHORT bf_action;
        Bytes record;  // record bytes 8-15 after the answer
    };
    const Case cases[] = {
        {0, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0}},
        {1, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0}},
        {2, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bf_action);
        // c is captured by value, so the scripted answer keeps its own copy after the loop moves
        // on.
        firmware.script[0x0104] = FakeFirmware::Answer{std::nullopt, false, [c](Bytes& resp, const Bytes&) {
            put16(resp, 8, c.bf_action);
            for (int i = 12; i < 23; ++i) resp[i] = static_cast<UCHAR>(0xC0 + i - 12);
            if (c.bf_action == 0) {  // address-less: four bytes, a word at 16 and a byte at 18
                resp[16] = 0xC4;
                resp[17] = 0xC5;
                resp[18] = 0xC6;
            }
        }};
        Request r(CORA_OID_11N_TX_BF_CFG, CORA_ACT_GET);
        put16(r.payload, 4, c.bf_action);
        ASSERT_EQ(cora_ioctl(adapter, &r.req), CORA_STATUS_PENDING);
        run();
        ASSERT_FALSE(os.completions.empty());
        // The newest completion must be this request's, since the loop's request objects can share
        // an address.
        EXPECT_EQ(os.completions.back().request, &r.req);
        EXPECT_EQ(os.completions.back().status_word, 0u);
        EXPECT_EQ(get16(r.payload, 4), c.bf_action);
        EXPECT_EQ(slice(r.payload, 12, 8), c.record);
    }
    // An answer that ends before the fields its action names is not read.
    for (USHORT bf_action : {0, 1, 2}) {
        SCOPED_TRACE(bf_action);
        firmware.script[0x0104] = FakeFirmware::Answer{std::nullopt, false, [bf_action](Bytes& resp, const Bytes&) {
            resp.resize(bf_action == 2 ? 19 : 18);
            put16(resp, 8, bf_action);
            put16(resp, 2, static_cast<USHORT>(resp.size()));
        }};
        Request r(CORA_OID_11N_TX_BF_CFG, CORA_ACT_GET);
        put16(r.payload, 4, bf_action);
        ASSERT_EQ(cora_ioctl(adapter, &r.req), CORA_STATUS_PENDING);
        run();
        ASSERT_FALSE(os.completions.empty());  // (a request of an earlier round may have had the same address)
        EXPECT_EQ(os.completions.back().request, &r.req);
        EXPECT_EQ(os.completions.back().status_word, 0x80000008u);
        EXPECT_EQ(slice(r.payload, 12, 8), Bytes(8, 0));
    }
}

// Selector 0 sets the user words of both bands, selector 1 only the 2.4 GHz word, and selector 3
// is accepted but changes neither.
TEST_F(HtTest, UserWordsAmsduControlAndBeamformingCapability) {
    adapter->hw_ht_capability = kDevice;
    auto user_words = [this](ULONG selector, ULONG word) {
        Request set(CORA_OID_11N_HTCAP_CFG, CORA_ACT_SET);
        put32(set.payload, 4, word);
        put32(set.payload, 8, selector);
        return cora_ioctl(adapter, &set.req);
    };
    ASSERT_EQ(user_words(0, 0x00820000), CORA_STATUS_SUCCESS);  // both bands
    EXPECT_EQ(adapter->usr_dot_11n_dev_cap_bg, 0x00820000u);
    EXPECT_EQ(adapter->usr_dot_11n_dev_cap_a, 0x00820000u);
    ASSERT_EQ(user_words(1, 0x00800000), CORA_STATUS_SUCCESS);
    ASSERT_EQ(user_words(3, 0x04000000), CORA_STATUS_SUCCESS);  // no such band: nothing kept
    EXPECT_EQ(adapter->usr_dot_11n_dev_cap_bg, 0x00800000u);
    EXPECT_EQ(adapter->usr_dot_11n_dev_cap_a, 0x00820000u);


    // The request carries 1 at offset 4 and 0x1234 at 6. The command sends action 1, the 1 and a
    // zero size instead of 0x1234, and the answer's size from offset 12 is written back to offset
    // 6.
    Request amsdu(CORA_OID_11N_CFG_AMSDU_AGGR_CTRL, CORA_ACT_SET);
    put16(amsdu.payload, 4, 1);
    put16(amsdu.payload, 6, 0x1234);
    firmware.script[0x00DF] = FakeFirmware::Answer{std::nullopt, false, [](Bytes& resp, const Bytes&) {
        put16(resp, 10, 1);
        put16(resp, 12, 4096);
    }};
    ASSERT_EQ(cora_ioctl(adapter, &amsdu.req), CORA_STATUS_PENDING);
    run();
    const std::vector<Bytes> cmds = sent(0x00DF);
    ASSERT_EQ(cmds.size(), 1u);
    // Command size 14.
    EXPECT_EQ(slice(cmds[0], 2, 2), (Bytes{14, 0}));
    EXPECT_EQ(slice(cmds[0], 8, 6), (Bytes{1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(get16(amsdu.payload, 6), 4096);

    Request cap(CORA_OID_11N_TX_BF_CAP, CORA_ACT_SET);
    put32(cap.payload, 4, 0x00C0FFEE);
    // The beamforming capability is set and read without the firmware: both calls return success,
    // not pending.
    ASSERT_EQ(cora_ioctl(adapter, &cap.req), CORA_STATUS_SUCCESS);
    Request read(CORA_OID_11N_TX_BF_CAP, CORA_ACT_GET);
    ASSERT_EQ(cora_ioctl(adapter, &read.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(read.payload, 4), 0x00C0FFEEu);
}

TEST_F(HtTest, CoexistenceReportsGoOutPerOperatingClass) {
    // The lambda puts the region at 4, width at 5, capability word at 6, channel count at 8 and
    // channels from 12. It grows the payload by the list length, and the count defaults to that
    // length.
    auto report = [](UCHAR region, UCHAR width, USHORT ht_cap, Bytes channels, ULONG count = 0xFFFFFFFF) {
        Request r(CORA_OID_11N_2040_COEX_REPORT, CORA_ACT_SET, 132 + channels.size());
        r.payload[4] = region;
        r.payload[5] = width;
        put16(r.payload, 6, ht_cap);
        put32(r.payload, 8, count != 0xFFFFFFFF ? count : static_cast<ULONG>(channels.size()));
        for (size_t i = 0; i < channels.size(); ++i) r.payload[12 + i] = channels[i];
        return r;
    };
    Request us = report(0x10, 1, 0x4000, {3, 6, 9, 6, 40});
    ASSERT_EQ(cora_ioctl(adapter, &us.req), CORA_STATUS_SUCCESS);
    run();
    std::vector<Bytes> cmds = sent(0x00E9);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(get16(cmds[0], 2), 17);
    // Each operating class gets its own 17-byte command: the header, element 72 with 0x06, then
    // element 73 holding the class and its channels. The list 3, 6, 9, 6 splits into class 32 (3,
    // 6, 6) and class 33 (6, 6, 9), keeping the repeat, while 40 falls in neither.
    EXPECT_EQ(slice(cmds[0], 8, 9), (Bytes{72, 1, 0x06, 73, 4, 32, 3, 6, 6}));
    EXPECT_EQ(slice(cmds[1], 8, 9), (Bytes{72, 1, 0x06, 73, 4, 33, 6, 6, 9}));

    // At most 14 channels per class.
    firmware.received.clear();
    Request many = report(0x30, 0, 0, Bytes(16, 1));
    ASSERT_EQ(cora_ioctl(adapter, &many.req), CORA_STATUS_SUCCESS);
    run();
    cmds = sent(0x00E9);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(get16(cmds[0], 2), 8 + 3 + 17);
    // Sixteen copies of channel 1 shrink to 14 under class 11. Element 73 then has length 15
    // (class plus 14 channels), giving a size of 8 + 3 + 17.
    EXPECT_EQ(slice(cmds[0], 8, 6), (Bytes{72, 1, 0x00, 73, 15, 11}));

    firmware.received.clear();
    // Channels with no class in this region are accepted but send nothing; after run() only the
    // last report's command is seen.
    Request outside = report(0x10, 0, 0, {36, 40, 12});
    EXPECT_EQ(cora_ioctl(adapter, &outside.req), CORA_STATUS_SUCCESS);
    Request no_row = report(0x20, 0, 0, {1});
    // Region 0x20 has no table row, so the report fails and logs one line.
    EXPECT_EQ(cora_ioctl(adapter, &no_row.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("No region_class_chan table found for this region"), 1u);
    Request get = report(0x10, 0, 0, {1});
    get.req.action = CORA_ACT_GET;
    // Coexistence reports are set-only.
    EXPECT_EQ(cora_ioctl(adapter, &get.req), CORA_STATUS_INVAL);
    // A count past the request's own channel list is refused before anything is read.
    Request overlong = report(0x10, 0, 0, {1, 2}, 123);  // the 134-byte payload holds 122 channel bytes
    EXPECT_EQ(cora_ioctl(adapter, &overlong.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(overlong.req.status_word, 0x8000000Eu);
    // 122 is exactly the number of channel bytes the 134-byte payload holds, so it passes. The 120
    // zero bytes after 1 and 2 add no channel.
    Request whole = report(0x10, 0, 0, {1, 2}, 122);
    EXPECT_EQ(cora_ioctl(adapter, &whole.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(whole.req.status_word, 0u);
    run();
    cmds = sent(0x00E9);  // nothing from the refused reports; the whole list: channels 1 and 2
    ASSERT_EQ(cmds.size(), 1u);
    // Element 73 of length 3: class 32 plus channels 1 and 2.
    EXPECT_EQ(slice(cmds[0], 8, 8), (Bytes{72, 1, 0x00, 73, 3, 32, 1, 2}));
}

}  // namespace core_11n_ht_test
