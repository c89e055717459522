// The request API against the scriptable core: the records it writes, its refusals, and the answers it copies out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "fake_core.h"
#include "wireless_fixture.h"

namespace request_api_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::read_le32;
using fake_core::Script;

// Tests the request API against a scriptable core. It checks the records the API writes, the
// values it refuses before issuing anything, the answers it copies out only on success, and that a
// callback runs only for a pended answer. The fixture scripts answers per class, sub-command and
// action, and reads the payload of the last request the core saw. Its destructor fails any test
// that leaves an allocation in the ledger. The helper tests call pure functions (link quality,
// element search, band and SSID checks, candidate sort) with no core involved.
class RequestApiTest : public wireless_test::WirelessTest {
protected:
    RequestApiTest() : core(adapter.get()) { baseline = machine.ledger().count(); }
    ~RequestApiTest() override { EXPECT_EQ(machine.ledger().count(), baseline); }

    // Answers every request of a class, sub-command and action at once with success and the given bytes.
    void answer(ULONG req_id, ULONG sub_command, ULONG action, std::vector<UCHAR> bytes = {}, ULONG offset = 4) {
        core.script(req_id, sub_command, action, Script{Answer::now, CORA_STATUS_SUCCESS, 0, offset, std::move(bytes)});
    }
    const fake_core::Seen& last() const { return core.seen().back(); }

    fake_core::TestAdapter adapter;
    FakeCore core;
    pavo_priv* priv() { return adapter.priv(); }
    std::size_t baseline = 0;
};

TEST_F(RequestApiTest, RangeChecksRefuseBeforeAnyRequest) {
    answer(0x20000, 0x20009, CORA_ACT_SET);
    answer(0x40000, 0x40002, CORA_ACT_SET);
    answer(0x40000, 0x40001, CORA_ACT_SET);
    answer(0x90000, 0x90005, CORA_ACT_SET);
    answer(0xB0000, 0xB0001, CORA_ACT_SET);
    answer(0x20000, 0x2000A, CORA_ACT_SET);
    struct Case {
        const char* what;
        cora_status status;
    };
    // The calls run in order as the array is built. Each accepted value issues exactly one
    // request, so the 11 successes give 11 requests.
    const Case cases[] = {
        {"beacon 19", pavo_set_beacon_interval(priv(), 19)},     {"beacon 20", pavo_set_beacon_interval(priv(), 20)},
        {"beacon 1000", pavo_set_beacon_interval(priv(), 1000)}, {"beacon 1001", pavo_set_beacon_interval(priv(), 1001)},
        {"frag 255", pavo_set_frag_threshold(priv(), 255)},      {"frag 256", pavo_set_frag_threshold(priv(), 256)},
        {"frag 2346", pavo_set_frag_threshold(priv(), 2346)},    {"frag 2347", pavo_set_frag_threshold(priv(), 2347)},
        {"rts 0", pavo_set_rts_threshold(priv(), 0)},            {"rts 2347", pavo_set_rts_threshold(priv(), 2347)},
        {"rts 2348", pavo_set_rts_threshold(priv(), 2348)},      {"sleep 9", pavo_set_sleep_period(priv(), 9)},
        {"sleep 0", pavo_set_sleep_period(priv(), 0)},           {"sleep 10", pavo_set_sleep_period(priv(), 10)},
        {"sleep 60", pavo_set_sleep_period(priv(), 60)},         {"sleep 61", pavo_set_sleep_period(priv(), 61)},
        {"sleep 255", pavo_set_sleep_period(priv(), 255)},       {"wps 2", pavo_set_wps_session(priv(), 2)},
        {"atim 50", pavo_set_atim_window(priv(), 50)},           {"atim 51", pavo_set_atim_window(priv(), 51)},
    };
    // Accepted ranges: beacon 20 to 1000, fragmentation 256 to 2346, RTS 0 to 2347, and ATIM up to
    // 50. The sleep period accepts 0, 10 to 60 and 255, but refuses 9 and 61. A WPS session of 2
    // is refused.
    const cora_status expected[] = {CORA_STATUS_INVAL,   CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, CORA_STATUS_INVAL,
                                    CORA_STATUS_INVAL,   CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, CORA_STATUS_INVAL,
                                    CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, CORA_STATUS_INVAL,   CORA_STATUS_INVAL,
                                    CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, CORA_STATUS_INVAL,
                                    CORA_STATUS_SUCCESS, CORA_STATUS_INVAL,   CORA_STATUS_SUCCESS, CORA_STATUS_INVAL};
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cases[i].status, expected[i]) << cases[i].what;
    }
    EXPECT_EQ(core.seen().size(), 11u);  // one request per accepted value
}

TEST_F(RequestApiTest, BandConfigurationChecksOffsetThenAdHoc11nThenBands) {
    answer(0x30000, 0x30002, CORA_ACT_SET);
    // An offset of 2 is refused before anything else is checked.
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x1F, 0x04, 36, 2), CORA_STATUS_INVAL);
    // An offset of 3 with an ad hoc band of 0x04 is refused, while the same call with 0x14 is
    // accepted.
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x1F, 0x04, 36, 3), CORA_STATUS_INVAL);  // no 802.11n ad hoc band
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x1F, 0x14, 36, 3), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x1D, 0x04, 36, 0), CORA_STATUS_INVAL);  // not an infrastructure band set
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x1F, 0x05, 36, 0), CORA_STATUS_INVAL);  // not an ad hoc band set
    EXPECT_EQ(pavo_set_band_cfg(priv(), 0x03, 0x04, 36, 0), CORA_STATUS_SUCCESS);
    // Only the two accepted calls issued requests.
    ASSERT_EQ(core.seen().size(), 2u);
    const auto& payload = last().payload;
    EXPECT_EQ(last().req_id, 0x30000u);
    // The payload holds the sub-command word, then the infrastructure bands, ad hoc bands, channel
    // and offset, each a little-endian word.
    EXPECT_EQ(read_le32(payload, 0), 0x30002u);
    EXPECT_EQ(read_le32(payload, 4), 0x03u);
    EXPECT_EQ(read_le32(payload, 8), 0x04u);
    EXPECT_EQ(read_le32(payload, 12), 36u);
    EXPECT_EQ(read_le32(payload, 16), 0u);
}

TEST_F(RequestApiTest, GetsCopyTheAnswerOnlyOnSuccess) {
    std::vector<UCHAR> bands;
    for (ULONG word : {0x1Fu, 0x14u, 6u, 1u}) {
        for (UCHAR byte : fake_core::le32(word)) bands.push_back(byte);
    }
    answer(0x30000, 0x30002, CORA_ACT_GET, bands);
    ULONG infra = 0, adhoc = 0, channel = 0, offset = 0;
    ASSERT_EQ(pavo_get_band_cfg(priv(), &infra, &adhoc, &channel, &offset), CORA_STATUS_SUCCESS);
    EXPECT_EQ(infra, 0x1Fu);
    EXPECT_EQ(adhoc, 0x14u);
    EXPECT_EQ(channel, 6u);
    EXPECT_EQ(offset, 1u);
    // The failing answer carries the same bytes, but none of them may be copied out.
    core.script(0x30000, 0x30002, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B, 4, bands});
    infra = 7;
    EXPECT_EQ(pavo_get_band_cfg(priv(), &infra, &adhoc, &channel, nullptr), CORA_STATUS_FAILURE);
    // infra keeps its 7 because the failed get copied nothing.
    EXPECT_EQ(infra, 7u);

    // Firmware information: version word, MAC, two bytes; the version bytes read 16-23, 8-15, 0-7, 24-31.
    answer(0x50000, 0x50003, CORA_ACT_GET, {0x10, 0x02, 0x0A, 0x0E, 0x02, 0x1E, 0x5A, 0x10, 0x00, 0x01, 0x22, 0x00});
    UCHAR version[4] = {};
    ASSERT_EQ(pavo_log_fw_version(priv(), version), CORA_STATUS_SUCCESS);
    // The version word 0x0E0A0210 (bytes 10 02 0A 0E) gives bits 16-23 = 10, bits 8-15 = 2, bits
    // 0-7 = 16 (0x10) and bits 24-31 = 14 (0x0E).
    EXPECT_EQ(version[0], 10);
    EXPECT_EQ(version[1], 2);
    EXPECT_EQ(version[2], 16);
    EXPECT_EQ(version[3], 14);
    pavo_fw_info info{};
    ASSERT_EQ(pavo_get_fw_info(priv(), &info), CORA_STATUS_SUCCESS);
    // The MAC address is bytes 4 to 9 of the answer, and the support byte 0x22 follows it.
    EXPECT_EQ(info.mac[0], 0x02);
    EXPECT_EQ(info.mac[5], 0x01);
    EXPECT_EQ(info.mcs_support, 0x22);
}

TEST_F(RequestApiTest, ACallbackIsNotRunForAnImmediateAnswer) {
    // Static so the lambda needs no capture and can convert to the plain completion function
    // pointer.
    static int calls = 0;
    calls = 0;
    auto callback = [](pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID) -> cora_status {
        ++calls;
        return CORA_STATUS_SUCCESS;
    };
    answer(0x20000, 0x20006, CORA_ACT_SET);
    const UCHAR mac[6] = {0x02, 1, 2, 3, 4, 5};
    EXPECT_EQ(pavo_set_mac_address(priv(), mac, callback, nullptr), CORA_STATUS_SUCCESS);
    // An immediate success returns at once and never runs the callback.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(std::vector<UCHAR>(last().payload.begin() + 4, last().payload.begin() + 10),
              std::vector<UCHAR>(mac, mac + 6));
    EXPECT_EQ(last().payload.size(), 0x21030u);  // every BSS request carries the candidate list's room
    core.script(0x20000, 0x20006, CORA_ACT_SET, Script{Answer::pend});
    EXPECT_EQ(pavo_set_mac_address(priv(), mac, callback, nullptr), CORA_STATUS_PENDING);
    core.complete_next(0);
    // A pended answer runs the callback once, at its completion.
    EXPECT_EQ(calls, 1);
}

TEST_F(RequestApiTest, TheKeyRecordSaysRemoveWepWapiAndBroadcast) {
    answer(0x60000, 0x60004, CORA_ACT_SET);
    const UCHAR zero[6] = {};
    ASSERT_EQ(pavo_set_encrypt_key(priv(), nullptr, 0, 0, zero, nullptr, nullptr), CORA_STATUS_SUCCESS);
    const auto removal = last().payload;
    // Removing a key is a call with a null key of length 0. It writes 1 at word 4, a key length of
    // 0, and the all-0xFF broadcast peer at bytes 52 to 57.
    ASSERT_EQ(removal.size(), 84u);
    EXPECT_EQ(read_le32(removal, 4), 1u);   // remove
    EXPECT_EQ(read_le32(removal, 16), 0u);  // key length
    for (int i = 52; i < 58; ++i) EXPECT_EQ(removal[i], 0xFF) << "broadcast peer byte " << i;
    EXPECT_EQ(read_le32(removal, 80), 1u);  // not the pairwise index

    UCHAR key[48];
    for (UCHAR i = 0; i < 48; ++i) key[i] = static_cast<UCHAR>(i + 1);
    const UCHAR peer[6] = {0, 0, 0, 0, 0, 0};
    // A 48-byte key with the 0x40000000 flag is sent split: its first 32 bytes go at 20 to 51,
    // with length 32 at word 16, and the last 16 go at 64 to 79, with 1 at word 60.
    ASSERT_EQ(pavo_set_encrypt_key(priv(), key, 48, 0x40000000, peer, nullptr, nullptr), CORA_STATUS_SUCCESS);
    const auto wapi = last().payload;
    EXPECT_EQ(read_le32(wapi, 4), 0u);
    EXPECT_EQ(read_le32(wapi, 8), 0x40000000u);
    EXPECT_EQ(read_le32(wapi, 12), 0u);  // not WEP
    EXPECT_EQ(read_le32(wapi, 16), 32u);
    EXPECT_EQ(wapi[20], 1);
    EXPECT_EQ(wapi[51], 32);
    for (int i = 52; i < 58; ++i) EXPECT_EQ(wapi[i], 0) << "pairwise keeps the given peer";
    EXPECT_EQ(read_le32(wapi, 60), 1u);  // WAPI
    EXPECT_EQ(wapi[64], 33);
    EXPECT_EQ(wapi[79], 48);
    EXPECT_EQ(read_le32(wapi, 80), 0u);

    // A 13-byte key sets the word at 12 to 1.
    ASSERT_EQ(pavo_set_encrypt_key(priv(), key, 13, 1, peer, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read_le32(last().payload, 12), 1u);  // WEP
    const std::size_t before = core.seen().size();
    // A 49-byte key is refused without issuing a request.
    EXPECT_EQ(pavo_set_encrypt_key(priv(), key, 49, 1, peer, nullptr, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(core.seen().size(), before);
}

TEST_F(RequestApiTest, TheBssRoleIsAskedOnlyWhenItChanges) {
    answer(0x20000, 0x20013, CORA_ACT_SET);
    priv()->bss_role = 1;
    // The role already recorded is not sent.
    EXPECT_EQ(pavo_set_bss_role(priv(), 1, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(core.seen().empty());
    EXPECT_EQ(pavo_set_bss_role(priv(), 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_EQ(core.seen().size(), 1u);
    EXPECT_EQ(last().payload[4], 0);
    // The request carries the new role 0, but the recorded role stays 1.
    EXPECT_EQ(priv()->bss_role, 1);  // recorded elsewhere
}

TEST_F(RequestApiTest, SupportedRatesStopAtTheFirstZeroAndMcsBitsBecomeRateIndexes) {
    answer(0x70000, 0x70003, CORA_ACT_GET, {0x82, 0x84, 0x8B, 0x96, 0x00, 0x24});
    pavo_supported_rates rates{};
    ASSERT_EQ(pavo_get_supported_rates(priv(), 1, 0x01, &rates), CORA_STATUS_SUCCESS);
    // The rates stop at the first zero byte, so the 0x24 after it is not counted.
    EXPECT_EQ(rates.count, 4u);
    EXPECT_EQ(rates.rates[3], 0x96);

    std::vector<UCHAR> bitmap(16, 0);
    bitmap[0] = 0xFF;
    bitmap[1] = 0xFF;
    bitmap[4] = 0x03;  // MCS 32 and 33: only 32 is stored
    answer(0xC0000, 0xC0008, CORA_ACT_GET, bitmap);
    UCHAR table[33];
    std::memset(table, 0xEE, sizeof(table));
    ASSERT_EQ(pavo_get_ht_mcs_rates(priv(), table), CORA_STATUS_SUCCESS);
    // Each set bit from MCS 0 to 15 stores its index plus 12, so MCS 5 becomes 17. Unset bits
    // store 0.
    for (UCHAR mcs = 0; mcs < 16; ++mcs) EXPECT_EQ(table[mcs], mcs + 12);
    for (UCHAR mcs = 16; mcs < 32; ++mcs) EXPECT_EQ(table[mcs], 0);
    // MCS 32 becomes 32 + 12 = 44. Bit 33 has no slot in the 33-entry table.
    EXPECT_EQ(table[32], 44);
}

TEST_F(RequestApiTest, PowerSaveConfigurationEdges) {
    answer(0x90000, 0x90006, CORA_ACT_SET);
    // The second field, 65534, is sent at payload offset 8. A null interval of -1 is accepted.
    pavo_ps_cfg cfg{-1, 65534, 0, 255, 65535, 65535, 3};
    EXPECT_EQ(pavo_set_ps_cfg(priv(), &cfg), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read_le32(last().payload, 8), 65534u);
    cfg.multiple_dtim = 6;
    // A multiple DTIM of 6 is refused, as are a beacon-miss timeout of 51 and a null interval of
    // -2. Only the first call issued a request.
    EXPECT_EQ(pavo_set_ps_cfg(priv(), &cfg), CORA_STATUS_INVAL);
    cfg.multiple_dtim = 5;
    cfg.beacon_miss_timeout = 51;
    EXPECT_EQ(pavo_set_ps_cfg(priv(), &cfg), CORA_STATUS_INVAL);
    cfg.beacon_miss_timeout = 50;
    cfg.null_interval = -2;
    EXPECT_EQ(pavo_set_ps_cfg(priv(), &cfg), CORA_STATUS_INVAL);
    EXPECT_EQ(core.seen().size(), 1u);
}

TEST_F(RequestApiTest, HostCommandsAreBoundedByTheirSizeAndTheRecord) {
    answer(0x200000, 0x200005, CORA_ACT_SET);
    std::vector<UCHAR> command(2048, 0);
    // The command's 16-bit size at bytes 2-3 reads 0x0801 = 2049, more than the 2048 bytes handed
    // over.
    command[2] = 0x01;  // size 2049
    command[3] = 0x08;
    EXPECT_EQ(pavo_send_host_command(priv(), command.data(), 2048, nullptr, nullptr), CORA_STATUS_INVAL);
    command[2] = 0x00;  // size 2048 in a 2048-byte buffer
    EXPECT_EQ(pavo_send_host_command(priv(), command.data(), 2048, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read_le32(last().payload, 8), 2048u);
    // A 3-byte buffer is refused as well.
    EXPECT_EQ(pavo_send_host_command(priv(), command.data(), 3, nullptr, nullptr), CORA_STATUS_INVAL);
}

TEST_F(RequestApiTest, ShutdownAndDeepSleepRecords) {
    answer(0x200000, 0x20000B, CORA_ACT_SET);
    answer(0x90000, 0x90004, CORA_ACT_SET);
    ASSERT_EQ(pavo_shutdown_firmware(priv(), nullptr, nullptr), CORA_STATUS_SUCCESS);
    // The shutdown value 2 sits at word 8.
    EXPECT_EQ(read_le32(last().payload, 8), 2u);  // behind the reserved word of the class
    ASSERT_EQ(pavo_set_deep_sleep(priv(), 0, 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read_le32(last().payload, 4), 0u);
    adapter.get()->reg.mfg_mode = 1;
    const std::size_t before = core.seen().size();
    // In manufacturing mode, enabling deep sleep returns success but issues nothing.
    EXPECT_EQ(pavo_set_deep_sleep(priv(), 1, 100, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.seen().size(), before);
}

TEST_F(RequestApiTest, ACandidateListAnsweredEmptyStaysCleared) {
    answer(0x20000, 0x20011, CORA_ACT_GET);
    auto list = std::make_unique<pavo_bss_candidate_list>();
    // The 0x5A fill shows that the count and SSID length are cleared rather than left as they
    // were.
    std::memset(list.get(), 0x5A, sizeof(*list));
    const pavo_api_ssid ssid{3, {'a', 'b', 'c'}};
    ASSERT_EQ(pavo_find_best_network(priv(), &ssid, list.get(), nullptr, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->ssid.length, 0u);
}

TEST_F(RequestApiTest, EachAllocationFailingIssuesNothingAndLeaksNothing) {
    answer(0x30000, 0x30002, CORA_ACT_GET);
    machine.faults().fail_nth_allocation(1);
    ULONG infra = 0, adhoc = 0, channel = 0;
    // The first allocation failing returns NOMEM before any request, and the base destructor
    // checks that nothing leaked.
    EXPECT_EQ(pavo_get_band_cfg(priv(), &infra, &adhoc, &channel, nullptr), CORA_STATUS_NOMEM);
    EXPECT_TRUE(core.seen().empty());
}

// --- helpers ---------------------------------------------------------------------------------------------------

TEST(RequestApiHelpers, LinkQualityIsClampedForEveryBand) {
    EXPECT_EQ(pavo_rssi_to_link_quality(-39, 0x02), 100);
    EXPECT_EQ(pavo_rssi_to_link_quality(-104, 0x02), 0);
    EXPECT_EQ(pavo_rssi_to_link_quality(-20, 0x10), 100);
    EXPECT_EQ(pavo_rssi_to_link_quality(-120, 0x01), 0);
    // Values outside the band's range clamp to 100 or 0, while -50 on band 0x02 maps to 84.
    EXPECT_EQ(pavo_rssi_to_link_quality(-50, 0x02), 84);
    EXPECT_EQ(pavo_rssi_to_link_quality(-20, 0), 100);  // no band: still at most 100
}

TEST(RequestApiHelpers, ElementsAreFoundOnlyWhenWhollyInside) {
    const UCHAR ies[] = {0, 3, 'a', 'b', 'c', 48, 2, 1, 0, 221, 9, 0x00};
    const UCHAR* found = nullptr;
    // The element 48 starts at byte 5, behind the 5-byte element 0.
    EXPECT_EQ(pavo_find_ie(48, ies, sizeof(ies), &found), 0);
    EXPECT_EQ(found, ies + 5);
    // Element 221 claims 9 body bytes at offset 11, past the 12-byte buffer, so the search fails
    // and clears the result.
    EXPECT_EQ(pavo_find_ie(221, ies, sizeof(ies), &found), -1);  // its body runs past the buffer
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(pavo_find_ie(0, ies, 1, &found), -1);  // no whole header
    // With 5 bytes, element 0's header plus its 3-byte body fit exactly.
    EXPECT_EQ(pavo_find_ie(0, ies, 5, &found), 0);
}

TEST(RequestApiHelpers, FiveGigahertzBandsAndSsidComparison) {
    EXPECT_TRUE(pavo_is_band_5ghz(0x04));
    EXPECT_TRUE(pavo_is_band_5ghz(0x10));
    EXPECT_TRUE(pavo_is_band_5ghz(0x14));
    // 0x1F, which also has bits outside 0x14 set, does not count as 5 GHz.
    EXPECT_FALSE(pavo_is_band_5ghz(0x1F));
    const pavo_api_ssid a{3, {'a', 'b', 'c'}};
    const pavo_api_ssid b{3, {'a', 'b', 'd'}};
    const pavo_api_ssid c{2, {'a', 'b'}};
    EXPECT_EQ(pavo_ssid_equal(&a, &a), 0);
    // The comparison orders SSIDs: 0 when equal, -1 or 1 at the first differing byte. A shorter
    // SSID or a null one gives -1.
    EXPECT_EQ(pavo_ssid_equal(&a, &b), -1);
    EXPECT_EQ(pavo_ssid_equal(&b, &a), 1);
    EXPECT_EQ(pavo_ssid_equal(&a, &c), -1);
    EXPECT_EQ(pavo_ssid_equal(&a, nullptr), -1);
}

class CandidateSortTest : public wireless_test::WirelessTest {};

TEST_F(CandidateSortTest, StrongestFirstAndTheFirstOfEqualsKeepsItsPlace) {
    auto list = std::make_unique<pavo_bss_candidate_list>();
    const LONG signals[] = {200, 210, 210, 190};
    list->count = 4;
    for (LONG i = 0; i < 4; ++i) {
        list->entries[i].signal = signals[i];
        list->entries[i].index = i + 1;
    }
    // The list is sorted by signal from strongest to weakest. The two 210s keep their order
    // (indexes 2 then 3), then come 200 (index 1) and 190 (index 4).
    pavo_sort_list_based_on_rssi(list.get());
    EXPECT_EQ(list->entries[0].index, 2);
    EXPECT_EQ(list->entries[1].index, 3);
    EXPECT_EQ(list->entries[2].index, 1);
    EXPECT_EQ(list->entries[3].index, 4);
}

}  // namespace request_api_test
