// Simulated firmware: a wake filter held from MEF_CFG_ENH and enabled by WOWLAN_PATTERN_ENABLE wakes the sleeping
// host on its frame, whether the host takes frames in their 802.3 or native 802.11 form, and on nothing else.
#include <vector>

#include "devices/wlan_fw_fixture.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace wlan_fw_test {
namespace wlan_fw_wake_filter_test {

using ByteVector = std::vector<std::uint8_t>;

// MEF_CFG_ENH set: a filter record {command id 413, length, pattern id 12, wake bit 0x2, kind 3 at 17, expression
// length 15} whose expression is one byte sequence: 08 42 at offset 20 of the 802.3 frame.
const ByteVector kMagicFilter = {0x01, 0x00,                                      // set
                                 0x9D, 0x01, 0x23, 0x00, 0x0C, 0x00, 0x00, 0x00,  // 413, length, id 12
                                 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // wake bit 0x2
                                 0x00, 0x03, 0x0F, 0x00,                          // kind 3, 15 bytes
                                 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x42, 0x02,
                                 0x02, 0x14, 0x00, 0x00, 0x00, 0x01, 0x41};
// WOWLAN_PATTERN_ENABLE set: the magic-packet bit; the rest of the 18-byte payload zero.
const ByteVector kEnableMagic = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class WakeFilterTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        init();
        ASSERT_EQ(send(0x0109, kMagicFilter).result(), kResultSuccess);
        ASSERT_EQ(send(0x010b, kEnableMagic).result(), kResultSuccess);
        ASSERT_EQ(fw->state().rx_filter.wake_filters.size(), 1u);
    }
    // Whether a frame of this ether type from the peer wakes the sleeping host (and is flagged 0x08 as the packet).
    bool wakes(std::uint16_t ether_type, bool dot11) {
        fw->state().host_sleep.configured = true;
        fw->state().host_sleep.activated = true;
        AirPeerTraffic peer{*fw, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
        PeerFrame f = peer.data(fw->state().interfaces.at(0).mac, 1, 0, ByteVector(20, 0x5C), dot11);
        const std::size_t at = dot11 ? 26 + 6 : 20;
        f.frame.payload[at] = static_cast<std::uint8_t>(ether_type >> 8);
        f.frame.payload[at + 1] = static_cast<std::uint8_t>(ether_type);
        const bool admitted = peer.admits(f);
        EXPECT_EQ(admitted, (f.frame.flags & 0x08) != 0);
        return admitted;
    }
};

TEST_F(WakeFilterTest, TheFilterWakesOnItsFrameInEitherFormAndOnNothingElse) {
    EXPECT_TRUE(wakes(0x0842, false));
    EXPECT_EQ(fw->state().rx_filter.wake_reason, 0x2u);
    EXPECT_EQ(fw->state().rx_filter.wake_pattern_id, 12u);
    EXPECT_TRUE(wakes(0x0842, true));
    EXPECT_FALSE(wakes(0x0843, false));
    EXPECT_FALSE(wakes(0x0800, true));
    EXPECT_FALSE(wakes(0x4208, true));
}

// The reason query answers the latest wake until host sleep is armed again; a host woken by its own side then
// hears no reason. Once the last wake's magic-packet reason stayed, and the host waited for a packet that never came.
TEST_F(WakeFilterTest, ArmingHostSleepAgainForgetsTheLastWakesReason) {
    const ByteVector reason_get(18, 0);
    const auto arm = [&](std::uint32_t conditions) {
        return send(0x00e5, Bytes{}.u16(kHsActConfigure).u32(conditions).u8(0).u8(0)).result();
    };
    ASSERT_TRUE(wakes(0x0842, false));
    ASSERT_EQ(arm(0xFFFFFFFF), kResultSuccess);  // the waking host cancels first, then asks
    const Response first = send(0x010b, reason_get);
    EXPECT_EQ(first.u32(14), 0x2u);
    EXPECT_EQ(first.u32(18), 12u);
    ASSERT_EQ(arm(0x00000002), kResultSuccess);
    ASSERT_EQ(arm(0xFFFFFFFF), kResultSuccess);
    const Response second = send(0x010b, reason_get);
    EXPECT_EQ(second.u32(14), 0u);
    EXPECT_EQ(second.u32(18), 0u);
    EXPECT_EQ(second.u32(22), 1u) << "the wake count goes on";
}

}  // namespace wlan_fw_wake_filter_test
}  // namespace wlan_fw_test
