// BSS descriptors from scan-response records and peer-detect payloads, the TLV lookup, and the beacon bodies in
// bcn_buf: literal bytes in, decoded fields and refusals out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/wlan_scan.h"
#include "core_fake_os.h"

namespace bss_descriptor_test {

using Bytes = std::vector<UCHAR>;

// One scan-response record: u16 length, BSSID 02:11:22:33:44:55, RSSI 0x3C, timestamp 1..8, interval 100, the
// capability, then the elements.
Bytes record(USHORT capability, const Bytes& elements) {
    Bytes r = {0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x3C, 1, 2, 3, 4, 5, 6, 7, 8, 100, 0,
               static_cast<UCHAR>(capability), static_cast<UCHAR>(capability >> 8)};
    r.insert(r.end(), elements.begin(), elements.end());
    const USHORT length = static_cast<USHORT>(r.size() - 2);
    r[0] = static_cast<UCHAR>(length);
    r[1] = static_cast<UCHAR>(length >> 8);
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes element(UCHAR id, UCHAR length, UCHAR fill = 0xA0) {
    Bytes e = {id, length};
    for (UCHAR i = 0; i < length; ++i) e.push_back(static_cast<UCHAR>(fill + i));
    return e;
}

Bytes vendor(std::initializer_list<UCHAR> oui_type, UCHAR length) {
    Bytes e(2 + oui_type.size());
    e[0] = 221;
    e[1] = length;
    std::copy(oui_type.begin(), oui_type.end(), e.begin() + 2);
    while (e.size() < static_cast<size_t>(length) + 2) e.push_back(0x5A);
    return e;
}

class BssDescriptorTest : public core_test::CoreFixture {
protected:
    void SetUp() override {
        register_core();
        // What the firmware start-up does first: an empty table and an empty beacon buffer.
        std::memset(static_cast<void*>(adapter->scan_table), 0, sizeof(cora_bss_descriptor) * CORA_MAX_SCAN_TABLE);
        adapter->bcn_buf_end = adapter->bcn_buf;
    }

    // Parses records from a heap copy of exactly their size, so a read past the end is caught by the sanitizer.
    cora_status parse(const Bytes& bytes, bss_descriptor& desc, ULONG* left_after = nullptr,
                      size_t* consumed = nullptr) {
        owned = std::make_unique<UCHAR[]>(bytes.size());
        std::memcpy(owned.get(), bytes.data(), bytes.size());
        UCHAR* cursor = owned.get();
        ULONG left = static_cast<ULONG>(bytes.size());
        desc = bss_descriptor{};
        const cora_status status = wlan_interpret_bss_desc_with_ie(adapter, &desc, &cursor, &left);
        if (left_after != nullptr) *left_after = left;
        if (consumed != nullptr) *consumed = static_cast<size_t>(cursor - owned.get());
        return status;
    }

    std::unique_ptr<UCHAR[]> owned;
};

TEST_F(BssDescriptorTest, RecordsThatDoNotFitOrRunPastThemselvesAreRefusedAndTheCursorMovesOn) {
    struct Case {
        const char* what;
        Bytes bytes;
        cora_status status;
        ULONG left;       // bytes left afterwards
        size_t consumed;  // cursor movement
    };
    const Bytes bare = record(0, {});  // L = 19
    const Case cases[] = {
        {"fixed fields only", bare, CORA_STATUS_SUCCESS, 0, 21},
        {"one byte short of the fixed fields, then a good record",
         cat({{18, 0}, Bytes(18, 0x11), bare}), CORA_STATUS_FAILURE, 21, 20},
        {"length 0", {0, 0, 9, 9}, CORA_STATUS_FAILURE, 0, 4},
        {"a lone byte", {19}, CORA_STATUS_FAILURE, 0, 0},
        // The length counts the bytes after the length field: a record one byte longer than that is not read.
        {"length runs one byte past", cat({{20, 0}, Bytes(19, 0x11)}), CORA_STATUS_FAILURE, 0, 21},
        {"element runs past the record", record(0, {0, 5, 'a', 'b'}), CORA_STATUS_FAILURE, 0, 25},
        {"element header alone at the end", record(0, {0}), CORA_STATUS_SUCCESS, 0, 22},
        {"DS element of length 0 at the end", record(0, {3, 0}), CORA_STATUS_SUCCESS, 0, 23},
        {"IBSS element of length 1 at the end", record(0, {6, 1, 9}), CORA_STATUS_SUCCESS, 0, 24},
        {"vendor element of length 3 at the end", record(0, {221, 3, 0x00, 0x50, 0xF2}), CORA_STATUS_SUCCESS, 0, 26},
        {"country element of length 2", record(0, cat({element(7, 2), Bytes(8, 0)})), CORA_STATUS_FAILURE, 0, 33},
        {"country element of length 253", record(0, element(7, 253)), CORA_STATUS_FAILURE, 0, 276},
        {"country element of length 2 in the last 7 bytes", record(0, cat({element(7, 2), {0, 0}})),
         CORA_STATUS_SUCCESS, 0, 27},
    };
    for (const Case& c : cases) {
        bss_descriptor desc;
        ULONG left = 99;
        size_t consumed = 99;
        EXPECT_EQ(parse(c.bytes, desc, &left, &consumed), c.status) << c.what;
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;
    }
}

TEST_F(BssDescriptorTest, ShortElementsAreSkippedWithoutTheirFixedFields) {
    bss_descriptor desc;
    ASSERT_EQ(parse(record(0, {3, 0}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.channel, 0u);
    EXPECT_EQ(desc.network_type, 0u);
    EXPECT_EQ(desc.phy_param_set[0], 0);
    ASSERT_EQ(parse(record(0, {6, 1, 9}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.atim_window, 0u);
    EXPECT_EQ(desc.ss_param_set[0], 0);
    ASSERT_EQ(parse(record(0, {221, 3, 0x00, 0x50, 0xF2}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.wpa_ie.ptr, nullptr);
    // With its fixed fields inside, the same elements are decoded.
    ASSERT_EQ(parse(record(0, {3, 1, 11, 6, 2, 0x34, 0x12}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.channel, 11u);
    EXPECT_EQ(desc.network_type, 1u);
    EXPECT_EQ(desc.atim_window, 0x1234u);
    EXPECT_EQ(Bytes(desc.phy_param_set, desc.phy_param_set + 3), (Bytes{3, 1, 11}));
    EXPECT_EQ(Bytes(desc.ss_param_set, desc.ss_param_set + 4), (Bytes{6, 2, 0x34, 0x12}));
}

TEST_F(BssDescriptorTest, FixedFieldsAndCapabilityBits) {
    bss_descriptor desc;
    ASSERT_EQ(parse(record(0x0112, {}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(desc.bssid, desc.bssid + 6), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(Bytes(desc.transmitter_address, desc.transmitter_address + 6), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(desc.rssi, 0x3Cu);
    EXPECT_EQ(Bytes(desc.time_stamp, desc.time_stamp + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(desc.beacon_period, 100);
    EXPECT_EQ(desc.cap_info, 0x0112);
    EXPECT_EQ(desc.privacy, 1u);
    EXPECT_EQ(desc.bss_mode, 2u);
    EXPECT_EQ(desc.bss_11h.sensed_11h, 1);
    EXPECT_EQ(desc.beacon_buf_size, 12u);  // L - 7: the body from the timestamp on
    EXPECT_EQ(desc.pbeacon_buf, owned.get() + 9);
    ASSERT_EQ(parse(record(0x0001, {}), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.privacy, 0u);
    EXPECT_EQ(desc.bss_mode, 1u);
    EXPECT_EQ(desc.bss_11h.sensed_11h, 0);
}

TEST_F(BssDescriptorTest, EachElementGoesIntoItsFieldCutToItsSize) {
    bss_descriptor desc;
    // SSID of 40 bytes: 32 kept.
    ASSERT_EQ(parse(record(0, element(0, 40, 'A')), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.ssid.ssid_len, 32u);
    EXPECT_EQ(desc.ssid.ssid[31], 'A' + 31);

    // 8 supported and 8 extended rates: 14 in both arrays.
    ASSERT_EQ(parse(record(0, cat({element(1, 8, 0x80), element(50, 8, 0x10)})), desc), CORA_STATUS_SUCCESS);
    const Bytes rates = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    EXPECT_EQ(Bytes(desc.supported_rates, desc.supported_rates + 14), rates);
    EXPECT_EQ(Bytes(desc.data_rates, desc.data_rates + 14), rates);
    // Extended rates with no supported rates before them are ignored.
    ASSERT_EQ(parse(record(0, element(50, 4, 0x10)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.supported_rates[0], 0);

    // WMM: parameter element (26) and information element (9) copied whole; 24 not.
    ASSERT_EQ(parse(record(0, vendor({0x00, 0x50, 0xF2, 0x02}, 22)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.wmm_ie[0], 0);
    ASSERT_EQ(parse(record(0, vendor({0x00, 0x50, 0xF2, 0x02}, 24)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.wmm_ie[0], 0xDD);
    EXPECT_EQ(desc.wmm_ie[1], 24);
    ASSERT_EQ(parse(record(0, vendor({0x00, 0x50, 0xF2, 0x02}, 7)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.wmm_ie[1], 7);

    // HT capabilities of total size 28 referenced (offset from the body), 30 not.
    ASSERT_EQ(parse(record(0, cat({element(0, 2), element(45, 26)})), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.ht_cap.offset, 16);  // 12 fixed bytes, then the 4-byte SSID element
    EXPECT_EQ(desc.ht_cap.ptr, desc.pbeacon_buf + 16);
    ASSERT_EQ(parse(record(0, element(45, 28)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.ht_cap.ptr, nullptr);

    // ERP, country, references of every kind.
    ASSERT_EQ(parse(record(0, cat({element(42, 1, 0x07), element(7, 6, 'U'), element(61, 22), element(48, 20),
                                   element(68, 10), element(72, 1), element(74, 14), element(127, 1),
                                   vendor({0x00, 0x50, 0xF2, 0x01}, 12)})),
                    desc),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.erp_flags, 0x07);
    EXPECT_EQ(Bytes(desc.country_info, desc.country_info + 8), (Bytes{7, 6, 'U', 'V', 'W', 'X', 'Y', 'Z'}));
    EXPECT_EQ(desc.ht_info.offset, 12 + 3 + 8);
    EXPECT_EQ(desc.rsn_ie.offset, 12 + 3 + 8 + 24);
    EXPECT_EQ(desc.wapi_ie.offset, 12 + 3 + 8 + 24 + 22);
    EXPECT_EQ(desc.bss_co_2040.offset, 12 + 3 + 8 + 24 + 22 + 12);
    EXPECT_EQ(desc.overlap_bss_scan_param.offset, 12 + 3 + 8 + 24 + 22 + 12 + 3);
    EXPECT_EQ(desc.ext_cap.offset, 12 + 3 + 8 + 24 + 22 + 12 + 3 + 16);
    EXPECT_EQ(desc.wpa_ie.offset, 12 + 3 + 8 + 24 + 22 + 12 + 3 + 16 + 3);
    // One byte too long for each: no reference.
    ASSERT_EQ(parse(record(0, cat({element(61, 23), element(72, 2), element(74, 15), element(127, 2)})), desc),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.ht_info.ptr, nullptr);
    EXPECT_EQ(desc.bss_co_2040.ptr, nullptr);
    EXPECT_EQ(desc.overlap_bss_scan_param.ptr, nullptr);
    EXPECT_EQ(desc.ext_cap.ptr, nullptr);

    // 802.11h elements fill their slots and mark the BSS.
    ASSERT_EQ(parse(record(0, cat({element(32, 1, 3), element(37, 3, 1)})), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.bss_11h.sensed_11h, 1);
    EXPECT_EQ(Bytes(desc.bss_11h.power_constraint, desc.bss_11h.power_constraint + 3), (Bytes{32, 1, 3}));
    EXPECT_EQ(Bytes(desc.bss_11h.chan_switch_ann, desc.bss_11h.chan_switch_ann + 5), (Bytes{37, 3, 1, 2, 3}));
    // A longer element is cut to its slot and its kept length says so: a 20-byte Quiet element keeps 6.
    ASSERT_EQ(parse(record(0, element(40, 20, 0x10)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(desc.bss_11h.quiet, desc.bss_11h.quiet + 8), (Bytes{40, 6, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    ASSERT_EQ(parse(record(0, element(32, 9, 7)), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(desc.bss_11h.power_constraint, desc.bss_11h.power_constraint + 3), (Bytes{32, 1, 7}));
}

TEST_F(BssDescriptorTest, WpsAndP2pElementsAreKeptByFrameKindAndLength) {
    bss_descriptor desc;
    // A WPS element of length 255 in a probe response: 256 bytes kept, length byte 254.
    Bytes rec = record(0, vendor({0x00, 0x50, 0xF2, 0x04}, 255));
    owned = std::make_unique<UCHAR[]>(rec.size());
    std::memcpy(owned.get(), rec.data(), rec.size());
    UCHAR* cursor = owned.get();
    ULONG left = static_cast<ULONG>(rec.size());
    desc = bss_descriptor{};
    desc.frame_subtype = 5;
    ASSERT_EQ(wlan_interpret_bss_desc_with_ie(adapter, &desc, &cursor, &left), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.wps_present, 1);
    EXPECT_EQ(desc.probe_rsp_wps_ie[0], 221);
    EXPECT_EQ(desc.probe_rsp_wps_ie[1], 254);
    EXPECT_EQ(desc.probe_rsp_wps_ie[255], 0x5A);
    EXPECT_EQ(desc.beacon_wps_ie[0], 0);

    // Two P2P elements of equal length: the second replaces the first; one shorter by 2 does not.
    const auto p2p = [](UCHAR length, UCHAR mark) {
        Bytes e = vendor({0x50, 0x6F, 0x9A, 0x09}, length);
        e.back() = mark;
        return e;
    };
    ASSERT_EQ(parse(record(0, cat({p2p(10, 1), p2p(10, 2)})), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.p2p_present, 1);
    EXPECT_EQ(desc.p2p_ie[11], 2);
    ASSERT_EQ(parse(record(0, cat({p2p(10, 1), p2p(9, 2)})), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.p2p_ie[1], 9);
    EXPECT_EQ(desc.p2p_ie[10], 2);
    ASSERT_EQ(parse(record(0, cat({p2p(10, 1), p2p(8, 2)})), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.p2p_ie[1], 10);
    EXPECT_EQ(desc.p2p_ie[11], 1);
}

TEST_F(BssDescriptorTest, PeerDetectPayloads) {
    // Transmitter, BSSID, band 0x01 (5 GHz), channel 36, RSSI 50, subtype, timestamp, interval 100, capability.
    const auto payload = [](UCHAR subtype, const Bytes& elements) {
        Bytes p = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0x01, 36, 50, subtype,
                   1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x00, 0x00};
        p.insert(p.end(), elements.begin(), elements.end());
        return p;
    };
    const auto run = [&](const Bytes& bytes, ULONG count, bss_descriptor& desc) {
        owned = std::make_unique<UCHAR[]>(bytes.size() ? bytes.size() : 1);
        if (!bytes.empty()) std::memcpy(owned.get(), bytes.data(), bytes.size());
        UCHAR* p = owned.get();
        desc = bss_descriptor{};
        return wlan_interpret_wfd_peer_desc_with_ie(adapter, &desc, &p, &count);
    };
    bss_descriptor desc;
    const Bytes beacon = payload(8, {});
    EXPECT_EQ(run(beacon, static_cast<ULONG>(beacon.size()), desc), CORA_STATUS_FAILURE);
    const Bytes probe_req = payload(4, {});
    EXPECT_EQ(run(probe_req, static_cast<ULONG>(probe_req.size()), desc), CORA_STATUS_FAILURE);
    EXPECT_EQ(run({1}, 1, desc), CORA_STATUS_FAILURE);
    EXPECT_EQ(run(Bytes(27, 0), 27, desc), CORA_STATUS_FAILURE);

    const Bytes probe_rsp = payload(5, element(0, 3, 'D'));
    ASSERT_EQ(run(probe_rsp, static_cast<ULONG>(probe_rsp.size()), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.transmitter_address[1], 0xAA);
    EXPECT_EQ(desc.bssid[1], 0xBB);
    EXPECT_EQ(desc.bss_band, 4);
    EXPECT_EQ(desc.rssi, 50u);
    EXPECT_EQ(desc.frame_subtype, 5);
    EXPECT_EQ(desc.beacon_period, 100);
    EXPECT_EQ(desc.beacon_buf_size, 17u);  // payload less 16
    EXPECT_EQ(desc.ssid.ssid_len, 3u);
    // No DS element: the channel byte of the payload, as a DS element.
    EXPECT_EQ(desc.channel, 36u);
    EXPECT_EQ(Bytes(desc.phy_param_set, desc.phy_param_set + 3), (Bytes{3, 1, 36}));
    const Bytes with_ds = payload(5, {3, 1, 149});
    ASSERT_EQ(run(with_ds, static_cast<ULONG>(with_ds.size()), desc), CORA_STATUS_SUCCESS);
    EXPECT_EQ(desc.channel, 149u);
    const Bytes overrun = payload(5, {0, 9, 'x'});
    EXPECT_EQ(run(overrun, static_cast<ULONG>(overrun.size()), desc), CORA_STATUS_FAILURE);
}

TEST_F(BssDescriptorTest, TlvLookupRefusesTlvsThatDoNotFitAndBoundsEachItem) {
    struct Case {
        const char* what;
        Bytes area;
        USHORT wanted;
        int found_at;  // -1: none
    };
    const Case cases[] = {
        {"TSF after another TLV", {0x2A, 0x01, 2, 0, 0x41, 6, 0x13, 0x01, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0113, 6},
        {"channel band list", {0x2A, 0x01, 2, 0, 0x41, 6}, 0x012A, 0},
        {"TLV whose length runs past the area", {0x2A, 0x01, 3, 0, 0x41, 6}, 0x012A, -1},
        {"corrupt TLV before the wanted one", {0x00, 0x01, 9, 0, 0, 0, 0x13, 0x01, 0, 0}, 0x0113, -1},
        {"a type the scan code does not use", {0x00, 0x01, 1, 0, 7}, 0x0100, -1},
        {"header cut short", {0x13, 0x01, 0}, 0x0113, -1},
        {"empty area", {}, 0x0113, -1},
    };
    for (const Case& c : cases) {
        std::unique_ptr<UCHAR[]> area(new UCHAR[c.area.size() + 1]);
        if (!c.area.empty()) std::memcpy(area.get(), c.area.data(), c.area.size());
        const UCHAR* result = reinterpret_cast<const UCHAR*>(1);
        wlan_ret_802_11_scan_get_tlv_ptrs(adapter, area.get(), static_cast<ULONG>(c.area.size()), c.wanted, &result);
        if (c.found_at < 0) {
            EXPECT_EQ(result, nullptr) << c.what;
        } else {
            EXPECT_EQ(result, area.get() + c.found_at) << c.what;
        }
    }

    // A channel band list of three items read at index 2 and 3; a TSF TLV of 12 bytes holds one item.
    const UCHAR chan_band[] = {0x2A, 0x01, 6, 0, 0x01, 36, 0x40, 1, 0x80, 6};
    UCHAR band = 0, channel = 0;
    ASSERT_TRUE(wlan_scan_tlv_chan_band(chan_band, 2, &band, &channel));
    EXPECT_EQ(band, 0x80);
    EXPECT_EQ(channel, 6);
    EXPECT_FALSE(wlan_scan_tlv_chan_band(chan_band, 3, &band, &channel));
    const UCHAR tsf[] = {0x13, 0x01, 12, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 9, 9, 9, 9};
    std::uint64_t value = 0;
    ASSERT_TRUE(wlan_scan_tlv_tsf(tsf, 0, &value));
    EXPECT_EQ(value, 0x8000000000000001ull);
    EXPECT_FALSE(wlan_scan_tlv_tsf(tsf, 1, &value));
    EXPECT_FALSE(wlan_scan_tlv_tsf(nullptr, 0, &value));
}

// The beacon store: bodies back to back in bcn_buf, six bytes of room per new entry, moves re-based.
class BeaconStoreTest : public BssDescriptorTest {
protected:
    cora_private* priv() { return adapter->priv[0]; }
    bss_descriptor* table() { return wlan_scan_table(adapter); }

    // Parses a record into a descriptor whose body still lies in the response copy.
    bss_descriptor parsed(const Bytes& rec) {
        responses.push_back(std::make_unique<UCHAR[]>(rec.size()));
        std::memcpy(responses.back().get(), rec.data(), rec.size());
        UCHAR* cursor = responses.back().get();
        ULONG left = static_cast<ULONG>(rec.size());
        bss_descriptor desc{};
        EXPECT_EQ(wlan_interpret_bss_desc_with_ie(adapter, &desc, &cursor, &left), CORA_STATUS_SUCCESS);
        return desc;
    }
    // Stores a descriptor at an index and copies it into the table, as the scan-response handler does.
    void store(ULONG index, bss_descriptor desc, ULONG count, const UCHAR* extra = nullptr) {
        wlan_ret_802_11_scan_store_beacon(priv(), index, count, extra, &desc);
        table()[index] = desc;
    }
    ULONG used() const { return static_cast<ULONG>(adapter->bcn_buf_end - adapter->bcn_buf); }

    std::vector<std::unique_ptr<UCHAR[]>> responses;
};

TEST_F(BeaconStoreTest, NewBodiesTakeTheirSizePlusSixAndGrowthBeyondThatMovesTheBodiesAbove) {
    // Entry 0: 12 + 4 bytes; entry 1: 12 + 30 bytes with an RSN element at offset 12.
    store(0, parsed(record(0, element(0, 2))), 0);
    EXPECT_EQ(table()[0].pbeacon_buf, adapter->bcn_buf);
    EXPECT_EQ(table()[0].beacon_buf_size, 16u);
    EXPECT_EQ(table()[0].beacon_buf_size_max, 22u);
    store(1, parsed(record(0, element(48, 28))), 1);
    EXPECT_EQ(table()[1].pbeacon_buf, adapter->bcn_buf + 22);
    EXPECT_EQ(used(), 22u + 48u);
    EXPECT_EQ(table()[1].rsn_ie.ptr, adapter->bcn_buf + 22 + 12);

    // Entry 0 grows by 6: in place, nothing moves.
    store(0, parsed(record(0, element(0, 8))), 2);
    EXPECT_EQ(table()[0].pbeacon_buf, adapter->bcn_buf);
    EXPECT_EQ(table()[0].beacon_buf_size, 22u);
    EXPECT_EQ(table()[1].pbeacon_buf, adapter->bcn_buf + 22);
    EXPECT_EQ(used(), 70u);

    // Entry 0 grows by 7 more: entry 1's body moves up by 7 with its RSN reference.
    store(0, parsed(record(0, element(0, 15))), 2);
    EXPECT_EQ(table()[0].beacon_buf_size, 29u);
    EXPECT_EQ(table()[0].beacon_buf_size_max, 29u);
    EXPECT_EQ(table()[1].pbeacon_buf, adapter->bcn_buf + 29);
    EXPECT_EQ(table()[1].rsn_ie.ptr, adapter->bcn_buf + 29 + 12);
    EXPECT_EQ(table()[1].rsn_ie.ptr[0], 48);
    EXPECT_EQ(used(), 77u);

    // Entry 1 shrinks below its old size with slack in its slot: the slot closes to the old size.
    store(1, parsed(record(0, element(48, 20))), 2);
    EXPECT_EQ(table()[1].beacon_buf_size, 34u);
    EXPECT_EQ(table()[1].rsn_ie.ptr, adapter->bcn_buf + 29 + 12);
}

TEST_F(BeaconStoreTest, WithoutRoomANewNetworkKeepsItsFieldsButNoBodyAndAGrownOneKeepsItsOldBody) {
    store(0, parsed(record(0, cat({element(0, 2), element(61, 22)}))), 0);
    const ULONG first_slot = table()[0].beacon_buf_size_max;
    // Fill the rest of the buffer so that fewer than size + 6 bytes remain.
    adapter->bcn_buf_end = adapter->bcn_buf + CORA_BCN_BUF_SIZE - 20;
    bss_descriptor newcomer = parsed(record(0x0010, cat({element(0, 3, 'N'), element(48, 4)})));
    store(1, newcomer, 1);
    EXPECT_EQ(table()[1].pbeacon_buf, nullptr);
    EXPECT_EQ(table()[1].beacon_buf_size, 0u);
    EXPECT_EQ(table()[1].rsn_ie.ptr, nullptr);
    EXPECT_EQ(table()[1].ssid.ssid_len, 3u);
    EXPECT_EQ(table()[1].privacy, 1u);

    // Entry 0 grows past its slot with no room: the old body and its element positions stay; an element only the
    // new frame has gets no reference; the new frame's fields are taken.
    const Bytes old_body(table()[0].pbeacon_buf, table()[0].pbeacon_buf + table()[0].beacon_buf_size);
    store(0, parsed(record(0x0010, cat({element(0, 20, 'Q'), element(61, 22), element(45, 26)}))), 2);
    EXPECT_EQ(table()[0].pbeacon_buf, adapter->bcn_buf);
    EXPECT_EQ(table()[0].beacon_buf_size_max, first_slot);
    EXPECT_EQ(Bytes(table()[0].pbeacon_buf, table()[0].pbeacon_buf + table()[0].beacon_buf_size), old_body);
    EXPECT_EQ(table()[0].ht_info.ptr, adapter->bcn_buf + 16);
    EXPECT_EQ(table()[0].ht_info.ptr[0], 61);
    EXPECT_EQ(table()[0].ht_cap.ptr, nullptr);
    EXPECT_EQ(table()[0].ssid.ssid_len, 20u);
    EXPECT_EQ(table()[0].privacy, 1u);
}

TEST_F(BeaconStoreTest, TheOtherFramesWpsElementIsAppended) {
    store(0, parsed(record(0, element(0, 2))), 0);
    const UCHAR wps[] = {221, 6, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A};
    store(0, parsed(record(0, {})), 1, wps);
    EXPECT_EQ(table()[0].beacon_buf_size, 12u + 8u);
    EXPECT_EQ(Bytes(table()[0].pbeacon_buf + 12, table()[0].pbeacon_buf + 20), Bytes(wps, wps + 8));
}

}  // namespace bss_descriptor_test
