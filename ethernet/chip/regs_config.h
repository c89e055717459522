// Configuration space offsets of the controller; the register space mirrors them at the same offsets. The standard
// header's fields keep the platform's PCI_*_OFFSET names.
#pragma once

#include "platform/pci.h"
#include "platform/types.h"

constexpr ULONG CFG_BAR0_HIGH = 0x14;  // register space base, high half (low half at PCI_BAR0_OFFSET)
constexpr ULONG CFG_BAR2_LOW = 0x18;  // management processor space base
constexpr ULONG CFG_BAR2_HIGH = 0x1c;
constexpr ULONG CFG_INTERRUPT_PIN = 0x3d;
constexpr ULONG CFG_MIN_GRANT = 0x3e;
constexpr ULONG CFG_BOARD_QUIRK_WORD = 0x64;  // cleared at initialise on one board
constexpr ULONG BOARD_HANG_MARKER = 0xDEADBEEF;  // written to 0x64 once the hang check saw REG_BOARD_HANG_STATUS
constexpr ULONG CFG_MISC_HOST_CONTROL = 0x68;  // the MISC_HOST bits below; the chip revision in bits 16-31
constexpr ULONG CFG_DMA_RW_CONTROL = 0x6c;      // DMA read/write control
constexpr ULONG CFG_PCI_STATE = 0x70;  // bit 1 (PCI_STATE_INTERRUPT_NOT_ACTIVE) set while no interrupt is asserted
constexpr ULONG CFG_CLOCK_CONTROL = 0x74;  // PCI clock control
constexpr ULONG CFG_REG_WINDOW_ADDRESS = 0x78;  // register window
constexpr ULONG CFG_MEM_WINDOW_ADDRESS = 0x7c;  // NIC memory window
constexpr ULONG CFG_REG_WINDOW_DATA = 0x80;
constexpr ULONG CFG_MEM_WINDOW_DATA = 0x84;
constexpr ULONG CFG_MSIX_CONTROL = 0xa0;  // the MSI-X capability's control word: bit 31 enabled
constexpr ULONG CFG_DUAL_PORT = 0xb8;  // bit 2: the second port of a two-port chip
constexpr ULONG CFG_PRODUCT_ID = 0xbc;      // product identifier (CFG_FUNCTION_STATE on multi-function chips)
constexpr ULONG CFG_FUNCTION_STATE = 0xbc;  // multi-function chips, read and written through the register window
constexpr ULONG CFG_OTHER_FUNCTION_STATES = 0xc0;  // the other functions' states (multi-function chips)
constexpr ULONG CFG_TRANSACTION_CONFIG = 0xc4;
constexpr ULONG CFG_PRODUCT_ID_EXACT_A = 0xf4;     // exact revision of one group of newer devices
constexpr ULONG CFG_PRODUCT_ID_EXACT_B = 0xfc;     // exact revision of another group of newer devices

// Offsets inside the capabilities the driver reads and writes.
constexpr ULONG CAP_NEXT_POINTER = 1;
constexpr ULONG PM_CAP_CONTROL_STATUS = 4;  // power state in bits 0-1, PME status in bit 15
constexpr ULONG PM_STATE_MASK = 0x3;
constexpr ULONG PM_STATE_D3_HOT = 0x3;
constexpr ULONG PM_PME_ENABLE = 0x100;
constexpr ULONG PM_PME_STATUS = 0x8000;
constexpr ULONG PCIX_CAP_STATUS = 4;        // bit 0: the function number of a two-function board
constexpr ULONG PCIE_CAP_DEVICE_CONTROL = 8;
constexpr ULONG PCIE_CAP_LINK_CONTROL = 0x10;
constexpr ULONG MSI_CAP_ADDRESS_LOW = 4;
constexpr ULONG MSI_CAP_ADDRESS_HIGH = 8;  // 64-bit capability (control bit 7)
constexpr ULONG MSI_CAP_DATA_32 = 8;
constexpr ULONG MSI_CAP_DATA_64 = 0xc;

// CFG_MISC_HOST_CONTROL bits.
constexpr ULONG MISC_HOST_CLEAR_INTERRUPT = 1;
constexpr ULONG MISC_HOST_MASK_INTERRUPT = 2;
constexpr ULONG MISC_HOST_TAGGED_STATUS = 0x200;

constexpr ULONG PCI_STATE_INTERRUPT_NOT_ACTIVE = 0x2;
constexpr ULONG MSIX_CONTROL_ENABLED = 0x80000000;
