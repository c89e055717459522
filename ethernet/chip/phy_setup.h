// PHY reset and the PHY set-up sequences of the families, revisions and PHY kinds: DSP trims, auto-power-down,
// power saving, EEE and the DSP test-pattern check.
#pragma once

#include "common/adapter.h"

// Each runs at PASSIVE_LEVEL or DISPATCH_LEVEL; every PHY transaction takes the PHY spin lock. At DISPATCH_LEVEL the
// long polls stop at the link poll budget (link.h).
void phy_reset(AdapterContext* ctx);
// 1 when the test patterns verified (always 1 outside families 1-3), 0 otherwise.
ULONG phy_dsp_workaround(AdapterContext* ctx, ULONG tries, bool reset_first);
// 1 when the DSP macro engine is idle, 0 on time-out.
ULONG phy_wait_ready(AdapterContext* ctx);
void phy_reset_fast_ethernet(AdapterContext* ctx);
void phy_reset_gigabit(AdapterContext* ctx);
void phy_power_up_bmcr(AdapterContext* ctx);
void phy_power_setup(AdapterContext* ctx);
void phy_apd_setup(AdapterContext* ctx, bool enable);
void phy_dsp_fixup(AdapterContext* ctx);
void phy_dsp_reset_fixup(AdapterContext* ctx);
void phy_dsp_tap_fixup(AdapterContext* ctx);
void eee_setup(AdapterContext* ctx);
// 0 for mode 1 (loopback on) or 2 (off), 1 for any other mode.
ULONG mac_loopback_set(AdapterContext* ctx, ULONG mode);

// The DSP writes of families 0xa and 0xb after a reset (link set-up repeats them).
void phy_reset_family_a_b_dsp(AdapterContext* ctx);
// Register 24 shadow 7 with the "Gradeline" bit, written back with bit 15.
void phy_gradeline_apply(AdapterContext* ctx);
// The shadow-7 value: 0x4C20 for the DSP-trim PHY, otherwise read (on chips other than Hoska).
ULONG phy_shadow7_value(AdapterContext* ctx);
