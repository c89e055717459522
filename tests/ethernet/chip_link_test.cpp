// Link set-up against a partner on the wire: the resolved speed, duplex and pause and the MAC registers they set,
// for copper, 10/100 and fibre ports, with the keywords a user sets; the bounded polls at DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/link_copper.h"
#include "chip/phy.h"
#include "chip/serdes_link.h"
#include "chip_bench.h"

namespace chip_link_test {

// The rows below start from "DisableAutoNeg" 1 and "PhyIntMode" 0.
struct LinkBench : chip_test::LinkBench {
    // The keywords go on the context after the base bench has built it and before any settle or
    // dispatch call, so each set-up in this file reads them. A test that clears "DisableAutoNeg",
    // as the advertisement test does, changes only its own bench.
    explicit LinkBench(const devices::EthBoard& board) : chip_test::LinkBench(board) {
        ctx()->kw_DisableAutoNeg = 1;
        ctx()->kw_PhyIntMode = 0;
    }
};

// One row: the partner, the local keywords, and what the link must come to.
struct LinkRow {
    const char* name;
    devices::EthCopperPartner partner;
    ULONG media;           // speed_duplex_setting
    ULONG flow_control;    // "*FlowControl"
    // The rows show state 4 as up and 5 as down, speed 1, 2 and 3 for 10, 100 and 1000 Mb/s, and
    // duplex 1 half and 2 full. Pause bit 0 pairs with receive MAC mode 0x468 bit 2 and bit 1 with
    // transmit MAC mode 0x45c bit 4, as the test body checks.
    ULONG state, speed, duplex, pause;
    ULONG mac_mode_bits;   // register 0x400 AND 0x40e: link bit, port mode, half duplex
    ULONG tx_lengths;      // register 0x464
};

// Returns an auto-negotiating partner that offers the two ability words as given. Every other
// field keeps its EthCopperPartner default.
devices::EthCopperPartner auto_partner(std::uint16_t abilities, std::uint16_t gig) {
    devices::EthCopperPartner p;
    p.abilities = abilities;
    p.gig_abilities = gig;
    return p;
}

// Returns a partner with auto-negotiation off. Against a local auto-negotiating port, the
// parallel-detect row expects the forced speed to be taken at half duplex with no pause.
devices::EthCopperPartner forced_partner(unsigned speed, bool full) {
    devices::EthCopperPartner p;
    p.autoneg = false;
    p.forced_speed = speed;
    p.forced_full = full;
    return p;
}

// Returns a partner that never answers. Rows built on it expect state 5, zero speed, duplex and
// pause, and only the port-mode bit 0x008 left in 0x400.
devices::EthCopperPartner silent_partner() {
    devices::EthCopperPartner p;
    p.answers = false;
    return p;
}

// Media codes follow the decode test below: 0 is automatic, 6 forced 100 full, 3 forced 10 half,
// and 0xff02 gives 1000 full. For the MAC bits, 1000 full gives 0x408 (link 0x400 plus port mode
// 0x8), 100 full gives 0x404, and a half-duplex link adds 0x2. 1000 half is therefore 0x40a, and
// it is the only row whose 0x464 value is 0x26ff rather than 0x2620. Rows with a local forced
// medium expect pause 0.
const LinkRow kCopperRows[] = {
    {"Gig_full_symmetric_pause", auto_partner(0x05e1, 0x300), 0, 0x80000000, 4, 3, 2, 3, 0x408, 0x2620},
    {"Partner_100_asymmetric_pause", auto_partner(0x09e1, 0), 0, 0x80000000, 4, 2, 2, 1, 0x404, 0x2620},
    {"Partner_1000_half_only", auto_partner(0x0021, 0x100), 0, 0x80000000, 4, 3, 1, 0, 0x40a, 0x26ff},
    {"Partner_10_half_only", auto_partner(0x0021, 0), 0, 0x80000000, 4, 1, 1, 0, 0x406, 0x2620},
    {"Forced_100_partner_parallel_detected", forced_partner(100, true), 0, 0x80000000, 4, 2, 1, 0, 0x406, 0x2620},
    {"Local_forced_100_full", auto_partner(0x05e1, 0x300), 6, 0x80000000, 4, 2, 2, 0, 0x404, 0x2620},
    {"Local_forced_10_half_both_forced", forced_partner(10, false), 3, 0x80000000, 4, 1, 1, 0, 0x406, 0x2620},
    {"Local_1000_master", auto_partner(0x05e1, 0x300), 0xff02, 0x80000000, 4, 3, 2, 0, 0x408, 0x2620},
    {"No_flow_control", auto_partner(0x0de1, 0x300), 0, 0, 4, 3, 2, 0, 0x408, 0x2620},
    {"Transmit_pause_only", auto_partner(0x0de1, 0x300), 0, 2, 4, 3, 2, 2, 0x408, 0x2620},
    {"Receive_pause_against_symmetric", auto_partner(0x05e1, 0x300), 0, 1, 4, 3, 2, 1, 0x408, 0x2620},
    {"Partner_never_answers", silent_partner(), 0, 0x80000000, 5, 0, 0, 0, 0x008, 0x2620},
};

// The fixture adds nothing; each instance takes one LinkRow as its parameter.
class CopperLink : public ::testing::TestWithParam<LinkRow> {};

// Each row builds a fresh bench, so no row sees link state or register writes left by another.
TEST_P(CopperLink, ResolvesAndProgramsTheMac) {
    const LinkRow& row = GetParam();
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    ctx->speed_duplex_setting = row.media;
    ctx->kw_FlowControl = row.flow_control;
    // The partner is installed before settle so that the first set-up already negotiates against
    // it.
    bench.chip().set_partner(row.partner);
    bench.settle();
    EXPECT_EQ(ctx->link_state.state, row.state);
    EXPECT_EQ(ctx->link_state.speed, row.speed);
    EXPECT_EQ(ctx->link_state.duplex, row.duplex);
    EXPECT_EQ(ctx->link_state.pause, row.pause);
    // Masking with 0x40e checks only the link, port-mode and half-duplex bits, whatever else the
    // set-up puts in 0x400.
    EXPECT_EQ(bench.last_write(0x400) & 0x40e, row.mac_mode_bits);
    EXPECT_EQ(bench.last_write(0x464), row.tx_lengths);
    EXPECT_EQ((bench.last_write(0x468) & 0x4) != 0, (row.pause & 1) != 0) << "receive MAC mode: honour pause";
    EXPECT_EQ((bench.last_write(0x45c) & 0x10) != 0, (row.pause & 2) != 0) << "transmit MAC mode: send pause";
    // The complaints list must be empty for every row, including the silent partner.
    EXPECT_TRUE(bench.chip().mi().complaints().empty());
}

// The generator turns each row's name into the test name, so gtest requires every name to be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CopperLink, ::testing::ValuesIn(kCopperRows),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// A 10/100 board: a partner offering 0x05e1 with no gigabit word must come up at 100 full with
// port mode 0x4 and no gigabit bit in 0x400.
TEST(Link, HoskaTenHundredPhyComesUpAt100FullOverMii) {
    LinkBench bench(chip_test::board_with_phy(0x4760, 0x001, 0x2A00D030));
    bench.chip().set_partner(auto_partner(0x05e1, 0));
    bench.settle();
    AdapterContext* ctx = bench.ctx();
    EXPECT_EQ(ctx->link_state.state, 4u);
    EXPECT_EQ(ctx->link_state.speed, 2u);
    EXPECT_EQ(ctx->link_state.duplex, 2u);
    EXPECT_EQ(bench.last_write(0x400) & 0x40e, 0x404u);
    EXPECT_EQ(bench.last_write(0x408), 0x1000u) << "link-change events on";
}

// One bench follows three partners in turn, and each settle must re-run set-up and track the new
// wire state.
TEST(Link, CablePulledAndPluggedFollowsTheWire) {
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    bench.settle();
    // ASSERT rather than EXPECT: the later steps assume the default partner brought the link up
    // first.
    ASSERT_EQ(ctx->link_state.state, 4u);
    // Apart from the cable flag, this partner is default-constructed.
    devices::EthCopperPartner unplugged;
    unplugged.cable = false;
    bench.chip().set_partner(unplugged);
    bench.settle();
    EXPECT_EQ(ctx->link_state.state, 5u);
    bench.chip().set_partner(auto_partner(0x05e1, 0));
    bench.settle();
    EXPECT_EQ(ctx->link_state.state, 4u);
    EXPECT_EQ(ctx->link_state.speed, 2u) << "the new partner offers 100 Mb/s at most";
}

// A fibre board of family 0xb: the driver's software clause-37 arbitration against the partner's pages.
devices::EthBoard fibre_board(const devices::EthFibrePartner& partner) {
    // The serdes flag and fibre partner are set on the board description before the bench probes
    // it.
    auto board = chip_test::board_of(0x46B1, 0x001);
    board.chip.serdes = true;
    board.chip.fibre_partner = partner;
    return board;
}

// Every fibre row checks the same constant MAC values, so the row holds only the partner and the
// link result.
struct FibreRow {
    const char* name;
    devices::EthFibrePartner partner;
    ULONG state, speed, duplex, pause;
};

// By default the partner answers and acknowledges; only the last two rows override these defaults.
devices::EthFibrePartner fibre(bool autoneg, std::uint16_t ability, bool answers = true, bool acks = true) {
    devices::EthFibrePartner p;
    p.autoneg = autoneg;
    p.ability = ability;
    p.answers = answers;
    p.acknowledges = acks;
    return p;
}

// Every partner that answers ends at 1000 full, and only pause varies: ability 0x1a0 gives 3 and
// the others give 0. The row that never answers is the only one that goes down.
const FibreRow kFibreRows[] = {
    {"Negotiates_full_duplex_with_pause", fibre(true, 0x1a0), 4, 3, 2, 3},
    {"Negotiates_without_pause", fibre(true, 0x020), 4, 3, 2, 0},
    // Without the full-duplex ability the arbitration fails; a synchronised port still comes up, without pause.
    {"Half_duplex_partner_comes_up_without_pause", fibre(true, 0x040), 4, 3, 2, 0},
    {"Partner_without_auto_negotiation_comes_up_idle", fibre(false, 0), 4, 3, 2, 0},
    {"Partner_that_never_acknowledges_comes_up_synchronised", fibre(true, 0x1a0, true, false), 4, 3, 2, 0},
    {"Partner_that_never_answers", fibre(true, 0x1a0, false), 5, 0, 0, 0},
};

class FibreLink : public ::testing::TestWithParam<FibreRow> {};

// Calls link_setup_dispatch directly, not settle, so the simulated time spent can be measured
// across one whole set-up.
TEST_P(FibreLink, ArbitratesAndProgramsTheMac) {
    const FibreRow& row = GetParam();
    LinkBench bench(fibre_board(row.partner));
    AdapterContext* ctx = bench.ctx();
    // If the probe did not mark the context serdes, the copper path would run, and the rest of the
    // checks would mean nothing.
    ASSERT_TRUE(ctx->serdes);
    const std::uint64_t start = bench.now();
    link_setup_dispatch(ctx);
    // The bound applies to every row, including partners that never acknowledge or never answer.
    EXPECT_LT(bench.now() - start, 100'000'000u) << "four passes of 75000 ticks and the drain wait at most";
    EXPECT_EQ(ctx->link_state.state, row.state);
    EXPECT_EQ(ctx->link_state.speed, row.speed);
    EXPECT_EQ(ctx->link_state.duplex, row.duplex);
    EXPECT_EQ(ctx->link_state.pause, row.pause);
    // Both port-mode bits 0xc are expected whether the link comes up or not.
    EXPECT_EQ(bench.last_write(0x400) & 0xc, 0xcu) << "TBI port mode";
    EXPECT_EQ(bench.last_write(0x464), 0x2620u);
    // Bit 0x20000 of 0x400 is expected set exactly in the down rows (state 5).
    EXPECT_EQ((bench.last_write(0x400) & 0x20000) != 0, row.state == 5) << "a down link keeps sending its words";
}

INSTANTIATE_TEST_SUITE_P(Table, FibreLink, ::testing::ValuesIn(kFibreRows),
                         [](const ::testing::TestParamInfo<FibreRow>& info) { return std::string(info.param.name); });

// With the set-up keyword for firmware and normal operation on, the link result comes from the
// word at NIC memory 0xc1c. 0x736B0001 gives up at 1000 full with link_setup_mode 4. Setting bit
// 15 (0x736B8001) gives down, and so does an upper half other than 0x736B (0x12340001).
TEST(Link, FirmwareOwnedFibreLinkFollowsTheReportWord) {
    LinkBench bench(fibre_board(fibre(true, 0x1a0)));
    AdapterContext* ctx = bench.ctx();
    ctx->kw_TbiSetupInFw = 1;
    ctx->normal_operation = 1;
    bench.device().set_nic_memory(0xc1c, 0x736B0001);
    link_setup_dispatch(ctx);
    EXPECT_EQ(ctx->link_state.state, 4u);
    EXPECT_EQ(ctx->link_state.speed, 3u);
    EXPECT_EQ(ctx->link_state.duplex, 2u);
    EXPECT_EQ(ctx->link_setup_mode, 4u);
    bench.device().set_nic_memory(0xc1c, 0x736B8001);
    link_setup_dispatch(ctx);
    EXPECT_EQ(ctx->link_state.state, 5u) << "bit 15: no report";
    bench.device().set_nic_memory(0xc1c, 0x12340001);
    link_setup_dispatch(ctx);
    EXPECT_EQ(ctx->link_state.state, 5u) << "no signature";
}

// The long polls stop at the budget at DISPATCH_LEVEL and run their counts below it.
TEST(Link, LongPollsAreBoundedAtDispatch) {
    // Against a silent partner, auto-negotiation never completes, so only the poll bounds end the
    // call.
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    bench.chip().set_partner(silent_partner());
    std::uint64_t start = bench.now();
    // Run on CPU 0 at DISPATCH_LEVEL, the call must still return 5 (down), cut short by the 10 ms
    // budget.
    bench.machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(phy_setup_autoneg(ctx, 0, true), 5u); });
    EXPECT_LT(bench.now() - start, 11'000'000u) << "10 ms budget plus the transaction in flight";
    // The counter shows the budget ran out exactly once in this set-up.
    EXPECT_EQ(ctx->link_poll_budget_spent, 1u);
    EXPECT_EQ(ctx->link_poll_deadline, 0u) << "the budget closes with its set-up";
    start = bench.now();
    // The same call outside run_on is not at DISPATCH_LEVEL, so it runs its full poll count: 35000
    // polls of at least 10 us is 350,000,000 ns, against the under-11 ms bound above.
    EXPECT_EQ(phy_setup_autoneg(ctx, 0, true), 5u);
    EXPECT_GE(bench.now() - start, 35000u * 10'000u) << "35000 polls of at least 10 us at PASSIVE_LEVEL";
}

// Each code maps to a mode, speed and duplex. For example, 6 gives 1, 2, 2; 1 gives 2, 1, 1; and
// 0xff10 gives 4, 3, 2. Codes 0, 13 and 0xffff give zeros.
TEST(Link, SpeedDuplexDecode) {
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    struct Row {
        ULONG code, mode, speed, duplex;
    };
    const Row rows[] = {{1, 2, 1, 1},       {2, 1, 0, 0},      {3, 1, 1, 1},      {4, 1, 1, 2},  {0xff00, 1, 1, 2},
                        {5, 1, 2, 1},       {6, 1, 2, 2},      {0xff01, 1, 2, 2}, {7, 1, 3, 1},  {8, 1, 3, 2},
                        {0xff02, 1, 3, 2},  {9, 4, 2, 1},      {10, 4, 2, 2},     {11, 4, 3, 1}, {12, 4, 3, 2},
                        {0xff10, 4, 3, 2},  {0, 0, 0, 0},      {13, 0, 0, 0},     {0xffff, 0, 0, 0}};
    for (const Row& row : rows) {
        // The outputs are preset to 99, so a code that left any of them unwritten would fail the
        // comparison.
        ULONG mode = 99, speed = 99, duplex = 99;
        speed_duplex_decode(ctx, row.code, &mode, &speed, &duplex);
        EXPECT_EQ(mode, row.mode) << std::hex << row.code;
        EXPECT_EQ(speed, row.speed) << std::hex << row.code;
        EXPECT_EQ(duplex, row.duplex) << std::hex << row.code;
    }
    // With hold set, all three outputs stay at 99, giving a sum of 297.
    ctx->link_setup_hold = 1;
    ULONG mode = 99, speed = 99, duplex = 99;
    speed_duplex_decode(ctx, 6, &mode, &speed, &duplex);
    EXPECT_EQ(mode + speed + duplex, 297u) << "on hold: outputs untouched";
    // Hold must be cleared first, or the reverse auto-negotiation case would never be reached. A
    // sum of 0 from 99s shows all three outputs were written.
    ctx->link_setup_hold = 0;
    ctx->reverse_autoneg = 1;
    speed_duplex_decode(ctx, 6, &mode, &speed, &duplex);
    EXPECT_EQ(mode + speed + duplex, 0u) << "reverse auto-negotiation: zeros";
}

// On copper, automatic (0x80000000), 3 and 1 advertise 0xc00, 2 advertises 0x800, and 0 advertises
// nothing.
TEST(Link, FlowControlAdvertisement) {
    {
        LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
        AdapterContext* ctx = bench.ctx();
        const ULONG flows[] = {0x80000000, 3, 2, 1, 0};
        const ULONG copper[] = {0xc00, 0xc00, 0x800, 0xc00, 0};
        for (int i = 0; i < 5; ++i) {
            ctx->kw_FlowControl = flows[i];
            EXPECT_EQ(flow_control_advertisement(ctx), copper[i]) << flows[i];
        }
        // "DisableAutoNeg" is still 1 from LinkBench. With it, medium 5 advertises 0, while medium
        // 2 advertises 0xc00.
        ctx->kw_FlowControl = 0x80000000;
        ctx->speed_duplex_setting = 5;
        EXPECT_EQ(flow_control_advertisement(ctx), 0u) << "forced 100 half: nothing advertised";
        ctx->speed_duplex_setting = 2;
        EXPECT_EQ(flow_control_advertisement(ctx), 0xc00u);
        // With "DisableAutoNeg" cleared, medium 5 advertises 0xc00 again.
        ctx->kw_DisableAutoNeg = 0;
        ctx->speed_duplex_setting = 5;
        EXPECT_EQ(flow_control_advertisement(ctx), 0xc00u);
    }
    LinkBench bench(chip_test::board_with_phy(0x4680, 0x001, 0x2A00C070));
    AdapterContext* ctx = bench.ctx();
    // Setting phy_id on the context as well means the advertisement takes the 1000X positions:
    // 0x180 or 0x100 in place of 0xc00 or 0x800.
    ctx->phy_id = 0x2A00C070;
    const ULONG flows[] = {0x80000000, 3, 2, 1, 0};
    const ULONG positions_1000x[] = {0x180, 0x180, 0x100, 0x180, 0};
    for (int i = 0; i < 5; ++i) {
        ctx->kw_FlowControl = flows[i];
        EXPECT_EQ(flow_control_advertisement(ctx), positions_1000x[i]) << flows[i];
    }
}

// With automatic flow control, local 0xc00 against partner 0x800 gives receive only (1), while
// local 0x800 against partner 0xc00 gives transmit only (2). Keywords 3, 1 and 2 are taken
// whatever the words say, and 0 gives 0 even when both sides advertise 0xc00.
TEST(Link, PauseResolution) {
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    struct Row {
        ULONG flow, local, partner, pause;
    };
    const Row rows[] = {
        {0x80000000, 0xc00, 0x400, 3}, {0x80000000, 0xc00, 0xc00, 3}, {0x80000000, 0xc00, 0x800, 1},
        {0x80000000, 0x800, 0xc00, 2}, {0x80000000, 0x800, 0x400, 0}, {0x80000000, 0x400, 0x800, 0},
        {0x80000000, 0, 0xc00, 0},     {3, 0, 0, 3},                  {1, 0xc00, 0x400, 1},
        {2, 0xc00, 0x400, 2},          {0, 0xc00, 0xc00, 0},
    };
    for (const Row& row : rows) {
        ctx->kw_FlowControl = row.flow;
        // Pause and the register traces are reset on each row, so the result and the last writes
        // checked belong to this row alone.
        ctx->link_state.pause = 0;
        bench.device().clear_traces();
        // pause_mode_apply is expected to return 0 for every row.
        EXPECT_EQ(pause_mode_apply(ctx, row.local, row.partner), 0u);
        EXPECT_EQ(ctx->link_state.pause, row.pause) << std::hex << row.flow << " " << row.local << " " << row.partner;
        EXPECT_EQ((bench.last_write(0x468) & 4) != 0, (row.pause & 1) != 0);
        EXPECT_EQ((bench.last_write(0x45c) & 0x10) != 0, (row.pause & 2) != 0);
    }
    // With keyword 0 and reporting mode 1, the call resolves 0xc00 against 0x400 to 3, the same
    // result as the first automatic row.
    ctx->kw_FlowControl = 0;
    ctx->kw_flow_control_reporting_mode = 1;
    ctx->link_state.pause = 0;
    pause_mode_apply(ctx, 0xc00, 0x400);
    EXPECT_EQ(ctx->link_state.pause, 3u) << "the reporting mode resolves like automatic";
}

TEST(Link, CableLengthTakesTheClosestPair) {
    // One bench measures every row; each row installs a fresh partner with only its four pair
    // lengths set.
    LinkBench bench(chip_test::board_with_phy(0x4750, 0x001, 0x2A00C021));
    struct Row {
        std::array<std::uint8_t, 4> pairs;
        ULONG metres;
    };
    // 12, 13, 40, 41: the pair 12/13 is found first among the closest pairs (see the closing note on the tie).
    const Row rows[] = {{{12, 13, 40, 41}, 13}, {{3, 4, 20, 30}, 20}, {{50, 52, 60, 90}, 52}, {{5, 5, 5, 5}, 5}};
    // Examples: 3, 4, 20, 30 gives 20; 50, 52, 60, 90 gives 52; four lengths of 5 give 5.
    for (const Row& row : rows) {
        devices::EthCopperPartner partner;
        partner.pair_lengths = row.pairs;
        bench.chip().set_partner(partner);
        EXPECT_EQ(cable_length_measure(bench.ctx()), row.metres);
    }
}


// After settle, reverse auto-negotiation sits in state 8, with register 4 offering only 0x60 of
// its 0x1e0 bits and no 0x300 bits in register 9. After a 20 ms stall, the dispatch must run
// before the step: together they bring the link up at 10 Mb/s and move the state to 16.
TEST(Link, ReverseAutoNegotiationSettlesOnTheLowestSpeedThePartnerOffers) {
    LinkBench bench(chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    ctx->reverse_autoneg = 1;
    bench.settle();
    EXPECT_EQ(ctx->reverse_autoneg_state, 8u) << "renegotiating with 10 Mb/s advertised";
    EXPECT_EQ(bench.chip().phy().peek(4) & 0x1e0, 0x60) << "10 Mb/s abilities only";
    EXPECT_EQ(bench.chip().phy().peek(9) & 0x300, 0);
    bench.machine.stall(20'000'000);
    link_setup_dispatch(ctx);
    reverse_autoneg_step(ctx);  // the deferred-work timer
    EXPECT_EQ(ctx->link_state.state, 4u);
    EXPECT_EQ(ctx->link_state.speed, 1u);
    EXPECT_EQ(ctx->reverse_autoneg_state, 16u);
}

// Against ability 0x1a0, one dispatch takes the arbitration to state 13 with both status bits set
// and records the partner's word unchanged.
TEST(Link, FibreArbitrationWalksToLinkGood) {
    LinkBench bench(fibre_board(fibre(true, 0x1a0)));
    link_setup_dispatch(bench.ctx());
    EXPECT_EQ(bench.ctx()->serdes_an.state, 13u);
    EXPECT_EQ(bench.ctx()->serdes_an.status & 3, 3u);
    EXPECT_EQ(bench.ctx()->serdes_an.partner_ability, 0x1a0u);
}

// The reserved bit stops the machine in state 9, and the link keeps no pause.
TEST(Link, FibrePartnerWordWithAReservedBitEndsTheArbitration) {
    auto partner = fibre(true, 0x1a0);
    partner.extra_mac_bits = 0x0004;  // clause bit 10
    LinkBench bench(fibre_board(partner));
    link_setup_dispatch(bench.ctx());
    EXPECT_EQ(bench.ctx()->serdes_an.state, 9u) << "the error leaves the machine where it met the word";
    EXPECT_EQ(bench.ctx()->link_state.pause, 0u);
}

// The two bytes swap in each direction: 0x01a0 and 0xa001, 0xb0e0 and 0xe0b0. 0x0040 would swap to
// 0x4000, but the conversion drops that bit and returns 0.
TEST(Link, FibreAbilityWordsSwapBetweenClauseAndMacOrder) {
    EXPECT_EQ(serdes_ability_to_mac(0x1a0), 0xa001);
    EXPECT_EQ(serdes_mac_to_ability(0xa001), 0x1a0u);
    EXPECT_EQ(serdes_ability_to_mac(0xb0e0), 0xe0b0);
    EXPECT_EQ(serdes_mac_to_ability(0x0040), 0u) << "the acknowledge bit is not an ability";
}

// The board keeps the serdes flag unset. The first dispatch only programs 0x5b0; the 10 ms stall
// lets the block finish, and a second dispatch reports up with pause 3.
TEST(Link, Family2HardwareBlockReprogramsFirstAndComesUpOnTheNextLinkEvent) {
    auto board = chip_test::board_of(0x4622, 0x001);
    board.chip.fibre_partner = fibre(true, 0x1a0);
    LinkBench bench(board);
    AdapterContext* ctx = bench.ctx();
    const ULONG before = ctx->link_state.state;
    link_setup_dispatch(ctx);
    EXPECT_EQ(bench.last_write(0x5b0), 0x81389c00u) << "enable with both pause bits";
    EXPECT_EQ(ctx->link_state.state, before) << "no update until the link-change interrupt";
    bench.machine.stall(10 * host::kNsPerMs);  // the block's arbitration: one clause-37 link timer
    link_setup_dispatch(ctx);
    EXPECT_EQ(ctx->link_state.state, 4u);
    EXPECT_EQ(ctx->link_state.pause, 3u);
}


// From the link DPC work: whole set-ups at DISPATCH_LEVEL against partners that never finish stay within budget.
TEST(Link, SetUpsAtDispatchEndWithinTheBudgetAndLeaveTheLinkDown) {
    // Family 4, and family 3 whose set-up would also run the DSP test-pattern check below DISPATCH_LEVEL.
    for (const auto& board : {chip_test::board_with_phy(0x4640, 0x201, 0x2A00C021), chip_test::board_with_phy(0x4630, 0x001, 0x2A00C021)}) {
        // Each board gets a fresh bench and a silent partner, so only the budget can end the
        // set-up.
        LinkBench bench(board);
        bench.chip().set_partner(silent_partner());
        const std::uint64_t start = bench.now();
        bench.machine.run_on(0, DISPATCH_LEVEL, [&] { link_setup_dispatch(bench.ctx()); });
        EXPECT_LT(bench.now() - start, 10'000'000u) << "one stretch at DISPATCH, all copper runs sharing the budget";
        EXPECT_EQ(bench.ctx()->link_state.state, 5u);
    }
    // A fibre partner that never answers must also end within the budget and leave the link down.
    LinkBench bench(fibre_board(fibre(true, 0x1a0, false)));
    const std::uint64_t start = bench.now();
    bench.machine.run_on(0, DISPATCH_LEVEL, [&] { link_setup_dispatch(bench.ctx()); });
    EXPECT_LT(bench.now() - start, 11'000'000u);
    EXPECT_EQ(bench.ctx()->link_state.state, 5u);
}

}  // namespace chip_link_test
