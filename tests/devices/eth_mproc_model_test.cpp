// The management processor model: lock arbitration against its firmware, event and memory command channels.
#include <gtest/gtest.h>

#include "devices/eth_pcie/eth_mproc.h"

namespace eth_mproc_model_test {

using devices::EthMproc;
using devices::EthMprocConfig;
using devices::EthMprocLockLayout;

// Each layout puts lock 4's request register at a different offset, while the grant register sits
// 0x20 above it in all three; with no other holder, a 0x1000 request reads back from the grant
// register at once.
TEST(EthMprocLocks, LayoutsPlaceRequestAndGrantRegisters) {
    struct Row {
        EthMprocLockLayout layout;
        std::uint32_t request_of_lock_4;
    };
    for (Row row : {Row{EthMprocLockLayout::low, 0x3c}, Row{EthMprocLockLayout::shared, 0x5010},
                    Row{EthMprocLockLayout::high, 0x7010}}) {
        EthMproc mp{EthMprocConfig{row.layout}};
        EXPECT_EQ(mp.request_register(4), row.request_of_lock_4);
        mp.write(row.request_of_lock_4, 0x1000, 0);
        EXPECT_EQ(mp.read(row.request_of_lock_4 + 0x20, 0), 0x1000u);
    }
}

TEST(EthMprocLocks, FirmwareOwnerBlocksThenHandsOverAndAWithdrawnRequestIsNeverGranted) {
    EthMproc mp;
    // The firmware holds lock 0 from time 0 to 1'000'000, so the request at time 10 sees only the
    // firmware's bit until then.
    mp.firmware_hold_lock(0, 0, 1'000'000);
    mp.write(0x5000, 0x1000, 10);
    EXPECT_EQ(mp.read(0x5020, 10), EthMproc::kFirmwareRequestBit);
    EXPECT_EQ(mp.read(0x5020, 1'000'000), 0x1000u) << "queued request granted when the firmware lets go";
    // Writing the grant register after the grant releases the lock.
    mp.write(0x5020, 0x1000, 1'000'001);

    mp.firmware_hold_lock(1, 2'000'000, 3'000'000);
    mp.write(0x5004, 0x1000, 2'000'000);
    // Writing before the grant withdraws the request, so time 3'000'000 passes with no grant; the
    // later write finds nothing held and counts as one stray release.
    mp.write(0x5024, 0x1000, 2'500'000);  // withdrawn before the grant
    EXPECT_EQ(mp.read(0x5024, 3'000'000), 0u);
    EXPECT_EQ(mp.grants_to(1, 0x1000), 0u);
    EXPECT_EQ(mp.stray_releases(1), 0u);
    mp.write(0x5024, 0x1000, 3'000'001);
    EXPECT_EQ(mp.stray_releases(1), 1u);
}

TEST(EthMprocEvents, ConsumesAfterTheDoorbellAndAcknowledges) {
    EthMproc mp;
    // Takes lock 4 (0x5010 in the shared layout), fills the area, releases via 0x5030 and rings
    // the doorbell; the high bit of 0x4300 is still set at 50'000 and clear by 100'000.
    mp.write(0x5010, 0x1000, 0);
    mp.write(0x4304, 6, 0);
    // Data is packed low byte first: 0x44332211 and 0x00006655 give 11 22 33 44 55 66, matching
    // the length of 6.
    mp.write(0x4600, 0x44332211, 0);
    mp.write(0x4604, 0x00006655, 0);
    mp.write(0x4300, 0x80030510, 0);
    mp.write(0x5030, 0x1000, 0);
    mp.write(0x000c, 1, 0);
    EXPECT_NE(mp.read(0x4300, 50'000) & 0x80000000, 0u);
    EXPECT_EQ(mp.read(0x4300, 100'000), 0x00030510u);
    EXPECT_EQ(mp.read(0x4078, 100'000), 1u);
    ASSERT_EQ(mp.events().size(), 1u);
    EXPECT_EQ(mp.events()[0].data, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_TRUE(mp.complaints().empty());
}

TEST(EthMprocEvents, WritingTheAreaWithoutLockFourIsReported) {
    // Writing the area without holding lock 4 is recorded as exactly one complaint.
    EthMproc mp;
    mp.write(0x4304, 4, 0);
    EXPECT_EQ(mp.complaints().size(), 1u);
}

TEST(EthMprocMemory, ReadCommandCopiesSharedMemoryBehindTheHeaderAndRefusesOutOfRange) {
    EthMproc mp;
    // Bytes 64..127 hold 0..63, so an 8-byte read at offset 64 returns 0x03020100 and 0x07060504
    // after the two header words.
    for (std::size_t i = 0; i < 64; ++i) {
        mp.shared_memory()[64 + i] = static_cast<std::uint8_t>(i);
    }
    auto command = [&](std::uint32_t offset, std::uint32_t length, std::uint64_t at) {
        mp.write(0x5010, 0x1000, at);
        mp.write(0x4300, 0x80001610, at);
        mp.write(0x4600, offset, at);
        mp.write(0x4604, length, at);
        mp.write(0x5030, 0x1000, at);
        mp.write(0x000c, 1, at);
        return mp.read(0x4300, at + 200'000);
    };
    EXPECT_EQ(command(64, 8, 0), 0x00001610u);
    EXPECT_EQ(mp.word(0x4608), 0x03020100u);
    EXPECT_EQ(mp.word(0x460c), 0x07060504u);
    // Offset 0xff0 plus length 0x20 ends at 0x1010; the model refuses the range, yet the command
    // word still comes back with its high bit clear.
    EXPECT_EQ(command(0xff0, 0x20, 1'000'000), 0x00001610u);
    EXPECT_TRUE(mp.memory_commands().back().refused);
}

}  // namespace eth_mproc_model_test
