// PHY reads and writes over the MI interface under the PHY lock and management lock 0, and auto-power-down.
#include "chip/phy.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_dma.h"
#include "platform/time.h"
#include "sarv_ids.h"

namespace {

constexpr ULONG MI_POLLS = 5000;
constexpr ULONG MI_POLL_US = 10;
constexpr ULONG MI_SETTLE_US = 5;
constexpr ULONG AUTO_POLL_SETTLE_US = 40;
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

// Takes the PHY lock, then management lock PHY when the chip shares its PHY; on false nothing is held.
bool phy_lock_take(AdapterContext* ctx, PhyLocks* locks) {
    NdisAcquireSpinLock(&ctx->phy_lock);
    locks->management_needed =
        chip_has_mproc(ctx) && ctx->phy_access_mode != 2 && ctx->mproc_base != nullptr && ctx->mproc_enabled;
    if (!locks->management_needed) return true;
    locks->management_held = mproc_lock_acquire(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT) == NDIS_STATUS_SUCCESS;
    if (locks->management_held) return true;
    NdisReleaseSpinLock(&ctx->phy_lock);
    return false;
}

// Releases what phy_lock_take took.
void phy_lock_drop(AdapterContext* ctx, const PhyLocks& locks) {
    if (locks.management_held) mproc_lock_release(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT);
    NdisReleaseSpinLock(&ctx->phy_lock);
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

// Waits for the busy bit: true and the data word once it clears, false when it never does.
bool mi_wait(AdapterContext* ctx, ULONG* data) {
    for (ULONG poll = 0; poll < MI_POLLS; ++poll) {
        KeStallExecutionProcessor(MI_POLL_US);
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

void stall_three_times(ULONG us) {
    for (int i = 0; i < 3; ++i) KeStallExecutionProcessor(us);
}

void apd_enable_sequence(AdapterContext* ctx, ULONG first_word) {
    const ULONG words[4][2] = {{PHY_SHADOW, first_word}, {PHY_DSP_ADDRESS, 0x0ffc}, {PHY_DSP_DATA, 0x0008},
                               {PHY_SHADOW, 0xa821}};
    for (const auto& write : words) {
        phy_write(ctx, write[0], write[1]);
        stall_three_times(40);
    }
}

bool apd_bracket_inert(const AdapterContext* ctx) {
    return ctx->apd_active == 0 || ctx->kw_OldAutoPowerDown != 0 || family_c(ctx);
}

// Families 6, 0xa and 0xb whose straps select the auto-power-down PHY.
bool apd_strap_board(const AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    return (family == FAMILY_6 && ctx->strap_bits == 0x8000) ||
           (family == FAMILY_A && (ctx->strap_bits & 0x8000) != 0) ||
           (family == FAMILY_B && (ctx->strap_bits & 0x4000) != 0);
}

}  // namespace

ULONG phy_read(AdapterContext* ctx, ULONG reg, ULONG* out) {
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
    if (!phy_lock_take(ctx, &locks)) {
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
    phy_lock_drop(ctx, locks);
    return done ? PHY_ACCESS_OK : PHY_ACCESS_FAILED;
}

ULONG phy_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (ctx->phy_access_mode == 1 || ctx->phy_absent) return PHY_ACCESS_OK;
    if (hoska_refuses(ctx, reg)) return PHY_ACCESS_FAILED;
    if (!ctx->serdes && !family_c(ctx)) {
        // A control register that cannot be read may mean a powered-down PHY: the write is not risked.
        ULONG control = 0;
        if (phy_read(ctx, PHY_BMCR, &control) != PHY_ACCESS_OK) return PHY_ACCESS_FAILED;
        if ((control & BMCR_POWER_DOWN) != 0 && (reg != PHY_BMCR || (value & BMCR_POWER_DOWN) != 0)) {
            return PHY_ACCESS_OK;
        }
    }
    PhyLocks locks;
    if (!phy_lock_take(ctx, &locks)) return PHY_ACCESS_FAILED;
    auto_poll_suspend(ctx);
    const bool done = mi_write(ctx, reg, value);
    auto_poll_restore(ctx);
    phy_lock_drop(ctx, locks);
    return done ? PHY_ACCESS_OK : PHY_ACCESS_FAILED;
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

// Takes the auto-power-down lock (and the PHY lock for the write).
void phy_apd_override_begin(AdapterContext* ctx) {
    if (apd_bracket_inert(ctx)) return;
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    ++ctx->apd_users;
    if (ctx->apd_off == 0 && ctx->AdapterState != ADAPTER_STATE_DIAGNOSTIC) {
        phy_write(ctx, PHY_SHADOW, APD_WORD_OFF);
        ctx->apd_off = 1;
    }
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
}

// Takes the auto-power-down lock (and the PHY lock for the writes).
void phy_apd_override_end(AdapterContext* ctx) {
    if (apd_bracket_inert(ctx)) return;
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    if (ctx->apd_users > 0) --ctx->apd_users;
    if (ctx->apd_users == 0 && ctx->link_state.state != LINK_STATE_UP &&
        ctx->AdapterState == ADAPTER_STATE_RUNNING) {
        apd_enable_sequence(ctx, APD_WORD_ON);
        ctx->apd_off = 0;
    }
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
}

// Takes the auto-power-down lock on families 4, 8 and 9 (and the PHY lock for the write).
void phy_apd_disable(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_3) {
        phy_write(ctx, PHY_SHADOW, APD_OFF);
    } else if (family == FAMILY_4 || family == FAMILY_8 || family == FAMILY_9) {
        NdisAcquireSpinLock(&ctx->phy_apd_lock);
        phy_write(ctx, PHY_SHADOW, APD_OFF);
        ctx->apd_off = 1;
        NdisReleaseSpinLock(&ctx->phy_apd_lock);
    }
}

// Takes the auto-power-down lock (and the PHY lock for the writes).
void phy_apd_enable(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    ULONG first_word = 0;
    if (family == FAMILY_3) {
        if (ctx->chip_rev_id != 0x3000) apd_enable_sequence(ctx, APD_WORD_OFF);
        return;
    }
    if (family == FAMILY_4) {
        first_word = (ctx->apd_active == 0 || ctx->kw_OldAutoPowerDown != 0) ? APD_WORD_OFF : APD_WORD_ON;
    } else if (apd_strap_board(ctx)) {
        first_word = APD_WORD_OFF;
    } else {
        return;
    }
    NdisAcquireSpinLock(&ctx->phy_apd_lock);
    apd_enable_sequence(ctx, first_word);
    ctx->apd_off = 0;
    NdisReleaseSpinLock(&ctx->phy_apd_lock);
}

void phy_apd_kick(AdapterContext* ctx) {
    if (chip_family(ctx) != FAMILY_4) return;
    phy_write(ctx, PHY_SHADOW, APD_WORD_OFF);
    stall_three_times(40);
}

// Takes the auto-power-down lock on strapped boards (and the PHY lock for the writes).
void phy_link_fixup(AdapterContext* ctx) {
    if (!family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B)) return;
    if (ctx->kw_EnableLongBurstRead == 1) {
        const ULONG mode = reg_read(ctx, REG_READ_DMA_MODE);
        reg_write(ctx, REG_READ_DMA_MODE, (mode & ~0x10000u) | 0x20000u);
    }
    if (apd_strap_board(ctx)) {
        NdisAcquireSpinLock(&ctx->phy_apd_lock);
        apd_enable_sequence(ctx, APD_WORD_ON);
        ctx->apd_off = 0;
        NdisReleaseSpinLock(&ctx->phy_apd_lock);
    }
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
