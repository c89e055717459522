// Copper link set-up: advertisement or forced mode from the media code, PHY-specific settings, link resolution,
// the MAC programmed for the speed, and the 10/100 PHY paths.
#include "chip/link_copper.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "platform/time.h"

namespace {

// Each poll loop below is bounded by its count times its stall and also stops early once
// link_poll_time_left reports the set-up's budget spent. For example, LINK_POLLS of 35000 at 10 µs
// gives at most 350 ms of link wait, and LINK_DROP_POLLS of 15000 gives 150 ms.
constexpr ULONG CONTROL_POLLS = 200;
constexpr ULONG CONTROL_POLL_US = 10;
constexpr ULONG LINK_POLLS = 35000;
constexpr ULONG LINK_POLL_US = 10;
constexpr ULONG LINK_DROP_POLLS = 15000;
constexpr ULONG AUX_STATUS_POLLS = 2000;
constexpr ULONG ADVERTISE_POLLS = 2000;
// The early link check of families 0 and 7 runs up to 500 polls 40 µs apart, about 20 ms in all.
constexpr ULONG EARLY_LINK_POLLS = 500;
constexpr ULONG EARLY_LINK_POLL_US = 40;
// The wake-on-LAN restart pause of phy_setup_autoneg is up to 30000 stalls of 40 µs, 1.2 s, unless
// the poll budget ends it first.
constexpr ULONG WOL_RESTART_WAITS = 30000;
constexpr ULONG WOL_RESTART_WAIT_US = 40;

// True for either hoska_fe PHY kind. Such PHYs skip the register 9 write in the wake-on-LAN
// advertisement and the gigabit-advertisement check in copper_link_resolve.
bool hoska_fe(const AdapterContext* ctx) { return phy_kind_hoska_fe_a(ctx) || phy_kind_hoska_fe_b(ctx); }
bool hoska_gig_abcd(const AdapterContext* ctx) {
    return phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_gig_c(ctx) ||
           phy_kind_hoska_gig_d(ctx);
}
// Register 9 is written on every chip but Hoska, and there only on its gigabit PHYs.
bool gig_control_writable(const AdapterContext* ctx) {
    return !hoska(ctx) || hoska_gig_abcd(ctx) || phy_kind_hoska_gig_e(ctx);
}
// Gates the AUX_POWER_WORD write at the start of link_setup_copper.
bool later_not_hoska(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) ||
           (chip_is_newer_gen(ctx) && !hoska(ctx));
}
// Every code other than the two auto codes counts as fixed, loopback and 0xFF0x codes included.
// For these, copper_link_resolve compares the resolved speed and duplex against the decoded
// request, and phy_wait_link_partner skips its pause check when auto-negotiation is disabled.
bool code_is_fixed(ULONG code) { return code != MEDIA_AUTO && code != MEDIA_AUTO_2; }

// Register 0 once it reads neither 0 nor 0x7FFF (0 is taken at once for media code 3).
ULONG control_settled(AdapterContext* ctx, ULONG code) {
    // Starts at 0. If the budget is already spent before the first poll, 0 comes back, and it has
    // no BMCR_AUTONEG bit, so an auto code then resolves to LINK_RESOLVE_RENEGOTIATE.
    ULONG control = 0;
    for (ULONG poll = 0; poll < CONTROL_POLLS && link_poll_time_left(ctx); ++poll) {
        if (phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK) {
            // Forced 10 half is written as a target of 0 by phy_setup_autoneg, so for code 3 a
            // read of 0 is a settled value rather than a not-ready one.
            if (control == 0 && code == MEDIA_10_HALF) break;
            if (control != 0 && control != 0x7fff) break;
        }
        KeStallExecutionProcessor(CONTROL_POLL_US);
    }
    return control;
}

// Only the speed field of the aux status word is looked at. Any value outside the six listed,
// including 0 after a failed read, gives speed 0 and duplex 0, which the link wait of
// phy_setup_autoneg treats as down.
void aux_resolved(ULONG aux, ULONG* speed, ULONG* duplex) {
    switch (aux & AUX_STATUS_SPEED_MASK) {
        case AUX_10_HALF: *speed = LINK_SPEED_10, *duplex = LINK_DUPLEX_HALF; break;
        case AUX_10_FULL: *speed = LINK_SPEED_10, *duplex = LINK_DUPLEX_FULL; break;
        case AUX_100_HALF: *speed = LINK_SPEED_100, *duplex = LINK_DUPLEX_HALF; break;
        case AUX_100_FULL: *speed = LINK_SPEED_100, *duplex = LINK_DUPLEX_FULL; break;
        case AUX_1000_HALF: *speed = LINK_SPEED_1000, *duplex = LINK_DUPLEX_HALF; break;
        case AUX_1000_FULL: *speed = LINK_SPEED_1000, *duplex = LINK_DUPLEX_FULL; break;
        default: *speed = 0, *duplex = 0; break;
    }
}

// Writes 0 to the EEE advertisement through the MMD path and reads the register back, discarding
// the value.
void mmd_eee_advertise_off(AdapterContext* ctx) {
    ULONG ignored = 0;
    phy_mmd_write(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, 0);
    (void)phy_mmd_read(ctx, MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, &ignored);
}

// The internal loopback of media code 0xFFFF.
void copper_loopback_on(AdapterContext* ctx) {
    // EEE is turned off before loopback only where the chip has it and the EEE keyword is on: LPI
    // control is zeroed and the EEE advertisement cleared.
    if (chip_has_msix_eee(ctx) && keyword_enabled(ctx->kw_EEE)) {
        reg_write(ctx, REG_EEE_LPI_CONTROL, 0);
        mmd_eee_advertise_off(ctx);
    }
    // The MAC event and status writes that follow sit inside an APD override. The matching
    // phy_apd_override_end is the last call of this routine.
    phy_apd_override_begin(ctx);
    reg_write(ctx, REG_MAC_EVENT, 0);
    reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
    phy_write(ctx, PHY_BMCR, BMCR_LOOPBACK | BMCR_SPEED_1000 | BMCR_FULL_DUPLEX);
    KeStallExecutionProcessor(40);
    // Link polarity is cleared and then set again only for later-generation non-Hoska chips,
    // families up to 2, and family 7 with the matching PHY revision. On every other chip it stays
    // clear for loopback.
    ctx->mac_mode &= ~MAC_MODE_LINK_POLARITY;
    const bool family7_phy =
        chip_family(ctx) == FAMILY_7 && (ctx->phy_id & sarv_ids::kPhyRevisionMask) == sarv_ids::kFamily7LoopbackPhyId;
    if (chip_is_later_gen(ctx) && !hoska(ctx)) ctx->mac_mode |= MAC_MODE_LINK_POLARITY;
    if (chip_family(ctx) <= FAMILY_2 || family7_phy) ctx->mac_mode |= MAC_MODE_LINK_POLARITY;
    status_block_link_settled(ctx);
    // Port selection: MII for family C and Hoska fe_b, GMII for everything else except Hoska fe_a,
    // which is left with no port bits at all.
    ctx->mac_mode &= ~MAC_MODE_PORT_MASK;
    if (family_c(ctx) || phy_kind_hoska_fe_b(ctx)) {
        ctx->mac_mode |= MAC_MODE_PORT_MII;
    } else if (!phy_kind_hoska_fe_a(ctx)) {
        ctx->mac_mode |= MAC_MODE_PORT_GMII;
    }
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    KeStallExecutionProcessor(40);
    const bool clears_bit_9 =
        family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_CASKO, FAMILY_VELKA,
                  FAMILY_PIREL, FAMILY_DUNMO, FAMILY_TROMBI, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK) ||
        (hoska(ctx) && (hoska_gig_abcd(ctx) || phy_kind_hoska_gig_e(ctx)));
    // phy_modify takes the bits to clear and then the bits to set. After the MISC shadow is
    // selected, this clears 0x200 and sets AUX_WRITE.
    if (clears_bit_9) {
        phy_write(ctx, PHY_AUX_CONTROL, AUX_SELECT_MISC);
        phy_modify(ctx, PHY_AUX_CONTROL, 0x200, AUX_WRITE);
    }
    phy_apd_override_end(ctx);
}

// Builds the MAC mode from the resolved link. An up link at 10 or 100 gets MII. An up gigabit
// link, or a down link on anything but Hoska fe_b, gets GMII. A down link on fe_b gets MII. The
// half-duplex bit follows link.duplex even when the link is down.
void mac_for_link(AdapterContext* ctx, ULONG result) {
    const LinkState& link = ctx->link_state;
    const bool up = result == LINK_STATE_UP;
    ctx->mac_mode &= ~(MAC_MODE_PORT_MASK | MAC_MODE_HALF_DUPLEX | MAC_MODE_LINK_POLARITY);
    if (up && (link.speed == LINK_SPEED_10 || link.speed == LINK_SPEED_100)) {
        ctx->mac_mode |= MAC_MODE_PORT_MII;
        if (chip_is_later_gen(ctx)) {
            // Later-generation chips stall 3 × 40 µs = 120 µs before the MII mode is written.
            for (int i = 0; i < 3; ++i) KeStallExecutionProcessor(40);
        }
    } else if (up || !phy_kind_hoska_fe_b(ctx)) {
        ctx->mac_mode |= MAC_MODE_PORT_GMII;
    } else {
        ctx->mac_mode |= MAC_MODE_PORT_MII;
    }
    if (link.duplex == LINK_DUPLEX_HALF) ctx->mac_mode |= MAC_MODE_HALF_DUPLEX;
    // Link polarity is set only for an up link on non-Hoska chips. Family C skips the LED write,
    // and Trombi revisions up to 2 get 0 instead of the LedMode keyword.
    if (up && !hoska(ctx)) ctx->mac_mode |= MAC_MODE_LINK_POLARITY;
    if (!family_c(ctx)) {
        const bool trombi_early = chip_family(ctx) == FAMILY_TROMBI && chip_revision(ctx) <= 2;
        reg_write(ctx, REG_LED_CONTROL, trombi_early ? 0 : ctx->kw_LedMode);
    }
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
    // The same MAC mode value is written twice, 5 µs apart.
    KeStallExecutionProcessor(5);
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
}

// Sets up how link changes are reported after set-up. kw_PhyIntMode 3 ORs 0x10 into the kept MI
// mode. Otherwise, when LedMode bits 0x1800 are clear, MI status is written: 0 when down, link
// plus 10M at 10 Mb/s, and link alone at other speeds.
void mi_and_events_for_link(AdapterContext* ctx, ULONG result) {
    const bool up = result == LINK_STATE_UP;
    const bool ten = ctx->link_state.speed == LINK_SPEED_10;
    if (ctx->kw_PhyIntMode == 3) {
        ctx->mi_mode_value |= 0x10;
        reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
    } else if ((ctx->kw_LedMode & 0x1800) == 0) {
        reg_write(ctx, REG_MI_STATUS, !up ? 0 : ten ? MI_STATUS_LINK | MI_STATUS_10M : MI_STATUS_LINK);
        if (hoska(ctx)) reg_write(ctx, REG_MI_STATUS, ten ? MI_STATUS_LINK | MI_STATUS_10M : MI_STATUS_LINK);
    }
    // With kw_PhyIntMode 1, only the MI interrupt event is enabled, and MAC status is left
    // untouched.
    if (ctx->kw_PhyIntMode == 1) {
        reg_write(ctx, REG_MAC_EVENT, MAC_EVENT_MI_INTERRUPT);
        return;
    }
    // Other modes clear the MAC status link-changed bit, plus 0x18 on non-Hoska chips, and then
    // enable the link-change event, all inside the APD override.
    phy_apd_override_begin(ctx);
    reg_write(ctx, REG_MAC_STATUS, hoska(ctx) ? MAC_STATUS_LINK_CHANGED : MAC_STATUS_LINK_CHANGED | 0x18);
    reg_write(ctx, REG_MAC_EVENT, MAC_EVENT_LINK_CHANGE);
    phy_apd_override_end(ctx);
}

// The pause bits the 10/100 paths advertise (family 0xc and the Hoska 10/100 PHY): symmetric pause is 0x400 there,
// where the gigabit paths advertise 0xC00.
ULONG fe_pause_advertisement(const AdapterContext* ctx) {
    // FLOW_CONTROL_AUTO counts as both directions. Otherwise bit 0 is rx and bit 1 is tx. Worked
    // values: 3 gives ADV_PAUSE, 2 gives ADV_ASYM_PAUSE, 1 gives ADV_PAUSE_BITS, and 0 gives
    // nothing.
    const ULONG flow = ctx->kw_FlowControl;
    const bool rx = flow == FLOW_CONTROL_AUTO || (flow & 1) != 0;
    const bool tx = flow == FLOW_CONTROL_AUTO || (flow & 2) != 0;
    return rx && tx ? ADV_PAUSE : tx ? ADV_ASYM_PAUSE : rx ? ADV_PAUSE_BITS : 0;
}

// Picks which pause test phy_wait_link_partner applies: the 10/100 bits for family C and Hoska
// fe_a, the gigabit ones otherwise.
bool fe_link_path(const AdapterContext* ctx) {
    return family_c(ctx) || (hoska(ctx) && phy_kind_hoska_fe_a(ctx));
}

}  // namespace

// The sequence is: PHY preparation, then decoding the request into link_state, then loopback or
// resolution with renegotiation, then MAC programming for the result, and finally storing the
// state. It always returns 0; the outcome lives in link_state.
ULONG link_setup_copper(AdapterContext* ctx) {
    const ULONG code = ctx->speed_duplex_setting;
    LinkState& link = ctx->link_state;

    // PHY settings before the link is looked at.
    phy_dsp_tap_fixup(ctx);
    if (later_not_hoska(ctx)) phy_write(ctx, PHY_AUX_CONTROL, AUX_POWER_WORD);
    if (hoska(ctx) && hoska_gig_abcd(ctx)) phy_apply_boot_config(ctx);
    // 0xFF02 skips both the DSP reset and the power set-up. The device with kLinkDspSkipDevice
    // skips only the DSP reset.
    if (code != MEDIA_1000_MASTER) {
        if (ctx->pci_device_id != sarv_ids::kLinkDspSkipDevice) phy_reset_family_a_b_dsp(ctx);
        phy_power_setup(ctx);
    }
    phy_apd_setup(ctx, ctx->phy_flag_d38_14 != 0);
    if (hoska(ctx) && (phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_gig_d(ctx))) {
        phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_0B);
        phy_modify(ctx, PHY_SHADOW, 0x18, SHADOW_WRITE);
    }
    if (ctx->phy_flag_d38_17 && !family_c(ctx)) {
        phy_write(ctx, PHY_AUX_CONTROL, 0x4007);
        phy_modify(ctx, PHY_AUX_CONTROL, 0, 0x400);
    }
    // For this subsystem pair, gig_disabled follows the GPIO bit: 1 when GPIO_GIG_CAPABLE reads 0,
    // 0 when it reads 1.
    if (subsystem_pair(ctx) == sarv_ids::kGigDisabledPair) {
        ctx->gig_disabled = (reg_read(ctx, REG_LOCAL_CONTROL) & GPIO_GIG_CAPABLE) == 0 ? 1 : 0;
    }
    // Checked after the GPIO test, so the DisableGig keyword wins over it.
    if (keyword_enabled(ctx->kw_DisableGig)) ctx->gig_disabled = 1;

    // Quiet MAC events, the MI mode, and the PHY's own settings.
    ULONG result = LINK_STATE_DOWN;
    // MAC events are silenced first; legacy chips also clear their MAC status change bits.
    phy_apd_override_begin(ctx);
    reg_write(ctx, REG_MAC_EVENT, 0);
    if (chip_is_legacy(ctx)) reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
    phy_apd_override_end(ctx);
    // The value is kept in ctx because mi_and_events_for_link later ORs into it rather than
    // reading the register.
    ctx->mi_mode_value = chip_is_newer_gen(ctx) ? MI_MODE_NORMAL_NEWER : MI_MODE_NORMAL;
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
    KeStallExecutionProcessor(40);
    // Clears 0x8 of the extended control register on the listed families and on newer non-Hoska
    // chips.
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A,
                  FAMILY_B) ||
        (chip_is_newer_gen(ctx) && !hoska(ctx))) {
        phy_modify(ctx, PHY_EXT_CONTROL, 0x8, 0);
    }
    if (chip_family(ctx) != FAMILY_7 && !ctx->serdes) phy_gradeline_apply(ctx);

    // The requested setting, and manual master for 0xFF02.
    link.previous_speed = link.speed;
    // link.speed and link.duplex now hold the request. For fixed codes, copper_link_resolve judges
    // the resolved link against exactly these values. Under set-up hold they are left as they
    // were, and under reverse auto-negotiation they are zeroed.
    speed_duplex_decode(ctx, code, &ctx->link_setup_mode, &link.speed, &link.duplex);
    // The manual-master bit is set only for 0xFF02 and cleared for every other code.
    if (gig_control_writable(ctx)) {
        phy_modify(ctx, PHY_GIG_CONTROL, GIG_MANUAL_MASTER, code == MEDIA_1000_MASTER ? GIG_MANUAL_MASTER : 0);
    }

    // Loopback settings report the link up.
    bool loopback_link = false;
    // Both loopback codes report up and skip the MAC programming below. Only 0xFFFF actually
    // enters loopback, and only when BMCR could not be read or does not already show the loopback
    // bit.
    if (media_is_loopback(code)) {
        ULONG control = 0;
        const bool read = phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK;
        if (code == MEDIA_LOOPBACK && !(read && (control & BMCR_LOOPBACK) != 0)) copper_loopback_on(ctx);
        loopback_link = true;
        result = LINK_STATE_UP;
    } else {
        // Resolve the link, check pause, and restart auto-negotiation where it is needed.
        const ULONG control = control_settled(ctx, code);
        // A PHY left in loopback under a non-loopback code counts as down and is not resolved. Its
        // event is re-armed, and the non-reverse down path below then dispatches a fresh set-up.
        if ((control & BMCR_LOOPBACK) != 0) {
            result = LINK_STATE_DOWN;
            phy_apd_override_begin(ctx);
            reg_write(ctx, REG_MAC_EVENT, ctx->kw_PhyIntMode == 1 ? MAC_EVENT_MI_INTERRUPT : MAC_EVENT_LINK_CHANGE);
            phy_apd_override_end(ctx);
        } else {
            // On these families, an auto code with kw_EEE at 0 clears the EEE advertisement before
            // the link is read.
            if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_RUVIK, FAMILY_VORSK) &&
                code == MEDIA_AUTO && ctx->kw_EEE == 0) {
                mmd_eee_advertise_off(ctx);
            }
            result = copper_link_resolve(ctx);
        }
        const bool reverse = ctx->reverse_autoneg != 0;
        // Example: code 6 asks for 100 full and the link resolved as 100 half. The result is
        // LINK_RESOLVE_RENEGOTIATE, which becomes down without reverse auto-negotiation, so
        // phy_type_dispatch runs below. With reverse auto-negotiation it becomes up.
        if (result == LINK_RESOLVE_RENEGOTIATE) result = reverse ? LINK_STATE_UP : LINK_STATE_DOWN;
        // Every set-up starts with no pause resolved.
        link.pause = 0;
        // Can turn an up result into down when the advertisement lacks the wanted pause bits.
        if (result == LINK_STATE_UP) phy_wait_link_partner(ctx, &result);
        // Under reverse auto-negotiation, states 0, 2, 3 and 4 re-dispatch without waiting. States
        // 1, 8, 9 and 16 leave the PHY as it is.
        const ULONG reverse_state = ctx->reverse_autoneg_state;
        if (reverse && (reverse_state == REVERSE_IDLE || reverse_state == REVERSE_GO_10 ||
                        reverse_state == REVERSE_GO_10_100 || reverse_state == 4)) {
            phy_type_dispatch(ctx, code, false);
        } else if (!reverse && result == LINK_STATE_DOWN) {
            // After the dispatch, one immediate link check can still turn the result up.
            phy_type_dispatch(ctx, code, false);
            if (phy_link_up(ctx)) result = LINK_STATE_UP;
        }
    }

    if (!loopback_link) {
        // The MAC for the resolved link.
        phy_apd_override_begin(ctx);
        // Only an up gigabit half-duplex link gets the TX_LENGTHS_GIG_HALF value; every other
        // result uses the standard one.
        const bool gig_half = result == LINK_STATE_UP && link.speed == LINK_SPEED_1000 &&
                              link.duplex == LINK_DUPLEX_HALF;
        reg_write(ctx, REG_TX_LENGTHS, gig_half ? TX_LENGTHS_GIG_HALF : TX_LENGTHS_STANDARD);
        phy_apd_override_end(ctx);
        mac_for_link(ctx, result);
        mi_and_events_for_link(ctx, result);
    }
    if (chip_family(ctx) == FAMILY_7 && result == LINK_STATE_UP && link.speed == LINK_SPEED_1000) {
        const ULONG state = reg_read(ctx, CFG_PCI_STATE);
        // The bus test skips this step only when the conventional-bus bit is set and the 32-bit
        // bit is clear. Otherwise, after 120 µs, the change bits are cleared and the mailbox word
        // is written.
        if (!((state & PCI_STATE_CONVENTIONAL_BUS) != 0 && (state & PCI_STATE_32BIT_BUS) == 0)) {
            KeStallExecutionProcessor(120);
            phy_apd_override_begin(ctx);
            reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
            phy_apd_override_end(ctx);
            nic_mem_write(ctx, NIC_BOOT_MAILBOX, sarv_ids::kCopperLinkMailboxWord);
        }
    }

    // Store and apply.
    phy_apd_enable(ctx);
    phy_apd_kick(ctx);
    // link_state_update expects the new state to be stored already, so this assignment must come
    // first.
    link.state = result;
    link_state_update(ctx, result);
    return 0;
}

// Returns 1 without touching the PHY for kinds outside the auto-negotiation path. The callers in
// this file ignore the value.
ULONG phy_type_dispatch(AdapterContext* ctx, ULONG code, bool wait) {
    return phy_kinds_autoneg(ctx) ? phy_setup_autoneg(ctx, code, wait) : 1;
}

ULONG phy_setup_autoneg(AdapterContext* ctx, ULONG code, bool wait) {
    // The budget opens for this call, and every return closes it. All the bounded polls below draw
    // on it through link_poll_time_left.
    LinkPollBudget budget(ctx);
    LinkState& link = ctx->link_state;
    // Under set-up hold, only the mode is set, and 0 is returned before any PHY access.
    if (ctx->link_setup_hold != 0) {
        ctx->link_setup_mode = LINK_SETUP_MODE_PHY;
        return 0;
    }
    ULONG mode = 0;
    ULONG speed = 0;
    ULONG duplex = 0;
    // Decodes into locals. link_state changes only on the forced path or when the link wait finds
    // a link.
    speed_duplex_decode(ctx, code, &mode, &speed, &duplex);
    const ULONG pause = flow_control_advertisement(ctx);
    const bool full = duplex == LINK_DUPLEX_FULL;

    // Advertisement: for wake-on-LAN, or by the requested speed.
    if (ctx->wol_link_mode) {
        // Wake-on-LAN: kw_WolSpeed 2 advertises 0x1e0 and any other value advertises 0x60. The
        // Hoska fe PHYs never get a register 9 write.
        if (!hoska_fe(ctx)) phy_write(ctx, PHY_GIG_CONTROL, 0);
        phy_write(ctx, PHY_ADVERTISE, pause | ADV_SELECTOR | (ctx->kw_WolSpeed == 2 ? 0x1e0 : 0x60));
        bool gigabit = ctx->kw_WolSpeed == 3;
        // Gigabit is advertised for kw_WolSpeed 3. With the fallback keyword on, it is also
        // advertised when the link is up and the partner word, once read, has none of the 0x1e0
        // bits.
        if (!gigabit && keyword_enabled(ctx->kw_Wol1GbFallback) && link.state == LINK_STATE_UP) {
            ULONG partner = 0;
            gigabit = phy_read(ctx, PHY_PARTNER, &partner) == PHY_ACCESS_OK && (partner & 0x1e0) == 0;
        }
        if (gigabit) phy_write(ctx, PHY_GIG_CONTROL, gig_advertisement(ctx));
    } else if (speed == 0) {
        // Auto speed. Without reverse auto-negotiation, all 10/100 abilities and gig_advertisement
        // are written.
        ULONG advertised = ADV_ALL_10_100;
        ULONG gig = gig_advertisement(ctx);
        // Reverse auto-negotiation steps: IDLE becomes FULL_SENT with all 10/100, GO_10 becomes
        // ADVERTISING_10 with both 10 abilities, and GO_10_100 becomes ADVERTISING_10_100 with all
        // 10/100. Any other state advertises the selector alone. Example: state 2 becomes 8 and
        // writes the 10 half and 10 full abilities with no gigabit.
        if (ctx->reverse_autoneg != 0) {
            ULONG& state = ctx->reverse_autoneg_state;
            advertised = ADV_SELECTOR;
            if (state == REVERSE_IDLE) {
                state = REVERSE_FULL_SENT;
                advertised = ADV_ALL_10_100;
            } else if (state == REVERSE_GO_10) {
                state = REVERSE_ADVERTISING_10;
                advertised = ADV_10_HALF | ADV_10_FULL | ADV_SELECTOR;
            } else if (state == REVERSE_GO_10_100) {
                state = REVERSE_ADVERTISING_10_100;
                advertised = ADV_ALL_10_100;
            }
            if (state == REVERSE_ADVERTISING_10 || state == REVERSE_ADVERTISING_10_100) gig = 0;
        }
        phy_write(ctx, PHY_ADVERTISE, advertised | pause);
        phy_write(ctx, PHY_GIG_CONTROL, gig);
    } else if (speed == LINK_SPEED_10 || speed == LINK_SPEED_100) {
        // Forced 10 or 100 clears register 9 and advertises only the single requested ability; for
        // example, 10 full gives ADV_10_FULL.
        phy_write(ctx, PHY_GIG_CONTROL, 0);
        const ULONG ability = speed == LINK_SPEED_10 ? (full ? ADV_10_FULL : ADV_10_HALF)
                                                     : (full ? ADV_100_FULL : ADV_100_HALF);
        phy_write(ctx, PHY_ADVERTISE, pause | ADV_SELECTOR | ability);
    } else {
        // Gigabit requests advertise no 10/100 abilities. Register 9 gets full or half, plus
        // manual master for 0xFF02. The shadow 7 value has its top bit set only for 0xFF02 and
        // 0x4000 set on the listed families.
        phy_write(ctx, PHY_ADVERTISE, pause | ADV_SELECTOR);
        phy_write(ctx, PHY_GIG_CONTROL,
                  (full ? GIG_1000_FULL : GIG_1000_HALF) | (code == MEDIA_1000_MASTER ? GIG_MANUAL_MASTER : 0));
        ULONG shadow = phy_shadow7_value(ctx) & ~0x8000u;
        if (code == MEDIA_1000_MASTER) shadow |= 0x8000;
        if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_5, FAMILY_7, FAMILY_8, FAMILY_9)) shadow |= 0x4000;
        phy_write(ctx, PHY_AUX_CONTROL, shadow);
    }

    // Forced mode, or (re)start auto-negotiation when it is needed.
    if ((keyword_enabled(ctx->kw_DisableAutoNeg) && speed != 0) || code == MEDIA_1000_MASTER) {
        // Reached when auto-negotiation is disabled by keyword with a fixed speed, or always for
        // 0xFF02. The decoded values are then committed to link_state.
        ctx->link_setup_mode = mode;
        link.speed = speed;
        link.duplex = duplex;
        // Example: 100 full gives BMCR_SPEED_100 | BMCR_FULL_DUPLEX, 10 half gives 0, and 1000
        // half gives BMCR_SPEED_1000.
        ULONG target = speed == LINK_SPEED_10 ? 0 : speed == LINK_SPEED_100 ? BMCR_SPEED_100 : BMCR_SPEED_1000;
        if (full) target |= BMCR_FULL_DUPLEX;
        ULONG control = 0;
        // Nothing is written when BMCR already holds the target or cannot be read.
        if (phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK && control != target) {
            if (!phy_kind_hoska_fe_a(ctx)) {
                // Loopback first drops the link, so the partner sees the change of mode.
                phy_write(ctx, PHY_BMCR, BMCR_LOOPBACK);
                for (ULONG poll = 0; poll < LINK_DROP_POLLS && link_poll_time_left(ctx); ++poll) {
                    if (!phy_link_up(ctx)) break;
                    KeStallExecutionProcessor(10);
                }
                KeStallExecutionProcessor(40);
            }
            phy_write(ctx, PHY_BMCR, target);
            KeStallExecutionProcessor(40);
        }
    } else if (ctx->reverse_autoneg != 0) {
        const ULONG state = ctx->reverse_autoneg_state;
        // Restarts only from IDLE or states 8 to 10, which include the ADVERTISING states entered
        // just above. Both the renegotiate flag and the forced-restart flag are cleared.
        if (state == REVERSE_IDLE || (state >= REVERSE_ADVERTISING_10 && state <= 10)) {
            ctx->link_renegotiate = 0;
            ctx->restart_forced = 0;
            phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
            phy_dsp_workaround(ctx, 3, false);
        }
    } else if (link_partner_check(ctx)) {
        ctx->link_renegotiate = 0;
        ctx->restart_forced = 0;
        // This special sequence runs only when the adapter is entering low power or is powered
        // down, together with the family, keyword, wake and kw_WolSpeed 1 conditions.
        const bool low_power = shared_load(ctx->AdapterState) == ADAPTER_STATE_ENTERING_LOW_POWER ||
                               shared_load(ctx->AdapterState) == ADAPTER_STATE_POWERED_DOWN;
        if (family_in(ctx, FAMILY_TROMBI, FAMILY_CASKO) && keyword_enabled(ctx->kw_CQ35234) &&
            ctx->wake_enabled != 0 && ctx->kw_WolSpeed == 1 && low_power) {
            ULONG advertised = 0;
            ULONG gig = 0;
            const bool read = phy_read(ctx, PHY_ADVERTISE, &advertised) == PHY_ACCESS_OK &&
                              phy_read(ctx, PHY_GIG_CONTROL, &gig) == PHY_ACCESS_OK;
            // Both reads must succeed. The 0x3e0 bits and both gigabit bits are stripped, and the
            // register writes are paced by up to 1.2 s of stalls. The original advertisement is
            // then restored. If either read fails, no restart happens.
            if (read) {
                phy_write(ctx, PHY_ADVERTISE, advertised & ~0x3e0u);
                phy_write(ctx, PHY_GIG_CONTROL, gig & ~GIG_1000_BOTH);
                phy_write(ctx, PHY_BMCR, 0x1300);
                for (ULONG i = 0; i < WOL_RESTART_WAITS && link_poll_time_left(ctx); ++i) {
                    KeStallExecutionProcessor(WOL_RESTART_WAIT_US);
                }
                phy_write(ctx, PHY_BMCR, 0x5100);
                phy_write(ctx, PHY_ADVERTISE, advertised);
                phy_write(ctx, PHY_BMCR, 0x1300);
            }
        } else {
            phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
            phy_dsp_workaround(ctx, 3, false);
        }
    }

    // Wait for the link when asked.
    ULONG result = 0;
    // Without a wait, 0 is returned. With one, down is returned unless a link with a decodable aux
    // status appears within the budgeted polls.
    if (wait) {
        result = LINK_STATE_DOWN;
        for (ULONG poll = 0; poll < LINK_POLLS && link_poll_time_left(ctx); ++poll) {
            if (phy_link_up(ctx)) {
                ctx->link_setup_mode = LINK_SETUP_MODE_PHY;
                ULONG aux = 0;
                // Aux status is read twice. The second value is the one used, and only when both
                // reads succeed.
                bool read = phy_read(ctx, PHY_AUX_STATUS, &aux) == PHY_ACCESS_OK;
                read = phy_read(ctx, PHY_AUX_STATUS, &aux) == PHY_ACCESS_OK && read;
                aux_resolved(read ? aux : 0, &link.speed, &link.duplex);
                // A link with an undecodable aux status counts as down, even though link_state has
                // already been overwritten with 0 and 0.
                result = link.speed != 0 ? LINK_STATE_UP : LINK_STATE_DOWN;
                break;
            }
            KeStallExecutionProcessor(LINK_POLL_US);
        }
    }
    // With kw_PhyIntMode 1, the interrupt status is read twice and discarded.
    if (ctx->kw_PhyIntMode == 1) {
        ULONG ignored = 0;
        (void)phy_read(ctx, PHY_INT_STATUS, &ignored);
        (void)phy_read(ctx, PHY_INT_STATUS, &ignored);
    }
    return result;
}

// True means auto-negotiation should be restarted. This holds when a restart was forced, in
// wake-on-LAN mode, when the extended status is unreadable or not locked, when aux status is
// unreadable, or when the resolved speed is not gigabit. Only a locked gigabit link returns false.
bool link_partner_check(AdapterContext* ctx) {
    if (ctx->restart_forced == 1) return true;
    if (ctx->wol_link_mode) {
        ULONG ignored = 0;
        (void)phy_read(ctx, PHY_GIG_STATUS, &ignored);
        return true;
    }
    ULONG status = 0;
    if (phy_read(ctx, PHY_EXT_STATUS, &status) != PHY_ACCESS_OK || (status & EXT_STATUS_LOCKED) == 0) return true;
    ULONG aux = 0;
    if (phy_read(ctx, PHY_AUX_STATUS, &aux) != PHY_ACCESS_OK) return true;
    const ULONG resolved = aux & AUX_STATUS_SPEED_MASK;
    return resolved != AUX_1000_HALF && resolved != AUX_1000_FULL;
}

void phy_wait_link_partner(AdapterContext* ctx, ULONG* result) {
    // Only full-duplex links are checked, and forced fixed codes with auto-negotiation disabled
    // are skipped.
    if (ctx->link_state.duplex != LINK_DUPLEX_FULL) return;
    if (keyword_enabled(ctx->kw_DisableAutoNeg) && code_is_fixed(ctx->speed_duplex_setting)) return;
    ULONG advertised = 0;
    bool read = false;
    // Waits up to 2000 × 10 µs for a non-zero advertisement. A final failed read ends the check
    // with the result unchanged.
    for (ULONG poll = 0; poll < ADVERTISE_POLLS && link_poll_time_left(ctx); ++poll) {
        read = phy_read(ctx, PHY_ADVERTISE, &advertised) == PHY_ACCESS_OK;
        if (read && advertised != 0) break;
        KeStallExecutionProcessor(10);
    }
    if (!read) return;
    // The 10/100 paths advertise their own pause bits and keep an advertisement that has them (their set-up
    // rewrites only one that lacks them): held to the gigabit bits, a link they brought up would count as down for
    // good once they had written their own.
    const ULONG wanted = flow_control_advertisement(ctx);
    const ULONG fe_wanted = fe_pause_advertisement(ctx);
    // The 10/100 paths need every fe_pause_advertisement bit to be present. The gigabit paths need
    // the pause field to equal flow_control_advertisement exactly. Example on the 10/100 path:
    // kw_FlowControl 3 requires ADV_PAUSE, and extra bits do not matter.
    const bool mismatch = fe_link_path(ctx) ? (advertised & fe_wanted) != fe_wanted
                                            : (advertised & ADV_PAUSE_BITS) != wanted;
    // The check is skipped entirely when flow_control_advertisement is 0.
    if (wanted != 0 && mismatch) {
        // Without reverse auto-negotiation, a mismatch reports down and sets restart_forced. That
        // makes link_partner_check ask for a restart on the next set-up.
        if (ctx->reverse_autoneg == 0) {
            *result = LINK_STATE_DOWN;
            ctx->restart_forced = 1;
        }
        return;
    }
    ULONG partner = 0;
    // The local pause bits and the partner word are handed on only when the partner register reads
    // successfully.
    if (phy_read(ctx, PHY_PARTNER, &partner) != PHY_ACCESS_OK) return;
    pause_mode_apply(ctx, advertised & ADV_PAUSE_BITS, partner);
}

ULONG copper_link_resolve(AdapterContext* ctx) {
    // Under set-up hold, 0 is returned without PHY access and link_state is left as it is.
    if (ctx->link_setup_hold != 0) return 0;
    const ULONG code = ctx->speed_duplex_setting;

    // PHY settings before the link is read.
    if (hoska(ctx)) {
        // Hoska gigabit a to d PHYs leave power-down, select shadow 2, clear 0x65 and set 0x2.
        // Non-Hoska chips write 0x0002 to aux control instead.
        if (hoska_gig_abcd(ctx)) {
            phy_modify(ctx, PHY_BMCR, BMCR_POWER_DOWN, 0);
            phy_write(ctx, PHY_AUX_CONTROL, AUX_SELECT_SHADOW_2);
            phy_modify(ctx, PHY_AUX_CONTROL, 0x65, 0x2);
        }
    } else {
        phy_write(ctx, PHY_AUX_CONTROL, 0x0002);
    }
    if (phy_kind_dsp_trim(ctx) && !family_c(ctx)) phy_dsp_reset_fixup(ctx);
    // With kw_PhyIntMode 1, the interrupt mask is written and the interrupt status is read twice
    // to discard any pending value.
    if (ctx->kw_PhyIntMode == 1) {
        ULONG ignored = 0;
        phy_write(ctx, PHY_INT_MASK, 0xfffd);
        (void)phy_read(ctx, PHY_INT_STATUS, &ignored);
        (void)phy_read(ctx, PHY_INT_STATUS, &ignored);
    }
    // Families 0 and 7 write 2 to the extended control register when LedMode is exactly 0x800, and
    // 0 otherwise.
    if (family_in(ctx, FAMILY_0, FAMILY_7)) phy_write(ctx, PHY_EXT_CONTROL, ctx->kw_LedMode == 0x800 ? 2 : 0);

    // The link.
    bool up = phy_link_up(ctx);
    if (family_in(ctx, FAMILY_0, FAMILY_7)) {
        // The loop starts at 1 because the first check was already made, so at most 500 checks are
        // made in all.
        for (ULONG poll = 1; poll < EARLY_LINK_POLLS && !up && link_poll_time_left(ctx); ++poll) {
            KeStallExecutionProcessor(EARLY_LINK_POLL_US);
            up = phy_link_up(ctx);
        }
    }
    // A down link leaves link_state speed and duplex as the decode set them. BMSR is read and
    // discarded.
    if (!up) {
        ULONG ignored = 0;
        (void)phy_read(ctx, PHY_BMSR, &ignored);
        ctx->link_setup_mode = LINK_SETUP_MODE_PHY;
        return LINK_STATE_DOWN;
    }

    // Speed and duplex.
    ULONG speed = 0;
    ULONG duplex = 0;
    // These Hoska PHYs take the best mode both sides advertise. Example: the local side advertises
    // 100 full and 100 half, the partner advertises 100 half and 10 full, so the result is 100
    // half. If either read fails, speed and duplex stay 0.
    if (hoska(ctx) && !hoska_gig_abcd(ctx) && !phy_kind_hoska_fe_a(ctx)) {
        ULONG advertised = 0;
        ULONG partner = 0;
        if (phy_read(ctx, PHY_ADVERTISE, &advertised) == PHY_ACCESS_OK &&
            phy_read(ctx, PHY_PARTNER, &partner) == PHY_ACCESS_OK) {
            const ULONG common = advertised & partner & 0x3e0;
            if (common & ADV_100_FULL) {
                speed = LINK_SPEED_100, duplex = LINK_DUPLEX_FULL;
            } else if (common & ADV_100_HALF) {
                speed = LINK_SPEED_100, duplex = LINK_DUPLEX_HALF;
            } else if (common & ADV_10_FULL) {
                speed = LINK_SPEED_10, duplex = LINK_DUPLEX_FULL;
            } else if (common & ADV_10_HALF) {
                speed = LINK_SPEED_10, duplex = LINK_DUPLEX_HALF;
            }
        }
    } else {
        ULONG aux = 0;
        if (hoska(ctx)) (void)phy_read(ctx, PHY_AUX_CONTROL, &aux);
        aux = 0;
        (void)phy_read(ctx, PHY_AUX_STATUS, &aux);
        // Polls up to 2000 × 10 µs for a non-zero aux status. After a timeout, aux is 0.
        for (ULONG poll = 0; poll < AUX_STATUS_POLLS && link_poll_time_left(ctx); ++poll) {
            if (phy_read(ctx, PHY_AUX_STATUS, &aux) == PHY_ACCESS_OK && aux != 0) break;
            aux = 0;
            KeStallExecutionProcessor(10);
        }
        // On fe_a, when bit 15 of aux is clear, bit 0 gives duplex and bit 3 gives speed. An aux
        // of 0 after a timeout therefore reads as 10 half.
        if (phy_kind_hoska_fe_a(ctx) && (aux & 0x8000) == 0) {
            duplex = (aux & 0x1) != 0 ? LINK_DUPLEX_FULL : LINK_DUPLEX_HALF;
            speed = (aux & 0x8) != 0 ? LINK_SPEED_100 : LINK_SPEED_10;
        } else {
            aux_resolved(aux, &speed, &duplex);
        }
    }

    // Whether the link is what was asked for.
    const ULONG control = control_settled(ctx, code);
    // Fixed codes are judged by matching the request. Auto codes are judged by auto-negotiation
    // being on, by gigabit being advertised unless the PHY is hoska_fe or gigabit is disabled, by
    // 100 Mb/s being advertised, by the one-shot link_renegotiate flag, and by gigabit being
    // disabled while a resume is pending.
    ULONG result = LINK_STATE_UP;
    if (code_is_fixed(code)) {
        if (speed != ctx->link_state.speed || duplex != ctx->link_state.duplex) result = LINK_RESOLVE_RENEGOTIATE;
    } else if ((control & BMCR_AUTONEG) == 0) {
        result = LINK_RESOLVE_RENEGOTIATE;
    } else {
        ULONG gig = 0;
        ULONG advertised = 0;
        const bool gig_read = phy_read(ctx, PHY_GIG_CONTROL, &gig) == PHY_ACCESS_OK;
        const bool adv_read = phy_read(ctx, PHY_ADVERTISE, &advertised) == PHY_ACCESS_OK;
        // A failed register 9 read counts the same as no gigabit advertisement.
        if (!hoska_fe(ctx) && !ctx->gig_disabled && (!gig_read || (gig & GIG_1000_BOTH) == 0)) {
            result = LINK_RESOLVE_RENEGOTIATE;
        }
        if (!adv_read || (advertised & (ADV_100_FULL | ADV_100_HALF)) == 0) result = LINK_RESOLVE_RENEGOTIATE;
        // Consumed here only when an auto code with auto-negotiation on reaches this branch;
        // otherwise the flag stays set.
        if (ctx->link_renegotiate != 0) {
            ctx->link_renegotiate = 0;
            result = LINK_RESOLVE_RENEGOTIATE;
        }
        if (ctx->gig_disabled && ctx->resume_pending) result = LINK_RESOLVE_RENEGOTIATE;
    }

    // Store.
    ctx->link_state.speed = speed;
    ctx->link_state.duplex = duplex;
    ctx->link_setup_mode = LINK_SETUP_MODE_PHY;
    // The resolved speed and duplex were stored whatever the result, and the mode is always left
    // as LINK_SETUP_MODE_PHY.
    return result;
}

void phy_apply_boot_config(AdapterContext* ctx) {
    const ULONG word = nic_mem_read(ctx, NIC_PHY_BOOT_CONFIG);
    // Bit 0 clear selects the external set-up. Bit 2 sets option_2. Bits 3 and 4 count for the
    // LEDs only while option_2 is clear.
    const bool external = (word & 0x1) == 0;
    const bool option_2 = (word & 0x4) != 0;
    const bool led_a = !option_2 && (word & 0x8) != 0;
    const bool led_b = !option_2 && (word & 0x10) != 0;
    // Read-modify-write of one MAC register: sets the bits when set is true, clears them
    // otherwise.
    auto set_reg_bits = [&](ULONG reg, ULONG bits, bool set) {
        const ULONG value = reg_read(ctx, reg);
        reg_write(ctx, reg, set ? value | bits : value & ~bits);
    };

    set_reg_bits(REG_MAC_EXTRA_CONTROL, EXT_PHY_CONFIG_MAC_INTERFACE, external);
    phy_write(ctx, PHY_AUX_CONTROL, AUX_SELECT_MISC);
    ULONG misc = 0;
    // The MISC shadow gets 0x8007, 0x1c0 set or cleared by external, and 0x200 on the write. It is
    // skipped when the read fails, as is the shadow 03 update below.
    if (phy_read(ctx, PHY_AUX_CONTROL, &misc) == PHY_ACCESS_OK) {
        misc |= 0x8007;
        misc = external ? misc | 0x1c0 : misc & ~0x1c0u;
        phy_write(ctx, PHY_AUX_CONTROL, misc | 0x200);
    }
    phy_write(ctx, PHY_SHADOW, SHADOW_SELECT_03);
    ULONG shadow = 0;
    if (phy_read(ctx, PHY_SHADOW, &shadow) == PHY_ACCESS_OK) {
        shadow |= 0x8c00;
        phy_write(ctx, PHY_SHADOW, external ? shadow | 0x200 : shadow & ~0x200u);
    }
    // Only the external set-up touches EXT_PHY_TIMING bit 0, which is set unless option_2, and
    // MISC bit 0x20, which follows option_2.
    if (external) {
        set_reg_bits(REG_EXT_PHY_TIMING, 0x1, !option_2);
        phy_write(ctx, PHY_AUX_CONTROL, AUX_SELECT_MISC);
        if (phy_read(ctx, PHY_AUX_CONTROL, &misc) == PHY_ACCESS_OK) {
            misc = option_2 ? misc | 0x20 : misc & ~0x20u;
            phy_write(ctx, PHY_AUX_CONTROL, misc | 0x8000);
        }
    }
    // led_a drives a MAC control bit, LED register bits 0xf00, and DSP 0x0ff0 bit 0x8000. The DSP
    // address is reset to 0 after each DSP access.
    set_reg_bits(REG_MAC_EXTRA_CONTROL, EXT_PHY_CONFIG_LED_A, led_a);
    set_reg_bits(REG_EXT_PHY_LED, 0xf00, led_a);
    phy_dsp_modify(ctx, 0x0ff0, 0x8000, led_a ? 0x8000 : 0);
    phy_write(ctx, PHY_DSP_ADDRESS, 0);
    // led_b sets LED bits 0x7 when true and clears 0x5 when false.
    if (led_b) {
        set_reg_bits(REG_MAC_EXTRA_CONTROL, EXT_PHY_CONFIG_LED_B, true);
        set_reg_bits(REG_EXT_PHY_LED, 0x7, true);
    } else {
        set_reg_bits(REG_MAC_EXTRA_CONTROL, EXT_PHY_CONFIG_LED_B, false);
        set_reg_bits(REG_EXT_PHY_LED, 0x5, false);
    }
    phy_dsp_modify(ctx, 0x0ff0, 0x4000, led_a ? 0x4000 : 0);
    phy_write(ctx, PHY_DSP_ADDRESS, 0);
}

ULONG phy_loopback_link_setup(AdapterContext* ctx) {
    const ULONG code = ctx->speed_duplex_setting;
    // Returns 1 for non-loopback codes so that phy_fe_autoneg_setup carries on with its own
    // set-up; loopback codes always end here with 0.
    if (!media_is_loopback(code)) return 1;
    ULONG control = 0;
    // BMCR is read twice. Its loopback bit counts only when both reads succeed.
    bool read = phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK;
    read = phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK && read;
    // Entering loopback at 100 full takes about 12 × 40 µs plus two 120 µs stalls around the DSP
    // address writes. It ends with an MII port, link polarity, and link_state set to 100 full.
    // 0xFFFE leaves speed and duplex as they were.
    if (code == MEDIA_LOOPBACK && !(read && (control & BMCR_LOOPBACK) != 0)) {
        phy_apd_override_begin(ctx);
        reg_write(ctx, REG_MAC_EVENT, 0);
        reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
        phy_write(ctx, PHY_BMCR, BMCR_LOOPBACK | BMCR_SPEED_100 | BMCR_FULL_DUPLEX);
        for (int i = 0; i < 12; ++i) KeStallExecutionProcessor(40);
        phy_write(ctx, PHY_DSP_ADDRESS, 0);
        KeStallExecutionProcessor(120);
        phy_write(ctx, PHY_DSP_ADDRESS, 0x1800);
        KeStallExecutionProcessor(120);
        ctx->mac_mode |= MAC_MODE_LINK_POLARITY;
        status_block_link_settled(ctx);
        ctx->mac_mode = (ctx->mac_mode & ~MAC_MODE_PORT_MASK) | MAC_MODE_PORT_MII;
        reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
        KeStallExecutionProcessor(40);
        ctx->link_state.speed = LINK_SPEED_100;
        ctx->link_state.duplex = LINK_DUPLEX_FULL;
        phy_apd_override_end(ctx);
    }
    ctx->link_state.state = LINK_STATE_UP;
    link_state_update(ctx, LINK_STATE_UP);
    return 0;
}

void phy_fe_resolve_link(AdapterContext* ctx) {
    LinkState& link = ctx->link_state;
    // Defaults to 100 full. The defaults stay when the link is not up or a register read fails.
    link.speed = LINK_SPEED_100;
    link.duplex = LINK_DUPLEX_FULL;
    if (link.state != LINK_STATE_UP) return;
    ULONG control = 0;
    if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return;
    // With auto-negotiation on, aux control bit 1 gives 100 versus 10 and bit 0 gives full versus
    // half.
    if ((control & BMCR_AUTONEG) != 0) {
        ULONG aux = 0;
        if (phy_read(ctx, PHY_AUX_CONTROL, &aux) != PHY_ACCESS_OK) return;
        link.speed = (aux & 0x2) != 0 ? LINK_SPEED_100 : LINK_SPEED_10;
        link.duplex = (aux & 0x1) != 0 ? LINK_DUPLEX_FULL : LINK_DUPLEX_HALF;
        return;
    }
    // A forced link reads its mode from BMCR. Example: BMCR_SPEED_100 without BMCR_FULL_DUPLEX
    // gives 100 half.
    link.speed = (control & BMCR_SPEED_100) != 0 ? LINK_SPEED_100 : LINK_SPEED_10;
    link.duplex = (control & BMCR_FULL_DUPLEX) != 0 ? LINK_DUPLEX_FULL : LINK_DUPLEX_HALF;
}

void phy_fe_autoneg_setup(AdapterContext* ctx) {
    // Loopback codes are handled entirely by phy_loopback_link_setup.
    if (phy_loopback_link_setup(ctx) == 0) return;
    ULONG code = ctx->speed_duplex_setting;
    bool restart = false;
    ULONG control = 0;
    // A PHY found in loopback is reset, and a restart is requested.
    if (phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK && (control & BMCR_LOOPBACK) != 0) {
        phy_reset(ctx);
        restart = true;
    }
    const ULONG pause = fe_pause_advertisement(ctx);
    if (ctx->wol_link_mode) {
        // kw_WolSpeed 0 or 2 advertises all 10/100; any other value advertises 0x61. The restart
        // is written twice, and the routine ends there.
        const bool ten = ctx->kw_WolSpeed != 0 && ctx->kw_WolSpeed != 2;
        phy_write(ctx, PHY_ADVERTISE, pause | (ten ? 0x61 : ADV_ALL_10_100));
        phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
        phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
        return;
    }
    // The two alternate codes map onto codes 4 and 6, so 0xFF01 is handled exactly like 100 full.
    if (code == MEDIA_10_FULL_ALT) code = MEDIA_10_FULL;
    if (code == MEDIA_100_FULL_ALT) code = MEDIA_100_FULL;
    // Codes 3 to 6 are forced requests. Example: code 5 wants 100 half, and code 4 wants 10 full.
    const bool forced_code = code >= MEDIA_10_HALF && code <= MEDIA_100_FULL;
    ULONG want_speed = LINK_SPEED_100;
    ULONG want_duplex = LINK_DUPLEX_FULL;
    if (forced_code) {
        want_speed = code <= MEDIA_10_FULL ? LINK_SPEED_10 : LINK_SPEED_100;
        want_duplex = (code == MEDIA_10_FULL || code == MEDIA_100_FULL) ? LINK_DUPLEX_FULL : LINK_DUPLEX_HALF;
    } else {
        ULONG advertised = 0;
        const bool read = phy_read(ctx, PHY_BMCR, &control) == PHY_ACCESS_OK &&
                          phy_read(ctx, PHY_ADVERTISE, &advertised) == PHY_ACCESS_OK;
        const ULONG needed = 0x1e0 | pause;
        // For auto codes, the PHY is re-advertised and restarted when auto-negotiation is off or
        // any of 0x1e0 or the pause bits is missing. A failed read leaves it alone.
        if (read && ((control & BMCR_AUTONEG) == 0 || (advertised & needed) != needed)) {
            phy_write(ctx, PHY_ADVERTISE, ADV_ALL_10_100 | pause);
            phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
            phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
        }
    }
    const LinkState& link = ctx->link_state;
    // For forced codes, this assignment replaces the earlier loopback-driven value. A restart
    // happens when the current link differs from the wanted mode or is not up.
    if (forced_code) {
        restart = want_speed != link.speed || want_duplex != link.duplex || link.state != LINK_STATE_UP;
    }
    if (!restart) return;
    // Both tables are indexed by code minus 3. Example: code 0xFF01 maps to 6, giving index 3,
    // kForced 0x2100 and kAdvertised 0x101.
    static constexpr ULONG kForced[] = {0, 0x0100, 0x2000, 0x2100};       // codes 3-6
    static constexpr ULONG kAdvertised[] = {0x21, 0x41, 0x81, 0x101};    // codes 3-6
    // With auto-negotiation disabled, BMCR is written directly; an auto code reaching this point
    // writes 0.
    if (keyword_enabled(ctx->kw_DisableAutoNeg)) {
        phy_write(ctx, PHY_BMCR, forced_code ? kForced[code - MEDIA_10_HALF] : 0);
        return;
    }
    // Otherwise only the single forced ability is advertised, or the selector alone for an auto
    // code, and auto-negotiation is restarted.
    phy_write(ctx, PHY_ADVERTISE, pause | (forced_code ? kAdvertised[code - MEDIA_10_HALF] : ADV_SELECTOR));
    phy_write(ctx, PHY_BMCR, BMCR_AUTONEG_RESTART);
}

namespace {

ULONG link_setup_fe_common(AdapterContext* ctx, bool family_c) {
    LinkState& link = ctx->link_state;
    ULONG code = ctx->speed_duplex_setting;
    ctx->link_setup_mode = LINK_SETUP_MODE_PHY;
    // Family C brackets each MAC register write in this routine with an APD override.
    if (family_c) phy_apd_override_begin(ctx);
    reg_write(ctx, REG_MAC_EVENT, 0);
    reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
    phy_modify(ctx, PHY_VENDOR_31, 0, 0x80);
    // Between the set and clear of VENDOR_31 bit 0x80, 0xFFFF clears all of the extended control
    // register, and every other code sets 0x4000.
    phy_modify(ctx, PHY_EXT_CONTROL, code == MEDIA_LOOPBACK ? 0xffff : 0, code == MEDIA_LOOPBACK ? 0 : 0x4000);
    phy_modify(ctx, PHY_VENDOR_31, 0x80, 0);
    if (family_c) phy_apd_override_end(ctx);
    // On family C, when CPU clock status bits 5 and 4 read 2, interrupt mask bit 0x4 is set.
    if (family_c && ((reg_read(ctx, REG_CPU_CLOCK_STATUS) >> 4) & 3) == 2) phy_modify(ctx, PHY_INT_MASK, 0, 0x4);
    // The alternate codes and both loopback codes clear interrupt mask bit 0x20; all other codes
    // set it.
    const bool keep_auto = code == MEDIA_10_FULL_ALT || code == MEDIA_100_FULL_ALT || media_is_loopback(code);
    phy_modify(ctx, PHY_VENDOR_31, 0, 0x80);
    phy_modify(ctx, PHY_INT_MASK, 0x20, keep_auto ? 0 : 0x20);
    phy_modify(ctx, PHY_VENDOR_31, 0x80, 0);
    if (family_c && code != MEDIA_LOOPBACK) phy_write(ctx, PHY_DSP_ADDRESS, 0x0012);

    // Sampled before phy_fe_resolve_link, which refines speed and duplex only for an up link.
    link.state = phy_link_up(ctx) ? LINK_STATE_UP : LINK_STATE_DOWN;
    if (ctx->wol_link_mode) {
        // Wake-on-LAN rewrites the stored media code itself: kw_WolSpeed 0 or 2 gives auto, and
        // anything else gives 10 half.
        code = (ctx->kw_WolSpeed != 0 && ctx->kw_WolSpeed != 2) ? MEDIA_10_HALF : MEDIA_AUTO;
        ctx->speed_duplex_setting = code;
    }
    // The order matters: the current link is resolved first, and phy_fe_autoneg_setup then
    // compares its forced request against that resolved speed and duplex.
    phy_fe_resolve_link(ctx);
    phy_fe_autoneg_setup(ctx);

    // TBI and half duplex are cleared, and MII plus link polarity set. The half-duplex bit comes
    // from the link resolved before the set-up.
    ctx->mac_mode &= ~(MAC_MODE_PORT_TBI | MAC_MODE_HALF_DUPLEX);
    ctx->mac_mode |= MAC_MODE_PORT_MII | MAC_MODE_LINK_POLARITY;
    if (link.duplex == LINK_DUPLEX_HALF) ctx->mac_mode |= MAC_MODE_HALF_DUPLEX;
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);

    // Sampled again after the auto-negotiation set-up. phy_wait_link_partner may then turn up into
    // down, and the result is stored before link_state_update runs.
    link.state = phy_link_up(ctx) ? LINK_STATE_UP : LINK_STATE_DOWN;
    ULONG result = link.state;
    phy_wait_link_partner(ctx, &result);
    link.state = result;
    link_state_update(ctx, link.state);
    // The link-change event is re-armed last, after the state update.
    if (family_c) phy_apd_override_begin(ctx);
    reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_LINK_CHANGED | MAC_STATUS_CLEAR_CHANGES);
    reg_write(ctx, REG_MAC_EVENT, MAC_EVENT_LINK_CHANGE);
    if (family_c) phy_apd_override_end(ctx);
    return 0;
}

}  // namespace

// The two 10/100 entries differ only in the family C steps of link_setup_fe_common.
ULONG link_setup_fe_phy(AdapterContext* ctx) { return link_setup_fe_common(ctx, false); }
ULONG link_setup_family_c(AdapterContext* ctx) { return link_setup_fe_common(ctx, true); }
