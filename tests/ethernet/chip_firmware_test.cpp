// Internal-processor programs: where each lands, how the processor is started, and the patches.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/nic_firmware.h"
#include "chip/nic_programs.h"
#include "chip_bench.h"

namespace chip_firmware_test {

using chip_test::board_of;
using chip_test::ChipBench;
using namespace sarv_programs;

// Tests the firmware loader for the controller's internal processors against a simulated chip.
// FirmwareBench builds a board for a device id and revision and requires hw_probe to succeed. It
// then clears the device's traces, so write_trace and writes_to show only what the test's own
// calls write. expect_program compares every word of a program's loaded sections with
// program_word, reading either through the indirect window or straight from NIC memory. The tests
// check where each program lands, which start and pool registers are set, that a processor that
// will not halt gets nothing, that a program counter reading zero is rewritten, and that a patch
// is written once per core reset.
struct FirmwareBench : ChipBench {
    explicit FirmwareBench(std::uint16_t device, std::uint32_t revision = 0x001) : ChipBench(board_of(device, revision)) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        device_ = &this->device();
        this->device().clear_traces();
    }
    devices::EthController* device_ = nullptr;
};

// The three loaded sections of program p, as the simulated controller holds them.
void expect_program(devices::EthController& device, Program p, std::uint32_t base, bool window) {
    // The loop walks the enum from kText to kData, so it relies on the loaded sections being
    // consecutive values between those two.
    for (unsigned s = kText; s <= kData; ++s) {
        const SectionLayout& section = kLayouts[p].sections[s];
        // The length is rounded up to whole words, so a 10-byte section is compared as 3 words.
        for (std::uint32_t i = 0; i < (section.length + 3) / 4; ++i) {
            // Only the low 16 bits of the load address are added to the area's base: a load
            // address of 0x80001234 with base 0x10000 is read at 0x11234.
            const std::uint32_t address = base + (section.load_address & 0xffff) + 4 * i;
            const std::uint32_t word = window ? device.window_word(address) : device.nic_memory(address);
            // ASSERT_EQ leaves this helper at the first wrong word, so one bad section does not
            // flood the output; the caller carries on.
            ASSERT_EQ(word, program_word(p, static_cast<Section>(s), i)) << "program " << p << " section " << s;
        }
    }
}

TEST(ChipFirmware, LowPowerProgramsLandInTheirAreasAndStartProcessorA) {
    struct Row {
        std::uint16_t device;
        Program program;
        std::uint32_t base;
        bool window;
        std::uint32_t start_register;  // register 0x440c
    };
    // Each row pairs a device with the program the loader should pick. The first row's program
    // sits in NIC memory at 0x10000. The second row's program is read through the window at
    // 0xc0030000.
    for (Row row : {Row{0x4640, kLowPowerA, 0x10000, false, 0x100}, Row{0x4700, kLowPowerB, 0xc0030000, true, 0x100}}) {
        FirmwareBench bench(row.device);
        // What lies in the area before is cleared, the zero-initialised sections included.
        const SectionLayout& bss = kLayouts[row.program].sections[kBss];
        const std::uint32_t bss_at = row.base + (bss.load_address & 0xffff);
        if (row.window) {
            // The marker goes in by the same path the row later reads, so the zero check
            // afterwards shows that the loader cleared it.
            reg_write_indirect(bench.ctx(), bss_at, 0xdeadbeef);
        } else {
            bench.device().set_nic_memory(bss_at, 0xdeadbeef);
        }
        // A return of 0 means success; the stuck-processor test below expects 1.
        EXPECT_EQ(load_builtin_firmware(bench.ctx()), 0u);
        expect_program(bench.device(), row.program, row.base, row.window);
        EXPECT_EQ(row.window ? bench.device().window_word(bss_at) : bench.device().nic_memory(bss_at), 0u);
        EXPECT_EQ(bench.device().register_value(0x440c), row.start_register);
        // The buffer pool base is handed to the controller along with the program.
        EXPECT_EQ(bench.device().register_value(0x4408), bench.ctx()->nic_pool_base);
        EXPECT_EQ(bench.device().register_value(0x4400) & 0x26, 0x26u);
        EXPECT_EQ(bench.device().register_value(0x400) & 0xe00000, 0xe00000u);
        // Register 0x501c takes the program's entry point, and 0x5000 reading zero afterwards is
        // the sign that processor A was started.
        EXPECT_EQ(bench.device().register_value(0x501c), kLayouts[row.program].start_address);
        EXPECT_EQ(bench.device().register_value(0x5000), 0u) << "processor A runs";
    }
}

TEST(ChipFirmware, LargeSendProgramsByFamily) {
    {
        // Revision 0x002 of 0x4630 gets kLargeSendC in NIC memory at 0x10000, started through
        // processor A's 0x501c.
        FirmwareBench bench(0x4630, 0x002);
        EXPECT_EQ(nic_fw_image_size(bench.ctx()), 3672u);
        // nic_fw_image_select itself loads the program: the memory checks that follow need no
        // other call.
        EXPECT_EQ(nic_fw_image_select(bench.ctx()), 0u);
        expect_program(bench.device(), kLargeSendC, 0x10000, false);
        EXPECT_EQ(bench.device().register_value(0x501c), kLayouts[kLargeSendC].start_address);
    }
    {
        // Revision 0x003 of 0x4620 gets the larger kLargeSendD through the window at 0x34000. It
        // is started through 0x541c instead of 0x501c.
        FirmwareBench bench(0x4620, 0x003);
        EXPECT_EQ(nic_fw_image_size(bench.ctx()), 8116u);
        EXPECT_EQ(nic_fw_image_select(bench.ctx()), 0u);
        expect_program(bench.device(), kLargeSendD, 0x34000, true);
        EXPECT_EQ(bench.device().register_value(0x541c), kLayouts[kLargeSendD].start_address);
        EXPECT_TRUE(bench.device().writes_to(0x501c).empty()) << "processor A keeps its program";
    }
    // For these families the image size is 0 and selecting writes no register at all.
    for (std::uint16_t device : {0x4640, 0x4680, 0x4690}) {
        FirmwareBench bench(device);
        EXPECT_EQ(nic_fw_image_size(bench.ctx()), 0u);
        EXPECT_EQ(nic_fw_image_select(bench.ctx()), 0u);
        EXPECT_TRUE(bench.device().write_trace().empty()) << std::hex << device;
    }
    // A newer family has no processor B: a program for it is neither loaded nor started.
    FirmwareBench bench(0x4700);
    // Asking to load processor B on a family without one still returns 0, so the caller cannot
    // tell from the result; only the empty trace shows that nothing happened.
    EXPECT_EQ(cpu_load_firmware(bench.ctx(), builtin_program(kLargeSendD), LOAD_CPU_B, LOAD_CPU_B), 0u);
    EXPECT_TRUE(bench.device().write_trace().empty());
}

TEST(ChipFirmware, ProcessorThatDoesNotHaltGetsNothingWritten) {
    FirmwareBench bench(0x4640);
    // The fault keeps processor A from halting, and 0x5000 is zeroed so that it reads as running.
    bench.chip().faults().processor_a_stuck = true;
    bench.device().set_register(0x5000, 0);
    // The loader gives up with 1 before touching memory or the start register.
    EXPECT_EQ(load_builtin_firmware(bench.ctx()), 1u);
    EXPECT_EQ(bench.device().nic_memory(0x10000), 0u);
    EXPECT_TRUE(bench.device().writes_to(0x501c).empty());
}

TEST(ChipFirmware, ProgramCounterThatReadsZeroIsWrittenAgainFiveTimes) {
    FirmwareBench bench(0x4640);
    // The fault makes the program counter read back as zero after each write.
    bench.chip().faults().program_counter_reads_zero = true;
    const std::uint64_t start = bench.now();
    EXPECT_EQ(load_builtin_firmware(bench.ctx()), 0u);
    // Six writes are the first one plus five retries.
    EXPECT_EQ(bench.device().writes_to(0x501c).size(), 6u);
    // Each retry waits at least 1,000,000 of bench.now's units, so five retries take at least
    // 5,000,000.
    EXPECT_GE(bench.now() - start, 5u * 1'000'000u);
    EXPECT_EQ(bench.device().register_value(0x5000), 0u);
}

TEST(ChipFirmware, PatchIsWrittenOncePerReset) {
    // Revision 0x001 of 0x4770 takes the patch that patch_word(false, i) yields, written word by
    // word through the window from 0x30000.
    FirmwareBench bench(0x4770, 0x001);
    cpu_load_patch(bench.ctx());
    for (std::uint32_t i = 0; i < kVorskPatchWords; ++i) {
        EXPECT_EQ(bench.device().window_word(0x30000 + 4 * i), patch_word(false, i));
    }
    // Bit 1 of window word 0x3fccc is set along with the patch.
    EXPECT_EQ(bench.device().window_word(0x3fccc) & 2, 2u);
    EXPECT_EQ(bench.device().window_word(0x3fd00), kVorskPatchFinal);
    EXPECT_EQ(bench.device().register_value(0x5000) & 0x400, 0u) << "processor A runs again";

    bench.device().clear_traces();
    // A second call finds the patch in place and writes nothing, not even the halt.
    cpu_load_patch(bench.ctx());
    EXPECT_TRUE(bench.device().write_trace().empty()) << "already in place";

    reg_write(bench.ctx(), 0x6804, 0x20000001);  // a core reset forgets it
    // The stall advances simulated time between the reset and the new patching.
    bench.machine.stall(5'000'000);
    // After the reset, cpu_halt_and_patch writes the patch_word(true, i) set and a different final
    // word.
    cpu_halt_and_patch(bench.ctx());
    EXPECT_EQ(bench.device().window_word(0x30000), patch_word(true, 0));
    EXPECT_EQ(bench.device().window_word(0x3fd00), kRuvikPatchFinal);
}

}  // namespace chip_firmware_test
