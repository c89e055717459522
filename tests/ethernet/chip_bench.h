// Chip-layer test bench: a machine, the simulated controller on the PCI bus, and an adapter record bound to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link.h"
#include "sarv_ids.h"
#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/pci_bus.h"
#include "common/adapter.h"
#include "miniport/driver_entry.h"
#include "miniport/interrupts.h"
#include "platform/event.h"
#include "platform/pool.h"
#include "platform/spinlock.h"

namespace chip_test {

// The request bit a driver function asks the management processor for a lock with (function 0 and the locks
// every function shares).
constexpr std::uint32_t kDriverLockBit = 0x1000;

inline devices::EthBoard board_of(std::uint16_t device_id, std::uint32_t revision = 0x001) {
    auto board = devices::board_for(device_id, revision);
    EXPECT_TRUE(board.has_value()) << "no device " << device_id;
    return board.value_or(devices::EthBoard{});
}

// Puts the PHY with this identifier into MII registers 2 and 3 of the board.
inline void give_phy(devices::EthBoard& board, std::uint32_t phy_id) {
    board.chip.phy.id2 = sarv_ids::phy_mii2_of(phy_id);
    board.chip.phy.id3 = sarv_ids::phy_mii3_of(phy_id);
}

inline devices::EthBoard board_with_phy(std::uint16_t device_id, std::uint32_t revision, std::uint32_t phy_id) {
    auto board = board_of(device_id, revision);
    give_phy(board, phy_id);
    return board;
}

// One function of a chip, driven through a bare adapter record (no driver loaded).
class ChipFunction {
public:
    ChipFunction(host::NdisHost& ndis, const devices::EthBoard& board) {
        device = std::make_unique<devices::EthController>(board);
        adapter = &ndis.add_adapter();
        host::PciBus::current().bind_adapter(adapter->handle(), device->slot());
        ctx = static_cast<AdapterContext*>(NdisAllocateMemoryWithTagPriority(
            adapter->handle(), sizeof(AdapterContext), make_tag("SRVX"), HighPoolPriority));
        NdisZeroMemory(ctx, sizeof(*ctx));
        ctx->adapter_handle = adapter->handle();
        ctx->AdapterState = ADAPTER_STATE_INITIALISING;
        ctx->device_power_state = 1;
        InitializeListHead(&ctx->deferred_work);
        record_queue_init(&ctx->resource_stack, RECORD_QUEUE_CAPACITY);
        record_queue_init(&ctx->free_records, RECORD_QUEUE_CAPACITY);
        record_queue_init(&ctx->tx_coalesce_queue, TX_COALESCE_QUEUE_CAPACITY);
        record_queue_init(&ctx->lso_coalesce_queue, LSO_COALESCE_QUEUE_CAPACITY);
        // Every lock and event an initialise sets up, so that the interleaved runs see them as the driver does.
        for (NDIS_SPIN_LOCK* lock : {&ctx->adapter_lock, &ctx->phy_lock, &ctx->phy_apd_lock, &ctx->coalescing_lock,
                                     &ctx->rx_free_lock, &ctx->filter_lock, &ctx->vmq_lock, &ctx->send_mailbox_lock,
                                     &ctx->reg_window_lock, &ctx->link_work_lock}) {
            NdisAllocateSpinLock(lock);
        }
        for (TxSendQueue& queue : ctx->send_queues) KeInitializeSpinLock(&queue.lock);
        NdisInitializeEvent(&ctx->receives_returned);
    }
    ~ChipFunction() { release(); }
    ChipFunction(const ChipFunction&) = delete;
    ChipFunction& operator=(const ChipFunction&) = delete;

    // Gives back every recorded resource and the record (as halt does).
    void release() {
        if (ctx == nullptr) return;
        adapter_release(ctx);
        ctx = nullptr;
        host::PciBus::current().unbind_adapter(adapter->handle());
    }

    devices::EthChipBlocks& chip() { return device->chip(); }

    std::unique_ptr<devices::EthController> device;
    host::Adapter* adapter = nullptr;
    AdapterContext* ctx = nullptr;
};

class ChipBench {
public:
    explicit ChipBench(const devices::EthBoard& board) {
        NdisAllocateSpinLock(&driver_globals.multi_function_chip_lock);
        NdisAllocateSpinLock(&driver_globals.legacy_chip_lock);
        driver_globals.boot_table = nullptr;
        primary = std::make_unique<ChipFunction>(ndis, board);
    }
    ~ChipBench() {
        primary.reset();
    }

    devices::EthController& device() { return *primary->device; }
    devices::EthChipBlocks& chip() { return primary->chip(); }
    AdapterContext* ctx() { return primary->ctx; }
    std::uint64_t now() const { return machine.now_ns(); }

    // Register writes the driver made (in the device's trace) from index `from` on.
    std::vector<devices::RegisterWrite> writes_since(std::size_t from) {
        const auto& trace = device().write_trace();
        return {trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end()};
    }

    host::Machine machine;
    host::NdisHost ndis{machine};
    std::unique_ptr<ChipFunction> primary;
};

// A probed chip with its DMA channel and a small set of receive buffers; init_rings runs the initialisation.
struct InitBench : ChipBench {
    explicit InitBench(std::uint16_t device_id, std::uint32_t revision = 0x001, std::uint32_t phy_id = 0x2A00C030)
        : InitBench(board_with_phy(device_id, revision, phy_id)) {}
    explicit InitBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        EXPECT_EQ(register_sg_dma(ctx()), 0u);
        AdapterContext* c = ctx();
        c->send_ring_count = 1;
        c->kw_ReceiveBuffers = 16;
        c->kw_RxJumboDescCnt = 4;
        c->jumbo_buf_size = 9024;
        c->total_rx_desc = 20;
        device().clear_traces();
    }
};

// A probed, running chip with automatic speed and flow control; the link helpers set its state or bring it up.
struct LinkBench : ChipBench {
    explicit LinkBench(std::uint16_t device_id, std::uint32_t revision = 0x001, std::uint32_t phy_id = 0x2A00C031)
        : LinkBench(board_with_phy(device_id, revision, phy_id)) {}
    explicit LinkBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        AdapterContext* c = ctx();
        c->AdapterState = ADAPTER_STATE_RUNNING;
        c->kw_MpTuning = KEYWORD_NOT_SET;
        c->kw_FlowControl = 0x80000000;
        c->speed_duplex_setting = 0;
        device().clear_traces();
    }
    void link(ULONG state, ULONG speed, ULONG duplex) {
        ctx()->link_state.state = state;
        ctx()->link_state.speed = speed;
        ctx()->link_state.duplex = duplex;
    }
    // Sets the link up, lets the two ends negotiate, and sets it up again (as the link interrupt would).
    void settle() {
        link_setup_dispatch(ctx());
        machine.stall(20'000'000);
        link_setup_dispatch(ctx());
    }
    std::uint32_t last_write(std::uint32_t reg) {
        const auto values = device().writes_to(reg);
        return values.empty() ? 0 : values.back();
    }
};

}  // namespace chip_test
