// Edges of the chip layer that the wider tests pass by: the receive low mark, the Hoska port bit, pause resolution.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/chip_probe.h"
#include "chip/hw_init.h"
#include "chip/link.h"
#include "chip/ring_setup.h"
#include "chip_bench.h"
#include "miniport/interrupts.h"

namespace {

using chip_test::ChipBench;

struct InitBench : ChipBench {
    explicit InitBench(std::uint16_t id, std::uint32_t phy = 0x2A00C030)
        : ChipBench(chip_test::board_with_phy(id, 0x001, phy)) {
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

// "MaxRxFrameLowMark" is capped at 2; the MSI-X families take 1 from a transmit MTU of 1536 on.
TEST(ChipEdges, TheReceiveLowMarkIsCappedAndFollowsTheMtuOnTheNewerFamilies) {
    struct Row {
        std::uint16_t device;
        ULONG keyword, mtu;
        std::uint32_t expected;
    };
    for (Row row : {Row{0x4640, 3, 9000, 2}, Row{0x4640, 2, 9000, 2}, Row{0x4640, 1, 9000, 1},
                    Row{0x4700, 3, 1535, 2}, Row{0x4700, 3, 1536, 1}, Row{0x4700, 0, 1536, 1},
                    Row{0x4700, 2, 1514, 2}}) {
        InitBench bench(row.device);
        bench.ctx()->kw_MaxRxFrameLowMark = row.keyword;
        bench.ctx()->kw_TxMtu = row.mtu;
        ASSERT_EQ(init_rings(bench.ctx()), 0u);
        EXPECT_EQ(bench.device().register_value(0x504), row.expected)
            << std::hex << row.device << std::dec << " keyword " << row.keyword << " mtu " << row.mtu;
    }
}

// Hoska alone sets bit 26 of register 0x7c04 at the end of the initialisation.
TEST(ChipEdges, OnlyHoskaGetsThePortControlBit) {
    for (std::uint16_t device : {std::uint16_t{0x4760}, std::uint16_t{0x4700}}) {
        InitBench bench(device, sarv_ids::kPhyHoskaGigA);  // known to every family
        const std::uint32_t before = bench.device().register_value(0x7c04) & ~0x4000000u;
        bench.device().set_register(0x7c04, before);
        ASSERT_EQ(init_rings(bench.ctx()), 0u);
        const bool hoska = device == 0x4760;
        EXPECT_EQ(bench.device().register_value(0x7c04) & 0x4000000u, hoska ? 0x4000000u : 0u) << std::hex << device;
        EXPECT_EQ(bench.device().register_value(0x7c04) & ~0x4000000u, before) << "other bits kept";
    }
}

}  // namespace
