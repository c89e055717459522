// The firmware image format the boot loader takes (blocks with a header), and the synthetic image we ship.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wlan_usb {

// A block: header, then data_length bytes. The two words the host passes on unchanged carry the load
// address and the CRC-32 of the data; the first block's data opens with the manifest.
struct FirmwareBlockHeader {
    std::uint32_t command;       // kBlockCommandData, or kBlockCommandLast for the final block
    std::uint32_t load_address;  // where the data goes: the sum of the data lengths before it
    std::uint32_t data_length;   // at most kMaxBlockData
    std::uint32_t data_crc;      // CRC-32 (IEEE 802.3) of the data bytes
};

struct FirmwareManifest {
    std::uint32_t magic;         // kManifestMagic
    std::uint32_t image_length;  // bytes of the whole image, headers included
    std::uint32_t block_count;
    std::uint32_t load_length;   // sum of all data lengths
};

constexpr std::size_t kBlockHeaderLength = 16;
constexpr std::size_t kManifestLength = 16;
constexpr std::size_t kMaxBlockData = 600;
constexpr std::size_t kDownloadPrefixLength = 20;  // block header and the u32 block sequence number
constexpr std::uint32_t kBlockCommandData = 1;
constexpr std::uint32_t kBlockCommandLast = 4;
constexpr std::uint32_t kManifestMagic = 0x57465953;  // "SYFW" as it reads in memory
constexpr std::size_t kBuiltInImageLength = 459'240;
constexpr std::size_t kSmallestImageLength = kBlockHeaderLength + kManifestLength;

static_assert(sizeof(FirmwareBlockHeader) == kBlockHeaderLength);
static_assert(offsetof(FirmwareBlockHeader, load_address) == 4);
static_assert(offsetof(FirmwareBlockHeader, data_length) == 8);
static_assert(offsetof(FirmwareBlockHeader, data_crc) == 12);
static_assert(sizeof(FirmwareManifest) == kManifestLength);
static_assert(offsetof(FirmwareManifest, image_length) == 4);
static_assert(offsetof(FirmwareManifest, block_count) == 8);
static_assert(offsetof(FirmwareManifest, load_length) == 12);

// CRC-32 of the bytes; given the CRC of what came before them, the CRC of the whole run.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// An image of exactly `length` bytes (at least kSmallestImageLength): full blocks of kMaxBlockData, the last
// one shorter and marked last. The same length and seed always give the same bytes.
std::vector<std::uint8_t> make_firmware_image(std::size_t length = kBuiltInImageLength, std::uint32_t seed = 1);

struct ImageBlock {
    FirmwareBlockHeader header;
    std::size_t offset;  // of the header within the image
};

// The blocks of an image up to and including its last block; nullopt when a block runs past the end or the
// image ends without a last block.
std::optional<std::vector<ImageBlock>> parse_firmware_image(std::span<const std::uint8_t> image);

}  // namespace wlan_usb
