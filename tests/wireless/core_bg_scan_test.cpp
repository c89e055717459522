// Background scan and network-list offload commands, Wi-Fi Direct peer entries and their age-out, the saved
// beacon, vendor IEs of scan commands and the scheduled-scan timer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "core_sta_fixtures.h"
#include "scan_records.h"

namespace core_bg_scan_test {

using namespace core_test;

using Bytes = std::vector<UCHAR>;

using scan_records::cat;
// The string's characters without a terminator.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The background-scan request record (316 bytes).
struct BgRecord {
    // The setters write these offsets: enable at 0, and the vendor IE length at 4 with up to 256
    // bytes at 8. Then come the filter value at 264, the filter-present flag at 265, mode at 268
    // and device at 269. The group length is at 276, with up to 32 bytes at 280. Keep-filter-off
    // is at 312, with channel and band at 313 and 314.
    Bytes bytes = Bytes(316, 0);
    BgRecord& enable(UCHAR v) { bytes[0] = v; return *this; }
    BgRecord& vendor_ie(const Bytes& ie) {
        put32(bytes, 4, static_cast<ULONG>(ie.size()));
        // The copy stops at the 256 bytes the record holds, while the length word keeps the full
        // size.
        std::memcpy(&bytes[8], ie.data(), ie.size() < 256 ? ie.size() : 256);
        return *this;
    }
    BgRecord& filter_value(UCHAR v) { bytes[264] = v; return *this; }
    BgRecord& filter(UCHAR mode, const Bytes& device, const std::string& group) {
        bytes[265] = 1;
        bytes[268] = mode;
        std::memcpy(&bytes[269], device.data(), 6);
        put32(bytes, 276, static_cast<ULONG>(group.size()));
        // The group name copy stops at the record's 32 bytes, while the length word at 276 keeps
        // the full size.
        std::memcpy(&bytes[280], group.data(), group.size() < 32 ? group.size() : 32);
        return *this;
    }
    BgRecord& keep_filter_off(UCHAR v) { bytes[312] = v; return *this; }
    BgRecord& channel(UCHAR channel, UCHAR band) {
        bytes[313] = channel;
        bytes[314] = band;
        return *this;
    }
};

// The network-list-offload request record: 16 bytes, then 52 per profile.
struct NloProfile {
    std::string ssid;
    USHORT key_mgmt;
    USHORT auth;
    UCHAR cipher;
    UCHAR channels[4];
};
// The header holds fast interval, iterations, slow interval and profile count. Each profile holds
// the SSID length at 0 and the SSID at 4, key management at 36, auth at 38 and cipher at 40. After
// that come four 2-byte channel slots from 42, each channel in the slot's second byte.
Bytes nlo_record(ULONG fast, ULONG iterations, ULONG slow, const std::vector<NloProfile>& profiles) {
    Bytes r(16 + 52 * profiles.size(), 0);
    put32(r, 0, fast);
    put32(r, 4, iterations);
    put32(r, 8, slow);
    put32(r, 12, static_cast<ULONG>(profiles.size()));
    for (size_t i = 0; i < profiles.size(); ++i) {
        const size_t p = 16 + 52 * i;
        put32(r, p, static_cast<ULONG>(profiles[i].ssid.size()));
        std::memcpy(&r[p + 4], profiles[i].ssid.data(), profiles[i].ssid.size());
        put16(r, p + 36, profiles[i].key_mgmt);
        put16(r, p + 38, profiles[i].auth);
        r[p + 40] = profiles[i].cipher;
        for (int c = 0; c < 4; ++c) r[p + 42 + 2 * c + 1] = profiles[i].channels[c];
    }
    return r;
}

const Bytes kDevice = {0x02, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4};

class BgScanTest : public StartedStaFixture {
protected:
    bss_descriptor* table() { return wlan_scan_table(adapter); }

    // Builds 0x006b through the station's dispatcher with the record as the request's payload.
    Bytes build(ULONG selector, Bytes record, cora_status expected = CORA_STATUS_SUCCESS) {
        cora_ioctl_req req{};
        req.request_id = 0x10000;
        req.action = CORA_ACT_SET;
        req.payload = record.data();
        req.payload_len = static_cast<ULONG>(record.size());
        Bytes cmd(CORA_CMD_BUF_SIZE, 0);
        // The record is passed both as the request's payload and as the data the dispatcher reads.
        EXPECT_EQ(priv()->ops.prepare_cmd(priv(), 0x006b, 1, selector, &req, record.data(), cmd.data()), expected);
        // On success the command is cut to the size word at bytes 2-3, so comparisons see only
        // what was built. On failure the result is empty.
        cmd.resize(expected == CORA_STATUS_SUCCESS ? get16(cmd, 2) : 0);
        return cmd;
    }
};

// The fixed part as the firmware reads it: enable, chan_per_scan and the words at 20, 24 and 28.
Bytes fixed_part(UCHAR enable, UCHAR chan_per_scan, ULONG w20, ULONG w24, USHORT w28, USHORT size) {
    // The size word goes into bytes 2-3. Commands with TLVs pass a size larger than 30 that also
    // counts the TLVs appended after this part.
    Bytes b = {0x6b, 0x00, static_cast<UCHAR>(size), static_cast<UCHAR>(size >> 8), 0, 0, 0, 0, 0x01, 0x00,
               enable, 0x03, chan_per_scan, 0, 0, 0, 0x64, 0, 0, 0};
    put32(b, 20, w20);
    put32(b, 24, w24);
    put16(b, 28, w28);
    return b;
}

TEST_F(BgScanTest, TheNetworkListOffloadCommand) {
    // Gives the expected channel entries a known scan time.
    adapter->active_scan_time = 200;
    // No profile: the fixed part alone, disabled.
    EXPECT_EQ(build(1, nlo_record(10, 3, 60, {})), fixed_part(0, 14, 0, 1, 0, 30));

    // Channels 36, 6, 6 and 0: 36 on the 5 GHz radio and 6 once; 0 is in no band.
    const Bytes cmd = build(1, nlo_record(10, 3, 60, {{"home", 0x0002, 0x0003, 0x08, {36, 6, 6, 0}}}));
    const Bytes expected = cat({fixed_part(1, 14, 0, 1, 0, 96),
                                {0x9b, 0x01, 0x3e, 0x00, 0x0a, 0, 0, 0, 0x03, 0, 0, 0, 0x3c, 0, 0, 0, 0x01, 0, 0, 0},
                                {0x00, 0x00, 0x04, 0x00}, text("home"),
                                {0x40, 0x01, 0x02, 0x00, 0x03, 0x00},
                                {0x42, 0x01, 0x02, 0x00, 0x08, 0x00},
                                {0x41, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00},
                                {0x01, 0x01, 0x0e, 0x00},
                                {0x01, 36, 0x00, 0x00, 0x00, 0xc8, 0x00},
                                {0x00, 6, 0x00, 0x00, 0x00, 0xc8, 0x00}});
    EXPECT_EQ(cmd, expected);
    // The second 6 is skipped with one log line, and channel 0 is logged once.
    EXPECT_EQ(os.count_lines("Duplicate Channel 6.. skipping"), 1u);
    EXPECT_EQ(os.count_lines("channel:0"), 1u);
}

TEST_F(BgScanTest, OnlyTheFirstElevenProfilesGiveChannels) {
    std::vector<NloProfile> profiles;
    // Profile i asks for channel i + 1, so the twelfth profile asks for 12.
    for (UCHAR i = 0; i < 12; ++i) profiles.push_back({"n" + std::to_string(i), 2, 3, 8, {static_cast<UCHAR>(i + 1), 0, 0, 0}});
    const Bytes cmd = build(1, nlo_record(10, 3, 60, profiles));
    ASSERT_FALSE(cmd.empty());
    EXPECT_EQ(get32(cmd, 34 + 12), 12u);  // every profile is carried
    // The channel list is the last TLV: channels 1 to 11, the twelfth profile's 12 left out.
    const size_t list = cmd.size() - 4 - 11 * 7;
    EXPECT_EQ(get16(cmd, list), 0x0101);
    EXPECT_EQ(get16(cmd, list + 2), 11 * 7);
    // The eleventh entry starts at 4 + 10 * 7, and its channel is in its second byte.
    EXPECT_EQ(cmd[list + 4 + 10 * 7 + 1], 11);
}

TEST_F(BgScanTest, TheBackgroundScanCommandForms) {
    const Bytes wildcard = {0x12, 0x01, 0x08, 0x00, 0x00, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    const Bytes social = {0x01, 0x01, 0x15, 0x00, 0x00, 11, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 6, 0x00,
                          0x00, 0x00, 0x0a, 0x00, 0x00, 1,  0x00, 0x00, 0x00, 0x0a, 0x00};
    const Bytes probes = {0x02, 0x01, 0x02, 0x00, 0x02, 0x00};
    struct Case {
        const char* name;
        ULONG selector;
        Bytes record;
        Bytes expected;
        UCHAR target_set;
    };
    // The sizes add up their pieces. 73 is 30 + 12 + 25 + 6, from the fixed part, wildcard, social
    // channels and probes. 75 is 30 + 12 + 11 + 6 + 10 + 6. The group owner case's 18 is 5 bytes
    // plus the 13-byte group name.
    const Case cases[] = {
        {"disabled", 0, BgRecord().enable(0).bytes, fixed_part(0, 1, 0, 0, 0, 30), 0},
        {"no filter: the social channels for DIRECT- names", 0, BgRecord().enable(1).bytes,
         cat({fixed_part(1, 3, 1, 1, 10, 73), wildcard, social, probes}), 0},
        {"unknown device without a channel: one entry with channel 0", 0,
         BgRecord().enable(1).filter(1, kDevice, "").bytes,
         cat({fixed_part(1, 1, 1, 1, 10, 75), wildcard, {0x01, 0x01, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0x0a, 0x00}, probes,
              {0x9e, 0x01, 0x0c, 0x00, 0x00, 0x00, 0x7e, 0x01, 0x06, 0x00}, kDevice}),
         1},
        {"device on channel 6 of the 2.4 GHz band", 0, BgRecord().enable(1).filter(1, kDevice, "").channel(6, 2).bytes,
         cat({fixed_part(1, 1, 1, 1, 10, 75), wildcard, {0x01, 0x01, 0x07, 0x00, 0x00, 6, 0, 0, 0, 0x0a, 0x00}, probes,
              {0x9e, 0x01, 0x0c, 0x00, 0x00, 0x00, 0x7e, 0x01, 0x06, 0x00}, kDevice}),
         1},
        {"group owner, filter value and vendor IE, filter kept off", 0,
         BgRecord().enable(1).filter(2, kDevice, "DIRECT-xy-grp").filter_value(5).vendor_ie({0xdd, 0x03, 0x00, 0x50, 0xf2})
             .keep_filter_off(1).bytes,
         cat({fixed_part(1, 3, 1, 1, 10, 30 + 18 + 25 + 6 + 15), {0x12, 0x01, 0x0e, 0x00, 0x00}, text("DIRECT-xy-grp"),
              social, probes, {0x9e, 0x01, 0x0b, 0x00, 0x05, 0x00, 0x0a, 0x01, 0x05, 0x00, 0xdd, 0x03, 0x00, 0x50, 0xf2}}),
         0},
        {"another selector: the fixed part", 2, BgRecord().enable(1).bytes, fixed_part(0, 1, 0, 1, 0, 30), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so a flag left by an earlier case cannot satisfy the check.
        adapter->wfd_search_flag = 0;
        EXPECT_EQ(build(c.selector, c.record), c.expected);
        // Only the device filter (mode 1) records a search target. The group filter leaves the
        // flag at 0, and so does selector 2, which builds only a disabled fixed part despite
        // enable(1).
        EXPECT_EQ(adapter->wfd_search_flag, c.target_set);
        if (c.target_set != 0) {
            EXPECT_EQ(adapter->wfd_search_target.mode, 1);
            EXPECT_EQ(Bytes(adapter->wfd_search_target.device_addr, adapter->wfd_search_target.device_addr + 6), kDevice);
        }
    }
}

TEST_F(BgScanTest, RecordsThatDoNotHoldWhatTheyAnnounceAreRefused) {
    BgRecord long_ie;
    long_ie.enable(1);
    // The length claims 257 bytes where the record holds 256.
    put32(long_ie.bytes, 4, 257);
    BgRecord long_group;
    long_group.enable(1).filter(2, kDevice, "");
    // The group length claims 33 bytes where the record holds 32.
    put32(long_group.bytes, 276, 33);
    Bytes nlo_too_many = nlo_record(10, 3, 60, {{"a", 2, 3, 8, {1, 0, 0, 0}}});
    // The count claims two profiles, but only one profile's 52 bytes follow.
    put32(nlo_too_many, 12, 2);
    Bytes nlo_long_ssid = nlo_record(10, 3, 60, {{"a", 2, 3, 8, {1, 0, 0, 0}}});
    Bytes one_short = BgRecord().enable(1).bytes;
    one_short.resize(314);
    put32(nlo_long_ssid, 16, 33);
    struct Case {
        const char* name;
        ULONG selector;
        Bytes record;
    };
    const Case cases[] = {
        {"vendor IE of 257 bytes", 0, long_ie.bytes},
        {"group SSID of 33 bytes", 0, long_group.bytes},
        {"enabled record one byte short", 0, one_short},
        {"empty background-scan record", 0, {}},
        {"two profiles announced, one carried", 1, nlo_too_many},
        {"profile SSID of 33 bytes", 1, nlo_long_ssid},
        {"offload record without its count", 1, Bytes(15, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.selector, c.record, CORA_STATUS_FAILURE);
    }
    // Through the request: refused unsent.
    std::vector<UCHAR> payload(4 + 316, 0);
    put32(payload, 0, 0x10009);
    payload[4] = 1;
    // Payload offset 8 is record offset 4, behind the 4-byte word at 0. This announces a 300-byte
    // vendor IE, so the command is refused before anything is sent.
    put32(payload, 8, 300);
    cora_ioctl_req req{};
    req.request_id = 0x10000;
    req.action = CORA_ACT_SET;
    req.payload = payload.data();
    req.payload_len = static_cast<ULONG>(payload.size());
    EXPECT_EQ(cora_ioctl(adapter, &req), CORA_STATUS_FAILURE);
    EXPECT_EQ(req.status_word, CORA_ERROR_CMD_SEND_FAILED);
}

TEST_F(BgScanTest, FieldsAtTheirLimitsAreSentWhole) {
    const Bytes ie(256, 0x6b);
    const Bytes cmd = build(0, BgRecord().enable(1).vendor_ie(ie).bytes);
    // The 73 bytes of the unfiltered command are followed by a 4-byte TLV header. Its length of
    // 262 covers 2 more bytes, an inner 4-byte header and all 256 IE bytes.
    ASSERT_EQ(cmd.size(), 73u + 4 + 2 + 4 + 256);
    EXPECT_EQ(get16(cmd, 73), 0x019e);
    EXPECT_EQ(get16(cmd, 75), 2 + 4 + 256);
    EXPECT_EQ(get16(cmd, 79), 0x010a);
    EXPECT_EQ(get16(cmd, 81), 256);
    EXPECT_EQ(Bytes(cmd.begin() + 83, cmd.end()), ie);

    const std::string longest(32, 's');
    const Bytes nlo = build(1, nlo_record(10, 3, 60, {{longest, 2, 3, 8, {1, 0, 0, 0}}}));
    ASSERT_GE(nlo.size(), 54u + 32);
    // The SSID TLV at 50 carries length 32, and all 32 bytes follow at 54.
    EXPECT_EQ(get16(nlo, 50), 0x0000);
    EXPECT_EQ(get16(nlo, 52), 32);
    EXPECT_EQ(Bytes(nlo.begin() + 54, nlo.begin() + 86), text(longest));
}

TEST_F(BgScanTest, TheRequestsReachTheFirmware) {
    std::vector<UCHAR> payload(1024, 0);
    put32(payload, 0, 0x1000A);
    cora_ioctl_req req{};
    req.request_id = 0x10000;
    req.action = CORA_ACT_SET;
    req.payload = payload.data();
    req.payload_len = static_cast<ULONG>(payload.size());
    // The request is queued, not answered, until the main process runs and the firmware replies.
    EXPECT_EQ(cora_ioctl(adapter, &req), CORA_STATUS_PENDING);
    os.kick();
    run();
    ASSERT_NE(firmware.last(0x006b), nullptr);
    EXPECT_EQ(firmware.last(0x006b)->size(), 30u);
    // Byte 12, the chan_per_scan position of fixed_part, holds 14, as in the offload command's
    // fixed part.
    EXPECT_EQ((*firmware.last(0x006b))[12], 14);
    ASSERT_EQ(os.completions.size(), 1u);
    EXPECT_EQ(os.completions[0].status, CORA_STATUS_SUCCESS);
}

TEST_F(BgScanTest, VendorIesOfAUseAreAppendedInSlotOrder) {
    cora_vs_ie* slots = priv()->role.vs_ie;
    // Slot masks 1, 2 and 3. Use 1 matches slots 0 and 5 but not slot 1, and slots with mask 0 are
    // skipped.
    slots[0].mask = 1;
    slots[0].ie[0] = 0xdd;
    slots[0].ie[1] = 2;
    slots[0].ie[2] = 0xaa;
    slots[0].ie[3] = 0xbb;
    slots[1].mask = 2;
    slots[1].ie[0] = 0xdd;
    slots[1].ie[1] = 1;
    slots[1].ie[2] = 0xcc;
    slots[5].mask = 3;
    slots[5].ie[0] = 0xdd;
    slots[5].ie[1] = 0;
    Bytes out(64, 0xEE);
    UCHAR* at = out.data();
    // Each matching slot is written as a 4-byte header plus its element of 2 + length bytes. 4 + 4
    // for slot 0 and 4 + 2 for slot 5 give 14.
    EXPECT_EQ(wlan_cmd_append_vsie_tlv(priv(), 1, &at), 14u);
    EXPECT_EQ(at, out.data() + 14);
    // The fifteenth byte still holds the 0xEE fill, so nothing is written past the returned
    // length.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 15),
              (Bytes{0x0a, 0x01, 0x04, 0x00, 0xdd, 0x02, 0xaa, 0xbb, 0x0a, 0x01, 0x02, 0x00, 0xdd, 0x00, 0xEE}));
    // No slot's mask has bit 4, so nothing is written and the cursor is left alone.
    EXPECT_EQ(wlan_cmd_append_vsie_tlv(priv(), 4, &at), 0u);
    UCHAR* none = nullptr;
    EXPECT_EQ(wlan_cmd_append_vsie_tlv(priv(), 1, &none), 0u);
    EXPECT_EQ(wlan_cmd_append_vsie_tlv(priv(), 1, nullptr), 0u);
}

// A peer-detect body: length, event type 14, two bytes, then the peer: transmitter, BSSID, band, channel, signal,
// subtype, timestamp, interval, capability, elements (SSID and, for a peer, the P2P element).
Bytes peer_body(UCHAR bssid_tail, const std::string& ssid, UCHAR channel, UCHAR subtype = 5, bool p2p = true) {
    // The length in bytes 0-1 is filled in last and counts the whole body. The peer starts at 6,
    // so its fixed fields end at 6 + 28 and the SSID element's length byte is at 6 + 29.
    Bytes b = {0, 0, 14, 0, 0, 0};
    const Bytes bssid = {0x02, 0xB0, 0xB1, 0xB2, 0xB3, bssid_tail};
    b.insert(b.end(), bssid.begin(), bssid.end());  // transmitter
    b.insert(b.end(), bssid.begin(), bssid.end());
    b.push_back(0);  // 2.4 GHz
    b.push_back(channel);
    b.push_back(0xC4);
    b.push_back(subtype);
    b.insert(b.end(), 8, 0);
    b.push_back(0x64);
    b.push_back(0x00);
    b.push_back(0x21);
    b.push_back(0x00);
    b.push_back(0x00);
    b.push_back(static_cast<UCHAR>(ssid.size()));
    b.insert(b.end(), ssid.begin(), ssid.end());
    if (p2p) b.insert(b.end(), {0xdd, 0x06, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x00});
    put16(b, 0, static_cast<USHORT>(b.size()));
    return b;
}

TEST_F(BgScanTest, PeerReportsAddOrRefreshTheirEntries) {
    event(0x0049, peer_body(0x01, "DIRECT-ab", 6));
    EXPECT_TRUE(os.events.empty());
    ASSERT_EQ(adapter->num_in_scan_table, 1u);
    const bss_descriptor& first = table()[0];
    EXPECT_EQ(Bytes(first.bssid, first.bssid + 6), (Bytes{0x02, 0xB0, 0xB1, 0xB2, 0xB3, 0x01}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.ssid.ssid), first.ssid.ssid_len), "DIRECT-ab");
    EXPECT_EQ(first.channel, 6u);
    // Channel 6 of the 2.4 GHz band gives 2407 + 5 * 6 = 2437 MHz.
    EXPECT_EQ(first.freq, 2437u);
    EXPECT_EQ(first.p2p_present, 1);
    // The signal byte is stored as it came, 0xC4.
    EXPECT_EQ(first.rssi, 0xC4u);
    // The body (from the timestamp) now lives in the beacon buffer.
    ASSERT_NE(first.pbeacon_buf, nullptr);
    EXPECT_GE(first.pbeacon_buf, adapter->bcn_buf);
    EXPECT_LT(first.pbeacon_buf, adapter->bcn_buf + CORA_BCN_BUF_SIZE);
    // 12 bytes of timestamp, interval and capability, then 11 of SSID element (2 + 9) and 8 of P2P
    // element.
    EXPECT_EQ(first.beacon_buf_size, 12u + 11u + 8u);

    // The same BSSID with another SSID is another entry; the same pair is refreshed in place.
    event(0x0049, peer_body(0x01, "DIRECT-cd", 11));
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(table()[1].channel, 11u);
    // A nonzero miss count shows that the refresh resets it.
    table()[0].scan_miss_count = 30;
    event(0x0049, peer_body(0x01, "DIRECT-ab", 1));
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(table()[0].channel, 1u);
    EXPECT_EQ(table()[0].scan_miss_count, 0u);
    EXPECT_TRUE(os.events.empty());
}

TEST_F(BgScanTest, ASearchedDeviceOrGroupStopsTheDiscovery) {
    struct Case {
        const char* name;
        UCHAR mode;
        Bytes device;
        std::string group;
        bool stops;
    };
    const Case cases[] = {
        {"device found", 1, {0x02, 0xB0, 0xB1, 0xB2, 0xB3, 0x07}, "", true},
        {"another device", 1, {0x02, 0xB0, 0xB1, 0xB2, 0xB3, 0x08}, "", false},
        {"group found", 2, kDevice, "DIRECT-ab", true},
        {"group name longer by one", 2, kDevice, "DIRECT-abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        adapter->wfd_search_flag = 1;
        adapter->wfd_search_target.mode = c.mode;
        std::memcpy(adapter->wfd_search_target.device_addr, c.device.data(), 6);
        adapter->wfd_search_target.ssid_len = static_cast<ULONG>(c.group.size());
        std::memcpy(adapter->wfd_search_target.ssid, c.group.data(), c.group.size());
        // The reported peer's BSSID ends in 0x07, matching the first case's device and not the
        // second's.
        event(0x0049, peer_body(0x07, "DIRECT-ab", 6));
        if (c.stops) {
            ASSERT_EQ(os.events.size(), 1u);
            // A match raises one event with an empty body and clears the search flag and mode, so
            // later reports raise nothing.
            EXPECT_EQ(os.events[0].id, 0x80000011u);
            EXPECT_TRUE(os.events[0].body.empty());
            EXPECT_EQ(adapter->wfd_search_flag, 0);
            EXPECT_EQ(adapter->wfd_search_target.mode, 0);
        } else {
            EXPECT_TRUE(os.events.empty());
            EXPECT_EQ(adapter->wfd_search_flag, 1);
        }
    }
}

TEST_F(BgScanTest, AFoundDeviceCancelsTheScanStillQueued) {
    // A slice of a running scan waits on the scan-pending queue with its request.
    std::vector<UCHAR> payload(16, 0);
    cora_ioctl_req scan{};
    scan.request_id = 0x10000;
    scan.payload = payload.data();
    scan.payload_len = static_cast<ULONG>(payload.size());
    ASSERT_EQ(wlan_prepare_cmd(priv(), 0x0014, 0, 0, &scan, nullptr), CORA_STATUS_SUCCESS);
    cora_list_node* slice = wlan_list_dequeue(adapter, &adapter->cmd_pending_q);
    ASSERT_NE(slice, nullptr);
    wlan_list_push_back(adapter, &adapter->scan_pending_q, slice);
    adapter->scan_in_progress = 1;
    adapter->wfd_search_flag = 1;
    adapter->wfd_search_target.mode = 1;
    const Bytes found = {0x02, 0xB0, 0xB1, 0xB2, 0xB3, 0x07};
    std::memcpy(adapter->wfd_search_target.device_addr, found.data(), 6);
    event(0x0049, peer_body(0x07, "DIRECT-ab", 6));
    EXPECT_TRUE(util_list_empty(&adapter->scan_pending_q));
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    ASSERT_EQ(os.completions.size(), 1u);
    // The queued slice's own request is completed, with status word 0.
    EXPECT_EQ(os.completions[0].request, &scan);
    EXPECT_EQ(os.completions[0].status_word, 0u);
    ASSERT_EQ(os.events.size(), 1u);
    EXPECT_EQ(os.events[0].id, 0x80000011u);
}

TEST_F(BgScanTest, MalformedPeerReportsChangeNothing) {
    Bytes short_length = peer_body(0x01, "DIRECT-ab", 6);
    // Length 5 is shorter than the 6-byte header.
    put16(short_length, 0, 5);
    Bytes past_received = peer_body(0x01, "DIRECT-ab", 6);
    put16(past_received, 0, static_cast<USHORT>(past_received.size() + 1));
    Bytes huge = peer_body(0x01, "DIRECT-ab", 6);
    put16(huge, 0, 0xFFFF);
    Bytes fixed_short = peer_body(0x01, "DIRECT-ab", 6);
    // 33 bytes end one short of the 34 that the peer's fixed fields need.
    fixed_short.resize(6 + 27);
    put16(fixed_short, 0, static_cast<USHORT>(fixed_short.size()));
    Bytes element_past_end = peer_body(0x01, "DIRECT-ab", 6, 5, false);
    element_past_end[6 + 29] = 40;  // the SSID element claims more than is left
    struct Case {
        const char* name;
        Bytes body;
    };
    const Case cases[] = {
        {"length below the header", short_length},
        {"length one past what arrived", past_received},
        {"length 0xffff", huge},
        {"peer one byte short of its fixed fields", fixed_short},
        {"element past the end", element_past_end},
        {"from a probe request", peer_body(0x01, "DIRECT-ab", 6, 4)},
        {"from a beacon", peer_body(0x01, "DIRECT-ab", 6, 8)},
        {"type and nothing else", {0x04, 0x00, 14, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        event(0x0049, c.body);
        EXPECT_EQ(adapter->num_in_scan_table, 0u);
        EXPECT_TRUE(os.events.empty());
    }
}

TEST_F(BgScanTest, PeersNotReportedAgainAgeOutAfter49Ticks) {
    event(0x0049, peer_body(0x01, "DIRECT-ab", 6));
    event(0x0049, peer_body(0x02, "DIRECT-cd", 6));
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    for (int tick = 0; tick < 40; ++tick) wlan_ageout_wfd_entries(adapter);
    // After 40 ticks the second peer is reported again, so its miss count restarts at 0 while the
    // first keeps counting.
    event(0x0049, peer_body(0x02, "DIRECT-cd", 6));  // reported again: its count starts over
    for (int tick = 40; tick < 48; ++tick) wlan_ageout_wfd_entries(adapter);
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(table()[0].scan_miss_count, 48u);
    // The 49th tick without a report removes the first peer, and the second moves to index 0.
    wlan_ageout_wfd_entries(adapter);
    ASSERT_EQ(adapter->num_in_scan_table, 1u);
    EXPECT_EQ(table()[0].bssid[5], 0x02);
    // The second peer has 9 ticks since its refresh. Another 39 reach 48, and one more removes it.
    for (int tick = 0; tick < 39; ++tick) wlan_ageout_wfd_entries(adapter);
    EXPECT_EQ(adapter->num_in_scan_table, 1u);
    wlan_ageout_wfd_entries(adapter);
    EXPECT_EQ(adapter->num_in_scan_table, 0u);
}

TEST_F(BgScanTest, OnlyTheRunOfPeersAtTheEndOfTheTableAges) {
    event(0x0049, peer_body(0x01, "DIRECT-ab", 6));
    // A body without the P2P element is stored with p2p_present 0. It stops the walk from the end
    // of the table.
    event(0x0049, peer_body(0x02, "ordinary", 6, 5, false));  // no P2P element: not a peer entry
    event(0x0049, peer_body(0x03, "DIRECT-ef", 6));
    ASSERT_EQ(adapter->num_in_scan_table, 3u);
    EXPECT_EQ(table()[1].p2p_present, 0);
    for (int tick = 0; tick < 49; ++tick) wlan_ageout_wfd_entries(adapter);
    // Only the last entry was at the end of the run of peers and aged out. The first peer sits
    // before the ordinary entry, so its count stayed 0.
    ASSERT_EQ(adapter->num_in_scan_table, 2u);
    EXPECT_EQ(table()[0].bssid[5], 0x01);
    EXPECT_EQ(table()[0].scan_miss_count, 0u);
    EXPECT_EQ(table()[1].bssid[5], 0x02);
}

TEST_F(BgScanTest, TheScheduledScanTimerMovesTheNextSliceToTheFront) {
    // Empty scan-pending queue: only the armed flag changes.
    adapter->scan_timer.armed = 1;
    wlan_schedule_scan_timer_callback(adapter);
    EXPECT_EQ(adapter->scan_timer.armed, 0);
    EXPECT_EQ(adapter->scan_in_progress, 0u);

    // A slice waiting (here a statistics command moved to the scan-pending queue) goes to the head of the queue.
    firmware.script[0x0014].silent = true;
    ASSERT_EQ(wlan_prepare_cmd(priv(), 0x0014, 0, 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
    cora_list_node* slice = wlan_list_dequeue(adapter, &adapter->cmd_pending_q);
    ASSERT_NE(slice, nullptr);
    wlan_list_push_back(adapter, &adapter->scan_pending_q, slice);
    // A second command queued behind makes it visible that the slice is put at the head, not the
    // tail.
    ASSERT_EQ(wlan_prepare_cmd(priv(), 0x0071, 0, 0, nullptr, nullptr), CORA_STATUS_SUCCESS);

    adapter->hw_status = CORA_HW_RESET;
    // While the hardware is in reset, the callback leaves the slice where it waits.
    wlan_schedule_scan_timer_callback(adapter);
    EXPECT_EQ(wlan_list_peek(adapter, &adapter->scan_pending_q), slice);
    adapter->hw_status = CORA_HW_READY;

    adapter->scan_timer.armed = 1;
    wlan_schedule_scan_timer_callback(adapter);
    EXPECT_EQ(adapter->scan_timer.armed, 0);
    EXPECT_EQ(adapter->scan_in_progress, 1u);
    // The kicked main process may already have taken it on another processor; it goes out first either way.
    if (!machine.interleaving()) {
        EXPECT_EQ(wlan_list_peek(adapter, &adapter->cmd_pending_q), slice);
    }
    EXPECT_TRUE(util_list_empty(&adapter->scan_pending_q));
    run();
    ASSERT_FALSE(firmware.codes().empty());
    // The moved slice went out before the command that was queued ahead of it.
    EXPECT_EQ(firmware.codes()[0], 0x0014);
    adapter->scan_in_progress = 0;
}

TEST_F(BgScanTest, TheSavedBeaconFollowsTheCurrentBody) {
    // Connected to the network of entry 1, whose body lies in the beacon buffer.
    const Bytes bssid = {0x02, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4};
    cora_role_state& role = priv()->role;
    role.media_connected = 1;
    std::memcpy(role.curr_bss_params.bssid, bssid.data(), 6);
    role.curr_bss_params.ssid_len = 4;
    std::memcpy(role.curr_bss_params.ssid, "home", 4);
    // Both entries share the BSSID. Only entry 1 also matches the SSID, so its body is saved and
    // never entry 0's 7 bytes at bcn_buf + 100.
    adapter->num_in_scan_table = 2;
    bss_descriptor& other = table()[0];
    std::memcpy(other.bssid, bssid.data(), 6);
    other.ssid.ssid_len = 5;
    std::memcpy(other.ssid.ssid, "home2", 5);
    other.pbeacon_buf = adapter->bcn_buf + 100;
    other.beacon_buf_size = 7;
    bss_descriptor& current = table()[1];
    std::memcpy(current.bssid, bssid.data(), 6);
    current.ssid.ssid_len = 4;
    std::memcpy(current.ssid.ssid, "home", 4);
    current.pbeacon_buf = adapter->bcn_buf;
    auto body = [&](const Bytes& bytes) {
        std::memcpy(adapter->bcn_buf, bytes.data(), bytes.size());
        current.beacon_buf_size = static_cast<ULONG>(bytes.size());
    };
    auto saved = [&] { return Bytes(priv()->curr_bcn_buf, priv()->curr_bcn_buf + priv()->curr_bcn_size); };

    const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes changed = first;
    changed[9] = 0x77;
    const Bytes longer(20, 0x5a);
    body(first);
    wlan_save_curr_bcn(priv());
    EXPECT_EQ(saved(), first);
    // A body of the same size with different bytes is copied again, not kept from the earlier
    // save.
    body(changed);
    wlan_save_curr_bcn(priv());
    EXPECT_EQ(saved(), changed);
    body(longer);
    wlan_save_curr_bcn(priv());
    EXPECT_EQ(saved(), longer);
    // Only the 20-byte save writes this line.
    EXPECT_EQ(os.count_lines("current beacon saved 20"), 1u);
    wlan_release_curr_bcn(priv());
    EXPECT_EQ(priv()->curr_bcn_buf, nullptr);
    EXPECT_EQ(priv()->curr_bcn_size, 0u);

    // A resize that fails leaves no copy rather than one too small for the body.
    body(first);
    wlan_save_curr_bcn(priv());
    const auto realloc_slot = adapter->callbacks.os_realloc;
    // Every resize now fails, so growing from 10 to 20 bytes cannot succeed.
    adapter->callbacks.os_realloc = [](void*, ULONG, ULONG, void**) { return CORA_STATUS_NOMEM; };
    body(longer);
    wlan_save_curr_bcn(priv());
    // Restored before the checks, so only this one save sees failing resizes.
    adapter->callbacks.os_realloc = realloc_slot;
    EXPECT_EQ(priv()->curr_bcn_buf, nullptr);
    EXPECT_EQ(priv()->curr_bcn_size, 0u);
}

}  // namespace core_bg_scan_test
