// The link area's registers, bits, NIC-memory words and PHY register values (PHY set-up, link set-up, SerDes);
// the registers other areas share are named in their own headers, included here.
#pragma once

#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "platform/types.h"

// MAC mode (0x400): duplex, port mode, loopback, link and configuration-word sending.
constexpr ULONG MAC_MODE_HALF_DUPLEX = 0x2;
constexpr ULONG MAC_MODE_PORT_MASK = 0xc;
constexpr ULONG MAC_MODE_PORT_MII = 0x4;
constexpr ULONG MAC_MODE_PORT_GMII = 0x8;
constexpr ULONG MAC_MODE_PORT_TBI = 0xc;
constexpr ULONG MAC_MODE_INTERNAL_LOOPBACK = 0x10;
constexpr ULONG MAC_MODE_LINK_POLARITY = 0x400;
constexpr ULONG MAC_MODE_SEND_CONFIGS = 0x20000;
// The wake configuration's MAC mode bits.
constexpr ULONG MAC_MODE_MAGIC_PACKET = 0x40000;
constexpr ULONG MAC_MODE_PATTERN = 0x80000;
constexpr ULONG MAC_MODE_MANAGEMENT = 0x1000000;
constexpr ULONG MAC_MODE_MAGIC_PACKET_MPROC = MAC_MODE_MAGIC_PACKET | MAC_MODE_MANAGEMENT;
constexpr ULONG MAC_MODE_WAKE_HOLD = 0x4000000;  // bit 26
constexpr ULONG MAC_MODE_MANAGEMENT_D3 = 0x1c200004;

// MAC status (0x404) and MAC event enable (0x408).
constexpr ULONG MAC_STATUS_PCS_SYNCED = 0x1;
constexpr ULONG MAC_STATUS_SIGNAL_DETECTED = 0x2;
constexpr ULONG MAC_STATUS_RECEIVING_CONFIGS = 0x4;
constexpr ULONG MAC_STATUS_CLEAR_CHANGES = 0x18;
constexpr ULONG MAC_STATUS_LINK_CHANGED = 0x1000;
constexpr ULONG REG_MAC_EVENT = 0x408;
constexpr ULONG MAC_EVENT_LINK_CHANGE = 0x1000;
constexpr ULONG MAC_EVENT_MI_INTERRUPT = 0x800000;
constexpr ULONG LED_CONTROL_SERDES_DOWN = 0x11;
constexpr ULONG LED_CONTROL_SERDES_UP = 0x3;

// Configuration words of 1000BASE-X auto-negotiation, as the MAC sends and receives them.
constexpr ULONG REG_TX_AUTONEG = 0x444;
constexpr ULONG REG_RX_AUTONEG = 0x448;

// MI status (0x450): the link the MAC shows while it does not poll the PHY.
constexpr ULONG MI_STATUS_LINK = 0x1;
constexpr ULONG MI_STATUS_10M = 0x2;
constexpr ULONG MI_MODE_NORMAL = 0xc0000;
constexpr ULONG MI_MODE_NORMAL_NEWER = 0xc8000;

// Transmit and receive MAC modes, transmit status and lengths.
constexpr ULONG TX_MODE_FLOW_CONTROL = 0x10;
constexpr ULONG REG_TX_STATUS = 0x460;
constexpr ULONG TX_STATUS_LINK_UP = 0x8;
constexpr ULONG TX_LENGTHS_STANDARD = 0x2620;
constexpr ULONG TX_LENGTHS_GIG_HALF = 0x26ff;
constexpr ULONG RX_MODE_FLOW_CONTROL = 0x4;

// SerDes configuration and the hardware auto-negotiation block of family 2.
constexpr ULONG HW_AUTONEG_ENABLE = 0x80000000;
constexpr ULONG HW_AUTONEG_SOFT_RESET = 0x40000000;
constexpr ULONG HW_AUTONEG_BASE = 0x81388400;
constexpr ULONG HW_AUTONEG_PAUSE = 0x800;
constexpr ULONG HW_AUTONEG_ASYM_PAUSE = 0x1000;
constexpr ULONG HW_AUTONEG_FORCED = 0x1388400;
constexpr ULONG HW_AUTONEG_COMPLETE = 0x2;
constexpr ULONG HW_AUTONEG_SGMII_SPEED_1000 = 0x8;
constexpr ULONG HW_AUTONEG_SGMII_SPEED_100 = 0x10;
constexpr ULONG HW_AUTONEG_SGMII = 0x100;
constexpr ULONG HW_AUTONEG_PARTNER_PAUSE = 0x80000;
constexpr ULONG HW_AUTONEG_PARTNER_ASYM_PAUSE = 0x100000;
constexpr ULONG PORT_INFO_SECOND_PORT = 0x4;

// PHY configuration registers of the externally attached PHYs.
constexpr ULONG EXT_PHY_CONFIG_MAC_INTERFACE = 0x1;
constexpr ULONG EXT_PHY_CONFIG_LED_A = 0x2000000;
constexpr ULONG EXT_PHY_CONFIG_LED_B = 0x4000000;
constexpr ULONG REG_EXT_PHY_TIMING = 0x5a4;
constexpr ULONG EXT_PHY_TIMING_FE = 0x33ff66c0;
constexpr ULONG EXT_PHY_TIMING_GIG = 0x330c5180;
constexpr ULONG REG_EXT_PHY_LED = 0x5a8;

// Family 0xc's media register.

// Clocks, DMA and power.
constexpr ULONG CPMU_CONTROL_LINK_AWARE = 0x10000;
constexpr ULONG HOST_COALESCING_ENABLE = 0xa;
constexpr ULONG HOST_COALESCING_CLEAR_TICKS_ON_BD = 0x400;
constexpr ULONG READ_DMA_LONG_BURST = 0x30000;
constexpr ULONG READ_DMA_BURST_A = 0x10000;
constexpr ULONG READ_DMA_BURST_B = 0x20000;
constexpr ULONG WRITE_DMA_WIDE = 0x400;
constexpr ULONG DMA_LENGTH_LIMIT_DEFAULT = 0xffffff;
constexpr ULONG DMA_LENGTH_LIMIT_LONG_BURST = 0xbfffff;
constexpr ULONG DMA_LENGTH_LIMIT_TOVAK_LINK = 0x2;
constexpr ULONG DMA_RW_SLOW_CLOCK = 0x4000;
constexpr ULONG PCI_STATE_CONVENTIONAL_BUS = 0x4;
constexpr ULONG PCI_STATE_32BIT_BUS = 0x8;
constexpr ULONG PCI_STATE_RETRY_SAME_DMA = 0x2000;
constexpr ULONG CLOCK_CONTROL_SLOW = 0x6181000;
constexpr ULONG CLOCK_CONTROL_SLOW_CLKRUN = 0x6581000;
constexpr ULONG CLOCK_CONTROL_SLOW_FORCED = 0x6781000;
constexpr ULONG CLOCK_CONTROL_FULL = 0x6000000;
constexpr ULONG CLOCK_CONTROL_FULL_CLKRUN = 0x6400000;
constexpr ULONG CLOCK_CONTROL_FULL_FORCED = 0x6600000;
constexpr ULONG GPIO_GIG_CAPABLE = 0x400;
constexpr ULONG REG_FREE_RUNNING_TIMER = 0x680c;
constexpr ULONG PCIE_PL_TOVAK_SLOW_LINK = 0x7080;

// Energy Efficient Ethernet.
constexpr ULONG REG_EEE_LPI_CONTROL = 0x36b0;
constexpr ULONG EEE_MODE_LPI_ENABLE = 0x80;
constexpr ULONG EEE_MODE_DEFAULT = 0x100348;
constexpr ULONG EEE_MODE_DUAL_PORT = 0x100308;
constexpr ULONG REG_EEE_DEBOUNCE_1 = 0x36b4;
constexpr ULONG REG_EEE_DEBOUNCE_2 = 0x36b8;
constexpr ULONG REG_EEE_LINK_IDLE = 0x36bc;
constexpr ULONG REG_EEE_TX_LPI = 0x36d0;

// PCI Express link control, from the PCI Express capability.
constexpr ULONG PCIE_LINK_ASPM_L1 = 0x2;
constexpr ULONG PCIE_LINK_CLOCK_PM = 0x100;

// NIC memory words.
constexpr ULONG NIC_FW_LINK_REPORT = 0xc1c;
constexpr ULONG FW_LINK_REPORT_SIGNATURE = 0x736b;
constexpr ULONG FW_LINK_REPORT_NONE = 0x8000;
constexpr ULONG NIC_PHY_BOOT_CONFIG = 0xd60;

// PHY registers (clause 22, and the vendor registers of this PHY family).
constexpr ULONG PHY_ADVERTISE = 4;
constexpr ULONG PHY_PARTNER = 5;
constexpr ULONG PHY_GIG_CONTROL = 9;
constexpr ULONG PHY_GIG_STATUS = 10;
constexpr ULONG PHY_MMD_CONTROL = 13;
constexpr ULONG PHY_MMD_DATA = 14;
constexpr ULONG PHY_EXT_STATUS = 17;
constexpr ULONG PHY_TEST_19 = 19;
constexpr ULONG PHY_DSP_MACRO = 22;
constexpr ULONG PHY_AUX_CONTROL = 24;
constexpr ULONG PHY_AUX_STATUS = 25;
constexpr ULONG PHY_INT_STATUS = 26;
constexpr ULONG PHY_INT_MASK = 27;
constexpr ULONG PHY_VENDOR_29 = 29;
constexpr ULONG PHY_VENDOR_30 = 30;
constexpr ULONG PHY_VENDOR_31 = 31;

// Control register bits.
constexpr ULONG BMCR_LOOPBACK = 0x4000;
constexpr ULONG BMCR_SPEED_100 = 0x2000;
constexpr ULONG BMCR_AUTONEG = 0x1000;
constexpr ULONG BMCR_RESTART_AUTONEG = 0x200;
constexpr ULONG BMCR_FULL_DUPLEX = 0x100;
constexpr ULONG BMCR_SPEED_1000 = 0x40;
constexpr ULONG BMCR_AUTONEG_RESTART = 0x1200;
constexpr ULONG BMCR_RESET_1000_FULL = 0x8040;
constexpr ULONG BMSR_LINK = 0x4;
// Advertisement and partner ability bits.
constexpr ULONG ADV_SELECTOR = 0x1;
constexpr ULONG ADV_10_HALF = 0x20;
constexpr ULONG ADV_10_FULL = 0x40;
constexpr ULONG ADV_100_HALF = 0x80;
constexpr ULONG ADV_100_FULL = 0x100;
constexpr ULONG ADV_ALL_10_100 = 0x1e1;
constexpr ULONG ADV_PAUSE = 0x400;
constexpr ULONG ADV_ASYM_PAUSE = 0x800;
constexpr ULONG ADV_PAUSE_BITS = 0xc00;
constexpr ULONG ADV_1000X_PAUSE = 0x80;
constexpr ULONG ADV_1000X_ASYM_PAUSE = 0x100;
constexpr ULONG GIG_1000_HALF = 0x100;
constexpr ULONG GIG_1000_FULL = 0x200;
constexpr ULONG GIG_1000_BOTH = 0x300;
constexpr ULONG GIG_MANUAL_MASTER = 0x1800;
// Auxiliary status (25) bits 10-8: the resolved speed and duplex.
constexpr ULONG AUX_STATUS_SPEED_MASK = 0x700;
constexpr ULONG AUX_10_HALF = 0x100;
constexpr ULONG AUX_10_FULL = 0x200;
constexpr ULONG AUX_100_HALF = 0x300;
constexpr ULONG AUX_100_FULL = 0x500;
constexpr ULONG AUX_1000_HALF = 0x600;
constexpr ULONG AUX_1000_FULL = 0x700;
constexpr ULONG EXT_STATUS_LOCKED = 0x100;
// Auxiliary control (24) shadow selections and words.
constexpr ULONG AUX_DSP_CLOCK_ON = 0x0c00;
constexpr ULONG AUX_DSP_CLOCK_OFF = 0x0400;
constexpr ULONG AUX_SELECT_MISC = 0x7007;
constexpr ULONG AUX_SELECT_SHADOW_2 = 0x2007;
constexpr ULONG AUX_SHADOW_7 = 0x0007;
constexpr ULONG AUX_WRITE = 0x8000;
constexpr ULONG AUX_MISC_GRADELINE = 0x10;
constexpr ULONG AUX_TRIM_DEFAULT = 0x4c20;
constexpr ULONG AUX_POWER_WORD = 0xf677;
// Shadow register (28) words.
constexpr ULONG SHADOW_WRITE = 0x8000;
constexpr ULONG SHADOW_SELECT_1F = 0x7c00;
constexpr ULONG SHADOW_SELECT_5 = 0x1400;
constexpr ULONG SHADOW_SELECT_0B = 0x2c00;
constexpr ULONG SHADOW_SELECT_03 = 0x0c00;
constexpr ULONG SHADOW_SELECT_0A = 0x2800;
// MMD 7 (EEE) registers.
constexpr ULONG MMD_EEE_DEVICE = 7;
constexpr ULONG MMD_DATA_NO_INCREMENT = 0x4000;
constexpr ULONG MMD_EEE_ADVERTISE = 0x3c;
constexpr ULONG MMD_EEE_RESOLUTION = 0x803e;
constexpr ULONG EEE_ADVERTISE_100_1000 = 0x6;
