// NVRAM, serial EEPROM and OTP access: interface set-up, software arbitration and word reads.
#pragma once

#include "common/adapter.h"

constexpr ULONG NVRAM_IMAGE_SIGNATURE = 0xaa559966;

// NVRAM interface registers.
constexpr ULONG REG_NVRAM_COMMAND = 0x7000;
constexpr ULONG REG_NVRAM_WRITE_DATA = 0x7008;
constexpr ULONG REG_NVRAM_ADDRESS = 0x700c;
constexpr ULONG REG_NVRAM_READ_DATA = 0x7010;
constexpr ULONG REG_NVRAM_CONFIG1 = 0x7014;
constexpr ULONG REG_NVRAM_ARBITRATION = 0x7020;
constexpr ULONG REG_NVRAM_ACCESS = 0x7024;
constexpr ULONG REG_SEEPROM_ADDRESS = 0x6838;
constexpr ULONG REG_SEEPROM_DATA = 0x683c;
constexpr ULONG REG_LOCAL_CONTROL = 0x6808;

void nvram_interface_setup(AdapterContext* ctx);
// 0 when the word was read (byte at the lowest address in bits 31-24), 1 otherwise.
ULONG nvram_read(AdapterContext* ctx, ULONG address, ULONG* word);
ULONG seeprom_read(AdapterContext* ctx, ULONG address, ULONG* word);
// The address a read sends to the part (264-byte page parts take page and offset).
ULONG nvram_read_address(AdapterContext* ctx, ULONG address);
