// Internal-processor registers.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_CPU_A_MODE = 0x5000;
constexpr ULONG REG_CPU_A_STATE = 0x5004;
constexpr ULONG REG_CPU_A_START = 0x501c;  // program counter the processor starts from
constexpr ULONG REG_CPU_A_PROGRAM_COUNTER = 0x5034;
constexpr ULONG REG_CPU_FAST_BOOT = 0x5100;  // family 0xc: bit 27 reset request, bit 26 boot done
constexpr ULONG REG_CPU_CLOCK_STATUS = 0x5104;
constexpr ULONG REG_CPU_B_MODE = 0x5400;
constexpr ULONG REG_CPU_B_STATE = 0x5404;
constexpr ULONG REG_CPU_B_START = 0x541c;

// Mode register bits of both processors.
constexpr ULONG CPU_MODE_HALT = 0x400;

// Register-window addresses of the processors' scratch memory and of the patch words in it.
constexpr ULONG WINDOW_CPU_A_AREA = 0x30000;
constexpr ULONG WINDOW_CPU_B_AREA = 0x34000;
constexpr ULONG CPU_B_AREA_LENGTH = 0x4000;
constexpr ULONG WINDOW_PROGRAM_B_BASE = 0xc0030000;  // the second low-power program on the families that take it
constexpr ULONG PATCH_MARK = 0x3fccc;                // bit 1: the patch is in place since the last reset
constexpr ULONG PATCH_FINAL = 0x3fd00;
