// The controller's receive decision, MAC statistics registers and IPsec command block, driven through its registers.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"

namespace eth_filters_model_test {

using devices::EthController;

class EthFiltersModelTest : public ::testing::Test {
protected:
    void write(std::uint32_t offset, std::uint32_t value) { nic.mmio_write(0, offset, value, 4); }
    std::uint32_t read(std::uint32_t offset) { return nic.mmio_read(0, offset, 4); }
    bool takes(std::vector<std::uint8_t> destination) {
        std::vector<std::uint8_t> f(60, 0);
        std::copy(destination.begin(), destination.end(), f.begin());
        return nic.chip().filters().accepts(f);
    }

    host::Machine machine;
    EthController nic{*devices::board_for(0x4730)};
};

TEST_F(EthFiltersModelTest, SlotsHashModeAndRulesDecide) {
    nic.chip().filters().enforce(true);
    write(0x418, 0x0212);        // slot 1 high: 02:12
    write(0x41C, 0x34567890);    // slot 1 low: 34:56:78:90
    EXPECT_TRUE(takes({0x02, 0x12, 0x34, 0x56, 0x78, 0x90}));
    EXPECT_FALSE(takes({0x02, 0x12, 0x34, 0x56, 0x78, 0x91}));
    // A group is taken when its hash bit is set: none at first, every one with the hash all ones.
    EXPECT_FALSE(takes({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
    for (std::uint32_t r = 0; r < 4; ++r) write(0x470 + 4 * r, 0xFFFFFFFF);
    EXPECT_TRUE(takes({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
    // Broadcast: taken until rules 0 and 1 (chained) match all ones in the destination.
    EXPECT_TRUE(takes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    write(0x480, 0xC2000000), write(0x484, 0xFFFFFFFF);
    write(0x488, 0x86000004), write(0x48C, 0xFFFFFFFF);
    EXPECT_FALSE(takes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(takes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})) << "a group (not broadcast): the hash takes it";
    write(0x468, 0x100);  // promiscuous
    EXPECT_TRUE(takes({0x02, 0x00, 0x00, 0x00, 0x00, 0x09}));
    EXPECT_TRUE(takes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(EthFiltersModelTest, StatisticsRegistersCountAndClearOnRead) {
    std::vector<std::uint8_t> unicast(60, 0), broadcast(60, 0xFF);
    unicast[0] = 0x02;
    nic.chip().filters().count_received(unicast);
    nic.chip().filters().count_received(broadcast);
    nic.chip().filters().count_sent(unicast);
    EXPECT_EQ(read(0x88C), 1u);
    EXPECT_EQ(read(0x894), 1u);
    EXPECT_EQ(read(0x880), 128u) << "octets with the check sequence";
    EXPECT_EQ(read(0x86C), 1u);
    EXPECT_EQ(read(0x88C), 0u) << "read clears";
    nic.set_register(0x800, 7);
    nic.chip().filters().count_sent(unicast);
    EXPECT_EQ(read(0x800), 7u + 64) << "counts add to what the register holds";
}

TEST_F(EthFiltersModelTest, IpsecCommandsFinishWithDoneAndErrorBits) {
    write(0x4A00, 0x8000000 | (1u << 24) | 3);  // invalidate index 3
    EXPECT_EQ(read(0x4A00) & 0x8F00000u, 0x800000u) << "go clear, done set, no error";
    write(0x4A00, 0x8000000 | (1u << 24) | 40);  // beyond the table
    EXPECT_EQ(read(0x4A00) & 0x8F00000u, 0x900000u);
    nic.chip().filters().ipsec_silent = true;
    write(0x4A00, 0x8000000 | (1u << 24) | 3);
    EXPECT_EQ(read(0x4A00) & 0x8800000u, 0x8000000u) << "a silent engine never finishes";
}

}  // namespace eth_filters_model_test
