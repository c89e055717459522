// Scan starts and their slices: the SCAN command bytes, the TLVs, the channel list per region, band and 802.11d, the
// chunking and its time limit, combined and specific-SSID scans, cancelling, the scan table on a scan start.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_scan_cmd.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"

namespace core_scan_cmd_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// One channel of a slice as the channel-list TLV carries it.
struct Chan {
    // The fields follow the 7-byte entry that slices() reads: radio, channel and mode bytes, then
    // two little-endian 16-bit times. Defaulted equality lets a test compare a whole entry in one
    // EXPECT.
    UCHAR radio;
    UCHAR channel;
    UCHAR mode;
    USHORT min_ms;
    USHORT max_ms;
    bool operator==(const Chan&) const = default;
};

// One queued SCAN command, split into its fields.
struct Slice {
    // bytes is the whole command cut to cmd_size. request is the ioctl request the queued node
    // holds, null on every slice except the one that completes it. chans are the entries parsed
    // from the 0x0101 TLV.
    Bytes bytes;
    cora_ioctl_req* request;
    std::vector<Chan> chans;
};

// Joins the byte pieces in order, so an expected command can be built from a header, fixed fields
// and TLVs.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Little-endian 16-bit encoding with the low byte first: 0x0112 becomes {0x12, 0x01}.
Bytes le16(USHORT v) { return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8)}; }
// Type and length are little-endian 16-bit values, followed by the value itself. So tlv(0x0102,
// {2, 0}) is the six bytes {0x02, 0x01, 2, 0, 2, 0}. The USHORT cast only holds for values under
// 65536 bytes.
Bytes tlv(USHORT type, const Bytes& value) {
    return cat({le16(type), le16(static_cast<USHORT>(value.size())), value});
}
// This is the value of the rates TLV (type 0x0001) expected for the B/G band set. The tests
// compare it byte for byte and never interpret it.
const Bytes kRatesBG = {0x02, 0x04, 0x0B, 0x0C, 0x12, 0x16, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// Flattens the channel numbers of all slices in queue order, so the order of the whole scan can be
// checked as one list.
std::vector<UCHAR> channels_of(const std::vector<Slice>& slices) {
    std::vector<UCHAR> out;
    for (const Slice& s : slices)
        for (const Chan& c : s.chans) out.push_back(c.channel);
    return out;
}
// Counts the channel entries in each slice, which gives the shape of the chunking.
std::vector<size_t> sizes_of(const std::vector<Slice>& slices) {
    std::vector<size_t> out;
    for (const Slice& s : slices) out.push_back(s.chans.size());
    return out;
}

// A request of the scan class that the test keeps alive until the core is gone.
struct ScanReq {
    // The payload is 1024 bytes by default. The first four bytes hold the sub-request code and the
    // rest is the user scan configuration that cfg() points into.
    Bytes payload;
    // req.payload points into payload, and queued slices keep &req. The object must therefore stay
    // at one address, which is why the fixture holds each one behind a unique_ptr.
    cora_ioctl_req req{};
    explicit ScanReq(ULONG sub, ULONG action = CORA_ACT_SET, size_t size = 1024) : payload(size, 0) {
        put32(payload, 0, sub);
        req.request_id = CORA_IOCTL_SCAN;
        req.action = action;
        req.payload = payload.data();
        req.payload_len = static_cast<ULONG>(payload.size());
    }
    // The configuration starts right after the 4-byte sub-request code. A fresh zeroed payload is
    // therefore a configuration with every field 0.
    wlan_user_scan_cfg* cfg() { return reinterpret_cast<wlan_user_scan_cfg*>(payload.data() + 4); }
};

// The scan parameters are fixed in start(). The times 110, 200 and 130 ms and the probe count 2
// that the tests expect come from there.
class ScanCmdTest : public CoreFixture {
protected:
    void SetUp() override { start({row(CORA_BSS_TYPE_STA, 0)}); }

    // Order matters here. The core must be registered before its interfaces and adapter fields can
    // be set, and region() goes last because it builds the table from the bands it is given. Every
    // interface that exists gets bss_mode 1.
    void start(std::vector<cora_bss_attr> rows) {
        register_core(std::move(rows));
        for (ULONG i = 0; i < adapter->interface_count; ++i)
            if (adapter->priv[i] != nullptr) adapter->priv[i]->role.bss_mode = 1;
        adapter->scan_probes = 2;
        adapter->scan_mode = 3;
        adapter->scan_type = 1;
        adapter->specific_scan_time = 110;
        adapter->active_scan_time = 200;
        adapter->passive_scan_time = 130;
        region(0x10, BAND_B | BAND_G);
    }
    // config_bands and region_code are set before the table is built, so the adapter and the table
    // agree. A failed ASSERT only returns from this helper, not from the calling test.
    void region(UCHAR code, UCHAR bands) {
        adapter->config_bands = bands;
        adapter->region_code = code;
        ASSERT_EQ(wlan_set_regiontable(priv(), code, bands), CORA_STATUS_SUCCESS);
    }
    cora_private* priv(ULONG i = 0) { return adapter->priv[i]; }

    // Each request lives until the fixture is destroyed, because queued slices and completions
    // point at its req.
    ScanReq& request(ULONG sub) {
        requests.push_back(std::make_unique<ScanReq>(sub));
        return *requests.back();
    }
    // with_cfg false passes a null configuration; a normal scan with the adapter defaults is
    // started that way. index picks the interface.
    cora_status scan(ScanReq& r, bool with_cfg = true, ULONG index = 0) {
        return wlan_scan_networks(priv(index), &r.req, with_cfg ? r.cfg() : nullptr);
    }

    // The slices as queued: the one moved to the command path first, then the scan-pending queue in order.
    std::vector<Slice> slices() {
        // Reads the command path before the scan-pending queue and keeps only nodes whose cmd_code
        // is the SCAN command.
        std::vector<Slice> out;
        for (cora_list* q : {&adapter->cmd_pending_q, &adapter->scan_pending_q})
            for (cora_list_node* it = q->link.next; it != &q->link; it = it->next) {
                auto* node = cora_container<cmd_ctrl_node>(it);
                if (node->cmd_code != HostCmd_CMD_802_11_SCAN) continue;
                const UCHAR* cmd = cora_buffer_bytes(node->cmd_buf);
                // TLVs start at offset 15: an 8-byte command header, one mode byte and a 6-byte
                // BSSID.
                Slice s{Bytes(cmd, cmd + cmd_size(cmd)), node->ioctl_req, {}};
                // The channel-list TLV is the last one.
                size_t at = 15;
                // Each 0x0101 value is read as whole 7-byte entries, and trailing bytes short of
                // an entry are skipped. For example, a length of 14 yields entries at at+4 and
                // at+11.
                while (at + 4 <= s.bytes.size()) {
                    const USHORT type = get16(s.bytes, at);
                    const USHORT len = get16(s.bytes, at + 2);
                    if (type == 0x0101)
                        for (size_t c = at + 4; c + 7 <= at + 4 + len; c += 7)
                            s.chans.push_back({s.bytes[c], s.bytes[c + 1], s.bytes[c + 2], get16(s.bytes, c + 3),
                                               get16(s.bytes, c + 5)});
                    at += 4 + len;
                }
                out.push_back(s);
            }
        return out;
    }

    // The text is copied without a terminator, so this relies on the slot already being zero.
    // max_len is the byte that comes before the SSID in the 0x0112 TLV value.
    void set_ssid(wlan_user_scan_cfg* cfg, ULONG slot, const std::string& text, UCHAR max_len = 0) {
        std::memcpy(cfg->ssid_list[slot].ssid, text.data(), text.size());
        cfg->ssid_list[slot].max_len = max_len;
    }
    // Copies the entries into the leading slots; the slots after them keep their old contents,
    // which are zero for a fresh request.
    void set_chans(wlan_user_scan_cfg* cfg, const std::vector<wlan_user_scan_chan>& chans) {
        for (size_t i = 0; i < chans.size(); ++i) cfg->chan_list[i] = chans[i];
    }

    // Drops every queued slice (their requests complete) so the next case starts idle.
    void clear() {
        // 0 is the error given to completed requests, and 1 covers all interfaces, as the cancel
        // test shows.
        wlan_cancel_pending_scan_cmds(priv(), 0, 1);
        // Cancelling does not touch the command path, so the slice already moved there goes back
        // to the free queue here.
        while (cora_list_node* n = wlan_list_dequeue(adapter, &adapter->cmd_pending_q))
            wlan_insert_cmd_to_free_q(adapter, cora_container<cmd_ctrl_node>(n));
        adapter->scan_in_progress = 0;  // the slice on the command path is dropped unanswered
    }

    // unique_ptr keeps each ScanReq at a fixed address while the vector grows.
    std::vector<std::unique_ptr<ScanReq>> requests;
};

// Region 0x10 with B/G bands has eleven channels. Because no SSID filter is set, each channel goes
// in its own slice.
TEST_F(ScanCmdTest, ANormalScanSendsEachChannelAloneWithTheDefaultTlvs) {
    ScanReq& r = request(CORA_OID_SCAN_NORMAL);
    ASSERT_EQ(scan(r, false), CORA_STATUS_SUCCESS);
    const std::vector<Slice> s = slices();
    ASSERT_EQ(s.size(), 11u);
    // Channel 1: BSS mode any, no BSSID, probes 2, the B/G rates, channel 1 active for the active time.
    const Bytes body = cat({tlv(0x0102, {2, 0}), tlv(0x0001, kRatesBG), tlv(0x0101, {0, 1, 0, 0, 0, 200, 0})});
    // The header is command 0x0006 with size 48, followed by mode byte 3 from adapter->scan_mode
    // and a zero BSSID.
    EXPECT_EQ(s[0].bytes, cat({{0x06, 0x00, 48, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0}, body}));
    EXPECT_EQ(channels_of(s), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i].request, i + 1 == s.size() ? &r.req : nullptr) << "only the last slice carries the request";
    }
    // Starting a scan sets scan_in_progress, and the state query then reports 1.
    EXPECT_EQ(adapter->scan_in_progress, 1u);
    UCHAR state = 0;
    wlan_scan_state(adapter, &state);
    EXPECT_EQ(state, 1);
}

// One supplied channel plus SSIDs makes a filtered scan that fits in one slice.
TEST_F(ScanCmdTest, TheCommandCarriesTheConfigurationAsGiven) {
    ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
    wlan_user_scan_cfg* cfg = r.cfg();
    cfg->bss_mode = 1;
    cfg->num_probes = 3;
    const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(cfg->specific_bssid, bssid, 6);
    set_ssid(cfg, 0, "home");
    set_ssid(cfg, 1, "", 32);
    set_chans(cfg, {{6, 0, 1, 0, 0}});
    ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
    const std::vector<Slice> s = slices();
    ASSERT_EQ(s.size(), 1u);
    // Each SSID value is max_len, the SSID bytes and a 0: "home" with max_len 0 gives six bytes,
    // and the empty SSID with max_len 32 gives {32, 0}. Channel 6 gets 110 for both min and max,
    // the specific time, because an SSID is set.
    const Bytes body = cat({tlv(0x0112, {0, 'h', 'o', 'm', 'e', 0}), tlv(0x0112, {32, 0}), tlv(0x0102, {3, 0}),
                            tlv(0x0001, kRatesBG), tlv(0x0101, {0, 6, 0, 110, 0, 110, 0})});
    // The mode byte is cfg->bss_mode (1) and the BSSID is copied as given. The size is 15 plus a
    // 49-byte body: 10 + 6 + 6 + 16 + 11.
    EXPECT_EQ(s[0].bytes, cat({{0x06, 0x00, static_cast<UCHAR>(15 + body.size()), 0, 0, 0, 0, 0},
                               {1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                               body}));
    EXPECT_EQ(s[0].request, &r.req);
}

// The HT TLV is type 0x002d and is expected with a 26-byte value.
TEST_F(ScanCmdTest, TheHtCapabilityTlvGoesOnlyToAnElevenNDeviceOnAnElevenNBand) {
    struct Case {
        const char* name;
        ULONG fw_capability;
        UCHAR bands;
        bool present;
    };
    const Case cases[] = {
        {"11n firmware, GN band", 0x800, BAND_B | BAND_G | BAND_GN, true},
        {"11n firmware, AN band only", 0x800, BAND_A | BAND_AN, true},
        {"11n firmware, legacy bands", 0x800, BAND_B | BAND_G, false},
        {"legacy firmware, GN band", 0x700, BAND_B | BAND_G | BAND_GN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the capability and rebuilds the region table for its bands. clear() at
        // the end of the loop empties the queues before the next case.
        adapter->fw_capability = c.fw_capability;
        region(0x10, c.bands);
        ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
        // The SSID only gives the scan a filtered body; the HT TLV is looked for in the first
        // slice.
        set_ssid(r.cfg(), 0, "x");
        ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
        const std::vector<Slice> s = slices();
        ASSERT_FALSE(s.empty());
        bool found = false;
        // Steps from TLV to TLV using each length field.
        for (size_t at = 15; at + 4 <= s[0].bytes.size(); at += 4 + get16(s[0].bytes, at + 2))
            if (get16(s[0].bytes, at) == 0x002d) {
                found = true;
                EXPECT_EQ(get16(s[0].bytes, at + 2), 26);
            }
        EXPECT_EQ(found, c.present);
        clear();
    }
}

// Calls the channel-list builder directly with a configuration on the stack, so nothing is queued
// and no clear() is needed between cases.
TEST_F(ScanCmdTest, ChannelListFollowsRegionBandAnd80211d) {
    const std::vector<UCHAR> g11 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<UCHAR> g13 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<UCHAR> g14 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const std::vector<UCHAR> a21 = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108,
                                    112, 116, 132, 136, 140, 149, 153, 157, 161, 165};
    const std::vector<UCHAR> a19 = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104,
                                    108, 112, 116, 120, 124, 128, 132, 136, 140};
    auto join = [](std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        UCHAR region;
        UCHAR bands;
        int whole_band;  // -1 none, else the first entry's radio byte
        bool enable_11d;
        bool connected;
        std::vector<UCHAR> expected;
    };
    const Case cases[] = {
        {"US, 2.4 GHz", 0x10, BAND_B | BAND_G, -1, false, false, g11},
        {"US, both bands", 0x10, BAND_B | BAND_G | BAND_A, -1, false, false, join(g11, a21)},
        {"EU, both bands", 0x30, BAND_B | BAND_G | BAND_A, -1, false, false, join(g13, a19)},
        {"JP 0x40, 2.4 GHz", 0x40, BAND_B | BAND_G, -1, false, false, {14}},
        {"whole 2.4 GHz band", 0x10, BAND_B | BAND_G | BAND_A, 0x80, false, false, g11},
        {"whole 5 GHz band", 0x10, BAND_B | BAND_G | BAND_A, 0x81, false, false, a21},
        {"802.11d, not connected: universal list", 0x10, BAND_B | BAND_G, -1, true, false, g14},
        {"802.11d, connected: region list", 0x10, BAND_B | BAND_G, -1, true, true, g11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        region(c.region, c.bands);
        // With 802.11d on, the universal table is built from the bands. An unconnected interface
        // then gets its 14 channels, while a connected one keeps the 11 of the region list.
        adapter->state_11d = c.enable_11d ? 1 : 0;
        if (c.enable_11d) wlan_11d_set_universaltable(priv(), c.bands);
        priv()->role.media_connected = c.connected ? 1 : 0;
        wlan_user_scan_cfg cfg{};
        cfg.scan_type = 1;
        // A first slot with channel 0 asks for a whole band. The cases expect radio byte 0x80 to
        // give the 2.4 GHz list and 0x81 the 5 GHz list.
        if (c.whole_band >= 0) cfg.chan_list[0] = {0, static_cast<UCHAR>(c.whole_band), 0, 0, 0};
        // The 130 zeroed entries leave room for every list here; any entry the builder leaves at
        // channel 0 is unused.
        std::vector<chan_scan_param_set> list(130);
        wlan_scan_create_channel_list(priv(), &cfg, list.data(), 0);
        std::vector<UCHAR> got;
        for (const chan_scan_param_set& e : list)
            if (e.chan_number != 0) got.push_back(e.chan_number);
        EXPECT_EQ(got, c.expected);
        // 5 GHz channels go out with radio type 1.
        for (const chan_scan_param_set& e : list)
            if (e.chan_number != 0) {
                EXPECT_EQ(e.radio_type, e.chan_number >= 34 ? 1 : 0) << int(e.chan_number);
            }
    }
}

// In the expected entries, mode bit 0x01 marks passive. Bit 0x02 appears only for filtered scans
// over the region list. Region-list entries keep min 0, while supplied entries get equal min and
// max.
TEST_F(ScanCmdTest, ScanTypeAndTimesPerChannel) {
    struct Case {
        const char* name;
        bool user_list;
        ULONG request_type;
        UCHAR first_radio;  // 0x80 selects the whole 2.4 GHz band
        ULONG first_time;
        const char* ssid;
        wlan_user_scan_chan entry;
        Chan expected;
    };
    const Case cases[] = {
        {"region list, active", false, 1, 0, 0, nullptr, {}, {0, 1, 0x00, 0, 200}},
        {"region list, passive request", false, 2, 0, 0, nullptr, {}, {0, 1, 0x01, 0, 130}},
        {"region list, time of the whole-band entry", false, 1, 0x80, 55, nullptr, {}, {0, 1, 0x00, 0, 55}},
        {"region list, filtered: specific time, filter off", false, 1, 0, 0, "net", {}, {0, 1, 0x02, 0, 110}},
        {"region list, filtered passive", false, 2, 0, 0, "net", {}, {0, 1, 0x03, 0, 110}},
        {"user list, active default", true, 1, 0, 0, nullptr, {3, 0, 1, 0, 0}, {0, 3, 0x00, 200, 200}},
        {"user list, passive default", true, 1, 0, 0, nullptr, {3, 0, 2, 0, 0}, {0, 3, 0x01, 130, 130}},
        {"user list, filtered active: specific time", true, 1, 0, 0, "net", {3, 0, 1, 0, 0}, {0, 3, 0x00, 110, 110}},
        {"user list, own time", true, 1, 0, 0, nullptr, {36, 1, 1, 0, 42}, {1, 36, 0x00, 42, 42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
        wlan_user_scan_cfg* cfg = r.cfg();
        cfg->scan_type = c.request_type;
        if (c.user_list) set_chans(cfg, {c.entry});
        else cfg->chan_list[0] = {0, c.first_radio, 0, 0, c.first_time};
        if (c.ssid != nullptr) set_ssid(cfg, 0, c.ssid);
        ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
        const std::vector<Slice> s = slices();
        ASSERT_FALSE(s.empty());
        ASSERT_FALSE(s[0].chans.empty());
        EXPECT_EQ(s[0].chans[0], c.expected);
        clear();
    }
}

// Which channels need radar detection is the 802.11h code's answer (52 to 148 in region 0x10); whatever it
// answers, such a 5 GHz channel is only listened on, in a supplied list as in the region list.
TEST_F(ScanCmdTest, RadarChannelsAreScannedPassively) {
    region(0x10, BAND_B | BAND_G | BAND_A);
    const std::vector<UCHAR> five = {36, 52, 64, 100, 140, 149};
    struct Case {
        const char* name;
        bool user_list;
    };
    const Case cases[] = {{"supplied list asking for active", true}, {"region list", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
        r.cfg()->scan_type = 1;
        if (c.user_list) {
            std::vector<wlan_user_scan_chan> chans;
            for (UCHAR ch : five) chans.push_back({ch, 1, 1, 0, 0});
            set_chans(r.cfg(), chans);
        }
        ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
        size_t seen = 0;
        for (const Slice& sl : slices())
            for (const Chan& ch : sl.chans) {
                if (ch.radio != 1) continue;
                ++seen;
                // The expectation asks the 802.11h code for each channel instead of fixing the
                // range, so it holds for whatever that code answers.
                const bool radar = wlan_11h_radar_detect_required(priv(), ch.channel) != 0;
                EXPECT_EQ(ch.mode & 0x01, radar ? 1 : 0) << int(ch.channel);
                EXPECT_EQ(ch.max_ms, radar ? 130 : 200) << int(ch.channel);
            }
        // Region 0x10 with band A yields 21 channels on the 5 GHz radio; the supplied list has
        // six.
        EXPECT_EQ(seen, c.user_list ? five.size() : 21u);
        clear();
    }
}

TEST_F(ScanCmdTest, SlicesAreCutByCountAndRefusedOverTheTimeLimit) {
    // Builds n active channels, all with time ms. The first 13 are 2.4 GHz channels 1 to 13 and
    // the rest are 5 GHz channels from 36 in steps of 4, so i = 13 gives 36 and i = 14 gives 40.
    auto list = [](size_t n, ULONG ms) {
        std::vector<wlan_user_scan_chan> out;
        for (size_t i = 0; i < n; ++i) out.push_back({static_cast<UCHAR>(i < 13 ? i + 1 : 36 + 4 * (i - 13)),
                                                      static_cast<UCHAR>(i < 13 ? 0 : 1), 1, 0, ms});
        return out;
    };
    struct Case {
        const char* name;
        bool filtered;
        std::vector<wlan_user_scan_chan> chans;
        bool ok;
        std::vector<size_t> sizes;
    };
    // Nine channels of 1000 ms add up to exactly 9000 ms. Raising the last one to 1001 makes 9001,
    // which the cases expect to be refused, so 9000 itself is allowed.
    auto nine = list(9, 1000);
    auto nine_over = nine;
    nine_over[8].scan_time = 1001;
    // Filtered slices take up to 14 channels, so 15 channels split into 14 and 1. Fourteen
    // channels of 700 ms add up to 9800 ms, which is refused. Unfiltered, each slice holds one 700
    // ms channel, so nothing is refused. Cut to 16 bits, 70000 would be 4464, under the limit, yet
    // the case expects a refusal.
    const Case cases[] = {
        {"filtered, 14 channels of 110 ms: one slice", true, list(14, 110), true, {14}},
        {"filtered, 15 channels: 14 and 1", true, list(15, 110), true, {14, 1}},
        {"filtered, 9 channels adding up to exactly 9000 ms", true, nine, true, {9}},
        {"filtered, 9001 ms in a slice: refused", true, nine_over, false, {}},
        {"filtered, 14 channels of 700 ms: refused at the first slice", true, list(14, 700), false, {}},
        {"a 70,000 ms channel does not wrap into the limit", true, list(1, 70000), false, {}},
        {"unfiltered, 14 channels of 700 ms: one per slice", false, list(14, 700), true,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
        if (c.filtered) set_ssid(r.cfg(), 0, "net");
        set_chans(r.cfg(), c.chans);
        // A refused scan returns failure, queues nothing, sets the request's status word and
        // leaves scan_in_progress at 0.
        EXPECT_EQ(scan(r), c.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
        const std::vector<Slice> s = slices();
        EXPECT_EQ(sizes_of(s), c.sizes);
        if (!c.ok) {
            EXPECT_EQ(r.req.status_word, 0x8000000Au);
            EXPECT_EQ(adapter->scan_in_progress, 0u);
        }
        clear();
    }
}

TEST_F(ScanCmdTest, AFailedSliceCancelsTheSlicesAlreadyQueued) {
    // The third chunk is over the limit: the two queued before it go again.
    ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
    set_ssid(r.cfg(), 0, "net");
    std::vector<wlan_user_scan_chan> chans;
    // The 29 channels split into 14, 14 and 1. The first two slices total 1400 ms each and the
    // last one 9001 ms.
    for (UCHAR i = 0; i < 28; ++i) chans.push_back({static_cast<UCHAR>(i < 13 ? i + 1 : 36 + 4 * (i - 13)),
                                                    static_cast<UCHAR>(i < 13 ? 0 : 1), 1, 0, 100});
    chans.push_back({165, 1, 1, 0, 9001});
    set_chans(r.cfg(), chans);
    EXPECT_EQ(scan(r), CORA_STATUS_FAILURE);
    EXPECT_EQ(r.req.status_word, 0x8000000Au);
    EXPECT_TRUE(slices().empty());
    EXPECT_TRUE(os.completions.empty()) << "the failed request is answered by its caller, not completed";
}

TEST_F(ScanCmdTest, ConfigurationThatDoesNotFitTheCommandFailsTheScan) {
    // Ten 32-character SSIDs, probes, B/G rates and a 14-channel list leave 34 bytes: one vendor element of 30.
    struct Case {
        const char* name;
        std::vector<UCHAR> vendor_lengths;
        bool ok;
    };
    const Case cases[] = {
        {"no vendor element", {}, true},
        {"vendor element filling the last byte", {28}, true},
        {"vendor element one byte too long", {29}, false},
        {"two 254-byte vendor elements", {254, 254}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting every vendor slot first keeps an earlier case's elements out of this one.
        for (cora_vs_ie& slot : priv()->role.vs_ie) slot = {};
        for (size_t i = 0; i < c.vendor_lengths.size(); ++i) {
            // Each used slot gets mask 1, element id 0xdd and the length byte. A length of 28
            // therefore makes a 30-byte element once its two header bytes are counted.
            priv()->role.vs_ie[i].mask = 1;
            priv()->role.vs_ie[i].ie[0] = 0xdd;
            priv()->role.vs_ie[i].ie[1] = c.vendor_lengths[i];
        }
        ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
        for (ULONG i = 0; i < 10; ++i) set_ssid(r.cfg(), i, std::string(32, static_cast<char>('a' + i)), 32);
        EXPECT_EQ(scan(r), c.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
        const std::vector<Slice> s = slices();
        if (c.ok) {
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].chans.size(), 11u);
            if (!c.vendor_lengths.empty()) {
                // Ten SSID TLVs of 38 bytes (380), probes 6, rates 16 and a 14-entry list of 102
                // make 504 bytes. The remaining 34 hold the 30-byte element, for 538 in all. Only
                // 11 entries are used, so 3 × 7 bytes drop out.
                EXPECT_EQ(s[0].bytes.size(), 15u + 538u - 3 * 7) << "the list had room for 14";
            }
        } else {
            EXPECT_TRUE(s.empty());
            EXPECT_EQ(r.req.status_word, 0x8000000Au);
        }
        clear();
    }
}

TEST_F(ScanCmdTest, ACombinedScanSendsBroadcastSlicesFirstAndTheRequestWithTheVeryLast) {
    struct Case {
        const char* name;
        const char* ssid;
        std::vector<size_t> sizes;
    };
    // With an SSID, the broadcast pass sends one channel per slice and the filtered pass takes all
    // 11 channels in one slice. Without an SSID, both passes are unfiltered, giving 22 slices.
    const Case cases[] = {
        {"with an SSID: 11 broadcast slices, then one filtered", "net",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 11}},
        {"without an SSID: both passes broadcast, the request still rides the last slice", nullptr,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReq& r = request(CORA_OID_SCAN_COMBO);
        if (c.ssid != nullptr) set_ssid(r.cfg(), 0, c.ssid);
        ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
        const std::vector<Slice> s = slices();
        EXPECT_EQ(sizes_of(s), c.sizes);
        for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].request, i + 1 == s.size() ? &r.req : nullptr) << i;
        if (c.ssid != nullptr) {
            // Offset 15 is the first TLV: probes (0x0102) in a broadcast slice and SSID (0x0112)
            // in the filtered one.
            EXPECT_EQ(get16(s.front().bytes, 15), 0x0102) << "the broadcast pass carries no SSID";
            EXPECT_EQ(get16(s.back().bytes, 15), 0x0112);
            // Comparing four bytes covers "net" and its terminator, so the slot must be back as it
            // was set before the scan.
            EXPECT_EQ(std::memcmp(r.cfg()->ssid_list[0].ssid, "net", 4), 0) << "the SSID list is given back";
        }
        clear();
    }
}

TEST_F(ScanCmdTest, SpecificSsidScanKeepsTheTableAndRefusesOverlongSsids) {
    struct Case {
        const char* name;
        ULONG len;
        bool ok;
    };
    const Case cases[] = {{"4 bytes", 4, true}, {"32 bytes", 32, true}, {"33 bytes", 33, false}};
    // Set once before the loop; every case, refused or not, must leave the count at 3.
    adapter->num_in_scan_table = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReq& r = request(CORA_OID_SCAN_SPECIFIC_SSID);
        bss_ssid ssid{};
        ssid.ssid_len = c.len;
        // Filling the whole buffer with 'q' makes any byte past ssid_len show up in the TLV.
        std::memset(ssid.ssid, 'q', sizeof(ssid.ssid));
        EXPECT_EQ(wlan_scan_specific_ssid(priv(), &r.req, &ssid), c.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
        const std::vector<Slice> s = slices();
        if (c.ok) {
            ASSERT_EQ(s.size(), 1u);
            // The expected value is max_len 0, then ssid_len bytes of 'q', then 0. For 4 bytes
            // that is a 10-byte TLV.
            Bytes value = {0};
            value.insert(value.end(), c.len, 'q');
            value.push_back(0);
            EXPECT_EQ(Bytes(s[0].bytes.begin() + 15, s[0].bytes.begin() + 15 + 4 + c.len + 2), tlv(0x0112, value));
        } else {
            EXPECT_TRUE(s.empty());
            EXPECT_EQ(r.req.status_word, 0x8000000Au);
        }
        EXPECT_EQ(adapter->num_in_scan_table, 3u) << "a specific scan keeps previous results";
        clear();
    }
    ScanReq& r = request(CORA_OID_SCAN_SPECIFIC_SSID);
    // A null SSID is refused with the same status word.
    EXPECT_EQ(wlan_scan_specific_ssid(priv(), &r.req, nullptr), CORA_STATUS_FAILURE);
    EXPECT_EQ(r.req.status_word, 0x8000000Au);
}

TEST_F(ScanCmdTest, AScanStartEmptiesOrAgesTheTable) {
    // Makes three entries with miss count 1, marks the third p2p_present and records 100 bytes in
    // the beacon store.
    auto fill = [this] {
        bss_descriptor* table = wlan_scan_table(adapter);
        for (ULONG i = 0; i < 3; ++i) {
            table[i] = bss_descriptor{};
            table[i].bssid[0] = static_cast<UCHAR>(i + 1);
            table[i].scan_miss_count = 1;
        }
        table[2].p2p_present = 1;
        adapter->num_in_scan_table = 3;
        adapter->bcn_buf_end = adapter->bcn_buf + 100;
    };
    struct Case {
        const char* name;
        bool normal;
        UCHAR keep;
        const char* ssid;
        ULONG count;
        std::vector<ULONG> misses;
    };
    // Emptying zeroes the entries. A keeping broadcast scan adds one miss to every entry except
    // the p2p one. A keeping SSID scan changes no count.
    const Case cases[] = {
        {"normal scan empties", true, 0, nullptr, 0, {0, 0, 0}},
        {"user scan without keep empties", false, 0, nullptr, 0, {0, 0, 0}},
        {"keeping broadcast scan ages all but the peer", false, 1, nullptr, 3, {2, 2, 1}},
        {"keeping SSID scan leaves the counts", false, 1, "net", 3, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill();
        ScanReq& r = request(c.normal ? CORA_OID_SCAN_NORMAL : CORA_OID_SCAN_USER_CONFIG);
        r.cfg()->keep_previous_scan = c.keep;
        if (c.ssid != nullptr) set_ssid(r.cfg(), 0, c.ssid);
        // The normal case passes no configuration, so the keep flag written to its payload is
        // never read.
        ASSERT_EQ(scan(r, !c.normal), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->num_in_scan_table, c.count);
        const bss_descriptor* table = wlan_scan_table(adapter);
        for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(table[i].scan_miss_count, c.misses[i]) << i;
        if (c.count == 0) {
            EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf);
            EXPECT_EQ(table[0].bssid[0], 0);
        }
        clear();
    }
}

// Allocation of one size fails; every other goes to the fake OS.
ULONG g_failing_size = 0;
// Holds the adapter's own allocator so the wrapper can forward to it and the test can restore it.
cora_status (*g_real_malloc)(void*, ULONG, ULONG, void**) = nullptr;
// Fails exactly the allocations of g_failing_size bytes and writes a null result for them. Every
// other size goes to the saved allocator.
cora_status failing_malloc(void* handle, ULONG size, ULONG flags, void** out) {
    if (size == g_failing_size) {
        *out = nullptr;
        return CORA_STATUS_NOMEM;
    }
    return g_real_malloc(handle, size, flags, out);
}

TEST_F(ScanCmdTest, AWorkAreaThatCannotBeAllocatedRefusesTheScan) {
    struct Case {
        const char* name;
        ULONG size;
        bool specific;
        const char* message;
    };
    const Case cases[] = {
        {"scan configuration", 549, false, "Memory allocation for pscan_cfg_out failed!"},
        {"channel list", 910, false, "Failed to allocate scan_chan_list"},
        {"user configuration of a specific scan", 874, true, "Memory allocation for pscan_cfg failed!"},
    };
    // The allocator is swapped once for all cases and only g_failing_size changes per case. The
    // loop uses only EXPECT, so the restore after it is always reached.
    g_real_malloc = adapter->callbacks.os_malloc;
    adapter->callbacks.os_malloc = failing_malloc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_failing_size = c.size;
        ScanReq& r = request(c.specific ? CORA_OID_SCAN_SPECIFIC_SSID : CORA_OID_SCAN_NORMAL);
        // Length 4 with the bytes "nets".
        bss_ssid ssid{4, {'n', 'e', 't', 's'}};
        const cora_status s = c.specific ? wlan_scan_specific_ssid(priv(), &r.req, &ssid) : scan(r, false);
        // Each failure returns failure with the same status word, logs its message once, queues no
        // slice and leaves scan_in_progress at 0. So no clear() is needed between cases.
        EXPECT_EQ(s, CORA_STATUS_FAILURE);
        EXPECT_EQ(r.req.status_word, 0x8000000Fu);
        EXPECT_EQ(os.count_lines(c.message), 1u);
        EXPECT_TRUE(slices().empty());
        EXPECT_EQ(adapter->scan_in_progress, 0u);
    }
    adapter->callbacks.os_malloc = g_real_malloc;
}

TEST_F(ScanCmdTest, FlushEmptiesTheTableAndTheBeaconStore) {
    wlan_scan_table(adapter)[0].bssid[0] = 7;
    adapter->num_in_scan_table = 1;
    // A non-zero first beacon byte and an end pointer 10 bytes in let the test see the store wiped
    // and reset.
    adapter->bcn_buf[0] = 0x55;
    adapter->bcn_buf_end = adapter->bcn_buf + 10;
    EXPECT_EQ(wlan_flush_scan_table(adapter), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->num_in_scan_table, 0u);
    EXPECT_EQ(wlan_scan_table(adapter)[0].bssid[0], 0);
    EXPECT_EQ(adapter->bcn_buf[0], 0);
    EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf);
}

TEST_F(ScanCmdTest, SsidComparison) {
    auto rec = [](ULONG len, const char* text) {
        bss_ssid s{};
        s.ssid_len = len;
        std::memcpy(s.ssid, text, std::strlen(text));
        return s;
    };
    const bss_ssid empty_a = rec(0, "");
    // Two empty SSIDs compare equal even though the bytes after the length differ.
    const bss_ssid empty_b = rec(0, "zz");
    const bss_ssid four = rec(4, "abcd");
    const bss_ssid four_other = rec(4, "abce");
    const bss_ssid five = rec(5, "abcde");
    const bss_ssid long_a = rec(40, "same");
    const bss_ssid long_b = rec(40, "same");
    EXPECT_EQ(wlan_ssid_cmp(adapter, &empty_a, &empty_b), 0);
    // Different lengths give -1 whatever bytes they share, and a null on either side also gives
    // -1.
    EXPECT_EQ(wlan_ssid_cmp(adapter, &four, &five), -1);
    EXPECT_EQ(wlan_ssid_cmp(adapter, &four, nullptr), -1);
    EXPECT_EQ(wlan_ssid_cmp(adapter, nullptr, &four), -1);
    EXPECT_EQ(wlan_ssid_cmp(adapter, &four, &four), 0);
    EXPECT_NE(wlan_ssid_cmp(adapter, &four, &four_other), 0);
    EXPECT_EQ(wlan_ssid_cmp(adapter, &long_a, &long_b), 0) << "an overlong length compares the 32 bytes there are";
}

TEST_F(ScanCmdTest, CurrentChannelOnlyIsOneSuppliedChannelEqualToTheCurrentOne) {
    priv()->role.curr_bss_params.channel = 6;
    struct Case {
        const char* name;
        std::vector<wlan_user_scan_chan> chans;
        UCHAR expected;
    };
    const Case cases[] = {
        {"the current channel alone", {{6, 0, 1, 0, 0}}, 1},
        {"another channel alone", {{5, 0, 1, 0, 0}}, 0},
        {"the current channel and another", {{6, 0, 1, 0, 0}, {7, 0, 1, 0, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wlan_user_scan_cfg cfg{};
        set_chans(&cfg, c.chans);
        wlan_scan_cmd_config out{};
        std::vector<chan_scan_param_set> list(130);
        UCHAR* chan_tlv = nullptr;
        ULONG max_chan = 0;
        // Both outputs start at 9 so the test sees that setup writes each of them.
        UCHAR filtered = 9;
        UCHAR current = 9;
        ASSERT_EQ(wlan_scan_setup_scan_config(priv(), &cfg, &out, &chan_tlv, list.data(), &max_chan, &filtered,
                                              &current),
                  CORA_STATUS_SUCCESS);
        EXPECT_EQ(current, c.expected);
        // No SSID is given, so the scan is unfiltered with one channel per slice, even when two
        // channels are supplied.
        EXPECT_EQ(filtered, 0);
        EXPECT_EQ(max_chan, 1u);
    }
}

TEST_F(ScanCmdTest, ScanRequestsThroughTheScanGroup) {
    ScanReq& normal = request(CORA_OID_SCAN_NORMAL);
    // Through cora_ioctl, a scan start returns pending; its request completes later, with the last
    // slice.
    EXPECT_EQ(cora_ioctl(adapter, &normal.req), CORA_STATUS_PENDING);
    EXPECT_EQ(slices().size(), 11u);

    ScanReq& state = request(CORA_OID_SCAN_STATE);
    state.req.action = CORA_ACT_GET;
    EXPECT_EQ(cora_ioctl(adapter, &state.req), CORA_STATUS_SUCCESS);
    // The GET answer is written right after the 4-byte sub-request code.
    EXPECT_EQ(state.payload[4], 1);

    ScanReq& cancel = request(CORA_OID_SCAN_CANCEL);
    EXPECT_EQ(cora_ioctl(adapter, &cancel.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    // Cancelling empties the scan-pending queue, while the slice on the command path stays.
    EXPECT_EQ(slices().size(), 1u) << "the slice already on the command path stays";
    ASSERT_EQ(os.completions.size(), 1u) << "the request rode the cancelled last slice";
    EXPECT_EQ(os.completions[0].request, &normal.req);
    EXPECT_EQ(os.completions[0].status, CORA_STATUS_SUCCESS);

    ScanReq& short_cfg = request(CORA_OID_SCAN_USER_CONFIG);
    // This leaves 873 bytes of configuration after the code. The call fails with its own status
    // word and no scan starts.
    short_cfg.payload.resize(4 + 873);
    short_cfg.req.payload_len = 4 + 873;
    EXPECT_EQ(cora_ioctl(adapter, &short_cfg.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(short_cfg.req.status_word, 0x8000000Eu);
}

// Two station interfaces that share one scan-pending queue.
class ScanCancelTest : public ScanCmdTest {
protected:
    void SetUp() override { start({row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_STA, 1)}); }
};

TEST_F(ScanCancelTest, CancelTakesThisInterfacesSlicesOrAllAndCompletesTheirRequests) {
    struct Case {
        const char* name;
        UCHAR all;
        size_t left;  // slices of the second interface still queued
    };
    // "This interface only" leaves the second interface's 11 slices; "all interfaces" leaves none.
    const Case cases[] = {{"this interface only", 0, 11}, {"all interfaces", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.completions.clear();
        ScanReq& first = request(CORA_OID_SCAN_NORMAL);
        ScanReq& second = request(CORA_OID_SCAN_NORMAL);
        ASSERT_EQ(scan(first, false, 0), CORA_STATUS_SUCCESS);
        ASSERT_EQ(scan(second, false, 1), CORA_STATUS_SUCCESS);
        // Each start moved the head of the shared queue to the command path: the first scan's first two slices.
        EXPECT_EQ(slices().size(), 22u);
        // Each request whose last slice is dropped is completed with the error passed here. The
        // first scan's last slice is still queued, so its request is always completed.
        wlan_cancel_pending_scan_cmds(priv(0), CORA_ERROR_REQUEST_FAILED, c.all);
        size_t left = 0;
        for (cora_list_node* it = adapter->scan_pending_q.link.next; it != &adapter->scan_pending_q.link;
             it = it->next) {
            EXPECT_EQ(cora_container<cmd_ctrl_node>(it)->priv, priv(1));
            ++left;
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(adapter->scan_in_progress, 0u);
        ASSERT_FALSE(os.completions.empty());
        EXPECT_EQ(os.completions[0].request, &first.req);
        EXPECT_EQ(os.completions[0].status_word, 0x8000000Cu);
        // With all set, the second scan's request is completed as well, making two completions.
        EXPECT_EQ(os.completions.size(), c.all != 0 ? 2u : 1u);
        clear();
    }
}

class WfdScanTest : public ScanCmdTest {
protected:
    void SetUp() override { start({row(CORA_BSS_TYPE_WFD, 0)}); }
};

TEST_F(WfdScanTest, ADirectScanRevisitsTheSocialChannels) {
    adapter->specific_scan_time = 100;
    ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
    set_ssid(r.cfg(), 0, "DIRECT-ab");
    ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
    const std::vector<Slice> s = slices();
    // Channel 1 is followed by 6, and every other channel by 1. The eleven channels become 22
    // entries, cut into 14 and 8 as a filtered scan.
    EXPECT_EQ(channels_of(s), (std::vector<UCHAR>{1, 6, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7, 1, 8, 1, 9, 1, 10, 1, 11, 1}));
    EXPECT_EQ(sizes_of(s), (std::vector<size_t>{14, 8}));
    // A revisit: 2.4 GHz, active, filter off, the specific time.
    ASSERT_GE(s[0].chans.size(), 2u);
    // Entry 1 is the revisit of channel 6: radio 0, mode 0x02, min 0 and max 100, the specific
    // time set above.
    EXPECT_EQ(s[0].chans[1], (Chan{0, 6, 0x02, 0, 100}));

    ScanReq& other = request(CORA_OID_SCAN_USER_CONFIG);
    // A prefix that differs by one letter gets no revisits. clear() runs before the second start
    // so only the new scan's slices are read.
    set_ssid(other.cfg(), 0, "DIRECX-ab");
    clear();
    ASSERT_EQ(scan(other), CORA_STATUS_SUCCESS);
    EXPECT_EQ(channels_of(slices()), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(WfdScanTest, ADirectScanLeavesRadarChannelsOut) {
    region(0x10, BAND_B | BAND_G | BAND_A);
    ScanReq& r = request(CORA_OID_SCAN_USER_CONFIG);
    set_ssid(r.cfg(), 0, "DIRECT-");
    ASSERT_EQ(scan(r), CORA_STATUS_SUCCESS);
    std::vector<UCHAR> five;
    for (const Slice& sl : slices())
        for (const Chan& ch : sl.chans)
            if (ch.radio == 1) five.push_back(ch.channel);
    std::vector<UCHAR> expected;
    // The expected 5 GHz list is the region list minus the channels the 802.11h code marks for
    // radar detection.
    for (UCHAR ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 132, 136, 140, 149, 153, 157, 161, 165})
        if (wlan_11h_radar_detect_required(priv(), ch) == 0) expected.push_back(ch);
    EXPECT_EQ(five, expected);
    // The revisits run on across the 5 GHz channels: each is followed by channel 1.
    const std::vector<UCHAR> all = channels_of(slices());
    for (size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i] >= 36) {
            EXPECT_EQ(all[i + 1], 1) << "after " << int(all[i]);
        }
}

TEST_F(WfdScanTest, ASpecificScanForALongSsidSetsTheSearchTarget) {
    struct Case {
        const char* name;
        ULONG len;
        UCHAR flag;
    };
    // Eight bytes is the length in these cases that sets the target. The target then copies mode
    // 2, length 8 and the SSID bytes.
    const Case cases[] = {{"7 bytes: no target", 7, 0}, {"8 bytes: group owner target", 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter->wfd_search_flag = 0;
        adapter->wfd_search_target = {};
        ScanReq& r = request(CORA_OID_SCAN_SPECIFIC_SSID);
        bss_ssid ssid{};
        ssid.ssid_len = c.len;
        std::memcpy(ssid.ssid, "DIRECT-g", 8);
        ASSERT_EQ(wlan_scan_specific_ssid(priv(), &r.req, &ssid), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->wfd_search_flag, c.flag);
        if (c.flag != 0) {
            EXPECT_EQ(adapter->wfd_search_target.mode, 2);
            EXPECT_EQ(adapter->wfd_search_target.ssid_len, 8u);
            EXPECT_EQ(std::memcmp(adapter->wfd_search_target.ssid, "DIRECT-g", 8), 0);
        }
        clear();
    }
}

// A started core: the main process sends one slice at a time, the first at once.
class ScanOnTheWireTest : public CoreFixture {
protected:
    FakeFirmware firmware{machine, os};
    void SetUp() override {
        // The core registers with init_cmd_mode 1 and starts its firmware. Advancing the clock 500
        // ms then lets start-up run before the test begins.
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        machine.advance(500 * host::kNsPerMs);
        // Scripts the answer for command 0x0006. Clearing received means only the scan's commands
        // are counted.
        firmware.script[0x0006] = FakeFirmware::Answer{std::nullopt, true, {}};
        firmware.received.clear();
        // The start-up commands were skipped: the region comes from the test.
        adapter->config_bands = BAND_B | BAND_G;
        adapter->active_scan_time = 200;
        ASSERT_EQ(wlan_set_regiontable(adapter->priv[0], 0x10, BAND_B | BAND_G), CORA_STATUS_SUCCESS);
    }
};

TEST_F(ScanOnTheWireTest, OnlyTheFirstSliceLeavesBeforeItsAnswer) {
    // The request is local, and the core holds its address until the slices are dropped, which the
    // cancel at the end does.
    ScanReq r(CORA_OID_SCAN_NORMAL);
    ASSERT_EQ(cora_ioctl(adapter, &r.req), CORA_STATUS_PENDING);
    // A kick and 50 ms of simulated time let the main process send. Only one SCAN command arrives,
    // since the others wait for its answer.
    os.kick();
    machine.advance(50 * host::kNsPerMs);
    std::vector<std::vector<UCHAR>> scans;
    for (const auto& cmd : firmware.received)
        if (get16(cmd, 0) == 0x0006) scans.push_back(cmd);
    ASSERT_EQ(scans.size(), 1u);
    // The last TLV is the channel list: channel 1 of the 2.4 GHz band.
    const std::vector<UCHAR>& cmd = scans[0];
    // Bytes 2 and 3 of the command hold its total length.
    ASSERT_EQ(get16(cmd, 2), cmd.size());
    ASSERT_GE(cmd.size(), 15u + 11u);
    EXPECT_EQ(std::vector<UCHAR>(cmd.end() - 11, cmd.end()), (std::vector<UCHAR>{0x01, 0x01, 7, 0, 0, 1, 0, 0, 0, 200, 0}))
        << "the channel-list TLV header and the first channel";
    EXPECT_EQ(adapter->scan_in_progress, 1u);
    EXPECT_FALSE(util_list_empty(&adapter->scan_pending_q));
    // Drops the queued slices and completes r's request while r still exists.
    wlan_cancel_pending_scan_cmds(adapter->priv[0], 0, 1);
}

}  // namespace core_scan_cmd_test
