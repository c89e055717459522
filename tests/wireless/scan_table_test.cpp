// The scan table: scan responses of several networks, the move to the next slice and the end of a scan, ageing,
// deletion with compaction, the searches and the security test, malformed responses cut at their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_scan_cmd.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "scan_records.h"

namespace scan_table_test {

using scan_records::Bytes;
using scan_records::cat;
using scan_records::kRsnCcmp;
using scan_records::record;
using scan_records::ssid;
using core_test::get16;
using core_test::put16;
using core_test::put32;

// Builds a TLV with a four-byte header: the type at offset 0 and the value's length at offset 2.
// The length counts only the value, so the 24-byte TSF value in three_networks becomes a 28-byte
// TLV.
Bytes tlv(USHORT type, const Bytes& value) {
    Bytes t(4);
    put16(t, 0, type);
    put16(t, 2, static_cast<USHORT>(value.size()));
    t.insert(t.end(), value.begin(), value.end());
    return t;
}

// A scan response 0x8006: header, bss_descript_size, number_of_sets, records, TLVs.
Bytes scan_response(UCHAR sets, const Bytes& records, const Bytes& tlvs, int descript_size = -1) {
    // The fixed part is 11 bytes. Offset 2 holds the total size, filled in last. Offset 8 holds
    // bss_descript_size, and byte 10 holds the set count. A response cut to 10 bytes therefore has
    // no set count.
    Bytes r = {0x06, 0x80, 0, 0, 0x01, 0x00, 0, 0, 0, 0, sets};
    // With the default of -1, the field gives the records' real length. A caller can pass a larger
    // value, such as 0xFFFF, to make the field claim more than the response holds.
    put16(r, 8, static_cast<USHORT>(descript_size < 0 ? records.size() : static_cast<size_t>(descript_size)));
    r.insert(r.end(), records.begin(), records.end());
    r.insert(r.end(), tlvs.begin(), tlvs.end());
    // The size is written after records and TLVs are appended, so it covers the whole response.
    // For example, one 27-byte record with no TLVs gives 11 + 27 = 38.
    put16(r, 2, static_cast<USHORT>(r.size()));
    return r;
}

// These variants keep the layout of kRsnCcmp and change only the suite bytes. Together with
// kWpaTkip and kHtCap, they build the entries that the security test sorts by cipher.
const Bytes kRsnTkip = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 0x02, 1, 0, 0x00, 0x0F, 0xAC, 0x02,
                        1,  0,  0x00, 0x0F, 0xAC, 0x02, 0, 0};
const Bytes kRsnWep = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 0x01, 1, 0, 0x00, 0x0F, 0xAC, 0x01,
                       1,  0,  0x00, 0x0F, 0xAC, 0x02, 0, 0};
const Bytes kWpaTkip = {221, 22, 0x00, 0x50, 0xF2, 0x01, 1, 0, 0x00, 0x50, 0xF2, 0x02,
                        1,   0,  0x00, 0x50, 0xF2, 0x02, 1, 0, 0x00, 0x50, 0xF2, 0x02};
// An element of id 45 with a 26-byte body of zeros, 28 bytes in all.
const Bytes kHtCap = cat({{45, 26}, Bytes(26, 0)});
// A three-byte element: id 3, length 1, then the channel. Records that carry it get their table
// channel from it. For example, ds(1) gives channel 1 and 2412 MHz.
Bytes ds(UCHAR channel) { return {3, 1, channel}; }

class ScanTableTest : public core_test::CoreFixture {
protected:
    // Every test starts from an empty table and an empty beacon buffer. Because of this, the first
    // stored body begins exactly at bcn_buf, and the offset checks below rely on that.
    void SetUp() override {
        register_core();
        std::memset(static_cast<void*>(adapter->scan_table), 0, sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE);
        adapter->num_in_scan_table = 0;
        adapter->bcn_buf_end = adapter->bcn_buf;
        // The region table is set so that channel checks have a region to test against. Channel 15
        // is later shown to fall outside it.
        ASSERT_EQ(wlan_set_regiontable(priv(), 0x10, 0x1F), CORA_STATUS_SUCCESS);
        // The compatibility test treats 0x1F as the bands that include 11n and 0x07 as bands
        // without it, so this is the default for every test.
        adapter->config_bands = 0x1F;
    }
    // Both queues are drained back to the free queue before the base teardown runs. A response can
    // move a slice from scan_pending_q to cmd_pending_q, so a slice may sit on either queue.
    void TearDown() override {
        // Slices the tests put on the command queue are never sent here.
        while (cora_list_node* n = wlan_list_dequeue(adapter, &adapter->cmd_pending_q))
            wlan_insert_cmd_to_free_q(adapter, cora_container<cmd_ctrl_node>(n));
        while (cora_list_node* n = wlan_list_dequeue(adapter, &adapter->scan_pending_q))
            wlan_insert_cmd_to_free_q(adapter, cora_container<cmd_ctrl_node>(n));
        CoreFixture::TearDown();
    }

    cora_private* priv() const { return adapter->priv[0]; }
    bss_descriptor* table() const { return wlan_scan_table(adapter); }

    // Hands a heap copy of exactly the response's size to the handler, so a read past its end is caught.
    cora_status respond(const Bytes& resp, cora_ioctl_req* request = nullptr) {
        auto copy = std::make_unique<UCHAR[]>(resp.size());
        std::memcpy(copy.get(), resp.data(), resp.size());
        // The request is passed straight to the handler. When the response ends a scan, the
        // handler completes that request, and the tests count those completions through
        // os.completions.
        return wlan_ret_802_11_scan(priv(), copy.get(), request);
    }

    // A built scan slice waiting on the scan-pending queue, carrying request (or none).
    cmd_ctrl_node* queue_slice(cora_ioctl_req* request) {
        // Takes a node from the command pool and initialises it with the given request. An empty
        // pool fails the EXPECT here rather than crashing later.
        cmd_ctrl_node* node = wlan_get_cmd_node(adapter);
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(wlan_init_cmd_node(priv(), node, 0, request, nullptr), CORA_STATUS_SUCCESS);
        // The scan code is set both on the node and in the command header. The header also gets a
        // size of 15.
        node->cmd_code = 0x0006;
        UCHAR* cmd = cora_buffer_bytes(node->cmd_buf);
        put_le(cmd, 0x0006, 15);
        // Slices are pushed at the back, so the order of queue_slice calls is the order in which
        // responses move or drain them.
        wlan_list_push_back(adapter, &adapter->scan_pending_q, &node->link);
        return node;
    }
    // Writes the code and the size little-endian into the first four bytes. For example, code
    // 0x0006 and size 15 give 06 00 0F 00.
    static void put_le(UCHAR* cmd, USHORT code, USHORT size) {
        cmd[0] = static_cast<UCHAR>(code);
        cmd[1] = static_cast<UCHAR>(code >> 8);
        cmd[2] = static_cast<UCHAR>(size);
        cmd[3] = static_cast<UCHAR>(size >> 8);
    }

    // Counts the events of this one id. The tests expect exactly one after a scan ends and none
    // after a response that only moves the next slice.
    size_t reports() const {
        size_t n = 0;
        for (const core_test::Event& e : os.events) n += e.id == 0x80000007 ? 1 : 0;
        return n;
    }
    // Filters completions by request pointer, so several requests alive in one test are never
    // confused.
    std::vector<core_test::Completion> completions_of(const cora_ioctl_req* r) const {
        std::vector<core_test::Completion> out;
        for (const core_test::Completion& c : os.completions)
            if (c.request == r) out.push_back(c);
        return out;
    }
    // Walks the circular list from the head's next node until it returns to the head. An empty
    // queue therefore counts 0.
    size_t pending_cmds() const {
        size_t n = 0;
        for (const cora_list_node* it = adapter->cmd_pending_q.link.next; it != &adapter->cmd_pending_q.link;
             it = it->next)
            ++n;
        return n;
    }
    // Counts the scan-pending queue the same way as pending_cmds.
    size_t scan_slices() const {
        size_t n = 0;
        for (const cora_list_node* it = adapter->scan_pending_q.link.next; it != &adapter->scan_pending_q.link;
             it = it->next)
            ++n;
        return n;
    }

    // Three networks: "home" on channel 1 (beacon), "lab5" on channel 36 from the TLV only (probe response, 5 GHz),
    // and a hidden one on channel 11.
    Bytes three_networks() const {
        // Record 0x01 has capability 0x0011 and RSSI 40. Record 0x02 has no DS element, so its
        // channel can only come from the TLV. Record 0x03 carries a zero-length SSID.
        const Bytes records = cat({record(0x01, 40, 0x0011, cat({ssid("home"), {1, 1, 0x82}, ds(1)})),
                                   record(0x02, 70, 0x0001, cat({ssid("lab5"), kRsnCcmp})),
                                   record(0x03, 55, 0x0001, cat({ssid(""), ds(11)}))});
        // There are three 8-byte TSF items, one per record in record order. The third item's top
        // byte 0x80 makes the hidden network's TSF 0x8000000000000003.
        const Bytes tsf = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x80};
        // There are two bytes per record, a flag byte and then a channel. The tests expect
        // frame_subtype 8 for the 0x40 item and 5 for the others. The 36 item gives band 4 and
        // 5180 MHz.
        const Bytes chan_band = {0x40, 1, 0x81, 36, 0x80, 11};
        // The TLVs follow the records: TSF first, then channel/band.
        return scan_response(3, records, cat({tlv(0x0113, tsf), tlv(0x012a, chan_band)}));
    }
};

TEST_F(ScanTableTest, ResponseOfThreeNetworksFillsTheTableAndEndsTheScan) {
    // The clock is set to 7 s, and home's age_timestamp is expected to be 7. This shows that ages
    // are kept in seconds.
    machine.advance(7ull * 1000 * host::kNsPerMs);
    // Marked in progress so the response can be seen to end the scan. The flag is checked to be 0
    // afterwards.
    adapter->scan_in_progress = 1;
    cora_ioctl_req request{};
    EXPECT_EQ(respond(three_networks(), &request), CORA_STATUS_SUCCESS);

    ASSERT_EQ(adapter->num_in_scan_table, 3u);
    const bss_descriptor& home = table()[0];
    const bss_descriptor& lab = table()[1];
    const bss_descriptor& hidden = table()[2];
    EXPECT_EQ(Bytes(home.bssid, home.bssid + 6), (Bytes{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(home.ssid.ssid), home.ssid.ssid_len), "home");
    EXPECT_EQ(home.channel, 1u);
    EXPECT_EQ(home.freq, 2412u);
    EXPECT_EQ(home.bss_band, 2);
    EXPECT_EQ(home.frame_subtype, 8);
    EXPECT_EQ(home.rssi, 40u);
    EXPECT_EQ(home.privacy, 1u);
    EXPECT_EQ(home.network_tsf, 1u);
    EXPECT_EQ(home.age_timestamp, 7u);

    // Channel 36 and its frequency come only from the TLV item. The next checks show a DS element
    // {3, 1, 36} written into phy_param_set for this entry.
    EXPECT_EQ(lab.channel, 36u);
    EXPECT_EQ(lab.freq, 5180u);
    EXPECT_EQ(lab.bss_band, 4);
    EXPECT_EQ(lab.frame_subtype, 5);
    EXPECT_EQ(Bytes(lab.phy_param_set, lab.phy_param_set + 3), (Bytes{3, 1, 36}));
    EXPECT_EQ(lab.network_tsf, 2u);
    ASSERT_NE(lab.rsn_ie.ptr, nullptr);
    EXPECT_EQ(Bytes(lab.rsn_ie.ptr, lab.rsn_ie.ptr + 22), kRsnCcmp);

    EXPECT_EQ(hidden.ssid.ssid_len, 0u);
    EXPECT_EQ(hidden.channel, 11u);
    EXPECT_EQ(hidden.frame_subtype, 5);
    EXPECT_EQ(hidden.network_tsf, 0x8000000000000003ull);

    // Bodies lie back to back in table order, each with 6 bytes of room.
    EXPECT_EQ(home.pbeacon_buf, adapter->bcn_buf);
    // The 24 bytes are 12 bytes of timestamp, interval and capability, then the 6-byte SSID
    // element, the three-byte element and the DS element.
    EXPECT_EQ(home.beacon_buf_size, 12u + 6 + 3 + 3);
    // Each body is followed by 6 bytes of room. The next body starts there, and the 18 in the end
    // check is three times 6.
    EXPECT_EQ(lab.pbeacon_buf, adapter->bcn_buf + home.beacon_buf_size + 6);
    EXPECT_EQ(adapter->bcn_buf_end,
              adapter->bcn_buf + home.beacon_buf_size + lab.beacon_buf_size + hidden.beacon_buf_size + 18);

    // With no slice waiting, this single response ends the scan. It clears the flag, completes the
    // request once with success, and raises one report.
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    ASSERT_EQ(completions_of(&request).size(), 1u);
    EXPECT_EQ(completions_of(&request)[0].status, CORA_STATUS_SUCCESS);
    EXPECT_EQ(request.status_word, 0u);
    EXPECT_EQ(reports(), 1u);

    // The same BSSID again replaces its entry in place; a new one takes the next slot.
    EXPECT_EQ(respond(scan_response(2, cat({record(0x02, 20, 0x0001, cat({ssid("lab5"), ds(40)})),
                                            record(0x04, 60, 0x0001, cat({ssid("new"), ds(6)}))}),
                                    {})),
              CORA_STATUS_SUCCESS);
    ASSERT_EQ(adapter->num_in_scan_table, 4u);
    EXPECT_EQ(table()[1].rssi, 20u);
    EXPECT_EQ(table()[1].channel, 40u);
    EXPECT_EQ(table()[1].rsn_ie.ptr, nullptr);
    EXPECT_EQ(table()[3].bssid[5], 0x04);
}

TEST_F(ScanTableTest, AFullTableTakesANewNetworkInItsLastEntry) {
    // Fills all 100 slots with one response per network.
    for (int i = 0; i < 100; ++i) {
        Bytes r = record(static_cast<UCHAR>(i), 50, 0x0001, cat({ssid("n"), ds(6)}));
        // Byte 6 of a record is byte 4 of the BSSID. Since i stays below 256, i >> 8 is 0 and this
        // byte is always 1. That keeps all these BSSIDs distinct from the late network, whose byte
        // 4 stays 0. For example, i = 98 gives 02:00:00:00:01:62.
        r[6] = static_cast<UCHAR>(i >> 8) + 1;  // BSSIDs 02:00:00:00:01:i
        ASSERT_EQ(respond(scan_response(1, r, {})), CORA_STATUS_SUCCESS);
    }
    ASSERT_EQ(adapter->num_in_scan_table, 100u);
    // A 101st distinct BSSID arrives after the table is full.
    ASSERT_EQ(respond(scan_response(1, record(0xEE, 50, 0x0001, cat({ssid("late"), ds(6)})), {})),
              CORA_STATUS_SUCCESS);
    // The count stays at 100. The new network overwrites entry 99, and entry 98 is untouched.
    EXPECT_EQ(adapter->num_in_scan_table, 100u);
    EXPECT_EQ(table()[99].bssid[5], 0xEE);
    EXPECT_EQ(table()[99].bssid[4], 0x00);
    EXPECT_EQ(table()[98].bssid[5], 98);
}

TEST_F(ScanTableTest, MalformedResponsesAreCutAtTheirBounds) {
    struct Case {
        const char* what;
        Bytes resp;
        ULONG entries;          // kept in the table
        std::vector<ULONG> channels;
        std::vector<UCHAR> subtypes;
    };
    // Each good record carries an SSID and a DS element, so it is kept with a nonzero channel and,
    // with no channel/band TLV, frame_subtype 5.
    const Bytes good = record(0x01, 40, 0x0001, cat({ssid("a"), ds(1)}));
    const Bytes good2 = record(0x02, 40, 0x0001, cat({ssid("b"), ds(6)}));
    // The first case's element claims 9 bytes but holds 1. In the second case, {60, 0} is a record
    // length of 60 with only 19 bytes behind it. The fourth case's 18 bytes fall one short of the
    // fixed part: 6 BSSID, 1 signal, 8 timestamp, 2 interval and 2 capability make 19. The last
    // case's TLV header claims 16 value bytes where 2 remain.
    const Case cases[] = {
        {"an element running past its record drops that record only",
         scan_response(2, cat({record(0x09, 40, 0x0001, {0, 9, 'x'}), good}), {}), 1, {1}, {5}},
        {"a record length past bss_descript_size ends the records",
         scan_response(2, cat({good, Bytes{60, 0}, Bytes(19, 0x11)}), {}), 1, {1}, {5}},
        {"bss_descript_size past the response: the records end with the response and no TLV is read",
         scan_response(3, cat({good, good2}), {}, 0xFFFF), 2, {1, 6}, {5, 5}},
        {"a record of 18 bytes after its length lacks a fixed field",
         scan_response(2, cat({Bytes{18, 0}, Bytes(18, 0x22), good}), {}), 1, {1}, {5}},
        {"a channel/band TLV with fewer items than records leaves the rest as probe responses on 2.4 GHz",
         scan_response(2, cat({record(0x01, 40, 0x0001, ssid("a")), record(0x02, 40, 0x0001, ssid("b"))}),
                       tlv(0x012a, {0x41, 36})),
         1, {36}, {8}},
        {"a TSF TLV with fewer items than records leaves the rest without a TSF",
         scan_response(2, cat({good, good2}), tlv(0x0113, {9, 0, 0, 0, 0, 0, 0, 0})), 2, {1, 6}, {5, 5}},
        {"a TLV longer than the bytes left is not read",
         scan_response(1, record(0x01, 40, 0x0001, ssid("a")), cat({Bytes{0x2a, 0x01, 0x10, 0x00}, Bytes{0x40, 1}})),
         0, {}, {}},
    };
    // Each case starts from an empty table and buffer, so entries from one case never leak into
    // the next.
    for (const Case& c : cases) {
        std::memset(static_cast<void*>(adapter->scan_table), 0, sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE);
        adapter->num_in_scan_table = 0;
        adapter->bcn_buf_end = adapter->bcn_buf;
        EXPECT_EQ(respond(c.resp), CORA_STATUS_SUCCESS) << c.what;
        // Entries on a channel outside the region count too; the channel checks below show what was kept.
        std::vector<ULONG> channels;
        std::vector<UCHAR> subtypes;
        for (ULONG i = 0; i < adapter->num_in_scan_table; ++i) {
            // Records with neither a DS element nor a channel/band item keep channel 0 and are
            // left out of the lists. This is how the TLV cases show which records a short TLV
            // reached.
            if (table()[i].channel == 0) continue;
            channels.push_back(table()[i].channel);
            subtypes.push_back(table()[i].frame_subtype);
        }
        EXPECT_EQ(channels.size(), c.entries) << c.what;
        EXPECT_EQ(channels, c.channels) << c.what;
        EXPECT_EQ(subtypes, c.subtypes) << c.what;
    }
    // The TSF of each record is its own item of the TLV, or none.
    std::memset(static_cast<void*>(adapter->scan_table), 0, sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE);
    adapter->num_in_scan_table = 0;
    adapter->bcn_buf_end = adapter->bcn_buf;
    // Only the first record gets the single TSF item. The second record keeps a TSF of 0.
    ASSERT_EQ(respond(scan_response(2, cat({good, good2}), tlv(0x0113, {9, 0, 0, 0, 0, 0, 0, 0}))),
              CORA_STATUS_SUCCESS);
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(table()[0].network_tsf, 9u);
    EXPECT_EQ(table()[1].network_tsf, 0u);
}

TEST_F(ScanTableTest, MoreThanAHundredSetsEndTheScanAndLetTransmissionResume) {
    struct Case {
        const char* what;
        Bytes resp;
        const char* line;
    };
    const Case cases[] = {
        {"101 sets", scan_response(101, record(0x01, 40, 0x0001, cat({ssid("a"), ds(1)})), {}),
         "SCAN_RESP: Invalid number of AP returned (101)!!"},
        {"a response without its set count", {0x06, 0x80, 10, 0, 0x01, 0x00, 0, 0, 0, 0}, "SCAN_RESP: response too short"},
    };
    for (const Case& c : cases) {
        os.events.clear();
        os.completions.clear();
        // Both cases start mid-scan with two slices queued, one carrying its own waiting request.
        // This shows that a failed response drains both queues and fails every request it holds.
        adapter->scan_in_progress = 1;
        cora_ioctl_req waiting{};
        cora_ioctl_req own{};
        queue_slice(nullptr);
        queue_slice(&waiting);
        EXPECT_EQ(respond(c.resp, &own), CORA_STATUS_FAILURE) << c.what;
        EXPECT_EQ(adapter->num_in_scan_table, 0u) << c.what;
        EXPECT_EQ(adapter->scan_in_progress, 0u) << c.what;
        EXPECT_EQ(scan_slices(), 0u) << c.what;
        EXPECT_EQ(pending_cmds(), 0u) << c.what;
        ASSERT_EQ(completions_of(&own).size(), 1u) << c.what;
        EXPECT_EQ(completions_of(&own)[0].status, CORA_STATUS_FAILURE) << c.what;
        // The own request gets status word 0x80000007, the same value as the report event id that
        // reports() counts.
        EXPECT_EQ(own.status_word, 0x80000007u) << c.what;
        ASSERT_EQ(completions_of(&waiting).size(), 1u) << c.what;
        EXPECT_EQ(completions_of(&waiting)[0].status, CORA_STATUS_FAILURE) << c.what;
        EXPECT_EQ(reports(), 1u) << c.what;
        EXPECT_EQ(os.count_lines(c.line), 1u) << c.what;
    }

    // Exactly 100 sets are parsed.
    Bytes records;
    // Each of the 100 records has only a DS element. The last byte of their BSSIDs, 0 to 99, keeps
    // them apart, so all 100 are stored.
    for (int i = 0; i < 100; ++i) records = cat({records, record(static_cast<UCHAR>(i), 50, 0x0001, ds(6))});
    EXPECT_EQ(respond(scan_response(100, records, {})), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->num_in_scan_table, 100u);
}

TEST_F(ScanTableTest, EachResponseMovesTheNextSliceUntilTheLastCompletesTheScan) {
    adapter->scan_in_progress = 1;
    cora_ioctl_req request{};
    // Queued in this order, "second" is moved first and "last" stays behind to end the scan.
    cmd_ctrl_node* second = queue_slice(nullptr);
    cmd_ctrl_node* last = queue_slice(&request);
    const Bytes one = scan_response(1, record(0x01, 40, 0x0001, cat({ssid("a"), ds(1)})), {});

    // While one more slice waits, the response moves the queue's head slice onto the command
    // queue. It raises no report and leaves the last slice queued.
    EXPECT_EQ(respond(one), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pending_cmds(), 1u);
    EXPECT_EQ(adapter->cmd_pending_q.link.next, &second->link);
    EXPECT_EQ(scan_slices(), 1u);
    EXPECT_EQ(reports(), 0u);

    // While the host has data to send the next slice waits 300 ms.
    priv()->tx_pkt_queued.value = 1;
    // The moved slice is taken off the command queue and freed, as if it had been sent.
    wlan_list_dequeue(adapter, &adapter->cmd_pending_q);
    wlan_insert_cmd_to_free_q(adapter, second);
    // With data waiting, the scan flag is cleared and the last slice stays on the scan queue. The
    // scan timer is armed once, not periodic, for 300 ms.
    EXPECT_EQ(respond(one), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    EXPECT_EQ(scan_slices(), 1u);
    EXPECT_EQ(adapter->scan_timer.armed, 1);
    const core_test::FakeTimer* timer = static_cast<const core_test::FakeTimer*>(adapter->scan_timer.handle);
    EXPECT_EQ(timer->last_ms, 300u);
    EXPECT_EQ(timer->last_periodic, 0);
    priv()->tx_pkt_queued.value = 0;

    // The last slice's answer ends the scan and completes its request once.
    wlan_list_dequeue(adapter, &adapter->scan_pending_q);
    adapter->scan_in_progress = 1;
    last->ioctl_req = nullptr;
    wlan_insert_cmd_to_free_q(adapter, last);
    // With the scan queue now empty, this answer ends the scan and completes the request once with
    // success.
    EXPECT_EQ(respond(one, &request), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    ASSERT_EQ(completions_of(&request).size(), 1u);
    EXPECT_EQ(completions_of(&request)[0].status, CORA_STATUS_SUCCESS);
    EXPECT_EQ(reports(), 1u);
}

TEST_F(ScanTableTest, AnAnswerEndingAScanWhileAnotherSliceWaitsCompletesBothRequestsOnce) {
    // A deferred scan: its slice waits for the timer when a background-scan answer arrives.
    adapter->scan_in_progress = 0;
    cora_ioctl_req deferred{};
    cora_ioctl_req own{};
    queue_slice(&deferred);
    // A different response code with a 12-byte header and three zero bytes. The size field is set
    // to cover all 15 bytes.
    Bytes resp = {0x6c, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    resp = cat({resp, Bytes{0, 0, 0}});
    put16(resp, 2, static_cast<USHORT>(resp.size()));
    // This answer drains the deferred slice. Both the deferred request and the own request
    // complete once with 0x80000007, and there is one report.
    EXPECT_EQ(respond(resp, &own), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scan_slices(), 0u);
    ASSERT_EQ(completions_of(&deferred).size(), 1u);
    EXPECT_EQ(deferred.status_word, 0x80000007u);
    ASSERT_EQ(completions_of(&own).size(), 1u);
    EXPECT_EQ(own.status_word, 0x80000007u);
    EXPECT_EQ(reports(), 1u);
}

TEST_F(ScanTableTest, AgeingDropsStaleEntriesButKeepsTheCurrentNetworkAndPeers) {
    // Clock at 1,000 s. The ages set below are measured against it.
    machine.advance(1000ull * 1000 * host::kNsPerMs);  // 1,000 s
    ASSERT_EQ(respond(scan_response(5,
                                    cat({record(0x01, 40, 0x0001, cat({ssid("cur"), ds(1)})),
                                         record(0x02, 40, 0x0001, cat({ssid("old"), ds(1)})),
                                         record(0x03, 40, 0x0001, cat({ssid("edge"), ds(1)})),
                                         record(0x04, 40, 0x0001, cat({ssid("missed"), ds(1)})),
                                         record(0x05, 40, 0x0001, cat({ssid("peer"), ds(1)}))}),
                                    {})),
              CORA_STATUS_SUCCESS);
    ASSERT_EQ(adapter->num_in_scan_table, 5u);
    // The expected outcome: entry 1 at 301 s and entry 3 with 5 misses are dropped. Entry 2 at
    // exactly 300 s with 4 misses stays, as do the current network and the peer, though both have
    // timestamp 0. The log shows two lines.
    table()[0].age_timestamp = 0;    // the current network, however old
    table()[1].age_timestamp = 699;  // 301 s
    table()[2].age_timestamp = 700;  // 300 s
    table()[3].scan_miss_count = 5;
    table()[4].age_timestamp = 0;
    table()[4].p2p_present = 1;
    table()[2].scan_miss_count = 4;
    // Connected in mode 1 to "cur", with entry 0's BSSID. Ageing matches this to spare entry 0.
    priv()->role.media_connected = 1;
    priv()->role.bss_mode = 1;
    priv()->role.wep_status = 1;
    priv()->role.curr_bss_params.ssid_len = 3;
    std::memcpy(priv()->role.curr_bss_params.ssid, "cur", 3);
    std::memcpy(priv()->role.curr_bss_params.bssid, table()[0].bssid, 6);

    wlan_scan_process_results(priv());
    ASSERT_EQ(adapter->num_in_scan_table, 3u);
    EXPECT_EQ(table()[0].bssid[5], 0x01);
    EXPECT_EQ(table()[1].bssid[5], 0x03);
    EXPECT_EQ(table()[2].bssid[5], 0x05);
    EXPECT_EQ(os.count_lines("age scan entry("), 2u);
    // The current network's record was refreshed from its entry.
    EXPECT_EQ(priv()->role.curr_bss_params.channel, 1u);
    EXPECT_EQ(priv()->role.curr_bss_params.beacon_period, 100);
}

TEST_F(ScanTableTest, DeletingAnEntryCompactsTheBeaconBufferAndMovesTheOthersDown) {
    // Bodies of 94, 194 and 294 bytes reserve 100, 200 and 300.
    const Bytes body_a = cat({ssid("a"), Bytes{221, 77}, Bytes(77, 0x11)});
    const Bytes body_b = cat({ssid("b"), kRsnCcmp, Bytes{221, 155}, Bytes(155, 0x22)});
    const Bytes body_c = cat({ssid("c"), Bytes{221, 252}, Bytes(252, 0x33), Bytes{221, 23}, Bytes(23, 0x44)});
    ASSERT_EQ(respond(scan_response(3,
                                    cat({record(0x01, 40, 0x0001, body_a), record(0x02, 40, 0x0001, body_b),
                                         record(0x03, 40, 0x0001, body_c)}),
                                    {})),
              CORA_STATUS_SUCCESS);
    ASSERT_EQ(adapter->num_in_scan_table, 3u);
    ASSERT_EQ(table()[0].beacon_buf_size_max, 100u);
    ASSERT_EQ(table()[1].beacon_buf_size_max, 200u);
    ASSERT_EQ(table()[2].beacon_buf_size_max, 300u);
    const Bytes body_of_c(table()[2].pbeacon_buf, table()[2].pbeacon_buf + table()[2].beacon_buf_size);

    // Deleting entry 0 moves the later bodies down by its 100 reserved bytes. The end drops from
    // 600 to 500, and body c now starts at offset 200.
    wlan_scan_delete_table_entry(adapter, 0);
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf + 500);
    EXPECT_EQ(table()[0].bssid[5], 0x02);
    EXPECT_EQ(table()[0].pbeacon_buf, adapter->bcn_buf);
    EXPECT_EQ(table()[1].pbeacon_buf, adapter->bcn_buf + 200);
    ASSERT_NE(table()[0].rsn_ie.ptr, nullptr);
    // The RSN pointer of the moved entry is re-aimed into its moved body, so it still reads the
    // same 22 bytes.
    EXPECT_EQ(Bytes(table()[0].rsn_ie.ptr, table()[0].rsn_ie.ptr + 22), kRsnCcmp);
    EXPECT_EQ(Bytes(table()[1].pbeacon_buf, table()[1].pbeacon_buf + table()[1].beacon_buf_size), body_of_c);
    const Bytes zero(sizeof(bss_descriptor), 0);
    // The vacated last slot is zeroed in full.
    EXPECT_EQ(Bytes(reinterpret_cast<UCHAR*>(&table()[2]), reinterpret_cast<UCHAR*>(&table()[3])), zero);

    // Deleting by SSID spares the current network unless asked.
    table()[1].channel = 1;
    bss_ssid c{1, {'c'}};
    priv()->role.media_connected = 1;
    priv()->role.bss_mode = 1;
    priv()->role.wep_status = 1;
    priv()->role.curr_bss_params.ssid_len = 1;
    priv()->role.curr_bss_params.ssid[0] = 'c';
    std::memcpy(priv()->role.curr_bss_params.bssid, table()[1].bssid, 6);
    // With flag 0, the matching entry is the current network and is kept. With flag 1, it is
    // deleted and the buffer end drops back to 200.
    EXPECT_EQ(wlan_scan_delete_ssid_table_entry(priv(), &c, 0), 0);
    EXPECT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(wlan_scan_delete_ssid_table_entry(priv(), &c, 1), 0);
    EXPECT_EQ(adapter->num_in_scan_table, 1u);
    EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf + 200);
}

// The connected network's body is saved while its entry lives and put back at the buffer's end after a flush; a
// buffer without room for it keeps nothing.
TEST_F(ScanTableTest, TheCurrentNetworksBodyReturnsToTheBufferAfterAFlush) {
    // The elements take 6 + 3 + 22 = 31 bytes, so the stored body is 43 bytes.
    const Bytes body = cat({ssid("home"), ds(1), Bytes{221, 20}, Bytes(20, 0x5A)});
    ASSERT_EQ(respond(scan_response(1, record(0x01, 40, 0x0001, body), {})), CORA_STATUS_SUCCESS);
    const Bytes stored(table()[0].pbeacon_buf, table()[0].pbeacon_buf + table()[0].beacon_buf_size);
    ASSERT_EQ(stored.size(), 12u + body.size());  // timestamp, interval, capability, then the elements
    priv()->role.media_connected = 1;
    priv()->role.bss_mode = 1;
    priv()->role.curr_bss_params.ssid_len = 4;
    std::memcpy(priv()->role.curr_bss_params.ssid, "home", 4);
    std::memcpy(priv()->role.curr_bss_params.bssid, table()[0].bssid, 6);
    // The SSID and BSSID match entry 0, so its body is saved into the private copy, whose size is
    // 43.
    wlan_scan_process_results(priv());  // found: the body is saved
    ASSERT_EQ(priv()->curr_bcn_size, stored.size());

    ASSERT_EQ(wlan_flush_scan_table(adapter), CORA_STATUS_SUCCESS);
    // After the flush the table no longer holds the network. The saved copy is written at the
    // start of the now-empty buffer, and the current record points to it.
    wlan_scan_process_results(priv());  // gone from the table: the saved body goes back
    EXPECT_EQ(priv()->role.curr_bss_params.pbeacon_buf, adapter->bcn_buf);
    EXPECT_EQ(priv()->role.curr_bss_params.beacon_buf_size, stored.size());
    EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf + stored.size());
    EXPECT_EQ(Bytes(adapter->bcn_buf, adapter->bcn_buf + stored.size()), stored);
    EXPECT_EQ(os.count_lines("current beacon restored"), 1u);

    // Exactly the body's size left is not room enough: the end must stay below the buffer's end.
    UCHAR* const near_end = adapter->bcn_buf + CORA_BCN_BUF_SIZE - stored.size();
    adapter->bcn_buf_end = near_end;
    wlan_request_scan_table_lock(adapter);
    wlan_restore_curr_bcn(priv());
    wlan_release_scan_table_lock(adapter);
    EXPECT_EQ(adapter->bcn_buf_end, near_end);
    EXPECT_EQ(os.count_lines("curr_bcn_buf not saved or bcn_buf has no space"), 1u);
    // The buffer is reset and the saved copy released, leaving no state for the teardown.
    adapter->bcn_buf_end = adapter->bcn_buf;
    wlan_release_curr_bcn(priv());
}

// A Wi-Fi Direct peer's channel and band come from the first peer entry whose device-info address matches; the
// outputs stay as they were otherwise.
TEST_F(ScanTableTest, APeersChannelIsFoundByItsDeviceAddress) {
    // The outputs are seeded with 0xEE, so any write by the search shows.
    UCHAR channel = 0xEE;
    UCHAR band = 0xEE;
    const UCHAR wanted[6] = {0x02, 0xD0, 0, 0, 0, 0x02};
    // With no entries the search fails and leaves the outputs alone.
    EXPECT_EQ(wlan_find_p2p_device_channel(adapter, wanted, &channel, &band), CORA_STATUS_FAILURE);  // empty table
    auto peer = [&](ULONG index, UCHAR last, UCHAR ch, USHORT bss_band) {
        bss_descriptor& e = table()[index];
        e.p2p_present = 1;
        e.channel = ch;
        e.bss_band = bss_band;
        // Vendor element 50 6F 9A 09 with a device-info attribute (id 13, length 6): the device address.
        const Bytes element = {0xDD, 13, 0x50, 0x6F, 0x9A, 0x09, 13, 6, 0, 0x02, 0xD0, 0, 0, 0, last};
        std::memcpy(e.p2p_ie, element.data(), element.size());
        // The count is raised just far enough to take in the entry just written.
        adapter->num_in_scan_table = index + 1;
    };
    peer(0, 0x01, 6, 2);
    // One peer entry is enough for success even when its address differs. The outputs stay at 0xEE
    // until an entry matches.
    EXPECT_EQ(wlan_find_p2p_device_channel(adapter, wanted, &channel, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 0xEE);  // parsed, but another device
    peer(1, 0x02, 44, 4);
    EXPECT_EQ(wlan_find_p2p_device_channel(adapter, wanted, &channel, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channel, 44);
    EXPECT_EQ(band, 4);
}

// Entries for the security test, by index.
enum : ULONG { OPEN, WEP, WPA_TKIP_HT, WPA2_CCMP_HT, WPA2_TKIP_HT, WPA2_WEP_HT, WPA2_TKIP, CSA, IBSS_OPEN, IBSS_RSN };

class CompatibilityTest : public ScanTableTest {
protected:
    void SetUp() override {
        ScanTableTest::SetUp();
        // Capabilities 0x0001 and 0x0011 are infrastructure entries without and with privacy.
        // 0x0002 and 0x0012 are the two IBSS entries. The CSA entry carries element 37.
        const Bytes records = cat({
            record(0x10, 40, 0x0001, cat({ssid("net"), ds(1)})),
            record(0x11, 40, 0x0011, cat({ssid("net"), ds(1)})),
            record(0x12, 40, 0x0011, cat({ssid("net"), ds(1), kWpaTkip, kHtCap})),
            record(0x13, 40, 0x0011, cat({ssid("net"), ds(1), kRsnCcmp, kHtCap})),
            record(0x14, 40, 0x0011, cat({ssid("net"), ds(1), kRsnTkip, kHtCap})),
            record(0x15, 40, 0x0011, cat({ssid("net"), ds(1), kRsnWep, kHtCap})),
            record(0x16, 40, 0x0011, cat({ssid("net"), ds(1), kRsnTkip})),
            record(0x17, 40, 0x0001, cat({ssid("net"), ds(1), Bytes{37, 3, 1, 6, 5}})),
            record(0x18, 40, 0x0002, cat({ssid("net"), ds(1)})),
            record(0x19, 40, 0x0012, cat({ssid("net"), ds(1), kRsnCcmp})),
        });
        ASSERT_EQ(respond(scan_response(10, records, {})), CORA_STATUS_SUCCESS);
        ASSERT_EQ(adapter->num_in_scan_table, 10u);
    }
};

// For example, WPA2 with bands 0x1F keeps CCMP_HT, TKIP_HT and TKIP but marks TKIP_HT without 11n.
// With bands 0x07, it also keeps WEP_HT and marks none.
TEST_F(CompatibilityTest, EachSecuritySettingKeepsAndDropsTheNetworksItShould) {
    struct Setting {
        const char* what;
        ULONG wep_status;
        UCHAR wpa, wpa2, adhoc_aes, ibss_wpa2;
        ULONG enc_mode;
        UCHAR config_bands;
        ULONG mode;
        std::vector<ULONG> kept;
        std::vector<ULONG> no_11n;
    };
    const Setting settings[] = {
        {"open", 1, 0, 0, 0, 0, 0, 0x1F, 1, {OPEN}, {}},
        {"static WEP", 0, 0, 0, 0, 0, 0, 0x1F, 1, {WEP, WPA_TKIP_HT, WPA2_CCMP_HT, WPA2_TKIP_HT, WPA2_WEP_HT, WPA2_TKIP},
         {WEP, WPA_TKIP_HT, WPA2_CCMP_HT, WPA2_TKIP_HT, WPA2_WEP_HT, WPA2_TKIP}},
        {"WPA", 1, 1, 0, 0, 0, 0, 0x1F, 1, {WPA_TKIP_HT}, {WPA_TKIP_HT}},
        {"WPA2 with 11n bands", 1, 0, 1, 0, 0, 0, 0x1F, 1, {WPA2_CCMP_HT, WPA2_TKIP_HT, WPA2_TKIP}, {WPA2_TKIP_HT}},
        {"WPA2 without 11n bands", 1, 0, 1, 0, 0, 0, 0x07, 1, {WPA2_CCMP_HT, WPA2_TKIP_HT, WPA2_WEP_HT, WPA2_TKIP}, {}},
        {"dynamic WEP", 1, 0, 0, 0, 0, 1, 0x1F, 1, {WEP}, {}},
        {"ad hoc open", 1, 0, 0, 0, 0, 0, 0x1F, 2, {IBSS_OPEN}, {}},
        {"ad hoc AES", 1, 0, 0, 1, 0, 0, 0x1F, 2, {}, {}},
        {"IBSS WPA2", 1, 0, 1, 0, 1, 3, 0x1F, 2, {IBSS_RSN}, {}},
    };
    // Each setting overwrites every field it reads, so earlier settings never leak into later
    // ones.
    for (const Setting& s : settings) {
        priv()->role.wep_status = s.wep_status;
        priv()->wpa_enabled = s.wpa;
        priv()->wpa2_enabled = s.wpa2;
        priv()->adhoc_aes_enabled = s.adhoc_aes;
        priv()->ibss_wpa2_enabled = s.ibss_wpa2;
        priv()->role.encryption_mode = s.enc_mode;
        adapter->config_bands = s.config_bands;
        std::vector<ULONG> kept;
        std::vector<ULONG> no_11n;
        for (ULONG i = 0; i < 10; ++i) {
            // A kept entry returns its own index; a dropped one returns a negative value.
            const int r = wlan_is_network_compatible(priv(), i, s.mode);
            if (r >= 0) {
                EXPECT_EQ(r, static_cast<int>(i)) << s.what;
                kept.push_back(i);
                // The entry's disable_11n flag is read after the call, so the list shows what the
                // security test set.
                if (table()[i].disable_11n != 0) no_11n.push_back(i);
            }
        }
        EXPECT_EQ(kept, s.kept) << s.what;
        EXPECT_EQ(no_11n, s.no_11n) << s.what;
    }
}

TEST_F(CompatibilityTest, WhileConnectedOnlyTheCurrentNetworkSkipsTheSecurityTest) {
    priv()->role.wep_status = 1;
    priv()->wpa2_enabled = 1;
    priv()->role.media_connected = 1;
    priv()->role.bss_mode = 1;
    // Connected to the open entry. It passes under WPA2 while the WEP entry still fails, and the
    // WPA2 entry passes on its own merit.
    std::memcpy(priv()->role.curr_bss_params.bssid, table()[OPEN].bssid, 6);
    EXPECT_EQ(wlan_is_network_compatible(priv(), OPEN, 1), static_cast<int>(OPEN));
    EXPECT_EQ(wlan_is_network_compatible(priv(), WEP, 1), -1);
    EXPECT_EQ(wlan_is_network_compatible(priv(), WPA2_CCMP_HT, 1), static_cast<int>(WPA2_CCMP_HT));
    // A channel switch, a WPS session, and a WAPI network.
    priv()->role.media_connected = 0;
    // The CSA entry fails with or without a WPS session. The WPS session lets the WEP and IBSS
    // entries pass in mode 1.
    EXPECT_EQ(wlan_is_network_compatible(priv(), CSA, 1), -1);
    priv()->role.wps_session = 1;
    EXPECT_EQ(wlan_is_network_compatible(priv(), WEP, 1), static_cast<int>(WEP));
    EXPECT_EQ(wlan_is_network_compatible(priv(), IBSS_OPEN, 1), static_cast<int>(IBSS_OPEN));
    EXPECT_EQ(wlan_is_network_compatible(priv(), CSA, 1), -1);
}

TEST_F(CompatibilityTest, SearchesRankBySignalAndSkipWhatDoesNotFit) {
    priv()->role.wep_status = 1;
    priv()->role.bss_mode = 3;
    bss_ssid net{3, {'n', 'e', 't'}};
    // The smallest RSSI value wins, and ties go to the lower index. With WEP and WPA2_TKIP both at
    // 30, WEP (index 1) beats WPA2_TKIP (index 6), and both beat the others at 40. CSA then wins
    // at 0.
    table()[WEP].rssi = 30;
    table()[WPA2_TKIP].rssi = 30;
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &net, nullptr, 3), static_cast<int>(WEP));
    table()[CSA].rssi = 0;
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &net, nullptr, 3), static_cast<int>(CSA));
    // Mode 1 applies the security test: only the open infrastructure network is left.
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &net, nullptr, 1), static_cast<int>(OPEN));
    // A channel outside the region is no candidate.
    table()[OPEN].channel = 15;
    // Once its channel is outside the region, the open entry is skipped by both searches. The WEP
    // entry is still found by BSSID.
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &net, nullptr, 1), -1);
    EXPECT_EQ(wlan_find_bssid_in_list(priv(), table()[OPEN].bssid, 3), -1);
    EXPECT_EQ(wlan_find_bssid_in_list(priv(), table()[WEP].bssid, 3), static_cast<int>(WEP));
    EXPECT_EQ(wlan_find_bssid_in_list(priv(), nullptr, 3), -1);
    // Given a BSSID, only that entry is matched even though others rank higher.
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &net, table()[WPA2_TKIP].bssid, 3), static_cast<int>(WPA2_TKIP));
    bss_ssid other{4, {'n', 'e', 't', 's'}};
    // "nets" differs in length from "net", so nothing matches.
    EXPECT_EQ(wlan_find_ssid_in_list(priv(), &other, nullptr, 3), -1);

    cora_ssid_bssid best;
    // The best network is CSA (0x17, RSSI 0). Its SSID is copied, and bss_mode is rewritten from 3
    // to 1.
    EXPECT_EQ(wlan_find_best_network(priv(), &best), 0);
    EXPECT_EQ(best.bssid[5], 0x17);
    EXPECT_EQ(best.ssid.ssid_len, 3u);
    EXPECT_EQ(priv()->role.bss_mode, 1u);
    // A hidden best network is no answer.
    priv()->role.bss_mode = 3;
    // With the best entry hidden, the call fails rather than falling back to the next entry.
    table()[CSA].ssid.ssid_len = 0;
    EXPECT_EQ(wlan_find_best_network(priv(), &best), -1);
}

TEST_F(ScanTableTest, CipherSuitesAndAttributesAreReadOnlyInsideTheirElement) {
    // Each element in a heap block of exactly its size: a read past it is caught.
    auto owned = [](const Bytes& e) {
        auto p = std::make_unique<UCHAR[]>(e.size());
        std::memcpy(p.get(), e.data(), e.size());
        return p;
    };
    bss_descriptor d{};
    // A WPA element claiming 9 pairwise suites but holding one: the walk ends with the element.
    Bytes wpa = kWpaTkip;
    // Byte 12 is the low byte of the pairwise suite count. It now claims 9 suites where one is
    // present.
    wpa[12] = 9;
    auto wpa_block = owned(wpa);
    d.wpa_ie.ptr = wpa_block.get();
    EXPECT_EQ(wlan_is_wpa_cipher_supported(adapter, &d, CIPHER_CCMP), 0);
    EXPECT_EQ(wlan_is_wpa_cipher_supported(adapter, &d, CIPHER_TKIP), 1);
    // An RSN element cut after its count, and one that names CCMP.
    const Bytes rsn_cut = {48, 8, 1, 0, 0x00, 0x0F, 0xAC, 0x04, 5, 0};
    auto rsn_block = owned(rsn_cut);
    d.rsn_ie.ptr = rsn_block.get();
    EXPECT_EQ(wlan_is_rsn_cipher_supported(adapter, &d, CIPHER_CCMP), 0);
    auto rsn_ok = owned(kRsnCcmp);
    d.rsn_ie.ptr = rsn_ok.get();
    EXPECT_EQ(wlan_is_rsn_cipher_supported(adapter, &d, CIPHER_CCMP), 1);
    EXPECT_EQ(wlan_is_rsn_cipher_supported(adapter, &d, CIPHER_TKIP), 0);

    // The suites are searched only as far as their count: a suite just past it is not seen.
    const UCHAR suites[] = {0x00, 0x0F, 0xAC, 0x02, 0x00, 0x0F, 0xAC, 0x04};  // TKIP, then CCMP
    const UCHAR ccmp[] = {0x00, 0x0F, 0xAC, 0x04};
    // With a count of 0 or 1, only the TKIP suite is searched. A count of 2 reaches CCMP.
    EXPECT_EQ(wlan_find_cipher_oui(adapter, suites, 0, ccmp), 0);
    EXPECT_EQ(wlan_find_cipher_oui(adapter, suites, 1, ccmp), 0);
    EXPECT_EQ(wlan_find_cipher_oui(adapter, suites, 2, ccmp), 1);

    // WPS: an attribute whose length runs past the element, then a good Selected Registrar.
    const Bytes wps_bad = {221, 13, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x20, 0x10, 0x10, 0x41, 0x00, 0x01};
    auto wps_bad_block = owned(wps_bad);
    UCHAR registrar = 0xFF;
    EXPECT_EQ(wlan_parse_wps_attributes(adapter, wps_bad_block.get(), &registrar), -1);
    EXPECT_EQ(registrar, 0xFF);
    // Attribute 0x1041 of length 1 holds 0x01. The byte after it does not change the result.
    const Bytes wps = {221, 15, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x41, 0x00, 0x01, 0x01, 0x07};
    auto wps_block = owned(wps);
    EXPECT_EQ(wlan_parse_wps_attributes(adapter, wps_block.get(), &registrar), 0);
    EXPECT_EQ(registrar, 0x01);
    // A Selected Registrar that ends exactly with the element is read too.
    const Bytes wps_exact = {221, 14, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x41, 0x00, 0x01, 0x02};
    auto wps_exact_block = owned(wps_exact);
    EXPECT_EQ(wlan_parse_wps_attributes(adapter, wps_exact_block.get(), &registrar), 0);
    EXPECT_EQ(registrar, 0x02);

    // P2P: group BSSID and operating channel, then an invitation for a persistent group.
    const Bytes p2p = {221, 25, 0x50, 0x6F, 0x9A, 0x09,
                       7,   6,  0,    0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                       17,  5,  0,    'U',  'S',  0x04, 81,   6,
                       18,  1,  0,    0x01};
    ASSERT_EQ(p2p.size(), 27u);
    auto p2p_block = owned(p2p);
    UCHAR group[6] = {};
    UCHAR channel = 0xFF;
    // With the id 18 attribute present, the parse returns -1. The group stays zero and the channel
    // output is set to 0.
    EXPECT_EQ(wlan_parse_p2p_attributes(adapter, p2p_block.get(), nullptr, group, &channel), -1);
    EXPECT_EQ(Bytes(group, group + 6), Bytes(6, 0));
    EXPECT_EQ(channel, 0);
    // Dropping the last four bytes and setting the length to 21 leaves only the BSSID and channel
    // attributes, which are both read.
    Bytes p2p_plain(p2p.begin(), p2p.end() - 4);
    p2p_plain[1] = 21;
    auto plain_block = owned(p2p_plain);
    EXPECT_EQ(wlan_parse_p2p_attributes(adapter, plain_block.get(), nullptr, group, &channel), 0);
    EXPECT_EQ(Bytes(group, group + 6), (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(channel, 6);
    // An operating-channel attribute claiming more than the element holds ends the walk unread.
    const Bytes p2p_long = {221, 12, 0x50, 0x6F, 0x9A, 0x09, 17, 9, 0, 'U', 'S', 0x04, 81, 11};
    auto long_block = owned(p2p_long);
    channel = 0xFF;
    EXPECT_EQ(wlan_parse_p2p_attributes(adapter, long_block.get(), nullptr, nullptr, &channel), -1);
    EXPECT_EQ(channel, 0xFF);
    EXPECT_EQ(os.count_lines("Invalid Attribute Length"), 1u);
}

}  // namespace scan_table_test
