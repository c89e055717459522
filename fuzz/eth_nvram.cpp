// Fuzz target: what the NVRAM part gives the write and read paths: its configuration word (part type, page
// addressing, access register), its contents (the page a rewrite reads back, the directory), commands that stop
// answering, and a write request of the size the diagnostic OIDs can make, on each chip family.
//
// Input: the chip family (byte 0), configuration 1 (u32), the command that never completes (u16, 0 none), the
// write's address (u16) and word count (byte), the directory type looked for (byte), then the NVRAM's first 2 KB.
#include <algorithm>

#include "chip/chip_probe.h"
#include "chip/nvram.h"
#include "chip_bench.h"
#include "eth_rig.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint32_t kImageBytes = 0x800;
constexpr std::uint32_t kMaxWords = 80;  // beyond the 64 words a diagnostic write carries

fuzz::Bytes script(std::uint8_t family, std::uint32_t config1, std::uint16_t stuck, std::uint16_t address,
                   std::uint8_t count, std::uint8_t type, const fuzz::Bytes& image) {
    fuzz::Bytes seed = {family};
    fuzz::put32(seed, seed.size(), config1);
    fuzz::put16(seed, seed.size(), stuck);
    fuzz::put16(seed, seed.size(), address);
    seed.push_back(count);
    seed.push_back(type);
    seed.insert(seed.end(), image.begin(), image.end());
    return seed;
}

fuzz::Bytes directory_image() {
    fuzz::Bytes image(kImageBytes, 0xff);
    const std::uint8_t entry[12] = {0, 0, 0x80, 0, 0x0c, 0, 0, 0x40, 0, 0, 0x04, 0};  // type 12 at 0x400
    std::copy(entry, entry + 12, image.begin() + 0x14 + 12);
    return image;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    return {script(4, 0x2000003, 0, 0xf8, 12, 12, directory_image()),
            script(4, 0x1000003, 90, 0x1fc, 2, 12, directory_image()),
            script(13, 0x2400000, 5, 0x100, 64, 3, fuzz::Bytes(kImageBytes, 0x5a)),
            script(0, 0, 3, 0x80, 4, 12, directory_image()),
            script(20, 0x50400001, 0, 0x104, 66, 12, directory_image())};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input input(data, size);
    const std::uint16_t device = fuzz::eth_family_device(input.u8());
    auto board = devices::board_for(device);
    if (!board) return 0;
    const std::uint32_t config1 = input.u32();
    const std::uint16_t stuck = input.u16();
    const std::uint32_t address = input.u16() & ~3u;
    const std::uint32_t count = std::min<std::uint32_t>(input.u8(), kMaxWords);
    const std::uint8_t type = input.u8();
    const fuzz::Bytes image = input.take(kImageBytes);

    // The part takes whatever the driver sends within it: no page rules, writes replace words.
    board->chip.nvram.config1 = config1;
    board->chip.nvram_image = false;
    for (std::uint32_t at = 0; at + 4 <= image.size(); at += 4) {
        board->chip.nvram_words[at] = (std::uint32_t{image[at]} << 24) | (std::uint32_t{image[at + 1]} << 16) |
                                      (std::uint32_t{image[at + 2]} << 8) | image[at + 3];
    }
    chip_test::ChipBench bench(*board);
    AdapterContext* ctx = bench.ctx();
    if (hw_probe(ctx) != 0) return 0;
    if (stuck != 0) bench.chip().nvram().stall_command_after(stuck);

    ULONG words[kMaxWords];
    for (ULONG i = 0; i < count; ++i) words[i] = 0xa5000000u | i;
    fuzz::note("write: %u", nvram_write_paged(ctx, address, words, count));
    ULONG back[kMaxWords] = {};
    fuzz::note("read: %u", nvram_read_words(ctx, address, back, count));
    NvramDirEntry entry{};
    fuzz::note("directory: %u", nvram_find_directory_entry(ctx, type, &entry));
    ULONG word = 0;
    fuzz::note("otp: %u", otp_read(ctx, address, &word));
    return 0;
}
