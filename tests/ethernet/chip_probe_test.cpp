// The chip probe against simulated boards: identity, PHY, port type, addresses and refusals.
#include <gtest/gtest.h>

#include "chip/chip_probe.h"
#include "chip_bench.h"

namespace {

using chip_test::board_of;
using chip_test::ChipBench;

TEST(ChipProbe, Smoke) {
    auto board = board_of(0x4700, 0x001);
    board.chip.phy = {sarv_ids::phy_mii2_of(0x2A00C020), sarv_ids::phy_mii3_of(0x2A00C021)};
    ChipBench bench(board);
    EXPECT_EQ(hw_probe(bench.ctx()), 0u);
    EXPECT_EQ(bench.ctx()->chip_rev_id, 0x10001u);
    EXPECT_EQ(bench.ctx()->phy_id, 0x2A00C021u);
}

}  // namespace
