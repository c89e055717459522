// Value translations between NDIS, the MIB and the core: the edge cases the driver relies on in each direction.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "control/pavo_mib.h"
#include "control/pavo_ndis.h"
#include "translation_case.h"

namespace ndis_translations_test {

// One translation of one value: the status and, where the translator defines it, what it leaves in the out word.
using translation_case::TranslationCase;

// Each row gives the name, translator, input, expected status and expected out word; nullopt marks
// paths where the out word is left unchecked. Pattern 0x17 is refused with NOSUPPORT yet still
// yields 0xB from the bits that do translate. Offload 0x4 is refused but leaves out at 0 instead
// of the sentinel. Ciphers 2 and 3 both give 4, 4 and 8 both give 2, and 5 and 9 both give 3, so
// the cipher mapping cannot be reversed. The lambdas adapt translators with other signatures to
// the shared (ULONG, ULONG*) shape.
const TranslationCase kTranslations[] = {
    {"auth algorithm NDIS 5", pavo_xlat_auth_algo_ndis_to_mib, 5, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"auth algorithm MIB 4", pavo_xlat_auth_algo_mib_to_ndis, 4, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"auth algorithm NDIS vendor", pavo_xlat_auth_algo_ndis_to_mib, 0x8000000A, CORA_STATUS_SUCCESS, 7},
    {"auth algorithm MIB 7", pavo_xlat_auth_algo_mib_to_ndis, 7, CORA_STATUS_SUCCESS, 0x8000000A},
    {"auth algorithm NDIS 7", pavo_xlat_auth_algo_ndis_to_mib, 7, CORA_STATUS_SUCCESS, 6},
    {"BSS type NDIS 0", pavo_xlat_bss_type_ndis_to_mib, 0, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"power level NDIS 12", pavo_xlat_ps_level_ndis_to_mib, 12, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"power level NDIS 24", pavo_xlat_ps_level_ndis_to_mib, 24, CORA_STATUS_SUCCESS, 3},
    {"power level MIB 2", pavo_xlat_ps_level_mib_to_ndis, 2, CORA_STATUS_SUCCESS, 16},
    // Wake flag sets keep every bit that translates.
    {"wake patterns NDIS", xlat_wowlan_patterns_ndis_data_type, 0x10A03, CORA_STATUS_SUCCESS, 0x67},
    {"wake patterns MIB", xlat_wowlan_patterns_mib_data_type, 0x67, CORA_STATUS_SUCCESS, 0x10A03},
    {"wake patterns NDIS, one bit unknown", xlat_wowlan_patterns_ndis_data_type, 0x17, CORA_STATUS_NOSUPPORT, 0xB},
    {"wake offloads NDIS", xlat_wowlan_offload_ndis_data_type, 0x83, CORA_STATUS_SUCCESS, 0x380},
    {"wake offloads MIB", xlat_wowlan_offload_mib_data_type, 0x380, CORA_STATUS_SUCCESS, 0x83},
    {"wake offloads NDIS, unknown", xlat_wowlan_offload_ndis_data_type, 0x4, CORA_STATUS_NOSUPPORT, 0},
    {"wake reason 0x401", pavo_xlat_wake_reason, 0x401, CORA_STATUS_SUCCESS, 0},
    {"wake reason 0x40", pavo_xlat_wake_reason, 0x40, CORA_STATUS_SUCCESS, 1},
    {"wake reason 0x2000", pavo_xlat_wake_reason, 0x2000, CORA_STATUS_SUCCESS, 0x1003},
    {"wake packet type 5", pavo_xlat_wol_packet_type, 5, CORA_STATUS_SUCCESS, 0x4},
    {"wake packet type 6", pavo_xlat_wol_packet_type, 6, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"listen state NDIS 24", pavo_xlat_listen_state_ndis_to_mib, 24, CORA_STATUS_SUCCESS, 2},
    {"listen state MIB 3", pavo_xlat_listen_state_mib_to_ndis, 3, CORA_STATUS_NOSUPPORT, std::nullopt},
    // To the core.
    {"cipher 0", pavo_mib_cipher_to_cora, 0, CORA_STATUS_SUCCESS, 0},
    {"cipher 1", pavo_mib_cipher_to_cora, 1, CORA_STATUS_SUCCESS, 1},
    {"cipher 2", pavo_mib_cipher_to_cora, 2, CORA_STATUS_SUCCESS, 4},
    {"cipher 3", pavo_mib_cipher_to_cora, 3, CORA_STATUS_SUCCESS, 4},
    {"cipher 4", pavo_mib_cipher_to_cora, 4, CORA_STATUS_SUCCESS, 2},
    {"cipher 5", pavo_mib_cipher_to_cora, 5, CORA_STATUS_SUCCESS, 3},
    {"cipher 6", pavo_mib_cipher_to_cora, 6, CORA_STATUS_SUCCESS, 5},
    {"cipher 7", pavo_mib_cipher_to_cora, 7, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"cipher 8", pavo_mib_cipher_to_cora, 8, CORA_STATUS_SUCCESS, 2},
    {"cipher 9", pavo_mib_cipher_to_cora, 9, CORA_STATUS_SUCCESS, 3},
    {"cipher 10", pavo_mib_cipher_to_cora, 10, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"auth mode 1", pavo_mib_auth_to_cora, 1, CORA_STATUS_SUCCESS, 1},
    {"auth mode 5", pavo_mib_auth_to_cora, 5, CORA_STATUS_SUCCESS, 255},
    {"auth mode 9", pavo_mib_auth_to_cora, 9, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"suite type 5",
     [](ULONG suite, ULONG* cipher) { return pavo_suite_type_to_mib_cipher(static_cast<UCHAR>(suite), cipher); }, 5,
     CORA_STATUS_SUCCESS, 2},
    {"PHY type of band 24", [](ULONG band, ULONG* type) { return MIB::get_dot11_phy_type_by_band(nullptr, band, type); },
     24, CORA_STATUS_SUCCESS, 3},
    {"PHY type of band 8", [](ULONG band, ULONG* type) { return MIB::get_dot11_phy_type_by_band(nullptr, band, type); },
     8, CORA_STATUS_NOSUPPORT, std::nullopt},
};

TEST(Translations, EachValueTranslatesOrIsRefused) {
    for (const TranslationCase& c : kTranslations) {
        SCOPED_TRACE(c.name);
        ULONG out = 0xA5A5A5A5;  // the translator must write what it defines
        EXPECT_EQ(c.translate(c.in, &out), c.status);
        // The out word is compared only where the case defines it; otherwise only the status
        // counts.
        if (c.out) {
            EXPECT_EQ(out, *c.out);
        }
    }
}

TEST(Translations, TheRestOfTheTranslatorsWithTheirOwnShapes) {
    ULONG out = 0;
    // A null out pointer is refused with INVAL even for an input the other tests accept.
    EXPECT_EQ(pavo_xlat_bss_type_ndis_to_mib(3, nullptr), CORA_STATUS_INVAL);
    LONG event = 9;
    EXPECT_EQ(pavo_xlat_pnp_event(6, &event), CORA_STATUS_NOSUPPORT);
    ASSERT_EQ(pavo_xlat_pnp_event(2, &event), CORA_STATUS_SUCCESS);
    EXPECT_EQ(event, 2);
    USHORT methods = 0;
    ASSERT_EQ(pavo_xlat_wps_config_methods(0x318C, &methods), CORA_STATUS_SUCCESS);
    EXPECT_EQ(methods, 0x188);
    UCHAR suite = 0;
    EXPECT_EQ(pavo_mib_auth_to_akm_suite_type(6, &suite), CORA_STATUS_SUCCESS);
    EXPECT_EQ(suite, 2);
    EXPECT_EQ(pavo_mib_cipher_to_oui_suite(9, &suite), CORA_STATUS_SUCCESS);
    EXPECT_EQ(suite, 4);
    // With algorithm 0 the result depends on the second argument: 5 gives 1 and 2 gives 2.
    EXPECT_EQ(pavo_mib_auth_to_cora_key_mgmt(0, 5, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(pavo_mib_auth_to_cora_key_mgmt(0, 2, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 2u);
    // Indexed by algorithm; entry 0 is unused because the loop starts at 1. Algorithms 2 to 4 all
    // give 8, and 5 and 6 both give 32.
    const ULONG key_mgmt[] = {0, 2, 8, 8, 8, 32, 32, 128, 64};
    for (ULONG algo = 1; algo <= 8; ++algo) {
        pavo_mib_auth_to_cora_key_mgmt(algo, 0, &out);
        EXPECT_EQ(out, key_mgmt[algo]) << algo;
    }
}

TEST(Translations, PhyTypeAndChannelGiveTheBand) {
    ULONG band = 0;
    // With first argument 3, 14 gives 8 and 36 gives 16; first argument 4 is refused, yet 4 is
    // still written to band.
    ASSERT_EQ(pavo_xlat_cipher_key_class(3, 14, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(band, 8u);
    ASSERT_EQ(pavo_xlat_cipher_key_class(3, 36, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(band, 16u);
    EXPECT_EQ(pavo_xlat_cipher_key_class(4, 1, &band), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(band, 4u);
}

TEST(Translations, SsidRecordsAreZeroedAndCutAt32) {
    pavo_ssid_record in{0, {}};
    pavo_ssid_record out{};
    __builtin_memset(&out, 0xEE, sizeof(out));
    // A zero-length record must come back with every SSID byte zeroed over the 0xEE fill, not only
    // the first length bytes.
    ASSERT_EQ(pavo_copy_ssid_record(in, &out), CORA_STATUS_SUCCESS);
    for (UCHAR byte : out.ssid) EXPECT_EQ(byte, 0);
    EXPECT_EQ(out.length, 0u);
    in.length = 200;
    for (UCHAR i = 0; i < 32; ++i) in.ssid[i] = static_cast<UCHAR>(i + 1);
    // A length of 200 is cut to 32, and the 32nd byte (value 32) is still copied.
    ASSERT_EQ(pavo_copy_ssid_record_2(in, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 32u);
    EXPECT_EQ(out.ssid[31], 32);
}

TEST(Translations, SsidsToTheCoreAreCutAt32AndBroadcastBssidsBecomeZero) {
    pavo_ssid_record ssid{40, {}};
    for (UCHAR i = 0; i < 32; ++i) ssid.ssid[i] = static_cast<UCHAR>('a' + i % 26);
    pavo_ssid_record out{};
    // A length of 40 is cut to 32 on the way to the core.
    ASSERT_EQ(pavo_mib_ssid_to_cora(ssid, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 32u);
    // An empty SSID is refused with INVAL.
    EXPECT_EQ(pavo_mib_ssid_to_cora(pavo_ssid_record{0, {}}, &out), CORA_STATUS_INVAL);
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR some[6] = {2, 4, 6, 8, 10, 12};
    UCHAR bssid[6] = {9, 9, 9, 9, 9, 9};
    // An all-0xFF BSSID is written as all zeros; any other address, as checked below, is copied
    // unchanged.
    ASSERT_EQ(pavo_mib_bssid_to_cora(broadcast, bssid), CORA_STATUS_SUCCESS);
    for (UCHAR byte : bssid) EXPECT_EQ(byte, 0);
    ASSERT_EQ(pavo_mib_bssid_to_cora(some, bssid), CORA_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(bssid, some, 6), 0);
}

}  // namespace ndis_translations_test
