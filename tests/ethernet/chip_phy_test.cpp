// PHY access over the MI interface and the auto-power-down bracket, seen from the simulated PHY and MI bus.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/phy.h"
#include "chip_bench.h"
#include "common/miniport_calls.h"

namespace chip_phy_test {

using chip_test::ChipBench;

// Thin wrapper so the tests read as PHY boards; the device, revision and PHY id pass through
// unchanged.
devices::EthBoard phy_board(std::uint16_t device, std::uint32_t revision, std::uint32_t phy_id) {
    return chip_test::board_with_phy(device, revision, phy_id);
}

// After the probe, the register, MI transaction and PHY traces are cleared, so expectations count
// only the test's own traffic.
struct PhyBench : ChipBench {
    explicit PhyBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        device().clear_traces();
        chip().mi().clear_transactions();
        chip().phy().clear_trace();
    }
    // The value the read left; its status is kept in last_status.
    ULONG read(ULONG reg, ULONG initial = 0) {
        // The value starts as the caller's, so a test can tell a read that stored nothing (0xbeef
        // kept in the Hoska test) from one that stored 0 (0xffff becoming 0 on a time-out).
        ULONG value = initial;
        last_status = phy_read(ctx(), reg, &value);
        return value;
    }
    // Only read() updates this; phy_write's status is checked from its return value.
    ULONG last_status = PHY_ACCESS_OK;
    std::vector<std::uint16_t> writes_to_phy(unsigned reg) {
        std::vector<std::uint16_t> values;
        for (const auto& access : chip().phy().trace()) {
            if (access.write && access.reg == reg) values.push_back(access.value);
        }
        return values;
    }
};

TEST(ChipPhy, TransactionsCarryTheMiEncodings) {
    PhyBench bench(phy_board(0x4640, 0x201, 0x2A00C021));
    bench.chip().phy().poke(4, 0x0de1);
    EXPECT_EQ(bench.read(4), 0x0de1u);
    phy_write(bench.ctx(), 4, 0x01e1);
    // Every read looks at the control register first; a write first reads register 0 (itself two transactions).
    EXPECT_EQ(bench.device().writes_to(REG_MI_COMM),
              (std::vector<std::uint32_t>{0x28200000, 0x28240000, 0x28200000, 0x28200000, 0x242401e1}));
    EXPECT_EQ(bench.chip().phy().peek(4), 0x01e1);
    // Back at PASSIVE_LEVEL after the five transactions, so whatever raised the IRQL for the
    // access has been released.
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
}

TEST(ChipPhy, BusyTransactionsReadAsZeroAndLoseTheirWrite) {
    PhyBench bench(phy_board(0x4640, 0x201, 0x2A00C021));
    bench.chip().mi().set_stalled(true);
    const std::uint64_t start = bench.now();
    EXPECT_EQ(bench.read(2, 0xffff), 0u);
    EXPECT_EQ(bench.last_status, PHY_ACCESS_FAILED) << "a time-out is not a register value";
    // now() counts nanoseconds: 5000 polls of 10 us is 50,000,000; the upper bound of three times
    // that still leaves room for the control-register read that precedes the access.
    EXPECT_GE(bench.now() - start, 5000u * 10'000u) << "5000 polls of 10 us";
    EXPECT_LT(bench.now() - start, 3u * 5000u * 10'000u);
    bench.machine.take_violations();  // the stalled bus reports the transactions that followed
    bench.chip().mi().set_stalled(false);
    // Advances the clock 1 ms after unstalling, then requires the normal register 2 value and an
    // OK status, so a time-out leaves no lasting fault.
    bench.machine.stall(1'000'000);
    EXPECT_EQ(bench.read(2), sarv_ids::phy_mii2_of(0x2A00C021));
    EXPECT_EQ(bench.last_status, PHY_ACCESS_OK);
}

TEST(ChipPhy, PoweredDownPhyAnswersWithItsControlRegisterAndTakesOnlyTheWakingWrite) {
    auto board = phy_board(0x4730, 0x001, 0x2A00C030);
    board.chip.boot_config = 1u << 21;
    PhyBench bench(board);
    bench.chip().phy().poke(0, 0x1940);  // powered down again after the probe
    // Register 0 holds 0x1940 here, and a read of register 4 returns that control value instead of
    // register 4's.
    EXPECT_EQ(bench.read(4), 0x1940u);
    EXPECT_EQ(bench.chip().mproc()->lock_grant(0, bench.now()), 0u) << "lock 0 is free again";
    phy_write(bench.ctx(), 4, 0x01e1);
    // Neither the register 4 write nor a write of the same powered-down value 0x1940 to register 0
    // may reach the PHY; only 0x1140 does.
    phy_write(bench.ctx(), 0, 0x1940);
    EXPECT_TRUE(bench.writes_to_phy(4).empty());
    EXPECT_TRUE(bench.writes_to_phy(0).empty());
    phy_write(bench.ctx(), 0, 0x1140);
    EXPECT_EQ(bench.writes_to_phy(0), std::vector<std::uint16_t>{0x1140});
    EXPECT_EQ(bench.chip().phy().writes_while_powered_down(), 0u);
}

TEST(ChipPhy, EmulatedPhyAnswersFixedValuesAndTakesNoWrites) {
    PhyBench bench(phy_board(0x4640, 0x201, 0x2A00C021));
    // Mode 1 answers from fixed values: register 2 reads 0, overwriting the caller's 0x55, and the
    // write makes no MI transaction.
    bench.ctx()->phy_access_mode = 1;
    EXPECT_EQ(bench.read(1), 0x0024u);
    EXPECT_EQ(bench.read(25), 0x8700u);
    EXPECT_EQ(bench.read(2, 0x55), 0u);
    phy_write(bench.ctx(), 4, 0x1e1);
    EXPECT_TRUE(bench.device().writes_to(REG_MI_COMM).empty());
}

TEST(ChipPhy, HoskaReachesRegistersAbove15OnlyOnItsMappedPhys) {
    PhyBench bench(phy_board(0x4760, 0x001, 0x2A00D010));
    bench.chip().phy().poke(16, 0x4321);
    EXPECT_EQ(bench.read(16), 0x4321u) << "a mapped Hoska PHY";
    // Switching phy_id to the GigE kind makes register 16 fail without any MI traffic, while
    // register 15 is still read normally, so the limit falls exactly above 15.
    bench.ctx()->phy_id = sarv_ids::kPhyHoskaGigE;
    bench.device().clear_traces();
    EXPECT_EQ(bench.read(16, 0xbeef), 0xbeefu) << "the caller's value is left as it was";
    EXPECT_EQ(bench.last_status, PHY_ACCESS_FAILED);
    EXPECT_EQ(phy_write(bench.ctx(), 16, 0x1), PHY_ACCESS_FAILED);
    EXPECT_TRUE(bench.device().writes_to(REG_MI_COMM).empty());
    bench.chip().phy().poke(15, 0x3000);
    EXPECT_EQ(bench.read(15), 0x3000u);
}

TEST(ChipPhy, AutoPollingIsSuspendedAroundATransaction) {
    PhyBench bench(phy_board(0x4640, 0x201, 0x2A00C021));
    AdapterContext* ctx = bench.ctx();
    ctx->kw_PhyIntMode = 3;
    ctx->mi_mode_value = 0xc0010;
    // Written before the trace is cleared, so only the read's own MI mode writes are counted: 0x10
    // cleared first, then the saved 0xc0010 restored.
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
    bench.device().clear_traces();
    bench.read(2);
    EXPECT_EQ(bench.device().writes_to(REG_MI_MODE), (std::vector<std::uint32_t>{0xc0000, 0xc0010}));
    EXPECT_TRUE(bench.chip().mi().complaints().empty());
}

// PHY lock 0 kept by the management firmware: the access is not made (as if the transaction never finished).
TEST(ChipPhy, AccessWaitsForTheManagementPhyLockAndSkipsTheTransactionWithoutIt) {
    auto board = phy_board(0x4730, 0x001, 0x2A00C030);
    board.chip.boot_config = 1u << 21;
    PhyBench bench(board);
    // Baseline of stray releases left by the probe, so the final check counts only releases caused
    // by the refused accesses.
    const std::size_t stray = bench.chip().mproc()->stray_releases(0);  // the probe's clean-up of old locks
    bench.chip().mproc()->firmware_hold_lock(0, bench.now());
    // Each refused access waits out the lock poll under the PHY spin lock: 1,000 polls of 3 us at DISPATCH.
    EXPECT_EQ(bench.read(2, 0x55), 0u);
    EXPECT_EQ(bench.last_status, PHY_ACCESS_FAILED) << "a refused lock is told apart from a register that reads 0";
    EXPECT_EQ(phy_write(bench.ctx(), 4, 0x1e1), PHY_ACCESS_FAILED);
    // The callers act on it: a read-modify-write writes nothing, and the link reads down.
    EXPECT_FALSE(phy_modify(bench.ctx(), 16, 0, 0x20));
    EXPECT_FALSE(phy_link_up(bench.ctx()));
    EXPECT_TRUE(bench.device().writes_to(REG_MI_COMM).empty());
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL) << "the PHY spin lock was given back";
    // Only the firmware's request bit remains, so each refused access withdrew its own request.
    EXPECT_EQ(bench.chip().mproc()->lock_requests(0), devices::EthMproc::kFirmwareRequestBit);
    EXPECT_EQ(bench.chip().mproc()->stray_releases(0), stray) << "nothing released that was not held";

    // Without enabled management firmware there is nobody to share the interface with.
    bench.ctx()->mproc_enabled = 0;
    // The firmware still holds lock 0, yet the read succeeds once mproc_enabled is 0.
    EXPECT_EQ(bench.read(2), sarv_ids::phy_mii2_of(0x2A00C030));
}

struct ApdBench : PhyBench {
    // Family 4 revision 0x101 must come up with apd_active 1; a running adapter with the link
    // state unknown is the case in which the last end re-enables auto-power-down.
    ApdBench() : PhyBench(phy_board(0x4640, 0x101, 0x2A00C021)) {
        EXPECT_EQ(ctx()->apd_active, 1u) << "family 4 major revision 1 without ASF";
        ctx()->AdapterState = ADAPTER_STATE_RUNNING;
        ctx()->link_state.state = LINK_STATE_UNKNOWN;
        chip().phy().clear_trace();
    }
    std::vector<std::uint16_t> shadow_writes() { return writes_to_phy(PHY_SHADOW); }
};

TEST(ChipPhy, NestedApdBracketsTurnItOffOnceAndOnOnce) {
    ApdBench bench;
    AdapterContext* ctx = bench.ctx();
    phy_apd_override_begin(ctx);
    phy_apd_override_begin(ctx);
    EXPECT_EQ(ctx->apd_users, 2u);
    phy_apd_override_end(ctx);
    EXPECT_EQ(bench.shadow_writes(), std::vector<std::uint16_t>{0x941f});
    phy_apd_override_end(ctx);
    // The first end only counts down; the second writes the enable pair 0x961d, 0xa821 and one DSP
    // address and data write, after the begin's 0x941f.
    EXPECT_EQ(bench.shadow_writes(), (std::vector<std::uint16_t>{0x941f, 0x961d, 0xa821}));
    EXPECT_EQ(bench.writes_to_phy(PHY_DSP_ADDRESS), std::vector<std::uint16_t>{0x0ffc});
    EXPECT_EQ(bench.writes_to_phy(PHY_DSP_DATA), std::vector<std::uint16_t>{0x0008});
    EXPECT_EQ(ctx->apd_off, 0u);
    EXPECT_EQ(ctx->apd_users, 0u);

    // An extra end stays at 0 and re-enables only while the link is down and the adapter runs.
    bench.chip().phy().clear_trace();
    ctx->link_state.state = LINK_STATE_UP;
    // The extra end leaves apd_users at 0 instead of wrapping, and with the link up writes
    // nothing; with the link unknown it writes the enable pair again.
    phy_apd_override_end(ctx);
    EXPECT_EQ(ctx->apd_users, 0u);
    EXPECT_TRUE(bench.shadow_writes().empty());
    ctx->link_state.state = LINK_STATE_UNKNOWN;
    phy_apd_override_end(ctx);
    EXPECT_EQ(bench.shadow_writes(), (std::vector<std::uint16_t>{0x961d, 0xa821}));
    EXPECT_EQ(bench.machine.irql(), PASSIVE_LEVEL);
}

// The DPC's bracket: at DISPATCH_LEVEL it counts its user and writes nothing (the enable sequence is some 0.5 ms of
// PHY writes); the re-enable the last end owes is asked of the link work item, which writes the same sequence.
TEST(ChipPhy, ApdBracketAtDispatchOwesItsReEnableToTheLinkWorkItem) {
    ApdBench bench;
    AdapterContext* ctx = bench.ctx();
    // Runs one bracket step on CPU 0 at DISPATCH_LEVEL and returns at the caller's level.
    const auto at_dispatch = [&](void (*step)(AdapterContext*)) {
        bench.machine.run_on(0, DISPATCH_LEVEL, [&] { step(ctx); });
    };
    phy_apd_override_begin(ctx);
    EXPECT_EQ(bench.shadow_writes(), std::vector<std::uint16_t>{0x941f});
    at_dispatch(phy_apd_override_begin);
    at_dispatch(phy_apd_override_end);
    at_dispatch(phy_apd_override_end);
    EXPECT_EQ(ctx->apd_users, 0u);
    EXPECT_EQ(bench.shadow_writes(), std::vector<std::uint16_t>{0x941f}) << "nothing written at DISPATCH_LEVEL";
    // The last end at DISPATCH_LEVEL raises LINK_WORK_APD instead of writing; phy_apd_settle then
    // writes the same sequence the passive end writes.
    EXPECT_NE(ctx->link_work_requests & LINK_WORK_APD, 0u);

    phy_apd_settle(ctx);
    EXPECT_EQ(bench.shadow_writes(), (std::vector<std::uint16_t>{0x941f, 0x961d, 0xa821}));
    EXPECT_EQ(bench.writes_to_phy(PHY_DSP_ADDRESS), std::vector<std::uint16_t>{0x0ffc});
    EXPECT_EQ(bench.writes_to_phy(PHY_DSP_DATA), std::vector<std::uint16_t>{0x0008});
    EXPECT_EQ(ctx->apd_off, 0u);

    // Auto-power-down already on: a bracket at DISPATCH_LEVEL owes nothing, and a late settle writes nothing.
    ctx->link_work_requests = 0;
    bench.chip().phy().clear_trace();
    at_dispatch(phy_apd_override_begin);
    at_dispatch(phy_apd_override_end);
    EXPECT_EQ(ctx->link_work_requests, 0u);
    phy_apd_settle(ctx);
    EXPECT_TRUE(bench.shadow_writes().empty());
}

TEST(ChipPhy, ApdBracketInDiagnosticModeCountsButWritesNothing) {
    ApdBench bench;
    AdapterContext* ctx = bench.ctx();
    ctx->AdapterState = ADAPTER_STATE_DIAGNOSTIC;
    // Diagnostic mode still counts users up and back to 0, but no shadow write reaches the PHY.
    phy_apd_override_begin(ctx);
    EXPECT_EQ(ctx->apd_users, 1u);
    phy_apd_override_end(ctx);
    EXPECT_EQ(ctx->apd_users, 0u);
    EXPECT_TRUE(bench.shadow_writes().empty());
}

TEST(ChipPhy, OldAutoPowerDownMakesTheBracketANoOp) {
    ApdBench bench;
    bench.ctx()->kw_OldAutoPowerDown = 1;
    // With kw_OldAutoPowerDown set the bracket does not count: apd_users is 0 after the begin and
    // end.
    phy_apd_override_begin(bench.ctx());
    phy_apd_override_end(bench.ctx());
    EXPECT_EQ(bench.ctx()->apd_users, 0u);
    EXPECT_TRUE(bench.shadow_writes().empty());
}

TEST(ChipPhy, ApdRoutinesByFamilyAndStraps) {
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        ULONG straps;
        // An empty list means that routine writes nothing to the shadow register for this row.
        std::vector<std::uint16_t> enable_shadow;  // shadow-register writes of phy_apd_enable
        std::vector<std::uint16_t> disable_shadow;
    };
    const std::vector<Row> rows = {
        {0x4630, 0x000, 0, {}, {0xa800}},                       // revision 0x3000: no enable
        {0x4630, 0x002, 0, {0x941f, 0xa821}, {0xa800}},
        {0x4640, 0x301, 0, {0x941f, 0xa821}, {0xa800}},         // family 4 without the bracket in force
        {0x4640, 0x201, 0, {0x961d, 0xa821}, {0xa800}},         // family 4 with it
        {0x4660, 0x001, 0x8000, {0x941f, 0xa821}, {}},
        {0x4660, 0x001, 0, {}, {}},
        {0x46A0, 0x001, 0x8000, {0x941f, 0xa821}, {}},
        {0x46B0, 0x001, 0x4000, {0x941f, 0xa821}, {}},
        {0x46B0, 0x001, 0x8000, {}, {}},
        {0x4680, 0x001, 0, {}, {0xa800}},
    };
    for (const Row& row : rows) {
        auto board = phy_board(row.device, row.revision, 0x2A00C021);
        // The straps go into register 0x6804 before the probe, so the bench starts from them.
        board.chip.registers[0x6804] = row.straps;
        PhyBench bench(board);
        phy_apd_enable(bench.ctx());
        EXPECT_EQ(bench.writes_to_phy(PHY_SHADOW), row.enable_shadow) << std::hex << row.device << " " << row.revision;
        // Cleared between the two calls so the disable list holds only phy_apd_disable's writes.
        bench.chip().phy().clear_trace();
        phy_apd_disable(bench.ctx());
        EXPECT_EQ(bench.writes_to_phy(PHY_SHADOW), row.disable_shadow) << std::hex << row.device;
    }
}

TEST(ChipPhy, LinkHooksSetTheLongBurstReadMode) {
    auto board = phy_board(0x4660, 0x001, 0x2A00C021);
    board.chip.registers[0x6804] = 0x8000;
    PhyBench bench(board);
    AdapterContext* ctx = bench.ctx();
    ctx->kw_EnableLongBurstRead = 1;
    // Register 0x4800 starts at 0x10000; the link fixup moves it to 0x20000 and writes the enable
    // pair, then dma_mode_on_link moves it to 0x30000.
    bench.device().set_register(0x4800, 0x10000);
    phy_link_fixup(ctx);
    EXPECT_EQ(bench.device().register_value(0x4800), 0x20000u);
    EXPECT_EQ(bench.writes_to_phy(PHY_SHADOW), (std::vector<std::uint16_t>{0x961d, 0xa821}));
    dma_mode_on_link(ctx);
    EXPECT_EQ(bench.device().register_value(0x4800), 0x30000u);
}

}  // namespace chip_phy_test
