// Fuzz target: the status blocks the controller writes into host memory, read by the interrupt handlers, the DPC's
// default-vector work and the reset's reclaim of posted buffers, on a running adapter of any chip family. Every
// block comes through the controller model: the default block is written by its status-block write (a fresh tag,
// the updated bit, its interrupt), an extra vector's block by its DMA port, so the driver sees only what a chip
// could write and time moves on as it would.
//
// Input: the chip family (byte 0), then rounds of a control byte and the block's bytes 8 to 0x57 (ring indices).
// Control: bit 0 link changed; bit 1 the bytes go to the block of the extra vector in bits 4-7 (with a status word
// and tag of their own in front); bit 2 the adapter is reset after the round.
#include <cstring>
#include <span>

#include "chip/ring_setup.h"
#include "devices/eth_pcie/eth_chip.h"
#include "devices/eth_pcie/eth_rings.h"
#include "eth_rig.h"
#include "host/ndis_pnp.h"

namespace {

constexpr std::size_t kRounds = 8;
constexpr std::size_t kFieldsFrom = 8;  // status word and tag are the controller's own
constexpr std::uint8_t kLinkChanged = 0x01;
constexpr std::uint8_t kExtraVector = 0x02;
constexpr std::uint8_t kResetAfter = 0x04;

fuzz::Bytes round_bytes(std::uint8_t control, std::uint16_t std_consumer, std::uint16_t return_producer,
                        std::uint16_t send_consumer) {
    fuzz::Bytes bytes = {control};
    fuzz::Bytes fields(devices::kStatusImageBytes - kFieldsFrom, 0);
    fuzz::put16(fields, 0x0a - kFieldsFrom, std_consumer);
    fuzz::put16(fields, 0x10 - kFieldsFrom, return_producer);
    fuzz::put16(fields, 0x12 - kFieldsFrom, send_consumer);
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    return bytes;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    for (std::uint8_t family : {1, 5, 6, 12, 13, 17, 22}) {
        Bytes seed = {family};
        for (const Bytes& round : {round_bytes(kLinkChanged, 4, 2, 1), round_bytes(0, 9, 5, 3),
                                   round_bytes(kExtraVector | 0x10, 2, 1, 0), round_bytes(kResetAfter, 0, 0, 0)})
            seed.insert(seed.end(), round.begin(), round.end());
        out.push_back(seed);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint16_t device = fuzz::eth_family_device(input.u8());
    fuzz::EthRig rig;
    const auto board = devices::board_for(device);
    if (!board) return 0;
    host::Adapter& adapter = rig.plug(*board);
    const NDIS_STATUS started = adapter.start();
    fuzz::note("device 0x%04x start: 0x%x", device, static_cast<unsigned>(started));
    if (started != NDIS_STATUS_SUCCESS) return 0;
    AdapterContext* ctx = rig.context();
    devices::EthRings& rings = rig.nic->chip().rings();
    for (std::size_t round = 0; round < kRounds && !input.empty(); ++round) {
        const std::uint8_t control = input.u8();
        const fuzz::Bytes fields = input.take(devices::kStatusImageBytes - kFieldsFrom);
        const unsigned vector = control >> 4;
        if ((control & kExtraVector) != 0 && vector != 0) {
            // An extra vector's block, written by the chip's DMA and announced by that vector's message.
            if (vector >= VECTOR_STATUS_BLOCKS || ctx->vector_status_block[vector] == nullptr ||
                vector >= rig.nic->messages_configured())
                continue;
            std::uint8_t image[devices::kStatusImageBytes] = {};
            image[0] = static_cast<std::uint8_t>(STATUS_UPDATED | ((control & kLinkChanged) != 0 ? 2 : 0));
            image[4] = static_cast<std::uint8_t>(round + 1);
            // The input may end before the fields: an empty copy has no source at all.
            if (!fields.empty()) std::memcpy(image + kFieldsFrom, fields.data(), fields.size());
            rig.nic->dma_write(static_cast<std::uint64_t>(ctx->vector_status_block_pa[vector].QuadPart),
                               std::as_bytes(std::span(image)));
            rig.nic->raise_interrupt(vector);
        } else {
            for (std::size_t at = 0; at + 1 < fields.size(); at += 2)
                rings.set_status_field(static_cast<std::uint32_t>(kFieldsFrom + at),
                                       static_cast<std::uint16_t>(fields[at] | (fields[at + 1] << 8)));
            if ((control & kLinkChanged) != 0) rings.set_link_changed();
            rings.publish();
        }
        rig.machine.advance(10 * host::kNsPerMs);
        if ((control & kResetAfter) != 0) {
            adapter.reset();
            rig.machine.advance(50 * host::kNsPerMs);
        }
    }
    fuzz::note("device 0x%04x: %u status writes, %llu stale tags raised again", device, rings.status_updates(),
               static_cast<unsigned long long>(rings.stale_reraises()));
    return 0;
}
