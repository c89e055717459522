// PHY access through the MI communication register, the auto-power-down bracket and routines, and the PHY kinds.
#pragma once

#include "chip/regs_mac.h"
#include "common/adapter.h"

// MAC registers of the MI interface.
constexpr ULONG MI_START_BUSY = 1u << 29;
constexpr ULONG MI_MODE_AUTO_POLL = 0x10;

// PHY registers and bits named by the callers.
constexpr ULONG PHY_BMCR = 0;
constexpr ULONG PHY_BMSR = 1;
constexpr ULONG PHY_ID1 = 2;
constexpr ULONG PHY_ID2 = 3;
constexpr ULONG PHY_EXT_CONTROL = 16;
constexpr ULONG PHY_DSP_DATA = 21;
constexpr ULONG PHY_DSP_ADDRESS = 23;
constexpr ULONG PHY_SHADOW = 28;
constexpr ULONG BMCR_RESET = 0x8000;
constexpr ULONG BMCR_POWER_DOWN = 0x0800;

// Results of a PHY access: done, or not done (the management lock was refused, the MI interface stayed busy, or
// the Hoska rule refused the register). A read that was not done gives 0, or leaves out as it was for a refused
// Hoska register, so callers initialise it; a caller never takes either for a register value.
constexpr ULONG PHY_ACCESS_OK = 0;
constexpr ULONG PHY_ACCESS_FAILED = 1;

// Both run at any IRQL up to DISPATCH_LEVEL and hold the PHY for the access (the caller must not hold it): below
// DISPATCH_LEVEL they wait for another holder and their waits sleep; at DISPATCH_LEVEL a PHY in use is not waited
// for (the access is not done) and a transaction that stays busy is given up after 50 us. out is zero-extended.
[[nodiscard]] ULONG phy_read(AdapterContext* ctx, ULONG reg, ULONG* out);
ULONG phy_write(AdapterContext* ctx, ULONG reg, ULONG value);

// Read-modify-write: clears then sets bits; nothing is written when the read was not done (false).
bool phy_modify(AdapterContext* ctx, ULONG reg, ULONG clear, ULONG set);
// The current link bit: register 1 read twice (its link bit latches low). False when a read was not done.
bool phy_link_up(AdapterContext* ctx);
// DSP[address] = value (register 23, then register 21); the read-modify-write form skips the write on a failed read.
void phy_dsp_write(AdapterContext* ctx, ULONG address, ULONG value);
bool phy_dsp_modify(AdapterContext* ctx, ULONG address, ULONG clear, ULONG set);
// Clause-45 registers through registers 13 and 14.
void phy_mmd_write(AdapterContext* ctx, ULONG device, ULONG reg, ULONG value);
ULONG phy_mmd_read(AdapterContext* ctx, ULONG device, ULONG reg, ULONG* out);

void phy_apd_override_begin(AdapterContext* ctx);
void phy_apd_override_end(AdapterContext* ctx);
// The link work item: the re-enable a bracket closed at DISPATCH_LEVEL owes, when it is still due. Runs at
// PASSIVE_LEVEL.
void phy_apd_settle(AdapterContext* ctx);
void phy_apd_disable(AdapterContext* ctx);
void phy_apd_enable(AdapterContext* ctx);
void phy_apd_kick(AdapterContext* ctx);
void phy_link_fixup(AdapterContext* ctx);
void dma_mode_on_link(AdapterContext* ctx);

// PHY kinds (the identifier lists live in the identifier table).
bool phy_kind_dsp_trim(const AdapterContext* ctx);
bool phy_kind_1000x_pause(const AdapterContext* ctx);
bool phy_kind_hoska_gig_a(const AdapterContext* ctx);
bool phy_kind_hoska_gig_b(const AdapterContext* ctx);
bool phy_kind_hoska_fe_a(const AdapterContext* ctx);
bool phy_kind_hoska_gig_c(const AdapterContext* ctx);
bool phy_kind_hoska_gig_d(const AdapterContext* ctx);
bool phy_kind_hoska_gig_e(const AdapterContext* ctx);
bool phy_kind_hoska_fe_b(const AdapterContext* ctx);
bool phy_kinds_autoneg(const AdapterContext* ctx);
bool phy_kinds_hoska_mapped(const AdapterContext* ctx);
