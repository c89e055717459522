// BSS requests against a started core: the scan-table searches (find BSS, find BSS with its elements, the
// candidate list, SSID to channel), the multicast list, the channel, the channel list and the ad hoc channel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/wlan_scan.h"
#include "core/wlan_sta.h"
#include "core_sim.h"
#include "scan_records.h"

namespace bss_requests_test {

using scan_records::Bytes;
using scan_records::cat;
using scan_records::kRsnCcmp;
using scan_records::record;
using scan_records::ssid;
using core_test::get16;
using core_test::get32;
using core_test::put16;
using core_test::Req;
using core_test::SimCore;

// The BSS request group: every sub-request below (0x20001 to 0x20012) is issued under this code,
// each with a payload of kBssPayload bytes.
constexpr ULONG kBss = 0x20000;
constexpr ULONG kGet = CORA_ACT_GET;
constexpr ULONG kSet = CORA_ACT_SET;
// 48 + 64 × 2112 = 135216: a candidate-list answer starts its entries at offset 48, each entry
// takes 2112 bytes, and at most 64 fit. The first test checks that bytes_done reports the whole
// payload.
constexpr size_t kBssPayload = 135216;

class BssRequestsTest : public ::testing::Test {
protected:
    SimCore core;

    // "net" three times (channels 1, 6 and 36, signals -40, -30, -60 dBm; the second protected) and "other".
    void fill_table() {
        // The first argument of record becomes the last BSSID byte (0x01 gives 02:00:00:00:00:01)
        // and the second argument is the signal as a positive number. Only the second record
        // carries kRsnCcmp and a different third argument.
        const Bytes records = cat({record(0x01, 40, 0x0001, cat({ssid("net"), {3, 1, 1}})),
                                   record(0x02, 30, 0x0011, cat({ssid("net"), {3, 1, 6}, kRsnCcmp})),
                                   record(0x03, 60, 0x0001, cat({ssid("net"), {3, 1, 36}})),
                                   record(0x04, 20, 0x0001, cat({ssid("other"), {3, 1, 11}}))});
        // Byte 10 is the record count, which must agree with the four entries checked after the
        // parse. Offset 8 takes the records' length, and offset 2 takes the total size.
        Bytes resp = {0x06, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 4};
        put16(resp, 8, static_cast<USHORT>(records.size()));
        resp = cat({resp, records, {0x2a, 0x01, 8, 0, 0x40, 1, 0x40, 6, 0x41, 36, 0x40, 11}});
        // The total is written last because it has to include both the records and the trailer
        // appended on the line before.
        put16(resp, 2, static_cast<USHORT>(resp.size()));
        ASSERT_EQ(wlan_ret_802_11_scan(core.priv(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
        ASSERT_EQ(core.adapter->num_in_scan_table, 4u);
        // As the mode-change cases name them, mode 1 is infrastructure, 2 is ad hoc and 3 is any.
        // Each test's candidate and find results depend on this mode and on wep_status.
        core.priv()->role.bss_mode = 1;
        core.priv()->role.wep_status = 1;
    }

    // SSID length goes at offset 4 and its bytes from 8, so a name can be at most 32 bytes before
    // it reaches the BSSID at 40. The all-zero default is how these tests request a search with no
    // BSSID.
    Req ssid_request(ULONG sub, ULONG action, const std::string& name, const Bytes& bssid = Bytes(6, 0)) {
        Req r(kBss, sub, action, kBssPayload);
        r.u32(4, static_cast<ULONG>(name.size()));
        for (size_t i = 0; i < name.size(); ++i) r.u8(8 + i, static_cast<UCHAR>(name[i]));
        for (size_t i = 0; i < 6; ++i) r.u8(40 + i, bssid[i]);
        return r;
    }
};

TEST_F(BssRequestsTest, CandidateListHoldsCompatibleNetworksOfTheSsidButNotTheCurrentOne) {
    fill_table();
    Req r = ssid_request(0x20011, kGet, "net");
    ASSERT_EQ(core.issue(r), CORA_STATUS_SUCCESS);
    // The whole payload is reported even though only two entries are filled.
    EXPECT_EQ(r.req.bytes_done, 135216u);
    // The open networks on channels 1 and 36; the protected one does not fit an open interface.
    ASSERT_EQ(r.payload[47], 2);
    // Entry layout as read here: 0 SSID length, 4 SSID, 36 BSSID, 44 table index + 1, 48 signal,
    // 1076 element buffer, 2100 its length, 2104 band, 2108 channel.
    const size_t c0 = 48;
    EXPECT_EQ(r.get_u32(c0 + 0), 3u);
    EXPECT_EQ(std::string(r.payload.begin() + c0 + 4, r.payload.begin() + c0 + 7), "net");
    EXPECT_EQ(Bytes(r.payload.begin() + c0 + 36, r.payload.begin() + c0 + 42), (Bytes{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(r.get_u32(c0 + 44), 1u);    // index + 1
    EXPECT_EQ(r.get_u32(c0 + 48), 216u);  // 256 - 40: -40 dBm as a signed low byte
    // Twelve fixed bytes, then the SSID element (2 + 3 bytes for "net"), then the three-byte
    // channel element {3, 1, 1}.
    EXPECT_EQ(r.get_u32(c0 + 2100), 12u + 5 + 3);
    EXPECT_EQ(Bytes(r.payload.begin() + c0 + 1076, r.payload.begin() + c0 + 1076 + 12),
              (Bytes{11, 12, 13, 14, 15, 16, 17, 18, 0x64, 0x00, 0x01, 0x00}));
    EXPECT_EQ(r.get_u16(c0 + 2104), 2u);
    EXPECT_EQ(r.get_u32(c0 + 2108), 1u);
    const size_t c1 = 48 + 2112;
    // The second candidate is record 0x03, with index + 1 = 3. The protected record 0x02 was
    // skipped, but its table slot still counts.
    EXPECT_EQ(r.payload[c1 + 41], 0x03);
    EXPECT_EQ(r.get_u32(c1 + 44), 3u);
    EXPECT_EQ(r.get_u16(c1 + 2104), 4u);
    EXPECT_EQ(r.get_u32(c1 + 2108), 36u);

    // Connected to the first one: it is no candidate; with a BSSID at most one is.
    core.priv()->role.media_connected = 1;
    // Copying scan-table entry 0's BSSID into the current parameters makes that entry the
    // connected network.
    std::memcpy(core.priv()->role.curr_bss_params.bssid, wlan_scan_table(core.adapter)[0].bssid, 6);
    Req again = ssid_request(0x20011, kGet, "net");
    ASSERT_EQ(core.issue(again), CORA_STATUS_SUCCESS);
    ASSERT_EQ(again.payload[47], 1);
    EXPECT_EQ(again.payload[48 + 41], 0x03);
    // With a BSSID given, only the entry carrying it can match. Here that is ...:03, which is not
    // the connected one.
    Req by_bssid = ssid_request(0x20011, kGet, "net", {0x02, 0, 0, 0, 0, 0x03});
    ASSERT_EQ(core.issue(by_bssid), CORA_STATUS_SUCCESS);
    EXPECT_EQ(by_bssid.payload[47], 1);
    // WPA2 brings the protected one in, with its RSN element copied whole.
    core.priv()->role.media_connected = 0;
    // media_connected was cleared on the line before, so the connected entry is no longer the
    // reason for exclusion. The count of 1 shows the two open entries dropped and the protected
    // one taken.
    core.priv()->wpa2_enabled = 1;
    Req wpa2 = ssid_request(0x20011, kGet, "net");
    ASSERT_EQ(core.issue(wpa2), CORA_STATUS_SUCCESS);
    ASSERT_EQ(wpa2.payload[47], 1);
    // The RSN element sits at entry offset 308. The zero byte right after it shows nothing is
    // copied past the element's own length.
    EXPECT_EQ(Bytes(wpa2.payload.begin() + 48 + 308, wpa2.payload.begin() + 48 + 330), kRsnCcmp);
    EXPECT_EQ(wpa2.payload[48 + 330], 0);
    // Set is refused.
    Req set = ssid_request(0x20011, kSet, "net");
    EXPECT_EQ(core.issue(set), CORA_STATUS_INVAL);
}

TEST_F(BssRequestsTest, CandidatesStopAt64AndTheirIeBufferAt1024Bytes) {
    Bytes records;
    // Seventy entries all match "many", and record index i becomes the last BSSID byte.
    for (int i = 0; i < 70; ++i) records = cat({records, record(static_cast<UCHAR>(i), 50, 0x0001, cat({ssid("many"), {3, 1, 1}}))});
    // One more with a body of 12 + 8 + 5 x 202 = 1,030 bytes.
    Bytes big = cat({ssid("big"), {3, 1, 1}});
    for (int k = 0; k < 5; ++k) big = cat({big, Bytes{221, 200}, Bytes(200, static_cast<UCHAR>(0x60 + k))});
    records = cat({records, record(0xB0, 50, 0x0001, big)});
    // 71 records: the seventy above plus "big".
    Bytes resp = {0x06, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 71};
    put16(resp, 8, static_cast<USHORT>(records.size()));
    resp = cat({resp, records});
    put16(resp, 2, static_cast<USHORT>(resp.size()));
    ASSERT_EQ(wlan_ret_802_11_scan(core.priv(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    ASSERT_EQ(core.adapter->num_in_scan_table, 71u);
    core.priv()->role.bss_mode = 1;
    core.priv()->role.wep_status = 1;

    Req list = ssid_request(0x20011, kGet, "many");
    ASSERT_EQ(core.issue(list), CORA_STATUS_SUCCESS);
    EXPECT_EQ(list.payload[47], 64);
    // Entry 63 (the 64th) has index + 1 = 64, so the capped list keeps the first 64 table entries
    // in table order.
    EXPECT_EQ(list.get_u32(48 + 63 * 2112 + 44), 64u);

    // Snapshot of the simulated OS assert counter. Truncating the element buffer must raise
    // exactly one assert.
    const ULONG asserts = core.os.asserts;
    Req ex = ssid_request(0x20010, kGet, "big");
    ASSERT_EQ(core.issue(ex), CORA_STATUS_SUCCESS);
    // The find-with-elements answer puts its entry at offset 4 rather than 48. The 1030-byte body
    // is cut to 1024.
    EXPECT_EQ(ex.get_u32(4 + 2100), 1024u);
    // 12 + 8 + 4 × 202 = 828 bytes of whole elements. The last 196 bytes come from the fifth
    // element: 2 header bytes, then 194 bytes of its 0x64 fill, so byte 1023 is 0x64.
    EXPECT_EQ(ex.payload[4 + 1076 + 1023], 0x64);
    EXPECT_EQ(ex.get_u16(4 + 2104), 0u);  // the band field behind the buffer is untouched
    EXPECT_EQ(core.os.asserts, asserts + 1);
}

TEST_F(BssRequestsTest, FindRequestsAnswerTheStrongestMatchOrRefuse) {
    fill_table();
    // Mode 3 lets the protected entry match. At -30 dBm it is the strongest "net", ahead of -40
    // and -60.
    core.priv()->role.bss_mode = 3;
    Req ex = ssid_request(0x20010, kGet, "net");
    ASSERT_EQ(core.issue(ex), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(ex.payload.begin() + 40, ex.payload.begin() + 46), (Bytes{0x02, 0, 0, 0, 0, 0x02}));
    EXPECT_EQ(ex.get_u32(48), 2u);
    EXPECT_EQ(Bytes(ex.payload.begin() + 4 + 308, ex.payload.begin() + 4 + 330), kRsnCcmp);

    Req by_bssid = ssid_request(0x20010, kGet, "", {0x02, 0, 0, 0, 0, 0x04});
    ASSERT_EQ(core.issue(by_bssid), CORA_STATUS_SUCCESS);
    // The entry is written over the request: SSID length at 4, SSID at 8, BSSID at 40.
    EXPECT_EQ(by_bssid.get_u32(4), 5u);
    EXPECT_EQ(std::string(by_bssid.payload.begin() + 8, by_bssid.payload.begin() + 13), "other");
    EXPECT_EQ(by_bssid.get_u32(48), 4u);

    Req unknown = ssid_request(0x20010, kGet, "none");
    EXPECT_EQ(core.issue(unknown), CORA_STATUS_FAILURE);
    // The two find requests fail with different status words: 0 here and 0x8000000E for 0x20008.
    EXPECT_EQ(unknown.req.status_word, 0u);
    Req empty = ssid_request(0x20010, kGet, "");
    EXPECT_EQ(core.issue(empty), CORA_STATUS_FAILURE);

    Req find = ssid_request(0x20008, kGet, "net");
    ASSERT_EQ(core.issue(find), CORA_STATUS_SUCCESS);
    EXPECT_EQ(find.payload[45], 0x02);
    EXPECT_EQ(find.get_u32(48), 2u);
    Req find_unknown = ssid_request(0x20008, kGet, "none");
    EXPECT_EQ(core.issue(find_unknown), CORA_STATUS_FAILURE);
    EXPECT_EQ(find_unknown.req.status_word, 0x8000000Eu);
    // Neither SSID nor BSSID: the best network of the table.
    Req best = ssid_request(0x20008, kGet, "");
    ASSERT_EQ(core.issue(best), CORA_STATUS_SUCCESS);
    EXPECT_EQ(best.get_u32(4), 5u);
    EXPECT_EQ(best.payload[45], 0x04);

    Req channel = ssid_request(0x20012, kGet, "other");
    ASSERT_EQ(core.issue(channel), CORA_STATUS_SUCCESS);
    // The SSID-to-channel answer sits at offset 52. An unknown SSID still succeeds, with channel
    // 0.
    EXPECT_EQ(channel.payload[52], 11);
    Req no_channel = ssid_request(0x20012, kGet, "none");
    ASSERT_EQ(core.issue(no_channel), CORA_STATUS_SUCCESS);
    EXPECT_EQ(no_channel.payload[52], 0);
}

TEST(BssRequests, MulticastListQueuesTheListAndTheControlWordAsTheyChange) {
    struct Case {
        const char* what;
        ULONG action;
        ULONG mode;
        ULONG count;
        USHORT filter_before;
        cora_status answer;
        ULONG status_word;
        std::vector<USHORT> codes;
        USHORT filter_after;
    };
    // Mode 0 sends a list, 4 asks for all multicast and 1 asks for promiscuous. The filter word
    // loses 0x0080 when promiscuous mode is left and gains 0x0100 for all multicast. Command
    // 0x0010 carries the list.
    const Case cases[] = {
        {"5 addresses leaving promiscuous mode", kSet, 0, 5, 0x0083, CORA_STATUS_PENDING, 0, {0x0010, 0x0028}, 0x0003},
        {"5 addresses, word unchanged", kSet, 0, 5, 0x0003, CORA_STATUS_PENDING, 0, {0x0010}, 0x0003},
        {"32 addresses", kSet, 0, 32, 0x0003, CORA_STATUS_PENDING, 0, {0x0010}, 0x0003},
        {"all multicast", kSet, 4, 0, 0x0003, CORA_STATUS_PENDING, 0, {0x0028}, 0x0103},
        {"promiscuous already", kSet, 1, 0, 0x0083, CORA_STATUS_SUCCESS, 0, {}, 0x0083},
        {"33 addresses", kSet, 0, 33, 0x0003, CORA_STATUS_FAILURE, 0x8000000E, {}, 0x0003},
        {"a get", kGet, 0, 5, 0x0003, CORA_STATUS_FAILURE, 0x8000000B, {}, 0x0003},
    };
    for (const Case& c : cases) {
        // A fresh core per case keeps one case's queued commands and filter out of the next.
        SimCore sim;
        sim.priv()->curr_pkt_filter = c.filter_before;
        Req r(kBss, 0x20007, c.action, kBssPayload);
        r.u32(4, c.mode).u32(8, c.count);
        // All 32 slots are filled whatever the count, with the last byte set to slot + 1, so the
        // checks below can find address n in slot n − 1.
        for (UCHAR k = 0; k < 32; ++k) {
            const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<UCHAR>(k + 1)};
            for (UCHAR i = 0; i < 6; ++i) r.u8(12 + 6 * k + i, group[i]);
        }
        EXPECT_EQ(sim.issue(r), c.answer) << c.what;
        EXPECT_EQ(r.req.status_word, c.status_word) << c.what;
        // Queued commands reach the simulated firmware only while the core runs.
        sim.run(50);
        std::vector<USHORT> codes;
        for (std::uint16_t code : sim.codes())
            if (code == 0x0010 || code == 0x0028) codes.push_back(code);
        EXPECT_EQ(codes, c.codes) << c.what;
        EXPECT_EQ(sim.priv()->curr_pkt_filter, c.filter_after) << c.what;
        if (c.answer == CORA_STATUS_PENDING) {
            EXPECT_EQ(sim.completions_of(r), 1u) << c.what;
        }
        if (!c.codes.empty() && c.codes[0] == 0x0010) {
            const auto* cmd = sim.last_command(0x0010);
            ASSERT_NE(cmd, nullptr);
            EXPECT_EQ(get16(cmd->bytes, 8), 1u) << c.what;
            EXPECT_EQ(get16(cmd->bytes, 10), c.count) << c.what;
            // With count 5, bytes 12 + 24 up to 12 + 30 must hold the fifth address, ending in
            // 0x05.
            EXPECT_EQ(Bytes(cmd->bytes.begin() + 12 + 6 * (c.count - 1), cmd->bytes.begin() + 12 + 6 * c.count),
                      (Bytes{0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<UCHAR>(c.count)}))
                << c.what;
            EXPECT_EQ(Bytes(cmd->bytes.begin() + 12, cmd->bytes.begin() + 18), (Bytes{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}))
                << c.what;
        }
    }
}

TEST_F(BssRequestsTest, ChannelSetPicksTheBandAndTheAdHocChannel) {
    struct Case {
        const char* what;
        ULONG channel;
        ULONG freq;
        UCHAR start_band_before;
        cora_status answer;
        ULONG channel_out;
        ULONG freq_out;
        UCHAR start_band_after;
    };
    // Channel and frequency convert both ways: 2407 + 5 × 6 = 2437 for channel 6, and 5000 + 5 ×
    // 36 = 5180 for channel 36. The start band swaps between 0x03 and 0x04, and 0x14 drops to 0x0B
    // when channel 6 leaves 5 GHz.
    const Case cases[] = {
        {"frequency 5,180 MHz", 0, 5180, 0x03, CORA_STATUS_SUCCESS, 36, 5180, 0x04},
        {"channel 6 from 5 GHz with 11n", 6, 0, 0x14, CORA_STATUS_SUCCESS, 6, 2437, 0x0B},
        {"channel 36", 36, 0, 0x03, CORA_STATUS_SUCCESS, 36, 5180, 0x04},
        {"frequency 2,412 MHz", 0, 2412, 0x04, CORA_STATUS_SUCCESS, 1, 2412, 0x03},
        {"neither", 0, 0, 0x03, CORA_STATUS_FAILURE, 0, 0, 0x03},
        {"channel 200", 200, 0, 0x03, CORA_STATUS_FAILURE, 200, 0, 0x03},
    };
    for (const Case& c : cases) {
        // The fixture core is shared across cases, so every field a case depends on is reset here.
        core.adapter->adhoc_start_band = c.start_band_before;
        core.adapter->adhoc_11n_enabled = 0;
        // Setting auto selection to 1 makes its clearing to 0 on success observable.
        core.priv()->role.adhoc_auto_sel = 1;
        Req r(kBss, 0x20004, kSet, kBssPayload);
        r.u32(4, c.channel).u32(8, c.freq);
        EXPECT_EQ(core.issue(r), c.answer) << c.what;
        // Twelve bytes are reported even on failure, and a refused channel such as 200 is echoed
        // back with frequency 0.
        EXPECT_EQ(r.req.bytes_done, 12u) << c.what;
        EXPECT_EQ(r.get_u32(4), c.channel_out) << c.what;
        EXPECT_EQ(r.get_u32(8), c.freq_out) << c.what;
        EXPECT_EQ(core.adapter->adhoc_start_band, c.start_band_after) << c.what;
        if (c.answer == CORA_STATUS_SUCCESS) {
            EXPECT_EQ(core.priv()->role.adhoc_channel, c.channel_out) << c.what;
            EXPECT_EQ(core.priv()->role.adhoc_auto_sel, 0) << c.what;
        } else {
            EXPECT_EQ(r.req.status_word, 0x8000000Eu) << c.what;
        }
    }
}

TEST_F(BssRequestsTest, ChannelListAndAdHocChannel) {
    Req list(kBss, 0x20005, kGet, kBssPayload);
    ASSERT_EQ(core.issue(list), CORA_STATUS_SUCCESS);
    // The count is at offset 4, followed by 8-byte entries of channel then frequency. Entry 10 is
    // channel 11 at 2462 MHz.
    const ULONG n = list.get_u32(4);
    ASSERT_GT(n, 11u);
    EXPECT_EQ(list.get_u32(8), 1u);
    EXPECT_EQ(list.get_u32(12), 2412u);
    EXPECT_EQ(list.get_u32(8 + 8 * 10), 11u);
    EXPECT_EQ(list.get_u32(12 + 8 * 10), 2462u);
    // Entries go after those already there, never past 128.
    Req full(kBss, 0x20005, kGet, kBssPayload);
    // A preset count of 127 leaves room for one entry. Slot 127 gets channel 1, the count becomes
    // 128, and slot 128 stays zero.
    full.u32(4, 127);
    ASSERT_EQ(core.issue(full), CORA_STATUS_SUCCESS);
    EXPECT_EQ(full.get_u32(4), 128u);
    EXPECT_EQ(full.get_u32(8 + 8 * 127), 1u);
    EXPECT_EQ(full.get_u32(8 + 8 * 128), 0u);
    Req set(kBss, 0x20005, kSet, kBssPayload);
    EXPECT_EQ(core.issue(set), CORA_STATUS_FAILURE);
    EXPECT_EQ(set.req.status_word, 0x8000000B);

    core.priv()->role.adhoc_channel = 11;
    Req get(kBss, 0x2000B, kGet, kBssPayload);
    ASSERT_EQ(core.issue(get), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get.get_u32(4), 11u);
    core.adapter->adhoc_start_band = 0x03;
    Req put(kBss, 0x2000B, kSet, kBssPayload);
    put.u32(4, 6);
    // Setting the ad hoc channel pends on command 0x001D. That command carries 1 at offset 8 and
    // the channel at offset 10, and the request completes once.
    ASSERT_EQ(core.issue(put), CORA_STATUS_PENDING);
    core.run(50);
    EXPECT_EQ(core.priv()->role.adhoc_channel, 6);
    const auto* cmd = core.last_command(0x001D);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(get16(cmd->bytes, 8), 1u);
    EXPECT_EQ(get16(cmd->bytes, 10), 6u);
    EXPECT_EQ(core.completions_of(put), 1u);
}

TEST_F(BssRequestsTest, ModeChangesQueueTheModeCommandOnlyWhenNeeded) {
    struct Case {
        const char* what;
        ULONG mode_before;
        ULONG auth_before;
        ULONG mode;
        cora_status answer;
        bool command;
        ULONG auth_after;
    };
    const Case cases[] = {
        {"any while infrastructure", 1, 5, 3, CORA_STATUS_SUCCESS, false, 5},
        {"the same mode", 2, 5, 2, CORA_STATUS_SUCCESS, false, 5},
        {"ad hoc from infrastructure", 1, 5, 2, CORA_STATUS_PENDING, true, 5},
        {"infrastructure from any", 3, 5, 1, CORA_STATUS_PENDING, true, 0},
        {"infrastructure from any, automatic authentication", 3, 0xFF, 1, CORA_STATUS_PENDING, true, 0xFF},
    };
    for (const Case& c : cases) {
        // Commands and completions are cleared per case so that last_command and completions_of
        // see only this case.
        core.fw->clear_commands();
        core.os.completions.clear();
        core.priv()->role.bss_mode = c.mode_before;
        core.priv()->role.auth_mode = c.auth_before;
        // Preset to 1 so that its reset to 0 whenever the mode command goes out can be checked.
        core.priv()->role.port_ctrl_mode = 1;
        Req r(kBss, 0x20003, kSet, kBssPayload);
        r.u32(4, c.mode);
        EXPECT_EQ(core.issue(r), c.answer) << c.what;
        core.run(50);
        EXPECT_EQ(core.priv()->role.bss_mode, c.mode) << c.what;
        EXPECT_EQ(core.priv()->role.auth_mode, c.auth_after) << c.what;
        const auto* cmd = core.last_command(0x00F7);
        EXPECT_EQ(cmd != nullptr, c.command) << c.what;
        if (cmd != nullptr) {
            // Byte 8 of the mode command is 1 only for ad hoc. Leaving mode 3 for infrastructure
            // resets authentication 5 to 0 but keeps 0xFF.
            EXPECT_EQ(cmd->bytes[8], c.mode == 2 ? 1 : 0) << c.what;
            EXPECT_EQ(core.priv()->role.port_ctrl_mode, 0) << c.what;
            EXPECT_EQ(core.completions_of(r), 1u) << c.what;
        }
    }
    Req get(kBss, 0x20003, kGet, kBssPayload);
    ASSERT_EQ(core.issue(get), CORA_STATUS_SUCCESS);
    // The last case left mode 1, and the get reports it in 8 bytes.
    EXPECT_EQ(get.get_u32(4), 1u);
    EXPECT_EQ(get.req.bytes_done, 8u);
}

TEST_F(BssRequestsTest, StartAndStopFollowTheCurrentNetwork) {
    fill_table();
    // Nothing of that name: refused before anything is sent.
    core.fw->clear_commands();
    Req unknown = ssid_request(0x20001, kSet, "none");
    EXPECT_EQ(core.issue(unknown), CORA_STATUS_FAILURE);
    EXPECT_EQ(unknown.req.status_word, 0x8000000Eu);

    // Connected to "net" at ...:01; a start for "net" at ...:03 is a re-association: no deauthentication, and the
    // association response is kept when the association cannot be started.
    core.priv()->role.media_connected = 1;
    core.priv()->role.curr_bss_params.ssid_len = 3;
    std::memcpy(core.priv()->role.curr_bss_params.ssid, "net", 3);
    std::memcpy(core.priv()->role.curr_bss_params.bssid, wlan_scan_table(core.adapter)[0].bssid, 6);
    core.priv()->role.assoc_rsp_size = 42;
    // Set to 1 so that its clearing by the failed start can be checked.
    core.priv()->role.scan_block = 1;
    Req reassoc = ssid_request(0x20001, kSet, "net", {0x02, 0, 0, 0, 0, 0x03});
    const ULONG status = core.adapter->hw_status;
    // While the hardware reports reset nothing can be queued, so the start fails synchronously.
    // The status is restored before the core runs again.
    core.adapter->hw_status = CORA_HW_RESET;  // no command can be queued now
    EXPECT_EQ(cora_ioctl(core.adapter, &reassoc.req), CORA_STATUS_FAILURE);
    core.adapter->hw_status = status;
    core.run(50);
    EXPECT_EQ(core.priv()->role.scan_block, 0);
    // No 0x0024 command means no deauthentication was sent for the re-association, and the stored
    // association response size survives.
    EXPECT_EQ(core.last_command(0x0024), nullptr);
    EXPECT_EQ(core.priv()->role.assoc_rsp_size, 42u);

    // Ad hoc with the current network's SSID: nothing to do.
    core.priv()->role.bss_mode = 2;
    Req same = ssid_request(0x20001, kSet, "net");
    EXPECT_EQ(core.issue(same), CORA_STATUS_SUCCESS);

    // Stop leaves the current network with a deauthentication to the BSSID given.
    core.priv()->role.bss_mode = 1;
    core.fw->clear_commands();
    // Stop sends 0x0024 carrying the given BSSID at offset 8, then completes the request once.
    Req stop = ssid_request(0x20002, kSet, "", {0x02, 0, 0, 0, 0, 0x01});
    EXPECT_EQ(core.issue(stop), CORA_STATUS_PENDING);
    core.run(50);
    const auto* deauth = core.last_command(0x0024);
    ASSERT_NE(deauth, nullptr);
    EXPECT_EQ(Bytes(deauth->bytes.begin() + 8, deauth->bytes.begin() + 14), (Bytes{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(core.completions_of(stop), 1u);
    // Not connected, a stop has nothing to leave.
    core.priv()->role.media_connected = 0;
    // With no connection there is nothing to leave, so the stop succeeds at once.
    Req idle = ssid_request(0x20002, kSet, "");
    EXPECT_EQ(core.issue(idle), CORA_STATUS_SUCCESS);
}

}  // namespace bss_requests_test
