// The MIB: defaults, typed access with the width checked, IE holders, the PHY list and its rate tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_mib.h"
#include "fake_core.h"
#include "wireless_fixture.h"

namespace mib_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::Script;

// Concatenates the little-endian encoding of each value, so words({infra, 0x04, 6, 0}) is 16
// bytes.
std::vector<UCHAR> words(std::initializer_list<ULONG> values) {
    std::vector<UCHAR> bytes;
    for (ULONG value : values) {
        for (UCHAR byte : fake_core::le32(value)) bytes.push_back(byte);
    }
    return bytes;
}

// A dual-band 802.11n device: every band, the B, G and A rates, MCS 0 to 7.
class MibTest : public wireless_test::WirelessTest {
protected:
    // script_dual_band_device sets up the core's answers for the device. The registry thresholds
    // 2347 and 2346 are the values the defaults test later reads back. The baseline is taken after
    // the adapter is built, so the destructor checks only what the MIB itself allocated.
    MibTest() : adapter(2), core(adapter.get()) {
        fake_core::script_dual_band_device(core);
        ppavo = adapter.get();
        ppavo->reg.radio_enabled = 1;
        ppavo->reg.rts_thresh = 2347;
        ppavo->reg.frag_thresh = 2346;
        adapter.priv(1)->bss_type = 1;  // a micro-AP on port 1
        baseline = machine.ledger().count();
    }
    // This runs even after tests that already closed the MIB or whose open failed, so close must
    // handle an adapter with no open MIB.
    ~MibTest() override {
        pavo_mib_close(ppavo);
        EXPECT_EQ(machine.ledger().count(), baseline);
    }
    // Replaces the scripted answer for 0x30000/0x30002 with four little-endian words whose first
    // one is the infra argument.
    void answer_bands(ULONG infra) {
        core.script(0x30000, 0x30002, CORA_ACT_GET,
                    Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, words({infra, 0x04, 6, 0})});
    }

    fake_core::TestAdapter adapter;
    FakeCore core;
    pavo_adapter* ppavo = nullptr;
    std::size_t baseline = 0;
};

// The four PHYs come in the order ERP, HR/DSSS, OFDM, HT, and id 4 is past the end. In the HR/DSSS
// rate bytes the high bit marks a basic rate and the low seven bits count 500 kb/s, so 0x8B
// becomes 11 and 0x96 becomes 22.
TEST_F(MibTest, ADualBandDeviceGetsFourPhysInOrder) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(get_dot11_supported_phy_count(ppavo, &count, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(count, 4u);
    const ULONG types[] = {1, 0, 2, 3};  // ERP, HR/DSSS, OFDM, HT
    for (ULONG id = 0; id < 4; ++id) {
        ULONG type = 9;
        EXPECT_EQ(get_phy_type_by_phy_id(ppavo, &type, id, 0), CORA_STATUS_SUCCESS);
        EXPECT_EQ(type, types[id]) << "phy " << id;
    }
    pavo_mib_phy_attr phy{};
    EXPECT_EQ(MIB::get_dot11_phy_attributes(ppavo, 4, &phy, 0), CORA_STATUS_INVAL);
    ASSERT_EQ(MIB::get_dot11_phy_attributes(ppavo, 1, &phy, 0), CORA_STATUS_SUCCESS);
    // The supported rates 0x82 0x84 0x8B 0x96: entries {2,0,2} {4,0,4} {11,0,11} {22,0,22}.
    ASSERT_EQ(phy.rate_table.count, 4u);
    const UCHAR rates[] = {2, 4, 11, 22};
    for (ULONG j = 0; j < 4; ++j) {
        EXPECT_EQ(phy.rate_table.entries[j].index, rates[j]);
        EXPECT_EQ(phy.rate_table.entries[j].flags, 0);
        EXPECT_EQ(phy.rate_table.entries[j].value, rates[j]);
        EXPECT_EQ(phy.rate_set.rates[j], rates[j]);
    }
    EXPECT_EQ(phy.rate_set.length, 4u);
    EXPECT_EQ(phy.sw_phy_state, 1);
}

// 8 MCS values times two widths times two guard intervals give 32 candidates. Removing repeats can
// only shorten that, so the count lies between 9 and 32, and indices run on from 2 with no value
// twice.
TEST_F(MibTest, TheHtTableHoldsEachDistinctRateOnceFromIndexTwo) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    pavo_mib_phy_attr phy{};
    ASSERT_EQ(MIB::get_dot11_phy_attributes(ppavo, 3, &phy, 0), CORA_STATUS_SUCCESS);
    // MCS 0 to 7 at 20 and 40 MHz with both guard intervals, repeats dropped.
    ASSERT_GT(phy.rate_table.count, 8u);
    ASSERT_LE(phy.rate_table.count, 32u);
    EXPECT_EQ(phy.rate_table.entries[0].index, 2);
    EXPECT_EQ(phy.rate_table.entries[0].flags, 1);
    EXPECT_EQ(phy.rate_table.entries[0].value, 13);  // MCS 0, 20 MHz, long GI: 6.5 Mb/s in 500 kb/s units
    for (ULONG i = 0; i < phy.rate_table.count; ++i) {
        EXPECT_EQ(phy.rate_table.entries[i].index, i + 2);
        for (ULONG j = 0; j < i; ++j) EXPECT_NE(phy.rate_table.entries[i].value, phy.rate_table.entries[j].value);
    }
}

// A 16-byte mask of all ones marks every MCS. The table must still stay within 126 entries, and
// the rate set must mirror it entry for entry.
TEST_F(MibTest, EveryMcsSupportedStillFitsTheTable) {
    std::vector<UCHAR> mcs(16, 0xFF);
    core.script(0xC0000, 0xC0008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, mcs});
    pavo_mib_rate_table table{};
    pavo_mib_rate_set set{};
    ASSERT_EQ(pavo_mib_build_data_rate_table(ppavo, 0x18, &table, &set), CORA_STATUS_SUCCESS);
    EXPECT_LE(table.count, 126u);
    EXPECT_EQ(set.length, table.count);
}

// A failed MCS query drops only the HT PHY, so 3 remain. Once the bands offer nothing else, no PHY
// is left: the open fails with CORA_STATUS_NOSUPPORT and leaves pmib null.
TEST_F(MibTest, ABandTheCoreCannotDescribeIsLeftOutAndOnlyNoPhyFails) {
    core.script(0xC0000, 0xC0008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(get_dot11_supported_phy_count(ppavo, &count, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    pavo_mib_close(ppavo);
    answer_bands(0x08);  // 802.11n only, and the core cannot describe it
    EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(adapter.priv(0)->pmib, nullptr);
}

// With mfg_mode set, only one PHY is listed, and start defaults leave the desired BSS type at 0
// rather than the 1 of normal mode.
TEST_F(MibTest, ManufacturingModeOffersOnlyHrDsssAndNoDefaults) {
    ppavo->reg.mfg_mode = 1;
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(get_dot11_supported_phy_count(ppavo, &count, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(pavo_mib_start_defaults(ppavo), CORA_STATUS_SUCCESS);
    ULONG bss_type = 9;
    ASSERT_EQ(MIB::get_dot11_desired_bss_type(ppavo, &bss_type, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(bss_type, 0u);
}

// Port 0 is the station and port 1 the micro-AP; both get the same start defaults, with thresholds
// taken from the registry values set in the fixture.
TEST_F(MibTest, StartDefaultsOfStationAndMicroAp) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_mib_start_defaults(ppavo), CORA_STATUS_SUCCESS);
    for (NDIS_PORT_NUMBER port : {0u, 1u}) {
        ULONG value = 0;
        EXPECT_EQ(MIB::get_dot11_desired_bss_type(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 11u);
        EXPECT_EQ(MIB::get_dot11_rts_threshold(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 2347u);
        EXPECT_EQ(MIB::get_dot11_frag_threshold(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 2346u);
        EXPECT_EQ(MIB::get_dot11_auto_config(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 3u);
        EXPECT_EQ(MIB::get_dot11_unreachable_detection_threshold(ppavo, &value, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value, 2000u);
        USHORT state = 0;
        EXPECT_EQ(MIB::get_dot11_hardware_phy_state(ppavo, &state, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(state, 1);
        pavo_mib_mac_list bssids{};
        EXPECT_EQ(MIB::get_dot11_desired_bssid_list(ppavo, &bssids, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(bssids.count, 1u);
        for (UCHAR byte : bssids.addresses[0]) EXPECT_EQ(byte, 0xFF);
        pavo_mib_cipher_algo_list ciphers{};
        EXPECT_EQ(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, port), CORA_STATUS_SUCCESS);
        EXPECT_EQ(ciphers.count, 1u);
        EXPECT_EQ(ciphers.algorithms[0], 5u);
        pavo_mib_obss_scan_params obss{};
        EXPECT_EQ(MIB::get_dot11_obss_scan_params(ppavo, &obss, port), CORA_STATUS_SUCCESS);
        const USHORT expected[7] = {20, 10, 300, 200, 20, 5, 25};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(obss.values[i], expected[i]);
    }
}

// The third argument of pavo_mib_set_defaults picks full (1) or partial (0). The partial reset
// restores the channel to 11 but keeps the RTS threshold of 500, which only the full reset puts
// back to 2347.
TEST_F(MibTest, APartialResetKeepsWhatOnlyTheFullOneSets) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_mib_set_defaults(ppavo, 0, 1), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_rts_threshold(ppavo, 500, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 36, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_mib_set_defaults(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    ULONG value = 0;
    MIB::get_dot11_rts_threshold(ppavo, &value, 0);
    EXPECT_EQ(value, 500u);
    MIB::get_dot11_current_channel(ppavo, &value, 0);
    EXPECT_EQ(value, 11u);
    ASSERT_EQ(pavo_mib_set_defaults(ppavo, 0, 1), CORA_STATUS_SUCCESS);
    MIB::get_dot11_rts_threshold(ppavo, &value, 0);
    EXPECT_EQ(value, 2347u);
}

// An unknown id returns CORA_STATUS_NOSUPPORT from both get and set and leaves the 0xEE fill
// untouched. A zero length or null buffer is CORA_STATUS_INVAL, a length wider than the attribute
// is CORA_STATUS_INVALID_LENGTH, an unknown port is CORA_STATUS_FAILURE, and a closed MIB is
// CORA_STATUS_EMPTY.
TEST_F(MibTest, GenericAccessChecksTheWidthAndTheId) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    UCHAR buffer[64];
    std::memset(buffer, 0xEE, sizeof(buffer));
    // An id no row holds (the IE holders 34 and 35, past the last row) is refused, not answered with nothing.
    for (ULONG id : {34u, 35u, 59u, 200u}) {
        EXPECT_EQ(pavo_mib_get(ppavo, id, buffer, 4, 0), CORA_STATUS_NOSUPPORT) << id;
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(pavo_mib_set(ppavo, id, buffer, 4, 0), CORA_STATUS_NOSUPPORT) << id;
    }
    EXPECT_EQ(pavo_mib_get(ppavo, 33, buffer, 1, 0), CORA_STATUS_SUCCESS);  // the neighbours are there
    EXPECT_EQ(pavo_mib_get(ppavo, 36, buffer, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_mib_get(ppavo, 0, buffer, 0, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_mib_get(ppavo, 0, nullptr, 4, 0), CORA_STATUS_INVAL);
    // Attribute 6 is one byte, 10 two, 0 four; one more is refused and nothing moves.
    EXPECT_EQ(pavo_mib_set(ppavo, 6, buffer, 2, 0), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(pavo_mib_set(ppavo, 10, buffer, 3, 0), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(pavo_mib_get(ppavo, 0, buffer, 5, 0), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(pavo_mib_set(ppavo, 57, buffer, 593, 0), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(pavo_mib_set(ppavo, 6, buffer, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_mib_get(ppavo, 0, buffer, 4, 7), CORA_STATUS_FAILURE);  // no interface holds port 7
    pavo_mib_close(ppavo);
    EXPECT_EQ(pavo_mib_get(ppavo, 0, buffer, 4, 0), CORA_STATUS_EMPTY);
}

// A get whose buffer is missing or shorter than the stored IEs returns CORA_STATUS_NOMEM and sets
// length to the size needed (40). A fitting buffer receives the bytes and the BSSID. Setting 10
// bytes shrinks the holder, and an empty set leaves length 0.
TEST_F(MibTest, IeHoldersGrowShrinkEmptyAndReportTheirSize) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    UCHAR ies[40];
    for (UCHAR i = 0; i < 40; ++i) ies[i] = i;
    pavo_mib_assoc_ies in{ies, 40, {1, 2, 3, 4, 5, 6}};
    ASSERT_EQ(MIB::set_dot11_assoc_request_ies(ppavo, &in, 0), CORA_STATUS_SUCCESS);
    pavo_mib_assoc_ies out{nullptr, 0, {}};
    EXPECT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &out, 0), CORA_STATUS_NOMEM);
    EXPECT_EQ(out.length, 40u);
    UCHAR copy[40] = {};
    out = pavo_mib_assoc_ies{copy, 39, {}};
    EXPECT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &out, 0), CORA_STATUS_NOMEM);
    out = pavo_mib_assoc_ies{copy, 40, {}};
    ASSERT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &out, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(copy, ies, 40), 0);
    EXPECT_EQ(out.bssid[5], 6);
    in = pavo_mib_assoc_ies{ies, 10, {}};
    ASSERT_EQ(MIB::set_dot11_assoc_request_ies(ppavo, &in, 0), CORA_STATUS_SUCCESS);
    out = pavo_mib_assoc_ies{copy, 40, {}};
    ASSERT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &out, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 10u);
    const pavo_mib_ies empty{};
    ASSERT_EQ(MIB::set_dot11_beacon_ies(ppavo, &empty, 0), CORA_STATUS_SUCCESS);
    pavo_mib_ies beacon{copy, 40};
    ASSERT_EQ(MIB::get_dot11_beacon_ies(ppavo, &beacon, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(beacon.length, 0u);
    // A failed resize keeps the old IEs.
    machine.faults().fail_nth_allocation(1);
    in = pavo_mib_assoc_ies{ies, 40, {}};
    // The failed allocation is the resize from 10 to 40 bytes; the holder keeps its 10 bytes.
    EXPECT_EQ(MIB::set_dot11_assoc_request_ies(ppavo, &in, 0), CORA_STATUS_NOMEM);
    out = pavo_mib_assoc_ies{copy, 40, {}};
    ASSERT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &out, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 10u);
}

// Each NS offload entry is 240 bytes with a ULONG id at offset 148. Removal by id zeroes every
// byte of the matching entry and leaves the other one alone, while an id that no entry holds gives
// CORA_STATUS_FAILURE.
TEST_F(MibTest, OffloadRemovalClearsOnlyTheMatchingEntry) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    pavo_mib_ns_offload ns{};
    std::memset(ns.entries[0].bytes, 0x11, 240);
    std::memset(ns.entries[1].bytes, 0x22, 240);
    const ULONG first = 7, second = 9;
    std::memcpy(ns.entries[0].bytes + 148, &first, 4);
    std::memcpy(ns.entries[1].bytes + 148, &second, 4);
    // set_dot11_ns_offlaod takes the structure by value, unlike the getter, which fills a pointer.
    ASSERT_EQ(MIB::set_dot11_ns_offlaod(ppavo, ns, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(MIB::remove_dot11_ns_offload(ppavo, 8, 0), CORA_STATUS_FAILURE);
    ASSERT_EQ(MIB::remove_dot11_ns_offload(ppavo, 9, 0), CORA_STATUS_SUCCESS);
    pavo_mib_ns_offload after{};
    ASSERT_EQ(MIB::get_dot11_ns_offload(ppavo, &after, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(after.entries[0].bytes[0], 0x11);
    for (UCHAR byte : after.entries[1].bytes) ASSERT_EQ(byte, 0);
    EXPECT_EQ(MIB::remove_dot11_arp_offload(ppavo, 3, 0), CORA_STATUS_FAILURE);
}

// Wake on WLAN is reported only when both the hardware and the software flag are set. A PHY state
// must be 0 or 1, so 2 is refused; after the common state goes to 0, setting one port's PHY back
// to 1 makes the active count 1.
TEST_F(MibTest, WakeOnWlanNeedsBothFlagsAndPhyStatesAreBoolean) {
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    UCHAR supported = 9;
    EXPECT_EQ(MIB::get_dot11_wol_supported(ppavo, &supported, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(supported, 0);
    MIB::set_dot11_wol_hw_supported(ppavo, 1, 0);
    EXPECT_EQ(MIB::get_dot11_wol_supported(ppavo, &supported, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(supported, 0);
    MIB::set_dot11_wol_sw_supported(ppavo, 1, 0);
    EXPECT_EQ(MIB::get_dot11_wol_supported(ppavo, &supported, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(set_common_phy_sw_state(ppavo, 2, 0), CORA_STATUS_INVAL);
    ASSERT_EQ(set_common_phy_sw_state(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    ULONG active = 9;
    ASSERT_EQ(get_active_phy_count(ppavo, &active, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get_active_phy_count(ppavo, &active, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(active, 1u);
    // A rate set of length 127 is refused as too long.
    pavo_mib_rate_set big{127, {}};
    EXPECT_EQ(MIB::set_dot11_operational_rate_set(ppavo, big, 0), CORA_STATUS_INVALID_LENGTH);
}

// Fails each of the first six allocations of the open in turn. An open that still succeeds needs
// fewer allocations and is just closed. A failed one must roll back fully: no MIB pointer, an
// empty module handle and the ledger back at the baseline.
TEST_F(MibTest, EachAllocationOfTheOpenFailingRollsBack) {
    for (std::uint64_t n = 1; n <= 6; ++n) {
        machine.faults().fail_nth_allocation(n);
        const cora_status cstatus = pavo_mib_open(ppavo);
        // Cleared right after the open, so the close and the next pass are not hit by the injected
        // failure.
        machine.faults().clear();
        if (cstatus == CORA_STATUS_SUCCESS) {
            pavo_mib_close(ppavo);
            continue;
        }
        EXPECT_EQ(adapter.priv(0)->pmib, nullptr) << n;
        EXPECT_EQ(ppavo->module_handles[PAVO_MODULE_ID_MIB], PAVO_MODULE_HANDLE_EMPTY) << n;
        EXPECT_EQ(machine.ledger().count(), baseline) << n;
    }
}

}  // namespace mib_test
