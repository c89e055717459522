// Host-interface registers: mode control, miscellaneous configuration, local control, SEEPROM.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_BOARD_HANG_STATUS = 0x104;  // bit 14: the watched board's controller stopped (hang check)
constexpr ULONG BOARD_HANG_BIT = 0x4000;
constexpr ULONG REG_MODE_CONTROL = 0x6800;
constexpr ULONG REG_MISC_CONFIG = 0x6804;  // the MISC_CONFIG fields below
constexpr ULONG REG_LOCAL_CONTROL = 0x6808;  // bit 2 raises an interrupt
constexpr ULONG REG_MANAGEMENT_EVENT = 0x6810;
constexpr ULONG REG_SEEPROM_ADDRESS = 0x6838;
constexpr ULONG REG_SEEPROM_DATA = 0x683c;
constexpr ULONG REG_FAST_BOOT_CONTROL = 0x6890;  // family 0xc: bit 29 with the reset request
constexpr ULONG REG_LINK_AWARE_CONTROL = 0x68a4;

// REG_MANAGEMENT_EVENT: the management firmware's event; it clears the bit once it has taken the command.
constexpr ULONG MANAGEMENT_EVENT_PAUSE = 0x4000;
constexpr ULONG MANAGEMENT_EVENT_PENDING = 0x1;  // Casko: an event for the driver

// REG_LOCAL_CONTROL bits.
constexpr ULONG LOCAL_CONTROL_SET_INTERRUPT = 1u << 2;
constexpr ULONG LOCAL_CONTROL_AUTO_SEEPROM = 1u << 24;

// REG_SEEPROM_ADDRESS bits.
constexpr ULONG SEEPROM_READ = 0x80000000;
constexpr ULONG SEEPROM_COMPLETE = 0x40000000;
constexpr ULONG SEEPROM_START = 0x02000000;
constexpr ULONG SEEPROM_KEEP = 0x63ff0000;   // the bits a new address leaves as they are
constexpr ULONG SEEPROM_SETUP = 0x203c0000;  // clock and device selection
constexpr ULONG SEEPROM_LIMIT = 0x10000;  // the highest address read

// REG_MISC_CONFIG fields.
constexpr ULONG MISC_CONFIG_CORE_RESET = 1;
constexpr ULONG MISC_CONFIG_TIMER_PRESCALER = 0xfe;  // bits 1-7
constexpr ULONG MISC_CONFIG_STRAPS = 0x1e000;
