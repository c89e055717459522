// Simulated firmware: power save with the sleep confirm and the awake event, and host sleep.
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_power_test {

// Tests the simulated firmware's power-save (0x00e4) and host-sleep (0x00e5) commands through the
// fixture's send, which returns each answer as a Response. The builders below assemble the command
// bodies, and each test checks the answer fields against fw->state(): power_save holds asleep, the
// bitmap and a refusal count, and host_sleep holds configured, activated and the counters. Order
// matters. A sleep confirm is accepted only after power save is enabled, and host-sleep activation
// fails until a configure has been sent.
Bytes station_ps_enable() {
    return Bytes{}
        .u16(kPsActEnable)
        .u16(kPsBitStation)
        .tlv(kTlvPsParams, Bytes{}.u16(0).u16(1).u16(0).u16(0).u16(0).u16(1).u16(0));
}
// A wants_answer of 0 asks the firmware to sleep without answering, as
// SleepConfirmWithoutAnswerWordSleepsSilently checks.
Bytes sleep_confirm(std::uint16_t wants_answer = 1) {
    return Bytes{}.u16(kPsActSleepConfirm).u16(wants_answer);
}
// The wake TLV's two words come back as dtim_interval 500 and inactivity_timeout 10. The arp bytes
// follow the TLV raw and are stored as arp_filter. Bytes 0x0d and 0x30 are echoed at answer
// offsets 14 and 15.
Bytes hs_configure(std::uint32_t conditions, std::vector<std::uint8_t> arp = {}) {
    return Bytes{}
        .u16(kHsActConfigure)
        .u32(conditions)
        .u8(0x0d)
        .u8(0x30)
        .tlv(kTlvHsWakeParams, Bytes{}.u32(500).u32(10))
        .raw(arp);
}
Bytes hs_activate() {
    return Bytes{}.u16(kHsActActivate).u16(1).zeros(4);
}

class PowerTest : public FirmwareTest {
protected:
    // The fixture's own setup runs before init, unlike JoinTest, which builds its firmware with
    // make.
    void SetUp() override {
        FirmwareTest::SetUp();
        init();
    }
};

TEST_F(PowerTest, SleepConfirmIsAcceptedOnlyWithPowerSaveOn) {
    // With power save off the confirm fails, the firmware stays awake and one refusal is counted.
    EXPECT_EQ(send(0x00e4, sleep_confirm()).result(), kResultFailure);
    EXPECT_FALSE(fw->state().power_save.asleep);
    EXPECT_EQ(fw->state().power_save.sleep_confirms_refused, 1u);

    EXPECT_EQ(send(0x00e4, station_ps_enable()).result(), kResultSuccess);
    const Response r = send(0x00e4, sleep_confirm());
    EXPECT_EQ(r.code(), 0x80e4);
    // The 12-byte answer is the 8-byte header, the action word at 8 and one more word.
    EXPECT_EQ(r.size(), 12);
    EXPECT_EQ(r.u16(8), kPsActSleepConfirm);
    EXPECT_EQ(r.result(), kResultSuccess);
    EXPECT_TRUE(fw->state().power_save.asleep);

    // Disabled again, the next confirm is refused.
    fw->state().power_save.asleep = false;
    EXPECT_EQ(send(0x00e4, Bytes{}.u16(kPsActDisable).u16(kPsBitStation)).result(), kResultSuccess);
    EXPECT_EQ(fw->state().power_save.bitmap, 0);
    EXPECT_EQ(send(0x00e4, sleep_confirm()).result(), kResultFailure);
}

TEST_F(PowerTest, SleepConfirmWithoutAnswerWordSleepsSilently) {
    send(0x00e4, station_ps_enable());
    const std::size_t answers = in.size();
    // handle_host_command is called directly because no answer comes back, and in keeps its size.
    fw->handle_host_command(frame(0x00e4, sleep_confirm(0)));
    EXPECT_EQ(in.size(), answers);
    EXPECT_TRUE(fw->state().power_save.asleep);
    // Nothing is owed: the next command is in order.
    send(0x0028, Bytes{}.u16(1).u16(0));
}

TEST_F(PowerTest, WakeRaisesTheAwakeEventForTheConfirmingInterface) {
    // With nothing asleep, wake returns false.
    EXPECT_FALSE(fw->wake());
    send(0x00e4, station_ps_enable());
    // The confirm is sent for Wi-Fi Direct interface 1, so the awake event expected below is the
    // one for that interface.
    send(0x00e4, sleep_confirm(), kBssTypeWifiDirect, 1);
    const std::size_t before = in.size();
    EXPECT_TRUE(fw->wake());
    ASSERT_EQ(in.size(), before + 1);
    EXPECT_EQ(in.back().endpoint, kCommandInEndpoint);
    EXPECT_EQ(in.back().bytes, std::vector<std::uint8_t>(Bytes{}.u32(kTypeEvent).u32(0x0201000a)));
    EXPECT_FALSE(fw->state().power_save.asleep);
    EXPECT_FALSE(fw->wake());
}

TEST_F(PowerTest, AnyCommandWakesTheSleepingFirmware) {
    send(0x00e4, station_ps_enable());
    send(0x00e4, sleep_confirm());
    ASSERT_TRUE(fw->state().power_save.asleep);
    // The u16 at 10 of a get answer is the power-save bitmap, here only the station bit.
    EXPECT_EQ(send(0x00e4, Bytes{}.u16(kPsActGet).u16(0)).u16(10), kPsBitStation);
    EXPECT_FALSE(fw->state().power_save.asleep);
}

TEST_F(PowerTest, GetReportsMicroApParametersWhenSet) {
    Bytes enable;
    enable.u16(kPsActEnable)
        .u16(0x0100)
        .tlv(kTlvUapSleepParams, Bytes{}.u32(1).u32(2).u32(3))
        .tlv(kTlvUapInactivity, Bytes{}.u32(4).u32(5).u32(6));
    // Each TLV is a 4-byte header plus 12 bytes, so the get answer is 12 + 2*16 = 44 bytes. The
    // second TLV starts at 28 with its first word at 32, and the first TLV's third word is at 16 +
    // 8 = 24.
    EXPECT_EQ(send(0x00e4, enable, kBssTypeMicroAp, 0).result(), kResultSuccess);
    const Response r = send(0x00e4, Bytes{}.u16(kPsActGet).u16(0), kBssTypeMicroAp, 0);
    EXPECT_EQ(r.u16(10), 0x0100);
    ASSERT_EQ(r.size(), 12 + 2 * 16);
    EXPECT_EQ(r.u16(12), kTlvUapSleepParams);
    EXPECT_EQ(r.u16(14), 12);
    EXPECT_EQ(r.u32(24), 3u);
    EXPECT_EQ(r.u16(28), kTlvUapInactivity);
    EXPECT_EQ(r.u32(32), 4u);
}

TEST_F(PowerTest, HostSleepConfigureActivateAndWakeByEvent) {
    // Activating before any configure fails.
    EXPECT_EQ(send(0x00e5, hs_activate()).result(), kResultFailure);  // nothing configured
    const std::vector<std::uint8_t> arp{0xc0, 0xa8, 0x01, 0x02};
    const Response configured = send(0x00e5, hs_configure(0x00000007, arp));
    EXPECT_EQ(configured.result(), kResultSuccess);
    EXPECT_EQ(configured.u32(10), 7u);
    EXPECT_EQ(configured.u8(14), 0x0d);
    EXPECT_EQ(configured.u8(15), 0x30);
    const HostSleepState& hs = fw->state().host_sleep;
    EXPECT_TRUE(hs.configured);
    EXPECT_FALSE(hs.activated);
    EXPECT_EQ(hs.dtim_interval, 500u);
    EXPECT_EQ(hs.inactivity_timeout, 10u);
    EXPECT_EQ(hs.arp_filter, arp);

    const Response activated = send(0x00e5, hs_activate());
    EXPECT_EQ(activated.result(), kResultSuccess);
    EXPECT_EQ(activated.u16(8), kHsActActivate);
    EXPECT_EQ(activated.u32(10), 7u);  // never the cancel value, or the host would not sleep
    EXPECT_TRUE(hs.activated);
    EXPECT_EQ(hs.activations, 1u);

    // The firmware wakes the host with the next thing it sends.
    fw->raise_event(0x0035, 0, 0);
    EXPECT_FALSE(hs.activated);
    EXPECT_EQ(hs.host_wakeups, 1u);
    EXPECT_TRUE(hs.configured);
}

TEST_F(PowerTest, HostSleepEndsWithACommandOtherThanItsOwn) {
    send(0x00e5, hs_configure(0x00000001));
    send(0x00e5, hs_activate());
    ASSERT_TRUE(fw->state().host_sleep.activated);
    // A command other than 0x00e5 ends activation without counting a host wakeup.
    send(0x00e4, Bytes{}.u16(kPsActGet).u16(0));
    EXPECT_FALSE(fw->state().host_sleep.activated);
    EXPECT_EQ(fw->state().host_sleep.host_wakeups, 0u);
}

TEST_F(PowerTest, HostSleepCancelClearsConfigurationAndActivation) {
    send(0x00e5, hs_configure(0x00000001, {1, 2, 3}));
    send(0x00e5, hs_activate());
    // Cancel conditions clear the configuration, activation and ARP filter, so a later activate
    // fails.
    const Response r = send(0x00e5, hs_configure(kHsConditionsCancel));
    EXPECT_EQ(r.u32(10), kHsConditionsCancel);
    const HostSleepState& hs = fw->state().host_sleep;
    EXPECT_FALSE(hs.configured);
    EXPECT_FALSE(hs.activated);
    EXPECT_TRUE(hs.arp_filter.empty());
    EXPECT_EQ(send(0x00e5, hs_activate()).result(), kResultFailure);
}

TEST_F(PowerTest, MicroApHostSleepHasTheShortForm) {
    // The micro AP form carries only the conditions and two bytes, with no TLV. The answer is
    // kHsCfgShortSize and dtim_interval stays zero.
    const Response r = send(0x00e5, Bytes{}.u16(kHsActConfigure).u32(0x00000002).u8(1).u8(2), kBssTypeMicroAp, 0);
    EXPECT_EQ(r.result(), kResultSuccess);
    EXPECT_EQ(r.size(), kHsCfgShortSize);
    EXPECT_TRUE(fw->state().host_sleep.configured);
    EXPECT_FALSE(fw->state().host_sleep.dtim_interval);
    EXPECT_EQ(send(0x00e5, hs_activate(), kBssTypeMicroAp, 0).result(), kResultSuccess);
}

}  // namespace wlan_fw_power_test
}  // namespace wlan_fw_test
