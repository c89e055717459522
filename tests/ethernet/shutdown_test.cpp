// The shutdown power-down sequence: per family, with and without wake capability and management firmware, the
// low-power state the chip is left in.
#include "datapath_fixture.h"

namespace shutdown_test {

constexpr std::uint32_t kPmControl = 0x48 + 4;  // the power-management capability's control/status word

struct ShutdownCase {
    const char* name;
    std::uint16_t device;
    bool wol_capable;
    std::uint32_t wake_word;   // NIC memory 0xd30
    std::uint32_t pm_bits;     // power state and PME enable of the control/status word
    bool phy_powered_down;
    std::uint32_t outputs;     // the last write to register 0x6808, bits 11-16
    std::vector<std::uint32_t> clock;  // the writes to register 0x74 in the clock step
    std::uint32_t wake_mode = 0x40404;  // register 0x400 for wake: MII port, magic packet, link polarity
};

class ShutdownTest : public eth_test::DataPathTest, public ::testing::WithParamInterface<ShutdownCase> {};

// A copper board without management firmware: without wake the PHY is powered down, the outputs take the no-wake
// series and the function goes to D3 without PME; with wake the magic-packet mode is armed on auxiliary power.
TEST_P(ShutdownTest, LeavesTheFamilyInItsLowPowerState) {
    const ShutdownCase& c = GetParam();
    start(eth_test::board(c.device));
    context()->wol_capable = c.wol_capable ? 1 : 0;
    const std::size_t from = nic->write_trace().size();
    adapter->shutdown(NdisShutdownPowerOff);
    AdapterContext* ctx = context();
    EXPECT_EQ(ctx->AdapterState, 8u);
    EXPECT_EQ(ctx->powered_down, 1);
    EXPECT_EQ(ctx->wol_link_mode, 1u);
    EXPECT_EQ(nic->nic_memory(0xD30), c.wake_word);
    EXPECT_EQ(nic->nic_memory(0xC04), 4u) << "driver state: unloaded without management firmware";
    EXPECT_EQ(nic->config_dword(kPmControl) & 0x0103, c.pm_bits);
    EXPECT_EQ(nic->chip().phy().powered_down(), c.phy_powered_down);
    const auto outputs = nic->writes_to(0x6808, from);
    ASSERT_FALSE(outputs.empty());
    EXPECT_EQ(outputs.back() & 0x1F800, c.outputs);
    if (c.wol_capable) {
        const auto modes = nic->writes_to(0x400, from);
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ(modes.back(), c.wake_mode);
        EXPECT_EQ(nic->writes_to(0x468, from).back(), 0x102u);
    }
    const auto clocks = nic->writes_to(0x74, from);
    ASSERT_GE(clocks.size(), c.clock.size());
    EXPECT_EQ(std::vector<std::uint32_t>(clocks.end() - static_cast<std::ptrdiff_t>(c.clock.size()), clocks.end()),
              c.clock);
    finish();
}

INSTANTIATE_TEST_SUITE_P(
    Families, ShutdownTest,
    ::testing::Values(
        // Without wake "WolSpeed" becomes 1: one clock value (two on the PCI Express families).
        ShutdownCase{"family4_no_wake", 0x4640, false, 0x4B1D0001, 0x0003, true, 0x9000, {0x6180000, 0x6181000}},
        // With wake the board keeps 100 Mb/s: three clock values.
        ShutdownCase{"family4_wake", 0x4640, true, 0x4B1D0005, 0x0103, false, 0xF800,
                     {0x6180000, 0x6181000, 0x6181000}},
        ShutdownCase{"family6_no_wake", 0x4660, false, 0x4B1D0001, 0x0003, false, 0x9000, {0x6180000, 0x6181000}},
        ShutdownCase{"family6_wake", 0x4660, true, 0x4B1D0005, 0x0103, false, 0xF800,
                     {0x6180000, 0x6181000, 0x6181000}},
        // Family 3 with clock run on (revision 0x3001): F3 is 0x6580000.
        ShutdownCase{"family3_no_wake", 0x4630, false, 0x4B1D0001, 0x0003, true, 0x9000, {0x6580000}},
        ShutdownCase{"family8_no_wake", 0x4680, false, 0x4B1D0001, 0x0003, true, 0x9000, {0x1000}},
        ShutdownCase{"family8_wake", 0x4680, true, 0x4B1D0005, 0x0103, false, 0xF800, {0x1000, 0x1000, 0x1000}},
        // Family 0: the outputs straight to 0xf800, the clock 0x1c00.
        ShutdownCase{"family0_no_wake", 0x4600, false, 0x4B1D0001, 0x0003, true, 0xF800, {0x1C00}},
        // Family 2 revision 0x2001: register 16 instead of the power-down bit.
        ShutdownCase{"family2_no_wake", 0x4620, false, 0x4B1D0001, 0x0003, false, 0x9000, {0x3000}},
        // Family 9 revision 0x9001: the five writes only above that revision.
        ShutdownCase{"family9_no_wake", 0x4690, false, 0x4B1D0001, 0x0003, false, 0x9000, {0x1000}},
        // A newer family with a management processor: its PHY is left alone; magic packet through it.
        ShutdownCase{"velka_no_wake", 0x4700, false, 0x4B1D0001, 0x0003, false, 0x9000, {0x6180000, 0x6181000}},
        ShutdownCase{"velka_wake", 0x4700, true, 0x4B1D0005, 0x0103, false, 0xF800,
                     {0x6180000, 0x6181000, 0x6181000}, 0x1040404}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

class ShutdownEdgeTest : public eth_test::DataPathTest {};

// The LED register: families 0 and 7 get 0x800; a newer chip's register is left alone, and what it holds becomes the
// LED override's saved value (the diagnostic toggle restores it).
TEST_F(ShutdownEdgeTest, TheLedRegisterLeftAloneBecomesTheOverridesSavedValue) {
    struct LedCase {
        const char* name;
        std::uint16_t device;
        bool written;
    };
    const LedCase cases[] = {{"velka", 0x4700, false}, {"family 0", 0x4600, true}};
    for (const LedCase& c : cases) {
        start(eth_test::board(c.device));
        context()->private_oid.led_saved = 0x12345678;
        const std::size_t from = nic->write_trace().size();
        adapter->shutdown(NdisShutdownPowerOff);
        const auto leds = nic->writes_to(0x40C, from);
        if (c.written) {
            ASSERT_FALSE(leds.empty()) << c.name;
            EXPECT_EQ(leds.back(), 0x800u) << c.name;
            EXPECT_EQ(context()->private_oid.led_saved, 0x12345678u) << c.name;
        } else {
            EXPECT_EQ(context()->private_oid.led_saved, nic->register_value(0x40C)) << c.name;
        }
        finish();
    }
}

// With the memory space off only the boot code is told: nothing of the wake set-up, the PHY or the PCI state.
TEST_F(ShutdownEdgeTest, MemorySpaceOffTellsOnlyTheBootCode) {
    start(eth_test::board(0x4640));
    nic->set_nic_memory(0xB50, 0x1234);
    nic->set_nic_memory(0xB78, 0x5678);
    nic->set_config_dword(4, nic->config_dword(4) & ~0x2u);
    const std::uint32_t pm_before = nic->config_dword(kPmControl);
    const std::uint32_t wake_before = nic->nic_memory(0xD30);
    adapter->shutdown(NdisShutdownPowerOff);
    EXPECT_EQ(nic->nic_memory(0xB50), 0u);
    EXPECT_EQ(nic->nic_memory(0xB78), 0u);
    EXPECT_EQ(nic->nic_memory(0xC04), 2u);
    EXPECT_EQ(nic->nic_memory(0xD30), wake_before);
    EXPECT_EQ(nic->config_dword(kPmControl), pm_before);
    EXPECT_FALSE(nic->chip().phy().powered_down());
    EXPECT_EQ(context()->AdapterState, 8u);
    nic->set_config_dword(4, nic->config_dword(4) | 0x2u);
    finish();
}

// With the management firmware on, the port is handed over (driver state 3 with wake, bit 31 on these families)
// and the sequence ends even when the firmware and the boot code never answer.
TEST_F(ShutdownEdgeTest, ManagementHandOverEndsWhenNothingAnswers) {
    eth_test::keywords().kw_EnableAsf = 1;
    start(eth_test::board(0x4660));
    context()->wol_capable = 1;
    nic->chip().faults().management_pause_silent = true;
    nic->chip().faults().bootcode_silent = true;
    adapter->shutdown(NdisShutdownPowerOff);
    EXPECT_EQ(context()->AdapterState, 8u);
    EXPECT_EQ(nic->nic_memory(0xC04), 0x80000003u);
    EXPECT_EQ(nic->nic_memory(0xD30), 0x4B1D0005u);
    EXPECT_EQ(nic->config_dword(kPmControl) & 0x0103, 0x0103u);
    EXPECT_FALSE(nic->chip().phy().powered_down());
    nic->chip().faults().management_pause_silent = false;
    nic->chip().faults().bootcode_silent = false;
    finish();
}

// A board that keeps its link speed, with the link up at 1000 Mb/s, wakes at that speed: no new link set-up.
TEST_F(ShutdownEdgeTest, KeptLinkSpeedIsNotSetUpAgain) {
    start(eth_test::board(0x4640));
    context()->keep_link_speed = 1;
    context()->wol_capable = 1;
    ASSERT_EQ(context()->link_state.speed, 3u);
    const ULONG media = context()->speed_duplex_setting;
    adapter->shutdown(NdisShutdownPowerOff);
    EXPECT_EQ(context()->kw_WolSpeed, 3u);
    EXPECT_EQ(context()->low_power_link_pass, 0u);
    EXPECT_EQ(context()->speed_duplex_setting, media);
    EXPECT_EQ(context()->saved_media_setting, media);
    finish();
}

}  // namespace shutdown_test
