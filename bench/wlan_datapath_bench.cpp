// Send and receive paths of the wireless driver against the simulated USB adapter, at 64 and 1,500 bytes:
// nanoseconds per frame for driver plus device, for the simulated device alone, and for a plain copy of the same
// frames (the floor); the summary gives the driver's share (the difference) and its ratio to the floor. The share
// includes the stand-in's own work (USB requests, timers, NDIS records).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datapath_bench.h"
#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/usb_bus.h"
#include "roles/pavo_connect.h"

namespace {

using datapath_bench::kBatch;
using datapath_bench::per_frame;
constexpr UCHAR kDataOut = 0x02;
constexpr UCHAR kPeer[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
constexpr UCHAR kStation[6] = {0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
// The simulated firmware's HT capability word with the A-MPDU bit the default aggregation mode asks for.
constexpr std::uint32_t kHtCapability = 0x15810000;
constexpr std::uint64_t kSettleNs = 100'000'000;

// An 802.11 data frame of `size` bytes with an LLC/SNAP header; from_ds: the peer sends it to the station.
host::Frame data_frame(std::size_t size, bool from_ds) {
    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = from_ds ? 0x02 : 0x01;
    for (int i = 0; i < 6; ++i) {
        frame[4 + i] = from_ds ? kStation[i] : kPeer[i];
        frame[10 + i] = from_ds ? kPeer[i] : kStation[i];
        frame[16 + i] = kPeer[i];
    }
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5}) frame.push_back(b);
    frame.resize(size, 0x5A);
    return frame;
}

// One wireless adapter running on the simulated device, its station connected to the peer (the connect code comes
// later: the connection manager's setter and the core's side of the association stand in for it).
class Rig {
public:
    Rig() {
        driver_ = &ndis_.load(pavo_driver_entry);
        wlan_usb::WlanUsbConfig config;
        config.personality = wlan_usb::Personality::firmware;
        config.firmware.ht_capability = kHtCapability;
        device_ = std::make_unique<wlan_usb::WlanUsbDevice>(bus_, std::move(config));
        device_->plug();
        host::AdapterConfig adapter_config;
        adapter_config.physical_device_object = bus_.physical_device_object();
        adapter_ = &driver_->add_adapter(adapter_config);
        adapter_->initialize();
        adapter_->restart();
        auto* ppavo = static_cast<pavo_adapter*>(adapter_->context());
        pavo_connect_set_state(ppavo, 0, PAVO_CONNECT_STATE_CONNECTED);
        cora_private* priv = static_cast<cora_adapter*>(ppavo->pcora)->priv[0];
        priv->role.media_connected = 1;
        wlan_ralist_add(priv, kPeer);
        // The commands of the start-up go through before anything is measured.
        machine_.advance(kSettleNs);
    }
    ~Rig() {
        adapter_->return_receives();
        adapter_->halt();
        device_.reset();
        driver_->unload();
    }

    host::Machine& machine() { return machine_; }
    host::Adapter& adapter() { return *adapter_; }
    host::UsbBus& bus() { return bus_; }
    wlan_fw::FirmwareSim& firmware() { return *device_->firmware(); }

private:
    host::Machine machine_;
    host::NdisHost ndis_{machine_};
    host::UsbBus bus_;
    host::Driver* driver_ = nullptr;
    std::unique_ptr<wlan_usb::WlanUsbDevice> device_;
    host::Adapter* adapter_ = nullptr;
};

// A batch's work, inlined both into the batch callgrind counts and into the warm-up it does not.
[[gnu::always_inline]] inline std::size_t move_sends(Rig& rig, const std::vector<host::Frame>& frames) {
    auto& peer = rig.firmware().air_peer();
    rig.adapter().send(frames);
    rig.machine().run_until([&] { return peer.received().size() >= frames.size(); });
    const std::size_t on_air = peer.received().size();
    peer.clear_received();
    rig.firmware().clear_transmitted();
    rig.adapter().release_completed_sends();
    return on_air;
}

// One batch each way, out of line so that bench/table.py can have callgrind collect exactly these calls.
[[gnu::noinline]] std::size_t send_batch(Rig& rig, const std::vector<host::Frame>& frames) {
    return move_sends(rig, frames);
}

[[gnu::noinline]] void warm_up_sends(Rig& rig, const std::vector<host::Frame>& frames) {
    for (int i = 0; i < datapath_bench::kWarmUpBatches; ++i) move_sends(rig, frames);
}

// Driver plus device: 8 lists of one frame per send call, on the air at the peer.
void BM_SendDriver(benchmark::State& state) {
    Rig rig;
    const std::vector<host::Frame> frames(kBatch, data_frame(static_cast<std::size_t>(state.range(0)), false));
    warm_up_sends(rig, frames);
    std::size_t on_air = 0;
    for (auto _ : state) on_air += send_batch(rig, frames);
    if (on_air != static_cast<std::size_t>(state.iterations()) * kBatch) state.SkipWithError("frames went missing");
    per_frame(state);
}

// The device alone: the same data transfers (descriptor and frame, as the driver wrote them) handed to the
// firmware directly.
void BM_SendDevice(benchmark::State& state) {
    Rig rig;
    std::vector<std::uint8_t> transfer;
    rig.bus().set_transfer_observer([&](const host::UsbTransferRecord& record) {
        if (record.endpoint_address == kDataOut && !record.data.empty()) transfer = record.data;
    });
    rig.adapter().send({data_frame(static_cast<std::size_t>(state.range(0)), false)});
    auto& peer = rig.firmware().air_peer();
    rig.machine().run_until([&] { return !peer.received().empty(); });
    rig.bus().set_transfer_observer({});
    if (transfer.empty()) {
        state.SkipWithError("no data transfer seen");
        return;
    }
    peer.clear_received();
    std::size_t on_air = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) rig.firmware().handle_bulk_out(kDataOut, transfer);
        on_air += peer.received().size();
        peer.clear_received();
        rig.firmware().clear_transmitted();
    }
    if (on_air != static_cast<std::size_t>(state.iterations()) * kBatch) state.SkipWithError("frames went missing");
    per_frame(state);
}

std::vector<wlan_fw::RxFrame> rx_batch(std::size_t size) {
    std::vector<wlan_fw::RxFrame> frames(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        frames[i].payload = data_frame(size, true);
        frames[i].seq_num = static_cast<std::uint16_t>(i);
    }
    return frames;
}

[[gnu::always_inline]] inline std::size_t move_receives(Rig& rig, const std::vector<wlan_fw::RxFrame>& frames) {
    const std::uint64_t before = rig.adapter().receives_indicated();
    rig.firmware().inject_rx(frames);
    rig.machine().run_until([&] { return rig.adapter().receives_indicated() >= before + frames.size(); });
    const std::size_t indicated = static_cast<std::size_t>(rig.adapter().receives_indicated() - before);
    rig.adapter().return_receives();
    return indicated;
}

[[gnu::noinline]] std::size_t receive_batch(Rig& rig, const std::vector<wlan_fw::RxFrame>& frames) {
    return move_receives(rig, frames);
}

[[gnu::noinline]] void warm_up_receives(Rig& rig, const std::vector<wlan_fw::RxFrame>& frames) {
    for (int i = 0; i < datapath_bench::kWarmUpBatches; ++i) move_receives(rig, frames);
}

// Driver plus device: 8 frames from the peer in one transfer, indicated and returned.
void BM_ReceiveDriver(benchmark::State& state) {
    Rig rig;
    const auto frames = rx_batch(static_cast<std::size_t>(state.range(0)));
    warm_up_receives(rig, frames);
    std::size_t indicated = 0;
    for (auto _ : state) indicated += receive_batch(rig, frames);
    if (indicated != static_cast<std::size_t>(state.iterations()) * kBatch) state.SkipWithError("frames went missing");
    per_frame(state);
}

// The device alone: the firmware builds the same aggregated transfer.
void BM_ReceiveDevice(benchmark::State& state) {
    const auto frames = rx_batch(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto transfer = wlan_fw::FirmwareSim::build_rx_transfer(frames);
        benchmark::DoNotOptimize(transfer.data());
    }
    per_frame(state);
}

// The floor: a plain copy of the same 8 frames.
void BM_CopyFloor(benchmark::State& state) {
    datapath_bench::copy_floor(state, data_frame(static_cast<std::size_t>(state.range(0)), false));
}

constexpr datapath_bench::Entry kEntries[] = {
    {"BM_SendDriver", BM_SendDriver},       {"BM_SendDevice", BM_SendDevice}, {"BM_ReceiveDriver", BM_ReceiveDriver},
    {"BM_ReceiveDevice", BM_ReceiveDevice}, {"BM_CopyFloor", BM_CopyFloor},
};

}  // namespace

int main(int argc, char** argv) {
    return datapath_bench::run_with_summary(argc, argv, kEntries, "1500", [] {
        std::printf("(goal: a driver share under 2,000 ns per frame each way)\n");
    });
}
