// The single link set-up entry and the link-state update with its speed-dependent MAC, DMA, clock, EEE and power
// settings; pause advertisement and resolution; reverse auto-negotiation; the link-poll fix-up; cable length.
#include "chip/link.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link_copper.h"
#include "chip/link_regs.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/serdes_link.h"
#include "chip/ring_setup.h"
#include "common/miniport_calls.h"
#include "platform/irql.h"
#include "platform/ndis_timer.h"
#include "platform/time.h"

namespace {

// Upper bound on copper set-up attempts in link_setup_dispatch; a run whose PHY link and software
// link state agree ends the loop early.
constexpr ULONG LINK_SETUP_COPPER_RUNS = 3;
constexpr ULONG REVISION_3000 = 0x3000;
constexpr ULONG REVISION_2000 = 0x2000;
// Delays before indication_update's timer reports a change: 200 ms for up, 300 ms for down, or
// 5000 ms for down when long_link_down_delay is set.
constexpr ULONG INDICATION_UP_MS = 200;
constexpr ULONG INDICATION_DOWN_MS = 300;
constexpr ULONG INDICATION_LONG_DOWN_MS = 5000;
// While the link is down in a reverse advertising state, the deferred-work timer is re-armed with
// this 10 s delay.
constexpr ULONG REVERSE_RETRY_MS = 10'000;
constexpr ULONG REVERSE_STEP_MS = 1;
// EEE_SETTLE_MS delays the DSP write after link up; EEE_CHECK_MS delays the read of the partner's
// EEE resolution. Each is spent sleeping at PASSIVE_LEVEL or as a TIMER_EEE delay otherwise.
constexpr ULONG EEE_SETTLE_MS = 500;
constexpr ULONG EEE_CHECK_MS = 1000;
// With one stall of 100 µs per poll, the cable measurement waits at most about 6000 × 100 µs = 600
// ms, less when the link-poll budget runs out first.
constexpr ULONG CABLE_POLLS = 6000;
constexpr ULONG CABLE_POLL_US = 100;
// green_mode_update uses the reduced-power setting only when cable_length_measure returns a value
// below this.
constexpr ULONG SHORT_CABLE_METRES = 10;
constexpr ULONG DEFAULT_EEE_TX_LPI = 900;
constexpr ULONG GIG_EEE_TX_LPI = 0x19d;

// A set-up asked for by a link update: now below DISPATCH_LEVEL (the caller holds the link serialisation), else
// from the link work item.
void link_setup_now_or_later(AdapterContext* ctx) {
    // Below DISPATCH_LEVEL the set-up runs synchronously on this thread; at DISPATCH_LEVEL or
    // above it is queued as LINK_WORK_SETUP for the link work item.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        link_setup_dispatch(ctx);
    } else {
        link_work_request(ctx, LINK_WORK_SETUP);
    }
}

void arm_timer_ms(AdapterContext* ctx, AdapterTimer timer, ULONG milliseconds) {
    // A timer slot that was never allocated is skipped silently, so arming or cancelling is
    // harmless before timers exist.
    if (ctx->timers[timer] == nullptr) return;
    LARGE_INTEGER due{};
    // A negative due time is relative, in 100 ns units: 200 ms becomes -2,000,000.
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    NdisSetTimerObject(ctx->timers[timer], due, 0, nullptr);
}

void cancel_timer(AdapterContext* ctx, AdapterTimer timer) {
    if (ctx->timers[timer] != nullptr) NdisCancelTimerObject(ctx->timers[timer]);
}

bool stats_ticks_family(const AdapterContext* ctx) {
    // Families outside the listed six are the ones whose statistics coalescing ticks follow the
    // link and the watchdog.
    return !family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK);
}

bool clkrun_family(const AdapterContext* ctx) {
    // Clock-run variants need both the clkrun setting and a family outside 4, 6, A, B and C.
    return ctx->clkrun_enabled != 0 && !family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C);
}

// Each configured tick count is divided by the divisor: RxCoalescingTicks of 150 with divisor 10
// writes 15. The adaptive moderation level is reset to 1 and its window to 0 on every call.
void coalescing_ticks_write(AdapterContext* ctx, ULONG divisor) {
    ctx->moderation_level = 1;
    ctx->moderation_window_ms = 0;
    // The during-interrupt tick registers are written only on early-generation chips and family 5.
    if (chip_is_early_gen(ctx) || chip_family(ctx) == FAMILY_5) {
        reg_write(ctx, REG_RX_COALESCING_TICKS_DURING_INT, ctx->kw_RxCoalescingTicksDuringInt / divisor);
        reg_write(ctx, REG_TX_COALESCING_TICKS_DURING_INT, ctx->kw_TxCoalescingTicksDuringInt / divisor);
    }
    reg_write(ctx, REG_RX_COALESCING_TICKS, ctx->kw_RxCoalescingTicks / divisor);
    reg_write(ctx, REG_TX_COALESCING_TICKS, ctx->kw_TxCoalescingTicks / divisor);
    // The clear-ticks-on-BD bit is only ever ORed into the saved mode bits here, so once set it
    // stays set for later writes.
    if (keyword_enabled(ctx->kw_TxClearTicksOnBd)) ctx->coalesce_mode_bits |= HOST_COALESCING_CLEAR_TICKS_ON_BD;
    // The enable bit is added to every host-coalescing write and is not stored in
    // coalesce_mode_bits.
    reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | HOST_COALESCING_ENABLE);
}

// The core clock and DMA settings that follow a 10 Mb/s link on the clock-cutting chips.
void slow_clock_apply(AdapterContext* ctx, bool slow) {
    // The link state is read before any register write; only the full-speed path uses it, to pick
    // a forced clock when the link is up.
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    if (slow) {
        ctx->slow_clock_10m = 1;
        // On the 10 Mb/s path the coalescing ticks are divided by 10.
        coalescing_ticks_write(ctx, 10);
        // Long-burst reads are always cleared first. Families A, B and C then get burst setting A,
        // family 3 gets neither, and every other family gets burst setting B.
        ULONG mode = reg_read(ctx, REG_READ_DMA_MODE) & ~READ_DMA_LONG_BURST;
        if (family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C)) {
            mode |= READ_DMA_BURST_A;
        } else if (chip_family(ctx) != FAMILY_3) {
            mode |= READ_DMA_BURST_B;
        }
        reg_write(ctx, REG_READ_DMA_MODE, mode);
        reg_write(ctx, REG_READ_DMA_MASK, DMA_LENGTH_LIMIT_DEFAULT);
        reg_write(ctx, REG_WRITE_DMA_MODE, reg_read(ctx, REG_WRITE_DMA_MODE) & ~WRITE_DMA_WIDE);
        // A 40 µs busy wait separates the DMA mode writes from the slow-clock DMA control and
        // clock writes. Both paths also wait 40 µs after their clock write.
        KeStallExecutionProcessor(40);
        reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl | DMA_RW_SLOW_CLOCK);
        ULONG clock = CLOCK_CONTROL_SLOW;
        if (clkrun_family(ctx)) {
            // ForceClkRun selects the forced variant of the slow clock instead of the clock-run
            // variant.
            clock = keyword_enabled(ctx->kw_ForceClkRun) ? CLOCK_CONTROL_SLOW_FORCED : CLOCK_CONTROL_SLOW_CLKRUN;
        }
        reg_write(ctx, CFG_CLOCK_CONTROL, clock);
        KeStallExecutionProcessor(40);
        return;
    }
    // The full-speed path runs in the reverse order of the slow one: the clock is restored before
    // the DMA control and modes.
    ctx->slow_clock_10m = 0;
    coalescing_ticks_write(ctx, 1);
    ULONG clock = CLOCK_CONTROL_FULL;
    if (clkrun_family(ctx)) {
        // At full speed a link that is up forces the clock even when ForceClkRun is off.
        clock = (up || keyword_enabled(ctx->kw_ForceClkRun)) ? CLOCK_CONTROL_FULL_FORCED : CLOCK_CONTROL_FULL_CLKRUN;
    }
    reg_write(ctx, CFG_CLOCK_CONTROL, clock);
    KeStallExecutionProcessor(40);
    reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl);
    // Long-burst reads need the keyword to equal exactly 1, not merely be enabled.
    const bool long_burst = ctx->kw_EnableLongBurstRead == 1;
    ULONG mode = reg_read(ctx, REG_READ_DMA_MODE) & ~READ_DMA_LONG_BURST;
    if (long_burst) mode |= READ_DMA_LONG_BURST;
    // The long-burst length limit also needs bit 0x40 of the enabled offload word. Without it the
    // default limit is used even with long bursts on.
    reg_write(ctx, REG_READ_DMA_MASK, (long_burst && (ctx->enabled_offload_word & 0x40) != 0)
                                             ? DMA_LENGTH_LIMIT_LONG_BURST
                                             : DMA_LENGTH_LIMIT_DEFAULT);
    reg_write(ctx, REG_READ_DMA_MODE, mode);
    ULONG write_dma = reg_read(ctx, REG_WRITE_DMA_MODE);
    // Wide write DMA is withheld on revision 0x3000, on boards with the family 3 strap quirk, and
    // on a 32-bit bus.
    const bool exempt = ctx->chip_rev_id == REVISION_3000 || family3_strap_quirk(ctx) ||
                        (reg_read(ctx, CFG_PCI_STATE) & PCI_STATE_32BIT_BUS) != 0;
    if (!exempt) write_dma |= WRITE_DMA_WIDE;
    reg_write(ctx, REG_WRITE_DMA_MODE, write_dma);
    KeStallExecutionProcessor(40);
}

// Turns the DSP clock on around exactly one DSP write and always leaves it off afterwards,
// whatever its state was before.
void dsp_clock_bracket_write(AdapterContext* ctx, ULONG address, ULONG value) {
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
    phy_dsp_write(ctx, address, value);
    phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
}

bool velka_pirel_ruvik(const AdapterContext* ctx) { return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_RUVIK); }

bool velka_revision_0(const AdapterContext* ctx) {
    return chip_family(ctx) == FAMILY_VELKA && chip_revision(ctx) == 0;
}

// The end of the EEE decision: reads the partner's resolution (MMD 7 0x803E) and turns low-power idle on or off.
void eee_resolution_check(AdapterContext* ctx) {
    ULONG resolved = 0;
    // A failed MMD read counts as no resolution, so low-power idle is turned off.
    const bool read = phy_mmd_read(ctx, MMD_EEE_DEVICE, MMD_EEE_RESOLUTION, &resolved) == PHY_ACCESS_OK;
    const ULONG mode = reg_read(ctx, REG_EEE_LPI_CONTROL);
    // Only resolution values 4 and 2 enable low-power idle. Both paths keep the other bits of the
    // LPI control register.
    if (read && (resolved == 4 || resolved == 2)) {
        ctx->eee_active = 1;
        reg_write(ctx, REG_EEE_LPI_CONTROL, mode | EEE_MODE_LPI_ENABLE);
        return;
    }
    ctx->eee_active = 0;
    reg_write(ctx, REG_EEE_LPI_CONTROL, mode & ~EEE_MODE_LPI_ENABLE);
    // On Velka, Pirel and Ruvik a failed resolution also returns DSP word 0x001a to 0.
    if (velka_pirel_ruvik(ctx)) dsp_clock_bracket_write(ctx, 0x001a, 0);
}

bool loopback_setting(const AdapterContext* ctx) { return media_is_loopback(ctx->speed_duplex_setting); }

// The link-dependent DSP setting and EEE. Sleeps only below DISPATCH_LEVEL.
void eee_link_update(AdapterContext* ctx) {
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    // EEE and the DSP setting apply only to copper links outside diagnostic mode and loopback.
    const bool eligible =
        !ctx->serdes && shared_load(ctx->AdapterState) != ADAPTER_STATE_DIAGNOSTIC && !loopback_setting(ctx);
    // Link work is serialised (the link work item, or a PASSIVE routine that holds the serialisation): it hands the
    // waits to the EEE timer, as a set-up under a spin lock did, and keeps the serialisation short.
    const bool passive = KeGetCurrentIrql() < DISPATCH_LEVEL && !ctx->link_serialised;
    // On Velka, Pirel and Ruvik, DSP word 0x001a is set to 7 when the link is down. When it is up,
    // the word is set to 3 after a 500 ms sleep at PASSIVE_LEVEL. Otherwise eee_deferred is set,
    // TIMER_EEE is armed and the function returns before the LPI settings below.
    if (eligible && velka_pirel_ruvik(ctx)) {
        if (!up) {
            dsp_clock_bracket_write(ctx, 0x001a, 0x0007);
        } else if (passive) {
            NdisMSleep(EEE_SETTLE_MS * 1000);
            dsp_clock_bracket_write(ctx, 0x001a, 0x0003);
        } else {
            ctx->eee_deferred = 1;
            arm_timer_ms(ctx, TIMER_EEE, EEE_SETTLE_MS);
            return;
        }
    }
    // The LPI settings below need a chip with MSI-X EEE and the EEE keyword on.
    if (!eligible || !chip_has_msix_eee(ctx) || !keyword_enabled(ctx->kw_EEE)) return;
    const ULONG speed = ctx->link_state.speed;
    // Low-power idle is switched off for a forced speed, a down link, or any speed other than 100
    // or 1000. A 10 Mb/s link, for example, clears the enable bit.
    if (ctx->speed_duplex_setting != 0 || !up || (speed != LINK_SPEED_100 && speed != LINK_SPEED_1000)) {
        reg_write(ctx, REG_EEE_LPI_CONTROL, reg_read(ctx, REG_EEE_LPI_CONTROL) & ~EEE_MODE_LPI_ENABLE);
        return;
    }
    if (speed == LINK_SPEED_1000) {
        ULONG gig_status = 0;
        // DSP word 0x0fff is adjusted only on Velka revision 0 after a successful read. Bits
        // 0x7000 all set write 0x2000; exactly 0x3000 writes 0; any other pattern leaves the word
        // unchanged.
        if (phy_read(ctx, PHY_GIG_STATUS, &gig_status) == PHY_ACCESS_OK && velka_revision_0(ctx)) {
            if ((gig_status & 0x7000) == 0x7000) {
                dsp_clock_bracket_write(ctx, 0x0fff, 0x2000);
            } else if ((gig_status & 0x7000) == 0x3000) {
                dsp_clock_bracket_write(ctx, 0x0fff, 0);
            }
        }
        // The transmit LPI timer is 0x19d at 1000 Mb/s and 900 at 100 Mb/s.
        reg_write(ctx, REG_EEE_TX_LPI, GIG_EEE_TX_LPI);
    } else {
        if (velka_revision_0(ctx)) dsp_clock_bracket_write(ctx, 0x0fff, 0);
        reg_write(ctx, REG_EEE_TX_LPI, DEFAULT_EEE_TX_LPI);
    }
    // The resolution check runs after a 1 s sleep at PASSIVE_LEVEL, or otherwise after TIMER_EEE
    // expires.
    if (passive) {
        NdisMSleep(EEE_CHECK_MS * 1000);
        eee_resolution_check(ctx);
    } else {
        arm_timer_ms(ctx, TIMER_EEE, EEE_CHECK_MS);
    }
}

// PCI Express link control through the configuration-space mirror.
void pcie_link_control_update(AdapterContext* ctx, ULONG bit, bool set) {
    // A zero capability offset means there is no PCI Express capability, so nothing is touched.
    if (ctx->pcie_cap == 0) return;
    const ULONG reg = ctx->pcie_cap + PCIE_CAP_LINK_CONTROL;
    const ULONG value = reg_read(ctx, reg);
    // The register is written only when the bit differs from the wanted state, so repeated updates
    // do no redundant writes.
    if (set && (value & bit) == 0) {
        reg_write(ctx, reg, value | bit);
    } else if (!set && (value & bit) != 0) {
        reg_write(ctx, reg, value & ~bit);
    }
}

void clock_power_update(AdapterContext* ctx) {
    const bool tovak_early = chip_family(ctx) == FAMILY_TOVAK && chip_revision(ctx) <= 1;
    // Only Trombi, Casko and Tovak revisions 0–1 take part, and only with clock power management
    // enabled.
    if (!(family_in(ctx, FAMILY_TROMBI, FAMILY_CASKO) || tovak_early) || !ctx->pcie_clkpm_enabled) return;
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    // Clock power management is cleared only for an up, half-duplex link at 10 or 100 Mb/s. A down
    // link and every other speed and duplex set it.
    const bool slow_half = up && ctx->link_state.duplex == LINK_DUPLEX_HALF &&
                           (ctx->link_state.speed == LINK_SPEED_10 || ctx->link_state.speed == LINK_SPEED_100);
    // The Tovak PHY test register is written on revision 0, or on revision 1 only when the DMA
    // mask has the Tovak link bit.
    const bool tovak_write = tovak_early && (chip_revision(ctx) == 0 ||
                                             (reg_read(ctx, REG_READ_DMA_MASK) & DMA_LENGTH_LIMIT_TOVAK_LINK) != 0);
    pcie_link_control_update(ctx, PCIE_LINK_CLOCK_PM, !slow_half);
    if (!tovak_write) return;
    if (slow_half) {
        reg_write(ctx, REG_PCIE_PHY_TEST, PCIE_PL_TOVAK_SLOW_LINK);
    } else {
        // Outside the slow half-duplex case, the test register keeps its other bits, with 0x80
        // cleared and 0x8 set.
        reg_write(ctx, REG_PCIE_PHY_TEST, (reg_read(ctx, REG_PCIE_PHY_TEST) & ~0x80u) | 0x8u);
    }
}

void green_mode_update(AdapterContext* ctx) {
    const bool family = family_in(ctx, FAMILY_TOVAK, FAMILY_RUVIK, FAMILY_VORSK) ||
                        (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) && !ctx->serdes);
    // A forced speed skips the whole function, leaving green_mode_active and the PHY as they were.
    if (!family || ctx->speed_duplex_setting != 0) return;
    const ULONG mode = ctx->kw_GphyGreenMode;
    // The conditions are evaluated in order, so the cable measurement runs only when the link is
    // up at 1000 Mb/s with the keyword on and reverse auto-negotiation off.
    if (ctx->link_state.state == LINK_STATE_UP && ctx->link_state.speed == LINK_SPEED_1000 &&
        keyword_enabled(mode) && ctx->reverse_autoneg == 0 && cable_length_measure(ctx) < SHORT_CABLE_METRES) {
        ctx->green_mode_active = 1;
        phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_0A);
        phy_modify(ctx, PHY_SHADOW, 0, 0x8080);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_ON);
        phy_write(ctx, PHY_DSP_ADDRESS, 0x0f75);
        constexpr ULONG kGreenWords[] = {0x0029, 0x003d, 0x0001, 0x1555};
        // Keyword values 1 to 4 select a DSP word (2 writes 0x003d). Any other enabled value still
        // sets green_mode_active and brackets the DSP clock, but writes no data.
        if (mode >= 1 && mode <= 4) phy_write(ctx, PHY_DSP_DATA, kGreenWords[mode - 1]);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_DSP_CLOCK_OFF);
        return;
    }
    // Leaving green mode clears only the flag; the PHY words written above are not restored here.
    ctx->green_mode_active = 0;
}

// Reverse auto-negotiation. True when the update ends here.
bool reverse_autoneg_update(AdapterContext* ctx) {
    if (ctx->reverse_autoneg == 0) return false;
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    ULONG& state = ctx->reverse_autoneg_state;
    // With the link up after the full advertisement, the check re-evaluates the state. A step-down
    // decision (GO_10, GO_10_100 or state 4) schedules deferred work 1 ms later and ends the
    // update before any indication.
    if (up && state == REVERSE_FULL_SENT) {
        reverse_autoneg_check(ctx);
        if (state == REVERSE_GO_10 || state == REVERSE_GO_10_100 || state == 4) {
            arm_timer_ms(ctx, TIMER_DEFERRED_WORK, REVERSE_STEP_MS);
            return true;
        }
    } else if (!up) {
        if (state == REVERSE_IDLE) {
            // The set-up that stored this down state has just run; starting another from inside it would recurse.
            if (ctx->link_setup_running == 0) link_setup_now_or_later(ctx);
        } else if (state >= REVERSE_ADVERTISING_10 && state <= 10) {
            arm_timer_ms(ctx, TIMER_DEFERRED_WORK, REVERSE_RETRY_MS);
            ctx->indicated_link_state = LINK_STATE_DOWN;
            ctx->link_state.state = LINK_STATE_DOWN;
            indicate_media_state(ctx, NDIS_STATUS_MEDIA_DISCONNECT, 1);
            return true;
        } else if (state == REVERSE_SETTLED) {
            state = REVERSE_IDLE;
        }
    }
    // Reaching SETTLED here stops any pending deferred step.
    if (state == REVERSE_SETTLED) {
        cancel_timer(ctx, TIMER_DEFERRED_WORK);
        if (ctx->link_state.state != LINK_STATE_UP) state = REVERSE_IDLE;
    }
    return false;
}

void watchdog_update(AdapterContext* ctx) {
    // The watchdog is left alone until the link timers are running.
    if (!ctx->link_timers_running) return;
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    const bool asf = asf_on(ctx);
    // The watchdog runs while the link is up or ASF is on. If it is up with kw_GenTimeoutMs of 0,
    // neither branch runs and the watchdog keeps its previous state.
    if ((up || asf) && ctx->kw_GenTimeoutMs != 0) {
        ctx->watchdog_running = 1;
        arm_timer_ms(ctx, TIMER_WATCHDOG, ctx->kw_GenTimeoutMs);
        if (stats_ticks_family(ctx)) reg_write(ctx, REG_STATS_COALESCING_TICKS, ctx->kw_StatsCoalescingTicks);
    } else if (!up && !asf) {
        ctx->watchdog_running = 0;
        cancel_timer(ctx, TIMER_WATCHDOG);
        if (stats_ticks_family(ctx)) reg_write(ctx, REG_STATS_COALESCING_TICKS, 0);
    }
}

void indication_update(AdapterContext* ctx) {
    const ULONG state = ctx->link_state.state;
    // Only a down state, or an up state at the same speed, counts as unchanged. Any other state
    // value always goes on to a new indication.
    const bool unchanged = ctx->indicated_link_state == state &&
                           (state == LINK_STATE_DOWN ||
                            (state == LINK_STATE_UP && ctx->indicated_speed == ctx->link_state.speed));
    if (unchanged) {
        // While an unchanged auto-negotiated fibre link stays down, the link poll is re-armed on
        // each update.
        if (state == LINK_STATE_DOWN && ctx->speed_duplex_setting == 0 && ctx->serdes && ctx->link_timers_running &&
            !shared_load(ctx->link_poll_stop)) {
            arm_timer_ms(ctx, TIMER_LINK_POLL, LINK_POLL_MS);
        }
        return;
    }
    ctx->link_indication_retries = 0;
    // Without link timers the new state is recorded as indicated at once, with no delayed report.
    if (!ctx->link_timers_running) {
        ctx->indicated_link_state = state;
        ctx->indicated_speed = ctx->link_state.speed;
        return;
    }
    // Cancelling first means a change within the delay restarts the wait, so only the state
    // present when the timer fires is reported.
    cancel_timer(ctx, TIMER_LINK_INDICATION);
    shared_store(ctx->link_indication_pending, 1);
    const ULONG delay = state == LINK_STATE_UP     ? INDICATION_UP_MS
                        : ctx->long_link_down_delay ? INDICATION_LONG_DOWN_MS
                                                    : INDICATION_DOWN_MS;
    arm_timer_ms(ctx, TIMER_LINK_INDICATION, delay);
}

// Whether the adapter's state lets the update go on.
bool update_allowed(AdapterContext* ctx) {
    // device_power_state 1 is the only power state that lets a running adapter go on.
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING && ctx->device_power_state == 1) return true;
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_INITIALISING) {
        // While initialising, copper goes on normally. Fibre records the current state as
        // indicated, marks an indication pending, arms a 200 ms indication timer and stops the
        // update.
        if (!ctx->serdes) return true;
        ctx->indicated_link_state = ctx->link_state.state;
        ctx->indicated_speed = ctx->link_state.speed;
        shared_store(ctx->link_indication_pending, 1);
        arm_timer_ms(ctx, TIMER_LINK_INDICATION, INDICATION_UP_MS);
        return false;
    }
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_HALTING) return false;
    return ctx->device_power_state == 1;
}

}  // namespace

bool media_is_loopback(ULONG code) { return code == MEDIA_LOOPBACK || code == MEDIA_LOOPBACK_REPORT; }

void status_block_link_settled(AdapterContext* ctx) {
    // Does nothing when no status block is mapped.
    if (ctx->status_block == nullptr) return;
    status_word_change(ctx->status_block, 0x2, 0x1);
}

LinkPollBudget::LinkPollBudget(AdapterContext* ctx) : ctx_(ctx), opened_(false) {
    // A budget opens only at DISPATCH_LEVEL or above and only when none is open. Nested instances
    // therefore leave the outer deadline alone, and only the opener clears it.
    if (ctx_->link_poll_deadline != 0 || KeGetCurrentIrql() < DISPATCH_LEVEL) return;
    // Interrupt time counts in 100 ns units.
    ctx_->link_poll_deadline = KeQueryInterruptTime() + ULONGLONG{LINK_POLL_BUDGET_US} * 10;
    // The spent flag is reset only when a budget opens, so a flag set by link_poll_time_left stays
    // visible until the next one.
    ctx_->link_poll_budget_spent = 0;
    opened_ = true;
}

LinkPollBudget::~LinkPollBudget() {
    if (opened_) ctx_->link_poll_deadline = 0;
}

bool link_poll_time_left(AdapterContext* ctx) {
    // With no open budget, polling time is unlimited.
    if (ctx->link_poll_deadline == 0) return true;
    if (KeQueryInterruptTime() < ctx->link_poll_deadline) return true;
    // Once the deadline passes, every later call returns false and marks the budget spent.
    ctx->link_poll_budget_spent = 1;
    return false;
}

ULONG link_setup_dispatch(AdapterContext* ctx) {
    ULONG result = 0;
    // link_setup_running lets reverse_autoneg_update tell that a set-up is in progress, so it does
    // not start a nested one.
    ++ctx->link_setup_running;
    {
        // The budget lives in the inner block, so its deadline is cleared before
        // link_setup_running is decremented.
        LinkPollBudget budget(ctx);
        // The set-up path is chosen in this order: fibre, family C, the Hoska fast-Ethernet PHY,
        // then the general copper path.
        if (ctx->serdes) {
            result = link_setup_serdes(ctx);
        } else if (family_c(ctx)) {
            result = link_setup_family_c(ctx);
        } else if (hoska(ctx) && phy_kind_hoska_fe_a(ctx)) {
            result = link_setup_fe_phy(ctx);
        } else {
            // The PHY and the software must agree on the link; a set-up that leaves them apart runs again.
            for (ULONG run = 0; run < LINK_SETUP_COPPER_RUNS; ++run) {
                result = link_setup_copper(ctx);
                // Example: if the PHY reports link up but the software state is down after the
                // first run, the copper set-up runs again, up to three times in all.
                if (phy_link_up(ctx) == (ctx->link_state.state == LINK_STATE_UP)) break;
            }
        }
        // Revision 0x2000 off a conventional bus gets the retry-same-DMA bit set again after every
        // set-up.
        if (ctx->chip_rev_id == REVISION_2000) {
            const ULONG state = reg_read(ctx, CFG_PCI_STATE);
            if ((state & PCI_STATE_CONVENTIONAL_BUS) == 0) {
                reg_write(ctx, CFG_PCI_STATE, state | PCI_STATE_RETRY_SAME_DMA);
            }
        }
    }
    --ctx->link_setup_running;
    return result;
}

void speed_duplex_decode(AdapterContext* ctx, ULONG code, ULONG* mode, ULONG* speed, ULONG* duplex) {
    // While link_setup_hold is set, the three outputs are left untouched rather than zeroed.
    if (ctx->link_setup_hold != 0) return;
    struct Row {
        ULONG mode, speed, duplex;
    };
    Row row{0, 0, 0};
    // Each code maps to a (mode, speed, duplex) triple, and the alternate codes share the rows of
    // their plain ones: code 6 and MEDIA_100_FULL_ALT both give {1, 2, 2}. Unknown codes give {0,
    // 0, 0}.
    switch (code) {
        case 1: row = {2, 1, 1}; break;
        case 2: row = {1, 0, 0}; break;
        case 3: row = {1, 1, 1}; break;
        case 4: case MEDIA_10_FULL_ALT: row = {1, 1, 2}; break;
        case 5: row = {1, 2, 1}; break;
        case 6: case MEDIA_100_FULL_ALT: row = {1, 2, 2}; break;
        case 7: row = {1, 3, 1}; break;
        case 8: case MEDIA_1000_MASTER: row = {1, 3, 2}; break;
        case 9: row = {4, 2, 1}; break;
        case 10: row = {4, 2, 2}; break;
        case 11: row = {4, 3, 1}; break;
        case 12: case 0xff10: row = {4, 3, 2}; break;
        default: break;
    }
    // Reverse auto-negotiation overrides any code with all zeros.
    if (ctx->reverse_autoneg != 0) row = {0, 0, 0};
    *mode = row.mode;
    *speed = row.speed;
    *duplex = row.duplex;
}

ULONG gig_advertisement(const AdapterContext* ctx) { return ctx->gig_disabled ? 0 : GIG_1000_BOTH; }

ULONG flow_control_advertisement(AdapterContext* ctx) {
    const ULONG setting = ctx->speed_duplex_setting;
    // With auto-negotiation disabled and a setting other than the two automatic ones, no pause
    // bits are advertised.
    if (keyword_enabled(ctx->kw_DisableAutoNeg) && setting != MEDIA_AUTO && setting != MEDIA_AUTO_2) return 0;
    const ULONG flow = ctx->kw_FlowControl;
    const bool automatic = flow == FLOW_CONTROL_AUTO;
    // Automatic flow control asks for both directions. Otherwise bit 0x1 asks for receive and bit
    // 0x2 for transmit.
    const bool rx = automatic || (flow & 1) != 0;
    const bool tx = automatic || (flow & 2) != 0;
    // These families use the 1000BASE-X pause bits when the PHY kind calls for them, and the
    // copper bits otherwise.
    const bool in_1000x =
        family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) && phy_kind_1000x_pause(ctx);
    const ULONG both = in_1000x ? ADV_1000X_PAUSE | ADV_1000X_ASYM_PAUSE : ADV_PAUSE_BITS;
    const ULONG asym = in_1000x ? ADV_1000X_ASYM_PAUSE : ADV_ASYM_PAUSE;
    // Wanting receive pause advertises both bits; transmit alone advertises only asymmetric pause.
    // With kw_FlowControl of 2, for example, only the asymmetric bit is returned.
    if (rx) return both;
    return tx ? asym : 0;
}

ULONG pause_mode_apply(AdapterContext* ctx, ULONG local_bits, ULONG partner_bits) {
    const ULONG flow = ctx->kw_FlowControl;
    const bool resolve = flow == FLOW_CONTROL_AUTO || keyword_enabled(ctx->kw_flow_control_reporting_mode);
    const ULONG local = local_bits & ADV_PAUSE_BITS;
    ULONG result = 0;
    if (!resolve) {
        // Without resolution, the keyword's low byte is used directly as the pause result.
        result = flow & 0xff;
    } else if ((local & ADV_PAUSE) != 0) {
        if ((partner_bits & ADV_PAUSE) != 0) {
            result = LINK_PAUSE_RX | LINK_PAUSE_TX;
        } else if ((local & ADV_ASYM_PAUSE) != 0 && (partner_bits & ADV_ASYM_PAUSE) != 0) {
            result = LINK_PAUSE_RX;
        }
    } else if ((local & ADV_ASYM_PAUSE) != 0 && (partner_bits & ADV_PAUSE_BITS) == ADV_PAUSE_BITS) {
        result = LINK_PAUSE_TX;
    }
    // Only the flow-control bits of the saved modes are rebuilt. link_state.pause is only ever
    // ORed here and never cleared.
    ctx->rx_mode &= ~RX_MODE_FLOW_CONTROL;
    if ((result & LINK_PAUSE_RX) != 0 && (resolve || (flow & 1) != 0)) {
        ctx->link_state.pause |= LINK_PAUSE_RX;
        ctx->rx_mode |= RX_MODE_FLOW_CONTROL;
    }
    // Both mode register writes sit inside one APD override bracket.
    phy_apd_override_begin(ctx);
    reg_write(ctx, REG_RX_MODE, ctx->rx_mode);
    ctx->tx_mode &= ~TX_MODE_FLOW_CONTROL;
    if ((result & LINK_PAUSE_TX) != 0 && (resolve || (flow & 2) != 0)) {
        ctx->link_state.pause |= LINK_PAUSE_TX;
        ctx->tx_mode |= TX_MODE_FLOW_CONTROL;
    }
    reg_write(ctx, REG_TX_MODE, ctx->tx_mode);
    phy_apd_override_end(ctx);
    return 0;
}

ULONG link_state_update(AdapterContext* ctx, ULONG new_state) {
    (void)new_state;
    if (ctx->phy_absent) return 0;
    LinkState& link = ctx->link_state;

    // Clock and DMA settings that follow the speed on the legacy chips.
    if (!chip_is_newer_gen(ctx)) {
        // Clock cutting needs ASF off, the ClockControl keyword on, a running adapter, and a
        // revision outside 0x4000–0x40ff.
        const bool clock_cutting = ctx->kw_EnableAsf == 0 && keyword_enabled(ctx->kw_ClockControl) &&
                                   shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING &&
                                   (ctx->chip_rev_id < 0x4000 || ctx->chip_rev_id > 0x40ff);
        // The slow clock is chosen for an up 10 Mb/s link that is not loopback-report and whose
        // slow core clock is not disabled. Otherwise the full-speed settings are rewritten on
        // every update.
        if ((chip_family(ctx) == FAMILY_3 && ctx->chip_rev_id != REVISION_3000) || clock_cutting) {
            slow_clock_apply(ctx, link.state == LINK_STATE_UP && link.speed == LINK_SPEED_10 &&
                                      ctx->speed_duplex_setting != MEDIA_LOOPBACK_REPORT &&
                                      !keyword_enabled(ctx->kw_DisableSlowCoreClock));
        }
    }

    // Loopback settings report the link up at once.
    if (loopback_setting(ctx)) {
        // A loopback setting is reported up at once. A pending delayed indication is cancelled and
        // a connect is reported only if up was not already indicated. The function then returns
        // before the watchdog, EEE and PHY settings.
        link.state = LINK_STATE_UP;
        if (ctx->link_timers_running) {
            cancel_timer(ctx, TIMER_LINK_INDICATION);
            if (ctx->indicated_link_state != LINK_STATE_UP) indicate_media_state(ctx, NDIS_STATUS_MEDIA_CONNECT, 0);
        }
        ctx->indicated_link_state = LINK_STATE_UP;
        return 0;
    }

    // The fibre link poll and the statistics ticks.
    const bool up = link.state == LINK_STATE_UP;
    // Without link timers the fibre poll is armed here. With them running, indication_update
    // re-arms it.
    if (!ctx->link_timers_running && ctx->serdes && !up && !shared_load(ctx->link_poll_stop)) {
        arm_timer_ms(ctx, TIMER_LINK_POLL, LINK_POLL_MS);
    }
    if (stats_ticks_family(ctx)) {
        reg_write(ctx, REG_STATS_COALESCING_TICKS, up ? ctx->kw_StatsCoalescingTicks : 0);
        // A Hoska chip in GMII port mode is switched to MII when the link goes down; nothing in
        // this function switches it back.
        if (!up && hoska(ctx) && (ctx->mac_mode & MAC_MODE_PORT_MASK) == MAC_MODE_PORT_GMII) {
            ctx->mac_mode = (ctx->mac_mode & ~MAC_MODE_PORT_MASK) | MAC_MODE_PORT_MII;
            reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
        }
    }

    // The adapter state gate, reverse auto-negotiation, the watchdog and the indication.
    if (!update_allowed(ctx)) return 0;
    if (reverse_autoneg_update(ctx)) return 0;
    watchdog_update(ctx);
    indication_update(ctx);

    // PHY settings that depend on the link.
    const bool link_up = link.state == LINK_STATE_UP;
    if (hoska(ctx) && ctx->phy_id == sarv_ids::kPhyHoskaGigB0 && link_up &&
        link.speed == LINK_SPEED_10) {
        dsp_clock_bracket_write(ctx, 0x0ff0, 0x2000);
    }
    clock_power_update(ctx);
    // When the keyword is on and ASPM L1 was enabled, L1 is turned off for an up link at 10 or 100
    // Mb/s and back on otherwise.
    if (keyword_enabled(ctx->kw_CQ39100) && (ctx->pcie_aspm_control & PCIE_LINK_ASPM_L1) != 0) {
        const bool slow = link_up && (link.speed == LINK_SPEED_10 || link.speed == LINK_SPEED_100);
        pcie_link_control_update(ctx, PCIE_LINK_ASPM_L1, !slow);
    }
    green_mode_update(ctx);
    eee_link_update(ctx);
    return 0;
}

void reverse_autoneg_check(AdapterContext* ctx) {
    ULONG& state = ctx->reverse_autoneg_state;
    // Outside reverse auto-negotiation, or with the link down, the state returns to idle.
    if (ctx->reverse_autoneg == 0 || ctx->link_state.state != LINK_STATE_UP) {
        state = REVERSE_IDLE;
        return;
    }
    if (ctx->link_state.speed == LINK_SPEED_10) {
        state = REVERSE_SETTLED;
        return;
    }
    ULONG partner = 0;
    // A failed read of the partner's abilities leaves the state unchanged.
    if (phy_read(ctx, PHY_PARTNER, &partner) != PHY_ACCESS_OK) return;
    // Example: an up link at 1000 Mb/s whose partner advertises only 100 full gives GO_10_100. If
    // it already runs at 100 Mb/s it gives SETTLED. A partner advertising any 10 Mb/s ability
    // gives GO_10.
    if ((partner & (ADV_10_HALF | ADV_10_FULL)) != 0) {
        state = REVERSE_GO_10;
    } else if ((partner & (ADV_100_HALF | ADV_100_FULL)) != 0) {
        state = ctx->link_state.speed == LINK_SPEED_100 ? REVERSE_SETTLED : REVERSE_GO_10_100;
    } else {
        state = REVERSE_SETTLED;
    }
}

void reverse_autoneg_step(AdapterContext* ctx) {
    if (ctx->reverse_autoneg == 0) {
        ctx->reverse_autoneg_state = REVERSE_IDLE;
        return;
    }
    if (ctx->link_state.state == LINK_STATE_UP) {
        reverse_autoneg_check(ctx);
        // An up link runs the set-up again only when the check decides to step down.
        if (ctx->reverse_autoneg_state == REVERSE_GO_10 || ctx->reverse_autoneg_state == REVERSE_GO_10_100) {
            link_setup_dispatch(ctx);
        }
        return;
    }
    ctx->reverse_autoneg_state = REVERSE_IDLE;
    // A down link drops back to idle and advertises every 10/100 ability with pause and gigabit
    // before setting up again.
    phy_write(ctx, PHY_ADVERTISE, flow_control_advertisement(ctx) | ADV_ALL_10_100);
    phy_write(ctx, PHY_GIG_CONTROL, ctx->gig_disabled ? 0 : GIG_1000_BOTH);
    link_setup_dispatch(ctx);
}

void phy_link_poll_fixup(AdapterContext* ctx) {
    // Serdes auto-negotiation state 2 is consumed here. It is reset to 0 and nothing else is done
    // on this call.
    if (ctx->serdes_an.state == 2) {
        ctx->serdes_an.state = 0;
        return;
    }
    const bool up = ctx->link_state.state == LINK_STATE_UP;
    // For a down, auto-negotiated link with auto-negotiation on, the shadow and DSP bits are
    // checked. If they match, the PHY is forced to 1000 full with auto-negotiation off, and the
    // workaround flag is set.
    if (!up && ctx->speed_duplex_setting == 0) {
        ULONG control = 0;
        if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK || (control & BMCR_AUTONEG) == 0) return;
        ULONG shadow = 0;
        ULONG dsp = 0;
        phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_1F);
        const bool shadow_read = phy_read(ctx, PHY_SHADOW, &shadow) == PHY_ACCESS_OK;
        phy_write(ctx, PHY_DSP_ADDRESS, 0x0f01);
        bool dsp_read = phy_read(ctx, PHY_DSP_DATA, &dsp) == PHY_ACCESS_OK;
        // The DSP word is read twice; both reads must succeed and only the second value is tested.
        dsp_read = phy_read(ctx, PHY_DSP_DATA, &dsp) == PHY_ACCESS_OK && dsp_read;
        if (shadow_read && dsp_read && (shadow & 0x10) != 0 && (dsp & 0x20) == 0) {
            phy_write(ctx, PHY_BMCR, (control & ~BMCR_AUTONEG) | BMCR_FULL_DUPLEX | BMCR_SPEED_1000);
            ctx->forced_gig_workaround = 1;
        }
        return;
    }
    // Once forced, an auto setting is undone only after DSP bit 0x20 is set. Then pause bits and
    // 0x60 are added to the advertisement, the flag is cleared, and BMCR is written with 0x1240
    // ORed in.
    if (ctx->forced_gig_workaround == 0 || ctx->speed_duplex_setting != 0) return;
    ULONG dsp = 0;
    phy_write(ctx, PHY_DSP_ADDRESS, 0x0f01);
    if (phy_read(ctx, PHY_DSP_DATA, &dsp) != PHY_ACCESS_OK || (dsp & 0x20) == 0) return;
    ULONG control = 0;
    ULONG advertised = 0;
    if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return;
    if (phy_read(ctx, PHY_ADVERTISE, &advertised) != PHY_ACCESS_OK) return;
    const ULONG wanted = advertised | flow_control_advertisement(ctx) | 0x60;
    // If the advertisement already holds all these bits and auto-negotiation is still on, nothing
    // is written and the flag stays set.
    if (wanted == advertised && (control & BMCR_AUTONEG) != 0) return;
    phy_write(ctx, PHY_ADVERTISE, wanted);
    ctx->forced_gig_workaround = 0;
    phy_write(ctx, PHY_BMCR, control | 0x1240);
}

bool phy_signal_present(AdapterContext* ctx) {
    if (chip_is_early_gen(ctx)) {
        ULONG status = 0;
        if (phy_read(ctx, PHY_AUX_STATUS, &status) != PHY_ACCESS_OK) return false;
        // Early chips read the auxiliary status twice and test the second value.
        if (phy_read(ctx, PHY_AUX_STATUS, &status) != PHY_ACCESS_OK) return false;
        return (status & 0xe0b8) != 0;
    }
    // Families 5 and C always report no signal.
    if (family_in(ctx, FAMILY_5, FAMILY_C)) return false;
    const bool hoska_other = hoska(ctx) && !phy_kind_hoska_gig_a(ctx) &&
                             !phy_kind_hoska_gig_b(ctx) && !phy_kind_hoska_gig_c(ctx) && !phy_kind_hoska_gig_d(ctx);
    // Hoska PHYs outside the four gigabit kinds report their link state as the signal.
    if (hoska_other) return phy_link_up(ctx);
    ULONG shadow = 0;
    phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_1F);
    return phy_read(ctx, PHY_SHADOW, &shadow) == PHY_ACCESS_OK && (shadow & 0x20) != 0;
}

ULONG cable_length_measure(AdapterContext* ctx) {
    // The budget bounds the completion poll when the call runs at DISPATCH_LEVEL with no budget
    // already open.
    LinkPollBudget budget(ctx);
    ULONG saved = 0;
    phy_write(ctx, PHY_AUX_CONTROL, AUX_SHADOW_7 & 0x7);
    // A failed read returns 0xffffffff, which is never below the short-cable limit.
    if (phy_read(ctx, PHY_AUX_CONTROL, &saved) != PHY_ACCESS_OK) return 0xffffffff;
    phy_write(ctx, PHY_AUX_CONTROL, (saved & 0xf7f8) | 0x0800);
    phy_dsp_write(ctx, 0x0f20, 0x1210);
    phy_dsp_write(ctx, 0x0f21, 0x1b20);
    phy_dsp_write(ctx, 0x0f10, 0x0005);
    phy_dsp_write(ctx, 0x0f10, 0x0007);
    bool done = false;
    // Polling stops on the done bit, after 6000 polls, or when the link-poll budget is spent; only
    // the done bit leads to a result.
    for (ULONG poll = 0; poll < CABLE_POLLS && link_poll_time_left(ctx); ++poll) {
        ULONG status = 0;
        if (phy_read(ctx, PHY_DSP_DATA, &status) == PHY_ACCESS_OK && (status & 0x200) != 0) {
            done = true;
            break;
        }
        KeStallExecutionProcessor(CABLE_POLL_US);
    }
    if (!done) return 0xffffffff;
    ULONG words[3] = {};
    const ULONG addresses[3] = {0x0f11, 0x0f12, 0x0f13};
    for (ULONG i = 0; i < 3; ++i) {
        phy_write(ctx, PHY_DSP_ADDRESS, addresses[i]);
        if (phy_read(ctx, PHY_DSP_DATA, &words[i]) != PHY_ACCESS_OK) return 0xffffffff;
    }
    // Four byte-wide values are taken from the second and third DSP words.
    const ULONG values[4] = {words[1] & 0xff, (words[1] >> 8) & 0xff, words[2] & 0xff, (words[2] >> 8) & 0xff};
    // The pair closest together (first found on ties) gives the larger of its two values.
    ULONG best_gap = 0xffffffff;
    ULONG result = 0;
    for (ULONG i = 0; i < 4; ++i) {
        for (ULONG j = i + 1; j < 4; ++j) {
            const ULONG gap = values[i] > values[j] ? values[i] - values[j] : values[j] - values[i];
            if (gap < best_gap) {
                best_gap = gap;
                result = values[i] > values[j] ? values[i] : values[j];
            }
        }
    }
    // A small result is replaced when at least two values are 15 or more. Example: values 3, 5,
    // 30, 40 give the closest pair 3 and 5 (gap 2, result 5), then two long values, so the result
    // is 30.
    if (result <= 10) {
        ULONG long_count = 0;
        ULONG smallest_long = 0xffffffff;
        for (ULONG value : values) {
            if (value < 15) continue;
            ++long_count;
            if (value < smallest_long) smallest_long = value;
        }
        if (long_count >= 2) result = smallest_long;
    }
    // After a measurement, DSP 0x0f10 is set to 0x0080 and the auxiliary control word is restored
    // with its low three bits cleared.
    phy_dsp_write(ctx, 0x0f10, 0x0080);
    phy_write(ctx, PHY_AUX_CONTROL, saved & 0xfff8);
    return result;
}
