// Send and receive paths of the Ethernet driver against the simulated controller, at 64 and 1,514 bytes: nanoseconds
// per frame for driver plus device, for the simulated device alone, and for a plain copy of the same frames (the
// floor); the summary gives the driver's share (the difference) and its ratio to the floor. That share is the
// driver and the stand-in together; bench/table.py splits it by instruction counts under callgrind.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "datapath_bench.h"
#include "chip/chip_access.h"
#include "common/adapter.h"
#include "devices/eth_pcie/eth_controller.h"
#include "host/dma_space.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"
#include "miniport/driver_entry.h"

namespace {

using datapath_bench::kBatch;
using datapath_bench::per_frame;
constexpr std::uint32_t kStdProducer = 0x26c;
constexpr std::uint32_t kReturnConsumer0 = 0x284;
constexpr std::uint32_t kSendProducer0 = 0x304;
constexpr std::uint32_t kVectorMailbox0 = 0x204;
constexpr std::uint32_t kStdDescriptorSize = 32;
constexpr std::uint32_t kStdDescriptorIndex = 10;  // the slot the descriptor was posted in
constexpr std::uint32_t kSendDescriptorSize = 16;
constexpr std::uint32_t kStatusReturnProducer = 0x10;
constexpr std::uint32_t kStatusStdConsumer = 0xa;

// One initialised Velka adapter restarted to running with its link up; the wire counts what it carries. The
// watchdog stays off so that the machine idles between batches.
class Rig {
public:
    Rig() {
        driver_ = &ndis_.load(driver_entry, {"sarvnd"});
        nic_ = std::make_unique<devices::EthController>(devices::board_for(0x4700).value());
        host::AdapterConfig config;
        config.keywords.set_int("GenTimeoutMs", 0);
        adapter_ = host::plug_pci_device(*driver_, nic_->slot(), std::move(config)).adapter;
        adapter_->initialize();
        nic_->chip().datapath().connect([this](std::span<const std::uint8_t> f) { wire_bytes += f.size(); });
        adapter_->restart();
        constexpr ULONG kFilter = 0x1 | 0x8;
        if (adapter_->set_value(OID_GEN_CURRENT_PACKET_FILTER, kFilter).status != 0) {
            // Until the packet filter OID is answered the filter is written where its set leaves it.
            ctx()->ndis_packet_filter = ctx()->applied_packet_filter = kFilter;
        }
        machine_.run_until_idle();
    }
    ~Rig() {
        adapter_->return_receives();
        adapter_->halt();
        host::unplug_pci_device(*adapter_);
        driver_->unload();
    }

    host::Machine& machine() { return machine_; }
    host::Adapter& adapter() { return *adapter_; }
    devices::EthController& nic() { return *nic_; }
    devices::EthDataPath& datapath() { return nic_->chip().datapath(); }
    AdapterContext* ctx() { return static_cast<AdapterContext*>(adapter_->context()); }
    bool running() { return ctx()->receive_enabled != 0; }
    void write_register(std::uint32_t offset, std::uint32_t value) { nic_->mmio_write(0, offset, value, 4); }
    std::uint64_t wire_bytes = 0;

private:
    host::Machine machine_;
    host::NdisHost ndis_{machine_};
    host::Driver* driver_ = nullptr;
    std::unique_ptr<devices::EthController> nic_;
    host::Adapter* adapter_ = nullptr;
};

host::Frame frame_of(std::size_t size) {
    host::Frame f(size, 0x5A);
    const UCHAR header[14] = {0x02, 0, 0, 0, 0, 9, 0x02, 0x1F, 0x3C, 0, 0, 1, 0x88, 0xB5};
    std::copy(header, header + 14, f.begin());
    return f;
}

// A frame addressed to the controller's station address.
host::Frame frame_to_station(std::size_t size) {
    host::Frame f = frame_of(size);
    const UCHAR station[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x01};
    std::copy(station, station + 6, f.begin());
    return f;
}

// A batch's work, inlined both into the batch callgrind counts and into the warm-up it does not.
[[gnu::always_inline]] inline void move_sends(Rig& rig, const std::vector<host::Frame>& frames) {
    rig.adapter().send(frames);
    rig.machine().run_until_idle();
    rig.adapter().release_completed_sends();
}

[[gnu::always_inline]] inline void move_receives(Rig& rig, const host::Frame& frame) {
    for (int i = 0; i < kBatch; ++i) rig.datapath().receive(frame);
    rig.machine().run_until_idle();
    rig.adapter().return_receives();
}

// One batch each way, out of line so that bench/table.py can have callgrind collect exactly these calls.
[[gnu::noinline]] void send_batch(Rig& rig, const std::vector<host::Frame>& frames) { move_sends(rig, frames); }

[[gnu::noinline]] void receive_batch(Rig& rig, const host::Frame& frame) { move_receives(rig, frame); }

[[gnu::noinline]] void warm_up_sends(Rig& rig, const std::vector<host::Frame>& frames) {
    for (int i = 0; i < datapath_bench::kWarmUpBatches; ++i) move_sends(rig, frames);
}

[[gnu::noinline]] void warm_up_receives(Rig& rig, const host::Frame& frame) {
    for (int i = 0; i < datapath_bench::kWarmUpBatches; ++i) move_receives(rig, frame);
}

// Driver plus device: lists of one frame, 8 per send call, completed through the DPC.
void BM_SendDriver(benchmark::State& state) {
    Rig rig;
    const std::vector<host::Frame> frames(kBatch, frame_of(static_cast<std::size_t>(state.range(0))));
    warm_up_sends(rig, frames);
    const std::uint64_t before = rig.wire_bytes;
    for (auto _ : state) send_batch(rig, frames);
    if (rig.wire_bytes - before != static_cast<std::uint64_t>(state.iterations()) * kBatch * state.range(0)) {
        state.SkipWithError("frames went missing");
    }
    per_frame(state);
}

// The device alone, doing what it does in the driver's path: the same frames from one DMA buffer through
// descriptors written here, the doorbell rung once per frame as the driver rings it; its interrupt stays masked (the
// status block is still written), so no driver code runs.
void BM_SendDevice(benchmark::State& state) {
    Rig rig;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    auto& dma = host::DmaSpace::current();
    const auto block = dma.allocate(size, 0, 0xFFFFFFFF, 0, "shared");
    if (!block) {
        state.SkipWithError("no DMA block");
        return;
    }
    const host::Frame frame = frame_of(size);
    std::memcpy(block->host, frame.data(), size);
    rig.write_register(kVectorMailbox0, 1);
    UCHAR* ring = rig.ctx()->tx_rings[0].base;
    std::uint32_t producer = rig.ctx()->tx_rings[0].producer;
    const std::uint64_t before = rig.wire_bytes;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            UCHAR* d = ring + kSendDescriptorSize * producer;
            const std::uint32_t words[4] = {static_cast<std::uint32_t>(block->bus >> 32),
                                            static_cast<std::uint32_t>(block->bus),
                                            (static_cast<std::uint32_t>(size) << 16) | 0x4, 0};
            std::memcpy(d, words, sizeof(words));
            producer = (producer + 1) % TX_RING_ENTRIES;
            rig.write_register(kSendProducer0, producer);
        }
    }
    if (rig.wire_bytes - before != static_cast<std::uint64_t>(state.iterations()) * kBatch * size) {
        state.SkipWithError("frames went missing");
    }
    // The driver's ring indices follow what was sent here, so that the halt finds the ring as the chip left it.
    rig.ctx()->tx_rings[0].producer = rig.ctx()->tx_rings[0].consumer = producer;
    rig.write_register(kVectorMailbox0, 0);
    dma.release(block->host, size, "shared", "bench");
    per_frame(state);
}

// Driver plus device: batches of 8 frames from the wire, indicated and returned.
void BM_ReceiveDriver(benchmark::State& state) {
    Rig rig;
    if (!rig.running()) {
        state.SkipWithError("the adapter does not indicate");
        return;
    }
    const host::Frame frame = frame_to_station(static_cast<std::size_t>(state.range(0)));
    warm_up_receives(rig, frame);
    const std::uint64_t before = rig.adapter().receives_indicated();
    for (auto _ : state) receive_batch(rig, frame);
    if (rig.adapter().receives_indicated() - before != static_cast<std::size_t>(state.iterations()) * kBatch) {
        state.SkipWithError("frames went missing");
    }
    per_frame(state);
}

// The device alone: frames placed into the posted buffers; the taken descriptors are posted again and the return
// ring consumed here, with the interrupt masked.
void BM_ReceiveDevice(benchmark::State& state) {
    Rig rig;
    const host::Frame frame = frame_to_station(static_cast<std::size_t>(state.range(0)));
    AdapterContext* ctx = rig.ctx();
    rig.write_register(kVectorMailbox0, 1);
    const std::uint32_t std_mask = ctx->std_ring_mask;
    std::uint32_t producer = ctx->std_producer;
    std::uint64_t dropped = 0;
    for (auto _ : state) {
        const std::uint32_t taken = le16_at(ctx->status_block, kStatusStdConsumer);
        for (int i = 0; i < kBatch; ++i) dropped += rig.datapath().receive(frame) ? 0 : 1;
        for (int i = 0; i < kBatch; ++i) {
            const std::uint32_t slot = (producer + i) & std_mask;
            UCHAR* d = ctx->std_ring + kStdDescriptorSize * slot;
            std::memcpy(d, ctx->std_ring + kStdDescriptorSize * ((taken + i) & std_mask), kStdDescriptorSize);
            put_le16(d, kStdDescriptorIndex, slot);
        }
        producer = (producer + kBatch) & std_mask;
        rig.write_register(kStdProducer, producer);
        rig.write_register(kReturnConsumer0, le16_at(ctx->status_block, kStatusReturnProducer));
    }
    if (dropped != 0) state.SkipWithError("the device dropped frames");
    rig.write_register(kVectorMailbox0, 0);
    per_frame(state);
}

// The floor: a plain copy of the same 8 frames.
void BM_CopyFloor(benchmark::State& state) {
    datapath_bench::copy_floor(state, frame_of(static_cast<std::size_t>(state.range(0))));
}

constexpr datapath_bench::Entry kEntries[] = {
    {"BM_SendDriver", BM_SendDriver},       {"BM_SendDevice", BM_SendDevice}, {"BM_ReceiveDriver", BM_ReceiveDriver},
    {"BM_ReceiveDevice", BM_ReceiveDevice}, {"BM_CopyFloor", BM_CopyFloor},
};

}  // namespace

int main(int argc, char** argv) {
    return datapath_bench::run_with_summary(argc, argv, kEntries, "1514", [] {
        std::printf("(goal: a driver share under 300 ns per 64-byte frame each way; gigabit line rate allows 672 ns)\n");
        // The share above is everything but the device: mostly the stand-in's own work per list.
        std::printf("(the driver's own code alone, split from the stand-in by instruction counts: bench/table.py)\n");
    });
}
