// The PMKID candidate list of a station connected with RSNA: which scan-table networks become candidates, the
// record they are kept in, and the indication NDIS receives, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connect_records.h"
#include "control/pavo_oid6.h"
#include "core/wlan_scan.h"
#include "fake_core.h"
#include "frame/pavo_ndis.h"
#include "host/ndis_host.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace pmkid_candidates_test {

using Bytes = std::vector<UCHAR>;

constexpr NDIS_STATUS kCandidateList = 0x4003000A;
// RSN elements: 802.1X with pre-authentication; two pairwise suites and no pre-authentication; PSK; and one cut
// inside its pairwise suite, followed by bytes that would read as 802.1X if the walk ran past its end.
const Bytes kPreauth = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                        1,  0,  0x00, 0x0F, 0xAC, 1, 0x01, 0x00};
const Bytes kTwoPairwise = {48, 24, 1,    0,    0x00, 0x0F, 0xAC, 4, 2,    0,    0x00, 0x0F, 0xAC,
                            2,  0x00, 0x0F, 0xAC, 4,    1,    0,    0x00, 0x0F, 0xAC, 1, 0x00, 0x00};
const Bytes kPsk = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x01, 0x00};
const Bytes kCut = {48, 9, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 1, 1, 0};

class PmkidCandidatesTest : public wireless_test::WirelessTest {
protected:
    PmkidCandidatesTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(1), station(adapter.get(), 3) {
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();
        station.record().auth_algo = 5;  // RSNA
        station.record().ssid_bssid.ssid_len = 4;
        std::memcpy(station.record().ssid_bssid.ssid, "corp", 4);
    }
    // Adds a network heard in the scan: its last address byte, SSID, RSN element, mode and RSSI.
    void hear(UCHAR last, const char* ssid, const Bytes* prsn, ULONG mode = 1, ULONG rssi = 40) {
        bss_descriptor desc{};
        const UCHAR bssid[6] = {0x02, 0, 0, 0, 0, last};
        std::memcpy(desc.bssid, bssid, 6);
        desc.ssid.ssid_len = static_cast<ULONG>(std::strlen(ssid));
        std::memcpy(desc.ssid.ssid, ssid, desc.ssid.ssid_len);
        desc.bss_mode = mode;
        desc.rssi = rssi;
        desc.rsn_ie.ptr = prsn != nullptr ? const_cast<UCHAR*>(prsn->data()) : nullptr;
        table.push_back(desc);
    }
    cora_status walk() {
        return pavo_indicate_pmkid_ap_list(ppavo, 0, static_cast<ULONG>(table.size()), table.data());
    }
    std::vector<host::StatusRecord> lists() const { return status_reader::of_code(host_adapter, kCandidateList); }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    connect_records::StationRecord station;
    pavo_adapter* ppavo = nullptr;
    std::vector<bss_descriptor> table;
};

TEST_F(PmkidCandidatesTest, OnlyThe8021XNetworksOfTheConnectionAreIndicatedOnce) {
    hear(0x01, "corp", &kPreauth, 1, 40);
    hear(0x02, "corp", &kPsk);
    hear(0x03, "other", &kPreauth);
    hear(0x04, "corp", &kTwoPairwise, 1, 55);
    hear(0x05, "corp", &kPreauth, 2);
    hear(0x06, "corp", &kCut);
    hear(0x07, "corp", nullptr);
    ASSERT_EQ(walk(), CORA_STATUS_SUCCESS);
    const auto indicated = lists();
    ASSERT_EQ(indicated.size(), 1u);
    EXPECT_EQ(indicated[0].port, 0u);
    EXPECT_EQ(indicated[0].buffer, (Bytes{0x80, 1, 12, 0, 2, 0, 0, 0, 12, 0, 0, 0,       //
                                          0x02, 0, 0, 0, 0, 0x01, 0, 0, 1, 0, 0, 0,    // pre-authentication
                                          0x02, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0}));  // none
    pavo_pmkid_cache cache{};
    pavo_pmkid_cache_read(ppavo, &cache);
    ASSERT_EQ(cache.count, 2u);
    EXPECT_EQ(cache.entries[0].rssi, 40);
    EXPECT_EQ(cache.entries[1].rssi, 55);
    // Nothing new: nothing indicated.
    ASSERT_EQ(walk(), CORA_STATUS_SUCCESS);
    EXPECT_EQ(lists().size(), 1u);
    // One more candidate: the whole list again.
    hear(0x08, "corp", &kPreauth);
    ASSERT_EQ(walk(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 2u);
    EXPECT_EQ(status_reader::le32(lists().back().buffer, 4), 3u);
    expect_no_violations();
}

TEST_F(PmkidCandidatesTest, NothingBeforeAnRsnaConnection) {
    hear(0x01, "corp", &kPreauth);
    station.record().auth_algo = 6;  // RSNA-PSK
    EXPECT_EQ(walk(), CORA_STATUS_INVALID_STATE);
    station.record().auth_algo = 5;
    station.record().connect_state = PAVO_CONNECT_STATE_CONNECTING;
    EXPECT_EQ(walk(), CORA_STATUS_INVALID_STATE);
    station.record().connect_state = PAVO_CONNECT_STATE_ROAMING;
    EXPECT_EQ(walk(), CORA_STATUS_SUCCESS);
    EXPECT_EQ(lists().size(), 1u);
    table.clear();
    EXPECT_EQ(walk(), CORA_STATUS_SUCCESS);  // an empty table: nothing to do
    EXPECT_EQ(lists().size(), 1u);
    expect_no_violations();
}

// The record holds eight: the ninth candidate is left out, and the next walk starts a fresh list.
TEST_F(PmkidCandidatesTest, AFullRecordStopsTheWalkAndTheNextStartsAFreshList) {
    for (UCHAR i = 1; i <= 9; ++i) hear(i, "corp", &kPreauth);
    ASSERT_EQ(walk(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    EXPECT_EQ(status_reader::le32(lists()[0].buffer, 4), 8u);
    EXPECT_EQ(lists()[0].buffer.size(), 12u + 8 * 12);
    EXPECT_EQ(lists()[0].buffer[12 + 7 * 12 + 5], 8);  // the eighth heard is the last kept
    ASSERT_EQ(walk(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 2u);
    EXPECT_EQ(status_reader::le32(lists()[1].buffer, 4), 8u);
    expect_no_violations();
}

}  // namespace pmkid_candidates_test
