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

// out is zero-extended; on a Hoska chip whose PHY is not mapped a register above 15 leaves out as it was, so callers
// initialise it.
void phy_read(AdapterContext* ctx, ULONG reg, ULONG* out);
void phy_write(AdapterContext* ctx, ULONG reg, ULONG value);

void phy_apd_override_begin(AdapterContext* ctx);
void phy_apd_override_end(AdapterContext* ctx);
void phy_apd_disable(AdapterContext* ctx);
void phy_apd_enable(AdapterContext* ctx);
void phy_apd_kick(AdapterContext* ctx);
void phy_link_fixup(AdapterContext* ctx);
void dma_mode_on_link(AdapterContext* ctx);

// PHY reset and the DSP fix-ups of the PHY set-up sequences (their own issue builds them).
ULONG phy_reset(AdapterContext* ctx);
void phy_dsp_fixup(AdapterContext* ctx);
void phy_dsp_reset_fixup(AdapterContext* ctx);
void eee_setup(AdapterContext* ctx);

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
