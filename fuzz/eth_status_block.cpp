// Fuzz target: the status blocks the controller writes into host memory, read by the interrupt handlers, the DPC's
// default-vector work and the reset's reclaim of posted buffers, on a running adapter of any chip family.
//
// Input: the chip family (byte 0), the vector to raise (byte 1), then the status block and each vector's block.
#include "chip/ring_setup.h"
#include "eth_rig.h"
#include "host/ndis_pnp.h"

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    for (std::uint8_t family : {0, 2, 5, 12, 13, 16, 21}) {
        Bytes seed = {family, 0};
        Bytes block(STATUS_BLOCK_SIZE, 0);
        block[0] = 0x03;                // updated, link changed
        fuzz::put16(block, 0x0a, 4);    // standard ring consumer
        fuzz::put16(block, 0x10, 2);    // return ring producer
        fuzz::put16(block, 0x12, 1);    // send ring consumer
        seed.insert(seed.end(), block.begin(), block.end());
        out.push_back(seed);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint16_t device = fuzz::eth_family_device(input.u8());
    const unsigned vector = input.u8() % 5;
    fuzz::EthRig rig;
    const auto board = devices::board_for(device);
    if (!board) return 0;
    host::Adapter& adapter = rig.plug(*board);
    const NDIS_STATUS started = adapter.start();
    fuzz::note("device 0x%04x start: 0x%x", device, static_cast<unsigned>(started));
    if (started != NDIS_STATUS_SUCCESS) return 0;
    AdapterContext* ctx = rig.context();
    auto fill = [&input](UCHAR* block) {
        if (block == nullptr) return;
        const fuzz::Bytes bytes = input.take(STATUS_BLOCK_SIZE);
        for (std::size_t i = 0; i < bytes.size(); ++i) block[i] = bytes[i];
    };
    fill(ctx->status_block);
    for (UCHAR* block : ctx->vector_status_block) fill(block);
    rig.nic->raise_interrupt(vector);
    rig.machine.advance(50 * host::kNsPerMs);
    fill(ctx->status_block);
    adapter.reset();
    rig.machine.advance(50 * host::kNsPerMs);
    return 0;
}
