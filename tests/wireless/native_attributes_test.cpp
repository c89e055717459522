// The native 802.11 and hardware-assist attributes NDIS is given, the PHY blocks and the authentication/cipher pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "fake_core.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/ndis_driver.h"

namespace native_attributes_test {

using adapter_test::AdapterTest;

// Deep copies of the blocks the native 802.11 and hardware-assist attributes point at, taken while NDIS holds them.
void copy_native(const NDIS_OBJECT_HEADER* block, host::AttributeRecord& record) {
    using Native = NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
    // The fixed-size structure is copied first; its pointer fields are then followed in the block
    // NDIS still holds, and each target is stored under a name that the tests read back through
    // referenced_bytes or referenced.
    record.copy_block(block, sizeof(Native));
    const auto* native = reinterpret_cast<const Native*>(block);
    // The byte length is the element size times NumSupportedPhys, so the test can require that the
    // stored PHY bytes equal exactly that product.
    record.copy_referenced("phys", native->SupportedPhyAttributes, sizeof(DOT11_PHY_ATTRIBUTES) * native->NumSupportedPhys);
    record.copy_referenced("extsta", native->ExtSTAAttributes, sizeof(DOT11_EXTSTA_ATTRIBUTES));
    record.copy_referenced("extap", native->ExtAPAttributes, sizeof(DOT11_EXTAP_ATTRIBUTES));
    record.copy_referenced("vwifi", native->VWiFiAttributes, sizeof(DOT11_VWIFI_ATTRIBUTES));
    record.copy_referenced("wfd", native->WFDAttributes, sizeof(DOT11_WFD_ATTRIBUTES));
    // The pair arrays hang off the ExtSTA block, so they can only be reached when that pointer is
    // set; the check keeps the dereference from happening when no station block is given.
    if (native->ExtSTAAttributes != nullptr) {
        const DOT11_EXTSTA_ATTRIBUTES* sta = native->ExtSTAAttributes;
        // Only the infrastructure unicast and multicast-management pair arrays are captured; the
        // multicast and ad hoc counts are checked on the structure but their arrays are never
        // copied.
        record.copy_referenced("sta_ucast", sta->pInfraSupportedUcastAlgoPairs,
                               sizeof(DOT11_AUTH_CIPHER_PAIR) * sta->uInfraNumSupportedUcastAlgoPairs);
        record.copy_referenced("sta_mgmt", sta->pInfraSupportedMcastMgmtAlgoPairs,
                               sizeof(DOT11_AUTH_CIPHER_PAIR) * sta->uInfraNumSupportedMcastMgmtAlgoPairs);
    }
}

// Both receive-filter capability pointers are copied with the same fixed size; the coalescing-off
// test relies on the "hardware" entry being empty when its pointer is null.
void copy_assist(const NDIS_OBJECT_HEADER* block, host::AttributeRecord& record) {
    using Assist = NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES;
    record.copy_block(block, sizeof(Assist));
    const auto* assist = reinterpret_cast<const Assist*>(block);
    record.copy_referenced("hardware", assist->HardwareReceiveFilterCapabilities, sizeof(NDIS_RECEIVE_FILTER_CAPABILITIES));
    record.copy_referenced("current", assist->CurrentReceiveFilterCapabilities, sizeof(NDIS_RECEIVE_FILTER_CAPABILITIES));
}

// Views a stored copy as T, giving nullptr when fewer than sizeof(T) bytes were stored, so a
// missing or short copy fails an ASSERT_NE instead of being read as a full structure.
template <typename T>
const T* referenced(const host::AttributeRecord* record, const char* field) {
    const auto bytes = record->referenced_bytes(field);
    return bytes.size() >= sizeof(T) ? reinterpret_cast<const T*>(bytes.data()) : nullptr;
}

class NativeAttributesTest : public AdapterTest {
protected:
    // The copiers are registered when the fixture is built, before add_device and initialize run,
    // under the same keys that device.attribute() is queried with in the tests.
    NativeAttributesTest() {
        host::register_attribute_copier(0xA1, copy_native);
        host::register_attribute_copier(0xAF, copy_assist);
    }
};

TEST_F(NativeAttributesTest, NdisIsToldTheCapabilitiesOfEveryRole) {
    host::Adapter& device = add_device();
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    const host::AttributeRecord* record = device.attribute(0xA1);
    ASSERT_NE(record, nullptr);
    const auto* native = record->as<NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES>();
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->Header.Revision, 3);
    EXPECT_EQ(native->Header.Size, 44);
    EXPECT_EQ(native->OpModeCapability, 0x8000007Cu);
    EXPECT_EQ(native->NumOfTXBuffers, 256u);
    EXPECT_EQ(native->NumOfRXBuffers, 256u);
    EXPECT_FALSE(native->MultiDomainCapabilityImplemented);
    // At least one PHY is required so that the size check and the per-PHY loop below test
    // something.
    ASSERT_GE(native->NumSupportedPhys, 1u);

    const auto phys = record->referenced_bytes("phys");
    // An exact match shows the copier followed the whole PHY array, not just its first entry.
    ASSERT_EQ(phys.size(), sizeof(DOT11_PHY_ATTRIBUTES) * native->NumSupportedPhys);
    const auto* phy = reinterpret_cast<const DOT11_PHY_ATTRIBUTES*>(phys.data());
    for (ULONG i = 0; i < native->NumSupportedPhys; ++i) {
        EXPECT_EQ(phy[i].Header.Size, 1092) << i;
        EXPECT_EQ(phy[i].uMPDUMaxLength, 2346u) << i;
        // These four values are the ones pavo_ndis_fill_phy_attributes produces for MIB types 0 to
        // 3 in the PHY test at the end of this file.
        EXPECT_TRUE(phy[i].PhyType == 4 || phy[i].PhyType == 5 || phy[i].PhyType == 6 || phy[i].PhyType == 7) << i;
    }

    const auto* sta = referenced<DOT11_EXTSTA_ATTRIBUTES>(record, "extsta");
    ASSERT_NE(sta, nullptr);
    EXPECT_EQ(sta->Header.Revision, 3);
    EXPECT_EQ(sta->Header.Size, 108);
    EXPECT_EQ(sta->uScanSSIDListSize, 4u);
    EXPECT_EQ(sta->uPMKIDCacheSize, 8u);
    EXPECT_EQ(sta->ucSupportedQoSProtocolFlags, 1);
    EXPECT_EQ(sta->uInfraNumSupportedUcastAlgoPairs, 22u);
    EXPECT_EQ(sta->uInfraNumSupportedMcastAlgoPairs, 18u);
    EXPECT_EQ(sta->uAdhocNumSupportedUcastAlgoPairs, 8u);
    EXPECT_EQ(sta->uAdhocNumSupportedMcastAlgoPairs, 8u);
    EXPECT_EQ(sta->uInfraNumSupportedMcastMgmtAlgoPairs, 4u);
    EXPECT_TRUE(sta->bAutoPowerSaveMode);
    EXPECT_EQ(sta->uMaxNetworkOffloadListSize, 11u);
    EXPECT_TRUE(sta->bMFPCapable);
    const auto ucast = record->referenced_bytes("sta_ucast");
    // 22 pairs of 8 bytes each gives 176 bytes, so the whole unicast array was captured and not
    // just the leading pair.
    ASSERT_EQ(ucast.size(), 22 * 8u);
    const auto* pairs = reinterpret_cast<const DOT11_AUTH_CIPHER_PAIR*>(ucast.data());
    EXPECT_EQ(pairs[0].AuthAlgoId, 1u);
    EXPECT_EQ(pairs[0].CipherAlgoId, 0u);
    // Index 21 is the last of the 22 pairs; its auth value is the vendor value that the
    // translation tests map to MIB algorithm 7.
    EXPECT_EQ(pairs[21].AuthAlgoId, 0x8000000Au);
    EXPECT_EQ(pairs[21].CipherAlgoId, 0x8000000Au);
    // referenced only proves one pair is present; the count of 4 was already checked on the ExtSTA
    // structure.
    const auto* mgmt = referenced<DOT11_AUTH_CIPHER_PAIR>(record, "sta_mgmt");
    ASSERT_NE(mgmt, nullptr);
    EXPECT_EQ(mgmt[0].AuthAlgoId, 3u);
    EXPECT_EQ(mgmt[0].CipherAlgoId, 6u);

    const auto* ap = referenced<DOT11_EXTAP_ATTRIBUTES>(record, "extap");
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->Header.Size, 56);
    EXPECT_EQ(ap->uAssociationTableSize, 10u);
    EXPECT_EQ(ap->uInfraNumSupportedUcastAlgoPairs, 3u);
    EXPECT_EQ(ap->uInfraNumSupportedMcastAlgoPairs, 3u);

    const auto* vwifi = referenced<DOT11_VWIFI_ATTRIBUTES>(record, "vwifi");
    ASSERT_NE(vwifi, nullptr);
    EXPECT_EQ(vwifi->Header.Size, 24);
    EXPECT_EQ(vwifi->uTotalNumOfEntries, 1u);
    EXPECT_EQ(vwifi->Combinations[0].Header.Revision, 3);
    EXPECT_EQ(vwifi->Combinations[0].uNumInfrastructure, 1u);
    EXPECT_EQ(vwifi->Combinations[0].uNumSoftAP, 1u);
    EXPECT_EQ(vwifi->Combinations[0].uNumWFDGroup, 1u);

    const auto* wfd = referenced<DOT11_WFD_ATTRIBUTES>(record, "wfd");
    ASSERT_NE(wfd, nullptr);
    EXPECT_EQ(wfd->Header.Size, 56);
    EXPECT_EQ(wfd->WPSVersionsSupported, 2u);
    EXPECT_EQ(wfd->uInterfaceAddressListCount, 2u);
    EXPECT_EQ(wfd->uDiscoveryFilterListSize, 2u);
    EXPECT_EQ(wfd->uGORoleClientTableSize, 4u);
    EXPECT_EQ(wfd->DeviceAddress[0] & 0x02, 0x02);  // locally administered

    const host::AttributeRecord* assist_record = device.attribute(0xAF);
    ASSERT_NE(assist_record, nullptr);
    const auto* assist = assist_record->as<NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES>();
    ASSERT_NE(assist, nullptr);
    EXPECT_EQ(assist->Header.Revision, 3);
    EXPECT_EQ(assist->Header.Size, 40);
    const auto* filter = referenced<NDIS_RECEIVE_FILTER_CAPABILITIES>(assist_record, "hardware");
    ASSERT_NE(filter, nullptr);  // "*PacketCoalescing" is 1 by default
    EXPECT_EQ(filter->Header.Size, 84);
    EXPECT_EQ(filter->EnabledFilterTypes, 2u);
    EXPECT_EQ(filter->SupportedQueueProperties, 0x100u);
    EXPECT_EQ(filter->SupportedFilterTests, 7u);
    EXPECT_EQ(filter->SupportedHeaders, 0x1Fu);
    EXPECT_EQ(filter->SupportedMacHeaderFields, 0x25u);
    EXPECT_EQ(filter->SupportedARPHeaderFields, 7u);
    EXPECT_EQ(filter->MaxFieldTestsPerPacketCoalescingFilter, 5u);
    EXPECT_EQ(filter->MaxPacketCoalescingFilters, 10u);
    // The current capabilities only have to exist; their fields are not compared.
    EXPECT_NE(referenced<NDIS_RECEIVE_FILTER_CAPABILITIES>(assist_record, "current"), nullptr);
    // Halting before expect_no_violations brings shutdown into the violation check as well.
    device.halt();
    expect_no_violations();
}

// With the keyword at 0 the driver must leave HardwareReceiveFilterCapabilities null, and the
// copier then stores no bytes under "hardware".
TEST_F(NativeAttributesTest, WithoutPacketCoalescingNoReceiveFilterCapabilitiesAreGiven) {
    host::KeywordStore keywords;
    keywords.set_int("*PacketCoalescing", 0);
    host::Adapter& device = add_device(keywords);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    const host::AttributeRecord* record = device.attribute(0xAF);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->as<NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES>()->HardwareReceiveFilterCapabilities, nullptr);
    EXPECT_TRUE(record->referenced_bytes("hardware").empty());
    device.halt();
    expect_no_violations();
}

// One call of pavo_ndis_get_auth_cipher_pairs: kind, unicast, station and management pick the
// table, room is the capacity passed in through count, and count is the value expected back in it.
struct PairCase {
    const char* name;
    ULONG kind;
    bool unicast;
    bool station;
    bool management;
    ULONG room;
    cora_status expected;
    ULONG count;
};

// Worked cases: infrastructure unicast with room 10 fails with NOMEM and reports the 22 it needs;
// an exact fit (8 ad hoc, 3 AP) succeeds; refused selections return INVAL and leave count at the
// 30 passed in.
const PairCase kPairCases[] = {
    {"infra_unicast_too_small", 1, true, true, false, 10, CORA_STATUS_NOMEM, 22},
    {"infra_unicast", 1, true, true, false, 30, CORA_STATUS_SUCCESS, 22},
    {"infra_multicast", 1, false, true, false, 30, CORA_STATUS_SUCCESS, 18},
    {"infra_management", 1, true, true, true, 30, CORA_STATUS_SUCCESS, 4},
    {"adhoc", 2, false, true, false, 8, CORA_STATUS_SUCCESS, 8},
    {"ap_unicast", 1, true, false, false, 3, CORA_STATUS_SUCCESS, 3},
    {"ap_adhoc", 2, true, false, false, 30, CORA_STATUS_INVAL, 30},
    {"station_kind_3", 3, true, true, false, 30, CORA_STATUS_INVAL, 30},
};

class PairTest : public wireless_test::WirelessTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairTest, SelectsTheTableAndCopiesOnlyWhenItFits) {
    const PairCase& c = GetParam();
    fake_core::TestAdapter adapter;
    // One entry more than the largest room of 30, so pairs[c.count] stays in bounds for every
    // case.
    DOT11_AUTH_CIPHER_PAIR pairs[31];
    // The 0xEE fill is a sentinel, so any entry the function writes shows up as changed.
    std::memset(pairs, 0xEE, sizeof(pairs));
    ULONG count = c.room;
    EXPECT_EQ(pavo_ndis_get_auth_cipher_pairs(adapter.get(), c.kind, pairs, &count, c.unicast, c.station, c.management),
              c.expected);
    EXPECT_EQ(count, c.count);
    if (c.expected != CORA_STATUS_SUCCESS) {
        // A failing call must write no pairs, not even the first one.
        EXPECT_EQ(pairs[0].AuthAlgoId, 0xEEEEEEEEu);
    } else {
        EXPECT_EQ(pairs[c.count].AuthAlgoId, 0xEEEEEEEEu);  // nothing past the table
    }
}

// The generator names each instance after its case, so a failure shows which row broke.
INSTANTIATE_TEST_SUITE_P(Attributes, PairTest, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhyAttributes, EachMibTypeGetsItsOwnValues) {
    auto mib = std::make_unique<pavo_mib_phy_attr>();
    mib->sw_phy_state = 1;
    // Two rate entries are set, so index 2 of the rate arrays lies past them and is expected to
    // stay zero.
    mib->rate_table.count = 2;
    mib->rate_table.entries[0] = {2, 0, 2};
    mib->rate_table.entries[1] = {4, 0, 4};
    auto phy = std::make_unique<DOT11_PHY_ATTRIBUTES>();
    struct Case {
        ULONG mib_type;
        cora_status expected;
        ULONG ndis_type;
    };
    // MIB type 0 maps to 5, 1 to 6, 2 to 4 and 3 to 7; type 9 is refused, and the continue skips
    // the field checks for it.
    for (const Case& c : {Case{0, CORA_STATUS_SUCCESS, 5}, Case{1, CORA_STATUS_SUCCESS, 6},
                          Case{2, CORA_STATUS_SUCCESS, 4}, Case{3, CORA_STATUS_SUCCESS, 7},
                          Case{9, CORA_STATUS_NOSUPPORT, 0}}) {
        SCOPED_TRACE(c.mib_type);
        mib->phy_type = c.mib_type;
        EXPECT_EQ(pavo_ndis_fill_phy_attributes(mib.get(), phy.get()), c.expected);
        if (c.expected != CORA_STATUS_SUCCESS) continue;
        EXPECT_EQ(phy->PhyType, c.ndis_type);
        EXPECT_TRUE(phy->bSoftwarePhyState);
        EXPECT_EQ(phy->uNumDataRateMappingEntries, 2u);
        EXPECT_EQ(phy->SupportedDataRatesValue.ucSupportedTxDataRatesValue[1], 4);
        EXPECT_EQ(phy->SupportedDataRatesValue.ucSupportedRxDataRatesValue[2], 0);
    }
    // The PHY block is filled again with a known type because its contents after the refused type
    // 9 call are not defined by the test.
    mib->phy_type = 1;
    pavo_ndis_fill_phy_attributes(mib.get(), phy.get());
    EXPECT_TRUE(phy->PhySpecificAttributes.ERPAttributes.HRDSSSAttributes.bShortPreambleOptionImplemented);
    EXPECT_EQ(phy->PhySpecificAttributes.ERPAttributes.HRDSSSAttributes.uHRCCAModeSupported, 2u);
    EXPECT_TRUE(phy->PhySpecificAttributes.ERPAttributes.bShortSlotTimeOptionImplemented);
    mib->phy_type = 2;
    pavo_ndis_fill_phy_attributes(mib.get(), phy.get());
    EXPECT_EQ(phy->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported, 0xFu);
    // A null output block is refused with INVAL rather than written.
    EXPECT_EQ(pavo_ndis_fill_phy_attributes(mib.get(), nullptr), CORA_STATUS_INVAL);
}

}  // namespace native_attributes_test
