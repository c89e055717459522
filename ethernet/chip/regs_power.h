// Power-management, clock-policy, energy-efficient Ethernet and PCI Express port registers.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_POWER_MANAGEMENT_MODE = 0x3600;
constexpr ULONG REG_CLOCK_POLICY_LINK_UP = 0x3604;  // clock policy: bits 16-20 the clock
constexpr ULONG REG_CLOCK_POLICY_LINK_DOWN = 0x3608;
constexpr ULONG REG_CLOCK_POLICY_LINK_IDLE = 0x3610;
constexpr ULONG REG_CLOCK_POLICY_LINK_AWARE = 0x3614;
constexpr ULONG REG_CLOCK_POLICY_D0U = 0x3618;
constexpr ULONG REG_CLOCK_POLICY_LOW_POWER = 0x361c;
constexpr ULONG REG_POWER_LOCK_GRANT = 0x3624;
constexpr ULONG REG_POWER_STRAPS = 0x362c;
constexpr ULONG REG_POWER_CLOCK_STATUS = 0x3630;  // bits 16-20 the core clock; bits 30-31 the PHY access mode
constexpr ULONG REG_POWER_STRAP_STATUS = 0x3664;  // bit 5: SerDes strap on Velka revision 0
constexpr ULONG REG_POWER_DEBUG = 0x3668;
constexpr ULONG REG_EEE_MODE = 0x36a0;
constexpr ULONG REG_EEE_CONTROL = 0x36ac;
constexpr ULONG REG_PCIE_TRANSACTION_CONFIG = 0x7c00;  // bit 25: the transaction configuration is ready
constexpr ULONG REG_PCIE_PORT_CONTROL = 0x7c04;
constexpr ULONG REG_PCIE_POWER_CONTROL = 0x7c0c;
constexpr ULONG REG_PCIE_LINK_CONTROL_EXTRA = 0x7c14;
constexpr ULONG REG_PCIE_PHY_CONTROL = 0x7d00;
constexpr ULONG REG_PCIE_L1_DEBOUNCE = 0x7d28;  // L1 entry debounce (power control)
constexpr ULONG L1_DEBOUNCE_HOLD = 0xff00;           // set while a DPC runs: the link stays in L0
constexpr ULONG L1_DEBOUNCE_RESTORE_CLEAR = 0x9d00;  // the restore clears these bits ...
constexpr ULONG L1_DEBOUNCE_RESTORE_SET = 0x6200;    // ... and sets these
constexpr ULONG REG_PCIE_PHY_TEST = 0x7d54;
constexpr ULONG REG_PCIE_PATH_STATUS = 0x7e2c;

// Energy Efficient Ethernet link setting the keyword reader writes: 0x308 on the multi-function chips; bit 20 on
// Leffa, Vorsk and Ruvik.
constexpr ULONG REG_EEE_LINK = 0x36b0;
constexpr ULONG EEE_LINK_MULTI_FUNCTION_ON = 0x308;
constexpr ULONG EEE_LINK_COMPACT_ENABLE = 0x100000;
