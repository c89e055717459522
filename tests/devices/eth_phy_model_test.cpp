// The PHY model and the MI communication register as the driver's PHY access sees them.
#include <gtest/gtest.h>

#include "devices/eth_pcie/eth_phy.h"

namespace eth_phy_model_test {

using devices::EthMiInterface;
using devices::EthPhy;
using devices::EthPhyConfig;

// Builds an MI communication word. The PHY address goes in bits 21-25 and the register in bits
// 16-20. A read sets bits 27 and 29, a write sets bits 26 and 29, and write data sits in the low
// 16 bits. Example: read_command(1, 2) = ((0x141 << 5) | 2) << 16 = 0x28220000. Address and
// register must each fit in five bits, or they run into the command bits.
constexpr std::uint32_t read_command(unsigned phy, unsigned reg) { return ((phy | 0x140u) << 5 | reg) << 16; }
constexpr std::uint32_t write_command(unsigned phy, unsigned reg, std::uint16_t data) {
    return (((phy | 0x120u) << 5 | reg) << 16) | data;
}

// The fixture attaches a PHY with identifier words 0x1234 and 0x5678 at MI address 1; now is the
// simulated time in nanoseconds.
struct EthMiTest : ::testing::Test {
    EthPhy phy{EthPhyConfig{0x1234, 0x5678}};
    EthMiInterface mi;
    std::uint64_t now = 0;
    void SetUp() override { mi.attach(1, &phy); }
    // Checks that the word is busy as soon as the command is written, then advances 1 ms and
    // returns the word read then. These tests expect any transaction to be complete by that point.
    std::uint32_t transact(std::uint32_t command) {
        mi.write_comm(command, now);
        std::uint32_t value = mi.read_comm(now);
        EXPECT_NE(value & EthMiInterface::kStartBusy, 0u) << "a transaction is busy right after it starts";
        now += 1'000'000;
        return mi.read_comm(now);
    }
};

TEST_F(EthMiTest, ReadsIdentifierAndWritesThroughTheEncodedCommand) {
    EXPECT_EQ(transact(read_command(1, 2)) & 0xffff, 0x1234u);
    EXPECT_EQ(transact(read_command(1, 3)) & 0xffff, 0x5678u);
    transact(write_command(1, 4, 0x0de1));
    EXPECT_EQ(phy.peek(4), 0x0de1);
    // Nobody at address 7: the bus floats high.
    EXPECT_EQ(transact(read_command(7, 2)) & 0xffff, 0xffffu);
    EXPECT_TRUE(mi.complaints().empty());
}

TEST_F(EthMiTest, BusyUntilItsTimeAndForeverWhenStalled) {
    mi.set_busy_ns(30'000);
    mi.write_comm(read_command(1, 2), now);
    EXPECT_NE(mi.read_comm(now + 29'999) & EthMiInterface::kStartBusy, 0u);
    // At exactly busy_ns the transaction has completed: the word reads back the command with the
    // busy bit cleared and the data 0x1234 in the low half.
    EXPECT_EQ(mi.read_comm(now + 30'000), (read_command(1, 2) & ~EthMiInterface::kStartBusy) | 0x1234u);
    mi.set_stalled(true);
    mi.write_comm(read_command(1, 3), now + 40'000);
    // A stalled interface stays busy even ten simulated seconds later.
    EXPECT_NE(mi.read_comm(now + 10'000'000'000ull) & EthMiInterface::kStartBusy, 0u);
}

TEST_F(EthMiTest, ComplainsAboutOverlappingOrAutoPolledTransactions) {
    mi.write_comm(read_command(1, 2), now);
    // The second command arrives 1 ns later, while the first is still busy, which gives the first
    // complaint.
    mi.write_comm(read_command(1, 3), now + 1);
    ASSERT_EQ(mi.complaints().size(), 1u);
    mi.write_mode(0xc0010);
    // A full 1 ms has passed, so there is no overlap; this complaint comes from the mode just
    // written.
    mi.write_comm(read_command(1, 3), now + 1'000'000);
    EXPECT_EQ(mi.complaints().size(), 2u);
}

TEST(EthPhyModel, ResetClearsItselfAndWakesAPoweredDownPhy) {
    // The PHY starts powered down, and its reset bit stays set for 300,000 ns.
    EthPhy phy{EthPhyConfig{0x1, 0x2, true, 300'000}};
    EXPECT_TRUE(phy.powered_down());
    phy.write(4, 0x1, 0);  // stray write while powered down
    phy.write(0, 0x8000, 10);
    EXPECT_FALSE(phy.powered_down());
    // The reset was written at time 10, so bit 15 still reads set 1 ns before the time is up and
    // has cleared at 10 + 300,000.
    EXPECT_EQ(phy.read(0, 10 + 299'999) & 0x8000, 0x8000);
    EXPECT_EQ(phy.read(0, 10 + 300'000), 0x1140);
    EXPECT_EQ(phy.writes_while_powered_down(), 1u);
}

TEST(EthPhyModel, DspAndShadowRegisters) {
    EthPhy phy;
    // Register 23 selects the DSP address and register 21 carries its data; a read of 21 returns
    // the selected DSP word.
    phy.write(23, 0x0f10, 0);
    phy.write(21, 0x0005, 0);
    EXPECT_EQ(phy.dsp(0x0f10), 0x0005);
    EXPECT_EQ(phy.read(21, 0), 0x0005);
    // With bit 15 set, bits 14:10 of 0xa821 select shadow (0xa821 >> 10) & 0x1F = 0x0A, and the
    // low ten bits 0x021 are written.
    phy.write(28, 0xa821, 0);  // write shadow 0x0a
    EXPECT_EQ(phy.shadow28(0x0a), 0x021);
    // With bit 15 clear, the write only selects shadow 0x0A. The read returns the selector bits
    // 0x2800 together with the shadow value, 0x2821.
    phy.write(28, 0x2800, 0);  // select shadow 0x0a for reading
    EXPECT_EQ(phy.read(28, 0), 0x2821);
}

}  // namespace eth_phy_model_test
