// Fibre link set-up: the firmware's link report, the family-2 hardware auto-negotiation block, 1000BASE-X PHYs,
// and the software clause-37 arbitration with its configuration words.
#include "chip/serdes_link.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/phy.h"
#include "platform/time.h"

namespace {

// Upper limit on software arbitration passes in other_serdes.
constexpr ULONG SERDES_PASSES = 4;
// Together with the next constant, allows up to 400 × 100 µs = 40 ms for the partner to stop
// sending configuration words.
constexpr ULONG CONFIG_DRAIN_POLLS = 400;
constexpr ULONG CONFIG_DRAIN_POLL_US = 100;
// Acknowledge bit of a received or sent configuration word. It lies in neither mask of
// serdes_ability_to_mac, so it never becomes an ability bit. The ability bits (0xe0b1), this bit
// and the reserved bits (0x1f0e) together cover all 16 bits of the word.
constexpr USHORT MAC_WORD_ACK = 0x40;
constexpr USHORT MAC_WORD_RESERVED = 0x1f0e;  // clause bits 4-0 and 11-9
// Ability bits in the clause-37 layout held in local_ability and partner_ability, not in the
// layout of the MAC word.
constexpr ULONG CLAUSE_FULL_DUPLEX = 0x20;
constexpr ULONG CLAUSE_PAUSE = 0x80;
constexpr ULONG CLAUSE_ASYM_PAUSE = 0x100;
constexpr ULONG CLAUSE_NEXT_PAGE = 0x8000;
constexpr ULONG AN_CONTROL_ENABLE = 0x1;
constexpr ULONG AN_CONTROL_RESTART = 0x8;
constexpr ULONG AN_STATUS_LINK = 0x3;

// Families whose fibre port runs in GMII mode with a 1000BASE-X PHY; the other chips use TBI mode
// and the software arbitration.
bool pcs_family(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
}

// Callers update ctx->mac_mode before calling, so the cached value stays current even when no PHY
// is present and the write is skipped.
void mac_mode_write(AdapterContext* ctx, ULONG value) {
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, value);
}

// Example: 0x1a0 has both 0x80 and 0x100 set, so it maps to ADV_PAUSE | ADV_ASYM_PAUSE; the
// full-duplex bit is dropped.
ULONG clause_pause_to_adv(ULONG bits) {
    return ((bits & CLAUSE_PAUSE) != 0 ? ADV_PAUSE : 0) | ((bits & CLAUSE_ASYM_PAUSE) != 0 ? ADV_ASYM_PAUSE : 0);
}

// Pause from the 1000BASE-X PHY's advertisement and partner registers (clause-37 positions).
void pause_from_pcs_phy(AdapterContext* ctx) {
    ULONG local = 0;
    ULONG partner = 0;
    // If either register read fails, the pause mode is left as it was.
    if (phy_read(ctx, PHY_ADVERTISE, &local) != PHY_ACCESS_OK) return;
    if (phy_read(ctx, PHY_PARTNER, &partner) != PHY_ACCESS_OK) return;
    pause_mode_apply(ctx, clause_pause_to_adv(local), clause_pause_to_adv(partner));
}

bool second_port(AdapterContext* ctx) { return (reg_read(ctx, CFG_DUAL_PORT) & PORT_INFO_SECOND_PORT) != 0; }

void serdes_config_write(AdapterContext* ctx, ULONG keep_mask, ULONG value) {
    // Bits outside keep_mask are cleared before value is ORed in, then the code waits 100 µs.
    reg_write(ctx, REG_SERDES_CONFIG, (reg_read(ctx, REG_SERDES_CONFIG) & keep_mask) | value);
    KeStallExecutionProcessor(100);
}

// The hardware auto-negotiation block of family 2. Returns true when the set-up ends here.
bool hardware_autoneg(AdapterContext* ctx, ULONG status, ULONG* result) {
    // Revisions 0x2000 and 0x2001 get none of the REG_SERDES_CONFIG writes below.
    const bool configurable = ctx->chip_rev_id != 0x2000 && ctx->chip_rev_id != 0x2001;
    const bool first = !second_port(ctx);
    const bool option = ctx->phy_flag_d38_18 != 0;
    const ULONG control = reg_read(ctx, REG_SERDES_CONTROL);
    const ULONG advertised = flow_control_advertisement(ctx);
    // This branch auto-negotiates. It is taken when no speed and duplex are forced or when
    // DisableAutoNeg is clear.
    if (ctx->speed_duplex_setting == 0 || ctx->kw_DisableAutoNeg == 0) {
        ULONG wanted = HW_AUTONEG_BASE;
        if ((advertised & ADV_PAUSE) != 0) wanted |= HW_AUTONEG_PAUSE;
        if ((advertised & ADV_ASYM_PAUSE) != 0) wanted |= HW_AUTONEG_ASYM_PAUSE;
        // The block is reprogrammed only when its control differs from the wanted value: a
        // soft-reset pulse of 100 µs, then the value itself.
        if (control != wanted) {
            if (configurable) {
                if (option) {
                    serdes_config_write(ctx, 0xf07fff, 0xc010000);
                } else {
                    serdes_config_write(ctx, 0xf00000, 0xc011880);
                }
            }
            reg_write(ctx, REG_SERDES_CONTROL, wanted | HW_AUTONEG_SOFT_RESET);
            KeStallExecutionProcessor(100);
            reg_write(ctx, REG_SERDES_CONTROL, wanted);
            // After reprogramming, set-up ends here and link_setup_serdes returns without updating
            // the link state, unless this is low-power pass 1.
            if (ctx->low_power_link_pass != 1) return true;
        }
        const ULONG mac_status = reg_read(ctx, REG_MAC_STATUS);
        // With neither PCS sync nor signal detect, result stays as the caller set it.
        if ((mac_status & (MAC_STATUS_PCS_SYNCED | MAC_STATUS_SIGNAL_DETECTED)) == 0) return false;
        const ULONG an_status = reg_read(ctx, REG_SERDES_STATUS);
        // Completion together with sync means a negotiated link; the partner's pause bits come
        // from the status register.
        if ((an_status & HW_AUTONEG_COMPLETE) != 0 && (mac_status & MAC_STATUS_PCS_SYNCED) != 0) {
            const ULONG partner = ((an_status & HW_AUTONEG_PARTNER_PAUSE) != 0 ? ADV_PAUSE : 0) |
                                  ((an_status & HW_AUTONEG_PARTNER_ASYM_PAUSE) != 0 ? ADV_ASYM_PAUSE : 0);
            pause_mode_apply(ctx, advertised, partner);
            ctx->forced_gig_workaround = 0;
            *result = LINK_STATE_UP;
            return false;
        }
        // Auto-negotiation is switched off for 10 µs to see whether the partner keeps sending
        // configuration words, then the saved control is restored.
        const ULONG saved = reg_read(ctx, REG_SERDES_CONTROL);
        reg_write(ctx, REG_SERDES_CONTROL, saved & ~HW_AUTONEG_ENABLE);
        KeStallExecutionProcessor(10);
        const ULONG idle_status = reg_read(ctx, REG_MAC_STATUS);
        reg_write(ctx, REG_SERDES_CONTROL, saved);
        // When the partner sends no configuration words, the link is tried by parallel detection
        // in forced mode. It counts as up only if the port syncs and configuration words are still
        // absent; then pause is off and forced_gig_workaround is set.
        if ((idle_status & MAC_STATUS_RECEIVING_CONFIGS) == 0) {
            // A partner that does not auto-negotiate: link by parallel detection.
            if (configurable) {
                if (option) {
                    serdes_config_write(ctx, 0xf07fff, first ? 0xc010000 : 0x4010000);
                } else {
                    serdes_config_write(ctx, 0xf00000, first ? 0xc010880 : 0x4010880);
                }
            }
            reg_write(ctx, REG_SERDES_CONTROL, HW_AUTONEG_FORCED);
            KeStallExecutionProcessor(100);
            const ULONG now = reg_read(ctx, REG_MAC_STATUS);
            if ((now & MAC_STATUS_PCS_SYNCED) != 0 && (now & MAC_STATUS_RECEIVING_CONFIGS) == 0) {
                pause_mode_apply(ctx, 0, 0);
                ctx->forced_gig_workaround = 1;
                *result = LINK_STATE_UP;
            }
        }
        return false;
    }
    // Forced speed: if the hardware block is enabled, it is switched to forced mode. In the
    // option-clear case the whole of REG_SERDES_CONFIG is replaced rather than merged.
    if ((control & HW_AUTONEG_ENABLE) != 0) {
        if (configurable) {
            if (option) {
                serdes_config_write(ctx, 0x7fff, first ? 0xca10000 : 0x4a10000);
            } else {
                reg_write(ctx, REG_SERDES_CONFIG, first ? 0xca10880 : 0x4a10880);
            }
        }
        reg_write(ctx, REG_SERDES_CONTROL, HW_AUTONEG_FORCED);
    }
    // In forced mode the caller's MAC status decides: PCS sync alone means link up with pause off.
    if ((status & MAC_STATUS_PCS_SYNCED) != 0) {
        pause_mode_apply(ctx, 0, 0);
        *result = LINK_STATE_UP;
    }
    return false;
}

// Fibre auto-negotiation on the chips without family 2's hardware block. Returns the last arbitration step's result
// (SERDES_AN_NOTHING when none ran).
ULONG other_serdes(AdapterContext* ctx, ULONG status, ULONG* result) {
    // Without PCS sync, result keeps the value the caller set.
    if ((status & MAC_STATUS_PCS_SYNCED) == 0) return SERDES_AN_NOTHING;
    if (ctx->speed_duplex_setting != 0) {
        *result = LINK_STATE_UP;
        return SERDES_AN_NOTHING;
    }
    // GMII families need no arbitration: the port is set to send configs, pause comes from the
    // PHY's registers, and the link is reported up.
    if (pcs_family(ctx)) {
        ctx->mac_mode |= MAC_MODE_PORT_GMII;
        mac_mode_write(ctx, ctx->mac_mode | MAC_MODE_SEND_CONFIGS);
        KeStallExecutionProcessor(40);
        pause_from_pcs_phy(ctx);
        ctx->link_state.state = LINK_STATE_UP;
        *result = LINK_STATE_UP;
        return SERDES_AN_NOTHING;
    }
    SerdesAutonegState* an = &ctx->serdes_an;
    const ULONG advertised = flow_control_advertisement(ctx);
    ULONG last = SERDES_AN_NOTHING;
    for (ULONG pass = 0; pass < SERDES_PASSES; ++pass) {
        // A pass that ended in DONE or ERROR stops further passes.
        if (pass > 0 && (last == SERDES_AN_DONE || last == SERDES_AN_ERROR)) break;
        // The second pass always follows a first that did not end; later ones need a synchronised port.
        if (pass > 1 && (reg_read(ctx, REG_MAC_STATUS) & MAC_STATUS_PCS_SYNCED) == 0) break;
        if (!link_poll_time_left(ctx)) break;
        // Each pass restarts from a fresh state, so abilities and counters from an earlier pass
        // are dropped.
        serdes_autoneg_init(an);
        an->adapter = ctx;
        if ((advertised & ADV_PAUSE) != 0) an->local_ability |= CLAUSE_PAUSE;
        if ((advertised & ADV_ASYM_PAUSE) != 0) an->local_ability |= CLAUSE_ASYM_PAUSE;
        // Clearing the transmit word and turning on config sending in TBI mode puts zero
        // configuration words on the line before the arbitration starts.
        reg_write(ctx, REG_TX_AUTONEG, 0);
        ctx->mac_mode = (ctx->mac_mode & ~MAC_MODE_PORT_MASK) | MAC_MODE_PORT_TBI;
        mac_mode_write(ctx, ctx->mac_mode | MAC_MODE_SEND_CONFIGS);
        KeStallExecutionProcessor(40);
        an->state = 0;
        an->current_clock = 0;
        // The free-running timer is zeroed and read back after every step, so a pass lasts until
        // it reaches SERDES_PASS_TICKS or the link-poll time runs out.
        reg_write(ctx, REG_FREE_RUNNING_TIMER, 0);
        while (an->current_clock < SERDES_PASS_TICKS && link_poll_time_left(ctx)) {
            last = serdes_autoneg_step(an);
            an->current_clock = reg_read(ctx, REG_FREE_RUNNING_TIMER);
            if (last == SERDES_AN_DONE || last == SERDES_AN_ERROR) break;
        }
    }
    // Config sending is stopped after the passes, whatever their outcome.
    serdes_autoneg_stop_config(an);
    bool failed = true;
    // Link up needs DONE, both AN_STATUS_LINK bits (0x3) and a partner advertising full duplex;
    // pause comes from both ability words.
    if (last == SERDES_AN_DONE && (an->status & AN_STATUS_LINK) == AN_STATUS_LINK &&
        (an->partner_ability & CLAUSE_FULL_DUPLEX) != 0) {
        pause_mode_apply(ctx, clause_pause_to_adv(an->local_ability), clause_pause_to_adv(an->partner_ability));
        *result = LINK_STATE_UP;
        failed = false;
    }
    reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
    const ULONG after = reg_read(ctx, REG_MAC_STATUS);
    // Records the receiving-configs bit of the MAC status, shifted right by 2, for TBI link
    // polling when that keyword is on.
    if (keyword_enabled(ctx->kw_PollTbiLink)) ctx->tbi_link_poll_state = (after & MAC_STATUS_RECEIVING_CONFIGS) >> 2;
    // A failed arbitration still gives link up when the partner sends no configuration words at
    // all.
    if (failed && (after & MAC_STATUS_RECEIVING_CONFIGS) == 0) *result = LINK_STATE_UP;
    if (last == SERDES_AN_DONE) {
        // After DONE, waits up to 40 ms for the partner to stop sending configuration words.
        for (ULONG poll = 0; poll < CONFIG_DRAIN_POLLS && link_poll_time_left(ctx); ++poll) {
            if ((reg_read(ctx, REG_MAC_STATUS) & MAC_STATUS_RECEIVING_CONFIGS) == 0) break;
            KeStallExecutionProcessor(CONFIG_DRAIN_POLL_US);
        }
    }
    return last;
}

}  // namespace

USHORT serdes_ability_to_mac(ULONG ability) {
    // Ability bits 5-7 move to word bits 13-15, and ability bits 8, 12, 13 and 15 move to word
    // bits 0, 4, 5 and 7. Example: 0x1a0 becomes 0xa000 | 0x1 = 0xa001.
    return static_cast<USHORT>(((ability & 0xe0) << 8) | ((ability >> 8) & 0xb1));
}

// Inverse of serdes_ability_to_mac: 0xa001 gives 0x100 | 0xa0 = 0x1a0. Ack and reserved bits are
// dropped.
ULONG serdes_mac_to_ability(USHORT word) { return ((ULONG{word} & 0xb1) << 8) | ((ULONG{word} >> 8) & 0xe0); }

void serdes_autoneg_init(SerdesAutonegState* an) {
    *an = SerdesAutonegState{};
    an->control = AN_CONTROL_ENABLE;
    // 0x1a0 is CLAUSE_FULL_DUPLEX | CLAUSE_PAUSE | CLAUSE_ASYM_PAUSE.
    an->local_ability = 0x1a0;
}

bool serdes_autoneg_read_rx_config(SerdesAutonegState* an, USHORT* word) {
    AdapterContext* ctx = an->adapter;
    // Returns false and leaves *word unchanged when no configuration words are arriving; otherwise
    // takes the low 16 bits of the receive register.
    if ((reg_read(ctx, REG_MAC_STATUS) & MAC_STATUS_RECEIVING_CONFIGS) == 0) return false;
    *word = static_cast<USHORT>(reg_read(ctx, REG_RX_AUTONEG));
    return true;
}

void serdes_autoneg_send_config(SerdesAutonegState* an) {
    AdapterContext* ctx = an->adapter;
    // The word is written before config sending is turned on, so the first words sent already
    // carry it.
    reg_write(ctx, REG_TX_AUTONEG, an->tx_word);
    ctx->mac_mode |= MAC_MODE_SEND_CONFIGS;
    mac_mode_write(ctx, ctx->mac_mode);
}

void serdes_autoneg_stop_config(SerdesAutonegState* an) {
    AdapterContext* ctx = an->adapter;
    // The adapter is set only by other_serdes's passes; while it is null, nothing is written.
    if (ctx == nullptr) return;
    ctx->mac_mode &= ~MAC_MODE_SEND_CONFIGS;
    mac_mode_write(ctx, ctx->mac_mode);
}

ULONG serdes_autoneg_step(SerdesAutonegState* an) {
    // Receive.
    if (an->state == 0) {
        an->rx_word = 0;
        an->timer_start = 0;
        an->current_clock = 0;
        an->last_word = 0;
        an->repeat_count = 0;
        an->ability_match = 0;
        an->idle = 0;
        an->acknowledge = 0;
    }
    USHORT word = 0;
    if (serdes_autoneg_read_rx_config(an, &word)) {
        // A match needs repeat_count above 1. Example: a new word sets the count to 0; the next
        // two identical reads give 1 and then 2, which sets ability_match.
        if (word == an->last_word) {
            ++an->repeat_count;
            if (an->repeat_count > 1) an->ability_match = 1;
        } else {
            an->ability_match = 0;
            an->repeat_count = 0;
            an->last_word = word;
        }
        an->acknowledge = (word & MAC_WORD_ACK) != 0 ? 1 : 0;
        an->idle = 0;
    } else {
        // With no configuration words, the receive side counts as idle and the word is taken as 0.
        an->idle = 1;
        an->last_word = 0;
        an->repeat_count = 0;
        an->ability_match = 0;
        an->acknowledge = 0;
        word = 0;
    }
    an->rx_word = word;
    // Uses current_clock from before this step, since the caller reads the timer after the step
    // returns; states 10 and 12 compare it with the link timer.
    const ULONG elapsed = an->current_clock - an->timer_start;
    // A repeated all-zero word from the partner restarts arbitration from state 1 in states 8, 10
    // and 12.
    const bool zero_matched = an->ability_match == 1 && an->rx_word == 0;

    // Act on the state.
    for (;;) {
        switch (an->state) {
            case 0:
                if ((an->control & (AN_CONTROL_ENABLE | AN_CONTROL_RESTART)) == 0) return SERDES_AN_NOTHING;
                an->current_clock = 0;
                an->state = 1;
                continue;
            case 1:
                // Clears status bit 0 and result flag 0x8. With ENABLE set, the state moves to 2;
                // otherwise it moves to 4, which reports DONE on the next step.
                an->status &= ~1u;
                an->result_flags &= ~0x8u;
                if ((an->control & AN_CONTROL_ENABLE) != 0) {
                    an->timer_start = 0;
                    an->last_word = 0;
                    an->repeat_count = 0;
                    an->ability_match = 0;
                    an->idle = 0;
                    an->acknowledge = 0;
                    an->state = 2;
                } else {
                    an->state = 4;
                }
                return SERDES_AN_NOTHING;
            case 2:
                // Starts the link timer and sends a zero word, which state 3 keeps on the line
                // until the timer has run.
                an->timer_start = an->current_clock;
                an->result_flags &= ~0x10u;
                an->tx_word = 0;
                serdes_autoneg_send_config(an);
                an->state = 3;
                continue;
            case 3:
                if (an->current_clock - an->timer_start <= SERDES_LINK_TIMER) return SERDES_AN_RUNNING;
                an->state = 5;
                return SERDES_AN_NOTHING;
            case 4:
                return SERDES_AN_DONE;
            case 5:
                an->result_flags &= ~1u;
                // Sends the local abilities; state 6 waits for a matched non-zero word from the
                // partner.
                an->tx_word = serdes_ability_to_mac(an->local_ability);
                serdes_autoneg_send_config(an);
                an->state = 6;
                return SERDES_AN_NOTHING;
            case 6:
                if (an->ability_match == 1 && an->rx_word != 0) an->state = 7;
                return SERDES_AN_NOTHING;
            case 7:
                // Adds the ack bit to the word already sent; state 8 waits for the partner's ack,
                // or restarts on a matched zero word.
                an->tx_word |= MAC_WORD_ACK;
                serdes_autoneg_send_config(an);
                an->state = 8;
                continue;
            case 8:
                if (an->acknowledge == 1) {
                    an->state = 9;
                } else if (zero_matched) {
                    an->state = 1;
                }
                return SERDES_AN_NOTHING;
            case 9:
                // Any reserved bit set in the partner's word aborts the arbitration with ERROR.
                if ((an->rx_word & MAC_WORD_RESERVED) != 0) return SERDES_AN_ERROR;
                an->partner_ability = serdes_mac_to_ability(an->rx_word);
                an->timer_start = an->current_clock;
                // Replaces flag bits 0-2: bit 3 is set, bit 2 copies the partner's next-page bit,
                // and bit 0 is the inverse of its old value. Example: flags 0x1 with no next page
                // become 0x8.
                an->result_flags = (an->result_flags & ~0x7u) | 0x8u |
                                   ((an->partner_ability & CLAUSE_NEXT_PAGE) != 0 ? 0x4u : 0u) |
                                   ((an->result_flags & 1u) ^ 1u);
                an->state = 10;
                return SERDES_AN_RUNNING;
            case 10:
                if (zero_matched) {
                    an->state = 1;
                } else if (elapsed > SERDES_LINK_TIMER) {
                    const bool next_page = (an->local_ability & CLAUSE_NEXT_PAGE) != 0 &&
                                           (an->partner_ability & CLAUSE_NEXT_PAGE) != 0 &&
                                           ((an->tx_word & 0x80) != 0 || (an->result_flags & 0x4) != 0);
                    // Once the link timer has run, ERROR is returned if next pages would be
                    // needed; no next pages are exchanged.
                    if (next_page) return SERDES_AN_ERROR;
                    an->state = 11;
                }
                return SERDES_AN_NOTHING;
            case 11:
                an->timer_start = an->current_clock;
                // Stops sending configs and restarts the timer; state 12 then waits out the link
                // timer before state 13.
                serdes_autoneg_stop_config(an);
                an->state = 12;
                return SERDES_AN_RUNNING;
            case 12:
                if (zero_matched) {
                    an->state = 1;
                } else if (elapsed > SERDES_LINK_TIMER) {
                    an->state = 13;
                }
                return SERDES_AN_NOTHING;
            case 13:
                // Sets both AN_STATUS_LINK bits, which other_serdes requires before reporting link
                // up.
                an->status |= AN_STATUS_LINK;
                return SERDES_AN_DONE;
            case 14:
            case 16:
                return SERDES_AN_NOTHING;
            default:
                return SERDES_AN_ERROR;
        }
    }
}

ULONG serdes_phy_init(AdapterContext* ctx) {
    // Runs only during set-up, before init_rings sets normal_operation.
    if (ctx->normal_operation != 0) return 0;
    phy_write(ctx, PHY_DSP_MACRO, 0x8007);
    phy_write(ctx, PHY_BMCR, BMCR_RESET);
    // Waits 5 ms after the PHY reset.
    KeStallExecutionProcessor(5000);
    if (pcs_family(ctx)) {
        ULONG control = 0;
        ULONG advertised = 0;
        if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return 0;
        if (phy_read(ctx, PHY_ADVERTISE, &advertised) != PHY_ACCESS_OK) return 0;
        // Adds the flow-control bits and 0x60 to the current advertisement. If nothing changes and
        // auto-negotiation is already on, the PHY is not written.
        const ULONG wanted = advertised | flow_control_advertisement(ctx) | 0x60;
        if (wanted == advertised && (control & BMCR_AUTONEG) != 0) return 0;
        phy_write(ctx, PHY_ADVERTISE, wanted);
        phy_write(ctx, PHY_BMCR, control | 0x1240);
        return 0;
    }
    phy_write(ctx, PHY_EXT_CONTROL, 0x8411);
    phy_write(ctx, PHY_EXT_STATUS, 0x0a10);
    phy_write(ctx, PHY_AUX_CONTROL, 0x00a0);
    phy_write(ctx, PHY_DSP_MACRO, 0x41ff);
    phy_write(ctx, PHY_TEST_19, 0x0400);
    KeStallExecutionProcessor(40);
    phy_write(ctx, PHY_TEST_19, 0);
    phy_write(ctx, PHY_EXT_STATUS, 0x0a50);
    KeStallExecutionProcessor(40);
    phy_write(ctx, PHY_EXT_STATUS, 0x0a10);
    KeStallExecutionProcessor(40);
    // Together with the stalls above, this sequence waits a little over 150 ms before the final
    // write.
    KeStallExecutionProcessor(150'000);
    phy_write(ctx, PHY_EXT_CONTROL, 0x8011);
    return 0;
}

ULONG mgmt_fw_link_status(AdapterContext* ctx) {
    LinkState& link = ctx->link_state;
    const ULONG report = reg_read(ctx, NIC_DIRECT_VIEW + NIC_FW_LINK_REPORT);
    ULONG result = LINK_STATE_DOWN;
    // The report counts only when its high 16 bits equal the signature. With FW_LINK_REPORT_NONE
    // set, the word is taken as 0, meaning link down.
    if ((report >> 16) == FW_LINK_REPORT_SIGNATURE) {
        const ULONG word = (report & FW_LINK_REPORT_NONE) != 0 ? 0 : report & 0xff;
        if ((word & 1) != 0) {
            if (ctx->speed_duplex_setting == 0 && link.state != LINK_STATE_UP) {
                // Word bits 1-2 give the partner pause bits, moved to bits 10-11. They are applied
                // only when auto-negotiating and the link was not already up, so they are not
                // re-applied on every poll.
                pause_mode_apply(ctx, flow_control_advertisement(ctx), ((word >> 1) & 3) << 10);
            }
            result = LINK_STATE_UP;
        }
    }
    // The firmware report carries no speed, so an up link is always taken as 1000 full duplex.
    link.speed = result == LINK_STATE_UP ? LINK_SPEED_1000 : 0;
    link.duplex = result == LINK_STATE_UP ? LINK_DUPLEX_FULL : 0;
    ctx->link_setup_mode = LINK_SETUP_MODE_FIRMWARE;
    // The link state is updated only on a change or during set-up.
    if (result != link.state || ctx->normal_operation == 0) {
        link.state = result;
        link_state_update(ctx, result);
    }
    return 0;
}

ULONG link_setup_serdes(AdapterContext* ctx) {
    LinkState& link = ctx->link_state;
    ctx->link_setup_mode = LINK_SETUP_MODE_FIRMWARE;
    // With TbiSetupInFw enabled, only the firmware's link report is read; none of the port set-up
    // below runs.
    if (keyword_enabled(ctx->kw_TbiSetupInFw)) return mgmt_fw_link_status(ctx);

    // Port mode, the 1000BASE-X PHY and the link-change event.
    ctx->mac_mode &= ~(MAC_MODE_SEND_CONFIGS | 0xe);
    reg_write(ctx, REG_TX_AUTONEG, 0);
    // GMII for the PCS families and TBI for the others, matching the paths taken below.
    ctx->mac_mode |= pcs_family(ctx) ? MAC_MODE_PORT_GMII : MAC_MODE_PORT_TBI;
    mac_mode_write(ctx, ctx->mac_mode);
    KeStallExecutionProcessor(40);
    if (phy_kind_1000x_pause(ctx)) serdes_phy_init(ctx);
    reg_write(ctx, REG_MAC_EVENT, MAC_EVENT_LINK_CHANGE);
    ULONG result = LINK_STATE_DOWN;
    ULONG status = reg_read(ctx, REG_MAC_STATUS);
    // On PCS families, transmit-status link up overrides the MAC status with PCS sync alone.
    if (pcs_family(ctx) && (reg_read(ctx, REG_TX_STATUS) & TX_STATUS_LINK_UP) != 0) {
        link.state = LINK_STATE_UP;
        status = MAC_STATUS_PCS_SYNCED;
    }

    // Family 2's hardware block, or the other chips.
    if (chip_family(ctx) == FAMILY_2) {
        // A true return leaves the link state untouched while the hardware block negotiates.
        if (hardware_autoneg(ctx, status, &result)) return 0;
    } else {
        // Only *result is used; the returned arbitration step is ignored here.
        other_serdes(ctx, status, &result);
    }

    // Common tail.
    ctx->mac_mode &= ~MAC_MODE_LINK_POLARITY;
    mac_mode_write(ctx, ctx->mac_mode);
    const bool synced = (reg_read(ctx, REG_MAC_STATUS) & MAC_STATUS_PCS_SYNCED) != 0;
    // On revision 0x102 without sync, the link-polarity bit is pulsed for 5 µs.
    if (ctx->chip_rev_id == 0x102 && !synced) {
        mac_mode_write(ctx, ctx->mac_mode | MAC_MODE_LINK_POLARITY);
        KeStallExecutionProcessor(5);
        mac_mode_write(ctx, ctx->mac_mode);
        KeStallExecutionProcessor(10);
    }
    reg_write(ctx, REG_MAC_STATUS, MAC_STATUS_CLEAR_CHANGES);
    status_block_link_settled(ctx);
    status = reg_read(ctx, REG_MAC_STATUS);
    if (pcs_family(ctx) && (reg_read(ctx, REG_TX_STATUS) & TX_STATUS_LINK_UP) != 0) {
        pause_from_pcs_phy(ctx);
        result = LINK_STATE_UP;
        link.state = LINK_STATE_UP;
        status = MAC_STATUS_PCS_SYNCED;
    }
    const bool early = chip_is_early_gen(ctx);
    // Down when the port is not synced, or on family 2 when hardware_autoneg did not report up.
    // Auto mode keeps sending configuration words while the link is down.
    if ((status & MAC_STATUS_PCS_SYNCED) == 0 || (chip_family(ctx) == FAMILY_2 && result != LINK_STATE_UP)) {
        result = LINK_STATE_DOWN;
        if (ctx->speed_duplex_setting == 0) {
            ctx->mac_mode |= MAC_MODE_SEND_CONFIGS;
            mac_mode_write(ctx, ctx->mac_mode);
        }
        link.speed = 0;
        link.duplex = 0;
        if (early) reg_write(ctx, REG_LED_CONTROL, LED_CONTROL_SERDES_DOWN);
        reg_write(ctx, REG_TX_LENGTHS, TX_LENGTHS_STANDARD);
    } else {
        // Family 2 keeps the up result from hardware_autoneg; the other chips are set up here.
        if (chip_family(ctx) != FAMILY_2) result = LINK_STATE_UP;
        link.speed = LINK_SPEED_1000;
        if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO)) {
            const ULONG an_status = reg_read(ctx, REG_SERDES_STATUS);
            // In SGMII mode the speed comes from the status bits: without the 1000 bit the port
            // switches to MII; with the 100 bit set the speed is 100; with neither bit set it is
            // 10.
            if ((an_status & HW_AUTONEG_SGMII) != 0) {
                if ((an_status & HW_AUTONEG_SGMII_SPEED_1000) == 0) {
                    ctx->mac_mode = (ctx->mac_mode & ~MAC_MODE_PORT_MASK) | MAC_MODE_PORT_MII;
                }
                if ((an_status & HW_AUTONEG_SGMII_SPEED_100) != 0) {
                    link.speed = LINK_SPEED_100;
                } else if ((an_status & (HW_AUTONEG_SGMII_SPEED_1000 | HW_AUTONEG_SGMII_SPEED_100)) == 0) {
                    link.speed = LINK_SPEED_10;
                }
                mac_mode_write(ctx, ctx->mac_mode);
            }
        }
        link.duplex = LINK_DUPLEX_FULL;
        if (early) reg_write(ctx, REG_LED_CONTROL, LED_CONTROL_SERDES_UP);
        reg_write(ctx, REG_TX_LENGTHS, TX_LENGTHS_STANDARD);
    }
    ctx->link_setup_mode = LINK_SETUP_MODE_FIRMWARE;
    link.state = result;
    // Unlike mgmt_fw_link_status, the update is called on every set-up, even when the state has
    // not changed.
    link_state_update(ctx, result);
    return 0;
}
