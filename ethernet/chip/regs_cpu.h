// Internal-processor registers.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_CPU_A_MODE = 0x5000;  // bit 10: halt
constexpr ULONG REG_CPU_A_STATE = 0x5004;
constexpr ULONG REG_CPU_A_START = 0x501c;  // program counter the processor starts from
constexpr ULONG REG_CPU_A_PROGRAM_COUNTER = 0x5034;
constexpr ULONG REG_CPU_FAST_BOOT = 0x5100;  // family 0xc: bit 27 reset request, bit 26 boot done
constexpr ULONG REG_CPU_CLOCK_STATUS = 0x5104;
constexpr ULONG REG_CPU_B_MODE = 0x5400;
constexpr ULONG REG_CPU_B_STATE = 0x5404;
constexpr ULONG REG_CPU_B_START = 0x541c;
