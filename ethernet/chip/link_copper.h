// Copper and 10/100 link set-up: the gigabit copper, Hoska 10/100 and family 0xc set-ups and the PHY routines they
// share (advertisement, resolution, restart decision, pause check, boot configuration, loopback).
#pragma once

#include "common/adapter.h"

// Results of the link resolution besides the link states 4 (up) and 5 (down).
constexpr ULONG LINK_RESOLVE_RENEGOTIATE = 6;

// Each stores the state in link_state and calls link_state_update; called only from link_setup_dispatch.
ULONG link_setup_copper(AdapterContext* ctx);
ULONG link_setup_fe_phy(AdapterContext* ctx);
ULONG link_setup_family_c(AdapterContext* ctx);

ULONG phy_type_dispatch(AdapterContext* ctx, ULONG code, bool wait);
// 0 when not waiting; with wait 4 (link up) or 5 (no link).
ULONG phy_setup_autoneg(AdapterContext* ctx, ULONG code, bool wait);
// 4 link up as requested, 5 no link, 6 renegotiate; 0 while link set-up is on hold.
ULONG copper_link_resolve(AdapterContext* ctx);
bool link_partner_check(AdapterContext* ctx);
void phy_wait_link_partner(AdapterContext* ctx, ULONG* result);
void phy_apply_boot_config(AdapterContext* ctx);
// 0 when it handled a loopback setting, 1 otherwise.
ULONG phy_loopback_link_setup(AdapterContext* ctx);
void phy_fe_autoneg_setup(AdapterContext* ctx);
void phy_fe_resolve_link(AdapterContext* ctx);
