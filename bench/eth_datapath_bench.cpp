// Send and receive paths of the Ethernet driver against the simulated controller: frames per second through the
// send handler to the wire, and from the wire to indications and back through the return handler.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>

#include "common/seam.h"
#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"
#include "miniport/driver_entry.h"
#include "restart_stand_in.h"

namespace {

// One initialised, running Velka adapter whose wire counts what it carries.
class Rig {
public:
    Rig() {
        seam_reset();
        seam_install("miniport_restart", eth_test::restart_state);
        seam_install("miniport_pause", eth_test::pause_state);
        driver_ = &ndis_.load(driver_entry, {"sarvnd"});
        nic_ = std::make_unique<devices::EthController>(devices::board_for(0x4700).value());
        adapter_ = host::plug_pci_device(*driver_, nic_->slot()).adapter;
        adapter_->initialize();
        nic_->chip().datapath().connect([this](std::span<const std::uint8_t> f) { wire_bytes += f.size(); });
        adapter_->restart();
        machine_.run_until_idle();
    }
    ~Rig() {
        adapter_->halt();
        host::unplug_pci_device(*adapter_);
        driver_->unload();
        seam_reset();
    }

    host::Machine& machine() { return machine_; }
    host::Adapter& adapter() { return *adapter_; }
    devices::EthDataPath& datapath() { return nic_->chip().datapath(); }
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

// Lists of 8 frames per send call, completed through the DPC.
void BM_Send(benchmark::State& state) {
    Rig rig;
    const std::vector<host::Frame> frames(8, frame_of(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        rig.adapter().send(frames);
        rig.machine().run_until_idle();
        rig.adapter().release_completed_sends();
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.SetBytesProcessed(static_cast<std::int64_t>(rig.wire_bytes));
}
BENCHMARK(BM_Send)->Arg(60)->Arg(1514)->Arg(9014);

// Batches of 8 frames from the wire, indicated and returned.
void BM_Receive(benchmark::State& state) {
    Rig rig;
    const host::Frame frame = frame_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) rig.datapath().receive(frame);
        rig.machine().run_until_idle();
        rig.adapter().return_receives();
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.SetBytesProcessed(state.iterations() * 8 * state.range(0));
}
BENCHMARK(BM_Receive)->Arg(60)->Arg(1514);

}  // namespace

BENCHMARK_MAIN();
