// The internal processors' programs: layouts and the generator of their synthetic contents (opaque device code).
// Shared by the driver, which carries and loads them, and the simulated controller, which checks what arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sarv_programs {

enum Program : unsigned { kLowPowerA = 0, kLowPowerB = 1, kLargeSendC = 2, kLargeSendD = 3, kPrograms = 4 };
enum Section : unsigned { kText = 0, kRodata = 1, kData = 2, kSbss = 3, kBss = 4, kSections = 5 };

struct SectionLayout {
    std::uint32_t load_address;  // the loader uses the low 16 bits as the offset into its target area
    std::uint32_t length;        // bytes
};

struct ProgramLayout {
    std::uint32_t start_address;
    SectionLayout sections[kSections];
};

constexpr ProgramLayout kLayouts[kPrograms] = {
    // A: processor A, NIC memory from 0x10000; 11,992 bytes of text, 12,084 in all.
    {0x00010100, {{0x00010000, 11992}, {0x00012ed8, 40}, {0x00012f00, 32}, {0x00012f20, 4}, {0x00012f24, 16}}},
    // B: processor A, register-window space from 0xc0030000; 12,724 of text, 12,828 in all.
    {0x08000100, {{0x08000000, 12724}, {0x080031b4, 64}, {0x080031f4, 24}, {0x0800320c, 8}, {0x08003214, 8}}},
    // C: processor A, NIC memory from 0x10000; 3,408 of text, 3,672 in all.
    {0x00010000, {{0x00010000, 3408}, {0x00010d50, 96}, {0x00010db0, 64}, {0x00010df0, 24}, {0x00010e08, 80}}},
    // D: processor B, register-window space from 0x34000; 5,712 of text, 8,116 in all.
    {0x08000000, {{0x08000000, 5712}, {0x08001650, 128}, {0x080016d0, 176}, {0x08001780, 100}, {0x080017e4, 2000}}},
};

constexpr std::uint32_t total_length(Program program) {
    std::uint32_t total = 0;
    for (const SectionLayout& section : kLayouts[program].sections) total += section.length;
    return total;
}
static_assert(total_length(kLowPowerA) == 12084 && total_length(kLowPowerB) == 12828);
static_assert(total_length(kLargeSendC) == 3672 && total_length(kLargeSendD) == 8116);

// Word i of a loaded section (text, read-only data, data): a fixed pseudo-random sequence per program and section.
constexpr std::uint32_t program_word(Program program, Section section, std::uint32_t i) {
    std::uint32_t x = 0x9e3779b9u * (program + 1) ^ (0x85ebca6bu * (section + 1)) ^ (i * 0xc2b2ae35u);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    return x;
}

// The two patches: 22 words for Vorsk, 19 for Ruvik, each with its word for window address 0x3fd00.
constexpr std::uint32_t kVorskPatchWords = 22;
constexpr std::uint32_t kRuvikPatchWords = 19;
constexpr std::uint32_t kVorskPatchFinal = 0x5a0c1d22;
constexpr std::uint32_t kRuvikPatchFinal = 0x5a0c1e19;
constexpr std::uint32_t patch_word(bool ruvik, std::uint32_t i) { return 0xa5000000u | (ruvik ? 0x190000u : 0x220000u) | i; }

}  // namespace sarv_programs
