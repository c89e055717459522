// NVRAM writes on every kind of part the families carry, their failures, write protection, OTP and the directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/chip_probe.h"
#include "chip/nvram.h"
#include "chip_bench.h"

namespace chip_nvram_write_test {

using chip_test::ChipBench;

struct NvramWriteBench : ChipBench {
    explicit NvramWriteBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        device().clear_traces();
    }
    devices::EthNvram& nvram() { return chip().nvram(); }
};

// One kind of part: the board's configuration 1 and how the simulated part behaves.
struct PartKind {
    const char* name;
    std::uint16_t device;
    std::uint32_t config1;
    bool page264;
    std::uint32_t page_size;  // 0: 264 with page264, else 256
    bool buffered;
    bool needs_erase;
    bool needs_write_enable;
};

const PartKind kParts[] = {
    {"family 0 serial EEPROM", 0x4600, 0, false, 0, false, false, false},
    {"family 7 serial EEPROM", 0x4670, 0, false, 0, false, false, false},
    {"family 1 buffered, 264-byte pages", 0x4610, 0x3, true, 0, true, false, false},
    {"family 4 buffered, 264-byte pages", 0x4640, 0x2000003, true, 0, true, false, false},
    {"family 4 page rewrite", 0x4640, 0x1000003, false, 256, false, true, false},
    {"family 4 unlock", 0x4640, 0x3000001, false, 256, true, false, true},
    {"family 6 buffered, 264-byte pages", 0x4660, 0x2000001, true, 0, true, false, false},
    {"family 6 page rewrite", 0x4660, 0x400001, false, 256, false, true, false},
    {"family 6 unlock", 0x4660, 0x2400000, false, 256, true, false, true},
    {"family 0xa unlock", 0x46A0, 0x1000001, false, 256, true, false, true},
    {"family 0xb buffered", 0x46B0, 0x3, false, 264, true, false, false},
    {"family 8 buffered, 264-byte pages", 0x4680, 0x2000003, true, 0, true, false, false},
    {"Velka 256-byte pages", 0x4700, 0x1000001, false, 256, true, false, false},
    {"Velka unlock", 0x4700, 0x2400000, false, 256, true, false, false},
    {"Casko 512-byte pages", 0x4730, 0x1, false, 512, true, false, false},
    {"Casko 256-byte pages", 0x4730, 0x800000, false, 256, true, false, false},
    {"Leffa 264-byte pages", 0x4740, 0x1800000, true, 0, true, false, false},
    {"Leffa unlock", 0x4740, 0x2800001, false, 256, true, false, false},
    {"Vorsk 4-byte pages", 0x4770, 0x3000002, false, 4, true, false, false},
    {"Vorsk 264-byte pages, size code 5", 0x4770, 0x50400001, true, 0, true, false, false},
    {"Hoska page rewrite", 0x4760, 0x1000003, false, 256, false, true, false},
    {"unlisted part", 0x4740, 0x0400003, false, 256, false, false, false},
};

devices::EthBoard part_board(const PartKind& kind) {
    const bool hoska = kind.device == 0x4760;
    auto board = chip_test::board_with_phy(kind.device, 0x001, hoska ? sarv_ids::kPhyHoskaGigA : 0x2A00C010);
    board.chip.nvram.config1 = kind.config1;
    board.chip.nvram.page264 = kind.page264;
    board.chip.nvram.page_size = kind.page_size;
    board.chip.nvram.buffered = kind.buffered;
    board.chip.nvram.needs_erase = kind.needs_erase;
    board.chip.nvram.needs_write_enable = kind.needs_write_enable;
    // A background the write must leave alone around the range it replaces.
    for (std::uint32_t address = 0xE0; address < 0x140; address += 4) {
        board.chip.nvram_words[address] = 0xC0DE0000 | address;
    }
    return board;
}

constexpr ULONG kWords[12] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x05060708,
                              0x090A0B0C, 0x0D0E0F10, 0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4};

// Twelve words from 0xF8 cross the 256-byte and the 264-byte page ends; each kind of part takes them, keeps its
// neighbours and gives them back through single reads and through a run of reads.
TEST(ChipNvramWrite, WordsRoundTripOnEveryKindOfPart) {
    for (const PartKind& kind : kParts) {
        SCOPED_TRACE(kind.name);
        NvramWriteBench bench(part_board(kind));
        ASSERT_EQ(nvram_write_paged(bench.ctx(), 0xF8, kWords, 12), 0u);
        // The part holds the words with the byte at the lowest address first.
        EXPECT_EQ(bench.nvram().bytes()[0xF8], 0x11);
        EXPECT_EQ(bench.nvram().bytes()[0xFB], 0x44);
        EXPECT_EQ(bench.nvram().word(0x100), 0x99AABBCCu);
        EXPECT_EQ(bench.nvram().word(0x124), 0xD1D2D3D4u);
        EXPECT_EQ(bench.nvram().word(0xF4), 0xC0DE00F4u);
        EXPECT_EQ(bench.nvram().word(0x128), 0xC0DE0128u);
        ULONG word = 0;
        ASSERT_EQ(nvram_read(bench.ctx(), 0x108, &word), 0u);
        EXPECT_EQ(word, 0x01020304u);
        ULONG run[14] = {};
        ASSERT_EQ(nvram_read_words(bench.ctx(), 0xF4, run, 14), 0u);
        EXPECT_EQ(run[0], 0xC0DE00F4u);
        for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(run[i + 1], kWords[i]) << i;
        EXPECT_EQ(run[13], 0xC0DE0128u);
        EXPECT_TRUE(bench.nvram().complaints().empty()) << bench.nvram().complaints().front();
        EXPECT_EQ(bench.nvram().grant_holder(), -1) << "the arbitration is given back";
    }
}

// The page-rewrite part is written with whole pages: the two pages the words touch are erased once each, and a
// request beyond 256 bytes is refused before any command.
TEST(ChipNvramWrite, PageRewriteErasesEachTouchedPageAndRefusesMoreThan256Bytes) {
    NvramWriteBench bench(part_board(kParts[4]));
    ASSERT_EQ(nvram_write_paged(bench.ctx(), 0xFC, kWords, 2), 0u);
    EXPECT_EQ(bench.nvram().erases_done(), 2u);
    EXPECT_EQ(bench.nvram().word(0xFC), 0x11223344u);
    EXPECT_EQ(bench.nvram().word(0x100), 0x55667788u);

    ULONG many[65] = {};
    for (ULONG i = 0; i < 65; ++i) many[i] = 0x01000000 * (i + 1);
    ASSERT_EQ(nvram_write_paged(bench.ctx(), 0x300, many, 64), 0u) << "a whole page";
    EXPECT_EQ(bench.nvram().word(0x3FC), 0x40000000u);
    const std::size_t commands = bench.nvram().commands();
    EXPECT_EQ(nvram_write_paged(bench.ctx(), 0x200, many, 65), 1u);
    EXPECT_EQ(bench.nvram().commands(), commands) << "nothing issued for 260 bytes";
    EXPECT_EQ(bench.nvram().word(0x200), 0xFFFFFFFFu);
    EXPECT_EQ(bench.nvram().grant_holder(), -1);
}

// A command that never completes, at any point of the write (reading the old words, erasing, writing), fails the
// write and leaves the words as they were; the arbitration and the access register are given back.
TEST(ChipNvramWrite, ATimeOutInTheMiddleFailsAndLeavesThePageAsItWas) {
    const PartKind* kinds[] = {&kParts[0], &kParts[3], &kParts[4], &kParts[12], &kParts[18]};
    for (const PartKind* kind : kinds) {
        for (std::size_t stuck : {2u, 10u, 40u, 70u, 100u}) {
            SCOPED_TRACE(std::string(kind->name) + ", command " + std::to_string(stuck));
            NvramWriteBench bench(part_board(*kind));
            const std::vector<std::uint8_t> before = bench.nvram().bytes();
            bench.nvram().stall_command_after(stuck);
            const std::size_t commands = bench.nvram().commands();
            const ULONG result = nvram_write_paged(bench.ctx(), 0xF8, kWords, 12);
            if (bench.nvram().commands() - commands <= stuck) {
                EXPECT_EQ(result, 0u) << "the write ended before the stuck command";
                continue;
            }
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(bench.nvram().bytes(), before);
            EXPECT_EQ(bench.nvram().grant_holder(), -1);
            const auto access = bench.device().writes_to(REG_NVRAM_ACCESS);
            if (!access.empty()) {
                EXPECT_EQ(access.back() & 3, 0u);
            }
        }
    }
}

// Write protection on an unbuffered part is lifted for the write (0x1000) and put back (0x9000); an output that
// stays protected fails the write before any command, with the protection restored.
TEST(ChipNvramWrite, WriteProtectionIsLiftedForTheWriteOrTheWriteFails) {
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck);
        auto board = part_board(kParts[4]);
        board.chip.nvram.write_protect_pin = true;
        NvramWriteBench bench(board);
        bench.ctx()->nvram_write_protect = 1;
        bench.nvram().set_write_protect_stuck(stuck);
        const std::size_t erases = bench.nvram().erases_done();
        const ULONG result = nvram_write_paged(bench.ctx(), 0x100, kWords, 1);
        std::vector<std::uint32_t> outputs;
        for (std::uint32_t value : bench.device().writes_to(REG_LOCAL_CONTROL)) outputs.push_back(value & 0x9000);
        EXPECT_EQ(outputs, (std::vector<std::uint32_t>{0x1000, 0x9000}));
        if (stuck) {
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(bench.nvram().erases_done(), erases);
            EXPECT_EQ(bench.nvram().word(0x100), 0xC0DE0100u);
        } else {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(bench.nvram().word(0x100), 0x11223344u);
        }
        EXPECT_TRUE(bench.nvram().write_protected());
        EXPECT_EQ(bench.nvram().grant_holder(), -1);
    }
    // The serial EEPROM takes the same outputs.
    auto board = part_board(kParts[0]);
    board.chip.nvram.write_protect_pin = true;
    NvramWriteBench bench(board);
    bench.ctx()->nvram_write_protect = 1;
    ASSERT_EQ(nvram_write_paged(bench.ctx(), 0x100, kWords, 2), 0u);
    EXPECT_EQ(bench.nvram().word(0x104), 0x55667788u);
    bench.nvram().set_write_protect_stuck(true);
    EXPECT_EQ(nvram_write_paged(bench.ctx(), 0x100, kWords + 4, 1), 1u);
    EXPECT_EQ(bench.nvram().word(0x100), 0x11223344u);
}

// Serial EEPROM addresses end at 0x10000: a write starting beyond it or running past it touches nothing.
TEST(ChipNvramWrite, SerialEepromWritesStayBelowTheirLastAddress) {
    NvramWriteBench bench(part_board(kParts[1]));
    const std::size_t commands = bench.nvram().commands();
    EXPECT_EQ(seeprom_write(bench.ctx(), 0x10004, kWords, 1), 1u);
    EXPECT_EQ(seeprom_write(bench.ctx(), 0xFFFC, kWords, 3), 1u);
    EXPECT_EQ(bench.nvram().commands(), commands);
    EXPECT_EQ(seeprom_write(bench.ctx(), 0xFFFC, kWords, 2), 0u);
    EXPECT_EQ(bench.nvram().word(0xFFFC), 0x11223344u);
    EXPECT_EQ(seeprom_write(bench.ctx(), 0x10000, kWords, 1), 0u);
    EXPECT_EQ(bench.nvram().word(0x10000), 0x11223344u);
}

// A run of reads in which one word times out reads that word again and stores every word; a run that cannot
// finish reports failure instead of handing back words it never read.
TEST(ChipNvramWrite, ARunOfReadsStoresEveryWordOrFails) {
    NvramWriteBench bench(part_board(kParts[12]));
    bench.nvram().stall_command_after(2);  // the third word's first read never completes
    ULONG run[6] = {};
    ASSERT_EQ(nvram_read_words(bench.ctx(), 0xE0, run, 6), 0u);
    for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(run[i], 0xC0DE00E0u + 4 * i) << i;

    bench.nvram().set_stalled(true);
    ULONG untouched[2] = {0x5A5A5A5A, 0x5A5A5A5A};
    EXPECT_EQ(nvram_read_words(bench.ctx(), 0xE0, untouched, 2), 1u);
    EXPECT_EQ(bench.nvram().grant_holder(), -1);
}

// On revision 0xa000 a boot code that stops answering the pause request costs one wait (5000 x 100 us) per
// operation, not one per register read: a write and a directory search each end within a second.
TEST(ChipNvramWrite, ASilentBootCodeCostsOneWaitPerOperation) {
    auto board = chip_test::board_of(0x46A0, 0x000);
    board.chip.stable_read_answers = false;
    NvramWriteBench bench(board);
    bench.device().set_register(0x5000, 0);  // the boot code runs again
    for (int operation = 0; operation < 2; ++operation) {
        const std::uint64_t start = bench.now();
        NvramDirEntry entry{};
        if (operation == 0) {
            EXPECT_EQ(nvram_write_paged(bench.ctx(), 0x100, kWords, 4), 0u);
        } else {
            (void)nvram_find_directory_entry(bench.ctx(), 12, &entry);
        }
        const std::uint64_t spent = bench.now() - start;
        EXPECT_GE(spent, 500'000'000u) << operation;
        EXPECT_LT(spent, 1'000'000'000u) << operation;
    }
    EXPECT_EQ(bench.nvram().word(0x10C), 0xDDEEFF00u);
}

// The directory's entry of a type with a length; entries of length 0 are passed over.
TEST(ChipNvramWrite, DirectoryEntryOfATypeWithALength) {
    auto board = part_board(kParts[12]);
    // Entry 1: type 12 with length 0; entry 3: type 12, 0x40 words at NVRAM 0x1000, loaded at 0x8000.
    board.chip.nvram_words[0x18 + 12] = 0x0C000000;
    board.chip.nvram_words[0x1C + 12] = 0x00000800;
    board.chip.nvram_words[0x14 + 36] = 0x00008000;
    board.chip.nvram_words[0x18 + 36] = 0x0C000040;
    board.chip.nvram_words[0x1C + 36] = 0x00001000;
    NvramWriteBench bench(board);
    NvramDirEntry entry{};
    ASSERT_EQ(nvram_find_directory_entry(bench.ctx(), 12, &entry), 0u);
    EXPECT_EQ(entry.load_address, 0x8000u);
    EXPECT_EQ(entry.type_length, 0x0C000040u);
    EXPECT_EQ(entry.nvram_offset, 0x1000u);
    EXPECT_EQ(nvram_find_directory_entry(bench.ctx(), 13, &entry), 1u);
    EXPECT_EQ(entry.nvram_offset, 0u);
}

// OTP words are read and programmed (programming only sets bits) under the arbitration; a command that never
// completes fails.
TEST(ChipNvramWrite, OtpReadsAndProgramsWords) {
    auto board = part_board(kParts[12]);
    board.chip.otp_words[0xA0] = 0x00000101;
    NvramWriteBench bench(board);
    ULONG word = 0;
    ASSERT_EQ(otp_read(bench.ctx(), 0xA0, &word), 0u);
    EXPECT_EQ(word, 0x101u);
    ASSERT_EQ(otp_command(bench.ctx(), 0xA0, 0x00F00000), 0u);
    EXPECT_EQ(bench.nvram().otp(0xA0), 0x00F00101u);
    EXPECT_EQ(bench.device().writes_to(0x7504),
              (std::vector<std::uint32_t>{0, 1, 0xA00016, 0xA00017, 8, 9, 8, 0}));
    EXPECT_EQ(bench.nvram().grant_holder(), -1);
    EXPECT_EQ(bench.device().register_value(0x7500), 0u);

    bench.nvram().set_stalled(true);
    word = 0x77;
    EXPECT_EQ(otp_read(bench.ctx(), 0xA0, &word), 1u);
    EXPECT_EQ(word, 0x77u);
    EXPECT_EQ(otp_command(bench.ctx(), 0xA4, 1), 1u);
}

// Burst commands on a buffered part: the first word and each page start open a burst with its address, the last
// word and each page end close it.
TEST(ChipNvramWrite, BurstsFollowThePagesOfABufferedPart) {
    NvramWriteBench bench(part_board(kParts[12]));  // Velka, 256-byte pages, bursts without per-word addresses
    ASSERT_EQ(nvram_write_paged(bench.ctx(), 0xF8, kWords, 4), 0u);
    std::vector<std::uint32_t> writes;
    for (std::uint32_t command : bench.device().writes_to(REG_NVRAM_COMMAND)) {
        if ((command & 0x20) != 0) writes.push_back(command);
    }
    EXPECT_EQ(writes, (std::vector<std::uint32_t>{0xB8, 0x138, 0xB8, 0x138}));
    std::vector<std::uint32_t> addresses = bench.device().writes_to(REG_NVRAM_ADDRESS);
    // The old words are read first (0xF8-0x104), then the bursts open at 0xF8 and 0x100.
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0xF8, 0xFC, 0x100, 0x104, 0xF8, 0x100}));
}

}  // namespace chip_nvram_write_test
