// Program loading into NIC memory or the register window, the processor start check, and the patches.
#include "chip/nic_firmware.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/nic_memory.h"
#include "chip/nic_programs.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_mac.h"
#include "platform/time.h"

namespace {

using namespace sarv_programs;

template <Program P, Section S>
constexpr auto section_words() {
    // Section bytes round up to whole words, so 11,992 bytes of text give 2,998 words; every word
    // comes from program_word at compile time.
    std::array<ULONG, (kLayouts[P].sections[S].length + 3) / 4> words{};
    for (std::uint32_t i = 0; i < words.size(); ++i) words[i] = program_word(P, S, i);
    return words;
}

template <Program P>
struct BuiltIn {
    // Static constexpr arrays last for the whole program, so the pointers that image() returns
    // stay valid.
    static constexpr auto text = section_words<P, kText>();
    static constexpr auto rodata = section_words<P, kRodata>();
    static constexpr auto data = section_words<P, kData>();
    static constexpr NicFirmwareImage image() {
        const ProgramLayout& layout = kLayouts[P];
        // The two zero-initialised sections carry no words; load_area covers them only through its
        // clearing pass.
        return {layout.start_address,
                {{text.data(), layout.sections[kText].load_address, layout.sections[kText].length},
                 {rodata.data(), layout.sections[kRodata].load_address, layout.sections[kRodata].length},
                 {data.data(), layout.sections[kData].load_address, layout.sections[kData].length},
                 {nullptr, layout.sections[kSbss].load_address, layout.sections[kSbss].length},
                 {nullptr, layout.sections[kBss].load_address, layout.sections[kBss].length}}};
    }
};

// Indexed by the Program enumerators, so the order must stay A, B, C, D.
constexpr NicFirmwareImage kImages[kPrograms] = {BuiltIn<kLowPowerA>::image(), BuiltIn<kLowPowerB>::image(),
                                                 BuiltIn<kLargeSendC>::image(), BuiltIn<kLargeSendD>::image()};


bool program_b_family(const AdapterContext* ctx) {
    // These families take low-power program B through the register window; the rest take program A
    // in NIC memory.
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_TOVAK,
                     FAMILY_RUVIK);
}

struct Target {
    ULONG base;
    // Bytes zeroed from base before any section is written.
    ULONG clear;
    bool window;  // written through the register window, else NIC memory
};

void write_word(AdapterContext* ctx, const Target& target, ULONG address, ULONG value) {
    if (target.window) {
        reg_write_indirect(ctx, address, value);
    } else {
        nic_mem_write(ctx, address, value);
    }
}

void load_area(AdapterContext* ctx, const Target& target, const NicFirmwareImage* image) {
    // The clearing pass zeroes the whole area, which includes the zero-initialised sections that
    // the copy loop skips.
    for (ULONG offset = 0; offset < target.clear; offset += 4) write_word(ctx, target, target.base + offset, 0);
    for (ULONG s = 0; s < 3; ++s) {
        const NicFirmwareSection& section = image->sections[s];
        if (section.words == nullptr) continue;
        // Only the low 16 bits place a section: program A's read-only data at 0x00012ed8 goes to
        // base + 0x2ed8.
        const ULONG base = target.base + (section.load_address & 0xffff);
        for (ULONG i = 0; i < (section.length + 3) / 4; ++i) write_word(ctx, target, base + 4 * i, section.words[i]);
    }
}

void start_processor(AdapterContext* ctx, ULONG mode, ULONG state, ULONG counter, ULONG start) {
    reg_write(ctx, state, 0xffffffff);
    reg_write(ctx, counter, start);
    // If the program counter still reads 0 after the start write, the start is repeated up to 5
    // times with mode 0x400 and a 1 ms pause; the first non-zero read ends the loop.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (reg_read(ctx, counter) != 0) break;
        reg_write(ctx, state, 0xffffffff);
        reg_write(ctx, mode, 0x400);
        reg_write(ctx, counter, start);
        KeStallExecutionProcessor(1000);
    }
    reg_write(ctx, state, 0xffffffff);
    // Mode 0 is written whether or not the counter ever came up, and no failure is reported.
    reg_write(ctx, mode, 0);
}

void apply_patch(AdapterContext* ctx, bool ruvik) {
    // Waits up to 10,000 x 10 us for processor A to show a non-zero program counter; after a
    // time-out the patch still goes ahead.
    for (ULONG poll = 0; poll < 10000 && reg_read(ctx, REG_CPU_A_PROGRAM_COUNTER) == 0; ++poll) {
        KeStallExecutionProcessor(10);
    }
    if ((reg_read_indirect(ctx, PATCH_MARK) & 0xff) != 0) return;  // already in place since the last reset
    ULONG mode = 0;
    // The halt bit is set and read back up to 10,000 times; mode keeps the value read before
    // halting, so the final restore clears only halt.
    for (ULONG round = 0; round < 10000; ++round) {
        mode = reg_read(ctx, REG_CPU_A_MODE);
        reg_write(ctx, REG_CPU_A_MODE, mode | CPU_MODE_HALT);
        if ((reg_read(ctx, REG_CPU_A_MODE) & CPU_MODE_HALT) != 0) break;
    }
    KeStallExecutionProcessor(10);
    const ULONG words = ruvik ? kRuvikPatchWords : kVorskPatchWords;
    for (ULONG i = 0; i < words; ++i) reg_write_indirect(ctx, WINDOW_CPU_A_AREA + 4 * i, patch_word(ruvik, i));
    // Setting bit 1 of the mark makes the check above skip the patch on later calls.
    reg_write_indirect(ctx, PATCH_MARK, reg_read_indirect(ctx, PATCH_MARK) | 2);
    reg_write_indirect(ctx, PATCH_FINAL, ruvik ? kRuvikPatchFinal : kVorskPatchFinal);
    reg_write(ctx, REG_CPU_A_MODE, mode & ~CPU_MODE_HALT);
}

}  // namespace

const NicFirmwareImage* builtin_program(ULONG program) { return program < kPrograms ? &kImages[program] : nullptr; }

ULONG nic_fw_image_size(AdapterContext* ctx) {
    // Family 3 uses program C (3,672 bytes), families 4, 8 and 9 use none, and all others use
    // program D (8,116 bytes).
    if (chip_family(ctx) == FAMILY_3) return total_length(kLargeSendC);
    if (family_in(ctx, FAMILY_4, FAMILY_8, FAMILY_9)) return 0;
    return total_length(kLargeSendD);
}

ULONG cpu_load_firmware(AdapterContext* ctx, const NicFirmwareImage* image, ULONG load_mask, ULONG start_mask) {
    const bool b_family = program_b_family(ctx);
    // A low-power load is recognised by its start address alone: C starts at 0x00010000 rather
    // than A's 0x00010100, and D starts at 0x08000000 rather than B's 0x08000100.
    const bool low_power = image->start_address == kLayouts[b_family ? kLowPowerB : kLowPowerA].start_address;
    Target target{};
    if (low_power) {
        target = b_family ? Target{WINDOW_PROGRAM_B_BASE, total_length(kLowPowerB), true}
                          : Target{NIC_PROGRAM_BASE, total_length(kLowPowerA), false};
    } else if (!chip_is_early_gen(ctx)) {
        target = Target{NIC_PROGRAM_BASE, nic_fw_image_size(ctx), false};
    } else {
        target = Target{WINDOW_CPU_A_AREA, CPU_B_AREA_LENGTH, true};
    }
    if ((load_mask & LOAD_CPU_A) != 0) {
        // Returns 1 before anything is written to processor A's area.
        if (cpu_halt(ctx, 1)) return 1;
        if (low_power) {
            const ULONG pool = chip_family(ctx) == FAMILY_CASKO ? 0x10000 : ctx->nic_pool_base;
            const ULONG mac_mode = reg_read(ctx, REG_MAC_MODE) & ~MAC_MODE_BLOCK_ENABLES;
            reg_write(ctx, REG_MAC_MODE, mac_mode);
            // The pool length is the start address's offset into the pool: program A on Casko
            // gives 0x10100 - 0x10000 = 0x100; the block enables stay off while length and base
            // change.
            reg_write(ctx, REG_BUFFER_POOL_LENGTH,
                      b_family ? (image->start_address & 0xffff) : image->start_address - pool);
            reg_write(ctx, REG_BUFFER_POOL_BASE, pool);
            reg_write(ctx, REG_BUFFER_MANAGER, reg_read(ctx, REG_BUFFER_MANAGER) | 0x26);
            reg_write(ctx, REG_MAC_MODE, mac_mode | MAC_MODE_BLOCK_ENABLES);
        }
        load_area(ctx, target, image);
    }
    // Processor B is handled only on the early generation; elsewhere its bits are ignored, so
    // nic_fw_image_select's program D call returns 0 without writing anything.
    if ((load_mask & LOAD_CPU_B) != 0 && chip_is_early_gen(ctx)) {
        if (cpu_halt(ctx, 2)) return 1;
        load_area(ctx, Target{WINDOW_CPU_B_AREA, CPU_B_AREA_LENGTH, true}, image);
    }
    if ((start_mask & LOAD_CPU_A) != 0) {
        start_processor(ctx, REG_CPU_A_MODE, REG_CPU_A_STATE, REG_CPU_A_START, image->start_address);
    }
    if ((start_mask & LOAD_CPU_B) != 0 && chip_is_early_gen(ctx)) {
        start_processor(ctx, REG_CPU_B_MODE, REG_CPU_B_STATE, REG_CPU_B_START, image->start_address);
    }
    return 0;
}

ULONG nic_fw_image_select(AdapterContext* ctx) {
    if (chip_family(ctx) == FAMILY_3) return cpu_load_firmware(ctx, &kImages[kLargeSendC], LOAD_CPU_A, LOAD_CPU_A);
    if (family_in(ctx, FAMILY_4, FAMILY_8, FAMILY_9)) return 0;
    return cpu_load_firmware(ctx, &kImages[kLargeSendD], LOAD_CPU_B, LOAD_CPU_B);
}

ULONG load_builtin_firmware(AdapterContext* ctx) {
    const NicFirmwareImage* image = &kImages[program_b_family(ctx) ? kLowPowerB : kLowPowerA];
    return cpu_load_firmware(ctx, image, LOAD_CPU_A, LOAD_CPU_A);
}

// Vorsk's patch; cpu_halt_and_patch installs Ruvik's through the same steps.
void cpu_load_patch(AdapterContext* ctx) { apply_patch(ctx, false); }
void cpu_halt_and_patch(AdapterContext* ctx) { apply_patch(ctx, true); }
