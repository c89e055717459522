// Firmware image blocks: CRC, the deterministic synthetic image and a bounded walk over an image's blocks.
#include "devices/wlan_usb/fw_image.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace wlan_usb {
namespace {

// Builds the 256-entry lookup table for the reflected CRC-32 polynomial at compile time. Each
// entry is its index shifted through eight rounds, with the polynomial XORed in whenever the low
// bit is set.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

// Writes value little-endian, low byte first, at out[at..at+3]. There is no bounds check, so
// callers must keep at + 4 within the vector.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Inverting on the way in and on the way out is what lets a caller chain runs. Passing the CRC
    // of earlier bytes as crc continues it over these bytes.
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> make_firmware_image(std::size_t length, std::uint32_t seed) {
    if (length < kSmallestImageLength) throw std::invalid_argument("firmware image too short for its manifest");
    const std::size_t stride = kBlockHeaderLength + kMaxBlockData;
    // Rounds up to whole strides of header plus 600 data bytes. The default 459,240 bytes over a
    // 616-byte stride gives 746 blocks: 745 full ones and a last one with 304 data bytes.
    const std::size_t blocks = (length + stride - 1) / stride;
    // All bytes that are not headers are data. The default size gives 459,240 - 746 * 16 = 447,304
    // load bytes.
    const std::size_t load_length = length - blocks * kBlockHeaderLength;

    std::vector<std::uint8_t> image(length);
    // A zero xorshift state would stay zero forever, so seed 0 is replaced by a fixed nonzero
    // start.
    std::uint32_t state = seed == 0 ? 0x9E3779B9u : seed;
    std::size_t at = 0;
    std::size_t loaded = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        const bool last = block + 1 == blocks;
        const std::size_t data_length = last ? load_length - loaded : kMaxBlockData;
        const std::size_t data_at = at + kBlockHeaderLength;
        for (std::size_t i = 0; i < data_length; ++i) {
            // Xorshift32 step with shifts 13, 17 and 5. Each data byte is the low 8 bits of the
            // state after one step.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            image[data_at + i] = static_cast<std::uint8_t>(state);
        }
        // The manifest overwrites the first 16 random bytes of block 0. This happens before that
        // block's CRC is computed, so the CRC covers the manifest.
        if (block == 0) {
            put32(image, data_at, kManifestMagic);
            put32(image, data_at + 4, static_cast<std::uint32_t>(length));
            put32(image, data_at + 8, static_cast<std::uint32_t>(blocks));
            put32(image, data_at + 12, static_cast<std::uint32_t>(load_length));
        }
        put32(image, at, last ? kBlockCommandLast : kBlockCommandData);
        // The load address is the running total of earlier data lengths, so blocks land back to
        // back.
        put32(image, at + 4, static_cast<std::uint32_t>(loaded));
        put32(image, at + 8, static_cast<std::uint32_t>(data_length));
        put32(image, at + 12, crc32(std::span(image).subspan(data_at, data_length)));
        at = data_at + data_length;
        loaded += data_length;
    }
    return image;
}

std::optional<std::vector<ImageBlock>> parse_firmware_image(std::span<const std::uint8_t> image) {
    std::vector<ImageBlock> blocks;
    std::size_t at = 0;
    // Walks only while a whole header still fits. Running out of bytes before a last block yields
    // nullopt.
    while (at + kBlockHeaderLength <= image.size()) {
        ImageBlock block{};
        std::memcpy(&block.header, image.data() + at, kBlockHeaderLength);
        block.offset = at;
        // The loop condition guarantees at + 16 <= size, so the subtraction cannot wrap. Writing
        // the check this way also avoids overflow in at + length. CRCs are not checked here.
        if (block.header.data_length > kMaxBlockData ||
            block.header.data_length > image.size() - at - kBlockHeaderLength) {
            return std::nullopt;
        }
        blocks.push_back(block);
        // Stops at the first last block. Bytes after it are ignored.
        if (block.header.command == kBlockCommandLast) return blocks;
        at += kBlockHeaderLength + block.header.data_length;
    }
    return std::nullopt;
}

}  // namespace wlan_usb
