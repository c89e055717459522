// Internal-processor program loading: the built-in programs, the loader, and the two patches.
#pragma once

#include "common/adapter.h"

struct NicFirmwareSection {
    const ULONG* words;  // null for the zero-initialised sections
    ULONG load_address;  // the low 16 bits are the offset into the target area
    ULONG length;        // bytes
};

struct NicFirmwareImage {
    ULONG start_address;
    NicFirmwareSection sections[5];  // text, read-only data, data, small zero-initialised, zero-initialised
};

constexpr ULONG LOAD_CPU_A = 1;
constexpr ULONG LOAD_CPU_B = 2;

// 0, or 1 when a processor does not halt.
ULONG cpu_load_firmware(AdapterContext* ctx, const NicFirmwareImage* image, ULONG load_mask, ULONG start_mask);
ULONG nic_fw_image_size(AdapterContext* ctx);
ULONG nic_fw_image_select(AdapterContext* ctx);
ULONG load_builtin_firmware(AdapterContext* ctx);
void cpu_load_patch(AdapterContext* ctx);
void cpu_halt_and_patch(AdapterContext* ctx);

// The built-in programs (A, B low power; C, D large send).
const NicFirmwareImage* builtin_program(ULONG program);
