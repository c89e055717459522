// 802.11d, 802.11h and spectrum measurement: country elements, the learnt channel table and DOMAIN_INFO, scan types,
// radar rules, join and start TLVs, the channel switch announcement, TPC commands and the measurement report flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "core_sta_fixtures.h"

namespace core_11dh_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Station fixture in command mode whose helpers build 802.11d country elements, read and replace
// the adapter's learnt channel table, fill scan table entries and pick the SNMP commands out of
// what the fake firmware received.
class DhTest : public CmdModeStaFixture {
protected:
    void SetUp() override {
        CmdModeStaFixture::SetUp();
        if (HasFatalFailure()) return;
        // A fixed station address, so the IBSS DFS owner and the first six bytes of each
        // measurement request can be compared byte for byte.
        const UCHAR mac[6] = {0x00, 0x50, 0x43, 0x21, 0x00, 0x01};
        std::memcpy(sta()->curr_addr, mac, 6);
    }
    // Builds element 7 with length 3 plus the triplet bytes, then the first three characters of
    // text, then the triplets; country("US ", {36, 4, 30}) gives {7, 6, 'U', 'S', ' ', 36, 4, 30}.
    // text must have at least three readable characters.
    static Bytes country(const char* text, Bytes triplets) {
        Bytes e = {7, static_cast<UCHAR>(3 + triplets.size()), static_cast<UCHAR>(text[0]), static_cast<UCHAR>(text[1]),
                   static_cast<UCHAR>(text[2])};
        e.insert(e.end(), triplets.begin(), triplets.end());
        return e;
    }
    // The parsed table as {channel, band, power, ap_seen} quadruples.
    Bytes parsed() const {
        Bytes out;
        const parsed_region_chan_11d& p = adapter->parsed_region_chan;
        // Reads only the first no_of_chan entries, so entries past the count never show in a
        // comparison.
        for (ULONG i = 0; i < p.no_of_chan; ++i)
            out.insert(out.end(), {p.chan_pwr[i].channel, p.chan_pwr[i].band, p.chan_pwr[i].max_tx_power,
                                   p.chan_pwr[i].ap_seen});
        return out;
    }
    void set_parsed(std::initializer_list<parsed_chan_entry> entries) {
        // Clearing the whole table first sets no_of_chan to zero, so the entries land in order
        // from index 0 and the count ends equal to the list's length.
        adapter->parsed_region_chan = {};
        for (const parsed_chan_entry& e : entries) adapter->parsed_region_chan.chan_pwr[adapter->parsed_region_chan.no_of_chan++] = e;
    }
    bss_descriptor& scan_entry(ULONG index, UCHAR channel, USHORT band, const Bytes& country_ie = {}) {
        bss_descriptor& d = wlan_scan_table(adapter)[index];
        // The descriptor is zeroed, so every field not set here, the country element's unused
        // bytes included, starts at zero; the last bssid byte is index + 1 so entries differ.
        std::memset(&d, 0, sizeof d);
        d.bssid[5] = static_cast<UCHAR>(index + 1);
        d.channel = channel;
        d.bss_band = band;
        std::copy(country_ie.begin(), country_ie.end(), d.country_info);
        // The table's count only grows to cover index and is never lowered here, which is why the
        // tests set num_in_scan_table back to 0 when a shorter table is wanted.
        if (adapter->num_in_scan_table < index + 1) adapter->num_in_scan_table = index + 1;
        return d;
    }
    // The SNMP commands sent: {object, value} pairs.
    std::vector<std::pair<USHORT, USHORT>> snmp() const {
        std::vector<std::pair<USHORT, USHORT>> out;
        // The object sits at byte 10 and the value at byte 14 of each command 0x0016.
        for (const Bytes& c : sent(0x0016)) out.push_back({get16(c, 10), get16(c, 14)});
        return out;
    }
};

// --- 802.11d ----------------------------------------------------------------------------------------------------------

TEST_F(DhTest, CountryElementsBecomeChannelsOfTheUniversalLists) {
    struct Case {
        const char* name;
        UCHAR band;
        Bytes element;
        cora_status result;
        Bytes channels;  // {channel, power} pairs
    };
    // Each case parses one country element for one band. In "channels follow the list", {36, 4}
    // takes four entries of the 5 GHz list, 36, 40, 44 and 48, and {149, 2} takes 149 and 153, not
    // 36 to 39 or 149 and 150.
    const Case cases[] = {
        {"a second triplet that starts lower is an overlap", 2, country("US ", {1, 11, 20, 1, 13, 20}),
         CORA_STATUS_SUCCESS, {1, 20, 2, 20, 3, 20, 4, 20, 5, 20, 6, 20, 7, 20, 8, 20, 9, 20, 10, 20, 11, 20}},
        {"the 5 GHz list ends at 165", 4, country("US ", {161, 5, 23}), CORA_STATUS_SUCCESS, {161, 23, 165, 23}},
        {"channels follow the list, not the numbers", 4, country("US ", {36, 4, 17, 149, 2, 30}), CORA_STATUS_SUCCESS,
         {36, 17, 40, 17, 44, 17, 48, 17, 149, 30, 153, 30}},
        {"channel 14 follows 13", 2, country("JP ", {13, 2, 10}), CORA_STATUS_SUCCESS, {13, 10, 14, 10}},
        {"a triplet starting on the last channel is an overlap", 2, country("US ", {1, 3, 20, 3, 2, 17}),
         CORA_STATUS_SUCCESS, {1, 20, 2, 20, 3, 20}},
        {"no country text", 2, country(std::string("\0S ", 3).c_str(), {1, 11, 20}), CORA_STATUS_FAILURE, {}},
        {"no triplet", 2, country("US ", {}), CORA_STATUS_FAILURE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes element = c.element;
        // Byte 2 is the first country character; the case expects the parse to fail when it is
        // zero.
        if (c.name == std::string("no country text")) element[2] = 0;
        parsed_region_chan_11d out{};
        ASSERT_EQ(wlan_11d_parse_domain_info(adapter, element.data(), c.band, &out), c.result);
        // A failing parse is checked only for its status, not for its table.
        if (c.result != CORA_STATUS_SUCCESS) continue;
        Bytes got;
        for (ULONG i = 0; i < out.no_of_chan; ++i) {
            // Every parsed entry carries the band passed in.
            EXPECT_EQ(out.chan_pwr[i].band, c.band);
            got.insert(got.end(), {out.chan_pwr[i].channel, out.chan_pwr[i].max_tx_power});
        }
        EXPECT_EQ(got, c.channels);
    }
    // The first case's second triplet, starting at 1 after a run that ended at 11, matches this
    // text once.
    EXPECT_EQ(os.count_lines("11D: Chan[11>1] Overlap"), 1u);
}

TEST_F(DhTest, DomainInfoCarriesRunsOfChannelsAsSubBands) {
    adapter->state_11d = 1;
    adapter->region_code = 0x10;
    set_parsed({{1, 2, 20, 0}, {2, 2, 20, 0}, {3, 2, 20, 0}, {4, 2, 20, 0}, {5, 2, 20, 0}, {6, 2, 20, 0},
                {7, 2, 20, 0}, {8, 2, 20, 0}, {9, 2, 20, 0}, {10, 2, 20, 0}, {11, 2, 20, 0}, {36, 4, 17, 0},
                {40, 4, 17, 0}});
    // With no BSS the table alone is sent: channels 1 to 11 at 20 form one sub-band {1, 11, 20},
    // while 36 and 40, four apart, are no run and each become {first, 1, power}. TLV type 7 has
    // length 12 (3 country bytes plus three 3-byte sub-bands) after action 1, so the command is 8
    // + 2 + 4 + 12 = 26 bytes.
    ASSERT_EQ(wlan_11d_parse_dnld_countryinfo(sta(), nullptr), CORA_STATUS_SUCCESS);
    run();
    std::vector<Bytes> cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(get16(cmds[0], 2), 26);
    EXPECT_EQ(slice(cmds[0], 8), (Bytes{0x01, 0x00, 0x07, 0x00, 0x0C, 0x00, 'U', 'S', ' ', 1, 11, 20, 36, 1, 17, 40, 1,
                                        17}));

    // A joined BSS's country element lowers the powers of the channels it names, for this download only.
    firmware.received.clear();
    // Region 0x30 turns the country text into "EU ", so the text follows the region code, not the
    // BSS's "DE ".
    adapter->region_code = 0x30;
    Bytes bss_country = country("DE ", {36, 1, 10});
    bss_descriptor bss{};
    bss.bss_band = 4;
    std::copy(bss_country.begin(), bss_country.end(), bss.country_info);
    // The BSS triplet {36, 1, 10} lowers channel 36 to 10 in the sub-band sent, while table entry
    // 11, channel 36, keeps 17.
    ASSERT_EQ(wlan_11d_parse_dnld_countryinfo(sta(), &bss), CORA_STATUS_SUCCESS);
    run();
    cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(slice(cmds[0], 14), (Bytes{'E', 'U', ' ', 1, 11, 20, 36, 1, 10, 40, 1, 17}));
    EXPECT_EQ(adapter->parsed_region_chan.chan_pwr[11].max_tx_power, 17);
    firmware.received.clear();
    // {1, 2, 5} lowers channels 1 and 2 only, splitting the 1 to 11 run into {1, 2, 5} and {3, 9,
    // 20}.
    Bytes low_start = country("DE ", {1, 2, 5});
    bss.bss_band = 2;
    // Clears the earlier element before the new one is copied in.
    std::fill(std::begin(bss.country_info), std::end(bss.country_info), 0);
    std::copy(low_start.begin(), low_start.end(), bss.country_info);
    ASSERT_EQ(wlan_11d_parse_dnld_countryinfo(sta(), &bss), CORA_STATUS_SUCCESS);
    run();
    cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(slice(cmds[0], 14), (Bytes{'E', 'U', ' ', 1, 2, 5, 3, 9, 20, 36, 1, 17, 40, 1, 17}));

    // An empty table sends the action alone.
    firmware.received.clear();
    set_parsed({});
    ASSERT_EQ(wlan_11d_parse_dnld_countryinfo(sta(), nullptr), CORA_STATUS_SUCCESS);
    run();
    cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 1u);
    // 8 header bytes plus the 2-byte action, with no TLV.
    EXPECT_EQ(cmds[0].size(), 10u);
    EXPECT_EQ(get16(cmds[0], 2), 10);
    EXPECT_EQ(get16(cmds[0], 8), 1);

    // With 802.11d off nothing is sent.
    firmware.received.clear();
    adapter->state_11d = 0;
    set_parsed({{1, 2, 20, 0}});
    // Both the table download and the per-band download return success with 802.11d off, yet queue
    // nothing.
    EXPECT_EQ(wlan_11d_parse_dnld_countryinfo(sta(), nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(wlan_11d_create_dnld_countryinfo(sta(), 2), CORA_STATUS_SUCCESS);
    run();
    EXPECT_TRUE(sent(0x005B).empty());
}

TEST_F(DhTest, DomainInfoAnswersAreChecked) {
    struct Case {
        USHORT action;
        USHORT sub_bands;
        cora_status result;
    };
    // 83 sub-bands pass and 84 fail, so 83 is the largest count accepted; action 0 passes with
    // none and action 2 fails.
    for (Case c : {Case{1, 83, CORA_STATUS_SUCCESS}, Case{0, 0, CORA_STATUS_SUCCESS}, Case{1, 84, CORA_STATUS_FAILURE},
                   Case{2, 1, CORA_STATUS_FAILURE}}) {
        SCOPED_TRACE(testing::Message() << c.action << "/" << c.sub_bands);
        // Answer layout: 8-byte header, action at 8, then TLV type 7 at 10 whose length at 12 is 3
        // country bytes plus 3 per sub-band; for 83 sub-bands that is 3 × 84 = 252.
        Bytes resp(14 + 3 + 3 * c.sub_bands, 0);
        put16(resp, 0, 0x805B);
        put16(resp, 2, static_cast<USHORT>(resp.size()));
        put16(resp, 8, c.action);
        put16(resp, 10, 7);
        put16(resp, 12, static_cast<USHORT>(3 * (c.sub_bands + 1)));
        EXPECT_EQ(wlan_ret_802_11d_domain_info(sta(), resp.data()), c.result);
    }
    EXPECT_EQ(os.count_lines("11D: Invalid number of subbands 84 returned!!"), 1u);
    EXPECT_EQ(os.count_lines("11D: Invalid Action:2"), 1u);
}

TEST_F(DhTest, AScanTeachesChannelsWithinTheRegionsOwnListsAndLimits) {
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x10, BAND_G | BAND_A), CORA_STATUS_SUCCESS);
    adapter->region_code = 0x10;
    adapter->state_11d = 1;
    // Entry 0 has no country element: it only marks channel 6 as seen. Entry 1 teaches 36 to 48 at
    // 20 although its beacon asks for 30.
    scan_entry(0, 6, 2);
    scan_entry(1, 36, 4, country("US ", {36, 4, 30}));
    // An unauthenticated beacon asking for channels 12 and 13 and 30 dBm: the US list stops at 11, and
    // channels 1 to 11 are allowed 16 dBm at most.
    scan_entry(2, 11, 2, country("US ", {1, 13, 30}));
    scan_entry(3, 200, 4);  // no power for channel 200: nothing learnt
    // Learning walks every scan entry: its channel is marked seen (6, 11 and 36 here) and its
    // country element adds channels; channel 200 has no power and logs once.
    ASSERT_EQ(wlan_11d_prepare_dnld_domain_info_cmd(sta()), CORA_STATUS_SUCCESS);
    // (Channels 10 and 11 are held to 10 dBm: the smallest limit any region gives them.)
    EXPECT_EQ(parsed(), (Bytes{1,  2, 16, 0, 2,  2, 16, 0, 3,  2, 16, 0, 4,  2, 16, 0, 5,  2, 16, 0,
                               6,  2, 16, 1, 7,  2, 16, 0, 8,  2, 16, 0, 9,  2, 16, 0, 10, 2, 10, 0,
                               11, 2, 10, 1, 36, 4, 20, 1, 40, 4, 20, 0, 44, 4, 20, 0, 48, 4, 20, 0}));
    EXPECT_EQ(os.count_lines("11D: Invalid channel"), 1u);
    run();
    // Sub-bands split on power: {1, 9, 16} then {10, 2, 10}, and 36 to 48, four apart, are one
    // sub-band each.
    std::vector<Bytes> cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(slice(cmds[0], 14), (Bytes{'U', 'S', ' ', 1, 9, 16, 10, 2, 10, 36, 1, 20, 40, 1, 20, 44, 1, 20, 48, 1, 20}));

    // A learnt 14 dBm stays when an access point shows up on the channel; the channel is marked as seen.
    adapter->num_in_scan_table = 0;
    set_parsed({{6, 2, 14, 0}});
    scan_entry(0, 6, 2);
    // The existing entry keeps its 14 instead of being replaced; only its seen flag becomes 1.
    ASSERT_EQ(wlan_11d_prepare_dnld_domain_info_cmd(sta()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(parsed(), (Bytes{6, 2, 14, 1}));

    // The forty-first channel is not learnt.
    adapter->parsed_region_chan = {};
    // Forty entries, channels 100 to 139, fill the table.
    for (UCHAR i = 0; i < 40; ++i) adapter->parsed_region_chan.chan_pwr[i] = {static_cast<UCHAR>(100 + i), 4, 20, 0};
    adapter->parsed_region_chan.no_of_chan = 40;
    scan_entry(0, 1, 2);
    ASSERT_EQ(wlan_11d_prepare_dnld_domain_info_cmd(sta()), CORA_STATUS_SUCCESS);
    // The scan's channel 1 is dropped: the count stays 40 and the first entry is untouched.
    EXPECT_EQ(adapter->parsed_region_chan.no_of_chan, 40);
    EXPECT_EQ(adapter->parsed_region_chan.chan_pwr[0].channel, 100);

    // With 802.11d off a scan teaches nothing.
    run();
    firmware.received.clear();
    adapter->state_11d = 0;
    set_parsed({});
    scan_entry(0, 6, 2);
    // Learning returns success with 802.11d off but leaves the table empty and queues no command.
    ASSERT_EQ(wlan_11d_prepare_dnld_domain_info_cmd(sta()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->parsed_region_chan.no_of_chan, 0);
    run();
    EXPECT_TRUE(sent(0x005B).empty());
    // Leaves the scan table empty again once the test ends.
    adapter->num_in_scan_table = 0;
}

TEST_F(DhTest, TheDomainOfTheRegionsOwnListForABand) {
    // Only the 2.4 GHz list is loaded here, so band 4 finds no list and fails with a log line.
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x10, BAND_G), CORA_STATUS_SUCCESS);
    adapter->region_code = 0x10;
    adapter->state_11d = 1;
    set_parsed({{6, 2, 14, 1}});
    EXPECT_EQ(wlan_11d_create_dnld_countryinfo(sta(), 4), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("11D: region_chan not found. Band[4]"), 1u);
    // Bands 1, 2, 3, 8, 10 and 11 all map to the 2.4 GHz list and send {1, 11, 20}; band 16 finds
    // no list while only 2.4 GHz is loaded.
    for (UCHAR band : {1, 2, 3, 8, 10, 11}) ASSERT_EQ(wlan_11d_create_dnld_countryinfo(sta(), band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(wlan_11d_create_dnld_countryinfo(sta(), 16), CORA_STATUS_FAILURE);
    run();
    std::vector<Bytes> cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 6u);
    for (const Bytes& cmd : cmds) EXPECT_EQ(slice(cmd, 14), (Bytes{'U', 'S', ' ', 1, 11, 20}));

    // The 5 GHz list: 21 channels, none next to another, each a sub-band of its own at 20 dBm.
    firmware.received.clear();
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x10, BAND_G | BAND_A), CORA_STATUS_SUCCESS);
    // With 5 GHz loaded, bands 4, 16 and 20 all send the 5 GHz list. TLV length 66 is 3 country
    // bytes plus 21 sub-bands of 3; the 21st starts at 17 + 3 × 20 and is channel 165.
    for (UCHAR band : {4, 16, 20}) ASSERT_EQ(wlan_11d_create_dnld_countryinfo(sta(), band), CORA_STATUS_SUCCESS);
    run();
    cmds = sent(0x005B);
    ASSERT_EQ(cmds.size(), 3u);
    for (const Bytes& cmd : cmds) {
        EXPECT_EQ(get16(cmd, 12), 66);
        EXPECT_EQ(slice(cmd, 17, 6), (Bytes{36, 1, 20, 40, 1, 20}));
        EXPECT_EQ(slice(cmd, 17 + 3 * 20, 3), (Bytes{165, 1, 20}));
    }
    // Building from the region's own list leaves the learnt table as it was.
    EXPECT_EQ(parsed(), (Bytes{6, 2, 14, 1}));
}

TEST_F(DhTest, ScanTypePerChannelFromTheLearntTable) {
    adapter->region_code = 0x10;
    set_parsed({{1, 2, 16, 0}, {36, 4, 20, 0}, {100, 4, 20, 0}, {104, 4, 20, 1}});
    struct Case {
        UCHAR band;
        UCHAR channel;
        UCHAR type;
    };
    // An entry of the same band gives type 1 and no entry gives 2: channel 6 has none, and channel
    // 1 on band 4 does not match the band-2 entry. On 5 GHz, 36 gives 1 though unseen, while 100
    // unseen gives 2 and 104 seen gives 1, so there the seen flag decides.
    for (Case c : {Case{2, 1, 1}, Case{2, 6, 2}, Case{4, 1, 2}, Case{4, 36, 1}, Case{4, 100, 2}, Case{4, 104, 1}}) {
        EXPECT_EQ(wlan_11d_get_scan_type(adapter, c.band, c.channel, &adapter->parsed_region_chan), c.type)
            << static_cast<int>(c.band) << "/" << static_cast<int>(c.channel);
    }
}

// --- 802.11h ----------------------------------------------------------------------------------------------------------

TEST_F(DhTest, RadarDetectionByRegionAndChannel) {
    EXPECT_EQ(wlan_11h_is_active(sta()), 0);  // off until a join or start asks for it
    struct Case {
        USHORT region;
        UCHAR channel;
        int required;
    };
    // Region 0xFF needs no check anywhere; numbers between listed channels, such as 148 for 0x10
    // and 99 for 0x41, are covered too.
    const Case cases[] = {{0x10, 149, 0}, {0x10, 140, 1}, {0x10, 52, 1}, {0x10, 48, 0}, {0x10, 148, 1},
                          {0x33, 100, 1}, {0x51, 64, 1}, {0x40, 100, 0}, {0x40, 64, 1}, {0x41, 99, 1},
                          {0x32, 100, 0}, {0x50, 60, 0}, {0xFF, 52, 0}};
    for (const Case& c : cases) {
        adapter->region_code = c.region;
        EXPECT_EQ(wlan_11h_radar_detect_required(sta(), c.channel), c.required)
            << std::hex << c.region << std::dec << "/" << static_cast<int>(c.channel);
    }
    adapter->region_code = 0x10;
    sta()->role.media_connected = 1;
    // Connected on channel 100, that channel needs no new check, while 104 still does.
    sta()->role.curr_bss_params.channel = 100;
    EXPECT_EQ(wlan_11h_radar_detect_required(sta(), 100), 0);
    EXPECT_EQ(wlan_11h_radar_detect_required(sta(), 104), 1);
    sta()->role.media_connected = 0;
}

TEST_F(DhTest, AnInfrastructureJoinAdvertisesPowerAndSupportedChannels) {
    adapter->region_code = 0x10;
    bss_11h_info info{};
    // Power constraint element 32 of length 1 with value 3; processing it returns 0 and fills
    // info.
    const Bytes constraint = {32, 1, 3};
    ASSERT_EQ(wlan_11h_process_bss_elem(adapter, &info, constraint.data()), 0);
    Bytes out(64, 0xEE);
    UCHAR* pos = out.data();
    USHORT cap = 0x0011;
    // With 802.11d off the join writes TLV 0x0021 {5, 20}, TLV 0x0020 {channel 52, constraint 3}
    // and TLV 0x010A holding the 10-byte supported channels element: 6 + 6 + 14 = 26 bytes. It
    // also sets 0x0100 in the capability, turning 0x0011 into 0x0111.
    ASSERT_EQ(wlan_11h_process_join(sta(), &pos, 64, &cap, 4, 52, &info), 0);
    EXPECT_EQ(cap, 0x0111);
    EXPECT_EQ(slice(out, 0, pos - out.data()),
              (Bytes{0x21, 0x00, 0x02, 0x00, 5, 20, 0x20, 0x00, 0x02, 0x00, 52, 3, 0x0A, 0x01, 0x0A, 0x00, 36, 8, 36,
                     4, 52, 4, 100, 11, 149, 5}));
    EXPECT_EQ(wlan_11h_is_active(sta()), 1);
    run();
    // 802.11d was off: it goes on first, then 802.11h.
    EXPECT_EQ(snmp(), (std::vector<std::pair<USHORT, USHORT>>{{9, 1}, {10, 1}}));

    // The supported channels element by band and region.
    struct Case {
        UCHAR band;
        USHORT region;
        Bytes element;
    };
    // The supported channels element is id 36, a length, then {first channel, count} pairs from
    // the region's lists for the band: region 0x10 on band 2 gives {1, 11}, region 0x32 on band 4
    // gives four runs.
    const Case cases[] = {
        {2, 0x30, {36, 2, 1, 13}},         {2, 0x40, {36, 2, 14, 1}},
        {2, 0xFF, {36, 4, 1, 13, 14, 1}},  {2, 0x10, {36, 2, 1, 11}},
        {4, 0x40, {36, 4, 8, 3, 34, 4}},   {4, 0x50, {36, 2, 149, 5}},
        {4, 0x30, {36, 6, 36, 4, 52, 4, 100, 11}},
        {4, 0x32, {36, 8, 36, 4, 52, 4, 100, 11, 149, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.band) << "/" << std::hex << c.region);
        adapter->region_code = c.region;
        adapter->state_11d = 1;
        std::fill(out.begin(), out.end(), 0xEE);
        pos = out.data();
        ASSERT_EQ(wlan_11h_process_join(sta(), &pos, 64, &cap, c.band, 6, &info), 0);
        // Each join writes 12 bytes of power TLVs first, then the 4-byte TLV header and the
        // element.
        ASSERT_EQ(static_cast<size_t>(pos - out.data()), 12 + 4 + c.element.size());
        EXPECT_EQ(get16(out, 12), 0x010A);
        EXPECT_EQ(get16(out, 14), c.element.size());
        EXPECT_EQ(slice(out, 16, c.element.size()), c.element);
        run();
    }

    // A BSS without 802.11h elements: 802.11h goes off and the spectrum management bit is cleared.
    firmware.received.clear();
    bss_11h_info none{};
    pos = out.data();
    ASSERT_EQ(wlan_11h_process_join(sta(), &pos, 64, &cap, 4, 52, &none), 0);
    EXPECT_EQ(cap, 0x0011);
    EXPECT_EQ(pos, out.data());
    EXPECT_EQ(wlan_11h_is_active(sta()), 0);
    run();
    EXPECT_EQ(snmp(), (std::vector<std::pair<USHORT, USHORT>>{{10, 0}}));

    // Too little room: the join fails and nothing is written.
    std::fill(out.begin(), out.end(), 0xEE);
    pos = out.data();
    adapter->region_code = 0x10;
    // 25 bytes is one short of the 26 needed: the join returns -1 and leaves pos and the buffer
    // untouched, so nothing partial is written.
    EXPECT_EQ(wlan_11h_process_join(sta(), &pos, 25, &cap, 4, 52, &info), -1);
    EXPECT_EQ(pos, out.data());
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(wlan_11h_process_join(sta(), &pos, 26, &cap, 4, 52, &info), 0);
    EXPECT_EQ(pos, out.data() + 26);

    // While connected nothing is built; the 802.11h use must match the BSS's.
    sta()->role.media_connected = 1;
    adapter->is_11h_active = 1;
    // While connected with 802.11h active, a BSS that also uses it returns 0 and one without it
    // returns -1.
    EXPECT_EQ(wlan_11h_process_join(sta(), &pos, 64, &cap, 4, 52, &info), 0);
    EXPECT_EQ(wlan_11h_process_join(sta(), &pos, 64, &cap, 4, 52, &none), -1);
    sta()->role.media_connected = 0;
    run();
}

TEST_F(DhTest, AdhocStartAndJoinCarryTheIbssDfsElement) {
    // A start on 2.4 GHz switches 802.11h off.
    adapter->adhoc_start_band = BAND_B | BAND_G;
    USHORT cap = 0x0102;
    UCHAR sensed = 0;
    Bytes out(128, 0xEE);
    UCHAR* pos = out.data();
    // On 2.4 GHz only the capability's 0x0100 bit is cleared (0x0102 to 0x0002); nothing is
    // written and sensed stays 0.
    EXPECT_EQ(wlan_11h_process_start(sta(), &pos, 128, &cap, 6, &sensed), 0);
    EXPECT_EQ(cap, 0x0002);
    EXPECT_EQ(sensed, 0);
    EXPECT_EQ(pos, out.data());

    // On 5 GHz: 30 learnt channels give 25 map pairs (element length 57).
    adapter->adhoc_start_band = BAND_A;
    adapter->state_11d = 1;
    adapter->local_power_constraint = 7;
    adapter->parsed_region_chan = {};
    for (UCHAR i = 0; i < 30; ++i) adapter->parsed_region_chan.chan_pwr[i] = {static_cast<UCHAR>(i + 1), 2, 20, 0};
    adapter->parsed_region_chan.no_of_chan = 30;
    // TLV 0x0029 has length 57: the station's own address as owner (6 bytes), recovery interval
    // 100, then one {channel, 0x10} pair per learnt channel, capped at 25, so 6 + 1 + 25 × 2 = 57.
    // Power TLVs follow with local constraint 7 on channel 36: 4 + 57 + 12 = 73 written.
    ASSERT_EQ(wlan_11h_process_start(sta(), &pos, 128, &cap, 36, &sensed), 73);
    // On 5 GHz the 0x0100 bit stays set and sensed becomes 1.
    EXPECT_EQ(cap, 0x0102);
    EXPECT_EQ(sensed, 1);
    Bytes dfs = {0x29, 0x00, 0x39, 0x00, 0x00, 0x50, 0x43, 0x21, 0x00, 0x01, 100};
    for (UCHAR i = 1; i <= 25; ++i) dfs.insert(dfs.end(), {i, 0x10});
    EXPECT_EQ(slice(out, 0, 61), dfs);
    EXPECT_EQ(slice(out, 61, 12), (Bytes{0x21, 0x00, 0x02, 0x00, 5, 20, 0x20, 0x00, 0x02, 0x00, 36, 7}));

    // Without learnt channels the element is left out.
    set_parsed({});
    pos = out.data();
    // Only the 12 bytes of power TLVs remain.
    EXPECT_EQ(wlan_11h_process_start(sta(), &pos, 128, &cap, 36, &sensed), 12);

    // A join takes the BSS's DFS owner and recovery interval, its Quiet element as recorded (an oversized one cut to
    // its 8-byte slot) and its power constraint.
    set_parsed({{36, 4, 20, 0}, {40, 4, 20, 0}});
    bss_11h_info info{};
    const Bytes bss_dfs = {41, 9, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 50, 36, 0x01};
    const Bytes quiet = {40, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes constraint = {32, 1, 4};
    for (const Bytes* e : {&bss_dfs, &quiet, &constraint}) ASSERT_EQ(wlan_11h_process_bss_elem(adapter, &info, e->data()), 0);
    std::fill(out.begin(), out.end(), 0xEE);
    pos = out.data();
    cap = 0x0002;
    // The DFS TLV keeps the BSS's owner and interval 50 but builds its map from the learnt table,
    // {36, 0x10} and {40, 0x10}, not from the BSS's {36, 0x01}: 4 + 11 bytes. The Quiet TLV
    // carries 6 of the 10 data bytes and the power TLVs carry constraint 4: 15 + 10 + 12 = 37.
    ASSERT_EQ(wlan_11h_process_join(sta(), &pos, 128, &cap, 4, 36, &info), 37);
    EXPECT_EQ(cap, 0x0102);
    EXPECT_EQ(slice(out, 0, 37),
              (Bytes{0x29, 0x00, 0x0B, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 50, 36, 0x10, 40, 0x10,
                     0x28, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6,
                     0x21, 0x00, 0x02, 0x00, 5, 20, 0x20, 0x00, 0x02, 0x00, 36, 4}));
    // The byte after the last TLV stays untouched.
    EXPECT_EQ(out[37], 0xEE);
    run();
}

TEST_F(DhTest, UnknownElementsLeaveTheSpectrumInformationAlone) {
    bss_11h_info info{};
    const Bytes ht = {45, 1, 0};
    // An unknown element id returns -1 and leaves sensed_11h at 0.
    EXPECT_EQ(wlan_11h_process_bss_elem(adapter, &info, ht.data()), -1);
    EXPECT_EQ(info.sensed_11h, 0);
    const Bytes supported = {36, 2, 1, 11};
    // The supported channels element is accepted without counting as sensing 802.11h; a TPC report
    // counts, and its 4 bytes, id and length included, are stored as they came.
    EXPECT_EQ(wlan_11h_process_bss_elem(adapter, &info, supported.data()), 0);
    EXPECT_EQ(info.sensed_11h, 0);
    const Bytes tpc = {35, 2, 17, 3};
    EXPECT_EQ(wlan_11h_process_bss_elem(adapter, &info, tpc.data()), 0);
    EXPECT_EQ(info.sensed_11h, 1);
    EXPECT_EQ(Bytes(info.tpc_report, info.tpc_report + 4), tpc);
}

// Connected infrastructure station with a known BSSID, beacon period 100 and one learnt channel,
// 36, for the switch announcement handler.
class ChannelSwitchTest : public DhTest {
protected:
    void SetUp() override {
        DhTest::SetUp();
        sta()->role.media_connected = 1;
        sta()->role.bss_mode = 1;
        const UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(sta()->role.curr_bss_params.bssid, bssid, 6);
        sta()->role.curr_bss_params.beacon_period = 100;
        adapter->state_11d = 1;
        set_parsed({{36, 4, 20, 1}});
    }
    // The firmware event as the main process hands it over: its size counted with the event code, its body.
    void announce(ULONG size, UCHAR channel, UCHAR count) {
        cora_buffer* buffer = os.new_os_buffer(size);
        // The body is cleared first so only channel and count, at bytes 2 and 3, are set.
        std::memset(adapter->current_event_body, 0, sizeof adapter->current_event_body);
        adapter->current_event_body[2] = channel;
        adapter->current_event_body[3] = count;
        // The handler reads the size from current_event_buf; the pointer is cleared again and the
        // buffer freed before returning.
        adapter->current_event_buf = buffer;
        wlan_11h_handle_event_chanswann(sta());
        adapter->current_event_buf = nullptr;
        FakeOs::free_os_buffer(buffer);
    }
};

TEST_F(ChannelSwitchTest, TheAnnouncementIsPassedUpAndTheBssLeft) {
    announce(8, 40, 5);
    ASSERT_EQ(os.events.size(), 1u);
    EXPECT_EQ(os.events[0].id, 0x1Bu);
    // The switch time is count × beacon period × 1.024: 5 × 100 × 1.024 = 512 (0x0200), and 1 ×
    // 100 × 1.024 gives 102 below.
    EXPECT_EQ(os.events[0].body, (Bytes{40, 0, 0, 0, 0x00, 0x02, 0x00, 0x00}));  // 512 ms
    EXPECT_EQ(sta()->role.in_chan_switch, 1);
    // The learnt table is emptied, and the deauthentication command 0x0024 carries the old BSSID
    // followed by 36, 0.
    EXPECT_EQ(adapter->parsed_region_chan.no_of_chan, 0);
    run();
    const std::vector<Bytes> deauth = sent(0x0024);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(slice(deauth[0], 8, 8), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 36, 0}));

    // Leaving raised the disconnect event and cleared the current network; connect again for the second one.
    ASSERT_EQ(os.events.size(), 2u);
    EXPECT_NE(os.events[1].id, 0x1Bu);
    sta()->role.media_connected = 1;
    sta()->role.curr_bss_params.beacon_period = 100;
    announce(8, 44, 0);  // a count of 0 counts as 1: 102 ms
    ASSERT_EQ(os.events.size(), 3u);
    EXPECT_EQ(os.events[2].id, 0x1Bu);
    EXPECT_EQ(os.events[2].body, (Bytes{44, 0, 0, 0, 102, 0, 0, 0}));
    run();
}

TEST_F(ChannelSwitchTest, AShortEventIsRefusedWithoutLeaving) {
    // Size 7 is one below the 8 of a full announcement.
    announce(7, 40, 5);
    EXPECT_EQ(os.count_lines("Invalid Event buffer Size"), 1u);
    EXPECT_TRUE(os.events.empty());
    EXPECT_EQ(sta()->role.in_chan_switch, 0);
    EXPECT_EQ(adapter->parsed_region_chan.no_of_chan, 1);
    run();
    EXPECT_TRUE(sent(0x0024).empty());
}

TEST_F(ChannelSwitchTest, AFailedDisconnectionEndsTheSwitch) {
    const ULONG status = adapter->hw_status;
    adapter->hw_status = CORA_HW_RESET;  // no command can be queued
    announce(8, 40, 5);
    adapter->hw_status = status;
    EXPECT_EQ(os.count_lines("Failure in handling channel switch announcement event"), 1u);
    EXPECT_EQ(sta()->role.in_chan_switch, 0);
    // Only one event goes up before the failed disconnection ends the switch.
    EXPECT_EQ(os.events.size(), 1u);
}

TEST_F(DhTest, TpcAndChannelSwitchCommands) {
    // Builds one command through the station's prepare_cmd, then trims the buffer to the size it
    // wrote at byte 2.
    auto build = [this](USHORT code, const Bytes& data) {
        Bytes cmd(CORA_CMD_BUF_SIZE, 0);
        put16(cmd, 0, code);
        EXPECT_EQ(sta()->ops.prepare_cmd(sta(), code, 1, 0, nullptr, const_cast<UCHAR*>(data.data()), cmd.data()),
                  CORA_STATUS_SUCCESS);
        cmd.resize(get16(cmd, 2));
        return cmd;
    };
    // 0x005F with {3, 7} gives 20 bytes: the 8-byte header, TLV 0x0020 {3, 7} and TLV 0x0021 {5,
    // 20}.
    EXPECT_EQ(slice(build(0x005F, {3, 7}), 2, 2), (Bytes{20, 0}));
    EXPECT_EQ(slice(build(0x005F, {3, 7}), 8),
              (Bytes{0x20, 0x00, 0x02, 0x00, 3, 7, 0x21, 0x00, 0x02, 0x00, 5, 20}));
    const Bytes tpc = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The request and announcement copy their input after the header: 8 + 9 = 17 and 8 + 3 = 11
    // bytes.
    Bytes request = build(0x0060, tpc);
    EXPECT_EQ(request.size(), 17u);
    EXPECT_EQ(slice(request, 8), tpc);
    Bytes announcement = build(0x0061, {1, 36, 5});
    EXPECT_EQ(announcement.size(), 11u);
    EXPECT_EQ(slice(announcement, 8), (Bytes{1, 36, 5}));
    Bytes other(CORA_CMD_BUF_SIZE, 0);
    put16(other, 0, 0x0062);
    // Command 0x0062 is not taken by this path and fails.
    EXPECT_EQ(wlan_11h_cmd_process(sta(), other.data(), nullptr), CORA_STATUS_FAILURE);

    // The TPC request's answer goes back into the caller's data.
    firmware.script[0x0060] = FakeFirmware::Answer{std::nullopt, false, [](Bytes& resp, const Bytes&) {
        // The fake answer fills the 9 bytes after the header; the response handler copies them
        // into data.
        for (int i = 0; i < 9; ++i) resp[8 + i] = static_cast<UCHAR>(0x51 + i);
    }};
    Bytes data = tpc;
    ASSERT_EQ(wlan_prepare_cmd(sta(), 0x0060, 1, 0, nullptr, data.data()), CORA_STATUS_SUCCESS);
    run();
    EXPECT_EQ(data, (Bytes{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59}));
}

TEST_F(DhTest, TheAdhocStartChannel) {
    adapter->adhoc_start_band = BAND_B | BAND_G;
    // On 2.4 GHz the start channel is 6.
    EXPECT_EQ(wlan_11h_get_adhoc_start_channel(sta()), 6);
    ASSERT_EQ(wlan_set_regiontable(sta(), 0x50, BAND_A), CORA_STATUS_SUCCESS);
    adapter->region_code = 0x50;
    adapter->adhoc_start_band = BAND_A;
    // Region 0x50's 5 GHz list is 149 to 165, and any of the five may be picked, so the test
    // accepts each.
    const UCHAR channel = wlan_11h_get_adhoc_start_channel(sta());
    EXPECT_TRUE(channel == 149 || channel == 153 || channel == 157 || channel == 161 || channel == 165) << int(channel);
    adapter->is_11h_enabled = 0;
    // With 802.11h disabled the 5 GHz start channel is 36.
    EXPECT_EQ(wlan_11h_get_adhoc_start_channel(sta()), 36);
}

// --- measurement ------------------------------------------------------------------------------------------------------

class MeasTest : public DhTest {
protected:
    // The firmware answers the report command with a report of this token.
    void report_with(UCHAR token, size_t body = 31) {
        // Builds a zeroed report body of the given size with the token at byte 6, channel 100 at
        // byte 12 and byte 23 set; a 20-byte body holds token and channel but not byte 23. Byte 2
        // gets the new total size.
        firmware.script[0x0063] = FakeFirmware::Answer{std::nullopt, false, [token, body](Bytes& resp, const Bytes&) {
            resp.resize(8 + body);
            std::fill(resp.begin() + 8, resp.end(), 0);
            if (body > 6) resp[8 + 6] = token;
            if (body > 12) resp[8 + 12] = 100;
            if (body > 23) resp[8 + 23] = 0x08;  // radar
            put16(resp, 2, static_cast<USHORT>(resp.size()));
        }};
    }
    void report_ready() {
        // Sends command 0x0063, whose answer report_with scripts; run() lets that answer be
        // handled.
        ASSERT_EQ(wlan_prepare_cmd(sta(), 0x0063, 1, 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
        run();
    }
    size_t meas_events() const {
        size_t n = 0;
        for (const Event& e : os.events) n += e.id == 0x80000008u ? 1 : 0;
        return n;
    }
};

TEST_F(MeasTest, TheRadarCheckMeasuresAndTheAwaitedReportIsAnnounced) {
    adapter->region_code = 0x10;
    Bytes payload(16, 0);
    cora_ioctl_req req{};
    req.request_id = 0x110000;
    req.action = CORA_ACT_SET;
    req.payload = payload.data();
    req.payload_len = 16;
    // The radar check on channel 100 sends one measurement request and completes the ioctl with
    // status word 0.
    ASSERT_EQ(wlan_11h_radar_detected(sta(), &req, 100), CORA_STATUS_SUCCESS);
    const UCHAR token = adapter->meas_pending_token;
    EXPECT_NE(token, 0);
    run();
    std::vector<Bytes> cmds = sent(0x0062);
    ASSERT_EQ(cmds.size(), 1u);
    // 31 bytes: the 8-byte header and a 23-byte record with the own address, the token at record
    // byte 6, channel 100 at byte 12 and 0x60, 0xEA at bytes 21 and 22.
    EXPECT_EQ(get16(cmds[0], 2), 31);
    EXPECT_EQ(slice(cmds[0], 8), (Bytes{0x00, 0x50, 0x43, 0x21, 0x00, 0x01, token, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0x60, 0xEA}));
    ASSERT_EQ(os.completions.size(), 1u);
    EXPECT_EQ(os.completions[0].request, &req);
    EXPECT_EQ(os.completions[0].status_word, 0u);

    // A report of another request is only logged.
    report_with(static_cast<UCHAR>(token + 1));
    report_ready();
    EXPECT_EQ(meas_events(), 0u);
    // A report with another token leaves the awaited token in place and raises no event.
    EXPECT_EQ(adapter->meas_pending_token, token);
    cmds = sent(0x0063);
    ASSERT_EQ(cmds.size(), 1u);
    // The report command is 8 + 31 bytes, its body the station's own address followed by zeros.
    EXPECT_EQ(get16(cmds[0], 2), 39);
    Bytes own(31, 0);
    std::memcpy(own.data(), sta()->curr_addr, 6);
    EXPECT_EQ(slice(cmds[0], 8), own);

    // A report cut short is not read.
    report_with(token, 20);
    // A 20-byte body is shorter than a full report and is not read, even with the right token.
    report_ready();
    EXPECT_EQ(meas_events(), 0u);

    report_with(token);
    report_ready();
    // The matching report raises one event with an empty body, clears the awaited token and keeps
    // the whole report.
    ASSERT_EQ(meas_events(), 1u);
    EXPECT_TRUE(os.events.back().body.empty());
    EXPECT_EQ(adapter->meas_pending_token, 0);
    EXPECT_EQ(adapter->meas_last_report[6], token);
    EXPECT_EQ(adapter->meas_last_report[23], 0x08);
    report_ready();  // the same report again is no longer awaited
    EXPECT_EQ(meas_events(), 1u);
}

TEST_F(MeasTest, DialogTokensSkipZeroAndOnlyAWaitingRequestIsAwaited) {
    Bytes record(23, 0);
    // Byte 12 of the 23-byte record is the channel, 100 as in the radar check.
    record[12] = 100;
    // Tokens count on from wherever the driver-wide counter stands; after 255 comes 1, and 1 again.
    UCHAR last = 0;
    // Up to 256 requests, each sent with the third argument 1, until the counter reaches 255.
    for (int i = 0; i < 256 && last != 255; ++i) {
        ASSERT_EQ(wlan_meas_util_send_req(sta(), record.data(), 1, nullptr, nullptr), CORA_STATUS_SUCCESS);
        last = adapter->meas_pending_token;
        run(5);
    }
    ASSERT_EQ(last, 255);
    ASSERT_EQ(wlan_meas_util_send_req(sta(), record.data(), 1, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->meas_pending_token, 1);
    run(5);
    ASSERT_EQ(wlan_meas_util_send_req(sta(), record.data(), 1, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->meas_pending_token, 1);
    run(5);
    // A request without waiting leaves the awaited token; a given token goes out unchanged.
    record[6] = 77;
    ASSERT_EQ(wlan_meas_util_send_req(sta(), record.data(), 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->meas_pending_token, 1);
    run(5);
    // Byte 14 of the command is byte 6 of the record, so the given 77 is sent as it stands.
    EXPECT_EQ(sent(0x0062).back()[14], 77);
}

}  // namespace core_11dh_test
