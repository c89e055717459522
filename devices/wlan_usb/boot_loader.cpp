// Boot-loader download protocol: block framing, sequence, CRC, load address and manifest checks, and the answers.
#include "devices/wlan_usb/boot_loader.h"

#include <algorithm>
#include <cstring>

namespace wlan_usb {
namespace {

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    // memcpy reads the word in host byte order without needing aligned input; callers check the
    // bounds first.
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

std::vector<std::uint8_t> make_ack(std::uint32_t status, std::uint32_t sequence) {
    // The vector is zero-filled, so only status and sequence (host order) are set and the rest of
    // kAckLength stays zero.
    std::vector<std::uint8_t> ack(kAckLength);
    std::memcpy(ack.data(), &status, sizeof status);
    std::memcpy(ack.data() + 4, &sequence, sizeof sequence);
    return ack;
}

// Assigning a default-constructed loader clears every counter, the manifest, the last block and
// the refusal log at once.
void BootLoader::reset() { *this = BootLoader{}; }

std::vector<std::uint8_t> BootLoader::refuse(std::uint32_t sequence, std::uint32_t status, std::string what,
                                             bool framing) {
    // framing marks refusals of length or sequence, as opposed to content such as command, CRC,
    // address or manifest.
    refusals_.push_back({sequence, status, std::move(what), framing});
    return make_ack(status, sequence);
}

std::optional<std::vector<std::uint8_t>> BootLoader::receive(std::span<const std::uint8_t> transfer) {
    // An empty transfer gets no answer at all; every other transfer gets an acknowledgement.
    if (transfer.empty()) return std::nullopt;
    if (transfer.size() < kDownloadPrefixLength) {
        return refuse(kAckNoSequence, kAckBadLength,
                      "transfer of " + std::to_string(transfer.size()) +
                          " bytes is shorter than a block header and its sequence number",
                      true);
    }
    FirmwareBlockHeader header;
    std::memcpy(&header, transfer.data(), sizeof header);
    const std::uint32_t sequence = read32(transfer, kBlockHeaderLength);
    const auto data = transfer.subspan(kDownloadPrefixLength);

    // The announced length is checked against the limit before it is compared with the data
    // actually carried.
    if (header.data_length > kMaxBlockData) {
        return refuse(sequence, kAckBadLength,
                      "block " + std::to_string(sequence) + " announces " + std::to_string(header.data_length) +
                          " data bytes, above the limit of " + std::to_string(kMaxBlockData),
                      true);
    }
    if (data.size() != header.data_length) {
        return refuse(sequence, kAckBadLength,
                      "block " + std::to_string(sequence) + " announces " + std::to_string(header.data_length) +
                          " data bytes but the transfer carries " + std::to_string(data.size()),
                      true);
    }
    // A repeat of the block taken last: the host did not get (or could not read) our answer.
    if (accepted_ > 0 && sequence == accepted_ - 1 && std::ranges::equal(transfer, last_taken_)) {
        ++repeats_;
        return make_ack(kAckAccepted, sequence);
    }
    // A refused block changes nothing but the refusal log, so the host may resend the same
    // sequence number.
    if (complete_ || sequence != accepted_) {
        return refuse(sequence, kAckBadSequence,
                      complete_ ? "block " + std::to_string(sequence) + " after the last block"
                                : "block " + std::to_string(sequence) + " out of turn; expected " +
                                      std::to_string(accepted_),
                      true);
    }
    if (header.command != kBlockCommandData && header.command != kBlockCommandLast) {
        return refuse(sequence, kAckBadCommand,
                      "block " + std::to_string(sequence) + " has unknown command " + std::to_string(header.command),
                      false);
    }
    if (crc32(data) != header.data_crc) {
        return refuse(sequence, kAckBadCrc, "block " + std::to_string(sequence) + " fails its CRC", false);
    }
    // Blocks must load contiguously: each block's load address equals the byte count loaded so
    // far, starting at 0.
    if (header.load_address != loaded_) {
        return refuse(sequence, kAckBadAddress,
                      "block " + std::to_string(sequence) + " loads at " + std::to_string(header.load_address) +
                          " instead of " + std::to_string(loaded_),
                      false);
    }
    if (sequence == 0) {
        FirmwareManifest manifest{};
        if (data.size() >= kManifestLength) std::memcpy(&manifest, data.data(), kManifestLength);
        // The image length must equal one header per block plus the loaded bytes: with 3 blocks
        // and 1000 load bytes it is 3 times kBlockHeaderLength plus 1000. The widening to 64 bits
        // keeps this product from wrapping.
        if (data.size() < kManifestLength || manifest.magic != kManifestMagic || manifest.block_count == 0 ||
            std::uint64_t{manifest.image_length} !=
                std::uint64_t{manifest.block_count} * kBlockHeaderLength + manifest.load_length) {
            return refuse(sequence, kAckBadManifest, "the first block does not open with a sound manifest", false);
        }
        manifest_ = manifest;
    }
    // manifest_ is always set here, because any sequence reaching this check required block 0 to
    // be accepted first. With block_count 3, the last block must be sequence 2 and bring loaded_
    // to load_length exactly.
    if (header.command == kBlockCommandLast &&
        (accepted_ + 1 != manifest_->block_count || loaded_ + header.data_length != manifest_->load_length)) {
        return refuse(sequence, kAckIncomplete,
                      "last block " + std::to_string(sequence) + " leaves the image incomplete (" +
                          std::to_string(accepted_ + 1) + " of " + std::to_string(manifest_->block_count) +
                          " blocks)",
                      false);
    }
    ++accepted_;
    loaded_ += header.data_length;
    // The image CRC is chained over each accepted block's data in order, not over headers.
    image_crc_ = crc32(data, image_crc_);
    last_taken_.assign(transfer.begin(), transfer.end());
    if (header.command == kBlockCommandLast) complete_ = true;
    return make_ack(kAckAccepted, sequence);
}

}  // namespace wlan_usb
