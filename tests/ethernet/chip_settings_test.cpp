// Adapter settings of the probe: frame sizes, buffer counts, LED mode, DMA control, wake speed, gigabit, ASF.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "chip/adapter_settings.h"
#include "chip/chip_probe.h"
#include "chip/phy.h"
#include "chip_bench.h"

namespace chip_settings_test {

using chip_test::board_of;
using chip_test::ChipBench;

// Builds the board for device and revision through board_of, then gives its PHY both identifier
// words from the same 32-bit value, so every test here probes the same PHY unless it overrides
// them.
devices::EthBoard settings_board(std::uint16_t device, std::uint32_t revision = 0x001) {
    auto board = board_of(device, revision);
    board.chip.phy.id2 = sarv_ids::phy_mii2_of(0x2A00C010);
    board.chip.phy.id3 = sarv_ids::phy_mii3_of(0x2A00C010);
    return board;
}

// The probe's settings stages again on a probed chip, with keywords set as the reader would have.
void settle(AdapterContext* ctx, const std::function<void(AdapterContext*)>& keywords) {
    // Code defaults go first and the keyword callback after, so the reader's values overwrite the
    // defaults rather than the reverse; calling the callback first would lose its settings.
    settings_code_defaults(ctx);
    keywords(ctx);
    // A fresh zeroed BootCandidates on each call keeps candidates from an earlier settle out of
    // settings_derived; settings_boot_config fills it, settings_derived reads it after the ASF
    // decision.
    BootCandidates boot{};
    settings_boot_config(ctx, &boot);
    settings_asf_decision(ctx);
    settings_derived(ctx, boot);
    settings_final(ctx);
}

// Probes in the constructor and expects 0, so each row starts from a fully probed chip and settle
// only reruns the settings stages on top of it.
struct SettingsBench : ChipBench {
    explicit SettingsBench(const devices::EthBoard& board) : ChipBench(board) { EXPECT_EQ(hw_probe(ctx()), 0u); }
};

TEST(ChipSettings, FrameSizesAndJumboBuffers) {
    struct Row {
        ULONG rx_mtu;
        ULONG expect_rx_mtu;
        ULONG expect_tx_mtu;
        ULONG expect_buffer;
        ULONG expect_jumbo_descriptors;
    };
    // Below 1529 there are no jumbo frames (1514 stays, 1515 to 1528 become 1528); from 1529 the frame gains its 14
    // header bytes and a jumbo buffer of (size + 39) rounded down to 32 bytes, up to 10240.
    for (Row row : {Row{1514, 1514, 1514, 0, 0}, Row{1515, 1528, 1514, 0, 0}, Row{1520, 1528, 1514, 0, 0},
                    Row{1528, 1528, 1514, 0, 0}, Row{1529, 1543, 1543, 1568, 50}, Row{9000, 9014, 9014, 9024, 50},
                    Row{10218, 10232, 10232, 10240, 50}, Row{10219, 4088, 4088, 4096, 50},
                    Row{10300, 4088, 4088, 4096, 50}}) {
        // A new bench per row keeps the settings of one row out of the next.
        SettingsBench bench(settings_board(0x4610));
        bench.chip().phy().clear_trace();
        settle(bench.ctx(), [&](AdapterContext* ctx) { ctx->kw_RxMtu = row.rx_mtu; });
        AdapterContext* ctx = bench.ctx();
        EXPECT_EQ(ctx->kw_RxMtu, row.expect_rx_mtu) << row.rx_mtu;
        EXPECT_EQ(ctx->kw_TxMtu, row.expect_tx_mtu) << row.rx_mtu;
        EXPECT_EQ(ctx->jumbo_buf_size, row.expect_buffer) << row.rx_mtu;
        EXPECT_EQ(ctx->kw_RxJumboDescCnt, row.expect_jumbo_descriptors) << row.rx_mtu;
        // Every row expects 200 more than the jumbo descriptor count, so only the jumbo part of
        // the receive total changes with the MTU.
        EXPECT_EQ(ctx->total_rx_desc, row.expect_jumbo_descriptors + 200) << row.rx_mtu;
        const bool jumbo = row.expect_buffer != 0;
        // peek reads the register as it stands after settle, so this checks the final bit rather
        // than whether a write happened.
        EXPECT_EQ((bench.chip().phy().peek(PHY_EXT_CONTROL) & 1) != 0, jumbo) << "jumbo frames set PHY 16 bit 0";
    }
}

TEST(ChipSettings, BufferCountsAndTransmitBufferSize) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        ULONG transmit_buffers, tx_buffer_size;
        ULONG expect_transmit_buffers, expect_tx_buffer_size;
    };
    // The rows show 0 and 700 transmit buffers both ending as 600 while 300 is kept, and a buffer
    // size of 100 becoming 96, 20 becoming 64 and 1000 becoming 512. A size of 0 stays 0 on 0x4610
    // but becomes 64 on 0x4620.
    for (Row row : {Row{0x4610, 1, 0, 100, 600, 96}, Row{0x4610, 1, 700, 20, 600, 64}, Row{0x4610, 1, 300, 1000, 300, 512},
                    Row{0x4610, 1, 600, 0, 600, 0}, Row{0x4620, 0x001, 600, 0, 600, 64}}) {
        SettingsBench bench(settings_board(row.device, row.revision));
        settle(bench.ctx(), [&](AdapterContext* ctx) {
            ctx->kw_TransmitBuffers = row.transmit_buffers;
            ctx->kw_TxBufferSize = row.tx_buffer_size;
        });
        EXPECT_EQ(bench.ctx()->kw_TransmitBuffers, row.expect_transmit_buffers);
        EXPECT_EQ(bench.ctx()->kw_TxBufferSize, row.expect_tx_buffer_size) << row.tx_buffer_size;
    }
}

TEST(ChipSettings, LedModeFromTheBootConfiguration) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        bool signature;
        std::uint32_t d38;
        ULONG expect_led;
        bool expect_phy_write;
    };
    // Only revision 0x101 with boot word 0x8000 expects the extra PHY write. Without the signature
    // the boot word has no effect and the mode is 0x800.
    for (Row row : {Row{0x4640, 0x000, true, 0x8000, 0x4000, false}, Row{0x4640, 0x001, true, 0x8000, 0x4000, false},
                    Row{0x4640, 0x101, true, 0x8000, 0x5800, true}, Row{0x4640, 0x101, true, 0x18000, 0x9800, false},
                    Row{0x4640, 0x000, true, 0x18000, 0x8000, false}, Row{0x4640, 0x101, true, 0x10000, 0x2000, false},
                    Row{0x4640, 0x101, true, 0x8, 0x1000, false}, Row{0x4640, 0x101, false, 0x8000, 0x800, false}}) {
        auto board = settings_board(row.device, row.revision);
        board.chip.boot_signature = row.signature;
        board.chip.boot_d38 = row.d38;
        SettingsBench bench(board);
        EXPECT_EQ(bench.ctx()->kw_LedMode, row.expect_led) << std::hex << row.revision << " " << row.d38;
        EXPECT_EQ(bench.ctx()->bootcode_config_valid, row.signature ? 1 : 0);
        // The PHY reset of the probe writes the same word once more when the LED configuration is 0x8000.
        int writes = 0;
        for (const auto& access : bench.chip().phy().trace()) {
            // Only writes of that exact word to register 28 count; reads and other values are
            // ignored.
            if (access.write && access.reg == 28 && access.value == 0xa410) ++writes;
        }
        // The reset write is counted apart, so the row for revision 0x000 with 0x8000 expects one
        // write in total and the row for revision 0x101 with 0x8000 expects two.
        const int by_reset = row.signature && row.d38 == 0x8000 ? 1 : 0;
        EXPECT_EQ(writes, (row.expect_phy_write ? 1 : 0) + by_reset) << std::hex << row.revision;
    }
}

TEST(ChipSettings, WithoutTheSignatureUseEepromInfoChangesNothing) {
    auto board = settings_board(0x4640, 0x201);
    board.chip.phy.id2 = sarv_ids::phy_mii2_of(0x2A00B000);  // unknown PHY
    board.chip.phy.id3 = sarv_ids::phy_mii3_of(0x2A00B000);
    board.chip.boot_signature = false;
    // A plain ChipBench rather than SettingsBench, because the keyword has to be set before
    // hw_probe runs, and SettingsBench probes in its constructor.
    ChipBench bench(board);
    bench.primary->adapter->keywords().set_int("UseEepromInfo", 1);
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    EXPECT_EQ(bench.ctx()->phy_id, 0x2A00C0F0u) << "left unknown, then generic";
    EXPECT_EQ(bench.ctx()->wol_capable, 0);
}

TEST(ChipSettings, DmaControlAndModerationThresholdByBus) {
    struct Row {
        std::uint16_t device;
        std::uint32_t pci_state;
        ULONG one_dma;
        ULONG expect_dma;
        ULONG expect_threshold;
    };
    for (Row row : {Row{0x4640, 0x6, KEYWORD_NOT_SET, 0x763f0000, 20000}, Row{0x4640, 0xe, KEYWORD_NOT_SET, 0x763f0000, 25000},
                    Row{0x4620, 0x2, KEYWORD_NOT_SET, 0x761f0000, 45000}, Row{0x4700, 0x2, KEYWORD_NOT_SET, 0x380000, 45000},
                    Row{0x4640, 0x2, 1, 0x761b4000, 45000}, Row{0x4690, 0x2, 1, 0x761b8000, 45000}}) {
        auto board = settings_board(row.device);
        // Register 0x70 is set before the bench is built, so the probe reads this bus state; the
        // rows give 0x4640 thresholds of 20000, 25000 and 45000 for states 0x6, 0xe and 0x2.
        board.chip.registers[0x70] = row.pci_state;
        SettingsBench bench(board);
        // KEYWORD_NOT_SET leaves the choice to the code; setting OneDmaAtOnce to 1 changes the
        // expected DMA word on both 0x4640 and 0x4690.
        settle(bench.ctx(), [&](AdapterContext* ctx) { ctx->kw_OneDmaAtOnce = row.one_dma; });
        EXPECT_EQ(bench.ctx()->dma_rw_ctrl, row.expect_dma) << std::hex << row.device << " " << row.pci_state;
        EXPECT_EQ(bench.ctx()->moderation_rate_threshold, row.expect_threshold);
    }
}

TEST(ChipSettings, WakeSpeedChosenByTheProbe) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        std::uint16_t subsystem;
        ULONG expect;
    };
    for (Row row : {Row{0x4640, 0x001, 0x4640, 2}, Row{0x4670, 0x001, 0x4670, 1}, Row{0x4600, 0x100, 0x4600, 1},
                    Row{0x4670, 0x001, 0x9201, 2}}) {
        auto board = settings_board(row.device, row.revision);
        board.subsystem_id = row.subsystem;
        SettingsBench bench(board);
        EXPECT_EQ(bench.ctx()->kw_WolSpeed, row.expect) << std::hex << row.device;
        // The preset stays 0 in every row, while the copy always equals the speed that was chosen.
        EXPECT_EQ(bench.ctx()->wol_speed_preset, 0u);
        EXPECT_EQ(bench.ctx()->wol_speed_copy, row.expect);
    }
}

// Families 0 and 7 on a board of the LED-mode subsystem vendor take LED mode 0x1000; the same number as the subsystem
// identifier, or another family, does not.
TEST(ChipSettings, LedModeOfTheSubsystemVendor) {
    struct Row {
        std::uint16_t device;
        std::uint16_t subsystem_vendor, subsystem;
        bool vendor_mode;
    };
    for (Row row : {Row{0x4670, 0x1F3E, 0x4670, true}, Row{0x4600, 0x1F3E, 0x4600, true},
                    Row{0x4670, sarv_ids::kVendorId, 0x1F3E, false}, Row{0x4640, 0x1F3E, 0x4640, false}}) {
        auto board = settings_board(row.device, 0x101);
        board.subsystem_vendor_id = row.subsystem_vendor;
        board.subsystem_id = row.subsystem;
        SettingsBench bench(board);
        if (row.vendor_mode) {
            EXPECT_EQ(bench.ctx()->kw_LedMode, 0x1000u) << std::hex << row.device;
        } else {
            // Only the inequality is checked; the test does not fix the mode these boards take
            // instead.
            EXPECT_NE(bench.ctx()->kw_LedMode, 0x1000u) << std::hex << row.device << " " << row.subsystem;
        }
    }
}

TEST(ChipSettings, GigabitDisabledBoards) {
    struct Row {
        std::uint16_t device;
        std::uint16_t subsystem;
        std::uint32_t local_control;
        UCHAR expect;
    };
    for (Row row : {Row{0x46C0, 0x46C0, 0, 1}, Row{0x4642, 0x4642, 0, 1}, Row{0x4611, 0x4611, 0, 1},
                    Row{0x4640, 0x9203, 0, 1}, Row{0x4640, 0x9203, 0x400, 0}, Row{0x4640, 0x4640, 0, 0}}) {
        auto board = settings_board(row.device);
        board.subsystem_id = row.subsystem;
        board.chip.registers[0x6808] = row.local_control;
        SettingsBench bench(board);
        EXPECT_EQ(bench.ctx()->gig_disabled, row.expect) << std::hex << row.device << " " << row.subsystem;
    }
}

TEST(ChipSettings, AsfFromTheBootCodeTakesItsBufferPool) {
    auto board = settings_board(0x4640, 0x101);
    board.chip.boot_config = 0x80;  // ASF enabled
    // The probe takes the pool base from 0x4408 and the size from 0x440c unchanged, as the
    // expectations below show.
    board.chip.registers[0x4408] = 0x12000;
    board.chip.registers[0x440c] = 0x6000;
    SettingsBench bench(board);
    EXPECT_EQ(bench.ctx()->kw_EnableAsf, 1u);
    EXPECT_EQ(bench.ctx()->nic_pool_base, 0x12000u);
    EXPECT_EQ(bench.ctx()->nic_pool_size, 0x6000u);
    EXPECT_EQ(bench.ctx()->apd_active, 0u) << "auto-power-down only without ASF";
}

TEST(ChipSettings, CoalescingDefaultsFollowTaggedStatus) {
    SettingsBench bench(settings_board(0x4640));
    // Leaving tagged status unset makes it 1, and with it come the coalescing values checked
    // below.
    settle(bench.ctx(), [](AdapterContext* ctx) { ctx->kw_UseTaggedStatus = KEYWORD_NOT_SET; });
    AdapterContext* ctx = bench.ctx();
    EXPECT_EQ(ctx->kw_UseTaggedStatus, 1u);
    EXPECT_EQ(ctx->kw_RxCoalescingTicksDuringInt, 1u);
    EXPECT_EQ(ctx->kw_TxCoalescingTicksDuringInt, 200u);
    EXPECT_EQ(ctx->kw_RxMaxCoalescedFramesDuringInt, 1u);
    EXPECT_EQ(ctx->kw_TxMaxCoalescedFramesDuringInt, 35u);
    EXPECT_EQ(ctx->kw_RxAltCoalescingTicks, 400u);
    EXPECT_EQ(ctx->coalesce_mode_bits, 0x500u) << "clear ticks on send descriptors by default";

    // The second settle starts again from the code defaults, so the tagged status set by the first
    // run does not carry over. InterruptModeration, set to 1 here, ends as 0 along with the
    // transmit ticks.
    settle(ctx, [](AdapterContext* c) { c->kw_InterruptModeration = 1; });
    EXPECT_EQ(ctx->kw_UseTaggedStatus, 0u) << "the code default is untagged";
    EXPECT_EQ(ctx->kw_InterruptModeration, 0u);
    EXPECT_EQ(ctx->kw_TxCoalescingTicksDuringInt, 0u);
}

TEST(ChipSettings, ThirtyTwoBitDmaBoard) {
    {
        auto board = settings_board(0x4631);
        // On 0x4631 with this register set, the limit expected is 32-bit and the address check
        // stays off; 0x4630 revision 0x002 without it gets the full 64-bit limit and the check.
        board.chip.registers[0x6804] = 0x10000;
        SettingsBench bench(board);
        EXPECT_EQ(bench.ctx()->dma_address_limit, 0xffffffffull);
        EXPECT_EQ(bench.ctx()->sg_no_address_check, 0u);
        EXPECT_EQ(bench.ctx()->kw_InterruptModeration, 0u);
    }
    SettingsBench other(settings_board(0x4630, 0x002));
    EXPECT_EQ(other.ctx()->dma_address_limit, ~0ull);
    EXPECT_EQ(other.ctx()->sg_no_address_check, 1u);
}

// Configuration versions 1 to 4 take the wake capability from NIC memory 0xd34 bit 0 alone; other versions from
// the boot word's bit 6 or the board flags, neither of which this board has.
TEST(ChipSettings, WakeCapabilityFromTheBootBlockForVersionsOneToFour) {
    for (const auto& [version, capable] : {std::pair<std::uint32_t, ULONG>{0, 0}, {1, 1}, {4, 1}, {5, 0}}) {
        SCOPED_TRACE(version);
        auto board = settings_board(0x4610);
        board.chip.boot_version = version;
        board.chip.boot_d34 = 1;
        SettingsBench bench(board);
        // Cleared after the probe, so the value checked comes only from the settle below.
        bench.ctx()->wol_capable = 0;
        // The callback only has to exist; RxMtu 1514 leaves the frame sizes at their non-jumbo
        // values.
        settle(bench.ctx(), [](AdapterContext* ctx) { ctx->kw_RxMtu = 1514; });
        EXPECT_EQ(bench.ctx()->wol_capable, capable);
    }
}

}  // namespace chip_settings_test
