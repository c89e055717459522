// Channel and rate tables, the hardware capabilities, and the bytes of the start-up commands and their answers.
#include <gtest/gtest.h>

#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core/wlan_uap.h"
#include "core_fake_os.h"

namespace core_tables_test {

using namespace core_test;

class TablesTest : public CoreFixture {
protected:
    void SetUp() override {
        // Both a station (slot 0) and a micro-AP (slot 1) are registered in command mode. In that
        // mode cora_init_fw returns success at once instead of pending, so the tests below call
        // the builders and answer handlers directly rather than through the fake firmware.
        register_core({row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 0)},
                      [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    }
    cora_private* sta() { return adapter->priv[0]; }
    cora_private* uap() { return adapter->priv[1]; }

    // Builds one command the way the core would: the code is written at offset 0 before
    // prepare_cmd runs, the returned status is checked against `expected`, and the buffer is cut
    // to the size word prepare_cmd left at offset 2. If that word stays zero, the result is empty.
    std::vector<UCHAR> build(cora_private* priv, USHORT code, USHORT action, ULONG oid, void* data,
                             cora_ioctl_req* request = nullptr, cora_status expected = CORA_STATUS_SUCCESS) {
        // Zero-filled so every header field the builder does not touch reads as zero in the
        // byte-exact comparisons below.
        std::vector<UCHAR> cmd(CORA_CMD_BUF_SIZE, 0);
        put16(cmd, 0, code);
        EXPECT_EQ(priv->ops.prepare_cmd(priv, code, action, oid, request, data, cmd.data()), expected);
        // The size is little-endian at offset 2. For example, the 0x00d9 set below writes 12
        // there, so twelve bytes remain.
        cmd.resize(get16(cmd, 2));
        return cmd;
    }
    // A response as the handler sees it: header (code without the response bit), then the body.
    static std::vector<UCHAR> response(USHORT code, const std::vector<UCHAR>& body, USHORT result = 0) {
        // The header is 8 bytes: code at 0, total size at 2, result at 6, with bytes 4 and 5 left
        // zero. A 55-byte body therefore gives a 63-byte answer, the size the start-up test
        // expects for the hardware capabilities.
        std::vector<UCHAR> r(8 + body.size(), 0);
        put16(r, 0, code);
        put16(r, 2, static_cast<USHORT>(r.size()));
        put16(r, 6, result);
        for (size_t i = 0; i < body.size(); ++i) r[8 + i] = body[i];
        return r;
    }
};

TEST_F(TablesTest, RegionTablesFollowTheRegionAndBands) {
    struct Case {
        const char* name;
        UCHAR region;
        UCHAR bands;
        cora_status expected;
        UCHAR bg_count;
        UCHAR a_count;
        const char* message;
    };
    const Case cases[] = {
        {"US both bands", 0x10, 0x1f, CORA_STATUS_SUCCESS, 11, 21, nullptr},
        {"region 0x61 has no 5 GHz list", 0x61, 0x05, CORA_STATUS_FAILURE, 11, 0, "wrong region code 0x61 in Band A"},
        {"region 0x40 on 2.4 GHz is channel 14 alone", 0x40, 0x03, CORA_STATUS_SUCCESS, 1, 0, nullptr},
        {"unknown region", 0x70, 0x02, CORA_STATUS_FAILURE, 0, 0, "wrong region code 0x70 in Band B-G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wlan_set_regiontable(sta(), c.region, c.bands), c.expected);
        // Slot 0 of region_chan_tbl is the 2.4 GHz list and slot 1 the 5 GHz one. An invalid list
        // counts as 0 channels, which is what the unknown-region case expects.
        const region_chan& bg = adapter->region_chan_tbl[0];
        EXPECT_EQ(bg.valid ? bg.num_cfp : 0, c.bg_count);
        // A zero a_count skips the 5 GHz check, so the failing cases do not assert on what slot 1
        // still holds.
        if (c.a_count != 0) {
            EXPECT_EQ(adapter->region_chan_tbl[1].num_cfp, c.a_count);
        }
        // os.lines is not cleared between cases, but each message text is distinct, so a count of
        // 1 still ties it to its own case.
        if (c.message != nullptr) {
            EXPECT_EQ(os.count_lines(c.message), 1u);
        }
    }
    // The loop ended on the failing unknown region, so region 0x40 is applied again before its
    // single channel is inspected.
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x40, 0x03), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->region_chan_tbl[0].cfp[0].channel, 14);
    // Channel 14 is the 2484 MHz channel, the only one on this region's list.
    EXPECT_EQ(adapter->region_chan_tbl[0].cfp[0].freq, 2484u);
    EXPECT_EQ(adapter->region_chan_tbl[0].band, 2);
}

TEST_F(TablesTest, ChannelAndFrequencyLookUpsUseTheTablesInForce) {
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x10, 0x1f), CORA_STATUS_SUCCESS);
    // With 802.11d off, lookups go to the region tables just set for region 0x10 with bands 0x1f.
    adapter->state_11d = 0;
    // Band 2 does not cover channel 36, so the lookup returns null and logs the line counted next.
    EXPECT_EQ(wlan_find_cfp_by_band_and_channel(adapter, 2, 36), nullptr);
    EXPECT_EQ(os.count_lines("cannot find cfp by band 2 & channel 36"), 1u);
    // Band 20 (0x14) includes bit 0x04, the 5 GHz list used at 407, so channel 36 is found at 5180
    // MHz.
    const chan_freq_power* a = wlan_find_cfp_by_band_and_channel(adapter, 20, 36);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->freq, 5180u);
    EXPECT_EQ(wlan_find_cfp_by_band_and_channel(adapter, 11, 0xff)->channel, 1);
    EXPECT_EQ(wlan_find_cfp_by_band_and_freq(adapter, 4, 5745)->channel, 149);
    // The region list stops at channel 11, so channel 12 is missing here but is found below once
    // 802.11d switches to the universal lists.
    EXPECT_EQ(wlan_find_cfp_by_band_and_channel(adapter, 2, 12), nullptr);  // US stops at 11
    // With 802.11d on, the universal lists answer.
    ASSERT_EQ(wlan_11d_set_universaltable(sta(), 0x1f), CORA_STATUS_SUCCESS);
    // Setting state_11d to 1 is what makes the lookups read the universal lists instead of the
    // region lists.
    adapter->state_11d = 1;
    const chan_freq_power* twelve = wlan_find_cfp_by_band_and_channel(adapter, 2, 12);
    ASSERT_NE(twelve, nullptr);
    EXPECT_EQ(twelve->max_tx_power, 10);
    // Channel 8 on band 4 comes from the universal 5 GHz list, at 5040 MHz.
    EXPECT_EQ(wlan_find_cfp_by_band_and_channel(adapter, 4, 8)->freq, 5040u);
    // Reset so the power query below runs with 802.11d off.
    adapter->state_11d = 0;
    // Transmit power of a channel: the smallest limit over every region's lists.
    struct Power {
        UCHAR channel;
        CHAR power;
    };
    // Channel 200 is on no list and gives 0. Channel 12 gives 10, the limit the universal list
    // showed for it at 414.
    for (Power p : {Power{12, 10}, Power{149, 20}, Power{14, 16}, Power{200, 0}, Power{1, 16}})
        EXPECT_EQ(wlan_get_txpwr_of_chan_from_cfp(sta(), p.channel), p.power) << static_cast<int>(p.channel);
}

TEST_F(TablesTest, RateSetsAndRateIndexes) {
    struct Rates {
        ULONG mode;
        UCHAR band;
        std::vector<UCHAR> rates;
    };
    // Rates use the 802.11 encoding in 500 kbps units with bit 0x80 marking a basic rate. In mode
    // 2 on band 3, the first four rates (1, 2, 5.5 and 11 Mbps) carry that bit. The 0xB0 in the
    // band-20 list is 24 Mbps marked basic. Band 9 in mode 1 and band 8 in mode 2 give empty sets.
    const Rates rate_cases[] = {
        {1, 8, {0x02, 0x04}},
        {1, 9, {}},
        {1, 1, {0x02, 0x04, 0x0B, 0x16}},
        {1, 20, {0x0C, 0x12, 0x18, 0x24, 0xB0, 0x48, 0x60, 0x6C}},
        {2, 3, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}},
        {2, 8, {}},
    };
    for (const Rates& r : rate_cases) {
        // Zeroed so the returned count alone decides how much is compared.
        UCHAR out[MAX_SUPPORTED_RATES] = {};
        const ULONG n = wlan_get_supported_rates(sta(), r.mode, r.band, out);
        EXPECT_EQ(std::vector<UCHAR>(out, out + n), r.rates) << r.mode << "/" << static_cast<int>(r.band);
    }
    struct Index {
        UCHAR index;
        UCHAR info;
        UCHAR stream_cfg;
        USHORT rate;
    };
    // Results are in 500 kbps units; for example, index 7 with info 0x01 gives 130, that is 65
    // Mbps. htstream_cfg changes the answer for the same index and info: index 15 with info 0x07
    // gives 600 under 0x22 but 2 under 0x11. Index 40, past the legacy table, also gives 2.
    for (Index i : {Index{32, 0x01, 0x22, 12}, Index{32, 0x05, 0x22, 13}, Index{15, 0x07, 0x22, 600},
                    Index{15, 0x07, 0x11, 2}, Index{7, 0x01, 0x11, 130}, Index{3, 0x00, 0x11, 22},
                    Index{40, 0x00, 0x11, 2}}) {
        adapter->htstream_cfg = i.stream_cfg;
        EXPECT_EQ(wlan_index_to_data_rate(adapter, i.index, i.info), i.rate) << static_cast<int>(i.index);
    }
    // 108 (54 Mbps) maps to index 12 and 22 to index 3. Zero and 7, which are on no rate list,
    // both map to 0.
    EXPECT_EQ(wlan_data_rate_to_index(adapter, 108), 12);
    EXPECT_EQ(wlan_data_rate_to_index(adapter, 22), 3);
    EXPECT_EQ(wlan_data_rate_to_index(adapter, 0), 0);
    EXPECT_EQ(wlan_data_rate_to_index(adapter, 7), 0);
    // Bit 8 of word 2 is bit 2*16+8 = 40 of the whole bitmap, hence index 40.
    const USHORT bitmap[10] = {0, 0, 0x0100, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(wlan_get_rate_index(adapter, bitmap, 20), 40u);
    // Word 1 at 0x00ff alone reads as a fixed rate. Once word 2 also has a bit set the interface
    // counts as automatic, so later words take part in the decision.
    sta()->role.rate_bitmap[1] = 0x00ff;
    EXPECT_EQ(wlan_is_rate_auto(sta()), 0);
    sta()->role.rate_bitmap[2] = 0x0001;
    EXPECT_EQ(wlan_is_rate_auto(sta()), 1);
}

TEST_F(TablesTest, TheHardwareCapabilitiesSetsBandsRegionAndAddress) {
    struct Case {
        const char* name;
        ULONG capability;
        USHORT region;
        UCHAR fw_bands;
        UCHAR adhoc_band;
        UCHAR channel;
        USHORT region_after;
    };
    const Case cases[] = {
        {"no band bits", 0x0000, 0x10, 0x01, 0x01, 6, 0x10},
        {"region 0x61 drops 5 GHz", 0x0F00, 0x61, 0x0b, 0x0b, 6, 0x61},
        {"5 GHz with 2.4 GHz 802.11n", 0x0C00, 0x30, 0x1c, 0x14, 36, 0x30},
        {"5 GHz alone", 0x0400, 0x10, 0x04, 0x04, 36, 0x10},
        {"unknown region", 0x0300, 0x70, 0x03, 0x03, 6, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Body offsets are 8 less than answer offsets: address at 8, region at 14, capability word
        // at 34, the 802.11n capability at 38 and the stream configuration byte at 42.
        std::vector<UCHAR> body(55, 0);
        for (int i = 0; i < 6; ++i) body[8 + i] = static_cast<UCHAR>(0xa0 + i);
        put16(body, 14, c.region);
        put32(body, 34, c.capability);
        put32(body, 38, 0x07800000);
        body[42] = 0x11;
        std::vector<UCHAR> resp = response(0x0003, body);
        // All-0xff counts as an unset address, which the answer fills in. At 508 a set address is
        // kept instead.
        for (UCHAR& b : sta()->curr_addr) b = 0xff;
        ASSERT_EQ(wlan_ret_get_hw_spec(sta(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
        // Capability 0x0F00 with region 0x61 loses the 0x04 (5 GHz) bit, giving 0x0b. This matches
        // region 0x61 having no 5 GHz list in the region-table test. With 5 GHz bands the ad-hoc
        // channel becomes 36 instead of 6.
        EXPECT_EQ(adapter->fw_bands, c.fw_bands);
        EXPECT_EQ(adapter->adhoc_start_band, c.adhoc_band);
        EXPECT_EQ(sta()->role.adhoc_channel, c.channel);
        // The unknown region 0x70 is replaced by 0x10 and logged; that log line is counted once
        // after the loop.
        EXPECT_EQ(adapter->region_code, c.region_after);
        EXPECT_EQ(sta()->curr_addr[0], 0xa0);
        // One capability value at offset 38 yields different values for the two bands, and both
        // are checked on every case.
        EXPECT_EQ(adapter->usr_dot_11n_dev_cap_bg, 0x04800000u);
        EXPECT_EQ(adapter->usr_dot_11n_dev_cap_a, 0x05800000u);
        EXPECT_EQ(adapter->htstream_cfg, 0x11);
    }
    EXPECT_EQ(os.count_lines("unidentified region code, use the default (USA)"), 1u);
    // An address set before the answer is kept; a short answer is refused.
    sta()->curr_addr[0] = 0x02;
    std::vector<UCHAR> body(55, 0);
    put32(body, 34, 0x0300);
    put16(body, 14, 0x10);
    std::vector<UCHAR> resp = response(0x0003, body);
    ASSERT_EQ(wlan_ret_get_hw_spec(sta(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->curr_addr[0], 0x02);
    // A 40-byte body is shorter than the 55 the handler reads, so it fails and marks the request
    // as rejected.
    std::vector<UCHAR> shortened = response(0x0003, std::vector<UCHAR>(40, 0));
    std::vector<UCHAR> payload(16, 0);
    cora_ioctl_req req{0, 0, 0x50000, CORA_ACT_GET, payload.data(), 16, 0, 0, nullptr};
    EXPECT_EQ(wlan_ret_get_hw_spec(sta(), shortened.data(), &req), CORA_STATUS_FAILURE);
    EXPECT_EQ(req.status_word, CORA_ERROR_CMD_REJECTED);
}

TEST_F(TablesTest, StartUpCommandsAreBuiltToTheByte) {
    USHORT tx_buf[2] = {0x1000, 0x800};
    const std::vector<UCHAR> recfg = build(sta(), 0x00d9, 1, 0, tx_buf);
    // The set carries tx_buf[0], 0x1000, little-endian at offset 10.
    EXPECT_EQ(recfg, (std::vector<UCHAR>{0xd9, 0, 12, 0, 0, 0, 0, 0, 1, 0, 0x00, 0x10}));
    // The get leaves offset 10 zero whatever the data holds.
    EXPECT_EQ(get16(build(sta(), 0x00d9, 0, 0, tx_buf), 10), 0);

    USHORT amsdu[2] = {1, 0};
    EXPECT_EQ(build(sta(), 0x00df, 1, 0, amsdu), (std::vector<UCHAR>{0xdf, 0, 14, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}));

    UCHAR flags[3] = {1, 0, 1};
    // Byte 1 contributes no bit: {1,0,1} gives 0x5 but {1,1,0} gives only 0x1. Only action 1 is
    // built; a get is refused with NOSUPPORT.
    EXPECT_EQ(get32(build(sta(), 0x0119, 1, 0, flags), 10), 0x5u);
    UCHAR first_only[3] = {1, 1, 0};
    EXPECT_EQ(get32(build(sta(), 0x0119, 1, 0, first_only), 10), 0x1u);
    build(sta(), 0x0119, 0, 0, flags, nullptr, CORA_STATUS_NOSUPPORT);

    // The data is null, so the six 32-bit values from offset 12 come from the builder itself.
    // Again only a set is supported.
    const std::vector<UCHAR> timing = build(sta(), 0x00d4, 1, 0, nullptr);
    ASSERT_EQ(timing.size(), 36u);
    const ULONG expected_timing[6] = {1000, 200, 0, 50, 2000, 1000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get32(timing, 12 + 4 * i), expected_timing[i]);
    build(sta(), 0x00d4, 0, 0, nullptr, nullptr, CORA_STATUS_NOSUPPORT);

    ULONG one = 1;
    const std::vector<UCHAR> coalescing = build(sta(), 0x0083, 1, 0, &one);
    ASSERT_EQ(coalescing.size(), 24u);
    EXPECT_EQ(get16(coalescing, 10), 1);

    USHORT filter = 0x1011;
    // The 16-bit filter goes at offset 8. It is the value the mode-4 start-up sends for the
    // micro-AP.
    EXPECT_EQ(build(sta(), 0x0028, 1, 0, &filter), (std::vector<UCHAR>{0x28, 0, 12, 0, 0, 0, 0, 0, 0x11, 0x10, 0, 0}));

    const std::vector<UCHAR> rate = build(sta(), 0x00d6, 0, 0, nullptr);
    ASSERT_EQ(rate.size(), 44u);
    // Two TLVs: 0x0153 with length 20 (ten 16-bit bitmap words, the same layout the rate answer at
    // 705 uses), then 0x0151 with length 4.
    EXPECT_EQ(get16(rate, 12), 0x0153);
    EXPECT_EQ(get16(rate, 14), 20);
    EXPECT_EQ(get16(rate, 36), 0x0151);
    EXPECT_EQ(get16(rate, 38), 4);

    const std::vector<UCHAR> power = build(sta(), 0x001e, 0, 0, nullptr);
    EXPECT_EQ(power, (std::vector<UCHAR>{0x1e, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const std::vector<UCHAR> mac = build(sta(), 0x004d, 0, 0, nullptr);
    EXPECT_EQ(mac.size(), 16u);
    EXPECT_EQ(get16(mac, 8), 0);

    UCHAR selector[4] = {0x7a, 0x11, 0x22, 0x33};
    // Only the selector's first byte is copied; byte 9 stays zero and the command is 137 bytes.
    const std::vector<UCHAR> version = build(sta(), 0x0097, 0, 0, selector);
    ASSERT_EQ(version.size(), 137u);
    EXPECT_EQ(version[8], 0x7a);
    EXPECT_EQ(version[9], 0);
    const std::vector<UCHAR> wmm = build(sta(), 0x0071, 0, 0, nullptr);
    EXPECT_EQ(wmm.size(), 92u);
    sta()->role.bss_mode = 3;
    // bss_mode 3 gives 0 at offset 8 and bss_mode 2 gives 1. The micro-AP gives 2 at 762.
    EXPECT_EQ(build(sta(), 0x00f7, 0, 0, nullptr).at(8), 0);
    sta()->role.bss_mode = 2;
    EXPECT_EQ(build(sta(), 0x00f7, 0, 0, nullptr).at(8), 1);
}

TEST_F(TablesTest, SnmpCommandsCarryTheirObjectOnlyWhenKnown) {
    USHORT value = 0x0123;
    const std::vector<UCHAR> get = build(sta(), 0x0016, 0, 5, nullptr);
    // A get of object 5 reserves a 128-byte value, 14 + 128 = 142 bytes, with the length field set
    // to 128 and the value zeroed.
    ASSERT_EQ(get.size(), 142u);
    EXPECT_EQ(get16(get, 10), 5);
    EXPECT_EQ(get16(get, 12), 128);
    for (size_t i = 14; i < get.size(); ++i) EXPECT_EQ(get[i], 0);
    const std::vector<UCHAR> set = build(sta(), 0x0016, 1, 9, &value);
    // Object 9 (802.11d, as in the start-up chain) is set with a 2-byte value, 16 bytes in all.
    EXPECT_EQ(set, (std::vector<UCHAR>{0x16, 0, 16, 0, 0, 0, 0, 0, 1, 0, 9, 0, 2, 0, 0x23, 0x01}));
    const std::vector<UCHAR> unknown = build(sta(), 0x0016, 1, 7, &value);
    // Object 7 builds only a bare 14-byte header with action and object zero, yet the build still
    // returns success.
    EXPECT_EQ(unknown, (std::vector<UCHAR>{0x16, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The answers: 802.11d state on a set; the value into the request on a get.
    std::vector<UCHAR> payload(16, 0);
    cora_ioctl_req req{0, 0, 0x40000, CORA_ACT_GET, payload.data(), 16, 0, 0, nullptr};
    // Body: action 1, object 9, size 2, value 1. Answering a set of object 9 updates state_11d.
    std::vector<UCHAR> set_answer = response(0x0016, {1, 0, 9, 0, 2, 0, 1, 0});
    ASSERT_EQ(wlan_ret_802_11_snmp_mib(sta(), set_answer.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->state_11d, 1u);
    // On a get, the 2-byte value 0x1234 lands at payload offset 4 and eight bytes are reported
    // done.
    std::vector<UCHAR> get_answer = response(0x0016, {0, 0, 8, 0, 2, 0, 0x34, 0x12});
    ASSERT_EQ(wlan_ret_802_11_snmp_mib(sta(), get_answer.data(), &req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(payload, 4), 0x1234u);
    EXPECT_EQ(req.bytes_done, 8u);
}

TEST_F(TablesTest, EventSubscriptionBuildsOnlyTheTlvsAsked) {
    struct Case {
        const char* name;
        ULONG action;
        USHORT events;
        cora_status expected;
        std::vector<USHORT> tlvs;
    };
    // Event bit 0x0001 produces TLV 0x0104 and bit 0x0008 produces TLV 0x0107. Bits 0x0030 produce
    // none. Remove and get send no TLVs, and add with no events is refused as INVAL.
    const Case cases[] = {
        {"set both", 1, 0x0009, CORA_STATUS_SUCCESS, {0x0104, 0x0107}},
        {"add the start-up event", 2, 0x0008, CORA_STATUS_SUCCESS, {0x0107}},
        {"remove sends none", 3, 0x0009, CORA_STATUS_SUCCESS, {}},
        {"get", 0, 0x0009, CORA_STATUS_SUCCESS, {}},
        {"add without events", 2, 0, CORA_STATUS_INVAL, {}},
        {"other bits make no TLV", 1, 0x0030, CORA_STATUS_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cora_subscribe_event record{};
        record.action = c.action;
        record.events = c.events;
        record.low_rssi = 70;
        record.low_rssi_freq = 2;
        record.event_0008_value = 30;
        const std::vector<UCHAR> cmd = build(sta(), 0x0075, 1, 0, &record, nullptr, c.expected);
        if (c.expected != CORA_STATUS_SUCCESS) continue;
        // Each TLV takes 6 bytes after a 12-byte header: type and length, then two value bytes.
        // The values therefore sit at 16 and 17 for the first TLV (low_rssi, low_rssi_freq) and at
        // 22 for the second.
        EXPECT_EQ(cmd.size(), 12u + 6u * c.tlvs.size());
        EXPECT_EQ(get16(cmd, 8), c.action);
        for (size_t i = 0; i < c.tlvs.size(); ++i) EXPECT_EQ(get16(cmd, 12 + 6 * i), c.tlvs[i]);
        if (c.tlvs.size() == 2) {
            EXPECT_EQ(cmd[16], 70);
            EXPECT_EQ(cmd[17], 2);
            EXPECT_EQ(cmd[22], 30);
        }
    }
}

TEST_F(TablesTest, RegisterAccessBuildsPerKindAndAnswersWithinBounds) {
    reg_access_record reg{1, 0x2188, 0xAABBCCDD};
    const std::vector<UCHAR> r1 = build(sta(), 0x0019, 1, 0, &reg);
    EXPECT_EQ(r1, (std::vector<UCHAR>{0x19, 0, 16, 0, 0, 0, 0, 0, 1, 0, 0x88, 0x21, 0xDD, 0xCC, 0xBB, 0xAA}));
    // Code 0x001a keeps only the low byte of the value, 0xDD, where 0x0019 carries all 32 bits.
    const std::vector<UCHAR> r2 = build(sta(), 0x001a, 1, 0, &reg);
    EXPECT_EQ(r2.at(12), 0xDD);
    EXPECT_EQ(get32(r2, 12), 0xDDu);
    USHORT eeprom[2] = {0x10, 16};
    const std::vector<UCHAR> ee = build(sta(), 0x0059, 0, 0, eeprom);
    // EEPROM read: offset 0x10 and count 16 as 16-bit fields, 15 bytes in all.
    EXPECT_EQ(ee, (std::vector<UCHAR>{0x59, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 16, 0, 0}));

    // Without a request: the start-up read writes 0x2188 back without bit 19, and only then.
    struct Startup {
        ULONG value;
        size_t queued;
    };
    // 0x00080001 has bit 19 (0x00080000) set, so one write of 0x00000001 is queued. 0x00000001 has
    // it clear and queues nothing.
    for (Startup s : {Startup{0x00080001, 1}, Startup{0x00000001, 0}}) {
        std::vector<UCHAR> body(8, 0);
        put16(body, 2, 0x2188);
        put32(body, 4, s.value);
        std::vector<UCHAR> resp = response(0x0019, body);
        ASSERT_EQ(wlan_ret_reg_access(sta(), 0x0019, resp.data(), nullptr), CORA_STATUS_SUCCESS);
        // The pending queue is circular with a head node; walking until the head returns counts
        // its entries.
        size_t queued = 0;
        for (cora_list_node* it = adapter->cmd_pending_q.link.next; it != &adapter->cmd_pending_q.link; it = it->next)
            ++queued;
        EXPECT_EQ(queued, s.queued) << s.value;
        if (queued == 1) {
            auto* node = cora_container<cmd_ctrl_node>(adapter->cmd_pending_q.link.next);
            const UCHAR* cmd = node->cmd_buf->data + node->cmd_buf->data_offset;
            EXPECT_EQ(get32(std::vector<UCHAR>(cmd, cmd + 16), 12), 0x00000001u);
        }
        // Emptying the queue keeps the second case's count from including the first case's write.
        wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    }

    // EEPROM answers are copied only when they fit what was asked and the request's room.
    struct Eeprom {
        const char* name;
        USHORT asked;
        USHORT answered;
        size_t payload;
        cora_status expected;
    };
    for (Eeprom e : {Eeprom{"fits", 16, 16, 64, CORA_STATUS_SUCCESS}, Eeprom{"more than asked", 16, 17, 64, CORA_STATUS_FAILURE},
                     Eeprom{"more than the payload holds", 60, 60, 40, CORA_STATUS_FAILURE},
                     Eeprom{"count beyond the answer", 16, 16, 64, CORA_STATUS_FAILURE}}) {
        SCOPED_TRACE(e.name);
        std::vector<UCHAR> payload(e.payload, 0);
        // The payload's count at offset 6 is what was asked. The answer body has address at 2,
        // count at 4 and data from 6.
        put16(payload, 6, e.asked);
        cora_ioctl_req req{0, 0, 0x130000, CORA_ACT_GET, payload.data(), static_cast<ULONG>(payload.size()), 0, 0, nullptr};
        std::vector<UCHAR> body(6 + e.answered, 0x5a);
        put16(body, 2, 0x10);
        put16(body, 4, e.answered);
        // The answer is cut to 4 data bytes while its count still says 16.
        if (std::string(e.name) == "count beyond the answer") body.resize(6 + 4);
        std::vector<UCHAR> resp = response(0x0059, body);
        EXPECT_EQ(wlan_ret_reg_access(sta(), 0x0059, resp.data(), &req), e.expected);
        if (e.expected == CORA_STATUS_SUCCESS) {
            EXPECT_EQ(get16(payload, 6), e.answered);
            EXPECT_EQ(payload[8], 0x5a);
        } else {
            EXPECT_EQ(req.status_word, CORA_ERROR_CMD_REJECTED);
        }
    }
}

TEST_F(TablesTest, TransmitRateAndPowerAnswersKeepTheInterfaceCurrent) {
    // All rates enabled: automatic, no query queued, data rate cleared.
    std::vector<UCHAR> body(36, 0);
    // Offset 4 holds the 0x0153 TLV type and offset 6 its length 20, followed by ten bitmap words
    // from offset 8.
    put16(body, 4, 0x0153);
    put16(body, 6, 20);
    for (int i = 0; i < 10; ++i) put16(body, 8 + 2 * i, 0x00ff);
    std::vector<UCHAR> resp = response(0x00d6, body);
    sta()->role.data_rate = 77;
    ASSERT_EQ(wlan_ret_tx_rate_cfg(sta(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.is_rate_auto, 1);
    EXPECT_EQ(sta()->role.data_rate, 0u);
    EXPECT_TRUE(util_list_empty(&adapter->cmd_pending_q));
    // One fixed rate: a rate query follows.
    for (int i = 0; i < 10; ++i) put16(body, 8 + 2 * i, i == 1 ? 0x0004 : 0);
    resp = response(0x00d6, body);
    ASSERT_EQ(wlan_ret_tx_rate_cfg(sta(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.is_rate_auto, 0);
    ASSERT_FALSE(util_list_empty(&adapter->cmd_pending_q));
    EXPECT_EQ(cora_container<cmd_ctrl_node>(adapter->cmd_pending_q.link.next)->cmd_code, 0x007f);
    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    // The query answer: legacy index 5 is reported as 4, index 4 as 4.
    for (UCHAR index : {UCHAR{5}, UCHAR{4}}) {
        std::vector<UCHAR> payload(32, 0);
        put32(payload, 0, 0x00070001);
        cora_ioctl_req req{0, 0, 0x70000, CORA_ACT_GET, payload.data(), 32, 0, 0, nullptr};
        std::vector<UCHAR> q = response(0x007f, {index, 0});
        ASSERT_EQ(wlan_ret_802_11_tx_rate_query(sta(), q.data(), &req), CORA_STATUS_SUCCESS);
        // Index 5 and index 4 both come back as 4 at payload offset 12, while tx_rate keeps the
        // raw index.
        EXPECT_EQ(get32(payload, 12), 4u);
        EXPECT_EQ(sta()->role.tx_rate, index);
    }
    // Transmit power: level, maximum and minimum.
    std::vector<UCHAR> p = response(0x001e, {0, 0, 0x0f, 0, 20, 5});
    ASSERT_EQ(wlan_ret_802_11_rf_tx_power(sta(), p.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.tx_power_level, 15);
    EXPECT_EQ(sta()->role.max_tx_power_level, 20);
    EXPECT_EQ(sta()->role.min_tx_power_level, 5);
}

TEST_F(TablesTest, CoalescingAnswersReplaceTheBssOnlyWhenItChanged) {
    std::vector<UCHAR> body(15, 0);
    // Body: action at 0, BSSID at 4 to 9, beacon period at 10, then the fields at 12 and 14.
    put16(body, 0, 0);  // get
    for (int i = 0; i < 6; ++i) body[4 + i] = static_cast<UCHAR>(0x10 + i);
    put16(body, 10, 100);
    put16(body, 12, 4);
    body[14] = 1;
    std::vector<UCHAR> resp = response(0x0083, body);
    ASSERT_EQ(wlan_ret_ibss_coalescing_status(sta(), resp.data()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.curr_bss_params.bssid[0], 0x10);
    EXPECT_EQ(sta()->role.curr_bss_params.beacon_period, 100);
    // A BSSID different from the current one is copied in and moves adhoc_state to 3.
    EXPECT_EQ(sta()->role.adhoc_state, 3);
    sta()->role.adhoc_state = 2;
    ASSERT_EQ(wlan_ret_ibss_coalescing_status(sta(), resp.data()), CORA_STATUS_SUCCESS);
    // The same BSSID again leaves adhoc_state at the 2 written just before.
    EXPECT_EQ(sta()->role.adhoc_state, 2);  // the same BSSID changes nothing
    std::vector<UCHAR> zero(15, 0);
    resp = response(0x0083, zero);
    ASSERT_EQ(wlan_ret_ibss_coalescing_status(sta(), resp.data()), CORA_STATUS_SUCCESS);
    // An all-zero BSSID is only logged, and the call still succeeds.
    EXPECT_EQ(os.count_lines("New BSSID is CNULL"), 1u);
}

TEST_F(TablesTest, TheMicroApBuildsItsOwnCommandsAndFailsUnknownAnswers) {
    EXPECT_EQ(build(uap(), 0x00f7, 0, 0, nullptr).at(8), 2);
    const std::vector<UCHAR> hs = build(uap(), 0x00e5, 1, 0, nullptr);
    // Without data, action 2 is written at offset 8 and 1 at offset 10.
    EXPECT_EQ(hs, (std::vector<UCHAR>{0xe5, 0, 16, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
    UCHAR record[6] = {0x0f, 0, 0, 0, 0x03, 0x04};
    const std::vector<UCHAR> hs_set = build(uap(), 0x00e5, 1, 0, record);
    // With a record, action 1 is written, record[0] goes at 10 and record[4] and record[5] at 14
    // and 15.
    EXPECT_EQ(hs_set, (std::vector<UCHAR>{0xe5, 0, 16, 0, 0, 0, 0, 0, 1, 0, 0x0f, 0, 0, 0, 3, 4}));
    std::vector<UCHAR> payload(16, 0);
    cora_ioctl_req req{0, 1, 0x20000, CORA_ACT_GET, payload.data(), 16, 0, 0, nullptr};
    build(uap(), 0x004d, 0, 0, nullptr, &req, CORA_STATUS_FAILURE);
    // Code 0x004d, built for the station at 561, is unknown to the micro-AP, so building it fails
    // and the request is marked as an unknown command.
    EXPECT_EQ(req.status_word, CORA_ERROR_UNKNOWN_COMMAND);
    // An answer the micro-AP does not know fails its request rather than completing it as a success.
    req.status_word = 0;
    std::vector<UCHAR> unknown = response(0x0003, std::vector<UCHAR>(55, 0));
    EXPECT_EQ(uap()->ops.process_cmdresp(uap(), 0x0003, unknown.data(), &req), CORA_STATUS_FAILURE);
    EXPECT_EQ(req.status_word, CORA_ERROR_CMD_REJECTED);
    // Without a request there is nothing to fail, and the unknown answer is accepted.
    EXPECT_EQ(uap()->ops.process_cmdresp(uap(), 0x0003, unknown.data(), nullptr), CORA_STATUS_SUCCESS);
}

TEST_F(TablesTest, TheMicroApConfigurationCarriesTheAddressAndBoundsTheCustomIes) {
    const std::vector<UCHAR> startup = build(uap(), 0x00b0, 0, 0, nullptr);
    // The start-up read asks for TLV 0x012b with length 6 and a zero address.
    EXPECT_EQ(startup, (std::vector<UCHAR>{0xb0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0x2b, 0x01, 6, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<UCHAR> mac_payload(16, 0);
    put32(mac_payload, 0, CORA_OID_BSS_MAC_ADDR);
    for (int i = 0; i < 6; ++i) mac_payload[4 + i] = static_cast<UCHAR>(0x30 + i);
    cora_ioctl_req mac_req{0, 1, CORA_IOCTL_BSS, CORA_ACT_SET, mac_payload.data(), 16, 0, 0, nullptr};
    // A MAC-address request turns the same command into a set, with the address taken from payload
    // offset 4 and placed at 14.
    const std::vector<UCHAR> set_mac = build(uap(), 0x00b0, 1, 0, nullptr, &mac_req);
    ASSERT_EQ(set_mac.size(), 20u);
    EXPECT_EQ(set_mac[14], 0x30);
    // The answer to the start-up read sets the interface's address.
    std::vector<UCHAR> body = {0, 0, 0x2b, 0x01, 6, 0, 1, 2, 3, 4, 5, 6};
    std::vector<UCHAR> resp = response(0x00b0, body);
    ASSERT_EQ(wlan_uap_ret_sys_config(uap(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(uap()->curr_addr[5], 6);
    // A TLV claiming more than the answer holds is not read.
    std::vector<UCHAR> lying = {0, 0, 0x2b, 0x01, 60, 0, 9, 9, 9, 9, 9, 9};
    resp = response(0x00b0, lying);
    ASSERT_EQ(wlan_uap_ret_sys_config(uap(), resp.data(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(uap()->curr_addr[5], 6);
    // Custom IEs: the entries are copied when they lie inside the request, refused otherwise.
    struct Case {
        const char* name;
        USHORT tlv_len;
        size_t payload;
        cora_status expected;
    };
    // 200 overruns a 64-byte payload. 2100 fits the 3160-byte payload but is still refused, the
    // case named for exceeding a command.
    for (Case c : {Case{"fits", 20, 64, CORA_STATUS_SUCCESS}, Case{"beyond the payload", 200, 64, CORA_STATUS_FAILURE},
                   Case{"beyond a command", 2100, 3160, CORA_STATUS_FAILURE}}) {
        SCOPED_TRACE(c.name);
        // Filled with 0x77 so the command's last byte proves the data came from the payload. The
        // header is OID at 0, 0 at 4, TLV type 0x0169 at 8 and length at 10.
        std::vector<UCHAR> payload(c.payload, 0x77);
        put32(payload, 0, CORA_OID_MISC_CUSTOM_IE);
        put32(payload, 4, 0);
        put16(payload, 8, 0x0169);
        put16(payload, 10, c.tlv_len);
        cora_ioctl_req req{0, 1, CORA_IOCTL_MISC_CFG, CORA_ACT_SET, payload.data(), static_cast<ULONG>(payload.size()), 0, 0,
                           nullptr};
        const std::vector<UCHAR> cmd = build(uap(), 0x00b0, 1, 0, nullptr, &req, c.expected);
        if (c.expected == CORA_STATUS_SUCCESS) {
            // A copied TLV makes the command 14 bytes plus the TLV length.
            ASSERT_EQ(cmd.size(), 14u + c.tlv_len);
            EXPECT_EQ(get16(cmd, 10), 0x0169);
            EXPECT_EQ(cmd.back(), 0x77);
        }
    }
}

}  // namespace core_tables_test
