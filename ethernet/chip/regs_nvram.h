// NVRAM and OTP registers.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_NVRAM_COMMAND = 0x7000;
constexpr ULONG REG_NVRAM_WRITE_DATA = 0x7008;
constexpr ULONG REG_NVRAM_ADDRESS = 0x700c;
constexpr ULONG REG_NVRAM_READ_DATA = 0x7010;
constexpr ULONG REG_NVRAM_CONFIG1 = 0x7014;
constexpr ULONG REG_NVRAM_ARBITRATION = 0x7020;  // software arbitration: request 0x2, grant 0x200
constexpr ULONG REG_NVRAM_ACCESS = 0x7024;
constexpr ULONG REG_NVRAM_READBACK = 0x703c;
constexpr ULONG REG_OTP_MODE = 0x7500;
constexpr ULONG REG_OTP_CONTROL = 0x7504;
constexpr ULONG REG_OTP_STATUS = 0x7508;  // bit 0: done
constexpr ULONG REG_OTP_ADDRESS = 0x750c;
constexpr ULONG REG_OTP_READ_DATA = 0x7514;

// REG_NVRAM_COMMAND bits and commands.
constexpr ULONG NVRAM_CMD_DONE = 0x8;
constexpr ULONG NVRAM_CMD_BUSY = 0x10;
constexpr ULONG NVRAM_CMD_LAST = 0x100;
constexpr ULONG NVRAM_CMD_READ = 0x198;
constexpr ULONG NVRAM_CMD_END_PENDING = 0x118;  // ends a command the boot code left pending

// REG_NVRAM_ARBITRATION: the driver's request and withdrawal, the boot code's withdrawal, and the grants.
constexpr ULONG NVRAM_ARB_REQUEST = 0x2;
constexpr ULONG NVRAM_ARB_WITHDRAW_BOOTCODE = 0x10;
constexpr ULONG NVRAM_ARB_WITHDRAW = 0x20;
constexpr ULONG NVRAM_ARB_BOOTCODE_GRANTED = 0x100;
constexpr ULONG NVRAM_ARB_GRANTED = 0x200;
