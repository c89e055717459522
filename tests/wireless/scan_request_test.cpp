// The scan request builder against the scriptable core: which of the three forms it builds, the bytes of each, and
// the SSIDs, channels and scan types it refuses or leaves out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "fake_core.h"
#include "wireless_fixture.h"

namespace scan_request_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::read_le32;
using fake_core::Script;

// Payload offsets of the user-configured and combo forms (sub-command, then the packed configuration).
constexpr size_t kKeepPrevious = 4;
constexpr size_t kBssid = 8;
constexpr size_t kSsidSlot0 = 14;
constexpr size_t kSsidSlotSize = 34;
constexpr size_t kChanSlot0 = 354;
constexpr size_t kChanSlotSize = 8;
constexpr size_t kDefaultScanType = 874;

pavo_api_ssid ssid(const char* text, ULONG length) {
    pavo_api_ssid s{};
    s.length = length;
    std::memcpy(s.ssid, text, std::strlen(text) < 32 ? std::strlen(text) : 32);
    return s;
}

class ScanRequestTest : public wireless_test::WirelessTest {
protected:
    ScanRequestTest() : core(adapter.get()) {
        baseline = machine.ledger().count();
        radio(1);
        core.script(0x10000, 0x10002, CORA_ACT_SET, Script{Answer::now});
        core.script(0x10000, 0x10003, CORA_ACT_SET, Script{Answer::now});
        core.script(0x10000, 0x10004, CORA_ACT_SET, Script{Answer::now});
    }
    ~ScanRequestTest() override { EXPECT_EQ(machine.ledger().count(), baseline); }

    void radio(ULONG on) {
        core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, fake_core::le32(on)});
    }
    cora_status scan(std::vector<pavo_api_ssid> ssids, std::vector<pavo_scan_chan_entry> chans,
                     const UCHAR* bssid = nullptr, LONG type = 1, UCHAR combo = 0, size_t ssid_count = ~size_t{0}) {
        const size_t count = ssid_count == ~size_t{0} ? ssids.size() : ssid_count;
        return pavo_request_scan(adapter.priv(), ssids.empty() ? nullptr : ssids.data(), static_cast<UCHAR>(count),
                                 chans.empty() ? nullptr : chans.data(), static_cast<UCHAR>(chans.size()), bssid, type,
                                 combo, nullptr, nullptr);
    }
    // The scan requests the core saw (the radio reads left out).
    std::vector<fake_core::Seen> scans() const {
        std::vector<fake_core::Seen> out;
        for (const auto& seen : core.seen())
            if (seen.req_id == 0x10000) out.push_back(seen);
        return out;
    }

    fake_core::TestAdapter adapter;
    FakeCore core;
    std::size_t baseline = 0;
};

TEST_F(ScanRequestTest, RadioOffAnswersPowerStateInvalidWithoutAScan) {
    radio(0);
    EXPECT_EQ(scan({}, {}), 26);
    EXPECT_TRUE(scans().empty());
    core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    EXPECT_EQ(scan({}, {}), CORA_STATUS_FAILURE);
    EXPECT_TRUE(scans().empty());
}

TEST_F(ScanRequestTest, TheFormFollowsWhatIsGiven) {
    const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    const pavo_scan_chan_entry ch6 = {6, 0, 1, 110};
    struct Case {
        const char* what;
        cora_status status;
        ULONG sub_command;  // 0: nothing issued
    };
    const Case cases[] = {
        {"one SSID alone: specific", scan({ssid("home", 4)}, {}), 0x10002},
        {"one SSID and channels: user", scan({ssid("home", 4)}, {ch6}), 0x10003},
        {"one SSID of 33 alone: refused", scan({ssid("x", 33)}, {}), 0},
        {"one SSID of 33 with a BSSID: user without SSIDs", scan({ssid("x", 33)}, {}, bssid), 0x10003},
        {"first of two SSIDs of 33: refused", scan({ssid("x", 33), ssid("home", 4)}, {}), 0},
        {"scan type 3: refused", scan({}, {ch6}, nullptr, 3), 0},
        {"combo", scan({ssid("home", 4)}, {ch6}, bssid, 2, 1), 0x10004},
    };
    std::vector<ULONG> issued;
    for (const auto& seen : scans()) issued.push_back(read_le32(seen.payload, 0));
    size_t next = 0;
    for (const Case& c : cases) {
        if (c.sub_command == 0) {
            EXPECT_EQ(c.status, CORA_STATUS_INVAL) << c.what;
            continue;
        }
        EXPECT_EQ(c.status, CORA_STATUS_SUCCESS) << c.what;
        ASSERT_LT(next, issued.size()) << c.what;
        EXPECT_EQ(issued[next++], c.sub_command) << c.what;
    }
    EXPECT_EQ(next, issued.size());

    const auto all = scans();
    // Specific: the SSID record right behind the sub-command.
    EXPECT_EQ(read_le32(all[0].payload, 4), 4u);
    EXPECT_EQ(std::string(all[0].payload.begin() + 8, all[0].payload.begin() + 12), "home");
    // User with one SSID and a channel: SSID in slot 0, channel in slot 0, keep-previous 1, default type 1.
    EXPECT_EQ(all[1].payload[kKeepPrevious], 1);
    EXPECT_EQ(std::string(all[1].payload.begin() + kSsidSlot0, all[1].payload.begin() + kSsidSlot0 + 5),
              std::string("home\0", 5));
    EXPECT_EQ(all[1].payload[kChanSlot0], 6);
    EXPECT_EQ(all[1].payload[kChanSlot0 + 1], 0);
    EXPECT_EQ(all[1].payload[kChanSlot0 + 2], 1);
    EXPECT_EQ(read_le32(all[1].payload, kChanSlot0 + 4), 110u);
    EXPECT_EQ(read_le32(all[1].payload, kDefaultScanType), 1u);
    // The bad SSID with a BSSID: no SSID, the BSSID kept.
    EXPECT_EQ(all[2].payload[kSsidSlot0], 0);
    EXPECT_EQ(std::vector<UCHAR>(all[2].payload.begin() + kBssid, all[2].payload.begin() + kBssid + 6),
              std::vector<UCHAR>(bssid, bssid + 6));
    // Combo: SSIDs only; channels and BSSID ignored, default type 1 whatever was asked.
    EXPECT_EQ(all[3].payload[kSsidSlot0], 'h');
    EXPECT_EQ(all[3].payload[kChanSlot0], 0);
    EXPECT_EQ(all[3].payload[kBssid], 0);
    EXPECT_EQ(read_le32(all[3].payload, kDefaultScanType), 1u);
    EXPECT_EQ(all[3].payload[kKeepPrevious], 1);
}

TEST_F(ScanRequestTest, SsidAndChannelListsAreUsedOnlyWithinTheirCountsAndAnInvalidLastEntryIsLeftOut) {
    std::vector<pavo_api_ssid> eleven(11, ssid("net", 3));
    ASSERT_EQ(scan(eleven, {{1, 0, 1, 0}}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kSsidSlot0], 0);  // eleven SSIDs: none used

    std::vector<pavo_api_ssid> ten(10, ssid("net", 3));
    ten[9] = ssid("last", 4);
    ASSERT_EQ(scan(ten, {{1, 0, 1, 0}}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kSsidSlot0 + 9 * kSsidSlotSize], 'l');

    // An empty SSID as the last one leaves its slot empty; ahead of another it refuses the scan.
    ASSERT_EQ(scan({ssid("a", 1), ssid("", 0)}, {{1, 0, 1, 0}}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kSsidSlot0], 'a');
    EXPECT_EQ(scans().back().payload[kSsidSlot0 + kSsidSlotSize], 0);
    const size_t before = scans().size();
    EXPECT_EQ(scan({ssid("", 0), ssid("a", 1)}, {{1, 0, 1, 0}}), CORA_STATUS_INVAL);
    EXPECT_EQ(scans().size(), before);

    // A whole-band first element: {0, 0x81, 2, 120} keeps its radio type, its time is not copied.
    ASSERT_EQ(scan({}, {{0, 0x81, 2, 120}}, nullptr, 2), CORA_STATUS_SUCCESS);
    const auto band = scans().back().payload;
    EXPECT_EQ(band[kChanSlot0], 0);
    EXPECT_EQ(band[kChanSlot0 + 1], 0x81);
    EXPECT_EQ(band[kChanSlot0 + 2], 2);
    EXPECT_EQ(read_le32(band, kChanSlot0 + 4), 0u);
    EXPECT_EQ(read_le32(band, kDefaultScanType), 2u);

    // {36, radio 2, active}: as the last element its slot stays empty; as the first of two the scan is refused.
    ASSERT_EQ(scan({}, {{1, 0, 1, 0}, {36, 2, 1, 0}}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kChanSlot0], 1);
    EXPECT_EQ(scans().back().payload[kChanSlot0 + kChanSlotSize], 0);
    const size_t before2 = scans().size();
    EXPECT_EQ(scan({}, {{36, 2, 1, 0}, {1, 0, 1, 0}}), CORA_STATUS_INVAL);
    EXPECT_EQ(scans().size(), before2);
    ASSERT_EQ(scan({}, {{36, 2, 1, 0}}), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kChanSlot0 + 2], 0);  // the whole area empty: a full scan

    // 65 channels are used, 66 are not.
    std::vector<pavo_scan_chan_entry> many(65, pavo_scan_chan_entry{11, 0, 2, 0});
    ASSERT_EQ(scan({}, many), CORA_STATUS_SUCCESS);
    EXPECT_EQ(scans().back().payload[kChanSlot0 + 64 * kChanSlotSize], 11);
}

TEST_F(ScanRequestTest, APendingScanCompletesThroughTheCallbackOnce) {
    static int calls = 0;
    calls = 0;
    core.script(0x10000, 0x10003, CORA_ACT_SET, Script{Answer::pend});
    const pavo_scan_chan_entry ch1 = {1, 0, 1, 0};
    ASSERT_EQ(pavo_request_scan(
                  adapter.priv(), nullptr, 0, &ch1, 1, nullptr, 1, 0,
                  [](pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID) -> cora_status {
                      ++calls;
                      return CORA_STATUS_SUCCESS;
                  },
                  nullptr),
              CORA_STATUS_PENDING);
    EXPECT_EQ(calls, 0);
    core.complete_next(0);
    EXPECT_EQ(calls, 1);
    // A busy core answers at once: no callback follows.
    core.script(0x10000, 0x10003, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_BUSY});
    EXPECT_EQ(scan({}, {ch1}), CORA_STATUS_BUSY);
}

}  // namespace scan_request_test
