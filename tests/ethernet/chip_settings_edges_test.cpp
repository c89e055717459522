// The probe's settings at the edges a one-off fault would move: the jumbo threshold and the boot block's wake word.
#include <gtest/gtest.h>

#include "chip/adapter_settings.h"
#include "chip/chip_probe.h"
#include "chip_bench.h"

namespace {

using chip_test::board_of;
using chip_test::ChipBench;

devices::EthBoard settings_board(std::uint16_t device) {
    auto board = board_of(device);
    chip_test::give_phy(board, 0x2A00C010);
    return board;
}

// The settings stages run again on a probed chip with "RxMtu" set as the reader would have.
void settle(AdapterContext* ctx, ULONG rx_mtu) {
    settings_code_defaults(ctx);
    ctx->kw_RxMtu = rx_mtu;
    BootCandidates boot{};
    settings_boot_config(ctx, &boot);
    settings_asf_decision(ctx);
    settings_derived(ctx, boot);
    settings_final(ctx);
}

// Below 1529 there are no jumbo frames (1514 stays, 1515 to 1528 become 1528); from 1529 the frame gains its 14
// header bytes and a jumbo buffer of (size + 39) rounded down to 32 bytes.
TEST(ChipSettingsEdges, JumboFramesStartAt1529) {
    struct Row {
        ULONG rx_mtu, expect_rx_mtu, expect_buffer, expect_jumbo_descriptors;
    };
    for (Row row : {Row{1514, 1514, 0, 0}, Row{1515, 1528, 0, 0}, Row{1528, 1528, 0, 0}, Row{1529, 1543, 1568, 50}}) {
        SCOPED_TRACE(row.rx_mtu);
        ChipBench bench(settings_board(0x4610));
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        settle(bench.ctx(), row.rx_mtu);
        EXPECT_EQ(bench.ctx()->kw_RxMtu, row.expect_rx_mtu);
        EXPECT_EQ(bench.ctx()->jumbo_buf_size, row.expect_buffer);
        EXPECT_EQ(bench.ctx()->kw_RxJumboDescCnt, row.expect_jumbo_descriptors);
    }
}

// Configuration versions 1 to 4 take the wake capability from NIC memory 0xd34 bit 0 alone; other versions from
// the boot word's bit 6 or the board flags, neither of which this board has.
TEST(ChipSettingsEdges, WakeCapabilityFromTheBootBlockForVersionsOneToFour) {
    for (const auto& [version, capable] : {std::pair<std::uint32_t, ULONG>{0, 0}, {1, 1}, {4, 1}, {5, 0}}) {
        SCOPED_TRACE(version);
        auto board = settings_board(0x4610);
        board.chip.boot_version = version;
        board.chip.boot_d34 = 1;
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        bench.ctx()->wol_capable = 0;
        settle(bench.ctx(), 1514);
        EXPECT_EQ(bench.ctx()->wol_capable, capable);
    }
}

}  // namespace
