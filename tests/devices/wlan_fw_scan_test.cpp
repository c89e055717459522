// Simulated firmware: scans answered from the radio neighbourhood (channel list, scan type, SSID, mode and BSSID
// filters, the response layout and its faults), the background scan, 802.11d/h/n extras and the scan events.
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_scan_test {

const std::array<std::uint8_t, 6> kAp1{0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const std::array<std::uint8_t, 6> kAp6{0x00, 0x11, 0x22, 0x33, 0x44, 0x06};
const std::array<std::uint8_t, 6> kAp36{0x00, 0x11, 0x22, 0x33, 0x44, 0x24};
const std::array<std::uint8_t, 6> kCell{0x02, 0xAD, 0x40, 0xC0, 0x00, 0x01};
const std::array<std::uint8_t, 6> kHidden{0x00, 0x11, 0x22, 0x33, 0x44, 0x0B};

// One entry of the channel list TLV. scan_body writes it as radio, channel, mode, a zero u16 and
// max, so each entry is 7 bytes. The malformed cases show the rules: radio 0 takes channels 1 to
// 14 (0, 15 and 36 are rejected), and radio 1 carries 36.
struct Chan {
    std::uint8_t radio = 0;
    std::uint8_t channel = 0;
    // Any mode value above the two bits (for example 0x04) makes the command malformed.
    std::uint8_t mode = 0;  // bit 0 passive, bit 1 filter off
    // The dwell test reads this as milliseconds: entries of 40 and 60 hold the response back until
    // 100 ms have passed. The zero u16 written before it may not exceed it, since 50 before 20 is
    // rejected.
    std::uint16_t max = 100;
};

// One SSID TLV. It is serialized as max, the text, then a closing zero byte. Empty text with max
// 32 acts as a wildcard beside a name. Text of 33 bytes is rejected, while 32 bytes is accepted.
struct Ssid {
    std::string text;
    std::uint8_t max = 0;
};

// A scan command body as the host builds it: BSS mode, BSSID, SSID TLVs, probes, then the channel list.
std::vector<std::uint8_t> scan_body(std::vector<Chan> chans, std::vector<Ssid> ssids = {}, std::uint8_t mode = 3,
                                    std::array<std::uint8_t, 6> bssid = {}) {
    Bytes b;
    // Mode 3 (the default) reports both kinds of network. Mode 1 drops the ad hoc cell, and mode 2
    // keeps only the cell. A BSSID given here limits the report to that network.
    b.u8(mode).raw(bssid);
    for (const Ssid& s : ssids) {
        Bytes v;
        // The trailing zero is required: an SSID TLV without it fails with "closing zero".
        v.u8(s.max).raw(std::vector<std::uint8_t>(s.text.begin(), s.text.end())).u8(0);
        b.tlv(0x0112, v);
    }
    // The probe count is fixed at 2, which the firmware keeps as ask.probes.
    b.tlv(0x0102, Bytes{}.u16(2));
    Bytes list;
    for (const Chan& c : chans) list.u8(c.radio).u8(c.channel).u8(c.mode).u16(0).u16(c.max);
    // The channel list is written last. A probes TLV placed after it is rejected as "out of
    // order".
    b.tlv(0x0101, list);
    return b;
}

// The records of a scan response: BSSID, signal, SSID element and the channel/band byte pairs.
struct Record {
    // bssid, signal and ssid come from the record itself. band and channel come from the separate
    // channel/band TLV that follows the records, matched by index.
    std::array<std::uint8_t, 6> bssid{};
    std::uint8_t signal = 0;
    std::string ssid;
    std::uint8_t band = 0;
    std::uint8_t channel = 0;
};

// at is where the response body starts after the 8-byte header. The background query passes 12
// because a u32 report condition comes first. The body is a u16 size, a u8 set count, the records,
// then the two TLVs.
std::vector<Record> records_of(const Response& r, std::size_t at = 8) {
    std::vector<Record> out;
    const std::uint16_t size = r.u16(at);
    const std::uint8_t sets = r.u8(at + 2);
    std::size_t pos = at + 3;
    // size counts only the record bytes, not the size word or the set count. In the first test,
    // the expected body is u16(record.size()), then 1, then the record.
    const std::size_t end = pos + size;
    // Parsing stops at the claimed set count or when no whole length word is left before end. A
    // set count larger than the records present therefore cannot walk past the record area.
    for (std::uint8_t i = 0; i < sets && pos + 2 <= end; ++i) {
        const std::uint16_t length = r.u16(pos);
        Record rec;
        for (int k = 0; k < 6; ++k) rec.bssid[k] = r.u8(pos + 2 + k);
        rec.signal = r.u8(pos + 8);
        // 19 is 6 for the BSSID, 1 for the signal, 8 for the timestamp, 2 for the interval and 2
        // for the capability. The SSID is only read when the element there has id 0.
        const std::size_t ssid_at = pos + 2 + 19;  // behind timestamp, interval and capability
        if (r.u8(ssid_at) == 0)
            for (int k = 0; k < r.u8(ssid_at + 1); ++k) rec.ssid.push_back(static_cast<char>(r.u8(ssid_at + 2 + k)));
        out.push_back(rec);
        // The length word excludes itself. For example, the bravo record is 47 bytes with length
        // 45, so pos moves by 47.
        pos += 2 + length;
    }
    // TSF TLV, then the channel/band TLV.
    const std::size_t band_tlv = end + 4 + 8 * out.size();
    EXPECT_EQ(r.u16(end), 0x0113);
    EXPECT_EQ(r.u16(band_tlv), 0x012a);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].band = r.u8(band_tlv + 4 + 2 * i);
        out[i].channel = r.u8(band_tlv + 5 + 2 * i);
    }
    return out;
}

// Every test starts from five networks. Alpha is on 1, bravo on 6, the ad hoc cell and the hidden
// network both on 11 (2.4 GHz), and charlie on 36 (5 GHz). The firmware is rebuilt from this
// config and initialised before each test.
class ScanTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareConfig config;
        // The last argument true marks the ad hoc cell. The tests later filter it with BSS modes 1
        // and 2.
        config.neighbourhood = {make_network(kAp1, "alpha", kRadio24GHz, 1, 40),
                                make_network(kAp6, "bravo", kRadio24GHz, 6, 55),
                                make_network(kAp36, "charlie", kRadio5GHz, 36, 70),
                                make_network(kCell, "cell", kRadio24GHz, 11, 60, true)};
        RadioNetwork hidden = make_network(kHidden, "secret", kRadio24GHz, 11, 65);
        // A hidden network answers a probe only for its own name. An empty SSID is reported when
        // only its beacon is heard.
        hidden.hidden = true;
        config.neighbourhood.push_back(hidden);
        // Index 2 is charlie. Without a DS element its record ends after the rates element, which
        // the band test measures.
        config.neighbourhood[2].ds_element = false;
        config.radar_channels = {52};
        make(config);
        init();
    }
    // Keeps the order of the records, so comparisons also check the order of the reports.
    std::vector<std::array<std::uint8_t, 6>> bssids(const std::vector<Record>& records) {
        std::vector<std::array<std::uint8_t, 6>> out;
        for (const Record& r : records) out.push_back(r.bssid);
        return out;
    }
};

TEST_F(ScanTest, APassiveScanOfOneChannelAnswersItsBeaconInTheResponseLayout) {
    // Advancing 1,000,000 ns gives a 64-bit timestamp of 1000 us, written below as u32(1000) then
    // u32(0).
    machine.advance(1'000'000);  // 1 ms: the timestamps carry 1000 us
    // The response code is the command code 0x0006 with 0x8000 added.
    const Response r = send(0x0006, scan_body({{0, 6, 1}}));
    EXPECT_EQ(r.code(), 0x8006);
    EXPECT_EQ(r.result(), 0);
    // Record: length, BSSID, signal 55, timestamp, interval 100, capability ESS, SSID, rates, extended rates, DS.
    const std::vector<std::uint8_t> record = Bytes{}
                                                 .u16(2 + 6 + 1 + 8 + 2 + 2 + 7 + 10 + 3 + 6 - 2)
                                                 .raw(kAp6)
                                                 .u8(55)
                                                 .u32(1000)
                                                 .u32(0)
                                                 .u16(100)
                                                 .u16(0x0001)
                                                 .raw(std::vector<std::uint8_t>{0, 5, 'b', 'r', 'a', 'v', 'o'})
                                                 .raw(std::vector<std::uint8_t>{1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C,
                                                                                0x12, 0x18, 0x24})
                                                 .raw(std::vector<std::uint8_t>{3, 1, 6})
                                                 .raw(std::vector<std::uint8_t>{50, 4, 0x30, 0x48, 0x60, 0x6C});
    // After the record come the TSF TLV (8 bytes for the single record) and the channel/band TLV,
    // holding band 0x40 and channel 6 for the passive scan of channel 6.
    const std::vector<std::uint8_t> expected = Bytes{}
                                                   .u16(static_cast<std::uint16_t>(record.size()))
                                                   .u8(1)
                                                   .raw(record)
                                                   .u16(0x0113)
                                                   .u16(8)
                                                   .u32(1000)
                                                   .u32(0)
                                                   .u16(0x012a)
                                                   .u16(2)
                                                   .u8(0x40)
                                                   .u8(6);
    // The 8-byte header comes first, so the whole body after it must match byte for byte.
    ASSERT_EQ(r.size(), 8 + expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 8, r.bytes.end()), expected);
}

TEST_F(ScanTest, OnlyTheListedChannelsOfTheirBandAreReportedOnceEach) {
    struct Case {
        std::vector<Chan> chans;
        std::vector<std::array<std::uint8_t, 6>> want;
    } cases[] = {
        {{{0, 1}}, {kAp1}},
        {{{1, 36}}, {kAp36}},
        {{{0, 1}, {0, 6}, {1, 36}}, {kAp1, kAp6, kAp36}},
        {{{0, 2}}, {}},                  // nobody on channel 2
        {{{0, 6}, {0, 6}}, {kAp6}},      // a channel listed twice reports its network once
        {{{0, 11}}, {kCell}},            // the hidden network answers no broadcast probe; its beacon is heard
    };
    // Each case is a separate scan on the same fixture, so no case depends on an earlier one.
    for (const Case& c : cases) {
        const auto recs = records_of(send(0x0006, scan_body(c.chans)));
        // Channel 11 also carries the hidden network. Its case therefore checks both records here
        // instead of the want list, which names only the cell.
        if (c.chans[0].channel == 11) {
            ASSERT_EQ(recs.size(), 2u);
            EXPECT_EQ(recs[0].bssid, kCell);
            EXPECT_EQ(recs[1].bssid, kHidden);
            EXPECT_EQ(recs[1].ssid, "");
            // This active scan got no probe response from the hidden network, so its record is the
            // beacon (0x40) and has an empty SSID.
            EXPECT_EQ(recs[1].band, 0x40);  // a beacon
            continue;
        }
        EXPECT_EQ(bssids(recs), c.want) << "first channel " << int(c.chans[0].channel);
    }
}

TEST_F(ScanTest, TheBandByteSaysBeaconOrProbeResponseAndFiveGigahertz) {
    // On 5 GHz the active scan gives 0x81 (probe response plus 5 GHz) and the passive scan gives
    // 0x41 (beacon plus 5 GHz). On 2.4 GHz the same cases give 0x80 and 0x40.
    const auto active = records_of(send(0x0006, scan_body({{1, 36, 0}})));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].band, 0x81);
    EXPECT_EQ(active[0].channel, 36);
    const auto passive = records_of(send(0x0006, scan_body({{1, 36, 1}})));
    ASSERT_EQ(passive.size(), 1u);
    EXPECT_EQ(passive[0].band, 0x41);
    // 5 GHz network without a DS element: the record ends with the rates element.
    const Response r = send(0x0006, scan_body({{1, 36, 1}}));
    // Offset 11 is the first record's length word: 8 header bytes, 2 size bytes, 1 set count. 38
    // is 40 record bytes minus 2, with 9 for "charlie" and 10 for the rates element.
    EXPECT_EQ(r.u16(11), 2 + 6 + 1 + 8 + 2 + 2 + 9 + 10 - 2);
}

TEST_F(ScanTest, SsidModeAndBssidFiltersChooseWhatIsReported) {
    // A probe for the hidden name gets its probe response, with the name.
    auto recs = records_of(send(0x0006, scan_body({{0, 11}}, {{"secret", 0}})));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].bssid, kHidden);
    EXPECT_EQ(recs[0].ssid, "secret");
    EXPECT_EQ(recs[0].band, 0x80);
    // Listening only: the hidden name is never heard, so a filter for it finds nothing.
    EXPECT_TRUE(records_of(send(0x0006, scan_body({{0, 11, 1}}, {{"secret", 0}}))).empty());
    // A wildcard beside a name: everything heard.
    recs = records_of(send(0x0006, scan_body({{0, 1}, {0, 6}}, {{"bravo", 0}, {"", 32}})));
    EXPECT_EQ(bssids(recs), (std::vector{kAp1, kAp6}));
    // A name alone: only that network.
    recs = records_of(send(0x0006, scan_body({{0, 1}, {0, 6}}, {{"bravo", 0}})));
    EXPECT_EQ(bssids(recs), (std::vector{kAp6}));
    // BSS mode 1 leaves the ad hoc cell out, mode 2 keeps it alone.
    EXPECT_EQ(bssids(records_of(send(0x0006, scan_body({{0, 11}}, {}, 1)))), (std::vector{kHidden}));
    EXPECT_EQ(bssids(records_of(send(0x0006, scan_body({{0, 11}}, {}, 2)))), (std::vector{kCell}));
    // A BSSID: that network only.
    EXPECT_EQ(bssids(records_of(send(0x0006, scan_body({{0, 1}, {0, 6}}, {}, 3, kAp6)))), (std::vector{kAp6}));
    // Each scan sent in this test is recorded, seven in all. The last entry shows the BSSID
    // filter's outcome and the probe count from scan_body.
    ASSERT_EQ(fw->state().radio.scans.size(), 7u);
    EXPECT_EQ(fw->state().radio.scans.back().reported, (std::vector{kAp6}));
    EXPECT_EQ(fw->state().radio.scans.back().ask.probes, 2);
}

TEST_F(ScanTest, AThirtyTwoByteSsidAndAnAdjacentChannelNeedTheFilterOff) {
    RadioNetwork wide = make_network(kAp1, std::string(32, 'w'), kRadio24GHz, 3, 30);
    wide.heard_on_adjacent = true;
    // Replacing the networks leaves only this one, on channel 3, to be heard.
    fw->state().radio.networks = {wide};
    auto recs = records_of(send(0x0006, scan_body({{0, 3}})));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ssid, std::string(32, 'w'));
    // With the filter on, a network heard from an adjacent channel is dropped.
    EXPECT_TRUE(records_of(send(0x0006, scan_body({{0, 4}}))).empty());
    // Mode bit 1 turns the filter off. The record then reports the network's own channel 3, not
    // the scanned channel 4.
    recs = records_of(send(0x0006, scan_body({{0, 4, 2}})));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].channel, 3);
}

TEST_F(ScanTest, AResponseStaysWithinAHundredSetsAndTheCommandBuffer) {
    std::vector<RadioNetwork> crowd;
    for (int i = 0; i < 120; ++i) {
        // Empty SSIDs, no rates and no DS element keep each record small, so the 120 networks
        // press against both limits.
        RadioNetwork n = make_network({0x00, 0x22, 0, 0, 0, static_cast<std::uint8_t>(i)}, "", kRadio24GHz, 1, 70);
        n.rates.clear();
        n.ds_element = false;
        crowd.push_back(n);
    }
    fw->state().radio.networks = crowd;
    const Response r = send(0x0006, scan_body({{0, 1}}));
    // The firmware has to stop adding records before the response passes 2048 bytes or 100 sets.
    // Offset 10 is the set count, and records_of must find exactly that many records.
    EXPECT_LE(r.size(), 2048);
    EXPECT_LE(r.u8(10), 100);
    EXPECT_GT(r.u8(10), 0);
    EXPECT_EQ(records_of(r).size(), r.u8(10));
    // With room to spare the set count still stops at 100.
    ScanAsk ask;
    ask.channels = {ScanChannel{0, 1, 0, 0, 100}};
    std::vector<std::array<std::uint8_t, 6>> reported;
    // Called directly with a much larger size limit, the count still stops at 100. reported
    // receives exactly the BSSIDs that were included.
    const auto body = scan_response_body(hear(crowd, ask), {}, 0, 100000, reported);
    // body has no 8-byte header, so byte 2 is the set count right after the u16 size.
    EXPECT_EQ(body[2], 100);
    EXPECT_EQ(reported.size(), 100u);
}

TEST_F(ScanTest, FaultSwitchesBreakTheResponseWhereTheyName) {
    auto& faults = fw->state().radio.faults;
    faults.claimed_sets = 101;
    EXPECT_EQ(send(0x0006, scan_body({{0, 6}})).u8(10), 101);
    // Assigning {} clears every fault switch before the next one is set, so each fault is checked
    // on its own.
    faults = {};
    // The clean response is the baseline: each fault below is measured as a difference from it.
    const Response clean = send(0x0006, scan_body({{0, 6}}));
    faults.element_past_record = true;
    Response r = send(0x0006, scan_body({{0, 6}}));
    // The extended rates {50, 4, ...} are the last element: their length now runs 10 bytes past the record.
    const std::size_t record_end = 11 + 2 + r.u16(11);
    EXPECT_EQ(r.u16(11), clean.u16(11));
    EXPECT_EQ(r.u8(record_end - 6), 50);
    // The element length goes from 4 to 14 while the record length is unchanged, so the element
    // claims 10 bytes beyond its record.
    EXPECT_EQ(r.u8(record_end - 5), 14);
    faults = {};
    faults.record_past_response = true;
    r = send(0x0006, scan_body({{0, 6}}));
    // Here only the record's length word grows, by 200. The size word of the record area stays as
    // in the clean response.
    EXPECT_EQ(r.u16(11), clean.u16(11) + 200);
    EXPECT_EQ(r.u16(8), clean.u16(8));
    faults = {};
    faults.descript_size_past_response = true;
    r = send(0x0006, scan_body({{0, 6}}));
    // The size word claims 500 more bytes, but no bytes are added to the response.
    EXPECT_EQ(r.u16(8), clean.u16(8) + 500);
    EXPECT_EQ(r.size(), clean.size());
    faults = {};
    faults.tlv_past_response = true;
    r = send(0x0006, scan_body({{0, 6}}));
    // The last TLV is the channel/band TLV: type, length, then one band/channel pair. Its length
    // word at size minus 4 claims 2 + 40, which runs 40 bytes past the response.
    EXPECT_EQ(r.u16(r.size() - 4), 2 + 40);
}

TEST_F(ScanTest, MalformedScanCommandsAreProtocolErrors) {
    struct Case {
        std::vector<std::uint8_t> body;
        std::string error;
    } cases[] = {
        {Bytes{}.u8(3).zeros(6), "no channel list"},
        {Bytes{}.u8(0).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(0).u16(100)), "BSS mode 0"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(36).u8(0).u16(0).u16(100)), "channel 36"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(0).u16(100)).tlv(0x0102, Bytes{}.u16(2)),
         "out of order"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0112, Bytes{}.u8(0).u8('a')).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(0).u16(100)),
         "closing zero"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(0)), "no whole number"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(50).u16(20)), "times"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(15).u8(0).u16(0).u16(100)), "channel 15"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(0).u8(0).u16(0).u16(100)), "channel 0"},
        {Bytes{}.u8(3).zeros(6).tlv(0x0101, Bytes{}.u8(0).u8(1).u8(4).u16(0).u16(100)), "scan mode 0x04"},
        {Bytes{}.u8(3).zeros(6)
             .tlv(0x0112, Bytes{}.u8(0).raw(std::vector<std::uint8_t>(33, 'x')).u8(0))
             .tlv(0x0101, Bytes{}.u8(0).u8(1).u8(0).u16(0).u16(100)),
         "SSID of 33 bytes"},
    };
    // Each malformed body must give the malformed result and log the named error. The expected
    // error follows the case.
    for (const Case& c : cases) {
        EXPECT_EQ(send(0x0006, c.body).result(), kResultMalformed) << c.error;
        expect_errors({c.error});
    }
    // The edges that are sound: channel 14, a 32-byte SSID.
    EXPECT_EQ(send(0x0006, scan_body({{0, 14}}, {{std::string(32, 'x'), 0}})).result(), 0);
}

TEST_F(ScanTest, ScanTakesItsDwellTimeWhenAsked) {
    fw->state().radio.scan_takes_dwell_time = true;
    in.clear();
    // The frame is handed straight to the firmware, so the test can check that nothing has reached
    // the host yet.
    fw->handle_host_command(frame(0x0006, scan_body({{0, 1, 0, 40}, {0, 2, 0, 60}})));
    EXPECT_TRUE(in.empty());
    // The two channels take 40 + 60 = 100 ms. At 99 ms the response is still held back; it arrives
    // only once the last millisecond has passed.
    machine.advance(99'000'000);
    EXPECT_TRUE(in.empty());
    machine.advance(1'000'000);
    ASSERT_EQ(in.size(), 1u);
}

TEST_F(FirmwareTest, DomainInfoKeepsTheCountryAndSubBands) {
    init();
    // Set: action 1, TLV 7 of length 3 x (2 + 1), "US ", (1, 11, 20), (36, 1, 17).
    const std::vector<std::uint8_t> set = Bytes{}.u16(1).u16(7).u16(9).raw(std::vector<std::uint8_t>{
        'U', 'S', ' ', 1, 11, 20, 36, 1, 17});
    Response r = send(0x005B, set);
    EXPECT_EQ(r.result(), 0);
    // 23 is the 8-byte header plus the 15 bytes of the set, which the response echoes.
    EXPECT_EQ(r.size(), 23);
    ASSERT_TRUE(fw->state().radio.domain.has_value());
    EXPECT_EQ(fw->state().radio.domain->sub_bands.size(), 2u);
    r = send(0x005B, Bytes{}.u16(0));
    EXPECT_EQ(r.size(), 23);
    std::vector<std::uint8_t> got = set;
    got[0] = 0;  // the get's action
    // A get returns the stored set as it was received, with action 0 in place of action 1.
    EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 8, r.bytes.end()), got);
    // An empty set is the action alone.
    EXPECT_EQ(send(0x005B, Bytes{}.u16(1)).result(), 0);
    EXPECT_TRUE(fw->state().radio.domain->sub_bands.empty());
    // 84 sub-bands, a wrong type, a length that is no multiple of 3.
    Bytes many;
    // Length 3 × 85 holds the country plus 84 triplets, one more than the firmware accepts. The
    // next body, with 83 triplets, is accepted.
    many.u16(1).u16(7).u16(3 * 85).raw(std::vector<std::uint8_t>{'U', 'S', ' '});
    for (int i = 0; i < 84; ++i) many.u8(static_cast<std::uint8_t>(i + 1)).u8(1).u8(20);
    EXPECT_EQ(send(0x005B, many).result(), kResultMalformed);
    expect_errors({"84 sub-bands"});
    Bytes most;
    most.u16(1).u16(7).u16(3 * 84).raw(std::vector<std::uint8_t>{'U', 'S', ' '});
    for (int i = 0; i < 83; ++i) most.u8(static_cast<std::uint8_t>(i + 1)).u8(1).u8(20);
    EXPECT_EQ(send(0x005B, most).result(), 0);
    EXPECT_EQ(fw->state().radio.domain->sub_bands.size(), 83u);
    // A type of 8 and a length of 5 are rejected. The length is checked against whole three-byte
    // groups.
    EXPECT_EQ(send(0x005B, Bytes{}.u16(1).u16(8).u16(6).raw(std::vector<std::uint8_t>{'U', 'S', ' ', 1, 11, 20}))
                  .result(),
              kResultMalformed);
    expect_errors({"domain TLV type 0x0008"});
    EXPECT_EQ(send(0x005B, Bytes{}.u16(1).u16(7).u16(5).raw(std::vector<std::uint8_t>{'U', 'S', ' ', 1, 11})).result(),
              kResultMalformed);
    expect_errors({"domain TLV length 5"});
}

TEST_F(FirmwareTest, SpectrumManagementCommandsKeepWhatTheyCarry) {
    init();
    // TPC information: {32, 2, channel 36, constraint 3}, {33, 2, 5, 20}.
    EXPECT_EQ(send(0x005F, Bytes{}.u16(32).u16(2).u8(36).u8(3).u16(33).u16(2).u8(5).u8(20)).size(), 20);
    EXPECT_EQ((*fw->state().radio.tpc_power_capability), (std::array<std::uint8_t, 2>{5, 20}));
    EXPECT_EQ((*fw->state().radio.tpc_local_constraint), (std::array<std::uint8_t, 2>{36, 3}));
    // The same two elements in the other order are rejected.
    send(0x005F, Bytes{}.u16(33).u16(2).u8(5).u8(20).u16(32).u16(2).u8(36).u8(3));
    expect_errors({"TLVs are not"});
    // TPC request: nine bytes back, the firmware's own when it has them.
    fw->state().radio.tpc_answer = std::array<std::uint8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The nine bytes of tpc_answer come back at offsets 8 to 16 of the reply.
    const Response tpc = send(0x0060, Bytes{}.zeros(9));
    EXPECT_EQ(tpc.size(), 17);
    EXPECT_EQ(tpc.u8(8), 1);
    EXPECT_EQ(tpc.u8(16), 9);
    // Channel switch announcement {mode, channel, count}.
    EXPECT_EQ(send(0x0061, Bytes{}.u8(1).u8(40).u8(5)).size(), 11);
    ASSERT_EQ(fw->state().radio.channel_switch_announcements.size(), 1u);
    EXPECT_EQ(fw->state().radio.channel_switch_announcements[0], (std::array<std::uint8_t, 3>{1, 40, 5}));
}

TEST_F(FirmwareTest, AMeasurementIsReportedReadyAndItsReportNamesRadar) {
    FirmwareConfig config;
    config.radar_channels = {52};
    make(config);
    init();
    const MacAddress mac = fw->state().interfaces[0].mac;
    // Own MAC, token 7, mode 0, type 0 basic, channel 52, start 0, duration 60000.
    const std::vector<std::uint8_t> request =
        Bytes{}.raw(mac).u8(7).u8(0).u32(0).u8(52).zeros(8).u16(60000);
    const Response r = send(0x0062, request);
    EXPECT_EQ(r.size(), 31);
    EXPECT_EQ(r.result(), 0);
    in.clear();
    // The readiness event (0x0016) is raised once measurement_time_ns has passed.
    machine.advance(fw->state().radio.measurement_time_ns);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(ByteReader(in[0].bytes).u32(0), kTypeEvent);
    EXPECT_EQ(ByteReader(in[0].bytes).u16(4), 0x0016);
    // The report request is 31 bytes. Each field of the reply is read at 8 plus its offset into
    // the report.
    const Response report = send(0x0063, Bytes{}.raw(mac).zeros(25));
    EXPECT_EQ(report.size(), 39);
    EXPECT_EQ(report.u8(8 + 6), 7);      // token
    EXPECT_EQ(report.u8(8 + 7), 0);      // report mode
    EXPECT_EQ(report.u8(8 + 12), 52);    // channel
    EXPECT_EQ(report.u16(8 + 21), 60000);
    EXPECT_EQ(report.u8(8 + 23), 0x08);  // radar
    // Dialog token 0 is rejected.
    send(0x0062, Bytes{}.raw(mac).u8(0).u8(0).u32(0).u8(52).zeros(8).u16(60000));
    expect_errors({"dialog token 0"});
}

TEST_F(FirmwareTest, CoexistenceReportAndBeamformingFollowTheirLayouts) {
    init();
    // {72, 1, intolerant}, {73, 1 + 3, class 32, channels 1, 2, 3}: size 8 + 3 + 6.
    EXPECT_EQ(send(0x00E9, Bytes{}.u8(72).u8(1).u8(0x02).u8(73).u8(4).u8(32).u8(1).u8(2).u8(3)).size(), 17);
    ASSERT_EQ(fw->state().radio.coex_reports.size(), 1u);
    // Length 5 does not match the three channels that follow, so the element is rejected.
    send(0x00E9, Bytes{}.u8(72).u8(1).u8(0x02).u8(73).u8(5).u8(32).u8(1).u8(2).u8(3));
    expect_errors({"second element 73 of length 5"});
    send(0x00E9, Bytes{}.u8(72).u8(1).u8(0x02).u8(73).u8(3).u8(33).u8(14).u8(15));
    expect_errors({"intolerant channel outside 1-14"});
    // Beamforming: action 2 set for a peer (u16 at 18), action 3 set (three bytes at 20-22), action 3 get lists.
    const std::vector<std::uint8_t> peer{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    // The request body is action, u16 1, peer MAC, the u16 value and three zero bytes: 15 bytes.
    // Offset 18 is 8 + 2 + 2 + 6.
    Response r = send(0x0104, Bytes{}.u16(2).u16(1).raw(peer).u16(0x1234).zeros(3));
    EXPECT_EQ(r.size(), 23);
    EXPECT_EQ(r.u16(18), 0x1234);
    // Action 3 with u16 1 sets the three bytes for the peer. They sit at offsets 20 to 22, after
    // the zero u16.
    send(0x0104, Bytes{}.u16(3).u16(1).raw(peer).u16(0).u8(7).u8(8).u8(9));
    // Action 3 with u16 0 reads back the list. Offset 12 holds the entry count. Each entry starts
    // at 13 with the peer MAC, then two bytes, then the three stored bytes at 13 + 8 to 13 + 10.
    r = send(0x0104, Bytes{}.u16(3).u16(0).zeros(11));
    EXPECT_EQ(r.u8(12), 1);
    EXPECT_EQ(r.u8(13), 0x02);
    EXPECT_EQ(r.u8(13 + 5), 0x01);
    EXPECT_EQ(r.u8(13 + 8), 7);
    EXPECT_EQ(r.u8(13 + 10), 9);
    send(0x0104, Bytes{}.u16(5).u16(0).zeros(11));
    expect_errors({"beamforming action 5"});
}

TEST_F(ScanTest, TheBackgroundScanLooksForDirectGroupsAndItsQueryAnswersThem) {
    RadioNetwork go = make_network({0x02, 0xD1, 0, 0, 0, 0x06}, "DIRECT-xy", kRadio24GHz, 6, 45);
    fw->state().radio.networks.push_back(go);
    // After the configuration, the report event is raised once this delay has passed.
    fw->state().radio.bg_report_delay_ns = 5'000'000;
    // Action 1, enable, BSS type 3, 3 channels, reserved, 100, 1, 1, 10; SSID {0, "DIRECT-"}; 11, 6, 1; probes 2.
    Bytes chans;
    for (std::uint8_t c : {11, 6, 1}) chans.u8(0).u8(c).u8(0).u16(0).u16(10);
    // The SSID TLV has no closing zero here, unlike the one-shot scan. Its "DIRECT-" value picks
    // out DIRECT-xy and leaves out the other networks on channels 1, 6 and 11.
    const std::vector<std::uint8_t> config = Bytes{}
                                                 .u16(1)
                                                 .u8(1)
                                                 .u8(3)
                                                 .u8(3)
                                                 .zeros(3)
                                                 .u32(100)
                                                 .u32(1)
                                                 .u32(1)
                                                 .u16(10)
                                                 .tlv(0x0112, Bytes{}.u8(0).raw(std::vector<std::uint8_t>{
                                                                  'D', 'I', 'R', 'E', 'C', 'T', '-'}))
                                                 .tlv(0x0101, chans)
                                                 .tlv(0x0102, Bytes{}.u16(2));
    EXPECT_EQ(send(0x006B, config).result(), 0);
    EXPECT_TRUE(fw->state().radio.bg_enabled);
    in.clear();
    machine.advance(5'000'000);
    ASSERT_EQ(in.size(), 1u);
    // 0x0018 is the report event, which also follows the peer event in the Wi-Fi Direct test.
    EXPECT_EQ(ByteReader(in[0].bytes).u16(4), 0x0018);
    const Response q = send(0x006C, Bytes{}.u8(1));
    EXPECT_EQ(q.code(), 0x806C);
    EXPECT_EQ(q.u32(8), 1u);  // report condition
    // Records start at 12 because a u32 report condition comes first in the reply.
    const auto recs = records_of(q, 12);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ssid, "DIRECT-xy");
    // Disabled: the query finds nothing.
    send(0x006B, Bytes{}.u16(1).u8(0).u8(3).u8(1).zeros(3).u32(100).u32(0).u32(0).u16(0));
    // Offset 14 is the set count once the u32 condition and the size word are skipped.
    EXPECT_EQ(send(0x006C, Bytes{}.u8(1)).u8(14), 0);
    // Channels per scan must match the number of channels in the list: 2 for 3 channels is
    // rejected.
    send(0x006B, Bytes{}.u16(1).u8(1).u8(3).u8(2).zeros(3).u32(100).u32(1).u32(1).u16(10).tlv(0x0101, chans));
    expect_errors({"channels per scan 2 for 3 channels"});
    // A device whose channel the host does not know: one entry with channel 0, skipped by the firmware.
    const Response unknown = send(0x006B, Bytes{}.u16(1).u8(1).u8(3).u8(1).zeros(3).u32(100).u32(1).u32(1).u16(10).tlv(
                                              0x0101, Bytes{}.u8(0).u8(0).u8(0).u16(0).u16(10)));
    EXPECT_EQ(unknown.result(), 0);
    EXPECT_EQ(send(0x006C, Bytes{}.u8(1)).u8(14), 0);
}

TEST_F(ScanTest, AWifiDirectBackgroundScanReportsTheGroupsItFindsAsPeers) {
    fw->state().radio.networks.push_back(make_network({0x02, 0xD1, 0, 0, 0, 0x06}, "DIRECT-xy", kRadio24GHz, 6, 45));
    fw->state().radio.bg_report_delay_ns = 1'000'000;
    fw->state().radio.bg_peer_reports = true;
    Bytes chans;
    for (std::uint8_t c : {11, 6, 1}) chans.u8(0).u8(c).u8(0).u16(0).u16(10);
    // Sent with the Wi-Fi Direct BSS type. With bg_peer_reports on, each group found is also
    // raised as a peer.
    send(0x006B,
         Bytes{}.u16(1).u8(1).u8(3).u8(3).zeros(3).u32(100).u32(1).u32(1).u16(10).tlv(
             0x0112, Bytes{}.u8(0).raw(std::vector<std::uint8_t>{'D', 'I', 'R', 'E', 'C', 'T', '-'})).tlv(0x0101, chans),
         kBssTypeWifiDirect, 0);
    in.clear();
    machine.advance(1'000'000);
    ASSERT_EQ(in.size(), 2u);
    // The peer first (event 0x49, type 14, from the group's BSSID on channel 6), then the report (0x18).
    EXPECT_EQ(ByteReader(in[0].bytes).u32(4), 0x02000049u);
    EXPECT_EQ(ByteReader(in[0].bytes).u16(10), 14);
    // The transmitter field at 14 ends in 0x06, like the group's BSSID. Offset 27 is the channel,
    // as in the next test's layout.
    EXPECT_EQ(ByteReader(in[0].bytes).u8(14 + 5), 0x06);
    EXPECT_EQ(ByteReader(in[0].bytes).u8(27), 6);
    EXPECT_EQ(ByteReader(in[1].bytes).u32(4), 0x02000018u);
}

TEST_F(FirmwareTest, PeerDetectAndChannelSwitchEventsCarryTheirBodies) {
    init();
    PeerReport peer;
    peer.transmitter = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    peer.network = make_network({0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB}, "DIRECT-pq", kRadio24GHz, 6, 50);
    peer.network.rates.clear();
    peer.network.ds_element = false;
    in.clear();
    fw->raise_peer_detected(0x02, 0, peer);
    ASSERT_EQ(in.size(), 1u);
    const ByteReader e(in[0].bytes);
    EXPECT_EQ(e.u32(4), 0x02000049u);
    // Body: length 6 + 28 + SSID element (11), type 14, 0, then the payload.
    EXPECT_EQ(e.u16(8), 6 + 28 + 11);
    EXPECT_EQ(e.u16(10), 14);
    EXPECT_EQ(e.u8(14), 0x02);       // transmitter
    EXPECT_EQ(e.u8(20), 0x02);       // BSSID
    EXPECT_EQ(e.u8(26), 0);          // band
    EXPECT_EQ(e.u8(27), 6);          // channel
    EXPECT_EQ(e.u8(28), 50);         // signal
    EXPECT_EQ(e.u8(29), 5);          // probe response
    EXPECT_EQ(e.u16(38), 100);       // beacon interval
    EXPECT_EQ(e.u8(42), 0);          // SSID element
    // The length word at 8 counts itself, so the frame is those 45 bytes after the first 8.
    EXPECT_EQ(in[0].bytes.size(), 8u + 45);
    // cut_body_to trims the frame to 20 body bytes but leaves the length word claiming all 45.
    peer.cut_body_to = 20;
    fw->raise_peer_detected(0x02, 0, peer);
    EXPECT_EQ(in[1].bytes.size(), 8u + 20);
    EXPECT_EQ(ByteReader(in[1].bytes).u16(8), 45);  // the length word still claims the whole report
    // The channel switch event is 4 bytes plus 8 bytes, with channel 40 at byte 6 and count 5 at
    // byte 7 of those 8.
    fw->raise_channel_switch_announcement(0, 0, 1, 40, 5);
    ASSERT_EQ(in.size(), 3u);
    // 8 bytes counted with the event word: byte 6 the channel, byte 7 the count.
    EXPECT_EQ(in[2].bytes.size(), 4u + 8);
    EXPECT_EQ(in[2].bytes[4 + 6], 40);
    EXPECT_EQ(in[2].bytes[4 + 7], 5);
}

// The elements the neighbourhood is described with, where the host's parsers read them.
TEST(RadioElements, SecurityAndHtElementsPutTheirFieldsWhereTheHostReadsThem) {
    const std::uint8_t ccmp_tkip[] = {4, 2};
    const std::uint8_t psk[] = {2};
    // RSN: id 48, pairwise count at element offset 8, suites from 10 (00 0F AC 04 first).
    const auto rsn = rsn_element(4, ccmp_tkip, psk, 0x0001);
    EXPECT_EQ(rsn[0], 48);
    EXPECT_EQ(rsn[1], rsn.size() - 2);
    EXPECT_EQ(rsn[8], 2);
    EXPECT_EQ(std::vector<std::uint8_t>(rsn.begin() + 10, rsn.begin() + 18),
              (std::vector<std::uint8_t>{0x00, 0x0F, 0xAC, 0x04, 0x00, 0x0F, 0xAC, 0x02}));
    // The AKM type byte at 15 + 4 x pairwise count, the capabilities behind the AKM list.
    EXPECT_EQ(rsn[15 + 4 * 2], 2);
    // The capability word 0x0001 is written little-endian in the last two bytes, so its 0x01 comes
    // first.
    EXPECT_EQ(rsn[rsn.size() - 2], 0x01);
    // WPA: vendor element 00 50 F2 01, pairwise count at element offset 12, suites from 14.
    const auto wpa = wpa_element(2, ccmp_tkip, psk);
    EXPECT_EQ(std::vector<std::uint8_t>(wpa.begin(), wpa.begin() + 6),
              (std::vector<std::uint8_t>{0xDD, static_cast<std::uint8_t>(wpa.size() - 2), 0x00, 0x50, 0xF2, 0x01}));
    // Compared with RSN, the vendor OUI and type add 4 bytes, so the pairwise count moves from 8
    // to 12 and the suite list from 10 to 14.
    EXPECT_EQ(wpa[12], 2);
    EXPECT_EQ(std::vector<std::uint8_t>(wpa.begin() + 14, wpa.begin() + 18),
              (std::vector<std::uint8_t>{0x00, 0x50, 0xF2, 0x04}));
    // WMM: 26 bytes in all with parameters, 9 without; OUI and type 00 50 F2 02.
    EXPECT_EQ(wmm_element(true).size(), 26u);
    EXPECT_EQ(wmm_element(false).size(), 9u);
    const auto wmm = wmm_element(true);
    EXPECT_EQ(std::vector<std::uint8_t>(wmm.begin() + 2, wmm.begin() + 6),
              (std::vector<std::uint8_t>{0x00, 0x50, 0xF2, 0x02}));
    // HT capabilities 28 bytes in all (id 45), HT operation 24 (id 61) with the primary channel first.
    const auto cap = ht_capabilities_element(0x016E, 2);
    EXPECT_EQ(cap.size(), 28u);
    EXPECT_EQ(cap[0], 45);
    // The capability word 0x016E is stored little-endian at 2 and 3. With a second argument of 2,
    // bytes 5 and 6 are 0xFF and byte 7 is zero.
    EXPECT_EQ(cap[2], 0x6E);
    EXPECT_EQ(cap[3], 0x01);
    EXPECT_EQ(cap[5], 0xFF);
    EXPECT_EQ(cap[6], 0xFF);
    EXPECT_EQ(cap[7], 0x00);
    const auto op = ht_operation_element(36, 1);
    EXPECT_EQ(op.size(), 24u);
    EXPECT_EQ(op[0], 61);
    EXPECT_EQ(op[2], 36);
    EXPECT_EQ(op[3], 0x05);  // secondary above, any channel width
}

TEST(RadioElements, RegulatoryAndSpectrumElementsFollowTheirLayouts) {
    const std::array<std::uint8_t, 3> triplets[] = {{1, 11, 20}, {36, 4, 17}};
    // The two-letter country is padded with a space to three bytes, so the length is 3 + 2 × 3 =
    // 9.
    EXPECT_EQ(country_element("US", triplets),
              (std::vector<std::uint8_t>{7, 9, 'U', 'S', ' ', 1, 11, 20, 36, 4, 17}));
    EXPECT_EQ(power_constraint_element(3), (std::vector<std::uint8_t>{32, 1, 3}));
    EXPECT_EQ(channel_switch_element(1, 40, 5), (std::vector<std::uint8_t>{37, 3, 1, 40, 5}));
    // 0x0105 is written low byte first. The last argument 7 is written as a u16.
    EXPECT_EQ(quiet_element(2, 10, 0x0105, 7), (std::vector<std::uint8_t>{40, 6, 2, 10, 0x05, 0x01, 7, 0}));
    // An ad hoc cell carries its IBSS parameter set {6, 2, ATIM window}; its capability says IBSS.
    RadioNetwork cell = make_network(kCell, "c", kRadio24GHz, 11, 60, true);
    cell.atim_window = 0x0203;
    cell.rates.clear();
    // Zeroing the rates leaves the SSID, DS and IBSS elements after the 12 fixed bytes. Byte 10 is
    // the capability's low byte, after the 8-byte timestamp and 2-byte interval.
    const auto body = frame_body(cell, false, 0);
    EXPECT_EQ(body[10], 0x02);
    // The ATIM window 0x0203 appears little-endian as 0x03, 0x02 at the end of the IBSS element.
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin() + 12, body.end()),
              (std::vector<std::uint8_t>{0, 1, 'c', 3, 1, 11, 6, 2, 0x03, 0x02}));
}

}  // namespace wlan_fw_scan_test
}  // namespace wlan_fw_test
