// The NVRAM model: arbitration with the boot code, flash reads with busy time and page addressing, EEPROM and OTP.
#include <gtest/gtest.h>

#include "devices/eth_pcie/eth_nvram.h"

namespace eth_nvram_model_test {

using devices::EthNvram;
using devices::EthNvramConfig;
using devices::EthNvramInterface;

// Reverses the byte order: 0x1234abcd becomes 0xcdab3412.
std::uint32_t byte_swap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

struct EthFlashTest : ::testing::Test {
    EthNvramConfig config;
    std::uint64_t now = 0;
    // A driver-side read as the chip layer does it, without the polls' arithmetic.
    bool read_word(EthNvram& nv, std::uint32_t physical, std::uint32_t& out) {
        nv.write(0x7020, 2, now);
        if ((nv.read(0x7020, now) & 0x200) == 0) {
            return false;
        }
        nv.write(0x7024, 1, now);
        nv.write(0x700c, physical, now);
        nv.write(0x7000, 0x198, now);
        now += 100'000;
        bool done = (nv.read(0x7000, now) & 0x18) == 0x8;
        out = byte_swap(nv.read(0x7010, now));
        nv.write(0x7024, 0, now);
        nv.write(0x7020, 0x20, now);
        return done;
    }
};

TEST_F(EthFlashTest, ReadReturnsLittleEndianDataThatTheDriverReverses) {
    EthNvram nv{config};
    nv.set_word(0x7c, 0x1234abcd);
    std::uint32_t word = 0;
    ASSERT_TRUE(read_word(nv, 0x7c, word));
    EXPECT_EQ(word, 0x1234abcdu);
    // -1 means nobody holds the grant after the release.
    EXPECT_EQ(nv.grant_holder(), -1);
    EXPECT_TRUE(nv.complaints().empty());
}

TEST_F(EthFlashTest, PagedPartMapsPageAndOffset) {
    // With 264-byte pages the address is page << 9 | offset: page 1, offset 8 is 0x208, which the
    // model maps to 264 + 8 = 272.
    config.page264 = true;
    EthNvram nv{config};
    nv.set_word(264 + 8, 0xcafef00d);  // linear 272 = page 1, offset 8
    std::uint32_t word = 0;
    ASSERT_TRUE(read_word(nv, (1u << 9) | 8, word));
    EXPECT_EQ(word, 0xcafef00du);
}

TEST_F(EthFlashTest, BootCodeKeepsTheGrantWhileItRunsAndLosesItWhenWithdrawnAfterHalt) {
    config.bootcode_uses_nvram = true;
    EthNvram nv{config};
    nv.set_bootcode_running(true);
    nv.write(0x7020, 2, now);
    // 0x100 reads while the boot code holds the grant, 0x200 once the driver holds it.
    EXPECT_EQ(nv.read(0x7020, now) & 0x300, 0x100u);
    nv.write(0x7020, 0x10, now);  // withdrawn while it runs: it asks again at once
    EXPECT_EQ(nv.read(0x7020, now) & 0x300, 0x100u);
    nv.set_bootcode_running(false);
    nv.write(0x7020, 0x10, now);
    EXPECT_EQ(nv.read(0x7020, now) & 0x300, 0x200u);
}

TEST_F(EthFlashTest, CommandsWithoutGrantOrAccessAreRefusedAndReported) {
    EthNvram nv{config};
    // The first command has no grant and the second no access; each adds a complaint and no read
    // happens.
    nv.write(0x7000, 0x198, now);
    nv.write(0x7020, 2, now);
    nv.write(0x7000, 0x198, now);  // access register still off
    EXPECT_EQ(nv.complaints().size(), 2u);
    EXPECT_EQ(nv.reads_done(), 0u);
    nv.write(0x7000, 0x118, now);  // ending a pending command needs neither
    EXPECT_EQ(nv.complaints().size(), 2u);
}

TEST(EthNvramModel, SerialEepromReadsWordsWithoutReversal) {
    EthNvram nv{EthNvramConfig{EthNvramInterface::serial_eeprom}};
    nv.set_word(0x10080, 0x00112233);
    std::uint32_t address = 0x10080;
    // Example: 0x10080 gives (1 << 26) | 0x0080 | 0x82000000 = 0x86000080; bit 0x40000000 is clear
    // at once and set after time passes, and the word reads back unswapped.
    nv.write(0x6838, ((address >> 16) << 26) | (address & 0xfffc) | 0x82000000, 0);
    EXPECT_EQ(nv.read(0x6838, 0) & 0x40000000, 0u);
    EXPECT_NE(nv.read(0x6838, 1'000'000) & 0x40000000, 0u);
    EXPECT_EQ(nv.read(0x683c, 1'000'000), 0x00112233u);
    nv.write(0x7000, 0x198, 0);
    EXPECT_FALSE(nv.complaints().empty()) << "a serial part has no flash interface";
}

TEST(EthNvramModel, OtpReadAndProgramSetOnlyBits) {
    EthNvram nv;
    nv.set_otp(0xa0, 0x00f0);
    nv.write(0x7500, 1, 0);
    nv.write(0x750c, 0xa0, 0);
    nv.write(0x7504, 0, 0);
    nv.write(0x7504, 1, 0);
    // The read finishes only after time passes: bit 0 of 0x7508 is 0 at time 0 and 1 at 100'000.
    EXPECT_EQ(nv.read(0x7508, 0) & 1, 0u);
    EXPECT_EQ(nv.read(0x7508, 100'000) & 1, 1u);
    EXPECT_EQ(nv.read(0x7514, 100'000), 0x00f0u);
    // Programming only adds bits: 0x00f0 programmed with 0x000f becomes 0x00ff.
    nv.write(0x7510, 0x000f, 0);
    nv.write(0x7504, 0xa00016, 0);
    nv.write(0x7504, 0xa00017, 0);
    EXPECT_EQ(nv.otp(0xa0), 0x00ffu);
}

}  // namespace eth_nvram_model_test
