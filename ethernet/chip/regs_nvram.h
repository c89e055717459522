// NVRAM and OTP registers.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_NVRAM_COMMAND = 0x7000;
constexpr ULONG REG_NVRAM_WRITE_DATA = 0x7008;
constexpr ULONG REG_NVRAM_ADDRESS = 0x700c;
constexpr ULONG REG_NVRAM_READ_DATA = 0x7010;
constexpr ULONG REG_NVRAM_CONFIG1 = 0x7014;
constexpr ULONG REG_NVRAM_CONFIG2 = 0x7018;
constexpr ULONG REG_NVRAM_CONFIG3 = 0x701c;
constexpr ULONG REG_NVRAM_WRITE_ENABLE_OPCODE = 0x7028;
constexpr ULONG REG_NVRAM_PART_INFO = 0x7038;
constexpr ULONG REG_NVRAM_ARBITRATION = 0x7020;  // software arbitration: request 0x2, grant 0x200
constexpr ULONG REG_NVRAM_ACCESS = 0x7024;
constexpr ULONG REG_NVRAM_READBACK = 0x703c;
constexpr ULONG REG_OTP_MODE = 0x7500;
constexpr ULONG REG_OTP_CONTROL = 0x7504;
constexpr ULONG REG_OTP_STATUS = 0x7508;  // bit 0: done
constexpr ULONG REG_OTP_ADDRESS = 0x750c;
constexpr ULONG REG_OTP_WRITE_DATA = 0x7510;
constexpr ULONG REG_OTP_READ_DATA = 0x7514;

// REG_NVRAM_COMMAND bits and commands.
constexpr ULONG NVRAM_CMD_DONE = 0x8;
constexpr ULONG NVRAM_CMD_BUSY = 0x10;
constexpr ULONG NVRAM_CMD_LAST = 0x100;
constexpr ULONG NVRAM_CMD_READ = 0x198;
constexpr ULONG NVRAM_CMD_END_PENDING = 0x118;  // ends a command the boot code left pending
constexpr ULONG NVRAM_CMD_FIRST = 0x80;
constexpr ULONG NVRAM_CMD_WRITE_ENABLE = 0x10018;
constexpr ULONG NVRAM_CMD_WRITE_WORD = 0x1b8;
constexpr ULONG NVRAM_CMD_PAGE_ERASE = 0x1f8;
constexpr ULONG NVRAM_CMD_BURST = 0x38;
constexpr ULONG NVRAM_CMD_BURST_UNLOCKED = 0x10038;
constexpr ULONG NVRAM_OPCODE_WRITE_ENABLE = 6;
constexpr ULONG NVRAM_CONFIG2_ERASE = 0x50081;
constexpr ULONG NVRAM_CONFIG3_UNLOCK_CLEAR = 0xf500;
constexpr ULONG NVRAM_CONFIG3_UNLOCK_SET = 0xa00;
constexpr ULONG MODE_CONTROL_NVRAM_WRITE = 1u << 21;  // REG_MODE_CONTROL bit set while writing

// Write protection through the local-control general-purpose outputs.
constexpr ULONG LOCAL_CONTROL_WP_KEEP = 0x3ff68f8;
constexpr ULONG LOCAL_CONTROL_WP_LIFT = 0x1000;
constexpr ULONG LOCAL_CONTROL_WP_RESTORE = 0x9000;
constexpr ULONG LOCAL_CONTROL_WP_STILL_ON = 0x8000;

// REG_NVRAM_ARBITRATION: the driver's request and withdrawal, the boot code's withdrawal, and the grants.
constexpr ULONG NVRAM_ARB_REQUEST = 0x2;
constexpr ULONG NVRAM_ARB_WITHDRAW_BOOTCODE = 0x10;
constexpr ULONG NVRAM_ARB_WITHDRAW = 0x20;
constexpr ULONG NVRAM_ARB_BOOTCODE_GRANTED = 0x100;
constexpr ULONG NVRAM_ARB_GRANTED = 0x200;
