// NDIS value translations: the edge cases the driver relies on in both directions.
#include <gtest/gtest.h>

#include "control/pavo_ndis.h"

namespace {

TEST(NdisTranslations, AlgorithmsBssTypesAndLevelsBothWays) {
    ULONG out = 0;
    EXPECT_EQ(pavo_xlat_auth_algo_ndis_to_mib(5, &out), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_xlat_auth_algo_mib_to_ndis(4, &out), CORA_STATUS_NOSUPPORT);
    ASSERT_EQ(pavo_xlat_auth_algo_ndis_to_mib(0x8000000A, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 7u);
    ASSERT_EQ(pavo_xlat_auth_algo_mib_to_ndis(7, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 0x8000000Au);
    ASSERT_EQ(pavo_xlat_auth_algo_ndis_to_mib(7, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 6u);
    EXPECT_EQ(pavo_xlat_bss_type_ndis_to_mib(0, &out), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_xlat_bss_type_ndis_to_mib(3, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_xlat_ps_level_ndis_to_mib(12, &out), CORA_STATUS_NOSUPPORT);
    ASSERT_EQ(pavo_xlat_ps_level_ndis_to_mib(24, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 3u);
    ASSERT_EQ(pavo_xlat_ps_level_mib_to_ndis(2, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 16u);
    LONG event = 9;
    EXPECT_EQ(pavo_xlat_pnp_event(6, &event), CORA_STATUS_NOSUPPORT);
    ASSERT_EQ(pavo_xlat_pnp_event(2, &event), CORA_STATUS_SUCCESS);
    EXPECT_EQ(event, 2);
}

TEST(NdisTranslations, PhyTypeAndChannelGiveTheBand) {
    ULONG band = 0;
    ASSERT_EQ(pavo_xlat_cipher_key_class(3, 14, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(band, 8u);
    ASSERT_EQ(pavo_xlat_cipher_key_class(3, 36, &band), CORA_STATUS_SUCCESS);
    EXPECT_EQ(band, 16u);
    EXPECT_EQ(pavo_xlat_cipher_key_class(4, 1, &band), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(band, 4u);
}

TEST(NdisTranslations, WakeFlagSetsKeepEveryTranslatableBit) {
    ULONG out = 0;
    ASSERT_EQ(xlat_wowlan_patterns_ndis_data_type(0x10A03, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 0x67u);
    ASSERT_EQ(xlat_wowlan_patterns_mib_data_type(0x67, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 0x10A03u);
    EXPECT_EQ(xlat_wowlan_patterns_ndis_data_type(0x17, &out), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(out, 0xBu);
    ASSERT_EQ(xlat_wowlan_offload_ndis_data_type(0x83, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 0x380u);
    ASSERT_EQ(xlat_wowlan_offload_mib_data_type(0x380, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out, 0x83u);
    EXPECT_EQ(xlat_wowlan_offload_ndis_data_type(0x4, &out), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(out, 0u);
    ULONG reason = 9;
    ASSERT_EQ(pavo_xlat_wake_reason(0x401, &reason), CORA_STATUS_SUCCESS);
    EXPECT_EQ(reason, 0u);
    ASSERT_EQ(pavo_xlat_wake_reason(0x40, &reason), CORA_STATUS_SUCCESS);
    EXPECT_EQ(reason, 1u);
    ASSERT_EQ(pavo_xlat_wake_reason(0x2000, &reason), CORA_STATUS_SUCCESS);
    EXPECT_EQ(reason, 0x1003u);
    ULONG bit = 0;
    ASSERT_EQ(pavo_xlat_wol_packet_type(5, &bit), CORA_STATUS_SUCCESS);
    EXPECT_EQ(bit, 0x4u);
    EXPECT_EQ(pavo_xlat_wol_packet_type(6, &bit), CORA_STATUS_NOSUPPORT);
    USHORT methods = 0;
    ASSERT_EQ(pavo_xlat_wps_config_methods(0x318C, &methods), CORA_STATUS_SUCCESS);
    EXPECT_EQ(methods, 0x188);
    ULONG listen = 0;
    ASSERT_EQ(pavo_xlat_listen_state_ndis_to_mib(24, &listen), CORA_STATUS_SUCCESS);
    EXPECT_EQ(listen, 2u);
    EXPECT_EQ(pavo_xlat_listen_state_mib_to_ndis(3, &listen), CORA_STATUS_NOSUPPORT);
}

TEST(NdisTranslations, SsidRecordsAreZeroedAndCutAt32) {
    pavo_ssid_record in{0, {}};
    pavo_ssid_record out{};
    __builtin_memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(pavo_copy_ssid_record(in, &out), CORA_STATUS_SUCCESS);
    for (UCHAR byte : out.ssid) EXPECT_EQ(byte, 0);
    EXPECT_EQ(out.length, 0u);
    in.length = 200;
    for (UCHAR i = 0; i < 32; ++i) in.ssid[i] = static_cast<UCHAR>(i + 1);
    ASSERT_EQ(pavo_copy_ssid_record_2(in, &out), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 32u);
    EXPECT_EQ(out.ssid[31], 32);
}

}  // namespace
