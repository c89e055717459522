// What the adapter tells NDIS at initialise: the general attributes with their power-management capabilities.
#include <gtest/gtest.h>

#include <vector>

#include "adapter_fixture.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis6.h"
#include "platform/ndis_capabilities.h"
#include "platform/ndis_oid.h"

namespace adapter_attributes_test {

using adapter_test::AdapterTest;

class AttributesTest : public AdapterTest {};

TEST_F(AttributesTest, TheGeneralAttributesDescribeANative80211Adapter) {
    host::Adapter& device = add_device();
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    const host::AttributeRecord* record = device.attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->header.Revision, 2);
    EXPECT_EQ(record->header.Size, 204);
    const auto* g = device.general_attributes();
    EXPECT_EQ(g->Flags, 0u);
    EXPECT_EQ(g->MediaType, NdisMediumNative802_11);
    EXPECT_EQ(g->PhysicalMediumType, NdisPhysicalMediumNative802_11);
    EXPECT_EQ(g->MtuSize, 1484u);
    EXPECT_EQ(g->MaxXmitLinkSpeed, 150'000'000u);
    EXPECT_EQ(g->MaxRcvLinkSpeed, 150'000'000u);
    EXPECT_EQ(g->XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(g->RcvLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(g->MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(g->MediaDuplexState, MediaDuplexStateFull);
    EXPECT_EQ(g->LookaheadSize, 1484u);
    EXPECT_EQ(g->PowerManagementCapabilities, nullptr);
    EXPECT_EQ(g->MacOptions, 0x0Du);
    EXPECT_EQ(g->SupportedPacketFilters, 0x03FF002Fu);
    EXPECT_EQ(g->MaxMulticastListSize, 32u);
    EXPECT_EQ(g->MacAddressLength, 6);
    EXPECT_EQ(g->AccessType, 2u);
    EXPECT_EQ(g->DirectionType, 0u);
    EXPECT_EQ(g->ConnectionType, 1u);
    EXPECT_EQ(g->IfType, 71);
    EXPECT_TRUE(g->IfConnectorPresent);
    EXPECT_EQ(g->SupportedStatistics, 0x0839FFECu);
    EXPECT_EQ(g->SupportedPauseFunctions, 0u);
    EXPECT_EQ(g->DataBackFillSize, 0u);
    EXPECT_EQ(g->ContextBackFillSize, 0u);
    EXPECT_EQ(g->AutoNegotiationFlags, 0u);
    EXPECT_EQ(g->RecvScaleCapabilities, nullptr);
    // The list the OID table gave (151 OIDs from OID_GEN_SUPPORTED_LIST on), copied by NDIS; the driver's own
    // buffer is gone again.
    const std::vector<NDIS_OID> oids = device.supported_oids();
    ASSERT_EQ(oids.size(), 151u);
    EXPECT_EQ(oids.front(), 0x00010101u);
    EXPECT_EQ(oids.back(), 0xFFFF0015u);
    device.halt();
    expect_no_violations();
}

struct PmCase {
    const char* name;
    UCHAR hw_wol;                 // the MIB's hardware wake-on-WLAN flag
    bool mib_unreadable;          // the port's MIB block is gone when the attributes are built
    ULONG selective_suspend;      // the "*SelectiveSuspend" keyword
    bool wol_capabilities;
    ULONG flags;
};

// No source of the driver sets the hardware wake-on-WLAN flag the MIB takes at its open: the fixture writes it into
// the adapter record as soon as the record exists (NDIS has its registration attributes), before the MIB opens. An open
// MIB always answers, so for an unreadable one the fixture takes the station's block away between the MIB's open and
// the general attributes (the address set by "NetworkAddress" waits for the device there), and puts it back once
// NDIS has the attributes.
class PowerCapabilitiesTest : public AdapterTest, public ::testing::WithParamInterface<PmCase> {
protected:
    host::Adapter& add_device_with_mib(host::KeywordStore keywords, const PmCase& c) {
        if (c.mib_unreadable) keywords.set_network_address(std::vector<UCHAR>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        host::Adapter& device = add_device(keywords);
        ndis.set_journal_observer([this, c](const host::JournalEntry& entry) {
            if (entry.text.find("REGISTRATION_ATTRIBUTES") != std::string::npos) {
                ASSERT_NE(pavo_global_adapter, nullptr);
                pavo_global_adapter->hw_wol_supported = c.hw_wol;
                written_ = true;
            } else if (entry.text.find("GENERAL_ATTRIBUTES") != std::string::npos && taken_ != nullptr) {
                taken_->pmib = taken_block_;
                taken_ = nullptr;
            }
        });
        if (c.mib_unreadable) {
            buses.back()->set_transfer_observer([this](const host::UsbTransferRecord&) {
                pavo_adapter* ppavo = pavo_global_adapter;
                if (taken_block_ != nullptr || ppavo == nullptr) return;
                pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
                if (ppriv == nullptr || ppriv->pmib == nullptr) return;  // the MIB is not open yet
                taken_ = ppriv;
                taken_block_ = ppriv->pmib;
                ppriv->pmib = nullptr;
            });
        }
        return device;
    }

    bool written_ = false;
    pavo_priv* taken_ = nullptr;
    PVOID taken_block_ = nullptr;
};

TEST_P(PowerCapabilitiesTest, CarryWakeOnWlanOnlyWhenTheMibSaysSoAndSelectiveSuspendByKeyword) {
    const PmCase& c = GetParam();
    host::KeywordStore keywords;
    keywords.set_int("EnableWOW", 1);  // the configuration half alone does not make the device wake-capable
    keywords.set_int("*SelectiveSuspend", c.selective_suspend);
    host::Adapter& device = add_device_with_mib(keywords, c);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    ndis.set_journal_observer(nullptr);
    buses.back()->set_transfer_observer(nullptr);
    ASSERT_TRUE(written_);
    EXPECT_EQ(taken_block_ != nullptr, c.mib_unreadable);
    EXPECT_EQ(taken_, nullptr);  // the block is back

    const NDIS_PM_CAPABILITIES* pm = device.general_attributes()->PowerManagementCapabilitiesEx;
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->Header.Type, 0x80);
    EXPECT_EQ(pm->Header.Revision, 2);
    EXPECT_EQ(pm->Header.Size, 60);
    EXPECT_EQ(pm->Flags, c.flags);
    const NDIS_PM_CAPABILITIES expected = c.wol_capabilities
                                              ? NDIS_PM_CAPABILITIES{{}, 0, 0x10A01, 16, 128, 1484, 1484, 0x83, 1, 2,
                                                                     NdisDeviceStateUnspecified, NdisDeviceStateD3,
                                                                     NdisDeviceStateD3, 2, 0xF}
                                              : NDIS_PM_CAPABILITIES{};
    EXPECT_EQ(pm->SupportedWoLPacketPatterns, expected.SupportedWoLPacketPatterns);
    EXPECT_EQ(pm->NumTotalWoLPatterns, expected.NumTotalWoLPatterns);
    EXPECT_EQ(pm->MaxWoLPatternSize, expected.MaxWoLPatternSize);
    EXPECT_EQ(pm->MaxWoLPatternOffset, expected.MaxWoLPatternOffset);
    EXPECT_EQ(pm->MaxWoLPacketSaveBuffer, expected.MaxWoLPacketSaveBuffer);
    EXPECT_EQ(pm->SupportedProtocolOffloads, expected.SupportedProtocolOffloads);
    EXPECT_EQ(pm->NumArpOffloadIPv4Addresses, expected.NumArpOffloadIPv4Addresses);
    EXPECT_EQ(pm->NumNSOffloadIPv6Addresses, expected.NumNSOffloadIPv6Addresses);
    EXPECT_EQ(pm->MinMagicPacketWakeUp, expected.MinMagicPacketWakeUp);
    EXPECT_EQ(pm->MinPatternWakeUp, expected.MinPatternWakeUp);
    EXPECT_EQ(pm->MinLinkChangeWakeUp, expected.MinLinkChangeWakeUp);
    EXPECT_EQ(pm->SupportedWakeUpEvents, expected.SupportedWakeUpEvents);
    EXPECT_EQ(pm->MediaSpecificWakeUpEvents, expected.MediaSpecificWakeUpEvents);
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, PowerCapabilitiesTest,
    ::testing::Values(PmCase{"wol_and_selective_suspend", 1, false, 1, true, 0x3},
                      PmCase{"wol_only", 1, false, 0, true, 0x1},
                      PmCase{"selective_suspend_only", 0, false, 1, false, 0x2},
                      PmCase{"neither", 0, false, 0, false, 0x0},
                      PmCase{"hw_flag_not_one", 2, false, 0, false, 0x0},
                      PmCase{"mib_unreadable", 1, true, 1, false, 0x2}),
    [](const ::testing::TestParamInfo<PmCase>& info) { return std::string(info.param.name); });

TEST_F(AttributesTest, ANativeAttributeStepThatFailsFailsTheOpenBeforeTheNextStep) {
    host::Adapter& device = add_device();
    machine.faults().fail_call("NdisMSetMiniportAttributes", 3);  // registration, general, then native 802.11
    EXPECT_EQ(device.initialize(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(machine.faults().calls_seen("NdisMSetMiniportAttributes"), 3u);
    expect_no_violations();
}

TEST_F(AttributesTest, SupportedStatisticsNeedSomewhereToGo) {
    ULONG stats = 0;
    EXPECT_EQ(pavo_ndis_get_supported_stats(nullptr, &stats), CORA_STATUS_SUCCESS);
    EXPECT_EQ(stats, PAVO_NDIS_SUPPORTED_STATS);
    EXPECT_EQ(pavo_ndis_get_supported_stats(nullptr, nullptr), CORA_STATUS_INVAL);
}

}  // namespace adapter_attributes_test
