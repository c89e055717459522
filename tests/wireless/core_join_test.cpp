// Joining networks: the association request bytes, its answers (success, refusal, retry, malformed), ad hoc start
// and join, and disconnection with the key flush before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_sim.h"
#include "core_sta_fixtures.h"

namespace core_join_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Appends b to a copy of a. Nesting calls chains the TLVs of an expected command in order.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Copies count bytes starting at from; callers keep the range inside v.
Bytes slice(const Bytes& v, size_t from, size_t count) {
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + count));
}

const Bytes kBssid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// The access point's rates in 802.11 form, with the 0x80 bit marking basic rates. The station is
// expected to resend them in its own order.
const Bytes kApRates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
const Bytes kTimeStamp = {0x08, 0x17, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};  // 0x1000 ahead of the TSF below
// The TSF stored in the scan entry. kTimeStamp read little-endian exceeds it by 0x1000, and the
// rebase test checks that offset.
constexpr std::uint64_t kTsf = 0x0102030405060708ULL;

// A station started through its start-up chain on the scripted firmware, with a network in its scan table.
class JoinTest : public StartedStaFixture {
public:
    // The cases' preparations reach the station and the firmware's script.
    using StartedStaFixture::firmware;
    using StartedStaFixture::priv;
    // Clearing the script and the OS records before the base SetUp lets the cases call TearDown
    // and SetUp again on the same fixture and still start empty. Entry 1 is bare except for its
    // BSSID byte and a TSF of 0x50, so it shows whether the TSF rebase reaches entries other than
    // the joined one.
    void SetUp() override {
        // Cases start afresh: TearDown then SetUp again on the same fixture.
        firmware.script.clear();
        os.completions.clear();
        os.init_complete.clear();
        StartedStaFixture::SetUp();
        adapter->config_bands = 0x03;
        adapter->fw_capability = 0x0100;
        priv()->role.bss_mode = 1;
        adapter->num_in_scan_table = 2;
        bss_descriptor& other = table()[1];
        other = bss_descriptor{};
        other.bssid[0] = 0x02;
        other.network_tsf = 0x50;
        infra(table()[0]);
    }
    bss_descriptor* table() { return wlan_scan_table(adapter); }
    // Describes an infrastructure network named "tev" on channel 6. Its DS element is (3, 1, 6),
    // its beacon period is 100, every capability bit is set, it has the eight kApRates, band 0x02,
    // and the TSF with its time stamp.
    static void infra(bss_descriptor& d) {
        d = bss_descriptor{};
        for (size_t i = 0; i < 6; ++i) d.bssid[i] = kBssid[i];
        d.ssid.ssid_len = 3;
        d.ssid.ssid[0] = 't';
        d.ssid.ssid[1] = 'e';
        d.ssid.ssid[2] = 'v';
        d.bss_mode = 1;
        d.channel = 6;
        d.phy_param_set[0] = 3;
        d.phy_param_set[1] = 1;
        d.phy_param_set[2] = 6;
        d.beacon_period = 100;
        d.cap_info = 0xFFFF;
        for (size_t i = 0; i < kApRates.size(); ++i) d.supported_rates[i] = kApRates[i];
        d.bss_band = 0x02;
        d.network_tsf = kTsf;
        for (size_t i = 0; i < 8; ++i) d.time_stamp[i] = kTimeStamp[i];
    }
    // Associates with the first network; the firmware answers with this status and these elements.
    cora_status associate(Req* r, USHORT status = 0, Bytes elements = {}) {
        answer_association(status, std::move(elements));
        cora_status s = wlan_associate(priv(), r != nullptr ? &r->req : nullptr, &table()[0]);
        os.kick();
        run(50);
        return s;
    }
    void answer_association(USHORT status, Bytes elements = {}, size_t body = 0) {
        // Only the 8-byte header is kept. The body is a capability word 0x0431, the status in
        // little-endian order, the word 0xC001, then the elements. A nonzero body size pads with
        // 0xAB or cuts: 600 gives 6 + 594 bytes, and 3 leaves only the status's low byte. The size
        // word is then rewritten to match.
        firmware.script[0x0012].fill = [status, elements, body](std::vector<UCHAR>& resp, const std::vector<UCHAR>&) {
            resp.resize(8);
            Bytes b = {0x31, 0x04, static_cast<UCHAR>(status), static_cast<UCHAR>(status >> 8), 0x01, 0xC0};
            b.insert(b.end(), elements.begin(), elements.end());
            if (body != 0) b.resize(body, 0xAB);
            resp.insert(resp.end(), b.begin(), b.end());
            put16(resp, 2, static_cast<USHORT>(resp.size()));
        };
    }
    Req request() { return Req(0x20000, 0x20001, CORA_ACT_SET, 8); }
    // Picks the commands the firmware received with this code in their first word, in the order
    // they arrived.
    std::vector<Bytes> sent(USHORT code) const {
        std::vector<Bytes> out;
        for (const Bytes& c : firmware.received)
            if (get16(c, 0) == code) out.push_back(c);
        return out;
    }
    std::vector<const Event*> events(ULONG id) const {
        std::vector<const Event*> out;
        for (const Event& e : os.events)
            if (e.id == id) out.push_back(&e);
        return out;
    }
    // Counts every completion of this request, so a request completed twice shows as 2.
    size_t completions_of(const Req& r) const {
        size_t n = 0;
        for (const Completion& c : os.completions) n += c.request == &r.req ? 1 : 0;
        return n;
    }
    const Completion* completion_of(const Req& r) const {
        for (const Completion& c : os.completions)
            if (c.request == &r.req) return &c;
        return nullptr;
    }
};

// TLVs are a 16-bit type and a 16-bit length in little-endian order, then the value. Here they are
// the SSID (type 0), DS channel (3) and six zero CF bytes (4).
const Bytes kSsidTlv = {0x00, 0x00, 3, 0, 't', 'e', 'v'};
const Bytes kDsTlv = {0x03, 0x00, 1, 0, 6};
const Bytes kCfTlv = {0x04, 0x00, 6, 0, 0, 0, 0, 0, 0, 0};
// The same eight rates as the access point, but in the station's order: 0x96 comes after 0x0C and
// 0x12, and the basic-rate bits are kept.
const Bytes kRatesTlv = {0x01, 0x00, 8, 0, 0x82, 0x84, 0x8B, 0x0C, 0x12, 0x96, 0x18, 0x24};
// The channel TLV: a leading byte of 0x00, then channel 6 and five zero bytes. The 11n ad hoc
// start below sends 0x10 in that first byte.
const Bytes kChanTlv = {0x01, 0x01, 7, 0, 0x00, 6, 0, 0, 0, 0, 0};
// Type 0x0113 with 16 bytes: the stored TSF in little-endian order, followed by the scan entry's
// time stamp.
const Bytes kTsfTlv = cat({0x13, 0x01, 16, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, kTimeStamp);

TEST_F(JoinTest, TheAssociationRequestCarriesItsFixedFieldsAndTlvsInOrder) {
    struct Case {
        const char* name;
        std::function<void(JoinTest&)> prepare;
        Bytes expected_body;
    };
    // The fixed part is the BSSID, capability 0x25FF taken from the access point's 0xFFFF, listen
    // interval 10, beacon period 100 and one zero byte.
    const Bytes fixed = cat(kBssid, {0xFF, 0x25, 10, 0, 100, 0, 0});
    const Case cases[] = {
        {"B/G device, automatic authentication: common rates in device order, AP form",
         [](JoinTest&) {}, cat(cat(cat(cat(cat(cat(fixed, kSsidTlv), kDsTlv), kCfTlv), kRatesTlv), kChanTlv), kTsfTlv)},
        {"authentication mode 1 with WEP off sends open authentication",
         [](JoinTest& t) { t.priv()->role.auth_mode = 1; },
         cat(cat(cat(cat(cat(cat(cat(fixed, kSsidTlv), kDsTlv), kCfTlv), kRatesTlv), {0x1F, 0x01, 2, 0, 0, 0}),
                 kChanTlv),
             kTsfTlv)},
        {"authentication mode 1 with WEP on",
         [](JoinTest& t) {
             t.priv()->role.auth_mode = 1;
             t.priv()->role.wep_status = 0;
         },
         cat(cat(cat(cat(cat(cat(cat(fixed, kSsidTlv), kDsTlv), kCfTlv), kRatesTlv), {0x1F, 0x01, 2, 0, 1, 0}),
                 kChanTlv),
             kTsfTlv)},
        {"B only: no short slot, B rates; no band bits in the firmware: no channel TLV",
         [](JoinTest& t) {
             t.adapter->config_bands = 0x01;
             // With B only, the capability loses the short-slot bit 0x0400 (0x21FF) and only the
             // four B rates go. With capability 0, no channel TLV is sent.
             t.adapter->fw_capability = 0;
         },
         cat(cat(cat(cat(cat(cat(kBssid, {0xFF, 0x21, 10, 0, 100, 0, 0}), kSsidTlv), kDsTlv), kCfTlv),
                 {0x01, 0x00, 4, 0, 0x82, 0x84, 0x8B, 0x96}),
             kTsfTlv)},
        {"an RSN element with WPA2, and the adapter's listen interval",
         [](JoinTest& t) {
             t.adapter->local_listen_interval = 3;
             const Bytes rsn = {0x30, 4, 1, 0, 0xAA, 0xBB};
             // The stored RSN element goes as TLV type 0x0030 with its 4-byte body, after the
             // channel TLV and before the TSF. The listen interval comes from the adapter (3).
             ASSERT_EQ(wlan_set_wpa_ie_helper(t.priv(), rsn.data(), 6), CORA_STATUS_SUCCESS);
         },
         cat(cat(cat(cat(cat(cat(cat(cat(kBssid, {0xFF, 0x25, 3, 0, 100, 0, 0}), kSsidTlv), kDsTlv), kCfTlv),
                         kRatesTlv),
                     kChanTlv),
                 {0x30, 0x00, 4, 0, 1, 0, 0xAA, 0xBB}),
             kTsfTlv)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own fresh station and script, since the preparations change the
        // fixture's state.
        TearDown();
        SetUp();
        c.prepare(*this);
        ASSERT_EQ(associate(nullptr), CORA_STATUS_SUCCESS);
        ASSERT_EQ(sent(0x0012).size(), 1u);
        const Bytes cmd = sent(0x0012)[0];
        EXPECT_EQ(get16(cmd, 2), cmd.size());
        EXPECT_EQ(slice(cmd, 8, cmd.size() - 8), c.expected_body);
    }
}

TEST_F(JoinTest, TheAssociationStartEventListsTheRequestsElements) {
    ASSERT_EQ(associate(nullptr), CORA_STATUS_SUCCESS);
    // Event 41 carries the capability, the listen interval and the request's first four TLVs,
    // rewritten as 802.11 elements with one-byte id and length. The channel and TSF TLVs are not
    // included.
    const auto start = events(41);
    ASSERT_EQ(start.size(), 1u);
    const Bytes expected = cat(cat(cat(cat({0xFF, 0x25, 10, 0}, {0x00, 3, 't', 'e', 'v'}), {0x03, 1, 6}),
                                   {0x04, 6, 0, 0, 0, 0, 0, 0}),
                               {0x01, 8, 0x82, 0x84, 0x8B, 0x0C, 0x12, 0x96, 0x18, 0x24});
    EXPECT_EQ(start[0]->body, expected);
}

TEST_F(JoinTest, BuildsThatCannotBeSentFailTheRequestAndSendNothing) {
    struct Case {
        const char* name;
        std::function<void(JoinTest&)> prepare;
    };
    const Case cases[] = {
        {"a fixed 54 Mbps rate with an 802.11b network",
         [](JoinTest& t) {
             t.priv()->role.is_rate_auto = 0;
             t.priv()->role.data_rate = 0x6C;
             // A B-only list ends with a zero byte, so a fixed 54 Mbps rate (0x6C) has no common
             // rate.
             const Bytes b = {0x82, 0x84, 0x8B, 0x96, 0};
             for (size_t i = 0; i < b.size(); ++i) t.table()[0].supported_rates[i] = b[i];
         }},
        {"a stored RSN element whose length runs past what is stored",
         [](JoinTest& t) {
             // The element claims 255 bytes of body after its 2-byte head, but only 255 bytes are
             // stored in all.
             Bytes rsn(255, 0x01);
             rsn[0] = 0x30;
             rsn[1] = 0xFF;
             ASSERT_EQ(wlan_set_wpa_ie_helper(t.priv(), rsn.data(), 255), CORA_STATUS_SUCCESS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        Req r = request();
        // These cases fail at once with the send-failed word: no command reaches the firmware and
        // no start event is raised.
        EXPECT_EQ(associate(&r), CORA_STATUS_FAILURE);
        EXPECT_EQ(r.req.status_word, CORA_ERROR_CMD_SEND_FAILED);
        EXPECT_TRUE(sent(0x0012).empty());
        EXPECT_TRUE(events(41).empty());
    }
    // With automatic rates the same 802.11b network is joined.
    TearDown();
    SetUp();
    const Bytes b = {0x82, 0x84, 0x8B, 0x96, 0};
    for (size_t i = 0; i < b.size(); ++i) table()[0].supported_rates[i] = b[i];
    EXPECT_EQ(associate(nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sent(0x0012).size(), 1u);
    // A network that is not an infrastructure network is refused before anything is built.
    table()[0].bss_mode = 2;
    Req r = request();
    // A network in mode 2 is refused with the unknown-request word rather than the send-failed
    // one.
    EXPECT_EQ(wlan_associate(priv(), &r.req, &table()[0]), CORA_STATUS_FAILURE);
    EXPECT_EQ(r.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);
}

TEST_F(JoinTest, TheGenericElementGoesWithOneAssociationOnly) {
    const Bytes ie = {0xDD, 0x03, 0x00, 0x10, 0x18};
    ASSERT_EQ(wlan_set_gen_ie_helper(priv(), ie.data(), 5), CORA_STATUS_SUCCESS);
    // Both associations are refused with status 1. The element still goes in the first command
    // only, so one build uses it up, whatever the answer.
    ASSERT_EQ(associate(nullptr, 1), CORA_STATUS_SUCCESS);
    ASSERT_EQ(associate(nullptr, 1), CORA_STATUS_SUCCESS);
    const auto cmds = sent(0x0012);
    ASSERT_EQ(cmds.size(), 2u);
    // The generic element goes as TLV type 0x010A with the raw element bytes as its value.
    const Bytes tlv = cat({0x0A, 0x01, 5, 0}, ie);
    EXPECT_NE(std::search(cmds[0].begin(), cmds[0].end(), tlv.begin(), tlv.end()), cmds[0].end());
    EXPECT_EQ(std::search(cmds[1].begin(), cmds[1].end(), tlv.begin(), tlv.end()), cmds[1].end());
}

TEST_F(JoinTest, ASuccessfulAnswerConnectsRaisesItsEventsAndRebasesTheScanTable) {
    const Bytes rsn = {0x30, 4, 1, 0, 0xAA, 0xBB};
    ASSERT_EQ(wlan_set_wpa_ie_helper(priv(), rsn.data(), 6), CORA_STATUS_SUCCESS);
    priv()->role.gtk_set = 1;
    Req r = request();
    // The answer's body is 6 fixed bytes plus a 2-byte rates element, 10 bytes in all. That body
    // is what is stored and what event 0x8000000d carries.
    ASSERT_EQ(associate(&r, 0, {0x01, 2, 0x82, 0x84}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(completions_of(r), 1u);
    ASSERT_NE(completion_of(r), nullptr);
    EXPECT_EQ(completion_of(r)->status, CORA_STATUS_SUCCESS);
    EXPECT_EQ(completion_of(r)->status_word, 0u);
    const cora_role_state& role = priv()->role;
    EXPECT_EQ(role.media_connected, 1);
    EXPECT_EQ(Bytes(role.curr_bss_params.bssid, role.curr_bss_params.bssid + 6), kBssid);
    EXPECT_EQ(role.curr_bss_params.channel, 6u);
    EXPECT_EQ(role.curr_bss_params.ssid_len, 3u);
    // WPA2: the port waits for the key exchange and scans are held back; the group key is awaited again.
    EXPECT_EQ(role.scan_block, 1);
    EXPECT_EQ(role.gtk_set, 0);
    const Bytes body = {0x31, 0x04, 0, 0, 0x01, 0xC0, 0x01, 2, 0x82, 0x84};
    EXPECT_EQ(role.assoc_rsp_size, body.size());
    ASSERT_EQ(events(0x8000000d).size(), 1u);
    EXPECT_EQ(events(0x8000000d)[0]->body, body);
    ASSERT_EQ(events(0x80000001).size(), 1u);
    EXPECT_EQ(events(0x80000001)[0]->body, kBssid);
    // Every scan-table entry is now in the network's time base: 0x1000 later.
    EXPECT_EQ(table()[0].network_tsf, kTsf + 0x1000);
    EXPECT_EQ(table()[1].network_tsf, 0x50u + 0x1000);
    EXPECT_EQ(adapter->dbg.num_assoc_success, 1u);
}

TEST_F(JoinTest, AnOpenNetworkWithPortControlOpensThePortAndALongAnswerIsKeptTo500Bytes) {
    priv()->role.port_ctrl_mode = 1;
    // With port control on and no RSN element, the port opens at connection and scans are not
    // held. The 600-byte answer body is stored and raised as only its first 500 bytes.
    answer_association(0, {}, 600);
    ASSERT_EQ(wlan_associate(priv(), nullptr, &table()[0]), CORA_STATUS_SUCCESS);
    os.kick();
    run(50);
    EXPECT_EQ(priv()->role.port_open, 1);
    EXPECT_EQ(priv()->role.scan_block, 0);
    EXPECT_EQ(priv()->role.assoc_rsp_size, 500u);
    ASSERT_EQ(events(0x8000000d).size(), 1u);
    EXPECT_EQ(events(0x8000000d)[0]->body.size(), 500u);
}

TEST_F(JoinTest, RefusedSilentAndMalformedAnswersFailTheRequestOnceWithTheirWord) {
    struct Case {
        const char* name;
        std::function<void(JoinTest&)> script;
        ULONG word;
    };
    const Case cases[] = {
        {"refused with status 1", [](JoinTest& t) { t.answer_association(1); }, 1},
        {"an answer too short for its status", [](JoinTest& t) { t.answer_association(0, {}, 3); }, 0xFFFF},
        {"the firmware reports an error", [](JoinTest& t) { t.firmware.script[0x0012].result = 1; }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.script(*this);
        Req r = request();
        ASSERT_EQ(wlan_associate(priv(), &r.req, &table()[0]), CORA_STATUS_SUCCESS);
        os.kick();
        run(50);
        EXPECT_EQ(completions_of(r), 1u);
        ASSERT_NE(completion_of(r), nullptr);
        EXPECT_EQ(completion_of(r)->status, CORA_STATUS_FAILURE);
        EXPECT_EQ(completion_of(r)->status_word, c.word);
        EXPECT_EQ(priv()->role.media_connected, 0);
        EXPECT_TRUE(events(0x80000001).empty());
    }
    // A silent access point: the command times out with the time-out word on the request and the dump event that
    // hands the recovery to the OS side; nothing connects.
    TearDown();
    SetUp();
    // A silent firmware never answers command 0x0012. Running 11000 ticks lets the command time
    // out.
    firmware.script[0x0012].silent = true;
    Req r = request();
    ASSERT_EQ(wlan_associate(priv(), &r.req, &table()[0]), CORA_STATUS_SUCCESS);
    os.kick();
    run(11000);
    EXPECT_EQ(r.req.status_word, CORA_ERROR_CMD_TIMEOUT);
    EXPECT_EQ(events(0x80000012).size(), 1u);
    EXPECT_LE(completions_of(r), 1u);
    EXPECT_EQ(priv()->role.media_connected, 0);
    EXPECT_TRUE(events(0x80000001).empty());
    // Still in flight at shutdown, the request is answered there, once.
    TearDown();
    EXPECT_EQ(completions_of(r), 1u);
    SetUp();
}

TEST_F(JoinTest, AFullAccessPointIsTriedFourTimesMoreThenTheRequestFailsWith17) {
    Req r = request();
    // Status 17 makes one command plus four retries, each refusal followed by a statistics command
    // (0x0014). Running 200 more ticks lets all the retries finish before the single completion
    // carries 17.
    ASSERT_EQ(associate(&r, 17), CORA_STATUS_SUCCESS);
    run(200);
    EXPECT_EQ(sent(0x0012).size(), 5u);
    EXPECT_EQ(sent(0x0014).size(), 5u);  // statistics after each refusal
    EXPECT_EQ(completions_of(r), 1u);
    ASSERT_NE(completion_of(r), nullptr);
    EXPECT_EQ(completion_of(r)->status_word, 17u);
    EXPECT_EQ(priv()->assoc_retry, 0);
    EXPECT_EQ(adapter->dbg.num_assoc_failure, 1u);  // the retries are one attempt
}

TEST_F(JoinTest, AFailedReassociationKeepsThePreviousNetwork) {
    ASSERT_EQ(associate(nullptr, 0, {0x01, 1, 0x82}), CORA_STATUS_SUCCESS);
    const Bytes first(priv()->role.assoc_rsp_buf, priv()->role.assoc_rsp_buf + priv()->role.assoc_rsp_size);
    // Copying the first answer into the previous-response buffer sets up what a failed
    // reassociation restores.
    priv()->prev_assoc_rsp_size = priv()->role.assoc_rsp_size;
    for (size_t i = 0; i < first.size(); ++i) priv()->prev_assoc_rsp_buf[i] = first[i];
    bss_descriptor& second = table()[1];
    infra(second);
    second.bssid[5] = 0x66;
    // The second network differs only in its last BSSID byte. Its refusal with status 12 keeps the
    // first network's BSSID and answer, and clears the previous-response size to 0.
    answer_association(12);
    ASSERT_EQ(wlan_associate(priv(), nullptr, &second), CORA_STATUS_SUCCESS);
    os.kick();
    run(50);
    EXPECT_EQ(priv()->role.media_connected, 1);
    EXPECT_EQ(Bytes(priv()->role.curr_bss_params.bssid, priv()->role.curr_bss_params.bssid + 6), kBssid);
    EXPECT_EQ(Bytes(priv()->role.assoc_rsp_buf, priv()->role.assoc_rsp_buf + priv()->role.assoc_rsp_size), first);
    EXPECT_EQ(priv()->prev_assoc_rsp_size, 0u);
}

TEST_F(JoinTest, DisconnectionFlushesTheKeysOfTheEncryptionModeFirst) {
    // Not connected: nothing to do.
    EXPECT_EQ(wlan_disconnect(priv(), nullptr, nullptr), CORA_STATUS_SUCCESS);
    run(50);
    EXPECT_TRUE(firmware.received.empty());

    struct Case {
        const char* name;
        ULONG mode;
        ULONG bss_mode;
        std::vector<USHORT> codes;
        // Key info is read at offset 16 of each key command. WEP keys go with 3 and 3, WPA keys
        // with 1 and then 2.
        USHORT first_key_info;   // key info of the first flushed key (0 when only the action went)
        USHORT second_key_info;  // and of the key-mapping key
    };
    const Case cases[] = {
        {"WEP-40 network: two keys, then the filter, then the deauthentication", 1, 1, {0x005e, 0x005e, 0x0028, 0x0024},
         0x0003, 0x0003},
        {"WPA2 network: two keys and the deauthentication", 3, 1, {0x005e, 0x005e, 0x0024}, 0x0001, 0x0002},
        {"TKIP network", 2, 1, {0x005e, 0x005e, 0x0024}, 0x0001, 0x0002},
        {"no encryption: the deauthentication alone", 0, 1, {0x0024}, 0, 0},
        {"an unknown mode flushes nothing but still leaves", 7, 1, {0x0024}, 0, 0},
        {"ad hoc WPA2: the stop, then the keys", 3, 2, {0x0040, 0x005e, 0x005e}, 0x0001, 0x0002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        priv()->role.bss_mode = c.bss_mode;
        priv()->role.media_connected = 1;
        priv()->role.encryption_mode = c.mode;
        priv()->role.wep_status = c.mode == 1 ? 0 : 1;
        // Filter 0x0019 loses bit 0x0008 in the WEP case, giving 0x0011.
        priv()->curr_pkt_filter = 0x0019;
        priv()->role.wep_key[1].key_index = 1;
        priv()->role.wep_key[1].key_length = 5;
        for (size_t i = 0; i < 6; ++i) priv()->role.curr_bss_params.bssid[i] = kBssid[i];
        Req r = request();
        // When connected, disconnecting is pending, and the request is completed once after the
        // commands run.
        EXPECT_EQ(wlan_disconnect(priv(), &r.req, nullptr), CORA_STATUS_PENDING);
        os.kick();
        run(50);
        std::vector<USHORT> codes;
        for (const Bytes& cmd : firmware.received) codes.push_back(get16(cmd, 0));
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(completions_of(r), 1u);
        const auto keys = sent(0x005e);
        if (c.first_key_info != 0) {
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_EQ(get16(keys[0], 16), c.first_key_info);
            EXPECT_EQ(get16(keys[1], 16), c.second_key_info);
        }
        if (c.mode == 1) {
            // The stored WEP key goes as a removal; the filter loses its WEP bit.
            EXPECT_EQ(get16(keys[0], 2), 10 + 17);
            EXPECT_EQ(priv()->role.wep_key[1].key_length, 0u);
            EXPECT_EQ(get16(sent(0x0028)[0], 8), 0x0011);
            EXPECT_EQ(priv()->role.wep_status, 1u);
        }
        // Only infrastructure disconnects send a deauthentication, with the BSSID at offset 8. Ad
        // hoc sends the stop command 0x0040 before the keys instead.
        if (c.bss_mode == 1) {
            EXPECT_EQ(slice(sent(0x0024)[0], 8, 6), kBssid);
        }
    }
}

TEST_F(JoinTest, AnAdHocStartDescribesItsNetworkAndTheAnswerNamesItsBssid) {
    priv()->role.bss_mode = 2;
    adapter->adhoc_start_band = 0x01;
    adapter->region_code = 0x10;
    // The body answered below has the new BSSID 02:AA:BB:CC:DD:EE at offset 3, and it becomes the
    // current network's BSSID.
    priv()->role.adhoc_channel = 200;  // not in the list: the first channel of the band is taken
    priv()->role.adhoc_atim_window = 20;
    adapter->ps_mode = 0;
    priv()->role.wep_status = 0;
    firmware.script[0x002b].fill = [](std::vector<UCHAR>& resp, const std::vector<UCHAR>&) {
        resp.resize(8);
        const Bytes body = {0, 0, 0, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
        resp.insert(resp.end(), body.begin(), body.end());
        put16(resp, 2, static_cast<USHORT>(resp.size()));
    };
    bss_ssid ssid{};
    ssid.ssid_len = 4;
    for (int i = 0; i < 4; ++i) ssid.ssid[i] = static_cast<UCHAR>("cell"[i]);
    Req r = request();
    ASSERT_EQ(wlan_adhoc_start(priv(), &r.req, &ssid, nullptr), CORA_STATUS_SUCCESS);
    os.kick();
    run(50);
    ASSERT_EQ(sent(0x002b).size(), 1u);
    const Bytes cmd = sent(0x002b)[0];
    Bytes ssid_field(32, 0);
    for (int i = 0; i < 4; ++i) ssid_field[i] = static_cast<UCHAR>("cell"[i]);
    // The expected fields are a 32-byte SSID, type 2, beacon period 100 and a zero byte, then an
    // 8-byte element of id 6 and the DS element on channel 1. Capability 0x0012 follows, then the
    // B rates padded with zeros to 14 bytes: 32 + 4 + 8 + 9 + 2 + 14 = 69.
    const Bytes expected = cat(cat(cat(ssid_field, {2, 100, 0, 0}),
                                   {6, 2, 0, 0, 0, 0, 0, 0, 3, 1, 1, 0, 0, 0, 0, 0, 0}),
                               cat({0x12, 0x00}, {0x82, 0x84, 0x8B, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(cmd, 8, 69), expected);  // IBSS and privacy bits, no short slot on B only
    EXPECT_EQ(priv()->role.adhoc_channel, 1);
    EXPECT_EQ(completions_of(r), 1u);
    EXPECT_EQ(completion_of(r)->status_word, 0u);
    EXPECT_EQ(priv()->role.media_connected, 1);
    // Starting sets adhoc_state to 1; joining below sets it to 2.
    EXPECT_EQ(priv()->role.adhoc_state, 1);
    const Bytes learnt = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    EXPECT_EQ(Bytes(priv()->role.curr_bss_params.bssid, priv()->role.curr_bss_params.bssid + 6), learnt);
    ASSERT_EQ(events(0x80000001).size(), 1u);
    EXPECT_EQ(events(0x80000001)[0]->body, learnt);
}

TEST_F(JoinTest, AnAdHocStartWithoutAChannelOrWithAnOverlongSsidIsRefused) {
    priv()->role.bss_mode = 2;
    bss_ssid ssid{};
    // An SSID of 33 bytes is over the 32-byte field and is refused with the bad-request word.
    ssid.ssid_len = 33;
    Req r = request();
    EXPECT_EQ(wlan_adhoc_start(priv(), &r.req, &ssid, nullptr), CORA_STATUS_FAILURE);
    EXPECT_EQ(r.req.status_word, CORA_ERROR_BAD_REQUEST);
    // No channel list for the band: nothing is started on channel 0.
    ssid.ssid_len = 1;
    ssid.ssid[0] = 'x';
    adapter->adhoc_start_band = 0x01;
    // Emptying every region entry leaves the band with no channel. The start then fails with the
    // send-failed word and no command goes out.
    for (region_chan& rc : adapter->region_chan_tbl) rc = region_chan{};
    Req none = request();
    EXPECT_EQ(wlan_adhoc_start(priv(), &none.req, &ssid, nullptr), CORA_STATUS_FAILURE);
    EXPECT_EQ(none.req.status_word, CORA_ERROR_CMD_SEND_FAILED);
    os.kick();
    run(50);
    EXPECT_TRUE(sent(0x002b).empty());
    EXPECT_EQ(priv()->role.media_connected, 0);
}

TEST_F(JoinTest, AnAdHocStartOnGWith11nAndASecondaryChannelAbove) {
    priv()->role.bss_mode = 2;
    adapter->adhoc_start_band = 0x0A;  // G and GN
    adapter->adhoc_11n_enabled = 1;
    adapter->chan_offset = 1;
    adapter->htstream_cfg = 0x11;
    priv()->role.adhoc_channel = 6;
    const UCHAR bssid[6] = {0x02, 1, 2, 3, 4, 5};
    bss_ssid ssid{};
    ssid.ssid_len = 1;
    ssid.ssid[0] = 'x';
    ASSERT_EQ(wlan_adhoc_start(priv(), nullptr, &ssid, bssid), CORA_STATUS_SUCCESS);
    os.kick();
    run(50);
    ASSERT_EQ(sent(0x002b).size(), 1u);
    const Bytes cmd = sent(0x002b)[0];
    // The capability sits at offset 53 of the body: 32 + 4 + 8 + 9, as traced in the B-only start.
    EXPECT_EQ(get16(cmd, 8 + 53) & 0x0400, 0x0400);  // short slot on G
    EXPECT_EQ(get16(cmd, 8 + 53) & 0x0010, 0);       // no privacy without WEP or keys
    // The TLVs start after the 69 fixed bytes. The given BSSID comes first as type 0x0123, then
    // the channel TLV with 0x10 in its first byte.
    const Bytes tlvs = slice(cmd, 8 + 69, cmd.size() - 8 - 69);
    const Bytes bssid_tlv = {0x23, 0x01, 6, 0, 0x02, 1, 2, 3, 4, 5};
    const Bytes chan_tlv = {0x01, 0x01, 7, 0, 0x10, 6, 0, 0, 0, 0, 0};
    ASSERT_GE(tlvs.size(), bssid_tlv.size() + chan_tlv.size());
    EXPECT_EQ(slice(tlvs, 0, bssid_tlv.size()), bssid_tlv);
    EXPECT_EQ(slice(tlvs, bssid_tlv.size(), chan_tlv.size()), chan_tlv);
    // HT capability type 0x002D with 26 bytes and HT information type 0x003D with 22 bytes, the
    // latter naming primary channel 6. Only their heads are matched.
    const Bytes ht_cap_head = {0x2D, 0x00, 26, 0, 0x62, 0x10, 3, 0xFF, 0, 0, 0, 0x01};
    auto at = std::search(tlvs.begin(), tlvs.end(), ht_cap_head.begin(), ht_cap_head.end());
    EXPECT_NE(at, tlvs.end());
    const Bytes ht_info_head = {0x3D, 0x00, 22, 0, 6, 5, 4, 0, 0, 0, 0xFF};
    EXPECT_NE(std::search(tlvs.begin(), tlvs.end(), ht_info_head.begin(), ht_info_head.end()), tlvs.end());
}

TEST_F(JoinTest, AnAdHocJoinAsksForProtectionFirstAndRefusesTheNetworkItIsIn) {
    priv()->role.bss_mode = 2;
    bss_descriptor& cell = table()[0];
    cell.bss_mode = 2;
    cell.cap_info = 0x0422;
    cell.erp_flags = 0x02;
    cell.ss_param_set[0] = 6;
    cell.ss_param_set[1] = 2;
    Req r = request();
    ASSERT_EQ(wlan_adhoc_join(priv(), &r.req, &cell), CORA_STATUS_SUCCESS);
    os.kick();
    run(50);
    // An ERP flag of 0x02 makes the first command a packet filter with bit 0x2000 set. The
    // station's stored filter is left without that bit.
    ASSERT_GE(firmware.received.size(), 2u);
    EXPECT_EQ(get16(firmware.received[0], 0), 0x0028);
    EXPECT_EQ(get16(firmware.received[0], 8) & 0x2000, 0x2000);
    EXPECT_EQ(priv()->curr_pkt_filter & 0x2000, 0);  // the stored filter stays as it was
    ASSERT_EQ(sent(0x002c).size(), 1u);
    const Bytes cmd = sent(0x002c)[0];
    // The join body puts the BSSID at 0, the SSID at 6, the type at 38, the beacon period at 39,
    // the DS element at 58 and the other element at 65. The capability follows at 73 and the rates
    // with their zero terminator at 75.
    EXPECT_EQ(slice(cmd, 8, 6), kBssid);
    EXPECT_EQ(slice(cmd, 8 + 6, 4), (Bytes{'t', 'e', 'v', 0}));
    EXPECT_EQ(cmd[8 + 38], 2);
    EXPECT_EQ(get16(cmd, 8 + 39), 100);
    EXPECT_EQ(slice(cmd, 8 + 58, 7), (Bytes{3, 1, 6, 0, 0, 0, 0}));
    EXPECT_EQ(slice(cmd, 8 + 65, 2), (Bytes{6, 2}));
    EXPECT_EQ(get16(cmd, 8 + 73), 0x0422);
    EXPECT_EQ(slice(cmd, 8 + 75, 9), cat(kApRates, {0}));
    // The 93-byte body is followed by the 11-byte channel TLV.
    EXPECT_EQ(get16(cmd, 2), 8 + 93 + 11);  // the channel TLV
    EXPECT_EQ(priv()->role.adhoc_state, 2);
    EXPECT_EQ(completions_of(r), 1u);

    // The same network again: refused without a command.
    firmware.received.clear();
    Req again = request();
    // Joining the cell the station is already in is refused with the unknown-request word, and no
    // command is sent.
    EXPECT_EQ(wlan_adhoc_join(priv(), &again.req, &cell), CORA_STATUS_FAILURE);
    EXPECT_EQ(again.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);
    run(50);
    EXPECT_TRUE(firmware.received.empty());
}

}  // namespace core_join_test
