// The boot loader's side of the firmware download: checks each block the host sends and answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_image.h"

namespace wlan_usb {

// The answer to each block: u32 status (0 = taken) and u32 the sequence number it answers (all ones when the
// transfer was too short to carry one).
constexpr std::size_t kAckLength = 8;
constexpr std::uint32_t kAckAccepted = 0;
constexpr std::uint32_t kAckBadCrc = 1;       // data does not match the header's CRC
constexpr std::uint32_t kAckBadLength = 2;    // transfer length and header disagree, or too much data
constexpr std::uint32_t kAckBadSequence = 3;  // neither the next block nor a repeat of the last one
constexpr std::uint32_t kAckBadCommand = 4;   // a block command the boot loader does not know
constexpr std::uint32_t kAckBadAddress = 5;   // data not contiguous with what was loaded
constexpr std::uint32_t kAckBadManifest = 6;  // the first block does not open with a sound manifest
constexpr std::uint32_t kAckIncomplete = 7;   // the last block came before all the manifest's blocks
constexpr std::uint32_t kAckNoSequence = 0xFFFFFFFF;

std::vector<std::uint8_t> make_ack(std::uint32_t status, std::uint32_t sequence);

// A block the boot loader refused. `framing` marks what no correct host can send whatever its image holds
// (lengths that disagree, a data length above the limit, a sequence number out of turn).
struct BlockRefusal {
    std::uint32_t sequence;
    std::uint32_t status;
    std::string what;
    bool framing;
};

class BootLoader {
public:
    // One transfer from the host on the command endpoint. Returns the answer to send back, or nothing for a
    // zero-length transfer (which carries no block).
    std::optional<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> transfer);
    void reset();

    bool complete() const { return complete_; }  // the last block was taken
    std::uint32_t blocks_accepted() const { return accepted_; }
    std::uint32_t bytes_loaded() const { return loaded_; }
    std::uint32_t repeats() const { return repeats_; }  // blocks sent again after they had been taken
    std::uint32_t image_crc() const { return image_crc_; }  // running CRC of the data loaded so far
    const std::vector<BlockRefusal>& refusals() const { return refusals_; }

private:
    std::vector<std::uint8_t> refuse(std::uint32_t sequence, std::uint32_t status, std::string what, bool framing);

    bool complete_ = false;
    std::uint32_t accepted_ = 0;
    std::uint32_t loaded_ = 0;
    std::uint32_t repeats_ = 0;
    std::uint32_t image_crc_ = 0;
    std::optional<FirmwareManifest> manifest_;
    std::vector<std::uint8_t> last_taken_;
    std::vector<BlockRefusal> refusals_;
};

}  // namespace wlan_usb
