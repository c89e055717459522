// The management firmware's match of the wake patterns the driver handed it: bitmap bit n of byte k selects byte k
// of image n; nothing is matched unless the wake mailbox arms pattern wake.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "devices/eth_pcie/eth_wake_mgmt.h"
#include "host/machine.h"

namespace {

class EthWakeMgmtModelTest : public ::testing::Test {
protected:
    // Family 6: bitmap at 0x4000, image n at 0x4000 + 0x80 (n + 1); bytes as little-endian words.
    void select(unsigned entry, unsigned byte, std::uint8_t value) {
        const std::uint32_t bit_word = 0x4000 + (byte & ~3u);
        nic.set_nic_memory(bit_word, nic.nic_memory(bit_word) | ((1u << entry) << (8 * (byte & 3))));
        const std::uint32_t image_word = 0x4000 + 0x80 * (entry + 1) + (byte & ~3u);
        nic.set_nic_memory(image_word, nic.nic_memory(image_word) | (std::uint32_t{value} << (8 * (byte & 3))));
    }
    int match(const std::vector<std::uint8_t>& frame) { return devices::match_mgmt_patterns(nic, frame); }

    host::Machine machine;
    devices::EthController nic{*devices::board_for(0x4660)};
};

TEST_F(EthWakeMgmtModelTest, SelectedBytesDecideWhileArmed) {
    std::vector<std::uint8_t> frame(64, 0x11);
    frame[5] = 0xA5;
    select(2, 5, 0xA5);
    EXPECT_EQ(match(frame), -1) << "not armed: the mailbox has no pattern wake";
    nic.set_nic_memory(0xd30, 0x4B1D0006);
    EXPECT_EQ(match(frame), -1);
    nic.set_nic_memory(0xd30, 0x4B1D000A);
    EXPECT_EQ(match(frame), 2);
    frame[5] = 0xA4;
    EXPECT_EQ(match(frame), -1) << "a selected byte differs";
    frame[5] = 0xA5;
    // A selected byte beyond the frame does not match; the last byte a pattern can select is byte 127.
    select(0, 127, 0x11);
    EXPECT_EQ(match(frame), 2);
    frame.resize(128, 0x11);
    EXPECT_EQ(match(frame), 0);
    nic.set_nic_memory(0xd30, 0x12340008);
    EXPECT_EQ(match(frame), -1) << "another signature";
}

}  // namespace
