// PHY reset and set-up sequences as the simulated PHY sees them: DSP trims, the test-pattern check, EEE and the
// MAC loopback, by family, revision and PHY kind.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip_bench.h"

namespace chip_phy_setup_test {

using chip_test::ChipBench;

// Probes the board once and requires status 0, sets kw_FlowControl only after the probe, then
// clears the register and PHY traces so each test sees just the accesses of the calls it makes.
struct SetupBench : ChipBench {
    explicit SetupBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        ctx()->kw_FlowControl = 0x80000000;
        device().clear_traces();
        chip().phy().clear_trace();
    }
    // Collects, in order, the values written to one PHY register since the last clear; reads and
    // writes to other registers are skipped, so an empty result means that register was never
    // written.
    std::vector<std::uint16_t> phy_writes(unsigned reg) {
        std::vector<std::uint16_t> values;
        for (const auto& access : chip().phy().trace()) {
            if (access.write && access.reg == reg) values.push_back(access.value);
        }
        return values;
    }
    // Counts reads and writes alike, so 0 means the PHY saw no traffic at all.
    std::size_t phy_accesses() { return chip().phy().trace().size(); }
    // Gives the final value written to a chip register, or 0 when there was none; an expected 0
    // therefore cannot tell a written 0 from no write.
    std::uint32_t last_write(std::uint32_t reg) {
        const auto values = device().writes_to(reg);
        return values.empty() ? 0 : values.back();
    }
};

devices::EthBoard board(std::uint16_t device, std::uint32_t revision, std::uint32_t phy_id) {
    return chip_test::board_with_phy(device, revision, phy_id);
}

TEST(PhySetup, TestPatternCheckRunsOnlyOnFamilies1To3) {
    {
        SetupBench family4(board(0x4640, 0x201, 0x2A00C021));
        // Family 4 answers 1 without touching the PHY, the same result family 2 gives after a full
        // check, so 1 alone does not show that the check ran.
        EXPECT_EQ(phy_dsp_workaround(family4.ctx(), 3, true), 1u);
        EXPECT_EQ(family4.phy_accesses(), 0u) << "nothing reaches the PHY";
    }
    SetupBench family2(board(0x4620, 0x001, 0x2A00C031));
    EXPECT_EQ(phy_dsp_workaround(family2.ctx(), 3, false), 1u) << "every channel reads its patterns back";
    EXPECT_TRUE(family2.phy_writes(0).size() == 2) << "0x0140 for the check, then the saved control word";
    // At DISPATCH_LEVEL the check (some 15 ms of PHY traffic) is not started: not verified, the PHY untouched.
    family2.chip().phy().clear_trace();
    // run_on runs the call on CPU 0 at DISPATCH_LEVEL; the 0 there means not verified, and the
    // zero access count shows the check was never started.
    family2.machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(phy_dsp_workaround(family2.ctx(), 3, false), 0u); });
    EXPECT_EQ(family2.phy_accesses(), 0u);
}

TEST(PhySetup, APatternThatReadsBackWrongResetsThePhyAndRestoresItsRegisters) {
    auto faulty = board(0x4620, 0x001, 0x2A00C031);
    faulty.chip.phy.pattern_fault_channel = 2;
    SetupBench bench(faulty);
    devices::EthPhy& phy = bench.chip().phy();
    // Registers 0 and 9 are captured before the check so the last value written to each can be
    // compared with them after the reset.
    phy.poke(16, 0x0002);
    const std::uint16_t control = phy.peek(0);
    const std::uint16_t gig = phy.peek(9);
    EXPECT_EQ(phy_dsp_workaround(bench.ctx(), 3, false), 0u);
    const auto control_writes = bench.phy_writes(0);
    // The reset value 0x8000 must reach register 0 exactly twice; a third reset or a missing one
    // fails the count.
    EXPECT_EQ(std::count(control_writes.begin(), control_writes.end(), 0x8000), 2) << "the second and third pass";
    EXPECT_EQ(control_writes.back(), control) << "register 0 restored";
    EXPECT_EQ(bench.phy_writes(9).back(), gig) << "register 9 restored";
    EXPECT_EQ(phy.peek(16) & 0x3000, 0u) << "bits 13-12 of register 16 cleared";
    // The failed read-back is followed by the DSP recovery words.
    const auto dsp_words = bench.phy_writes(21);
    EXPECT_NE(std::find(dsp_words.begin(), dsp_words.end(), 0x4005), dsp_words.end());
}

TEST(PhySetup, ABusyMacroEngineFailsTheCheck) {
    auto stuck = board(0x4620, 0x001, 0x2A00C031);
    stuck.chip.phy.dsp_macro_stuck = true;
    SetupBench bench(stuck);
    // With the DSP macro engine stuck, phy_wait_ready gives 0 and the pattern check also gives 0,
    // even for a single channel.
    EXPECT_EQ(phy_wait_ready(bench.ctx()), 0u);
    EXPECT_EQ(phy_dsp_workaround(bench.ctx(), 1, false), 0u);
    bench.chip().phy().clear_trace();
}

TEST(PhySetup, Family4ResetWritesItsDspTrimsAndAdvertisement) {
    SetupBench bench(board(0x4640, 0x201, 0x2A00C021));
    phy_reset(bench.ctx());
    devices::EthPhy& phy = bench.chip().phy();
    // The reset must begin with 0x8040 on register 0; the DSP trims are read back through the
    // simulated PHY's DSP store, not through the trace.
    EXPECT_EQ(bench.phy_writes(0).front(), 0x8040);
    EXPECT_EQ(phy.dsp(0x000a), 0x310b);
    EXPECT_EQ(phy.dsp(0x201f), 0x9506);
    EXPECT_EQ(phy.dsp(0x401f), 0x14e2);
    EXPECT_EQ(phy.peek(9), 0x0300) << "gigabit allowed";
    EXPECT_EQ(phy.peek(4), 0x0de1) << "10/100 abilities and both pause bits";
    EXPECT_EQ(phy.peek(16), 0x0000);
    const auto aux = bench.phy_writes(24);
    EXPECT_NE(std::find(aux.begin(), aux.end(), 0xf677), aux.end());
}

TEST(PhySetup, FamilyAWithStrapWritesItsOwnDspWord) {
    auto strapped = board(0x46A0, 0x001, 0x2A00C031);
    SetupBench plain(strapped);
    phy_reset(plain.ctx());
    EXPECT_EQ(plain.chip().phy().dsp(0x000a), 0x010b);
    // Same bench, second reset: strap bit 0x8000 must switch DSP word 0x000a from 0x010b to
    // 0x110b, so the word is rewritten on every reset.
    plain.ctx()->strap_bits = 0x8000;
    phy_reset(plain.ctx());
    EXPECT_EQ(plain.chip().phy().dsp(0x000a), 0x110b);
    const auto vendor = plain.phy_writes(30);
    EXPECT_NE(std::find(vendor.begin(), vendor.end(), 0x0014), vendor.end());
}

TEST(PhySetup, HoskaGigBRevision0IsLeftAloneAndRevision1IsReset) {
    {
        // The two Hoska PHY ids differ only in the lowest bit; revision 0 must get no access at
        // all, not even a read.
        SetupBench rev0(board(0x4760, 0x001, 0x2A00D020));
        phy_reset(rev0.ctx());
        EXPECT_EQ(rev0.phy_accesses(), 0u);
    }
    SetupBench rev1(board(0x4760, 0x001, 0x2A00D021));
    phy_reset(rev1.ctx());
    EXPECT_EQ(rev1.phy_writes(0).front(), 0x8040);
}

TEST(PhySetup, EeeSetupByFamilyAndIdleTime) {
    // Each row gives a device, a revision and the two EEE keywords, with the final values expected
    // in 0x36bc, 0x36b0 and 0x36b4.
    struct Row {
        std::uint16_t device;
        std::uint32_t revision;
        ULONG idle_time, ctrl_mode;
        std::uint32_t link_idle, mode, debounce;
    };
    const Row rows[] = {
        {0x4740, 0x000, 0, 2, 0x1000006, 0x100348, 0x7ff4ff6},  // Leffa revision 0
        {0x4740, 0x001, 0, 0, 0x1000004, 0x100348, 0x7ff00cc},
        {0x4700, 0x001, 100, 1, 0x1000004, 0x100308, 0x7ff0064},  // Velka: its own mode word
        {0x4790, 0x001, 0, 1, 0x1000004, 0x100348, 0x7ff07ff},
    };
    for (const Row& row : rows) {
        // A fresh bench per row, so no row's writes leak into the next; last_write only checks the
        // final write, so intermediate writes are allowed.
        SetupBench bench(board(row.device, row.revision, 0x2A00C031));
        bench.ctx()->kw_EeeIdleTime = row.idle_time;
        bench.ctx()->kw_EeeCtrlMode = row.ctrl_mode;
        eee_setup(bench.ctx());
        EXPECT_EQ(bench.last_write(0x36bc), row.link_idle) << std::hex << row.device;
        EXPECT_EQ(bench.last_write(0x36b0), row.mode) << std::hex << row.device;
        EXPECT_EQ(bench.last_write(0x36b4), row.debounce) << std::hex << row.device;
        EXPECT_EQ(bench.last_write(0x36b8), 0x7ff07ffu);
        // Every row must leave MMD 7 register 0x3c at 0x0006, whatever the family or keywords.
        EXPECT_EQ(bench.chip().phy().mmd(7, 0x3c), 0x0006) << "EEE at 100 and 1000 Mb/s";
    }
}

TEST(PhySetup, MacLoopbackModes) {
    SetupBench bench(board(0x4700, 0x001, 0x2A00C031));
    AdapterContext* ctx = bench.ctx();
    ctx->kw_EEE = 1;
    ctx->mac_mode = 0;
    // Mode 3 is refused with 1 before anything reaches register 0x400.
    EXPECT_EQ(mac_loopback_set(ctx, 3), 1u);
    EXPECT_TRUE(bench.device().writes_to(0x400).empty());
    EXPECT_EQ(mac_loopback_set(ctx, 1), 0u);
    // Mode 1 clears 0x36b0 to 0 before setting the MAC mode; mode 2 puts back 0x100308, the same
    // EEE mode word the Velka row of the EEE test expects.
    EXPECT_EQ(bench.last_write(0x36b0), 0u);
    EXPECT_EQ(bench.last_write(0x400), 0x418u) << "GMII, internal loopback, bit 10";
    EXPECT_EQ(mac_loopback_set(ctx, 2), 0u);
    EXPECT_EQ(bench.last_write(0x36b0), 0x100308u);
    EXPECT_EQ(bench.last_write(0x400), 0u);
}

}  // namespace chip_phy_setup_test
