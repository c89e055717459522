// The controller's own faults against the driver: a failed DMA transfer, a lost interrupt, a register reading all
// ones. The adapter loses no request over them, comes back through its hang check and reset where the chip needs
// one, and halts clean.
#include <cstring>

#include "datapath_fixture.h"

namespace device_faults_test {

using devices::EthDeviceFaults;

class DeviceFaultsTest : public eth_test::DataPathTest {
protected:
    explicit DeviceFaultsTest(host::MachineConfig config = {}) : DataPathTest(config) {}
    std::size_t indicated() { return adapter->receives().size(); }
    // Receives frames until one is indicated (at most `tries`); the count received.
    std::size_t receive_until_indicated(std::size_t tries) {
        const std::size_t before = indicated();
        for (std::size_t n = 1; n <= tries; ++n) {
            datapath().receive(eth_test::plain_frame(90, static_cast<UCHAR>(n), station()));
            machine.run_until_idle();
            if (indicated() != before) return n;
        }
        return 0;
    }
    std::array<UCHAR, 6> station() {
        std::array<UCHAR, 6> s{};
        std::memcpy(s.data(), context()->mac_addr, 6);
        return s;
    }
};

// A failed transfer stops that way of the chip's DMA and shows in its status register: the send that needed it, or
// the frame that was being received, does not get through. The hang check sees the status and asks for a reset,
// which hands the stuck send back once and clears the error; frames pass both ways after it.
TEST_F(DeviceFaultsTest, AFailedDmaTransferEndsInAResetThatRecoversTheController) {
    for (const EthDeviceFaults::DmaWay way : {EthDeviceFaults::DmaWay::read, EthDeviceFaults::DmaWay::write}) {
        const bool read = way == EthDeviceFaults::DmaWay::read;
        SCOPED_TRACE(read ? "read" : "write");
        eth_test::default_keywords();
        eth_test::keywords().kw_EnableRecovery = 1;
        start(eth_test::board(eth_test::kVelka));
        nic->faults().fail_dma(way);
        if (read) {
            adapter->send({eth_test::plain_frame(80, 1)});
        } else {
            datapath().receive(eth_test::plain_frame(90, 1, station()));
        }
        machine.run_until_idle();
        ASSERT_TRUE(nic->faults().fired(0));
        EXPECT_EQ(nic->register_value(read ? 0x4804 : 0x4C04), 1u);
        EXPECT_EQ(wire.size(), 0u);
        EXPECT_EQ(indicated(), 0u);
        EXPECT_EQ(adapter->check_for_hang(), TRUE);
        EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
        machine.run_until_idle();
        EXPECT_EQ(nic->register_value(0x4804), 0u);
        EXPECT_EQ(nic->register_value(0x4C04), 0u);
        EXPECT_EQ(adapter->outstanding_sends(), 0u) << "the stuck send came back";
        EXPECT_EQ(adapter->check_for_hang(), FALSE);
        const std::size_t sent_before = wire.size();
        adapter->send({eth_test::plain_frame(80, 2)});
        machine.run_until_idle();
        EXPECT_EQ(wire.size(), sent_before + 1);
        EXPECT_EQ(receive_until_indicated(1), 1u);
        finish();
        wire.clear();
    }
}

// A status-block write that fails leaves the chip counting a tag the host never saw, and the chip interrupts again
// at every acknowledgement of the older tag the host holds, all at one instant. The driver takes five such
// interrupts, then holds the vector off so that time moves on; the error it read asks the next hang check for the
// reset, and frames pass after it.
class StaleStatusTest : public DeviceFaultsTest {
protected:
    static host::MachineConfig short_loop_limit() {
        host::MachineConfig config;
        config.max_events_per_run = 100'000;  // a live loop shows at once
        return config;
    }
    StaleStatusTest() : DeviceFaultsTest(short_loop_limit()) {}
};

TEST_F(StaleStatusTest, AFailedStatusBlockWriteHoldsTheVectorOffInsteadOfInterruptingForEver) {
    eth_test::default_keywords();
    eth_test::keywords().kw_UseTaggedStatus = 1;
    eth_test::keywords().kw_GenTimeoutMs = 0;
    plug(eth_test::board(eth_test::kVelka));
    // The first block goes up with the initialisation; the second, with the link attention, is lost.
    nic->faults().fail_dma(EthDeviceFaults::DmaWay::write, 2);
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    AdapterContext* ctx = context();
    datapath().connect([this](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
    const std::uint64_t dpcs = interrupt()->dpc_calls;
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    set_packet_filter(0x1 | 0x8);
    machine.advance(5'000'000);
    ASSERT_TRUE(nic->faults().fired(0));
    EXPECT_EQ(nic->register_value(0x4C04), 1u);
    EXPECT_EQ(nic->chip().rings().status_tag(), 2u);
    EXPECT_EQ(ctx->status_block[4], 1u) << "the host's block holds the first tag";
    EXPECT_EQ(interrupt()->dpc_calls - dpcs, 6u) << "the first tag's DPC, then five for nothing";
    EXPECT_EQ(ctx->storm_count, 1);
    EXPECT_EQ(ctx->hold_off, 1);
    machine.advance(10'000'000);
    EXPECT_EQ(interrupt()->dpc_calls - dpcs, 11u) << "five more after the 10 ms hold-off";
    EXPECT_EQ(ctx->storm_count, 2);
    EXPECT_EQ(adapter->check_for_hang(), TRUE) << "the DMA error the storm found";
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(nic->register_value(0x4C04), 0u);
    EXPECT_EQ(ctx->indicated_link_state, LINK_STATE_UP);
    EXPECT_EQ(adapter->check_for_hang(), FALSE);
    EXPECT_EQ(receive_until_indicated(1), 1u);
    finish();
}

// An interrupt that never arrives, and a line interrupt whose state register reads all ones in the interrupt
// routine (not ours, as a removed device would read): the frame waits in its ring and goes up with the next
// interrupt's, in order, none lost or indicated twice.
TEST_F(DeviceFaultsTest, AFrameWhoseInterruptIsMissedGoesUpWithTheNext) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "lost interrupt" : "state register reads all ones");
        eth_test::default_keywords();
        start(eth_test::board(eth_test::kLegacy3));
        if (lost) {
            nic->faults().lose_interrupt(0);
        } else {
            nic->faults().read_all_ones(0x70);
        }
        datapath().receive(eth_test::plain_frame(90, 1, station()));
        machine.run_until_idle();
        EXPECT_TRUE(nic->faults().fired(0));
        EXPECT_EQ(indicated(), 0u);
        datapath().receive(eth_test::plain_frame(91, 2, station()));
        machine.run_until_idle();
        ASSERT_EQ(indicated(), 2u);
        EXPECT_EQ(adapter->receives()[0].frames.at(0).size(), 90u);
        EXPECT_EQ(adapter->receives()[1].frames.at(0).size(), 91u);
        finish();
    }
}

}  // namespace device_faults_test
