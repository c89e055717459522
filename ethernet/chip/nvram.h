// NVRAM, serial EEPROM and OTP access: interface set-up, software arbitration and word reads.
#pragma once

#include "chip/regs_host.h"
#include "chip/regs_nvram.h"
#include "common/adapter.h"

constexpr ULONG NVRAM_IMAGE_SIGNATURE = 0xaa559966;

// NVRAM interface registers.

void nvram_interface_setup(AdapterContext* ctx);
// 0 when the word was read (byte at the lowest address in bits 31-24), 1 otherwise.
ULONG nvram_read(AdapterContext* ctx, ULONG address, ULONG* word);
ULONG seeprom_read(AdapterContext* ctx, ULONG address, ULONG* word);
// The address a read sends to the part (264-byte page parts take page and offset).
ULONG nvram_read_address(AdapterContext* ctx, ULONG address);
