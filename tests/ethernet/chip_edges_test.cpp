// Edges of the chip layer the wider tests pass by: low mark, pause, EEE, clock PM, MAC stop, straps, locks, wake words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "chip/adapter_settings.h"
#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/hw_init.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/nvram.h"
#include "chip/ring_setup.h"
#include "chip/serdes_link.h"
#include "chip_bench.h"
#include "miniport/interrupts.h"
#include "platform/ndis_timer.h"

namespace chip_edges_test {

using chip_test::ChipBench;
using chip_test::InitBench;
using chip_test::LinkBench;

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
        InitBench bench(device, 0x001, sarv_ids::kPhyHoskaGigA);  // known to every family
        const std::uint32_t before = bench.device().register_value(0x7c04) & ~0x4000000u;
        bench.device().set_register(0x7c04, before);
        ASSERT_EQ(init_rings(bench.ctx()), 0u);
        const bool hoska = device == 0x4760;
        EXPECT_EQ(bench.device().register_value(0x7c04) & 0x4000000u, hoska ? 0x4000000u : 0u) << std::hex << device;
        EXPECT_EQ(bench.device().register_value(0x7c04) & ~0x4000000u, before) << "other bits kept";
    }
}

// EEE after a link change: only an automatic setting with the link up at 100 or 1000 writes the idle time; a forced
// setting, a link down or 10 Mb/s clear bit 7 of 0x36b0 and stop there.
TEST(ChipEdges, EeeFollowsTheLinkOnlyUnderAutomaticSpeed) {
    struct Row {
        ULONG setting, state, speed;
        std::vector<std::uint32_t> tx_lpi;
    };
    const Row rows[] = {
        {0, 4, LINK_SPEED_1000, {0x19d}},
        {0, 4, LINK_SPEED_100, {900}},
        {0, 4, LINK_SPEED_10, {}},
        {0, 5, LINK_SPEED_1000, {}},
        {6, 4, LINK_SPEED_100, {}},
        {0xff02, 4, LINK_SPEED_1000, {}},
    };
    for (const Row& row : rows) {
        LinkBench bench(0x4700);
        AdapterContext* ctx = bench.ctx();
        ctx->kw_EEE = 1;
        ctx->speed_duplex_setting = row.setting;
        bench.link(row.state, row.speed, LINK_DUPLEX_FULL);
        bench.device().set_register(0x36b0, bench.device().register_value(0x36b0) | 0x80);
        bench.device().clear_traces();
        link_state_update(ctx, 0);
        EXPECT_EQ(bench.device().writes_to(0x36d0), row.tx_lpi)
            << std::hex << "setting " << row.setting << " state " << row.state << " speed " << row.speed;
        if (row.tx_lpi.empty()) {
            EXPECT_EQ(bench.device().register_value(0x36b0) & 0x80, 0u);
        }
    }
}

// Resolution with "*FlowControl" automatic: both pause bits local give receive and transmit against a pausing partner,
// receive only against an asymmetric one; asymmetric alone gives transmit only against a partner with both bits.
TEST(ChipEdges, PauseResolutionCornersWithBothEndsAdvertising) {
    LinkBench bench(0x4640, 0x201, 0x2A00C021);
    AdapterContext* ctx = bench.ctx();
    struct Row {
        ULONG local, partner, pause;
    };
    const Row rows[] = {
        {0x800, 0x800, 0}, {0xc00, 0, 0},     {0x400, 0x400, 3}, {0x400, 0xc00, 3},
        {0x800, 0xc00, 2}, {0x800, 0x400, 0}, {0x400, 0x800, 0}, {0xc00, 0x800, 1},
        {0, 0xc00, 0},     {0xc00, 0x400, 3},
    };
    for (const Row& row : rows) {
        ctx->link_state.pause = 0;
        bench.device().clear_traces();
        EXPECT_EQ(pause_mode_apply(ctx, row.local, row.partner), 0u);
        EXPECT_EQ(ctx->link_state.pause, row.pause) << std::hex << row.local << " " << row.partner;
        EXPECT_EQ(bench.device().writes_to(0x468).back() & 4, (row.pause & 1) != 0 ? 4u : 0u);
        EXPECT_EQ(bench.device().writes_to(0x45c).back() & 0x10, (row.pause & 2) != 0 ? 0x10u : 0u);
    }
}

// Clock power management in the link control word (PCI Express capability + 0x10, bit 8) is off only while the link
// is up at 10 or 100 Mb/s half duplex.
TEST(ChipEdges, ClockPowerManagementIsOffOnlyForASlowHalfDuplexLink) {
    struct Row {
        ULONG state, speed, duplex;
        bool clock_pm;
    };
    const Row rows[] = {
        {4, LINK_SPEED_10, LINK_DUPLEX_HALF, false},  {4, LINK_SPEED_100, LINK_DUPLEX_HALF, false},
        {4, LINK_SPEED_100, LINK_DUPLEX_FULL, true},  {4, LINK_SPEED_1000, LINK_DUPLEX_HALF, true},
        {5, LINK_SPEED_10, LINK_DUPLEX_HALF, true},   {4, LINK_SPEED_10, LINK_DUPLEX_FULL, true},
    };
    for (std::uint16_t device : {std::uint16_t{0x4750}, std::uint16_t{0x4730}}) {
        for (const Row& row : rows) {
            LinkBench bench(device);
            AdapterContext* ctx = bench.ctx();
            ASSERT_NE(ctx->pcie_cap, 0u);
            ctx->pcie_clkpm_enabled = 1;
            const ULONG control = ctx->pcie_cap + 0x10;
            // Start from the opposite of the expected bit so that the update must write.
            const std::uint32_t start = bench.device().register_value(control);
            bench.device().set_register(control, row.clock_pm ? start & ~0x100u : start | 0x100u);
            bench.link(row.state, row.speed, row.duplex);
            link_state_update(ctx, 0);
            EXPECT_EQ((bench.device().register_value(control) & 0x100) != 0, row.clock_pm)
                << std::hex << device << " state " << row.state << " speed " << row.speed << " duplex " << row.duplex;
        }
    }
}

// The MAC stop gives every record parked in the receive FIFO (0xc01 slots, a ring) back to the free list, in FIFO
// order, across the wrap.
TEST(ChipEdges, MacStopReturnsParkedRecordsAcrossTheFifoWrap) {
    InitBench bench(0x4640);
    AdapterContext* ctx = bench.ctx();
    std::vector<UCHAR> storage(4 * RX_RECORD_SIZE);
    auto record = [&](ULONG i) { return reinterpret_cast<RxBuffer*>(storage.data() + i * RX_RECORD_SIZE); };
    ctx->packet_records = storage.data();
    ctx->packet_records_size = static_cast<ULONG>(storage.size());
    ctx->rx_records = record(0);
    ctx->rx_record_count = 4;
    for (ULONG i = 0; i < 4; ++i) record(i)->type = RX_RECORD_STANDARD;
    ctx->rx_free_head = ctx->rx_free_tail = nullptr;
    ctx->rx_free_count = 0;
    ctx->rx_fifo_head = 0xbff;
    ctx->rx_fifo_count = 3;
    ctx->rx_fifo[0xbff] = record(2);
    ctx->rx_fifo[0xc00] = record(0);
    ctx->rx_fifo[0] = record(3);
    ctx->rx_fifo[1] = record(1);  // beyond the count: stays parked
    mac_stop(ctx);
    std::vector<RxBuffer*> free;
    for (RxBuffer* r = ctx->rx_free_head; r != nullptr; r = r->next) free.push_back(r);
    EXPECT_EQ(free, (std::vector<RxBuffer*>{record(2), record(0), record(3)}));
    EXPECT_EQ(ctx->rx_fifo_count, 0u);
    EXPECT_EQ(ctx->rx_fifo_head, 1u);
    ctx->packet_records = nullptr;
    ctx->rx_records = nullptr;
    ctx->rx_record_count = 0;
    ctx->rx_free_head = ctx->rx_free_tail = nullptr;
    ctx->rx_free_count = 0;
}

// After the MAC stop the status block's first word and standard consumer index (0x0a) are clear; the legacy
// families other than 0xa also clear the words at 8, 0xc and 0x14, the newer ones leave them.
TEST(ChipEdges, MacStopClearsTheStatusBlockWordsOfItsFamily) {
    for (std::uint16_t device : {std::uint16_t{0x4640}, std::uint16_t{0x4700}}) {
        InitBench bench(device);
        AdapterContext* ctx = bench.ctx();
        std::vector<UCHAR> status(128, 0x5a);
        UCHAR* saved_block = ctx->status_block;
        ctx->status_block = status.data();
        UCHAR* saved_std = ctx->std_ring;
        UCHAR* saved_jumbo = ctx->jumbo_ring;
        ctx->std_ring = ctx->jumbo_ring = nullptr;
        std::vector<UCHAR> return_ring(4 * 32, 0xFF);
        UCHAR* saved_return = ctx->return_rings[0].base;
        const ULONG saved_mask = ctx->return_rings[0].mask;
        ctx->return_rings[0].base = return_ring.data();
        ctx->return_rings[0].mask = 3;
        status[0x10] = 0;
        status[0x11] = 0;
        ctx->return_rings[0].consumer = 0;
        mac_stop(ctx);
        const bool legacy = device == 0x4640;
        for (ULONG offset : {0x0u, 0x1u, 0x2u, 0x3u, 0xau, 0xbu}) EXPECT_EQ(status[offset], 0) << offset;
        for (ULONG offset : {0x8u, 0x9u, 0xcu, 0xdu, 0x14u, 0x15u}) {
            EXPECT_EQ(status[offset], legacy ? 0 : 0x5a) << std::hex << device << " offset " << offset;
        }
        for (ULONG offset : {0x6u, 0x7u, 0xeu, 0xfu, 0x16u, 0x17u}) EXPECT_EQ(status[offset], 0x5a) << offset;
        ctx->status_block = saved_block;
        ctx->std_ring = saved_std;
        ctx->jumbo_ring = saved_jumbo;
        ctx->return_rings[0].base = saved_return;
        ctx->return_rings[0].mask = saved_mask;
    }
}

// A fibre port whose link stays down under automatic speed keeps polling: each link update re-arms the 1 s link
// poll while the link timers run; a forced setting or a stopped poll leaves it alone.
TEST(ChipEdges, ADownFibreLinkReArmsItsPollOnlyUnderAutomaticSpeed) {
    struct Row {
        ULONG setting;
        UCHAR poll_stop;
        bool armed;
    };
    for (Row row : {Row{0, 0, true}, Row{6, 0, false}, Row{0, 1, false}, Row{0xff02, 0, false}}) {
        auto board = chip_test::board_of(0x46B1, 0x001);
        board.chip.serdes = true;
        LinkBench bench(board);
        AdapterContext* ctx = bench.ctx();
        ASSERT_TRUE(ctx->serdes);
        NDIS_TIMER_CHARACTERISTICS timer{};
        timer.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                        NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
        timer.AllocationTag = make_tag("SRVT");
        timer.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) {};
        timer.FunctionContext = ctx;
        ASSERT_EQ(NdisAllocateTimerObject(ctx->adapter_handle, &timer, &ctx->timers[TIMER_LINK_POLL]),
                  NDIS_STATUS_SUCCESS);
        ctx->speed_duplex_setting = row.setting;
        ctx->link_poll_stop = row.poll_stop;
        ctx->link_timers_running = 1;
        bench.link(5, 0, 0);
        ctx->indicated_link_state = 5;
        link_state_update(ctx, 0);
        EXPECT_EQ(bench.ndis.timer(ctx->timers[TIMER_LINK_POLL])->armed, row.armed)
            << std::hex << "setting " << row.setting << " poll stop " << int{row.poll_stop};
        NdisCancelTimerObject(ctx->timers[TIMER_LINK_POLL]);
    }
}

// The loopback setting puts the MAC port in MII (bits 3-2 of 0x400 = 1) on family 0xc and in GMII (2) elsewhere,
// the Hoska gigabit PHY included.
TEST(ChipEdges, CopperLoopbackPortModeByFamily) {
    struct Row {
        std::uint16_t device;
        std::uint32_t phy, port;
    };
    for (Row row : {Row{0x46C0, 0x2A00C021, 0x4}, Row{0x46B0, 0x2A00C021, 0x8}, Row{0x4640, 0x2A00C021, 0x8},
                    Row{0x4700, 0x2A00C021, 0x8}, Row{0x4760, sarv_ids::kPhyHoskaGigA, 0x8}}) {
        LinkBench bench(row.device, 0x001, row.phy);
        bench.ctx()->speed_duplex_setting = 0xffff;
        link_setup_dispatch(bench.ctx());
        const auto modes = bench.device().writes_to(0x400);
        ASSERT_FALSE(modes.empty()) << std::hex << row.device;
        for (std::uint32_t mode : modes) EXPECT_EQ(mode & 0xc, row.port) << std::hex << row.device;
    }
}

// The driver status word in "HOST" word 0x4224: 0x8001-0x8003 for wake speeds 1-3, 0x8000 for any other value.
TEST(ChipEdges, DriverStatusWordCarriesTheWakeSpeedOneToThree) {
    struct Row {
        ULONG wol_speed;
        std::uint32_t word;
    };
    for (Row row : {Row{0, 0x8000}, Row{1, 0x8001}, Row{2, 0x8002}, Row{3, 0x8003}, Row{4, 0x8000}}) {
        auto board = chip_test::board_with_phy(0x4700, 0x001, 0x2A00C010);
        board.chip.boot_config = 1u << 21;  // management firmware enabled
        ChipBench bench(board);
        AdapterContext* ctx = bench.ctx();
        ASSERT_EQ(hw_probe(ctx), 0u);
        ASSERT_NE(ctx->mproc_base, nullptr);
        devices::EthMproc& mproc = *bench.chip().mproc();
        mproc.set_word(0x4200, 0x484f5354);  // "HOST"
        mproc.set_word(0x4224, 0);
        ctx->mproc_enabled = 1;
        ctx->kw_EnableAsf = 1;
        ctx->keep_link_speed = 1;
        ctx->kw_WolSpeed = row.wol_speed;
        mproc_update_driver_state(ctx);
        EXPECT_EQ(mproc.word(0x4224), row.word) << "WolSpeed " << row.wol_speed;
    }
}

// Outside boot-block versions 1-4, bit 24 of the NVRAM board flags gives the wake capability: 0xc4 for the first
// port, 0xd4 for the second port (register 0xb8 bit 2) of a family-2 chip; other families always read 0xc4.
TEST(ChipEdges, WakeCapabilityFromTheBoardFlagsOfThePort) {
    struct Row {
        std::uint16_t device;
        bool second_port;
        std::uint32_t flags_c4, flags_d4;
        ULONG capable;
    };
    for (Row row : {Row{0x4620, true, 0, 1u << 24, 1}, Row{0x4620, true, 1u << 24, 0, 0},
                    Row{0x4620, false, 1u << 24, 0, 1}, Row{0x4620, false, 0, 1u << 24, 0},
                    Row{0x4610, true, 1u << 24, 0, 1}, Row{0x4610, true, 0, 1u << 24, 0}}) {
        auto board = chip_test::board_with_phy(row.device, 0x001, 0x2A00C010);
        board.chip.boot_version = 0;
        board.chip.nvram_words[0xc4] = row.flags_c4;
        board.chip.nvram_words[0xd4] = row.flags_d4;
        ChipBench bench(board);
        AdapterContext* ctx = bench.ctx();
        ASSERT_EQ(hw_probe(ctx), 0u);
        const std::uint32_t b8 = bench.device().register_value(0xb8) & ~4u;
        bench.device().set_register(0xb8, row.second_port ? b8 | 4 : b8);
        ctx->wol_capable = 0;
        settings_code_defaults(ctx);
        ctx->kw_RxMtu = 1514;
        BootCandidates boot{};
        settings_boot_config(ctx, &boot);
        EXPECT_EQ(ctx->wol_capable, row.capable)
            << std::hex << row.device << " second port " << row.second_port << " c4 " << row.flags_c4;
    }
}

// On the multi-function chips the SerDes strap picks the PHY address: Velka revision 0 reads register 0x3664 bit 5,
// every other revision register 0x5b4 bit 8. Set, the PHY is at function + 8; clear, at function + 1.
TEST(ChipEdges, SerdesStrapPicksThePhyAddress) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision, function, reg_3664, reg_5b4;
        ULONG phy_address;
    };
    const Row rows[] = {
        {0x4710, 0x001, 1, 0, 0x100, 9},  {0x4710, 0x001, 1, 0, 0, 2},     {0x4710, 0x001, 0, 0x20, 0, 1},
        {0x4700, 0x001, 1, 0x20, 0, 2},   {0x4700, 0x001, 1, 0, 0x100, 9}, {0x4700, 0x000, 0, 0x20, 0, 8},
        {0x4700, 0x000, 1, 0, 0x100, 2},
    };
    for (const Row& row : rows) {
        auto board = chip_test::board_with_phy(row.device, row.revision, 0x2A00C010);
        board.chip.pci_function = row.function;
        ChipBench bench(board);
        bench.device().set_register(0x3664, row.reg_3664);
        bench.device().set_register(0x5b4, row.reg_5b4);
        hw_probe(bench.ctx());
        EXPECT_EQ(bench.ctx()->phy_addr, row.phy_address)
            << std::hex << row.device << " revision " << row.revision << " function " << row.function;
    }
}

// The multi-function chips mark the PHY absent from the strap word (register 0x362c, or its copy in NIC memory 0xe00
// when tagged 0x362c): Velka bits 26-28 and Dunmo bits 25-29 equal to 3 on function 0 or 2 on function 1; Pirel
// function 0 with bit 25.
TEST(ChipEdges, StrapsMarkThePhyAbsentPerFunction) {
    struct Row {
        std::uint16_t device;
        std::uint32_t function, straps, nic_copy;
        UCHAR absent;
    };
    const Row rows[] = {
        {0x4700, 0, 3u << 26, 0, 1}, {0x4700, 0, 2u << 26, 0, 0}, {0x4700, 1, 2u << 26, 0, 1},
        {0x4700, 1, 3u << 26, 0, 0}, {0x4710, 0, 1u << 25, 0, 1}, {0x4710, 1, 1u << 25, 0, 0},
        {0x4720, 0, 3u << 25, 0, 1}, {0x4720, 1, 2u << 25, 0, 1}, {0x4720, 1, 3u << 25, 0, 0},
        {0x4720, 0, 0x13u << 25, 0, 0},
        {0x4700, 1, 0, (2u << 26) | 0x362c, 1}, {0x4700, 1, 2u << 26, (3u << 26) | 0x362c, 0},
        {0x4700, 1, 2u << 26, (3u << 26) | 0x362d, 1},
    };
    for (const Row& row : rows) {
        auto board = chip_test::board_with_phy(row.device, 0x001, 0x2A00C010);
        board.chip.pci_function = row.function;
        // The function number as the chip straps it: Velka bit 29, Pirel bits 30-31, Dunmo bit 30.
        const std::uint32_t function_bits = row.function << (row.device == 0x4700 ? 29 : 30);
        board.chip.registers[0x362c] = function_bits | row.straps;
        board.chip.nic_memory[0xe00] = row.nic_copy != 0 ? row.nic_copy | function_bits : 0;
        ChipBench bench(board);
        hw_probe(bench.ctx());
        EXPECT_EQ(bench.ctx()->pci_function, row.function);
        EXPECT_EQ(bench.ctx()->phy_absent, row.absent)
            << std::hex << row.device << " function " << row.function << " straps " << row.straps;
    }
}

// Family 6 translates NVRAM read addresses for 264-byte pages (300 -> page 1, offset 36) only for the part types
// 0x2000001 and 0x2000003 (configuration 1 AND 0x3c00003); every other type reads linearly.
TEST(ChipEdges, FamilySixTranslatesReadsOnlyForItsTwoPagedTypes) {
    struct Row {
        std::uint32_t config1;
        ULONG address;
    };
    for (Row row : {Row{0x2000001, 0x224}, Row{0x2000003, 0x224}, Row{0x2000031, 0x224}, Row{0x2000002, 300},
                    Row{0x3, 300}, Row{0x2400001, 300}, Row{0x2000000, 300}, Row{0x1000001, 300}}) {
        auto board = chip_test::board_with_phy(0x4660, 0x001, 0x2A00C010);
        board.chip.nvram.config1 = row.config1;
        ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        bench.device().set_register(0x7014, row.config1);
        EXPECT_EQ(nvram_read_address(bench.ctx(), 300), row.address) << std::hex << row.config1;
    }
}

// A link attention on Trombi revisions 0-2 (with the probe's clock flag) follows the core clock, bits 16-20 of
// register 0x3630: the prescaler bits 1-7 of 0x6804 and "LedMode" bits 19-30, written to 0x40c.
TEST(ChipEdges, TrombiLinkAttentionFollowsTheCoreClockField) {
    struct Row {
        std::uint32_t revision, clock_status;
        UCHAR flag;
        std::uint32_t prescaler, led;
    };
    const Row rows[] = {
        {0x000, 0u << 16, 1, 0x82, 0x40},   {0x001, 0x11u << 16, 1, 0x18, 0xc}, {0x002, 0x13u << 16, 1, 0xc, 6},
        {0x000, 0x15u << 16, 1, 6, 3},      {0x000, 0x17u << 16, 1, 4, 2},      {0x000, 0x12u << 16, 1, 2, 1},
        {0x000, 0x31u << 16, 1, 0x18, 0xc}, {0x000, (0x17u << 16) | 0xffff, 1, 4, 2},
    };
    for (const Row& row : rows) {
        LinkBench bench(0x4750, row.revision, sarv_ids::kPhyHoskaGigA);
        AdapterContext* ctx = bench.ctx();
        std::vector<UCHAR> status(128, 0);
        ctx->status_block = status.data();
        ctx->kw_LinkChngMode = 2;
        ctx->speed_duplex_setting = 0xfffe;  // no link set-up afterwards
        ctx->power_flag_d34_30 = row.flag;
        ctx->kw_LedMode = 0x80000005;
        status[0] = 2;
        bench.device().set_register(0x3630, row.clock_status);
        bench.device().set_register(0x6804, 0x4000001u | 0xfe);
        bench.device().clear_traces();
        default_vector_work(ctx);
        const auto misc = bench.device().writes_to(0x6804);
        ASSERT_FALSE(misc.empty()) << std::hex << row.clock_status;
        EXPECT_EQ(misc.back(), 0x4000001u | row.prescaler) << std::hex << row.clock_status;
        EXPECT_EQ(bench.device().writes_to(0x40c).back(), 0x80000005u | (row.led << 19));
        ctx->status_block = nullptr;
    }
    // Revision 3, or revision 0 without the flag: nothing changes.
    for (auto [revision, flag] : {std::pair<std::uint32_t, UCHAR>{0x003, 1}, {0x000, 0}}) {
        LinkBench bench(0x4750, revision, sarv_ids::kPhyHoskaGigA);
        AdapterContext* ctx = bench.ctx();
        std::vector<UCHAR> status(128, 0);
        ctx->status_block = status.data();
        ctx->kw_LinkChngMode = 2;
        ctx->speed_duplex_setting = 0xfffe;
        ctx->power_flag_d34_30 = flag;
        status[0] = 2;
        bench.device().clear_traces();
        default_vector_work(ctx);
        EXPECT_TRUE(bench.device().writes_to(0x40c).empty()) << revision;
        ctx->status_block = nullptr;
    }
}

// After the link work item's set-up for a link attention leaves the link down, a send ring with frames the chip has not consumed
// makes the status block update now (0x3c00 = coalescing mode OR 0xa); a link that came up, or no pending frame, does
// not. Without a status block there is nothing to compare and nothing is written.
TEST(ChipEdges, ALinkLeftDownFlushesPendingSendsThroughTheStatusBlock) {
    struct Row {
        bool partner, status_block;
        ULONG producer;
        bool flush;
    };
    for (Row row : {Row{false, true, 1, true}, Row{false, true, 0, false}, Row{true, true, 1, false},
                    Row{false, false, 1, false}}) {
        LinkBench bench(0x4640, 0x201, 0x2A00C021);
        AdapterContext* ctx = bench.ctx();
        devices::EthCopperPartner partner;
        partner.cable = row.partner;
        bench.chip().set_partner(partner);
        link_setup_dispatch(ctx);
        bench.machine.stall(20'000'000);
        std::vector<UCHAR> status(128, 0);
        ctx->status_block = row.status_block ? status.data() : nullptr;
        ctx->kw_LinkChngMode = 1;
        ctx->kw_PhyIntMode = 0;
        ctx->send_ring_count = 1;
        ctx->tx_rings[0].producer = row.producer;
        ctx->coalesce_mode_bits = 0x100;
        bench.device().set_register(0x404, bench.device().register_value(0x404) | 0x1000);
        bench.device().clear_traces();
        EXPECT_EQ(default_vector_work(ctx), 1u);
        EXPECT_TRUE(bench.device().writes_to(0x3c00).empty()) << "the DPC leaves the set-up to the link work item";
        // What the link work item runs for it.
        link_setup_dispatch(ctx);
        link_attention_finish(ctx);
        EXPECT_EQ(ctx->link_state.state, row.partner ? 4u : 5u);
        const auto coalescing = bench.device().writes_to(0x3c00);
        EXPECT_EQ(std::count(coalescing.begin(), coalescing.end(), 0x10au), row.flush ? 1 : 0)
            << "partner " << row.partner << " status block " << row.status_block << " producer " << row.producer;
        ctx->status_block = nullptr;
        ctx->tx_rings[0].producer = 0;
    }
}

// The SerDes PHY set-up on family 8 after its reset (register 4 back at 0x01e1, auto-negotiation on): the
// advertisement gains the pause bits and 0x60 and auto-negotiation restarts (register 0 OR 0x1240) only when that
// changes register 4.
TEST(ChipEdges, SerdesPhyInitRewritesTheAdvertisementOnlyWhenItChanges) {
    struct Row {
        ULONG flow;
        std::vector<std::uint16_t> reg4, reg0;
    };
    const Row rows[] = {
        {0x80000000, {0x0de1}, {0x8000, 0x1340}},
        {2, {0x09e1}, {0x8000, 0x1340}},
        {0, {}, {0x8000}},
    };
    for (const Row& row : rows) {
        LinkBench bench(0x4680, 0x001, 0x2A00C010);
        AdapterContext* ctx = bench.ctx();
        ctx->normal_operation = 0;
        ctx->kw_FlowControl = row.flow;
        bench.chip().phy().clear_trace();
        EXPECT_EQ(serdes_phy_init(ctx), 0u);
        std::vector<std::uint16_t> reg4, reg0;
        for (const auto& access : bench.chip().phy().trace()) {
            if (access.write && access.reg == 4) reg4.push_back(access.value);
            if (access.write && access.reg == 0) reg0.push_back(access.value);
        }
        EXPECT_EQ(reg4, row.reg4) << std::hex << row.flow;
        EXPECT_EQ(reg0, row.reg0) << std::hex << row.flow;
    }
    // In normal operation nothing reaches the PHY.
    LinkBench bench(0x4680, 0x001, 0x2A00C010);
    bench.ctx()->normal_operation = 1;
    bench.chip().phy().clear_trace();
    serdes_phy_init(bench.ctx());
    EXPECT_TRUE(bench.chip().phy().trace().empty());
}

// A board is SerDes by its device, or by its (subsystem vendor, subsystem) pair from the identifier table: the pair
// is matched whole, not with the two halves swapped or one half alone.
TEST(ChipEdges, SerdesBoardsByDeviceOrBySubsystemPair) {
    struct Row {
        ULONG device, vendor, subsystem;
        bool serdes;
    };
    const ULONG v = sarv_ids::kVendorId;
    for (Row row : {Row{0x4640, v, 0x9101, true}, Row{0x4640, v, 0x9109, true}, Row{0x4640, 0x9101, v, false},
                    Row{0x4640, v, 0x9100, false}, Row{0x4640, v + 1, 0x9101, false},
                    Row{0x4622, 0, 0, true}, Row{0x46B1, 0, 0, true}, Row{0x46B0, 0, 0, false}}) {
        EXPECT_EQ(board_uses_serdes(row.device, row.vendor, row.subsystem), row.serdes)
            << std::hex << row.device << " " << row.vendor << " " << row.subsystem;
    }
}

}  // namespace chip_edges_test
