// Fibre (SerDes) link set-up: the management firmware's link report, the family-2 hardware auto-negotiation block,
// 1000BASE-X PHYs, and the software clause-37 arbitration stepped against the chip's free-running timer.
#pragma once

#include "common/adapter.h"

// serdes_autoneg_step results.
constexpr ULONG SERDES_AN_NOTHING = 0;
constexpr ULONG SERDES_AN_DONE = 1;
constexpr ULONG SERDES_AN_RUNNING = 2;
constexpr ULONG SERDES_AN_ERROR = 0x0FFFFFFF;
// Ticks of the free-running timer (125 MHz): the link timer and the length of one arbitration pass.
constexpr ULONG SERDES_LINK_TIMER = 12000;
constexpr ULONG SERDES_PASS_TICKS = 75000;

void serdes_autoneg_init(SerdesAutonegState* an);
ULONG serdes_autoneg_step(SerdesAutonegState* an);
bool serdes_autoneg_read_rx_config(SerdesAutonegState* an, USHORT* word);
void serdes_autoneg_send_config(SerdesAutonegState* an);
void serdes_autoneg_stop_config(SerdesAutonegState* an);
// Ability words between clause-37 order and the MAC's byte-swapped order.
USHORT serdes_ability_to_mac(ULONG ability);
ULONG serdes_mac_to_ability(USHORT word);

ULONG serdes_phy_init(AdapterContext* ctx);
ULONG mgmt_fw_link_status(AdapterContext* ctx);
// Runs inside link_setup_dispatch; at DISPATCH_LEVEL its polls stop at the link poll budget.
ULONG link_setup_serdes(AdapterContext* ctx);
