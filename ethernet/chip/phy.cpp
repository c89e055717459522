// PHY reads and writes over the MI interface under the PHY lock and management lock 0, and auto-power-down.
#include "chip/phy.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_dma.h"
#include "common/miniport_calls.h"
#include "platform/time.h"
#include "sarv_ids.h"

namespace {

constexpr ULONG MI_POLLS = 5000;
constexpr ULONG MI_STALLED_POLLS = 5;
constexpr ULONG MI_POLL_US = 10;
constexpr ULONG MI_SETTLE_US = 5;
constexpr ULONG AUTO_POLL_SETTLE_US = 40;
constexpr ULONG PHY_HOLDER_WAIT_US = 50;
constexpr ULONG PHY_HOLDER_WAITS = 2 * MI_POLLS * MI_POLL_US / PHY_HOLDER_WAIT_US;
constexpr ULONG APD_WORD_OFF = 0x941f;
constexpr ULONG APD_WORD_ON = 0x961d;
constexpr ULONG APD_OFF = 0xa800;

template <std::size_t N>
bool masked_in(const AdapterContext* ctx, const std::uint32_t (&list)[N]) {
    return sarv_ids::listed(list, ctx->phy_id & sarv_ids::kPhyRevisionMask);
}

template <std::size_t N>
bool exact_in(const AdapterContext* ctx, const std::uint32_t (&list)[N]) {
    return sarv_ids::listed(list, ctx->phy_id);
}

bool hoska_refuses(const AdapterContext* ctx, ULONG reg) {
    return hoska(ctx) && reg > 15 && !phy_kinds_hoska_mapped(ctx);
}

// Management lock 0 keeps the management firmware off the MI interface. There is something to share it with only
// while its firmware is mapped and enabled; a lock that was needed and not granted means the access must not run.
struct PhyLocks {
    bool management_needed = false;
    bool management_held = false;
};

// Takes management lock PHY when the chip shares its PHY; on false nothing is held. The caller holds the PHY.
bool management_take(AdapterContext* ctx, PhyLocks* locks) {
    locks->management_needed =
        chip_has_mproc(ctx) && ctx->phy_access_mode != 2 && ctx->mproc_base != nullptr && ctx->mproc_enabled;
    if (!locks->management_needed) return true;
    locks->management_held = mproc_lock_acquire(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT) == NDIS_STATUS_SUCCESS;
    return locks->management_held;
}

void management_drop(AdapterContext* ctx, const PhyLocks& locks) {
    if (locks.management_held) mproc_lock_release(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT);
}

void auto_poll_suspend(AdapterContext* ctx) {
    if (ctx->kw_PhyIntMode != 3) return;
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value & ~MI_MODE_AUTO_POLL);
    KeStallExecutionProcessor(AUTO_POLL_SETTLE_US);
}

void auto_poll_restore(AdapterContext* ctx) {
    if (ctx->kw_PhyIntMode != 3) return;
    reg_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
    KeStallExecutionProcessor(AUTO_POLL_SETTLE_US);
}

// Waits for the busy bit: true and the data word once it clears, false when it never does. A transaction takes some
// 25 us: the first polls stall; a transaction still busy after them sleeps out its polls below DISPATCH_LEVEL and is
// given up at DISPATCH_LEVEL, so a stuck one never holds the processor for 50 ms.
bool mi_wait(AdapterContext* ctx, ULONG* data) {
    const bool below_dispatch = KeGetCurrentIrql() < DISPATCH_LEVEL;
    const ULONG polls = below_dispatch ? MI_POLLS : MI_STALLED_POLLS;
    for (ULONG poll = 0; poll < polls; ++poll) {
        if (poll < MI_STALLED_POLLS) {
            KeStallExecutionProcessor(MI_POLL_US);
        } else {
            NdisMSleep(MI_POLL_US);
        }
        if ((reg_read(ctx, REG_MI_COMM) & MI_START_BUSY) == 0) {
            KeStallExecutionProcessor(MI_SETTLE_US);
            *data = reg_read(ctx, REG_MI_COMM) & 0xffff;
            return true;
        }
    }
    *data = 0;
    return false;
}

bool mi_read(AdapterContext* ctx, ULONG reg, ULONG* data) {
    reg_write(ctx, REG_MI_COMM, (((ctx->phy_addr | 0x140) << 5) | (reg & 0x1f)) << 16);
    return mi_wait(ctx, data);
}

bool mi_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    reg_write(ctx, REG_MI_COMM, ((((ctx->phy_addr | 0x120) << 5) | (reg & 0x1f)) << 16) | (value & 0xffff));
    ULONG ignored = 0;
    return mi_wait(ctx, &ignored);
}

// An absent or emulated PHY is answered without the MI interface.
bool phy_on_bus(const AdapterContext* ctx) { return !ctx->phy_absent && ctx->phy_access_mode != 1; }

// phy_read with the PHY held by the caller.
ULONG phy_read_held(AdapterContext* ctx, ULONG reg, ULONG* out) {
    if (ctx->phy_absent) {
        *out = 0;
        return PHY_ACCESS_OK;
    }
    if (ctx->phy_access_mode == 1) {
        *out = reg == PHY_BMSR ? 0x0024 : reg == 25 ? 0x8700 : 0;
        return PHY_ACCESS_OK;
    }
    if (hoska_refuses(ctx, reg)) return PHY_ACCESS_FAILED;
    PhyLocks locks;
    if (!management_take(ctx, &locks)) {
        *out = 0;
        return PHY_ACCESS_FAILED;
    }
    auto_poll_suspend(ctx);
    ULONG control = 0;
    bool done = mi_read(ctx, PHY_BMCR, &control);
    // A powered-down PHY answers every read with its control register, so callers see the power-down bit.
    if (!done || (control & BMCR_POWER_DOWN) != 0) {
        *out = control;
    } else {
        done = mi_read(ctx, reg, out);
    }
    auto_poll_restore(ctx);
    management_drop(ctx, locks);
    return done ? PHY_ACCESS_OK : PHY_ACCESS_FAILED;
}

// phy_write with the PHY held by the caller.
ULONG phy_write_held(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (ctx->phy_access_mode == 1 || ctx->phy_absent) return PHY_ACCESS_OK;
    if (hoska_refuses(ctx, reg)) return PHY_ACCESS_FAILED;
    if (!ctx->serdes && !family_c(ctx)) {
        // A control register that cannot be read may mean a powered-down PHY: the write is not risked.
        ULONG control = 0;
        if (phy_read_held(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return PHY_ACCESS_FAILED;
        if ((control & BMCR_POWER_DOWN) != 0 && (reg != PHY_BMCR || (value & BMCR_POWER_DOWN) != 0)) {
            return PHY_ACCESS_OK;
        }
    }
    PhyLocks locks;
    if (!management_take(ctx, &locks)) return PHY_ACCESS_FAILED;
    auto_poll_suspend(ctx);
    const bool done = mi_write(ctx, reg, value);
    auto_poll_restore(ctx);
    management_drop(ctx, locks);
    return done ? PHY_ACCESS_OK : PHY_ACCESS_FAILED;
}

void stall_three_times(ULONG us) {
    for (int i = 0; i < 3; ++i) KeStallExecutionProcessor(us);
}

// The caller holds the PHY.
void apd_enable_sequence(AdapterContext* ctx, ULONG first_word) {
    const ULONG words[4][2] = {{PHY_SHADOW, first_word}, {PHY_DSP_ADDRESS, 0x0ffc}, {PHY_DSP_DATA, 0x0008},
                               {PHY_SHADOW, 0xa821}};
    for (const auto& write : words) {
        phy_write_held(ctx, write[0], write[1]);
        stall_three_times(40);
    }
}

bool apd_bracket_inert(const AdapterContext* ctx) {
    return ctx->apd_active == 0 || ctx->kw_OldAutoPowerDown != 0 || family_c(ctx);
}

// The last user left while the link is down and the adapter runs. Called under the auto-power-down lock.
bool apd_enable_due(const AdapterContext* ctx) {
    return ctx->apd_users == 0 && ctx->link_state.state != LINK_STATE_UP &&
           shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING;
}

// Families 6, 0xa and 0xb whose straps select the auto-power-down PHY.
bool apd_strap_board(const AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    return (family == FAMILY_6 && ctx->strap_bits == 0x8000) ||
           (family == FAMILY_A && (ctx->strap_bits & 0x8000) != 0) ||
           (family == FAMILY_B && (ctx->strap_bits & 0x4000) != 0);
}

// Holds the PHY for one access or one sequence. The hold is a flag, not the PHY spin lock, so a PASSIVE holder's
// waits (auto-poll settling, MI polls, the auto-power-down stalls) do not run raised. Below DISPATCH_LEVEL it sleeps
// while another holder has it, as long as a stuck transaction may take; at DISPATCH_LEVEL it only takes a free PHY.
// False when not taken. Takes the PHY lock.
bool phy_take(AdapterContext* ctx) {
    const ULONG waits = KeGetCurrentIrql() < DISPATCH_LEVEL ? PHY_HOLDER_WAITS : 0;
    for (ULONG wait = 0;; ++wait) {
        NdisAcquireSpinLock(&ctx->phy_lock);
        const bool taken = ctx->phy_held == 0;
        if (taken) ctx->phy_held = 1;
        NdisReleaseSpinLock(&ctx->phy_lock);
        if (taken || wait >= waits) return taken;
        NdisMSleep(PHY_HOLDER_WAIT_US);
    }
}

void phy_drop(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->phy_lock);
    ctx->phy_held = 0;
    NdisReleaseSpinLock(&ctx->phy_lock);
}

}  // namespace

ULONG phy_read(AdapterContext* ctx, ULONG reg, ULONG* out) {
    if (!phy_on_bus(ctx) || hoska_refuses(ctx, reg)) return phy_read_held(ctx, reg, out);
    if (!phy_take(ctx)) {
        *out = 0;
        return PHY_ACCESS_FAILED;
    }
    const ULONG result = phy_read_held(ctx, reg, out);
    phy_drop(ctx);
    return result;
}

ULONG phy_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (!phy_on_bus(ctx)) return PHY_ACCESS_OK;
    if (!phy_take(ctx)) return PHY_ACCESS_FAILED;
    const ULONG result = phy_write_held(ctx, reg, value);
    phy_drop(ctx);
    return result;
}

bool phy_modify(AdapterContext* ctx, ULONG reg, ULONG clear, ULONG set) {
    ULONG value = 0;
    if (phy_read(ctx, reg, &value) != PHY_ACCESS_OK) return false;
    phy_write(ctx, reg, (value & ~clear) | set);
    return true;
}

bool phy_link_up(AdapterContext* ctx) {
    ULONG status = 0;
    if (phy_read(ctx, PHY_BMSR, &status) != PHY_ACCESS_OK) return false;
    if (phy_read(ctx, PHY_BMSR, &status) != PHY_ACCESS_OK) return false;
    return (status & 0x4) != 0;
}

void phy_dsp_write(AdapterContext* ctx, ULONG address, ULONG value) {
    phy_write(ctx, PHY_DSP_ADDRESS, address);
    phy_write(ctx, PHY_DSP_DATA, value);
}

bool phy_dsp_modify(AdapterContext* ctx, ULONG address, ULONG clear, ULONG set) {
    phy_write(ctx, PHY_DSP_ADDRESS, address);
    return phy_modify(ctx, PHY_DSP_DATA, clear, set);
}

void phy_mmd_write(AdapterContext* ctx, ULONG device, ULONG reg, ULONG value) {
    phy_write(ctx, 13, device);
    phy_write(ctx, 14, reg);
    phy_write(ctx, 13, 0x4000 | device);
    phy_write(ctx, 14, value);
}

ULONG phy_mmd_read(AdapterContext* ctx, ULONG device, ULONG reg, ULONG* out) {
    phy_write(ctx, 13, device);
    phy_write(ctx, 14, reg);
    phy_write(ctx, 13, 0x4000 | device);
    return phy_read(ctx, 14, out);
}

// Below DISPATCH_LEVEL the bracket holds the PHY across its writes, so they sleep and no other access comes between.
// At DISPATCH_LEVEL (the DPC, a timer, a caller that holds a spin lock) it only counts its user: the PHY writes of
// auto-power-down would keep the processor for hundreds of microseconds, so a re-enable it owes runs on the link
// work item. Takes the auto-power-down lock.
void phy_apd_override_begin(AdapterContext* ctx) {
    if (apd_bracket_inert(ctx)) return;
    const bool holds_phy = KeGetCurrentIrql() < DISPATCH_LEVEL && phy_take(ctx);
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    ++ctx->apd_users;
    const bool turn_off = holds_phy && ctx->apd_off == 0 && shared_load(ctx->AdapterState) != ADAPTER_STATE_DIAGNOSTIC;
    if (turn_off) ctx->apd_off = 1;
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
    if (turn_off) phy_write_held(ctx, PHY_SHADOW, APD_WORD_OFF);
    if (holds_phy) phy_drop(ctx);
}

// Takes the auto-power-down lock.
void phy_apd_override_end(AdapterContext* ctx) {
    if (apd_bracket_inert(ctx)) return;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        NdisAcquireSpinLock(&ctx->phy_apd_lock);
        if (ctx->apd_users > 0) --ctx->apd_users;
        const bool owed = apd_enable_due(ctx) && ctx->apd_off != 0;
        NdisReleaseSpinLock(&ctx->phy_apd_lock);
        if (owed) link_work_request(ctx, LINK_WORK_APD);
        return;
    }
    const bool holds_phy = phy_take(ctx);
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    if (ctx->apd_users > 0) --ctx->apd_users;
    const bool enable = holds_phy && apd_enable_due(ctx);
    if (enable) ctx->apd_off = 0;
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
    if (enable) apd_enable_sequence(ctx, APD_WORD_ON);
    if (holds_phy) phy_drop(ctx);
}

void phy_apd_settle(AdapterContext* ctx) {
    if (apd_bracket_inert(ctx) || !phy_take(ctx)) return;
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    const bool enable = apd_enable_due(ctx) && ctx->apd_off != 0;
    if (enable) ctx->apd_off = 0;
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
    if (enable) apd_enable_sequence(ctx, APD_WORD_ON);
    phy_drop(ctx);
}

// Takes the auto-power-down lock on families 4, 8 and 9, and holds the PHY for the write.
void phy_apd_disable(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_3) {
        phy_write(ctx, PHY_SHADOW, APD_OFF);
    } else if (family == FAMILY_4 || family == FAMILY_8 || family == FAMILY_9) {
        if (!phy_take(ctx)) return;
        NdisAcquireSpinLock(&ctx->phy_apd_lock);
        ctx->apd_off = 1;
        NdisReleaseSpinLock(&ctx->phy_apd_lock);
        phy_write_held(ctx, PHY_SHADOW, APD_OFF);
        phy_drop(ctx);
    }
}

// Runs the enable sequence holding the PHY, and clears apd_off. Takes the auto-power-down lock.
void phy_apd_enable_held(AdapterContext* ctx, ULONG first_word) {
    if (!phy_take(ctx)) return;
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    ctx->apd_off = 0;
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
    apd_enable_sequence(ctx, first_word);
    phy_drop(ctx);
}

void phy_apd_enable(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    ULONG first_word = 0;
    if (family == FAMILY_3) {
        if (ctx->chip_rev_id != 0x3000 && phy_take(ctx)) {
            apd_enable_sequence(ctx, APD_WORD_OFF);
            phy_drop(ctx);
        }
        return;
    }
    if (family == FAMILY_4) {
        first_word = (ctx->apd_active == 0 || ctx->kw_OldAutoPowerDown != 0) ? APD_WORD_OFF : APD_WORD_ON;
    } else if (apd_strap_board(ctx)) {
        first_word = APD_WORD_OFF;
    } else {
        return;
    }
    phy_apd_enable_held(ctx, first_word);
}

void phy_apd_kick(AdapterContext* ctx) {
    if (chip_family(ctx) != FAMILY_4) return;
    phy_write(ctx, PHY_SHADOW, APD_WORD_OFF);
    stall_three_times(40);
}

void phy_link_fixup(AdapterContext* ctx) {
    if (!family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B)) return;
    if (ctx->kw_EnableLongBurstRead == 1) {
        const ULONG mode = reg_read(ctx, REG_READ_DMA_MODE);
        reg_write(ctx, REG_READ_DMA_MODE, (mode & ~0x10000u) | 0x20000u);
    }
    if (apd_strap_board(ctx)) phy_apd_enable_held(ctx, APD_WORD_ON);
}

void dma_mode_on_link(AdapterContext* ctx) {
    phy_apd_enable(ctx);
    if (family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B) && ctx->kw_EnableLongBurstRead == 1) {
        reg_write(ctx, REG_READ_DMA_MODE, reg_read(ctx, REG_READ_DMA_MODE) | 0x30000u);
    }
}

bool phy_kind_dsp_trim(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindDspTrim); }
bool phy_kind_1000x_pause(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKind1000xPause); }
bool phy_kind_hoska_gig_a(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaGigA); }
bool phy_kind_hoska_gig_b(const AdapterContext* ctx) { return exact_in(ctx, sarv_ids::kPhyKindHoskaGigBExact); }
bool phy_kind_hoska_fe_a(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaFeA); }
bool phy_kind_hoska_gig_c(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaGigC); }
bool phy_kind_hoska_gig_d(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaGigD); }
bool phy_kind_hoska_gig_e(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaGigE); }
bool phy_kind_hoska_fe_b(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindHoskaFeB); }
bool phy_kinds_autoneg(const AdapterContext* ctx) { return masked_in(ctx, sarv_ids::kPhyKindsAutoneg); }
bool phy_kinds_hoska_mapped(const AdapterContext* ctx) {
    return phy_kind_hoska_gig_a(ctx) || phy_kind_hoska_gig_b(ctx) || phy_kind_hoska_fe_a(ctx) ||
           phy_kind_hoska_gig_c(ctx) || phy_kind_hoska_gig_d(ctx);
}
