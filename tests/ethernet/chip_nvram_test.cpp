// The NVRAM read path the probe uses: set-up, arbitration with the boot code, paged parts, serial EEPROM.
#include <gtest/gtest.h>

#include "chip/chip_probe.h"
#include "chip/nvram.h"
#include "chip_bench.h"

namespace chip_nvram_test {

using chip_test::ChipBench;

// The constructor probes and expects 0, then clears the traces, so a test sees only the register
// writes made after the probe.
struct NvramBench : ChipBench {
    explicit NvramBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        device().clear_traces();
    }
    // Returns 0 on success and 1 on failure, as the tests here expect.
    ULONG read(ULONG address, ULONG* word) { return nvram_read(ctx(), address, word); }
};

// Revision defaults to 0x001, and the PHY id is the same for every NVRAM board.
devices::EthBoard nvram_board(std::uint16_t device, std::uint32_t revision = 0x001) {
    return chip_test::board_with_phy(device, revision, 0x2A00C010);
}

// nvram_if_ready is cleared so the set-up runs again after the probe. It must write 0x203c0000 to
// the EEPROM address register once, set bit 24 of local control, write 0 to config1 and mark the
// interface ready.
TEST(ChipNvram, InterfaceSetUp) {
    auto board = nvram_board(0x4640);
    board.chip.nvram.config1 = 0x80000000;  // a serial part: bit 0 clear
    NvramBench bench(board);
    bench.ctx()->nvram_if_ready = 0;
    nvram_interface_setup(bench.ctx());
    EXPECT_EQ(bench.device().writes_to(REG_SEEPROM_ADDRESS), std::vector<std::uint32_t>{0x203c0000});
    EXPECT_NE(bench.device().register_value(REG_LOCAL_CONTROL) & (1u << 24), 0u);
    EXPECT_EQ(bench.device().writes_to(REG_NVRAM_CONFIG1), std::vector<std::uint32_t>{0});
    EXPECT_EQ(bench.ctx()->nvram_if_ready, 1u);
}

// A read takes the grant and the access enable and gives both back. Access is written 1 then 0,
// arbitration 2 then 0x20, and afterwards no one holds the grant (-1).
TEST(ChipNvram, ReadHoldsTheGrantAndTheAccessEnableOnlyForItsOwnDuration) {
    ULONG word = 0;
    {
        auto board = nvram_board(0x4640);
        board.chip.nvram_words[0x100] = 0x01020304;
        NvramBench bench(board);
        ASSERT_EQ(bench.read(0x100, &word), 0u);
        EXPECT_EQ(word, 0x01020304u);
        EXPECT_EQ(bench.chip().nvram().grant_holder(), -1);
        EXPECT_EQ(bench.device().writes_to(REG_NVRAM_ACCESS), (std::vector<std::uint32_t>{1, 0}));
        EXPECT_EQ(bench.device().writes_to(REG_NVRAM_ARBITRATION), (std::vector<std::uint32_t>{2, 0x20}));
    }

    // A family without the access register never writes it.
    NvramBench old(nvram_board(0x4630, 0x002));
    ASSERT_EQ(old.read(0, &word), 0u);
    EXPECT_EQ(word, NVRAM_IMAGE_SIGNATURE);
    EXPECT_TRUE(old.device().writes_to(REG_NVRAM_ACCESS).empty());
}

TEST(ChipNvram, PagedPartsAreAddressedByPageAndOffset) {
    {
        // On a 264-byte-page part, byte 300 lies in page 1 at offset 36 (300 - 264). The page goes
        // above bit 9, so the part is sent (1 << 9) | 36.
        auto board = nvram_board(0x4660);
        board.chip.nvram.config1 = 0x2000001;  // family 6 type 0x2000001: 264-byte pages
        board.chip.nvram.page264 = true;
        board.chip.nvram_words[300] = 0xa1b2c3d4;
        NvramBench bench(board);
        ULONG word = 0;
        ASSERT_EQ(bench.read(300, &word), 0u);
        EXPECT_EQ(word, 0xa1b2c3d4u);
        EXPECT_EQ(bench.device().writes_to(REG_NVRAM_ADDRESS), std::vector<std::uint32_t>{(1u << 9) | 36});
        EXPECT_EQ(nvram_read_address(bench.ctx(), 300), (1u << 9) | 36);
    }

    NvramBench linear(nvram_board(0x4700));  // the multi-function chips address their parts linearly
    EXPECT_EQ(nvram_read_address(linear.ctx(), 300), 300u);
}

// Bit 0x400 of 0x5000 is set for the probe, then cleared so that reading the arbitration register
// lets the boot code take the grant. A halted processor loses the grant (writes 2, 0x10, 0x20,
// first command 0x118); a running one keeps it, and after at least 500 ms the read fails with 1
// and withdraws request 1.
TEST(ChipNvram, BootCodeGrantIsTakenAwayOnlyFromAHaltedProcessor) {
    for (bool halted : {true, false}) {
        auto board = nvram_board(0x4640);
        board.chip.nvram.bootcode_uses_nvram = true;
        board.chip.nvram_words[0x80] = 0x55aa55aa;
        board.chip.registers[0x5000] = 0x400;  // halted for the probe (its halt routines are not built here)
        NvramBench bench(board);
        // The boot code runs and takes the NVRAM; then, for the first case, its processor is halted.
        bench.device().set_register(0x5000, 0);
        reg_read(bench.ctx(), REG_NVRAM_ARBITRATION);
        ASSERT_EQ(bench.chip().nvram().grant_holder(), 0);
        bench.device().set_register(0x5000, halted ? 0x400 : 0);
        bench.device().clear_traces();
        const std::uint64_t start = bench.now();
        ULONG word = 0;
        const ULONG result = bench.read(0x80, &word);
        if (halted) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(word, 0x55aa55aau);
            const auto arbitration = bench.device().writes_to(REG_NVRAM_ARBITRATION);
            EXPECT_EQ(arbitration, (std::vector<std::uint32_t>{2, 0x10, 0x20}));
            EXPECT_FALSE(bench.device().writes_to(REG_NVRAM_COMMAND).empty());
            EXPECT_EQ(bench.device().writes_to(REG_NVRAM_COMMAND)[0], 0x118u);
        } else {
            EXPECT_EQ(result, 1u);
            EXPECT_GE(bench.now() - start, 500'000'000u) << "10,000 polls of 50 us";
            EXPECT_FALSE(bench.chip().nvram().requested(1)) << "the request is withdrawn";
        }
    }
}

// A stalled read returns 1, leaves the caller's word at 0x1234, releases the grant and clears the
// access register.
TEST(ChipNvram, ReadThatNeverCompletesFailsAndGivesTheNvramBack) {
    NvramBench bench(nvram_board(0x4640));
    bench.chip().nvram().set_stalled(true);
    ULONG word = 0x1234;
    EXPECT_EQ(bench.read(0x7c, &word), 1u);
    EXPECT_EQ(word, 0x1234u);
    EXPECT_EQ(bench.chip().nvram().grant_holder(), -1);
    EXPECT_EQ(bench.device().register_value(REG_NVRAM_ACCESS), 0u);
}

// For both families, 0x10000 reads and 0x10004 fails. No write lands between 0x7000 and 0x7028,
// and the saved local control keeps bit 24.
TEST(ChipNvram, SerialEepromFamiliesUseOnlyTheEepromRegisters) {
    for (std::uint16_t device : {0x4600, 0x4670}) {
        auto board = nvram_board(device);
        board.chip.nvram_words[0x10000] = 0xfeedf00d;
        NvramBench bench(board);
        ULONG word = 0;
        ASSERT_EQ(bench.read(0x10000, &word), 0u);
        EXPECT_EQ(word, 0xfeedf00du);
        EXPECT_EQ(bench.read(0x10004, &word), 1u) << "beyond 0x10000";
        for (const auto& write : bench.device().write_trace()) {
            EXPECT_FALSE(write.offset >= 0x7000 && write.offset <= 0x7028) << std::hex << write.offset;
        }
        EXPECT_NE(bench.ctx()->local_ctrl_saved & (1u << 24), 0u);
    }
}

}  // namespace chip_nvram_test
