// PHY reset and the family-, revision- and PHY-specific set-up sequences: DSP trims, auto-power-down options, power
// saving, EEE, the DSP test-pattern check, and the MAC loopback of the diagnostics.
#include "chip/phy_setup.h"

#include <initializer_list>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/phy.h"
#include "platform/time.h"

namespace {

// Upper bound of reset_and_wait's poll loop: 50,000 polls of 100 us allow about 5 s of stalling,
// and link_poll_time_left can end the loop sooner.
constexpr ULONG RESET_POLLS = 50'000;
constexpr ULONG RESET_POLL_US = 100;
// Busy-wait after each external-PHY reset write and again after the timing register is set, 3 ms
// each.
constexpr ULONG EXT_RESET_SETTLE_US = 3000;
// phy_wait_ready reads the macro register at most 100 times with no delay between reads, so the
// wait is counted in PHY accesses, not time.
constexpr ULONG MACRO_READY_READS = 100;
// With the 10 us stall per poll, phy_dsp_reset_fixup waits at most about 20 ms for link.
constexpr ULONG DSP_LINK_POLLS = 2000;
// Macro-register bit that phy_wait_ready requires to read as clear.
constexpr ULONG MACRO_BUSY = 0x1000;
// Stall after every shadow write of the auto-power-down and power sequences.
constexpr ULONG APD_STALL_US = 120;

// The DSP test patterns: four channels of three pairs {low 15 bits, high 4 bits}.
constexpr ULONG kTestPatterns[4][6] = {
    {0x5555, 0x5, 0x2aaa, 0xa, 0x3456, 0x3},
    {0x2aaa, 0xa, 0x3333, 0x3, 0x789a, 0x5},
    {0x5a5a, 0x5, 0x2a6a, 0xa, 0x1bcd, 0x3},
    {0x2a5a, 0xa, 0x33c3, 0x3, 0x2ef1, 0x5},
};

// Revision 0x2000's shadow word, written twice.
void shadow_8d68_twice(AdapterContext* ctx) {
    phy_write(ctx, PHY_SHADOW, 0x8d68);
    phy_write(ctx, PHY_SHADOW, 0x8d68);
}
// True for every Casko revision but for Trombi only at revision 0x100; the link-aware step in
// phy_reset instead requires revision 0x100 for both.
bool casko_or_trombi_100(const AdapterContext* ctx) {
    return chip_family(ctx) == FAMILY_CASKO ||
           (chip_family(ctx) == FAMILY_TROMBI && chip_revision(ctx) == 0x100);
}
// Compares the whole identifier, so only the identifier equal to kPhyHoskaGigB0 matches; phy_reset
// returns at once for it and phy_power_setup gives it its own DSP pair.
bool hoska_gig_b_rev0(const AdapterContext* ctx) {
    return hoska(ctx) && ctx->phy_id == sarv_ids::kPhyHoskaGigB0;
}
// Only forced 100 Mb/s, half or full, turns EEE off; auto and every other media setting keep it
// advertised.
bool media_eee_off(const AdapterContext* ctx) {
    return ctx->speed_duplex_setting == MEDIA_100_HALF || ctx->speed_duplex_setting == MEDIA_100_FULL;
}

// KeStallExecutionProcessor busy-waits without yielding, so these delays work at DISPATCH_LEVEL
// but hold the processor for their whole length.
void stall_us(ULONG us) { KeStallExecutionProcessor(us); }

// Register 0 written with a reset word, then polled while the reset bit stays set (bounded at DISPATCH_LEVEL).
void reset_and_wait(AdapterContext* ctx, ULONG control) {
    // The reset word goes out first and the settle stall follows before any poll; the first read's
    // result is discarded.
    phy_write(ctx, PHY_BMCR, control);
    stall_us(EXT_RESET_SETTLE_US);
    ULONG value = 0;
    (void)phy_read(ctx, PHY_BMCR, &value);
    // A read that was not done counts as still in reset and just stalls; the loop ends on a clear
    // reset bit, after RESET_POLLS polls, or when the link poll budget runs out, and no outcome
    // reaches the caller.
    for (ULONG poll = 0; poll < RESET_POLLS && link_poll_time_left(ctx); ++poll) {
        if (phy_read(ctx, PHY_BMCR, &value) == PHY_ACCESS_OK && (value & BMCR_RESET) == 0) break;
        stall_us(RESET_POLL_US);
    }
}

void ext_phy_interface_on(AdapterContext* ctx) {
    // Read-modify-write that clears only EXT_PHY_CONFIG_MAC_INTERFACE and keeps the other bits of
    // the MAC register.
    reg_write(ctx, REG_MAC_EXTRA_CONTROL, reg_read(ctx, REG_MAC_EXTRA_CONTROL) & ~EXT_PHY_CONFIG_MAC_INTERFACE);
}

struct DspWrite {
    ULONG address;
    ULONG value;
};

// DSP writes inside the DSP clock bracket (register 24 = 0x0C00 before, 0x0400 after).
void dsp_bracket(AdapterContext* ctx, std::initializer_list<DspWrite> writes) {
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
    // Writes go out in list order, each as address then data through phy_dsp_write, and no result
    // is checked.
    for (const DspWrite& write : writes) phy_dsp_write(ctx, write.address, write.value);
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
}

// One channel of the test-pattern check: write the six words, run the engine, read them back.
bool dsp_channel_check(AdapterContext* ctx, ULONG channel) {
    // Channels 0 to 3 map to DSP addresses 0x0000, 0x2000, 0x4000 and 0x6000; with 0x0200 added,
    // channel 2 selects 0x4200.
    const ULONG address = channel * 0x2000;
    phy_write(ctx, PHY_DSP_ADDRESS, address | 0x0200);
    phy_write(ctx, PHY_DSP_MACRO, 0x0002);
    // The six words go out as three low/high pairs, in table order.
    for (ULONG word : kTestPatterns[channel]) phy_write(ctx, PHY_DSP_DATA, word);
    phy_write(ctx, PHY_DSP_MACRO, 0x0202);
    // A macro wait that never sees ready ends the channel at once, without the three closing
    // writes the mismatch path makes.
    if (!phy_wait_ready(ctx)) return false;
    phy_write(ctx, PHY_DSP_ADDRESS, address | 0x0200);
    phy_write(ctx, PHY_DSP_MACRO, 0x0082);
    if (!phy_wait_ready(ctx)) return false;
    phy_write(ctx, PHY_DSP_MACRO, 0x0802);
    if (!phy_wait_ready(ctx)) return false;
    // Low words are compared on their low 15 bits and high words on their low 4; for channel 0,
    // pair 0, a read of 0xd555 and 0x0035 masks to 0x5555 and 0x5 and passes.
    for (ULONG pair = 0; pair < 3; ++pair) {
        ULONG low = 0;
        ULONG high = 0;
        const bool read = phy_read(ctx, PHY_DSP_DATA, &low) == PHY_ACCESS_OK &&
                          phy_read(ctx, PHY_DSP_DATA, &high) == PHY_ACCESS_OK;
        // The ready wait sits between the reads and the compare, so a busy engine fails the
        // channel even when both words matched.
        if (!phy_wait_ready(ctx)) return false;
        if (!read || (low & 0x7fff) != kTestPatterns[channel][2 * pair] ||
            (high & 0xf) != kTestPatterns[channel][2 * pair + 1]) {
            phy_write(ctx, PHY_DSP_ADDRESS, 0x000b);
            phy_write(ctx, PHY_DSP_DATA, 0x4001);
            phy_write(ctx, PHY_DSP_DATA, 0x4005);
            return false;
        }
    }
    return true;
}

}  // namespace

// The selection write comes first so phy_modify's read and write act on the misc word; AUX_WRITE
// is always set and Gradeline only when the keyword is on. If the read is not done, only the
// selection is written.
void phy_gradeline_apply(AdapterContext* ctx) {
    phy_write(ctx, PHY_AUX_CONTROL, AUX_SELECT_MISC);
    const bool gradeline = keyword_enabled(ctx->kw_Gradeline);
    phy_modify(ctx, PHY_AUX_CONTROL, AUX_MISC_GRADELINE, (gradeline ? AUX_MISC_GRADELINE : 0) | AUX_WRITE);
}

// DSP-trim PHYs get AUX_TRIM_DEFAULT with no PHY access and Hoska PHYs get 0; the rest select
// shadow 7 and read it, and a read that is not done leaves 0.
ULONG phy_shadow7_value(AdapterContext* ctx) {
    if (phy_kind_dsp_trim(ctx)) return AUX_TRIM_DEFAULT;
    ULONG value = 0;
    if (!hoska(ctx)) {
        phy_write(ctx, PHY_AUX_CONTROL, AUX_SHADOW_7);
        (void)phy_read(ctx, PHY_AUX_CONTROL, &value);
    }
    return value;
}

void phy_reset_family_a_b_dsp(AdapterContext* ctx) {
    // Bit 15 of strap_bits splits family A: unstrapped family A and all of family B take the
    // single DSP word, strapped family A takes another word plus a vendor-30 write inside the
    // clock bracket, and every other family takes nothing.
    const bool strap = (ctx->strap_bits & 0x8000) != 0;
    if ((chip_family(ctx) == FAMILY_A && !strap) || chip_family(ctx) == FAMILY_B) {
        dsp_bracket(ctx, {{0x000a, 0x010b}});
    } else if (chip_family(ctx) == FAMILY_A) {
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
        phy_dsp_write(ctx, 0x000a, 0x110b);
        phy_write(ctx, PHY_VENDOR_30, 0x0014);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
    }
}

void phy_reset(AdapterContext* ctx) {
    // The budget spans the whole call, including the polls of the external resets reached below.
    LinkPollBudget budget(ctx);
    // The Hoska PHYs with resets of their own.
    if (hoska(ctx)) {
        // This PHY gets no reset here at all; the other three Hoska kinds below each take their
        // own reset and skip the generic sequence.
        if (hoska_gig_b_rev0(ctx)) return;
        if (phy_kind_hoska_fe_a(ctx)) return phy_power_up_bmcr(ctx);
        if (phy_kind_hoska_gig_e(ctx)) return phy_reset_gigabit(ctx);
        if (phy_kind_hoska_fe_b(ctx)) return phy_reset_fast_ethernet(ctx);
    }
    // Family 0xc.
    if (family_c(ctx)) {
        // Both read-backs after the vendor and reset writes are discarded.
        ULONG ignored = 0;
        phy_write(ctx, PHY_VENDOR_29, 0xd000);
        (void)phy_read(ctx, PHY_VENDOR_29, &ignored);
        phy_write(ctx, PHY_BMCR, BMCR_RESET);
        (void)phy_read(ctx, PHY_BMCR, &ignored);
        phy_write(ctx, PHY_ADVERTISE, ctx->kw_FlowControl == FLOW_CONTROL_AUTO ? 0x5e1 : ADV_ALL_10_100);
        // Bits 4-5 of the clock status select the interrupt-mask bit: a status of 0x20 gives (0x20
        // >> 4) & 3 = 2, so bit 0x4 is set.
        if (((reg_read(ctx, REG_CPU_CLOCK_STATUS) >> 4) & 3) == 2) phy_modify(ctx, PHY_INT_MASK, 0, 0x4);
        // Bit 0x80 of vendor register 31 is set only around the extended-control write; that write
        // is skipped when the read is not done, and loopback media writes 0 instead of setting bit
        // 0x4000.
        phy_modify(ctx, PHY_VENDOR_31, 0, 0x80);
        ULONG control = 0;
        if (phy_read(ctx, PHY_EXT_CONTROL, &control) == PHY_ACCESS_OK) {
            phy_write(ctx, PHY_EXT_CONTROL, ctx->speed_duplex_setting == MEDIA_LOOPBACK ? 0 : control | 0x4000);
        }
        phy_modify(ctx, PHY_VENDOR_31, 0x80, 0);
        // The family ends here after a 100 us stall; none of the generic copper steps below run
        // for it.
        phy_write(ctx, PHY_DSP_ADDRESS, 0x0012);
        stall_us(100);
        return;
    }
    // A SerDes port is only woken from power-down.
    if (ctx->serdes) {
        ULONG control = 0;
        // A failed read, or a port not powered down, leaves the SerDes untouched.
        if (phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK && (control & BMCR_POWER_DOWN) != 0) {
            phy_write(ctx, PHY_BMCR, BMCR_RESET_1000_FULL);
            stall_us(1000);
        }
        return;
    }
    // Copper PHYs.
    const ULONG family = chip_family(ctx);
    const bool link_aware_pair = (family == FAMILY_TROMBI || family == FAMILY_CASKO) && chip_revision(ctx) == 0x100;
    // Link-aware power management is cleared around the reset and the DSP write and then set, so
    // it ends set even if it was clear on entry.
    if (link_aware_pair) reg_write(ctx, REG_POWER_MANAGEMENT_MODE, reg_read(ctx, REG_POWER_MANAGEMENT_MODE) & ~CPMU_CONTROL_LINK_AWARE);
    // Unlike reset_and_wait, nothing polls the reset bit here; a fixed 1 ms stall follows.
    phy_write(ctx, PHY_BMCR, BMCR_RESET_1000_FULL);
    stall_us(1000);
    if (link_aware_pair) {
        phy_dsp_write(ctx, 0x0f08, 0x0201);
        reg_write(ctx, REG_POWER_MANAGEMENT_MODE, reg_read(ctx, REG_POWER_MANAGEMENT_MODE) | CPMU_CONTROL_LINK_AWARE);
    }
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9)) {
        dsp_bracket(ctx, {{0x000a, 0x310b}, {0x201f, 0x9506}, {0x401f, 0x14e2}});
    }
    // Power and auto-power-down set-up come before auto-power-down is disabled, and it stays
    // disabled through the trims, the DSP check and the advertisement writes until phy_apd_enable
    // further down.
    phy_reset_family_a_b_dsp(ctx);
    phy_power_setup(ctx);
    phy_apd_setup(ctx, ctx->phy_flag_d38_14 != 0);
    phy_apd_disable(ctx);
    // Bits 0x18 of the shadow-0B word are cleared, with SHADOW_WRITE set so the modify writes the
    // selected word back.
    if (hoska(ctx) && (phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_gig_d(ctx))) {
        phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_0B);
        phy_modify(ctx, PHY_SHADOW, 0x18, SHADOW_WRITE);
    }
    // Every family except 7 applies the Gradeline keyword.
    if (family != FAMILY_7) phy_gradeline_apply(ctx);
    // Its result is ignored: it works only for families 1 to 3 below DISPATCH_LEVEL and otherwise
    // returns without touching the PHY.
    phy_dsp_workaround(ctx, 3, true);
    phy_dsp_fixup(ctx);
    phy_dsp_tap_fixup(ctx);
    if (ctx->chip_rev_id == 0x2000) shadow_8d68_twice(ctx);
    if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        phy_modify(ctx, PHY_ADVERTISE, 0, 0x30);
        phy_modify(ctx, PHY_BMCR, 0, BMCR_FULL_DUPLEX | BMCR_SPEED_1000);
    }
    // Gigabit advertisement.
    if (!hoska(ctx) || phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_gig_d(ctx) ||
        phy_kind_hoska_gig_e(ctx)) {
        phy_write(ctx, PHY_GIG_CONTROL, gig_advertisement(ctx));
    } else if (phy_kind_hoska_gig_c(ctx)) {
        ULONG gig = 0;
        if (phy_read(ctx, PHY_GIG_CONTROL, &gig) == PHY_ACCESS_OK) phy_write(ctx, PHY_GIG_CONTROL, gig & 0xff);
    }
    // Extended control.
    const bool clears_16 =
        family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A,
                  FAMILY_B, FAMILY_TROMBI, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK, FAMILY_VELKA, FAMILY_PIREL,
                  FAMILY_DUNMO, FAMILY_CASKO, FAMILY_LEFFA);
    // Listed families zero register 16; Hoska Gig C keeps only bits 0x8006 (0xffff becomes 0x8006)
    // and Hoska FE A keeps bits 0xd81f; the rest leave it as is.
    if (clears_16) {
        phy_write(ctx, PHY_EXT_CONTROL, 0);
    } else if (hoska(ctx) && phy_kind_hoska_gig_c(ctx)) {
        phy_modify(ctx, PHY_EXT_CONTROL, ~0x8006u, 0);
    } else if (hoska(ctx) && phy_kind_hoska_fe_a(ctx)) {
        phy_modify(ctx, PHY_EXT_CONTROL, ~0xd81fu, 0);
    }
    // Advertisement.
    ULONG advertised = ADV_ALL_10_100 | flow_control_advertisement(ctx);
    // For Gig C, bit 0x4000 of the current advertisement is carried into the new one; a read that
    // is not done drops it.
    if (phy_kind_hoska_gig_c(ctx)) {
        ULONG current = 0;
        if (phy_read(ctx, PHY_ADVERTISE, &current) == PHY_ACCESS_OK) advertised |= current & 0x4000;
    }
    phy_write(ctx, PHY_ADVERTISE, advertised);
    // Power word, auto-power-down, shadow 7 and the LED word.
    if (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) ||
        (chip_is_newer_gen(ctx) && !hoska(ctx))) {
        phy_write(ctx, PHY_AUX_CONTROL, AUX_POWER_WORD);
    }
    // The enable closes the disable made before the trims, and the kick follows it.
    phy_apd_enable(ctx);
    phy_apd_kick(ctx);
    // Computed for every family, so non-trim, non-Hoska PHYs get the shadow-7 selection and read
    // even when the word is not written back.
    const ULONG shadow7 = phy_shadow7_value(ctx);
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_5, FAMILY_7, FAMILY_8, FAMILY_9))
        phy_write(ctx, PHY_AUX_CONTROL, shadow7 | 0x4000);
    if (ctx->led_cfg == 0x8000) phy_write(ctx, PHY_SHADOW, 0xa410);
}

namespace {

// The reset of the externally attached 10/100 PHYs; one of them takes two vendor words before its timing.
void reset_fast_ethernet(AdapterContext* ctx, bool vendor_words) {
    // The fast-Ethernet and gigabit resets share one shape: reset word and poll, MAC interface bit
    // cleared, advertisement, timing register, then a 3 ms settle.
    reset_and_wait(ctx, 0xb100);
    ext_phy_interface_on(ctx);
    phy_write(ctx, PHY_ADVERTISE, flow_control_advertisement(ctx) | ADV_ALL_10_100);
    // The three vendor writes come after the advertisement and before the timing register.
    if (vendor_words) {
        phy_write(ctx, PHY_VENDOR_31, 0x008b);
        phy_write(ctx, PHY_INT_STATUS, 0x3001);
        phy_write(ctx, PHY_VENDOR_31, 0x000b);
    }
    reg_write(ctx, REG_EXT_PHY_TIMING, EXT_PHY_TIMING_FE);
    stall_us(EXT_RESET_SETTLE_US);
}

}  // namespace

// Runs the same reset as phy_reset_fast_ethernet with the three vendor writes added.
void phy_power_up_bmcr(AdapterContext* ctx) { reset_fast_ethernet(ctx, true); }

void phy_reset_fast_ethernet(AdapterContext* ctx) { reset_fast_ethernet(ctx, false); }

void phy_reset_gigabit(AdapterContext* ctx) {
    reset_and_wait(ctx, 0x9140);
    ext_phy_interface_on(ctx);
    // The gigabit advertisement is written before the 10/100 one.
    phy_write(ctx, PHY_GIG_CONTROL, gig_advertisement(ctx));
    phy_write(ctx, PHY_ADVERTISE, flow_control_advertisement(ctx) | ADV_ALL_10_100);
    reg_write(ctx, REG_EXT_PHY_TIMING, EXT_PHY_TIMING_GIG);
    stall_us(EXT_RESET_SETTLE_US);
}

ULONG phy_wait_ready(AdapterContext* ctx) {
    // Returns 1 on the first read that is done and shows MACRO_BUSY clear; reads that are not done
    // use up attempts, and 0 comes back after 100.
    for (ULONG read = 0; read < MACRO_READY_READS; ++read) {
        ULONG macro = 0;
        if (phy_read(ctx, PHY_DSP_MACRO, &macro) == PHY_ACCESS_OK && (macro & MACRO_BUSY) == 0) return 1;
    }
    return 0;
}

// Below DISPATCH_LEVEL only: one attempt is some 150 PHY accesses (each with its control-register read, about
// 15 ms of MII traffic), more than a stretch at DISPATCH may take; there the patterns are reported not verified and
// the PHY is left as it was.
ULONG phy_dsp_workaround(AdapterContext* ctx, ULONG tries, bool reset_first) {
    // Families other than 1, 2 and 3 report success without any PHY access.
    if (!family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3)) return 1;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return 0;
    ULONG saved_gig = 0;
    ULONG saved_control = 0;
    const bool saved = phy_read(ctx, PHY_GIG_CONTROL, &saved_gig) == PHY_ACCESS_OK &&
                       phy_read(ctx, PHY_BMCR, &saved_control) == PHY_ACCESS_OK;
    if (!saved) return 0;  // nothing to restore the PHY to: the check is not started
    bool ok = false;
    // With tries 3 there are at most three rounds; the first resets only when reset_first is set,
    // later ones only after a channel failed.
    bool need_reset = reset_first;
    for (ULONG attempt = 0; attempt < tries && !ok; ++attempt) {
        if (need_reset) {
            phy_write(ctx, PHY_BMCR, BMCR_RESET);
            stall_us(6);
            if (!ctx->serdes) phy_gradeline_apply(ctx);
            stall_us(40);
            need_reset = false;
            phy_apd_disable(ctx);
            phy_dsp_tap_fixup(ctx);
            if (ctx->chip_rev_id == 0x2000) shadow_8d68_twice(ctx);
            phy_write(ctx, PHY_GIG_CONTROL, gig_advertisement(ctx));
            phy_write(ctx, PHY_ADVERTISE, flow_control_advertisement(ctx) | ADV_ALL_10_100);
            phy_apd_enable(ctx);
        }
        // ok is set before the channels run; any failing channel clears it and asks for a reset on
        // the next round.
        ok = true;
        phy_modify(ctx, PHY_EXT_CONTROL, 0, 0x3000);
        phy_write(ctx, PHY_BMCR, 0x0140);
        (void)phy_read(ctx, PHY_GIG_CONTROL, &saved_gig);
        phy_write(ctx, PHY_GIG_CONTROL, 0x1800);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
        phy_dsp_write(ctx, 0x8005, 0x0800);
        for (ULONG channel = 0; channel < 4 && ok; ++channel) {
            if (!dsp_channel_check(ctx, channel)) {
                ok = false;
                need_reset = true;
            }
        }
    }
    // The zeroing runs whatever the outcome; a busy engine here makes the result 0 and stops
    // zeroing the remaining channels, but the restore writes after it still run.
    for (ULONG channel = 0; channel < 4; ++channel) {
        phy_write(ctx, PHY_DSP_ADDRESS, channel * 0x2000 | 0x0200);
        phy_write(ctx, PHY_DSP_MACRO, 0x0002);
        for (int i = 0; i < 6; ++i) phy_write(ctx, PHY_DSP_DATA, 0);
        phy_write(ctx, PHY_DSP_MACRO, 0x0202);
        if (!phy_wait_ready(ctx)) {
            ok = false;
            break;
        }
    }
    // Undoes the round's set-up: DSP 0x8005 is cleared, register 24 goes to 0x4400, gigabit
    // control and BMCR are restored, and bits 0x3000 of register 16 are cleared whatever they were
    // before.
    phy_dsp_write(ctx, 0x8005, 0);
    phy_write(ctx, PHY_DSP_ADDRESS, 0x8200);
    phy_write(ctx, PHY_DSP_MACRO, 0);
    phy_write(ctx, PHY_AUX_CONTROL, 0x4400);
    phy_write(ctx, PHY_GIG_CONTROL, saved_gig);
    phy_write(ctx, PHY_BMCR, saved_control);
    phy_modify(ctx, PHY_EXT_CONTROL, 0x3000, 0);
    return ok ? 1 : 0;
}

void phy_power_setup(AdapterContext* ctx) {
    // Starts with shadow 0x941f and ends with 0x941d, the same words phy_apd_setup writes for
    // disabled and enabled, with a 120 us stall after each.
    if (casko_or_trombi_100(ctx)) {
        phy_write(ctx, PHY_SHADOW, 0x941f);
        stall_us(APD_STALL_US);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
        // A zero first OTP word selects the defaults; otherwise cfg2 bits 21-23 and 24-26 go to
        // DSP 0x0001 bits 4-6 and DSP 0x001f bits 7-9, bit 27 to bit 0, bits 28-31 to bits 4-7 of
        // 0x0f96; cfg1 bits 2-4 stay and bits 5-7 go to bits 10-12. Each modify skips its write
        // when its read is not done.
        if (ctx->otp_phy_cfg1 != 0) {
            const ULONG cfg1 = ctx->otp_phy_cfg1;
            const ULONG cfg2 = ctx->otp_phy_cfg2;
            phy_dsp_modify(ctx, 0x0001, 0x70, (cfg2 >> 17) & 0x70);
            phy_dsp_modify(ctx, 0x001f, 0x380, (cfg2 >> 17) & 0x380);
            phy_dsp_modify(ctx, 0x601f, 0x1, (cfg2 >> 27) & 0x1);
            phy_dsp_modify(ctx, 0x0f96, 0xf0, ((cfg2 >> 28) & 0xf) << 4);
            phy_dsp_modify(ctx, 0x0f97, 0x1c1c, (cfg1 & 0x1c) | (((cfg1 >> 5) & 0x7) << 10));
            // The trim comes from cfg1 bits 8-15, e.g. cfg1 0x3d00 gives 0x3d; it is kept in
            // ctx->phy_dsp_trim as well as written to DSP 0x0f75.
            ctx->phy_dsp_trim = (cfg1 >> 8) & 0xff;
            phy_dsp_write(ctx, 0x0f75, ctx->phy_dsp_trim);
        } else {
            phy_dsp_write(ctx, 0x0001, 0x0027);
            phy_dsp_write(ctx, 0x001f, 0x0300);
            phy_dsp_write(ctx, 0x601f, 0x0002);
            ctx->phy_dsp_trim = 0x0028;
            phy_dsp_write(ctx, 0x0f75, ctx->phy_dsp_trim);
            phy_dsp_write(ctx, 0x0f96, 0x0010);
            phy_dsp_write(ctx, 0x0f97, 0x0c0c);
        }
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
        phy_write(ctx, PHY_SHADOW, 0x941d);
        stall_us(APD_STALL_US);
    }
    if (hoska_gig_b_rev0(ctx)) dsp_bracket(ctx, {{0x0fff, 0x4000}, {0x0021, 0x4600}});
    if (hoska(ctx) && phy_kind_hoska_gig_b(ctx)) {
        // The MMD advertisement and DSP 0x0d40 follow the same media test: forced 100 Mb/s writes
        // 0 to both, any other setting advertises 100 and 1000 and writes 1.
        phy_mmd_write(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, media_eee_off(ctx) ? 0 : EEE_ADVERTISE_100_1000);
        dsp_bracket(ctx, {{0x0d40, media_eee_off(ctx) ? 0u : 1u}});
    }
    // Tovak, Ruvik and Vorsk always take the 0x003d trim; Velka, Pirel and Dunmo only on copper.
    if (family_in(ctx, FAMILY_TOVAK, FAMILY_RUVIK, FAMILY_VORSK) ||
        (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) && !ctx->serdes)) {
        ctx->phy_dsp_trim = 0x003d;
        dsp_bracket(ctx, {{0x0f75, ctx->phy_dsp_trim}});
    }
}

void phy_apd_setup(AdapterContext* ctx, bool enable) {
    // Trombi 0x100 and the listed families get a fixed pair of shadow words chosen by enable and
    // return; for any other chip a false enable writes nothing.
    const bool listed = (chip_family(ctx) == FAMILY_TROMBI && chip_revision(ctx) == 0x100) ||
                        family_in(ctx, FAMILY_TOVAK, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_CASKO, FAMILY_VELKA,
                                  FAMILY_PIREL, FAMILY_LEFFA, FAMILY_DUNMO);
    if (listed) {
        phy_write(ctx, PHY_SHADOW, enable ? 0x941d : 0x941f);
        stall_us(APD_STALL_US);
        phy_write(ctx, PHY_SHADOW, enable ? 0xa821 : 0xa801);
        stall_us(APD_STALL_US);
        return;
    }
    if (!enable || !hoska(ctx)) return;
    // Only Hoska Gig A, D and B go on; the FE and other gigabit kinds get nothing.
    if (!(phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_d(ctx) || phy_kind_hoska_gig_b(ctx))) return;
    ULONG keep = 0;
    // For Gig A, or Gig D at revision D2, bit 0 of shadow 5 is carried over: a read of 0x0005
    // gives keep 1 and the write becomes 0x951d; a read that is not done gives 0x951c.
    if (phy_kind_hoska_gig_a(ctx) || (ctx->phy_id & sarv_ids::kPhyRevisionMask) == sarv_ids::kPhyHoskaGigD2) {
        ULONG shadow = 0;
        phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_5);
        if (phy_read(ctx, PHY_SHADOW, &shadow) == PHY_ACCESS_OK) keep = shadow & 1;
    }
    phy_write(ctx, PHY_SHADOW, keep | 0x951c);
    stall_us(APD_STALL_US);
    phy_write(ctx, PHY_SHADOW, 0xa821);
    stall_us(APD_STALL_US);
}

namespace {

// Register 24 gets AUX_TRIM_DEFAULT before the DSP writes; DSP 0x8006 is written twice, 0x0132
// then 0x0232, in that order.
void dsp_trim_writes(AdapterContext* ctx) {
    phy_write(ctx, PHY_AUX_CONTROL, AUX_TRIM_DEFAULT);
    phy_dsp_write(ctx, 0x0012, 0x1804);
    phy_dsp_write(ctx, 0x0013, 0x1204);
    phy_dsp_write(ctx, 0x8006, 0x0132);
    phy_dsp_write(ctx, 0x8006, 0x0232);
    phy_dsp_write(ctx, 0x201f, 0x0a20);
}

}  // namespace

void phy_dsp_fixup(AdapterContext* ctx) {
    // Only DSP-trim PHYs outside family 0xc; a 40 us stall follows the writes.
    if (!phy_kind_dsp_trim(ctx) || family_c(ctx)) return;
    dsp_trim_writes(ctx);
    stall_us(40);
}

void phy_dsp_reset_fixup(AdapterContext* ctx) {
    if (!phy_kind_dsp_trim(ctx) || family_c(ctx)) return;
    LinkPollBudget budget(ctx);
    // A link already up in normal operation is left alone, so no trims or polls disturb it.
    if (ctx->normal_operation != 0 && phy_link_up(ctx)) return;
    dsp_trim_writes(ctx);
    ULONG status = 0;
    bool up = false;
    (void)phy_read(ctx, PHY_BMSR, &status);
    for (ULONG poll = 0; poll < DSP_LINK_POLLS && link_poll_time_left(ctx); ++poll) {
        stall_us(10);
        if (phy_read(ctx, PHY_BMSR, &status) == PHY_ACCESS_OK && (status & BMSR_LINK) != 0) {
            up = true;
            stall_us(40);
            break;
        }
    }
    // A PHY whose identifier ends in 1 that got no link after running at 1000 Mb/s is reset in
    // full and trimmed again; phy_reset takes a budget of its own.
    if ((ctx->phy_id & 0xf) == 1 && !up && ctx->link_state.previous_speed == LINK_SPEED_1000) {
        phy_reset(ctx);
        dsp_trim_writes(ctx);
    }
}

void phy_dsp_tap_fixup(AdapterContext* ctx) {
    // Bits 8-15 of chip_rev_id: 0x2000 gives 0x20 and runs, 0x3000 gives 0x30 and returns.
    const ULONG major = (ctx->chip_rev_id >> 8) & 0xff;
    if (major != 0x10 && major != 0x20) return;
    phy_write(ctx, PHY_AUX_CONTROL, 0x4c00);
    phy_dsp_write(ctx, 0x201f, 0x2aaa);
    phy_dsp_write(ctx, 0x000a, 0x0323);
    phy_write(ctx, PHY_AUX_CONTROL, 0x4400);
}

void eee_setup(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    const ULONG revision = chip_revision(ctx);
    // The LPI enable is cleared before any PHY programming, and the control register is written
    // whole at the end with the mode word.
    reg_write(ctx, REG_EEE_LPI_CONTROL, reg_read(ctx, REG_EEE_LPI_CONTROL) & ~EEE_MODE_LPI_ENABLE);
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
    const bool leffa_0 = family == FAMILY_LEFFA && revision == 0;
    if (leffa_0) phy_dsp_write(ctx, 0x0ffb, 0x4000);
    // The short form is one DSP word; the long form writes four, plus 0x0fff for Ruvik revisions
    // outside the short list.
    const bool short_form = (family == FAMILY_VELKA && revision == 0x100) ||
                            (family == FAMILY_RUVIK && (revision == 0x100 || revision == 0x200)) ||
                            family_in(ctx, FAMILY_VORSK, FAMILY_LEFFA, FAMILY_PIREL, FAMILY_DUNMO);
    if (short_form) {
        phy_dsp_write(ctx, 0x4022, 0x01ff);
    } else {
        phy_dsp_write(ctx, 0x0ffe, 0x0100);
        phy_dsp_write(ctx, 0x2022, 0x01f0);
        phy_dsp_write(ctx, 0x4021, 0x0887);
        phy_dsp_write(ctx, 0x2021, 0x8983);
        if (family == FAMILY_RUVIK) phy_dsp_write(ctx, 0x0fff, 0x4000);
    }
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
    ULONG ignored = 0;
    // The read-back after the MMD write is discarded.
    phy_mmd_write(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, EEE_ADVERTISE_100_1000);
    (void)phy_mmd_read(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, &ignored);
    // Leffa revision 0 takes its own link-idle word, matching the extra DSP write it got above.
    reg_write(ctx, REG_EEE_LINK_IDLE, leffa_0 ? 0x1000006 : 0x1000004);
    reg_write(ctx, REG_EEE_TX_LPI, 0x1f8);
    reg_write(ctx, REG_EEE_LPI_CONTROL, family == FAMILY_VELKA ? EEE_MODE_DUAL_PORT : EEE_MODE_DEFAULT);
    static constexpr ULONG kIdleDefaults[3] = {204, 2047, 20470};
    ULONG idle = ctx->kw_EeeIdleTime;
    // A zero or unset keyword takes a default by mode: mode 0 gives 204, mode 2 gives 20470, and
    // any mode above 2 falls back to index 1, 2047; 20470 makes the debounce word 0x7ff4ff6.
    if (idle == 0 || idle == KEYWORD_NOT_SET) idle = kIdleDefaults[ctx->kw_EeeCtrlMode <= 2 ? ctx->kw_EeeCtrlMode : 1];
    reg_write(ctx, REG_EEE_DEBOUNCE_1, 0x7ff0000 | idle);
    reg_write(ctx, REG_EEE_DEBOUNCE_2, 0x7ff07ff);
}

ULONG mac_loopback_set(AdapterContext* ctx, ULONG mode) {
    // Mode 1 enters loopback and mode 2 leaves it; any other mode returns 1 and writes nothing.
    const bool eee = keyword_enabled(ctx->kw_EEE);
    if (mode == 1) {
        // EEE is turned off for the loopback, LPI control zeroed and the advertisement cleared,
        // only when the chip has it and the keyword is on.
        if (chip_has_msix_eee(ctx) && eee) {
            ULONG ignored = 0;
            reg_write(ctx, REG_EEE_LPI_CONTROL, 0);
            phy_mmd_write(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, 0);
            (void)phy_mmd_read(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, &ignored);
        }
        // The cached mac_mode is edited and then written whole to REG_MAC_MODE, so the cache and
        // the register agree on return.
        ctx->mac_mode &= ~MAC_MODE_PORT_MASK;
        if (!hoska(ctx)) {
            ctx->mac_mode |= (family_c(ctx) ? MAC_MODE_PORT_MII : MAC_MODE_PORT_GMII) | MAC_MODE_INTERNAL_LOOPBACK |
                             MAC_MODE_LINK_POLARITY;
        } else {
            ctx->mac_mode |= MAC_MODE_INTERNAL_LOOPBACK;
            // Hoska FE kinds use MII and Gig C and E use GMII; other Hoska kinds keep no port bits
            // at all.
            if (phy_kind_hoska_fe_a(ctx) || phy_kind_hoska_fe_b(ctx)) {
                ctx->mac_mode |= MAC_MODE_PORT_MII;
            } else if (phy_kind_hoska_gig_c(ctx) || phy_kind_hoska_gig_e(ctx)) {
                ctx->mac_mode |= MAC_MODE_PORT_GMII;
            }
        }
    } else if (mode == 2) {
        // Leaving loopback rewrites the LPI mode word whenever the EEE keyword is on.
        if (eee) {
            reg_write(ctx, REG_EEE_LPI_CONTROL, family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) ? EEE_MODE_DUAL_PORT
                                                                                                   : EEE_MODE_DEFAULT);
        }
        // Port, loopback and polarity bits are all cleared; only family 0xc and the Hoska FE kinds
        // get a port mode back, MII.
        ctx->mac_mode &= ~(MAC_MODE_LINK_POLARITY | MAC_MODE_INTERNAL_LOOPBACK | MAC_MODE_PORT_MASK);
        if (family_c(ctx)) ctx->mac_mode |= MAC_MODE_LINK_POLARITY | MAC_MODE_PORT_MII;
        if (hoska(ctx) && (phy_kind_hoska_fe_a(ctx) || phy_kind_hoska_fe_b(ctx))) ctx->mac_mode |= MAC_MODE_PORT_MII;
    } else {
        return 1;
    }
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    return 0;
}
